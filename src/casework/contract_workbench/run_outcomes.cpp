/*
 * Builds the history record for a review that ended without a result, stores it, and announces
 * history changes. The record is prepared with its conclusion emptied, and the reason and final
 * status are filled in when the ending is known. Write failures and standard exceptions from an
 * emission go to the diagnostic log.
 */
#include "casework/contract_workbench/run_outcomes.h"
#include "casework/contract_workbench/contract_run.h"

#include <array>
#include <exception>
#include <utility>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"

namespace qm::contract_workbench {

namespace {

// Counted in Unicode scalars, not bytes, so the cut cannot split a character.
constexpr size_t kMaxReasonChars = 2000;

}  // namespace

bool is_user_stop(const base::CodedError& failure) { return failure.code == kTurnStoppedByUserCode; }

contract_review::ReviewRecordInput unfinished_review_record(contract_review::ReviewRecordInput review) {
    review.result_json = R"({"conclusion":{}})";
    review.verdict.clear();
    review.opinion_md.clear();
    // A negative count is stored as 0.
    if (review.paragraph_count < 0) review.paragraph_count = 0;
    // Provisional: the write step sets failed or cancelled itself.
    review.outcome = contract_review::ReviewOutcomeKind::failed;
    review.failure_reason.reset();
    return review;
}

void write_incomplete_review_record(db::Pool& pool, const base::V5Paths& paths,
                                    const std::optional<contract_review::ReviewRecordInput>& unfinished,
                                    std::string_view reason, bool cancelled) {
    if (!unfinished) return;
    // Works on a copy, so the caller's prepared record keeps its empty reason.
    contract_review::ReviewRecordInput record = *unfinished;
    const std::string_view kept = core::prefix_scalars(reason, kMaxReasonChars);
    record.failure_reason = kept.empty() ? std::string("审查未完成") : std::string(kept);
    record.outcome = cancelled ? contract_review::ReviewOutcomeKind::cancelled : contract_review::ReviewOutcomeKind::failed;
    if (auto written = contract_review::insert_contract_review_record_coded(pool, paths, record); !written)
        base::append_diagnostic_log_line("[contract-review] incomplete_record_failed code=" + written.error().code);
}

void emit_contract_review_history_changed(commands::EventHub& events) {
    try {
        events.emit(kReviewHistoryChangedEvent, core::Json(nullptr));
    } catch (const std::exception& e) {
        // The exception stops here, so a failing listener cannot undo an ending already recorded.
        base::append_diagnostic_log_line(std::string("[contract-review] history_changed_emit_failed detail=") + e.what());
    }
}

}  // namespace qm::contract_workbench
