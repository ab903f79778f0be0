// The order of two stored time texts that may carry different offsets
// ("+08:00" from the sites, "+00:00" from our own clock).
#pragma once

#include <string_view>

namespace qm::core {

// Whether `at` is the same instant as `start` or later: compared as instants
// when both are RFC 3339 texts, as texts only when one of them is not.
bool rfc3339_not_earlier(std::string_view at, std::string_view start);

}  // namespace qm::core
