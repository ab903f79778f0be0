// Where a tool keeps its own output inside the session's working folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qm::host_tools {

// The canonical "产出/{sub_folder}" of the working directory, created when
// missing; refused when "产出" or the sub-folder is a link that leads out
// of the working directory (before anything is created). Every message
// goes to the agent unchanged.
std::expected<std::filesystem::path, std::string> ensure_output_subfolder(const std::filesystem::path& cwd,
                                                                         std::string_view sub_folder);

}  // namespace qm::host_tools
