// A small streamable-HTTP MCP server on 127.0.0.1 for the client's tests:
// initialize (with a session id), the initialized notification, tools/list
// and a few tools whose names say how they answer. Requests are recorded.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_http_server.h"

namespace qm::mcp_client::testing {

// One recorded POST. `method` is the JSON-RPC method from the body, not the HTTP verb. The two
// flags are needed because a missing header and an empty one both read as "".
struct SeenRequest {
    std::string body;
    std::string method;
    std::string session_id;
    std::string protocol_version;
    std::string authorization;
    bool has_session_id = false;
    bool has_protocol_version = false;
};

// Handles JSON-RPC posts by recording them, then trying the answer_all() override, the built-in
// methods and the registered tools in turn. The recorded requests and the tool table are shared
// under `mu_`; callbacks are copied out and run without it, so they may block or call back into
// the fake.
class FakeMcpServer {
public:
    using Tool = std::function<void(const nlohmann::json& request, httplib::Response& res)>;

    FakeMcpServer() {
        // All three addresses share one handler, and the path is not recorded, so they behave
        // alike.
        server_->Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
        server_->Post("/mcp/law/stream", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
        server_->Post("/mcp/company/stream", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
        server_.start();
    }
    ~FakeMcpServer() {
        // Set before the server stops, so that a tool which keeps its answer open can poll
        // stopping() and return instead of delaying the shutdown.
        stopping_ = true;
        server_.stop();
    }

    std::string url(std::string_view path = "/mcp") const { return server_.url(path); }
    // Registering a name again replaces the earlier tool in effect, because the lookup keeps the
    // last match.
    void on_tool(std::string name, Tool tool) {
        std::lock_guard<std::mutex> g(mu_);
        tools_.emplace_back(std::move(name), std::move(tool));
    }
    // Replaces every answer (also initialize) while set.
    void answer_all(Tool tool) {
        // Passing an empty function turns the override off and brings the normal answers back.
        std::lock_guard<std::mutex> g(mu_);
        all_ = std::move(tool);
    }
    std::vector<SeenRequest> seen() {
        std::lock_guard<std::mutex> g(mu_);
        return seen_;
    }
    bool stopping() const { return stopping_; }

    static void json_reply(httplib::Response& res, const nlohmann::json& id, nlohmann::json result) {
        res.set_content(nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}.dump(),
                        "application/json");
    }
    // The events as given, each followed by a blank line.
    static void sse_reply(httplib::Response& res, const std::vector<std::string>& events) {
        // An event is passed without its final blank line: "data: {}" goes out as "data: {}\n\n",
        // which ends the event for the client.
        std::string body;
        for (const auto& e : events) body += e + "\n\n";
        res.set_content(body, "text/event-stream");
    }

    // This and the next field are read by the handler without the lock, so set them before the
    // client sends its first request. An empty id leaves the session header out of the initialize
    // answer.
    std::string session_id = "sess-1";
    bool send_protocol_version = true;

private:
    void handle(const httplib::Request& req, httplib::Response& res) {
        // Parsing without exceptions turns malformed JSON into a value that is not an object, so
        // the request is still recorded, with an empty method.
        const auto msg = nlohmann::json::parse(req.body, nullptr, false);
        Tool all;
        Tool tool;
        {
            std::lock_guard<std::mutex> g(mu_);
            SeenRequest s;
            s.body = req.body;
            s.method = msg.is_object() ? msg.value("method", "") : "";
            s.has_session_id = req.has_header("Mcp-Session-Id");
            s.session_id = req.get_header_value("Mcp-Session-Id");
            s.has_protocol_version = req.has_header("MCP-Protocol-Version");
            s.protocol_version = req.get_header_value("MCP-Protocol-Version");
            s.authorization = req.get_header_value("Authorization");
            seen_.push_back(s);
            all = all_;
            if (msg.is_object() && msg.value("method", "") == "tools/call") {
                const std::string name = msg["params"].value("name", "");
                // The loop has no break, so the last tool of that name wins. It is copied, which
                // lets it run after the lock is released.
                for (auto& [n, t] : tools_)
                    if (n == name) tool = t;
            }
        }
        // Comes before the method checks, so it also replaces the answers to notifications and
        // tools/list.
        if (all) return all(msg, res);
        const std::string method = msg.is_object() ? msg.value("method", "") : "";
        if (method == "initialize") {
            if (!session_id.empty()) res.set_header("Mcp-Session-Id", session_id);
            nlohmann::json result = {{"capabilities", {{"tools", nlohmann::json::object()}}},
                                     {"serverInfo", {{"name", "fake"}, {"version", "1"}}}};
            // Left out when the flag is off, so a test can see how the client copes with an
            // initialize result that names no version.
            if (send_protocol_version) result["protocolVersion"] = "2025-03-26";
            return json_reply(res, msg["id"], result);
        }
        if (method == "notifications/initialized") {
            // A notification has no id and gets no JSON-RPC reply, only the accepted status with
            // an empty body.
            res.status = 202;
            return;
        }
        // The list is fixed: tools added with on_tool() can be called but are not listed here. A
        // request without an id is answered with a null one.
        if (method == "tools/list")
            return json_reply(res, msg.contains("id") ? msg["id"] : nlohmann::json(nullptr),
                              {{"tools", {{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}}}}});
        // Set only for a tools/call whose name was registered. Other calls fall through to the
        // JSON-RPC error, which is sent with HTTP status 200.
        if (tool) return tool(msg, res);
        res.set_content(nlohmann::json{{"jsonrpc", "2.0"},
                                       {"id", msg["id"]},
                                       {"error", {{"code", -32601}, {"message", "no such tool"}}}}
                            .dump(),
                        "application/json");
    }

    qm::testing::LoopbackHttpServer<> server_;
    std::mutex mu_;
    std::vector<std::pair<std::string, Tool>> tools_;
    Tool all_;
    std::vector<SeenRequest> seen_;
    std::atomic<bool> stopping_{false};
};

}  // namespace qm::mcp_client::testing
