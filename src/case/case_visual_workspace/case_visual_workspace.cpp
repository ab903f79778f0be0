/*
 * Validates, stores, versions and exports the chart workspace of a case. A save validates the
 * payload, encodes it once, and in one transaction checks the case, compares the revision, writes
 * the workspace row and appends the same text to the history. Loading goes the other way: case
 * check, row decoding, JSON parsing, then the same validation again, so a stored document that
 * breaks the rules comes back as an error. Failures travel as strings in the error side of
 * VisualResult. The export uses the database just to check the case, then writes the decoded bytes
 * to a path that holds a write grant.
 */
#include "case/case_visual_workspace/case_visual_workspace.h"

#include <set>
#include <system_error>
#include <utility>

#include "case/case_domain/vocabulary.h"
#include "documents/charts/charts.h"
#include "foundation/commands/path_grants.h"
#include "foundation/core/encoding.h"
#include "foundation/core/json_member.h"
#include "foundation/core/fs.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "case/case_visual_workspace/case_visual_workspace_json.h"
#include "documents/timeline_chart/map_check.h"

namespace qm::case_visual_workspace {

using core::Json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kScopeNotFound = "visual_workspace_scope_not_found";
constexpr std::string_view kScopeCheckFailed = "visual_workspace_scope_check_failed";
constexpr std::string_view kInvalidInput = "visual_workspace_invalid_input";
constexpr std::string_view kLoadFailed = "visual_workspace_load_failed";
constexpr std::string_view kStale = "visual_workspace_stale_revision";
constexpr std::string_view kHistoryFailed = "visual_workspace_history_failed";
constexpr std::string_view kInvalidMasterTimeline = "visual_workspace_invalid_master_timeline";

// The unexpected<std::string> converts to a VisualResult of whatever value type, so one helper
// serves functions with different results.
std::unexpected<std::string> fail(std::string_view code) { return std::unexpected(std::string(code)); }

// A kind added here alone is still refused: step (6) of validate_view ties each of the three
// origins to named kinds, so a new kind needs a place there too.
const std::set<std::string_view> kKinds = {"numbered_point_timeline", "dated_point_timeline", "proportional_gantt",
                                           "comparison_table",        "relation_tree",        "master_timeline",
                                           "legal_relation",          "trial_confrontation"};

// Just a JSON boolean true counts. A string "true", the number 1 or an element that is not an
// object reads as not emphasised, not as an error.
bool is_emphasised(const Json& element) {
    if (!element.is_object()) return false;
    const auto it = element.find("emphasis");
    return it != element.end() && it->is_boolean() && it->get<bool>();
}

const Json* member(const Json& map, std::string_view key) { return core::json_member(map, key); }

bool is_array_member(const Json& map, std::string_view key) {
    const Json* v = member(map, key);
    return v && v->is_array();
}

// A missing or non-array member counts as 0, so a kind that requires the array must test it with
// is_array_member first.
int64_t emphasised_in(const Json& map, std::string_view key) {
    const Json* v = member(map, key);
    if (!v || !v->is_array()) return 0;
    int64_t n = 0;
    for (const Json& e : *v) n += is_emphasised(e) ? 1 : 0;
    return n;
}

// Rows of a comparison table mark emphasis with a non-blank string in emphasisCell, not with a
// boolean flag, so one row adds at most 1 to the count.
bool has_emphasis_cell(const Json& row) {
    if (!row.is_object()) return false;
    const Json* cell = member(row, "emphasisCell");
    return cell && cell->is_string() && !core::is_blank(cell->get_ref<const std::string&>());
}

// Applies the rules to one view and stops at the first failure, so the order of the steps decides
// which code the caller sees. The set `seen` carries the ids of the views before this one in the
// same workspace; step (1) is in validate_case_visual_workspace.
VisualResult<void> validate_view(const CaseVisualViewPayload& v, std::set<std::string>& seen) {
    // (2) the view's own fields
    const bool view_ok = case_domain::is_trimmed_non_empty(v.id) && !seen.contains(v.id) && kKinds.contains(v.kind) &&
                         !core::is_blank(v.title) && core::count_scalars(v.title) <= 200 &&
                         v.renderer == kCaseVisualRenderer &&
                         (v.emphasis_source == "user" || v.emphasis_source == "model" || v.emphasis_source == "none") &&
                         (v.origin == "projection" || v.origin == "assistant" ||
                          v.origin == "master_timeline_pipeline") &&
                         !core::is_blank(v.created_at) && v.map.is_object();
    // One code covers all these tests, an id already used by an earlier view included. The title
    // limit counts scalars and not bytes: 200 common Chinese characters pass although they take
    // 600 bytes in UTF-8, and 201 fail.
    if (!view_ok) return fail("visual_workspace_invalid_view");
    seen.insert(v.id);
    const Json& map = v.map;

    // (3) the shapes two kinds need
    if (v.kind == "trial_confrontation") {
        const Json* c = member(map, "case");
        const Json* parts = member(map, "parts");
        if (!c || !c->is_object() || !parts || !parts->is_array() || parts->empty())
            return fail("visual_workspace_invalid_trial_confrontation");
    }
    if (v.kind == "legal_relation") {
        const Json* nodes = member(map, "nodes");
        // One to nine nodes are allowed, so 9 pass and 10 fail. The edges must be there as an
        // array, but it may be empty.
        if (!nodes || !nodes->is_array() || nodes->empty() || nodes->size() > 9 || !is_array_member(map, "edges"))
            return fail("visual_workspace_invalid_legal_relation");
    }

    // (4) the emphasised count
    int64_t count = 0;
    // Kinds without a branch here keep a count of 0. These are the three projection kinds, which
    // step (6) holds to the source "none", and the trial confrontation, which step (5) holds to
    // it.
    if (v.kind == "relation_tree") {
        if (!is_array_member(map, "nodes")) return fail("visual_workspace_invalid_tree");
        count = emphasised_in(map, "nodes");
    } else if (v.kind == "legal_relation") {
        // Nodes and edges share one limit: one emphasised node and one emphasised edge make 2,
        // which is all a user may set.
        count = emphasised_in(map, "nodes") + emphasised_in(map, "edges");
    } else if (v.kind == "master_timeline") {
        count = emphasised_in(map, "events") + emphasised_in(map, "spans") + emphasised_in(map, "points");
    } else if (v.kind == "comparison_table") {
        if (!is_array_member(map, "columns") || !is_array_member(map, "rows"))
            return fail("visual_workspace_invalid_comparison");
        count = emphasised_in(map, "columns");
        // The pointer from member() is dereferenced without a null test because the check above
        // has already returned when "rows" is missing or not an array.
        for (const Json& row : *member(map, "rows"))
            if (has_emphasis_cell(row)) ++count;
    }

    // (5) who may emphasise how much
    const std::string& source = v.emphasis_source;
    // The source must agree with the count, not just cap it: "none" needs 0, "model" needs exactly
    // 1, and "user" takes 0 up to the limit. A comparison table with one emphasised column and two
    // rows with an emphasis cell counts 3 and fails for every source.
    bool emphasis_ok;
    if (v.kind == "legal_relation") {
        // A legal relation has no "model" case, so that source is refused here whatever the count.
        emphasis_ok = (source == "none" && count == 0) || (source == "user" && count <= 2);
    } else if (v.kind == "trial_confrontation") {
        emphasis_ok = source == "none" && count == 0;
    } else {
        // A master timeline with one emphasised event and one emphasised point counts 2 and fails
        // for a user, while a relation tree with 2 emphasised nodes passes.
        const int64_t user_limit = v.kind == "master_timeline" ? 1 : 2;
        emphasis_ok = (source == "none" && count == 0) || (source == "model" && count == 1) ||
                      (source == "user" && count <= user_limit);
    }
    if (!emphasis_ok) return fail("visual_workspace_invalid_emphasis");

    // (6) who may make which kind
    if (v.origin == "projection") {
        const bool ok = source == "none" && (v.kind == "numbered_point_timeline" || v.kind == "dated_point_timeline" ||
                                             v.kind == "proportional_gantt");
        if (!ok) return fail("visual_workspace_invalid_projection");
    } else if (v.origin == "assistant") {
        const bool ok = v.kind == "relation_tree" || v.kind == "comparison_table" || v.kind == "legal_relation" ||
                        v.kind == "trial_confrontation";
        if (!ok) return fail("visual_workspace_invalid_assistant");
    }
    // The branches above have already refused a master timeline from a projection or the
    // assistant, so what still fails here is the pipeline origin on another kind. Together they
    // tie that origin and that kind to each other in both directions.
    if ((v.origin == "master_timeline_pipeline") != (v.kind == "master_timeline")) return fail(kInvalidMasterTimeline);

    // (7) the master timeline's own map
    if (v.kind == "master_timeline") {
        const MasterTimelineMapCheck check = validate_master_timeline_map(map);
        // The error here is not a bare code but the checker's own messages joined with a
        // full-width semicolon, so errors A and B become "A；B". Warnings do not refuse the view
        // and are dropped.
        if (!check.errors.empty()) {
            std::string joined;
            for (const std::string& e : check.errors) joined += (joined.empty() ? "" : "；") + e;
            return std::unexpected(std::move(joined));
        }
    }
    return {};
}

// The case id is ?1 and the data space ?2, the reverse of the workspace query and of the argument
// order of the functions here. An archived case counts as not existing.
constexpr const char* kScopeSql =
    "SELECT EXISTS (SELECT 1 FROM case_files WHERE id = ?1 AND data_space_id = ?2 AND archived_at IS NULL)";
// The decoder finds its columns by these aliases, so an alias and the name in
// decode_case_visual_workspace_row must change together.
constexpr const char* kWorkspaceRowSql =
    "SELECT id AS workspace_id, case_id AS case_file_id, schema_version, workspace_json, revision, created_at, "
    "updated_at FROM case_visual_workspaces WHERE data_space_id = ?1 AND case_id = ?2";

// Takes a connection, not the pool, so that a save can run the check inside its own transaction.
// No matching case is the answer false; an error means that the query itself failed.
VisualResult<bool> scope_exists_on(db::Connection& conn, std::string_view data_space_id, std::string_view case_id) {
    auto st = conn.query(kScopeSql, case_id, data_space_id);
    if (!st) return fail(kScopeCheckFailed);
    auto row = st->step();
    if (!row) return fail(kScopeCheckFailed);
    return *row && st->column_int64(0) == 1;
}

// The case must be an active case of the data space.
VisualResult<void> require_scope(db::Connection& conn, std::string_view data_space_id, std::string_view case_id) {
    auto exists = scope_exists_on(conn, data_space_id, case_id);
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (!*exists) return fail(kScopeNotFound);
    return {};
}

// Has three outcomes: an error, an empty optional when the case has no workspace row, or the row.
// Callers must test the outer result before the inner one.
VisualResult<std::optional<CaseVisualWorkspaceRow>> read_workspace_row(db::Connection& conn,
                                                                      std::string_view data_space_id,
                                                                      std::string_view case_id) {
    auto st = conn.query(kWorkspaceRowSql, data_space_id, case_id);
    if (!st) return fail(kLoadFailed);
    auto step = st->step();
    if (!step) return fail(kLoadFailed);
    if (!*step) return std::optional<CaseVisualWorkspaceRow>();
    auto row = decode_case_visual_workspace_row(*st);
    // An undecodable row must not pass as the empty optional, or a save would take the workspace
    // for absent and try to insert a second one.
    if (!row) return fail(kLoadFailed);
    return row;
}

// Used when the caller gives no summary or a blank one. The revision matters just for `generated`,
// where revision 1 is described as creating the workspace and later ones as adding a chart.
std::string default_summary(CaseVisualRevisionSource source, int64_t revision) {
    switch (source) {
        case CaseVisualRevisionSource::generated: return revision == 1 ? "创建可视化工作区" : "生成新图表";
        case CaseVisualRevisionSource::user_edit: return "律师修改图表";
        case CaseVisualRevisionSource::restore: return "恢复历史版本";
    }
    return "生成新图表";
}

// Gives the word stored in the source column of the history. The words equal the JSON variants of
// the same enum, and both lists should be kept in step.
std::string_view source_text(CaseVisualRevisionSource source) {
    switch (source) {
        case CaseVisualRevisionSource::generated: return "generated";
        case CaseVisualRevisionSource::user_edit: return "user_edit";
        case CaseVisualRevisionSource::restore: return "restore";
    }
    return "generated";
}

// An absolute path is the only kind the export writes to: a relative one
// would land wherever the program happens to run.
bool usable_save_path(std::string_view path) { return !path.empty() && fs::path(path).is_absolute(); }

}  // namespace

namespace {

// Looks the column up by name, so the decoders do not depend on the order of the select list. A
// column the query lacks and a value that cannot be read as T both give nullopt.
template <class T>
std::optional<T> column(const db::Statement& row, std::string_view name) {
    const auto index = row.column_index(name);
    if (!index) return std::nullopt;
    auto v = row.get<T>(*index);
    if (!v) return std::nullopt;
    return std::move(*v);
}

}  // namespace

std::optional<CaseVisualWorkspaceRow> decode_case_visual_workspace_row(const db::Statement& row) {
    auto id = column<std::string>(row, "workspace_id");
    auto case_file = column<std::string>(row, "case_file_id");
    auto schema = column<int64_t>(row, "schema_version");
    auto text = column<std::string>(row, "workspace_json");
    auto revision = column<int64_t>(row, "revision");
    auto created = column<std::string>(row, "created_at");
    auto updated = column<std::string>(row, "updated_at");
    if (!id || !case_file || !schema || !text || !revision || !created || !updated) return std::nullopt;
    // The values go in by position, in the member order of the struct. Several neighbours are
    // strings, so swapping two of them would still compile.
    return CaseVisualWorkspaceRow{std::move(*id), std::move(*case_file), *schema,           std::move(*text),
                                  *revision,      std::move(*created),   std::move(*updated)};
}

std::optional<CaseVisualRevisionEntry> decode_case_visual_revision_row(const db::Statement& row) {
    auto revision = column<int64_t>(row, "revision");
    auto source = column<std::string>(row, "source");
    auto summary = column<std::string>(row, "summary");
    auto created = column<std::string>(row, "created_at");
    if (!revision || !source || !summary || !created) return std::nullopt;
    return CaseVisualRevisionEntry{*revision, std::move(*source), std::move(*summary), std::move(*created)};
}

// Repackages the chart module's report in this namespace's own type, so the header does not need
// to include the chart's.
MasterTimelineMapCheck validate_master_timeline_map(const Json& map) {
    timeline_chart::MapCheckReport report = timeline_chart::validate_map(map);
    return MasterTimelineMapCheck{std::move(report.errors), std::move(report.warnings)};
}

// Holds step (1), the schema version and visual mode, then checks the views in order. The `seen`
// set lives across the loop, which makes ids unique within one workspace; a workspace without
// views passes.
VisualResult<void> validate_case_visual_workspace(const CaseVisualWorkspacePayload& workspace) {
    if (workspace.schema_version != 1 || !charts::is_timeline_visual_mode(workspace.visual_mode))
        return fail("visual_workspace_invalid_schema");
    std::set<std::string> seen;
    for (const CaseVisualViewPayload& view : workspace.views)
        if (auto ok = validate_view(view, seen); !ok) return ok;
    return {};
}

VisualResult<bool> case_visual_scope_exists(db::Pool& pool, std::string_view data_space_id,
                                            std::string_view case_id) {
    auto conn = pool.acquire();
    if (!conn) return fail(kScopeCheckFailed);
    return scope_exists_on(conn->get(), data_space_id, case_id);
}

// Parsing comes first, then the rules, then the comparison with the columns. Text that does not
// parse is reported as corrupt, while a broken rule keeps its own code.
VisualResult<CaseVisualWorkspaceView> case_visual_view_from_row(const CaseVisualWorkspaceRow& row) {
    auto payload = core::decode_json_text<CaseVisualWorkspacePayload>(row.workspace_json);
    if (!payload) return fail("visual_workspace_corrupt");
    if (auto ok = validate_case_visual_workspace(*payload); !ok) return std::unexpected(std::move(ok.error()));
    // The schema version is stored both in a column and in the JSON, and the two must agree; as
    // validation has just required 1 in the JSON, the column must hold 1 as well. Saves number
    // revisions from 1, so a lower one is corrupt.
    if (row.schema_version != payload->schema_version || row.revision < 1) return fail("visual_workspace_corrupt");
    return CaseVisualWorkspaceView{row.workspace_id, row.case_file_id, row.schema_version,
                                   std::move(*payload), row.revision,  row.created_at,
                                   row.updated_at};
}

VisualResult<std::optional<CaseVisualWorkspaceView>> load_case_visual_workspace(db::Pool& pool,
                                                                              std::string_view data_space_id,
                                                                              std::string_view case_id) {
    if (!case_domain::is_trimmed_non_empty(case_id)) return fail(kScopeNotFound);
    auto conn = pool.acquire();
    if (!conn) return fail(kScopeCheckFailed);
    // Checking the case before reading the row separates an unknown or archived case, which is an
    // error, from a known case that has no workspace, which is an empty optional.
    if (auto scope = require_scope(conn->get(), data_space_id, case_id); !scope)
        return std::unexpected(std::move(scope.error()));
    auto row = read_workspace_row(conn->get(), data_space_id, case_id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<CaseVisualWorkspaceView>();
    auto view = case_visual_view_from_row(**row);
    if (!view) return std::unexpected(std::move(view.error()));
    return std::optional<CaseVisualWorkspaceView>(std::move(*view));
}

// A missing expected_revision means "create", a number means "replace exactly that revision". With
// revision 4 stored, expecting 4 writes 5, while expecting 3 or nothing is stale. The returned
// view is put together from the values written, without reading the row again.
VisualResult<CaseVisualWorkspaceView> save_case_visual_workspace(db::Pool& pool, std::string_view data_space_id,
                                                                 const CaseVisualSaveInput& input) {
    if (!case_domain::is_trimmed_non_empty(input.case_file_id) ||
        (input.expected_revision && *input.expected_revision < 1))
        return fail(kInvalidInput);
    if (auto ok = validate_case_visual_workspace(input.workspace); !ok) return std::unexpected(std::move(ok.error()));
    // Encoded once, before the transaction starts, which keeps that work out of it. The same text
    // goes into the workspace row and the history copy, so the two are identical.
    const std::string text = core::encode_json_text(input.workspace);

    // The revision is read, compared and replaced within this one transaction. Every early return
    // below leaves before commit() is called.
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return fail("visual_workspace_begin_failed");
    if (auto scope = require_scope(txn->conn(), data_space_id, input.case_file_id); !scope)
        return std::unexpected(std::move(scope.error()));
    auto row = read_workspace_row(txn->conn(), data_space_id, input.case_file_id);
    if (!row) return std::unexpected(std::move(row.error()));
    // The clock is read once, so the workspace row and its history entry carry the same time.
    const std::string now = core::now_rfc3339();

    std::string workspace_id, created_at;
    int64_t revision = 1;
    if (*row) {
        const CaseVisualWorkspaceRow& current = **row;
        if (!input.expected_revision || *input.expected_revision != current.revision) return fail(kStale);
        revision = current.revision + 1;
        // The WHERE clause repeats the revision just read, so the update applies to that revision
        // or to nothing; a changed-row count other than 1 is then reported as stale.
        auto updated = txn->conn().execute(
            "UPDATE case_visual_workspaces SET workspace_json = ?1, schema_version = 1, revision = ?2, "
            "updated_at = ?3 WHERE id = ?4 AND data_space_id = ?5 AND revision = ?6",
            text, revision, now, current.workspace_id, data_space_id, current.revision);
        if (!updated) return fail("visual_workspace_save_failed");
        if (*updated != 1) return fail(kStale);
        workspace_id = current.workspace_id;
        created_at = current.created_at;
    } else {
        // The caller expects a revision of a workspace that is not there, so this is stale and
        // must not quietly create a new one.
        if (input.expected_revision) return fail(kStale);
        workspace_id = core::new_uuid_v4();
        created_at = now;
        // ?5 is bound once and fills both created_at and updated_at; the literal revision 1
        // matches the initial value of `revision`, which the history entry uses.
        auto inserted = txn->conn().execute(
            "INSERT INTO case_visual_workspaces (id, data_space_id, case_id, schema_version, workspace_json, "
            "revision, created_at, updated_at) VALUES (?1, ?2, ?3, 1, ?4, 1, ?5, ?5)",
            workspace_id, data_space_id, input.case_file_id, text, now);
        if (!inserted) return fail("visual_workspace_save_failed");
    }

    const CaseVisualRevisionSource source = input.source.value_or(CaseVisualRevisionSource::generated);
    std::string summary;
    if (input.summary) summary = std::string(core::trim_unicode_whitespace(*input.summary));
    // The summary is trimmed first, so one of spaces alone also gets the default text.
    if (summary.empty()) summary = default_summary(source, revision);
    // The history entry is written in the same transaction as the workspace row, so no revision is
    // committed without its copy.
    auto history = txn->conn().execute(
        "INSERT INTO case_visual_revisions (id, workspace_id, revision, workspace_json, source, summary, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        core::new_uuid_v4(), workspace_id, revision, text, source_text(source), summary, now);
    if (!history) return fail("visual_workspace_revision_failed");
    if (!txn->commit()) return fail("visual_workspace_commit_failed");
    return CaseVisualWorkspaceView{workspace_id, input.case_file_id, 1, input.workspace, revision, created_at, now};
}

// A case without a workspace gives an empty list, not an error. With revisions 1 to 130 stored,
// the list holds 130 down to 31; older ones can still be loaded by number with
// load_case_visual_revision.
VisualResult<std::vector<CaseVisualRevisionEntry>> list_case_visual_revisions(db::Pool& pool,
                                                                              std::string_view data_space_id,
                                                                              std::string_view case_id) {
    if (!case_domain::is_trimmed_non_empty(case_id)) return fail(kScopeNotFound);
    auto conn = pool.acquire();
    if (!conn) return fail(kScopeCheckFailed);
    if (auto scope = require_scope(conn->get(), data_space_id, case_id); !scope)
        return std::unexpected(std::move(scope.error()));
    // A history row is inserted with a workspace id but no case or data space, so the join to the
    // workspace is what limits the list to the case asked for.
    auto st = conn->get().query(
        "SELECT r.revision AS revision, r.source AS source, r.summary AS summary, r.created_at AS created_at FROM case_visual_revisions r "
        "JOIN case_visual_workspaces w ON w.id = r.workspace_id "
        "WHERE w.data_space_id = ?1 AND w.case_id = ?2 ORDER BY r.revision DESC LIMIT 100",
        data_space_id, case_id);
    if (!st) return fail(kHistoryFailed);
    std::vector<CaseVisualRevisionEntry> out;
    for (;;) {
        auto step = st->step();
        if (!step) return fail(kHistoryFailed);
        if (!*step) break;
        auto entry = decode_case_visual_revision_row(*st);
        // One undecodable row fails the whole list, so a gap in the history is never passed over
        // in silence.
        if (!entry) return fail(kHistoryFailed);
        out.push_back(std::move(*entry));
    }
    return out;
}

// Reads one history copy and leaves the current workspace as it is. A blank case id is invalid
// input here, whereas the list function reports it as a case not found.
VisualResult<CaseVisualWorkspacePayload> load_case_visual_revision(db::Pool& pool, std::string_view data_space_id,
                                                                   std::string_view case_id, int64_t revision) {
    if (!case_domain::is_trimmed_non_empty(case_id) || revision < 1) return fail(kInvalidInput);
    auto conn = pool.acquire();
    if (!conn) return fail(kScopeCheckFailed);
    if (auto scope = require_scope(conn->get(), data_space_id, case_id); !scope)
        return std::unexpected(std::move(scope.error()));
    auto st = conn->get().query(
        "SELECT r.workspace_json FROM case_visual_revisions r JOIN case_visual_workspaces w ON w.id = r.workspace_id "
        "WHERE w.data_space_id = ?1 AND w.case_id = ?2 AND r.revision = ?3",
        data_space_id, case_id, revision);
    if (!st) return fail(kHistoryFailed);
    auto step = st->step();
    if (!step) return fail(kHistoryFailed);
    // The query ran but found no such revision, which gets its own code apart from a database
    // failure. The same code answers when the case has no workspace at all.
    if (!*step) return fail("visual_workspace_revision_not_found");
    auto text = st->get<std::string>(0);
    if (!text) return fail(kHistoryFailed);
    auto payload = core::decode_json_text<CaseVisualWorkspacePayload>(*text);
    if (!payload) return fail("visual_workspace_history_corrupt");
    if (auto ok = validate_case_visual_workspace(*payload); !ok) return std::unexpected(std::move(ok.error()));
    return std::move(*payload);
}

// The request, the case, the path and the content are all checked before the disk is written, so a
// refused request leaves an existing target file untouched.
VisualResult<std::string> export_case_visual(db::Pool& pool, std::string_view data_space_id,
                                             const CaseVisualExportRequest& request,
                                             const CaseVisualExportHooks& hooks) {
    if (request.format != "svg" && request.format != "png") return fail("visual_export_unsupported_format");
    if (!case_domain::is_trimmed_non_empty(request.case_file_id)) return fail(kScopeNotFound);
    auto exists = case_visual_scope_exists(pool, data_space_id, request.case_file_id);
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (!*exists) return fail(kScopeNotFound);
    if (!usable_save_path(request.save_path)) return fail("visual_export_invalid_path");
    auto bytes = core::base64_decode(request.content_base64, core::Base64Padding::Required);
    if (!bytes) return fail("visual_export_invalid_content");
    // Without this test, content that decodes to no bytes would replace the chosen file with an
    // empty one.
    if (bytes->empty()) return fail("visual_export_empty_content");

    // Only the file the lawyer chose in the save dialog is written; no
    // folder is made.
    const fs::path target(request.save_path);
    commands::PathGrants& grants = commands::path_grants();
    // This refusal returns a message about the path, not a bare code, so callers cannot match it
    // like the other errors.
    if (!grants.may_write(target)) return std::unexpected(commands::save_not_granted_text(request.save_path));
    auto written = core::atomic_replace_file_by_steps(target, *bytes, core::user_file_mode(), hooks.before_replace);
    if (!written) return std::unexpected("visual_export_write_failed: " + written.error().error.text());
    // Reached just after a successful write; a failed one returns above without consuming the
    // grant here.
    grants.consume_write(target);
    return request.save_path;
}

}  // namespace qm::case_visual_workspace
