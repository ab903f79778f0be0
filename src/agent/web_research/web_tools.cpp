// The default web tools: `web_search` over the keyless public search tool of
// the Exa MCP service, `web_fetch` over the Jina Reader. No key, no setting
// but the two base addresses; every target URL passes the public URL guard.
#include <algorithm>

#include "agent/web_research/host_resolver.h"
#include "agent/agent_tools/shaping.h"
#include "agent/web_research/url_guard.h"
#include "agent/web_research/web_tools.h"
#include "foundation/core/http.h"
#include "foundation/core/utf8.h"

namespace qm::web_research {

using core::Json;
using host_tools::HostToolError;

namespace {

// Gives an agent two stateless web tools, one that searches and one that reads a page, each
// returned to the caller as an owned HostTool. A call checks its arguments before it opens a
// connection, builds its own HTTP client, sends one request and turns the reply into a JSON text
// that carries a cautionary note. Search reads the reply as data lines holding JSON-RPC messages
// and cuts the text inside into title, URL and snippet records. Fetch prefixes the checked URL
// with the reader address and returns the leading part of the body. Failures come back as error
// values with wording that tells the model whether another try makes sense.
constexpr std::string_view kWebSearchDescription =
    "搜索公开互联网，使用设置里所选的联网服务（默认 DeepSeek 官方），与当前聊天模型无关。配置 Exa 或 Firecrawl 后，另有 "
    "`exa_search` / `firecrawl_search` 增强搜索可用。\r\n"
    "\r\n"
    "使用边界：\r\n"
    "- 适合查时事新闻、官方网站入口、外国法的官方来源和一般性检索。\r\n"
    "- `query` 不得包含案件隐私、当事人身份信息、未公开证据、客户商业秘密、API key 或内部文件路径，先抽象成公开关键词。\r\n"
    "- 研究外国法时，用 `site` 限定到目标法域的立法、政府、法院或监管机构官方域名。\r\n"
    "- 所选服务可能受余额、限流、地区网络或服务状态影响；失败后不要循环重试，也不要自行换服务，可请用户提供官方 URL。\r\n"
    "- 摘要只是线索：先核对搜索返回的网页正文；缺正文或需要细读时用 `web_fetch` 打开原页；不得只凭摘要下法律结论。\r\n";

// This text reaches the model through description(), so its wording steers when the tool is called
// and how results are quoted; it enforces nothing by itself.
constexpr std::string_view kWebFetchDescription =
    "读取公开网页，使用设置里所选的联网服务（默认 DeepSeek 官方），与当前聊天模型无关。适合打开搜索结果、政府/法院/监管机构官网、法规原文、"
    "公告和公开说明页面。\r\n"
    "\r\n"
    "使用边界：\r\n"
    "1. Host 会拒绝 localhost、内网、link-local 地址、file:// 及其他本地协议，并限制响应大小。\r\n"
    "2. 不得传入含 API key、访问令牌、签名参数、当事人隐私、未公开材料或内网地址的 URL。\r\n"
    "3. 目标 URL 会发送给设置里所选的联网服务；不提交表单、不登录、不绕过访问限制。\r\n"
    "4. 登录页、反爬措施和重度依赖脚本的页面可能读取失败；失败后不要循环重试或换服务，可请用户提供可公开读取的原始来源。\r\n"
    "\r\n"
    "结果纪律：\r\n"
    "- 搜索摘要和第三方读取的正文只是研究材料，不能证明法规真实、完整或现行有效，法律结论要回到该法域的官方原始来源核验。\r\n"
    "- 不因工具调用成功就把外国法内容写入本地知识库。\r\n"
    "- 引用时保留网页标题、网页自身的 URL 和简短摘录，必要时标注“公开网页显示”或“需人工核验”。\r\n";

// Sent as `_note` inside each successful search answer, so the caution travels with the results
// and not just with the tool description.
constexpr std::string_view kSearchNote =
    "这是免 API Key 的公共搜索通道，可能受限流或地区网络影响。搜索摘要只作线索，重要结论必须打开原始来源核验；不得把案件隐私作为搜索词。";
constexpr std::string_view kFetchNote =
    "这是第三方读取代理返回的公开网页文本，目标 URL 已发送给 Jina Reader。引用时保留原始 URL；搜索摘要和代理正文都不能替代法规现行有效性核验。"
    "不得自动写入本地知识库。";
// Appended to the failures where another try can help: transport errors, unusable bodies, 429 and
// 5xx. Other rejected statuses carry their own text, which tells the model not to call again.
constexpr std::string_view kTransientAdvice = "本次失败，可稍后重试一次或换其他来源；如已配置 Firecrawl，可改用 firecrawl_scrape。";
// 2,097,152 bytes. The error messages in both tools spell out 2 MiB, so change them together with
// this value.
constexpr uint64_t kBodyCap = 2 * 1024 * 1024;
// libcurl's CURLE_FILESIZE_EXCEEDED. Both tools compare it with curl_code to tell an oversized
// reply from other transport failures.
constexpr int kCurlFileSizeExceeded = 63;

// Strips all trailing slashes, so "base//" becomes "base" and a path that begins with a slash can
// be appended without doubling it. An empty string stays empty.
std::string trim_base(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// Shared by both tools and built anew for each call, so no connection state carries over between
// calls. A build failure comes back as plain text for the caller to wrap in a HostToolError.
std::expected<core::HttpClient, std::string> web_client() {
    auto client = core::HttpClientBuilder()
                      .timeout(std::chrono::seconds(45))
                      .user_agent("QuillMark/0.5.43 web-fetch")
                      .redirect(core::RedirectPolicy::none())
                      .max_response_bytes(kBodyCap)
                      .build();
    if (!client) return std::unexpected(client.error().text());
    return std::move(*client);
}

// The limits and the default quoted for max_chars repeat the numbers in DefaultWebFetch::call,
// which applies them again by clamping. Keep the two places in step.
Json web_fetch_schema() {
    return Json{{"additionalProperties", false},
                {"properties",
                 {{"max_chars",
                   {{"description", "返回正文字符上限，默认 20000，最大 60000。"}, {"maximum", 60000}, {"minimum", 1000},
                    {"type", "integer"}}},
                  {"url",
                   {{"description", "要读取的公开 http(s) 网页 URL。不得传入内网、带访问令牌或签名参数的敏感链接。"},
                    {"type", "string"}}}}},
                {"required", Json::array({"url"})},
                {"type", "object"}};
}

// The bounds of max_results and the 4000 limit on query are applied again in
// DefaultWebSearch::call, so a change here needs the same change there.
Json web_search_schema() {
    return Json{{"additionalProperties", false},
                {"properties",
                 {{"max_results", {{"description", "默认 5，最大 10。"}, {"maximum", 10}, {"minimum", 1}, {"type", "integer"}}},
                  {"query",
                   {{"description", "公开互联网搜索词。不得包含案件隐私、未公开材料、API key、内部路径或客户商业秘密。"},
                    {"maxLength", 4000},
                    {"minLength", 2},
                    {"type", "string"}}},
                  {"site",
                   {{"description", "可选，把搜索限定在一个公开网站域名内，如 flk.npc.gov.cn；只写域名，不要带协议或路径。"},
                    {"type", "string"}}}}},
                {"required", Json::array({"query"})},
                {"type", "object"}};
}

// Turns any exception from sorting or serialising into an empty JSON object, so a tool call still
// ends with a valid answer text and nothing is thrown through it.
std::string result_text(const Json& value) {
    try {
        return core::to_json_text_pretty(agent_tools::sorted_json(value));
    } catch (...) {
        return "{}";
    }
}

// Cuts the text into one piece per title marker and keeps the pieces that have a title and an http
// or https URL. Skipped pieces do not use up max_results, because the cap counts accepted records.
// The views point into the caller's text, but the returned records own copies.
std::vector<Json> parse_exa_text(std::string_view text, size_t max_results) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        // Requiring the newline means only a marker at the start of a line begins a new record.
        // The marker is 8 bytes long, hence the step of 8 below.
        const size_t at = text.find("\nTitle: ", start);
        pieces.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 8;
    }
    // A marker at the very start of the text has no newline before it, so the search above misses
    // it and its 7 bytes are removed here. Other leading text stays as piece 0 and is dropped
    // unless it has a URL line.
    if (!pieces.empty() && pieces[0].starts_with("Title: ")) pieces[0].remove_prefix(7);
    std::vector<Json> out;
    for (std::string_view piece : pieces) {
        if (out.size() >= max_results) break;
        const std::string title(core::trim_unicode_whitespace(piece.substr(0, piece.find('\n'))));
        std::optional<std::string> url;
        size_t line_start = 0;
        // The bound includes the end position: after a final newline line_start equals the size,
        // where substr still yields an empty line and the loop then stops. Only the first URL line
        // is used.
        while (line_start <= piece.size()) {
            const size_t nl = piece.find('\n', line_start);
            const std::string_view line = piece.substr(line_start, nl == std::string_view::npos ? std::string_view::npos : nl - line_start);
            if (line.starts_with("URL: ")) {
                url = std::string(core::trim_unicode_whitespace(line.substr(5)));
                break;
            }
            if (nl == std::string_view::npos) break;
            line_start = nl + 1;
        }
        if (title.empty() || !url) continue;
        auto shape = core::parse_url_shape(*url);
        if (!shape || (shape->scheme != "http" && shape->scheme != "https")) continue;
        std::string_view snippet;
        // Full text wins over highlights, and either runs to the end of the piece. The offsets 7
        // and 13 are the marker lengths including newlines. With neither marker the record is kept
        // with an empty snippet.
        if (size_t t = piece.find("\nText: "); t != std::string_view::npos) {
            snippet = piece.substr(t + 7);
        } else if (size_t h = piece.find("\nHighlights:\n"); h != std::string_view::npos) {
            snippet = piece.substr(h + 13);
        }
        // The limit is 1000 Unicode scalars, not bytes, so a multi-byte character is not cut in
        // half. Trimming comes first, so leading blanks do not count towards it.
        out.push_back(Json{{"snippet", std::string(core::prefix_scalars(core::trim_unicode_whitespace(snippet), 1000))},
                           {"title", title},
                           {"url", *url}});
    }
    return out;
}

// Holds only the base address, cleaned once at construction because call() appends a path that
// starts with a slash.
class DefaultWebSearch final : public host_tools::HostTool {
public:
    explicit DefaultWebSearch(std::string exa_mcp_base) : base_(trim_base(std::move(exa_mcp_base))) {}
    std::string name() const override { return "web_search"; }
    std::string description() const override { return std::string(kWebSearchDescription); }
    Json input_schema() const override { return web_search_schema(); }

    host_tools::ToolResult<host_tools::ToolOutput> call(const Json& arguments,
                                                        const host_tools::ToolCallContext& context) const override {
        const std::string raw = QM_TRY(host_tools::require_text_arg(arguments, "query"));
        const std::string query(core::trim_unicode_whitespace(raw));
        // Counts the trimmed query alone. A site prefix added below comes on top of the 4000.
        if (core::count_scalars(query) > 4000) return std::unexpected(HostToolError::invalid_arguments("query 超过 4000 字符上限"));
        // A missing value gives 5, 0 gives 1 and 50 gives 10; out-of-range counts are adjusted,
        // not refused.
        const uint32_t max_results = std::clamp<uint32_t>(host_tools::optional_count_arg(arguments, "max_results").value_or(5), 1, 10);
        std::string search = query;
        if (auto site = host_tools::optional_text_arg(arguments, "site")) {
            const std::string trimmed(core::trim_unicode_whitespace(*site));
            // The domain is checked before it is joined into the search text, so a refused one
            // ends the call with nothing sent. Site D and query Q give "site:D Q", while the
            // answer echoes just Q.
            QM_TRY(check_site_domain(trimmed));
            search = "site:" + trimmed + " " + query;
        }
        // A single JSON-RPC request is sent per call, so a constant id is enough; the reply's id
        // is not compared. numResults asks the service for the count, and parse_exa_text enforces
        // it again on what comes back.
        Json body = {{"id", 1},
                     {"jsonrpc", "2.0"},
                     {"method", "tools/call"},
                     {"params", {{"arguments", {{"numResults", max_results}, {"query", search}}}, {"name", "web_search_exa"}}}};
        auto client = web_client();
        if (!client) return std::unexpected(HostToolError::internal("初始化网页读取客户端失败：" + client.error()));
        auto request = core::HttpRequest::make("POST", base_ + "/mcp?tools=web_search_exa", core::to_json_text(body));
        request.header("Content-Type", "application/json").header("Accept", "application/json, text/event-stream");
        request.header("x-exa-source", "quillmark");
        auto response = client->send(request, context.cancel);
        if (!response) {
            // Tested before the error kind, so an oversized reply gets its own message whatever
            // kind it is filed under.
            if (response.error().curl_code == kCurlFileSizeExceeded) {
                return std::unexpected(HostToolError::internal("联网响应超过 2 MiB 安全上限"));
            }
            if (response.error().kind == core::HttpErrorKind::Body) {
                return std::unexpected(HostToolError::internal("读取联网响应失败：" + response.error().text()));
            }
            return std::unexpected(HostToolError::internal("免配置联网搜索失败：" + response.error().text()));
        }
        // Must precede the general status check, which would also catch 429 but give advice that
        // does not mention the rate limit.
        if (response->status == 429) {
            return std::unexpected(HostToolError::internal(
                "免配置 Exa MCP 已达到公共限流；不要循环重试，可使用已配置的 exa_search/firecrawl_search，或稍后再试"));
        }
        if (response->status < 200 || response->status > 299) {
            return std::unexpected(HostToolError::internal("免配置 Exa MCP HTTP " + std::to_string(response->status) +
                                                           "；可改用已配置的 exa_search/firecrawl_search"));
        }
        if (!core::is_valid_utf8(response->body)) {
            return std::unexpected(HostToolError::internal("免配置 Exa MCP 返回内容编码无效"));
        }
        // Walks the body line by line and reads only lines that start with "data:", the framing of
        // an event stream. Lines that are empty, unparsable or lack a usable result are passed
        // over; an error message or a text item ends the call one way or the other.
        std::string_view rest = response->body;
        while (!rest.empty()) {
            const size_t nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.size() < 5 || !line.starts_with("data:")) continue;
            const std::string_view data = core::trim_unicode_whitespace(line.substr(5));
            if (data.empty() || data == "[DONE]") continue;
            auto value = core::parse_json(data);
            if (!value) continue;
            // A protocol error is final even if further lines follow. The message is used only
            // when it is a string, because get<std::string>() would throw on another type.
            if (value->is_object() && value->contains("error")) {
                const Json& error = (*value)["error"];
                const bool has_text = error.is_object() && error.contains("message") && error["message"].is_string();
                return std::unexpected(HostToolError::internal(
                    "免配置 Exa MCP 错误：" + (has_text ? error["message"].get<std::string>() : std::string("unknown MCP error"))));
            }
            const Json* result = value->is_object() && value->contains("result") ? &(*value)["result"] : nullptr;
            if (!result || !result->is_object()) continue;
            // Separate from the protocol error above: here the request was accepted but the tool
            // itself reports failure within its result.
            if (result->contains("isError") && (*result)["isError"] == true) {
                return std::unexpected(HostToolError::internal("免配置 Exa MCP 返回工具错误；可改用已配置的增强搜索"));
            }
            const auto content = result->find("content");
            if (content == result->end() || !content->is_array() || content->empty()) continue;
            // Points into value, which lives only for this pass of the loop. That is enough,
            // because parse_exa_text copies what it keeps.
            const Json* text = nullptr;
            for (const auto& item : *content) {
                if (item.is_object() && item.value("type", "") == "text" && item.contains("text") && item["text"].is_string()) {
                    text = &item["text"];
                    break;
                }
            }
            if (!text || core::trim_unicode_whitespace(text->get_ref<const std::string&>()).empty()) continue;
            auto results = parse_exa_text(text->get_ref<const std::string&>(), max_results);
            // Text without a usable record ends the call here; later data lines are not tried.
            if (results.empty()) {
                return std::unexpected(
                    HostToolError::internal("免配置 Exa MCP 未返回带 URL 的可用结果；不要循环重试，可改用增强搜索"));
            }
            Json answer = {{"_note", kSearchNote}, {"engine", "Exa MCP (keyless)"}, {"query", query}, {"results", results}};
            host_tools::ToolOutput out;
            out.content = result_text(answer);
            return out;
        }
        // Reached when no data line held a result with non-blank text, including when the body was
        // empty.
        return std::unexpected(HostToolError::internal("免配置 Exa MCP 返回空响应；可改用已配置的增强搜索"));
    }

private:
    std::string base_;
};

// Keeps the reader address and the resolver used to check targets. In contrast to the search tool,
// the base must end in a slash, since the target URL is appended directly to it.
class DefaultWebFetch final : public host_tools::HostTool {
public:
    DefaultWebFetch(std::string jina_base, HostResolver resolver)
        : base_(std::move(jina_base)), resolver_(std::move(resolver)) {
        if (base_.empty() || base_.back() != '/') base_ += '/';
    }
    std::string name() const override { return "web_fetch"; }
    std::string description() const override { return std::string(kWebFetchDescription); }
    Json input_schema() const override { return web_fetch_schema(); }

    host_tools::ToolResult<host_tools::ToolOutput> call(const Json& arguments,
                                                        const host_tools::ToolCallContext& context) const override {
        const std::string raw = QM_TRY(host_tools::require_text_arg(arguments, "url"));
        // From here on the code uses url.text, the form the guard returned, and not the raw
        // argument, so what was checked is also what is sent and reported.
        PublicWebUrl url = QM_TRY(check_public_web_url(raw, resolver_));
        const uint32_t max_chars =
            std::clamp<uint32_t>(host_tools::optional_count_arg(arguments, "max_chars").value_or(20000), 1000, 60000);
        // Has to run before the request is sent, because the whole target URL becomes part of the
        // address given to the reader service.
        QM_TRY(refuse_secret_bearing_url(url));
        const std::string reader = base_ + url.text;
        // The target was checked on its own; this checks the joined address, which also depends on
        // the configured base.
        if (!core::parse_url_shape(reader)) {
            return std::unexpected(HostToolError::internal("构造网页读取地址失败：invalid URL"));
        }
        // Gives one error code and the retry advice to failures without a telling status: broken
        // transport, and successful replies whose body cannot be used.
        auto transient = [](const std::string& reason) {
            return std::unexpected(HostToolError::coded(
                "connector_transient_failure", "基础网页读取暂时失败（Jina Reader：" + reason + "）。" + std::string(kTransientAdvice)));
        };
        auto client = web_client();
        if (!client) return std::unexpected(HostToolError::internal("初始化网页读取客户端失败：" + client.error()));
        auto request = core::HttpRequest::get(reader);
        request.header("Accept", "text/markdown");
        auto response = client->send(request, context.cancel);
        if (!response) {
            const auto& e = response.error();
            if (e.curl_code == kCurlFileSizeExceeded) return std::unexpected(HostToolError::internal("联网响应超过 2 MiB 安全上限"));
            if (e.kind == core::HttpErrorKind::Body) return transient("响应传输中断");
            return transient(e.is_timeout() ? "请求超时" : e.is_connect() ? "连接失败" : "请求传输失败");
        }
        const int status = response->status;
        if (status == 429) {
            return std::unexpected(HostToolError::coded(
                "connector_rate_limited", "基础网页读取失败（Jina Reader：HTTP 429）。" + std::string(kTransientAdvice)));
        }
        // The statuses are split by what the model should do next: 429 and 5xx invite one later
        // retry, while what remains outside 2xx, such as 404 or an unfollowed 301, is reported as
        // rejected with advice to switch tools.
        if (status >= 500 && status <= 599) {
            return std::unexpected(HostToolError::coded("connector_transient_failure",
                                                        "基础网页读取失败（Jina Reader：HTTP " + std::to_string(status) +
                                                            "）。" + std::string(kTransientAdvice)));
        }
        if (status < 200 || status > 299) {
            return std::unexpected(HostToolError::coded(
                "connector_provider_rejected",
                "基础网页读取失败（Jina Reader 无法处理目标网页：HTTP " + std::to_string(status) +
                    "）。不要再次调用 web_fetch；如已配置 Firecrawl，请改用 firecrawl_scrape，否则改用 exa_contents 或提供官方可下载文本。"));
        }
        const std::string& body = response->body;
        // Done before the title scan and the cut by scalars, both of which work on the body as
        // text.
        if (!core::is_valid_utf8(body)) return transient("返回内容不是有效 UTF-8");
        if (core::trim_unicode_whitespace(body).empty()) return transient("未返回可用正文");
        // Stays JSON null unless a line starting with "Title:" has text after it. A blank title
        // line does not end the scan, so a later one can still supply the value.
        Json title = nullptr;
        size_t start = 0;
        while (start < body.size()) {
            const size_t nl = body.find('\n', start);
            std::string_view line = std::string_view(body).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.size() >= 6 && line.starts_with("Title:")) {
                const std::string_view rest = core::trim_unicode_whitespace(line.substr(6));
                if (!rest.empty()) {
                    title = std::string(rest);
                    break;
                }
            }
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
        // Cuts the whole body, so a title line found above remains in the text and counts towards
        // max_chars. With the default, a body of 30000 scalars yields the first 20000 and
        // truncated is true, as the prefix has fewer bytes than the body.
        const std::string_view text = core::prefix_scalars(body, max_chars);
        Json answer = {{"_note", kFetchNote},
                       {"reader", "Jina Reader"},
                       {"text", std::string(text)},
                       {"title", title},
                       {"truncated", text.size() < body.size()},
                       {"url", url.text}};
        host_tools::ToolOutput out;
        out.content = result_text(answer);
        return out;
    }

private:
    std::string base_;
    HostResolver resolver_;
};

}  // namespace

// The address is not checked here; a bad one shows up only as an error from call().
std::unique_ptr<host_tools::HostTool> default_web_search_tool(std::string exa_mcp_base_url) {
    return std::make_unique<DefaultWebSearch>(std::move(exa_mcp_base_url));
}

// The resolver moves into the tool and is used on each call, so anything it refers to must live as
// long as the tool.
std::unique_ptr<host_tools::HostTool> default_web_fetch_tool(std::string jina_reader_base_url, HostResolver resolver) {
    return std::make_unique<DefaultWebFetch>(std::move(jina_reader_base_url), std::move(resolver));
}

}  // namespace qm::web_research
