/*
 * Read-only queries that turn case data into plain row structs for contacts, evidence links,
 * facts, attachments, style dimensions and the diligence index. Each query follows the same path:
 * SQL is prepared with bound arguments, collect steps the statement, and a lambda copies the
 * columns by name through Row. The first failure in preparing, stepping or decoding ends the call
 * with an error, so a caller gets a full list or none, and an empty list means that nothing
 * matched. Most of the rules live in the SQL, where joins repeat the data space and, where the
 * table has one, the case, so that ids alone never link rows across scopes.
 */
#include "case/case_domain/case_reads.h"

#include "case/case_domain/attachment_workspaces.h"

#include <fmt/format.h>

#include "foundation/core/error.h"

namespace qm::case_domain {
namespace {

// Builds the error for a column that is missing or does not convert. The code is 0 because SQLite
// itself reported no failure.
db::DbError decode_error(std::string m) { return db::DbError{db::DbError::Kind::Decode, 0, std::move(m)}; }

// Reads fields by the names of the result columns.
class Row {
public:
    // Keeps a reference, not a copy: a Row shows whatever row the statement is currently on, so
    // read it before the next step and do not keep it beyond the statement.
    explicit Row(const db::Statement& s) : s_(s) {}
    template <typename T>
    db::DbResult<T> get(std::string_view name) const {
        // Lookup by name lets the SELECT list be reordered freely, but renaming a column or
        // dropping an AS alias breaks the read at run time, not at compile time.
        auto i = s_.column_index(name);
        if (!i) return std::unexpected(decode_error("no column found for name: " + std::string(name)));
        auto v = s_.get<T>(*i);
        // The column name is added to the conversion error. A NULL in a column that the caller
        // reads as a non-optional type is expected to end up here, so nullable columns are read as
        // std::optional.
        if (!v) {
            return std::unexpected(
                decode_error(fmt::format("error occurred while decoding column \"{}\": {}", name, v.error().message)));
        }
        return std::move(*v);
    }

private:
    const db::Statement& s_;
};

// Runs the statement to its end and applies read to each row. An error from step or read leaves
// the function at once and drops the rows gathered so far.
template <typename T, typename Read>
db::DbResult<std::vector<T>> collect(db::Statement& stmt, Read read) {
    std::vector<T> out;
    while (QM_TRY(stmt.step())) out.push_back(QM_TRY(read(Row(stmt))));
    return out;
}

// Arguments are bound in the order given, so they must follow the placeholder numbers in the SQL.
template <typename... Args>
db::DbResult<db::Statement> prepared(db::Connection& conn, std::string_view sql, const Args&... args) {
    return conn.query(sql, args...);
}

}  // namespace

// Lists archived contacts and alias rows too; nothing is filtered beyond the scope. The order
// carries the preference: within one identity_key, the first row is the best one to show.
db::DbResult<std::vector<CaseContactRow>> list_case_contact_rows(db::Connection& conn, std::string_view data_space_id,
                                                                 std::string_view case_file_id) {
    // The IS NOT NULL terms yield 0 or 1 and 0 sorts first, so live rows precede archived ones,
    // and then rows without an alias entry precede aliases. For example, a live alias still comes
    // before an archived row that is not an alias. Newest creation time and then id settle the
    // remaining ties.
    auto stmt = QM_TRY(prepared(
        conn,
        "SELECT contact.id, contact.data_space_id, contact.case_file_id, contact.name, contact.role, "
        "contact.identity_key, contact.archived_at FROM case_contact_rows contact "
        "LEFT JOIN case_contact_row_aliases alias ON alias.data_space_id = contact.data_space_id "
        "AND alias.case_file_id = contact.case_file_id AND alias.alias_row_id = contact.id "
        "WHERE contact.data_space_id = ? AND contact.case_file_id = ? "
        "ORDER BY contact.identity_key, contact.archived_at IS NOT NULL, alias.alias_row_id IS NOT NULL, "
        "contact.created_at DESC, contact.id",
        data_space_id, case_file_id));
    return collect<CaseContactRow>(stmt, [](const Row& r) -> db::DbResult<CaseContactRow> {
        CaseContactRow c;
        c.id = QM_TRY(r.get<std::string>("id"));
        c.data_space_id = QM_TRY(r.get<std::string>("data_space_id"));
        c.case_file_id = QM_TRY(r.get<std::string>("case_file_id"));
        c.name = QM_TRY(r.get<std::string>("name"));
        c.role = QM_TRY(r.get<std::string>("role"));
        c.identity_key = QM_TRY(r.get<std::string>("identity_key"));
        c.archived_at = QM_TRY(r.get<std::optional<std::string>>("archived_at"));
        return c;
    });
}

// Picks one of five queries that share a result shape, (owner_id, evidence_anchor_id), and the
// same two parameters, so binding and decoding are common. A new source must keep both column
// names. An owner with several anchors yields several adjacent rows, since every query sorts by
// owner first.
db::DbResult<std::vector<EvidenceOwnerLinkRow>> list_evidence_owner_links(db::Connection& conn,
                                                                          EvidenceOwnerSource source,
                                                                          std::string_view data_space_id,
                                                                          std::string_view case_file_id) {
    std::string_view sql;
    switch (source) {
        // The candidate is joined only to test its review state: links of candidates that are no
        // longer pending drop out.
        case EvidenceOwnerSource::PendingPreservationCandidates:
            sql = "SELECT e.candidate_id AS owner_id, e.evidence_anchor_id FROM case_preservation_candidate_evidence e "
                  "JOIN case_preservation_candidates c ON c.id = e.candidate_id AND c.data_space_id = e.data_space_id "
                  "AND c.case_file_id = e.case_file_id WHERE e.data_space_id = ?1 AND e.case_file_id = ?2 "
                  "AND c.review_state = 'pending' ORDER BY owner_id, e.evidence_anchor_id";
            break;
        // Evidence hangs on a version, and only the highest version counts. If a measure has
        // versions 1, 2 and 3, links of version 3 are returned; if version 3 has none, the measure
        // is absent and does not fall back to version 2.
        case EvidenceOwnerSource::CurrentPreservationMeasures:
            sql = "SELECT e.measure_id AS owner_id, e.evidence_anchor_id FROM case_preservation_measure_evidence e "
                  "JOIN case_preservation_measure_versions v ON v.id = e.version_id AND v.measure_id = e.measure_id "
                  "AND v.data_space_id = e.data_space_id AND v.case_file_id = e.case_file_id "
                  "WHERE e.data_space_id = ?1 AND e.case_file_id = ?2 AND v.version = (SELECT max(v2.version) "
                  "FROM case_preservation_measure_versions v2 WHERE v2.measure_id = v.measure_id "
                  "AND v2.data_space_id = v.data_space_id AND v2.case_file_id = v.case_file_id) "
                  "ORDER BY owner_id, e.evidence_anchor_id";
            break;
        // Reaches evidence through the candidate a measure came from, using any version, not just
        // the latest. DISTINCT is needed for that: versions 1 and 2 naming the same candidate
        // would otherwise repeat each anchor. The join to evidence_anchors drops links whose
        // anchor does not exist in the same data space and case.
        case EvidenceOwnerSource::MeasureSourceCandidates:
            sql = "SELECT DISTINCT v.measure_id AS owner_id, ce.evidence_anchor_id "
                  "FROM case_preservation_measure_versions v JOIN case_preservation_candidate_evidence ce "
                  "ON ce.candidate_id = v.source_candidate_id AND ce.data_space_id = v.data_space_id "
                  "AND ce.case_file_id = v.case_file_id JOIN evidence_anchors a ON a.id = ce.evidence_anchor_id "
                  "AND a.data_space_id = v.data_space_id AND a.case_file_id = v.case_file_id "
                  "WHERE v.data_space_id = ?1 AND v.case_file_id = ?2 AND v.source_candidate_id IS NOT NULL "
                  "ORDER BY owner_id, ce.evidence_anchor_id";
            break;
        // The same pending-only rule as for preservation candidates, applied to the schedule
        // tables.
        case EvidenceOwnerSource::PendingScheduleEventCandidates:
            sql = "SELECT e.candidate_id AS owner_id, e.evidence_anchor_id FROM case_schedule_event_candidate_evidence e "
                  "JOIN case_schedule_event_candidates c ON c.id = e.candidate_id AND c.data_space_id = e.data_space_id "
                  "AND c.case_file_id = e.case_file_id WHERE e.data_space_id = ?1 AND e.case_file_id = ?2 "
                  "AND c.review_state = 'pending' ORDER BY owner_id, e.evidence_anchor_id";
            break;
        // Follows the latest-version rule of the measures, with the maximum taken per event within
        // its data space and case.
        case EvidenceOwnerSource::CurrentScheduleEvents:
            sql = "SELECT e.event_id AS owner_id, e.evidence_anchor_id FROM case_schedule_event_evidence e "
                  "JOIN case_schedule_event_versions v ON v.id = e.version_id AND v.event_id = e.event_id "
                  "AND v.data_space_id = e.data_space_id AND v.case_file_id = e.case_file_id "
                  "WHERE e.data_space_id = ?1 AND e.case_file_id = ?2 AND v.version = (SELECT max(v2.version) "
                  "FROM case_schedule_event_versions v2 WHERE v2.event_id = v.event_id "
                  "AND v2.data_space_id = v.data_space_id AND v2.case_file_id = v.case_file_id) "
                  "ORDER BY owner_id, e.evidence_anchor_id";
            break;
    }
    auto stmt = QM_TRY(prepared(conn, sql, data_space_id, case_file_id));
    return collect<EvidenceOwnerLinkRow>(stmt, [](const Row& r) -> db::DbResult<EvidenceOwnerLinkRow> {
        EvidenceOwnerLinkRow l;
        l.owner_id = QM_TRY(r.get<std::string>("owner_id"));
        l.evidence_anchor_id = QM_TRY(r.get<std::string>("evidence_anchor_id"));
        return l;
    });
}

// Returns facts whose latest status is active and whose recorded dependencies still hold, ordered
// by the revision that created them. A fact locked by the user skips the dependency test but must
// still be active.
db::DbResult<std::vector<ActiveFactRow>> list_active_fact_rows(db::Connection& conn, std::string_view data_space_id,
                                                               std::string_view case_file_id) {
    // The status is the state of the newest event by result_revision, then by time. With no status
    // event the subquery is NULL, the comparison is not true, and the fact is left out. A
    // dependency is broken when a recorded event names the fact in memberFactReference and an
    // invalidating event lists that event's id: if event e1 names fact f1 and a later event lists
    // e1, f1 disappears unless locked. One broken dependency is enough. The json_valid terms keep
    // events with malformed detail from matching.
    auto stmt = QM_TRY(prepared(
        conn,
        "SELECT fact.id, fact.subject, fact.predicate, fact.value_json, fact.assertion_status, fact.origin, "
        "fact.confidence_basis, fact.user_locked, operation.result_revision AS created_operation_revision "
        "FROM fact_assertions fact JOIN domain_operations operation ON operation.id = fact.created_operation_id "
        "AND operation.data_space_id = fact.data_space_id AND operation.case_file_id = fact.case_file_id "
        "WHERE fact.data_space_id = ?1 AND fact.case_file_id = ?2 "
        "AND (SELECT s.state FROM domain_object_status_events s WHERE s.data_space_id = fact.data_space_id "
        " AND s.case_file_id = fact.case_file_id AND s.object_type = 'fact_assertion' AND s.object_id = fact.id "
        " ORDER BY s.result_revision DESC, s.created_at DESC LIMIT 1) = 'active' "
        "AND (fact.user_locked = 1 OR NOT EXISTS (SELECT 1 FROM domain_audit_events rec "
        " JOIN domain_audit_events inv ON inv.data_space_id = rec.data_space_id AND inv.case_file_id = rec.case_file_id "
        " WHERE rec.data_space_id = fact.data_space_id AND rec.case_file_id = fact.case_file_id "
        " AND rec.event_kind = 'series_fact_dependency_recorded' AND inv.event_kind = 'series_fact_dependency_invalidated' "
        " AND json_valid(rec.detail_json) AND json_valid(inv.detail_json) "
        " AND json_extract(rec.detail_json, '$.memberFactReference') = fact.id "
        " AND EXISTS (SELECT 1 FROM json_each(inv.detail_json, '$.dependencyEventIds') d WHERE d.value = rec.id))) "
        "ORDER BY created_operation_revision, fact.id",
        data_space_id, case_file_id));
    return collect<ActiveFactRow>(stmt, [](const Row& r) -> db::DbResult<ActiveFactRow> {
        ActiveFactRow f;
        f.id = QM_TRY(r.get<std::string>("id"));
        f.subject = QM_TRY(r.get<std::string>("subject"));
        f.predicate = QM_TRY(r.get<std::string>("predicate"));
        f.value_json = QM_TRY(r.get<std::string>("value_json"));
        f.assertion_status = QM_TRY(r.get<std::string>("assertion_status"));
        f.origin = QM_TRY(r.get<std::string>("origin"));
        f.confidence_basis = QM_TRY(r.get<std::optional<std::string>>("confidence_basis"));
        f.user_locked = QM_TRY(r.get<bool>("user_locked"));
        // This is the result revision of the journalled operation that created the fact, taken
        // from the inner join; a fact without such an operation in its own scope is not listed.
        f.created_operation_revision = QM_TRY(r.get<int64_t>("created_operation_revision"));
        return f;
    });
}

// Lists what the user picked for one workspace and has not removed, oldest first. The shared
// workspace condition decides which workspaces qualify; for one that does not, the result is an
// empty list, not an error.
db::DbResult<std::vector<WorkspaceAttachmentRow>> list_user_workspace_attachments(db::Connection& conn,
                                                                                  std::string_view data_space_id,
                                                                                  std::string_view workspace_id) {
    // The alias handed to the condition must stay the same as the one in the JOIN, because its
    // text is spliced into this statement. The content_key joins id, file identity, source hash
    // and derived-text hash, so it changes when any of them does: a1, f1 and s1 without derived
    // text give 'a1:f1:s1:no-derived', and the last part is replaced once a derived hash is
    // stored.
    auto stmt = QM_TRY(prepared(
        conn,
        "SELECT attachment.id, attachment.filename, attachment.display_name, attachment.extraction_status, "
        "printf('%s:%s:%s:%s', attachment.id, attachment.file_identity, attachment.source_sha256, "
        "COALESCE(attachment.derived_text_sha256, 'no-derived')) AS content_key, attachment.canonical_path "
        "FROM workspace_attachments attachment JOIN workbench_workspaces workspace "
        "ON workspace.id = attachment.workspace_id AND workspace.data_space_id = attachment.data_space_id "
        "WHERE attachment.data_space_id = ?1 AND attachment.workspace_id = ?2 "
        "AND " + user_attachment_workspace_condition("workspace") +
            " AND attachment.origin_kind = 'user_selected' AND attachment.removed_at IS NULL "
        "ORDER BY attachment.created_at, attachment.id",
        data_space_id, workspace_id));
    return collect<WorkspaceAttachmentRow>(stmt, [](const Row& r) -> db::DbResult<WorkspaceAttachmentRow> {
        WorkspaceAttachmentRow a;
        a.id = QM_TRY(r.get<std::string>("id"));
        a.filename = QM_TRY(r.get<std::string>("filename"));
        a.display_name = QM_TRY(r.get<std::string>("display_name"));
        a.extraction_status = QM_TRY(r.get<std::string>("extraction_status"));
        a.content_key = QM_TRY(r.get<std::string>("content_key"));
        a.canonical_path = QM_TRY(r.get<std::string>("canonical_path"));
        return a;
    });
}

// Returns the style profile of a whole data space; no case is involved.
db::DbResult<std::vector<StyleDimensionRow>> list_style_dimensions(db::Connection& conn,
                                                                   std::string_view data_space_id) {
    // The CASE fixes the display order of the four named dimensions. Any other name gets rank 4
    // and so follows them, sorted by name, which means a new dimension appears at the end without
    // a change here.
    auto stmt = QM_TRY(prepared(conn,
                                "SELECT dimension, value, statement, origin, user_locked, evidence_count "
                                "FROM assistant_style_profile_dimensions WHERE data_space_id = ?1 "
                                "ORDER BY CASE dimension WHEN 'detail' THEN 0 WHEN 'conclusion_position' THEN 1 "
                                "WHEN 'analysis_path' THEN 2 WHEN 'structure' THEN 3 ELSE 4 END, dimension",
                                data_space_id));
    return collect<StyleDimensionRow>(stmt, [](const Row& r) -> db::DbResult<StyleDimensionRow> {
        StyleDimensionRow d;
        d.dimension = QM_TRY(r.get<std::string>("dimension"));
        d.value = QM_TRY(r.get<std::optional<std::string>>("value"));
        d.statement = QM_TRY(r.get<std::string>("statement"));
        d.origin = QM_TRY(r.get<std::string>("origin"));
        // Read as an integer and passed on as stored, unlike the fact rows, where the flag becomes
        // a bool.
        d.user_locked = QM_TRY(r.get<int64_t>("user_locked"));
        d.evidence_count = QM_TRY(r.get<int64_t>("evidence_count"));
        return d;
    });
}

namespace {

// One index row per document link: the user-locked one, then the one on the
// link's newest active source view, then the most recently updated.
constexpr const char* kPickedIndex =
    "WITH ranked AS (SELECT idx.*, ROW_NUMBER() OVER (PARTITION BY idx.document_link_id ORDER BY "
    " idx.user_locked DESC, "
    " (idx.source_view_id = (SELECT v.id FROM source_views v WHERE v.document_link_id = idx.document_link_id "
    "  AND v.data_space_id = idx.data_space_id AND v.state = 'active' ORDER BY v.revision DESC, v.id DESC LIMIT 1)) "
    "  DESC, idx.updated_at DESC, idx.id DESC) AS pick "
    " FROM diligence_material_index idx WHERE idx.data_space_id = ?1 AND idx.case_id = ?2 "
    " AND (?3 IS NULL OR idx.material_type = ?3) AND (?4 IS NULL OR idx.subject = ?4)) ";

}  // namespace

// Lists one index row per document link, most recently updated first, with optional filters. Links
// without a source binding or metadata stay in the list with empty names because those joins are
// LEFT joins.
db::DbResult<std::vector<DiligenceIndexRow>> list_diligence_index_rows(db::Connection& conn,
                                                                       std::string_view data_space_id,
                                                                       std::string_view case_id,
                                                                       const DiligenceIndexFilter& filter) {
    // Type and subject are filtered before ranking, inside the shared prefix, but the reviewed and
    // failed flags are tested after it, on the picked row only. So if a link's picked row is
    // reviewed, only_unreviewed hides the link even when a lower-ranked row is unreviewed. Moving
    // these tests into the prefix would change which row represents the link. With both flags set,
    // both conditions must hold.
    const std::string sql = fmt::format("{}{}", kPickedIndex,
                            "SELECT idx.document_link_id, meta.display_name, binding.relative_path, idx.material_type, "
                            "idx.subject, idx.page_count, idx.summary, idx.key_fields_json, idx.status "
                            "FROM ranked idx LEFT JOIN source_view_source_bindings binding "
                            "ON binding.source_view_id = idx.source_view_id AND binding.data_space_id = idx.data_space_id "
                            "LEFT JOIN case_material_metadata meta ON meta.document_link_id = idx.document_link_id "
                            "AND meta.data_space_id = idx.data_space_id WHERE idx.pick = 1 "
                            "AND (?5 = 0 OR idx.reviewed_at IS NULL) AND (?6 = 0 OR idx.status = 'failed') "
                            "ORDER BY idx.updated_at DESC, idx.document_link_id");
    // The first four arguments serve the prefix, ?1 to ?4, and the flags are ?5 and ?6. An empty
    // type or subject has to arrive as NULL, which is what turns that filter off.
    auto stmt = QM_TRY(prepared(conn, sql, data_space_id, case_id, filter.material_type, filter.subject,
                                filter.only_unreviewed, filter.only_failed));
    return collect<DiligenceIndexRow>(stmt, [](const Row& r) -> db::DbResult<DiligenceIndexRow> {
        DiligenceIndexRow d;
        d.document_link_id = QM_TRY(r.get<std::string>("document_link_id"));
        d.display_name = QM_TRY(r.get<std::optional<std::string>>("display_name"));
        d.relative_path = QM_TRY(r.get<std::optional<std::string>>("relative_path"));
        d.material_type = QM_TRY(r.get<std::optional<std::string>>("material_type"));
        d.subject = QM_TRY(r.get<std::optional<std::string>>("subject"));
        d.page_count = QM_TRY(r.get<std::optional<int64_t>>("page_count"));
        d.summary = QM_TRY(r.get<std::optional<std::string>>("summary"));
        d.key_fields_json = QM_TRY(r.get<std::optional<std::string>>("key_fields_json"));
        d.status = QM_TRY(r.get<std::string>("status"));
        return d;
    });
}

// Finds the text reference of each usable document, using the same pick per link as the index
// list. It sorts the other way, oldest update first, with the row id breaking ties.
db::DbResult<std::vector<DiligenceExtractRow>> list_diligence_extract_rows(
    db::Connection& conn, std::string_view data_space_id, std::string_view case_id,
    const std::optional<std::string>& material_type, const std::optional<std::string>& subject) {
    // The inner join demands the very revision that was indexed: a row built from revision 2 of a
    // view now at revision 3 is dropped, so fields are not paired with different text. Status is
    // checked after the pick, so a link whose picked row is not 'ok' is left out even if a
    // lower-ranked row is.
    const std::string sql = fmt::format("{}{}", kPickedIndex,
                            "SELECT idx.document_link_id, meta.display_name, binding.relative_path, view.markdown_ref "
                            "FROM ranked idx JOIN source_views view ON view.id = idx.source_view_id "
                            "AND view.data_space_id = idx.data_space_id AND view.revision = idx.source_view_revision "
                            "LEFT JOIN source_view_source_bindings binding "
                            "ON binding.source_view_id = idx.source_view_id AND binding.data_space_id = idx.data_space_id "
                            "LEFT JOIN case_material_metadata meta ON meta.document_link_id = idx.document_link_id "
                            "AND meta.data_space_id = idx.data_space_id WHERE idx.pick = 1 AND idx.status = 'ok' "
                            "ORDER BY idx.updated_at, idx.id");
    auto stmt = QM_TRY(prepared(conn, sql, data_space_id, case_id, material_type, subject));
    return collect<DiligenceExtractRow>(stmt, [](const Row& r) -> db::DbResult<DiligenceExtractRow> {
        DiligenceExtractRow d;
        d.document_link_id = QM_TRY(r.get<std::string>("document_link_id"));
        d.display_name = QM_TRY(r.get<std::optional<std::string>>("display_name"));
        d.relative_path = QM_TRY(r.get<std::optional<std::string>>("relative_path"));
        // Stays optional: a matching source view with no reference still gives a row, and the
        // caller has to handle the empty value.
        d.markdown_ref = QM_TRY(r.get<std::optional<std::string>>("markdown_ref"));
        return d;
    });
}

}  // namespace qm::case_domain
