// The first-start snapshot against the migration chain it stands for.
#include "foundation/db/schema_snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/db/db_test_support.h"
#include "foundation/db/migrate.h"
#include "foundation/db/repairs.h"

namespace qm::db {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Two databases are built by different roads, reduced to plain values by picture_of and compared.
// One road is open_v5_pool on an empty layout or the snapshot applied directly; the other is
// chain_picture, which runs the chain and then the seeds. The remaining tests use the same picture
// as a before-and-after check: nothing changes after the snapshot, a filled database is left
// alone, and a failed script leaves no trace. Each test works in its own TempDir, so no state
// passes between them.
const OpenLimits kShort{.busy_timeout = 2s, .acquire_timeout = 2s};

// Everything the two roads must agree on: every schema object, every row of
// every table, the ledger's versions, names and checksums.
struct Picture {
    // Type, name, tbl_name and SQL text of each object. The SQL is compared as text, so two
    // equivalent CREATE statements written differently count as different.
    std::set<std::tuple<std::string, std::string, std::string, std::string>> objects;
    // Table name to its rendered rows. A multiset ignores the order in which rows come back but
    // still counts duplicates.
    std::map<std::string, std::multiset<std::string>> rows;
    std::vector<std::string> ledger;

    bool operator==(const Picture&) const = default;
};

std::vector<std::string> column_names(Connection& c, const std::string& table) {
    std::vector<std::string> out;
    // Hidden = 0 leaves out generated columns and the hidden columns of virtual tables.
    auto st = c.prepare_uncached("SELECT name FROM pragma_table_xinfo(?1) WHERE hidden = 0").value();
    EXPECT_TRUE(st.bind_text(1, table));
    while (st.step().value()) out.push_back(st.column_text(0));
    return out;
}

// The seeds of the administrative procedure types carry the time of the
// start that wrote them; that column alone is left out.
bool stamped_by_the_start(const std::string& table, const std::string& column) {
    // Both names must match, so a created_at column in another table is still compared.
    return table == "procedure_type_registry" && column == "created_at";
}

Picture picture_of(Pool& pool) {
    Picture p;
    auto conn = pool.acquire().value();
    std::vector<std::string> tables;
    {
        // Indexes that SQLite makes for UNIQUE or PRIMARY KEY have a NULL sql, which ifnull turns
        // into empty text. The block ends this statement before the tables themselves are read.
        auto st = conn->prepare_uncached("SELECT type, name, tbl_name, ifnull(sql, '') FROM sqlite_master").value();
        while (st.step().value()) {
            p.objects.emplace(st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3));
            if (st.column_text(0) == "table") tables.push_back(st.column_text(1));
        }
    }
    for (const auto& table : tables) {
        // The ledger is read separately below, by chosen columns, because its install times differ
        // between two databases.
        if (table == kMigrationLedgerTable) continue;
        // Builds one text expression per row. For kept(x) holding 1 it is '' || quote("x") || ','
        // and gives "1,". quote() keeps the number 1 apart from the text '1' and turns NULL into
        // the word NULL; a bare NULL would make the whole concatenation NULL. The leading '' keeps
        // the expression valid when no column is added.
        std::string expr = "''";
        for (const auto& column : column_names(*conn, table)) {
            if (stamped_by_the_start(table, column)) continue;
            expr += " || quote(\"" + column + "\") || ','";
        }
        auto st = conn->prepare_uncached("SELECT " + expr + " FROM \"" + table + "\"").value();
        // Indexing creates the entry even for a table without rows, so an empty table and a
        // missing one compare as different.
        auto& set = p.rows[table];
        while (st.step().value()) set.insert(st.column_text(0));
    }
    // A database that never ran the chain has no ledger, and preparing the query below would fail
    // on it.
    if (std::ranges::find(tables, kMigrationLedgerTable) == tables.end()) return p;
    auto st = conn->prepare_uncached(
                      "SELECT version || ' ' || description || ' ' || hex(checksum) || ' ' || success "
                      "FROM _schema_migrations ORDER BY version")
                  .value();
    while (st.step().value()) p.ledger.push_back(st.column_text(0));
    return p;
}

// SQLite raises this counter on every schema change, so it also reveals a table dropped and
// recreated with identical SQL, which a Picture can't show.
int64_t schema_version(Pool& pool) {
    auto conn = pool.acquire().value();
    auto st = conn->prepare_uncached("PRAGMA schema_version").value();
    EXPECT_TRUE(st.step_row());
    return st.column_int64(0);
}

// The other road: the chain and the repairs, as a database that already
// exists goes through them, then the same seeds.
Picture chain_picture(const std::filesystem::path& file, std::string* snapshot = nullptr) {
    auto db = testing::open_test_pool(file).value();
    auto ran = run_schema_chain(db.pool());
    EXPECT_TRUE(ran) << ran.error().text();
    // The snapshot has to be taken before the seeding below, whose rows carry the current time and
    // would make the text differ on every run.
    if (snapshot) {
        auto conn = db.acquire().value();
        *snapshot = make_schema_snapshot(*conn).value();
    }
    auto seeded = seed_administrative_procedure_types(db.pool());
    EXPECT_TRUE(seeded) << seeded.error().text();
    return picture_of(db.pool());
}

TEST(FirstStartSnapshot, FreshDatabaseEqualsTheWholeChain) {
    ASSERT_FALSE(embedded_schema_snapshot().empty());
    TempDir dir;
    const auto paths = testing::fresh_layout(dir);
    auto fresh = open_v5_pool(paths, kShort);
    ASSERT_TRUE(fresh) << fresh.error().text();
    const Picture by_snapshot = picture_of(fresh->pool());

    std::string regenerated;
    const Picture by_chain = chain_picture(dir.path() / "chain.db", &regenerated);

    EXPECT_EQ(by_snapshot.objects, by_chain.objects);
    EXPECT_EQ(by_snapshot.rows, by_chain.rows);
    EXPECT_EQ(by_snapshot.ledger, by_chain.ledger);
    // Equal ledgers could both lack the same migration; the count ties them to the compiled list.
    EXPECT_EQ(by_snapshot.ledger.size(), compiled_migrations().size());
    // Seed rows exist at all (the comparison would hold for two empty roads).
    std::size_t rows = 0;
    for (const auto& [table, set] : by_chain.rows) rows += set.size();
    EXPECT_GT(rows, 0u);
    // What the build embeds is what the chain makes today.
    EXPECT_TRUE(regenerated == embedded_schema_snapshot()) << "the embedded snapshot is stale";
}

TEST(FirstStartSnapshot, RepairsAndTheChainFindNothingToDoAfterIt) {
    TempDir dir;
    auto db = testing::open_test_pool(dir.path() / "snap.db").value();
    auto applied = apply_schema_snapshot_if_empty(db.pool(), embedded_schema_snapshot());
    ASSERT_TRUE(applied) << applied.error().text();
    ASSERT_TRUE(*applied);
    const Picture before = picture_of(db.pool());
    // Read after the snapshot is applied, so that only later schema changes can move it.
    const int64_t version = schema_version(db.pool());

    // Both repairs must report true on the snapshot alone, before the chain gets a chance to run
    // them.
    EXPECT_TRUE(remote_transport_conversations_revision_scoped(db.pool()).value());
    EXPECT_TRUE(premium_device_peers_group_scoped(db.pool()).value());
    ASSERT_TRUE(run_schema_chain(db.pool()));

    EXPECT_EQ(schema_version(db.pool()), version) << "a repair or migration rebuilt something";
    EXPECT_TRUE(picture_of(db.pool()) == before);
    auto violations = foreign_key_violations(*db.acquire().value());
    ASSERT_TRUE(violations);
    EXPECT_TRUE(violations->empty()) << render_foreign_key_violations(*violations);
}

TEST(FirstStartSnapshot, DatabaseThatHoldsAnythingIsLeftToTheChain) {
    TempDir dir;
    auto db = testing::open_test_pool(dir.path() / "old.db").value();
    testing::exec_on(db, "CREATE TABLE kept(x); INSERT INTO kept VALUES (1)");
    auto applied = apply_schema_snapshot_if_empty(db.pool(), embedded_schema_snapshot());
    ASSERT_TRUE(applied) << applied.error().text();
    // A refusal is a successful result holding false, not an error, hence the separate check of
    // the outer value above.
    EXPECT_FALSE(*applied);
    const Picture p = picture_of(db.pool());
    EXPECT_EQ(p.objects.size(), 1u);
    EXPECT_EQ(p.rows.at("kept").size(), 1u);
}

TEST(FirstStartSnapshot, FailingScriptLeavesTheFileEmpty) {
    TempDir dir;
    auto db = testing::open_test_pool(dir.path() / "bad.db").value();
    // The first statement is valid and the second fails, so table a exists inside the transaction
    // until the rollback removes it.
    auto applied = apply_schema_snapshot_if_empty(db.pool(), "CREATE TABLE a(x); INSERT INTO missing VALUES (1);");
    ASSERT_FALSE(applied);
    EXPECT_NE(applied.error().text().find("no such table: missing"), std::string::npos) << applied.error().text();
    EXPECT_TRUE(picture_of(db.pool()).objects.empty());
}

// Second start: with every version of the foreign-keys-off span applied, the
// span runs on a pool connection; a connection of its own would find no file
// at the old name here.
TEST(FirstStartSnapshot, UpToDateForeignKeysOffSpanOpensNoConnectionOfItsOwn) {
    TempDir dir;
    const auto file = dir.path() / "up.db";
    auto db = testing::open_test_pool(file).value();
    ASSERT_TRUE(apply_schema_snapshot_if_empty(db.pool(), embedded_schema_snapshot()).value());
    // Connections already open keep working on the renamed file; only opening by the old name is
    // affected.
    std::filesystem::rename(file, dir.path() / "moved.db");
    auto ran = run_fk_off_migration_span(db.pool());
    // Moved back before the result is checked, so the file has its own name again when the pool
    // closes, even if the span failed.
    std::filesystem::rename(dir.path() / "moved.db", file);
    EXPECT_TRUE(ran) << ran.error().text();
}

}  // namespace
}  // namespace qm::db
