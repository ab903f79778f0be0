/*
 * Drives the setup steps against a fake command-line tool and checks the exact error texts,
 * progress events and access generation that come out. The fixture plugs the tool and an event
 * recorder into the environment; a test scripts the tool's behaviour with fault rules, runs a
 * step, then compares results. Steps that have to be observed midway run on a second thread, and
 * the test waits until the tool has been called before it acts. The last two tests need no tool:
 * they feed ids, links and codes straight to the checking functions.
 */
#include "foundation/feishu_base/cli_setup.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/base/log_test_support.h"
#include "fakes/fake_lark_cli.h"

namespace qm::feishu_base {
namespace {

using testing::FakeLarkCli;

// The callbacks in env capture this fixture, so a step started on another thread has to be joined
// before the test body ends; the tests do that by calling get() on its future.
struct Setup : ::testing::Test {
    FakeLarkCli fake{QM_FAKE_LARK_CLI};
    // Guards events, which a step on a second thread appends to while the test thread reads.
    std::mutex mu;
    std::vector<Json> events;
    CliSetupEnv env;
    // Each test uses its own request ids: cancelled ids stay refused.
    std::string id(const char* suffix) const {
        return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + suffix;
    }
    void SetUp() override {
        env.emit = [this](const Json& p) {
            std::lock_guard lk(mu);
            events.push_back(p);
        };
        // Hands the step the fake's path directly, so no search for an installed tool takes place.
        env.locate = [this]() -> std::expected<LocatedFeishuCli, std::string> {
            return LocatedFeishuCli{FeishuCliSource::Configured, fake.tool()};
        };
    }
    // Returns a copy made under the lock, so a caller can go through it while a running step is
    // still emitting.
    std::vector<Json> seen() {
        std::lock_guard lk(mu);
        return events;
    }
    // Polls every 2 ms until the fake has counted a call whose arguments begin with the prefix.
    // This is how a test knows that a step on another thread has reached a given command.
    void wait_for_runs(const std::vector<std::string>& prefix) {
        while (fake.count(prefix) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
};

TEST_F(Setup, AnExistingApplicationIsNotCreatedAgain) {
    fake.sign_in({{"appSecret", "****"}});
    // Read after the sign-in, so that a later difference could come only from the step itself.
    const auto gen = access_generation();
    auto r = run_cli_setup_step(SetupStep::Init, id("a"), env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "已有飞书应用，请继续点击「登录授权」，无需重新创建。");
    EXPECT_EQ(fake.count({"config", "init"}), 0u);
    EXPECT_EQ(access_generation(), gen);  // nothing that changes the account ran
}

TEST_F(Setup, EachStreamMayCarryExactlyTheCap) {
    // What the tool wrote counts, whether or not it ended in a line break:
    // 262,144 bytes on one line pass (and are no configuration), one more
    // byte, or a carriage return before the line end, stop the step.
    const std::string over = "飞书接入输出超过限制，已停止。请重新打开飞书接入。";
    const std::string unknown = "无法确认现有飞书应用配置。请先刷新飞书接入状态并检查 CLI 配置，再创建应用。";
    // The two text cases count line ends as bytes: 262,142 spaces plus "1\n" make 262,144 and pass
    // the cap, while "1\r\n" makes 262,145 and exceeds it. Output within the cap that holds no
    // configuration still fails the step, with the other message.
    const struct {
        Json rule;
        std::string error;
    } cases[] = {
        {{{"stdout_bytes", 262144}}, unknown},
        {{{"stdout_bytes", 262145}}, over},
        {{{"stdout_bytes", 300000}}, over},
        {{{"stdout", std::string(262142, ' ') + "1\n"}}, unknown},
        {{{"stdout", std::string(262142, ' ') + "1\r\n"}}, over},
        {{{"stderr_bytes", 262145}}, over},
    };
    int n = 0;
    for (const auto& c : cases) {
        Json rule = c.rule;
        rule["match"] = Json::array({"config", "show"});
        fake.faults(Json::array({rule}));
        auto r = run_cli_setup_step(SetupStep::Init, id(std::to_string(n++).c_str()), env);
        // Only the first 80 characters are printed, because a rule can itself hold over 262,000
        // bytes of text.
        ASSERT_FALSE(r) << rule.dump().substr(0, 80);
        EXPECT_EQ(r.error(), c.error) << rule.dump().substr(0, 80);
    }
}

TEST_F(Setup, TheToolMeetsEndOfInputAndAStderrFloodStopsItAtOnce) {
    // A tool that reads its standard input goes on at once; one that floods
    // standard error past the cap and then hangs is stopped for the flood, not
    // left to run into the time limit.
    env.limits.budget = std::chrono::milliseconds(3000);
    // The last two rules differ by one byte. With 262,145 bytes the flood is reported although the
    // tool hangs; with 262,144 the cap is not exceeded, so the hang lasts until the time limit and
    // the timeout is reported.
    const struct {
        const char* rule;
        std::string error;
    } cases[] = {
        {R"({"read_stdin":true,"stdout":"{\"appId\":\"cli_a\",\"appSecret\":\"****\"}"})",
         "已有飞书应用，请继续点击「登录授权」，无需重新创建。"},
        {R"({"stderr_bytes":262145,"then_hang":true})", "飞书接入输出超过限制，已停止。请重新打开飞书接入。"},
        {R"({"stderr_bytes":262144,"then_hang":true})", "读取现有飞书 CLI 配置超时，请检查本机 CLI 配置后重试。"},
    };
    int n = 0;
    for (const auto& c : cases) {
        Json rule = Json::parse(c.rule);
        rule["match"] = Json::array({"config", "show"});
        fake.faults(Json::array({rule}));
        auto r = run_cli_setup_step(SetupStep::Init, id(std::to_string(n++).c_str()), env);
        ASSERT_FALSE(r) << c.rule;
        EXPECT_EQ(r.error(), c.error) << c.rule;
    }
}

TEST_F(Setup, CreatesTheApplicationAndShowsItsLinkAtOnce) {
    const auto gen = access_generation();
    auto r = run_cli_setup_step(SetupStep::Init, id("a"), env);
    ASSERT_TRUE(r) << r.error();
    const auto ev = seen();
    ASSERT_EQ(ev.size(), 3u);
    // Comparing the whole text also proves that url and userCode are left out, not sent as null,
    // while no link is known.
    EXPECT_EQ(ev[0].dump(), R"({"kind":"cliSetup","requestId":")" + id("a") +
                                R"(","step":"正在连接飞书","done":0,"total":1})");
    EXPECT_EQ(ev[1]["step"], "等待浏览器里完成");
    EXPECT_EQ(ev[1]["url"], "https://open.feishu.cn/page/cli-create?user_code=ABCD-EFGH");
    EXPECT_EQ(ev[1]["userCode"], "ABCD-EFGH");
    EXPECT_EQ(ev[2]["step"], "已完成");
    EXPECT_EQ(ev[2]["done"], 1);
    EXPECT_GT(access_generation(), gen);
}

TEST_F(Setup, NoLinkWithinTheHintTimeSendsTheHintOnce) {
    // The hint falls due after 50 ms, well inside the 400 ms delay the rule gives the tool's
    // output. The step must still succeed afterwards: the hint is a notice, not a failure.
    env.limits.link_hint = std::chrono::milliseconds(50);
    fake.faults(Json::parse(R"([{"match":["config","init","--new"],"stdout_lines":["working..."],"line_delay_ms":400}])"));
    auto r = run_cli_setup_step(SetupStep::Init, id("a"), env);
    ASSERT_TRUE(r) << r.error();
    int hints = 0;
    for (const auto& e : seen()) hints += e["step"] == "没拿到授权链接，请重试或取消。" ? 1 : 0;
    EXPECT_EQ(hints, 1);
}

TEST_F(Setup, LoginShowsLinkAndCodeThenWaitsForApproval) {
    fake.sign_in({{"appSecret", "****"}});
    fake.sign_out();
    // The step blocks until the login is approved, so it runs on its own thread while this one
    // inspects the events and then approves.
    auto step = std::async(std::launch::async, [&] { return run_cli_setup_step(SetupStep::Login, id("a"), env); });
    // The second login call carries the device code. Once it is seen, the link and user code must
    // already have been sent, hence exactly two events below.
    wait_for_runs({"auth", "login", "--device-code", "dc_fake_1"});
    {
        const auto ev = seen();
        ASSERT_EQ(ev.size(), 2u);
        EXPECT_EQ(ev[1]["url"], "https://accounts.feishu.cn/oauth/v1/device/verify?user_code=WXYZ-1234");
        EXPECT_EQ(ev[1]["userCode"], "WXYZ-1234");
    }
    fake.write("approved", "");
    auto r = step.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(seen().back()["step"], "已完成");
}

TEST_F(Setup, CancellingStopsTheWaitAndRefusesTheIdLater) {
    // Governs only how long a cancelled id is remembered; the duration measured below uses the
    // real steady clock.
    core::ManualClock clock;
    set_cli_setup_clock(&clock);
    auto step = std::async(std::launch::async, [&] { return run_cli_setup_step(SetupStep::Login, id("a"), env); });
    // The first step must be under way before the second starts, or there would be nothing for it
    // to collide with.
    wait_for_runs({"auth", "login", "--device-code"});
    // Another step meanwhile is refused.
    auto busy = run_cli_setup_step(SetupStep::Init, id("b"), env);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "已有飞书接入正在进行，请先完成或取消。");
    const std::size_t before = seen().size();
    const auto at = std::chrono::steady_clock::now();
    ASSERT_TRUE(cancel_cli_setup(id("a")));
    auto r = step.get();
    EXPECT_LT(std::chrono::steady_clock::now() - at, std::chrono::milliseconds(2100));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "已取消飞书接入。");
    EXPECT_EQ(seen().size(), before);  // no event after the cancellation
    // A different step with the same id is refused too, so the refusal belongs to the id and not
    // to the kind of step.
    auto again = run_cli_setup_step(SetupStep::Init, id("a"), env);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "已取消飞书接入。");
    // Exactly 300 s is already enough for the id to be accepted again.
    clock.advance(std::chrono::seconds(300));
    // With an application present, Init ends at once with the "already exists" message, which
    // shows that the id got past the cancellation check.
    fake.sign_in({{"appSecret", "****"}});
    auto later = run_cli_setup_step(SetupStep::Init, id("a"), env);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), "已有飞书应用，请继续点击「登录授权」，无需重新创建。");
    // The manual clock is a local variable handed over by pointer, so it is withdrawn before it
    // goes out of scope.
    set_cli_setup_clock(nullptr);
}

// Order matters here: the status call starts, the login completes and advances the access
// generation, and only then is the status answer released. The resolution must be rejected
// although its answer is good.
TEST_F(Setup, AStepThatSignsInVoidsAResolutionInFlight) {
    fake.sign_in();
    FeishuCliContext ctx{.tool_path = fake.tool().string()};
    // Describes a ready, verified user, so the failure below can't be blamed on the answer's
    // content.
    const char* late = R"({"appId":"cli_a1b2c3","brand":"feishu","identity":"user","verified":true,"identities":{"user":{)"
                       R"("available":true,"verified":true,"status":"ready","tokenStatus":"valid","openId":"ou_alice"}}})";
    fake.faults(Json{{{"match", {"auth", "status", "--json", "--verify"}},
                      {"stdout_lines", Json::array({late})},
                      {"wait_for", "release"}}});
    auto resolving = std::async(std::launch::async, [&] { return resolve_current_feishu_user(fake.work(), ctx, true, false); });
    wait_for_runs({"auth", "status", "--json", "--verify"});
    // Approval is given beforehand, so the login step can run to its end on this thread.
    fake.write("approved", "");
    ASSERT_TRUE(run_cli_setup_step(SetupStep::Login, id("a"), env));
    fake.write("release", "");
    auto r = resolving.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "飞书接入刚变更，请重试。");
}

// 128 characters are accepted and 129 are not; an empty id, a dot and a space are refused as well.
// Starting and cancelling report a bad id with different messages.
TEST(SetupRules, RequestIds) {
    EXPECT_TRUE(is_valid_setup_request_id(std::string(128, 'a')));
    for (const std::string bad : {std::string(129, 'a'), std::string(), std::string("a.b"), std::string("a b")}) {
        auto r = begin_cli_setup_request(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "飞书接入请求无效，请重新打开向导。");
        EXPECT_EQ(cancel_cli_setup(bad).error(), "飞书接入请求无效。");
    }
}

TEST(SetupRules, OnlySafeLinksAndCodesAreTaken) {
    struct Case {
        std::string link;
        bool ok;
    };
    // Query keys are matched by name regardless of case, and values are ignored: "Client_Secret=1"
    // fails but "x=token" passes. Path segments are compared as written, and text after "?" is not
    // path, so "?next=/token" passes while "/secret?next=/v" fails. An explicit port passes if it
    // is 443.
    const Case cases[] = {
        {"https://accounts.feishu.cn/oauth/v1/device/verify?user_code=AB", true},
        {"https://accounts.feishu.cn:443/verify", true},
        {"https://accounts.feishu.cn:8443/verify", false},
        {"http://accounts.feishu.cn/verify", false},
        {"https://user@accounts.feishu.cn/verify", false},
        {"https://accounts.feishu.cn/verify#", false},
        {"https://accounts.feishu.cn/ver\\ify", false},
        {"https://x.accounts.feishu.cn/verify", false},
        {"https://accounts.feishu.cn/verify?access_token=1", false},
        {"https://accounts.feishu.cn/verify?Client_Secret=1", false},
        {"https://accounts.feishu.cn/verify?PASSWORD=1", false},
        {"https://accounts.feishu.cn/verify?post_redirect=1", false},
        {"https://accounts.feishu.cn/verify?x=token", true},
        {"https://accounts.feishu.cn/a/Token/b", false},
        {"https://accounts.feishu.cn/a/%54oken/b", true},
        {"https://accounts.feishu.cn?next=/token", true},
        {"https://accounts.feishu.cn/v?next=/secret", true},
        {"https://accounts.feishu.cn/secret?next=/v", false},
        {"https://accounts.feishu.cn/" + std::string(4096, 'a'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(accept_verification_url(c.link).has_value(), c.ok) << c.link;
    // Surrounding blanks and the closing bracket and full stop after the link are trimmed; the
    // next case shows that a link in the middle of a sentence is not picked up.
    EXPECT_EQ(extract_verification_url("  https://open.feishu.cn/page/x)。\n"), "https://open.feishu.cn/page/x");
    EXPECT_EQ(extract_verification_url("see https://open.feishu.cn/page/x\n"), std::nullopt);
    // The first link has a redirect_uri key and would be refused, so the result comes from the
    // other field.
    EXPECT_EQ(extract_verification_url(
                  R"({"data":{"verification_url":"https://accounts.feishu.cn/v?redirect_uri=x","verification_uri_complete":"https://accounts.feishu.cn/v?c=1"}})"),
              "https://accounts.feishu.cn/v?c=1");
    // A "data" member that is not an object yields nothing; the valid link beside it is not used
    // instead.
    EXPECT_EQ(extract_verification_url(R"({"data":5,"verification_uri":"https://accounts.feishu.cn/v"})"), std::nullopt);
    // An answer marked "ok": false gives no code, even though one is present.
    EXPECT_EQ(extract_device_code(R"({"ok":false,"data":{"device_code":"d"}})"), std::nullopt);
    EXPECT_EQ(extract_device_code(R"({"device_code":"a b"})"), std::nullopt);
    EXPECT_EQ(extract_device_code(R"({"device_code":")" + std::string(4096, '!') + "\"}"), std::string(4096, '!'));
    EXPECT_EQ(extract_user_code(R"({"user_code":"ABCD-EFGH"})"), "ABCD-EFGH");
    EXPECT_EQ(extract_user_code(R"({"user_code":"ABCD_EFGH"})"), std::nullopt);
    EXPECT_EQ(cli_setup_progress_payload("r", "正在连接飞书", false, std::nullopt, std::nullopt).dump(),
              R"({"kind":"cliSetup","requestId":"r","step":"正在连接飞书","done":0,"total":1})");
}

}  // namespace
}  // namespace qm::feishu_base
