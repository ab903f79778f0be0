// The body of the designed Word package: one pass over the document's
// blocks, each written in the role the legal conventions give it, with the
// salutation and signature sequences, quotations and callouts in boxes,
// signature and label/value tables, and the bookmarks the contents link to.
#include "foundation/core/utf8.h"
#include "documents/export/design_docx.h"
#include "documents/export_design/conventions.h"
#include "documents/export_design/identity.h"

namespace qm::exports {

using namespace export_design;

namespace {

// Formatting is dropped and outer whitespace removed, so that lines can be compared by their
// wording alone.
std::string trimmed_plain(const IrInlines& inlines) {
    return std::string(core::trim_unicode_whitespace(inline_plain_text(inlines)));
}

IrInlines one_text(std::string text) {
    IrInlines inlines;
    inlines.push_back(IrInline{IrText{std::move(text)}});
    return inlines;
}

// Gives null both past the end and for a block of another kind, so callers may probe the next
// index without a bounds check.
const IrParagraph* paragraph_at(const IrBlocks& blocks, std::size_t i) {
    return i < blocks.size() ? std::get_if<IrParagraph>(&blocks[i].value) : nullptr;
}

std::string or_body(const DesignSpec& d, std::string_view role) {
    return d.style(role) ? std::string(role) : std::string("正文");
}

// Declared ahead because the functions are mutually recursive: lists and quotations write their
// children through nested_block, which calls back into body_blocks.
std::string body_blocks(const DocxBodyContext& context, const IrBlocks& blocks, bool skip_title,
                        const std::vector<TocEntry>& anchors, bool top_level);

// A block inside a list item or a quotation: written alone, without title,
// anchors or signature lines of its own.
std::string nested_block(const DocxBodyContext& context, const IrBlock& block) {
    // The block is passed as a list of one, so it has no neighbours: rules that look at the
    // following block, such as table captions and source notes, do not apply inside.
    return body_blocks(context, IrBlocks{block}, true, {}, false);
}

// The list writer hands blocks inside items back through the callback, so they get the same
// treatment as other nested blocks.
std::string list_block(const DocxBodyContext& context, const IrList& list) {
    return write_docx_list(context.design, list.ordered, list.start, list.items, false, 0,
                           [&](const IrBlock& b) { return nested_block(context, b); });
}

// The role given applies to paragraphs only; lists and other blocks pick their own, so callers may
// pass an empty role for those.
std::string quote_child(const DocxBodyContext& context, const IrBlock& block, std::string_view paragraph_role) {
    if (const auto* p = std::get_if<IrParagraph>(&block.value))
        return docx_paragraph(context.design, paragraph_role, p->inlines, "");
    if (const auto* l = std::get_if<IrList>(&block.value)) return list_block(context, *l);
    return nested_block(context, block);
}

// There are three outcomes: a callout box if the label has a callout design, plain paragraphs if
// the design has no quotation box, and otherwise a box with statute roles.
std::string quote_block(const DocxBodyContext& context, const IrQuote& quote) {
    const DesignSpec& d = context.design;
    if (quote.label) {
        if (auto spec = callout_spec_for_label(d, *quote.label)) {
            const std::string& label = *quote.label;
            const auto [label_style, body_style] = block_label_styles(d, label);
            const std::string body_role = or_body(d, body_style);
            std::string content;
            std::size_t from = 0;
            const IrParagraph* first = paragraph_at(quote.blocks, 0);
            const std::string first_text = first ? trimmed_plain(first->inlines) : std::string();
            // Makes sure the label shows exactly once as a heading line. With the label 注意, a
            // first paragraph "注意：期限三日" is itself set in the label style. A first paragraph "注意"
            // is replaced by the label line, and "期限三日" gets a label line above it and stays as
            // content.
            if (first && inline_plain_text(first->inlines).find(label) != std::string::npos && first_text != label) {
                content = docx_paragraph(d, label_style, first->inlines, "");
                from = 1;
            } else {
                content = docx_text_paragraph(d, label_style, label);
                if (first && (first_text == label || first_text.empty())) from = 1;
            }
            for (std::size_t k = from; k < quote.blocks.size(); ++k) content += quote_child(context, quote.blocks[k], body_role);
            return write_docx_callout_box(d, *spec, content);
        }
    }
    if (!d.blocks.quote) {
        std::string out;
        for (const IrBlock& b : quote.blocks) out += quote_child(context, b, or_body(d, "法条引用"));
        return out;
    }
    std::string content;
    for (std::size_t k = 0; k < quote.blocks.size(); ++k) {
        const IrBlock& b = quote.blocks[k];
        std::string role;
        if (const auto* p = std::get_if<IrParagraph>(&b.value)) {
            // Only the opening paragraph can be the source line, either as a book title or as an
            // all-bold line. The same wording further down is set as statute text.
            if (k == 0 && d.style("法条出处") && (is_book_title_line(trimmed_plain(p->inlines)) || is_bold_only_paragraph(b)))
                role = "法条出处";
            else if (d.style("法条正文")) role = "法条正文";
            else role = or_body(d, "法条引用");
        }
        content += quote_child(context, b, role);
    }
    return write_docx_callout_box(d, *d.blocks.quote, content);
}

// The signature test comes first, so a table that would also pass as label/value pairs is still
// written as a signature table.
std::string table_block(const DesignSpec& d, const IrTable& table) {
    if (is_signature_table(d, table.header, table.rows.size())) {
        // The overrides go into a copy of the whole design, since the original serves the blocks
        // that follow.
        DesignSpec copy = d;
        copy.blocks.table.kind = "signature";
        copy.blocks.table.repeat_header = false;
        copy.blocks.table.keep_together = true;
        if (auto it = copy.styles.find("表头"); it != copy.styles.end()) it->second.bold = false;
        // Contracts whose layout sets an orientation get exact 24 pt lines and 12 pt text in both
        // header and cells.
        if (d.document_type == LegalDocumentType::contract && d.document_layout && d.document_layout->orientation) {
            copy.blocks.table.line = LineSpec{.rule = "exact", .pt = 24, .multiple = 0};
            for (const char* role : {"表头", "单元格"})
                if (auto it = copy.styles.find(role); it != copy.styles.end()) it->second.size_pt = 12;
        }
        return write_docx_table(copy, table.header, table.rows);
    }
    if (d.style("信息标签") && is_label_value_table(table.header, table.rows))
        return docx_label_value_table(d, table.header, table.rows);
    return write_docx_table(d, table.header, table.rows);
}

// Writes the salutation and then the closing lines after it. Blocks from i + 1 on may be used up
// here, so `next` is set to where the main loop must resume; going on at i + 1 instead would write
// them twice.
std::string salutation_sequence(const DesignSpec& d, const IrInlines& inlines, const IrBlocks& blocks, std::size_t i,
                                std::size_t& next) {
    std::string out = write_docx_closing_paragraph(d, "此致", inlines, blocks, i);
    next = write_docx_closing_block(d, blocks, i + 1, out);
    return out;
}

// Walks the blocks by index, not one by one, because a closing sequence or a table with its note
// can use several. It also serves nested content, where top_level is false.
std::string body_blocks(const DocxBodyContext& context, const IrBlocks& blocks, bool skip_title,
                        const std::vector<TocEntry>& anchors, bool top_level) {
    const DesignSpec& d = context.design;
    std::string out;
    bool after_title = false;
    const bool has_title_block =
        std::any_of(blocks.begin(), blocks.end(), [](const IrBlock& b) { return std::holds_alternative<IrTitle>(b.value); });
    // The title from the identity is used only if the blocks hold no title of their own, so the
    // document does not show two.
    if (!skip_title && !has_title_block && context.identity.title) {
        const std::string title(core::trim_unicode_whitespace(*context.identity.title));
        if (!title.empty()) {
            out += docx_text_paragraph(d, title_style_name(d), title, docx_title_rule(d));
            after_title = true;
        }
    }
    const std::optional<BlockRange> signature = trailing_signature_block(d, blocks);
    const bool salutation_style = d.style("此致") != nullptr;
    bool previous_table_like = false;
    std::size_t i = 0;
    while (i < blocks.size()) {
        // Once the signature block is reached, the remaining paragraphs are written as signature
        // lines and the pass ends. The block at the start of the range is not written, and blocks
        // other than paragraphs are passed over.
        if (signature && i == signature->first) {
            bool first = true;
            for (std::size_t k = i + 1; k < blocks.size(); ++k)
                if (const IrParagraph* p = paragraph_at(blocks, k)) {
                    out += write_docx_signature_line(d, p->inlines, first);
                    first = false;
                }
            break;
        }
        const IrBlock& block = blocks[i];
        if (skip_title && std::holds_alternative<IrTitle>(block.value)) {
            ++i;
            continue;
        }
        const bool table_like = is_table_like_block(d, block);
        // Word joins tables that directly follow each other, so an empty paragraph keeps them
        // apart. It is added before `start` is taken, so a bookmark or page break lands in the
        // block itself and not in this spacer.
        if (table_like && previous_table_like) out += docx_empty_paragraph();
        const std::size_t start = out.size();
        std::size_t next = i + 1;
        bool adjust = true;
        bool title_now = false;
        bool table_like_now = table_like;

        if (const auto* t = std::get_if<IrTitle>(&block.value)) {
            out += docx_paragraph(d, title_style_name(d), t->inlines, docx_title_rule(d));
            title_now = true;
        } else if (const auto* h = std::get_if<IrHeading>(&block.value)) {
            // A salutation heading is written with the fixed text 此致 in place of its own inlines,
            // and so looks the same as a salutation given as a paragraph.
            if (closing_line_kind(h->text) == ClosingKind::salutation && salutation_style)
                out += salutation_sequence(d, one_text("此致"), blocks, i, next);
            else if (auto heading = docx_heading_block(d, blocks, i))
                out += *heading;
        } else if (const auto* p = std::get_if<IrParagraph>(&block.value)) {
            if (trimmed_plain(p->inlines) == "此致" && salutation_style) {
                out += salutation_sequence(d, p->inlines, blocks, i, next);
            } else {
                const std::string role = docx_paragraph_block_role(d, blocks, i, after_title);
                out += write_docx_closing_paragraph(d, role, p->inlines, blocks, i);
            }
        } else if (const auto* l = std::get_if<IrList>(&block.value)) {
            out += list_block(context, *l);
        } else if (const auto* q = std::get_if<IrQuote>(&block.value)) {
            out += quote_block(context, *q);
        } else if (const auto* table = std::get_if<IrTable>(&block.value)) {
            out += table_block(d, *table);
            // A source line right after a table belongs to it and is written here, so the loop
            // skips two blocks. The note also separates this table from a following one, which
            // makes the spacer paragraph unnecessary.
            if (const IrParagraph* note = paragraph_at(blocks, i + 1);
                note && d.style("表注") && is_source_line(trimmed_plain(note->inlines))) {
                out += docx_paragraph(d, "表注", note->inlines, "");
                next = i + 2;
                adjust = false;
                table_like_now = false;
            }
        } else if (const auto* image = std::get_if<IrImage>(&block.value)) {
            out += docx_image_block(d, context.identity, context.images, context.picture_counter, *image);
        } else {
            out += docx_rule_block(d);
        }

        if (adjust) {
            // The block's text is cut out before it is adjusted, because both helpers work on the
            // first paragraph they find. Run on the whole output, they would change the start of
            // the document each time.
            std::string own = out.substr(start);
            out.resize(start);
            for (const TocEntry& anchor : anchors)
                if (anchor.block_index == i) docx_bookmark_first_paragraph(own, i);
            // Annex titles start a new page only if the document layout sets an orientation.
            if (d.document_layout && d.document_layout->orientation && is_annex_title(block))
                docx_page_break_first_paragraph(own);
            out += own;
        }
        previous_table_like = table_like_now;
        // Holds for one block only: the second block after a title is no longer taken for
        // metadata.
        after_title = title_now;
        i = next;
    }
    // Limited to the outermost call; otherwise each nested list item or quotation would get
    // signature lines of its own.
    if (top_level) {
        bool first = true;
        for (const std::string& line : auto_signature_lines(d, context.identity, blocks)) {
            out += write_docx_signature_line(d, one_text(line), first);
            first = false;
        }
    }
    return out;
}

}  // namespace

// The entry point for a whole document, and the one call that allows the automatic signature
// lines.
std::string write_docx_body(const DocxBodyContext& context, const IrBlocks& blocks, bool skip_title,
                            const std::vector<TocEntry>& anchors) {
    return body_blocks(context, blocks, skip_title, anchors, true);
}

}  // namespace qm::exports
