// Lower case over all of Unicode (not only ASCII letters), for matching
// names that people type against names on disk.
#pragma once

#include <string>
#include <string_view>

namespace qm::core {

// The full Unicode lower case of UTF-8 text, in the root locale; invalid
// bytes come back as U+FFFD.
std::string unicode_lower(std::string_view text);

}  // namespace qm::core
