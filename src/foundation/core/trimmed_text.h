// An optional text as a value: trimmed, or none when nothing is left.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/trim.h"

namespace qm::core {

// The text trimmed by `set`; none when the text is absent or blank by it.
inline std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text,
                                                  TrimSet set = is_unicode_whitespace) {
    if (!text) return std::nullopt;
    const std::string_view t = trim(*text, set);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace qm::core
