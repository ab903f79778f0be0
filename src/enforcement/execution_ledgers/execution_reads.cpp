/*
 * Finds the report version that is current for a case, asks whether its saved receipt promised a
 * board, and from those two answers picks the stored board to show or reports that one is owed.
 * The board read and the pending notice both start from the same two lookups and share one SQL
 * fragment that ties a projection to a version, so they agree on what counts as that version's
 * board. They part on errors: the board read falls back to the case's newest board when a lookup
 * fails, while the notice hands the failure up. Stored payloads pass through one strict decoder
 * before they become a projection.
 */
#include "enforcement/execution_ledgers/execution_reads.h"

#include "foundation/core/json_codec.h"
#include "runs/workbench_messages/run_outcome.h"

namespace qm::execution_ledgers {
namespace {

// The stored form of a board: the thirteen cells, and the reason an empty
// board was accepted.
struct BoardPayload {
    using Cell = std::optional<std::string>;
    // An absent key and an explicit null both end as an empty optional, so a reader of the board
    // cannot tell them apart.
    Cell enforcement_case_number, enforcement_authority, enforcement_handler, enforcement_handler_phone,
        enforcement_filed_at, enforcement_stage, applicant, respondent, enforcement_title, claim_amount,
        repaid_amount, outstanding_amount, closing_kind;
    // Kept apart from the cells because it is returned beside the board and never appears as one
    // of its keys.
    Cell zero_reason;
};

}  // namespace
}  // namespace qm::execution_ledgers

// The specialization has to be declared before the first decode of BoardPayload below, and outside
// the inner namespace, which is why the anonymous namespace is closed and opened again around it.
template <>
struct qm::core::JsonRecord<qm::execution_ledgers::BoardPayload> {
    using P = qm::execution_ledgers::BoardPayload;
    static constexpr std::string_view name = "ExecutionBoardPersistPayload";
    // Unknown keys are skipped; a repeated key, a value that is neither a
    // text nor null, or anything but one object refuses the payload.
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = false, .accept_array = false};
    // These spellings must match the stored payload. Since unknown keys are skipped, a key
    // misspelt here would not raise an error: its cell would simply read as null.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&P::enforcement_case_number>("enforcementCaseNumber"),
        json_field<&P::enforcement_authority>("enforcementAuthority"),
        json_field<&P::enforcement_handler>("enforcementHandler"),
        json_field<&P::enforcement_handler_phone>("enforcementHandlerPhone"),
        json_field<&P::enforcement_filed_at>("enforcementFiledAt"),
        json_field<&P::enforcement_stage>("enforcementStage"),
        json_field<&P::applicant>("applicant"),
        json_field<&P::respondent>("respondent"),
        json_field<&P::enforcement_title>("enforcementTitle"),
        json_field<&P::claim_amount>("claimAmount"),
        json_field<&P::repaid_amount>("repaidAmount"),
        json_field<&P::outstanding_amount>("outstandingAmount"),
        json_field<&P::closing_kind>("closingKind"),
        json_field<&P::zero_reason>("zeroReason"),
    };
};

namespace qm::execution_ledgers {
namespace {

// One sentence per read, so that a caller chaining several reads can still tell which of them
// stopped it.
constexpr std::string_view kReportFailed = "读取执行工作报告失败";
constexpr std::string_view kExpectationFailed = "读取执行报告投影期望失败";
constexpr std::string_view kPendingProjectionFailed = "读取执行看板投影失败";

// T appears only in the return type, so it cannot be deduced and each caller names it.
template <class T>
std::expected<T, std::string> failed(std::string_view text) {
    return std::unexpected(std::string(text));
}

// Continues a SELECT list: it supplies the FROM with the projection aliased as p, and it must end
// in a condition that further AND terms can follow. Both users bind ?1 data space, ?2 case, ?3
// document id, ?4 version.
constexpr std::string_view kProjectionOfVersion = workbench_messages::kBoardProjectionOfVersionSql;

// Relies on the select order id, document_id, document_version, payload_json, created_at, which
// both board queries keep. A given presented_version replaces the stored one: a row saved for
// version 1 but read for version 2 is returned as version 2.
std::optional<ExecutionBoardProjection> projection_of_row(db::Statement& row,
                                                          std::optional<std::int64_t> presented_version) {
    return decode_execution_board_projection_row(row.column_text(0), row.column_text(1),
                                                 presented_version.value_or(row.column_int64(2)), row.column_text(3),
                                                 row.column_text(4));
}

}  // namespace

// Passes the database's own error through, so a caller inside a transaction can act on it; the
// pool version below replaces it with a fixed sentence.
db::DbResult<std::optional<ExecutionReportVersion>> latest_execution_report_version_on(db::Connection& conn,
                                                                                       std::string_view data_space_id,
                                                                                       std::string_view case_file_id) {
    using Out = std::optional<ExecutionReportVersion>;
    // The binding order is case, data space, title, which is not the order of the parameters. The
    // join on source_run_id drops versions without a run before sorting, so a later hand-saved
    // version cannot push out an earlier run-made one. The sort compares versions across all
    // matching documents: version 1 created on 01-03 beats version 3 of another document created
    // on 01-01.
    auto st = conn.query(
        "SELECT d.id, v.version FROM workbench_documents d "
        "JOIN workbench_document_versions v ON v.document_id = d.id AND v.source_run_id IS NOT NULL "
        "JOIN workbench_workspaces w ON w.id = d.workspace_id AND w.data_space_id = d.data_space_id "
        "AND w.archived_at IS NULL AND w.case_id = ?1 "
        "WHERE d.data_space_id = ?2 AND d.archived_at IS NULL AND d.title = ?3 "
        "ORDER BY v.created_at DESC, d.updated_at DESC, v.version DESC, d.id DESC LIMIT 1",
        case_file_id, data_space_id, kExecutionWorkReportTitle);
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // No row is a successful answer holding an empty optional, distinct from the error above;
    // callers test both levels.
    if (!*row) return Out{};
    return Out{ExecutionReportVersion{st->column_text(0), st->column_int64(1)}};
}

std::expected<std::optional<ExecutionReportVersion>, std::string> latest_execution_report_version(
    const db::V5Database& database, std::string_view data_space_id, std::string_view case_file_id) {
    using Out = std::optional<ExecutionReportVersion>;
    auto conn = database.acquire();
    if (!conn) return failed<Out>(kReportFailed);
    auto latest = latest_execution_report_version_on(conn->get(), data_space_id, case_file_id);
    if (!latest) return failed<Out>(kReportFailed);
    // Success and failure types differ between the two overloads, so the inner optional is moved
    // out and wrapped anew.
    return std::move(*latest);
}

constexpr std::string_view kBodyFailed = "读取执行工作报告正文失败";

std::expected<std::string, std::string> read_execution_report_body(const db::V5Database& database,
                                                                    std::string_view data_space_id,
                                                                    const ExecutionReportVersion& report) {
    auto conn = database.acquire();
    if (!conn) return failed<std::string>(kBodyFailed);
    // The overload's two sentences pass through unchanged, so a report that has gone stays
    // distinguishable from a failed read.
    return read_execution_report_body(conn->get(), data_space_id, report);
}

std::expected<std::string, std::string> read_execution_report_body(db::Connection& conn, std::string_view data_space_id,
                                                                    const ExecutionReportVersion& report) {
    // Checks archive state and title again, because the version was chosen by an earlier statement
    // and the document may have been archived or renamed since. It does not ask for a source run,
    // so a hand-saved version can be read as well.
    auto st = conn.query(
        "SELECT v.body FROM workbench_document_versions v "
        "JOIN workbench_documents d ON d.id = v.document_id AND d.data_space_id = ?1 AND d.archived_at IS NULL "
        "AND d.title = ?4 WHERE v.document_id = ?2 AND v.version = ?3",
        data_space_id, report.document_id, report.version, kExecutionWorkReportTitle);
    if (!st) return failed<std::string>(kBodyFailed);
    auto row = st->step();
    if (!row) return failed<std::string>(kBodyFailed);
    if (!*row) return failed<std::string>("待填的执行工作报告已不存在");
    return st->column_text(0);
}

// json_extract yields 1 for both the number 1 and JSON true, so either form is a promise; a
// missing flag yields NULL and never matches. The join requires the receipt's workspace to equal
// the document's.
std::expected<bool, std::string> execution_report_expects_board_projection(const db::V5Database& database,
                                                                           std::string_view data_space_id,
                                                                           const ExecutionReportVersion& report) {
    auto conn = database.acquire();
    if (!conn) return failed<bool>(kExpectationFailed);
    // A receipt whose detail is not JSON promises nothing (and must not make
    // the test fail for the receipts beside it).
    auto st = conn->get().query(
        "SELECT EXISTS (SELECT 1 FROM workbench_audit_events a "
        "JOIN workbench_documents d ON d.id = a.subject_id AND d.data_space_id = a.data_space_id "
        "AND d.workspace_id = a.workspace_id "
        "WHERE a.data_space_id = ?1 AND a.subject_kind = 'document' AND a.subject_id = ?2 "
        "AND a.action = 'execution_report_receipt' AND json_valid(a.detail_json) "
        "AND json_extract(a.detail_json, '$.documentVersion') = ?3 "
        "AND json_extract(a.detail_json, '$.boardProjectionExpected') = 1)",
        data_space_id, report.document_id, report.version);
    if (!st) return failed<bool>(kExpectationFailed);
    auto row = st->step();
    // SELECT EXISTS always produces one row, holding 0 or 1, so a missing row is a failure and not
    // a "no".
    if (!row || !*row) return failed<bool>(kExpectationFailed);
    return st->column_int64(0) != 0;
}

// Keys come out in the order they are assigned here, so moving a line changes the written record.
core::Json execution_board_projection_json(const ExecutionBoardProjection& p) {
    core::Json out = core::Json::object();
    out["projectionId"] = p.projection_id;
    out["board"] = p.board;
    out["zeroReason"] = p.zero_reason ? core::Json(*p.zero_reason) : core::Json(nullptr);
    out["sourceDocumentId"] = p.source_document_id;
    out["sourceDocumentVersion"] = p.source_document_version;
    out["createdAt"] = p.created_at;
    return out;
}

std::optional<ExecutionBoardProjection> decode_execution_board_projection_row(
    std::string projection_id, std::string document_id, std::int64_t document_version, std::string_view payload_json,
    std::string created_at) {
    auto payload = core::decode_json_text<BoardPayload>(payload_json);
    // One bad field rejects the whole row; no partly filled board is returned.
    if (!payload) return std::nullopt;
    const BoardPayload& b = *payload;
    // Paired by position with kExecutionBoardKeys, so the two lists must keep the same length and
    // order. A new cell needs an entry in the struct, the field table, this array and the key
    // list; swapping two entries here would put values under the wrong keys without any error.
    const BoardPayload::Cell* cells[] = {&b.enforcement_case_number, &b.enforcement_authority, &b.enforcement_handler,
                                         &b.enforcement_handler_phone, &b.enforcement_filed_at, &b.enforcement_stage,
                                         &b.applicant, &b.respondent, &b.enforcement_title, &b.claim_amount,
                                         &b.repaid_amount, &b.outstanding_amount, &b.closing_kind};
    ExecutionBoardProjection out;
    out.board = core::Json::object();
    // Every key is written even when its cell is empty. A payload of only {"applicant":"张三"} gives
    // a text at index 6 and null at the other twelve.
    for (std::size_t i = 0; i < std::size(kExecutionBoardKeys); ++i)
        out.board[std::string(kExecutionBoardKeys[i])] = *cells[i] ? core::Json(**cells[i]) : core::Json(nullptr);
    out.projection_id = std::move(projection_id);
    out.zero_reason = b.zero_reason;
    out.source_document_id = std::move(document_id);
    out.source_document_version = document_version;
    out.created_at = std::move(created_at);
    return out;
}

constexpr std::string_view kBoardReadFailed = "读取执行看板失败";

std::expected<std::optional<ExecutionBoardProjection>, std::string> read_execution_board_projection(
    const db::V5Database& database, std::string_view data_space_id, std::string_view case_file_id) {
    using Out = std::optional<ExecutionBoardProjection>;
    // Without a current report, or when its run promised no board (a failed
    // read counts as either), the case's newest board stands.
    std::optional<ExecutionReportVersion> expected_for;
    // Two levels are tested: the read succeeded, and it found a version. The dereference in the
    // body needs both.
    if (auto latest = latest_execution_report_version(database, data_space_id, case_file_id); latest && *latest) {
        auto expects = execution_report_expects_board_projection(database, data_space_id, **latest);
        if (expects && *expects) expected_for = **latest;
    }
    // Taken only now because both lookups above acquire a connection of their own; holding one
    // across them would occupy two at once.
    auto conn = database.acquire();
    if (!conn) return failed<Out>(kBoardReadFailed);
    if (expected_for) {
        // The comparison with ?4 is 1 for the exact version and 0 otherwise, so it outranks age:
        // for version 2, its own board of 01-02 comes before a board of version 1 made on 01-09.
        // Age decides only between boards of equal standing.
        auto st = conn->get().query(
            "SELECT p.id, p.document_id, p.document_version, p.payload_json, p.created_at " +
                std::string(kProjectionOfVersion) +
                " AND EXISTS (SELECT 1 FROM workbench_documents d WHERE d.id = p.document_id "
                "AND d.data_space_id = p.data_space_id AND d.archived_at IS NULL) "
                "ORDER BY (p.document_version = ?4) DESC, p.created_at DESC, p.id DESC LIMIT 1",
            data_space_id, case_file_id, expected_for->document_id, expected_for->version);
        if (!st) return failed<Out>(kBoardReadFailed);
        auto row = st->step();
        if (!row) return failed<Out>(kBoardReadFailed);
        // Stops here without trying the case's newest board, since that one would describe a
        // different text than the current report.
        if (!*row) return Out{};
        // A board carried over from an identical earlier version is this
        // version's board.
        return projection_of_row(*st, expected_for->version);
    }
    // Looks at every live document of the case, whatever its title or version.
    auto st = conn->get().query(
        "SELECT p.id, p.document_id, p.document_version, p.payload_json, p.created_at "
        "FROM execution_board_projections p "
        "JOIN workbench_documents d ON d.id = p.document_id AND d.data_space_id = p.data_space_id "
        "AND d.archived_at IS NULL "
        "WHERE p.data_space_id = ?1 AND p.case_file_id = ?2 ORDER BY p.created_at DESC, p.id DESC LIMIT 1",
        data_space_id, case_file_id);
    if (!st) return failed<Out>(kBoardReadFailed);
    auto row = st->step();
    if (!row) return failed<Out>(kBoardReadFailed);
    if (!*row) return Out{};
    // No version is imposed, so the board keeps the one it was stored for.
    return projection_of_row(*st, std::nullopt);
}

// A failed read, no row and an unreadable payload all become nullopt; callers who must tell a
// failure apart use the read above.
std::optional<ExecutionBoardProjection> load_execution_board_projection(const db::V5Database& database,
                                                                        std::string_view data_space_id,
                                                                        std::string_view case_file_id) {
    auto board = read_execution_board_projection(database, data_space_id, case_file_id);
    if (!board) return std::nullopt;
    return std::move(*board);
}

core::Json execution_board_pending_notice_json(const ExecutionBoardPendingNotice& notice) {
    core::Json out = core::Json::object();
    out["reasonCode"] = kBoardPendingReasonCode;
    out["message"] = workbench_messages::kBoardPendingText;
    out["sourceDocumentId"] = notice.report.document_id;
    out["sourceDocumentVersion"] = notice.report.version;
    return out;
}

// Nothing is owed when there is no current report, when it promised no board, or when a board row
// exists.
std::expected<std::optional<ExecutionBoardPendingNotice>, std::string> execution_board_pending_notice(
    const db::V5Database& database, std::string_view data_space_id, std::string_view case_file_id) {
    using Out = std::optional<ExecutionBoardPendingNotice>;
    auto latest = latest_execution_report_version(database, data_space_id, case_file_id);
    // Unlike the board read, a failed lookup ends the work here, because "unknown" must not be
    // reported as "nothing owed".
    if (!latest) return std::unexpected(latest.error());
    if (!*latest) return Out{};
    auto expects = execution_report_expects_board_projection(database, data_space_id, **latest);
    if (!expects) return std::unexpected(expects.error());
    if (!*expects) return Out{};
    auto conn = database.acquire();
    if (!conn) return failed<Out>(kPendingProjectionFailed);
    // Asks only whether a row exists and does not decode it. A stored payload that cannot be read
    // therefore shows no board and yet raises no notice.
    auto st = conn->get().query("SELECT EXISTS (SELECT 1 " + std::string(kProjectionOfVersion) + ")", data_space_id,
                                case_file_id, (*latest)->document_id, (*latest)->version);
    if (!st) return failed<Out>(kPendingProjectionFailed);
    auto row = st->step();
    if (!row || !*row) return failed<Out>(kPendingProjectionFailed);
    if (st->column_int64(0) != 0) return Out{};
    return Out{ExecutionBoardPendingNotice{**latest}};
}

}  // namespace qm::execution_ledgers
