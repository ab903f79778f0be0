/*
 * Answers a request for one version's body from the local store, and asks teammates only when that
 * read finds nothing. The network path first gathers the membership, the team project linked to
 * the case, the verified roster, the known endpoints and the round keys, so a failure in one of
 * those is returned as an error. After that a peer's failure just moves the loop on. A body that
 * arrives must match the requested key, goes through ingest, and is then read back from the local
 * store, so the caller gets the same kind of view on both paths.
 */
#include "channels/team/team_artifact_fetch.h"

#include "foundation/base/diagnostic_log.h"
#include "channels/lan/addresses.h"
#include "channels/team/team_artifact_commands.h"
#include "channels/team/team_events.h"
#include "channels/team/team_roster.h"
#include "channels/team/team_store.h"
#include "foundation/core/json_codec.h"

namespace t = qm::collaboration::team;
using qm::core::json_field;
using qm::core::JsonFieldInfo;

// Binds view members to JSON keys. The strings are what readers of the JSON see: renaming a C++
// member leaves the output alone, while editing a string changes it.
template <>
struct qm::core::JsonRecord<t::TeamArtifactVersionView> {
    static constexpr std::string_view name = "TeamArtifactVersionView";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&t::TeamArtifactVersionView::team_artifact_id>("teamArtifactId"),
        json_field<&t::TeamArtifactVersionView::version_sha256>("versionSha256"),
        json_field<&t::TeamArtifactVersionView::title>("title"),
        json_field<&t::TeamArtifactVersionView::kind>("kind"),
        json_field<&t::TeamArtifactVersionView::body>("body"),
        json_field<&t::TeamArtifactVersionView::author_member_id>("authorMemberId"),
        json_field<&t::TeamArtifactVersionView::author_display_name>("authorDisplayName"),
        json_field<&t::TeamArtifactVersionView::author_removed>("authorRemoved"),
    };
};

namespace qm::collaboration::team {

namespace {
// Covers one exchange, not the whole fetch: five peers that time out add up to about ten seconds.
constexpr auto kPeerRequestTimeout = std::chrono::seconds(2);
}

std::string team_artifact_version_view_json(const TeamArtifactVersionView& view) {
    return core::encode_json_text(view);
}

std::expected<std::optional<TeamArtifactVersionView>, std::string> get_team_artifact_body(
    const TeamSyncDeps& deps, const PostTeamRequest& post, std::string_view local_case_id,
    const ArtifactVersionKey& key) {
    // Used for the first lookup and again after ingest. The author's member and device are part of
    // the lookup because the artifact id and hash alone do not name one author's row.
    auto read_local = [&] {
        return read_team_artifact_version(deps.database, local_case_id, key.team_artifact_id, key.version_sha256,
                                          key.author_member_id, key.author_device_id);
    };
    // Runs before the local read, so a body already stored here is not returned either when this
    // check fails.
    if (auto guard = resolve_case_team_project(deps.database, local_case_id); !guard)
        return std::unexpected(guard.error());
    auto local = read_local();
    // A read error and a found version both end here. Only a successful read with an empty
    // optional goes on to the network.
    if (!local || *local) return local;

    auto m = load_team_membership(deps.database);
    if (!m) return std::unexpected(m.error());
    if (!*m) return std::unexpected("尚未加入团队");
    const TeamMembership membership = **m;
    std::string team_project_id;
    {
        // The connection handle lives only in this block, so it is not held while peers are being
        // asked.
        auto conn = deps.database.acquire();
        if (!conn) return std::unexpected("读取团队项目关联失败: " + conn.error().text());
        auto link = load_team_project_link_for_case(**conn, membership.team_id, local_case_id);
        if (!link) return std::unexpected(link.error());
        if (!*link) return std::unexpected("这个尽调项目还没有分享到团队");
        team_project_id = (*link)->team_project_id;
    }
    auto roster = load_verified_team_roster(deps.database, membership);
    if (!roster) return std::unexpected(roster.error());
    if (!*roster) return std::unexpected("缺少团队名册");
    auto endpoints = list_team_peer_endpoints(deps.database, membership.team_id);
    if (!endpoints) return std::unexpected(endpoints.error());
    // Read once, before any teammate is asked: a key the vault cannot give
    // is this fetch's error, not a teammate that had nothing.
    TeamRoundKeys keys;
    if (auto loaded = load_team_round_keys(*deps.broker, membership, keys); !loaded)
        return std::unexpected(loaded.error());

    for (const auto& e : *endpoints) {
        // An endpoint row alone is not enough: the device must also be in the verified roster.
        // This computer's own endpoint is skipped, since its store was already read.
        if (e.device_id == membership.local_device_id || !find_team_member_device(**roster, e.device_id)) continue;
        const TeamPeer peer{e.device_id, e.ip + ":" + std::to_string(e.port)};
        if (!lan::parse_socket_address(peer.address)) continue;
        auto reply = exchange_team_message(deps, membership, peer,
                                           ArtifactBodyPull{team_project_id, key.team_artifact_id, key.version_sha256,
                                                            key.author_member_id, key.author_device_id, ""},
                                           kPeerRequestTimeout, post, &keys);
        if (!reply) continue;
        // The reply can hold other message types; anything but a body counts as this peer having
        // nothing.
        const auto* got = std::get_if<ArtifactBody>(&*reply);
        if (!got) continue;
        const ArtifactVersionHeader& h = got->header;
        // All five ids must echo the request, so a reply about another version or another author's
        // copy is not ingested under this fetch.
        if (h.team_project_id != team_project_id || h.team_artifact_id != key.team_artifact_id ||
            h.version_sha256 != key.version_sha256 || h.author_member_id != key.author_member_id ||
            h.author_device_id != key.author_device_id || std::ssize(got->body) > kArtifactBodyMaxBytes) {
            // Logged under the requested ids, because the header's own ids are the ones that may
            // have failed to match.
            record_artifact_rejection(deps.database.pool(), membership.team_id, team_project_id,
                                      key.team_artifact_id, key.version_sha256);
            continue;
        }
        auto stored = ingest_remote_artifact_version(deps.database.pool(), **roster, e.device_id, h, got->body);
        if (!stored) {
            base::append_diagnostic_log_line("[team-artifacts] ingest body failed: " + stored.error());
            continue;
        }
        // "Unchanged" also ends the search, as the version can have reached the store since the
        // first read. Other outcomes go on to the next peer.
        if (*stored == ArtifactIngestOutcome::stored || *stored == ArtifactIngestOutcome::unchanged)
            return read_local();
    }
    // An empty optional is a normal result, not an error. It is also what comes back when the
    // endpoint list is empty.
    return std::optional<TeamArtifactVersionView>();
}

}  // namespace qm::collaboration::team
