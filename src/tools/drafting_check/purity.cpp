// Delivery purity: the traces a filing must not carry to the court.
#include <array>
#include <map>

#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"
#include "tools/drafting_check/drafting_check_internal.h"

namespace qm::drafting_check {

namespace {

// IssueList::push counts each kind by itself, so an eleventh hit of one kind is dropped while the
// other kinds still have room. The whole-text quote entries go straight into the vector and are
// not counted here.
constexpr std::size_t kPerKindCap = 10;

const std::vector<std::string_view> kVerificationLabels{"未经核验", "未经原文核验", "要旨归纳", "转引自"};
const std::vector<std::string_view> kResearchTraces{
    "经检索",         "检索结果显示", "元典",          "get_law_article",     "get_regulation_detail", "get_case_detail",
    "read_law",       "search_",      "save_artifact", "edit_artifact",       "drafting_export_word",  "ask_user"};
const std::vector<std::string_view> kDisclaimers{"AI 生成",  "AI生成",     "人工智能生成", "仅供参考",     "请律师审核",
                                                 "不构成法律意见", "作为AI", "作为 AI",     "律师复核初稿", "未经律师确认不得提交"};
const std::vector<std::string_view> kWorksheetWords{"使用说明", "核对表", "待补材料", "待补清单", "备选写法"};

// One of these characters must stand directly before 字第, as 初 does in 民初字第. 执 and 赔 are also in
// the field list below, so either of them meets both tests alone.
constexpr std::u32string_view kKindChars = U"初终再申监抗提特督催辖执异复保破清赔减";
constexpr std::u32string_view kFieldChars = U"民刑行执赔知商财";

// Each number group may be empty, so a bare 年 月 日 still matches. Groups 1 to 3 hold year, month
// and day, and blank_dates tests which of them is empty.
const core::Regex& blank_date_regex() {
    return QM_REGEX(
        "([0-9〇零一二三四五六七八九十]{0,4})年[ \\t\\x{3000}]*([0-9〇零一二三四五六七八九十]{0,4})月[ \\t\\x{3000}]*"
        "([0-9〇零一二三四五六七八九十]{0,4})日",
        "blank date regex");
}

// The order of the list decides, not the place in the line: the first listed pattern that occurs
// anywhere wins. A line therefore yields at most one span per list, given as a half-open range of
// byte offsets.
std::optional<Span> find_first_pattern(std::string_view line, const std::vector<std::string_view>& patterns) {
    for (auto p : patterns)
        if (auto at = line.find(p); at != std::string_view::npos) return Span{at, at + p.size()};
    return std::nullopt;
}

// Tests the two ranges 3400–4DBF and 4E00–9FFF. The quote checks rely on it, so a line wholly in
// English may keep its straight quotes.
bool has_cjk(std::string_view line) {
    for (auto s : core::Utf8Scalars(line))
        if ((s.scalar >= 0x3400 && s.scalar <= 0x4DBF) || (s.scalar >= 0x4E00 && s.scalar <= 0x9FFF)) return true;
    return false;
}

struct IssueList {
    std::vector<PurityIssue> issues;
    std::map<PurityKind, std::size_t> counts;
    void push(std::size_t number, std::string_view line, PurityKind kind, Span span) {
        // The map starts a kind it has not seen at zero.
        auto& n = counts[kind];
        if (n >= kPerKindCap) return;
        ++n;
        issues.push_back({kind, number, excerpt_around(line, span)});
    }
};

// The characters of a text with their byte offsets.
std::vector<std::pair<std::size_t, char32_t>> chars_of(std::string_view text) {
    std::vector<std::pair<std::size_t, char32_t>> out;
    for (auto it = core::Utf8Scalars(text).begin(); it != core::Utf8Scalars(text).end(); ++it)
        out.emplace_back(it.offset(), it->scalar);
    return out;
}

// Finds numbers in the 字第 style whose year is after 2015, one per line at most. In （2018）朝民初字第5号
// the mark starts at byte 19, 初 is the kind, 民 the field, and the year starts at byte 3, so the
// span is 3 to 25.
void legacy_case_number(IssueList& list, std::size_t number, std::string_view line) {
    static const std::string_view kMark = "字第";
    std::size_t from = 0;
    for (std::size_t at; (at = line.find(kMark, from)) != std::string_view::npos; from = at + kMark.size()) {
        auto before = chars_of(line.substr(0, at));
        if (before.empty()) continue;
        const char32_t c = before.back().second;
        if (kKindChars.find(c) == std::u32string_view::npos) continue;
        bool field = kFieldChars.find(c) != std::u32string_view::npos;
        // The field character may stand up to four characters before the mark, because another
        // character can come between it and the kind. The bound on before.size() keeps the index
        // from wrapping on short text.
        for (std::size_t k = 2; k <= 4 && k <= before.size() && !field; ++k)
            field = kFieldChars.find(before[before.size() - k].second) != std::u32string_view::npos;
        if (!field) continue;
        std::optional<std::size_t> year_at;
        // The last fitting year before the mark wins, as later hits overwrite year_at. A digit on
        // either side rules a group out, so 20181 yields no year.
        for (std::size_t i = 0; i + 4 <= at; ++i) {
            auto digit = [&](std::size_t k) { return k < at && line[k] >= '0' && line[k] <= '9'; };
            if (!(digit(i) && digit(i + 1) && digit(i + 2) && digit(i + 3))) continue;
            if (i > 0 && digit(i - 1)) continue;
            if (digit(i + 4)) continue;
            if (line.substr(i, 2) == "19" || line.substr(i, 2) == "20") year_at = i;
        }
        if (!year_at) continue;
        // stoi cannot fail here, since four ASCII digits were checked above. 2015 passes without
        // an issue and 2016 is reported.
        if (std::stoi(std::string(line.substr(*year_at, 4))) <= 2015) continue;
        list.push(number, line, PurityKind::legacyCaseNumber, {*year_at, at + kMark.size()});
        return;
    }
}

// A date with all three numbers is passed over. With a year but no month or day, as in 2024年 月 日,
// it is always offered to the list. Without a year the line must look like a signature line:
// 日期：年月日 is reported, 本院于年月日 is not.
void blank_dates(IssueList& list, std::size_t number, std::string_view line) {
    for (const auto& m : blank_date_regex().find_all(line)) {
        const bool year = !m.str(1).empty(), month = !m.str(2).empty(), day = !m.str(3).empty();
        if (year && month && day) continue;
        if (!year) {
            // The limit of 18 counts characters, not bytes, after the outer whitespace is trimmed.
            if (core::count_scalars(core::trim_unicode_whitespace(line)) > 18) continue;
            std::string_view lead = core::trim_unicode_whitespace(line.substr(0, m.start));
            if (!lead.empty() && !lead.ends_with("：") && !lead.ends_with(":")) continue;
        }
        list.push(number, line, PurityKind::blankDate, {m.start, m.end});
    }
}

}  // namespace

// The enum value is the index, so the names must keep the enum's order, and a new kind needs its
// name at the same position and a larger array.
std::string_view purity_kind_name(PurityKind kind) {
    static constexpr std::array<std::string_view, 9> names{
        "verificationLabel", "researchTrace", "disclaimer",     "link",           "worksheet",
        "blankDate",         "halfWidthQuote", "cornerQuote", "legacyCaseNumber"};
    return names[static_cast<std::size_t>(kind)];
}

// One pass over the lines reports most kinds at once and only gathers the lines with quotes, since
// their report depends on how many there are. Quote issues therefore come after all others, and
// the result is not sorted by line.
std::vector<PurityIssue> collect_purity_issues(std::string_view text) {
    enum class Section { ordinary, request, evidence };
    IssueList list;
    Section section = Section::ordinary;
    bool fence = false;
    std::vector<std::pair<std::size_t, std::string_view>> half_quotes, corner_quotes;
    const auto lines = document_lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const std::size_t number = i + 1;
        const std::string_view trimmed = core::trim_unicode_whitespace(line);
        // Fence lines are skipped along with what stands between them, so code samples raise no
        // issues. Skipped lines still count towards the line numbers.
        if (trimmed.size() >= 3 && (trimmed.starts_with("```") || trimmed.starts_with("~~~"))) {
            fence = !fence;
            continue;
        }
        if (fence) continue;
        const bool heading = trimmed.starts_with('#');
        if (heading) {
            std::string_view h = trimmed;
            while (h.starts_with('#')) h.remove_prefix(1);
            h = core::trim_unicode_whitespace(h);
            // The section holds until the next heading of any level. 证据 may stand anywhere in the
            // heading, while the request names must come first once numbering is stripped, as in
            // 一、诉讼请求.
            if (h.find("证据") != std::string_view::npos) section = Section::evidence;
            else {
                const std::string n = normalize_section_heading(h);
                section = (n.starts_with("诉讼请求") || n.starts_with("请求事项") || n.starts_with("申请事项"))
                              ? Section::request
                              : Section::ordinary;
            }
        }
        if (auto s = find_first_pattern(line, kVerificationLabels)) list.push(number, line, PurityKind::verificationLabel, *s);
        if (auto s = find_first_pattern(line, kResearchTraces)) list.push(number, line, PurityKind::researchTrace, *s);
        if (auto s = find_first_pattern(line, kDisclaimers)) list.push(number, line, PurityKind::disclaimer, *s);
        const bool table = is_table_row(line);
        // Links are accepted in the request and evidence sections and in table rows, so they are
        // reported only elsewhere.
        if (section == Section::ordinary && !table)
            if (auto s = find_first_pattern(line, {"http://", "https://"})) list.push(number, line, PurityKind::link, *s);
        if (heading)
            if (auto s = find_first_pattern(trimmed, kWorksheetWords)) {
                // The span was found in the trimmed view, but the excerpt is cut from the whole
                // line, so the leading whitespace is added back.
                const std::size_t shift = static_cast<std::size_t>(trimmed.data() - line.data());
                list.push(number, line, PurityKind::worksheet, {s->first + shift, s->second + shift});
            }
        if (!table) blank_dates(list, number, line);
        // Unlike blank dates and quotes, case numbers are checked in table rows too.
        legacy_case_number(list, number, line);
        if (!table && has_cjk(line)) {
            if (line.find('"') != std::string_view::npos) half_quotes.emplace_back(number, line);
            if (line.find("「") != std::string_view::npos || line.find("」") != std::string_view::npos)
                corner_quotes.emplace_back(number, line);
        }
    }
    // Up to three lines are reported one by one. From the fourth on, a single entry at the first
    // such line gives the total, so a habit that runs through the text does not flood the list.
    if (half_quotes.size() > 3) {
        list.issues.push_back({PurityKind::halfWidthQuote, half_quotes.front().first,
                               "全文 " + std::to_string(half_quotes.size()) + " 行用了半角引号"});
    } else {
        for (auto [n, l] : half_quotes) {
            const std::size_t at = l.find('"');
            list.push(n, l, PurityKind::halfWidthQuote, {at, at + 1});
        }
    }
    if (corner_quotes.size() > 3) {
        list.issues.push_back({PurityKind::cornerQuote, corner_quotes.front().first,
                               "全文 " + std::to_string(corner_quotes.size()) + " 行用了直角引号「」"});
    } else {
        for (auto [n, l] : corner_quotes) {
            const std::size_t a = l.find("「"), b = l.find("」");
            // A mark that is absent gives npos, the largest value, so min picks the one present.
            // Either bracket takes three bytes in UTF-8, hence the span of 3.
            const std::size_t at = std::min(a, b);
            list.push(n, l, PurityKind::cornerQuote, {at, at + 3});
        }
    }
    return list.issues;
}

}  // namespace qm::drafting_check
