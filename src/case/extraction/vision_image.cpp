/*
 * Turns picture bytes into PNG, JPEG or WebP bytes that keep to a byte limit and a side limit, and
 * estimates their size in tile units. The kind is sniffed from the bytes, each accepted kind gets
 * its own check or a conversion to PNG, and a picture already within both limits is returned with
 * its bytes unchanged. Anything larger goes down a ladder of JPEG sizes and qualities until a
 * result fits. libvips keeps its error text in a shared buffer, so the failing image calls here
 * clear it before giving their own message.
 */
#include <fmt/format.h>
#include <vips/vips.h>

#include <array>
#include <cmath>
#include <cstring>

#include "case/extraction/area_average.h"
#include "case/extraction/extraction.h"

namespace qm::extraction {
namespace {

// unique_ptr skips the deleter for null, so g_object_unref only ever gets a real object. Each
// libvips step below hands back a new reference, and wrapping it at once releases it on the early
// returns.
struct Unref {
    void operator()(VipsImage* i) const { g_object_unref(i); }
};
using Image = std::unique_ptr<VipsImage, Unref>;

// Counted in bytes of decoded RGBA, four per pixel: 268435456 / 4 allows 67108864 pixels, for
// example 8192 by 8192.
constexpr std::uint64_t kMaxRgba = 268'435'456;
// Applies to the encoded bytes, and a picture of exactly this size still passes.
constexpr std::size_t kMaxVisionBytes = 4'194'304;

enum class Kind { png, jpeg, webp, other, unknown };

// Signatures decide first, and the length checks come before each compare so short input falls
// through. Otherwise libvips names the loader it would use, and a loader outside the short list
// counts as unknown even though libvips could open the bytes.
Kind kind_of(const std::string& b) {
    if (b.size() >= 8 && b.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) return Kind::png;
    if (b.size() >= 3 && b.compare(0, 3, "\xFF\xD8\xFF") == 0) return Kind::jpeg;
    // Bytes 4 to 7 hold the RIFF length, which varies by file, so they are skipped.
    if (b.size() >= 12 && b.compare(0, 4, "RIFF") == 0 && b.compare(8, 4, "WEBP") == 0) return Kind::webp;
    const char* loader = vips_foreign_find_load_buffer(b.data(), b.size());
    if (!loader) {
        vips_error_clear();
        return Kind::unknown;
    }
    // Raster formats of our own decoders only.
    const std::string_view l(loader);
    if (l == "VipsForeignLoadNsgifBuffer" || l == "VipsForeignLoadGifBuffer" || l == "VipsForeignLoadTiffBuffer")
        return Kind::other;
    return Kind::unknown;
}

// libvips opens images lazily, so this reads the dimensions without decoding all the pixels. They
// are the stored dimensions, before any EXIF rotation.
std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> header_size(const std::string& b) {
    VipsImage* raw = vips_image_new_from_buffer(b.data(), b.size(), "", nullptr);
    if (!raw) {
        vips_error_clear();
        return std::unexpected(std::string("受治理图片格式无法识别"));
    }
    Image img(raw);
    const int w = vips_image_get_width(img.get()), h = vips_image_get_height(img.get());
    if (w <= 0 || h <= 0) return std::unexpected(std::string("受治理图片尺寸无法读取"));
    return std::pair<std::uint64_t, std::uint64_t>(w, h);
}

// A quality above 0 is passed on together with metadata stripping; 0 leaves the saver's defaults,
// as the PNG conversion does. The caller must look at ok, because failure returns an empty string.
// libvips allocates the buffer, so it is copied and then freed with g_free.
std::string encode(VipsImage* img, const char* suffix, int quality, bool* ok) {
    void* buf = nullptr;
    size_t len = 0;
    const int rc = quality > 0 ? vips_image_write_to_buffer(img, suffix, &buf, &len, "Q", quality, "strip", TRUE, nullptr)
                               : vips_image_write_to_buffer(img, suffix, &buf, &len, nullptr);
    *ok = rc == 0;
    if (rc) {
        vips_error_clear();
        return {};
    }
    std::string out(static_cast<const char*>(buf), len);
    g_free(buf);
    return out;
}

}  // namespace

// Each side is rounded up to whole 16-pixel squares, and the square count is doubled. For 1000 by
// 600 that is 63 * 38 * 2 = 4788.
std::expected<std::uint64_t, std::string> estimate_image_tile_units(std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0) return std::unexpected(std::string("受治理 PNG 尺寸无效"));
    return 2 * ((width + 15) / 16) * ((height + 15) / 16);
}

std::expected<VisionImage, std::string> normalize_image_for_vision(std::string bytes) {
    if (VIPS_INIT("quillmark")) return std::unexpected(std::string("受治理图片格式无法识别"));
    std::string format;
    switch (kind_of(bytes)) {
        case Kind::unknown:
            if (is_heic_container(bytes))
                return std::unexpected(std::string("这台设备读不了 HEIC 照片（iPhone 默认格式）。请先导出成 JPG 或 PNG 再试。"));
            return std::unexpected(std::string("这份图片的格式无法识别，没法交给视觉模型。请先转成 JPG 或 PNG 再试。"));
        case Kind::png:
            if (auto ok = check_governed_png(bytes); !ok) return std::unexpected(ok.error());
            format = "PNG";
            break;
        case Kind::jpeg:
        case Kind::webp: {
            auto size = header_size(bytes);
            if (!size) return std::unexpected(size.error());
            const auto [w, h] = *size;
            // Dividing avoids the overflow a product could bring, and header_size has already
            // ruled out h == 0. With h = 8192 the bound is 8192, so a width of 8192 passes and
            // 8193 is refused.
            if (w > kMaxRgba / 4 / h)
                return std::unexpected(std::string("这张图片尺寸过大（超过安全上限），没法处理。请先裁剪或缩小后再试。"));
            if (auto t = estimate_image_tile_units(w, h); !t) return std::unexpected(t.error());
            format = kind_of(bytes) == Kind::jpeg ? "JPEG" : "WebP";
            break;
        }
        case Kind::other: {
            auto size = header_size(bytes);
            if (!size) return std::unexpected(size.error());
            // A tighter cap than for JPEG and WebP: 64 MiB of RGBA, so 4096 by 4096 just passes.
            // Both sides come from positive ints, so the product still fits in 64 bits.
            if (size->first * size->second * 4 > 64ull * 1024 * 1024)
                return std::unexpected(std::string("这份图片没法解码成视觉模型可读的格式，请先转成 JPG 或 PNG 再试。"));
            // No page option is given, so a multi-page TIFF or an animated GIF contributes its
            // first page only.
            VipsImage* raw = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
            if (!raw) {
                vips_error_clear();
                return std::unexpected(std::string("这份图片没法解码成视觉模型可读的格式，请先转成 JPG 或 PNG 再试。"));
            }
            Image img(raw);
            bool ok = false;
            std::string png = encode(img.get(), ".png", 0, &ok);
            if (!ok) return std::unexpected(std::string("受治理图片转 PNG 失败"));
            if (auto valid = check_governed_png(png); !valid) return std::unexpected(valid.error());
            bytes = std::move(png);
            format = "PNG";
            break;
        }
    }
    // Measured here for all kinds, since the sizes read inside the switch are out of scope and the
    // bytes may now be the converted PNG.
    auto size = header_size(bytes);
    if (!size) return std::unexpected(size.error());
    if (bytes.size() <= kMaxVisionBytes && std::max(size->first, size->second) <= 2000) {
        auto tiles = estimate_image_tile_units(size->first, size->second);
        if (!tiles) return std::unexpected(tiles.error());
        return VisionImage{std::move(bytes), format, *tiles};
    }
    // Quality drops before size does: three tries at 2000 pixels, then one at 1568. A picture that
    // was only too wide or too tall may well leave at the first step.
    const std::array<std::pair<int, int>, 4> ladder{{{2000, 92}, {2000, 82}, {2000, 72}, {1568, 72}}};
    const std::string undecodable = "这张图没法解码，无法整理成视觉模型能读的尺寸。请先转成 JPG 或 PNG 再试。";
    for (const auto& [side, quality] : ladder) {
        // Every step starts again from the input bytes, not from the previous JPEG, so compression
        // losses do not add up.
        VipsImage* raw = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
        if (!raw) {
            vips_error_clear();
            return std::unexpected(undecodable);
        }
        Image img(raw);
        VipsImage* rot = nullptr;
        // The JPEG is later built from bare pixels and carries no orientation tag, so the rotation
        // must be applied here. It also has to precede the measuring below, because a quarter turn
        // swaps width and height.
        if (vips_autorot(img.get(), &rot, nullptr)) {
            vips_error_clear();
            return std::unexpected(undecodable);
        }
        Image upright(rot);
        // 8-bit RGB first (alpha dropped), then scaled by area averaging.
        VipsImage* srgb = nullptr;
        // Must come before the cast, which clips values to 0..255 instead of rescaling them. It
        // also gives grey or CMYK input the three colour bands that the extraction below asks for.
        if (vips_colourspace(upright.get(), &srgb, VIPS_INTERPRETATION_sRGB, nullptr)) {
            vips_error_clear();
            return std::unexpected(undecodable);
        }
        Image s(srgb);
        VipsImage* cast = nullptr;
        if (vips_cast_uchar(s.get(), &cast, nullptr)) {
            vips_error_clear();
            return std::unexpected(undecodable);
        }
        Image c(cast);
        VipsImage* three = nullptr;
        if (vips_extract_band(c.get(), &three, 0, "n", 3, nullptr)) {
            vips_error_clear();
            return std::unexpected(undecodable);
        }
        Image colour(three);
        size_t length = 0;
        // Evaluation is lazy, so pixel decoding may run only now, and a picture with a good header
        // but damaged data can still fail here.
        void* mem = vips_image_write_to_memory(colour.get(), &length);
        if (!mem) {
            vips_error_clear();
            return std::unexpected(undecodable);
        }
        const std::vector<std::uint8_t> pixels(static_cast<std::uint8_t*>(mem), static_cast<std::uint8_t*>(mem) + length);
        g_free(mem);
        const int w = vips_image_get_width(colour.get()), h = vips_image_get_height(colour.get());
        const auto [tw, th] = fit_into_square(w, h, side);
        const auto scaled = area_average_resize(pixels, w, h, 3, tw, th);
        VipsImage* made = vips_image_new_from_memory_copy(scaled.data(), scaled.size(), tw, th, 3, VIPS_FORMAT_UCHAR);
        if (!made) {
            vips_error_clear();
            return std::unexpected(std::string("这张图重新编码失败，本次没法交给视觉模型。请先转成 JPG 或 PNG 再试。"));
        }
        Image rgb(made);
        bool ok = false;
        std::string jpeg = encode(rgb.get(), ".jpg", quality, &ok);
        if (!ok)
            return std::unexpected(std::string("这张图重新编码失败，本次没法交给视觉模型。请先转成 JPG 或 PNG 再试。"));
        if (jpeg.size() <= kMaxVisionBytes) {
            // Units are counted from the scaled picture, not the original, so they match the bytes
            // returned.
            auto tiles = estimate_image_tile_units(vips_image_get_width(rgb.get()), vips_image_get_height(rgb.get()));
            if (!tiles) return std::unexpected(tiles.error());
            return VisionImage{std::move(jpeg), "JPEG", *tiles};
        }
    }
    return std::unexpected(std::string("这张图整理到长边 1568px 之后仍然超过 4 MB，本次没法交给视觉模型；可以先裁出要看的那块区域再试。"));
}

}  // namespace qm::extraction
