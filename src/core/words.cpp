/*
 * Splits decoded text into words and rejoins them in one pass, with flush closing a word at each
 * white space scalar.
 */
#include "core/words.h"

#include "core/utf8.h"

namespace qm::core {

std::string collapse_unicode_whitespace(std::string_view text) {
    std::string joined;
    std::string word;
    auto flush = [&] {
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
    // A text's last word may have no white space after it.
    flush();
    return joined;
}

}  // namespace qm::core
