// The designed Word package put together: the document read once, its
// pictures numbered before anything refers to them, the first page, the
// contents and addressee, the body, the page frame and the parts; then the
// archive in its fixed order, opened again and checked.
#include "foundation/core/utf8.h"
#include "documents/export/design_docx.h"
#include "documents/export/word_body.h"
#include "documents/export_design/pictures.h"

namespace qm::exports {

using namespace export_design;

std::expected<std::string, std::string> write_design_docx(const DesignSpec& d, std::string_view markdown,
                                                          const IdentityContext& identity,
                                                          const critic_markup::ReviewMarkOptions* review_options,
                                                          const DocumentProperties* properties) {
    const DocumentIr ir = read_markdown_document(markdown, review_options);
    const IrBlocks& blocks = ir.blocks;

    DesignDocxParts parts;
    parts.images = collect_docx_images(identity, blocks);
    const bool contents = wants_table_of_contents(d, blocks);
    auto entries = docx_contents_entries(d, blocks);
    if (!entries) return std::unexpected(entries.error());

    std::uint32_t picture_counter = 0;
    const DocxBodyContext context{.design = d, .identity = identity, .images = parts.images,
                                  .picture_counter = picture_counter};
    std::string cover;
    if (d.cover.has_cover) {
        if (d.cover.layout == "document_cover" || d.cover.layout == "legal_report")
            cover = docx_document_cover(d, identity, blocks);
        else if (d.cover.layout != "mainstream_center" && d.cover.full_bleed)
            cover = docx_band_cover(d, identity, blocks);
        else
            cover = write_docx_letterhead_cover(context, blocks);
    }

    std::string main_text = docx_front_matter(d, identity, blocks, *entries);
    main_text += write_docx_body(context, blocks, d.cover.has_cover, *entries);

    auto frame = docx_frame_parts(d, identity, blocks);
    if (!frame) return std::unexpected(frame.error());
    parts.header1 = std::move(frame->header1);
    parts.footer1 = std::move(frame->footer1);
    if (docx_prefilled_contents(d)) parts.footer2 = docx_toc_footer_part(d, "i");
    if (!ir.footnotes.empty()) parts.footnotes = docx_footnotes_part(d, ir.footnotes);

    parts.styles = docx_styles_part(d);
    parts.settings = docx_settings_part(contents, parts.footnotes.has_value());
    parts.document =
        docx_document_part(d, cover, main_text, parts.header1.has_value(), parts.footer1.has_value());
    // The comments the cover, the contents and the body kept anchors for.
    if (ir.review) {
        critic_markup::CriticState review = *ir.review;
        settle_comment_anchors(parts.document, review);
        parts.comments = critic_markup::write_comments_part(review);
    }
    if (properties) parts.properties = *properties;
    return zip_design_docx(std::move(parts));
}

}  // namespace qm::exports
