// The host side of the lookup engine's line protocol: decoding its messages,
// checking the files it reports, summarising its statistics, redacting
// credential-like digit runs from its texts, the status of pages it never
// reported, and the time budgets of a run.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/base/redaction.h"
#include "foundation/core/json.h"
#include "enforcement/enforcement_lookup/subjects.h"

namespace qm::enforcement_lookup {

struct EngineProgress {
    std::string ref, page, stage;
    std::optional<std::int64_t> human_deadline_ms;
};
struct EnginePageResult {
    std::string ref, page, status;
    std::uint64_t total = 0;
    bool truncated = false;
    std::vector<LookupRow> rows;
};
struct EngineFileReport {
    std::string ref, page;
    std::optional<std::string> case_no;
    std::string path;
};
struct EngineStats {
    std::uint64_t need_human = 0;
    bool relaunched_headful = false;
    std::uint64_t word_switches = 0;
    std::optional<std::map<std::string, Json>> captcha_types;
    std::uint64_t auto_passed = 0;
};
struct EngineDone {};
using EngineEvent = std::variant<EngineProgress, EnginePageResult, EngineFileReport, EngineStats, EngineDone>;

// One standard-output line; nothing for a line that is not a message.
std::optional<EngineEvent> decode_engine_message(std::string_view line);

// The checks every reported file passes before the host reads it; the
// joined path or the error code ("engine_path_traversal", ...).
std::expected<std::filesystem::path, std::string> resolve_engine_file(const std::filesystem::path& work_folder,
                                                                      std::string_view relative);

// From the last statistics message; "none" without one.
std::string engine_stats_summary(const std::vector<EngineEvent>& events);

// 18-character credit-code shapes and runs of 15 or more digits (with a
// trailing x) become "<redacted-digits>".
inline std::string redact_credential_digits(std::string_view text) { return base::redact_identity_numbers(text); }

// How an engine run ended.
struct EngineExit {
    enum class Kind { Code, TimedOut, Cancelled, SpawnFailed } kind = Kind::Code;
    std::int32_t code = 0;
    std::string text;  // SpawnFailed
    static EngineExit with_code(std::int32_t c) { return {Kind::Code, c, {}}; }
    static EngineExit timed_out() { return {Kind::TimedOut, 0, {}}; }
    static EngineExit cancelled() { return {Kind::Cancelled, 0, {}}; }
    static EngineExit spawn_failed(std::string t) { return {Kind::SpawnFailed, 0, std::move(t)}; }
};
// Code(0), TimedOut, Cancelled, SpawnFailed("...").
std::string engine_exit_debug(const EngineExit& exit);
// The status of every page the engine did not report.
std::string_view engine_outcome_status_code(const EngineExit& exit);

struct LookupBudget {
    std::uint64_t budget_secs = 0, page_budget_secs = 0, human_wait_secs = 0;
};
LookupBudget compute_lookup_budget(std::uint64_t runnable_count, std::uint64_t category_count);

}  // namespace qm::enforcement_lookup
