/*
 * Parses Markdown so that emphasis next to Chinese punctuation is recognised. By the CommonMark
 * rules a run of asterisks between punctuation and a letter often cannot open or close, so a
 * private-use character is put between the run and the punctuation, cmark parses the text, and the
 * character is taken out of the finished tree. The first pass goes line by line and tracks code
 * and HTML blocks, which must stay as they are. Insertion and removal belong together: without the
 * second step the marks would show in the output.
 */
#include "documents/export_pdf/cjk_markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/core/utf8.h"

namespace qm::export_pdf {

namespace {

// The same character twice, as bytes to insert and as a scalar to compare with; the two must
// change together. It counts as neither white space nor punctuation, which is what makes the
// asterisks work.
constexpr std::string_view kMark = "\xEE\x80\x80";  // U+E000
constexpr char32_t kMarkScalar = 0xE000;

// The gaps in the 0xFF range leave out full-width digits and letters, which need no mark. The
// single values add the middle dot, dashes, curly quotes and the ellipsis, which Chinese text
// shares with other scripts.
bool is_cjk_punctuation(char32_t c) {
    return (c >= 0x3001 && c <= 0x303F) || (c >= 0xFE10 && c <= 0xFE19) || (c >= 0xFE30 && c <= 0xFE4F) ||
           (c >= 0xFF01 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20) || (c >= 0xFF3B && c <= 0xFF40) ||
           (c >= 0xFF5B && c <= 0xFF65) || c == 0x00B7 || c == 0x2013 || c == 0x2014 || c == 0x2018 ||
           c == 0x2019 || c == 0x201C || c == 0x201D || c == 0x2026;
}

struct Fence {
    char ch;
    std::size_t run;
};

std::optional<Fence> fence_opening(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && line[i] == ' ' && i < 4) ++i;
    // Four columns of indent make indented code, not a fence.
    if (i > 3 || (i < line.size() && line[i] == '\t')) return std::nullopt;
    if (i >= line.size() || (line[i] != '`' && line[i] != '~')) return std::nullopt;
    const char ch = line[i];
    std::size_t j = i;
    while (j < line.size() && line[j] == ch) ++j;
    if (j - i < 3) return std::nullopt;
    // A backtick fence may have no backtick after its run, so a line such as "```a```" is inline
    // code.
    if (ch == '`' && line.substr(j).find('`') != std::string_view::npos) return std::nullopt;
    return Fence{ch, j - i};
}

bool is_blank_line(std::string_view line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// Columns decide what kind of block a line is; bytes say where its text starts. They differ as
// soon as there is a tab.
struct Indent {
    std::size_t columns = 0, bytes = 0;
};

Indent leading_indent(std::string_view line) {
    Indent in;
    while (in.bytes < line.size() && (line[in.bytes] == ' ' || line[in.bytes] == '\t')) {
        // A tab moves to the next multiple of 4: two spaces and a tab give 4 columns in 3 bytes.
        in.columns = line[in.bytes] == ' ' ? in.columns + 1 : (in.columns / 4 + 1) * 4;
        ++in.bytes;
    }
    return in;
}

// Named for what ends the block, since that is all the scan needs once inside one. The tag name is
// filled in only for the raw kind.
enum class HtmlEnd { comment, processing, cdata, declaration, raw, blank };
struct HtmlBlock {
    HtmlEnd end;
    std::string raw_name;
};

std::string lower(std::string_view s) { return core::ascii_lower(s); }

bool html_block_ends(const HtmlBlock& b, std::string_view line) {
    switch (b.end) {
        case HtmlEnd::comment: return line.find("-->") != std::string_view::npos;
        case HtmlEnd::processing: return line.find("?>") != std::string_view::npos;
        case HtmlEnd::cdata: return line.find("]]>") != std::string_view::npos;
        case HtmlEnd::declaration: return line.find('>') != std::string_view::npos;
        // The stored name is already lower-case, so lowering the line makes the match ignore case.
        case HtmlEnd::raw: return lower(line).find("</" + b.raw_name + ">") != std::string::npos;
        case HtmlEnd::blank: return is_blank_line(line);
    }
    return false;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || (c >= '0' && c <= '9'); }

constexpr std::array<std::string_view, 62> kBlockTags = {
    "address", "article", "aside", "base", "basefont", "blockquote", "body", "caption", "center", "col",
    "colgroup", "dd", "details", "dialog", "dir", "div", "dl", "dt", "fieldset", "figcaption", "figure",
    "footer", "form", "frame", "frameset", "h1", "h2", "h3", "h4", "h5", "h6", "head", "header", "hr", "html",
    "iframe", "legend", "li", "link", "main", "menu", "menuitem", "nav", "noframes", "ol", "optgroup",
    "option", "p", "param", "search", "section", "summary", "table", "tbody", "td", "tfoot", "th", "thead",
    "title", "tr", "track", "ul"};

// Expects text that starts with "<" at the first non-blank character; the caller checks this.
std::optional<HtmlBlock> html_block_start(std::string_view t) {
    if (t.starts_with("<!--")) return HtmlBlock{HtmlEnd::comment, {}};
    if (t.starts_with("<?")) return HtmlBlock{HtmlEnd::processing, {}};
    if (t.starts_with("<![CDATA[")) return HtmlBlock{HtmlEnd::cdata, {}};
    if (t.size() > 2 && t[1] == '!' && is_ascii_alpha(t[2])) return HtmlBlock{HtmlEnd::declaration, {}};
    std::size_t i = 1;
    if (i < t.size() && t[i] == '/') ++i;
    const std::size_t name_start = i;
    while (i < t.size() && is_ascii_alnum(t[i])) ++i;
    if (i == name_start) return std::nullopt;
    const std::string_view rest = t.substr(i);
    // The name must end here, or it is no tag: an autolink has a colon after its scheme and is
    // turned away, leaving the line to the inline pass.
    if (!(rest.empty() || rest[0] == ' ' || rest[0] == '\t' || rest[0] == '>' || rest.starts_with("/>")))
        return std::nullopt;
    const std::string name = lower(t.substr(name_start, i - name_start));
    for (std::string_view raw : {"pre", "script", "style", "textarea"})
        if (name == raw) return HtmlBlock{HtmlEnd::raw, name};
    if (std::find(kBlockTags.begin(), kBlockTags.end(), name) != kBlockTags.end())
        return HtmlBlock{HtmlEnd::blank, {}};
    return std::nullopt;
}

// Steps back over UTF-8 continuation bytes to the start of the character. Returns 0 at the start
// of the line, which is not punctuation and so draws no mark.
char32_t scalar_before(std::string_view s, std::size_t pos) {
    if (pos == 0) return 0;
    std::size_t start = pos - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    return core::decode_utf8_at(s, start).scalar;
}

bool is_scheme_char(char c) { return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.'; }

// Length of an autolink at `pos` ("<scheme:...>"), or 0.
std::size_t autolink_length(std::string_view line, std::size_t pos) {
    std::size_t i = pos + 1;
    const std::size_t start = i;
    while (i < line.size() && is_scheme_char(line[i])) ++i;
    const std::size_t scheme = i - start;
    // A scheme has 2 to 32 characters. For "<ab:c>" it is "ab", and the length returned is 6, both
    // brackets included.
    if (scheme < 2 || scheme > 32 || i >= line.size() || line[i] != ':') return 0;
    for (++i; i < line.size(); ++i) {
        if (line[i] == '>') return i + 1 - pos;
        if (line[i] == ' ' || line[i] == '\t' || line[i] == '<') return 0;
    }
    return 0;
}

// Length of "(destination title)" starting at `pos` (the "("), or the rest
// of the line when it ends first.
std::size_t link_tail_length(std::string_view line, std::size_t pos) {
    std::size_t i = pos + 1;
    auto spaces = [&] {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    };
    spaces();
    if (i < line.size() && line[i] == '<') {
        const auto close = line.find('>', i);
        // Without its closing bracket the destination takes the rest of the line, which is then
        // copied unchanged.
        if (close == std::string_view::npos) return line.size() - pos;
        i = close + 1;
    } else {
        int depth = 0;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            if (line[i] == '(') ++depth;
            else if (line[i] == ')') {
                // A bracket closes the link only at depth 0: in "(a(b)c)" the first ")" ends the
                // inner pair and the second ends the link, giving 7.
                if (depth == 0) break;
                --depth;
            }
            ++i;
        }
    }
    spaces();
    if (i < line.size() && (line[i] == '"' || line[i] == '\'' || line[i] == '(')) {
        // A title in round brackets closes with the other bracket; a quoted one closes with its
        // own quote.
        const char close = line[i] == '(' ? ')' : line[i];
        const auto end = line.find(close, i + 1);
        if (end == std::string_view::npos) return line.size() - pos;
        i = end + 1;
    }
    spaces();
    if (i >= line.size()) return line.size() - pos;
    if (line[i] == ')') ++i;
    return i - pos;
}

// Adds marks around runs of asterisks and copies code spans, autolinks and link targets as they
// stand. It sees one line at a time, so a span that continues on the next line is not recognised
// there.
std::string rewrite_inline(std::string_view line) {
    std::string out;
    out.reserve(line.size() + 8);
    std::size_t pos = 0;
    while (pos < line.size()) {
        const char c = line[pos];
        if (c == '*') {
            // The run is taken whole, so a mark never lands between two asterisks and "**" stays
            // strong emphasis.
            std::size_t end = pos;
            while (end < line.size() && line[end] == '*') ++end;
            const char32_t before = scalar_before(line, pos);
            const char32_t after = end < line.size() ? core::decode_utf8_at(line, end).scalar : 0;
            // In "**“甲”**乙" the second run has a quote before it and a letter after, so cmark
            // would not let it close; with the mark after the quote it does. Each side is tested
            // on its own.
            if (before != kMarkScalar && is_cjk_punctuation(before)) out += kMark;
            out.append(line.substr(pos, end - pos));
            if (after != kMarkScalar && is_cjk_punctuation(after)) out += kMark;
            pos = end;
        } else if (c == '`') {
            std::size_t end = pos;
            while (end < line.size() && line[end] == '`') ++end;
            const std::size_t run = end - pos;
            std::size_t search = end, close = std::string_view::npos;
            while (search < line.size()) {
                const auto found = line.find('`', search);
                if (found == std::string_view::npos) break;
                std::size_t fe = found;
                while (fe < line.size() && line[fe] == '`') ++fe;
                // Only a run of the same length closes a code span: in "``a`b``" the single
                // backtick is passed over.
                if (fe - found == run) {
                    close = fe;
                    break;
                }
                search = fe;
            }
            // Nothing on this line closes the span, so the rest is left untouched.
            if (close == std::string_view::npos) {
                out.append(line.substr(pos));
                return out;
            }
            out.append(line.substr(pos, close - pos));
            pos = close;
        } else if (c == '<' && pos + 1 < line.size() && is_ascii_alpha(line[pos + 1])) {
            const std::size_t len = autolink_length(line, pos);
            // When it is no autolink, only the "<" is copied and the scan goes on right after it,
            // so asterisks further along still get their marks.
            out.append(line.substr(pos, len ? len : 1));
            pos += len ? len : 1;
        } else if (c == ']' && pos + 1 < line.size() && line[pos + 1] == '(') {
            out += ']';
            // Starts at the "(", one past the bracket already written; the target is copied whole
            // so that asterisks in it get no marks.
            const std::size_t len = link_tail_length(line, pos + 1);
            out.append(line.substr(pos + 1, len));
            pos += 1 + len;
        } else {
            // Up to the next character that can start a mark, copied in one piece.
            std::size_t next = pos + 1;
            while (next < line.size() && line[next] != '*' && line[next] != '`' && line[next] != '<' && line[next] != ']')
                ++next;
            out.append(line, pos, next - pos);
            pos = next;
        }
    }
    return out;
}

bool is_link_definition(std::string_view line, const Indent& in) {
    if (in.columns > 3) return false;
    const std::string_view t = line.substr(in.bytes);
    if (!t.starts_with("[")) return false;
    const auto close = t.find("]:");
    // "]:" at index 1 means an empty label, which defines nothing.
    if (close == std::string_view::npos || close < 2) return false;
    return !is_blank_line(t.substr(close + 2));
}

}  // namespace

// At most one of the fence, HTML and indented states holds at a time, and the first that applies
// decides the line. Only lines that reach the last branch are rewritten; the others are copied
// byte for byte.
std::string prepare_cjk_markdown(std::string_view markdown) {
    std::string out;
    out.reserve(markdown.size() + 16);
    std::optional<Fence> fence;
    std::optional<HtmlBlock> html;
    // previous_blank means that the next line may start a new block. It is also set after a closed
    // fence, a finished HTML block and a link definition, and it begins true for the first line.
    bool indented = false, previous_blank = true;
    std::size_t start = 0;
    while (true) {
        const auto nl = markdown.find('\n', start);
        const std::string_view line = markdown.substr(start, nl == std::string_view::npos ? markdown.npos : nl - start);
        const Indent in = leading_indent(line);
        const bool blank = is_blank_line(line);
        std::string written;
        bool rewritten = false;
        if (fence) {
            const auto closing = fence_opening(line);
            // The opening test serves for the closing fence too: same character, at least as long
            // a run, and nothing but blanks after it. "~~~" therefore does not end a block opened
            // with four tildes.
            if (closing && closing->ch == fence->ch && closing->run >= fence->run) {
                const auto after = line.substr(line.find_first_of(fence->ch) + closing->run);
                if (is_blank_line(after)) {
                    fence.reset();
                    previous_blank = true;
                } else {
                    previous_blank = false;
                }
            } else {
                previous_blank = false;
            }
        } else if (html) {
            if (html_block_ends(*html, line)) {
                html.reset();
                previous_blank = true;
            } else {
                previous_blank = false;
            }
        } else if (indented && (blank || in.columns >= 4)) {
            // Blank lines do not end indented code; the first other line with less than 4 columns
            // does.
            previous_blank = blank;
        } else {
            indented = false;
            const std::string_view t = line.substr(in.bytes);
            if (auto f = fence_opening(line)) {
                fence = f;
                previous_blank = false;
            } else if (in.columns <= 3 && t.size() >= 2 && t[0] == '<' && html_block_start(t)) {
                auto b = *html_block_start(t);
                // The opening line may hold the end as well, as in "<!-- x -->"; then no state is
                // kept for the next line.
                if (html_block_ends(b, line)) {
                    previous_blank = true;
                } else {
                    html = b;
                    previous_blank = false;
                }
            } else if (previous_blank && !blank && in.columns >= 4) {
                // Indented code cannot interrupt a paragraph, so without a break before it such a
                // line is ordinary text and gets rewritten below.
                indented = true;
                previous_blank = false;
            } else if (previous_blank && is_link_definition(line, in)) {
                previous_blank = true;
            } else if (blank) {
                previous_blank = true;
            } else {
                written = rewrite_inline(line);
                rewritten = true;
                previous_blank = false;
            }
        }
        if (rewritten) out += written;
        else out.append(line);
        // The last piece gets no line break of its own, so the text ends as it began and the
        // number of lines stays the same.
        if (nl == std::string_view::npos) break;
        out += '\n';
        start = nl + 1;
    }
    return out;
}

namespace {

std::string without_marks(const char* text) {
    std::string s = text ? text : "";
    // After an erase the search resumes at the same place, so marks side by side all go.
    for (auto p = s.find(kMark); p != std::string::npos; p = s.find(kMark, p)) s.erase(p, kMark.size());
    return s;
}

bool has_mark(const char* text) { return text && std::string_view(text).find(kMark) != std::string_view::npos; }

}  // namespace

// Changes strings in place and never the tree's shape, so the iterator stays valid throughout.
void strip_emphasis_markers(cmark_node* root) {
    cmark_iter* iter = cmark_iter_new(root);
    cmark_event_type ev;
    while ((ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
        if (ev != CMARK_EVENT_ENTER) continue;
        cmark_node* node = cmark_iter_get_node(iter);
        switch (cmark_node_get_type(node)) {
            // Code and HTML are included because the line scan can put marks there too, for
            // instance in a code span that began on the line before.
            case CMARK_NODE_TEXT: case CMARK_NODE_CODE: case CMARK_NODE_HTML_INLINE: case CMARK_NODE_HTML_BLOCK:
            case CMARK_NODE_CODE_BLOCK:
                if (has_mark(cmark_node_get_literal(node)))
                    cmark_node_set_literal(node, without_marks(cmark_node_get_literal(node)).c_str());
                break;
            case CMARK_NODE_LINK: case CMARK_NODE_IMAGE:
                // cmark keeps its own copy of the new string, so the temporary may die at the end
                // of the statement.
                if (has_mark(cmark_node_get_url(node)))
                    cmark_node_set_url(node, without_marks(cmark_node_get_url(node)).c_str());
                if (has_mark(cmark_node_get_title(node)))
                    cmark_node_set_title(node, without_marks(cmark_node_get_title(node)).c_str());
                break;
            default:
                break;
        }
    }
    cmark_iter_free(iter);
}

// Frees the node together with everything below it.
void CmarkNodeFree::operator()(cmark_node* node) const { cmark_node_free(node); }

CmarkDocument parse_export_markdown(std::string_view markdown, bool cjk_friendly) {
    static std::once_flag registered;
    // The registry is global to the process, so this must run once even when several threads parse
    // at the same time.
    std::call_once(registered, cmark_gfm_core_extensions_ensure_registered);
    const std::string text = cjk_friendly ? prepare_cjk_markdown(markdown) : std::string(markdown);
    cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
    // Extensions have to be attached before the first text is fed; a name that is not registered
    // is skipped.
    for (const char* name : {"table", "strikethrough", "tasklist"})
        if (auto* ext = cmark_find_syntax_extension(name)) cmark_parser_attach_syntax_extension(parser, ext);
    cmark_parser_feed(parser, text.data(), text.size());
    cmark_node* root = cmark_parser_finish(parser);
    // The finished tree does not depend on the parser, which can go before the tree is used.
    cmark_parser_free(parser);
    // Skipped for plain parsing, where no marks were put in.
    if (cjk_friendly) strip_emphasis_markers(root);
    return CmarkDocument(root);
}

}  // namespace qm::export_pdf
