// The body of one artifact version when the lawyer opens it: from this
// computer's store, or else from the first teammate that delivers it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "channels/team/team_artifact_adoption.h"
#include "channels/team/team_sync.h"

namespace qm::collaboration::team {

struct ArtifactVersionKey {
    std::string team_artifact_id;
    std::string version_sha256;
    std::string author_member_id;
    std::string author_device_id;
};

// None when neither this computer nor any reachable teammate holds it.
// Peers are asked one after another, 2 s each; what one peer does wrong
// only moves on to the next.
std::expected<std::optional<TeamArtifactVersionView>, std::string> get_team_artifact_body(
    const TeamSyncDeps& deps, const PostTeamRequest& post, std::string_view local_case_id,
    const ArtifactVersionKey& key);

std::string team_artifact_version_view_json(const TeamArtifactVersionView& view);

}  // namespace qm::collaboration::team
