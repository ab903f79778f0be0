// The artifact commands of a diligence project shared with the team: the
// sharing switch of one workbench document, the list of the versions held
// here, and the publish that follows a save of a shared document.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/team/team_artifacts.h"
#include "channels/team/team_store.h"
#include "foundation/base/coded_error.h"
#include "foundation/db/database.h"

namespace qm::collaboration::team {

// This member in its team, with the team project of the local case, once
// the project's guard let it through: "尚未加入团队", "这个尽调项目还没有分享到团队"
// or the guard's own text.
struct CaseTeamProject {
    TeamMembership membership;
    std::string team_project_id;
};
std::expected<CaseTeamProject, std::string> resolve_case_team_project(const db::V5Database& database,
                                                                      std::string_view local_case_id);
// The same with the failure's code: kTeamNotJoined, kTeamProjectNotShared,
// or kTeamProjectUnavailable for the guard's and the database's failures.
inline constexpr std::string_view kTeamNotJoined = "team_not_joined";
inline constexpr std::string_view kTeamProjectNotShared = "team_project_not_shared";
inline constexpr std::string_view kTeamProjectUnavailable = "team_project_unavailable";
std::expected<CaseTeamProject, base::CodedError> resolve_case_team_project_coded(const db::V5Database& database,
                                                                                 std::string_view local_case_id);

// Turns sharing of one document of the local project on or off. On, the
// document gets its artifact and its current body is published at once
// (unless blank); off keeps link and versions and stops publishing.
std::expected<TeamArtifactShareStatus, std::string> set_team_artifact_sharing(const db::V5Database& database,
                                                                              std::string_view project_id,
                                                                              std::string_view document_id,
                                                                              bool enabled);

struct TeamArtifactVersionRow {
    std::string team_artifact_id;
    std::string version_sha256;
    std::optional<std::string> parent_sha256;
    std::string title;
    std::string kind;
    std::int64_t byte_size = 0;
    std::string author_member_id;
    std::string author_device_id;
    std::string author_display_name;
    std::string author_color;
    bool author_removed = false;
    std::string authored_at;
    bool has_body = false;
    std::string origin;
    bool based_on_mine = false;
    bool forked = false;
    bool parent_cleared = false;
    std::optional<std::int64_t> char_delta;
    std::optional<std::int64_t> adopted_local_version;
    std::optional<std::string> review_state;
    std::optional<std::string> review_note;
    bool can_adopt = true;
    std::optional<std::string> adopt_block_reason;
};
struct TeamArtifactVersionList {
    std::string review_mode = "self";
    bool can_review = false;
    std::vector<TeamArtifactVersionRow> versions;
};
std::string team_artifact_version_list_json(const TeamArtifactVersionList& list);

// The adopt gate: "这一版还没经项目负责人复核" in mode "peer" for a version
// not approved; none otherwise.
std::optional<std::string> artifact_adopt_block_reason(std::string_view review_mode,
                                                       const std::optional<std::string>& review_state);

std::expected<TeamArtifactVersionList, std::string> list_team_artifact_versions(const db::V5Database& database,
                                                                                std::string_view project_id,
                                                                                std::string_view team_artifact_id);

// After a committed save: a document whose artifact link shares it is
// published once the saves have paused. Failures are logged only.
void schedule_publish_of_saved_document(const db::V5Database& database, std::string_view data_space_id,
                                        std::string_view document_id,
                                        CoalescedArtifactPublisher& publisher = process_artifact_publisher());

}  // namespace qm::collaboration::team
