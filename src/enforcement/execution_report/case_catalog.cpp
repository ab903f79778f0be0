/*
 * Builds the case list of one data space as a JSON array, and cuts a stored execution board down
 * to the figures shown there. The case rows are read first, then the bankruptcy links for the
 * whole space, and then each case is completed with its procedures, material roots, analysis and
 * board. A failed read ends the whole list with a mapped error text, except for the board, which
 * simply becomes null. Entries keep the order of the case query.
 */
#include "enforcement/execution_report/case_catalog.h"

#include <set>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "case/case_detail/case_detail.h"
#include "case/global_search/bankruptcy_links.h"

namespace qm::execution_report {

using core::Json;

namespace {

constexpr std::string_view kCommand = "list_case_catalog";

struct CaseRow {
    std::string id, title, classification;
};

}  // namespace

Json execution_board_summary_from_projection(const execution_ledgers::ExecutionBoardProjection& projection) {
    Json out = Json::object();
    // A member absent from the stored board is written as null, so each summary has the same set
    // of keys.
    for (const char* key : {"enforcementCaseNumber", "enforcementAuthority", "enforcementHandler", "enforcementStage",
                            "claimAmount", "outstandingAmount", "repaidAmount"})
        out[key] = projection.board.contains(key) ? projection.board[key] : Json(nullptr);
    out["sourceDocumentId"] = projection.source_document_id;
    out["createdAt"] = projection.created_at;
    return out;
}

std::expected<Json, std::string> list_case_catalog(const db::V5Database& database, std::string_view space) {
    // Failures return through this one mapper, so the command name and the error form stay
    // uniform.
    auto failed = [](const std::string& text) {
        return std::unexpected(case_detail::map_case_read_error(kCommand, text, false));
    };
    auto conn = database.acquire();
    if (!conn) return failed("读取 v5 案件目录失败:" + conn.error().text());
    // This reference borrows from the acquired connection, which must therefore stay alive until
    // the last query of the loop.
    db::Connection& c = conn->get();
    std::vector<CaseRow> cases;
    {
        // The inner scope ends this statement before the per-case queries start on the same
        // connection. The id breaks ties between equal update times, so the order is stable from
        // call to call.
        auto st = c.query(
            "SELECT id, title, primary_classification FROM case_files WHERE data_space_id = ?1 AND archived_at IS NULL "
            "AND matter_kind = 'litigation' ORDER BY updated_at DESC, id ASC",
            space);
        if (!st) return failed("读取 v5 案件目录失败:" + st.error().text());
        for (;;) {
            auto row = st->step();
            // A failed step and the end of the rows are distinct results; treating them alike
            // would pass off a cut list as complete.
            if (!row) return failed("读取 v5 案件目录失败:" + row.error().text());
            if (!*row) break;
            cases.push_back({st->column_text(0), st->column_text(1), st->column_optional_text(2).value_or("")});
        }
    }
    // Fetched once for the whole space, so the loop needs only a membership test per case.
    auto bankruptcy = global_search::bankruptcy_linked_case_ids(database.pool(), space);
    if (!bankruptcy) {
        // The log line carries only the error class; the detailed text goes to the caller.
        base::append_diagnostic_log_line("[case_read] project_stage_read error_class=database");
        return failed("读取项目程序阶段失败:" + bankruptcy.error().text());
    }
    Json out = Json::array();
    for (const auto& row : cases) {
        auto procedures = case_detail::load_active_case_procedures(c, space, row.id);
        if (!procedures) return failed(procedures.error());
        Json current = nullptr, execution = nullptr;
        for (const auto& p : *procedures) {
            const bool is_current = p.value("current", false);
            // The first procedure flagged current wins and later ones do not replace it; with none
            // flagged the value stays null.
            if (is_current && current.is_null()) current = p;
            if (p.value("domain", "") == "enforcement" && (is_current || !execution.value("current", false)))
                execution = p;
        }
        auto roots = c.query(
            "SELECT COUNT(*) FROM material_roots WHERE data_space_id = ?1 AND owner_kind = 'case' AND owner_id = ?2",
            space, row.id);
        if (!roots) return failed("读取案件材料根状态失败:" + roots.error().text());
        auto counted = roots->step();
        // A COUNT query always yields a row, so a missing one is also a failure. It has no error
        // object, hence the empty detail text.
        if (!counted || !*counted) return failed("读取案件材料根状态失败:" + (counted ? std::string() : counted.error().text()));
        const bool root_confirmed = roots->column_int64(0) > 0;
        auto analysis = case_detail::load_case_list_analysis(c, space, row.id);
        if (!analysis) return failed(analysis.error());
        // A board that cannot be read is no board; it never fails the list.
        const auto board = execution_ledgers::load_execution_board_projection(database, space, row.id);
        Json entry = Json::object();
        // The stage is a fixed word for a linked case and null for the others.
        entry["projectProcedureStage"] = bankruptcy->contains(row.id) ? Json("破产") : Json(nullptr);
        entry["caseId"] = row.id;
        entry["title"] = row.title;
        entry["primaryClassification"] = row.classification;
        entry["currentProcedure"] = current;
        entry["executionProcedure"] = execution;
        entry["materialRootConfirmed"] = root_confirmed;
        entry["analysis"] = *analysis;
        entry["executionBoard"] = board ? execution_board_summary_from_projection(*board) : Json(nullptr);
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace qm::execution_report
