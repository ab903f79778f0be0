// The program's built-in skills: each a single SKILL.md held in the program,
// seeded at every start as an installed, enabled, non-removable skill with a
// content-addressed revision folder and a receipt. A changed text adds a
// revision; a user's skill under a built-in name keeps the row until it is
// uninstalled, when the built-in one takes it back. A built-in revision
// folder found damaged is restored from the program's copy.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/paths.h"
#include "foundation/db/local_identity.h"
#include "foundation/db/pool.h"
#include "models/skills/registry.h"

namespace qm::skills {

struct BuiltInSkillSource {
    std::string name;
    std::string skill_md;
};

// The catalogue, in its fixed order (47 entries, CR LF texts).
const std::vector<BuiltInSkillSource>& built_in_skills();
bool is_builtin_skill_name(std::string_view name);
// How the skill library names a built-in skill to the lawyer: its Chinese
// title and what it does, in Chinese (the manifest's name is a code name,
// and a few descriptions are English). None for any other name.
struct BuiltInSkillLabel {
    std::string_view title;
    std::string_view summary;
};
std::optional<BuiltInSkillLabel> built_in_skill_label(std::string_view name);

struct SkillSeedContext {
    db::Pool& pool;
    const base::V5Paths& paths;
    std::string data_space_id;
    std::string principal_id;
    const core::Clock& clock = core::system_clock_instance();
};

// The whole catalogue; the records in catalogue order. Staging folders that
// an interrupted earlier write left behind are removed first.
SkillResult<std::vector<SkillRecord>> seed_built_in_skills(const SkillSeedContext& ctx);
// One after the other; the first error stops the rest.
SkillResult<std::vector<SkillRecord>> import_built_in_skills(const SkillSeedContext& ctx,
                                                             const std::vector<BuiltInSkillSource>& entries);
SkillResult<SkillRecord> import_built_in_skill(const SkillSeedContext& ctx, const BuiltInSkillSource& entry);
// For an uninstalled row of another source. Its own failures are logged and
// answered with the row as loaded.
SkillRecord take_over_with_built_in(const SkillSeedContext& ctx, const SkillRecord& loaded,
                                    const BuiltInSkillSource& entry, const std::string& content_hash);
// Nothing when no catalogue entry has exactly that name.
std::optional<SkillResult<std::vector<SkillRecord>>> reseed_built_in_skill(const SkillSeedContext& ctx,
                                                                           std::string_view name);

// The capped reason code a built-in receipt carries for a finding kind
// ("ShellExecution", ...).
std::string built_in_capped_reason_code(SkillCapabilityKind kind);

// The last step of the database bootstrap, for the setup to pass in.
db::BuiltInSkillsStep built_in_skills_bootstrap_step();

// Called after each catalogue entry of a seeding run is imported, with its
// position; for tests that interrupt a seeding part-way.
void set_built_in_seed_observer(std::function<void(std::size_t)> observer);

}  // namespace qm::skills
