/*
 * Runs the workspace repository against a real business database and checks both the returned
 * value or error text and the rows left behind. The first fixture inserts its own data space and
 * principal and opens transactions inside the tests, so a test can also drop one and look for
 * leftovers. The lifecycle fixture wraps archive and restore in helpers that each open a write
 * transaction and commit it only on success, which lets a test chain steps by revision number.
 * Refusals are compared by their full text, so a change of wording in the repository fails these
 * tests.
 */
#include <gtest/gtest.h>

#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "workspace/workbench/audit.h"
#include "workspace/workbench/errors.h"
#include "workspace/workbench/records.h"
#include "workspace/workbench/workspaces.h"
#include "workspace/workbench/workbench_test_fixture.h"

namespace qm::workbench {
namespace {

// Fresh ids for each test keep its rows apart from those of other tests in the same database,
// which is why the queries here filter by id instead of counting whole tables.
class WorkbenchWorkspaceTest : public ::testing::Test {
protected:
    // The only principal belongs to `space`, and `other_space` gets none. Passing `principal`
    // together with `other_space` is therefore the cross-space case.
    void SetUp() override {
        space = core::new_uuid_v4();
        other_space = core::new_uuid_v4();
        principal = core::new_uuid_v4();
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', " + t + "), ('" +
             other_space + "', 'personal', " + t + ");" +
             "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
             principal + "', '" + space + "', 'local_user', '" + core::new_uuid_v4() + "', " + t + ")");
    }
    static db::V5Database& database() { return db::testing::shared_business_database(); }
    void exec(const std::string& sql) { db::testing::exec_on(database(), sql); }
    // Reads the first column of the first row, so the statement must yield a row. A plain count(*)
    // does so even when nothing matches: it gives one row holding 0.
    int64_t count(const std::string& sql) {
        auto conn = database().acquire();
        auto st = conn.value()->prepare_uncached(sql);
        EXPECT_TRUE(st && st->step().value_or(false)) << sql;
        return st->column_int64(0);
    }
    std::string space, other_space, principal;
};

TEST_F(WorkbenchWorkspaceTest, CreatingACaseWorkspaceRecordsItsCreatedEventInTheSameTransaction) {
    const std::string case_id = core::new_uuid_v4();
    std::string id;
    {
        // The transaction lives in its own block and is left without a commit, so the counts after
        // the block see what a rollback leaves.
        auto txn = db::begin_immediate_transaction(database());
        ASSERT_TRUE(txn);
        auto w = create_workbench_workspace(txn->conn(), " 张三案 ", space, principal, WorkspaceScope::for_case(case_id));
        ASSERT_TRUE(w) << w.error().text();
        EXPECT_EQ(w->revision, 1);
        // The title is stored as given, surrounding spaces included; blankness is tested without
        // trimming what is kept.
        EXPECT_EQ(w->title, " 张三案 ");
        EXPECT_EQ(w->created_at, w->updated_at);
        id = w->id;
        EXPECT_TRUE(core::is_uuid_v4(id));
        // Dropped: neither the workspace nor its event remains.
    }
    EXPECT_EQ(count("SELECT count(*) FROM workbench_workspaces WHERE id = '" + id + "'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM workbench_audit_events WHERE workspace_id = '" + id + "'"), 0);

    // The same case id is used again, and no case row was ever inserted for it. Creation still
    // succeeds because the binding is stored unchecked; a missing case matters only on restore.
    auto txn = db::begin_immediate_transaction(database());
    auto w = create_workbench_workspace(txn->conn(), "张三案", space, principal, WorkspaceScope::for_case(case_id));
    ASSERT_TRUE(w);
    ASSERT_TRUE(txn->commit());
    EXPECT_EQ(count("SELECT count(*) FROM workbench_workspaces WHERE id = '" + w->id + "' AND scope_kind = 'case' AND "
                    "case_id = '" + case_id + "' AND case_series_id IS NULL AND archived_at IS NULL AND revision = 1"),
              1);
    // `detail_json` is compared as text, so spacing and key order in the recorded event matter as
    // well as the values.
    EXPECT_EQ(count("SELECT count(*) FROM workbench_audit_events WHERE workspace_id = '" + w->id +
                    "' AND subject_kind = 'workspace' AND subject_id = '" + w->id + "' AND action = 'created' AND "
                    "detail_json = '{\"scope_kind\":\"case\"}' AND principal_id = '" + principal + "'"),
              1);
}

// The three refusals run in one open transaction, each with a valid value for everything except
// the argument under test.
TEST_F(WorkbenchWorkspaceTest, RefusesABlankTitleAndAPrincipalOfAnotherOrNoDataSpace) {
    auto txn = db::begin_immediate_transaction(database());
    ASSERT_TRUE(txn);
    // U+3000 is the ideographic space, three bytes in UTF-8. A check that knew only ASCII
    // whitespace would accept this title.
    auto blank = create_workbench_workspace(txn->conn(), " \u3000 ", space, principal, WorkspaceScope{});
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().text(), "workbench 非法输入:workspace 标题不能为空");
    auto foreign = create_workbench_workspace(txn->conn(), "标题", other_space, principal, WorkspaceScope{});
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().text(), "拒绝跨 DataSpace 访问 workbench 对象");
    // A principal that exists in another data space is an access refusal, while an id with no row
    // at all is invalid input. The two must stay distinguishable.
    auto unknown = create_workbench_workspace(txn->conn(), "标题", space, core::new_uuid_v4(), WorkspaceScope{});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "workbench 非法输入:principal 不存在");
}

TEST(WorkbenchRepositoryError, TextsOfEachCase) {
    using K = WorkbenchRepositoryError::Kind;
    EXPECT_EQ(WorkbenchRepositoryError::of(K::NotFound).text(), "workbench 对象不存在");
    EXPECT_EQ(WorkbenchRepositoryError::of(K::Archived).text(), "workbench 对象已归档,拒绝写入");
    // The aggregate is filled in order: kind, detail, expected revision, current revision. Here 3
    // is what the caller held and 4 what is stored; swapping them would swap the numbers in the
    // text.
    EXPECT_EQ((WorkbenchRepositoryError{K::RevisionConflict, {}, 3, 4}.text()), "乐观并发冲突:expected_revision=3,当前 revision=4");
    EXPECT_EQ(WorkbenchRepositoryError::corrupt("x").text(), "workbench 数据损坏:x");
}


class WorkbenchWorkspaceLifecycleTest : public testing::WorkbenchFixture {
protected:
    using Result = WorkbenchResult<void>;
    // Commits only when the archive succeeded. After a refusal the transaction is dropped on
    // return, so the next step starts from the last committed state.
    Result archive(const std::string& id, int64_t expected) {
        auto txn = db::begin_immediate_transaction(database().pool());
        EXPECT_TRUE(txn);
        auto r = archive_workbench_workspace(txn->conn(), id, expected);
        if (r) {
            EXPECT_TRUE(txn->commit());
        }
        return r;
    }
    // An empty `ds` or `who` stands for the fixture's own space or principal, so a test names only
    // the one it wants to be wrong.
    Result restore(const std::string& id, int64_t expected, std::string ds = {}, std::string who = {}) {
        auto txn = db::begin_immediate_transaction(database().pool());
        EXPECT_TRUE(txn);
        auto r = restore_workbench_workspace(txn->conn(), ds.empty() ? space : ds, who.empty() ? principal : who, id,
                                             expected);
        if (r) {
            EXPECT_TRUE(txn->commit());
        }
        return r;
    }
    // Folds success and failure into one string, so that a failed comparison prints the
    // repository's own error text.
    std::string error_of(const Result& r) { return r ? std::string("ok") : r.error().text(); }
    // Joins the workspace's events into one string, for example "created {...} <principal> |
    // archived {...} <principal>". The inner query sorts by id before the rows are joined, so the
    // comparison covers order and number of events too.
    std::string details_of(const std::string& id) {
        return text("SELECT group_concat(action || ' ' || detail_json || ' ' || principal_id, ' | ') FROM (SELECT * "
                    "FROM workbench_audit_events WHERE subject_kind = 'workspace' AND subject_id = " + q(id) +
                    " ORDER BY id)");
    }
};

TEST_F(WorkbenchWorkspaceLifecycleTest, LoadsTheStoredRowAndItConvertsToWhatCreateReturned) {
    auto txn = db::begin_immediate_transaction(database().pool());
    ASSERT_TRUE(txn);
    auto created = create_workbench_workspace(txn->conn(), "  独立写作 ", space, principal, WorkspaceScope::standalone());
    ASSERT_TRUE(created) << created.error().text();
    ASSERT_TRUE(txn->commit());
    auto conn = database().acquire();
    ASSERT_TRUE(conn);
    auto row = load_workbench_workspace(**conn, created->id);
    // Two layers are tested: the outer result says whether the query worked, the inner optional
    // whether a row was found.
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->scope_kind, "standalone");
    EXPECT_EQ((*row)->created_at, (*row)->updated_at);
    auto w = workspace_from_row(**row);
    ASSERT_TRUE(w) << w.error().text();
    EXPECT_EQ(w->title, "  独立写作 ");
    EXPECT_EQ(w->scope, WorkspaceScope::standalone());
    EXPECT_EQ(w->created_at, created->created_at);
    EXPECT_EQ(w->revision, 1);
    EXPECT_FALSE(w->archived_at);
    EXPECT_EQ(details_of(created->id), "created {\"scope_kind\":\"standalone\"} " + principal);

    // An unknown id is a successful load with an empty optional, not a NotFound error.
    auto none = load_workbench_workspace(**conn, core::new_uuid_v4());
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST_F(WorkbenchWorkspaceLifecycleTest, ArchiveAndRestoreStepTheRevisionAndAuditEachStep) {
    // A second, later principal: the archive is recorded under the earliest one.
    exec("INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES (" +
         q(core::new_uuid_v4()) + ", " + q(space) + ", 'local_user', " + q(core::new_uuid_v4()) +
         ", '2027-01-01T00:00:00+00:00')");
    // The revision goes from 1 at creation to 2 by the archive and 3 by the restore. The refused
    // calls in between must not move it.
    const std::string id = committed_workspace(WorkspaceScope::for_case(insert_case()));
    EXPECT_EQ(error_of(archive(id, 2)), "乐观并发冲突:expected_revision=2,当前 revision=1");
    EXPECT_EQ(error_of(archive(core::new_uuid_v4(), 1)), "workbench 对象不存在");
    EXPECT_EQ(error_of(restore(id, 1)), "workbench 对象无法恢复:workspace 当前未归档");
    ASSERT_EQ(error_of(archive(id, 1)), "ok");
    // Archiving must write one and the same timestamp to `archived_at` and `updated_at`.
    EXPECT_EQ(count("SELECT count(*) FROM workbench_workspaces WHERE id = " + q(id) +
                    " AND revision = 2 AND archived_at IS NOT NULL AND archived_at = updated_at"),
              1);
    // The revision passed is the current one, so this refusal can only come from the archived
    // state. The next call is the reverse: the state allows a restore, but revision 1 is stale.
    EXPECT_EQ(error_of(archive(id, 2)), "workbench 对象已归档,拒绝写入");
    EXPECT_EQ(error_of(restore(id, 1)), "乐观并发冲突:expected_revision=1,当前 revision=2");
    ASSERT_EQ(error_of(restore(id, 2)), "ok");
    EXPECT_EQ(count("SELECT count(*) FROM workbench_workspaces WHERE id = " + q(id) +
                    " AND revision = 3 AND archived_at IS NULL"),
              1);
    // Exactly three events remain after eight calls on or around this workspace, so refused
    // attempts leave no audit trail. Each detail carries the revision reached by its step.
    EXPECT_EQ(details_of(id), "created {\"scope_kind\":\"case\"} " + principal + " | archived {\"revision\":2} " +
                                  principal + " | restored {\"revision\":3} " + principal);
}

TEST_F(WorkbenchWorkspaceLifecycleTest, RestoreRefusals) {
    const std::string archived_case = insert_case("litigation", true);
    const std::string live_case = insert_case();
    const std::string series = core::new_uuid_v4();
    struct Case {
        std::string name;
        WorkspaceScope scope;
        std::string ds, who;  // empty: the fixture's
        std::string expected;
        // Set where the refusal depends on a second workspace, which the loop creates once the
        // first is archived.
        bool duplicate = false;  // another active workspace of the same binding
    };
    const std::vector<Case> cases = {
        {"case still in the bin", WorkspaceScope::for_case(archived_case), "", "",
         "workbench 对象无法恢复:所属案件不存在或仍在回收站"},
        {"no such case", WorkspaceScope::for_case(core::new_uuid_v4()), "", "",
         "workbench 对象无法恢复:所属案件不存在或仍在回收站"},
        {"no such series", WorkspaceScope::for_case_series(series), "", "",
         "workbench 对象无法恢复:所属关联组不存在或仍在回收站"},
        {"case with an active workspace", WorkspaceScope::for_case(live_case), "", "",
         "workbench 对象无法恢复:该业务范围已存在活动工作台", true},
        {"other data space", WorkspaceScope::standalone(), other_space, other_principal,
         "拒绝跨 DataSpace 访问 workbench 对象"},
        {"unknown principal", WorkspaceScope::standalone(), "", core::new_uuid_v4(),
         "workbench 非法输入:principal 不存在"},
        {"principal of another data space", WorkspaceScope::standalone(), "", other_principal,
         "拒绝跨 DataSpace 访问 workbench 对象"},
    };
    // Each case starts with a new workspace at revision 1 and archives it to revision 2, so the
    // restore is always asked with the right revision and fails for the listed reason alone.
    for (const auto& c : cases) {
        const std::string id = committed_workspace(c.scope);
        ASSERT_EQ(error_of(archive(id, 1)), "ok") << c.name;
        if (c.duplicate) committed_workspace(c.scope);
        EXPECT_EQ(error_of(restore(id, 2, c.ds, c.who)), c.expected) << c.name;
        // A refused restore must leave the row as the archive left it: still in the bin and still
        // at revision 2.
        EXPECT_EQ(count("SELECT count(*) FROM workbench_workspaces WHERE id = " + q(id) +
                        " AND revision = 2 AND archived_at IS NOT NULL"),
                  1)
            << c.name;
    }

    // Standalone workspaces carry no binding, so two of them restore side by side.
    const std::string a = committed_workspace(), b = committed_workspace();
    ASSERT_EQ(error_of(archive(a, 1)), "ok");
    ASSERT_EQ(error_of(archive(b, 1)), "ok");
    EXPECT_EQ(error_of(restore(a, 2)), "ok");
    EXPECT_EQ(error_of(restore(b, 2)), "ok");
    // A case back from the bin lets its workspace back too.
    const std::string ws = committed_workspace(WorkspaceScope::for_case(archived_case));
    // The loop left another workspace of this case in the bin. It does not stand in the way below,
    // since only an active workspace of the same binding blocks a restore.
    ASSERT_EQ(error_of(archive(ws, 1)), "ok");
    exec("UPDATE case_files SET archived_at = NULL WHERE id = " + q(archived_case));
    EXPECT_EQ(error_of(restore(ws, 2)), "ok");
}

TEST_F(WorkbenchWorkspaceLifecycleTest, GeneralChatWorkspaces) {
    const std::string consultation = insert_case("consultation"), litigation = insert_case("litigation");
    const std::string closed_consultation = insert_case("consultation", true);
    // Two of these qualify, the plain standalone one and the one of the live consultation. Each of
    // the others breaks the rule in one respect: archived, other purpose, other case kind,
    // archived case, series binding or foreign data space.
    const std::string standalone = committed_workspace(), archived_standalone = committed_workspace(),
                      assistant = committed_workspace(),
                      consult_ws = committed_workspace(WorkspaceScope::for_case(consultation)),
                      litigation_ws = committed_workspace(WorkspaceScope::for_case(litigation)),
                      closed_ws = committed_workspace(WorkspaceScope::for_case(closed_consultation)),
                      series_ws = committed_workspace(WorkspaceScope::for_case_series(core::new_uuid_v4())),
                      foreign = committed_workspace({}, other_space, other_principal);
    exec("UPDATE workbench_workspaces SET workspace_purpose = 'skill_assistant' WHERE id = " + q(assistant));
    exec("UPDATE workbench_workspaces SET archived_at = " + q(testing::kT) + " WHERE id = " + q(archived_standalone));
    const std::vector<std::pair<std::string, bool>> cases = {
        {standalone, true},  {consult_ws, true},     {archived_standalone, false}, {assistant, false},
        {litigation_ws, false}, {closed_ws, false}, {series_ws, false},          {foreign, false},
        {core::new_uuid_v4(), false},
    };
    auto conn = database().acquire();
    ASSERT_TRUE(conn);
    for (const auto& [id, expected] : cases) {
        auto on_conn = is_general_chat_workspace(**conn, space, id);
        ASSERT_TRUE(on_conn) << on_conn.error().text();
        EXPECT_EQ(*on_conn, expected) << id;
        // On a database failure `value_or(!expected)` yields the wrong answer on purpose, so an
        // error cannot pass as a match.
        EXPECT_EQ(is_general_chat_workspace(database().pool(), space, id).value_or(!expected), expected) << id;
    }
    // Once the consultation is archived its workspace is no longer a general chat.
    exec("UPDATE case_files SET archived_at = " + q(testing::kT) + " WHERE id = " + q(consultation));
    // The workspace row itself was not touched; the answer changes because the condition looks at
    // the case on every query. The fallback `true` makes a database failure fail the check.
    EXPECT_FALSE(is_general_chat_workspace(**conn, space, consult_ws).value_or(true));
}

}  // namespace
}  // namespace qm::workbench
