// A PDF rebuilt from pictures of its pages: every page rendered to one
// bitmap and placed as a single full-page image on a page of the source
// page's size. Services that cannot read a PDF's own content are sent this
// copy instead. Blocking file work.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace qm::materials {

// The rebuilt PDF, "rasterized.pdf" inside a temporary folder of its own;
// the folder is removed when the handle goes.
class RasterizedPdf {
public:
    RasterizedPdf(std::filesystem::path dir, std::filesystem::path file);
    RasterizedPdf(RasterizedPdf&& other) noexcept;
    RasterizedPdf& operator=(RasterizedPdf&& other) noexcept;
    RasterizedPdf(const RasterizedPdf&) = delete;
    RasterizedPdf& operator=(const RasterizedPdf&) = delete;
    ~RasterizedPdf();

    const std::filesystem::path& dir() const { return dir_; }
    const std::filesystem::path& file() const { return file_; }

private:
    void remove();
    std::filesystem::path dir_;
    std::filesystem::path file_;
};

// Renders each page of the PDF at `path`, in order, `dpi` dots per inch:
// the bitmap is round(width in points * dpi / 72) pixels wide, kept within
// 1..20000, and as high as the page's proportions give. Answers the rebuilt
// copy or the user's error text.
std::expected<RasterizedPdf, std::string> rasterize_pdf_pages(const std::filesystem::path& path, int dpi);

// The bitmap width for a page `points` wide at `dpi`.
int rasterized_width(double points, int dpi);

}  // namespace qm::materials
