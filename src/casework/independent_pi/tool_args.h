// The file helpers the independent agent's host tools share: how a
// Markdown file is created without replacing another and whether a path
// lies under one of a set of roots. The argument readers, the failure
// wording every arm shares and where a tool keeps its own output folder
// inside the working directory are the arm interface's (models/host_tools),
// included here. Every message goes to the agent unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/platform/files.h"
#include "models/host_tools/output_folder.h"
#include "models/host_tools/tool_arm.h"

namespace qm::independent_pi {

struct CreatedMarkdownFile {
    std::filesystem::path path;
    platform::UniqueFd file;
};
// "{base}.md", else "{base}（2）.md" up to "{base}（200）.md", created new
// in the folder (an existing file is never opened).
std::expected<CreatedMarkdownFile, std::string> create_unique_markdown_file(const std::filesystem::path& folder,
                                                                           std::string_view base_name);

using host_tools::ensure_output_subfolder;

// Whether the path lies (component-wise) under the canonical form of one
// of the roots; roots that cannot be resolved are skipped.
bool path_under_any_root(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);

}  // namespace qm::independent_pi
