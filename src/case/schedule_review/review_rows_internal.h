// Private to the two reviews and their lists: statements whose failures are
// the coded error "database".
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/db/database.h"
#include "case/schedule_review/review_facts.h"

namespace qm::schedule_review::detail {

// A column by its name.
template <class T>
Reviewed<T> column(const db::Statement& s, std::string_view name) {
    // The lookup goes by name, so a SELECT may order its columns freely but must give each one
    // read here exactly the name asked for, by alias where needed. A name the statement lacks
    // comes back as a "database" error.
    const auto index = s.column_index(name);
    if (!index) return std::unexpected(database_error(db::DbError::other(fmt::format("缺少列 {}", name))));
    auto v = s.get<T>(*index);
    if (!v) return std::unexpected(database_error(v.error()));
    return std::move(*v);
}

// Turns the connection's own error into a CodedError, so that callers can pass failures up under
// one error type.
template <class... Args>
Reviewed<db::Statement> query(db::Connection& c, std::string_view sql, const Args&... args) {
    auto stmt = c.query(sql, args...);
    if (!stmt) return std::unexpected(database_error(stmt.error()));
    return std::move(*stmt);
}

// Hands back the number that the connection's execute returns, so a caller can test how a write
// went.
template <class... Args>
Reviewed<int64_t> execute(db::Connection& c, std::string_view sql, const Args&... args) {
    auto changed = c.execute(sql, args...);
    if (!changed) return std::unexpected(database_error(changed.error()));
    return *changed;
}

// True while a row stands ready to be read, false once the rows have run out; each_row ends its
// loop on that false.
inline Reviewed<bool> step(db::Statement& s) {
    auto row = s.step();
    if (!row) return std::unexpected(database_error(row.error()));
    return *row;
}

// The first column of the one row of `sql`.
template <class... Args>
Reviewed<int64_t> count(db::Connection& c, std::string_view sql, const Args&... args) {
    auto stmt = query(c, sql, args...);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = step(*stmt);
    if (!row) return std::unexpected(std::move(row.error()));
    // No row is an error here, not a zero. An aggregate such as COUNT(*) without GROUP BY gives
    // one row even when nothing matches, so it passes. Further rows are not looked at.
    if (!*row) return std::unexpected(database_error(db::DbError::row_not_found()));
    return stmt->column_int64(0);
}

// Runs `sql` (bound to the data space and the case) on a pooled connection
// of its own and hands every row to `each`.
template <class Each>
Reviewed<void> each_row(db::Pool& pool, std::string_view sql, std::string_view space, std::string_view case_id,
                        Each each) {
    // The connection stays taken until the last row has been handled, so an `each` that acquires
    // from the same pool needs a second one meanwhile.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(database_error(conn.error()));
    auto stmt = query(conn->get(), sql, space, case_id);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    while (true) {
        auto row = step(*stmt);
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        // An error from `each` ends the walk at once and is returned unchanged. What `each` has
        // gathered by then is incomplete, and the caller must drop it.
        if (auto done = each(*stmt); !done) return done;
    }
    return {};
}

// (owner_id, evidence_anchor_id) rows in the order of `sql`.
inline Reviewed<std::vector<std::pair<std::string, std::string>>> owner_rows(db::Pool& pool, std::string_view sql,
                                                                             std::string_view space,
                                                                             std::string_view case_id) {
    // Filled through the lambda's reference and returned only after the whole walk succeeded.
    std::vector<std::pair<std::string, std::string>> rows;
    auto done = each_row(pool, sql, space, case_id, [&](const db::Statement& s) -> Reviewed<void> {
        auto owner = column<std::string>(s, "owner_id");
        if (!owner) return std::unexpected(std::move(owner.error()));
        auto anchor = column<std::string>(s, "evidence_anchor_id");
        if (!anchor) return std::unexpected(std::move(anchor.error()));
        rows.emplace_back(std::move(*owner), std::move(*anchor));
        return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return rows;
}

}  // namespace qm::schedule_review::detail
