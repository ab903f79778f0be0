/*
 * Cuts law texts at line-start 第…条 markers and settles whether a text is the article a caller asks
 * for. Whole regulations go through markers_in and article_text_in; a cached single article is
 * first freed of its front matter and heading by single_article_body, which then refuses further
 * markers. File names and headings become comparable identities through law_identity_of_name.
 * build_citation_receipt records the length and digest of an answer's content, and content_matches
 * recomputes both for a candidate text. Doubtful input ends in nullopt or Undecided instead of a
 * best guess.
 */
#include "law/local_kb/article_text.h"
#include "law/local_kb/kb_law_articles.h"

#include <fmt/format.h>

#include <vector>

#include "foundation/core/hash.h"
#include "foundation/core/json_member.h"
#include "foundation/core/regex.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"
#include "law/local_kb/validity.h"

namespace qm::local_kb {

using citation_law_identity::parse_article_number_value;
using citation_law_identity::parse_law_article_citation;
using core::Json;

namespace {

using core::split_lines;

// A line-start article marker: optional indent, "#" or "*", then 第…条 not
// followed by a 之 part.
const core::Regex& marker_regex() {
    // Group 1 starts at 第, past the indent, and group 2 holds the bare number; markers_in depends
    // on both. With the lookahead, 第十条之一 gives no marker and so cannot pass for article 10.
    return QM_REGEX("(?m)^[\\t \\x{3000}#*]*(第([0-9]+|[零〇一二三四五六七八九十百千万两]+)条)(?!之[0-9一二三四五六七八九十])",
                    "article marker regex");
}

struct Marker {
    size_t start;  // byte offset of 第
    // Empty when the numeral does not parse; such a marker matches no wanted article but still
    // ends the one before it.
    std::optional<std::uint32_t> number;
};

std::vector<Marker> markers_in(std::string_view text) {
    std::vector<Marker> out;
    for (const auto& m : marker_regex().find_all(text)) {
        out.push_back({m.groups[1]->first, parse_article_number_value(m.str(2))});
    }
    return out;
}

// 十 is missing here because it multiplies: date_number handles it for months and days, and a year
// containing it is refused.
std::optional<unsigned> cn_digit(char32_t c) {
    switch (c) {
        case U'〇': case U'零': return 0;
        case U'一': return 1;
        case U'二': return 2;
        case U'三': return 3;
        case U'四': return 4;
        case U'五': return 5;
        case U'六': return 6;
        case U'七': return 7;
        case U'八': return 8;
        case U'九': return 9;
        default: return std::nullopt;
    }
}

// A year digit by digit; a month or day also with 十 (十二, 二十一).
std::optional<unsigned> date_number(std::string_view text, bool year) {
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    bool ascii = true;
    for (char c : text) ascii = ascii && c >= '0' && c <= '9';
    if (ascii) {
        for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
        return value;
    }
    std::vector<char32_t> chars;
    for (auto s : core::Utf8Scalars(text)) chars.push_back(s.scalar);
    if (year) {
        for (char32_t c : chars) {
            auto d = cn_digit(c);
            if (!d) return std::nullopt;
            // 二〇二四 runs through 2, 20 and 202 to 2024.
            value = value * 10 + *d;
        }
        return value;
    }
    unsigned tens = 0, ones = 0;
    bool seen_ten = false;
    for (char32_t c : chars) {
        if (c == U'十') {
            if (seen_ten) return std::nullopt;
            seen_ten = true;
            // The digit before 十 becomes the tens, or 1 if there is none. 十二 gives tens 1 and ones
            // 2, so 12; 二十一 moves 2 to the tens, restarts ones and ends at 21.
            tens = ones == 0 ? 1 : ones;
            ones = 0;
        } else if (auto d = cn_digit(c)) {
            ones = ones * 10 + *d;
        } else {
            return std::nullopt;
        }
    }
    return tens * 10 + ones;
}

// A date with an unreadable or out-of-range part is dropped, not clamped, so the search can go on
// to the next match. The floor of 1000 refuses a year like 0024, which reads as 24.
std::optional<CivilDate> civil_date(std::string_view y, std::string_view m, std::string_view d) {
    auto year = date_number(y, true), month = date_number(m, false), day = date_number(d, false);
    if (!year || !month || !day || *year < 1000 || *month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
    return CivilDate{static_cast<int>(*year), *month, *day};
}

constexpr std::string_view kDigitClass = "[0-9〇零一二三四五六七八九十]";

}  // namespace

// split_front_matter_lines decides whether there is a header and which lines it has, but the lines
// alone do not say where the body begins, so the text is walked a second time.
std::optional<FrontMatter> split_front_matter(std::string_view text) {
    const auto header = split_front_matter_lines(text);
    if (!header) return std::nullopt;
    // The body starts after the line that closed the header.
    std::string_view rest = text;
    if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
    size_t pos = 0, dashes = 0;
    while (pos <= rest.size()) {
        size_t at = rest.find('\n', pos);
        std::string_view line = rest.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos);
        // The counter rises only on a "---" line, so lines ahead of the opening one pass
        // uncounted. In "---\na: 1\n---\nBody" the second hit starts at offset 9 and pos becomes
        // 13, the B.
        if (core::trim(line) == "---" && ++dashes == 2) {
            pos = at == std::string_view::npos ? rest.size() : at + 1;
            break;
        }
        if (at == std::string_view::npos) return std::nullopt;
        pos = at + 1;
    }
    FrontMatter out;
    for (size_t i = 0; i < header->size(); ++i) {
        if (i) out.block += '\n';
        out.block += (*header)[i];
    }
    out.body = std::string(rest.substr(std::min(pos, rest.size())));
    return out;
}

// The two bracketed marks and the … character count wherever they stand, while three ASCII dots
// count only at the trimmed end.
bool is_cut_text(std::string_view text) {
    return text.find("[已截断]") != std::string_view::npos || text.find("[truncated]") != std::string_view::npos ||
           text.find("…") != std::string_view::npos || core::trim(text).ends_with("...");
}

std::optional<std::string> article_text_in(std::string_view text, std::uint32_t article) {
    const auto markers = markers_in(text);
    std::optional<size_t> found;
    for (size_t i = 0; i < markers.size(); ++i) {
        if (markers[i].number != article) continue;
        if (found) return std::nullopt;
        found = i;
    }
    if (!found) return std::nullopt;
    const size_t start = markers[*found].start;
    const size_t end = *found + 1 < markers.size() ? markers[*found + 1].start : text.size();
    std::string_view piece = text.substr(start, end - start);
    // The next marker's own indent belongs to it, not to this article.
    piece = core::trim(piece);
    if (piece.empty() || is_cut_text(piece)) return std::nullopt;
    return std::string(piece);
}

std::string strip_article_marker(std::string_view article_text) {
    std::string_view text = core::trim(article_text);
    // Without the multi-line flag ^ matches only at the very start, so a 第…条 cited later in the
    // article stays.
    if (auto m = QM_REGEX("^[\\t \\x{3000}#*]*第[0-9零〇一二三四五六七八九十百千万两]+条", "leading article marker").find(text))
        text.remove_prefix(m->end);
    std::string out;
    bool first = true;
    for (std::string_view line : split_lines(text)) {
        // The flag rather than out.empty() decides on the break, so blank lines inside the text
        // survive; those at the ends go with the final trim.
        if (!first) out += '\n';
        first = false;
        out += core::trim(line);
    }
    return std::string(core::trim(out));
}

std::optional<CivilDate> effective_date_in_text(std::string_view text) {
    const std::string_view head = core::prefix_scalars(text, 4000);
    // The label must open a line or follow ">" or "|", which admits quotes and table cells but not
    // a mention in running text. Doubled braces are fmt escapes: {0}{{4}} becomes the digit class
    // followed by {4}.
    static const std::string labelled =
        fmt::format("(?m)(?:^|[>|])[\\t \\x{{3000}}*]*实施日期[\\t \\x{{3000}}*]*[:：][\\t \\x{{3000}}*]*({0}{{4}})(?:-|年)({0}{{1,3}})(?:-|月)({0}{{1,3}})",
                    kDigitClass);
    static const std::string since = fmt::format("自[\\t \\x{{3000}}]*({0}{{4}})年({0}{{1,3}})月({0}{{1,3}})日[\\t \\x{{3000}}]*起施行", kDigitClass);
    static const core::Regex labelled_re = core::Regex::must(labelled, "effective date label regex");
    static const core::Regex since_re = core::Regex::must(since, "effective date phrase regex");
    // All labelled dates are tried before any 起施行 phrase, and a refused one such as 2021-13-01
    // only moves the loop on.
    for (const auto& m : labelled_re.find_all(head))
        if (auto d = civil_date(m.str(1), m.str(2), m.str(3))) return d;
    for (const auto& m : since_re.find_all(head))
        if (auto d = civil_date(m.str(1), m.str(2), m.str(3))) return d;
    return std::nullopt;
}

std::optional<LawArticleIdentity> law_identity_of_name(std::string_view name, std::uint32_t article) {
    std::string_view rest = core::trim(name);
    if (rest.ends_with(".md")) rest.remove_suffix(3);
    else if (rest.ends_with(".txt")) rest.remove_suffix(4);
    // An article number inside the name wins over the `article` argument, so a caller that needs
    // that exact article must compare the result. Only a name that is no citation by itself gets
    // the number added: 民法典 with 10 is read as 民法典第10条.
    if (auto id = parse_law_article_citation(rest)) return id;
    return parse_law_article_citation(fmt::format("{}第{}条", rest, article));
}

// Judges by the name alone. No needs at least one part that reads as a law and none with the
// target's title; a name that tells nothing stays Undecided.
CacheNameVerdict cache_name_may_hold_article(std::string_view file_name, const LawArticleIdentity& target) {
    std::string_view stem = file_name;
    if (!(stem.starts_with("法条-") || stem.starts_with("法规-"))) return CacheNameVerdict::Undecided;
    if (stem.ends_with(".md")) stem.remove_suffix(3);
    else if (stem.ends_with(".txt")) stem.remove_suffix(4);
    else return CacheNameVerdict::Undecided;
    // Both prefixes have the same byte length, so one removal serves either.
    stem.remove_prefix(std::string_view("法条-").size());
    // Cut first, since each candidate below runs to the end of the stem and would carry this tail
    // along.
    if (const size_t tail = stem.find("_历史-"); tail != std::string_view::npos) stem = stem.substr(0, tail);
    bool other = false;
    // The underscores do not show where the title starts, so each suffix is tried, longest first:
    // a_b_c gives "b c", then "c". The piece before the first underscore is never tried.
    for (size_t at = stem.find('_'); at != std::string_view::npos; at = stem.find('_', at + 1)) {
        std::string part(stem.substr(at + 1));
        if (part.empty() || core::count_scalars(part) > 40) continue;
        for (char& c : part)
            if (c == '_') c = ' ';
        const auto id = law_identity_of_name(part, target.article);
        if (!id) continue;
        // Titles alone are compared, so Yes also covers another article of the same law; the
        // content still has to be checked.
        if (id->title == target.title) return CacheNameVerdict::Yes;
        other = true;
    }
    return other ? CacheNameVerdict::No : CacheNameVerdict::Undecided;
}

std::optional<std::string> single_article_body(std::string_view text, const LawArticleIdentity& target) {
    const auto fm = split_front_matter(text);
    if (!fm || front_matter_value(fm->block, "query_type") != "rh_ft_detail" || front_matter_value(fm->block, "type") != "法条")
        return std::nullopt;
    const auto lines = split_lines(fm->body);
    // The body opens with the heading naming the article (past the blank
    // line the writer leaves under the front matter); a heading further
    // down is not this note's.
    size_t i = 0;
    while (i < lines.size() && core::trim(lines[i]).empty()) ++i;
    if (i == lines.size() || !lines[i].starts_with("# ")) return std::nullopt;
    const auto id = law_identity_of_name(core::trim(lines[i].substr(2)), target.article);
    if (!id || *id != target) return std::nullopt;
    ++i;
    while (i < lines.size() && core::trim(lines[i]).empty()) ++i;
    if (i < lines.size() && core::trim(lines[i]).starts_with("> validity_scope: historical_research_only")) {
        // The banner is a paragraph of its own: the article starts after the
        // first blank line (a "---" under the banner belongs to it).
        ++i;
        while (i < lines.size() && !core::trim(lines[i]).empty()) ++i;
        if (i == lines.size()) return std::nullopt;
        while (i < lines.size() && core::trim(lines[i]).empty()) ++i;
        if (i < lines.size() && core::trim(lines[i]) == "---") ++i;
    }
    std::string body;
    for (size_t k = i; k < lines.size(); ++k) {
        if (k > i) body += '\n';
        body += lines[k];
    }
    const std::string_view trimmed = core::trim(body);
    if (trimmed.empty() || is_cut_text(trimmed)) return std::nullopt;
    // One cached article holds no further article heading: a body that
    // does is not a single article's text.
    if (QM_REGEX("(?m)^[\\t \\x{3000}#*]*第[0-9一二三四五六七八九十百千零〇两]+条", "static article start regex")
            .find(trimmed))
        return std::nullopt;
    // Reached only if no body line opens with 第…条, the target's own number and 之 forms included.
    return std::string(trimmed);
}

namespace {

bool is_source_identifier(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// A receipt needs a law name, a non-zero article, content and an origin, either local_source or a
// usable id. A gap in these gives nullopt, never a half-filled receipt.
std::optional<DetailCitation> build_citation_receipt(std::string_view tool, const Json& response) {
    if (tool != "get_law_article" || !response.is_object()) return std::nullopt;
    if (response.contains("yuandian_unavailable") && response.at("yuandian_unavailable").is_boolean() &&
        response.at("yuandian_unavailable").get<bool>())
        return std::nullopt;
    if (!response.contains("data") || !response.at("data").is_object()) return std::nullopt;
    const Json& data = response.at("data");
    const auto law = core::json_trimmed_text_member(data, "fgmc");
    std::optional<std::uint32_t> article;
    for (std::string_view name : {"ftnum", "ft_num", "tid"}) {
        const std::string key(name);
        if (!data.contains(key)) continue;
        const Json& v = data.at(key);
        if (v.is_string()) article = parse_article_number_value(core::trim(v.get_ref<const std::string&>()));
        else if (v.is_number_unsigned()) article = static_cast<std::uint32_t>(v.get<std::uint64_t>());
        // The first key present decides, even when its value cannot be read: an unreadable ftnum
        // is not made good by tid.
        break;
    }
    const auto content = core::json_trimmed_text_member(data, "content");
    if (!law || !article || *article == 0 || !content) return std::nullopt;
    DetailCitation r;
    r.tool = std::string(tool);
    r.law_name = *law;
    r.article = *article;
    r.citation = fmt::format("《{}》第{}条", *law, *article);
    r.version = core::json_first_trimmed_text_member(data, {"version", "revision"});
    r.content_chars = core::count_scalars(*content);
    // content_matches trims before counting and hashing, so both sides must keep to the trimmed
    // text or equal texts stop matching.
    r.content_sha256 = core::sha256_hex(*content);
    if (auto local = core::json_trimmed_text_member(data, "local_source")) {
        r.local_source = *local;
    } else {
        for (std::string_view name : {"id", "ftid"}) {
            const std::string key(name);
            // Unlike the article keys above, an unusable id does not end the loop; ftid gets its
            // turn.
            if (data.contains(key) && data.at(key).is_string() && is_source_identifier(data.at(key).get_ref<const std::string&>())) {
                r.source_id = data.at(key).get<std::string>();
                break;
            }
        }
        if (!r.source_id) return std::nullopt;
    }
    const Json* mode = nullptr;
    if (response.contains("_quillmark_validity_context") && response.at("_quillmark_validity_context").is_object() &&
        response.at("_quillmark_validity_context").contains("mode"))
        mode = &response.at("_quillmark_validity_context").at("mode");
    if (mode && mode->is_string() && mode->get_ref<const std::string&>() == "historical_research_only") r.historical = true;
    for (std::string_view name : {"sxx", "validity"}) {
        const std::string key(name);
        if (data.contains(key) && data.at(key).is_string() && law_validity_is_inactive(data.at(key).get_ref<const std::string&>()))
            r.historical = true;
    }
    return r;
}

bool content_matches(const DetailCitation& receipt, std::string_view text) {
    const std::string_view t = core::trim(text);
    // The cheaper count goes first, so a text of another length is refused without hashing.
    return core::count_scalars(t) == receipt.content_chars && core::sha256_hex(t) == receipt.content_sha256;
}

}  // namespace qm::local_kb
