// The legal skills of a turn: which frozen skills a turn may read, their
// catalog in the run's prompt, and the check of the run's ledger binding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_run/run_loop.h"
#include "foundation/db/database.h"
#include "runs/live_session/live_session.h"
#include "runs/live_session/run_request.h"

namespace qm::live_session {

// The skills closed for a turn: by case scope, scenario (0 litigation,
// 1 criminal, 2 enforcement, 3 diligence, 4 consultation) and hearing binding.
std::vector<std::string> closed_turn_skills(bool case_scope, std::optional<std::uint8_t> scenario, bool hearing_bound);
// The frozen skills without the closed ones; unreadable facts close more.
std::vector<FrozenLegalSkill> gate_turn_skills(const db::V5Database& database, std::string_view data_space_id,
                                               std::string_view session_id, const std::optional<std::string>& case_id,
                                               std::vector<FrozenLegalSkill> skills);
std::expected<FrozenLegalSkill, std::string> find_frozen_legal_skill(const std::vector<FrozenLegalSkill>& skills,
                                                                     std::string_view name);
std::expected<std::string, std::string> render_legal_skill_catalog(const std::vector<FrozenLegalSkill>& skills,
                                                                   const std::optional<std::string>& requested);
struct LegalSkillCatalogResult {
    enum class Status { HostWriteRows, Appended, Skipped };
    Status status = Status::Skipped;
    std::size_t count = 0;
    std::vector<FrozenLegalSkill> rows;  // host-write rows only
};
// Installs `read_legal_skill` over the skills and appends the catalog to
// the run's prompt.
LiveResult<LegalSkillCatalogResult> append_legal_skill_catalog(bool host_write, const std::vector<FrozenLegalSkill>& skills,
                                                               const std::optional<std::string>& requested,
                                                               agent_run::PiRunRequest& run);
LiveResult<void> check_run_ledger_binding(const PreparedRunEpoch& plan, const PreparedRunBinding& binding);

}  // namespace qm::live_session
