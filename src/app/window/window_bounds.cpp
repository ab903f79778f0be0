/*
 * Measures the window against the monitors and puts it back from a saved request, all through a
 * WindowBoundsPort. Measuring takes monitor snapshots, has the settings code build display records
 * from them, then picks the window's display and converts its physical rectangle to that display's
 * logical pixels. Applying measures first, clamps the wanted rectangle to the target display,
 * converts it back to physical pixels and drives the port's setters in a fixed order. The first
 * port error ends either path and is returned behind a text naming the step.
 */
#include "app/window/window_bounds.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace qm::window {

namespace {

// Guards scales that are later used as divisors and factors; NaN, infinity, zero and negative
// values all fail.
bool positive_finite(double v) { return std::isfinite(v) && v > 0; }

// Half away from zero, as std::round does.
double round_half_away(double v) { return std::round(v); }

// Casting a double outside the target range is undefined behaviour, so the limits are tested
// before the cast. NaN compares false with both limits and would slip through to it, hence its own
// test.
std::int32_t saturate_i32(double v) {
    if (std::isnan(v)) return 0;
    using L = std::numeric_limits<std::int32_t>;
    if (v <= static_cast<double>(L::min())) return L::min();
    if (v >= static_cast<double>(L::max())) return L::max();
    return static_cast<std::int32_t>(v);
}

// Negative values and NaN become 0; the caller raises that to 1 for window sizes.
std::uint32_t saturate_u32(double v) {
    if (std::isnan(v) || v <= 0) return 0;
    using L = std::numeric_limits<std::uint32_t>;
    if (v >= static_cast<double>(L::max())) return L::max();
    return static_cast<std::uint32_t>(v);
}

// Monitors are matched by physical position and size, not by name, since the name is optional.
// With two monitors of identical geometry the first index is returned.
std::optional<std::size_t> find_monitor_index(std::span<const settings::MonitorSnapshot> snapshots,
                                              const WindowBoundsPort::Monitor& m) {
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
        const auto& s = snapshots[i];
        if (s.x == m.x && s.y == m.y && s.width == m.width && s.height == m.height) return i;
    }
    return std::nullopt;
}

// The pointer refers into the caller's storage and is valid only while that list lives unchanged.
const settings::WindowDisplayInfo* find_display_by_identity(std::span<const settings::WindowDisplayInfo> displays,
                                                            std::string_view identity) {
    for (const auto& d : displays) {
        if (d.identity == identity) return &d;
    }
    return nullptr;
}

// Falls back to the first display when none is flagged, so the answer is null only for an empty
// list.
const settings::WindowDisplayInfo* primary_display(std::span<const settings::WindowDisplayInfo> displays) {
    for (const auto& d : displays) {
        if (d.primary) return &d;
    }
    return displays.empty() ? nullptr : &displays.front();
}

settings::WindowJson rect_json(const WindowRect& r) { return settings::window_rect_to_json(r); }

}  // namespace

std::expected<void, std::string> ensure_main_window(std::string_view label) {
    if (label != "main") return std::unexpected(std::string("仅主窗口可以读写窗口状态"));
    return {};
}

WindowRect clamp_rect_to_work_area(const WindowRect& w, const WindowRect& r) {
    // Written as a negated comparison so that a NaN size also returns the rectangle untouched.
    if (!(w.width > 0) || !(w.height > 0)) return r;
    // The inner min lowers the 1024 floor to a smaller work area: a 300 wide rectangle becomes
    // 1024 in a 1920 area, but 900 in a 900 area.
    const double width = std::min(w.width, std::max(r.width, std::min(w.width, 1024.0)));
    const double height = std::min(w.height, std::max(r.height, std::min(w.height, 640.0)));
    // The size is settled first because the far limit depends on it: 1200 wide at x 1500 in a 1920
    // area moves to 720.
    const double x = std::min(std::max(r.x, w.x), w.x + w.width - width);
    const double y = std::min(std::max(r.y, w.y), w.y + w.height - height);
    return WindowRect{round_half_away(x), round_half_away(y), round_half_away(width), round_half_away(height)};
}

std::optional<std::string> resolve_current_display_identity(std::span<const settings::WindowDisplayInfo> displays,
                                                            const std::optional<std::string>& candidate,
                                                            const WindowRect& b) {
    if (candidate) return candidate;
    const settings::WindowDisplayInfo* best = nullptr;
    double best_area = 0;
    for (const auto& d : displays) {
        const auto& a = d.physical_work_area;
        // Disjoint ranges give a negative length. Without the floor at 0, two negative lengths
        // would multiply to a positive area and a far display would count as overlapped.
        const double ow = std::max(0.0, std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x));
        const double oh = std::max(0.0, std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y));
        const double area = ow * oh;
        // The test for a positive area is needed because best_area starts at 0; otherwise a
        // display without overlap would pass as a tie.
        if (area > 0 && area >= best_area) {
            best = &d;
            best_area = area;
        }
    }
    if (best) return best->identity;
    if (const auto* p = primary_display(displays)) return p->identity;
    return std::nullopt;
}

std::expected<WindowBoundsMetrics, std::string> collect_window_bounds_metrics(WindowBoundsPort& port) {
    auto monitors = port.monitors();
    if (!monitors) return std::unexpected("无法读取显示器列表: " + monitors.error());
    std::vector<settings::MonitorSnapshot> snapshots;
    for (const auto& m : *monitors) {
        if (!positive_finite(m.scale_factor)) return std::unexpected(std::string("显示器 DPI 比例无效"));
        settings::MonitorSnapshot s;
        s.name = m.name;
        s.x = m.x;
        s.y = m.y;
        s.width = m.width;
        s.height = m.height;
        s.physical_work_area = m.physical_work_area;
        s.scale_factor = m.scale_factor;
        snapshots.push_back(std::move(s));
    }
    if (snapshots.empty()) return std::unexpected(std::string("当前系统没有可用显示器"));
    auto primary = port.primary_monitor();
    if (!primary) return std::unexpected("无法读取主显示器: " + primary.error());
    std::size_t primary_index = 0;
    // An unknown primary, or one whose geometry is not in the snapshots, leaves the first monitor
    // as primary; the list is known to be non-empty here.
    if (*primary) primary_index = find_monitor_index(snapshots, **primary).value_or(0);

    WindowBoundsMetrics out;
    // Indexes found in snapshots are used on displays below, so both lists must keep the same
    // length and order.
    out.displays = settings::build_display_records(snapshots, primary_index);

    auto scale = port.scale_factor();
    if (!scale) return std::unexpected("无法读取窗口 DPI 比例: " + scale.error());
    // The window's own scale is only validated; the logical bounds below divide by the scale of
    // the display.
    if (!positive_finite(*scale)) return std::unexpected(std::string("窗口 DPI 比例无效"));
    auto position = port.outer_position();
    if (!position) return std::unexpected("无法读取窗口位置: " + position.error());
    auto size = port.outer_size();
    if (!size) return std::unexpected("无法读取窗口尺寸: " + size.error());
    out.physical_bounds = WindowRect{static_cast<double>(position->first), static_cast<double>(position->second),
                                     static_cast<double>(size->first), static_cast<double>(size->second)};

    auto current = port.current_monitor();
    if (!current) return std::unexpected("无法读取当前显示器: " + current.error());
    std::optional<std::string> candidate;
    if (*current) {
        if (auto i = find_monitor_index(snapshots, **current)) candidate = out.displays[*i].identity;
    }
    out.current_display_identity = resolve_current_display_identity(out.displays, candidate, out.physical_bounds);
    if (out.current_display_identity) {
        if (const auto* d = find_display_by_identity(out.displays, *out.current_display_identity)) {
            const double s = d->scale_factor;
            const auto& pb = out.physical_bounds;
            // The origin is taken off before scaling: x 2020 on a work area starting at 1920 with
            // scale 2 gives 50, and a width of 1600 gives 800.
            out.bounds = WindowRect{(pb.x - d->physical_work_area.x) / s, (pb.y - d->physical_work_area.y) / s,
                                    pb.width / s, pb.height / s};
        }
    }
    auto maximized = port.is_maximized();
    if (!maximized) return std::unexpected("无法读取最大化状态: " + maximized.error());
    auto fullscreen = port.is_fullscreen();
    if (!fullscreen) return std::unexpected("无法读取全屏状态: " + fullscreen.error());
    out.maximized = *maximized;
    out.fullscreen = *fullscreen;
    return out;
}

std::expected<void, std::string> apply_window_bounds(WindowBoundsPort& port,
                                                     const settings::WindowApplyRequest& request) {
    // Measuring comes before the first change, so a failure here leaves the window as it was. The
    // target pointer below refers into these metrics, which must outlive it.
    auto metrics = collect_window_bounds_metrics(port);
    if (!metrics) return std::unexpected(std::move(metrics.error()));
    const settings::WindowDisplayInfo* target = find_display_by_identity(metrics->displays, request.display_identity);
    // A display that is gone: the window comes back on the primary one.
    if (!target) target = primary_display(metrics->displays);
    const WindowRect r = clamp_rect_to_work_area(target->work_area, request.normal_rect);

    // Fullscreen and maximized are left before sizing, so that the rectangle is given to the
    // normal window.
    if (metrics->fullscreen) {
        if (auto done = port.set_fullscreen(false); !done) return std::unexpected("无法退出全屏: " + done.error());
    }
    if (metrics->maximized) {
        if (auto done = port.set_maximized(false); !done) return std::unexpected("无法退出最大化: " + done.error());
    }
    const double s = target->scale_factor;
    // The reverse of the measuring step: a logical x of 101 on a work area at 0, whose physical
    // left edge is 1920 and scale 2, gives 2122.
    const auto px = saturate_i32(round_half_away((r.x - target->work_area.x) * s + target->physical_work_area.x));
    const auto py = saturate_i32(round_half_away((r.y - target->work_area.y) * s + target->physical_work_area.y));
    // A size that rounds or saturates to 0 is raised to one pixel.
    const auto pw = std::max<std::uint32_t>(1, saturate_u32(round_half_away(r.width * s)));
    const auto ph = std::max<std::uint32_t>(1, saturate_u32(round_half_away(r.height * s)));
    // A failed step returns at once; the changes already made are not rolled back.
    if (auto done = port.set_size(pw, ph); !done) return std::unexpected("无法恢复窗口尺寸: " + done.error());
    if (auto done = port.set_position(px, py); !done) return std::unexpected("无法恢复窗口位置: " + done.error());
    // Maximized and fullscreen are entered only after the normal rectangle has been set.
    if (request.maximized) {
        if (auto done = port.set_maximized(true); !done) return std::unexpected("无法最大化窗口: " + done.error());
    }
    if (request.fullscreen) {
        if (auto done = port.set_fullscreen(true); !done) return std::unexpected("无法进入全屏: " + done.error());
    }
    return {};
}

settings::WindowJson window_bounds_metrics_to_json(const WindowBoundsMetrics& m) {
    settings::WindowJson out = settings::WindowJson::object();
    out["displays"] = settings::window_display_list_to_json(m.displays);
    // An unknown display is written as an explicit null, so the key is present either way.
    out["currentDisplayIdentity"] =
        m.current_display_identity ? settings::WindowJson(*m.current_display_identity) : settings::WindowJson(nullptr);
    out["bounds"] = rect_json(m.bounds);
    out["physicalBounds"] = rect_json(m.physical_bounds);
    out["maximized"] = m.maximized;
    out["fullscreen"] = m.fullscreen;
    return out;
}

}  // namespace qm::window
