// The runtime trace: the key tables below check every record and fix the
// order in which its keys are written; records are brought into their
// stored form, appended under a process-wide lock and read back for the
// feedback diagnostics.
#include "foundation/base/runtime_trace.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <unordered_map>

#include "foundation/base/error_class.h"
#include "foundation/base/log_safe.h"
#include "foundation/base/paths.h"
#include "foundation/base/redaction.h"
#include "foundation/base/variant.h"
#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"

namespace qm::base {

using core::Json;
namespace fs = std::filesystem;

namespace {

enum class T { U8, U16, U32, U64, I32, Text, Bool, Enum, Lines };

struct Key {
    const char* name;
    T type;
    bool required;
    const std::vector<std::string_view>* values = nullptr;
};

const std::vector<std::string_view> kOrigins = {"provider", "network",   "pi_runtime", "protocol",
                                                "host_tool", "cancelled", "unknown"};
const std::vector<std::string_view> kCategories = {
    "authentication", "quota",       "rate_limit", "model_not_found",  "context_limit",       "provider4xx",
    "provider5xx",    "dns",         "tls",        "timeout",          "connection_reset",    "runtime_unavailable",
    "process_exit",   "protocol",    "tool",       "cancelled",        "execution",           "empty_response"};
const std::vector<std::string_view> kRetryStatus = {"started", "succeeded", "failed", "cancelled"};
const std::vector<std::string_view> kRequestStatus = {"completed", "failed", "cancelled"};
const std::vector<std::string_view> kSkillDelivery = {"inline", "catalog", "none"};

const std::vector<Key> kCommon = {
    {"schema_version", T::U8, true}, {"ts", T::Text, true},      {"surface", T::Text, true},
    {"request_id", T::Text, true},   {"runtime", T::Text, true},
};

const std::vector<Key> kRequestStarted = {
    {"provider_id", T::Text, true},
    {"model_id", T::Text, true},
    {"model_api", T::Text, false},
    {"credential_type", T::Text, false},
    {"credential_source", T::Text, false},
    {"sidecar_version", T::Text, false},
    {"pi_sdk_version", T::Text, false},
    {"protocol_version", T::U32, true},
    {"platform", T::Text, true},
    {"arch", T::Text, true},
    {"system_prompt_chars", T::U64, true},
    {"history_messages", T::U64, true},
    {"history_chars", T::U64, true},
    {"user_message_chars", T::U64, true},
    {"tool_count", T::U64, true},
    {"skill_count", T::U64, true},
    {"skill_delivery", T::Enum, false, &kSkillDelivery},
    {"reachable_skill_count", T::U64, false},
    {"max_tokens", T::U64, true},
    {"reasoning_enabled", T::Bool, true},
    {"thinking_level", T::Text, false},
};

const std::vector<Key> kRetry = {
    {"attempt", T::U32, true},
    {"max_attempts", T::U32, true},
    {"delay_ms", T::U64, false},
    {"status", T::Enum, true, &kRetryStatus},
    {"failure_origin", T::Enum, false, &kOrigins},
    {"error_category", T::Enum, false, &kCategories},
    {"error_message", T::Text, false},
    {"error_code", T::Text, false},
    {"http_status", T::U16, false},
    {"provider_retryable", T::Bool, false},
};

const std::vector<Key> kTurnFinished = {
    {"turn", T::U32, true},          {"elapsed_ms", T::U64, true},   {"tool_calls", T::U32, true},
    {"reasoning_chars", T::U64, true}, {"output_chars", T::U64, true}, {"history_chars", T::U64, false},
};

const std::vector<Key> kRequestFinished = {
    {"status", T::Enum, true, &kRequestStatus},
    {"provider_id", T::Text, false},
    {"model_id", T::Text, false},
    {"stop_reason", T::Text, false},
    {"failure_origin", T::Enum, false, &kOrigins},
    {"error_category", T::Enum, false, &kCategories},
    {"error_code", T::Text, false},
    {"http_status", T::U16, false},
    {"provider_retryable", T::Bool, false},
    {"error_message", T::Text, false},
    {"elapsed_ms", T::U64, true},
    {"turns", T::U32, true},
    {"tool_calls", T::U32, true},
    {"tool_failures", T::U32, true},
    {"retry_count", T::U32, true},
    {"text_chars", T::U64, true},
    {"reasoning_chars", T::U64, true},
    {"prompt_tokens", T::U64, false},
    {"completion_tokens", T::U64, false},
    {"cache_read_tokens", T::U64, false},
    {"cache_write_tokens", T::U64, false},
    {"total_tokens", T::U64, false},
    {"process_exit_code", T::I32, false},
    {"stderr_tail", T::Lines, false},
};

const std::vector<Key>* variant_keys(std::string_view event) {
    if (event == "request_started") return &kRequestStarted;
    if (event == "retry") return &kRetry;
    if (event == "turn_finished") return &kTurnFinished;
    if (event == "request_finished") return &kRequestFinished;
    return nullptr;
}

bool fits(const Json& v, T type, const std::vector<std::string_view>* values) {
    auto unsigned_max = [&](uint64_t max) {
        if (v.is_number_unsigned()) return v.get<uint64_t>() <= max;
        if (v.is_number_integer()) return v.get<int64_t>() >= 0 && static_cast<uint64_t>(v.get<int64_t>()) <= max;
        return false;
    };
    switch (type) {
        case T::U8: return unsigned_max(0xFF);
        case T::U16: return unsigned_max(0xFFFF);
        case T::U32: return unsigned_max(0xFFFFFFFFull);
        case T::U64: return unsigned_max(std::numeric_limits<uint64_t>::max());
        case T::I32:
            if (v.is_number_unsigned()) return v.get<uint64_t>() <= 0x7FFFFFFF;
            return v.is_number_integer() && v.get<int64_t>() >= std::numeric_limits<int32_t>::min() &&
                   v.get<int64_t>() <= std::numeric_limits<int32_t>::max();
        case T::Text: return v.is_string();
        case T::Bool: return v.is_boolean();
        case T::Enum:
            return v.is_string() && std::find(values->begin(), values->end(), v.get_ref<const std::string&>()) !=
                                        values->end();
        case T::Lines:
            return v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& l) { return l.is_string(); });
    }
    return false;
}

// The reference label of a text that is not one already.
std::string label(std::string_view text) { return error_reference_label(text); }

// The allow-list rule: a listed value or a reference label stays.
std::string known_or_label(std::string_view value, std::initializer_list<std::string_view> known) {
    return error_reference_label(value, known);
}

// The token rule: a plain token that redaction leaves alone stays; else
// the allow-list rule.
std::string id_rule(std::string_view value, std::initializer_list<std::string_view> known) {
    if (is_plain_trace_token(value) && redact_secret_tokens(value) == value) return std::string(value);
    return known_or_label(value, known);
}

const std::set<std::string_view> kKnownRuntimeCodes = {
    "cancelled",          "context_length_exceeded", "empty_final_response",  "handshake_timeout",
    "model_not_found",    "process_exit",            "process_io",            "protocol_error",
    "rate_limit_exceeded", "repeated_tool_fuse",     "runtime_guard",         "provider_first_event_timeout",
    "spawn_error",        "timeout",                 "tool_failure_fuse",     "turn_limit_fuse",
    "overview_idle_spin", "unclassified_early_return"};

std::mutex& trace_mutex() {
    static std::mutex mu;
    return mu;
}

}  // namespace

bool is_plain_trace_token(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    std::size_t run = 0;
    for (char c : text) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '-' && c != '.' && c != '/' && c != ':' && c != '_') return false;
        run = alnum ? run + 1 : 0;
        if (run > 19) return false;
    }
    return true;
}

std::string sanitize_trace_error_code(std::string_view code, std::optional<std::uint16_t> http_status) {
    if (kKnownRuntimeCodes.contains(code)) return std::string(code);
    const std::string redacted = redact_secrets(code);
    if (is_plain_trace_token(redacted) && redact_secret_tokens(redacted) == redacted) return redacted;
    if (http_status) return "provider_http_" + std::to_string(*http_status);
    return label(redacted);
}

std::optional<std::string> trace_version_text(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string trimmed(core::trim_unicode_whitespace(*text));
    const auto dash = trimmed.find('-');
    const std::string_view main = std::string_view(trimmed).substr(0, dash);
    bool ok = trimmed.size() < 49;
    std::size_t pieces = 0;
    std::size_t start = 0;
    while (ok) {
        const auto dot = main.find('.', start);
        const auto piece = main.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        ok = !piece.empty() && piece.size() <= 6 &&
             std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
        ++pieces;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    ok = ok && pieces >= 2 && pieces <= 4;
    if (ok && dash != std::string::npos) {
        const auto suffix = std::string_view(trimmed).substr(dash + 1);
        ok = !suffix.empty() && suffix.size() <= 24 && std::all_of(suffix.begin(), suffix.end(), [](char c) {
                 return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-';
             });
    }
    if (ok) return trimmed;
    return label(trimmed);
}

bool matches_secret_marker(std::string_view text) {
    static const core::Regex pattern = core::Regex::must(
        "sk[-_]|ghp_|github_pat_|xox[bp][-_]|AIza|AKIA|ASIA|bearer|authorization|cookie|password|secret|x-api-key|"
        "api[-_]?key|access[-_]?token|refresh[-_]?token|client[-_]?secret|master[-_]?key",
        "secret marker pattern", core::RegexOptions{.caseless = true});
    return pattern.is_match(text);
}

std::expected<RuntimeTraceEvent, std::string> check_runtime_trace_event(const Json& value) {
    if (!value.is_object()) return std::unexpected(std::string("record is not an object"));
    const auto event = value.find("event");
    if (event == value.end() || !event->is_string()) return std::unexpected(std::string("missing field `event`"));
    const std::vector<Key>* keys = variant_keys(event->get_ref<const std::string&>());
    if (!keys) return std::unexpected("unknown variant `" + event->get<std::string>() + "`");
    Json out = Json::object();
    out["event"] = *event;
    for (const auto* table : {&kCommon, keys}) {
        for (const Key& key : *table) {
            const auto it = value.find(key.name);
            const bool absent = it == value.end() || (it->is_null() && !key.required);
            if (absent) {
                if (key.required) return std::unexpected("missing field `" + std::string(key.name) + "`");
                continue;
            }
            if (!fits(*it, key.type, key.values)) return std::unexpected("invalid value of `" + std::string(key.name) + "`");
            if (key.type == T::Lines && it->empty()) continue;
            out[key.name] = *it;
        }
    }
    return out;
}

std::expected<RuntimeTraceEvent, std::string> parse_runtime_trace_line(std::string_view line) {
    auto parsed = core::parse_json(line);
    if (!parsed) return std::unexpected(parsed.error().text());
    return check_runtime_trace_event(*parsed);
}

std::optional<core::SystemTime> trace_time_of(const RuntimeTraceEvent& event) {
    const auto ts = event.find("ts");
    if (ts == event.end() || !ts->is_string()) return std::nullopt;
    return core::parse_rfc3339(ts->get_ref<const std::string&>());
}

RuntimeTraceEvent normalize_runtime_trace_event(const RuntimeTraceEvent& event) {
    Json out = event;
    out["schema_version"] = 1;
    if (auto ts = out.find("ts"); ts != out.end() && ts->is_string()) {
        auto parsed = core::parse_rfc3339_detailed(ts->get_ref<const std::string&>());
        *ts = parsed ? core::format_rfc3339_offset(parsed->utc, parsed->offset_seconds) : std::string("invalid_timestamp");
    }
    auto text_of = [&](const char* key) -> std::string* {
        auto it = out.find(key);
        return it != out.end() && it->is_string() ? &it->get_ref<std::string&>() : nullptr;
    };
    if (auto* v = text_of("surface"); v && *v != "case") *v = label(*v);
    if (auto* v = text_of("request_id")) *v = label(*v);
    if (auto* v = text_of("runtime"); v && *v != "pi") *v = label(*v);
    if (auto* v = text_of("provider_id")) {
        *v = id_rule(*v, {"anthropic", "quillmark-custom", "deepseek", "google-gemini", "minimax-cn", "openai",
                          "openai-codex"});
    }
    if (auto* v = text_of("model_id")) {
        *v = id_rule(*v, {"MiniMax-M2.1", "MiniMax-M2.7", "deepseek-chat", "deepseek-flash", "deepseek-v3.2",
                          "deepseek-v4-flash", "deepseek-v4-flash-vision-exp", "deepseek-v4-pro", "gpt-5.3-codex",
                          "gpt-5.4", "gpt-5.6-sol"});
    }
    if (auto* v = text_of("model_api")) {
        *v = known_or_label(*v, {"anthropic-messages", "google-generative-ai", "openai-completions", "openai-responses"});
    }
    if (auto* v = text_of("credential_type")) *v = known_or_label(*v, {"api_key", "oauth"});
    if (auto* v = text_of("credential_source")) {
        *v = known_or_label(*v, {"quillmark_custom", "credential_broker", "system_vault"});
    }
    for (const char* key : {"sidecar_version", "pi_sdk_version"}) {
        if (auto* v = text_of(key)) *v = *trace_version_text(*v);
    }
    if (auto* v = text_of("platform")) *v = known_or_label(*v, {"linux", "macos", "windows"});
    if (auto* v = text_of("arch")) *v = known_or_label(*v, {"aarch64", "arm", "arm64", "x86", "x86_64"});
    if (auto* v = text_of("stop_reason")) {
        *v = known_or_label(*v, {"cancelled", "end_turn", "error", "fuse", "length", "stop", "tool_use"});
    }
    if (auto* v = text_of("error_code")) {
        std::optional<std::uint16_t> status;
        if (auto s = out.find("http_status"); s != out.end() && s->is_number_integer() && s->get<std::int64_t>() >= 0 &&
                                              s->get<std::int64_t>() <= 0xFFFF)
            status = static_cast<std::uint16_t>(s->get<std::int64_t>());
        *v = sanitize_trace_error_code(*v, status);
    }
    if (auto* v = text_of("error_message")) *v = redact_secrets(core::prefix_scalars(*v, 4000));
    if (auto tail = out.find("stderr_tail"); tail != out.end() && tail->is_array()) {
        Json kept = Json::array();
        size_t bytes = 0;
        for (const auto& line : *tail) {
            std::string redacted = redact_secrets(line.get<std::string>());
            if (kept.size() == 32 || bytes + redacted.size() > 16384) break;
            bytes += redacted.size();
            kept.push_back(std::move(redacted));
        }
        if (kept.empty()) {
            out.erase("stderr_tail");
        } else {
            *tail = std::move(kept);
        }
    }
    return out;
}

void append_runtime_trace_event(const fs::path& logs_dir, const RuntimeTraceEvent& event) {
    auto fail = [](const std::string& text) {
        log_operation_failure("agent-diagnostics", "trace_metadata_write", text);
    };
    auto checked = check_runtime_trace_event(event);
    if (!checked) return fail(checked.error());
    auto normal = check_runtime_trace_event(normalize_runtime_trace_event(*checked));
    if (!normal) return fail(normal.error());
    const std::string line = core::to_json_text(*normal) + "\n";

    std::lock_guard lock(trace_mutex());
    std::error_code ec;
    fs::create_directories(logs_dir, ec);
    const fs::path current = logs_dir / kRuntimeTraceFileName;
    const fs::path previous = logs_dir / kRuntimeTracePreviousFileName;
    const auto size = fs::file_size(current, ec);
    if (!ec && size >= kRuntimeTraceRotateBytes) {
        fs::remove(previous, ec);
        fs::rename(current, previous, ec);
        if (ec) return fail(ec.message());
    }
    std::FILE* f = std::fopen(current.c_str(), "ab");
    if (!f) return fail(std::string("open ") + current.string() + " failed");
    const bool ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
    const bool closed = std::fclose(f) == 0;
    if (!ok || !closed) fail("write " + current.string() + " failed");
}

std::expected<std::vector<RuntimeTraceEvent>, std::string> read_runtime_traces(const fs::path& logs_dir,
                                                                                 const core::Clock& clock) {
    const auto cutoff = clock.now() - std::chrono::seconds(86'400);
    struct Taken {
        RuntimeTraceEvent event;
        std::optional<core::SystemTime> time;
        std::string request;
    };
    std::vector<Taken> taken;
    for (const auto name : {kRuntimeTracePreviousFileName, kRuntimeTraceFileName}) {
        const fs::path path = logs_dir / name;
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::error_code ec;
            if (!fs::exists(path, ec) && !ec) continue;
            return std::unexpected(AppDataError{AppDataError::Kind::Io, "无法打开 " + path.string()}.text());
        }
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!core::is_valid_utf8(line)) break;
            auto parsed = parse_runtime_trace_line(line);
            if (!parsed) continue;
            RuntimeTraceEvent normal = normalize_runtime_trace_event(*parsed);
            const auto time = trace_time_of(normal);
            if (!time || *time < cutoff) continue;
            std::string request = normal.at("request_id").get<std::string>();
            taken.push_back({std::move(normal), time, std::move(request)});
        }
    }
    std::unordered_map<std::string, core::SystemTime> latest;
    std::set<std::string> troubled;
    std::vector<std::string> order;
    for (const auto& t : taken) {
        auto [it, inserted] = latest.try_emplace(t.request, *t.time);
        if (inserted) order.push_back(t.request);
        else if (*t.time > it->second) it->second = *t.time;
        if (t.event.at("event") == "request_finished") {
            const auto& status = t.event.at("status");
            if (status == "failed" || status == "cancelled") troubled.insert(t.request);
        }
    }
    std::stable_sort(order.begin(), order.end(), [&](const std::string& a, const std::string& b) {
        const bool ta = troubled.contains(a), tb = troubled.contains(b);
        if (ta != tb) return ta;
        return latest.at(a) > latest.at(b);
    });
    if (order.size() > 10) order.resize(10);
    std::unordered_map<std::string, size_t> position;
    for (size_t i = 0; i < order.size(); ++i) position[order[i]] = i;
    std::vector<Taken> kept;
    for (auto& t : taken) {
        if (position.contains(t.request)) kept.push_back(std::move(t));
    }
    std::stable_sort(kept.begin(), kept.end(), [&](const Taken& a, const Taken& b) {
        const size_t pa = position.at(a.request), pb = position.at(b.request);
        if (pa != pb) return pa < pb;
        return a.time < b.time;
    });
    std::vector<RuntimeTraceEvent> out;
    for (auto& t : kept) {
        if (out.size() == 200) break;
        out.push_back(std::move(t.event));
    }
    return out;
}

namespace {

// The logs folder of the running variant's data root.
std::expected<fs::path, AppDataError> running_logs_dir() {
    auto variant = current_app_variant();
    if (!variant) return std::unexpected(AppDataError{AppDataError::Kind::InvalidIdentity, variant.error().text()});
    auto root = resolve_app_data_root(*variant);
    if (!root) return std::unexpected(AppDataError{AppDataError::Kind::InvalidDataDir, root.error().text()});
    return *root / "logs";
}

}  // namespace

void record_runtime_trace(const RuntimeTraceEvent& event) {
    if (auto logs = running_logs_dir()) append_runtime_trace_event(*logs, event);
}

std::expected<std::vector<RuntimeTraceEvent>, std::string> read_runtime_traces() {
    auto logs = running_logs_dir();
    if (!logs) return std::unexpected(logs.error().text());
    return read_runtime_traces(*logs, core::system_clock_instance());
}

}  // namespace qm::base
