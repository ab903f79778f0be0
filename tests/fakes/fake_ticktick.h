// A stand-in for the TickTick / Dida365 Open API on 127.0.0.1, under
// "<base>/open/v1/": projects (the inbox among them), tasks with an etag
// and a modifiedTime that change on every write, statuses 0, 2, -1 or any
// other, the completed-task query by window, and scripted answers (any
// status and body, or "apply, then drop the connection") for the next
// request that matches a method and a path. Only the configured token is
// accepted; every request is logged.
#pragma once

#include <httplib.h>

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

// One logged request. It is logged before scripts and the token are looked at, so refused and
// scripted requests appear too.
struct TickTickSeen {
    std::string method;
    std::string path;  // below "/open/v1/"
    std::string authorization;
    std::string content_type;
    std::string body;
};

// One handler takes every verb: handle() logs the request, picks a matching script and checks the
// token, then serve() works on the in-memory projects and tasks. Tests change the same maps
// through the public methods, so both sides take mu_; the private helpers rely on their caller
// holding it.
class FakeTickTick {
public:
    using json = nlohmann::ordered_json;

    explicit FakeTickTick(std::string token = "tp_fake-token") : token_(std::move(token)) {
        projects_.push_back({{"id", inbox_id()}, {"name", "Inbox"}});
        // 1 << 24 is 16,777,216 bytes (16 MiB); httplib refuses larger request bodies.
        server_->set_payload_max_length(1 << 24);
        auto route = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
        server_->Get(R"(/open/v1/.*)", route);
        server_->Post(R"(/open/v1/.*)", route);
        server_->Put(R"(/open/v1/.*)", route);
        server_->Delete(R"(/open/v1/.*)", route);
        // Started only after the inbox and the routes are in place, since requests may arrive from
        // here on.
        server_.start();
    }
    ~FakeTickTick() { server_.stop(); }

    std::string base() const { return server_.url(); }
    static std::string inbox_id() { return "inbox-0001"; }
    const std::string& token() const { return token_; }

    // ---- seeding and reading
    std::string add_project(const std::string& name) {
        std::lock_guard lock(mu_);
        // Projects and tasks share one counter, so a first project is "p1" and a task added next
        // is "t2".
        const std::string id = "p" + std::to_string(++next_id_);
        projects_.push_back({{"id", id}, {"name", name}});
        return id;
    }
    void remove_project(const std::string& id) {
        std::lock_guard lock(mu_);
        // The project's tasks stay stored: its data listing then answers 404, but the tasks can
        // still be read by id.
        std::erase_if(projects_, [&](const json& p) { return p["id"] == id; });
    }
    // A task as given (an "id" is made when it has none); answers its id.
    std::string add_task(json task) {
        std::lock_guard lock(mu_);
        if (!task.contains("id")) task["id"] = "t" + std::to_string(++next_id_);
        if (!task.contains("status")) task["status"] = 0;
        // Stamping comes last, so an etag or modifiedTime given by the caller is overwritten. A
        // task with an id already in use replaces the old one.
        stamp(task);
        const std::string id = task["id"];
        tasks_[id] = task;
        return id;
    }
    std::optional<json> task(const std::string& id) const {
        std::lock_guard lock(mu_);
        auto it = tasks_.find(id);
        if (it == tasks_.end()) return std::nullopt;
        return it->second;
    }
    // Merges the given fields and stamps the task, as if another client had changed it. An unknown
    // id creates an entry holding just these fields and the stamp.
    void edit_task(const std::string& id, const json& changes) {
        std::lock_guard lock(mu_);
        for (auto& [k, v] : changes.items()) tasks_[id][k] = v;
        stamp(tasks_[id]);
    }
    void delete_task(const std::string& id) {
        std::lock_guard lock(mu_);
        tasks_.erase(id);
    }
    // Tasks of every status, in the string order of their ids, so "t10" comes before "t2".
    std::vector<json> tasks_in(const std::string& project_id) const {
        std::lock_guard lock(mu_);
        std::vector<json> out;
        for (const auto& [id, t] : tasks_) {
            if (t.value("projectId", "") == project_id) out.push_back(t);
        }
        return out;
    }
    std::vector<TickTickSeen> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }
    std::size_t count(const std::string& method, const std::string& path_regex) const {
        std::lock_guard lock(mu_);
        std::size_t n = 0;
        // The expression must match the whole path: "task/t2" does not count "task/t2/x", while
        // "task/.*" counts both.
        for (const auto& s : seen_) n += s.method == method && std::regex_match(s.path, std::regex(path_regex));
        return n;
    }

    // ---- scripted answers, each used by the next matching request
    void answer_next(const std::string& method, const std::string& path_regex, int status, std::string body = {}) {
        std::lock_guard lock(mu_);
        // Scripts are searched oldest first, so two for the same request are used in the order
        // they were added.
        scripts_.push_back({method, path_regex, status, std::move(body), false});
    }
    // The request is carried out, then the connection closes without an answer.
    void apply_then_drop_next(const std::string& method, const std::string& path_regex) {
        std::lock_guard lock(mu_);
        scripts_.push_back({method, path_regex, 0, {}, true});
    }

private:
    // With `drop` unset, status and body replace the real answer and nothing is applied; with it
    // set, they are ignored and the request is carried out first.
    struct Script {
        std::string method, path_regex;
        int status = 0;
        std::string body;
        bool drop = false;
    };

    // Marks a write; the caller holds mu_. The first call gives etag "e1" and 1,900,000,001
    // seconds, which is 2030-03-17T17:46:41.000+0000, so neither value repeats within one fake.
    void stamp(json& task) {
        ++clock_;
        task["etag"] = "e" + std::to_string(clock_);
        // Later writes carry later times, one second apart.
        const std::int64_t secs = 1'900'000'000 + clock_;
        char buf[40];
        std::time_t t = secs;
        std::tm tm{};
        // UTC is needed because the format below writes a literal +0000 offset.
        gmtime_r(&t, &tm);
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000+0000", &tm);
        task["modifiedTime"] = buf;
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        // The routes match only paths that start with this prefix, so substr stays in range;
        // "/open/v1/project/p1/data" becomes "project/p1/data".
        const std::string path = req.path.substr(std::string("/open/v1/").size());
        std::optional<Script> script;
        {
            // This scope has to end before serve(), which locks the same non-recursive mutex.
            std::lock_guard lock(mu_);
            seen_.push_back({req.method, path, req.get_header_value("Authorization"),
                             req.get_header_value("Content-Type"), req.body});
            for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
                if (it->method == req.method && std::regex_match(path, std::regex(it->path_regex))) {
                    // Copied before the erase, which invalidates the iterator; the break then
                    // keeps the loop from using it again.
                    script = *it;
                    scripts_.erase(it);
                    break;
                }
            }
        }
        // A plain scripted answer comes before the token check and leaves the stored tasks and
        // projects untouched.
        if (script && !script->drop) {
            res.status = script->status;
            res.set_content(script->body, "application/json");
            return;
        }
        // A drop script picked above is already used up here, so a request with the wrong token
        // gets this 401 and spends the script.
        if (req.get_header_value("Authorization") != "Bearer " + token_) {
            res.status = 401;
            res.set_content(R"({"errorCode":"unauthorized"})", "application/json");
            return;
        }
        serve(req, path, res);
        if (script && script->drop) {
            // The head goes out, then the connection ends before any body:
            // the client never sees an answer it could read.
            res.status = 200;
            // The answer serve() prepared is emptied so that the provider's promised 1024 bytes
            // stand in its place.
            res.body.clear();
            res.set_content_provider(std::size_t{1024}, "application/json",
                                     [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
        }
    }

    void reply(httplib::Response& res, const json& body, int status = 200) {
        res.status = status;
        res.set_content(body.dump(), "application/json");
    }

    void serve(const httplib::Request& req, const std::string& path, httplib::Response& res) {
        // Held for the whole request, so looking up, changing, stamping and copying a task is one
        // step to other threads.
        std::lock_guard lock(mu_);
        std::smatch m;
        // Without exceptions, malformed JSON becomes a discarded value; an empty body becomes
        // null.
        const json body = req.body.empty() ? json() : json::parse(req.body, nullptr, false);
        if (req.method == "GET" && path == "project") return reply(res, json(projects_));
        if (req.method == "POST" && path == "project") {
            json p = {{"id", "p" + std::to_string(++next_id_)}, {"name", body.value("name", "")}};
            projects_.push_back(p);
            return reply(res, p);
        }
        if (req.method == "GET" && std::regex_match(path, m, std::regex("project/([^/]+)/data"))) {
            if (!project_exists(m[1])) return reply(res, json{{"errorCode", "not found"}}, 404);
            json tasks = json::array();
            for (const auto& [id, t] : tasks_) {
                // Only status 0 is listed. A completed task (2) or one with -1 leaves this listing
                // but can still be fetched by id.
                if (t.value("projectId", "") == m[1].str() && status_is(t, 0)) tasks.push_back(t);
            }
            return reply(res, json{{"project", {{"id", m[1].str()}}}, {"tasks", tasks}});
        }
        if (std::regex_match(path, m, std::regex("project/([^/]+)/task/([^/]+)"))) {
            auto it = tasks_.find(m[2]);
            // The project in the path must be the task's own: t2 of p1 asked for as
            // "project/p3/task/t2" is not found.
            if (it == tasks_.end() || it->second.value("projectId", "") != m[1].str()) {
                return reply(res, json{{"errorCode", "task not found"}}, 404);
            }
            if (req.method == "GET") return reply(res, it->second);
            if (req.method == "DELETE") {
                tasks_.erase(it);
                res.status = 200;
                return;
            }
        }
        if (req.method == "POST" && std::regex_match(path, m, std::regex("project/([^/]+)/task/([^/]+)/complete"))) {
            auto it = tasks_.find(m[2]);
            if (it == tasks_.end()) return reply(res, json{{"errorCode", "task not found"}}, 404);
            // Status 2 moves the task from the project listing to the completed query. The
            // completion time is a constant, earlier than any stamped modifiedTime.
            it->second["status"] = 2;
            it->second["completedTime"] = "2030-03-17T17:00:00.000+0000";
            stamp(it->second);
            res.status = 200;
            return;
        }
        // Must stay ahead of the update route below, whose pattern would take "completed" for a
        // task id.
        if (req.method == "POST" && path == "task/completed") {
            json out = json::array();
            // Without projectIds the list is empty and no task matches, so the answer is an empty
            // array.
            const auto ids = body.value("projectIds", json::array());
            for (const auto& [id, t] : tasks_) {
                if (!status_is(t, 2)) continue;
                if (std::find(ids.begin(), ids.end(), t.value("projectId", "")) == ids.end()) continue;
                out.push_back(t);
            }
            return reply(res, out);
        }
        if (req.method == "POST" && path == "task") {
            json t = body;
            // Overwrites an id sent by the client; the new one is found in the answer.
            t["id"] = "t" + std::to_string(++next_id_);
            // A missing or null projectId puts the task in the inbox.
            if (!t.contains("projectId") || t["projectId"].is_null()) t["projectId"] = inbox_id();
            if (!t.contains("status")) t["status"] = 0;
            stamp(t);
            tasks_[t["id"]] = t;
            return reply(res, t);
        }
        if ((req.method == "POST" || req.method == "PUT") && std::regex_match(path, m, std::regex("task/([^/]+)"))) {
            auto it = tasks_.find(m[1]);
            if (it == tasks_.end()) return reply(res, json{{"errorCode", "task not found"}}, 404);
            // A partial update: fields left out keep their values, and a null is stored as null
            // instead of removing the field.
            for (auto& [k, v] : body.items()) it->second[k] = v;
            stamp(it->second);
            return reply(res, it->second);
        }
        reply(res, json{{"errorCode", "no route"}}, 404);
    }

    // A missing or non-integer status equals nothing, so a task whose status is the string "0" is
    // in neither listing.
    static bool status_is(const json& task, int status) {
        auto it = task.find("status");
        return it != task.end() && it->is_number_integer() && it->get<int>() == status;
    }

    bool project_exists(const std::string& id) const {
        for (const auto& p : projects_) {
            if (p["id"] == id) return true;
        }
        return false;
    }

    std::string token_;
    // Mutable so that the const readers can lock it.
    mutable std::mutex mu_;
    std::vector<json> projects_;
    std::map<std::string, json> tasks_;
    std::vector<TickTickSeen> seen_;
    std::deque<Script> scripts_;
    std::int64_t next_id_ = 0;
    std::int64_t clock_ = 0;
    // Destroyed first, being declared last; the destructor has stopped it by then.
    LoopbackHttpServer<> server_;
};

}  // namespace qm::testing
