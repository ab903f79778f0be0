// Small helpers the reads of this module share: a statement prepared and
// bound in one call, and optional columns as JSON.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "foundation/db/connection.h"

namespace qm::case_detail::detail {

template <class... Args>
db::DbResult<db::Statement> query(db::Connection& conn, std::string_view sql, const Args&... args) {
    return conn.query(sql, args...);
}

inline core::Json opt_text(const db::Statement& stmt, int index) {
    if (stmt.column_is_null(index)) return nullptr;
    return stmt.column_text(index);
}
inline core::Json opt_int(const db::Statement& stmt, int index) {
    if (stmt.column_is_null(index)) return nullptr;
    return stmt.column_int64(index);
}

}  // namespace qm::case_detail::detail
