/*
 * Offers the case detail and the overview report to the readers in `case_reads`. One stateless
 * class implements both source interfaces: the detail for tools is cut down from the full JSON of
 * load_case_detail, and the report head comes from a query of its own. The overview reads are two
 * callbacks over the scope and projection loaders. Null JSON members turn into unset optionals,
 * and an absent report into an empty optional, so that absence and failure stay apart.
 */
#include "case/case_detail/case_detail.h"
#include "case/case_detail/query.h"
#include "case/case_detail/report_projection.h"
#include "foundation/db/database.h"

namespace qm::case_detail {

using core::Json;

namespace {

using Fail = std::unexpected<std::string>;

// A null report gives no rows. Otherwise each row keeps its table name and carries its values as
// serialized JSON text, not as a tree.
std::vector<case_reads::OverviewProjectionRow> projection_rows(const Json& report) {
    std::vector<case_reads::OverviewProjectionRow> rows;
    if (report.is_null()) return rows;
    for (const auto& row : report["rows"]) rows.push_back({row["tableName"].get<std::string>(), row["values"].dump()});
    return rows;
}

// Holds no data of its own; database and data space come with each call's context, so one instance
// can serve any case.
class DetailSources final : public case_reads::CaseDetailSource, public case_reads::CaseOverviewReportHeadSource {
public:
    std::expected<case_reads::CaseDetailForTools, std::string> load_case_detail_for_tools(
        const case_reads::ReadContext& ctx, std::string_view case_id) const override {
        // Loads the whole detail and then picks from it by key. The keys have to match those
        // written by the detail reader: a renamed `lifecycleState` would still compile and break
        // only at run time.
        auto detail = load_case_detail(ctx.database->pool(), ctx.data_space_id, case_id);
        if (!detail) return Fail(detail.error());
        case_reads::CaseDetailForTools out;
        out.case_id = (*detail)["caseId"].get<std::string>();
        out.title = (*detail)["title"].get<std::string>();
        out.classification = (*detail)["primaryClassification"].get<std::string>();
        for (const auto& p : (*detail)["procedures"]) {
            case_reads::BriefProcedure b;
            b.procedure_id = p["id"].get<std::string>();
            b.label = p["label"].get<std::string>();
            b.domain = p["domain"].get<std::string>();
            b.status = p["lifecycleState"].get<std::string>();
            // The case number is null for a procedure without one; it then stays unset and does
            // not become an empty text.
            if (p["caseNo"].is_string()) b.case_no = p["caseNo"].get<std::string>();
            b.current = p["current"].get<bool>();
            out.procedures.push_back(std::move(b));
        }
        for (const auto& d : (*detail)["timeline"]) {
            case_reads::CaseKeyDeadline k;
            k.id = d["id"].get<std::string>();
            k.title = d["title"].get<std::string>();
            k.status = d["status"].get<std::string>();
            // A deadline may lack its due time or its timezone, independently of each other.
            if (d["dueAt"].is_string()) k.due_at = d["dueAt"].get<std::string>();
            if (d["timezone"].is_string()) k.timezone = d["timezone"].get<std::string>();
            out.key_deadlines.push_back(std::move(k));
        }
        out.projection_rows = projection_rows((*detail)["overview"]["reportProjection"]);
        return out;
    }

    std::expected<std::optional<case_reads::CaseOverviewReportHead>, std::string> load_case_overview_report_head(
        const case_reads::ReadContext& ctx, std::string_view case_id) const override {
        // A head counts once it has a report version above 0 and its document is not archived. A
        // stale head is returned too, with its freshness state and reason, so the reader has to
        // look at those before relying on the body.
        auto conn = ctx.database->acquire();
        if (!conn) return Fail(conn.error().text());
        auto stmt = detail::query(conn->get(),
                                  "SELECT h.document_id, h.current_report_version, h.freshness_state, h.stale_reason, "
                                  "d.current_body FROM case_overview_report_heads h JOIN workbench_documents d ON d.id = "
                                  "h.document_id AND d.data_space_id = h.data_space_id WHERE h.data_space_id = ? AND "
                                  "h.case_file_id = ? AND h.current_report_version > 0 AND d.archived_at IS NULL",
                                  ctx.data_space_id, case_id);
        if (!stmt) return Fail(stmt.error().text());
        auto row = stmt->step();
        if (!row) return Fail(row.error().text());
        // No report yet is a normal answer and not a failure.
        if (!*row) return std::optional<case_reads::CaseOverviewReportHead>();
        case_reads::CaseOverviewReportHead head;
        head.document_id = stmt->column_text(0);
        head.current_report_version = stmt->column_int64(1);
        head.freshness_state = stmt->column_text(2);
        head.stale_reason = stmt->column_optional_text(3);
        head.body = stmt->column_text(4);
        return std::optional<case_reads::CaseOverviewReportHead>(std::move(head));
    }
};

}  // namespace

// Both factories build the same class; the return type decides which of its two interfaces the
// caller sees.
std::shared_ptr<case_reads::CaseDetailSource> case_detail_source() { return std::make_shared<DetailSources>(); }
std::shared_ptr<case_reads::CaseOverviewReportHeadSource> report_head_source() { return std::make_shared<DetailSources>(); }

case_reads::OverviewReads overview_reads() {
    case_reads::OverviewReads reads;
    // The scope is answered as the domain revision in decimal text, so revision 12 gives "12".
    reads.resolve_scope = [](const case_reads::ReadContext& ctx, const std::string& case_id)
        -> std::expected<std::string, std::string> {
        auto scope = resolve_case_overview_scope(ctx.database->pool(), ctx.data_space_id, case_id);
        if (!scope) return Fail(scope.error());
        return std::to_string(scope->projection.domain_revision);
    };
    // The optional string is left unnamed because it has no influence: the projection is loaded by
    // data space and case alone.
    reads.load_projection = [](const case_reads::ReadContext& ctx, const std::string& case_id,
                               const std::optional<std::string>&)
        -> std::expected<std::optional<std::vector<case_reads::OverviewProjectionRow>>, std::string> {
        auto conn = ctx.database->acquire();
        if (!conn) return Fail(conn.error().text());
        // No domain projection is handed over here, whereas the case detail passes the one it has
        // resolved.
        auto report = load_case_elements_projection(conn->get(), ctx.data_space_id, case_id, nullptr);
        if (!report) return Fail(report.error());
        // Null becomes an empty optional and not an empty list, so a missing projection can be
        // told from one without rows.
        if (report->is_null()) return std::optional<std::vector<case_reads::OverviewProjectionRow>>();
        return std::optional<std::vector<case_reads::OverviewProjectionRow>>(projection_rows(*report));
    };
    return reads;
}

}  // namespace qm::case_detail
