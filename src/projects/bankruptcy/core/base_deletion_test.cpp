/*
 * Tests the deletion journal against a SQLite database and the confirmation rules on plain values.
 * The Journal fixture writes rows with raw SQL, calls the function under test through the
 * database's pool and compares the result as short texts such as "succeeded|1|...", so that one
 * mismatch shows the whole state. Deletion marks live in the process and outlast a test, so tokens
 * are unique, and tests that leave a mark standing release it themselves. The later tests use no
 * fixture and no database.
 */
#include "projects/bankruptcy/core/base_deletion.h"

#include <gtest/gtest.h>

#include "foundation/base/log_test_support.h"

#include <atomic>
#include <thread>

#include "foundation/feishu_base/feishu_links.h"
#include "projects/bankruptcy/core/feishu_client.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"

namespace qm::bankruptcy {
namespace {

// Counts up from 1 within the process. Joined with the process id it gives tokens like
// "del4321x1", so test processes running at the same time do not share one either.
int next_number() {
    static std::atomic<int> n{0};
    return ++n;
}

// Each test has its own database; deletion marks are process-wide, so each
// test also has its own Base token.
struct Journal : ::testing::Test {
    db::V5Database& database = db::testing::shared_business_database();
    const std::string inst = "00000000-0000-4000-8000-0000000000d1";
    // Not const, because the store_result test takes a fresh token for each of its cases.
    std::string token = "del" + std::to_string(::getpid()) + "x" + std::to_string(next_number());
    std::string link(const std::string& t) const { return "https://acme.feishu.cn/base/" + t; }

    void exec(const std::string& sql) { db::testing::exec_unguarded(database, "", sql); }
    std::int64_t count(const std::string& sql) { return db::testing::scalar_int_on(database, sql); }
    std::string text(const std::string& sql) { return db::testing::scalar_text_on(database, sql).value_or("<none>"); }
    // The task is pasted into the SQL as it stands: a text id has to bring its own quotes, as in
    // "'task-1'", and the default is the SQL NULL. The row starts with a message so that a test
    // can tell whether the code cleared, replaced or kept it.
    void add_operation(const std::string& op, const std::string& state, int cleanup_pending = 0,
                       const std::string& task = "NULL") {
        exec("INSERT INTO bankruptcy_base_deletions(installation_id,operation_id,account_fingerprint,base_token,"
             "owner_id,title,state,task_id,message,cleanup_pending,created_at,updated_at) VALUES ('" + inst + "','" +
             op + "','acc','" + token + "','ou_o','案卷表','" + state + "'," + task + ",'旧说明'," +
             std::to_string(cleanup_pending) + ",'2026-01-01T00:00:00Z','2026-01-01T00:00:00Z')");
    }
    // Rows of the Base under two accounts, a neighbour Base, a legacy
    // connection and cached reads of several kinds.
    void seed_registrations(const std::string& legacy_token) {
        // The clean-up ignores the account, so the Base is registered under two of them; rows
        // surviving under "other" would show a delete limited to one account.
        for (const std::string account : {"acc", "other"}) {
            exec("INSERT INTO bankruptcy_joined_bases(installation_id,account_fingerprint,base_token,base_url,"
                 "connection_json,paused,created_at,updated_at) VALUES ('" + inst + "','" + account + "','" + token +
                 "','" + link(token) + "','{}',0,'x','x')");
            exec("INSERT INTO bankruptcy_project_bases(installation_id,project_id,account_fingerprint,base_token,"
                 "base_url,stage,created_at,updated_at) VALUES ('" + inst + "','p-" + account + "','" + account +
                 "','" + token + "','" + link(token) + "','ready','x','x')");
        }
        exec("INSERT INTO bankruptcy_joined_bases(installation_id,account_fingerprint,base_token,base_url,"
             "connection_json,paused,created_at,updated_at) VALUES ('" + inst + "','acc','keep','" + link("keep") +
             "','{}',0,'x','x')");
        exec("INSERT INTO bankruptcy_sync_targets(installation_id,account_fingerprint,base_token,base_url,"
             "template_version,stage,created_at,updated_at) VALUES ('" + inst + "','other','" + token + "','" +
             link(token) + "','1','ready','x','x')");
        // The link carries a table parameter after the token, so the clean-up has to extract the
        // token and cannot simply compare whole links.
        exec("INSERT INTO bankruptcy_connections(installation_id,config_json,updated_at) VALUES ('" + inst +
             R"(','{"baseUrl":")" + link(legacy_token) + R"(?table=tblP","tableNames":{}}','x'))");
        // One row for each arm of the cache delete: the Base's own read, one without a token, and
        // a project_bases read of a neighbour. The last row, the neighbour's "workspace", matches
        // none of them.
        const std::pair<std::string, std::string> cached[] = {
            {token, "workspace"}, {"", "workspace"}, {"keep", "project_bases"}, {"keep", "workspace"}};
        for (const auto& [t, kind] : cached)
            exec("INSERT INTO bankruptcy_read_cache(installation_id,account_fingerprint,base_token,kind,payload_json,"
                 "read_at) VALUES ('" + inst + "','acc','" + t + "','" + kind + "','{}','x')");
        exec("INSERT INTO bankruptcy_read_cache_identity(installation_id,account_fingerprint,generation) VALUES ('" +
             inst + "','acc',4)");
    }
    // Folds the row counts into joined/project/targets/connections/cache/generation. Seeding
    // inserts 3, 2, 1, 1 and 4 rows. The generation appears as raised or kept, so the tests do not
    // depend on how far it rises. In SQLite a NULL part makes the whole concatenation NULL, so an
    // identity row must have been seeded first.
    std::string registrations() {
        return text("SELECT (SELECT COUNT(*) FROM bankruptcy_joined_bases)||'/'||(SELECT COUNT(*) FROM "
                    "bankruptcy_project_bases)||'/'||(SELECT COUNT(*) FROM bankruptcy_sync_targets)||'/'||(SELECT "
                    "COUNT(*) FROM bankruptcy_connections)||'/'||(SELECT COUNT(*) FROM bankruptcy_read_cache)||'/'||"
                    "(SELECT CASE WHEN generation>4 THEN 'raised' ELSE 'kept' END FROM bankruptcy_read_cache_identity)");
    }
};

// Each row starts as running with task "t0" and an old message. Passing no task keeps "t0", while
// passing no message clears the old one, shown as "-". Only "succeeded" sets the pending flag, and
// only "failed" releases the mark.
TEST_F(Journal, StoringAResultSetsTheCleanupAndKeepsOrClearsTaskAndMessage) {
    struct Case {
        const char* state;
        std::optional<std::string> task, message;
        const char* expect;  // state|task|message|cleanup_pending
        bool still_marked;
    } cases[] = {
        {"succeeded", std::nullopt, std::nullopt, "succeeded|t0|-|1", true},
        {"unknown", std::string("t9"), std::string("请稍后查询。"), "unknown|t9|请稍后查询。|0", true},
        {"failed", std::nullopt, std::string("删除失败。"), "failed|t0|删除失败。|0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        token = "del" + std::to_string(::getpid()) + "x" + std::to_string(next_number());
        const std::string op = "op-" + token;
        exec("INSERT INTO bankruptcy_base_deletions(installation_id,operation_id,account_fingerprint,base_token,"
             "owner_id,title,state,task_id,message,created_at,updated_at) VALUES ('" + inst + "','" + op + "','acc','" +
             token + "','o','t','running','t0','旧说明','x','x')");
        // Marked by hand, because store_result can release a mark but does not set one.
        mark_base_deleting(token);
        ASSERT_TRUE(store_result(database.pool(), inst, op, c.state, R"({"deleted":true})", c.task, c.message));
        EXPECT_EQ(text("SELECT state||'|'||COALESCE(task_id,'-')||'|'||COALESCE(message,'-')||'|'||cleanup_pending "
                       "FROM bankruptcy_base_deletions WHERE operation_id='" + op + "'"),
                  c.expect);
        EXPECT_EQ(text("SELECT receipt_json FROM bankruptcy_base_deletions WHERE operation_id='" + op + "'"),
                  R"({"deleted":true})");
        // check_not_deleting holds a value when the Base is free, so a missing value means that
        // the mark still stands.
        EXPECT_EQ(!check_not_deleting(token).has_value(), c.still_marked);
        // Two of the three cases leave the mark in place, and it would otherwise stay for the rest
        // of the process.
        unmark_base_deleting(token);
    }
}

TEST_F(Journal, AnUnknownOperationIsNamedAsSuch) {
    auto op = load_delete_operation(database.pool(), inst, "nope");
    ASSERT_FALSE(op);
    EXPECT_EQ(op.error(), "删除操作不存在。");
    add_operation("op1", "unknown", 0, "'task-1'");
    op = load_delete_operation(database.pool(), inst, "op1");
    ASSERT_TRUE(op) << op.error();
    // Compared as text, which fixes the key names and their order as well as the values, with
    // cleanupPending as a boolean and not 0.
    EXPECT_EQ(core::to_json_text(delete_operation_json(*op)),
              R"({"operationId":"op1","baseToken":")" + token +
                  R"(","accountFingerprint":"acc","state":"unknown","taskId":"task-1","message":"旧说明","cleanupPending":false})");
}

TEST_F(Journal, CleanupRemovesEveryTraceOfTheBaseAtOnce) {
    seed_registrations(token);
    add_operation("op1", "succeeded", 1);
    mark_base_deleting(token);
    cleanup_deleted_base(database.pool(), inst, "op1");
    // Only the neighbour's joined row stays; the legacy connection named the
    // Base and went with it, and with it every cached read.
    EXPECT_EQ(registrations(), "1/0/0/0/0/raised");
    // The cleared message is NULL and shows as "-"; the row itself stays in the journal.
    EXPECT_EQ(text("SELECT cleanup_pending||'|'||COALESCE(message,'-') FROM bankruptcy_base_deletions"), "0|-");
    // Two guards have to open: the in-process mark here and the journal check on the next line.
    // Releasing only one would leave the Base blocked.
    EXPECT_TRUE(check_not_deleting(token));
    EXPECT_TRUE(ensure_base_available(database.pool(), inst, "acc", token));
}

// Here the legacy connection names another Base and is kept. Of the four cached reads only the
// neighbour's "workspace" remains, which gives 1/0/0/1/1.
TEST_F(Journal, CleanupKeepsALegacyConnectionOfAnotherBase) {
    seed_registrations("elsewhere");
    add_operation("op1", "succeeded", 1);
    cleanup_deleted_base(database.pool(), inst, "op1");
    EXPECT_EQ(registrations(), "1/0/0/1/1/raised");
    EXPECT_EQ(text("SELECT base_token||':'||kind FROM bankruptcy_read_cache"), "keep:workspace");
}

// The first three records name the Base but carry odd table names or day counts, and they must go
// all the same. The last two, another Base's link and a value that is no record, must stay. In
// each case the clean-up still settles the journal row.
TEST_F(Journal, CleanupJudgesALegacyConnectionByItsLinkAlone) {
    struct Case {
        const char* what;
        std::string config;
        bool removed;
    };
    const std::string url = R"("baseUrl":")" + link(token) + R"(")";
    const std::vector<Case> cases = {
        {"two kinds on one table", "{" + url + R"(,"tableNames":{"projects":"A","tasks":"A"},"dueSoonDays":null})", true},
        {"too many days", "{" + url + R"(,"tableNames":{},"dueSoonDays":400})", true},
        {"a name with a tab", "{" + url + R"(,"tableNames":{"projects":"项目\t表"}})", true},
        {"another Base", R"({"baseUrl":")" + link("elsewhere") + R"(","tableNames":{}})", false},
        {"no record at all", "[1,2]", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The journal rows of earlier cases stay in the table, so each case needs an operation id
        // of its own.
        const std::string op = "op" + std::to_string(++n);
        // Emptied for each case, so the count below can only be 0 or 1 and belongs to this record.
        exec("DELETE FROM bankruptcy_connections");
        exec("INSERT INTO bankruptcy_connections(installation_id,config_json,updated_at) VALUES ('" + inst + "','" +
             c.config + "','x')");
        add_operation(op, "succeeded", 1);
        base::testing::LogMark mark;
        cleanup_deleted_base(database.pool(), inst, op);
        EXPECT_EQ(count("SELECT COUNT(*) FROM bankruptcy_connections"), c.removed ? 0 : 1);
        EXPECT_EQ(text("SELECT cleanup_pending FROM bankruptcy_base_deletions WHERE operation_id='" + op + "'"), "0");
        // No connection_from_json line may appear in the log, not even for the record that cannot
        // be decoded.
        EXPECT_TRUE(mark.lines_with("connection_from_json").empty());
    }
}

// None of these rows has a pending clean-up, so the call must return before it deletes anything.
// "succeeded" with 0 is a row that was settled earlier. The old message must survive too, which
// shows that the failure path was not taken.
TEST_F(Journal, CleanupLeavesUnfinishedOrSettledRowsAlone) {
    const std::pair<const char*, int> rows[] = {{"failed", 0}, {"unknown", 0}, {"succeeded", 0}, {"running", 0}};
    seed_registrations(token);
    const std::string before = registrations();
    for (const auto& [state, pending] : rows) {
        SCOPED_TRACE(state);
        exec("DELETE FROM bankruptcy_base_deletions");
        add_operation(std::string("op-") + state, state, pending);
        cleanup_deleted_base(database.pool(), inst, std::string("op-") + state);
        EXPECT_EQ(registrations(), before);
        EXPECT_EQ(text("SELECT COALESCE(message,'-') FROM bankruptcy_base_deletions"), "旧说明");
    }
}

TEST_F(Journal, AFailedCleanupRollsBackAndTellsTheNextVisitRetries) {
    seed_registrations(token);
    add_operation("op1", "succeeded", 1);
    mark_base_deleting(token);
    // The targets are the third table to be emptied, so the joined and project rows are already
    // deleted when the trigger aborts. Finding them again afterwards shows that the whole
    // transaction was rolled back.
    exec("CREATE TRIGGER refuse_target_delete BEFORE DELETE ON bankruptcy_sync_targets BEGIN SELECT "
         "RAISE(ABORT,'disk gone'); END");
    const std::string before = registrations();
    cleanup_deleted_base(database.pool(), inst, "op1");
    EXPECT_EQ(registrations(), before);
    // The message is there although the transaction was undone, because it is written separately
    // afterwards.
    EXPECT_EQ(text("SELECT state||'|'||cleanup_pending||'|'||message FROM bankruptcy_base_deletions"),
              std::string("succeeded|1|") + std::string(kCleanupPendingText));
    // After a failed clean-up both guards stay shut, and the journal check refuses the other
    // account as well.
    EXPECT_FALSE(check_not_deleting(token));
    EXPECT_FALSE(ensure_base_available(database.pool(), inst, "other", token));

    // The next visit retries from the start.
    exec("DROP TRIGGER refuse_target_delete");
    // Recovery finds the row by its pending flag, repeats the clean-up and releases the mark that
    // the first attempt left standing.
    ASSERT_TRUE(recover_local_cleanup(database.pool(), inst));
    EXPECT_EQ(registrations(), "1/0/0/0/0/raised");
    EXPECT_TRUE(check_not_deleting(token));
}

// While a deletion command holds the lock its journal is its own: recovery
// waits for it and settles only what is still running afterwards.
TEST_F(Journal, RecoveryWaitsForADeletionInFlight) {
    add_operation("op1", "running");
    // Declared outside the block so that it can be joined after the lock is released. Joining
    // while the lock is held would never return, as the thread waits for that same lock.
    std::thread other;
    {
        std::unique_lock held(base_deletion_lock());
        other = std::thread([&] { ASSERT_TRUE(recover_local_cleanup(database.pool(), inst)); });
        // Gives the thread time to reach the lock. If recovery did not wait, the row would most
        // likely read "unknown" at the next check.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(text("SELECT state FROM bankruptcy_base_deletions"), "running");
    }
    other.join();
    EXPECT_EQ(text("SELECT state||'|'||message FROM bankruptcy_base_deletions"),
              "unknown|删除过程被中断，请查询原删除任务；不能重复删除。");
    // Recovery also marks a Base whose outcome is unknown, so the mark is set here although the
    // test did not set it, and it has to be released by hand.
    EXPECT_FALSE(check_not_deleting(token));
    unmark_base_deleting(token);
}

// The project lists stay empty, because neither of the two checks tested with this preview reads
// them.
DeletePreview preview_at(const std::string& expires_at, std::vector<std::string> allowed) {
    DeletePreview p;
    p.operation_id = "op1";
    p.base_token = "tok";
    p.account_fingerprint = "acc";
    p.owner_id = "ou_owner";
    p.title = "案卷表";
    p.allowed_titles = std::move(allowed);
    p.expires_at = expires_at;
    return p;
}

// The first two cases stand on either side of the limit: one millisecond before expiry passes, the
// instant itself does not. 18:10 at +08:00 is 10:10 UTC, so 10:10:00.5Z is half a second late. The
// title cases cover an ideographic space trimmed from the input, a difference in case, blank input
// against a blank title, and an empty list.
TEST(DeleteConfirmation, ExpiryAndTypedTitle) {
    // Dereferences the parsed time without a check, so the "now" column must hold valid RFC 3339
    // times; only expires_at may be malformed.
    const auto at = [](const char* t) { return *core::parse_rfc3339(t); };
    struct Case {
        const char* expires_at;
        std::vector<std::string> allowed;
        const char* typed;
        const char* now;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"2026-03-01T10:10:00Z", {"案卷表"}, "案卷表", "2026-03-01T10:09:59.999Z", nullptr},
        {"2026-03-01T10:10:00Z", {"案卷表"}, "案卷表", "2026-03-01T10:10:00Z", "删除预览已过期，请重新预览。"},
        {"2026-03-01T18:10:00+08:00", {"案卷表"}, "案卷表", "2026-03-01T10:10:00.5Z", "删除预览已过期，请重新预览。"},
        {"十点十分", {"案卷表"}, "案卷表", "2026-03-01T10:00:00Z", "删除预览有效期无效，请重新预览。"},
        {"2026-03-01T10:10:00Z", {"案卷表", "甲公司破产"}, "\u3000 甲公司破产 \n", "2026-03-01T10:00:00Z", nullptr},
        {"2026-03-01T10:10:00Z", {"Case Table"}, "case table", "2026-03-01T10:00:00Z", "输入的表标题或项目名不一致。"},
        {"2026-03-01T10:10:00Z", {"  ", "案卷表"}, "   ", "2026-03-01T10:00:00Z", "输入的表标题或项目名不一致。"},
        {"2026-03-01T10:10:00Z", {}, "案卷表", "2026-03-01T10:00:00Z", "输入的表标题或项目名不一致。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.expires_at) + " / " + c.typed + " / " + c.now);
        auto done = validate_confirmation(preview_at(c.expires_at, c.allowed), c.typed, at(c.now));
        if (c.error == nullptr) {
            // The macro evaluates the streamed part only on failure, so error() is not called on a
            // result that holds a value.
            EXPECT_TRUE(done) << done.error();
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), c.error);
        }
    }
}

TEST(DeleteConfirmation, TheBaseMustStillBeTheSameOwnOne) {
    const DeletePreview p = preview_at("2026-03-01T10:10:00Z", {"案卷表"});
    const DeleteLiveFacts same{"acc", "ou_owner", "ou_owner", "案卷表", false};
    EXPECT_TRUE(ensure_preview_unchanged(p, same));
    // Five copies of facts that pass, each altered in one respect, so every refusal can be traced
    // to a single comparison.
    std::vector<DeleteLiveFacts> changed(5, same);
    changed[0].in_wiki = true;
    changed[1].open_id = "ou_someone";  // signed in as another user
    changed[2].account_fingerprint = "acc2";
    // Owner and signed-in user change together, so the Base is still the user's own; only the
    // comparison with the preview's owner can refuse it.
    changed[3].owner_id = changed[3].open_id = "ou_new";
    changed[4].title = "改名了";
    for (const DeleteLiveFacts& live : changed) {
        auto done = ensure_preview_unchanged(p, live);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), "飞书账号、所有者、表位置或标题已变化，请重新预览。");
    }
}

// The complete text must decode with its nested project and both allowed titles. Among the refused
// texts, one lacks the title and another has a second title inserted just after the opening brace,
// which a lenient reader would accept by picking one of the two.
TEST(DeletePreviewRecord, EveryMemberOnceAndRequired) {
    const std::string whole =
        R"({"operationId":"op1","baseToken":"tok","accountFingerprint":"acc","ownerId":"ou","title":"案卷表",)"
        R"("projectNames":["甲"],"localProjects":[{"id":"p1","name":"甲"}],"allowedTitles":["案卷表","甲"],)"
        R"("expiresAt":"2026-03-01T10:10:00Z"})";
    auto read = delete_preview_from_json(whole);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->local_projects, (std::vector<DeletePreviewProject>{{"p1", "甲"}}));
    EXPECT_EQ(read->allowed_titles, (std::vector<std::string>{"案卷表", "甲"}));
    const std::string refused[] = {
        std::string(whole).replace(whole.find(R"("title":"案卷表",)"), std::string(R"("title":"案卷表",)").size(), ""),
        std::string(whole).insert(1, R"("title":"另一个",)"),
        std::string(whole).replace(whole.find(R"({"id":"p1","name":"甲"})"), 23, R"({"id":"p1"})"),
    };
    for (const std::string& text : refused) EXPECT_FALSE(delete_preview_from_json(text)) << text;
    // A preview that is no JSON is logged by its category and position only.
    base::testing::LogMark mark;
    EXPECT_EQ(delete_preview_from_json("{\"operationId\":").error(), "删除预览无效，请重新预览。");
    const auto lines = mark.lines_with("[bankruptcy] operation_failed op=base_deletion.confirm error_class=json category=");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" line=1 column="), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace qm::bankruptcy
