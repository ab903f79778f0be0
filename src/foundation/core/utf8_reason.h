// Why bytes are not UTF-8, for error texts that name the fault.
#pragma once

#include <string>
#include <string_view>

namespace qm::core {

// In the usual decoder wording: "invalid utf-8 sequence of N bytes from
// index I", or "incomplete utf-8 byte sequence from index I" when the text
// ends inside a character.
std::string utf8_error_reason(std::string_view bytes);

}  // namespace qm::core
