// Owning handles of the drawing library's surfaces and contexts, for the
// page renderers of this module.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <string>

namespace qm::pdf::detail {

// The largest side an image surface of the drawing library may have.
inline constexpr int kMaxCairoSide = 32767;

struct SurfaceFree {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextFree {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceFree>;
using Context = std::unique_ptr<cairo_t, ContextFree>;

inline std::string cairo_text(cairo_status_t status) { return cairo_status_to_string(status); }

// An opaque image surface holding a drawn page's rows of 32-bit pixels.
inline std::expected<Surface, cairo_status_t> page_surface(const std::uint8_t* pixels, int width, int height,
                                                           std::ptrdiff_t stride) {
    Surface image(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
    if (const auto st = cairo_surface_status(image.get()); st != CAIRO_STATUS_SUCCESS) return std::unexpected(st);
    cairo_surface_flush(image.get());
    unsigned char* dst = cairo_image_surface_get_data(image.get());
    const int dst_stride = cairo_image_surface_get_stride(image.get());
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    for (int y = 0; y < height; ++y)
        std::memcpy(dst + static_cast<std::ptrdiff_t>(y) * dst_stride, pixels + static_cast<std::ptrdiff_t>(y) * stride,
                    row);
    cairo_surface_mark_dirty(image.get());
    return image;
}

}  // namespace qm::pdf::detail
