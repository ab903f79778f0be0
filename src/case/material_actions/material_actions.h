// The material action layer: what the commands that act on a case's
// materials share — the host scope they run in, the failure log line, the
// control receipt and the sentence the lawyer sees for a refused control,
// the path guards of a material about to be excluded, the current scan
// generation of a root and the listed form of a pre-link exclusion.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "case/analysis_jobs/job_controls.h"
#include "foundation/core/json.h"
#include "case/materials/material_walk.h"
#include "case/materials/rule_exclusions.h"

namespace qm::db {
class Connection;
class Pool;
}  // namespace qm::db

namespace qm::material_actions {

using materials::find_case_material_root_id;
using materials::log_material_action_failure;

// The installation's data space and principal, as the commands resolve them;
// each failure is the text the command answers.
struct HostScope {
    std::function<std::expected<std::string, std::string>()> data_space;
    std::function<std::expected<std::string, std::string>(std::string_view data_space_id)> principal;
};
// The one data space and principal of the business database.
HostScope host_scope_of(db::Pool& pool);

// The receipt of a recorded control: `operationId`, `requestId`,
// `analysisJobId`, `action`, `state`, `expectedJobRevision`,
// `operationRevision`, `requestedAt`, `completedAt` (null until completed).
core::Json material_control_operation_view(const analysis_jobs::AnalysisJobControlSummary& summary);

// The sentence for a refused control followed by its code in full-width
// brackets, e.g. "材料处理状态已经更新，请刷新页面后再操作（revision_conflict）";
// logs "[material_actions] command=… action=… code=… failed: …" first.
std::string format_material_control_failure(std::string_view command_label,
                                            analysis_jobs::AnalysisJobControlAction action,
                                            const analysis_jobs::AnalysisJobControlError& error);

// Refuses a stored relative path that is blank, rooted, or has an empty,
// "." or ".." component: "材料路径越界（绝对路径、盘符或 ..），拒绝排除". Only
// "/" separates on this platform, so "\" and ":" are name characters.
std::expected<void, std::string> check_material_path_bounds(std::string_view relative_path);

// The file on disk must not be a symbolic link and must resolve inside the
// root (compared component by component after canonicalising both).
std::expected<void, std::string> check_material_file_inside_root(std::string_view root_canonical_path,
                                                                 const materials::NativeRelativePath& path);

// The highest scan generation among the root's material and pre-link
// observations, 0 when there is none.
std::expected<int64_t, std::string> read_current_scan_generation(db::Connection& conn, std::string_view data_space_id,
                                                                 std::string_view material_root_id);

// A pre-link exclusion of the root as its `MaterialExclusionView`
// (`targetKind` "prelink_source", the source's newest observed path).
std::expected<core::Json, std::string> load_prelink_exclusion_view(db::Pool& pool, std::string_view data_space_id,
                                                                   std::string_view material_root_id,
                                                                   std::string_view exclusion_id);

}  // namespace qm::material_actions
