// Reading every row of one statement, for the home board's sources.
#pragma once

#include <string_view>

#include "db/database.h"

namespace qm::home_board::detail {

// Runs `sql` with `args` and hands each row to `read`, in order.
template <class F, class... Args>
db::DbResult<void> each_row(db::Connection& conn, std::string_view sql, F&& read, const Args&... args) {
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
db::DbResult<void> each_row(db::Pool& pool, std::string_view sql, F&& read, const Args&... args) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    return each_row(conn->get(), sql, std::forward<F>(read), args...);
}

}  // namespace qm::home_board::detail
