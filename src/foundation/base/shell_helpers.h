// Small helpers of the command layer: path arguments and derived folders.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/paths.h"
#include "foundation/core/error.h"

namespace qm::base {

// Cleans an optional path argument typed or pasted by the user: blanks and
// surrounding quotes are removed; empty becomes absent; more than 2,048
// characters or a NUL is "路径无效".
std::expected<std::optional<std::string>, core::TextError> normalize_path_argument(
    std::optional<std::string_view> text);

// The last folder of the results folder below: the first eight characters
// of the workspace id, hyphens skipped, made safe as one folder name.
std::string workbench_results_folder_name(std::string_view workspace_id);

// v5/写文书成果/<first eight characters of the workspace id, hyphens
// skipped>; a '/' or NUL in the id becomes '_', and "." or ".." becomes
// "_", so the id names one folder. Creates nothing.
std::filesystem::path workbench_results_folder(const V5Paths& paths, std::string_view workspace_id);
inline std::filesystem::path workbench_results_folder_path(const V5Paths& paths,
                                                           std::string_view workspace_id) {
    return workbench_results_folder(paths, workspace_id);
}

}  // namespace qm::base
