// The legal skills of a run: `read_legal_skill` over the run's frozen set.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "models/host_tools/host_tools.h"

namespace qm::kb_tools {

// One skill of the set frozen for a run.
struct FrozenSkillEntry {
    std::string name, version, content_sha256, instructions;
};
// `read_legal_skill` over the run's frozen set, in the set's order.
std::unique_ptr<host_tools::HostTool> read_legal_skill_tool(std::vector<FrozenSkillEntry> frozen_set);

}  // namespace qm::kb_tools
