// Web capture into the local knowledge base: the address check, the fetch
// that follows redirects by hand (every hop checked and its addresses
// resolved and found public before the request, and the connection pinned
// to exactly those addresses), and the extraction of the article from the
// page's HTML.
#include <algorithm>

#include "agent_tools/agent_tools.h"
#include "agent_tools/kb_edit_tools.h"
#include "agent_tools/kb_web_capture.h"
#include "agent_tools/url_guard.h"
#include "agent_tools/web_research.h"
#include "core/hash.h"
#include "core/http.h"
#include "core/utf8.h"

namespace qm::agent_tools {

namespace {

constexpr uint64_t kPageCap = 5'242'880;
constexpr int kCurlFileSizeExceeded = 63;
constexpr std::string_view kGenericAgent = "Mozilla/5.0 QuillMark/web-article";
constexpr std::string_view kWeChatAgent =
    "Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Version/4.0 "
    "Chrome/120.0.0.0 Mobile Safari/537.36 MicroMessenger/8.0.49.2600(0x28003137) NetType/WIFI Language/zh_CN";

// IPv6 literals stand in brackets in a URL, but the address check and the resolver are given the
// bare form: "[::1]" becomes "::1". Lower-casing lets later comparisons be exact.
std::string unbracket(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return core::ascii_lower(host);
}

// Only `text` is lowered, so `suffix` has to be given in lower case.
bool ends_with_ci(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && core::ascii_lower(text.substr(text.size() - suffix.size())) == suffix;
}

// scheme://authority of an absolute URL text.
std::string origin_of(std::string_view url) {
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    const size_t authority_end = url.find_first_of("/?#", scheme_end + 3);
    return std::string(url.substr(0, authority_end));
}

// Handles four forms of a Location value: absolute, "//host/x", "/x" and relative to the folder of
// `base`. The result is checked for its shape only; whether its host may be fetched is decided at
// the top of the next round in fetch_kb_capture_page.
std::optional<std::string> resolve_location(std::string_view base, std::string_view location) {
    if (core::parse_url_shape(location)) return std::string(location);
    const std::string origin = origin_of(base);
    if (origin.empty()) return std::nullopt;
    std::string joined;
    if (location.starts_with("//")) {
        joined = origin.substr(0, origin.find("://") + 1) + std::string(location);
    } else if (location.starts_with("/")) {
        joined = origin + std::string(location);
    } else {
        std::string_view path = base.substr(origin.size());
        path = path.substr(0, path.find_first_of("?#"));
        const size_t slash = path.rfind('/');
        const std::string dir = slash == std::string_view::npos ? "/" : std::string(path.substr(0, slash + 1));
        joined = origin + dir + std::string(location);
    }
    if (!core::parse_url_shape(joined)) return std::nullopt;
    return joined;
}

// ---------------------------------------------------------------- HTML

std::string lower(std::string_view s) { return core::ascii_lower(s); }

// The inner HTML of the first element that `open_at` starts (an index of
// its "<"), up to its matching close tag of the same name.
std::string_view inner_html(std::string_view html, size_t open_at) {
    size_t name_start = open_at + 1;
    size_t name_end = name_start;
    while (name_end < html.size() && std::isalnum(static_cast<unsigned char>(html[name_end]))) ++name_end;
    const std::string name = lower(html.substr(name_start, name_end - name_start));
    const size_t content_start = html.find('>', name_end);
    if (content_start == std::string_view::npos) return {};
    // Lowering ASCII letters keeps the length, so positions found in the copy are valid in `html`.
    const std::string lhtml = lower(html);
    // Counts nested elements of the same name and ignores others. For a div that holds another div
    // it goes 1, 2, 1, 0, so the inner close tag does not end the content.
    int depth = 1;
    size_t at = content_start + 1;
    while (at < html.size()) {
        const size_t next = lhtml.find('<', at);
        if (next == std::string::npos) break;
        // The character after the name must not be a letter or digit, or "p" would also match
        // "pre".
        auto tag_is = [&](size_t from, std::string_view n) {
            const size_t end = from + n.size();
            return lhtml.compare(from, n.size(), n) == 0 &&
                   (end >= lhtml.size() || !std::isalnum(static_cast<unsigned char>(lhtml[end])));
        };
        if (next + 1 < lhtml.size() && lhtml[next + 1] == '/' && tag_is(next + 2, name)) {
            if (--depth == 0) return html.substr(content_start + 1, next - content_start - 1);
        } else if (tag_is(next + 1, name)) {
            // A self-closing tag has no close tag to pair with, so it must not raise the depth.
            const size_t close = lhtml.find('>', next);
            if (close != std::string::npos && lhtml[close - 1] != '/') ++depth;
        }
        at = next + 1;
    }
    // When the matching close tag is lacking, the rest of the page counts as content.
    return html.substr(content_start + 1);
}

std::optional<size_t> find_element_with_id(std::string_view html, std::string_view id) {
    // Both quote styles are tried. The attribute is found as text, and the last "<" before it is
    // taken as the start of its element, which is the index inner_html expects.
    for (const std::string& attr : {"id=\"" + std::string(id) + "\"", "id='" + std::string(id) + "'"}) {
        const size_t at = html.find(attr);
        if (at == std::string_view::npos) continue;
        const size_t open = html.rfind('<', at);
        if (open != std::string_view::npos) return open;
    }
    return std::nullopt;
}

std::optional<size_t> find_tag(std::string_view html, std::string_view name) {
    const std::string lhtml = lower(html);
    size_t at = 0;
    while ((at = lhtml.find("<" + std::string(name), at)) != std::string::npos) {
        const size_t end = at + 1 + name.size();
        if (end < lhtml.size() && (lhtml[end] == '>' || std::isspace(static_cast<unsigned char>(lhtml[end])))) return at;
        at = end;
    }
    return std::nullopt;
}

// `entity` comes without its "&" and ";". What cannot be decoded is written back with both, so
// "&copy;" stays as it was and no text is lost.
void append_entity(std::string& out, std::string_view entity) {
    static const std::pair<std::string_view, std::string_view> named[] = {
        {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "}};
    for (const auto& [k, v] : named) {
        if (entity == k) {
            out += v;
            return;
        }
    }
    if (entity.size() > 1 && entity[0] == '#') {
        uint32_t cp = 0;
        const bool hex = entity[1] == 'x' || entity[1] == 'X';
        const std::string digits(entity.substr(hex ? 2 : 1));
        // stoul throws on missing digits and on overflow; both become 0 and leave the entity as
        // text. "#20013" and "#x4E2D" both give 中.
        try {
            cp = static_cast<uint32_t>(std::stoul(digits, nullptr, hex ? 16 : 10));
        } catch (...) {
            cp = 0;
        }
        if (cp > 0 && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF)) {
            core::append_utf8(out, static_cast<char32_t>(cp));
            return;
        }
    }
    out += "&" + std::string(entity) + ";";
}

// Plain text: scripts and styles dropped, a line break at the end of
// paragraphs, breaks, divisions and headings, entities decoded.
std::string html_to_text(std::string_view html) {
    std::string raw;
    size_t at = 0;
    while (at < html.size()) {
        const char c = html[at];
        if (c == '<') {
            const size_t close = html.find('>', at);
            if (close == std::string_view::npos) break;
            std::string tag = lower(html.substr(at + 1, close - at - 1));
            const bool closing = !tag.empty() && tag[0] == '/';
            if (closing) tag.erase(0, 1);
            const std::string name = tag.substr(0, tag.find_first_of(" \t\r\n/"));
            if (!closing && (name == "script" || name == "style")) {
                // The copy starts at `close`, so the position found in it is added to `close`.
                // Reading goes on at the closing tag itself; when there is none, the rest of the
                // page is dropped.
                const std::string lhtml = lower(html.substr(close));
                const size_t end = lhtml.find("</" + name);
                if (end == std::string::npos) break;
                at = close + end;
                continue;
            }
            // "br" breaks the line where it stands, the others at their closing tag, so text
            // following a paragraph starts on a new line.
            const bool block = name == "br" || (closing && (name == "p" || name == "div" || name == "section" ||
                                                           name == "li" || (name.size() == 2 && name[0] == 'h' &&
                                                                            name[1] >= '1' && name[1] <= '6')));
            if (block) raw += '\n';
            at = close + 1;
        } else if (c == '&') {
            const size_t semi = html.find(';', at);
            // A ";" more than ten bytes away is taken as ordinary text, so the "&" in "R&D
            // department;" stays a plain character.
            if (semi != std::string_view::npos && semi - at <= 10) {
                append_entity(raw, html.substr(at + 1, semi - at - 1));
                at = semi + 1;
            } else {
                raw += c;
                ++at;
            }
        } else {
            raw += c;
            ++at;
        }
    }
    // Collapse runs of blanks inside lines and drop empty lines.
    std::string out;
    // Line breaks of the source are in `raw` too, next to those added for blocks. Dropping empty
    // lines evens them out: "a  b\n\nc" becomes "a b\nc".
    size_t start = 0;
    while (start <= raw.size()) {
        const size_t nl = raw.find('\n', start);
        std::string line;
        bool space = false;
        for (char ch : std::string_view(raw).substr(start, nl == std::string::npos ? std::string::npos : nl - start)) {
            if (ch == ' ' || ch == '\t' || ch == '\r') {
                space = true;
                continue;
            }
            if (space && !line.empty()) line += ' ';
            space = false;
            line += ch;
        }
        const std::string_view trimmed = core::trim_unicode_whitespace(line);
        if (!trimmed.empty()) {
            if (!out.empty()) out += '\n';
            out += trimmed;
        }
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

// The search runs in the lowered copy, so `attr` and `value` must be lower case, while the text is
// cut from `html` and keeps its case. The content attribute is looked for in the whole tag, so it
// may stand before or after `attr`.
std::optional<std::string> meta_content(std::string_view html, std::string_view attr, std::string_view value) {
    const std::string lhtml = lower(html);
    for (const char q : {'"', '\''}) {
        const std::string needle = std::string(attr) + "=" + q + std::string(value) + q;
        const size_t at = lhtml.find(needle);
        if (at == std::string::npos) continue;
        const size_t open = lhtml.rfind('<', at);
        const size_t close = lhtml.find('>', at);
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string_view tag = html.substr(open, close - open);
        const std::string ltag = lhtml.substr(open, close - open);
        for (const char q2 : {'"', '\''}) {
            const size_t c = ltag.find(std::string("content=") + q2);
            if (c == std::string::npos) continue;
            const size_t v = c + 9;
            const size_t e = tag.find(q2, v);
            if (e == std::string_view::npos) continue;
            std::string text = html_to_text(tag.substr(v, e - v));
            if (!core::is_blank(text)) return text;
        }
    }
    return std::nullopt;
}

// `var name = "…"` or `name = '…'` in a page script.
std::optional<std::string> script_var(std::string_view html, std::string_view name) {
    size_t at = 0;
    while ((at = html.find(name, at)) != std::string_view::npos) {
        size_t i = at + name.size();
        // Moves past this hit before any `continue`, or the same one would be found forever.
        at = i;
        while (i < html.size() && html[i] == ' ') ++i;
        if (i >= html.size() || html[i] != '=') continue;
        ++i;
        while (i < html.size() && html[i] == ' ') ++i;
        if (i >= html.size() || (html[i] != '"' && html[i] != '\'')) continue;
        const char q = html[i];
        const size_t end = html.find(q, i + 1);
        if (end == std::string_view::npos) continue;
        std::string text = html_to_text(html.substr(i + 1, end - i - 1));
        if (!core::is_blank(text)) return text;
    }
    return std::nullopt;
}

}  // namespace

// Returns the reason for refusal, or none when the address passes. It judges the text alone; a
// name that resolves to a private address is caught in fetch_kb_capture_page after the lookup.
std::optional<std::string> check_kb_capture_url(std::string_view url) {
    auto shape = core::parse_url_shape(url);
    if (!shape) return "url 无法解析";
    if (shape->scheme != "http" && shape->scheme != "https") return "url 必须是 http(s)";
    if (shape->has_userinfo) return "url 不得带用户名密码";
    if (shape->host.empty()) return "url 缺少主机名";
    const std::string host = unbracket(shape->host);
    // The leading dot in the suffixes limits them to whole labels: "nas.local" is refused,
    // "mylocal" is not.
    if (host == "localhost" || ends_with_ci(host, ".localhost") || ends_with_ci(host, ".local") ||
        ends_with_ci(host, ".internal")) {
        return "拒绝抓取本机或内部地址";
    }
    if (is_non_public_ip(host)) return "拒绝抓取本机或私网地址";
    return std::nullopt;
}

bool is_wechat_article_url(std::string_view url) {
    // kWeChatArticleHost must be lower case to match. The result picks both the user agent of the
    // fetch and the article's kind.
    return core::ascii_lower(url).find(kWeChatArticleHost) != std::string::npos;
}

// Signs of a page without an article are tested before the metadata and body are filled in. The
// failing results also set fetched_ok to false; a too short page still carries the fields found
// for it.
WebArticleExtraction extract_web_article(std::string_view url, std::string_view html) {
    WebArticleExtraction out;
    CapturedArticle& a = out.article;
    a.kind = is_wechat_article_url(url) ? ArticleKind::WeChat : ArticleKind::WebPage;
    const auto js_content = find_element_with_id(html, "js_content");
    // The phrase alone is not enough, since an article may quote it; it counts only when the
    // js_content element is absent.
    if (!js_content && html.find("环境异常") != std::string_view::npos) {
        out.result = WebArticleExtraction::Result::verification_page;
        a.fetched_ok = false;
        return out;
    }
    if (html.find("该内容已被发布者删除") != std::string_view::npos ||
        html.find("此内容因违规无法查看") != std::string_view::npos) {
        out.result = WebArticleExtraction::Result::deleted;
        a.fetched_ok = false;
        return out;
    }
    a.title = script_var(html, "msg_title").value_or(meta_content(html, "property", "og:title").value_or(""));
    if (a.title.empty()) {
        if (auto t = find_tag(html, "title")) a.title = html_to_text(inner_html(html, *t));
    }
    a.title = std::string(core::trim_unicode_whitespace(a.title));
    a.account_name = script_var(html, "nickname").value_or(meta_content(html, "property", "og:site_name").value_or(""));
    a.publish_time =
        script_var(html, "publish_time").value_or(meta_content(html, "property", "article:published_time").value_or(""));
    out.author = meta_content(html, "name", "author").value_or("");
    // The page's own og:url is preferred, so one article reached through differing addresses can
    // get the same id.
    a.canonical_id = meta_content(html, "property", "og:url").value_or(std::string(url));
    // js_content, then article, then main; with none of them the body stays empty and the page
    // ends as too_short.
    std::optional<size_t> body_at = js_content;
    if (!body_at) body_at = find_tag(html, "article");
    if (!body_at) body_at = find_tag(html, "main");
    a.body = body_at ? html_to_text(inner_html(html, *body_at)) : std::string();
    // Hashes the extracted text and not the HTML, so a change of markup that leaves the text alone
    // keeps the value.
    a.content_sha256 = core::sha256_hex(a.body);
    // Counted in characters, not bytes: 199 are too short, 200 are enough.
    if (core::count_scalars(a.body) < 200) {
        out.result = WebArticleExtraction::Result::too_short;
        a.fetched_ok = false;
        return out;
    }
    out.result = WebArticleExtraction::Result::article;
    return out;
}

// Each round checks the address, resolves the host, checks what it resolved to, pins the
// connection and sends one request. The result is the page as UTF-8 or a text with the reason for
// the failure.
std::expected<std::string, std::string> fetch_kb_capture_page(std::string_view url, const KbCaptureNetwork& network,
                                                               const core::CancelToken& cancel) {
    // Redirects are turned off in the client, since one followed there would skip the checks
    // below. The user agent is picked from the first address and kept over all hops.
    auto builder = core::HttpClientBuilder()
                       .user_agent(std::string(is_wechat_article_url(url) ? kWeChatAgent : kGenericAgent))
                       .timeout(std::chrono::seconds(25))
                       .redirect(core::RedirectPolicy::none())
                       .max_response_bytes(kPageCap);
    if (auto probe = builder.build(); !probe) return std::unexpected(probe.error().text());
    const HostResolver& resolve = network.resolve_host ? network.resolve_host : HostResolver(system_resolve_host);
    std::string hop(url);
    for (int request = 0;; ++request) {
        // Requests 0 to 5 are sent, so up to five redirects are followed and a sixth ends here.
        if (request >= 6) return std::unexpected("重定向次数过多");
        if (auto refused = check_kb_capture_url(hop)) return std::unexpected(*refused);
        // check_kb_capture_url has just parsed the same text and refuses what does not parse, so
        // `shape` holds a value.
        const auto shape = core::parse_url_shape(hop);
        const std::string host = unbracket(shape->host);
        const uint16_t port = shape->port.value_or(shape->scheme == "https" ? 443 : 80);
        const auto addresses = resolve(host, port);
        if (!addresses) return std::unexpected("域名无法解析");
        if (addresses->empty()) return std::unexpected("域名没有可用解析结果");
        // One non-public address among several refuses the whole host.
        for (const auto& address : *addresses) {
            if (is_non_public_ip(address)) return std::unexpected("拒绝抓取解析到本机或私网地址的 URL");
        }
        // The connection goes to exactly the addresses just checked, so a
        // second lookup cannot point it somewhere else.
        auto pinned = builder;
        // `pinned` is a fresh copy for each hop, so no pin of an earlier host is carried over. A
        // given connect_address takes the place of the first resolved one.
        const std::string pin = network.connect_address ? *network.connect_address : addresses->front();
        // A colon means an IPv6 literal; only digits and dots mean IPv4. There is no name to look
        // up then, so no pin is needed unless connect_address asks for another target.
        const bool literal = host.find(':') != std::string::npos ||
                             std::all_of(host.begin(), host.end(), [](char c) { return std::isdigit((unsigned char)c) || c == '.'; });
        if (!literal || network.connect_address) {
            pinned.resolve(host, port, pin.find(':') != std::string::npos ? "[" + pin + "]" : pin);
        }
        auto client = pinned.build();
        if (!client) return std::unexpected(client.error().text());
        auto req = core::HttpRequest::get(hop);
        req.header("Accept", "text/html");
        auto response = client->send(req, cancel);
        if (!response) {
            if (response.error().curl_code == kCurlFileSizeExceeded) return std::unexpected("网页超过 5 MB 上限");
            if (response.error().is_timeout()) return std::unexpected("请求超时");
            if (response.error().is_connect()) return std::unexpected("连接失败");
            if (response.error().kind == core::HttpErrorKind::Body) return std::unexpected("读取网页失败");
            return std::unexpected("请求失败");
        }
        const int status = response->status;
        if (status >= 300 && status <= 399) {
            const auto location = response->header("location");
            // A space, another control character than tab or a non-ASCII byte in Location is
            // refused in the same way as a missing or empty one.
            const bool visible = location && !location->empty() &&
                                 std::all_of(location->begin(), location->end(), [](char c) {
                                     return c == '\t' || (c >= 0x21 && c <= 0x7E);
                                 });
            if (!visible) return std::unexpected("重定向缺少 Location");
            // Resolved against the current hop, not the first address; the `continue` below then
            // sends the new one through all checks again.
            auto next = resolve_location(hop, *location);
            if (!next) return std::unexpected("重定向地址无效");
            hop = std::move(*next);
            continue;
        }
        if (status >= 200 && status <= 299) {
            if (response->body.size() > kPageCap) return std::unexpected("网页超过 5 MB 上限");
            // Invalid bytes are replaced, so the extraction works on valid UTF-8.
            return core::to_valid_utf8_lossy(response->body);
        }
        return std::unexpected("http " + std::to_string(status));
    }
}

}  // namespace qm::agent_tools
