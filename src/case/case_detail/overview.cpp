/*
 * Reads a case's active projection together with the documents it draws on, and turns both into
 * one JSON answer. The full path resolves the case's current revision, checks the host principal,
 * loads the projection at that revision and then adds the document list. If that read fails
 * because the projection is stale, it is rebuilt in a write transaction of its own and the read is
 * tried once more. Failures travel as plain text, and the stale case is recognised from that text,
 * so it must reach the caller unchanged.
 */
#include <fmt/format.h>

#include <map>
#include <unordered_map>

#include "foundation/base/diagnostic_log.h"
#include "case/case_detail/case_detail.h"
#include "case/case_detail/query.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"

namespace qm::case_detail {

using core::Json;
using detail::query;

Json case_overview_to_json(const CaseOverview& overview) {
    Json out = Json::object();
    out["projection"] = case_domain::case_projection_to_json(overview.projection);
    out["sourceDocuments"] = overview.source_documents;
    return out;
}

namespace {

// The latest observation's path of each document link, read in one pass
// over the observations of the case's material root (an observation's root
// is always its link's case's root), newest first within each link.
std::expected<std::unordered_map<std::string, std::string>, std::string> latest_observed_paths(
    db::Connection& conn, std::string_view data_space_id, std::string_view case_id, std::string_view prefix) {
    // A higher scan generation wins even over a later observed_at; the time and then the id only
    // break ties. Grouping by link first puts each link's newest observation at the head of its
    // group.
    auto stmt = query(conn,
                      "SELECT mo.document_link_id, mo.relative_path FROM material_roots r JOIN material_observations mo "
                      "ON mo.data_space_id = r.data_space_id AND mo.material_root_id = r.id WHERE r.data_space_id = ?1 "
                      "AND r.owner_kind = 'case' AND r.owner_id = ?2 "
                      "ORDER BY mo.document_link_id, mo.scan_generation DESC, mo.observed_at DESC, mo.id DESC",
                      data_space_id, case_id);
    if (!stmt) return std::unexpected(std::string(prefix) + stmt.error().text());
    std::unordered_map<std::string, std::string> out;
    // A step has three outcomes: an error, no further row, or a row to read. The error must be
    // tested first, or a failed read would pass for the end of the list.
    while (true) {
        auto row = stmt->step();
        if (!row) return std::unexpected(std::string(prefix) + row.error().text());
        if (!*row) break;
        // Keeps the first path seen for a link, which the sort made the newest. Overwriting here
        // would leave the oldest one instead.
        out.try_emplace(stmt->column_text(0), stmt->column_text(1));
    }
    return out;
}

// Builds one entry per document and source view revision, keyed "documentId:revision", so a
// document with two revisions appears twice. A case without source views gives an empty object and
// no error.
std::expected<Json, std::string> source_documents_on(db::Connection& conn, std::string_view data_space_id,
                                                     std::string_view case_id) {
    constexpr std::string_view kPrefix = "读取案件出处文档 metadata 失败:";
    // Loaded whole before the main query, so each document needs only a map lookup and no query of
    // its own.
    const auto paths = latest_observed_paths(conn, data_space_id, case_id, kPrefix);
    if (!paths) return std::unexpected(paths.error());
    auto stmt = query(conn,
                      "SELECT dl.document_id, sv.revision, dl.id, sv.activated_at FROM source_views sv JOIN "
                      "document_links dl ON sv.document_link_id = dl.id AND sv.data_space_id = dl.data_space_id "
                      "WHERE dl.data_space_id = ? AND dl.case_file_id = ? AND sv.revision >= 1 "
                      "ORDER BY dl.document_id, sv.revision",
                      data_space_id, case_id);
    if (!stmt) return std::unexpected(std::string(kPrefix) + stmt.error().text());
    // This order differs from the query's: SQL puts revision 2 before 10, but as text "d:10" sorts
    // before "d:2". The output follows the text order.
    std::map<std::string, Json> entries;  // byte order of the keys
    while (true) {
        auto row = stmt->step();
        if (!row) return std::unexpected(std::string(kPrefix) + row.error().text());
        if (!*row) break;
        Json entry = Json::object();
        entry["documentId"] = stmt->column_text(0);
        entry["sourceViewRevision"] = stmt->column_int64(1);
        // A link with no observation under the case's material root still gets its entry, with a
        // generic display name in place of a path.
        const auto path = paths->find(stmt->column_text(2));
        entry["displayName"] = path == paths->end() ? std::string("案件材料") : path->second;
        entry["extractedAt"] = detail::opt_text(*stmt, 3);
        // Links that share a document and revision share this key, and the row read later replaces
        // the earlier one.
        entries[fmt::format("{}:{}", stmt->column_text(0), stmt->column_int64(1))] = std::move(entry);
    }
    // The keys are distinct and in order already: appended as they are,
    // not looked up one by one (an ordered object's lookup walks every key
    // before it, which made a large case's list quadratic).
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    members.reserve(entries.size());
    // The values are moved out, so the map is spent after this loop.
    for (auto& [key, value] : entries) members.emplace_back(key, std::move(value));
    return out;
}

}  // namespace

// Gives the document list alone, on its own connection. It needs no current projection, so a stale
// one does not stop it.
std::expected<Json, std::string> load_case_source_documents(db::Pool& pool, std::string_view data_space_id,
                                                            std::string_view case_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected("读取案件出处文档 metadata 失败:" + conn.error().text());
    return source_documents_on(conn->get(), data_space_id, case_id);
}

// Reads without repairing anything: a stale projection comes back as an error, and the caller
// decides whether to heal it.
std::expected<CaseOverview, std::string> resolve_case_overview_scope(db::Pool& pool, std::string_view data_space_id,
                                                                     std::string_view case_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected("读取案件 projection revision 失败:" + conn.error().text());
    db::Connection& c = conn->get();
    int64_t revision = 0;
    {
        // A case that is unknown, archived, in another data space or without a revision row yields
        // no row here, and all four end in the same scope error.
        auto stmt = query(c,
                          "SELECT r.current_revision FROM case_domain_revisions r JOIN case_files f ON f.id = "
                          "r.case_file_id AND f.data_space_id = r.data_space_id WHERE f.id = ? AND f.data_space_id = ? "
                          "AND f.archived_at IS NULL",
                          case_id, data_space_id);
        if (!stmt) return std::unexpected("读取案件 projection revision 失败:" + stmt.error().text());
        auto row = stmt->step();
        if (!row) return std::unexpected("读取案件 projection revision 失败:" + row.error().text());
        if (!*row) return std::unexpected(std::string("case_overview_scope_not_found: 当前 DataSpace 不存在该活动案件"));
        revision = stmt->column_int64(0);
    }
    auto principal_id = db::resolve_host_principal(pool, data_space_id);
    if (!principal_id) return std::unexpected(principal_id.error());
    std::string principal_space;
    {
        auto stmt = query(c,
                          "SELECT id, data_space_id, kind, installation_id, created_at FROM execution_principals "
                          "WHERE id = ? AND data_space_id = ?",
                          *principal_id, data_space_id);
        if (!stmt) return std::unexpected("读取案件投影 principal 失败:" + stmt.error().text());
        auto row = stmt->step_row();
        if (!row) return std::unexpected("读取案件投影 principal 失败:" + row.error().text());
        // The id and the timestamp are parsed only to reject a damaged row, and their results are
        // dropped. The data space id is kept, and it is the parsed form that goes on to the
        // context load.
        if (!core::parse_uuid(stmt->column_text(0))) return std::unexpected(std::string("principal id 损坏"));
        auto space = core::parse_uuid(stmt->column_text(1));
        if (!space) return std::unexpected(std::string("principal DataSpace id 损坏"));
        if (!core::parse_rfc3339(stmt->column_text(4))) return std::unexpected(std::string("principal 时间戳损坏"));
        principal_space = *space;
    }
    // Asks for the projection at the revision read above. The failure is converted to text by the
    // same module that later tests that text for staleness.
    auto context = case_domain::load_case_context(c, case_id, principal_space, revision);
    if (!context) return std::unexpected(case_domain::active_case_projection_read_error(context.error()));
    auto documents = source_documents_on(c, data_space_id, case_id);
    if (!documents) return std::unexpected(documents.error());
    return CaseOverview{std::move(context->projection), std::move(*documents)};
}

// Rebuilds the active projection at the case's current revision. An immediate transaction takes
// the write lock before the first read, so no other writer can move either revision between the
// comparison and the rebuild. Each early return leaves the stored projection as it was.
std::expected<void, std::string> heal_case_projection(db::Pool& pool, std::string_view data_space_id,
                                                      std::string_view case_id) {
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return std::unexpected("case_projection_heal_begin_failed:" + txn.error().text());
    db::Connection& c = txn->conn();
    int64_t current = 0;
    {
        auto stmt = query(c, "SELECT current_revision FROM case_domain_revisions WHERE case_file_id = ? AND data_space_id = ?",
                          case_id, data_space_id);
        if (!stmt) return std::unexpected("case_projection_heal_revision_failed:" + stmt.error().text());
        auto row = stmt->step();
        if (!row) return std::unexpected("case_projection_heal_revision_failed:" + row.error().text());
        if (!*row) return std::unexpected(std::string("case_projection_heal_revision_missing"));
        current = stmt->column_int64(0);
    }
    // Healing needs an existing active projection to compare with; a case that has none gets an
    // error and no first build. The inner blocks also end each read statement before the rebuild
    // starts.
    int64_t active = 0;
    {
        auto stmt = query(c, "SELECT domain_revision FROM active_case_projections WHERE case_file_id = ? AND data_space_id = ?",
                          case_id, data_space_id);
        if (!stmt) return std::unexpected("case_projection_heal_active_failed:" + stmt.error().text());
        auto row = stmt->step();
        if (!row) return std::unexpected("case_projection_heal_active_failed:" + row.error().text());
        // Dropping the transaction rolls it back.
        if (!*row) return std::unexpected(std::string("case_projection_heal_no_active_projection"));
        active = stmt->column_int64(0);
    }
    // With active 7 and current 5 the rebuild is refused, since it would replace a newer
    // projection with an older one. Equal revisions pass and are rebuilt all the same.
    if (current < active) {
        base::append_diagnostic_log_line(fmt::format(
            "[case-projection-heal] case={} refused revision regression from={} to={}", case_id, active, current));
        return std::unexpected(std::string("case_projection_heal_revision_regressed"));
    }
    // Runs on the transaction's own connection, so the rebuild and the two revision reads stand or
    // fall together.
    if (auto rebuilt = case_domain::refresh_active_case_projection(c, case_id, current); !rebuilt)
        return std::unexpected("case_projection_heal_rebuild_failed:" + rebuilt.error().text());
    if (auto done = txn->commit(); !done) return std::unexpected("case_projection_heal_commit_failed:" + done.error().text());
    // Logged only once the commit has succeeded, so this line always means a stored rebuild.
    base::append_diagnostic_log_line(fmt::format("[case-projection-heal] case={} from={} to={}", case_id, active, current));
    return {};
}

// Heals at most once per call. If the second read is stale again, its error goes to the caller, so
// steady writes to a case cannot keep this looping.
std::expected<Json, std::string> load_case_overview_answer(db::Pool& pool, std::string_view data_space_id,
                                                           std::string_view case_id) {
    auto read = resolve_case_overview_scope(pool, data_space_id, case_id);
    // Any other failure, such as a case not found, skips the heal and is returned as it is. A
    // failed heal reports its own error in place of the stale one.
    if (!read && case_domain::is_case_projection_stale(read.error())) {
        if (auto healed = heal_case_projection(pool, data_space_id, case_id); !healed)
            return std::unexpected(healed.error());
        // Starts again from the current revision and does not reuse the healed one, so a change
        // made since the heal is noticed.
        read = resolve_case_overview_scope(pool, data_space_id, case_id);
    }
    if (!read) return std::unexpected(read.error());
    return case_overview_to_json(*read);
}

}  // namespace qm::case_detail
