// Checking a model provider's API key before it is saved: one small request
// that changes nothing at the provider, answered as {ok, message}. The
// message is a Chinese sentence with the typed key redacted. Nothing is
// stored. Calls block: run them on a pool thread.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qm::verify {

struct KeyVerifyResult {
    bool ok = false;
    std::string message;
};
nlohmann::ordered_json key_verify_result_json(const KeyVerifyResult& result);

inline constexpr std::string_view kDefaultDeepSeekBase = "https://api.deepseek.com";
inline constexpr std::string_view kDefaultMiniMaxBase = "https://api.minimaxi.com";
// The three characters every DeepSeek secret key begins with.
inline constexpr std::string_view kDeepSeekKeyPrefix = "sk-";

struct ProviderKeyOptions {
    std::string deepseek_base = std::string(kDefaultDeepSeekBase);
    std::string minimax_base = std::string(kDefaultMiniMaxBase);
    std::chrono::milliseconds vendor_timeout{8000};
    std::chrono::milliseconds compat_timeout{15000};
};

// GET <base>/user/balance.
KeyVerifyResult verify_deepseek_key(std::string_view api_key, std::optional<std::string_view> endpoint,
                                    const ProviderKeyOptions& options = {});
// GET <origin>/v1/models; the endpoint may be the origin, with "/v1" or
// MiniMax's chat URL.
std::string minimax_models_url(std::string_view base);
KeyVerifyResult verify_minimax_key(std::string_view api_key, std::optional<std::string_view> endpoint,
                                   const ProviderKeyOptions& options = {});
// A one-line chat completion; an empty key is allowed for a local-network endpoint.
KeyVerifyResult verify_openai_compat_key(std::string_view api_key, std::string_view endpoint, std::string_view model,
                                         const ProviderKeyOptions& options = {});

// The model ids of a list answer in order, trimmed, once each; with
// `chat_only` object entries that are not chat models are left out.
std::expected<std::vector<std::string>, std::string> parse_model_ids(std::string_view body, bool chat_only);
// The chat model ids an OpenAI-compatible endpoint offers, or the Chinese reason.
std::expected<std::vector<std::string>, std::string> list_openai_compat_models(std::string_view endpoint,
                                                                              std::optional<std::string_view> api_key);

}  // namespace qm::verify
