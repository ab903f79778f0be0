/*
 * Finds cited articles in two stages: a regular expression locates each title in 《》, then a small
 * hand-written parser reads the article numbers that follow it. The parser works on a shrinking
 * view of the text and moves on only past what it has recognised. Results are gathered in order of
 * appearance, with repeats dropped by law, article and suffix, until the limit is reached. The
 * numeral splitter serves both the parser and outside callers.
 */
#include "tools/kb_curate/kb_mentions.h"

#include <set>
#include <tuple>

#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"
#include "tools/law_db_tools/law_name_match.h"

namespace qm::kb_curate {

namespace {

constexpr std::u32string_view kChineseNumerals = U"一二三四五六七八九十百千零〇两";
constexpr std::u32string_view kSeparators = U"、，,和及与";

bool is_numeral(char32_t c) { return (c >= U'0' && c <= U'9') || kChineseNumerals.find(c) != std::u32string_view::npos; }
bool is_separator(char32_t c) { return kSeparators.find(c) != std::u32string_view::npos; }

const core::Regex& title_regex() {
    // The title may hold neither brackets nor a newline, so of nested titles the innermost
    // matches: 《A《B》》 yields B. The expression is built once, on first use.
    static const core::Regex re = core::Regex::must("《([^《》\\n]{1,80})》", "law title regex");
    return re;
}

// The character at the start of `text`, 0 at the end.
char32_t head(std::string_view text) { return text.empty() ? 0 : core::decode_utf8_at(text, 0).scalar; }
// Empty text stays empty, so callers can step forward without checking for the end.
std::string_view after_head(std::string_view text) {
    return text.empty() ? text : text.substr(core::decode_utf8_at(text, 0).length);
}
// Past `c` when the text starts with it.
bool eat(std::string_view& text, char32_t c) {
    // On a mismatch the view is left untouched, and the caller can try another form at the same
    // place.
    if (text.empty() || head(text) != c) return false;
    text = after_head(text);
    return true;
}

using Pair = std::pair<std::string, std::string>;  // numeral, suffix

// The article groups after one title; completed groups survive a broken one.
std::vector<Pair> parse_groups(std::string_view cursor) {
    // For 第三、四条之一 the loop collects 三 and 四, passes 条, reads 之一 and adds both numerals with that
    // suffix. A separator may then start another group.
    std::vector<Pair> pairs;
    while (true) {
        if (!eat(cursor, U'第')) return pairs;
        auto first = split_article_numeral(cursor);
        if (!first) return pairs;
        std::vector<std::string> numerals{std::string(first->first)};
        cursor = first->second;
        while (is_separator(head(cursor))) {
            // The separator is passed only together with a numeral behind it. In 第三、第五条 the view
            // stays at 、, the test for 条 fails, and this group yields nothing.
            auto next = split_article_numeral(after_head(cursor));
            if (!next) break;
            numerals.emplace_back(next->first);
            cursor = next->second;
        }
        // Numerals not closed by 条 are discarded, so 第十至十五条 gives no article.
        if (!eat(cursor, U'条')) return pairs;
        std::string suffix;
        // Looks one character past 之 first, so the split below has a value to read and 条之规定 is not
        // taken for a suffix.
        if (head(cursor) == U'之' && is_numeral(head(after_head(cursor)))) {
            auto run = split_article_numeral(after_head(cursor));
            suffix = "之" + std::string(run->first);
            cursor = run->second;
        }
        // 第十条第二款第三项 names the article alone.
        while (head(cursor) == U'第') {
            // The view advances only once 款, 项 or 目 is seen. A 第 that starts something else is
            // left in place and ends this loop.
            auto run = split_article_numeral(after_head(cursor));
            if (!run) break;
            const char32_t unit = head(run->second);
            if (unit != U'款' && unit != U'项' && unit != U'目') break;
            cursor = after_head(run->second);
        }
        for (auto& n : numerals) pairs.emplace_back(std::move(n), suffix);
        if (cursor.empty() || !is_separator(head(cursor))) return pairs;
        // Blanks and line breaks are allowed after the separator, so a list may run on to the next
        // line. Each further group needs its own 第: in 第一百四十三条、一百四十四条 the second number is not
        // taken.
        cursor = core::trim_start_unicode_whitespace(after_head(cursor));
        if (head(cursor) != U'第') return pairs;
    }
}

}  // namespace

// Both parts are views into the argument, so the text must outlive them. Invalid UTF-8 ends the
// run just as a non-numeral does.
std::optional<std::pair<std::string_view, std::string_view>> split_article_numeral(std::string_view text) {
    std::size_t end = 0;
    while (end < text.size()) {
        const auto step = core::decode_utf8_at(text, end);
        if (!step.valid || !is_numeral(step.scalar)) break;
        end += step.length;
    }
    if (end == 0) return std::nullopt;
    return std::pair{text.substr(0, end), text.substr(end)};
}

std::vector<LawArticleIdentityInput> find_law_mentions(std::string_view text, std::size_t limit) {
    std::vector<LawArticleIdentityInput> out;
    if (limit == 0) limit = 1;
    std::set<std::tuple<std::string, std::string, std::string>> seen;
    for (const auto& m : title_regex().find_all(text)) {
        const std::string law(core::trim_unicode_whitespace(m.str(1)));
        if (law.empty()) continue;
        std::string_view cursor = text.substr(m.end);
        while (!cursor.empty()) {
            const char32_t c = head(cursor);
            // Just these three blanks may stand between title and article. A newline breaks the
            // link, so a title at the end of a line does not claim an article on the next.
            if (c != U' ' && c != U'\t' && c != U'\u3000') break;
            cursor = after_head(cursor);
        }
        for (auto& [numeral, suffix] : parse_groups(cursor)) {
            std::string article = "第" + numeral + "条";
            // The set stores copies, so the article string is still intact when it is moved into
            // the result.
            if (!seen.emplace(law, article, suffix).second) continue;
            out.push_back({law, std::move(article), suffix, std::nullopt});
            // Can stop in the middle of a list such as 第一、二、三条, leaving the later numbers out.
            if (out.size() >= limit) return out;
        }
    }
    return out;
}

std::string law_mention_label(const LawArticleIdentityInput& mention) {
    return "《" + std::string(core::trim_unicode_whitespace(mention.law_name)) + "》" +
           std::string(core::trim_unicode_whitespace(mention.article_number)) +
           std::string(core::trim_unicode_whitespace(mention.article_suffix));
}

std::string strip_revision_remarks(std::string_view law_name) { return law_db_tools::strip_revision_notes(law_name); }

}  // namespace qm::kb_curate
