// What the served model of the user's own OpenAI-compatible endpoint can do
// (`BoxProfile`), learnt from the endpoint's model list and stored in the
// settings (`custom_llm_box_profile`, as a `BoxProfileProbe`), with the
// small pure rules around it: reading model lists, endpoint forms, probe
// staleness and matching, and the custom provider's id and fingerprint.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/core/time.h"
#include "foundation/settings/settings_record.h"

namespace qm::settings {

using BoxJson = nlohmann::ordered_json;

struct BoxCompaction {
    std::optional<std::uint32_t> reserve_tokens;
    std::optional<std::uint32_t> keep_recent_tokens;
    bool operator==(const BoxCompaction&) const = default;
};

struct BoxRoles {
    std::optional<bool> developer;
    std::optional<bool> system;
    bool operator==(const BoxRoles&) const = default;
};

struct BoxThinking {
    std::optional<std::string> format;
    std::vector<std::string> effort_values;
    std::map<std::string, std::string> levels;  // level name -> its JSON value as compact text
    std::optional<std::string> default_level;
    std::optional<std::string> response_field;
    std::optional<std::string> replay_field;
    bool operator==(const BoxThinking&) const = default;
};

struct BoxSampling {
    std::optional<double> temperature;
    std::optional<double> top_p;
    std::optional<std::int64_t> top_k;
    std::optional<double> min_temperature;
    std::optional<bool> avoid_greedy;
    bool operator==(const BoxSampling&) const = default;
};

struct BoxToolCalling {
    std::optional<bool> supported;
    std::optional<bool> verified;
    std::optional<std::string> format;
    bool operator==(const BoxToolCalling&) const = default;
};

struct BoxProfile {
    std::uint32_t schema_version = 1;
    std::optional<std::string> display_name;
    std::optional<std::string> engine;
    std::optional<std::uint64_t> context_window;
    std::optional<double> usable_context_ratio;
    std::optional<std::uint64_t> recommended_client_window;
    BoxCompaction compaction;
    std::optional<std::uint32_t> max_output_tokens;
    std::optional<std::vector<std::string>> input_modalities;
    BoxRoles roles;
    BoxThinking thinking;
    BoxSampling sampling;
    std::optional<BoxToolCalling> tool_calling;
    std::optional<bool> reasoning;
    bool derived = false;
    bool operator==(const BoxProfile&) const = default;
};

struct BoxProfileProbe {
    std::string probed_endpoint;
    std::string probed_model_id;
    BoxProfile profile;
    bool operator==(const BoxProfileProbe&) const = default;
};

inline constexpr std::string_view kDerivedProfileEngine = "openai-compatible-metadata";

// Object with "schema_version" 1, read field by field; none otherwise.
std::optional<BoxProfile> parse_box_profile(const BoxJson& value);
// Compact JSON text; "{}" if it cannot be written.
std::string box_profile_to_json(const BoxProfile& profile);
// The endpoint normalised and the model id trimmed, then the profile.
std::string box_profile_probe_to_json(const BoxProfile& profile, std::string_view endpoint, std::string_view model_id);
// A stored `custom_llm_box_profile`: a probe object, or a bare profile with
// empty endpoint and model; none when the profile is refused.
std::optional<BoxProfileProbe> parse_custom_provider_probe(std::string_view text);

// ---------------------------------------------------------------- model lists

// The first of max_input_tokens, max_model_len, context_length,
// context_window, max_context_length, n_ctx whose value is an integer in
// 1,024..10,001,024.
std::optional<std::uint64_t> context_window_from_model_entry(const BoxJson& entry);
// An object's "id" text, trimmed, non-empty.
std::optional<std::string> model_entry_id(const BoxJson& entry);
std::optional<std::pair<std::string, BoxProfile>> model_entry_box_profile(const BoxJson& entry);
// The configured id when listed, else the first id; none without ids.
std::optional<std::string> served_model_id_from_list(std::string_view body, std::string_view configured_model_id);

struct DerivedBoxProfile {
    BoxProfile profile;
    std::string served_model_id;
    std::string configured_model_id;  // trimmed
    bool mismatch = false;            // the profile belongs to another model
};
std::optional<DerivedBoxProfile> derive_box_profile_from_models(std::string_view body,
                                                                std::string_view configured_model_id);

struct BoxProfileResult {
    std::optional<std::uint64_t> context_window;
    std::optional<std::string> profile_json;  // box_profile_to_json
    std::optional<std::string> served_model_id;
};
// Never fails; logs the mismatch line when the served profile belongs to
// another model id.
BoxProfileResult derive_box_profile_result(std::string_view body, std::string_view configured_model_id);

// ---------------------------------------------------------------- endpoints and probes

// Trimmed, without trailing "/" and a trailing "/chat/completions".
std::string normalize_openai_compat_endpoint(std::string_view endpoint);
// Whether both lead to the same chat-completions URL.
bool same_openai_compat_endpoint(std::string_view a, std::string_view b);
// The model-list URL of a base URL; empty for an empty base.
std::string models_endpoint_url(std::string_view base_url);

inline constexpr std::chrono::seconds kBoxProfileFreshFor{600};
// Blank, unparsable, in the future, or 600 s old or more.
bool is_box_profile_probe_stale(std::string_view probed_at, core::SystemTime now);

// What a refresh asked about, compared again before its answer is stored.
struct BoxProfileRefreshContext {
    std::string active_custom_id;
    std::string endpoint;  // normalised
    std::string model_id;  // trimmed
    bool operator==(const BoxProfileRefreshContext&) const = default;
};
bool box_profile_probe_matches(std::string_view active_custom_id, std::string_view endpoint,
                               std::string_view model_id, const BoxProfileRefreshContext& context);

// `custom_llm_endpoint` as stored for "custom" (or the custom provider's
// id), else "".
std::string custom_llm_endpoint_for(const Settings& settings, std::string_view provider_id);
// For "custom": `custom_llm_model` trimmed when not blank, else `pi_model_id`
// trimmed when set, else ""; "" for anything else.
std::string custom_llm_model_for(const Settings& settings, std::string_view backend);

// ---------------------------------------------------------------- the custom provider

// "quillmark-custom" with a credential whose provider id is "pi." plus a
// custom provider reference gives that reference; anything else unchanged.
std::string resolve_custom_provider_id(std::string_view provider_id, std::string_view credential_provider_id);
// Trimmed, without trailing "/"; "/chat/completions" or "/v1/chat/completions"
// appended as the address needs.
std::string normalize_chat_completions_endpoint(std::string_view endpoint);
// "openai-completions:" + the chat-completions endpoint of the custom
// provider `provider_id` in `settings`; none for another provider.
std::optional<std::string> custom_provider_config_fingerprint(std::string_view provider_id, const Settings& settings);

// The answer of the provider verification commands: ok, message,
// latencyMs, credential, activation, in this order.
std::string capability_verification_outcome_to_json(bool ok, std::string_view message, std::uint64_t latency_ms,
                                                    const BoxJson& credential, const BoxJson& activation);

}  // namespace qm::settings
