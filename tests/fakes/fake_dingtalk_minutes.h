// A stand-in for the DingTalk AI minutes service on 127.0.0.1: the OAuth
// metadata, client registration, the authorization-code grant with PKCE
// (whose /authorize redirects straight back to the caller's loopback
// address) and the refresh-token grant of its authorisation server, and the
// streamable-HTTP MCP endpoint /mcp with the service's six tools answering
// from the recordings held here, page by page. A bearer token other than the
// current one is answered 401; `expire_next_call` makes the next tool call
// fail that way once. Tool calls and token requests are recorded.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/oauth_fake.h"
#include "support/loopback_http_server.h"

namespace qm::testing {

struct FakeMinute {
    nlohmann::json list_item;    // one element of "items" (uuid, title, gmtCreate, …)
    nlohmann::json basic_info;   // data of get_minutes_basic_info
    nlohmann::json summary;      // data of get_minutes_ai_summary
    nlohmann::json keywords;     // data of get_minutes_keywords
    nlohmann::json todos;        // data of list_minutes_todos
    nlohmann::json paragraphs = nlohmann::json::array();
    bool listed = true;          // false: the tools know it, the list does not show it
};

struct FakeMinutesCall {
    std::string tool;
    nlohmann::json arguments;
    std::string authorization;
};

class FakeDingtalkMinutes {
public:
    FakeDingtalkMinutes() {
        server_->Get("/.well-known/oauth-authorization-server", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(nlohmann::json{{"authorization_endpoint", server_.url("/authorize")},
                                           {"token_endpoint", server_.url("/token")},
                                           {"registration_endpoint", server_.url("/register")}}
                                .dump(),
                            "application/json");
        });
        server_->Post("/register", [this](const httplib::Request&, httplib::Response& res) {
            res.status = 201;
            res.set_content(nlohmann::json{{"client_id", client_id}}.dump(), "application/json");
        });
        server_->Get("/authorize", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> g(mu_);
            if (req.get_param_value("client_id") != client_id || req.get_param_value("code_challenge_method") != "S256") {
                res.status = 400;
                return;
            }
            challenge_ = req.get_param_value("code_challenge");
            redirect_uri_ = req.get_param_value("redirect_uri");
            res.status = 302;
            res.set_header("Location", redirect_uri_ + "?code=minutes-code&state=" + req.get_param_value("state"));
        });
        server_->Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> g(mu_);
            if (req.get_param_value("grant_type") == "authorization_code") {
                if (req.get_param_value("code") != "minutes-code" || req.get_param_value("client_id") != client_id ||
                    req.get_param_value("redirect_uri") != redirect_uri_ ||
                    pkce_s256(req.get_param_value("code_verifier")) != challenge_) {
                    res.status = 400;
                    res.set_content(R"({"error":"invalid_grant"})", "application/json");
                    return;
                }
                res.set_content(nlohmann::json{{"access_token", access_token},
                                               {"refresh_token", refresh_token},
                                               {"expires_in", 7200}}
                                    .dump(),
                                "application/json");
                return;
            }
            ++renewals;
            if (req.get_param_value("grant_type") != "refresh_token" ||
                req.get_param_value("refresh_token") != refresh_token) {
                res.status = 400;
                res.set_content(R"({"error":"invalid_grant"})", "application/json");
                return;
            }
            access_token = "at-renewed-" + std::to_string(renewals);
            res.set_content(nlohmann::json{{"access_token", access_token}, {"expires_in", 7200}}.dump(),
                            "application/json");
        });
        server_->Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
        server_.start();
    }
    ~FakeDingtalkMinutes() { server_.stop(); }

    // Scheme, host and port: the sign-in's service base.
    std::string base() const { return server_.url(""); }

    std::vector<FakeMinutesCall> calls() {
        std::lock_guard<std::mutex> g(mu_);
        return calls_;
    }
    int tool_calls(std::string_view name) {
        std::lock_guard<std::mutex> g(mu_);
        int n = 0;
        for (const auto& c : calls_) n += c.tool == name;
        return n;
    }

    // Set before the calls; read by the handlers under the lock.
    std::string client_id = "minutes-client";
    std::string access_token = "at-current";
    std::string refresh_token = "rt-current";
    int renewals = 0;
    int expire_next_call = 0;    // tool calls still to answer 401
    std::size_t transcript_page = 500;  // paragraphs per transcript page (at most the asked maxResults)
    bool endless_list = false;          // every list page says more follows
    bool endless_transcript = false;    // every transcript page says more follows
    std::vector<FakeMinute> minutes;

private:
    static void reply(httplib::Response& res, const nlohmann::json& id, nlohmann::json result) {
        res.set_content(nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}.dump(),
                        "application/json");
    }
    static nlohmann::json text_result(const nlohmann::json& data) {
        return {{"content", {{{"type", "text"}, {"text", data.dump()}}}}};
    }
    const FakeMinute* find(const nlohmann::json& args) const {
        const std::string uuid = args.value("taskUuid", "");
        for (const auto& m : minutes)
            if (m.list_item.value("uuid", "") == uuid) return &m;
        return nullptr;
    }
    static std::size_t position(const nlohmann::json& args, const char* name) {
        auto it = args.find(name);
        if (it == args.end() || !it->is_string()) return 0;
        return static_cast<std::size_t>(std::stoul(it->get<std::string>()));
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        const auto msg = nlohmann::json::parse(req.body, nullptr, false);
        const std::string method = msg.is_object() ? msg.value("method", "") : "";
        std::lock_guard<std::mutex> g(mu_);
        const std::string auth = req.get_header_value("Authorization");
        if (auth != "Bearer " + access_token || (method == "tools/call" && expire_next_call > 0)) {
            if (method == "tools/call" && expire_next_call > 0) --expire_next_call;
            res.status = 401;
            res.set_content("token expired", "text/plain");
            return;
        }
        if (method == "initialize") {
            res.set_header("Mcp-Session-Id", "minutes-session");
            return reply(res, msg["id"],
                         {{"protocolVersion", "2025-03-26"},
                          {"capabilities", {{"tools", nlohmann::json::object()}}},
                          {"serverInfo", {{"name", "fake-minutes"}, {"version", "1"}}}});
        }
        if (method == "notifications/initialized") {
            res.status = 202;
            return;
        }
        if (method != "tools/call") {
            res.status = 400;
            return;
        }
        const std::string tool = msg["params"].value("name", "");
        const nlohmann::json args = msg["params"].value("arguments", nlohmann::json::object());
        calls_.push_back({tool, args, auth});
        if (tool == "list_my_minutes") {
            const std::size_t from = endless_list ? 0 : position(args, "offset");
            const std::size_t size = args.value("pageSize", 20);
            nlohmann::json items = nlohmann::json::array();
            for (std::size_t i = from; i < minutes.size() && i < from + size; ++i) {
                if (minutes[i].listed) items.push_back(minutes[i].list_item);
            }
            const bool more = endless_list || from + size < minutes.size();
            nlohmann::json page{{"items", items}, {"hasMore", more}};
            if (more) page["offset"] = std::to_string(endless_list ? 0 : from + size);
            return reply(res, msg["id"], text_result(page));
        }
        const FakeMinute* m = find(args);
        if (!m) return reply(res, msg["id"], {{"isError", true}, {"content", {{{"type", "text"}, {"text", "未找到听记"}}}}});
        if (tool == "get_minutes_basic_info") return reply(res, msg["id"], {{"structuredContent", m->basic_info}});
        if (tool == "get_minutes_ai_summary") return reply(res, msg["id"], text_result(m->summary));
        if (tool == "get_minutes_keywords") return reply(res, msg["id"], text_result(m->keywords));
        if (tool == "list_minutes_todos") return reply(res, msg["id"], text_result(m->todos));
        if (tool == "get_minutes_transcription") {
            const std::size_t from = endless_transcript ? 0 : position(args, "nextToken");
            const std::size_t size = std::min<std::size_t>(transcript_page, args.value("maxResults", 500));
            nlohmann::json paragraphs = nlohmann::json::array();
            for (std::size_t i = from; i < m->paragraphs.size() && i < from + size; ++i) paragraphs.push_back(m->paragraphs[i]);
            const bool more = endless_transcript || from + size < m->paragraphs.size();
            nlohmann::json page{{"paragraphs", paragraphs}, {"hasMore", more}};
            if (more) page["nextToken"] = std::to_string(endless_transcript ? 0 : from + size);
            return reply(res, msg["id"], text_result(page));
        }
        reply(res, msg["id"], {{"isError", true}});
    }

    LoopbackHttpServer<> server_;
    std::mutex mu_;
    std::string challenge_, redirect_uri_;
    std::vector<FakeMinutesCall> calls_;
};

}  // namespace qm::testing
