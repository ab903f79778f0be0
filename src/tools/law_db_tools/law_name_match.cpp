/*
 * Compares a requested law name with a returned one. Both names lose their revision notes and are
 * normalized, and equal results match in either mode. Strict mode also refuses two different years
 * and accepts nothing short of equality, while lenient mode goes on to weigh document kind and
 * name variants.
 */
#include "tools/law_db_tools/law_name_match.h"

#include "foundation/core/utf8.h"
#include "law/law_source/name_forms.h"

namespace qm::law_db_tools {

namespace {

bool holds_revision_mark(std::string_view group) {
    if (law_source::extract_year(group)) return true;
    for (std::string_view mark : {"修正", "修订", "修改"})
        if (group.find(mark) != std::string_view::npos) return true;
    return false;
}

}  // namespace

// Scans bytes, which works because neither bracket form can match in the middle of another UTF-8
// character. The first closing bracket of either width ends a group. For "公司法（2023修订）" the group
// opens at byte 9, its inner text holds 修订, and "公司法" remains.
std::string strip_revision_notes(std::string_view name) {
    std::string out;
    size_t i = 0;
    while (i < name.size()) {
        const bool wide = name.substr(i).starts_with("（");
        if (wide || name[i] == '(') {
            const size_t open_len = wide ? std::string_view("（").size() : 1;
            size_t close = std::string_view::npos, close_len = 0;
            for (size_t k = i + open_len; k < name.size(); ++k) {
                if (name[k] == ')') {
                    close = k, close_len = 1;
                    break;
                }
                if (name.substr(k).starts_with("）")) {
                    close = k, close_len = std::string_view("）").size();
                    break;
                }
            }
            if (close != std::string_view::npos) {
                const std::string_view inner = name.substr(i + open_len, close - i - open_len);
                if (holds_revision_mark(inner)) {
                    i = close + close_len;
                    continue;
                }
            }
        }
        // Reached for ordinary bytes and for a bracket whose group is unclosed or holds no mark;
        // one byte is copied and the scan resumes right after it.
        out += name[i++];
    }
    return out;
}

bool law_name_markers_compatible(std::string_view first, std::string_view second) {
    return law_source::compatible_document_kind(first, second);
}

bool law_name_matches(std::string_view requested, std::string_view returned, bool strict) {
    if (strict) {
        // Years are compared on the raw names because stripping would remove them: 2018 and 2023
        // editions would both shrink to the same name. A year missing on one side is no conflict.
        const auto a = law_source::extract_year(requested), b = law_source::extract_year(returned);
        if (a && b && *a != *b) return false;
    }
    const std::string req = law_source::normalize_law_name(strip_revision_notes(requested));
    const std::string ret = law_source::normalize_law_name(strip_revision_notes(returned));
    // Without this check two names that normalize to nothing would compare equal and match.
    if (req.empty() || ret.empty()) return false;
    if (req == ret) return true;
    if (strict) return false;
    if (!law_name_markers_compatible(req, ret)) return false;
    if (ret.find(req) == std::string::npos) return true;
    // Equality has already returned, so the returned name here contains the requested one plus
    // something more. It passes just when the extra text leaves an equivalent name.
    return law_source::law_name_variant_match(req, ret) == law_source::NameVariantMatch::equivalent;
}

}  // namespace qm::law_db_tools
