// Owning handles of the drawing library's surfaces and contexts, for the
// page renderers of this module.
#pragma once

#include <cairo.h>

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

}  // namespace qm::pdf::detail
