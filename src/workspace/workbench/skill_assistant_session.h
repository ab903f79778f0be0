// The skill library's assistant chat: one dedicated standalone workspace per
// data space (purpose "skill_assistant"), one conversation "技能库助手" in
// it and an active agent session bound to that conversation, found or
// created in one write transaction.
#pragma once

#include <expected>
#include <string>

#include "foundation/db/pool.h"

namespace qm::workbench {

inline constexpr std::string_view kSkillAssistantTitle = "技能库助手";

struct SkillAssistantSession {
    std::string workspace_id, session_id;
};

// Every failure rolls the transaction back and is logged by class only.
std::expected<SkillAssistantSession, std::string> ensure_skill_library_assistant_session(db::Pool& pool);

}  // namespace qm::workbench
