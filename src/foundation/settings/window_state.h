// The display list and the window-state records that the front end keeps
// to restore the main window: every display gets a name that a later run
// recognises again, and geometry towards the front end is in logical
// pixels relative to the display's work area. Pure records and functions;
// the window commands read the monitors and apply the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qm::settings {

struct WindowRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const WindowRect&) const = default;
};

// One monitor as the desktop reports it, in its order.
struct MonitorSnapshot {
    std::optional<std::string> name;
    std::uint32_t width = 0;  // physical size
    std::uint32_t height = 0;
    std::int32_t x = 0;  // physical position
    std::int32_t y = 0;
    WindowRect physical_work_area;
    double scale_factor = 1;  // positive and finite (checked before)
};

struct WindowDisplayInfo {
    std::string identity;
    bool identity_reliable = false;
    WindowRect work_area;
    WindowRect physical_work_area;
    double scale_factor = 1;
    bool primary = false;
    bool operator==(const WindowDisplayInfo&) const = default;
};

struct WindowApplyRequest {
    std::string display_identity;
    WindowRect normal_rect;
    bool maximized = false;
    bool fullscreen = false;
    bool operator==(const WindowApplyRequest&) const = default;
};

// One record per monitor, in the same order; never fails.
std::vector<WindowDisplayInfo> build_display_records(std::span<const MonitorSnapshot> monitors,
                                                     std::size_t primary_index);

// The shortest decimal text that reads back to the same number (1, 1.25).
std::string shortest_decimal(double value);

using WindowJson = nlohmann::ordered_json;
// camelCase keys in the records' order. The readers take an object or an
// array of exactly the fields in order; refusals carry the codec's text.
WindowJson window_rect_to_json(const WindowRect& rect);
WindowJson window_display_info_to_json(const WindowDisplayInfo& info);
WindowJson window_display_list_to_json(std::span<const WindowDisplayInfo> displays);
WindowJson window_apply_request_to_json(const WindowApplyRequest& request);
std::expected<WindowRect, std::string> window_rect_from_json(const WindowJson& value);
std::expected<WindowApplyRequest, std::string> window_apply_request_from_json(const WindowJson& value);

}  // namespace qm::settings
