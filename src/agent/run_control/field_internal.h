// Helpers shared by the display, event and receipt builders of this module.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/core/json.h"

namespace qm::run_control {

using core::Json;

// The member `key` of an object, or null for anything else.
const Json* member(const Json* object, std::string_view key);
inline const Json* member(const Json& object, std::string_view key) { return member(&object, key); }
bool is_true(const Json* value);
const std::string* json_text(const Json* value);
std::optional<int64_t> non_negative_integer(const Json* value);
std::optional<int64_t> positive_integer(const Json* value);
// A JSON integer 0..2^64-1 in decimal, or display_text of a string.
std::optional<std::string> integer_or_text(const Json* value);
std::optional<std::string> display_code_in(const Json* value, std::initializer_list<std::string_view> allowed);
std::string redact_url_query(const std::vector<std::pair<std::string, std::string>>& pairs);
bool is_cloud_browser(std::string_view tool);
bool parses_as_absolute_url(std::string_view text);

}  // namespace qm::run_control
