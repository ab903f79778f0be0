// Preview thumbnails of a material's source file for the case archive: one
// page of a PDF or one virtual page of a picture, checked against the
// verified digest and read twice so that a file changing meanwhile stops it.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "case/extraction/area_average.h"
#include "case/extraction/extraction.h"
#include "case/materials/archive_content_checks.h"
#include "case/materials/regular_file.h"

namespace qm::extraction {
namespace fs = std::filesystem;

namespace {

// Both renderers return this one text, so an oversized PNG is refused alike for a PDF and for a
// picture.
constexpr std::string_view kTooLarge = "缩略图超出预览上限，没有生成。原件未改动。";
// Longest side in pixels of a picture's thumbnail. PDF pages are not fitted to it; their size
// follows from the resolution they are rendered at.
constexpr int kThumbnailSide = 480;

// Returns the extension without its dot and in lower case, so "scan.PDF" gives "pdf". A name
// without an extension, or one that ends in a bare dot, gives an empty string, which matches no
// renderer.
std::string lower_extension_of(const fs::path& path) {
    const std::string ext = path.filename().extension().string();
    if (ext.size() < 2) return {};
    std::string out = ext.substr(1);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

bool is_preview_picture(std::string_view ext) {
    for (std::string_view picture : {"png", "jpg", "jpeg", "tif", "tiff", "webp", "bmp", "gif", "heic", "heif"})
        if (ext == picture) return true;
    return false;
}

// Lets a recorded digest be written in either case. Only A to Z are folded and nothing is trimmed,
// so a stray space makes the lengths differ and the comparison fail.
bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Checks the digest on the first read, before the PDF library is given the path, and compares a
// second read with the first before counting pages. The page number is tested against the physical
// page count, so a request past the end gets a message naming both numbers.
std::expected<MaterialPagePreview, std::string> pdf_preview(const fs::path& path, const MaterialPreviewRequest& r) {
    auto first = materials::read_regular_file_prefix(path);
    if (!first) return std::unexpected("读取原件失败：" + first.error().text());
    if (auto ok = check_verified_digest(*first, r.verified_digest); !ok) return std::unexpected(ok.error());
    auto second = materials::read_regular_file_prefix(path);
    if (!second) return std::unexpected("读取原件失败：" + second.error().text());
    if (*first != *second) return std::unexpected(std::string("生成缩略图时原件发生变化，已停止。"));
    auto pages = pdf::pdf_page_count(path);
    if (!pages) return std::unexpected(pages.error());
    // Both sides are widened to signed 64 bits because the page requested is unsigned: a direct
    // comparison with a signed count could change a value's meaning.
    if (std::int64_t(*pages) < std::int64_t(r.page))
        return std::unexpected(fmt::format("页码超出物理页数：第 {} 页（共 {} 页）。", r.page, *pages));
    // PDF lengths are in points, 72 to the inch, so at this resolution a point becomes a pixel: a
    // page of 595.28 by 841.89 comes out 595 by 841.
    auto png = pdf::render_pdf_page_image(path, r.page, 72);
    if (!png) return std::unexpected(png.error());
    if (png->size() > kMaxMaterialPreviewBytes) return std::unexpected(std::string(kTooLarge));
    return MaterialPagePreview{std::move(*png), r.page, *pages};
}

// Decodes the bytes already in memory rather than opening the path again, so the pixels come from
// the very bytes whose digest is compared. The order of the checks decides which message wins: an
// undecodable file or a page past the end is reported before a digest mismatch.
std::expected<MaterialPagePreview, std::string> picture_preview(const fs::path& path, const MaterialPreviewRequest& r) {
    auto first = materials::read_regular_file_prefix(path);
    if (!first) return std::unexpected("读取原图失败：" + first.error().text());
    auto picture = decode_picture_rgba(*first);
    if (!picture) return std::unexpected("无法解码这张图片（" + picture.error() + "）。原件未改动，缩略图没有生成。");
    // Must come before the conversions to unsigned below, where a negative size would turn into a
    // huge one.
    if (picture->width <= 0 || picture->height <= 0)
        return std::unexpected(std::string("无法解码这张图片（图片尺寸为 0）。原件未改动，缩略图没有生成。"));
    const auto width = std::uint32_t(picture->width);
    const auto height = std::uint32_t(picture->height);
    const std::uint32_t pages = picture_virtual_page_count(width, height);
    if (pages < r.page) return std::unexpected(fmt::format("页码超出这张图片的分页：第 {} 页（共 {} 页）。", r.page, pages));
    const PictureRows rows = picture_page_rows(height, pages, r.page);
    const std::size_t row_bytes = std::size_t(width) * 4;
    // Rows are packed without padding at four bytes a pixel, so whole rows are one continuous
    // range. For page 3 of a picture 108 wide and 400 high, that is rows 268 up to 400. The
    // offsets are computed in size_t, as 32 bits could overflow on a large picture.
    std::vector<std::uint8_t> crop(picture->rgba.begin() + std::ptrdiff_t(row_bytes * rows.top),
                                   picture->rgba.begin() + std::ptrdiff_t(row_bytes * (rows.top + rows.height)));
    int tw = int(width), th = int(rows.height);
    // Only shrinks: 1200 by 900 becomes 480 by 360, while a cut of 108 by 134 keeps its own
    // pixels.
    if (std::max(tw, th) > kThumbnailSide) {
        const auto fitted = fit_into_square(tw, th, kThumbnailSide);
        crop = area_average_resize(crop, tw, th, 4, fitted.first, fitted.second);
        tw = fitted.first, th = fitted.second;
    }
    auto png = encode_rgba_png(crop, tw, th);
    if (!png) return std::unexpected("缩略图编码失败：" + png.error());
    auto second = materials::read_regular_file_prefix(path);
    if (!second) return std::unexpected("读取原图失败：" + second.error().text());
    if (*first != *second) return std::unexpected(std::string("生成缩略图时原图发生变化，已停止。"));
    if (png->size() > kMaxMaterialPreviewBytes) return std::unexpected(std::string(kTooLarge));
    if (auto ok = check_verified_digest(*first, r.verified_digest); !ok) return std::unexpected(ok.error());
    return MaterialPagePreview{std::move(*png), r.page, std::int32_t(pages)};
}

}  // namespace

// A missing digest and one of nothing but whitespace are refused alike. Trimming serves that test
// only; the comparison takes the digest as recorded.
std::expected<void, std::string> check_verified_digest(std::string_view bytes,
                                                       const std::optional<std::string>& verified_digest) {
    if (!verified_digest || core::trim_unicode_whitespace(*verified_digest).empty())
        return std::unexpected(std::string("没有已核验摘要，缩略图没有生成。原件未改动。"));
    if (!same_ignoring_ascii_case(core::sha256_hex(bytes), *verified_digest))
        return std::unexpected(std::string("原图和已核验摘要不一致，缩略图没有生成。原件未改动。"));
    return {};
}

std::uint32_t picture_virtual_page_count(std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) return 1;
    // In single precision, as the page height has always been worked out.
    const float rows = std::floor(762.0f / (539.0f / float(width)));
    // The cap matters for widths near the 32-bit limit, whose page height would exceed 32 bits. At
    // width 1080 the quotient is about 1526.8, floored to 1526, so a height of 4000 rounds up to 3
    // pages.
    const std::uint64_t page_height = std::max<std::uint64_t>(1, rows >= 4294967295.0f ? 4294967295u : std::uint64_t(rows));
    return std::uint32_t(std::max<std::uint64_t>(1, (std::uint64_t(height) + page_height - 1) / page_height));
}

// Divides the height evenly over the pages instead of using the page height behind the count: 4000
// rows in 3 pages give 1334, 1334 and 1332. A page past the end yields the last row alone. Height
// 0 yields one row that does not exist, so a caller that cuts pixels must rule out empty pictures
// first.
PictureRows picture_page_rows(std::uint32_t height, std::uint32_t pages, std::uint32_t page) {
    if (height == 0) return {0, 1};
    pages = std::max<std::uint32_t>(pages, 1);
    const std::uint64_t page_height = std::max<std::uint64_t>(1, (std::uint64_t(height) + pages - 1) / pages);
    const std::uint64_t start = page_height * (std::uint64_t(std::max<std::uint32_t>(page, 1)) - 1);
    const std::uint64_t top = std::min<std::uint64_t>(start, height - 1);
    const std::uint64_t rows = std::max<std::uint64_t>(1, std::min<std::uint64_t>(height - top, page_height));
    return {std::uint32_t(top), std::uint32_t(rows)};
}

// Page 0 is refused before the path is resolved. The renderer is chosen by the extension of the
// resolved file, not by that of the recorded path.
std::expected<MaterialPagePreview, std::string> render_material_page_preview(const MaterialPreviewRequest& request) {
    if (request.page == 0) return std::unexpected(std::string("页码无效。"));
    auto path = materials::resolve_archive_preview_file(request.case_root, request.recorded_path);
    if (!path) return std::unexpected(path.error());
    const std::string ext = lower_extension_of(*path);
    if (ext == "pdf") return pdf_preview(*path, request);
    if (is_preview_picture(ext)) return picture_preview(*path, request);
    return std::unexpected(std::string("这一版不能渲染这种材料的单页。"));
}

}  // namespace qm::extraction
