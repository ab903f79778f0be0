// Chinese article numerals and the cut of one article out of a statute's
// full text.
#include "agent_tools/article_numerals.h"
#include "core/regex.h"
#include "core/utf8.h"

namespace qm::agent_tools {

namespace {

// Indexed by digit value, so the order must stay 零 to 九.
constexpr std::string_view kDigits[] = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
// Indexed by place counted from the right. The ones place has an empty unit, and four entries are
// enough because numeral() splits larger values first.
constexpr std::string_view kUnits[] = {"", "十", "百", "千"};

// 1 to 9999 by the place scheme, without the leading 一十 shortening.
std::string below_ten_thousand(uint32_t n) {
    // Walks the decimal digits from the left. A zero is written once per gap and trailing ones are
    // dropped: 105 gives 一百零五, 1005 gives 一千零五 and 1000 gives 一千. For 0 the result is empty, so
    // callers handle zero themselves.
    const std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        const int d = digits[i] - '0';
        const size_t place = digits.size() - 1 - i;
        if (d != 0) {
            out += kDigits[d];
            out += kUnits[place];
        } else if (place != 0 && !out.ends_with("零")) {
            out += "零";
        }
    }
    while (out.ends_with("零")) out.erase(out.size() - std::string_view("零").size());
    return out;
}

// Splits at 亿 or 万 and recurses on both halves, so each piece ends up below ten thousand.
std::string numeral(uint32_t n) {
    if (n < 10000) return below_ten_thousand(n);
    const uint32_t unit = n >= 100'000'000 ? 100'000'000 : 10'000;
    const uint32_t high = n / unit, low = n % unit;
    std::string out = numeral(high) + (unit == 10'000 ? "万" : "亿");
    if (low != 0) {
        // A low part that doesn't fill its highest place needs a 零 to mark the gap: 10500 has low
        // 500, below 1000, and becomes 一万零五百.
        if (low < unit / 10) out += "零";
        out += numeral(low);
    }
    return out;
}

// The views point into text, which must outlive them. Empty text gives one empty line, and a final
// newline gives an empty last line.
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

}  // namespace

std::string to_chinese_numeral(uint32_t number) {
    if (number == 0) return "零";
    std::string out = numeral(number);
    // Only a leading 一十 is shortened: 12 becomes 十二, while 110 stays 一百一十.
    if (out.starts_with("一十")) out.erase(0, std::string_view("一").size());
    return out;
}


namespace {

const core::Regex& article_marker_regex() {
    // The whitespace after 条 is required, so a mention running straight into other text, such as
    // 第十条规定, doesn't match.
    return QM_REGEX("第[一二三四五六七八九十百千零]+条[\\s\\x{3000}]", "law article marker");
}
const core::Regex& ordinal_section_regex() {
    return QM_REGEX("^[一二三四五六七八九十百]+、[ \\t\\x{3000}]*(.*)$", "law ordinal section");
}
const core::Regex& structure_heading_regex() {
    // A title must be set off by a space, tab or ideographic space: 第一章 总则 captures 总则, a bare 第一章
    // matches without a capture, and 第一章总则 doesn't match.
    return QM_REGEX(
        "^第[ \\t\\x{3000}]*[0-9一二三四五六七八九十百千零〇两]+[ \\t\\x{3000}]*(?:分编|编|章|节)"
        "(?:[ \\t\\x{3000}]+([^ \\t\\x{3000}].*))?$",
        "law structure heading");
}

// Tells running sentences from titles. The enumeration comma 、 is not in the list, so titles may
// contain it.
bool has_sentence_punctuation(std::string_view text) {
    for (std::string_view p : {"!", ",", ".", ":", ";", "?", "！", "，", "：", "；", "？", "。"}) {
        if (text.find(p) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

bool has_law_article_marker(std::string_view text) { return article_marker_regex().is_match(text); }

// The outer optional says whether the line is a heading, the inner one whether that heading has a
// title. Test the outer one before dereferencing.
std::optional<std::optional<std::string>> match_law_structure_heading(std::string_view line) {
    auto m = structure_heading_regex().find(line);
    if (!m) return std::nullopt;
    if (auto title = m->group(1)) return std::optional<std::string>(std::string(*title));
    return std::optional<std::string>();
}

std::optional<std::string> match_law_ordinal_section(std::string_view line) {
    auto m = ordinal_section_regex().find(line);
    if (!m) return std::nullopt;
    return std::string(m->group(1).value_or(""));
}

bool is_law_structure_heading(std::string_view raw) {
    std::string_view line = core::trim_unicode_whitespace(raw);
    while (!line.empty() && (line.front() == '>' || line.front() == '*' || line.front() == '#')) line.remove_prefix(1);
    while (!line.empty() && line.back() == '*') line.remove_suffix(1);
    line = core::trim_unicode_whitespace(line);
    // Dropping inner whitespace lets spaced-out forms such as 总 则 match.
    std::string compact;
    for (const core::Utf8Step& step : core::Utf8Scalars(line)) {
        if (!core::is_unicode_whitespace(step.scalar)) core::append_utf8(compact, step.scalar);
    }
    if (compact == "总则" || compact == "分则" || compact == "附则") return true;
    if (auto heading = match_law_structure_heading(line)) {
        if (!*heading) return true;
        // The length limit covers the title alone here, but the whole line for ordinal sections
        // below.
        return core::count_scalars(**heading) <= 30 && !has_sentence_punctuation(**heading);
    }
    if (auto title = match_law_ordinal_section(line)) {
        return core::count_scalars(line) <= 30 && !has_sentence_punctuation(*title);
    }
    return false;
}

std::optional<std::string> extract_article_from_fulltext(std::string_view full_text, std::string_view reference) {
    const auto number = parse_article_number_value(reference);
    // The upper bound keeps number + 1 within four digits, so neither marker needs 万, which the
    // article regex doesn't accept.
    if (!number || *number < 1 || *number > 9998) return std::nullopt;
    // Enclosing the numeral in 第 and 条 keeps 第一条 from matching inside 第十一条.
    const std::string marker = "第" + to_chinese_numeral(*number) + "条";
    const size_t start = full_text.find(marker);
    if (start == std::string_view::npos) return std::nullopt;
    const size_t after = start + marker.size();
    size_t end = full_text.size();
    const std::string next = "第" + to_chinese_numeral(*number + 1) + "条";
    if (size_t n = full_text.find(next, after); n != std::string_view::npos) {
        end = n;
    } else {
        // If the following number doesn't occur, the next article marker of any number ends the
        // slice. Searching from after keeps the article's own marker from matching.
        if (auto m = article_marker_regex().find(full_text, after)) end = m->start;
    }
    std::string_view slice = full_text.substr(start, end - start);
    const auto lines = lines_of(slice);
    // offset is where line i starts within slice. The scan begins at the second line because the
    // first holds the article's marker. The + 1 counts the newline that lines_of removes, so
    // offsets must use the untrimmed line sizes.
    size_t offset = lines.empty() ? 0 : lines[0].size() + 1;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string_view t = core::trim_unicode_whitespace(lines[i]);
        // A chapter heading between two articles falls before the next marker, so the slice is cut
        // there.
        if (t.starts_with("#") || t == "---" || is_law_structure_heading(t)) {
            slice = slice.substr(0, offset);
            break;
        }
        offset += lines[i].size() + 1;
    }
    std::string out(core::trim_unicode_whitespace(slice));
    while (true) {
        out = std::string(core::trim_end_unicode_whitespace(out));
        const size_t nl = out.rfind('\n');
        if (nl == std::string::npos || !is_law_structure_heading(std::string_view(out).substr(nl + 1))) break;
        out.erase(nl);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace qm::agent_tools
