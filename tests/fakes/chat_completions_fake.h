// A fake OpenAI-compatible chat-completions server on 127.0.0.1 for tests:
// each POST to /chat/completions (under any prefix) takes the next scripted
// answer: streamed text, reasoning and tool calls, a "length" ending, an
// error status, a stall, or a dropped connection. Requests are recorded.
// GET /models (under any prefix) answers the listing set by the test, or 404.
// The three capability probes of a custom endpoint (tools, strict schema,
// usage in the stream) are told by their bodies: each gets the answer set
// for it (by default a plain "ok" answer), never the script's, and they are
// recorded apart from the other requests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_http_server.h"

namespace qm::testing {

struct FakeToolCall {
    std::string id, name, arguments;
};

struct FakeAnswer {
    int status = 200;                 // not 200: an error body with `error_code`
    std::string error_code = "error";
    std::vector<std::string> reasoning;
    std::vector<std::string> text;    // one chunk per piece
    std::vector<FakeToolCall> tool_calls;
    std::string finish_reason = "stop";
    int stall_after = -1;             // stall (send nothing) after this many chunks
    int drop_after = -1;              // close the connection after this many chunks
    std::chrono::milliseconds stall_for{5000};
    bool usage = true;
    // A non-streamed request (`stream` false) gets a chat.completion object
    // from `text`; `raw_body` replaces any answer with these exact bytes.
    std::optional<std::string> raw_body;
    std::string raw_content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;  // added to the response
    std::optional<std::string> model;                          // "model" of the answer
    nlohmann::json usage_object;                               // non-streamed usage; null: a default
    std::chrono::milliseconds delay_head{0};                   // wait before answering at all

    static FakeAnswer raw(int status, std::string body) {
        FakeAnswer a;
        a.status = status;
        a.raw_body = std::move(body);
        return a;
    }

    static FakeAnswer say(std::vector<std::string> pieces) {
        FakeAnswer a;
        a.text = std::move(pieces);
        return a;
    }
    static FakeAnswer error(int status, std::string code) {
        FakeAnswer a;
        a.status = status;
        a.error_code = std::move(code);
        return a;
    }
    static FakeAnswer call(std::string id, std::string name, std::string arguments) {
        FakeAnswer a;
        a.tool_calls.push_back({std::move(id), std::move(name), std::move(arguments)});
        a.finish_reason = "tool_calls";
        return a;
    }
};

enum class FakeProbe { tools, strict_schema, stream_usage };

struct FakeRequest {
    nlohmann::json body;
    std::string authorization;
    bool has_authorization = false;
    std::chrono::steady_clock::time_point received_at{};  // when the handler got the whole request
    int remote_port = 0;  // the client's end of the connection the request came on
};

class FakeChatCompletions {
public:
    FakeChatCompletions() {
        server_->Post(R"(.*/chat/completions)", [this](const httplib::Request& req, httplib::Response& res) {
            const auto received_at = std::chrono::steady_clock::now();
            FakeAnswer answer;
            {
                std::lock_guard<std::mutex> g(mu_);
                FakeRequest seen{nlohmann::json::parse(req.body, nullptr, false), req.get_header_value("Authorization"),
                                 req.has_header("Authorization"), received_at, req.remote_port};
                const auto probe = probe_of(seen.body);
                if (probe) {
                    probe_requests_.push_back({*probe, std::move(seen)});
                    auto it = probe_answers_.find(*probe);
                    answer = it != probe_answers_.end() ? it->second : FakeAnswer::say({"ok"});
                } else {
                    requests_.push_back(std::move(seen));
                    arrived_.notify_all();
                    if (!script_.empty()) {
                        answer = std::move(script_.front());
                        script_.pop_front();
                    } else if (responder_) {
                        answer = responder_(requests_.back().body);
                    } else {
                        answer = FakeAnswer::say({"ok"});
                    }
                }
            }
            if (answer.delay_head.count() > 0) {
                const auto until = std::chrono::steady_clock::now() + answer.delay_head;
                while (std::chrono::steady_clock::now() < until && !stopping_)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            for (const auto& [name, value] : answer.headers) res.set_header(name, value);
            if (answer.raw_body) {
                res.status = answer.status;
                res.set_content(*answer.raw_body, answer.raw_content_type);
                return;
            }
            if (answer.status != 200) {
                res.status = answer.status;
                res.set_content(nlohmann::json{{"error", {{"message", "fake failure"}, {"code", answer.error_code}}}}.dump(),
                                "application/json");
                return;
            }
            const auto sent = nlohmann::json::parse(req.body, nullptr, false);
            if (sent.is_object() && sent.value("stream", true) == false) {
                std::string text;
                for (const auto& t : answer.text) text += t;
                nlohmann::json message = {{"role", "assistant"}, {"content", text}};
                std::string reasoning;
                for (const auto& r : answer.reasoning) reasoning += r;
                if (!reasoning.empty()) message["reasoning_content"] = reasoning;
                nlohmann::json reply = {{"id", "fake"}, {"object", "chat.completion"},
                                        {"choices", {{{"index", 0}, {"message", message}, {"finish_reason", answer.finish_reason}}}}};
                if (answer.model) reply["model"] = *answer.model;
                if (answer.usage)
                    reply["usage"] = answer.usage_object.is_null()
                                         ? nlohmann::json{{"prompt_tokens", 10}, {"completion_tokens", answer.text.size()}}
                                         : answer.usage_object;
                res.set_content(reply.dump(), "application/json");
                return;
            }
            auto events = std::make_shared<std::vector<std::string>>(render(answer));
            res.set_chunked_content_provider(
                "text/event-stream", [this, events, answer, i = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                    if (static_cast<int>(i) == answer.drop_after) return false;  // drop the connection
                    if (static_cast<int>(i) == answer.stall_after) {
                        const auto until = std::chrono::steady_clock::now() + answer.stall_for;
                        while (std::chrono::steady_clock::now() < until && !stopping_)
                            std::this_thread::sleep_for(std::chrono::milliseconds(10));
                        return false;
                    }
                    if (i >= events->size()) {
                        sink.done();
                        return true;
                    }
                    const auto& e = (*events)[i++];
                    return sink.write(e.data(), e.size());
                });
        });
        server_->Get(R"(.*/models)", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> g(mu_);
            model_list_requests_.push_back({nlohmann::json(), req.get_header_value("Authorization"),
                                            req.has_header("Authorization"), std::chrono::steady_clock::now()});
            if (!models_body_) {
                res.status = 404;
                return;
            }
            res.status = models_status_;
            res.set_content(*models_body_, "application/json");
        });
        server_.start();
    }
    ~FakeChatCompletions() {
        stopping_ = true;
        server_.stop();
    }

    void script(FakeAnswer a) {
        std::lock_guard<std::mutex> g(mu_);
        script_.push_back(std::move(a));
    }
    // Answers made from each request's body once the script is used up
    // (requests that arrive together, each wanting its own answer).
    void respond_with(std::function<FakeAnswer(const nlohmann::json& body)> responder) {
        std::lock_guard<std::mutex> g(mu_);
        responder_ = std::move(responder);
    }
    void set_models_body(std::string body, int status = 200) {
        std::lock_guard<std::mutex> g(mu_);
        models_body_ = std::move(body);
        models_status_ = status;
    }
    // The answer of every later request of that capability probe.
    void set_probe_answer(FakeProbe probe, FakeAnswer answer) {
        std::lock_guard<std::mutex> g(mu_);
        probe_answers_[probe] = std::move(answer);
    }
    std::vector<std::pair<FakeProbe, FakeRequest>> probe_requests() {
        std::lock_guard<std::mutex> g(mu_);
        return probe_requests_;
    }
    std::vector<FakeRequest> model_list_requests() {
        std::lock_guard<std::mutex> g(mu_);
        return model_list_requests_;
    }
    // Which capability probe a request body is, if any.
    static std::optional<FakeProbe> probe_of(const nlohmann::json& body) {
        if (!body.is_object()) return std::nullopt;
        const auto at = [&](const char* pointer) {
            const auto p = nlohmann::json::json_pointer(pointer);
            return body.contains(p) ? body.at(p) : nlohmann::json();
        };
        if (at("/tools/0/function/name") == "quillmark_capability_ping") return FakeProbe::tools;
        if (at("/response_format/json_schema/name") == "quillmark_capability_probe") return FakeProbe::strict_schema;
        if (at("/stream_options/include_usage") == true && at("/max_tokens") == 8 &&
            at("/messages") == nlohmann::json::array({{{"role", "user"}, {"content", "ping"}}}))
            return FakeProbe::stream_usage;
        return std::nullopt;
    }
    std::vector<FakeRequest> requests() {
        std::lock_guard<std::mutex> g(mu_);
        return requests_;
    }
    // Waits at most `bound` until `count` requests have arrived; whether they have.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lk(mu_);
        return arrived_.wait_for(lk, bound, [&] { return requests_.size() >= count; });
    }
    std::string base_url() const { return server_.url("/v1"); }
    int port() const { return server_.port(); }

    // The events of an answer: one per piece, then the ending and [DONE].
    static std::vector<std::string> render(const FakeAnswer& a) {
        std::vector<std::string> out;
        auto chunk = [](nlohmann::json delta, nlohmann::json finish) {
            nlohmann::json j = {{"id", "fake"}, {"object", "chat.completion.chunk"},
                                {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}};
            return "data: " + j.dump() + "\n\n";
        };
        for (const auto& r : a.reasoning) out.push_back(chunk({{"reasoning_content", r}}, nullptr));
        for (const auto& t : a.text) out.push_back(chunk({{"content", t}}, nullptr));
        for (std::size_t i = 0; i < a.tool_calls.size(); ++i) {
            const auto& c = a.tool_calls[i];
            out.push_back(chunk({{"tool_calls", {{{"index", i}, {"id", c.id}, {"type", "function"},
                                                  {"function", {{"name", c.name}, {"arguments", c.arguments}}}}}}},
                                nullptr));
        }
        out.push_back(chunk(nlohmann::json::object(), a.finish_reason));
        if (a.usage) {
            nlohmann::json u = {{"choices", nlohmann::json::array()},
                                {"usage", {{"prompt_tokens", 10}, {"completion_tokens", a.text.size()},
                                           {"total_tokens", 10 + a.text.size()}}}};
            out.push_back("data: " + u.dump() + "\n\n");
        }
        out.push_back("data: [DONE]\n\n");
        return out;
    }

private:
    // Answers go out at once: the head and the body of a response are two
    // writes, and on a kept connection the body would otherwise wait for the
    // client's delayed acknowledgement of the head.
    class NoDelayServer : public httplib::Server {
    public:
        NoDelayServer() { set_tcp_nodelay(true); }
    };
    LoopbackHttpServer<NoDelayServer> server_;
    std::mutex mu_;
    std::condition_variable arrived_;
    std::deque<FakeAnswer> script_;
    std::function<FakeAnswer(const nlohmann::json&)> responder_;
    std::vector<FakeRequest> requests_;
    std::optional<std::string> models_body_;
    int models_status_ = 200;
    std::map<FakeProbe, FakeAnswer> probe_answers_;
    std::vector<std::pair<FakeProbe, FakeRequest>> probe_requests_;
    std::vector<FakeRequest> model_list_requests_;
    std::atomic<bool> stopping_{false};
};

}  // namespace qm::testing
