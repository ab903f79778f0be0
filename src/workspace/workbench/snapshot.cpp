/*
 * Builds the full view of one workbench workspace (scope, items, folders, sessions with their
 * runs, hearing state) as a single value, and finds the workspace that belongs to a case or case
 * series. Loading first refuses a missing or archived workspace, then files unplaced materials
 * into folders, then reads the rest on the connection of one read transaction. Database errors
 * become strings with a prefix saying which step failed, and nearly every failure ends the whole
 * load rather than giving a partial view. Scope checks come before items and sessions, because the
 * later queries depend on the verified case or series id. Filling the artifact panel for editing
 * is a separate step on a finished snapshot.
 */
#include "workspace/workbench/snapshot.h"

#include <algorithm>
#include <chrono>

#include "agent/agent_store/ask_user.h"
#include "agent/agent_store/conversation_usage.h"
#include "foundation/base/diagnostic_log.h"
#include "case/case_domain/case_files.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/db/connection.h"
#include "foundation/db/read_txn.h"
#include "workspace/workbench/artifact_versions.h"
#include "workspace/workbench/records.h"
#include "workspace/workbench/folder_tree.h"
#include "workspace/workbench/snapshot_readers.h"
#include "workspace/workbench/snapshot_values.h"

namespace qm::workbench {

namespace {

using Fail = std::unexpected<std::string>;

// Joins prefix and error text with nothing between them, so each prefix has to bring its own
// colon.
Fail fail(std::string_view prefix, const db::DbError& error) { return Fail(std::string(prefix) + error.text()); }

// One message covers both an unknown id and a workspace of another data space, because the query
// filters on both at once and cannot tell them apart.
constexpr std::string_view kMissingWorkspace = "工作台不存在或跨 DataSpace,snapshot fail-closed";
constexpr std::string_view kArchivedWorkspace = "工作台已归档,snapshot fail-closed";
constexpr std::string_view kRootReadFailed = "读取工作台 snapshot 根失败:";

// The workspace row as stored. The two owner ids are nullable, and which of them may be set
// depends on scope_kind; the loader checks that pairing, not this struct.
struct RootRow {
    std::string scope_kind;
    std::optional<std::string> case_id, case_series_id;
    std::string title;
    int64_t revision = 0;
    std::optional<std::string> archived_at;
};

// The inner lambda separates three outcomes: a database error, no row, and a row. The outer part
// turns the first two into messages and also refuses a row with archived_at set, so a caller that
// gets a RootRow holds a workspace that was live when read. It runs twice per load, once before
// the folder backfill and once inside the read transaction.
std::expected<RootRow, std::string> read_root(db::Connection& conn, std::string_view space, std::string_view workspace) {
    auto read = [&]() -> db::DbResult<std::optional<RootRow>> {
        auto stmt = QM_TRY(conn.query("SELECT scope_kind, case_id, case_series_id, title, revision, archived_at FROM "
                                      "workbench_workspaces WHERE id = ?1 AND data_space_id = ?2",
                                      workspace, space));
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
// and consultation cases none. Gives the scenario.
std::expected<promptvault::WorkbenchScenario, std::string> verify_case_scope(db::Connection& conn,
                                                                             WorkbenchSnapshotScope& scope) {
    // All three columns are optional so that a stored null stays distinct from text. The checks
    // below depend on that: a null classification is an error for litigation and required for
    // diligence.
    struct CaseRow {
        std::optional<std::string> classification, matter_kind, scenario;
    };
    // Dereferences scope.case_id, so the caller must have set it. A missing, archived or foreign
    // case gives no row in each instance and ends in the same message.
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
    if (!*row) return Fail(std::string("工作台绑定案件不存在、已归档或跨 DataSpace"));
    const CaseRow& c = **row;
    // The views point into the strings of row, which outlives the call that uses them. Returning
    // such a view from the function would leave it dangling.
    auto view = [](const std::optional<std::string>& v) -> std::optional<std::string_view> {
        return v ? std::optional<std::string_view>(*v) : std::nullopt;
    };
    auto scenario = promptvault::resolve_workbench_scenario(view(c.matter_kind), view(c.scenario));
    if (!scenario) return Fail(std::string("工作台绑定案件场景损坏,snapshot fail-closed"));
    using promptvault::WorkbenchScenario;
    // The switch has no default label, so a compiler can warn when a new scenario is added without
    // deciding whether it needs a classification.
    switch (*scenario) {
        case WorkbenchScenario::litigation:
        case WorkbenchScenario::criminal:
        case WorkbenchScenario::enforcement:
            if (!c.classification) return Fail(std::string("工作台绑定诉讼/执行案件缺少分类,snapshot fail-closed"));
            // The parse result serves as a validity check here; the scope keeps the stored text,
            // not the parsed value.
            if (!case_domain::parse_case_classification(*c.classification))
                return Fail(std::string("工作台绑定案件分类损坏,snapshot fail-closed"));
            break;
        case WorkbenchScenario::diligence:
        case WorkbenchScenario::consultation:
            if (c.classification) return Fail(std::string("尽调工作台不得携带诉讼分类,snapshot fail-closed"));
            break;
    }
    // The scope is filled in after every check has passed, so a refused case leaves these three
    // fields untouched.
    scope.case_classification = c.classification;
    scope.matter_kind = c.matter_kind;
    scope.scenario = c.scenario;
    return *scenario;
}

// At most one marker row of the workspace (its kind, its document type).
std::expected<std::optional<std::string>, std::string> read_marker(db::Connection& conn, std::string_view sql,
                                                                   std::string_view prefix, std::string_view space,
                                                                   std::string_view workspace) {
    // The statement must take the data space as ?1 and the workspace as ?2, and have its text in
    // the first column. No row is a normal answer and comes back as an empty optional, not as an
    // error.
    auto read = [&]() -> db::DbResult<std::optional<std::string>> {
        auto stmt = QM_TRY(conn.query(sql, space, workspace));
        if (!QM_TRY(stmt.step())) return std::nullopt;
        return QM_TRY(stmt.get<std::string>(0));
    };
    auto value = read();
    if (!value) return fail(prefix, value.error());
    return std::move(*value);
}

// The one integer a counting query answers for its bound values.
template <class... Args>
std::expected<int64_t, std::string> count_of(db::Connection& conn, std::string_view sql, std::string_view prefix,
                                             const Args&... args) {
    // Expects a row to be there, which suits an aggregate without GROUP BY: COUNT and MAX give one
    // row even when nothing matches. A plain SELECT that can match nothing does not belong here.
    auto read = [&]() -> db::DbResult<int64_t> {
        auto stmt = QM_TRY(conn.query(sql, args...));
        QM_TRY(stmt.step_row());
        return stmt.column_int64(0);
    };
    auto n = read();
    if (!n) return fail(prefix, n.error());
    return *n;
}

// The member at a path of object keys; null when a step is missing.
const core::Json* at_path(const core::Json& value, std::initializer_list<std::string_view> path) {
    // The returned pointer refers into value and is valid only as long as value lives unchanged.
    // An empty path gives value itself. For {"scope", "workspace"}, both the root and the member
    // "scope" must be objects, otherwise the result is null.
    const core::Json* at = &value;
    for (std::string_view key : path) {
        if (!at->is_object()) return nullptr;
        const auto it = at->find(key);
        if (it == at->end()) return nullptr;
        at = &*it;
    }
    return at;
}
// A missing member, a null and a value of another type all give nullopt. Callers that must tell
// "absent" from "present but not text" need at_path.
std::optional<std::string> text_at(const core::Json& value, std::initializer_list<std::string_view> path) {
    const core::Json* at = at_path(value, path);
    if (!at || !at->is_string()) return std::nullopt;
    return at->get<std::string>();
}

struct Conversation {
    std::string id, title;
};

// With a hearing id, gives the conversations tied to that hearing while it is not deleted; without
// one, gives those tied to no hearing. Sorting puts the oldest update first, so the last element
// is the most recently updated conversation, and the snapshot's active session relies on that
// order.
std::expected<std::vector<Conversation>, std::string> list_conversations(db::Connection& conn, std::string_view space,
                                                                         std::string_view workspace,
                                                                         const std::optional<std::string>& hearing) {
    auto read = [&]() -> db::DbResult<std::vector<Conversation>> {
        constexpr std::string_view base =
            "SELECT c.id, c.title FROM workbench_conversations c WHERE c.workspace_id = ?1 AND c.data_space_id = ?2 "
            "AND c.archived_at IS NULL AND c.purpose = 'user' AND ";
        // A hearing's assistant conversations belong to that hearing only;
        // they never show in the ordinary list, wherever the hearing is.
        const std::string sql =
            std::string(base) +
            (hearing ? "EXISTS (SELECT 1 FROM hearing_sessions h WHERE h.data_space_id = c.data_space_id AND "
                       "h.assistant_conversation_id = c.id AND h.id = ?3 AND h.deleted_at IS NULL)"
                     : "NOT EXISTS (SELECT 1 FROM hearing_sessions h WHERE h.data_space_id = c.data_space_id AND "
                       "h.assistant_conversation_id = c.id)") +
            " ORDER BY c.updated_at, c.created_at, c.id";
        // Here the workspace is ?1 and the data space ?2, the reverse of most queries in the
        // loader. The third value is bound only in the hearing form, because the other form has no
        // ?3.
        auto stmt = QM_TRY(hearing ? conn.query(sql, workspace, space, *hearing) : conn.query(sql, workspace, space));
        std::vector<Conversation> out;
        while (QM_TRY(stmt.step())) out.push_back({QM_TRY(stmt.get<std::string>(0)), QM_TRY(stmt.get<std::string>(1))});
        return out;
    };
    auto listed = read();
    if (!listed) return fail("读取工作台对话失败:", listed.error());
    return std::move(*listed);
}

// A clock before 1970 gives 0, since casting a negative count to unsigned would make a huge
// number. Example: half a millisecond before the epoch floors to -1 and is returned as 0.
uint64_t unix_ms_now(const core::Clock& clock) {
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// The latest run of the session, with what its envelope and capability say
// of the whole snapshot's permission mode and visual capability.
std::expected<std::optional<WorkbenchRunSnapshot>, std::string> load_session_run(
    db::Connection& conn, std::string_view space, WorkbenchSessionSnapshot& session, WorkbenchShellSnapshot& out,
    const core::Clock& clock) {
    struct Epoch {
        std::string run_id;
        int64_t run_epoch = 0;
    };
    // The highest run_epoch decides which run is shown. If a session has epochs 1, 2 and 3, the
    // run of epoch 3 is taken and the others are ignored. A session that has no epoch has no run,
    // which is not an error.
    auto epoch = [&]() -> db::DbResult<std::optional<Epoch>> {
        auto stmt = QM_TRY(conn.query("SELECT run_id, run_epoch FROM agent_run_epochs WHERE session_id = ?1 ORDER BY "
                                      "run_epoch DESC LIMIT 1",
                                      session.session_id));
        if (!QM_TRY(stmt.step())) return std::nullopt;
        return Epoch{QM_TRY(stmt.get<std::string>(0)), QM_TRY(stmt.get<int64_t>(1))};
    }();
    if (!epoch) return fail("读取 run epoch 失败:", epoch.error());
    if (!*epoch) return std::optional<WorkbenchRunSnapshot>();

    struct RunRow {
        std::string state, envelope_json, created_at, updated_at;
        std::optional<std::string> capability_json;
    };
    // The LEFT JOIN keeps a run that has no capability snapshot; its capability_json is then null
    // and the visual capability is left as it was. An inner join would drop such a run and turn it
    // into the error below.
    auto run_row = [&]() -> db::DbResult<std::optional<RunRow>> {
        auto stmt = QM_TRY(conn.query(
            "SELECT r.state, r.envelope_json, r.created_at, r.updated_at, c.model_capability_json FROM agent_runs r "
            "LEFT JOIN capability_snapshots c ON c.id = r.capability_snapshot_id AND c.data_space_id = r.data_space_id "
            "WHERE r.id = ?1 AND r.data_space_id = ?2",
            (*epoch)->run_id, space));
        if (!QM_TRY(stmt.step())) return std::nullopt;
        RunRow r;
        r.state = QM_TRY(stmt.get<std::string>(0));
        r.envelope_json = QM_TRY(stmt.get<std::string>(1));
        r.created_at = QM_TRY(stmt.get<std::string>(2));
        r.updated_at = QM_TRY(stmt.get<std::string>(3));
        r.capability_json = QM_TRY(stmt.get<std::optional<std::string>>(4));
        return r;
    }();
    if (!run_row) return fail("读取 agent run 失败:", run_row.error());
    // The epoch query does not filter by data space, so this is where a run of another space is
    // caught. It fails the load instead of showing the session without a run.
    if (!*run_row) return Fail(std::string("run epoch 指向的 run 不属于当前 DataSpace"));
    const RunRow& row = **run_row;

    WorkbenchRunSnapshot run;
    run.run_id = (*epoch)->run_id;
    run.run_epoch = (*epoch)->run_epoch;
    // Combines id and epoch, so the same run id under a new epoch gives a different request id.
    // Example: run "r1" at epoch 3 gives "r1:3".
    run.request_id = run.run_id + ":" + std::to_string(run.run_epoch);
    run.stored_state = row.state;

    // An envelope that does not parse is replaced by an empty Json value, on which the lookups
    // below find nothing. The run is still shown, without a task id, member case or permission
    // profile.
    const core::Json envelope = core::parse_json(row.envelope_json).value_or(core::Json());
    run.task_id = text_at(envelope, {"invocation", "task_id"});
    // Presence of assistant.case_id decides, not its value. If the key is there but null, the
    // member case stays empty and the workspace's case is not used; the fallback applies when the
    // key is absent.
    session.member_case_id = at_path(envelope, {"assistant", "case_id"}) ? text_at(envelope, {"assistant", "case_id"})
                                                                         : text_at(envelope, {"scope", "workspace", "case_id"});
    // This writes to the whole snapshot, not to the session. Sessions are loaded in conversation
    // order, so a later one with a profile replaces an earlier one's mode, while one without a
    // profile leaves it alone. The mode in force is also the one option listed.
    if (auto profile = text_at(envelope, {"permission_profile_id"})) {
        out.permission_mode.current = *profile;
        out.permission_mode.options = {PermissionModeOption{*profile, *profile, false}};
    }
    if (row.capability_json) {
        if (auto capability = core::parse_json(*row.capability_json)) {
            // find is called on an object only; any other JSON type takes end() instead. Support
            // needs a real boolean true, so a string "true" or the number 1 counts as unsupported.
            // As with the permission mode, the last session with readable capability JSON wins.
            const auto images = capability->is_object() ? capability->find("supports_images") : capability->end();
            out.visual_capability.supported =
                capability->is_object() && images != capability->end() && images->is_boolean() && images->get<bool>();
            out.visual_capability.provider_label = text_at(*capability, {"provider_id"}).value_or("unknown");
        }
    }

    // COALESCE turns the null MAX of a run without events into 0, so the field holds a number in
    // either case.
    auto sequence = count_of(conn, "SELECT COALESCE(MAX(sequence), 0) FROM agent_run_events WHERE run_id = ?1",
                             "读取 run 事件序号失败:", run.run_id);
    if (!sequence) return Fail(std::move(sequence.error()));
    run.last_event_sequence = *sequence;
    session.activities = QM_TRY(load_run_activities(conn, run.run_id));
    run.tool_calls = QM_TRY(load_run_tool_executions(conn, run.run_id));
    if (row.state == "failed") run.failure_reason = QM_TRY(load_run_failure_reason(conn, run.run_id));
    run.started_at_ms = rfc3339_to_unix_ms(row.created_at);
    run.elapsed_ms = run_elapsed_ms(run.started_at_ms, row.state, row.updated_at, unix_ms_now(clock));
    // A paused session overrides what is displayed for its run. The elapsed time above works from
    // the run's own state, and stored_state keeps that state unchanged, so the override hides
    // nothing from a reader that needs it.
    run.state = session.session_state == "paused" ? std::string("paused") : display_run_state(row.state);
    return std::optional<WorkbenchRunSnapshot>(std::move(run));
}

// One conversation's element of `sessions`, or none when it has no session.
std::expected<std::optional<WorkbenchSessionSnapshot>, std::string> load_session(
    db::Connection& conn, std::string_view space, std::string_view workspace, const Conversation& conversation,
    WorkbenchShellSnapshot& out, const core::Clock& clock) {
    // Called for its check alone; a malformed id fails the whole load.
    QM_TRY(parse_uuid_field(conversation.id, "conversation_id"));
    // A conversation can have been attached to several sessions over time. The highest
    // attach_order is the current one, and earlier attachments are not shown.
    auto bound = [&]() -> db::DbResult<std::optional<std::string>> {
        auto stmt = QM_TRY(conn.query("SELECT session_id FROM workbench_conversation_sessions WHERE conversation_id = ?1 "
                                      "ORDER BY attach_order DESC LIMIT 1",
                                      conversation.id));
        if (!QM_TRY(stmt.step())) return std::nullopt;
        return QM_TRY(stmt.get<std::string>(0));
    }();
    if (!bound) return fail("读取工作台 conversation session 失败:", bound.error());
    if (!*bound) return std::optional<WorkbenchSessionSnapshot>();
    WorkbenchSessionSnapshot session;
    session.session_id = std::move(**bound);
    session.conversation_id = conversation.id;
    session.label = conversation.title;
    // Fills the session's revision and state as a side effect and reports whether the row exists.
    // A session that is missing or in another data space makes the conversation drop out of the
    // list without an error.
    auto found = [&]() -> db::DbResult<bool> {
        auto stmt =
            QM_TRY(conn.query("SELECT revision, state FROM agent_sessions WHERE id = ?1 AND data_space_id = ?2",
                              session.session_id, space));
        if (!QM_TRY(stmt.step())) return false;
        session.session_revision = QM_TRY(stmt.get<int64_t>(0));
        session.session_state = QM_TRY(stmt.get<std::string>(1));
        return true;
    }();
    if (!found) return fail("读取 agent session 失败:", found.error());
    if (!*found) return std::optional<WorkbenchSessionSnapshot>();

    // Must come after session_state has been read, because the run's displayed state depends on
    // whether the session is paused. It also fills the session's activities and member case, and
    // may change the snapshot-wide permission and capability fields.
    session.run = QM_TRY(load_session_run(conn, space, session, out, clock));
    session.messages = QM_TRY(load_session_transcript(conn, session.session_id));
    const int64_t compactions = QM_TRY(count_of(conn, "SELECT COUNT(*) FROM agent_session_compactions WHERE session_id = ?1",
                                                "读取 session compaction 状态失败:", session.session_id));
    session.compaction_state = compactions != 0 ? "completed" : "idle";
    // Counts follow-ups already claimed together with those still waiting, so the number does not
    // fall at the moment one is picked up. Example: two queued and one claimed give 3.
    session.queued_follow_ups = QM_TRY(count_of(conn,
                                                "SELECT COUNT(*) FROM agent_continuation_queue WHERE data_space_id = ?1 "
                                                "AND session_id = ?2 AND kind = 'follow_up' AND state IN ('queued', "
                                                "'claimed')",
                                                "读取 follow-up 队列失败:", space, session.session_id));
    // The four request fields are set together or not at all, so a session without an open request
    // keeps their defaults.
    if (auto open = QM_TRY(agent_store::load_open_user_input_request(conn, space, workspace, session.session_id))) {
        session.user_input_request_id = std::move(open->request_id);
        session.user_input_request_revision = open->revision;
        session.user_input_request_state = std::move(open->state);
        session.user_input_request = std::move(open->questions);
    }
    // Unlike the other reads here, a failure is logged and the load goes on. The field then stays
    // unset, just as it does when there are no answered requests, so its absence does not prove
    // that none exist.
    auto answered = agent_store::list_answered_ask_user_requests(conn, space, workspace, session.session_id);
    if (!answered) {
        base::append_diagnostic_log_line("[workbench-snapshot] 已答澄清卡读取失败，降级为空: " + answered.error());
    } else if (!answered->empty()) {
        std::vector<AnsweredUserInputRequest> list;
        list.reserve(answered->size());
        for (auto& a : *answered)
            list.push_back({std::move(a.request_id), std::move(a.questions), std::move(a.answer), std::move(a.message_ref)});
        session.answered_user_input_requests = std::move(list);
    }
    auto usage = agent_store::load_conversation_usage(conn, session.session_id);
    if (!usage) return Fail(std::move(usage.error()));
    session.history_messages = usage->message_count;
    session.history_bytes = usage->content_bytes;
    return std::optional<WorkbenchSessionSnapshot>(std::move(session));
}

}  // namespace

// Checks the workspace, backfills folders, then reads scope, items, folders, hearing and sessions
// in that order inside one transaction. An error at any of these steps returns no snapshot, but
// folder places written by the backfill are not undone by a later failure.
std::expected<WorkbenchShellSnapshot, std::string> load_workbench_shell_snapshot(
    db::Pool& pool, std::string_view data_space_id, std::string_view workspace_id,
    const std::optional<std::string>& hearing_session_id, const std::optional<std::string>& requested_item_id,
    const core::Clock& clock) {
    QM_TRY(parse_uuid_field(data_space_id, "data_space_id"));
    QM_TRY(parse_uuid_field(workspace_id, "workspace_id"));
    const std::string space(data_space_id), workspace(workspace_id);

    // Refuse a missing or archived workspace before anything is written.
    {
        // The block limits the life of this connection, so it is not held while the backfill and
        // the read transaction turn to the pool for theirs.
        auto conn = pool.acquire();
        if (!conn) return fail(kRootReadFailed, conn.error());
        QM_TRY(read_root(conn->get(), space, workspace));
    }
    // Materials without a place get the folders of their relative paths.
    QM_TRY(backfill_source_folders(pool, space, workspace));

    // Begun after the backfill so that its reads include the folders just written. The root is
    // read again because the workspace may have been archived or changed since the first check;
    // from here on, this second row is the one used.
    auto txn = db::ReadTxn::begin(pool);
    if (!txn) return fail("开启工作台 snapshot 事务失败:", txn.error());
    db::Connection& conn = txn->conn();
    RootRow root = QM_TRY(read_root(conn, space, workspace));

    WorkbenchShellSnapshot out;
    WorkbenchSnapshotScope& scope = out.scope;
    scope.data_space_id = space;
    scope.workspace_id = workspace;
    // The stored kind and the two ids must agree exactly. For example, "case" with both a case id
    // and a series id is refused, as is "standalone" with either one. The stored spelling
    // "case_series" becomes "case-series" in the snapshot, and later comparisons on scope.kind use
    // the hyphen.
    const bool has_case = root.case_id.has_value(), has_series = root.case_series_id.has_value();
    if (root.scope_kind == "case" && has_case && !has_series) {
        QM_TRY(parse_uuid_field(*root.case_id, "case_id"));
        scope.kind = "case";
        scope.case_id = root.case_id;
    } else if (root.scope_kind == "case_series" && !has_case && has_series) {
        QM_TRY(parse_uuid_field(*root.case_series_id, "case_series_id"));
        scope.kind = "case-series";
        scope.case_series_id = root.case_series_id;
    } else if (root.scope_kind == "standalone" && !has_case && !has_series) {
        scope.kind = "standalone";
    } else {
        return Fail(std::string("工作台 scope 绑定损坏,snapshot fail-closed"));
    }

    // Stays empty for series and standalone workspaces, which is why they get no quick task inputs
    // further down.
    std::optional<promptvault::WorkbenchScenario> scenario;
    if (scope.kind == "case") {
        scenario = QM_TRY(verify_case_scope(conn, scope));
    } else if (scope.kind == "standalone") {
        // Both markers are optional, so a standalone workspace without them loads normally with
        // the two fields empty.
        scope.workspace_kind = QM_TRY(read_marker(conn,
                                                  "SELECT kind FROM workbench_workspace_kinds WHERE data_space_id = ?1 "
                                                  "AND workspace_id = ?2 LIMIT 1",
                                                  "读取工作区种类失败:", space, workspace));
        scope.drafting_doc_type = QM_TRY(read_marker(conn,
                                                     "SELECT doc_type FROM workbench_workspace_doc_types WHERE "
                                                     "data_space_id = ?1 AND workspace_id = ?2 LIMIT 1",
                                                     "读取工作区文种失败:", space, workspace));
    } else {
        // The workspace row can still point to a series that is archived or belongs to another
        // data space, so the series itself has to be checked. Cases had the same test in
        // verify_case_scope.
        const int64_t live = QM_TRY(count_of(conn,
                                             "SELECT COUNT(*) FROM case_series WHERE data_space_id = ?1 AND id = ?2 AND "
                                             "archived_at IS NULL",
                                             "验证工作台 CaseSeries scope 失败:", space, *scope.case_series_id));
        if (live == 0) return Fail(std::string("工作台绑定 CaseSeries 不存在、已归档或跨 DataSpace"));
    }

    // Starts at 1 so that a standalone workspace, which has no owner to share, passes without a
    // query. For the other kinds the count must be exactly 1: two live workspaces on the same case
    // give 2 and the load is refused, rather than one of them being picked.
    int64_t active = 1;
    if (scope.kind == "case") {
        active = QM_TRY(count_of(conn,
                                 "SELECT COUNT(*) FROM workbench_workspaces w JOIN case_files c ON c.id = w.case_id AND "
                                 "c.data_space_id = w.data_space_id AND c.archived_at IS NULL WHERE w.data_space_id = ?1 "
                                 "AND w.scope_kind = 'case' AND w.case_id = ?2 AND w.archived_at IS NULL",
                                 "复核 snapshot 案件工作台唯一性失败:", space, *scope.case_id));
    } else if (scope.kind == "case-series") {
        active = QM_TRY(count_of(conn,
                                 "SELECT COUNT(*) FROM workbench_workspaces w JOIN case_series s ON s.id = "
                                 "w.case_series_id AND s.data_space_id = w.data_space_id AND s.archived_at IS NULL "
                                 "WHERE w.data_space_id = ?1 AND w.scope_kind = 'case_series' AND w.case_series_id = ?2 "
                                 "AND w.archived_at IS NULL",
                                 "复核 snapshot 组工作台唯一性失败:", space, *scope.case_series_id));
    }
    if (active != 1)
        return Fail("workbench_scope_ambiguous: 当前 scope 的活动工作台不唯一(" + std::to_string(active) + ")");

    WorkbenchSelection selection = QM_TRY(
        load_workbench_items(pool, conn, space, workspace, scope.case_id, scope.case_series_id, requested_item_id));
    out.items = std::move(selection.items);
    out.selected_item_id = std::move(selection.selected_item_id);
    out.material = std::move(selection.material);
    out.artifact = std::move(selection.artifact);
    // Keys are taken from out.items after the move above; selection.items must not be read any
    // more at this point. Kind and id together form the key, so items of different kinds may share
    // an id.
    FolderItemKeys listed;
    for (const auto& item : out.items) listed.emplace(item.kind, item.id);
    out.folders = QM_TRY(load_workspace_folder_tree(conn, space, workspace, listed));

    bool hearing_bound = false;
    std::optional<std::string> hearing;
    // A deleted hearing stops the load, while one not bound here is ignored: hearing stays empty
    // and the ordinary conversations are listed as if no id had been given. hearing_bound later
    // tells the quick tasks which of the two happened.
    if (hearing_session_id) {
        QM_TRY(parse_uuid_field(*hearing_session_id, "hearing_session_id"));
        switch (QM_TRY(check_hearing_binding(conn, space, *hearing_session_id, scope.case_id, workspace))) {
            case HearingBindingState::Bound:
                hearing_bound = true;
                hearing = hearing_session_id;
                break;
            case HearingBindingState::Deleted:
                return Fail(std::string("hearing_session_deleted：本次开庭已移入回收站，可在回收站恢复。"));
            case HearingBindingState::NotBound: break;
        }
    }
    for (const Conversation& c : QM_TRY(list_conversations(conn, space, workspace, hearing))) {
        // A conversation without a usable session is skipped, so sessions can be shorter than the
        // conversation list, but the order of update time is kept.
        if (auto session = QM_TRY(load_session(conn, space, workspace, c, out, clock)))
            out.sessions.push_back(std::move(*session));
    }

    // The quick tasks are chosen by the snapshot commands from what is read
    // here; a consultation offers none.
    if (scenario && *scenario != promptvault::WorkbenchScenario::consultation) {
        QuickTaskInputs inputs;
        inputs.scenario = *scenario;
        inputs.case_classification = scope.case_classification;
        inputs.hearing = hearing_bound;
        inputs.installed_skills = QM_TRY(load_installed_instruction_skills(conn, space));
        out.quick_task_inputs = std::move(inputs);
    }
    // The last use of the transaction. What follows copies from values already in memory, and a
    // failed commit discards the snapshot.
    if (auto done = txn->commit(); !done) return fail("结束工作台 snapshot 事务失败:", done.error());

    out.scope_kind = scope.kind;
    out.data_space_id = space;
    out.workspace_id = workspace;
    out.workspace_revision = root.revision;
    out.case_id = scope.case_id;
    out.case_series_id = scope.case_series_id;
    out.title = std::move(root.title);
    // Takes the most recently updated conversation that has a session. Example: A updated at 09:00
    // and B at 10:00 give B's session, but if B has none, A's is active. With no sessions the id
    // is an empty string.
    out.active_session_id = out.sessions.empty() ? std::string() : out.sessions.back().session_id;
    out.generated_at = core::now_rfc3339(clock);
    return out;
}

// Loads without a hearing or a requested item and leaves the clock to the default argument, so the
// ordinary conversations are listed.
std::expected<WorkbenchShellSnapshot, std::string> load_default_shell_snapshot(db::Pool& pool,
                                                                               std::string_view data_space_id,
                                                                               std::string_view workspace_id) {
    return load_workbench_shell_snapshot(pool, data_space_id, workspace_id, std::nullopt, std::nullopt);
}

// Needs a loaded snapshot, since it takes the data space from it, and changes the artifact panel
// in place. No artifact, or one of another kind, is a success that changes nothing. It reads
// through the pool after the snapshot's transaction has ended, so the content may be newer than
// the rest of the snapshot.
std::expected<void, std::string> load_editable_artifact_panel(db::Pool& pool, const base::V5Paths& paths,
                                                              WorkbenchShellSnapshot& snapshot) {
    if (!snapshot.artifact || snapshot.artifact->kind != "workbench_artifact") return {};
    WorkbenchArtifactPanel& panel = *snapshot.artifact;
    // Only kind and id are filled in to say which artifact to load; the loader's answer is then
    // read back from the same item.
    WorkbenchSelectedItem item;
    item.kind = panel.kind;
    item.id = panel.id;
    QM_TRY(load_artifact_for_editing(pool, item, paths.artifacts_dir, snapshot.data_space_id));
    panel.editable = item.editable;
    // The text is replaced for read-only artifacts too, not just for editable ones.
    panel.markdown = std::move(item.body);
    if (item.editable) {
        // An editable panel must not keep an older read-only reason. The revision follows the
        // version the loader expects, so that it matches the text just loaded; without such a
        // version the earlier revision stays. In the read-only case, a missing reason likewise
        // leaves the earlier one in place.
        panel.read_only_reason.reset();
        if (item.expected_version) panel.revision = *item.expected_version;
    } else if (item.reason) {
        panel.read_only_reason = std::move(item.reason);
    }
    return {};
}

std::string write_snapshot_json(const WorkbenchShellSnapshot& snapshot) {
    return core::encode_json_text(snapshot);
}

// Goes from an owner to its workspace, the opposite direction of the snapshot load, and applies
// the same rule: exactly one live workspace with a live owner. Standalone workspaces have no owner
// and cannot be found this way.
std::expected<WorkbenchWorkspaceResolution, std::string> resolve_workbench_workspace(db::Pool& pool,
                                                                                     std::string_view data_space_id,
                                                                                     std::string_view scope_kind,
                                                                                     std::string_view owner_id) {
    if (!core::is_uuid(owner_id)) return Fail(std::string("workbench owner id 不是有效 UUID"));
    // The owner table and column come from this fixed pair only; the values are bound.
    std::string_view sql;
    // Callers pass the hyphenated "case-series", while the SQL compares with the stored
    // "case_series". The view points to string literals, so it stays valid for the query below.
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
        auto stmt = QM_TRY(conn->query(sql, data_space_id, owner_id));
        std::vector<WorkbenchWorkspaceResolution> rows;
        // Reads all matches instead of stopping at the first, because the number of rows decides
        // the result and appears in the message.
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
    // No row can mean no workspace, an archived one, or an archived or foreign owner; the joins
    // fold these into one answer. Two rows give the ambiguous error ending in "(2)", so the ORDER
    // BY never serves to choose a winner.
    if (rows->empty()) return Fail(std::string("workbench_scope_not_found: 当前 scope 没有活动工作台"));
    if (rows->size() > 1)
        return Fail("workbench_scope_ambiguous: 当前 scope 的活动工作台不唯一(" + std::to_string(rows->size()) + ")");
    WorkbenchWorkspaceResolution out = std::move(rows->front());
    // Returns the caller's own spelling of the kind, which matches scope_kind in the snapshot
    // rather than the stored column.
    out.scope_kind = std::string(scope_kind);
    out.owner_id = std::string(owner_id);
    return out;
}

}  // namespace qm::workbench
