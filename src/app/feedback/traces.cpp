#include "app/feedback/traces.h"

#include <array>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/redaction.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "app/feedback/failure.h"
#include "app/feedback/markdown.h"

namespace qm::feedback {

using core::Json;

namespace {

void token_filter(Json& o, const char* member, std::string_view key) {
    const auto it = o.find(member);
    if (it == o.end() || !it->is_string()) return;
    *it = sanitize_reported_value(key, it->get<std::string>());
}

void identifier(Json& o, const char* member, std::span<const std::string_view> list) {
    const auto it = o.find(member);
    if (it == o.end() || !it->is_string()) return;
    *it = safe_identifier_or_reference(it->get<std::string>(), list);
}

void redacted(Json& o, const char* member) {
    const auto it = o.find(member);
    if (it == o.end() || !it->is_string()) return;
    *it = base::redact_secrets(it->get<std::string>());
}

void redacted_prefix(Json& o, const char* member) {
    const auto it = o.find(member);
    if (it == o.end() || !it->is_string()) return;
    *it = redact_secrets_prefix(it->get<std::string>(), 4000);
}

}  // namespace


std::string redact_secrets_prefix(std::string_view text, std::size_t max_chars) {
    return base::redact_secrets(core::prefix_scalars(text, max_chars));
}

std::vector<std::string> redact_secret_lines(const std::vector<std::string>& lines, std::size_t max_lines,
                                             std::size_t max_bytes) {
    std::vector<std::string> out;
    std::size_t total = 0;
    for (const auto& l : lines) {
        if (out.size() >= max_lines) break;
        std::string r = base::redact_secrets(l);
        if (total + r.size() > max_bytes) break;
        total += r.size();
        out.push_back(std::move(r));
    }
    return out;
}

Json sanitize_runtime_trace_for_report(const Json& event) {
    Json c = event;
    if (!c.is_object()) return c;
    if (auto it = c.find("ts"); it != c.end()) {
        if (!it->is_string() || !core::parse_rfc3339(it->get<std::string>())) *it = "?";
    }
    token_filter(c, "surface", "module");
    token_filter(c, "runtime", "module");
    if (auto it = c.find("request_id"); it != c.end() && it->is_string())
        *it = "ref:" + base::short_digest8(it->get<std::string>());
    const std::string kind = c.value("event", "");
    if (kind == "request_started") {
        identifier(c, "provider_id", kReportProviderIds);
        identifier(c, "model_id", kReportModelIds);
        c.erase("model_api");
        for (const char* m : {"credential_type", "credential_source", "platform", "arch"}) token_filter(c, m, "category");
        for (const char* m : {"sidecar_version", "pi_sdk_version"}) token_filter(c, m, "version");
    } else if (kind == "retry") {
        redacted_prefix(c, "error_message");
        redacted(c, "error_code");
    } else if (kind == "request_finished") {
        identifier(c, "provider_id", kReportProviderIds);
        identifier(c, "model_id", kReportModelIds);
        token_filter(c, "stop_reason", "status");
        redacted(c, "error_code");
        redacted_prefix(c, "error_message");
        if (auto it = c.find("stderr_tail"); it != c.end() && it->is_array()) {
            std::vector<std::string> lines;
            for (const auto& l : *it)
                if (l.is_string()) lines.push_back(l.get<std::string>());
            Json kept = Json::array();
            for (auto& l : redact_secret_lines(lines, 32, 16384)) kept.push_back(std::move(l));
            *it = std::move(kept);
        }
    }
    return c;
}

std::vector<Json> sanitize_runtime_traces_for_report(const std::vector<diagnostics::RuntimeTraceEvent>& events) {
    std::vector<Json> out;
    for (const auto& e : events) {
        Json parsed = Json::parse(e.object_json, nullptr, false);
        if (!parsed.is_object()) parsed = Json{{"event", e.event}};
        out.push_back(sanitize_runtime_trace_for_report(parsed));
    }
    return out;
}

}  // namespace qm::feedback
