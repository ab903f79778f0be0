// How this program writes JSON text where the bytes matter (digests, stored
// forms): string literals as the JSON writer writes them, and objects with
// their keys in byte order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/core/json.h"

namespace qm::core {

// Quotes, the short escapes, other control characters as \u00XX, everything
// else (non-ASCII and "/" included) as itself, invalid UTF-8 as U+FFFD.
void append_json_string(std::string& out, std::string_view text);

// Numbers as the JSON writer writes them: integers in decimal, floats in
// their shortest form ("1.0", "1e16"), NaN and infinities as null.
void append_json_integer(std::string& out, std::int64_t value);
void append_json_unsigned(std::string& out, std::uint64_t value);
void append_json_float(std::string& out, double value);

// Appends what to_json_text(value) returns.
void append_json_text(std::string& out, const Json& value);

// The value with the members of every object, at any depth, in ascending
// byte order of their keys.
Json with_sorted_keys(const Json& value);

// The canonical text of a value, over which digests are taken and stored
// forms compared: compact, the members of every object at any depth in
// ascending byte order of their keys, strings and numbers as the JSON
// library writes them, invalid UTF-8 as U+FFFD. Stored digests depend on
// these bytes: they never change.
std::string canonical_json_text(const Json& value);
// Appends the canonical text of `value` to `out`.
void append_canonical_json(std::string& out, const Json& value);

}  // namespace qm::core
