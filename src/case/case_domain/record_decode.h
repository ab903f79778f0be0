// Private to the domain's record files: decoding a record, with a failure
// given as its text.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/core/json_codec.h"

namespace qm::case_domain::detail {

template <class T>
std::expected<T, std::string> decode_record_text(std::string_view text) {
    auto r = core::decode_json_text<T>(text);
    if (!r) return std::unexpected(r.error().text());
    return std::move(*r);
}

template <class T>
std::expected<T, std::string> decode_record(const core::Json& v) {
    auto r = core::decode_json<T>(v);
    if (!r) return std::unexpected(r.error().text());
    return std::move(*r);
}

}  // namespace qm::case_domain::detail
