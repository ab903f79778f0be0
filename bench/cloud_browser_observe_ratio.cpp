// An observe through the cloud browser connector against its two DevTools
// calls sent by a bare client, in one run.
//
// The connector side is one whole tool execution of the adapter: the lease
// consumed, the input decoded, the session's gate, "Page.getNavigationHistory"
// and "Accessibility.getFullAXTree" on the session's DevTools connection, the
// observation built, its artifact written and flushed, the result stored and
// taken. (The connector sends the two commands back to back and reads the
// tree once the history has shown the page on the session's host.)
//
// The baseline is what the connector reaches without the connector: a bare
// Boost.Beast client asks the Cloudflare stand-in's REST API for a browser
// session of its own and speaks to the DevTools URL it answers (wss with the
// Bearer token, through the same loopback TLS relay to the same headless
// Chromium), sets its page up with the same commands, opens the same page and
// then sends the same two commands one after the other, blocking on each
// answer and parsing it. The relay stands for the rendering service, which
// every real call crosses, so both sides pay for it; the ratio is taken
// against this baseline.
//
// Also printed, for where the time goes: the same two commands on a plain
// WebSocket straight to Chromium's own endpoint (no relay, no TLS), the
// session's gated observe alone (no lease, decoding, artifact or store) and
// the writing of an observation's artifact alone.
// Rounds are interleaved (the four take turns at going first), one warm-up
// each and one for every new session's page; medians. A session's budget is
// 24 actions, so the connector opens a new session when one runs out
// (outside the timed part).
// Goal: the connector at most 1.5x the baseline.
// Usage: qm_cloud_browser_observe_ratio [rounds]   (default 33, 1 to 200)
#include <httplib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "tools/cloud_browser/adapter.h"
#include "foundation/core/ids.h"
#include "foundation/credentials/secret_lease.h"
#include "fakes/fake_cloudflare.h"

namespace qm {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using bench::die;
using bench::median;
using bench::ms_since;
using core::Json;
using Clock = std::chrono::steady_clock;

// A bare DevTools client: one command, read until its answer.
template <class Stream>
class BareCdp {
public:
    template <class... Args>
    explicit BareCdp(Args&&... args) : ws_(std::forward<Args>(args)...) {
        ws_.read_message_max(64u << 20);
    }
    Stream& ws() { return ws_; }
    Json call(const std::string& method, const Json& params, const std::optional<std::string>& session = std::nullopt) {
        const std::uint64_t id = next_++;
        Json cmd{{"id", id}, {"method", method}, {"params", params}};
        if (session) cmd["sessionId"] = *session;
        ws_.text(true);
        ws_.write(asio::buffer(cmd.dump()));
        for (;;) {
            beast::flat_buffer b;
            ws_.read(b);
            Json m = Json::parse(beast::buffers_to_string(b.data()));
            if (m.contains("id") && m["id"] == id) return m.value("result", Json());
        }
    }
    void wait_event(const std::string& method) {
        for (;;) {
            beast::flat_buffer b;
            ws_.read(b);
            Json m = Json::parse(beast::buffers_to_string(b.data()));
            if (m.value("method", "") == method) return;
        }
    }
    // A page of its own on `url`, set up as the connector sets up its page.
    std::string open_page(const std::string& url) {
        const Json target = call("Target.createTarget", Json{{"url", "about:blank"}});
        const std::string sid =
            call("Target.attachToTarget", Json{{"targetId", target["targetId"]}, {"flatten", true}})["sessionId"];
        const std::pair<const char*, Json> setup[] = {
            {"Page.enable", Json::object()},
            {"Page.setLifecycleEventsEnabled", Json{{"enabled", true}}},
            {"Runtime.enable", Json::object()},
            {"DOM.enable", Json{{"includeWhitespace", "none"}}},
            {"Accessibility.enable", Json::object()},
        };
        for (const auto& [m, p] : setup) call(m, p, sid);
        call("Page.navigate", Json{{"url", url}}, sid);
        wait_event("Page.domContentEventFired");
        return sid;
    }
    // The two commands of an observe.
    void observe(const std::string& sid) {
        const Json h = call("Page.getNavigationHistory", Json::object(), sid);
        const Json tree = call("Accessibility.getFullAXTree", Json{{"depth", 20}}, sid);
        if (!h.contains("entries") || !tree.contains("nodes")) die("the bare calls failed");
    }

private:
    Stream ws_;
    std::uint64_t next_ = 1;
};

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<beast::ssl_stream<tcp::socket>>;

// Chromium's own endpoint, "ws://127.0.0.1:<port>/devtools/browser/<id>".
void connect_plain(asio::io_context& io, BareCdp<PlainWs>& c, const std::string& endpoint) {
    const auto rest = endpoint.substr(std::string("ws://").size());
    const auto colon = rest.find(':'), slash = rest.find('/');
    const std::string host = rest.substr(0, colon), port = rest.substr(colon + 1, slash - colon - 1);
    tcp::resolver resolver(io);
    asio::connect(c.ws().next_layer(), resolver.resolve(host, port));
    c.ws().next_layer().set_option(tcp::no_delay(true));
    c.ws().handshake(host + ":" + port, rest.substr(slash));
}

// A browser session of the client's own at the stand-in's REST API, and
// its DevTools URL with the Bearer token, over the relay.
void connect_through_service(asio::io_context& io, BareCdp<TlsWs>& c, qm::testing::FakeCloudflare& cloudflare) {
    httplib::Client api(cloudflare.api_base());
    const httplib::Headers auth{{"Authorization", "Bearer " + cloudflare.token()}};
    const Json body{{"guardrails", {{"allowedDomains", {"site.test"}}, {"allowedDomainSets", {"common-cdns"}}}}};
    auto res = api.Post("/client/v4/accounts/" + cloudflare.account() + "/browser-rendering/devtools/browser?keep_alive=30000",
                        auth, body.dump(), "application/json");
    if (!res || res->status != 200) die("the stand-in made no browser session");
    const std::string url = Json::parse(res->body).at("webSocketDebuggerUrl");
    const std::string prefix = std::string("wss://") + qm::testing::FakeCloudflare::kRelayHost;
    if (!url.starts_with(prefix + "/")) die("unexpected DevTools URL " + url);
    const std::string map = cloudflare.connect_map();  // "<host>=127.0.0.1:<port>"
    const std::string port = map.substr(map.rfind(':') + 1);
    tcp::resolver resolver(io);
    auto& tls = c.ws().next_layer();
    asio::connect(tls.next_layer(), resolver.resolve("127.0.0.1", port));
    tls.next_layer().set_option(tcp::no_delay(true));
    if (!SSL_set_tlsext_host_name(tls.native_handle(), qm::testing::FakeCloudflare::kRelayHost)) die("no SNI");
    tls.set_verify_mode(asio::ssl::verify_peer);
    tls.set_verify_callback(asio::ssl::host_name_verification(qm::testing::FakeCloudflare::kRelayHost));
    tls.handshake(asio::ssl::stream_base::client);
    c.ws().set_option(websocket::stream_base::decorator([token = cloudflare.token()](websocket::request_type& req) {
        req.set(beast::http::field::authorization, "Bearer " + token);
    }));
    c.ws().handshake(qm::testing::FakeCloudflare::kRelayHost, url.substr(prefix.size()));
}

int run(int rounds) {
    qm::testing::FakeCloudflare cloudflare;
    const auto root = bench::make_temp_dir("data");
    settings::V5Settings s;
    settings::V5ServiceEndpoints e;
    e.cloudflare_base_url = cloudflare.api_base();
    e.cloudflare_devtools_domain = qm::testing::FakeCloudflare::kDevtoolsDomain;
    e.cloudflare_connect_map = cloudflare.connect_map();
    e.cloudflare_resolve_map = "site.test=93.184.216.34";
    e.cloudflare_ca_file = cloudflare.ca_file();
    s.service_endpoints = e;

    cloud_browser::CloudBrowserAdapter::Options o;
    o.account_id = cloudflare.account();
    o.data_root = root;
    o.registry = std::make_shared<cloud_browser::CloudBrowserSessionRegistry>();
    o.services = cloud_browser::cloud_browser_services(&s);
    o.store = std::make_shared<cloud_browser::CloudBrowserResultStore>("cloud_browser_result_store_poisoned");
    cloud_browser::CloudBrowserAdapter adapter(o);
    const std::string run_id = core::new_uuid_v4();
    auto execute = [&](const Json& arguments) {
        const std::string invocation = core::new_uuid_v4();
        credentials::SecretLeaseBinding b;
        b.provider_or_connector_id = "browser.cloudflare";
        b.invocation_id = invocation;
        const std::string& token = cloudflare.token();
        auto issued = credentials::issue_secret_lease(
            b, credentials::SecretBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(token.data()),
                                                                      token.size())));
        cloud_browser::CloudBrowserCall c;
        c.run_id = run_id;
        c.principal_id = "bench";
        c.tool_id = "cloud_browser_session";
        c.invocation_id = invocation;
        c.arguments = arguments;
        c.managed_local_write = true;
        c.lease = &issued.lease;
        c.binding = issued.binding;
        auto outcome = adapter.execute(c);
        if (!std::holds_alternative<connectors::AdapterSuccess>(outcome)) die("the connector call failed");
        auto taken = o.store->take(invocation);
        if (!taken || !*taken) die("no stored result");
        return std::get<cloud_browser::SessionResult>(**taken);
    };

    // The connector's session; a new one when the budget is spent.
    std::string handle;
    int actions_left = 0;
    auto session_for = [&](int actions) {
        if (actions_left < actions) {
            if (!handle.empty())
                execute(Json{{"session_handle", handle}, {"operations", Json::array({{{"action", "close"}}})}});
            auto opened = execute(Json{{"operations", Json::array({{{"action", "open"}, {"url", "http://site.test/"}}})}});
            handle = *opened.session_handle;
            // A new page's first tree takes longer: one observe untimed.
            execute(Json{{"session_handle", handle}, {"operations", Json::array({{{"action", "observe"}}})}});
            actions_left = static_cast<int>(cloud_browser::kSessionActionBudget) - 2;
        }
        actions_left -= actions;
        return handle;
    };
    auto observe_args = [](const std::string& h) {
        return Json{{"session_handle", h}, {"operations", Json::array({{{"action", "observe"}}})}};
    };
    const cloud_browser::SessionOwner owner{run_id, "bench", 0};
    const auto resolver = cloud_browser::host_resolver_with({});
    auto gated_observe = [&](const std::string& h) {
        auto r = o.registry->run_gated(
            owner, h, [](cloud_browser::PageContext& c) { return cloud_browser::observe_action(c); }, resolver,
            core::CancelToken::never());
        if (!r) die("the gated observe failed");
    };
    session_for(0);

    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.load_verify_file(cloudflare.ca_file());
    BareCdp<TlsWs> relayed(io, tls);
    connect_through_service(io, relayed, cloudflare);
    const std::string relayed_sid = relayed.open_page("http://site.test/");

    const std::string endpoint = cloudflare.browser_endpoint();
    if (endpoint.empty()) die("no browser endpoint");
    BareCdp<PlainWs> direct(io);
    connect_plain(io, direct, endpoint);
    const std::string direct_sid = direct.open_page("http://site.test/");

    // One warm-up each.
    execute(observe_args(session_for(1)));
    gated_observe(session_for(1));
    relayed.observe(relayed_sid);
    direct.observe(direct_sid);

    // The artifact of an observation, written as the connector writes it.
    const std::string artifact = execute(observe_args(session_for(1))).content;
    std::vector<double> ours, baseline, straight, gated, written;
    for (int i = 0; i < rounds; ++i) {
        const std::string h = session_for(2);
        // The four take turns at going first.
        for (int k = 0; k < 4; ++k) {
            const auto t0 = Clock::now();
            switch ((i + k) % 4) {
                case 0: {
                    auto r = execute(observe_args(h));
                    ours.push_back(ms_since(t0));
                    if (r.content.find("搜索") == std::string::npos) die("the observation lacks the page");
                    break;
                }
                case 1:
                    relayed.observe(relayed_sid);
                    baseline.push_back(ms_since(t0));
                    break;
                case 2:
                    direct.observe(direct_sid);
                    straight.push_back(ms_since(t0));
                    break;
                default:
                    gated_observe(h);
                    gated.push_back(ms_since(t0));
            }
        }
        const auto t0 = Clock::now();
        if (!cloud_browser::write_cloud_browser_artifact(root, core::new_uuid_v4(), "json", artifact))
            die("the artifact was not written");
        written.push_back(ms_since(t0));
    }
    const double a = median(ours), b = median(baseline), c = median(straight);
    std::printf("observe via the connector: %.2f ms (median of %d)\n", a, rounds);
    std::printf("its two CDP calls from a bare client through the service's endpoint: %.2f ms\n", b);
    std::printf("ratio: %.2f (goal <= 1.5)\n", a / b);
    std::printf("for reference: the two calls straight to Chromium (no relay, no TLS): %.2f ms (connector / that %.2f)\n",
                c, a / c);
    std::printf("for reference: the session's gated observe alone: %.2f ms\n", median(gated));
    std::printf("for reference: its artifact alone (%zu bytes: temporary file, flush, link, folder flush): %.2f ms\n",
                artifact.size(), median(written));
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 33;
    if (rounds < 1 || rounds > 200) rounds = 33;
    return qm::run(rounds);
}
