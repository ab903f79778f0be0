/*
 * Builds the manifests of two web research connectors and adjusts the arguments of calls to their
 * tools. Both manifest functions compose their input schemas from the same small helpers and give
 * each tool the same effects. The manifests only declare the WeChat flag;
 * normalize_network_research_arguments carries out what its descriptions promise, with
 * is_wechat_article_url as the test for scrapes. No state is kept between calls.
 */
#include "models/connectors/network_research.h"

#include <algorithm>

#include "foundation/core/http.h"

namespace qm::connectors {

namespace {

// Paid usage is not among these effects, so registration accepts the tools only with a free cost
// model or with none.
constexpr ToolEffects kEffects = effect::network_egress | effect::uses_credential;

Json text_schema() { return Json{{"minLength", 1}, {"type", "string"}}; }
Json count_schema() { return Json{{"maximum", 10}, {"minimum", 1}, {"type", "integer"}}; }

// Registration refuses an input schema that leaves additionalProperties open, so it is set to
// false here. Each name in `required` must also be a key of `properties`, because
// check_tool_schema refuses an undeclared required field.
Json closed(Json properties, std::initializer_list<std::string_view> required) {
    Json req = Json::array();
    for (auto r : required) req.push_back(std::string(r));
    return Json{{"additionalProperties", false}, {"properties", std::move(properties)}, {"required", std::move(req)}, {"type", "object"}};
}

ConnectorTool tool(std::string_view id, std::string_view name, std::string_view description, Json schema) {
    return build_free_summary_tool(id, name, description, kEffects, std::move(schema));
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    // The sizes are compared first, which keeps std::equal from reading past the end of `b`.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values other than EOF, so each char is
               // made unsigned first.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

ConnectorManifest exa_connector_manifest() {
    const std::string host(kWeChatArticleHost);
    Json search = Json::object();
    search["query"] = text_schema();
    search["search_type"] = Json{{"enum", Json::array({"auto", "instant", "deep"})}, {"type", "string"}};
    search["max_results"] = count_schema();
    search["include_domains"] = Json{{"items", text_schema()}, {"maxItems", 10}, {"type", "array"}};
    search["wechat_article_research"] =
        Json{{"description", "Host 合同标记；为 true 时强制仅检索 " + host}, {"type", "boolean"}};
    std::vector<ConnectorTool> tools;
    tools.push_back(tool("exa_search", "Exa 搜索", "使用 Exa API 搜索公开网页。", closed(search, {"query"})));
    tools.push_back(tool("exa_contents", "Exa 正文读取", "使用 Exa API 读取指定公开 URL 的正文。",
                         closed(Json{{"url", text_schema()}}, {"url"})));
    tools.push_back(tool("exa_find_similar", "Exa 相似页面", "使用 Exa API 查找与指定公开 URL 相似的页面。",
                         closed(Json{{"max_results", count_schema()}, {"url", text_schema()}}, {"url"})));
    return build_builtin_connector_manifest(kExaConnectorId, "Exa 研究检索", std::move(tools),
                                            {credential_requirement("research.exa")}, std::nullopt);
}

ConnectorManifest firecrawl_connector_manifest() {
    const std::string host(kWeChatArticleHost);
    Json scrape = Json::object();
    scrape["url"] = text_schema();
    scrape["proxy"] = Json{{"enum", Json::array({"auto", "basic", "enhanced"})}, {"type", "string"}};
    scrape["wechat_article_research"] = Json{
        {"description", "Host 合同标记；为 true 时 URL 必须精确属于 " + host + "，并强制 enhanced proxy"},
        {"type", "boolean"}};
    std::vector<ConnectorTool> tools;
    tools.push_back(tool("firecrawl_search", "Firecrawl 搜索", "使用 Firecrawl API 搜索公开网页。",
                         closed(Json{{"max_results", count_schema()}, {"query", text_schema()}}, {"query"})));
    tools.push_back(tool("firecrawl_scrape", "Firecrawl 正文抓取",
                         "使用 Firecrawl 抓取正文；微信公众号按 0.4 行为使用 enhanced proxy。", closed(scrape, {"url"})));
    return build_builtin_connector_manifest(kFirecrawlConnectorId, "Firecrawl 网页研究", std::move(tools),
                                            {credential_requirement("research.firecrawl")}, std::nullopt);
}

bool is_wechat_article_url(std::string_view url) {
    const auto shape = core::parse_url_shape(url);
    // Only the host is compared; scheme, port and path do not matter.
    return shape && !shape->host.empty() && ascii_iequal(shape->host, kWeChatArticleHost);
}

std::expected<Json, std::string> normalize_network_research_arguments(std::string_view tool_id, const Json& arguments) {
    if (!arguments.is_object()) return std::unexpected(std::string("network_input_invalid"));
    auto flag_it = arguments.find("wechat_article_research");
    // Only JSON true switches the flag on; the text "true" counts as off and raises no error. The
    // type is tested before get<bool>(), which throws on a value that is not a boolean.
    const bool flag = flag_it != arguments.end() && flag_it->is_boolean() && flag_it->get<bool>();
    Json out = arguments;
    if (tool_id == "firecrawl_scrape") {
        auto url = arguments.find("url");
        if (url == arguments.end() || !url->is_string()) return std::unexpected(std::string("network_input_invalid"));
        const bool wechat = is_wechat_article_url(url->get_ref<const std::string&>());
        if (flag && !wechat) return std::unexpected(std::string("wechat_article_host_required"));
        // This depends on the URL alone, with or without the flag, and overwrites the caller's
        // choice: an article URL sent with "basic" leaves with "enhanced".
        if (wechat) out["proxy"] = "enhanced";
        return out;
    }
    // The caller's list is replaced, not extended: ["a.cn"] becomes ["mp.weixin.qq.com"]. Without
    // the flag the list stays as given.
    if (tool_id == "exa_search" && flag) out["include_domains"] = Json::array({std::string(kWeChatArticleHost)});
    return out;
}

}  // namespace qm::connectors
