// The two switches of the MCP server for outside agents: whether it exposes
// case data at all, and whether it accepts writes to case data. Both are read
// afresh from settings.json at every use, so a change holds for the next
// request without a restart, and every failure reads as switched off.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace qm::connectors {

bool mcp_case_data_enabled();
bool mcp_case_data_write_enabled();
// True only when the text is a JSON object whose `key` holds JSON true.
bool read_settings_flag(std::string_view file_text, std::string_view key);
// The same read of the file at `path`.
bool read_settings_file_flag(const std::filesystem::path& path, std::string_view key);

// What the MCP server is handed: a switch it calls whenever it needs the answer.
using McpSwitch = std::function<bool()>;

}  // namespace qm::connectors
