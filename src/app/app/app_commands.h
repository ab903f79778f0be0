// The diagnostic log's commands for the page: a front-end error report and
// opening the log folder.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/commands/command_table.h"

namespace qm::app {

// report_frontend_error, open_runtime_log_directory.
void register_app_commands(commands::CommandTable& table);

// Writes "[frontend] " + message straight to the log file and answers the
// log file's path, or none when the data root cannot be resolved (the line
// then reached standard error and the ring only).
std::optional<std::filesystem::path> report_frontend_error(std::string_view message);

using FolderOpener = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;
// Creates the log folder when missing (a failure there is left to the
// opener to report) and asks `open` to show it; the error is the data
// root's or the opener's text.
std::expected<void, std::string> open_runtime_log_directory(const FolderOpener& open);

}  // namespace qm::app
