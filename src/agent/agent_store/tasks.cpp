// Agent sessions and tasks.
#include "agent/agent_store/agent_store.h"
#include "agent/agent_store/store_internal.h"
#include "agent/agent_store/tasks.h"

namespace qm::agent_store {

using detail::blank;
using detail::db_error;
using Kind = RuntimeRepositoryError::Kind;

// Stores sessions and tasks through SQL on the caller's connection. No transaction is opened here,
// so the caller decides what commits together. A task starts as pending at revision 0, and
// transition_agent_task moves it on only if the caller's expected revision still matches the
// stored one, raising it by one. Full reads go through read_task_row, which turns the stored state
// text back into the enum, and database failures leave through db_error.
std::string_view task_state_text(AgentTaskState s) {
    switch (s) {
        case AgentTaskState::pending: return "pending";
        case AgentTaskState::running: return "running";
        case AgentTaskState::completed: return "completed";
        case AgentTaskState::failed: return "failed";
        case AgentTaskState::cancelled: return "cancelled";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "pending";
}

// Exact, case-sensitive inverse of task_state_text: "Running" gives none. A new state needs a line
// in both functions, or rows holding it will read back as corrupt.
std::optional<AgentTaskState> parse_task_state(std::string_view t) {
    if (t == "pending") return AgentTaskState::pending;
    if (t == "running") return AgentTaskState::running;
    if (t == "completed") return AgentTaskState::completed;
    if (t == "failed") return AgentTaskState::failed;
    if (t == "cancelled") return AgentTaskState::cancelled;
    return std::nullopt;
}

RepoResult<void> create_agent_session(db::Connection& conn, const NewAgentSession& s) {
    if (blank(s.id) || blank(s.data_space_id)) return std::unexpected(RuntimeRepositoryError::of(Kind::InvalidSession));
    // ?4 is used twice, so a new session's created_at and updated_at are identical.
    QM_TRY_MAP(conn.execute("INSERT INTO agent_sessions (id, data_space_id, conversation_id, state, revision, "
                            "created_at, updated_at) VALUES (?1, ?2, ?3, 'active', 0, ?4, ?4)",
                            s.id, s.data_space_id, s.conversation_id, detail::now()),
               db_error);
    return {};
}

RepoResult<AgentTask> create_agent_task(db::Connection& conn, const NewAgentTask& t) {
    // Only presence is checked here. The parent id is passed to the database as given, null for a
    // task without a parent.
    if (blank(t.id) || blank(t.data_space_id) || blank(t.title))
        return std::unexpected(RuntimeRepositoryError::of(Kind::InvalidTask));
    // Taken once, because the row and the returned task must show the same time.
    const std::string ts = detail::now();
    QM_TRY_MAP(conn.execute("INSERT INTO agent_tasks (id, data_space_id, parent_task_id, title, state, revision, "
                            "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'pending', 0, ?5, ?5)",
                            t.id, t.data_space_id, t.parent_task_id, t.title, ts),
               db_error);
    // Built from the arguments without reading the row back, so the state and revision here must
    // agree with the literals in the INSERT.
    return AgentTask{t.id, t.data_space_id, t.parent_task_id, t.title, AgentTaskState::pending, 0, ts, ts};
}

namespace {

// None when there is no row.
RepoResult<std::optional<AgentTask>> read_task_row(db::Connection& conn, std::string_view id, bool check_times) {
    // The column indexes below follow the order of this SELECT list.
    auto stmt = QM_TRY_MAP(conn.prepare("SELECT id, data_space_id, parent_task_id, title, state, revision, created_at, "
                                        "updated_at FROM agent_tasks WHERE id = ?1"),
                           db_error);
    QM_TRY_MAP(stmt.bind(1, id), db_error);
    if (!QM_TRY_MAP(stmt.step(), db_error)) return std::optional<AgentTask>{};
    AgentTask t;
    t.id = stmt.column_text(0);
    t.data_space_id = stmt.column_text(1);
    // A null parent stays none instead of becoming an empty string.
    if (!stmt.column_is_null(2)) t.parent_task_id = stmt.column_text(2);
    t.title = stmt.column_text(3);
    const std::string state = stmt.column_text(4);
    auto parsed = parse_task_state(state);
    if (!parsed) return std::unexpected(RuntimeRepositoryError::corrupt("unknown task state " + state));
    t.state = *parsed;
    t.revision = stmt.column_int64(5);
    t.created_at = stmt.column_text(6);
    t.updated_at = stmt.column_text(7);
    // Both times must parse as RFC 3339, yet the stored text is returned unchanged.
    // transition_agent_task skips this on its first read and applies it to the row it returns.
    if (check_times) {
        for (const auto* ts : {&t.created_at, &t.updated_at}) {
            if (auto p = core::parse_rfc3339_detailed(*ts); !p)
                return std::unexpected(RuntimeRepositoryError::corrupt(p.error().text()));
        }
    }
    return std::optional<AgentTask>(std::move(t));
}

// Must agree with allowed(), which offers no way out of these three states.
bool terminal(AgentTaskState s) {
    return s == AgentTaskState::completed || s == AgentTaskState::failed || s == AgentTaskState::cancelled;
}

// A pending task cannot jump to completed; it has to run first. Staying in the same state is
// refused too.
bool allowed(AgentTaskState from, AgentTaskState to) {
    if (from == AgentTaskState::pending)
        return to == AgentTaskState::running || to == AgentTaskState::failed || to == AgentTaskState::cancelled;
    if (from == AgentTaskState::running)
        return to == AgentTaskState::completed || to == AgentTaskState::failed || to == AgentTaskState::cancelled;
    return false;
}

}  // namespace

RepoResult<AgentTask> read_agent_task(db::Connection& conn, std::string_view task_id) {
    auto row = QM_TRY(read_task_row(conn, task_id, true));
    if (!row) return std::unexpected(RuntimeRepositoryError::of(Kind::NotFound));
    return std::move(*row);
}

// Returns the state as stored, without parsing, so an unknown word is passed on where
// read_agent_task would report corruption.
RepoResult<std::optional<TaskStateRevision>> read_agent_task_state(db::Connection& conn, std::string_view task_id) {
    auto stmt = QM_TRY_MAP(conn.prepare("SELECT state, revision FROM agent_tasks WHERE id = ?1"), db_error);
    QM_TRY_MAP(stmt.bind(1, task_id), db_error);
    if (!QM_TRY_MAP(stmt.step(), db_error)) return std::optional<TaskStateRevision>{};
    return std::optional<TaskStateRevision>(TaskStateRevision{stmt.column_text(0), stmt.column_int64(1)});
}

RepoResult<AgentTask> transition_agent_task(db::Connection& conn, std::string_view task_id, int64_t expected_revision,
                                            AgentTaskState target) {
    auto row = QM_TRY(read_task_row(conn, task_id, false));
    if (!row) return std::unexpected(RuntimeRepositoryError::of(Kind::NotFound));
    // Checked before the state, so a stale caller learns of the conflict first: expecting 3 when
    // the row is at 4 gives conflict(3, 4), even if the task has already ended.
    if (row->revision != expected_revision)
        return std::unexpected(RuntimeRepositoryError::conflict(expected_revision, row->revision));
    if (terminal(row->state)) return std::unexpected(RuntimeRepositoryError::of(Kind::TerminalTask));
    if (!allowed(row->state, target)) return std::unexpected(RuntimeRepositoryError::of(Kind::InvalidTaskTransition));
    // The revision is tested again in the WHERE clause, so a change made since the read above
    // leaves zero rows updated and is not overwritten.
    const int64_t changed = QM_TRY_MAP(
        conn.execute("UPDATE agent_tasks SET state = ?1, revision = revision + 1, updated_at = ?2 "
                     "WHERE id = ?3 AND revision = ?4",
                     task_state_text(target), detail::now(), task_id, expected_revision),
        db_error);
    if (changed == 1) {
        // Read again so that the caller gets the stored time and the new revision, which it needs
        // for its next transition.
        auto after = QM_TRY(read_task_row(conn, task_id, true));
        if (!after) return std::unexpected(RuntimeRepositoryError::database(db::DbError::row_not_found()));
        return std::move(*after);
    }
    // No row matched, so the current revision is fetched to tell the caller what it lost to.
    auto stmt = QM_TRY_MAP(conn.prepare("SELECT revision FROM agent_tasks WHERE id = ?1"), db_error);
    QM_TRY_MAP(stmt.bind(1, task_id), db_error);
    QM_TRY_MAP(stmt.step_row(), db_error);
    return std::unexpected(RuntimeRepositoryError::conflict(expected_revision, stmt.column_int64(0)));
}

}  // namespace qm::agent_store
