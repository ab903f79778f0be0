/*
 * Builds pieces of Typst source from arbitrary text and measures text for layout. The escaper goes
 * byte by byte, which suits UTF-8 because the characters it looks for are all ASCII. String
 * literals and widths need whole characters, so they decode, and both step over malformed input
 * instead of failing.
 */
#include "documents/export_pdf/typst_text.h"

#include <fmt/format.h>

#include "foundation/core/utf8.h"

namespace qm::export_pdf {

std::string escape_typst_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    // At a line's start (after its indent) a heading, a list or a numbered
    // item would begin: "=", "- ", "+ " and "1. " are kept as text.
    bool line_start = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto next_is_blank = [&](std::size_t at) {
            return at >= text.size() || text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r';
        };
        switch (c) {
            case '#': case '$': case '*': case '<': case '>': case '@': case '[': case '\\':
            case ']': case '_': case '`': case '/': case '~':
                out.push_back('\\');
                break;
            case '=':
                if (line_start) out.push_back('\\');
                break;
            case '-': case '+':
                if (line_start && next_is_blank(i + 1)) out.push_back('\\');
                break;
            default:
                // "12. x" becomes "12\. x", while "1.5" stays as it is because no blank follows
                // the dot.
                if (line_start && c >= '0' && c <= '9') {
                    std::size_t end = i;
                    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
                    if (end < text.size() && text[end] == '.' && next_is_blank(end + 1)) {
                        out.append(text.substr(i, end - i));
                        out += "\\.";
                        // Leaves i on the dot, which is already written; the loop's increment then
                        // passes it.
                        i = end;
                        line_start = false;
                        continue;
                    }
                }
                break;
        }
        out.push_back(c);
        // Spaces and tabs keep the line start open, so an indented "- " is escaped too.
        line_start = c == '\n' || (line_start && (c == ' ' || c == '\t'));
    }
    return out;
}

std::string typst_string_literal(std::string_view text) {
    std::string out = "\"";
    for (std::size_t pos = 0; pos < text.size();) {
        const auto step = core::decode_utf8_at(text, pos);
        const char32_t c = step.valid ? step.scalar : 0xFFFD;
        // A zero length still advances one byte, or the loop would never end.
        const std::size_t len = step.length ? step.length : 1;
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
                    out += fmt::format("\\u{{{:x}}}", std::uint32_t(c));
                else if (step.valid)
                    out.append(text.substr(pos, len));
                else
                    out += "\xEF\xBF\xBD";
        }
        pos += len;
    }
    out += '"';
    return out;
}

std::string typst_font_tuple(const std::vector<std::string>& families) {
    std::string out = "(";
    for (std::size_t i = 0; i < families.size(); ++i) {
        if (i) out += ", ";
        out += typst_string_literal(families[i]);
    }
    return out + ")";
}

// Halfwidth katakana, from U+FF61, lies outside these ranges and counts as narrow.
bool is_wide_character(char32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE10 && c <= 0xFE19) || (c >= 0xFE30 && c <= 0xFE6F) ||
           (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6);
}

std::size_t text_display_width(std::string_view text) {
    std::size_t width = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto step = core::decode_utf8_at(text, pos);
        // "A甲" gives 1 + 2 = 3; an undecodable step counts as one column.
        width += 1 + (step.valid && is_wide_character(step.scalar) ? 1 : 0);
        pos += step.length ? step.length : 1;
    }
    return width;
}

}  // namespace qm::export_pdf
