// The task center: one card per agent task of the data space, built from the
// task ledger (its analysis job, its newest run, the run's session), and the
// lawyer's actions on a card, each handed to the entry that governs it.
#include <fmt/format.h>

#include "agent/agent_store/delegation.h"
#include "case/analysis_jobs/job_cancel_request.h"
#include "case/analysis_jobs/job_controls.h"
#include "case/case_domain/agent_records.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "models/promptvault/scenario_contract.h"
#include "agent/run_control/run_control.h"

namespace qm::run_control {

namespace {

// One row per task (per job when a task carries several); ?1 is the data
// space, ?2 an optional task id.
constexpr std::string_view kLedgerSql = R"sql(
SELECT task.id AS task_id, task.title AS task_title, task.state AS task_state, task.revision AS task_revision,
       job.id AS job_id, job.revision AS job_revision, job.state AS job_state, job.phase AS job_phase,
       job.goal AS job_goal, job.owner_kind AS owner_kind, job.owner_id AS owner_id,
       job.publication_fence_state AS fence_state,
       (SELECT f.message FROM analysis_job_failures f WHERE f.data_space_id = job.data_space_id
          AND f.analysis_job_id = job.id ORDER BY f.created_at DESC, f.id DESC LIMIT 1) AS job_error,
       c.title AS case_title, c.matter_kind AS matter_kind, c.scenario AS scenario,
       run.id AS run_id, run.state AS run_state,
       (run.id IS NOT NULL AND json_valid(run.envelope_json)
          AND json_extract(run.envelope_json, '$.invocation.kind') = 'delegated_task') AS delegated_child_run,
       (SELECT s.state FROM agent_sessions s WHERE s.id = run.session_id AND s.data_space_id = run.data_space_id)
          AS session_state,
       COALESCE((SELECT MAX(e.sequence) FROM agent_run_events e WHERE e.run_id = run.id), 0) AS last_event_sequence,
       task.created_at AS created_at, task.updated_at AS updated_at,
       run.session_id AS run_session_id,
       (SELECT w.id FROM workbench_workspaces w WHERE json_valid(run.envelope_json)
          AND w.id = json_extract(run.envelope_json, '$.scope.workspace.workspace_id')
          AND w.data_space_id = run.data_space_id AND w.archived_at IS NULL) AS run_workspace_id,
       (SELECT w.revision FROM workbench_workspaces w WHERE json_valid(run.envelope_json)
          AND w.id = json_extract(run.envelope_json, '$.scope.workspace.workspace_id')
          AND w.data_space_id = run.data_space_id) AS run_workspace_revision,
       (SELECT MAX(e.run_epoch) FROM agent_run_epochs e WHERE e.run_id = run.id) AS run_epoch
FROM agent_tasks task
LEFT JOIN analysis_jobs job ON job.agent_task_id = task.id AND job.data_space_id = task.data_space_id
LEFT JOIN case_files c ON job.owner_kind = 'case_file' AND c.id = job.owner_id
     AND c.data_space_id = job.data_space_id AND c.archived_at IS NULL
LEFT JOIN agent_runs run ON run.id = (
     SELECT r.id FROM agent_runs r WHERE r.data_space_id = task.data_space_id AND json_valid(r.envelope_json)
        AND json_extract(r.envelope_json, '$.invocation.task_id') = task.id
     ORDER BY r.created_at DESC, r.id DESC LIMIT 1)
WHERE task.data_space_id = ?1
  AND (job.id IS NULL OR job.owner_kind IS NOT 'case_file' OR c.id IS NOT NULL)
)sql";

// Holds one result row of the ledger query, with members in the order of its select list. The
// optional members are NULL when a left join or subquery finds nothing. The plain task members
// come from the driving table, so they exist for every row.
struct TaskLedgerRow {
    std::string task_id, task_title, task_state;
    int64_t task_revision = 0;
    std::optional<std::string> job_id;
    std::optional<int64_t> job_revision;
    std::optional<std::string> job_state, job_phase, job_goal, owner_kind, owner_id, fence_state, job_error,
        case_title, matter_kind, scenario, run_id, run_state;
    // Stays false when the task has no run, and also when the envelope names no invocation kind:
    // the SQL then yields 0 or NULL, and both read as false.
    bool delegated_child_run = false;
    std::optional<std::string> session_state;
    // The query turns a missing maximum into 0, so 0 means either no run or a run without events.
    // Only run_id tells the two apart.
    int64_t last_event_sequence = 0;
    std::string created_at, updated_at;
    // The workbench run's session, live workspace and its revision, and epoch.
    std::optional<std::string> run_session_id, run_workspace_id;
    // The workspace id is read only for a live workspace, but the revision is read for an archived
    // one too. A revision alone therefore does not prove that the workspace can be used; check
    // run_workspace_id with it.
    std::optional<int64_t> run_workspace_revision, run_epoch;
};

// Reads the ledger in one of two ways. With a task id it returns that task's rows even if its card
// was dismissed; without one it leaves out dismissed tasks and sorts newest first. Any database
// error fails the whole read, so a caller does not get a partial list.
std::expected<std::vector<TaskLedgerRow>, std::string> read_ledger(db::Pool& pool, std::string_view space,
                                                                   std::optional<std::string_view> task_id) {
    auto fail = [](const db::DbError& e) { return std::unexpected("读取任务账本失败:" + e.text()); };
    auto conn = pool.acquire();
    if (!conn) return fail(conn.error());
    std::string sql(kLedgerSql);
    // The base query ends inside its WHERE clause, so each appended piece has to begin with AND.
    // Placeholder ?2 exists only in this variant, which is why the second bind further down
    // depends on the same condition.
    if (task_id) sql += " AND task.id = ?2";
    else sql += " AND NOT EXISTS (SELECT 1 FROM task_center_dismissals d WHERE d.task_id = task.id "
                "AND d.data_space_id = task.data_space_id) ORDER BY task.created_at DESC";
    auto stmt = (*conn)->prepare(sql);
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind(1, std::string(space)); !b) return fail(b.error());
    if (task_id) {
        if (auto b = stmt->bind(2, std::string(*task_id)); !b) return fail(b.error());
    }
    std::vector<TaskLedgerRow> rows;
    while (true) {
        auto step = stmt->step();
        // A failed step and the end of the rows are different results: the outer value carries the
        // error, the inner false ends the loop.
        if (!step) return fail(step.error());
        if (!*step) break;
        TaskLedgerRow r;
        // The indexes 0 to 26 are positions in the select list. A column inserted in the middle of
        // the query shifts every later index here, so a new one is easiest to add at the end, as
        // 27.
        r.task_id = stmt->column_text(0);
        r.task_title = stmt->column_text(1);
        r.task_state = stmt->column_text(2);
        r.task_revision = stmt->column_int64(3);
        r.job_id = stmt->column_optional_text(4);
        r.job_revision = stmt->column_optional_int64(5);
        r.job_state = stmt->column_optional_text(6);
        r.job_phase = stmt->column_optional_text(7);
        r.job_goal = stmt->column_optional_text(8);
        r.owner_kind = stmt->column_optional_text(9);
        r.owner_id = stmt->column_optional_text(10);
        r.fence_state = stmt->column_optional_text(11);
        r.job_error = stmt->column_optional_text(12);
        r.case_title = stmt->column_optional_text(13);
        r.matter_kind = stmt->column_optional_text(14);
        r.scenario = stmt->column_optional_text(15);
        r.run_id = stmt->column_optional_text(16);
        r.run_state = stmt->column_optional_text(17);
        r.delegated_child_run = stmt->column_optional_int64(18).value_or(0) != 0;
        r.session_state = stmt->column_optional_text(19);
        r.last_event_sequence = stmt->column_int64(20);
        r.created_at = stmt->column_text(21);
        r.updated_at = stmt->column_text(22);
        r.run_session_id = stmt->column_optional_text(23);
        r.run_workspace_id = stmt->column_optional_text(24);
        r.run_workspace_revision = stmt->column_optional_int64(25);
        r.run_epoch = stmt->column_optional_int64(26);
        rows.push_back(std::move(r));
    }
    stmt->reset();
    return rows;
}

// A dropped row is skipped as if the task were not there. It is not an error; a failed check
// travels separately as the error string.
enum class ScopeCheck { keep, drop };

// Decides whether a row may be shown by looking up the job's owner: it must exist in this data
// space and not be archived. The ledger query already applies this to case files through its join,
// but a case series has no join there, so this lookup is what keeps out an archived or foreign
// series.
std::expected<ScopeCheck, std::string> check_task_owner_scope(db::Pool& pool, const TaskLedgerRow& row,
                                                              std::string_view space) {
    // No owner kind means there is no job, or a job without an owner. Nothing can be checked, and
    // the row is kept and later labelled as a system task.
    if (!row.owner_kind) return ScopeCheck::keep;
    // An owner kind without an id cannot be verified, so the row is left out rather than shown
    // unverified.
    if (!row.owner_id) return ScopeCheck::drop;
    const bool series = *row.owner_kind == "case_series";
    // A new owner kind stays invisible in the task center until it is added here, with its own
    // lookup table below.
    if (!series && *row.owner_kind != "case_file") return ScopeCheck::drop;
    const std::string prefix = series ? "验证任务 CaseSeries scope 失败:" : "验证任务案件 scope 失败:";
    // Takes a connection for each row checked. The ledger read has returned its own by then,
    // because it collects all rows before returning, so the two are not held together.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(prefix + conn.error().text());
    auto stmt = (*conn)->prepare(series ? "SELECT 1 FROM case_series WHERE id = ?1 AND data_space_id = ?2 AND "
                                          "archived_at IS NULL"
                                        : "SELECT 1 FROM case_files WHERE id = ?1 AND data_space_id = ?2 AND "
                                          "archived_at IS NULL");
    if (!stmt) return std::unexpected(prefix + stmt.error().text());
    if (auto b = stmt->bind(1, *row.owner_id); !b) return std::unexpected(prefix + b.error().text());
    if (auto b = stmt->bind(2, std::string(space)); !b) return std::unexpected(prefix + b.error().text());
    auto step = stmt->step();
    if (!step) return std::unexpected(prefix + step.error().text());
    const bool found = *step;
    stmt->reset();
    return found ? ScopeCheck::keep : ScopeCheck::drop;
}

// Looks the state up in a small table and fails on anything unlisted, with the offending value
// added to the message. No default is used, so a new state or goal in the database must be added
// to the matching table before its cards can be built.
std::expected<std::string, std::string> map_state(std::string_view state,
                                                  std::initializer_list<std::pair<std::string_view, std::string_view>> table,
                                                  std::string_view error) {
    for (auto [from, to] : table)
        if (state == from) return std::string(to);
    return std::unexpected(std::string(error) + std::string(state));
}

// Turns a ledger row into a card without touching the database. The steps build on each other:
// scope decides location and source label, and status decides whether a workbench resume handle is
// added, so keep their order.
std::expected<TaskCenterItem, std::string> task_center_item_from_row(const TaskLedgerRow& row) {
    TaskCenterItem item;
    item.id = row.task_id;
    item.run_id = row.run_id;
    item.title = row.task_title;
    item.created_at = row.created_at;
    item.updated_at = row.updated_at;
    item.job_id = row.job_id;
    item.task_revision = row.task_revision;
    item.delegated_child = row.delegated_child_run;

    // 1. Status.
    if (row.job_state) {
        // The job's state outranks everything else. A task with a paused job and a running run
        // shows "paused"; the run's state counts only without a job, and the task's own state only
        // without either.
        item.status = QM_TRY(map_state(*row.job_state,
                                       {{"queued", "queued"},
                                        {"running", "running"},
                                        {"awaiting_provider", "awaiting_provider"},
                                        {"paused", "paused"},
                                        {"partial", "partial"},
                                        {"succeeded", "succeeded"},
                                        {"failed", "failed"},
                                        {"cancelled", "cancelled"}},
                                       "未知 analysis job 状态:"));
    } else if (row.session_state == "paused") {
        // A paused session outranks its run's state, so a run still recorded as running shows as
        // paused here. Comparing an empty optional with a string gives false, so a task without a
        // session falls through to the next branch.
        item.status = "paused";
    } else if (row.run_state) {
        // Run states are renamed to the words used for jobs, so the card has one vocabulary:
        // "accepted" becomes "queued" and "completed" becomes "succeeded".
        item.status = QM_TRY(map_state(*row.run_state,
                                       {{"accepted", "queued"},
                                        {"running", "running"},
                                        // A paused run whose session went on without it.
                                        {"paused", "paused"},
                                        {"completed", "succeeded"},
                                        {"failed", "failed"},
                                        {"cancelled", "cancelled"}},
                                       "未知 agent run 状态:"));
    } else {
        item.status = QM_TRY(map_state(row.task_state,
                                       {{"pending", "queued"},
                                        {"running", "running"},
                                        {"completed", "succeeded"},
                                        {"failed", "failed"},
                                        {"cancelled", "cancelled"}},
                                       "未知 agent task 状态:"));
    }

    // 2. Summary.
    if (row.job_state) {
        // A job without a goal is an error, because the summary is built from the goal. A task
        // without a job gets no summary at all.
        if (!row.job_goal) return std::unexpected(std::string("analysis job 缺少 goal"));
        std::string label = QM_TRY(map_state(*row.job_goal,
                                             {{"initial_case_analysis", "案件材料分析"},
                                              {"diligence_material_index_v1", "尽调材料处理"},
                                              {"diligence_checklist_match_v1", "尽调清单 AI 匹配"},
                                              {"migration_reanalysis", "材料迁移重分析"},
                                              {"full_case_analysis", "案件完整分析"},
                                              {"case_overview", "案件总览分析"},
                                              {"timeline_hearing_promote", "开庭日期提取"}},
                                             "未知 analysis job goal:"));
        // Waiting for the provider takes precedence over the phase, so the phase is not shown
        // then. For a running job with goal case_overview and phase "extract", the summary is
        // 案件总览分析(阶段:extract).
        if (*row.job_state == "awaiting_provider") item.summary = label + "(等待模型服务响应)";
        else if (row.job_phase) item.summary = label + "(阶段:" + *row.job_phase + ")";
        else item.summary = label;
    }

    // 3. Scope.
    if (row.owner_kind == "case_file" && row.owner_id) {
        item.scope_kind = "case";
        // Falls back to the case id when no title was read, so the label is filled either way.
        item.scope_label = row.case_title.value_or(*row.owner_id);
        // Set only for case files. The choice of location below depends on it, so the other scopes
        // lead back to the task center.
        item.scope_case_id = row.owner_id;
    } else if (row.owner_kind == "case_series" && row.owner_id) {
        item.scope_kind = "case-series";
        // The ledger query reads no title for a series, so its id serves as the label.
        item.scope_label = *row.owner_id;
    } else {
        item.scope_kind = "system";
        item.scope_label = "系统任务";
    }

    // 4-5. Where the card leads.
    bool diligence = false;
    // Only a case can lead to the diligence page, so the scenario is resolved just for cases. A
    // matter kind and scenario that do not resolve fail the card instead of falling back to the
    // ordinary case page.
    if (item.scope_case_id) {
        auto scenario = promptvault::resolve_workbench_scenario(row.matter_kind, row.scenario);
        if (!scenario) return std::unexpected(std::string(scenario.error().text()));
        diligence = promptvault::scenario_contract_for(*scenario).detail_surface == "diligence-detail";
    }
    if (item.scope_kind == "case" && item.scope_case_id && diligence) {
        item.location = Json{{"kind", "diligence-detail"}, {"projectId", *item.scope_case_id}, {"tab", "overview"}};
    } else if (item.scope_kind == "case" && item.scope_case_id) {
        item.location = Json{{"kind", "case-detail"}, {"caseId", *item.scope_case_id}, {"tab", "tasks"}};
    } else {
        // With no case to open, the card points at itself in the task center by task id.
        item.location = Json{{"kind", "task-center"}, {"taskId", row.task_id}};
    }
    item.source_label = item.scope_kind == "case" ? item.scope_label + " · 任务" : std::string("任务中心");

    // 6. Actions.
    if (row.job_id) {
        const std::string state = row.job_state.value_or("");
        // A queued job can be cancelled only while its publication fence is open. With the fence
        // in another state it gets "dismiss", like the remaining states such as partial,
        // succeeded, failed and cancelled.
        if (state == "running") item.available_actions = {"pause", "cancel"};
        else if (state == "paused" || state == "awaiting_provider") item.available_actions = {"resume", "cancel"};
        else if (state == "queued" && row.fence_state == "open") item.available_actions = {"cancel"};
        else item.available_actions = {"dismiss"};
    } else if (row.run_state == "running") {
        // A delegated child offers no pause, in line with the pause branch of
        // perform_task_center_action, which refuses one because the child is carried by its
        // parent.
        item.available_actions = row.delegated_child_run ? std::vector<std::string>{"cancel"}
                                                         : std::vector<std::string>{"pause", "cancel"};
    } else if (row.run_state && row.session_state == "paused") {
        // Reached when the run is not running but its session is paused. Resume is not offered as
        // an action, since the action entry refuses it for runs; a workbench run that can go on
        // carries the resume handle built below.
        item.available_actions = {"cancel"};
    } else {
        item.available_actions = {"dismiss"};
    }

    // A paused workbench run goes on through the workbench's control: the
    // card names what that control needs.
    if (!row.job_id && row.run_id && !row.delegated_child_run && item.status == "paused" && row.run_session_id &&
        row.run_workspace_id && row.run_workspace_revision && row.run_epoch)
        item.workbench_resume = Json{{"workspaceId", *row.run_workspace_id},
                                     {"expectedWorkspaceRevision", *row.run_workspace_revision},
                                     {"sessionId", *row.run_session_id},
                                     {"runId", *row.run_id},
                                     {"runEpoch", *row.run_epoch},
                                     {"taskId", row.task_id}};

    // 7-9.
    if (row.job_state != "succeeded") item.error = row.job_error;
    // Left empty without a run, so a reader can tell "no run" from "a run with no events yet",
    // which gives 0.
    if (row.run_id) item.last_event_sequence = row.last_event_sequence;
    // This is the number a client must send back as expected_revision. With task revision 3 and
    // job revision 7 the card carries 7, and a request that sends 3 is turned down; without a job
    // it would be 3.
    item.action_revision = row.job_id ? row.job_revision.value_or(0) : row.task_revision;
    return item;
}

// Keeps the key in the output with an explicit null, so readers see the same set of keys whether
// or not a value exists.
Json null_or(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// Writes the card for clients. The job id, the task revision and the delegated flag are left out:
// they serve perform_task_center_action, which loads the card again itself instead of taking them
// from the client.
Json task_center_item_to_json(const TaskCenterItem& item) {
    Json j = Json::object();
    j["id"] = item.id;
    j["runId"] = null_or(item.run_id);
    j["title"] = item.title;
    j["status"] = item.status;
    j["scope"] = Json{{"kind", item.scope_kind}, {"label", item.scope_label}};
    j["source"] = Json{{"label", item.source_label}, {"location", item.location}};
    j["createdAt"] = item.created_at;
    j["updatedAt"] = item.updated_at;
    j["summary"] = null_or(item.summary);
    j["error"] = null_or(item.error);
    j["availableActions"] = item.available_actions;
    j["lastEventSequence"] = item.last_event_sequence ? Json(*item.last_event_sequence) : Json(nullptr);
    j["actionRevision"] = item.action_revision;
    // The one key that is absent rather than null when there is nothing to say.
    if (item.workbench_resume) j["workbenchResume"] = *item.workbench_resume;
    return j;
}

// Builds the cards of all tasks that were not dismissed. Rows out of scope are skipped, but an
// error in one row, such as an unknown job state, fails the whole list. A task with two jobs
// yields two cards with the same id.
std::expected<std::vector<TaskCenterItem>, std::string> list_task_center_items(db::Pool& pool,
                                                                               std::string_view space) {
    auto rows = QM_TRY(read_ledger(pool, space, std::nullopt));
    std::vector<TaskCenterItem> items;
    for (const auto& row : rows) {
        if (QM_TRY(check_task_owner_scope(pool, row, space)) == ScopeCheck::drop) continue;
        items.push_back(QM_TRY(task_center_item_from_row(row)));
    }
    return items;
}

// Loads one card by task id, dismissed or not. The first row that passes the scope check is used
// and later rows are not looked at.
std::expected<std::optional<TaskCenterItem>, std::string> load_task_center_item(db::Pool& pool,
                                                                                std::string_view space,
                                                                                std::string_view task_id) {
    auto rows = QM_TRY(read_ledger(pool, space, task_id));
    for (const auto& row : rows) {
        if (QM_TRY(check_task_owner_scope(pool, row, space)) == ScopeCheck::drop) continue;
        return std::optional<TaskCenterItem>(QM_TRY(task_center_item_from_row(row)));
    }
    // An empty result inside a success means the task is unknown in this data space or its owner
    // is out of scope. Database errors come back as the error string instead.
    return std::optional<TaskCenterItem>{};
}

Json task_center_outcome_to_json(const TaskCenterActionOutcome& outcome) {
    Json j = Json::object();
    if (auto* a = std::get_if<TaskCenterAccepted>(&outcome)) {
        j["status"] = "accepted";
        // The card is null when an accepted action did not reload it, as with dismiss, or when the
        // reload found nothing.
        j["task"] = a->task ? task_center_item_to_json(*a->task) : Json(nullptr);
        j["requestId"] = a->request_id;
        j["taskId"] = a->task_id;
        j["action"] = a->action;
        j["expectedRevision"] = a->expected_revision;
        j["operationId"] = null_or(a->operation_id);
    } else {
        j["status"] = "rejected";
        j["reason"] = std::get<TaskCenterRejected>(outcome).reason;
    }
    return j;
}

// Cancels a delegated run that exists only as a database record, after the live cancel was
// refused. It first checks by reading that the run is delegated and its parent is not live, then
// checks again and closes it in one write transaction. Failures, including database errors, are
// returned as rejections rather than as the error string.
std::expected<TaskCenterActionOutcome, std::string> close_leftover_delegated_run(
    db::Pool& pool, std::string_view space, const TaskCenterItem& card, const TaskCenterActionRequest& request,
    std::string_view refusal, TaskCenterRunPort& runs) {
    (void)space;
    (void)request;
    // The caller must have made sure that the card has a run id; it is read here without a check.
    const std::string& run_id = *card.run_id;
    // Keeps the reason the live cancel gave, and is reused wherever this function finds nothing it
    // may close, so the user sees the original refusal.
    const std::string refused = "Agent Runtime 取消未被治理入口接受:" + std::string(refusal);
    auto rejected = [](std::string reason) -> TaskCenterActionOutcome { return TaskCenterRejected{std::move(reason)}; };
    auto parse_failed = [](const agent_store::DelegationError& e) {
        return "delegated parent 解析失败,拒绝运行期收口:" + e.text();
    };
    // Returns the envelope first and the run's state second. A missing run is an empty optional,
    // not an error. It takes a connection so that the same read works both alone and inside the
    // transaction.
    auto read_envelope = [&](db::Connection& c)
        -> std::expected<std::optional<std::pair<std::string, std::string>>, db::DbError> {
        auto stmt = c.prepare("SELECT envelope_json, state FROM agent_runs WHERE id = ?1");
        if (!stmt) return std::unexpected(stmt.error());
        if (auto b = stmt->bind(1, run_id); !b) return std::unexpected(b.error());
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::optional<std::pair<std::string, std::string>>{};
        auto out = std::make_pair(stmt->column_text(0), stmt->column_text(1));
        stmt->reset();
        return std::optional<std::pair<std::string, std::string>>(std::move(out));
    };

    // Steps 1-4 only read.
    std::optional<std::pair<std::string, std::string>> first;
    {
        // The inner block gives this connection back before the transaction below asks the pool
        // for one.
        auto conn = pool.acquire();
        if (!conn) return rejected(parse_failed(agent_store::DelegationError::database(conn.error())));
        auto read = read_envelope(conn->get());
        if (!read) return rejected(parse_failed(agent_store::DelegationError::database(read.error())));
        first = std::move(*read);
    }
    if (!first) return rejected(refused);
    auto envelope = case_domain::parse_agent_run_envelope(first->first);
    if (!envelope) {
        return rejected(parse_failed({agent_store::DelegationError::Kind::Serialization, envelope.error()}));
    }
    const auto* delegated = std::get_if<case_domain::DelegatedTaskInvocation>(&envelope->invocation.value);
    // Runs of any other kind are not closed here; for them the original refusal stands.
    if (!delegated) return rejected(refused);
    // While the parent is live it may still be driving the child, so the record is left alone and
    // the message says why.
    if (!runs.has_no_live_run(delegated->parent_run_id)) return rejected(refused + "; delegated parent 仍在运行");

    // "already_closed" counts as success for the caller, while "nothing" turns into the original
    // refusal.
    enum class Closure { closed, already_closed, nothing };
    auto close = [&]() -> std::expected<Closure, std::string> {
        // An immediate transaction takes SQLite's write lock at the start, so no other writer can
        // change the run between the check and the close.
        auto txn = db::begin_immediate_transaction(pool);
        if (!txn) return std::unexpected(agent_store::DelegationError::database(txn.error()).text());
        // Reads the run again because it may have changed since the first read, which was made
        // outside this transaction.
        auto row = read_envelope(txn->conn());
        if (!row) return std::unexpected(agent_store::DelegationError::database(row.error()).text());
        if (!*row) return Closure::nothing;
        auto env = case_domain::parse_agent_run_envelope((*row)->first);
        if (!env) {
            return std::unexpected(
                agent_store::DelegationError{agent_store::DelegationError::Kind::Serialization, env.error()}.text());
        }
        if (!std::holds_alternative<case_domain::DelegatedTaskInvocation>(env->invocation.value)) return Closure::nothing;
        const std::string& state = (*row)->second;
        // A repeated cancel is accepted without writing anything, so two requests for the same run
        // can both succeed.
        if (state == "cancelled") return Closure::already_closed;
        // Only a run in "accepted" or "running" is closed. One that reached "completed" in the
        // meantime keeps that state and the cancel is refused.
        if (state != "accepted" && state != "running") return Closure::nothing;
        auto closed = agent_store::close_delegated_child_run(txn->conn(), run_id, *env,
                                                             agent_store::DelegatedCloseMode::cancel);
        if (!closed) return std::unexpected(closed.error().text());
        // The close takes effect only with this commit; every earlier return leaves without
        // committing.
        if (auto c = txn->commit(); !c) return std::unexpected(agent_store::DelegationError::database(c.error()).text());
        return Closure::closed;
    };
    auto result = close();
    if (!result) return rejected("遗留 delegated run 收口失败:" + result.error());
    if (*result == Closure::nothing) return rejected(refused);
    // The caller reloads the card for the accepted answer.
    return TaskCenterAccepted{std::nullopt, request.request_id, request.task_id, "cancel", request.expected_revision,
                              std::nullopt};
}

// Loads the card afresh, compares revisions, then hands the action to its entry. A refusal is a
// normal result with a reason for the user; the error string is kept for failures such as a
// database error. The run port may be null and the wake function may be empty, and both are
// checked before use.
std::expected<TaskCenterActionOutcome, std::string> perform_task_center_action(
    db::Pool& pool, std::string_view space, const TaskCenterActionRequest& request, TaskCenterRunPort* runs,
    const std::function<void()>& wake_analysis_worker, const core::Clock& clock) {
    auto rejected = [](std::string reason) -> TaskCenterActionOutcome { return TaskCenterRejected{std::move(reason)}; };
    auto card = QM_TRY(load_task_center_item(pool, space, request.task_id));
    if (!card) return rejected("任务不存在或不属于当前 DataSpace");
    // Turns down a request made from an outdated card before any entry is called.
    if (card->action_revision != request.expected_revision) return rejected("任务 actionRevision 已变化,请刷新后重试");

    auto accepted_after_reload = [&](std::optional<std::string> operation_id)
        -> std::expected<TaskCenterActionOutcome, std::string> {
        // Reads the card again so that the answer shows the state after the action. If this read
        // fails, the caller gets an error although the action has already gone through.
        auto reloaded = QM_TRY(load_task_center_item(pool, space, request.task_id));
        return TaskCenterAccepted{std::move(reloaded), request.request_id, request.task_id, request.action,
                                  request.expected_revision, std::move(operation_id)};
    };
    // Shared by pause and resume of a job. It must be called only when the card has a job id,
    // which both callers check first.
    auto job_control = [&](analysis_jobs::AnalysisJobControlAction action)
        -> std::expected<TaskCenterActionOutcome, std::string> {
        auto principal = QM_TRY(db::resolve_host_principal(pool, space));
        analysis_jobs::AnalysisJobControlInput in;
        in.request_id = request.request_id;
        in.data_space_id = std::string(space);
        in.principal_id = principal;
        in.analysis_job_id = *card->job_id;
        // For a card with a job this is the job's revision, equal to the one the client sent.
        // Passing it on lets the control entry compare it with the job once more.
        in.expected_job_revision = card->action_revision;
        in.action = action;
        auto summary = analysis_jobs::submit_analysis_job_control_operation(pool, in, clock);
        if (!summary) return rejected("分析作业用户控制未被治理入口接受:" + std::string(summary.error().display_text()));
        return accepted_after_reload(summary->operation_id);
    };

    // A placeholder only: each branch below assigns its own result or returns.
    std::expected<TaskCenterActionOutcome, std::string> out = rejected("");
    const std::string& action = request.action;
    if (action == "pause") {
        // The job comes first even if the task also has a run, matching how status and actions are
        // chosen on the card.
        if (card->job_id) out = job_control(analysis_jobs::AnalysisJobControlAction::pause);
        else if (!card->run_id) out = rejected("任务没有活动 AgentRun,无法暂停");
        else if (card->delegated_child) out = rejected("delegated child 由 parent Pi sidecar 承载,没有独立暂停控制入口");
        else if (!runs) out = rejected("Agent Runtime 暂停未被治理入口接受:workbench run hub unavailable");
        else if (auto paused = runs->pause(*card->run_id); !paused) {
            out = rejected("Agent Runtime 暂停未被治理入口接受:" + paused.error());
        } else {
            out = accepted_after_reload(std::nullopt);
        }
    } else if (action == "resume") {
        // Only jobs can be resumed here. A paused workbench run goes on through the workbench,
        // using the resume handle on its card.
        if (card->job_id) out = job_control(analysis_jobs::AnalysisJobControlAction::resume);
        else out = rejected("AgentRun 恢复必须由 Workbench Host 重建完整 ResumeInput,请从工作台继续");
    } else if (action == "cancel") {
        if (card->job_id) {
            // This entry takes the task's revision, unlike pause and resume, which pass the job's.
            // With task revision 3 and job revision 7 the request must carry 7 to pass the check
            // above, and 3 is handed on here.
            auto cancelled = analysis_jobs::cancel_analysis_job_through_fence(pool, space, *card->job_id,
                                                                              card->task_revision,
                                                                              core::now_rfc3339(clock));
            if (!cancelled) out = rejected("取消未被治理入口接受:" + cancelled.error().text());
            else out = accepted_after_reload(std::nullopt);
        } else if (!card->run_id) {
            out = rejected("该任务没有对应分析作业或活动 AgentRun,当前没有可用的取消治理入口");
        } else if (!runs) {
            out = rejected("Agent Runtime 取消未被治理入口接受:workbench run hub unavailable");
        } else if (auto cancelled = runs->cancel(*card->run_id); cancelled) {
            out = accepted_after_reload(std::nullopt);
        } else if (!runs->has_no_live_run(*card->run_id)) {
            // The run is still live, so the refusal stands; closing its record in the database
            // would contradict what is running.
            out = rejected("Agent Runtime 取消未被治理入口接受:" + cancelled.error());
        } else {
            // Nothing live drives this run any more, so its record may be closed directly if it
            // turns out to be a delegated one.
            out = close_leftover_delegated_run(pool, space, *card, request, cancelled.error(), *runs);
            // The closing function answers without a card, so an acceptance is replaced by one
            // with the reloaded card. A rejection passes through unchanged.
            if (out && std::holds_alternative<TaskCenterAccepted>(*out)) out = accepted_after_reload(std::nullopt);
        }
    } else if (action == "retry") {
        out = rejected("失败任务必须在材料页按当前 reasonCode 与精确 unit refs 重试");
    } else if (action == "dismiss") {
        const auto& offered = card->available_actions;
        // Checked against the freshly loaded card, not the client's copy. The other actions are
        // not compared with the offered list; their own branches and entries decide.
        if (std::find(offered.begin(), offered.end(), "dismiss") == offered.end()) {
            out = rejected("该任务仍有可操作的分析作业,请先暂停或取消后再清除");
        } else {
            auto conn = pool.acquire();
            if (!conn) return std::unexpected("清除任务卡片失败:" + conn.error().text());
            // Only hides the card: a row is added for the list query to filter on, and the task,
            // job and run stay as they are. Dismissing twice is accepted and keeps the first time
            // stamp.
            auto n = (*conn)->execute("INSERT INTO task_center_dismissals (task_id, data_space_id, dismissed_at) "
                                      "VALUES (?1, ?2, ?3) ON CONFLICT (task_id, data_space_id) DO NOTHING",
                                      request.task_id, std::string(space), core::now_rfc3339(clock));
            if (!n) return std::unexpected("清除任务卡片失败:" + n.error().text());
            // No reload here, since the card has just left the list; the answer carries a null
            // task.
            out = TaskCenterAccepted{std::nullopt, request.request_id, request.task_id, request.action,
                                     request.expected_revision, std::nullopt};
        }
    } else {
        out = rejected("未知任务操作:" + action);
    }
    // Wakes the worker only after an accepted resume, which here means a job, since a resume
    // without one is refused above. Pause and cancel do not wake it.
    if (out && action == "resume" && std::holds_alternative<TaskCenterAccepted>(*out) && wake_analysis_worker) {
        wake_analysis_worker();
    }
    return out;
}

}  // namespace qm::run_control
