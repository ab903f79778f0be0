/*
 * Normalises and filters short Unicode texts. Interview questions are either trimmed and bounded
 * for use or folded into a key for comparison. A tool's value passes for display only if its type,
 * length and characters are allowed and it contains none of the listed words.
 */
#include "shell/feature_utilities.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <nlohmann/json.hpp>

#include <array>
#include <vector>

#include "core/utf8.h"
#include "core/words.h"

namespace qm::shell {

namespace {

// Full Unicode lower-casing, independent of the user's locale.
std::string unicode_lower(std::string_view text) {
    std::vector<UChar> wide;
    // The byte count is enough: a character never takes more UTF-16 units than UTF-8 bytes.
    wide.reserve(text.size());
    for (const core::Utf8Step& step : core::Utf8Scalars(text)) {
        UChar units[2];
        int32_t n = 0;
        UBool error = false;
        U16_APPEND(units, n, 2, static_cast<UChar32>(step.scalar), error);
        if (!error) wide.insert(wide.end(), units, units + n);
    }
    // Lower-casing can lengthen a text, so there is room for three units per unit, and one more
    // for the terminator.
    std::vector<UChar> lower(wide.size() * 3 + 1);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t len = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(),
                                     static_cast<int32_t>(wide.size()), "", &status);
    // If ICU fails, the text comes back with its case unchanged.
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
    // The marks differ in size, three bytes for "。" and one for "?", so the caller is told how
    // many bytes to cut.
    static constexpr std::array<std::string_view, 7> kMarks{"。", "？", "?", "！", "!", "；", ";"};
    for (std::string_view mark : kMarks) {
        if (text.ends_with(mark)) {
            mark_bytes = mark.size();
            return true;
        }
    }
    return false;
}

// ASCII is checked against a fixed list, other characters by their Unicode category, with three
// punctuation marks let through by name. Emoji and combining marks are neither letters nor numbers
// and fail.
bool displayable_char(char32_t c) {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '&' ||
               c == '(' || c == ')' || c == '-' || c == '.' || c == '_';
    }
    if (c == U'（' || c == U'）' || c == U'·') return true;
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

}  // namespace

std::expected<std::string, InvalidInterviewInput> interview_text(std::string_view text) {
    const std::string_view trimmed = core::trim_unicode_whitespace(text);
    // The limit counts characters, not bytes: 4,000 times "问" is 12,000 bytes and still fits.
    if (trimmed.empty() || core::count_scalars(trimmed) > kMaxInterviewTextChars) {
        return std::unexpected(InvalidInterviewInput{});
    }
    return std::string(trimmed);
}

std::string interview_question_key(std::string_view question) {
    std::string_view rest = core::trim_unicode_whitespace(question);
    // Removes one mark per turn until the text ends in something else. A blank stops it: "a ! !"
    // keeps its first mark. A question of marks alone gives an empty key.
    for (std::size_t mark = 0; ends_with_closing_mark(rest, mark);) rest.remove_suffix(mark);

    return unicode_lower(core::collapse_unicode_whitespace(rest));
}

std::optional<std::string> feishu_cli_display_value(const nlohmann::ordered_json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const std::string& raw = value->get_ref<const std::string&>();
    const std::string_view trimmed = core::trim_unicode_whitespace(raw);
    const std::size_t chars = core::count_scalars(trimmed);
    if (chars < 1 || chars > 100) return std::nullopt;
    for (const core::Utf8Step& step : core::Utf8Scalars(trimmed)) {
        if (!displayable_char(step.scalar)) return std::nullopt;
    }
    std::string folded(trimmed);
    // Folding ASCII is enough to find the ASCII words below. The copy serves the search only; the
    // answer keeps its own case.
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::string_view secret : {"token", "secret", "device_code", "authorization"}) {
        // Matches inside longer words too, so "Tokenizer" is refused.
        if (folded.find(secret) != std::string::npos) return std::nullopt;
    }
    return std::string(trimmed);
}

}  // namespace qm::shell
