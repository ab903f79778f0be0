// Volume pages made from pictures: every page of the bound volume that comes
// from a material is a picture on A4, so the volume prints alike whatever the
// material's own page size, fonts or damage.
#include <cairo-pdf.h>
#include <cairo.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <optional>

#include "documents/pdf/pdf.h"

#include "documents/pdf/cairo_handles.h"

namespace qm::pdf {
namespace {

// The box a picture is fitted into: one that fills its width keeps a margin of 28 on the left and
// on the right.
constexpr double kBoxWidth = kVolumePageWidth - 56;
constexpr double kBoxHeight = kVolumePageHeight - 80;
constexpr double kBoxBottom = 52;
constexpr int kMaxSide = detail::kMaxCairoSide;
using detail::cairo_text;
using detail::page_surface;
using detail::Context;
using detail::Surface;

// A page's 0xffRRGGBB words turned into RGBA bytes, in place.
void to_rgba(RgbPage& page) {
    for (int y = 0; y < page.height; ++y) {
        std::uint8_t* row = page.pixels.data() + static_cast<std::ptrdiff_t>(y) * page.stride;
        for (int x = 0; x < page.width; ++x) {
            // Copying the word out and shifting its value gives the same bytes on any byte order:
            // 0xff102030 becomes 10 20 30 ff. The word is held in a local, so its own four bytes
            // can be overwritten.
            std::uint32_t word;
            std::memcpy(&word, row + x * 4, 4);
            const std::uint8_t px[4] = {static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 8),
                                        static_cast<std::uint8_t>(word), 255};
            std::memcpy(row + x * 4, px, 4);
        }
    }
}

}  // namespace

// Shrinks to the limit with the proportions kept and never enlarges. A picture twice the limit
// wide and 101 high gets scale 0.5 and becomes the limit by 51. The floor of 1 keeps the short
// side of a very thin picture from rounding to 0.
PixelSize compact_picture_size(int width, int height) {
    const int longer = std::max(width, height);
    if (longer <= kCompactLongestSide) return {width, height};
    const double scale = static_cast<double>(kCompactLongestSide) / longer;
    auto side = [scale](int n) { return std::max(1, static_cast<int>(std::lround(n * scale))); };
    return {side(width), side(height)};
}

// The smaller of the two ratios makes the whole picture fit, and it may exceed 1, so small
// pictures are enlarged. `y` counts from the bottom of the page: a picture filling the box's
// height starts at 52 and leaves 28 above it, and a lower one has the spare height split evenly.
// Both sides must be above zero, which the callers see to.
ImagePlacement volume_image_placement(double w, double h) {
    const double sx = kBoxWidth / w, sy = kBoxHeight / h;
    double s = std::min(sx, sy);
    if (std::isnan(s)) s = sx;
    ImagePlacement p;
    p.width = w * s;
    p.height = h * s;
    p.x = (kVolumePageWidth - p.width) / 2;
    p.y = (kBoxHeight - p.height) / 2 + 24 + 28;
    return p;
}

struct VolumeImagePdf::State {
    std::filesystem::path output;
    CompactEncoder compact;
    // Blank pixels behind every small picture up to the small form's
    // largest size: the PDF takes its JPEG bytes, never these pixels. Kept
    // as long as the document, which may hold the pictures until it ends.
    std::unique_ptr<std::uint8_t, decltype(&std::free)> blank{nullptr, &std::free};
    // Declared after `blank` on purpose: members are destroyed in reverse order, so the surface
    // goes before the pixels its pictures may still point to.
    Surface pdf;
    std::uint32_t pages = 0;
    // Set once the file is either saved or discarded. It keeps the destructor from deleting a
    // saved PDF.
    bool finished = false;

    // `image` (drawn_width × drawn_height pixels) where a width × height
    // picture belongs.
    std::expected<void, std::string> place(cairo_surface_t* image, int width, int height, int drawn_width = 0,
                                           int drawn_height = 0) {
        // Zero means the image has as many pixels as the picture it stands for, as with pictures
        // that are not in the small form.
        if (drawn_width == 0) drawn_width = width;
        if (drawn_height == 0) drawn_height = height;
        // The first page has its size from the creation of the surface; for a later page it must
        // be set before anything is drawn on it.
        if (pages > 0) cairo_pdf_surface_set_size(pdf.get(), kVolumePageWidth, kVolumePageHeight);
        Context cr(cairo_create(pdf.get()));
        if (const auto st = cairo_status(cr.get()); st != CAIRO_STATUS_SUCCESS)
            return std::unexpected("创建图片页失败:" + cairo_text(st));
        const ImagePlacement at = volume_image_placement(width, height);
        // cairo counts from the top of the page.
        cairo_translate(cr.get(), at.x, kVolumePageHeight - at.y - at.height);
        // The scale is taken against the pixels actually drawn, so a 700 × 990 image standing for
        // a 1400 × 1980 picture covers the same rectangle. The two factors can differ slightly
        // where the small sides were rounded.
        cairo_scale(cr.get(), at.width / drawn_width, at.height / drawn_height);
        cairo_set_source_surface(cr.get(), image, 0, 0);
        cairo_paint(cr.get());
        cairo_show_page(cr.get());
        // A cairo context keeps its first error, so this one check covers the calls since the
        // last. A page is counted only after it.
        if (const auto st = cairo_status(cr.get()); st != CAIRO_STATUS_SUCCESS)
            return std::unexpected("写入图片页失败:" + cairo_text(st));
        ++pages;
        return {};
    }

    // The small form of a picture as the page's image, at the full picture's
    // size and place.
    std::expected<void, std::string> place_compact(const std::uint8_t* rgba, int width, int rows, std::size_t stride) {
        return place_small(compact(rgba, width, rows, stride), width, rows);
    }

    // A surface of blank pixels, shared up to the small form's largest size.
    cairo_surface_t* blank_surface(int width, int height) {
        constexpr int kSide = kCompactLongestSide;
        if (width > kSide || height > kSide) return cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
        // Every shared surface uses the stride of the widest one, so a single buffer of kSide rows
        // serves any width and height within the limit. It is allocated at first use; if that
        // fails, the surface gets pixels of its own.
        const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, kSide);
        if (!blank) blank.reset(static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(stride) * kSide, 1)));
        if (!blank) return cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
        return cairo_image_surface_create_for_data(blank.get(), CAIRO_FORMAT_RGB24, width, height, stride);
    }

    // An encoded small form where a width × rows picture belongs.
    std::expected<void, std::string> place_small(std::expected<CompactImage, std::string> small, int width, int rows) {
        if (!small) return std::unexpected("预览页编码失败：" + small.error());
        // The size comes from the encoder, so it is checked before cairo and the division in
        // `place` rely on it.
        if (small->width <= 0 || small->height <= 0 || small->width > kMaxSide || small->height > kMaxSide)
            return std::unexpected(std::string("预览页编码失败：图片尺寸无效"));
        Surface image(blank_surface(small->width, small->height));
        if (const auto st = cairo_surface_status(image.get()); st != CAIRO_STATUS_SUCCESS)
            return std::unexpected("图片转页面失败:" + cairo_text(st));
        // The PDF takes the JPEG bytes as they are.
        auto* bytes = new std::string(std::move(small->jpeg));
        // cairo may need the JPEG bytes long after this call returns, so they live on the heap and
        // the callback deletes them when cairo lets go of them.
        const auto st = cairo_surface_set_mime_data(
            image.get(), CAIRO_MIME_TYPE_JPEG, reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(),
            [](void* data) { delete static_cast<std::string*>(data); }, bytes);
        // On failure cairo has not taken the bytes over, and they are freed here instead.
        if (st != CAIRO_STATUS_SUCCESS) {
            delete bytes;
            return std::unexpected("预览页编码失败：" + cairo_text(st));
        }
        return place(image.get(), width, rows, small->width, small->height);
    }

    // Drops the surface first, which ends its output, and then removes the partial file. The flag
    // makes a second call, such as the destructor's after a failed `finish`, do nothing.
    void discard() {
        if (finished) return;
        finished = true;
        pdf.reset();
        std::error_code ec;
        std::filesystem::remove(output, ec);
    }
};

VolumeImagePdf::VolumeImagePdf(std::unique_ptr<State> s) : s_(std::move(s)) {}
VolumeImagePdf::VolumeImagePdf(VolumeImagePdf&&) noexcept = default;
VolumeImagePdf& VolumeImagePdf::operator=(VolumeImagePdf&&) noexcept = default;
VolumeImagePdf::~VolumeImagePdf() {
    // A moved-from object has no state left. Otherwise a document that was never finished takes
    // its partial file with it.
    if (s_) s_->discard();
}

std::expected<VolumeImagePdf, std::string> VolumeImagePdf::create(const std::filesystem::path& output,
                                                                  CompactEncoder compact) {
    auto s = std::make_unique<State>();
    s->output = output;
    s->compact = std::move(compact);
    s->pdf.reset(cairo_pdf_surface_create(output.c_str(), kVolumePageWidth, kVolumePageHeight));
    // cairo reports failure through the status of the surface it returns, not by a null pointer.
    // The discard is explicit because only VolumeImagePdf's destructor does it, and none exists
    // yet.
    if (const auto st = cairo_surface_status(s->pdf.get()); st != CAIRO_STATUS_SUCCESS) {
        s->discard();
        return std::unexpected("创建图片 PDF 失败:" + cairo_text(st));
    }
    return VolumeImagePdf(std::move(s));
}

std::uint32_t VolumeImagePdf::pages() const { return s_->pages; }

std::expected<void, std::string> VolumeImagePdf::add_rgba(const std::uint8_t* rgba, int width, int rows,
                                                          std::size_t stride) {
    if (width <= 0 || rows <= 0 || width > kMaxSide || rows > kMaxSide)
        return std::unexpected(fmt::format("图片尺寸无效：{} × {}", width, rows));
    // The encoder gets the RGBA bytes as they came, alpha included; the blending over white below
    // is for the other path only.
    if (s_->compact) return s_->place_compact(rgba, width, rows, stride);
    Surface image(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, rows));
    if (const auto st = cairo_surface_status(image.get()); st != CAIRO_STATUS_SUCCESS)
        return std::unexpected("图片转页面失败:" + cairo_text(st));
    // cairo wants a flush before its pixels are written directly and a mark_dirty after, or it may
    // work from stale contents.
    cairo_surface_flush(image.get());
    unsigned char* dst = cairo_image_surface_get_data(image.get());
    const int dst_stride = cairo_image_surface_get_stride(image.get());
    for (int y = 0; y < rows; ++y) {
        const std::uint8_t* src = rgba + static_cast<std::size_t>(y) * stride;
        auto* out = reinterpret_cast<std::uint32_t*>(dst + static_cast<std::ptrdiff_t>(y) * dst_stride);
        for (int x = 0; x < width; ++x) {
            // Black at alpha 128 gives 255 × 127 / 255 = 127, a middle grey. The sum never exceeds
            // 255 × 255.
            const std::uint32_t a = src[4 * x + 3];
            // Over white: c × a + 255 × (255 − a), over 255.
            auto over = [a](std::uint32_t c) { return (c * a + 255 * (255 - a)) / 255; };
            out[x] = 0xff000000u | over(src[4 * x]) << 16 | over(src[4 * x + 1]) << 8 | over(src[4 * x + 2]);
        }
    }
    cairo_surface_mark_dirty(image.get());
    return s_->place(image.get(), width, rows);
}

// Draws a range of a PDF's pages and appends each as a picture, returning how many were added.
// `after_page` runs after each placed page and stops the run by returning a message. On an error
// the pages placed so far stay in the document and in `pages()`.
std::expected<std::uint32_t, std::string> VolumeImagePdf::add_rendered_pages(
    const std::filesystem::path& source, std::uint32_t first, std::uint32_t last,
    const std::function<std::optional<std::string>()>& after_page) {
    // Held until the call returns, also while waiting for encodings. The encoder must therefore
    // not take this lock: on a helper thread it would wait for this one, which is waiting for it.
    std::lock_guard library(pdf_library_lock());
    auto doc = PdfRenderDocument::open(source);
    if (!doc) return std::unexpected(doc.error());
    const auto count = static_cast<std::uint32_t>(std::max(doc->page_count(), 0));
    // 0-0 stands for the whole document; without pages it becomes 1-0, the loop does not run and
    // the answer is 0. In the check below a `first` of 0 wraps to the largest number and is
    // refused, as is 4-3, since 3 < 3 fails.
    if (first == 0 && last == 0) {
        first = 1;
        last = count;
    } else if (!(first - 1 < last && last <= count)) {
        return std::unexpected(fmt::format("页段超出物理页数：{}-{}（共 {} 页）。", first, last, count));
    }
    std::uint32_t added = 0;
    // In compact mode pages are encoded on helper threads while the next
    // ones are drawn, a few at a time so that drawing never waits for one
    // slow encoding; pages are still placed, counted and checked in order.
    struct Encoding {
        std::future<std::expected<CompactImage, std::string>> small;
        int width = 0, rows = 0;  // the 1,400 pixel picture whose place it takes
    };
    constexpr std::size_t kEncodingsInFlight = 3;
    // Oldest first. On an early return its destruction waits for encodings already running, as
    // futures from std::async do, so none is left using the encoder after this call.
    std::deque<Encoding> pending;
    auto place_oldest = [&]() -> std::expected<void, std::string> {
        Encoding encoding = std::move(pending.front());
        pending.pop_front();
        // `get` waits for this encoding, or runs it here if it was deferred.
        if (auto placed = s_->place_small(encoding.small.get(), encoding.width, encoding.rows); !placed) return placed;
        ++added;
        if (after_page)
            if (auto stop = after_page()) return std::unexpected(*stop);
        return {};
    };
    // The pages drawn before come before anything of the next one: their
    // failure or a stop after them is answered first.
    auto place_pending = [&]() -> std::expected<void, std::string> {
        while (!pending.empty())
            if (auto placed = place_oldest(); !placed) return placed;
        return {};
    };
    for (std::uint32_t n = first; n <= last && n != 0; ++n) {
        const int index = static_cast<int>(n - 1);
        auto size = doc->page_size(index);
        if (!size) {
            if (auto placed = place_pending(); !placed) return std::unexpected(placed.error());
            return std::unexpected(fmt::format("PDF 没有第 {} 页", n));
        }
        // Written as !(x > 0) so that NaN is refused too.
        if (!(size->width > 0) || !(size->height > 0) || !std::isfinite(size->width) || !std::isfinite(size->height)) {
            if (auto placed = place_pending(); !placed) return std::unexpected(placed.error());
            return std::unexpected(fmt::format("PDF 第 {} 页渲染失败:页面尺寸无效", n));
        }
        const int width = static_cast<int>(kVolumeRenderWidth);
        // The height follows the page's proportions: at 1,400 pixels wide, a 595 × 842 page gives
        // 1981.18, rounded to 1981. It stays a double until it has passed the limit, because
        // converting one too large for an int is undefined.
        const double tall = std::max(1.0, std::round(kVolumeRenderWidth * size->height / size->width));
        if (tall > kMaxSide) {
            if (auto placed = place_pending(); !placed) return std::unexpected(placed.error());
            return std::unexpected(fmt::format("PDF 第 {} 页转图片失败:{}", n, cairo_text(CAIRO_STATUS_INVALID_SIZE)));
        }
        if (s_->compact) {
            // Drawn 1,400 pixels wide like every volume page; the encoder
            // reduces it to the small form, which takes its place.
            auto bitmap = doc->render_rgb(index, width, static_cast<int>(tall));
            if (!bitmap) {
                if (auto placed = place_pending(); !placed) return std::unexpected(placed.error());
                return std::unexpected(fmt::format("PDF 第 {} 页渲染失败:{}", n, bitmap.error()));
            }
            // Makes room before adding, so at most three encodings are pending. Page 4 is drawn
            // while pages 1 to 3 are encoded; then page 1 is placed and page 4 joins the queue.
            while (pending.size() >= kEncodingsInFlight)
                if (auto placed = place_oldest(); !placed) return std::unexpected(placed.error());
            Encoding& encoding = pending.emplace_back();
            encoding.width = width;
            encoding.rows = static_cast<int>(tall);
            // The task owns the page's pixels but only refers to the encoder, which stays in the
            // state. Several tasks may call that encoder at the same time, so it has to allow
            // this.
            encoding.small = std::async(std::launch::async | std::launch::deferred,
                                        [page = std::move(*bitmap), &encode = s_->compact]() mutable {
                                            to_rgba(page);
                                            return encode(page.pixels.data(), page.width, page.height,
                                                          static_cast<std::size_t>(page.stride));
                                        });
            continue;
        }
        auto bitmap = doc->render_rgb(index, width, static_cast<int>(tall));
        // Nothing can be pending here: without an encoder each page is placed before the next is
        // drawn.
        if (!bitmap) return std::unexpected(fmt::format("PDF 第 {} 页渲染失败:{}", n, bitmap.error()));
        auto image = page_surface(bitmap->pixels.data(), bitmap->width, bitmap->height, bitmap->stride);
        if (!image) return std::unexpected(fmt::format("PDF 第 {} 页转图片失败:{}", n, cairo_text(image.error())));
        // The image is drawn after this, so it must not depend on the bitmap's pixels.
        bitmap->pixels = {};
        if (auto placed = s_->place(image->get(), bitmap->width, bitmap->height); !placed)
            return std::unexpected(placed.error());
        ++added;
        if (after_page)
            if (auto stop = after_page()) return std::unexpected(*stop);
    }
    if (auto placed = place_pending(); !placed) return std::unexpected(placed.error());
    return added;
}

std::expected<std::uint32_t, std::string> VolumeImagePdf::finish() {
    // Finishing writes out the rest of the file, so a failed write may show only in the status
    // read after it. No page can be added from here on, as the surface is released.
    cairo_surface_finish(s_->pdf.get());
    const auto st = cairo_surface_status(s_->pdf.get());
    if (st != CAIRO_STATUS_SUCCESS) {
        s_->discard();
        return std::unexpected("保存图片 PDF 失败:" + cairo_text(st));
    }
    // Set before the object can be destroyed, so that the destructor leaves the saved file in
    // place.
    s_->finished = true;
    s_->pdf.reset();
    if (s_->pages == 0) {
        // cairo writes one empty page for a surface without any.
        std::error_code ec;
        std::filesystem::remove(s_->output, ec);
    }
    return s_->pages;
}

}  // namespace qm::pdf
