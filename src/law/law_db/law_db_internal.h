// Pieces the engine's own files share: the article columns and source of
// its statements, the current-only filter, and text split into characters.
#pragma once

#include <string_view>
#include <vector>

#include "foundation/core/utf8.h"

namespace qm::law_db::internal {

inline constexpr std::string_view kArticleColumns =
    "a.id, a.law_name, a.law_type_label, a.article_number, a.article_number_num, a.article_suffix, a.chapter, "
    "a.section, a.content, a.publish_date, a.effective_date, a.status, a.repeal_date, a.repeal_reason, "
    "a.replaced_by, a.version_id, v.status AS version_status";
inline constexpr std::string_view kArticleSource = "law_articles a LEFT JOIN law_versions v ON v.id = a.version_id";
inline constexpr std::string_view kCurrentCondition =
    "(a.status IS NULL OR a.status != 'repealed') AND (v.status IS NULL OR v.status != 'superseded')";
inline constexpr std::string_view kCurrentOnly =
    " AND (a.status IS NULL OR a.status != 'repealed') AND (v.status IS NULL OR v.status != 'superseded')";

// The characters of `text` (an invalid byte counts as one).
inline std::vector<std::string_view> chars_of(std::string_view text) {
    std::vector<std::string_view> out;
    for (size_t pos = 0; pos < text.size();) {
        const auto step = core::decode_utf8_at(text, pos);
        const size_t len = step.length == 0 ? 1 : step.length;
        out.push_back(text.substr(pos, len));
        pos += len;
    }
    return out;
}

}  // namespace qm::law_db::internal
