// A stand-in for the hosted feedback back end on 127.0.0.1: the REST tables
// `feedback_reports` and `feedback_messages` (insert; select by
// "installation_id=eq.", ordered by created_at), the storage bucket
// `feedback-screenshots` (no overwrite: 409 on a repeat) and HEAD
// "/rest/v1/". Every call must carry the client key as `apikey` and as a
// bearer; table calls also the installation header. There is no update or
// delete. Answers can be scripted per method and path (any status and body,
// or a hang until the client gives up); rows of other installations and
// maker replies can be added. Every request is recorded.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_http_server.h"

namespace qm::testing {

struct FeedbackSeen {
    std::string method;
    std::string path;
    std::string query;  // the raw query text, without "?"
    std::map<std::string, std::string> headers;  // the ones the service looks at
    std::string body;
};

class FakeFeedbackBackend {
public:
    using json = nlohmann::ordered_json;

    explicit FakeFeedbackBackend(std::string key = "sb_publishable_0123456789abcdefghijklmnopqrstu")
        : key_(std::move(key)) {
        server_->set_payload_max_length(1 << 25);
        auto route = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
        server_->Get(R"(/.*)", route);
        server_->Post(R"(/.*)", route);
        server_->Patch(R"(/.*)", route);
        server_->Delete(R"(/.*)", route);
        server_->Options(R"(/.*)", route);
        server_.start();
    }
    ~FakeFeedbackBackend() {
        {
            std::lock_guard lock(mu_);
            released_ = true;
        }
        cv_.notify_all();
        server_.stop();
    }

    std::string base() const { return server_.url(); }
    const std::string& key() const { return key_; }

    // ---- seeding and reading
    std::vector<json> reports() const {
        std::lock_guard lock(mu_);
        return reports_;
    }
    std::vector<json> messages() const {
        std::lock_guard lock(mu_);
        return messages_;
    }
    std::vector<std::string> object_paths() const {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (const auto& o : object_order_) out.push_back(o);
        return out;
    }
    std::optional<std::string> object(const std::string& path) const {
        std::lock_guard lock(mu_);
        auto it = objects_.find(path);
        if (it == objects_.end()) return std::nullopt;
        return it->second;
    }
    std::vector<FeedbackSeen> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }
    // Every body the fake received, joined (for "never sent" checks).
    std::string all_bodies() const {
        std::lock_guard lock(mu_);
        std::string out;
        for (const auto& s : seen_) out += s.body + "\n";
        return out;
    }
    // A ticket row as the service would hold it (any installation).
    void add_report(json row) {
        std::lock_guard lock(mu_);
        if (!row.contains("created_at")) row["created_at"] = next_time();
        reports_.push_back(std::move(row));
    }
    // The maker answers a ticket; answers the message row.
    json add_maker_reply(const std::string& report_id, const std::string& body, json attachments = json::array()) {
        std::lock_guard lock(mu_);
        return maker_reply_locked(report_id, body, std::move(attachments));
    }
    void add_message(json row) {
        std::lock_guard lock(mu_);
        if (!row.contains("created_at")) row["created_at"] = next_time();
        messages_.push_back(std::move(row));
    }

    // ---- scripted answers, each used by the next matching request
    void answer_next(const std::string& method, const std::string& path_regex, int status, std::string body) {
        std::lock_guard lock(mu_);
        scripts_.push_back({method, path_regex, status, std::move(body), false});
    }
    // The request hangs until the client gives up (or the fake ends).
    void hang_next(const std::string& method, const std::string& path_regex) {
        std::lock_guard lock(mu_);
        scripts_.push_back({method, path_regex, 0, {}, true});
    }
    // The request is carried out, then its answer never comes.
    void apply_then_hang_next(const std::string& method, const std::string& path_regex) {
        std::lock_guard lock(mu_);
        scripts_.push_back({method, path_regex, 0, {}, true, true});
    }

private:
    json maker_reply_locked(const std::string& report_id, const std::string& body, json attachments) {
        std::string installation;
        for (const auto& r : reports_)
            if (r.value("id", "") == report_id) installation = r.value("installation_id", "");
        json m = {{"id", "m-" + std::to_string(++serial_)}, {"report_id", report_id},
                  {"installation_id", installation}, {"sender", "author"}, {"body", body},
                  {"created_at", next_time()}, {"attachments", std::move(attachments)}};
        messages_.push_back(m);
        return m;
    }

    struct Script {
        std::string method, path_regex;
        int status = 0;
        std::string body;
        bool hang = false;
        bool apply = false;
    };

    std::string next_time() {
        ++clock_;
        char buf[64];
        std::snprintf(buf, sizeof buf, "2030-01-01T00:%02d:%02d.000000+00:00", clock_ / 60 % 60, clock_ % 60);
        return buf;
    }

    static void reply(httplib::Response& res, int status, const std::string& body) {
        res.status = status;
        res.set_content(body, "application/json");
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        std::optional<Script> script;
        std::unique_lock lock(mu_);
        if (req.path.starts_with("/__control/")) return control(req, res);
        FeedbackSeen s{req.method, req.path, {}, {}, req.body};
        const auto q = req.target.find('?');
        if (q != std::string::npos) s.query = req.target.substr(q + 1);
        for (const char* h : {"apikey", "Authorization", "x-quillmark-installation-id", "Content-Type", "Prefer", "x-upsert"})
            if (req.has_header(h)) s.headers[h] = req.get_header_value(h);
        seen_.push_back(s);
        for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
            if (it->method == req.method && std::regex_match(req.path, std::regex(it->path_regex))) {
                script = *it;
                scripts_.erase(it);
                break;
            }
        }
        if (script && script->hang) {
            if (script->apply) serve(req, res);
            cv_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
            reply(res, 504, "{}");
            return;
        }
        if (script) return reply(res, script->status, script->body);
        serve(req, res);
    }

    // What the process stand-in is told from outside (called with the lock
    // held): "apply-then-hang-report" stores the next report insert and never
    // answers it; "maker-reply" ({"report_id","body"}) adds the maker's
    // answer; "state" answers the rows, the stored object paths and the
    // method and path of every request received so far.
    void control(const httplib::Request& req, httplib::Response& res) {
        const std::string name = req.path.substr(std::string_view("/__control/").size());
        if (req.method == "POST" && name == "apply-then-hang-report") {
            scripts_.push_back({"POST", "/rest/v1/feedback_reports", 0, {}, true, true});
            return reply(res, 200, "{}");
        }
        if (req.method == "POST" && name == "maker-reply") {
            json a = json::parse(req.body, nullptr, false);
            if (!a.is_object() || !a.contains("report_id") || !a["report_id"].is_string())
                return reply(res, 400, R"({"message":"report_id is required"})");
            return reply(res, 200, maker_reply_locked(a["report_id"].get<std::string>(), a.value("body", ""), json::array()).dump());
        }
        if (req.method == "GET" && name == "state") {
            json requests = json::array();
            for (const auto& s : seen_) requests.push_back({{"method", s.method}, {"path", s.path}});
            json out = {{"reports", reports_}, {"messages", messages_}, {"objects", object_order_}, {"requests", requests}};
            return reply(res, 200, out.dump());
        }
        return reply(res, 404, R"({"message":"unknown control"})");
    }

    // The service itself; called with the lock held.
    void serve(const httplib::Request& req, httplib::Response& res) {

        const bool probe = req.method == "HEAD" && req.path == "/rest/v1/";
        if (req.get_header_value("apikey") != key_ || (!probe && req.get_header_value("Authorization") != "Bearer " + key_))
            return reply(res, 401, R"({"code":"42501","message":"permission denied for key"})");
        if (probe) return reply(res, 200, "");
        const std::string storage_prefix = "/storage/v1/object/feedback-screenshots/";
        if (req.path.starts_with(storage_prefix)) {
            if (req.method != "POST" || req.get_header_value("x-upsert") != "false")
                return reply(res, 400, R"({"statusCode":"400","error":"InvalidRequest"})");
            const std::string path = req.path.substr(storage_prefix.size());
            if (objects_.contains(path)) return reply(res, 409, R"({"statusCode":"409","error":"Duplicate","message":"The resource already exists"})");
            objects_[path] = req.body;
            object_order_.push_back(path);
            return reply(res, 200, json{{"Key", "feedback-screenshots/" + path}}.dump());
        }
        const std::string installation = req.get_header_value("x-quillmark-installation-id");
        if (installation.empty()) return reply(res, 401, R"({"code":"42501"})");
        if (req.path == "/rest/v1/feedback_reports" && req.method == "POST") {
            json row = json::parse(req.body, nullptr, false);
            if (!row.is_object() || row.value("installation_id", "") != installation)
                return reply(res, 403, R"({"code":"42501"})");
            row["created_at"] = next_time();
            reports_.push_back(row);
            return reply(res, 201, "");
        }
        if (req.path == "/rest/v1/feedback_messages" && req.method == "POST") {
            json row = json::parse(req.body, nullptr, false);
            if (!row.is_object() || row.value("installation_id", "") != installation)
                return reply(res, 403, R"({"code":"42501"})");
            row["created_at"] = next_time();
            messages_.push_back(row);
            return reply(res, 201, json::array({row}).dump());
        }
        if (req.method == "GET" && (req.path == "/rest/v1/feedback_reports" || req.path == "/rest/v1/feedback_messages")) {
            const std::string want = req.get_param_value("installation_id");
            const bool tickets = req.path == "/rest/v1/feedback_reports";
            std::vector<json> rows;
            for (const auto& r : tickets ? reports_ : messages_)
                if ("eq." + r.value("installation_id", "") == want || foreign_visible_) rows.push_back(r);
            const bool desc = req.get_param_value("order") == "created_at.desc";
            std::stable_sort(rows.begin(), rows.end(), [&](const json& a, const json& b) {
                return desc ? a.value("created_at", "") > b.value("created_at", "") : a.value("created_at", "") < b.value("created_at", "");
            });
            json out = json::array();
            for (auto& r : rows) {
                json o = json::object();
                if (tickets) {
                    for (const char* k : {"id", "installation_id", "description_preview", "status", "created_at", "processed_at"})
                        if (r.contains(k)) o[k] = r[k];
                } else {
                    o = r;
                }
                out.push_back(o);
            }
            return reply(res, 200, out.dump());
        }
        return reply(res, 405, R"({"code":"PGRST105","message":"no update or delete"})");
    }

public:
    // Rows of other installations are returned too (a service whose access
    // policy is broken).
    void show_foreign_rows() {
        std::lock_guard lock(mu_);
        foreign_visible_ = true;
    }

private:
    std::string key_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
    bool foreign_visible_ = false;
    int clock_ = 0;
    int serial_ = 0;
    std::vector<json> reports_;
    std::vector<json> messages_;
    std::map<std::string, std::string> objects_;
    std::vector<std::string> object_order_;
    std::vector<FeedbackSeen> seen_;
    std::deque<Script> scripts_;
    LoopbackHttpServer<> server_;
};

}  // namespace qm::testing
