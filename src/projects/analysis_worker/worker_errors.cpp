/*
 * Turns worker failures into user-facing text and stable reason codes, and holds small decision
 * helpers for phases, goals, provider checks, coverage hashing and refill retries. Apart from the
 * failure log, the functions work from their arguments and keep no state. The log builds its line
 * from an error's text and reason code, then consults a mutex-guarded map, keyed by label, that
 * holds back repeats of the same failure. Resetting the log empties that map, so the next failure
 * under any label is written at once.
 */
#include <fmt/format.h>

#include <array>
#include <map>
#include <mutex>

#include "case/analysis_jobs/job_control_worker.h"
#include "projects/analysis_worker/analysis_worker.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"

namespace qm::analysis_worker {

using Kind = AnalysisWorkerError::Kind;

// Pipeline failures delegate to the nested pipeline error and ignore detail. The fixed-sentence
// kinds drop detail too, so anything stored there for them never reaches the user or the log.
std::string AnalysisWorkerError::text() const {
    switch (kind) {
        case Kind::Pipeline: return pipeline.text();
        case Kind::Database: return "初次分析数据库失败：" + detail;
        case Kind::SourcePreparation: return "初次分析来源准备失败：" + detail;
        case Kind::ObservingNoProgress: return "材料在 observing 阶段连续 30 分钟没有可交付进展";
        case Kind::OwnerCaseArchived: return "owner_case_archived";
        case Kind::OwnerGoalMismatch:
            return "这个案件的类型暂不支持自动分析（分析任务与案件分类不匹配），请把问题反馈给作者";
        case Kind::ProviderAuthority: return "初次分析 Provider authority 失败：" + detail;
        case Kind::CapabilityCompile: return "初次分析 capability 编译失败：" + detail;
        case Kind::Execution: return "初次分析真实执行失败：" + detail;
        case Kind::IncrementalExecution: return "增量分析真实执行失败：" + detail;
    }
    return detail;
}

// Several kinds share a code, so the code alone can't tell Pipeline from Database; text() can. The
// views point at string literals and stay valid after the error object is gone.
std::string_view AnalysisWorkerError::reason_code() const {
    switch (kind) {
        case Kind::Pipeline:
        case Kind::Database: return "initial_analysis_worker_failed";
        case Kind::SourcePreparation: return "source_preparation_failed";
        case Kind::ObservingNoProgress: return "observing_no_deliverable_progress";
        case Kind::OwnerCaseArchived: return "owner_case_archived";
        case Kind::OwnerGoalMismatch: return "owner_goal_mismatch";
        case Kind::ProviderAuthority: return "provider_revalidation_failed";
        case Kind::CapabilityCompile: return "capability_compile_failed";
        case Kind::Execution:
        case Kind::IncrementalExecution: return "material_execution_failed";
    }
    return "initial_analysis_worker_failed";
}

// Returns nullopt when no known code occurs in the message. If several occur, the order of kCodes
// decides, not their position in the message.
std::optional<std::string> frozen_authority_stale_message(std::string_view message) {
    static constexpr std::array<std::string_view, 3> kCodes = {
        "frozen_model_selection_mismatch", "frozen_catalog_revision_mismatch", "frozen_catalog_entry_mismatch"};
    for (std::string_view code : kCodes) {
        // Requiring the "code=" prefix keeps a bare mention of the name elsewhere in the text from
        // matching.
        if (message.find(fmt::format("code={}", code)) == std::string_view::npos) continue;
        const std::string_view sentence =
            code == "frozen_catalog_revision_mismatch"
                ? "软件已升级，旧的分析任务需要按新版本重跑，请点「重新分析」，或点「继续分析」也会自动按新版本重跑"
                : "你更换过 AI 模型，这次分析还按旧模型排队，请点「重新分析」，或点「继续分析」也会自动按新设置重跑";
        return fmt::format("{}（{}）", sentence, code);
    }
    return std::nullopt;
}

std::optional<std::string_view> analysis_phase_name(int code) {
    switch (code) {
        case 0: return "observing";
        case 1: return "extracting";
        case 2: return "analyzing";
        default: return std::nullopt;
    }
}

// An absent phase and a value outside 0 to 2 both give nullopt, so callers can't tell them apart.
// The cast ties the enum's numeric values to the switch above.
std::optional<std::string_view> analysis_phase_name(const std::optional<analysis_jobs::AnalysisPhase>& phase) {
    if (!phase) return std::nullopt;
    return analysis_phase_name(static_cast<int>(*phase));
}

std::optional<std::string_view> worker_id_for_goal(std::string_view goal) {
    return analysis_jobs::analysis_worker_id_for_goal(goal);
}

// Nullopt means the goal is unknown here, while false means a known goal on the wrong kind of
// case. For example, "initial_case_analysis" with "litigation" and "criminal" gives true, but with
// "diligence" as matter kind gives false.
std::optional<bool> goal_applies_to_case(std::string_view goal, std::string_view matter_kind,
                                         std::string_view scenario) {
    if (goal == "initial_case_analysis")
        return matter_kind == "litigation" &&
               (scenario == "litigation" || scenario == "criminal" || scenario == "enforcement");
    if (goal == "diligence_material_index_v1" || goal == "diligence_checklist_match_v1")
        return matter_kind == "diligence" && scenario == "diligence";
    return std::nullopt;
}

bool is_verified_and_unexpired(const ProviderVerification& status, core::SystemTime now) {
    if (status.state != 2 || !status.verified) return false;
    // A missing expiry counts as unlimited; an expiry exactly equal to now is already expired.
    return !status.expires_at || *status.expires_at > now;
}

// The hash depends on argument order, the version prefix and this byte layout, so changing any of
// them changes every identity.
std::string report_coverage_identity(std::string_view deep, std::string_view summary, std::string_view unread,
                                     std::string_view failed, uint64_t cumulative_input_tokens) {
    std::string bytes = "case-overview-report-coverage-v1";
    bytes.push_back('\0');
    // Fixed big-endian order makes the bytes independent of the host: 258 becomes six zero bytes,
    // then 01 02.
    auto be64 = [&bytes](uint64_t v) {
        for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((v >> shift) & 0xFF));
    };
    for (std::string_view part : {deep, summary, unread, failed}) {
        // The length prefix keeps field boundaries distinct: "ab" followed by "c" hashes
        // differently from "a" followed by "bc".
        be64(part.size());
        bytes.append(part);
    }
    be64(cumulative_input_tokens);
    return core::sha256_hex(bytes);
}

// Retrying is the default: text with none of these marks, even an empty one, returns true.
bool is_refill_error_retryable(std::string_view text) {
    for (std::string_view final_text : {std::string_view("overview_projection_refill_cancelled"), kRefillOverTimeMark,
                                       std::string_view("provider credential frame")})
        if (text.find(final_text) != std::string_view::npos) return false;
    return text.find("retryable=false") == std::string_view::npos;
}

// --- the throttled failure log ---------------------------------------------------------

namespace {

struct ThrottleEntry {
    std::string reason_code, message;
    core::SteadyTime logged_at;
    uint32_t suppressed = 0;
};

std::mutex& throttle_mutex() {
    // Allocated once and never freed, so logging during static destruction at exit still finds a
    // live mutex; the map below does the same.
    static auto* m = new std::mutex;
    return *m;
}
std::map<std::string, ThrottleEntry, std::less<>>& throttle_map() {
    static auto* m = new std::map<std::string, ThrottleEntry, std::less<>>;
    return *m;
}

}  // namespace

void log_worker_failure(std::string_view label, const AnalysisWorkerError& failure, const core::Clock& clock) {
    const std::string reason(failure.reason_code());
    const std::string full = failure.text();
    // Only the first line is kept, for both comparison and output, so errors differing only in
    // later lines count as repeats. Without a newline, find gives npos and the whole text stays.
    std::string message = full.substr(0, full.find('\n'));
    if (!message.empty() && message.back() == '\r') message.pop_back();
    const auto now = clock.steady_now();
    uint32_t repeat = 0;
    {
        std::lock_guard<std::mutex> g(throttle_mutex());
        auto& map = throttle_map();
        auto it = map.find(label);
        // Whole seconds are compared, so a repeat at 599.9 s is suppressed and one at 600 s is
        // logged. Suppression leaves logged_at alone, so a steady stream of failures still yields
        // a line about every ten minutes.
        if (it != map.end() && it->second.reason_code == reason && it->second.message == message &&
            std::chrono::duration_cast<std::chrono::seconds>(now - it->second.logged_at).count() <= 599) {
            ++it->second.suppressed;
            return;
        }
        // Must be read before the entry is overwritten. The count belongs to the previous entry,
        // even if that had a different reason or message.
        if (it != map.end()) repeat = it->second.suppressed;
        map.insert_or_assign(std::string(label), ThrottleEntry{reason, message, now, 0});
    }
    std::string line = fmt::format("[initial-analysis] operation={} status=failed reason_code={}", label, reason);
    if (repeat != 0) line += fmt::format(" repeat={}", repeat);
    line += fmt::format(" error={}", message);
    base::append_diagnostic_log_line(std::move(line));
}

void reset_worker_failure_log() {
    std::lock_guard<std::mutex> g(throttle_mutex());
    throttle_map().clear();
}

}  // namespace qm::analysis_worker
