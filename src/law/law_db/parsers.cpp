/*
 * Turns what people type or cite into law names, article numbers and suffixes, and checks query
 * text and dates before they are used. The citation parsers find the numerals by pattern or by
 * walking characters, then pass them to one converter that reads Arabic or Chinese numbers and
 * returns 0 for empty text. The single-article and list queries treat a number below 1 as no
 * match. Labels built from typed numerals keep them as written, while the converted number travels
 * beside them. Failure shows up as an empty optional, an error, or an article with an empty law
 * name, depending on the function.
 */
#include "law/law_db/parsers.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <set>

#include "foundation/core/regex.h"
#include "foundation/core/error.h"
#include "foundation/core/utf8.h"
#include "law/law_db/law_db_internal.h"

namespace qm::law_db {

namespace {

using namespace internal;

// A macro rather than a constant, so that it can be pasted between string literals in the patterns
// below. The same set is spelled out again in parse_law_citation_query and
// is_article_numeral_char; change all three together, or a numeral will be accepted by one parser
// and refused by another.
#define QM_NUM "[0-9零〇一二三四五六七八九十百千万亿两]"

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Both helpers stop at the largest value instead of overflowing, which would be undefined for
// signed integers. They hold for non-negative operands only: a negative `b` would make `kMax - b`
// itself overflow.
std::int64_t sat_add(std::int64_t a, std::int64_t b) { return a > kMax - b ? kMax : a + b; }
// The test for zero comes first because the overflow check divides by `b`.
std::int64_t sat_mul(std::int64_t a, std::int64_t b) { return (b != 0 && a > kMax / b) ? kMax : a * b; }

char32_t scalar_of(std::string_view ch) { return core::decode_utf8_at(ch, 0).scalar; }

std::string strip_marks(std::string_view text) {
    std::string out;
    const std::string_view t = core::trim_unicode_whitespace(text);
    for (size_t i = 0; i < t.size();) {
        if (t.substr(i).starts_with("《") || t.substr(i).starts_with("》")) {
            // Each of these marks takes three bytes in UTF-8, so the index moves past the whole
            // character. Other text is copied byte by byte, which leaves it unchanged.
            i += 3;
            continue;
        }
        out += t[i++];
    }
    return out;
}

// Returns at least one piece, and neighbouring separators give empty ones. Callers trim the pieces
// and skip those that are empty.
std::vector<std::string> split_pieces(std::string_view list) {
    std::vector<std::string> out;
    std::string current;
    for (auto ch : chars_of(list)) {
        if (ch == "、" || ch == "," || ch == "，") {
            out.push_back(current);
            current.clear();
        } else {
            current += ch;
        }
    }
    out.push_back(current);
    return out;
}

}  // namespace

std::string arabic_article_label(std::int64_t n, std::string_view suffix) {
    return "第" + std::to_string(n) + "条" + std::string(suffix);
}

// Returns the trimmed text, so callers should go on with the result and not with their input. The
// limit of 300 counts characters rather than bytes, since a Chinese character usually takes three
// bytes.
std::expected<std::string, LawDbError> validate_law_query_text(std::string_view text, std::string_view label) {
    const std::string_view t = core::trim_unicode_whitespace(text);
    const std::string l(label);
    if (t.empty()) return std::unexpected(LawDbError::invalid_input(l + "不能为空"));
    if (core::count_scalars(t) > 300) return std::unexpected(LawDbError::invalid_input(l + "过长（最多 300 字）"));
    if (t.find('\0') != std::string_view::npos) return std::unexpected(LawDbError::invalid_input(l + "含非法字符"));
    return std::string(t);
}

bool is_real_ymd_date(std::string_view t) {
    if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
    // Checking all eight digit positions first means the conversions below cannot throw.
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (t[i] < '0' || t[i] > '9') return false;
    }
    const int y = std::stoi(std::string(t.substr(0, 4)));
    const int m = std::stoi(std::string(t.substr(5, 2)));
    const int d = std::stoi(std::string(t.substr(8, 2)));
    if (m < 1 || m > 12 || d < 1) return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Century years are leap years only when divisible by 400: 2000-02-29 passes and 1900-02-29
    // does not.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    const int max = kDays[m - 1] + (m == 2 && leap ? 1 : 0);
    return d <= max;
}

std::expected<std::string, LawDbError> validate_as_of_date(std::string_view text) {
    const std::string_view t = core::trim_unicode_whitespace(text);
    if (is_real_ymd_date(t)) return std::string(t);
    return std::unexpected(LawDbError::invalid_input("as_of_date 应为 YYYY-MM-DD 格式的真实日期（例：2019-05-01）"));
}

// The comparison is exact, with no trimming or case folding. On a miss the message quotes at most
// 40 characters of the input, so a long text cannot flood it.
std::expected<std::string, std::string> pick_allowed_value(const std::vector<std::string_view>& allowed,
                                                           std::string_view label, std::string_view text) {
    for (auto a : allowed) {
        if (a == text) return std::string(a);
    }
    return std::unexpected("未知的" + std::string(label) + "：" + std::string(core::prefix_scalars(text, 40)));
}

std::int64_t parse_article_number(std::string_view text) {
    const std::string_view t = core::trim_unicode_whitespace(text);
    if (t.empty()) return 0;
    if (t.find_first_not_of("0123456789") == std::string_view::npos) {
        std::int64_t n = 0;
        // A digit string too long for 64 bits stays at the maximum instead of wrapping round to a
        // small number that might match a real article.
        for (char c : t) n = sat_add(sat_mul(n, 10), c - '0');
        return n;
    }
    // `digit` holds the last numeral until a unit uses it, and `total` collects the finished
    // parts. For 一千零七十九, 千 adds 1000, 零 sets the digit to 0, 十 adds 70, and the waiting 9 is added
    // at the end, giving 1079.
    std::int64_t total = 0, digit = 0;
    for (auto ch : chars_of(t)) {
        static const std::pair<std::string_view, int> kDigits[] = {
            {"零", 0}, {"〇", 0}, {"一", 1}, {"二", 2}, {"两", 2}, {"三", 3}, {"四", 4},
            {"五", 5}, {"六", 6}, {"七", 7}, {"八", 8}, {"九", 9}};
        static const std::pair<std::string_view, std::int64_t> kUnits[] = {
            {"十", 10}, {"百", 100}, {"千", 1000}, {"万", 10000}, {"亿", 100000000}};
        bool done = false;
        for (auto [c, v] : kDigits) {
            if (ch == c) {
                digit = v;
                done = true;
                break;
            }
        }
        if (done) continue;
        for (auto [c, v] : kUnits) {
            if (ch == c) {
                // A unit with no digit before it counts once, so 十四 is 10 + 4 = 14. Clearing the
                // digit afterwards keeps it from being used again by the next unit or the final
                // sum.
                total = sat_add(total, sat_mul(v, digit == 0 ? 1 : digit));
                digit = 0;
                break;
            }
        }
    }
    return sat_add(total, digit);
}

bool is_article_numeral_char(char32_t c) {
    if (c >= U'0' && c <= U'9') return true;
    static const std::u32string kChars = U"零〇一二三四五六七八九十百千万亿两";
    return kChars.find(c) != std::u32string::npos;
}

// Anchored only at the start, so whatever follows the article is ignored. 第 and 条 are both
// optional: "585" and "第585条" give the same number, and 第一百三十三条之一 gives 133 with the suffix 之一.
std::optional<ArticleRef> parse_article_ref(std::string_view text) {
    const core::Regex& re =
        QM_REGEX("^\\s*第?\\s*(" QM_NUM "+)\\s*条?\\s*(之" QM_NUM "{1,3})?", "article ref regex");
    auto m = re.find(text);
    if (!m) return std::nullopt;
    const std::int64_t n = parse_article_number(m->group(1).value_or(""));
    if (n < 1) return std::nullopt;
    return ArticleRef{n, std::string(m->group(2).value_or(""))};
}

std::optional<LawCitationQuery> parse_law_citation_query(std::string_view text) {
    static const core::Regex pattern = [] {
        constexpr std::string_view num = "0-9零〇一二三四五六七八九十百千万亿两";
        // Anchored at both ends, so text left over after the clause makes the match fail. The law
        // name excludes digits and 第 and is matched as briefly as possible, which leaves the
        // numerals to `num`. "民法典第585条第一款" splits into 民法典, 585 and the clause 第一款. In the suffix
        // part, doubled braces are how fmt writes a literal brace; {0} inserts the numeral set.
        return core::Regex::must(
            fmt::format(R"(^\s*(?P<law>[^\d第]+?)\s*第?\s*(?P<num>[{0}]+)\s*条?\s*(?P<suffix>之[{0}]{{1,3}})?\s*)"
                        R"((?P<clause>(?:第\s*[（(]?[{0}]+\s*[)）]?\s*款)?\s*(?:第\s*[（(]?[{0}]+\s*[)）]?\s*项)?)\s*$)",
                        num),
            "law citation regex");
    }();
    const auto m = pattern.find(core::trim_unicode_whitespace(text));
    if (!m) return std::nullopt;
    LawCitationQuery out;
    out.law_name = std::string(core::trim_unicode_whitespace(m->group("law").value_or("")));
    if (out.law_name.empty()) return std::nullopt;
    const std::string_view num = m->group("num").value_or("");
    out.number = parse_article_number(num);
    if (out.number < 1) return std::nullopt;
    out.article_suffix = std::string(m->group("suffix").value_or(""));
    out.clause = std::string(core::trim_unicode_whitespace(m->group("clause").value_or("")));
    // Built from the numerals as typed, so 第五百八十五条 is not rewritten with Arabic digits.
    out.article_label = fmt::format("第{}条{}", num, out.article_suffix);
    return out;
}

// Reads one law name followed by two or more articles, as a list, a range or a mix. No marker is
// required between name and list, so each split point is tried from the left, and the first whose
// remainder reads as a complete article list is used. For "民法典第577、578条" the splits after 民 and 民法
// fail because no numeral follows; the one after 民法典 succeeds. At most ten distinct articles are
// returned, with `truncated` set when some were dropped.
std::optional<LawArticleQuery> parse_law_article_query(std::string_view text) {
    const std::string_view t = core::trim_unicode_whitespace(text);
    if (t.empty()) return std::nullopt;
    const auto chars = chars_of(t);
    auto is_space = [](std::string_view ch) { return core::is_unicode_whitespace(scalar_of(ch)); };
    auto is_num = [](std::string_view ch) { return is_article_numeral_char(scalar_of(ch)); };
    struct Item {
        std::string numerals, suffix;
        bool closed = false;
    };
    enum class Sep { none, list, range };
    for (size_t k = 1; k < chars.size(); ++k) {
        std::string law;
        for (size_t i = 0; i < k; ++i) law += chars[i];
        const std::string law_part(core::trim_unicode_whitespace(law));
        if (law_part.empty()) continue;
        // Gives up instead of trying the next split, because each longer prefix would contain the
        // same character.
        if (law_part.find("第") != std::string::npos || law_part.find_first_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        // The article list from k.
        std::vector<Item> items;
        // Once the list has been read, seps[j] stands between items[j] and items[j + 1], so there
        // is one separator fewer than items. The expansion below relies on that.
        std::vector<Sep> seps;
        size_t i = k;
        bool ok = true;
        auto skip_ws = [&] {
            while (i < chars.size() && is_space(chars[i])) ++i;
        };
        // Called with `i` on 之. It takes up to three numerals and fails if there are none, which
        // rejects this split.
        auto read_suffix = [&](Item& item) {
            std::string s = "之";
            ++i;
            size_t n = 0;
            while (i < chars.size() && is_num(chars[i]) && n < 3) s += chars[i++], ++n;
            if (n == 0) return false;
            item.suffix = s;
            return true;
        };
        while (true) {
            skip_ws();
            if (i < chars.size() && chars[i] == "第") ++i;
            skip_ws();
            // Reached when nothing follows a separator, so a list ending in "、" is refused.
            if (i >= chars.size()) {
                ok = false;
                break;
            }
            Item item;
            while (i < chars.size() && is_num(chars[i])) item.numerals += chars[i++];
            if (item.numerals.empty()) {
                ok = false;
                break;
            }
            if (i < chars.size() && chars[i] == "之" && !read_suffix(item)) {
                ok = false;
                break;
            }
            if (i < chars.size() && chars[i] == "条") {
                ++i;
                item.closed = true;
                // The suffix may stand before or after 条, but only one is read: the second place
                // is tried only when the first gave nothing.
                if (item.suffix.empty() && i < chars.size() && chars[i] == "之" && !read_suffix(item)) {
                    ok = false;
                    break;
                }
            }
            items.push_back(item);
            skip_ws();
            if (i >= chars.size()) break;
            static const std::set<std::string_view> kList = {",", "、", "与", "及", "和", "，"};
            static const std::set<std::string_view> kRange = {"-", "~", "–", "—", "到", "至", "－", "～"};
            if (kList.contains(chars[i])) {
                seps.push_back(Sep::list);
            } else if (kRange.contains(chars[i])) {
                seps.push_back(Sep::range);
            } else {
                ok = false;
                break;
            }
            ++i;
        }
        // Only the last item has to end in 条. That admits "第577、578条", where the earlier number
        // has none, and refuses a bare run of numbers after a name.
        if (!ok || items.empty() || !items.back().closed) continue;
        // Expansion.
        LawArticleQuery out;
        out.law_name = law_part;
        std::set<std::pair<std::string, std::int64_t>> taken;
        auto take = [&](std::int64_t n, std::string label, std::string suffix) {
            // A repeat counts as taken, and this test comes before the limit, so repeating an
            // article once ten are held does not mark the result as truncated. The suffix is part
            // of the key, which keeps 第133条 and 第133条之一 apart.
            if (taken.contains({suffix, n})) return true;
            if (out.articles.size() >= 10) return false;
            taken.insert({suffix, n});
            out.articles.push_back({law_part, std::move(label), std::move(suffix), "", n});
            return true;
        };
        for (size_t idx = 0; idx < items.size();) {
            const bool range = idx < seps.size() && seps[idx] == Sep::range;
            if (range) {
                if (idx + 1 >= items.size()) return std::nullopt;
                const auto& a_item = items[idx];
                const auto& b_item = items[idx + 1];
                // A range is expanded by counting whole numbers, which cannot tell which suffixed
                // articles lie in between, so the query is refused.
                if (!a_item.suffix.empty() || !b_item.suffix.empty()) return std::nullopt;
                const std::int64_t a = parse_article_number(a_item.numerals);
                const std::int64_t b = parse_article_number(b_item.numerals);
                // A reversed or single-number range such as 5 to 3 or 5 to 5 ends the whole parse;
                // no other split is tried.
                if (!(1 <= a && a < b)) return std::nullopt;
                std::int64_t last = b;
                // Ten articles span a difference of nine, so 577 to 586 fits exactly. A range of
                // 577 to 590 stops at 586 and is marked as truncated. Cutting it here also keeps
                // the loop short for huge ranges.
                if (b - a >= 10) {
                    last = a + 9;
                    out.truncated = true;
                }
                for (std::int64_t n = a; n <= last; ++n) {
                    // Articles from a range get Arabic labels however the ends were typed, since
                    // the numbers in between have no typed form: 第三条至第五条 gives 第3条, 第4条 and 第5条.
                    if (!take(n, arabic_article_label(n), "")) {
                        out.truncated = true;
                        break;
                    }
                }
                idx += 2;
            } else {
                const std::int64_t n = parse_article_number(items[idx].numerals);
                if (n < 1) return std::nullopt;
                if (!take(n, "第" + items[idx].numerals + "条" + items[idx].suffix, items[idx].suffix)) {
                    out.truncated = true;
                    break;
                }
                idx += 1;
            }
        }
        // Counted after duplicates are removed, so 第三条、第三条 is no match here either.
        if (out.articles.size() < 2) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

// Works in two passes. The first rewrites grouped lists so that each number has its own 第…条; the
// law name is then read from the start of the rewritten text, and the second pass collects the
// articles. "民法典第577、578条" becomes "民法典第577条、第578条" and yields two entries. The result has at
// least one element, and an empty law name in it marks a text that could not be read.
std::vector<CitedArticle> extract_law_citations(std::string_view text) {
    const core::Regex& hit = QM_REGEX("第(" QM_NUM "+(?:[、,，]" QM_NUM "+)*)条(之" QM_NUM "+)?", "article hit regex");
    const core::Regex& citation = QM_REGEX(
        "^《?(.+?)》?\\s*第(" QM_NUM "+)条(?:\\s*(之" QM_NUM "{1,3}))?", "citation regex");
    const core::Regex& trailing = QM_REGEX("(\\d+)\\s*$", "trailing number regex");
    const std::string_view t = core::trim_unicode_whitespace(text);
    // Lists become one article each: 第一、二条之一 → 第一条之一、第二条之一.
    std::string rewritten;
    size_t last = 0;
    for (const auto& m : hit.find_all(t)) {
        // Text between the matches is copied through unchanged; it holds the law name that the
        // next step needs.
        rewritten += t.substr(last, m.start - last);
        const std::string suffix(m.group(2).value_or(""));
        std::string joined;
        for (const auto& piece : split_pieces(m.group(1).value_or(""))) {
            const std::string_view p = core::trim_unicode_whitespace(piece);
            if (p.empty()) continue;
            if (!joined.empty()) joined += "、";
            joined += "第" + std::string(p) + "条" + suffix;
        }
        rewritten += joined;
        last = m.end;
    }
    rewritten += t.substr(last);
    const std::string_view r = core::trim_unicode_whitespace(rewritten);
    CitedArticle primary;
    if (auto m = citation.find(r)) {
        primary.law_name = std::string(core::trim_unicode_whitespace(m->group(1).value_or("")));
        primary.article_suffix = std::string(m->group(3).value_or(""));
        primary.article_label = "第" + std::string(m->group(2).value_or("")) + "条" + primary.article_suffix;
        primary.number = parse_article_number(m->group(2).value_or(""));
    } else if (auto m2 = trailing.find(r)) {
        // The fallback for a text that merely ends in a number. "《民法典》第585" has no 条, so the title
        // marks and 第 are removed from the part before the number, leaving 民法典 and 585.
        std::string law = strip_marks(r.substr(0, m2->start));
        std::string no_di;
        for (size_t i = 0; i < law.size();) {
            if (std::string_view(law).substr(i).starts_with("第")) {
                i += 3;
                continue;
            }
            no_di += law[i++];
        }
        primary.law_name = std::string(core::trim_unicode_whitespace(no_di));
        primary.article_label = "第" + std::string(m2->group(1).value_or("")) + "条";
        primary.number = parse_article_number(m2->group(1).value_or(""));
    } else {
        return {CitedArticle{}};
    }
    // Without a law name the articles cannot be looked up, so a list is not expanded, though the
    // number that was read is kept.
    if (primary.law_name.empty()) return {primary};
    std::vector<CitedArticle> added;
    for (const auto& m : hit.find_all(rewritten)) {
        const std::string suffix(m.group(2).value_or(""));
        for (const auto& piece : split_pieces(m.group(1).value_or(""))) {
            const std::string p(core::trim_unicode_whitespace(piece));
            if (p.empty()) continue;
            const std::int64_t n = parse_article_number(p);
            if (n < 1) continue;
            added.push_back({primary.law_name, "第" + p + "条" + suffix, suffix, n});
        }
    }
    // A single article is already described by `primary`. With two or more, `added` replaces it
    // and includes that first article again. Repeats are kept here, unlike in
    // parse_law_article_query.
    if (added.size() < 2) return {primary};
    return added;
}

// Tells whether the text is an article number with no law name. Unlike parse_article_ref it
// requires 条 and must match to the end, so "585条第一款" passes while "585" and "民法典第585条" do not. All
// whitespace is dropped first, which lets "第 585 条" pass.
bool is_bare_article_number(std::string_view text) {
    const core::Regex& re = QM_REGEX("^第?" QM_NUM "+条(?:之" QM_NUM "{1,3})?(?:第[（(]?" QM_NUM "+[)）]?款)?(?:第[（(]?" QM_NUM
                                     "+[)）]?项)?$",
                                     "bare article number regex");
    std::string compact;
    for (size_t pos = 0; pos < text.size();) {
        const auto step = core::decode_utf8_at(text, pos);
        // A decoded length of zero is taken as one byte, so the loop moves forward and ends on any
        // input.
        const size_t len = step.length == 0 ? 1 : step.length;
        if (!core::is_unicode_whitespace(step.scalar)) compact += text.substr(pos, len);
        pos += len;
    }
    return re.is_match(compact);
}

}  // namespace qm::law_db
