/*
 * Prepares interview questions in two independent ways: one function trims and length-checks the
 * text, the other reduces a question to a comparison key without checking its length.
 */
#include "case/diligence/diligence.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <array>
#include <vector>

#include "foundation/core/utf8.h"
#include "foundation/core/words.h"

namespace qm::diligence {

namespace {

// Full Unicode lower-casing, independent of the user's locale.
std::string unicode_lower(std::string_view text) {
    std::vector<UChar> wide;
    wide.reserve(text.size());
    for (const core::Utf8Step& step : core::Utf8Scalars(text)) {
        UChar units[2];
        int32_t n = 0;
        UBool error = false;
        U16_APPEND(units, n, 2, static_cast<UChar32>(step.scalar), error);
        // A scalar that UTF-16 cannot encode is dropped; the rest is still converted.
        if (!error) wide.insert(wide.end(), units, units + n);
    }
    // Lower-casing can lengthen text: "İ" is one unit but becomes two. The extra slot keeps the
    // buffer non-empty for empty input.
    std::vector<UChar> lower(wide.size() * 3 + 1);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t len = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(),
                                     static_cast<int32_t>(wide.size()), "", &status);
    // On failure the text comes back with its case unchanged, so keys then differ by case.
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (int32_t i = 0; i < len;) {
        UChar32 c = 0;
        U16_NEXT(lower.data(), i, len, c);
        core::append_utf8(out, static_cast<char32_t>(c));
    }
    return out;
}

bool ends_with_closing_mark(std::string_view text, std::size_t& mark_bytes) {
    static constexpr std::array<std::string_view, 7> kMarks{"。", "？", "?", "！", "!", "；", ";"};
    for (std::string_view mark : kMarks) {
        if (text.ends_with(mark)) {
            // Size in bytes, as remove_suffix needs: 3 for "？", 1 for "?". Without a match it
            // stays untouched.
            mark_bytes = mark.size();
            return true;
        }
    }
    return false;
}

}  // namespace

std::expected<std::string, InvalidInterviewInput> interview_text(std::string_view text) {
    const std::string_view trimmed = core::trim_unicode_whitespace(text);
    // Counted after trimming and in scalars, so 4000 Chinese characters pass despite taking 12000
    // bytes.
    if (trimmed.empty() || core::count_scalars(trimmed) > kMaxInterviewTextChars) {
        return std::unexpected(InvalidInterviewInput{});
    }
    return std::string(trimmed);
}

std::string interview_question_key(std::string_view question) {
    std::string_view rest = core::trim_unicode_whitespace(question);
    // Strips one mark per pass: "Why?！" becomes "Why?", then "Why". Text made only of marks ends
    // empty, which stops the loop.
    for (std::size_t mark = 0; ends_with_closing_mark(rest, mark);) rest.remove_suffix(mark);

    return unicode_lower(core::collapse_unicode_whitespace(rest));
}

}  // namespace qm::diligence
