/*
 * Checks the sign-in's building blocks one at a time, then the whole flow against a local HTTP
 * server in the service's role and a thread in the browser's role. One fixture wires both into the
 * options; its server handlers and browser thread read the fixture's members when they run, so a
 * test steers a sign-in by changing those members before the call. The browser thread must be
 * joined before the next sign-in starts another, which the `login` helper does. A derived fixture
 * skips the browser: it writes a token record with a chosen expiry straight into the vault, asks
 * for an access token, then compares the answer, the number of token requests and what the vault
 * holds.
 */
#include "foundation/credentials/dingtalk_auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "foundation/core/json.h"
#include "foundation/credentials/credential_service_test_support.h"
#include "foundation/credentials/credential_service_url.h"

namespace qm::credentials {
namespace {

using testing::CredentialServiceTest;
using testing::FakeServer;

// A callback without a query still counts as a callback and gives an empty list, while a different
// method, a different path or a request line with no target gives none. Callers must keep those
// two results apart.
TEST(MinutesPieces, CallbackRequestParsing) {
    // The query mixes an escaped space, a repeated name and a bare `x` without "=", none of which
    // may make the parse fail.
    auto p = parse_callback_request("GET /callback?code=a%20b&state=s1&state=s2&x HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(callback_param(*p, "code"), std::optional<std::string>("a b"));
    EXPECT_EQ(callback_param(*p, "state"), std::optional<std::string>("s1"));  // the first one counts
    EXPECT_TRUE(parse_callback_request("GET /callback HTTP/1.1\r\n")->empty());
    EXPECT_FALSE(parse_callback_request("POST /callback?code=1 HTTP/1.1\r\n").has_value());
    EXPECT_FALSE(parse_callback_request("GET /favicon.ico HTTP/1.1\r\n").has_value());
    EXPECT_FALSE(parse_callback_request("GET\r\n").has_value());
}

TEST(MinutesPieces, CallbackPagesAreWholeResponses) {
    for (const auto& [success, message] : {std::pair{true, "授权成功，可以关闭这个页面，回到卷宗台。"},
                                           std::pair{false, "授权没有完成，请回到卷宗台查看提示。"}}) {
        // The page is rebuilt here by hand so the whole response can be compared byte for byte.
        // `body.size()` counts UTF-8 bytes, not characters, which is what Content-Length needs for
        // the Chinese text.
        const std::string body = std::string("<!doctype html><meta charset=\"utf-8\"><title>卷宗台</title>"
                                             "<p style=\"font:16px -apple-system,sans-serif;margin:48px\">") +
                                 message + "</p>";
        EXPECT_EQ(callback_page_response(success),
                  "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    }
}

TEST(MinutesPieces, PkceAndTokens) {
    // RFC 7636, appendix B.
    EXPECT_EQ(pkce_s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    auto verifier = random_url_token(48);
    ASSERT_TRUE(verifier.has_value());
    // Base64url turns 3 bytes into 4 characters: 48 bytes give 64 and 24 give 32. RFC 7636 asks
    // for a verifier of 43 to 128 characters, so 64 fits.
    EXPECT_EQ(verifier->size(), 64u);
    EXPECT_EQ(random_url_token(24)->size(), 32u);
    EXPECT_EQ(verifier->find_first_of("+/="), std::string::npos);
}

TEST(MinutesPieces, TokenRecordLifetimes) {
    // The clock is passed in, so the expiry can be compared to the exact second.
    core::ManualClock clock;
    const int64_t now = core::unix_seconds(clock.now());
    struct Case {
        std::optional<int64_t> expires_in;
        int64_t lifetime;
    };
    // A missing lifetime counts as 3600 s, and a given one is raised to at least 60 s: 30, 0 and
    // -5 all become 60, while 61 stays 61.
    for (const Case c : {Case{std::nullopt, 3600}, Case{30, 60}, Case{0, 60}, Case{-5, 60}, Case{61, 61}}) {
        MinutesTokenResponse r{"at", std::nullopt, c.expires_in, std::nullopt};
        EXPECT_EQ(build_minutes_token_record(r, "cid", std::nullopt, clock).expires_at, now + c.lifetime);
    }
    // The answer below brings no refresh token, so the earlier record's "rt" has to be carried
    // over; otherwise the next renewal would have nothing to send.
    MinutesTokenRecord earlier{"old", "old-at", "rt", 1, "scope-old"};
    auto renewed = build_minutes_token_record({"new-at", std::nullopt, 100, std::nullopt}, "cid", earlier, clock);
    EXPECT_EQ(renewed.refresh_token, std::optional<std::string>("rt"));
    EXPECT_EQ(minutes_token_record_json({"c", "a", std::nullopt, 5, std::nullopt}),
              R"({"client_id":"c","access_token":"a","refresh_token":null,"expires_at":5,"scope":null})");
    EXPECT_EQ(http_status_text(201), "201 Created");
    EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

TEST(MinutesPieces, EndpointsStayOnTheServiceHost) {
    MinutesAuthOptions o;
    // Another port on the right host is accepted, but plain http on that same host is refused.
    // Text that is no address at all gets a different message from one that points elsewhere.
    EXPECT_TRUE(check_minutes_endpoint("https://mcp.dingtalk.com:8443/oauth/token", o).has_value());
    EXPECT_EQ(check_minutes_endpoint("http://mcp.dingtalk.com/oauth/token", o).error(),
              "钉钉听记授权端点不在预期域名下，已拒绝");
    EXPECT_EQ(check_minutes_endpoint("https://evil.example/oauth/token", o).error(),
              "钉钉听记授权端点不在预期域名下，已拒绝");
    EXPECT_EQ(check_minutes_endpoint("::", o).error(), "钉钉听记授权端点无效");
}

// The service's authorisation server, and a browser that visits the
// loopback callback as told.
class MinutesLoginTest : public CredentialServiceTest {
protected:
    void SetUp() override {
        CredentialServiceTest::SetUp();
        auto& s = fake.server();
        // The handlers look up status and body for each request, so a test can change the answers
        // between two sign-ins without restarting the server.
        s.Get("/.well-known/oauth-authorization-server", [this](const httplib::Request&, httplib::Response& res) {
            res.status = metadata_status;
            res.set_content(metadata(), "application/json");
        });
        s.Post("/register", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu);
            // Parsing with exceptions off turns a malformed body into a discarded value instead of
            // throwing inside the server's handler.
            registration = core::Json::parse(req.body, nullptr, false);
            res.status = register_status;
            res.set_content(register_body, "application/json");
        });
        s.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu);
            token_form = parse_form_pairs(req.body);
            ++token_calls;
            res.status = token_status;
            res.set_content(token_body, "application/json");
        });
        fake.start();
        options.service_base = fake.url();
        options.browser_wait = std::chrono::milliseconds(3000);
        options.read_timeout = std::chrono::milliseconds(1000);
        // Stands in for the system browser: it takes the state and the redirect address out of the
        // authorisation URL and returns at once. The visits run on their own thread because the
        // sign-in is the caller here and must get control back before it can wait for the
        // callback.
        options.open_browser = [this](std::string_view url) -> std::expected<void, std::string> {
            auto parsed = parse_service_url(url);
            if (!parsed || !parsed->query) return std::unexpected(std::string("bad url"));
            auto q = parse_form_pairs(*parsed->query);
            std::string state, redirect;
            for (auto& [k, v] : q) {
                if (k == "state") state = v;
                if (k == "redirect_uri") redirect = v;
                if (k == "code_challenge_method") method = v;
            }
            // The loopback port is taken from `redirect_uri`, so the visits reach whatever port
            // the sign-in named there.
            auto target = parse_service_url(redirect);
            browser = std::thread([this, state, port = std::stoi(*target->port)] {
                httplib::Client c("127.0.0.1", port);
                for (const auto& visit : visits) {
                    std::string path = visit;
                    // A test cannot know the state beforehand, so its paths carry a placeholder of
                    // 7 characters that is swapped for the real value here. A path without it is
                    // sent as it stands, which is how a wrong state is tried.
                    auto at = path.find("{state}");
                    if (at != std::string::npos) path.replace(at, 7, state);
                    auto res = c.Get(path.c_str());
                    std::lock_guard lock(mu);
                    // Each entry is the status, a space and the body, as in "404 …", or "none"
                    // when no response came back.
                    pages.push_back(res ? std::to_string(res->status) + " " + res->body : "none");
                }
            });
            return {};
        };
    }
    // Destroying a joinable `std::thread` ends the process, and the thread uses members declared
    // after it, which are destroyed before it. It therefore has to finish here.
    void TearDown() override {
        if (browser.joinable()) browser.join();
    }
    // Built per request from the running server's address. A non-empty `token_endpoint` replaces
    // only that one address, to try an endpoint on a foreign host.
    std::string metadata() {
        return core::Json{{"authorization_endpoint", fake.url() + "/authorize"},
                          {"token_endpoint", token_endpoint.empty() ? fake.url() + "/token" : token_endpoint},
                          {"registration_endpoint", fake.url() + "/register"}}
            .dump();
    }
    // Joining after the call makes `pages` complete before a test reads it, and frees `browser`
    // for the next sign-in: assigning to a thread that is still joinable would end the process.
    std::expected<core::Json, std::string> login() {
        auto r = dingtalk_minutes_login(*broker, options);
        if (browser.joinable()) browser.join();
        return r;
    }
    // A failed lookup and a missing credential both come back as none.
    std::optional<CredentialMetadata> current() {
        const CredentialKind kinds[] = {CredentialKind::oauth_refresh_token};
        auto r = broker->resolve_canonical_credential(CredentialOwnerScope::global(), kMinutesConnectorId, kinds);
        return r ? *r : std::nullopt;
    }

    FakeServer fake;
    MinutesAuthOptions options;
    std::thread browser;
    // Held by the server's and the browser's threads while they record what they saw.
    std::mutex mu;
    int metadata_status = 200;
    int register_status = 201;
    std::string register_body = R"({"client_id":"cid-1"})";
    std::string token_body = R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":7200,"scope":"qwennote:read"})";
    int token_status = 200;
    int token_calls = 0;
    std::string token_endpoint;
    // By default two visits that must not end the wait come before the one that does: a path other
    // than the callback, and a callback whose state does not match.
    std::vector<std::string> visits = {"/favicon.ico", "/callback?state=wrong&code=x", "/callback?code=the-code&state={state}"};
    std::vector<std::string> pages;
    std::string method;
    core::Json registration;
    std::vector<std::pair<std::string, std::string>> token_form;
};

TEST_F(MinutesLoginTest, FullSignInSavesTheTokenRecord) {
    auto r = login();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ((*r)["connected"], true);
    EXPECT_TRUE((*r)["verified_at"].is_string());
    // Three answered visits show that the sign-in went on listening after the first two. The
    // unknown path got a 404 and the wrong state got the failure page.
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_TRUE(pages[0].starts_with("404"));
    EXPECT_NE(pages[1].find("授权没有完成"), std::string::npos);
    EXPECT_NE(pages[2].find("授权成功"), std::string::npos);
    EXPECT_EQ(method, "S256");
    EXPECT_EQ(registration["client_name"], "卷宗台");
    EXPECT_EQ(registration["token_endpoint_auth_method"], "none");
    auto find = [&](std::string_view k) {
        for (auto& [key, v] : token_form)
            if (key == k) return v;
        return std::string();
    };
    EXPECT_EQ(find("grant_type"), "authorization_code");
    EXPECT_EQ(find("code"), "the-code");
    // The resource sent with the token request is the service base followed by "/mcp".
    EXPECT_EQ(find("resource"), fake.url() + "/mcp");
    EXPECT_EQ(find("code_verifier").size(), 64u);
    EXPECT_TRUE(logged("[dingtalk-minutes] login succeeded"));

    const auto first = current();
    ASSERT_TRUE(first.has_value());
    // Again while valid: same handle, next revision. After a sign-out: a new handle.
    ASSERT_TRUE(login().has_value());
    EXPECT_EQ(current()->handle, first->handle);
    EXPECT_EQ(current()->revision, first->revision + 1);
    auto out = dingtalk_minutes_logout(*broker);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ((*out)["connected"], false);
    ASSERT_TRUE(login().has_value());
    EXPECT_NE(current()->handle, first->handle);
}

TEST_F(MinutesLoginTest, CallbackOutcomesWithoutACode) {
    struct Case {
        std::string visit;
        std::string message;
    };
    // Every visit carries the right state, so each one ends the wait. `access_denied` has its own
    // sentence, any other code is appended to the general one, and with neither code nor error the
    // general sentence stands alone. Where `error` is repeated the first value is reported:
    // `server_error`, not `x`.
    const Case cases[] = {
        {"/callback?state={state}&error=access_denied", "你在钉钉授权页点了拒绝，没有登录"},
        {"/callback?state={state}&error=server_error&error=x", "钉钉授权失败：server_error"},
        {"/callback?state={state}", "钉钉授权失败"},
    };
    for (const auto& c : cases) {
        visits = {c.visit};
        EXPECT_EQ(login().error(), c.message);
    }
    // None of these sign-ins reached the save, so the vault is still empty.
    EXPECT_FALSE(current().has_value());
}

TEST_F(MinutesLoginTest, ServerAnswersThatEndTheSignInEarly) {
    register_status = 400;  // the status is not examined
    register_body = R"({"client_id":"cid-400"})";
    visits = {"/callback?code=c&state={state}"};
    EXPECT_TRUE(login().has_value());

    register_status = 201;
    // The client id must be a string. With the number 7 the registration fails, and the message
    // quotes the HTTP status even though it is a success code.
    register_body = R"({"client_id":7})";
    EXPECT_EQ(login().error(), "注册登录客户端失败（HTTP 201 Created）");

    // `register_body` is still the unusable one, so getting the endpoint's error here also shows
    // that the endpoints are checked before the client is registered.
    token_endpoint = "http://evil.example/token";
    EXPECT_EQ(login().error(), "钉钉听记授权端点不在预期域名下，已拒绝");
    token_endpoint.clear();

    metadata_status = 503;
    EXPECT_EQ(login().error(), "钉钉听记授权服务返回 HTTP 503 Service Unavailable");
    EXPECT_TRUE(logged("[dingtalk-minutes] login failed: 钉钉听记授权服务返回 HTTP 503"));
}

TEST_F(MinutesLoginTest, TimerAndCancelEndTheWait) {
    // With no visits the browser thread finishes without calling back, leaving the timer as the
    // only way out. The message speaks of 5 minutes whatever `browser_wait` is; here the wait is
    // 200 ms.
    visits.clear();
    options.browser_wait = std::chrono::milliseconds(200);
    EXPECT_EQ(login().error(), "等了 5 分钟没收到浏览器授权，已取消；请重新点「登录」");

    std::atomic<int> generation{0};
    options.browser_wait = std::chrono::milliseconds(5000);
    // The generation is noted when the wait begins, and the returned check compares against that
    // copy, so a cancel raised earlier does not count. Here `at` is 0, the counter becomes 1 about
    // 100 ms later, and 1 != 0 ends the wait.
    options.watch_cancel = [&] {
        const int at = generation.load();
        return std::function<bool()>([&generation, at] { return generation.load() != at; });
    };
    options.open_browser = [&](std::string_view) -> std::expected<void, std::string> {
        browser = std::thread([&] {
            // The pause lets the wait begin first. If the counter moved before the starting value
            // was noted, the cancel would go unseen and the 5 s timer would end the wait with the
            // other message.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            generation.fetch_add(1);
        });
        return {};
    };
    EXPECT_EQ(login().error(), "已取消登录");
}

TEST_F(MinutesLoginTest, SecondSignInIsRefusedWhileTheFirstWaits) {
    visits.clear();
    // The first sign-in waits 600 ms and the second comes after 200 ms, while the first is still
    // waiting. The first then ends by its timer, and its result is not looked at.
    options.browser_wait = std::chrono::milliseconds(600);
    std::thread first([&] { (void)dingtalk_minutes_login(*broker, options); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    MinutesAuthOptions other = options;
    // The second sign-in gets an opener of its own because the fixture's one assigns `browser`,
    // which the first sign-in has already set and nobody has joined yet.
    other.open_browser = [](std::string_view) -> std::expected<void, std::string> { return {}; };
    EXPECT_EQ(dingtalk_minutes_login(*broker, other).error(),
              "已经有一个登录在进行，请先在浏览器里完成，或点「取消」");
    first.join();
}

TEST_F(MinutesLoginTest, SignOutLeavesAnInvalidCredentialAlone) {
    const auto m = save(kMinutesConnectorId, "{}", true, CredentialOwnerScope::global(), CredentialKind::oauth_refresh_token);
    // A credential already marked for reconnecting counts as signed out: the command answers
    // `connected: false` and leaves that state in place.
    ASSERT_TRUE(broker->mark_reconnect_required(m.handle, m.revision).has_value());
    auto out = dingtalk_minutes_logout(*broker);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ((*out)["connected"], false);
    EXPECT_EQ(get(m.handle)->state, CredentialState::reconnect_required);
}

// The renewal: the stored record, the token endpoint's answers, and what the vault holds afterwards.
class MinutesTokenTest : public MinutesLoginTest {
protected:
    // Over the one credential of the test, so the vault never holds two.
    CredentialMetadata store_record(const MinutesTokenRecord& r) { return store_text(minutes_token_record_json(r)); }
    // Takes raw text so that a test can also store a record with members missing. The first call
    // creates the credential; later ones replace its secret under the same handle, and the save is
    // conditional on the revision just read.
    CredentialMetadata store_text(const std::string& json) {
        auto existing = current();
        if (!existing) {
            return save(kMinutesConnectorId, json, true, CredentialOwnerScope::global(),
                        CredentialKind::oauth_refresh_token);
        }
        BrokerSaveRequest s;
        s.owner_scope = CredentialOwnerScope::global();
        s.provider_or_connector_id = std::string(kMinutesConnectorId);
        s.kind = CredentialKind::oauth_refresh_token;
        s.handle = existing->handle;
        s.secret = SecretBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
        auto saved = broker->save_verified_credential_cas(std::move(s), existing->revision);
        EXPECT_TRUE(saved.has_value()) << saved.error().text();
        // A failed save is reported by the expectation above, and the test goes on with an empty
        // metadata value.
        return saved.value_or(CredentialMetadata{});
    }
    // None when there is no credential or its text is not a JSON object. Missing members are read
    // as empty or 0, and a null refresh token or scope stays absent.
    std::optional<MinutesTokenRecord> stored_record() {
        auto m = current();
        if (!m) return std::nullopt;
        auto text = secret_text(*m);
        auto doc = core::Json::parse(text, nullptr, false);
        if (!doc.is_object()) return std::nullopt;
        MinutesTokenRecord r;
        r.client_id = doc.value("client_id", "");
        r.access_token = doc.value("access_token", "");
        if (doc["refresh_token"].is_string()) r.refresh_token = doc["refresh_token"].get<std::string>();
        r.expires_at = doc.value("expires_at", int64_t{0});
        if (doc["scope"].is_string()) r.scope = doc["scope"].get<std::string>();
        return r;
    }
    // Reads the secret through a lease, using one and the same binding to issue and to consume it.
    // Any failure gives an empty text, which `stored_record` turns into none.
    std::string secret_text(const CredentialMetadata& m) {
        SecretLeaseBinding b;
        b.provider_or_connector_id = m.provider_or_connector_id;
        b.deadline = core::system_clock_instance().steady_now() + std::chrono::seconds(30);
        b.handle = m.handle.text();
        b.revision = m.revision;
        auto lease = broker->issue_secret_lease(b);
        if (!lease) return {};
        auto t = consume_secret_lease(*lease, b, [](std::span<const std::uint8_t> bytes) {
            return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        });
        return t.value_or("");
    }
    int64_t now() const { return core::unix_seconds(core::system_clock_instance().now()); }
};

// The wall time stands still during one call, so that a token with 61 s left does not turn into one with 60 s
// when a second passes between storing it and asking for it.
class StillWallClock final : public core::Clock {
public:
    core::SystemTime now() const override { return wall; }
    // Only the wall time is frozen. The steady time keeps running, so that deadlines measured with
    // it can still pass.
    core::SteadyTime steady_now() const override { return core::system_clock_instance().steady_now(); }
    core::SystemTime wall = core::system_clock_instance().now();
};

TEST_F(MinutesTokenTest, FreshTokensAreUsedAndDueOnesRenewed) {
    token_body = R"({"access_token":"at-new","expires_in":7200})";
    struct Case {
        const char* name;
        int64_t left;  // seconds the stored token has left
        bool force;
        const char* answer;
        int token_calls;
    };
    // The limit is 60 s: a token with 61 s left is answered from the vault without a request, one
    // with 59 s left is renewed, and `force` renews even with an hour left.
    const Case cases[] = {
        {"61 s left", 61, false, "at-old", 0},
        {"59 s left", 59, false, "at-new", 1},
        {"forced while fresh", 3600, true, "at-new", 1},
    };
    for (const auto& c : cases) {
        token_calls = 0;
        const StillWallClock clock;
        const int64_t at = core::unix_seconds(clock.wall);
        const auto m = store_record({"cid-1", "at-old", "rt-old", at + c.left, "qwennote:read"});
        auto token = minutes_access_token(*broker, c.force, options, clock);
        ASSERT_TRUE(token.has_value()) << c.name << ": " << token.error().text();
        EXPECT_EQ(*token, c.answer) << c.name;
        EXPECT_EQ(token_calls, c.token_calls) << c.name;
        // Without a renewal there was no token request, so there is no form or new record to
        // examine.
        if (c.token_calls == 0) continue;
        auto form = [&](std::string_view k) { return callback_param(token_form, k).value_or(""); };
        EXPECT_EQ(form("grant_type"), "refresh_token") << c.name;
        EXPECT_EQ(form("refresh_token"), "rt-old") << c.name;
        EXPECT_EQ(form("client_id"), "cid-1") << c.name;
        EXPECT_EQ(form("resource"), fake.url() + "/mcp") << c.name;
        // Replaced in place; a renewal without a new refresh token or scope keeps the old ones.
        EXPECT_EQ(current()->handle, m.handle) << c.name;
        EXPECT_EQ(current()->state, CredentialState::valid) << c.name;
        auto r = stored_record();
        ASSERT_TRUE(r.has_value()) << c.name;
        EXPECT_EQ(r->access_token, "at-new") << c.name;
        EXPECT_EQ(r->refresh_token, std::optional<std::string>("rt-old")) << c.name;
        EXPECT_EQ(r->scope, std::optional<std::string>("qwennote:read")) << c.name;
        // The new expiry counts from the moment of renewal, not from the old expiry: with 59 s
        // left it is `at + 7200`, not `at + 7259`.
        EXPECT_EQ(r->expires_at, at + 7200) << c.name;
    }
}

TEST_F(MinutesTokenTest, RefusedRenewalsForgetTheSignInOthersKeepIt) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        bool refresh_token;
        std::string error;  // empty: not signed in any more
    };
    // A 400, a 401 or a missing refresh token means the sign-in cannot be renewed. A 503 or an
    // unreadable body may pass, so the sign-in is kept for a later try.
    const Case cases[] = {
        {"401", 401, "{}", true, ""},
        {"400", 400, "{}", true, ""},
        {"no refresh token", 200, "{}", false, ""},
        {"503", 503, "{}", true, "钉钉 AI 听记暂时不可用：续期失败（HTTP 503 Service Unavailable）"},
        {"unreadable answer", 200, "not json", true, "钉钉 AI 听记暂时不可用：续期回包无法解析"},
    };
    for (const auto& c : cases) {
        token_status = c.status;
        token_body = c.body;
        token_calls = 0;
        std::optional<std::string> rt;
        if (c.refresh_token) rt = "rt-old";
        // Expired 10 s ago, so each case has to attempt a renewal.
        const auto m = store_record({"cid-1", "at-old", rt, now() - 10, std::nullopt});
        auto token = minutes_access_token(*broker, false, options);
        ASSERT_FALSE(token.has_value()) << c.name;
        // Without a refresh token the refusal is decided locally, and the server sees no request.
        EXPECT_EQ(token_calls, c.refresh_token ? 1 : 0) << c.name;
        auto status = load_minutes_status(*broker);
        ASSERT_TRUE(status.has_value()) << c.name;
        if (c.error.empty()) {
            EXPECT_EQ(token.error().text(), kMinutesNotLoggedInText) << c.name;
            EXPECT_EQ((*status)["connected"], false) << c.name;
            // Asking again still fails, so the sign-in is gone from the vault and not just refused
            // for one call.
            EXPECT_FALSE(minutes_access_token(*broker, false, options).has_value()) << c.name;
        } else {
            EXPECT_EQ(token.error().text(), c.error) << c.name;
            EXPECT_EQ((*status)["connected"], true) << c.name;
            // An unchanged revision shows that the failed renewal wrote nothing, and the old
            // access token is still there.
            EXPECT_EQ(current()->revision, m.revision) << c.name;
            EXPECT_EQ(stored_record()->access_token, "at-old") << c.name;
        }
    }
}

TEST_F(MinutesTokenTest, NoUsableRecordIsNotSignedIn) {
    EXPECT_EQ(minutes_access_token(*broker, false, options).error().text(), kMinutesNotLoggedInText);
    // The token has an hour left, so it is the sign-out alone that makes it unusable.
    store_record({"cid", "at", "rt", now() + 3600, std::nullopt});
    ASSERT_TRUE(dingtalk_minutes_logout(*broker).has_value());
    EXPECT_EQ(minutes_access_token(*broker, false, options).error().kind, MinutesError::Kind::not_logged_in);
    store_text(R"({"client_id":"c","access_token":"at"})");  // no expiry
    EXPECT_EQ(minutes_access_token(*broker, false, options).error().kind, MinutesError::Kind::not_logged_in);
    // None of the three situations, nothing stored, signed out or a record without an expiry,
    // leads to a token request.
    EXPECT_EQ(token_calls, 0);
}

TEST_F(MinutesTokenTest, ConcurrentCallersRenewOnce) {
    token_body = R"({"access_token":"at-new","refresh_token":"rt-new","expires_in":7200})";
    // The token is already expired, so all four callers find it due. One renews it under
    // `minutes_token_lock`; the others must then answer with the token it stored and send no
    // request of their own.
    store_record({"cid-1", "at-old", "rt-old", now() - 10, std::nullopt});
    // Sized before the threads start and never resized, so the element each thread writes through
    // its reference stays in place.
    std::vector<std::string> answers(4);
    std::vector<std::thread> callers;
    for (auto& a : answers) {
        callers.emplace_back([&] { a = minutes_access_token(*broker, false, options).value_or("failed"); });
    }
    for (auto& t : callers) t.join();
    for (const auto& a : answers) EXPECT_EQ(a, "at-new");
    EXPECT_EQ(token_calls, 1);
}

TEST_F(MinutesTokenTest, SecretsStayOutOfTheLog) {
    // The 503 has to come first: it keeps the record, so the second call still has tokens to send.
    // The 401 forgets the sign-in, and in the other order the second call would have nothing left
    // to renew with.
    token_status = 503;
    store_record({"cid-1", "at-secret-1", "rt-secret-1", now() - 10, std::nullopt});
    EXPECT_FALSE(minutes_access_token(*broker, false, options).has_value());
    token_status = 401;
    EXPECT_FALSE(minutes_access_token(*broker, false, options).has_value());
    EXPECT_FALSE(logged("rt-secret-1"));
    EXPECT_FALSE(logged("at-secret-1"));
}

}  // namespace
}  // namespace qm::credentials
