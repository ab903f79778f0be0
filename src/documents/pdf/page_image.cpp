// Page images as PNG: one encoder for every rendered page, and the page image
// at a resolution that previews (72 dpi) and the visual check (110 dpi) use.
#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstring>
#include <limits>

#include "documents/pdf/pdf.h"

namespace qm::pdf {

namespace {

// Upper bound in pixels for either side of a page image.
constexpr int kMaxSide = 20000;

void append_png(png_structp png, png_bytep data, png_size_t length) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

// The output lives in memory, so there is nothing to flush. An explicit no-op is still needed:
// given a null flush function, libpng installs its stdio one, which would take the string pointer
// for a FILE.
void flush_png(png_structp) {}

}  // namespace

std::expected<std::string, std::string> encode_page_png(const RgbPage& page) {
    // The rendered words are 0xAARRGGBB in the machine's order, written as
    // 8-bit RGBA rows.
    if (page.width <= 0 || page.height <= 0 || page.stride < page.width * 4 ||
        page.pixels.size() < std::size_t(page.stride) * std::size_t(page.height))
        return std::unexpected(std::string("PDF 页图编码失败:页图尺寸无效"));
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // One test covers both failures, since info stays null when png is null.
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return std::unexpected(std::string("PDF 页图编码失败:内存不足"));
    }
    std::string out;
    // The row buffer and the output both exist before setjmp, so after an error jump they are
    // still alive and the return releases them.
    std::vector<std::uint8_t> row(std::size_t(page.width) * 4);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return std::unexpected(std::string("PDF 页图编码失败:PNG 写入出错"));
    }
    png_set_write_fn(png, &out, append_png, flush_png);
    png_set_IHDR(png, info, png_uint_32(page.width), png_uint_32(page.height), 8, PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < page.height; ++y) {
        const std::uint8_t* src = page.pixels.data() + std::size_t(y) * std::size_t(page.stride);
        for (int x = 0; x < page.width; ++x) {
            std::uint32_t word;
            std::memcpy(&word, src + std::size_t(x) * 4, 4);
            std::uint8_t* px = row.data() + std::size_t(x) * 4;
            // Shifting the loaded value instead of picking bytes gives the same result in either
            // byte order: 0xFF112233 becomes 11 22 33 FF.
            px[0] = std::uint8_t(word >> 16), px[1] = std::uint8_t(word >> 8), px[2] = std::uint8_t(word);
            px[3] = std::uint8_t(word >> 24);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

std::expected<std::string, std::string> render_pdf_page_image(const std::filesystem::path& path, std::int64_t page,
                                                               std::uint32_t dpi) {
    if (page < 1) return std::unexpected(std::string("视觉页码无效"));
    std::lock_guard library(pdf_library_lock());
    auto doc = PdfRenderDocument::open(path);
    if (!doc) return std::unexpected("PDF 打开失败:" + doc.error());
    if (page > 2147483648LL || page > doc->page_count()) return std::unexpected(std::string("该 PDF 没有这一页"));
    const int index = int(page - 1);
    auto size = doc->page_size(index);
    if (!size) return std::unexpected(std::string("该 PDF 没有这一页"));
    const float scaled = std::round(float(size->width) * float(dpi) / 72.0f);
    // The bound is applied while the value is still a float, because converting an out-of-range
    // float to int is undefined. Zero, negative and non-finite widths become 1.
    int width = (!std::isfinite(scaled) || scaled < 1) ? 1 : int(std::min(scaled, float(kMaxSide)));
    // The height follows the already rounded width, not the dpi: A4 at 72 dpi gives 595 * 841.89 /
    // 595.28 = 841.49, hence 841 rows, where rounding 841.89 by itself would give 842.
    double height = size->width > 0 ? width * size->height / size->width : 1;
    // A 100 x 14000 pt page at 110 dpi starts at 153 x 21420; the width is then recomputed as
    // 20000 * 100 / 14000 = 142.86, rounded to 143.
    if (height > kMaxSide) {
        // Too tall: lower the scale so the height fits, keeping the proportions.
        width = std::max(1, int(std::lround(kMaxSide * size->width / size->height)));
        height = kMaxSide;
    }
    // A very flat page can round to a height of 0, hence the minimum of one row.
    auto rendered = doc->render_rgb(index, width, std::max(1, int(std::lround(height))));
    if (!rendered) return std::unexpected("PDF 页图渲染失败:" + rendered.error());
    auto png = encode_page_png(*rendered);
    if (!png) return png;
    if (png->empty()) return std::unexpected(std::string("PDF 页图渲染器产出了空页图，请重试或改用其它方式查看"));
    return png;
}

}  // namespace qm::pdf
