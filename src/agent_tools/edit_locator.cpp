// Finding the quoted piece of an in-place edit in the stored body. The model
// quotes from what it read, which may have lost the body's emphasis marks or
// reflowed its white space; the tolerant pass compares both sides without
// them and maps the match back to the body's own bytes.
#include "agent_tools/edit_locator.h"
#include "core/utf8.h"

namespace qm::agent_tools {

namespace {

bool is_mark(char c) { return c == '*' || c == '_' || c == '`'; }

struct Normalised {
    std::string text;
    // Per character of `text`: where it starts and ends in the original.
    std::vector<size_t> starts, ends;
};

Normalised normalise(std::string_view original) {
    Normalised out;
    bool in_space = false;
    for (size_t pos = 0; pos < original.size();) {
        const core::Utf8Step step = core::decode_utf8_at(original, pos);
        const size_t len = step.length == 0 ? 1 : step.length;
        if (len == 1 && is_mark(original[pos])) {
            pos += len;
            continue;
        }
        if (core::is_unicode_whitespace(step.scalar)) {
            if (in_space) {
                out.ends.back() = pos + len;
            } else {
                out.text.push_back(' ');
                out.starts.push_back(pos);
                out.ends.push_back(pos + len);
                in_space = true;
            }
        } else {
            in_space = false;
            const size_t before = out.text.size();
            out.text.append(original.substr(pos, len));
            // One table entry per character, indexed by the byte where the
            // character starts in `text`.
            for (size_t i = before; i < out.text.size(); ++i) {
                out.starts.push_back(pos);
                out.ends.push_back(pos + len);
            }
        }
        pos += len;
    }
    return out;
}

}  // namespace

std::optional<std::vector<EditRange>> locate_edit_ranges(std::string_view body, std::string_view find,
                                                         const std::optional<std::string>& context_before,
                                                         const std::optional<std::string>& context_after) {
    std::vector<EditRange> ranges;
    if (!find.empty()) {
        for (size_t at = body.find(find); at != std::string_view::npos; at = body.find(find, at + find.size())) {
            ranges.push_back({at, at + find.size()});
        }
    }
    if (ranges.empty()) {
        const Normalised piece = normalise(find);
        if (core::is_blank(piece.text)) return std::nullopt;
        const Normalised text = normalise(body);
        // Offsets into the normalised texts are bytes; the tables hold one
        // entry per byte, so a match maps through its first and last byte.
        for (size_t at = text.text.find(piece.text); at != std::string::npos;
             at = text.text.find(piece.text, at + piece.text.size())) {
            size_t start = text.starts[at];
            size_t end = text.ends[at + piece.text.size() - 1];
            while (start > 0 && is_mark(body[start - 1])) --start;
            while (end < body.size() && is_mark(body[end])) ++end;
            ranges.push_back({start, end});
        }
    }
    const std::string_view before =
        context_before ? core::trim_unicode_whitespace(*context_before) : std::string_view{};
    const std::string_view after = context_after ? core::trim_unicode_whitespace(*context_after) : std::string_view{};
    std::erase_if(ranges, [&](const EditRange& r) {
        if (!before.empty() && !body.substr(0, r.start).ends_with(before)) return true;
        if (!after.empty() && !body.substr(r.end).starts_with(after)) return true;
        return false;
    });
    if (ranges.empty()) return std::nullopt;
    return ranges;
}

}  // namespace qm::agent_tools
