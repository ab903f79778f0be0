// Our agent runtime process. It speaks the line protocol on its standard
// input and output and calls OpenAI-compatible chat-completions endpoints
// with the credential the host delivers in its frame. Standard output carries
// protocol lines only; standard error never carries a secret.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>
#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "models/agent_protocol/agent_protocol.h"
#include "models/agent_protocol/credential_frames.h"
#include "models/agent_protocol/message_codec.h"
#include "models/agent_protocol/messages.h"
#include "models/agent_protocol/native.h"
#include "models/agent_protocol/native_host_tools.h"
#include "models/agent_protocol/provenance.h"
#include "models/agent_protocol/requests.h"
#include "models/agent_protocol/runtime_records.h"
#include "chat_stream.h"
#include "feishu_channel.h"
#include "oauth.h"
#include "foundation/core/cancel.h"
#include "foundation/core/encoding.h"
#include "foundation/core/http.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_member.h"
#include "foundation/core/process.h"
#include "foundation/core/time.h"
#include "foundation/core/json.h"
#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"

namespace ap = qm::agent_protocol;
namespace core = qm::core;
namespace agent_runtime = qm::agent_runtime;
using core::Json;

namespace {

// The health answer reports these two constants. The ready line of a run takes its versions from
// the loaded release record instead, so changing a constant here does not change what a run
// announces.
constexpr std::string_view kSidecarVersion = "1.0.0";
constexpr std::string_view kSdkVersion = "1.0.0";
// An answer at least this long is hashed on a thread of its own.
constexpr std::size_t kHashAsideBytes = 256 * 1024;

// Guards standard output. The input loop, the worker, the heartbeat thread and a sign-in thread
// may all write at the same time, and the lock is held for a whole line so that two protocol lines
// never mix.
std::mutex g_out_mu;

// Writes the text and its line feed under one lock. With flush set to false the bytes stay in the
// stdio buffer until a later flushing line or flush_out pushes them out. Order is kept either way,
// because every line goes through the same buffer.
void emit_line(const std::string& line, bool flush = true) {
    std::lock_guard<std::mutex> g(g_out_mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    if (flush) std::fflush(stdout);
}
// The partner of emit_line with flush off: Runner::attempt_once calls it after each chunk of
// network input and once more after the stream's end, so streamed pieces reach the host without a
// flush per piece.
void flush_out() {
    std::lock_guard<std::mutex> g(g_out_mu);
    std::fflush(stdout);
}

// The streamed pieces are most of the traffic: written directly, and flushed
// once per piece of network input rather than once per line.
void emit_piece(std::string_view type, const std::string& request_id, const std::string& content) {
    std::string line;
    // The reservation is only an estimate. Escaping can make the text longer than its raw size,
    // and the string then grows by itself.
    line.reserve(content.size() + request_id.size() + 64);
    line += "{\"type\":\"";
    line += type;
    // The protocol version is a literal here, while the other messages take it from the protocol
    // library or from ap::kProtocolVersion. A change of version has to be made in this line as
    // well.
    line += "\",\"protocol_version\":4,\"request_id\":";
    // The id and the content go through the JSON string writer, which also adds the quotes. Answer
    // text often holds quotes and line feeds, and a raw line feed would cut one protocol line into
    // two.
    core::append_json_string(line, request_id);
    line += ",\"content\":";
    core::append_json_string(line, content);
    line += '}';
    // Left unflushed on purpose. Whoever feeds pieces must see to it that a flush follows, as
    // attempt_once does for each chunk.
    emit_line(line, false);
}
// The general path for a message of a run or a sign-in. It flushes, so it also pushes out pieces
// still waiting in the buffer.
void emit(const ap::PiSidecarMessage& m) { emit_line(ap::encode_sidecar_message(m)); }

// The final answer repeats the whole streamed text; it is spliced into the
// encoded line by the same direct path the pieces take instead of going
// through the general writer.
void emit_done(ap::msg::Done done) {
    // The content is taken out of the message and a random marker put in its place. The small
    // message is then encoded as usual, and the real text is written where the marker stood.
    std::string content = std::move(done.content);
    // The marker is searched for together with its quotes, so the match covers the whole JSON
    // string value. append_json_string then writes the content with quotes of its own, and none
    // are doubled or lost.
    const std::string mark = "\"" + core::new_uuid_v4() + "\"";
    done.content = mark.substr(1, mark.size() - 2);
    std::string encoded = ap::encode_sidecar_message(done);
    const auto at = encoded.find(mark);
    // If the encoder did not write the marker literally, the content goes back into the message
    // and the general writer is used. The line has the same meaning, only the shortcut is lost.
    if (at == std::string::npos) {
        done.content = std::move(content);
        emit(done);
        return;
    }
    std::string line;
    line.reserve(encoded.size() + content.size() + 16);
    line.append(encoded, 0, at);
    core::append_json_string(line, content);
    // Continues after the closing quote of the marker. If the marker begins at byte 90 and is 38
    // bytes long with its quotes, the tail is copied from byte 128.
    line.append(encoded, at + mark.size());
    emit_line(line);
}
void emit_direct(const ap::PiDirectSidecarMessage& m) { emit_line(ap::encode_direct_sidecar_message(m)); }

// Reports a broken protocol and ends the process with status 2. The error has to be flushed before
// _Exit, which runs no destructors and need not write out stdio buffers; emit does that flush.
// Callers rely on this function not returning and use the checked values right after it.
[[noreturn]] void protocol_failure(std::string message, std::optional<std::string> request_id = std::nullopt) {
    ap::msg::Error e;
    e.request_id = std::move(request_id);
    e.code = "protocol_error";
    e.message = std::move(message);
    emit(e);
    std::_Exit(2);
}

// Returns the fallback when the variable is unset, empty or not a number to its last character:
// "2500" gives 2500, while "10s" gives the fallback. Zero is a valid value, so a retry count of 0
// turns retries off.
std::uint64_t env_u64(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == 0) return fallback;
    char* end = nullptr;
    unsigned long long n = std::strtoull(v, &end, 10);
    return (end != nullptr && *end == 0) ? n : fallback;
}

// The environment is read when an object of this type is built, and the worker threads get copies.
// A change to a variable after that has no effect on a run.
struct Timers {
    std::chrono::milliseconds heartbeat{env_u64("QUILLMARK_RUNTIME_HEARTBEAT_MS", 10000)};
    // Used as the HTTP client's read timeout. When it expires, the host is told that the model's
    // stream has stalled.
    std::chrono::milliseconds stream_idle{env_u64("QUILLMARK_RUNTIME_STREAM_IDLE_MS", 90000)};
    std::chrono::milliseconds connect{env_u64("QUILLMARK_RUNTIME_CONNECT_TIMEOUT_MS", 15000)};
    // Multiplied by the number of the coming retry. With the defaults the waits are 1000, 2000 and
    // 3000 ms.
    std::chrono::milliseconds retry_base{env_u64("QUILLMARK_RUNTIME_RETRY_DELAY_MS", 1000)};
    // Counts retries, not attempts: 3 allows up to four requests for one answer.
    std::uint32_t max_retries = static_cast<std::uint32_t>(env_u64("QUILLMARK_RUNTIME_MAX_RETRIES", 3));
    // The limit holds for one pass of turns. In a layered run each reading round gets the full
    // number again, and so does the final pass.
    std::uint32_t max_turns = static_cast<std::uint32_t>(env_u64("QUILLMARK_RUNTIME_MAX_TURNS", 48));
    std::chrono::milliseconds oauth_poll{env_u64("QUILLMARK_RUNTIME_OAUTH_POLL_MS", 1000)};
};

// ---------------------------------------------------------------- release record

std::filesystem::path own_folder() {
    // Follows the link to the running binary, so the release record is found beside the program
    // whatever the working directory is. If the link cannot be read, the working directory is
    // used.
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : exe.parent_path();
}

// A missing or unreadable record does not stop the process here. The text left in error is sent
// later, when a start or a health check needs the record; a sign-in or a catalog request works
// without it.
std::optional<ap::ExactRuntimeProvenance> load_provenance(std::string& error) {
    std::ifstream in(own_folder() / "runtime-release.json", std::ios::binary);
    if (!in) {
        error = "runtime-release.json 不存在";
        return std::nullopt;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    auto p = ap::parse_exact_runtime_provenance(ss.str());
    if (!p) {
        error = p.error().text();
        return std::nullopt;
    }
    return *p;
}

// ---------------------------------------------------------------- providers

struct BuiltInProvider {
    const char* id;
    const char* name;
    // Names the environment variable that replaces base_url when it is set and not empty.
    const char* env;
    const char* base_url;
    std::vector<ap::PiModelSummary> models;
};

// Builds the table anew on each call and returns it by value. It serves both resolve_model and
// catalog, so a model added here can be run and is listed to the host as well.
std::vector<BuiltInProvider> built_in_providers() {
    auto model = [](std::string id, std::string name, bool reasoning, std::uint32_t window, std::uint32_t max,
                    bool image) {
        ap::PiModelSummary m;
        m.id = std::move(id);
        m.name = std::move(name);
        m.api = "openai-completions";
        m.reasoning = reasoning;
        // A model that does not reason keeps an empty list of levels, so the catalog offers no
        // choice for it.
        if (reasoning) m.thinking_levels = {"off", "low", "medium", "high"};
        m.context_window = window;
        m.max_tokens = max;
        m.input = image ? std::vector<std::string>{"text", "image"} : std::vector<std::string>{"text"};
        return m;
    };
    return {
        {"deepseek", "DeepSeek", "QUILLMARK_RUNTIME_DEEPSEEK_BASE_URL", "https://api.deepseek.com",
         {model("deepseek-chat", "DeepSeek Chat", false, 131072, 8192, false),
          model("deepseek-reasoner", "DeepSeek Reasoner", true, 131072, 32768, false)}},
        {"moonshot", "Kimi", "QUILLMARK_RUNTIME_MOONSHOT_BASE_URL", "https://api.moonshot.cn/v1",
         {model("kimi-k2-0905-preview", "Kimi K2", false, 262144, 16384, false)}},
        {"zhipu", "智谱 GLM", "QUILLMARK_RUNTIME_ZHIPU_BASE_URL", "https://open.bigmodel.cn/api/paas/v4",
         {model("glm-4.6", "GLM-4.6", true, 200000, 32768, false), model("glm-4.5v", "GLM-4.5V", true, 65536, 16384, true)}},
        {"qwen", "通义千问", "QUILLMARK_RUNTIME_QWEN_BASE_URL", "https://dashscope.aliyuncs.com/compatible-mode/v1",
         {model("qwen-plus", "Qwen Plus", true, 131072, 16384, false), model("qwen-vl-max", "Qwen VL Max", false, 131072, 8192, true)}},
        {"openai", "OpenAI", "QUILLMARK_RUNTIME_OPENAI_BASE_URL", "https://api.openai.com/v1",
         {model("gpt-4.1", "GPT-4.1", false, 1047576, 32768, true)}},
    };
}

// Everything a run needs to know about its model, worked out once by resolve_model. A model the
// host describes itself fills most fields; a built-in model fills the address, the limits and the
// image flag and leaves the rest at the defaults.
struct ModelTarget {
    std::string base_url;
    std::string model_id;
    std::optional<std::string> thinking_level;
    std::uint32_t max_tokens = 0;  // 0: the provider's own limit
    // A built-in model's listed output cap: a run's own budget is held to it.
    std::uint32_t listed_max_tokens = 0;
    std::optional<double> temperature;
    // When false, the delivered key is not put into an Authorization header. The endpoint then
    // gets just the headers listed in the host's own description.
    bool auth_header = true;
    bool image = false;
    std::uint32_t context_window = 131072;
    std::map<std::string, std::string> headers;
    Json compat = Json::object();
    // The assistant-message field that carries earlier reasoning back.
    std::optional<std::string> replay_field;
    // Tokens kept free for the answer before the context is compacted.
    std::optional<std::uint32_t> compaction_reserve;
    // Tokens of the most recent messages a compaction keeps as they are.
    std::optional<std::uint32_t> compaction_keep_recent;
};

// A description sent by the host takes precedence, and the built-in table is not consulted then.
// Otherwise both the provider and the model must be in the table. On failure the result is empty
// and error says which of the two was unknown.
std::optional<ModelTarget> resolve_model(const ap::PiModelRef& ref, std::string& error) {
    ModelTarget t;
    t.model_id = ref.model_id;
    t.thinking_level = ref.thinking_level;
    if (ref.quillmark_custom) {
        const auto& c = *ref.quillmark_custom;
        t.base_url = c.base_url;
        t.max_tokens = c.max_tokens;
        // A value that is not finite counts as no setting. The field is then left out of the
        // request and the endpoint's own default applies.
        if (std::isfinite(c.temperature.value)) t.temperature = c.temperature.value;
        t.auth_header = c.auth_header;
        t.context_window = c.context_window;
        t.headers = c.headers;
        t.compat = c.compat.value;
        t.replay_field = c.thinking_replay_field;
        // The reserve must be smaller than the window, because run_agent subtracts it in unsigned
        // arithmetic and a larger one would wrap to a huge threshold. A reserve of 16384 in a
        // window of 131072 gives a threshold of 114688; one that does not fit is dropped and the
        // 80 percent rule applies.
        if (c.compaction && c.compaction->reserve_tokens < c.context_window) t.compaction_reserve = c.compaction->reserve_tokens;
        // Zero is treated as no budget, which sends messages_to_fold to its rule of keeping the
        // last two messages.
        if (c.compaction && c.compaction->keep_recent_tokens > 0) t.compaction_keep_recent = c.compaction->keep_recent_tokens;
        t.image = c.input && std::find(c.input->begin(), c.input->end(), "image") != c.input->end();
        return t;
    }
    for (const auto& p : built_in_providers()) {
        if (ref.provider_id != p.id) continue;
        const char* over = std::getenv(p.env);
        // An empty variable counts as unset, so clearing the override brings back the address in
        // the table.
        t.base_url = over != nullptr && *over ? over : p.base_url;
        for (const auto& m : p.models)
            if (m.id == ref.model_id) {
                t.context_window = m.context_window;
                // Stored apart from max_tokens on purpose. It limits a budget the request names,
                // but when the request names none no limit is sent and the provider's own applies.
                t.listed_max_tokens = m.max_tokens;
                t.image = std::find(m.input.begin(), m.input.end(), "image") != m.input.end();
                return t;
            }
        error = fmt::format("unknown model {}", ref.model_id);
        return std::nullopt;
    }
    error = fmt::format("unknown provider {}", ref.provider_id);
    return std::nullopt;
}

// ---------------------------------------------------------------- the run

struct Control {
    // The state shared by the thread that reads standard input and the worker that runs the model.
    // The lock guards the two result maps, the queue and the pause flag, and the condition
    // variable wakes a worker that waits for a result or between retries. The cancel token is also
    // read without the lock.
    std::mutex mu;
    std::condition_variable cv;
    // Keyed by tool call id, so a result may arrive before the worker starts to wait for it, or in
    // another order than the calls.
    std::map<std::string, ap::req::ToolResult> tool_results;
    std::map<std::string, ap::req::HostToolResult> host_results;
    std::deque<ap::req::Steer> follow_ups;
    // Tells a pause from a cancel. Both stop the run through the cancel token; this flag decides
    // whether the host gets a paused acknowledgement or an error.
    bool pause = false;
    core::CancelToken cancel;
};

// How one model request failed. The code and the message go to the host in the error line, the
// rejection is filled in for HTTP error answers only, and retryable tells Runner::complete whether
// another attempt makes sense.
struct Failure {
    std::string code;
    std::string message;
    std::optional<ap::PiProviderRejectionV1> rejection;
    bool retryable = false;
};

// Looks in the error object of the body for a usable code, first under "code", then under "type",
// and accepts only text that check_provider_rejection lets through. A 429 with an empty code and
// the type "rate_limit" yields "rate_limit" if that check passes; a body that is not JSON yields
// "provider_http_429".
std::string http_error_code(int status, const std::string& body) {
    auto j = core::parse_json(body);
    if (j && j->is_object()) {
        auto e = j->find("error");
        if (e != j->end() && e->is_object()) {
            for (const char* key : {"code", "type"}) {
                auto c = e->find(key);
                if (c != e->end() && c->is_string() && !c->get<std::string>().empty()) {
                    ap::PiProviderRejectionV1 probe{1, static_cast<std::uint16_t>(status), c->get<std::string>(), false};
                    if (ap::check_provider_rejection(probe)) return c->get<std::string>();
                }
            }
        }
    }
    return fmt::format("provider_http_{}", status);
}

// Sends the model requests of one run, one after another. It keeps a connection between them, so a
// run should use a single Runner for all its turns. Control is held by reference and has to
// outlive it.
class Runner {
public:
    Runner(std::string request_id, ModelTarget target, std::string api_key, Control& control, Timers timers)
        : request_id_(std::move(request_id)), target_(std::move(target)), api_key_(std::move(api_key)),
          control_(control), timers_(timers) {}

    // One streamed answer with retries; pieces go to `on_piece`. Returns the
    // turn or the failure that ended it.
    std::expected<agent_runtime::ChatTurn, Failure> complete(const Json& body,
                                                             const std::function<void(const agent_runtime::ChunkPieces&)>& on_piece,
                                                             bool direct) {
        // The loop ends only through a return. Attempt 0 is the original request; each later
        // number matches the one announced in the retry_started line before it.
        for (std::uint32_t attempt = 0;; ++attempt) {
            // Remembers whether this attempt has already passed text on. Once the host has seen
            // part of an answer, a retry would send the beginning a second time, so the failure is
            // returned instead.
            bool emitted = false;
            auto r = attempt_once(body, [&](const agent_runtime::ChunkPieces& p) {
                emitted = true;
                on_piece(p);
            });
            // Closes the retry announced at the end of the previous round, whether it worked or
            // not. Each retry_started line is thereby followed by a retry_finished line with the
            // same attempt number.
            if (attempt > 0) {
                ap::msg::RetryFinished f;
                f.request_id = request_id_;
                f.attempt = attempt;
                f.success = r.has_value();
                if (!r) {
                    f.error_message = r.error().message;
                    f.provider_rejection = r.error().rejection;
                }
                direct ? emit_direct(f) : emit(f);
            }
            if (r) return r;
            // Any one of these is enough to give up: a failure that would only repeat itself, text
            // already shown, no retries left, or a cancelled run.
            if (!r.error().retryable || emitted || attempt >= timers_.max_retries || control_.cancel.is_cancelled())
                return r;
            // The wait grows in equal steps: the attempt that failed is counted from 0, so with a
            // base of 1000 ms the first retry waits 1000 ms and the second 2000 ms.
            const auto delay = timers_.retry_base * (attempt + 1);
            ap::msg::RetryStarted s;
            s.request_id = request_id_;
            s.attempt = attempt + 1;
            s.max_attempts = timers_.max_retries;
            s.delay_ms = static_cast<std::uint64_t>(delay.count());
            s.error_message = r.error().message;
            s.provider_rejection = r.error().rejection;
            direct ? emit_direct(s) : emit(s);
            // Waits on the shared condition variable instead of sleeping, so that a cancel can cut
            // the delay short. The loop then goes round once more with the cancelled token, which
            // also lets the announced retry be closed, and the check above returns.
            std::unique_lock<std::mutex> lk(control_.mu);
            control_.cv.wait_for(lk, delay, [&] { return control_.cancel.is_cancelled(); });
        }
    }

private:
    // Makes one request and reads its event stream into a turn, passing text on while it arrives.
    // The result is a complete turn or a failure already sorted into retryable or not; complete
    // decides what to do with it.
    std::expected<agent_runtime::ChatTurn, Failure> attempt_once(
        const Json& body, const std::function<void(const agent_runtime::ChunkPieces&)>& on_piece) {
        // Trailing slashes are removed before the path is added, so a base ending in "/v1" and one
        // ending in "/v1/" both give "/v1/chat/completions".
        std::string url = target_.base_url;
        while (!url.empty() && url.back() == '/') url.pop_back();
        url += "/chat/completions";
        // The proxy environment and the system trust store, by libcurl's rules.
        auto builder = core::http_client_builder_for_url(url);
        // The read timeout is the idle limit, since a healthy stream may last far longer than any
        // sensible total time. The cap on the body is 256 shifted left by 20 bits, that is
        // 268435456 bytes.
        builder.connect_timeout(timers_.connect).read_timeout(timers_.stream_idle).max_response_bytes(256ull << 20);
        auto client = builder.build();
        // Not retryable: the same settings would fail in the same way again.
        if (!client) return std::unexpected(Failure{"provider_error", client.error().text(), std::nullopt, false});
        auto req = core::HttpRequest::make("POST", url, core::to_json_text(body));
        req.header("Content-Type", "application/json").header("Accept", "text/event-stream");
        // Without a key no header is sent at all, which suits endpoints that need no login.
        if (target_.auth_header && !api_key_.empty()) req.header("Authorization", "Bearer " + api_key_);
        for (const auto& [k, v] : target_.headers) req.header(k, v);
        // A new turn for each attempt, so that half-received text or tool calls of a failed
        // attempt never enter the answer of the next.
        agent_runtime::ChatTurn turn;
        std::optional<std::string> chunk_error;
        agent_runtime::SseParser sse([&](std::string_view data) {
            // After the first bad chunk the remaining events are ignored, so the error reported is
            // the one that came first. The transfer itself is left to run to its end.
            if (chunk_error) return;
            agent_runtime::ChunkPieces pieces;
            if (auto e = agent_runtime::apply_chat_chunk(data, turn, pieces)) {
                chunk_error = e;
                return;
            }
            // Chunks that carry only tool call parts, counts or a finish reason are not passed on.
            // They leave the emitted flag in complete unset, so a stream that breaks at that point
            // can still be retried.
            if (!pieces.content.empty() || !pieces.reasoning.empty()) on_piece(pieces);
        });
        // One chunk of network input may hold many events. They are all written first and then
        // flushed together.
        req.on_body_chunk = [&](std::string_view chunk, const core::HttpHeaders&) {
            sse.feed(chunk);
            flush_out();
        };
        // The turns of one run go to one endpoint: each after the first
        // goes on the connection the one before left open.
        auto resp = client->send(req, control_.cancel, kept_);
        if (!resp) {
            // A cancel is reported with its own code and is never retried.
            if (resp.error().is_cancelled()) return std::unexpected(Failure{"cancelled", "已取消", std::nullopt, false});
            if (resp.error().kind == core::HttpErrorKind::Status && resp.error().status) {
                // Not reached: the client returns 4xx/5xx as responses.
            }
            // A timeout and a failed connection are both worth another attempt; they differ only
            // in the code and in the text shown to the user.
            const bool timeout = resp.error().is_timeout();
            return std::unexpected(Failure{timeout ? "provider_timeout" : "provider_network",
                                           timeout ? "模型服务响应超时（流式输出停滞）" : "无法连接模型服务：" + resp.error().message(),
                                           std::nullopt, true});
        }
        if (resp->status >= 400) {
            const int st = resp->status;
            const std::string code = http_error_code(st, resp->body);
            Failure f;
            f.rejection = ap::PiProviderRejectionV1{1, static_cast<std::uint16_t>(st), code, st == 429 || st >= 500};
            // Only overload and server faults are retried: 429, 500 and 503 are, while 400, 401
            // and 404 are returned at once.
            f.retryable = st == 429 || st >= 500;
            f.message = fmt::format("HTTP {}: {}", st, code);
            // The status picks the code for the host. A provider that answers 400 with
            // "model_not_found" in its body is treated like a 404, because the code taken from the
            // body is looked at too.
            if (st == 401 || st == 403) {
                f.code = "authentication";
            } else if (st == 404 || code.find("model_not_found") != std::string::npos) {
                f.code = "model_not_found";
            } else {
                f.code = "provider_error";
            }
            return std::unexpected(std::move(f));
        }
        // Ending the parser may still bring out a last event, and with it a last piece of text, so
        // the output is flushed again afterwards.
        sse.finish();
        flush_out();
        if (chunk_error) return std::unexpected(Failure{"provider_error", *chunk_error, std::nullopt, false});
        // A stream that ended with neither an end marker nor a finish reason was cut off. It
        // counts as a network failure and may be retried, as long as no text of it was passed on.
        if (!turn.done && !turn.finish_reason)
            return std::unexpected(Failure{"provider_network", "模型流式响应中断", std::nullopt, true});
        return turn;
    }

    std::string request_id_;
    ModelTarget target_;
    std::string api_key_;
    Control& control_;
    Timers timers_;
    core::HttpKeptConnection kept_;
};

// Takes the key, or the access token of an OAuth sign-in, out of the delivered frame. A payload
// that cannot be decoded gives an empty string, and the run then goes on without an Authorization
// header; the endpoint's answer shows the problem.
std::string api_key_from(const ap::CredentialFrame& frame) {
    auto payload = core::base64_decode(frame.credential_b64);
    if (!payload) return {};
    auto cred = ap::decode_pi_credential(*payload);
    if (cred) {
        if (auto* k = std::get_if<ap::PiCredentialApiKey>(&*cred)) return k->key.value_or("");
        if (auto* o = std::get_if<ap::PiCredentialOAuth>(&*cred)) return o->access;
    }
    return {};
}

// The direct flag chooses the encoder, as it does throughout the runner: a direct chat has message
// types of its own.
void emit_error(const Failure& f, const std::string& request_id, bool direct) {
    ap::msg::Error e;
    e.request_id = request_id;
    e.code = f.code;
    e.message = f.message;
    e.provider_rejection = f.rejection;
    direct ? emit_direct(e) : emit(e);
}

// The request body for the endpoint, with the compatibility settings the
// host passes for its own model ("compat") applied.
Json request_body(const ModelTarget& t, Json messages, const Json& tools, std::optional<std::uint32_t> max_tokens,
                  std::optional<double> temperature) {
    // The message list came in by value. The changes below shape this one request and leave the
    // caller's history, including its reasoning text, as it was for the next turn.
    const Json& compat = t.compat;
    // Only a JSON boolean counts. A setting given as the text "true" or as a number leaves the
    // fallback in force.
    auto flag = [&](const char* key, bool fallback) {
        auto it = compat.find(key);
        return it != compat.end() && it->is_boolean() ? it->get<bool>() : fallback;
    };
    if (flag("supportsDeveloperRole", false)) {
        for (auto& m : messages)
            if (m["role"] == "system") m["role"] = "developer";
    }
    // Endpoints differ here. By default earlier reasoning is taken out of the request; where the
    // endpoint demands the field, each assistant message gets one, empty if the model gave no
    // reasoning.
    if (!flag("requiresReasoningContentOnAssistantMessages", false)) {
        for (auto& m : messages) m.erase("reasoning_content");
    } else {
        for (auto& m : messages)
            if (m["role"] == "assistant" && !m.contains("reasoning_content")) m["reasoning_content"] = "";
    }
    // Renames the field for endpoints that expect the reasoning under another name. This comes
    // after the step above and can move only what that step has left in the messages.
    if (t.replay_field && !t.replay_field->empty() && *t.replay_field != "reasoning_content") {
        for (auto& m : messages) {
            auto it = m.find("reasoning_content");
            if (it == m.end()) continue;
            Json value = std::move(*it);
            m.erase("reasoning_content");
            m[*t.replay_field] = std::move(value);
        }
    }
    Json body = {{"model", t.model_id}, {"messages", std::move(messages)}, {"stream", true}};
    if (!tools.empty()) body["tools"] = tools;
    // Asks for the token counts in the last part of the stream. An endpoint that rejects this
    // option turns it off in its settings, and usage_of then estimates the counts.
    if (flag("supportsUsageInStreaming", true)) body["stream_options"] = {{"include_usage", true}};
    // The request's own budget, never above the model's output cap.
    std::uint32_t cap = max_tokens.value_or(t.max_tokens);
    if (max_tokens && t.max_tokens > 0) cap = std::min(*max_tokens, t.max_tokens);
    // A request for 100000 tokens to a built-in model listed with 8192 is sent as 8192. If the
    // request names no budget, the cap is still 0 for a built-in model and the field is left out
    // below.
    if (max_tokens && t.listed_max_tokens > 0) cap = std::min(cap, t.listed_max_tokens);
    if (cap > 0) {
        std::string field = "max_tokens";
        // Some endpoints take the limit under another name, for example max_completion_tokens. The
        // settings can name the field, and just that one is sent.
        if (auto it = compat.find("maxTokensField"); it != compat.end() && it->is_string()) field = it->get<std::string>();
        body[field] = cap;
    }
    // The value given with the request wins over the one in the model's description. With neither,
    // nothing is sent.
    if (auto temp = temperature ? temperature : t.temperature) body["temperature"] = *temp;
    if (auto it = compat.find("chatTemplateKwargs"); it != compat.end() && it->is_object())
        body["chat_template_kwargs"] = *it;
    if (t.thinking_level && flag("supportsReasoningEffort", true) && !compat.contains("chatTemplateKwargs") &&
        *t.thinking_level != "off")
        body["reasoning_effort"] = *t.thinking_level;
    return body;
}

// About one token per three bytes of text: close enough for Chinese and
// English alike to decide when to compact.
std::uint64_t estimate_tokens(const Json& messages) { return core::to_json_text(messages).size() / 3; }

// The provider's own counts are used where it sent them. Without any, a prompt of 3000 bytes and
// an answer of 600 bytes count as 1000 and 200 tokens, with a total of 1200.
ap::PiUsage usage_of(const agent_runtime::ChatTurn& t, const std::string& prompt_text) {
    ap::PiUsage u;
    // Without the provider's counts, about one token per three bytes.
    u.input = t.prompt_tokens.value_or(prompt_text.size() / 3);
    u.output = t.completion_tokens.value_or((t.content.size() + t.reasoning.size()) / 3);
    u.cache_read = t.cached_tokens.value_or(0);
    u.reasoning = t.reasoning_tokens.value_or(0);
    u.total_tokens = t.total_tokens.value_or(u.input + u.output);
    return u;
}

// Adds one turn to the sum for the run. Each turn sends the whole conversation again, so the
// summed input is what was sent over all requests, not the length of the conversation.
void add_usage(ap::PiUsage& sum, const ap::PiUsage& u) {
    sum.input += u.input;
    sum.output += u.output;
    sum.cache_read += u.cache_read;
    sum.cache_write += u.cache_write;
    sum.reasoning += u.reasoning;
    sum.total_tokens += u.total_tokens;
}

// Wraps a tool in the form the chat-completions API expects. The parameters are passed on as the
// JSON Schema they already are.
Json tool_schema(const ap::PiToolDefinition& t) {
    return Json{{"type", "function"},
                {"function", {{"name", t.name}, {"description", t.description}, {"parameters", t.parameters.value}}}};
}

// Sends a heartbeat line at a fixed interval from its own thread for as long as the object lives.
// Runs create it after their ready line, so no heartbeat comes before that line, and the
// destructor ends it on each way out of the run.
class Heartbeat {
public:
    Heartbeat(std::string request_id, std::string run_id, std::uint64_t epoch, std::chrono::milliseconds period)
        : thread_([=, this] {
              std::unique_lock<std::mutex> lk(mu_);
              // The wait returns false when the period has passed without a stop, which is the
              // moment to send a line. A stop ends the wait at once, so the run does not have to
              // sit out the rest of the period.
              while (!cv_.wait_for(lk, period, [&] { return stop_; })) {
                  ap::msg::Heartbeat h;
                  h.request_id = request_id;
                  h.run_id = run_id;
                  h.run_epoch = epoch;
                  emit(h);
              }
          }) {}
    ~Heartbeat() {
        {
            std::lock_guard<std::mutex> g(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        // Joining makes sure that the thread no longer uses the members when they are destroyed.
        thread_.join();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    // Has to stay the last member. Members are initialised in the order of declaration, and the
    // thread uses the lock, the condition variable and the flag as soon as it starts.
    std::thread thread_;
};

// How many of the oldest history messages a compaction folds. The most
// recent messages that fit `keep_recent` tokens stay as they are, at least
// the last one and never all; without a budget the last two stay.
std::size_t messages_to_fold(const ap::PiStartRequest& start, std::optional<std::uint32_t> keep_recent) {
    // Without a budget, 10 messages give 8 to fold, and one or two give none. With a budget the
    // history must not be empty, since the subtraction at the end would wrap; run_agent compacts
    // only from two messages on.
    const std::size_t n = start.history.size();
    if (!keep_recent) return n >= 2 ? n - 2 : 0;
    std::size_t kept = 0;
    std::uint64_t tokens = 0;
    // Counts from the newest message backwards. With five messages of 400 tokens each and a budget
    // of 1000, two are kept (800), the third would make 1200, and the oldest three are folded. The
    // loop condition leaves at least one message to fold.
    while (kept + 1 < n) {
        const auto& h = start.history[n - 1 - kept];
        tokens += estimate_tokens(Json::array({Json{{"role", h.role}, {"content", h.content}}}));
        // The newest message is kept even when it alone exceeds the budget, so the model always
        // sees the latest exchange in its own words.
        if (kept > 0 && tokens > *keep_recent) break;
        ++kept;
    }
    return n - std::max<std::size_t>(kept, 1);
}

// Folds the host's older history into a summary written by the model and
// tells the host where the fold ends.
bool compact(const ap::PiStartRequest& start, const ModelTarget& target, Runner& runner, Json& messages,
             std::size_t history_begin) {
    // The result tells run_agent whether it may go on. False means that the summary request failed
    // and the error line is already out; nothing to fold counts as success and leaves the messages
    // alone.
    const std::size_t fold = messages_to_fold(start, target.compaction_keep_recent);
    if (fold == 0) return true;
    // An earlier summary is folded again with the messages after it, so
    // nothing it held is lost; the new summary then takes its place.
    std::string transcript;
    if (start.compaction_summary) transcript += "此前的摘要：" + start.compaction_summary->summary + "\n";
    for (std::size_t i = 0; i < fold; ++i)
        transcript += start.history[i].role + "：" + start.history[i].content + "\n";
    Json ask = Json::array({Json{{"role", "system"}, {"content", "你负责压缩对话历史。用简洁的中文保留事实、结论、未决问题和用户的要求，不要编造。"}},
                            Json{{"role", "user"}, {"content", "请把以下对话压缩成摘要：\n" + transcript}}});
    // Measured before the list is rebuilt, so that the host can compare the size before and after.
    const std::uint64_t before = estimate_tokens(messages);
    // The summary is requested without tools, with at most 4096 tokens and a low temperature. Its
    // pieces are dropped, so the text does not appear to the user as part of the answer.
    auto turn = runner.complete(request_body(target, ask, Json::array(), 4096u, 0.2), [](const auto&) {}, false);
    if (!turn) {
        emit_error(turn.error(), start.request_id, false);
        return false;
    }
    // Rebuilds the list around the fold. With a system prompt and an old summary, history_begin is
    // 2: index 1, the old summary, is dropped, a fold of 3 replaces indexes 2 to 4 by one new
    // summary, and everything from index 5 on is copied, including what follows the history.
    Json kept = Json::array();
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (start.compaction_summary && i + 1 == history_begin) continue;
        if (i >= history_begin && i < history_begin + fold) {
            if (i == history_begin) kept.push_back({{"role", "user"}, {"content", "此前对话的摘要：\n" + turn->content}});
            continue;
        }
        kept.push_back(messages[i]);
    }
    messages = std::move(kept);
    ap::msg::CompactionEnd c;
    c.request_id = start.request_id;
    c.run_id = start.run_id;
    c.run_epoch = start.run_epoch;
    c.session_id = start.session_id;
    c.session_revision = start.session_revision;
    c.capability_snapshot_id = start.capability_snapshot_id;
    c.reason = "context_window";
    c.summary = turn->content;
    // The index is valid because messages_to_fold leaves at least one message. If the history has
    // the revisions 11 to 15 and three are folded, the first kept entry is "rev-14" and the fold
    // goes through revision 13.
    c.first_kept_entry_id = fmt::format("rev-{}", start.history[fold].host_projection_revision);
    c.compaction_event_id = fmt::format("{}-compaction-{}", start.run_id, start.history[fold - 1].host_projection_revision);
    c.folded_through_revision = start.history[fold - 1].host_projection_revision;
    c.tokens_before = before;
    c.estimated_tokens_after = estimate_tokens(messages);
    emit(c);
    return true;
}

// The first line of a run or a direct chat: who it is and which runtime.
template <class ReadyLine, class Start>
ReadyLine ready_for(const Start& start, const ap::ExactRuntimeProvenance& provenance) {
    // A template because a run and a direct chat have different start and ready types with the
    // same identifying fields. The host's ids are handed back unchanged.
    ReadyLine ready;
    ready.request_id = start.request_id;
    ready.run_id = start.run_id;
    ready.run_epoch = start.run_epoch;
    ready.session_id = start.session_id;
    ready.session_revision = start.session_revision;
    ready.capability_snapshot_id = start.capability_snapshot_id;
    // The host holds a run's ready to the build it started.
    ready.sidecar_version = provenance.runtime_version;
    ready.pi_sdk_version = provenance.pi_sdk_version;
    ready.runtime_provenance = provenance;
    return ready;
}

// An empty result lets request_body fall back to the temperature in the model's description.
std::optional<double> start_temperature(const ap::PiStartRequest& start) {
    if (start.temperature && std::isfinite(start.temperature->value)) return start.temperature->value;
    return std::nullopt;
}

// Carries out one agent run on the worker thread. It announces itself, builds the message list,
// lets run_turns alternate between the model and the host's tools, and closes with the done line
// and the settlement candidate. An unknown model ends the run with an error before any ready line.
void run_agent(const ap::PiStartRequest& start, std::string api_key, const ap::ExactRuntimeProvenance& provenance,
               Control& control, Timers timers) {
    const std::string& rid = start.request_id;
    std::string err;
    auto target = resolve_model(start.model, err);
    if (!target) {
        emit_error({"model_not_found", "模型不可用：" + err, std::nullopt, false}, rid, false);
        return;
    }
    auto ready = ready_for<ap::msg::Ready>(start, provenance);
    ready.active_tools = std::vector<std::string>{};
    for (const auto& t : start.tools) ready.active_tools->push_back(t.name);
    emit(ready);
    // Lives until the function returns, so the host also sees signs of life while a slow tool is
    // awaited.
    Heartbeat heartbeat(rid, start.run_id, start.run_epoch, timers.heartbeat);

    Json messages = Json::array();
    if (!start.system_prompt.empty()) messages.push_back({{"role", "system"}, {"content", start.system_prompt}});
    if (start.compaction_summary)
        messages.push_back({{"role", "user"}, {"content", "此前对话的摘要：\n" + start.compaction_summary->summary}});
    // The position of the first history message, which compact needs to find the part to fold. It
    // stays right until then, because messages are only added at the end.
    const std::size_t history_begin = messages.size();
    for (const auto& h : start.history) messages.push_back({{"role", h.role}, {"content", h.content}});
    // In a layered run the user's request is held back until the material has been read, and is
    // added after the last reading round.
    const bool layered = start.layered_input && !start.layered_input->rounds.empty();
    if (start.user_message && !layered) messages.push_back({{"role", "user"}, {"content", *start.user_message}});
    // Declared outside run_turns, like the sums and the reminder count below, so it holds for the
    // whole run: a layered run also compacts its history at most once.
    bool compacted = false;
    Json tools = Json::array();
    for (const auto& t : start.tools) tools.push_back(tool_schema(t));

    Runner runner(rid, *target, std::move(api_key), control, timers);
    ap::PiUsage total;
    std::string final_text;
    std::string stop_reason = "stop";
    std::uint32_t nudges = 0;
    bool final_tool_called = false;
    // Finished covers an answer without tool calls as well as a used-up turn limit. Asked means
    // that the run ends with a question to the user. Aborted means that the reason has already
    // been sent, so no done line may follow.
    enum class Stop { Finished, Asked, Aborted };
    // Runs turns until the model answers without calling a tool. The reading rounds pass false for
    // visible: their answers are streamed as reasoning, and the reminder about the final tool is
    // not used there.
    auto run_turns = [&](bool visible) -> Stop {
    bool asked_any = false;
    for (std::uint32_t turn_no = 0; turn_no < timers.max_turns; ++turn_no) {
        {
            // Messages the user sent in the meantime join the conversation here, between turns. A
            // request already under way is not changed by them.
            std::lock_guard<std::mutex> g(control.mu);
            while (!control.follow_ups.empty()) {
                const auto& steer = control.follow_ups.front();
                // A model that does not read images gets the text alone.
                if (steer.images.empty() || !target->image) {
                    messages.push_back({{"role", "user"}, {"content", steer.content}});
                } else {
                    Json parts = Json::array({Json{{"type", "text"}, {"text", steer.content}}});
                    for (const auto& image : steer.images)
                        parts.push_back({{"type", "image_url"},
                                         {"image_url", {{"url", "data:" + image.mime_type + ";base64," + image.data_base64}}}});
                    messages.push_back({{"role", "user"}, {"content", parts}});
                }
                control.follow_ups.pop_front();
            }
        }
        emit(ap::msg::TurnStart{ap::kProtocolVersion, rid});
        const auto started = std::chrono::steady_clock::now();
        // Estimated from the messages only; the tool descriptions are not counted. The margin kept
        // free in the comparison below has to cover them.
        const std::uint64_t estimate = estimate_tokens(messages);
        const bool near_window =
            target->compaction_reserve
                ? estimate > static_cast<std::uint64_t>(target->context_window) - *target->compaction_reserve
                : estimate * 10 > static_cast<std::uint64_t>(target->context_window) * 8;
        // Without a reserve, compaction starts above 80 percent of the window. The comparison uses
        // whole numbers: in a window of 131072 tokens an estimate of 104858 gives 1048580 against
        // 1048576 and triggers it. A history of fewer than two messages has nothing to fold.
        if (!compacted && start.history.size() >= 2 && near_window) {
            compacted = true;
            if (!compact(start, *target, runner, messages, history_begin)) return Stop::Aborted;
        }
        Json body = request_body(*target, messages, tools, start.max_tokens, start_temperature(start));
        auto turn = runner.complete(
            body,
            [&](const agent_runtime::ChunkPieces& p) {
                if (!p.reasoning.empty()) emit_piece("reasoning", rid, p.reasoning);
                // The answers of reading rounds are the model's notes, not the reply.
                if (!p.content.empty()) emit_piece(visible ? "delta" : "reasoning", rid, p.content);
            },
            false);
        // Taken before any tool runs, so the generation statistics do not include the time spent
        // waiting for tools. The end of the turn takes a second reading that does.
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        // A turn ends after its tool calls: the host counts them, and judges
        // the turn by them, between the turn's start and its end.
        auto end_turn = [&] {
            const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            emit(ap::msg::TurnEnd{ap::kProtocolVersion, rid, static_cast<std::uint64_t>(whole.count())});
        };
        bool paused = false;
        {
            std::lock_guard<std::mutex> g(control.mu);
            paused = control.pause;
        }
        // Looked at before the result of the turn. A pause stops the request through the cancel
        // token, and without this check it would reach the host as a cancelled error. A turn that
        // did finish is dropped too.
        if (paused) {
            end_turn();
            emit(ap::msg::ControlAck{ap::kProtocolVersion, rid, "pause", "paused"});
            return Stop::Aborted;
        }
        if (!turn) {
            end_turn();
            emit_error(turn.error(), rid, false);
            return Stop::Aborted;
        }
        // Computed before the answer joins the list, since a missing prompt count is estimated
        // from exactly the messages that were sent.
        const auto usage = usage_of(*turn, core::to_json_text(messages));
        add_usage(total, usage);
        ap::msg::GenerationStats gs;
        gs.request_id = rid;
        gs.output_tokens = usage.output;
        gs.duration_ms = static_cast<std::uint64_t>(elapsed.count());
        gs.estimated = !turn->completion_tokens.has_value();
        emit(gs);
        Json assistant = {{"role", "assistant"}, {"content", turn->content}};
        // Kept in the list for later turns of this run. request_body decides for each request
        // whether and under which name it goes out.
        if (!turn->reasoning.empty()) assistant["reasoning_content"] = turn->reasoning;
        if (turn->tool_calls.empty()) {
            final_text = turn->content;
            // The host knows only these two reasons here, so a value such as "content_filter" is
            // reported as "stop".
            stop_reason = turn->finish_reason.value_or("stop") == "length" ? "length" : "stop";
            // The reminder belongs to the turn that answered without the
            // final tool, so it goes out before that turn's end.
            if (visible && start.required_final_tool && !final_tool_called && stop_reason == "stop" && nudges < 2) {
                // The model is reminded at most twice in a run. A third answer without the final
                // tool is accepted as it is, which keeps a stubborn model from using up the turn
                // limit.
                ++nudges;
                emit(ap::msg::RequiredFinalToolNudged{ap::kProtocolVersion, rid, start.required_final_tool->tool_name});
                end_turn();
                // Both the answer and the reminder go into the list, so the model sees what it is
                // being reminded about.
                messages.push_back(assistant);
                messages.push_back({{"role", "user"}, {"content", start.required_final_tool->nudge_message}});
                continue;
            }
            end_turn();
            break;
        }
        Json calls = Json::array();
        for (const auto& [index, c] : turn->tool_calls)
            calls.push_back({{"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
        assistant["tool_calls"] = calls;
        // The assistant message with its calls has to stand before the tool results, because the
        // API matches each result to a call id in an earlier message.
        messages.push_back(assistant);
        bool asked = false;
        for (const auto& [index, c] : turn->tool_calls) {
            // Some models send no arguments at all for a tool without parameters, and this counts
            // as an empty object. Text that is not valid JSON is passed on as a JSON string, so
            // the host can still see what the model wrote.
            auto parsed = core::parse_json(c.arguments.empty() ? "{}" : c.arguments);
            Json args = parsed ? *parsed : Json(c.arguments);
            if (start.required_final_tool && c.name == start.required_final_tool->tool_name) final_tool_called = true;
            if (c.name == "ask_user") {
                emit(ap::msg::AskUser{ap::kProtocolVersion, rid, c.id, args});
                asked = true;
                messages.push_back({{"role", "tool"}, {"tool_call_id", c.id}, {"content", "已向用户提问，等待回答。"}});
                continue;
            }
            if (c.name == "update_task_plan") {
                // The list may come wrapped in an object under "items" or as the bare value. The
                // tool itself still goes to the host below.
                Json todos = args.is_object() && args.contains("items") ? args["items"] : args;
                emit(ap::msg::TodoUpdate{ap::kProtocolVersion, rid, todos});
            }
            emit(ap::msg::ToolRequest{ap::kProtocolVersion, rid, c.id, c.name, args});
            std::optional<ap::req::ToolResult> result;
            {
                std::unique_lock<std::mutex> lk(control.mu);
                // There is no time limit: only the result for this id or a cancel ends the wait. A
                // result that arrived before the wait began satisfies the condition at once.
                control.cv.wait(lk, [&] {
                    return control.tool_results.contains(c.id) || control.cancel.is_cancelled();
                });
                // A result that is there is used even if the run has been cancelled meanwhile. It
                // is removed from the map, so it serves one call only.
                if (auto it = control.tool_results.find(c.id); it != control.tool_results.end()) {
                    result = std::move(it->second);
                    control.tool_results.erase(it);
                }
            }
            // No result means that the run was stopped. The turn is closed first, then the pause
            // flag decides between the acknowledgement and the error.
            if (!result) {
                end_turn();
                bool paused_now = false;
                {
                    std::lock_guard<std::mutex> g(control.mu);
                    paused_now = control.pause;
                }
                if (paused_now) {
                    emit(ap::msg::ControlAck{ap::kProtocolVersion, rid, "pause", "paused"});
                } else {
                    emit_error({"cancelled", "已取消", std::nullopt, false}, rid, false);
                }
                return Stop::Aborted;
            }
            ap::msg::ToolComplete tc;
            tc.request_id = rid;
            tc.tool_call_id = c.id;
            tc.tool = c.name;
            tc.is_error = result->is_error;
            tc.result_preview = result->content.substr(0, 200);
            emit(tc);
            messages.push_back({{"role", "tool"}, {"tool_call_id", c.id}, {"content", result->content}});
            if (target->image && result->content_blocks) {
                // Pictures a tool returned reach a model that reads images as a user turn.
                Json parts = Json::array();
                for (const auto& block : result->content_blocks->blocks) {
                    if (block.type != "image") continue;
                    parts.push_back({{"type", "image_url"},
                                     {"image_url", {{"url", "data:" + block.mime_type + ";base64," + block.data}}}});
                }
                if (!parts.empty()) {
                    parts.insert(parts.begin(), Json{{"type", "text"}, {"text", "工具 " + c.name + " 返回的图片："}});
                    messages.push_back({{"role", "user"}, {"content", parts}});
                }
            }
        }
        end_turn();
        if (asked) {
            // The text written next to the question becomes the content of the done line.
            final_text = turn->content;
            asked_any = true;
            break;
        }
    }
    return asked_any ? Stop::Asked : Stop::Finished;
    };
    Stop stop = Stop::Finished;
    if (layered) {
        // Layered reading: one round of material at a time, then the request.
        const auto& rounds = start.layered_input->rounds;
        // A question or a stop in one round ends the reading early. After a question the user's
        // request and the visible pass are skipped as well, but the done line still goes out.
        for (std::size_t i = 0; i < rounds.size() && stop == Stop::Finished; ++i) {
            std::string units, pages;
            // Joins the references with a Chinese list comma: the separator is added only when
            // something already stands before it.
            for (const auto& u : rounds[i].unit_refs) units += (units.empty() ? "" : "、") + u;
            for (const auto& pg : rounds[i].page_refs) pages += (pages.empty() ? "" : "、") + pg;
            messages.push_back({{"role", "user"},
                                {"content", fmt::format("第 {}/{} 轮材料阅读：请用工具读取单元 {}{}，记下要点，本轮只需简短确认。",
                                                        i + 1, rounds.size(), units,
                                                        pages.empty() ? "" : "（页 " + pages + "）")}});
            stop = run_turns(false);
        }
        if (stop == Stop::Finished && start.user_message)
            messages.push_back({{"role", "user"}, {"content", *start.user_message}});
    }
    if (stop == Stop::Finished) stop = run_turns(true);
    // The error or the acknowledgement of the pause has already told the host how the run ended.
    if (stop == Stop::Aborted) return;
    ap::msg::Done done;
    done.request_id = rid;
    done.content = final_text;
    done.stop_reason = stop_reason;
    done.usage = total;
    emit(done);
    // Sent after the done line and carries the host's own ids and revision back, so the host can
    // tie the result to the session state the run started from.
    ap::msg::SettledCandidate sc;
    sc.request_id = rid;
    sc.run_id = start.run_id;
    sc.run_epoch = start.run_epoch;
    sc.session_id = start.session_id;
    sc.session_revision = start.session_revision;
    emit(sc);
}

// A direct chat whose lines follow QUILLMARK_RUNTIME_DIRECT_SCRIPT, a
// comma-separated list of steps, for checking how the host holds a chat to
// its order. "answer" asks the model once and streams its pieces; "done"
// then ends with that answer. "writeback" hands back the delivered API key
// with "-refreshed" appended, as the host stores an API key.
void run_direct_script(const ap::PiDirectStartRequest& start, const std::string& script, Runner& runner,
                       const Json& body, const std::string& api_key, const ap::ExactRuntimeProvenance& provenance) {
    const std::string& rid = start.request_id;
    const auto& b = start.credential_binding;
    std::string answer;
    // The scripted end of a chat carries no usage counts.
    auto done = [&](std::string content, std::string stop_reason) {
        ap::msg::DirectDone d;
        d.request_id = rid;
        d.content = std::move(content);
        d.stop_reason = std::move(stop_reason);
        emit_direct(d);
    };
    auto writeback_sent = [&](std::string state) {
        ap::msg::CredentialWritebackSent m;
        m.request_id = rid;
        m.provider_id = b.provider_id;
        m.credential_handle = b.credential_handle;
        // One above the bound revision, the same number the real sign-in reports after handing
        // back a credential.
        m.revision = b.revision + 1;
        m.state = std::move(state);
        emit_direct(m);
    };
    std::size_t at = 0;
    // With "ready,answer", the first round finds the comma at 5 and goes on at 6; the second finds
    // none, takes the rest and moves past the end. Empty and unknown steps do nothing.
    while (at <= script.size()) {
        const auto comma = std::min(script.find(',', at), script.size());
        const std::string step = script.substr(at, comma - at);
        at = comma + 1;
        // Writes a line that is not a protocol message.
        if (step == "banner") {
            emit_line("QuillMark runtime starting");
        } else if (step == "ready" || step == "ready_sidecar" || step == "ready_sdk") {
            auto ready = ready_for<ap::msg::DirectReady>(start, provenance);
            // The suffix makes the announced version differ from the release record, one field at
            // a time.
            if (step == "ready_sidecar") ready.sidecar_version += ".1";
            if (step == "ready_sdk") ready.pi_sdk_version += ".1";
            emit_direct(ready);
        } else if (step == "turn_start") {
            emit_direct(ap::msg::TurnStart{ap::kProtocolVersion, rid});
        } else if (step == "turn_end") {
            emit_direct(ap::msg::TurnEnd{ap::kProtocolVersion, rid, 0});
        } else if (step == "delta") {
            emit_piece("delta", rid, "片段");
        } else if (step == "answer") {
            auto turn = runner.complete(
                body, [&](const agent_runtime::ChunkPieces& p) {
                    if (!p.content.empty()) emit_piece("delta", rid, p.content);
                }, true);
            flush_out();
            // A failed request leaves the text as it was and sends no error line; the script
            // decides what comes next.
            if (turn) answer = turn->content;
        } else if (step == "done") {
            done(answer, "stop");
        } else if (step == "done_length") {
            // The substitute text keeps this step usable in a script that never asked the model.
            done(answer.empty() ? "完整的正文" : answer, "length");
        } else if (step == "done_blank") {
            done(" \n\t\n ", "stop");
        } else if (step == "error") {
            emit_error({"provider_error", "模型服务暂不可用", std::nullopt, false}, rid, true);
        } else if (step == "writeback") {
            std::string payload = api_key + "-refreshed";
            std::string frame = ap::build_credential_writeback_message(b, payload);
            // Both buffers that held the key are overwritten once they are no longer needed.
            std::fill(payload.begin(), payload.end(), '\0');
            emit_line(frame);
            std::fill(frame.begin(), frame.end(), '\0');
        } else if (step == "writeback_sent") {
            writeback_sent("unverified");
        } else if (step == "writeback_sent_valid") {
            writeback_sent("valid");
        }
    }
}

// Answers one question without tools, heartbeat or compaction, with messages from the direct
// chat's own set. The steps are ready, turn start, streamed pieces, turn end, and then either an
// error or the final line.
void run_direct(const ap::PiDirectStartRequest& start, std::string api_key, const ap::ExactRuntimeProvenance& provenance,
                Control& control, Timers timers) {
    const std::string& rid = start.request_id;
    std::string err;
    auto target = resolve_model(start.model, err);
    if (!target) {
        emit_error({"model_not_found", "模型不可用：" + err, std::nullopt, false}, rid, true);
        return;
    }
    const char* script = std::getenv("QUILLMARK_RUNTIME_DIRECT_SCRIPT");
    auto ready = ready_for<ap::msg::DirectReady>(start, provenance);
    // When a script is set, the ready line comes from its steps instead, so that a script can
    // leave it out, alter it or send it late.
    if (script == nullptr || *script == 0) emit_direct(ready);
    Json messages = Json::array();
    if (!start.system_prompt.empty()) messages.push_back({{"role", "system"}, {"content", start.system_prompt}});
    for (const auto& h : start.history) messages.push_back({{"role", h.role}, {"content", h.content}});
    messages.push_back({{"role", "user"}, {"content", start.user_message}});
    std::optional<double> temperature;
    if (std::isfinite(start.temperature.value)) temperature = start.temperature.value;
    Json body = request_body(*target, messages, Json::array(), start.max_tokens, temperature);
    if (script != nullptr && *script != 0) {
        // The runner takes over the original key, and the write-back step needs its value too, so
        // a copy is kept for the script and overwritten afterwards.
        std::string key = api_key;
        Runner runner(rid, *target, std::move(api_key), control, timers);
        run_direct_script(start, script, runner, body, key, provenance);
        std::fill(key.begin(), key.end(), '\0');
        return;
    }
    Runner runner(rid, *target, std::move(api_key), control, timers);
    emit_direct(ap::msg::TurnStart{ap::kProtocolVersion, rid});
    const auto started = std::chrono::steady_clock::now();
    auto turn = runner.complete(
        body,
        [&](const agent_runtime::ChunkPieces& p) {
            if (!p.reasoning.empty()) emit_piece("reasoning", rid, p.reasoning);
            if (!p.content.empty()) emit_piece("delta", rid, p.content);
        },
        true);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // The turn is closed in either case, before the error or the answer is sent.
    emit_direct(ap::msg::TurnEnd{ap::kProtocolVersion, rid, static_cast<std::uint64_t>(elapsed.count())});
    if (!turn) {
        emit_error(turn.error(), rid, true);
        return;
    }
    ap::msg::DirectDone done;
    done.request_id = rid;
    done.content = turn->content;
    done.stop_reason = turn->finish_reason.value_or("stop") == "length" ? "length" : "stop";
    done.usage = usage_of(*turn, core::to_json_text(messages));
    emit_direct(done);
}

// Lists the built-in providers and models for the host. Models the host describes itself are not
// part of it.
ap::msg::Catalog catalog() {
    ap::msg::Catalog c;
    for (const auto& p : built_in_providers()) {
        // OAuth only where its addresses and client id were configured.
        std::vector<std::string> auth = {"api_key"};
        if (agent_runtime::oauth_config_from_env(p.id)) auth.emplace_back("oauth");
        c.providers.push_back({p.id, p.name, std::move(auth), p.models});
    }
    return c;
}

// One OAuth sign-in on a thread of its own; a cancelled sign-in says nothing more.
void run_oauth_sign_in(const ap::req::AuthStart& start, agent_runtime::OAuthConfig config, std::string method,
                       std::shared_ptr<std::atomic<bool>> cancel, Timers timers) {
    // A reference is enough here: std::thread keeps its own copies of the arguments it was started
    // with, and they last as long as the thread does.
    const std::string& rid = start.request_id;
    agent_runtime::OAuthHooks hooks;
    // The flag is shared with the input loop. A new sign-in gets a new flag, while this thread
    // holds on to its own, so a sign-in that was cancelled stays cancelled.
    hooks.cancelled = [cancel] { return cancel->load(); };
    hooks.poll_floor = timers.oauth_poll;
    hooks.on_device_code = [&](const agent_runtime::DeviceCodeInfo& info) {
        if (cancel->load()) return;
        ap::msg::AuthDeviceCode d;
        d.request_id = rid;
        d.user_code = info.user_code;
        d.verification_uri = info.verification_uri;
        d.interval_seconds = info.interval_seconds;
        d.expires_in_seconds = info.expires_in_seconds;
        emit(d);
    };
    hooks.on_url = [&](const std::string& url) {
        if (cancel->load()) return;
        emit(ap::msg::AuthUrl{ap::kProtocolVersion, rid, url, std::string("请在浏览器中登录并授权 QuillMark")});
    };
    auto tokens = method == "browser" ? agent_runtime::run_browser_flow(config, hooks)
                                      : agent_runtime::run_device_code_flow(config, hooks);
    // Checked again after the flow has returned, since the cancel itself may have ended it and the
    // error would then be misleading.
    if (cancel->load()) return;
    if (!tokens) {
        emit(ap::msg::AuthError{ap::kProtocolVersion, rid, tokens.error()});
        return;
    }
    emit(ap::msg::AuthProgress{ap::kProtocolVersion, rid, "已取得授权，正在保存凭据"});
    // The credential is handed to the host before success is announced, because the success line
    // names the revision that comes from storing it.
    std::string payload = ap::encode_pi_credential(ap::PiCredentialOAuth{tokens->access, tokens->refresh, tokens->expires_at_ms});
    std::string frame = ap::build_credential_writeback_message(start.credential_binding, payload);
    std::fill(payload.begin(), payload.end(), '\0');
    emit_line(frame);
    std::fill(frame.begin(), frame.end(), '\0');
    ap::msg::AuthSuccess ok;
    ok.request_id = rid;
    ok.provider_id = start.credential_binding.provider_id;
    ok.credential_handle = start.credential_binding.credential_handle;
    ok.revision = start.credential_binding.revision + 1;
    // No request has been made with the new token yet, so its state is left open.
    ok.state = "unverified";
    emit(ok);
}

// ---------------------------------------------------------------- native mode

// A run of an independent session: the runtime keeps the conversation in its
// own session file, runs its own file and shell tools in the run's working
// directory and asks the host for the host's tools.


// Each record is one write(2) of a whole line on a file opened for
// appending, so a killed runtime leaves whole lines only.
class SessionWriter {
public:
    ~SessionWriter() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool open(const std::filesystem::path& path) {
        // The mode applies only when the call creates the file, and the umask can narrow it
        // further. The next line sets the mode on a file that already existed as well.
        fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) ::fchmod(fd_, 0600);
        return fd_ >= 0;
    }
    // False for a throw-away run, in which the file was never opened. append then does nothing, so
    // callers need not ask before each record.
    bool active() const { return fd_ >= 0; }
    void append(const ap::SessionRecord& record) {
        if (fd_ < 0) return;
        const std::string line = ap::write_session_record(record);
        // The record and its line feed in one write, without growing (and
        // so copying) a long record by one byte.
        iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {const_cast<char*>("\n"), 1}};
        std::size_t off = 0;
        const std::size_t total = line.size() + 1;
        // Goes on after a partial write. For a line of 100 bytes the total is 101: if the first
        // call writes 60, the next one offers the remaining 40 and the line feed, and if exactly
        // 100 are out, only the line feed is left.
        while (off < total) {
            ssize_t n;
            if (off < line.size()) {
                parts[0].iov_base = const_cast<char*>(line.data() + off);
                parts[0].iov_len = line.size() - off;
                n = ::writev(fd_, parts, 2);
            } else {
                n = ::write(fd_, "\n", 1);
            }
            // A signal interrupted the call before anything was written, so the same part is tried
            // again.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }

private:
    int fd_ = -1;
};

// Gives a message an id and a time of its own. For answers, that id is later named in the final
// line of the run.
ap::SessionRecord session_message(ap::SessionMessage message) {
    ap::SessionRecord r;
    r.type = "message";
    r.id = core::new_uuid_v4();
    r.timestamp = core::now_rfc3339();
    r.message = std::move(message);
    return r;
}

// The first of these that is set and not empty wins: the explicit folder, the user's data folder,
// the usual place under the home folder, and /tmp as a last resort.
std::filesystem::path native_session_dir() {
    if (const char* dir = std::getenv("QUILLMARK_RUNTIME_SESSION_DIR"); dir != nullptr && *dir) return dir;
    std::filesystem::path data;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x != nullptr && *x) {
        data = x;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home) {
        data = std::filesystem::path(home) / ".local/share";
    } else {
        data = "/tmp";
    }
    return data / "QuillMark 5" / "data" / "v5" / "runtime" / "independent-sessions";
}

// Creates the folder and every missing parent with mode 0700.
bool make_private_dirs(const std::filesystem::path& dir) {
    // Works upwards to the nearest existing folder and creates the missing ones on the way back.
    // If only /a exists, /a/b/c makes /a/b first and then /a/b/c. Folders that exist keep their
    // mode.
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return true;
    // Stops at the root, or at a relative path with nothing left above it.
    if (!dir.has_parent_path() || dir.parent_path() == dir) return false;
    if (!make_private_dirs(dir.parent_path())) return false;
    // Another process may create the folder between the check and this call, which is fine. The
    // last check makes sure that the name really is a folder.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return std::filesystem::is_directory(dir, ec);
}

// The chat messages a session file's records give: from the last compaction
// summary on, user questions, answers with their tool calls, tool results.
void replay_session(const std::vector<ap::SessionRecord>& records, Json& messages) {
    // Each compaction overwrites the one before, so the last counts. If it is record 3, the replay
    // starts at record 4 and the summary stands for everything earlier.
    std::size_t from = 0;
    std::optional<std::string> summary;
    for (std::size_t i = 0; i < records.size(); ++i)
        if (records[i].type == "compaction" && records[i].summary) {
            from = i + 1;
            summary = records[i].summary;
        }
    if (summary) messages.push_back({{"role", "user"}, {"content", "此前对话的摘要：\n" + *summary}});
    // Results come after their calls in the file, so the ids of all answered calls are gathered
    // before the messages are built. The API refuses a call without a matching result.
    std::set<std::string> answered;
    for (std::size_t i = from; i < records.size(); ++i)
        if (records[i].message && records[i].message->role == "toolResult") answered.insert(records[i].message->tool_call_id);
    for (std::size_t i = from; i < records.size(); ++i) {
        const auto& r = records[i];
        if (r.type != "message" || !r.message) continue;
        const auto& m = *r.message;
        // Only the text of an earlier question is sent again; pictures recorded with it are not.
        if (m.role == "user") {
            messages.push_back({{"role", "user"}, {"content", m.text}});
        } else if (m.role == "assistant") {
            Json a = {{"role", "assistant"}, {"content", m.text}};
            Json calls = Json::array();
            for (const auto& c : m.tool_calls) {
                // A call whose result never reached the file (a killed run) is left out.
                if (!answered.contains(c.id)) continue;
                calls.push_back({{"id", c.id},
                                 {"type", "function"},
                                 {"function", {{"name", c.name}, {"arguments", core::to_json_text(c.arguments)}}}});
            }
            // The field is left out when no call survives, and the answer then stays in the
            // conversation as plain text.
            if (!calls.empty()) a["tool_calls"] = std::move(calls);
            messages.push_back(std::move(a));
        } else if (m.role == "toolResult") {
            messages.push_back({{"role", "tool"}, {"tool_call_id", m.tool_call_id}, {"content", m.text}});
        }
    }
}

// One tool the runtime can carry out itself. The parameters are the text of a JSON Schema that is
// parsed, without a check, each time tools are offered, so it has to be valid JSON.
struct OwnTool {
    const char* name;
    const char* description;
    const char* parameters;
    // Marks tools that can change files; the shell is one of them, since a command can do
    // anything. Such tools are neither offered nor carried out when writing is not allowed.
    bool writes;
};

// The table is built once and shared. Apart from ask_user, which run_native handles before it
// comes to the tools, each name needs a branch in NativeTools::run.
const std::vector<OwnTool>& own_tools() {
    static const std::vector<OwnTool> tools = {
        {"read", "读取工作目录中的文本文件。", R"({"type":"object","properties":{"path":{"type":"string"},"offset":{"type":"integer"},"limit":{"type":"integer"}},"required":["path"]})", false},
        {"write", "写入文件（整份覆盖）；content_base64 写二进制内容。", R"({"type":"object","properties":{"path":{"type":"string"},"content":{"type":"string"},"content_base64":{"type":"string"}},"required":["path"]})", true},
        {"edit", "把文件里唯一出现的一段文字替换成新文字。", R"({"type":"object","properties":{"path":{"type":"string"},"old_text":{"type":"string"},"new_text":{"type":"string"}},"required":["path","old_text","new_text"]})", true},
        {"bash", "在工作目录里运行一条 shell 命令。", R"({"type":"object","properties":{"command":{"type":"string"}},"required":["command"]})", true},
        {"grep", "在文件里查找包含某段文字的行。", R"({"type":"object","properties":{"pattern":{"type":"string"},"path":{"type":"string"}},"required":["pattern"]})", false},
        {"find", "按文件名查找文件。", R"({"type":"object","properties":{"name":{"type":"string"},"path":{"type":"string"}},"required":["name"]})", false},
        {"ls", "列出目录内容。", R"({"type":"object","properties":{"path":{"type":"string"}}})", false},
        {"ask_user", "向用户提一个问题并等待回答。", R"({"type":"object","properties":{"question":{"type":"string"}},"required":["question"]})", false},
        {"todo", "更新任务清单。", R"({"type":"object","properties":{"items":{"type":"array","items":{"type":"object"}}},"required":["items"]})", false},
    };
    return tools;
}

// A default object means no error. refuse_protected uses it in that sense, as a sign that nothing
// was refused.
struct ToolOutcome {
    std::string text;
    bool is_error = false;
};

// Carries out file and shell tools in the run's working directory. Failures come back as text with
// an error flag instead of exceptions, so the model can read them and try something else.
class NativeTools {
public:
    // `confined`: every path a tool reads must lie inside the working
    // directory once links are followed.
    NativeTools(std::filesystem::path cwd, const std::vector<std::string>& roots, core::CancelToken cancel,
                bool confined = false)
        : cwd_(std::move(cwd)), cancel_(std::move(cancel)), confined_(confined) {
        std::error_code cec;
        canonical_cwd_ = std::filesystem::canonical(cwd_, cec);
        // An empty path makes inside_cwd refuse everything, so a confined session whose folder
        // cannot be resolved reads nothing.
        if (cec) canonical_cwd_.clear();
        for (const auto& r : roots) {
            std::error_code ec;
            // The weak form also resolves folders that do not exist yet. The roots need the same
            // form as the write targets they are compared with, or a link could hide that one lies
            // in the other.
            auto c = std::filesystem::weakly_canonical(r, ec);
            roots_.push_back(ec ? std::filesystem::path(r) : c);
        }
    }

    ToolOutcome run(const std::string& name, const Json& args) {
        // One check covers the starting path of the four reading tools. The writing tools are not
        // in the list, because run_native does not carry them out in a confined session.
        if (confined_ && (name == "read" || name == "grep" || name == "find" || name == "ls")) {
            const std::string given = core::json_text_member_or(args, "path");
            if (!inside_cwd(resolve(given.empty() ? "." : given)))
                return {"这个会话只能读取工作目录里的文件：" + (given.empty() ? std::string(".") : given), true};
        }
        if (name == "read") return read(args);
        if (name == "write") return write(args);
        if (name == "edit") return edit(args);
        if (name == "bash") return bash(args);
        if (name == "grep") return grep(args);
        if (name == "find") return find(args);
        if (name == "ls") return ls(args);
        if (name == "todo") return {"任务清单已更新。", false};
        return {"未知工具：" + name, true};
    }

private:
    // Whether the path, links followed, lies in the working directory; a
    // path that does not exist is not.
    bool inside_cwd(const std::filesystem::path& path) const {
        // Compares path parts, not characters: /work/case2 begins with the text /work/case but is
        // not inside it.
        if (canonical_cwd_.empty()) return false;
        std::error_code ec;
        const auto canonical = std::filesystem::canonical(path, ec);
        if (ec) return false;
        auto c = canonical.begin();
        for (auto r = canonical_cwd_.begin(); r != canonical_cwd_.end(); ++r, ++c)
            if (c == canonical.end() || *c != *r) return false;
        return true;
    }

    // A relative path is taken from the working directory, not from the directory the runtime was
    // started in.
    std::filesystem::path resolve(const std::string& p) const {
        std::filesystem::path path(p);
        return path.is_absolute() ? path : cwd_ / path;
    }

    // The root a write target lies in, after links are followed.
    std::optional<std::filesystem::path> protected_root_of(const std::filesystem::path& target) const {
        std::error_code ec;
        // The target of a write often does not exist yet, so only its existing part is resolved.
        auto canonical = std::filesystem::weakly_canonical(target, ec);
        if (ec) canonical = target.lexically_normal();
        for (const auto& root : roots_) {
            // For the root /data/app, the target /data/app/x gives "x" and is inside, the root
            // itself gives "." and counts as inside, and /data/other begins with ".." and is
            // outside.
            auto rel = canonical.lexically_relative(root);
            if (!rel.empty() && *rel.begin() != "..") return root;
        }
        return std::nullopt;
    }

    ToolOutcome refuse_protected(const std::filesystem::path& target) const {
        if (auto root = protected_root_of(target))
            return {"不能修改受保护的目录（程序自己的数据）：" + root->string(), true};
        return {};
    }

    ToolOutcome read(const Json& args) {
        const auto path = resolve(core::json_text_member_or(args, "path"));
        std::ifstream in(path, std::ios::binary);
        if (!in) return {"无法读取文件：" + path.string(), true};
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The text goes into JSON messages, which have to be UTF-8, so other files are refused
        // with a reason.
        if (!core::is_valid_utf8(text)) return {"文件不是 UTF-8 文本：" + path.string(), true};
        std::vector<std::string> lines;
        std::stringstream ss(text);
        for (std::string l; std::getline(ss, l);) lines.push_back(l);
        // The offset counts from zero: 10 with a limit of 5 returns the eleventh to the fifteenth
        // line. Negative or fractional values are ignored and leave the defaults in place.
        std::size_t offset = 0, limit = 2000;
        if (args.is_object() && args.contains("offset") && args["offset"].is_number_unsigned())
            offset = args["offset"].get<std::size_t>();
        if (args.is_object() && args.contains("limit") && args["limit"].is_number_unsigned())
            limit = args["limit"].get<std::size_t>();
        std::string out;
        for (std::size_t i = offset; i < lines.size() && i < offset + limit; ++i) out += lines[i] + "\n";
        return {out, false};
    }

    ToolOutcome write(const Json& args) {
        const auto path = resolve(core::json_text_member_or(args, "path"));
        // Comes before anything is created, since the missing parent folders are made further
        // down.
        if (auto refused = refuse_protected(path); refused.is_error) return refused;
        std::string content = core::json_text_member_or(args, "content");
        // If both forms are given, the binary one wins.
        if (const auto b64 = core::json_text_member_or(args, "content_base64"); !b64.empty()) {
            auto bytes = core::base64_decode(b64);
            if (!bytes) return {"content_base64 不是有效的 Base64", true};
            content = std::move(*bytes);
        }
        std::error_code ec;
        // A failure here is not reported by itself; opening the file below then fails and gives
        // the message.
        if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) return {"无法写入文件：" + path.string(), true};
        out << content;
        // Part of the data may still be in the stream's buffer. Closing writes it out, so the
        // check afterwards also catches a full disk.
        out.close();
        if (!out) return {"写入文件失败：" + path.string(), true};
        return {fmt::format("已写入 {}（{} 字节）", path.string(), content.size()), false};
    }

    ToolOutcome edit(const Json& args) {
        const auto path = resolve(core::json_text_member_or(args, "path"));
        if (auto refused = refuse_protected(path); refused.is_error) return refused;
        std::ifstream in(path, std::ios::binary);
        if (!in) return {"无法读取文件：" + path.string(), true};
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        in.close();
        const auto old_text = core::json_text_member_or(args, "old_text");
        // An empty search text would match at position 0 in any file, so it is treated as not
        // found.
        const auto at = old_text.empty() ? std::string::npos : text.find(old_text);
        if (at == std::string::npos) return {"文件里没有找到要替换的文字", true};
        // Searches again from one character further, which also finds overlapping matches: "aa"
        // occurs twice in "aaa". Replacing needs a single place, otherwise the model's intention
        // is unclear.
        if (text.find(old_text, at + 1) != std::string::npos) return {"要替换的文字出现了不止一次", true};
        text.replace(at, old_text.size(), core::json_text_member_or(args, "new_text"));
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) return {"写入文件失败：" + path.string(), true};
        return {"已修改 " + path.string(), false};
    }

    // Looks through PATH in order, like a shell, and returns the first executable match. Empty
    // entries are skipped.
    static std::optional<std::filesystem::path> on_path(const char* name) {
        const char* path = std::getenv("PATH");
        if (path == nullptr) return std::nullopt;
        std::stringstream ss(path);
        for (std::string dir; std::getline(ss, dir, ':');) {
            if (dir.empty()) continue;
            auto candidate = std::filesystem::path(dir) / name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        return std::nullopt;
    }

    ToolOutcome bash(const Json& args) {
        const auto command = core::json_text_member_or(args, "command");
        if (command.empty()) return {"command 不能为空", true};
        core::ProcessSpec spec;
        spec.cwd = cwd_;
        spec.timeout = std::chrono::seconds(env_u64("QUILLMARK_RUNTIME_BASH_TIMEOUT_S", 300));
        // Each stream is kept up to 1048576 bytes.
        spec.stdout_cap = 1u << 20;
        spec.stderr_cap = 1u << 20;
        if (!roots_.empty()) {
            // The program's own data stays read-only for whatever the command
            // starts; without the sandbox the command does not run at all.
            auto bwrap = on_path("bwrap");
            if (!bwrap)
                return {"找不到 bubblewrap（bwrap），无法把程序数据目录设为只读，命令没有运行。请安装 bubblewrap 后重试。", true};
            spec.program = *bwrap;
            // The whole file system is bound writable first, and each root is then bound read-only
            // on top. bwrap applies its options in order, so the other way round the first bind
            // would cover the protected ones.
            spec.args = {"--dev-bind", "/", "/"};
            for (const auto& root : roots_) {
                std::error_code ec;
                // bwrap does not start when a folder it should bind is missing.
                if (!std::filesystem::exists(root, ec)) continue;
                spec.args.insert(spec.args.end(), {"--ro-bind", root.string(), root.string()});
            }
            // The command is a single argument after "-c", so it needs no quoting here; the shell
            // takes it apart. The "--" ends the options for bwrap itself.
            spec.args.insert(spec.args.end(), {"--chdir", cwd_.string(), "--die-with-parent", "--", "/bin/sh", "-c", command});
        } else {
            spec.program = "/bin/sh";
            spec.args = {"-c", command};
        }
        auto out = core::run_process(spec, cancel_);
        if (!out) {
            if (!roots_.empty() && out.error().kind == core::ProcessError::Kind::Spawn)
                return {"bubblewrap（bwrap）无法启动，命令没有运行：" + out.error().text(), true};
            return {"命令运行失败：" + out.error().text(), true};
        }
        // Tells a sandbox that failed to start from a command that ran and failed. bwrap reports
        // its own trouble on standard error under its name with status 1, and the command has then
        // printed nothing.
        if (!roots_.empty() && out->status.code == 1 && out->stdout_data.empty() &&
            out->stderr_data.rfind("bwrap:", 0) == 0)
            return {"bubblewrap（bwrap）无法启动，命令没有运行：" +
                        std::string(core::trim_unicode_whitespace(out->stderr_data)),
                    true};
        std::string text = out->stdout_data;
        if (!out->stderr_data.empty()) text += (text.empty() ? "" : "\n") + out->stderr_data;
        // Error output and the exit status are added below the normal output, so the model sees
        // why a command failed and not just that it did.
        if (!out->success()) text += (text.empty() ? "" : "\n") + out->status.text();
        return {core::to_valid_utf8_lossy(text), !out->success()};
    }

    // Keeps searches out of hidden folders and of folders that usually hold packages or build
    // results.
    static bool skipped_dir(const std::filesystem::path& p) {
        const auto name = p.filename().string();
        return name.starts_with(".") || name == "node_modules" || name == "__pycache__" || name == "target";
    }

    template <class F>
    void walk(const std::filesystem::path& base, F&& visit) {
        // Shared by grep and find. The visitor returns false to end the walk. Linked folders are
        // not entered, which is the iterator's default.
        std::error_code ec;
        std::filesystem::recursive_directory_iterator it(base, std::filesystem::directory_options::skip_permission_denied, ec), end;
        std::size_t seen = 0;
        // Stops after 20000 entries, skipped folders included, so a search started in a huge tree
        // still ends. Errors end the walk quietly instead of throwing.
        for (; !ec && it != end && seen < 20000; it.increment(ec), ++seen) {
            if (it->is_directory(ec) && skipped_dir(it->path())) {
                // The folder is not entered and is not shown to the visitor either.
                it.disable_recursion_pending();
                continue;
            }
            if (!visit(it->path())) return;
        }
    }

    ToolOutcome grep(const Json& args) {
        // The pattern is plain text, not a regular expression.
        const auto pattern = core::json_text_member_or(args, "pattern");
        if (pattern.empty()) return {"pattern 不能为空", true};
        const auto base =
            resolve(core::json_text_member_or(args, "path").empty() ? "." : core::json_text_member_or(args, "path"));
        std::string out;
        std::size_t hits = 0;
        // Returns whether the search should go on. It becomes false with the 200th matching line,
        // which ends the walk; a file that cannot be opened simply yields no lines.
        auto scan = [&](const std::filesystem::path& file) {
            // A link inside the folder may point anywhere.
            if (confined_ && !inside_cwd(file)) return true;
            std::ifstream in(file, std::ios::binary);
            std::size_t n = 0;
            for (std::string l; std::getline(in, l);) {
                ++n;
                if (l.find(pattern) == std::string::npos) continue;
                // Gives the path from the working directory, the line number counted from 1, and
                // the line, for example src/a.txt:12:text.
                out += fmt::format("{}:{}:{}\n", file.lexically_relative(cwd_).string(), n, l);
                if (++hits >= 200) return false;
            }
            return true;
        };
        std::error_code ec;
        // The path may name a single file, which is then searched directly without a walk.
        if (std::filesystem::is_regular_file(base, ec)) {
            scan(base);
        } else {
            walk(base, [&](const std::filesystem::path& p) {
                std::error_code e;
                return !std::filesystem::is_regular_file(p, e) || scan(p);
            });
        }
        // A matching line can come from a binary file, so invalid bytes are replaced before the
        // text goes into a message.
        return {out.empty() ? "没有匹配的行" : core::to_valid_utf8_lossy(out), false};
    }

    ToolOutcome find(const Json& args) {
        const auto name = core::json_text_member_or(args, "name");
        const auto base =
            resolve(core::json_text_member_or(args, "path").empty() ? "." : core::json_text_member_or(args, "path"));
        std::string out;
        std::size_t hits = 0;
        walk(base, [&](const std::filesystem::path& p) {
            // Matches anywhere in the name, and folders count as well as files. The walk ends at
            // 500 hits.
            if (p.filename().string().find(name) == std::string::npos) return true;
            out += p.lexically_relative(cwd_).string() + "\n";
            return ++hits < 500;
        });
        return {out.empty() ? "没有找到文件" : core::to_valid_utf8_lossy(out), false};
    }

    ToolOutcome ls(const Json& args) {
        const auto base =
            resolve(core::json_text_member_or(args, "path").empty() ? "." : core::json_text_member_or(args, "path"));
        std::error_code ec;
        std::vector<std::string> names;
        for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec))
            names.push_back(it->path().filename().string() + (it->is_directory() ? "/" : ""));
        if (ec) return {"无法列出目录：" + base.string(), true};
        // The file system gives no fixed order; sorting makes the answer the same from call to
        // call.
        std::sort(names.begin(), names.end());
        std::string out;
        for (const auto& n : names) out += n + "\n";
        return {core::to_valid_utf8_lossy(out), false};
    }

    std::filesystem::path cwd_, canonical_cwd_;
    std::vector<std::filesystem::path> roots_;
    core::CancelToken cancel_;
    bool confined_ = false;
};

// Lets the model sum up the replayed conversation and appends the summary to the session file.
// Nothing is removed from the file: replay_session starts from the last summary the next time. If
// the request fails, nothing is appended and the session stays as it was.
void native_compaction(const ap::NativeStartRequest& start, const ModelTarget& target, Runner& runner,
                       const Json& messages, SessionWriter& writer) {
    std::string transcript;
    for (const auto& m : messages) {
        // Messages whose content is a list of parts are passed over, as only plain text fits into
        // the transcript.
        if (!m.contains("content") || !m["content"].is_string()) continue;
        transcript += m.value("role", "") + "：" + m["content"].get<std::string>() + "\n";
    }
    Json ask = Json::array({Json{{"role", "system"}, {"content", "你负责压缩对话历史。用简洁的中文保留事实、结论、未决问题和用户的要求，不要编造。"}},
                            Json{{"role", "user"}, {"content", "请把以下对话压缩成摘要：\n" + transcript}}});
    auto turn = runner.complete(request_body(target, ask, Json::array(), 4096u, 0.2), [](const auto&) {}, false);
    if (!turn) {
        emit_error(turn.error(), start.request_id, false);
        return;
    }
    ap::SessionRecord r;
    r.type = "compaction";
    r.id = core::new_uuid_v4();
    r.timestamp = core::now_rfc3339();
    r.summary = turn->content;
    writer.append(r);
    ap::msg::NativeCompactionEnd end;
    end.request_id = start.request_id;
    // The estimate covers the summary alone, which is what is left of the earlier conversation.
    end.context_tokens = estimate_tokens(Json::array({Json{{"role", "user"}, {"content", turn->content}}}));
    emit(end);
}

// Runs one request of an independent session. It opens and replays the session file, offers the
// tools, and then takes turns with the model, recording each question, answer and tool result as
// it goes. Failures while preparing are reported before any ready line.
void run_native(const ap::NativeStartRequest& start, std::string api_key, const ap::ExactRuntimeProvenance& provenance,
                Control& control, Timers timers) {
    const std::string& rid = start.request_id;
    std::string err;
    auto target = resolve_model(start.model, err);
    if (!target) {
        emit_error({"model_not_found", "模型不可用：" + err, std::nullopt, false}, rid, false);
        return;
    }
    const bool ephemeral = start.ephemeral.value_or(false);
    const bool read_only = start.read_only.value_or(false);
    // A bankruptcy task's session writes only through the host's document
    // tools, which put every file in the task's output folder; our own
    // writing tools and the shell are not offered, and our reading tools
    // stay in its working directory.
    const bool task_scope = start.workspace_scope && *start.workspace_scope == "bankruptcy";
    const bool no_writes = read_only || task_scope;
    // Such a run only shortens an existing session: no question is recorded and no turn is run.
    const bool compact_only = start.operation && *start.operation == ap::kOperationCompactOnly;

    // The session file: the one named, or a new one; none for a throw-away run.
    std::filesystem::path session_path;
    std::vector<ap::SessionRecord> records;
    SessionWriter writer;
    // Without a file the writer stays closed, the record list stays empty, and the final line
    // carries no entry ids.
    if (!ephemeral) {
        if (!start.session_file.empty()) {
            session_path = start.session_file;
        } else {
            const auto dir = native_session_dir();
            if (!make_private_dirs(dir)) {
                emit_error({"session_file", "无法创建会话目录：" + dir.string(), std::nullopt, false}, rid, false);
                return;
            }
            session_path = dir / (start.session_id + "-" + core::new_uuid_v4() + ".jsonl");
        }
        std::error_code ec;
        // Has to be asked before the file is opened, because opening creates it. The answer
        // decides below whether a header record is needed.
        const bool existed = std::filesystem::exists(session_path, ec);
        if (existed) {
            auto read = ap::read_session_file(session_path);
            // A file that cannot be read ends the run before anything is appended to it.
            if (!read) {
                emit_error({"session_file", read.error(), std::nullopt, false}, rid, false);
                return;
            }
            records = std::move(*read);
        } else if (compact_only) {
            emit_error({"session_file", "上下文压缩需要已持久化的会话文件", std::nullopt, false}, rid, false);
            return;
        }
        if (!make_private_dirs(session_path.parent_path()) || !writer.open(session_path)) {
            emit_error({"session_file", "无法打开会话文件：" + session_path.string(), std::nullopt, false}, rid, false);
            return;
        }
        if (!existed) {
            ap::SessionRecord header;
            header.type = "session";
            header.id = start.session_id;
            header.timestamp = core::now_rfc3339();
            header.cwd = start.cwd;
            writer.append(header);
        }
    }

    // Tools: our own (no writing tool and no shell in a read-only run or a
    // task's session) and the host's, as the start allows them.
    Json tools = Json::array();
    // Holds the names offered on the host's behalf. It keeps a name from being offered twice, and
    // during the turns it decides whether a call goes to the host.
    std::set<std::string> host_tools;
    std::vector<std::string> active;
    for (const auto& t : own_tools()) {
        if (no_writes && t.writes) continue;
        tools.push_back({{"type", "function"},
                         {"function", {{"name", t.name}, {"description", t.description}, {"parameters", *core::parse_json(t.parameters)}}}});
        active.push_back(t.name);
    }
    const auto& allow = start.host_tool_allowlist;
    auto allowed = [&](const std::string& name) {
        // No list means no restriction; an empty list allows nothing.
        return !allow || std::find(allow->begin(), allow->end(), name) != allow->end();
    };
    std::vector<std::string> wanted;
    if (start.enabled_host_tools) wanted = *start.enabled_host_tools;
    // Names on the allow list count as wanted too. With a and b enabled and b and c allowed, the
    // wanted names are a, b and c, and the check in offer then drops a.
    if (allow) wanted.insert(wanted.end(), allow->begin(), allow->end());
    const auto offer = [&](const ap::PiToolDefinition& def) {
        if (std::find(wanted.begin(), wanted.end(), def.name) == wanted.end() || !allowed(def.name)) return;
        // The first definition of a name wins. The built-in definitions are offered before the
        // host's, which is why theirs is the one kept.
        if (!host_tools.insert(def.name).second) return;
        tools.push_back(tool_schema(def));
        active.push_back(def.name);
    };
    for (const auto& def : ap::native_host_tool_definitions()) offer(def);
    // The host describes the tools our own table does not know; a name the
    // table knows keeps the table's description.
    if (start.host_tool_definitions)
        for (const auto& def : *start.host_tool_definitions) offer(def);

    ap::msg::Ready ready;
    ready.request_id = rid;
    ready.run_id = start.run_id;
    ready.run_epoch = start.run_epoch;
    ready.session_id = start.session_id;
    ready.session_revision = start.session_revision;
    ready.capability_snapshot_id = start.capability_snapshot_id;
    ready.sidecar_version = provenance.runtime_version;
    ready.pi_sdk_version = provenance.pi_sdk_version;
    ready.runtime_provenance = provenance;
    // Tells the host which file to name in order to continue this session; for a new session the
    // name was made up above.
    if (writer.active()) ready.session_file = session_path.string();
    ready.active_tools = active;
    emit(ready);
    Heartbeat heartbeat(rid, start.run_id, start.run_epoch, timers.heartbeat);

    std::string system = "你是律师的助手，在工作目录 " + start.cwd + " 中工作。用中文回答。";
    std::vector<std::string> skills;
    if (start.additional_skill_paths) {
        for (const auto& dir : *start.additional_skill_paths) {
            std::error_code ec;
            // A path is a skill folder itself, or a folder of skill folders.
            if (const auto own = std::filesystem::path(dir) / "SKILL.md"; std::filesystem::is_regular_file(own, ec)) {
                skills.push_back(own.string());
                continue;
            }
            for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
                const auto skill = it->path() / "SKILL.md";
                if (std::filesystem::is_regular_file(skill, ec)) skills.push_back(skill.string());
            }
        }
    }
    if (!skills.empty()) {
        // Only the paths are listed. The model opens a skill when it needs it, which keeps the
        // prompt short.
        system += "\n可用技能（需要时先用 read 读取）：";
        for (const auto& s : skills) system += "\n- " + s;
    }
    if (!start.append_system_prompt.empty()) system += "\n\n" + start.append_system_prompt;
    // The system message comes first and is made anew for each run; it is not among the recorded
    // messages.
    Json messages = Json::array({Json{{"role", "system"}, {"content", system}}});
    replay_session(records, messages);
    Runner runner(rid, *target, std::move(api_key), control, timers);
    if (compact_only) {
        native_compaction(start, *target, runner, messages, writer);
        return;
    }

    ap::SessionMessage question;
    question.role = "user";
    question.text = start.user_message;
    if (start.images) question.images = *start.images;
    // Recorded before the model is asked, so the question is still in the file if the process is
    // killed during the request.
    writer.append(session_message(question));
    // The pictures are in the file in any case, but only a model that reads images gets them.
    if (!question.images.empty() && target->image) {
        Json parts = Json::array({Json{{"type", "text"}, {"text", question.text}}});
        for (const auto& image : question.images)
            parts.push_back({{"type", "image_url"},
                             {"image_url", {{"url", "data:" + image.mime_type + ";base64," + image.data_base64}}}});
        messages.push_back({{"role", "user"}, {"content", parts}});
    } else {
        messages.push_back({{"role", "user"}, {"content", question.text}});
    }

    NativeTools own(start.cwd, start.protected_roots.value_or(std::vector<std::string>{}), control.cancel, task_scope);
    ap::PiUsage total;
    std::string final_text, stop_reason = "stop";
    std::vector<std::string> entry_ids;
    std::map<std::string, std::string> entry_hashes;
    // Writes an answer to the session file, keeps its entry's id and hash
    // for the final line, and hands its text back.
    auto record_answer = [&](ap::SessionMessage answer) {
        // The record is made even without a file, because the text is handed back out of it at the
        // end.
        auto record = session_message(std::move(answer));
        if (writer.active()) {
            entry_ids.push_back(record.id);
            // A long answer is hashed beside its writing; both only read it.
            const auto hash = [&record] { return ap::session_entry_hash(ap::session_entry_content(*record.message)); };
            std::thread hasher;
            std::string digest;
            // The limit is 262144 bytes. For shorter answers, starting a thread is not worth it.
            if (record.message->text.size() >= kHashAsideBytes) {
                try {
                    hasher = std::thread([&] { digest = hash(); });
                } catch (const std::system_error&) {
                    // No thread to be had: hashed below, in turn.
                }
            }
            if (hasher.joinable()) {
                writer.append(record);
                // Both the writer and the hasher read the record, so it has to stay unchanged
                // until both are done. Only after this may its text be moved out.
                hasher.join();
                entry_hashes[record.id] = std::move(digest);
            } else {
                entry_hashes[record.id] = hash();
                writer.append(record);
            }
        }
        return std::move(record.message->text);
    };
    // Ends a cancelled run with a regular done line, so the host still gets the usage so far. The
    // text is empty at that point, since it is set only just before the turn loop is left.
    auto aborted = [&] {
        ap::msg::Done done;
        done.request_id = rid;
        done.content = final_text;
        done.stop_reason = "aborted";
        done.usage = total;
        emit(done);
    };
    for (std::uint32_t turn_no = 0; turn_no < timers.max_turns; ++turn_no) {
        {
            std::lock_guard<std::mutex> g(control.mu);
            while (!control.follow_ups.empty()) {
                const auto& steer = control.follow_ups.front();
                ap::SessionMessage m;
                m.role = "user";
                m.text = steer.content;
                // Recorded as an ordinary question, so a later replay shows the same conversation
                // the model saw.
                writer.append(session_message(m));
                messages.push_back({{"role", "user"}, {"content", steer.content}});
                control.follow_ups.pop_front();
            }
        }
        emit(ap::msg::TurnStart{ap::kProtocolVersion, rid});
        const auto started = std::chrono::steady_clock::now();
        auto turn = runner.complete(
            request_body(*target, messages, tools, std::nullopt, std::nullopt),
            [&](const agent_runtime::ChunkPieces& p) {
                if (!p.reasoning.empty()) emit_piece("reasoning", rid, p.reasoning);
                if (!p.content.empty()) emit_piece("delta", rid, p.content);
            },
            false);
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        // Here a turn ends with the model's answer; the tools run after this line. In run_agent
        // the end comes after the tools.
        emit(ap::msg::TurnEnd{ap::kProtocolVersion, rid, static_cast<std::uint64_t>(elapsed.count())});
        if (!turn) {
            // A cancelled request comes back as a failure as well, and is answered with an aborted
            // done line instead of an error.
            if (control.cancel.is_cancelled()) return aborted();
            emit_error(turn.error(), rid, false);
            return;
        }
        const auto usage = usage_of(*turn, core::to_json_text(messages));
        add_usage(total, usage);
        ap::msg::GenerationStats gs;
        gs.request_id = rid;
        gs.output_tokens = usage.output;
        gs.duration_ms = static_cast<std::uint64_t>(elapsed.count());
        gs.estimated = !turn->completion_tokens.has_value();
        emit(gs);

        ap::SessionMessage answer;
        answer.role = "assistant";
        if (turn->tool_calls.empty()) {
            // The last answer of the run: its text moves into the session
            // file's record and on into the final line; no later request
            // reads the message list.
            stop_reason = turn->finish_reason.value_or("stop") == "length" ? "length" : "stop";
            answer.stop_reason = stop_reason;
            answer.text = std::move(turn->content);
            final_text = record_answer(std::move(answer));
            break;
        }
        // Copied, not moved, as in the last answer above: the message list and a possible question
        // below still need the text.
        answer.text = turn->content;
        Json assistant = {{"role", "assistant"}, {"content", turn->content}};
        Json calls = Json::array();
        for (const auto& [index, c] : turn->tool_calls) {
            calls.push_back({{"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
            auto parsed = core::parse_json(c.arguments.empty() ? "{}" : c.arguments);
            // The session file keeps the arguments as parsed JSON, while the request carries them
            // as the text the model wrote.
            answer.tool_calls.push_back({c.id, c.name, parsed ? *parsed : Json(c.arguments)});
        }
        answer.stop_reason = "toolUse";
        // Written before any tool runs. If the process dies in between, the calls have no results
        // in the file and replay_session leaves them out.
        record_answer(std::move(answer));
        assistant["tool_calls"] = calls;
        messages.push_back(assistant);
        bool asked = false;
        for (const auto& [index, c] : turn->tool_calls) {
            auto parsed = core::parse_json(c.arguments.empty() ? "{}" : c.arguments);
            Json args = parsed ? *parsed : Json(c.arguments);
            ToolOutcome outcome;
            if (c.name == "ask_user") {
                emit(ap::msg::AskUser{ap::kProtocolVersion, rid, c.id, args});
                asked = true;
                outcome = {"已向用户提问，等待回答。", false};
            } else if (host_tools.contains(c.name)) {
                ap::msg::HostToolCall call;
                call.request_id = rid;
                call.tool_call_id = c.id;
                call.tool = c.name;
                call.args = args;
                emit(call);
                std::optional<ap::req::HostToolResult> result;
                {
                    std::unique_lock<std::mutex> lk(control.mu);
                    // Waits without a time limit for the result of this very call or for a cancel.
                    // A result already stored is taken without waiting.
                    control.cv.wait(lk, [&] { return control.host_results.contains(c.id) || control.cancel.is_cancelled(); });
                    if (auto it = control.host_results.find(c.id); it != control.host_results.end()) {
                        result = std::move(it->second);
                        control.host_results.erase(it);
                    }
                }
                // The call stays in the file without a result; the next replay drops it.
                if (!result) return aborted();
                outcome = {result->content, result->is_error};
            } else {
                // The model may name a tool that was not offered in this run, so the write rule is
                // applied again here and not only when the list was built. Such a call gets an
                // error text as its result and the run goes on.
                const bool known = std::any_of(own_tools().begin(), own_tools().end(), [&](const OwnTool& t) {
                    return c.name == t.name && (!no_writes || !t.writes);
                });
                emit(ap::msg::ToolRequest{ap::kProtocolVersion, rid, c.id, c.name, args});
                if (c.name == "todo") {
                    Json todos = args.is_object() && args.contains("items") ? args["items"] : args;
                    emit(ap::msg::TodoUpdate{ap::kProtocolVersion, rid, todos});
                }
                outcome = known ? own.run(c.name, args) : ToolOutcome{"这个工具在本次运行中不可用：" + c.name, true};
                // A tool cut short by a cancel is neither reported as complete nor recorded.
                if (control.cancel.is_cancelled()) return aborted();
                ap::msg::ToolComplete tc;
                tc.request_id = rid;
                tc.tool_call_id = c.id;
                tc.tool = c.name;
                tc.is_error = outcome.is_error;
                // Cuts after 800 characters, not bytes, so a Chinese character is never split.
                tc.result_preview = std::string(core::prefix_scalars(outcome.text, 800));
                emit(tc);
            }
            ap::SessionMessage result;
            result.role = "toolResult";
            result.tool_call_id = c.id;
            result.tool_name = c.name;
            result.is_error = outcome.is_error;
            result.text = outcome.text;
            // Recorded right after each call, so a run that dies later keeps the results it
            // already had.
            writer.append(session_message(result));
            messages.push_back({{"role", "tool"}, {"tool_call_id", c.id}, {"content", outcome.text}});
        }
        if (asked) {
            // The run ends with the question open. The answer arrives as the user message of a
            // later run on the same session file.
            final_text = turn->content;
            break;
        }
        if (control.cancel.is_cancelled()) return aborted();
    }
    ap::msg::Done done;
    done.request_id = rid;
    done.content = final_text;
    done.stop_reason = stop_reason;
    done.usage = total;
    // The ids and hashes let the host find and check the answers of this run in the session file.
    done.assistant_entry_ids = entry_ids;
    done.assistant_entry_hashes = entry_hashes;
    emit_done(std::move(done));
}

// Reads the host's lines of a native run: `native_start`, then the
// credential frame bound to it, then steering, host tool results and cancel.
int native_main(const std::optional<ap::ExactRuntimeProvenance>& provenance, const std::string& provenance_error) {
    const Timers timers;
    Control control;
    std::thread worker;
    std::optional<ap::NativeStartRequest> start;
    // The process takes one start and one credential. A second of either is a protocol error.
    bool delivered = false;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        auto decoded = ap::decode_host_line(line);
        if (!decoded) protocol_failure("宿主请求无法解析：" + decoded.error().text());
        if (auto* s = std::get_if<ap::NativeStartRequest>(&*decoded)) {
            // The release record was loaded at startup, but its absence matters only now, because
            // the ready line has to carry it.
            if (!provenance) protocol_failure(provenance_error, s->request_id);
            if (start) protocol_failure("运行中收到第二个 native_start", s->request_id);
            const auto& b = s->credential_binding;
            // A relative path would be taken from wherever the host happened to start this
            // process.
            if (!std::filesystem::path(s->cwd).is_absolute())
                protocol_failure("native_start.cwd 必须是绝对路径", s->request_id);
            if (!s->session_file.empty() && !std::filesystem::path(s->session_file).is_absolute())
                protocol_failure("native_start.session_file 必须是绝对路径", s->request_id);
            // The credential must be meant for exactly this run, session and provider. Its binding
            // is compared with the start here, and the delivered frame with the binding further
            // down.
            if (b.run_id != s->run_id || b.session_id != s->session_id || b.run_epoch != s->run_epoch ||
                b.provider_id != s->model.provider_id)
                protocol_failure("native_start credential binding 不匹配", s->request_id);
            start = std::move(*s);
            continue;
        }
        if (auto* frame = std::get_if<ap::CredentialFrame>(&*decoded)) {
            if (!start || delivered) protocol_failure("credential_deliver 没有等待中的 native_start");
            const auto& b = start->credential_binding;
            if (frame->run_id != b.run_id || frame->session_id != b.session_id ||
                frame->invocation_id != b.invocation_id || frame->run_epoch != b.run_epoch ||
                frame->provider_id != b.provider_id || frame->credential_handle != b.credential_handle ||
                frame->revision != b.revision || frame->expires_at_unix_ms != b.expires_at_unix_ms)
                protocol_failure("provider credential binding 不匹配: credential_deliver", start->request_id);
            const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
            // A frame that expires at this very millisecond is already refused.
            if (frame->expires_at_unix_ms <= now_ms) protocol_failure("provider credential frame 已过期", start->request_id);
            std::string key = api_key_from(*frame);
            std::fill(frame->credential_b64.begin(), frame->credential_b64.end(), '\0');
            delivered = true;
            // The worker gets a copy of the start, since this loop still reads its request id. The
            // record and the control are taken by reference: this function waits for the worker
            // and then leaves through _Exit, so they outlive it.
            worker = std::thread([job = *start, key = std::move(key), &provenance, &control, timers]() mutable {
                run_native(job, std::move(key), *provenance, control, timers);
                std::fill(key.begin(), key.end(), '\0');
                std::fflush(stdout);
            });
            continue;
        }
        if (!std::holds_alternative<ap::PiHostRequest>(*decoded))
            protocol_failure("原生模式不接受这种请求");
        const auto& request = std::get<ap::PiHostRequest>(*decoded);
        if (auto* r = std::get_if<ap::req::HostToolResult>(&request)) {
            std::lock_guard<std::mutex> g(control.mu);
            control.host_results[r->tool_call_id] = *r;
            control.cv.notify_all();
        } else if (std::holds_alternative<ap::req::Cancel>(request)) {
            // The token is set before the lock is taken. A worker that has just found nothing to
            // wake for still holds the lock, so the notice cannot fall into the gap before it
            // sleeps.
            control.cancel.cancel();
            std::lock_guard<std::mutex> g(control.mu);
            control.cv.notify_all();
        } else if (auto* steer = std::get_if<ap::req::Steer>(&request)) {
            std::lock_guard<std::mutex> g(control.mu);
            control.follow_ups.push_back(*steer);
            emit(ap::msg::ControlAck{ap::kProtocolVersion, start ? start->request_id : std::string(), "steer", "queued"});
        } else {
            protocol_failure("原生模式不接受这种请求");
        }
    }
    // End of standard input: the host is done with the run or gone.
    control.cancel.cancel();
    {
        std::lock_guard<std::mutex> g(control.mu);
        control.cv.notify_all();
    }
    // Lets the cancelled run write its last line before the process ends.
    if (worker.joinable()) worker.join();
    std::fflush(stdout);
    std::_Exit(0);
}

// Read in a signal handler, where only a lock-free or a volatile sig_atomic_t object may be used.
volatile sig_atomic_t g_parent_pid = 0;

void on_parent_death(int) {
    // The signal also comes when only the host's thread that started us ends;
    // the host itself is gone only when we have been handed to another parent.
    if (::getppid() != g_parent_pid) ::_exit(3);
}

// Ties the life of the process to its host. The order matters: the parent is stored before the
// handler that reads it is installed, the handler comes before the signal is requested, and the
// last check catches a host that died before all this.
void watch_parent() {
    // A dead host must not leave us calling a paid API.
    long parent = ::getppid();
    // The host can name its own process id. If that is not our parent, the check at the end finds
    // the difference and the process ends.
    if (const char* want = std::getenv("QUILLMARK_RUNTIME_PARENT_PID"); want != nullptr && *want) {
        const long pid = std::strtol(want, nullptr, 10);
        if (pid > 0) parent = pid;
    }
    g_parent_pid = static_cast<sig_atomic_t>(parent);
    struct sigaction sa {};
    sa.sa_handler = on_parent_death;
    // When only a thread of the host ended, the handler returns, and a read of standard input
    // under way is resumed instead of failing.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGUSR2, &sa, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGUSR2);
    // The host may have died before the signal was asked for.
    if (::getppid() != parent) std::_Exit(3);
}

}  // namespace

// ---------------------------------------------------------------- run <script>

// The JavaScript mode: runs the script with the machine's Node (20 or later)
// on our own streams and answers its exit code. We lead the process group
// that Node and whatever it starts (the browser) share; when the host dies,
// the whole group is killed with us.
volatile sig_atomic_t g_script_parent = 0;

// A negative id addresses the whole process group, and this process is part of it. The exit below
// is there only in case the signal has not taken effect yet.
[[noreturn]] void kill_script_group() {
    ::kill(-::getpgrp(), SIGKILL);
    ::_exit(137);
}

void on_script_parent_signal(int) {
    if (::getppid() != g_script_parent) kill_script_group();
}

// Returns 0 when Node is missing or prints nothing, which the caller treats as too old.
int node_major_version() {
    FILE* f = ::popen("node --version 2>/dev/null", "r");
    if (!f) return 0;
    char buf[64] = {0};
    const bool got = std::fgets(buf, sizeof buf, f) != nullptr;
    ::pclose(f);
    if (!got) return 0;
    // For "v20.11.1" the leading letter is skipped, and the number ends at the first dot, which
    // gives 20.
    const char* p = buf[0] == 'v' ? buf + 1 : buf;
    return std::atoi(p);
}

int run_script(const char* script) {
    // A group of our own is needed because the host's death kills the whole group. Staying in the
    // host's group could hit processes that are not ours.
    if (::getpgrp() != ::getpid()) ::setpgid(0, 0);
    const int major = node_major_version();
    if (major < 20) {
        std::fprintf(stderr, "node 20 or later is required to run scripts\n");
        return 127;
    }
    // Stored before the handler is installed, since the handler compares against it.
    g_script_parent = static_cast<sig_atomic_t>(::getppid());
    struct sigaction sa {};
    sa.sa_handler = on_script_parent_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGUSR2, &sa, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGUSR2);
    // The host may have died before the signal was asked for, and in that case no signal will
    // come.
    if (::getppid() != g_script_parent) kill_script_group();
    // The fork comes before the watching thread below is started, so the child does not depend on
    // a thread that a fork would not carry over.
    const pid_t child = ::fork();
    if (child < 0) return 126;
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        std::vector<const char*> args = {"node"};
        // Node has the WebSocket client switched on by default from version 22; before that it
        // needs this flag.
        if (major < 22) args.push_back("--experimental-websocket");
        args.push_back(script);
        // execvp finds the end of the argument list by this null pointer.
        args.push_back(nullptr);
        ::execvp("node", const_cast<char* const*>(args.data()));
        ::_exit(127);
    }
    // The signal above is sent when the host's thread ends; a host that is
    // gone is also seen here, whichever comes first.
    std::thread([] {
        for (;;) {
            if (::getppid() != g_script_parent) kill_script_group();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }).detach();
    int status = 0;
    // Tried again when a signal interrupts the wait, as the one about the host's thread may do.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Follows the shell's convention: a script killed by signal 9 gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

int main(int argc, char** argv) {
    // Handled before watch_parent, because the script mode installs a handler of its own for the
    // same signal, and because the ignored SIGPIPE below would be passed on to Node.
    if (argc >= 3 && std::string_view(argv[1]) == "run") return run_script(argv[2]);
    watch_parent();
    // Writing to a pipe the other side has closed then returns an error instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    std::ios::sync_with_stdio(false);
    const Timers timers;
    std::string provenance_error;
    const auto provenance = load_provenance(provenance_error);
    if (argc == 2 && std::string_view(argv[1]) == "--native") return native_main(provenance, provenance_error);
    if (argc == 2 && std::string_view(argv[1]) == "--feishu-channel") return agent_runtime::feishu_channel_main();
    // A run's first model request needs the HTTP library started up; a
    // process started ahead of its run gets that done while it waits for
    // its start frame. Every way out of here ends the process at once.
    std::thread(core::prepare_http_client_library).detach();

    Control control;
    std::thread worker;
    // A start that is waiting for its credential. The run begins only when the frame arrives, so
    // the two always come in this order.
    std::optional<std::variant<ap::PiStartRequest, ap::PiDirectStartRequest>> pending;
    // Kept for the acknowledgements of pause and follow-up requests, after the start itself has
    // gone to the worker.
    std::string current_request;
    std::optional<ap::req::AuthStart> sign_in;
    std::string sign_in_prompt;  // the question the sign-in waits on
    std::optional<agent_runtime::OAuthConfig> sign_in_oauth;
    // The flag of the latest OAuth sign-in. Starting any other sign-in, or cancelling, sets it and
    // so silences the thread that holds it.
    std::shared_ptr<std::atomic<bool>> oauth_cancel;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        auto decoded = ap::decode_host_line(line);
        if (!decoded) protocol_failure("宿主请求无法解析：" + decoded.error().text());
        if (auto* frame = std::get_if<ap::CredentialFrame>(&*decoded)) {
            // The worker is never joined, so it stays joinable after its run has ended. One
            // process therefore serves one run or direct chat.
            if (!pending || worker.joinable()) protocol_failure("credential_deliver 没有等待中的请求");
            std::string key = api_key_from(*frame);
            std::fill(frame->credential_b64.begin(), frame->credential_b64.end(), '\0');
            auto job = std::move(*pending);
            // Moving out of an optional leaves it filled, so it has to be emptied by hand.
            pending.reset();
            worker = std::thread([job = std::move(job), key = std::move(key), &provenance, &control, timers]() mutable {
                if (auto* s = std::get_if<ap::PiStartRequest>(&job)) {
                    run_agent(*s, std::move(key), *provenance, control, timers);
                } else {
                    run_direct(std::get<ap::PiDirectStartRequest>(job), std::move(key), *provenance, control, timers);
                }
                std::fill(key.begin(), key.end(), '\0');
            });
            continue;
        }
        if (auto* answer = std::get_if<ap::CredentialPromptResponse>(&*decoded)) {
            // An answer is accepted only while a question is open and only for that question. Late
            // answers after a cancel end here too.
            if (!sign_in || sign_in_prompt.empty() || answer->prompt_id != sign_in_prompt)
                protocol_failure("credential_prompt_response 没有等待中的提问");
            const auto& b = sign_in->credential_binding;
            if (answer->run_id != b.run_id || answer->session_id != b.session_id || answer->run_epoch != b.run_epoch ||
                answer->provider_id != b.provider_id || answer->credential_handle != b.credential_handle ||
                answer->revision != b.revision)
                protocol_failure("credential_prompt_response binding 不匹配", sign_in->request_id);
            auto key = core::base64_decode(answer->value_b64);
            std::fill(answer->value_b64.begin(), answer->value_b64.end(), '\0');
            // Each question can be answered once; a second answer finds no open question.
            sign_in_prompt.clear();
            if (answer->prompt_id == "login_method") {
                const std::string method = key ? *key : std::string();
                // Also catches an answer that could not be decoded, which has become an empty
                // text.
                if (method != "browser" && method != "device_code") {
                    emit(ap::msg::AuthError{ap::kProtocolVersion, sign_in->request_id, "login_method 只允许 browser 或 device_code"});
                    sign_in.reset();
                    continue;
                }
                oauth_cancel = std::make_shared<std::atomic<bool>>(false);
                // Detached, so that this loop can go on reading and take a cancel while the user
                // signs in. The thread works on copies of the request and the settings.
                std::thread(run_oauth_sign_in, *sign_in, *sign_in_oauth, method, oauth_cancel, timers).detach();
                continue;
            }
            // Keys are often pasted with a space or a line feed at the end. Such a character would
            // end up in the request header.
            std::string trimmed = key ? std::string(core::trim_unicode_whitespace(*key)) : std::string();
            if (key) std::fill(key->begin(), key->end(), '\0');
            if (trimmed.empty()) {
                emit(ap::msg::AuthError{ap::kProtocolVersion, sign_in->request_id, "API Key 不能为空"});
                sign_in.reset();
                continue;
            }
            std::string payload = ap::encode_pi_credential(ap::PiCredentialApiKey{trimmed, {}});
            std::fill(trimmed.begin(), trimmed.end(), '\0');
            std::string frame = ap::build_credential_writeback_message(b, payload);
            std::fill(payload.begin(), payload.end(), '\0');
            // The credential goes out before the success line, which already names the revision
            // the host will store it under.
            emit_line(frame);
            std::fill(frame.begin(), frame.end(), '\0');
            // The host stores the key by compare-and-swap on the bound
            // revision, so it lands one revision above it.
            ap::msg::AuthSuccess ok;
            ok.request_id = sign_in->request_id;
            ok.provider_id = b.provider_id;
            ok.credential_handle = b.credential_handle;
            ok.revision = b.revision + 1;
            ok.state = "unverified";
            emit(ok);
            // Comes last, because the binding used for the success line is a reference into this
            // object.
            sign_in.reset();
            continue;
        }
        if (auto* s = std::get_if<ap::PiStartRequest>(&*decoded)) {
            if (!provenance) protocol_failure(provenance_error, s->request_id);
            // A finished run counts as well, as the worker stays joinable: the host starts a new
            // process for the next run.
            if (pending || worker.joinable()) protocol_failure("运行中收到第二个 start", s->request_id);
            current_request = s->request_id;
            pending = std::move(*s);
            continue;
        }
        if (auto* d = std::get_if<ap::PiDirectStartRequest>(&*decoded)) {
            if (!provenance) protocol_failure(provenance_error, d->request_id);
            if (pending || worker.joinable()) protocol_failure("运行中收到第二个 direct_start", d->request_id);
            current_request = d->request_id;
            pending = std::move(*d);
            continue;
        }
        const auto& request = std::get<ap::PiHostRequest>(*decoded);
        if (std::holds_alternative<ap::req::HealthCheck>(request)) {
            // Without a release record the runtime does not report itself healthy.
            if (!provenance) protocol_failure(provenance_error);
            ap::msg::Health h;
            h.sidecar_version = kSidecarVersion;
            h.pi_sdk_version = kSdkVersion;
            h.platform = ap::host_runtime_platform();
            h.arch = ap::host_runtime_arch();
            h.capabilities.direct_chat = true;
            h.capabilities.host_owned_settlement = true;
            h.runtime_provenance = *provenance;
            emit(h);
        } else if (std::holds_alternative<ap::req::CatalogRequest>(request)) {
            // A request for the catalog ends the process with the answer, whatever else may be
            // going on.
            emit(catalog());
            std::fflush(stdout);
            std::_Exit(0);
        } else if (auto* tr = std::get_if<ap::req::ToolResult>(&request)) {
            std::lock_guard<std::mutex> g(control.mu);
            // Stored under the call id before the worker is woken, so the result is there when it
            // looks. A second result for the same id replaces the first.
            control.tool_results[tr->tool_call_id] = *tr;
            control.cv.notify_all();
        } else if (std::holds_alternative<ap::req::Cancel>(request)) {
            // Cancelled first, then notified under the lock, so that a worker about to wait cannot
            // miss it.
            control.cancel.cancel();
            std::lock_guard<std::mutex> g(control.mu);
            control.cv.notify_all();
        } else if (std::holds_alternative<ap::req::Pause>(request)) {
            {
                std::lock_guard<std::mutex> g(control.mu);
                // The flag is set before the token is cancelled. A worker stopped by the cancel
                // therefore finds it and answers with a paused acknowledgement instead of an
                // error.
                control.pause = true;
                control.cv.notify_all();
            }
            // Sent before the cancel, so that the answer of a worker stopped by it comes after
            // this line.
            emit(ap::msg::ControlAck{ap::kProtocolVersion, current_request, "pause", "pausing"});
            control.cancel.cancel();
        } else if (auto* steer = std::get_if<ap::req::Steer>(&request)) {
            std::lock_guard<std::mutex> g(control.mu);
            control.follow_ups.push_back(*steer);
            emit(ap::msg::ControlAck{ap::kProtocolVersion, current_request, "follow_up", "queued"});
        } else if (auto* auth = std::get_if<ap::req::AuthStart>(&request)) {
            // A new sign-in replaces the one before: its thread may still be running but sends
            // nothing more.
            if (oauth_cancel) oauth_cancel->store(true);
            if (auth->auth_type == "oauth") {
                sign_in_oauth = agent_runtime::oauth_config_from_env(auth->provider_id);
                if (!sign_in_oauth) {
                    emit(ap::msg::AuthError{ap::kProtocolVersion, auth->request_id,
                                            "此运行时没有为该 provider 配置 OAuth 登录；请在「设置 → AI」中填写 API Key"});
                    continue;
                }
                sign_in = *auth;
                // The open question, which the next answer must name. The method chosen in it
                // decides which flow is started.
                sign_in_prompt = "login_method";
                ap::msg::AuthPrompt prompt;
                prompt.request_id = auth->request_id;
                prompt.prompt_id = sign_in_prompt;
                prompt.prompt_type = "select";
                prompt.message = "选择登录方式";
                std::vector<ap::PiAuthOption> methods;
                // A method is offered only if its address is configured, so the user cannot pick
                // one that has nowhere to go.
                if (!sign_in_oauth->authorize_url.empty())
                    methods.push_back({"browser", "浏览器登录", std::string("在浏览器中打开登录页")});
                if (!sign_in_oauth->device_url.empty())
                    methods.push_back({"device_code", "设备码登录", std::string("在任一设备上输入显示的代码")});
                prompt.options = std::move(methods);
                emit(prompt);
                continue;
            }
            if (auth->auth_type != "api_key") {
                emit(ap::msg::AuthError{ap::kProtocolVersion, auth->request_id, "auth_type 只允许 api_key 或 oauth"});
                continue;
            }
            sign_in = *auth;
            sign_in_prompt = "api_key";
            ap::msg::AuthPrompt prompt;
            prompt.request_id = auth->request_id;
            prompt.prompt_id = "api_key";
            prompt.prompt_type = "secret";
            prompt.message = "请输入 " + auth->provider_id + " 的 API Key";
            prompt.placeholder = "sk-...";
            emit(prompt);
        } else if (auto* cancel = std::get_if<ap::req::AuthCancel>(&request)) {
            if (oauth_cancel) oauth_cancel->store(true);
            // With the sign-in and its question cleared, an answer that is still on its way no
            // longer matches anything.
            sign_in.reset();
            sign_in_prompt.clear();
            emit(ap::msg::AuthCancelled{ap::kProtocolVersion, cancel->request_id});
        } else if (auto* da = std::get_if<ap::req::DelegationAuthorization>(&request)) {
            (void)da;  // this runtime starts no sub-agents
        }
    }
    // End of standard input: the host is gone or done with us.
    control.cancel.cancel();
    std::fflush(stdout);
    // Ends the process without waiting for the worker and without running destructors. A normal
    // return would destroy a thread that is still joinable, and the C++ library would then call
    // std::terminate.
    std::_Exit(0);
}
