// The migration scripts compiled into the program.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace qm::db {

struct EmbeddedMigration {
    std::int64_t version;
    const char* description;
    const char* sql_begin;  // CR LF line ends, exactly as checksummed
    const char* sql_end;
    std::array<std::uint8_t, 48> checksum;  // SHA-384 of the SQL above, taken at build time

    std::string_view sql() const { return {sql_begin, static_cast<std::size_t>(sql_end - sql_begin)}; }
};

std::span<const EmbeddedMigration> embedded_migrations();

}  // namespace qm::db
