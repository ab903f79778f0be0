// The settings-bound `web_search` and `web_fetch`: one tool type over the
// web service the lawyer selected, bound to one run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/web_research/host_resolver.h"
#include "agent/web_research/web_research.h"
#include "foundation/core/cancel.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "models/host_tools/host_tools.h"

namespace qm::credentials {
class CredentialBroker;
}

namespace qm::settings {
struct V5Settings;
}

namespace qm::web_research {

enum class WebServiceProvider { deepseek, exa, firecrawl };
std::string_view web_service_provider_name(WebServiceProvider provider);
// Exactly "deepseek", "exa" or "firecrawl".
std::optional<WebServiceProvider> parse_web_service_provider(std::string_view text);
// The tool setting `web_search_provider`: DeepSeek when it is unset, when it
// names no known service (logged) or when `settings` is null because the
// settings could not be read (logged).
WebServiceProvider selected_web_service_provider(const settings::V5Settings* settings);

struct WebSearchRequest {
    std::string query;
    std::optional<std::string> site;
    std::optional<uint64_t> max_results;
    std::optional<bool> need_content;
    std::vector<std::string> allowed_domains, blocked_domains;
};
struct WebFetchRequest {
    std::string url;
    std::optional<uint64_t> max_chars;
};
// By field name; members of other names are ignored, a wrong type is none.
std::optional<WebSearchRequest> decode_web_search_request(const core::Json& value);
std::optional<WebFetchRequest> decode_web_fetch_request(const core::Json& value);

// Length, parse, query-string and fragment checks of a page URL (no scheme
// or host checks); each refusal is logged with its reason and a length.
std::expected<void, WebResearchError> check_research_url(std::string_view url);
// One domain of a search filter, trimmed: ASCII letters, digits, "-" and
// dots between non-empty labels.
std::expected<std::string, WebResearchError> check_filter_domain(std::string_view domain);
// The query with its `site` / allowed / blocked filters written into it.
std::expected<std::string, WebResearchError> compose_filtered_query(const WebSearchRequest& request);

// DeepSeek's failure vocabulary.
WebResearchError deepseek_error(std::string_view code);
WebResearchError deepseek_status_error(int status);
bool value_reports_insufficient_balance(const core::Json& value);
// The failures only the user can cure: a missing or invalid key, no balance.
bool is_deepseek_credential_error(std::string_view code);
// The back-off before the second attempt from a Retry-After value.
std::chrono::milliseconds retry_after_delay(std::optional<std::string_view> value, core::SystemTime now);

struct WebSearchItem {
    std::string title, url, snippet, summary;
    std::optional<std::string> content, published_date, site_name, site_icon;
    std::optional<double> rerank_score;
    std::optional<int64_t> authority;
    bool content_available = false;
    bool truncated = false;
};
struct WebSearchResponse {
    std::string notice;
    WebServiceProvider provider = WebServiceProvider::deepseek;
    std::string query;
    std::vector<WebSearchItem> results;
    std::string retrieved_at;
    bool truncated = false;
};
struct WebFetchResponse {
    WebServiceProvider provider = WebServiceProvider::deepseek;
    std::string url, title, content, retrieved_at;
    bool content_available = false;
    bool truncated = false;
};
// Every member written, absent values as null, keys in byte order.
core::Json web_search_response_json(const WebSearchResponse& response);
core::Json web_fetch_response_json(const WebFetchResponse& response);

inline constexpr std::string_view kDefaultDeepSeekApiBaseUrl = "https://api.deepseek.com";
struct DeepSeekWebConfig {
    std::string base_url = std::string(kDefaultDeepSeekApiBaseUrl);
    HostResolver resolve_host = system_resolve_host;  // checks fetched page URLs
    std::chrono::milliseconds timeout{30000};         // the whole call, retry included
};
std::expected<WebSearchResponse, WebResearchError> deepseek_search(const DeepSeekWebConfig& config, std::string_view key,
                                                                   std::string_view query,
                                                                   std::optional<uint64_t> max_results,
                                                                   std::optional<bool> need_content,
                                                                   const core::CancelToken& cancel);
std::expected<WebFetchResponse, WebResearchError> deepseek_fetch(const DeepSeekWebConfig& config, std::string_view key,
                                                                 std::string_view url, std::optional<uint64_t> max_chars,
                                                                 const core::CancelToken& cancel);

// Shared by the two web tools of one run: a DeepSeek key error latched for
// the rest of the run, and the lock that queues DeepSeek calls until one
// has shown that the key works.
struct WebServiceRunGate {
    std::mutex error_mutex;
    std::optional<WebResearchError> terminal_error;
    std::mutex deepseek_lock;
    std::atomic<bool> confirmed{false};
};

// The key of one call: its text, none (Exa or Firecrawl without a key), or
// why there is none to use.
using WebServiceKeyLease = std::function<std::expected<std::optional<std::string>, WebResearchError>()>;

struct WebServiceBinding {
    WebServiceProvider provider = WebServiceProvider::deepseek;
    WebServiceKeyLease lease;
    std::shared_ptr<WebServiceRunGate> gate = std::make_shared<WebServiceRunGate>();
    std::string run_id;
    DeepSeekWebConfig deepseek;
    // Exa and Firecrawl addresses and the resolver; its key resolver is unused.
    WebResearchConfig research;
    // Each call's time limit, from the moment it holds a permit.
    std::chrono::milliseconds call_timeout{30000};
};

// The run's binding: the selected service, its credential as found now
// (DeepSeek: "pi.deepseek", then "llm.deepseek"), a fresh gate; the service
// addresses from the settings' endpoints. Fails only for a run id that is
// not a UUID. `clock` times the key leases and must outlive the binding.
std::expected<WebServiceBinding, WebResearchError> bind_web_research_for_run(
    std::string_view run_id, const settings::V5Settings* settings,
    std::shared_ptr<const credentials::CredentialBroker> broker,
    const core::Clock& clock = core::system_clock_instance(), HostResolver resolve_host = system_resolve_host);

// `web_fetch` when `is_fetch`, else `web_search`; without a binding every
// call answers that DeepSeek is unavailable.
std::unique_ptr<host_tools::HostTool> web_service_tool(std::optional<WebServiceBinding> binding, bool is_fetch);
// Removes every tool of the same name and appends `tool`; drops `tool` when
// the set has none of that name.
void override_host_tool(host_tools::ToolSet& tools, std::unique_ptr<host_tools::HostTool> tool);
// Puts the settings-bound search and then fetch tool in place of the default ones.
void install_web_research_tools(host_tools::ToolSet& tools, const std::optional<WebServiceBinding>& binding);

// The independent agent's `web_search` / `web_fetch`: the same call path,
// stricter about argument keys; a failure is answered as compact JSON
// {code, instruction, message} flagged as an error.
struct IndependentWebResult {
    std::string text;
    bool is_error = false;
};
IndependentWebResult independent_web_research_call(const std::optional<WebServiceBinding>& binding, bool is_fetch,
                                                   const core::Json& arguments, const core::CancelToken& cancel);

// Whether a DeepSeek web research key is stored, whatever service is
// selected: "configured", "missing", "invalid" (stored but unusable) or
// "unavailable" (no broker, or its state cannot be read).
std::string deepseek_web_credential_status(const credentials::CredentialBroker* broker,
                                           const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::web_research
