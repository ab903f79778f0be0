// The governed side of a purge: the one-time authorization and the frozen
// workbench scope that open the delete guards of the append-only tables for
// exactly the purged rows, the two workbench deletion lists, and the
// self-check that ends a standalone purge. Everything runs on the caller's
// open write transaction; nothing here commits or rolls back.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/db/connection.h"

namespace qm::recycle_bin {

// One `case_purge_authorizations` row (policy version 1, created now).
std::expected<void, std::string> insert_purge_authorization(db::Connection& txn, std::string_view authorization_id,
                                                            std::string_view data_space_id,
                                                            std::string_view subject_id,
                                                            std::string_view subject_kind,
                                                            std::string_view principal_id);

// The rows of other features tied to the frozen workbench subjects.
std::expected<void, std::string> delete_workbench_satellite_rows(db::Connection& txn,
                                                                 std::string_view authorization_id);
// The workbench and agent-runtime rows of the frozen subjects, children
// first.
std::expected<void, std::string> delete_case_workbench_rows(db::Connection& txn, std::string_view authorization_id);

// The end of a standalone purge: what the caller does with the answer.
struct StandaloneFinish {
    enum class Kind { Passed, Refused, Failed };
    Kind kind = Kind::Passed;
    std::string text;  // Refused and Failed
};
StandaloneFinish finish_standalone_purge(db::Connection& txn, std::string_view authorization_id,
                                         std::string_view operation);

// Runs `sql` with `value` bound to every placeholder; the count of changed
// rows.
db::DbResult<int64_t> execute_binding_each(db::Connection& txn, std::string_view sql, std::string_view value);

// The number of rows of `pragma_foreign_key_check`.
db::DbResult<int64_t> count_foreign_key_violations(db::Connection& txn);

}  // namespace qm::recycle_bin
