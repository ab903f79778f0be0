/*
 * Runs the client against a fake HTTP service and compares the resulting sentences word for word.
 * A test sets a canned reply for a path, connects through the handshake, then sends a request and
 * looks at the value or error. Unless a test replaces its replies, the handshake succeeds at
 * corpus version v1, so later good answers must also say v1. Error mapping and redaction that need
 * no network are called directly.
 */
#include "law/law_source/nas_client.h"

#include <gtest/gtest.h>

#include "fakes/fake_law_service.h"
#include "law/law_db/reader.h"

namespace qm::law_source {
namespace {

using qm::testing::FakeLawService;
using Reply = FakeLawService::Reply;

const std::string kToken = "qmk_" + std::string(64, 'a');

// GoogleTest builds a new fixture for each test, so each one has its own fake with its own replies
// and hit counts.
class NasClientTest : public ::testing::Test {
protected:
    NasAddress address() { return *parse_nas_address(fake.base_url()); }
    std::expected<NasLawClient, LawDbError> connect(std::string token = kToken) {
        return connect_nas_law_client(address(), kLawSourceClientOptions, fixed_nas_token(std::move(token)));
    }
    // The message of a failed `law_exists` after a good handshake.
    std::string exists_error() {
        // Each call runs a new handshake, so /health and info must still answer well while
        // law_exists fails. ASSERT needs a void function, hence EXPECT and the explicit early
        // return.
        auto client = connect();
        EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().message());
        if (!client) return {};
        auto r = nas_request<bool>(*client, "/v1/law/law_exists", core::Json{{"law_name", "民法典"}});
        EXPECT_FALSE(r.has_value());
        return r ? std::string() : r.error().message();
    }
    // The parts are pasted in without JSON escaping, so neither may contain a quote or a
    // backslash.
    static std::string error_body(const std::string& code, const std::string& message) {
        return R"({"error":{"code":")" + code + R"(","message":")" + message + R"("}})";
    }
    FakeLawService fake;
};

TEST_F(NasClientTest, TheHandshakePinsTheCorpusAndSendsTheTokenOnlyWhenAuthorised) {
    fake.set("/v1/law/law_exists", {200, R"({"result":true,"corpus_version":"v1"})"});
    auto client = connect();
    ASSERT_TRUE(client.has_value()) << client.error().message();
    EXPECT_EQ(client->pinned_corpus_version, std::optional<std::string>("v1"));
    EXPECT_EQ(client->info.corpus_version, std::optional<std::string>("v1"));
    EXPECT_EQ(fake.last_authorization(), "Bearer " + kToken);
    EXPECT_EQ(nas_request<bool>(*client, "/v1/law/law_exists", core::Json{{"law_name", "x"}}), true);

    // The client still holds v1 from the handshake, so even a readable true is refused when it
    // comes from v2.
    fake.set("/v1/law/law_exists", {200, R"({"result":true,"corpus_version":"v2"})"});
    auto changed = nas_request<bool>(*client, "/v1/law/law_exists", core::Json{{"law_name", "x"}});
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().code, "corpus_changed");
    EXPECT_EQ(changed.error().message(), "NAS 法条库已更新，请重试");

    // A blank token stops every authorised request before it is sent.
    const int sent = fake.hits("/v1/law/info");
    // /health carries no token, so this handshake gets past it and stops at info, the first
    // authorised request.
    auto blank = connect("   ");
    ASSERT_FALSE(blank.has_value());
    EXPECT_EQ(blank.error().message(), "尚未设置 NAS 令牌");
    EXPECT_EQ(fake.hits("/v1/law/info"), sent);
}

TEST_F(NasClientTest, TheHandshakeRefusesWhatIsNotOurService) {
    // A wrong protocol number gets a sentence naming both numbers, while a missing or repeated
    // ready makes the whole reply unreadable, even though both copies say true.
    const std::pair<Reply, std::string> cases[] = {
        {{200, R"({"protocol":2,"ready":true})"}, "NAS 服务版本与卷宗台不匹配：服务 2，卷宗台 1"},
        {{200, R"({"protocol":1,"ready":false})"},
         "NAS 法条服务在线，但法条库还没就绪（服务端找不到或打不开法条库文件，或法条库正在更新）"},
        {{200, R"({"protocol":1})"}, "这个地址不像是卷宗台的 NAS 法条服务（/health 的回执读不懂）"},
        {{200, R"({"protocol":1,"ready":true,"ready":true})"}, "这个地址不像是卷宗台的 NAS 法条服务（/health 的回执读不懂）"},
        {{301, "", {{"Location", "/elsewhere"}}},
         "NAS 地址发生了跳转，卷宗台不会跟随跳转；请把地址改成最终的 https:// 地址"},
        {{503, "down"}, "NAS 法条服务连不上：网关返回 HTTP 503"},
    };
    for (const auto& [reply, message] : cases) {
        fake.set("/health", reply);
        auto client = connect();
        ASSERT_FALSE(client.has_value()) << message;
        EXPECT_EQ(client.error().message(), message);
    }
    EXPECT_EQ(fake.hits("/elsewhere"), 0);  // the redirect was not followed
    // Each case above fails at /health, so info, which would carry the token, is not asked.
    EXPECT_EQ(fake.hits("/v1/law/info"), 0);
}

TEST_F(NasClientTest, StatusAndErrorCodesBecomeTheirSentences) {
    // The error code refines the status: 429 has one sentence for banned, one for
    // too_many_concurrent and a general one for an empty object. A 504 with the code timeout is
    // the service's own answer, while a bare 504 is taken as the gateway's.
    const std::pair<Reply, std::string> cases[] = {
        {{401, error_body("unauthorized", "bad token")}, "NAS 令牌无效或已吊销"},
        {{429, error_body("banned", "x")}, "NAS 令牌无效或已吊销（这台电脑的来源地址已被暂时封禁，请稍后再试）"},
        {{429, error_body("too_many_concurrent", "x")}, "NAS 正在处理其它请求，请稍后再试"},
        {{429, "{}"}, "NAS 法条服务繁忙，请稍后再试"},
        {{503, error_body("law_db_unavailable", "法条库正在更新")}, "NAS 法条库正在更新"},
        {{503, error_body("law_db_unavailable", "")}, "NAS "},
        {{504, error_body("timeout", "x")}, "NAS 查询超时，可稍后再试或换个更具体的说法"},
        {{504, "{}"}, "NAS 法条服务连不上：网关返回 HTTP 504"},
        {{400, error_body("invalid_input", "")}, "参数不合法"},
        {{400, "{}"}, "NAS 法条服务无法理解卷宗台的请求（服务版本可能与卷宗台不匹配）"},
        {{409, error_body("corpus_changed", "x")}, "NAS 法条库已更新，请重试"},
        {{500, error_body("query_failed", "x")}, "NAS 法条库查询失败"},
        {{501, "{}"}, "NAS 法条服务内部错误（HTTP 501）"},
        {{418, "{}"}, "NAS 法条服务返回了意外的状态（HTTP 418）"},
        {{302, "", {{"Location", "/v1/law/info"}}},
         "NAS 地址发生了跳转，卷宗台不会跟随跳转；请把地址改成最终的 https:// 地址"},
        {{200, R"({"result":"yes","corpus_version":"v1"})"}, "NAS 返回的内容读不懂（服务版本可能与卷宗台不匹配）"},
    };
    for (const auto& [reply, message] : cases) {
        fake.set("/v1/law/law_exists", reply);
        EXPECT_EQ(exists_error(), message) << reply.status << " " << reply.body;
    }
    // Called directly because nas_request is not semantic by default; the flag swaps the sentences
    // for a timeout and for a busy service.
    EXPECT_EQ(law_client_error_from_http(504, error_body("timeout", "x"), true, {}).message(),
              "NAS 语义检索超时，请稍后再试");
    EXPECT_EQ(law_client_error_from_http(429, "{}", true, {}).message(), "NAS 语义检索繁忙，请稍后再试");
}

TEST(NasTransportErrors, ATimeOutIsMarkedBesideItsSentence) {
    // The two flags choose the lead, and with neither set the general one is used. Each lead stops
    // at the opening bracket, so the check doesn't depend on the detail that follows.
    const struct {
        const char* what;
        bool timed_out, connect_failed;
        const char* lead;
    } cases[] = {
        {"timed out", true, false, "NAS 法条服务连不上：请求超时（"},
        {"not connected", false, true, "NAS 法条服务连不上：无法建立连接（"},
        {"failed otherwise", false, false, "NAS 法条服务连不上：请求失败（"},
    };
    for (const auto& c : cases) {
        core::HttpError transport;
        transport.timed_out = c.timed_out;
        transport.connect_failed = c.connect_failed;
        transport.sources = {"operation timed out"};
        const LawDbError e = law_client_error_from_transport(transport, {});
        EXPECT_EQ(e.code, "unreachable") << c.what;
        EXPECT_EQ(e.timed_out, c.timed_out) << c.what;
        EXPECT_TRUE(e.message().starts_with(c.lead)) << c.what << ": " << e.message();
    }
}

TEST_F(NasClientTest, AnswersAreBoundedAtFourMebibytes) {
    const std::string head = R"({"result":true,"corpus_version":"v1"})";
    const std::size_t limit = 4 * 1024 * 1024;
    // Trailing spaces are valid JSON whitespace, so the padding changes only the size: 37 bytes of
    // head plus 4,194,267 spaces make exactly 4,194,304 bytes, which is still accepted. One space
    // more is refused below.
    fake.set("/v1/law/law_exists", {200, head + std::string(limit - head.size(), ' ')});
    auto client = connect();
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(nas_request<bool>(*client, "/v1/law/law_exists", core::Json::object()), true);
    fake.set("/v1/law/law_exists", {200, head + std::string(limit - head.size() + 1, ' ')});
    EXPECT_EQ(exists_error(), "NAS 响应过大，请缩小查询范围");
}

TEST_F(NasClientTest, BatchAnswersKeepItemErrorsAndRefuseAWrongCount) {
    auto client = connect();
    ASSERT_TRUE(client.has_value());
    const core::Json items = core::Json::array({core::Json{{"law_name", "a"}, {"article_number", "第一条"}},
                                                core::Json{{"law_name", "a"}, {"article_number", "x"}},
                                                core::Json{{"law_name", "a"}, {"article_number", "第三条"}}});
    // The status is 200 and the envelope is good, so the failures sit inside the items: the bad
    // article number stays an invalid input, and busy gets the same sentence as a bare 429.
    fake.set("/v1/law/batch/article_identities",
             {200, R"({"result":{"results":[{"ok":true,"value":[]},{"ok":false,"error":{"code":"invalid_input","message":"条号无法解析"}},{"ok":false,"error":{"code":"busy","message":"x"}}]},"corpus_version":"v1"})"});
    auto three = nas_batch_request<std::vector<law_db::ArticleIdentity>>(*client, "article_identities", items);
    ASSERT_TRUE(three.has_value()) << three.error().message();
    ASSERT_EQ(three->size(), 3u);
    EXPECT_TRUE((*three)[0].has_value());
    EXPECT_EQ((*three)[1].error().kind, LawDbError::Kind::InvalidInput);
    EXPECT_EQ((*three)[2].error().message(), "NAS 法条服务繁忙，请稍后再试");

    // These results carry no key of their item, only a position, so two results for three items
    // can't be assigned and the whole batch is an error.
    fake.set("/v1/law/batch/article_identities",
             {200, R"({"result":{"results":[{"ok":true,"value":[]},{"ok":true,"value":[]}]},"corpus_version":"v1"})"});
    auto two = nas_batch_request<std::vector<law_db::ArticleIdentity>>(*client, "article_identities", items);
    ASSERT_FALSE(two.has_value());
    EXPECT_EQ(two.error().message(), "NAS 返回的批量结果与请求的项数不一致（服务版本可能与卷宗台不匹配）");
}

TEST_F(NasClientTest, AddressAndTokenNeverReachAMessage) {
    const std::string host_port = "127.0.0.1:" + std::to_string(fake.port());
    fake.set("/v1/law/law_exists",
             {503, error_body("law_db_unavailable", "HTTP://" + host_port + "/x 拒绝了 " + kToken + " 与 127.0.0.1")});
    EXPECT_EQ(exists_error(), "NAS <已隐去>/x 拒绝了 <已隐去> 与 <已隐去>");

    // An IPv6 host may appear in brackets beside a port or bare on its own, so both forms must be
    // covered. No request is sent here, which is why a null token source will do.
    auto v6 = parse_nas_address("http://[fd00::1]:8443");
    auto client = build_nas_law_client(*v6, kLawSourceClientOptions, nullptr);
    const auto terms = nas_redaction_terms(*client, std::nullopt);
    EXPECT_EQ(redact_nas_text(terms, "到 [fd00::1]:8443 和 FD00::1 失败"), "到 <已隐去> 和 <已隐去> 失败");

    // A refused connection names neither.
    fake.stop();
    auto refused = connect();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "unreachable");
    EXPECT_FALSE(refused.error().timed_out);
    EXPECT_TRUE(refused.error().message().starts_with("NAS 法条服务连不上：无法建立连接（")) << refused.error().message();
    EXPECT_EQ(refused.error().message().find("127.0.0.1"), std::string::npos) << refused.error().message();
}

}  // namespace
}  // namespace qm::law_source
