// Reading the small JSON records that LAN peers exchange: the bytes must be
// UTF-8 and decode as the record; the reader's own text names what failed.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "foundation/core/json_codec.h"
#include "foundation/core/utf8.h"

namespace qm::collaboration::lan {

template <class T>
std::expected<T, std::string> read_json_record(std::string_view bytes) {
    if (!core::is_valid_utf8(bytes)) return std::unexpected("stream did not contain valid UTF-8");
    auto r = core::decode_json_text<T>(bytes);
    if (!r) return std::unexpected(r.error().text());
    return std::move(*r);
}

}  // namespace qm::collaboration::lan
