// The read side of a case's execution work report: which run-made version
// is current, its body, whether the run that saved it promised a board,
// the board that belongs to it, and whether that board is still owed.
// Reads only; each answer is one statement on the pool, outside any
// transaction, and every failure is one fixed sentence (the database's own
// error is dropped).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "foundation/db/database.h"
#include "runs/workbench_messages/run_outcome.h"

namespace qm::execution_ledgers {

// The title that makes a workbench document the case's execution work report.
inline constexpr std::string_view kExecutionWorkReportTitle =
    workbench_messages::execution_report_title(workbench_messages::ExecutionReportGenerationKind::execution_report);

using workbench_messages::ExecutionReportVersion;

// The newest version written by a run of a live document titled exactly
// "执行工作报告" in a live workspace of the case: by the version's creation,
// then the document's last change, the version number and the document id,
// all newest first. Versions the lawyer saved alone never count.
// Failure: "读取执行工作报告失败".
std::expected<std::optional<ExecutionReportVersion>, std::string> latest_execution_report_version(
    const db::V5Database& database, std::string_view data_space_id, std::string_view case_file_id);
// The same read on a connection the caller holds (inside its transaction).
db::DbResult<std::optional<ExecutionReportVersion>> latest_execution_report_version_on(db::Connection& conn,
                                                                                       std::string_view data_space_id,
                                                                                       std::string_view case_file_id);

// The body of that version of a live "执行工作报告" document. Failures:
// "待填的执行工作报告已不存在", "读取执行工作报告正文失败".
std::expected<std::string, std::string> read_execution_report_body(const db::V5Database& database,
                                                                    std::string_view data_space_id,
                                                                    const ExecutionReportVersion& report);
// The same on a connection the caller already holds.
std::expected<std::string, std::string> read_execution_report_body(db::Connection& conn, std::string_view data_space_id,
                                                                    const ExecutionReportVersion& report);

// Whether a receipt of the document, recorded in the document's own
// workspace, promised a board for exactly this version. Failure:
// "读取执行报告投影期望失败".
std::expected<bool, std::string> execution_report_expects_board_projection(const db::V5Database& database,
                                                                           std::string_view data_space_id,
                                                                           const ExecutionReportVersion& report);

// The thirteen cells of a board, in their fixed order.
inline constexpr std::string_view kExecutionBoardKeys[] = {
    "enforcementCaseNumber", "enforcementAuthority", "enforcementHandler", "enforcementHandlerPhone",
    "enforcementFiledAt",    "enforcementStage",     "applicant",          "respondent",
    "enforcementTitle",      "claimAmount",          "repaidAmount",       "outstandingAmount",
    "closingKind"};

struct ExecutionBoardProjection {
    std::string projection_id;
    core::Json board;  // the thirteen keys in order, each a text or null
    std::optional<std::string> zero_reason;
    std::string source_document_id;
    std::int64_t source_document_version = 0;
    std::string created_at;
};
// {"projectionId", "board", "zeroReason", "sourceDocumentId",
// "sourceDocumentVersion", "createdAt"}, absent values as null.
core::Json execution_board_projection_json(const ExecutionBoardProjection& projection);
// A stored projection row: none when its payload is not one JSON object
// whose known keys each appear at most once as a text or null.
std::optional<ExecutionBoardProjection> decode_execution_board_projection_row(
    std::string projection_id, std::string document_id, std::int64_t document_version, std::string_view payload_json,
    std::string created_at);

// The board of the case's current report: when that report's run promised
// one, the projection of that document made from this version or from an
// earlier one with the same body (presented as this version's); otherwise
// the case's newest projection. Only boards of live documents. An
// unreadable payload is no board; a failed read is "读取执行看板失败".
std::expected<std::optional<ExecutionBoardProjection>, std::string> read_execution_board_projection(
    const db::V5Database& database, std::string_view data_space_id, std::string_view case_file_id);
// The same, for the readers where a failed read is simply no board: the
// page shows none, and nothing is logged.
std::optional<ExecutionBoardProjection> load_execution_board_projection(const db::V5Database& database,
                                                                        std::string_view data_space_id,
                                                                        std::string_view case_file_id);

inline constexpr std::string_view kBoardPendingReasonCode = "execution_board_projection_pending";

// The board is owed: the current report promised one and no projection of
// this version (or of an identical earlier one) exists.
struct ExecutionBoardPendingNotice {
    ExecutionReportVersion report;
};
// {"reasonCode", "message", "sourceDocumentId", "sourceDocumentVersion"}.
core::Json execution_board_pending_notice_json(const ExecutionBoardPendingNotice& notice);
// Failures: "读取执行工作报告失败", "读取执行报告投影期望失败", "读取执行看板投影失败".
std::expected<std::optional<ExecutionBoardPendingNotice>, std::string> execution_board_pending_notice(
    const db::V5Database& database, std::string_view data_space_id, std::string_view case_file_id);

}  // namespace qm::execution_ledgers
