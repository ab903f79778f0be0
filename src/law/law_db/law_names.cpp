/*
 * Turns a law name as a user writes it into names that can be looked up in `law_versions`. Input
 * first passes through the short-form table under a compact key, then loses its title marks; the
 * resulting canonical name drives the database queries. Lookup comes in two stages that callers
 * run in order: exact candidates first, then containment matches when the exact ones gave nothing.
 * Both stages retry without the leading 中华人民共和国 when the first query succeeds but is empty. The
 * one shared state is the constant table; database errors are passed up unchanged.
 */
#include "law/law_db/law_names.h"

#include <algorithm>

#include "foundation/core/error.h"
#include "foundation/core/utf8.h"
#include "law/law_db/search.h"

namespace qm::law_db {

namespace {

// Matched as raw UTF-8 bytes at the very start of a name, so leading white space or a 《 must be
// gone before the comparison.
constexpr std::string_view kPrc = "中华人民共和国";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    return core::replace_every(text, from, to);
}

}  // namespace

// Built on first use and then shared for the life of the process; the rows are views of string
// literals, so callers may keep them. Short forms are compared with compact keys, so a new row
// needs its short form without white space, without 《》 and with ASCII brackets, or no input will
// ever match it. Full names may keep their 《》 and full-width brackets, since users of the table
// strip the marks themselves.
const std::vector<LawShortForm>& law_short_form_table() {
    static const std::vector<LawShortForm> kTable = {
        {"民诉法", "民事诉讼法"},
        {"刑诉法", "刑事诉讼法"},
        {"行诉法", "行政诉讼法"},
        {"公司法", "公司法"},
        {"合同法", "合同法"},
        {"建工解释一", "最高人民法院关于审理建设工程施工合同纠纷案件适用法律问题的解释（一）"},
        {"建工解释(一)", "最高人民法院关于审理建设工程施工合同纠纷案件适用法律问题的解释（一）"},
        {"建工解释二", "最高人民法院关于审理建设工程施工合同纠纷案件适用法律问题的解释（二）"},
        {"建工解释(二)", "最高人民法院关于审理建设工程施工合同纠纷案件适用法律问题的解释（二）"},
        {"民法典担保制度解释", "最高人民法院关于适用《中华人民共和国民法典》有关担保制度的解释"},
        {"民间借贷规定", "最高人民法院关于审理民间借贷案件适用法律若干问题的规定"},
        {"民诉法解释", "最高人民法院关于适用《中华人民共和国民事诉讼法》的解释"},
        {"民诉解释", "最高人民法院关于适用《中华人民共和国民事诉讼法》的解释"},
        {"民事诉讼法解释", "最高人民法院关于适用《中华人民共和国民事诉讼法》的解释"},
        {"刑诉法解释", "最高人民法院关于适用《中华人民共和国刑事诉讼法》的解释"},
        {"刑诉解释", "最高人民法院关于适用《中华人民共和国刑事诉讼法》的解释"},
        {"刑事诉讼法解释", "最高人民法院关于适用《中华人民共和国刑事诉讼法》的解释"},
        {"行诉法解释", "最高人民法院关于适用《中华人民共和国行政诉讼法》的解释"},
        {"行诉解释", "最高人民法院关于适用《中华人民共和国行政诉讼法》的解释"},
        {"行政诉讼法解释", "最高人民法院关于适用《中华人民共和国行政诉讼法》的解释"},
        {"民事证据规定", "最高人民法院关于民事诉讼证据的若干规定"},
        {"民诉证据规定", "最高人民法院关于民事诉讼证据的若干规定"},
        {"合同编通则解释", "最高人民法院关于适用《中华人民共和国民法典》合同编通则若干问题的解释"},
        {"民法典合同编通则解释", "最高人民法院关于适用《中华人民共和国民法典》合同编通则若干问题的解释"},
        {"总则编解释", "最高人民法院关于适用《中华人民共和国民法典》总则编若干问题的解释"},
        {"民法典总则编解释", "最高人民法院关于适用《中华人民共和国民法典》总则编若干问题的解释"},
        {"担保制度解释", "最高人民法院关于适用《中华人民共和国民法典》有关担保制度的解释"},
        {"婚姻家庭编解释一", "最高人民法院关于适用《中华人民共和国民法典》婚姻家庭编的解释（一）"},
        {"婚姻家庭编解释(一)", "最高人民法院关于适用《中华人民共和国民法典》婚姻家庭编的解释（一）"},
        {"民法典婚姻家庭编解释一", "最高人民法院关于适用《中华人民共和国民法典》婚姻家庭编的解释（一）"},
        {"民法典婚姻家庭编解释(一)", "最高人民法院关于适用《中华人民共和国民法典》婚姻家庭编的解释（一）"},
        {"婚姻家庭编解释二", "最高人民法院关于适用《中华人民共和国民法典》婚姻家庭编的解释（二）"},
        {"婚姻家庭编解释(二)", "最高人民法院关于适用《中华人民共和国民法典》婚姻家庭编的解释（二）"},
        {"民法典婚姻家庭编解释二", "最高人民法院关于适用《中华人民共和国民法典》婚姻家庭编的解释（二）"},
        {"民法典婚姻家庭编解释(二)", "最高人民法院关于适用《中华人民共和国民法典》婚姻家庭编的解释（二）"},
        {"物权编解释一", "最高人民法院关于适用《中华人民共和国民法典》物权编的解释（一）"},
        {"物权编解释(一)", "最高人民法院关于适用《中华人民共和国民法典》物权编的解释（一）"},
        {"民法典物权编解释一", "最高人民法院关于适用《中华人民共和国民法典》物权编的解释（一）"},
        {"民法典物权编解释(一)", "最高人民法院关于适用《中华人民共和国民法典》物权编的解释（一）"},
        {"继承编解释一", "最高人民法院关于适用《中华人民共和国民法典》继承编的解释（一）"},
        {"继承编解释(一)", "最高人民法院关于适用《中华人民共和国民法典》继承编的解释（一）"},
        {"民法典继承编解释一", "最高人民法院关于适用《中华人民共和国民法典》继承编的解释（一）"},
        {"民法典继承编解释(一)", "最高人民法院关于适用《中华人民共和国民法典》继承编的解释（一）"},
        {"侵权责任编解释一", "最高人民法院关于适用《中华人民共和国民法典》侵权责任编的解释（一）"},
        {"侵权责任编解释(一)", "最高人民法院关于适用《中华人民共和国民法典》侵权责任编的解释（一）"},
        {"民法典侵权责任编解释一", "最高人民法院关于适用《中华人民共和国民法典》侵权责任编的解释（一）"},
        {"民法典侵权责任编解释(一)", "最高人民法院关于适用《中华人民共和国民法典》侵权责任编的解释（一）"},
        {"劳动争议解释一", "最高人民法院关于审理劳动争议案件适用法律问题的解释（一）"},
        {"劳动争议解释(一)", "最高人民法院关于审理劳动争议案件适用法律问题的解释（一）"},
        {"劳动争议解释二", "最高人民法院关于审理劳动争议案件适用法律问题的解释（二）"},
        {"劳动争议解释(二)", "最高人民法院关于审理劳动争议案件适用法律问题的解释（二）"},
        {"公司法解释一", "最高人民法院关于适用《中华人民共和国公司法》若干问题的规定（一）"},
        {"公司法解释(一)", "最高人民法院关于适用《中华人民共和国公司法》若干问题的规定（一）"},
        {"公司法解释二", "最高人民法院关于适用《中华人民共和国公司法》若干问题的规定（二）"},
        {"公司法解释(二)", "最高人民法院关于适用《中华人民共和国公司法》若干问题的规定（二）"},
        {"公司法解释三", "最高人民法院关于适用《中华人民共和国公司法》若干问题的规定（三）"},
        {"公司法解释(三)", "最高人民法院关于适用《中华人民共和国公司法》若干问题的规定（三）"},
        {"公司法解释四", "最高人民法院关于适用《中华人民共和国公司法》若干问题的规定（四）"},
        {"公司法解释(四)", "最高人民法院关于适用《中华人民共和国公司法》若干问题的规定（四）"},
        {"公司法解释五", "最高人民法院关于适用《中华人民共和国公司法》若干问题的规定（五）"},
        {"公司法解释(五)", "最高人民法院关于适用《中华人民共和国公司法》若干问题的规定（五）"},
        {"执行异议复议规定", "最高人民法院关于人民法院办理执行异议和复议案件若干问题的规定"},
        {"诉讼时效规定", "最高人民法院关于审理民事案件适用诉讼时效制度若干问题的规定"},
    };
    return kTable;
}

// White space is trimmed before the marks go, so a space just inside 《 survives at the edge of the
// result. Inner marks go too: 最高人民法院关于适用《中华人民共和国民事诉讼法》的解释 becomes one run of text without marks.
std::string strip_title_marks(std::string_view text) {
    std::string t(core::trim_unicode_whitespace(text));
    t = replace_all(std::move(t), "《", "");
    return replace_all(std::move(t), "》", "");
}

// Makes spelling variants equal for table lookup. For example 《建工解释 （一）》 becomes 建工解释(一), which is
// a row of the table. The key is for comparison; it is not the form used in database queries.
std::string compact_law_key(std::string_view text) {
    const std::string stripped = strip_title_marks(text);
    std::string out;
    for (size_t pos = 0; pos < stripped.size();) {
        const auto step = core::decode_utf8_at(stripped, pos);
        // A step of length 0 still moves one byte forward, otherwise the loop would never end on
        // such input.
        const size_t len = step.length == 0 ? 1 : step.length;
        if (!core::is_unicode_whitespace(step.scalar)) out += stripped.substr(pos, len);
        pos += len;
    }
    out = replace_all(std::move(out), "（", "(");
    return replace_all(std::move(out), "）", ")");
}

// Takes the first row whose short form equals the whole key; a short form inside a longer text
// does not count. The full name comes back as the table has it, title marks included.
std::optional<std::string> expand_law_name_abbreviation(std::string_view text) {
    const std::string key = compact_law_key(text);
    for (const auto& row : law_short_form_table()) {
        if (row.short_form == key) return std::string(row.full_name);
    }
    return std::nullopt;
}

// A name that is no short form keeps its inner spaces and its full-width brackets; the compact key
// is used just to find the row. So 民诉法 gives 民事诉讼法, while an unlisted name merely loses its marks
// and outer white space.
std::string canonical_law_name(std::string_view text) {
    if (auto full = expand_law_name_abbreviation(text)) return strip_title_marks(*full);
    return strip_title_marks(text);
}

// A filter that is blank or holds nothing but title marks becomes none, so callers need not tell
// an empty filter from an absent one.
std::optional<std::string> canonical_law_filter(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string c = canonical_law_name(*text);
    if (c.empty()) return std::nullopt;
    return c;
}

// Works backwards from a name to its short forms in two passes: first find the table's longest
// full name contained in `name`, then collect the rows that share it. Taking the longest matters
// because a title may contain another law's name: the 民事诉讼法 interpretation contains 民事诉讼法 itself,
// yet must yield 民诉法解释 and its siblings, not 民诉法.
std::vector<std::string> law_name_short_forms(std::string_view name) {
    const std::string n = strip_title_marks(name);
    std::string best;
    size_t best_len = 0;
    for (const auto& row : law_short_form_table()) {
        const std::string full = strip_title_marks(row.full_name);
        // Containment, not equality, lets 中华人民共和国民事诉讼法 match the row for 民事诉讼法. An empty full name
        // is skipped because find would report it in any text.
        if (full.empty() || n.find(full) == std::string::npos) continue;
        const size_t len = core::count_scalars(full);
        // Length is in characters, not bytes. On a tie the later row wins, which changes nothing
        // when the rows repeat the same full name.
        if (len >= best_len) {
            best = full;
            best_len = len;
        }
    }
    std::vector<std::string> out;
    if (best.empty()) return out;
    std::vector<std::string> keys;
    for (const auto& row : law_short_form_table()) {
        if (strip_title_marks(row.full_name) != best) continue;
        const std::string key = compact_law_key(row.short_form);
        // Rows whose short forms share a compact key are listed once, in table order and in the
        // spelling of the first.
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
        keys.push_back(key);
        out.emplace_back(row.short_form);
    }
    return out;
}

// None means either that the prefix is absent or that nothing follows it, so a bare 中华人民共和国 never
// turns into an empty search name. 中华人民共和国民法典 gives 民法典.
std::optional<std::string> strip_prc_prefix(std::string_view text) {
    if (!text.starts_with(kPrc)) return std::nullopt;
    const std::string_view rest = core::trim_unicode_whitespace(text.substr(kPrc.size()));
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

// Looks for the phrases anywhere in the title, so it also covers decisions that repeal, not just
// those that amend.
bool is_amendment_decision_title(std::string_view text) {
    return text.find("关于废止") != std::string_view::npos || text.find("关于修改") != std::string_view::npos ||
           text.find("关于修正") != std::string_view::npos;
}

namespace {
// One equality query on `norm_name`. Grouping folds the versions of a law into one row dated by
// its newest publication; a missing date counts as an empty string and therefore sorts last.
std::expected<std::vector<std::string>, LawDbError> exact_once(LawDb& db, std::string_view name) {
    auto rows = run_law_query(db,
                              "SELECT law_name, MAX(COALESCE(publish_date, '')) AS latest FROM law_versions WHERE "
                              "norm_name = ? GROUP BY law_name ORDER BY latest DESC LIMIT 3",
                              {std::string(name)});
    if (!rows) return std::unexpected(rows.error());
    std::vector<std::string> out;
    for (const auto& row : *rows) {
        if (auto n = row_text(row, "law_name")) out.push_back(*n);
    }
    return out;
}
}  // namespace

// The retry happens only after a query that succeeded with no rows. An error returns at once, so a
// failed read is not mistaken for an unknown law.
std::expected<std::vector<std::string>, LawDbError> exact_law_names(LawDb& db, std::string_view name) {
    auto first = exact_once(db, name);
    if (!first || !first->empty()) return first;
    if (auto rest = strip_prc_prefix(name)) return exact_once(db, *rest);
    return first;
}

std::expected<std::vector<std::string>, LawDbError> fuzzy_law_names(LawDb& db, std::string_view name) {
    // A single character would match far too many names, so it returns an empty list, not an
    // error.
    if (core::count_scalars(name) < 2) return std::vector<std::string>{};
    // Fetches up to 30 names although at most 5 are returned, which leaves room for the filter and
    // reordering below. A law is ranked by the shortest of its matching normal names, since a
    // short name holds less besides the searched text.
    auto rows = run_law_query(db,
                              "SELECT law_name, MIN(LENGTH(norm_name)) AS name_len FROM law_versions WHERE norm_name "
                              "LIKE ? ESCAPE '\\' GROUP BY law_name ORDER BY name_len ASC LIMIT 30",
                              {like_contains_pattern(name)});
    if (!rows) return std::unexpected(rows.error());
    std::vector<std::string> names;
    for (const auto& row : *rows) {
        if (auto n = row_text(row, "law_name")) names.push_back(*n);
    }
    // A search text that itself contains 决定 or 关于 may be aimed at such a decision, so the titles
    // then stay in.
    if (name.find("决定") == std::string_view::npos && name.find("关于") == std::string_view::npos) {
        std::erase_if(names, [](const std::string& n) { return is_amendment_decision_title(n); });
    }
    if (name.find("解释") == std::string_view::npos) {
        // The partition is stable, so the shortest-first order holds within both halves. It has to
        // run before the cut to 5, or interpretations could push out the laws themselves.
        std::stable_partition(names.begin(), names.end(),
                              [](const std::string& n) { return n.find("解释") == std::string::npos; });
    }
    if (names.size() > 5) names.resize(5);
    return names;
}

// Order is meaningful, because callers stop at the first name that yields articles. The list
// always has at least the canonical name, even if the database knows no such law; duplicates are
// dropped so no name is queried twice.
std::expected<std::vector<std::string>, LawDbError> exact_candidate_names(LawDb& db, std::string_view name) {
    std::vector<std::string> out;
    const std::string canonical = canonical_law_name(name);
    out.push_back(canonical);
    const std::string trimmed(core::trim_unicode_whitespace(name));
    if (trimmed != canonical) out.push_back(trimmed);
    auto stored = exact_law_names(db, canonical);
    if (!stored) return std::unexpected(stored.error());
    for (auto& s : *stored) {
        if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
    }
    return out;
}

// Same rule as in exact_law_names: retry on an empty success, return errors and matches straight
// away. Callers use it after the exact candidates failed, since a containment match may be a
// different law.
std::expected<std::vector<std::string>, LawDbError> fallback_candidate_names(LawDb& db, std::string_view name) {
    const std::string canonical = canonical_law_name(name);
    auto first = fuzzy_law_names(db, canonical);
    if (!first || !first->empty()) return first;
    if (auto rest = strip_prc_prefix(canonical)) return fuzzy_law_names(db, *rest);
    return first;
}

}  // namespace qm::law_db
