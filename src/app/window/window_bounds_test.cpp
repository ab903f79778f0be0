/*
 * Tests the measuring, clamping and restoring of the window without a real desktop. A fake port
 * answers from plain fields and logs each setter call as text, so a test sets up monitors, runs
 * the function and compares the metrics or the ordered log. The setters leave the fake's state
 * alone, so what it reports changes only when the test changes it. Display identities are taken
 * from measured metrics instead of being spelled out.
 */
#include "app/window/window_bounds.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace qm::window {
namespace {

using Monitor = WindowBoundsPort::Monitor;

// The taskbar is cut from the bottom of the work area in physical pixels, while the monitor's own
// size stays whole, as geometry matching needs it.
Monitor monitor(std::string name, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale = 1,
                std::uint32_t taskbar = 0) {
    Monitor m;
    m.name = std::move(name);
    m.x = x;
    m.y = y;
    m.width = w;
    m.height = h;
    m.physical_work_area = WindowRect{double(x), double(y), double(w), double(h - taskbar)};
    m.scale_factor = scale;
    return m;
}

// A desktop held in memory; records the changes in order.
class FakeDesktop final : public WindowBoundsPort {
public:
    std::vector<Monitor> list;
    // Left empty, the measuring code treats the first monitor as primary.
    std::optional<Monitor> primary;
    // Left empty, the window's display is found by overlap.
    std::optional<Monitor> current;
    double scale = 1;
    std::int32_t x = 0, y = 0;
    std::uint32_t w = 1280, h = 800;
    bool maximized = false, fullscreen = false;
    std::vector<std::string> calls;
    // Compared as a prefix, so "move" matches whatever the coordinates are, and "maximize" does
    // not match "unmaximize".
    std::string fail_on;  // a call that answers an error

    std::expected<std::vector<Monitor>, std::string> monitors() override { return list; }
    std::expected<std::optional<Monitor>, std::string> primary_monitor() override { return primary; }
    std::expected<std::optional<Monitor>, std::string> current_monitor() override { return current; }
    std::expected<double, std::string> scale_factor() override { return scale; }
    std::expected<std::pair<std::int32_t, std::int32_t>, std::string> outer_position() override {
        return std::pair(x, y);
    }
    std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> outer_size() override {
        return std::pair(w, h);
    }
    std::expected<bool, std::string> is_maximized() override { return maximized; }
    std::expected<bool, std::string> is_fullscreen() override { return fullscreen; }
    Result record(std::string call) {
        // Logged before the failure is decided, so a failing call also appears in the log, as its
        // last entry when the caller stops there.
        calls.push_back(call);
        // An empty text is a prefix of every string; without the second test, each setter would
        // fail by default.
        if (call.starts_with(fail_on) && !fail_on.empty()) return std::unexpected(std::string("boom"));
        return {};
    }
    Result set_fullscreen(bool on) override { return record(on ? "fullscreen" : "unfullscreen"); }
    Result set_maximized(bool on) override { return record(on ? "maximize" : "unmaximize"); }
    Result set_size(std::uint32_t a, std::uint32_t b) override {
        return record("size " + std::to_string(a) + "x" + std::to_string(b));
    }
    Result set_position(std::int32_t a, std::int32_t b) override {
        return record("move " + std::to_string(a) + "," + std::to_string(b));
    }
};

TEST(WindowBoundsClamp, TableOfWorkAreasAndRects) {
    struct Case {
        WindowRect work, rect, want;
    };
    // The rows cover, in order: growing to the minimum size, shrinking to the work area, a work
    // area below the minimum, pulling back from the right edge (1920 - 1200 = 720), negative
    // positions with rounding (700.5 becomes 701), and work areas without width or height.
    const Case cases[] = {
        {{0, 0, 1920, 1040}, {10, 10, 800, 500}, {10, 10, 1024, 640}},
        {{0, 0, 1920, 1040}, {0, 0, 3000, 2000}, {0, 0, 1920, 1040}},
        {{0, 0, 900, 600}, {50, 50, 300, 200}, {0, 0, 900, 600}},
        {{0, 0, 1920, 1040}, {1500, 100, 1200, 700}, {720, 100, 1200, 700}},
        {{0, 0, 1920, 1040}, {-5000, -30, 1100.4, 700.5}, {0, 0, 1100, 701}},
        {{0, 0, 0, 1040}, {5000, 5000, 10, 10}, {5000, 5000, 10, 10}},
        {{0, 0, 1920, 0}, {5000, 5000, 10, 10}, {5000, 5000, 10, 10}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clamp_rect_to_work_area(c.work, c.rect), c.want)
            << c.rect.x << "," << c.rect.y << " " << c.rect.width << "x" << c.rect.height;
    }
}

TEST(WindowBounds, OnlyTheMainWindowMayUseThePlacement) {
    EXPECT_TRUE(ensure_main_window("main").has_value());
    EXPECT_EQ(ensure_main_window("sticky-note").error(), "仅主窗口可以读写窗口状态");
}

TEST(WindowBounds, MetricsAreLogicalOnTheCurrentDisplay) {
    FakeDesktop d;
    // Display B has scale 2, so its 2560x1440 must come out as a 1280x720 logical work area.
    d.list = {monitor("A", 0, 0, 1920, 1080, 1, 40), monitor("B", 1920, 0, 2560, 1440, 2)};
    d.primary = d.list[0];
    d.current = d.list[1];
    // Chosen for round logical numbers: (2020 - 1920) / 2 and 100 / 2 both give 50, and 1600x1000
    // halves to 800x500.
    d.x = 2020;
    d.y = 100;
    d.w = 1600;
    d.h = 1000;
    auto m = collect_window_bounds_metrics(d);
    ASSERT_TRUE(m.has_value()) << m.error();
    ASSERT_EQ(m->displays.size(), 2u);
    EXPECT_TRUE(m->displays[0].primary);
    EXPECT_EQ(m->current_display_identity, m->displays[1].identity);
    EXPECT_EQ(m->displays[1].work_area, (WindowRect{0, 0, 1280, 720}));
    EXPECT_EQ(m->bounds, (WindowRect{50, 50, 800, 500}));
    EXPECT_EQ(m->physical_bounds, (WindowRect{2020, 100, 1600, 1000}));
    const auto json = window_bounds_metrics_to_json(*m);
    std::vector<std::string> keys;
    // Iteration follows the JSON object's own order, so this holds only while WindowJson keeps
    // keys as inserted.
    for (const auto& [k, v] : json.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"displays", "currentDisplayIdentity", "bounds", "physicalBounds",
                                              "maximized", "fullscreen"}));
}

TEST(WindowBounds, WithoutAReportedMonitorTheLargerOverlapWinsAndTiesGoToTheLater) {
    FakeDesktop d;
    d.list = {monitor("A", 0, 0, 1000, 1000), monitor("B", 1000, 0, 1000, 1000)};
    d.primary = d.list[0];
    // The window spans 700 to 1500 and is 500 high, so the areas compared are 150000 on A and
    // 250000 on B.
    d.x = 700;  // 300 on A, 500 on B
    d.w = 800;
    d.h = 500;
    auto m = collect_window_bounds_metrics(d);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->current_display_identity, m->displays[1].identity);
    // The window spans 600 to 1400, which makes both areas 200000; B wins because an equal area
    // replaces the earlier one.
    d.x = 600;  // 400 on each
    m = collect_window_bounds_metrics(d);
    EXPECT_EQ(m->current_display_identity, m->displays[1].identity);
    d.x = 5000;  // on none: the primary
    m = collect_window_bounds_metrics(d);
    EXPECT_EQ(m->current_display_identity, m->displays[0].identity);
}

TEST(WindowBounds, MeasuringFailuresCarryTheirTexts) {
    FakeDesktop none;
    // An empty list is refused before the primary monitor or the window is asked for.
    EXPECT_EQ(collect_window_bounds_metrics(none).error(), "当前系统没有可用显示器");
    for (double bad : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        FakeDesktop d;
        d.list = {monitor("A", 0, 0, 1920, 1080, bad)};
        EXPECT_EQ(collect_window_bounds_metrics(d).error(), "显示器 DPI 比例无效");
        // The default request never matters here: applying measures first and returns the same
        // error, so the log must stay empty.
        EXPECT_EQ(apply_window_bounds(d, {}).error(), "显示器 DPI 比例无效");
        EXPECT_TRUE(d.calls.empty());
    }
    FakeDesktop d;
    // The monitor has to be valid, because its scale is checked before the window's.
    d.list = {monitor("A", 0, 0, 1920, 1080)};
    d.scale = 0;
    EXPECT_EQ(collect_window_bounds_metrics(d).error(), "窗口 DPI 比例无效");
}

TEST(WindowBounds, AStateForAVanishedDisplayLandsClampedOnThePrimary) {
    FakeDesktop d;
    // The primary is second in the list, so falling back to the first entry instead would give a
    // negative x and fail the test.
    d.list = {monitor("Side", -1280, 0, 1280, 1024), monitor("Main", 0, 0, 1920, 1080, 1, 40)};
    d.primary = d.list[1];
    settings::WindowApplyRequest r;
    r.display_identity = "gone-monitor";
    // The size grows to 1024x640 first; in the 1920x1040 work area the position is then held at
    // 1920 - 1024 = 896 and 1040 - 640 = 400.
    r.normal_rect = WindowRect{5000, 3000, 800, 500};
    ASSERT_TRUE(apply_window_bounds(d, r).has_value());
    EXPECT_EQ(d.calls, (std::vector<std::string>{"size 1024x640", "move 896,400"}));
}

TEST(WindowBounds, ApplyOrderLeavesFullscreenFirstAndEntersItLast) {
    FakeDesktop d;
    d.list = {monitor("Main", 0, 0, 1920, 1080), monitor("HiDPI", 1920, 0, 3840, 2160, 2)};
    d.primary = d.list[0];
    d.maximized = true;
    d.fullscreen = true;
    // Measured only to learn the identity given to the second display, which the request must
    // name.
    auto m = collect_window_bounds_metrics(d);
    ASSERT_TRUE(m.has_value());
    settings::WindowApplyRequest r;
    r.display_identity = m->displays[1].identity;
    // Clamping rounds 100.5 to 101 before scaling, so x is 101 * 2 + 1920 = 2122; scaling the raw
    // value would give 2121.
    r.normal_rect = WindowRect{100.5, 50, 1200, 800};
    r.maximized = true;
    r.fullscreen = true;
    ASSERT_TRUE(apply_window_bounds(d, r).has_value());
    EXPECT_EQ(d.calls, (std::vector<std::string>{"unfullscreen", "unmaximize", "size 2400x1600", "move 2122,100",
                                                 "maximize", "fullscreen"}));
    // The fake still reports maximized and fullscreen, so the second run repeats the same steps up
    // to the move.
    d.calls.clear();
    d.fail_on = "move";
    EXPECT_EQ(apply_window_bounds(d, r).error(), "无法恢复窗口位置: boom");
    // With the failed move as the last entry, neither maximize nor fullscreen was tried after it.
    EXPECT_EQ(d.calls.back(), "move 2122,100");
}

}  // namespace
}  // namespace qm::window
