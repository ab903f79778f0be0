// The path rules of a bankruptcy-task session: the form of the task's
// output folder, the plain local path every path argument must be, and the
// folders a task session may read besides its working directory.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"

namespace qm::base {
struct V5Paths;
}

namespace qm::independent_pi {

inline constexpr std::string_view kTaskOutputFolderUnverifiable = "无法核对专项任务产出目录，请重新打开任务。";
inline constexpr std::string_view kNotPlainLocalPath = "专项文件路径必须是普通本机路径。";
inline constexpr std::string_view kPathHasParentStep = "专项文件路径不能包含 ..。";

// "产出/破产-" and eight characters 0-9 or a-f: exactly 22 bytes.
bool task_output_folder_is_valid(std::string_view folder);
// The folder when it has that form, else nothing.
std::optional<std::string> filter_task_output_folder(const std::optional<std::string>& folder);

// The text when it is a plain local path: not empty, no NUL, not starting
// with "~", "@" or "file:", no white space but the ordinary space, and no
// ".." component; else the refusal.
std::expected<std::string, std::string> check_plain_local_path(std::string_view text);

// "{stem}.{extension}" made safe as a file name; the stem is a non-blank
// `title`, else "修订稿" for docx_revise and "任务成果" for the other tools.
std::string default_task_output_name(const core::Json& args, std::string_view tool, std::string_view extension);

// The path arguments of a document tool in a task session, checked and
// rewritten before the tool runs: a path it reads must lie under one of
// `input_roots` and becomes canonical; a path it writes becomes an absolute
// path strictly inside `cwd`/`output_folder` (a bare name is put there, a
// missing one gets the default name), never through a link. Tools other
// than the six document tools pass unchanged. The arguments, or the refusal.
std::expected<core::Json, std::string> gate_task_session_arguments(
    std::string_view tool, const core::Json& args, const std::filesystem::path& cwd, std::string_view output_folder,
    const std::vector<std::filesystem::path>& input_roots);

// The folder the enforcement lookup works in: the one given, else
// "quillmark-enforcement-independent" in the system's temporary directory.
std::filesystem::path enforcement_temp_folder(const std::optional<std::filesystem::path>& folder);

// The disclosed experience packs of bankruptcy tasks; none without a layout.
std::vector<std::filesystem::path> task_input_roots(const base::V5Paths* paths);

}  // namespace qm::independent_pi
