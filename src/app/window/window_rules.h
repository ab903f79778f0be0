// The window's decisions that need no display: the close-to-tray rule, the
// scheme's request checks, dropped-file lists and the save dialog's
// arguments. Kept apart from the GTK code so they can be tested directly.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/commands/command_table.h"

namespace qm::db {
class V5Database;
}

namespace qm::window {

// Closing the main window hides it only when a tray exists, the user wants
// closing to hide, and the close was not started by the tray's quit item.
bool should_hide_to_tray(bool tray_ready, bool tray_close_enabled, bool quit_requested);

// True when `flag` stands anywhere among the arguments after the
// program path (compared whole and case-sensitively).
bool has_flag(int argc, char** argv, std::string_view flag);

// A new per-run invoke key: 32 random bytes as 64 lower-case hex digits.
std::string make_invoke_key();
// The script that hands the key to the window's page before its own scripts
// run. The key is ours (hex digits), never text from outside.
std::string invoke_key_script(std::string_view key);

// The command named by a scheme path "/ipc/<percent-encoded name>"; none
// for another path or a name that does not decode to plain text.
std::optional<std::string> ipc_command_from_path(std::string_view path);

// True when the headers carry "Authorization: Bearer <key>" with exactly
// this key (compared in constant time).
bool invoke_key_matches(const commands::CommandHeaders& headers, std::string_view key);
// The headers handed to a command: all but the authorization.
commands::CommandHeaders headers_for_command(const commands::CommandHeaders& headers);

// Local file paths of a dropped text/uri-list (file:// URIs only; comments
// and other schemes skipped).
std::vector<std::string> local_paths_from_uris(const std::vector<std::string>& uris);

// The event announcing dropped files: {"paths": [...], "nativePaths": [...]}.
// "paths" holds each path as text (bytes that are not UTF-8 replaced);
// "nativePaths" holds the same paths as {"codec": "unix_bytes", "bytes":
// <standard Base64 of the path's bytes>}, which round-trips any name.
inline constexpr std::string_view kDragDropEvent = "quillmark://drag-drop";
core::Json drag_drop_payload(const std::vector<std::string>& paths);

// A file-type choice of the save and open dialogs.
struct DialogFilter {
    std::string name;
    std::vector<std::string> patterns;  // "*.docx", matched without regard to case
};
using SaveFilter = DialogFilter;

// The save dialog's arguments.
struct SaveDialogRequest {
    std::string title;
    std::string folder;        // where the dialog opens ("" for the default)
    std::string file_name;     // the proposed name ("" for none)
    std::string case_id;       // the case the file is saved for ("" for none)
    std::vector<SaveFilter> filters;
};
// From {"defaultPath"?, "filters"?: [{"name", "extensions": [...]}], "title"?,
// "caseId"?}; a malformed value is refused with a text naming it.
std::optional<SaveDialogRequest> parse_save_dialog_args(const core::Json& args, std::string* error);

// The folders the save dialog may open in when none is asked for.
struct SaveDialogFolders {
    std::optional<std::filesystem::path> case_folder;  // the case's own folder
    std::optional<std::filesystem::path> documents;    // the user's documents folder
    std::optional<std::filesystem::path> home;         // the user's home folder
};
// The folder on disk of an unarchived case of the personal data space, when
// it has one; nothing for no case, an unknown one or a failing read.
std::optional<std::filesystem::path> save_dialog_case_folder(const db::V5Database& database, std::string_view case_id);
// The user's documents and home folders as the environment names them,
// whether or not they exist.
SaveDialogFolders user_save_dialog_folders(std::optional<std::filesystem::path> case_folder = std::nullopt);
// Where the save dialog opens: the folder asked for, else the first of the
// case's folder, the documents folder and the home folder that is an
// existing absolute folder, else the root folder; never the program's own
// working folder, which the toolkit would take for an empty answer.
std::string save_dialog_start_folder(const SaveDialogRequest& request, const SaveDialogFolders& known);

// The open chooser's arguments: {"options": {"directory": bool, "title"?,
// "defaultPath"?, "multiple"?}}. Folder mode picks one folder; file mode
// picks one file, or several with "multiple" true.
struct OpenDialogRequest {
    std::string title;
    std::string folder;  // where the dialog opens ("" for the default)
    bool files = false;     // files instead of one folder
    bool multiple = false;  // file mode only
    std::vector<DialogFilter> filters;  // file mode only
};
std::optional<OpenDialogRequest> parse_open_dialog_args(const core::Json& args, std::string* error);

// A chosen path as the page receives it: the text when it is UTF-8, else
// {"codec": "unix_bytes", "bytes": <standard Base64 of its bytes>}.
core::Json chosen_path_json(const std::string& path);

// File content as the page sends it: an array of integers 0 to 255; none
// for anything else.
std::optional<std::string> file_bytes_from_json(const core::Json& data);

// The header the window adds to each call it forwards (any the page sent is
// dropped), so a command can tell the window's page from the loopback host.
inline constexpr std::string_view kWindowHostHeader = "x-quillmark-host";
commands::CommandHeaders window_call_headers(const commands::CommandHeaders& headers);

}  // namespace qm::window
