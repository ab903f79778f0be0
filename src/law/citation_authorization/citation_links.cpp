/*
 * Cleans citation links out of Markdown in two passes. The first goes line by line, drops the
 * citation definitions and collects their normalised labels; the second scans the kept text from
 * left to right and replaces the links that point to a citation. The label set must be complete
 * before the second pass, because a link may stand ahead of its definition. Link text is rendered
 * recursively, so a citation inside an ordinary link is reduced too.
 */
#include "law/citation_authorization/citation_links.h"

#include <vector>

#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"

namespace qm::citation_authorization {

namespace {

// The byte that closes the bracket at `open`, counting nested pairs; a
// backslash hides the byte after it.
std::optional<size_t> find_matching_bracket(std::string_view text, size_t open, char opening, char closing) {
    // The depth starts at 1 for the bracket at `open` itself. In "[a[b]]" from 0 it rises to 2 at
    // byte 2, falls to 1 at byte 4, and byte 5 is returned.
    size_t depth = 1;
    for (size_t i = open + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            ++i;
        } else if (c == opening) {
            ++depth;
        } else if (c == closing) {
            if (depth == 1) return i;
            --depth;
        }
    }
    // The callers take a missing partner as ordinary text, not as an error.
    return std::nullopt;
}

// Needed besides the bracket matching, which accepts nested pairs: "[a[b]]:" matches as a whole
// and would otherwise pass with the label "a[b]".
bool has_unescaped_bracket(std::string_view label) {
    for (size_t i = 0; i < label.size(); ++i) {
        if (label[i] == '\\') ++i;
        else if (label[i] == '[' || label[i] == ']') return true;
    }
    return false;
}

// The lines of the text, each with its "\n".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    // The pieces joined together give the text back exactly, which the unchanged return of
    // ordinary text rests on. A last line without "\n" is kept as it is, and an empty text has no
    // lines.
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        const size_t stop = end == std::string_view::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, stop - start));
        start = stop;
    }
    return lines;
}

// A title that may follow a definition on its own line: "…", '…' or (…).
bool is_title_line(std::string_view line) {
    size_t lead = 0;
    while (lead < 3 && lead < line.size() && line[lead] == ' ') ++lead;
    std::string_view s = core::trim_end(line.substr(lead), core::is_space_tab_or_newline);
    // A lone quote would count as both its own opening and closing mark, and the length minus 2
    // below would wrap around.
    if (s.size() < 2) return false;
    const char first = s.front(), last = s.back();
    const std::string_view inner = s.substr(1, s.size() - 2);
    if (inner.find_first_of("\r\n") != std::string_view::npos) return false;
    if ((first == '"' && last == '"') || (first == '\'' && last == '\''))
        return inner.find(first) == std::string_view::npos;
    return first == '(' && last == ')';
}

// Appends to `out` and expects `labels` already normalised. `starts_line` is false for link text,
// which begins behind a "[" and so cannot open with a definition.
void render(std::string_view text, const std::set<std::string>& labels, bool starts_line, std::string& out) {
    size_t i = 0;
    bool line_start = starts_line;
    while (i < text.size()) {
        if (line_start) {
            line_start = false;
            const size_t end = text.find('\n', i);
            const std::string_view line = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i + 1);
            // A definition is copied whole so that its own "[label]" is not taken for a shortcut
            // reference and stripped of its brackets.
            if (parse_link_definition_line(line)) {
                out += line;
                i += line.size();
                line_start = true;
                continue;
            }
        }
        const char c = text[i];
        if (c == '\n') {
            out += c;
            ++i;
            line_start = true;
            continue;
        }
        // The backslash and the byte after it are copied as a pair, so "\[" opens no link. An
        // escaped line end still begins a new line. After a final backslash the index passes the
        // end by one, which the loop condition allows.
        if (c == '\\') {
            out += c;
            if (i + 1 < text.size()) {
                out += text[i + 1];
                line_start = text[i + 1] == '\n';
            }
            i += 2;
            continue;
        }
        if (c != '[') {
            // Up to the next character that can matter, copied in one piece.
            std::size_t next = i + 1;
            while (next < text.size() && text[next] != '\n' && text[next] != '\\' && text[next] != '[') ++next;
            out.append(text, i, next - i);
            i = next;
            continue;
        }
        const auto close = find_matching_bracket(text, i, '[', ']');
        // Just the bracket is copied and the scan goes on behind it, so links further in are still
        // found: "[a [b](qm-law:1)" becomes "[a b".
        if (!close) {
            out += c;
            ++i;
            continue;
        }
        const std::string_view link_text = text.substr(i + 1, *close - i - 1);
        const size_t after = *close + 1;
        auto keep = [&](size_t end) {  // the link stays; only its text is looked into
            out += '[';
            render(link_text, labels, false, out);
            out += ']';
            out += text.substr(after, end + 1 - after);
            i = end + 1;
        };
        if (after < text.size() && text[after] == '(') {
            // Without a closing parenthesis the code falls through to the shortcut test below.
            if (const auto paren = find_matching_bracket(text, after, '(', ')')) {
                if (is_citation_id(text.substr(after + 1, *paren - after - 1))) {
                    render(link_text, labels, false, out);
                    i = *paren + 1;
                } else {
                    keep(*paren);
                }
                continue;
            }
        } else if (after < text.size() && text[after] == '[') {
            if (const auto second = find_matching_bracket(text, after, '[', ']')) {
                const std::string_view label = text.substr(after + 1, *second - after - 1);
                // An empty second bracket, as in "[C 1][]", takes the link text as its label.
                if (labels.contains(normalize_link_label(label.empty() ? link_text : label))) {
                    render(link_text, labels, false, out);
                    i = *second + 1;
                } else {
                    keep(*second);
                }
                continue;
            }
        }
        // A shortcut reference, or a bracket that opens no link.
        if (labels.contains(normalize_link_label(link_text))) {
            render(link_text, labels, false, out);
            i = after;
        } else {
            // The scan moves one byte, not past the closing bracket, so a citation link inside
            // plain brackets is still reduced.
            out += c;
            ++i;
        }
    }
}

}  // namespace

bool is_citation_id(std::string_view destination) {
    std::string_view d = core::trim_start_unicode_whitespace(destination);
    if (!d.empty() && d.front() == '<') d.remove_prefix(1);
    // The prefixes must be given in lower case, since only the destination is lowered. What
    // follows the prefix is not examined, and a closing ">" is not required.
    auto starts = [&](std::string_view prefix) {
        return d.size() >= prefix.size() && core::ascii_lower(d.substr(0, prefix.size())) == prefix;
    };
    return starts("qm-law:") || starts("qm-case:");
}

std::optional<LinkDefinition> parse_link_definition_line(std::string_view line) {
    size_t i = 0;
    while (i < 3 && i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size() || line[i] != '[') return std::nullopt;
    const auto close = find_matching_bracket(line, i, '[', ']');
    // The colon must follow the bracket directly, so "[a] :" is no definition.
    if (!close || *close + 1 >= line.size() || line[*close + 1] != ':') return std::nullopt;
    const std::string_view label = line.substr(i + 1, *close - i - 1);
    if (core::is_blank(label) || has_unescaped_bracket(label)) return std::nullopt;
    // Both views point into `line` and live no longer than its text. For "[d]:" with nothing but a
    // line end behind it the destination is empty.
    return LinkDefinition{label, core::trim_start_unicode_whitespace(line.substr(*close + 2))};
}

std::string normalize_link_label(std::string_view label) {
    std::string out;
    bool blank = false;
    for (const core::Utf8Step step : core::Utf8Scalars(core::trim_unicode_whitespace(label))) {
        // White space is just noted here and written as one blank when the next character arrives.
        // Backslashes stay, so an escaped label matches only one escaped the same way.
        if (core::is_unicode_whitespace(step.scalar)) {
            blank = true;
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        const char32_t c = step.scalar >= U'A' && step.scalar <= U'Z' ? step.scalar - U'A' + U'a' : step.scalar;
        core::append_utf8(out, c);
    }
    return out;
}

std::string render_citation_references(std::string_view text, const std::set<std::string>& citation_labels) {
    std::string out;
    out.reserve(text.size());
    render(text, citation_labels, true, out);
    return out;
}

std::string split_citation_link_definitions(std::string_view text) {
    const std::vector<std::string_view> lines = split_lines(text);
    std::set<std::string> seen, citation_labels;
    std::string kept;
    kept.reserve(text.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto definition = parse_link_definition_line(lines[i]);
        if (!definition) {
            kept += lines[i];
            continue;
        }
        std::string label = normalize_link_label(definition->label);
        const bool destination_blank = core::is_blank(definition->destination);
        const bool next_exists = i + 1 < lines.size();
        const bool first = !seen.contains(label);
        if (!destination_blank || (next_exists && !core::is_blank(lines[i + 1]))) seen.insert(label);

        size_t last_dropped = i;
        if (is_citation_id(definition->destination)) {
            last_dropped = i;
        } else if (destination_blank && next_exists && is_citation_id(lines[i + 1])) {
            last_dropped = i + 1;
        } else {
            kept += lines[i];
            continue;
        }
        if (first) citation_labels.insert(std::move(label));
        // The loop's own increment moves on from the last dropped line. A title line behind it
        // goes as well, or it would be left in the text as a stray quotation.
        i = last_dropped;
        if (i + 1 < lines.size() && is_title_line(lines[i + 1])) ++i;
    }
    return render_citation_references(kept, citation_labels);
}

}  // namespace qm::citation_authorization
