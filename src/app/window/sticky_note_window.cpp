/*
 * Opens and steers one floating note window that shows a page of the quillmark scheme in its own
 * web view. The DesktopStickyNoteApp methods hand their work to the GTK thread, where a window
 * label is turned into a GtkWindow and the shared g_note record is read or changed. Creation
 * checks label and address first, then builds the window, publishes the record and subscribes to
 * the event hub, whose events are posted to the GTK thread and on to the page. Destroying the
 * window ends the subscription and clears the record, so a later creation starts afresh.
 */
#include "app/window/sticky_note_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <memory>
#include <utility>

#include "foundation/desktop/main_loop.h"
#include "foundation/commands/event_hub.h"
#include "app/window/window_internal.h"

namespace qm::window {

namespace sn = sticky_notes;

namespace {

constexpr std::string_view kSchemeStart = "quillmark://localhost/";

// A subscription of 0 means there is none to end when the window goes.
struct NoteWindow {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::uint64_t subscription = 0;
};
NoteWindow* g_note = nullptr;  // GTK thread only

// Yields null for an unknown label as well as for a closed note, so callers treat both as no
// window.
GtkWindow* gtk_window_for(std::string_view label) {
    if (label == sn::kMainWindowLabel) return detail::main_gtk_window_any();
    if (label == sn::kStickyNoteWindowLabel && g_note && g_note->window) return GTK_WINDOW(g_note->window);
    return nullptr;
}

void on_note_destroy(GtkWidget*, gpointer) {
    if (!g_note) return;
    if (g_note->subscription) commands::event_hub().unsubscribe(g_note->subscription);
    delete g_note;
    g_note = nullptr;
}

std::expected<void, std::string> open_note_window(const sn::StickyNoteWindowOptions& options, const std::string& uri) {
    // A second request while a note is open succeeds without applying the new options or address.
    if (g_note) return {};
    WebKitWebView* view = detail::new_app_web_view();
    if (!view) return std::unexpected(std::string(sn::kStickyNoteDesktopMissing));

    auto* note = new NoteWindow();
    note->view = view;
    note->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(note->window);
    gtk_widget_set_name(note->window, options.label.c_str());
    gtk_window_set_title(window, options.title.c_str());
    gtk_window_set_default_size(window, static_cast<gint>(std::lround(options.width)),
                                static_cast<gint>(std::lround(options.height)));
    GdkGeometry hints{};
    hints.min_width = static_cast<gint>(std::lround(options.min_width));
    hints.min_height = static_cast<gint>(std::lround(options.min_height));
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    // A position needs both coordinates; with only one, placement is left to the window manager.
    if (options.x && options.y) {
        gtk_window_move(window, static_cast<gint>(std::lround(*options.x)), static_cast<gint>(std::lround(*options.y)));
    }
    gtk_window_set_keep_below(window, FALSE);
    gtk_window_set_keep_above(window, options.always_on_top ? TRUE : FALSE);
    gtk_container_add(GTK_CONTAINER(note->window), GTK_WIDGET(view));
    g_signal_connect(note->window, "destroy", G_CALLBACK(on_note_destroy), nullptr);
    // Set before the load starts, so a label lookup for this view already finds it.
    g_note = note;

    // Events reach this page as they reach the main window's.
    note->subscription = commands::event_hub().subscribe([](const std::string& name, const core::Json& payload) {
        // The posted task may run after this callback has returned, so it shares ownership of
        // copies. The replace handler substitutes invalid UTF-8 where the default would throw.
        auto text = std::make_shared<std::pair<std::string, std::string>>(
            name, payload.dump(-1, ' ', false, core::Json::error_handler_t::replace));
        desktop::post_to_gtk_thread([text] {
            // The note may have been closed since the post, so the record is looked up afresh.
            if (g_note) detail::send_page_event(g_note->view, text->first, text->second);
        });
    });

    webkit_web_view_load_uri(view, uri.c_str());
    gtk_widget_show_all(note->window);
    gtk_window_present(window);
    return {};
}

}  // namespace

std::string detail::sticky_note_label_of_view(WebKitWebView* view) {
    if (view != nullptr && g_note && g_note->view == view) return std::string(sn::kStickyNoteWindowLabel);
    return {};
}

std::optional<std::string> sticky_note_page_uri(std::string_view url) {
    if (url.starts_with(kSchemeStart)) return std::string(url);
    // Any colon refuses the address, even one in the query: index.html?t=10:30 gives nullopt.
    if (url.find(':') != std::string_view::npos || url.starts_with("/") || url.empty()) return std::nullopt;
    return std::string(kSchemeStart) + std::string(url);
}

bool DesktopStickyNoteApp::window_exists(std::string_view label) {
    bool exists = false;
    // Capturing by reference is sound only because the call waits for the lambda; if it does not
    // run, the answer stays false.
    desktop::run_on_gtk_thread([&] { exists = gtk_window_for(label) != nullptr; });
    return exists;
}

void DesktopStickyNoteApp::bring_forward(std::string_view label) {
    desktop::run_on_gtk_thread([&] {
        GtkWindow* window = gtk_window_for(label);
        if (!window) return;
        gtk_window_deiconify(window);
        gtk_widget_show(GTK_WIDGET(window));
        gtk_window_present(window);
    });
}

void DesktopStickyNoteApp::set_title(std::string_view label, std::string_view title) {
    // A string_view need not end in a null character, which the GTK call requires.
    const std::string text(title);
    desktop::run_on_gtk_thread([&] {
        if (GtkWindow* window = gtk_window_for(label)) gtk_window_set_title(window, text.c_str());
    });
}

std::optional<std::string> DesktopStickyNoteApp::window_url(std::string_view label) {
    std::optional<std::string> url;
    desktop::run_on_gtk_thread([&] {
        if (label == sn::kMainWindowLabel) {
            if (auto uri = detail::main_window_uri(); !uri.empty()) url = std::move(uri);
        } else if (label == sn::kStickyNoteWindowLabel && g_note && g_note->view) {
            if (const char* uri = webkit_web_view_get_uri(g_note->view)) url = std::string(uri);
        }
    });
    return url;
}

std::expected<void, std::string> DesktopStickyNoteApp::create_window(const sn::StickyNoteWindowOptions& options) {
    if (options.label != sn::kStickyNoteWindowLabel) return std::unexpected(std::string("不支持的窗口：") + options.label);
    auto uri = sticky_note_page_uri(options.url);
    if (!uri) return std::unexpected(std::string("便签窗口地址无效"));
    // This error stands unless the lambda runs and replaces it.
    std::expected<void, std::string> result = std::unexpected(std::string(sn::kStickyNoteDesktopMissing));
    desktop::run_on_gtk_thread([&] { result = open_note_window(options, *uri); });
    return result;
}

void manage_sticky_note_app(commands::ManagedState& state) {
    state.manage<sn::StickyNoteApp>(std::make_shared<DesktopStickyNoteApp>());
}

}  // namespace qm::window
