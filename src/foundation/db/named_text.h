// Reading one text column of the current result row by its name.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "foundation/core/utf8.h"
#include "foundation/db/connection.h"

namespace qm::db {

// The column is found by its exact name wherever the query puts it. NULL
// reads as the empty text; an integer, real or blob is not turned into
// text, and stored text must be UTF-8: either is an error naming the column.
inline DbResult<std::string> named_text_or_empty(const Statement& row, std::string_view name) {
    const auto index = row.column_index(name);
    if (!index) return std::unexpected(DbError{DbError::Kind::Decode, 0, "no column found for name: " + std::string(name)});
    const int type = row.column_type(*index);
    if (type == SQLITE_NULL) return std::string();
    if (type != SQLITE_TEXT)
        return std::unexpected(DbError{DbError::Kind::Decode, 0,
                                       "error occurred while decoding column \"" + std::string(name) +
                                           "\": mismatched types; expected TEXT"});
    std::string text = row.column_text(*index);
    if (!core::is_valid_utf8(text))
        return std::unexpected(DbError{DbError::Kind::Decode, 0,
                                       "error occurred while decoding column \"" + std::string(name) +
                                           "\": invalid utf-8 sequence"});
    return text;
}

}  // namespace qm::db
