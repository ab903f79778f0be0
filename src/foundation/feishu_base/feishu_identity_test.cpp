#include "foundation/feishu_base/feishu_identity.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "foundation/base/log_test_support.h"
#include "foundation/core/hash.h"
#include "foundation/feishu_base/feishu_identity_test_support.h"
#include "foundation/feishu_base/read_folder.h"
#include "fs_test_support.h"

namespace qm::feishu_base {
namespace {

using qm::testing::FakeLarkCli;

const CliArgs& kVerified = testing::kVerifiedStatus;

struct Identity : testing::FeishuIdentityFixture {
    std::expected<CurrentFeishuUser, FeishuCliError> resolve(bool fresh = false, bool display = false) {
        return resolve_current_feishu_user(fake.work(), ctx, fresh, display);
    }
    // Waits (without a timed sleep of any length that matters) until the
    // fake has logged `n` runs.
    void wait_for_runs(std::size_t n) {
        while (fake.invocations().size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
};

TEST(ReadFolders, AFolderThatCannotBeMadeIsAReadErrorLoggedOnce) {
    // No folder can be made under /proc, whoever runs the test.
    const qm::testing::ScopedEnv tmpdir("TMPDIR", "/proc");
    const base::testing::LogMark mark;
    auto made = create_protected_read_dir();
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "无法创建受保护的临时读取目录。");
    auto checked = check_feishu_identity_with_retry(FeishuCliContext{.tool_path = "/nonexistent/lark-cli"});
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, "无法创建受保护的临时读取目录。");
    EXPECT_EQ(mark.lines_with("[bankruptcy] read_error message=无法创建受保护的临时读取目录。").size(), 2u);
}

TEST(AccountFingerprint, HashesBrandAppAndUserInOrder) {
    const std::string fp = compute_account_fingerprint("feishu", "cli_a", "ou_1");
    EXPECT_EQ(fp.size(), 64u);
    EXPECT_NE(fp, compute_account_fingerprint("cli_a", "feishu", "ou_1"));
    EXPECT_EQ(fp, compute_account_fingerprint("feishu", "cli_a", "ou_1"));
    std::string bytes = "quillmark-bankruptcy-user";
    for (const char* part : {"feishu", "cli_a", "ou_1"}) {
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
    ASSERT_TRUE(resolve(true));
    ASSERT_TRUE(resolve(true));
    EXPECT_EQ(fake.count(kVerified), 1u);
    EXPECT_EQ(ctx.check_memo->reused(), 1u);
    ctx.check_memo->wrote();
    auto again = resolve(true);
    ASSERT_TRUE(again);
    EXPECT_EQ(fake.count(kVerified), 2u);
    // Another user signed in meanwhile is not seen until the next write
    // (the command's own rule), and then at once.
    fake.sign_in({{"openId", "ou_bob"}});
    EXPECT_EQ(resolve(true)->open_id, "ou_alice");
    ctx.check_memo->wrote();
    EXPECT_EQ(resolve(true)->open_id, "ou_bob");
    // A context without the memo always asks.
    const std::size_t runs = fake.invocations().size();
    FeishuCliContext plain = ctx;
    plain.check_memo.reset();
    ASSERT_TRUE(resolve_current_feishu_user(fake.work(), plain, true, false));
    EXPECT_EQ(fake.invocations().size(), runs + 1);

    CheckMemo memo;
    const std::uint64_t since = memo.writes();
    memo.wrote();
    memo.keep("k", since, 1);
    EXPECT_FALSE(memo.find<int>("k"));
    memo.keep("k", memo.writes(), 1);
    EXPECT_EQ(memo.find<int>("k"), 1);
    EXPECT_FALSE(memo.find<std::string>("k"));
}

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
    EXPECT_EQ(fake.count(kVerified), 3u);
}

const char* kLateStatus =
    R"({"appId":"cli_a1b2c3","brand":"feishu","identity":"user","verified":true,"identities":{"user":{)"
    R"("available":true,"verified":true,"status":"ready","tokenStatus":"valid","openId":"ou_alice"}}})";

TEST_F(Identity, ConcurrentResolutionsShareOneRun) {
    // The status answer comes late, so that the second caller arrives while
    // the first one's run is still going.
    fake.faults(Json{{{"match", kVerified}, {"stdout_lines", Json::array({kLateStatus})}, {"wait_for", "release"}}});
    auto a = std::async(std::launch::async, [&] { return resolve(true); });
    wait_for_runs(1);
    auto b = std::async(std::launch::async, [&] { return resolve(true); });
    // b is waiting for a's run; give it a moment to queue, then let a finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fake.write("release", "");
    auto ra = a.get(), rb = b.get();
    ASSERT_TRUE(ra) << ra.error().message;
    ASSERT_TRUE(rb);
    EXPECT_EQ(*ra, *rb);
    EXPECT_EQ(fake.count(kVerified), 1u);
}

TEST_F(Identity, RefusesAnAccountThatIsNotFullySignedIn) {
    const Json cases[] = {
        Json{{"tokenStatus", "expired"}},
        Json{{"status", "verify_failed"}},
        Json{{"available", false}},
        Json{{"openId", ""}},
    };
    for (const auto& extra : cases) {
        fake.sign_in(extra);
        auto r = resolve(true);
        ASSERT_FALSE(r) << extra.dump();
        EXPECT_EQ(r.error().error_class, ReadStatus::Forbidden) << extra.dump();
        EXPECT_EQ(r.error().message, kAccessRefusedText);
    }
    fake.sign_in({{"userName", "   "}});
    auto blank = resolve(true);
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->user_name, "当前飞书用户");
}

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

TEST_F(Identity, ANewUserResetsTheAccountsReadState) {
    fake.sign_in();
    ASSERT_TRUE(resolve());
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
    advance_access_generation();
    fake.write("release", "");
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "飞书接入刚变更，请重试。");
    // Nothing was stored: the next resolution runs the tool again.
    std::filesystem::remove(fake.state() / "faults.json");
    ASSERT_TRUE(resolve());
    EXPECT_EQ(fake.count(kVerified), 2u);
}

TEST_F(Identity, TheIdentityCheckRetriesOnceAfterATimeOut) {
    ctx.second = std::chrono::milliseconds(5);
    fake.sign_in();
    fake.faults(Json::parse(R"([{"match":["auth","status","--json","--verify"],"times":1,"hang":true}])"));
    base::testing::LogMark mark;
    auto ok = check_feishu_identity_with_retry(ctx);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(fake.count(kVerified), 2u);
    const auto retry = mark.lines_with("[bankruptcy] identity_check_retry");
    ASSERT_EQ(retry.size(), 1u);
    EXPECT_NE(retry[0].find("error_class=Failed diag=timeout_secs=45"), std::string::npos) << retry[0];
}

TEST_F(Identity, AnExpiredSignInIsNotRetried) {
    fake.sign_in({{"tokenStatus", "expired"}});
    auto r = check_feishu_identity_with_retry(ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error_class, ReadStatus::Forbidden);
    EXPECT_EQ(fake.count(kVerified), 1u);
}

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
    EXPECT_EQ(fake.count({"api", "GET", "/open-apis/tenant/v2/tenant/query"}), 1u);
}

TEST_F(Identity, CachedLinkAnswersAreSharedWithinTheAccount) {
    fake.sign_in();
    ASSERT_TRUE(resolve());
    const FeishuCliContext paced = paced_cli_context(ctx);
    FeishuQuery q = FeishuQuery::of(FeishuQuery::Kind::ResolveLink);
    q.link = "https://x.feishu.cn/base/bascnShared1";
    auto a = std::async(std::launch::async, [&] { return run_feishu_query_cached(q, paced, fake.work()); });
    auto b = std::async(std::launch::async, [&] { return run_feishu_query_cached(q, paced, fake.work()); });
    auto ra = a.get(), rb = b.get();
    ASSERT_TRUE(ra);
    ASSERT_TRUE(rb);
    EXPECT_EQ((*ra)["base_token"], "bascnShared1");
    EXPECT_EQ(fake.count({"base", "+url-resolve"}), 1u);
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
    EXPECT_FALSE(run_feishu_query_cached(tables, paced, fake.work()));
    EXPECT_FALSE(run_feishu_query_cached(tables, paced, fake.work()));
    EXPECT_EQ(fake.count({"base", "+table-list"}), 2u);
}

TEST_F(Identity, ADryRunUserAnswerIsRefused) {
    fake.faults(Json::parse(R"([{"match":["api","GET","/open-apis/authen/v1/user_info"],
        "stdout":"{\"ok\":true,\"dry_run\":true,\"identity\":\"user\",\"data\":{}}"}])"));
    auto r = run_feishu_query(FeishuQuery::of(FeishuQuery::Kind::CurrentUser), ctx, fake.work());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error_class, ReadStatus::Forbidden);
}

}  // namespace
}  // namespace qm::feishu_base
