// Words of a text: the runs between Unicode White_Space characters.
#pragma once

#include <string>
#include <string_view>

namespace qm::core {

// The words of `text` joined by single spaces: white space at either end is
// dropped and every inner run of it becomes one space. Bytes that do not
// form valid UTF-8 come out as U+FFFD.
std::string collapse_unicode_whitespace(std::string_view text);

}  // namespace qm::core
