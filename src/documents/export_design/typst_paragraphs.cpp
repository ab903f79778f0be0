// Values every part of the designed Typst source is written with, and the
// paragraphs: a style turned into explicit settings next to its content.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "foundation/core/utf8.h"
#include "documents/export_design/conventions.h"
#include "documents/export_design/typst_writer.h"
#include "documents/export_pdf/typst_text.h"

namespace qm::export_design {

namespace {

// Copies the text without the scalars `drop` names; broken UTF-8 is left for
// the string literal to replace.
template <typename Drop>
std::string without_scalars(std::string_view text, Drop drop) {
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        const auto step = core::decode_utf8_at(text, pos);
        // A broken sequence may report length 0. Counting it as one byte keeps the loop moving,
        // since `pos += len` with 0 would never end.
        const size_t len = step.length ? step.length : 1;
        if (!step.valid || !drop(step.scalar)) out.append(text.substr(pos, len));
        pos += len;
    }
    return out;
}

// For strings in code position, such as titles and font names. Tab, line feed and carriage return
// stay; the other C0 controls, DEL and the C1 range up to U+009F go. The markup filter below
// differs at both ends: it keeps U+0080 to U+009F but drops U+FFFE and U+FFFF.
bool dropped_from_quoted(char32_t c) {
    if (c == '\t' || c == '\n' || c == '\r') return false;
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool dropped_from_markup(char32_t c) {
    return c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || c == 0x7F || c == 0xFFFE ||
           c == 0xFFFF;
}

const StyleSpec kDefaultStyle{};

std::string pt(double v) { return typst_number(v) + "pt"; }

std::string weight_text(const StyleSpec& style) { return style.bold ? "\"bold\"" : "\"regular\""; }

std::string style_colour(const TypstWriterContext& context, const StyleSpec& style) {
    return typst_color(context.design, style.color.empty() ? std::string_view("text") : std::string_view(style.color));
}

}  // namespace

std::string typst_number(double value) {
    if (!std::isfinite(value)) return "0";
    // Fixed notation of a double needs at most 309 digits before the point, or some 340 characters
    // for the tiniest fractions, so 512 holds any finite value.
    char buf[512];
    // Without a precision argument `to_chars` picks the shortest digits that read back to the same
    // double, and `fixed` keeps exponents out: 1e-7 becomes "0.0000001".
    const auto done = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (done.ec != std::errc()) return "0";
    return std::string(buf, done.ptr);
}

std::string typst_color(const DesignSpec& design, std::string_view value) {
    std::string v(value);
    // A value starting with '#' is a literal colour; anything else is looked up as a colour role
    // of the design. An empty or unknown role becomes black.
    if (v.empty() || v.front() != '#') {
        const std::string* role = design.color(v);
        v = role ? *role : std::string("#000000");
    }
    // All leading hashes are cut and one is put back, so "##445566" and "#445566" give the same
    // result. A value of nothing but hashes would leave no digits and becomes black.
    const size_t rest = v.find_first_not_of('#');
    if (rest == std::string::npos) return "rgb(\"#000000\")";
    return "rgb(\"#" + v.substr(rest) + "\")";
}

std::string quote_typst_string(std::string_view text) {
    // The filter runs on the raw text before escaping, so it cannot touch the escapes the literal
    // adds: a tab survives and comes out as \t, while a bell character is gone.
    return export_pdf::typst_string_literal(without_scalars(text, dropped_from_quoted));
}

std::string typst_markup_string(std::string_view text) {
    // The leading '#' switches Typst from markup to code, so the literal's value is inserted as
    // plain text and characters such as `*`, `=` or `//` in it have no markup meaning.
    return "#" + export_pdf::typst_string_literal(without_scalars(text, dropped_from_markup));
}

std::string design_font_tuple(const std::vector<std::string>& families) {
    std::vector<std::string> names;
    names.reserve(families.size());
    for (const std::string& f : families) names.push_back(without_scalars(f, dropped_from_quoted));
    return export_pdf::typst_font_tuple(names);
}

std::string typst_style_fonts(const TypstWriterContext& context, const StyleSpec& style) {
    const std::string role = style.font.empty() ? std::string("body") : style.font;
    // An unset or unknown role falls back to "body". A role that exists with an empty family list
    // does not: it goes straight to the fixed pair below, as does a context without a body stack.
    auto it = context.font_stacks.find(role);
    if (it == context.font_stacks.end()) it = context.font_stacks.find("body");
    if (it != context.font_stacks.end() && !it->second.empty()) return design_font_tuple(it->second);
    return "(\"Songti SC\", \"SimSun\")";
}

std::string typst_align(std::string_view align) {
    if (align == "right") return "right";
    if (align == "center") return "center";
    return "left";
}

// Weak spacing collapses with neighbouring weak spacing and disappears at the top of a page, so
// gaps of adjoining paragraphs don't add up. Zero and negative values write nothing.
std::string typst_vspace(double v) { return v > 0 ? "#v(" + pt(v) + ", weak: true)\n" : std::string(); }

const StyleSpec& typst_style_or_default(const DesignSpec& design, std::string_view name) {
    const StyleSpec* s = design.style(name);
    return s ? *s : kDefaultStyle;
}

// Splits one line's height into the part above and the part below the baseline. Paragraphs are set
// with zero leading, so these two edges alone make the line pitch. The size comes from the style,
// then from 正文, then 10.5. An exact 16pt line at size 10 gives top 3.5 + 8 = 11.5 and bottom 4.5.
TypstLineBox typst_line_box(const DesignSpec& design, const StyleSpec& style) {
    double size = 10.5;
    if (style.size_pt > 0) size = style.size_pt;
    else if (const StyleSpec* body = design.style("正文"); body && body->size_pt > 0) size = body->size_pt;
    double line = style.line.pt;
    if (line_uses_multiple(style.line)) line = 1.15 * size * style.line.multiple;
    if (!(line > 0)) line = 1.2 * size;
    // The cap keeps the bottom edge from going negative when the line is below 0.7 of the size:
    // size 10 with a 4pt line would give 5.5 above the baseline, so top becomes 4 and bottom 0.
    const double top = std::min(line, size * 0.35 + 0.5 * line);
    return {size, top, line - top};
}

// Indents given in characters are multiplied by the resolved font size, so 2 characters plus 3pt
// at size 10 make 23pt. Negative parts count as zero. With `no_indent` the justification is still
// reported, only both indents stay 0.
TypstParagraphGeometry typst_paragraph_geometry(const DesignSpec& design, const StyleSpec& style, bool no_indent) {
    TypstParagraphGeometry g;
    g.justify = style.align == "justify" || style.align == "both";
    if (no_indent) return g;
    const double size = typst_line_box(design, style).size;
    g.first_line_indent = std::max(style.first_line_pt, 0.0) + std::max(style.first_line_chars, 0.0) * size;
    g.hanging_indent = std::max(style.hanging_chars, 0.0) * size;
    return g;
}

std::string typst_text_set_rule(const TypstWriterContext& context, const StyleSpec& style) {
    const TypstLineBox box = typst_line_box(context.design, style);
    std::string tracking;
    if (style.char_spacing_pt != 0) tracking = ", tracking: " + pt(style.char_spacing_pt);
    // The box holds the depth below the baseline as a positive number, while Typst measures
    // `bottom-edge` upwards from the baseline, hence the minus sign.
    return "#set text(font: " + typst_style_fonts(context, style) + ", size: " + pt(box.size) +
           ", fill: " + style_colour(context, style) + ", weight: " + weight_text(style) +
           ", top-edge: " + pt(box.top_edge) + ", bottom-edge: -" + pt(box.bottom_edge) + tracking + ")\n";
}

// Writes set rules, which stay in force until the enclosing content block ends. A caller that
// wants them for one passage has to open a `#[` or box around it.
std::string typst_style_set_rules(const TypstWriterContext& context, std::string_view name, bool no_indent) {
    const StyleSpec& style = typst_style_or_default(context.design, name);
    const TypstParagraphGeometry g = typst_paragraph_geometry(context.design, style, no_indent);
    return typst_text_set_rule(context, style) + "#set par(leading: 0pt, spacing: 0pt, justify: " +
           (g.justify ? "true" : "false") + ", first-line-indent: (amount: " + pt(g.first_line_indent) +
           ", all: true), hanging-indent: " + pt(g.hanging_indent) + ")\n";
}

std::string typst_styled_text(const TypstWriterContext& context, std::string_view name, const IrInlines& inlines) {
    const StyleSpec& style = typst_style_or_default(context.design, name);
    const TypstLineBox box = typst_line_box(context.design, style);
    return "#text(font: " + typst_style_fonts(context, style) + ", size: " + pt(box.size) +
           ", fill: " + style_colour(context, style) + ", weight: " + weight_text(style) +
           ", top-edge: " + pt(box.top_edge) + ", bottom-edge: -" + pt(box.bottom_edge) + ")[" +
           typst_inline_markup(inlines, false, false) + "]";
}

std::string typst_styled_plain_text(const TypstWriterContext& context, std::string_view name,
                                    std::string_view text) {
    return typst_styled_text(context, name, IrInlines{IrInline{IrText{std::string(text)}}});
}

// The flags carry the surrounding emphasis down the recursion, and a text run gets a single
// `#text` call with all that applies, so strong inside emphasis yields weight and style together.
// Code runs ignore both flags, and a link prints its label without its target.
std::string typst_inline_markup(const IrInlines& inlines, bool bold, bool italic) {
    std::string out;
    const auto text = [&](std::string_view t) {
        const std::string s = typst_markup_string(t);
        if (bold && italic) out += "#text(weight: \"bold\", style: \"italic\")[" + s + "]";
        else if (bold) out += "#text(weight: \"bold\")[" + s + "]";
        else if (italic) out += "#text(style: \"italic\")[" + s + "]";
        else out += s;
    };
    for (const IrInline& in : inlines) {
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                // There is no final `else`, so an inline kind without a branch here compiles and
                // prints nothing. A new kind that carries text needs its own branch.
                if constexpr (std::is_same_v<T, IrText>) text(v.text);
                else if constexpr (std::is_same_v<T, IrStrong>) out += typst_inline_markup(v.children, true, italic);
                else if constexpr (std::is_same_v<T, IrEmphasis>) out += typst_inline_markup(v.children, bold, true);
                else if constexpr (std::is_same_v<T, IrCode>)
                    out += "#text(font: (\"DengXian\", \"Menlo\", \"Consolas\"))[" + typst_markup_string(v.text) + "]";
                else if constexpr (std::is_same_v<T, IrLink>) out += typst_inline_markup(v.children, bold, italic);
                else if constexpr (std::is_same_v<T, IrLineBreak>) out += "#linebreak()";
                else if constexpr (std::is_same_v<T, IrMarkedText>) text(v.text);
                // Footnote references and review anchors leave no trace in print.
            },
            in.value);
    }
    return out;
}

std::string typst_paragraph_markup(const TypstWriterContext& context, const IrInlines& inlines,
                                   const StyleSpec& style, bool inline_only) {
    // An explicit `keep_with_next` wins, even when false; only when it is unset does having an
    // outline level make the paragraph stick to the next one.
    const bool sticky = style.keep_with_next ? *style.keep_with_next : style.outline_level.has_value();
    std::string fill = "none", inset;
    if (!style.shading.empty()) {
        fill = typst_color(context.design, style.shading);
        // The strings end in a comma and a space because they are spliced in front of `breakable`;
        // an empty inset then leaves valid arguments. A shaded style's first-line indent in points
        // also serves as the box's left inset.
        inset = style.first_line_pt > 0 ? "inset: (left: " + pt(style.first_line_pt) + ", y: 4pt), "
                                        : std::string("inset: (x: 6pt, y: 4pt), ");
    }
    const double before = std::max(style.space_before_pt, 0.0), after = std::max(style.space_after_pt, 0.0);
    const std::string alignment = typst_align(style.align);
    // The set rule goes inside the brackets that later wrap the content, which confines it to this
    // paragraph.
    std::string content = typst_text_set_rule(context, style) + typst_inline_markup(inlines, false, false);
    // The inline form keeps only text settings and alignment. Spacing, indents, shading and page
    // break are skipped by returning here.
    if (inline_only) {
        content += "\n";
        if (alignment != "left") content = "#align(" + alignment + ")[" + content + "]\n";
        return content;
    }
    const TypstParagraphGeometry g = typst_paragraph_geometry(context.design, style, false);
    content = "#par(leading: 0pt, justify: " + std::string(g.justify ? "true" : "false") +
              ", first-line-indent: (amount: " + pt(g.first_line_indent) + ", all: true), hanging-indent: " +
              pt(g.hanging_indent) + ")[" + content + "]\n";
    if (alignment != "left") content = "#align(" + alignment + ")[" + content + "]\n";
    // A hanging indent takes the place of side padding: with `hanging_chars` above zero, left and
    // right indents are not applied. Otherwise 2 left characters at size 10 and 3pt on the right
    // give `#pad(left: 20pt, right: 3pt)`.
    if (!(style.hanging_chars > 0)) {
        const double size = typst_line_box(context.design, style).size;
        const double left = std::max(style.left_indent_pt, 0.0) + std::max(style.left_chars, 0.0) * size;
        const double right = std::max(style.right_indent_pt, 0.0) + std::max(style.right_chars, 0.0) * size;
        if (left > 0 || right > 0) content = "#pad(left: " + pt(left) + ", right: " + pt(right) + ")[" + content + "]\n";
    }
    // A page break stays outside the block: Typst allows none inside a container.
    const std::string page_break = style.page_break_before && context.box_depth == 0 ? "#pagebreak(weak: true)\n" : "";
    // Stickiness, fill and inset are block properties, so such a paragraph needs a block, which
    // then takes the spacing as `above` and `below`. Others get weak vertical space around the
    // bare paragraph.
    if (sticky || fill != "none" || !inset.empty())
        return page_break + "#block(width: 100%, above: " + pt(before) + ", below: " + pt(after) +
               ", sticky: " + (sticky ? "true" : "false") + ", fill: " + fill + ", " + inset + "breakable: true)[\n" +
               content + "]\n";
    return page_break + typst_vspace(before) + content + typst_vspace(after);
}

std::string write_typst_paragraph(const TypstWriterContext& context, std::string_view style,
                                  const IrInlines& inlines, bool inline_only) {
    return typst_paragraph_markup(context, inlines, typst_style_or_default(context.design, style), inline_only);
}

std::string write_typst_text_paragraph(const TypstWriterContext& context, std::string_view style,
                                       std::string_view text) {
    return write_typst_paragraph(context, style, IrInlines{IrInline{IrText{std::string(text)}}}, false);
}

}  // namespace qm::export_design
