// The cut of one article out of a statute's full text.
#include "tools/law_tools/article_numerals.h"
#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"
#include "law/local_kb/kb_law_articles.h"

namespace qm::law_tools {

namespace {

// Splits at '\n' into views of the caller's text, which must outlive them. Empty text gives one
// empty line, and a closing newline gives an empty last line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (true) {
        const size_t nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

// The blank after 条 tells a heading from a citation such as 第一条的规定.
const core::Regex& article_marker_regex() {
    return QM_REGEX("第[一二三四五六七八九十百千零]+条[\\s\\x{3000}]", "law article marker");
}

}  // namespace

bool has_law_article_marker(std::string_view text) { return article_marker_regex().is_match(text); }

std::optional<std::string> extract_article_from_fulltext(std::string_view full_text, std::string_view reference) {
    const auto number = parse_article_number_value(reference);
    // Stopping at 9998 keeps number + 1, needed below for the next marker, within four digits.
    if (!number || *number < 1 || *number > 9998) return std::nullopt;
    // 第 and 条 close the numeral on both sides, so 第五条 does not match inside 第十五条.
    const std::string marker = "第" + to_chinese_numeral(*number) + "条";
    const size_t start = full_text.find(marker);
    if (start == std::string_view::npos) return std::nullopt;
    const size_t after = start + marker.size();
    size_t end = full_text.size();
    const std::string next = "第" + to_chinese_numeral(*number + 1) + "条";
    if (size_t n = full_text.find(next, after); n != std::string_view::npos) {
        end = n;
    } else {
        // Statutes can skip numbers: with no 第三条, the cut of 第二条 ends at the next marker of
        // another number.
        if (auto m = article_marker_regex().find(full_text, after)) end = m->start;
    }
    std::string_view slice = full_text.substr(start, end - start);
    const auto lines = lines_of(slice);
    size_t offset = lines.empty() ? 0 : lines[0].size() + 1;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string_view t = core::trim_unicode_whitespace(lines[i]);
        if (t.starts_with("#") || t == "---" || local_kb::is_structure_heading_line(t)) {
            slice = slice.substr(0, offset);
            break;
        }
        offset += lines[i].size() + 1;
    }
    std::string out(core::trim_unicode_whitespace(slice));
    // Peels heading lines off the end one at a time. The first line has no newline before it, so
    // it stays and the loop ends.
    while (true) {
        out = std::string(core::trim_end_unicode_whitespace(out));
        const size_t nl = out.rfind('\n');
        if (nl == std::string::npos || !local_kb::is_structure_heading_line(std::string_view(out).substr(nl + 1))) break;
        out.erase(nl);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace qm::law_tools
