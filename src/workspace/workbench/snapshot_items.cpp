// The item side of the snapshot: the workspace's documents and artifacts,
// its case materials and attachments, the selected item with its panel,
// the hearing binding, the skills behind the quick tasks, and the hiding
// of other principals' court deliveries.
#include <algorithm>

#include "case/case_domain/attachment_workspaces.h"
#include "case/material_access/material_access.h"
#include "workspace/workbench/snapshot_readers.h"
#include "workspace/workbench/snapshot_values.h"

namespace qm::workbench {

namespace {

using Fail = std::unexpected<std::string>;

// Turns a database error into the string error of this module's functions. The prefix names the
// read that failed and the database's own text follows it, so the caller gets one message and no
// separate error type.
Fail fail(std::string_view prefix, const db::DbError& error) { return Fail(std::string(prefix) + error.text()); }

// Shown for an artifact until load_editable_artifact_panel has looked at its text: the panel
// starts as not editable, with this reason in place of a body.
constexpr std::string_view kArtifactReadOnly = "这是运行生成的成果。打开后会按正文类型判断能否编辑。";

// The workspaces whose lawyer-picked attachments are shown: an active user
// standalone workspace without case or series, or an active user case
// workspace without series whose case is a live consultation.
const std::string kEligibleAttachmentWorkspace = case_domain::user_attachment_workspace_condition("w");

// The attachment columns every attachment query reads, in this order.
constexpr std::string_view kAttachmentColumns =
    "a.id, a.filename, a.display_name, a.access_state, a.extraction_status, a.managed_case_id, "
    "a.derived_text_ref IS NOT NULL, a.file_identity, a.source_sha256, a.derived_text_sha256, a.last_error, "
    "a.canonical_path";

// A live document with its full text. The body is read for every row, so the selected document's
// panel can be filled without a second query.
struct DocumentRow {
    std::string id, title, body;
    int64_t revision = 0;
    // Compared as text when documents and artifacts are merged, so stored times must share one
    // format in which text order is time order.
    std::string updated_at;
};
// Unlike a document, an artifact carries no body here; its version number goes into the panel as
// the revision.
struct ArtifactRow {
    std::string id, title;
    int64_t current_version = 0;
    std::string updated_at;
};

// Chooses where a row's error text comes from. Stored passes the last_error column on;
// CourtDelivery withholds that text and puts a fixed code in its place, and does so just for a row
// whose extraction failed.
enum class AttachmentError { Stored, CourtDelivery };

// Reads every kind of attachment query into the common source row. The SQL must select
// kAttachmentColumns first and in that order, because the columns are fetched by position; adding
// or moving a column there means changing the indexes below. A failed step or column read drops
// the rows gathered so far and returns the error.
db::DbResult<std::vector<WorkbenchSourceRow>> read_attachments(db::Connection& conn, std::string_view sql,
                                                               std::string_view space, std::string_view workspace,
                                                               const std::optional<std::string>& case_id,
                                                               AttachmentError errors, bool member_from_row) {
    // The number of bound values must match the SQL: a query that uses ?3 needs a case id, and one
    // with just ?1 and ?2 must be called with nullopt.
    auto stmt = QM_TRY(case_id ? conn.query(sql, space, workspace, *case_id) : conn.query(sql, space, workspace));
    std::vector<WorkbenchSourceRow> out;
    while (QM_TRY(stmt.step())) {
        WorkbenchSourceRow r;
        r.source_id = QM_TRY(stmt.get<std::string>(0));
        r.source_kind = "workspace_attachment";
        r.file_name = QM_TRY(stmt.get<std::string>(1));
        r.relative_path = QM_TRY(stmt.get<std::string>(2));
        r.access_state = QM_TRY(stmt.get<std::string>(3));
        r.extraction_status = QM_TRY(stmt.get<std::string>(4));
        auto managed_case = QM_TRY(stmt.get<std::optional<std::string>>(5));
        // Without the flag the member case stays empty, whatever the row holds, so a standalone
        // attachment is not shown as belonging to a case.
        if (member_from_row) r.member_case_id = std::move(managed_case);
        r.has_derived_text = QM_TRY(stmt.get<bool>(6));
        const auto identity = QM_TRY(stmt.get<std::string>(7));
        const auto source_sha = QM_TRY(stmt.get<std::string>(8));
        const auto derived_sha = QM_TRY(stmt.get<std::optional<std::string>>(9));
        // Identifies the content and not just the row: a new source hash or newly derived text
        // gives a new key. For example "a1:f7:9c:no-derived" becomes "a1:f7:9c:4e" once a derived
        // text with hash 4e is stored. The filler keeps the key at four parts.
        r.content_key = r.source_id + ":" + identity + ":" + source_sha + ":" + derived_sha.value_or("no-derived");
        auto stored_error = QM_TRY(stmt.get<std::optional<std::string>>(10));
        // A court delivery that did not fail gets no error at all, even when the column holds one;
        // the stored text is read and dropped.
        if (errors == AttachmentError::Stored)
            r.last_error = std::move(stored_error);
        else if (r.extraction_status == "failed")
            r.last_error = "court_attachment_processing_failed";
        r.source_path = QM_TRY(stmt.get<std::string>(11));
        out.push_back(std::move(r));
    }
    return out;
}

// A case's accessible materials as source rows; excluded ones are left out.
std::expected<void, std::string> append_case_materials(db::Pool& pool, std::string_view space,
                                                       const std::string& case_id,
                                                       std::vector<WorkbenchSourceRow>& out) {
    // The rows are appended, so a series can call this once per member and collect all of them in
    // one vector. The list is a local copy, which is why the fields can be moved out of it below.
    auto materials = material_access::list_accessible_case_materials(pool, space, case_id);
    if (!materials) return Fail(std::move(materials.error()));
    for (auto& m : *materials) {
        if (m.exclusion) continue;
        WorkbenchSourceRow r;
        r.source_id = std::move(m.document_link_id);
        r.source_kind = "case_document";
        r.file_name = std::move(m.display_file_name);
        r.relative_path = std::move(m.display_relative_path);
        // Materials come from a list of accessible ones, so access and extraction are set to fixed
        // values. Whether the item can be referenced then depends on has_derived_text alone: a
        // material without derived text is listed but not referenceable.
        r.access_state = "accessible";
        r.extraction_status = "ready";
        // Needed for a series, where rows are grouped by this value; a single case gets it too, so
        // its materials name their case in the item list.
        r.member_case_id = case_id;
        r.has_derived_text = m.has_derived_text;
        r.inventory_ref = std::move(m.inventory_ref);
        r.content_key = std::move(m.content_key);
        out.push_back(std::move(r));
    }
    return {};
}

// A stable sort of large rows that moves each row once.
template <class Less>
void sort_rows(std::vector<WorkbenchSourceRow>& rows, Less less) {
    // Sorts positions first and moves rows afterwards. Rows with paths c, a, b give the order 1,
    // 2, 0, and the result is then built from rows 1, 2 and 0.
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The comparison reads the rows through their positions, so no row may be moved before this
    // sort is done.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return less(rows[a], rows[b]); });
    std::vector<WorkbenchSourceRow> sorted;
    sorted.reserve(rows.size());
    // Each position occurs once in the order, so no row is taken after it has been moved from.
    for (std::size_t i : order) sorted.push_back(std::move(rows[i]));
    rows = std::move(sorted);
}

// Collects the sources by scope, and a case id takes precedence over a series id. A case shows its
// materials, court deliveries and consultation attachments in path order; a series shows its
// members' materials grouped by member; a workspace with neither shows its attachments in the
// order they were added. One failed read refuses the whole list, so a partial list is not
// returned.
std::expected<std::vector<WorkbenchSourceRow>, std::string> read_sources(db::Pool& pool, db::Connection& conn,
                                                                         std::string_view space,
                                                                         std::string_view workspace,
                                                                         const std::optional<std::string>& case_id,
                                                                         const std::optional<std::string>& series_id) {
    std::vector<WorkbenchSourceRow> rows;
    // The id breaks ties between equal paths, so two files with the same path keep the same order
    // from one load to the next.
    auto by_path = [](const WorkbenchSourceRow& a, const WorkbenchSourceRow& b) {
        if (a.relative_path != b.relative_path) return a.relative_path < b.relative_path;
        return a.source_id < b.source_id;
    };
    if (case_id) {
        QM_TRY(append_case_materials(pool, space, *case_id, rows));
        // The workspace is joined again so that a delivery appears only if both its own case and
        // the workspace's case are the given one and the workspace is a live user workspace. The
        // principal must exist in the data space, but which principal it is does not matter here;
        // hide_foreign_court_deliveries narrows that for the viewer.
        const std::string court = "SELECT " + std::string(kAttachmentColumns) +
                                  " FROM workspace_attachments a JOIN workbench_workspaces w ON w.id = a.workspace_id "
                                  "AND w.data_space_id = a.data_space_id WHERE a.data_space_id = ?1 AND a.workspace_id "
                                  "= ?2 AND a.origin_kind = 'court_delivery' AND a.managed_case_id = ?3 AND "
                                  "a.removed_at IS NULL AND w.scope_kind = 'case' AND w.workspace_purpose = 'user' AND "
                                  "w.case_id = ?3 AND w.archived_at IS NULL AND EXISTS (SELECT 1 FROM "
                                  "execution_principals p WHERE p.id = a.managed_principal_id AND p.data_space_id = "
                                  "a.data_space_id) ORDER BY a.display_name, a.id";
        auto delivered = read_attachments(conn, court, space, workspace, case_id, AttachmentError::CourtDelivery, true);
        if (!delivered) return fail("读取案件工作台附件失败:", delivered.error());
        std::move(delivered->begin(), delivered->end(), std::back_inserter(rows));
        // Requires every managed column to be empty, so a row with traces of a delivery is not
        // taken for a file the lawyer picked. The eligibility condition is written for the alias
        // w, so the joined workspace must keep that name. For a case that is not a live
        // consultation the query finds nothing, which is not an error.
        const std::string picked =
            "SELECT " + std::string(kAttachmentColumns) +
            " FROM workspace_attachments a JOIN workbench_workspaces w ON w.id = a.workspace_id AND w.data_space_id = "
            "a.data_space_id WHERE a.data_space_id = ?1 AND a.workspace_id = ?2 AND a.origin_kind = 'user_selected' "
            "AND a.managed_ingress_ref IS NULL AND a.managed_case_id IS NULL AND a.managed_principal_id IS NULL AND "
            "a.managed_document_ref IS NULL AND a.downloaded_at IS NULL AND a.managed_processing_state IS NULL AND "
            "a.removed_at IS NULL AND w.case_id = ?3 AND " +
            std::string(kEligibleAttachmentWorkspace) + " ORDER BY a.created_at, a.id";
        auto consultation = read_attachments(conn, picked, space, workspace, case_id, AttachmentError::Stored, false);
        if (!consultation) return fail("读取接谈工作区附件失败:", consultation.error());
        std::move(consultation->begin(), consultation->end(), std::back_inserter(rows));
        // Merges the three groups into one path order, so materials and attachments stand side by
        // side. The ORDER BY clauses above do not survive this sort.
        sort_rows(rows, by_path);
    } else if (series_id) {
        // Members count while the series, the case and the membership are all live. An archived
        // series therefore yields no members and an empty source list instead of an error.
        auto members = [&]() -> db::DbResult<std::vector<std::string>> {
            auto stmt = QM_TRY(conn.query(
                "SELECT m.case_file_id FROM case_series_members m JOIN case_series s ON s.id = m.case_series_id AND "
                "s.data_space_id = m.data_space_id AND s.archived_at IS NULL JOIN case_files c ON c.id = "
                "m.case_file_id AND c.data_space_id = m.data_space_id AND c.archived_at IS NULL WHERE "
                "m.data_space_id = ?1 AND m.case_series_id = ?2 AND m.removed_at IS NULL ORDER BY m.case_file_id",
                space, *series_id));
            std::vector<std::string> out;
            while (QM_TRY(stmt.step())) out.push_back(QM_TRY(stmt.get<std::string>(0)));
            return out;
        }();
        if (!members) return fail("读取组工作台成员失败:", members.error());
        // One member whose materials cannot be read refuses the whole series, so the screen does
        // not show a series with a member silently absent.
        for (const std::string& member : *members) QM_TRY(append_case_materials(pool, space, member, rows));
        // The member comes before the path: "z.pdf" of case c1 stands before "a.pdf" of case c2.
        // Within one member the order is the same as for a single case.
        sort_rows(rows, [&](const WorkbenchSourceRow& a, const WorkbenchSourceRow& b) {
            if (a.member_case_id != b.member_case_id) return a.member_case_id < b.member_case_id;
            return by_path(a, b);
        });
    } else {
        // Has no condition on the origin of the attachment; the workspace conditions alone decide.
        // Its order is kept, as this branch does not sort again.
        const std::string standalone =
            "SELECT " + std::string(kAttachmentColumns) +
            " FROM workspace_attachments a JOIN workbench_workspaces w ON w.id = a.workspace_id AND w.data_space_id = "
            "a.data_space_id WHERE a.data_space_id = ?1 AND a.workspace_id = ?2 AND a.removed_at IS NULL AND "
            "w.scope_kind = 'standalone' AND w.workspace_purpose = 'user' AND w.archived_at IS NULL "
            "ORDER BY a.created_at, a.id";
        auto attached = read_attachments(conn, standalone, space, workspace, std::nullopt, AttachmentError::Stored, false);
        if (!attached) return fail("读取独立工作区附件失败:", attached.error());
        rows = std::move(*attached);
    }
    return rows;
}

// Builds the key for one of two kinds of source and fills just the fields of that kind. The others
// stay empty and are left out of the JSON, so the page can tell from the kind which id to expect.
MaterialAccessRef access_key_of(std::string_view workspace, const WorkbenchSourceRow& row) {
    MaterialAccessRef key;
    key.workspace_id = std::string(workspace);
    key.content_key = row.content_key;
    if (row.source_kind == "workspace_attachment") {
        key.kind = "host-scoped-workspace-attachment-v5";
        key.attachment_id = row.source_id;
    } else {
        key.kind = "host-scoped-v5";
        key.document_link_id = row.source_id;
        key.inventory_ref = row.inventory_ref;
    }
    return key;
}

// Finds the saves still waiting against the document as it now stands. With the document at
// revision 7, a candidate with base 5 and actual 7 is listed; after a save to revision 8 it no
// longer matches and drops out.
std::expected<std::vector<WorkbenchDocumentConflictCandidateView>, std::string> read_conflict_candidates(
    db::Connection& conn, std::string_view space, std::string_view workspace, const DocumentRow& document) {
    auto read = [&]() -> db::DbResult<std::vector<WorkbenchDocumentConflictCandidateView>> {
        // A resolution row hides the candidate even while its status still says pending, so an
        // answered conflict is not offered twice.
        auto stmt = QM_TRY(conn.query(
            "SELECT c.id, c.workspace_id, c.document_id, c.principal_id, c.request_id, c.base_revision, "
            "c.actual_revision, c.proposed_body, c.created_at, c.status FROM workbench_document_conflict_candidates c "
            "WHERE c.data_space_id = ?1 AND c.workspace_id = ?2 AND c.document_id = ?3 AND c.status = 'pending' AND "
            "c.actual_revision = ?4 AND NOT EXISTS (SELECT 1 FROM workbench_document_conflict_resolutions r WHERE "
            "r.conflict_candidate_id = c.id) ORDER BY c.created_at, c.id",
            space, workspace, document.id, document.revision));
        std::vector<WorkbenchDocumentConflictCandidateView> out;
        while (QM_TRY(stmt.step())) {
            WorkbenchDocumentConflictCandidateView v;
            v.id = QM_TRY(stmt.get<std::string>(0));
            v.workspace_id = QM_TRY(stmt.get<std::string>(1));
            v.document_id = QM_TRY(stmt.get<std::string>(2));
            v.principal_id = QM_TRY(stmt.get<std::string>(3));
            v.request_id = QM_TRY(stmt.get<std::string>(4));
            v.base_revision = QM_TRY(stmt.get<int64_t>(5));
            v.actual_revision = QM_TRY(stmt.get<int64_t>(6));
            v.proposed_body = QM_TRY(stmt.get<std::string>(7));
            v.created_at = QM_TRY(stmt.get<std::string>(8));
            v.status = QM_TRY(stmt.get<std::string>(9));
            out.push_back(std::move(v));
        }
        return out;
    };
    auto candidates = read();
    if (!candidates) return fail("读取工作台保存冲突候选失败:", candidates.error());
    return std::move(*candidates);
}

}  // namespace

// Reads documents, artifacts and sources, merges them into one list, settles the selection and
// then opens the panel of the selected item. At most one of the artifact and material panels is
// filled. Any failed read, or a requested id outside the list, returns an error and no partial
// selection.
std::expected<WorkbenchSelection, std::string> load_workbench_items(db::Pool& pool, db::Connection& conn,
                                                                    std::string_view space, std::string_view workspace,
                                                                    const std::optional<std::string>& case_id,
                                                                    const std::optional<std::string>& series_id,
                                                                    const std::optional<std::string>& requested) {
    std::vector<DocumentRow> documents;
    // The lambda returns a database result so that QM_TRY can leave it at any step; the prefix is
    // then added in one place outside. The other reads in this module's item side follow the same
    // pattern.
    auto read_documents = [&]() -> db::DbResult<void> {
        auto stmt = QM_TRY(conn.query("SELECT id, title, current_body, revision, updated_at FROM workbench_documents "
                                      "WHERE data_space_id = ?1 AND workspace_id = ?2 AND archived_at IS NULL "
                                      "ORDER BY updated_at DESC, id",
                                      space, workspace));
        while (QM_TRY(stmt.step())) {
            DocumentRow d;
            d.id = QM_TRY(stmt.get<std::string>(0));
            d.title = QM_TRY(stmt.get<std::string>(1));
            d.body = QM_TRY(stmt.get<std::string>(2));
            d.revision = QM_TRY(stmt.get<int64_t>(3));
            d.updated_at = QM_TRY(stmt.get<std::string>(4));
            documents.push_back(std::move(d));
        }
        return {};
    };
    if (auto r = read_documents(); !r) return fail("读取工作台文稿失败:", r.error());
    std::vector<ArtifactRow> artifacts;
    auto read_artifacts = [&]() -> db::DbResult<void> {
        auto stmt = QM_TRY(conn.query("SELECT id, title, current_version, updated_at FROM workbench_artifacts WHERE "
                                      "data_space_id = ?1 AND workspace_id = ?2 AND archived_at IS NULL "
                                      "ORDER BY updated_at DESC, id",
                                      space, workspace));
        while (QM_TRY(stmt.step())) {
            ArtifactRow a;
            a.id = QM_TRY(stmt.get<std::string>(0));
            a.title = QM_TRY(stmt.get<std::string>(1));
            a.current_version = QM_TRY(stmt.get<int64_t>(2));
            a.updated_at = QM_TRY(stmt.get<std::string>(3));
            artifacts.push_back(std::move(a));
        }
        return {};
    };
    if (auto r = read_artifacts(); !r) return fail("读取工作台成果失败:", r.error());
    const std::vector<WorkbenchSourceRow> sources = QM_TRY(read_sources(pool, conn, space, workspace, case_id, series_id));

    // Documents and artifacts together, most recently changed first.
    struct Written {
        WorkbenchItem item;
        // Points into the document and artifact rows. Neither vector may be changed or have its
        // times moved out before the sort below is done.
        std::string_view updated_at;
    };
    std::vector<Written> written;
    written.reserve(documents.size() + artifacts.size());
    // Documents and artifacts both appear as kind "artifact" with status "ready"; in the list they
    // differ just in referenceable, true for documents and false for artifacts. The panel's kind
    // tells them apart once opened.
    auto artifact_item = [](const std::string& id, const std::string& title, bool referenceable) {
        WorkbenchItem i;
        i.id = id;
        i.kind = "artifact";
        i.title = title;
        i.status = "ready";
        i.referenceable = referenceable;
        return i;
    };
    for (const auto& d : documents) written.push_back({artifact_item(d.id, d.title, true), d.updated_at});
    for (const auto& a : artifacts) written.push_back({artifact_item(a.id, a.title, false), a.updated_at});
    // Each list arrives sorted, but the two must be interleaved. Newest comes first; at equal
    // times the smaller id does, so "a1" precedes "d2" whichever table they come from.
    std::stable_sort(written.begin(), written.end(), [](const Written& a, const Written& b) {
        if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
        return a.item.id < b.item.id;
    });

    WorkbenchSelection out;
    out.items.reserve(written.size() + sources.size());
    // Moves the items out but leaves the vector's length as it was, so the check for an empty list
    // further down still works.
    for (auto& w : written) out.items.push_back(std::move(w.item));
    for (const WorkbenchSourceRow& row : sources) {
        WorkbenchItem i;
        i.id = row.source_id;
        i.kind = "source";
        i.title = row.relative_path;
        i.member_case_id = row.member_case_id;
        // Works in two steps: extraction status and error give the display status, and the access
        // state is then applied to it for the list.
        i.status = source_item_status(source_display_status(row.extraction_status, row.last_error), row.access_state);
        i.last_error = source_last_error(row.extraction_status, row.last_error);
        // Both conditions are needed: a derived text left from an earlier run does not make a
        // source referenceable while its extraction status is something other than "ready".
        i.referenceable = row.has_derived_text && row.extraction_status == "ready";
        i.image_only_docx = is_image_only_docx_item(row);
        out.items.push_back(std::move(i));
    }

    // A requested id that is not in the list refuses the load instead of falling back to a
    // default, so the caller is not shown a different item than the one asked for.
    if (requested) {
        const bool known =
            std::any_of(out.items.begin(), out.items.end(), [&](const WorkbenchItem& i) { return i.id == *requested; });
        if (!known) return Fail(std::string("workbench_item_scope_rejected:条目不属于当前工作区"));
        out.selected_item_id = *requested;
    } else if (!written.empty()) {
        // Written items stand first in the list, so its front is the most recently changed
        // document or artifact. A source is preselected when there are none of these.
        out.selected_item_id = out.items.front().id;
    } else if (!sources.empty()) {
        out.selected_item_id = sources.front().source_id;
    }
    // An empty workspace is a valid result: no items, no selection and no panel.
    if (!out.selected_item_id) return out;

    // A reference into the result, so the selection must not be reset or reassigned while the
    // panels below are being filled.
    const std::string& selected = *out.selected_item_id;
    // Searches documents, then artifacts, then sources, and stops at the first match, so the order
    // decides which panel opens should an id occur in more than one list.
    if (auto d = std::find_if(documents.begin(), documents.end(), [&](const DocumentRow& r) { return r.id == selected; });
        d != documents.end()) {
        WorkbenchArtifactPanel panel;
        panel.id = d->id;
        panel.kind = "workbench_document";
        panel.editable = true;
        panel.title = d->title;
        panel.revision = d->revision;
        panel.conflict_candidates = QM_TRY(read_conflict_candidates(conn, space, workspace, *d));
        // Takes the text out of the row, since just the selected document's body is needed.
        // Nothing below reads that body again.
        panel.markdown = std::move(d->body);
        out.artifact = std::move(panel);
    } else if (auto a = std::find_if(artifacts.begin(), artifacts.end(),
                                     [&](const ArtifactRow& r) { return r.id == selected; });
               a != artifacts.end()) {
        WorkbenchArtifactPanel panel;
        panel.id = a->id;
        panel.kind = "workbench_artifact";
        panel.title = a->title;
        panel.revision = a->current_version;
        // The panel keeps its default of not editable and its empty text; title, version and this
        // reason are all it has at this point.
        panel.read_only_reason = std::string(kArtifactReadOnly);
        out.artifact = std::move(panel);
    } else if (auto s = std::find_if(sources.begin(), sources.end(),
                                     [&](const WorkbenchSourceRow& r) { return r.source_id == selected; });
               s != sources.end()) {
        WorkbenchMaterialPanel panel;
        panel.document.id = s->source_id;
        panel.document.filename = s->file_name;
        panel.document.display_name = s->relative_path;
        // Uses the same display status as the list but leaves out the access state, so the panel
        // can show another status than the item does.
        panel.document.extraction_status = source_display_status(s->extraction_status, s->last_error);
        panel.document.has_derived_text = s->has_derived_text;
        panel.document.last_error = source_last_error(s->extraction_status, s->last_error);
        panel.access = access_key_of(workspace, *s);
        panel.content_key = s->content_key;
        out.material = std::move(panel);
    }
    return out;
}

// Separates a deleted hearing from one that is not bound to this workspace. An unknown hearing, a
// scope without a case and a failed match all count as not bound; just a failed read is an error.
std::expected<HearingBindingState, std::string> check_hearing_binding(db::Connection& conn, std::string_view space,
                                                                      std::string_view hearing,
                                                                      const std::optional<std::string>& case_id,
                                                                      std::string_view workspace) {
    auto read = [&]() -> db::DbResult<HearingBindingState> {
        auto row = QM_TRY(
            conn.query("SELECT deleted_at FROM hearing_sessions WHERE data_space_id = ?1 AND id = ?2", space, hearing));
        if (!QM_TRY(row.step())) return HearingBindingState::NotBound;
        // Asked before the case is looked at, so a deleted hearing is reported as deleted even in
        // a scope that has no case.
        if (QM_TRY(row.get<std::optional<std::string>>(0))) return HearingBindingState::Deleted;
        if (!case_id) return HearingBindingState::NotBound;
        // Bound requires the whole chain to agree: the hearing belongs to the given case, and its
        // assistant conversation is a live user conversation in this very workspace and in the
        // same data space.
        auto bound = QM_TRY(conn.query(
            "SELECT EXISTS (SELECT 1 FROM hearing_sessions h JOIN workbench_conversations c ON c.id = "
            "h.assistant_conversation_id AND c.data_space_id = h.data_space_id AND c.archived_at IS NULL AND "
            "c.purpose = 'user' AND c.workspace_id = ?4 WHERE h.data_space_id = ?1 AND h.id = ?2 AND h.case_id = ?3 "
            "AND h.deleted_at IS NULL)",
            space, hearing, *case_id, workspace));
        // SELECT EXISTS yields exactly one row, holding 0 or 1, so the value can be read straight
        // after this step.
        QM_TRY(bound.step_row());
        return bound.column_int64(0) != 0 ? HearingBindingState::Bound : HearingBindingState::NotBound;
    };
    auto state = read();
    if (!state) return fail("核验庭审绑定失败:", state.error());
    return *state;
}

std::expected<std::vector<std::string>, std::string> load_installed_instruction_skills(db::Connection& conn,
                                                                                       std::string_view space) {
    auto read = [&]() -> db::DbResult<std::vector<std::string>> {
        // Judges a skill by its current revision, which must belong to the same skill and data
        // space. A skill with no such revision, or whose current content is not an instruction, is
        // left out without an error.
        auto stmt = QM_TRY(conn.query(
            "SELECT s.name FROM skills s JOIN skill_revisions r ON r.id = s.current_revision_id AND r.skill_id = s.id "
            "AND r.data_space_id = s.data_space_id WHERE s.data_space_id = ?1 AND s.lifecycle_state = 'installed' AND "
            "s.enabled = 1 AND s.incompatible_reason IS NULL AND r.content_kind = 'instruction' ORDER BY s.name, s.id",
            space));
        std::vector<std::string> out;
        while (QM_TRY(stmt.step())) out.push_back(QM_TRY(stmt.get<std::string>(0)));
        return out;
    };
    auto names = read();
    if (!names) return fail("读取工作台快捷任务 Skill revision 失败:", names.error());
    return std::move(*names);
}

// Runs on a finished snapshot and edits it in place, through a connection of its own. On an error
// the snapshot is unchanged and still holds the other principals' entries, so the caller must not
// pass it on.
std::expected<void, std::string> hide_foreign_court_deliveries(db::Pool& pool, WorkbenchShellSnapshot& snapshot,
                                                               std::string_view principal_id) {
    auto read = [&]() -> db::DbResult<std::set<std::string>> {
        auto conn = QM_TRY(pool.acquire());
        // A row without a managed principal is not selected: NULL compares as unknown.
        auto stmt = QM_TRY(conn->query("SELECT id FROM workspace_attachments WHERE data_space_id = ?1 AND "
                                       "workspace_id = ?2 AND origin_kind = 'court_delivery' AND removed_at IS NULL "
                                       "AND managed_principal_id <> ?3",
                                       snapshot.data_space_id, snapshot.workspace_id, principal_id));
        std::set<std::string> out;
        while (QM_TRY(stmt.step())) out.insert(QM_TRY(stmt.get<std::string>(0)));
        return out;
    };
    auto hidden = read();
    // Answers with a fixed code and drops the database text, unlike the other reads here.
    if (!hidden) return Fail(std::string("workbench_snapshot_principal_filter_failed"));
    if (hidden->empty()) return {};
    drop_foreign_court_delivery_items(snapshot.items, *hidden);
    // If the open material is one of the hidden ones, its panel goes with it and the selection is
    // cleared; no other item is chosen in its place. An open document or artifact stays open.
    if (snapshot.material && hidden->contains(snapshot.material->document.id)) {
        snapshot.material.reset();
        snapshot.selected_item_id.reset();
    }
    return {};
}

}  // namespace qm::workbench
