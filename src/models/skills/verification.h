// Re-checking revisions against the registry and their files on disk, read
// only and fail-closed: an installed skill's current revision before the
// library shows it, and every frozen revision of a snapshot before a run
// hands the skills to the agent.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/paths.h"
#include "foundation/db/pool.h"
#include "models/skills/errors.h"

namespace qm::skills {

struct VerifiedInstalledSkill {
    std::string name;
    std::string description;
    std::string skill_md;
};

// The failure is one sentence (with a code prefix where the registry read or
// the front matter failed).
std::expected<VerifiedInstalledSkill, std::string> verify_installed_revision(db::Pool& pool,
                                                                            const base::V5Paths& paths,
                                                                            std::string_view data_space_id,
                                                                            std::string_view skill_id);

struct VerifiedFrozenSkill {
    std::string skill_set_snapshot_id;
    std::string revision_id;
    std::string name;
    std::string description;
    std::string version;
    std::string source_kind;
    std::string content_sha256;
    std::string skill_md_sha256;
    std::string body;
    std::filesystem::path skill_md_path;
    std::filesystem::path revision_root;
};

// One record per snapshot entry in position order, or the first failure.
SkillResult<std::vector<VerifiedFrozenSkill>> verify_frozen_skill_revisions(db::Pool& pool,
                                                                            const base::V5Paths& paths,
                                                                            std::string_view data_space_id,
                                                                            std::string_view snapshot_id);

struct FrozenSkillContext {
    db::Pool& pool;
    const base::V5Paths& paths;
    std::string data_space_id;
    std::string skill_set_snapshot_id;
};
// The verified SKILL.md of the named skill; none when it is not frozen or
// any frozen skill of the snapshot fails.
std::optional<std::string> read_frozen_skill_body(const FrozenSkillContext& ctx, std::string_view name);

}  // namespace qm::skills
