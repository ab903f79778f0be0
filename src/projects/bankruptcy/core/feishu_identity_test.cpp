/*
 * Drives the Feishu sign-in check, the queries built on it, the command wrapper and the read cache
 * against a fake command-line tool and a shared test database. Most tests set what the tool will
 * answer, call the code, then count the tool's runs, because a run count shows whether an answer
 * came from the tool or from a cache. Time for the caches comes from a manual clock that tests
 * step to the exact edge of a lifetime. Tests of concurrent callers hold the tool's answer back
 * until a release file is written, which fixes the order of events.
 */
#include "foundation/feishu_base/feishu_identity.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "projects/bankruptcy/core/command_frame.h"
#include "projects/bankruptcy/core/read_cache.h"
#include "foundation/base/log_test_support.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"
#include "fakes/fake_lark_cli.h"

namespace qm::bankruptcy {
namespace {

using testing::FakeLarkCli;

// The command line of the strict status check. Tests count runs of exactly these arguments to tell
// a real check from a reused answer.
const CliArgs kVerified = {"auth", "status", "--json", "--verify"};

// The members depend on their order: `ctx` takes its tool path from `fake`, so `fake` must be
// declared, and thus built, first.
struct Identity : ::testing::Test {
    FakeLarkCli fake{QM_FAKE_LARK_CLI};
    FeishuCliContext ctx{.tool_path = fake.tool().string()};
    core::ManualClock clock;
    // The cache code keeps a pointer to this fixture's clock. TearDown must clear it, or the
    // pointer would outlive the clock and later tests would read a destroyed object.
    void SetUp() override { set_feishu_cache_clock(&clock); }
    void TearDown() override { set_feishu_cache_clock(nullptr); }
    // With both flags left false this is the ordinary path that may answer from the cache; `fresh`
    // forces a new check and `display` picks the looser status command.
    std::expected<CurrentFeishuUser, FeishuCliError> resolve(bool fresh = false, bool display = false) {
        return resolve_current_feishu_user(fake.work(), ctx, fresh, display);
    }
    // Waits (without a timed sleep of any length that matters) until the
    // fake has logged `n` runs.
    void wait_for_runs(std::size_t n) {
        while (fake.invocations().size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
};

// Pins the exact bytes that are hashed. Stored rows carry this fingerprint, so another order or
// separator would make known accounts look like new ones.
TEST(AccountFingerprint, HashesBrandAppAndUserInOrder) {
    const std::string fp = compute_account_fingerprint("feishu", "cli_a", "ou_1");
    EXPECT_EQ(fp.size(), 64u);
    EXPECT_NE(fp, compute_account_fingerprint("cli_a", "feishu", "ou_1"));
    EXPECT_EQ(fp, compute_account_fingerprint("feishu", "cli_a", "ou_1"));
    std::string bytes = "quillmark-bankruptcy-user";
    for (const char* part : {"feishu", "cli_a", "ou_1"}) {
        // A zero byte goes before each part, also between the tag and the first part. Without
        // separators, parts "ab" and "c" would give the same bytes as "a" and "bc".
        bytes.push_back('\0');
        bytes += part;
    }
    EXPECT_EQ(fp, core::sha256_hex(bytes));
}

// A command's own memo answers a repeated fresh check of the user until
// the command writes; an answer obtained while a write began is not kept.
TEST_F(Identity, ACommandsMemoAnswersTheFreshCheckUntilItWrites) {
    fake.sign_in();
    ctx.check_memo = std::make_shared<CheckMemo>();
    // The first call runs the tool and the second is served by the memo, hence one run and a reuse
    // count of one even though both calls ask for a fresh check.
    ASSERT_TRUE(resolve(true));
    ASSERT_TRUE(resolve(true));
    EXPECT_EQ(fake.count(kVerified), 1u);
    EXPECT_EQ(ctx.check_memo->reused(), 1u);
    // Recording a write voids what the memo holds, so the next check goes back to the tool.
    ctx.check_memo->wrote();
    auto again = resolve(true);
    ASSERT_TRUE(again);
    EXPECT_EQ(fake.count(kVerified), 2u);
    // Another user signed in meanwhile is not seen until the next write
    // (the command's own rule), and then at once.
    fake.sign_in({{"openId", "ou_bob"}});
    // Still the old user: nothing has been written since the last answer, so the memo is used
    // although the tool would now name someone else.
    EXPECT_EQ(resolve(true)->open_id, "ou_alice");
    ctx.check_memo->wrote();
    EXPECT_EQ(resolve(true)->open_id, "ou_bob");
    // A context without the memo always asks.
    const std::size_t runs = fake.invocations().size();
    // Resetting the pointer in the copy leaves the memo in `ctx` alone; only this one call goes
    // without it.
    FeishuCliContext plain = ctx;
    plain.check_memo.reset();
    ASSERT_TRUE(resolve_current_feishu_user(fake.work(), plain, true, false));
    EXPECT_EQ(fake.invocations().size(), runs + 1);

    CheckMemo memo;
    // `since` is the write count seen before the work starts. The write that follows raises the
    // count, so `keep` finds the two unequal and drops the value; keeping with the current count
    // succeeds.
    const std::uint64_t since = memo.writes();
    memo.wrote();
    memo.keep("k", since, 1);
    EXPECT_FALSE(memo.find<int>("k"));
    memo.keep("k", memo.writes(), 1);
    EXPECT_EQ(memo.find<int>("k"), 1);
    // The stored type is part of the lookup: a value kept as an int is not found when asked for as
    // a string.
    EXPECT_FALSE(memo.find<std::string>("k"));
}

// The entry lives for less than thirty seconds: at 29 it still answers, and one second later, at
// exactly 30, the tool is run again.
TEST_F(Identity, ResolvesTheVerifiedUserAndCachesItForThirtySeconds) {
    fake.sign_in();
    auto first = resolve();
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->open_id, "ou_alice");
    EXPECT_EQ(first->user_name, "张三");
    EXPECT_EQ(first->account_fingerprint, compute_account_fingerprint("feishu", "cli_a1b2c3", "ou_alice"));
    clock.advance(std::chrono::seconds(29));
    EXPECT_TRUE(resolve());
    EXPECT_EQ(fake.count(kVerified), 1u);
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(resolve());
    EXPECT_EQ(fake.count(kVerified), 2u);
    // A fresh resolution always asks.
    EXPECT_TRUE(resolve(true));
    // The entry renewed just above is still young, so this third run can only come from the
    // `fresh` flag.
    EXPECT_EQ(fake.count(kVerified), 3u);
}

// A hand-written answer for the same app and user as the default sign-in. It is needed because a
// fault rule that delays the answer has to supply the output itself.
const char* kLateStatus =
    R"({"appId":"cli_a1b2c3","brand":"feishu","identity":"user","verified":true,"identities":{"user":{)"
    R"("available":true,"verified":true,"status":"ready","tokenStatus":"valid","openId":"ou_alice"}}})";

TEST_F(Identity, ConcurrentResolutionsShareOneRun) {
    // The status answer comes late, so that the second caller arrives while
    // the first one's run is still going.
    fake.faults(Json{{{"match", kVerified}, {"stdout_lines", Json::array({kLateStatus})}, {"wait_for", "release"}}});
    // The async policy is given explicitly so that each call gets its own thread; a deferred call
    // would not start until `get`, and the wait for the first run would never end.
    auto a = std::async(std::launch::async, [&] { return resolve(true); });
    // The second caller must not start before the first run is logged, or the two might not
    // overlap in the intended order.
    wait_for_runs(1);
    auto b = std::async(std::launch::async, [&] { return resolve(true); });
    // b is waiting for a's run; give it a moment to queue, then let a finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Creating the file named in `wait_for` lets the held run print its answer and end.
    fake.write("release", "");
    auto ra = a.get(), rb = b.get();
    ASSERT_TRUE(ra) << ra.error().message;
    ASSERT_TRUE(rb);
    EXPECT_EQ(*ra, *rb);
    // Both callers asked for a fresh check, yet one run served them: a caller that arrives during
    // a run takes that run's result.
    EXPECT_EQ(fake.count(kVerified), 1u);
}

// Each case spoils one field of an otherwise good sign-in, so a refusal can be traced to that
// field. All of them give the same class and the same general text.
TEST_F(Identity, RefusesAnAccountThatIsNotFullySignedIn) {
    const Json cases[] = {
        Json{{"tokenStatus", "expired"}},
        Json{{"status", "verify_failed"}},
        Json{{"available", false}},
        Json{{"openId", ""}},
    };
    for (const auto& extra : cases) {
        fake.sign_in(extra);
        // A fresh check is needed in each round, since a cached answer would hide the changed
        // sign-in.
        auto r = resolve(true);
        ASSERT_FALSE(r) << extra.dump();
        EXPECT_EQ(r.error().error_class, ReadStatus::Forbidden) << extra.dump();
        EXPECT_EQ(r.error().message, kAccessRefusedText);
    }
    // A blank name is no reason to refuse: the identity rests on the open id, and the name falls
    // back to a general label.
    fake.sign_in({{"userName", "   "}});
    auto blank = resolve(true);
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->user_name, "当前飞书用户");
}

// In the display variant the user in the status answer is compared with the user the API reports.
// With "ou_alice" in one and "ou_other" in the other, the call is refused.
TEST_F(Identity, TheDisplayVariantChecksTheApiUser) {
    // A status without "verified" passes the display variant.
    fake.sign_in();
    auto shown = resolve(true, true);
    ASSERT_TRUE(shown) << shown.error().message;
    EXPECT_EQ(fake.count({"auth", "status", "--json"}), 1u);
    fake.sign_in({{"apiOpenId", "ou_other"}});
    auto other = resolve(true, true);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().error_class, ReadStatus::Forbidden);
}

// A change of user counts only while the previous entry is still current. Bob replaces an entry
// ten seconds old, which resets the account's state; Carol replaces one forty seconds old, past
// the thirty-second life, so nothing is reset.
TEST_F(Identity, ANewUserResetsTheAccountsReadState) {
    fake.sign_in();
    ASSERT_TRUE(resolve());
    // The counters are read beforehand and compared as a difference, so the test does not depend
    // on them starting at zero.
    const auto before = account_read_counters(account_key(ctx));
    fake.sign_in({{"openId", "ou_bob"}});
    clock.advance(std::chrono::seconds(10));
    base::testing::LogMark mark;
    auto bob = resolve(true);
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->open_id, "ou_bob");
    EXPECT_EQ(mark.lines_with("[bankruptcy] principal_changed").size(), 1u);
    EXPECT_EQ(account_read_counters(account_key(ctx)).invalidations, before.invalidations + 1);
    // Forty seconds on, the old entry is stale: no reset.
    clock.advance(std::chrono::seconds(40));
    fake.sign_in({{"openId", "ou_carol"}});
    base::testing::LogMark later;
    ASSERT_TRUE(resolve(true));
    EXPECT_TRUE(later.lines_with("principal_changed").empty());
}

TEST_F(Identity, ASetupStepDuringAResolutionVoidsIt) {
    fake.sign_in();
    // The status answer comes late, so that the access can change meanwhile.
    fake.faults(Json{{{"match", kVerified}, {"stdout_lines", Json::array({kLateStatus})}, {"wait_for", "release"}}});
    auto pending = std::async(std::launch::async, [&] { return resolve(true); });
    wait_for_runs(1);
    // The access changes while the tool is still running. The run itself ends well, but its answer
    // belongs to the earlier access state and must be refused.
    advance_access_generation();
    fake.write("release", "");
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "飞书接入刚变更，请重试。");
    // Nothing was stored: the next resolution runs the tool again.
    std::filesystem::remove(fake.state() / "faults.json");
    // This call is not fresh, so a stored entry would have answered it and left the count at one.
    // The second run shows that the voided result was not kept.
    ASSERT_TRUE(resolve());
    EXPECT_EQ(fake.count(kVerified), 2u);
}

TEST_F(Identity, TheIdentityCheckRetriesOnceAfterATimeOut) {
    // Shrinks the context's second to 5 ms, so a 45-second limit passes in about 225 ms. The log
    // line checked below still gives the nominal 45.
    ctx.second = std::chrono::milliseconds(5);
    fake.sign_in();
    // The rule applies once: the first run hangs until it is stopped, and the retry gets the
    // normal signed-in answer.
    fake.faults(Json::parse(R"([{"match":["auth","status","--json","--verify"],"times":1,"hang":true}])"));
    base::testing::LogMark mark;
    auto ok = check_feishu_identity_with_retry(ctx);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(fake.count(kVerified), 2u);
    const auto retry = mark.lines_with("[bankruptcy] identity_check_retry");
    ASSERT_EQ(retry.size(), 1u);
    EXPECT_NE(retry[0].find("error_class=Failed diag=timeout_secs=45"), std::string::npos) << retry[0];
}

// The two hanging runs are both used up by the first call, which tries, retries and then fails.
// The second call finds the tool answering again.
TEST_F(Identity, TheCheckAnswersTheBareFingerprintOrTheTextTheUserSees) {
    ctx.second = std::chrono::milliseconds(5);
    fake.sign_in();
    fake.faults(Json::parse(R"([{"match":["auth","status","--json","--verify"],"times":2,"hang":true}])"));
    auto& database = db::testing::shared_business_database();
    const std::string inst = "00000000-0000-4000-8000-0000000000c1";
    // Plants a copy that belongs to another account, so that a successful check has something to
    // purge.
    db::testing::exec_unguarded(database, "",
        "INSERT INTO bankruptcy_read_cache(installation_id,account_fingerprint,base_token,kind,payload_json,read_at) "
        "VALUES ('" + inst + "','fpA','b1','workspace','{}','2027-01-01T00:00:00Z')");
    // Two time-outs: the time-out sentence, never the diagnostic.
    auto failed = check_identity_and_bind(ctx, &database.pool(), inst);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "飞书调用超时，写入结果须先回查，不能直接重复提交。");
    EXPECT_EQ(fake.count(kVerified), 2u);
    auto ok = check_identity_and_bind(ctx, &database.pool(), inst);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, compute_account_fingerprint("feishu", "cli_a1b2c3", "ou_alice"));
    // Binding the checked account removed the foreign row and recorded the new fingerprint for
    // this installation.
    EXPECT_EQ(db::testing::scalar_int_on(database, "SELECT COUNT(*) FROM bankruptcy_read_cache WHERE installation_id='" + inst + "'"), 0);
    EXPECT_EQ(db::testing::scalar_text_on(database, "SELECT account_fingerprint FROM bankruptcy_read_cache_identity WHERE installation_id='" + inst + "'"), *ok);
}

// A refused sign-in would be refused again, so the retry is kept for other failures such as a
// time-out: exactly one run.
TEST_F(Identity, AnExpiredSignInIsNotRetried) {
    fake.sign_in({{"tokenStatus", "expired"}});
    auto r = check_feishu_identity_with_retry(ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error_class, ReadStatus::Forbidden);
    EXPECT_EQ(fake.count(kVerified), 1u);
}

// The tool reports a wrong tenant. The main message stays the general refusal, while the hint
// names the organisation that is signed in, which takes a further query to the tenant interface.
TEST_F(Identity, ARefusedTableReadNamesTheSignedInOrganisation) {
    fake.sign_in();
    fake.faults(Json::parse(R"([{"match":["base","+table-list"],"exit":1,
        "stderr":"{\"error\":{\"subtype\":\"wrong_tenant\"}}"}])"));
    FeishuQuery q = FeishuQuery::of(FeishuQuery::Kind::ListTables);
    q.base_token = "bascnTenant1";
    auto r = run_feishu_query(q, ctx, fake.work());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().hint, "当前登录的组织是「某某律师事务所」，项目表不在这个组织。请到「飞书接入」核对登录组织。");
    EXPECT_EQ(r.error().message, kAccessRefusedText);
    // Within 30 s the verdict is reused.
    auto again = run_feishu_query(q, ctx, fake.work());
    ASSERT_FALSE(again);
    // Two refused reads, one tenant query: the second hint came from the kept verdict.
    EXPECT_EQ(fake.count({"api", "GET", "/open-apis/tenant/v2/tenant/query"}), 1u);
}

TEST_F(Identity, CachedLinkAnswersAreSharedWithinTheAccount) {
    fake.sign_in();
    ASSERT_TRUE(resolve());
    const FeishuCliContext paced = paced_cli_context(ctx);
    FeishuQuery q = FeishuQuery::of(FeishuQuery::Kind::ResolveLink);
    q.link = "https://x.feishu.cn/base/bascnShared1";
    // The two calls may overlap or follow each other. Either way one run is enough, since the
    // later caller joins the run or finds its stored answer.
    auto a = std::async(std::launch::async, [&] { return run_feishu_query_cached(q, paced, fake.work()); });
    auto b = std::async(std::launch::async, [&] { return run_feishu_query_cached(q, paced, fake.work()); });
    auto ra = a.get(), rb = b.get();
    ASSERT_TRUE(ra);
    ASSERT_TRUE(rb);
    EXPECT_EQ((*ra)["base_token"], "bascnShared1");
    EXPECT_EQ(fake.count({"base", "+url-resolve"}), 1u);
    // 599 seconds is still inside the lifetime; the single second added below reaches 600, ten
    // minutes, and the answer has expired.
    clock.advance(std::chrono::seconds(599));
    ASSERT_TRUE(run_feishu_query_cached(q, paced, fake.work()));
    EXPECT_EQ(fake.count({"base", "+url-resolve"}), 1u);
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(run_feishu_query_cached(q, paced, fake.work()));
    EXPECT_EQ(fake.count({"base", "+url-resolve"}), 2u);
    // Without a pacing lock nothing is cached.
    ASSERT_TRUE(run_feishu_query_cached(q, ctx, fake.work()));
    EXPECT_EQ(fake.count({"base", "+url-resolve"}), 3u);
    // A missing Base fails and stores nothing.
    FeishuQuery tables = FeishuQuery::of(FeishuQuery::Kind::ListTables);
    tables.base_token = "bascnMissing1";
    // Two failing calls cause two runs, so a failure is not remembered and a Base that appears
    // later is found at once.
    EXPECT_FALSE(run_feishu_query_cached(tables, paced, fake.work()));
    EXPECT_FALSE(run_feishu_query_cached(tables, paced, fake.work()));
    EXPECT_EQ(fake.count({"base", "+table-list"}), 2u);
}

// The answer says ok and carries a user identity, but it is marked as a dry run and holds no user
// data, so it must not pass as proof of who is signed in.
TEST_F(Identity, ADryRunUserAnswerIsRefused) {
    fake.faults(Json::parse(R"([{"match":["api","GET","/open-apis/authen/v1/user_info"],
        "stdout":"{\"ok\":true,\"dry_run\":true,\"identity\":\"user\",\"data\":{}}"}])"));
    auto r = run_feishu_query(FeishuQuery::of(FeishuQuery::Kind::CurrentUser), ctx, fake.work());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error_class, ReadStatus::Forbidden);
}

// The caller must get the full sentence, while the log gets only a fixed code, because the
// sentence contains the organisation's name.
TEST(BankruptcyFrame, KeepsTheOrganisationOutOfTheLog) {
    base::testing::LogMark mark;
    const std::string text = "当前登录的组织是「某某律师事务所」，项目表不在这个组织。";
    auto r = run_bankruptcy_command("check_identity", false, [&]() -> std::expected<Json, std::string> {
        return std::unexpected(text);
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), text);
    const auto lines = mark.lines_with("[bankruptcy] command_failed op=check_identity");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("error_class=host_error message=project_access_context")) << lines[0];
    // The same sentence now sits behind a prefix. The whole message is replaced, so neither the
    // name nor the prefix reaches the log.
    auto later = run_bankruptcy_command("x", true, [&]() -> std::expected<Json, std::string> {
        return std::unexpected("说明：" + text);
    });
    // Anywhere in the text, not only at its start.
    EXPECT_TRUE(mark.lines_with("message=说明：当前登录的组织是「").empty());
    EXPECT_EQ(mark.lines_with("op=x elapsed_ms=").size(), 1u);
    EXPECT_TRUE(mark.lines_with("op=x elapsed_ms=")[0].ends_with("message=project_access_context"));
    // A command that succeeds with the flag off leaves no line at all.
    auto ok = run_bankruptcy_command("y", false, []() -> std::expected<Json, std::string> { return Json("fp"); });
    EXPECT_TRUE(mark.lines_with("op=y").empty());
}

// Several refused cases sit one step past a limit: 65 characters before the at sign where 64 are
// allowed, and a 64-letter domain label where 63 are. The 245-letter case comes to 256 characters
// in all.
TEST(BankruptcyFrame, ChecksEmailAddresses) {
    const std::pair<std::string, bool> cases[] = {
        {"li.si+case@example.cn", true},
        {"a@b.co", true},
        {std::string(245, 'a') + "@example.cn", false},
        {std::string(65, 'a') + "@example.cn", false},
        {".a@example.cn", false},
        {"-a@example.cn", false},
        {"a.@example.cn", false},
        {"a..b@example.cn", false},
        {"a@localhost", false},
        {"a@example.c", false},
        {"a@example.c1", false},
        {"a@-example.cn", false},
        {"a@example-.cn", false},
        {"a@" + std::string(64, 'b') + ".cn", false},
        {"a@example.cn.", false},
        {"a@b@example.cn", false},
        {"张@example.cn", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_email(text), valid) << text;
}

// Entries that are not objects and ids that are not strings are passed over, so the number 7 does
// not match "7". Of two records with the same id the first wins.
TEST(BankruptcyFrame, FindsARecordById) {
    const Json records = Json::parse(R"([1,{"record_id":7},{"record_id":"r1","n":1},{"record_id":"r1","n":2}])");
    const Json* found = find_base_record_by_id(records, "r1");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ((*found)["n"], 1);
    EXPECT_EQ(find_base_record_by_id(records, "7"), nullptr);
}

// Binding an installation to one account deletes the copies of the others and notes the bound
// account: of fpA and fpB only fpB's row is left.
TEST(ReadCacheBinding, PurgesOtherAccountsCopies) {
    auto& database = db::testing::shared_business_database();
    const std::string inst = "00000000-0000-4000-8000-000000000001";
    db::testing::exec_unguarded(database, "",
        "INSERT INTO bankruptcy_read_cache(installation_id,account_fingerprint,base_token,kind,payload_json,read_at) "
        "VALUES ('" + inst + "','fpA','b1','workspace','{}','2027-01-01T00:00:00Z'),"
        "('" + inst + "','fpB','b1','workspace','{}','2027-01-01T00:00:00Z')");
    bind_read_cache_account(database.pool(), inst, "fpB");
    EXPECT_EQ(db::testing::scalar_int_on(database, "SELECT COUNT(*) FROM bankruptcy_read_cache WHERE account_fingerprint='fpA'"), 0);
    EXPECT_EQ(db::testing::scalar_int_on(database, "SELECT COUNT(*) FROM bankruptcy_read_cache WHERE account_fingerprint='fpB'"), 1);
    EXPECT_EQ(db::testing::scalar_text_on(database, "SELECT account_fingerprint FROM bankruptcy_read_cache_identity WHERE installation_id='" + inst + "'"), "fpB");
}

struct DisplayCache : ::testing::Test {
    db::V5Database& database = db::testing::shared_business_database();
    const std::string inst = "00000000-0000-4000-8000-000000000002";
    // `where` is pasted into the statement as it is; the default "1" is true for each row, so a
    // call without a condition counts the whole installation.
    std::int64_t rows(const std::string& where = "1") {
        return db::testing::scalar_int_on(database, "SELECT COUNT(*) FROM bankruptcy_read_cache WHERE installation_id='" +
                                                        inst + "' AND " + where);
    }
};

// A save carries the epoch taken before its data was read. If the scope was invalidated in
// between, the data may be older than the invalidation and is dropped.
TEST_F(DisplayCache, SavesOnlyUnderTheGenerationAndAccountTakenBefore) {
    bind_read_cache_account(database.pool(), inst, "fpA");
    auto gen = begin_read_cache_epoch(database.pool(), inst);
    ASSERT_TRUE(gen);
    save_read_cache_entry(database.pool(), inst, "fpA", "b1", CacheKind::Workspace, "", Json{{"n", 1}}, gen);
    EXPECT_EQ(rows(), 1);
    // An invalidation between the epoch and the save wins.
    auto stale = begin_read_cache_epoch(database.pool(), inst);
    invalidate_bankruptcy_read_cache_rows(database.pool(), inst, std::string("b2"));
    base::testing::LogMark mark;
    save_read_cache_entry(database.pool(), inst, "fpA", "b2", CacheKind::Collaboration, "", Json{{"n", 2}}, stale);
    EXPECT_EQ(mark.lines_with("read_cache_skipped reason=scope_changed").size(), 1u);
    EXPECT_EQ(rows("base_token='b2'"), 0);
    // Without an epoch nothing is stored, silently.
    save_read_cache_entry(database.pool(), inst, "fpA", "b3", CacheKind::Workspace, "", Json{{"n", 3}}, std::nullopt);
    EXPECT_EQ(rows("base_token='b3'"), 0);
    // Invalidating one Base also drops the rows without a Base and the project-Base lists.
    auto now = begin_read_cache_epoch(database.pool(), inst);
    save_read_cache_entry(database.pool(), inst, "fpA", "", CacheKind::ProjectBases, "", Json::array(), now);
    save_read_cache_entry(database.pool(), inst, "fpA", "b4", CacheKind::Workspace, "", Json::object(), now);
    invalidate_bankruptcy_read_cache_rows(database.pool(), inst, std::string("b1"));
    // Three rows were present: b1, the list without a Base, and b4. Invalidating b1 takes the
    // first two, which leaves one.
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(rows("base_token='b4'"), 1);
}

TEST_F(DisplayCache, StoresEightMebibytesAndSkipsOneByteMore) {
    bind_read_cache_account(database.pool(), inst, "fpA");
    auto gen = begin_read_cache_epoch(database.pool(), inst);
    // Serialising a string adds two quotation marks, so limit minus 2 letters gives exactly the
    // limit and limit minus 1 gives one byte more.
    const Json exact(std::string(kReadCachePayloadLimit - 2, 'x'));
    const Json over(std::string(kReadCachePayloadLimit - 1, 'x'));
    base::testing::LogMark mark;
    save_read_cache_entry(database.pool(), inst, "fpA", "big", CacheKind::Workspace, "", exact, gen);
    save_read_cache_entry(database.pool(), inst, "fpA", "bigger", CacheKind::Workspace, "", over, gen);
    EXPECT_EQ(rows("base_token='big'"), 1);
    EXPECT_EQ(rows("base_token='bigger'"), 0);
    EXPECT_EQ(mark.lines_with("reason=payload_too_large").size(), 1u);
}

// The caller passes the fingerprint its result was read under. It is accepted while that matches
// the signed-in user and rejected otherwise.
TEST_F(DisplayCache, ADifferentSignedInAccountRejectsTheResult) {
    FakeLarkCli fake{QM_FAKE_LARK_CLI};
    fake.sign_in();
    FeishuCliContext ctx{.tool_path = fake.tool().string()};
    const std::string alice = compute_account_fingerprint("feishu", "cli_a1b2c3", "ou_alice");
    bind_read_cache_account(database.pool(), inst, "fpOld");
    auto gen = begin_read_cache_epoch(database.pool(), inst);
    save_read_cache_entry(database.pool(), inst, "fpOld", "b1", CacheKind::Workspace, "", Json::object(), gen);
    EXPECT_TRUE(verify_display_identity(database.pool(), inst, ctx, alice));
    auto changed = verify_display_identity(database.pool(), inst, ctx, "fpOld");
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), "飞书账号已变化，请重新读取。");
    // After both checks the old account's row is gone and the installation is bound to the user
    // who is really signed in, not to the fingerprint that was passed.
    EXPECT_EQ(rows("account_fingerprint='fpOld'"), 0);
    EXPECT_EQ(db::testing::scalar_text_on(database, "SELECT account_fingerprint FROM bankruptcy_read_cache_identity WHERE installation_id='" + inst + "'"), alice);
}

}  // namespace
}  // namespace qm::bankruptcy
