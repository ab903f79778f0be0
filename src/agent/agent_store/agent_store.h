// The agent runtime store: durable agent runs with their capability
// snapshots and skill-set references, run events, sessions and tasks,
// sub-agent delegation, the continuation queue, the ask-user requests, the
// built-in agents and the start-up reconciliation of runs left open by a
// previous process.
//
// Unless an operation says that it opens its own write transaction, it
// runs on the connection or the open "BEGIN IMMEDIATE" transaction of its
// caller and never commits or rolls back, so the caller's writes and the
// store's commit or roll back together.
//
// This header holds the store's error and its commands; the operations sit
// in one header per concern beside it:
//   runs.h                the capability snapshots, creating runs and moving
//                         their state, envelope validation, start-up
//                         reconciliation and the runtime's provenance
//   run_events.h          the events a run records
//   tasks.h               agent sessions and tasks
//   delegation.h          sub-agent runs
//   continuation_queue.h  follow-ups and resumptions waiting for a session
//   ask_user.h            the questions a run asks the lawyer
//   session_projection.h  the session view, its compactions
//   checkpoints.h         the legal-context checkpoint of a session
//   resume.h              resuming a paused run in a new epoch
//   builtin_agents.h      the built-in agents and their prompts
//   turn_helpers.h        small helpers of the turn-building code
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "case/case_domain/agent_records.h"
#include "foundation/core/json.h"
#include "foundation/db/connection.h"

namespace qm::commands {
class CommandTable;
}

namespace qm::agent_store {

using case_domain::AgentRunEnvelope;
using core::Json;

// ---------------------------------------------------------------------------
// The repository error

struct RuntimeRepositoryError {
    enum class Kind {
        Database,
        Serialization,
        NotFound,
        InvalidSnapshot,
        ImmutableSnapshotConflict,
        Conflict,
        TerminalTask,
        InvalidTaskTransition,
        InvalidTask,
        InvalidSession,
        InvalidRunEvent,
        CrossScope,
        Corrupt,
    };
    Kind kind = Kind::Database;
    std::string detail;  // the carried text, where the variant has one
    int64_t expected = 0, actual = 0;

    static RuntimeRepositoryError database(const db::DbError& e) { return {Kind::Database, e.text()}; }
    static RuntimeRepositoryError serialization(std::string t) { return {Kind::Serialization, std::move(t)}; }
    static RuntimeRepositoryError invalid_snapshot(std::string t) { return {Kind::InvalidSnapshot, std::move(t)}; }
    static RuntimeRepositoryError invalid_run_event(std::string t) { return {Kind::InvalidRunEvent, std::move(t)}; }
    static RuntimeRepositoryError corrupt(std::string t) { return {Kind::Corrupt, std::move(t)}; }
    static RuntimeRepositoryError conflict(int64_t expected, int64_t actual) {
        return {Kind::Conflict, {}, expected, actual};
    }
    static RuntimeRepositoryError of(Kind k) { return {k, {}}; }
    std::string text() const;
};

template <class T>
using RepoResult = std::expected<T, RuntimeRepositoryError>;

// ---------------------------------------------------------------------------
// Commands

void register_agent_store_commands(commands::CommandTable& table);

}  // namespace qm::agent_store
