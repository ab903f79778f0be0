/*
 * Loads single facts about a workspace or case and turns them into an answer or an error text for
 * the turn. The private readers run one query each and keep a database error apart from a row that
 * is not there; the public loaders decide what each outcome means. A named document that is
 * missing is refused, while a missing kind, report or projection is an ordinary answer. The
 * queries here are narrowed by data space, so an id from another space finds nothing.
 */
#include "assembly/run_contract/context_readers.h"

#include <memory>
#include <vector>

#include "case/case_detail/case_detail.h"
#include "case/case_domain/projection.h"
#include "foundation/core/error.h"
#include "foundation/core/ids.h"

namespace qm::run_contract {

namespace {

using Fail = std::unexpected<std::string>;

db::DbResult<std::optional<EditingDocument>> read_document(const db::V5Database& database, std::string_view space,
                                                           std::string_view workspace, std::string_view id) {
    auto conn = QM_TRY(database.acquire());
    // Arguments follow the placeholder numbers, so the id comes first although the function takes
    // the space first. All three are string views: a swap would compile and look like a missing
    // document.
    auto stmt =
        QM_TRY(conn->query("SELECT id, title, revision, current_body FROM workbench_documents "
                           "WHERE id = ?1 AND data_space_id = ?2 AND workspace_id = ?3 AND archived_at IS NULL LIMIT 1",
                           id, space, workspace));
    if (!QM_TRY(stmt.step())) return std::optional<EditingDocument>();
    EditingDocument d;
    d.id = QM_TRY(stmt.get<std::string>(0));
    d.title = QM_TRY(stmt.get<std::string>(1));
    d.revision = QM_TRY(stmt.get<std::int64_t>(2));
    d.current_body = QM_TRY(stmt.get<std::string>(3));
    return std::optional<EditingDocument>(std::move(d));
}

db::DbResult<std::optional<std::string>> read_workspace_kind(const db::V5Database& database, std::string_view space,
                                                             std::string_view workspace) {
    auto conn = QM_TRY(database.acquire());
    auto stmt = QM_TRY(
        conn->query("SELECT kind FROM workbench_workspace_kinds WHERE data_space_id = ?1 AND workspace_id = ?2 LIMIT 1",
                    space, workspace));
    if (!QM_TRY(stmt.step())) return std::optional<std::string>();
    return std::optional<std::string>(QM_TRY(stmt.get<std::string>(0)));
}

db::DbResult<std::optional<std::string>> read_active_projection(const db::V5Database& database, std::string_view space,
                                                                std::string_view case_id) {
    auto conn = QM_TRY(database.acquire());
    // The active row counts only while the revision it points to agrees on space, case and domain
    // revision, and the case file is not archived. A mismatch, say domain revision 2 in the active
    // row against 1 in the revision, gives no row and so reads as no projection.
    auto stmt = QM_TRY(conn->query(
        "SELECT r.projection_json FROM active_case_projections a "
        "JOIN case_projection_revisions r ON r.id = a.projection_id AND r.data_space_id = a.data_space_id "
        "AND r.case_file_id = a.case_file_id AND r.domain_revision = a.domain_revision "
        "JOIN case_files c ON c.id = a.case_file_id AND c.data_space_id = a.data_space_id AND c.archived_at IS NULL "
        "WHERE a.data_space_id = ?1 AND a.case_file_id = ?2 LIMIT 1",
        space, case_id));
    if (!QM_TRY(stmt.step())) return std::optional<std::string>();
    return std::optional<std::string>(QM_TRY(stmt.get<std::string>(0)));
}

}  // namespace

std::expected<std::optional<EditingDocument>, std::string> load_editing_document(
    const db::V5Database& database, std::string_view data_space_id, std::string_view workspace_id,
    const std::optional<std::string>& document_id) {
    if (!document_id) return std::optional<EditingDocument>();
    // Checked before the database is touched, so a malformed id gets its own message instead of
    // looking like a missing document.
    if (!core::is_uuid(*document_id)) return Fail("当前编辑文稿身份无效");
    auto document = read_document(database, data_space_id, workspace_id, *document_id);
    if (!document) return Fail("读取当前编辑文稿失败:" + document.error().text());
    // The query filters on space, workspace and archiving at once, so an empty result cannot tell
    // these cases apart; they share one message.
    if (!*document) return Fail("当前编辑文稿不属于当前 workspace/data_space 或已失效");
    return std::move(*document);
}

std::expected<bool, std::string> is_research_workspace(const db::V5Database& database, std::string_view data_space_id,
                                                       std::string_view workspace_id) {
    auto kind = read_workspace_kind(database, data_space_id, workspace_id);
    if (!kind) return Fail("读取工作区种类失败:" + kind.error().text());
    return *kind && **kind == "research";
}

std::expected<std::optional<CaseOverviewHead>, std::string> load_case_overview_report_head(
    const db::V5Database& database, std::string_view data_space_id, std::string_view case_id) {
    // The head the case projections, the tools and the hearing share.
    const case_reads::ReadContext ctx{std::make_shared<const db::V5Database>(database), std::string(data_space_id)};
    auto head = case_detail::report_head_source()->load_case_overview_report_head(ctx, case_id);
    if (!head) return Fail("读取案件总览报告失败:" + head.error());
    if (!*head) return std::optional<CaseOverviewHead>();
    auto& h = **head;
    // Filled by position: the values must stay in the order of the struct's fields, as several are
    // strings and a swap could compile unnoticed.
    return std::optional<CaseOverviewHead>(CaseOverviewHead{std::move(h.document_id), h.current_report_version,
                                                            std::move(h.freshness_state), std::move(h.stale_reason),
                                                            std::move(h.body)});
}

std::expected<ExecutionRepresentationSide, std::string> load_execution_representation_side(
    const db::V5Database& database, std::string_view data_space_id, std::string_view case_id) {
    auto text = read_active_projection(database, data_space_id, case_id);
    if (!text) return Fail("读取当前执行代理投影失败:" + text.error().text());
    if (!*text) return ExecutionRepresentationSide::unconfirmed;
    auto projection = case_domain::parse_case_projection(**text);
    if (!projection) return Fail("当前执行代理投影损坏:" + projection.error());
    // The stored text carries its own case id. If that differs from the case asked for, its
    // parties say nothing about this one, so the side is left open rather than refused as an
    // error.
    if (projection->case_id != case_id) return ExecutionRepresentationSide::unconfirmed;
    const auto& parties = projection->represented_parties;
    std::vector<std::string> roles;
    for (const auto& client : parties.clients) roles.push_back(client.legal_role);
    // The flag is true when the basis is not exact, and the roles then do not settle the side: a
    // single 申请执行人 gives applicant on an exact basis but unconfirmed on a side basis.
    return enforcement_side_of_parties(parties.basis != case_domain::RepresentationBasis::exact, roles);
}

}  // namespace qm::run_contract
