// Reading every row of one statement.
#pragma once

#include <string_view>
#include <utility>

#include "foundation/db/connection.h"
#include "foundation/db/pool.h"

namespace qm::db {

// Runs `sql` with `args` and hands each row to `read`, in order.
template <class F, class... Args>
DbResult<void> each_row(Connection& conn, std::string_view sql, F&& read, const Args&... args) {
    auto st = conn.query(sql, args...);
    if (!st) return std::unexpected(st.error());
    for (;;) {
        auto step = st->step();
        if (!step) return std::unexpected(step.error());
        if (!*step) return {};
        read(*st);
    }
}

// The same on a connection of the pool.
template <class F, class... Args>
DbResult<void> each_row(Pool& pool, std::string_view sql, F&& read, const Args&... args) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    return each_row(conn->get(), sql, std::forward<F>(read), args...);
}

}  // namespace qm::db
