// Pages of a PDF rendered to 8-bit grey pixels, for recognition. One
// document handle per thread: Poppler's objects are not shared between
// threads, so each worker opens its own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qm::materials {

struct GrayPage {
    int width = 0;
    int height = 0;
    double dpi = 0;                // the resolution actually used
    std::vector<std::uint8_t> pixels;  // rows top to bottom, `width` bytes each
};

// Colour pixels as 32-bit words 0xffRRGGBB in the machine's byte order.
struct RgbPage {
    int width = 0;
    int height = 0;
    int stride = 0;  // bytes per row
    std::vector<std::uint8_t> pixels;
};

// A page's size in points as it is shown, its own rotation applied.
struct PageSize {
    double width = 0;
    double height = 0;
};

// The process-wide lock around work with the PDF library that must run one
// at a time; re-entrant for the thread holding it.
std::recursive_mutex& pdf_library_lock();

class PdfRenderDocument {
public:
    // A locked, damaged or unreadable file gives the user's text.
    static std::expected<PdfRenderDocument, std::string> open(const std::filesystem::path& path);
    PdfRenderDocument(PdfRenderDocument&&) noexcept;
    PdfRenderDocument& operator=(PdfRenderDocument&&) noexcept;
    ~PdfRenderDocument();

    int page_count() const;
    // The page's pixel count at `dpi`, from its size alone (nothing is drawn).
    std::expected<std::uint64_t, std::string> pixels_at(int index, double dpi) const;
    // Renders page `index` (0-based) at `dpi`, lowered so that the page stays
    // within `max_pixels`; the page's own rotation is applied.
    std::expected<GrayPage, std::string> render_gray(int index, double dpi, std::uint64_t max_pixels) const;
    // The shown size of page `index`; fails only when there is no such page.
    std::expected<PageSize, std::string> page_size(int index) const;
    // Renders page `index` in colour to exactly `width` x `height` pixels
    // (the page stretched to fill them), its own rotation applied.
    std::expected<RgbPage, std::string> render_rgb(int index, int width, int height) const;

private:
    struct State;
    explicit PdfRenderDocument(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

}  // namespace qm::materials
