/*
 * Creates, edits and ends this installation's membership of a team, which lives partly in the
 * database (membership, roster, presence) and partly in the secret vault (identity, group and
 * pairwise keys). Database rows hold vault handles and revisions, so the order in which the two
 * stores change matters in both directions. A leader's changes are made here and signed with its
 * own key. A member's changes go as a message to the leader's device, which is looked up in the
 * verified roster and then in the stored peer endpoints. Failures come back as error text through
 * std::expected.
 */
#include "channels/team/team_membership_ops.h"

#include <sodium.h>

#include "foundation/base/diagnostic_log.h"
#include "channels/team/team_crypto.h"
#include "channels/team/team_records.h"
#include "foundation/core/encoding.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"

namespace qm::collaboration::team {

namespace {

// The key references of the team's pairwise keys go first, then their
// vault entries; a failure to read or delete the rows touches no entry.
std::expected<void, std::string> remove_team_pairwise_secrets(const TeamSyncDeps& deps, std::string_view team_id) {
    // The list is taken while the rows still exist: once the DELETE has run, the table no longer
    // tells which vault entries belonged to the team.
    auto refs = list_team_pairwise_key_refs(deps.database, team_id);
    if (!refs) return std::unexpected(refs.error());
    auto conn = deps.database.acquire();
    if (!conn) return std::unexpected("清理成对密钥失败: " + conn.error().text());
    if (auto done = (**conn).execute("DELETE FROM premium_team_pairwise WHERE team_id = ?1", team_id); !done)
        return std::unexpected("清理成对密钥失败: " + done.error().text());
    for (const auto& ref : *refs) delete_team_secret(*deps.broker, ref.handle, ref.revision);
    return {};
}

// Every trace of the team here: keys, then all team rows in one
// transaction.
std::expected<void, std::string> clear_local_team(const TeamSyncDeps& deps, const TeamMembership& m) {
    (void)remove_team_pairwise_secrets(deps, m.team_id);
    // A failure with the pairwise keys is dropped above, so the identity key, the group key and
    // the rows still go. The purge alone decides the result.
    delete_team_secret(*deps.broker, m.identity_handle, m.identity_revision);
    delete_team_secret(*deps.broker, m.group_key_handle, m.group_key_revision);
    return purge_team_local_state(deps.database, m.team_id);
}

}  // namespace

// Two lookups joined by device id: the roster says which device is the leader's, the endpoint list
// says where it was reached. The caller supplies two of the error texts because the same gap means
// different things to someone leaving and someone editing a profile.
std::expected<TeamPeer, std::string> team_leader_peer(const TeamSyncDeps& deps, const TeamMembership& m,
                                                      std::string_view offline_text, std::string_view no_roster_text) {
    auto roster = load_verified_team_roster(deps.database, m);
    if (!roster) return std::unexpected(roster.error());
    if (!*roster) return std::unexpected(log_team_error(no_roster_text));
    const TeamRosterMember* leader = team_roster_leader(**roster);
    // The empty check must come before front(), which is undefined on an empty vector. Only the
    // leader's first listed device is tried.
    if (!leader || leader->devices.empty()) return std::unexpected(log_team_error("名册中找不到团队长设备"));
    const std::string& leader_device = leader->devices.front().device_id;
    auto endpoints = list_team_peer_endpoints(deps.database, m.team_id);
    if (!endpoints) return std::unexpected(endpoints.error());
    const TeamPeerEndpoint* endpoint = nullptr;
    // There is no break, so if the device appears more than once the last entry in the list wins.
    for (const auto& e : *endpoints)
        if (e.device_id == leader_device) endpoint = &e;
    if (!endpoint) return std::unexpected(log_team_error(std::string(offline_text)));
    const std::string address = endpoint->ip + ":" + std::to_string(endpoint->port);
    if (!is_team_lan_address(address, false)) return std::unexpected(log_team_error("团队长地址无效"));
    return TeamPeer{leader_device, address};
}

// The order is notice, stop, clean up. The notice needs the membership and its keys, so nothing is
// removed until the leader has answered or the attempt has failed.
std::expected<void, std::string> leave_team(const TeamSyncDeps& deps, const PostTeamRequest& post,
                                            const std::function<void()>& stop_channel) {
    auto loaded = load_team_membership(deps.database);
    // Two layers are tested: the outer one is a failed read, the inner one is a successful read
    // that found no membership.
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) return std::unexpected(log_team_error("尚未加入团队"));
    TeamMembership m = **loaded;
    auto roster = load_verified_team_roster(deps.database, m);
    if (!roster) return std::unexpected(roster.error());
    if (m.role == TeamRole::leader) {
        // The count includes the leader, so 1 member passes and 2 is the first size refused. A
        // leader without a stored roster counts as alone.
        if (*roster && (*roster)->members.size() >= 2)
            return std::unexpected(log_team_error("请先移出其他成员，再退出团队"));
        // An empty std::function throws when called, so a caller with no channel to stop may pass
        // none.
        if (stop_channel) stop_channel();
        return clear_local_team(deps, m);
    }
    // The lambda runs at once and folds lookup, sending and the leader's answer into one result: a
    // value means the leader is done with this member, an error means the departure is still owed.
    auto notice = [&]() -> std::expected<void, std::string> {
        auto leader = team_leader_peer(deps, m, "团队长当前不在线");
        if (!leader) return std::unexpected(leader.error());
        auto reply = send_team_message(deps, m, *leader, LeaveNotice{m.local_member_id, ""}, kLeaveNoticeTimeLimit,
                                       post);
        if (!reply) return std::unexpected(log_team_error(reply.error()));
        if (reply->status == 200) return {};
        const std::string text = log_team_error(team_reply_error_text(*reply));
        // A device the leader has removed already can open nothing there:
        // that refusal is the end of the membership, not a reason to stay
        // "leave_pending" for good. Any other refusal leaves it pending.
        if (is_not_in_roster_refusal(reply->status, text)) return {};
        return std::unexpected(text);
    }();
    // The channel stops on both outcomes, before the keys and rows go or the pending state is
    // saved.
    if (stop_channel) stop_channel();
    if (notice) return clear_local_team(deps, m);
    // This function does not look at the state on entry, so a later call sends the notice again
    // and can then complete the removal. The call returns the result of the save, not the text of
    // the failed notice.
    m.lifecycle_state = "leave_pending";
    return save_team_membership(deps.database, m);
}

std::expected<void, std::string> create_team(const TeamSyncDeps& deps, std::string_view installation_id,
                                             std::string_view team_name, std::string_view display_name,
                                             std::string_view color) {
    // The membership and the three inputs are checked before any key is made, so a refusal here
    // leaves nothing behind in the vault or the database.
    auto existing = load_team_membership(deps.database);
    if (!existing) return std::unexpected(existing.error());
    if (*existing) return std::unexpected(log_team_error("已经在一个团队中"));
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
    // Zeroes the referenced string when the scope ends, on early returns too. It holds a
    // reference, so it must be declared after the string it wipes: locals are destroyed in reverse
    // order, and the string is then still alive.
    struct Wipe {
        std::string& s;
        ~Wipe() { sodium_memzero(s.data(), s.size()); }
    } wipe_identity{identity->pkcs8};
    const std::string pub = core::hex_encode(key_view(identity->public_key));
    auto group_key = team_random_bytes(32);
    if (!group_key) return std::unexpected(std::string("团队随机数生成失败"));
    Wipe wipe_group{*group_key};
    // Held until the function returns, so code that takes this lock exclusively cannot run between
    // the vault writes and the saving of the rows that name their handles.
    std::shared_lock refs(team_key_refs_lock());
    auto identity_ref = store_team_secret(*deps.broker, team_id, kIdentityKeyKind, identity->pkcs8,
                                          credentials::CredentialKind::sync_key);
    if (!identity_ref) return std::unexpected(identity_ref.error());
    auto group_ref = store_team_secret(*deps.broker, team_id, kGroupKeyKind, *group_key,
                                       credentials::CredentialKind::sync_key);
    if (!group_ref) return std::unexpected(group_ref.error());

    // One timestamp serves the device entry, the roster and the presence row, so the three agree
    // exactly.
    const std::string now = core::now_rfc3339();
    TeamRoster roster;
    roster.protocol_version = kTeamRosterProtocolVersion;
    roster.team_id = team_id;
    roster.team_name = *name;
    roster.seq = 1;
    roster.leader_pubkey = pub;
    // The sole member's device key is the same key as leader_pubkey, and its private half signs
    // the roster just below. The three must stay one key pair.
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
    // The membership is saved only if the device identity was, and the single check below covers
    // both steps.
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
    if (!*loaded) return std::unexpected(log_team_error("尚未加入团队"));
    TeamMembership m = **loaded;
    if (m.role == TeamRole::leader) {
        // The roster is issued first; the membership row takes the new name and colour only once
        // that has succeeded, so a refused edit leaves it as it was.
        if (auto issued = update_roster_profile(deps, m, m.local_member_id, display_name, color); !issued)
            return issued;
        // The dereferences take for granted that the step above has refused any name or colour
        // that does not validate.
        m.display_name = *validate_display_name(display_name);
        m.color = *normalize_team_color(color);
        return save_team_membership(deps.database, m);
    }
    // Without a roster there is no leader to ask either.
    auto leader = team_leader_peer(deps, m, "团队长当前不在线，改名册需要团队长在线", "名册中找不到团队长设备");
    if (!leader) return std::unexpected(leader.error());
    // Name and colour go out as the user gave them, with the signature field still empty. This
    // function saves nothing itself on the member's side, and success means only that the exchange
    // with the leader succeeded.
    auto answered = exchange_team_message(deps, m, *leader,
                                          ProfilePatch{m.local_member_id, std::string(display_name),
                                                       std::string(color), ""},
                                          std::chrono::seconds(5), post);
    if (!answered) return std::unexpected(log_team_error(answered.error()));
    return {};
}

}  // namespace qm::collaboration::team
