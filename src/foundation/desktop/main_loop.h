// The one GTK thread. GTK is started on the process's main thread before
// anything shows a window; work from other threads reaches it through the
// default main context.
#pragma once

#include <functional>

namespace qm::desktop {

// Starts GTK on the calling thread, once. False when there is no display
// (or GTK cannot start); later calls answer the first result.
bool init_gtk();
// The toolkit's log goes through one writer from then on: the desktop
// settings' complaints about a missing session bus (one per file dialog)
// are said once; everything else is written as before. init_gtk calls it.
void quiet_repeated_desktop_warnings();
// True when init_gtk succeeded.
bool gtk_available();
// True on the thread that started GTK.
bool on_gtk_thread();

// The application marks the span in which its main loop runs, so that
// other threads know a posted job will be picked up.
void set_main_loop_running(bool running);
bool main_loop_running();

// Runs `job` on the GTK thread and waits for it to finish. On the GTK
// thread it runs at once. False (and `job` not run) when it cannot run:
// no GTK, or another thread while no main loop runs.
bool run_on_gtk_thread(const std::function<void()>& job);
// Posts `job` to the main loop without waiting (any thread).
void post_to_gtk_thread(std::function<void()> job);

// Modal dialogs spin loops of their own, and the main loop cannot end while
// one is open. Each registers itself while it runs; the shutdown dismisses
// them all (as if cancelled). GTK thread only; `dialog` is a GtkDialog*.
void register_modal_dialog(void* dialog);
void unregister_modal_dialog(void* dialog);
void dismiss_modal_dialogs();

}  // namespace qm::desktop
