/*
 * Brings a database up to the compiled list of migrations and seeds the administrative procedure
 * types. The ledger table is the shared state: every stage reads it to learn which versions are
 * applied, compares their checksums and adds a row for each script it runs. The staged run first
 * looks for a ledger that already matches the list, else realigns drifted checksums and works
 * upward through selections that each reach further than the last. Order matters, because a stage
 * refuses a checksum that has not been realigned, and some versions need foreign keys off or a
 * repaired table first.
 */
#include "foundation/db/migrate.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/error.h"
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "foundation/db/embedded_migrations.h"
#include "foundation/db/repairs.h"

namespace qm::db {

namespace {

using BootKind = V5BootstrapError::Kind;

// IF NOT EXISTS lets every run execute this without asking first. The primary key on `version`
// allows one row per migration.
constexpr std::string_view kCreateLedger = R"sql(CREATE TABLE IF NOT EXISTS _schema_migrations (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    success BOOLEAN NOT NULL,
    checksum BLOB NOT NULL,
    execution_time BIGINT NOT NULL
))sql";

std::vector<std::uint8_t> checksum_bytes(const MigrationChecksum& c) { return {c.begin(), c.end()}; }

// The lengths are compared first because std::equal reads as many bytes from `b` as `a` has: a
// stored blob of 20 bytes against a checksum of 48 is unequal without a read past either end.
bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Version 0 stands for no particular migration; the text built for this kind does not print it.
MigrationRunError run_database_error(const DbError& e) {
    return {MigrationRunError::Kind::Database, 0, e.text()};
}

// Keeps the list's order and leaves `ignore_missing` false. Only the records are copied; their
// description and SQL still view the list's storage.
MigrationSelection select_where(std::span<const Migration> list, auto keep) {
    MigrationSelection selection;
    for (const auto& m : list) {
        if (keep(m.version)) selection.migrations.push_back(m);
    }
    return selection;
}

// Runs one script and writes its ledger row inside the same transaction, so the two are committed
// together or not at all. The caller must have checked that the version is not in the ledger,
// since a second row would break the primary key.
std::expected<void, MigrationRunError> apply_migration(Connection& conn, const Migration& m) {
    const auto started = std::chrono::steady_clock::now();
    auto txn = QM_TRY_MAP(ImmediateTransaction::begin(conn), run_database_error);
    if (auto ran = conn.exec(m.sql); !ran) {
        // Rolled back by hand before the error is built, so the connection is out of the
        // transaction when the caller sees the failure.
        txn.rollback();
        return std::unexpected(MigrationRunError{MigrationRunError::Kind::Execute, m.version, ran.error().text()});
    }
    // The -1 is a placeholder: the time is not known until the commit has finished.
    QM_TRY_MAP(conn.execute("INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
                            "VALUES (?1, ?2, TRUE, ?3, -1)",
                            m.version, m.description, checksum_bytes(m.checksum)),
               run_database_error);
    QM_TRY_MAP(txn.commit(), run_database_error);
    // Covers the wait for the write lock, the script, the ledger insert and the commit.
    const int64_t elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
    // Runs after the commit, so a failure here reports an error although the migration is in
    // place. The next run finds the version applied and skips it, and its `execution_time` stays
    // -1.
    QM_TRY_MAP(conn.execute("UPDATE _schema_migrations SET execution_time = ?1 WHERE version = ?2", elapsed, m.version),
               run_database_error);
    return {};
}

// Every stage runs with ignore-missing set, so versions written by a newer
// build stay where they are.
std::expected<void, V5BootstrapError> run_stage(Pool& pool, MigrationSelection selection) {
    // Needed for the list's own versions as well: with 1 to 126 in the ledger, the stage below 124
    // selects none of the later ones and would otherwise fail with Missing at 124.
    selection.ignore_missing = true;
    if (auto ran = run_migrations(pool, selection); !ran) {
        return std::unexpected(V5BootstrapError{BootKind::Migration, ran.error().text()});
    }
    return {};
}

}  // namespace

// --- the list --------------------------------------------------------------------------

Migration Migration::make(std::int64_t version, std::string_view description, std::string_view sql) {
    // The checksum covers the bytes of `sql` exactly as given, line ends included. The caller
    // keeps both strings alive for as long as the record is used.
    return Migration{version, description, sql, core::sha384(sql)};
}

std::span<const Migration> compiled_migrations() {
    // Built once and never destroyed: the records view the embedded scripts,
    // whose checksums the build has already taken.
    static const std::vector<Migration>* list = [] {
        auto* out = new std::vector<Migration>();
        for (const auto& e : embedded_migrations()) out->push_back(Migration{e.version, e.description, e.sql(), e.checksum});
        return out;
    }();
    return *list;
}

// Compares each record with the one before it, so an empty or one-element list passes. Equal
// versions fail too: 4, 6, 6 gives "6 follows 6".
std::expected<void, std::string> check_migration_order(std::span<const Migration> list) {
    for (std::size_t i = 1; i < list.size(); ++i) {
        if (list[i].version <= list[i - 1].version) {
            return std::unexpected(fmt::format("migration list is not in ascending version order: {} follows {}",
                                               list[i].version, list[i - 1].version));
        }
    }
    return {};
}

// The limit itself is left out: from 123, 124, 125 a limit of 124 keeps 123.
MigrationSelection migrations_before(std::span<const Migration> list, std::int64_t limit) {
    return select_where(list, [limit](std::int64_t v) { return v < limit; });
}

// The limit itself is kept: from 123, 124, 125 a limit of 124 keeps 123 and 124.
MigrationSelection migrations_through(std::span<const Migration> list, std::int64_t limit) {
    return select_where(list, [limit](std::int64_t v) { return v <= limit; });
}

MigrationSelection whole_migration_list(std::span<const Migration> list) {
    return select_where(list, [](std::int64_t) { return true; });
}

MigrationSelection migrations_before(std::int64_t limit) { return migrations_before(compiled_migrations(), limit); }
MigrationSelection migrations_through(std::int64_t limit) { return migrations_through(compiled_migrations(), limit); }

// --- one run ---------------------------------------------------------------------------

std::string MigrationRunError::text() const {
    switch (kind) {
        case Kind::Modified: return fmt::format("migration {} was previously applied but has been modified", version);
        case Kind::PartiallyApplied:
            return fmt::format("migration {} is partially applied; fix and remove row from `{}` table", version,
                               kMigrationLedgerTable);
        case Kind::Execute: return fmt::format("while executing migration {}: {}", version, detail);
        case Kind::Database: return fmt::format("while executing migrations: {}", detail);
        case Kind::Missing:
            return fmt::format("migration {} was previously applied but is missing in the resolved migrations", version);
    }
    // Reached only for a value outside the enumerators, since each case above returns.
    return detail;
}

// Checks for an unfinished row and for missing versions before any script runs. Checksums are
// compared later, one by one in list order, so a mismatch at version 6 stops the run after an
// absent version 5 has already been applied and committed.
std::expected<void, MigrationRunError> run_migrations(Connection& conn, const MigrationSelection& selection) {
    QM_TRY_MAP(conn.exec(kCreateLedger), run_database_error);
    {
        // The lowest unfinished version is the one reported. This scope and the next end their
        // ledger reads before a migration opens its transaction.
        auto st = QM_TRY_MAP(
            conn.prepare("SELECT version FROM _schema_migrations WHERE success = false ORDER BY version LIMIT 1"),
            run_database_error);
        if (QM_TRY_MAP(st.step(), run_database_error)) {
            return std::unexpected(
                MigrationRunError{MigrationRunError::Kind::PartiallyApplied, st.column_int64(0), {}});
        }
    }
    // A snapshot taken before the loop; rows added by this run are not put into it, which is
    // enough as long as the selection names each version once.
    std::map<std::int64_t, std::vector<std::uint8_t>> applied;
    {
        auto st = QM_TRY_MAP(conn.prepare("SELECT version, checksum FROM _schema_migrations ORDER BY version"),
                             run_database_error);
        while (QM_TRY_MAP(st.step(), run_database_error)) applied.emplace(st.column_int64(0), st.column_blob(1));
    }
    // Looks from the ledger towards the selection: an applied version that the selection lacks is
    // an error. The map is sorted, so the lowest such version is named.
    if (!selection.ignore_missing) {
        std::set<std::int64_t> wanted;
        for (const auto& m : selection.migrations) wanted.insert(m.version);
        for (const auto& [version, checksum] : applied) {
            if (!wanted.contains(version)) {
                return std::unexpected(MigrationRunError{MigrationRunError::Kind::Missing, version, {}});
            }
        }
    }
    for (const auto& m : selection.migrations) {
        // An applied version is never run again; its checksum must still match, or the script has
        // changed since it ran.
        if (auto it = applied.find(m.version); it != applied.end()) {
            if (!same_bytes(it->second, m.checksum)) {
                return std::unexpected(MigrationRunError{MigrationRunError::Kind::Modified, m.version, {}});
            }
            continue;
        }
        // A failure ends the run but keeps the versions committed before it, so a later run
        // resumes at the first one still absent.
        QM_TRY(apply_migration(conn, m));
    }
    return {};
}

std::expected<void, MigrationRunError> run_migrations(Pool& pool, const MigrationSelection& selection) {
    auto conn = QM_TRY_MAP(pool.acquire(), run_database_error);
    return run_migrations(*conn, selection);
}

// --- checksum realignment -----------------------------------------------------------------

bool checksum_matches_across_line_endings(std::string_view sql, std::span<const std::uint8_t> stored) {
    // The length of a SHA-384 digest; no other length can match either form.
    if (stored.size() != 48) return false;
    std::string lf;
    lf.reserve(sql.size());
    // Brings every line end to LF first: both CR LF and a lone CR become one LF, so "a\r\nb\rc"
    // turns into "a\nb\nc".
    for (std::size_t i = 0; i < sql.size(); ++i) {
        if (sql[i] == '\r') {
            lf += '\n';
            if (i + 1 < sql.size() && sql[i + 1] == '\n') ++i;
        } else {
            lf += sql[i];
        }
    }
    if (same_bytes(stored, core::sha384(lf))) return true;
    std::string crlf;
    // An estimate that saves reallocations, not a limit: 1600 bytes reserve 1700, room for 100
    // line ends, and the string grows if there are more.
    crlf.reserve(lf.size() + lf.size() / 16);
    // No CR is left in `lf`, so each LF gains exactly one and none is doubled.
    for (char ch : lf) {
        if (ch == '\n') crlf += '\r';
        crlf += ch;
    }
    return same_bytes(stored, core::sha384(crlf));
}

// Compares each list entry with its ledger row and overwrites the stored checksum where the
// difference is an accepted one. It does not run the migration again. The ledger table must exist,
// as the query reads it directly, and each update stands alone, so a failure leaves the earlier
// ones in place.
std::expected<void, V5BootstrapError> realign_migration_checksums(Pool& pool, std::span<const Migration> list) {
    auto conn = QM_TRY_MAP(pool.acquire(), V5BootstrapError::database);
    // The ledger is read once, not once per version.
    std::map<std::int64_t, std::vector<std::uint8_t>> ledger;
    {
        auto st = QM_TRY_MAP(conn->prepare("SELECT version, checksum FROM _schema_migrations"),
                             V5BootstrapError::database);
        while (QM_TRY_MAP(st.step(), V5BootstrapError::database)) ledger.emplace(st.column_int64(0), st.column_blob(1));
    }
    for (const auto& m : list) {
        const auto found = ledger.find(m.version);
        // Not applied yet; the run that applies it will store the list's checksum.
        if (found == ledger.end()) continue;
        const std::vector<std::uint8_t>& stored = found->second;
        if (same_bytes(stored, m.checksum)) continue;
        // A known version is accepted whatever is stored, even a blob of the wrong length; the
        // others must pass the line-end comparison.
        const bool known = std::ranges::find(KNOWN_CHECKSUM_DRIFT_VERSIONS, m.version) != KNOWN_CHECKSUM_DRIFT_VERSIONS.end();
        const bool line_ends = checksum_matches_across_line_endings(m.sql, stored);
        if (!known && !line_ends) continue;  // the run that reaches this version refuses it
        QM_TRY_MAP(conn->execute("UPDATE _schema_migrations SET checksum = ?1 WHERE version = ?2",
                                 checksum_bytes(m.checksum), m.version),
                   V5BootstrapError::database);
        // Logged only once the update has succeeded. When both reasons hold, the known drift is
        // the one named.
        base::append_diagnostic_log_line(fmt::format("[db] 迁移 {} 校验值与内嵌不一致,已对齐({})", m.version,
                                                     known ? "已知非语义漂移,SQL 未变" : "换行口径漂移,SQL 未变"));
    }
    return {};
}

// --- the staged run ----------------------------------------------------------------------

namespace {

// True when the ledger holds every version of the selection (their checksums
// are compared by the run itself).
std::expected<bool, V5BootstrapError> ledger_holds_all(Pool& pool, const MigrationSelection& selection) {
    // Lets the caller find out whether a run would apply anything before it opens a special
    // connection. Success flags are not looked at here, as the run refuses unfinished rows itself.
    auto conn = QM_TRY_MAP(pool.acquire(), V5BootstrapError::database);
    {
        // Asking the schema first avoids preparing a query against a table that does not exist on
        // a new database.
        auto st = QM_TRY_MAP(
            conn->prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '_schema_migrations'"),
            V5BootstrapError::database);
        QM_TRY_MAP(st.step_row(), V5BootstrapError::database);
        // Without a ledger nothing has been applied, so only an empty selection is held in full.
        if (st.column_int64(0) == 0) return selection.migrations.empty();
    }
    std::set<std::int64_t> applied;
    auto st = QM_TRY_MAP(conn->prepare("SELECT version FROM _schema_migrations"), V5BootstrapError::database);
    while (QM_TRY_MAP(st.step(), V5BootstrapError::database)) applied.insert(st.column_int64(0));
    return std::ranges::all_of(selection.migrations, [&](const Migration& m) { return applied.contains(m.version); });
}

// True when every version of the list is in the ledger, applied in full and
// with the list's checksum, and no row of the ledger is marked unfinished:
// the staged run would then apply, realign and refuse nothing.
std::expected<bool, V5BootstrapError> ledger_confirms_whole_list(Pool& pool, std::span<const Migration> list) {
    // The caller must know that the ledger exists, because there is no check for the table here:
    // on a new database the prepare would fail.
    auto conn = QM_TRY_MAP(pool.acquire(), V5BootstrapError::database);
    std::map<std::int64_t, std::vector<std::uint8_t>> applied;
    auto st = QM_TRY_MAP(conn->prepare("SELECT version, success, checksum FROM _schema_migrations"),
                         V5BootstrapError::database);
    while (QM_TRY_MAP(st.step(), V5BootstrapError::database)) {
        // This holds for versions outside the list as well. Returning false sends the caller into
        // the stages, whose first run fails with PartiallyApplied.
        if (st.column_int64(1) == 0) return false;  // the stages report it
        applied.emplace(st.column_int64(0), st.column_blob(2));
    }
    // Walks the list and not the ledger, so finished rows of versions that the list does not know
    // do not change the answer.
    return std::ranges::all_of(list, [&](const Migration& m) {
        const auto found = applied.find(m.version);
        return found != applied.end() && same_bytes(found->second, m.checksum);
    });
}

}  // namespace

// Selects everything through `version`, but the staged run has applied the lower versions by then,
// so normally one script is left to run without foreign keys. Called alone on an empty database,
// it would run the whole span that way.
std::expected<void, V5BootstrapError> run_fk_off_migration_span(Pool& pool, std::span<const Migration> list,
                                                                std::int64_t version) {
    MigrationSelection selection = migrations_through(list, version);
    selection.ignore_missing = true;
    // With nothing left to apply, the checksums are compared on a pool
    // connection: a connection of its own would load the whole schema again.
    if (QM_TRY(ledger_holds_all(pool, selection))) return run_stage(pool, std::move(selection));
    // The scripts of the span only create triggers that call the SQL
    // functions, so the dedicated connection does without them.
    const RepairConnectionOptions options{.register_functions = false,
                                          .restore_failure_text = "fk-off migration span could not restore foreign keys"};
    // Foreign keys have to be off before the run starts: SQLite ignores a change of that setting
    // inside a transaction, and each migration opens its own. The overload taking a connection
    // keeps the run on this one; the pool overload would fetch another.
    return open_repair_connection(pool, options, [&](Connection& conn) -> RepairResult {
        if (auto ran = run_migrations(conn, selection); !ran) {
            return std::unexpected(V5BootstrapError{BootKind::Migration, ran.error().text()});
        }
        return {};
    });
}

std::expected<void, V5BootstrapError> run_fk_off_migration_span(Pool& pool) {
    // Covers the first listed version only, which is the whole array while it holds just 124.
    return run_fk_off_migration_span(pool, compiled_migrations(), V5_FOREIGN_KEYS_OFF_MIGRATIONS.front());
}

// Takes the short way out when the ledger already matches, else realigns and runs the stages in
// order. A failing stage ends the start, but what earlier stages committed stays, and the next
// call picks up from there.
std::expected<void, V5BootstrapError> run_v5_migrations(Pool& pool, std::span<const Migration> list) {
    // Checked before the database is touched, because runs follow list order: a list out of order
    // would apply a later script before one it builds on.
    if (auto ordered = check_migration_order(list); !ordered) {
        return std::unexpected(V5BootstrapError{BootKind::Migration, ordered.error()});
    }
    // On a new database the table is absent, and both functions that read it directly must then be
    // skipped. The scope gives the connection back before the stages ask the pool for their own.
    bool has_ledger = false;
    {
        auto conn = QM_TRY_MAP(pool.acquire(), V5BootstrapError::database);
        auto st = QM_TRY_MAP(
            conn->prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '_schema_migrations'"),
            V5BootstrapError::database);
        QM_TRY_MAP(st.step_row(), V5BootstrapError::database);
        has_ledger = st.column_int64(0) > 0;
    }
    // Every start after the first finds the whole list applied: one read of
    // the ledger confirms it, where the stages below would each read it again
    // to apply nothing. (The case_files repair between the stages matters
    // only before 125 runs; the start-up chain repairs it after this anyway.)
    if (has_ledger && QM_TRY(ledger_confirms_whole_list(pool, list))) return {};
    // Has to come before the stages: they compare the same checksums and would refuse a drifted
    // version as Modified.
    if (has_ledger) QM_TRY(realign_migration_checksums(pool, list));

    // For 124, the versions up to 123 run with the pool's usual settings, and then 124 alone is
    // left for the connection without foreign keys.
    for (std::int64_t version : V5_FOREIGN_KEYS_OFF_MIGRATIONS) {
        QM_TRY(run_stage(pool, migrations_before(list, version)));
        QM_TRY(run_fk_off_migration_span(pool, list, version));
    }
    // While 124 is in the loop above, this selects the same versions and only compares them again.
    // It makes sure that everything below 125 is in place before the repair, even if that array
    // changes.
    QM_TRY(run_stage(pool, migrations_before(list, kCaseFilesRepairBeforeVersion)));
    // Gives case_files the shape that the next version relies on.
    QM_TRY(repair_case_files_schema(pool));
    // Compares the versions already applied once more, then applies those from 125 on.
    return run_stage(pool, whole_migration_list(list));
}

std::expected<void, V5BootstrapError> run_v5_migrations(Pool& pool) { return run_v5_migrations(pool, compiled_migrations()); }

// --- procedure type seeds ------------------------------------------------------------------

std::string ProcedureTypeRegistryError::text() const {
    switch (kind) {
        case Kind::InvalidEntry: return "程序类型注册项的 id、domain 与显示名均不能为空";
        case Kind::NotRegistered: return "程序类型未注册：" + detail;
        case Kind::Database: return "程序类型注册表数据库失败：" + detail;
    }
    return detail;
}

namespace {

ProcedureTypeRegistryError registry_database_error(const DbError& e) {
    return {ProcedureTypeRegistryError::Kind::Database, e.text()};
}

}  // namespace

// Trimming is only for the test: a field of spaces counts as blank, and the entry itself is not
// changed.
std::expected<void, ProcedureTypeRegistryError> validate_procedure_type_entry(const ProcedureTypeEntry& entry) {
    if (core::trim_unicode_whitespace(entry.id).empty() || core::trim_unicode_whitespace(entry.domain).empty() ||
        core::trim_unicode_whitespace(entry.display_name).empty()) {
        return std::unexpected(ProcedureTypeRegistryError{ProcedureTypeRegistryError::Kind::InvalidEntry, {}});
    }
    return {};
}

// Inserts, then reads back and compares, so a new entry and an identical existing one both
// succeed. Domain and display name are trimmed before they are stored and compared; the id is used
// as given.
std::expected<void, ProcedureTypeRegistryError> register_procedure_type(Connection& conn, const ProcedureTypeEntry& entry,
                                                                        const core::Clock& clock) {
    QM_TRY(validate_procedure_type_entry(entry));
    const std::string_view domain = core::trim_unicode_whitespace(entry.domain);
    const std::string_view display_name = core::trim_unicode_whitespace(entry.display_name);
    // On an existing id the row keeps its values and its first `created_at`, and the comparison
    // below decides the outcome.
    QM_TRY_MAP(conn.execute("INSERT INTO procedure_type_registry (id, domain, display_name, created_at) "
                            "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(id) DO NOTHING",
                            entry.id, domain, display_name, core::now_rfc3339(clock)),
               registry_database_error);
    auto st = QM_TRY_MAP(conn.prepare("SELECT id, domain, display_name FROM procedure_type_registry WHERE id = ?"),
                         registry_database_error);
    QM_TRY_MAP(st.bind(1, entry.id), registry_database_error);
    // A row is expected here: either the insert made it or the id was there already.
    QM_TRY_MAP(st.step_row(), registry_database_error);
    // An existing type is never silently redefined.
    if (st.column_text(1) != domain || st.column_text(2) != display_name) {
        return std::unexpected(ProcedureTypeRegistryError{ProcedureTypeRegistryError::Kind::InvalidEntry, {}});
    }
    return {};
}

std::expected<void, ProcedureTypeRegistryError> register_procedure_type(Pool& pool, const ProcedureTypeEntry& entry,
                                                                        const core::Clock& clock) {
    auto conn = QM_TRY_MAP(pool.acquire(), registry_database_error);
    return register_procedure_type(*conn, entry, clock);
}

// Can run at every start: entries already stored with the same values pass unchanged. The first
// refusal stops the loop, and entries registered before it stay.
std::expected<void, V5BootstrapError> seed_administrative_procedure_types(Pool& pool, const core::Clock& clock) {
    for (const auto& entry : ADMINISTRATIVE_PROCEDURE_TYPES) {
        if (auto done = register_procedure_type(pool, entry, clock); !done) {
            return std::unexpected(V5BootstrapError{BootKind::ProcedureTypeBootstrap, done.error().text()});
        }
    }
    return {};
}

}  // namespace qm::db
