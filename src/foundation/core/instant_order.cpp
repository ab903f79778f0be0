/*
 * Parses both texts and compares instants, falling back to plain text order if either fails.
 */
#include "foundation/core/instant_order.h"

#include "foundation/core/time.h"

namespace qm::core {

bool rfc3339_not_earlier(std::string_view at, std::string_view start) {
    const auto a = parse_rfc3339(at);
    const auto s = parse_rfc3339(start);
    if (a && s) return *a >= *s;
    return at >= start;
}

}  // namespace qm::core
