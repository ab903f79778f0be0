/*
 * Turns a fetched article page into a capture with title, account name, publish time, text and
 * hash, using plain string searches instead of an HTML parser. parse_article_page drives the rest:
 * it first settles pages that show a notice instead of an article, then tries several readers for
 * each field, and last reduces the body to normalized text. A reader answers nullopt when its
 * pattern is missing, so the order of the candidates decides which value wins. The canonical id
 * comes from the link alone.
 */
#include "law/local_kb/article_page.h"

#include <unicode/uchar.h>

#include "foundation/core/hash.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"
#include "law/local_kb/web_fetch.h"

namespace qm::local_kb {

namespace {

// The scalar that ends just before byte `pos`.
char32_t scalar_before(std::string_view text, std::size_t pos) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte: for a three-byte
    // character that ends at pos 6, start stops at 3. `pos` must be above 0, since at 0 the scalar
    // after it would be decoded instead.
    std::size_t start = pos;
    while (start > 0) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
    }
    return core::decode_utf8_at(text, start).scalar;
}

std::optional<std::string> og_title(std::string_view html) {
    const std::size_t at = html.find("property=\"og:title\"");
    if (at == std::string_view::npos) return std::nullopt;
    // The value must open and close within these 240 bytes. A title that runs past them gives
    // nullopt, not a cut-off string.
    const std::string_view window = html.substr(at, 240);
    const std::size_t content = window.find("content=\"");
    if (content == std::string_view::npos) return std::nullopt;
    const std::size_t start = content + 9;
    const std::size_t end = window.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    return decode_html_entities(window.substr(start, end - start));
}

std::optional<std::string> js_name_text(std::string_view html) {
    std::size_t at = html.find("id=\"js_name\"");
    if (at == std::string_view::npos) at = html.find("id='js_name'");
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t gt = html.find('>', at);
    if (gt == std::string_view::npos) return std::nullopt;
    const std::size_t lt = html.find('<', gt + 1);
    if (lt == std::string_view::npos) return std::nullopt;
    // Trimming comes before decoding, so a name made only of `&nbsp;` passes the empty check as a
    // space; parse_article_page trims again.
    std::string text = decode_html_entities(core::trim_unicode_whitespace(html.substr(gt + 1, lt - gt - 1)));
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<std::string> js_content_fragment(std::string_view html) {
    std::size_t at = html.find("id=\"js_content\"");
    if (at == std::string_view::npos) at = html.find("id='js_content'");
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t gt = html.find('>', at);
    if (gt == std::string_view::npos) return std::nullopt;
    const std::size_t end = html.find("</div>", gt + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(html.substr(gt + 1, end - gt - 1));
}

bool has_js_content(std::string_view html) {
    return html.find("id=\"js_content\"") != std::string_view::npos ||
           html.find("id='js_content'") != std::string_view::npos;
}

}  // namespace

std::string decode_html_entities(std::string_view text) {
    std::string out = core::replace_every(text, "&amp;", "&");
    out = core::replace_every(out, "&lt;", "<");
    out = core::replace_every(out, "&gt;", ">");
    out = core::replace_every(out, "&quot;", "\"");
    out = core::replace_every(out, "&#39;", "'");
    return core::replace_every(out, "&nbsp;", " ");
}

// Keeps the bytes outside tags and outside script and style bodies. `<p>a</p><p>b<br>c</p>` first
// becomes "a\nb\nc\n" and, once normalized, "a\nb\nc".
std::string html_to_text(std::string_view html) {
    std::string raw;
    bool in_tag = false;
    bool in_raw = false;
    for (std::size_t i = 0; i < html.size(); ++i) {
        const char c = html[i];
        if (c == '<') {
            // Only ASCII prefixes are compared, so ten bytes serve for ten characters.
            const std::string token = core::ascii_lower(html.substr(i, 10));
            // in_raw lasts beyond the tag itself, so script and style bodies stay dropped until
            // their closing tag is met.
            if (token.starts_with("<script") || token.starts_with("<style")) in_raw = true;
            if (token.starts_with("</script") || token.starts_with("</style")) in_raw = false;
            // `</h` stands for the closing headings but matches `</head>` and `</html>` too. The
            // extra newlines do not matter, because blank lines are removed at the end.
            if (token.starts_with("<br") || token.starts_with("</p") || token.starts_with("</div") ||
                token.starts_with("</h")) {
                raw += '\n';
            }
            in_tag = true;
        } else if (c == '>') {
            in_tag = false;
        } else if (!in_tag && !in_raw) {
            raw += c;
        }
    }
    // Entities are decoded only after the tags are gone; the other way round, a written
    // `&lt;b&gt;` would become a tag and vanish from the text.
    return normalize_pasted_body(decode_html_entities(raw));
}

// Trims each line, drops the blank ones and joins the rest with single newlines, so " a \n\n b"
// becomes "a\nb" and no newline is left at the end.
std::string normalize_pasted_body(std::string_view body) {
    std::string out;
    std::size_t start = 0;
    // After a trailing newline start equals body.size(); substr accepts that position and yields
    // one empty line, after which the loop breaks.
    while (start <= body.size()) {
        const std::size_t nl = body.find('\n', start);
        const std::string_view line =
            core::trim_unicode_whitespace(body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (!line.empty()) {
            if (!out.empty()) out += '\n';
            out += line;
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

// The search for '>' skips the opening tag's attributes. Tag names are matched case-sensitively,
// and the first closing tag ends the result.
std::optional<std::string> inner_html_of_tag(std::string_view html, std::string_view tag) {
    const std::size_t open = html.find("<" + std::string(tag));
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t gt = html.find('>', open);
    if (gt == std::string_view::npos) return std::nullopt;
    const std::size_t close = html.find("</" + std::string(tag) + ">", gt + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(html.substr(gt + 1, close - gt - 1));
}

std::optional<std::string> js_quoted_value(std::string_view html, std::string_view name) {
    const std::string n(name);
    // Six spellings are tried in this order, each only at its first place in the page. An absent,
    // unterminated or blank value moves on to the next spelling.
    for (const std::string& pattern : {n + ":\"", n + ": \"", n + "='", n + " = '", n + "=\"", n + " = \""}) {
        const std::size_t at = html.find(pattern);
        if (at == std::string_view::npos) continue;
        const std::size_t start = at + pattern.size();
        const std::size_t end = html.find_first_of("\"'", start);
        const std::string_view value =
            end == std::string_view::npos ? std::string_view() : html.substr(start, end - start);
        const std::string_view t = core::trim_unicode_whitespace(value);
        if (!t.empty()) return decode_html_entities(t);
    }
    return std::nullopt;
}

// Reads `name = htmlDecode("...")` with either quote and optional whitespace around the equals
// sign and after the parenthesis. `nickname = htmlDecode("A&amp;B")` gives "A&B".
std::optional<std::string> js_html_decode_value(std::string_view html, std::string_view name) {
    const auto skip_ws = [&](std::size_t i) {
        while (i < html.size()) {
            const auto step = core::decode_utf8_at(html, i);
            if (!core::is_unicode_whitespace(step.scalar)) break;
            // Moves at least one byte even when the decoder reports length 0, or the loop would
            // never end.
            i += step.length == 0 ? 1 : step.length;
        }
        return i;
    };
    std::size_t from = 0;
    // An empty name would match at the same position forever, so it skips the loop and gives
    // nullopt.
    while (!name.empty()) {
        const std::size_t at = html.find(name, from);
        if (at == std::string_view::npos) return std::nullopt;
        // Moved past the match before any `continue`, so each retry searches further on.
        from = at + name.size();
        if (at > 0) {
            // Rejects a match that is the tail of a longer name: looking for `nickname` must not
            // stop at `user_nickname`.
            const char32_t before = scalar_before(html, at);
            if (u_isalnum(static_cast<UChar32>(before)) || before == U'-' || before == U'_') continue;
        }
        std::size_t i = skip_ws(from);
        if (i >= html.size() || html[i] != '=') continue;
        i = skip_ws(i + 1);
        if (html.substr(i).substr(0, 11) != "htmlDecode(") continue;
        i = skip_ws(i + 11);
        if (i >= html.size()) return std::nullopt;
        const char quote = html[i];
        if (quote != '"' && quote != '\'') continue;
        const std::size_t end = html.find(quote, i + 1);
        if (end == std::string_view::npos) return std::nullopt;
        std::string value = decode_html_entities(core::trim_unicode_whitespace(html.substr(i + 1, end - i - 1)));
        if (!value.empty()) return value;
    }
    return std::nullopt;
}

// Blank candidates are passed over like absent ones, and the chosen value is returned untrimmed.
std::optional<std::string> first_non_blank(const std::vector<std::optional<std::string>>& candidates) {
    for (const auto& c : candidates) {
        if (c && !core::is_blank(*c)) return c;
    }
    return std::nullopt;
}

// True for text that starts with "data-", or that has a hyphen and otherwise only lowercase ASCII
// letters, digits and underscores. "rich-media_1" qualifies; "Rich-media" and "richmedia" do not.
bool looks_like_identifier(std::string_view s) {
    if (s.starts_with("data-")) return true;
    if (s.empty() || s.find('-') == std::string_view::npos) return false;
    for (const char c : s) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
    }
    return true;
}

// A non-empty `sn` query parameter wins, so "?a=1&sn=abc&b=2" gives "abc"; otherwise the id is
// taken from what follows the last slash.
std::string article_canonical_id(std::string_view link) {
    const std::size_t q = link.find('?');
    if (q != std::string_view::npos) {
        std::string_view rest = link.substr(q + 1);
        for (;;) {
            const std::size_t amp = rest.find('&');
            const std::string_view piece = rest.substr(0, amp);
            const std::size_t eq = piece.find('=');
            // The last condition passes over a bare "sn=", where eq + 1 equals the piece's length
            // of 3.
            if (eq != std::string_view::npos && piece.substr(0, eq) == "sn" && eq + 1 < piece.size()) {
                return std::string(piece.substr(eq + 1));
            }
            if (amp == std::string_view::npos) break;
            rest = rest.substr(amp + 1);
        }
    }
    const std::size_t slash = link.rfind('/');
    std::string_view id = slash == std::string_view::npos ? link : link.substr(slash + 1);
    while (!id.empty() && id.front() == 's') id.remove_prefix(1);
    return std::string(id);
}

WebArticleCapture parse_article_page(std::string_view link, std::string_view html) {
    WebArticleCapture out;
    out.source_kind = is_wechat_article_url(link) ? CaptureSourceKind::wechat_mp : CaptureSourceKind::web_fetch;
    // The notice counts only when the page has no js_content element, so an article that merely
    // quotes the phrase is still captured.
    if (!has_js_content(html) && html.find("环境异常") != std::string_view::npos) {
        out.status = CaptureStatus::verification_page;
        return out;
    }
    if (html.find("该内容已被发布者删除") != std::string_view::npos ||
        html.find("此内容因违规无法查看") != std::string_view::npos) {
        out.status = CaptureStatus::deleted;
        return out;
    }
    std::optional<std::string> title_element;
    if (auto inner = inner_html_of_tag(html, "title")) {
        std::string text = html_to_text(*inner);
        if (!text.empty()) title_element = std::move(text);
    }
    out.title = first_non_blank({js_quoted_value(html, "msg_title"), og_title(html), title_element})
                    .value_or("未命名文章");
    // Candidates are tried in this order, and one that looks like an identifier is skipped without
    // ending the search. If none fits, account_name keeps its default.
    for (const auto& candidate : {js_html_decode_value(html, "nickname"), js_html_decode_value(html, "nick_name"),
                                  js_name_text(html), js_quoted_value(html, "nick_name"),
                                  js_quoted_value(html, "nickname")}) {
        if (!candidate) continue;
        // Decoding can turn `&nbsp;` into spaces after the reader's own trim, so the value is
        // trimmed once more.
        const std::string t = core::trim_copy(*candidate);
        if (!t.empty() && !looks_like_identifier(t)) {
            out.account_name = t;
            break;
        }
    }
    out.publish_time =
        first_non_blank({js_quoted_value(html, "create_time"), js_quoted_value(html, "ct")}).value_or("");
    // The container is chosen by presence, not by content: an empty js_content is not replaced by
    // `<article>` or `<main>`. With none of them the fragment stays empty and the length check
    // below judges it.
    std::string fragment;
    if (auto body = js_content_fragment(html)) {
        fragment = std::move(*body);
    } else if (auto article = inner_html_of_tag(html, "article")) {
        fragment = std::move(*article);
    } else if (auto main = inner_html_of_tag(html, "main")) {
        fragment = std::move(*main);
    }
    std::string text = html_to_text(fragment);
    // Counts characters, not bytes, so a Chinese character counts once although it takes three
    // bytes. A fresh capture is returned, which drops the title, account name and publish time
    // gathered so far.
    if (core::count_scalars(text) < kArticleMinChars) {
        WebArticleCapture short_page;
        short_page.source_kind = out.source_kind;
        short_page.status = CaptureStatus::too_short;
        return short_page;
    }
    out.canonical_id = article_canonical_id(link);
    // Must run before the text is moved out. The hash covers the normalized text, so a page whose
    // markup changed but whose text did not keeps its hash.
    out.content_sha256 = core::sha256_hex(text);
    out.text = std::move(text);
    return out;
}

}  // namespace qm::local_kb
