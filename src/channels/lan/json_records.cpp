/*
 * Trims ASCII white space from a text; the result is a view, not a copy.
 */
#include "channels/lan/json_records.h"
#include "foundation/core/trim.h"

namespace qm::collaboration::lan {

std::string_view trim_ascii_space(std::string_view s) { return core::trim(s, core::is_ascii_whitespace); }

}  // namespace qm::collaboration::lan
