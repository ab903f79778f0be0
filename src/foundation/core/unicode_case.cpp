/*
 * Decodes UTF-8 to ICU's UTF-16 string, lowers it in the root locale so no language's rules apply,
 * and encodes it back.
 */
#include "foundation/core/unicode_case.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace qm::core {

std::string unicode_lower(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

}  // namespace qm::core
