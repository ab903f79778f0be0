// Text made safe to place in HTML.
#pragma once

#include <string>
#include <string_view>

namespace qm::core {

// "&", "<", ">", '"' and "'" as entities, for HTML text or an attribute in
// either quote. Every other byte is kept.
std::string escape_html(std::string_view text);

}  // namespace qm::core
