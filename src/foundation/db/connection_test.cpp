/*
 * Exercises the connection layer against real SQLite databases, mostly in memory and in a
 * temporary directory where a file matters. Statements go through prepare, bind, step and drop,
 * and the checks read back column values, error texts and result codes. The cache tests rely on
 * scope: a statement returns to its connection when its variable dies, so the blocks and optionals
 * decide when that happens. They compare the connection's own counters with SQLite's list of live
 * statements.
 */
#include "foundation/db/connection.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>

#include "foundation/db/db_test_support.h"

namespace qm::db {
namespace {

using testing::TempDir;

// Each ":memory:" connection has its own private database, so tests share no tables. `cache` is
// the statement cache capacity, lowered by tests that force evictions.
Connection open_memory(std::size_t cache = 100) {
    auto c = Connection::open(":memory:", OpenMode{}, cache);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
}

// Asks SQLite itself for every statement not yet finalized, so both lent and cached ones appear.
// The set folds copies of one text into a single entry.
std::set<std::string> prepared_texts(const Connection& c) {
    std::set<std::string> out;
    // A null second argument asks for the first statement; passing the current one yields the
    // next, until null ends the walk.
    for (sqlite3_stmt* s = sqlite3_next_stmt(c.handle(), nullptr); s; s = sqlite3_next_stmt(c.handle(), s)) {
        out.insert(sqlite3_sql(s));
    }
    return out;
}

TEST(DbErrorText, RendersTheDriverTexts) {
    EXPECT_EQ(DbError::sqlite(5, "database is locked").text(),
              "error returned from database: (code: 5) database is locked");
    EXPECT_EQ(DbError::pool_timed_out().text(), "pool timed out while waiting for an open connection");
    EXPECT_EQ(DbError::row_not_found().text(),
              "no rows returned by a query that expected to return at least one row");
    // Extended codes keep the primary code in the low byte: 517 is 2 * 256 + 5, so it counts as
    // SQLITE_BUSY (5).
    EXPECT_TRUE(DbError::sqlite(517, "x").is_busy());
    EXPECT_TRUE(DbError::sqlite(6, "x").is_busy());
    EXPECT_FALSE(DbError::sqlite(19, "x").is_busy());
}

TEST(DbConnection, OpenFailureCarriesCode14) {
    TempDir dir;
    // SQLite can create a missing file but not a missing folder, so the open fails even though
    // `create` is on by default.
    auto c = Connection::open(dir / "missing-folder/q.db", OpenMode{});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), "error returned from database: (code: 14) unable to open database file");
}

TEST(DbConnection, ReadOnlyOpenNeverCreatesTheFile) {
    TempDir dir;
    // `create` is still true here by default; read_only has to override it.
    auto c = Connection::open(dir / "q.db", OpenMode{.read_only = true});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().code, 14);
    EXPECT_FALSE(std::filesystem::exists(dir / "q.db"));
}

TEST(DbConnection, ErrorsCarryTheExtendedResultCode) {
    auto c = open_memory();
    ASSERT_TRUE(c.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT UNIQUE)"));
    ASSERT_TRUE(c.execute("INSERT INTO t(k) VALUES (?1)", "a"));
    auto dup = c.execute("INSERT INTO t(k) VALUES (?1)", "a");
    ASSERT_FALSE(dup);
    // 2067 is 8 * 256 + 19. The full value names the UNIQUE failure, while is_sqlite masks it down
    // to 19, the general SQLITE_CONSTRAINT.
    EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT_UNIQUE);
    EXPECT_EQ(dup.error().text(), "error returned from database: (code: 2067) UNIQUE constraint failed: t.k");
    EXPECT_TRUE(dup.error().is_sqlite(SQLITE_CONSTRAINT));

    auto bad = c.prepare("SELEC 1");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "error returned from database: (code: 1) near \"SELEC\": syntax error");
}

TEST(DbStatement, BindsAndReadsEveryType) {
    auto c = open_memory();
    ASSERT_TRUE(c.exec("CREATE TABLE v(i INTEGER, d REAL, t TEXT, b BLOB, n TEXT)"));
    const std::vector<std::uint8_t> blob{0, 1, 2, 255};
    {
        auto st = c.prepare("INSERT INTO v VALUES (:i, :d, :t, :b, :n)");
        ASSERT_TRUE(st);
        // The magnitude is 2^53 + 1, which a double cannot hold, so a detour through floating
        // point would change the value.
        ASSERT_TRUE(st->bind(":i", int64_t{-9007199254740993}));
        ASSERT_TRUE(st->bind(":d", 2.5));
        // The length is explicit because a view built from the bare literal would stop at the
        // embedded NUL, after 6 bytes.
        ASSERT_TRUE(st->bind(":t", std::string_view("卷宗\0台", 9)));
        ASSERT_TRUE(st->bind(":b", blob));
        ASSERT_TRUE(st->bind(":n", std::optional<std::string>{}));
        // The name lookup gives 0, so bind fails before any value is bound and the statement can
        // still run.
        EXPECT_EQ(st->bind(":nope", 1).error().text(), "no parameter named :nope");
        ASSERT_EQ(st->run().value(), 1);
    }
    auto st = c.prepare("SELECT i, d, t, b, n FROM v");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->step_row());
    EXPECT_EQ(st->column_int64(0), -9007199254740993);
    EXPECT_EQ(st->column_double(1), 2.5);
    EXPECT_EQ(st->column_text(2), std::string("卷宗\0台", 9));
    EXPECT_EQ(st->column_blob(3), blob);
    EXPECT_TRUE(st->column_is_null(4));
    EXPECT_EQ(st->column_optional_text(4), std::nullopt);
    EXPECT_EQ(st->column_optional_int64(0), -9007199254740993);
    EXPECT_EQ(st->get<std::optional<std::string>>(2).value(), std::string("卷宗\0台", 9));
    EXPECT_EQ(st->get<std::optional<int64_t>>(4).value(), std::nullopt);
    // column_text would turn this NULL into an empty string; get refuses it unless the type is
    // optional.
    auto null_as_text = st->get<std::string>(4);
    ASSERT_FALSE(null_as_text);
    EXPECT_EQ(null_as_text.error().kind, DbError::Kind::Decode);
    EXPECT_EQ(st->step().value(), false);
}

TEST(DbStatement, EmptyBlobIsNotNull) {
    auto c = open_memory();
    auto st = c.prepare("SELECT typeof(?1)");
    // An empty vector may have a null data pointer, and SQLite binds a null blob pointer as NULL;
    // typeof would then say "null".
    ASSERT_TRUE(st->bind(1, std::vector<std::uint8_t>{}));
    ASSERT_TRUE(st->step_row());
    EXPECT_EQ(st->column_text(0), "blob");
}

TEST(DbStatement, StepRowWithoutARowIsRowNotFound) {
    auto c = open_memory();
    auto st = c.prepare("SELECT 1 WHERE 0");
    auto row = st->step_row();
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().text(), "no rows returned by a query that expected to return at least one row");
}

TEST(DbStatement, QueryCopiesItsArgumentsAndReportsABindPastTheParameters) {
    auto c = open_memory();
    // The argument strings die at the end of this line, before the first step, so query must have
    // copied them. At 200 characters the text would not fit inside the string object itself.
    auto st = c.query("SELECT ?1 || ?2, ?3 IS NULL", std::string(200, 'x'), std::string("尾"), std::nullopt);
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->step_row());
    EXPECT_EQ(st->column_text(0), std::string(200, 'x') + "尾");
    EXPECT_EQ(st->column_int64(1), 1);

    // The second value goes to index 2 of a one-parameter statement, and the bind error comes back
    // in place of the statement.
    auto extra = c.query("SELECT ?1", 1, 2);
    ASSERT_FALSE(extra);
    EXPECT_TRUE(extra.error().is_sqlite(SQLITE_RANGE));
}

TEST(DbStatement, OneStatementPerPreparedText) {
    auto c = open_memory();
    // A second statement after the first is refused, a trailing comment is accepted, and text
    // holding no statement is an error.
    EXPECT_FALSE(c.prepare("SELECT 1; SELECT 2"));
    EXPECT_TRUE(c.prepare("SELECT 1; -- trailing comment"));
    EXPECT_FALSE(c.prepare("  "));
}

TEST(DbStatementCache, ReusesAndEvictsTheLeastRecentlyUsed) {
    auto c = open_memory(2);
    // With room for two, the cache holds 1 and 2 after two rounds. The third round takes 1 out and
    // returns it as the newest, so returning 3 evicts 2.
    for (const char* sql : {"SELECT 1", "SELECT 2", "SELECT 1", "SELECT 3"}) {
        auto st = c.prepare(sql);
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->step_row());
    }
    // "SELECT 2" was used least recently when "SELECT 3" came back.
    EXPECT_EQ(prepared_texts(c), (std::set<std::string>{"SELECT 1", "SELECT 3"}));
    EXPECT_EQ(c.outstanding_statement_count(), 0u);
}

TEST(DbStatementCache, ReturnedStatementsAreResetAndUnbound) {
    auto c = open_memory();
    {
        auto st = c.prepare("SELECT ?1");
        ASSERT_TRUE(st->bind(1, 7));
        ASSERT_TRUE(st->step_row());  // left mid-way
    }
    auto st = c.prepare("SELECT ?1");
    EXPECT_EQ(c.cached_statement_count(), 0u);  // taken out while in use
    // Without the reset this step would continue past the old row and find none; without the
    // unbinding, the column would read 7.
    ASSERT_TRUE(st->step_row());
    EXPECT_TRUE(st->column_is_null(0));
    // A second copy of the same text while the first is in use still works.
    auto again = c.prepare("SELECT ?1");
    ASSERT_TRUE(again);
    EXPECT_EQ(c.outstanding_statement_count(), 2u);
}

// Copies of one text lent at once, returned in either order, with the
// cache evicting around them: one copy stays cached, the others finalize.
TEST(DbStatementCache, CopiesOfOneTextLeaveOneCachedStatement) {
    for (const bool first_back_first : {true, false}) {
        SCOPED_TRACE(first_back_first ? "first returned first" : "second returned first");
        auto c = open_memory(2);
        std::optional<Statement> a(std::move(c.prepare("SELECT 1").value()));
        // The first copy is out of the cache, so this call has to compile a second one.
        std::optional<Statement> b(std::move(c.prepare("SELECT 1").value()));
        if (first_back_first) a.reset(); else b.reset();
        EXPECT_EQ(c.cached_statement_count(), 1u);
        // Two other texts push the cached copy out while the other is lent.
        for (const char* sql : {"SELECT 2", "SELECT 3"}) ASSERT_TRUE(c.prepare(sql));
        // "SELECT 1" is still listed because of the lent copy; its cached twin was evicted when
        // "SELECT 3" came back.
        EXPECT_EQ(prepared_texts(c), (std::set<std::string>{"SELECT 1", "SELECT 2", "SELECT 3"}));
        // One of these two is already empty, so its reset does nothing. The other returns the
        // remaining copy, which evicts "SELECT 2".
        a.reset();
        b.reset();
        EXPECT_EQ(c.cached_statement_count(), 2u);
        EXPECT_EQ(c.outstanding_statement_count(), 0u);
        EXPECT_EQ(prepared_texts(c), (std::set<std::string>{"SELECT 1", "SELECT 3"}));
        auto again = c.prepare("SELECT 1");
        ASSERT_TRUE(again);
        ASSERT_TRUE(again->step_row());
        EXPECT_EQ(again->column_int64(0), 1);
    }
}

TEST(DbStatementCache, FailedPrepareLeavesNothingBehind) {
    auto c = open_memory();
    EXPECT_FALSE(c.prepare("SELECT * FROM later"));
    EXPECT_EQ(c.cached_statement_count(), 0u);
    EXPECT_EQ(c.outstanding_statement_count(), 0u);
    ASSERT_TRUE(c.exec("CREATE TABLE later(x)"));
    // The same text that failed above now compiles, so the failure was not remembered.
    auto st = c.prepare("SELECT * FROM later");
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->step().value());
}

TEST(DbStatementCache, StatementMayOutliveItsConnection) {
    std::optional<Statement> st;
    {
        auto c = open_memory();
        // The statement shares ownership of the connection's state, which therefore survives the
        // end of this block.
        st.emplace(std::move(c.prepare("SELECT 1").value()));
    }
    st.reset();  // finalizes against the lingering handle without fault
}

}  // namespace
// A statement under a savepoint whose journal outgrows what is kept in memory
// moves it to a temporary file and still succeeds.
TEST(DbConnection, AStatementJournalThatOutgrowsMemoryMovesToAFile) {
    TempDir dir;
    auto c = Connection::open(dir / "q.db", OpenMode{});
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE(c->exec("CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT UNIQUE, b BLOB)"));
    // With a transaction already open, the savepoint nests inside it; otherwise SAVEPOINT would
    // start one and RELEASE would commit it.
    ASSERT_TRUE(c->exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(c->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
                        "INSERT INTO t(k, b) SELECT 'k' || i, randomblob(1000) FROM n"));
    ASSERT_TRUE(c->exec("SAVEPOINT s"));
    // Every page written before the savepoint is journaled again: about 4 MB.
    auto updated = c->exec("UPDATE t SET b = randomblob(1000), k = 'u' || id");
    EXPECT_TRUE(updated) << updated.error().text();
    ASSERT_TRUE(c->exec("RELEASE s"));
    ASSERT_TRUE(c->exec("COMMIT"));
    auto n = c->prepare("SELECT count(*) FROM t WHERE k LIKE 'u%'");
    // The left side guards the dereference: step runs only if the prepare succeeded.
    ASSERT_TRUE(n && *n->step());
    EXPECT_EQ(n->column_int64(0), 4000);
}

}  // namespace qm::db
