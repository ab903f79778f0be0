// The desktop application: single instance, the setup stage, the tray, the
// main window with its page, and the orderly end on the tray's 退出 or on
// SIGTERM / SIGINT.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/commands/command_table.h"

namespace qm::window {

struct DesktopOptions {
    commands::CommandTable* table = nullptr;
    commands::ManagedState* state = nullptr;
    // Also serve the command protocol on loopback HTTP (`--loopback-ipc`).
    bool loopback_ipc = false;
    // The setup stage, run once when the primary instance starts; a refusal
    // ends the start with the failure dialog. Null: nothing to set up.
    std::function<std::expected<void, std::string>(commands::ManagedState&)> setup;
    // Shows a refused start to the user before the process ends.
    std::function<void(std::string_view text)> show_startup_failure;
};

// Runs the application until it ends and answers the exit code. A second
// start hands its arguments to the running instance (which shows its
// window and ignores them) and answers 0. A refused setup shows the
// start-up failure dialog and ends the process with code 1. Without a
// display the program runs without its window: with the loopback server
// until it is told to stop, otherwise it ends once setup is done.
int run_desktop_application(int argc, char** argv, const DesktopOptions& options);

// The plugin routes of the window: `plugin:dialog|save` (the save chooser).
// The close guard's answers from the page and the placement commands.
void register_window_commands(commands::CommandTable& table);
void register_window_bounds_commands(commands::CommandTable& table);

// The native open chooser for one file of `extension`, shown over the main
// window: the chosen path, none when the user closed it, or a text when
// this environment has no dialog.
std::expected<std::optional<std::string>, std::string> choose_one_file(std::string_view title,
                                                                       std::string_view filter_name,
                                                                       std::string_view extension);
// The native folder chooser over the main window, in the same terms.
std::expected<std::optional<std::string>, std::string> choose_one_folder(std::string_view title);

// Process-wide flags of the close-to-tray decision.
bool tray_ready();
bool quit_requested();
// Cleared when the front end refuses a close.
void set_quit_requested(bool value);

}  // namespace qm::window
