// A stand-in for the company-data service (企查查) on 127.0.0.1: its MCP
// servers at <base>/<server>/stream (company, risk, ipr, operation) answer
// `tools/list` and `tools/call` with one `searchKey` argument. Answers are
// scripted per key (the bearer token) or for every key: a content text, a
// tool error carrying the service's codes (200001 unauthorized, 300012
// server not enabled, 300008 credits used up), a JSON-RPC error, or a bare
// HTTP status (402, 429, 5xx). Every request is recorded.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_http_server.h"

namespace qm::testing {

struct QccSeen {
    std::string server;
    std::string method;         // tools/list, tools/call, ...
    std::string tool;           // for tools/call
    std::string search_key;     // arguments.searchKey
    std::string authorization;  // the header as sent
    nlohmann::json request;
};

struct QccReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
};

class FakeQcc {
public:
    using Behaviour = std::function<QccReply(const QccSeen&)>;

    FakeQcc() {
        server_->Post(R"(/mcp/([a-z]+)/stream)", [this](const httplib::Request& req, httplib::Response& res) {
            handle(req, res);
        });
        server_.start();
    }
    ~FakeQcc() { server_.stop(); }

    // The endpoint base, path "/mcp".
    std::string endpoint() const { return server_.url("/mcp"); }

    // How calls made with this key are answered.
    void on_key(const std::string& key, Behaviour behaviour) {
        std::lock_guard lock(mu_);
        by_key_["Bearer " + key] = std::move(behaviour);
    }
    // How calls with any other key are answered (the default: a record).
    void on_any_key(Behaviour behaviour) {
        std::lock_guard lock(mu_);
        fallback_ = std::move(behaviour);
    }
    // Every tool of this server answers the service's "not enabled" error.
    void disable_server(const std::string& server) {
        std::lock_guard lock(mu_);
        disabled_.push_back(server);
    }

    std::vector<QccSeen> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }
    size_t tool_calls() const {
        std::lock_guard lock(mu_);
        size_t n = 0;
        for (const auto& s : seen_) n += s.method == "tools/call";
        return n;
    }

    // ---------------------------------------------------------------- answers

    // A successful tools/call whose content is one text entry; SSE when `sse`.
    static Behaviour answer_text(std::string text, bool sse = false) {
        return [text = std::move(text), sse](const QccSeen& seen) {
            return result(seen, {{"content", {{{"type", "text"}, {"text", text}}}}, {"isError", false}}, sse);
        };
    }
    // A record of the company that was asked for.
    static Behaviour answer_record() {
        return [](const QccSeen& seen) {
            nlohmann::json record = {{"企业名称", seen.search_key}, {"登记状态", "存续"}, {"法定代表人", "张三"}};
            return result(seen, {{"content", {{{"type", "text"}, {"text", record.dump()}}}}}, false);
        };
    }
    // A tool result with isError true and the service's JSON error text.
    static Behaviour tool_error(std::int64_t code, std::string message) {
        return [code, message = std::move(message)](const QccSeen& seen) {
            const nlohmann::json text = {{"code", code}, {"message", message}};
            return result(seen, {{"content", {{{"type", "text"}, {"text", text.dump()}}}}, {"isError", true}}, false);
        };
    }
    static Behaviour rpc_error(std::int64_t code, std::string message) {
        return [code, message = std::move(message)](const QccSeen& seen) {
            nlohmann::json body = {{"jsonrpc", "2.0"}, {"id", id_of(seen)}, {"error", {{"code", code}, {"message", message}}}};
            return QccReply{200, body.dump()};
        };
    }
    static Behaviour http_status(int status, std::string body = "{}") {
        return [status, body = std::move(body)](const QccSeen&) { return QccReply{status, body}; };
    }

private:
    static nlohmann::json id_of(const QccSeen& seen) {
        return seen.request.is_object() && seen.request.contains("id") ? seen.request["id"] : nlohmann::json(nullptr);
    }
    static QccReply result(const QccSeen& seen, nlohmann::json value, bool sse) {
        nlohmann::json body = {{"jsonrpc", "2.0"}, {"id", id_of(seen)}, {"result", std::move(value)}};
        if (sse) return QccReply{200, "event: message\ndata: " + body.dump() + "\n\n", "text/event-stream"};
        return QccReply{200, body.dump()};
    }
    static nlohmann::json tools_of(const std::string& server) {
        static const std::map<std::string, std::vector<std::string>> tools = {
            {"company", {"get_company_by_query", "get_company_registration_info", "get_shareholder_info"}},
            {"risk", {"get_case_filing_info", "get_dishonest_info"}},
            {"ipr", {"get_patent_info"}},
            {"operation", {"get_recruitment_info"}},
        };
        nlohmann::json list = nlohmann::json::array();
        if (auto it = tools.find(server); it != tools.end())
            for (const auto& name : it->second) list.push_back({{"name", name}, {"inputSchema", {{"type", "object"}}}});
        return list;
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        QccSeen seen;
        seen.server = req.matches[1];
        seen.request = nlohmann::json::parse(req.body, nullptr, false);
        seen.authorization = req.get_header_value("Authorization");
        if (seen.request.is_object()) {
            seen.method = seen.request.value("method", "");
            const auto& params = seen.request.contains("params") ? seen.request["params"] : nlohmann::json();
            if (params.is_object()) {
                seen.tool = params.value("name", "");
                if (params.contains("arguments") && params["arguments"].is_object())
                    seen.search_key = params["arguments"].value("searchKey", "");
            }
        }
        Behaviour behaviour;
        bool disabled = false;
        {
            std::lock_guard lock(mu_);
            seen_.push_back(seen);
            if (auto it = by_key_.find(seen.authorization); it != by_key_.end()) behaviour = it->second;
            else behaviour = fallback_;
            for (const auto& s : disabled_) disabled |= s == seen.server;
        }
        QccReply reply;
        if (seen.method == "tools/list") {
            // A key with a script answers its listing by the script too.
            reply = behaviour ? behaviour(seen) : result(seen, {{"tools", tools_of(seen.server)}}, false);
        } else if (disabled) {
            reply = tool_error(300012, "该数据服务未开通")(seen);
        } else if (behaviour) {
            reply = behaviour(seen);
        } else {
            reply = answer_record()(seen);
        }
        res.status = reply.status;
        res.set_content(reply.body, reply.content_type);
    }

    LoopbackHttpServer<> server_;
    mutable std::mutex mu_;
    std::map<std::string, Behaviour> by_key_;
    Behaviour fallback_;
    std::vector<std::string> disabled_;
    std::vector<QccSeen> seen_;
};

}  // namespace qm::testing
