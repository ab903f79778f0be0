/*
 * Runs the to-do commands against a test database and checks three things together: the answered
 * JSON or error text, the case's domain revision, and the rows left in the to-do, ledger and
 * domain tables. The tests share one arithmetic: a new case stands at revision 1 and an accepted
 * new write moves it up by one, so a later request must name the revision its predecessor left.
 * Replays and refusals must leave that number alone. The crash test starts this same binary again
 * as a child; two environment variables turn the child into a single write that kills itself, and
 * the parent then inspects the database it left behind.
 */
#include "case/case_records/case_todos.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "foundation/base/diagnostic_log.h"
#include "foundation/db/db_test_support.h"
#include "case/case_records/case_records_test_support.h"
#include "case/ticktick_sync/ticktick_sync.h"

namespace qm::case_records {
namespace {

using core::Json;

// Its presence alone decides the role of the process: set, the initializer below takes over before
// the tests start; unset, it does nothing.
constexpr const char* kKillDbEnv = "QM_CASE_TODO_KILL_DB";
constexpr const char* kKillArgsEnv = "QM_CASE_TODO_KILL_ARGS";  // space,principal,case,seam

// In the child: the create of request "kill-todo-<seam>" at revision 1, which dies
// at the named seam: "row" (after its row, before the ledger row and the
// commit) or "commit" (after the commit, before the answer).
[[maybe_unused]] const bool kill_child_ran = [] {
    // This runs as the initializer of a namespace-scope constant, so in the child it happens
    // before main and no test is reached. In a normal run the variable is unset and the tests go
    // on as usual.
    const char* path = std::getenv(kKillDbEnv);
    if (!path) return false;
    auto pool = db::testing::open_test_pool(path);
    // The exit codes tell the failures apart: 3 when the database did not open, 4 when the create
    // returned alive, 6 when the exec failed. The parent accepts only death by SIGKILL and prints
    // the raw wait status, where exit code 3 shows as 768.
    if (!pool) std::_Exit(3);
    const std::string args = std::getenv(kKillArgsEnv);
    // Splits at the first three commas, so the ids must hold none. For "s,p,c1,row" the commas are
    // at 1, 3 and 6, which gives the space "s", the principal "p", the case "c1" and the seam
    // "row".
    const auto a = args.find(','), b = args.find(',', a + 1), c = args.find(',', b + 1);
    CaseTodoScope scope{args.substr(0, a), args.substr(a + 1, b - a - 1)};
    const std::string seam = args.substr(c + 1);
    // Must stay equal in title, revision and empty optional fields to the request the parent sends
    // afterwards under the same id. A difference would make that resend a request conflict instead
    // of a replay.
    CreateCaseTodoRequest r{"kill-todo-" + seam, args.substr(b + 1, c - b - 1), 1, "起诉状定稿", std::nullopt,
                            std::nullopt};
    // Exactly one seam is armed, and a name other than "row" arms the one after the commit.
    // SIGKILL cannot be caught, so no destructor or rollback code runs, as in a real crash.
    CaseTodoWriteHooks hooks;
    (seam == "row" ? hooks.after_row_written : hooks.after_commit) = [] { ::raise(SIGKILL); };
    (void)create_case_todo(pool->pool(), scope, r, hooks);
    // Reached only when the create came back without passing the armed seam, for example because
    // it was refused. _Exit ends the process here, so the child does not continue into the test
    // runner.
    std::_Exit(4);
}();

// Builds the JSON arguments of the three write commands, wrapped in "input" as the commands
// expect, and counts the rows of one case in a table.
class CaseTodoTest : public testing::CaseRecordsFixture {
protected:
    // Left out, the due date and the note are sent as explicit JSON nulls; their keys are still
    // present.
    Json create_args(const std::string& request, const std::string& case_id, int64_t revision, std::string title,
                     Json due = nullptr, Json note = nullptr) {
        return Json{{"input",
                     {{"requestId", request},
                      {"caseFileId", case_id},
                      {"expectedDomainRevision", revision},
                      {"title", std::move(title)},
                      {"dueDate", std::move(due)},
                      {"note", std::move(note)}}}};
    }
    // Carries no dueDate or note on purpose: an update replaces the whole to-do, so leaving them
    // out clears them.
    Json update_args(const std::string& request, const std::string& case_id, const std::string& todo, int64_t revision,
                     std::string title, std::string status) {
        return Json{{"input",
                     {{"requestId", request},
                      {"caseFileId", case_id},
                      {"todoId", todo},
                      {"expectedDomainRevision", revision},
                      {"title", std::move(title)},
                      {"status", std::move(status)}}}};
    }
    Json cancel_args(const std::string& request, const std::string& case_id, const std::string& todo,
                     int64_t revision) {
        return Json{{"input",
                     {{"requestId", request},
                      {"caseFileId", case_id},
                      {"todoId", todo},
                      {"expectedDomainRevision", revision}}}};
    }
    // The extra condition is appended as it stands after the WHERE clause, so it must begin with a
    // space and AND.
    int64_t rows(const std::string& table, const std::string& case_id, const std::string& extra = "") {
        return count("SELECT count(*) FROM " + table + " WHERE case_file_id = '" + case_id + "'" + extra);
    }
};

TEST_F(CaseTodoTest, EachWriteSentTwiceWritesOnceAndStartsAPassEachTime) {
    const std::string c = add_case("甲诉乙合同纠纷");
    const uint64_t passes = ticktick_sync::ticktick_case_sync_passes();

    // The two sends differ in surrounding spaces and in a blank against an empty note, yet must
    // count as one request. This holds only if the fields are normalized before the fingerprint is
    // taken; otherwise the second send would be a conflict.
    const Json first = ok("create_case_todo_v5", create_args("req-1", c, 1, "  提交证据目录  ", " 2026-03-10 ", "  "));
    const Json again = ok("create_case_todo_v5", create_args("req-1", c, 1, "提交证据目录", "2026-03-10", ""));
    EXPECT_EQ(first.dump(), again.dump());
    EXPECT_EQ(first["baseRevision"], 1);
    EXPECT_EQ(first["resultRevision"], 2);
    const Json& todo = first["todo"];
    EXPECT_EQ(todo["title"], "提交证据目录");
    EXPECT_EQ(todo["dueDate"], "2026-03-10");
    EXPECT_TRUE(todo["note"].is_null());
    EXPECT_EQ(todo["status"], "open");
    // The to-do carries the revision its own write produced (2), not the one the request was based
    // on (1).
    EXPECT_EQ(todo["sourceRevision"], 2);
    // The row and the receipt share one timestamp; the completion time below follows the same
    // rule.
    EXPECT_EQ(todo["createdAt"], first["committedAt"]);
    EXPECT_EQ(revision(c), 2);
    EXPECT_EQ(rows("work_items", c), 1);
    EXPECT_EQ(rows("case_todo_operations", c), 1);
    EXPECT_EQ(rows("domain_operations", c, " AND operation_kind = 'create_case_todo'"), 1);
    EXPECT_EQ(rows("domain_audit_events", c, " AND event_kind = 'case_todo_created'"), 1);
    // The domain operation keeps only a hash of the title, taken after trimming, and not the title
    // itself.
    EXPECT_EQ(text("SELECT payload_json FROM domain_operations WHERE operation_kind = 'create_case_todo' AND "
                   "case_file_id = '" + c + "'"),
              Json({{"titleSha256", core::sha256_hex("提交证据目录")}, {"todoId", todo["id"]}}).dump());
    EXPECT_EQ(ticktick_sync::ticktick_case_sync_passes(), passes + 2);

    const std::string id = todo["id"];
    const Json done = ok("update_case_todo_v5", update_args("req-2", c, id, 2, "提交证据目录", "completed"));
    EXPECT_EQ(done["todo"]["completedAt"], done["committedAt"]);
    // A replay answers its first receipt even after the revision moved on.
    const Json cancelled = ok("cancel_case_todo_v5", cancel_args("req-3", c, id, 3));
    // The case now stands at 4 while this request still names 2. It is answered because the ledger
    // is consulted before the revision is compared; the other order would refuse it as stale.
    EXPECT_EQ(ok("update_case_todo_v5", update_args("req-2", c, id, 2, "提交证据目录", "completed")).dump(),
              done.dump());
    EXPECT_EQ(ok("cancel_case_todo_v5", cancel_args("req-3", c, id, 3)).dump(), cancelled.dump());
    // Cancelling clears the completion time that the update had set, while title and creation time
    // survive.
    EXPECT_TRUE(cancelled["todo"]["completedAt"].is_null());
    EXPECT_TRUE(cancelled["todo"]["dueDate"].is_null());  // the update replaced the whole to-do
    EXPECT_EQ(cancelled["todo"]["title"], "提交证据目录");
    EXPECT_EQ(cancelled["todo"]["createdAt"], todo["createdAt"]);
    EXPECT_EQ(revision(c), 4);
    EXPECT_EQ(rows("case_todo_operations", c), 3);
    EXPECT_EQ(rows("domain_operations", c, " AND operation_kind LIKE '%_case_todo'"), 3);
    // Six accepted sends start six passes, although only three of them wrote: a replay starts one
    // too.
    EXPECT_EQ(ticktick_sync::ticktick_case_sync_passes(), passes + 6);
    // A cancelled to-do is reopened only to "open".
    const Json reopened = ok("update_case_todo_v5", update_args("req-4", c, id, 4, "重新提交", "open"));
    EXPECT_EQ(reopened["todo"]["status"], "open");
    EXPECT_TRUE(reopened["todo"]["dueDate"].is_null());
}

TEST_F(CaseTodoTest, RefusalsAnswerTheirTextsAndWriteNothing) {
    const std::string c = add_case("丙案");
    const std::string archived = add_case("丁案");
    // The create takes the case from 1 to 2 and the cancel from 2 to 3. The cases below therefore
    // use 3 wherever the revision is not what they test.
    const std::string id = ok("create_case_todo_v5", create_args("base", c, 1, "甲"))["todo"]["id"];
    ok("cancel_case_todo_v5", cancel_args("base-cancel", c, id, 2));
    archive(archived);
    const std::string invalid = "case_todo_invalid_input: 待办输入无效";
    std::string title500;
    // The character takes three bytes in UTF-8, so 500 of them are 1500 bytes. A limit counted in
    // bytes would refuse the title that must pass at the end.
    for (int i = 0; i < 500; ++i) title500 += "案";
    struct Case {
        const char* what;
        std::string command;
        Json args;
        std::string text;
    };
    // Some rows also pin the order of the checks. Revision 0 is invalid input rather than stale,
    // and the two reuses of "base" name the outdated revision 1 but still answer a conflict, since
    // the ledger comes before the revision.
    const Case cases[] = {
        {"501 characters", "create_case_todo_v5", create_args("r1", c, 3, title500 + "案"), invalid},
        {"30 February", "create_case_todo_v5", create_args("r2", c, 3, "甲", "2026-02-30"), invalid},
        {"a date with a time", "create_case_todo_v5", create_args("r3", c, 3, "甲", "2026-02-03T10:00"), invalid},
        {"a leading space", "create_case_todo_v5", create_args(" r4", c, 3, "甲"), invalid},
        {"revision 0", "create_case_todo_v5", create_args("r5", c, 0, "甲"), invalid},
        {"a stale revision", "create_case_todo_v5", create_args("r6", c, 2, "甲"),
         "case_todo_stale_revision: 案件 revision 已变化，请刷新后重试"},
        {"an archived case", "create_case_todo_v5", create_args("r7", archived, 1, "甲"),
         "case_todo_scope_not_found: 案件不存在、已归档或不属于当前数据空间"},
        {"an unknown case", "create_case_todo_v5", create_args("r8", "no-such-case", 1, "甲"),
         "case_todo_scope_not_found: 案件不存在、已归档或不属于当前数据空间"},
        {"a reused request id", "create_case_todo_v5", create_args("base", c, 1, "乙"),
         "case_todo_request_conflict: request id 已绑定到另一项操作"},
        {"a request id reused for a cancel", "cancel_case_todo_v5", cancel_args("base", c, id, 1),
         "case_todo_request_conflict: request id 已绑定到另一项操作"},
        {"a cancelled to-do to in_progress", "update_case_todo_v5", update_args("r9", c, id, 3, "甲", "in_progress"),
         "case_todo_todo_not_found: 待办不存在或不可再修改"},
        {"a cancel of a cancelled to-do", "cancel_case_todo_v5", cancel_args("r10", c, id, 3),
         "case_todo_todo_not_found: 待办不存在或不可再修改"},
        {"status cancelled", "update_case_todo_v5", update_args("r11", c, id, 3, "甲", "cancelled"), invalid},
        {"status in capitals", "update_case_todo_v5", update_args("r12", c, id, 3, "甲", "OPEN"), invalid},
    };
    const uint64_t passes = ticktick_sync::ticktick_case_sync_passes();
    for (const Case& k : cases) EXPECT_EQ(refusal(k.command, k.args), k.text) << k.what;
    // A create request has no status field. The refusal concerns the shape of the arguments, so
    // its text lacks the "case_todo_" prefix, and only its beginning is compared.
    EXPECT_TRUE(refusal("create_case_todo_v5", Json{{"input", {{"requestId", "x"}, {"caseFileId", c},
                                                              {"expectedDomainRevision", 3}, {"title", "甲"},
                                                              {"status", "open"}}}})
                    .starts_with("invalid args `input` for command `create_case_todo_v5`"));
    EXPECT_EQ(ticktick_sync::ticktick_case_sync_passes(), passes);
    // Revision 3 and two ledger rows are what the setup left. The single work item is the
    // cancelled to-do: a cancel keeps the row and changes its status.
    EXPECT_EQ(revision(c), 3);
    EXPECT_EQ(rows("case_todo_operations", c), 2);
    EXPECT_EQ(rows("work_items", c), 1);
    // A replay after the case was archived is out of scope.
    archive(c);
    // The very request that was accepted as "base", so only the archived case can cause the
    // refusal. The scope is thus checked before the ledger, and the ledger before the revision.
    EXPECT_EQ(refusal("create_case_todo_v5", create_args("base", c, 1, "甲")),
              "case_todo_scope_not_found: 案件不存在、已归档或不属于当前数据空间");
    // 500 characters pass.
    const std::string other = add_case("戊案");
    EXPECT_EQ(ok("create_case_todo_v5", create_args("r13", other, 1, title500))["todo"]["title"], title500);
}

TEST_F(CaseTodoTest, ListsOrderTheirTodos) {
    // Created before "Alpha", so that a list in creation order would fail the check of the group
    // order.
    const std::string beta = add_case("beta 案");
    const std::string alpha = add_case("Alpha 案");
    const std::string gone = add_case("Aa 已归档");
    // Reads the current revision before each create, so the steps below can be reordered without
    // recounting revisions.
    const auto create = [&](const std::string& c, const std::string& req, const std::string& title, Json due) {
        return ok("create_case_todo_v5", create_args(req, c, revision(c), title, std::move(due)))["todo"];
    };
    create(beta, "b1", "无期限", nullptr);
    create(beta, "b2", "三月", "2026-03-01");
    create(beta, "b3", "二月", "2026-02-01");
    const std::string later_feb = create(beta, "b4", "二月后建", "2026-02-01")["id"];
    const std::string done = create(beta, "b5", "已完成", nullptr)["id"];
    ok("update_case_todo_v5", update_args("b6", beta, done, revision(beta), "已完成", "completed"));
    const std::string busy = create(beta, "b7", "进行中", nullptr)["id"];
    ok("update_case_todo_v5", update_args("b8", beta, busy, revision(beta), "进行中", "in_progress"));
    const std::string dropped = create(beta, "b9", "已取消", nullptr)["id"];
    ok("cancel_case_todo_v5", cancel_args("b10", beta, dropped, revision(beta)));
    create(alpha, "a1", "甲", nullptr);
    create(gone, "g1", "归档案件的待办", nullptr);
    // Archived only after its to-do exists, because a create in an archived case is refused.
    archive(gone);
    // Open and of native origin, but with legacy_occurred_at set, so it fails the native
    // predicate. Both lists must leave it out; it is inserted by SQL because the commands create
    // native to-dos only.
    exec("INSERT INTO work_items (id, data_space_id, case_file_id, title, status, source_revision, created_at, "
         "updated_at, legacy_occurred_at, origin) VALUES ('legacy-1', '" + scope.data_space_id + "', '" + beta +
         "', '旧记录', 'open', 1, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', '2026-01-01T09:00', "
         "'native')");

    const Json groups = ok("list_open_case_todos_v5");
    // Asserted rather than expected, because the lines below index the second group.
    ASSERT_EQ(groups.size(), 2u) << groups.dump();
    EXPECT_EQ(groups[0]["caseTitle"], "Alpha 案");
    EXPECT_EQ(groups[1]["caseFileId"], beta);
    EXPECT_EQ(groups[1]["domainRevision"], revision(beta));
    std::vector<std::string> titles;
    for (const Json& t : groups[1]["todos"]) titles.push_back(t["title"]);
    // Earlier due dates come first and to-dos without one last; equal dates and missing dates fall
    // back to creation order. A to-do in progress still counts as open here, while completed and
    // cancelled ones are left out.
    EXPECT_EQ(titles, (std::vector<std::string>{"二月", "二月后建", "三月", "无期限", "进行中"}));
    (void)later_feb;

    const Json list = ok("list_case_todos_v5", Json{{"caseFileId", beta}});
    EXPECT_EQ(list["domainRevision"], revision(beta));
    std::vector<std::string> statuses;
    for (const Json& t : list["todos"]) statuses.push_back(t["status"]);
    // The list of one case sorts by status first and includes the completed to-do. Among the open
    // ones the latest update leads, unlike the due-date order of the grouped list.
    EXPECT_EQ(statuses, (std::vector<std::string>{"open", "open", "open", "open", "in_progress", "completed"}));
    EXPECT_EQ(list["todos"][0]["title"], "二月后建");  // the most recently updated open one
    // The id is matched as given: a trailing space is not trimmed away but makes the case unknown.
    EXPECT_EQ(refusal("list_case_todos_v5", Json{{"caseFileId", beta + " "}}),
              "case_todo_scope_not_found: 案件不存在、已归档或不属于当前数据空间");
    EXPECT_EQ(refusal("list_case_todos_v5", Json{{"caseFileId", gone}}),
              "case_todo_scope_not_found: 案件不存在、已归档或不属于当前数据空间");
    // Called directly because the command takes no data space from its caller, so a malformed one
    // cannot be passed through it.
    EXPECT_EQ(list_open_case_todos(pool(), " " + scope.data_space_id).error().kind,
              CaseTodoError::Kind::scope_not_found);
}

TEST_F(CaseTodoTest, AFailedProjectionRefreshLeavesNothingAndIsLogged) {
    const std::string c = add_case("己案");
    // An active projection whose new revision cannot be stored.
    db::testing::exec_unguarded(*db_, "active_case_projections",
                                "INSERT INTO active_case_projections (case_file_id, data_space_id, projection_id, "
                                "domain_revision, activated_at) VALUES ('" + c + "', '" + scope.data_space_id +
                                    "', 'missing', 1, '2026-01-01T00:00:00+00:00')",
                                true);
    // The insert that stores the rebuilt projection now aborts. The rebuild belongs to the
    // transaction of the write, so its failure must undo the to-do as well.
    exec("CREATE TRIGGER refuse_projection BEFORE INSERT ON case_projection_revisions "
         "BEGIN SELECT RAISE(ABORT, 'projection store refused'); END");
    // The caller gets the bare code without a message; the cause is found only in the log, which
    // is checked below.
    EXPECT_EQ(refusal("create_case_todo_v5", create_args("p1", c, 1, "甲")), "case_todo_persistence_failed");
    EXPECT_EQ(revision(c), 1);
    EXPECT_EQ(rows("work_items", c), 0);
    bool logged = false;
    for (const std::string& line : base::recent_log_lines())
        logged = logged || line.find("[case-todo] rebuild active projection failed: ") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(CaseTodoTest, AKilledWriteIsWholeOrAbsentAndTheRequestWritesOnce) {
    struct Case {
        std::string seam;
        // Also the offset of the counts below: a new case already has revision 1 and one domain
        // operation, so a surviving write makes both 2 and a lost one leaves both at 1.
        int64_t rows_after_kill;
    };
    for (const Case& k : {Case{"row", 0}, Case{"commit", 1}}) {
        const std::string c = add_case("庚案 " + k.seam);
        const pid_t pid = ::fork();
        // The child replaces itself through exec at once, because an SQLite connection must not be
        // used across a fork. The list-tests flag is a backstop: should the initializer not take
        // over, the child would list the tests instead of running them and forking again.
        if (pid == 0) {
            ::setenv(kKillDbEnv, db_path_.c_str(), 1);
            ::setenv(kKillArgsEnv, (scope.data_space_id + "," + scope.principal_id + "," + c + "," + k.seam).c_str(), 1);
            ::execl("/proc/self/exe", "case-todo-kill", "--gtest_list_tests", static_cast<char*>(nullptr));
            // Reached only when exec fails; without it the child would go on as a second copy of
            // the test run.
            std::_Exit(6);
        }
        int status = 0;
        // Waits for the child to be gone before the database is reopened and read.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << k.seam << " status " << status;

        reopen();  // as after a restart of the program
        EXPECT_EQ(revision(c), 1 + k.rows_after_kill) << k.seam;
        EXPECT_EQ(rows("work_items", c), k.rows_after_kill) << k.seam;
        EXPECT_EQ(rows("case_todo_operations", c), k.rows_after_kill) << k.seam;
        EXPECT_EQ(rows("domain_operations", c), 1 + k.rows_after_kill) << k.seam;

        const std::string request = "kill-todo-" + k.seam;
        // After "row" this is the first write that lasts; after "commit" it is answered with the
        // stored receipt. Both ways end at revision 2 with one to-do and one ledger row.
        const Json first = ok("create_case_todo_v5", create_args(request, c, 1, "起诉状定稿"));
        EXPECT_EQ(ok("create_case_todo_v5", create_args(request, c, 1, "起诉状定稿")).dump(), first.dump());
        EXPECT_EQ(revision(c), 2) << k.seam;
        EXPECT_EQ(rows("work_items", c), 1) << k.seam;
        EXPECT_EQ(rows("case_todo_operations", c), 1) << k.seam;
    }
}

// Pins exact texts. The fingerprint literal is written out because a changed key name or order
// would turn the resend of an already recorded request into a conflict.
TEST(CaseTodoRules, FingerprintAndTexts) {
    // The fingerprint is taken over the key-sorted compact text.
    EXPECT_EQ(case_todo_request_fingerprint("cancel_case_todo",
                                            Json{{"todoId", "t"}, {"caseFileId", "c"}, {"expectedDomainRevision", 2}}),
              core::sha256_hex(
                  R"({"operationKind":"cancel_case_todo","payload":{"caseFileId":"c","expectedDomainRevision":2,"todoId":"t"}})"));
    for (const char* date : {"2024-02-29", "2026-12-31"}) EXPECT_TRUE(is_calendar_date_text(date)) << date;
    // Each text breaks a different rule: 29 February outside a leap year, month 13, a one-digit
    // month, a two-digit year, the wrong separator, and day 0.
    for (const char* date : {"2026-02-29", "2026-13-01", "2026-1-01", "26-01-01", "2026/01/01", "2026-01-00"})
        EXPECT_FALSE(is_calendar_date_text(date)) << date;
    EXPECT_EQ(case_todo_error_text(CaseTodoError::Kind::persistence_failed), "case_todo_persistence_failed");
    // Every column carries the alias, so the condition can stand in a query that joins tables with
    // equal column names.
    EXPECT_EQ(native_case_todo_predicate("todo"),
              "todo.deadline_id IS NULL AND todo.legacy_occurred_at IS NULL AND todo.origin = 'native'");
}

}  // namespace
}  // namespace qm::case_records
