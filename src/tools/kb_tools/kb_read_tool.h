// Reading one knowledge-base entry (`read_kb_file`) and the knowledge base's
// guide.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/host_tools/host_tools.h"

namespace qm::kb_tools {

// `search_local_kb`; without a root every call answers that the base is
// not enabled.
std::unique_ptr<host_tools::HostTool> search_local_kb_tool(std::optional<std::filesystem::path> kb_root);
// Without a root every call answers that the knowledge base is not enabled.
std::unique_ptr<host_tools::HostTool> read_kb_file_tool(std::optional<std::filesystem::path> kb_root);
// The knowledge base's guide with its path line: `path_line`, or the
// unbound sentence when none is given. Never the real folder.
std::string render_local_kb_guide(const std::optional<std::string>& path_line);
// `get_local_kb_guide`; never fails.
std::unique_ptr<host_tools::HostTool> local_kb_guide_tool(bool kb_bound);

// Where a run's knowledge base is: its root folder and the legal-data
// service's cache inside it. Neither is ever part of a tool result.
struct KbLocation {
    std::filesystem::path root;
    std::filesystem::path legal_data_cache;
};
// The location of a configured root; none without one.
std::optional<KbLocation> kb_location(const std::optional<std::filesystem::path>& kb_root);
// The knowledge-base reading tools of a run, in list order:
// `search_local_kb`, `read_kb_file` and `get_local_kb_guide`. All are there
// with or without a location; without one the search and the reader answer
// that the base is not enabled and the guide shows the unbound path line.
host_tools::ToolSet local_kb_tools(const std::optional<KbLocation>& location);

}  // namespace qm::kb_tools
