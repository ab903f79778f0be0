// The first-start snapshot: the schema and seed rows that the whole migration
// chain and the start-up repairs leave in a new database, with the chain's
// ledger, written as one SQL script. A fresh, empty database gets it in one
// transaction instead of running the chain; every other database keeps
// running the chain. The build regenerates it from the chain and fails when
// the embedded copy differs.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "foundation/db/connection.h"
#include "foundation/db/database.h"
#include "foundation/db/pool.h"

namespace qm::db {

// The migration chain and the start-up repairs, in the order the start-up
// runs them (what a database that already exists goes through).
std::expected<void, V5BootstrapError> run_schema_chain(Pool& pool);

// The script that rebuilds what `conn` holds: the tables, their rows, the
// ledger (without its install times), the AUTOINCREMENT counters, then the
// indexes, views and triggers. The same database always gives the same text.
DbResult<std::string> make_schema_snapshot(Connection& conn);

// The snapshot compiled into the program.
std::string_view embedded_schema_snapshot();

// Applies `snapshot` in one BEGIN IMMEDIATE transaction when the database
// holds no schema object at all, and says whether it did. Foreign keys stay
// on: their check is deferred to the commit.
std::expected<bool, V5BootstrapError> apply_schema_snapshot_if_empty(Pool& pool, std::string_view snapshot);

}  // namespace qm::db
