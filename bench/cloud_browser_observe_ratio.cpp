// An observe through the cloud browser connector against its two DevTools
// calls sent straight to Chromium, in one run. The connector side is one
// whole tool execution of the adapter: the lease consumed, the input
// decoded, the session's gate, "Page.getNavigationHistory" and
// "Accessibility.getFullAXTree" over TLS through the Cloudflare stand-in's
// relay, the observation built, its artifact written and flushed, the result
// stored and taken. The bare side sends the same two commands for the same
// page on a plain WebSocket to Chromium's own endpoint. Medians of
// interleaved rounds after one warm-up each.
// Goal: the connector at most 1.5× the two bare calls.
// Also printed: the session's gated observe alone (no lease, decoding,
// artifact or store), to show where the time goes.
// Usage: qm_cloud_browser_observe_ratio [rounds]   (default 11, at most 20: a session's budget)
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "cloud_browser/adapter.h"
#include "core/ids.h"
#include "credentials/secret_lease.h"
#include "fakes/fake_cloudflare.h"

namespace qm {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using bench::die;
using bench::median;
using bench::ms_since;
using core::Json;
using Clock = std::chrono::steady_clock;

// A bare DevTools client: one command, read until its answer.
class BareCdp {
public:
    explicit BareCdp(const std::string& endpoint) : ws_(io_) {
        const auto rest = endpoint.substr(std::string("ws://").size());
        const auto colon = rest.find(':'), slash = rest.find('/');
        const std::string host = rest.substr(0, colon), port = rest.substr(colon + 1, slash - colon - 1);
        boost::asio::ip::tcp::resolver resolver(io_);
        boost::asio::connect(ws_.next_layer(), resolver.resolve(host, port));
        ws_.read_message_max(64u << 20);
        ws_.handshake(host + ":" + port, rest.substr(slash));
    }
    Json call(const std::string& method, const Json& params, const std::optional<std::string>& session = std::nullopt) {
        const std::uint64_t id = next_++;
        Json cmd{{"id", id}, {"method", method}, {"params", params}};
        if (session) cmd["sessionId"] = *session;
        ws_.text(true);
        ws_.write(boost::asio::buffer(cmd.dump()));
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

private:
    boost::asio::io_context io_;
    websocket::stream<boost::asio::ip::tcp::socket> ws_;
    std::uint64_t next_ = 1;
};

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
    std::string handle;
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
    auto opened = execute(Json{{"operations", Json::array({{{"action", "open"}, {"url", "http://site.test/"}}})}});
    handle = *opened.session_handle;
    const Json observe{{"session_handle", handle}, {"operations", Json::array({{{"action", "observe"}}})}};

    const std::string endpoint = cloudflare.browser_endpoint();
    if (endpoint.empty()) die("no browser endpoint");
    BareCdp bare(endpoint);
    const Json target = bare.call("Target.createTarget", Json{{"url", "about:blank"}});
    const std::string sid = bare.call("Target.attachToTarget", Json{{"targetId", target["targetId"]}, {"flatten", true}})["sessionId"];
    for (const char* m : {"Page.enable", "Accessibility.enable"}) bare.call(m, Json::object(), sid);
    bare.call("Page.navigate", Json{{"url", "http://site.test/"}}, sid);
    bare.wait_event("Page.domContentEventFired");
    auto bare_observe = [&] {
        const Json h = bare.call("Page.getNavigationHistory", Json::object(), sid);
        const Json tree = bare.call("Accessibility.getFullAXTree", Json{{"depth", 20}}, sid);
        if (!h.contains("entries") || !tree.contains("nodes")) die("bare calls failed");
    };

    execute(observe);
    bare_observe();
    // The session's own observe (gate and the two calls over the relay),
    // without the connector's lease, decoding, artifact and store.
    const cloud_browser::SessionOwner owner{run_id, "bench", 0};
    const auto resolver = cloud_browser::host_resolver_with({});
    auto session_observe = [&] {
        auto r = o.registry->run_gated(
            owner, handle, [](cloud_browser::PageContext& c) { return cloud_browser::observe_action(c); }, resolver,
            core::CancelToken::never());
        if (!r) die("the gated observe failed");
    };
    std::vector<double> ours, theirs, gated;
    const int gated_rounds = std::min(rounds, 22 - rounds);
    for (int i = 0; i < gated_rounds; ++i) {
        auto t0 = Clock::now();
        session_observe();
        gated.push_back(ms_since(t0));
    }
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        auto r = execute(observe);
        ours.push_back(ms_since(t0));
        if (r.content.find("搜索") == std::string::npos) die("the observation lacks the page");
        t0 = Clock::now();
        bare_observe();
        theirs.push_back(ms_since(t0));
    }
    const double a = median(ours), b = median(theirs);
    std::printf("observe via the connector: %.2f ms (median of %d)\n", a, rounds);
    std::printf("two CDP calls to Chromium: %.2f ms (median of %d)\n", b, rounds);
    std::printf("ratio: %.2f (goal <= 1.5)\n", a / b);
    if (!gated.empty())
        std::printf("of which the session's gated observe alone: %.2f ms (median of %zu)\n", median(gated), gated.size());
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 11;
    if (rounds < 1 || rounds > 20) rounds = 11;
    return qm::run(rounds);
}
