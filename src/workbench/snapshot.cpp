/*
 * Assembles the view of one workbench workspace that the shell shows: its scope, its items with
 * one selected, the panel of that selection and its conversation sessions. The main loader checks
 * the ids, reads the workspace root, then reads it again inside a read transaction and takes the
 * rest from that same connection. Contradictory or ambiguous bindings end the load with an error
 * text, so a caller gets a complete snapshot or none. An artifact panel starts read-only and
 * without text; a separate later call on the finished snapshot fills it in. Another entry point
 * finds the one live workspace of a case or case series.
 */
#include "workbench/snapshot.h"

#include <algorithm>
#include <optional>

#include "case_domain/case_files.h"
#include "core/ids.h"
#include "core/time.h"
#include "db/connection.h"
#include "db/read_txn.h"
#include "promptvault/scenario_contract.h"
#include "workbench/artifact_versions.h"
#include "workbench/records.h"

namespace qm::workbench {

namespace {

using Fail = std::unexpected<std::string>;

// Returns an unexpected rather than an expected, so the same helper serves functions with
// different value types as long as their error is a string.
Fail fail(std::string_view prefix, const db::DbError& error) { return Fail(std::string(prefix) + error.text()); }

constexpr std::string_view kMissingWorkspace = "工作台不存在或跨 DataSpace,snapshot fail-closed";
constexpr std::string_view kArchivedWorkspace = "工作台已归档,snapshot fail-closed";
constexpr std::string_view kRootReadFailed = "读取工作台 snapshot 根失败:";
constexpr std::string_view kArtifactReadOnly = "这是运行生成的成果。打开后会按正文类型判断能否编辑。";

// The two owner columns stay separate optionals so that the loader can check them against
// scope_kind. An empty archived_at means the workspace is live.
struct RootRow {
    std::string scope_kind;
    std::optional<std::string> case_id, case_series_id;
    std::string title;
    int64_t revision = 0;
    std::optional<std::string> archived_at;
};

// Keeps three refusals apart: a database error gets the read prefix, no row means missing or
// belonging to another data space, and a row with archived_at set is archived. The query
// deliberately does not filter on archived_at, since an archived workspace would then be reported
// as missing.
std::expected<RootRow, std::string> read_root(db::Connection& conn, std::string_view space, std::string_view workspace) {
    auto read = [&]() -> db::DbResult<std::optional<RootRow>> {
        auto stmt = QM_TRY(conn.query("SELECT scope_kind, case_id, case_series_id, title, revision, archived_at FROM "
                                      "workbench_workspaces WHERE id = ?1 AND data_space_id = ?2",
                                      std::string(workspace), std::string(space)));
        // No row is a successful read with an empty optional, not an error; the code after the
        // lambda turns it into the missing-workspace text.
        if (!QM_TRY(stmt.step())) return std::nullopt;
        RootRow row;
        row.scope_kind = QM_TRY(stmt.get<std::string>(0));
        row.case_id = QM_TRY(stmt.get<std::optional<std::string>>(1));
        row.case_series_id = QM_TRY(stmt.get<std::optional<std::string>>(2));
        row.title = QM_TRY(stmt.get<std::string>(3));
        row.revision = QM_TRY(stmt.get<int64_t>(4));
        row.archived_at = QM_TRY(stmt.get<std::optional<std::string>>(5));
        return row;
    };
    auto row = read();
    if (!row) return fail(kRootReadFailed, row.error());
    if (!*row) return Fail(std::string(kMissingWorkspace));
    if ((*row)->archived_at) return Fail(std::string(kArchivedWorkspace));
    return std::move(**row);
}

// The case's columns as stored, checked against its scenario: litigation,
// criminal and enforcement cases carry a valid classification, diligence
// and consultation cases none.
std::expected<void, std::string> verify_case_scope(db::Connection& conn, WorkbenchSnapshotScope& scope) {
    // The three columns are nullable, and the checks below depend on telling a missing value from
    // a stored one.
    struct CaseRow {
        std::optional<std::string> classification, matter_kind, scenario;
    };
    // Dereferences scope.case_id, so the caller must have set it and the data space beforehand.
    auto read = [&]() -> db::DbResult<std::optional<CaseRow>> {
        auto stmt = QM_TRY(conn.query("SELECT primary_classification, matter_kind, scenario FROM case_files WHERE id = ?1 "
                                      "AND data_space_id = ?2 AND archived_at IS NULL",
                                      *scope.case_id, scope.data_space_id));
        if (!QM_TRY(stmt.step())) return std::nullopt;
        CaseRow row;
        row.classification = QM_TRY(stmt.get<std::optional<std::string>>(0));
        row.matter_kind = QM_TRY(stmt.get<std::optional<std::string>>(1));
        row.scenario = QM_TRY(stmt.get<std::optional<std::string>>(2));
        return row;
    };
    auto row = read();
    if (!row) return fail("验证工作台案件 scope 失败:", row.error());
    // The WHERE clause filters on id, data space and archive state together, so one message has to
    // cover the three causes.
    if (!*row) return Fail(std::string("工作台绑定案件不存在、已归档或跨 DataSpace"));
    const CaseRow& c = **row;
    // The views point into the strings of c, which refers to the row held by this function, so
    // they stay valid during the call below.
    auto view = [](const std::optional<std::string>& v) -> std::optional<std::string_view> {
        return v ? std::optional<std::string_view>(*v) : std::nullopt;
    };
    // A matter kind and scenario that resolve to no known scenario are refused instead of falling
    // back to a default, because the classification rule below depends on the answer.
    auto scenario = promptvault::resolve_workbench_scenario(view(c.matter_kind), view(c.scenario));
    if (!scenario) return Fail(std::string("工作台绑定案件场景损坏,snapshot fail-closed"));
    using promptvault::WorkbenchScenario;
    switch (*scenario) {
        case WorkbenchScenario::litigation:
        case WorkbenchScenario::criminal:
        case WorkbenchScenario::enforcement:
            if (!c.classification) return Fail(std::string("工作台绑定诉讼/执行案件缺少分类,snapshot fail-closed"));
            if (!case_domain::parse_case_classification(*c.classification))
                return Fail(std::string("工作台绑定案件分类损坏,snapshot fail-closed"));
            break;
        case WorkbenchScenario::diligence:
        case WorkbenchScenario::consultation:
            // Consultation cases end here too, although the text names only diligence. For
            // example, a consultation case with a stored classification is refused, and one with
            // NULL passes.
            if (c.classification) return Fail(std::string("尽调工作台不得携带诉讼分类,snapshot fail-closed"));
            break;
    }
    // The scope is filled only after the checks have passed, so a refused case leaves these three
    // fields untouched.
    scope.case_classification = c.classification;
    scope.matter_kind = c.matter_kind;
    scope.scenario = c.scenario;
    return {};
}

// At most one marker row of the workspace (its kind, its document type).
std::expected<std::optional<std::string>, std::string> read_marker(db::Connection& conn, std::string_view sql,
                                                                   std::string_view prefix, std::string_view space,
                                                                   std::string_view workspace) {
    // The statement passed in must take the data space as ?1 and the workspace as ?2 and give a
    // non-null text in its first column. A workspace without a marker is a normal case and yields
    // an empty optional.
    auto read = [&]() -> db::DbResult<std::optional<std::string>> {
        auto stmt = QM_TRY(conn.query(sql, std::string(space), std::string(workspace)));
        if (!QM_TRY(stmt.step())) return std::nullopt;
        return QM_TRY(stmt.get<std::string>(0));
    };
    auto value = read();
    if (!value) return fail(prefix, value.error());
    return std::move(*value);
}

// Runs a COUNT statement that takes the data space as ?1 and the owner's id as ?2. The prefix
// names the check in the error text, since several checks share this helper.
std::expected<int64_t, std::string> count_one(db::Connection& conn, std::string_view sql, std::string_view prefix,
                                              std::string_view space, std::string_view owner) {
    auto read = [&]() -> db::DbResult<int64_t> {
        auto stmt = QM_TRY(conn.query(sql, std::string(space), std::string(owner)));
        // A COUNT without GROUP BY yields one row even when nothing matches, so zero arrives as a
        // value and there is no empty result to handle.
        QM_TRY(stmt.step_row());
        return stmt.column_int64(0);
    };
    auto n = read();
    if (!n) return fail(prefix, n.error());
    return *n;
}

// The revision is more than display data: it decides which conflict candidates still apply to the
// document.
struct DocumentRow {
    std::string id, title, body;
    int64_t revision = 0;
    std::string updated_at;
};
// Holds no body, because the snapshot lists artifacts without opening their content.
struct ArtifactRow {
    std::string id, title;
    int64_t current_version = 0;
    std::string updated_at;
};

// Lists the proposed bodies still waiting for a decision on this document. A candidate counts only
// while it is pending, has no resolution row, and its actual_revision equals the document's
// current revision. With the document at revision 5, a candidate recorded against actual revision
// 4 is left out, because the text it conflicted with has since been replaced.
std::expected<std::vector<WorkbenchDocumentConflictCandidateView>, std::string> read_conflict_candidates(
    db::Connection& conn, std::string_view space, std::string_view workspace, const DocumentRow& document) {
    auto read = [&]() -> db::DbResult<std::vector<WorkbenchDocumentConflictCandidateView>> {
        auto stmt = QM_TRY(conn.query(
            "SELECT c.id, c.workspace_id, c.document_id, c.principal_id, c.request_id, c.base_revision, "
            "c.actual_revision, c.proposed_body, c.created_at, c.status FROM workbench_document_conflict_candidates c "
            "WHERE c.data_space_id = ?1 AND c.workspace_id = ?2 AND c.document_id = ?3 AND c.status = 'pending' AND "
            "c.actual_revision = ?4 AND NOT EXISTS (SELECT 1 FROM workbench_document_conflict_resolutions r WHERE "
            "r.conflict_candidate_id = c.id) ORDER BY c.created_at, c.id",
            std::string(space), std::string(workspace), document.id, document.revision));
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

// The documents and artifacts of the workspace, most recently changed
// first, the selection and the panel of a selected document or artifact.
std::expected<void, std::string> load_items(db::Connection& conn, std::string_view space, std::string_view workspace,
                                            const std::optional<std::string>& requested, WorkbenchShellSnapshot& out) {
    // Documents and artifacts are kept in their own lists as well as in the merged one, because
    // the panel needs fields that a WorkbenchItem does not carry, such as the body and the
    // revision.
    std::vector<DocumentRow> documents;
    auto read_documents = [&]() -> db::DbResult<void> {
        auto stmt = QM_TRY(conn.query("SELECT id, title, current_body, revision, updated_at FROM workbench_documents "
                                      "WHERE data_space_id = ?1 AND workspace_id = ?2 AND archived_at IS NULL "
                                      "ORDER BY updated_at DESC, id",
                                      std::string(space), std::string(workspace)));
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
                                      std::string(space), std::string(workspace)));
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

    std::vector<WorkbenchItem> items;
    items.reserve(documents.size() + artifacts.size());
    // Both sources get the kind "artifact" in the item list; only the panel's kind tells a
    // document from an artifact. The referenceable flag is true for documents and false for
    // artifacts.
    auto item = [](const std::string& id, const std::string& title, bool referenceable, const std::string& updated) {
        WorkbenchItem i;
        i.id = id;
        i.kind = "artifact";
        i.title = title;
        i.status = "ready";
        i.referenceable = referenceable;
        i.updated_at = updated;
        return i;
    };
    for (const auto& d : documents) items.push_back(item(d.id, d.title, true, d.updated_at));
    for (const auto& a : artifacts) items.push_back(item(a.id, a.title, false, a.updated_at));
    // Each query sorted only its own rows, so the joined list needs sorting again. Documents
    // changed at seconds 03 and 01 and an artifact changed at 02 come out as 03, 02, 01. The times
    // are compared as text, and equal times fall back to the id, which keeps the order the same
    // between loads.
    std::stable_sort(items.begin(), items.end(), [](const WorkbenchItem& a, const WorkbenchItem& b) {
        if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
        return a.id < b.id;
    });

    std::optional<std::string> selected;
    // A requested id that is not among the live items is an error, not a reason to pick another
    // one: the caller would otherwise be shown an item it did not ask for. Without a request the
    // most recently changed item is chosen, and an empty workspace selects nothing.
    if (requested) {
        const bool known = std::any_of(items.begin(), items.end(), [&](const WorkbenchItem& i) { return i.id == *requested; });
        if (!known) return Fail(std::string("workbench_item_scope_rejected:条目不属于当前工作区"));
        selected = *requested;
    } else if (!items.empty()) {
        selected = items.front().id;
    }

    if (selected) {
        // The selected id does not say which kind it belongs to, so documents are searched first
        // and artifacts only if that finds nothing.
        auto doc = std::find_if(documents.begin(), documents.end(), [&](const DocumentRow& d) { return d.id == *selected; });
        if (doc != documents.end()) {
            WorkbenchArtifactPanel panel;
            panel.id = doc->id;
            panel.kind = "workbench_document";
            panel.editable = true;
            panel.title = doc->title;
            panel.revision = doc->revision;
            panel.markdown = doc->body;
            // Candidates are read for the selected document alone. If this read fails, the whole
            // load fails, so the panel never appears without its pending conflicts.
            panel.conflict_candidates = QM_TRY(read_conflict_candidates(conn, space, workspace, *doc));
            out.artifact = std::move(panel);
        } else {
            auto art = std::find_if(artifacts.begin(), artifacts.end(), [&](const ArtifactRow& a) { return a.id == *selected; });
            if (art != artifacts.end()) {
                WorkbenchArtifactPanel panel;
                panel.id = art->id;
                panel.kind = "workbench_artifact";
                // The panel starts locked and without markdown, with a general reason.
                // load_editable_artifact_panel may later unlock it or give a more exact reason.
                panel.editable = false;
                panel.title = art->title;
                panel.revision = art->current_version;
                panel.read_only_reason = std::string(kArtifactReadOnly);
                out.artifact = std::move(panel);
            }
        }
    }
    // The lists are handed over last, after the lookups above have finished using them.
    out.items = std::move(items);
    out.selected_item_id = std::move(selected);
    return {};
}

// The workspace's user conversations outside any hearing, least recently
// used first, each with the session attached to it last. A conversation
// without a session (or whose session row is gone) is left out.
std::expected<std::vector<WorkbenchSessionSnapshot>, std::string> load_sessions(db::Connection& conn,
                                                                                std::string_view space,
                                                                                std::string_view workspace) {
    struct Conversation {
        std::string id, title;
    };
    // The conversations are read out completely first, so the listing statement is finished before
    // the session queries run on the same connection.
    std::vector<Conversation> conversations;
    auto list = [&]() -> db::DbResult<void> {
        auto stmt = QM_TRY(conn.query(
            "SELECT c.id, c.title FROM workbench_conversations c WHERE c.workspace_id = ?1 AND c.data_space_id = ?2 "
            "AND c.archived_at IS NULL AND c.purpose = 'user' AND NOT EXISTS (SELECT 1 FROM hearing_sessions h WHERE "
            "h.data_space_id = c.data_space_id AND h.assistant_conversation_id = c.id) "
            "ORDER BY c.updated_at, c.created_at, c.id",
            std::string(workspace), std::string(space)));
        while (QM_TRY(stmt.step()))
            conversations.push_back({QM_TRY(stmt.get<std::string>(0)), QM_TRY(stmt.get<std::string>(1))});
        return {};
    };
    if (auto r = list(); !r) return fail("读取工作台对话失败:", r.error());

    std::vector<WorkbenchSessionSnapshot> sessions;
    for (const auto& c : conversations) {
        // A malformed conversation id fails the whole load, unlike a missing session, which only
        // drops that conversation.
        QM_TRY(parse_uuid_field(c.id, "conversation_id"));
        auto bound = [&]() -> db::DbResult<std::optional<std::string>> {
            // A conversation can have had several sessions; the highest attach_order wins. With
            // orders 1, 2 and 3 the session of order 3 is taken.
            auto stmt = QM_TRY(conn.query("SELECT session_id FROM workbench_conversation_sessions WHERE "
                                          "conversation_id = ?1 ORDER BY attach_order DESC LIMIT 1",
                                          c.id));
            if (!QM_TRY(stmt.step())) return std::nullopt;
            return QM_TRY(stmt.get<std::string>(0));
        }();
        if (!bound) return fail("读取工作台 conversation session 失败:", bound.error());
        // The outer result carries a database error and the inner optional says whether a row
        // exists. Errors end the load, while an absent row skips the conversation.
        if (!*bound) continue;
        struct Session {
            int64_t revision = 0;
            std::string state;
        };
        auto session = [&]() -> db::DbResult<std::optional<Session>> {
            // The data space is matched again here because the lookup of the attached session went
            // by conversation id alone.
            auto stmt = QM_TRY(conn.query("SELECT revision, state FROM agent_sessions WHERE id = ?1 AND data_space_id = ?2",
                                          **bound, std::string(space)));
            if (!QM_TRY(stmt.step())) return std::nullopt;
            return Session{QM_TRY(stmt.get<int64_t>(0)), QM_TRY(stmt.get<std::string>(1))};
        }();
        if (!session) return fail("读取 agent session 失败:", session.error());
        if (!*session) continue;
        // Entries keep the order of the conversations, and the loader relies on it: the last entry
        // belongs to the most recently updated conversation that has a session, and becomes the
        // active one.
        sessions.push_back({std::move(**bound), c.id, c.title, (*session)->revision, std::move((*session)->state)});
    }
    return sessions;
}

}  // namespace

// Requires both ids to be UUIDs and, if an item is requested, that it is a live item of this
// workspace. The scope must be settled before the items and sessions are loaded, since a broken or
// ambiguous binding has to refuse the snapshot whatever the workspace holds.
std::expected<WorkbenchShellSnapshot, std::string> load_workbench_shell_snapshot(
    db::Pool& pool, std::string_view data_space_id, std::string_view workspace_id,
    const std::optional<std::string>& requested_item_id) {
    QM_TRY(parse_uuid_field(data_space_id, "data_space_id"));
    QM_TRY(parse_uuid_field(workspace_id, "workspace_id"));
    const std::string space(data_space_id), workspace(workspace_id);

    // Refuse a missing or archived workspace before anything else is read.
    {
        // The braces limit this connection to the early check, so it is no longer held when the
        // transaction below asks the pool for its own.
        auto conn = pool.acquire();
        if (!conn) return fail(kRootReadFailed, conn.error());
        QM_TRY(read_root(conn->get(), space, workspace));
    }

    auto txn = db::ReadTxn::begin(pool);
    if (!txn) return fail("开启工作台 snapshot 事务失败:", txn.error());
    db::Connection& conn = txn->conn();
    // The root is read again because the workspace may have been changed or archived since the
    // first check. This second reading supplies the scope, title and revision, so they match the
    // items and sessions read in the same transaction.
    RootRow root = QM_TRY(read_root(conn, space, workspace));

    WorkbenchShellSnapshot out;
    WorkbenchSnapshotScope& scope = out.scope;
    scope.data_space_id = space;
    scope.workspace_id = workspace;
    // The stored kind and the two owner columns must agree exactly: a case has only a case id, a
    // series only a series id, a standalone workspace neither. A "case" row that also carries a
    // series id falls through to the refusal.
    const bool has_case = root.case_id.has_value(), has_series = root.case_series_id.has_value();
    if (root.scope_kind == "case" && has_case && !has_series) {
        QM_TRY(parse_uuid_field(*root.case_id, "case_id"));
        scope.kind = "case";
        scope.case_id = root.case_id;
    } else if (root.scope_kind == "case_series" && !has_case && has_series) {
        QM_TRY(parse_uuid_field(*root.case_series_id, "case_series_id"));
        // The snapshot spells this kind with a hyphen while the table stores "case_series". Code
        // below that compares scope.kind must use the hyphen, and the SQL the underscore.
        scope.kind = "case-series";
        scope.case_series_id = root.case_series_id;
    } else if (root.scope_kind == "standalone" && !has_case && !has_series) {
        scope.kind = "standalone";
    } else {
        return Fail(std::string("工作台 scope 绑定损坏,snapshot fail-closed"));
    }

    // Starts at 1 because a standalone workspace has no owner to share; its branch never counts,
    // and the uniqueness check below lets it pass.
    int64_t active = 1;
    if (scope.kind == "case") {
        QM_TRY(verify_case_scope(conn, scope));
        // Counts the live workspaces bound to this case, the present one included. A second one
        // bound to the same case makes the count 2 and the snapshot is refused.
        active = QM_TRY(count_one(conn,
                                  "SELECT COUNT(*) FROM workbench_workspaces w JOIN case_files c ON c.id = w.case_id AND "
                                  "c.data_space_id = w.data_space_id AND c.archived_at IS NULL WHERE w.data_space_id = ?1 "
                                  "AND w.scope_kind = 'case' AND w.case_id = ?2 AND w.archived_at IS NULL",
                                  "复核 snapshot 案件工作台唯一性失败:", space, *scope.case_id));
    } else if (scope.kind == "case-series") {
        // The series itself is checked first, so that a missing or archived series gets its own
        // message instead of showing up as a workspace count of 0.
        const int64_t live = QM_TRY(count_one(conn,
                                              "SELECT COUNT(*) FROM case_series WHERE data_space_id = ?1 AND id = ?2 AND "
                                              "archived_at IS NULL",
                                              "验证工作台 CaseSeries scope 失败:", space, *scope.case_series_id));
        if (live == 0) return Fail(std::string("工作台绑定 CaseSeries 不存在、已归档或跨 DataSpace"));
        active = QM_TRY(count_one(conn,
                                  "SELECT COUNT(*) FROM workbench_workspaces w JOIN case_series s ON s.id = "
                                  "w.case_series_id AND s.data_space_id = w.data_space_id AND s.archived_at IS NULL "
                                  "WHERE w.data_space_id = ?1 AND w.scope_kind = 'case_series' AND w.case_series_id = ?2 "
                                  "AND w.archived_at IS NULL",
                                  "复核 snapshot 组工作台唯一性失败:", space, *scope.case_series_id));
    } else {
        // The workspace kind and the drafting document type are read for standalone workspaces
        // only; for the other two scopes both fields are left as they were.
        scope.workspace_kind = QM_TRY(read_marker(conn,
                                                  "SELECT kind FROM workbench_workspace_kinds WHERE data_space_id = ?1 "
                                                  "AND workspace_id = ?2 LIMIT 1",
                                                  "读取工作区种类失败:", space, workspace));
        scope.drafting_doc_type = QM_TRY(read_marker(conn,
                                                     "SELECT doc_type FROM workbench_workspace_doc_types WHERE "
                                                     "data_space_id = ?1 AND workspace_id = ?2 LIMIT 1",
                                                     "读取工作区文种失败:", space, workspace));
    }
    if (active != 1)
        return Fail("workbench_scope_ambiguous: 当前 scope 的活动工作台不唯一(" + std::to_string(active) + ")");

    QM_TRY(load_items(conn, space, workspace, requested_item_id, out));
    out.sessions = QM_TRY(load_sessions(conn, space, workspace));
    // Nothing was written, yet a failure to end the transaction still discards the assembled
    // snapshot.
    if (auto done = txn->commit(); !done) return fail("结束工作台 snapshot 事务失败:", done.error());

    // The top-level fields repeat values held in the scope. They are copied, not moved, because
    // the scope goes out with the same snapshot.
    out.scope_kind = scope.kind;
    out.data_space_id = space;
    out.workspace_id = workspace;
    out.workspace_revision = root.revision;
    out.case_id = scope.case_id;
    out.case_series_id = scope.case_series_id;
    out.title = std::move(root.title);
    // The list runs from least to most recently used conversation, so the last entry is the active
    // one. With conversations A, B and C, where C has no session, B's session is active. No
    // sessions gives an empty string.
    out.active_session_id = out.sessions.empty() ? std::string() : out.sessions.back().session_id;
    out.generated_at = core::now_rfc3339();
    return out;
}

// Passing no requested item makes the loader select the most recently changed one, so this call
// cannot fail on an unknown item id.
std::expected<WorkbenchShellSnapshot, std::string> load_default_shell_snapshot(db::Pool& pool,
                                                                               std::string_view data_space_id,
                                                                               std::string_view workspace_id) {
    return load_workbench_shell_snapshot(pool, data_space_id, workspace_id, std::nullopt);
}

// Second step for a snapshot whose selected panel is an artifact; with a document panel or no
// panel it succeeds without doing anything. It runs after the snapshot's transaction has ended and
// works through the pool and the artifacts directory. If the loader fails, the panel stays as it
// was, because the fields are changed only afterwards.
std::expected<void, std::string> load_editable_artifact_panel(db::Pool& pool, const base::V5Paths& paths,
                                                              WorkbenchShellSnapshot& snapshot) {
    if (!snapshot.artifact || snapshot.artifact->kind != "workbench_artifact") return {};
    WorkbenchArtifactPanel& panel = *snapshot.artifact;
    WorkbenchSelectedItem item;
    item.kind = panel.kind;
    item.id = panel.id;
    QM_TRY(load_artifact_for_editing(pool, item, paths.artifacts_dir, snapshot.data_space_id));
    panel.editable = item.editable;
    // The body is taken over whether or not the artifact is editable, so a read-only panel also
    // shows whatever text the loader supplied.
    panel.markdown = std::move(item.body);
    if (item.editable) {
        panel.read_only_reason.reset();
        // The loader's version replaces the one from the snapshot when it gives one, so that the
        // revision goes with the body just loaded.
        if (item.expected_version) panel.revision = *item.expected_version;
    } else if (item.reason) {
        // Only a reason from the loader replaces the general one; without it the text set by the
        // snapshot remains.
        panel.read_only_reason = std::move(item.reason);
    }
    return {};
}

// Finds the single live workspace of a case or case series. The owner must be live too, since the
// join drops archived owners and those of another data space. None and several are separate
// errors, and a standalone workspace cannot be looked up this way because it has no owner.
std::expected<WorkbenchWorkspaceResolution, std::string> resolve_workbench_workspace(db::Pool& pool,
                                                                                     std::string_view data_space_id,
                                                                                     std::string_view scope_kind,
                                                                                     std::string_view owner_id) {
    if (!core::is_uuid(owner_id)) return Fail(std::string("workbench owner id 不是有效 UUID"));
    // The owner table and column come from this fixed pair only; the values are bound.
    std::string_view sql;
    // Callers pass the hyphenated "case-series", while the statement compares against the stored
    // "case_series". Passing the underscore form ends in the refusal below.
    if (scope_kind == "case") {
        sql = "SELECT w.id, w.title, w.revision FROM workbench_workspaces w JOIN case_files o ON o.id = w.case_id AND "
              "o.data_space_id = w.data_space_id AND o.archived_at IS NULL WHERE w.data_space_id = ?1 AND "
              "w.scope_kind = 'case' AND w.case_id = ?2 AND w.archived_at IS NULL ORDER BY w.id";
    } else if (scope_kind == "case-series") {
        sql = "SELECT w.id, w.title, w.revision FROM workbench_workspaces w JOIN case_series o ON o.id = "
              "w.case_series_id AND o.data_space_id = w.data_space_id AND o.archived_at IS NULL WHERE w.data_space_id = "
              "?1 AND w.scope_kind = 'case_series' AND w.case_series_id = ?2 AND w.archived_at IS NULL ORDER BY w.id";
    } else {
        return Fail(std::string("workbench_scope_kind_invalid: 只允许 case 或 case-series"));
    }
    auto read = [&]() -> db::DbResult<std::vector<WorkbenchWorkspaceResolution>> {
        auto conn = QM_TRY(pool.acquire());
        auto stmt = QM_TRY(conn->query(sql, std::string(data_space_id), std::string(owner_id)));
        std::vector<WorkbenchWorkspaceResolution> rows;
        // Reads every match instead of stopping at the first, so that duplicates are noticed and
        // the error can state how many there are.
        while (QM_TRY(stmt.step())) {
            WorkbenchWorkspaceResolution r;
            r.workspace_id = QM_TRY(stmt.get<std::string>(0));
            r.title = QM_TRY(stmt.get<std::string>(1));
            r.revision = QM_TRY(stmt.get<int64_t>(2));
            rows.push_back(std::move(r));
        }
        return rows;
    };
    auto rows = read();
    if (!rows) return fail("解析工作台 scope 失败:", rows.error());
    if (rows->empty()) return Fail(std::string("workbench_scope_not_found: 当前 scope 没有活动工作台"));
    if (rows->size() > 1)
        return Fail("workbench_scope_ambiguous: 当前 scope 的活动工作台不唯一(" + std::to_string(rows->size()) + ")");
    // Exactly one row is left at this point. The kind and owner are filled in from the arguments,
    // so the result keeps the caller's hyphenated spelling.
    WorkbenchWorkspaceResolution out = std::move(rows->front());
    out.scope_kind = std::string(scope_kind);
    out.owner_id = std::string(owner_id);
    return out;
}

}  // namespace qm::workbench
