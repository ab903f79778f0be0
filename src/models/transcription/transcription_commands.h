// The hotword library's three commands: its folder path, opening it in the
// file manager and restoring the two seed files.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "foundation/commands/command_table.h"

namespace qm::transcription {

using commands::CommandTable;

// Shows a folder in the system file manager; the error is the desktop's text.
using ShowFolderFn = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;

// transcription_hotword_library_path, open_transcription_hotword_library,
// reset_transcription_hotword_library (synchronous, state `paths`).
void register_transcription_commands(CommandTable& table, ShowFolderFn show_folder);

}  // namespace qm::transcription
