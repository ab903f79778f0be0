// The program's own scalar SQL functions. They belong to a connection, not to
// the file, so every connection of the business database registers them
// before its first statement: guard triggers call them on every write.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/db/connection.h"

namespace qm::db {

// Registers, in this order: quillmark_sha256_hex(value),
// quillmark_projection_logical_key(table_name, payload_json) and
// quillmark_prelink_relative_path(unit_ref). Stops at the first failure with
// "register <name> failed with SQLite code <n>". Must run while no statement
// is active on the connection.
DbResult<void> register_sqlite_functions(Connection& conn);

// The logical key of one case overview projection row: "<table>:<sha256 hex>"
// of its key fields (or of the payload itself when no key field holds a
// value). The row writer uses this too, so both sides key rows identically.
// The error is the message the SQL function fails with.
std::expected<std::string, std::string> projection_logical_key(std::string_view table_name,
                                                               std::string_view payload_json);

// The relative path inside a pre-link unit reference
// ("unit:prelink:" + unpadded URL-safe Base64), or nullopt when the text is
// not one or holds no path.
std::optional<std::string> prelink_relative_path(std::string_view unit_ref);

}  // namespace qm::db
