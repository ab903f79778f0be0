// A statement prepared and bound in one call.
#pragma once

#include <string_view>

#include "foundation/db/connection.h"

namespace qm::overview_projection::sql {

template <class... Args>
db::DbResult<db::Statement> query(db::Connection& conn, std::string_view text, const Args&... args) {
    return conn.query(text, args...);
}

}  // namespace qm::overview_projection::sql
