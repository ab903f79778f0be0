/*
 * Accepts a text as a UUID only when it is non-empty, equals its trimmed form and parses.
 */
#include "models/live_assist/text_rules.h"

#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"

namespace qm::live_assist {

bool is_uuid_text(std::string_view text) {
    return !text.empty() && core::trim_unicode_whitespace(text) == text && core::is_uuid(text);
}

}  // namespace qm::live_assist
