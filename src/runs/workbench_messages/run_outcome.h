// What came of a workbench run that was to write an execution report. The
// run's own state is not enough: a completed run may have saved nothing,
// saved twice, had its saves refused, or saved a work report whose board is
// still missing. The saved report is recognised by the receipt the save
// leaves in the workbench audit trail; a receipt counts only when it names
// this run, its document version still keeps the report contract, and it is
// the only one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "foundation/commands/command_table.h"
#include "foundation/core/json.h"
#include "foundation/db/database.h"
#include "runs/workbench_messages/input_records.h"
#include "runs/workbench_messages/outcome_record.h"

namespace qm::workbench_messages {

// The rows of `execution_board_projections` (as p) that belong to version
// ?4 of report document ?3 of case ?2 in data space ?1: made from that
// version or from one with the same body, so the report text has not
// changed since. `pv` is the version a projection was made from, `tv` the
// version asked about.
inline constexpr std::string_view kBoardProjectionOfVersionSql =
    "FROM execution_board_projections p "
    "JOIN workbench_document_versions pv ON pv.document_id = p.document_id AND pv.version = p.document_version "
    "JOIN workbench_document_versions tv ON tv.document_id = p.document_id AND tv.version = ?4 "
    "WHERE p.data_space_id = ?1 AND p.case_file_id = ?2 AND p.document_id = ?3 "
    "AND (p.document_version = ?4 OR pv.body = tv.body)";

inline constexpr std::string_view kScopeRejected = "workbench_message_scope_rejected";
inline constexpr std::string_view kReceiptSchema = "execution_report_receipt/v1";
inline constexpr std::string_view kReceiptAuditAction = "execution_report_receipt";

// ------------------------------------------------------- the receipt record

// The detail of an "execution_report_receipt" audit event, as the report
// save writes it.
struct ExecutionReportReceiptAuditDetail {
    std::string schema;
    ExecutionReportGenerationKind kind = ExecutionReportGenerationKind::execution_report;
    std::string case_file_id, run_id, session_id, document_id;
    std::int64_t document_version = 0, document_revision = 0;
    std::string title;
    std::vector<std::string> source_references;
    bool source_appendix_valid = false;
    bool board_projection_expected = false;
    std::optional<std::string> correction_projection_status;
    std::optional<std::string> baseline_document_id;
    std::optional<std::int64_t> baseline_document_version;
    std::optional<std::uint64_t> baseline_lead_limit;
};
// Strict: exactly the sixteen keys (an unknown or repeated key refused), the
// first eleven required, null only for the four correction keys, integers
// without fraction or exponent, the kind spelled exactly. The text is the
// decoder's message.
std::expected<ExecutionReportReceiptAuditDetail, std::string> decode_execution_report_receipt_detail(
    std::string_view detail_json);

// ---------------------------------------------------------- the report check

// The references an appendix lists, in order, repeats kept.
std::vector<std::string> parse_appendix_references(std::string_view appendix);
// "附录含不在冻结输入里的引用：" and the first ten listed references that are
// not allowed (each once), with "等 N 条" for the rest; none when all are.
std::optional<std::string> unknown_appendix_references_message(const std::vector<std::string>& listed,
                                                                const std::unordered_set<std::string>& allowed);
// One run-made version of a case's execution report document.
struct ExecutionReportVersion {
    std::string document_id;
    std::int64_t version = 0;
    bool operator==(const ExecutionReportVersion&) const = default;
};

// The fixed title of a report of this kind.
constexpr std::string_view execution_report_title(ExecutionReportGenerationKind kind) {
    return kind == ExecutionReportGenerationKind::execution_report ? "执行工作报告" : "执行线索核验报告";
}

// Nothing when the report keeps the contract of its kind (title, fixed
// headings, a source appendix that lists the frozen references as required);
// otherwise every breach found, joined with "；".
std::optional<std::string> check_execution_report_contract(ExecutionReportGenerationKind kind, std::string_view title,
                                                           std::string_view body,
                                                           const std::vector<std::string>& frozen_references);

// -------------------------------------------------------- receipt matching

// One candidate: a document version the run saved, with the detail of one
// receipt event of that document.
struct ReceiptCandidateRow {
    std::string document_id, title;
    std::int64_t version = 0;
    std::string body, detail_json;
};
// The rows whose receipt names this request's run, session, case and kind,
// this row's document, version and title, has a valid appendix, and whose
// body still passes the report check. Rows that do not decode are dropped.
std::vector<ExecutionReportReceiptAuditDetail> match_execution_report_receipts(
    const ExecutionReportRunOutcomeInput& input, const std::vector<ReceiptCandidateRow>& rows);

// ---------------------------------------------------------------- outcome

struct ExecutionReportRunReceipt {
    std::string document_id;
    std::int64_t document_version = 0, document_revision = 0;
    std::string title;
    bool source_appendix_valid = false;
};

struct ExecutionReportRunOutcome {
    ExecutionReportGenerationKind kind = ExecutionReportGenerationKind::execution_report;
    std::string run_id;
    std::string state;  // "running", "succeeded", "partial", "failed", "cancelled"
    std::optional<ExecutionReportRunReceipt> receipt;
    std::optional<std::string> reason_code, last_failure_message;
};
// Keys in order; absent values as null.
core::Json outcome_to_json(const ExecutionReportRunOutcome& outcome);

// Each of the four ids non-empty and without surrounding white space.
bool report_run_ids_are_trimmed(const ExecutionReportRunOutcomeInput& input);
ExecutionReportRunOutcome report_run_outcome_with_code(const ExecutionReportRunOutcomeInput& input,
                                                       std::string_view state,
                                                       std::optional<std::string_view> reason_code);

struct RunToolReceipt {
    std::string tool_name, outcome;
};
// Over the run's "save_artifact" receipts, in order: none when one
// succeeded; "本轮 AI 未产出报告" when there is none; otherwise the refusal.
std::optional<std::string> report_save_failure_text(const std::vector<RunToolReceipt>& receipts);
struct ReceiptGap {
    std::string reason_code;
    std::optional<std::string> message;
};
ReceiptGap receipt_gap_reason(const std::optional<std::string>& failure_text);

inline constexpr std::string_view kBoardPendingText =
    "执行看板待填：执行工作报告已保存，但封面「一、执行要素」未能投影，且尚未提交执行看板 JSON。";

// The outcome of the run `input` names, read afresh; the refusal is
// "workbench_message_host_unavailable" or "workbench_message_scope_rejected".
// Reads only.
std::expected<ExecutionReportRunOutcome, std::string> execution_report_run_outcome(
    const db::V5Database& database, const ExecutionReportRunOutcomeInput& input);

}  // namespace qm::workbench_messages
