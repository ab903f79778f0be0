/*
 * Turns text into HTML by walking it one decoded character at a time and copying, replacing or
 * dropping each.
 */
#include "foundation/core/html.h"

#include "foundation/core/utf8.h"

namespace qm::core {

std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const Utf8Step step = decode_utf8_at(text, pos);
        // A zero length would leave pos where it is and loop for ever, so at least one byte is
        // taken.
        const size_t length = step.length ? step.length : 1;
        const char32_t c = step.scalar;
        const std::string_view bytes = text.substr(pos, length);
        pos += length;
        // Tab, line feed and carriage return (9, 10 and 13) fall between these ranges.
        if (c <= 8 || c == 11 || c == 12 || (c >= 14 && c <= 31) || c == 0xFFFE || c == 0xFFFF) continue;
        switch (c) {
            case U'&': out += "&amp;"; break;
            case U'<': out += "&lt;"; break;
            case U'>': out += "&gt;"; break;
            case U'"': out += "&quot;"; break;
            case U'\'': out += "&#39;"; break;
            default:
                if (step.valid) out += bytes;
                else append_utf8(out, c);
        }
    }
    return out;
}

}  // namespace qm::core
