// Base64 (RFC 4648, standard and URL-safe alphabets) and hexadecimal text.
// Decoders are strict: no white space, no characters outside the alphabet,
// no non-zero trailing bits, padding exactly as the mode asks.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "foundation/core/error.h"

namespace qm::core {

enum class Base64Padding {
    Required,   // the final group padded with "=" to four characters
    Forbidden,  // no "=" anywhere
    Optional,   // either, but padding that is present must be complete
};

// Standard alphabet (A-Z a-z 0-9 + /), padded.
std::string base64_encode(std::string_view bytes);
// Failure texts name the fault: "Invalid symbol 33, offset 4.", "Invalid
// input length.", "Invalid last symbol 66, offset 3.", "Invalid padding".
std::expected<std::string, TextError> base64_decode(std::string_view text,
                                                    Base64Padding padding = Base64Padding::Required);

// URL-safe alphabet (A-Z a-z 0-9 - _), written without padding.
std::string base64url_encode(std::string_view bytes);
std::expected<std::string, TextError> base64url_decode(std::string_view text,
                                                       Base64Padding padding = Base64Padding::Optional);

// Lower-case hexadecimal.
std::string hex_encode(std::string_view bytes);
// Either case; failures "Odd number of digits" or
// "Invalid character 'x' at position 3".
std::expected<std::string, TextError> hex_decode(std::string_view text);

}  // namespace qm::core
