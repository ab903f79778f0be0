// The checks a start frame and a direct start pass before they are written.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "models/agent_protocol/requests.h"

namespace qm::agent_protocol {

// The history and revision rules of a start (the run loop's own check).
struct StartRevisionInput {
    std::uint64_t session_revision = 0;
    std::vector<std::uint64_t> history_revisions;
    std::optional<std::uint64_t> input_revision;
    bool has_compaction_summary = false;
    std::uint64_t folded_through_revision = 0;
};
using StartRevisionCheck = std::expected<void, std::string> (*)(const StartRevisionInput&);

std::expected<void, std::string> check_start_operation(const PiStartRequest& request,
                                                       StartRevisionCheck check_revisions = nullptr);
struct LayeredRunFacts {
    std::string capability_snapshot_id;
    bool history_empty = true;
    bool has_compaction_summary = false;
};
std::expected<void, std::string> check_layered_input(const LayeredRunFacts& run, const PiLayeredInput& input);
std::expected<void, std::string> check_skill_bindings(const std::vector<PiFrozenSkill>& skills);
bool direct_start_history_has_invalid_role(const std::vector<PiDirectHistoryMessage>& history);
// The direct start's own checks, before it is written.
std::expected<void, std::string> check_direct_start_request(const PiDirectStartRequest& request);

}  // namespace qm::agent_protocol
