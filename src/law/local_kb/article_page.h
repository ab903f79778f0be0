// A fetched page as a capture record: title, account, publish time and body
// text, found by plain string scanning tuned to WeChat official-account
// pages (script variables and the js_content element) with the page's
// article or main element as the fall-back. Refusal pages (the verification
// page, a deleted or blocked article) and too short bodies carry no text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::local_kb {

inline constexpr std::size_t kArticleMinChars = 200;

enum class CaptureSourceKind { wechat_mp = 0, web_fetch = 1, pasted = 2, research_note = 3 };
enum class CaptureStatus { ok = 0, verification_page = 1, deleted = 2, too_short = 3 };

// One captured text, whatever its origin. When `status` is not ok only
// `source_kind` is meaningful.
struct WebArticleCapture {
    std::string title;
    std::string account_name;  // may be empty
    std::string publish_time;  // as found on the page; may be empty
    std::string canonical_id;  // stable id of the article, for the note's file name
    std::string text;          // plain text, lines joined with "\n"
    std::string content_sha256;  // of `text`; empty when there is no text
    CaptureSourceKind source_kind = CaptureSourceKind::web_fetch;
    CaptureStatus status = CaptureStatus::ok;
};

// `link` is the trimmed link the lawyer gave (not the URL reached after redirects).
WebArticleCapture parse_article_page(std::string_view link, std::string_view html);

// Tags and script/style content dropped, a line break at <br>, </p>, </div>
// and </h…>, the six common entities decoded, lines trimmed, blank ones dropped.
std::string html_to_text(std::string_view html);
// Every line trimmed, blank lines dropped, the rest joined with "\n".
std::string normalize_pasted_body(std::string_view body);
// &amp; &lt; &gt; &quot; &#39; &nbsp;, in that order, each over the result of the last.
std::string decode_html_entities(std::string_view text);
// The text between the first "<tag…>" and the next "</tag>".
std::optional<std::string> inner_html_of_tag(std::string_view html, std::string_view tag);
// The quoted value a page script assigns to `name`.
std::optional<std::string> js_quoted_value(std::string_view html, std::string_view name);
// The quoted value a script assignment to `name` passes to htmlDecode.
std::optional<std::string> js_html_decode_value(std::string_view html, std::string_view name);
// The first candidate present and not blank, as it was.
std::optional<std::string> first_non_blank(const std::vector<std::optional<std::string>>& candidates);
// An internal handle rather than a display name ("data-…" or lower-case letters, digits, "_" and "-").
bool looks_like_identifier(std::string_view s);
// The article's id: the link's raw sn parameter, else its last path segment without leading "s".
std::string article_canonical_id(std::string_view link);

}  // namespace qm::local_kb
