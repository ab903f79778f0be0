// Reading one member of a JSON object that may be missing or hold another
// type, as hand-written readers of JSON from outside do: the member's text
// or nothing, never an exception.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "foundation/core/trim.h"

namespace qm::core {

// How a member that holds null reads: as the null it holds, or as missing,
// for the readers where null stands for a value not given.
enum class JsonNull { value, absent };

// The member `key` of `object`; null when `object` is no object or has no
// such member (or, with `JsonNull::absent`, when the member is null).
const Json* json_member(const Json& object, std::string_view key, JsonNull null = JsonNull::value);

// The text of the member `key`; nothing when `object` is no object, has no
// such member or the member's value is no string.
std::optional<std::string> json_text_member(const Json& object, std::string_view key);
// The same without a copy: the member's own text, or null; valid while
// `object` is unchanged.
const std::string* json_text_member_ptr(const Json& object, std::string_view key);
// The same with `fallback` in place of nothing.
std::string json_text_member_or(const Json& object, std::string_view key, std::string_view fallback = {});
// The member's text trimmed by `set`; nothing also when nothing of it is
// left.
std::optional<std::string> json_trimmed_text_member(const Json& object, std::string_view key,
                                                    TrimSet set = is_unicode_whitespace);
// What a blank text does among several names: it decides (nothing, and
// later names are not read), or it is passed over for the next name.
enum class JsonBlank { decides, skipped };

// For a member that has gone by several names: the first of `keys` whose
// member is a string decides, trimmed as above; with `JsonBlank::skipped`
// the first whose trimmed text is not empty.
std::optional<std::string> json_first_trimmed_text_member(const Json& object,
                                                          std::initializer_list<std::string_view> keys,
                                                          TrimSet set = is_unicode_whitespace,
                                                          JsonBlank blank = JsonBlank::decides);

}  // namespace qm::core
