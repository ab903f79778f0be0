/*
 * Exercises the connector key rules as plain function calls, then through the two commands that
 * store keys, with fakes in place of the outside services. The fixture scripts accepting answers
 * and points the service addresses at the fakes; a test that needs a refusal replaces a scripted
 * answer before it saves. Results are judged by the returned text or view, by the number of stored
 * credentials and by the requests the fakes recorded. Stored credentials and scripted answers
 * carry over within a test, so its steps depend on their order.
 */
#include <gtest/gtest.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/credentials/credential_test_support.h"
#include "fakes/fake_cloudflare.h"
#include "fakes/fake_mcp_server.h"
#include "fakes/fake_web_research.h"
#include "app/verify/connector_keys.h"

namespace qm::verify {
namespace {

using core::Json;
using mcp_client::testing::FakeMcpServer;
using qm::testing::FakeWebResearch;
namespace cr = credentials;

// Mixed case, so that a lower-cased result can be told from one passed through unchanged.
constexpr std::string_view kAccount = "0123456789abcdef0123456789ABCDEF";

TEST(ConnectorKeyRules, CleaningAndAccountIds) {
    // The prefix goes only when a blank follows it, and only once: "Bearerkey-4" stays whole, and
    // "Bearer Bearer key-5" keeps its second "Bearer".
    for (const auto& [typed, clean] : std::initializer_list<std::pair<std::string, std::string>>{
             {"  key-1  ", "key-1"},
             {"Bearer   key-2", "key-2"},
             {"bEaReR key-3 ", "key-3"},
             {"Bearerkey-4", "Bearerkey-4"},
             {"Bearer Bearer key-5", "Bearer key-5"},
             {" \t ", ""},
         }) {
        std::string input = typed;
        EXPECT_EQ(normalize_secret_input(input), clean) << typed;
        EXPECT_TRUE(std::all_of(input.begin(), input.end(), [](char c) { return c == '\0'; })) << "wiped";
    }
    const auto global = cr::CredentialOwnerScope::global();
    EXPECT_TRUE(supports_settings_verification("connector.qcc", cr::CredentialKind::api_key, global));
    // One condition is varied at a time: the scope, then the kind, then the id, whose match is
    // case-sensitive.
    EXPECT_FALSE(supports_settings_verification("connector.qcc", cr::CredentialKind::api_key,
                                                cr::CredentialOwnerScope::provider("connector.qcc")));
    EXPECT_FALSE(supports_settings_verification("connector.qcc", cr::CredentialKind::pi_credential_bundle, global));
    EXPECT_FALSE(supports_settings_verification("Research.exa", cr::CredentialKind::api_key, global));

    EXPECT_EQ(normalize_cloudflare_account_id(kAccount).value(), "0123456789abcdef0123456789abcdef");
    // 31 characters, 33 characters, and 32 with a final "g": each breaks either the length or the
    // alphabet.
    for (std::string_view bad : {"0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
                                 "0123456789abcdef0123456789abcdeg"}) {
        EXPECT_EQ(normalize_cloudflare_account_id(bad).error(), "Cloudflare Account ID 应为 32 位十六进制字符");
    }
    // A blank given id leaves the choice to the discovery; a malformed
    // discovered id is the service's fault.
    const CloudflareDiscovery found = std::expected<std::string, CloudflareDiscoveryError>(std::string(kAccount));
    EXPECT_EQ(resolve_cloudflare_account_id("  ", found)->source, "discovered");
    EXPECT_EQ(resolve_cloudflare_account_id(kAccount, std::nullopt)->source, "provided");
    const CloudflareDiscovery odd = std::expected<std::string, CloudflareDiscoveryError>(std::string("xyz"));
    EXPECT_TRUE(resolve_cloudflare_account_id(std::nullopt, odd).error().starts_with(
        "cloudflare_account_discovery_invalid_response: "));
    // With neither a given id nor a completed discovery there is no answer to classify, so the
    // result reads as a network failure.
    EXPECT_TRUE(resolve_cloudflare_account_id(std::nullopt, std::nullopt)
                    .error()
                    .starts_with("cloudflare_account_discovery_network_failure: "));

    struct Listing {
        int status;
        std::string body;
        std::optional<CloudflareDiscoveryError> error;
    };
    const std::string one = Json{{"success", true}, {"result", Json::array({Json{{"id", kAccount}}})}}.dump();
    // The same well-formed body comes with 200, 401, 403, 429 and 500, which shows that the status
    // outranks the body. With 200, "success" must be true before the accounts are counted: the
    // false case also has an empty list, yet yields invalid_response and not empty.
    for (const auto& l : std::initializer_list<Listing>{
             {200, one, std::nullopt},
             {200, R"({"success":true,"result":[]})", CloudflareDiscoveryError::empty},
             {200, R"({"success":true,"result":[{"id":"a"},{"id":"b"}]})", CloudflareDiscoveryError::multiple},
             {200, R"({"success":false,"result":[]})", CloudflareDiscoveryError::invalid_response},
             {401, one, CloudflareDiscoveryError::credential_rejected},
             {403, one, CloudflareDiscoveryError::permission_denied},
             {429, one, CloudflareDiscoveryError::rate_limited},
             {500, one, CloudflareDiscoveryError::invalid_response},
         }) {
        const auto got = classify_cloudflare_accounts_response(l.status, l.body);
        if (l.error) {
            EXPECT_EQ(got.error(), *l.error) << l.status << l.body;
        } else {
            // The id comes back as listed, upper-case letters included; this step does not
            // normalize it.
            EXPECT_EQ(got.value(), kAccount);
        }
    }
}

TEST(ConnectorKeyRules, IntegersFromJson) {
    struct Case {
        Json value;
        std::optional<int64_t> n;
    };
    // The table sits on both ends of the int64_t range: 9223372036854775807 passes, while one
    // more, given as text, yields none instead of wrapping. Text may have blanks around it and a
    // plus sign, but needs a digit and no blank between digits; true is not taken as 1.
    for (const auto& c : std::initializer_list<Case>{
             {Json(7), 7},
             {Json(-7), -7},
             {Json(9223372036854775807LL), INT64_MAX},
             {Json(18446744073709551615ULL), std::nullopt},
             {Json(1.5), std::nullopt},
             {Json(true), std::nullopt},
             {Json(" +42 "), 42},
             {Json("-9223372036854775808"), INT64_MIN},
             {Json("9223372036854775808"), std::nullopt},
             {Json("-"), std::nullopt},
             {Json("4 2"), std::nullopt},
             {Json(""), std::nullopt},
         }) {
        EXPECT_EQ(json_value_as_i64(&c.value), c.n) << c.value.dump();
    }
    EXPECT_EQ(json_value_as_i64(nullptr), std::nullopt);
}

// Each service's stand-in: Exa, Firecrawl and Cloudflare over REST, 企查查
// and 元典 over MCP. The good key of every service is "good-key".
class ConnectorKeys : public cr::testing::SlotTableFixture {
protected:
    void SetUp() override {
        SlotTableFixture::SetUp();
        rest.reply("POST /search", {{200, R"({"results":[]})"}});
        rest.reply("GET /v2/team/credit-usage", {{200, R"({"success":true,"data":{"remainingCredits":500}})"}});
        cloudflare.reply("/client/v4/user/tokens/verify", {{200, R"({"success":true,"result":{"status":"active"}})"}});
        cloudflare.reply("/client/v4/accounts",
                   {{200, Json{{"success", true}, {"result", Json::array({Json{{"id", kAccount}}})}}.dump()}});
        // The message holds only the JSON-RPC body, so the handler takes the Authorization header
        // from the newest recorded request. This relies on the fake recording a request before it
        // calls the handler.
        mcp.answer_all([this](const Json& msg, httplib::Response& res) {
            const std::string auth = mcp.seen().back().authorization;
            if (auth != "Bearer good-key") {
                res.status = 401;
                // The refusal echoes the header, so the key stands in the service's own answer and
                // a test can show that it does not reach the error text.
                res.set_content("{\"error\":\"" + auth + "\"}", "application/json");
                return;
            }
            const std::string method = msg.value("method", "");
            if (method == "initialize") {
                res.set_header("Mcp-Session-Id", "s-1");
                return FakeMcpServer::json_reply(res, msg["id"],
                                                 {{"protocolVersion", "2025-03-26"}, {"capabilities", Json::object()}});
            }
            // A JSON-RPC notification has no id and gets no result, so it must be answered before
            // the fallback below reads msg["id"].
            if (method == "notifications/initialized") {
                res.status = 202;
                return;
            }
            if (method == "tools/list") {
                // The third entry has no name; the expected tool_count of 2 shows that it is not
                // counted.
                return FakeMcpServer::json_reply(res, msg["id"],
                                                 {{"tools", Json::array({Json{{"name", "a"}}, Json{{"name", "b"}},
                                                                         Json{{"title", "unnamed"}}})}});
            }
            return FakeMcpServer::json_reply(res, msg["id"],
                                             {{"structuredContent", {{"data", {{"pointBalance", 9}}}}}});
        });
        services.research.exa_api_base_url = rest.url();
        services.research.firecrawl_api_base_url = rest.url();
        services.cloudflare_base_url = cloudflare.api_base();
        services.qcc_mcp_base_url = mcp.url("/mcp");
        services.yuandian_mcp_endpoint = mcp.url("/mcp/law/stream");
        // The key checks resolve no names: every address here is a literal.
    }

    // Saves a new credential: handle and expected_revision stay none, and kind and scope keep
    // their defaults.
    std::expected<Json, std::string> save(std::string id, std::string key,
                                          std::optional<std::string> account = std::nullopt) {
        ConnectorCredentialSave r;
        r.provider_or_connector_id = std::move(id);
        r.secret_input = std::move(key);
        r.cloudflare_account_id = std::move(account);
        return verify_and_save_connector_credential(*broker, *database, services, std::move(r));
    }
    size_t stored() { return broker->list_credential_metadata(cr::CredentialOwnerScope::global())->size(); }

    FakeWebResearch rest;
    qm::testing::FakeCloudflare cloudflare{"good-key"};
    FakeMcpServer mcp;
    ConnectorKeyServices services;
};

TEST_F(ConnectorKeys, AWrongKeyIsRefusedAndNothingIsStored) {
    struct Case {
        const char* id;
        std::string refusal;  // for the key "bad-key-123"
        std::string finding, value;
    };
    const Case cases[] = {
        {"research.exa", "Exa 凭据无效或无权访问，请到设置中重新验证", "provider", "exa"},
        {"research.firecrawl", "Firecrawl 凭据无效或无权访问，请到设置中重新验证", "provider", "firecrawl"},
        {"connector.qcc", "企查查 API Key 无效或已失效（401），请检查后重新填写", "tool_count", "2"},
        {"connector.yuandian", "", "point_balance", "9"},
        {"browser.cloudflare", "Cloudflare API Token 无效或已失效", "account_id_source", "discovered"},
    };
    // Each round is refused first and accepted second, so the store grows by one per round and
    // `before` runs from 0 to 4.
    for (const auto& c : cases) {
        // The two scripted answers are used in turn: 401 for the bad key, then 200 for the good
        // one. The MCP services need no such script, since their handler compares the key itself.
        if (std::string_view(c.id) == "research.exa") rest.reply("POST /search", {{401, "{}"}, {200, R"({"results":[]})"}});
        if (std::string_view(c.id) == "research.firecrawl")
            rest.reply("GET /v2/team/credit-usage",
                       {{401, "{}"}, {200, R"({"success":true,"data":{"remainingCredits":500}})"}});
        if (std::string_view(c.id) == "browser.cloudflare")
            cloudflare.reply("/client/v4/user/tokens/verify",
                       {{401, "{}"}, {200, R"({"success":true,"result":{"status":"active"}})"}});
        const size_t before = stored();
        const auto refused = save(c.id, "  Bearer bad-key-123 ");
        ASSERT_FALSE(refused.has_value()) << c.id;
        // An empty refusal means the text is not pinned for this service; that the save fails and
        // that the key stays out of the text are still checked.
        if (!c.refusal.empty()) {
            EXPECT_EQ(refused.error(), c.refusal) << c.id;
        }
        EXPECT_EQ(refused.error().find("bad-key-123"), std::string::npos) << c.id << refused.error();
        EXPECT_EQ(stored(), before) << c.id << ": nothing is stored before the service accepts the key";

        const auto saved = save(c.id, " good-key ");
        ASSERT_TRUE(saved.has_value()) << c.id << saved.error();
        EXPECT_EQ((*saved)["provider_or_connector_id"], c.id);
        EXPECT_EQ((*saved)["state"], "valid");
        const Json& v = (*saved)["verification"];
        // A string is compared by its content and any other value by its JSON text: dump() would
        // put quotes around "exa", while the number 2 becomes "2".
        EXPECT_EQ(v[c.finding].is_string() ? v[c.finding].get<std::string>() : v[c.finding].dump(), c.value) << c.id;
        EXPECT_EQ(v["ok"], true);
    }
    EXPECT_EQ(stored(), 5u);
    // The key went out without the "Bearer " the lawyer pasted.
    for (const auto& seen : rest.take()) {
        // Only filled fields are compared, as a request need not carry both headers. Had the
        // pasted prefix survived, the value would read "Bearer Bearer bad-key-123".
        if (!seen.authorization.empty()) {
            EXPECT_TRUE(seen.authorization == "Bearer good-key" || seen.authorization == "Bearer bad-key-123")
                << seen.authorization;
        }
        if (!seen.api_key.empty()) {
            EXPECT_TRUE(seen.api_key == "good-key" || seen.api_key == "bad-key-123") << seen.api_key;
        }
    }
}

TEST_F(ConnectorKeys, CloudflareAccounts) {
    const auto given = save("browser.cloudflare", "good-key", std::string(kAccount));
    ASSERT_TRUE(given.has_value()) << given.error();
    EXPECT_EQ((*given)["verification"]["account_id"], "0123456789abcdef0123456789abcdef");
    EXPECT_EQ((*given)["verification"]["account_id_source"], "provided");
    for (const auto& seen : cloudflare.seen()) EXPECT_NE(seen.path, "/client/v4/accounts") << "a given id is not looked up";

    // The token still verifies here; the save fails because the listing names two accounts and the
    // caller chose none.
    cloudflare.reply("/client/v4/accounts", {{200, R"({"success":true,"result":[{"id":"a"},{"id":"b"}]})"}});
    const auto several = save("browser.cloudflare", "good-key");
    ASSERT_FALSE(several.has_value());
    EXPECT_EQ(several.error(), "cloudflare_account_discovery_multiple: 你的 Token 能访问多个账号，请手填要使用的 Account ID");
    const auto malformed = save("browser.cloudflare", "good-key", std::string("abc"));
    EXPECT_EQ(malformed.error(), "Cloudflare Account ID 应为 32 位十六进制字符");
    // The service answers 200 with success true, so only the status field tells that the token is
    // unusable.
    cloudflare.reply("/client/v4/user/tokens/verify", {{200, R"({"success":true,"result":{"status":"disabled"}})"}});
    EXPECT_EQ(save("browser.cloudflare", "good-key", std::string(kAccount)).error(),
              "Cloudflare API Token 未处于 active 状态");
    EXPECT_EQ(stored(), 1u);
}

TEST_F(ConnectorKeys, CommandChecksComeFirst) {
    ConnectorCredentialSave r;
    r.provider_or_connector_id = "research.exa";
    r.secret_input = "good-key";
    r.owner_scope = cr::CredentialOwnerScope::provider("research.exa");
    EXPECT_EQ(verify_and_save_connector_credential(*broker, *database, services, r).error(),
              "当前外部服务暂不支持在设置页验证");
    EXPECT_EQ(save("research.exa", " \t ").error(), "请先填写 API Key");
    EXPECT_EQ(save("connector.other", "k").error(), "当前外部服务暂不支持在设置页验证");
    EXPECT_EQ(verify_connector_secret(services, "research.other", "k", std::nullopt).error(),
              "外部服务 research.other 暂不支持在设置页验证");
    // The absence of recorded requests shows that the checks above run before any of these
    // services is called.
    EXPECT_TRUE(rest.take().empty());
    EXPECT_TRUE(mcp.seen().empty());
}

TEST_F(ConnectorKeys, KeySlots) {
    EXPECT_EQ(add_connector_credential_slot(*broker, *database, services, "research.exa", "good-key", "a").error(),
              "这个服务不支持多把 Key");
    const std::string long_label(25, 'x');
    EXPECT_EQ(add_connector_credential_slot(*broker, *database, services, "connector.qcc", "good-key", long_label).error(),
              "标签最多 24 个字");
    EXPECT_TRUE(mcp.seen().empty()) << "a refused label spends no verification";
    // A refused key takes no slot: the first pass of the loop below still expects exactly one.
    EXPECT_EQ(add_connector_credential_slot(*broker, *database, services, "connector.qcc", "wrong-key", "备用").error(),
              "企查查 API Key 无效或已失效（401），请检查后重新填写");
    // New slots go to the end, so key i sits at index i - 1; the size is asserted first because a
    // shorter list would make that index invalid. The same key is accepted ten times, so
    // duplicates are not refused.
    for (int i = 1; i <= 10; ++i) {
        auto slots = add_connector_credential_slot(*broker, *database, services, "connector.qcc", "good-key",
                                                   "第" + std::to_string(i) + "把");
        ASSERT_TRUE(slots.has_value()) << i << slots.error();
        ASSERT_EQ(slots->size(), static_cast<size_t>(i));
        EXPECT_EQ((*slots)[i - 1]["label"], "第" + std::to_string(i) + "把");
    }
    // The eleventh key is as good as the ten before it, so the count alone causes this refusal.
    EXPECT_EQ(add_connector_credential_slot(*broker, *database, services, "connector.qcc", "good-key", "多").error(),
              "最多保存 10 把 Key，请先删掉不用的");
}

}  // namespace
}  // namespace qm::verify
