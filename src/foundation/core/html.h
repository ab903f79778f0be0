// Text made safe to place in HTML.
#pragma once

#include <string>
#include <string_view>

namespace qm::core {

// The one escaper of HTML text: "&", "<", ">", '"' and "'" as entities, for
// HTML text or an attribute in either quote. Characters HTML cannot carry
// (the control characters but tab, line feed and carriage return, and
// U+FFFE, U+FFFF) are dropped, and broken UTF-8 becomes U+FFFD.
std::string escape_html(std::string_view text);

}  // namespace qm::core
