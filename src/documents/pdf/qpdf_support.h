// What the qpdf-based files of this module share.
#pragma once

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace qm::pdf {

// The largest stream this module decodes, stored or decoded, and the largest
// page content it joins.
inline constexpr std::size_t kMaxStreamBytes = 8u * 1024 * 1024;

// A reader that never prints: damaged files are answered, not narrated.
inline std::unique_ptr<QPDF> make_quiet_qpdf() {
    auto q = std::make_unique<QPDF>();
    q->setSuppressWarnings(true);
    return q;
}

// The entry `key` of `dict`, looked up through "Parent" when the dictionary
// lacks it, visiting at most `limit` dictionaries.
std::optional<QPDFObjectHandle> inherited_key(QPDFObjectHandle dict, const std::string& key, int limit = 32);

// A stream's bytes: stored bytes without a filter, inflated with exactly one
// Flate filter without a predictor; anything else, or more than
// kMaxStreamBytes either way, is refused.
std::optional<std::string> decode_plain_or_flate(QPDFObjectHandle stream);

}  // namespace qm::pdf
