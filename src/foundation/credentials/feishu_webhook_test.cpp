/*
 * Exercises the webhook code at two levels. The first tests call validation, response checking and
 * redaction directly with tables of input and exact messages. The later ones run send_webhook
 * against a local HTTP server, with a policy that admits that server and an address stored through
 * the credential service, and check what was posted, returned and logged.
 */
#include "foundation/credentials/feishu_webhook.h"

#include <gtest/gtest.h>

#include <mutex>

#include "foundation/core/json.h"
#include "foundation/core/utf8.h"
#include "closed_port_test_support.h"
#include "foundation/credentials/credential_service_test_support.h"

namespace qm::credentials {
namespace {

using testing::CredentialServiceTest;
using testing::FakeServer;

// At 36 characters it is long enough to be redacted where it appears without its address.
const std::string kToken = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";

TEST(FeishuWebhookUrl, OnlyTheOfficialHookAddresses) {
    const std::string base = "https://open.feishu.cn/open-apis/bot/v2/hook/";
    struct Case {
        std::string url;
        std::optional<std::string> message;
    };
    const std::string extra = "飞书 Webhook URL 含有不允许的认证、端口或附加参数";
    // A missing message means the address must be accepted. The accepted rows show that
    // surrounding blanks, upper case in scheme and host, and an explicit :443 make no difference;
    // a bare "?" already counts as a query.
    const Case cases[] = {
        {"  " + base + kToken + " ", std::nullopt},
        {"HTTPS://OPEN.FEISHU.CN/open-apis/bot/v2/hook/" + kToken, std::nullopt},
        {"https://open.larksuite.com:443/open-apis/bot/v2/hook/" + kToken, std::nullopt},
        {"https://open.feishu.cn:8443/open-apis/bot/v2/hook/" + kToken, extra},
        {base + kToken + "?", extra},
        {base + kToken + "#x", extra},
        {"https://u:p@open.feishu.cn/open-apis/bot/v2/hook/" + kToken, extra},
        {base, "飞书 Webhook 路径格式无效"},
        {base + kToken + "/", "飞书 Webhook 路径格式无效"},
        {"https://open.feishu.cn/open-apis/bot/v1/hook/" + kToken, "飞书 Webhook 路径格式无效"},
        {"http://open.feishu.cn/open-apis/bot/v2/hook/" + kToken, "飞书 Webhook 必须使用 HTTPS"},
        {"https://x.open.feishu.cn/open-apis/bot/v2/hook/" + kToken, "飞书 Webhook 仅允许官方飞书或 Lark 域名"},
        {"https://1.2.3.4/open-apis/bot/v2/hook/" + kToken, "飞书 Webhook 仅允许官方飞书或 Lark 域名"},
        {"no url at all", "飞书 Webhook 必须是有效的 HTTPS URL"},
    };
    for (const auto& c : cases) {
        auto r = validate_feishu_webhook_url(c.url);
        if (c.message) {
            ASSERT_FALSE(r.has_value()) << c.url;
            EXPECT_EQ(r.error(), *c.message) << c.url;
        } else {
            EXPECT_TRUE(r.has_value()) << c.url << ": " << r.error();
        }
    }
}

TEST(FeishuWebhookResponse, CodeAndMessageRules) {
    const std::string url = "https://open.feishu.cn/open-apis/bot/v2/hook/" + kToken;
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> message;
    };
    // The rows without a message pin down what is taken for success: a zero code, no object, a
    // code that is a string or a fraction, and one too large for a signed 64-bit number.
    const Case cases[] = {
        {200, R"({"code":0,"msg":"success"})", std::nullopt},
        {200, R"({"StatusCode":0,"StatusMessage":"success"})", std::nullopt},
        {200, "[]", std::nullopt},
        {200, R"({"code":"1"})", std::nullopt},
        {200, R"({"code":1.5})", std::nullopt},
        {200, R"({"code":18446744073709551615})", std::nullopt},
        {200, R"({"code":19024})", "飞书 Webhook 返回 code=19024: unknown"},
        {200, R"({"code":9499,"msg":7,"StatusMessage":"x"})", "飞书 Webhook 返回 code=9499: unknown"},
        {200, R"({"code":0,"StatusCode":5})", std::nullopt},  // only the first present member counts
    };
    for (const auto& c : cases) {
        auto r = check_webhook_response(c.status, c.body, url);
        if (c.message) {
            ASSERT_FALSE(r.has_value()) << c.body;
            EXPECT_EQ(r.error(), *c.message);
        } else {
            EXPECT_TRUE(r.has_value()) << c.body << ": " << r.error();
        }
    }
    auto not_json = check_webhook_response(200, "ok", url);
    ASSERT_FALSE(not_json.has_value());
    EXPECT_TRUE(not_json.error().starts_with("飞书 Webhook 响应不是 JSON: ")) << not_json.error();
    // The body holds the address once and the token once more by itself, so each kind of
    // replacement is needed. After redaction 54 characters stand before the 600 z's, making 654,
    // so the result must be cut to 512.
    auto missing = check_webhook_response(404, "no hook " + url + " token " + kToken + std::string(600, 'z'), url);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().starts_with("飞书 Webhook HTTP 404: no hook [webhook] token [webhook]zzz")) << missing.error().substr(0, 120);
    EXPECT_EQ(core::count_scalars(missing.error()), 512u);
}

TEST(FeishuWebhookRedaction, ShortTokensStay) {
    // Seven characters stay and eight are replaced, which fixes both sides of the limit.
    EXPECT_EQ(redact_webhook_text("a abcdefg b", "https://open.feishu.cn/open-apis/bot/v2/hook/abcdefg"), "a abcdefg b");
    EXPECT_EQ(redact_webhook_text("a abcdefgh b", "https://open.feishu.cn/open-apis/bot/v2/hook/abcdefgh"),
              "a [webhook] b");
}

class FeishuWebhookSendTest : public CredentialServiceTest {
protected:
    void SetUp() override {
        CredentialServiceTest::SetUp();
        // Redirects to its own path, so a client that follows it never reaches an answer and must
        // run into its redirect limit.
        auto loop = [](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", "/open-apis/bot/v2/hook/loop-loop-loop");
        };
        fake.server().Post("/open-apis/bot/v2/hook/loop-loop-loop", loop);
        fake.server().Post("/open-apis/bot/v2/hook/slow-slow-slow", [](const httplib::Request&, httplib::Response& res) {
            // Longer than the 100 ms the timeout test allows, yet well within the fixture's usual
            // 3000 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            res.set_content("{}", "application/json");
        });
        // Clients commonly turn a POST into a GET when they follow a 302, so the loop has to
        // answer both methods.
        fake.server().Get("/open-apis/bot/v2/hook/loop-loop-loop", loop);
        // The server tries handlers in the order they were added. This pattern also matches the
        // loop and slow paths, so it has to come after them.
        fake.server().Post(R"(/open-apis/bot/v2/hook/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            // The handler runs on a thread of the server, not on the test's own.
            std::lock_guard lock(mu);
            last_body = req.body;
            last_type = req.get_header_value("Content-Type");
            res.status = status;
            res.set_content(answer, "application/json");
        });
        fake.start();
        // Replaces scheme, host and port to fit the local server. With the default policy
        // send_webhook would refuse the address before sending anything.
        policy.scheme = "http";
        policy.allowed_hosts = {"127.0.0.1"};
        policy.port = std::to_string(fake.port());
        policy.timeout = std::chrono::milliseconds(3000);
        hook = fake.url() + "/open-apis/bot/v2/hook/" + kToken;
    }
    void store_in_vault(std::string_view url) {
        save(kFeishuReminderProviderId, url, true, CredentialOwnerScope::global(), CredentialKind::feishu_webhook_url);
    }
    // Gives the bridge store a path under the test's home, so the fallback does not read the
    // build's data root.
    FeishuWebhookSource source() { return {&*broker, home.path() / "no-bridge"}; }

    FakeServer fake;
    FeishuWebhookPolicy policy;
    std::string hook;
    std::mutex mu;
    // A test sets the status and the answer before it sends; the catch-all handler returns them
    // and records what it received.
    int status = 200;
    std::string answer = R"({"code":0,"msg":"success"})";
    std::string last_body, last_type;
};

TEST_F(FeishuWebhookSendTest, PostsTheTextFromTheVaultUrl) {
    // The blanks are stored on purpose: parsing drops them, and the request goes to the serialized
    // address.
    store_in_vault("  " + hook + "  ");
    auto sent = send_webhook("明天 9:00 开庭", source(), policy);
    ASSERT_TRUE(sent.has_value()) << sent.error();
    const core::Json body = core::Json::parse(last_body);
    EXPECT_EQ(body["msg_type"], "text");
    EXPECT_EQ(body["content"]["text"], "明天 9:00 开庭");
    EXPECT_EQ(last_type, "application/json");
    // The length counts characters, not bytes: two, a space, four for the time, a space and two
    // make ten.
    EXPECT_TRUE(logged("[feishu-reminder] 开始发送 Webhook：host=127.0.0.1 content_len=10"));
    // Looks through the recent log for the token, whichever step wrote the line.
    for (const auto& line : base::recent_log_lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

TEST_F(FeishuWebhookSendTest, ServiceRefusalsComeBackWrappedAndRedacted) {
    store_in_vault(hook);
    status = 404;
    answer = "hook " + kToken + " unknown";
    auto sent = send_webhook("x", source(), policy);
    ASSERT_FALSE(sent.has_value());
    // Two prefixes are expected, the outer from send_webhook and the inner from
    // check_webhook_response. The server repeated the token without the address, so this relies on
    // the replacement of the last segment.
    EXPECT_EQ(sent.error(), "飞书 Webhook 返回错误：飞书 Webhook HTTP 404: hook [webhook] unknown");
    status = 200;
    // HTTP 200 with a non-zero code is still a refusal, and without a msg the text ends in
    // "unknown".
    answer = R"({"code":19001})";
    EXPECT_EQ(send_webhook("x", source(), policy).error(), "飞书 Webhook 返回错误：飞书 Webhook 返回 code=19001: unknown");
}

TEST_F(FeishuWebhookSendTest, TransportFailuresHaveTheirOwnTexts) {
    // The redirect stays on the same origin, so it is followed until the policy's limit of ten is
    // used up.
    store_in_vault(fake.url() + "/open-apis/bot/v2/hook/loop-loop-loop");
    EXPECT_EQ(send_webhook("x", source(), policy).error(), "飞书 Webhook 重定向次数过多（Webhook URL 通常不应发生跳转）");

    store_in_vault(fake.url() + "/open-apis/bot/v2/hook/slow-slow-slow");
    policy.timeout = std::chrono::milliseconds(100);
    EXPECT_EQ(send_webhook("x", source(), policy).error(), "飞书 Webhook 请求超时（10 秒内未响应），请检查网络或飞书服务状态。");

    // Nobody listens on a port held bound without listening.
    const qm::testing::ClosedPort closed_port;
    const int closed = closed_port.port();
    ASSERT_NE(closed, 0);
    // The policy must name the closed port too; otherwise validation would refuse the address and
    // no connection would be tried.
    policy.port = std::to_string(closed);
    store_in_vault("http://127.0.0.1:" + std::to_string(closed) + "/open-apis/bot/v2/hook/" + kToken);
    // The text names the official host whatever address was tried, here 127.0.0.1.
    EXPECT_EQ(send_webhook("x", source(), policy).error(), "无法连接飞书 Webhook 域名，请检查本机是否能访问 open.feishu.cn。");
}

TEST_F(FeishuWebhookSendTest, MissingOrBadUrlsAreExplained) {
    // Nothing has been stored, so the vault gives no URL and the error shown is the one from the
    // bridge store.
    auto missing = send_webhook("x", source(), policy);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(),
              "无法读取 Webhook URL：credential_missing: settings:feishu_webhook_url。请在「内测功能→手机联动（飞书）→手机每日提醒」"
              "先输入并保存 Webhook URL（与机器人 App ID/Secret 是两套不同配置）。");
    EXPECT_TRUE(logged("[feishu-reminder] send_webhook 凭据读取失败: "));

    store_in_vault("https://evil.example/open-apis/bot/v2/hook/" + kToken);
    // The fixture's policy asks for http and the scheme is compared first, so this https address
    // is refused before its host is looked at.
    EXPECT_EQ(send_webhook("x", source(), policy).error(), "Webhook URL 无效：飞书 Webhook 必须使用 HTTPS");
    // The log entry is recognised by its length note, which stands where the address would
    // otherwise be.
    EXPECT_TRUE(logged("（原始长度="));
}

}  // namespace
}  // namespace qm::credentials
