// The skill library screen's model: one list of installed skills and
// quarantine candidates with what each may do next, the enable / disable /
// logical uninstall changes, and the confirmation that turns a candidate
// into an installed revision. Every change applies from the next agent run.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/paths.h"
#include "foundation/core/json.h"
#include "foundation/db/pool.h"
#include "models/skills/quarantine.h"
#include "models/skills/registry.h"
#include "models/skills/snapshots.h"

namespace qm::skills {

struct SkillLibraryStatus {
    std::string runtime_version = "unknown";
    std::optional<std::vector<SkillSetSnapshotEntry>> latest_snapshot_entries;
    std::int64_t next_epoch = 1;
};

struct SkillPendingChange {
    std::string action;
    std::int64_t next_epoch = 1;
};

std::string skill_source_label(SkillSourceKind kind, const std::optional<std::string>& canonical_url);
core::Json to_capability_finding_view(const SkillCapabilityFinding& finding);

std::expected<SkillLibraryStatus, std::string> read_skill_library_status(db::Pool& pool,
                                                                         std::string_view data_space_id);
std::optional<SkillPendingChange> compute_pending_change(const SkillRecord& skill, const SkillRevisionRecord& revision,
                                                         const SkillLibraryStatus& status);
// With paths the stored package is verified and gives the description.
std::expected<core::Json, std::string> build_installed_metadata(db::Pool& pool, std::string_view data_space_id,
                                                                const SkillRecord& skill,
                                                                const SkillLibraryStatus& status,
                                                                const base::V5Paths* paths);
core::Json build_candidate_metadata(const QuarantineCandidate& candidate, const SkillLibraryStatus& status);

// The whole list: installed skills by name, then candidates oldest first.
std::expected<core::Json, std::string> list_skill_library_metadata(db::Pool& pool, const base::V5Paths& paths,
                                                                   std::string_view data_space_id);

std::expected<core::Json, std::string> build_mutation_result(db::Pool& pool, std::string_view data_space_id,
                                                             const SkillRecord& skill);
std::expected<core::Json, std::string> verify_mutation_result(core::Json result, db::Pool& pool,
                                                              const base::V5Paths& paths,
                                                              std::string_view data_space_id);

std::expected<core::Json, std::string> set_skill_enabled(db::Pool& pool, const base::V5Paths& paths,
                                                         std::string_view data_space_id, std::string_view skill_id,
                                                         bool enabled,
                                                         const core::Clock& clock = core::system_clock_instance());
std::expected<core::Json, std::string> logical_uninstall_skill(
    db::Pool& pool, const base::V5Paths& paths, std::string_view data_space_id, std::string_view skill_id,
    const core::Clock& clock = core::system_clock_instance());

// Seams of the confirmation for tests that stop it between its steps.
struct ConfirmInstallHooks {
    std::function<void()> after_folder_rename;
};
std::expected<core::Json, std::string> confirm_skill_install(db::Pool& pool, const base::V5Paths& paths,
                                                             std::string_view data_space_id,
                                                             std::string_view candidate_id,
                                                             std::string_view expected_archive_sha256,
                                                             std::string_view expected_content_sha256,
                                                             const ConfirmInstallHooks& hooks = {});

SkillResult<SkillFileInventory> rehash_staged_inventory(const std::filesystem::path& folder,
                                                        const SkillFileInventory& stored);

}  // namespace qm::skills
