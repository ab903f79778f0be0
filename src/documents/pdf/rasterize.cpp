/*
 * Rebuilds a PDF as a copy in which each page is one picture. A page's size in points and the
 * resolution give the bitmap's size; PdfRenderDocument draws the bitmap, and cairo paints it over
 * a page of the original size in a new file. That file sits in a fresh temporary folder owned by
 * the RasterizedPdf handle, so it can be read only while the handle lives. The first page that
 * fails ends the run, and the folder goes with the handle.
 */
#include "documents/pdf/pdf.h"

#include "documents/pdf/cairo_handles.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include "documents/export_names/export_failure.h"

namespace qm::pdf {
namespace {

constexpr int kMaxWidth = 20000;
constexpr int kMaxSide = detail::kMaxCairoSide;
using detail::cairo_text;
using detail::page_surface;
using detail::Context;
using detail::Surface;

std::expected<std::filesystem::path, std::string> make_temp_folder() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected("创建临时目录失败:" + ec.message());
    // mkdtemp overwrites the six X's in place with a unique suffix, so the template has to be a
    // writable string.
    std::string tmpl = (base / "quillmark-rasterize-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected("创建临时目录失败:" + std::string(std::strerror(errno)));
    return std::filesystem::path(tmpl);
}

}  // namespace

RasterizedPdf::RasterizedPdf(std::filesystem::path dir, std::filesystem::path file)
    : dir_(std::move(dir)), file_(std::move(file)) {}

// The exchange leaves the source with an empty dir_, which remove() reads as owning nothing;
// otherwise both handles would delete the same folder.
RasterizedPdf::RasterizedPdf(RasterizedPdf&& other) noexcept
    : dir_(std::exchange(other.dir_, {})), file_(std::exchange(other.file_, {})) {}

RasterizedPdf& RasterizedPdf::operator=(RasterizedPdf&& other) noexcept {
    if (this != &other) {
        // The folder held so far is deleted first, since its path is about to be overwritten.
        remove();
        dir_ = std::exchange(other.dir_, {});
        file_ = std::exchange(other.file_, {});
    }
    return *this;
}

RasterizedPdf::~RasterizedPdf() { remove(); }

void RasterizedPdf::remove() {
    if (dir_.empty()) return;
    std::error_code ec;
    // Errors are dropped because this runs from the destructor and the noexcept move assignment,
    // neither of which can report them.
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
}

int rasterized_width(double points, int dpi) {
    const double w = std::round(points * dpi / 72.0);
    // Written as a negation so that NaN also ends up as 1, along with zero and negative widths.
    if (!(w >= 1)) return 1;
    return w > kMaxWidth ? kMaxWidth : static_cast<int>(w);
}

std::expected<RasterizedPdf, std::string> rasterize_pdf_pages(const std::filesystem::path& path, int dpi) {
    if (dpi <= 0) return std::unexpected(std::string("渲染分辨率无效"));
    auto folder = make_temp_folder();
    if (!folder) return std::unexpected(std::move(folder).error());
    // Owns the folder from here on, so each early return below deletes it. The cairo surface is
    // declared later and is therefore destroyed before the folder goes.
    RasterizedPdf out(*folder, *folder / "rasterized.pdf");

    // Held for the whole run; the document's methods take the same recursive lock again. Being
    // declared before doc, it is still held when doc closes.
    std::lock_guard library(pdf_library_lock());
    auto doc = PdfRenderDocument::open(path);
    if (!doc) return std::unexpected("PDF 打开失败:" + doc.error());
    const int pages = doc->page_count();
    if (pages <= 0) return std::unexpected(std::string("这份 PDF 没有可渲染的页"));

    Surface pdf;
    for (int i = 0; i < pages; ++i) {
        const int number = i + 1;
        auto size = doc->page_size(i);
        if (!size) return std::unexpected(fmt::format("PDF 没有第 {} 页", number));
        if (!(size->width > 0) || !(size->height > 0) || !std::isfinite(size->width) || !std::isfinite(size->height))
            return std::unexpected(fmt::format("PDF 第 {} 页渲染失败:页面尺寸无效", number));
        const int width = rasterized_width(size->width, dpi);
        // Derived from the width after its limits: 14400 x 72 points at 200 dpi gives 40000, held
        // at 20000, and so a height of 100. It stays a double until checked, as an extreme ratio
        // could overflow an int.
        const double tall = std::max(1.0, std::round(width * size->height / size->width));
        // A bitmap the drawing library cannot hold is refused before any
        // pixels are drawn.
        if (tall > kMaxSide)
            return std::unexpected(fmt::format("PDF 第 {} 页转图片失败:{}", number,
                                               cairo_text(CAIRO_STATUS_INVALID_SIZE)));
        const int height = static_cast<int>(tall);

        auto bitmap = doc->render_rgb(i, width, height);
        if (!bitmap) return std::unexpected(fmt::format("PDF 第 {} 页渲染失败:{}", number, bitmap.error()));

        auto image = page_surface(bitmap->pixels.data(), bitmap->width, bitmap->height, bitmap->stride);
        if (!image)
            return std::unexpected(fmt::format("PDF 第 {} 页转图片失败:{}", number, cairo_text(image.error())));
        bitmap->pixels = {};

        if (!pdf) {
            pdf.reset(cairo_pdf_surface_create(out.file().c_str(), size->width, size->height));
            if (const auto st = cairo_surface_status(pdf.get()); st != CAIRO_STATUS_SUCCESS)
                return std::unexpected("创建图片 PDF 失败:" + cairo_text(st));
        } else {
            // The size applies to the page about to begin, so it must be set before anything is
            // drawn on it.
            cairo_pdf_surface_set_size(pdf.get(), size->width, size->height);
            if (const auto st = cairo_surface_status(pdf.get()); st != CAIRO_STATUS_SUCCESS)
                return std::unexpected("创建图片页失败:" + cairo_text(st));
        }
        Context cr(cairo_create(pdf.get()));
        if (const auto st = cairo_status(cr.get()); st != CAIRO_STATUS_SUCCESS)
            return std::unexpected("创建图片页失败:" + cairo_text(st));
        // Maps bitmap pixels to points: 595 points over 1653 pixels is about 0.36 per pixel. The
        // resolution thus changes the detail, not the page size.
        cairo_scale(cr.get(), size->width / bitmap->width, size->height / bitmap->height);
        cairo_set_source_surface(cr.get(), image->get(), 0, 0);
        cairo_paint(cr.get());
        cairo_show_page(cr.get());
        if (const auto st = cairo_status(cr.get()); st != CAIRO_STATUS_SUCCESS)
            return std::unexpected("写入图片页失败:" + cairo_text(st));
    }
    cairo_surface_finish(pdf.get());
    // Finishing writes out what is still pending, so a write error may show up only now.
    if (const auto st = cairo_surface_status(pdf.get()); st != CAIRO_STATUS_SUCCESS)
        return std::unexpected(export_names::export_failure_message(export_names::ExportFailureMember::image_pdf, cairo_text(st)));
    return out;
}

}  // namespace qm::pdf
