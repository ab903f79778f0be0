// The folder a case's recognised texts are exported into, inside a session's
// working directory: "产出/卷宗台/_材料原文/{case folder}". The export writes
// only there, replaces only the files its manifest says it wrote, puts a
// new text beside a file it does not own, and never leaves a partial file
// under a final name. Also the report the agent gets back.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "foundation/base/paths.h"
#include "foundation/core/json.h"
#include "casework/independent_pi/host_dispatch.h"

namespace qm::independent_pi {

inline constexpr std::string_view kExportManifestName = ".卷宗台导出清单.json";
inline constexpr std::string_view kExportTool = "export_case_doc_texts";

// None when absent, null or blank; else the trimmed name, or the refusal.
std::expected<std::optional<std::string>, std::string> parse_case_name_argument(const core::Json& args);
// The trimmed text without leading dots, its first 60 characters, made safe;
// "案件" when nothing is left.
std::string export_case_folder_name(std::string_view text);
// Page marker lines "--- 第 N 页 ---" become "#第N页", line ends kept.
std::string mark_page_boundaries(std::string_view text);

struct ExportPlan {
    std::filesystem::path cwd;  // canonical
    std::string case_folder;
    std::optional<std::filesystem::path> folder;  // once the first file is written
    std::unordered_set<std::string> owned, written;
    std::vector<std::string> written_list, previously_owned;
    bool manifest_trusted = true;
};
std::expected<ExportPlan, std::string> new_export_plan(const std::filesystem::path& cwd, std::string_view case_folder);

struct WrittenExport {
    std::string name;
    bool name_taken = false;
};
// One material's text under "{file name}.txt", or the first free numbered
// name when that one belongs to someone else.
std::expected<WrittenExport, std::string> write_export_text_file(ExportPlan& plan, std::string_view relative_path,
                                                                 std::string_view text);

struct ExportFolderOutcome {
    std::vector<std::string> not_rewritten, foreign;
    std::optional<std::string> manifest_warning;
};
// Writes the manifest (when the folder was made in this call) and lists
// what the folder holds besides this call's files.
ExportFolderOutcome finish_export_folder(ExportPlan& plan);

struct ExportedItem {
    std::string file_name, relative_path;
    std::optional<std::int64_t> pages;
    bool changed_after_analysis = false, name_taken = false;
};
struct ExportTally {
    std::vector<ExportedItem> exported;
    std::vector<std::string> without_text, empty_text, excluded, in_export_area;
    std::vector<std::pair<std::string, std::string>> read_failures;
};
// "产出/卷宗台/_材料原文/{case folder}".
std::string export_folder_display_path(std::string_view case_folder);
bool is_in_export_area(std::string_view relative_path);
std::string export_summary_text(const ExportTally& tally, std::string_view display_path, std::string_view case_folder,
                                const std::optional<std::string>& material_folder,
                                const ExportFolderOutcome& outcome);

// The tool's call: the texts of the session's linked case into the folder,
// then the report.
IndependentToolOutcome run_case_text_export(const base::V5Paths& paths, const core::Json& args,
                                            const IndependentToolContext& context);
agent_protocol::PiToolDefinition case_text_export_definition();
// Adds the arm; `paths` none: every call fails as outside the application.
bool register_case_text_export_arm(IndependentToolArms& arms,
                                   std::function<std::optional<base::V5Paths>()> paths);

}  // namespace qm::independent_pi
