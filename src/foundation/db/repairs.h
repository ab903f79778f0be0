// The start-up schema repairs: four parent tables (`case_files`,
// `remote_transport_conversations`, `premium_device_peers`, `agent_runs`)
// whose constraints can only change by a rebuild, which a migration cannot do
// while foreign keys are enforced. Each repair probes the schema, rebuilds
// on a connection with foreign keys off inside BEGIN IMMEDIATE when the shape
// is not the target one, and checks the result with foreign keys on. A
// database already in shape is left untouched.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/time.h"
#include "foundation/db/connection.h"
#include "foundation/db/database.h"
#include "foundation/db/pool.h"

namespace qm::db {

using RepairResult = std::expected<void, V5BootstrapError>;

// A transaction begun with "BEGIN IMMEDIATE" on a connection of its own
// (a repair or migration connection, where no WriteTxn applies). Dropped
// without a commit it rolls back.
class ImmediateTransaction {
public:
    static DbResult<ImmediateTransaction> begin(Connection& conn);
    ImmediateTransaction(ImmediateTransaction&& other) noexcept;
    ImmediateTransaction& operator=(ImmediateTransaction&&) = delete;
    ImmediateTransaction(const ImmediateTransaction&) = delete;
    ImmediateTransaction& operator=(const ImmediateTransaction&) = delete;
    ~ImmediateTransaction();

    DbResult<void> commit();
    void rollback();

private:
    explicit ImmediateTransaction(Connection& conn) : conn_(&conn) {}
    Connection* conn_;
};

// One row of the foreign-key check: the child table and the table it names.
struct ForeignKeyViolation {
    std::string table;
    std::string parent;
};

// Every violation of the whole database (or of one table), in the order the
// check reports them.
DbResult<std::vector<ForeignKeyViolation>> foreign_key_violations(Connection& conn,
                                                                   std::optional<std::string_view> table = std::nullopt);
// "child->parent, child->parent, ..."
std::string render_foreign_key_violations(std::span<const ForeignKeyViolation> rows);
// SchemaDamage "{label}发现 {n} 处外键悬空，数据库未进入业务 bootstrap：{rows}".
V5BootstrapError dangling_foreign_key_error(std::string_view label, std::span<const ForeignKeyViolation> rows);

// How the repair connection is set up and given back.
struct RepairConnectionOptions {
    // Register the program's SQL functions on a dedicated connection.
    bool register_functions = false;
    // For a borrowed pool connection: read "PRAGMA foreign_keys" back after
    // switching it on, and fail with this schema-damage text unless it is 1.
    std::optional<std::string> restore_failure_text;
};

using RepairBody = std::function<RepairResult(Connection&)>;

// Runs `body` on the repair connection: a dedicated connection to the main
// database file (never created here) with foreign keys off and the pool's
// busy timeout, closed afterwards; or, when the main database has no file
// name, a pool connection with foreign keys switched off for the body and on
// again after it. A pool connection whose foreign keys cannot be restored is
// closed, never returned to the pool. The body's failure wins.
RepairResult open_repair_connection(Pool& pool, const RepairConnectionOptions& options, const RepairBody& body);

// --- case_files --------------------------------------------------------------------

// Detection; rebuild when the shape is not the target one; then, after a
// rebuild, the foreign-key and quick checks on the pool.
RepairResult repair_case_files_schema(Pool& pool);
// The rebuild alone, on a repair connection; nothing of it commits on failure.
RepairResult rebuild_case_files(Connection& conn);

// --- remote_transport_conversations ---------------------------------------------------

RepairResult repair_remote_transport_conversations(Pool& pool);
std::expected<bool, V5BootstrapError> remote_transport_conversations_revision_scoped(Pool& pool);
RepairResult rebuild_remote_transport_conversations(Connection& conn);

// --- premium_device_peers --------------------------------------------------------------

RepairResult repair_premium_device_peers(Pool& pool);
std::expected<bool, V5BootstrapError> premium_device_peers_group_scoped(Pool& pool);
RepairResult rebuild_premium_device_peers(Connection& conn);

// --- agent_runs -------------------------------------------------------------------------

// The rebuild when the table lacks the `paused` state, then always
// complete_durable_paused_runs.
RepairResult repair_agent_runs_paused_state(Pool& pool, const core::Clock& clock = core::system_clock_instance());
RepairResult rebuild_agent_runs(Connection& conn);
// Puts the control-operation guard in its current form and moves the runs of
// paused sessions that stand at a matching checkpoint to `paused`.
RepairResult complete_durable_paused_runs(Pool& pool, const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::db
