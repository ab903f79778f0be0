#include "casework/contract_workbench/run_outcomes.h"
#include "casework/contract_workbench/contract_run.h"

#include <array>
#include <exception>
#include <utility>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"

namespace qm::contract_workbench {

namespace {

using namespace std::string_view_literals;

struct CodeRule {
    std::string_view code;
    std::array<std::string_view, 3> fragments;  // any of them; empty ones ignored
};

constexpr std::array kRunCodes = {
    CodeRule{"run_ledger_read_failed", {"复核合同 AI 运行账本失败"sv, ""sv, ""sv}},
    CodeRule{"run_not_completed", {"未在 agent_runs 完成落账"sv, ""sv, ""sv}},
    CodeRule{"empty_output", {"没有形成结构化合同成果"sv, ""sv, ""sv}},
    CodeRule{"parse_failed", {"解析失败"sv, "任务未完成"sv, ""sv}},
    CodeRule{"serialize_failed", {"序列化"sv, ""sv, ""sv}},
    CodeRule{"artifact_save_failed", {"合同成果"sv, "工作区身份"sv, "执行主体身份"sv}},
};

constexpr std::array kHistoryCodes = {
    CodeRule{"parse_failed", {"审查记录结果解析失败"sv, ""sv, ""sv}},
    CodeRule{"begin_tx_failed", {"开始合同审查记录事务失败"sv, ""sv, ""sv}},
    CodeRule{"insert_failed", {"保存合同审查记录失败"sv, ""sv, ""sv}},
    CodeRule{"commit_failed", {"提交合同审查记录失败"sv, ""sv, ""sv}},
};

template <size_t N>
std::string_view first_code(const std::array<CodeRule, N>& rules, std::string_view message) {
    for (const CodeRule& rule : rules)
        for (std::string_view f : rule.fragments)
            if (!f.empty() && message.find(f) != std::string_view::npos) return rule.code;
    return "unknown";
}

constexpr size_t kMaxReasonChars = 2000;

}  // namespace

std::string_view contract_run_error_code(std::string_view message) { return first_code(kRunCodes, message); }

std::string_view history_record_error_code(std::string_view message) { return first_code(kHistoryCodes, message); }

bool is_user_stop(const base::CodedError& failure) { return failure.code == kTurnStoppedByUserCode; }

contract_review::ReviewRecordInput unfinished_review_record(contract_review::ReviewRecordInput review) {
    review.result_json = R"({"conclusion":{}})";
    review.verdict.clear();
    review.opinion_md.clear();
    if (review.paragraph_count < 0) review.paragraph_count = 0;
    review.outcome = contract_review::ReviewOutcomeKind::failed;
    review.failure_reason.reset();
    return review;
}

void write_incomplete_review_record(db::Pool& pool, const base::V5Paths& paths,
                                    const std::optional<contract_review::ReviewRecordInput>& unfinished,
                                    std::string_view reason, bool cancelled) {
    if (!unfinished) return;
    contract_review::ReviewRecordInput record = *unfinished;
    const std::string_view kept = core::prefix_scalars(reason, kMaxReasonChars);
    record.failure_reason = kept.empty() ? std::string("审查未完成") : std::string(kept);
    record.outcome = cancelled ? contract_review::ReviewOutcomeKind::cancelled : contract_review::ReviewOutcomeKind::failed;
    if (auto written = contract_review::insert_contract_review_record(pool, paths, record); !written)
        base::append_diagnostic_log_line("[contract-review] incomplete_record_failed code=" +
                                         std::string(history_record_error_code(written.error())));
}

void emit_contract_review_history_changed(commands::EventHub& events) {
    try {
        events.emit(kReviewHistoryChangedEvent, core::Json(nullptr));
    } catch (const std::exception& e) {
        base::append_diagnostic_log_line(std::string("[contract-review] history_changed_emit_failed detail=") + e.what());
    }
}

}  // namespace qm::contract_workbench
