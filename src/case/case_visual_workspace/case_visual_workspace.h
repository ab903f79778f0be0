// The chart workspace of a case: the charts ("views") the lawyer, the case
// assistant and the master-timeline pipeline arrange, stored as one JSON
// document whose every save raises the revision by one under compare-and-set
// and appends a full copy to the history; and the export of a chart the page
// has drawn to a file the lawyer chose.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/db/connection.h"
#include "foundation/db/pool.h"

namespace qm::commands {
class CommandTable;
}

namespace qm::case_visual_workspace {

// The chart styles of a workspace and the one renderer of its views.
inline constexpr std::string_view kCaseVisualRenderer = "vtl-svg";

struct CaseVisualViewPayload {
    std::string id;
    std::string kind;
    std::string title;
    std::string renderer;
    core::Json map;
    std::string emphasis_source;
    std::string origin;
    std::string created_at;
};

struct CaseVisualWorkspacePayload {
    int64_t schema_version = 0;
    std::string visual_mode;
    std::vector<CaseVisualViewPayload> views;
};

enum class CaseVisualRevisionSource { generated, user_edit, restore };

struct CaseVisualSaveInput {
    std::string case_file_id;
    std::optional<int64_t> expected_revision;
    CaseVisualWorkspacePayload workspace;
    std::optional<CaseVisualRevisionSource> source;
    std::optional<std::string> summary;
};

struct CaseVisualWorkspaceView {
    std::string workspace_id;
    std::string case_file_id;
    int64_t schema_version = 1;
    CaseVisualWorkspacePayload workspace;
    int64_t revision = 0;
    std::string created_at;
    std::string updated_at;
};

struct CaseVisualRevisionEntry {
    int64_t revision = 0;
    std::string source;
    std::string summary;
    std::string created_at;
};

// A row of the workspace query, decoded but not parsed.
struct CaseVisualWorkspaceRow {
    std::string workspace_id, case_file_id;
    int64_t schema_version = 0;
    std::string workspace_json;
    int64_t revision = 0;
    std::string created_at, updated_at;
};

template <class T>
using VisualResult = std::expected<T, std::string>;  // the error is a bare code

// The errors (which refuse the map) and the warnings of a master-timeline
// map, by the timeline chart's own rule check.
struct MasterTimelineMapCheck {
    std::vector<std::string> errors, warnings;
};
MasterTimelineMapCheck validate_master_timeline_map(const core::Json& map);

// The first failure of the workspace's rules, as its code.
VisualResult<void> validate_case_visual_workspace(const CaseVisualWorkspacePayload& workspace);

// Whether an active case with that id is in the data space.
VisualResult<bool> case_visual_scope_exists(db::Pool& pool, std::string_view data_space_id,
                                            std::string_view case_id);

// A row of the workspace query (`workspace_id`, `case_file_id`,
// `schema_version`, `workspace_json`, `revision`, `created_at`,
// `updated_at`, found by name); a type or null mismatch fails.
std::optional<CaseVisualWorkspaceRow> decode_case_visual_workspace_row(const db::Statement& row);
// A row of the revision list query (`revision`, `source`, `summary`,
// `created_at`); a null summary fails.
std::optional<CaseVisualRevisionEntry> decode_case_visual_revision_row(const db::Statement& row);

// Parses, validates and checks a stored row.
VisualResult<CaseVisualWorkspaceView> case_visual_view_from_row(const CaseVisualWorkspaceRow& row);

// The case's workspace, none when it has none.
VisualResult<std::optional<CaseVisualWorkspaceView>> load_case_visual_workspace(db::Pool& pool,
                                                                              std::string_view data_space_id,
                                                                              std::string_view case_id);
VisualResult<CaseVisualWorkspaceView> save_case_visual_workspace(db::Pool& pool, std::string_view data_space_id,
                                                                 const CaseVisualSaveInput& input);
// Newest first, at most 100.
VisualResult<std::vector<CaseVisualRevisionEntry>> list_case_visual_revisions(db::Pool& pool,
                                                                              std::string_view data_space_id,
                                                                              std::string_view case_id);
VisualResult<CaseVisualWorkspacePayload> load_case_visual_revision(db::Pool& pool, std::string_view data_space_id,
                                                                   std::string_view case_id, int64_t revision);

struct CaseVisualExportRequest {
    std::string case_file_id, format, content_base64, save_path;
};
struct CaseVisualExportHooks {
    // Runs once the new bytes are whole in their temporary file, before
    // they take the target's name.
    std::function<void()> before_replace;
};
// Checks the request and the case, then replaces the file at `save_path`
// (an absolute path) whole: the old file stays as it was until the new one
// is complete. Answers the path.
VisualResult<std::string> export_case_visual(db::Pool& pool, std::string_view data_space_id,
                                             const CaseVisualExportRequest& request,
                                             const CaseVisualExportHooks& hooks = {});

// The four workspace commands and `export_case_visual_v5`.
void register_case_visual_workspace_commands(commands::CommandTable& table);

}  // namespace qm::case_visual_workspace
