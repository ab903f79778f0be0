/*
 * Runs the DeepSeek and GLM balance lookups against a local HTTP server and a real database
 * connection, and checks what is returned, cached and refused. A test sets the reply per endpoint,
 * stores a key where one is needed, then calls the lookup with true to refresh or false to read
 * the stored row. The fake server also records the Authorization header and a hit count, so tests
 * can check how the key was sent or that no request went out. The GlmReadings tests need neither
 * server nor database: they pass reply bodies straight to the parsers.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "models/llm_gateway/gateway_test_support.h"

namespace qm::llm_gateway {
namespace {

using testing::GatewayTest;

// The balance and quota endpoints of both providers, each answering what
// the test set last.
class FakeAccounts {
public:
    // One lambda serves three routes; the label captured in which selects the slot in each map.
    // The routes are registered before start(), so no request can arrive ahead of its handler. The
    // lock is needed because the handler and the test body can touch the maps at the same time.
    FakeAccounts() {
        auto handler = [this](std::string which) {
            return [this, which](const httplib::Request& req, httplib::Response& res) {
                std::lock_guard<std::mutex> g(mu_);
                auth_[which] = req.get_header_value("Authorization");
                ++hits_[which];
                const auto& [status, body] = answers_[which];
                res.status = status;
                res.set_content(body, "application/json");
            };
        };
        server_->Get("/user/balance", handler("deepseek"));
        server_->Get("/api/biz/account/query-customer-account-report", handler("account"));
        server_->Get("/api/monitor/usage/quota/limit", handler("quota"));
        server_.start();
    }
    // Replaces the reply from the next request on. A label keeps its reply until it is set again,
    // so a test can change one provider endpoint and leave the other as it was.
    void answer(const std::string& which, int status, std::string body) {
        std::lock_guard<std::mutex> g(mu_);
        answers_[which] = {status, std::move(body)};
    }
    std::string auth(const std::string& which) {
        std::lock_guard<std::mutex> g(mu_);
        return auth_[which];
    }
    // A label that was never requested yields 0, because operator[] creates a zero count. That is
    // what lets a test state that a lookup stayed off the network.
    int hits(const std::string& which) {
        std::lock_guard<std::mutex> g(mu_);
        return hits_[which];
    }
    std::string url() const { return server_.url(); }

private:
    qm::testing::LoopbackHttpServer<> server_;
    std::mutex mu_;
    std::map<std::string, std::pair<int, std::string>> answers_;
    std::map<std::string, std::string> auth_;
    std::map<std::string, int> hits_;
};

// Adds the fake server and empty snapshot tables to the gateway fixture. A fresh server per test
// means hit counts and headers start from nothing.
class BalanceTest : public GatewayTest {
protected:
    // The base set-up runs before database() is used. Both tables are then emptied, because a row
    // left by an earlier test could be read as a cached balance or as the day's starting balance.
    void SetUp() override {
        GatewayTest::SetUp();
        auto conn = database().acquire();
        ASSERT_TRUE(conn.has_value());
        ASSERT_TRUE((*conn)->execute("DELETE FROM deepseek_balance_snapshots").has_value());
        ASSERT_TRUE((*conn)->execute("DELETE FROM glm_balance_snapshots").has_value());
    }
    // All four base addresses point at the same server, since the paths alone tell the endpoints
    // apart. A lookup that picked the wrong base would therefore still pass here.
    BalanceQueryContext context(settings::Settings s) {
        BalanceQueryContext ctx;
        ctx.database = &database();
        ctx.settings = std::move(s);
        ctx.bases.deepseek = accounts.url();
        ctx.bases.bigmodel = accounts.url();
        ctx.bases.bigmodel_account = accounts.url();
        ctx.bases.zai = accounts.url();
        return ctx;
    }
    // The arguments are pasted in as raw JSON, so "\"90\"" makes a string and "5" makes a bare
    // number. The USD entry in front and the second CNY entry of 999 behind are decoys: the
    // expected totals hold only if the first CNY entry is taken.
    static std::string cny(std::string total, std::string granted = "\"1\"") {
        return R"({"is_available":true,"balance_infos":[{"currency":"USD","total_balance":"5"},{"currency":"CNY","total_balance":)" +
               total + R"(,"granted_balance":)" + granted + R"(,"topped_up_balance":"2"},{"currency":"CNY","total_balance":"999"}]})";
    }
    // Writes a row directly, with its own date and day_start_balance, so a test can have a
    // snapshot from a past day. An ASSERT in here ends only this helper, not the test that called
    // it.
    void insert_deepseek_row(std::string date, double total, double start) {
        auto conn = database().acquire();
        ASSERT_TRUE(conn.has_value());
        ASSERT_TRUE((*conn)->execute("INSERT INTO deepseek_balance_snapshots (data_space_id, date, total_balance, "
                                     "granted_balance, topped_up_balance, fetched_at, day_start_balance) VALUES (?, ?, ?, 0, 0, "
                                     "'2020-01-01T00:00:00+00:00', ?)",
                                     std::string(testing::kDataSpace), date, total, start)
                        .has_value());
    }
    FakeAccounts accounts;
};

TEST_F(BalanceTest, DeepSeekCachedAnswers) {
    // With no stored row the call succeeds and holds an empty optional; an empty cache is not an
    // error.
    auto none = get_deepseek_balance(context(deepseek_settings()), false);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);
    insert_deepseek_row("2020-01-01", 50, 80);
    // Default settings are enough for a cached read: neither a provider nor a key is needed to see
    // the last stored balance.
    auto old = get_deepseek_balance(context(settings::Settings{}), false);
    ASSERT_TRUE(old && *old);
    EXPECT_EQ((*old)->total_balance, 50);
    // The row has a start of 80 and a total of 50, yet the consumption is not reported as 30,
    // because the snapshot belongs to 2020-01-01 and not to today.
    EXPECT_FALSE((*old)->today_consumed);
    EXPECT_EQ(core::to_json_text(deepseek_balance_json(**old)),
              R"({"total_balance":50.0,"granted_balance":0.0,"topped_up_balance":0.0,"today_consumed":null,)"
              R"("fetched_at":"2020-01-01T00:00:00+00:00"})");
    EXPECT_EQ(accounts.hits("deepseek"), 0);
}

TEST_F(BalanceTest, DeepSeekRefreshKeepsTheDaysStartingBalance) {
    store_model_key("deepseek", "sk-ds");
    accounts.answer("deepseek", 200, cny("\"100.5\""));
    auto first = get_deepseek_balance(context(deepseek_settings()), true);
    ASSERT_TRUE(first && *first) << (first ? "" : first.error());
    EXPECT_EQ((*first)->total_balance, 100.5);
    EXPECT_EQ((*first)->granted_balance, 1);
    EXPECT_EQ((*first)->topped_up_balance, 2);
    // The first refresh of a day has nothing earlier to compare with, so its own total of 100.5
    // becomes the start and consumption is 0.
    EXPECT_EQ((*first)->today_consumed, 0.0);
    EXPECT_TRUE((*first)->fetched_at.ends_with("+00:00"));
    EXPECT_EQ(accounts.auth("deepseek"), "Bearer sk-ds");

    // The day's start stays at 100.5, so a total of 90 gives 100.5 - 90 = 10.5 consumed. An empty
    // string for the granted amount reads as 0 instead of failing the reply.
    accounts.answer("deepseek", 200, cny("\"90\"", "\"\""));
    auto second = get_deepseek_balance(context(deepseek_settings()), true);
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->today_consumed, 10.5);
    EXPECT_EQ((*second)->granted_balance, 0);

    accounts.answer("deepseek", 200, cny("\"120\""));  // a top-up during the day
    auto topped = get_deepseek_balance(context(deepseek_settings()), true);
    ASSERT_TRUE(topped && *topped);
    // 100.5 - 120 would be -19.5; consumption is reported as 0 and not as a negative amount.
    EXPECT_EQ((*topped)->today_consumed, 0.0);
    auto cached = get_deepseek_balance(context(deepseek_settings()), false);
    EXPECT_EQ((*cached)->total_balance, 120);
    EXPECT_EQ((*cached)->today_consumed, 0.0);
}

TEST_F(BalanceTest, DeepSeekRefreshFailuresStoreNothing) {
    store_model_key("deepseek", "sk-ds");
    struct Case {
        int status;
        std::string body;
        std::string error_prefix;
    };
    // Errors are compared by prefix because the rest of some messages is the parser's own text.
    // The cases include a bare number where a string is required, and a repeated key, which is
    // refused instead of letting the last one win.
    for (const Case& c : std::vector<Case>{
             {200, R"({"balance_infos":[{"currency":"USD","total_balance":"5"}]})", "响应格式异常:balance_infos 里没有 CNY 条目"},
             {200, cny("\"abc\""), "响应格式异常:"},
             {200, cny("5"), "响应格式异常:invalid type"},
             {200, "", "响应格式异常:"},
             {200, R"({"balance_infos":[],"balance_infos":[]})", "响应格式异常:duplicate field `balance_infos`"},
             {401, R"({"error":"unauthorized"})", R"(DeepSeek 返回非 200 状态:401 - {"error":"unauthorized"})"}}) {
        accounts.answer("deepseek", c.status, c.body);
        auto r = get_deepseek_balance(context(deepseek_settings()), true);
        ASSERT_FALSE(r) << c.body;
        EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << r.error();
    }
    // None of the failed refreshes left a row behind, so the cached read is still empty.
    auto cached = get_deepseek_balance(context(deepseek_settings()), false);
    EXPECT_FALSE(*cached);

    // A DeepSeek key is stored at this point, but it is not used while the settings name another
    // provider.
    settings::Settings zhipu;
    zhipu.pi_provider_id = "zai";
    zhipu.pi_model_id = "glm-4.6";
    EXPECT_EQ(get_deepseek_balance(context(zhipu), true).error(), "DeepSeek API key 未配置");
}

TEST_F(BalanceTest, DeepSeekWithoutAUsableKey) {
    auto missing = get_deepseek_balance(context(deepseek_settings()), true);
    ASSERT_FALSE(missing);
    // The credential is resolved before any request is made, so the failure leaves the hit count
    // at 0.
    EXPECT_TRUE(missing.error().starts_with("DeepSeek 凭据不可用:credential_missing: ")) << missing.error();
    EXPECT_EQ(accounts.hits("deepseek"), 0);
}

TEST(GlmReadings, AccountReport) {
    auto payg = [](std::string body) { return read_glm_account_report(body, "t"); };
    // availableBalance is preferred over balance when both are present: 12.5 is taken and 20
    // ignored. The next case shows balance as the fallback, and that a number may arrive as a
    // string.
    EXPECT_EQ(payg(R"({"success":true,"code":200,"data":{"availableBalance":12.5,"balance":20}})")->total_balance, 12.5);
    EXPECT_EQ(payg(R"({"data":{"balance":"20"}})")->total_balance, 20);
    // An unreadable giveAmount counts as 0, while a reply with no usable total is an error, as the
    // last case shows.
    EXPECT_EQ(payg(R"({"data":{"balance":1,"giveAmount":"x"}})")->granted_balance, 0);
    EXPECT_EQ(payg(R"({"success":true,"code":200,"data":null})").error(), "响应格式异常:缺少 data");
    EXPECT_EQ(payg(R"({"code":1001,"msg":"令牌过期","data":{}})").error(), "响应格式异常:code=1001 令牌过期");
    EXPECT_EQ(payg(R"({"success":false})").error(), "响应格式异常:success=false");
    EXPECT_EQ(payg(R"({"data":{}})").error(), "响应格式异常:没有 availableBalance / balance");
}

TEST(GlmReadings, QuotaReply) {
    auto plan = [](std::string limits, std::string extra = "") {
        // The level is padded with blanks on purpose; the parsed plan_level is expected to be
        // trimmed to "pro".
        return read_glm_quota_reply(R"({"data":{"level":" pro ",)" + extra + R"("limits":)" + limits + "}}", "t");
    };
    // The unit 6 entry comes first in the list, so the test passes only if entries are chosen by
    // unit: 3 fills used_percent and 6 fills weekly_used_percent. Remaining is 100 - 12.5 = 87.5,
    // and a nextResetTime of 0 is a real time, the epoch, not a missing one.
    auto two = plan(R"([{"type":"TOKENS_LIMIT","unit":6,"percentage":40},
                        {"type":"TOKENS_LIMIT","unit":3,"percentage":12.5,"nextResetTime":0}])");
    ASSERT_TRUE(two) << two.error();
    EXPECT_EQ(two->used_percent, 12.5);
    EXPECT_EQ(two->remaining_percent, 87.5);
    EXPECT_EQ(two->weekly_used_percent, 40);
    EXPECT_EQ(two->plan_level.value_or(""), "pro");
    EXPECT_EQ(two->next_reset_at.value_or(""), "1970-01-01T00:00:00+00:00");
    // Without a percentage the share is worked out: 250 of 1000 used gives 25. In the next case
    // 900 of 1000 remain, which gives 10, and a reported 130 is capped at 100.
    EXPECT_EQ(plan(R"([{"type":"TOKENS_LIMIT","unit":3,"usage":1000,"currentValue":250}])")->used_percent, 25);
    EXPECT_EQ(plan(R"([{"type":"TOKENS_LIMIT","unit":3,"usage":1000,"remaining":900}])")->used_percent, 10);
    EXPECT_EQ(plan(R"([{"type":"TOKENS_LIMIT","unit":3,"percentage":130}])")->used_percent, 100);
    // A usage of 0 cannot serve as a divisor, so the entry counts as having no reading.
    EXPECT_EQ(plan(R"([{"type":"TOKENS_LIMIT","unit":3,"usage":0}])").error(),
              "响应格式异常:TOKENS_LIMIT 没有 percentage / usage");
    EXPECT_EQ(plan(R"([{"type":"TIME_LIMIT","unit":3,"percentage":1}])").error(), "响应格式异常:limits 里没有 TOKENS_LIMIT");
    // A weekly entry with no reading leaves just the weekly field empty; the same gap in the unit
    // 3 entry is an error.
    auto weekly_unknown = plan(R"([{"type":"TOKENS_LIMIT","unit":3,"percentage":5},{"type":"TOKENS_LIMIT","unit":6}])");
    ASSERT_TRUE(weekly_unknown);
    EXPECT_FALSE(weekly_unknown->weekly_used_percent);
    EXPECT_TRUE(plan(R"([{"type":"TOKENS_LIMIT","unit":3.5,"percentage":5}])").error().starts_with("响应格式异常:"));
    EXPECT_TRUE(read_glm_quota_reply(R"({"data":{"limits":null}})", "t").error().starts_with("响应格式异常:"));
}

// Reuses the balance fixture with settings that select a Zhipu provider. The blanks around the
// provider id check that it is trimmed before it is compared and before the key is looked up.
class GlmQuotaTest : public BalanceTest {
protected:
    settings::Settings zhipu() {
        settings::Settings s;
        s.pi_provider_id = " zai-coding-cn ";
        s.pi_model_id = "glm-4.6";
        return s;
    }
};

TEST_F(GlmQuotaTest, ProviderAndKeyChecks) {
    settings::Settings ds = deepseek_settings();
    EXPECT_EQ(get_glm_quota(context(ds), true).error(), "当前模型不是智谱");
    // Provider ids are matched by exact case, so "ZAI" is not taken for "zai".
    ds.pi_provider_id = "ZAI";
    EXPECT_EQ(get_glm_quota(context(ds), true).error(), "当前模型不是智谱");
    auto s = zhipu();
    s.pi_model_id.reset();
    EXPECT_EQ(get_glm_quota(context(s), true).error(), "智谱 API key 未配置或尚未验证");
    // A key that is nothing but the "Bearer " prefix is treated the same as no key.
    store_model_key("zai-coding-cn", "Bearer ");
    EXPECT_EQ(get_glm_quota(context(zhipu()), true).error(), "智谱 API key 未配置或尚未验证");
    // The provider check belongs to the refresh: a cached read with DeepSeek settings succeeds and
    // is just empty.
    EXPECT_FALSE(*get_glm_quota(context(ds), false));
}

TEST_F(GlmQuotaTest, PayAsYouGoIsStoredAndCodingPlanIsNot) {
    store_model_key("zai-coding-cn", " Bearer glm-key ");
    accounts.answer("account", 200, R"({"success":true,"code":200,"data":{"availableBalance":12.5,"giveAmount":2}})");
    // A failing quota endpoint does not spoil the result when the account report shows a balance.
    accounts.answer("quota", 500, "down");
    auto payg = get_glm_quota(context(zhipu()), true);
    ASSERT_TRUE(payg && *payg) << (payg ? "" : payg.error());
    EXPECT_EQ((*payg)->kind, "payg");
    EXPECT_EQ((*payg)->total_balance, 12.5);
    EXPECT_EQ((*payg)->today_consumed, 0.0);
    // The stored key carries blanks and a prefix, and is reduced to "glm-key" first. The account
    // endpoint then gets it with "Bearer ", the quota endpoint gets it bare.
    EXPECT_EQ(accounts.auth("account"), "Bearer glm-key");
    EXPECT_EQ(accounts.auth("quota"), "glm-key");

    // A balance of 0 does not count as pay-as-you-go, so the quota reply decides and the kind
    // becomes coding_plan.
    accounts.answer("account", 200, R"({"data":{"availableBalance":0}})");
    accounts.answer("quota", 200, R"({"data":{"level":"lite","limits":[{"type":"TOKENS_LIMIT","unit":3,"percentage":30}]}})");
    auto plan = get_glm_quota(context(zhipu()), true);
    ASSERT_TRUE(plan && *plan);
    EXPECT_EQ((*plan)->kind, "coding_plan");
    EXPECT_EQ(core::to_json_text(glm_quota_json(**plan)),
              R"({"kind":"coding_plan","total_balance":null,"granted_balance":null,"topped_up_balance":null,)"
              R"("today_consumed":null,"used_percent":30.0,"remaining_percent":70.0,"plan_level":"lite",)"
              R"("next_reset_at":null,"weekly_used_percent":null,"fetched_at":")" + (*plan)->fetched_at + "\"}");
    // The stored row is still the morning's balance.
    auto cached = get_glm_quota(context(zhipu()), false);
    EXPECT_EQ((*cached)->total_balance, 12.5);

    // The account report may also fail outright; a good quota reply is then enough for a result.
    accounts.answer("account", 401, "no");
    auto only_plan = get_glm_quota(context(zhipu()), true);
    ASSERT_TRUE(only_plan && *only_plan);
    EXPECT_EQ((*only_plan)->kind, "coding_plan");

    // Now both endpoints fail, and the error reported is the account's 401, not the quota's 404.
    accounts.answer("quota", 404, "gone");
    EXPECT_EQ(get_glm_quota(context(zhipu()), true).error(), "智谱返回非 200 状态:401 - no");
}

}  // namespace
}  // namespace qm::llm_gateway
