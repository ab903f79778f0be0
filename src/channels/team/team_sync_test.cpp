/*
 * Runs the team channel and the project rules between simulated computers, from answering one
 * sealed request up to whole sync rounds, member lists and hand-overs. Most tests start from Pair,
 * which gives two computers one group key and a roster signed by the leader. Requests reach the
 * responder either directly, built by craft, or through run_team_sync_round and a PostTeamRequest
 * that leads to loopback nodes or to a lambda standing in for the network. Results are checked in
 * the returned value and again in the database rows, since much of what matters is what a refused
 * or failed call leaves behind.
 */
#include "channels/team/team_sync.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "channels/team/team_crypto.h"
#include "channels/team/team_events.h"
#include "channels/team/team_membership_ops.h"
#include "channels/team/team_project_access.h"
#include "channels/team/team_status.h"
#include "channels/team/team_test_support.h"
#include "foundation/core/encoding.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"

namespace qm::collaboration::team {
namespace {

using testing::Installation;
using testing::LanStandIn;
using testing::via;
using namespace std::chrono_literals;

// Both Pairs of a test carry this same id, so they differ in their keys and not in their address.
// That is what lets the "another team's key" case reach the decryption step instead of being
// refused for a wrong team.
constexpr std::string_view kTeam = "5b6c7d8e-9f00-4a1b-8c2d-3e4f5a6b7c8d";

// The default initialisers run in declaration order, so pub has to stay below key, from which it
// is computed.
struct Computer {
    Installation in;
    IdentityKey key = generate_team_identity_key().value();
    std::string pub = core::hex_encode(key_view(key.public_key));
    TeamMembership m;
    TeamSyncDeps deps() { return {in.db(), in.broker}; }
};

// L (leader) and M (member) of one team, each with its own database and
// vault, holding the same group key and the leader's first roster.
struct Pair {
    // Both computers are fully built, keys included, before the constructor body runs. That is why
    // setup can already pin l.pub while it prepares l itself.
    Computer l, m;
    std::string group_key = team_random_bytes(32).value();

    // The setup work sits in void functions because a gtest ASSERT returns from the function it
    // stands in and does not compile in a constructor. A failed assertion there ends that step
    // alone, and the constructor carries on with the next one.
    Pair() {
        setup(l, "member-L", "device-L", TeamRole::leader, "张律师");
        setup(m, "member-M", "device-M", TeamRole::member, "李律师");
        publish(roster(1));
    }

    // Stores the two secrets first, since the membership row refers to them by handle and
    // revision. It can also prepare a computer outside the pair; such a computer pins L's key too
    // but has no roster until one is appended to its database.
    void setup(Computer& c, std::string member, std::string device, TeamRole role, std::string name) {
        auto identity = store_team_secret(*c.in.broker, kTeam, kIdentityKeyKind, c.key.pkcs8,
                                          credentials::CredentialKind::sync_key);
        auto group = store_team_secret(*c.in.broker, kTeam, kGroupKeyKind, group_key,
                                       credentials::CredentialKind::sync_key);
        ASSERT_TRUE(identity && group);
        c.m.team_id = std::string(kTeam);
        c.m.team_name = "尽调一组";
        c.m.local_member_id = member;
        c.m.local_device_id = device;
        c.m.role = role;
        c.m.display_name = name;
        c.m.color = "#2563EB";
        // The pinned key is L's on every computer set up here, L's own included. A stored or
        // received roster counts as the team's when this key signed it.
        c.m.leader_pubkey_hex = l.pub;
        c.m.identity_handle = identity->handle;
        c.m.identity_revision = identity->revision;
        c.m.identity_pubkey_hex = c.pub;
        c.m.group_key_handle = group->handle;
        c.m.group_key_revision = group->revision;
        // The same epoch 1 is the default in Crafted and the value given to the signature checks,
        // so a request built with the defaults verifies.
        c.m.group_epoch = 1;
        ASSERT_TRUE(save_team_membership(c.in.db(), c.m));
    }

    // Builds the same two members for whatever seq is asked, unsigned, so a test can alter the
    // copy before signing. L is at index 0 and M at index 1, and tests rely on that with pop_back
    // and members[1]. M's colour here is #16A34A while the membership row holds #2563EB, so a view
    // that shows #16A34A took it from the roster.
    TeamRoster roster(std::uint64_t seq) const {
        TeamRoster r;
        r.protocol_version = kTeamRosterProtocolVersion;
        r.team_id = std::string(kTeam);
        r.team_name = "尽调一组";
        r.seq = seq;
        r.leader_pubkey = l.pub;
        r.members = {{"member-L", "张律师", TeamRosterRole::leader, "#2563EB", {{"device-L", l.pub, "t"}}, {}, {}},
                     {"member-M", "李律师", TeamRosterRole::member, "#16A34A", {{"device-M", m.pub, "t"}}, {}, {}}};
        r.updated_at = "2027-01-01T00:00:00+00:00";
        return r;
    }

    // Signs once with L's key and stores the identical signed version in both databases, so that
    // the two computers begin with the same seq.
    void publish(const TeamRoster& r) {
        const auto s = sign_team_roster(r, l.key.pkcs8, l.pub).value();
        for (Computer* c : {&l, &m}) ASSERT_TRUE(append_team_roster_version(c->in.db(), s, l.pub));
    }
};

// A request exactly as a device would send it, with every field under the
// test's control.
struct Crafted {
    // The defaults describe a valid first request from M to L. A case overrides just the field it
    // is about through a designated initialiser, for example {.seq = 7}.
    std::string sender = "device-M", receiver = "device-L", endpoint = std::string(kTeamSyncEndpoint);
    std::uint64_t seq = 1;
    std::int64_t epoch = 1;
};

// Signs the message when it has a digest, then encodes and seals it with the group key of p. The
// signature has to be written before encoding because it travels inside the message. The signer is
// separate from c.sender, so a case can claim one device and sign with the key of another, and
// passing another Pair as p changes the sealing key alone.
std::string craft(const Pair& p, const IdentityKey& signer, TeamMessage message, const Crafted& c = {}) {
    if (auto digest = team_message_digest(message))
        team_message_signature(message) =
            sign_device_message(signer.pkcs8, {kTeam, c.sender, c.receiver, static_cast<std::uint64_t>(c.epoch),
                                               c.seq, c.endpoint, team_message_kind(message), *digest})
                .value();
    // The addressing and seq given here are the ones signed above. The epoch goes into the
    // signature but is not passed to the seal, so a wrong epoch shows up as a bad signature and
    // not as a failed decryption.
    return write_team_envelope(seal_team_envelope(p.group_key, {std::string(kTeam), c.sender, c.receiver, c.endpoint},
                                                  c.seq, encode_team_message(message))
                                   .value());
}

// Leaves out the roster and sets port 0, and the signature stays empty until craft fills it in.
// The fixed time lets a test compare the stored last_seen_at exactly.
RosterPresence presence_of(std::string member) { return {std::nullopt, std::move(member), "2027-01-01T08:00:00+00:00", 0, ""}; }

TEST(TeamSyncResponder, AnswersAPresenceWithItsOwnSealedAndSignedPresence) {
    Pair p;
    // Recorded beforehand so that L's reply has a port of its own to announce, which is checked
    // further down as 45678.
    ASSERT_TRUE(record_team_listen_port(p.l.in.db(), kTeam, 45678));
    RosterPresence hello = presence_of("member-M");
    hello.listen_port = 41000;
    auto out = answer_team_sync_request(p.l.deps(), "10.77.0.2:53000", craft(p, p.m.key, hello));
    ASSERT_EQ(out.status, 200) << out.body_or_message;
    EXPECT_EQ(p.l.in.scalar("SELECT last_seen_at FROM premium_team_presence WHERE device_id = 'device-M'"),
              "2027-01-01T08:00:00+00:00");
    EXPECT_EQ(p.l.in.scalar("SELECT ip || ':' || port FROM premium_team_peer_endpoints"), "10.77.0.2:41000");

    auto envelope = read_team_envelope(out.body_or_message);
    ASSERT_TRUE(envelope);
    // Replies travel under an endpoint name of their own. The "reply endpoint" case in Refusals
    // shows the other half of this: an envelope with that name is refused when it arrives as a
    // request.
    EXPECT_EQ(envelope->endpoint, kTeamSyncResponseEndpoint);
    EXPECT_EQ(envelope->receiver_device_id, "device-M");
    auto reply = decode_team_message(open_team_envelope(p.group_key, *envelope).value());
    ASSERT_TRUE(reply);
    // std::get throws if the reply holds another kind of message, so a wrong answer fails the test
    // here instead of being read as a presence.
    const auto& presence = std::get<RosterPresence>(*reply);
    EXPECT_EQ(presence.member_id, "member-L");
    EXPECT_EQ(presence.listen_port, 45678);
    ASSERT_TRUE(presence.signed_roster);
    const TeamRoster r1 = p.roster(1);
    // The same reply is judged twice and nothing but the expected epoch differs. It was signed
    // under epoch 1, so checking it against 2 rebuilds a different signed text and the signature
    // no longer matches.
    EXPECT_TRUE(authorize_team_message(r1, *envelope, *reply, TeamMessageChannel::sync_response, 1));
    EXPECT_EQ(authorize_team_message(r1, *envelope, *reply, TeamMessageChannel::sync_response, 2).error().text,
              "设备消息签名校验失败");
}

TEST(TeamSyncResponder, Refusals) {
    Pair p;
    // It has the same team id and the same member and device names as p, but freshly generated
    // keys.
    Pair other;  // another team's keys and roster
    // Uses seq 1 and is accepted once, which makes the first case of the table a true repeat. The
    // later cases count upwards from 5, so none of them is turned away as a replay before it
    // reaches the check it is meant for.
    const std::string replayed = craft(p, p.m.key, presence_of("member-M"));
    ASSERT_EQ(answer_team_sync_request(p.l.deps(), "10.77.0.2:1", replayed).status, 200);

    std::string seq_rewritten = craft(p, p.m.key, presence_of("member-M"), {.seq = 5});
    {
        auto e = read_team_envelope(seq_rewritten).value();
        // Changes the seq in the readable part of the envelope from 5 to 6 and leaves the sealed
        // part alone. The seal covers the seq, so opening fails with the same text as a wrong
        // group key.
        e.seq = 6;
        seq_rewritten = write_team_envelope(e);
    }
    struct Case {
        std::string name, body;
        int status;
        std::string text;
    };
    // The cases run in this order against one database of L, so the sequence numbers accepted or
    // seen earlier are shared state. A new case should take a seq above the last one, now 16. The
    // status tells the kinds of refusal apart: the unreadable envelope gives 400, the channel and
    // permission checks give 403.
    const Case cases[] = {
        {"posted twice", replayed, 403, "团队通道拒绝重放或过期序号"},
        {"seq rewritten", seq_rewritten, 403, std::string(kTeamAuthenticationFailed)},
        {"other receiver", craft(p, p.m.key, presence_of("member-M"), {.receiver = "device-X", .seq = 7}), 403,
         "团队通道目标不匹配"},
        {"own device as sender", craft(p, p.l.key, presence_of("member-L"), {.sender = "device-L", .seq = 8}), 403,
         "团队通道目标不匹配"},
        {"reply endpoint", craft(p, p.m.key, presence_of("member-M"), {.endpoint = std::string(kTeamSyncResponseEndpoint), .seq = 9}),
         403, "团队通道目标不匹配"},
        {"another team's key", craft(other, p.m.key, presence_of("member-M"), {.seq = 10}), 403,
         std::string(kTeamAuthenticationFailed)},
        {"not an envelope", "{}", 400, "bad envelope"},
        {"unknown device", craft(p, p.m.key, presence_of("member-M"), {.sender = "device-X", .seq = 11}), 403,
         "发件设备不在名册中"},
        {"presence for another member", craft(p, p.m.key, presence_of("member-L"), {.seq = 12}), 403,
         "不能替别人申报在线状态"},
        {"signed by another key", craft(p, other.l.key, presence_of("member-M"), {.seq = 13}), 403,
         "设备消息签名校验失败"},
        {"rotation from a member",
         craft(p, p.m.key, Rotation{"a2V5", sign_team_roster(p.roster(2), p.m.key.pkcs8, p.m.pub).value(), 2, ""},
               {.seq = 14}),
         403, "组密钥通道拒绝轮换指令"},
        {"batch as a request", craft(p, p.m.key, EventsBatch{{}, false, ""}, {.seq = 15}), 403,
         "事件批次只能作为拉取应答"},
        {"rekey offer from a member", craft(p, p.m.key, PairwiseRekeyOffer{"AAAA", ""}, {.seq = 16}), 403,
         "只有现任团队长能发起成对密钥重协商"},
    };
    for (const auto& c : cases) {
        auto out = answer_team_sync_request(p.l.deps(), "10.77.0.2:1", c.body);
        EXPECT_EQ(out.status, c.status) << c.name << ": " << out.body_or_message;
        EXPECT_EQ(out.body_or_message, c.text) << c.name;
    }
    // A leave notice reaching a member that is not the leader.
    auto to_member = answer_team_sync_request(
        p.m.deps(), "10.77.0.1:1",
        craft(p, p.l.key, LeaveNotice{"member-L", ""}, {.sender = "device-L", .receiver = "device-M", .seq = 1}));
    // The notice is correctly signed by L and may use seq 1, because M's database has not seen a
    // request from device-L yet. It passes the channel checks and is refused by the handling of
    // the message itself, hence 400 and not 403.
    EXPECT_EQ(to_member.status, 400);
    EXPECT_EQ(to_member.body_or_message, "只有团队长能移出成员");

    // Outside a team nothing is answered.
    Installation outsider;
    // The body is an envelope that L accepted before. Without a membership there is no team to
    // judge it against, so the answer does not depend on what was sent.
    EXPECT_EQ(answer_team_sync_request({outsider.db(), outsider.broker}, "10.77.0.2:1", replayed).body_or_message,
              "team unavailable");
}

TEST(TeamSyncResponder, ANewerRosterSignedByAMemberIsRefusedAndNothingStored) {
    Pair p;
    RosterPresence hello = presence_of("member-M");
    // The presence around this roster is signed properly by M, who may send it. What is wrong is
    // the roster alone: seq 2 is newer than the stored 1, but M's key is not the pinned one.
    hello.signed_roster = sign_team_roster(p.roster(2), p.m.key.pkcs8, p.m.pub).value();
    auto out = answer_team_sync_request(p.l.deps(), "10.77.0.2:1", craft(p, p.m.key, hello));
    EXPECT_EQ(out.status, 400);
    EXPECT_EQ(out.body_or_message, "团队名册不是当前钉住的团队长签发");
    EXPECT_EQ(p.l.in.scalar("SELECT MAX(roster_seq) FROM premium_team_ed25519_roster_versions"), "1");
    // The refused roster takes the whole presence down with it. M is not even recorded as seen,
    // although the rest of the message was valid.
    EXPECT_EQ(p.l.in.scalar("SELECT count(*) FROM premium_team_presence"), "0");
}

TEST(TeamSyncRoster, AcceptanceKeepsTheLeaderAndFollowsTheMembersRole) {
    Pair p;
    // An older or equal version changes nothing.
    auto same = accept_team_roster(p.m.in.db(), p.m.m, sign_team_roster(p.roster(1), p.l.key.pkcs8, p.l.pub).value());
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(same->seq, 1u);

    TeamRoster other_team = p.roster(2);
    // The leader's signature on this roster is genuine, so the refusal comes from comparing its
    // team id with the membership's.
    other_team.team_id = "another";
    EXPECT_EQ(accept_team_roster(p.m.in.db(), p.m.m, sign_team_roster(other_team, p.l.key.pkcs8, p.l.pub).value())
                  .error(),
              "团队名册身份与存储作用域不一致");

    // Version 3 without M: M's membership is marked kicked and no longer read.
    TeamRoster without_m = p.roster(3);
    // M is the last entry of roster(), so this removes M and keeps L. The stored version is 1 and
    // this one is 3: a gap in the numbers does not stop a newer roster from being taken.
    without_m.members.pop_back();
    auto kicked = accept_team_roster(p.m.in.db(), p.m.m, sign_team_roster(without_m, p.l.key.pkcs8, p.l.pub).value());
    ASSERT_TRUE(kicked) << kicked.error();
    EXPECT_EQ(p.m.in.scalar("SELECT lifecycle_state FROM premium_team_membership"), "kicked");
    auto none = load_team_membership(p.m.in.db());
    ASSERT_TRUE(none);
    // The load succeeds and yields an empty optional. Having been removed from the team therefore
    // reads like not being in one, and not like a database error.
    EXPECT_FALSE(*none);
}

TEST(TeamSyncExchange, TwoComputersOverTheLoopbackTransport) {
    Pair p;
    // Each node answers with the responder of its own computer, and the deps are captured by value
    // in the lambda. The join and rotate routes stay empty because this exchange uses sync alone.
    const TeamRoutes l_routes{.join = {}, .sync = [d = p.l.deps()](const std::string& peer, const std::string& body) {
                                  return answer_team_sync_request(d, peer, body);
                              }, .rotate = {}};
    const TeamRoutes m_routes{.join = {}, .sync = [d = p.m.deps()](const std::string& peer, const std::string& body) {
                                  return answer_team_sync_request(d, peer, body);
                              }, .rotate = {}};
    LanStandIn l_node("10.77.0.1", l_routes), m_node("10.77.0.2", m_routes);
    const PostTeamRequest post = via({{"10.77.0.1", l_node.port()}, {"10.77.0.2", m_node.port()}});
    // M announces this port in its presence, and that is how L can store M's address, which it
    // does not have at the start. M is given L's address by hand on the next line, so the first
    // round has to start from M.
    ASSERT_TRUE(record_team_listen_port(p.m.in.db(), kTeam, m_node.port()));
    ASSERT_TRUE(save_team_peer_endpoint(p.m.in.db(), kTeam, "device-L", "10.77.0.1", l_node.port()));
    // An address of a device no longer in the roster is skipped.
    ASSERT_TRUE(save_team_peer_endpoint(p.m.in.db(), kTeam, "device-gone", "10.77.0.9", 1));

    // L holds a project with events; M knows the project (announced earlier).
    const std::string project = core::new_uuid_v4();
    for (Computer* c : {&p.l, &p.m})
        c->in.exec("INSERT INTO premium_team_project_links (team_id, team_project_id, local_case_id, display_name, "
                   "created_by_member_id, created_at) VALUES ('" + std::string(kTeam) + "', '" + project +
                   "', NULL, '甲公司尽调', 'member-L', 't')");
    {
        // The block closes the writing transaction before the sync round begins, since L's
        // responder has to read these events from the same database.
        auto txn = db::begin_immediate_transaction(p.l.in.db().pool());
        ASSERT_TRUE(txn);
        // Writes three events chained by their previous number: seq 1 names 0, seq 2 names 1 and
        // seq 3 names 2. The signature is made after the other fields are set, and the last two
        // columns store it together with that link.
        for (int seq = 1; seq <= 3; ++seq) {
            WireTeamEvent e{project, "member-L", "device-L", seq, "checklist_sent", "round", std::to_string(seq),
                            "发送了清单", "2027-01-01T08:00:00+00:00", std::nullopt, std::nullopt, seq - 1};
            e.signature_hex = sign_team_event(p.l.key.pkcs8, kTeam, e).value();
            // ?10 is bound once and used twice, so occurred_at and received_at are equal, as fits
            // events that originate on this device.
            ASSERT_TRUE(txn->conn().execute(
                "INSERT INTO premium_team_events (team_id, team_project_id, member_id, device_id, device_seq, "
                "event_type, object_kind, object_key, summary, occurred_at, received_at, origin, aligned, "
                "signature_hex, prev_project_seq) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10, 'local', 1, "
                "?11, ?12)",
                kTeam, project, e.member_id, e.device_id, e.device_seq, e.event_type, e.object_kind, e.object_key,
                e.summary, e.occurred_at, *e.signature_hex, *e.prev_project_seq));
        }
        ASSERT_TRUE(txn->commit());
    }

    auto round = run_team_sync_round(p.m.deps(), post);
    ASSERT_TRUE(round) << round.error();
    // Two addresses are stored but one peer is counted. device-gone is not on the roster and adds
    // to neither reached nor unreached.
    EXPECT_EQ(round->reached, 1);
    EXPECT_EQ(round->unreached, 0);
    // Each side saw the other; L learnt M's address from the presence.
    EXPECT_EQ(p.l.in.scalar("SELECT member_id FROM premium_team_presence WHERE device_id = 'device-M'"), "member-M");
    EXPECT_EQ(p.m.in.scalar("SELECT member_id FROM premium_team_presence WHERE device_id = 'device-L'"), "member-L");
    EXPECT_EQ(p.l.in.scalar("SELECT port FROM premium_team_peer_endpoints WHERE device_id = 'device-M'"),
              std::to_string(m_node.port()));
    // The events arrive in the same round as the presence, so one successful round is enough to
    // catch up on a known project.
    EXPECT_EQ(p.m.in.scalar("SELECT count(*) FROM premium_team_events WHERE member_id = 'member-L'"), "3");

    // M's profile change reaches the leader, which signs roster 2; M takes
    // it from the answer to its next presence.
    auto patched = exchange_team_message(p.m.deps(), p.m.m, {"device-L", "10.77.0.1:" + std::to_string(l_node.port())},
                                         ProfilePatch{"member-M", " 李律师二 ", "#a1b2c3", ""}, 2s, post);
    ASSERT_TRUE(patched) << patched.error();
    auto second = run_team_sync_round(p.m.deps(), post);
    ASSERT_TRUE(second);
    auto roster = load_verified_team_roster(p.m.in.db(), p.m.m);
    ASSERT_TRUE(roster && *roster);
    EXPECT_EQ((*roster)->seq, 2u);
    EXPECT_EQ(find_roster_member(**roster, "member-M")->display_name, "李律师二");
    EXPECT_EQ(find_roster_member(**roster, "member-M")->color, "#A1B2C3");
    // Nothing new to pull: still three events, no duplicate.
    EXPECT_EQ(p.m.in.scalar("SELECT count(*) FROM premium_team_events WHERE member_id = 'member-L'"), "3");

    // A peer that does not answer counts as unreached.
    ASSERT_TRUE(save_team_peer_endpoint(p.l.in.db(), kTeam, "device-M", "10.77.0.5", 1));
    auto from_l = run_team_sync_round(p.l.deps(), post);
    ASSERT_TRUE(from_l);
    EXPECT_EQ(from_l->reached, 0);
    EXPECT_EQ(from_l->unreached, 1);
}

// Plays the leader's half of a key agreement by hand and compares the result with what M stored.
// M's reply still travels under the group key, so the test can open it before the pairwise key is
// known.
TEST(TeamSyncResponder, ARekeyOfferFromTheLeaderStoresOnePairwiseKeyAndAFreshOneReplacesIt) {
    Pair p;
    auto eph = generate_team_ephemeral_key().value();
    const std::string offer_key = core::base64_encode(key_view(eph.public_key));
    auto out = answer_team_sync_request(
        p.m.deps(), "10.77.0.1:1",
        craft(p, p.l.key, PairwiseRekeyOffer{offer_key, ""}, {.sender = "device-L", .receiver = "device-M"}));
    ASSERT_EQ(out.status, 200) << out.body_or_message;
    auto envelope = read_team_envelope(out.body_or_message).value();
    auto reply = decode_team_message(open_team_envelope(p.group_key, envelope).value()).value();
    const auto& accept = std::get<PairwiseRekeyAccept>(reply);
    // The accept is signed over both keys.
    EXPECT_TRUE(verify_inbound_device_signature(p.roster(1), envelope, 1, "pairwiseRekeyAccept",
                                                rekey_accept_digest(accept.eph_x25519_pub_b64, offer_key),
                                                accept.signature_hex));
    // Both sides derive the same key.
    auto shared = team_x25519(eph.private_key, decode_team_base64(accept.eph_x25519_pub_b64).value()).value();
    auto expected_key = derive_rekey_key(key_view(shared), kTeam, "device-L", "device-M").value();
    auto ref = load_team_pairwise_key_ref(p.m.in.db(), kTeam, "device-L").value();
    ASSERT_TRUE(ref);
    EXPECT_EQ(load_team_secret(*p.m.in.broker, ref->handle, ref->revision, kPairwiseKeyKind).value(),
              std::string(key_view(expected_key)));
    // A fresh offer of the leader replaces it (one key, the old entry gone);
    // an offer from a member is refused.
    auto again = answer_team_sync_request(
        p.m.deps(), "10.77.0.1:1",
        craft(p, p.l.key, PairwiseRekeyOffer{offer_key, ""}, {.sender = "device-L", .receiver = "device-M", .seq = 2}));
    EXPECT_EQ(again.status, 200) << again.body_or_message;
    auto replaced = load_team_pairwise_key_ref(p.m.in.db(), kTeam, "device-L").value();
    ASSERT_TRUE(replaced);
    EXPECT_NE(replaced->handle, ref->handle);
    // The secret is looked up under the old handle and revision. If the row were replaced but this
    // entry kept, superseded keys would pile up in the vault.
    EXPECT_FALSE(load_team_secret(*p.m.in.broker, ref->handle, ref->revision, kPairwiseKeyKind));
    EXPECT_EQ(p.m.in.scalar("SELECT count(*) FROM premium_team_pairwise"), "1");
    // The request goes the other way, from M to L, and is valid in signature, address and seq.
    // What it lacks is the leader's role.
    auto from_member = answer_team_sync_request(
        p.l.deps(), "10.77.0.2:1",
        craft(p, p.m.key, PairwiseRekeyOffer{offer_key, ""}, {.sender = "device-M", .receiver = "device-L", .seq = 3}));
    EXPECT_EQ(from_member.status, 403);
    EXPECT_EQ(from_member.body_or_message, "只有现任团队长能发起成对密钥重协商");
}

}  // namespace
}  // namespace qm::collaboration::team

namespace qm::collaboration::team {
namespace {

TEST(TeamSyncTrigger, OneRunAtATimeAndAResyncAskedDuringARunGoesRoundOnceMore) {
    Pair p;
    ASSERT_TRUE(save_team_peer_endpoint(p.m.in.db(), kTeam, "device-L", "10.77.0.1", 1));
    int posts = 0;
    // The lambda is passed to the constructor of the trigger it has to call back into, so it
    // reaches the trigger through this pointer, which is set before the first run.
    TeamSyncTrigger* self = nullptr;
    // Three layers with three meanings: the outer optional says whether the nested call took
    // place, the expected whether it failed, and the inner optional whether a round was run.
    std::optional<std::expected<std::optional<TeamSyncRoundOutcome>, std::string>> nested;
    TeamSyncTrigger trigger(p.m.deps(), [&](std::string_view, std::string_view, std::string_view,
                                            std::chrono::milliseconds) -> std::expected<TeamNodeReply, std::string> {
        // Acts on the first post alone. Asking for a resync in every round would keep the holder
        // going round without end.
        if (++posts == 1) {
            // While this run holds the slot: a caller that does not wait
            // runs nothing, and a resync makes the holder go round again.
            nested = self->run(false);
            self->request_resync();
        }
        return std::unexpected(std::string("连接团队节点失败"));
    });
    self = &trigger;
    EXPECT_FALSE(trigger.last_sync_at());
    EXPECT_EQ(trigger.last_unreachable_count(), 0);
    auto ran = trigger.run(true);
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_TRUE(*ran);
    EXPECT_EQ((*ran)->unreached, 1);
    ASSERT_TRUE(nested && *nested);
    // The nested call succeeded but is empty: run(false) found the slot taken and came back
    // without a round and without an error.
    EXPECT_FALSE(**nested);
    EXPECT_EQ(posts, 2);  // the presence of each round; nothing else is tried on an unreached peer's projects
    // The time is set although no peer was reached. It marks a finished round, and the unreachable
    // count has to be read with it.
    EXPECT_TRUE(trigger.last_sync_at());
    // What the team view of a project shows of the channel.
    EXPECT_EQ(trigger.last_unreachable_count(), 1);
}

// A teammate that takes the presence request and answers only when the
// test lets it; each round asks it once.
struct HeldTeammate {
    // mu guards posts and released. One condition variable serves both directions, the test
    // waiting for the first post and the post waiting for the release, which is why both sides use
    // notify_all and wait on a predicate.
    std::mutex mu;
    std::condition_variable cv;
    int posts = 0;
    bool released = false;
    // The returned function captures this, so the HeldTeammate has to outlive the trigger that
    // holds it. The tests declare it first for that reason.
    PostTeamRequest post() {
        return [this](std::string_view, std::string_view, std::string_view,
                      std::chrono::milliseconds) -> std::expected<TeamNodeReply, std::string> {
            std::unique_lock lock(mu);
            // The first post alone is held. The later ones fail at once, so a second round does
            // not need another release.
            if (++posts == 1) {
                cv.notify_all();
                cv.wait(lock, [&] { return released; });
            }
            return std::unexpected(std::string("连接团队节点失败"));
        };
    }
    // The predicate makes the order irrelevant: if the post arrived before this call, it returns
    // immediately.
    void wait_for_first() {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return posts >= 1; });
    }
    void release() {
        std::lock_guard lock(mu);
        released = true;
        cv.notify_all();
    }
};

using RunResult = std::expected<std::optional<TeamSyncRoundOutcome>, std::string>;

TEST(TeamSyncTrigger, ASecondCallerWaitsForTheRunningRoundAndThenRunsItsOwn) {
    Pair p;
    ASSERT_TRUE(save_team_peer_endpoint(p.m.in.db(), kTeam, "device-L", "10.77.0.1", 1));
    HeldTeammate teammate;
    TeamSyncTrigger trigger(p.m.deps(), teammate.post());
    std::optional<RunResult> first, second;
    // Read by the test while thread b may still be writing, hence atomic. first and second are
    // plain because they are read after the joins.
    std::atomic<bool> second_done{false};
    std::thread a([&] { first = trigger.run(true); });
    // Makes sure that a holds the slot before b starts. Otherwise b could become the first caller
    // and the roles would be swapped.
    teammate.wait_for_first();
    std::thread b([&] {
        second = trigger.run(true);
        second_done = true;
    });
    // Gives b time to return if it did not wait. With the first post still held, b has no way to
    // finish.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(second_done.load());  // it waits while the first round runs
    // Has to come before the joins. Thread a is blocked inside its post until then, and b waits
    // for a.
    teammate.release();
    a.join();
    b.join();
    ASSERT_TRUE(first && *first && **first) << (first && !*first ? first->error() : "");
    ASSERT_TRUE(second && *second && **second) << (second && !*second ? second->error() : "");
    // One post for each round, so 2 shows that b ran its own. Had it been handed the result of a,
    // the count would be 1.
    EXPECT_EQ(teammate.posts, 2);  // a round of its own, not the first one's result
    EXPECT_EQ((**second)->unreached, 1);
}

TEST(TeamSyncTrigger, ACallerThatWaitsPastTheLimitGetsNothingRunAndTheRunningRoundGoesOn) {
    Pair p;
    ASSERT_TRUE(save_team_peer_endpoint(p.m.in.db(), kTeam, "device-L", "10.77.0.1", 1));
    HeldTeammate teammate;
    // The limit stands for the 8 s of the program; the first round is held
    // until the second caller has given up.
    TeamSyncTrigger trigger(p.m.deps(), teammate.post(), 50ms);
    std::optional<RunResult> first;
    std::thread a([&] { first = trigger.run(true); });
    teammate.wait_for_first();
    // Runs on the test's own thread and returns by itself after the limit, so no release is needed
    // first. Giving up is reported as an error, unlike run(false), which gives an empty result.
    const RunResult second = trigger.run(true);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "本轮未完成");
    teammate.release();
    a.join();
    ASSERT_TRUE(first && *first && **first) << (first && !*first ? first->error() : "");
    EXPECT_EQ((**first)->unreached, 1);
    // The caller that gave up left nothing queued: after the release no second round follows.
    EXPECT_EQ(teammate.posts, 1);
    EXPECT_TRUE(trigger.last_sync_at());
}

TEST(TeamSyncRound, RecordsThisDevicesOwnPresenceEvenWithNoTeammateReached) {
    Pair p;
    ASSERT_TRUE(save_team_peer_endpoint(p.m.in.db(), kTeam, "device-L", "10.77.0.1", 1));
    // members follows the roster order, so index 1 is M, the computer this test runs on. Before
    // the round it has no presence of its own.
    EXPECT_EQ(load_team_runtime_status(p.m.in.db())->members[1].last_seen_at, std::nullopt);
    auto round = run_team_sync_round(p.m.deps(), [](std::string_view, std::string_view, std::string_view,
                                                    std::chrono::milliseconds) -> std::expected<TeamNodeReply, std::string> {
        return std::unexpected(std::string("连接团队节点失败"));
    });
    ASSERT_TRUE(round) << round.error();
    EXPECT_EQ(round->unreached, 1);
    const auto status = load_team_runtime_status(p.m.in.db()).value();
    ASSERT_TRUE(status.members[1].is_self);
    ASSERT_TRUE(status.members[1].last_seen_at);
    // The time comes from the clock during the round, so the test checks its format and not a
    // fixed value.
    EXPECT_TRUE(core::parse_rfc3339(*status.members[1].last_seen_at));
    EXPECT_EQ(p.m.in.scalar("SELECT member_id FROM premium_team_presence WHERE device_id = 'device-M'"), "member-M");
}

TEST(TeamSyncRound, WithoutAReadableRosterTheRoundFailsWithOneText) {
    // The round has to stop before it sends anything. ADD_FAILURE marks the test as failed but
    // lets it go on, so the lambda still returns a value.
    const PostTeamRequest unused = [](std::string_view, std::string_view, std::string_view,
                                      std::chrono::milliseconds) -> std::expected<TeamNodeReply, std::string> {
        ADD_FAILURE() << "no request without a roster";
        return std::unexpected(std::string("x"));
    };
    for (const bool forged : {false, true}) {
        Pair p;
        // A third computer that goes through setup but not publish, so it starts with a membership
        // and no roster, which is the first of the two cases.
        Computer c;
        p.setup(c, "member-C", "device-C", TeamRole::member, "赵律师");
        // None stored, or one the pinned leader did not sign.
        if (forged)
            ASSERT_TRUE(append_team_roster_version(c.in.db(), sign_team_roster(p.roster(2), p.m.key.pkcs8, p.m.pub).value(),
                                                   p.m.pub));
        auto round = run_team_sync_round(c.deps(), unused);
        ASSERT_FALSE(round) << forged;
        EXPECT_EQ(round.error(), "同步失败：读不到团队名册") << forged;
        // The device's own presence is not recorded either. The test above differs in this: there
        // the roster was readable and the peers were merely out of reach.
        EXPECT_EQ(c.in.scalar("SELECT count(*) FROM premium_team_presence"), "0") << forged;
    }
}

TEST(TeamSyncErrors, APeersRefusalIsItsErrorTextOrItsBodyCutTo512Characters) {
    std::string chinese;
    // Each of these characters takes three bytes in UTF-8, 1536 in total, and the text must come
    // back uncut. The limit of 512 therefore counts characters and not bytes.
    for (int i = 0; i < 512; ++i) chinese += "队";
    const std::string long_text(600, 'e');
    struct Case {
        std::string body;
        std::string text;
    };
    // The error field is used when the whole body is valid JSON and the field is a string. A
    // number there, or text after the object, makes the body itself the message. A byte that is
    // not UTF-8 becomes U+FFFD, 600 letters become 512 plus an ellipsis, and an empty body falls
    // back to the status.
    const Case cases[] = {
        {R"({"error":"入队票已过期"})", "入队票已过期"},
        {R"({"error":5})", R"({"error":5})"},
        {R"({"error":"x"} trailing)", R"({"error":"x"} trailing)"},
        {"bad gateway", "bad gateway"},
        {std::string("a\xff") + "b", std::string("a\xEF\xBF\xBD") + "b"},
        {R"({"error":")" + long_text + R"("})", std::string(512, 'e') + "…"},
        {long_text, std::string(512, 'e') + "…"},
        {R"({"error":")" + chinese + R"("})", chinese},
        {"", "团队节点应答状态 502"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(team_reply_error_text(TeamNodeReply{502, c.body}), c.text) << c.body.substr(0, 40);
}

TEST(TeamStatusView, MembersOfTheVerifiedRosterWithPresenceAndOwedRotations) {
    Pair p;
    auto outside = load_team_runtime_status(Installation().db());
    ASSERT_TRUE(outside);
    // Not being in a team is a successful answer with configured false, so callers have to look at
    // this flag before the other fields.
    EXPECT_FALSE(outside->configured);
    ASSERT_TRUE(touch_team_presence(p.l.in.db(), kTeam, "member-M", "device-M", "2027-01-01T08:00:00+00:00"));
    {
        auto conn = p.l.in.db().acquire();
        // Three entries are recorded and rotation_pending is expected to be 1. The two for
        // device-M count once, and device-gone is not counted because the roster does not have it.
        ASSERT_TRUE(record_team_pending_rotation(**conn, kTeam, "device-M", 2));
        ASSERT_TRUE(record_team_pending_rotation(**conn, kTeam, "device-M", 3));
        ASSERT_TRUE(record_team_pending_rotation(**conn, kTeam, "device-gone", 3));
    }
    auto status = load_team_runtime_status(p.l.in.db());
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->configured);
    EXPECT_EQ(status->role, "leader");
    ASSERT_EQ(status->members.size(), 2u);
    EXPECT_TRUE(status->members[0].is_self);
    // L has run no round here, so its own entry has no time yet. The time of M comes from the
    // presence written above.
    EXPECT_EQ(status->members[0].last_seen_at, std::nullopt);
    EXPECT_EQ(status->members[1].display_name, "李律师");
    EXPECT_EQ(status->members[1].last_seen_at, "2027-01-01T08:00:00+00:00");
    EXPECT_EQ(status->rotation_pending, 1u);
}

}  // namespace
}  // namespace qm::collaboration::team

namespace qm::collaboration::team {
namespace {

TEST(TeamCreate, TheLeaderAloneInAVerifiedFirstRoster) {
    Installation in;
    const TeamSyncDeps deps{in.db(), in.broker};
    struct Refusal {
        std::string name, display, color, text;
    };
    // Each entry breaks one rule and keeps the other values valid: a name that is empty once
    // trimmed, 33 characters against a limit of 32, and a colour without its # sign.
    const Refusal refusals[] = {
        {"   ", "张律师", "#2563eb", "团队名长度须为 1–64 个字"},
        {"尽调一组", std::string(33, 'a'), "#2563eb", "显示名长度须为 1–32 个字"},
        {"尽调一组", "张律师", "2563eb", "颜色必须是 #RRGGBB"},
    };
    for (const auto& r : refusals) EXPECT_EQ(create_team(deps, "install-1", r.name, r.display, r.color).error(), r.text);
    // Checked after the refusals because a half-created team would block the real creation below
    // with the text that one is already in a team.
    EXPECT_EQ(in.scalar("SELECT count(*) FROM premium_team_membership"), "0");

    ASSERT_TRUE(create_team(deps, "install-1", " 尽调一组 ", "张律师", "#2563eb"));
    auto m = load_team_membership(in.db()).value().value();
    EXPECT_EQ(m.team_name, "尽调一组");
    EXPECT_EQ(m.role, TeamRole::leader);
    EXPECT_EQ(m.local_device_id, "install-1");
    EXPECT_EQ(m.color, "#2563EB");
    // Reading the roster through the membership just loaded also proves that the two fit together,
    // as the roster has to be signed by the key this membership pins.
    auto roster = load_verified_team_roster(in.db(), m).value().value();
    EXPECT_EQ(roster.seq, 1u);
    EXPECT_EQ(roster.team_id, m.team_id);
    ASSERT_EQ(roster.members.size(), 1u);
    EXPECT_EQ(roster.members[0].role, TeamRosterRole::leader);
    EXPECT_EQ(roster.members[0].devices.at(0).device_id, "install-1");
    auto status = load_team_runtime_status(in.db()).value();
    ASSERT_EQ(status.members.size(), 1u);
    EXPECT_TRUE(status.members[0].is_self);
    // Creating the team already records the leader as seen, without a sync round.
    EXPECT_TRUE(status.members[0].last_seen_at);

    EXPECT_EQ(create_team(deps, "install-1", "二组", "张律师", "#2563EB").error(), "已经在一个团队中");

    // The leader's own profile change signs roster 2 and updates its row.
    ASSERT_TRUE(update_my_team_profile(deps, "张主任", "#a1b2c3", default_team_post()));
    // m was loaded before the profile change and can still be used, because the team id and the
    // pinned key in it do not change with a new display name or colour.
    EXPECT_EQ(load_verified_team_roster(in.db(), m).value()->members[0].display_name, "张主任");
    EXPECT_EQ(load_team_membership(in.db()).value()->color, "#A1B2C3");
}

TEST(TeamProfile, AMemberAsksTheLeaderWhichMustBeOnline) {
    Pair p;
    // M has no address stored for L at this point. The offline text is what a member gets when the
    // leader cannot be reached.
    EXPECT_EQ(update_my_team_profile(p.m.deps(), "李律师二", "#16A34A", default_team_post()).error(),
              "团队长当前不在线，改名册需要团队长在线");
    const TeamRoutes l_routes{.join = {}, .sync = [d = p.l.deps()](const std::string& peer, const std::string& body) {
                                  return answer_team_sync_request(d, peer, body);
                              }, .rotate = {}};
    LanStandIn l_node("10.77.0.1", l_routes);
    ASSERT_TRUE(save_team_peer_endpoint(p.m.in.db(), kTeam, "device-L", "10.77.0.1", l_node.port()));
    const PostTeamRequest post = via({{"10.77.0.1", l_node.port()}});
    // The leader's refusal comes back as the answer.
    EXPECT_EQ(update_my_team_profile(p.m.deps(), "", "#16A34A", post).error(), "显示名长度须为 1–32 个字");
    ASSERT_TRUE(update_my_team_profile(p.m.deps(), "李律师二", "#16A34A", post));
    // Looks in L's database, where the new version is signed. M's own copy is not examined here.
    EXPECT_EQ(find_roster_member(load_verified_team_roster(p.l.in.db(), p.l.m).value().value(), "member-M")->display_name,
              "李律师二");
    // A member without a stored roster knows of no leader to ask; nothing is sent.
    p.m.in.exec("DELETE FROM premium_team_ed25519_roster_versions");
    bool sent = false;
    // Notes the call and then forwards it, so that an unexpected request would behave normally and
    // show up in the flag.
    const PostTeamRequest counting = [&](std::string_view address, std::string_view path, std::string_view body,
                                         std::chrono::milliseconds limit) {
        sent = true;
        return post(address, path, body, limit);
    };
    EXPECT_EQ(update_my_team_profile(p.m.deps(), "李律师三", "#16A34A", counting).error(), "名册中找不到团队长设备");
    EXPECT_FALSE(sent);
}

}  // namespace
}  // namespace qm::collaboration::team

namespace qm::collaboration::team {
namespace {

// Writes the link row directly, as if the project had been announced by a teammate: it has no
// local case yet. The creator matters, because it counts as the owner as long as no owner has been
// recorded.
void known_project(Computer& c, const std::string& project, const std::string& creator) {
    c.in.exec("INSERT INTO premium_team_project_links (team_id, team_project_id, local_case_id, display_name, "
              "created_by_member_id, created_at) VALUES ('" + std::string(kTeam) + "', '" + project +
              "', NULL, '甲公司尽调', '" + creator + "', 't')");
}

TEST(TeamProjectMemberRules, IdsRolesOwnerAndViews) {
    // One table serves two functions, and role selects which of them gets the input. Value and
    // refusal share a field because the loop compares whichever the call returned.
    struct Case {
        std::string input, result;  // the trimmed value or the refusal
        bool role;
    };
    // Surrounding blanks are removed before checking, a member id may have up to 128 characters,
    // and role names are case-sensitive. The roster role "leader" is not a project role.
    const Case cases[] = {
        {" member-M\t", "member-M", false},
        {"  ", "项目成员标识无效", false},
        {std::string(128, 'm'), std::string(128, 'm'), false},
        {std::string(129, 'm'), "项目成员标识无效", false},
        {" owner ", "owner", true},
        {"member", "member", true},
        {"Owner", "项目成员角色无效", true},
        {"leader", "项目成员角色无效", true},
    };
    for (const Case& c : cases) {
        auto r = c.role ? parse_project_member_role(c.input) : validate_project_member_id(c.input);
        EXPECT_EQ(r ? *r : r.error(), c.result) << c.input;
    }
    EXPECT_EQ(require_owner_in_member_list(std::nullopt).error(), "项目名单必须包含负责人");
    EXPECT_EQ(require_owner_in_member_list("member-L").value_or(""), "member-L");

    TeamRoster roster;
    // The empty colour is deliberate: the views below show #6B7280 in its place.
    roster.members.push_back({"member-L", "李律师", TeamRosterRole::leader, "", {}, std::nullopt, {}});
    roster.members.push_back({"member-M", "马律师", TeamRosterRole::member, "#16A34A", {}, std::nullopt, {}});
    // The project role follows the owner argument and not the roster role. L leads the team and is
    // still listed as a plain member, while M is the owner.
    EXPECT_EQ(roster_member_views_with_owner(roster, "member-M"),
              (std::vector<TeamProjectMemberView>{{"member-L", "李律师", "#6B7280", "member"},
                                                  {"member-M", "马律师", "#16A34A", "owner"}}));
    EXPECT_EQ(roster_member_views_with_owner(roster, std::nullopt).at(1).role, "member");
    EXPECT_EQ(project_member_view_from_row({"member-L", "owner", "member-L", "t"}, roster),
              (TeamProjectMemberView{"member-L", "李律师", "#6B7280", "owner"}));
    // The row is valid but member-X is not on the roster, so there is no name to show and the view
    // is left out instead of half filled.
    EXPECT_EQ(project_member_view_from_row({"member-X", "member", "member-L", "t"}, roster), std::nullopt);
}

TEST(TeamProjectAccess, LinkingALocalCaseToAnAnnouncedProject) {
    Pair p;
    const std::string project = core::new_uuid_v4(), other = core::new_uuid_v4();
    known_project(p.m, project, "member-L");
    known_project(p.m, other, "member-L");
    // A well-formed id without a link row and a malformed id give different texts, so the format
    // is checked separately from the lookup.
    EXPECT_EQ(link_diligence_project(p.m.in.db(), "case-1", core::new_uuid_v4()).error(), "没有这个可关联的团队项目");
    EXPECT_EQ(link_diligence_project(p.m.in.db(), "case-1", "not-a-project").error(), "团队项目标识无效");
    auto linked = link_diligence_project(p.m.in.db(), "case-1", project);
    ASSERT_TRUE(linked) << linked.error();
    EXPECT_TRUE(linked->linked);
    EXPECT_EQ(linked->local_case_id, "case-1");
    // A link is one to one, and the two refusals cover both directions: case-1 may not take a
    // second project, and the linked project may not take case-2.
    EXPECT_EQ(link_diligence_project(p.m.in.db(), "case-1", other).error(), "该尽调项目已经关联到一个团队项目");
    EXPECT_EQ(link_diligence_project(p.m.in.db(), "case-2", project).error(),
              "这个团队项目已经关联到本机另一个尽调项目");
    Installation outsider;
    EXPECT_EQ(link_diligence_project(outsider.db(), "case-1", project).error(), "尚未加入团队");
}

TEST(TeamProjectAccess, MemberListAndWhoMaySeeTheProject) {
    Pair p;
    const std::string project = core::new_uuid_v4();
    known_project(p.m, project, "member-L");
    // No list yet: the whole roster, the creator as owner.
    auto all = team_project_members(p.m.in.db(), project);
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ(all->at(0), (TeamProjectMemberView{"member-L", "张律师", "#2563EB", "owner"}));
    EXPECT_EQ(all->at(1).role, "member");
    EXPECT_EQ(team_project_members_json({all->at(0)}),
              R"([{"memberId":"member-L","displayName":"张律师","color":"#2563EB","role":"owner"}])");

    // A list that names L and a member gone from the roster: only L is shown,
    // and M may no longer see the project.
    {
        auto conn = p.m.in.db().acquire();
        ASSERT_TRUE(insert_team_project_member(**conn, kTeam, project, "member-L", "owner", "member-L", "t1"));
        ASSERT_TRUE(insert_team_project_member(**conn, kTeam, project, "member-gone", "member", "member-L", "t2"));
    }
    // The caller is the local member of this database, which is M. As soon as a list exists it
    // decides who may look, even though the same call returned the whole roster a moment ago.
    EXPECT_EQ(team_project_members(p.m.in.db(), project).error(), "你不在这个项目的成员名单中");
    EXPECT_EQ(load_team_project_state(p.m.in.db(), "another-team", project, "member-M").error(),
              "你不在这个项目的成员名单中");
    {
        auto conn = p.m.in.db().acquire();
        ASSERT_TRUE(insert_team_project_member(**conn, kTeam, project, "member-M", "member", "member-L", "t3"));
    }
    auto listed = team_project_members(p.m.in.db(), project);
    ASSERT_TRUE(listed) << listed.error();
    // Three rows are stored by now and two are shown. member-gone stays in the table but has no
    // roster entry to be displayed with.
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ(listed->at(0).member_id, "member-L");
    EXPECT_EQ(listed->at(1).member_id, "member-M");
}

}  // namespace
}  // namespace qm::collaboration::team

namespace qm::collaboration::team {
namespace {

TEST(TeamProjectMembers, TheOwnerReplacesTheListAndEachChangeIsLogged) {
    Pair p;
    const std::string project = core::new_uuid_v4();
    known_project(p.l, project, "member-L");
    {
        auto conn = p.l.in.db().acquire();
        // The early fixed date is there to be recognised later: it shows whether replacing the
        // list rewrote the owner's row.
        ASSERT_TRUE(ensure_team_project_owner(**conn, kTeam, project, "member-L", "2026-12-31T00:00:00+00:00"));
    }
    struct Case {
        std::string name;
        std::vector<TeamProjectMemberSpec> list;
        std::string text;
    };
    // Nothing but the list differs between the cases. In "twice" the second id equals the first
    // once trimmed, so duplicates are looked for after trimming.
    const Case refusals[] = {
        {"empty", {}, "项目名单必须包含负责人"},
        {"bad role", {{"member-L", "Owner"}}, "项目成员角色无效"},
        {"twice", {{"member-L", "owner"}, {" member-L ", "member"}}, "项目成员名单含有重复成员"},
        {"not on the roster", {{"member-L", "owner"}, {"member-X", "member"}}, "只能把在队成员加入项目名单"},
        {"two owners", {{"member-L", "owner"}, {"member-M", "owner"}}, "一个项目只能有一名负责人"},
        {"owner changed", {{"member-M", "owner"}, {"member-L", "member"}}, "请用移交负责人更换项目负责人"},
        {"no owner", {{"member-M", "member"}}, "项目名单必须包含负责人"},
    };
    for (const auto& c : refusals) EXPECT_EQ(set_team_project_members(p.l.in.db(), project, c.list).error(), c.text) << c.name;

    auto set = set_team_project_members(p.l.in.db(), project, {{"member-L", "owner"}, {"member-M", "member"}});
    ASSERT_TRUE(set) << set.error();
    ASSERT_EQ(set->size(), 2u);
    EXPECT_EQ(set->at(1), (TeamProjectMemberView{"member-M", "李律师", "#16A34A", "member"}));
    // The object key joins the member with os=1, the owner version under which the change was
    // made. After a hand-over the number is higher, as the transfer event in the next test shows
    // with os=2.
    EXPECT_EQ(p.l.in.scalar("SELECT event_type || ' ' || object_key || ' ' || summary FROM premium_team_events"),
              "project_member_added member-M|os=1 把李律师加入项目");
    // The owner keeps who added it and when.
    EXPECT_EQ(p.l.in.scalar("SELECT added_at FROM premium_team_project_members WHERE member_id = 'member-L'"), "2026-12-31T00:00:00+00:00");
    // The same list again writes no event; a removal writes one.
    ASSERT_TRUE(set_team_project_members(p.l.in.db(), project, {{"member-L", "owner"}, {"member-M", "member"}}));
    ASSERT_TRUE(set_team_project_members(p.l.in.db(), project, {{"member-L", "owner"}}));
    // The inner query puts the rows in order because group_concat takes them as they come. Three
    // successful calls leave two events, since the repeated list changed nothing.
    EXPECT_EQ(p.l.in.scalar("SELECT group_concat(event_type, ',') FROM (SELECT event_type FROM premium_team_events "
                            "ORDER BY device_seq)"),
              "project_member_added,project_member_removed");

    // Not the owner.
    known_project(p.m, project, "member-L");
    // This runs on M's computer, whose link row names L as creator. The refusal is decided from
    // M's own copy of the project.
    EXPECT_EQ(set_team_project_members(p.m.in.db(), project, {{"member-L", "owner"}}).error(),
              "只有项目负责人可以改成员名单");
    EXPECT_EQ(set_team_project_members(p.m.in.db(), core::new_uuid_v4(), {{"member-L", "owner"}}).error(),
              "没有这个团队项目");
}

}  // namespace
}  // namespace qm::collaboration::team

namespace qm::collaboration::team {
namespace {

TEST(TeamProjectOwner, HandingTheProjectOnRecordsTheVersionRolesAndEvent) {
    Pair p;
    const std::string project = core::new_uuid_v4();
    known_project(p.l, project, "member-L");
    struct Case {
        std::string name;
        Computer* on;
        std::string project, to, text;
    };
    const Case refusals[] = {
        {"bad id", &p.l, "x", "member-M", "团队项目标识无效"},
        {"no member", &p.l, project, "  ", "项目成员标识无效"},
        {"unknown project", &p.l, core::new_uuid_v4(), "member-M", "没有这个团队项目"},
        {"to oneself", &p.l, project, "member-L", "不能移交给自己"},
        {"not on the roster", &p.l, project, "member-X", "只能移交给在队成员"},
    };
    for (const auto& c : refusals)
        EXPECT_EQ(transfer_team_project_owner(c.on->in.db(), c.project, c.to).error(), c.text) << c.name;

    // No version and no owner row: the sharer owns it; its first transfer
    // stores version 1 and version 2, and M (not on the list) becomes owner.
    auto moved = transfer_team_project_owner(p.l.in.db(), project, "member-M");
    ASSERT_TRUE(moved) << moved.error();
    // One row and not two: L owned the project without being on a list, so there was no row of L's
    // to turn into a plain member. With a recorded owner row L stays on as member, as the
    // hand-over case in the last test shows.
    ASSERT_EQ(moved->size(), 1u);
    EXPECT_EQ(moved->at(0), (TeamProjectMemberView{"member-M", "李律师", "#16A34A", "owner"}));
    EXPECT_EQ(p.l.in.scalar("SELECT group_concat(owner_seq || ':' || owner_member_id, ',') FROM (SELECT * FROM "
                            "premium_team_project_owner_versions ORDER BY owner_seq)"),
              "1:member-L,2:member-M");
    EXPECT_EQ(p.l.in.scalar("SELECT event_type || ' ' || object_key || ' ' || summary FROM premium_team_events"),
              "project_owner_transferred member-M|os=2 把项目负责人交给李律师");
    // L is no longer the owner.
    EXPECT_EQ(transfer_team_project_owner(p.l.in.db(), project, "member-M").error(), "只有项目负责人可以移交负责人");
    EXPECT_EQ(set_team_project_members(p.l.in.db(), project, {{"member-M", "owner"}}).error(),
              "只有项目负责人可以改成员名单");
}

}  // namespace
}  // namespace qm::collaboration::team

namespace qm::collaboration::team {
namespace {

TEST(TeamProjectOwner, AReplayThatFailsAfterTheHandOverStillSendsItsEvent) {
    Pair p;
    const std::string project = core::new_uuid_v4();
    known_project(p.l, project, "member-L");
    // M's review-mode change under the next owner version waits here; its
    // table is out of reach, so replaying it fails.
    p.l.in.exec("INSERT INTO premium_team_events (team_id, team_project_id, member_id, device_id, device_seq, "
                "event_type, object_kind, object_key, summary, occurred_at, received_at, origin, aligned) VALUES ('" +
                std::string(kTeam) + "', '" + project + "', 'member-M', 'device-M', 1, 'project_review_mode_set', "
                "'review_mode', 'peer|os=2', '改了复核方式', 't', 't', 'remote', 0)");
    p.l.in.exec("ALTER TABLE premium_team_project_review_modes RENAME TO out_of_reach");

    auto moved = transfer_team_project_owner(p.l.in.db(), project, "member-M");
    ASSERT_FALSE(moved);
    // rfind with position 0 tests for a prefix. What follows it is the database's own text, which
    // the test does not fix.
    EXPECT_EQ(moved.error().rfind("读取项目复核模式失败", 0), 0u) << moved.error();
    // The hand-over stands here and its event is out for the teammates.
    EXPECT_EQ(p.l.in.scalar("SELECT group_concat(owner_seq || ':' || owner_member_id, ',') FROM (SELECT * FROM "
                            "premium_team_project_owner_versions ORDER BY owner_seq)"),
              "1:member-L,2:member-M");
    EXPECT_EQ(p.l.in.scalar("SELECT object_key FROM premium_team_events WHERE event_type = "
                            "'project_owner_transferred'"),
              "member-M|os=2");
}

// A change of the list or of the owner and the event telling the teammates
// of it are stored together or not at all.
TEST(TeamProjectAccess, AChangeWhoseEventCannotBeWrittenIsNotStored) {
    // The expected states are written as text in the form the state lambda produces, members first
    // and then owner versions.
    struct Case {
        std::string name, event_type;
        std::function<std::expected<std::vector<TeamProjectMemberView>, std::string>(Pair&, const std::string&)>
            change;
        std::string members_after, owners_after;
    };
    const Case cases[] = {
        {"member list", "project_member_added",
         [](Pair& p, const std::string& project) {
             return set_team_project_members(p.l.in.db(), project, {{"member-L", "owner"}, {"member-M", "member"}});
         },
         "member-L:owner member-M:member", "1:member-L"},
        {"hand-over", "project_owner_transferred",
         [](Pair& p, const std::string& project) { return transfer_team_project_owner(p.l.in.db(), project, "member-M"); },
         "member-L:member member-M:owner", "1:member-L 2:member-M"},
    };
    for (const auto& c : cases) {
        Pair p;
        const std::string project = core::new_uuid_v4();
        known_project(p.l, project, "member-L");
        {
            auto conn = p.l.in.db().acquire();
            // Gives the project a recorded owner first, so a change that was only half undone
            // would show as a difference.
            ASSERT_TRUE(ensure_team_project_owner(**conn, kTeam, project, "member-L", "2026-12-31T00:00:00+00:00"));
        }
        // Puts members, owner versions and events into one string, so a single comparison covers
        // all three tables. group_concat over no rows gives NULL, which value_or turns into an
        // empty part.
        const auto state = [&] {
            return p.l.in
                       .scalar("SELECT group_concat(member_id || ':' || role, ' ') FROM (SELECT * FROM "
                               "premium_team_project_members ORDER BY member_id)")
                       .value_or("") +
                   " / " +
                   p.l.in
                       .scalar("SELECT group_concat(owner_seq || ':' || owner_member_id, ' ') FROM (SELECT * FROM "
                               "premium_team_project_owner_versions ORDER BY owner_seq)")
                       .value_or("") +
                   " / " + p.l.in.scalar("SELECT group_concat(event_type) FROM premium_team_events").value_or("");
        };
        const std::string before = state();
        // The disk refuses the event in the middle of the change.
        p.l.in.exec("CREATE TRIGGER refuse_event BEFORE INSERT ON premium_team_events WHEN NEW.event_type = '" +
                    c.event_type + "' BEGIN SELECT RAISE(ABORT, 'disk gone'); END");
        auto failed = c.change(p, project);
        ASSERT_FALSE(failed) << c.name;
        EXPECT_NE(failed.error().find("disk gone"), std::string::npos) << c.name << ": " << failed.error();
        EXPECT_EQ(state(), before) << c.name;

        p.l.in.exec("DROP TRIGGER refuse_event");
        // The same change now has to work, which shows that the failed attempt left neither an
        // open transaction nor a used-up number. For the hand-over the versions read 1:member-L
        // 2:member-M, without a gap.
        auto done = c.change(p, project);
        ASSERT_TRUE(done) << c.name << ": " << done.error();
        EXPECT_EQ(state(), c.members_after + " / " + c.owners_after + " / " + c.event_type) << c.name;
    }
}

}  // namespace
}  // namespace qm::collaboration::team
