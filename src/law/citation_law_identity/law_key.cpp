/*
 * Reduces a law title to a key that can be compared byte for byte. The title passes through a
 * fixed chain of removals: outer wrapping first, then file endings, dates, tags and identifiers,
 * then version notes and amendment endings, and last the inner marks, whitespace and
 * abbreviations. The order matters, because each step looks at the start or end that the step
 * before it has laid bare. No state is kept between calls.
 */
#include "law/citation_law_identity/law_key.h"

#include <algorithm>

#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"

namespace qm::citation_law_identity {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// ASCII digits only, so a note such as （十一） does not count as numbered and stays in the title as
// (十一).
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string without_marks(std::string t) {
    if (t.starts_with("《") && t.ends_with("》") && t.size() >= 6) return t.substr(3, t.size() - 6);
    return t;
}

// The search resumes where the text was cut, and what must not be empty, or the loop would never
// end.
void erase_all(std::string& t, std::string_view what) {
    for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at)) t.erase(at, what.size());
}

}  // namespace

// One note buffer serves all depths, so an inner bracket discards the outer text gathered so far.
// A closing bracket with no opening one is kept as ordinary text.
std::string strip_version_notes(std::string_view text) {
    std::string out, note;
    int depth = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        const auto step = core::decode_utf8_at(text, pos);
        // A length of zero still advances one byte, otherwise the loop would stall.
        const size_t n = step.length == 0 ? 1 : step.length;
        const std::string_view c = text.substr(pos, n);
        pos += n;
        if (c == "(" || c == "（") {
            note.clear();
            ++depth;
        } else if ((c == ")" || c == "）") && depth == 0) {
            out.append(c);
        } else if (c == ")" || c == "）") {
            const bool version = note.find("修") != std::string::npos || note.find("年") != std::string::npos ||
                                 std::any_of(note.begin(), note.end(), is_digit);
            if (!version) out += "(" + note + ")";
            note.clear();
            --depth;
        } else if (depth > 0) {
            note.append(c);
        } else {
            out.append(c);
        }
    }
    // Text after a bracket that never closes is kept without the bracket: 价格法（试行 gives 价格法试行.
    out += note;
    return out;
}

std::string canonical_law_key(std::string_view title) {
    std::string t = without_marks(core::trim_copy(title));
    if (t.ends_with(".md")) t.resize(t.size() - 3);
    else if (t.size() > 3 && t.ends_with(".txt")) t.resize(t.size() - 4);
    // Only the shape of the date is tested, eleven bytes with the last hyphen, not whether the
    // month or day exists.
    if (t.size() >= 11 && is_digit(t[0]) && is_digit(t[1]) && is_digit(t[2]) && is_digit(t[3]) && t[4] == '-' &&
        is_digit(t[5]) && is_digit(t[6]) && t[7] == '-' && is_digit(t[8]) && is_digit(t[9]) && t[10] == '-')
        t.erase(0, 11);
    for (std::string_view tag : {"[国法]", "[元典法规]", "[元典法条]"}) {
        while (t.starts_with(tag)) t.erase(0, tag.size());
        t = std::string(core::trim_start_unicode_whitespace(t));
    }
    // The part before the underscore must be all hex: 法规-1a2b3c_公司法 becomes 公司法, while 法规-公司法
    // stays whole.
    for (std::string_view kind : {"法规-", "法条-", "案例-"}) {
        if (!t.starts_with(kind)) continue;
        const std::string r = t.substr(kind.size());
        const size_t us = r.find('_');
        if (us != std::string::npos && us > 0 && std::all_of(r.begin(), r.begin() + static_cast<long>(us), is_hex))
            t = r.substr(us + 1);
    }
    // The minimum of six characters keeps a year such as _2023 in the key.
    if (const size_t us = t.rfind('_'); us != std::string::npos) {
        const std::string tail = t.substr(us + 1);
        if (tail.size() >= 6 && std::all_of(tail.begin(), tail.end(), is_hex)) t.resize(us);
    }
    t = strip_version_notes(t);
    // Cutting here gives an amendment the key of the law it amends, so callers that must tell them
    // apart have to check the title themselves.
    if (const size_t at = t.find("修正案"); at != std::string::npos) t.resize(at);
    // Marks are taken off again because a removed note can expose them, as in 《公司法》（2023年修订）, and
    // the prefix test below needs the bare title.
    t = without_marks(core::trim_copy(t));
    constexpr std::string_view kInterp = "最高人民法院关于适用《";
    if (t.size() >= 33 && t.starts_with(kInterp)) {
        const size_t close = t.find("》", kInterp.size());
        if (close != std::string::npos) {
            const std::string inner = t.substr(kInterp.size(), close - kInterp.size());
            const std::string after = t.substr(close + 3);
            if (!inner.empty() && inner.find("《") == std::string::npos && inner.find("》") == std::string::npos) {
                // The rest must match exactly. A longer ending such as 的若干规定 names another
                // document and keeps its full title.
                if (after == "的解释") t = inner + "解释";
                else if (after == "的规定") t = inner + "规定";
            }
        }
    }
    for (std::string_view what : {"中华人民共和国", "全文", "《", "》"}) erase_all(t, what);
    std::string key;
    size_t pos = 0;
    while (pos < t.size()) {
        const auto step = core::decode_utf8_at(t, pos);
        const size_t n = step.length == 0 ? 1 : step.length;
        // Bytes that do not decode are copied as they are, so they still tell two keys apart.
        if (step.length == 0 || !core::is_unicode_whitespace(step.scalar)) key.append(t, pos, n);
        pos += n;
    }
    static const std::pair<std::string_view, std::string_view> kAbbrev[] = {
        {"民诉法", "民事诉讼法"}, {"刑诉法", "刑事诉讼法"}, {"行诉法", "行政诉讼法"},
        {"民诉法解释", "民事诉讼法解释"}, {"刑诉法解释", "刑事诉讼法解释"}, {"行诉法解释", "行政诉讼法解释"}};
    // The whole key is compared, never a part, so 民诉法司法解释 is not expanded.
    for (const auto& [abbr, full] : kAbbrev)
        if (key == abbr) return std::string(full);
    return key;
}

}  // namespace qm::citation_law_identity
