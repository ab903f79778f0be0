// The application around the main window: one instance per data root on the
// session bus, the setup stage when the loop starts, the tray, the window,
// and the orderly end.
#include <gtk/gtk.h>
#include <glib-unix.h>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/paths.h"
#include "foundation/base/variant.h"
#include "foundation/core/hash.h"
#include "foundation/desktop/main_loop.h"
#include "foundation/desktop/single_instance.h"
#include "foundation/settings/settings_store.h"
#include "app/shell/loopback_ipc.h"
#include "foundation/commands/window_focus.h"
#include "app/window/shutdown_coordinator.h"
#include "app/window/sticky_note_window.h"
#include "app/window/window.h"
#include "app/window/window_internal.h"

namespace qm::window {

namespace {

struct AppContext {
    GApplication* app = nullptr;
    DesktopOptions options;
    bool has_display = false;
    bool primary = false;  // this process ran the setup stage
    std::unique_ptr<shell::LoopbackIpcServer> loopback;
};
AppContext* g_ctx = nullptr;

// One instance per data root: the root's digest is part of the bus name, so
// a second data home (another user, a test) is its own instance.
std::string application_id() {
    std::string id = "app.quillmark.Desktop";
    auto variant = base::current_app_variant();
    if (variant && *variant == base::AppVariant::Dev) id += ".Dev";
    if (variant) {
        if (auto root = base::resolve_app_data_root(*variant)) {
            id += ".r" + core::sha256_hex(root->string()).substr(0, 16);
        }
    }
    return id;
}

std::string window_title() {
    auto variant = base::current_app_variant();
    return variant && *variant == base::AppVariant::Dev ? "卷宗台 Dev" : "卷宗台";
}

[[noreturn]] void refuse_start(const std::string& text) {
    if (g_ctx && g_ctx->options.show_startup_failure) g_ctx->options.show_startup_failure(text);
    base::flush_diagnostic_log();
    std::fflush(stderr);
    ::_exit(1);
}

void build_tray_icon() {
    // The close-to-tray choice as the settings hold it; unreadable settings
    // keep the default (on).
    auto settings = settings::load_settings();
    settings::set_close_to_tray_enabled(settings ? settings->close_to_tray : true);
    detail::TrayHandlers handlers;
    handlers.open = [] { detail::focus_main_window(); };
    handlers.quit = [] { detail::request_app_quit(); };
    if (auto built = detail::build_tray(handlers); !built) {
        base::append_diagnostic_log_line("[tray] build failed, fallback to exit-on-close error=" + built.error());
        return;
    }
    detail::mark_tray_ready();
}

void start_loopback(AppContext& ctx) {
    auto* paths = ctx.options.state->get<base::V5Paths>();
    if (!paths) {
        base::append_diagnostic_log_line("[loopback] not started error=数据目录未就绪");
        return;
    }
    shell::LoopbackIpcOptions options;
    options.table = ctx.options.table;
    options.state = ctx.options.state;
    options.runtime_dir = paths->runtime_dir;
    auto server = shell::start_loopback_ipc(options);
    if (!server) {
        base::append_diagnostic_log_line("[loopback] not started error=" + server.error());
        std::fprintf(stderr, "卷宗台：本机调试接口启动失败：%s\n", server.error().c_str());
        return;
    }
    base::append_diagnostic_log_line(fmt::format("[loopback] listening port={}", (*server)->port()));
    ctx.loopback = std::move(*server);
}

// The window is made and its page starts loading before the setup stage
// runs: the web and network processes start meanwhile. The data root is
// resolved the way the setup resolves it; when that fails the setup
// refuses with the reason and the window is never shown.
std::expected<void, std::string> open_window(AppContext& ctx) {
    auto variant = base::current_app_variant();
    if (!variant) return std::unexpected(variant.error().text());
    auto root = base::resolve_app_data_root(*variant);
    if (!root) return std::unexpected(root.error().text());
    const base::V5Paths paths = base::build_v5_paths(*root, *variant);
    detail::MainWindowConfig config;
    config.app = GTK_IS_APPLICATION(ctx.app) ? GTK_APPLICATION(ctx.app) : nullptr;
    config.table = ctx.options.table;
    config.state = ctx.options.state;
    config.title = window_title();
    config.web_data_dir = paths.app_root / "webview" / "data";
    config.web_cache_dir = paths.app_root / "webview" / "cache";
    // The page's storage is the user's own, like the rest of the data root.
    for (const auto& dir : {paths.app_root / "webview", config.web_data_dir, config.web_cache_dir}) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        ::chmod(dir.c_str(), 0700);
    }
    return detail::create_main_window(config);
}

// Without a session bus every start believes it is the first: the instance
// lock still keeps a second one away from the running one's data. A lock
// that cannot be taken refuses the start: going on would let two instances
// share one data folder.
void take_instance_lock() {
    auto variant = base::current_app_variant();
    if (!variant) return;
    auto root = base::resolve_app_data_root(*variant);
    if (!root) return;  // setup refuses with the reason
    std::error_code ec;
    if (!std::filesystem::exists(*root, ec)) {
        std::filesystem::create_directories(*root, ec);
        ::chmod(root->c_str(), 0700);
    }
    const std::filesystem::path lock_path = base::instance_lock_path(*root);
    auto lock = desktop::lock_instance(lock_path);
    if (!lock) {
        base::append_diagnostic_log_line("[startup] instance lock unavailable error=" + lock.error());
        refuse_start(lock.error());
    }
    if (*lock == desktop::InstanceLock::HeldByAnother) {
        base::append_diagnostic_log_line("[startup] another instance holds the data folder, exiting");
        std::fprintf(stderr, "卷宗台已在运行（同一数据目录），本次启动直接退出。\n");
        base::flush_diagnostic_log();
        ::_exit(0);
    }
}

// Whichever window of the program gains focus starts the focus task (the
// task client's background refresh) when one is registered. One emission
// hook sees the focus gains of every window, the note window included.
gboolean on_window_focus_in(GSignalInvocationHint*, guint n_params, const GValue* params, gpointer) {
    if (n_params == 0 || !g_ctx || !g_ctx->options.state) return TRUE;
    if (!GTK_IS_WINDOW(g_value_get_object(&params[0]))) return TRUE;
    try {
        commands::dispatch_window_focus(*g_ctx->options.state);
    } catch (...) {
        base::append_diagnostic_log_line("[window] focus task failed to start");
    }
    return TRUE;  // keeps the hook
}

void watch_window_focus() {
    const guint signal = g_signal_lookup("focus-in-event", GTK_TYPE_WIDGET);
    if (signal != 0) g_signal_add_emission_hook(signal, 0, on_window_focus_in, nullptr, nullptr);
}

// The setup stage: runs once, on the loop's thread, when the primary
// instance starts.
void on_startup(GApplication*, gpointer) {
    AppContext& ctx = *g_ctx;
    ctx.primary = true;
    desktop::set_main_loop_running(true);
    take_instance_lock();
    std::expected<void, std::string> window = std::unexpected(std::string("没有可用的图形显示"));
    if (ctx.has_display) window = open_window(ctx);
    if (ctx.options.setup) {
        if (auto setup = ctx.options.setup(*ctx.options.state); !setup) refuse_start(setup.error());
    }
    if (ctx.options.loopback_ipc) start_loopback(ctx);
    if (!ctx.has_display) return;
    watch_window_focus();
    build_tray_icon();
    if (!window) refuse_start("创建主窗口失败: " + window.error());
    detail::show_main_window();
}

int on_command_line(GApplication* app, GApplicationCommandLine* cmdline, gpointer) {
    AppContext& ctx = *g_ctx;
    if (g_application_command_line_get_is_remote(cmdline)) {
        // A second start: its arguments are ignored; the running window
        // comes to the front.
        detail::focus_main_window();
        return 0;
    }
    if (!ctx.has_display) {
        if (ctx.options.loopback_ipc && ctx.loopback) {
            // Kept running for the loopback server until told to stop.
            g_application_hold(app);
            std::fprintf(stderr, "卷宗台：没有可用的图形显示，只提供本机调试接口。\n");
        } else {
            base::append_diagnostic_log_line("[window] no display, main window not opened");
            std::fprintf(stderr, "卷宗台：没有可用的图形显示（DISPLAY / WAYLAND_DISPLAY），主窗口无法打开。\n");
        }
    }
    return 0;
}

gboolean on_stop_signal(gpointer) {
    // An exit request: held back until the shutdown has run.
    shutdown_coordinator().on_exit_requested();
    return G_SOURCE_CONTINUE;
}

}  // namespace

namespace detail {

void begin_app_shutdown() { shutdown_coordinator().begin(); }

}  // namespace detail

namespace {

// The shell's end once the shutdown is done: the window, dialogs and tray go
// and the loop quits. Without a loop to take the request the process ends
// here with the same code.
void end_application(int code) {
    if (!desktop::main_loop_running()) {
        base::flush_diagnostic_log(std::chrono::milliseconds(500));
        std::fflush(stderr);
        ::_exit(code);
    }
    desktop::post_to_gtk_thread([] {
        if (!g_ctx) return;
        detail::close_main_window_for_shutdown();
        // An open dialog would keep its own loop, and so the program, running.
        desktop::dismiss_modal_dialogs();
        detail::stop_tray();
        g_application_quit(g_ctx->app);
    });
}

// The window's own work; the application registers that of its services.
void register_shutdown_categories(AppContext& ctx) {
    auto& coordinator = shutdown_coordinator();
    coordinator.register_category("local_services", [] { return stop_local_services_on_shutdown(); });
    coordinator.register_category("local_services", [&ctx]() -> std::expected<void, std::string> {
        if (ctx.loopback) ctx.loopback->stop();
        return {};
    });
    coordinator.register_category("local_services", []() -> std::expected<void, std::string> {
        if (!base::flush_diagnostic_log(std::chrono::seconds(4))) {
            return std::unexpected(std::string("log_flush_timeout"));
        }
        return {};
    });
}

}  // namespace

int run_desktop_application(int argc, char** argv, const DesktopOptions& options) {
    auto* ctx = new AppContext();  // lives until the process ends
    ctx->options = options;
    ctx->has_display = desktop::init_gtk();
    g_ctx = ctx;
    // The note commands reach the windows (and every page) through this.
    if (options.state) manage_sticky_note_app(*options.state);

    const std::string id = application_id();
    const auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE);
    ctx->app = ctx->has_display ? G_APPLICATION(gtk_application_new(id.c_str(), flags))
                                : g_application_new(id.c_str(), flags);
    ShutdownConfig shutdown;
    shutdown.end_application = end_application;
    shutdown.close_storage = close_storage_on_shutdown;
    configure_shutdown_coordinator(std::move(shutdown));
    register_shutdown_categories(*ctx);

    g_signal_connect(ctx->app, "startup", G_CALLBACK(on_startup), nullptr);
    g_signal_connect(ctx->app, "command-line", G_CALLBACK(on_command_line), nullptr);
    g_unix_signal_add(SIGTERM, on_stop_signal, nullptr);
    g_unix_signal_add(SIGINT, on_stop_signal, nullptr);

    const int status = g_application_run(ctx->app, argc, argv);
    desktop::set_main_loop_running(false);
    if (!ctx->primary) {
        // The setup stage never ran here: a second start that handed its
        // command line to the running instance (or one that could not even
        // register). It owns none of the data, so there is nothing to shut
        // down, and the shared log must not say the program stopped.
        base::append_diagnostic_log_line(
            status == 0 ? std::string("[startup] handed over to the running instance, this start ends here")
                        : fmt::format("[startup] ended before setup status={}", status));
        return status;
    }
    // The loop has ended: a running shutdown is waited for, or the
    // categories run here when nothing started one.
    shutdown_coordinator().finish_on_exit();
    if (ctx->loopback) ctx->loopback->stop();
    return status;
}

}  // namespace qm::window
