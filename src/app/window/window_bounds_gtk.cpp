// The placement commands on the GTK main window. Every window query and
// change runs on the GTK thread; the command waits for it there.
#include <gtk/gtk.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "foundation/desktop/main_loop.h"
#include "app/window/window.h"
#include "app/window/window_bounds.h"
#include "app/window/window_internal.h"
#include "foundation/core/error.h"

namespace qm::window {

namespace {

// Builds the port's record for one monitor. Position, size and work area are multiplied by the
// same integer scale, so they share one coordinate space and can be compared with each other.
WindowBoundsPort::Monitor describe_monitor(GdkMonitor* monitor) {
    WindowBoundsPort::Monitor m;
    const int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geometry{};
    GdkRectangle work{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    // GDK gives logical application pixels; the desktop's physical ones are
    // those times the monitor's scale.
    m.x = geometry.x * scale;
    m.y = geometry.y * scale;
    // The floor at 0 comes before the unsigned cast, where a negative size would wrap to a huge
    // one.
    m.width = static_cast<std::uint32_t>(std::max(0, geometry.width * scale));
    m.height = static_cast<std::uint32_t>(std::max(0, geometry.height * scale));
    m.physical_work_area = WindowRect{static_cast<double>(work.x) * scale, static_cast<double>(work.y) * scale,
                                      static_cast<double>(work.width) * scale,
                                      static_cast<double>(work.height) * scale};
    m.scale_factor = scale;
    // The name stays unset for a missing or empty model.
    if (const char* model = gdk_monitor_get_model(monitor); model && *model) m.name = model;
    return m;
}

// Runs on the GTK thread only.
class GtkWindowBounds final : public WindowBoundsPort {
public:
    // The window is borrowed: no reference is taken, so the port must not outlive it.
    explicit GtkWindowBounds(GtkWindow* window) : window_(window) {}

    std::expected<std::vector<Monitor>, std::string> monitors() override {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
        if (!display) return std::unexpected(std::string("没有图形显示"));
        std::vector<Monitor> out;
        const int n = gdk_display_get_n_monitors(display);
        for (int i = 0; i < n; ++i) {
            // A null entry is skipped, so the list may be shorter than the monitor count; an empty
            // list is turned into an error by the measuring code.
            if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(describe_monitor(m));
        }
        return out;
    }
    std::expected<std::optional<Monitor>, std::string> primary_monitor() override {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
        GdkMonitor* m = display ? gdk_display_get_primary_monitor(display) : nullptr;
        // Having no primary monitor is an empty answer, not an error; the measuring code then uses
        // the first monitor.
        if (!m) return std::optional<Monitor>();
        return std::optional<Monitor>(describe_monitor(m));
    }
    std::expected<std::optional<Monitor>, std::string> current_monitor() override {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
        // GDK needs the underlying GdkWindow to find the monitor. Without one the answer is empty,
        // which leaves the choice to the overlap rule.
        GdkMonitor* m = gdk && display ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
        if (!m) return std::optional<Monitor>();
        return std::optional<Monitor>(describe_monitor(m));
    }
    std::expected<double, std::string> scale_factor() override {
        return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
    }
    // Takes the corner of the frame extents, which include the window manager's decoration, and
    // scales it to physical pixels. set_position places the same corner, so the two must keep to
    // one reference point.
    std::expected<std::pair<std::int32_t, std::int32_t>, std::string> outer_position() override {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
        // Before the widget is realized there is no GdkWindow to measure, and the measurement ends
        // with this error.
        if (!gdk) return std::unexpected(std::string("窗口尚未显示"));
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        const int s = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
        return std::pair<std::int32_t, std::int32_t>(frame.x * s, frame.y * s);
    }
    // Measures the same frame as outer_position, decoration included; set_size takes the
    // decoration off again.
    std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> outer_size() override {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
        if (!gdk) return std::unexpected(std::string("窗口尚未显示"));
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        const int s = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
        return std::pair<std::uint32_t, std::uint32_t>(static_cast<std::uint32_t>(std::max(0, frame.width * s)),
                                                       static_cast<std::uint32_t>(std::max(0, frame.height * s)));
    }
    std::expected<bool, std::string> is_maximized() override { return gtk_window_is_maximized(window_) != FALSE; }
    std::expected<bool, std::string> is_fullscreen() override {
        // GTK 3 has no getter for this on GtkWindow, so the state is read from the GdkWindow;
        // without one the window counts as not fullscreen.
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
        return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    }
    // This only asks the window manager, which may act later or not at all. Success means the
    // request was made, not that the state has changed.
    Result set_fullscreen(bool on) override {
        if (on) {
            gtk_window_fullscreen(window_);
        } else {
            gtk_window_unfullscreen(window_);
        }
        return {};
    }
    // A request like set_fullscreen, with success meaning the same.
    Result set_maximized(bool on) override {
        if (on) {
            gtk_window_maximize(window_);
        } else {
            gtk_window_unmaximize(window_);
        }
        return {};
    }
    Result set_size(std::uint32_t width, std::uint32_t height) override {
        // The floor at 1 keeps the divisions below from dividing by zero.
        const int s = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
        // The size was measured with the window manager's frame; GTK sizes
        // the inside, so the frame is taken off (else the window would grow
        // by it on every restart).
        int frame_w = 0, frame_h = 0;
        // Without a GdkWindow the frame is unknown and both allowances stay 0.
        if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_))) {
            GdkRectangle frame{};
            gdk_window_get_frame_extents(gdk, &frame);
            // Frame width less inner width is the decoration on both sides: extents of 1210 around
            // an inner 1200 give 10. A negative difference counts as no frame.
            frame_w = std::max(0, frame.width - gdk_window_get_width(gdk));
            frame_h = std::max(0, frame.height - gdk_window_get_height(gdk));
        }
        // Capped at 1048576 while still unsigned, so the cast to int cannot overflow.
        const int w = static_cast<int>(std::min<std::uint32_t>(width / static_cast<unsigned>(s), 1u << 20));
        const int h = static_cast<int>(std::min<std::uint32_t>(height / static_cast<unsigned>(s), 1u << 20));
        // gtk_window_resize needs positive sizes, so a frame larger than the wanted size still
        // leaves 1. For a physical width of 2400 at scale 2 with a 10 pixel frame, 1190 is asked
        // for.
        gtk_window_resize(window_, std::max(1, w - frame_w), std::max(1, h - frame_h));
        return {};
    }
    Result set_position(std::int32_t x, std::int32_t y) override {
        const int s = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
        // The frame's corner is what was measured; GTK's gravity places it.
        gtk_window_set_gravity(window_, GDK_GRAVITY_NORTH_WEST);
        // The gravity decides which point x and y refer to, so it has to be set before the move.
        // Integer division drops the remainder towards zero: 2122 at scale 2 becomes 1061, and -5
        // becomes -2.
        gtk_window_move(window_, x / s, y / s);
        return {};
    }

private:
    GtkWindow* window_;
};

// Runs `body` with the main window's port on the GTK thread; only the main
// window's page may read or move it.
template <class F>
commands::CommandAnswer with_main_window(const commands::CommandCall& call, F body) {
    // The label is checked before the switch of threads, so a call from another window never
    // touches GTK.
    if (auto ok = ensure_main_window(call.window_label()); !ok) return commands::CommandAnswer::failure(ok.error());
    // Written by the lambda on the GTK thread and read here afterwards. Capturing by reference is
    // sound only because run_on_gtk_thread waits for the lambda to finish.
    std::optional<commands::CommandAnswer> answer;
    const bool ran = desktop::run_on_gtk_thread([&] {
        // The window is looked up inside the lambda, on the thread that uses it, and the port
        // lives no longer than this one run.
        GtkWindow* window = detail::main_gtk_window_any();
        if (!window) {
            answer = commands::CommandAnswer::failure("主窗口尚未打开");
            return;
        }
        GtkWindowBounds port(window);
        answer = body(port);
    });
    // Covers a lambda that did not run; dereferencing the empty answer would be undefined.
    if (!ran || !answer) return commands::CommandAnswer::failure("主窗口尚未打开");
    return std::move(*answer);
}

}  // namespace

void register_window_bounds_commands(commands::CommandTable& table) {
    table.add_sync("get_window_bounds_metrics", [](commands::CommandCall& call) -> commands::CommandAnswer {
        return with_main_window(call, [](WindowBoundsPort& port) -> commands::CommandAnswer {
            auto metrics = collect_window_bounds_metrics(port);
            if (!metrics) return commands::CommandAnswer::failure(metrics.error());
            // The JSON is built inside the body, while the metrics are still alive, and leaves the
            // GTK thread as a finished answer.
            return commands::CommandAnswer(window_bounds_metrics_to_json(*metrics));
        });
    });
    table.add_sync("apply_window_bounds", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto raw = QM_TRY(call.arg<core::Json>("request"));
        // The request is parsed before the GTK thread is involved, so a malformed one is refused
        // without a change to the window.
        auto request = settings::window_apply_request_from_json(raw);
        if (!request) {
            return commands::CommandAnswer::failure(
                commands::invalid_args_text("request", call.command(), request.error()));
        }
        // The body borrows request by reference, which holds because with_main_window returns only
        // after the body is done.
        return with_main_window(call, [&](WindowBoundsPort& port) -> commands::CommandAnswer {
            if (auto done = apply_window_bounds(port, *request); !done) {
                return commands::CommandAnswer::failure(done.error());
            }
            // Success carries no data; the page has to ask for the metrics again to see the
            // resulting placement.
            return commands::CommandAnswer::null();
        });
    });
}

}  // namespace qm::window
