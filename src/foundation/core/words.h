// Words of a text: the runs between Unicode White_Space characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::core {

// The words of `text` joined by single spaces: white space at either end is
// dropped and every inner run of it becomes one space. Bytes that do not
// form valid UTF-8 come out as U+FFFD.
std::string collapse_unicode_whitespace(std::string_view text);

// The text without control and invisible formatting characters (C0, DEL
// and C1 controls, soft hyphen, zero-width and bidirectional marks, BOM,
// interlinear annotation and tag characters).
std::string drop_control_and_invisible(std::string_view text);

// One line for a short label: control and invisible formatting characters
// dropped first (so words split only by a line break are joined without a
// space), then the words joined by single spaces, then at most `max_chars`
// characters, without a mark.
std::string collapse_whitespace_truncate(std::string_view text, std::size_t max_chars);

}  // namespace qm::core
