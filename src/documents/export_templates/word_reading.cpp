// Reading WordprocessingML for learning: property elements, the body part
// and its tables, fields and references. Unreadable values count as absent.
#include <algorithm>
#include <limits>

#include "foundation/core/utf8.h"
#include "documents/export_templates/learning.h"
#include "documents/export_templates/word_reading_internal.h"

namespace qm::export_templates {
namespace {

// Turns the XML event stream of a Word body or style sheet into plain records, with unreadable
// attribute values left as none. Reading a body fills a ParsedWordPart through callbacks that
// share one set of open-element slots and flags, so the start, empty, end and text handlers have
// to agree on when each is set and cleared. Style definitions and the document defaults go into a
// StyleCatalog in a similar way. The two results meet in effective_paragraph_props, which overlays
// defaults, the resolved style chain and the paragraph's direct properties, later layers winning
// field by field. Both kinds of reading lean on the same small attribute parsers.
template <class T>
std::optional<T> parse_integer(std::string_view t, bool allow_minus) {
    bool negative = false;
    // A leading plus is accepted for every type, a minus just where the caller allows it;
    // otherwise the minus reaches the digit loop and the value is rejected. A lone sign leaves an
    // empty text, which is none as well.
    if (!t.empty() && (t.front() == '+' || (allow_minus && t.front() == '-'))) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    if (t.empty()) return std::nullopt;
    std::int64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
        // One above the maximum is let through here because the magnitude of the lowest signed
        // value is that large: "-2147483648" reaches 2147483648 before being negated. The exact
        // range is checked after the sign is applied. Stopping inside the loop also keeps v from
        // overflowing on a long run of digits.
        if (v > std::int64_t(std::numeric_limits<T>::max()) + 1) return std::nullopt;
    }
    if (negative) v = -v;
    if (v < std::int64_t(std::numeric_limits<T>::min()) || v > std::int64_t(std::numeric_limits<T>::max()))
        return std::nullopt;
    return static_cast<T>(v);
}

template <class T>
std::optional<T> attr_number(const XmlAttributes& a, std::string_view name, bool allow_minus = false) {
    const auto v = a.get(name);
    if (!v) return std::nullopt;
    return parse_integer<T>(*v, allow_minus);
}

std::optional<std::string> attr_text(const XmlAttributes& a, std::string_view name) {
    const auto v = a.get(name);
    if (!v) return std::nullopt;
    return std::string(*v);
}

// firstLineChars in hundredths of a character, else firstLine in twips.
std::optional<std::int32_t> read_first_line(const XmlAttributes& a) {
    // A readable firstLineChars wins even when it is 0; firstLine is consulted when firstLineChars
    // is absent or malformed.
    if (const auto chars = read_attr_i32(a, "firstLineChars")) {
        const std::int64_t twips = std::int64_t(*chars) * kCharacterWidthTwips;
        // The product is formed in 64 bits and limited to the 32-bit range before the division by
        // 100, so the cast cannot overflow. A value of 200 yields two character widths.
        const std::int64_t clamped = std::clamp<std::int64_t>(twips, INT32_MIN, INT32_MAX);
        return static_cast<std::int32_t>(clamped / 100);
    }
    return read_attr_i32(a, "firstLine");
}

void read_spacing(const XmlAttributes& a, StyleProps& props) {
    // Assigned unconditionally: a later spacing element without before or after clears what an
    // earlier one set, while line keeps its old value unless a new one can be read.
    props.before = read_attr_u16(a, "before");
    props.after = read_attr_u16(a, "after");
    if (const auto line = read_attr_u16(a, "line")) {
        const auto rule = a.get("lineRule");
        // "atLeast" is folded into exact spacing. Any other rule, or none, makes the number a
        // multiple: line="360" alone gives multiple(360), with lineRule="exact" it gives
        // exact(360).
        const bool exact = rule && (*rule == "atLeast" || *rule == "exact");
        props.line = exact ? LineSpacing::exact(*line) : LineSpacing::multiple(*line);
    }
}

void read_run_fonts(const XmlAttributes& a, std::optional<std::string>& east_asia, std::optional<std::string>& ascii) {
    east_asia = attr_text(a, "eastAsia");
    ascii = attr_text(a, "ascii");
    // hAnsi stands in for the Latin font just when ascii is absent; an ascii attribute that is
    // present but empty still counts.
    if (!ascii) ascii = attr_text(a, "hAnsi");
}

}  // namespace

// Tests presence, not value, so bold set to false counts. The fields tab_leader, left,
// right_tab_pos and outline_level are not consulted: a record holding nothing but those reports
// false.
bool StyleProps::any() const {
    return east_asia || ascii || color || half_point || bold || alignment || first_line || before || after || line ||
           keep_next || keep_lines;
}

// Positional initialization: the arguments must stay in the order in which RunStyle declares its
// fields. Several neighbours share a type, so a swap would still compile.
RunStyle run_style_part(const StyleProps& p) { return RunStyle{p.east_asia, p.ascii, p.color, p.half_point, p.bold, p.alignment}; }

// Lays upper over lower in place. A field that is none in upper leaves lower alone, whereas an
// explicit false replaces true, which is how a style switches off inherited bold. All StyleProps
// fields are listed by hand; a new one that is not added here would be lost in style resolution.
void overlay_style_props(StyleProps& lower, const StyleProps& upper) {
    auto lay = [](auto& l, const auto& u) {
        if (u) l = u;
    };
    lay(lower.east_asia, upper.east_asia);
    lay(lower.ascii, upper.ascii);
    lay(lower.color, upper.color);
    lay(lower.half_point, upper.half_point);
    lay(lower.bold, upper.bold);
    lay(lower.alignment, upper.alignment);
    lay(lower.tab_leader, upper.tab_leader);
    lay(lower.first_line, upper.first_line);
    lay(lower.left, upper.left);
    lay(lower.right_tab_pos, upper.right_tab_pos);
    lay(lower.before, upper.before);
    lay(lower.after, upper.after);
    lay(lower.line, upper.line);
    lay(lower.outline_level, upper.outline_level);
    lay(lower.keep_next, upper.keep_next);
    lay(lower.keep_lines, upper.keep_lines);
}

void overlay_run_style(RunStyle& lower, const RunStyle& upper) {
    if (upper.east_asia) lower.east_asia = upper.east_asia;
    if (upper.ascii) lower.ascii = upper.ascii;
    if (upper.color) lower.color = upper.color;
    if (upper.half_point) lower.half_point = upper.half_point;
    if (upper.bold) lower.bold = upper.bold;
    if (upper.alignment) lower.alignment = upper.alignment;
}

// Works on its own copy of props, so the caller's record stays unchanged. Fields outside RunStyle,
// such as spacing and indents, pass through as they were.
StyleProps with_run_style(StyleProps props, const RunStyle& run) {
    if (run.east_asia) props.east_asia = run.east_asia;
    if (run.ascii) props.ascii = run.ascii;
    if (run.color) props.color = run.color;
    if (run.half_point) props.half_point = run.half_point;
    if (run.bold) props.bold = run.bold;
    if (run.alignment) props.alignment = run.alignment;
    return props;
}

std::optional<std::uint8_t> read_attr_u8(const XmlAttributes& a, std::string_view name) {
    return attr_number<std::uint8_t>(a, name);
}
std::optional<std::uint16_t> read_attr_u16(const XmlAttributes& a, std::string_view name) {
    return attr_number<std::uint16_t>(a, name);
}
std::optional<std::int32_t> read_attr_i32(const XmlAttributes& a, std::string_view name) {
    return attr_number<std::int32_t>(a, name, true);
}
std::optional<std::uint32_t> read_attr_u32(const XmlAttributes& a, std::string_view name) {
    return attr_number<std::uint32_t>(a, name);
}

bool read_attr_on_off(const XmlAttributes& a) {
    const auto v = a.get("val");
    // The comparison is exact and case-sensitive, so any other text, including an empty one, means
    // on.
    return !v || !(*v == "false" || *v == "off" || *v == "0");
}

std::optional<Alignment> read_alignment(const XmlAttributes& a) {
    const auto v = a.get("val");
    if (!v) return std::nullopt;
    // "start" and "end" are taken as left and right whatever the text direction. Unknown values
    // give none, so a lower layer's alignment can still show through.
    if (*v == "left" || *v == "start") return Alignment::Left;
    if (*v == "center") return Alignment::Center;
    if (*v == "right" || *v == "end") return Alignment::Right;
    if (*v == "both" || *v == "distribute") return Alignment::Justify;
    return std::nullopt;
}

std::optional<std::string> normalize_hex_color(std::string_view text) {
    // Trimming comes before the '#' signs are removed, so " #1f4e79 " becomes "1F4E79".
    // Three-digit short forms fail the length check.
    std::string_view t = core::trim_unicode_whitespace(text);
    while (t.starts_with('#')) t.remove_prefix(1);
    if (t.size() != 6) return std::nullopt;
    std::string out;
    for (char c : t) {
        // Upper-casing first lets the check below accept one letter range and gives equal colours
        // equal text.
        if (c >= 'a' && c <= 'f') c = char(c - 'a' + 'A');
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return std::nullopt;
        out.push_back(c);
    }
    return out;
}

WordBorder read_border(const XmlAttributes& a) {
    WordBorder b;
    if (const auto v = a.get("val")) b.style = std::string(*v);
    b.size = read_attr_u16(a, "sz").value_or(0);
    const auto color = a.get("color");
    // An unreadable colour ends up as "auto", the same as an absent one, so b.color is either
    // "auto" or six upper-case digits.
    if (color && !ascii_iequals(*color, "auto")) b.color = normalize_hex_color(*color).value_or("auto");
    return b;
}

void read_style_property(std::string_view local, const XmlAttributes& a, StyleProps& p, bool in_paragraph_props,
                         bool in_run_props, bool in_tabs) {
    // The flags are independent, not alternatives: with rPr nested in pPr both are set, and the
    // element name decides which group applies. A recognised element with an unreadable value
    // resets its field to none instead of keeping an earlier reading.
    if (in_run_props) {
        if (local == "b") {
            p.bold = read_attr_on_off(a);
        } else if (local == "sz") {
            p.half_point = read_attr_u16(a, "val");
        } else if (local == "color") {
            const auto v = a.get("val");
            p.color = v ? normalize_hex_color(*v) : std::nullopt;
        } else if (local == "rFonts") {
            read_run_fonts(a, p.east_asia, p.ascii);
        }
    }
    if (in_paragraph_props) {
        if (local == "jc") {
            p.alignment = read_alignment(a);
        } else if (local == "ind") {
            p.first_line = read_first_line(a);
            p.left = read_attr_u32(a, "left");
        } else if (local == "spacing") {
            read_spacing(a, p);
        } else if (local == "keepNext") {
            p.keep_next = read_attr_on_off(a);
        } else if (local == "keepLines") {
            p.keep_lines = read_attr_on_off(a);
        } else if (local == "outlineLvl") {
            p.outline_level = read_attr_u8(a, "val");
        }
    }
    // Tab stops other than right-aligned ones are ignored. With several right tabs the last one
    // wins, and its position and leader are replaced together.
    if (in_tabs && local == "tab" && a.get("val") == std::optional<std::string_view>("right")) {
        p.right_tab_pos = read_attr_u32(a, "pos");
        p.tab_leader = attr_text(a, "leader");
    }
}

bool paragraph_has_text(const WordParagraph& paragraph) {
    return std::any_of(paragraph.runs.begin(), paragraph.runs.end(),
                       [](const WordRun& r) { return !core::is_blank(r.text); });
}

bool field_instruction_is(std::string_view instruction, std::string_view keyword) {
    const std::string_view t = core::trim_unicode_whitespace(instruction);
    // A blank instruction matches nothing, not even an empty keyword.
    if (t.empty()) return false;
    // Cuts at the first space, tab or line break, so " TOC \o " is compared as "TOC", and "TOCX"
    // does not match the keyword "TOC".
    std::size_t end = 0;
    while (end < t.size() && !(t[end] == ' ' || t[end] == '\t' || t[end] == '\n' || t[end] == '\r')) ++end;
    return ascii_iequals(t.substr(0, end), keyword);
}

std::expected<ParsedWordPart, std::string> read_word_part(std::string_view xml) {
    XmlPassResult pass;
    ParsedWordPart part = read_word_part_with(xml, nullptr, pass);
    // A failed pass discards whatever had been collected; callers who need the partial result use
    // read_word_part_with.
    if (!pass.ok) return std::unexpected("解析 word/document.xml 失败: " + pass.error);
    return part;
}

ParsedWordPart read_word_part_with(std::string_view xml, const XmlHandlers* also, XmlPassResult& pass) {
    ParsedWordPart part;
    // One slot each for the open paragraph, run and table, not a stack: a new start tag replaces
    // what the slot held. An engaged slot also tells the handlers below that such an element is
    // open.
    std::optional<WordParagraph> paragraph;
    std::optional<WordRun> run;
    std::optional<WordTable> table;
    bool in_text = false, in_rpr = false, in_ppr = false, in_pbdr = false, in_tblpr = false, in_tblborders = false,
         in_trpr = false, in_tcpr = false, in_instr = false, table_ended = false;
    // Counts finished rows of the open table, so 0 means the first row is still being read.
    std::uint32_t rows = 0;
    // Two buffers for instruction text: simple serves instrText outside a begun field, complex is
    // engaged from a "begin" mark until its "separate" or "end".
    std::string simple;
    std::optional<std::string> complex;

    // Handles elements that carry a value in their attributes, whether written empty or with a
    // separate end tag. The order of the branches matters: section, reference and break elements
    // are tested before the property branches, because those return for every name and a sectPr
    // inside pPr would be swallowed.
    auto element = [&](std::string_view local, const XmlAttributes& a) {
        if (local == "sectPr") {
            if (part.section_count < UINT32_MAX) ++part.section_count;
            // A sectPr met while a paragraph is open marks the break on that paragraph; one placed
            // directly in the body just adds to the count.
            if (paragraph) paragraph->section_break = true;
            return;
        }
        if (local == "headerReference" || local == "footerReference") {
            if (const auto id = a.get("id"))
                (local == "headerReference" ? part.header_refs : part.footer_refs).emplace_back(*id);
            return;
        }
        if (local == "br") {
            if (paragraph && a.get("type") == std::optional<std::string_view>("page")) paragraph->page_break = true;
            return;
        }
        // Needs an open run. The rPr inside pPr, which formats the paragraph mark, has none, so
        // its bold, size, colour and fonts do not leak into a run or into the paragraph.
        if (in_rpr && run) {
            RunStyle& r = run->props;
            if (local == "b") {
                r.bold = read_attr_on_off(a);
            } else if (local == "sz") {
                r.half_point = read_attr_u16(a, "val");
            } else if (local == "color") {
                const auto v = a.get("val");
                r.color = v ? normalize_hex_color(*v) : std::nullopt;
            } else if (local == "rFonts") {
                read_run_fonts(a, r.east_asia, r.ascii);
            } else if (local == "rStyle") {
                run->style_id = attr_text(a, "val");
            }
            return;
        }
        if (in_ppr && paragraph) {
            StyleProps& p = paragraph->props;
            if (in_pbdr && (local == "top" || local == "left" || local == "bottom" || local == "right")) {
                paragraph->borders[std::string(local)] = read_border(a);
            } else if (local == "pStyle") {
                paragraph->style_id = attr_text(a, "val");
            } else if (local == "jc") {
                p.alignment = read_alignment(a);
            } else if (local == "ind") {
                p.first_line = read_first_line(a);
                // Direct indents go to left_indent and right_indent, not to props.left. The left
                // value in effective_paragraph_props therefore comes from the defaults or styles,
                // and a caller wanting the direct indent must read left_indent.
                paragraph->left_indent = read_attr_u32(a, "left");
                paragraph->right_indent = read_attr_u32(a, "right");
            } else if (local == "spacing") {
                read_spacing(a, p);
            } else if (local == "keepNext") {
                p.keep_next = read_attr_on_off(a);
            } else if (local == "keepLines") {
                p.keep_lines = read_attr_on_off(a);
            } else if (local == "outlineLvl") {
                p.outline_level = read_attr_u8(a, "val");
            } else if (local == "shd") {
                const auto fill = a.get("fill");
                paragraph->shading = fill ? normalize_hex_color(*fill) : std::nullopt;
            }
            return;
        }
        if (!table) return;
        // Only cells of the first row contribute. Unreadable fills such as "auto" are skipped, so
        // header_fills can be shorter than the row and its positions do not map to columns.
        // Shading of a paragraph in the cell was already taken by the pPr branch.
        if (local == "shd" && in_tcpr && rows == 0) {
            if (const auto fill = a.get("fill"))
                if (auto c = normalize_hex_color(*fill)) table->header_fills.push_back(std::move(*c));
        } else if (in_tblborders && (local == "top" || local == "left" || local == "bottom" || local == "right" ||
                                     local == "insideH" || local == "insideV")) {
            table->borders[std::string(local)] = read_border(a);
        } else if (in_tblpr && local == "tblW") {
            table->width = read_attr_u32(a, "w");
            table->width_type = attr_text(a, "type");
        } else if (in_trpr && rows == 0 && local == "tblHeader") {
            table->header_row = read_attr_on_off(a);
        }
    };

    auto field_char = [&](const XmlAttributes& a) {
        const auto type = a.get("fldCharType");
        if (type == std::optional<std::string_view>("begin")) {
            complex = std::string();
        } else if (type == std::optional<std::string_view>("separate") ||
                   type == std::optional<std::string_view>("end")) {
            // "separate" stores the instruction and disengages the buffer, so the "end" that
            // follows adds nothing. A field without "separate" is stored at its "end". Either mark
            // without a "begin" is ignored.
            if (complex) {
                if (!core::is_blank(*complex)) part.field_instructions.push_back(std::move(*complex));
                complex.reset();
            }
        }
    };

    XmlHandlers h;
    h.start = [&](std::string_view local, const XmlAttributes& a) {
        if (also && also->start) also->start(local, a);
        if (local == "p") {
            paragraph.emplace();
            paragraph->in_table = table.has_value();
            // True for the first paragraph opened outside a table since one closed. The flag has
            // to be read before the next line clears it; paragraphs inside a table leave it
            // untouched.
            paragraph->after_table = !table && table_ended;
            if (!table) table_ended = false;
        } else if (local == "r") {
            if (paragraph) run.emplace();
        } else if (local == "t") {
            if (run) in_text = true;
        } else if (local == "tr") {
            // Once a first row begins, header_row becomes a definite false, which a tblHeader in
            // that row may then override. None is left to mean that no row was opened.
            if (table && rows == 0) table->header_row = false;
        } else if (local == "tbl") {
            table.emplace();
            rows = 0;
        } else if (local == "rPr") {
            if (run) in_rpr = true;
        } else if (local == "pPr") {
            if (paragraph) in_ppr = true;
        } else if (local == "tcPr" || local == "trPr") {
            if (table) (local == "tcPr" ? in_tcpr : in_trpr) = true;
        } else if (local == "pBdr") {
            if (in_ppr) in_pbdr = true;
        } else if (local == "tblPr") {
            if (table) in_tblpr = true;
        } else if (local == "tblBorders") {
            if (in_tblpr) in_tblborders = true;
        } else if (local == "instrText") {
            in_instr = true;
            // Inside a begun field the text keeps accumulating, since Word may split one
            // instruction over several instrText elements: "PA" and "GE" join to "PAGE".
            if (!complex) simple.clear();
        } else if (local == "fldChar") {
            field_char(a);
        } else {
            element(local, a);
        }
    };
    // An empty element opens nothing (an empty <w:p/> is no paragraph, an
    // empty <w:tr/> no row); only the property handler sees it.
    h.empty = [&](std::string_view local, const XmlAttributes& a) {
        if (also && also->start) also->start(local, a);
        // The observer gets a start and an end for an empty element, so its view of nesting stays
        // balanced.
        if (also && also->end) also->end(local);
        if (local == "fldChar") {
            // Field marks are usually written as empty elements, hence the handling here as well
            // as in start.
            field_char(a);
        } else {
            element(local, a);
        }
    };
    h.end = [&](std::string_view local) {
        if (also && also->end) also->end(local);
        if (local == "p") {
            if (paragraph) {
                // A table paragraph is stored twice, in its table and in the part's document-order
                // list. The copy must come before the move on the next line, which empties the
                // source.
                if (table && paragraph->in_table) table->paragraphs.push_back(*paragraph);
                part.paragraphs.push_back(std::move(*paragraph));
                paragraph.reset();
            }
            // Closing a paragraph also drops an unfinished run and its flags, so nothing carries
            // over into the next paragraph.
            run.reset();
            in_text = in_rpr = in_ppr = false;
        } else if (local == "r") {
            if (run && paragraph) paragraph->runs.push_back(std::move(*run));
            run.reset();
        } else if (local == "t") {
            in_text = false;
        } else if (local == "tr") {
            // Stops at the maximum instead of wrapping to 0, which would make a later row look
            // like the first.
            if (table && rows < UINT32_MAX) ++rows;
        } else if (local == "pPr") {
            in_ppr = false;
        } else if (local == "rPr") {
            in_rpr = false;
        } else if (local == "pBdr") {
            in_pbdr = false;
        } else if (local == "tcPr") {
            in_tcpr = false;
        } else if (local == "trPr") {
            in_trpr = false;
        } else if (local == "tblPr") {
            in_tblpr = false;
        } else if (local == "tblBorders") {
            in_tblborders = false;
        } else if (local == "tbl") {
            table_ended = true;
            if (table) part.tables.push_back(std::move(*table));
            table.reset();
            rows = 0;
        } else if (local == "instrText") {
            // Text outside a begun field is complete at this end tag and is stored now; inside one
            // it waits for the field mark.
            if (!complex) {
                if (!core::is_blank(simple)) part.field_instructions.push_back(simple);
                simple.clear();
            }
            in_instr = false;
        }
    };
    h.text = [&](std::string_view text) {
        if (also && also->text) also->text(text);
        // Text is kept just for t elements in an open run, so whitespace between tags and
        // instruction text stay out of the run.
        if (in_text && run) run->text.append(text);
        if (in_instr) (complex ? *complex : simple).append(text);
    };
    // The handlers refer to the locals above by reference, so they are valid only while this call
    // runs.
    pass = run_xml_pass(xml, h);
    return part;
}

// ---- the style sheet

bool is_paragraph_style(const StyleDefinition& style) {
    return style.style_type && ascii_iequals(*style.style_type, "paragraph");
}

std::expected<StyleCatalog, std::string> read_style_catalog(const std::optional<std::string>& styles_xml) {
    StyleCatalog catalog;
    // A package without a style sheet is no error: the catalog is empty and the defaults hold no
    // values.
    if (!styles_xml) return catalog;
    bool in_ppr = false, in_rpr = false, in_tabs = false;
    std::optional<StyleDefinition> style;
    std::optional<StyleProps> defaults;
    // A name, a based-on link or a property element of the open style (or
    // of the document defaults), written empty or not.
    auto member = [&](std::string_view local, const XmlAttributes& a) {
        if (local == "name") {
            if (style) style->name = attr_text(a, "val");
        } else if (local == "basedOn") {
            // An open style takes precedence over open defaults; with neither open, the element is
            // ignored.
            if (style) style->based_on = attr_text(a, "val");
        } else if (style) {
            read_style_property(local, a, style->properties, in_ppr, in_rpr, in_tabs);
        } else if (defaults) {
            read_style_property(local, a, *defaults, in_ppr, in_rpr, in_tabs);
        }
    };
    XmlHandlers h;
    h.start = [&](std::string_view local, const XmlAttributes& a) {
        if (local == "pPr" || local == "pPrDefault") {
            in_ppr = true;
        } else if (local == "rPr" || local == "rPrDefault") {
            in_rpr = true;
        } else if (local == "tabs") {
            if (in_ppr) in_tabs = true;
        } else if (local == "docDefaults") {
            defaults.emplace();
        } else if (local == "style") {
            style.emplace();
            style->style_id = attr_text(a, "styleId").value_or("");
            style->style_type = attr_text(a, "type");
        } else {
            member(local, a);
        }
    };
    // An empty <w:style/> or <w:docDefaults/> opens nothing and so replaces
    // nothing already read.
    h.empty = member;
    h.end = [&](std::string_view local) {
        if (local == "pPr" || local == "pPrDefault") {
            in_ppr = false;
        } else if (local == "rPr" || local == "rPrDefault") {
            in_rpr = false;
        } else if (local == "tabs") {
            in_tabs = false;
        } else if (local == "style") {
            // Styles without an id are dropped, as nothing could refer to them. When an id occurs
            // twice the later definition replaces the earlier one whole, without merging.
            if (style && !style->style_id.empty()) catalog.styles.insert_or_assign(style->style_id, std::move(*style));
            style.reset();
        } else if (local == "docDefaults") {
            if (defaults) catalog.defaults = std::move(*defaults);
            defaults.reset();
        }
    };
    const XmlPassResult pass = run_xml_pass(*styles_xml, h);
    if (!pass.ok) return std::unexpected("解析 word/styles.xml 失败: " + pass.error);
    return catalog;
}

std::optional<StyleProps> resolve_style(const StyleCatalog& catalog, std::string_view style_id) {
    std::vector<const StyleDefinition*> chain;
    auto it = catalog.styles.find(std::string(style_id));
    // The limit of eight also ends a based-on loop: A based on B based on A stops after eight
    // entries. A parent id missing from the catalog ends the chain quietly, while an unknown
    // starting id gives none.
    while (it != catalog.styles.end() && chain.size() < 8) {
        chain.push_back(&it->second);
        if (!it->second.based_on) break;
        it = catalog.styles.find(*it->second.based_on);
    }
    if (chain.empty()) return std::nullopt;
    StyleProps out;
    // The chain was gathered from the style upwards, so walking it backwards applies ancestors
    // first and lets the style itself win. If it sets size 24 over a parent's 21, the result is
    // 24.
    for (auto s = chain.rbegin(); s != chain.rend(); ++s) overlay_style_props(out, (*s)->properties);
    return out;
}

StyleProps effective_paragraph_props(const WordParagraph& paragraph, const StyleCatalog& catalog) {
    StyleProps out = catalog.defaults;
    if (paragraph.style_id) {
        const auto it = catalog.styles.find(*paragraph.style_id);
        // A style id that is unknown or names a style of another type is skipped, leaving the
        // defaults and direct properties to decide.
        if (it != catalog.styles.end() && is_paragraph_style(it->second))
            if (auto resolved = resolve_style(catalog, *paragraph.style_id)) overlay_style_props(out, *resolved);
    }
    // Direct properties go last so that they win over the style. Run formatting is not included;
    // with_run_style can add it.
    overlay_style_props(out, paragraph.props);
    return out;
}

std::optional<int> style_outline_heading_level(const StyleDefinition& style) {
    // Reads the definition's own level without walking the based-on chain, so an inherited level
    // gives none. Level 0 becomes heading 1 and level 2 heading 3; 3 and above are not headings
    // here.
    if (!is_paragraph_style(style) || !style.properties.outline_level || *style.properties.outline_level > 2)
        return std::nullopt;
    return *style.properties.outline_level + 1;
}

}  // namespace qm::export_templates
