// The start-up failure dialog: the refusal's text, a hint picked from it,
// the data folder and the log file; OK opens the log folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::app {

// The causes the dialog can explain, in the order they are tried.
enum class StartupFailureHint {
    WalWithoutDatabase,  // the main file is gone or empty, its WAL still holds data
    VersionMismatch,  // the migration ledger disagrees with this build
    AccessControl,    // the data folder is not owner-only and could not be made so
    AccessDenied,     // the system refused a read or write of the data folder
    ReadOnly,         // the database file or its disk takes no writes
    DiskFull,         // no room left for the database
    NotADatabase,     // the file under the database's name is not SQLite
    Corrupt,          // the database file is damaged
    CannotOpen,       // the database file cannot be opened or created
    IoError,          // the disk reported an error
    DatabaseLocked,   // another process holds the business database
};

// The first hint whose fixed substrings occur in the error text, or none.
std::optional<StartupFailureHint> pick_startup_failure_hint(std::string_view error_text);
// The hint's explanation and remedy, as shown in the dialog.
std::string_view startup_failure_hint_text(StartupFailureHint hint);

// The whole dialog text: the error, the hint when one applies, and (when the
// data root is known) the data folder and the log file with the buttons'
// meaning.
std::string startup_failure_dialog_text(std::string_view error_text,
                                        const std::optional<std::filesystem::path>& data_root);

// Logs the refusal, writes a crash record and shows the dialog; returns when
// the user has answered. The caller then ends the process with code 1.
void show_startup_failure_dialog(std::string_view error_text);

}  // namespace qm::app
