// Court case numbers of the current and the older form, the first-instance
// numbers an appeal judgment names, and the court an appeal goes to.
#include <algorithm>
#include <charconv>

#include "foundation/core/regex.h"
#include "law/judge_reference/judge_reference.h"

namespace qm::judge_reference {

namespace {

const core::Regex& modern_regex() {
    return QM_REGEX("[（(](\\d{4})[）)]([一-龥]\\d{0,6})民初(\\d+)号(之[一二三四五六七八九十])?", "modern case no regex");
}
// Group 2 takes as few characters as it can, which leaves the 民 part and its optional numeral to
// group 3: 海民二初字第5号 splits into 海, 民二 and 5.
const core::Regex& legacy_regex() {
    return QM_REGEX("[（(](\\d{4})[）)]([一-龥]{1,4}?)(民[一二三四五六七八九十]?)初字第(\\d+)号", "legacy case no regex");
}

// ASCII digits that fit the width, else 0.
template <class T>
T number(std::string_view digits) {
    T value = 0;
    // Empty input passes this test, because all_of holds for no elements; it becomes 0 through the
    // from_chars error below.
    if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A value too wide for T also ends here: 99999999999 exceeds the 32-bit maximum of 4294967295,
    // so the sequence is 0 while the case number around it still parses.
    if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
    return value;
}

}  // namespace

std::optional<CaseNo> parse_case_no(std::string_view text) {
    const std::string compact = compact_text(text);
    auto modern = modern_regex().find(compact);
    auto legacy = legacy_regex().find(compact);
    // Both offsets point into the same compacted string, so they can be compared: the number that
    // starts first wins, whatever its form.
    if (legacy && (!modern || legacy->start < modern->start))
        return LegacyCaseNo{number<std::uint16_t>(legacy->str(1)), std::string(legacy->str(2)), std::string(legacy->str(3)),
                            number<std::uint32_t>(legacy->str(4))};
    if (modern)
        return ModernCaseNo{number<std::uint16_t>(modern->str(1)), std::string(modern->str(2)),
                            number<std::uint32_t>(modern->str(3)), std::string(modern->str(4))};
    return std::nullopt;
}

std::optional<std::string> modern_court_code(std::string_view text) {
    auto parsed = parse_case_no(text);
    if (!parsed) return std::nullopt;
    // A legacy number holds a court abbreviation instead of a code, so it gives no result here.
    if (auto* m = std::get_if<ModernCaseNo>(&*parsed)) return m->court_code;
    return std::nullopt;
}

std::vector<CaseNo> find_original_case_nos(std::string_view appeal_text) {
    const std::string text = clean_judgment_text(appeal_text);
    // Group 1 of each pattern must span the whole case number, because the loop below reparses it
    // and sorts by its offset. The gap of up to 60 characters may not cross 。 or ；, which ties 不服
    // to a number in the same clause.
    const core::Regex* patterns[] = {
        &QM_REGEX("不服[^。；]{0,60}?([（(]\\d{4}[）)]([一-龥]\\d{0,6})民初(?:\\d+)号(?:之[一二三四五六七八九十])?)",
                  "appeal original regex"),
        &QM_REGEX("不服[^。；]{0,60}?([（(]\\d{4}[）)][一-龥]{1,4}?民[一二三四五六七八九十]?初字第\\d+号)",
                  "appeal original legacy regex"),
        &QM_REGEX("作出(?:的)?([（(]\\d{4}[）)][一-龥]\\d{0,6}民初\\d+号(?:之[一二三四五六七八九十])?)[^。；]{0,60}?不服",
                  "made then appeal regex"),
    };
    std::vector<std::pair<std::size_t, CaseNo>> found;
    for (const auto* p : patterns)
        for (const auto& m : p->find_all(text))
            if (auto parsed = parse_case_no(m.str(1))) found.emplace_back(m.groups[1]->first, std::move(*parsed));
    // Matches were gathered pattern by pattern; sorting by offset restores text order. Repeats are
    // kept.
    std::ranges::stable_sort(found, {}, &std::pair<std::size_t, CaseNo>::first);
    std::vector<CaseNo> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

std::optional<std::string> extract_appellate_court(std::string_view first_instance_text) {
    const std::string text = clean_judgment_text(first_instance_text);
    // The lazy count ends the name at the first 人民法院 that completes it.
    if (auto m = QM_REGEX("上诉于([一-龥]{2,30}?人民法院)", "appeal court regex").find(text)) return std::string(m->str(1));
    return std::nullopt;
}

bool has_masked_original_case_no(std::string_view text) {
    return QM_REGEX("不服[^。；]{0,60}?[（(]\\d{4}[）)][^）)。；]{0,20}[Xx×＊*]{1,}[^）)。；]{0,10}号", "masked original regex")
        .is_match(clean_judgment_text(text));
}

}  // namespace qm::judge_reference
