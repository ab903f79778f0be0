// The DevTools connection against a scripted wss peer on 127.0.0.1: the
// token in the upgrade, ids, answers, batches sent back to back, buffered
// page-load events, binary frames, bad frames, Close and refused upgrades.
#include <gtest/gtest.h>

#include "tools/cloud_browser/cdp.h"
#include "tools/cloud_browser/session.h"
#include "fakes/fake_cloudflare.h"

namespace qm::cloud_browser {
namespace {

using qm::testing::ScriptedWssPeer;
using Frame = ScriptedWssPeer::Frame;
using std::chrono::milliseconds;

CdpConnectOptions options_for(const ScriptedWssPeer& peer) {
    CdpConnectOptions o;
    o.devtools_domain = qm::testing::FakeCloudflare::kDevtoolsDomain;
    std::string map = peer.connect_map();
    o.connect_map = {{map.substr(0, map.find('=')), map.substr(map.find('=') + 1)}};
    o.extra_ca_file = peer.ca_file();
    o.connect_limit = milliseconds(2000);
    return o;
}

// The id the client chose for a command, which an answer must repeat to be matched. Text that is
// not JSON makes the parse throw, so this also relies on each command being well formed.
std::uint64_t id_of(const std::string& text) { return Json::parse(text)["id"].get<std::uint64_t>(); }

// `rest` is raw JSON members without the outer braces: answer(3, "") gives {"id":3}, and answer(3,
// "\"result\":{}") gives {"id":3,"result":{}}. Nothing is escaped or checked, which lets the tests
// build incomplete answers on purpose.
std::string answer(std::uint64_t id, const std::string& rest) {
    return "{\"id\":" + std::to_string(id) + (rest.empty() ? "" : "," + rest) + "}";
}

// The steps share one connection, so their order matters: "slow" and "Page.enable" must come first
// to get the ids 1 and 2 compared below, and "bye" ends the connection, after which only the
// behaviour of a closed one can be checked.
TEST(CdpConnection, AnswersEventsAndFrames) {
    const std::string load = R"({"method":"Page.domContentEventFired","params":{"timestamp":1}})";
    // The callback runs for each command the peer receives and returns the frames to send back;
    // the method name selects the script, and an empty list leaves the command unanswered.
    ScriptedWssPeer peer({101, false, {}, [&](const std::string& text) -> std::vector<Frame> {
                              const auto id = id_of(text);
                              const std::string method = Json::parse(text)["method"];
                              if (method == "slow") return {};
                              // Both members are present here, and the client is expected to fail
                              // the command: an "error" key counts even when its value is null.
                              if (method == "errnull") return {{Frame::text, answer(id, R"("error":null,"result":{})")}};
                              if (method == "error") return {{Frame::text, answer(id, R"("error":{"code":1})")}};
                              if (method == "bare") return {{Frame::text, answer(id, "")}};
                              // A null result is still a result, unlike the "bare" answer above,
                              // which has neither "result" nor "error".
                              if (method == "null") return {{Frame::text, answer(id, R"("result":null)")}};
                              if (method == "events") {
                                  std::vector<Frame> f;
                                  f.push_back({Frame::text, R"({"method":"Network.other","params":{}})"});
                                  // One more than the 32 events that are kept, numbered by
                                  // timestamp so that the test can tell which one was dropped.
                                  for (int i = 0; i < 33; ++i)
                                      f.push_back({Frame::text, R"({"method":"Page.domContentEventFired","params":{"timestamp":)" +
                                                                    std::to_string(i) + "}}"});
                                  // A ping ahead of the answer must not end the wait for it, and
                                  // the answer itself comes as a binary frame, which has to be
                                  // read like a text one.
                                  f.push_back({Frame::ping, "p"});
                                  f.push_back({Frame::binary, answer(id, R"("result":{"ok":true})")});
                                  return f;
                              }
                              if (method == "garbage") return {{Frame::text, "not json"}};
                              if (method == "bye") return {{Frame::close, ""}};
                              // The first frame carries an id nobody asked for and must be
                              // skipped. The second has the right id and echoes the method, so the
                              // caller can see that it got its own answer.
                              return {{Frame::text, answer(id + 1000, R"("result":{})")},
                                      {Frame::text, answer(id, R"("result":{"m":")" + method + "\"}")}};
                          }});
    auto connected = connect_cdp(peer.url(), "tok-1", options_for(peer), core::CancelToken::never());
    ASSERT_TRUE(connected) << static_cast<int>(connected.error());
    // A plain reference into the shared pointer held by `connected`, which must therefore stay in
    // scope for the whole test.
    auto& cdp = **connected;
    EXPECT_EQ(peer.authorization(), "Bearer tok-1");

    // No answer comes, so the 200 ms limit ends the wait. The next command goes over the same
    // connection, which shows that a timeout does not close it.
    EXPECT_EQ(cdp.send_command("slow", Json::object(), std::nullopt, milliseconds(200), core::CancelToken::never()).error(),
              CdpError::Timeout);
    auto r = cdp.send_command("Page.enable", Json::object(), std::string("S1"), milliseconds(2000), core::CancelToken::never());
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["m"], "Page.enable");
    // The frames are compared as exact text: ids start at 1 and rise by one, a timed-out command
    // uses up its id, and "sessionId" is left out entirely when no session is given.
    const auto sent = peer.received();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], R"({"id":1,"method":"slow","params":{}})");
    EXPECT_EQ(sent[1], R"({"id":2,"method":"Page.enable","params":{},"sessionId":"S1"})");

    // Three malformed or failing answers that must all end as Protocol: "error" set to null, a
    // real error, and an answer with no outcome at all.
    for (const char* m : {"errnull", "error", "bare"})
        EXPECT_EQ(cdp.send_command(m, Json::object(), std::nullopt, milliseconds(2000), core::CancelToken::never()).error(),
                  CdpError::Protocol)
            << m;
    EXPECT_TRUE(cdp.send_command("null", Json::object(), std::nullopt, milliseconds(2000), core::CancelToken::never())->is_null());

    // While this command waits for its answer, the client reads the 34 events and the ping that
    // the peer sends first.
    auto ok = cdp.send_command("events", Json::object(), std::nullopt, milliseconds(2000), core::CancelToken::never());
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)["ok"], true);
    // 33 page loads read while waiting: the oldest is gone, 32 remain, oldest first.
    for (int i = 1; i <= 32; ++i) {
        // The events are already buffered, so 50 ms is plenty. Timestamp 0 was pushed out by the
        // 33rd load, which is why the loop runs from 1 to 32.
        auto e = cdp.wait_for_event("Page.domContentEventFired", milliseconds(50), core::CancelToken::never());
        ASSERT_TRUE(e) << i;
        EXPECT_EQ((*e)["params"]["timestamp"], i);
    }
    // Each wait above took its event out of the buffer, so nothing is left and this one runs into
    // its limit.
    EXPECT_EQ(cdp.wait_for_event("Page.domContentEventFired", milliseconds(100), core::CancelToken::never()).error(),
              CdpError::Timeout);
    // This event did arrive, before the page loads, but it is not of a kind that is kept, so a
    // later wait cannot find it.
    EXPECT_EQ(cdp.wait_for_event("Network.other", milliseconds(100), core::CancelToken::never()).error(), CdpError::Timeout);

    EXPECT_EQ(cdp.send_command("garbage", Json::object(), std::nullopt, milliseconds(2000), core::CancelToken::never()).error(),
              CdpError::Protocol);
    // The peer answers with a Close frame: the waiting command must report Closed at once rather
    // than run out its limit, and so must the command after it.
    EXPECT_EQ(cdp.send_command("bye", Json::object(), std::nullopt, milliseconds(2000), core::CancelToken::never()).error(),
              CdpError::Closed);
    EXPECT_EQ(cdp.send_command("after", Json::object(), std::nullopt, milliseconds(500), core::CancelToken::never()).error(),
              CdpError::Closed);
    cdp.close();  // on a connection that is gone: returns normally
}

// A batch goes out back to back: the peer answers "first" only once
// "second" has arrived, so a client waiting in between would time out.
TEST(CdpConnection, BatchesGoOutBackToBackAndMatchAnswersById) {
    // `first` lives in the callback and is kept from one call to the next, hence `mutable`: the id
    // seen with "first" is needed when "second" arrives.
    ScriptedWssPeer peer({101, false, {}, [first = std::uint64_t{0}](const std::string& text) mutable -> std::vector<Frame> {
                              const auto id = id_of(text);
                              const std::string method = Json::parse(text)["method"];
                              if (method == "first") {
                                  first = id;
                                  return {};
                              }
                              // The answers come in reverse order with an event between them. A
                              // client that paired answers with commands by arrival would swap n =
                              // 1 and n = 2.
                              if (method == "second")
                                  return {{Frame::text, answer(id, R"("result":{"n":2})")},
                                          {Frame::text, R"({"method":"Page.domContentEventFired","params":{"timestamp":7}})"},
                                          {Frame::text, answer(first, R"("result":{"n":1})")}};
                              if (method == "ok") return {{Frame::text, answer(id, R"("result":{})")}};
                              if (method == "error") return {{Frame::text, answer(id, R"("error":{"code":1})")}};
                              return {};  // "silent"
                          }});
    auto connected = connect_cdp(peer.url(), "t", options_for(peer), core::CancelToken::never());
    ASSERT_TRUE(connected);
    auto& cdp = **connected;
    auto batch = [&](std::vector<std::string> methods) {
        std::vector<CdpCommand> commands;
        for (auto& m : methods) commands.push_back(CdpCommand{m, Json::object(), std::string("S"), milliseconds(2000)});
        return cdp.send_commands(commands, core::CancelToken::never());
    };
    auto both = batch({"first", "second"});
    ASSERT_EQ(both.size(), 2u);
    // Checked before the results are read, since dereferencing a failed one is undefined.
    ASSERT_TRUE(both[0] && both[1]);
    EXPECT_EQ((*both[0])["n"], 1);
    EXPECT_EQ((*both[1])["n"], 2);
    // The page load that came in between is kept for a later wait.
    auto load = cdp.wait_for_event("Page.domContentEventFired", milliseconds(500), core::CancelToken::never());
    ASSERT_TRUE(load);
    EXPECT_EQ((*load)["params"]["timestamp"], 7);

    // The first failure ends the wait; what was answered before it stays.
    struct Case {
        std::vector<std::string> methods;
        // One entry per method, in the same order.
        std::vector<std::optional<CdpError>> expected;  // none: answered
    };
    // In the first case the peer does answer "ok", yet it must fail with the error of the command
    // before it. In the other two the answer that came first is kept, and only the second command
    // fails.
    const Case cases[] = {
        {{"error", "ok"}, {CdpError::Protocol, CdpError::Protocol}},
        {{"ok", "error"}, {std::nullopt, CdpError::Protocol}},
        {{"ok", "silent"}, {std::nullopt, CdpError::Timeout}},
    };
    for (const auto& c : cases) {
        std::vector<CdpCommand> commands;
        // A short limit, because the "silent" case has to wait it out.
        for (const auto& m : c.methods) commands.push_back(CdpCommand{m, Json::object(), std::nullopt, milliseconds(300)});
        auto got = cdp.send_commands(commands, core::CancelToken::never());
        // Must stop the test on a mismatch, as the loop below indexes both lists by the same `i`.
        ASSERT_EQ(got.size(), c.expected.size()) << c.methods[0] << "," << c.methods[1];
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (c.expected[i]) {
                // Has to be an assertion: calling error() on a result that holds a value is
                // undefined.
                ASSERT_FALSE(got[i]) << c.methods[0] << "," << c.methods[1] << " #" << i;
                EXPECT_EQ(got[i].error(), *c.expected[i]) << c.methods[0] << "," << c.methods[1] << " #" << i;
            } else {
                EXPECT_TRUE(got[i]) << c.methods[0] << "," << c.methods[1] << " #" << i;
            }
        }
    }
    // The late answer of a command given up on does not confuse the next one.
    auto next = cdp.send_command("ok", Json::object(), std::nullopt, milliseconds(2000), core::CancelToken::never());
    EXPECT_TRUE(next);
    const auto sent = peer.received();
    // Only the first two frames are compared; the later batches and the single command have added
    // more.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], R"({"id":1,"method":"first","params":{},"sessionId":"S"})");
    EXPECT_EQ(sent[1], R"({"id":2,"method":"second","params":{},"sessionId":"S"})");
    // Nothing goes out after the Close frame.
    cdp.close();
    // The peer would answer "ok", so Closed can only come from the client's own side having been
    // closed.
    EXPECT_EQ(cdp.send_command("ok", Json::object(), std::nullopt, milliseconds(2000), core::CancelToken::never()).error(),
              CdpError::Closed);
}

TEST(CdpConnection, RefusedOrSilentUpgrades) {
    // The peer turns the upgrade down with 403, so no command reaches it and it needs no callback.
    ScriptedWssPeer refused({403, false, {}, nullptr});
    EXPECT_EQ(connect_cdp(refused.url(), "t", options_for(refused), core::CancelToken::never()).error(), CdpError::Connect);
    // This peer leaves the upgrade unanswered. The connect limit is cut to 300 ms, and running out
    // of it must give Timeout, not Connect.
    ScriptedWssPeer silent({101, true, {}, nullptr});
    auto o = options_for(silent);
    o.connect_limit = milliseconds(300);
    EXPECT_EQ(connect_cdp(silent.url(), "t", o, core::CancelToken::never()).error(), CdpError::Timeout);
    // A URL outside the provider's domain is refused before any connection.
    EXPECT_EQ(connect_cdp("wss://elsewhere.example/x", "t", o, core::CancelToken::never()).error(), CdpError::Connect);
    // The peer's certificate must be trusted.
    auto untrusted = options_for(refused);
    // Without the extra CA only the system's roots remain, and the peer's certificate does not
    // chain to them. The failure comes before the 403 could matter, though both are reported as
    // Connect.
    untrusted.extra_ca_file.clear();
    EXPECT_EQ(connect_cdp(refused.url(), "t", untrusted, core::CancelToken::never()).error(), CdpError::Connect);
}

}  // namespace
}  // namespace qm::cloud_browser

namespace qm::cloud_browser {
namespace {

// A session whose browser never answers "Target.closeTarget": the
// connection and the rendering-service session are still closed, within
// the closing's limits (2 s + 2 s + 5 s).
TEST(SessionClosing, AHangingCloseTargetStillEndsTheSession) {
    // Accepts the upgrade and then returns no frames for whatever it is sent.
    ScriptedWssPeer peer({101, false, {}, [](const std::string&) { return std::vector<Frame>{}; }});
    qm::testing::FakeCloudflare cloudflare;
    auto transport = connect_cdp(peer.url(), "t", options_for(peer), core::CancelToken::never());
    ASSERT_TRUE(transport);
    CloudBrowserEndpoints endpoints;
    endpoints.api_host = cloudflare.api_base();
    auto client = new_cloud_browser_client(endpoints);
    ASSERT_TRUE(client);
    // The state is put together by hand with just what closing needs: a target, a transport and a
    // closer. The account id is 32 hex digits and the session id uses only letters, digits and
    // '-', because the DELETE is refused locally otherwise.
    CloudBrowserSessionState state;
    state.target_id = "T1";
    state.page.transport = *transport;
    state.closer = std::make_shared<BrowserSessionCloser>(*client, std::string(32, 'a'), WipedText(cloudflare.token()),
                                                          "s1-fake");
    const auto start = std::chrono::steady_clock::now();
    close_session_resources(state);
    // The limits add up to 9 s; the extra half second is slack for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(9'500));
    EXPECT_EQ(cloudflare.deletes(), 1u);
    // The state must let go of the transport, so that later page operations cannot use a closed
    // connection.
    EXPECT_FALSE(state.page.transport);
    ASSERT_FALSE(peer.received().empty());
    EXPECT_EQ(Json::parse(peer.received().front())["method"], "Target.closeTarget");
}

}  // namespace
}  // namespace qm::cloud_browser
