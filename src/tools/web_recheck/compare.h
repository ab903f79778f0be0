// Comparing a cached legal text with the one the service answers today.
// Layout must not count as change: the article heading in front (第五百八十五条,
// with 之一), a short 【…】 tag, full- or half-width punctuation, curly or
// straight quotes, white space and zero-width characters are all ignored.
// A text that did change is shown as equal, deleted and inserted segments,
// clipped to a readable size.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"

namespace qm::web_recheck {

struct DiffSegment {
    enum class Kind { equal, deleted, inserted };
    Kind kind = Kind::equal;
    std::string text;
    bool operator==(const DiffSegment&) const = default;
};
// {"kind": "same" | "del" | "add", "text": …}
core::Json diff_segment_json(const DiffSegment& segment);

bool is_ignorable_compare_char(char32_t c);
bool is_article_numeral_char(char32_t c);
char32_t fold_compare_char(char32_t c);

// Without its leading 第…条(之…) heading and 【tag】, trimmed.
std::string strip_article_heading(std::string_view text);
// Without a leading 【…】 of at most 30 characters, trimmed.
std::string strip_leading_bracket_tag(std::string_view text);
// The heading stripped, ignorable characters dropped, the rest folded.
std::string compare_normal_form(std::string_view text);
bool texts_match(std::string_view a, std::string_view b);
// The cached text against the fresh one, at most about 6000 characters shown.
std::vector<DiffSegment> diff_segments(std::string_view cached, std::string_view fresh);

}  // namespace qm::web_recheck
