/*
 * These tests pin the observable contract of case creation, loading and revision advance: the rows
 * written, the revision numbers, and the exact error texts. The fixture tests share one case in
 * one data space; they write through an explicit transaction that has to be committed before its
 * effects count, and check results with plain SQL. The lock test instead opens two raw connections
 * on its own temporary database, so that one can block the other. The last tests need no database
 * and check how driver errors and classification text are mapped.
 */
#include "case/case_domain/case_files.h"

#include <gtest/gtest.h>

#include "case/case_domain/case_domain_test_support.h"

namespace qm::case_domain {
namespace {

using testing::CaseFixture;

class CaseFilesTest : public CaseFixture {};

// The body creates nothing itself, so the fixture's case is the subject. Creation must count as a
// journalled step from revision 0 to 1, and must leave one active engagement and one seed state
// event carrying that same revision.
TEST_F(CaseFilesTest, CreationJournalsRevisionOneWithSeedState) {
    const std::string where = " WHERE case_file_id = '" + case_id + "'";
    EXPECT_EQ(revision(), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM domain_operations" + where +
                     " AND operation_kind = 'case_file_created' AND base_revision = 0 AND result_revision = 1"),
              1);
    // The join ties the audit event to its operation, and the equal times require both rows to be
    // stamped with one timestamp.
    EXPECT_EQ(scalar("SELECT count(*) FROM domain_audit_events a JOIN domain_operations o ON o.id = a.operation_id "
                     "WHERE a.case_file_id = '" + case_id +
                     "' AND a.event_kind = 'case_file_created' AND a.occurred_at = o.created_at"),
              1);
    EXPECT_EQ(scalar("SELECT count(*) FROM engagements" + where + " AND status = 'active'"), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM case_management_state_events" + where +
                     " AND eligibility = 'active' AND stage = 'intake_filing' AND source_kind = 'case_creation_seed' "
                     "AND source_revision = 1"),
              1);
    auto conn = database().acquire();
    auto loaded = load_case_file(**conn, space, case_id);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->title, "测试案件");
    EXPECT_EQ(loaded->revision, 1);
    EXPECT_FALSE(loaded->archived_at);
}

TEST_F(CaseFilesTest, ScenarioFollowsClassificationAndTitleIsTrimmed) {
    struct Case {
        CaseClassification c;
        const char* scenario;
    };
    for (const Case& c : {Case{CaseClassification::criminal, "criminal"},
                          Case{CaseClassification::administrative, "litigation"},
                          Case{CaseClassification::civil_commercial, "litigation"},
                          Case{CaseClassification::enforcement, "enforcement"}}) {
        // The id starts with a space on purpose: the lookups below use it unchanged, so they find
        // the row only if the id is stored as given, while the title loses its outer spaces.
        const std::string id = " id-" + core::new_uuid_v4();
        auto txn = begin();
        auto made = create_case_file(txn->conn(), id, space, principal, "  标题 ", c.c);
        ASSERT_TRUE(made) << made.error().text();
        // Each round commits its own transaction before the stored columns are read back.
        ASSERT_TRUE(txn->commit());
        EXPECT_EQ(text("SELECT scenario FROM case_files WHERE id = '" + id + "'"), c.scenario);
        EXPECT_EQ(text("SELECT title FROM case_files WHERE id = '" + id + "'"), "标题");
    }
}

// A title made only of spaces counts as empty, even though id, data space and principal are all
// filled in.
TEST_F(CaseFilesTest, BlankInputIsRefusedAndNothingWritten) {
    auto txn = begin();
    auto made = create_case_file(txn->conn(), "blank-" + case_id, space, principal, "   ",
                                 CaseClassification::criminal);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), "案件领域输入无效：CaseFile id、DataSpace、principal 与标题均不能为空");
    EXPECT_EQ(scalar("SELECT count(*) FROM case_files WHERE id = 'blank-" + case_id + "'"), 0);
}

TEST_F(CaseFilesTest, AdvanceComparesAndSets) {
    auto txn = begin();
    auto& conn = txn->conn();
    // Revision 0 is refused as invalid input, not reported as a conflict, because an existing case
    // starts at 1.
    auto zero = advance_case_domain_revision(conn, space, case_id, principal, "x", "2026-01-01T00:00:00+00:00", 0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().text(), "案件领域输入无效：expected_revision 必须大于等于 1");
    auto ok = advance_case_domain_revision(conn, space, case_id, principal, "archive", "2026-01-02T00:00:00+00:00", 1);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->first, 2);
    // The same expected revision that just succeeded now fails: the advance moved the counter to
    // 2, and this call sees that uncommitted change inside the same transaction.
    auto stale = advance_case_domain_revision(conn, space, case_id, principal, "x", "2026-01-02T00:00:00+00:00", 1);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().text(), "expected revision 1 已过期，当前 revision 为 2");
    // An unknown case reports not found, not a conflict with some actual revision.
    auto missing = advance_case_domain_revision(conn, space, "nope", principal, "x", "2026-01-02T00:00:00+00:00", 1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "案件领域对象不存在");
    // The refused calls leave the transaction usable, and only the one successful advance shows up
    // in the final revision.
    ASSERT_TRUE(txn->commit());
    EXPECT_EQ(revision(), 2);
}

// The row has a NULL classification, which CaseFile cannot represent. Both the case row and its
// revision row are inserted, so a failure cannot come from absence and must surface as a database
// error.
TEST_F(CaseFilesTest, DiligenceRowFailsToDecodeRatherThanNotFound) {
    const std::string id = "diligence-" + core::new_uuid_v4();
    exec("INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
         "created_by_principal_id, created_at, updated_at) VALUES ('" + id + "', '" + space +
         "', '尽调', 'diligence', 'diligence', NULL, '" + principal +
         "', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00');"
         "INSERT INTO case_domain_revisions (case_file_id, data_space_id, current_revision, updated_at) VALUES ('" +
         id + "', '" + space + "', 1, '2026-01-01T00:00:00+00:00')");
    auto conn = database().acquire();
    auto loaded = load_case_file(**conn, space, id);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, CaseDomainError::Kind::Database);
    EXPECT_EQ(load_case_file(**conn, space, "no-such-case").error().text(), "案件领域对象不存在");
}

// Connection b takes SQLite's write lock with BEGIN IMMEDIATE and keeps it, so the advance on a
// can never write and has to stop by itself.
TEST(CaseFilesBusy, ALockedDatabaseGivesUpWithBusy) {
    db::testing::TempDir dir;
    const auto path = dir.path() / "busy.sqlite";
    auto a = db::Connection::open(path, {});
    auto b = db::Connection::open(path, {});
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->exec("CREATE TABLE case_domain_revisions (case_file_id TEXT PRIMARY KEY, data_space_id TEXT, "
                        "current_revision INTEGER, updated_at TEXT);"
                        "INSERT INTO case_domain_revisions VALUES ('c', 'ds', 1, 'x')"));
    // With no driver wait, the time measured below comes from the advance's own retry limits.
    ASSERT_TRUE(a->set_busy_timeout(std::chrono::milliseconds(0)));
    ASSERT_TRUE(b->exec("BEGIN IMMEDIATE"));
    const auto started = std::chrono::steady_clock::now();
    auto r = advance_case_domain_revision(*a, "ds", "c", "p", "archive", "2026-01-01T00:00:00+00:00", 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "案件领域写入繁忙，请稍后重试");
    // The bound is the default 250 ms deadline plus 100 ms of slack for scheduling, 350 ms in
    // total.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250) + std::chrono::milliseconds(100));
    ASSERT_TRUE(b->exec("ROLLBACK"));
}

// 517 is SQLite's extended code for a stale snapshot, 5 + 2 * 256. Retrying the statement in the
// same transaction cannot refresh the snapshot, so it is kept apart from plain busy, code 5.
TEST(CaseFilesBusy, ClassifiesDriverCodes) {
    EXPECT_EQ(classify_busy_error(db::DbError::sqlite(5, "database is locked")), BusyClass::Retryable);
    EXPECT_EQ(classify_busy_error(db::DbError::sqlite(517, "snapshot")), BusyClass::NotRetryable);
    // Generic code 1 is judged by its message, whereas the same words in an error that is not from
    // SQLite, as in the last check, do not count as busy.
    EXPECT_EQ(classify_busy_error(db::DbError::sqlite(1, "x: database is locked")), BusyClass::Retryable);
    EXPECT_EQ(classify_busy_error(db::DbError::sqlite(19, "constraint")), BusyClass::NotBusy);
    EXPECT_EQ(classify_busy_error(db::DbError::other("database is locked")), BusyClass::NotBusy);
}

// The beginning of an enumerator's name is not enough to match, and the refused text is echoed in
// the error.
TEST(CaseClassificationText, UnknownTextIsRefused) {
    auto bad = parse_case_classification("civil");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "unknown case classification: civil");
}

}  // namespace
}  // namespace qm::case_domain
