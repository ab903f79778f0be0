// Where a bankruptcy task lives: a local project of the workbench or a
// Feishu Base. Written as "local" / "feishu"; read from exactly those texts
// or from the index 0 / 1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/json_codec.h"

namespace qm::case_domain {

enum class Origin : std::uint8_t { Local, Feishu };

std::string_view origin_name(Origin origin);
// Byte for byte and case-sensitive.
std::optional<Origin> parse_origin(std::string_view text);
// The reading of a JSON value: a text (or bytes, quoted lossily in the
// error) naming a variant, or an unsigned variant index; anything else is
// of the wrong type.
core::JsonDecodeResult decode_origin(const core::JsonDecoder& d, const core::Json& value, Origin& out);

}  // namespace qm::case_domain

template <>
struct qm::core::JsonCodec<qm::case_domain::Origin> {
    static JsonDecodeResult decode(const JsonDecoder& d, const Json& v, qm::case_domain::Origin& out) {
        return qm::case_domain::decode_origin(d, v, out);
    }
    static void encode(const qm::case_domain::Origin& o, Json& out) {
        out = std::string(qm::case_domain::origin_name(o));
    }
    static void write(std::string& out, const qm::case_domain::Origin& o) {
        out += '"';
        out += qm::case_domain::origin_name(o);
        out += '"';
    }
};
