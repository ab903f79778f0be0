// The schema migrations: the compiled list, the ledger `_schema_migrations`,
// the staged run that brings a database up to the list, the realignment of
// checksums that drifted without a change of meaning, and the seeds of the
// administrative procedure types.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/time.h"
#include "foundation/db/connection.h"
#include "foundation/db/database.h"
#include "foundation/db/pool.h"

namespace qm::db {

using MigrationChecksum = std::array<std::uint8_t, 48>;  // SHA-384 of the SQL as stored

// One forward-only script. The views point at storage that outlives the
// record (the embedded scripts, or a test's own strings).
struct Migration {
    std::int64_t version = 0;
    std::string_view description;
    std::string_view sql;  // CR LF line ends in the compiled list
    MigrationChecksum checksum{};

    // A record whose checksum is computed from `sql`.
    static Migration make(std::int64_t version, std::string_view description, std::string_view sql);
};

// The compiled list, in ascending version order, built once from the
// embedded scripts.
std::span<const Migration> compiled_migrations();

// The list must ascend strictly; the error names the first offending pair.
std::expected<void, std::string> check_migration_order(std::span<const Migration> list);

// The records that a run applies and checks, in list order. Ledger versions
// outside the selection fail the run unless `ignore_missing` is set.
struct MigrationSelection {
    std::vector<Migration> migrations;
    bool ignore_missing = false;
};

MigrationSelection migrations_before(std::int64_t limit);   // version < limit
MigrationSelection migrations_through(std::int64_t limit);  // version <= limit
MigrationSelection migrations_before(std::span<const Migration> list, std::int64_t limit);
MigrationSelection migrations_through(std::span<const Migration> list, std::int64_t limit);
MigrationSelection whole_migration_list(std::span<const Migration> list);

// Applied only on a connection whose foreign-key enforcement is off.
inline constexpr std::array<std::int64_t, 1> V5_FOREIGN_KEYS_OFF_MIGRATIONS{124};
// Realigned to the list's checksum whatever the stored value is.
inline constexpr std::array<std::int64_t, 6> KNOWN_CHECKSUM_DRIFT_VERSIONS{4, 6, 8, 12, 13, 126};
// `case_files` is repaired after the versions below this one are applied.
inline constexpr std::int64_t kCaseFilesRepairBeforeVersion = 125;

inline constexpr std::string_view kMigrationLedgerTable = "_schema_migrations";

// The failure of one migration run.
//   Modified          "migration {v} was previously applied but has been modified"
//   PartiallyApplied  "migration {v} is partially applied; fix and remove row from `_schema_migrations` table"
//   Execute           "while executing migration {v}: {driver text}"
//   Database          "while executing migrations: {driver text}"
//   Missing           "migration {v} was previously applied but is missing in the resolved migrations"
struct MigrationRunError {
    enum class Kind { Modified, PartiallyApplied, Execute, Database, Missing };
    Kind kind = Kind::Database;
    std::int64_t version = 0;
    std::string detail;  // the driver text, for Execute and Database

    std::string text() const;
};

// Applies a selection on one connection: creates the ledger if missing,
// refuses a partially applied row, compares the checksums of applied
// versions, and applies each missing one in its own BEGIN IMMEDIATE
// transaction together with its ledger row (`execution_time` -1), then
// records the elapsed nanoseconds after the commit.
std::expected<void, MigrationRunError> run_migrations(Connection& conn, const MigrationSelection& selection);
// The same on one pooled connection held for the whole run.
std::expected<void, MigrationRunError> run_migrations(Pool& pool, const MigrationSelection& selection);

// True when `stored` is the SHA-384 of `sql` with LF line ends, or with CR LF
// line ends; never for a checksum that is not 48 bytes long.
bool checksum_matches_across_line_endings(std::string_view sql, std::span<const std::uint8_t> stored);

// Rewrites stored checksums of known drift versions, and those that differ
// from the list's only in line ends, to the list's value, logging each one.
std::expected<void, V5BootstrapError> realign_migration_checksums(Pool& pool, std::span<const Migration> list);

// Applies the list through `version` on a connection with foreign keys off:
// a dedicated connection to the file, or for an in-memory database a pool
// connection switched off and on again around the run.
std::expected<void, V5BootstrapError> run_fk_off_migration_span(Pool& pool, std::span<const Migration> list,
                                                                std::int64_t version);
std::expected<void, V5BootstrapError> run_fk_off_migration_span(Pool& pool);

// The staged run: realignment (when a ledger exists), the versions below each
// foreign-keys-off version, that version with foreign keys off, the versions
// below 125, the first `case_files` repair, then the whole list. Ledger
// versions the list does not know are left alone.
std::expected<void, V5BootstrapError> run_v5_migrations(Pool& pool, std::span<const Migration> list);
std::expected<void, V5BootstrapError> run_v5_migrations(Pool& pool);

// --- procedure type registry seeds -------------------------------------------------

struct ProcedureTypeEntry {
    std::string id;
    std::string domain;
    std::string display_name;
};

//   InvalidEntry   "程序类型注册项的 id、domain 与显示名均不能为空"
//   NotRegistered  "程序类型未注册：{id}"
//   Database       "程序类型注册表数据库失败：{driver text}"
struct ProcedureTypeRegistryError {
    enum class Kind { InvalidEntry, NotRegistered, Database };
    Kind kind = Kind::InvalidEntry;
    std::string detail;  // the id, or the driver text

    std::string text() const;
};

inline const std::array<ProcedureTypeEntry, 4> ADMINISTRATIVE_PROCEDURE_TYPES{{
    {"administrative_trial_first", "administrative", "行政一审"},
    {"administrative_trial_second", "administrative", "行政二审"},
    {"administrative_retrial", "administrative", "行政再审"},
    {"administrative_retrial_review", "administrative", "行政再审审查"},
}};

// Id, domain and display name must each be non-blank once trimmed.
std::expected<void, ProcedureTypeRegistryError> validate_procedure_type_entry(const ProcedureTypeEntry& entry);
// Makes sure the registry holds the entry: inserts it unless its id exists,
// then reads it back; a stored row with other values is refused, never
// overwritten.
std::expected<void, ProcedureTypeRegistryError> register_procedure_type(
    Connection& conn, const ProcedureTypeEntry& entry, const core::Clock& clock = core::system_clock_instance());
std::expected<void, ProcedureTypeRegistryError> register_procedure_type(
    Pool& pool, const ProcedureTypeEntry& entry, const core::Clock& clock = core::system_clock_instance());
std::expected<void, V5BootstrapError> seed_administrative_procedure_types(
    Pool& pool, const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::db
