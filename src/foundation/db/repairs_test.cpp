/*
 * Builds small databases in an out-of-date shape, runs one start-up repair on them through the
 * pool, and checks what is left: rows, triggers, indexes, column flags, error texts and
 * enforcement of foreign keys. A shared fixture owns the temporary directory and the database, and
 * derived fixtures add parent tables and old-shape tables on top, parents first because foreign
 * keys are enforced. Success tests often run a repair twice and plant a sentinel trigger or index
 * that a rebuild would drop. Most failure tests on an existing table compare a text dump of the
 * schema before and after, to show the rollback.
 */
#include "foundation/db/repairs.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/base/diagnostic_log.h"
#include "foundation/db/db_test_support.h"

namespace qm::db {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using Kind = V5BootstrapError::Kind;

// Gives each test its own database and short helpers for SQL. A helper takes a connection from the
// pool for the length of its call and gives it back, so none is held while a repair runs, which
// matters for tests whose pool has a single connection.
class RepairTest : public ::testing::Test {
protected:
    void SetUp() override { open(dir_ / "r.db"); }

    // Replaces the current database, closing the old one first. Tests that pass ":memory:" also
    // pass 1, because an SQLite in-memory database belongs to its connection and a second
    // connection would see none of the tables.
    void open(const std::filesystem::path& path, std::size_t max_connections = 5) {
        db_.reset();
        auto db = testing::open_test_pool(path, max_connections);
        ASSERT_TRUE(db) << db.error().text();
        db_.emplace(std::move(*db));
    }
    Pool& pool() { return db_->pool(); }

    // For statements that a test expects to fail: the error comes back to the caller instead of
    // failing the test. QM_TRY returns early when no connection can be acquired.
    DbResult<void> try_exec(std::string_view sql) {
        auto c = QM_TRY(db_->acquire());
        return c->exec(sql);
    }
    // For set-up statements that must work. A failed ASSERT ends this helper only, not the calling
    // test; when it happens inside SetUp, gtest skips the test body.
    void exec(std::string_view sql) {
        auto r = try_exec(sql);
        ASSERT_TRUE(r) << r.error().text() << "\n" << sql;
    }
    // A write that breaks a foreign key, made with enforcement off for a moment.
    void exec_unchecked(std::string_view sql) {
        auto c = db_->acquire();
        ASSERT_TRUE(c.value()->exec("PRAGMA foreign_keys = OFF"));
        ASSERT_TRUE(c.value()->exec(sql));
        ASSERT_TRUE(c.value()->exec("PRAGMA foreign_keys = ON"));
    }
    // First column of the first row as an integer. A failed prepare or step is recorded as a test
    // failure and yields -999, a value no test here expects, so the comparison at the call site
    // fails too.
    int64_t scalar(std::string_view sql) {
        auto c = db_->acquire();
        auto st = c.value()->prepare(sql);
        EXPECT_TRUE(st) << st.error().text();
        if (!st) return -999;
        auto row = st->step_row();
        EXPECT_TRUE(row) << row.error().text();
        return row ? st->column_int64(0) : -999;
    }
    std::string text(std::string_view sql) {
        auto c = db_->acquire();
        auto st = c.value()->prepare(sql);
        EXPECT_TRUE(st) << st.error().text();
        if (!st || !st->step_row()) return "<none>";
        return st->column_text(0);
    }
    // The stored CREATE text of a table, index or trigger, or "<absent>" when no object has that
    // name. Tests use it both to ask whether an object exists and to show that its text survived a
    // repair letter for letter.
    std::string object_sql(std::string_view name) {
        auto c = db_->acquire();
        auto st = c.value()->prepare("SELECT sql FROM sqlite_master WHERE name = ?1");
        EXPECT_TRUE(st->bind(1, name));
        if (!st->step().value()) return "<absent>";
        return st->column_text(0);
    }
    // First column of each row, in query order. Callers that compare against a literal list put
    // their own ORDER BY in the SQL.
    std::vector<std::string> strings(std::string_view sql) {
        std::vector<std::string> out;
        auto c = db_->acquire();
        auto st = c.value()->prepare(sql);
        EXPECT_TRUE(st) << st.error().text();
        while (st && st->step().value()) out.push_back(st->column_text(0));
        return out;
    }
    // Names are sorted, so the result does not depend on the order in which a rebuild creates the
    // triggers.
    std::vector<std::string> triggers_on(std::string_view table) {
        return strings(fmt::format("SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name = '{}' ORDER BY name",
                                   table));
    }
    // The schema as text, to show that a failed repair changed nothing.
    std::string schema() {
        std::string out;
        // Automatic indexes have a NULL sql column, and NULL joined with || would turn the whole
        // line into NULL, hence the coalesce. Rows of data are not part of the dump, so a test
        // that cares about them counts them separately.
        for (const auto& s : strings("SELECT type || ' ' || name || ' ' || coalesce(sql, '') FROM sqlite_master ORDER BY name")) {
            out += s + "\n";
        }
        return out;
    }

    // Declared before db_ because members are destroyed in reverse order: the database is closed
    // while the directory object still exists.
    TempDir dir_;
    std::optional<V5Database> db_;
};

bool log_has(std::string_view message) {
    const auto lines = base::recent_log_lines();
    // Matches the end of a line, so whatever the logger puts in front of the message does not
    // matter.
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(message); });
}

// The parents that the later scripts refer to: one data space `ds` and one principal `p` that
// belongs to it. Guards against crossing data spaces are tested against this pair.
constexpr std::string_view kPlatform = R"sql(
CREATE TABLE data_spaces (id TEXT PRIMARY KEY);
CREATE TABLE execution_principals (id TEXT PRIMARY KEY, data_space_id TEXT NOT NULL REFERENCES data_spaces(id));
INSERT INTO data_spaces VALUES ('ds');
INSERT INTO execution_principals VALUES ('p', 'ds');
)sql";

// --- repair connection ----------------------------------------------------------------------

TEST_F(RepairTest, DedicatedConnectionHasForeignKeysOffAndLeavesThePoolAlone) {
    // The fixture's database is a file, so the repair takes the dedicated-connection path. Both
    // settings are tried, to show that the SQL function is present exactly when it was asked for.
    for (const bool functions : {false, true}) {
        // Starts at -1 so that a body that never ran cannot be mistaken for one that read 0.
        int64_t fk_inside = -1;
        bool has_function = false;
        auto r = open_repair_connection(pool(), {.register_functions = functions, .restore_failure_text = std::nullopt},
                                        [&](Connection& c) -> RepairResult {
                                            auto st = c.prepare("PRAGMA foreign_keys");
                                            EXPECT_TRUE(st->step_row());
                                            fk_inside = st->column_int64(0);
                                            // SQLite refuses a statement that calls an unknown
                                            // function, so success or failure here tells whether
                                            // the function was registered on this connection.
                                            has_function = c.exec("SELECT quillmark_sha256_hex('x')").has_value();
                                            return {};
                                        });
        ASSERT_TRUE(r);
        EXPECT_EQ(fk_inside, 0);
        EXPECT_EQ(has_function, functions);
        EXPECT_EQ(scalar("PRAGMA foreign_keys"), 1);
    }
}

// Covers the path where a pool connection is borrowed and the body leaves it in a state that
// cannot be undone. Such a connection must be closed, since its next user would otherwise write
// with foreign keys off.
TEST_F(RepairTest, BorrowedConnectionThatCannotRestoreForeignKeysIsClosed) {
    // An in-memory database has no file name to open a second connection on, which is what sends
    // the repair to the pool.
    open(":memory:", 1);
    // A marker for this one connection: the table lives in its private in-memory database and
    // disappears when the connection is closed.
    exec("CREATE TABLE keep (x)");
    // A transaction left open makes "PRAGMA foreign_keys = ON" a no-op.
    auto r = open_repair_connection(pool(), {.register_functions = false, .restore_failure_text = "could not restore"},
                                    [](Connection& c) -> RepairResult {
                                        EXPECT_TRUE(c.exec("BEGIN"));
                                        return {};
                                    });
    ASSERT_FALSE(r);
    // text() puts the wording for the error kind in front of the configured message; the bare
    // message stays in `inner`.
    EXPECT_EQ(r.error().text(), "v5 数据库 schema 损坏：could not restore");
    EXPECT_EQ(pool().size(), 0u);  // never handed out with foreign keys off
    EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name = 'keep'"), 0);  // a fresh connection

    // The body's own failure is the one reported.
    auto failing = open_repair_connection(pool(), {.register_functions = false, .restore_failure_text = "could not restore"},
                                          [](Connection& c) -> RepairResult {
                                              EXPECT_TRUE(c.exec("BEGIN"));
                                              return std::unexpected(V5BootstrapError{Kind::SchemaDamage, "body"});
                                          });
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error().inner, "body");
    EXPECT_EQ(pool().size(), 0u);
}

TEST(DanglingForeignKeyError, ListsEveryRowInOrder) {
    // The repeated pair is on purpose: violations are counted per row and not merged, so the
    // message says 3 and lists a->b twice.
    const std::vector<ForeignKeyViolation> rows{{"a", "b"}, {"c", "d"}, {"a", "b"}};
    EXPECT_EQ(dangling_foreign_key_error("case_files 重建提交前", rows).text(),
              "v5 数据库 schema 损坏：case_files 重建提交前发现 3 处外键悬空，数据库未进入业务 bootstrap：a->b, c->d, a->b");
}

// --- case_files -----------------------------------------------------------------------------

// `case_files` as the migrations leave it: the first shape with matter kind
// and scenario added as plain nullable columns; a child table with a trigger
// that reads it; and a trigger on it that the target shape does not have.
constexpr std::string_view kOldCaseFiles = R"sql(
CREATE TABLE case_files (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    title TEXT NOT NULL,
    primary_classification TEXT NOT NULL CHECK (primary_classification IN ('civil_commercial', 'criminal', 'administrative', 'enforcement')),
    created_by_principal_id TEXT NOT NULL REFERENCES execution_principals(id),
    archived_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id)
);
ALTER TABLE case_files ADD COLUMN matter_kind TEXT;
ALTER TABLE case_files ADD COLUMN scenario TEXT;
CREATE TABLE case_notes (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id)
);
CREATE TRIGGER case_notes_case_guard BEFORE INSERT ON case_notes
WHEN NOT EXISTS (SELECT 1 FROM case_files WHERE id = NEW.case_file_id AND archived_at IS NULL)
BEGIN
    SELECT RAISE(ABORT, 'note needs an open case');
END;
CREATE TRIGGER case_files_touch_audit AFTER UPDATE ON case_files BEGIN SELECT 1; END;
INSERT INTO case_files VALUES ('c-crim', 'ds', 'Criminal', 'criminal', 'p', NULL, 't1', 't2', NULL, 'litigation');
INSERT INTO case_files VALUES ('c-enf', 'ds', 'Enforcement', 'enforcement', 'p', NULL, 't1', 't2', 'litigation', 'litigation');
INSERT INTO case_files VALUES ('c-civ', 'ds', 'Civil', 'civil_commercial', 'p', 'tA', 't1', 't2', NULL, NULL);
INSERT INTO case_files VALUES ('c-adm', 'ds', 'Administrative', 'administrative', 'p', NULL, 't1', 't2', 'litigation', 'enforcement');
INSERT INTO case_notes VALUES ('n1', 'ds', 'c-crim');
)sql";

// Starts each test with four old-shape cases, one per classification, and one note that refers to
// `c-crim`. kPlatform has to run first, because the case rows name `ds` and `p`.
class CaseFilesRepairTest : public RepairTest {
protected:
    void SetUp() override {
        RepairTest::SetUp();
        exec(kPlatform);
        exec(kOldCaseFiles);
    }
    // One line per case, for comparing a whole table at once. NULL classification and archive time
    // print as "-". Matter kind and scenario get no coalesce because the target shape requires
    // them; a NULL in either would make the whole line NULL.
    std::vector<std::string> cases() {
        return strings("SELECT id || ' ' || matter_kind || ' ' || scenario || ' ' || coalesce(primary_classification, '-') "
                       "|| ' ' || coalesce(archived_at, '-') || ' ' || created_at || ' ' || updated_at FROM case_files "
                       "ORDER BY id");
    }
};

TEST_F(CaseFilesRepairTest, RebuildKeepsRowsAndDependentTriggersThenFindsTheTargetShape) {
    // Taken before the repair, because the trigger sits on a child table but reads `case_files`,
    // so the rebuild has to take it away and put back the same text.
    const std::string note_guard = object_sql("case_notes_case_guard");
    ASSERT_TRUE(repair_case_files_schema(pool()));

    // The repaired scenario follows the classification, not the old column. `c-crim` held
    // 'litigation' and becomes 'criminal', `c-adm` held 'enforcement' and becomes 'litigation',
    // and `c-civ`, with NULL in both added columns, becomes 'litigation' twice. Archive time and
    // timestamps are carried over unchanged.
    EXPECT_EQ(cases(), (std::vector<std::string>{
                           "c-adm litigation litigation administrative - t1 t2",
                           "c-civ litigation litigation civil_commercial tA t1 t2",
                           "c-crim litigation criminal criminal - t1 t2",
                           "c-enf litigation enforcement enforcement - t1 t2",
                       }));
    // The exact list also shows that `case_files_touch_audit` is gone: a trigger on the table
    // itself is replaced by the target set, unlike triggers on other tables that merely read it.
    EXPECT_EQ(triggers_on("case_files"),
              (std::vector<std::string>{"case_files_identity_no_update", "case_files_matter_scenario_insert_guard",
                                        "case_files_matter_scenario_update_guard", "case_files_principal_space_guard"}));
    EXPECT_EQ(object_sql("case_notes_case_guard"), note_guard);
    EXPECT_NE(object_sql("idx_case_files_data_space_active"), "<absent>");
    EXPECT_EQ(scalar("SELECT count(*) FROM case_notes"), 1);
    // The order differs from the old table, where matter kind and scenario came last because they
    // were added by ALTER TABLE. Values therefore have to be copied by column name; a copy by
    // position would shift them.
    EXPECT_EQ(strings("SELECT name FROM pragma_table_info('case_files')"),
              (std::vector<std::string>{"id", "data_space_id", "title", "matter_kind", "scenario", "primary_classification",
                                        "created_by_principal_id", "archived_at", "created_at", "updated_at"}));
    // The working table of the rebuild must not be left behind under its temporary name.
    EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name = 'case_files_diligence_upgrade_new'"), 0);
    EXPECT_EQ(scalar("PRAGMA foreign_keys"), 1);

    // The second call finds the target shape: a trigger added now survives it.
    exec("CREATE TRIGGER case_files_sentinel AFTER INSERT ON case_files BEGIN SELECT 1; END");
    // Dropping a table drops its triggers, so the sentinel could not outlive a second rebuild.
    ASSERT_TRUE(repair_case_files_schema(pool()));
    EXPECT_NE(object_sql("case_files_sentinel"), "<absent>");
}

TEST_F(CaseFilesRepairTest, TargetShapeEnforcesTheMatrixAndTheGuards) {
    ASSERT_TRUE(repair_case_files_schema(pool()));
    struct Case {
        const char* values;
        const char* error;  // nullptr: accepted
    };
    // The matrix from both sides. x4 is a litigation matter without a classification, x5 pairs the
    // criminal scenario with a civil classification, and x6 gives a diligence matter a
    // classification where NULL is required. x1 to x3 are the matching accepted forms.
    const std::vector<Case> cases{
        {"'x1', 'ds', 'T', 'diligence', 'diligence', NULL", nullptr},
        {"'x2', 'ds', 'T', 'consultation', 'consultation', NULL", nullptr},
        {"'x3', 'ds', 'T', 'litigation', 'litigation', 'administrative'", nullptr},
        {"'x4', 'ds', 'T', 'litigation', 'litigation', NULL", "invalid case matter/scenario/classification matrix"},
        {"'x5', 'ds', 'T', 'litigation', 'criminal', 'civil_commercial'", "invalid case matter/scenario/classification matrix"},
        {"'x6', 'ds', 'T', 'diligence', 'diligence', 'criminal'", "invalid case matter/scenario/classification matrix"},
    };
    for (const auto& c : cases) {
        auto r = try_exec(fmt::format("INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, "
                                      "primary_classification, created_by_principal_id, created_at, updated_at) "
                                      "VALUES ({}, 'p', 't', 't')",
                                      c.values));
        if (c.error == nullptr) {
            EXPECT_TRUE(r) << c.values << ": " << r.error().text();
        } else {
            ASSERT_FALSE(r) << c.values;
            EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
        }
    }
    // `c-crim` keeps the classification 'criminal', so moving only its scenario to 'litigation'
    // breaks the matrix. This reaches the update guard, which the inserts above cannot do.
    auto moved = try_exec("UPDATE case_files SET scenario = 'litigation' WHERE id = 'c-crim'");
    ASSERT_FALSE(moved);
    EXPECT_NE(moved.error().text().find("invalid case matter/scenario/classification matrix"), std::string::npos);
    auto identity = try_exec("UPDATE case_files SET created_at = 'later' WHERE id = 'c-crim'");
    ASSERT_FALSE(identity);
    EXPECT_NE(identity.error().text().find("case file identity is immutable"), std::string::npos);
    // The space must exist, or the foreign key could refuse the insert as well. With a valid
    // diligence row, what is left to reject is that `p` belongs to `ds` and not to `other`.
    exec("INSERT INTO data_spaces VALUES ('other')");
    auto crossing = try_exec("INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, created_by_principal_id, "
                             "created_at, updated_at) VALUES ('x9', 'other', 'T', 'diligence', 'diligence', 'p', 't', 't')");
    ASSERT_FALSE(crossing);
    EXPECT_NE(crossing.error().text().find("case principal crosses data space"), std::string::npos);
}

TEST_F(CaseFilesRepairTest, NearMissShapesAreRebuilt) {
    ASSERT_TRUE(repair_case_files_schema(pool()));
    // A missing matrix trigger.
    exec("DROP TRIGGER case_files_matter_scenario_update_guard");
    // The columns are already right here, so detection has to look at the triggers as well. The
    // rebuild recreates the whole set, which is why both guards are checked afterwards.
    ASSERT_TRUE(repair_case_files_schema(pool()));
    EXPECT_NE(object_sql("case_files_matter_scenario_update_guard"), "<absent>");
    EXPECT_NE(object_sql("case_files_matter_scenario_insert_guard"), "<absent>");

    // A matrix trigger whose text lacks the consultation rows.
    exec("DROP TRIGGER case_files_matter_scenario_insert_guard");
    exec("CREATE TRIGGER case_files_matter_scenario_insert_guard BEFORE INSERT ON case_files "
         "WHEN NEW.scenario = 'criminal' AND 0 BEGIN SELECT RAISE(ABORT, 'no'); END");  // lacks the word consultation
    // A trigger of the right name exists this time, so a check by name would pass it. Detection
    // has to read the trigger's text.
    ASSERT_TRUE(repair_case_files_schema(pool()));
    EXPECT_NE(object_sql("case_files_matter_scenario_insert_guard").find("consultation"), std::string::npos);
}

TEST_F(CaseFilesRepairTest, TableTextWithOtherSpacingIsRebuilt) {
    // Children go first: with foreign keys enforced, SQLite deletes a table's rows before dropping
    // it, and the note would still refer to `c-crim`.
    exec(R"sql(
DROP TRIGGER case_notes_case_guard;
DROP TABLE case_notes;
DROP TABLE case_files;
CREATE TABLE case_files (
    id TEXT PRIMARY KEY, data_space_id TEXT NOT NULL, title TEXT NOT NULL,
    matter_kind TEXT NOT NULL, scenario TEXT NOT NULL CHECK (scenario IN ('litigation','criminal','enforcement','diligence','consultation')),
    primary_classification TEXT, created_by_principal_id TEXT NOT NULL, archived_at TEXT,
    created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
INSERT INTO case_files VALUES ('c', 'ds', 'T', 'consultation', 'consultation', NULL, 'p', NULL, 't', 't');
)sql");
    ASSERT_TRUE(repair_case_files_schema(pool()));
    const std::string sql = object_sql("case_files");
    // The table above was written without spaces after the commas in the scenario list. Finding
    // the spaced form shows that the table was created anew, and the row check below shows that
    // its consultation case came through.
    EXPECT_NE(sql.find("'litigation', 'criminal', 'enforcement'"), std::string::npos) << sql;
    EXPECT_EQ(cases(), std::vector<std::string>{"c consultation consultation - - t t"});
}

// A later migration may add columns that the rebuild's own table text does not know. They must
// come through a rebuild with their values, not just with their default.
TEST_F(CaseFilesRepairTest, ColumnsAddedAfterTheRebuildRideAlong) {
    ASSERT_TRUE(repair_case_files_schema(pool()));
    exec("ALTER TABLE case_files ADD COLUMN domain_tags_json TEXT NOT NULL DEFAULT '[]'");
    exec("UPDATE case_files SET domain_tags_json = '[\"construction\"]' WHERE id = 'c-civ'");
    // Makes the table miss its target shape again, so that the next call does rebuild; otherwise
    // the added column would survive simply because nothing happened.
    exec("DROP TRIGGER case_files_matter_scenario_update_guard");
    ASSERT_TRUE(repair_case_files_schema(pool()));
    // One value that was set and one left at the default: `c-civ` keeps its tag and `c-crim` keeps
    // '[]'.
    EXPECT_EQ(text("SELECT domain_tags_json FROM case_files WHERE id = 'c-civ'"), "[\"construction\"]");
    EXPECT_EQ(text("SELECT domain_tags_json FROM case_files WHERE id = 'c-crim'"), "[]");
}

// A table without the columns the conversion needs is reported, not guessed at. Other columns are
// absent here too, such as `data_space_id`, but the error names `matter_kind`.
TEST_F(CaseFilesRepairTest, MissingColumnIsSchemaDamage) {
    exec(R"sql(
DROP TRIGGER case_notes_case_guard;
DROP TABLE case_notes;
DROP TABLE case_files;
CREATE TABLE case_files (id TEXT PRIMARY KEY, primary_classification TEXT, scenario TEXT);
)sql");
    auto r = repair_case_files_schema(pool());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "v5 数据库 schema 损坏：case_files.matter_kind 缺失");
}

TEST_F(CaseFilesRepairTest, InvalidDependentTriggerNameChangesNothing) {
    // A space, a hyphen and non-ASCII letters are all legal in a quoted SQLite name, yet the
    // repair refuses them. The trigger is on `case_notes` and reads `case_files`, so it is one the
    // rebuild would have to drop and recreate by name.
    for (const std::string name : {"\"bad name\"", "\"bad-name\"", "\"案件触发器\""}) {
        exec(fmt::format("CREATE TRIGGER {} AFTER INSERT ON case_notes BEGIN SELECT count(*) FROM case_files; END", name));
        const std::string before = schema();
        auto r = repair_case_files_schema(pool());
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().text(), "v5 数据库 schema 损坏：case_files dependent trigger name is invalid");
        EXPECT_EQ(schema(), before) << name;
        // Removed so that the next round meets only its own bad name and starts from the original
        // schema.
        exec(fmt::format("DROP TRIGGER {}", name));
    }
}

TEST_F(CaseFilesRepairTest, DanglingForeignKeyAnywhereStopsTheRebuildBeforeCommit) {
    // This table has nothing to do with `case_files`. Its broken row still stops the repair,
    // because the check before the commit covers the whole database.
    exec("CREATE TABLE unrelated (space_id TEXT REFERENCES data_spaces(id))");
    exec_unchecked("INSERT INTO unrelated VALUES ('gone')");
    const std::string before = schema();
    auto r = repair_case_files_schema(pool());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "v5 数据库 schema 损坏：case_files 重建提交前发现 1 处外键悬空，数据库未进入业务 bootstrap：unrelated->data_spaces");
    EXPECT_EQ(schema(), before);
}

TEST_F(CaseFilesRepairTest, QuickCheckFailureAfterTheCommitIsIntegrity) {
    // Replaces the quick check while `seam` is in scope. Text that reports a problem has to become
    // an integrity error, even though the check itself ran without a database error.
    ScopedQuickCheckRunner seam([](Pool&) -> DbResult<std::string> { return std::string("row 3 missing from index"); });
    auto r = repair_case_files_schema(pool());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Integrity);
    EXPECT_EQ(r.error().text(), "v5 数据库完整性检查失败：row 3 missing from index");
    // The rebuild stays; the next start's detection passes without a check.
    EXPECT_NE(object_sql("case_files").find("'consultation'"), std::string::npos);
    // The failing runner is still installed, so this call can succeed only because the table is
    // already in shape and no quick check is run.
    EXPECT_TRUE(repair_case_files_schema(pool()));
}

TEST_F(CaseFilesRepairTest, RowThatTheTargetRejectsFailsTheCopyAndChangesNothing) {
    // The old table takes a title of three spaces. The rest of the row is like `c-civ`, which
    // converts without trouble, so it is the blank title that the target's CHECK refuses during
    // the copy.
    exec("INSERT INTO case_files VALUES ('c-bad', 'ds', '   ', 'civil_commercial', 'p', NULL, 't1', 't2', NULL, NULL)");
    const std::string before = schema();
    auto r = repair_case_files_schema(pool());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Database);
    EXPECT_NE(r.error().text().find("CHECK constraint failed"), std::string::npos) << r.error().text();
    EXPECT_EQ(schema(), before);
    // Four original cases plus the bad one. The schema dump says nothing about rows, so the count
    // shows that none was lost in the rollback.
    EXPECT_EQ(scalar("SELECT count(*) FROM case_files"), 5);
}

TEST_F(CaseFilesRepairTest, InMemoryDatabaseRebuildsOnAPoolConnection) {
    // Drops the file database that SetUp filled, so both scripts have to run again on the new,
    // empty one.
    open(":memory:", 1);
    exec(kPlatform);
    exec(kOldCaseFiles);
    ASSERT_TRUE(repair_case_files_schema(pool()));
    EXPECT_EQ(cases().size(), 4u);
    EXPECT_EQ(scalar("PRAGMA foreign_keys"), 1);
    // The borrowed connection went back to the pool and was not closed. Had it been closed, the
    // in-memory tables would have gone with it.
    EXPECT_EQ(pool().size(), 1u);
}

// --- remote_transport_conversations ----------------------------------------------------------

constexpr std::string_view kRemoteBase = R"sql(
CREATE TABLE remote_channel_bindings (id TEXT PRIMARY KEY);
CREATE TABLE workbench_workspaces (id TEXT PRIMARY KEY, data_space_id TEXT NOT NULL, UNIQUE (id, data_space_id));
CREATE TABLE workbench_conversations (id TEXT PRIMARY KEY, data_space_id TEXT NOT NULL, workspace_id TEXT NOT NULL,
    UNIQUE (id, data_space_id, workspace_id));
INSERT INTO remote_channel_bindings VALUES ('b');
INSERT INTO workbench_workspaces VALUES ('w', 'ds');
INSERT INTO workbench_conversations VALUES ('wc', 'ds', 'w');
)sql";

// The unique key leaves out `binding_revision`, so a binding can map a chat only once, whatever
// its revision. `m1` takes that place at revision 1, and the ledger row `e1` depends on it through
// a foreign key.
constexpr std::string_view kOldRemoteMapping = R"sql(
CREATE TABLE remote_transport_conversations (
    id TEXT PRIMARY KEY,
    binding_id TEXT NOT NULL REFERENCES remote_channel_bindings(id),
    binding_revision INTEGER NOT NULL CHECK (binding_revision >= 1),
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    transport TEXT NOT NULL,
    transport_conversation_id TEXT NOT NULL,
    workspace_id TEXT NOT NULL,
    workbench_conversation_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (binding_id, transport, transport_conversation_id)
);
CREATE TABLE remote_event_ledger (id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL REFERENCES remote_transport_conversations(id));
INSERT INTO remote_transport_conversations VALUES ('m1', 'b', 1, 'ds', 'feishu', 'chat', 'w', 'wc', 't', 't');
INSERT INTO remote_event_ledger VALUES ('e1', 'm1');
)sql";

// SetUp creates only the surrounding tables; each test adds the mapping table itself, so that a
// database without it can be tested too.
class RemoteMappingRepairTest : public RepairTest {
protected:
    void SetUp() override {
        RepairTest::SetUp();
        exec(kPlatform);
        exec(kRemoteBase);
    }
    // Repeats `m1` except for id and revision, so only the unique key can decide whether it fits.
    // The values are positional, which also relies on the repair keeping the ten columns in their
    // order.
    DbResult<void> insert_mapping(std::string_view id, int revision) {
        return try_exec(fmt::format("INSERT INTO remote_transport_conversations VALUES ('{}', 'b', {}, 'ds', 'feishu', "
                                    "'chat', 'w', 'wc', 't', 't')",
                                    id, revision));
    }
};

TEST_F(RemoteMappingRepairTest, MappingsThatDifferOnlyInRevisionFitAfterTheRepair) {
    exec(kOldRemoteMapping);
    // With the old key, ('b', 'feishu', 'chat') is already taken by `m1` and the new revision does
    // not help. The same insert succeeds after the repair, when the key is ('b', 2, 'feishu',
    // 'chat').
    EXPECT_FALSE(insert_mapping("m2", 2));
    ASSERT_TRUE(repair_remote_transport_conversations(pool()));
    EXPECT_TRUE(insert_mapping("m2", 2));
    EXPECT_FALSE(insert_mapping("m3", 2));  // the same revision still collides
    // The child row outlives the replacement of its parent table, which is possible because the
    // rebuild runs with foreign keys off.
    EXPECT_EQ(scalar("SELECT count(*) FROM remote_event_ledger"), 1);
    EXPECT_TRUE(remote_transport_conversations_revision_scoped(pool()).value());
    EXPECT_EQ(scalar("PRAGMA foreign_keys"), 1);
}

TEST_F(RemoteMappingRepairTest, TableWithBothKeysKeepsOnlyTheNewOne) {
    exec(kOldRemoteMapping);
    exec("CREATE UNIQUE INDEX idx_mapping_revision ON remote_transport_conversations "
         "(binding_id, binding_revision, transport, transport_conversation_id)");
    // Having the wider key is not enough. While the narrow one is also there it still refuses a
    // second revision, so the table does not count as revision scoped.
    EXPECT_FALSE(remote_transport_conversations_revision_scoped(pool()).value());
    ASSERT_TRUE(repair_remote_transport_conversations(pool()));
    EXPECT_TRUE(insert_mapping("m2", 2));
    // The added index is not carried over by name; the rebuilt table brings its own key on the
    // four columns.
    EXPECT_EQ(object_sql("idx_mapping_revision"), "<absent>");
}

TEST_F(RemoteMappingRepairTest, ScopedTableIsLeftAlone) {
    exec(kOldRemoteMapping);
    ASSERT_TRUE(repair_remote_transport_conversations(pool()));
    // An index is dropped together with its table, so its survival shows that the second call did
    // not rebuild.
    exec("CREATE INDEX idx_sentinel ON remote_transport_conversations(created_at)");
    ASSERT_TRUE(repair_remote_transport_conversations(pool()));
    EXPECT_NE(object_sql("idx_sentinel"), "<absent>");
}

TEST_F(RemoteMappingRepairTest, MissingTableAndDanglingKeys) {
    auto missing = repair_remote_transport_conversations(pool());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "v5 数据库 schema 损坏：remote_transport_conversations table is missing");

    exec(kOldRemoteMapping);
    // The ledger is a child of the table under repair. `e2` names a mapping that does not exist,
    // and the repair reports it and leaves the database as it was, without deleting or mending the
    // row.
    exec_unchecked("INSERT INTO remote_event_ledger VALUES ('e2', 'nowhere')");
    const std::string before = schema();
    auto dangling = repair_remote_transport_conversations(pool());
    ASSERT_FALSE(dangling);
    EXPECT_EQ(dangling.error().text(),
              "v5 数据库 schema 损坏：remote mapping repair found 1 dangling foreign key(s), database unchanged: "
              "remote_event_ledger->remote_transport_conversations");
    EXPECT_EQ(schema(), before);
}

// --- premium_device_peers ------------------------------------------------------------------

constexpr std::string_view kPeerGroups = R"sql(
CREATE TABLE premium_device_groups (group_id TEXT PRIMARY KEY) STRICT;
INSERT INTO premium_device_groups VALUES ('g1'), ('g2');
)sql";

// `peer_id` alone is the primary key, so a peer can belong to one group only. The fingerprints are
// numbers padded with zeros to 64 digits, for example 63 zeros and a 1, a form that the repaired
// table accepts. `peer-b` is retired, which the delete guard test needs.
constexpr std::string_view kOldPeers = R"sql(
CREATE TABLE premium_device_peers (
    peer_id TEXT PRIMARY KEY NOT NULL,
    group_id TEXT NOT NULL REFERENCES premium_device_groups(group_id),
    display_name TEXT NOT NULL,
    public_identity_fingerprint TEXT NOT NULL,
    lifecycle_state TEXT NOT NULL,
    retired_at TEXT,
    last_seen_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (peer_id, group_id),
    UNIQUE (group_id, public_identity_fingerprint)
) STRICT;
CREATE TABLE premium_device_inbox (id TEXT PRIMARY KEY, group_id TEXT NOT NULL, origin_peer_id TEXT NOT NULL,
    FOREIGN KEY (origin_peer_id, group_id) REFERENCES premium_device_peers(peer_id, group_id)) STRICT;
CREATE INDEX idx_premium_device_peers_group ON premium_device_peers(group_id, lifecycle_state, last_seen_at DESC);
INSERT INTO premium_device_peers VALUES ('peer-a', 'g1', 'A', printf('%064d', 1), 'active', NULL, NULL, 't', 't');
INSERT INTO premium_device_peers VALUES ('peer-b', 'g1', 'B', printf('%064d', 2), 'retired', 'tr', 'ts', 't', 't');
INSERT INTO premium_device_inbox VALUES ('i1', 'g1', 'peer-a');
)sql";

class PeerRepairTest : public RepairTest {
protected:
    void SetUp() override {
        RepairTest::SetUp();
        exec(kPeerGroups);
    }
};

TEST_F(PeerRepairTest, PeersBecomeGroupScopedWithTheirDeleteGuard) {
    exec(kOldPeers);
    // Same peer and same fingerprint in another group. Fingerprints are unique per group, so in
    // the old table it is the primary key on `peer_id` that refuses this row.
    const auto same_peer_other_group =
        "INSERT INTO premium_device_peers VALUES ('peer-a', 'g2', 'A', printf('%064d', 1), 'active', NULL, NULL, 't', 't')";
    EXPECT_FALSE(try_exec(same_peer_other_group));
    ASSERT_TRUE(repair_premium_device_peers(pool()));
    EXPECT_TRUE(try_exec(same_peer_other_group));
    EXPECT_EQ(scalar("SELECT count(*) FROM premium_device_peers"), 3);
    EXPECT_EQ(scalar("SELECT count(*) FROM premium_device_inbox"), 1);
    EXPECT_TRUE(premium_device_peers_group_scoped(pool()).value());

    // The g2 row is used because no inbox row refers to it. For the g1 row the foreign key would
    // object as well; here the refusal comes from the delete guard, since the peer is still
    // active.
    auto active = try_exec("DELETE FROM premium_device_peers WHERE peer_id = 'peer-a' AND group_id = 'g2'");
    ASSERT_FALSE(active);
    EXPECT_NE(active.error().text().find("premium device peer must be retired before deletion"), std::string::npos);
    // `peer-b` is retired and has no inbox rows, so neither the guard nor a foreign key holds it
    // back.
    EXPECT_TRUE(try_exec("DELETE FROM premium_device_peers WHERE peer_id = 'peer-b'"));
}

TEST_F(PeerRepairTest, WrongNotNullFlagIsRebuiltNullable) {
    exec(R"sql(
CREATE TABLE premium_device_peers (
    peer_id TEXT NOT NULL, group_id TEXT NOT NULL REFERENCES premium_device_groups(group_id),
    display_name TEXT NOT NULL, public_identity_fingerprint TEXT NOT NULL, lifecycle_state TEXT NOT NULL,
    retired_at TEXT, last_seen_at TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
    PRIMARY KEY (group_id, peer_id), UNIQUE (peer_id, group_id), UNIQUE (group_id, public_identity_fingerprint)) STRICT;
CREATE INDEX idx_premium_device_peers_group ON premium_device_peers(group_id, lifecycle_state, last_seen_at DESC);
CREATE TRIGGER premium_device_peers_delete_guard BEFORE DELETE ON premium_device_peers BEGIN SELECT 1; END;
INSERT INTO premium_device_peers VALUES ('peer-a', 'g1', 'A', printf('%064d', 1), 'active', NULL, 'ts', 't', 't');
)sql");
    // The keys here are already scoped to the group, and the index and the trigger exist under
    // their expected names. `last_seen_at`, however, is NOT NULL where the repaired table allows
    // NULL, and the shape check does not pass.
    EXPECT_FALSE(premium_device_peers_group_scoped(pool()).value());
    ASSERT_TRUE(repair_premium_device_peers(pool()));
    // The column name is quoted because NOTNULL is a keyword in SQLite.
    EXPECT_EQ(scalar("SELECT \"notnull\" FROM pragma_table_info('premium_device_peers') WHERE name = 'last_seen_at'"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM premium_device_peers"), 1);
}

TEST_F(PeerRepairTest, RowTheTargetRejectsChangesNothing) {
    exec(kOldPeers);
    // The old table has no CHECK on the fingerprint and takes this value. The target refuses it
    // while rows are being copied, so SQLite's own error comes back and the transaction is undone.
    exec("INSERT INTO premium_device_peers VALUES ('peer-c', 'g1', 'C', 'NOT-HEX', 'active', NULL, NULL, 't', 't')");
    const std::string before = schema();
    auto r = repair_premium_device_peers(pool());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Database);
    EXPECT_NE(r.error().text().find("CHECK constraint failed"), std::string::npos) << r.error().text();
    EXPECT_EQ(schema(), before);
}

TEST_F(PeerRepairTest, MissingTable) {
    // SetUp created the groups but no peers table. The repair reports that as damage and does not
    // create an empty table in its place.
    auto r = repair_premium_device_peers(pool());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "v5 数据库 schema 损坏：premium_device_peers table is missing");
}

// --- agent_runs -------------------------------------------------------------------------------

constexpr std::string_view kAgentBase = R"sql(
CREATE TABLE capability_snapshots (id TEXT PRIMARY KEY, data_space_id TEXT NOT NULL, UNIQUE (id, data_space_id));
CREATE TABLE agent_sessions (id TEXT PRIMARY KEY, data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    state TEXT NOT NULL, revision INTEGER NOT NULL, UNIQUE (id, data_space_id));
CREATE TABLE agent_runs (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    principal_id TEXT NOT NULL REFERENCES execution_principals(id),
    session_id TEXT NOT NULL,
    capability_snapshot_id TEXT NOT NULL,
    envelope_json TEXT NOT NULL,
    state TEXT NOT NULL DEFAULT 'accepted' CHECK (state IN ('accepted', 'running', 'completed', 'failed', 'cancelled')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    FOREIGN KEY (session_id, data_space_id) REFERENCES agent_sessions(id, data_space_id),
    FOREIGN KEY (capability_snapshot_id, data_space_id) REFERENCES capability_snapshots(id, data_space_id)
);
CREATE TRIGGER agent_runs_principal_space_guard BEFORE INSERT ON agent_runs
WHEN NOT EXISTS (SELECT 1 FROM execution_principals WHERE id = NEW.principal_id AND data_space_id = NEW.data_space_id)
BEGIN SELECT RAISE(ABORT, 'run principal crosses data space'); END;
CREATE TABLE agent_run_epochs (run_id TEXT NOT NULL REFERENCES agent_runs(id), session_id TEXT NOT NULL,
    run_epoch INTEGER NOT NULL, capability_snapshot_id TEXT NOT NULL, PRIMARY KEY (session_id, run_epoch));
CREATE TABLE legal_context_checkpoint_heads (session_id TEXT PRIMARY KEY, checkpoint_revision INTEGER NOT NULL);
CREATE TABLE legal_context_checkpoints (session_id TEXT NOT NULL, run_epoch INTEGER NOT NULL,
    checkpoint_revision INTEGER NOT NULL, session_revision INTEGER NOT NULL, PRIMARY KEY (session_id, checkpoint_revision));
CREATE TABLE agent_run_events (run_id TEXT NOT NULL REFERENCES agent_runs(id), session_id TEXT NOT NULL);
CREATE TRIGGER agent_run_events_session_guard BEFORE INSERT ON agent_run_events
WHEN NOT EXISTS (SELECT 1 FROM agent_runs WHERE id = NEW.run_id AND session_id = NEW.session_id)
BEGIN SELECT RAISE(ABORT, 'run event session does not match run'); END;
CREATE TABLE workbench_control_operations (data_space_id TEXT NOT NULL, request_id TEXT NOT NULL,
    session_id TEXT NOT NULL, run_id TEXT NOT NULL, run_epoch INTEGER NOT NULL, principal_id TEXT NOT NULL,
    capability_snapshot_id TEXT NOT NULL, action TEXT NOT NULL, PRIMARY KEY (data_space_id, request_id));
CREATE TRIGGER workbench_control_operations_run_binding_guard BEFORE INSERT ON workbench_control_operations
WHEN NOT EXISTS (SELECT 1 FROM agent_runs AS run WHERE run.id = NEW.run_id AND run.state = 'running')
BEGIN SELECT RAISE(ABORT, 'control operation crosses current run binding'); END;
INSERT INTO capability_snapshots VALUES ('cap', 'ds');
)sql";

// A paused session `s` with two epochs: the older one's run is running, the
// latest one's run is in `state`; the checkpoint head points at a checkpoint
// of the latest epoch taken at `checkpoint_session_revision`.
std::string paused_session(std::string_view s, std::string_view state, int session_revision, int checkpoint_session_revision) {
    // Doubled braces are fmt's escape, so '{{}}' becomes the JSON text '{}'. For session s1 this
    // yields `s1-old` at epoch 1 and `s1-run` at epoch 2. Sessions come before runs and runs
    // before epochs, as the foreign keys demand. A checkpoint matches when {3} equals {2}.
    return fmt::format(R"sql(
INSERT INTO agent_sessions VALUES ('{0}', 'ds', 'paused', {2});
INSERT INTO agent_runs VALUES ('{0}-old', 'ds', 'p', '{0}', 'cap', '{{}}', 'running', 't', 't');
INSERT INTO agent_runs VALUES ('{0}-run', 'ds', 'p', '{0}', 'cap', '{{}}', '{1}', 't', 't');
INSERT INTO agent_run_epochs VALUES ('{0}-old', '{0}', 1, 'cap');
INSERT INTO agent_run_epochs VALUES ('{0}-run', '{0}', 2, 'cap');
INSERT INTO legal_context_checkpoints VALUES ('{0}', 2, 1, {3});
INSERT INTO legal_context_checkpoint_heads VALUES ('{0}', 1);
)sql",
                       s, state, session_revision, checkpoint_session_revision);
}

// Starts from an `agent_runs` table without the `paused` state and with no sessions or runs; tests
// add those through paused_session().
class AgentRunRepairTest : public RepairTest {
protected:
    void SetUp() override {
        RepairTest::SetUp();
        exec(kPlatform);
        exec(kAgentBase);
    }
    std::string state_of(std::string_view run) { return text(fmt::format("SELECT state FROM agent_runs WHERE id = '{}'", run)); }
    // A fixed time makes the written `updated_at` predictable: 1,700,000,000 seconds after the
    // epoch is 2023-11-14 22:13:20 UTC.
    core::ManualClock clock_{core::SystemTime{std::chrono::seconds{1'700'000'000}}};
};

TEST_F(AgentRunRepairTest, RebuildAddsPausedAndKeepsRowsAndDependentTriggers) {
    // Session and checkpoint both stand at revision 3, so this one qualifies. For s2 below the
    // checkpoint is at 2 and the session at 3, so its run must stay as it is.
    exec(paused_session("s1", "cancelled", 3, 3));
    exec(paused_session("s2", "cancelled", 3, 2));  // checkpoint of an older session revision
    exec("INSERT INTO agent_run_events VALUES ('s1-run', 's1')");
    const std::string event_guard = object_sql("agent_run_events_session_guard");

    // A fraction of a second shows that milliseconds reach the stored text, which ends in .250
    // below.
    clock_.advance(std::chrono::milliseconds(250));
    ASSERT_TRUE(repair_agent_runs_paused_state(pool(), clock_));

    EXPECT_NE(object_sql("agent_runs").find("'paused'"), std::string::npos);
    EXPECT_EQ(object_sql("agent_run_events_session_guard"), event_guard);
    // The old table had only the principal guard. The rebuild adds the identity guard, which is
    // tried out at the end of this test.
    EXPECT_EQ(triggers_on("agent_runs"),
              (std::vector<std::string>{"agent_runs_identity_no_update", "agent_runs_principal_space_guard"}));
    EXPECT_NE(object_sql("workbench_control_operations_run_binding_guard").find("run.state = 'paused'"), std::string::npos);
    // Two sessions with two runs each. The rebuild copies the runs, and the step that follows
    // changes states but adds or removes no rows.
    EXPECT_EQ(scalar("SELECT count(*) FROM agent_runs"), 4);

    EXPECT_EQ(state_of("s1-run"), "paused");
    EXPECT_EQ(text("SELECT updated_at FROM agent_runs WHERE id = 's1-run'"), "2023-11-14T22:13:20.250+00:00");
    EXPECT_EQ(state_of("s2-run"), "cancelled");
    EXPECT_EQ(state_of("s1-old"), "running");  // an older epoch is never moved
    EXPECT_TRUE(log_has("[v5-db] repaired 1 durable paused run(s)"));

    auto identity = try_exec("UPDATE agent_runs SET envelope_json = 'x' WHERE id = 's1-run'");
    ASSERT_FALSE(identity);
    EXPECT_NE(identity.error().text().find("agent run identity and envelope are immutable"), std::string::npos);
}

TEST_F(AgentRunRepairTest, GuardAdmitsResumeOnlyForAPausedRun) {
    exec(paused_session("s1", "cancelled", 3, 3));  // becomes paused
    exec(paused_session("s2", "cancelled", 3, 2));  // stays cancelled
    ASSERT_TRUE(repair_agent_runs_paused_state(pool(), clock_));
    // Builds a resume request for the session's latest run. Session and epoch are part of the
    // request id, so two calls cannot collide on the primary key and be refused for that reason.
    auto resume = [&](std::string_view session, int epoch) {
        return try_exec(fmt::format("INSERT INTO workbench_control_operations VALUES ('ds', 'r-{0}-{1}', '{0}', '{0}-run', "
                                    "{1}, 'p', 'cap', 'resume')",
                                    session, epoch));
    };
    EXPECT_TRUE(resume("s1", 2));
    // `s2-run` differs from the accepted case in its state, which is still 'cancelled' because its
    // checkpoint was out of date.
    auto cancelled = resume("s2", 2);
    ASSERT_FALSE(cancelled);
    EXPECT_NE(cancelled.error().text().find("control operation crosses current run binding"), std::string::npos);
}

TEST_F(AgentRunRepairTest, CurrentTableAndGuardAreLeftAloneButTheDataStepRuns) {
    // The first call puts the table and the guard in their current form. There are no sessions
    // yet, so this also shows that the data step succeeds with nothing to move.
    ASSERT_TRUE(repair_agent_runs_paused_state(pool(), clock_));
    exec("DROP TRIGGER workbench_control_operations_run_binding_guard");
    exec("CREATE TRIGGER workbench_control_operations_run_binding_guard BEFORE INSERT ON workbench_control_operations "
         "WHEN 0 AND (SELECT 1 FROM agent_runs AS run WHERE run.state = 'paused') BEGIN SELECT 1; END");
    // The replacement guard never fires, but its text still contains run.state = 'paused'. If the
    // second call put the guard back, the text compared below would differ.
    const std::string guard = object_sql("workbench_control_operations_run_binding_guard");
    exec("CREATE TRIGGER agent_runs_sentinel AFTER INSERT ON agent_runs BEGIN SELECT 1; END");
    // The latest run is 'running' this time and not 'cancelled', with session and checkpoint both
    // at revision 1. It becomes paused as well, so the data step does not depend on a rebuild
    // having taken place.
    exec(paused_session("s1", "running", 1, 1));

    ASSERT_TRUE(repair_agent_runs_paused_state(pool(), clock_));
    EXPECT_EQ(object_sql("workbench_control_operations_run_binding_guard"), guard);
    EXPECT_NE(object_sql("agent_runs_sentinel"), "<absent>");  // no rebuild
    EXPECT_EQ(state_of("s1-run"), "paused");
}

TEST_F(AgentRunRepairTest, InvalidDependentTriggerNameChangesNothing) {
    // The hyphen is the offending character. The trigger is on the events table but reads
    // `agent_runs`, so the rebuild would have to drop it and create it again by name.
    exec("CREATE TRIGGER \"events-audit\" AFTER INSERT ON agent_run_events BEGIN SELECT count(*) FROM agent_runs; END");
    const std::string before = schema();
    auto r = repair_agent_runs_paused_state(pool(), clock_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "v5 数据库 schema 损坏：agent_runs dependent trigger name is invalid");
    EXPECT_EQ(schema(), before);
}

TEST_F(AgentRunRepairTest, DanglingRunKeyStopsTheRebuild) {
    // The principal belongs to `ds`, so the insert guard lets the row through, and only the
    // missing session is wrong. `agent_runs` is thus the child in the violation, and the message
    // names it first.
    exec_unchecked("INSERT INTO agent_runs VALUES ('orphan', 'ds', 'p', 'no-session', 'cap', '{}', 'running', 't', 't')");
    const std::string before = schema();
    auto r = repair_agent_runs_paused_state(pool(), clock_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "v5 数据库 schema 损坏：agent_runs 重建后发现 1 处外键悬空，已回滚未提交：agent_runs->agent_sessions");
    // The violation is found after the new table has been built, so an unchanged schema shows that
    // the rebuild was rolled back and not merely skipped.
    EXPECT_EQ(schema(), before);
}

}  // namespace
}  // namespace qm::db
