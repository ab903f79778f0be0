// Enhanced web research over Exa and Firecrawl: the clients, their keys and
// the research tools.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/web_research/host_resolver.h"
#include "law/local_kb/web_fetch.h"
#include "agent/web_research/web_tools.h"
#include "foundation/core/cancel.h"
#include "foundation/core/http.h"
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

enum class ResearchProvider { exa, firecrawl };

// The public host of WeChat official-account articles.
using local_kb::kWeChatArticleHost;
// The whole host name, ASCII case-insensitive; subdomains do not match.
bool is_wechat_article_host(std::string_view host);

// A failure of a research client: a fixed snake_case code and the Chinese
// message the tools hand on.
struct WebResearchError {
    std::string code;
    std::string message;
};
struct WebResearchResult {
    std::string title, url;
    std::optional<std::string> published_date, author;
    std::string text;
    std::vector<std::string> highlights;
};
struct WebResearchResponse {
    std::string provider;  // "exa" or "firecrawl"
    std::vector<WebResearchResult> results;
    std::optional<double> cost_dollars;
};
struct FirecrawlScrapeResponse {
    std::string provider, proxy;
    WebResearchResult document;
    bool truncated = false;
};
// Written in their fixed member order; absent values as null.
core::Json web_research_result_json(const WebResearchResult& result);
core::Json web_research_response_json(const WebResearchResponse& response);
core::Json firecrawl_scrape_response_json(const FirecrawlScrapeResponse& response);

// The first `max_chars` Unicode scalars, and whether anything was cut.
std::pair<std::string, bool> truncate_chars(std::string_view text, size_t max_chars);
// The trimmed query, or why it may not leave the machine.
std::expected<std::string, WebResearchError> validate_research_query(std::string_view query);

struct ResearchClient {
    core::HttpClient http;
    std::string base_url;      // without a trailing "/"
    std::string mcp_base_url;  // Exa's public MCP service (keyless route)
    ResearchProvider provider = ResearchProvider::exa;
    HostResolver resolve_host;  // checks the target URLs of contents and scrape
};
// 30-second requests, no redirects, answers up to 2 MiB.
std::expected<ResearchClient, WebResearchError> research_http_client(
    std::string base_url, ResearchProvider provider, HostResolver resolve_host = system_resolve_host,
    std::string exa_mcp_base_url = {});
// POSTs the body and reads the JSON answer; the key goes in `x-api-key`
// (Exa) or as bearer authorisation (Firecrawl), never into a message.
std::expected<core::Json, WebResearchError> post_research_json(const ResearchClient& client, std::string_view path,
                                                               const core::Json& body,
                                                               const std::optional<std::string>& key,
                                                               const core::CancelToken& cancel);
// The same for any method; `body` null sends none.
std::expected<core::Json, WebResearchError> send_research_json(const ResearchClient& client, std::string_view method,
                                                               std::string_view path, const core::Json* body,
                                                               const std::optional<std::string>& key,
                                                               const core::CancelToken& cancel);
std::expected<WebResearchResponse, WebResearchError> exa_search_with_key(
    const ResearchClient& client, const std::string& key, std::string_view query, std::string_view search_type,
    uint32_t max_results, const std::vector<std::string>& domains, const core::CancelToken& cancel);
std::expected<WebResearchResponse, WebResearchError> exa_keyless_search(
    const ResearchClient& client, std::string_view query, std::string_view search_type, uint32_t max_results,
    const std::vector<std::string>& domains, const core::CancelToken& cancel);
std::expected<WebResearchResponse, WebResearchError> exa_contents_with_key(const ResearchClient& client,
                                                                           const std::string& key,
                                                                           const std::vector<std::string>& urls,
                                                                           const core::CancelToken& cancel);
std::expected<WebResearchResponse, WebResearchError> exa_keyless_contents(const ResearchClient& client,
                                                                          const std::vector<std::string>& urls,
                                                                          const core::CancelToken& cancel);
std::expected<WebResearchResponse, WebResearchError> firecrawl_search_web(const ResearchClient& client,
                                                                          std::string_view query,
                                                                          const std::optional<std::string>& key,
                                                                          uint32_t max_results,
                                                                          const core::CancelToken& cancel);
// One page read through Firecrawl's /v2/scrape, its address checked first
// (public web only) and `proxy` one of auto, basic, enhanced. The page is
// read as seen from the mainland, in Chinese, under `enhanced` (which also
// waits for the page's scripts) and wherever `from_mainland` asks for it.
std::expected<FirecrawlScrapeResponse, WebResearchError> firecrawl_scrape_page(const ResearchClient& client,
                                                                               std::string_view url,
                                                                               std::string_view proxy,
                                                                               const std::optional<std::string>& key,
                                                                               const core::CancelToken& cancel,
                                                                               bool from_mainland = false);

// Firecrawl's search answer: the hit list under data.web, web, data or the
// answer itself; the first 10 entries, each with its description (first
// 500 characters) as the only highlight and no page text.
std::expected<WebResearchResponse, WebResearchError> parse_firecrawl_search_response(const core::Json& answer);
// One entry of that list; none without a string "url".
std::optional<WebResearchResult> parse_firecrawl_search_hit(const core::Json& item);
// Exa's answer of /search, /contents or /findSimilar: its first 10 results.
std::expected<WebResearchResponse, WebResearchError> parse_exa_results(const core::Json& answer);
// Exa's answer of /contents: an error entry in `statuses` means the page
// could not be read; a reading without any page text is no answer.
std::expected<WebResearchResponse, WebResearchError> parse_exa_contents_response(const core::Json& answer);
// The result of the keyless search tool: a JSON text like the keyed API's.
std::expected<WebResearchResponse, WebResearchError> parse_exa_keyless_search_text(const core::Json& tool_result);
// The result of the keyless page tool: "# title" and "URL: address" lines,
// then the page text; a refusal naming a crawl tag is an unreadable page.
std::expected<WebResearchResponse, WebResearchError> parse_exa_keyless_fetch_text(const core::Json& tool_result);
// Why a page could not be read, from its HTTP status or a crawl tag
// ("CRAWL_NOT_FOUND", "CRAWL_HTTP_403").
std::string unreadable_page_message(std::optional<uint64_t> status, std::optional<std::string_view> tag);
// Firecrawl's scrape answer; a scraped page whose own status is 400 or
// above is refused.
std::expected<FirecrawlScrapeResponse, WebResearchError> parse_firecrawl_scrape_response(const core::Json& answer,
                                                                                         std::string_view proxy);

// Why the stored key of a service could not be read: the service and the
// vault's reason, apart from the sentence a tool reports.
struct ResearchKeyFailure {
    ResearchProvider provider = ResearchProvider::exa;
    std::string reason;
    // "exa API Key 状态读取失败：<reason>", as an internal tool error.
    host_tools::HostToolError tool_error() const;
    std::string text() const { return tool_error().text(); }
};
using ResearchKeyResult = std::expected<std::optional<std::string>, ResearchKeyFailure>;
// The stored key of a service, none when no usable one is stored, or why
// it could not be read.
using ResearchKeyResolver = std::function<ResearchKeyResult(ResearchProvider provider)>;
// The key of one service from the credential vault ("research.exa",
// "research.firecrawl"): its text when a usable one is stored, else none.
ResearchKeyResult resolve_research_api_key(
    const credentials::CredentialBroker* broker, ResearchProvider provider,
    const core::Clock& clock = core::system_clock_instance());
// The tools of the connectors builtin.exa and builtin.firecrawl that a run
// may offer: a service's tools only while a usable key of it is stored (a
// key that cannot be read offers nothing).
std::vector<std::string> offered_research_connector_tools(const credentials::CredentialBroker* broker,
                                                          const core::Clock& clock = core::system_clock_instance());
// The answer text of a search or contents call (pretty JSON).
host_tools::ToolResult<std::string> render_research_response(const WebResearchResponse& response);
// resolve_research_api_key over one broker.
ResearchKeyResolver research_key_resolver(std::shared_ptr<const credentials::CredentialBroker> broker,
                                          const core::Clock& clock = core::system_clock_instance());

inline constexpr std::string_view kDefaultExaApiBaseUrl = "https://api.exa.ai";
inline constexpr std::string_view kDefaultFirecrawlApiBaseUrl = "https://api.firecrawl.dev";
struct WebResearchConfig {
    std::string exa_api_base_url = std::string(kDefaultExaApiBaseUrl);
    std::string exa_mcp_base_url = std::string(kDefaultExaMcpBaseUrl);
    std::string firecrawl_api_base_url = std::string(kDefaultFirecrawlApiBaseUrl);
    ResearchKeyResolver resolve_key;  // null: no keys (the keyless routes)
    HostResolver resolve_host = system_resolve_host;
};
// The service addresses of the settings' endpoints (Exa's public MCP
// service under `exa_base_url`, Firecrawl under `firecrawl_base_url`), the
// built-in ones where none is set; keys from `resolve_key`.
WebResearchConfig web_research_config(const settings::V5Settings* settings, ResearchKeyResolver resolve_key);
// exa_search and exa_contents when Exa is available, firecrawl_search and
// firecrawl_scrape when Firecrawl is.
host_tools::ToolSet web_research_tools(const WebResearchConfig& config, bool exa_available, bool firecrawl_available);
// The research tools a run's tool set withholds.
std::vector<std::string> unavailable_web_research_tools(bool exa_available, bool firecrawl_available);

// Firecrawl's credit usage, which also proves a key.
struct FirecrawlCreditUsage {
    std::optional<uint64_t> plan_credits, total_credits, used_credits;
    uint64_t remaining_credits = 0;
    std::optional<std::string> billing_period_start, billing_period_end;
};
core::Json firecrawl_credit_usage_json(const FirecrawlCreditUsage& usage);
// The answer or its `data`: `remainingCredits` required.
std::expected<FirecrawlCreditUsage, WebResearchError> parse_firecrawl_credit_usage(const core::Json& answer);
std::expected<FirecrawlCreditUsage, WebResearchError> fetch_firecrawl_credit_usage(const ResearchClient& client,
                                                                                   const std::string& key,
                                                                                   const core::CancelToken& cancel);
// One instant search of one result.
std::expected<void, WebResearchError> verify_exa_key(const ResearchClient& client, const std::string& key,
                                                     const core::CancelToken& cancel);

struct ResearchKeyVerification {
    ResearchProvider provider = ResearchProvider::exa;
    bool ok = true;
    std::string verified_at;
    std::optional<FirecrawlCreditUsage> credit_usage;  // Firecrawl only
    std::string message;
};
// {provider, ok, verified_at, credit_usage, message}.
core::Json research_key_verification_json(const ResearchKeyVerification& verification);
// The report of a passed check, or the failure's message.
std::expected<ResearchKeyVerification, std::string> verify_research_service_key(
    const WebResearchConfig& config, ResearchProvider provider, const std::string& key,
    const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::web_research
