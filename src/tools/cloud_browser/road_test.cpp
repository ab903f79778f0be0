// The two cloud browser tools as a workbench run calls them: assembled on
// the connector road with the real invocation ledger and credential store,
// the token leased per call, the Cloudflare stand-in creating sessions whose
// DevTools frames reach a headless Chromium that browses the stand-in's
// sites as site.test and other.test.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "tools/cloud_browser/adapter.h"
#include "tools/connector_road/assembly.h"
#include "tools/connector_road/road_test_support.h"
#include "fakes/fake_cloudflare.h"

namespace qm::cloud_browser {
namespace {

namespace road = connector_road;
namespace fs = std::filesystem;
using qm::testing::CloudflareReply;
using qm::testing::FakeCloudflare;

// 32 hexadecimal digits, as the account check demands. The reply paths in the tests are built from
// it, so settings and fake server agree on one account.
constexpr const char* kAccount = "0123456789abcdef0123456789abcdef";

// Sets up the whole chain from tool call to browser once per test. SetUp stores the token, turns
// the feature on, points the endpoints at the fake Cloudflare and assembles the tools. The tests
// then go through call(), mostly by way of session() for expected successes and failure() for
// expected refusals. The fake server records what reached it, and the shared session registry and
// test clock let a test look at or age sessions from outside.
class CloudBrowserRoadTest : public road::testing::RoadTest {
protected:
    // The base fixture supplies members used below, such as broker, settings and clock, so its
    // SetUp runs first. The family has to be installed on the road host before assemble() builds
    // the tools from it.
    void SetUp() override {
        RoadTest::SetUp();
        credentials::BrokerSaveRequest save;
        save.provider_or_connector_id = "browser.cloudflare";
        // The stored secret is the token the fake server itself names, so the authorization
        // headers can be compared later.
        save.secret = credentials::testing::secret_of(cloudflare.token());
        auto saved = broker->save_new_verified_credential(std::move(save));
        ASSERT_TRUE(saved) << saved.error().text();
        settings.migrated->tools.cloud_browser_beta_enabled = true;
        settings.migrated->tools.cloudflare_account_id = kAccount;
        settings::V5ServiceEndpoints e;
        e.cloudflare_base_url = cloudflare.api_base();
        e.cloudflare_devtools_domain = FakeCloudflare::kDevtoolsDomain;
        e.cloudflare_connect_map = cloudflare.connect_map();
        // Both names resolve to public addresses, which the URL policy demands. The policy would
        // refuse the loopback address if the sites resolved to it directly.
        e.cloudflare_resolve_map = "site.test=93.184.216.34,other.test=93.184.216.35";
        e.cloudflare_ca_file = cloudflare.ca_file();
        // The tools keep reading these settings after assembly: later tests change the connect map
        // or the switch in place and expect the next call to follow.
        settings.service_endpoints = e;
        road_host = std::make_shared<road::ConnectorRoadHost>();
        road_host->registry = registry;
        road_host->legal_data = family;
        road_host->families = families;
        road_host->services = services;
        // Sessions age by the test clock, so a test can let one expire without waiting. The
        // registry is shared with the installed family, which is how tests can look up a handle
        // directly.
        sessions = std::make_shared<CloudBrowserSessionRegistry>(SessionRegistryOptions{clock.get(), std::nullopt});
        install_cloud_browser_family(*road_host, {paths.v5_dir, sessions});
        assemble();
    }
    // Binds the tools to the current run. A test that opens another run has to call this again, or
    // its calls would still go out under the earlier one.
    void assemble() { tools = road::assemble_workbench_connector_tools(road_host, run); }

    host_tools::ToolResult<host_tools::ToolOutput> call(const std::string& tool, const Json& args,
                                                        const core::CancelToken& cancel = core::CancelToken::never()) {
        auto* t = host_tools::find_tool_by_name(tools.tools, tool);
        EXPECT_NE(t, nullptr) << tool;
        // EXPECT does not stop the test, so a missing tool is turned into an error result instead
        // of a null dereference.
        if (!t) return std::unexpected(host_tools::HostToolError::internal("no tool"));
        host_tools::ToolCallContext ctx;
        ctx.cancel = cancel;
        return t->call(args, ctx);
    }
    // One session call; the parsed output.
    Json session(const Json& operations, const std::optional<std::string>& handle = std::nullopt) {
        Json args{{"operations", operations}};
        if (handle) args["session_handle"] = *handle;
        auto r = call("cloud_browser_session", args);
        // The message is evaluated only when the expectation fails, so error() is not read from a
        // successful result.
        EXPECT_TRUE(r) << r.error().text();
        // After a failed call the caller gets a null JSON value, and the test goes on with its
        // failure recorded.
        return r ? Json::parse(r->content) : Json();
    }
    // The counterpart of session() for calls that must fail. If the call succeeds after all, the
    // result is empty, so the caller's check on the code fails too.
    std::string failure(const Json& operations, const std::optional<std::string>& handle = std::nullopt) {
        Json args{{"operations", operations}};
        if (handle) args["session_handle"] = *handle;
        auto r = call("cloud_browser_session", args);
        EXPECT_FALSE(r) << r->content;
        // What the model reads: the failure's code and its text.
        return r ? std::string() : r.error().code() + "|" + r.error().text();
    }
    // The page observation travels as JSON text inside the "content" string of the output, so it
    // takes a second parse.
    static Json observation(const Json& out) { return Json::parse(out["content"].get<std::string>()); }
    // Finds the reference of the first node whose role and name both match exactly. When none
    // matches, the failure lists the whole observation, and e0n0 is returned so that the caller
    // still has a string to send.
    static std::string ref(const Json& obs, std::string_view role, std::string_view name) {
        for (const auto& n : obs["nodes"])
            if (n["role"] == role && n["name"] == name) return n["reference"];
        ADD_FAILURE() << "no " << role << " " << name << " in " << obs.dump();
        return "e0n0";
    }
    // Opens the site in a new session and leaves its first observation in last. References taken
    // from last hold only until the next observation of that session.
    std::string open_site() {
        Json out = session(Json::array({{{"action", "open"}, {"url", "http://site.test/"}}}));
        last = observation(out);
        return out.value("session_handle", std::string());
    }
    // Replaces last with a fresh observation. It counts as an operation of the session and makes
    // earlier references stale.
    Json observe(const std::string& handle) {
        last = observation(session(Json::array({{{"action", "observe"}}}), handle));
        return last;
    }

    // Declared before the registry and the tools, so it is destroyed after them: members go in
    // reverse order of declaration.
    FakeCloudflare cloudflare;
    std::shared_ptr<road::ConnectorRoadHost> road_host;
    std::shared_ptr<CloudBrowserSessionRegistry> sessions;
    road::AssembledConnectorTools tools;
    // The observation stored by open_site() or observe(). A plain session() call does not update
    // it, so tests that type or click must take references from the returned output.
    Json last;
};

// failure() joins code and text with a bar, so searching for "code|text" pins both, while a bare
// code leaves the wording open.
bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST_F(CloudBrowserRoadTest, SearchesASiteAndPicturesIt) {
    const std::string handle = open_site();
    // The length of a UUID in text form with its dashes.
    ASSERT_EQ(handle.size(), 36u);
    // The remote browser is limited to the host that was opened, plus the named set of content
    // delivery hosts.
    EXPECT_EQ(cloudflare.last_guardrails(),
              (Json{{"allowedDomains", Json::array({"site.test"})}, {"allowedDomainSets", Json::array({"common-cdns"})}}));
    // front() on an empty list is undefined, hence ASSERT. The two checks after it show that the
    // same token is presented on the DevTools connection and on the REST call.
    ASSERT_FALSE(cloudflare.relay_authorizations().empty());
    EXPECT_EQ(cloudflare.relay_authorizations().front(), "Bearer cf-token");
    EXPECT_EQ(cloudflare.seen().front().authorization, "Bearer cf-token");
    const std::string box = ref(last, "searchbox", "搜索关键词");
    // References carry the epoch they were made in: the first observation is epoch 1, so they
    // start with e1n.
    EXPECT_TRUE(box.starts_with("e1n")) << box;

    Json typed = observation(session(Json::array({{{"action", "type"}, {"ref", box}, {"text", "民事判决"}}}), handle));
    // Typing moves the epoch from 1 to 3, so the box reference belongs to an earlier epoch from
    // here on.
    EXPECT_EQ(typed["epoch"], 3);
    // The button reference comes from the output of the typing step, because last still holds the
    // first observation.
    session(Json::array({{{"action", "click"}, {"ref", ref(typed, "button", "搜索")}}}), handle);
    ASSERT_EQ(cloudflare.searches().size(), 1u);
    // The typed text reaches the site as percent-encoded UTF-8 together with the form's other
    // field, and the size check above shows that one click made one request.
    EXPECT_EQ(cloudflare.searches()[0], "/s?q=%E6%B0%91%E4%BA%8B%E5%88%A4%E5%86%B3&t=1");

    Json back = observation(session(Json::array({{{"action", "back"}}}), handle));
    // Called for its check alone: it records a failure if the search button is not on the page
    // after going back.
    ref(back, "button", "搜索");
    // An old reference is dead after any observation.
    EXPECT_TRUE(contains(failure(Json::array({{{"action", "click"}, {"ref", box}}}), handle), "cloud_browser_stale_ref"));

    // Uses call() instead of session() because the image is in the result's effects, which the
    // parsed content does not include.
    auto shot = call("cloud_browser_session",
                     Json{{"session_handle", handle}, {"operations", Json::array({{{"action", "screenshot"}}})}});
    ASSERT_TRUE(shot) << shot.error().text();
    const Json out = Json::parse(shot->content);
    EXPECT_EQ(out["mime_type"], "image/png");
    const std::string artifact = out["artifact_ref"];
    EXPECT_TRUE(artifact.starts_with("cloud-browser/") && artifact.ends_with("/final.png")) << artifact;
    // The artifact reference is relative to the artifacts folder under the data directory.
    const fs::path file = paths.v5_dir / "artifacts" / artifact;
    ASSERT_TRUE(fs::exists(file));
    ASSERT_EQ(shot->effects.size(), 1u);
    const auto& image = std::get<host_tools::ImageBlock>(shot->effects[0]);
    EXPECT_EQ(image.mime_type, "image/png");
    // A PNG file starts with byte 0x89 followed by the letters PNG, so the letters are at
    // positions 1 to 3.
    EXPECT_EQ(image.bytes.substr(1, 3), "PNG");
    // The saved file and the image handed to the model must have the same size.
    EXPECT_EQ(fs::file_size(file), image.bytes.size());

    Json closed = session(Json::array({{{"action", "close"}}}), handle);
    EXPECT_EQ(closed["done"], true);
    // Waits up to ten seconds instead of reading the counter at once, since the remote deletion
    // may finish after the call has returned.
    EXPECT_TRUE(cloudflare.wait_deletes(1, std::chrono::seconds(10)));
    EXPECT_TRUE(contains(failure(Json::array({{{"action", "close"}}}), handle), "cloud_browser_session_expired|云浏览器短时会话已结束；请新建会话继续核查。"));
    // Every call is one ledgered invocation; the stale reference and the second close failed.
    const std::string states = invocation_states();
    // Counts the word in the text form of the ledger states. Each search resumes one character
    // after the last hit, so every occurrence is counted once.
    std::size_t failed = 0;
    for (auto at = states.find("failed"); at != std::string::npos; at = states.find("failed", at + 1)) ++failed;
    EXPECT_EQ(failed, 2u) << states;
}

TEST_F(CloudBrowserRoadTest, RefusesWhatIsNotAReadOnlySameHostStep) {
    const std::string handle = open_site();
    const Json start = last;
    // These names must be refused although the controls exist on the page. Two of them are links
    // and the rest are buttons, which the next line sorts out so that ref() finds the node.
    for (const char* name : {"登录", "查询", "检索", "刷新并查询", "更多结果"}) {
        std::string role = std::string(name) == "登录" || std::string(name) == "更多结果" ? "link" : "button";
        // The page is observed again before each click. An old reference could fail as stale and
        // hide the reason this test is after.
        const std::string text = failure(Json::array({{{"action", "click"}, {"ref", ref(observe(handle), role, name)}}}), handle);
        EXPECT_TRUE(contains(text, "cloud_browser_external_action_unsupported")) << name << ": " << text;
    }
    // Moving to another host is refused even though other.test resolves to a public address: the
    // session stays with the host it was opened on.
    EXPECT_TRUE(contains(failure(Json::array({{{"action", "navigate"}, {"url", "http://other.test/"}}}), handle),
                         "cloud_browser_external_action_unsupported"));
    // "select" is not offered: the input check refuses it before the adapter.
    EXPECT_FALSE(failure(Json::array({{{"action", "select"}, {"ref", "e1n1"}, {"option", "a"}}}), handle).empty());
    EXPECT_EQ(cloudflare.deletes(), 0u);  // the session stayed open through all of it

    // A download is no page.
    EXPECT_TRUE(contains(failure(Json::array({{{"action", "click"}, {"ref", ref(observe(handle), "link", "附件详情")}}}),
                                 handle),
                         "cloud_browser_unavailable|Cloudflare 云浏览器本轮执行失败，已停止重复调用。"));
    // This failure ends the session, unlike the refusals above, so the first deletion is counted
    // here.
    EXPECT_TRUE(cloudflare.wait_deletes(1, std::chrono::seconds(10)));

    // A same-host link that redirects away ends the session.
    const std::string second = open_site();
    // The link itself passes the click rules. The refusal comes from where the navigation ends,
    // and by then the page has left the host, so the session cannot go on.
    EXPECT_TRUE(contains(failure(Json::array({{{"action", "click"}, {"ref", ref(last, "link", "详情")}}}), second),
                         "cloud_browser_external_action_unsupported"));
    // The counter runs over the whole test: one deletion for the download, one for the redirect.
    EXPECT_TRUE(cloudflare.wait_deletes(2, std::chrono::seconds(10)));
    EXPECT_TRUE(contains(failure(Json::array({{{"action", "observe"}}}), second), "cloud_browser_session_expired|云浏览器短时会话已结束；请新建会话继续核查。"));
    (void)start;
}

TEST_F(CloudBrowserRoadTest, BudgetLifetimeOwnersAndCancellation) {
    const std::string handle = open_site();
    // Together with the opening this makes 24 accepted operations. The 25th, on the next line,
    // hits the limit and also closes the session.
    for (int i = 0; i < 23; ++i) observe(handle);
    EXPECT_TRUE(contains(failure(Json::array({{{"action", "observe"}}}), handle), "cloud_browser_action_limit"));
    EXPECT_TRUE(cloudflare.wait_deletes(1, std::chrono::seconds(10)));
    EXPECT_TRUE(contains(failure(Json::array({{{"action", "observe"}}}), handle), "cloud_browser_session_expired|云浏览器短时会话已结束；请新建会话继续核查。"));

    const std::string old = open_site();
    // Moves the test clock past the session's lifetime without real waiting. The expired session
    // must still be deleted remotely, which brings the count to 2.
    clock->advance(std::chrono::seconds(121));
    EXPECT_TRUE(contains(failure(Json::array({{{"action", "observe"}}}), old), "cloud_browser_session_expired"));
    EXPECT_TRUE(cloudflare.wait_deletes(2, std::chrono::seconds(10)));

    // Another run's handle is not found, and that session goes on.
    const std::string mine = open_site();
    const std::optional<road::RunBinding> first_run = run;
    // Starts a second run, and the tools are then assembled for it. The handle in mine still
    // belongs to the first run.
    open_run();
    assemble();
    EXPECT_TRUE(contains(failure(Json::array({{{"action", "close"}}}), mine), "cloud_browser_session_expired|云浏览器短时会话已结束；请新建会话继续核查。"));
    // Asks the registry directly, since the new run cannot see the session through its tools. The
    // unchanged deletion count confirms that the foreign close did nothing.
    EXPECT_TRUE(sessions->lookup(mine));
    EXPECT_EQ(cloudflare.deletes(), 2u);

    // A run cancelled in the middle of a slow page: the session closes in the background.
    const std::string slow = open_site();
    core::CancelToken cancel;
    // The thread works on its own copy of the token, so the test relies on copies sharing one
    // cancel state. The delay of 400 ms lets the click get under way first; the page has to be
    // slower than that.
    std::thread stopper([cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        cancel.cancel();
    });
    auto r = call("cloud_browser_session",
                  Json{{"session_handle", slow},
                       {"operations", Json::array({{{"action", "click"}, {"ref", ref(last, "link", "查看详情")}}})}},
                  cancel);
    // Joined before any check, because destroying a thread that is still joinable ends the
    // program.
    stopper.join();
    EXPECT_FALSE(r);
    // The third deletion belongs to the slow session. The one in mine is still open and adds
    // nothing to the count.
    EXPECT_TRUE(cloudflare.wait_deletes(3, std::chrono::seconds(10)));
    EXPECT_TRUE(contains(failure(Json::array({{{"action", "observe"}}}), slow), "cloud_browser_session_expired|云浏览器短时会话已结束；请新建会话继续核查。"));
    (void)first_run;
}

TEST_F(CloudBrowserRoadTest, QuickActionsThroughTheRenderingService) {
    const std::string base = std::string("/client/v4/accounts/") + kAccount;
    // Larger than the 262,144 bytes that may go back to the model, so the result has to be
    // shortened.
    const std::string markdown(300'000, 'm');
    // The usage header carries a plus sign, which the parser accepts; it comes out as 1500 below.
    cloudflare.reply(base + "/browser-run/markdown",
                     {{200, markdown, "text/markdown; charset=utf-8", {{"x-browser-ms-used", "+1500"}}}});
    auto r = call("cloud_browser_quick_action", Json{{"url", "https://site.test/"}, {"action", "markdown"}});
    ASSERT_TRUE(r) << r.error().text();
    Json out = Json::parse(r->content);
    const std::string note = "\n\n[内容过长，完整结果已保存到本地产物]";
    // The content is cut to 262,144 bytes and the note is added on top, so the total exceeds the
    // limit by the length of the note.
    EXPECT_EQ(out["content"].get<std::string>().size(), 262'144u + note.size());
    EXPECT_TRUE(out["content"].get<std::string>().ends_with(note));
    EXPECT_EQ(out["usage_ms"], 1500);
    // The artifact keeps all 300,000 bytes, so nothing is lost by the shortening.
    EXPECT_EQ(fs::file_size(paths.v5_dir / "artifacts" / out["artifact_ref"].get<std::string>()), 300'000u);
    const auto sent = cloudflare.seen().back();
    EXPECT_EQ(sent.query, "browser=kitesurf");
    EXPECT_EQ(Json::parse(sent.body)["url"], "https://site.test/");

    // 404 and 405 fall back once to the older path.
    for (int status : {404, 405}) {
        cloudflare.reply(base + "/browser-run/content", {{status, "{}"}});
        // The usage header is malformed here. It must not fail the call; usage_ms is just left out
        // of the output.
        cloudflare.reply(base + "/browser-rendering/content", {{200, "<p>ok</p>", "text/html", {{"x-browser-ms-used", "12ms"}}}});
        // Taken anew in each round, because the counter goes on from 404 to 405. Exactly one more
        // request shows that the fallback is not repeated.
        const auto before = cloudflare.count("POST", "/browser-rendering/content");
        auto c = call("cloud_browser_quick_action", Json{{"url", "https://site.test/"}, {"action", "content"}});
        ASSERT_TRUE(c) << c.error().text();
        EXPECT_FALSE(Json::parse(c->content).contains("usage_ms"));
        EXPECT_EQ(cloudflare.count("POST", "/browser-rendering/content"), before + 1);
    }
    // The code column holds code and text joined by a bar. The 403 row is a challenge and not a
    // credential failure because its body mentions a captcha. The last row has status 200 but is
    // one byte over 20 MiB, and an answer that large fails the call instead of being cut.
    struct Case {
        CloudflareReply reply;
        const char* code;
    } cases[] = {
        {{403, "Please solve the captcha"},
         "cloud_browser_challenge_required|目标网页要求验证码或人工挑战，云浏览器已停止自动操作。"},
        {{429, "{}"}, "cloud_browser_rate_limited|Cloudflare 云浏览器请求过于频繁，请稍后重试。"},
        {{200, std::string(20 * 1024 * 1024 + 1, 'x'), "text/plain"},
         "cloud_browser_unavailable|Cloudflare 云浏览器本轮执行失败，已停止重复调用。"},
    };
    for (const auto& c : cases) {
        cloudflare.reply(base + "/browser-run/links", {c.reply});
        auto f = call("cloud_browser_quick_action", Json{{"url", "https://site.test/"}, {"action", "links"}});
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().code() + "|" + f.error().text(), c.code);
    }
    // Remembered so the check at the end can show that a private address is refused before any
    // request goes out.
    const auto seen = cloudflare.seen().size();
    auto inner = call("cloud_browser_quick_action", Json{{"url", "http://10.0.0.5/"}, {"action", "content"}});
    ASSERT_FALSE(inner);
    EXPECT_EQ(inner.error().text(), "参数错误:云浏览器目标地址或操作不符合安全约束。");
    EXPECT_EQ(cloudflare.seen().size(), seen);
}

// The opening: a refused session creation tries no DevTools connection; a
// DevTools connection that fails releases the remote browser at once; a
// URL the policy refuses reaches nobody.
TEST_F(CloudBrowserRoadTest, OpeningFailuresReleaseWhatWasStarted) {
    // The path for creating sessions. A session id appended to it addresses that one session,
    // which is how the deletion reply below is registered.
    const std::string sessions_path =
        std::string("/client/v4/accounts/") + kAccount + "/browser-rendering/devtools/browser";
    cloudflare.reply(sessions_path, {{429, "{}"}});
    EXPECT_TRUE(contains(failure(Json::array({{{"action", "open"}, {"url", "http://site.test/"}}})),
                         "cloud_browser_rate_limited|"));
    // Creation failed with 429, so there was no session to connect to.
    EXPECT_TRUE(cloudflare.relay_authorizations().empty());

    // The DevTools host answers on a closed loopback port.
    settings.service_endpoints->cloudflare_connect_map = cloudflare.connect_map() + ",gone.devtools.test=127.0.0.1:1";
    // Creation succeeds, but the host in the DevTools URL is mapped to a loopback port where the
    // connection fails. A remote browser exists by then and has to be released.
    cloudflare.reply(sessions_path,
                     {{200, R"({"sessionId":"lost-1","webSocketDebuggerUrl":"wss://gone.devtools.test/devtools/browser/lost-1"})"}});
    cloudflare.reply(sessions_path + "/lost-1", {{200, "{}"}});
    EXPECT_TRUE(contains(failure(Json::array({{{"action", "open"}, {"url", "http://site.test/"}}})),
                         "cloud_browser_unavailable|"));
    // Read without waiting: the deletion has to be done before the failing call returns.
    EXPECT_EQ(cloudflare.count("DELETE", "/devtools/browser/lost-1"), 1u);

    // A session id made of blanks is no id, so the opening fails in spite of status 200.
    cloudflare.reply(sessions_path, {{200, R"({"sessionId":"  ","webSocketDebuggerUrl":"wss://relay.devtools.test/x"})"}});
    EXPECT_TRUE(contains(failure(Json::array({{{"action", "open"}, {"url", "http://site.test/"}}})),
                         "cloud_browser_unavailable|"));
    const auto seen = cloudflare.seen().size();
    // Refused by the URL policy for the credentials in it. The count of requests, checked below,
    // must not move.
    EXPECT_TRUE(contains(failure(Json::array({{{"action", "open"}, {"url", "http://user:pw@site.test/"}}})),
                         "invalid_arguments|参数错误:云浏览器目标地址或操作不符合安全约束。"));
    // Without a handle the first operation has to open a session; observing alone is an argument
    // error.
    EXPECT_TRUE(contains(failure(Json::array({{{"action", "observe"}}})), "invalid_arguments|参数错误:"));
    EXPECT_EQ(cloudflare.seen().size(), seen);
    // None of the failed openings may leave an entry behind in the registry.
    EXPECT_EQ(sessions->size(), 0u);
}

TEST(RemoteBrowserFailures, EveryCodeHasItsAnswer) {
    // Maps an upstream code to the code and text the model gets. Several upstream codes share one
    // answer, such as the two spellings of the geo block.
    struct Row {
        const char* upstream;
        const char* code;
        const char* text;
    };
    // The last row differs from a known code only in case and falls to the general failure, so
    // codes are matched exactly. The rejected target and the invalid action come back as plain
    // argument errors.
    const Row rows[] = {
        {"cloud_browser_geoblocked", "cloud_browser_geoblocked", "目标网站或 Cloudflare 云浏览器当前受地区限制，请改用其他核查方式。"},
        {"cloud_browser_geo_blocked", "cloud_browser_geoblocked", "目标网站或 Cloudflare 云浏览器当前受地区限制，请改用其他核查方式。"},
        {"cloud_browser_rate_limited", "cloud_browser_rate_limited", "Cloudflare 云浏览器请求过于频繁，请稍后重试。"},
        {"cloud_browser_quota_exceeded", "cloud_browser_quota_exceeded", "Cloudflare 云浏览器免费额度或账户额度已用尽。"},
        {"cloud_browser_quota_exhausted", "cloud_browser_quota_exceeded", "Cloudflare 云浏览器免费额度或账户额度已用尽。"},
        {"cloud_browser_action_limit", "cloud_browser_action_limit", "本次云浏览器会话已达到操作上限；请保存当前结果并新建会话。"},
        {"cloud_browser_session_expired", "cloud_browser_session_expired", "云浏览器短时会话已结束；请新建会话继续核查。"},
        {"cloud_browser_session_not_found", "cloud_browser_session_expired", "云浏览器短时会话已结束；请新建会话继续核查。"},
        {"cloud_browser_stale_ref", "cloud_browser_stale_ref", "页面已经变化，旧的元素引用已失效；请先重新观察页面再操作。"},
        {"cloud_browser_challenge_required", "cloud_browser_challenge_required",
         "目标网页要求验证码或人工挑战，云浏览器已停止自动操作。"},
        {"cloud_browser_external_action_unsupported", "cloud_browser_external_action_unsupported",
         "该操作涉及登录、验证码、支付、发送、删除或其他受限制动作，云浏览器已拒绝执行。"},
        {"cloud_browser_authentication_failed", "cloud_browser_authentication_failed",
         "Cloudflare 云浏览器凭据不可用，请到内测功能 → 云端网核浏览器重新验证。"},
        {"cloud_browser_invalid_account_id", "cloud_browser_invalid_account_id",
         "Cloudflare Account ID 无效，请到内测功能 → 云端网核浏览器重新配置。"},
        {"cloud_browser_settings_unavailable", "cloud_browser_settings_unavailable", "无法读取云浏览器当前设置，本轮已拒绝执行。"},
        {"cloud_browser_beta_disabled", "cloud_browser_beta_disabled", "云浏览器内测功能当前未启用。"},
        {"cloud_browser_invalid_action", "invalid_arguments", "参数错误:云浏览器目标地址或操作不符合安全约束。"},
        {"cloud_browser_target_rejected", "invalid_arguments", "参数错误:云浏览器目标地址或操作不符合安全约束。"},
        {"cloud_browser_invalid_arguments", "invalid_arguments", "参数错误:云浏览器目标地址或操作不符合安全约束。"},
        {"cloud_browser_duplicate_invocation", "cloud_browser_unavailable", "Cloudflare 云浏览器本轮执行失败，已停止重复调用。"},
        {"cloud_browser_result_store_poisoned", "cloud_browser_unavailable", "Cloudflare 云浏览器本轮执行失败，已停止重复调用。"},
        {"Cloud_Browser_Rate_Limited", "cloud_browser_unavailable", "Cloudflare 云浏览器本轮执行失败，已停止重复调用。"},
    };
    for (const auto& r : rows) {
        const auto e = map_remote_browser_failure(r.upstream);
        EXPECT_EQ(e.code(), r.code) << r.upstream;
        EXPECT_EQ(e.text(), r.text) << r.upstream;
    }
    // A duplicate invocation and an unknown state are the browser's failure
    // this round; a failure without a code too.
    road::PipelineOutcome o;
    o.kind = road::PipelineOutcome::Kind::duplicate;
    EXPECT_EQ(shape_remote_browser_failure(o).code(), "cloud_browser_unavailable");
    o.kind = road::PipelineOutcome::Kind::state_unknown;
    EXPECT_EQ(shape_remote_browser_failure(o).code(), "cloud_browser_unavailable");
    // For a refused call the code is taken from the refusal field.
    o.kind = road::PipelineOutcome::Kind::refused;
    o.refusal = "cloud_browser_beta_disabled";
    EXPECT_EQ(shape_remote_browser_failure(o).code(), "cloud_browser_beta_disabled");
    // The refusal set above is left in place on purpose of this check: an executed call must take
    // its code from the record, so the old refusal may not show through.
    o.kind = road::PipelineOutcome::Kind::executed;
    // The record and its result are both optional and have to be filled in turn. With no error
    // code in the result, the answer is the general failure.
    o.record.emplace();
    o.record->result.emplace();
    EXPECT_EQ(shape_remote_browser_failure(o).code(), "cloud_browser_unavailable");
    o.record->result->error_code = "cloud_browser_stale_ref";
    EXPECT_EQ(shape_remote_browser_failure(o).code(), "cloud_browser_stale_ref");
}

TEST_F(CloudBrowserRoadTest, SwitchedOffBeforeTheCall) {
    // The switch is turned off after the tools were assembled, so the call has to read the setting
    // afresh. No request may reach the server.
    settings.migrated->tools.cloud_browser_beta_enabled = false;
    auto r = call("cloud_browser_quick_action", Json{{"url", "https://site.test/"}, {"action", "content"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "云浏览器内测功能当前未启用。");
    EXPECT_TRUE(cloudflare.seen().empty());
}

// The adapter on its own: one invocation id twice cannot replace the first
// artifact, and a bad capability or lease stops before any remote work.
TEST_F(CloudBrowserRoadTest, OneArtifactPerInvocation) {
    const std::string base = std::string("/client/v4/accounts/") + kAccount;
    // The two bodies differ, so the file on disk shows which answer was kept.
    cloudflare.reply(base + "/browser-run/content", {{200, "<p>first</p>", "text/html"}, {200, "<p>second</p>", "text/html"}});
    CloudBrowserAdapter::Options o;
    o.account_id = kAccount;
    o.data_root = paths.v5_dir;
    o.registry = sessions;
    o.services = cloud_browser_services(&settings);
    o.store = std::make_shared<CloudBrowserResultStore>("cloud_browser_result_store_poisoned");
    o.clock = clock.get();
    CloudBrowserAdapter adapter(o);
    // One id for all three runs, so they aim at the same artifact folder.
    const std::string invocation = core::new_uuid_v4();
    // Runs the same call with a given write capability. Each run gets a lease of its own, bound to
    // the same invocation, so a later failure cannot come from a used lease.
    auto run_once = [&](std::optional<bool> managed) {
        credentials::SecretLeaseBinding b;
        b.provider_or_connector_id = "browser.cloudflare";
        b.invocation_id = invocation;
        b.deadline = clock->steady_now() + std::chrono::seconds(30);
        auto issued = credentials::issue_secret_lease(b, credentials::testing::secret_of("cf-token"),
                                                      std::chrono::seconds(30), *clock);
        CloudBrowserCall c;
        c.tool_id = "cloud_browser_quick_action";
        c.invocation_id = invocation;
        c.arguments = Json{{"url", "https://site.test/"}, {"action", "content"}};
        c.managed_local_write = managed;
        // A pointer into issued, which lives until execute() has returned.
        c.lease = &issued.lease;
        c.binding = issued.binding;
        return adapter.execute(c);
    };
    // Without the capability the call ends as an execution error, a different alternative from the
    // failure checked below. It must use up no reply: the next run still has to receive the first
    // one.
    EXPECT_EQ(std::get<connectors::AdapterExecutionError>(run_once(std::nullopt)).code, "cloud_browser_write_capability_invalid");
    EXPECT_TRUE(std::holds_alternative<connectors::AdapterSuccess>(run_once(true)));
    auto second = run_once(true);
    ASSERT_TRUE(std::holds_alternative<connectors::AdapterFailure>(second));
    // The second answer arrives, but its artifact cannot be written because the first one is
    // already there.
    EXPECT_EQ(std::get<connectors::AdapterFailure>(second).code, "cloud_browser_artifact_write_failed");
    std::string id;
    // The folder name is the invocation id without its dashes, 32 characters instead of 36.
    for (char ch : invocation)
        if (ch != '-') id.push_back(ch);
    std::ifstream f(paths.v5_dir / "artifacts" / "cloud-browser" / id / "final.html");
    std::string body((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(body, "<p>first</p>");
    // Nothing but the artifact is left in its folder.
    std::size_t files = 0;
    // Each regular file adds one. A temporary file left over from the failed second write would
    // make it 2.
    for (const auto& e : fs::directory_iterator(paths.v5_dir / "artifacts" / "cloud-browser" / id)) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace qm::cloud_browser
