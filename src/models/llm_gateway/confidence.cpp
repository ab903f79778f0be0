#include "models/llm_gateway/confidence.h"

#include <charconv>
#include <string>

#include "foundation/core/utf8.h"

namespace qm::llm_gateway {
namespace {

// Standard decimal notation only: sign, digits, point, exponent. strtod's
// hexadecimal, "inf" and "nan" forms are not numbers a model means.
bool plain_decimal(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, digits = true;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, digits = true;
    }
    if (!digits) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        bool exp = false;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, exp = true;
        if (!exp) return false;
    }
    return i == s.size();
}

}  // namespace

float read_lenient_confidence(const core::Json& value) {
    if (value.is_number_unsigned()) return static_cast<float>(static_cast<double>(value.get<std::uint64_t>()));
    if (value.is_number_integer()) return static_cast<float>(static_cast<double>(value.get<std::int64_t>()));
    if (value.is_number_float()) return static_cast<float>(value.get<double>());
    if (!value.is_string()) return 0.0f;
    const std::string text(core::trim_unicode_whitespace(value.get_ref<const std::string&>()));
    if (!plain_decimal(text)) return 0.0f;
    // from_chars reads no leading "+" and ignores the locale.
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    double parsed = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    // Beyond double's range the text counts as unreadable.
    if (ec != std::errc() || end != digits.data() + digits.size()) return 0.0f;
    return static_cast<float>(parsed);
}

}  // namespace qm::llm_gateway
