// The built-in skills of independent sessions: written into
// <runtime>/independent-pi-skills only where their bytes differ, and the
// ordered list of skill folders a native start hands the runtime.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/paths.h"
#include "casework/independent_pi/scope.h"

namespace qm::independent_pi {

// The folder the built-in skills are written under.
std::filesystem::path skills_root(const base::V5Paths& paths);

enum class SkillWrite { Unchanged, Written };
// Leaves a file that already holds `bytes` alone; otherwise writes them.
std::expected<SkillWrite, std::string> write_skill_file_if_changed(const std::filesystem::path& path,
                                                                   std::string_view bytes);

struct SkillSources {
    std::optional<base::V5Paths> paths;
    // Where the program's resources lie; none: the folder of the program.
    std::optional<std::filesystem::path> resource_dir;
    // The host tools the turn offers: a skill that works through a tool
    // joins only with it.
    std::vector<std::string> offered_tools;
};

// The host tool a built-in skill cannot work without; none for a skill that
// needs no particular one.
std::optional<std::string_view> tool_a_skill_needs(std::string_view skill_id);

std::vector<std::string> ensure_documents_skills(const SkillSources& sources);
std::vector<std::string> ensure_enterprise_skills(const SkillSources& sources);
// The person-lookup skill, its own folder.
std::vector<std::string> ensure_enforcement_skill(const SkillSources& sources);
std::vector<std::string> ensure_antu_skill(const SkillSources& sources);
std::vector<std::string> ensure_review_skill(const SkillSources& sources);
// The ten skills of a bankruptcy task; the documents skill carries its Word
// templates and is left out unless all of them are in place.
std::vector<std::string> ensure_bankruptcy_skills(const SkillSources& sources);
// The six skills of a diligence project's agent.
std::vector<std::string> ensure_diligence_skills(const SkillSources& sources);
// The set of the session's own scope (nothing for a free session).
std::vector<std::string> scope_skill_dirs(const SkillSources& sources, SessionScopeKind scope);
// The shipped fact-chronology skill (checked against the digests of this
// build) and its companion; nothing when either is not ready.
std::vector<std::string> ensure_fact_chronology_skills(const SkillSources& sources);

// The skill folders of a session of that scope, in the order the runtime
// lists them: a bankruptcy task gets the documents set and its own; other
// sessions the general skills and their scope's set. A skill whose tool is
// not offered is left out (and not written).
std::vector<std::string> assemble_skill_dirs(const SkillSources& sources, SessionScopeKind scope);

}  // namespace qm::independent_pi
