// The body of the designed Typst source: IR blocks under the drafting
// conventions of Chinese legal documents (party lines, the closing after 此致,
// signature blocks, captions, numbered headings, callouts, label/value and
// risk-coloured tables, figures).
#include <algorithm>
#include <cmath>

#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "documents/export_design/conventions.h"
#include "documents/export_design/pictures.h"
#include "documents/export_design/typst_writer.h"

namespace qm::export_design {

namespace {

// Turns a parsed document into Typst markup. write_typst_blocks walks the blocks by index and
// hands each kind to its own writer, and a writer that consumes following blocks, such as a
// closing or a table with its source note, moves the index past them. Quotes and list items come
// back into the same function through one_block. Two counters on the context tie the nested calls
// together: nesting_depth keeps automatic signature lines to the outermost call, and box_depth
// stops page breaks inside containers. Style names missing from the design mostly fall back to 正文.
std::string pt(double v) { return typst_number(v) + "pt"; }
std::string mm(double v) { return typst_number(v) + "mm"; }

// The result is an owned string, because the trimmed text is copied before the plain text it was
// cut from goes away.
std::string trimmed_plain(const IrInlines& inlines) {
    return std::string(core::trim_unicode_whitespace(inline_plain_text(inlines)));
}

// Gives null both past the end and for a block of another kind, so callers can look ahead at k + 1
// without a bounds check of their own.
const IrParagraph* paragraph_at(const IrBlocks& blocks, size_t k) {
    return k < blocks.size() ? std::get_if<IrParagraph>(&blocks[k].value) : nullptr;
}

IrInlines text_inlines(std::string_view text) { return IrInlines{IrInline{IrText{std::string(text)}}}; }

// A block inside a list item or a quotation: written alone, without title or
// signature lines of its own.
std::string one_block(const TypstWriterContext& context, const IrBlock& block) {
    // The raised depth keeps the inner call from adding automatic signature lines, and the true
    // argument keeps it from writing a title. Both belong once to the document, not to each nested
    // block. The counter must drop again before returning, or the outermost call would skip its
    // signature lines too.
    ++context.nesting_depth;
    std::string out = write_typst_blocks(context, IrBlocks{block}, true);
    --context.nesting_depth;
    return out;
}

// Marks the text written while it lives as standing inside a box.
struct InBox {
    // A counter rather than a flag, so that leaving an inner box, such as a list inside a callout,
    // does not mark the outer box as closed.
    explicit InBox(const TypstWriterContext& c) : context(c) { ++context.box_depth; }
    ~InBox() { --context.box_depth; }
    // A copy would lower the counter a second time without having raised it, so copying is ruled
    // out.
    InBox(const InBox&) = delete;
    InBox& operator=(const InBox&) = delete;
    const TypstWriterContext& context;
};

// Typst rejects a page break inside a container, so the style's request is ignored while any InBox
// is alive. The weak form does nothing when the page is still empty, which avoids a blank page
// before the first heading.
std::string page_break(const TypstWriterContext& context, const StyleSpec& style) {
    return style.page_break_before && context.box_depth == 0 ? "#pagebreak(weak: true)\n" : "";
}

// The fallback name is returned without checking that the design defines it.
std::string or_body(const DesignSpec& d, std::string_view name) {
    return d.style(name) ? std::string(name) : std::string("正文");
}

// A heading ends up in one of three forms: a body paragraph when its numbering demotes it, a level
// 1 heading with its number set apart, or a plain heading of its level.
std::string write_heading(const TypstWriterContext& context, const IrHeading& h) {
    const DesignSpec& d = context.design;
    const HeadingNumbering numbering = heading_numbering_level(d, h.level, h.text);
    // A demoted heading keeps its inline emphasis but gets no heading element, so it does not show
    // up in a Typst outline.
    if (numbering.demote) return write_typst_paragraph(context, "正文", h.inlines, false);
    const uint8_t level = numbering.level;
    // Each level other than 1 and 2 shares the 标题 3 style, while the emitted heading element still
    // carries the real level number.
    std::string name = level == 1 ? "标题 1" : level == 2 ? "标题 2" : "标题 3";
    if (!d.style(name)) name = "正文";
    // The number is split off only when the design has an h1_num font. A title without a leading
    // number falls through to the general form below.
    if (level == 1 && d.font("h1_num")) {
        if (auto split = split_leading_number(h.text)) {
            const StyleSpec& style = typst_style_or_default(d, "标题 1");
            std::string out = page_break(context, style);
            // Negative spacing in the design counts as zero here, so a heading is never pulled up
            // over the block before it.
            out += typst_vspace(std::max(style.space_before_pt, 0.0));
            // The surrounding content block limits the set rules to this heading. Without it they
            // would go on styling the text that follows.
            out += "#[\n" + typst_style_set_rules(context, "标题 1", false) +
                   "#heading(level: 1, outlined: true)[" + typst_markup_string(split->first) + "#h(0.6em)" +
                   typst_markup_string(split->second) + "]\n]\n";
            out += typst_vspace(std::max(style.space_after_pt, 0.0));
            return out;
        }
    }
    const StyleSpec& style = typst_style_or_default(d, name);
    std::string out = page_break(context, style);
    out += typst_vspace(std::max(style.space_before_pt, 0.0));
    // Emphasis inside a heading is not kept: the heading rule styles it whole.
    out += "#[\n" + typst_style_set_rules(context, name, false) + "#heading(level: " + std::to_string(level) +
           ", outlined: true)[" + typst_markup_string(inline_plain_text(h.inlines)) + "]\n]\n";
    out += typst_vspace(std::max(style.space_after_pt, 0.0));
    return out;
}

// The from index lets the caller leave out a first paragraph it has already written as the label
// line. Paragraphs are written directly in body_style, since going through one_block would pick a
// style from their text instead.
std::string quote_children(const TypstWriterContext& context, const IrBlocks& children, size_t from,
                           const std::string& body_style) {
    std::string out;
    for (size_t k = from; k < children.size(); ++k) {
        const IrBlock& b = children[k];
        if (const auto* p = std::get_if<IrParagraph>(&b.value)) out += write_typst_paragraph(context, body_style, p->inlines, false);
        else if (const auto* l = std::get_if<IrList>(&b.value)) out += write_typst_list(context, l->ordered, l->start, l->items);
        else out += one_block(context, b);
    }
    return out;
}

// A label the design knows gives a callout. Otherwise the quote goes into the design's quote box,
// or is written as unboxed paragraphs when the design has no such box.
std::string write_quote(const TypstWriterContext& context, const IrQuote& quote) {
    const DesignSpec& d = context.design;
    if (quote.label) {
        if (auto spec = callout_spec_for_label(d, *quote.label)) {
            // Has to live until the children are written, because a heading among them checks
            // box_depth before asking for a page break.
            const InBox boxed(context);
            const std::string& label = *quote.label;
            const auto [label_style, body_style_name] = block_label_styles(d, label);
            const std::string body_style = or_body(d, body_style_name);
            std::string content;
            size_t from = 0;
            // Keeps the label from appearing twice. With label 提示, a first paragraph 提示：注意期限
            // becomes the label line itself and is skipped below. A paragraph that is just 提示, or
            // is empty, is replaced by the label. With 注意期限 alone, the label is written first and
            // from stays 0, so the paragraph follows as body text.
            if (const IrParagraph* first = paragraph_at(quote.blocks, 0)) {
                const std::string p = trimmed_plain(first->inlines);
                if (p.find(label) != std::string::npos && p != label) {
                    content = write_typst_paragraph(context, label_style, first->inlines, false);
                    from = 1;
                } else {
                    content = write_typst_text_paragraph(context, label_style, label);
                    from = (p != label && !p.empty()) ? 0 : 1;
                }
            } else {
                // With no leading paragraph, from stays 0 and every child is kept. An empty quote
                // still gives a callout holding its label.
                content = write_typst_text_paragraph(context, label_style, label);
            }
            content += quote_children(context, quote.blocks, from, body_style);
            return write_typst_callout(context, *spec, content);
        }
    }
    if (!d.blocks.quote) return quote_children(context, quote.blocks, 0, or_body(d, "法条引用"));
    const InBox boxed(context);
    std::string content;
    for (size_t k = 0; k < quote.blocks.size(); ++k) {
        const IrBlock& b = quote.blocks[k];
        const auto* p = std::get_if<IrParagraph>(&b.value);
        if (!p) {
            content += one_block(context, b);
            continue;
        }
        const std::string text = trimmed_plain(p->inlines);
        std::string style;
        // Only the first block can be the source line of a quoted law, and only if it reads as a
        // book title or is wholly bold. Later bold paragraphs stay in the text style.
        if (k == 0 && (is_book_title_line(text) || is_bold_only_paragraph(b)) && d.style("法条出处")) style = "法条出处";
        else if (d.style("法条正文")) style = "法条正文";
        else style = or_body(d, "法条引用");
        content += write_typst_paragraph(context, style, p->inlines, false);
    }
    return write_typst_callout(context, *d.blocks.quote, content);
}

// The header counts as the first label and value pair, not as column titles. Rows with fewer than
// two cells are left out, and cells after the second are ignored.
std::string label_value_table(const TypstWriterContext& context, const IrTable& table) {
    const DesignSpec& d = context.design;
    // Holds pointers into the table rather than copies, so the pairs are valid only while the
    // caller's table is.
    std::vector<std::pair<const IrInlines*, const IrInlines*>> pairs;
    if (table.header.size() >= 2) pairs.emplace_back(&table.header[0], &table.header[1]);
    for (const auto& row : table.rows)
        if (row.size() >= 2) pairs.emplace_back(&row[0], &row[1]);
    const double label_mm = d.blocks.table.label_width_mm > 0 ? d.blocks.table.label_width_mm : 18;
    const std::string value_style = d.style("信息值") ? "信息值" : "正文";
    // The label column has a fixed width, 18 mm unless the design sets one, and the value column
    // takes the rest of the line.
    std::string out = "#table(columns: (" + mm(label_mm) +
                      ", 1fr), stroke: none, inset: (x: 2pt, y: 3pt), align: (left, left),\n";
    for (const auto& [label, value] : pairs)
        out += "  [" + typst_styled_text(context, "信息标签", *label) + "], [" +
               typst_styled_text(context, value_style, *value) + "],\n";
    out += ")\n";
    // An empty block with only a bottom stroke draws the closing rule, and only for designs that
    // define one.
    if (const auto& rule = d.blocks.meta_rule)
        out += "#block(width: 100%, above: 4pt, below: 8pt, stroke: (bottom: " + pt(rule->pt) + " + " +
               typst_color(d, rule->color) + "))[]\n";
    return out;
}

}  // namespace

std::string write_typst_signature_line(const TypstWriterContext& context, const IrInlines& inlines, bool first) {
    // Works on a copy of the style, so the spacing change below does not reach the design or later
    // paragraphs.
    StyleSpec style = typst_style_or_default(context.design, "签章");
    // The first line keeps the design's space, which sets the signature apart from the text. The
    // following lines stand 6 pt apart.
    if (!first) style.space_before_pt = 6;
    return typst_paragraph_markup(context, inlines, style, false);
}

// Writes what follows 此致 and returns the index of the first block it did not use, where the caller
// must resume. Called with from = 5, a recipient at 5 and signature lines at 6 and 7, it returns
// 8.
size_t write_typst_closing(const TypstWriterContext& context, const IrBlocks& blocks, size_t from, std::string& out) {
    const DesignSpec& d = context.design;
    size_t k = from;
    // The first paragraph is taken as the recipient whatever it says, unless it is a date, which
    // shows that the recipient was left out.
    if (const IrParagraph* p = paragraph_at(blocks, k)) {
        const std::string style = is_date_line(trimmed_plain(p->inlines)) ? "落款"
                                  : d.style("受文机关")                   ? "受文机关"
                                                                          : "落款";
        out += write_typst_paragraph(context, style, p->inlines, false);
        ++k;
    }
    // Stops at the first block that is not a paragraph or does not read as a signature line, so
    // ordinary text after the closing goes back to the main loop.
    while (const IrParagraph* p = paragraph_at(blocks, k)) {
        if (!is_signature_line(trimmed_plain(p->inlines))) break;
        out += write_typst_paragraph(context, "落款", p->inlines, false);
        ++k;
    }
    return k;
}

std::string write_typst_list(const TypstWriterContext& context, bool ordered, uint64_t start,
                             const std::vector<IrBlocks>& items) {
    const std::string name = or_body(context.design, "列表");
    const StyleSpec& style = typst_style_or_default(context.design, name);
    std::string out = typst_vspace(style.space_before_pt) + "#block(breakable: true)[\n" +
                      typst_style_set_rules(context, name, true);
    // The start number applies to ordered lists only; for a bullet list the argument is ignored.
    out += ordered ? "#enum(start: " + std::to_string(start) + ",\n" : std::string("#list(\n");
    // The items stand inside a Typst block, so headings in them must not ask for a page break.
    const InBox boxed(context);
    for (const IrBlocks& item : items) {
        std::string content;
        for (size_t k = 0; k < item.size(); ++k) {
            const IrBlock& b = item[k];
            if (const auto* p = std::get_if<IrParagraph>(&b.value)) {
                // Inline markup carries no paragraph ending of its own here, so without the break
                // two paragraphs of one item would run together.
                if (k > 0) content += "#parbreak()";
                content += typst_inline_markup(p->inlines, false, false);
            } else if (const auto* l = std::get_if<IrList>(&b.value)) {
                content += write_typst_list(context, l->ordered, l->start, l->items);
            } else {
                content += one_block(context, b);
            }
        }
        if (item.empty()) content = "[]";
        out += "  [" + content + "],\n";
    }
    return out + ")\n]\n" + typst_vspace(style.space_after_pt);
}

std::string write_typst_callout(const TypstWriterContext& context, const CalloutBlockSpec& spec,
                                std::string_view content) {
    const DesignSpec& d = context.design;
    const double pad = spec.pad_pt > 0 ? spec.pad_pt : 8;
    double outset = 0;
    // Widens the painted box to the left by a number of body characters without moving its
    // content: 2 characters at 12 pt give an outset of 24 pt. 12 pt is also assumed when the
    // design has no 正文 style.
    if (spec.indent_chars > 0) {
        const StyleSpec* body = d.style("正文");
        outset = spec.indent_chars * (body ? body->size_pt : 12);
    }
    const std::string fill = spec.fill.empty() ? std::string("none") : typst_color(d, spec.fill);
    // An empty colour name means the design's rule colour, while an empty fill means no fill at
    // all.
    const auto colour = [&](const std::string& c) {
        return typst_color(d, c.empty() ? std::string_view("rule") : std::string_view(c));
    };
    std::string stroke = "none";
    // A top_bar callout whose top border is zero still gets a left border if one is set. With
    // neither, the box has no stroke.
    if (spec.kind == "top_bar" && spec.top_border_pt > 0)
        stroke = "(top: " + pt(spec.top_border_pt) + " + " + colour(spec.top_border_color) + ", rest: none)";
    else if (spec.left_border_pt > 0)
        stroke = "(left: " + pt(spec.left_border_pt) + " + " + colour(spec.left_border_color) + ", rest: none)";
    return "#block(width: 100%, breakable: true, inset: " + pt(pad) + ", fill: " + fill + ", stroke: " + stroke +
           ", outset: (left: " + pt(outset) + ", rest: 0pt))[\n#set par(first-line-indent: 0pt)\n" +
           std::string(content) + "]\n";
}

std::string write_typst_table(const TypstWriterContext& context, const IrTable& table) {
    const DesignSpec& d = context.design;
    // Small information tables take the other layout only when the design has a 信息标签 style;
    // elsewhere they are drawn as ordinary tables.
    if (d.style("信息标签") && is_label_value_table(table.header, table.rows)) return label_value_table(context, table);
    const TableBlockSpec& spec = d.blocks.table;
    // The header decides the number of columns. At least one is kept, so that an empty header does
    // not lead to a division by zero in the equal widths below.
    const size_t n = std::max<size_t>(table.header.size(), 1);
    // The plain texts serve only to choose alignment, column specs and risk colours. The cells
    // themselves are written from their inlines, with formatting.
    std::vector<std::string> header_texts;
    for (const IrInlines& cell : table.header) header_texts.push_back(inline_plain_text(cell));
    std::vector<std::vector<std::string>> row_texts;
    for (const auto& row : table.rows) {
        std::vector<std::string> texts;
        for (const IrInlines& cell : row) texts.push_back(inline_plain_text(cell));
        row_texts.push_back(std::move(texts));
    }
    std::vector<double> widths(n, 1.0 / double(n));
    std::vector<std::string> aligns(n);
    for (size_t c = 0; c < n; ++c)
        aligns[c] = table_column_alignment(c < header_texts.size() ? std::string_view(header_texts[c]) : "", c, row_texts);
    if (auto columns = find_table_columns(d, header_texts)) {
        // A column spec overrides only what it sets: a zero width or an empty alignment leaves the
        // computed value. The design may list fewer columns than the table has.
        for (size_t c = 0; c < n && c < columns->size(); ++c) {
            if ((*columns)[c].width > 0) widths[c] = (*columns)[c].width;
            if (!(*columns)[c].align.empty()) aligns[c] = (*columns)[c].align;
        }
    }
    std::string column_text;
    for (size_t c = 0; c < n; ++c) {
        if (c) column_text += ", ";
        // Fractions are relative shares, so neither rounding nor a partial override needs
        // correcting. Widths 0.4, 0.25, 0.25 and 0.25 add up to 1.15, and the first column gets
        // about 35% of the table.
        column_text += typst_number(std::round(widths[c] * 1000) / 1000) + "fr";
    }
    const double top = spec.cell_pad_top_pt > 0 ? spec.cell_pad_top_pt : 3;
    const double bottom = spec.cell_pad_bottom_pt > 0 ? spec.cell_pad_bottom_pt : 3;
    const double left = spec.cell_pad_left_pt > 0 ? spec.cell_pad_left_pt : 4;
    const double right = spec.cell_pad_right_pt > 0 ? spec.cell_pad_right_pt : 4;
    const std::string border_colour =
        typst_color(d, spec.border_color.empty() ? std::string_view("table_border") : std::string_view(spec.border_color));
    const std::string row_colour =
        typst_color(d, spec.row_color.empty() ? std::string_view("table_row_line") : std::string_view(spec.row_color));
    const double border = spec.border_pt > 0 ? spec.border_pt : 0.5;
    const double row = spec.row_pt > 0 ? spec.row_pt : 0.5;
    // Stays none for a kind not handled below, giving a table without lines.
    std::string stroke = "none";
    if (spec.kind == "box" || spec.kind == "grid") {
        stroke = pt(border) + " + " + border_colour;
    } else if (spec.kind == "action") {
        // Typst calls this function for each cell position, here to draw just a thin line under
        // every row.
        stroke = "(x, y) => (top: none, left: none, right: none, bottom: " + pt(row) + " + " + row_colour + ")";
    } else if (spec.kind == "three_line") {
        const double outer = spec.outer_pt > 0 ? spec.outer_pt : 1.5;
        const double header_rule = spec.header_bottom_pt > 0 ? spec.header_bottom_pt : 0.75;
        // The header is row 0, so the last data row has y equal to the number of rows. With 5
        // rows, y = 0 gets the heavy top line and the header rule, 1 to 4 get thin lines and 5
        // gets the heavy bottom line. With no data rows the y == 0 test matches first.
        stroke = "(x, y) => {\n    if y == 0 { (top: " + pt(outer) + " + " + border_colour + ", bottom: " +
                 pt(header_rule) + " + " + border_colour + ", rest: none) }\n    else if y == " +
                 std::to_string(table.rows.size()) + " { (bottom: " + pt(outer) + " + " + border_colour +
                 ", rest: none) }\n    else { (bottom: " + pt(row) + " + " + row_colour + ", rest: none) }\n  }";
    }
    const std::string header_fill = spec.header_fill.empty() ? std::string("none") : typst_color(d, spec.header_fill);
    std::string out = "#table(\n  columns: (" + column_text + "),\n  inset: (top: " + pt(top) + ", bottom: " +
                      pt(bottom) + ", left: " + pt(left) + ", right: " + pt(right) + "),\n  stroke: " + stroke + ",\n";
    // Typst repeats a table.header group on each page the table reaches. The three_line kind uses
    // it even when repeat_header is off.
    const bool group = spec.repeat_header || spec.kind == "three_line";
    if (group) out += "  table.header(\n";
    for (const IrInlines& cell : table.header)
        out += "  table.cell(align: center + horizon, breakable: false, fill: " + header_fill + ")[" +
               write_typst_paragraph(context, "表头", cell, true) + "],\n";
    if (group) out += "  ),\n";
    const auto risk_column = find_risk_column(header_texts);
    const std::string risk_style = d.style("风险色块") ? "风险色块" : "单元格";
    for (size_t r = 0; r < table.rows.size(); ++r) {
        const auto& cells = table.rows[r];
        for (size_t c = 0; c < cells.size() && c < n; ++c) {
            std::optional<std::string> role;
            // Only cells in the risk column are looked up, by their trimmed text. One that names
            // no known level yields no role and is drawn as an ordinary cell.
            if (risk_column && c == *risk_column) role = risk_level_style(core::trim_copy(row_texts[r][c]));
            if (role)
                out += "  table.cell(align: center + horizon, breakable: false, fill: " + typst_color(d, *role) +
                       ")[" + write_typst_paragraph(context, risk_style, cells[c], true) + "],\n";
            else
                out += "  table.cell(align: " + typst_align(aligns[c]) + " + horizon, breakable: false)[" +
                       write_typst_paragraph(context, "单元格", cells[c], true) + "],\n";
        }
        // Typst fills the grid cell by cell, so a short row must be padded. With 3 columns and a
        // row of 2 cells, the next row's first cell would otherwise slide up into the gap and
        // shift everything after it.
        for (size_t c = cells.size(); c < n; ++c) out += "  table.cell(breakable: false)[],\n";
    }
    return out + ")\n";
}

std::string write_typst_figure(const TypstWriterContext& context, const IrImage& image) {
    const DesignSpec& d = context.design;
    const FigureSpec& f = d.figure;
    // A style name set in the figure spec counts only if the design really has that style.
    // Otherwise the usual name is tried, then 正文.
    const auto pick = [&](const std::string& own, std::string_view fallback) {
        if (!own.empty() && d.style(own)) return own;
        return d.style(fallback) ? std::string(fallback) : std::string("正文");
    };
    const std::string caption_style = pick(f.caption_style, "图题");
    const std::string note_style = pick(f.note_style, "图注");
    const std::string alt = core::trim_copy(image.alt);
    const auto found = std::find_if(context.images.begin(), context.images.end(),
                                    [&](const TypstImage& i) { return i.source == image.url; });
    // An image without a loaded entry leaves a visible placeholder with its alternative text, so
    // the figure does not vanish silently.
    if (found == context.images.end()) return write_typst_text_paragraph(context, caption_style, "[图：" + alt + "]");
    const size_t k = size_t(found - context.images.begin());
    std::string out;
    if (!alt.empty()) out += write_typst_text_paragraph(context, caption_style, alt);
    const double side = std::max(f.side_margin_mm, 0.0);
    // Page width less both page margins and both side margins: 210 mm with margins of 25 each and
    // a side margin of 10 leaves 140 mm. The floor of 1 keeps the size positive when the margins
    // use up the page.
    const double available =
        std::max(1.0, d.page.width_mm - d.page.margin_left_mm - d.page.margin_right_mm - 2 * side);
    const double mh = f.max_height_frac > 0 ? f.max_height_frac : 0.45;
    // The packing fraction can only lower the limit, and not below 0.15 unless the limit itself is
    // smaller. With a limit of 0.45, a value of 0.05 becomes 0.15 and 0.6 becomes 0.45.
    const double fraction = f.pack_height_frac > 0 ? std::min(mh, std::max(f.pack_height_frac, 0.15)) : mh;
    const double max_height = std::max(1.0, fraction * d.page.height_mm);
    const double ratio = double(found->height_px) / double(found->width_px);
    // Fits the width first and shrinks only if the result is too tall. With 140 mm available and a
    // limit of 133.65 mm, an 800 by 600 image becomes 140 by 105. One of 800 by 1600 would be 280
    // high, so it becomes about 66.8 by 133.65.
    double height = ratio * available, width = available;
    if (height > max_height) {
        height = max_height;
        if (ratio > 0) width = max_height / ratio;
    }
    // Raising a very thin side to 1 mm breaks the proportions of the frame, but the contain fit
    // below keeps the picture itself undistorted.
    width = std::min(available, std::max(1.0, width));
    height = std::min(max_height, std::max(1.0, height));
    out += "#block(width: 100%, breakable: false, above: " + pt(f.image_before_pt) + ", below: " +
           pt(f.image_after_pt) + ", inset: (x: " + mm(side) +
           "))[\n  #set par(leading: 0.5em, first-line-indent: 0pt)\n  #align(center)[#image(\"" +
           typst_image_path(*found, k) + "\", width: " + mm(width) + ", height: " + mm(height) +
           ", fit: \"contain\")]\n]\n";
    std::string note = core::trim_copy(image.title);
    // The design's source text stands in for a missing note, but one that reads as sample text is
    // used only in sample documents.
    if (note.empty() && !f.source_text.empty() && (context.identity.sample || !is_sample_text(f.source_text)))
        note = f.source_text;
    if (!note.empty()) out += write_typst_text_paragraph(context, note_style, note);
    return out;
}

std::string write_typst_blocks(const TypstWriterContext& context, const IrBlocks& blocks, bool title_elsewhere) {
    const DesignSpec& d = context.design;
    std::string out;
    bool after_title = false;
    // A title block in the content takes precedence over the identity title, so the two are never
    // both written.
    const bool has_title_block =
        std::any_of(blocks.begin(), blocks.end(), [](const IrBlock& b) { return std::holds_alternative<IrTitle>(b.value); });
    if (!has_title_block && !title_elsewhere && context.identity.title) {
        const std::string title = core::trim_copy(*context.identity.title);
        if (!title.empty()) {
            out += write_typst_text_paragraph(context, title_style_name(d), title);
            after_title = true;
        }
    }
    const auto signature = trailing_signature_block(d, blocks);
    const bool has_salutation_style = d.style("此致") != nullptr;
    size_t i = 0;
    while (i < blocks.size()) {
        // The trailing signature ends the walk. If a closing has already moved i past its start,
        // this test no longer matches, so those lines are not written a second time.
        if (signature && i == signature->first) {
            bool first = true;
            for (size_t k = signature->first; k < signature->end && k < blocks.size(); ++k)
                if (const IrParagraph* p = paragraph_at(blocks, k)) {
                    out += write_typst_signature_line(context, p->inlines, first);
                    first = false;
                }
            break;
        }
        const IrBlock& block = blocks[i];
        bool title_now = false;
        size_t next = i + 1;
        if (const auto* t = std::get_if<IrTitle>(&block.value)) {
            if (!title_elsewhere) out += write_typst_paragraph(context, title_style_name(d), t->inlines, false);
            // Set even when the title itself is written elsewhere, so the paragraph after it is
            // still treated as following a title.
            title_now = true;
        } else if (const auto* h = std::get_if<IrHeading>(&block.value)) {
            // Closing words may arrive marked as headings. They are written as fixed text in
            // paragraph styles, which keeps them out of the outline, but only for designs with a
            // 此致 style.
            const ClosingKind kind = closing_line_kind(h->text);
            if (kind == ClosingKind::annex && has_salutation_style) {
                out += write_typst_text_paragraph(context, "正文", "附：");
            } else if (kind == ClosingKind::salutation && has_salutation_style) {
                out += write_typst_paragraph(context, "此致", text_inlines("此致"), false);
                next = write_typst_closing(context, blocks, i + 1, out);
            } else {
                out += write_heading(context, *h);
            }
        } else if (const auto* p = std::get_if<IrParagraph>(&block.value)) {
            const std::string t = trimmed_plain(p->inlines);
            const bool table_next = i + 1 < blocks.size() && std::holds_alternative<IrTable>(blocks[i + 1].value);
            if (t == "此致" && has_salutation_style) {
                out += write_typst_paragraph(context, "此致", p->inlines, false);
                next = write_typst_closing(context, blocks, i + 1, out);
            } else if (d.style("表题") && table_next && is_table_caption(t)) {
                out += write_typst_paragraph(context, "表题", p->inlines, true);
            } else {
                std::string style = "正文";
                // Standing right after the title outranks the text of the paragraph: a party line
                // in that place is still set as 元信息 when the design has that style.
                if (after_title && d.style("元信息")) style = "元信息";
                else if (d.style("当事人") && is_party_line(t)) style = "当事人";
                out += write_typst_paragraph(context, style, p->inlines, false);
            }
        } else if (const auto* l = std::get_if<IrList>(&block.value)) {
            out += write_typst_list(context, l->ordered, l->start, l->items);
        } else if (const auto* q = std::get_if<IrQuote>(&block.value)) {
            out += write_quote(context, *q);
        } else if (const auto* table = std::get_if<IrTable>(&block.value)) {
            out += write_typst_table(context, *table);
            // Looks one block ahead for a source line. Skipping to i + 2 keeps the note from
            // appearing again as body text.
            if (const IrParagraph* note = paragraph_at(blocks, i + 1);
                note && d.style("表注") && is_source_line(trimmed_plain(note->inlines))) {
                out += write_typst_paragraph(context, "表注", note->inlines, false);
                next = i + 2;
            }
        } else if (const auto* image = std::get_if<IrImage>(&block.value)) {
            out += write_typst_figure(context, *image);
        } else {
            out += "#block(width: 100%, above: 6pt, below: 6pt, stroke: (bottom: 0.5pt + " + typst_color(d, "rule") +
                   "))[]\n";
        }
        // Holds for one block only, so a second paragraph after the title goes back to the normal
        // style choice.
        after_title = title_now;
        i = next;
    }
    // Runs once, after the whole body. Calls from inside lists and quotes see a raised depth and
    // skip it, or signatures would appear in the middle of the text.
    if (context.nesting_depth == 0) {
        bool first = true;
        for (const std::string& line : auto_signature_lines(d, context.identity, blocks)) {
            out += write_typst_signature_line(context, text_inlines(line), first);
            first = false;
        }
    }
    return out;
}

}  // namespace qm::export_design
