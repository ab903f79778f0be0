// Small text helpers shared by the engine clients.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"

namespace qm::ocr_engines {

inline std::string_view without_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

inline std::string_view strip_suffix(std::string_view s, std::string_view suffix) {
    if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
    return s;
}

// The first `n` characters (not bytes) of a text, invalid bytes replaced.
inline std::string excerpt(std::string_view body, std::size_t n) {
    const std::string valid = core::to_valid_utf8_lossy(body);
    return std::string(core::prefix_scalars(valid, n));
}

inline bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

using core::ascii_lower;

}  // namespace qm::ocr_engines

namespace qm::ocr_engines {

// A text shown to the user or logged never carries the key, even when a
// server echoes it back in an error answer.
inline std::string mask_secret(std::string text, std::string_view secret) {
    if (secret.size() < 4) return text;
    for (std::size_t p; (p = text.find(secret)) != std::string::npos;) text.replace(p, secret.size(), "***");
    return text;
}

template <class T>
std::expected<T, std::string> masked(std::expected<T, std::string> r, std::string_view secret) {
    if (!r) return std::unexpected(mask_secret(std::move(r).error(), secret));
    return r;
}

}  // namespace qm::ocr_engines
