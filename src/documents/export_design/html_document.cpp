// The designed HTML page: cover, contents, addressee line and the body block
// by block under the drafting conventions of Chinese legal documents (party
// lines, numbered headings, the closing after 此致, callouts, data tables
// with a coloured risk column, label/value tables, figures, seal block).
#include <algorithm>

#include "foundation/core/html.h"
#include "foundation/core/encoding.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "documents/export_design/conventions.h"
#include "documents/export_design/html_writer.h"
#include "documents/export_design/pictures.h"

namespace qm::export_design {

namespace {

// Trimming lets callers compare the result with whole words such as 此致 or a callout label,
// whatever blanks the paragraph has around it.
std::string trimmed_plain(const IrInlines& inlines) { return core::trim_copy(inline_plain_text(inlines)); }

// Null means either past the end or another kind of block, so callers can probe i + 1 without a
// bounds check of their own.
const IrParagraph* paragraph_at(const IrBlocks& blocks, size_t k) {
    return k < blocks.size() ? std::get_if<IrParagraph>(&blocks[k].value) : nullptr;
}

// Falls back to 正文 when the design has no style for the role. Whether 正文 itself has a style is not
// checked.
std::string or_body(const DesignSpec& d, std::string_view role) {
    return d.style(role) ? std::string(role) : std::string("正文");
}

// Tells the block walk which blocks come out as a boxed table, so that it can put an empty
// paragraph between two in a row.
bool is_boxed(const DesignSpec& d, const IrBlock& block) {
    if (std::holds_alternative<IrTable>(block.value)) return true;
    if (const auto* q = std::get_if<IrQuote>(&block.value)) {
        if (q->label) return callout_spec_for_label(d, *q->label).has_value();
        return d.blocks.quote.has_value();
    }
    return false;
}

// An address that names a place in this page: "#" and an id.
bool is_page_anchor(std::string_view url) {
    // A lone "#" names no place and is refused.
    if (url.size() < 2 || url[0] != '#') return false;
    for (char c : url.substr(1)) {
        // Plain char may be signed, which would make the bytes of a non-ASCII id negative and fail
        // the test against 0x80.
        const auto u = static_cast<unsigned char>(c);
        // Bytes of non-ASCII characters pass, so ids in Chinese work. "#h-3" is accepted, while
        // "#a b" fails at the space and quotes or angle brackets fail likewise.
        const bool ok = u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '.' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Goes by the leading bytes and not by the address. An unknown format gives nullopt, and
// render_figure then writes a text placeholder in place of the picture.
std::optional<std::string_view> picture_media_type(std::string_view bytes) {
    if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
    if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
    if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "image/gif";
    // RIFF is a container that other formats share, so bytes 8 to 11 must also read WEBP. The size
    // test comes first because substr throws when its start lies beyond the end.
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
    return std::nullopt;
}

// Sends one block back through the full walk with covered and nested both set: a title is dropped,
// headings get no id, no chapters are opened and no signature lines are generated.
std::string nested_blocks(const DesignSpec& d, const IdentityContext& c, const IrBlock& block) {
    return render_design_blocks_html(d, c, IrBlocks{block}, true, true);
}

// Writes the children from index `from` on. Paragraphs take body_role, but lists keep their own
// list role, and other kinds go back through the block walk, so quotes and tables can nest.
std::string quote_children(const DesignSpec& d, const IdentityContext& c, const IrBlocks& children, size_t from,
                           const std::string& body_role) {
    std::string out;
    for (size_t k = from; k < children.size(); ++k) {
        const IrBlock& b = children[k];
        if (const auto* p = std::get_if<IrParagraph>(&b.value)) out += role_element(d, body_role, render_inlines_html(p->inlines));
        else if (const auto* l = std::get_if<IrList>(&b.value)) out += render_list_html(d, c, l->ordered, l->start, l->items);
        else out += nested_blocks(d, c, b);
    }
    return out;
}

// A quote has three possible forms: a callout table when its label has a spec in the design, plain
// paragraphs when the design has no quote box, and otherwise a boxed quotation with separate roles
// for its source line and its text.
std::string render_quote(const DesignSpec& d, const IdentityContext& c, const IrQuote& quote) {
    if (quote.label && callout_spec_for_label(d, *quote.label)) {
        const std::string& label = *quote.label;
        const auto [label_role, body_role] = block_label_styles(d, label);
        std::string body;
        size_t from = 0;
        const IrParagraph* first = paragraph_at(quote.blocks, 0);
        const std::string first_text = first ? trimmed_plain(first->inlines) : std::string();
        // With the label 提示, a first paragraph 提示：期限将至 already contains the label and more, so it
        // becomes the label line as written and the body starts at the second block.
        if (first && first_text.find(label) != std::string::npos && first_text != label) {
            body = role_element(d, label_role, render_inlines_html(first->inlines));
            from = 1;
        } else {
            // Here the label line is generated. A first paragraph that is empty or repeats just
            // the label is skipped so that it does not show twice; a first block of another kind
            // stays, since `first` is null and `from` remains 0.
            body = role_element(d, label_role, core::escape_html(label));
            if (first && (first_text == label || first_text.empty())) from = 1;
        }
        body += quote_children(d, c, quote.blocks, from, body_role);
        return "<table class=\"callout " + callout_kind_of_label(label) + "\"><tr><td>" + body + "</td></tr></table>";
    }
    if (!d.blocks.quote) return quote_children(d, c, quote.blocks, 0, or_body(d, "法条引用"));
    std::string body;
    for (size_t k = 0; k < quote.blocks.size(); ++k) {
        const IrBlock& b = quote.blocks[k];
        const auto* p = std::get_if<IrParagraph>(&b.value);
        if (!p) {
            body += nested_blocks(d, c, b);
            continue;
        }
        std::string role;
        // The index counts blocks, not paragraphs, so a source line is recognised in the very
        // first block and not after a leading list or table.
        if (k == 0 && d.style("法条出处") && (is_book_title_line(trimmed_plain(p->inlines)) || is_bold_only_paragraph(b)))
            role = "法条出处";
        else if (d.style("法条正文")) role = "法条正文";
        else role = or_body(d, "法条引用");
        body += role_element(d, role, render_inlines_html(p->inlines));
    }
    return "<table class=\"callout quote\"><tr><td>" + body + "</td></tr></table>";
}

// Draws a label/value table as two columns without a header when the design has a style for
// labels; other tables become a data grid with header, column widths and a highlighted risk
// column.
std::string render_table(const DesignSpec& d, const IrTable& table) {
    if (d.style("信息标签") && is_label_value_table(table.header, table.rows)) {
        // Holds pointers into `table`, which outlives this function's use of them, so no cell
        // content is copied.
        std::vector<std::pair<const IrInlines*, const IrInlines*>> pairs;
        // In this form the header row is simply the first pair, so it is put in front of the rows.
        // Rows with fewer than two cells are left out.
        if (table.header.size() >= 2) pairs.emplace_back(&table.header[0], &table.header[1]);
        for (const auto& row : table.rows)
            if (row.size() >= 2) pairs.emplace_back(&row[0], &row[1]);
        // A width of zero or less counts as unset and gives 18 mm.
        const double w = d.blocks.table.label_width_mm > 0 ? d.blocks.table.label_width_mm : 18;
        std::string out = "<table class=\"meta-table\"><colgroup><col style=\"width:" + format_css_number(w) +
                          "mm\"><col></colgroup>";
        for (const auto& [label, value] : pairs)
            out += "<tr><td class=\"lab s-meta-label\">" + render_inlines_html(*label) +
                   "</td><td class=\"s-meta-value\">" + render_inlines_html(*value) + "</td></tr>";
        out += "</table>";
        if (d.blocks.meta_rule) out += "<hr class=\"meta-rule\">";
        return out;
    }
    // The header fixes the number of columns: longer rows are cut to it and shorter ones are
    // filled with empty cells.
    const size_t n = table.header.size();
    std::vector<std::string> header_texts;
    for (const IrInlines& cell : table.header) header_texts.push_back(inline_plain_text(cell));
    // Columns share the width equally until the design says otherwise, so four columns start at
    // 0.25 each. The max keeps the divisor above zero for an empty header.
    std::vector<double> widths(n, 1.0 / double(std::max<size_t>(n, 1)));
    std::vector<std::string> aligns(n, "left");
    if (auto columns = find_table_columns(d, header_texts)) {
        // Bounded by both counts, because the design's column list and the header may differ in
        // length. An empty alignment leaves the default "left".
        for (size_t c = 0; c < n && c < columns->size(); ++c) {
            widths[c] = (*columns)[c].width;
            if (!(*columns)[c].align.empty()) aligns[c] = (*columns)[c].align;
        }
    }
    std::string out = "<table class=\"data " + table_kind_class(d.blocks.table.kind) + "\"><colgroup>";
    // Widths are fractions turned into whole percents, so three equal columns give 33% each and a
    // sum of 99%.
    for (double w : widths) out += "<col style=\"width:" + format_css_number(std::round(w * 100)) + "%\">";
    out += "</colgroup><thead><tr>";
    for (const IrInlines& cell : table.header) out += "<th class=\"s-th\">" + render_inlines_html(cell) + "</th>";
    out += "</tr></thead><tbody>";
    const auto risk_column = n > 0 ? find_risk_column(header_texts) : std::nullopt;
    for (const auto& row : table.rows) {
        out += "<tr>";
        for (size_t c = 0; c < n; ++c) {
            // A named object gives the conditional below two lvalues of the same type, so `cell`
            // refers to the row's own cell instead of a copy.
            static const IrInlines empty;
            const IrInlines& cell = c < row.size() ? row[c] : empty;
            const std::string text = trimmed_plain(cell);
            // A cell in the risk column whose text is not a known level gets no style and is
            // written like an ordinary cell.
            const auto level = risk_column && c == *risk_column ? risk_level_style(text) : std::nullopt;
            if (level) {
                const std::string cls = *level == "risk_high" ? "high" : *level == "risk_mid" ? "mid" : "low";
                // The badge is centred whatever alignment the column has, and it is built from the
                // cell's plain text, so bold or links inside the cell are not kept.
                out += "<td class=\"s-td\" style=\"text-align:center\"><span class=\"risk " + cls + "\">" +
                       core::escape_html(text) + "</span></td>";
            } else {
                out += "<td class=\"s-td\" style=\"text-align:" + aligns[c] + "\">" + render_inlines_html(cell) + "</td>";
            }
        }
        out += "</tr>";
    }
    return out + "</tbody></table>";
}

// Stacks the caption from the alt text, then the picture or a placeholder, then the note. The
// caption and the note are left out when they have no text.
std::string render_figure(const DesignSpec& d, const IdentityContext& c, const IrImage& image) {
    const FigureSpec& f = d.figure;
    // The design's own style name counts only if that style exists. Otherwise the fallback role is
    // tried, and 正文 after that.
    const auto pick = [&](const std::string& own, std::string_view fallback) {
        if (!own.empty() && d.style(own)) return own;
        return or_body(d, fallback);
    };
    const std::string caption_role = pick(f.caption_style, "图题");
    const std::string note_role = pick(f.note_style, "图注");
    const std::string alt = core::trim_copy(image.alt);
    std::string out = "<div class=\"fig viz\">";
    if (!alt.empty()) out += role_element(d, caption_role, core::escape_html(alt));
    const auto bytes = resolve_image_bytes(c, image.url);
    // Bytes that could not be found and bytes of an unknown format both leave `type` empty, so the
    // two cases share the placeholder branch.
    const auto type = bytes ? picture_media_type(*bytes) : std::nullopt;
    if (type) {
        // A fraction of zero or less means 0.45 of the page height; on a page 297 mm high that is
        // a limit of 133.65 mm.
        const double frac = f.max_height_frac > 0 ? f.max_height_frac : 0.45;
        // The picture is embedded as a data URL, so the page needs no separate image file.
        out += "<img src=\"data:" + std::string(*type) + ";base64," + core::base64_encode(*bytes) + "\" alt=\"" +
               core::escape_html(image.alt) + "\" style=\"max-height:" + format_css_number(frac * d.page.height_mm) +
               "mm\">";
    } else {
        out += role_element(d, note_role, core::escape_html("[图：" + alt + "]"));
    }
    std::string note = core::trim_copy(image.title);
    // The image's own title wins over the design's source text. Source text recognised as sample
    // wording is used in sample output but kept out of real documents.
    if (note.empty() && !core::is_blank(f.source_text) && (c.sample || !is_sample_text(f.source_text)))
        note = f.source_text;
    if (!note.empty()) out += role_element(d, note_role, core::escape_html(note));
    return out + "</div>";
}

// The addressee and signer lines after 此致; the index after the last one.
size_t render_closing_lines(const DesignSpec& d, const IrBlocks& blocks, size_t from, std::string& out) {
    // `from` is the index just after the 此致 line. With paragraphs at 8, 9 and 10, the last two
    // being signature lines, the result is 11; if no paragraph follows, `from` comes back
    // unchanged and nothing is consumed.
    size_t k = from;
    if (const IrParagraph* p = paragraph_at(blocks, k)) {
        // The first paragraph is taken whatever it says. A date there means that the addressee is
        // missing, so it gets the signer role 落款.
        const std::string role = is_date_line(trimmed_plain(p->inlines)) ? "落款" : d.style("受文机关") ? "受文机关" : "落款";
        out += role_element(d, role, render_inlines_html(p->inlines));
        ++k;
    }
    // Stops at the first other paragraph or block and leaves it to the caller's walk.
    while (const IrParagraph* p = paragraph_at(blocks, k)) {
        if (!is_signature_line(trimmed_plain(p->inlines))) break;
        out += role_element(d, "落款", render_inlines_html(p->inlines));
        ++k;
    }
    return k;
}

}  // namespace

// Escapes nothing: `content` must already be HTML, and `tag` and `cls` are written as given.
std::string html_element(std::string_view tag, std::string_view cls, std::string_view content) {
    return "<" + std::string(tag) + " class=\"s-" + std::string(cls) + "\">" + std::string(content) + "</" +
           std::string(tag) + ">";
}

// Resolves the role before making the class name, so a role without a style gets the class of 正文.
// Like html_element, it expects content that is already escaped.
std::string role_element(const DesignSpec& design, std::string_view role, std::string_view content) {
    return html_element("p", role_class_name(or_body(design, role)), content);
}

// Recurses through bold, emphasis and links, and escapes text at the leaves. Callers can therefore
// put the result straight into an element, and must not escape it again.
std::string render_inlines_html(const IrInlines& inlines) {
    std::string out;
    for (const IrInline& in : inlines) {
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                // The chain has no final else, so an inline kind added without a branch here would
                // compile and write nothing.
                if constexpr (std::is_same_v<T, IrText>) out += core::escape_html(v.text);
                else if constexpr (std::is_same_v<T, IrStrong>) out += "<strong>" + render_inlines_html(v.children) + "</strong>";
                else if constexpr (std::is_same_v<T, IrEmphasis>) out += "<em>" + render_inlines_html(v.children) + "</em>";
                else if constexpr (std::is_same_v<T, IrCode>) out += "<code>" + core::escape_html(v.text) + "</code>";
                else if constexpr (std::is_same_v<T, IrLineBreak>) out += "<br>";
                else if constexpr (std::is_same_v<T, IrMarkedText>) out += core::escape_html(v.text);
                else if constexpr (std::is_same_v<T, IrLink>) {
                    const std::string children = render_inlines_html(v.children);
                    // A place in this page becomes a real link. Another address is printed in
                    // brackets after the link text, so it stays readable on paper and is not
                    // clickable; an empty one leaves just the text.
                    if (is_page_anchor(v.url)) out += "<a href=\"" + core::escape_html(v.url) + "\">" + children + "</a>";
                    else if (!v.url.empty()) out += children + " (" + core::escape_html(v.url) + ")";
                    else out += children;
                }
            },
            in.value);
    }
    return out;
}

// Writes list items as paragraphs with the marker in their text, not as HTML list elements. Nested
// lists recurse with their own numbering and start value.
std::string render_list_html(const DesignSpec& design, const IdentityContext& context, bool ordered, uint64_t start,
                             const std::vector<IrBlocks>& items) {
    const std::string role = or_body(design, "列表");
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        // Numbering follows the source: a list starting at 3 with two items gives "3. " and "4. ".
        const std::string marker = ordered ? std::to_string(start + i) + ". " : std::string("\u00B7 ");
        // An empty item still shows its marker, so the numbers of the following items leave no
        // gap.
        if (items[i].empty()) {
            out += role_element(design, role, marker);
            continue;
        }
        // The marker goes with the item's first block; further paragraphs of the same item are
        // written without it.
        for (size_t k = 0; k < items[i].size(); ++k) {
            const IrBlock& b = items[i][k];
            if (const auto* p = std::get_if<IrParagraph>(&b.value))
                out += role_element(design, role, (k == 0 ? marker : std::string()) + render_inlines_html(p->inlines));
            else if (const auto* l = std::get_if<IrList>(&b.value))
                out += render_list_html(design, context, l->ordered, l->start, l->items);
            else out += nested_blocks(design, context, b);
        }
    }
    return out;
}

// Walks the blocks once and carries a little state between them: whether the last block was boxed,
// whether a title came just before, and which section is open. Some branches consume the blocks
// after their own. `covered` means that a cover shows the title already; `nested` means that the
// blocks are part of a quote or list item, so page-level work is left out.
std::string render_design_blocks_html(const DesignSpec& d, const IdentityContext& context, const IrBlocks& blocks,
                                      bool covered, bool nested) {
    std::string out;
    bool prev_boxed = false, after_title = false;
    size_t headings = 0, chapter = 0;
    // Only the t4 design wraps chapters in sections, and only at the top level, since a section
    // opened inside a quote's table cell would break the nesting of the page.
    const bool chapters = core::ascii_lower(d.id) == "t4" && !nested;
    // For t4, render_toc_html leaves its section open, and this flag makes the walk close it. It
    // must come from the same test that decides whether the contents are written at all, or the
    // tags stop matching.
    bool toc_open = chapters && wants_table_of_contents(d, blocks);
    bool chapter_open = false;
    const std::string title_role = title_style_name(d);
    const bool has_title_block =
        std::any_of(blocks.begin(), blocks.end(), [](const IrBlock& b) { return std::holds_alternative<IrTitle>(b.value); });
    // The title from the context is a stand-by for a page with neither a cover nor a title block
    // of its own.
    if (!covered && !nested && !has_title_block && context.title && !core::is_blank(*context.title)) {
        out += role_element(d, title_role, core::escape_html(core::trim_copy(*context.title)));
        // Makes the first paragraph of the body eligible for the 元信息 role, as after a real title
        // block.
        after_title = true;
    }
    const auto seal = trailing_signature_block(d, blocks);
    const bool has_closing_role = d.style("此致") != nullptr;
    size_t i = 0;
    while (i < blocks.size()) {
        // Tested before the kinds of block, so the trailing signature paragraphs go into the seal
        // block as a group and not one by one as body text.
        if (seal && i == seal->first) {
            out += "<div class=\"seal-block\">";
            for (size_t k = seal->first; k < seal->end; ++k)
                if (const IrParagraph* p = paragraph_at(blocks, k))
                    out += role_element(d, "签章", render_inlines_html(p->inlines));
            out += "</div>";
            prev_boxed = after_title = false;
            i = seal->end;
            continue;
        }
        const IrBlock& block = blocks[i];
        // The cover carries the title, so it is not repeated. Skipping it leaves the state
        // untouched, as if the block were not there.
        if (covered && std::holds_alternative<IrTitle>(block.value)) {
            ++i;
            continue;
        }
        const bool boxed = is_boxed(d, block);
        // The empty paragraph keeps two neighbouring boxes from touching.
        if (boxed && prev_boxed) out += "<p></p>";
        bool title_now = false;
        // Branches that also consume following blocks move `next` further; the others advance by
        // one.
        size_t next = i + 1;
        if (const auto* t = std::get_if<IrTitle>(&block.value)) {
            const bool heading_tag = d.style("文书标题") || d.style("文首标题") || d.style("抬头");
            out += html_element(heading_tag ? "h1" : "p", role_class_name(title_role), render_inlines_html(t->inlines));
            title_now = true;
        } else if (const auto* h = std::get_if<IrHeading>(&block.value)) {
            // The order of the tests matters: closing words written as headings are caught first,
            // then headings demoted to text, and what remains is a real heading with an id.
            const ClosingKind kind = closing_line_kind(h->text);
            const HeadingNumbering numbering = heading_numbering_level(d, h->level, h->text);
            if (kind == ClosingKind::annex && has_closing_role) {
                // Fixed wording replaces the heading's own text, and so it does for 此致 below.
                out += role_element(d, "正文", "附：");
            } else if (kind == ClosingKind::salutation && has_closing_role) {
                out += role_element(d, "此致", "此致");
                next = render_closing_lines(d, blocks, i + 1, out);
            } else if (numbering.demote) {
                // A demoted heading gets no id and does not advance the counter, which matches
                // render_toc_html skipping it.
                out += role_element(d, "正文", render_inlines_html(h->inlines));
            } else {
                const uint8_t level = numbering.level;
                const std::string role = or_body(d, "标题 " + std::to_string(level));
                std::string anchor;
                // The contents page counts headings by itself, so both counters must advance for
                // the same headings. A heading counted on one side only would shift the later
                // links to the wrong place.
                if (!nested) anchor = " id=\"h-" + std::to_string(++headings) + "\"";
                if (chapters && level == 1) {
                    // A new chapter closes the one before it; the first chapter closes the
                    // contents section instead, if that is still open.
                    if (chapter_open) out += "</section>";
                    else if (toc_open) {
                        out += "</section>";
                        toc_open = false;
                    }
                    out += "<section class=\"ch" + std::to_string(++chapter) + "\">";
                    chapter_open = true;
                }
                std::string content = render_inlines_html(h->inlines);
                // The number gets its own element so that it can use the h1_num font. This
                // rebuilds the heading from plain text, so its inline markup is dropped when the
                // split succeeds.
                if (level == 1 && d.font("h1_num"))
                    if (auto split = split_leading_number(h->text))
                        content = "<span class=\"num\">" + core::escape_html(split->first) + "</span>" +
                                  core::escape_html("\u3000" + split->second);
                std::string cls = "s-" + role_class_name(role);
                // Marks a 下一步行动 heading directly in front of a table with an extra class for the
                // style sheet.
                if (level == 1 && i + 1 < blocks.size() && std::holds_alternative<IrTable>(blocks[i + 1].value) &&
                    h->text.find("下一步行动") != std::string::npos)
                    cls += " keep-next";
                // Levels start at h2 because h1 is used for the title; level 3 and deeper share
                // h4.
                const std::string tag = level == 1 ? "h2" : level == 2 ? "h3" : "h4";
                out += "<" + tag + " class=\"" + cls + "\"" + anchor + ">" + content + "</" + tag + ">";
            }
        } else if (const auto* p = std::get_if<IrParagraph>(&block.value)) {
            const std::string text = trimmed_plain(p->inlines);
            const bool table_next = i + 1 < blocks.size() && std::holds_alternative<IrTable>(blocks[i + 1].value);
            if (text == "此致" && has_closing_role) {
                out += role_element(d, "此致", render_inlines_html(p->inlines));
                // The addressee and signer lines are written by the helper, and `next` jumps past
                // them so that they do not appear again as body text.
                next = render_closing_lines(d, blocks, i + 1, out);
            } else if (d.style("表题") && table_next && is_table_caption(text)) {
                out += role_element(d, "表题", render_inlines_html(p->inlines));
            } else {
                std::string role = "正文";
                // Directly after a title the 元信息 role wins, even for a line that also looks like a
                // party line.
                if (after_title && d.style("元信息")) role = "元信息";
                else if (d.style("当事人") && is_party_line(text)) role = "当事人";
                out += role_element(d, role, render_inlines_html(p->inlines));
            }
        } else if (const auto* l = std::get_if<IrList>(&block.value)) {
            out += render_list_html(d, context, l->ordered, l->start, l->items);
        } else if (const auto* q = std::get_if<IrQuote>(&block.value)) {
            out += render_quote(d, context, *q);
        } else if (const auto* table = std::get_if<IrTable>(&block.value)) {
            out += render_table(d, *table);
            // A source line right below the table belongs to it and is consumed here, so `next`
            // skips two blocks.
            if (const IrParagraph* note = paragraph_at(blocks, i + 1);
                note && d.style("表注") && is_source_line(trimmed_plain(note->inlines))) {
                out += role_element(d, "表注", render_inlines_html(note->inlines));
                next = i + 2;
            }
        } else if (const auto* image = std::get_if<IrImage>(&block.value)) {
            out += render_figure(d, context, *image);
        } else {
            out += "<hr class=\"doc-rule\">";
        }
        prev_boxed = boxed;
        // Holds for one block only, so the second paragraph after a title is ordinary text again.
        after_title = title_now;
        i = next;
    }
    // At most one of these two is still open, since the first chapter clears toc_open. A document
    // without level 1 headings keeps the contents section open until here.
    if (chapter_open) out += "</section>";
    if (toc_open) out += "</section>";
    // Generated signature lines belong to the document's end only, not to
    // every block handed to a nested walk.
    if (!nested) {
        const std::vector<std::string> lines = auto_signature_lines(d, context, blocks);
        if (!lines.empty()) {
            out += "<div class=\"seal-block\">";
            for (const std::string& line : lines) out += role_element(d, "签章", core::escape_html(line));
            out += "</div>";
        }
    }
    return out;
}

namespace {

std::string trimmed_doc_title(const DesignSpec& d) { return core::trim_copy(d.doc_title); }

}  // namespace

// Builds the cover with a title band, a table of facts and the firm at the foot. Sample output
// uses fixed example wording, while a real document takes its title from the blocks and the
// context, and fields without a value are left out.
std::string render_band_cover_html(const DesignSpec& d, const IdentityContext& c, const IrBlocks& blocks) {
    const bool sample = c.sample;
    std::string title, subtitle;
    if (sample) {
        title = "××科技有限公司法律尽职调查报告";
        subtitle = "（摘要版）";
    } else {
        title = document_title_text(d, c, blocks);
        const std::string kind = trimmed_doc_title(d);
        // The document kind becomes the subtitle unless the title already counts as letter-like
        // for that kind.
        if (!kind.empty() && !title_is_letter_like(title, kind)) subtitle = kind;
    }
    std::string band;
    if (!core::is_blank(title)) band += role_element(d, "封面报告名", core::escape_html(title));
    if (!subtitle.empty()) band += role_element(d, "封面副题", core::escape_html(subtitle));
    // Labels are fixed words from this function and go in as they are; the values come from
    // outside and are escaped.
    const auto row = [](std::string_view label, std::string_view value) {
        return "<tr><td class=\"lab s-cover-label\">" + std::string(label) + "</td><td class=\"s-cover-value\">" +
               core::escape_html(value) + "</td></tr>";
    };
    std::string rows;
    if (auto to = identity_field_text(sample, c.addressee, "××贸易有限公司")) rows += row("委托方", *to);
    if (sample) rows += row("目标公司", "××科技有限公司");
    if (const std::string date = signature_date_text(d, c); !date.empty()) rows += row("报告日期", date);
    if (sample) rows += row("版本", "摘要版\u3000V0.9");
    std::string bottom;
    if (auto firm = identity_field_text(sample, c.firm_name, "××律师事务所"))
        bottom += role_element(d, "封面律所", core::escape_html(*firm));
    if (sample && !d.sample_note.text.empty()) bottom += role_element(d, "封面样张", core::escape_html(d.sample_note.text));
    return "<section class=\"cover\"><div class=\"band\">" + band +
           "</div><div class=\"cover-main\"><div class=\"cover-meta\"><table>" + rows +
           "</table></div><div class=\"cover-bottom\">" + bottom + "</div></div></section>";
}

// Builds the cover with a letterhead: firm name and logo on the left, address lines on the right,
// then the title lines, the document number and the date.
std::string render_letterhead_cover_html(const DesignSpec& d, const IdentityContext& c, const IrBlocks& blocks) {
    const bool sample = c.sample;
    std::string left, right, titles, bottom;
    const auto firm = identity_field_text(sample, c.firm_name, "××律师事务所");
    if (firm) left += role_element(d, "封面抬头所名", core::escape_html(*firm));
    // A real logo takes precedence, and the placeholder text appears in sample output only.
    if (auto logo = identity_logo_png(c))
        left += "<p class=\"s-cover-head-logo\"><img src=\"data:image/png;base64," + core::base64_encode(*logo) +
                "\" alt=\"律所标志\" style=\"height:14mm;width:auto\"></p>";
    else if (sample && !d.cover.head_logo_placeholder.empty())
        left += role_element(d, "封面抬头标志", core::escape_html(d.cover.head_logo_placeholder));
    for (const std::string& line : cover_address_lines(d, c)) right += role_element(d, "封面抬头地址", core::escape_html(line));
    const std::string kind = trimmed_doc_title(d);
    if (sample) {
        if (firm) titles += role_element(d, "封面题行16", core::escape_html(*firm));
        titles += role_element(d, "封面题行16", "关于");
        if (auto to = identity_field_text(sample, c.addressee, "××贸易有限公司"))
            titles += role_element(d, "封面题行18", core::escape_html(*to));
        titles += role_element(d, "封面题行18", "解除采购合同相关事项");
        titles += role_element(d, "封面题行16", "之");
        if (!kind.empty()) titles += html_element("h1", "cover-title", core::escape_html(kind));
    } else {
        const std::string title = document_title_text(d, c, blocks);
        // Picks the first title style that the design has, because role_element by itself would
        // drop straight to 正文.
        const std::string_view role = d.style("封面题行18")   ? "封面题行18"
                                      : d.style("封面题行16") ? "封面题行16"
                                                              : "封面文书名";
        // The title is split with a width of 16, and each part becomes its own paragraph.
        for (const std::string& part : split_chars_into_lines(title, 16)) titles += role_element(d, role, core::escape_html(part));
        if (!kind.empty() && !title_is_letter_like(title, kind))
            titles += html_element("h1", "cover-title", core::escape_html(kind));
    }
    if (auto no = identity_field_text(sample, c.doc_no_prefix, d.cover.doc_no))
        titles += role_element(d, "封面文号", core::escape_html(*no));
    if (const std::string date = signature_date_text(d, c); !date.empty())
        bottom += role_element(d, "封面日期", core::escape_html(date));
    if (sample && !d.sample_note.text.empty()) bottom += role_element(d, "封面样张", core::escape_html(d.sample_note.text));
    return "<section class=\"cover\"><table class=\"cover-head\"><tr><td>" + left + "</td><td>" + right +
           "</td></tr></table><div class=\"cover-titles\">" + titles + "</div><div class=\"cover-bottom\">" + bottom +
           "</div></section>";
}

// Lists the headings of levels 1 and 2 as links to the ids that the block walk assigns. It repeats
// the walk's numbering instead of sharing it, so a change to which headings get an id has to be
// made in both.
std::string render_toc_html(const DesignSpec& d, const IrBlocks& blocks) {
    const std::string heading_class = d.style("目录标题") ? "toc-title" : "h1";
    const bool own_rows = d.style("目录一级") || d.style("目录二级");
    std::string rows;
    size_t counter = 0;
    for (const IrBlock& b : blocks) {
        const auto* h = std::get_if<IrHeading>(&b.value);
        if (!h || is_closing_heading(d, h->text)) continue;
        // A heading the body writes as a paragraph has no anchor to link to.
        if (heading_numbering_level(d, h->level, h->text).demote) continue;
        // Counts before the level test, because deeper headings have ids too. Levels 1, 2, 3, 2
        // give rows for h-1, h-2 and h-4.
        const std::string anchor = "h-" + std::to_string(++counter);
        if (h->level > 2) continue;
        // Level 2 rows borrow the sum-body class when the design has neither of the contents row
        // styles.
        const std::string cls = h->level == 1 ? "toc1" : own_rows ? "toc2" : "sum-body";
        std::string text = core::escape_html(h->text);
        if (h->level == 1)
            if (auto split = split_leading_number(h->text))
                text = core::escape_html(split->first) + "\u3000" + core::escape_html(split->second);
        rows += "<div class=\"toc-row s-" + cls + "\"><a href=\"#" + anchor + "\">" + text + "</a></div>";
    }
    std::string out = "<section class=\"toc-page\">" + html_element("h2", heading_class, "目\u3000录") + rows;
    // For t4 the section stays open on purpose: render_design_blocks_html closes it at the first
    // chapter or at the end.
    if (core::ascii_lower(d.id) != "t4") out += "</section>";
    return out;
}

// Parses the markdown once and hands the same blocks to the cover, contents, body and style sheet,
// so that their headings and titles agree. The parts are joined in reading order and then wrapped
// in a complete page with its styles inline.
std::string render_export_style_html(const DesignSpec& design, std::string_view markdown,
                                     const IdentityContext& context) {
    const IrBlocks blocks = read_markdown_blocks(markdown);
    const bool covered = design.cover.has_cover;
    std::string content;
    if (covered) {
        // The letterhead cover is used for the centred layout and for a design without full bleed;
        // the band cover needs full bleed and another layout.
        if (design.cover.layout == "mainstream_center" || !design.cover.full_bleed)
            content += render_letterhead_cover_html(design, context, blocks);
        else content += render_band_cover_html(design, context, blocks);
    }
    // The block walk repeats this test with the same arguments to learn whether a contents section
    // was left open.
    if (wants_table_of_contents(design, blocks)) content += render_toc_html(design, blocks);
    std::string to_line;
    if (auto line = addressee_line(design, context)) to_line = html_element("p", "to-line", core::escape_html(*line));
    const std::string body = render_design_blocks_html(design, context, blocks, covered, false);
    // With a cover, t2 puts the addressee line and the body into a section of their own; the other
    // designs add them directly after the cover and contents.
    if (core::ascii_lower(design.id) == "t2" && covered)
        content += "<section class=\"doc-body\">" + to_line + body + "</section>";
    else content += to_line + body;
    std::string title = document_title_text(design, context, blocks);
    // Without a document title the page title falls back to the design's name.
    if (title.empty()) title = design.name;
    std::string page = "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n";
    page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    page += "<title>" + core::escape_html(title) + "</title>\n<style>\n";
    page += render_design_css(design, context, blocks) + "\n</style>\n</head>\n";
    page += std::string("<body") + (covered ? " class=\"has-cover\"" : "") + ">\n<article class=\"sheet\">\n";
    page += content + "\n</article>\n</body>\n</html>\n";
    return page;
}

}  // namespace qm::export_design
