/*
 * Decides whether a value from the tool may be shown and returns it trimmed, with its case kept.
 * The text must pass a length limit, a check of each character and a search for four words;
 * failing one of them gives none.
 */
#include "foundation/feishu_cli/feishu_cli.h"

#include <unicode/uchar.h>

#include <nlohmann/json.hpp>

#include <string_view>

#include "foundation/core/utf8.h"
#include "foundation/core/words.h"

namespace qm::feishu_cli {

namespace {

// ASCII is settled by the list alone, so '/' and '@' are refused before Unicode properties are
// consulted.
bool displayable_char(char32_t c) {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '&' ||
               c == '(' || c == ')' || c == '-' || c == '.' || c == '_';
    }
    if (c == U'（' || c == U'）' || c == U'·') return true;
    // Alphabetic by the Unicode property, which also takes the vowel signs of
    // Indic and other scripts that a name cannot be written without.
    const auto u = static_cast<UChar32>(c);
    // The number mask adds digits and signs that are not alphabetic, such as １.
    return u_isUAlphabetic(u) || (U_GET_GC_MASK(u) & U_GC_N_MASK) != 0;
}

}  // namespace

std::optional<std::string> feishu_cli_display_value(const nlohmann::ordered_json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const std::string& raw = value->get_ref<const std::string&>();
    const std::string_view trimmed = core::trim_unicode_whitespace(raw);
    // Counts characters, not bytes: 名 repeated 100 times is 300 bytes and fits.
    const std::size_t chars = core::count_scalars(trimmed);
    if (chars < 1 || chars > 100) return std::nullopt;
    for (const core::Utf8Step& step : core::Utf8Scalars(trimmed)) {
        if (!displayable_char(step.scalar)) return std::nullopt;
    }
    // Folds a copy, because the result keeps the original case.
    std::string folded(trimmed);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::string_view secret : {"token", "secret", "device_code", "authorization"}) {
        if (folded.find(secret) != std::string::npos) return std::nullopt;
    }
    return std::string(trimmed);
}

}  // namespace qm::feishu_cli
