/*
 * Maps Origin to its text and back, and decodes it from JSON. Text and bytes share one lookup
 * through parse_origin, while a number is taken as the enum index; out is written only on success.
 */
#include "case/case_domain/task_origin.h"

#include <array>

#include "foundation/core/utf8.h"

namespace qm::case_domain {

std::string_view origin_name(Origin origin) { return origin == Origin::Feishu ? "feishu" : "local"; }

std::optional<Origin> parse_origin(std::string_view text) {
    if (text == "local") return Origin::Local;
    if (text == "feishu") return Origin::Feishu;
    return std::nullopt;
}

core::JsonDecodeResult decode_origin(const core::JsonDecoder& d, const core::Json& value, Origin& out) {
    // Must keep the order of the enum, because an index below is checked against this list and
    // then cast.
    static constexpr std::array<std::string_view, 2> names = {"local", "feishu"};
    const auto by_name = [&](std::string_view text) -> core::JsonDecodeResult {
        if (auto o = parse_origin(text)) {
            out = *o;
            return {};
        }
        // Bytes may not be valid UTF-8, so they are repaired before being quoted.
        return std::unexpected(d.unknown_variant(core::to_valid_utf8_lossy(text), names, value));
    };
    if (value.is_string()) return by_name(value.get_ref<const std::string&>());
    if (value.is_binary()) {
        const auto& bytes = value.get_binary();
        return by_name(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    // A non-negative integer may be stored as signed, hence the second test. So 2 fails as an
    // invalid value, but -1 as an invalid type.
    if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
        const std::uint64_t index = value.get<std::uint64_t>();
        if (index < names.size()) {
            out = static_cast<Origin>(index);
            return {};
        }
        return std::unexpected(d.invalid_value(value, "variant index 0 <= i < 2"));
    }
    return std::unexpected(d.invalid_type(value, "variant identifier"));
}

}  // namespace qm::case_domain
