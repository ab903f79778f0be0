/*
 * Opens PDFs with poppler and answers for their page count, page sizes, grey and colour bitmaps,
 * and text. Page methods create a poppler page for the one call and let go of it before the
 * library lock is released. They build on each other: render_gray takes its pixel budget from
 * pixels_at, and render_rgb its scale from page_size, which works because the lock can be taken
 * again by its holder. Poppler failures there become an error message, or an empty string from
 * page_text.
 */
#include "documents/pdf/pdf.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <cmath>
#include <cstring>
#include <mutex>

#include "documents/pdf/poppler_support.h"

namespace qm::pdf {
namespace {

const std::string kUnreadable = "这份 PDF 已损坏或无法打开。";

}  // namespace

// Defined here so that the poppler type stays out of the class definition; the destructor and the
// move operations need it complete and so come after it.
struct PdfRenderDocument::State {
    std::unique_ptr<poppler::document> doc;
};

PdfRenderDocument::PdfRenderDocument(std::unique_ptr<State> s) : s_(std::move(s)) {}
PdfRenderDocument::PdfRenderDocument(PdfRenderDocument&&) noexcept = default;
PdfRenderDocument& PdfRenderDocument::operator=(PdfRenderDocument&& other) noexcept {
    if (this == &other) return *this;
    std::lock_guard library(pdf_library_lock());
    // This closes the document held until now, which is why the assignment takes the lock and is
    // not defaulted. The move constructor closes nothing and needs no lock.
    s_ = std::move(other.s_);
    return *this;
}
// Poppler keeps process-wide state (its colour profiles among it) that it
// sets up without a lock of its own, so every use of a document, its closing
// included, holds the library lock. The lock is recursive: callers that hold
// it already for a longer stretch may call in freely.
PdfRenderDocument::~PdfRenderDocument() {
    std::lock_guard library(pdf_library_lock());
    // Reset by hand, because the member's own destruction would come after the guard has let go of
    // the lock.
    s_.reset();
}

std::expected<PdfRenderDocument, std::string> PdfRenderDocument::open(const std::filesystem::path& path) {
    quiet_poppler();
    std::lock_guard library(pdf_library_lock());
    try {
        auto state = std::make_unique<State>();
        state->doc.reset(poppler::document::load_from_file(path.string()));
        // load_from_file answers a file it cannot read with null, while one that needs a password
        // loads but stays locked.
        if (!state->doc) return std::unexpected(kUnreadable);
        if (state->doc->is_locked()) return std::unexpected(std::string("这份 PDF 设有打开密码，无法读取。"));
        return PdfRenderDocument(std::move(state));
    } catch (const std::exception&) {
        return std::unexpected(kUnreadable);
    }
}

int PdfRenderDocument::page_count() const {
    std::lock_guard library(pdf_library_lock());
    return s_->doc->pages();
}

// Counts the pixels of the crop box at dpi, each side rounded up: 595 x 842 points at 144 dpi is
// 1190 x 1684, or 2,003,960. A page turned by 90 degrees needs no special case, as swapping the
// sides leaves the product the same.
std::expected<std::uint64_t, std::string> PdfRenderDocument::pixels_at(int index, double dpi) const {
    std::lock_guard library(pdf_library_lock());
    try {
        std::unique_ptr<poppler::page> page(s_->doc->create_page(index));
        if (!page) return std::unexpected(std::string("读不到这一页。"));
        const poppler::rectf box = page->page_rect(poppler::crop_box);
        const double w = std::ceil(std::abs(box.width()) / 72.0 * dpi);
        const double h = std::ceil(std::abs(box.height()) / 72.0 * dpi);
        // The negated test also refuses NaN, and a dpi of zero or less.
        if (!(w >= 1 && h >= 1)) return std::unexpected(std::string("这一页没有可绘制的尺寸。"));
        // Keeps the conversion below within the range of 64 bits; an infinite product is stopped
        // here too.
        if (w * h > 1e18) return std::unexpected(std::string("这一页尺寸异常。"));
        return static_cast<std::uint64_t>(w * h);
    } catch (const std::exception&) {
        return std::unexpected(std::string("读不到这一页。"));
    }
}

std::expected<GrayPage, std::string> PdfRenderDocument::render_gray(int index, double dpi,
                                                                     std::uint64_t max_pixels) const {
    std::lock_guard library(pdf_library_lock());
    auto pixels = pixels_at(index, dpi);
    if (!pixels) return std::unexpected(std::move(pixels).error());
    // Pixels grow with the square of the dpi, hence the root: 2,003,960 pixels against a limit of
    // 500,990 halves 144 dpi to 72, and 0.999 makes it about 71.9, leaving some room for sides
    // being rounded up. The dpi actually used is returned in out.dpi.
    if (*pixels > max_pixels) dpi *= std::sqrt(static_cast<double>(max_pixels) / static_cast<double>(*pixels)) * 0.999;
    try {
        std::unique_ptr<poppler::page> page(s_->doc->create_page(index));
        if (!page) return std::unexpected(std::string("读不到这一页。"));
        poppler::page_renderer renderer;
        renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
        renderer.set_image_format(poppler::image::format_gray8);
        poppler::image img = renderer.render_page(page.get(), dpi, dpi);
        if (!img.is_valid() || img.width() <= 0 || img.height() <= 0)
            return std::unexpected(std::string("这一页绘制失败。"));
        GrayPage out;
        out.width = img.width();
        out.height = img.height();
        out.dpi = dpi;
        out.pixels.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height));
        const char* src = img.const_data();
        const int stride = img.bytes_per_row();
        // Poppler may pad its rows, so they are copied one at a time without the padding; pixel
        // (x, y) then sits at y * width + x.
        for (int y = 0; y < out.height; ++y)
            std::memcpy(out.pixels.data() + static_cast<std::size_t>(y) * out.width, src + static_cast<std::ptrdiff_t>(y) * stride,
                        static_cast<std::size_t>(out.width));
        return out;
    } catch (const std::exception&) {
        return std::unexpected(std::string("这一页绘制失败。"));
    }
}

// The size in points as the page is seen. The crop box ignores the page's rotation, so a quarter
// turn swaps the sides: a 595 x 842 box becomes 842 x 595.
std::expected<PageSize, std::string> PdfRenderDocument::page_size(int index) const {
    std::lock_guard library(pdf_library_lock());
    try {
        std::unique_ptr<poppler::page> page(s_->doc->create_page(index));
        if (!page) return std::unexpected(std::string("读不到这一页。"));
        const poppler::rectf box = page->page_rect(poppler::crop_box);
        const auto o = page->orientation();
        const bool turned = o == poppler::page::landscape || o == poppler::page::seascape;
        const double w = std::abs(box.width()), h = std::abs(box.height());
        return turned ? PageSize{h, w} : PageSize{w, h};
    } catch (const std::exception&) {
        return std::unexpected(std::string("读不到这一页。"));
    }
}

std::expected<RgbPage, std::string> PdfRenderDocument::render_rgb(int index, int width, int height) const {
    std::lock_guard library(pdf_library_lock());
    auto size = page_size(index);
    if (!size) return std::unexpected(std::move(size).error());
    if (width <= 0 || height <= 0 || !(size->width > 0) || !(size->height > 0))
        return std::unexpected(std::string("这一页没有可绘制的尺寸。"));
    try {
        std::unique_ptr<poppler::page> page(s_->doc->create_page(index));
        if (!page) return std::unexpected(std::string("读不到这一页。"));
        poppler::page_renderer renderer;
        renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
        renderer.set_image_format(poppler::image::format_argb32);
        renderer.set_paper_color(0xffffffff);
        // Each axis gets its own resolution so that the page fills the requested bitmap although
        // its sides were rounded: 1653 x 2339 for 595 x 842 points needs about 200.03 and 200.01
        // dpi.
        const double xres = width * 72.0 / size->width;
        const double yres = height * 72.0 / size->height;
        poppler::image img = renderer.render_page(page.get(), xres, yres, 0, 0, width, height);
        if (!img.is_valid() || img.width() <= 0 || img.height() <= 0)
            return std::unexpected(std::string("这一页绘制失败。"));
        RgbPage out;
        out.width = img.width();
        out.height = img.height();
        out.stride = img.bytes_per_row();
        const char* src = img.const_data();
        // The rows are copied with their padding, unlike in render_gray, so a reader must step by
        // stride and not by width. The copy is needed because img owns the bytes and ends with
        // this call.
        out.pixels.assign(reinterpret_cast<const std::uint8_t*>(src),
                          reinterpret_cast<const std::uint8_t*>(src) + static_cast<std::size_t>(out.stride) * out.height);
        return out;
    } catch (const std::exception&) {
        return std::unexpected(std::string("这一页绘制失败。"));
    }
}

// An unreadable page and a page without text both give an empty string, so a caller cannot tell
// them apart.
std::string PdfRenderDocument::page_text(int index) const {
    std::lock_guard library(pdf_library_lock());
    try {
        std::unique_ptr<poppler::page> page(s_->doc->create_page(index));
        if (!page) return {};
        return join_layout_spacing(utf8_of(page->text()));
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace qm::pdf
