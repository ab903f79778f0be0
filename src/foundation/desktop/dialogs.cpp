/*
 * Shows a modal GTK message box for a caller on whichever thread and turns the response into an
 * answer. show_message_box starts GTK if nothing has yet, then hands run_dialog to the GTK thread
 * and waits for it. When GTK is missing or the job cannot run there, to_stderr writes the same
 * title and text and answers Cancel.
 */
#include "foundation/desktop/dialogs.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <string>

#include "foundation/desktop/main_loop.h"

namespace qm::desktop {

namespace {

MessageAnswer to_stderr(std::string_view title, std::string_view text) {
    const std::string block = std::string(title) + "\n\n" + std::string(text) + "\n";
    std::fwrite(block.data(), 1, block.size(), stderr);
    std::fflush(stderr);
    return MessageAnswer::Cancel;
}

GtkMessageType gtk_type(MessageLevel level) {
    switch (level) {
        case MessageLevel::Info: return GTK_MESSAGE_INFO;
        case MessageLevel::Warning: return GTK_MESSAGE_WARNING;
        case MessageLevel::Error: return GTK_MESSAGE_ERROR;
    }
    // Reached only by a value outside the enumerators.
    return GTK_MESSAGE_INFO;
}

// On the GTK thread; gtk_dialog_run spins a nested loop, so this works both
// before the main loop exists and inside it.
MessageAnswer run_dialog(MessageLevel level, const std::string& title, const std::string& text,
                         MessageButtons buttons) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, gtk_type(level),
                                               buttons == MessageButtons::Ok ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL,
                                               "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    // Listed before the nested loop starts, so that dismiss_modal_dialogs can answer it, and taken
    // off before the destroy, so that the list keeps no dead pointer.
    register_modal_dialog(dialog);
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    unregister_modal_dialog(dialog);
    gtk_widget_destroy(dialog);
    return response == GTK_RESPONSE_OK ? MessageAnswer::Ok : MessageAnswer::Cancel;
}

}  // namespace

MessageAnswer show_message_box(MessageLevel level, std::string_view title, std::string_view text,
                               MessageButtons buttons) {
    // Before anything else started GTK, the main thread may still start it.
    if (!gtk_available() && !main_loop_running()) init_gtk();
    if (!gtk_available()) return to_stderr(title, text);
    MessageAnswer answer = MessageAnswer::Cancel;
    const std::string t(title), body(text);
    // The job borrows these locals by reference, which holds because run_on_gtk_thread returns
    // only once the job has finished or was refused.
    if (!run_on_gtk_thread([&] { answer = run_dialog(level, t, body, buttons); })) return to_stderr(title, text);
    return answer;
}

}  // namespace qm::desktop
