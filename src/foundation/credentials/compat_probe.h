// What a user-defined OpenAI-compatible endpoint supports of the request
// features the agent runtime relies on: function calling, strict JSON-schema
// answers and token usage in streamed answers, each asked with one tiny chat
// request, then its model list for the context window, box profile, served
// model and model descriptors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/settings/settings_record.h"

namespace qm::credentials {

// Stands in for a key for the program's own local model runtime; never sent.
inline constexpr std::string_view kLocalRuntimeKeyMarker = "cnqukddym-qqsxr-keijvog";

struct CompatCapabilityReport {
    std::optional<std::uint64_t> context_window;
    std::optional<std::string> box_profile;  // JSON text
    std::optional<std::string> served_model_id;
    std::vector<settings::AgentModelEntry> models;
    std::string capabilities_probed_at;  // RFC 3339, "+00:00"
    bool supports_tools = false;
    bool supports_strict_schema = false;
    bool supports_stream_usage = false;
    // Whether the endpoint answered at all (any status) to one of the four requests.
    bool reached = false;
};

// The three probe bodies.
core::Json compat_tools_probe_body(std::string_view model);
core::Json compat_strict_schema_probe_body(std::string_view model);
core::Json compat_stream_usage_probe_body(std::string_view model);

struct CompatProbeAnswer {
    int status = 0;
    std::string body;
};
// POSTs `body` to the endpoint's chat completions (15 s); none when the
// endpoint is empty or nothing came back. An empty key or the local-runtime
// marker sends no Authorization.
std::optional<CompatProbeAnswer> post_compat_probe(std::string_view api_key, std::string_view endpoint,
                                                   const core::Json& body);

// A 2xx answer whose body is any JSON value.
bool tools_probe_passed(int status, std::string_view body);
// A 2xx answer with usage in one of its "data:" events, or in the whole
// body when the server ignored `stream`.
bool stream_usage_probe_passed(int status, std::string_view body);
// A JSON object whose `usage` holds an integer prompt_tokens,
// completion_tokens or total_tokens in the signed 64-bit range.
bool body_reports_usage(std::string_view text);

// The three probes, then the model list, one after the other; never fails.
CompatCapabilityReport probe_openai_compat_capabilities(std::string_view api_key, std::string_view endpoint,
                                                        std::string_view model);

}  // namespace qm::credentials
