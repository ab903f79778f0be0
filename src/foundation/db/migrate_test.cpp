/*
 * Runs the migration runner, the staged start-up run and the procedure type seeds against SQLite
 * databases and checks the tables, ledger rows, error texts and log lines they leave. Most tests
 * share a fixture that holds one pool: a run fills the `_schema_migrations` ledger, the test may
 * then alter it through SQL, and a second run on the same database must confirm, realign, continue
 * or refuse. A short hand-written list covers the staging, because two of its scripts record the
 * state they found and so make the order of steps readable afterwards. The closing tests take the
 * compiled list itself, and those that need every script skip while the list is incomplete.
 */
#include "foundation/db/migrate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/db/db_test_support.h"
#include "foundation/db/embedded_migrations.h"

namespace qm::db {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using Kind = V5BootstrapError::Kind;

// --- a small list in the staged shape ---------------------------------------------------
// Version 1 creates the platform tables and `case_files` as the early
// migrations left it; 124 rebuilds a parent table that has child rows (only
// possible with foreign keys off); 123 and 125 record whether `case_files`
// had been repaired when they ran.

constexpr std::string_view kBase =
    "-- platform\r\n"
    "CREATE TABLE data_spaces (id TEXT PRIMARY KEY);\r\n"
    "CREATE TABLE execution_principals (id TEXT PRIMARY KEY, data_space_id TEXT NOT NULL REFERENCES data_spaces(id));\r\n"
    "CREATE TABLE case_files (id TEXT PRIMARY KEY, data_space_id TEXT NOT NULL REFERENCES data_spaces(id),\r\n"
    "    title TEXT NOT NULL, primary_classification TEXT NOT NULL,\r\n"
    "    created_by_principal_id TEXT NOT NULL REFERENCES execution_principals(id), archived_at TEXT,\r\n"
    "    created_at TEXT NOT NULL, updated_at TEXT NOT NULL, UNIQUE (id, data_space_id));\r\n"
    "ALTER TABLE case_files ADD COLUMN matter_kind TEXT;\r\n"
    "ALTER TABLE case_files ADD COLUMN scenario TEXT;\r\n"
    "INSERT INTO data_spaces VALUES ('ds');\r\n"
    "INSERT INTO execution_principals VALUES ('p', 'ds');\r\n"
    "INSERT INTO case_files VALUES ('c1', 'ds', 'A case', 'criminal', 'p', NULL, 't0', 't0', NULL, NULL);\r\n";
// The row in `report_reads` matters more than the tables: it points at 'r1', so dropping `reports`
// in version 124 breaks a reference whenever foreign keys are enforced. Without this child row the
// rebuild would succeed in either mode and the tests could not tell the two apart.
constexpr std::string_view kReports =
    "CREATE TABLE reports (id TEXT PRIMARY KEY, body TEXT NOT NULL);\r\n"
    "CREATE TABLE report_reads (report_id TEXT NOT NULL REFERENCES reports(id));\r\n"
    "INSERT INTO reports VALUES ('r1', 'body');\r\n"
    "INSERT INTO report_reads VALUES ('r1');\r\n";
// The CR LF line ends in these scripts are part of the test data. The drift tests hash the same
// text with its CRs removed; a script written with bare LF would give the same hash both ways, and
// there would be no drift to realign.
constexpr std::string_view kV4 = "CREATE TABLE v4 (x);\r\nINSERT INTO v4 VALUES (1);\r\n";
// Version 30 stands for an ordinary migration, in contrast to 4 and 126, which the staged run
// treats as known drift. Its stored checksum is realigned when it matches another line-end form of
// the script and is refused otherwise.
constexpr std::string_view kV30 = "CREATE TABLE v30 (x);\r\nINSERT INTO v30 VALUES (1);\r\n";
// SQLite keeps the text of each CREATE TABLE in `sqlite_master.sql`, so searching it for the
// quoted word 'consultation' shows which definition of `case_files` is in force. The doubled
// quotes put literal quotes into the search string. `instr` gives 0 when the word is absent, so
// the logged value is 0 before the repair and 1 after it.
constexpr std::string_view kProbe123 =
    "CREATE TABLE stage_log (version INTEGER, case_files_repaired INTEGER);\r\n"
    "INSERT INTO stage_log SELECT 123, instr(sql, '''consultation''') > 0 FROM sqlite_master\r\n"
    "    WHERE type = 'table' AND name = 'case_files';\r\n";
constexpr std::string_view kRebuildReports =
    "PRAGMA foreign_keys = OFF;\r\n"
    "CREATE TABLE reports_next (id TEXT PRIMARY KEY, body TEXT NOT NULL, revision INTEGER NOT NULL DEFAULT 1);\r\n"
    "INSERT INTO reports_next (id, body) SELECT id, body FROM reports;\r\n"
    "DROP TABLE reports;\r\n"
    "ALTER TABLE reports_next RENAME TO reports;\r\n"
    "PRAGMA foreign_keys = ON;\r\n";
// Needs the `stage_log` table that version 123 creates, so the two probes must stay in this order.
// A complete run leaves two rows there, and a count above two would mean that a probe had been
// applied again.
constexpr std::string_view kProbe125 =
    "INSERT INTO stage_log SELECT 125, instr(sql, '''consultation''') > 0 FROM sqlite_master\r\n"
    "    WHERE type = 'table' AND name = 'case_files';\r\n";
// Has no effect beyond its one table, so a test can undo it completely by deleting its ledger row
// and dropping `v126`. With the table still there, applying the script again would fail on CREATE
// TABLE.
constexpr std::string_view kV126 = "CREATE TABLE v126 (x);\r\n";

// Several tests depend on the shape of this list. It has eight entries, version 30 sits at index 3
// in version order, and 124 lies between the two probes. The gaps between versions are deliberate
// input, since the runner asks for ascending numbers and not for consecutive ones.
std::vector<Migration> staged_list() {
    return {
        Migration::make(1, "platform", kBase),         Migration::make(2, "reports", kReports),
        Migration::make(4, "four", kV4),               Migration::make(30, "thirty", kV30),
        Migration::make(123, "probe", kProbe123),      Migration::make(124, "rebuild reports", kRebuildReports),
        Migration::make(125, "probe again", kProbe125), Migration::make(126, "last", kV126),
    };
}

// Removes every CR instead of translating line ends, which gives the LF form for CR LF text. A
// lone CR would vanish without leaving a line break, so "a\rb" would become "ab"; use it on the CR
// LF scripts above.
std::string crlf_to_lf(std::string_view sql) {
    std::string out;
    for (char ch : sql) {
        if (ch != '\r') out += ch;
    }
    return out;
}

// Compares the end of each line, so whatever the logger puts in front of the message does not
// matter. The expected text must therefore run to the very end of the line, closing bracket
// included.
bool log_has(std::string_view message) {
    const auto lines = base::recent_log_lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(message); });
}

// One ledger row as stored. The checksum is a vector and not the fixed-size checksum type because
// tests also store values of the wrong length and must read them back unchanged.
struct LedgerRow {
    int64_t version;
    std::string description;
    int64_t success;
    std::vector<std::uint8_t> checksum;
    int64_t execution_time;
    std::string installed_on;
};

class MigrationTest : public ::testing::Test {
protected:
    void SetUp() override { open(dir_ / "m.db"); }

    // Drops the current pool before the next one is opened, so the fixture never holds two at
    // once. A test may call it again to move to another file or to ":memory:", and everything read
    // through the helpers then comes from the new database.
    void open(const std::filesystem::path& path, std::size_t max_connections = 5) {
        db_.reset();
        auto db = testing::open_test_pool(path, max_connections);
        ASSERT_TRUE(db) << db.error().text();
        db_.emplace(std::move(*db));
    }
    Pool& pool() { return db_->pool(); }

    // Accepts several statements in one string, which the ledger-gap test uses to delete a row and
    // drop a table together. The connection is held just for the call, so this also works on a
    // pool with a single connection, provided the test holds none itself.
    void exec(std::string_view sql) {
        auto c = db_->acquire();
        ASSERT_TRUE(c);
        auto r = c.value()->exec(sql);
        ASSERT_TRUE(r) << r.error().text();
    }
    // Returns the first column of the first row as an integer, so the query must yield a row;
    // `count(*)` always does. Each call takes a pool connection of its own and gives it back on
    // return.
    int64_t scalar(std::string_view sql) {
        auto c = db_->acquire();
        auto st = c.value()->prepare(sql);
        // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and do
        // not compile in a function that returns one. The early return of -999 then keeps the code
        // from stepping a statement that was not prepared.
        EXPECT_TRUE(st) << st.error().text();
        if (!st) return -999;
        auto row = st->step_row();
        EXPECT_TRUE(row) << row.error().text();
        return st->column_int64(0);
    }
    // Ordered by version, so that row i lines up with entry i of an ascending migration list; the
    // comparisons by index in the tests rely on it. The column numbers below follow the order of
    // the SELECT, and the two must change together.
    std::vector<LedgerRow> ledger() {
        std::vector<LedgerRow> rows;
        auto c = db_->acquire();
        auto st = c.value()->prepare(
            "SELECT version, description, success, checksum, execution_time, installed_on FROM _schema_migrations "
            "ORDER BY version");
        while (st->step().value()) {
            rows.push_back({st->column_int64(0), st->column_text(1), st->column_int64(2), st->column_blob(3),
                            st->column_int64(4), st->column_text(5)});
        }
        return rows;
    }
    // Writes the bytes as given, with no check on their length, so a test can plant a sum that no
    // SHA-384 could produce. A version without a ledger row updates nothing and still counts as
    // success.
    void set_stored_checksum(int64_t version, const std::vector<std::uint8_t>& bytes) {
        auto c = db_->acquire();
        ASSERT_TRUE(c.value()->execute("UPDATE _schema_migrations SET checksum = ?1 WHERE version = ?2", bytes, version));
    }

    // Declared before the pool on purpose: members are destroyed in reverse order, so the pool and
    // its open files go first and the directory object after them.
    TempDir dir_;
    std::optional<V5Database> db_;
};

// Converts a computed checksum to the vector type that `LedgerRow` and `set_stored_checksum` use,
// so that the two can be compared directly.
std::vector<std::uint8_t> bytes_of(const MigrationChecksum& c) { return {c.begin(), c.end()}; }

// --- the runner ---------------------------------------------------------------------------

TEST_F(MigrationTest, FreshDatabaseGetsEveryMigrationAndASecondRunAppliesNothing) {
    // Versions 1, 2 and 5 show that gaps in the numbering are accepted. Table `a` has no unique
    // key, so a second run of version 5 would not fail but would leave four rows instead of two,
    // which is what the last count looks for.
    const std::vector<Migration> list{
        Migration::make(1, "first table", "CREATE TABLE a (x INTEGER);\r\n"),
        Migration::make(2, "second table", "CREATE TABLE b (y);\r\n-- a comment line\r\nCREATE INDEX idx_b ON b(y);\r\n"),
        Migration::make(5, "fill a", "INSERT INTO a VALUES (1);\r\nINSERT INTO a VALUES (2);\r\n"),
    };
    ASSERT_TRUE(run_migrations(pool(), whole_migration_list(list)));
    const auto rows = ledger();
    ASSERT_EQ(rows.size(), 3u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].version, list[i].version);
        EXPECT_EQ(rows[i].description, list[i].description);
        EXPECT_EQ(rows[i].success, 1);
        // The checksum covers the script text exactly as held, CR LF and comment lines included.
        // Changing a comment in an applied script is therefore a modification like any other.
        EXPECT_EQ(rows[i].checksum, bytes_of(core::sha384(list[i].sql)));
        EXPECT_GE(rows[i].execution_time, 0);  // set after the commit
        EXPECT_EQ(rows[i].installed_on.size(), 19u) << rows[i].installed_on;  // "YYYY-MM-DD HH:MM:SS"
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM a"), 2);

    ASSERT_TRUE(run_migrations(pool(), whole_migration_list(list)));
    EXPECT_EQ(scalar("SELECT count(*) FROM a"), 2);  // version 5 did not run again
    EXPECT_EQ(ledger().size(), 3u);
}

// An empty selection still creates the ledger table, which is why no migration is needed here.
// Each expected string reads name, type, not-null flag, primary key position and default.
// `version` shows 0 and then 1: it is the primary key, but it is not declared NOT NULL.
TEST_F(MigrationTest, LedgerHasTheDocumentedShape) {
    ASSERT_TRUE(run_migrations(pool(), MigrationSelection{}));
    auto c = db_->acquire();
    // `notnull` is quoted because it is also an SQLite operator keyword.
    auto st = c.value()->prepare("SELECT name, type, \"notnull\", pk, dflt_value FROM pragma_table_info('_schema_migrations')");
    std::vector<std::string> columns;
    while (st->step().value()) {
        // A column without a default reports NULL, which appears as "-" in the expected strings.
        columns.push_back(fmt::format("{} {} {} {} {}", st->column_text(0), st->column_text(1), st->column_int64(2),
                                      st->column_int64(3), st->column_optional_text(4).value_or("-")));
    }
    EXPECT_EQ(columns, (std::vector<std::string>{
                           "version BIGINT 0 1 -",
                           "description TEXT 1 0 -",
                           "installed_on TIMESTAMP 1 0 CURRENT_TIMESTAMP",
                           "success BOOLEAN 1 0 -",
                           "checksum BLOB 1 0 -",
                           "execution_time BIGINT 1 0 -",
                       }));
}

// Version 2 fails at its third statement, after a table and a row have been made. DDL is
// transactional in SQLite, so the whole script can be undone, while version 1, committed earlier,
// stays.
TEST_F(MigrationTest, FailingMigrationRollsBackAndLeavesNoLedgerRow) {
    const std::vector<Migration> broken{
        Migration::make(1, "one", "CREATE TABLE a (x);\r\n"),
        Migration::make(2, "two", "CREATE TABLE half (x);\r\nINSERT INTO half VALUES (1);\r\nINSERT INTO nope VALUES (1);\r\n"),
        Migration::make(3, "three", "CREATE TABLE c (x);\r\n"),
    };
    auto r = run_migrations(pool(), whole_migration_list(broken));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "while executing migration 2: error returned from database: (code: 1) no such table: nope");
    // One count covers two reasons for absence: `half` was created and rolled back, and `c` was
    // never reached because the run stops at the first failure.
    EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name IN ('half', 'c')"), 0);
    ASSERT_EQ(ledger().size(), 1u);
    EXPECT_EQ(ledger()[0].version, 1);

    // The next start tries it again, from where it stopped.
    const std::vector<Migration> fixed{broken[0], Migration::make(2, "two", "CREATE TABLE half (x);\r\n"), broken[2]};
    // Version 2 now has a different text and is still accepted. Its failed attempt left no ledger
    // row, so there is no stored checksum to compare it with.
    ASSERT_TRUE(run_migrations(pool(), whole_migration_list(fixed)));
    EXPECT_EQ(ledger().size(), 3u);
}

TEST_F(MigrationTest, ApplyingStopsAtAModifiedVersionAndKeepsWhatWasApplied) {
    const std::vector<Migration> list{
        Migration::make(1, "one", "CREATE TABLE a (x);\r\n"),
        Migration::make(2, "two", "CREATE TABLE b (x);\r\n"),
    };
    ASSERT_TRUE(run_migrations(pool(), migrations_through(list, 1)));
    // Same version and description as before, but another script text, so the difference shows in
    // the checksum alone.
    const std::vector<Migration> edited{Migration::make(1, "one", "CREATE TABLE a (x, y);\r\n"), list[1]};
    auto r = run_migrations(pool(), whole_migration_list(edited));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, MigrationRunError::Kind::Modified);
    EXPECT_EQ(r.error().text(), "migration 1 was previously applied but has been modified");
    EXPECT_EQ(ledger().size(), 1u);  // version 2 was not reached
}

TEST_F(MigrationTest, LedgerVersionsOutsideTheSelection) {
    const std::vector<Migration> list{Migration::make(1, "one", "CREATE TABLE a (x);\r\n")};
    ASSERT_TRUE(run_migrations(pool(), whole_migration_list(list)));
    // The single-byte checksum is harmless here: version 9999 has no script in the list, so there
    // is nothing to compare it with. `installed_on` is left out and filled by the column default.
    exec("INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
         "VALUES (9999, 'from a newer build', 1, x'00', 5)");

    auto strict = run_migrations(pool(), whole_migration_list(list));
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().text(), "migration 9999 was previously applied but is missing in the resolved migrations");

    MigrationSelection lenient = whole_migration_list(list);
    // The flag is off unless the caller sets it. With it on, the row for 9999 is tolerated, and
    // the unchanged version 1 is confirmed as usual.
    lenient.ignore_missing = true;
    EXPECT_TRUE(run_migrations(pool(), lenient));
}

// `migrations_before` leaves out the limit and `migrations_through` includes it, so for 124 they
// differ by exactly that entry. A limit at the first version gives an empty selection, not an
// error.
TEST_F(MigrationTest, SelectionsCutTheListAtTheLimit) {
    const auto list = staged_list();
    auto versions = [](const MigrationSelection& s) {
        std::vector<int64_t> v;
        for (const auto& m : s.migrations) v.push_back(m.version);
        return v;
    };
    EXPECT_EQ(versions(migrations_before(list, 124)), (std::vector<int64_t>{1, 2, 4, 30, 123}));
    EXPECT_EQ(versions(migrations_through(list, 124)), (std::vector<int64_t>{1, 2, 4, 30, 123, 124}));
    EXPECT_EQ(versions(migrations_before(list, 1)), std::vector<int64_t>{});
    // Cutting the list does not relax the check on the ledger. On a database that already holds
    // later versions such a selection is refused as missing migrations, unless the caller sets the
    // flag.
    EXPECT_FALSE(migrations_before(list, 124).ignore_missing);
    EXPECT_FALSE(migrations_through(list, 124).ignore_missing);
}

// Strictly ascending means that a repeated version is refused too: 3 after 3 is reported in the
// same words as a real step backwards.
TEST(MigrationOrder, VersionsMustAscendStrictly) {
    const std::vector<Migration> bad{Migration::make(1, "a", "SELECT 1;"), Migration::make(3, "b", "SELECT 1;"),
                                     Migration::make(3, "c", "SELECT 1;")};
    auto r = check_migration_order(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "migration list is not in ascending version order: 3 follows 3");
    EXPECT_TRUE(check_migration_order(staged_list()));
}

// --- line-end comparison ---------------------------------------------------------------------

TEST(ChecksumAcrossLineEndings, MatchesTheLfAndCrLfFormsOnly) {
    // The comparison is independent of the form in which the script itself is held: it tries the
    // script with LF and with CR LF line ends against the stored bytes. A change in any other
    // character still fails, as the case with column `y` instead of `x` shows.
    const std::string_view sql = "CREATE TABLE a (x);\r\nSELECT 1;\r\n";
    struct Case {
        const char* what;
        std::vector<std::uint8_t> stored;
        bool matches;
    };
    const std::vector<Case> cases{
        {"LF form", bytes_of(core::sha384("CREATE TABLE a (x);\nSELECT 1;\n")), true},
        {"CR LF form", bytes_of(core::sha384(sql)), true},
        {"other text", bytes_of(core::sha384("CREATE TABLE a (y);\nSELECT 1;\n")), false},
        {"47 bytes", [&] {
             // A SHA-384 sum has 48 bytes. Dropping the last one leaves a correct 47-byte prefix,
             // which must not pass as a match.
             auto b = bytes_of(core::sha384(sql));
             b.pop_back();
             return b;
         }(), false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(checksum_matches_across_line_endings(sql, c.stored), c.matches) << c.what;
    // A lone CR counts as a line end too.
    EXPECT_TRUE(checksum_matches_across_line_endings("a\rb", bytes_of(core::sha384("a\nb"))));
    // The reverse direction: the script has LF and the stored sum was taken from CR LF text.
    EXPECT_TRUE(checksum_matches_across_line_endings("a\nb", bytes_of(core::sha384("a\r\nb"))));
}

// --- the staged run --------------------------------------------------------------------------

TEST_F(MigrationTest, StagedRunOnAFreshDatabase) {
    // The two probes fix the order of the stages. 123 must see the old `case_files` and 125 the
    // repaired one, so the repair has to fall between them, after the span that runs with foreign
    // keys off and before the remaining versions.
    const auto list = staged_list();
    ASSERT_TRUE(run_v5_migrations(pool(), list).has_value());

    const auto rows = ledger();
    ASSERT_EQ(rows.size(), list.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].version, list[i].version);
        EXPECT_GE(rows[i].execution_time, 0);
    }
    // 124 ran with foreign keys off: the referenced parent was rebuilt under its child row.
    EXPECT_EQ(scalar("SELECT revision FROM reports WHERE id = 'r1'"), 1);
    // The child row survived the drop of its parent, and the parent came back under the same name
    // with the same id.
    EXPECT_EQ(scalar("SELECT count(*) FROM report_reads"), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM pragma_foreign_key_check"), 0);
    // The setting belongs to a connection and not to the database file, so this checks that the
    // pool hands out connections with enforcement on after the span.
    EXPECT_EQ(scalar("PRAGMA foreign_keys"), 1);
    // case_files was repaired after 124 and before 125.
    EXPECT_EQ(scalar("SELECT case_files_repaired FROM stage_log WHERE version = 123"), 0);
    EXPECT_EQ(scalar("SELECT case_files_repaired FROM stage_log WHERE version = 125"), 1);
    // The first script stores this case with classification 'criminal' and NULL in both
    // `matter_kind` and `scenario`. Both values found here are therefore the work of the repair.
    EXPECT_EQ(scalar("SELECT count(*) FROM case_files WHERE scenario = 'criminal' AND matter_kind = 'litigation'"), 1);

    // A second start applies nothing and finds every checksum equal.
    ASSERT_TRUE(run_v5_migrations(pool(), list).has_value());
    // Two rows are the two probes of the first run. A repeated 123 would already have failed on
    // its CREATE TABLE, and a repeated 125 would have added a third row.
    EXPECT_EQ(scalar("SELECT count(*) FROM stage_log"), 2);
    EXPECT_EQ(ledger().size(), list.size());
}

// A database whose ledger already holds the list is confirmed without a
// stage; anything else about the ledger still takes the staged run.
TEST_F(MigrationTest, AnUpToDateLedgerIsConfirmedAndAnyGapStillRuns) {
    // Each case starts from a complete run, changes one thing and runs again. Either `error` holds
    // the full expected text, or `probe` must count 1, which shows that the missing piece was put
    // in place.
    struct Case {
        const char* what;
        const char* change;          // applied after a complete run
        bool with_127;               // the list has grown by one version
        // Empty means that the second run must succeed. The error cases leave `probe` as an empty
        // string, and it is not executed for them.
        std::optional<std::string> error;
        const char* probe;           // must count 1 afterwards (when no error)
    };
    // In the second case the table goes together with its ledger row, since version 126 is applied
    // again and creates it. In the last case the sum has 16 bytes, so no line-end form can match
    // it, and 30 is not a version with known drift, so the run must refuse it.
    const std::vector<Case> cases{
        {"a version added to the list", "", true, std::nullopt, "SELECT count(*) FROM sqlite_master WHERE name = 'v127'"},
        {"a ledger row removed", "DELETE FROM _schema_migrations WHERE version = 126; DROP TABLE v126", false,
         std::nullopt, "SELECT count(*) FROM _schema_migrations WHERE version = 126"},
        {"a row marked unfinished", "UPDATE _schema_migrations SET success = 0 WHERE version = 30", false,
         "v5 migrations 失败：migration 30 is partially applied; fix and remove row from `_schema_migrations` table",
         ""},
        {"a checksum changed", "UPDATE _schema_migrations SET checksum = zeroblob(16) WHERE version = 30", false,
         "v5 migrations 失败：migration 30 was previously applied but has been modified", ""},
    };
    for (const auto& c : cases) {
        // A directory for each case keeps the altered ledgers apart. It lives for one pass of the
        // loop, whereas the pool lives in the fixture.
        TempDir dir;
        open(dir / "m.db");
        auto list = staged_list();
        ASSERT_TRUE(run_v5_migrations(pool(), list).has_value()) << c.what;
        // Tests the first character, so the empty string of the first case means that the database
        // is left as the first run made it.
        if (*c.change) exec(c.change);
        if (c.with_127) list.push_back(Migration::make(127, "grown", "CREATE TABLE v127 (x);\r\n"));
        auto r = run_v5_migrations(pool(), list);
        if (c.error) {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().text(), *c.error) << c.what;
        } else {
            ASSERT_TRUE(r) << c.what << ": " << r.error().text();
            EXPECT_EQ(scalar(c.probe), 1) << c.what;
            EXPECT_EQ(ledger().size(), list.size()) << c.what;
        }
        // The probes ran once, on the first run: nothing above was re-applied.
        EXPECT_EQ(scalar("SELECT count(*) FROM stage_log"), 2) << c.what;
        // The pool would otherwise outlive this pass and still hold its database files open when
        // `dir` is destroyed at the closing brace.
        db_.reset();
    }
}

TEST_F(MigrationTest, WithForeignKeysOnTheRebuildOfAReferencedParentFails) {
    // What the foreign-keys-off span is for.
    auto r = run_migrations(pool(), whole_migration_list(staged_list()));
    // The whole list goes through the plain runner here, on a pool connection that enforces
    // foreign keys. Versions up to 123 pass; 124 then drops `reports` while a row in
    // `report_reads` still refers to it. Code 787 is SQLite's extended result: constraint failure
    // 19 plus 3 * 256 for the foreign key variant.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "while executing migration 124: error returned from database: (code: 787) FOREIGN KEY constraint failed");
}

TEST_F(MigrationTest, DatabaseLeftAt123GoesOnThroughTheSpan) {
    const auto list = staged_list();
    // The plain runner applies 1, 2, 4, 30 and 123, none of which needs foreign keys off. The
    // staged run must accept those five as they are and add 124, 125 and 126.
    ASSERT_TRUE(run_migrations(pool(), migrations_before(list, 124)));
    ASSERT_TRUE(run_v5_migrations(pool(), list).has_value());
    EXPECT_EQ(ledger().size(), list.size());
    EXPECT_EQ(scalar("SELECT revision FROM reports"), 1);
}

TEST_F(MigrationTest, InMemoryDatabaseRunsTheSpanOnAPoolConnection) {
    open(":memory:", 1);  // one connection: an in-memory database lives on it
    ASSERT_TRUE(run_v5_migrations(pool(), staged_list()).has_value());
    // Eight is the length of `staged_list()`. The ledger would be missing if the span had run on a
    // connection of its own, because each separate ":memory:" connection is a new, empty database.
    EXPECT_EQ(scalar("SELECT count(*) FROM _schema_migrations"), 8);
    EXPECT_EQ(scalar("SELECT revision FROM reports"), 1);
    EXPECT_EQ(scalar("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(pool().size(), 1u);  // the connection went back to the pool
}

TEST_F(MigrationTest, DriftedChecksumsAreRealignedAndLogged) {
    const auto list = staged_list();
    ASSERT_TRUE(run_v5_migrations(pool(), list).has_value());
    // Returns a copy of the entry, so the result does not depend on the lifetime of the list. The
    // version must be present, since the result of the search is dereferenced without a check.
    auto by_version = [&](int64_t v) { return *std::find_if(list.begin(), list.end(), [&](auto& m) { return m.version == v; }); };

    // 30 was recorded by a build whose scripts had LF line ends; 126 and 4
    // are known drift versions (any stored value, even of the wrong length).
    set_stored_checksum(30, bytes_of(core::sha384(crlf_to_lf(by_version(30).sql))));
    set_stored_checksum(126, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    // Version 4 qualifies twice: it is a known drift version, and its stored sum is that of the LF
    // form. This decides which of the two reasons is logged.
    set_stored_checksum(4, bytes_of(core::sha384(crlf_to_lf(by_version(4).sql))));

    ASSERT_TRUE(run_v5_migrations(pool(), list).has_value());
    // Goes through every row, so it also shows that the versions left untouched above still carry
    // the checksum of their script.
    for (const auto& row : ledger()) {
        EXPECT_EQ(row.checksum, bytes_of(by_version(row.version).checksum)) << row.version;
    }
    // The messages say that the stored checksum differed from the embedded one and was realigned
    // with the SQL unchanged. The words in brackets give the reason: line-end drift for 30, known
    // non-semantic drift for 126 and 4.
    EXPECT_TRUE(log_has("[db] 迁移 30 校验值与内嵌不一致,已对齐(换行口径漂移,SQL 未变)"));
    EXPECT_TRUE(log_has("[db] 迁移 126 校验值与内嵌不一致,已对齐(已知非语义漂移,SQL 未变)"));
    // Known drift names its own reason even when the line ends match as well.
    EXPECT_TRUE(log_has("[db] 迁移 4 校验值与内嵌不一致,已对齐(已知非语义漂移,SQL 未变)"));
}

// The counterpart to realignment: a sum that matches no line-end form, on a version without known
// drift, is an error and not something to overwrite.
TEST_F(MigrationTest, ModifiedKnownVersionIsRefused) {
    const auto list = staged_list();
    ASSERT_TRUE(run_v5_migrations(pool(), list).has_value());
    // 16 bytes: no line-end variant can match, and 30 is no known drift.
    const std::vector<std::uint8_t> short_sum(16, 0xab);
    set_stored_checksum(30, short_sum);

    auto r = run_v5_migrations(pool(), list);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Migration);
    EXPECT_EQ(r.error().text(), "v5 migrations 失败：migration 30 was previously applied but has been modified");
    // Index 3 is version 30, after 1, 2 and 4. The stored bytes must survive the refusal, so that
    // the mismatch is reported again at the next start instead of disappearing.
    EXPECT_EQ(ledger()[3].checksum, short_sum);  // left alone
}

// The staged run is more lenient than a plain selection: a finished version above its own list
// does not stop it. The row must have `success` set to 1; the next test shows an unknown version
// with 0 being refused.
TEST_F(MigrationTest, UnknownNewerLedgerVersionIsAccepted) {
    const auto list = staged_list();
    ASSERT_TRUE(run_v5_migrations(pool(), list).has_value());
    exec("INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
         "VALUES (219, 'from a newer build', 1, zeroblob(48), 10)");
    EXPECT_TRUE(run_v5_migrations(pool(), list).has_value());
    EXPECT_EQ(ledger().back().version, 219);
}

TEST_F(MigrationTest, PartiallyAppliedRowStopsTheFirstRun) {
    const auto list = staged_list();
    // Stopping after version 2 leaves 4 and later versions unapplied, so the final count can show
    // whether the refused run did any work.
    ASSERT_TRUE(run_migrations(pool(), migrations_through(list, 2)));
    // Version 200 is neither in the list nor near the versions still to be applied. It stops the
    // run all the same, because an unfinished row anywhere in the ledger is looked for before
    // anything is applied.
    exec("INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
         "VALUES (200, 'half', 0, zeroblob(48), -1)");
    auto r = run_v5_migrations(pool(), list);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "v5 migrations 失败：migration 200 is partially applied; fix and remove row from `_schema_migrations` table");
    EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name = 'v4'"), 0);  // nothing below 124 was applied
}

// The order is checked before the database is touched. The last count shows that not even the
// ledger table was created.
TEST_F(MigrationTest, ListOutOfOrderStopsTheStagedRun) {
    const std::vector<Migration> bad{Migration::make(2, "b", "SELECT 1;"), Migration::make(1, "a", "SELECT 1;")};
    auto r = run_v5_migrations(pool(), bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "v5 migrations 失败：migration list is not in ascending version order: 1 follows 2");
    EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name = '_schema_migrations'"), 0);
}

// --- procedure type seeds ------------------------------------------------------------------

class ProcedureTypeSeedTest : public MigrationTest {
protected:
    // The base SetUp comes first because `exec` needs the open pool. The registry table is made by
    // hand, so these tests run without any migration.
    void SetUp() override {
        MigrationTest::SetUp();
        exec("CREATE TABLE procedure_type_registry (id TEXT PRIMARY KEY, domain TEXT NOT NULL, "
             "display_name TEXT NOT NULL, created_at TEXT NOT NULL)");
    }
    // Sorting by `rowid` gives the order of insertion, so the expected lists also fix the order in
    // which the seeds are written. An ordering by id would hide that.
    std::vector<std::string> rows() {
        std::vector<std::string> out;
        auto c = db_->acquire();
        auto st = c.value()->prepare("SELECT id, domain, display_name, created_at FROM procedure_type_registry ORDER BY rowid");
        while (st->step().value()) {
            out.push_back(st->column_text(0) + "|" + st->column_text(1) + "|" + st->column_text(2) + "|" +
                          st->column_text(3));
        }
        return out;
    }
    // 1,700,000,000 seconds after the Unix epoch is 2023-11-14 22:13:20 UTC, the time in the
    // expected rows. Time moves just when a test advances the clock, so the stored text is exact.
    core::ManualClock clock_{core::SystemTime{std::chrono::seconds{1'700'000'000}}};
};

TEST_F(ProcedureTypeSeedTest, SeedsTheFourTypesOnceAndKeepsTheirFirstTime) {
    ASSERT_TRUE(seed_administrative_procedure_types(pool(), clock_));
    const std::vector<std::string> expected{
        "administrative_trial_first|administrative|行政一审|2023-11-14T22:13:20+00:00",
        "administrative_trial_second|administrative|行政二审|2023-11-14T22:13:20+00:00",
        "administrative_retrial|administrative|行政再审|2023-11-14T22:13:20+00:00",
        "administrative_retrial_review|administrative|行政再审审查|2023-11-14T22:13:20+00:00",
    };
    EXPECT_EQ(rows(), expected);
    // A day later a rewritten row would carry 2023-11-15. Comparing with the same expected rows
    // shows that a repeated seed keeps `created_at` and adds no duplicates.
    clock_.advance(std::chrono::hours(24));
    ASSERT_TRUE(seed_administrative_procedure_types(pool(), clock_));
    EXPECT_EQ(rows(), expected);
}

TEST_F(ProcedureTypeSeedTest, StoredRowWithAnotherDisplayNameStopsTheSeeds) {
    // Same id and domain as one of the seeds but another display name. The seed does not overwrite
    // the stored row; it stops with an error, and the registry reports such a mismatch in the same
    // words as a blank field.
    exec("INSERT INTO procedure_type_registry VALUES ('administrative_retrial', 'administrative', '再审', 'then')");
    auto r = seed_administrative_procedure_types(pool(), clock_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::ProcedureTypeBootstrap);
    EXPECT_EQ(r.error().text(), "v5 程序类型 bootstrap 失败：程序类型注册项的 id、domain 与显示名均不能为空");
    EXPECT_EQ(scalar("SELECT count(*) FROM procedure_type_registry WHERE display_name = '再审' AND created_at = 'then'"), 1);
}

TEST_F(ProcedureTypeSeedTest, RegistrationTrimsAndRefusesBlankFields) {
    exec("INSERT INTO procedure_type_registry VALUES ('trial_first', 'civil', '一审', 'then')");
    // U+3000 is the full-width space used in Chinese text, so trimming has to cover more than
    // ASCII blanks. After trimming, all three fields equal the stored row, and the call succeeds
    // without adding anything.
    EXPECT_TRUE(register_procedure_type(pool(), {"trial_first", " civil\t", "\u3000一审 "}, clock_));
    auto other = register_procedure_type(pool(), {"trial_first", "civil", "初审"}, clock_);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind, ProcedureTypeRegistryError::Kind::InvalidEntry);

    // One blank field for each entry, in the order id, domain, display name: a space, an empty
    // string and a full-width space. What is left after trimming decides, not the length as given.
    for (const ProcedureTypeEntry& blank : {ProcedureTypeEntry{" ", "d", "n"}, ProcedureTypeEntry{"i", "", "n"},
                                            ProcedureTypeEntry{"i", "d", "\u3000"}}) {
        auto r = register_procedure_type(pool(), blank, clock_);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "程序类型注册项的 id、domain 与显示名均不能为空");
    }
    // Still the row inserted by hand: the matching registration added nothing, and the four
    // refused ones left nothing behind.
    EXPECT_EQ(scalar("SELECT count(*) FROM procedure_type_registry"), 1);
    // The new row keeps its id as given and its values trimmed.
    ASSERT_TRUE(register_procedure_type(pool(), {"arbitration", " arbitration ", " 仲裁"}, clock_));
    EXPECT_EQ(scalar("SELECT count(*) FROM procedure_type_registry WHERE id = 'arbitration' AND domain = 'arbitration' "
                     "AND display_name = '仲裁'"),
              1);
}

TEST_F(ProcedureTypeSeedTest, RowMissingAfterTheInsertIsADatabaseFailure) {
    // `RAISE(IGNORE)` drops the insert without reporting an error. The statement appears to
    // succeed, and the loss comes to light when the row is read back, which is why the expected
    // text speaks of a query without rows.
    exec("CREATE TRIGGER swallow BEFORE INSERT ON procedure_type_registry BEGIN SELECT RAISE(IGNORE); END");
    auto r = seed_administrative_procedure_types(pool(), clock_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "v5 程序类型 bootstrap 失败：程序类型注册表数据库失败：no rows returned by a query that expected to "
              "return at least one row");
}

// Covers the kinds whose text carries a detail, the unregistered id or the database message. The
// fixed text for an invalid entry is checked in the registration test above.
TEST(ProcedureTypeRegistryErrorText, TextsOfEachKind) {
    using K = ProcedureTypeRegistryError::Kind;
    EXPECT_EQ((ProcedureTypeRegistryError{K::NotRegistered, "x_y"}.text()), "程序类型未注册：x_y");
    EXPECT_EQ((ProcedureTypeRegistryError{K::Database, "boom"}.text()), "程序类型注册表数据库失败：boom");
}

// --- the compiled list ---------------------------------------------------------------------

constexpr std::int64_t kFreeVersions[] = {31, 36, 50, 51, 52, 53, 54, 55, 78, 79, 146, 223, 224, 225, 226, 227, 228, 229, 230, 231};
// 238 versions less the 20 free ones give 218 scripts, the ledger count expected further down. A
// new migration means raising this number, adding its description to the table below and updating
// the object counts in the whole-bootstrap test.
constexpr std::int64_t kHighestVersion = 238;

// Ascending and without the free numbers, so 30 is followed by 32. The callers use it for a binary
// search and for comparison by position, and both need this order.
std::vector<std::int64_t> expected_versions() {
    std::vector<std::int64_t> out;
    for (std::int64_t v = 1; v <= kHighestVersion; ++v) {
        if (std::find(std::begin(kFreeVersions), std::end(kFreeVersions), v) == std::end(kFreeVersions)) out.push_back(v);
    }
    return out;
}

// Compares the whole sequence, so a missing, extra or misplaced version makes it false. Tests that
// need the full schema ask this first and skip instead of failing.
bool compiled_list_is_complete() {
    std::vector<std::int64_t> have;
    for (const auto& m : compiled_migrations()) have.push_back(m.version);
    return have == expected_versions();
}

// Does not demand a complete list, so it is useful while scripts are still being added: each entry
// present is checked on its own, and a version outside the expected ones fails.
TEST(CompiledMigrations, AscendAreCrLfAndChecksumTheStoredBytes) {
    const auto list = compiled_migrations();
    ASSERT_FALSE(list.empty());
    EXPECT_TRUE(check_migration_order(list));
    const auto embedded = embedded_migrations();
    ASSERT_EQ(embedded.size(), list.size());
    const auto allowed = expected_versions();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& m = list[i];
        EXPECT_TRUE(std::binary_search(allowed.begin(), allowed.end(), m.version)) << m.version << " is not a listed version";
        // Compared by position, so the compiled list must keep the order of the embedded table as
        // well as its length.
        EXPECT_EQ(m.description, std::string_view(embedded[i].description));
        EXPECT_FALSE(m.description.empty());
        EXPECT_EQ(m.checksum, core::sha384(m.sql)) << m.version;
        EXPECT_FALSE(m.sql.empty()) << m.version;
        // Every LF is preceded by CR, and every script ends with a line end.
        for (std::size_t p = m.sql.find('\n'); p != std::string_view::npos; p = m.sql.find('\n', p + 1)) {
            // `p > 0` guards the look back for an LF in the very first position, which has no
            // character before it and counts as bare. In "A;\r\n" the LF is at 3 and the CR at 2,
            // so the line passes.
            ASSERT_TRUE(p > 0 && m.sql[p - 1] == '\r') << "bare LF in migration " << m.version;
        }
        EXPECT_TRUE(m.sql.ends_with("\r\n")) << m.version;
    }
}

// Descriptions are written into the ledger for good, so each file name must
// carry its version's description exactly.
const std::map<std::int64_t, std::string_view>& listed_descriptions() {
    // Built once, on the first call, and handed out by reference. A version entered twice would be
    // stored once, so the size would fall short of the expected count and the test below would
    // notice.
    static const std::map<std::int64_t, std::string_view> table{
    {1, "platform"},
    {2, "credential import projection"},
    {3, "workbench"},
    {4, "agent runtime"},
    {5, "pi session projection"},
    {6, "skills"},
    {7, "continuation queue"},
    {8, "case domain core"},
    {9, "deadlines execution"},
    {10, "criminal"},
    {11, "case series"},
    {12, "material pipeline"},
    {13, "migration candidates"},
    {14, "analysis governance"},
    {15, "capability activation"},
    {16, "c038 legacy import closure"},
    {17, "workbench document conflict candidates"},
    {18, "workbench control operations"},
    {19, "field review operations"},
    {20, "analysis job user controls"},
    {21, "material steward recovery"},
    {22, "legacy business records"},
    {23, "migration first launch receipts"},
    {24, "workbench message operations"},
    {25, "workbench document conflict resolutions"},
    {26, "provider scoped capability activation"},
    {27, "workspace attachments"},
    {28, "initial analysis worker failures"},
    {29, "feedback threads"},
    {30, "analysis retry lifecycle"},
    {32, "feedback message attachments"},
    {33, "diagnostic truth projections"},
    {34, "execution repayments"},
    {35, "execution work records"},
    {37, "case material metadata"},
    {38, "case material metadata audit"},
    {39, "case schedule and home projection"},
    {40, "case preservation truth"},
    {41, "case preservation review"},
    {42, "contract draft storage"},
    {43, "analysis job heartbeat"},
    {44, "task center dismissals"},
    {45, "ocr execution attempt audit"},
    {46, "ocr pi intervention audit"},
    {47, "ocr failure provider"},
    {48, "material workspace documents"},
    {49, "ocr processing accounting"},
    {56, "case purge policy"},
    {57, "case purge authorization"},
    {58, "partial publication"},
    {59, "case purge workbench scope"},
    {60, "case purge workbench guards"},
    {61, "analysis terminal resume lifecycle"},
    {62, "case work logs"},
    {63, "three round material analysis"},
    {64, "material durable write receipts"},
    {65, "case overview material catalog"},
    {66, "case overview reports"},
    {67, "case overview projection"},
    {68, "case overview projection source guards"},
    {69, "case overview host projection"},
    {70, "case overview runtime activity"},
    {71, "case overview value overrides"},
    {72, "case overview value override delete governance"},
    {73, "case overview frontdoor activity"},
    {74, "premium device sync"},
    {75, "retire projection success bypass"},
    {76, "premium team sync"},
    {77, "case overview case elements"},
    {80, "skill assistant workspace purpose"},
    {81, "manual calendar reminders"},
    {82, "workbench user input requests"},
    {83, "workbench conversation title origin"},
    {84, "case overview incremental reports"},
    {85, "case overview runtime activity progress"},
    {86, "feedback ticket dismissal"},
    {87, "case overview projection supersede"},
    {88, "case visual workspaces"},
    {89, "assistant memories"},
    {90, "export style templates"},
    {91, "workspace folders"},
    {92, "diligence mvp schema"},
    {93, "diligence material index execution"},
    {94, "diligence checklist templates"},
    {95, "diligence checklist match execution"},
    {96, "diligence followup interviews"},
    {97, "assistant turn trace"},
    {98, "device sync group scoped peers"},
    {99, "device sync single active group"},
    {100, "consultation workspace schema"},
    {101, "consultation turn speaker and digest"},
    {102, "consultation sessions"},
    {103, "workbench case overview confirmations"},
    {104, "execution workspace progress"},
    {105, "execution lead research hardening"},
    {106, "consultation live assistance"},
    {107, "case todo operations"},
    {108, "remote case bridge"},
    {109, "remote todo references"},
    {110, "remote bridge governed tasks"},
    {111, "assistant memory foundation"},
    {112, "assistant memory candidates"},
    {113, "assistant style profiles"},
    {114, "case overview material equivalence recovery"},
    {115, "court delivery courier skills"},
    {116, "execution workbench p0"},
    {117, "material inventory foundation"},
    {118, "case work log deletions"},
    {119, "execution board projections"},
    {120, "case elements contract adds case domain"},
    {121, "reminder feed"},
    {122, "case appeal deadlines"},
    {123, "overview projection refill success"},
    {124, "case overview two step"},
    {125, "criminal scenario split"},
    {126, "retire stale ai exclusion suggestions"},
    {127, "path only move equivalence receipt"},
    {128, "path only move job success"},
    {129, "contract task workspaces"},
    {130, "timeline hearing promote job goal"},
    {131, "glm balance snapshots"},
    {132, "source view edit origins"},
    {133, "standalone workbench purge scope"},
    {134, "ocr artifact ownership handover"},
    {135, "schedule review correct cancelled"},
    {136, "case overview runtime activity steps"},
    {137, "standalone document purge delete guards"},
    {138, "case purge domain write authority receipts"},
    {139, "execution report section rows"},
    {140, "execution lead subject identity overrides"},
    {141, "bid radar"},
    {142, "bid radar cities"},
    {143, "bid radar details checked"},
    {144, "bid radar platform name"},
    {145, "bid radar awards"},
    {147, "feedback reply seen"},
    {148, "independent pi"},
    {149, "independent pi pins"},
    {150, "case domain tags"},
    {151, "diligence index card fields"},
    {152, "diligence checklist priority"},
    {153, "diligence plan timeline"},
    {154, "diligence playbook"},
    {155, "diligence card receipts"},
    {156, "premium team channel"},
    {157, "premium team events"},
    {158, "premium team event signatures"},
    {159, "premium team event prev project seq"},
    {160, "premium team artifact versions"},
    {161, "enforcement lookup snapshots"},
    {162, "premium team project members"},
    {163, "premium team project owner versions"},
    {164, "premium team artifact reviews"},
    {165, "premium team tasks"},
    {166, "contract review records"},
    {167, "contract review records managed copy"},
    {168, "diligence unindexed materials"},
    {169, "construction intel"},
    {170, "hearing assist"},
    {171, "hearing slow line"},
    {172, "hearing session delete"},
    {173, "hearing prep update"},
    {174, "reminder occurrence governed purge"},
    {175, "bid radar retry missing deadline"},
    {176, "enforcement lookup subject kind"},
    {177, "workbench control message echo"},
    {178, "consultation turn interrupt"},
    {179, "consultation engagement confirmed"},
    {180, "consultation converted case"},
    {181, "consultation workspace attachments"},
    {182, "case lawyer stance"},
    {183, "bid radar date only deadline"},
    {184, "execution award hits"},
    {185, "workbench user message quotes"},
    {186, "independent pi case link"},
    {187, "manual calendar reminder time mediation"},
    {188, "mcp write audit"},
    {189, "bankruptcy management"},
    {190, "bankruptcy collaboration"},
    {191, "diligence report assembly"},
    {192, "bankruptcy local"},
    {193, "bankruptcy project links progress"},
    {194, "bankruptcy team base sync"},
    {195, "bankruptcy work drafts"},
    {196, "diligence agent sessions"},
    {197, "independent citation seals"},
    {198, "bankruptcy project bases"},
    {199, "bankruptcy team transfer"},
    {200, "bankruptcy team members"},
    {201, "independent review bindings"},
    {202, "independent artifact history"},
    {203, "case level execution repayments"},
    {204, "ticktick case todo sync"},
    {205, "ticktick reminder sync"},
    {206, "connector credential slots"},
    {207, "bankruptcy read cache"},
    {208, "bankruptcy joined bases"},
    {209, "bankruptcy base deletions"},
    {210, "workbench research marks"},
    {211, "workbench workspace kinds"},
    {212, "case courier full number"},
    {213, "agent run page labels"},
    {214, "workbench workspace doc types"},
    {215, "contract review record status"},
    {216, "independent pi failed sends"},
    {217, "yuandian credits monthly"},
    {218, "material relative path rule"},
    {219, "material root native path"},
    {220, "material path lookups"},
    {221, "style evidence lookups"},
    {222, "style evidence counts"},
    {232, "connector ledger lookups"},
    {233, "lead receipt retries"},
    {234, "material observation links"},
    {235, "progress supersession lookups"},
    {236, "diligence agent questions"},
    {237, "premium team review mode versions"},
    {238, "premium team event previous review mode"},
    };
    return table;
}

TEST(CompiledMigrations, DescriptionsAreTheListedOnes) {
    // Checks the table against the expected versions even when the compiled list is still
    // incomplete. The loop below then looks up just the scripts that are present.
    ASSERT_EQ(listed_descriptions().size(), expected_versions().size());
    for (const auto& m : compiled_migrations()) {
        auto it = listed_descriptions().find(m.version);
        ASSERT_NE(it, listed_descriptions().end()) << m.version;
        EXPECT_EQ(m.description, it->second) << m.version;
    }
}

// The longest run of the compiled list that has every listed version from 1
// up, so it applies on its own while later files are still being written.
TEST(CompiledMigrations, ContiguousStartAppliesToAnEmptyDatabase) {
    const auto list = compiled_migrations();
    const auto allowed = expected_versions();
    std::vector<Migration> prefix;
    // Stops at the first position where the compiled list departs from the expected one. Passing
    // from 30 to 32 is no departure, because the expected list leaves out 31 as well.
    for (std::size_t i = 0; i < list.size() && i < allowed.size() && list[i].version == allowed[i]; ++i) {
        if (list[i].version >= V5_FOREIGN_KEYS_OFF_MIGRATIONS.front()) break;  // the span needs the staged run
        prefix.push_back(list[i]);
    }
    ASSERT_FALSE(prefix.empty());
    TempDir dir;
    ConnectOptions connect = business_connect_options(dir / "prefix.db");
    connect.pragmas = {{"journal_mode", "WAL"}, {"foreign_keys", "ON"}, {"synchronous", "OFF"}};  // no fsync per script
    auto db = open_business_pool(connect);
    ASSERT_TRUE(db);
    auto r = run_migrations(db->pool(), whole_migration_list(prefix));
    ASSERT_TRUE(r) << r.error().text();
    auto c = db->acquire();
    auto st = c.value()->prepare("SELECT version, description, checksum, success FROM _schema_migrations ORDER BY version");
    std::size_t i = 0;
    while (st->step().value()) {
        // Checked before the row is used as an index. A ledger with more rows than scripts ends
        // the test here instead of reading past the end of `prefix`.
        ASSERT_LT(i, prefix.size());
        EXPECT_EQ(st->column_int64(0), prefix[i].version);
        EXPECT_EQ(st->column_text(1), prefix[i].description);
        EXPECT_EQ(st->column_blob(2), bytes_of(prefix[i].checksum));
        EXPECT_EQ(st->column_int64(3), 1);
        ++i;
    }
    // The loop alone would pass on a ledger that is too short, even an empty one. This closes that
    // gap.
    EXPECT_EQ(i, prefix.size());
    auto fk = c.value()->prepare("SELECT count(*) FROM pragma_foreign_key_check");
    ASSERT_TRUE(fk->step_row());
    EXPECT_EQ(fk->column_int64(0), 0);
}

TEST(CompiledMigrations, WholeBootstrapOfAnEmptyDatabase) {
    if (!compiled_list_is_complete()) {
        GTEST_SKIP() << "the migration list holds " << compiled_migrations().size() << " of "
                     << expected_versions().size() << " scripts";
    }
    TempDir dir;
    const auto paths = testing::fresh_layout(dir);
    const OpenLimits limits{.busy_timeout = 5s, .acquire_timeout = 5s};
    {
        // Pool and connection live in a block of their own, so both are gone before the second
        // start opens the same files.
        auto db = open_v5_pool(paths, limits);
        ASSERT_TRUE(db) << db.error().text();
        auto c = db->acquire();
        // Returns -1 when the query cannot be prepared or gives no row. No count can equal it, so
        // the comparison fails as well.
        auto count = [&](std::string_view sql) -> int64_t {
            auto st = c.value()->prepare(sql);
            EXPECT_TRUE(st) << st.error().text();
            if (!st || !st->step_row()) return -1;
            return st->column_int64(0);
        };
        // An underscore in LIKE matches any character, so it is escaped to mean itself; the C++
        // literal doubles the backslash. The ledger and SQLite's own tables are left out, and what
        // remains is the schema made by the scripts.
        EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name <> '_schema_migrations' "
                        "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'"),
                  398);
        EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), 632);
        // Indexes that SQLite creates by itself for UNIQUE and PRIMARY KEY have NULL in `sql`. The
        // condition leaves them out and counts those made by CREATE INDEX.
        EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"), 307);
        EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE type = 'view'"), 2);
        EXPECT_EQ(count("SELECT count(*) FROM _schema_migrations WHERE success = 1"), 218);
        EXPECT_EQ(count("SELECT max(version) FROM _schema_migrations"), kHighestVersion);
        // The four administrative types show that opening the pool also runs the seeds, after the
        // migrations have made their table.
        EXPECT_EQ(count("SELECT count(*) FROM procedure_type_registry WHERE domain = 'administrative'"), 4);
        EXPECT_EQ(count("SELECT count(*) FROM pragma_foreign_key_check"), 0);
    }
    // A second start on the migrated file applies nothing and repairs nothing.
    auto again = open_v5_pool(paths, limits);
    ASSERT_TRUE(again) << again.error().text();
    auto c = again->acquire();
    auto st = c.value()->prepare("SELECT count(*) FROM _schema_migrations");
    ASSERT_TRUE(st->step_row());
    EXPECT_EQ(st->column_int64(0), 218);
}

// A database left at 236 keeps one review mode per team project, under the
// owner number it was set with; the next start keeps each of them as that
// owner version's mode as well, so that a corrected hand-over has the mode
// in force before it to go back to. The one-row table is left as it was.
TEST_F(MigrationTest, ReviewModesOfADatabaseAt236BecomeTheirOwnerVersions) {
    if (!compiled_list_is_complete()) GTEST_SKIP() << "the migration list is not complete";
    // Cuts the list at 236 to build a database as an earlier start would have left it. The two
    // checks after the run confirm that the versions table does not exist yet, so whatever it
    // holds later came from the next start.
    std::vector<Migration> through_236;
    for (const auto& m : compiled_migrations()) {
        if (m.version <= 236) through_236.push_back(m);
    }
    ASSERT_TRUE(run_v5_migrations(pool(), through_236).has_value());
    ASSERT_EQ(scalar("SELECT max(version) FROM _schema_migrations"), 236);
    ASSERT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name = 'premium_team_review_mode_versions'"), 0);

    // Two teams that both hold a project of the same id, and a project whose
    // mode was set by its third owner.
    constexpr std::string_view p1 = "0f6c2a4e-8b1d-4c3e-9a7f-5d2b1e0c9a81";
    // Upper case, unlike the first id, so a change of case during the copy would show. The
    // fraction of a second in this project's timestamp serves the same purpose for the time text.
    constexpr std::string_view p2 = "7D3E9B10-2C4A-4F6B-8E1D-0A9C5B7E3F22";
    const std::string rows =
        "('team-a', '" + std::string(p1) + "', 'peer', 3, 'member-3', 'device-3', 41, '2026-04-30T08:00:00+00:00'),"
        "('team-a', '" + std::string(p2) + "', 'self', 1, 'member-1', 'device-1', 7, '2026-04-01T01:02:03.5+00:00'),"
        "('team-b', '" + std::string(p1) + "', 'peer', 2, 'member-9', 'device-9', 2, '2026-03-15T12:00:00+00:00')";
    exec("INSERT INTO premium_team_project_review_modes (team_id, team_project_id, review_mode, owner_seq, "
         "set_by_member_id, source_device_id, source_device_seq, updated_at) VALUES " + rows);

    // Called without a list, it goes on with the compiled one: 237 and 238 are applied on top of
    // the rows just written.
    ASSERT_TRUE(run_v5_migrations(pool()).has_value());
    EXPECT_EQ(scalar("SELECT max(version) FROM _schema_migrations"), kHighestVersion);
    // Joins eight columns into one string for each row, so both tables can be compared with the
    // same expected list. In SQL a NULL in any part makes the whole string NULL, so a column that
    // was not filled shows up too. The table name is built into the text because SQLite cannot
    // bind a name as a parameter.
    const auto picture = [&](std::string_view table) {
        auto c = db_->acquire();
        auto st = c.value()->prepare_uncached(
            "SELECT team_id || ' ' || team_project_id || ' ' || owner_seq || ' ' || review_mode || ' ' || "
            "set_by_member_id || ' ' || source_device_id || ' ' || source_device_seq || ' ' || updated_at FROM " +
            std::string(table) + " ORDER BY team_id, team_project_id, owner_seq");
        EXPECT_TRUE(st) << st.error().text();
        std::vector<std::string> out;
        while (st && st->step().value()) out.push_back(st->column_text(0));
        return out;
    };
    const std::vector<std::string> expected{
        "team-a " + std::string(p1) + " 3 peer member-3 device-3 41 2026-04-30T08:00:00+00:00",
        "team-a " + std::string(p2) + " 1 self member-1 device-1 7 2026-04-01T01:02:03.5+00:00",
        "team-b " + std::string(p1) + " 2 peer member-9 device-9 2 2026-03-15T12:00:00+00:00",
    };
    // One expected list serves both tables: the copy must carry every field over unchanged, and
    // the source must still hold its three rows as inserted.
    EXPECT_EQ(picture("premium_team_review_mode_versions"), expected);
    EXPECT_EQ(picture("premium_team_project_review_modes"), expected);
}

}  // namespace
}  // namespace qm::db
