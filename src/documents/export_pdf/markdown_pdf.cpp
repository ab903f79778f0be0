/*
 * Turns Markdown into Typst source and has the engine compile that source to a PDF. The Markdown
 * is parsed twice: once to decide the page orientation, once to build the body. For the body a
 * cmark iterator drives a stack of frames: entering a container pushes a frame, its content
 * gathers there as finished Typst text, and leaving it pops the frame and appends the wrapped text
 * to the parent. Figures are tied to the source by index alone, through a path that the body and
 * the files given to the engine both derive from it.
 */
#include "documents/export_pdf/markdown_pdf.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <optional>

#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "documents/export_pdf/cjk_markdown.h"
#include "documents/export_pdf/typst_text.h"

namespace qm::export_pdf {

namespace {

// Extension nodes such as tables and strikethrough get their type values at run time, when the
// extension is registered, so they cannot be case labels. Callers compare this string for them
// instead.
std::string node_type(cmark_node* node) {
    const char* t = cmark_node_get_type_string(node);
    return t ? t : "";
}

// Null becomes an empty string, since constructing a std::string from a null pointer is undefined.
std::string literal(cmark_node* node) {
    const char* l = cmark_node_get_literal(node);
    return l ? l : "";
}

// At least 1, so that the column list written for Typst has an entry.
int table_columns(cmark_node* table) {
    return std::max(1, int(cmark_gfm_extensions_get_table_columns(table)));
}

// Longest run without white space or wide characters; a wide character is a
// run of 2 by itself.
std::size_t minimal_width(std::string_view text) {
    // Chinese text can break between characters, so a column needs room for just one of them,
    // while a Latin word has to fit whole. "ab 中文cde" gives 2 for "ab", 2 for each wide character
    // and 3 for "cde", so the result is 3.
    std::size_t best = 0, run = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto step = core::decode_utf8_at(text, pos);
        // A step of length 0 still moves one byte on, otherwise the loop would not end.
        pos += step.length ? step.length : 1;
        if (core::is_unicode_whitespace(step.scalar)) {
            run = 0;
        } else if (is_wide_character(step.scalar)) {
            run = 0;
            best = std::max<std::size_t>(best, 2);
        } else {
            best = std::max(best, ++run);
        }
    }
    return best;
}

// The text of a table cell for the width estimate: text and inline code,
// a line break as one space.
void cell_text(cmark_node* node, std::string& out) {
    // Emphasis, links and other containers are entered recursively, so only their text counts and
    // not their markup. Inline HTML has no children and adds nothing.
    for (cmark_node* c = cmark_node_first_child(node); c; c = cmark_node_next(c)) {
        switch (cmark_node_get_type(c)) {
            case CMARK_NODE_TEXT: case CMARK_NODE_CODE: out += literal(c); break;
            case CMARK_NODE_SOFTBREAK: case CMARK_NODE_LINEBREAK: out += ' '; break;
            default: cell_text(c, out);
        }
    }
}

// Measures line by line and stops at the first line over the limit: 88 columns still fit, 89 do
// not. The last line is measured even without a closing newline.
bool code_too_wide(std::string_view code) {
    std::size_t start = 0;
    while (start <= code.size()) {
        const auto nl = code.find('\n', start);
        const auto line = code.substr(start, nl == std::string_view::npos ? code.npos : nl - start);
        if (text_display_width(line) > 88) return true;
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return false;
}

// Adds up, per column, the longest unbreakable run (at least 2) plus 4 for the cell's padding.
// Three columns with runs of 20 give 3 * 24 = 72 and stay portrait; with runs of 21 they give 75
// and turn the page. More than 6 columns decide it without measuring.
bool table_too_wide(cmark_node* table) {
    const int n = table_columns(table);
    if (n > 6) return true;
    std::vector<std::size_t> widths(std::size_t(n), 0);
    for (cmark_node* row = cmark_node_first_child(table); row; row = cmark_node_next(row)) {
        std::size_t index = 0;
        for (cmark_node* cell = cmark_node_first_child(row); cell; cell = cmark_node_next(cell), ++index) {
            std::string text;
            cell_text(cell, text);
            // A row with more cells than the table's column count grows the list instead of
            // writing past its end; the sum below still covers the first n columns only.
            if (index >= widths.size()) widths.resize(index + 1, 0);
            widths[index] = std::max(widths[index], minimal_width(text));
        }
    }
    std::size_t estimate = 0;
    for (int i = 0; i < n; ++i) estimate += std::max<std::size_t>(widths[std::size_t(i)], 2) + 4;
    return estimate > 74;
}

// One open construct and the Typst text gathered inside it so far. Apart from kind and text, the
// fields belong to single kinds: level to Heading, ordered and items to List, url to Link, fill to
// Highlight, figure to Figure, and cells, columns and header_cells to Table.
struct Frame {
    enum Kind { Document, Strong, Emphasis, Strikethrough, Underline, Highlight, Heading, Quote, ListItem, List, Link, Table, Figure };
    Kind kind = Document;
    int level = 1;
    bool ordered = false;
    std::vector<std::string> items;
    std::string url, fill;
    std::vector<std::string> cells;
    int columns = 1;
    std::size_t header_cells = 0;
    std::size_t figure = 0;
    std::string text;
};

// Only the return value matters here; the three locals exist because the call writes the fence's
// details through pointers.
bool is_fenced(cmark_node* node) {
    int length = 0, offset = 0;
    char ch = 0;
    return cmark_node_get_fenced(node, &length, &offset, &ch) != 0;
}

// Meant for one document: run() adds the base frame and does not clear the stack afterwards. The
// figures are held by reference, so the caller's vector must outlive the converter.
class Converter {
public:
    explicit Converter(const std::vector<PlainFigure>& figures) : figures_(figures) {}

    std::string run(cmark_node* root) {
        // The base frame collects the finished document. pop() refuses to remove it, so top() is
        // valid during the whole walk.
        stack_.push_back(Frame{});
        // The iterator reports containers twice, on entry and on exit, but leaves such as text,
        // code and breaks on entry only. That is why leaves are written completely in enter().
        cmark_iter* iter = cmark_iter_new(root);
        cmark_event_type ev;
        while ((ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
            cmark_node* node = cmark_iter_get_node(iter);
            if (ev == CMARK_EVENT_ENTER) enter(node);
            else exit(node);
        }
        cmark_iter_free(iter);
        // Left-over underline or highlight frames fold into their parents as
        // plain content, so no text is lost.
        while (stack_.size() > 1) {
            Frame f = pop();
            top().text += f.text;
        }
        return core::trim_copy(stack_.front().text);
    }

private:
    Frame& top() { return stack_.back(); }
    // With only the base frame left this returns an empty Document frame, which adds no text and
    // fails the callers' checks for a specific kind.
    Frame pop() {
        if (stack_.size() <= 1) return Frame{};
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        return f;
    }
    void push(Frame::Kind kind) {
        Frame f;
        f.kind = kind;
        stack_.push_back(std::move(f));
    }
    // The popped text is already Typst source, so it goes between the brackets without another
    // escape: "#emph" around "a" appends "#emph[a]" to the parent.
    void close_with(std::string_view tag) {
        Frame f = pop();
        top().text += std::string(tag) + "[" + f.text + "]";
    }

    // Leaves append to the top frame at once, containers push a frame that exit() takes off again.
    // Paragraphs, table rows and table cells push nothing; their content lands in the frame
    // already open.
    void enter(cmark_node* node) {
        const std::string type = node_type(node);
        switch (cmark_node_get_type(node)) {
            case CMARK_NODE_TEXT: top().text += escape_typst_text(literal(node)); return;
            // An HTML block is not interpreted; its source is printed as visible text.
            case CMARK_NODE_HTML_BLOCK: top().text += escape_typst_text(literal(node)); return;
            // Code is passed as a string argument, so backticks inside it cannot end the raw text
            // early.
            case CMARK_NODE_CODE: top().text += "#raw(" + typst_string_literal(literal(node)) + ")"; return;
            case CMARK_NODE_SOFTBREAK: return;
            case CMARK_NODE_LINEBREAK: top().text += "#linebreak()"; return;
            case CMARK_NODE_THEMATIC_BREAK:
                top().text += "#line(length: 100%, stroke: 0.5pt + rgb(\"#c8c8c8\"))\n\n";
                return;
            case CMARK_NODE_HEADING: {
                push(Frame::Heading);
                top().level = cmark_node_get_heading_level(node);
                return;
            }
            case CMARK_NODE_BLOCK_QUOTE: push(Frame::Quote); return;
            case CMARK_NODE_LIST:
                push(Frame::List);
                top().ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
                return;
            case CMARK_NODE_ITEM:
                push(Frame::ListItem);
                // A task item has the same node type as a plain item and differs only in its type
                // string. The box goes in first, ahead of the item's own text.
                if (type == "tasklist")
                    top().text += cmark_gfm_extensions_get_tasklist_item_checked(node) ? "☑ " : "☐ ";
                return;
            case CMARK_NODE_EMPH: push(Frame::Emphasis); return;
            case CMARK_NODE_STRONG: push(Frame::Strong); return;
            case CMARK_NODE_LINK: {
                push(Frame::Link);
                const char* url = cmark_node_get_url(node);
                top().url = url ? url : "";
                return;
            }
            case CMARK_NODE_IMAGE: {
                const char* url = cmark_node_get_url(node);
                const std::string_view source = url ? url : "";
                // The destination must equal a figure's name exactly, and the first match wins.
                // Without a match no frame is pushed, so the description, visited next as child
                // nodes, follows the placeholder in the parent: ![猫](a.png "图一") becomes
                // "（图：图一）猫".
                for (std::size_t k = 0; k < figures_.size(); ++k) {
                    if (figures_[k].name != source) continue;
                    // A drawn figure: its description becomes the caption.
                    push(Frame::Figure);
                    top().figure = k;
                    return;
                }
                const char* t = cmark_node_get_title(node);
                const std::string title = core::trim_copy(t ? t : "");
                top().text += title.empty() ? std::string("（图）") : "（图：" + escape_typst_text(title) + "）";
                return;
            }
            case CMARK_NODE_CODE_BLOCK: emit_code(node); return;
            case CMARK_NODE_HTML_INLINE: inline_html(literal(node)); return;
            default: break;
        }
        // Extension nodes fall through the switch to here and are told apart by their type string.
        if (type == "strikethrough") push(Frame::Strikethrough);
        else if (type == "table") {
            push(Frame::Table);
            top().columns = table_columns(node);
        }
    }

    void exit(cmark_node* node) {
        const std::string type = node_type(node);
        switch (cmark_node_get_type(node)) {
            // A blank line ends a paragraph in Typst. Inside quotes and list items it also lands
            // at the end of the text, where trim_copy removes it when the construct closes.
            case CMARK_NODE_PARAGRAPH: top().text += "\n\n"; return;
            case CMARK_NODE_HEADING: {
                Frame f = pop();
                const int level = f.kind == Frame::Heading ? f.level : 1;
                top().text += "#heading(level: " + std::to_string(level) + ")[" + f.text + "]\n\n";
                return;
            }
            case CMARK_NODE_BLOCK_QUOTE: {
                Frame f = pop();
                top().text += "#quote(block: true)[" + core::trim_copy(f.text) + "]\n\n";
                return;
            }
            case CMARK_NODE_ITEM: end_item(); return;
            case CMARK_NODE_LIST: {
                Frame f = pop();
                if (f.kind != Frame::List) return;
                std::string items;
                // Items become content arguments of one call, so a nested list is simply part of
                // its item's text. Items a and b give "#list(", "  [a],", "  [b],", ")" on four
                // lines.
                for (std::size_t i = 0; i < f.items.size(); ++i) {
                    if (i) items += "\n";
                    items += "  [" + core::trim_copy(f.items[i]) + "],";
                }
                top().text += std::string("#") + (f.ordered ? "enum" : "list") + "(\n" + items + "\n)\n\n";
                return;
            }
            case CMARK_NODE_EMPH: close_with("#emph"); return;
            case CMARK_NODE_STRONG: close_with("#strong"); return;
            case CMARK_NODE_LINK: {
                Frame f = pop();
                if (f.kind == Frame::Link) top().text += "#link(" + typst_string_literal(f.url) + ")[" + f.text + "]";
                return;
            }
            case CMARK_NODE_IMAGE:
                // A Figure on top means enter() matched this image; otherwise nothing was pushed
                // and nothing may be popped. The right side of += is evaluated first, so pop() has
                // already run when top() picks the parent.
                if (top().kind == Frame::Figure) top().text += figure_source(pop());
                return;
            default: break;
        }
        if (type == "strikethrough") close_with("#strike");
        else if (type == "table_header") {
            // The header row is left before any body cell is stored, so the cells counted at this
            // point are exactly the header's.
            if (top().kind == Frame::Table) top().header_cells = top().cells.size();
        } else if (type == "table_cell") {
            // Cells share the Table frame's text one after another. It must be emptied here, or
            // the next cell would begin with this one's content.
            std::string text = std::move(top().text);
            top().text.clear();
            if (top().kind == Frame::Table) top().cells.push_back(std::move(text));
        } else if (type == "table") {
            Frame f = pop();
            if (f.kind == Frame::Table) top().text += table_source(f);
        }
    }

    // An item goes to the list's items and not to its text, so that the list can wrap each one
    // separately when it closes.
    void end_item() {
        Frame f = pop();
        if (top().kind == Frame::List) top().items.push_back(std::move(f.text));
    }

    void emit_code(cmark_node* node) {
        const char* info = cmark_node_get_fence_info(node);
        // Only a fenced block can name a language; an indented one takes the form without lang.
        const std::string lang = is_fenced(node) ? core::trim_copy(info ? info : "") : "";
        std::string code = literal(node);
        // The literal ends with the line break before the closing fence, which would print as an
        // empty last line. Just one break is removed, with its carriage return if present, so
        // "x\n\n" keeps its own blank line as "x\n".
        if (!code.empty() && code.back() == '\n') {
            code.pop_back();
            if (!code.empty() && code.back() == '\r') code.pop_back();
        }
        const std::string raw = lang.empty()
                                    ? "#raw(block: true, " + typst_string_literal(code) + ")"
                                    : "#raw(block: true, lang: " + typst_string_literal(lang) + ", " +
                                          typst_string_literal(code) + ")";
        top().text += "#block(width: 100%, inset: 10pt, fill: rgb(\"#f3f4f6\"), radius: 4pt)[\n"
                      "  #set par(first-line-indent: 0em, justify: false)\n  " +
                      raw + "\n]\n\n";
    }

    // Opening and closing tags arrive as separate nodes with the content between them, so the
    // opening tag pushes a frame and the closing tag wraps what has gathered: "<u>a</u>" gives
    // "#underline[a]". A closing tag takes effect only when its own frame is on top. All other
    // tags, including <u> with attributes, are printed as escaped text.
    void inline_html(const std::string& html) {
        const std::string t = core::trim_copy(html);
        if (t == "</mark>" && top().kind == Frame::Highlight) {
            Frame f = pop();
            top().text += "#highlight(fill: " + f.fill + ")[" + f.text + "]";
        } else if ((t == "</u>" || t == "</U>") && top().kind == Frame::Underline) {
            close_with("#underline");
        } else if (t == "<u>" || t == "<U>") {
            push(Frame::Underline);
        } else if (t.size() >= 5 && t != "</mark>" && t.starts_with("<mark")) {
            push(Frame::Highlight);
            // The colour is chosen by searching the whole tag for a class name, in the order
            // green, blue, pink; a tag with none of them gets the last colour.
            top().fill = t.find("hl-green") != std::string::npos  ? "rgb(\"#bbf7d0\")"
                         : t.find("hl-blue") != std::string::npos ? "rgb(\"#a5f3fc\")"
                         : t.find("hl-pink") != std::string::npos ? "rgb(\"#fbcfe8\")"
                                                                  : "rgb(\"#fef08a\")";
        } else {
            top().text += escape_typst_text(html);
        }
    }

    // Typst fills a table from one flat sequence of cells and starts a new row after the given
    // number of columns, so rows need no marks of their own. With 3 columns and 6 cells, 3 go into
    // the header and 3 form one body row.
    static std::string table_source(const Frame& f) {
        std::string out = "#block(breakable: true)[\n#table(\n  columns: (";
        for (int i = 0; i < f.columns; ++i) out += i ? ", 1fr" : "1fr";
        // The comma before the closing bracket keeps a single column an array: "(1fr,)", where
        // "(1fr)" would be just a length in brackets.
        out += ",),\n  inset: 8pt,\n  stroke: 0.4pt + rgb(\"#b0b0b0\"),\n"
               "  fill: (_, row) => if row == 0 { rgb(\"#f4f4f4\") } else { none },\n  align: left + top,\n";
        const std::size_t h = std::min(f.header_cells, f.cells.size());
        // Cells inside table.header are repeated when the table continues on another page; body
        // cells start at h so that the header is not printed twice.
        if (f.header_cells > 0) {
            out += "  table.header(";
            for (std::size_t i = 0; i < h; ++i) out += "[" + core::trim_copy(f.cells[i]) + "], ";
            out += "),\n";
        }
        for (std::size_t i = h; i < f.cells.size(); ++i) out += "  [" + core::trim_copy(f.cells[i]) + "],\n";
        return out + ")\n]\n\n";
    }

    // The picture centred at its own size, or narrowed to the text width.
    std::string figure_source(const Frame& f) const {
        const PlainFigure& figure = figures_[f.figure];
        // An A4 page less two 25.4 mm margins leaves 159.2 mm, about 451pt, so widths below 450
        // fit in portrait. Fractions are cut: 320.7 gives "320pt". An unset width of 0, or 450 and
        // more, takes the full text width.
        const std::string width = figure.width_pt > 0 && figure.width_pt < 450
                                      ? std::to_string(int(figure.width_pt)) + "pt"
                                      : std::string("100%");
        std::string out = "\n\n#block(width: 100%, breakable: false, above: 0.8em, below: 0.8em)[\n"
                          "  #set par(first-line-indent: 0em, justify: false)\n"
                          "  #align(center)[#image(" +
                          typst_string_literal(plain_figure_path(f.figure)) + ", width: " + width + ")]\n";
        // The caption is already converted Typst content, so it is inserted unescaped; an image
        // without a description gets no caption line.
        const std::string caption = core::trim_copy(f.text);
        if (!caption.empty()) out += "  #align(center)[#text(size: 10.5pt)[" + caption + "]]\n";
        return out + "]\n\n";
    }

    const std::vector<PlainFigure>& figures_;
    std::vector<Frame> stack_;
};

}  // namespace

// Counts from 1 in the file name: index 0 is "/fig/1.svg". The #image calls and the files handed
// to the engine must both use this function, or the compiler would not find the picture.
std::string plain_figure_path(std::size_t index) { return "/fig/" + std::to_string(index + 1) + ".svg"; }

// Looks only at code blocks and tables and stops at the first that is too wide. The parsed
// document has to stay alive until the iterator is freed, since the iterator walks its nodes.
bool needs_landscape_page(std::string_view markdown) {
    auto doc = parse_export_markdown(markdown, false);
    cmark_iter* iter = cmark_iter_new(doc.get());
    cmark_event_type ev;
    bool wide = false;
    while (!wide && (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
        if (ev != CMARK_EVENT_ENTER) continue;
        cmark_node* node = cmark_iter_get_node(iter);
        if (cmark_node_get_type(node) == CMARK_NODE_CODE_BLOCK) wide = code_too_wide(literal(node));
        else if (node_type(node) == "table") wide = table_too_wide(node);
    }
    cmark_iter_free(iter);
    return wide;
}

std::string markdown_to_typst_body(std::string_view markdown, const std::vector<PlainFigure>& figures) {
    auto doc = parse_export_markdown(markdown);
    return Converter(figures).run(doc.get());
}

std::string plain_pdf_source(std::string_view title, std::string_view markdown,
                             const std::vector<std::string>& families, const std::vector<PlainFigure>& figures) {
    // One decision for the whole document: a single wide table turns every page.
    const bool landscape = needs_landscape_page(markdown);
    std::string s;
    s += "#set document(title: " + typst_string_literal(title) + ")\n";
    s += "#set page(\n  paper: \"a4\",\n  flipped: " + std::string(landscape ? "true" : "false") +
         ",\n  margin: 25.4mm,\n)\n";
    s += "#set text(\n  font: " + typst_font_tuple(families) +
         ",\n  size: 12pt,\n  fill: rgb(\"#1a1a1a\"),\n  lang: \"zh\",\n  region: \"CN\",\n  hyphenate: false,\n)\n";
    // Typst's set and show rules affect only what follows them, so this block has to stand before
    // the title and the body.
    s += "#set par(justify: true, leading: 0.9em, spacing: 0.6em)\n"
         "#set heading(numbering: none)\n"
         "#show heading: set text(weight: \"bold\")\n"
         "#show heading.where(level: 1): set align(center)\n"
         "#show heading.where(level: 1): set text(size: 17pt)\n"
         "#show heading.where(level: 2): set text(size: 14pt)\n"
         "#show heading.where(level: 3): set text(size: 12.5pt)\n"
         "#show heading: it => {\n  v(0.55em, weak: true)\n  it\n  v(0.25em, weak: true)\n}\n"
         "#show quote: it => {\n  set text(fill: rgb(\"#555555\"))\n  block(\n    width: 100%,\n"
         "    inset: (left: 1em, y: 0.2em),\n    stroke: (left: 3pt + rgb(\"#d0d0d0\")),\n    it.body,\n  )\n}\n"
         "\n";
    s += kTypstCellRunBreaks;
    // The title is styled text and not a heading, so the heading rules above do not touch it,
    // although its 17pt equals a level 1 heading.
    s += "#align(center)[\n  #text(size: 17pt, weight: \"bold\")[" + escape_typst_text(title) + "]\n]\n#v(1.1em)\n\n";
    s += markdown_to_typst_body(markdown, figures) + "\n";
    return s;
}

std::expected<std::string, std::string> export_markdown_pdf(TypstEngine& engine, std::string_view title,
                                                            std::string_view markdown,
                                                            const std::vector<PlainFigure>& figures) {
    // The cheap refusals come first: a blank text is reported before the fonts are asked for, and
    // a failed font library before any source is built.
    if (core::is_blank(markdown)) return std::unexpected(std::string("没有可导出的正文"));
    const auto& library = engine.font_library();
    if (!library) return std::unexpected(library.error());
    std::string shown = core::trim_copy(title);
    // A title of white space alone counts as missing and gets this placeholder, both on the page
    // and in the document's metadata.
    if (shown.empty()) shown = "未命名文稿";
    CompileExtras extras;
    // All figures are handed over in index order, including those the Markdown does not use, so
    // that k here matches the index stored when an image was matched.
    for (std::size_t k = 0; k < figures.size(); ++k) extras.files.emplace_back(plain_figure_path(k), figures[k].svg);
    return engine.compile(plain_pdf_source(shown, markdown, plain_font_families(*library), figures), extras);
}

}  // namespace qm::export_pdf
