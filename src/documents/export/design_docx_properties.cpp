// Escaping, indentation, shading, alignment, style ids, and the paragraph
// and run properties every part of the designed Word package is built from.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "documents/export/design_docx.h"
#include "documents/export/word_body.h"
#include "documents/export/word_templates.h"
#include "foundation/core/trim.h"

namespace qm::exports {

using namespace export_design;

// Turns design values into WordprocessingML fragments, with lengths rounded to whole units in
// docx_round and text cleaned in docx_escape_text. A paragraph takes its style by role, gets its
// properties through docx_paragraph_properties and docx_ppr, and then its runs from
// docx_inline_runs, which recurses through nested inlines. The functions share no changing state:
// each returns a string or appends to the one it is given. Element order inside each fragment
// matters, because the Word schema fixes it and other code searches these strings to insert or
// replace elements.
std::int64_t docx_round(double value) {
    // Casting NaN or an out-of-range double to an integer is undefined, so these cases are settled
    // before the cast.
    if (std::isnan(value)) return 0;
    const double r = std::round(value);  // halves away from zero
    // The literal rounds up to 2^63 as a double, one more than the largest int64, so equality must
    // already count as too large.
    if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

// An inch is 25.4 mm and 1440 twips, so 210 mm gives 11905.5 and rounds to 11906.
std::int64_t docx_mm_twips(double mm) { return docx_round(mm * 1440.0 / 25.4); }

std::int64_t docx_text_width(const DesignSpec& design) {
    // The margins are subtracted in millimetres and the result is rounded once. A 210 mm page with
    // two 25 mm margins leaves 160 mm, or 9071 twips.
    return docx_mm_twips(design.page.width_mm - design.page.margin_left_mm - design.page.margin_right_mm);
}

std::string docx_escape_text(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // XML 1.0 allows no control characters below 0x20 except tab, line feed and carriage
        // return, even in escaped form. One left in would make the whole part unreadable, so they
        // are dropped.
        if (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) continue;
        // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
        if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(text[i + 2]) == 0xBE || static_cast<unsigned char>(text[i + 2]) == 0xBF)) {
            // Skips two bytes here and the third through the loop's own increment.
            i += 2;
            continue;
        }
        kept.push_back(text[i]);
    }
    return escape_xml_text(kept);
}

std::string docx_indentation(const StyleSpec& s) {
    // Indents given in characters need a size to become a length. 12 stands in when the style sets
    // none.
    const double size = s.size_pt > 0 ? s.size_pt : 12;
    const auto tw = [](double v) { return docx_round(v); };
    // Character and point indents add up. Two characters at 10.5 pt are 21 pt, or 420 twips, and
    // any left_indent_pt comes on top.
    const std::int64_t left = tw(s.left_chars * size * 20) + tw(s.left_indent_pt * 20);
    const std::int64_t right = tw(s.right_chars * size * 20) + tw(s.right_indent_pt * 20);
    const std::int64_t hanging = tw(s.hanging_chars * size * 20);
    const std::int64_t first = tw(s.first_line_chars * size * 20) + tw(s.first_line_pt * 20);
    // Word's Chars attributes count hundredths of a character, so 2 characters become 200.
    const auto hundredths = [](double v) { return docx_round(v * 100); };
    // An empty result means no w:ind element at all. The list writer tests for this before it
    // searches for the element.
    if (left == 0 && right == 0 && first == 0 && hanging == 0) return {};
    std::string a;
    // A hanging indent excludes a first-line indent, so first is ignored here. Left is raised to
    // at least the hanging width, or the first line would start outside the text area: hanging 2
    // at 12 pt with no left indent gives 480 for both.
    if (hanging > 0) {
        a += fmt::format(R"( w:left="{}" w:leftChars="{}" w:hanging="{}" w:hangingChars="{}")", std::max(left, hanging),
                         hundredths(std::max(s.left_chars, s.hanging_chars)), hanging, hundredths(s.hanging_chars));
    } else {
        if (left != 0) {
            a += fmt::format(R"( w:left="{}")", left);
            // The Chars form is written only if the style used characters. With a pure point
            // indent the twips value stands alone.
            if (s.left_chars != 0) a += fmt::format(R"( w:leftChars="{}")", hundredths(s.left_chars));
        }
        if (first != 0) {
            a += fmt::format(R"( w:firstLine="{}")", first);
            if (s.first_line_chars != 0) a += fmt::format(R"( w:firstLineChars="{}")", hundredths(s.first_line_chars));
        }
    }
    if (right != 0) {
        a += fmt::format(R"( w:right="{}")", right);
        if (s.right_chars != 0) a += fmt::format(R"( w:rightChars="{}")", hundredths(s.right_chars));
    }
    return "<w:ind" + a + "/>";
}

std::string docx_shading(const DesignSpec& design, const StyleSpec& style) {
    // No shading role means no element, which leaves the background alone instead of painting it
    // in the fallback colour.
    if (style.shading.empty()) return {};
    return fmt::format(R"(<w:shd w:val="clear" w:color="auto" w:fill="{}"/>)",
                       docx_escape_text(docx_palette_color(design, style.shading)));
}

std::string_view docx_jc_value(std::string_view align) {
    // Both spellings of justified text map to Word's single value. Unknown and empty alignments
    // fall through to left.
    if (align == "both" || align == "justify") return "both";
    if (align == "right") return "right";
    if (align == "center") return "center";
    if (align == "distribute") return "distribute";
    return "left";
}

std::string docx_style_id(std::string_view role) {
    // These are Word's usual ids for its built-in headings. Other roles keep their name without
    // spaces, so two roles that differ only in spaces would share an id.
    if (role == "标题 1") return "Heading1";
    if (role == "标题 2") return "Heading2";
    if (role == "标题 3") return "Heading3";
    std::string out;
    out.reserve(role.size());
    for (char c : role)
        if (c != ' ') out.push_back(c);
    return out;
}

// ---- Styles and colours ----------------------------------------------------

const StyleSpec& docx_empty_style() {
    // Created on first use and kept until the program ends, so the returned reference stays valid
    // for callers that hold on to it.
    static const StyleSpec empty;
    return empty;
}

const StyleSpec& docx_paragraph_default_style() {
    static const StyleSpec style = [] {
        StyleSpec s;
        s.font = "body";
        s.color = "text";
        s.align = "left";
        s.size_pt = 12;
        // Exactly 20 pt comes out as 400 twips, the same value docx_spacing falls back to for a
        // missing line height.
        s.line.rule = "exact";
        s.line.pt = 20;
        return s;
    }();
    return style;
}

StyleSpec docx_style_or(const DesignSpec& design, std::string_view role, const StyleSpec& fallback) {
    // Returns a copy in both cases, so callers such as the list and footnote writers can adjust
    // the style without changing the design.
    const StyleSpec* found = design.style(role);
    return found ? *found : fallback;
}

bool docx_legal_layout(const DesignSpec& design) {
    // Either a document type or a layout with both orientation and family is enough. The result
    // turns on widow control, keep_lines and the tabbed list layout.
    return design.document_type.has_value() ||
           (design.document_layout && design.document_layout->orientation && design.document_layout->family);
}

bool docx_keep_with_next(const StyleSpec& style) {
    // A style with an outline level stays with the next paragraph unless it says otherwise, so a
    // heading is not stranded at the foot of a page. Other styles have to ask for it.
    if (style.outline_level) return style.keep_with_next.value_or(true);
    return style.keep_with_next.value_or(false);
}

std::string docx_color_hex(std::string_view color) {
    // Surrounding blanks go first and then any number of leading # signs, since Word expects bare
    // digits. The input " #1a2b3c " becomes 1A2B3C.
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!color.empty() && space(color.front())) color.remove_prefix(1);
    while (!color.empty() && space(color.back())) color.remove_suffix(1);
    while (!color.empty() && color.front() == '#') color.remove_prefix(1);
    std::string out(color);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string docx_palette_color(const DesignSpec& design, std::string_view role) {
    const std::string* found = design.color(role);
    // A role the palette does not know is drawn in black.
    return docx_color_hex(found ? std::string_view(*found) : std::string_view("#000000"));
}

// ---- Paragraph properties ---------------------------------------------------

std::string docx_ppr(const DocxPpr& p) {
    // The children of w:pPr form a fixed sequence in the schema, and the lines below follow it. A
    // new property has to be added at its place in that sequence, not at the end.
    std::string out = "<w:pPr>";
    if (p.style_id) out += R"(<w:pStyle w:val=")" + docx_escape_text(*p.style_id) + R"("/>)";
    if (p.keep_next) out += R"(<w:keepNext w:val="true"/>)";
    if (p.keep_lines) out += R"(<w:keepLines w:val="true"/>)";
    if (p.page_break_before) out += R"(<w:pageBreakBefore w:val="true"/>)";
    // Border, shading, tabs, spacing and indentation arrive as finished XML and are not escaped
    // again. An empty string leaves the element out.
    out += p.border;
    out += p.shading;
    out += p.tabs;
    out += p.spacing;
    out += p.indentation;
    if (p.jc) out += R"(<w:jc w:val=")" + docx_escape_text(*p.jc) + R"("/>)";
    if (p.outline_level) out += fmt::format(R"(<w:outlineLvl w:val="{}"/>)", *p.outline_level);
    out += "</w:pPr>";
    return out;
}

std::string docx_spacing(double before_pt, double after_pt, const LineSpec& line, bool single_line) {
    const std::int64_t before = docx_round(before_pt * 20), after = docx_round(after_pt * 20);
    // single_line overrides whatever the line specification says, with 240 meaning one line.
    if (single_line)
        return fmt::format(R"(<w:spacing w:before="{}" w:after="{}" w:line="240" w:lineRule="auto"/>)", before, after);
    // Automatic line height counts in 240ths of a line, so a multiple of 1.5 gives 360.
    if (line.rule != "exact" && line.multiple > 0)
        return fmt::format(R"(<w:spacing w:before="{}" w:after="{}" w:line="{}" w:lineRule="auto"/>)", before, after,
                           docx_round(line.multiple * 240));
    // Exact height counts in twentieths of a point. This branch also takes specifications that are
    // not exact but have no positive multiple, and without a positive height they get 400, which
    // is 20 pt.
    return fmt::format(R"(<w:spacing w:before="{}" w:after="{}" w:line="{}" w:lineRule="exact"/>)", before, after,
                       line.pt > 0 ? docx_round(line.pt * 20) : 400);
}

namespace {

// Eighths of a point; Word draws nothing thinner than 2.
std::int64_t border_eighths(double pt) {
    // 0.5 pt gives 4, while 0.25 pt gives 2 and 0.1 pt is raised from 1 to 2.
    const std::int64_t v = docx_round(pt * 8);
    return v < 3 ? 2 : v;
}

std::string bottom_border(std::int64_t sz, std::int64_t space, std::string_view color) {
    return fmt::format(R"(<w:pBdr><w:bottom w:val="single" w:sz="{}" w:space="{}" w:color="{}"/></w:pBdr>)", sz, space,
                       docx_escape_text(color));
}

}  // namespace

std::string docx_style_bottom_border(const DesignSpec& design, const StyleSpec& style) {
    if (!style.border_bottom) return {};
    const BorderSpec& b = *style.border_bottom;
    // A gap of zero or less becomes 1 pt here, unlike docx_bottom_rule_border, which writes the
    // caller's gap as it is.
    return bottom_border(border_eighths(b.pt), b.space_pt > 0 ? docx_round(b.space_pt) : 1,
                         docx_palette_color(design, b.color));
}

std::string docx_bottom_rule_border(const DesignSpec& design, double width_pt, std::string_view color_role,
                                    double space_pt) {
    return bottom_border(border_eighths(width_pt), docx_round(space_pt), docx_palette_color(design, color_role));
}

std::string docx_border_side(std::string_view side, double width_pt, const std::optional<std::string>& color) {
    // No colour means no line on this side. It is written as nil, which switches off a border the
    // side would otherwise inherit.
    if (!color) return fmt::format(R"(<w:{} w:val="nil" w:sz="0" w:space="0" w:color="auto"/>)", side);
    // The colour is a value of its own, not a palette role, so it is only normalised and not
    // looked up.
    return fmt::format(R"(<w:{} w:val="single" w:sz="{}" w:space="0" w:color="{}"/>)", side, border_eighths(width_pt),
                       docx_escape_text(docx_color_hex(*color)));
}

std::string docx_paragraph_properties(const DesignSpec& design, std::string_view role, const StyleSpec& style,
                                      std::string_view border_override) {
    const bool legal = docx_legal_layout(design);
    DocxPpr p;
    p.style_id = docx_style_id(role);
    // A given override replaces the style's border completely. An empty one means the style
    // decides.
    p.border = border_override.empty() ? docx_style_bottom_border(design, style) : std::string(border_override);
    p.keep_next = docx_keep_with_next(style);
    // keep_lines takes effect only in the legal layout, even when the style sets it.
    p.keep_lines = style.keep_lines && legal;
    p.page_break_before = style.page_break_before;
    p.shading = docx_shading(design, style);
    p.spacing = docx_spacing(style.space_before_pt, style.space_after_pt, style.line, false);
    p.indentation = docx_indentation(style);
    p.jc = std::string(docx_jc_value(style.align));
    p.outline_level = style.outline_level;
    std::string out = docx_ppr(p);
    if (legal) {
        std::size_t at = std::string::npos;
        // widowControl belongs after the page break and before the border in the schema order. The
        // earliest of the elements that may follow it marks the place. The closing tag is in the
        // list so that a position is found even when none of them is present.
        for (std::string_view mark : {"<w:pBdr", "<w:shd", "<w:tabs", "<w:spacing", "<w:ind", "<w:jc", "<w:outlineLvl",
                                      "</w:pPr>"})
            at = std::min(at, out.find(mark));
        out.insert(at, R"(<w:widowControl w:val="true"/>)");
    }
    return out;
}

// ---- Runs -------------------------------------------------------------------

std::string docx_run_properties(const DesignSpec& design, const StyleSpec& style, bool bold, bool italic, bool code) {
    // Three layers, the last one winning: these defaults, then the style's font if the design
    // defines it, then the code fonts.
    std::string ascii = "Times New Roman", east_asia = "SimSun";
    if (const FontSpec* f = design.font(style.font)) {
        ascii = f->ascii;
        east_asia = f->east_asia;
    }
    if (code) {
        ascii = "Consolas";
        east_asia = "DengXian";
    }
    // The style's own size comes first, then that of 正文, then 10.5.
    double size = 10.5;
    if (style.size_pt > 0) size = style.size_pt;
    else if (const StyleSpec* body = design.style("正文"); body && body->size_pt > 0) size = body->size_pt;
    // Word stores font size in half points, so 10.5 becomes 21.
    const std::int64_t half = docx_round(size * 2);
    // Bold is written even when false, so a run can switch off the bold its paragraph style would
    // give it.
    const std::string_view b = bold || style.bold ? "true" : "false";
    const std::string a = docx_escape_text(ascii);
    std::string out = fmt::format(
        R"(<w:rPr><w:rFonts w:ascii="{0}" w:hAnsi="{0}" w:eastAsia="{1}" w:cs="{0}" w:hint="eastAsia"/><w:b w:val="{2}"/><w:bCs w:val="{2}"/>)",
        a, docx_escape_text(east_asia), b);
    if (italic) out += "<w:i/><w:iCs/>";
    out += R"(<w:color w:val=")" + docx_escape_text(docx_palette_color(design, style.color)) + R"("/>)";
    // Character spacing is in twentieths of a point. Zero is left out, so the run then keeps the
    // spacing of its paragraph style.
    if (style.char_spacing_pt != 0 || std::isnan(style.char_spacing_pt))
        out += fmt::format(R"(<w:spacing w:val="{}"/>)", docx_round(style.char_spacing_pt * 20));
    out += fmt::format(R"(<w:sz w:val="{0}"/><w:szCs w:val="{0}"/></w:rPr>)", half);
    return out;
}

std::string docx_text_runs(std::string_view rpr, std::string_view text) {
    std::string out;
    if (text.empty()) return out;
    bool first = true;
    while (true) {
        // A line feed inside w:t would show as a space, so each one becomes a run with w:br.
        // "a\n\nb" yields a, two breaks and b, while a trailing line feed yields a final break.
        const std::size_t lf = text.find('\n');
        const std::string_view segment = text.substr(0, lf);
        if (!first) out += "<w:r>" + std::string(rpr) + "<w:br/></w:r>";
        // Without the preserve attribute Word drops spaces at the ends of the text, such as the
        // one after a list marker.
        if (!segment.empty())
            out += "<w:r>" + std::string(rpr) + R"(<w:t xml:space="preserve">)" + docx_escape_text(segment) + "</w:t></w:r>";
        first = false;
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    return out;
}

RunReview docx_run_review(const ReviewMark& mark) {
    using K = RunReview::Kind;
    // Forms 0 and 1 are tracked insertion and deletion, with first as the author and second as the
    // date. Form 2 is a comment anchor, and any other value returns the default RunReview.
    if (mark.form == 0 || mark.form == 1)
        return RunReview{.kind = mark.form == 0 ? K::Insertion : K::Deletion,
                         .revision = critic_markup::RevisionTag{.kind = mark.form == 0
                                                                            ? critic_markup::RevisionKind::Insertion
                                                                            : critic_markup::RevisionKind::Deletion,
                                                                .id = mark.id,
                                                                .author = mark.first,
                                                                .date = mark.second}};
    RunReview review;
    if (mark.form != 2) return review;
    // An anchor that is neither the start nor the end of a range counts as the comment reference
    // itself.
    review.kind = mark.anchor == ReviewMark::Anchor::range_start ? K::CommentRangeStart
                  : mark.anchor == ReviewMark::Anchor::range_end ? K::CommentRangeEnd
                                                                 : K::CommentReference;
    review.comment_id = mark.id;
    return review;
}

void docx_inline_runs(const DesignSpec& design, const StyleSpec& style, const IrInlines& inlines, bool bold, bool italic,
                      std::string& out) {
    for (const IrInline& in : inlines) {
        // An inline type without a branch below writes nothing, and the compiler gives no warning
        // about it.
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, IrText>) {
                    out += docx_text_runs(docx_run_properties(design, style, bold, italic), v.text);
                } else if constexpr (std::is_same_v<T, IrStrong>) {
                    // Bold and italic travel down as arguments, so emphasis inside strong text
                    // ends up with both.
                    docx_inline_runs(design, style, v.children, true, italic, out);
                } else if constexpr (std::is_same_v<T, IrEmphasis>) {
                    docx_inline_runs(design, style, v.children, bold, true, out);
                } else if constexpr (std::is_same_v<T, IrCode>) {
                    out += docx_text_runs(docx_run_properties(design, style, bold, italic, true), v.text);
                } else if constexpr (std::is_same_v<T, IrLink>) {
                    // Only the link's visible text is written, in the surrounding format. The
                    // target does not reach the document.
                    docx_inline_runs(design, style, v.children, bold, italic, out);
                } else if constexpr (std::is_same_v<T, IrLineBreak>) {
                    out += "<w:r>" + docx_run_properties(design, style, bold, italic) + "<w:br/></w:r>";
                } else if constexpr (std::is_same_v<T, IrFootnoteRef>) {
                    // Built without the surrounding bold and italic, so reference marks look alike
                    // wherever they stand.
                    std::string rpr = docx_run_properties(design, style);
                    // 8 is the length of the closing tag. The search succeeds because
                    // docx_run_properties ends with it.
                    rpr.replace(rpr.find("</w:rPr>"), 8, R"(<w:vertAlign w:val="superscript"/></w:rPr>)");
                    out += fmt::format(R"(<w:r>{}<w:footnoteReference w:id="{}"/></w:r>)", rpr, v.number);
                } else if constexpr (std::is_same_v<T, IrMarkedText>) {
                    out += wrap_run_review(docx_run_review(v.mark),
                                           docx_text_runs(docx_run_properties(design, style, bold, italic), v.text));
                } else if constexpr (std::is_same_v<T, IrReviewAnchor>) {
                    // An anchor has no text of its own, so the wrapper gets an empty body and
                    // supplies only the marker element.
                    out += wrap_run_review(docx_run_review(v.mark), {});
                }
            },
            in.value);
    }
}

std::string docx_paragraph(const DesignSpec& design, std::string_view role, const IrInlines& inlines,
                           std::string_view border_override) {
    // A role missing from the design gets the paragraph default, though its id is still written as
    // the paragraph's style.
    const StyleSpec style = docx_style_or(design, role, docx_paragraph_default_style());
    std::string out = "<w:p>" + docx_paragraph_properties(design, role, style, border_override);
    if (!inlines.empty()) docx_inline_runs(design, style, inlines, false, false, out);
    out += "</w:p>";
    return out;
}

std::string docx_text_paragraph(const DesignSpec& design, std::string_view role, std::string_view text,
                                std::string_view border_override) {
    IrInlines inlines;
    inlines.push_back(IrInline{IrText{std::string(text)}});
    return docx_paragraph(design, role, inlines, border_override);
}

std::string docx_inline_image(std::string_view rel_id, std::string_view name, std::int64_t cx, std::int64_t cy,
                              std::uint32_t id) {
    const std::string n = docx_escape_text(name);
    // The size appears in both wp:extent and a:ext, and the two should agree. The a and pic
    // prefixes are declared here, but wp and r are not, so the part that takes this fragment has
    // to declare them.
    return fmt::format(
        R"(<w:drawing><wp:inline distT="0" distB="0" distL="0" distR="0"><wp:extent cx="{0}" cy="{1}"/>)"
        R"(<wp:effectExtent l="0" t="0" r="0" b="0"/><wp:docPr id="{2}" name="{3}"/>)"
        R"(<wp:cNvGraphicFramePr><a:graphicFrameLocks xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" noChangeAspect="1"/></wp:cNvGraphicFramePr>)"
        R"(<a:graphic xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main">)"
        R"(<a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/picture">)"
        R"(<pic:pic xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture">)"
        R"(<pic:nvPicPr><pic:cNvPr id="{2}" name="{3}"/><pic:cNvPicPr/></pic:nvPicPr>)"
        R"(<pic:blipFill><a:blip r:embed="{4}"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill>)"
        R"(<pic:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="{0}" cy="{1}"/></a:xfrm>)"
        R"(<a:prstGeom prst="rect"><a:avLst/></a:prstGeom></pic:spPr></pic:pic></a:graphicData></a:graphic>)"
        R"(</wp:inline></w:drawing>)",
        cx, cy, id, n, docx_escape_text(rel_id));
}

std::string docx_empty_paragraph() {
    return R"(<w:p><w:pPr><w:spacing w:before="0" w:after="0" w:line="240" w:lineRule="auto"/></w:pPr></w:p>)";
}

std::string docx_close_container(std::string_view content) {
    // Trimmed only for the tests. The content itself goes back with its trailing whitespace.
    const std::string_view trimmed = core::trim_end(content, core::is_ascii_whitespace);
    if (trimmed.empty()) return docx_empty_paragraph();
    // Word requires a table cell to end in a paragraph, so content that is empty or closes with a
    // table gets a bare one added.
    if (trimmed.ends_with("</w:tbl>")) return std::string(content) + docx_empty_paragraph();
    return std::string(content);
}

std::string docx_fixed_height_paragraph(const DesignSpec& design, double height_mm) {
    // Millimetres become points with a floor of 1 pt. A height of 10 mm is 28.35 pt, which
    // docx_spacing writes as 567 twips.
    const double height_pt = std::max(height_mm * 72.0 / 25.4, 1.0);
    StyleSpec style;
    style.font = "body";
    style.color = "text";
    // The text is no larger than the smallest allowed height, so the exact line height alone
    // decides how tall the paragraph is.
    style.size_pt = 1;
    style.line.rule = "exact";
    style.line.pt = height_pt;
    DocxPpr p;
    p.spacing = docx_spacing(0, 0, style.line, false);
    // A no-break space stands in for content, because docx_text_runs returns no run at all for
    // empty text.
    return "<w:p>" + docx_ppr(p) + docx_text_runs(docx_run_properties(design, style), "\u00a0") + "</w:p>";
}

}  // namespace qm::exports
