// A statement prepared and bound in one call.
#pragma once

#include <string_view>

#include "db/connection.h"

namespace qm::overview_projection::sql {

// Prepares the text and binds the arguments to positions 1, 2, 3 in order; the first failed bind
// skips the rest and its error comes back instead of the statement.
template <class... Args>
db::DbResult<db::Statement> query(db::Connection& conn, std::string_view text, const Args&... args) {
    auto stmt = conn.prepare(text);
    if (!stmt) return std::unexpected(stmt.error());
    int index = 0;
    db::DbResult<void> bound;
    ((bound = bound ? stmt->bind(++index, args) : bound), ...);
    if (!bound) return std::unexpected(bound.error());
    return stmt;
}

}  // namespace qm::overview_projection::sql
