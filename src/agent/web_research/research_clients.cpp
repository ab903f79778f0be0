// The clients of the two enhanced web research services, Exa and Firecrawl:
// one JSON request each over the keyed HTTP interface (or, for Exa without a
// key, the public MCP tools), the answer read into one result shape. Every
// failure is a code and a Chinese message that the tools hand on; no key,
// body or target URL ever goes into a message or the log.
#include <algorithm>
#include <initializer_list>
#include <variant>

#include "agent/web_research/host_resolver.h"
#include "agent/web_research/url_guard.h"
#include "agent/web_research/web_research.h"
#include "foundation/core/http.h"
#include "foundation/core/json_member.h"
#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"
#include "models/mcp_client/mcp_client.h"

namespace qm::web_research {

using core::Json;

namespace {

// 2,097,152 bytes, enforced by the HTTP client while it receives. The message for an oversized
// response spells out 2 MiB, so change both together.
constexpr uint64_t kResearchBodyCap = 2 * 1024 * 1024;
// libcurl's code for a transfer beyond the allowed size; send_research_json uses it to tell an
// oversized answer from a network failure.
constexpr int kCurlFileSizeExceeded = 63;
// Counted in Unicode scalars, not bytes: 60000 Chinese characters of three bytes each take 180,000
// bytes in UTF-8. It is sent to Exa as a request limit and also applied to page text when answers
// are read.
constexpr size_t kResearchTextCap = 60000;

std::string_view display_name(ResearchProvider provider) {
    return provider == ResearchProvider::exa ? "Exa" : "Firecrawl";
}

WebResearchError err(std::string code, std::string message) { return {std::move(code), std::move(message)}; }

// A blank text counts as absent, but a text that passes is returned with its surrounding
// whitespace. Callers that need it trimmed do so themselves, as exa_item does with the URL.
std::optional<std::string> nonblank_member(const Json& object, std::string_view key) {
    auto text = core::json_text_member(object, key);
    if (!text || core::is_blank(*text)) return std::nullopt;
    return text;
}

// Zero becomes 1 and 25 becomes 10, so an odd count is adjusted and does not fail the call.
uint32_t clamp_count(uint32_t requested) { return std::clamp<uint32_t>(requested, 1, 10); }

// One entry of an Exa answer; none without a URL. Keyless answers carry no
// highlights.
std::optional<WebResearchResult> exa_item(const Json& item, bool with_highlights) {
    auto url = nonblank_member(item, "url");
    if (!url) return std::nullopt;
    WebResearchResult r;
    r.url = std::string(core::trim_unicode_whitespace(*url));
    r.title = core::json_text_member(item, "title").value_or("未命名网页");
    r.published_date = core::json_text_member(item, "publishedDate");
    r.author = core::json_text_member(item, "author");
    // The cap holds whatever length the service sends back, since the request limit alone is not
    // relied on.
    r.text = truncate_chars(core::json_text_member(item, "text").value_or(""), kResearchTextCap).first;
    if (!with_highlights) return r;
    // A URL was found above, so the item is an object here. Entries that are not texts are skipped
    // and do not use up the limit of ten: of 12 entries with 3 numbers among them, 9 are kept.
    if (auto h = item.find("highlights"); h != item.end() && h->is_array()) {
        for (const auto& one : *h) {
            if (r.highlights.size() >= 10) break;
            if (one.is_string()) r.highlights.push_back(truncate_chars(one.get_ref<const std::string&>(), 2000).first);
        }
    }
    return r;
}

// Reads the cost either as a plain number or as an object with a total. A value of 0.005 and an
// object whose total is 0.005 both give 0.005. An object without a total stays an object, fails
// the number test and gives none, which leaves the results unaffected.
std::optional<double> exa_cost(const Json& answer) {
    auto it = answer.find("costDollars");
    if (it == answer.end()) return std::nullopt;
    const Json* cost = &*it;
    if (cost->is_object()) {
        auto total = cost->find("total");
        if (total != cost->end()) cost = &*total;
    }
    if (cost->is_number()) return cost->get<double>();
    return std::nullopt;
}

// Reads search answers and, through parse_exa_contents_response, page answers. The code
// "empty_results" is more than a label: that function turns it into "empty_content", and
// verify_exa_key takes it as proof of a working key, so renaming it here changes both.
std::expected<WebResearchResponse, WebResearchError> read_exa_answer(const Json& answer) {
    if (!answer.is_object() || !answer.contains("results") || !answer["results"].is_array()) {
        return std::unexpected(err("invalid_response", "Exa 响应缺少 results"));
    }
    WebResearchResponse response;
    response.provider = "exa";
    size_t seen = 0;
    for (const auto& item : answer["results"]) {
        // Counts the entries looked at, not those kept. If 3 of the first 10 have no URL, 7
        // results come back, even when the answer holds more entries.
        if (seen++ >= 10) break;
        if (auto r = exa_item(item, true)) response.results.push_back(std::move(*r));
    }
    if (response.results.empty()) {
        return std::unexpected(err("empty_results", "Exa 没有返回可用结果，请改写关键词或换用其他搜索工具"));
    }
    response.cost_dollars = exa_cost(answer);
    return response;
}

// The text at `path` (object members and array indexes), none when any
// step is missing or the value is not a text.
std::optional<std::string> text_at(const Json& root, std::initializer_list<std::variant<std::string_view, size_t>> path) {
    // Walks by pointer inside the given document, so no subtree is copied; only the final text is.
    // The type is checked before each step, because indexing a const JSON value of the wrong kind
    // is not allowed.
    const Json* at = &root;
    for (const auto& step : path) {
        if (const auto* key = std::get_if<std::string_view>(&step)) {
            if (!at->is_object()) return std::nullopt;
            auto it = at->find(*key);
            if (it == at->end()) return std::nullopt;
            at = &*it;
        } else {
            const size_t i = std::get<size_t>(step);
            if (!at->is_array() || at->size() <= i) return std::nullopt;
            at = &(*at)[i];
        }
    }
    if (!at->is_string()) return std::nullopt;
    return at->get<std::string>();
}

// The crawl tag in a refusal text: "CRAWL_" and the run of capital letters,
// digits and "_" after its first occurrence; none when that run is empty.
std::optional<std::string> crawl_tag(std::string_view text) {
    // Only the first occurrence is tried. "failed: CRAWL_HTTP_403, retry" gives "CRAWL_HTTP_403",
    // since the comma ends the run. The 6 is the length of "CRAWL_", and an end still at that
    // place means that nothing followed it.
    const size_t at = text.find("CRAWL_");
    if (at == std::string_view::npos) return std::nullopt;
    size_t end = at + 6;
    while (end < text.size() && ((text[end] >= 'A' && text[end] <= 'Z') || (text[end] >= '0' && text[end] <= '9') ||
                                 text[end] == '_'))
        ++end;
    if (end == at + 6) return std::nullopt;
    return std::string(text.substr(at, end - at));
}

// The text of a keyless tool's answer. A refusal of a page reading that
// names a crawl tag means the page itself could not be read.
std::expected<std::string, WebResearchError> read_exa_keyless_tool_text(const Json& result, bool crawl_tags) {
    if (result.is_object()) {
        // Only a boolean true marks a refusal. A missing flag, or one of another type, lets the
        // answer be read as an ordinary text.
        if (auto e = result.find("isError"); e != result.end() && e->is_boolean() && e->get<bool>()) {
            const auto first = text_at(result, {"structuredContent", "message"});
            // The index is written as size_t so that it selects the index alternative of the
            // variant; a plain int would need a narrowing conversion, which the variant does not
            // accept.
            const auto second = text_at(result, {"content", size_t{0}, "text"});
            if (crawl_tags) {
                // The structured message is searched before the content text, so its tag wins when
                // both carry one. A found tag replaces the service's own words with the page
                // message and gives the same code as an unreadable page in a keyed call.
                for (const auto* t : {&first, &second}) {
                    if (!*t) continue;
                    if (auto tag = crawl_tag(**t))
                        return std::unexpected(err("exa_unprocessable", unreadable_page_message(std::nullopt, *tag)));
                }
            }
            // Without a usable tag the service's wording is handed on: the structured message
            // first, then the content text, then the fixed sentence about the daily limit.
            return std::unexpected(err("keyless_unavailable",
                                       first.value_or(second.value_or(
                                           "Exa 免费额度暂不可用，可能已达当日限速，请稍后重试或配置 API Key"))));
        }
    }
    auto text = text_at(result, {"content", size_t{0}, "text"});
    if (!text) return std::unexpected(err("invalid_response", "Exa 免费额度返回内容为空"));
    return std::move(*text);
}

// Compares exactly, so "Auto" is refused. Both search functions call this before sending, and the
// keyless one then narrows the accepted mode further.
std::expected<std::string, WebResearchError> check_search_type(std::string_view type) {
    if (type != "instant" && type != "auto" && type != "deep") {
        return std::unexpected(err("invalid_args", "Exa 搜索模式无效"));
    }
    return std::string(type);
}

// Accepts 1 to 5 URLs and stops at the first one the guard refuses, so one bad address fails the
// whole call and none of the list is sent. The guard is given the client's resolver, so this step
// may wait for name lookups before the request itself starts.
std::expected<void, WebResearchError> check_contents_urls(const std::vector<std::string>& urls,
                                                          const HostResolver& resolve) {
    if (urls.empty() || urls.size() > 5) return std::unexpected(err("invalid_args", "Exa contents 每次需要 1 至 5 个 URL"));
    for (const auto& url : urls) {
        auto checked = check_public_web_url(url, resolve);
        if (!checked) return std::unexpected(err("invalid_url", checked.error().text()));
    }
    return {};
}

// One fresh session of Exa's public MCP service per call, no key.
std::expected<Json, WebResearchError> call_exa_mcp(const ResearchClient& client, std::string_view tool,
                                                   const Json& arguments, const core::CancelToken& cancel) {
    // The query part lists the tools offered in the session. Both tools that this code calls, the
    // advanced search and the page fetch, are in it; a call to a further tool would need its name
    // considered here too.
    const std::string endpoint =
        client.mcp_base_url + "/mcp?tools=web_search_exa,web_fetch_exa,web_search_advanced_exa";
    // The session belongs to this function and ends with it, so nothing carries over to the next
    // call. A failure to connect and a failed tool call share the code "keyless" and differ in the
    // message. A refusal inside a successful tool call is not seen here but in
    // read_exa_keyless_tool_text.
    auto session = mcp_client::open_mcp_http_session(endpoint, {}, {}, cancel);
    if (!session) return std::unexpected(err("keyless", "Exa 免费额度连接失败：" + session.error()));
    auto result = mcp_client::call_mcp_tool(**session, tool, arguments, cancel);
    if (!result) return std::unexpected(err("keyless", "Exa 免费额度调用失败：" + result.error()));
    return std::move(*result);
}

}  // namespace

// Cuts between Unicode scalars, so a multi-byte character is never split. The flag compares byte
// lengths: "案件材料" with a limit of 2 gives "案件" and true, with a limit of 4 the whole text and
// false.
std::pair<std::string, bool> truncate_chars(std::string_view text, size_t max_chars) {
    const std::string_view head = core::prefix_scalars(text, max_chars);
    return {std::string(head), head.size() < text.size()};
}

// Ignores ASCII case but wants the whole host, so a subdomain of it does not match. Only the
// argument is lowered, which requires the constant to be in lower case.
bool is_wechat_article_host(std::string_view host) {
    return core::ascii_lower(host) == kWeChatArticleHost;
}

// Writes the same six members for each result. An absent date or author becomes null and is not
// left out, so a reader can rely on the keys being there.
Json web_research_result_json(const WebResearchResult& r) {
    Json j = Json::object();
    j["title"] = r.title;
    j["url"] = r.url;
    j["published_date"] = r.published_date ? Json(*r.published_date) : Json(nullptr);
    j["author"] = r.author ? Json(*r.author) : Json(nullptr);
    j["text"] = r.text;
    j["highlights"] = r.highlights;
    return j;
}

Json web_research_response_json(const WebResearchResponse& response) {
    Json j = Json::object();
    j["provider"] = response.provider;
    // Set to an array before the loop, so that a response without results gives an empty list and
    // not null.
    j["results"] = Json::array();
    for (const auto& r : response.results) j["results"].push_back(web_research_result_json(r));
    j["cost_dollars"] = response.cost_dollars ? Json(*response.cost_dollars) : Json(nullptr);
    return j;
}

Json firecrawl_scrape_response_json(const FirecrawlScrapeResponse& response) {
    Json j = Json::object();
    j["provider"] = response.provider;
    j["proxy"] = response.proxy;
    j["document"] = web_research_result_json(response.document);
    j["truncated"] = response.truncated;
    return j;
}

// Gatekeeper of the search functions here. It returns the trimmed query, and callers must send
// that returned text, because the trimmed form is what the length and pattern checks looked at.
std::expected<std::string, WebResearchError> validate_research_query(std::string_view query) {
    // Compiled once, on first use. The alternatives are a run of 17 digits plus a digit or x, an
    // 11-digit number starting with 13 to 19, a user folder or drive path at the start or after
    // whitespace, and a credential word directly followed by six or more key characters. The
    // lookarounds demand the exact length: 13812345678 is caught, while the same digits inside a
    // longer number are not caught by that alternative.
    static const auto pattern = core::Regex::compile(
        R"((?i)(?:(?<![0-9])[0-9]{17}[0-9x](?![0-9x])|(?<![0-9])1[3-9][0-9]{9}(?![0-9])|(?:^|(?<=\s))(?:/Users/|/home/|[a-z]:\\)|\b(?:apikey|api_key|api-key|token|bearer|sk-)[A-Za-z0-9_.\-]{6,}))");
    const std::string trimmed(core::trim_unicode_whitespace(query));
    if (trimmed.empty()) return std::unexpected(err("invalid_query", "检索词不能为空"));
    // Counts characters and not bytes, after trimming: 500 pass and 501 are refused.
    if (core::count_scalars(trimmed) > 500) {
        return std::unexpected(err("invalid_query", "检索词超过 500 字符限制，请先匿名化并缩短"));
    }
    // A pattern that failed to compile refuses every query. Testing the pointer-like value first
    // also keeps the match from being called on nothing.
    if (!pattern || pattern->is_match(trimmed)) {
        return std::unexpected(err("sensitive_query", "检索词疑似包含身份信息、文件路径或凭据，请先匿名化"));
    }
    return trimmed;
}

// Trailing slashes are removed because request paths begin with one; otherwise the joined address
// would hold two in a row. The same is done for the MCP address, to which call_exa_mcp appends its
// own path.
std::expected<ResearchClient, WebResearchError> research_http_client(std::string base_url, ResearchProvider provider,
                                                                     HostResolver resolve_host,
                                                                     std::string exa_mcp_base_url) {
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    while (!exa_mcp_base_url.empty() && exa_mcp_base_url.back() == '/') exa_mcp_base_url.pop_back();
    // Redirects are not followed, so a 3xx answer comes back as it is and send_research_json
    // reports it as a failed request. The key header is therefore sent only to the configured
    // address.
    auto http = core::HttpClientBuilder()
                    .user_agent("QuillMark/0.5.43 network-research")
                    .timeout(std::chrono::seconds(30))
                    .redirect(core::RedirectPolicy::none())
                    .max_response_bytes(kResearchBodyCap)
                    .build();
    // A base address made of slashes alone is empty by now and is refused together with a failed
    // client build.
    if (!http || base_url.empty()) return std::unexpected(err("client", "初始化网络研究客户端失败"));
    // An empty resolver is replaced by the system one. Calling an empty std::function throws, and
    // the URL checks use this member without testing it.
    return ResearchClient{std::move(*http), std::move(base_url), std::move(exa_mcp_base_url), provider,
                          resolve_host ? std::move(resolve_host) : HostResolver(system_resolve_host)};
}

std::expected<Json, WebResearchError> post_research_json(const ResearchClient& client, std::string_view path,
                                                         const Json& body, const std::optional<std::string>& key,
                                                         const core::CancelToken& cancel) {
    return send_research_json(client, "POST", path, &body, key, cancel);
}

// Sends one request and turns the outcome into JSON or an error. Transport failures are sorted
// first, then the status, and only a 2xx body is parsed. The codes matter as much as the messages,
// since callers compare them. A null body means no content type header and an empty payload, as in
// the credit query.
std::expected<Json, WebResearchError> send_research_json(const ResearchClient& client, std::string_view method,
                                                         std::string_view path, const Json* body,
                                                         const std::optional<std::string>& key,
                                                         const core::CancelToken& cancel) {
    const std::string p(display_name(client.provider));
    auto request = core::HttpRequest::make(std::string(method), client.base_url + std::string(path),
                                           body ? core::to_json_text(*body) : std::string());
    if (body) request.header("Content-Type", "application/json");
    request.header("Accept", "application/json");
    // Exa takes the key in a header of its own, Firecrawl as a bearer token. Without a key neither
    // header is set, and that same absence later selects the keyless wording for 401, 403 and 429.
    if (key) {
        if (client.provider == ResearchProvider::exa) {
            request.header("x-api-key", *key);
        } else {
            request.header("Authorization", "Bearer " + *key);
        }
    }
    auto response = client.http.send(request, cancel);
    if (!response) {
        // Tested before the body kind, so that an oversized answer is named as such even if the
        // client also classes it as a body error.
        if (response.error().curl_code == kCurlFileSizeExceeded) {
            return std::unexpected(err("response_too_large", p + " 响应超过 2 MiB 安全限制"));
        }
        if (response.error().kind == core::HttpErrorKind::Body) {
            return std::unexpected(err("body", "读取 " + p + " 响应失败"));
        }
        return std::unexpected(err("transport", p + " 网络请求失败，请稍后重试"));
    }
    const int n = response->status;
    const std::string status = std::to_string(n);
    // With a key, the refusal points to the key. Without one there is nothing to verify again, so
    // the message suggests setting up a key or using other tools, and the code differs as well.
    if (n == 401 || n == 403) {
        if (key) return std::unexpected(err("auth", p + " 凭据无效或无权访问，请到设置中重新验证"));
        return std::unexpected(err("keyless_blocked", p + " 免费额度在当前网络被官方风控拦截（HTTP " + status +
                                                          "）；请到设置 → 外部服务中配置一个免费 API Key，或改用 "
                                                          "web_search / web_fetch"));
    }
    if (n == 402) return std::unexpected(err("credits", p + " 额度不足，请充值或改用其他检索工具"));
    // The code carries the provider's name, and the parsers return the same one when a page itself
    // cannot be read. Callers thus get one code for both ways of learning it.
    if (n == 422) {
        const std::string code = client.provider == ResearchProvider::exa ? "exa_unprocessable" : "firecrawl_unprocessable";
        return std::unexpected(err(code, p + " 无法处理目标网页或请求参数（HTTP " + status + "），请改用其他来源"));
    }
    if (n == 429) {
        if (key) return std::unexpected(err("rate_limited", p + " 请求过于频繁，请稍后重试或改用其他工具"));
        return std::unexpected(err("rate_limited", p + " 免费额度已达当日限速，请稍后重试或到设置中配置 API Key"));
    }
    // The server range must come before the general test below, which would otherwise catch it.
    // What remains there is, for example, a 302, since redirects are not followed, or a 404.
    if (n >= 500 && n <= 599) return std::unexpected(err("upstream", p + " 服务暂时不可用（HTTP " + status + "）"));
    if (n < 200 || n > 299) return std::unexpected(err("http", p + " 请求失败（HTTP " + status + "）"));
    auto parsed = core::parse_json(response->body);
    if (!parsed) return std::unexpected(err("invalid_response", p + " 响应格式无效"));
    return std::move(*parsed);
}

// Checks the query and the mode before building anything, so a refused input costs no request. The
// count is clamped and not refused. An empty domain list is sent as an empty array.
std::expected<WebResearchResponse, WebResearchError> exa_search_with_key(
    const ResearchClient& client, const std::string& key, std::string_view query, std::string_view search_type,
    uint32_t max_results, const std::vector<std::string>& domains, const core::CancelToken& cancel) {
    auto q = validate_research_query(query);
    if (!q) return std::unexpected(q.error());
    auto type = check_search_type(search_type);
    if (!type) return std::unexpected(type.error());
    Json body = Json::object();
    body["query"] = *q;
    body["type"] = *type;
    body["numResults"] = clamp_count(max_results);
    body["includeDomains"] = domains;
    // Only highlights are requested, up to 2000 characters, the same limit exa_item applies to
    // each one. The nested braces matter: a text and a value in an inner pair form an object
    // member, not an array.
    body["contents"] = Json{{"highlights", Json{{"maxCharacters", 2000}}}};
    auto answer = post_research_json(client, "/search", body, key, cancel);
    if (!answer) return std::unexpected(answer.error());
    return read_exa_answer(*answer);
}

// Same checks as the keyed search, but the request goes through an MCP tool and the answer is a
// text that itself holds JSON. Cost and highlights are not read from it.
std::expected<WebResearchResponse, WebResearchError> exa_keyless_search(const ResearchClient& client,
                                                                        std::string_view query,
                                                                        std::string_view search_type,
                                                                        uint32_t max_results,
                                                                        const std::vector<std::string>& domains,
                                                                        const core::CancelToken& cancel) {
    auto q = validate_research_query(query);
    if (!q) return std::unexpected(q.error());
    auto type = check_search_type(search_type);
    if (!type) return std::unexpected(type.error());
    Json arguments = Json::object();
    arguments["query"] = *q;
    arguments["numResults"] = clamp_count(max_results);
    // The mode is narrowed after validation: "instant" stays, while "auto" and "deep" are both
    // sent as "auto". An unknown mode has already been refused and cannot slip through as "auto".
    arguments["type"] = *type == "instant" ? "instant" : "auto";
    arguments["includeDomains"] = domains;
    auto result = call_exa_mcp(client, "web_search_advanced_exa", arguments, cancel);
    if (!result) return std::unexpected(result.error());
    return parse_exa_keyless_search_text(*result);
}

std::expected<WebResearchResponse, WebResearchError> exa_contents_with_key(const ResearchClient& client,
                                                                           const std::string& key,
                                                                           const std::vector<std::string>& urls,
                                                                           const core::CancelToken& cancel) {
    // The URLs are checked here, before the key is used, so a refused address causes no request.
    if (auto checked = check_contents_urls(urls, client.resolve_host); !checked) return std::unexpected(checked.error());
    Json body = Json::object();
    body["urls"] = urls;
    // The limit sits in an object under "text" here, while the keyless tool takes it as a plain
    // argument. Both use the cap that the parsers apply again.
    body["text"] = Json{{"maxCharacters", kResearchTextCap}};
    auto answer = post_research_json(client, "/contents", body, key, cancel);
    if (!answer) return std::unexpected(answer.error());
    return parse_exa_contents_response(*answer);
}

std::expected<WebResearchResponse, WebResearchError> exa_keyless_contents(const ResearchClient& client,
                                                                          const std::vector<std::string>& urls,
                                                                          const core::CancelToken& cancel) {
    if (auto checked = check_contents_urls(urls, client.resolve_host); !checked) return std::unexpected(checked.error());
    Json arguments = Json::object();
    arguments["urls"] = urls;
    arguments["maxCharacters"] = kResearchTextCap;
    // Calls the fetch tool, whose answer is a plain text with header lines and not JSON, hence a
    // parser of its own. That parser also looks for crawl tags in a refusal.
    auto result = call_exa_mcp(client, "web_fetch_exa", arguments, cancel);
    if (!result) return std::unexpected(result.error());
    return parse_exa_keyless_fetch_text(*result);
}

// The key may be absent; the request then goes out without authorization, and a 401, 403 or 429
// gets the keyless message.
std::expected<WebResearchResponse, WebResearchError> firecrawl_search_web(const ResearchClient& client,
                                                                          std::string_view query,
                                                                          const std::optional<std::string>& key,
                                                                          uint32_t max_results,
                                                                          const core::CancelToken& cancel) {
    auto q = validate_research_query(query);
    if (!q) return std::unexpected(q.error());
    Json body = Json::object();
    body["query"] = *q;
    body["limit"] = clamp_count(max_results);
    body["sources"] = Json::array({"web"});
    body["country"] = "CN";
    body["ignoreInvalidURLs"] = true;
    auto answer = post_research_json(client, "/v2/search", body, key, cancel);
    if (!answer) return std::unexpected(answer.error());
    return parse_firecrawl_search_response(*answer);
}

// Returns none for an entry without a text URL, and the caller skips it. The description becomes
// the one highlight, cut to 500 characters, while the page text stays empty, because a search hit
// is not a read page.
std::optional<WebResearchResult> parse_firecrawl_search_hit(const Json& item) {
    if (!item.is_object()) return std::nullopt;
    auto url = item.find("url");
    if (url == item.end() || !url->is_string()) return std::nullopt;
    WebResearchResult r;
    r.url = url->get<std::string>();
    r.title = core::json_text_member(item, "title").value_or("未命名网页");
    r.published_date = core::json_text_member(item, "publishedDate");
    r.author = core::json_text_member(item, "author");
    if (auto d = core::json_text_member(item, "description")) r.highlights.push_back(truncate_chars(*d, 500).first);
    return r;
}

// Accepts several layouts: a list under data.web, a list directly under data, a list under a
// top-level web, or a bare array. When data is itself a list it has no web member, so the list
// falls back to data.
std::expected<WebResearchResponse, WebResearchError> parse_firecrawl_search_response(const Json& answer) {
    const Json* list = &answer;
    if (answer.is_object()) {
        auto d = answer.find("data");
        // A reference into the answer and not a copy. This matters because the list pointer set
        // below is used after this block has ended.
        const Json& root = d != answer.end() ? *d : answer;
        auto own_web = answer.find("web");
        const Json* web = nullptr;
        if (root.is_object())
            if (auto w = root.find("web"); w != root.end()) web = &*w;
        // The web member inside data has priority; the top-level one is used only if that is
        // missing.
        if (!web && own_web != answer.end()) web = &*own_web;
        list = web ? web : &root;
    }
    // An empty data object ends here: it has no web member, so the list points to an object and
    // not to an array. A present but empty array passes and fails later as "empty_results".
    if (!list->is_array()) return std::unexpected(err("invalid_response", "Firecrawl 响应缺少 data.web 搜索结果"));
    WebResearchResponse response;
    response.provider = "firecrawl";
    std::size_t seen = 0;
    for (const auto& item : *list) {
        // Limits the entries looked at to ten, so skipped ones count too.
        if (seen++ >= 10) break;
        if (auto r = parse_firecrawl_search_hit(item)) response.results.push_back(std::move(*r));
    }
    if (response.results.empty()) return std::unexpected(err("empty_results", "Firecrawl 没有返回可用搜索结果"));
    return response;
}

// The entry point for callers outside this source file, since read_exa_answer has internal
// linkage.
std::expected<WebResearchResponse, WebResearchError> parse_exa_results(const Json& answer) {
    return read_exa_answer(answer);
}

// Builds the sentence for a page that could not be read. A given status always wins; the tag is
// turned into a number only when there is none. Without either, or with a tag of another form, the
// sentence carries no number.
std::string unreadable_page_message(std::optional<uint64_t> status, std::optional<std::string_view> tag) {
    if (!status && tag) {
        if (*tag == "CRAWL_NOT_FOUND") {
            status = 404;
        } else if (tag->size() == 14 && tag->starts_with("CRAWL_HTTP_") &&
                   std::all_of(tag->begin() + 11, tag->end(), [](char c) { return c >= '0' && c <= '9'; })) {
            // For "CRAWL_HTTP_403" the prefix takes 11 of the 14 characters, and the rest, "403",
            // becomes the status. The length and digit tests above guarantee three digits, so the
            // conversion cannot throw or overflow.
            status = static_cast<uint64_t>(std::stoul(std::string(tag->substr(11))));
        }
    }
    if (status == 404 || tag == "CRAWL_NOT_FOUND")
        return "目标网页打不开（" + std::to_string(status.value_or(404)) + "，页面不存在），没有可读正文";
    if (status) return "目标网页打不开（" + std::to_string(*status) + "），没有可读正文";
    return "目标网页打不开，没有可读正文";
}

// Adds two checks to the plain reading: per-page errors in "statuses", and pages without text. An
// answer without that list, or with an empty one, skips both and is read like a search answer.
std::expected<WebResearchResponse, WebResearchError> parse_exa_contents_response(const Json& answer) {
    const Json* statuses = nullptr;
    if (answer.is_object())
        if (auto it = answer.find("statuses"); it != answer.end() && it->is_array()) statuses = &*it;
    if (!statuses || statuses->empty()) return read_exa_answer(answer);
    // The first page Exa could not read decides the call.
    for (const auto& entry : *statuses) {
        // Malformed entries, and those whose status is not exactly the text "error", are passed
        // over, so they do not fail the call.
        if (!entry.is_object()) continue;
        auto st = entry.find("status");
        if (st == entry.end() || !st->is_string() || st->get_ref<const std::string&>() != "error") continue;
        std::optional<uint64_t> code;
        std::optional<std::string> tag;
        if (auto e = entry.find("error"); e != entry.end() && e->is_object()) {
            tag = core::json_text_member(*e, "tag");
            // The code is taken only as a non-negative whole number. A value such as -1 or a text
            // leaves it empty, and the tag then has to supply the number.
            if (auto h = e->find("httpStatusCode"); h != e->end()) {
                if (h->is_number_unsigned()) code = h->get<uint64_t>();
                else if (h->is_number_integer() && h->get<int64_t>() >= 0) code = static_cast<uint64_t>(h->get<int64_t>());
            }
        }
        // The tag is passed as a view of the local string, which lives until the message has been
        // built.
        return std::unexpected(err("exa_unprocessable", unreadable_page_message(code, tag)));
    }
    auto read = read_exa_answer(answer);
    const auto no_text = [] { return std::unexpected(err("empty_content", "Exa 没有返回网页正文")); };
    if (!read) {
        // The empty-result message advises other keywords, which makes no sense for a page
        // reading, so it is replaced. Other errors go back unchanged.
        if (read.error().code == "empty_results") return no_text();
        return read;
    }
    // One page with text is enough for success, and blank pages beside it stay in the results.
    // Only when all are blank does the call count as having no content.
    if (std::all_of(read->results.begin(), read->results.end(),
                    [](const WebResearchResult& r) { return core::is_blank(r.text); }))
        return no_text();
    return read;
}

// Parses in two layers: the tool result gives a text, and that text is JSON with the results.
// Crawl tags are not looked for, as a search reads no page of the caller's choice.
std::expected<WebResearchResponse, WebResearchError> parse_exa_keyless_search_text(const Json& tool_result) {
    auto text = read_exa_keyless_tool_text(tool_result, false);
    if (!text) return std::unexpected(text.error());
    auto parsed = core::parse_json(*text);
    if (!parsed) return std::unexpected(err("invalid_response", "Exa 免费额度搜索响应格式无效"));
    if (!parsed->is_object() || !parsed->contains("results") || !(*parsed)["results"].is_array())
        return std::unexpected(err("invalid_response", "Exa 免费额度响应缺少 results"));
    WebResearchResponse response;
    response.provider = "exa";
    size_t seen = 0;
    for (const auto& item : (*parsed)["results"]) {
        if (seen++ >= 10) break;
        // The flag turns highlights off for keyless entries; otherwise an entry is read as in a
        // keyed answer, including the rule that one without a URL is dropped.
        if (auto r = exa_item(item, false)) response.results.push_back(std::move(*r));
    }
    if (response.results.empty())
        return std::unexpected(err("empty_results", "Exa 免费额度没有返回可用结果，请改写关键词或配置 API Key"));
    return response;
}

// Turns the tool's whole text into a single result. The lines are views into that text, so it has
// to stay alive and unchanged until the body has been joined.
std::expected<WebResearchResponse, WebResearchError> parse_exa_keyless_fetch_text(const Json& tool_result) {
    auto text = read_exa_keyless_tool_text(tool_result, true);
    if (!text) return std::unexpected(text.error());
    // A page reads "# title" and "URL: address" lines, then the page text.
    std::vector<std::string_view> lines;
    std::string_view rest = *text;
    // The part after the last newline is kept as a line even when empty, so no text is lost and a
    // final newline survives the joining. The carriage return is removed from lines that end in a
    // newline.
    while (true) {
        const size_t nl = rest.find('\n');
        if (nl == std::string_view::npos) {
            lines.push_back(rest);
            break;
        }
        std::string_view line = rest.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        rest.remove_prefix(nl + 1);
    }
    std::string title, url;
    size_t header = 0;
    // Header lines are read only at the top and may come in either order; a repeated one replaces
    // the earlier. The first other line, even an empty one, ends the header, so later headings
    // stay in the body.
    for (; header < lines.size(); ++header) {
        const std::string_view line = lines[header];
        if (line.starts_with("# ")) {
            title = std::string(core::trim_unicode_whitespace(line.substr(2)));
        } else if (line.starts_with("URL: ")) {
            url = std::string(core::trim_unicode_whitespace(line.substr(5)));
        } else {
            break;
        }
    }
    std::string body;
    for (size_t i = header; i < lines.size(); ++i) {
        // The newline goes between lines and not before the first. For "# 标题", a URL line, an
        // empty line and "正文", the header ends at index 2 and the body is a newline followed by
        // "正文".
        if (i > header) body += '\n';
        body += lines[i];
    }
    body = truncate_chars(body, kResearchTextCap).first;
    if (core::is_blank(body)) return std::unexpected(err("empty_content", "Exa 免费额度没有返回网页正文"));
    WebResearchResponse response;
    response.provider = "exa";
    WebResearchResult page;
    // The title may be missing and gets the usual placeholder. A missing URL line leaves the
    // address empty and is no error, since the text is what the caller asked for.
    page.title = title.empty() ? "未命名网页" : std::move(title);
    page.url = std::move(url);
    page.text = std::move(body);
    response.results.push_back(std::move(page));
    return response;
}

// Checks the address and the proxy mode first, then asks for the page as Markdown. The guard's
// result serves only as a verdict: the address is sent as the caller wrote it.
std::expected<FirecrawlScrapeResponse, WebResearchError> firecrawl_scrape_page(const ResearchClient& client,
                                                                               std::string_view url,
                                                                               std::string_view proxy,
                                                                               const std::optional<std::string>& key,
                                                                               const core::CancelToken& cancel,
                                                                               bool from_mainland) {
    auto checked = check_public_web_url(url, client.resolve_host);
    if (!checked) return std::unexpected(err("invalid_url", checked.error().text()));
    if (proxy != "auto" && proxy != "basic" && proxy != "enhanced") {
        return std::unexpected(err("invalid_args", "Firecrawl proxy 只支持 auto、basic、enhanced"));
    }
    Json body = Json::object();
    body["url"] = std::string(url);
    body["formats"] = Json::array({"markdown"});
    body["proxy"] = std::string(proxy);
    body["onlyMainContent"] = true;
    // The wait is added for the enhanced mode alone. The location below also applies when the
    // caller sets from_mainland, so "basic" with that flag sends a location but no wait.
    if (proxy == "enhanced") body["waitFor"] = 3000;
    if (proxy == "enhanced" || from_mainland)
        body["location"] = Json{{"country", "CN"}, {"languages", Json::array({"zh-CN"})}};
    auto answer = post_research_json(client, "/v2/scrape", body, key, cancel);
    if (!answer) return std::unexpected(answer.error());
    // The proxy name is passed along because the response repeats the requested mode; it is not
    // read from the answer.
    return parse_firecrawl_scrape_response(*answer, proxy);
}

std::expected<FirecrawlScrapeResponse, WebResearchError> parse_firecrawl_scrape_response(const Json& answer,
                                                                                         std::string_view proxy) {
    // Stands in for missing metadata, so the lookups below need no null test. It has to live as
    // long as the pointer that may refer to it, hence its place at the top of the function.
    const Json empty = Json::object();
    const Json* root = &answer;
    if (answer.is_object())
        if (auto d = answer.find("data"); d != answer.end()) root = &*d;
    const Json* meta = &empty;
    if (root->is_object())
        if (auto m = root->find("metadata"); m != root->end() && m->is_object()) meta = &*m;
    // The page Firecrawl reached may itself be an error page: its text is
    // no page text.
    if (auto sc = meta->find("statusCode"); sc != meta->end() && sc->is_number_integer()) {
        // The unsigned test comes first: a number beyond the signed range, read as signed, could
        // appear negative and be ignored.
        const bool non_negative = sc->is_number_unsigned() || sc->get<int64_t>() >= 0;
        // A status of 200 or 304 goes on and 404 is refused, although the service itself answered
        // with success. A negative one is ignored.
        if (non_negative && sc->get<uint64_t>() > 399) {
            std::string message = "目标网页返回 " + std::to_string(sc->get<uint64_t>());
            // The reason is added in brackets only when it is not blank, as in "目标网页返回 404（Not
            // Found），没有可读正文".
            if (auto e = nonblank_member(*meta, "error"))
                message += "（" + std::string(core::trim_unicode_whitespace(*e)) + "），没有可读正文";
            else
                message += "，没有可读正文";
            return std::unexpected(err("firecrawl_unprocessable", std::move(message)));
        }
    }
    auto markdown = nonblank_member(*root, "markdown");
    if (!markdown) return std::unexpected(err("empty_content", "Firecrawl 没有返回网页正文"));
    FirecrawlScrapeResponse response;
    response.provider = "firecrawl";
    response.proxy = std::string(proxy);
    // The flag tells the caller that text was dropped. A page of exactly 60000 characters is
    // complete and leaves it false.
    auto [text, cut] = truncate_chars(*markdown, kResearchTextCap);
    response.document.text = std::move(text);
    response.truncated = cut;
    response.document.title = core::json_text_member(*meta, "title").value_or("未命名网页");
    // A member that is present decides, even when it is not a text.
    if (meta->contains("sourceURL")) {
        response.document.url = core::json_text_member(*meta, "sourceURL").value_or("");
    } else {
        response.document.url = core::json_text_member(*meta, "url").value_or("");
    }
    // Presence decides here as well: a null publishedTime gives no date, even when publishedDate
    // holds one. The author follows the same rule, with the site name as the substitute for an
    // absent member.
    response.document.published_date = meta->contains("publishedTime") ? core::json_text_member(*meta, "publishedTime")
                                                                       : core::json_text_member(*meta, "publishedDate");
    response.document.author = meta->contains("author") ? core::json_text_member(*meta, "author")
                                                        : core::json_text_member(*meta, "ogSiteName");
    return response;
}

// Lists the tools to leave out, grouped by service. With both services available the list is
// empty; with neither it holds the Exa names first, then the Firecrawl ones.
std::vector<std::string> unavailable_web_research_tools(bool exa_available, bool firecrawl_available) {
    std::vector<std::string> names;
    if (!exa_available) names.insert(names.end(), {"exa_search", "exa_contents", "exa_find_similar"});
    if (!firecrawl_available) names.insert(names.end(), {"firecrawl_search", "firecrawl_scrape"});
    return names;
}

// ---------------------------------------------------------------- key checks

namespace {

// Gives a value only for whole numbers from zero up. A negative number, a fraction or a number
// written as a text counts as absent, so it is never rounded or converted.
std::optional<uint64_t> non_negative(const Json& object, std::string_view name) {
    auto it = object.find(name);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
    return std::nullopt;
}

// Turns an absent value into null, so the usage JSON keeps the same keys whichever figures the
// service supplied.
Json optional_json(const std::optional<uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Json firecrawl_credit_usage_json(const FirecrawlCreditUsage& u) {
    Json out = Json::object();
    out["plan_credits"] = optional_json(u.plan_credits);
    out["total_credits"] = optional_json(u.total_credits);
    out["used_credits"] = optional_json(u.used_credits);
    // Written without the null helper: the parser refuses an answer that lacks this figure, so it
    // always has a value there.
    out["remaining_credits"] = u.remaining_credits;
    out["billing_period_start"] = optional_json(u.billing_period_start);
    out["billing_period_end"] = optional_json(u.billing_period_end);
    return out;
}

std::expected<FirecrawlCreditUsage, WebResearchError> parse_firecrawl_credit_usage(const Json& answer) {
    const Json* root = &answer;
    if (answer.is_object()) {
        if (auto it = answer.find("data"); it != answer.end()) root = &*it;
    }
    // One error serves both an answer of the wrong shape and one without a usable remaining
    // figure.
    auto missing = [] { return std::unexpected(err("invalid_response", "Firecrawl 响应缺少 remainingCredits")); };
    if (!root->is_object()) return missing();
    auto remaining = non_negative(*root, "remainingCredits");
    // Tests presence, not size: a remaining balance of 0 is a valid answer and passes. The other
    // figures and dates may be absent without failing the call.
    if (!remaining) return missing();
    FirecrawlCreditUsage u;
    u.remaining_credits = *remaining;
    u.plan_credits = non_negative(*root, "planCredits");
    u.total_credits = non_negative(*root, "totalCredits");
    u.used_credits = non_negative(*root, "usedCredits");
    u.billing_period_start = core::json_text_member(*root, "billingPeriodStart");
    u.billing_period_end = core::json_text_member(*root, "billingPeriodEnd");
    return u;
}

std::expected<FirecrawlCreditUsage, WebResearchError> fetch_firecrawl_credit_usage(const ResearchClient& client,
                                                                                   const std::string& key,
                                                                                   const core::CancelToken& cancel) {
    // The null body makes this a request without payload. A wrong key already fails in the sender
    // as "auth", before any parsing.
    auto answer = send_research_json(client, "GET", "/v2/team/credit-usage", nullptr, key, cancel);
    if (!answer) return std::unexpected(answer.error());
    return parse_firecrawl_credit_usage(*answer);
}

// Proves the key with a real search for a fixed query and a single result, so it uses some of the
// account's quota. A rate limit or a network failure also returns an error, which therefore need
// not mean that the key is wrong.
std::expected<void, WebResearchError> verify_exa_key(const ResearchClient& client, const std::string& key,
                                                     const core::CancelToken& cancel) {
    auto found = exa_search_with_key(client, key, "中华人民共和国最高人民法院", "instant", 1, {}, cancel);
    // Any answer proves the key, an empty one too.
    if (!found && found.error().code != "empty_results") return std::unexpected(found.error());
    return {};
}

Json research_key_verification_json(const ResearchKeyVerification& v) {
    Json out = Json::object();
    out["provider"] = v.provider == ResearchProvider::exa ? "exa" : "firecrawl";
    out["ok"] = v.ok;
    out["verified_at"] = v.verified_at;
    out["credit_usage"] = v.credit_usage ? firecrawl_credit_usage_json(*v.credit_usage) : Json(nullptr);
    out["message"] = v.message;
    return out;
}

// Builds a client for the one check and hands on only the message of a failure, not its code. Exa
// is tested by a search, Firecrawl by its credit query, which also supplies the usage shown to the
// user.
std::expected<ResearchKeyVerification, std::string> verify_research_service_key(const WebResearchConfig& config,
                                                                                ResearchProvider provider,
                                                                                const std::string& key,
                                                                                const core::Clock& clock) {
    const bool exa = provider == ResearchProvider::exa;
    auto client = research_http_client(exa ? config.exa_api_base_url : config.firecrawl_api_base_url, provider,
                                       config.resolve_host);
    if (!client) return std::unexpected(client.error().message);
    ResearchKeyVerification v;
    v.provider = provider;
    if (exa) {
        // This check cannot be cancelled by the caller; the client's 30-second timeout limits the
        // wait.
        if (auto checked = verify_exa_key(*client, key, core::CancelToken::never()); !checked) {
            return std::unexpected(checked.error().message);
        }
        v.message = "Exa API Key 验证成功；本次验证会产生极少量搜索用量";
    } else {
        auto usage = fetch_firecrawl_credit_usage(*client, key, core::CancelToken::never());
        if (!usage) return std::unexpected(usage.error().message);
        v.credit_usage = std::move(*usage);
        v.message = "Firecrawl API Key 与额度接口验证成功";
    }
    // Read after the check has succeeded, so the time marks its end and not its start.
    v.verified_at = core::format_rfc3339(clock.now());
    return v;
}

}  // namespace qm::web_research
