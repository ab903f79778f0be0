// What the pieces of the window module share among themselves; not part of
// the module's face. Everything here runs on the GTK thread unless it says
// otherwise.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace qm::commands {
class CommandTable;
class ManagedState;
}  // namespace qm::commands

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace qm::window::detail {

struct MainWindowConfig {
    GtkApplication* app = nullptr;
    const commands::CommandTable* table = nullptr;
    const commands::ManagedState* state = nullptr;
    std::string title;
    // WebKit's persistent storage (the page keeps window bounds there).
    std::filesystem::path web_data_dir;
    std::filesystem::path web_cache_dir;
};

// Creates the window labelled "main" with its web view and starts loading
// its page, without showing it: the web process starts while the program's
// setup still runs, and the page's commands are refused until the window is
// shown (the page's files are served at once).
std::expected<void, std::string> create_main_window(const MainWindowConfig& config);
// Shows the window made above and opens its page's commands; nothing
// without one.
void show_main_window();
bool has_main_window();
// The main window as a dialog's parent; null without one.
GtkWindow* main_gtk_window();
// The main window whether shown or hidden; null without one.
GtkWindow* main_gtk_window_any();
// Shows, un-minimises and focuses the main window; nothing without one.
void focus_main_window();
// The tray's quit: marks the quit, brings the window up and asks it to
// close; without a window the shutdown starts at once.
void request_app_quit();
// Drops the window's event subscription before the loop ends.
void close_main_window_for_shutdown();

// A new web view like the main window's: the same context (scheme, storage),
// page key and navigation rules. Null while there is no main window.
WebKitWebView* new_app_web_view();
// Hands an event to one view's page, as the main window's events are.
void send_page_event(WebKitWebView* view, const std::string& name, const std::string& payload_json);
// The address the main window's page shows; empty without one.
std::string main_window_uri();
// The label of the window that shows `view` ("main", "sticky-note"); empty
// for a view of no window of ours.
std::string window_label_of_view(WebKitWebView* view);
// "sticky-note" when `view` is the note window's; empty otherwise.
std::string sticky_note_label_of_view(WebKitWebView* view);

// The tray icon: a StatusNotifierItem with its menu on the session bus.
struct TrayHandlers {
    std::function<void()> open;  // "tray_open" and a left click
    std::function<void()> quit;  // "tray_quit"
};
std::expected<void, std::string> build_tray(const TrayHandlers& handlers);
void stop_tray();

// Marks the tray built (never reset).
void mark_tray_ready();

// The orderly end: stops what the program started and quits the main loop.
// Any thread; runs once.
void begin_app_shutdown();

// The one-time close-to-tray notice; blocks its (own) thread.
void show_tray_hint_notice();

}  // namespace qm::window::detail
