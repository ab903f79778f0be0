// The skill library's four agent tools: three that read the registry and the
// quarantine, and one that turns a SKILL.md the agent wrote into a
// quarantine candidate. None of them installs, enables, disables or removes
// a skill; a candidate becomes a skill only when the lawyer confirms it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "foundation/base/paths.h"
#include "foundation/db/database.h"
#include "models/host_tools/host_tools.h"

namespace qm::skills {

// What every skill tool holds for a run.
struct SkillToolScope {
    base::V5Paths paths;
    std::string data_space_id;
    std::shared_ptr<const db::V5Database> database;
};

// The largest SKILL.md a proposal takes, in UTF-8 bytes.
inline constexpr std::size_t kMaxProposedSkillBytes = 250'000;
// The archive a proposal hands to the local intake; its name is what marks a
// skill as written by the assistant.
inline constexpr std::string_view kAssistantArchiveName = "quillmark-assistant-authored.zip";

std::unique_ptr<host_tools::HostTool> list_installed_skills_tool(SkillToolScope scope);
std::unique_ptr<host_tools::HostTool> read_installed_skill_tool(SkillToolScope scope);
std::unique_ptr<host_tools::HostTool> list_skill_candidates_tool(SkillToolScope scope);
std::unique_ptr<host_tools::HostTool> propose_skill_candidate_tool(SkillToolScope scope);

// The four, in this order, each with its own copy of the scope.
host_tools::ToolSet skill_library_tools(const SkillToolScope& scope);

}  // namespace qm::skills
