// Artifact versions: the numbered, append-only history of an artifact of a
// workspace, the lawyer's save of a new version from the workbench editor,
// and the opening of an artifact's current text for editing. Bodies live in
// managed files (artifact_content.h); `current_version` of the artifact is
// the compare-and-set counter every save advances by one.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/paths.h"
#include "foundation/core/json.h"
#include "foundation/db/connection.h"
#include "foundation/db/database.h"
#include "workspace/workbench/errors.h"

namespace qm::commands {
class EventHub;
}

namespace qm::workbench {

// The answer of a save: "saved" with the new version, or "stale" when the
// editor started from a version that is no longer current.
struct ArtifactSaveOutcome {
    enum class Kind { Saved, Stale };
    Kind kind = Kind::Saved;
    int64_t version = 0, revision = 0;                   // Saved
    int64_t expected_revision = 0, actual_revision = 0;  // Stale

    static ArtifactSaveOutcome saved(int64_t v) { return {Kind::Saved, v, v, 0, 0}; }
    static ArtifactSaveOutcome stale(int64_t expected, int64_t actual) {
        return {Kind::Stale, 0, 0, expected, actual};
    }
    // {"kind":"saved","version":V,"revision":V} or
    // {"kind":"stale","expectedRevision":E,"actualRevision":A}, "kind" first.
    core::Json to_json() const;
    bool operator==(const ArtifactSaveOutcome&) const = default;
};

// The last component's extension in ASCII lower case; none without one.
std::optional<std::string> artifact_locator_extension(std::string_view locator);

// Whether a version of this kind at this locator can be edited as text;
// the refusal text when not.
std::expected<void, std::string> check_artifact_editable(std::string_view kind, std::string_view locator,
                                                         bool active_run);

// True while a run that produced a version of the artifact is accepted,
// running or paused.
std::expected<bool, std::string> artifact_has_active_run(db::Pool& pool, std::string_view artifact_id);

// Appends the next version row and moves `current_version` to it, in the
// caller's open transaction, with its audit event. Gives the new number.
WorkbenchResult<int64_t> append_workbench_artifact_version(db::Connection& txn, std::string_view data_space_id,
                                                           std::string_view artifact_id,
                                                           std::string_view principal_id,
                                                           std::string_view content_locator,
                                                           std::string_view content_sha256, int64_t byte_size,
                                                           const std::optional<std::string>& source_run_id);

// The case of the live workspace; none for a workspace without one.
std::expected<std::optional<std::string>, std::string> load_workspace_case_id(db::Pool& pool,
                                                                              std::string_view data_space_id,
                                                                              std::string_view workspace_id);

// Points where a test stops the save (a kill, or a second save racing in).
struct ArtifactSaveHooks {
    std::function<void()> after_file_written;  // the new file is on disk, no transaction yet
    std::function<void()> before_commit;       // the version row is written, not committed
};

// Saves `body` as the version after `expected_version`. The body file is
// written before the transaction; when the save then fails or is stale the
// file stays unreferenced. After the commit the pages are told the
// workspace's artifacts changed, through `app` when there is one.
std::expected<ArtifactSaveOutcome, std::string> save_workbench_artifact_version(
    const db::V5Database& database, const base::V5Paths& paths, commands::EventHub* app,
    std::string_view data_space_id, std::string_view workspace_id, std::string_view artifact_id,
    std::string_view body, int64_t expected_version, const ArtifactSaveHooks& hooks = {});

// The item the workbench shows selected; an artifact's is filled by
// load_artifact_for_editing.
struct WorkbenchSelectedItem {
    std::string kind;  // "workbench_artifact", "workbench_document", ...
    std::string id;
    std::string body;
    bool editable = false;
    std::optional<std::string> reason;             // why it cannot be edited
    std::optional<int64_t> expected_version;  // the version a save starts from
};

// Fills an artifact item with its current text, or marks it not editable
// with the reason shown; only a failed query is an error.
std::expected<void, std::string> load_artifact_for_editing(db::Pool& pool, WorkbenchSelectedItem& item,
                                                           const std::filesystem::path& artifacts_dir,
                                                           std::string_view data_space_id);

}  // namespace qm::workbench
