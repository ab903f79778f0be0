#include "foundation/base/log_safe.h"

#include <algorithm>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/redaction.h"
#include "foundation/core/utf8.h"

namespace qm::base {

namespace {

bool is_reference_label(std::string_view text) {
    constexpr std::string_view prefix = "ref:";
    if (text.size() != prefix.size() + 8 || !text.starts_with(prefix)) return false;
    return std::all_of(text.begin() + prefix.size(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string error_reference_label(std::string_view text, std::span<const std::string_view> allowed) {
    if (is_reference_label(text)) return std::string(text);
    if (std::find(allowed.begin(), allowed.end(), text) != allowed.end()) return std::string(text);
    return redacted_ref(text);
}

std::string error_reference_label(std::string_view text, std::initializer_list<std::string_view> allowed) {
    return error_reference_label(text, std::span<const std::string_view>(allowed.begin(), allowed.size()));
}

std::vector<std::string> crash_entry_excerpts(std::span<const std::vector<std::string>> entries) {
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const auto& lines : entries) {
        std::string joined;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i > 0) joined += '\n';
            joined += lines[i];
        }
        out.push_back(redact_secrets(core::prefix_scalars(joined, kCrashExcerptMaxChars)));
    }
    return out;
}

}  // namespace qm::base
