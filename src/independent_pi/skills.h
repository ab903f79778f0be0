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

#include "base/paths.h"
#include "independent_pi/scope.h"

namespace qm::independent_pi {

enum class SkillWrite { Unchanged, Written };
// Leaves a file that already holds `bytes` alone; otherwise writes them.
std::expected<SkillWrite, std::string> write_skill_file_if_changed(const std::filesystem::path& path,
                                                                   std::string_view bytes);

struct SkillSources {
    std::optional<base::V5Paths> paths;
    // Where the program's resources lie; none: the folder of the program.
    std::optional<std::filesystem::path> resource_dir;
};

std::vector<std::string> ensure_documents_skills(const SkillSources& sources);
std::vector<std::string> ensure_enterprise_skills(const SkillSources& sources);
std::vector<std::string> ensure_antu_skill(const SkillSources& sources);
std::vector<std::string> ensure_review_skill(const SkillSources& sources);
// The shipped fact-chronology skill (checked against the digests of this
// build) and its companion; nothing when either is not ready.
std::vector<std::string> ensure_fact_chronology_skills(const SkillSources& sources);

// The skill folders of a session of that scope, in the order the runtime
// lists them. Sets whose sessions cannot run here yet are left out.
std::vector<std::string> assemble_skill_dirs(const SkillSources& sources, SessionScopeKind scope);

}  // namespace qm::independent_pi
