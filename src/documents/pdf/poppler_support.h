// What the poppler-based files of this module share.
#pragma once

#include <poppler-global.h>

#include <mutex>
#include <string>

namespace qm::pdf {

// Poppler reports every syntax problem of a damaged file on stderr; callers
// get one readable answer instead, so the chatter is dropped.
inline void quiet_poppler() {
    static std::once_flag once;
    std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

inline std::string utf8_of(const poppler::ustring& text) {
    const poppler::byte_array bytes = text.to_utf8();
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace qm::pdf
