// Agent sessions and the tasks runs are tracked under, with the
// compare-and-set of a task's state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_store/agent_store.h"
#include "foundation/db/connection.h"

namespace qm::agent_store {

// Declares the task states, the records passed in and out, and the operations on a connection the
// caller supplies. Callers create a task, keep the revision they read, and hand it back to
// transition_agent_task, which refuses a stale one.
enum class AgentTaskState { pending, running, completed, failed, cancelled };
std::string_view task_state_text(AgentTaskState s);
std::optional<AgentTaskState> parse_task_state(std::string_view text);

// Carries no state, revision or times, because create_agent_task sets those itself.
struct NewAgentTask {
    std::string id, data_space_id;
    std::optional<std::string> parent_task_id;
    std::string title;
};
struct AgentTask {
    std::string id, data_space_id;
    std::optional<std::string> parent_task_id;
    std::string title;
    AgentTaskState state = AgentTaskState::pending;
    // Rises by one with each successful transition; pass it back as expected_revision.
    int64_t revision = 0;
    std::string created_at, updated_at;
};
struct NewAgentSession {
    std::string id, data_space_id;
    std::optional<std::string> conversation_id;
};

RepoResult<void> create_agent_session(db::Connection& conn, const NewAgentSession& session);
RepoResult<AgentTask> create_agent_task(db::Connection& conn, const NewAgentTask& task);
RepoResult<AgentTask> read_agent_task(db::Connection& conn, std::string_view task_id);
struct TaskStateRevision {
    // The stored word, not checked against AgentTaskState; use parse_task_state to get the enum.
    std::string state;
    int64_t revision = 0;
};
// None when the task does not exist.
RepoResult<std::optional<TaskStateRevision>> read_agent_task_state(db::Connection& conn, std::string_view task_id);
RepoResult<AgentTask> transition_agent_task(db::Connection& conn, std::string_view task_id, int64_t expected_revision,
                                            AgentTaskState target);

}  // namespace qm::agent_store
