// A self-contained copy of one case in a new folder of the agent's choosing:
// the brief, the overview report, every material's recognised text, the
// latest workspace documents, optionally the original files, a README and
// manifest.json (written last, so a copy without it is unfinished). The
// originals folder is only read; the program's data is never written; only
// the one folder made here is.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "channels/mcp_server/runtime.h"

namespace qm::mcp_server {

inline constexpr std::uint64_t kOriginalsCopyLimit = 2'147'483'648ULL;  // 2 GiB

// The tool body: the result object, or the failure text.
std::expected<core::Json, std::string> run_export_case_copy(const McpReadContext& context,
                                                            const McpReadServices& services,
                                                            const core::Json& arguments);

// Below 1 GiB "x.y MB", else "x.y GB".
std::string format_size_mb_gb(std::uint64_t bytes);

// "<safe title>-<case code>-<%Y%m%d-%H%M>"; the title cut to 100 bytes.
std::string export_folder_name(std::string_view title, std::string_view case_code,
                               const core::CivilDateTime& local_time);

// The path canonicalised as far as it exists, the rest appended unchanged.
std::filesystem::path normalize_path_for_compare(const std::filesystem::path& path);

// A refusal when the candidate lies in one of the program's data roots or
// overlaps a registered material root.
std::optional<std::string> check_export_target(const std::filesystem::path& candidate,
                                               const std::vector<std::filesystem::path>& data_roots,
                                               const std::vector<std::filesystem::path>& material_roots);

// Creates the copy folder under `target_dir` (or the default base): the
// name, else the name with "-2" … "-999"; never reuses an existing folder.
std::expected<std::filesystem::path, std::string> prepare_export_dir(
    const std::optional<std::string>& target_dir, std::string_view folder_name,
    const std::vector<std::filesystem::path>& data_roots, const std::vector<std::filesystem::path>& material_roots);

// The path made unique among `used` (compared in lower case): "-2", "-3" …
// inserted before the last component's extension.
std::string unique_rel_path(std::set<std::string>& used, const std::string& rel_path);

// The folder under the documents folder where copies go by default.
std::expected<std::filesystem::path, std::string> default_export_base();

}  // namespace qm::mcp_server
