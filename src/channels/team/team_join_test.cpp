/*
 * Runs the ticket, leader and joiner sides of a LAN join against real databases, credential
 * brokers and loopback servers, so a check can look at both what was answered and what each
 * computer stored. Joins go through join_team and the simulated network to the leader's routes,
 * while hand-built hellos are passed straight to approve_team_join to reach refusals an ordinary
 * joiner would not cause. The later tests stop a join after the leader has admitted the device,
 * since by then the two sides disagree about who is a member. Tests share nothing, but steps
 * within one build on the ticket states and roster versions left by the earlier steps.
 */
#include "channels/team/team_join.h"

#include <gtest/gtest.h>

#include "channels/team/team_crypto.h"
#include "channels/team/team_records.h"
#include "channels/team/team_roster.h"
#include "channels/team/team_lan_test_support.h"
#include "foundation/core/encoding.h"
#include "foundation/core/ids.h"

namespace qm::collaboration::team {
namespace {

using testing::LanStandIn;
using testing::Node;

// Adds hand-built hellos to the shared team fixture, so a test can go to the leader's handler
// without running the joiner's code.
struct Team : testing::TeamOnLan {
    // The base constructor has already created the team and started the leader when this
    // initializer runs. Before a start, address() would give port 0.
    std::string l_address = l.address();

    // A hello as the joiner would build it, every field under the test's
    // control.
    std::string hello(const std::string& secret_b64, std::uint16_t version = 1, std::string proof_secret = {}) {
        // The fingerprint, and by default the proof, are made from the decoded bytes, not from the
        // base64url text that people paste.
        const std::string secret = decode_join_ticket_secret(secret_b64).value();
        auto eph = generate_team_ephemeral_key().value();
        auto key = generate_team_identity_key().value();
        JoinHello h;
        h.protocol_version = version;
        // Taken from the real secret even when proof_secret differs, so the leader still finds the
        // ticket and the failure lands on the proof.
        h.secret_fingerprint = team_sha256_hex(secret);
        // Each call makes new member and device ids and new keys, so two hellos for one secret are
        // two different joiners. A replay test must keep the body it sent.
        h.joiner_member_id = core::new_uuid_v4();
        h.joiner_device_id = core::new_uuid_v4();
        h.display_name = "王律师";
        h.color = "#DC2626";
        h.identity_pubkey_hex = core::hex_encode(key_view(key.public_key));
        h.eph_x25519_pub_b64 = core::base64_encode(key_view(eph.public_key));
        // Comes last because the transcript is built from the filled hello and the raw ephemeral
        // key. A field changed after this would no longer match its proof.
        h.proof_hex = join_proof_hex(proof_secret.empty() ? secret : proof_secret,
                                     join_proof_transcript(h, key_view(eph.public_key)).value());
        return write_join_hello(h);
    }
    TeamRouteOutcome approve(const std::string& body) { return approve_team_join(l.deps(), "10.77.0.2:1", body); }
};

TEST(TeamJoinTicket, IssuedForTheLeadersLanAddressWithAFreshSecretEachTime) {
    Team t;
    // Neither ticket is used here, so the table holds exactly these two pending rows when the
    // queries below run.
    const IssuedJoinTicket a = t.ticket(), b = t.ticket();
    auto parsed = parse_join_ticket(a.ticket);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->ticket.endpoint, t.l_address);
    EXPECT_EQ(parsed->ticket.team_id, t.l.membership().team_id);
    EXPECT_EQ(parsed->ticket.secret, a.secret);
    // The fingerprint covers the 32 raw key bytes. Hashing the stored 64-digit hex text would give
    // another value.
    EXPECT_EQ(parsed->ticket.leader_fp,
              team_sha256_hex(decode_team_hex(t.l.membership().leader_pubkey_hex, 32).value()));
    EXPECT_EQ(decode_join_ticket_secret(a.secret)->size(), 16u);
    EXPECT_NE(a.secret, b.secret);
    // Only fingerprints in the table; both tickets wait to be used.
    EXPECT_EQ(t.l.in.scalar("SELECT count(DISTINCT secret_fingerprint) || count(DISTINCT secret_handle) FROM "
                            "premium_team_join_tickets WHERE ticket_state = 'pending'"),
              "22");
    // Looks the row up by a hash computed here, which proves that the stored value is the SHA-256
    // of the decoded secret, the same value a hello carries.
    EXPECT_EQ(t.l.in.scalar("SELECT count(*) FROM premium_team_join_tickets WHERE secret_fingerprint = '" +
                            team_sha256_hex(decode_join_ticket_secret(a.secret).value()) + "'"),
              "1");
}

TEST(TeamJoinTicket, Refusals) {
    Team t;
    Node member{t.lan, "10.77.0.2"};
    // This join gives the node a membership with the member role, so its case below is refused for
    // its role and not for lacking a team.
    ASSERT_TRUE(t.join(member, t.ticket().ticket));
    Node outsider{t.lan, "10.77.0.7"};
    struct Case {
        Node* node;
        std::optional<std::string> address;
        std::string_view message;
    };
    // Each row breaks one condition. The outsider and the member get a private address with a
    // port, so the address cannot be what refuses them, and the leader gets a missing, loopback,
    // public or IPv6 one.
    const Case cases[] = {
        {&outsider, t.l_address, "尚未加入团队"},
        {&member, "10.77.0.3:4000", "只有团队长能出具入队票"},
        {&t.l, std::nullopt, "团队通道尚未开始监听"},
        {&t.l, "127.0.0.1:4000", "入队票地址必须是局域网 IPv4 地址"},
        {&t.l, "8.8.8.8:4000", "入队票地址必须是局域网 IPv4 地址"},
        {&t.l, "[fe80::1]:4000", "入队票地址必须是局域网 IPv4 地址"},
    };
    for (const auto& c : cases) {
        auto issued = issue_team_join_ticket(c.node->deps(), c.address);
        ASSERT_FALSE(issued) << c.message;
        EXPECT_EQ(issued.error(), c.message);
    }
}

TEST(TeamJoin, TwoMembersJoinOneByTicketOneByBareSecretAndTheirKeysWork) {
    Team t;
    Node m1{t.lan, "10.77.0.2"}, m2{t.lan, "10.77.0.3"};
    // Both tickets are issued before either join, so this also shows that a pending ticket
    // outlives a roster change made by another join.
    const IssuedJoinTicket first = t.ticket(), second = t.ticket();
    // M2 found the team nearby and pastes only the secret (with spaces).
    auto joined2 = t.join(m2, "  " + second.secret + "\n", t.l_address, "#a1b2c3");
    ASSERT_TRUE(joined2) << joined2.error();
    auto joined1 = t.join(m1, first.ticket);
    ASSERT_TRUE(joined1) << joined1.error();

    const TeamMembership lm = t.l.membership();
    auto roster = load_verified_team_roster(t.l.in.db(), lm).value().value();
    // One version for the founding roster and one for each of the two admissions: 1 + 2 = 3.
    EXPECT_EQ(roster.seq, 3u);
    ASSERT_EQ(roster.members.size(), 3u);
    for (Node* n : {&m1, &m2}) {
        const TeamMembership m = n->membership();
        EXPECT_EQ(m.team_id, lm.team_id);
        EXPECT_EQ(m.team_name, "尽调一组");
        EXPECT_EQ(m.role, TeamRole::member);
        EXPECT_EQ(m.leader_pubkey_hex, lm.leader_pubkey_hex);
        EXPECT_EQ(m.group_epoch, 1);
        const TeamRosterMember* in_roster = find_roster_member(roster, m.local_member_id);
        ASSERT_TRUE(in_roster);
        EXPECT_EQ(in_roster->devices.at(0).device_pubkey, m.identity_pubkey_hex);
        // One pairwise key, the same on both ends.
        auto mine = load_team_pairwise_key_ref(n->in.db(), m.team_id, t.l.device_id).value().value();
        // Each side files the key under the other's device id. Handles and revisions belong to
        // each computer's own broker, so the comparison below is between the loaded secrets.
        auto theirs = load_team_pairwise_key_ref(t.l.in.db(), m.team_id, n->device_id).value().value();
        EXPECT_EQ(load_team_secret(*n->in.broker, mine.handle, mine.revision, kPairwiseKeyKind).value(),
                  load_team_secret(*t.l.in.broker, theirs.handle, theirs.revision, kPairwiseKeyKind).value());
        EXPECT_EQ(n->in.scalar("SELECT ip || ':' || port FROM premium_team_peer_endpoints"), t.l_address);
    }
    // The colour was passed as "#a1b2c3"; the signed roster carries it in upper case.
    EXPECT_EQ(find_roster_member(roster, m2.membership().local_member_id)->color, "#A1B2C3");
    EXPECT_EQ(t.l.in.scalar("SELECT group_concat(ticket_state) FROM premium_team_join_tickets"), "consumed,consumed");

    // The group key they were given opens the leader's answers: a round
    // reaches the leader and brings M2 the newest roster.
    auto round = m2.round();
    ASSERT_TRUE(round) << round.error();
    // Neither member has called start(), so the leader is the one computer that can answer this
    // round.
    EXPECT_EQ(round->reached, 1);
    // M2 joined before M1, so the roster it was given then could not list M1. Version 3 had to
    // come from the round.
    EXPECT_EQ(load_verified_team_roster(m2.in.db(), m2.membership()).value().value().seq, 3u);
    EXPECT_EQ(t.l.count("premium_team_presence"), "3");

    // A used ticket and a second team are both refused.
    EXPECT_EQ(t.join(m1, first.ticket).error(), "已经在一个团队中");
    Node m3{t.lan, "10.77.0.4"};
    // The ticket was consumed by M1, and M3 has never been in a team, so this refusal comes from
    // the ticket's state and not from M3's own membership.
    EXPECT_EQ(t.join(m3, first.ticket).error(), "入队票已使用或已作废");
    EXPECT_EQ(m3.count("premium_team_membership"), "0");
}

TEST(TeamJoin, TheLeadersRefusalsOfAHello) {
    Team t;
    const IssuedJoinTicket issued = t.ticket();
    // Well formed, with the full 16 bytes, but no ticket was issued for it. The refusal is
    // therefore about an unknown fingerprint, not a malformed secret.
    const std::string other_secret = core::base64url_encode(team_random_bytes(16).value());

    struct Case {
        std::string body;
        std::uint16_t status;
        std::string_view message;
    };
    const Case cases[] = {
        {"{}", 400, "bad join hello"},
        {t.hello(other_secret), 403, "入队票不存在或已失效"},
        // A right proof with an unsupported version counts no attempt.
        {t.hello(issued.secret, 2), 400, "入队协议版本不受支持"},
    };
    for (const auto& c : cases) {
        auto out = t.approve(c.body);
        EXPECT_EQ(out.status, c.status) << c.message;
        EXPECT_EQ(out.body_or_message, c.message);
    }
    // There is one ticket row so far, and none of the three refusals above may have counted
    // against it. The five attempts below rely on starting from 0.
    EXPECT_EQ(t.l.in.scalar("SELECT failed_attempts FROM premium_team_join_tickets"), "0");

    // Five wrong proofs revoke the ticket; then even the right one fails.
    for (int i = 1; i <= 5; ++i) {
        // The fingerprint matches the ticket but the proof is keyed with another 16-byte secret,
        // which is the case that counts as a failed attempt.
        auto out = t.approve(t.hello(issued.secret, 1, "0123456789abcdef"));
        EXPECT_EQ(out.status, 403);
        // The fifth answer has the same text as the first four, although that attempt also revokes
        // the ticket. The changed state shows from the sixth hello on.
        EXPECT_EQ(out.body_or_message, "入队票秘密不正确");
    }
    // State and counter joined in one string: "revoked" and 5, the value of
    // kJoinTicketAttemptLimit.
    EXPECT_EQ(t.l.in.scalar("SELECT ticket_state || failed_attempts FROM premium_team_join_tickets"), "revoked5");
    EXPECT_EQ(t.approve(t.hello(issued.secret)).body_or_message, "入队票已使用或已作废");

    // A recorded hello sent again after it was admitted is refused.
    const IssuedJoinTicket fresh = t.ticket();
    // Kept as text so that the second send is byte for byte the first, with the same ids, keys and
    // proof.
    const std::string recorded = t.hello(fresh.secret);
    ASSERT_EQ(t.approve(recorded).status, 200);
    EXPECT_EQ(t.approve(recorded).body_or_message, "入队票已使用或已作废");

    // Expiry is inclusive of its own instant.
    const IssuedJoinTicket late = t.ticket();
    // The earlier tickets are revoked and consumed by now, so the pending filter touches just this
    // one. Its state stays pending, and the refusal has to come from comparing expires_at with the
    // clock.
    t.l.in.exec("UPDATE premium_team_join_tickets SET expires_at = '2020-01-01T00:00:00Z' WHERE ticket_state = "
                "'pending'");
    EXPECT_EQ(t.approve(t.hello(late.secret)).body_or_message, "入队票已过期");
}

TEST(TeamJoin, AMemberDoesNotApproveAndAHelloReachesTheLeaderOverItsLanAddressOnly) {
    Team t;
    Node m1{t.lan, "10.77.0.2"};
    const IssuedJoinTicket issued = t.ticket();
    ASSERT_TRUE(t.join(m1, issued.ticket));
    // The hello is made for a live ticket of the real leader, so the member's role is what turns
    // it away.
    auto out = approve_team_join(m1.deps(), "10.77.0.1:1", t.hello(t.ticket().secret));
    EXPECT_EQ(out.status, 403);
    EXPECT_EQ(out.body_or_message, "只有团队长能批准入队");
    Node outsider{t.lan, "10.77.0.7"};
    EXPECT_EQ(approve_team_join(outsider.deps(), "10.77.0.1:1", t.hello(issued.secret)).body_or_message,
              "team unavailable");
    // A request from loopback is turned away before any route.
    LanStandIn loopback("127.0.0.1", t.l.routes());
    auto reply = post_to_team_node(std::chrono::seconds(2), "127.0.0.1:" + std::to_string(loopback.port()),
                                   kTeamJoinPath, t.hello(t.ticket().secret));
    // The refusal arrives as an HTTP reply. A missing reply would mean a transport failure and
    // prove nothing about the source check.
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 403);
    EXPECT_NE(reply->body.find("拒绝非局域网来源"), std::string::npos);
}

TEST(TeamJoin, TheJoinersRefusalsLeaveNothingBehind) {
    Team t;
    const IssuedJoinTicket issued = t.ticket();
    JoinTicket forged = parse_join_ticket(issued.ticket)->ticket;
    // 64 hex digits is the length of a SHA-256 value, so the forged ticket still parses and the
    // mismatch shows only once the leader's key is known.
    forged.leader_fp = std::string(64, 'a');
    struct Case {
        std::string text;
        std::optional<std::string> found;
        std::string color;
        std::string_view message;
    };
    // Bad values sit just past a limit where there is one: a 15-byte secret against the required
    // 16, and a colour with five digits or without its "#". The bare secret fails without a
    // discovered endpoint because it carries no address of its own.
    const Case cases[] = {
        {issued.secret, std::nullopt, "#16A34A", "未发现附近团队时请粘贴完整入队票（以 QMT0. 开头）"},
        {issued.secret, "127.0.0.1:4000", "#16A34A", "入队票地址必须是局域网 IPv4 地址"},
        {issued.secret, "here", "#16A34A", "发现的团队地址无效"},
        {issued.ticket, std::nullopt, "16A34A", "颜色必须是 #RRGGBB"},
        {issued.ticket, std::nullopt, "#16A34", "颜色必须是 #RRGGBB"},
        {"QMT0.", std::nullopt, "#16A34A", "入队票格式无效"},
        {core::base64url_encode(std::string(15, 'x')), t.l_address, "#16A34A", "入队票秘密过短"},
        // The answering key is not the one the ticket names.
        {join_ticket_text(forged).value(), std::nullopt, "#16A34A", "团队长公钥与入队票指纹不一致"},
    };
    for (const auto& c : cases) {
        // A new computer for each case, so the zero counts below cannot be hidden or spoiled by an
        // earlier case.
        Node n{t.lan, "10.77.0.5"};
        auto joined = t.join(n, c.text, c.found, c.color);
        ASSERT_FALSE(joined) << c.message;
        EXPECT_EQ(joined.error(), c.message);
        EXPECT_EQ(n.count("premium_team_membership"), "0");
        // These refusals leave not even a device identity row, unlike a join that fails after the
        // leader has admitted the device.
        EXPECT_EQ(n.count("premium_team_device_identity"), "0");
    }
    Node spaces{t.lan, "10.77.0.6"};
    // Three spaces would fit 1–32 if counted as typed, so the refusal shows that blanks do not
    // make a name.
    EXPECT_EQ(join_team(spaces.deps(), spaces.device_id, {issued.ticket, "   ", "#16A34A", {}}, t.hooks(spaces)).error(),
              "显示名长度须为 1–32 个字");
}

TEST(TeamJoin, AFailureAfterTheLeaderAdmittedRollsEverythingBackAndThePhantomCanBeRemoved) {
    Team t;
    Node n{t.lan, "10.77.0.5"};
    const IssuedJoinTicket issued = t.ticket();
    // The start hook fails after the handshake has succeeded, so the leader has already admitted
    // the device and used up the ticket.
    auto joined = join_team(n.deps(), n.device_id, {issued.ticket, "李律师", "#16A34A", {}}, t.hooks(n, [] {
        return std::expected<void, std::string>(std::unexpected(std::string("绑定团队通道端口失败")));
    }));
    ASSERT_FALSE(joined);
    // The user is told that the ticket is spent, not that the port could not be bound, because
    // trying again with the same ticket cannot work.
    EXPECT_EQ(joined.error(), kJoinTicketSpent);
    for (const char* table : {"premium_team_membership", "premium_team_ed25519_roster_versions",
                              "premium_team_pairwise", "premium_team_peer_endpoints", "premium_team_presence"})
        EXPECT_EQ(n.count(table), "0") << table;
    // No team secret of the join is left usable in the vault.
    EXPECT_EQ(n.in.scalar("SELECT count(*) FROM premium_team_device_identity"), "1");
    const std::string handle = n.in.scalar("SELECT identity_handle FROM premium_team_device_identity").value();
    const std::int64_t revision =
        std::stoll(n.in.scalar("SELECT identity_revision FROM premium_team_device_identity").value());
    // The identity row survives the rollback, but its handle and revision must no longer open a
    // private key.
    EXPECT_FALSE(load_team_secret(*n.in.broker, handle, revision, kIdentityKeyKind));
    // The leader admitted the device: until it is removed there, a new
    // ticket is refused with the leader's own text.
    EXPECT_EQ(t.join(n, t.ticket().ticket).error(), "该成员或设备已在团队中");
    EXPECT_EQ(n.count("premium_team_membership"), "0");
    // The leader removes the phantom; then a new ticket admits the computer.
    const TeamRoster roster = load_verified_team_roster(t.l.in.db(), t.l.membership()).value().value();
    // The roster holds the leader and the phantom, and the newly admitted member stands last.
    auto removed = remove_team_member(t.l.deps(), roster.members.back().member_id, t.l.post());
    ASSERT_TRUE(removed) << removed.error();
    auto again = t.join(n, t.ticket().ticket);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(n.membership().lifecycle_state, "active");
    // It was given the key and the epoch the team has now, and its round
    // reaches the leader.
    EXPECT_EQ(n.membership().group_epoch, 2);
    ASSERT_TRUE(n.start());
    EXPECT_EQ(n.round().value().reached, 1);
    // Handles differ between the two vaults, so equal key bytes are what show that both computers
    // share the group key after the removal.
    EXPECT_EQ(load_team_secret(*n.in.broker, n.membership().group_key_handle, n.membership().group_key_revision,
                               kGroupKeyKind)
                  .value(),
              load_team_secret(*t.l.in.broker, t.l.membership().group_key_handle,
                               t.l.membership().group_key_revision, kGroupKeyKind)
                  .value());
}

// M1 is killed right after the leader admitted it and used up its ticket,
// before M1 stored anything. L, with M2 already in, lists a member that is
// not there; M1 holds no team rows or secrets. L removes the phantom, a new
// ticket admits M1, and all three end on one key and epoch.
TEST(TeamJoin, AJoinerKilledAfterTheLeaderAdmittedItLeavesAPhantomTheLeaderRemoves) {
    testing::TeamOnLan t;
    Node m2{t.lan, "10.77.0.3"}, m1{t.lan, "10.77.0.2"};
    // M2 must be listening and known to the leader by address, or the removal below could not
    // deliver the new group key to it.
    t.join_and_meet(m2);
    // Issued before the fork, so the child inherits the text while the leader goes on answering
    // from the parent process.
    const std::string ticket = t.ticket().ticket;
    testing::killed_while(m1, [&](const TeamSyncDeps& deps) {
        const PostTeamRequest lan = deps.post;
        const PostTeamRequest post = [&](std::string_view address, std::string_view path, std::string_view body,
                                         std::chrono::milliseconds limit) {
            // The request is sent and its reply awaited before the kill, so the leader has
            // finished admitting the device while the joiner has not yet seen the answer.
            auto reply = lan(address, path, body, limit);
            if (path == kTeamJoinPath) testing::kill_here();
            return reply;
        };
        (void)join_team(deps, m1.device_id, {ticket, "李律师", "#16a34a", {}},
                        {post, [] { return std::expected<void, std::string>{}; }, {}});
    });

    for (const char* table : {"premium_team_membership", "premium_team_ed25519_roster_versions",
                              "premium_team_pairwise", "premium_team_peer_endpoints", "premium_team_device_identity"})
        EXPECT_EQ(m1.count(table), "0") << table;
    const std::string team_id = t.l.membership().team_id;
    // The team id comes from the leader because M1 has no membership to read it from. Searching
    // the vault by team scope would also find a secret that no table row refers to.
    auto secrets = m1.in.broker->list_credential_metadata(
        {credentials::CredentialOwnerScope::Scope::Team, team_id});
    ASSERT_TRUE(secrets);
    EXPECT_TRUE(secrets->empty());
    const TeamRoster roster = load_verified_team_roster(t.l.in.db(), t.l.membership()).value().value();
    ASSERT_EQ(roster.members.size(), 3u);
    // Found by device id, since the member id was lost with the killed process. The pointer refers
    // into roster, which has to stay alive until the removal.
    const TeamRosterMember* phantom = find_roster_member_by_device(roster, m1.device_id);
    ASSERT_NE(phantom, nullptr);
    EXPECT_EQ(t.join(m1, t.ticket().ticket).error(), "该成员或设备已在团队中");

    auto removed = remove_team_member(t.l.deps(), phantom->member_id, t.l.post());
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, 1u);  // M2 took the new key
    auto joined = t.join(m1, t.ticket().ticket);
    ASSERT_TRUE(joined) << joined.error();
    // killed_while already restarted M1, but start() records the listening port only when a
    // membership exists, so it has to run again after the join.
    ASSERT_TRUE(m1.start());
    auto round = m1.round();
    ASSERT_TRUE(round) << round.error();
    // Both the leader and M2 are listening, so a round that leaves nobody unreached shows that M1
    // can talk to each of them.
    EXPECT_EQ(round->unreached, 0);
    // M2 has run no round since the removal. Its epoch 2 and new key come from what the leader
    // sent when the phantom was removed.
    for (Node* n : {&m1, &m2}) {
        EXPECT_EQ(n->membership().group_epoch, 2) << n->ip;
        EXPECT_EQ(load_team_secret(*n->in.broker, n->membership().group_key_handle,
                                   n->membership().group_key_revision, kGroupKeyKind)
                      .value(),
                  load_team_secret(*t.l.in.broker, t.l.membership().group_key_handle,
                                   t.l.membership().group_key_revision, kGroupKeyKind)
                      .value())
            << n->ip;
    }
}

}  // namespace
}  // namespace qm::collaboration::team
