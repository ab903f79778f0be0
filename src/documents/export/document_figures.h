// The diagrams of a document drawn for its exports. Each legal-relation
// block the document view draws is drawn by the same renderer and stands in
// the exported Markdown as a picture reference; the writers place the
// picture in its stead. A block that cannot be drawn stays as its code,
// after a line that says why.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "documents/export_design/identity.h"

namespace qm::exports {

struct DocumentFigure {
    std::string name;  // the picture reference standing in the Markdown
    std::string svg;
    std::string png;   // the SVG rasterised, for the writers that take pixels
    std::uint32_t width_px = 0, height_px = 0;  // of the PNG
};

struct FiguredMarkdown {
    std::string markdown;
    std::vector<DocumentFigure> figures;
};

// The map style documents are drawn in, as the document view draws them.
inline constexpr std::string_view kDocumentFigureStyle = "松石风";

FiguredMarkdown draw_document_figures(std::string_view markdown);

// `html` with each drawing's picture reference replaced by the SVG itself
// (inside an <img>, nothing in it runs), where the Markdown referred to it.
std::string place_figures_in_html(std::string html, const std::vector<DocumentFigure>& figures);

// `context` holding the drawings among its pictures: the PNG for the writers
// that take pixels, the SVG for those that place it drawn.
export_design::IdentityContext with_document_figures(export_design::IdentityContext context,
                                                     const FiguredMarkdown& drawn);

// PNG bytes of an SVG at `scale` times its own size in pixels.
std::expected<std::string, std::string> rasterise_svg(std::string_view svg, double scale);

}  // namespace qm::exports
