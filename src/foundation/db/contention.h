// Whether a database failure is passing contention, worth trying again later
// rather than reporting.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>

#include "foundation/db/connection.h"

namespace qm::db {

// SQLite busy or locked (any extended form, or its message says so), or no
// connection from the pool within its wait.
inline bool is_contention(const DbError& error) {
    if (error.kind == DbError::Kind::PoolTimedOut || error.is_busy()) return true;
    if (error.kind != DbError::Kind::Sqlite) return false;
    std::string message = error.message;
    std::transform(message.begin(), message.end(), message.begin(), [](unsigned char c) { return std::tolower(c); });
    return message.find("database is locked") != std::string::npos || message.find("busy") != std::string::npos;
}

}  // namespace qm::db
