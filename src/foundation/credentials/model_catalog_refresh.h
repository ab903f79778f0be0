// The model lists of OpenAI-compatible endpoints: the request, its failure
// kinds with their texts, the parser that turns an answer into the model
// entries kept per custom profile, and the refresh of every eligible
// profile's list. Network calls block: run them on a pool thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/settings/settings_record.h"

namespace qm::credentials {

struct ModelListError {
    enum class Kind { EmptyUrl, Client, Unauthorized, Http, Network, NoChatModels, NotModelList };
    Kind kind = Kind::EmptyUrl;
    int status = 0;             // Http
    std::string body_excerpt;   // Http: the first 200 characters
    std::string network_kind;   // Network: "dns", "tls", "proxy", "timeout", "connect", "connection_reset", ...
    std::string detail;         // Network: "网络错误: …"; Client: the client's error
    bool local_network = false;  // Network: the endpoint's host is on the local network

    static ModelListError of(Kind kind) {
        ModelListError e;
        e.kind = kind;
        return e;
    }
};

// Said after a failed send to a plain-http address on the local network.
inline constexpr std::string_view kLocalNetworkHint =
    "若地址是局域网 IP（192.168./10./172.16-31.）仍连不上，也可以改用 Tailscale 地址（100.64–127.x）。";
// "网络错误: " and the transport's text, with the hint above for a
// plain-http URL whose host is on the local network.
std::string network_error_message(std::string_view url, std::string_view error_text);

// The texts of a failed verification of a custom profile.
std::string model_list_failure_text(const ModelListError& error);
// "empty_url", "client", "unauthorized", "http_<status>", "network_<kind>", ...
std::string model_list_failure_class(const ModelListError& error);
// The texts of a failed refresh channel.
std::string model_list_refresh_text(const ModelListError& error);

// The endpoints compared in their normal form (settings'
// normalize_openai_compat_endpoint); absent counts as empty.
bool same_openai_compat_endpoint(const std::optional<std::string>& a, const std::optional<std::string>& b);

bool is_chat_model(const nlohmann::ordered_json& element, std::string_view id);

// Never fails: an unreadable body gives no entries. At most 200 entries.
std::vector<settings::AgentModelEntry> parse_model_list(std::string_view body, std::string_view endpoint);
// True when the body is an object whose "data" or "models" is an array.
bool classify_empty_model_list(std::string_view body);

struct ModelDescription {
    std::string model_id;
    bool derived = false;
    bool only_box_profile = false;
    std::string profile_json;  // the description as box-profile JSON text (compact)
    std::optional<std::string> display_name;
    std::optional<std::uint64_t> context_window;
    std::optional<std::uint64_t> recommended_client_window;
    std::optional<std::uint64_t> max_output_tokens;
    std::optional<std::vector<std::string>> input_modalities;
    std::optional<bool> supports_reasoning;
    bool has_thinking = false;
    std::vector<std::string> thinking_levels;
    std::optional<bool> supports_tools;
    std::optional<bool> tools_verified;
    std::optional<float> temperature;
    std::optional<float> min_temperature;
};
std::optional<ModelDescription> find_model_description(std::string_view body, std::string_view model_id);

struct ModelListRequestOptions {
    std::chrono::milliseconds timeout{12000};
};
// The answer body of a 2xx answer, or the failure.
std::expected<std::string, ModelListError> fetch_model_list(std::string_view endpoint,
                                                            std::optional<std::string_view> key,
                                                            const ModelListRequestOptions& options = {});
// Fetch and parse: at least one kept model, or the failure.
std::expected<std::vector<settings::AgentModelEntry>, ModelListError> probe_model_list(
    std::string_view endpoint, std::optional<std::string_view> key, const ModelListRequestOptions& options = {});

// The profile with that trimmed id: the active one, else a saved one.
std::optional<settings::CustomLlmProfile> find_custom_profile(const settings::Settings& settings,
                                                              std::string_view id);
// Writes a profile found by find_custom_profile back where it came from.
void store_custom_profile(settings::Settings& settings, const settings::CustomLlmProfile& profile);

nlohmann::ordered_json agent_model_entries_json(const std::vector<settings::AgentModelEntry>& entries);

// The secret of a custom profile for host-side requests: the key text
// (wiped by the caller) or a reason.
using CustomModelSecretLease = std::function<std::expected<std::string, std::string>(std::string_view profile_id)>;

// One profile's fetched list, handed to the write-back.
struct ModelDirectoryRefreshItem {
    std::string profile_id;
    std::string endpoint;  // the endpoint that was asked
    bool failed = false;
    std::vector<settings::AgentModelEntry> models;
};
// Each list lands where the profile still names the endpoint asked (the
// active profile, else the first saved one of that id); failed or empty
// answers change nothing. The hidden-model list is emptied.
void merge_refreshed_models(settings::Settings& settings, const std::vector<ModelDirectoryRefreshItem>& items);
// The merge on the settings read afresh, under the settings lock, saved.
std::expected<void, std::string> apply_model_directory_refresh(const std::vector<ModelDirectoryRefreshItem>& items);

// Fetches every eligible profile's list again and stores what it finds.
std::expected<nlohmann::ordered_json, std::string> refresh_agent_model_directory(
    const CustomModelSecretLease& lease, const ModelListRequestOptions& options = {});

}  // namespace qm::credentials
