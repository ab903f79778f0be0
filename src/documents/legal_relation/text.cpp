/*
 * Fills lines greedily from estimated widths, then repairs the breaks. Text is cut into tokens
 * that end in their separators, and a token too wide for a line is cut again into Latin runs and
 * single characters. Two later passes move characters between finished lines, the first for
 * closing punctuation and the second for a lone last character. No state is kept between calls
 * except the constant list of marks.
 */
#include "documents/legal_relation/text.h"

#include "foundation/core/regex.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"

namespace qm::legal_relation {

std::vector<std::string> utf8_chars(std::string_view text) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        const core::Utf8Step step = core::decode_utf8_at(text, at);
        // A step of length zero is taken as one byte, so the loop still advances and the pieces
        // joined together give back the input.
        const size_t len = step.length ? step.length : 1;
        out.emplace_back(text.substr(at, len));
        at += len;
    }
    return out;
}

double text_width(std::string_view text, double size) {
    double w = 0;
    for (size_t at = 0; at < text.size();) {
        const core::Utf8Step step = core::decode_utf8_at(text, at);
        w += step.scalar >= 0x2E81 ? size : 0.55 * size;
        at += step.length ? step.length : 1;
    }
    return w;
}

namespace {

bool blank(std::string_view s) { return core::is_blank(s); }

// Characters that should not start a line.
bool closing_mark(std::string_view c) {
    static const std::vector<std::string> marks = utf8_chars("》）」』、。，；：？！%");
    for (const std::string& m : marks)
        if (m == c) return true;
    return false;
}

}  // namespace

std::vector<std::string> wrap_text(std::string_view text, double size, double max_width) {
    const core::Regex& tokens = QM_REGEX("[^\\s/、，,；;]+[\\s/、，,；;]*|[\\s/、，,；;]+", "relation wrap tokens");
    // The (?s) lets the dot match a line break too, so no character of a token is dropped.
    const core::Regex& pieces = QM_REGEX("(?s)[A-Za-z0-9.&'\\-]+\\s*|.", "relation wrap pieces");
    auto fits = [&](std::string_view s) { return text_width(s, size) <= max_width; };
    std::vector<std::string> lines;
    std::string current;
    for (const core::RegexMatch& t : tokens.find_all(text)) {
        const std::string_view token = t.str();
        if (fits(current + std::string(token))) {
            current += token;
        } else if (fits(token)) {
            if (!blank(current)) lines.emplace_back(core::trim_end(current));
            current = core::trim_start(token);
        } else {
            for (const core::RegexMatch& p : pieces.find_all(token)) {
                const std::string_view piece = p.str();
                // A blank line takes the piece even when it is too wide, so an overlong Latin run
                // sticks out on its own line instead of looping or leaving an empty one.
                if (fits(current + std::string(piece)) || blank(current)) {
                    current += piece;
                } else {
                    lines.emplace_back(core::trim_end(current));
                    current = core::trim_start(piece);
                }
            }
        }
    }
    if (!blank(current)) lines.emplace_back(core::trim_end(current));

    // Characters are moved only within 8 less than the full width: 120 for a width of 128.
    const double tight = max_width - 8;
    if (lines.size() >= 2) {
        for (size_t i = 1; i < lines.size(); ++i) {
            while (!lines[i].empty() && !lines[i - 1].empty()) {
                const core::Utf8Step first = core::decode_utf8_at(lines[i], 0);
                const std::string c = lines[i].substr(0, first.length ? first.length : 1);
                if (!closing_mark(c) || text_width(lines[i - 1] + c, size) > tight) break;
                lines[i - 1] += c;
                lines[i].erase(0, c.size());
            }
        }
    }
    // Pulling marks back can use up a whole line; it must go before the last line is examined.
    std::erase_if(lines, [](const std::string& l) { return l.empty(); });
    if (lines.size() >= 2) {
        std::vector<std::string> last = utf8_chars(lines.back());
        std::vector<std::string> before = utf8_chars(lines[lines.size() - 2]);
        // Ten characters of 14 in 128 break as nine (126) and one; moving the ninth down gives
        // eight and two. Requiring more than two characters leaves the upper line at least two.
        if (last.size() == 1 && before.size() > 2 && text_width(before.back() + lines.back(), size) <= tight) {
            lines.back() = before.back() + lines.back();
            std::string& prev = lines[lines.size() - 2];
            prev.erase(prev.size() - before.back().size());
        }
    }
    // Empty or all-blank text has produced no line so far and is returned unchanged as one.
    if (lines.empty()) lines.emplace_back(text);
    return lines;
}

NodeTextLines wrap_node_text(std::string_view name, const std::optional<std::string>& note, double box_width) {
    NodeTextLines out;
    out.name = wrap_text(name, 14, box_width - 12);
    if (note && !note->empty()) out.note = wrap_text(*note, 11, box_width - 12);
    return out;
}

std::string escape_xml_text(std::string_view text) {
    return core::escape_xml(text);
}

}  // namespace qm::legal_relation
