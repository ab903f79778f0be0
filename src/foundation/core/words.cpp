/*
 * Rebuilds text character by character from decoded steps, so invalid bytes leave as U+FFFD. The
 * label function chains the other two and then cuts by characters, not bytes.
 */
#include "foundation/core/words.h"

#include "foundation/core/utf8.h"

namespace qm::core {

std::string collapse_unicode_whitespace(std::string_view text) {
    std::string joined;
    std::string word;
    auto flush = [&] {
        // No word is pending at either end or inside a run of white space, so no extra space is
        // written.
        if (word.empty()) return;
        if (!joined.empty()) joined += ' ';
        joined += word;
        word.clear();
    };
    for (const Utf8Step& step : Utf8Scalars(text)) {
        if (is_unicode_whitespace(step.scalar)) {
            flush();
        } else {
            append_utf8(word, step.scalar);
        }
    }
    flush();
    return joined;
}

namespace {

bool is_control_or_invisible(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x61C || c == 0x180E ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
           c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || c == 0xE0001 || (c >= 0xE0020 && c <= 0xE007F);
}

}  // namespace

std::string drop_control_and_invisible(std::string_view text) {
    std::string visible;
    visible.reserve(text.size());
    for (const Utf8Step& step : Utf8Scalars(text))
        if (!is_control_or_invisible(step.scalar)) append_utf8(visible, step.scalar);
    return visible;
}

std::string collapse_whitespace_truncate(std::string_view text, std::size_t max_chars) {
    // Dropping must come first: a zero-width space standing between two spaces would otherwise
    // count as a word, and removing it later would leave a double space.
    const std::string collapsed = collapse_unicode_whitespace(drop_control_and_invisible(text));
    return std::string(prefix_scalars(collapsed, max_chars));
}

}  // namespace qm::core
