// Runs left open by the previous process cannot be resumed by this one: at
// start-up they are failed (a workbench turn's task with them), and the
// connector calls they may have left half done are marked for
// reconciliation.
#include <fmt/format.h>

#include "agent/agent_store/agent_store.h"
#include "agent/agent_store/runs.h"
#include "agent/agent_store/store_internal.h"
#include "foundation/base/diagnostic_log.h"

namespace qm::agent_store {

using detail::db_error;

namespace {

// Invocation kinds of the independent agent runner and its legal-data tools.
constexpr std::string_view kIndependentKinds[] = {"independent_pi", "web_recheck", "kb_curate"};

std::string independent_kind_list() {
    std::string list;
    for (auto k : kIndependentKinds) {
        if (!list.empty()) list += ',';
        list += fmt::format("'{}'", k);
    }
    return list;
}

}  // namespace

RepoResult<uint64_t> reconcile_live_runs(const db::V5Database& database) {
    const std::string kinds = independent_kind_list();
    auto txn = QM_TRY_MAP(db::begin_immediate_transaction(database), db_error);
    db::Connection& c = txn.conn();

    auto answered = QM_TRY_MAP(c.prepare("SELECT COUNT(*) FROM agent_runs r WHERE r.state IN ('accepted', 'running') "
                                         "AND EXISTS (SELECT 1 FROM agent_assistant_turns t WHERE t.run_id = r.id)"),
                               db_error);
    QM_TRY_MAP(answered.step_row(), db_error);
    const int64_t answered_count = answered.column_int64(0);
    answered.reset();

    const int64_t unknown = QM_TRY_MAP(
        c.execute("UPDATE connector_invocations SET state = 'unknown', updated_at = ?1 "
                  "WHERE state IN ('proposed', 'authorized', 'running') AND run_id IN ("
                  "SELECT id FROM agent_runs WHERE state IN ('accepted', 'running') AND json_valid(envelope_json) "
                  "AND json_extract(envelope_json, '$.invocation.kind') IN (" + kinds + "))",
                  detail::now()),
        db_error);
    // Every other run closed here ends its half-done connector calls too: no
    // process is left to finish them, so their outcome is unknown and their
    // credit reservations stay blocked for their month.
    QM_TRY_MAP(c.execute("UPDATE connector_invocations SET state = 'unknown', updated_at = ?1 "
                         "WHERE state IN ('proposed', 'authorized', 'running') AND run_id IN ("
                         "SELECT id FROM agent_runs WHERE state IN ('accepted', 'running'))",
                         detail::now()),
               db_error);
    // The task a workbench turn runs under fails with its run, so that it
    // is not left running with nothing behind it.
    QM_TRY_MAP(c.execute("UPDATE agent_tasks SET state = 'failed', revision = revision + 1, updated_at = ?1 "
                         "WHERE state IN ('pending', 'running') AND EXISTS (SELECT 1 FROM agent_runs r "
                         "WHERE r.state IN ('accepted', 'running') AND r.data_space_id = agent_tasks.data_space_id "
                         "AND json_valid(r.envelope_json) "
                         "AND json_extract(r.envelope_json, '$.invocation.kind') = 'interactive' "
                         "AND json_extract(r.envelope_json, '$.invocation.task_id') = agent_tasks.id)",
                         detail::now()),
               db_error);
    const int64_t failed = QM_TRY_MAP(
        c.execute("UPDATE agent_runs SET state = 'failed', updated_at = ?1 WHERE state IN ('accepted', 'running')",
                  detail::now()),
        db_error);
    QM_TRY_MAP(txn.commit(), db_error);

    if (failed > 0) {
        base::append_diagnostic_log_line(fmt::format(
            "[startup] 收殓 {} 条跨进程无法恢复的交互 run(其中 {} 条答案已产出、仅未收口)", failed, answered_count));
    }
    if (unknown > 0) {
        base::append_diagnostic_log_line(fmt::format("[startup] 独立 Agent 元典半截调用 {} 条归入 unknown(待对账)", unknown));
    }
    return static_cast<uint64_t>(failed);
}

}  // namespace qm::agent_store
