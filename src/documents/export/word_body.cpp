/*
 * Turns Markdown into the main document part of a Word file, together with its footnotes and
 * comments. build_document_xml drives the work: review marks are taken out of the text, cmark-gfm
 * parses it, BlockParser flattens the tree into blocks, passes rewrite those blocks, and writers
 * append the XML. Footnotes are numbered before the review marks are applied, because that step
 * also restores the text of the notes. Comment anchors are settled last, on the finished XML,
 * since the passes before may have moved or dropped them. One review state is shared from the
 * first parse to that last step.
 */
#include "documents/export/word_body.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "documents/export_pdf/cjk_markdown.h"

namespace qm::exports {
namespace {

using Kind = DocxBlock::Kind;

// Joins the text of the runs and drops all formatting. The rewriting passes compare this text, so
// a phrase is found even when it is split over several runs.
std::string plain_text(const std::vector<DocxRun>& runs) {
    std::string out;
    for (const DocxRun& r : runs) out += r.text;
    return out;
}

// Level 0 leaves out list items, except in the Filing layout, where start_item gives them level 0
// and they count as ordinary paragraphs.
bool is_body_paragraph(const DocxBlock& b) {
    return b.kind == Kind::Paragraph && b.role == ParagraphRole::Body && b.level == 0;
}

// Ideographs only: Extension A, the unified block and the compatibility block. Chinese punctuation
// is outside these ranges, so a mark that follows "。" is not converted.
bool is_cjk(char32_t c) {
    return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF);
}

// ASCII punctuation between Chinese characters becomes full-width. Every
// other character is copied as its own bytes (an invalid sequence becomes
// U+FFFD), so the text is decoded once, looking one character ahead.
std::string convert_punctuation(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char32_t previous = 0;
    bool has_previous = false;
    std::size_t at = 0;
    // A step of length 0 means the end of the text, both for the loop and for the look ahead.
    core::Utf8Step step = core::decode_utf8_at(text, 0);
    while (step.length != 0) {
        const core::Utf8Step next = core::decode_utf8_at(text, at + step.length);
        const char32_t c = step.scalar;
        char32_t out_c = c;
        if (c == U'!' || c == U';' || c == U'?' || c == U',' || c == U'.' || c == U':') {
            // A mark changes only after an ideograph. "!", ";" and "?" need nothing more; "," and
            // "." also need an ideograph behind them, so "中,文" becomes "中，文" but a full stop at
            // the end stays. A colon is kept before a digit: "时间:10" does not change, while
            // "时间:上午" does.
            const bool before = has_previous && is_cjk(previous);
            const bool after = next.length != 0 && is_cjk(next.scalar);
            const bool digit_after = next.length != 0 && next.scalar >= U'0' && next.scalar <= U'9';
            if (c == U'!' && before) out_c = 0xFF01;
            else if (c == U';' && before) out_c = 0xFF1B;
            else if (c == U'?' && before) out_c = 0xFF1F;
            else if (c == U',' && before && after) out_c = 0xFF0C;
            else if (c == U'.' && before && after) out_c = 0x3002;
            else if (c == U':' && before && !digit_after) out_c = 0xFF1A;
        }
        if (out_c != c || !step.valid) core::append_utf8(out, out_c);
        else out.append(text.substr(at, step.length));
        // The neighbour is the character as it was read. In "好!!" only the first mark follows an
        // ideograph, so the result is "好！!".
        previous = c;
        has_previous = true;
        at += step.length;
        step = next;
    }
    return out;
}

// "a<!--b-->c" becomes "ac". Everything outside the comments is copied unchanged.
std::string remove_html_comments(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    while (true) {
        const std::size_t open = text.find("<!--", at);
        if (open == std::string_view::npos) {
            out.append(text.substr(at));
            break;
        }
        out.append(text.substr(at, open - at));
        // "<!-->" closes itself: the search for the end starts at the opening.
        const std::size_t close = text.find("-->", open + 2);
        // A comment that is never closed runs to the end of the text, and the rest is dropped with
        // it.
        if (close == std::string_view::npos) break;
        at = close + 3;
    }
    return out;
}

// cmark returns null for a node without a literal, which reads as empty here. The view points into
// the node and is valid only while the tree lives.
std::string_view literal(cmark_node* node) {
    const char* s = cmark_node_get_literal(node);
    return s ? std::string_view(s) : std::string_view();
}

std::string_view type_string(cmark_node* node) {
    const char* s = cmark_node_get_type_string(node);
    return s ? std::string_view(s) : std::string_view();
}

// Maps Markdown levels to the roles a layout has. "##" is Heading2 in Opinion and Official but
// still Heading1 in Presentation, and "###" is Heading3 in the first two and Heading2 in
// Presentation. Deeper levels fall to the lowest role of the layout, which is Heading2 in the
// default case.
ParagraphRole heading_role(int level, WordLayout layout) {
    switch (layout) {
        case WordLayout::Opinion:
        case WordLayout::Official:
            return level == 1 ? ParagraphRole::Heading1 : level == 2 ? ParagraphRole::Heading2 : ParagraphRole::Heading3;
        case WordLayout::Presentation:
            return level <= 2 ? ParagraphRole::Heading1 : level == 3 ? ParagraphRole::Heading2 : ParagraphRole::Heading3;
        default: return level <= 2 ? ParagraphRole::Heading1 : ParagraphRole::Heading2;
    }
}

// Flattens the cmark tree into a list of blocks. Entering a node opens state or adds runs, and
// leaving it closes the state and emits the finished block. At most one paragraph and one table
// are open at a time. An instance serves one run, because the result is moved out at the end.
class BlockParser {
public:
    BlockParser(WordLayout layout, const std::vector<std::string>& picture_names)
        : layout_(layout), picture_names_(picture_names) {}

    MarkdownBlocks run(cmark_node* root) {
        // Needs a pass of its own: when the main walk meets an opening tag, it must already know
        // whether a matching closing tag follows.
        mark_inline_tags(root);
        std::unique_ptr<cmark_iter, decltype(&cmark_iter_free)> iter(cmark_iter_new(root), cmark_iter_free);
        for (cmark_event_type ev; (ev = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
            cmark_node* node = cmark_iter_get_node(iter.get());
            if (ev == CMARK_EVENT_ENTER) enter(node);
            else exit(node);
        }
        // Text outside a paragraph node, such as an HTML block, opens a paragraph that no exit
        // event closes. At the end of the document this call emits it.
        finish_paragraph();
        return std::move(out_);
    }

private:
    struct ListLevel {
        // The next field is the number the following item will get, starting from the list's own
        // first number. It is used only when the list is ordered.
        bool ordered = false;
        std::uint64_t next = 1;
    };
    // A paragraph still being collected. Its list_path has one entry per open list, outermost
    // first, with 0 for a bullet list.
    struct OpenParagraph {
        std::vector<DocxRun> runs;
        std::vector<std::uint64_t> list_path;
        ParagraphRole role = ParagraphRole::Body;
        std::uint8_t level = 0;
    };

    // Only <u> and the four highlight marks that are closed in order count
    // as formatting; any other inline HTML stays text.
    void mark_inline_tags(cmark_node* root) {
        struct Open {
            cmark_node* node;
            bool underline;
        };
        // A closing tag pairs only with the tag on top. In "<u><mark class="hl-blue"></u></mark>"
        // the "</u>" meets the mark and pairs with nothing, then "</mark>" pairs with the mark;
        // both underline tags stay text. The stack is kept across blocks, so a pair may span
        // paragraphs.
        std::vector<Open> stack;
        std::unique_ptr<cmark_iter, decltype(&cmark_iter_free)> iter(cmark_iter_new(root), cmark_iter_free);
        for (cmark_event_type ev; (ev = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
            cmark_node* node = cmark_iter_get_node(iter.get());
            if (ev != CMARK_EVENT_ENTER || cmark_node_get_type(node) != CMARK_NODE_HTML_INLINE) continue;
            const std::string_view tag = core::trim(literal(node));
            if (tag == "<u>" || highlight_of(tag)) {
                stack.push_back({node, tag == "<u>"});
            } else if ((tag == "</u>" || tag == "</mark>") && !stack.empty() &&
                       stack.back().underline == (tag == "</u>")) {
                marked_.insert(stack.back().node);
                marked_.insert(node);
                stack.pop_back();
            }
        }
    }

    // Compares the whole tag, so a mark with other attributes, quotes or order is not a highlight.
    // The result is written as the w:highlight value, which takes names from a fixed set.
    static std::optional<std::string> highlight_of(std::string_view tag) {
        if (tag == R"(<mark class="hl-yellow">)") return "yellow";
        if (tag == R"(<mark class="hl-green">)") return "green";
        if (tag == R"(<mark class="hl-blue">)") return "cyan";
        if (tag == R"(<mark class="hl-pink">)") return "magenta";
        return std::nullopt;
    }

    void enter(cmark_node* node) {
        // Below a placed picture everything is skipped, which removes its description, until exit
        // sees the same node again.
        if (inside_picture_) return;
        switch (cmark_node_get_type(node)) {
            case CMARK_NODE_IMAGE: {
                const char* url = cmark_node_get_url(node);
                const std::string_view name = url ? url : "";
                // An image that is not in the list leaves inside_picture_ unset, so its
                // description is walked as normal text.
                if (std::find(picture_names_.begin(), picture_names_.end(), name) == picture_names_.end()) return;
                // The picture stands between the text before and after it;
                // its description is not printed.
                const bool open = paragraph_.has_value();
                // "前![x](a.png)后" becomes a paragraph, a picture and a second paragraph. The rest
                // keeps list path, role and level but not the runs, so an item's number is not
                // printed twice. If no text follows, finish_paragraph drops the empty rest.
                std::optional<OpenParagraph> rest;
                if (open) rest = OpenParagraph{.list_path = paragraph_->list_path, .role = paragraph_->role,
                                               .level = paragraph_->level};
                finish_paragraph();
                out_.blocks.push_back(DocxBlock{.kind = Kind::Picture, .text = std::string(name)});
                paragraph_ = std::move(rest);
                inside_picture_ = node;
                return;
            }
            case CMARK_NODE_PARAGRAPH:
                // In a list item the paragraph is already open and holds the marker, so the item's
                // first text joins it. A second paragraph in the same item starts a new one at
                // level 0. Inside a cell no paragraph is opened, because the runs go to the cell.
                if (!paragraph_ && !cell_) paragraph_ = OpenParagraph{};
                return;
            case CMARK_NODE_HEADING:
                finish_paragraph();
                paragraph_ = OpenParagraph{};
                paragraph_->role = heading_role(cmark_node_get_heading_level(node), layout_);
                return;
            case CMARK_NODE_BLOCK_QUOTE:
                finish_paragraph();
                // Counting restarts only at the outermost quote; paragraphs of a nested quote
                // count on. finish_paragraph uses the count to find the first one.
                if (quote_depth_ == 0) quote_paragraphs_ = 0;
                // Stops at 255, since a wrap to 0 would make quoted text look unquoted.
                if (quote_depth_ < 255) ++quote_depth_;
                return;
            case CMARK_NODE_CODE_BLOCK: code_block(literal(node)); return;
            case CMARK_NODE_LIST:
                // A negative start is raised to 0 before the cast, which would otherwise turn it
                // into a huge number.
                lists_.push_back({cmark_node_get_list_type(node) == CMARK_ORDERED_LIST,
                                  static_cast<std::uint64_t>(std::max(0, cmark_node_get_list_start(node)))});
                return;
            case CMARK_NODE_ITEM: start_item(); return;
            case CMARK_NODE_FOOTNOTE_DEFINITION: {
                // The parser keeps only referenced definitions, in the order
                // of their numbers, and gives each reference that number as
                // its text; the number is the label that joins the two.
                finish_paragraph();
                const std::string label = std::to_string(out_.footnotes.size() + 1);
                out_.footnotes.push_back({label, {}});
                open_footnote_ = label;
                return;
            }
            case CMARK_NODE_EMPH: ++emphasis_; return;
            case CMARK_NODE_STRONG: ++strong_; return;
            case CMARK_NODE_TEXT:
                // Each text node is converted by itself, so a mark at the edge of a node has no
                // neighbour on that side. Code and HTML are pushed without conversion.
                push_text_run(convert_punctuation(literal(node)));
                return;
            case CMARK_NODE_CODE: {
                DocxRun run = formatted(std::string(literal(node)));
                run.code = true;
                target().push_back(std::move(run));
                return;
            }
            case CMARK_NODE_HTML_BLOCK: push_text_run(std::string(literal(node))); return;
            case CMARK_NODE_HTML_INLINE: inline_html(node); return;
            case CMARK_NODE_FOOTNOTE_REFERENCE: {
                DocxRun run;
                run.footnote_label = std::string(literal(node));
                target().push_back(std::move(run));
                return;
            }
            case CMARK_NODE_THEMATIC_BREAK:
                // The open paragraph ends here in every layout, but Filing prints no line.
                finish_paragraph();
                if (layout_ != WordLayout::Filing) out_.blocks.push_back(DocxBlock{.kind = Kind::Rule});
                return;
            default: break;
        }
        const std::string_view ext = type_string(node);
        if (ext == "table") {
            // From here until end_table the rows gather in table_. The cells take over the runs
            // through target().
            finish_paragraph();
            table_ = std::vector<TableRow>{};
        } else if (ext == "table_header" || ext == "table_row") {
            row_ = TableRow{.is_header = ext == "table_header"};
        } else if (ext == "table_cell") {
            cell_ = std::vector<DocxRun>{};
        } else if (ext == "strikethrough") {
            ++strike_;
        }
    }

    void exit(cmark_node* node) {
        if (inside_picture_) {
            if (inside_picture_ == node) inside_picture_ = nullptr;
            return;
        }
        switch (cmark_node_get_type(node)) {
            case CMARK_NODE_PARAGRAPH:
            case CMARK_NODE_HEADING:
            case CMARK_NODE_ITEM: finish_paragraph(); return;
            case CMARK_NODE_BLOCK_QUOTE:
                finish_paragraph();
                if (quote_depth_ > 0) --quote_depth_;
                return;
            case CMARK_NODE_LIST:
                if (!lists_.empty()) lists_.pop_back();
                return;
            case CMARK_NODE_FOOTNOTE_DEFINITION:
                finish_paragraph();
                open_footnote_.reset();
                return;
            case CMARK_NODE_EMPH: emphasis_ = emphasis_ > 0 ? emphasis_ - 1 : 0; return;
            case CMARK_NODE_STRONG: strong_ = strong_ > 0 ? strong_ - 1 : 0; return;
            default: break;
        }
        const std::string_view ext = type_string(node);
        if (ext == "table") {
            end_table();
        } else if (ext == "table_header" || ext == "table_row") {
            // The row moves into the table only when it is complete, and row_ is reset so that
            // nothing later can add to it.
            if (table_ && row_) table_->push_back(std::move(*row_));
            row_.reset();
        } else if (ext == "table_cell") {
            if (row_ && cell_) row_->cells.push_back(std::move(*cell_));
            cell_.reset();
        } else if (ext == "strikethrough") {
            strike_ = strike_ > 0 ? strike_ - 1 : 0;
        }
    }

    void code_block(std::string_view text) {
        // Whatever text was open goes out first, which keeps the blocks in document order.
        finish_paragraph();
        // Only the one line end that closes the literal is removed; further blank lines belong to
        // the code. A block with nothing left produces no output.
        if (text.ends_with('\n')) {
            text.remove_suffix(1);
            if (text.ends_with('\r')) text.remove_suffix(1);
        }
        if (!text.empty()) out_.blocks.push_back(DocxBlock{.kind = Kind::CodeBlock, .text = std::string(text)});
    }

    void start_item() {
        finish_paragraph();
        OpenParagraph p;
        // The depth is at least 1, so an item has a level even without an open list. Filing sets
        // the level to 0, which leaves out the hanging indent.
        const std::size_t depth = std::max<std::size_t>(lists_.size(), 1);
        p.level = layout_ == WordLayout::Filing ? 0 : static_cast<std::uint8_t>(std::min<std::size_t>(depth, 255));
        // The innermost list gives the number about to be used. An outer list has already moved
        // on, so one is taken off. In the first sub-item under item 2 the outer next is 3 and the
        // inner next is 1, which gives the path 2, 1.
        for (std::size_t i = 0; i < lists_.size(); ++i) {
            const ListLevel& l = lists_[i];
            if (!l.ordered) p.list_path.push_back(0);
            else if (i + 1 == lists_.size()) p.list_path.push_back(l.next);
            else p.list_path.push_back(l.next > 0 ? l.next - 1 : 0);
        }
        if (!lists_.empty()) {
            ListLevel& inner = lists_.back();
            if (inner.ordered) {
                p.runs.push_back(DocxRun{.text = fmt::format("{}. ", inner.next)});
                // Raised only after both the path and the printed number have used it, so the two
                // agree.
                ++inner.next;
            } else if (layout_ != WordLayout::Filing) {
                p.runs.push_back(DocxRun{.text = "• "});
            }
        }
        paragraph_ = std::move(p);
    }

    void inline_html(cmark_node* node) {
        // Tags that mark_inline_tags did not pair are printed as they stand. The rest of this
        // method sees paired tags only.
        if (!marked_.contains(node)) {
            push_text_run(std::string(literal(node)));
            return;
        }
        const std::string_view tag = core::trim(literal(node));
        if (tag == "<u>") ++underline_;
        else if (tag == "</u>") underline_ = underline_ > 0 ? underline_ - 1 : 0;
        else if (tag == "</mark>") {
            if (!highlights_.empty()) highlights_.pop_back();
        } else if (auto colour = highlight_of(tag)) {
            // A stack and not a single value: when an inner highlight closes, the colour around it
            // applies again.
            highlights_.push_back(*colour);
        }
    }

    // Copies the formatting in force at this moment, so later changes to the counters do not touch
    // runs already made.
    DocxRun formatted(std::string text) const {
        DocxRun run;
        run.text = std::move(text);
        run.bold = strong_ > 0;
        run.italic = emphasis_ > 0;
        run.strike = strike_ > 0;
        run.underline = underline_ > 0;
        if (!highlights_.empty()) run.highlight = highlights_.back();
        return run;
    }

    // An open cell comes before an open paragraph. With neither, a plain body paragraph is opened,
    // so a run always has a place to go. The reference is meant for immediate use, because closing
    // the cell or paragraph ends it.
    std::vector<DocxRun>& target() {
        if (cell_) return *cell_;
        if (!paragraph_) paragraph_ = OpenParagraph{};
        return paragraph_->runs;
    }

    void push_text_run(std::string text) {
        // An unmatched emphasis delimiter arrives as a text of asterisks.
        if (!text.empty() && text.find_first_not_of('*') == std::string::npos) return;
        target().push_back(formatted(std::move(text)));
    }

    // Sends the open paragraph to the open footnote, to the quote or to the normal blocks, in that
    // order of preference. Without an open paragraph it does nothing, so callers may use it before
    // any new block.
    void finish_paragraph() {
        if (!paragraph_) return;
        OpenParagraph p = std::move(*paragraph_);
        paragraph_.reset();
        // A paragraph of blanks is dropped, but one that holds only a footnote reference is kept,
        // since that run has a label and no text.
        const bool empty = std::all_of(p.runs.begin(), p.runs.end(), [](const DocxRun& r) {
            return !r.footnote_label && core::trim(r.text).empty();
        });
        if (empty) return;
        if (open_footnote_) {
            // Searched from the back because the open definition is the one added last.
            for (auto it = out_.footnotes.rbegin(); it != out_.footnotes.rend(); ++it) {
                if (it->label == *open_footnote_) {
                    it->paragraphs.push_back(std::move(p.runs));
                    break;
                }
            }
            return;
        }
        if (quote_depth_ > 0) {
            // Only the first paragraph of a quote that has content can be a label, and only if it
            // starts in bold. For "> **提示**" this is true; a later bold paragraph in the same
            // quote finds the count at 1 or more.
            const bool label = quote_paragraphs_ == 0 && !p.runs.empty() && p.runs.front().bold;
            ++quote_paragraphs_;
            out_.blocks.push_back(DocxBlock{.kind = Kind::QuoteParagraph, .runs = std::move(p.runs), .label_first = label});
            return;
        }
        out_.blocks.push_back(DocxBlock{.kind = Kind::Paragraph,
                                        .runs = std::move(p.runs),
                                        .list_path = std::move(p.list_path),
                                        .role = p.role,
                                        .level = p.level});
    }

    void end_table() {
        // Leaving a table that was never opened does nothing.
        if (!table_) return;
        std::vector<TableRow> rows = std::move(*table_);
        table_.reset();
        if (!open_footnote_) {
            out_.blocks.push_back(DocxBlock{.kind = Kind::Table, .rows = std::move(rows)});
            return;
        }
        // A footnote holds paragraphs and no tables, so each row becomes one paragraph with its
        // cells joined: "甲" and "乙" give "甲 | 乙".
        for (auto it = out_.footnotes.rbegin(); it != out_.footnotes.rend(); ++it) {
            if (it->label != *open_footnote_) continue;
            for (TableRow& row : rows) {
                std::vector<DocxRun> runs;
                for (std::size_t c = 0; c < row.cells.size(); ++c) {
                    if (c > 0) runs.push_back(DocxRun{.text = " | "});
                    for (DocxRun& r : row.cells[c]) runs.push_back(std::move(r));
                }
                it->paragraphs.push_back(std::move(runs));
            }
            break;
        }
    }

    WordLayout layout_;
    // A reference, so the caller's list must outlive the parser.
    const std::vector<std::string>& picture_names_;
    // The picture node whose contents are being skipped, or null. It belongs to the cmark tree.
    cmark_node* inside_picture_ = nullptr;
    MarkdownBlocks out_;
    std::optional<OpenParagraph> paragraph_;
    std::uint8_t quote_depth_ = 0;
    std::size_t quote_paragraphs_ = 0;
    std::vector<ListLevel> lists_;
    std::optional<std::string> open_footnote_;
    std::optional<std::vector<TableRow>> table_;
    std::optional<TableRow> row_;
    // Set only between entering and leaving a table cell, which is what target() relies on.
    std::optional<std::vector<DocxRun>> cell_;
    // Counters and not flags, so that leaving an inner node does not end the formatting of the
    // outer one.
    int strong_ = 0, emphasis_ = 0, strike_ = 0, underline_ = 0;
    std::vector<std::string> highlights_;
    // The inline tags found to be paired. The pointers are compared only, and hold as long as the
    // tree does.
    std::unordered_set<cmark_node*> marked_;
};

// A footnote definition line: up to three spaces, "[^", a label without
// "]", and then `close`.
bool footnote_line(std::string_view line, std::string_view close, std::size_t* indent, std::size_t* label_end) {
    // For "  [^1]：注" and the close "]：" the indent is 2 and label_end is 5, the byte where the
    // close begins. Both are byte offsets, and the outputs are set only on success.
    std::size_t i = 0;
    while (i < line.size() && i < 4 && line[i] == ' ') ++i;
    // Four spaces would make the line indented code in Markdown, so it is not a definition.
    if (i > 3) return false;
    if (line.substr(i, 2) != "[^") return false;
    const std::size_t end = line.find(close, i + 2);
    // An empty label, as in "[^]:", is refused.
    if (end == std::string_view::npos || end == i + 2) return false;
    if (line.substr(i + 2, end - i - 2).find(']') != std::string_view::npos) return false;
    if (indent) *indent = i;
    if (label_end) *label_end = end;
    return true;
}

// Counts characters and not bytes: "此致" has two characters and six bytes.
std::size_t char_count(std::string_view text) { return core::count_scalars(text); }

}  // namespace

// cmark-gfm knows a footnote definition only by an ASCII colon, so "[^1]：注" becomes "[^1]: 注". The
// indent is kept, and blanks after the old colon are replaced by one space.
std::string normalize_footnote_colons(std::string_view text) {
    // Without a full-width colon after a bracket no line can change.
    if (text.find("]：") == std::string_view::npos) return std::string(text);
    std::string out;
    bool changed = false;
    std::size_t start = 0;
    while (true) {
        const std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        std::string_view cr;
        // The CR is set aside so it does not count as part of the line, and goes back after it. A
        // file with CRLF line ends keeps them.
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
            cr = "\r";
        }
        std::size_t indent = 0, end = 0;
        if (footnote_line(line, "]：", &indent, &end)) {
            changed = true;
            out.append(line.substr(0, end)).append("]: ");
            out.append(core::trim_start_unicode_whitespace(line.substr(end + std::string_view("]：").size())));
        } else {
            out.append(line);
        }
        out.append(cr);
        // The last line has no newline, so none is added.
        if (nl == std::string_view::npos) break;
        out.push_back('\n');
        start = nl + 1;
    }
    return changed ? out : std::string(text);
}

// Uses the same line rules as normalize_footnote_colons but with the ASCII colon, so it must be
// given text that has been through that function. A definition with a full-width colon would not
// be seen here.
bool has_footnote_definitions(std::string_view text) {
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (footnote_line(line, "]:", nullptr, nullptr)) return true;
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return false;
}

// The index counts from 0 and the names from 1: k = 0 gives rIdFigure1 here and figure1.png below.
// Both must be called with the same index into the list of figures.
std::string figure_rel_id(std::size_t k) { return "rIdFigure" + std::to_string(k + 1); }
std::string figure_media_name(std::size_t k) { return "figure" + std::to_string(k + 1) + ".png"; }

MarkdownBlocks parse_markdown_docx_blocks(std::string_view markdown, WordLayout layout,
                                          const std::vector<std::string>& picture_names) {
    // Registration concerns the whole process, and call_once keeps it to a single run even if
    // exports start on several threads.
    static std::once_flag registered;
    std::call_once(registered, cmark_gfm_core_extensions_ensure_registered);
    // Read from the inside out. Invalid bytes are replaced first, so the later steps work on valid
    // UTF-8; then the colons are normalised and HTML comments are removed, before the text is
    // prepared for parsing.
    const std::string text =
        export_pdf::prepare_cjk_markdown(remove_html_comments(normalize_footnote_colons(core::to_valid_utf8_lossy(markdown))));
    // Without a definition line the footnote syntax stays off, and "[^1]" in the text remains
    // plain text.
    const int options = CMARK_OPT_DEFAULT | (has_footnote_definitions(text) ? CMARK_OPT_FOOTNOTES : 0);
    std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser(cmark_parser_new(options), cmark_parser_free);
    for (const char* name : {"table", "strikethrough"})
        if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
            cmark_parser_attach_syntax_extension(parser.get(), ext);
    cmark_parser_feed(parser.get(), text.data(), text.size());
    // The tree belongs to this function. BlockParser borrows its nodes and copies their text, so
    // the result is still valid after the tree is freed.
    std::unique_ptr<cmark_node, decltype(&cmark_node_free)> root(cmark_parser_finish(parser.get()), cmark_node_free);
    if (!root) return {};
    // Changes the tree in place, so it must come before the walk that copies the text.
    export_pdf::strip_emphasis_markers(root.get());
    return BlockParser(layout, picture_names).run(root.get());
}

// ---- runs ----

std::string write_footnote_reference_run(std::string_view id, std::string_view ascii, std::string_view east_asia,
                                         std::uint16_t size) {
    // Sizes are in half points, so 24 means 12 pt. The id must be one that number_footnotes gave
    // out, since it joins this mark to its note.
    return fmt::format(R"(<w:r><w:rPr><w:rFonts w:ascii="{}" w:eastAsia="{}"/><w:sz w:val="{}"/><w:szCs w:val="{}"/>)"
                       R"(<w:vertAlign w:val="superscript"/></w:rPr><w:footnoteReference w:id="{}"/></w:r>)",
                       escape_xml_text(ascii), escape_xml_text(east_asia), size, size, escape_xml_text(id));
}

std::string wrap_run_review(const RunReview& review, std::string xml) {
    using RK = RunReview::Kind;
    auto tag = [&](std::string_view name) {
        return fmt::format(R"(<w:{} w:id="{}" w:author="{}" w:date="{}">{}</w:{}>)", name, review.revision.id,
                           critic_markup::escape_xml_attr_text(review.revision.author),
                           critic_markup::escape_xml_attr_text(review.revision.date), xml, name);
    };
    // settle_comment_anchors looks for exactly this text and the one in `end`, byte for byte. A
    // change to either must be made there too.
    auto start = [&] { return fmt::format(R"(<w:commentRangeStart w:id="{}"/>)", review.comment_id); };
    auto end = [&] {
        return fmt::format(R"(<w:commentRangeEnd w:id="{0}"/><w:r><w:commentReference w:id="{0}"/></w:r>)",
                           review.comment_id);
    };
    switch (review.kind) {
        case RK::None: return xml;
        // An empty run would leave a revision without content, so it gets no tag.
        case RK::Insertion: return xml.empty() ? xml : tag("ins");
        case RK::Deletion:
            if (xml.empty()) return xml;
            // Word expects deleted text in w:delText, so the text elements are renamed before the
            // w:del tag goes around them. The run's own text was escaped earlier, so the patterns
            // meet only the tags.
            xml = core::replace_every(xml, R"(<w:t xml:space="preserve">)", R"(<w:delText xml:space="preserve">)");
            xml = core::replace_every(xml, "<w:t>", "<w:delText>");
            xml = core::replace_every(xml, "</w:t>", "</w:delText>");
            return tag("del");
        case RK::CommentRangeStart: return start();
        case RK::CommentRangeEnd: return end();
        // A comment without a range gets a start and an end with nothing between them. All three
        // comment kinds ignore the run's own XML.
        case RK::CommentReference: return start() + end();
    }
    return xml;
}

namespace {

// Written piece by piece: a filing has tens of thousands of runs.
std::string write_run_xml(const DocxRun& run, ParagraphRole role, WordLayout layout, const WordTemplate& t,
                          const PresentationStyle* presentation) {
    const RoleStyle& r = t.role(role);
    // Tested before the empty text, because a reference run has a label and usually no text.
    if (run.footnote_label) return write_footnote_reference_run(*run.footnote_label, r.ascii, r.east_asia, r.half_point);
    if (run.text.empty()) return {};
    // Only Opinion shows inline code with its own font and shading; in the other layouts it looks
    // like the text around it.
    const bool code_look = run.code && layout == WordLayout::Opinion;
    const std::string text = escape_xml_text(run.text);
    const std::string size = std::to_string(r.half_point);
    std::string out;
    out.reserve(text.size() + 320);
    out.append(R"(<w:r><w:rPr><w:rFonts w:ascii=")")
        .append(escape_xml_text(code_look ? std::string_view("Menlo") : std::string_view(r.ascii)))
        .append(R"(" w:eastAsia=")")
        .append(escape_xml_text(r.east_asia))
        .append(R"("/>)");
    // Bold from the role and bold from the run have the same effect, so a run cannot switch off
    // the bold of its role.
    if (r.bold || run.bold) out.append("<w:b/><w:bCs/>");
    if (run.italic) out.append("<w:i/><w:iCs/>");
    if (run.strike) out.append("<w:strike/>");
    if (run.underline) out.append(R"(<w:u w:val="single"/>)");
    if (run.highlight) out.append(R"(<w:highlight w:val=")").append(escape_xml_text(*run.highlight)).append(R"("/>)");
    if (code_look) out.append(R"(<w:shd w:val="clear" w:color="auto" w:fill="F0F0F0"/>)");
    if (layout == WordLayout::Presentation) {
        // The value of the role is the index, which ties this table to the enum: 0 takes the
        // title's colour, and the others go to role_color when a presentation is given.
        static constexpr std::string_view kColors[] = {"263238", "263238", "37474F", "546E7A", "333333"};
        const auto n = static_cast<std::size_t>(role);
        const std::string_view value = !presentation ? kColors[n]
                                       : n == 0      ? std::string_view(presentation->title.color)
                                                     : std::string_view(presentation->role_color(n));
        out.append(R"(<w:color w:val=")").append(escape_xml_text(value)).append(R"("/>)");
    }
    out.append(R"(<w:sz w:val=")").append(size).append(R"("/><w:szCs w:val=")").append(size);
    // The preserve attribute keeps blanks at the ends of a run. Without it the space after a
    // number such as "1. " could be lost.
    out.append(R"("/></w:rPr><w:t xml:space="preserve">)").append(text).append("</w:t></w:r>");
    return out;
}

std::string write_styled_run_xml(const DocxRun& run, const PresentationTextStyle& s) {
    // Font, size and colour come from the given style and not from a role. Highlight and inline
    // code have no effect here.
    if (run.footnote_label) return write_footnote_reference_run(*run.footnote_label, s.ascii, s.east_asia, s.half_point);
    if (run.text.empty()) return {};
    return fmt::format(
        R"(<w:r><w:rPr><w:rFonts w:ascii="{}" w:eastAsia="{}"/>{}{}{}{}<w:color w:val="{}"/><w:sz w:val="{}"/>)"
        R"(<w:szCs w:val="{}"/></w:rPr><w:t xml:space="preserve">{}</w:t></w:r>)",
        escape_xml_text(s.ascii), escape_xml_text(s.east_asia), s.bold || run.bold ? "<w:b/><w:bCs/>" : "",
        run.italic ? "<w:i/><w:iCs/>" : "", run.strike ? "<w:strike/>" : "",
        run.underline ? R"(<w:u w:val="single"/>)" : "", escape_xml_text(s.color), s.half_point, s.half_point,
        escape_xml_text(run.text));
}

}  // namespace

std::string write_run(const DocxRun& run, ParagraphRole role, WordLayout layout, const WordTemplate& t,
                      const PresentationStyle* presentation) {
    // The review is put around the finished run, so the writer itself needs to know nothing about
    // revisions.
    return wrap_run_review(run.review, write_run_xml(run, role, layout, t, presentation));
}

std::string write_styled_run(const DocxRun& run, const PresentationTextStyle& s) {
    return wrap_run_review(run.review, write_styled_run_xml(run, s));
}


// Gives each reference the next number in reading order and makes a note for it. A second
// reference to the same definition gets a number and a copy of its own: references to a, b, a
// become 1, 2, 3, and notes 1 and 3 have the same text.
std::vector<NumberedFootnote> number_footnotes(std::vector<DocxBlock>& blocks,
                                               const std::vector<FootnoteDefinition>& definitions) {
    std::vector<NumberedFootnote> out;
    // With no definitions, the labels stay as they are and no notes are made.
    if (definitions.empty()) return out;
    auto number = [&](DocxRun& run) {
        if (!run.footnote_label) return;
        // Normally a view into the label itself, so the label may be overwritten only after the
        // search below has finished.
        const std::string_view label = core::trim(*run.footnote_label);
        // If no definition matches, the note stays without paragraphs, but the reference still has
        // a note to point to.
        NumberedFootnote note{static_cast<std::uint32_t>(out.size() + 1), {}};
        for (const FootnoteDefinition& d : definitions) {
            if (core::trim(d.label) == label) {
                note.paragraphs = d.paragraphs;
                break;
            }
        }
        run.footnote_label = std::to_string(note.id);
        out.push_back(std::move(note));
    };
    for (DocxBlock& b : blocks) {
        for (DocxRun& r : b.runs) number(r);
        for (TableRow& row : b.rows)
            for (auto& cell : row.cells)
                for (DocxRun& r : cell) number(r);
    }
    return out;
}

// ---- review marks ----

void settle_comment_anchors(std::string& xml, critic_markup::CriticState& state) {
    // Every anchor the run writer put down, in document order: a range
    // start, or a range end with its reference run.
    struct Anchor {
        // Offsets into the XML as it stands before the rewrite, so the string must not change
        // until all anchors are collected.
        std::size_t at, size;
        std::uint32_t id;
        bool start;
    };
    constexpr std::string_view kStart = R"(<w:commentRangeStart w:id=")";
    constexpr std::string_view kEnd = R"(<w:commentRangeEnd w:id=")";
    std::vector<Anchor> anchors;
    // The search also stops at w:commentReference. That tag is passed over, because it is part of
    // the text that an end anchor covers.
    for (std::size_t at = xml.find("<w:comment"); at != std::string::npos; at = xml.find("<w:comment", at + 1)) {
        const bool start = std::string_view(xml).substr(at).starts_with(kStart);
        if (!start && !std::string_view(xml).substr(at).starts_with(kEnd)) continue;
        std::size_t digits = at + (start ? kStart : kEnd).size();
        std::uint32_t id = 0;
        while (digits < xml.size() && xml[digits] >= '0' && xml[digits] <= '9')
            id = id * 10 + static_cast<std::uint32_t>(xml[digits++] - '0');
        // The expected text is rebuilt from the number and compared in full, so a tag that only
        // begins alike is left alone.
        const std::string whole =
            start ? fmt::format(R"(<w:commentRangeStart w:id="{}"/>)", id)
                  : fmt::format(R"(<w:commentRangeEnd w:id="{0}"/><w:r><w:commentReference w:id="{0}"/></w:r>)", id);
        if (std::string_view(xml).substr(at).starts_with(whole)) anchors.push_back({at, whole.size(), id, start});
    }
    if (anchors.empty() && state.referenced.empty()) return;
    // Per comment: its first end, and the first start before that end.
    std::map<std::uint32_t, std::pair<std::optional<std::size_t>, std::optional<std::size_t>>> chosen;  // start, end
    // Ends are chosen first because a start counts only if it stands before its end. With start,
    // start, end, end for one id, the end at index 2 and the start at index 0 are kept and the
    // other two are removed.
    for (std::size_t i = 0; i < anchors.size(); ++i)
        if (!anchors[i].start && !chosen[anchors[i].id].second) chosen[anchors[i].id].second = i;
    for (std::size_t i = 0; i < anchors.size(); ++i) {
        // Looking up the id also creates an entry for a comment that has a start and no end. Such
        // a start is never chosen and so drops out below.
        auto& [start, end] = chosen[anchors[i].id];
        if (anchors[i].start && !start && end && i < *end) start = i;
    }
    std::string out;
    out.reserve(xml.size());
    std::size_t from = 0;
    for (std::size_t i = 0; i < anchors.size(); ++i) {
        const Anchor& a = anchors[i];
        const auto& [start, end] = chosen[a.id];
        // Copies everything between two anchors, then steps over the anchor itself. It comes back
        // only if it was chosen.
        out.append(xml, from, a.at - from);
        from = a.at + a.size;
        // An empty optional equals no index, so an anchor without a chosen partner fails this
        // test.
        if (a.start ? start == i : end == i) {
            // An end whose start was lost marks the comment at this point.
            if (!a.start && !start) out += fmt::format(R"(<w:commentRangeStart w:id="{}"/>)", a.id);
            out.append(xml, a.at, a.size);
        }
    }
    out.append(xml, from, std::string::npos);
    xml = std::move(out);
    // An id stays only if its end is in the XML, which keeps the state in line with the anchors
    // when the comments part is written from it.
    std::erase_if(state.referenced, [&](std::uint32_t id) {
        const auto it = chosen.find(id);
        return it == chosen.end() || !it->second.second;
    });
}

namespace {

RunReview review_of(const std::optional<critic_markup::RevisionTag>& tag) {
    // No tag means no tracked change, and the run is later written as it is.
    if (!tag) return {};
    return RunReview{.kind = tag->kind == critic_markup::RevisionKind::Insertion ? RunReview::Kind::Insertion
                                                                                 : RunReview::Kind::Deletion,
                     .revision = *tag};
}

}  // namespace

// Cuts each run at the review marks inside it, and every piece keeps the formatting of its run.
// One call covers one paragraph or one cell. The context is carried from run to run, so an
// insertion that opens in plain text and closes in bold text covers both.
std::vector<DocxRun> split_runs_at_review_marks(const std::vector<DocxRun>& runs, critic_markup::CriticState& state) {
    using SK = critic_markup::CriticSegment::Kind;
    critic_markup::CriticRunContext context;
    std::vector<DocxRun> out;
    std::vector<critic_markup::CriticSegment> segments;
    for (const DocxRun& run : runs) {
        // A footnote reference is never cut, but it still takes the revision in force around it.
        if (run.footnote_label || !critic_markup::has_review_sentinel(run.text)) {
            // Text between sentinels that fall into other runs is tracked too.
            DocxRun copy = run;
            copy.review = review_of(critic_markup::revision_tag_for_mode(state, context.mode));
            out.push_back(std::move(copy));
            continue;
        }
        segments.clear();
        critic_markup::split_critic_segments(state, context, run.text, segments);
        for (critic_markup::CriticSegment& segment : segments) {
            DocxRun copy = run;
            // The copy carries over everything but the text, so bold or highlight survives the
            // cut.
            copy.text = std::move(segment.text);
            switch (segment.kind) {
                case SK::Text: copy.review = review_of(segment.revision); break;
                case SK::CommentRangeStart:
                    copy.review = {.kind = RunReview::Kind::CommentRangeStart, .comment_id = segment.comment_id};
                    break;
                case SK::CommentRangeEnd:
                    copy.review = {.kind = RunReview::Kind::CommentRangeEnd, .comment_id = segment.comment_id};
                    break;
                case SK::CommentReference:
                    copy.review = {.kind = RunReview::Kind::CommentReference, .comment_id = segment.comment_id};
                    break;
            }
            out.push_back(std::move(copy));
        }
    }
    // Ranges still open at the end of the paragraph or cell are closed here, so the next call
    // starts with none of them open.
    for (std::uint32_t id : critic_markup::close_open_comment_ranges(context, state))
        out.push_back(DocxRun{.review = {.kind = RunReview::Kind::CommentRangeEnd, .comment_id = id}});
    return out;
}

void apply_review_marks_to_blocks(std::vector<DocxBlock>& blocks, std::vector<NumberedFootnote>& footnotes,
                                  critic_markup::CriticState& state) {
    for (DocxBlock& b : blocks) {
        switch (b.kind) {
            case Kind::Paragraph:
            case Kind::QuoteParagraph: b.runs = split_runs_at_review_marks(b.runs, state); break;
            case Kind::Table:
                for (TableRow& row : b.rows)
                    for (auto& cell : row.cells) cell = split_runs_at_review_marks(cell, state);
                break;
            // A code block is a single string without runs and has no place for a review, so its
            // marks go back into the text.
            case Kind::CodeBlock: b.text = critic_markup::restore_critic_markup(b.text, state); break;
            case Kind::Rule:
            case Kind::Picture: break;
        }
    }
    // Footnotes carry no tracked changes.
    for (NumberedFootnote& note : footnotes)
        for (auto& paragraph : note.paragraphs)
            for (DocxRun& run : paragraph) run.text = critic_markup::restore_critic_markup(run.text, state);
}

// ---- tables ----

std::vector<std::uint32_t> column_widths(const std::vector<TableRow>& rows, std::uint32_t total, std::size_t n) {
    // Each weight runs from 2 to 12 and is set by the longest cell of the column. A cell of 30
    // characters gives 12 after the cap. Cells beyond column n are ignored.
    std::vector<std::uint32_t> weights(n, 2);
    for (const TableRow& row : rows) {
        for (std::size_t i = 0; i < row.cells.size() && i < n; ++i) {
            std::size_t c = 0;
            for (const DocxRun& r : row.cells[i]) c += char_count(r.text);
            c = std::max<std::size_t>(c, 1);
            // A header counts double because it is printed in bold and should not break early: 4
            // characters count as 8 and give weight 4, where the same text in a body cell gives 2.
            const std::size_t p = row.is_header ? c * 2 : c;
            const std::uint32_t w = p <= 5 ? 2 : static_cast<std::uint32_t>(std::min<std::size_t>(p / 2, 12));
            weights[i] = std::max(weights[i], w);
        }
    }
    std::uint64_t sum = 0;
    for (std::uint32_t w : weights) sum += w;
    std::vector<std::uint32_t> widths(n);
    std::uint64_t added = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Multiplied in 64 bits and capped, so the quotient fits the 32-bit width. With n = 0 the
        // loop does not run, and the zero sum is never a divisor.
        const std::uint64_t product =
            std::min<std::uint64_t>(std::uint64_t{total} * weights[i], std::numeric_limits<std::uint32_t>::max());
        // With weights 4 and 12 and a total of 9000 the columns get 2250 and 6750. No column is
        // narrower than 360 twips, a quarter of an inch.
        widths[i] = std::max<std::uint32_t>(360, static_cast<std::uint32_t>(product / sum));
        added += widths[i];
    }
    // The last column takes up the rounding: 10000 over three equal columns gives 3333 each, and
    // the last becomes 3334. If the minimum widths add up to too much, the last column gives way,
    // but not below 360.
    if (n > 0 && added != total) {
        std::uint32_t& last = widths.back();
        if (added < total) last += static_cast<std::uint32_t>(total - added);
        else last = static_cast<std::uint32_t>(std::max<std::uint64_t>(360, last - std::min<std::uint64_t>(last, added - total)));
    }
    return widths;
}

std::string write_table(const std::vector<TableRow>& rows, WordLayout layout, const WordTemplate& t,
                        const PresentationStyle* presentation) {
    const bool styled = layout == WordLayout::Presentation && presentation;
    std::size_t n = 0;
    for (const TableRow& row : rows) n = std::max(n, row.cells.size());
    // A table without cells still gets one column, which keeps the divisions below away from zero.
    n = std::max<std::size_t>(n, 1);
    // The numbers are unsigned, so each margin is taken off only if the rest stays above zero.
    // Margins wider than the page give 0 and not a huge width.
    const std::uint32_t text_width = t.page_width > t.margin_left ? t.page_width - t.margin_left : 0;
    const std::uint32_t T = text_width > t.margin_right ? text_width - t.margin_right : 0;
    // Widened if needed so that each column can have its 360 twips, even if the table then runs
    // past the margin.
    const std::uint32_t W = std::max<std::uint32_t>(T, static_cast<std::uint32_t>(n * 360));
    const std::vector<std::uint32_t> widths =
        styled ? std::vector<std::uint32_t>(n, W / static_cast<std::uint32_t>(n)) : column_widths(rows, W, n);
    std::string out;
    if (styled) {
        const PresentationStyle& p = *presentation;
        out += fmt::format(R"(<w:tbl><w:tblPr><w:tblW w:w="{}" w:type="{}"/><w:tblBorders>)", p.table_width_value,
                           escape_xml_text(p.table_width_type));
        const std::pair<const char*, const BorderLine*> sides[] = {
            {"top", &p.table_top},   {"left", &p.table_left},
            {"bottom", &p.table_bottom}, {"right", &p.table_right},
            {"insideH", &p.table_inside_horizontal}, {"insideV", &p.table_inside_vertical}};
        for (const auto& [side, line] : sides)
            out += fmt::format(R"(<w:{} w:val="{}" w:sz="{}" w:space="0" w:color="{}"/>)", side,
                               escape_xml_text(line->val), line->width, escape_xml_text(line->color));
        out += "</w:tblBorders></w:tblPr>";
    } else {
        // The fixed layout makes Word keep the widths computed above and not fit the columns to
        // their contents.
        out += fmt::format(R"(<w:tbl><w:tblPr><w:tblW w:w="{}" w:type="dxa"/><w:tblLayout w:type="fixed"/><w:tblBorders>)", W);
        for (const char* side : {"top", "left", "bottom", "right", "insideH", "insideV"})
            out += fmt::format(R"(<w:{} w:val="single" w:sz="4" w:space="0" w:color="000000"/>)", side);
        out += "</w:tblBorders></w:tblPr>";
    }
    out += "<w:tblGrid>";
    for (std::uint32_t w : widths) out += fmt::format(R"(<w:gridCol w:w="{}"/>)", w);
    out += "</w:tblGrid>";
    for (const TableRow& row : rows) {
        out += "<w:tr>";
        // Makes Word repeat this row at the top of each page the table runs onto.
        if (styled && row.is_header && presentation->table_repeat_header) out += "<w:trPr><w:tblHeader/></w:trPr>";
        for (std::size_t i = 0; i < row.cells.size(); ++i) {
            const std::uint32_t width = widths[std::min(i, widths.size() - 1)];
            if (styled) {
                out += R"(<w:tc><w:tcPr><w:tcW w:w="0" w:type="auto"/><w:tcMar><w:top w:w="40" w:type="dxa"/>)"
                       R"(<w:bottom w:w="40" w:type="dxa"/></w:tcMar>)";
            } else {
                out += fmt::format(
                    R"(<w:tc><w:tcPr><w:tcW w:w="{}" w:type="dxa"/><w:tcMar><w:top w:w="80" w:type="dxa"/>)"
                    R"(<w:left w:w="100" w:type="dxa"/><w:bottom w:w="80" w:type="dxa"/><w:right w:w="100" w:type="dxa"/></w:tcMar>)",
                    width);
            }
            if (row.is_header) {
                std::string_view fill = "F0F0F0";
                if (styled) fill = presentation->table_header_fill;
                else if (layout == WordLayout::Base) fill = "F4F4F4";
                else if (layout == WordLayout::Opinion) fill = "D6E3F0";
                out += fmt::format(R"(<w:shd w:val="clear" w:color="auto" w:fill="{}"/>)", escape_xml_text(fill));
            }
            const std::string_view align = styled ? alignment_value(presentation->table_text.alignment)
                                                  : (row.is_header ? "center" : "left");
            out += fmt::format(R"(</w:tcPr><w:p><w:pPr><w:spacing w:line="300" w:lineRule="auto"/><w:jc w:val="{}"/></w:pPr>)",
                               align);
            // Copied on purpose: a header cell is made bold for printing without changing the
            // block.
            for (DocxRun run : row.cells[i]) {
                if (row.is_header) run.bold = true;
                out += styled ? write_styled_run(run, presentation->table_text)
                              : write_run(run, ParagraphRole::Body, layout, t);
            }
            out += "</w:p></w:tc>";
        }
        out += "</w:tr>";
    }
    out += "</w:tbl>";
    return out;
}

// ---- rewriting passes ----

bool is_salutation_line(std::string_view text) {
    const std::string_view t = core::trim(text);
    if (t == "此致") return true;
    // Sizes are in bytes here: "此致" takes six.
    if (t.size() < 6 || !t.starts_with("此致")) return false;
    const std::string_view rest = core::trim(t.substr(std::string_view("此致").size()));
    // "此致敬礼" is a greeting and not the line before an addressee, so it is refused, while "此致某某法院"
    // is accepted.
    if (rest.empty() || rest.starts_with("敬")) return false;
    // At most 40 characters may follow; a longer line is taken for ordinary text.
    return char_count(rest) < 41;
}

bool is_date_line(std::string_view text) {
    std::string s;
    // All blanks are removed first, so "2024 年 1 月 5 日" is a date as well.
    for (const core::Utf8Step c : core::Utf8Scalars(text))
        if (!core::is_unicode_whitespace(c.scalar)) core::append_utf8(s, c.scalar);
    // A date left blank, to be filled in by hand.
    if (s == "年月日") return true;
    std::string_view v = s;
    auto digits = [&v](std::size_t lo, std::size_t hi) {
        std::size_t n = 0;
        while (n < v.size() && v[n] >= '0' && v[n] <= '9') ++n;
        // All leading digits are counted before the test, so a year of five digits is refused and
        // not cut to four. The view moves on only after a match.
        if (n < lo || n > hi) return false;
        v.remove_prefix(n);
        return true;
    };
    auto word = [&v](std::string_view w) {
        if (!v.starts_with(w)) return false;
        v.remove_prefix(w.size());
        return true;
    };
    // The calls eat the line from left to right, so their order is the format. The last test
    // refuses "2024年1月5日前", where text is left over. The values themselves are not checked: month
    // 99 passes.
    return digits(1, 4) && word("年") && digits(1, 2) && word("月") && digits(1, 2) && word("日") && v.empty();
}

namespace {

// A closing line cut where its date starts.
void cut_date(std::string_view text, std::vector<std::string>& pieces) {
    if (text.ends_with("日")) {
        // Goes through each "年", because a name before the date may contain one. For "张三2024年1月5日"
        // the pieces are "张三" and "2024年1月5日".
        for (std::size_t at = text.find("年"); at != std::string_view::npos; at = text.find("年", at + 1)) {
            // Steps back over the digits of the year. ASCII digits are single bytes, so this
            // cannot stop inside a Chinese character.
            std::size_t start = at;
            while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
            if (!is_date_line(text.substr(start))) continue;
            const std::string_view before = core::trim(text.substr(0, start));
            if (!before.empty()) pieces.emplace_back(before);
            pieces.emplace_back(core::trim(text.substr(start)));
            return;
        }
    }
    // Without a date at the end, the line stays in one piece.
    pieces.emplace_back(text);
}

bool starts_with_any(std::string_view t, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return t.starts_with(w); });
}
bool ends_with_any(std::string_view t, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return t.ends_with(w); });
}

}  // namespace

// Finds the last salutation, cuts what follows into single lines and gives each a place. The
// returned list runs parallel to the blocks, index by index, so no block may be added or removed
// between this call and the writing.
std::vector<TailPlacement> layout_closing_block(std::vector<DocxBlock>& blocks) {
    std::vector<TailPlacement> defaults(blocks.size(), TailPlacement::Default);
    std::optional<std::size_t> salutation;
    // Searched from the end, so an earlier "此致" in the text is not taken for the closing.
    for (std::size_t i = blocks.size(); i-- > 0;) {
        if (is_body_paragraph(blocks[i]) && is_salutation_line(plain_text(blocks[i].runs))) {
            salutation = i;
            break;
        }
    }
    if (!salutation) return defaults;
    // One heading, table, list item or paragraph of more than 80 characters after the salutation
    // means that this is no closing, and the blocks stay untouched.
    for (std::size_t i = *salutation; i < blocks.size(); ++i)
        if (!is_body_paragraph(blocks[i]) || char_count(plain_text(blocks[i].runs)) >= 81) return defaults;

    std::vector<std::string> pieces;
    for (std::size_t i = *salutation; i < blocks.size(); ++i) {
        const std::string whole = plain_text(blocks[i].runs);
        const std::string_view text = core::trim(whole);
        if (text.empty()) continue;
        if (is_salutation_line(text)) {
            // A line such as "此致某某法院" is split, so that the addressee gets a line of its own.
            pieces.emplace_back("此致");
            if (text == "此致") continue;
            const std::string_view rest = core::trim(text.substr(std::string_view("此致").size()));
            if (!rest.empty()) cut_date(rest, pieces);
            continue;
        }
        cut_date(text, pieces);
    }
    // The closing is built again from plain text, so formatting and comment anchors in these
    // paragraphs are gone. settle_comment_anchors later works with the anchors that remain.
    blocks.resize(*salutation);
    std::vector<TailPlacement> placements(blocks.size(), TailPlacement::Default);
    // The lines "此致", "某某法院", "张三", "2024年1月5日", "附件" become salutation, addressee, signature,
    // date and default. The first date ends the signatures, and everything after it is ordinary
    // text.
    bool after_addressee = true, after_date = false;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const std::string& piece = pieces[k];
        TailPlacement place;
        if (k == 0 && piece == "此致") {
            place = TailPlacement::Salutation;
        } else if (after_date) {
            place = TailPlacement::Default;
        } else if (is_date_line(piece)) {
            place = TailPlacement::Date;
            after_date = true;
            after_addressee = false;
        } else if (after_addressee) {
            // The line right after the salutation is the addressee whatever it says; later lines
            // need one of these words. The first line that fails ends the addressees, so a
            // signature ending in "委员会" after it remains a signature.
            const bool addressee = k == 1 || starts_with_any(piece, {"转呈", "呈", "送"}) ||
                                   ends_with_any(piece, {"法院", "仲裁委员会", "委员会"});
            place = addressee ? TailPlacement::Addressee : TailPlacement::Signature;
            after_addressee = addressee;
        } else {
            place = TailPlacement::Signature;
        }
        blocks.push_back(DocxBlock{.kind = Kind::Paragraph, .runs = {DocxRun{.text = piece}}});
        placements.push_back(place);
    }
    return placements;
}

// Joins a short lead-in such as "综上所述，", which stands alone as a paragraph, with the paragraph
// after it.
void merge_summary_lead_in(std::vector<DocxBlock>& blocks) {
    std::size_t i = 0;
    while (i + 1 < blocks.size()) {
        DocxBlock& a = blocks[i];
        const DocxBlock& b = blocks[i + 1];
        if (is_body_paragraph(a) && is_body_paragraph(b)) {
            const std::string lead = plain_text(a.runs);
            const std::string next = plain_text(b.runs);
            const std::string_view t = core::trim(lead);
            // The limit of 6 characters counts the punctuation. A salutation is never pulled in,
            // because layout_closing_block runs afterwards and must find it as its own paragraph.
            if (t.starts_with("综上") && char_count(t) <= 6 && !is_salutation_line(next) &&
                core::trim(next) != "此致") {
                // Moved out before the erase, which invalidates the reference b. The index i still
                // names the lead-in.
                std::vector<DocxRun> runs = std::move(blocks[i + 1].runs);
                blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                for (DocxRun& r : runs) blocks[i].runs.push_back(std::move(r));
                // The index stays, so the joined paragraph is tested again against its new
                // neighbour.
                continue;
            }
        }
        ++i;
    }
}

// Recognises the information table by its place and header: it must be the first block, with
// exactly the two header cells "文档信息" and "内容". It is then taken out of the blocks, even if none
// of its rows can be used.
std::optional<DocumentInfo> extract_document_info(std::vector<DocxBlock>& blocks) {
    if (blocks.empty() || blocks.front().kind != Kind::Table) return std::nullopt;
    const std::vector<TableRow>& rows = blocks.front().rows;
    if (rows.empty() || !rows[0].is_header || rows[0].cells.size() != 2 ||
        core::trim(plain_text(rows[0].cells[0])) != "文档信息" || core::trim(plain_text(rows[0].cells[1])) != "内容")
        return std::nullopt;
    // From here on the reference rows must not be used, since the block it points into is erased
    // next.
    std::vector<TableRow> taken = std::move(blocks.front().rows);
    blocks.erase(blocks.begin());
    DocumentInfo info;
    for (std::size_t r = 1; r < taken.size(); ++r) {
        TableRow& row = taken[r];
        if (row.cells.size() < 2) continue;
        const std::string key(core::trim(plain_text(row.cells[0])));
        const std::string value = plain_text(row.cells[1]);
        // A row without a key or a value adds nothing.
        if (key.empty() || core::trim(value).empty()) continue;
        // The short title is kept as plain text, while the subtitle and the other entries keep
        // their runs and so their formatting. The other entries stay in the order of the table.
        if (key == "页眉短题") info.header_short_title = std::string(core::trim(value));
        else if (key == "副标题") info.subtitle = std::move(row.cells[1]);
        else info.entries.emplace_back(key, std::move(row.cells[1]));
    }
    return info;
}

std::string cjk_numeral(std::uint32_t n) {
    static constexpr std::string_view kDigits[] = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
    // Gives 7 as 七, 10 as 十, 15 as 十五, 20 as 二十 and 21 as 二十一. From 100 on the number is written
    // in ASCII digits.
    if (n < 10) return std::string(kDigits[n]);
    if (n == 10) return "十";
    if (n < 20) return "十" + std::string(kDigits[n - 10]);
    if (n < 100) return std::string(kDigits[n / 10]) + "十" + (n % 10 ? std::string(kDigits[n % 10]) : "");
    return std::to_string(n);
}

// The learned levels win over the general ones. Null means that the item keeps the number it
// already has.
const NumberingLevel* find_numbering_template(const PresentationStyle& p, std::uint8_t level) {
    for (const NumberingLevel& l : p.learned_numbering_levels)
        if (l.level == level) return &l;
    for (const NumberingLevel& l : p.numbering_levels)
        if (l.level == level) return &l;
    return nullptr;
}

// Fills placeholders of the form {level:decimal} or {level:cjk}. With the path 2, 3 the template
// "{1:decimal}.{2:decimal}" gives "2.3", and "{1:cjk}、" gives "二、". The own text is the item's
// number as printed, and serves where the path has no value.
std::string render_numbering_template(std::string_view tmpl, const std::vector<std::uint64_t>& path,
                                      std::string_view own) {
    auto parse_u64 = [](std::string_view s) -> std::optional<std::uint64_t> {
        // Nineteen digits always fit into 64 bits, so the loop cannot overflow; anything longer
        // counts as no number.
        if (s.empty() || s.size() > 19) return std::nullopt;
        std::uint64_t v = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return v;
    };
    const auto own_read = parse_u64(own);
    const std::uint64_t own_value = own_read && *own_read <= std::numeric_limits<std::uint32_t>::max() ? *own_read : 0;
    auto numeral = [](std::uint64_t v) {
        return v <= std::numeric_limits<std::uint32_t>::max() ? cjk_numeral(static_cast<std::uint32_t>(v))
                                                              : std::to_string(v);
    };
    std::string out;
    std::size_t at = 0;
    while (at < tmpl.size()) {
        const std::size_t open = tmpl.find('{', at);
        // If there is no opening brace, close takes the same "not found" value, so one test below
        // covers both cases. The rest of the template is then copied as it is.
        const std::size_t close = open == std::string_view::npos ? open : tmpl.find('}', open);
        if (close == std::string_view::npos) {
            out.append(tmpl.substr(at));
            break;
        }
        out.append(tmpl.substr(at, open - at));
        const std::string_view inside = tmpl.substr(open + 1, close - open - 1);
        const std::string_view whole = tmpl.substr(open, close - open + 1);
        at = close + 1;
        const std::size_t colon = inside.find(':');
        if (colon == std::string_view::npos) {
            // Braces that hold no known placeholder are printed unchanged, braces included.
            out.append(whole);
            continue;
        }
        std::string_view level_text = inside.substr(0, colon);
        const std::string_view kind = inside.substr(colon + 1);
        if (kind != "decimal" && kind != "cjk") {
            out.append(whole);
            continue;
        }
        if (level_text.starts_with('+')) level_text.remove_prefix(1);
        const auto n = parse_u64(level_text);
        if (n && *n >= 1 && *n <= 255) {
            // Levels count from 1 and the path from 0. A level deeper than the path falls back to
            // the item's own number, as happens for a heading, whose path is empty.
            const std::uint64_t value = *n - 1 < path.size() ? path[*n - 1] : own_value;
            out += kind == "decimal" ? std::to_string(value) : numeral(value);
        } else {
            // A level that is no number from 1 to 255 stands for the item itself. Decimal then
            // repeats the own text exactly as given.
            out += kind == "decimal" ? std::string(own) : numeral(own_value);
        }
    }
    return out;
}

// ---- body ----

namespace {

// The prefixes listed in mc:Ignorable must be declared in this same element, so w14 and w15 cannot
// be removed from only one of the two places.
constexpr std::string_view kDocumentRoot =
    R"(<w:document xmlns:wpc="http://schemas.microsoft.com/office/word/2010/wordprocessingCanvas")"
    R"( xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006")"
    R"( xmlns:o="urn:schemas-microsoft-com:office:office")"
    R"( xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")"
    R"( xmlns:m="http://schemas.openxmlformats.org/officeDocument/2006/math")"
    R"( xmlns:v="urn:schemas-microsoft-com:vml")"
    R"( xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing")"
    R"( xmlns:w10="urn:schemas-microsoft-com:office:word")"
    R"( xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")"
    R"( xmlns:w14="http://schemas.microsoft.com/office/word/2010/wordml")"
    R"( xmlns:w15="http://schemas.microsoft.com/office/word/2012/wordml" mc:Ignorable="w14 w15">)";

constexpr std::string_view kPageBreak = R"(<w:p><w:r><w:br w:type="page"/></w:r></w:p>)";

bool is_heading(ParagraphRole role) {
    return role == ParagraphRole::Heading1 || role == ParagraphRole::Heading2 || role == ParagraphRole::Heading3;
}

std::string write_styled_paragraph(const std::vector<DocxRun>& runs, const PresentationTextStyle& style,
                                   std::string_view extra) {
    // The extra text is raw XML and goes in unescaped ahead of the alignment. The table caption
    // uses it to put its paragraph style first.
    std::string out = fmt::format(R"(<w:p><w:pPr>{}<w:jc w:val="{}"/></w:pPr>)", extra, alignment_value(style.alignment));
    for (const DocxRun& r : runs) out += write_styled_run(r, style);
    out += "</w:p>";
    return out;
}

std::vector<DocxRun> plain_runs(std::string_view text) { return {DocxRun{.text = std::string(text)}}; }

std::string write_cover(std::string_view title, const std::optional<DocumentInfo>& info, const PresentationStyle& p) {
    std::string out = write_styled_paragraph(plain_runs(core::trim(title)), p.cover_title,
                                             R"(<w:spacing w:before="1440" w:after="360" w:line="360" w:lineRule="auto"/>)");
    // Without an information table the cover is the title alone.
    if (!info) return out;
    if (info->subtitle)
        out += write_styled_paragraph(*info->subtitle, p.cover_subtitle,
                                      R"(<w:spacing w:after="600" w:line="360" w:lineRule="auto"/>)");
    for (const auto& [label, value] : info->entries) {
        // Removes trailing colons of either width, one byte or three, so that "作者:" and "作者：" both
        // print with a single full-width colon.
        std::string_view l = label;
        while (l.ends_with(":") || l.ends_with("：")) l.remove_suffix(l.ends_with(":") ? 1 : std::string_view("：").size());
        out += write_styled_paragraph(plain_runs(std::string(l) + "："), p.cover_metadata_label,
                                      R"(<w:spacing w:after="0" w:line="300" w:lineRule="auto"/>)");
        out += write_styled_paragraph(value, p.cover_metadata_value,
                                      R"(<w:spacing w:after="80" w:line="300" w:lineRule="auto"/>)");
    }
    return out;
}

std::string toc_block_xml(const PresentationStyle& p) {
    // A copy of the label style, so the size and alignment set here do not reach the cover.
    PresentationTextStyle heading = p.cover_metadata_label;
    heading.half_point = 30;
    heading.alignment = Alignment::Center;
    std::string out = write_styled_paragraph(
        plain_runs("目\u3000\u3000录"), heading,
        R"(<w:spacing w:before="480" w:after="200" w:line="400" w:lineRule="auto"/><w:keepNext/><w:keepLines/>)");
    out += write_styled_paragraph(plain_runs("打开文档后如页码未刷新，请右键目录选择『更新域』"), p.caption,
                                  R"(<w:spacing w:after="160" w:line="280" w:lineRule="auto"/>)");
    const PresentationTextStyle& s = p.toc_placeholder;
    // The field is marked dirty, which asks Word to build the contents when the document opens;
    // until then it shows the text between "separate" and "end". The entries come from heading
    // levels, which relies on the Heading styles that write_paragraph sets in a presentation.
    out += fmt::format(
        R"(<w:p><w:pPr><w:spacing w:after="120"/><w:jc w:val="{}"/></w:pPr><w:r><w:fldChar w:fldCharType="begin" w:dirty="true"/></w:r>)"
        R"(<w:r><w:instrText xml:space="preserve"> TOC \o &quot;{}-{}&quot; \h \z \u </w:instrText></w:r>)"
        R"(<w:r><w:fldChar w:fldCharType="separate"/></w:r><w:r><w:rPr><w:rFonts w:ascii="{}" w:eastAsia="{}"/>{})"
        R"(<w:color w:val="{}"/><w:sz w:val="{}"/><w:szCs w:val="{}"/></w:rPr><w:t>目录将在打开文档后更新</w:t></w:r>)"
        R"(<w:r><w:fldChar w:fldCharType="end"/></w:r></w:p>)",
        alignment_value(s.alignment), p.toc_from_level, p.toc_to_level, escape_xml_text(s.ascii),
        escape_xml_text(s.east_asia), s.bold ? "<w:b/><w:bCs/>" : "", escape_xml_text(s.color), s.half_point,
        s.half_point);
    return out;
}

std::string quote_box(const DocxBlock& b, const PresentationStyle& p) {
    const PresentationTextStyle& style = b.label_first ? p.quote_label : p.quote_body;
    // A label is set in by half as much as the text it introduces: 420 becomes 210.
    const std::uint32_t left = b.label_first ? p.quote_left_indent >> 1 : p.quote_left_indent;
    // Aligned as the chosen style (left in the built-in presentation).
    std::string out = fmt::format(
        R"(<w:p><w:pPr><w:spacing w:before="40" w:after="200" w:line="{}" w:lineRule="auto"/><w:ind w:left="{}" w:right="{}"/>)"
        R"(<w:jc w:val="{}"/><w:pBdr>{}</w:pBdr><w:shd w:val="clear" w:color="auto" w:fill="{}"/></w:pPr>)",
        p.quote_line_spacing, left, p.quote_right_indent, alignment_value(style.alignment),
        border_elements(p.quote_border_sides, p.quote_border_val, p.quote_border_width, p.quote_border_color),
        escape_xml_text(p.quote_fill));
    for (const DocxRun& r : b.runs) out += write_styled_run(r, style);
    out += "</w:p>";
    return out;
}

}  // namespace

// Writes one paragraph: style, spacing, keep rules, indent and alignment, then the runs. The
// placement matters only for the closing lines of a document, and the presentation may be null.
std::string write_paragraph(ParagraphRole role, const std::vector<DocxRun>& runs, std::uint8_t level,
                            WordLayout layout, const WordTemplate& t, TailPlacement placement,
                            const PresentationStyle* p) {
    const ParagraphSpacing& s = t.spacing(role);
    const LineSpacing line = role == ParagraphRole::Body ? t.body_line_spacing : s.line;
    const bool presentation = layout == WordLayout::Presentation;
    // A presentation heading keeps with the next paragraph and keeps its
    // lines as the presentation's pagination says (the built-in one: always),
    // as its style in the style sheet does.
    const bool presentation_heading = presentation && is_heading(role);
    // Meaningful for headings only: Heading1 gives 0, while the title would wrap round to a huge
    // number. The two lines below use it only behind the heading test.
    const std::size_t level_index = static_cast<std::size_t>(role) - 1;
    const bool keep_next = presentation_heading ? (p ? p->heading_keep_next[level_index] : true) : s.keep_next;
    const bool keep_lines = presentation_heading && (p ? p->heading_keep_lines[level_index] : true);
    std::string out = "<w:p><w:pPr>";
    // The contents field collects its entries by this style, so a heading without it would not be
    // listed.
    if (presentation_heading) out += fmt::format(R"(<w:pStyle w:val="Heading{}"/>)", static_cast<int>(role));
    if (s.before != 0 || s.after != 0)
        out += fmt::format(R"(<w:spacing w:before="{}" w:after="{}" {}/>)", s.before, s.after, line_spacing_attributes(line));
    else
        out += fmt::format(R"(<w:spacing {}/>)", line_spacing_attributes(line));
    if (keep_next) out += "<w:keepNext/>";
    if (keep_lines) out += "<w:keepLines/>";
    const std::uint32_t chars = t.first_line_indent_chars;
    // The first case that fits sets the indent, and addressee and title get none. For lists, level
    // 1 gives a left indent of 700 and level 2 gives 1120, with the marker hanging 280 to the left
    // of the text.
    if (level > 0) {
        out += fmt::format(R"(<w:ind w:left="{}" w:hanging="280"/>)", 420 * static_cast<std::uint32_t>(level) + 280);
    } else if (placement == TailPlacement::Addressee) {
    } else if (placement == TailPlacement::Signature) {
        // Pushes a signature 35 characters to the right. The first value is in hundredths of a
        // character and the second is the same distance in twips: at 24 half points a character is
        // 240 twips wide, and 24 * 350 is 8400, or 35 * 240.
        out += fmt::format(R"(<w:ind w:firstLineChars="3500" w:firstLine="{}"/>)",
                           static_cast<std::uint32_t>(t.role(ParagraphRole::Body).half_point) * 350);
    } else if (role == ParagraphRole::Title) {
    } else if (role == ParagraphRole::Body && presentation) {
        // Ten twips per half point give the width of one character: two characters at size 24 make
        // 480.
        const std::uint32_t v = t.role(ParagraphRole::Body).half_point * chars * 10;
        if (v > 0) out += fmt::format(R"(<w:ind w:firstLine="{}"/>)", v);
    } else if (chars > 0) {
        const std::uint32_t size = t.role(role).half_point;
        // One way uses a fixed 280 twips per character, the width at 14 pt, so two characters give
        // 560. The other follows the size of the role.
        if (presentation || !t.indent_first_line_by_role_size) out += fmt::format(R"(<w:ind w:firstLine="{}"/>)", chars * 280);
        else if (size > 0) out += fmt::format(R"(<w:ind w:firstLine="{}"/>)", chars * size * 10);
    }
    // A date line goes to the right whatever the alignment of the body text is.
    const std::string_view align = placement == TailPlacement::Date ? "right"
                                   : role == ParagraphRole::Body    ? alignment_value(t.body_alignment)
                                                                    : alignment_value(t.role(role).alignment);
    out += fmt::format(R"(<w:jc w:val="{}"/></w:pPr>)", align);
    for (const DocxRun& r : runs) out += write_run(r, role, layout, t, p);
    out += "</w:p>";
    return out;
}

// Runs the whole export and returns the document XML with its footnotes, plus the comments part if
// review options were given. The options, the presentation style and the picture may be null. The
// figures are matched by name with the images in the Markdown.
DocumentBody build_document_xml(std::string_view title, std::string_view markdown, WordLayout layout,
                                const WordTemplate& t, std::optional<std::string_view> header_rel_id,
                                std::optional<std::string_view> footer_rel_id, const DocxImage* picture,
                                std::optional<std::string_view> picture_rel_id,
                                const critic_markup::ReviewMarkOptions* review_options,
                                const PresentationStyle* presentation_style, const std::vector<DocxImage>& figures) {
    const bool presentation_layout = layout == WordLayout::Presentation;
    // Held by value, since the built-in style arrives as a temporary and the code below points to
    // this object until the end.
    const PresentationStyle presentation = !presentation_layout ? PresentationStyle{}
                                           : presentation_style ? *presentation_style
                                                                : builtin_presentation_style();
    std::optional<critic_markup::MarkedText> marked;
    if (review_options) marked = critic_markup::parse_critic_markup(markdown, *review_options);
    std::vector<std::string> figure_names;
    for (const DocxImage& figure : figures) figure_names.push_back(figure.name);
    // With review marks in play, the marked text is parsed in place of the original, so that the
    // splitting step finds its marks in the runs.
    MarkdownBlocks parsed =
        parse_markdown_docx_blocks(marked ? std::string_view(marked->text) : markdown, layout, figure_names);
    std::vector<DocxBlock>& blocks = parsed.blocks;
    DocumentBody body;
    body.footnotes = number_footnotes(blocks, parsed.footnotes);
    if (marked) apply_review_marks_to_blocks(blocks, body.footnotes, marked->state);

    if (presentation_layout) {
        for (DocxBlock& b : blocks) {
            if (b.kind != Kind::Paragraph || b.runs.empty()) continue;
            std::string_view first = b.runs.front().text;
            while (first.ends_with(' ')) first.remove_suffix(1);
            while (first.ends_with('.')) first.remove_suffix(1);
            if (first.empty() || first.find_first_not_of("0123456789") != std::string_view::npos) continue;
            // List levels count from 1 and the templates from 0. Paragraphs outside a list use
            // template 0 as well.
            const std::uint8_t index = b.level == 0 ? 0 : static_cast<std::uint8_t>(b.level - 1);
            // The view first points into the text being replaced. The new string is complete
            // before it is assigned, so the view is still valid when it is read.
            if (const NumberingLevel* level = find_numbering_template(presentation, index))
                b.runs.front().text = render_numbering_template(level->prefix_template, b.list_path, first);
        }
    }

    const std::string_view trimmed_title = core::trim(title);
    bool title_from_heading = false;
    auto leading_heading = [&] {
        return !blocks.empty() && blocks.front().kind == Kind::Paragraph && blocks.front().role == ParagraphRole::Heading1;
    };
    // Here the document's own first heading becomes the title, and the title passed in is not
    // printed. In all other cases a first heading equal to the title is removed, so that it does
    // not appear twice.
    if (!presentation_layout && t.promote_leading_heading_to_title) {
        if (leading_heading()) {
            blocks.front().role = ParagraphRole::Title;
            title_from_heading = true;
        }
    } else if (leading_heading()) {
        const std::string first = plain_text(blocks.front().runs);
        if (!core::trim(first).empty() && core::trim(first) == trimmed_title) blocks.erase(blocks.begin());
    }

    std::optional<DocumentInfo> info;
    std::vector<TailPlacement> placements;
    if (presentation_layout) {
        // Comes after the removal of the repeated title, since the information table is recognised
        // only as the very first block.
        info = extract_document_info(blocks);
        // A contents heading typed in the text is dropped, because the heading of the generated
        // contents is written by toc_block_xml.
        std::erase_if(blocks, [](const DocxBlock& b) {
            return b.kind == Kind::Paragraph && is_heading(b.role) && core::trim(plain_text(b.runs)) == "目录";
        });
    } else {
        // The merge removes blocks, so it must come before the placements, which go by index.
        if (t.merge_leading_summary_phrase) merge_summary_lead_in(blocks);
        if (t.court_closing_layout) placements = layout_closing_block(blocks);
    }
    // Counted after the passes above, so a title that was removed or promoted does not count
    // towards the contents.
    const auto heading1_count = std::count_if(blocks.begin(), blocks.end(), [](const DocxBlock& b) {
        return b.kind == Kind::Paragraph && b.role == ParagraphRole::Heading1;
    });

    // The body is written straight into the part, sized up front for about
    // six bytes of XML per byte of Markdown, so it is neither regrown nor
    // copied at the end.
    std::string& xml = body.document_xml;
    xml.reserve(markdown.size() * 6 + 4096);
    xml = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
    xml.append(kDocumentRoot).append("<w:body>");
    if (!presentation_layout) {
        if (!title_from_heading && !trimmed_title.empty())
            xml += write_paragraph(ParagraphRole::Title, plain_runs(trimmed_title), 0, layout, t, TailPlacement::Default);
    } else {
        const PresentationStyle& p = presentation;
        // With two top headings there is no table of contents; with three there is, if the style
        // allows it.
        const bool toc_due = p.toc_enabled && heading1_count >= 3;
        if (p.cover_enabled) {
            xml += write_cover(title, info, p);
            // With three sections, cover, contents and body are each set apart by a section break.
            // With two, the contents follow the cover after a page break and only the body starts
            // a section. With one there is no section break at all.
            if (toc_due && p.section_count == 3) xml += section_break_paragraph(t) + toc_block_xml(p);
            else if (toc_due) xml += std::string(kPageBreak) + toc_block_xml(p);
            if (p.section_count != 1) xml += section_break_paragraph(t);
        } else {
            // Only a learned presentation turns the cover off: the title
            // opens the first page, the contents follow on a page of their own.
            if (!trimmed_title.empty())
                xml += write_styled_paragraph(plain_runs(trimmed_title), p.title,
                                              R"(<w:spacing w:after="360" w:line="360" w:lineRule="auto"/>)");
            if (toc_due) xml += std::string(kPageBreak) + toc_block_xml(p);
            if (p.section_count == 2) xml += section_break_paragraph(t);
        }
    }
    // Placed after the title and before the first block, and only if the relationship it refers to
    // is given as well.
    if (picture && picture_rel_id) xml += image_paragraph(*picture_rel_id, picture->width, picture->height);

    bool previous_table = false;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const DocxBlock& b = blocks[i];
        switch (b.kind) {
            case Kind::Paragraph: {
                // A paragraph right after a table counts as its caption if all its runs are
                // italic. One upright run is enough to make it normal text.
                const bool caption = previous_table && presentation_layout && b.role == ParagraphRole::Body &&
                                     !b.runs.empty() &&
                                     std::all_of(b.runs.begin(), b.runs.end(), [](const DocxRun& r) { return r.italic; });
                if (caption) {
                    xml += write_styled_paragraph(
                        b.runs, presentation.caption,
                        R"(<w:pStyle w:val="Caption"/><w:spacing w:before="80" w:after="160" w:line="280" w:lineRule="auto"/>)");
                } else {
                    xml += write_paragraph(b.role, b.runs, b.level, layout, t,
                                           i < placements.size() ? placements[i] : TailPlacement::Default,
                                           presentation_layout ? &presentation : nullptr);
                }
                break;
            }
            case Kind::QuoteParagraph:
                xml += presentation_layout ? quote_box(b, presentation)
                                           : write_paragraph(ParagraphRole::Body, b.runs, 0, layout, t, TailPlacement::Default);
                break;
            case Kind::Table:
                xml += write_table(b.rows, layout, t, presentation_layout ? &presentation : nullptr);
                break;
            case Kind::CodeBlock: xml += code_block_paragraph(b.text); break;
            case Kind::Rule: xml += rule_paragraph(); break;
            case Kind::Picture: {
                // Always found, because the parser makes a picture block only for a name in this
                // list. If a name occurs twice, the first figure is used.
                const auto found = std::find(figure_names.begin(), figure_names.end(), b.text);
                const std::size_t k = std::size_t(found - figure_names.begin());
                const DocxImage& figure = figures[k];
                // At its own size, narrowed to the text width of an A4 page.
                constexpr std::uint32_t kTextWidthPx = 600;
                std::uint32_t w = figure.width, h = figure.height;
                if (w > kTextWidthPx) {
                    // Keeps the proportions: 1200 by 900 becomes 600 by 450. The height is worked
                    // out first, because it needs the old width, and in 64 bits so that the
                    // product cannot overflow.
                    h = std::uint32_t(std::uint64_t{h} * kTextWidthPx / w);
                    w = kTextWidthPx;
                }
                // A very wide and flat figure could shrink to height 0, so at least one pixel is
                // kept.
                xml += image_paragraph(figure_rel_id(k), w, std::max<std::uint32_t>(h, 1), std::uint32_t(k + 2));
                break;
            }
        }
        previous_table = b.kind == Kind::Table;
    }
    // Word expects a paragraph after a table that ends the body, so an empty one is added.
    if (previous_table) xml += "<w:p/>";
    // The section properties of the last section must be the final element of the body.
    xml += section_properties_xml(t, header_rel_id, footer_rel_id);
    xml.append("</w:body></w:document>");
    // The comments part is written once the passes above have moved, joined
    // or dropped blocks, from the anchors they left.
    if (marked) {
        settle_comment_anchors(xml, marked->state);
        body.comments_xml = critic_markup::write_comments_part(marked->state);
    }
    return body;
}

}  // namespace qm::exports
