// A small PNG for tests that need a real picture: one colour over the whole
// surface, drawn with cairo; `alpha` below 1 gives a surface with an alpha
// channel.
#pragma once

#include <cairo.h>

#include <string>

namespace qm::testing {

inline std::string test_png(int width, int height, double r = 0, double g = 0, double b = 0, double alpha = 1) {
    cairo_surface_t* surface =
        cairo_image_surface_create(alpha < 1 ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgba(cr, r, g, b, alpha);
    cairo_paint(cr);
    cairo_destroy(cr);
    std::string out;
    cairo_surface_write_to_png_stream(
        surface,
        [](void* closure, const unsigned char* data, unsigned int length) {
            static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
            return CAIRO_STATUS_SUCCESS;
        },
        &out);
    cairo_surface_destroy(surface);
    return out;
}

}  // namespace qm::testing
