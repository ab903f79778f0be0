// The step of a turn's run contract that stands for a part of the program
// built elsewhere: the skill library's frozen set read from its revision
// folders.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/agent_protocol/requests.h"
#include "foundation/base/paths.h"
#include "foundation/db/database.h"
#include "models/host_tools/host_tools.h"
#include "runs/live_session/run_request.h"
#include "runs/workbench_messages/workbench_messages.h"

namespace qm::run_contract {

// ---------------------------------------------------------------- skills

// The entries of the sealed skill set the run was prepared with, in the
// set's order, each read from its revision folder under the program's
// skill-revisions folder: the folder must be a plain child that is no link,
// its SKILL.md a plain file whose size and digest are those its inventory
// records, and the manifest's name the registry's. A sealed set without
// entries is an empty list; nothing is read then.
struct RunSkillSet {
    // What the bridge gates and offers through `read_legal_skill`.
    std::vector<live_session::FrozenLegalSkill> legal;
    // The same entries as the start frame carries them.
    std::vector<agent_protocol::PiFrozenSkill> frozen;
};
std::expected<RunSkillSet, std::string> resolve_run_skill_set(const db::V5Database& database, const base::V5Paths& paths,
                                                              std::string_view data_space_id,
                                                              std::string_view skill_set_snapshot_id);

// The instructions of the skill named `skill_id` in the run's frozen set, or
// the error that it is not there.
std::expected<std::string, std::string> read_case_skill_for_run(
    const std::vector<live_session::FrozenLegalSkill>& frozen_set, std::string_view skill_id);

}  // namespace qm::run_contract
