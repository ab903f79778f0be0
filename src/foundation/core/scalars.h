// A text as its characters, one Unicode scalar value each, for rules that
// count, cut or compare by character.
#pragma once

#include <string>
#include <string_view>

#include "foundation/core/utf8.h"

namespace qm::core {

// Invalid subparts come out as U+FFFD, one each.
inline std::u32string to_scalars(std::string_view text) {
    std::u32string out;
    for (const Utf8Step& step : Utf8Scalars(text)) out.push_back(step.scalar);
    return out;
}

inline std::string from_scalars(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) append_utf8(out, c);
    return out;
}

}  // namespace qm::core
