/*
 * Finds out what an OpenAI-compatible endpoint supports by sending it small chat requests and
 * judging the answers, then reads its model list. Three builders make the request bodies on a
 * shared base, and one send function carries both the chat posts and the model list request. A
 * request that gets no answer becomes an empty optional, which the report counts as unsupported,
 * so one failed step does not stop the later ones. The checks on an answer work on status and text
 * alone and can be tested without a network.
 */
#include "foundation/credentials/compat_probe.h"

#include <chrono>
#include <cstdint>
#include <limits>

#include "foundation/core/http.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/model_catalog_refresh.h"
#include "foundation/settings/box_profile.h"

namespace qm::credentials {

namespace {

using core::Json;

// Applies to each request. The full probe sends four in turn, so a silent endpoint can hold the
// caller for about 60 seconds.
constexpr std::chrono::seconds kProbeTimeout{15};

bool success(int status) { return status >= 200 && status <= 299; }

// The token limit keeps the answer short, as only its form matters and not what it says.
Json probe_base(std::string_view model, int max_tokens, bool stream) {
    Json body = Json::object();
    body["model"] = std::string(model);
    body["messages"] = Json::array({Json{{"role", "user"}, {"content", "ping"}}});
    body["max_tokens"] = max_tokens;
    body["stream"] = stream;
    return body;
}

// Sends one request; the key goes out only when it is a real one, and the
// copies in the request headers are zeroed afterwards.
std::optional<CompatProbeAnswer> send(std::string_view api_key, core::HttpRequest request) {
    auto client = core::http_client_builder_for_url(request.url).timeout(kProbeTimeout).build();
    if (!client) return std::nullopt;
    request.header("Accept", "application/json");
    // Trimming comes first, so a key of blanks counts as empty and padding does not hide the
    // marker.
    const std::string_view key = core::trim_unicode_whitespace(api_key);
    if (!key.empty() && key != kLocalRuntimeKeyMarker) request.header("Authorization", "Bearer " + std::string(key));
    auto response = client->send(request, core::CancelToken::never());
    // Runs before the response is checked, so a failed send clears the headers too.
    for (auto& [name, value] : request.headers) std::fill(value.begin(), value.end(), '\0');
    if (!response) return std::nullopt;
    return CompatProbeAnswer{response->status, std::move(response->body)};
}

bool fits_signed_64(const Json& value) {
    // Unsigned values are tested first because is_number_integer is true for them as well.
    // 9223372036854775807 passes, one more does not, and 3.0 fails as a float.
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return value.is_number_integer();
}

}  // namespace

// Offers one function without parameters and leaves the choice to the model. What is tested is
// whether the endpoint accepts the tools field, not whether the model calls the function.
Json compat_tools_probe_body(std::string_view model) {
    Json body = probe_base(model, 16, false);
    body["tool_choice"] = "auto";
    Json parameters = Json::object();
    parameters["type"] = "object";
    parameters["properties"] = Json::object();
    parameters["additionalProperties"] = false;
    Json function = Json::object();
    function["name"] = "quillmark_capability_ping";
    function["description"] = "capability probe";
    function["parameters"] = std::move(parameters);
    body["tools"] = Json::array({Json{{"type", "function"}, {"function", std::move(function)}}});
    return body;
}

Json compat_strict_schema_probe_body(std::string_view model) {
    Json body = probe_base(model, 16, false);
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = Json{{"ok", Json{{"type", "boolean"}}}};
    schema["required"] = Json::array({"ok"});
    // Strict mode asks for this to be false and for each property to be listed as required.
    schema["additionalProperties"] = false;
    Json json_schema = Json::object();
    json_schema["name"] = "quillmark_capability_probe";
    json_schema["strict"] = true;
    json_schema["schema"] = std::move(schema);
    body["response_format"] = Json{{"type", "json_schema"}, {"json_schema", std::move(json_schema)}};
    return body;
}

Json compat_stream_usage_probe_body(std::string_view model) {
    Json body = probe_base(model, 8, true);
    // Without this option, OpenAI-style servers leave usage out of streamed answers.
    body["stream_options"] = Json{{"include_usage", true}};
    return body;
}

std::optional<CompatProbeAnswer> post_compat_probe(std::string_view api_key, std::string_view endpoint,
                                                   const Json& body) {
    const std::string base = settings::normalize_openai_compat_endpoint(endpoint);
    if (base.empty()) return std::nullopt;
    auto request = core::HttpRequest::make("POST", base + "/chat/completions", core::to_json_text(body));
    request.header("Content-Type", "application/json");
    return send(api_key, std::move(request));
}

// Requires JSON as well as the status, so a web page served with status 200 does not count as
// support.
bool tools_probe_passed(int status, std::string_view body) {
    return success(status) && core::parse_json(body).has_value();
}

bool body_reports_usage(std::string_view text) {
    auto value = core::parse_json(text);
    if (!value || !value->is_object()) return false;
    auto usage = value->find("usage");
    if (usage == value->end() || !usage->is_object()) return false;
    // One of the three counts is enough, so a server that reports only total_tokens passes.
    for (const char* name : {"prompt_tokens", "completion_tokens", "total_tokens"}) {
        auto it = usage->find(name);
        if (it != usage->end() && fits_signed_64(*it)) return true;
    }
    return false;
}

bool stream_usage_probe_passed(int status, std::string_view body) {
    if (!success(status)) return false;
    std::size_t pos = 0;
    // Reads line by line; trimming also drops the carriage return of CRLF endings. For a line such
    // as data: {"usage":{"total_tokens":3}}, the five characters of the prefix are cut and the
    // rest parses with a usage object, so the result is true. Events where usage is null are
    // passed over and the search goes on.
    while (pos <= body.size()) {
        std::size_t end = body.find('\n', pos);
        if (end == std::string_view::npos) end = body.size();
        const std::string_view line = core::trim_unicode_whitespace(body.substr(pos, end - pos));
        pos = end + 1;
        if (line.size() >= 5 && line.starts_with("data:")) {
            const std::string_view rest = core::trim_unicode_whitespace(line.substr(5));
            if (!rest.empty() && rest != "[DONE]" && body_reports_usage(rest)) return true;
        }
        if (end == body.size()) break;
    }
    // No event carried usage, so the body is tried as one plain JSON answer.
    return body_reports_usage(body);
}

CompatCapabilityReport probe_openai_compat_capabilities(std::string_view api_key, std::string_view endpoint,
                                                        std::string_view model) {
    CompatCapabilityReport report;
    const auto tools = post_compat_probe(api_key, endpoint, compat_tools_probe_body(model));
    report.supports_tools = tools && tools_probe_passed(tools->status, tools->body);
    const auto strict = post_compat_probe(api_key, endpoint, compat_strict_schema_probe_body(model));
    // Judged by status alone: the reply is not checked against the schema.
    report.supports_strict_schema = strict && success(strict->status);
    const auto usage = post_compat_probe(api_key, endpoint, compat_stream_usage_probe_body(model));
    report.supports_stream_usage = usage && stream_usage_probe_passed(usage->status, usage->body);
    // An answer of 401 or 500 counts as reached too, so callers can tell a refusing endpoint from
    // a dead one.
    report.reached = tools || strict || usage;

    const std::string models_url = settings::models_endpoint_url(settings::normalize_openai_compat_endpoint(endpoint));
    if (!models_url.empty()) {
        if (auto listed = send(api_key, core::HttpRequest::get(models_url))) {
            report.reached = true;
            // On other statuses the model fields keep their empty defaults, while reached stays
            // true.
            if (success(listed->status)) {
                const settings::BoxProfileResult derived = settings::derive_box_profile_result(listed->body, model);
                report.context_window = derived.context_window;
                report.box_profile = derived.profile_json;
                report.served_model_id = derived.served_model_id;
                report.models = parse_model_list(listed->body, endpoint);
            }
        }
    }
    // Set even when nothing answered, so it marks when the probe ended and not that it succeeded.
    report.capabilities_probed_at = core::now_rfc3339();
    return report;
}

}  // namespace qm::credentials
