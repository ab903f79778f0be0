// Teammates' confirmations of checklist matches in a shared diligence
// project, and their adoption here: adopting confirms this computer's own
// candidate match of the same item for a material of the same content, as
// if the lawyer had confirmed it by hand. Only the decision travels.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/db/database.h"
#include "case/diligence/diligence.h"

namespace qm::collaboration::team {

// The name shown for a material path: its last component (either slash),
// else the whole path; whitespace collapsed, at most 80 characters.
std::string material_path_label(std::string_view path);

// The newest confirmation of one checklist item still open here.
struct TeamPeerConfirmation {
    std::string checklist_item_id;
    std::string object_key;
    std::string member_id;
    std::string display_name;
    std::string color;
    std::optional<std::string> material_sha256;
    std::optional<std::string> local_material_name;
    bool can_adopt = false;
    std::optional<std::string> adopt_block_reason;
    bool removed = false;
};
core::Json team_peer_confirmation_json(const TeamPeerConfirmation& c);

// Empty without a team or a linked team project; the project's guard, a
// missing roster ("缺少团队名册") or a failed read otherwise end it.
std::expected<std::vector<TeamPeerConfirmation>, std::string> list_team_peer_confirmations(
    const db::V5Database& database, std::string_view project_id);

// This computer's candidate match of the item for a material of that
// content: the most recently updated one.
struct LocalCandidateMatch {
    std::string match_id;
    std::int64_t revision = 0;
    std::string source_path;
};
std::expected<std::optional<LocalCandidateMatch>, std::string> find_local_candidate_match(
    db::Connection& conn, std::string_view data_space_id, std::string_view case_id, std::string_view checklist_item_id,
    std::string_view material_sha256);

// Confirms the local candidate of one listed confirmation through the
// ordinary match review (which announces it to the team in turn).
std::expected<diligence::DiligenceChecklistMatch, std::string> adopt_team_peer_confirmation(
    const db::V5Database& database, std::string_view project_id, std::string_view principal_id,
    const TeamPeerConfirmation& confirmation);

// The two commands: one item by its checklist item id, or every listed one.
std::expected<diligence::DiligenceChecklistMatch, std::string> adopt_peer_confirmation(
    const db::V5Database& database, std::string_view project_id, std::string_view checklist_item_id);

struct TeamAdoptSkipped {
    std::string checklist_item_id;
    std::string reason;
};
struct TeamAdoptAllResult {
    std::int64_t adopted = 0;
    std::vector<TeamAdoptSkipped> skipped;
};
core::Json team_adopt_all_result_json(const TeamAdoptAllResult& r);
std::expected<TeamAdoptAllResult, std::string> adopt_all_peer_confirmations(const db::V5Database& database,
                                                                           std::string_view project_id);

}  // namespace qm::collaboration::team
