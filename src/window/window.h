// The desktop application: single instance, the setup stage, the tray, the
// main window with its page, and the orderly end on the tray's 退出 or on
// SIGTERM / SIGINT.
#pragma once

#include "shell/command_table.h"

namespace qm::window {

struct DesktopOptions {
    shell::CommandTable* table = nullptr;
    shell::ManagedState* state = nullptr;
    // Also serve the command protocol on loopback HTTP (`--loopback-ipc`).
    bool loopback_ipc = false;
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
void register_window_commands(shell::CommandTable& table);
void register_window_bounds_commands(shell::CommandTable& table);

// Process-wide flags of the close-to-tray decision.
bool tray_ready();
bool quit_requested();
// Cleared when the front end refuses a close.
void set_quit_requested(bool value);

}  // namespace qm::window
