// Exchanging a project's artifact versions between two members: the
// cursors a puller sends, the index of signed headers a responder answers
// (round-robin over author streams, bounded in count and bytes), the body
// of one version, and the puller's rounds that store the headers without
// their bodies.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/team/team_artifacts.h"
#include "channels/team/team_messages.h"
#include "channels/team/team_pull.h"
#include "channels/team/team_roster.h"
#include "foundation/db/database.h"

namespace qm::collaboration::team {

// The most bytes of an index's signed text a puller takes.
inline constexpr std::size_t kArtifactIndexDigestMaxBytes = 262'272;
inline constexpr std::size_t kArtifactIndexPullMaxBytes = 1'048'576;
inline constexpr int kArtifactIndexPullRoundsPerProject = 10;
inline constexpr std::string_view kArtifactIndexSyncFailed = "团队成果索引同步失败";
inline constexpr std::string_view kNoArtifactBody = "没有这份成果正文";

// The highest sequence held per author stream of the project, by author
// member then device.
std::expected<std::vector<ArtifactIndexCursor>, std::string> load_artifact_index_cursors(
    db::Pool& pool, std::string_view team_id, std::string_view team_project_id);

// The signed texts of the pulls and of their answers.
std::string artifact_index_pull_digest(std::string_view team_project_id,
                                       const std::vector<ArtifactIndexCursor>& cursors);
// Compact JSON of {"hasMore", "headers"}, every object's keys in byte order.
std::string artifact_index_text(const std::vector<ArtifactVersionHeader>& headers, bool has_more);
std::string artifact_index_digest(std::string_view team_project_id, const std::vector<ArtifactVersionHeader>& headers,
                                  bool has_more);
std::string artifact_body_pull_text(const ArtifactBodyPull& pull);
std::string artifact_body_digest(const ArtifactVersionHeader& header, std::string_view body);

struct ArtifactServeRefusal {
    int status = 400;
    std::string text;
};

// Both answers go only to a device of the roster whose member may see the
// project as the project commands decide (a listed member, or anyone of
// the roster while the project has no member list); any other is refused
// 403 "不在该团队项目的成员名单中", as a project not held here is refused
// 403 "未关联该团队项目".
inline constexpr std::string_view kNotOnArtifactProject = "不在该团队项目的成员名单中";

// The responder's index of versions the requester lacks. Versions of
// material documents are never offered.
std::expected<ArtifactIndex, ArtifactServeRefusal> serve_artifact_index_pull(db::Pool& pool, std::string_view team_id,
                                                                            const TeamRoster& roster,
                                                                            std::string_view sender_device_id,
                                                                            const ArtifactIndexPull& pull);
// One version with its body (or a same-fingerprint body held here): 404
// "没有这份成果正文" without one, 413 for a body past 1 MiB.
std::expected<ArtifactBody, ArtifactServeRefusal> serve_artifact_body_pull(db::Pool& pool, std::string_view team_id,
                                                                          const TeamRoster& roster,
                                                                          std::string_view sender_device_id,
                                                                          const ArtifactBodyPull& pull);

// What asking the peer gave: the index, or the logged reason with the
// message reported for the project (none for transport failures).
struct ArtifactAskFailure {
    std::string reason;
    std::optional<std::string> reported;
};
using AskArtifactIndex = std::function<std::expected<ArtifactIndex, ArtifactAskFailure>(
    const std::vector<ArtifactIndexCursor>& after, std::chrono::milliseconds time_limit)>;

// One exchange's pull of a project's artifact headers from one peer, at
// most ten rounds and never past the deadline: the message to report for
// the project, if any.
std::optional<std::string> pull_team_project_artifacts(db::Pool& pool, const TeamRoster& roster,
                                                       std::string_view peer_device_id,
                                                       std::string_view team_project_id,
                                                       std::chrono::steady_clock::time_point deadline,
                                                       const AskArtifactIndex& ask);

// Hands the current body of every shared, non-blank, non-material document
// of the team to the publish; a body already published is recognised
// there. Failures are logged only.
void publish_pending_team_artifacts(db::Pool& pool);

}  // namespace qm::collaboration::team
