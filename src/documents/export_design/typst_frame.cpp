// The frame of the designed Typst source: document title, body and heading
// rules, contents entries, page geometry with its running header and
// footer, contents and addressee; then the body. And the pass that reads,
// collects pictures, writes and compiles.
#include <algorithm>

#include "foundation/core/utf8.h"
#include "documents/export_design/conventions.h"
#include "documents/export_design/design_fonts.h"
#include "documents/export_design/pictures.h"
#include "documents/export_design/typst_writer.h"
#include "documents/export_pdf/typst_compile.h"
#include "documents/export_pdf/typst_text.h"

namespace qm::export_design {

namespace {

std::string pt(double v) { return typst_number(v) + "pt"; }
std::string mm(double v) { return typst_number(v) + "mm"; }

// Reads four bytes, high byte first; the caller must make sure that at + 3 is inside the data. The
// cast to uint8_t matters where char is signed, as a byte such as 0x90 would otherwise widen to a
// negative number. 00 00 01 90 gives 400.
uint32_t be32(std::string_view b, size_t at) {
    return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
           (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

// A style without a colour takes the design's text colour.
std::string style_colour(const TypstWriterContext& context, const StyleSpec& style) {
    return typst_color(context.design, style.color.empty() ? std::string_view("text") : std::string_view(style.color));
}

std::string weight_text(const StyleSpec& style) { return style.bold ? "\"bold\"" : "\"regular\""; }

// Writes one general rule and then a rule for each of levels 1 to 3 that the design styles. Typst
// gives the later rule precedence, so the general one has to come first; it serves the levels left
// without a style.
std::string heading_rules(const TypstWriterContext& context) {
    const DesignSpec& d = context.design;
    std::string out =
        "#set heading(numbering: none)\n#show heading: it => {\n  set text(size: 1em)\n"
        "  block(sticky: true, above: 0pt, below: 0pt, it.body)\n}\n";
    for (int level = 1; level <= 3; ++level) {
        const StyleSpec* style = d.style("标题 " + std::to_string(level));
        if (!style) continue;
        const TypstLineBox box = typst_line_box(d, *style);
        const TypstParagraphGeometry g = typst_paragraph_geometry(d, *style, false);
        std::string tracking;
        if (style->char_spacing_pt != 0) tracking = ", tracking: " + pt(style->char_spacing_pt);
        std::string numeral;
        // Digits in a level 1 heading get their own font where the design has one. The rule is
        // placed inside the heading's block, so digits elsewhere in the document are not touched.
        if (level == 1 && d.font("h1_num")) {
            StyleSpec num;
            num.font = "h1_num";
            numeral = "    show regex(\"[0-9]+\"): set text(font: " + typst_style_fonts(context, num) +
                      ", size: 20pt, fill: " + typst_color(d, "emphasis") + ", weight: \"regular\")\n";
        }
        // Leading is zero, so the line height comes from the two text edges alone. Typst measures
        // both upwards from the baseline, which is why the bottom edge, kept as a depth, gets a
        // minus sign. The sticky block holds the heading on the page of the text that follows.
        out += "#show heading.where(level: " + std::to_string(level) + "): it => {\n  set text(font: " +
               typst_style_fonts(context, *style) + ", size: " + pt(box.size) + ", fill: " +
               style_colour(context, *style) + ", weight: " + weight_text(*style) + ", top-edge: " +
               pt(box.top_edge) + ", bottom-edge: -" + pt(box.bottom_edge) + tracking +
               ")\n  block(sticky: true, above: 0pt, below: 0pt, {\n" + numeral +
               "    par(leading: 0pt, justify: " + (g.justify ? "true" : "false") +
               ", first-line-indent: (amount: " + pt(g.first_line_indent) + ", all: true), hanging-indent: " +
               pt(g.hanging_indent) + ")[#it.body]\n  })\n}\n";
    }
    return out;
}

std::string contents_entry_rules(const TypstWriterContext& context) {
    std::string out;
    const std::pair<int, const char*> levels[] = {{1, "目录一级"}, {2, "目录二级"}};
    for (const auto& [level, name] : levels) {
        const StyleSpec* style = context.design.style(name);
        if (!style) continue;
        const std::string l = std::to_string(level);
        // Font and spacing need two rules, one setting text and one setting block. Negative
        // spacing from the design is raised to zero. A level without a style keeps Typst's own
        // look.
        out += "#show outline.entry.where(level: " + l + "): set text(font: " + typst_style_fonts(context, *style) +
               ", size: " + pt(typst_line_box(context.design, *style).size) + ", fill: " +
               style_colour(context, *style) + ", weight: " + weight_text(*style) + ")\n";
        out += "#show outline.entry.where(level: " + l + "): set block(above: " +
               pt(std::max(style->space_before_pt, 0.0)) + ", below: " + pt(std::max(style->space_after_pt, 0.0)) +
               ")\n";
    }
    return out;
}

// Looks at the outermost blocks only; a heading nested inside another block does not count.
bool has_top_level_heading(const IrBlocks& blocks) {
    return std::any_of(blocks.begin(), blocks.end(), [](const IrBlock& b) {
        const auto* h = std::get_if<IrHeading>(&b.value);
        return h && h->level == 1;
    });
}

// Builds markup that reads the page counter where it is placed. The suffix follows the variable n
// directly, so it must not begin with a letter, which Typst would read as part of the name; the
// callers pass a space first or nothing.
std::string page_number(std::string_view prefix, std::string_view suffix) {
    return "#context {\n  let n = counter(page).get().first()\n  [" + std::string(prefix) + "#n" +
           std::string(suffix) + "]\n}";
}

// The spaces behind n and t are needed: a Chinese character may be part of a Typst name and would
// join the variable. The total comes from the final counter value, known once the document is laid
// out.
constexpr std::string_view kPageOfTotal =
    "#context {\n  let n = counter(page).get().first()\n  let t = counter(page).final().first()\n"
    "  [第 #n 页 共 #t 页]\n}";
constexpr std::string_view kPageSlashTotal =
    "#context {\n  let n = counter(page).get().first()\n  let t = counter(page).final().first()\n"
    "  [#n / #t]\n}";

// Writes the heading as a paragraph of its own, hence the outline without a title. Whether
// contents are wanted at all is decided by the caller.
std::string contents(const TypstWriterContext& context) {
    const DesignSpec& d = context.design;
    std::string out = write_typst_text_paragraph(context, d.style("目录标题") ? "目录标题" : "标题 1", "目\u3000录");
    double indent = 0;
    // Character indents count in units of the entry's own font size: 2 characters at 12 pt plus no
    // fixed indent make 24 pt.
    if (const StyleSpec* second = d.style("目录二级"))
        indent = std::max(second->left_chars, 0.0) * typst_line_box(d, *second).size +
                 std::max(second->left_indent_pt, 0.0);
    // Typst passes the nesting depth counted from zero, so level 1 stays at the margin and level 2
    // moves in by one indent. Without an indent the argument is left out and Typst's default
    // applies.
    if (indent > 0) out += "#outline(title: none, depth: 2, indent: n => n * " + pt(indent) + ")\n";
    else out += "#outline(title: none, depth: 2)\n";
    // The T2 design gives the contents a page of their own, with the id compared regardless of
    // case; in other designs the text follows after 12 pt.
    out += core::ascii_lower(d.id) == "t2" ? "#pagebreak()\n" : "#v(12pt)\n";
    return out;
}

}  // namespace

// Builds the ordered list of font families for each role of the design. The design's own families
// stay in front, and fallback names are added behind them without duplicates, so a fallback is
// reached only when the earlier ones do not serve.
std::map<std::string, std::vector<std::string>> typst_font_stacks(const DesignSpec& design,
                                                                  const FontFallback& fallback) {
    std::map<std::string, std::vector<std::string>> stacks;
    for (const auto& [role, spec] : design.fonts) {
        std::vector<std::string> families = font_spec_families(spec);
        if (families.empty()) families = {"SimSun", "Songti SC", "STSong"};
        // The first Chinese family decides whether the sans or the serif fallbacks are added. A
        // stack without one is treated as serif.
        const auto chinese = std::find_if(families.begin(), families.end(),
                                          [](const std::string& f) { return is_cjk_family(f); });
        const bool sans = chinese != families.end() && is_sans_cjk_family(*chinese);
        for (const std::string& name : sans ? fallback.sans : fallback.serif)
            if (std::find(families.begin(), families.end(), name) == families.end()) families.push_back(name);
        stacks.emplace(role, std::move(families));
    }
    return stacks;
}

// Keeps the pictures that can be resolved and look like a PNG of sensible size, and drops the
// others silently. Positions in the result are the numbers in the picture paths, so the list must
// not be reordered after the markup is written.
std::vector<TypstImage> collect_typst_images(const IdentityContext& identity, const IrBlocks& blocks) {
    static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
    std::vector<TypstImage> images;
    for (const std::string& source : document_image_names(identity, blocks)) {
        auto bytes = resolve_image_bytes(identity, source);
        // The size test has to come first: the compare at offset 12 and the reads at 16 and 20
        // rely on 24 bytes being there, which are signature 8, length 4, type 4, width 4 and
        // height 4.
        if (!bytes || bytes->size() < 24 || !std::string_view(*bytes).starts_with(kSignature) ||
            bytes->compare(12, 4, "IHDR") != 0)
            continue;
        // Taken before the bytes are moved into the list below.
        const uint32_t w = be32(*bytes, 16), h = be32(*bytes, 20);
        // A side of zero or above 20000 pixels drops the picture.
        if (w < 1 || w > 20000 || h < 1 || h > 20000) continue;
        // A picture that also exists as a drawing carries its SVG text along; width and height
        // still come from the PNG.
        const auto drawn = identity.svg_images.find(source);
        images.push_back({source, std::move(*bytes), w, h, drawn == identity.svg_images.end() ? "" : drawn->second});
    }
    return images;
}

// Has to get the position in the context's image list, since the file handed to the compiler is
// stored under the name made here.
std::string typst_image_path(const TypstImage& image, size_t k) {
    return "/img/" + std::to_string(k) + (image.svg.empty() ? ".png" : ".svg");
}

// Writes the margins and places the running texts. Both strings go between braces, so they have to
// be Typst code, not markup. One that is empty, disabled in the design or not asked for becomes
// none.
std::string typst_page_setup(const TypstWriterContext& context, bool with_header_footer, std::string_view header,
                             std::string_view footer) {
    const PageSpec& p = context.design.page;
    std::string out = "#set page(\n  paper: \"a4\",\n  margin: (top: " + mm(p.margin_top_mm) + ", bottom: " +
                      mm(p.margin_bottom_mm) + ", left: " + mm(p.margin_left_mm) + ", right: " +
                      mm(p.margin_right_mm) + "),\n  header-ascent: " +
                      mm(std::max(p.margin_top_mm - p.header_mm, 0.0)) + ",\n  footer-descent: " +
                      mm(std::max(p.margin_bottom_mm - p.footer_mm, 0.0)) + ",\n";
    if (with_header_footer && !header.empty() && context.design.header.enabled)
        out += "  header: {" + std::string(header) + "},\n";
    else out += "  header: none,\n";
    if (with_header_footer && !footer.empty() && context.design.footer.enabled)
        out += "  footer: {" + std::string(footer) + "},\n";
    else out += "  footer: none,\n";
    return out + ")\n";
}

// Returns the code for the header, or an empty string when there is no left text; the right part
// is then left out as well. typst_page_setup turns the empty string into no header.
std::string typst_running_header(const TypstWriterContext& context, const IrBlocks& blocks) {
    const DesignSpec& d = context.design;
    const auto left_text = header_left_text(d, context.identity, blocks);
    if (!left_text || left_text->empty()) return {};
    // A header style in the design replaces the font, size and colour of the header settings as a
    // whole; these are read only when the style is missing.
    const StyleSpec* own = d.style("页眉");
    StyleSpec style;
    std::string colour;
    if (own) {
        style = *own;
        colour = typst_color(d, own->color);
    } else {
        style.font = d.header.font.empty() ? "header" : d.header.font;
        style.size_pt = d.header.size_pt > 0 ? d.header.size_pt : 9;
        colour = typst_color(d, d.header.color.empty() ? std::string_view("muted") : std::string_view(d.header.color));
    }
    const std::string size = pt(typst_line_box(d, style).size);
    std::string stroke;
    // The rule below the header is drawn only where the style has a bottom border. Width and
    // distance that are not given become 0.4 pt and 2 pt. The text ends in a comma because another
    // argument follows it.
    if (own && own->border_bottom) {
        const BorderSpec& b = *own->border_bottom;
        stroke = "stroke: (bottom: " + pt(b.pt > 0 ? b.pt : 0.4) + " + " +
                 typst_color(d, b.color.empty() ? std::string_view("rule") : std::string_view(b.color)) +
                 "), inset: (bottom: " + pt(b.space_pt > 0 ? b.space_pt : 2) + "), ";
    }
    std::string right;
    // Shows the current chapter: the first level 1 heading on the page, or else the last one
    // before it. With chapters starting on pages 3 and 7, page 5 shows the first and page 7 the
    // second. The page has to be searched separately, because the header stands before the
    // headings below it. Without such a heading the fixed text is used, if there is one.
    if (!d.header.right_styleref.empty() && has_top_level_heading(blocks)) {
        const std::string run = "text(size: " + size + ", fill: " + colour + ")";
        right = "#context {\n  let p = here().page()\n  let all = query(heading.where(level: 1))\n"
                "  let on = all.filter(h => h.location().page() == p)\n  if on.len() > 0 {\n    " +
                run + "[#on.first().body]\n  } else {\n"
                "    let hs = query(selector(heading.where(level: 1)).before(here()))\n"
                "    if hs.len() > 0 { " + run + "[#hs.last().body] } else { [] }\n  }\n}";
    } else if (!d.header.right.empty()) {
        right = typst_markup_string(d.header.right);
    }
    return "\n  set text(font: " + typst_style_fonts(context, style) + ", size: " + size + ", fill: " + colour +
           ")\n  set par(leading: 0.8em, first-line-indent: 0pt, hanging-indent: 0pt, justify: false)\n"
           "  block(width: 100%, " + stroke + "below: 2pt)[\n    #grid(columns: (1fr, auto), align: (left, right), [" +
           typst_markup_string(*left_text) + "], [" + right + "])\n  ]\n";
}

// Returns the footer code, an empty string when the footer is disabled, or an error for a kind it
// cannot draw. An empty kind is drawn like dash_page.
std::expected<std::string, std::string> typst_running_footer(const TypstWriterContext& context) {
    const DesignSpec& d = context.design;
    const FooterSpec& f = d.footer;
    if (!f.enabled) return std::string();
    const std::string& kind = f.kind;
    // The last branch of the chain below takes whatever is left over, so a new kind needs an entry
    // here and a branch of its own there.
    if (!kind.empty() && kind != "dash_page" && kind != "center_page" && kind != "page_of_total_cn" &&
        kind != "left_firm_right_slash" && kind != "left_secret_right_page")
        return std::unexpected("页脚 kind `" + kind + "` 尚未实现");
    StyleSpec style;
    style.font = f.font.empty() ? "footer" : f.font;
    style.size_pt = f.size_pt > 0 ? f.size_pt : 10;
    const std::string fonts = typst_style_fonts(context, style);
    const double size = typst_line_box(d, style).size;
    const std::string colour =
        typst_color(d, f.color.empty() ? std::string_view("muted") : std::string_view(f.color));
    // The sample note occupies the left cell, which is why the firm text of the two-part kinds
    // goes into the middle one.
    std::string sample;
    if (context.identity.sample) {
        const SampleNoteSpec& n = d.sample_note;
        sample = "#text(size: " + pt(n.size_pt > 0 ? n.size_pt : 8) + ", fill: " +
                 typst_color(d, n.color.empty() ? std::string_view("sample") : std::string_view(n.color)) + ")[" +
                 typst_markup_string(n.text.empty() ? std::string_view("示例文本 · 内容虚构") : std::string_view(n.text)) +
                 "]";
    }
    const std::string left_text = memo_footer_left_text(context.identity, f.left);
    const std::string firm = left_text.empty() ? std::string() : typst_markup_string(left_text);
    std::string centre, right;
    if (kind.empty() || kind == "dash_page") centre = page_number("\u2014 ", " \u2014");
    else if (kind == "center_page") centre = page_number("", "");
    else if (kind == "page_of_total_cn") centre = kPageOfTotal;
    else if (kind == "left_firm_right_slash") centre = firm, right = kPageSlashTotal;
    else {
        // The page number may have its own font, size and colour; what is not given is taken from
        // the rest of the footer.
        StyleSpec page_style = style;
        if (!f.page_font.empty()) page_style.font = f.page_font;
        const double page_size = f.page_size_pt > 0 ? f.page_size_pt : size;
        const std::string page_colour = f.page_color.empty() ? colour : typst_color(d, f.page_color);
        centre = firm;
        right = "#text(font: " + typst_style_fonts(context, page_style) + ", size: " + pt(page_size) +
                ", fill: " + page_colour + ")[" + page_number("", "") + "]";
    }
    // Three columns of equal width keep the middle text centred on the line, however long the
    // outer texts are.
    return "\n  set text(font: " + fonts + ", size: " + pt(size) + ", fill: " + colour +
           ")\n  set par(first-line-indent: 0pt, hanging-indent: 0pt, justify: false)\n"
           "  grid(columns: (1fr, 1fr, 1fr), align: (left, center, right),\n    [" + sample + "],\n    [" + centre +
           "],\n    [" + right + "],\n  )\n";
}

// Puts the whole source together. Text, paragraph, heading and contents rules come before the
// content, since Typst set and show rules act only on what follows them.
std::expected<std::string, std::string> write_typst_document(const TypstWriterContext& context,
                                                             const IrBlocks& blocks) {
    const DesignSpec& d = context.design;
    const StyleSpec& body = typst_style_or_default(d, "正文");
    const TypstLineBox box = typst_line_box(d, body);
    std::string out = "#set document(title: " + quote_typst_string(document_title_text(d, context.identity, blocks)) +
                      ")\n";
    out += "#set text(font: " + typst_style_fonts(context, body) + ", size: " + pt(box.size) +
           ", fill: " + typst_color(d, body.color) +
           ", lang: \"zh\", region: \"CN\", hyphenate: false, top-edge: " + pt(box.top_edge) + ", bottom-edge: -" +
           pt(box.bottom_edge) + ")\n";
    const bool justify = body.align == "both" || body.align == "justify";
    // The indent adds the fixed part and the part counted in characters: 0 pt and 2 characters at
    // 12 pt give 24 pt. Negative values count as zero.
    out += "#set par(justify: " + std::string(justify ? "true" : "false") +
           ", leading: 0pt, spacing: 0pt, first-line-indent: " +
           pt(std::max(body.first_line_pt, 0.0) + box.size * std::max(body.first_line_chars, 0.0)) + ")\n";
    out += heading_rules(context);
    out += contents_entry_rules(context);
    // Applies to tables throughout the document; the information table of the band cover therefore
    // states its own inset.
    out += "#set table(inset: 0pt)\n";
    out += export_pdf::kTypstCellRunBreaks;
    // Both running texts first: a footer this build cannot draw fails the
    // export before any page is written.
    const std::string header = typst_running_header(context, blocks);
    auto footer = typst_running_footer(context);
    if (!footer) return std::unexpected(footer.error());
    // The two covers leave their page in different ways: the band cover is enclosed in a page call
    // that ends with it, while the letterhead cover changes the page settings and needs an
    // explicit break.
    if (d.cover.has_cover) {
        // The cover never carries the running header or footer.
        if (d.cover.full_bleed)
            out += "#page(paper: \"a4\", margin: 0pt, header: none, footer: none)[\n" +
                   typst_band_cover(context, blocks) + "]\n";
        else
            out += typst_page_setup(context, false, {}, {}) + typst_letterhead_cover(context, blocks) +
                   "#pagebreak()\n";
    }
    // Replaces the settings of the cover page, so it has to stand after the cover and before the
    // contents.
    out += typst_page_setup(context, true, header, *footer);
    if (wants_table_of_contents(d, blocks)) out += contents(context);
    if (auto to = addressee_line(d, context.identity)) out += write_typst_text_paragraph(context, "致送", *to);
    out += write_typst_blocks(context, blocks, d.cover.has_cover);
    return out;
}

// Returns the markup together with the picture files it refers to. Both take their paths from the
// position in the same image list.
std::expected<TypstDesignSource, std::string> typst_design_source(const DesignSpec& design,
                                                                  std::string_view markdown,
                                                                  const IdentityContext& identity,
                                                                  const FontFallback& fallback) {
    const IrBlocks blocks = read_markdown_blocks(markdown);
    TypstWriterContext context{design, identity, typst_font_stacks(design, fallback),
                               collect_typst_images(identity, blocks)};
    auto source = write_typst_document(context, blocks);
    if (!source) return std::unexpected(source.error());
    TypstDesignSource made{std::move(*source), {}};
    for (size_t k = 0; k < context.images.size(); ++k) {
        // Contents are moved out of the context, which must happen after the source is written.
        // Where SVG text exists, it is the file that is passed on, matching the ending
        // typst_image_path chooses.
        TypstImage& image = context.images[k];
        made.files.emplace_back(typst_image_path(image, k), std::move(image.svg.empty() ? image.png : image.svg));
    }
    return made;
}

// Runs the whole way from Markdown to the compiled result. An error in writing the source is
// returned before the compiler is called.
std::expected<std::string, std::string> render_typst_design(export_pdf::TypstEngine& engine,
                                                            const DesignSpec& design, std::string_view markdown,
                                                            const IdentityContext& identity) {
    FontFallback fallback;
    // Without a font library both fallback lists stay empty and the stacks hold the design's own
    // families.
    if (const auto& library = engine.font_library()) fallback = {library->serif_families, library->sans_families};
    auto made = typst_design_source(design, markdown, identity, fallback);
    if (!made) return std::unexpected(made.error());
    export_pdf::CompileExtras extras;
    extras.fonts = resolve_design_fonts(engine, design.fonts);
    extras.files = std::move(made->files);
    return engine.compile(made->source, extras);
}

// A failed export is tried once more without the logo, so a picture the compiler rejects does not
// cost the user the document. With no logo there is nothing to change and the first result is
// returned as it is.
std::expected<std::string, std::string> prepare_typst_design(export_pdf::TypstEngine& engine,
                                                             const DesignSpec& design, std::string_view markdown,
                                                             const IdentityContext& identity) {
    auto first = render_typst_design(engine, design, markdown, identity);
    if (first || !identity.logo_png || identity.logo_png->empty()) return first;
    // The caller's identity is constant, so the logo is removed from a copy.
    IdentityContext without_logo = identity;
    without_logo.logo_png.reset();
    // If the second attempt fails as well, the error of the first is reported, as it describes the
    // document that was asked for.
    if (auto second = render_typst_design(engine, design, markdown, without_logo)) return second;
    return first;
}

}  // namespace qm::export_design
