// The four enhanced research tools over Exa and Firecrawl. Each call reads
// its arguments, resolves the user's key (none: the keyless route), builds
// its client, makes one request and answers the result as pretty JSON.
#include <algorithm>

#include "agent/agent_tools/catalog.h"
#include "agent/web_research/web_research.h"
#include "agent/web_research/web_tools.h"
#include "foundation/core/http.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/credentials/secret_lease.h"
#include "foundation/settings/v5_settings.h"

namespace qm::web_research {

using core::Json;
using host_tools::HostToolError;
using host_tools::ToolOutput;
using host_tools::ToolResult;

namespace {

// Walks the catalog for an exact name match and returns a pointer into that list rather than a
// copy, or null when no entry has the name. The caller copies what it needs at once.
const Json* catalog_entry(std::string_view name) {
    for (const auto& e : agent_tools::catalog_entries_json()) {
        if (e.at("name").get_ref<const std::string&>() == name) return &e;
    }
    return nullptr;
}

// Wraps a JSON value as tool output. Serializing can throw, for instance on text that is not valid
// UTF-8, so the catch turns that into an internal error result instead of letting it escape the
// tool call.
ToolResult<ToolOutput> answer(const Json& value) {
    ToolOutput out;
    try {
        out.content = core::to_json_text_pretty(value);
    } catch (...) {
        return std::unexpected(HostToolError::internal("网络研究结果序列化失败"));
    }
    return out;
}

// Shared base of the four tools. The name passed by the subclass is also the catalog key:
// description and input schema are copied from that entry, and without one the description stays
// empty and the schema an empty object.
class ResearchTool : public host_tools::HostTool {
public:
    ResearchTool(std::string name, WebResearchConfig config) : name_(std::move(name)), config_(std::move(config)) {
        if (const Json* e = catalog_entry(name_)) {
            description_ = e->at("description").get<std::string>();
            schema_ = e->at("input_schema");
        }
    }
    std::string name() const override { return name_; }
    std::string description() const override { return description_; }
    Json input_schema() const override { return schema_; }

protected:
    // Has three outcomes: an error when the resolver fails, which ends the call, a success holding
    // a key, and a success holding nothing. The last, also given when no resolver is set, selects
    // the keyless route, so a broken vault is not mistaken for a missing key.
    ToolResult<std::optional<std::string>> key(ResearchProvider provider) const {
        if (!config_.resolve_key) return std::optional<std::string>();
        auto key = config_.resolve_key(provider);
        if (!key) return std::unexpected(key.error().tool_error());
        return std::move(*key);
    }
    // Builds a fresh client for each call. The MCP base address is handed over for both providers,
    // while the API base address follows the provider.
    ToolResult<ResearchClient> client(ResearchProvider provider) const {
        auto built = research_http_client(
            provider == ResearchProvider::exa ? config_.exa_api_base_url : config_.firecrawl_api_base_url, provider,
            config_.resolve_host, config_.exa_mcp_base_url);
        if (!built) return std::unexpected(HostToolError::internal(built.error().message));
        return std::move(*built);
    }

    std::string name_, description_;
    Json schema_ = Json::object();
    WebResearchConfig config_;
};

// Takes the result by value so the payload can be moved out. Of a failure only the message
// survives; the error code is dropped here, so callers of the tools tell failures apart by text.
template <class T>
ToolResult<T> or_internal(std::expected<T, WebResearchError> value) {
    if (!value) return std::unexpected(HostToolError::internal(value.error().message));
    return std::move(*value);
}

class ExaSearchTool final : public ResearchTool {
public:
    explicit ExaSearchTool(WebResearchConfig c) : ResearchTool("exa_search", std::move(c)) {}
    ToolResult<ToolOutput> call(const Json& arguments, const host_tools::ToolCallContext& context) const override {
        std::vector<std::string> domains;
        // A missing or non-array value is not an error: the list stays empty and the search runs
        // without a domain filter.
        if (auto d = arguments.find("include_domains"); d != arguments.end() && d->is_array()) {
            for (const auto& item : *d) {
                // The cap counts the strings kept, not the items read. Twelve domains give the
                // first ten, while [1, 2] gives none because numbers are skipped.
                if (domains.size() >= 10) break;
                if (item.is_string()) domains.push_back(item.get<std::string>());
            }
        }
        const ResearchClient research = QM_TRY(client(ResearchProvider::exa));
        const std::string query = QM_TRY(host_tools::require_text_arg(arguments, "query"));
        // Only an absent count becomes 5 here. The number is passed on as given; the tests see 0
        // arrive at the service as 1 and 25 as 10.
        const uint32_t count = host_tools::optional_count_arg(arguments, "max_results").value_or(5);
        const std::string type = host_tools::optional_text_arg(arguments, "search_type").value_or("auto");
        const std::optional<std::string> api_key = QM_TRY(key(ResearchProvider::exa));
        // The choice rests on whether a key is present, not on its content. Both routes take the
        // same arguments and return the same result type, so the rendering below need not know
        // which one ran.
        auto response = api_key ? exa_search_with_key(research, *api_key, query, type, count, domains, context.cancel)
                                : exa_keyless_search(research, query, type, count, domains, context.cancel);
        const WebResearchResponse result = QM_TRY(or_internal(std::move(response)));
        ToolOutput out;
        out.content = QM_TRY(render_research_response(result));
        return out;
    }
};

class ExaContentsTool final : public ResearchTool {
public:
    explicit ExaContentsTool(WebResearchConfig c) : ResearchTool("exa_contents", std::move(c)) {}
    ToolResult<ToolOutput> call(const Json& arguments, const host_tools::ToolCallContext& context) const override {
        const ResearchClient research = QM_TRY(client(ResearchProvider::exa));
        const std::string url = QM_TRY(host_tools::require_text_arg(arguments, "url"));
        const std::optional<std::string> api_key = QM_TRY(key(ResearchProvider::exa));
        // Both request functions take a list of addresses, so the single one is wrapped.
        const std::vector<std::string> urls{url};
        auto response = api_key ? exa_contents_with_key(research, *api_key, urls, context.cancel)
                                : exa_keyless_contents(research, urls, context.cancel);
        const WebResearchResponse result = QM_TRY(or_internal(std::move(response)));
        ToolOutput out;
        out.content = QM_TRY(render_research_response(result));
        return out;
    }
};

class FirecrawlSearchTool final : public ResearchTool {
public:
    explicit FirecrawlSearchTool(WebResearchConfig c) : ResearchTool("firecrawl_search", std::move(c)) {}
    ToolResult<ToolOutput> call(const Json& arguments, const host_tools::ToolCallContext& context) const override {
        // The key is resolved before the query is checked, so an unreadable key is reported even
        // when the query is missing too. The optional key then goes to one request function that
        // serves both routes.
        const std::optional<std::string> api_key = QM_TRY(key(ResearchProvider::firecrawl));
        const ResearchClient research = QM_TRY(client(ResearchProvider::firecrawl));
        const std::string query = QM_TRY(host_tools::require_text_arg(arguments, "query"));
        const uint32_t count = host_tools::optional_count_arg(arguments, "max_results").value_or(5);
        auto response = firecrawl_search_web(research, query, api_key, count, context.cancel);
        const WebResearchResponse result = QM_TRY(or_internal(std::move(response)));
        ToolOutput out;
        out.content = QM_TRY(render_research_response(result));
        return out;
    }
};

class FirecrawlScrapeTool final : public ResearchTool {
public:
    explicit FirecrawlScrapeTool(WebResearchConfig c) : ResearchTool("firecrawl_scrape", std::move(c)) {}
    ToolResult<ToolOutput> call(const Json& arguments, const host_tools::ToolCallContext& context) const override {
        const std::string url = QM_TRY(host_tools::require_text_arg(arguments, "url"));
        std::string proxy = host_tools::optional_text_arg(arguments, "proxy").value_or("auto");
        // The match is exact: "Auto" or " auto" is refused as an argument error before a key is
        // read or a client is built.
        if (proxy != "auto" && proxy != "basic" && proxy != "enhanced") {
            return std::unexpected(HostToolError::invalid_arguments("proxy 只支持 auto、basic、enhanced"));
        }
        // An article host recognised here overrides whatever the caller chose, even "basic". It
        // comes after the check above, so an invalid proxy is still refused for such a page. An
        // address that does not parse leaves the proxy alone and is passed on to the request.
        if (auto shape = core::parse_url_shape(url); shape && is_wechat_article_host(shape->host)) proxy = "enhanced";
        const std::optional<std::string> api_key = QM_TRY(key(ResearchProvider::firecrawl));
        const ResearchClient research = QM_TRY(client(ResearchProvider::firecrawl));
        auto response = firecrawl_scrape_page(research, url, proxy, api_key, context.cancel);
        return answer(firecrawl_scrape_response_json(QM_TRY(or_internal(std::move(response)))));
    }
};

}  // namespace

host_tools::HostToolError ResearchKeyFailure::tool_error() const {
    const std::string lower = provider == ResearchProvider::exa ? "exa" : "firecrawl";
    return HostToolError::internal(lower + " API Key 状态读取失败：" + reason);
}

// Separates "no usable key" from "could not tell". An absent, non-valid or expired credential
// gives a successful empty result, which leads to the keyless route; a missing broker, a failed
// lookup or lease, or bad key bytes give a failure that names the provider.
ResearchKeyResult resolve_research_api_key(const credentials::CredentialBroker* broker, ResearchProvider provider,
                                           const core::Clock& clock) {
    const std::string lower = provider == ResearchProvider::exa ? "exa" : "firecrawl";
    const auto fail = [provider](std::string reason) {
        return std::unexpected(ResearchKeyFailure{provider, std::move(reason)});
    };
    if (!broker) return fail("凭据库不可用");
    const std::string id = "research." + lower;
    const credentials::CredentialKind kinds[] = {credentials::CredentialKind::api_key};
    auto found = broker->resolve_canonical_credential(credentials::CredentialOwnerScope::global(), id, kinds);
    if (!found) return fail(found.error().text());
    if (!*found) return std::optional<std::string>();
    const credentials::CredentialMetadata& m = **found;
    if (!m.secret_present || m.state != credentials::CredentialState::valid) return std::optional<std::string>();
    // A key whose expiry equals the current time already counts as expired.
    if (m.expires_at && *m.expires_at <= clock.now()) return std::optional<std::string>();
    // The same binding is used to issue the lease and to consume it, so it is filled once from the
    // metadata found above. Its deadline runs on the steady clock, unlike the expiry check, which
    // uses calendar time.
    credentials::SecretLeaseBinding binding;
    binding.provider_or_connector_id = m.provider_or_connector_id;
    binding.deadline = clock.steady_now() + credentials::kDefaultLeaseLifetime;
    binding.handle = m.handle.text();
    binding.revision = m.revision;
    binding.consumer = credentials::LeaseConsumer::connector;
    auto lease = broker->issue_secret_lease(binding);
    if (!lease) return fail(lease.error().text());
    // The callback copies the leased bytes into a string, because the span is only handed to the
    // callback. From here on the caller owns a plain copy of the key.
    auto text = credentials::consume_secret_lease(
        *lease, binding,
        [](std::span<const std::uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); },
        clock);
    if (!text) return fail(text.error().text());
    if (!core::is_valid_utf8(*text)) {
        return fail(lower + " API Key 不是有效 UTF-8");
    }
    return std::optional<std::string>(std::move(*text));
}

// A failed lookup is treated like a missing key, so a null broker yields an empty list rather than
// an error. The keyless route plays no part here: without a usable key a provider's tools are not
// listed.
std::vector<std::string> offered_research_connector_tools(const credentials::CredentialBroker* broker,
                                                          const core::Clock& clock) {
    std::vector<std::string> out;
    for (auto provider : {ResearchProvider::exa, ResearchProvider::firecrawl}) {
        auto key = resolve_research_api_key(broker, provider, clock);
        if (!key || !*key) continue;
        // Only the key's presence matters here, so the copy is wiped before the names are added.
        credentials::wipe_secret_string(**key);
        if (provider == ResearchProvider::exa) {
            out.insert(out.end(), {"exa_search", "exa_contents", "exa_find_similar"});
        } else {
            out.insert(out.end(), {"firecrawl_search", "firecrawl_scrape"});
        }
    }
    return out;
}

// The resolver shares ownership of the broker but holds the clock by reference, so the clock must
// outlive it. Each call looks the key up again, so a key saved later is found without rebuilding
// the tools. A null broker is accepted and makes each call fail.
ResearchKeyResolver research_key_resolver(std::shared_ptr<const credentials::CredentialBroker> broker,
                                          const core::Clock& clock) {
    return [broker = std::move(broker), &clock](ResearchProvider provider) {
        return resolve_research_api_key(broker.get(), provider, clock);
    };
}

host_tools::ToolResult<std::string> render_research_response(const WebResearchResponse& response) {
    try {
        return core::to_json_text_pretty(web_research_response_json(response));
    } catch (...) {
        return std::unexpected(HostToolError::internal("网络研究结果序列化失败"));
    }
}

// Null settings leave the config's own default addresses in place. The configured Exa endpoint
// goes to the MCP address only; the address for keyed Exa calls is not touched.
WebResearchConfig web_research_config(const settings::V5Settings* s, ResearchKeyResolver resolve_key) {
    WebResearchConfig config;
    if (s) {
        config.exa_mcp_base_url =
            settings::endpoint_or(*s, &settings::V5ServiceEndpoints::exa_base_url, kDefaultExaMcpBaseUrl);
        config.firecrawl_api_base_url =
            settings::endpoint_or(*s, &settings::V5ServiceEndpoints::firecrawl_base_url, kDefaultFirecrawlApiBaseUrl);
    }
    config.resolve_key = std::move(resolve_key);
    return config;
}

// Each tool gets its own copy of the config, so the caller's may go away afterwards. Availability
// is decided by the caller; no key is looked up here.
host_tools::ToolSet web_research_tools(const WebResearchConfig& config, bool exa_available, bool firecrawl_available) {
    host_tools::ToolSet tools;
    if (exa_available) {
        tools.push_back(std::make_unique<ExaSearchTool>(config));
        tools.push_back(std::make_unique<ExaContentsTool>(config));
    }
    if (firecrawl_available) {
        tools.push_back(std::make_unique<FirecrawlSearchTool>(config));
        tools.push_back(std::make_unique<FirecrawlScrapeTool>(config));
    }
    return tools;
}

}  // namespace qm::web_research
