// Where a JSON object sits inside free text, such as a model's answer with
// prose or a fence around it.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace qm::core {

// The first "{" at or after `from` with everything up to its matching "}";
// braces inside string literals do not count. None when there is no "{" or
// it is never closed.
std::optional<std::string_view> balanced_json_object(std::string_view text, std::size_t from = 0);

}  // namespace qm::core
