// Whole numbers read from JSON values as the program stores them.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "foundation/core/json.h"

namespace qm::core {

// A JSON integer that fits a signed 64-bit value; none for any other value
// (a float, a string holding digits, an unsigned value above the maximum).
inline std::optional<std::int64_t> json_int64(const Json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

}  // namespace qm::core
