// The style sheet of the designed HTML page: design values as CSS, the A4
// page rules with their six margin boxes (and, for the report and opinion
// families, named pages for the cover, the contents and each chapter), the
// fixed base sheet, one class per paragraph style, table and callout rules.
#include <cmath>
#include <cstdio>

#include "foundation/core/utf8.h"
#include "documents/export_design/conventions.h"
#include "documents/export_design/html_writer.h"
#include "documents/export_design/pictures.h"
#include "documents/export_design/typst_writer.h"

namespace qm::export_design {

namespace {

// Turns a design specification into one CSS string by plain concatenation; render_design_css is
// the entry and calls the section builders. Small converters for numbers, colours, fonts, line
// heights and quoted text feed those builders. role_class_name and table_kind_class supply class
// names for the generated selectors, while custom_properties publishes the --t- variables that the
// fixed sheets read back through var(). The design is only read and no builder keeps results
// between calls, so what matters is the order in which sections are appended: between selectors of
// equal specificity the later one wins.
std::string num(double v) { return format_css_number(v); }

// Keeps trailing zeros, so 1.725 with four digits gives 1.7250. The buffer holds 63 characters
// plus the terminator, and snprintf cuts longer text at that point.
std::string fixed_decimals(double v, int digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// An empty string means "not set" in the specification. The result is still a key to look up, not
// a finished colour or font stack.
std::string or_key(std::string_view own, std::string_view fallback) {
    return std::string(own.empty() ? fallback : own);
}

// Lets callers read fields without a null check: a missing role yields one shared
// default-constructed StyleSpec. The reference otherwise points at what the design returned, so it
// must not be kept beyond the life of the design.
const StyleSpec& style_or_blank(const DesignSpec& design, std::string_view role) {
    static const StyleSpec blank;
    const StyleSpec* s = design.style(role);
    return s ? *s : blank;
}

}  // namespace

// ---- Style values -----------------------------------------------------------

std::string format_css_number(double value) { return typst_number(value); }

// Expects hex digits with or without the leading hash: " c08a2b " becomes #C08A2B. Uppercasing
// touches ASCII letters only, and no colour names are translated, since whatever lacks a hash
// simply gets one.
std::string normalize_css_color(std::string_view value) {
    std::string v(core::trim_unicode_whitespace(value));
    for (char& c : v)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (!v.empty() && v.front() == '#') return v;
    return "#" + v;
}

// Takes a palette key, not a colour value. A key the design does not define comes out as black, so
// callers always get a declaration value and need no check of their own.
std::string design_color(const DesignSpec& design, std::string_view key) {
    const std::string* v = design.color(key);
    return normalize_css_color(v ? std::string_view(*v) : std::string_view("#000000"));
}

// Tries the font of the body style first, or the key "body" when the design has no such style. If
// that key is undefined too, a fixed SimSun and Times New Roman pair is returned, so the search
// ends without calling resolve_font again.
FontSpec fallback_font(const DesignSpec& design) {
    const StyleSpec* body = design.style("正文");
    const std::string key = body ? body->font : std::string("body");
    if (const FontSpec* f = design.font(key)) return *f;
    return FontSpec{"SimSun", "Times New Roman", "\"SimSun\",\"Songti SC\",\"STSong\",serif"};
}

FontSpec resolve_font(const DesignSpec& design, std::string_view key) {
    if (const FontSpec* f = design.font(key)) return *f;
    return fallback_font(design);
}

std::string font_stack(const DesignSpec& design, std::string_view key) { return resolve_font(design, key).stack; }

// The order of the tests sets the priority: an exact rule uses its point value even if a multiple
// is also present, then a positive multiple, then a positive point value, and 20pt when nothing is
// set.
std::string css_line_height(const LineSpec& line) {
    if (line.rule == "exact") return num(line.pt) + "pt";
    // The result has no unit, so CSS applies it to the font size of each element that inherits it.
    // A multiple of 1.5 gives 1.5 * 1.15 = 1.725, written as 1.7250.
    if (line.multiple > 0) return fixed_decimals(line.multiple * 1.15, 4);
    if (line.pt > 0) return num(line.pt) + "pt";
    return "20pt";
}

// Builds a quoted CSS string for use in content declarations, walking the text one UTF-8 sequence
// at a time so that multi-byte characters are copied whole. The surrounding quotes are part of the
// result, so callers must not add their own.
std::string css_string(std::string_view text) {
    std::string out = "\"";
    size_t pos = 0;
    while (pos < text.size()) {
        const core::Utf8Step step = core::decode_utf8_at(text, pos);
        const char32_t c = step.scalar;
        // A decoder step of length zero is counted as one byte, here and in the advance below, so
        // the loop moves forward on malformed input instead of repeating the same position.
        const std::string_view bytes = text.substr(pos, step.length ? step.length : 1);
        pos += step.length ? step.length : 1;
        switch (c) {
            // The space after the hex digits ends the CSS escape. Without it a following character
            // such as "b" would be read as one more digit. Tab, newline and carriage return each
            // become one line-feed escape, because a raw newline is not allowed inside a CSS
            // string.
            case '\t': case '\n': case '\r': out += "\\a "; continue;
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            // Ampersand and angle brackets are legal in CSS strings but are written as escapes, so
            // header or footer text can never put a literal closing style tag or other markup
            // characters into the sheet.
            case '&': out += "\\26 "; continue;
            case '<': out += "\\3c "; continue;
            case '>': out += "\\3e "; continue;
            default: break;
        }
        // Drops the remaining C0 controls, DEL and the C1 range. Tab and the line breaks never get
        // here, as the switch has already handled them.
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
        // Valid sequences are copied byte for byte; for an invalid one the scalar chosen by the
        // decoder is re-encoded, so the broken bytes themselves do not reach the output.
        if (step.valid) out += bytes;
        else core::append_utf8(out, c);
    }
    return out + "\"";
}

// ---- Page rules -------------------------------------------------------------

std::string render_margin_box(std::string_view name, const std::vector<std::string>& declarations) {
    std::vector<std::string> lines;
    for (const std::string& d : declarations) lines.push_back("    " + d);
    return "  @" + std::string(name) + " {\n" + join(lines, "\n") + "\n  }";
}

// Writes all six boxes in each case, with content: none for the ones that are switched off. This
// matters for named pages: they also match the plain @page rule, so a cover that left its boxes
// out would show the document's header and footer. A band appears only if both the design and the
// given page enable it.
std::string render_page_margin_boxes(const DesignSpec& design, const IdentityContext& context,
                                     const NamedPage& page, std::string_view label) {
    const HeaderSpec& h = design.header;
    const FooterSpec& f = design.footer;
    const SampleNoteSpec& note = design.sample_note;
    const std::string header_font = font_stack(design, or_key(h.font, "header"));
    const double header_size = h.size_pt > 0 ? h.size_pt : 9;
    const std::string header_colour = design_color(design, or_key(h.color, "muted"));
    const double header_mm = design.page.header_mm > 0 ? design.page.header_mm : 12;
    const double footer_mm = design.page.footer_mm > 0 ? design.page.footer_mm : 14;
    const std::string footer_font = font_stack(design, or_key(f.font, "footer"));
    const double footer_size = f.size_pt > 0 ? f.size_pt : 9;
    const std::string footer_colour = design_color(design, or_key(f.color, "muted"));
    // Three-step choice: the note's own font, then the footer's font, then the key "footer". Note
    // size and colour do not follow the footer; they fall back to 8pt and the "sample" colour.
    const std::string note_font = font_stack(design, !note.font.empty() ? note.font : or_key(f.font, "footer"));
    const double note_size = note.size_pt > 0 ? note.size_pt : 8;
    const std::string note_colour = design_color(design, or_key(note.color, "sample"));

    std::vector<std::string> boxes;
    const std::vector<std::string> none{"content: none;"};
    if (h.enabled && page.show_header) {
        std::vector<std::string> shared{"font-family: " + header_font + ";", "font-size: " + num(header_size) + "pt;",
                                        "color: " + header_colour + ";", "vertical-align: top;",
                                        "padding-top: " + num(header_mm) + "mm;", "padding-bottom: 4pt;"};
        if (const StyleSpec* hs = design.style("页眉"); hs && hs->border_bottom) {
            const BorderSpec& b = *hs->border_bottom;
            const std::string c = design_color(design, b.color);
            const double space = b.space_pt > 0 ? b.space_pt : 4;
            // Distance from the top of the box to the rule under the header text: the padding, one
            // font size and the gap, with points converted to millimetres. With 12mm, 9pt and 4pt
            // this is 12 + 13 * 25.4 / 72 = 16.59mm.
            const double offset = header_mm + (header_size + space) * 25.4 / 72;
            // A gradient between two equal colours is a solid strip, sized 100% wide and as high
            // as the border. As a background it can be placed at an exact offset, and since all
            // three top boxes share it, the strips line up as one rule.
            shared.push_back("background: linear-gradient(" + c + ", " + c + ") 0 " + fixed_decimals(offset, 2) +
                             "mm / 100% " + num(b.pt) + "pt no-repeat;");
        }
        // Sample pages show the design's own left text, real ones the label worked out by
        // render_page_rules. The label is the same for every page; only the right-hand text varies
        // by named page.
        const std::string left = context.sample ? h.left : std::string(label);
        // An unset header_text means "use the design's text", while a set but empty one means
        // "show nothing here". The contents page relies on this difference.
        const std::string right =
            page.header_text ? *page.header_text : drop_sample_text(context.sample, h.right);
        const auto box = [&](std::string_view name, std::string_view text) {
            // Empty text is replaced by a no-break space so that the box still holds a character
            // and keeps the shared padding and rule line.
            std::vector<std::string> decl{"content: " + css_string(text.empty() ? std::string_view("\u00A0") : text) +
                                          ";"};
            decl.insert(decl.end(), shared.begin(), shared.end());
            boxes.push_back(render_margin_box(name, decl));
        };
        box("top-left", left);
        // Carries no text, but it must be emitted with the shared declarations or the rule under
        // the header would have a gap in the middle.
        box("top-center", "");
        box("top-right", right);
    } else {
        for (std::string_view name : {"top-left", "top-center", "top-right"}) boxes.push_back(render_margin_box(name, none));
    }
    if (f.enabled && page.show_footer) {
        const std::vector<std::string> closing{"vertical-align: bottom;", "padding-bottom: " + num(footer_mm) + "mm;"};
        const auto with_style = [&](std::string first) {
            std::vector<std::string> d{std::move(first), "font-family: " + footer_font + ";",
                                       "font-size: " + num(footer_size) + "pt;", "color: " + footer_colour + ";"};
            d.insert(d.end(), closing.begin(), closing.end());
            return d;
        };
        const std::string note_text =
            context.sample ? (note.text.empty() ? std::string("示例文本 · 内容虚构") : note.text) : std::string();
        // The bottom-left box is reserved for the sample note in every footer kind. Outside sample
        // mode the text is empty and the box is written with an empty string.
        std::vector<std::string> left{"content: " + css_string(note_text) + ";", "font-family: " + note_font + ";",
                                      "font-size: " + num(note_size) + "pt;", "color: " + note_colour + ";"};
        left.insert(left.end(), closing.begin(), closing.end());
        // Both start as content: none, so a footer kind not matched below leaves the centre and
        // right empty while the note box is still written.
        std::vector<std::string> center = none, right = none;
        if (f.kind == "center_page") {
            center = with_style("content: counter(page);");
        } else if (f.kind == "dash_page") {
            center = with_style("content: \"— \" counter(page) \" —\";");
        } else if (f.kind == "page_of_total_cn") {
            center = with_style("content: \"第 \" counter(page) \" 页 共 \" counter(pages) \" 页\";");
        } else if (f.kind == "left_firm_right_slash") {
            // The firm text goes into the centre box although the kind says left, because the left
            // box already belongs to the sample note.
            center = with_style("content: " + css_string(memo_footer_left_text(context, f.left)) + ";");
            right = with_style("content: counter(page) \" / \" counter(pages);");
        } else if (f.kind == "left_secret_right_page") {
            center = with_style("content: " + css_string(drop_sample_text(context.sample, f.left)) + ";");
            // This kind can style the page number apart from the rest of the footer. Each property
            // falls back separately: font to the footer's font, size to the footer size, colour to
            // "primary" rather than to the footer colour.
            const std::string page_font = !f.page_font.empty() ? f.page_font : or_key(f.font, "footer");
            right = {"content: counter(page);", "font-family: " + font_stack(design, page_font) + ";",
                     "font-size: " + num(f.page_size_pt > 0 ? f.page_size_pt : footer_size) + "pt;",
                     "color: " + design_color(design, or_key(f.page_color, "primary")) + ";"};
            right.insert(right.end(), closing.begin(), closing.end());
        }
        boxes.push_back(render_margin_box("bottom-left", left));
        boxes.push_back(render_margin_box("bottom-center", center));
        boxes.push_back(render_margin_box("bottom-right", right));
    } else {
        for (std::string_view name : {"bottom-left", "bottom-center", "bottom-right"})
            boxes.push_back(render_margin_box(name, none));
    }
    return join(boxes, "\n");
}

// Writes the default @page rule first, then one rule for each named page, then the selectors that
// assign elements to those pages. A named page is only used when an element carries the matching
// class, so the names made here must agree with the classes in the page markup.
std::string render_page_rules(const DesignSpec& design, const IdentityContext& context, const IrBlocks& blocks) {
    const PageSpec& p = design.page;
    const std::string margin = num(p.margin_top_mm) + "mm " + num(p.margin_right_mm) + "mm " +
                               num(p.margin_bottom_mm) + "mm " + num(p.margin_left_mm) + "mm";
    const auto running = header_left_text(design, context, blocks);
    const std::string label = running && !context.sample ? *running : std::string();
    std::vector<std::string> out;
    NamedPage doc;
    // An absent running text switches the header off for the default page, which is different from
    // a present but empty one. Named pages set their own flag and do not consult it.
    doc.show_header = running.has_value();
    doc.show_footer = design.footer.enabled;
    out.push_back("@page {");
    out.push_back("  size: A4;");
    out.push_back("  margin: " + margin + ";");
    out.push_back(render_page_margin_boxes(design, context, doc, label));
    out.push_back("}");

    std::vector<NamedPage> pages;
    const std::string id = core::ascii_lower(design.id);
    if (id == "t2" && design.cover.has_cover) pages.push_back(NamedPage{"cover", std::nullopt, std::nullopt, false, false});
    if (id == "t4") {
        // The zero margin lets the cover reach the paper edge, and t4_addition counts on it when
        // it resets the cover's margins for print. The t2 cover above has no margin of its own and
        // so keeps the document margins.
        if (design.cover.has_cover) pages.push_back(NamedPage{"cover", "0", std::nullopt, false, false});
        // The empty string, as opposed to nullopt, blanks the right header text on the contents
        // pages instead of falling back to the design's text.
        pages.push_back(NamedPage{"toc", std::nullopt, std::string(), design.header.enabled, design.footer.enabled});
        size_t chapter = 0;
        for (const IrBlock& b : blocks) {
            const auto* h = std::get_if<IrHeading>(&b.value);
            // Only level 1 headings that are not closing headings open a chapter. The counter
            // moves after this test, so skipped headings leave no gap: chapter, closing heading,
            // chapter gives ch1 and ch2. Markup that assigns these classes has to count in the
            // same way.
            if (!h || h->level != 1 || is_closing_heading(design, h->text)) continue;
            const std::string text(core::trim_unicode_whitespace(h->text));
            std::string chapter_label = text;
            // Puts an ideographic space between number and title in the running header, whatever
            // separated them in the heading. A heading without a leading number is used as it
            // stands, trimmed.
            if (auto split = split_leading_number(text)) chapter_label = split->first + "\u3000" + split->second;
            pages.push_back(NamedPage{"ch" + std::to_string(++chapter), std::nullopt, chapter_label,
                                      design.header.enabled, design.footer.enabled});
        }
    }
    for (const NamedPage& page : pages) {
        out.push_back("@page " + page.name + " {");
        out.push_back("  size: A4;");
        out.push_back("  margin: " + (page.margin ? *page.margin : margin) + ";");
        out.push_back(render_page_margin_boxes(design, context, page, label));
        out.push_back("}");
    }
    if (!pages.empty()) {
        std::vector<std::string> selectors;
        // Chapter selectors also force a page break before the element. The cover and contents
        // selectors only name their page; for the cover, the break after it comes from the family
        // rules added later. Breaks are given in both the modern and the legacy property.
        for (const NamedPage& page : pages) {
            if (page.name == "cover") selectors.push_back(".cover { page: cover; }");
            else if (page.name == "toc") selectors.push_back(".toc-page { page: toc; }");
            else
                selectors.push_back("." + page.name + " { page: " + page.name +
                                    "; break-before: page; page-break-before: always; }");
        }
        out.push_back(join(selectors, "\n"));
    }
    return join(out, "\n");
}

// ---- Style sheet ------------------------------------------------------------

std::string table_kind_class(std::string_view kind) {
    // The results "action" and "three" are repeated as literal selectors in table_rules, so
    // changing one here means changing it there. Any kind not listed maps to "box".
    if (kind == "grid") return "grid";
    if (kind == "action") return "action";
    if (kind == "three_line") return "three";
    return "box";
}

// Maps a style role to the ASCII name used both in the .s- selector and in the --t- variables. The
// fixed sheets refer to some of these names directly, for example .s-h1, .s-seal and .s-fig-cap,
// so renaming an entry detaches those rules. A role outside the table is returned unchanged.
std::string role_class_name(std::string_view role) {
    static const std::pair<std::string_view, std::string_view> table[] = {
        {"正文", "body"}, {"文书标题", "doc-title"}, {"文首标题", "work-title"}, {"元信息", "work-meta"},
        {"标题 1", "h1"}, {"标题 2", "h2"}, {"标题 3", "h3"}, {"当事人", "party"}, {"受文机关", "court"},
        {"致送", "to-line"}, {"抬头", "memo-title"}, {"此致", "closing"}, {"落款", "sign"}, {"签章", "seal"},
        {"法条引用", "quote"}, {"法条出处", "quote-src"}, {"法条正文", "quote-body"}, {"摘要标签", "sum-label"},
        {"摘要正文", "sum-body"}, {"信息标签", "meta-label"}, {"信息值", "meta-value"}, {"要点标签", "point-label"},
        {"要点句", "point-lead"}, {"发现标签", "find-label"}, {"发现正文", "find-body"}, {"风险色块", "risk"},
        {"块标签", "box-label"}, {"块标签警示", "box-label-danger"}, {"块正文", "box-body"}, {"列表", "list"},
        {"表头", "th"}, {"单元格", "td"}, {"表题", "caption"}, {"表注", "source"}, {"图题", "fig-cap"},
        {"图注", "fig-note"}, {"样张说明", "sample"}, {"页眉", "header"}, {"页脚", "footer"},
        {"页脚左", "footer-left"}, {"页脚右", "footer-right"}, {"目录标题", "toc-title"}, {"目录一级", "toc1"},
        {"目录二级", "toc2"}, {"封面报告名", "band-title"}, {"封面副题", "band-sub"}, {"封面文书名", "cover-title"},
        {"封面副标题", "cover-sub"}, {"封面题行16", "cover-t16"}, {"封面题行18", "cover-t18"},
        {"封面律所", "cover-firm"}, {"封面文号", "cover-no"}, {"封面日期", "cover-date"},
        {"封面标签", "cover-label"}, {"封面值", "cover-value"}, {"封面样张", "cover-sample"},
        {"封面抬头所名", "cover-head-firm"}, {"封面抬头标志", "cover-head-logo"}, {"封面抬头地址", "cover-head-addr"},
    };
    for (const auto& [name, cls] : table)
        if (name == role) return std::string(cls);
    return std::string(role);
}

namespace {

// A rule of the block form: selector, one declaration per line.
std::string block_rule(std::string_view selector, std::initializer_list<std::string_view> decls, bool in_media = false) {
    const std::string outer = in_media ? "  " : "";
    const std::string inner = in_media ? "    " : "  ";
    std::string out = outer + std::string(selector) + " {\n";
    for (std::string_view d : decls) out += inner + std::string(d) + "\n";
    return out + outer + "}\n";
}

// A rule of the line form: selector and declarations on one line.
std::string line_rule(std::string_view selector, std::string_view decls, bool in_media = false) {
    return std::string(in_media ? "  " : "") + std::string(selector) + " { " + std::string(decls) + " }\n";
}

// Holds everything that does not depend on the design; design values come in only through var().
// It has to follow custom_properties in meaning though not in position, since variables are
// resolved by the browser once the whole sheet is read.
std::string base_sheet() {
    std::string s = "\n";
    s += line_rule("*", "box-sizing: border-box; text-autospace: normal;");
    s += block_rule("html, body", {"margin: 0;", "padding: 0;", "background: #E8E4DC;", "color: var(--t-color-text);",
                                   "text-autospace: normal;"});
    s += block_rule("body", {"font-family: var(--t-body-font);", "font-size: var(--t-body-size);",
                             "line-height: var(--t-body-line);", "padding: 24px 0 48px;", "text-autospace: normal;"});
    s += "/* UA heading 默认 2em/bold/段距不得叠到 tokens 的 .s-* 上。 */\n";
    // Clears the browser's heading defaults with element selectors. The .s- classes are more
    // specific, so their size, weight, margins and break rules still apply to headings.
    s += block_rule("h1, h2, h3, h4, h5, h6",
                    {"font-size: inherit;", "font-weight: inherit;", "font-style: inherit;", "line-height: inherit;",
                     "margin: 0;", "padding: 0;", "break-after: auto;", "page-break-after: auto;"});
    // On screen the sheet imitates an A4 page, with the page margins as padding. In print the
    // margins come from @page instead, which is why the media block below removes this padding;
    // keeping both would count them twice.
    s += block_rule(".sheet", {"width: var(--t-page-width);", "min-height: var(--t-page-height);", "margin: 0 auto;",
                               "background: #fff;", "box-shadow: 0 12px 40px rgba(28, 36, 48, 0.12);",
                               "padding: var(--t-margin-top) var(--t-margin-right) var(--t-margin-bottom) "
                               "var(--t-margin-left);",
                               "display: flex;", "flex-direction: column;", "position: relative;"});
    s += line_rule(".keep-block", "page-break-inside: avoid; break-inside: avoid;");
    s += line_rule(".keep-next", "page-break-after: avoid; break-after: avoid;");
    s += block_rule("table.data", {"width: 100%;", "border-collapse: collapse;", "margin: 0;", "table-layout: fixed;"});
    s += block_rule("table.data th, table.data td", {"vertical-align: middle;", "overflow-wrap: break-word;"});
    s += line_rule("table.data th", "text-align: center;");
    s += block_rule(".callout", {"width: 100%;", "border-collapse: collapse;", "margin: 0;"});
    s += line_rule(".callout td", "vertical-align: top;");
    s += block_rule(".toc-row", {"display: flex;", "align-items: baseline;", "gap: 8px;", "margin: 6pt 0;"});
    s += line_rule(".toc-row a", "color: inherit; text-decoration: none;");
    s += block_rule(".risk", {"display: inline-block;", "min-width: 2.2em;", "text-align: center;", "color: #fff;",
                              "font-size: 9pt;", "padding: 2pt 8pt;"});
    // The fixed colours apply only when the palette defines no such key. A key written risk_high
    // turns into --t-color-risk-high in custom_properties and then takes over.
    s += line_rule(".risk.high", "background: var(--t-color-risk-high, #A63D40);");
    s += line_rule(".risk.mid", "background: var(--t-color-risk-mid, #C08A2B);");
    s += line_rule(".risk.low", "background: var(--t-color-risk-low, #4F7A5A);");
    s += line_rule(".fig", "break-inside: avoid; page-break-inside: avoid;");
    s += block_rule(".fig img", {"display: block;", "margin: 0 auto;", "max-width: 100%;", "height: auto;"});
    s += line_rule(".meta-table", "width: 100%; border: none; border-collapse: collapse; margin: 8pt 0 6pt 0;");
    s += line_rule(".meta-table td", "border: none; padding: 2pt 0; vertical-align: top;");
    s += line_rule(".meta-table .lab", "width: 18mm;");
    s += line_rule(".meta-rule", "border: none; margin: 4pt 0 12pt 0;");
    // A media query adds no specificity, so these overrides work because they stand after the
    // screen rules for the same selectors. Moving the block up would undo them.
    s += "@media print {\n";
    s += block_rule("html, body", {"background: #fff;", "padding: 0;", "text-autospace: normal;"}, true);
    s += line_rule("*", "text-autospace: normal;", true);
    s += block_rule(".sheet", {"width: auto;", "min-height: 0;", "margin: 0;", "padding: 0;", "box-shadow: none;",
                               "display: block;"},
                    true);
    s += block_rule(".toc-page", {"min-height: 0 !important;", "height: auto !important;",
                                  "page-break-after: auto !important;", "break-after: auto !important;"},
                    true);
    s += line_rule(".cover", "min-height: auto;", true);
    s += "}";
    return s;
}

// Laid out around absolute positioning: .cover is the relative container, and the titles and
// bottom block are placed inside it. The container therefore needs an explicit minimum height, as
// absolutely placed children add none.
std::string t2_addition() {
    std::string s = "\n";
    s += block_rule(".cover", {"position: relative;", "min-height: calc(297mm - var(--t-margin-top) - var(--t-margin-bottom));",
                               "display: block;", "page-break-after: always;", "break-after: page;"});
    s += line_rule(".cover-head", "width: 100%; border: none; border-collapse: collapse; table-layout: fixed;");
    s += line_rule(".cover-head td", "border: none; padding: 0; vertical-align: top; width: 50%;");
    s += line_rule(".cover-head td:last-child", "text-align: right;");
    // Places the titles at 32% of the paper height, which is 95.04mm from the top edge. The
    // container starts below the top margin, so that margin is subtracted: with 25mm the offset is
    // 70.04mm.
    s += block_rule(".cover-titles", {"position: absolute;", "top: calc(297mm * 0.32 - var(--t-margin-top));", "left: 0;",
                                      "right: 0;"});
    s += line_rule(".cover-bottom", "position: absolute; left: 0; right: 0; bottom: 0;");
    s += line_rule(".seal-block", "margin-top: 12pt;");
    s += line_rule(".seal-block .s-seal", "margin-top: 0; margin-bottom: 4pt;");
    s += "@media print {\n";
    s += line_rule(".cover", "min-height: 239mm;", true);
    s += line_rule(".doc-body", "page-break-before: always; break-before: page;", true);
    return s + "}\n";
}

// Relies on the variables --t-color-band and --t-color-emphasis without a fallback value, so a
// design of this family needs palette entries that produce both names.
std::string t4_addition() {
    std::string s = "\n";
    // On screen the cover sits inside the padding of .sheet. The negative margins pull it out to
    // the sheet's edges, and the width adds back the left and right margins to span the full page.
    s += block_rule(".cover", {"margin: calc(-1 * var(--t-margin-top)) calc(-1 * var(--t-margin-right)) 0 calc(-1 * "
                               "var(--t-margin-left));",
                               "width: calc(100% + var(--t-margin-left) + var(--t-margin-right));", "min-height: 297mm;",
                               "display: flex;", "flex-direction: column;", "page-break-after: always;",
                               "break-after: page;"});
    s += block_rule(".band", {"height: 85mm;", "background: var(--t-color-band);", "color: #fff;", "display: flex;",
                              "flex-direction: column;", "justify-content: flex-end;", "align-items: center;",
                              "text-align: center;", "padding: 16mm 16mm 12mm 16mm;"});
    s += block_rule(".cover-main", {"padding: 18mm 0;", "flex: 1;", "display: flex;", "flex-direction: column;",
                                    "align-items: center;"});
    s += line_rule(".cover-meta", "width: 100%; display: flex; justify-content: center;");
    s += line_rule(".cover-meta table", "width: auto; border: none; margin: 0 auto; border-collapse: collapse;");
    s += line_rule(".cover-meta td", "border: none; padding: 3pt 0;");
    s += line_rule(".cover-meta .lab", "text-align: right; padding-right: 10pt; white-space: nowrap;");
    s += line_rule(".cover-bottom", "margin-top: auto; text-align: center; width: 100%;");
    s += line_rule(".s-h1 .num", "color: var(--t-color-emphasis); font-size: 20pt; margin-right: 0.4em;");
    s += "@media print {\n";
    // The print sheet has no padding and the cover page has a zero margin, so there is nothing
    // left to pull out of. This also replaces the min-height: auto that the base sheet sets for
    // printed covers.
    s += line_rule(".cover", "margin: 0; width: 100%; min-height: 297mm;", true);
    // Chapter elements already break through their ch selectors in render_page_rules. This cancels
    // a break set on the heading style itself, and can do so because it comes after the role
    // blocks.
    s += line_rule(".s-h1", "page-break-before: auto; break-before: auto;", true);
    return s + "}\n";
}

std::string t5_addition() {
    std::string s = "\n";
    s += line_rule(".viz", "margin: 0; break-inside: avoid; page-break-inside: avoid;");
    s += line_rule(".viz .s-fig-cap", "page-break-after: avoid; break-after: avoid;");
    return s;
}

// Writes the palette, page measures and style metrics as variables on :root. Within this single
// block a later line with the same name replaces an earlier one, so the order of the three groups
// is significant.
std::string custom_properties(const DesignSpec& design) {
    std::vector<std::string> lines{":root {"};
    for (const auto& [key, value] : design.colors) {
        // Underscores become hyphens, so a key table_border is published as
        // --t-color-table-border. Rules that use var() must use the hyphenated form.
        std::string name = key;
        for (char& c : name)
            if (c == '_') c = '-';
        lines.push_back("  --t-color-" + name + ": " + normalize_css_color(value) + ";");
    }
    const PageSpec& p = design.page;
    lines.push_back("  --t-margin-top: " + num(p.margin_top_mm) + "mm;");
    lines.push_back("  --t-margin-bottom: " + num(p.margin_bottom_mm) + "mm;");
    lines.push_back("  --t-margin-left: " + num(p.margin_left_mm) + "mm;");
    lines.push_back("  --t-margin-right: " + num(p.margin_right_mm) + "mm;");
    lines.push_back("  --t-page-width: 210mm;");
    lines.push_back("  --t-page-height: 297mm;");
    // Written even when the design has no body style, because the base sheet needs size, font and
    // line height for the body element. If the style exists, the loop below repeats those names
    // with the same values.
    const StyleSpec& body = style_or_blank(design, "正文");
    lines.push_back("  --t-body-size: " + num(body.size_pt) + "pt;");
    lines.push_back("  --t-body-font: " + resolve_font(design, body.font).stack + ";");
    lines.push_back("  --t-body-line: " + css_line_height(body.line) + ";");
    lines.push_back("  --t-body-after: " + num(body.space_after_pt) + "pt;");
    lines.push_back("  --t-indent: " + num(body.first_line_chars) + "em;");
    for (const auto& [role, s] : design.styles) {
        const std::string c = role_class_name(role);
        lines.push_back("  --t-" + c + "-size: " + num(s.size_pt) + "pt;");
        lines.push_back("  --t-" + c + "-font: " + resolve_font(design, s.font).stack + ";");
        lines.push_back("  --t-" + c + "-before: " + num(s.space_before_pt) + "pt;");
        lines.push_back("  --t-" + c + "-after: " + num(s.space_after_pt) + "pt;");
        lines.push_back("  --t-" + c + "-line: " + css_line_height(s.line) + ";");
        // Published only when the spacing is not zero, so a rule that reads a tracking variable
        // should give a fallback in var().
        if (s.char_spacing_pt != 0) lines.push_back("  --t-" + c + "-tracking: " + num(s.char_spacing_pt) + "pt;");
    }
    const SampleNoteSpec& note = design.sample_note;
    // Written after the styles on purpose: the role that maps to "sample" produces the same size
    // and font names, and the sample note's values then replace them. Nothing is written if font,
    // size and text are all unset.
    if (!note.font.empty() || note.size_pt > 0 || !note.text.empty()) {
        lines.push_back("  --t-sample-size: " + num(note.size_pt > 0 ? note.size_pt : 8) + "pt;");
        lines.push_back("  --t-sample-font: " + resolve_font(design, note.font).stack + ";");
        lines.push_back("  --t-sample-color: " + design_color(design, or_key(note.color, "sample")) + ";");
    }
    lines.push_back("}");
    return join(lines, "\n");
}

// Turns one paragraph style into a .s- rule. Several properties can be written twice, with
// shorthand or general values first and specific ones after, so the order of the lines decides the
// outcome and must be kept.
std::string role_block(const DesignSpec& design, const std::string& role, const StyleSpec& s) {
    const std::string c = role_class_name(role);
    const FontSpec font = resolve_font(design, s.font);
    std::vector<std::string> l{".s-" + c + " {", "  font-family: " + font.stack + ";",
                               "  font-size: " + num(s.size_pt) + "pt;"};
    // A non-zero html_weight overrides the bold flag; without it the flag selects 700 or 400.
    l.push_back("  font-weight: " +
                (s.html_weight ? std::to_string(s.html_weight) : std::string(s.bold ? "700" : "400")) + ";");
    l.push_back("  color: " + design_color(design, s.color) + ";");
    const std::string align = (s.align == "both" || s.align == "justify" || s.align == "distribute") ? "justify"
                              : s.align == "right"                                                  ? "right"
                              : s.align == "center"                                                 ? "center"
                                                                                                    : "left";
    l.push_back("  text-align: " + align + ";");
    l.push_back("  line-height: " + css_line_height(s.line) + ";");
    l.push_back("  margin: " + num(s.space_before_pt) + "pt 0 " + num(s.space_after_pt) + "pt 0;");
    l.push_back("  text-autospace: normal;");
    // SimSun has no bold face of its own, so small bold text gets a synthesized weight plus a thin
    // outline in the text colour. Bold at 12pt qualifies; 14pt does not, and neither does a style
    // with an explicit html_weight.
    if (s.html_weight == 0 && s.bold && s.size_pt <= 13 &&
        (font.east_asia == "SimSun" || font.east_asia == "NSimSun" || font.east_asia == "STSong")) {
        l.push_back("  font-synthesis: weight;");
        l.push_back("  -webkit-text-stroke: 0.45px currentColor;");
    }
    if (s.char_spacing_pt != 0) l.push_back("  letter-spacing: " + num(s.char_spacing_pt) + "pt;");
    // A hanging indent takes precedence: if hanging_chars is set, first_line_chars is ignored.
    if (s.hanging_chars > 0) {
        l.push_back("  padding-left: " + num(s.hanging_chars) + "em;");
        l.push_back("  text-indent: -1em;");
    } else if (s.first_line_chars > 0) {
        l.push_back("  text-indent: " + num(s.first_line_chars) + "em;");
    }
    // Comes after the character-based indents so that a value in points replaces either of them.
    // Zero means unset, while negative values are passed through.
    if (s.first_line_pt != 0) l.push_back("  text-indent: " + num(s.first_line_pt) + "pt;");
    // Must follow the margin shorthand above, which sets both sides to zero and would otherwise
    // erase these values.
    if (s.left_chars > 0) l.push_back("  margin-left: " + num(s.left_chars) + "em;");
    if (s.right_chars > 0) l.push_back("  margin-right: " + num(s.right_chars) + "em;");
    // Replaces the padding written for a hanging indent when both are set. Character indents use
    // margin and point indents use padding, so those two add up instead of competing.
    if (s.left_indent_pt != 0) l.push_back("  padding-left: " + num(s.left_indent_pt) + "pt;");
    if (s.right_indent_pt != 0) l.push_back("  padding-right: " + num(s.right_indent_pt) + "pt;");
    if (!s.shading.empty()) l.push_back("  background: " + design_color(design, s.shading) + ";");
    if (s.border_bottom) {
        l.push_back("  border-bottom: " + num(s.border_bottom->pt) + "pt solid " +
                    design_color(design, s.border_bottom->color) + ";");
        l.push_back("  padding-bottom: " + num(s.border_bottom->space_pt) + "pt;");
    }
    // An explicit keep_with_next decides, even when it is false. Only if it is unset does a style
    // with an outline level, that is a heading, stay with the paragraph after it.
    const bool keep = s.keep_with_next ? *s.keep_with_next : s.outline_level.has_value();
    if (keep) {
        l.push_back("  break-after: avoid;");
        l.push_back("  page-break-after: avoid;");
    }
    if (s.keep_lines) {
        l.push_back("  break-inside: avoid;");
        l.push_back("  page-break-inside: avoid;");
    }
    if (s.page_break_before) {
        l.push_back("  break-before: page;");
        l.push_back("  page-break-before: always;");
    }
    l.push_back("}");
    return join(l, "\n");
}

// Writes the rules common to all tables and then those for the one kind the design uses. The
// selectors name th and td under table.data, so they replace the base sheet's cell settings only
// where the same property is set here.
std::string table_rules(const DesignSpec& design) {
    const TableBlockSpec& t = design.blocks.table;
    const double top = t.cell_pad_top_pt > 0 ? t.cell_pad_top_pt : 3;
    // Bottom padding follows the top and right follows the left when unset. With only a top value
    // of 5 the result is 5pt 4pt 5pt 4pt, in the CSS order top, right, bottom, left.
    const double bottom = t.cell_pad_bottom_pt > 0 ? t.cell_pad_bottom_pt : top;
    const double left = t.cell_pad_left_pt > 0 ? t.cell_pad_left_pt : 4;
    const double right = t.cell_pad_right_pt > 0 ? t.cell_pad_right_pt : left;
    LineSpec line{"exact", 20, 0};
    // The table's own line height counts if it has a point value or an exact rule; otherwise the
    // cell style supplies it, and without that style the exact 20pt above remains.
    if (t.line.pt > 0 || t.line.rule == "exact") line = t.line;
    else if (const StyleSpec* cell = design.style("单元格")) line = cell->line;
    const std::string border = design_color(design, or_key(t.border_color, "table_border"));
    const std::string row = design_color(design, or_key(t.row_color, "table_row_line"));
    const std::string head = design_color(design, or_key(t.header_fill, "table_head_bg"));
    std::vector<std::string> l{"table.data th, table.data td {",
                               "  padding: " + num(top) + "pt " + num(right) + "pt " + num(bottom) + "pt " + num(left) +
                                   "pt;",
                               "  line-height: " + css_line_height(line) + ";", "  text-autospace: normal;", "}"};
    // Both flags lead to the same rule: each row stays on one page, while the table as a whole may
    // still break between rows.
    if (t.cant_split || t.keep_together) l.push_back("table.data tr { break-inside: avoid; page-break-inside: avoid; }");
    if (t.kind == "box" || t.kind == "grid") {
        const std::string k = table_kind_class(t.kind);
        l.push_back("table.data." + k + " { border: " + num(t.border_pt) + "pt solid " + border + "; }");
        l.push_back("table.data." + k + " th, table.data." + k + " td { border: " + num(t.border_pt) + "pt solid " +
                    border + "; }");
        // For these kinds the head is tinted only if a fill is configured. The other two kinds
        // always paint it, using "table_head_bg" when no fill is given.
        if (!t.header_fill.empty()) l.push_back("table.data." + k + " thead th { background: " + head + "; }");
        if (t.repeat_header) l.push_back("table.data." + k + " thead { display: table-header-group; }");
    } else if (t.kind == "action") {
        const double r = t.row_pt > 0 ? t.row_pt : 0.5;
        // The last-row selector is more specific than the general cell rule, so the final row
        // loses its line and the table ends open.
        l.insert(l.end(), {"table.data.action th, table.data.action td {", "  border: none;",
                           "  border-bottom: " + num(r) + "pt solid " + row + ";", "}", "table.data.action thead th {",
                           "  background: " + head + ";", "  color: #fff;", "  font-weight: 700;", "}",
                           "table.data.action tbody tr:last-child td { border-bottom: none; }"});
    } else if (t.kind == "three_line") {
        const double r = t.row_pt > 0 ? t.row_pt : 0.25;
        // Thin lines separate the rows, and the more specific head and last-row selectors then
        // replace them with the heavier ones. outer_pt sets the top of the head and the bottom of
        // the last row, header_bottom_pt the line under the head.
        l.insert(l.end(), {"table.data.three th, table.data.three td {", "  border: none;",
                           "  border-bottom: " + num(r) + "pt solid " + row + ";", "}", "table.data.three thead th {",
                           "  border-top: " + num(t.outer_pt) + "pt solid " + border + ";",
                           "  border-bottom: " + num(t.header_bottom_pt) + "pt solid " + border + ";",
                           "  background: " + head + ";", "}", "table.data.three tbody tr:last-child td {",
                           "  border-bottom: " + num(t.outer_pt) + "pt solid " + border + ";", "}"});
    }
    return join(l, "\n");
}

// The five keys become the second class in .callout.summary and so on. Blocks the design leaves
// unset produce no rule and keep the base .callout look.
std::string callout_rules(const DesignSpec& design) {
    const BlocksSpec& b = design.blocks;
    const std::pair<std::string_view, const std::optional<CalloutBlockSpec>*> blocks[] = {
        {"summary", &b.summary}, {"finding", &b.finding}, {"issue", &b.issue}, {"risk", &b.risk}, {"quote", &b.quote}};
    std::string out;
    for (const auto& [key, spec] : blocks) {
        if (!*spec) continue;
        const CalloutBlockSpec& c = **spec;
        std::string size, border, background;
        // The base sheet gives callouts a width of 100%, so the side margins must be taken off
        // again to keep the box inside the text column. An indent of 2 gives 2em on each side and
        // a width of 100% minus 4em.
        if (c.indent_chars > 0)
            size = "margin-left: " + num(c.indent_chars) + "em; margin-right: " + num(c.indent_chars) +
                   "em; width: calc(100% - " + num(2 * c.indent_chars) + "em);";
        // Only one bar is drawn. A top_bar block whose top width is zero falls through to the left
        // border, and if that is zero as well no border is written.
        if (c.kind == "top_bar" && c.top_border_pt > 0)
            border = "border-top: " + num(c.top_border_pt) + "pt solid " + design_color(design, c.top_border_color) + ";";
        else if (c.left_border_pt > 0)
            border =
                "border-left: " + num(c.left_border_pt) + "pt solid " + design_color(design, c.left_border_color) + ";";
        if (!c.fill.empty()) background = "background: " + design_color(design, c.fill) + ";";
        const std::string k(key);
        out += ".callout." + k + " { " + size + " }\n.callout." + k + " td { " + border + " " + background +
               " padding: " + num(c.pad_pt > 0 ? c.pad_pt : 8) + "pt; }\n";
    }
    return out;
}

}  // namespace

// The sections are joined from general to specific. Role, table and callout rules follow the base
// sheet so that they can refine it, and the family additions come last because they override both.
std::string render_design_css(const DesignSpec& design, const IdentityContext& context, const IrBlocks& blocks) {
    std::string css = custom_properties(design) + "\n";
    css += render_page_rules(design, context, blocks) + "\n" + base_sheet() + "\n";
    std::vector<std::string> roles;
    for (const auto& [role, s] : design.styles) roles.push_back(role_block(design, role, s));
    css += join(roles, "\n") + "\n";
    css += table_rules(design) + "\n";
    css += callout_rules(design) + "\n";
    // Added after the role blocks so that it wins over a bottom border and padding defined by the
    // title style itself, since both use the same single-class selector.
    if (const auto& rule = design.blocks.title_rule)
        css += ".s-" + role_class_name(title_style_name(design)) + " { border-bottom: " + num(rule->pt) + "pt solid " +
               design_color(design, rule->color) + "; padding-bottom: 4pt; }\n";
    // The base sheet sets border: none on .meta-rule, so the line appears only when the design
    // configures it, and only along the bottom edge.
    if (const auto& rule = design.blocks.meta_rule)
        css += ".meta-rule { border-bottom: " + num(rule->pt) + "pt solid " + design_color(design, rule->color) + "; }\n";
    // Lowercased so that T4 and t4 select the same additions, matching the comparison in
    // render_page_rules. An id outside these four gets the common sheet alone.
    const std::string id = core::ascii_lower(design.id);
    if (id == "t1") css += ".s-party strong { font-weight: 700; }\n";
    else if (id == "t2") css += t2_addition();
    else if (id == "t4") css += t4_addition();
    else if (id == "t5") css += t5_addition();
    return css;
}

}  // namespace qm::export_design
