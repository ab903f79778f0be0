// The review gate of a team project: its mode ("self" lets every version
// through, "peer" only the versions the project owner approved), the owner's
// reviews of single artifact versions, and how both are rebuilt from the
// signed review events of the team log, so that every installation ends
// with the same rows whatever order the events arrive in.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "channels/team/team_project_access.h"
#include "channels/team/team_store.h"
#include "foundation/db/database.h"

namespace qm::collaboration::team {

struct ProjectReviewModeRow {
    std::string review_mode;
    std::int64_t owner_seq = 1;
    std::string source_device_id;
    std::int64_t source_device_seq = 1;
    bool operator==(const ProjectReviewModeRow&) const = default;
};

struct ArtifactReviewRow {
    std::string state;
    std::string reviewer_member_id;
    std::string reviewed_at;
    std::string source_device_id;
    std::int64_t owner_seq = 1;
    std::int64_t source_device_seq = 1;
    std::optional<std::string> note;
    bool operator==(const ArtifactReviewRow&) const = default;
};

std::expected<std::optional<ProjectReviewModeRow>, std::string> load_project_review_mode_row(
    db::Connection& conn, std::string_view team_id, std::string_view team_project_id);
// The stored mode; "self" without a row or with a blank one.
std::expected<std::string, std::string> load_project_review_mode(db::Connection& conn, std::string_view team_id,
                                                                 std::string_view team_project_id);
std::expected<void, std::string> upsert_project_review_mode(db::Connection& conn, std::string_view team_id,
                                                            std::string_view team_project_id, std::string_view mode,
                                                            std::int64_t owner_seq, std::string_view set_by_member_id,
                                                            std::string_view source_device_id,
                                                            std::int64_t source_device_seq,
                                                            std::string_view updated_at);

// Takes back the mode set under owner version `owner_seq` and later (a
// corrected hand-over gave that number to another owner): the mode row goes
// back to `carried_previous`, the mode the first undone mode event says it
// replaced, when it says one; else to the newest mode this computer kept of
// an earlier owner version, or to the initial "self". A row from before
// `owner_seq` stays as it is. Then the mode events of the version before
// `owner_seq` held here count again against the row: one that came after
// the version had moved on to the undone one was left out on arrival.
std::expected<void, std::string> restore_review_mode_before(db::Connection& conn, std::string_view team_id,
                                                            std::string_view team_project_id, std::int64_t owner_seq,
                                                            std::string_view fallback_owner,
                                                            const std::optional<std::string>& carried_previous);

// The previous mode carried by the first mode event that the owners of a
// line of versions (owner number to member) made under their own numbers:
// lowest number first, then device id and device number. None when that
// event carries none, or the line set no mode.
std::expected<std::optional<std::string>, std::string> previous_mode_of_first_change(
    db::Connection& conn, std::string_view team_id, std::string_view team_project_id,
    const std::map<std::int64_t, std::string>& owners);

std::expected<std::optional<ArtifactReviewRow>, std::string> load_artifact_review_row(
    db::Connection& conn, std::string_view team_id, std::string_view team_project_id,
    std::string_view team_artifact_id, std::string_view version_sha256);
struct ArtifactReviewWrite {
    std::string team_id;
    std::string team_project_id;
    std::string team_artifact_id;
    std::string version_sha256;
    std::string state;
    std::string reviewer_member_id;
    std::string reviewed_at;
    std::int64_t owner_seq = 1;
    std::string source_device_id;
    std::int64_t source_device_seq = 1;
    std::optional<std::string> note;
};
std::expected<void, std::string> upsert_artifact_review(db::Connection& conn, const ArtifactReviewWrite& row);

// "尚未加入团队", or "当前不在有效团队中" for a membership that is not active.
std::expected<TeamMembership, std::string> require_active_team_membership(db::Connection& conn);
// Trimmed, exactly "self" or "peer"; "复核模式无效".
std::expected<std::string, std::string> parse_review_mode(std::string_view text);
// The project's current owner version when this member holds it, else the
// caller's refusal text.
std::expected<ProjectOwnerVersion, std::string> require_project_owner(db::Connection& conn,
                                                                      const TeamMembership& membership,
                                                                      std::string_view team_project_id,
                                                                      std::string_view fallback_owner,
                                                                      std::string_view refusal);
// The owner under owner version `owner_seq`; none when that version is not
// recorded here.
std::expected<std::optional<std::string>, std::string> project_owner_at_seq(db::Connection& conn,
                                                                            std::string_view team_id,
                                                                            std::string_view team_project_id,
                                                                            std::int64_t owner_seq,
                                                                            std::string_view fallback_owner);

// The number the next event of this member's device gets: the allocator's
// next number, or one past the highest stored when it has none yet.
std::expected<std::int64_t, std::string> next_team_event_device_seq(db::Connection& conn, std::string_view team_id,
                                                                    std::string_view member_id,
                                                                    std::string_view device_id);

// Which of two decisions stands: the higher owner version, then the device
// whose id sorts first (bytewise), then that device's later number.
struct ReviewDecisionOrder {
    std::int64_t owner_seq = 1;
    std::string device_id;
    std::int64_t device_seq = 1;
};
bool review_decision_precedes(const ReviewDecisionOrder& a, const ReviewDecisionOrder& b);

// Applies one stored team event to the mode and review rows; events of
// other types, and events whose owner version or artifact version is not
// here yet, change nothing (a later replay applies them).
std::expected<void, std::string> apply_team_review_event(db::Connection& conn, std::string_view team_id,
                                                         std::string_view author_member_id,
                                                         std::string_view device_id, std::int64_t device_seq,
                                                         std::string_view team_project_id,
                                                         std::string_view event_type, std::string_view object_key);
// The project's review events made under owner version `owner_seq`, in a
// fixed order (device, number, member).
std::expected<void, std::string> replay_project_review_events(db::Connection& conn, std::string_view team_id,
                                                              std::string_view team_project_id,
                                                              std::int64_t owner_seq);
// Every owner version of the project, from 1 up to the current one.
std::expected<void, std::string> replay_team_review_events(db::Connection& conn, std::string_view team_id,
                                                           std::string_view team_project_id);
// The same on a connection of the pool.
std::expected<void, std::string> replay_team_review_events(db::Pool& pool, std::string_view team_id,
                                                           std::string_view team_project_id);

// The adopt gate of a version in a team project: "这一版还没经项目负责人复核"
// in mode "peer" for a version not approved.
std::expected<void, std::string> check_artifact_adopt_gate(db::Connection& conn, std::string_view team_id,
                                                           std::string_view team_project_id,
                                                           std::string_view team_artifact_id,
                                                           std::string_view version_sha256);

// --- commands ---

struct ArtifactReviewRequest {
    std::string project_id;  // the local diligence case
    std::string team_artifact_id;
    std::string version_sha256;
    bool approve = false;
    std::optional<std::string> note;
};
struct ArtifactReviewView {
    std::string team_artifact_id;
    std::string version_sha256;
    std::string state;
    std::string reviewer_member_id;
    std::string reviewed_at;
    std::optional<std::string> note;
    std::string review_mode;
};
std::string artifact_review_view_json(const ArtifactReviewView& view);
// The owner approves or sends back one version held here; the row at once,
// then the signed event for the team.
std::expected<ArtifactReviewView, std::string> review_team_artifact_version(const db::V5Database& database,
                                                                            const ArtifactReviewRequest& request);

struct ProjectReviewModeResult {
    std::string team_project_id;
    std::string review_mode;
    bool can_edit = true;
};
std::string project_review_mode_result_json(const ProjectReviewModeResult& result);
// The owner switches the project (a team project id, or a shared local
// case) between "self" and "peer".
std::expected<ProjectReviewModeResult, std::string> set_project_review_mode(const db::V5Database& database,
                                                                            std::string_view project_id,
                                                                            std::string_view mode);

}  // namespace qm::collaboration::team
