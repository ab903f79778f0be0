/*
 * Turns contract text into short strings for display: cut excerpts, anchor text and clause labels.
 * Both excerpt builders collapse whitespace first and cut last, so the limit counts visible
 * characters and not runs of blanks. Lengths are counted in Unicode scalars, never bytes, so a cut
 * cannot split a UTF-8 sequence.
 */
#include "casework/contract_review/host_checks.h"

#include "foundation/core/utf8.h"

namespace qm::contract_review {
namespace {

std::string collapse_whitespace(std::string_view text) {
    std::string out;
    bool pending_space = false;
    for (auto s : core::Utf8Scalars(text)) {
        if (core::is_unicode_whitespace(s.scalar)) {
            // Stays false while nothing has been written, which drops leading whitespace; trailing
            // whitespace sets the flag but is never flushed.
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        core::append_utf8(out, s.scalar);
    }
    return out;
}

}  // namespace

std::string truncate_with_ellipsis(std::string_view text, size_t max_chars) {
    if (core::count_scalars(text) <= max_chars) return std::string(text);
    // The ellipsis comes on top of the limit, so a cut result holds max_chars + 1 scalars.
    return std::string(core::prefix_scalars(text, max_chars)) + "…";
}

std::string clean_anchor_text(std::string_view text, size_t max_chars) {
    std::string out;
    const std::string collapsed = collapse_whitespace(text);
    for (auto s : core::Utf8Scalars(collapsed)) {
        switch (s.scalar) {
            // Each swap is one scalar for one scalar, so the later cut is unaffected.
            case U'|': out += "｜"; break;
            case U'<': out += "＜"; break;
            case U'>': out += "＞"; break;
            case U'#': out += "＃"; break;
            default: core::append_utf8(out, s.scalar);
        }
    }
    return truncate_with_ellipsis(out, max_chars);
}

std::string collapse_whitespace_excerpt(std::string_view text) {
    return truncate_with_ellipsis(collapse_whitespace(text), 120);
}

std::string clause_location_label(std::string_view text, size_t paragraph_index) {
    constexpr std::u32string_view numerals = U"一二三四五六七八九十百零〇";
    std::u32string chars;
    std::vector<size_t> offsets;
    for (size_t pos = 0; pos < text.size();) {
        auto step = core::decode_utf8_at(text, pos);
        chars.push_back(step.scalar);
        offsets.push_back(pos);
        pos += step.length;
    }
    // The extra end offset keeps offsets[j + 1] valid when 条 is the last character.
    offsets.push_back(text.size());
    for (size_t i = 0; i < chars.size(); ++i) {
        if (chars[i] != U'第') continue;
        for (size_t j = i + 1; j < chars.size() && j <= i + 12; ++j) {
            char32_t c = chars[j];
            if (c == U'条') {
                // Needs one to eleven numerals in between: 第十二条 is returned whole, while 第条 is
                // passed over.
                if (j > i + 1) return std::string(text.substr(offsets[i], offsets[j + 1] - offsets[i]));
                break;
            }
            if (!(c >= U'0' && c <= U'9') && numerals.find(c) == std::u32string_view::npos) break;
        }
    }
    return "第" + std::to_string(paragraph_index + 1) + "段";
}

}  // namespace qm::contract_review
