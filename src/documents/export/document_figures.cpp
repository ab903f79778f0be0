/*
 * Turns the diagrams in a document's Markdown into pictures that the export writers can place.
 * draw_document_figures comes first: it walks the visual blocks, draws the legal-relation ones to
 * SVG and PNG, and returns new Markdown with the list of figures. The figure name is the only tie
 * between the two. Writers working from an identity context then get the pictures through
 * with_document_figures, and HTML that is already written gets them through place_figures_in_html.
 */
#include "documents/export/document_figures.h"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cctype>
#include <cmath>

#include "documents/export/design_docx.h"
#include "foundation/core/encoding.h"
#include "documents/legal_relation/relation_blocks.h"
#include "documents/legal_relation/render.h"

namespace qm::exports {

export_design::IdentityContext with_document_figures(export_design::IdentityContext context,
                                                     const FiguredMarkdown& drawn) {
    // Both maps use the name that stands in the Markdown reference, so an entry already under that
    // name is replaced.
    for (const DocumentFigure& figure : drawn.figures) {
        context.images[figure.name] = figure.png;
        context.svg_images[figure.name] = figure.svg;
    }
    return context;
}

namespace {

// Every ASCII punctuation character may be escaped in Markdown text; the
// note then reads back exactly as written, whatever the reason says.
std::string markdown_text(std::string_view text) {
    std::string out;
    for (char c : text) {
        // Line breaks and tabs become spaces so that the reason cannot end the note's paragraph or
        // open a block of its own: "a_b", newline, "c" comes out as "a\_b c".
        if (c == '\n' || c == '\r' || c == '\t') out += ' ';
        else if (std::ispunct(static_cast<unsigned char>(c))) {
            out += '\\';
            out += c;
        } else out += c;
    }
    return out;
}

// Cairo hands over the PNG in pieces, in order; the closure is the string that rasterise_svg
// collects them in.
cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// Why a block stays as code, or the drawing that replaces it.
std::expected<DocumentFigure, std::string> draw_block(const core::Json& block) {
    auto drawn = legal_relation::RelationRenderer::shared().render(legal_relation::relation_block_map(block),
                                                                   kDocumentFigureStyle, {}, {});
    // Rendering can fail in two ways: the call itself gives an error, or it answers with ok unset
    // and perhaps a reason. Both end as the text that draw_document_figures puts in its note.
    if (!drawn) return std::unexpected(std::move(drawn.error()));
    if (!drawn->ok) return std::unexpected(drawn->reason.value_or("关系图不能绘制"));
    auto png = rasterise_svg(drawn->svg, 2.0);
    if (!png) return std::unexpected(std::move(png.error()));
    const auto size = docx_png_size(*png);
    if (!size) return std::unexpected(std::string("图不能转成图片：图片尺寸超出范围"));
    // The name stays empty here, because only the caller knows how many figures came before. The
    // SVG is moved out only now, after rasterise_svg has read it.
    DocumentFigure figure;
    figure.svg = std::move(drawn->svg);
    figure.width_px = size->first;
    figure.height_px = size->second;
    figure.png = std::move(*png);
    return figure;
}

}  // namespace

std::expected<std::string, std::string> rasterise_svg(std::string_view svg, double scale) {
    GError* error = nullptr;
    RsvgHandle* handle =
        rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), gsize(svg.size()), &error);
    if (!handle) {
        std::string why = error && error->message ? error->message : "无法读取";
        if (error) g_error_free(error);
        return std::unexpected("图不能转成图片：" + why);
    }
    gdouble w = 0, h = 0;
    // The limits apply to the SVG's own size, before scaling: a side of 10000 passes and becomes
    // 20000 pixels at scale 2.
    if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &w, &h) || w < 1 || h < 1 || w > 10000 || h > 10000) {
        g_object_unref(handle);
        return std::unexpected(std::string("图不能转成图片：没有可用的尺寸"));
    }
    // Rounding up keeps the last partial pixel: 100.3 at scale 2 is 200.6, so 201 pixels.
    const int pw = int(std::ceil(w * scale)), ph = int(std::ceil(h * scale));
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pw, ph);
    cairo_t* cr = cairo_create(surface);
    // A white ground: a picture in a Word file is shown on the page colour.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    // The viewport covers the whole surface, so librsvg does the enlarging and the cairo context
    // needs no scale.
    const RsvgRectangle viewport{0, 0, double(pw), double(ph)};
    const bool rendered = rsvg_handle_render_document(handle, cr, &viewport, &error);
    std::string png;
    if (rendered) cairo_surface_write_to_png_stream(surface, append_bytes, &png);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    g_object_unref(handle);
    // The drawing objects are released before this test, so the failed and the successful path
    // both free them.
    if (!rendered) {
        std::string why = error && error->message ? error->message : "绘制失败";
        if (error) g_error_free(error);
        return std::unexpected("图不能转成图片：" + why);
    }
    if (png.size() < 24) return std::unexpected(std::string("图不能转成图片：没有写出 PNG"));
    return png;
}

std::string place_figures_in_html(std::string html, const std::vector<DocumentFigure>& figures) {
    for (const DocumentFigure& figure : figures) {
        const std::string reference = "<img src=\"" + figure.name + "\"";
        if (const size_t at = html.find(reference); at != std::string::npos)
            html.replace(at, reference.size(), "<img src=\"data:image/svg+xml;base64," + core::base64_encode(figure.svg) + "\"");
    }
    return html;
}

FiguredMarkdown draw_document_figures(std::string_view markdown) {
    FiguredMarkdown out;
    size_t last = 0;
    // `last` is the end of the source already dealt with, which relies on blocks coming in
    // document order. For a block at 10 to 50, the text 0 to 10 is copied, the reference is added
    // and `last` becomes 50.
    for (const legal_relation::VisualBlock& block : legal_relation::find_visual_blocks(markdown)) {
        std::string note;
        if (!block.json) {
            note = "（这段图示数据不是有效的 JSON，画不出来，以下列出原文。）";
        } else if (legal_relation::is_relation_block(*block.json)) {
            auto figure = draw_block(*block.json);
            if (figure) {
                // Numbering counts drawn figures, not blocks: if the first block is refused, the
                // second still gets number 1.
                figure->name = "quillmark-figure-" + std::to_string(out.figures.size() + 1) + ".svg";
                // The drawing carries its own title, so the picture has no caption.
                out.markdown.append(markdown.substr(last, block.start - last));
                out.markdown += "\n\n![](" + figure->name + ")\n\n";
                out.figures.push_back(std::move(*figure));
                last = block.end;
                continue;
            }
            note = "（这张法律关系图画不出来：" + legal_relation::refusal_without_stops(figure.error()) + "。以下列出原文。）";
        } else {
            // `last` stays put, so a later append copies this block along with the text around it.
            continue;
        }
        out.markdown.append(markdown.substr(last, block.start - last));
        out.markdown += "\n\n" + markdown_text(note) + "\n\n";
        out.markdown.append(markdown.substr(block.start, block.end - block.start));
        last = block.end;
    }
    // With nothing drawn or refused, `last` is still 0 and the output equals the input.
    out.markdown.append(markdown.substr(last));
    return out;
}

}  // namespace qm::exports
