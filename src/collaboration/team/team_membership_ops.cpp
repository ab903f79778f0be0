#include "collaboration/team/team_membership_ops.h"

#include <sodium.h>

#include "base/diagnostic_log.h"
#include "collaboration/team/team_crypto.h"
#include "core/encoding.h"
#include "core/ids.h"
#include "core/time.h"

namespace qm::collaboration::team {

namespace {

std::string logged(std::string text) {
    base::append_diagnostic_log_line("[team] error=" + text);
    return text;
}

}  // namespace

std::expected<void, std::string> create_team(const TeamSyncDeps& deps, std::string_view installation_id,
                                             std::string_view team_name, std::string_view display_name,
                                             std::string_view color) {
    auto existing = load_team_membership(deps.database);
    if (!existing) return std::unexpected(existing.error());
    if (*existing) return std::unexpected(logged("已经在一个团队中"));
    auto name = validate_team_name(team_name);
    if (!name) return std::unexpected(name.error());
    auto shown = validate_display_name(display_name);
    if (!shown) return std::unexpected(shown.error());
    auto colour = normalize_team_color(color);
    if (!colour) return std::unexpected(colour.error());

    const std::string team_id = core::new_uuid_v4();
    const std::string member_id = core::new_uuid_v4();
    const std::string device_id(installation_id);
    auto identity = generate_team_identity_key();
    if (!identity) return std::unexpected(identity.error());
    struct Wipe {
        std::string& s;
        ~Wipe() { sodium_memzero(s.data(), s.size()); }
    } wipe_identity{identity->pkcs8};
    const std::string pub = core::hex_encode(key_view(identity->public_key));
    auto group_key = team_random_bytes(32);
    if (!group_key) return std::unexpected(std::string("团队随机数生成失败"));
    Wipe wipe_group{*group_key};
    auto identity_ref = store_team_secret(*deps.broker, team_id, kIdentityKeyKind, identity->pkcs8,
                                          credentials::CredentialKind::sync_key);
    if (!identity_ref) return std::unexpected(identity_ref.error());
    auto group_ref = store_team_secret(*deps.broker, team_id, kGroupKeyKind, *group_key,
                                       credentials::CredentialKind::sync_key);
    if (!group_ref) return std::unexpected(group_ref.error());

    const std::string now = core::now_rfc3339();
    TeamRoster roster;
    roster.protocol_version = kTeamRosterProtocolVersion;
    roster.team_id = team_id;
    roster.team_name = *name;
    roster.seq = 1;
    roster.leader_pubkey = pub;
    roster.members = {{member_id, *shown, TeamRosterRole::leader, *colour, {{device_id, pub, now}}, std::nullopt, {}}};
    roster.updated_at = now;
    auto signed_roster = sign_team_roster(roster, identity->pkcs8, pub);
    if (!signed_roster) return std::unexpected(signed_roster.error());

    TeamMembership m;
    m.team_id = team_id;
    m.team_name = *name;
    m.local_member_id = member_id;
    m.local_device_id = device_id;
    m.role = TeamRole::leader;
    m.display_name = *shown;
    m.color = *colour;
    m.leader_pubkey_hex = pub;
    m.identity_handle = identity_ref->handle;
    m.identity_revision = identity_ref->revision;
    m.identity_pubkey_hex = pub;
    m.group_key_handle = group_ref->handle;
    m.group_key_revision = group_ref->revision;
    m.group_epoch = 1;
    m.lifecycle_state = "active";
    auto recorded = save_team_device_identity(deps.database, device_id, pub, *identity_ref);
    if (recorded) recorded = save_team_membership(deps.database, m);
    if (!recorded) {
        delete_team_secret(*deps.broker, identity_ref->handle, identity_ref->revision);
        return std::unexpected(recorded.error());
    }
    if (auto appended = append_team_roster_version(deps.database, *signed_roster, pub); !appended)
        return std::unexpected(appended.error());
    return touch_team_presence(deps.database, team_id, member_id, device_id, now);
}

std::expected<void, std::string> update_my_team_profile(const TeamSyncDeps& deps, std::string_view display_name,
                                                        std::string_view color, const PostTeamRequest& post) {
    auto loaded = load_team_membership(deps.database);
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) return std::unexpected(logged("尚未加入团队"));
    TeamMembership m = **loaded;
    if (m.role == TeamRole::leader) {
        if (auto issued = update_roster_profile(deps, m, m.local_member_id, display_name, color); !issued)
            return issued;
        m.display_name = *validate_display_name(display_name);
        m.color = *normalize_team_color(color);
        return save_team_membership(deps.database, m);
    }
    auto endpoints = list_team_peer_endpoints(deps.database, m.team_id);
    if (!endpoints) return std::unexpected(endpoints.error());
    auto roster = load_verified_team_roster(deps.database, m);
    if (!roster) return std::unexpected(roster.error());
    const TeamRosterMember* leader = *roster ? team_roster_leader(**roster) : nullptr;
    if (!leader || leader->devices.empty()) return std::unexpected(std::string("名册中找不到团队长设备"));
    const std::string& leader_device = leader->devices.front().device_id;
    const TeamPeerEndpoint* endpoint = nullptr;
    for (const auto& e : *endpoints)
        if (e.device_id == leader_device) endpoint = &e;
    if (!endpoint) return std::unexpected(std::string("团队长当前不在线，改名册需要团队长在线"));
    const std::string address = endpoint->ip + ":" + std::to_string(endpoint->port);
    if (!is_team_lan_address(address, false)) return std::unexpected(std::string("团队长地址无效"));
    auto answered = exchange_team_message(deps, m, TeamPeer{leader_device, address},
                                          ProfilePatch{m.local_member_id, std::string(display_name),
                                                       std::string(color), ""},
                                          std::chrono::seconds(5), post);
    if (!answered) return std::unexpected(logged(answered.error()));
    return {};
}

}  // namespace qm::collaboration::team
