#include "channels/team/team_rotation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "foundation/base/diagnostic_log.h"
#include "channels/team/team_crypto.h"
#include "channels/team/team_lan_test_support.h"
#include "channels/team/team_messages.h"
#include "channels/team/team_records.h"
#include "channels/team/team_roster.h"
#include "channels/team/team_status.h"

namespace qm::collaboration::team {
namespace {

using testing::kill_here;
using testing::killed_while;
using testing::Node;
using testing::TeamOnLan;

std::string group_key_of(Node& n) {
    const TeamMembership m = n.membership();
    return load_team_secret(*n.in.broker, m.group_key_handle, m.group_key_revision, kGroupKeyKind).value();
}

std::string pairwise_key_of(Node& n, const std::string& peer) {
    auto ref = load_team_pairwise_key_ref(n.in.db(), n.membership().team_id, peer).value().value();
    return load_team_secret(*n.in.broker, ref.handle, ref.revision, kPairwiseKeyKind).value();
}

Ed25519SignedRoster latest_roster(Node& n) {
    return load_latest_team_roster(n.in.db(), n.membership().team_id).value().value();
}

// L, M1 and M2 joined, each listening and known to the leader.
struct ThreeMembers : TeamOnLan {
    Node m1{lan, "10.77.0.2"}, m2{lan, "10.77.0.3"};
    ThreeMembers() {
        join_and_meet(m1);
        join_and_meet(m2);
    }
};

TEST(TeamKick, AMemberAwayGetsTheNewKeyInTheLeadersNextRoundAndTheRemovedOneIsShutOut) {
    ThreeMembers t;
    const std::string m2_member = t.m2.membership().local_member_id;
    const std::string old_key = group_key_of(t.l);
    t.m1.stop();

    auto delivered = remove_team_member(t.l.deps(), m2_member, t.l.post());
    ASSERT_TRUE(delivered) << delivered.error();
    EXPECT_EQ(*delivered, 0u);
    auto status = load_team_runtime_status(t.l.in.db()).value();
    EXPECT_EQ(status.rotation_pending, 1u);
    EXPECT_EQ(status.members.size(), 2u);
    EXPECT_EQ(t.l.membership().group_epoch, 2);
    EXPECT_NE(group_key_of(t.l), old_key);
    EXPECT_EQ(t.l.in.scalar("SELECT target_device_id FROM premium_team_pending_rotation"), t.m1.device_id);
    // Nothing of M2's device is left on the leader but its presence.
    for (const std::string table : {"premium_team_pairwise", "premium_team_peer_endpoints"})
        EXPECT_EQ(t.l.in.scalar("SELECT count(*) FROM " + table + " WHERE " +
                                (table == "premium_team_pairwise" ? "peer_device_id" : "device_id") + " = '" +
                                t.m2.device_id + "'"),
                  "0")
            << table;
    EXPECT_EQ(t.l.in.scalar("SELECT count(*) FROM premium_team_seen_seq WHERE key_domain = 'p:" + t.m2.device_id +
                            "'"),
              "0");

    // M1 back: the leader's round delivers the key it missed.
    ASSERT_TRUE(t.m1.start());
    auto round = t.l.round();
    ASSERT_TRUE(round) << round.error();
    EXPECT_EQ(load_team_runtime_status(t.l.in.db())->rotation_pending, 0u);
    EXPECT_EQ(t.m1.membership().group_epoch, 2);
    EXPECT_EQ(group_key_of(t.m1), group_key_of(t.l));
    EXPECT_EQ(load_verified_team_roster(t.m1.in.db(), t.m1.membership()).value().value().members.size(), 2u);
    auto again = t.m1.round();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->reached, 1);

    // M2 is no longer in the leader's roster: the leader refuses it as such,
    // and M2's round says it was removed.
    auto shut_out = t.m2.round();
    ASSERT_TRUE(shut_out) << shut_out.error();
    EXPECT_EQ(shut_out->reached, 0);
    EXPECT_EQ(shut_out->unreached, 1);
    EXPECT_EQ(shut_out->refused_as_removed, 1);
    EXPECT_EQ(team_sync_summary(*shut_out), kRemovedFromTeam);
}

// What a round says it reached: every teammate, some of them, none, or no
// teammate device to try.
TEST(TeamSyncSummary, SaysHowManyTeammatesWereReached) {
    ThreeMembers t;
    auto both = t.l.round();
    ASSERT_TRUE(both) << both.error();
    EXPECT_EQ(team_sync_summary(*both), "已同步 2 台设备");
    t.m1.stop();
    auto one = t.l.round();
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(team_sync_summary(*one), "已同步 1 台设备，1 台未连上");
    t.m2.stop();
    auto none = t.l.round();
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(none->reached, 0);
    EXPECT_EQ(team_sync_summary(*none), "已同步 0 台设备，2 台未连上");
    EXPECT_EQ(team_sync_summary({}), kNoTeamDeviceToSync);
}

// Who is shown as whom on one computer: its own name and colour, and each
// member's entry, by member id.
struct Shown {
    std::string own_name, own_color;
    std::map<std::string, std::string> members;  // id -> "name color"
};
Shown shown_on(Node& n) {
    const TeamStatus s = load_team_runtime_status(n.in.db()).value();
    Shown out{s.local_display_name.value_or("?"), s.local_color.value_or("?"), {}};
    for (const auto& m : s.members) out.members[m.member_id] = m.display_name + " " + m.color;
    return out;
}

TEST(TeamProfile, AMembersNewNameAndColourReachEveryComputerAndItsOwnMembership) {
    ThreeMembers t;
    const std::string m1_id = t.m1.membership().local_member_id;
    ASSERT_TRUE(update_my_team_profile(t.m1.deps(), "李主办", "#dc2626", t.m1.post()));
    // Right after the patch M1 still shows what it joined with.
    EXPECT_EQ(shown_on(t.m1).own_name, "李律师");
    EXPECT_EQ(shown_on(t.l).members[m1_id], "李主办 #DC2626");

    for (Node* n : {&t.m1, &t.m2}) {
        auto round = n->round();
        ASSERT_TRUE(round) << round.error();
    }
    for (Node* n : {&t.l, &t.m1, &t.m2}) EXPECT_EQ(shown_on(*n).members[m1_id], "李主办 #DC2626") << n->ip;
    const Shown m1 = shown_on(t.m1);
    EXPECT_EQ(m1.own_name + " " + m1.own_color, "李主办 #DC2626");
    EXPECT_EQ(t.m1.membership().display_name, "李主办");
    EXPECT_EQ(t.m1.membership().role, TeamRole::member);
    // M2's own entry did not change.
    EXPECT_EQ(shown_on(t.m2).own_name + " " + shown_on(t.m2).own_color, "李律师 #16A34A");
}

TEST(TeamProfile, ARotationCarriesTheNewEntryAndALateAcceptanceKeepsTheNewKey) {
    ThreeMembers t;
    const TeamMembership before = t.m2.membership();
    // M2 renames itself and is away before any round; M1 is removed.
    ASSERT_TRUE(update_my_team_profile(t.m2.deps(), "王律师", "#0891B2", t.m2.post()));
    t.m2.stop();
    ASSERT_TRUE(remove_team_member(t.l.deps(), t.m1.membership().local_member_id, t.l.post()));
    ASSERT_TRUE(t.m2.start());
    ASSERT_EQ(deliver_pending_team_rotations(t.l.deps(), t.l.post()).value(), 1u);
    TeamMembership now = t.m2.membership();
    EXPECT_EQ(now.group_epoch, 2);
    EXPECT_EQ(now.display_name + " " + now.color, "王律师 #0891B2");

    // A newer roster accepted on the row as it was read before the rotation
    // follows the entry and keeps the key the rotation brought.
    ASSERT_TRUE(update_my_team_profile(t.m2.deps(), "王主办", "#0891B2", t.m2.post()));
    auto accepted = accept_team_roster(t.m2.in.db(), before, latest_roster(t.l));
    ASSERT_TRUE(accepted) << accepted.error();
    now = t.m2.membership();
    EXPECT_EQ(now.display_name, "王主办");
    EXPECT_EQ(now.group_epoch, 2);
    EXPECT_EQ(group_key_of(t.m2), group_key_of(t.l));
}

TEST(TeamKick, Refusals) {
    ThreeMembers t;
    const std::string l_member = t.l.membership().local_member_id;
    const std::string m1_member = t.m1.membership().local_member_id;
    struct Case {
        Node* node;
        std::string member;
        std::string_view message;
    };
    const Case cases[] = {
        {&t.m1, "anyone", "只有团队长能移出成员"},
        {&t.l, l_member, "不能移出自己"},
        {&t.l, "nobody", "成员不在名册中"},
        {&t.l, m1_member + " ", "成员不在名册中"},
    };
    for (const auto& c : cases) {
        auto removed = remove_team_member(c.node->deps(), c.member, c.node->post());
        ASSERT_FALSE(removed) << c.message;
        EXPECT_EQ(removed.error(), c.message);
    }
    // A remaining device the leader cannot reach over a pairwise key blocks
    // the removal, and nothing changes.
    const Ed25519SignedRoster before = latest_roster(t.l);
    t.l.in.exec("DELETE FROM premium_team_pairwise WHERE peer_device_id = '" + t.m2.device_id + "'");
    auto blocked = remove_team_member(t.l.deps(), m1_member, t.l.post());
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "与 1 台设备尚未建立安全通道，暂不能踢人");
    EXPECT_EQ(latest_roster(t.l), before);
    EXPECT_EQ(t.l.membership().group_epoch, 1);
}

TEST(TeamRotation, TheReceiversEpochRulesAndTheLeaderOnly) {
    ThreeMembers t;
    const TeamMembership lm = t.l.membership();
    const Ed25519SignedRoster roster = latest_roster(t.l);
    const std::uint64_t seq = 3;
    const std::string current = group_key_of(t.l);
    const std::string other = team_random_bytes(32).value();
    auto deliver = [&](Node& from, const std::string& to, const std::string& key, std::int64_t epoch,
                       const Ed25519SignedRoster& r) {
        return deliver_group_key_rotation(from.deps(), from.membership(), {to, key, r, epoch, seq}, from.post());
    };

    // The same epoch and key again is acknowledged and changes nothing.
    EXPECT_TRUE(deliver(t.l, t.m1.device_id, current, 1, roster));
    EXPECT_EQ(deliver(t.l, t.m1.device_id, other, 1, roster).error(), "本机组密钥与本次轮换不符");
    // A member cannot hand out keys, even to the leader.
    EXPECT_EQ(deliver(t.m1, t.l.device_id, other, 2, latest_roster(t.m1)).error(), "只有现任团队长能下发轮换");
    // A roster naming another leader key is refused, though the leader signed it.
    TeamRoster changed = read_team_roster(roster.roster_json).value();
    changed.leader_pubkey = t.m1.membership().identity_pubkey_hex;
    const std::string l_identity =
        load_team_secret(*t.l.in.broker, lm.identity_handle, lm.identity_revision, kIdentityKeyKind).value();
    EXPECT_EQ(deliver(t.l, t.m1.device_id, other, 2, sign_team_roster(changed, l_identity, lm.leader_pubkey_hex).value())
                  .error(),
              "本期暂不接受团队长变更名册");
    EXPECT_EQ(t.m1.membership().group_epoch, 1);

    // A newer epoch is taken, and the counters of the old key go with it;
    // an older one is refused afterwards.
    const std::string old_domain_rows =
        "SELECT (SELECT count(*) FROM premium_team_seen_seq WHERE key_domain = 'g:1') || '/' || "
        "(SELECT count(*) FROM premium_team_outbound_seq WHERE key_domain = 'g:1')";
    ASSERT_NE(t.m1.in.scalar(old_domain_rows), "0/0");
    ASSERT_TRUE(deliver(t.l, t.m1.device_id, other, 5, roster));
    EXPECT_EQ(t.m1.membership().group_epoch, 5);
    EXPECT_EQ(group_key_of(t.m1), other);
    EXPECT_EQ(t.m1.in.scalar(old_domain_rows), "0/0");
    EXPECT_EQ(deliver(t.l, t.m1.device_id, current, 4, roster).error(), "拒绝过期的轮换纪元");
    EXPECT_EQ(deliver(t.l, "no-such-device", current, 6, roster).error(), "没有与该设备的成对密钥");
}

TEST(TeamRotation, TheRouteRefusesAnythingButARotationForItsOwnPath) {
    ThreeMembers t;
    const TeamMembership lm = t.l.membership();
    const std::string pairwise = pairwise_key_of(t.l, t.m1.device_id);
    RosterPresence presence;
    presence.member_id = lm.local_member_id;
    presence.last_seen_at = "2027-01-01T00:00:00+00:00";
    struct Case {
        std::string endpoint;
        std::string receiver;
        std::uint16_t status;
        std::string_view message;
    };
    const Case cases[] = {
        {std::string(kTeamRotateEndpoint), t.m1.device_id, 403, "成对密钥通道只接受轮换指令"},
        {std::string(kTeamSyncEndpoint), t.m1.device_id, 403, "团队通道目标不匹配"},
        {std::string(kTeamRotateEndpoint), t.m2.device_id, 403, "团队通道目标不匹配"},
    };
    std::uint64_t seq = 100;
    for (const auto& c : cases) {
        auto sealed = seal_team_envelope(pairwise, {lm.team_id, lm.local_device_id, c.receiver, c.endpoint}, ++seq,
                                         encode_team_message(TeamMessage(presence)))
                          .value();
        auto out = answer_team_rotate_request(t.m1.deps(), write_team_envelope(sealed));
        EXPECT_EQ(out.status, c.status) << c.message;
        EXPECT_EQ(out.body_or_message, c.message);
    }
    EXPECT_EQ(answer_team_rotate_request(t.m1.deps(), "{}").body_or_message, "bad envelope");
}

// L is killed while it removes M2, at each stop of the removal. Started
// again, L holds the old roster and epoch on the old key, or the new
// roster and epoch on a key the vault holds; either way its next step
// brings M1 onto the same key and epoch, and M2 is out.
TEST(TeamKick, ALeaderKilledDuringARemovalLeavesAWholeStateThatTheTeamCompletes) {
    struct Case {
        std::string_view stop;
        bool committed;
    };
    const Case cases[] = {{"after the key is stored", false}, {"after the commit", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stop));
        ThreeMembers t;
        const std::string m2_member = t.m2.membership().local_member_id;
        const std::string old_key = group_key_of(t.l);
        const Ed25519SignedRoster old_roster = latest_roster(t.l);
        killed_while(t.l, [&](const TeamSyncDeps& deps) {
            TeamRemovalHooks hooks;
            (c.committed ? hooks.after_commit : hooks.after_key_stored) = kill_here;
            (void)remove_team_member(deps, m2_member, deps.post, hooks);
        });

        if (!c.committed) {
            EXPECT_EQ(latest_roster(t.l), old_roster);
            EXPECT_EQ(t.l.membership().group_epoch, 1);
            EXPECT_EQ(group_key_of(t.l), old_key);
            // The removal asked again goes through.
            auto again = remove_team_member(t.l.deps(), m2_member, t.l.post());
            ASSERT_TRUE(again) << again.error();
            EXPECT_EQ(*again, 1u);
        } else {
            const TeamMembership m = t.l.membership();
            EXPECT_EQ(m.group_epoch, 2);
            EXPECT_NE(group_key_of(t.l), old_key);
            EXPECT_EQ(load_verified_team_roster(t.l.in.db(), m).value().value().members.size(), 2u);
            // M1 is still owed the key it never got; the round delivers it.
            EXPECT_EQ(load_team_runtime_status(t.l.in.db())->rotation_pending, 1u);
            auto round = t.l.round();
            ASSERT_TRUE(round) << round.error();
        }
        EXPECT_EQ(load_team_runtime_status(t.l.in.db())->rotation_pending, 0u);
        EXPECT_EQ(t.m1.membership().group_epoch, 2);
        EXPECT_EQ(group_key_of(t.m1), group_key_of(t.l));
        EXPECT_EQ(latest_roster(t.m1), latest_roster(t.l));
        auto m1_round = t.m1.round();
        ASSERT_TRUE(m1_round) << m1_round.error();
        EXPECT_EQ(m1_round->reached, 1);
        auto m2_round = t.m2.round();
        ASSERT_TRUE(m2_round) << m2_round.error();
        EXPECT_EQ(m2_round->reached, 0);
    }
}

// The team's group or pairwise keys the vault still holds (not revoked).
std::set<std::string> live_keys(Node& n, std::string_view kind) {
    const credentials::CredentialOwnerScope scope{credentials::CredentialOwnerScope::Scope::Team,
                                                  n.membership().team_id};
    const auto listed = n.in.broker->list_credential_metadata(scope).value();
    std::set<std::string> out;
    for (const auto& e : listed)
        if (e.provider_or_connector_id == kind && e.state != credentials::CredentialState::revoked)
            out.insert(e.handle.text());
    return out;
}

std::set<std::string> pairwise_handles(Node& n) {
    const auto refs = list_team_pairwise_key_refs(n.in.db(), n.membership().team_id).value();
    std::set<std::string> out;
    for (const auto& ref : refs) out.insert(ref.handle);
    return out;
}

// A removal killed midway leaves keys no row refers to (the new key before
// the commit; the replaced key and the removed device's pairwise key and
// address after it). The next start, removal or round clears them, and
// keeps every key still in use: the team goes on with them.
TEST(TeamKick, WhatAKilledRemovalLeftInTheVaultGoesWithTheNextStartRemovalOrRound) {
    enum class Next { start, removal, round };
    struct Case {
        std::string_view name;
        bool committed;
        Next next;
    };
    const Case cases[] = {
        {"killed after the key is stored, then a start", false, Next::start},
        {"killed after the key is stored, then the removal again", false, Next::removal},
        {"killed after the commit, then a start", true, Next::start},
        {"killed after the commit, then a round", true, Next::round},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        ThreeMembers t;
        const std::string m2_member = t.m2.membership().local_member_id;
        killed_while(t.l, [&](const TeamSyncDeps& deps) {
            TeamRemovalHooks hooks;
            (c.committed ? hooks.after_commit : hooks.after_key_stored) = kill_here;
            (void)remove_team_member(deps, m2_member, deps.post, hooks);
        });
        ASSERT_EQ(live_keys(t.l, kGroupKeyKind).size(), 2u) << "the kill left no second key";

        switch (c.next) {
            case Next::start: {
                auto cleared = clear_stale_team_keys(t.l.deps());
                ASSERT_TRUE(cleared) << cleared.error();
                break;
            }
            case Next::removal: {
                auto again = remove_team_member(t.l.deps(), m2_member, t.l.post());
                ASSERT_TRUE(again) << again.error();
                break;
            }
            case Next::round: {
                auto round = t.l.round();
                ASSERT_TRUE(round) << round.error();
                break;
            }
        }
        const TeamMembership m = t.l.membership();
        EXPECT_EQ(live_keys(t.l, kGroupKeyKind), std::set<std::string>{m.group_key_handle});
        EXPECT_EQ(live_keys(t.l, kPairwiseKeyKind), pairwise_handles(t.l));
        const bool m2_gone = c.committed || c.next == Next::removal;
        EXPECT_EQ(t.l.in.scalar("SELECT count(*) FROM premium_team_pairwise WHERE peer_device_id = '" +
                                t.m2.device_id + "'"),
                  m2_gone ? "0" : "1");
        EXPECT_EQ(t.l.in.scalar("SELECT count(*) FROM premium_team_peer_endpoints WHERE device_id = '" +
                                t.m2.device_id + "'"),
                  m2_gone ? "0" : "1");
        // The keys kept are the ones in use: M1 and L end on one group key.
        auto l_round = t.l.round();
        ASSERT_TRUE(l_round) << l_round.error();
        EXPECT_EQ(group_key_of(t.m1), group_key_of(t.l));
        EXPECT_EQ(pairwise_key_of(t.l, t.m1.device_id), pairwise_key_of(t.m1, t.l.device_id));
        auto m1_round = t.m1.round();
        ASSERT_TRUE(m1_round) << m1_round.error();
        EXPECT_EQ(m1_round->reached, 1);
        EXPECT_EQ(live_keys(t.m1, kGroupKeyKind), std::set<std::string>{t.m1.membership().group_key_handle});
    }
}

// L is killed right after M1 stored the pairwise key of L's offer, before L
// stored its own side. L's next round offers afresh, M1 replaces its key,
// both hold one and the same key, and a removal then goes through.
TEST(TeamPairwiseStage, ALeaderKilledAfterTheMemberStoredTheNewKeyAgreesAFreshOneNextRound) {
    ThreeMembers t;
    const std::string before = pairwise_key_of(t.m1, t.l.device_id);
    t.l.in.exec("DELETE FROM premium_team_pairwise WHERE peer_device_id = '" + t.m1.device_id + "'");
    killed_while(t.l, [&](const TeamSyncDeps& deps) {
        const PostTeamRequest lan = deps.post;
        const PostTeamRequest post = [&](std::string_view address, std::string_view path, std::string_view body,
                                         std::chrono::milliseconds limit) {
            auto reply = lan(address, path, body, limit);
            kill_here();
            return reply;
        };
        establish_team_pairwise_keys(deps, load_team_membership(deps.database).value().value(), post);
    });
    const std::string killed_offer = pairwise_key_of(t.m1, t.l.device_id);
    ASSERT_NE(killed_offer, before) << "M1 did not take the offer before L was killed";
    EXPECT_EQ(t.l.count("premium_team_pairwise"), "1");  // M2's only

    auto round = t.l.round();
    ASSERT_TRUE(round) << round.error();
    EXPECT_EQ(pairwise_key_of(t.l, t.m1.device_id), pairwise_key_of(t.m1, t.l.device_id));
    EXPECT_NE(pairwise_key_of(t.m1, t.l.device_id), killed_offer);
    EXPECT_EQ(t.m1.count("premium_team_pairwise"), "1");
    auto kicked = remove_team_member(t.l.deps(), t.m2.membership().local_member_id, t.l.post());
    ASSERT_TRUE(kicked) << kicked.error();
    EXPECT_EQ(*kicked, 1u);
    EXPECT_EQ(group_key_of(t.m1), group_key_of(t.l));
}

}  // namespace
}  // namespace qm::collaboration::team

namespace qm::collaboration::team {
namespace {

using testing::Node;
using testing::TeamOnLan;

std::expected<void, std::string> leave(Node& n, bool* stopped = nullptr) {
    return leave_team(n.deps(), n.post(), [&n, stopped] {
        n.stop();
        if (stopped) *stopped = true;
    });
}

std::string team_rows(Node& n) {
    return n.in.scalar("SELECT (SELECT count(*) FROM premium_team_membership) || (SELECT count(*) FROM "
                       "premium_team_ed25519_roster_versions) || (SELECT count(*) FROM premium_team_pairwise) || "
                       "(SELECT count(*) FROM premium_team_peer_endpoints) || (SELECT count(*) FROM "
                       "premium_team_presence)")
        .value_or("?");
}

TEST(TeamLeave, Refusals) {
    TeamOnLan t;
    Node m1{t.lan, "10.77.0.2"}, outsider{t.lan, "10.77.0.7"};
    t.join_and_meet(m1);
    EXPECT_EQ(leave(outsider).error(), "尚未加入团队");
    EXPECT_EQ(leave(t.l).error(), "请先移出其他成员，再退出团队");
    EXPECT_EQ(t.l.membership().lifecycle_state, "active");
}

TEST(TeamLeave, ALeaderAloneLeavesWithoutAWordToAnyone) {
    TeamOnLan t;
    const TeamMembership m = t.l.membership();
    ASSERT_TRUE(leave(t.l));
    EXPECT_EQ(team_rows(t.l), "00000");
    EXPECT_FALSE(load_team_secret(*t.l.in.broker, m.identity_handle, m.identity_revision, kIdentityKeyKind));
    EXPECT_FALSE(load_team_secret(*t.l.in.broker, m.group_key_handle, m.group_key_revision, kGroupKeyKind));
    EXPECT_FALSE(load_team_runtime_status(t.l.in.db())->configured);
}

TEST(TeamLeave, AMemberWaitsForTheLeaderWhichThenDropsItAndRotates) {
    TeamOnLan t;
    Node m1{t.lan, "10.77.0.2"}, m2{t.lan, "10.77.0.3"};
    t.join_and_meet(m1);
    t.join_and_meet(m2);
    const TeamMembership before = m1.membership();
    const std::string pairwise_handle =
        load_team_pairwise_key_ref(m1.in.db(), before.team_id, t.l.device_id).value().value().handle;

    t.l.stop();
    bool stopped = false;
    ASSERT_TRUE(leave(m1, &stopped));
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(load_team_runtime_status(m1.in.db())->leave_pending);

    ASSERT_TRUE(t.l.start());
    ASSERT_TRUE(leave(m1));
    EXPECT_EQ(team_rows(m1), "00000");
    EXPECT_FALSE(load_team_secret(*m1.in.broker, before.group_key_handle, before.group_key_revision, kGroupKeyKind));
    EXPECT_FALSE(load_team_secret(*m1.in.broker, pairwise_handle, 1, kPairwiseKeyKind));
    // The leader signed a roster without M1 and moved M2 to a new key.
    auto roster = load_verified_team_roster(t.l.in.db(), t.l.membership()).value().value();
    EXPECT_EQ(roster.members.size(), 2u);
    EXPECT_FALSE(find_roster_member(roster, before.local_member_id));
    EXPECT_EQ(t.l.membership().group_epoch, 2);
    EXPECT_EQ(m2.membership().group_epoch, 2);
    EXPECT_EQ(group_key_of(m2), group_key_of(t.l));
}

// A teammate that answers every request with `status` and `error`.
PostTeamRequest refusing_every_request(std::uint16_t status, std::string error) {
    return [status, error](std::string_view, std::string_view, std::string_view,
                           std::chrono::milliseconds) -> std::expected<TeamNodeReply, std::string> {
        return TeamNodeReply{status, R"({"error":")" + error + R"("})"};
    };
}

TEST(TeamLeave, OnlyTheRefusalOfARemovedDeviceEndsTheMembership) {
    struct Case {
        std::uint16_t status;
        std::string error;
        bool pending;
    };
    const Case cases[] = {
        {403, "团队通道拒绝重放或过期序号", true},
        {403, "团队通道目标不匹配", true},
        {400, "bad envelope", true},
        {429, "rate limited", true},
        {403, std::string(kSenderNotInRoster), false},
        {400, std::string(kSenderNotInRoster), true},
    };
    for (const auto& c : cases) {
        TeamOnLan t;
        Node m1{t.lan, "10.77.0.2"};
        t.join_and_meet(m1);
        const PostTeamRequest refusing = refusing_every_request(c.status, c.error);
        ASSERT_TRUE(leave_team(m1.deps(), refusing, [&m1] { m1.stop(); })) << c.error;
        auto status = load_team_runtime_status(m1.in.db());
        ASSERT_TRUE(status) << c.error;
        EXPECT_EQ(status->configured, c.pending) << c.error;
        EXPECT_EQ(status->leave_pending, c.pending) << c.error;
        const auto lines = base::recent_log_lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find("[team] error=" + c.error) != std::string::npos;
        })) << c.error;
    }
}

// A round counts a teammate as having removed this device only on that
// refusal: its words under another status, or another 403, are a teammate
// not reached.
TEST(TeamSyncSummary, OnlyTheRefusalOfARemovedDeviceCountsAsRemoval) {
    const struct {
        std::uint16_t status;
        std::string error;
        int removed;
    } cases[] = {
        {403, std::string(kSenderNotInRoster), 1},
        {400, std::string(kSenderNotInRoster), 0},
        {403, "团队通道目标不匹配", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.error);
        TeamOnLan t;
        Node m1{t.lan, "10.77.0.2"};
        t.join_and_meet(m1);
        const PostTeamRequest refusing = refusing_every_request(c.status, c.error);
        auto round = run_team_sync_round(m1.deps(), refusing);
        ASSERT_TRUE(round) << round.error();
        EXPECT_EQ(round->reached, 0);
        EXPECT_EQ(round->refused_as_removed, c.removed);
    }
}

TEST(TeamLeave, ARemovedMemberLeavesOnTheLeadersRefusal) {
    TeamOnLan t;
    Node m1{t.lan, "10.77.0.2"};
    t.join_and_meet(m1);
    ASSERT_TRUE(remove_team_member(t.l.deps(), m1.membership().local_member_id, t.l.post()));
    ASSERT_TRUE(leave(m1));
    EXPECT_EQ(team_rows(m1), "00000");
    EXPECT_FALSE(load_team_runtime_status(m1.in.db())->configured);
}

}  // namespace
}  // namespace qm::collaboration::team

namespace qm::collaboration::team {
namespace {

using testing::Node;
using testing::TeamOnLan;

TEST(TeamPairwiseStage, TheLeadersRoundAgreesAKeyWithADeviceItHoldsNoneWithAndAKickThenGoesThrough) {
    TeamOnLan t;
    Node m1{t.lan, "10.77.0.2"}, m2{t.lan, "10.77.0.3"};
    t.join_and_meet(m1);
    t.join_and_meet(m2);
    // The leader lost its side of the key with M1 (M1 still holds one).
    t.l.in.exec("DELETE FROM premium_team_pairwise WHERE peer_device_id = '" + m1.device_id + "'");
    EXPECT_EQ(remove_team_member(t.l.deps(), m2.membership().local_member_id, t.l.post()).error(),
              "与 1 台设备尚未建立安全通道，暂不能踢人");

    auto round = t.l.round();
    ASSERT_TRUE(round) << round.error();
    EXPECT_EQ(pairwise_key_of(t.l, m1.device_id), pairwise_key_of(m1, t.l.device_id));
    EXPECT_EQ(m1.count("premium_team_pairwise"), "1");

    auto kicked = remove_team_member(t.l.deps(), m2.membership().local_member_id, t.l.post());
    ASSERT_TRUE(kicked) << kicked.error();
    EXPECT_EQ(*kicked, 1u);
    EXPECT_EQ(group_key_of(m1), group_key_of(t.l));
}

}  // namespace
}  // namespace qm::collaboration::team
