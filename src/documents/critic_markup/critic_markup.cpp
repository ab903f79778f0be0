/*
 * Turns CriticMarkup in Markdown text into single private-use characters, and later turns those
 * characters into tagged segments for a Word document. parse_critic_markup replaces the marks and
 * stores the comment texts in a CriticState, whose vector index is the comment id.
 * split_critic_segments then reads the marked text run by run, with the open mode and ranges
 * carried in a CriticRunContext, and notes which comments were reached. close_open_comment_ranges
 * ends what is still open, and write_comments_part must come last because it writes only the
 * referenced comments. restore_critic_markup goes the other way, back to written marks.
 */
#include "documents/critic_markup/critic_markup.h"

#include <algorithm>

#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"

namespace qm::critic_markup {
namespace {

// Both ranges lie in the Unicode private use area. The first holds the fixed marks; the second
// holds characters that carry a comment id as an offset from a base.
bool is_sentinel(char32_t c) { return (c >= 0xE100 && c <= 0xE107) || (c >= 0xE400 && c <= 0xEBFF); }

// [begin, end) byte ranges of code, where marks are left alone.
struct Range {
    std::size_t begin, end;
};

std::size_t run_length(std::string_view text, std::size_t pos, char c) {
    std::size_t n = 0;
    while (pos + n < text.size() && text[pos + n] == c) ++n;
    return n;
}

// A run of k backticks is closed only by a run of exactly k on the same line. In "``a`b``" the
// single backtick is stepped over and the range is [0, 7). The offsets stored are those of the
// whole text, hence line_start.
void collect_code_spans(std::string_view line, std::size_t line_start, std::vector<Range>& out) {
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] != '`') {
            ++i;
            continue;
        }
        const std::size_t k = run_length(line, i, '`');
        std::size_t j = i + k;
        bool closed = false;
        while (j < line.size()) {
            if (line[j] != '`') {
                ++j;
                continue;
            }
            const std::size_t m = run_length(line, j, '`');
            if (m == k) {
                out.push_back({line_start + i, line_start + j + m});
                i = j + m;
                closed = true;
                break;
            }
            j += m;
        }
        // An unclosed run is skipped as a unit and the scan goes on behind it, so "``a `b`" still
        // yields the span [4, 7).
        if (!closed) i += k;
    }
}

// Goes through the text line by line and collects fenced blocks and, outside them, inline code
// spans. The ranges come out in text order and do not overlap.
std::vector<Range> protected_ranges(std::string_view text) {
    std::vector<Range> out;
    bool in_fence = false;
    std::size_t fence_start = 0, fence_len = 0;
    char fence_char = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t lf = text.find('\n', pos);
        // The line keeps its line feed, so a fence range covers it as well; the blank test on a
        // closing fence accepts it as whitespace.
        const std::size_t line_end = lf == std::string_view::npos ? text.size() : lf + 1;
        const std::string_view line = text.substr(pos, line_end - pos);
        const std::size_t indent = run_length(line, 0, ' ');
        if (in_fence) {
            if (indent <= 3) {
                const std::size_t run = run_length(line, indent, fence_char);
                const std::string_view rest = line.substr(indent + run);
                // A closing fence uses the opening character, is at least as long and has only
                // whitespace after it. After "```", the line "````" closes the block but "``` x"
                // does not.
                if (run >= fence_len && core::is_blank(rest, core::is_ascii_whitespace)) {
                    out.push_back({fence_start, line_end});
                    in_fence = false;
                }
            }
        } else if (indent <= 3) {
            const char c = indent < line.size() ? line[indent] : 0;
            const std::size_t run = (c == '`' || c == '~') ? run_length(line, indent, c) : 0;
            if (run >= 3) {
                in_fence = true;
                fence_start = pos;
                fence_char = c;
                fence_len = run;
            } else {
                collect_code_spans(line, pos, out);
            }
        }
        pos = line_end;
    }
    // A fence that is not closed protects everything up to the end of the text.
    if (in_fence) out.push_back({fence_start, text.size()});
    return out;
}

bool inside(const std::vector<Range>& ranges, std::size_t pos) {
    return std::any_of(ranges.begin(), ranges.end(), [&](const Range& r) { return r.begin <= pos && pos < r.end; });
}

bool overlaps(const std::vector<Range>& ranges, std::size_t begin, std::size_t end) {
    // Half-open ranges that merely touch do not overlap, so a mark may start right where a code
    // span ends.
    return std::any_of(ranges.begin(), ranges.end(), [&](const Range& r) { return begin < r.end && r.begin < end; });
}

bool acceptable_content(std::string_view content) { return !core::is_blank(content) && is_inline_mark_content(content); }

void append(std::string& out, char32_t c) { core::append_utf8(out, c); }

}  // namespace

// Looks only at what follows each line feed, since the first piece continues a line that has
// already begun. Content is refused when a later line is blank or could start a new Markdown
// block, because a mark reaching over a block border could not stay within one paragraph.
bool is_inline_mark_content(std::string_view content) {
    std::size_t lf = content.find('\n');
    while (lf != std::string_view::npos) {
        const std::size_t next = content.find('\n', lf + 1);
        std::string_view piece = content.substr(lf + 1, next == std::string_view::npos ? std::string_view::npos
                                                                                         : next - lf - 1);
        piece = core::trim_start_unicode_whitespace(piece);
        // Also refuses content that ends in a line feed, as the piece after it is empty.
        if (piece.empty()) return false;
        if (piece.starts_with("```") || piece.starts_with("~~~")) return false;
        // The first character alone decides, so a continuation line such as "-5 degrees" is
        // refused as well.
        if (std::string_view("#*+->|").find(piece.front()) != std::string_view::npos) return false;
        std::size_t digits = 0;
        while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') ++digits;
        // "12. x" and "12) x" look like list items and are refused; "2024 was" passes.
        if (digits > 0 && digits < piece.size() && (piece[digits] == '.' || piece[digits] == ')')) return false;
        lf = next;
    }
    return true;
}

// Stores the trimmed text and returns its index as the id. None means the list is full or the text
// is blank, and callers then leave the comment mark unconverted.
std::optional<std::uint32_t> record_critic_comment(CriticState& state, std::string_view text) {
    // An id is added to a base code point to form one character, so the number of comments has to
    // stay bounded.
    if (state.comments.size() >= kMaxComments) return std::nullopt;
    const std::string unified = core::replace_every(text, "\r\n", "\n");
    // This view points into unified, which has to live until emplace_back has copied the text.
    const std::string_view trimmed = core::trim_unicode_whitespace(unified);
    if (trimmed.empty()) return std::nullopt;
    state.comments.emplace_back(trimmed);
    return static_cast<std::uint32_t>(state.comments.size() - 1);
}

// One pass from left to right. None means that nothing was converted and the caller's text stands
// as it is.
std::optional<MarkedText> parse_critic_markup(std::string_view text, const ReviewMarkOptions& options) {
    static constexpr std::string_view kOpeners[] = {"{++", "{--", "{~~", "{==", "{>>"};
    if (std::none_of(std::begin(kOpeners), std::end(kOpeners),
                     [&](std::string_view o) { return text.find(o) != std::string_view::npos; }))
        return std::nullopt;
    // Characters already present in the input could not be told from the ones inserted below, so
    // such a text is refused whole.
    if (has_review_sentinel(text)) return std::nullopt;

    const std::vector<Range> code = protected_ranges(text);
    CriticState state{.author = options.author, .date = options.date};
    std::string out;
    out.reserve(text.size());
    bool converted = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Zero stands for fewer than three bytes left, too short for an opener.
        const char kind = pos + 2 < text.size() ? text[pos + 1] : 0;
        if (text[pos] != '{' || kind == 0 || text[pos + 2] != kind ||
            std::string_view("+-~=>").find(kind) == std::string_view::npos || inside(code, pos)) {
            out.push_back(text[pos++]);
            continue;
        }
        // The comment closer is mirrored, "{>>" with "<<}"; the others repeat their character, as
        // "{++" with "++}".
        const std::string closer = kind == '>' ? "<<}" : std::string(2, kind) + "}";
        // Only the first closer is considered. If it lies in code or the content is refused, a
        // later closer is not tried for this opener.
        const std::size_t close = text.find(closer, pos + 3);
        bool done = false;
        if (close != std::string_view::npos) {
            const std::string_view content = text.substr(pos + 3, close - pos - 3);
            const std::size_t end = close + 3;
            if (acceptable_content(content) && !overlaps(code, pos, end)) {
                switch (kind) {
                    case '+':
                        append(out, kInsertionOpen), out += content, append(out, kInsertionClose);
                        pos = end, done = true;
                        break;
                    case '-':
                        append(out, kDeletionOpen), out += content, append(out, kDeletionClose);
                        pos = end, done = true;
                        break;
                    case '~':
                        // The first "~>" divides old from new: "{~~a~>b~~}" gives a, the separator
                        // and b. Without an arrow the mark stays as written.
                        if (const std::size_t arrow = content.find("~>"); arrow != std::string_view::npos) {
                            append(out, kSubstitutionOpen), out += content.substr(0, arrow);
                            append(out, kSubstitutionSeparator), out += content.substr(arrow + 2);
                            append(out, kSubstitutionClose);
                            pos = end, done = true;
                        }
                        break;
                    case '=': {
                        // A comment directly after the highlight anchors to it.
                        std::optional<std::uint32_t> id;
                        std::size_t comment_end = 0;
                        if (text.substr(end, 3) == "{>>" && !inside(code, end)) {
                            const std::size_t c2 = text.find("<<}", end + 3);
                            if (c2 != std::string_view::npos) {
                                const std::string_view comment = text.substr(end + 3, c2 - end - 3);
                                comment_end = c2 + 3;
                                // If the comment is refused, id stays empty and only the highlight
                                // is consumed; the main loop then meets the "{>>" by itself.
                                if (acceptable_content(comment) && !overlaps(code, end, comment_end))
                                    id = record_critic_comment(state, comment);
                            }
                        }
                        if (id) {
                            // The opener must precede the comment character with the same id,
                            // because split_critic_segments turns the first into a range start and
                            // the second into its end.
                            append(out, kHighlightOpenBase + *id), out += content, append(out, kHighlightClose);
                            append(out, kCommentBase + *id);
                            pos = comment_end;
                        } else {
                            // A highlight without a comment loses its braces and keeps its text,
                            // and this still counts as a conversion.
                            out += content;
                            pos = end;
                        }
                        done = true;
                        break;
                    }
                    case '>':
                        if (auto id = record_critic_comment(state, content)) {
                            append(out, kCommentBase + *id);
                            pos = end, done = true;
                        }
                        break;
                }
            }
        }
        // After a refused mark only the "{" is copied, so marks inside it can still be found.
        // Converted content is not scanned again: in "{++a {--b--} c++}" the inner mark remains
        // literal text.
        if (done) converted = true;
        else out.push_back(text[pos++]);
    }
    if (!converted) return std::nullopt;
    // Comments hold the ids from 0 up, so revisions start behind them: with three comments the
    // first revision gets 3.
    state.next_revision_id = static_cast<std::uint32_t>(state.comments.size());
    return MarkedText{std::move(out), std::move(state)};
}

// Each tag uses up one id, so two text segments of the same insertion get different ids.
std::optional<RevisionTag> revision_tag_for_mode(CriticState& state, RevisionMode mode) {
    if (mode == RevisionMode::None) return std::nullopt;
    return RevisionTag{.kind = mode == RevisionMode::Insertion ? RevisionKind::Insertion : RevisionKind::Deletion,
                       .id = state.next_revision_id++,
                       .author = state.author,
                       .date = state.date};
}

// Appends to segments and leaves context as it stands at the end of the text, so a mark opened in
// one run can be closed in a later one. Calls must follow document order and share the same state.
void split_critic_segments(CriticState& state, CriticRunContext& context, std::string_view text,
                           std::vector<CriticSegment>& segments) {
    std::string buffer;
    auto flush = [&] {
        if (buffer.empty()) return;
        segments.push_back({.kind = CriticSegment::Kind::Text,
                            .text = std::move(buffer),
                            .revision = revision_tag_for_mode(state, context.mode)});
        // A moved-from string has an unspecified value, so it is emptied explicitly.
        buffer.clear();
    };
    auto marker = [&](CriticSegment::Kind kind, std::uint32_t id) {
        segments.push_back({.kind = kind, .text = {}, .revision = std::nullopt, .comment_id = id});
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
        const core::Utf8Step step = core::decode_utf8_at(text, pos);
        // Invalid bytes become 0, which is no sentinel, and are copied through unchanged.
        const char32_t c = step.valid ? step.scalar : 0;
        if (!is_sentinel(c)) {
            buffer.append(text.substr(pos, step.length));
            pos += step.length;
            continue;
        }
        pos += step.length;
        // The buffered text belongs to the mode before this character, so it must be flushed
        // before the switch changes the mode.
        flush();
        switch (c) {
            case kInsertionOpen: context.mode = RevisionMode::Insertion; break;
            case kDeletionOpen:
            case kSubstitutionOpen: context.mode = RevisionMode::Deletion; break;
            case kSubstitutionSeparator:
                // A separator outside a deletion has no old text to end and is dropped.
                if (context.mode == RevisionMode::Deletion) context.mode = RevisionMode::Insertion;
                break;
            case kInsertionClose:
            case kDeletionClose:
            // Modes do not nest: each of these closers returns to None, whichever mode was open.
            case kSubstitutionClose: context.mode = RevisionMode::None; break;
            case kHighlightClose: break;
            default:
                if (c >= kCommentBase) {
                    const std::uint32_t id = c - kCommentBase;
                    // A comment is used once; repeated characters and ids without a stored comment
                    // produce no marker.
                    if (state.used.contains(id) || id >= state.comments.size()) break;
                    // With its range open the character ends that range; otherwise the comment has
                    // no highlight here and becomes a bare reference.
                    if (auto it = std::find(context.open.begin(), context.open.end(), id); it != context.open.end()) {
                        context.open.erase(it);
                        marker(CriticSegment::Kind::CommentRangeEnd, id);
                    } else {
                        marker(CriticSegment::Kind::CommentReference, id);
                    }
                    state.used.insert(id);
                    state.referenced.push_back(id);
                } else {
                    const std::uint32_t id = c - kHighlightOpenBase;
                    // A second opener for a range that is open or already finished would give a
                    // duplicate start, so it is ignored.
                    if (state.used.contains(id) ||
                        std::find(context.open.begin(), context.open.end(), id) != context.open.end())
                        break;
                    context.open.push_back(id);
                    marker(CriticSegment::Kind::CommentRangeStart, id);
                }
        }
    }
    flush();
}

// Call when no further runs follow for this context. It returns the ids whose ranges were started
// but not ended, so the caller can write their ends, and resets the context for reuse.
std::vector<std::uint32_t> close_open_comment_ranges(CriticRunContext& context, CriticState& state) {
    std::vector<std::uint32_t> closed;
    for (std::uint32_t id : context.open) {
        // Marking the id as used also makes a comment character that turns up later have no
        // effect.
        if (!state.used.insert(id).second) continue;
        state.referenced.push_back(id);
        closed.push_back(id);
    }
    context.open.clear();
    context.mode = RevisionMode::None;
    return closed;
}

bool has_review_sentinel(std::string_view text) {
    for (const core::Utf8Step& s : core::Utf8Scalars(text))
        if (s.valid && is_sentinel(s.scalar)) return true;
    return false;
}

// Writes the marks back as text. Comments return in their stored form, trimmed and with plain line
// feeds, so the result can differ from what was first parsed.
std::string restore_critic_markup(std::string_view text, const CriticState& state) {
    if (!has_review_sentinel(text)) return std::string(text);
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const core::Utf8Step step = core::decode_utf8_at(text, pos);
        const char32_t c = step.valid ? step.scalar : 0;
        const std::string_view raw = text.substr(pos, step.length);
        pos += step.length;
        switch (c) {
            case kInsertionOpen: out += "{++"; break;
            case kInsertionClose: out += "++}"; break;
            case kDeletionOpen: out += "{--"; break;
            case kDeletionClose: out += "--}"; break;
            case kSubstitutionOpen: out += "{~~"; break;
            case kSubstitutionSeparator: out += "~>"; break;
            case kSubstitutionClose: out += "~~}"; break;
            case kHighlightClose: out += "==}"; break;
            default:
                if (c >= kHighlightOpenBase && c < kCommentBase) {
                    // The id needs no writing, since the comment character after the highlight
                    // brings the comment text.
                    out += "{==";
                } else if (c >= kCommentBase && c <= 0xEBFF) {
                    const std::uint32_t id = c - kCommentBase;
                    out += "{>>";
                    // An id without a stored comment leaves an empty "{>><<}".
                    if (id < state.comments.size()) out += state.comments[id];
                    out += "<<}";
                } else {
                    out += raw;
                }
        }
    }
    return out;
}

std::string escape_xml_attr_text(std::string_view text) { return core::escape_xml(text, true); }

std::optional<std::string> write_comments_part(const CriticState& state) {
    // Comments that were parsed but not reached by a segment or a range closing are left out, and
    // without any reference there is no part at all.
    if (state.referenced.empty()) return std::nullopt;
    std::vector<std::uint32_t> ids = state.referenced;
    // The ids were gathered in order of appearance; sorting a copy writes them ascending and
    // leaves the state untouched.
    std::sort(ids.begin(), ids.end());
    std::string out =
        R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
        R"(<w:comments xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)";
    const std::string author = escape_xml_attr_text(state.author);
    const std::string date = escape_xml_attr_text(state.date);
    for (std::uint32_t id : ids) {
        out += R"(<w:comment w:id=")" + std::to_string(id) + R"(" w:author=")" + author + R"(" w:date=")" + date +
               R"(" w:initials="">)";
        const std::string_view comment = id < state.comments.size() ? std::string_view(state.comments[id]) : "";
        std::size_t start = 0;
        // Each line of a comment becomes a paragraph. The body runs at least once, so an empty
        // comment still gets one, and "a\n\nb" gives three with the middle one empty.
        while (true) {
            const std::size_t lf = comment.find('\n', start);
            const std::string_view piece = comment.substr(start, lf == std::string_view::npos ? lf : lf - start);
            // Without xml:space="preserve", leading and trailing spaces of a line could be dropped
            // by the reader.
            out += R"(<w:p><w:r><w:t xml:space="preserve">)" + escape_xml_attr_text(piece) + "</w:t></w:r></w:p>";
            if (lf == std::string_view::npos) break;
            start = lf + 1;
        }
        out += "</w:comment>";
    }
    out += "</w:comments>";
    return out;
}

}  // namespace qm::critic_markup
