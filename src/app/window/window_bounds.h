// The main window's placement towards the page: measuring the displays and
// the window, and putting the window back from a state the page saved. The
// page keeps that state; nothing here stores it. Positions are logical
// pixels from the top-left corner of a display's work area.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/settings/window_state.h"

namespace qm::window {

using settings::WindowRect;

struct WindowBoundsMetrics {
    std::vector<settings::WindowDisplayInfo> displays;
    std::optional<std::string> current_display_identity;
    WindowRect bounds;           // logical, on the current display
    WindowRect physical_bounds;  // physical desktop pixels
    bool maximized = false;
    bool fullscreen = false;
};

// The window as the desktop shows it. Every call answers the platform's
// description of its failure as the error.
class WindowBoundsPort {
public:
    struct Monitor {
        std::optional<std::string> name;
        std::int32_t x = 0, y = 0;           // physical position
        std::uint32_t width = 0, height = 0;  // physical size
        WindowRect physical_work_area;
        double scale_factor = 1;
    };
    using Result = std::expected<void, std::string>;
    virtual ~WindowBoundsPort() = default;
    virtual std::expected<std::vector<Monitor>, std::string> monitors() = 0;
    virtual std::expected<std::optional<Monitor>, std::string> primary_monitor() = 0;
    virtual std::expected<std::optional<Monitor>, std::string> current_monitor() = 0;
    virtual std::expected<double, std::string> scale_factor() = 0;
    virtual std::expected<std::pair<std::int32_t, std::int32_t>, std::string> outer_position() = 0;
    virtual std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> outer_size() = 0;
    virtual std::expected<bool, std::string> is_maximized() = 0;
    virtual std::expected<bool, std::string> is_fullscreen() = 0;
    virtual Result set_fullscreen(bool on) = 0;
    virtual Result set_maximized(bool on) = 0;
    virtual Result set_size(std::uint32_t width, std::uint32_t height) = 0;
    virtual Result set_position(std::int32_t x, std::int32_t y) = 0;
};

// Only the window labelled "main" may read or set the placement.
std::expected<void, std::string> ensure_main_window(std::string_view label);

// The rectangle inside the work area, at least 1024 × 640 unless the work
// area is smaller; unchanged for a work area without width or height.
WindowRect clamp_rect_to_work_area(const WindowRect& work_area, const WindowRect& rect);

// The display the window counts as on: the reported one, else the one it
// overlaps most (later wins a tie), else the primary.
std::optional<std::string> resolve_current_display_identity(std::span<const settings::WindowDisplayInfo> displays,
                                                            const std::optional<std::string>& candidate,
                                                            const WindowRect& physical_bounds);

std::expected<WindowBoundsMetrics, std::string> collect_window_bounds_metrics(WindowBoundsPort& port);
std::expected<void, std::string> apply_window_bounds(WindowBoundsPort& port,
                                                     const settings::WindowApplyRequest& request);

// The command's answer, keys in the record's order.
settings::WindowJson window_bounds_metrics_to_json(const WindowBoundsMetrics& metrics);

}  // namespace qm::window
