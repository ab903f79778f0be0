/*
 * Runs the Exa and Firecrawl tools for the agent and registers them as arms of the host
 * dispatcher. A call takes its configuration from the source, reads its arguments, fetches the
 * service's stored key, builds a client and sends one search or page read. The per-tool functions
 * return either a response or a plain message, and run_independent_research_tool turns both into
 * the outcome text, so the error wording is applied in one place. A missing key is a valid state
 * that selects keyless use, whereas a key that cannot be read ends the call.
 */
#include "casework/independent_pi/research_tools.h"

#include <array>

namespace qm::independent_pi {

using core::Json;
using web_research::ResearchProvider;
using web_research::WebResearchConfig;
using web_research::WebResearchError;
using web_research::WebResearchResponse;

namespace {

constexpr std::uint64_t kDefaultResults = 5;

// The stored key of a service, none without one, or why it could not be
// read ("Exa API Key 状态读取失败：…").
std::expected<std::optional<std::string>, std::string> stored_key(const WebResearchConfig& config,
                                                                  ResearchProvider provider) {
    // A configuration without a resolver counts as having no key, not as a failure.
    if (!config.resolve_key) return std::optional<std::string>();
    auto key = config.resolve_key(provider);
    // The inner optional may still be empty here: the read succeeded and found no key.
    if (key) return std::move(*key);
    const std::string_view own = provider == ResearchProvider::exa ? "Exa" : "Firecrawl";
    // The service is named in our own spelling, before the vault's reason.
    return std::unexpected(std::string(own) + " API Key 状态读取失败：" + key.error().reason);
}

// A client is built for each call from the configuration passed in, so changed service addresses
// take effect without registering the tools again.
std::expected<web_research::ResearchClient, std::string> client_of(const WebResearchConfig& config,
                                                                   ResearchProvider provider) {
    auto built = web_research::research_http_client(
        provider == ResearchProvider::exa ? config.exa_api_base_url : config.firecrawl_api_base_url, provider,
        config.resolve_host, config.exa_mcp_base_url);
    if (!built) return std::unexpected(built.error().message);
    return std::move(*built);
}

std::uint32_t wanted_results(const Json& args) {
    // Clamped to 1..10 by the clients.
    const std::uint64_t n = non_negative_int_arg(args, "max_results").value_or(kDefaultResults);
    // The cap comes before the narrowing to 32 bits. Without it 4294967297 would wrap to 1; with
    // it the clients receive 1000 and reduce that to their own maximum.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 1000));
}

// The checks run in a fixed order: query present, key readable, query acceptable, client built. An
// overlong query combined with an unreadable key therefore reports the key failure.
std::expected<WebResearchResponse, std::string> exa_search(const Json& args, const WebResearchConfig& config,
                                                           const core::CancelToken& cancel) {
    auto query = read_required_text(args, "query");
    if (!query) return std::unexpected(query.error());
    const std::uint32_t n = wanted_results(args);
    auto key = stored_key(config, ResearchProvider::exa);
    if (!key) return std::unexpected(key.error());
    if (auto checked = web_research::validate_research_query(*query); !checked)
        return std::unexpected(checked.error().message);
    auto client = client_of(config, ResearchProvider::exa);
    if (!client) return std::unexpected(client.error());
    // `*key` tests whether a key is stored and `**key` is its text. Both routes take the same
    // query, mode and count, so a caller sees no difference in how the tool is used.
    auto found = *key ? web_research::exa_search_with_key(*client, **key, *query, "auto", n, {}, cancel)
                      : web_research::exa_keyless_search(*client, *query, "auto", n, {}, cancel);
    if (!found) return std::unexpected(found.error().message);
    // Set here for both routes, so keyed and keyless answers carry the same provider name.
    found->provider = "exa";
    return std::move(*found);
}

std::expected<WebResearchResponse, std::string> exa_contents(const Json& args, const WebResearchConfig& config,
                                                             const core::CancelToken& cancel) {
    auto url = read_required_text(args, "url");
    if (!url) return std::unexpected(url.error());
    if (!url->starts_with("http://") && !url->starts_with("https://"))
        return std::unexpected(std::string("url 只接受 http(s) 地址"));
    auto key = stored_key(config, ResearchProvider::exa);
    if (!key) return std::unexpected(key.error());
    auto client = client_of(config, ResearchProvider::exa);
    if (!client) return std::unexpected(client.error());
    // The clients guard the address before anything is sent.
    const std::vector<std::string> urls{*url};
    auto read = *key ? web_research::exa_contents_with_key(*client, **key, urls, cancel)
                     : web_research::exa_keyless_contents(*client, urls, cancel);
    if (!read) return std::unexpected(read.error().message);
    read->provider = "exa";
    return std::move(*read);
}

std::expected<WebResearchResponse, std::string> firecrawl_search(const Json& args, const WebResearchConfig& config,
                                                                 const core::CancelToken& cancel) {
    auto query = read_required_text(args, "query");
    if (!query) return std::unexpected(query.error());
    const std::uint32_t n = wanted_results(args);
    auto key = stored_key(config, ResearchProvider::firecrawl);
    if (!key) return std::unexpected(key.error());
    auto client = client_of(config, ResearchProvider::firecrawl);
    if (!client) return std::unexpected(client.error());
    // The optional key is handed over whole, unlike in the Exa functions, so the client itself
    // deals with the keyless case. This function makes no query check of its own and leaves the
    // provider field as the client returned it.
    auto found = web_research::firecrawl_search_web(*client, *query, *key, n, cancel);
    if (!found) return std::unexpected(found.error().message);
    return std::move(*found);
}

std::expected<WebResearchResponse, std::string> firecrawl_scrape(const Json& args, const WebResearchConfig& config,
                                                                 const core::CancelToken& cancel) {
    auto url = read_required_text(args, "url");
    if (!url) return std::unexpected(url.error());
    auto key = stored_key(config, ResearchProvider::firecrawl);
    if (!key) return std::unexpected(key.error());
    auto client = client_of(config, ResearchProvider::firecrawl);
    if (!client) return std::unexpected(client.error());
    // This tool always reads the page as seen from the mainland, in Chinese.
    auto page = web_research::firecrawl_scrape_page(*client, *url, "auto", *key, cancel, true);
    if (!page) return std::unexpected(page.error().message);
    // The single page is wrapped as a response with one result, which lets it share the rendering
    // used for searches.
    WebResearchResponse response;
    response.provider = "firecrawl";
    response.results.push_back(std::move(page->document));
    return response;
}

// The last branch takes whatever name the others did not match, so schema is never null at the
// parse. A fifth tool needs its own branch before it, or it would be registered with the
// description of firecrawl_scrape.
agent_protocol::PiToolDefinition definition(std::string_view name) {
    agent_protocol::PiToolDefinition d;
    d.name = std::string(name);
    const char* schema = nullptr;
    if (name == "exa_search") {
        d.description =
            "用 Exa 检索公开网页，返回标题、地址、日期和摘录。通用搜索首选 web_search；本工具只在用户点名 Exa 或确需其"
            "增强检索时用。未配置 Exa API Key 时走 Exa 的免费通道。检索词须匿名化，不含当事人身份、文件路径或凭据。"
            "结果只是线索，法律结论仍须用官方来源或元典核验。";
        // The limits inform the model; they are not enforced in this file, so wanted_results still
        // has to cope with a 50 or a string.
        schema = R"({"type":"object","required":["query"],"properties":{
            "query":{"type":"string","description":"检索词，最多 500 字"},
            "max_results":{"type":"integer","minimum":0,"maximum":10,"description":"结果数，默认 5，最多 10"}}})";
    } else if (name == "exa_contents") {
        d.description =
            "用 Exa 读取一个公开网页的正文（最多 60000 字）。只接受 http(s) 地址；内网、本机和保留地址一律拒绝。";
        schema = R"({"type":"object","required":["url"],"properties":{
            "url":{"type":"string","description":"要读取的 http(s) 网址"}}})";
    } else if (name == "firecrawl_search") {
        d.description =
            "用 Firecrawl 检索公开网页（中国大陆地区），返回标题、地址和摘要。只在用户点名 Firecrawl 时用；检索词须匿名化。";
        schema = R"({"type":"object","required":["query"],"properties":{
            "query":{"type":"string","description":"检索词，最多 500 字"},
            "max_results":{"type":"integer","minimum":0,"maximum":10,"description":"结果数，默认 5，最多 10"}}})";
    } else {
        d.description =
            "用 Firecrawl 抓取一个公开网页的主要内容（Markdown，最多 60000 字）。内网、本机和保留地址一律拒绝。";
        schema = R"({"type":"object","required":["url"],"properties":{
            "url":{"type":"string","description":"要抓取的网址"}}})";
    }
    d.parameters.value = Json::parse(schema);
    return d;
}

}  // namespace

IndependentToolOutcome run_independent_research_tool(std::string_view tool, const Json& args,
                                                     const WebResearchConfig& config, const core::CancelToken& cancel) {
    // Starts out as an empty success. Each known tool overwrites it and an unknown name returns
    // early, so that initial value is never rendered.
    std::expected<WebResearchResponse, std::string> result;
    if (tool == "exa_search") {
        result = exa_search(args, config, cancel);
    } else if (tool == "exa_contents") {
        result = exa_contents(args, config, cancel);
    } else if (tool == "firecrawl_search") {
        result = firecrawl_search(args, config, cancel);
    } else if (tool == "firecrawl_scrape") {
        result = firecrawl_scrape(args, config, cancel);
    } else {
        return {unknown_independent_tool_text(tool), true};
    }
    if (result) {
        // Rendering can fail after a successful fetch. Its error is moved into result, so it
        // leaves through the same failure text as a service error.
        auto text = web_research::render_research_response(*result);
        if (text) return {std::move(*text), false};
        result = std::unexpected(text.error().text());
    }
    return {tool_failure_text(tool, result.error()), true};
}

void register_research_tool_arms(IndependentToolArms& arms, ResearchConfigSource config) {
    // The handlers share one immutable source instead of each holding a copy of the function and
    // whatever it captured. The shared pointer keeps it alive for as long as a handler exists.
    auto source = std::make_shared<const ResearchConfigSource>(std::move(config));
    for (std::string_view name : {"exa_search", "exa_contents", "firecrawl_search", "firecrawl_scrape"}) {
        arms.add(name,
                 [source, tool = std::string(name)](const Json& args, const IndependentToolContext& context) {
                     // The source is invoked inside the handler, not at registration, so a key or
                     // address changed between two calls is seen by the second. The context's
                     // cancel token goes on to the request.
                     return run_independent_research_tool(tool, args, (*source)(), context.cancel);
                 },
                 definition(name));
    }
}

}  // namespace qm::independent_pi
