#include "foundation/desktop/main_loop.h"

#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <string_view>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace qm::desktop {

namespace {

std::once_flag g_init_once;
std::atomic<bool> g_gtk_ok{false};
std::atomic<bool> g_loop_running{false};
std::thread::id g_gtk_thread;
std::vector<void*> g_modal_dialogs;
std::once_flag g_writer_once;
std::atomic<bool> g_settings_warned{false};

// The settings store (dconf) warns on every read and write when it cannot
// reach a session bus; the first warning stands for all the others.
GLogWriterOutput log_writer(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer data) {
    for (gsize i = 0; i < n_fields; ++i) {
        if (std::string_view(fields[i].key) != "GLIB_DOMAIN" || fields[i].length != -1 || !fields[i].value) continue;
        if (std::string_view(static_cast<const char*>(fields[i].value)) != "dconf") break;
        if (g_settings_warned.exchange(true)) return G_LOG_WRITER_HANDLED;
        const GLogWriterOutput written = g_log_writer_default(level, fields, n_fields, data);
        std::fputs("(desktop) 桌面设置存储（dconf）同类警告只记这一次\n", stderr);
        return written;
    }
    return g_log_writer_default(level, fields, n_fields, data);
}

gboolean run_posted(gpointer data) {
    auto* job = static_cast<std::function<void()>*>(data);
    try {
        (*job)();
    } catch (...) {
        // A posted job never takes the main loop down with it.
    }
    delete job;
    return G_SOURCE_REMOVE;
}

}  // namespace

void quiet_repeated_desktop_warnings() {
    std::call_once(g_writer_once, [] { g_log_set_writer_func(log_writer, nullptr, nullptr); });
}

bool init_gtk() {
    quiet_repeated_desktop_warnings();
    std::call_once(g_init_once, [] {
        g_gtk_thread = std::this_thread::get_id();
        // The X11 backend where there is one, so window positions work.
        gdk_set_allowed_backends("x11,wayland,*");
        g_gtk_ok = gtk_init_check(nullptr, nullptr);
    });
    return g_gtk_ok;
}

bool gtk_available() { return g_gtk_ok; }

bool on_gtk_thread() { return g_gtk_ok && std::this_thread::get_id() == g_gtk_thread; }

void set_main_loop_running(bool running) { g_loop_running = running; }
bool main_loop_running() { return g_loop_running; }

bool run_on_gtk_thread(const std::function<void()>& job) {
    if (!g_gtk_ok) return false;
    if (on_gtk_thread()) {
        job();
        return true;
    }
    if (!g_loop_running) return false;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    post_to_gtk_thread([&] {
        try {
            job();
        } catch (...) {
        }
        std::lock_guard lock(mu);
        done = true;
        cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
    return true;
}

void post_to_gtk_thread(std::function<void()> job) {
    // Always deferred, even on the GTK thread, so a caller is never re-entered.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(job)), nullptr);
}

void register_modal_dialog(void* dialog) { g_modal_dialogs.push_back(dialog); }

void unregister_modal_dialog(void* dialog) { std::erase(g_modal_dialogs, dialog); }

void dismiss_modal_dialogs() {
    const auto open = g_modal_dialogs;
    for (void* d : open) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
}

}  // namespace qm::desktop
