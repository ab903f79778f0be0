// The business schema as the whole migration list and the start-up repairs
// leave it: exactly the listed tables and views, a ledger row per listed
// version, every named trigger and index on its table, and the guard
// triggers of the owning subsystems refusing what they must and admitting
// the ordinary write.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "foundation/db/database.h"
#include "foundation/db/db_test_support.h"
#include "foundation/db/migrate.h"
#include "foundation/db/repairs.h"
#include "foundation/db/sql_functions.h"

#ifndef QM_DB_TESTDATA_DIR
#error "QM_DB_TESTDATA_DIR must name the folder src/foundation/db/testdata"
#endif

namespace qm::db {
namespace {

// --- the data files ------------------------------------------------------------------------

// Tab-separated rows with exactly `columns` fields; blank lines and lines
// starting with '#' are skipped. A malformed row is reported and left out.
std::vector<std::vector<std::string>> read_rows(std::string_view file, std::size_t columns) {
    // Each field is kept as text, and problems are reported as non-fatal failures, so the caller
    // gets the rows that could be read even when some could not.
    const auto path = std::filesystem::path(QM_DB_TESTDATA_DIR) / file;
    std::ifstream in(path);
    // A file that does not open fails the test here but does not stop the function: getline then
    // fails at once and an empty list is returned.
    EXPECT_TRUE(in.is_open()) << "cannot read " << path;
    std::vector<std::vector<std::string>> rows;
    std::string line;
    // The count advances in the loop header, so skipped and malformed lines are counted too and
    // the number in a failure message is the real line of the data file.
    for (int number = 1; std::getline(in, line); ++number) {
        // getline strips only the line feed. Without this, a file with CRLF endings would keep a
        // carriage return in its last field and no name in that column would match.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        std::vector<std::string> fields;
        std::size_t start = 0;
        // Each round cuts the text before the next tab. For "table<tab>cases" the tab is at 5, so
        // "table" is stored and start becomes 6; the next search finds nothing and the loop ends.
        for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
            fields.push_back(line.substr(start, tab - start));
        }
        // The text after the last tab is always a field, even an empty one. A line that ends in a
        // tab therefore has one field more than it seems and fails the count check below.
        fields.push_back(line.substr(start));
        if (fields.size() != columns) {
            ADD_FAILURE() << file << ":" << number << ": expected " << columns << " fields: " << line;
            continue;
        }
        rows.push_back(std::move(fields));
    }
    return rows;
}

// --- one migrated database for the whole executable -------------------------------------------

struct MigratedSchema {
    // Members are destroyed in reverse order, so dir must stay declared before db: the database is
    // closed first and the folder object that holds its path goes last.
    testing::TempDir dir;
    // Empty when the database could not be opened. Callers have to check report_build_failures
    // before they reach through it.
    std::optional<V5Database> db;
    std::vector<std::string> failures;  // each failed step with its text
};

// Returns an owning raw pointer that migrated_schema hands straight to the slot. Failures are
// collected as text instead of being asserted here, because the schema is built once but every
// test that uses it has to report them.
MigratedSchema* build_migrated_schema() {
    auto* schema = new MigratedSchema;
    ConnectOptions connect = business_connect_options(schema->dir / "quillmark.db");
    // No fsync per script: the file is thrown away afterwards.
    connect.pragmas = {{"journal_mode", "WAL"}, {"foreign_keys", "ON"}, {"synchronous", "OFF"}};
    PoolOptions options = business_pool_options();
    // This must be set before the pool opens, since the migrations and the guard cases both write
    // through connections of this pool.
    options.setup = register_sqlite_functions;  // guard triggers call them on every write
    auto db = open_business_pool(std::move(connect), std::move(options));
    if (!db) {
        // Without a database no later step can run, so the result goes back with db empty and this
        // single failure.
        schema->failures.push_back("opening the database: " + db.error().text());
        return schema;
    }
    // The database is moved to its final place before the pool reference is taken, so the steps
    // below work on the object that the tests will use later.
    schema->db.emplace(std::move(*db));
    Pool& pool = schema->db->pool();
    // A failed step is noted as "what: error text" and the next one still runs, so one build can
    // report several broken steps. The result is computed by the argument expression at the call,
    // which means the calls below run in the written order.
    const auto step = [&](std::string_view what, const std::expected<void, V5BootstrapError>& done) {
        if (!done) schema->failures.push_back(fmt::format("{}: {}", what, done.error().text()));
    };
    // The migration run and then the repairs, in the order of the start-up.
    step("the staged migration run", run_v5_migrations(pool));
    step("the remote_transport_conversations repair", repair_remote_transport_conversations(pool));
    step("the premium_device_peers repair", repair_premium_device_peers(pool));
    step("the case_files repair", repair_case_files_schema(pool));
    step("the agent_runs repair", repair_agent_runs_paused_state(pool));
    return schema;
}

// Holds the one shared instance behind a function-local static, so it exists from the first call
// onwards whichever caller comes first: migrated_schema fills it and the environment's TearDown
// empties it.
std::unique_ptr<MigratedSchema>& schema_slot() {
    static std::unique_ptr<MigratedSchema> slot;
    return slot;
}

// Built on first use (the run takes seconds), so filters that skip these
// tests do not pay for it; released before the private home is removed.
MigratedSchema& migrated_schema() {
    auto& slot = schema_slot();
    // The slot is filled even when the build had failures, so a broken migration run is not
    // repeated for each test; later tests report the stored failures again.
    if (!slot) slot.reset(build_migrated_schema());
    return *slot;
}

// GoogleTest tears down global environments after the last test and before RUN_ALL_TESTS returns,
// so the database is closed there and not during the destruction of static objects, whose order
// across source files is not fixed.
class ReleaseMigratedSchema : public ::testing::Environment {
public:
    // When the filter skipped these tests the slot is still empty, and resetting it does nothing.
    void TearDown() override { schema_slot().reset(); }
};
// The initialiser registers the environment while static objects are set up, ahead of
// RUN_ALL_TESTS. The pointer itself is never read, hence the attribute, and GoogleTest owns the
// object, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment* const kReleaseMigratedSchema =
    ::testing::AddGlobalTestEnvironment(new ReleaseMigratedSchema);

// The steps that failed, each as its own failure; false when there is no
// database to look at.
bool report_build_failures(const MigratedSchema& schema) {
    // A failed step alone does not make the result false: if the database was opened, the test is
    // marked as failed but goes on, and its own checks show what the failed step left behind.
    for (const auto& failure : schema.failures) ADD_FAILURE() << failure;
    return schema.db.has_value();
}

// Collects the first two columns of each row as text; equal rows fall together in the set. On an
// error the test fails and the pairs read so far are returned, so the comparison that follows may
// report further names as missing.
std::set<std::pair<std::string, std::string>> query_pairs(Connection& conn, std::string_view sql) {
    std::set<std::pair<std::string, std::string>> out;
    auto st = conn.prepare(sql);
    // The streamed part is evaluated only when the check fails, so error() is read only when there
    // is an error. The ASSERT macros return without a value and cannot be used in a function that
    // returns a set, hence the separate check and return below.
    EXPECT_TRUE(st) << st.error().text();
    if (!st) return out;
    while (true) {
        auto row = st->step();
        EXPECT_TRUE(row) << row.error().text();
        // Two different ends meet here: no value means the step failed, which was reported just
        // above, and a value of false means there are no more rows.
        if (!row || !*row) break;
        out.emplace(st->column_text(0), st->column_text(1));
    }
    return out;
}

// Runs a query with a single integer result. A failure gives -1, which count(*) can never return,
// so it stands out from an empty schema's 0.
int64_t query_count(Connection& conn, std::string_view sql) {
    auto st = conn.prepare(sql);
    EXPECT_TRUE(st) << st.error().text();
    if (!st) return -1;
    auto row = st->step_row();
    EXPECT_TRUE(row) << row.error().text();
    return row ? st->column_int64(0) : -1;
}

// Versions 1 to 235 less the numbers that stay free.
std::vector<int64_t> listed_versions() {
    const std::set<int64_t> free_numbers{31, 36, 50, 51, 52, 53, 54, 55, 78, 79, 146, 223, 224, 225, 226, 227, 228, 229, 230, 231};
    std::vector<int64_t> out;
    // The loop covers 238 numbers and 20 of them are free, which leaves the 218 versions that the
    // ledger test asserts. A new migration needs the upper bound raised, or its number taken out
    // of the free set, and both 218 checks adjusted.
    for (int64_t v = 1; v <= 238; ++v) {
        if (!free_numbers.contains(v)) out.push_back(v);
    }
    return out;
}

// --- the tables, the views and the ledger ----------------------------------------------------

TEST(FinalSchema, WholeListLeavesExactlyTheListedTablesViewsAndLedger) {
    // The kind is part of the key, so a view that has turned into a table shows up twice: as a
    // missing view and as an unexpected table.
    std::set<std::pair<std::string, std::string>> expected;  // (kind, name)
    std::size_t tables = 0;
    std::size_t views = 0;
    for (const auto& row : read_rows("schema_tables.txt", 2)) {
        EXPECT_TRUE(row[0] == "table" || row[0] == "view") << "unknown kind: " << row[0];
        // emplace reports false for a pair that is already there. The counters below would still
        // count the duplicate, so the totals alone could hide a repeated row standing in for a
        // lost one.
        EXPECT_TRUE(expected.emplace(row[0], row[1]).second) << "listed twice: " << row[1];
        (row[0] == "view" ? views : tables) += 1;
    }
    // The data file is checked against fixed totals before the database is looked at, so a row
    // lost from the list is reported as a fault of the list and not only as an unexpected table.
    EXPECT_EQ(tables, 398u) << "the table list itself";
    EXPECT_EQ(views, 2u) << "the view list itself";

    auto& schema = migrated_schema();
    // The test stops here only when there is no database; going on would dereference an empty
    // optional.
    ASSERT_TRUE(report_build_failures(schema));
    auto conn = schema.db->acquire();
    ASSERT_TRUE(conn) << conn.error().text();

    // Left out are the migration run's own ledger table and SQLite's internal tables. The
    // underscore is a wildcard in LIKE, so it is escaped: without that, an ordinary table named
    // "sqlitex" would be left out as well and never be reported.
    const auto actual = query_pairs(**conn,
                                    "SELECT type, name FROM sqlite_master WHERE type IN ('table', 'view') "
                                    "AND name <> '_schema_migrations' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
    // The two loops compare in both directions and name each difference, which a plain comparison
    // of the sets would bury in one long printout.
    for (const auto& [kind, name] : expected) {
        if (!actual.contains({kind, name})) ADD_FAILURE() << "missing " << kind << ": " << name;
    }
    for (const auto& [kind, name] : actual) {
        if (!expected.contains({kind, name})) ADD_FAILURE() << "unexpected " << kind << ": " << name;
    }

    // The ledger: one successful row per listed version, nothing else.
    const auto versions = listed_versions();
    // Guards the helper itself: a slip in its bound or its free numbers would otherwise surface as
    // a puzzling missing or unexpected version further down.
    ASSERT_EQ(versions.size(), 218u);
    std::map<int64_t, int64_t> ledger;  // version -> success
    {
        // The enclosing block ends the statement's life before the connection is used for the
        // count queries below.
        auto st = (*conn)->prepare("SELECT version, success FROM _schema_migrations ORDER BY version");
        ASSERT_TRUE(st) << st.error().text();
        while (true) {
            auto row = st->step();
            ASSERT_TRUE(row) << row.error().text();
            if (!*row) break;
            // emplace keeps the first row of a version, so the size of the map counts distinct
            // versions.
            ledger.emplace(st->column_int64(0), st->column_int64(1));
        }
    }
    for (int64_t v : versions) {
        // A version without a row and a version whose row records no success are told apart, since
        // the first was never entered and the second was entered but not finished.
        auto it = ledger.find(v);
        if (it == ledger.end()) {
            ADD_FAILURE() << "missing ledger version: " << v;
        } else if (it->second != 1) {
            ADD_FAILURE() << "ledger version " << v << " is not marked successful";
        }
    }
    const std::set<int64_t> wanted(versions.begin(), versions.end());
    // The reverse direction: a row for one of the free numbers, such as 31, or for a number above
    // 238 is reported here.
    for (const auto& [v, success] : ledger) {
        if (!wanted.contains(v)) ADD_FAILURE() << "unexpected ledger version: " << v;
    }
    EXPECT_EQ(ledger.size(), 218u);

    // Reported for the record; the counts of the finished schema are 643 and 315.
    const int64_t triggers = query_count(**conn, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger'");
    const int64_t indexes =
        query_count(**conn, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL");
    // The plus sign in the format prints the sign of the difference in either direction: 640
    // triggers appear as "640 of 643 (-3)" and 645 as "(+2)".
    std::cout << fmt::format("[ schema   ] triggers: {} of 643 ({:+}); named indexes: {} of 315 ({:+})\n", triggers,
                             triggers - 643, indexes, indexes - 315);
    ::testing::Test::RecordProperty("triggers", static_cast<int>(triggers));
    ::testing::Test::RecordProperty("named_indexes", static_cast<int>(indexes));
}

// --- the named triggers and indexes ----------------------------------------------------------

TEST(FinalSchema, HasEveryNamedTriggerAndIndexOnItsTable) {
    std::set<std::string> tables;
    // Names of views go in along with those of tables, so a trigger defined on a view also counts
    // as being on a listed object.
    for (const auto& row : read_rows("schema_tables.txt", 2)) tables.insert(row[1]);
    const auto named = read_rows("schema_named_objects.txt", 3);
    // With an empty list the loops below would have nothing to check and the test would pass
    // without having looked at anything.
    ASSERT_FALSE(named.empty());
    std::set<std::string> seen;
    for (const auto& row : named) {
        EXPECT_TRUE(row[0] == "trigger" || row[0] == "index") << "unknown kind: " << row[0];
        // A name may be listed once whatever its kind, because the objects of the database are
        // looked up below by name alone.
        EXPECT_TRUE(seen.insert(row[1]).second) << "listed twice: " << row[1];
        // Catches a mistyped table name in the data file here, where it can be told apart from a
        // trigger that really sits on the wrong table.
        EXPECT_TRUE(tables.contains(row[2])) << row[1] << " names an unlisted table: " << row[2];
    }

    auto& schema = migrated_schema();
    ASSERT_TRUE(report_build_failures(schema));
    auto conn = schema.db->acquire();
    ASSERT_TRUE(conn) << conn.error().text();

    std::map<std::string, std::pair<std::string, std::string>> actual;  // name -> (kind, table)
    {
        auto st = (*conn)->prepare(
            "SELECT name, type, tbl_name FROM sqlite_master WHERE type IN ('trigger', 'index') AND sql IS NOT NULL");
        ASSERT_TRUE(st) << st.error().text();
        while (true) {
            auto row = st->step();
            ASSERT_TRUE(row) << row.error().text();
            if (!*row) break;
            // For a trigger or an index, tbl_name is the table it belongs to, while name is its
            // own.
            actual.emplace(st->column_text(0), std::pair{st->column_text(1), st->column_text(2)});
        }
    }
    std::size_t present = 0;
    for (const auto& row : named) {
        const std::string& kind = row[0];
        const std::string& name = row[1];
        const std::string& table = row[2];
        // The checks go from coarse to fine and stop at the first difference, so each listed
        // object gives at most one failure. The comparison runs in one direction only: a trigger
        // or index that is in the database but not in the list is not reported.
        auto it = actual.find(name);
        if (it == actual.end()) {
            ADD_FAILURE() << "missing " << kind << ": " << name << " on " << table;
        } else if (it->second.first != kind) {
            ADD_FAILURE() << name << " is " << it->second.first << ", not " << kind;
        } else if (it->second.second != table) {
            ADD_FAILURE() << kind << " " << name << " is on " << it->second.second << ", not on " << table;
        } else {
            ++present;
        }
    }
    // The number in place is printed on success too; it equals the list's size exactly when none
    // of the branches above reported a failure.
    std::cout << fmt::format("[ schema   ] named triggers and indexes: {} of {} in place\n", present, named.size());
}

// --- the guard triggers at work --------------------------------------------------------------

// Two data spaces with a local user each, two litigation cases and a
// diligence case in the first one.
constexpr std::string_view kSharedRows = R"sql(
INSERT INTO data_spaces (id, kind, created_at) VALUES
    ('ds-a', 'personal', '2026-03-01T08:00:00Z'), ('ds-b', 'personal', '2026-03-01T08:00:00Z');
INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES
    ('p-a', 'ds-a', 'local_user', '6f1c2a7e-3b4d-4e5f-8a9b-0c1d2e3f4a5b', '2026-03-01T08:00:00Z'),
    ('p-b', 'ds-b', 'local_user', '6f1c2a7e-3b4d-4e5f-8a9b-0c1d2e3f4a5b', '2026-03-01T08:00:00Z');
INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification,
                        created_by_principal_id, created_at, updated_at) VALUES
    ('case-a', 'ds-a', '买卖合同纠纷', 'litigation', 'litigation', 'civil_commercial', 'p-a',
     '2026-03-01T08:00:00Z', '2026-03-01T08:00:00Z'),
    ('case-a2', 'ds-a', '借款合同纠纷', 'litigation', 'litigation', 'civil_commercial', 'p-a',
     '2026-03-01T08:00:00Z', '2026-03-01T08:00:00Z'),
    ('case-d', 'ds-a', '目标公司尽调', 'diligence', 'diligence', NULL, 'p-a',
     '2026-03-01T08:00:00Z', '2026-03-01T08:00:00Z');
)sql";

// One guard as a pair of writes against the same rows. The test runs the fields in the order rows,
// forbidden, opening, allowed; the message is compared with the error of the forbidden write. The
// views point at string literals, which live as long as the program.
struct GuardCase {
    std::string_view name;
    // May hold several statements, and stays empty when the shared rows are enough.
    std::string_view rows;       // what the guard reads, beyond the shared rows
    std::string_view forbidden;  // one statement the guard refuses
    std::string_view message;    // word for word
    // Runs after the refusal, so that it can lift the very condition that made the forbidden write
    // fail. An empty text skips the step.
    std::string_view opening;    // rows that make the allowed write legitimate, if any
    std::string_view allowed;    // one statement that changes exactly one row
};

// A case folder owned by case-a in its own data space. It serves as prepared rows for the path
// cases and as the allowed write of the material root case, so it has to remain one statement that
// inserts one row.
constexpr std::string_view kCaseRoot = R"sql(
INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, file_identity,
                            confirmed_at, updated_at)
VALUES ('root-a', 'ds-a', 'case', 'case-a', '/srv/案卷/甲', '/srv/案卷/甲', 'linux:1:100',
        '2026-03-01T08:00:00Z', '2026-03-01T08:00:00Z');
)sql";

// The initialisers are positional, in the field order of GuardCase. A pair should differ as little
// as possible, so that only the guard can explain the refusal: the case file pair differs only in
// principal p-b against p-a, and the roster, stored at sequence 2, refuses 1 and admits 3. In the
// workbench version case both writes are the same DELETE, and the purge rows in opening make the
// difference. Rows written here must satisfy the other constraints of their tables, or the wrong
// message comes back.
const GuardCase kGuardCases[] = {
    {"material relative path with a \".\" segment", kCaseRoot,
     "INSERT INTO prelink_material_observations (id, data_space_id, material_root_id, source_ref, scan_generation, "
     "relative_path, file_name, file_identity, source_sha256, byte_size, access_state, observed_at) VALUES "
     "('obs-1', 'ds-a', 'root-a', 'source:1', 1, '卷一/./合同.pdf', '合同.pdf', 'linux:1:7', "
     "'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 3, 'accessible', '2026-03-01T08:00:00Z')",
     "material relative path has an empty or \".\" segment or a NUL byte", "",
     // "\\", a letter before ":" and dots inside a name are name characters.
     "INSERT INTO prelink_material_observations (id, data_space_id, material_root_id, source_ref, scan_generation, "
     "relative_path, file_name, file_identity, source_sha256, byte_size, access_state, observed_at) VALUES "
     "('obs-1', 'ds-a', 'root-a', 'source:1', 1, 'a\\b/C:合同..pdf', '合同.pdf', 'linux:1:7', "
     "'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 3, 'accessible', '2026-03-01T08:00:00Z')"},
    {"material relative path with a NUL byte", kCaseRoot,
     "INSERT INTO prelink_material_observations (id, data_space_id, material_root_id, source_ref, scan_generation, "
     "relative_path, file_name, file_identity, source_sha256, byte_size, access_state, observed_at) VALUES "
     "('obs-1', 'ds-a', 'root-a', 'source:1', 1, '合同' || char(0) || '.pdf', '合同.pdf', 'linux:1:7', "
     "'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 3, 'accessible', '2026-03-01T08:00:00Z')",
     "material relative path has an empty or \".\" segment or a NUL byte", "",
     "INSERT INTO prelink_material_observations (id, data_space_id, material_root_id, source_ref, scan_generation, "
     "relative_path, file_name, file_identity, source_sha256, byte_size, access_state, observed_at) VALUES "
     "('obs-1', 'ds-a', 'root-a', 'source:1', 1, '合同.pdf', '合同.pdf', 'linux:1:7', "
     "'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 3, 'accessible', '2026-03-01T08:00:00Z')"},

    {"case file principal from another data space", "",
     "INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
     "created_by_principal_id, created_at, updated_at) VALUES ('case-n', 'ds-a', '新案', 'litigation', 'litigation', "
     "'civil_commercial', 'p-b', '2026-03-01T08:00:00Z', '2026-03-01T08:00:00Z')",
     "case principal crosses data space", "",
     "INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
     "created_by_principal_id, created_at, updated_at) VALUES ('case-n', 'ds-a', '新案', 'litigation', 'litigation', "
     "'civil_commercial', 'p-a', '2026-03-01T08:00:00Z', '2026-03-01T08:00:00Z')"},

    {"material root of a case in another data space", "",
     "INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
     "file_identity, confirmed_at, updated_at) VALUES ('root-a', 'ds-b', 'case', 'case-a', '/srv/案卷/甲', "
     "'/srv/案卷/甲', 'linux:1:100', '2026-03-01T08:00:00Z', '2026-03-01T08:00:00Z')",
     "material root case owner crosses data space", "", kCaseRoot},

    {"material processing fence skipping consumption",
     R"sql(
INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, file_identity,
                            confirmed_at, updated_at)
VALUES ('root-a', 'ds-a', 'case', 'case-a', '/srv/案卷/甲', '/srv/案卷/甲', 'linux:1:100',
        '2026-03-01T08:00:00Z', '2026-03-01T08:00:00Z');
INSERT INTO documents (id, data_space_id, source_sha256, extracted_text_sha256, created_at)
VALUES ('doc-1', 'ds-a', 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa',
        'bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb', '2026-03-01T08:00:00Z');
INSERT INTO document_links (id, data_space_id, document_id, case_file_id, source_path, canonical_path,
                            file_identity, linked_at)
VALUES ('link-1', 'ds-a', 'doc-1', 'case-a', '起诉状.pdf', '/srv/案卷/甲/起诉状.pdf', 'linux:1:101',
        '2026-03-01T08:00:00Z');
INSERT INTO material_processing_fences (id, data_space_id, material_root_id, document_link_id, source_ref,
                                        relative_path, operation, state, expires_at_ms, created_at, updated_at)
VALUES ('fence-1', 'ds-a', 'root-a', 'link-1', 'unit:1', '起诉状.pdf', 'ocr', 'pending', 1772352000000,
        '2026-03-01T08:00:00Z', '2026-03-01T08:00:00Z');
)sql",
     "UPDATE material_processing_fences SET state = 'completed' WHERE id = 'fence-1'",
     "invalid material processing fence transition", "",
     "UPDATE material_processing_fences SET state = 'consumed' WHERE id = 'fence-1'"},

    {"agent task leaving a terminal state",
     "INSERT INTO agent_tasks (id, data_space_id, title, state, created_at, updated_at) VALUES "
     "('task-done', 'ds-a', '整理证据', 'completed', '2026-03-01T08:00:00Z', '2026-03-01T08:00:00Z'), "
     "('task-live', 'ds-a', '起草答辩状', 'running', '2026-03-01T08:00:00Z', '2026-03-01T08:00:00Z');",
     "UPDATE agent_tasks SET state = 'running' WHERE id = 'task-done'", "terminal task state is immutable", "",
     "UPDATE agent_tasks SET state = 'completed' WHERE id = 'task-live'"},

    {"skill set snapshot changed other than by sealing",
     "INSERT INTO skill_set_snapshots (id, data_space_id, entry_count, content_digest, created_at) VALUES "
     "('snap-1', 'ds-a', 1, 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', "
     "'2026-03-01T08:00:00Z');",
     "UPDATE skill_set_snapshots SET entry_count = 2 WHERE id = 'snap-1'", "skill_set_snapshots is immutable", "",
     "UPDATE skill_set_snapshots SET sealed_at = '2026-03-01T09:00:00Z' WHERE id = 'snap-1'"},

    {"purge scope naming a workspace of another case",
     R"sql(
INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, created_at, updated_at) VALUES
    ('ws-a', 'ds-a', 'case', 'case-a', '甲案工作台', '2026-03-01T08:00:00Z', '2026-03-01T08:00:00Z'),
    ('ws-a2', 'ds-a', 'case', 'case-a2', '乙案工作台', '2026-03-01T08:00:00Z', '2026-03-01T08:00:00Z');
INSERT INTO case_purge_authorizations (authorization_id, data_space_id, case_file_id, policy_version, principal_id,
                                       created_at)
VALUES ('auth-1', 'ds-a', 'case-a', 1, 'p-a', '2026-03-01T08:00:00Z');
)sql",
     "INSERT INTO case_purge_workbench_scope (authorization_id, data_space_id, subject_kind, subject_id) "
     "VALUES ('auth-1', 'ds-a', 'workspace', 'ws-a2')",
     "case purge workbench scope crosses authorized purge subject", "",
     "INSERT INTO case_purge_workbench_scope (authorization_id, data_space_id, subject_kind, subject_id) "
     "VALUES ('auth-1', 'ds-a', 'workspace', 'ws-a')"},

    {"workbench document version deleted outside a purge",
     R"sql(
INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, created_at, updated_at)
VALUES ('ws-a', 'ds-a', 'case', 'case-a', '甲案工作台', '2026-03-01T08:00:00Z', '2026-03-01T08:00:00Z');
INSERT INTO workbench_documents (id, data_space_id, workspace_id, title, created_at, updated_at)
VALUES ('wdoc-1', 'ds-a', 'ws-a', '代理词', '2026-03-01T08:00:00Z', '2026-03-01T08:00:00Z');
INSERT INTO workbench_document_versions (document_id, version, body, author_principal_id, created_at)
VALUES ('wdoc-1', 1, '审判长、审判员：', 'p-a', '2026-03-01T08:00:00Z');
)sql",
     "DELETE FROM workbench_document_versions WHERE document_id = 'wdoc-1'",
     "workbench_document_versions is append-only outside governed purge",
     R"sql(
INSERT INTO case_purge_authorizations (authorization_id, data_space_id, case_file_id, policy_version, principal_id,
                                       created_at)
VALUES ('auth-1', 'ds-a', 'case-a', 1, 'p-a', '2026-03-01T08:00:00Z');
INSERT INTO case_purge_workbench_scope (authorization_id, data_space_id, subject_kind, subject_id)
VALUES ('auth-1', 'ds-a', 'document', 'wdoc-1');
)sql",
     "DELETE FROM workbench_document_versions WHERE document_id = 'wdoc-1'"},

    {"execution work record by a principal of another data space", "",
     "INSERT INTO execution_work_records (id, data_space_id, case_file_id, occurred_at, content, "
     "created_by_principal_id, created_at) VALUES ('work-1', 'ds-a', 'case-a', '2026-03-01T08:00:00Z', "
     "'查询被执行人财产', 'p-b', '2026-03-01T08:00:00Z')",
     "execution work record principal crosses data space", "",
     "INSERT INTO execution_work_records (id, data_space_id, case_file_id, occurred_at, content, "
     "created_by_principal_id, created_at) VALUES ('work-1', 'ds-a', 'case-a', '2026-03-01T08:00:00Z', "
     "'查询被执行人财产', 'p-a', '2026-03-01T08:00:00Z')"},

    // The purge of one case leaves the rows of another case protected.
    {"execution work record of an unauthorised case deleted",
     R"sql(
INSERT INTO execution_work_records (id, data_space_id, case_file_id, occurred_at, content, created_by_principal_id,
                                    created_at) VALUES
    ('work-a', 'ds-a', 'case-a', '2026-03-01T08:00:00Z', '查询被执行人财产', 'p-a', '2026-03-01T08:00:00Z'),
    ('work-a2', 'ds-a', 'case-a2', '2026-03-01T08:00:00Z', '申请强制执行', 'p-a', '2026-03-01T08:00:00Z');
INSERT INTO case_purge_authorizations (authorization_id, data_space_id, case_file_id, policy_version, principal_id,
                                       created_at)
VALUES ('auth-1', 'ds-a', 'case-a', 1, 'p-a', '2026-03-01T08:00:00Z');
)sql",
     "DELETE FROM execution_work_records WHERE id = 'work-a2'",
     "execution_work_records is append-only outside governed purge", "",
     "DELETE FROM execution_work_records WHERE id = 'work-a'"},

    {"diligence interview question without its normal form",
     "INSERT INTO diligence_round (id, data_space_id, case_id, round_no, kind, state, created_at, updated_at) VALUES "
     "('round-1', 'ds-a', 'case-d', 1, 'interview', 'draft', '2026-03-01T08:00:00Z', '2026-03-01T08:00:00Z');",
     "INSERT INTO diligence_interview_item (id, data_space_id, case_id, round_id, question, status, sort_order, "
     "created_at, updated_at, normalized_question) VALUES ('iv-1', 'ds-a', 'case-d', 'round-1', "
     "'公司是否存在未决诉讼？', 'draft', 0, '2026-03-01T08:00:00Z', '2026-03-01T08:00:00Z', '   ')",
     "diligence interview normalized question is required", "",
     "INSERT INTO diligence_interview_item (id, data_space_id, case_id, round_id, question, status, sort_order, "
     "created_at, updated_at, normalized_question) VALUES ('iv-1', 'ds-a', 'case-d', 'round-1', "
     "'公司是否存在未决诉讼？', 'draft', 0, '2026-03-01T08:00:00Z', '2026-03-01T08:00:00Z', "
     "'公司是否存在未决诉讼？')"},

    {"team roster going back in sequence",
     "INSERT INTO premium_team_ed25519_roster_versions (team_id, roster_seq, protocol_version, roster_json, "
     "signature_hex, signer_pubkey_hex, recorded_at) VALUES ('team-1', 2, 1, '{\"members\":[]}', "
     "'cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"
     "cccccccccccccccccccccccccccc', 'dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd', "
     "'2026-03-01T08:00:00Z');",
     "INSERT INTO premium_team_ed25519_roster_versions (team_id, roster_seq, protocol_version, roster_json, "
     "signature_hex, signer_pubkey_hex, recorded_at) VALUES ('team-1', 1, 1, '{\"members\":[]}', "
     "'cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"
     "cccccccccccccccccccccccccccc', 'dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd', "
     "'2026-03-01T08:00:00Z')",
     "premium team ed25519 roster sequence must increase", "",
     "INSERT INTO premium_team_ed25519_roster_versions (team_id, roster_seq, protocol_version, roster_json, "
     "signature_hex, signer_pubkey_hex, recorded_at) VALUES ('team-1', 3, 1, '{\"members\":[]}', "
     "'cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"
     "cccccccccccccccccccccccccccc', 'dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd', "
     "'2026-03-01T08:00:00Z')"},

    {"device group deleted while active",
     "INSERT INTO premium_device_groups (group_id, group_name, local_device_id, credential_handle, "
     "credential_revision, identity_revision, lifecycle_state, retired_at, created_at, updated_at) VALUES "
     "('group-live', '办公室', 'device-1', 'cred-1', 1, 1, 'active', NULL, '2026-03-01T08:00:00Z', "
     "'2026-03-01T08:00:00Z'), ('group-old', '旧设备组', 'device-1', 'cred-2', 1, 1, 'retired', "
     "'2026-03-01T08:00:00Z', '2026-03-01T08:00:00Z', '2026-03-01T08:00:00Z');",
     "DELETE FROM premium_device_groups WHERE group_id = 'group-live'",
     "premium device group must be retired before deletion", "",
     "DELETE FROM premium_device_groups WHERE group_id = 'group-old'"},

    {"legacy report with another run's manifest",
     "INSERT INTO migration_runs (id, source_manifest_sha256, state, started_at) VALUES ('run-1', "
     "'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 'started', '2026-03-01T08:00:00Z');",
     "INSERT INTO legacy_migration_reports (id, data_space_id, source_manifest_sha256, first_migration_run_id, "
     "report_kind, payload_json, payload_sha256, provenance_kind, migration_rule, created_at) VALUES "
     "('eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee', 'ds-a', "
     "'bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb', 'run-1', 'summary', '{}', "
     "'ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff', 'migration_rule', 'cases_v1', "
     "'2026-03-01T08:00:00Z')",
     "legacy report run/manifest mismatch", "",
     "INSERT INTO legacy_migration_reports (id, data_space_id, source_manifest_sha256, first_migration_run_id, "
     "report_kind, payload_json, payload_sha256, provenance_kind, migration_rule, created_at) VALUES "
     "('eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee', 'ds-a', "
     "'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 'run-1', 'summary', '{}', "
     "'ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff', 'migration_rule', 'cases_v1', "
     "'2026-03-01T08:00:00Z')"},
};

// Each case runs inside a savepoint that is rolled back, so the cases share
// the migrated file without seeing each other's rows.
TEST(FinalSchema, GuardTriggersRefuseTheForbiddenWriteAndAdmitTheAllowedOne) {
    auto& schema = migrated_schema();
    ASSERT_TRUE(report_build_failures(schema));
    // One connection serves the whole loop, since a savepoint belongs to the connection it was
    // opened on.
    auto conn = schema.db->acquire();
    ASSERT_TRUE(conn) << conn.error().text();
    Connection& c = **conn;
    for (const auto& guard : kGuardCases) {
        // Adds the case name to each failure raised in this round, the ones inside the lambda
        // included; the assertions themselves do not mention it.
        SCOPED_TRACE(std::string(guard.name));
        ASSERT_TRUE(c.exec("SAVEPOINT guard_case"));
        // An ASSERT macro returns from the function it stands in. Inside this lambda it leaves
        // only the case, so the rollback below still runs; directly in the loop it would end the
        // test with the savepoint open and the rows of the case in place.
        const auto run_case = [&] {
            auto shared = c.exec(kSharedRows);
            ASSERT_TRUE(shared) << shared.error().text();
            if (!guard.rows.empty()) {
                auto rows = c.exec(guard.rows);
                ASSERT_TRUE(rows) << rows.error().text();
            }
            // The refusal has to undo no more than its own statement, because the allowed write
            // below relies on the shared rows and the case's rows still being there.
            auto refused = c.execute(guard.forbidden);
            // Fatal for this case: a write that succeeded has no error to inspect, and its row
            // would get in the way of the allowed write, which often uses the same id, such as
            // obs-1.
            ASSERT_FALSE(refused) << "the forbidden write went through";
            // The code alone proves little, since a failed CHECK, UNIQUE or foreign key is a
            // constraint error as well. The exact message on the next line shows that the intended
            // trigger spoke.
            EXPECT_TRUE(refused.error().is_sqlite(SQLITE_CONSTRAINT)) << refused.error().text();
            EXPECT_EQ(refused.error().message, guard.message);
            if (!guard.opening.empty()) {
                auto opening = c.exec(guard.opening);
                ASSERT_TRUE(opening) << opening.error().text();
            }
            auto admitted = c.execute(guard.allowed);
            ASSERT_TRUE(admitted) << admitted.error().text();
            // The result is the number of changed rows. An UPDATE or DELETE whose WHERE matches
            // nothing also succeeds, without firing a row trigger, and would give 0 here.
            EXPECT_EQ(*admitted, 1);
        };
        run_case();
        // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE then removes it.
        // Without the second part the savepoints would nest with every case and the connection
        // would stay inside a transaction.
        auto undone = c.exec("ROLLBACK TO guard_case; RELEASE guard_case");
        // Fatal for the whole test, because the next case inserts the same shared rows and would
        // collide with any that were left behind.
        ASSERT_TRUE(undone) << undone.error().text();
    }
}

// Material paths are relative to the case folder: a ".." segment would leave
// it, but two dots inside a name ("合同..pdf") are an ordinary file name.
TEST(FinalSchema, MaterialRelativePathsRefuseParentSegmentsOnly) {
    MigratedSchema& schema = migrated_schema();
    ASSERT_TRUE(report_build_failures(schema));
    auto conn = schema.db->acquire();
    ASSERT_TRUE(conn) << conn.error().text();
    Connection& c = *conn.value();
    // The CHECK is tried on the column definition alone, cut out of the stored CREATE TABLE text.
    // That way one set of paths tests every such table without building the parent rows that each
    // of them needs.
    std::vector<std::pair<std::string, std::string>> defs;  // table, column definition
    {
        auto st = c.prepare("SELECT name, sql FROM sqlite_master WHERE type = 'table' AND sql LIKE '%relative_path TEXT%'");
        ASSERT_TRUE(st) << st.error().text();
        while (st->step().value_or(false)) {
            const std::string sql = st->column_text(1);
            const auto at = sql.find("relative_path TEXT");
            // The column definition runs to the comma that closes its CHECK.
            std::size_t end = at, depth = 0;
            // Commas inside parentheses belong to the definition and are passed over. In
            // "relative_path TEXT CHECK (instr(relative_path, '..') = 0), size" the first comma is
            // met at depth 2 and skipped, and the one after the closing parenthesis at depth 0
            // ends the scan.
            for (; end < sql.size(); ++end) {
                if (sql[end] == '(') ++depth;
                if (sql[end] == ')') {
                    // A closing parenthesis at depth 0 is the one of CREATE TABLE itself, so the
                    // column is the last entry. Stopping here also keeps the unsigned depth from
                    // wrapping below zero.
                    if (depth == 0) break;
                    --depth;
                }
                if (sql[end] == ',' && depth == 0) break;
            }
            // Keeps only columns whose own definition mentions the two dots in one of these two
            // forms. When the text is not found, find returns npos, the largest value, which is
            // never below end; a match that lies in a later column is past end and does not count
            // either.
            if (sql.find("'..'", at) < end || sql.find("'%..%'", at) < end) {
                defs.emplace_back(st->column_text(0), sql.substr(at, end - at));
            }
        }
    }
    // The list comes from a text search, so a change in how the schema is written could empty it
    // and the loop below would then pass without testing a table. The lower bound prevents that.
    ASSERT_GE(defs.size(), 4u);
    // The flag says whether the insert must succeed. Only a whole segment of exactly two dots is
    // refused, at the start, in the middle or at the end; "..." and dots within a longer name are
    // ordinary names.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"合同..pdf", true}, {"证据/第一组..扫描件.jpg", true}, {"...", true}, {"a/b.c", true},
        {"..", false},       {"../外部.pdf", false},         {"a/../b", false}, {"a/..", false},
    };
    for (const auto& [table, def] : defs) {
        // The probe of the previous table is still there from the second round on, and CREATE
        // would fail on it.
        ASSERT_TRUE(c.exec("DROP TABLE IF EXISTS temp.path_probe")) << table;
        // The temporary table has the cut-out column as its only one, so the outcome of an insert
        // depends on that definition and not on the triggers or other columns of the real table. A
        // definition that could not stand alone fails here and is printed.
        ASSERT_TRUE(c.exec("CREATE TEMP TABLE path_probe (" + def + ")")) << table << ": " << def;
        for (const auto& [path, allowed] : cases) {
            // The statement lives for one path only, so none is left open on the probe when it is
            // dropped for the next table.
            auto ins = c.prepare_uncached("INSERT INTO temp.path_probe (relative_path) VALUES (?1)");
            ASSERT_TRUE(ins);
            ins->bind(1, path);
            // Both directions are tested at once: a refused ordinary name and an accepted parent
            // segment each fail. The check is non-fatal, so all the paths are tried for each
            // table.
            EXPECT_EQ(ins->run().has_value(), allowed) << table << " " << path;
        }
    }
    // A temporary table lives as long as its connection, which belongs to the shared pool and
    // outlasts this test, so the last probe is removed explicitly.
    ASSERT_TRUE(c.exec("DROP TABLE temp.path_probe"));
}

}  // namespace
}  // namespace qm::db
