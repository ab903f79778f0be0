// Shared files of a bound case: the state of each file against the server,
// pulling server versions, and opening a file with the desktop's program.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "channels/firm_collab/binding.h"
#include "channels/firm_collab/messages.h"

namespace qm::firm_collab {

// The tool's state word as the board shows it, and its label.
std::string map_tool_file_state(std::string_view word);
std::string file_state_label(std::string_view local_state);

Json read_status_reply(const Json& reply);
Json read_pull_results(const std::optional<Json>& reply);
Result<std::filesystem::path> check_openable_file(const std::filesystem::path& project_folder, std::string_view rel);

// How a shared file is opened with the desktop's program (set by the composition).
void set_firm_collab_opener(std::function<std::expected<void, std::string>(const std::filesystem::path&)> open);

Result<Json> firm_collab_files(std::string_view case_id);
Result<Json> firm_collab_pull(std::string_view case_id, std::optional<std::string> path, bool background);
Result<void> firm_collab_open_file(std::string_view case_id, std::string_view path);

}  // namespace qm::firm_collab
