// A Markdown document typeset as a plain A4 PDF without a design: a fixed
// preamble, the title centred above the body, the body converted construct
// by construct. Turned to landscape when a code line or a table would not fit
// the portrait page.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "documents/export_pdf/typst_compile.h"

namespace qm::export_pdf {

// Wide code lines (over 88 columns) or wide tables (over 6 columns, or an
// estimated width over 74 columns) need a landscape page.
bool needs_landscape_page(std::string_view markdown);

// A drawing the page places where the Markdown holds an image whose
// destination is `name`; the image's description is its caption.
struct PlainFigure {
    std::string name;
    std::string svg;
    double width_pt = 0;  // its own width; a wider one is narrowed to the text
};

// Where the compiler finds the figure of that index.
std::string plain_figure_path(std::size_t index);

// The Typst body of the Markdown (no preamble).
std::string markdown_to_typst_body(std::string_view markdown, const std::vector<PlainFigure>& figures = {});

// The whole Typst source of the plain PDF with the given font families.
std::string plain_pdf_source(std::string_view title, std::string_view markdown,
                             const std::vector<std::string>& families, const std::vector<PlainFigure>& figures = {});

// The PDF bytes; "没有可导出的正文" for a blank text, the font library's or
// the compiler's text otherwise.
std::expected<std::string, std::string> export_markdown_pdf(TypstEngine& engine, std::string_view title,
                                                            std::string_view markdown,
                                                            const std::vector<PlainFigure>& figures = {});

}  // namespace qm::export_pdf
