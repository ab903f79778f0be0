/*
 * Runs rosters, inbound messages and stored versions through the roster functions and checks both
 * the accepted results and the refusal texts. Fresh leader and member keys feed one two-member
 * roster, which is signed and then verified as it is, altered, or signed by the wrong key. The
 * earlier tests work on values in memory. The last two open an installation and use its database,
 * where the order of steps matters because later checks count on rows left by earlier ones.
 */
#include "channels/team/team_roster.h"

#include <gtest/gtest.h>

#include "channels/team/team_crypto.h"
#include "channels/team/team_test_support.h"
#include "foundation/core/encoding.h"

namespace qm::collaboration::team {
namespace {

// A key pair together with its public key as hex, the form in which rosters, device entries and
// the pinned-key parameters take it.
struct Signer {
    IdentityKey key;
    std::string pub_hex;
};

Signer make_signer() {
    auto k = generate_team_identity_key();
    EXPECT_TRUE(k) << k.error();
    return {*k, core::hex_encode(key_view(k->public_key))};
}

// The leader comes first and the member second, and tests reach the member as members[1]. One
// member has no visibility list and the other has one, so a round trip covers both the null and
// the array form. The leader's device key is also the roster's leader key.
TeamRoster two_member_roster(const Signer& leader, const Signer& member, std::uint64_t seq = 1) {
    return TeamRoster{
        .protocol_version = kTeamRosterProtocolVersion,
        .team_id = "11111111-1111-4111-8111-111111111111",
        .team_name = "尽调一组",
        .seq = seq,
        .leader_pubkey = leader.pub_hex,
        .members = {{.member_id = "member-l",
                     .display_name = "张律师",
                     .role = TeamRosterRole::leader,
                     .color = "#2563EB",
                     .devices = {{"device-l", leader.pub_hex, "2027-01-01T00:00:00+00:00"}},
                     .visible_member_ids = std::nullopt,
                     .note_target_member_ids = {}},
                    {.member_id = "member-m",
                     .display_name = "李律师",
                     .role = TeamRosterRole::member,
                     .color = "#16A34A",
                     .devices = {{"device-m", member.pub_hex, "2027-01-01T00:01:00+00:00"}},
                     .visible_member_ids = std::vector<std::string>{"member-l"},
                     .note_target_member_ids = {"member-l"}}},
        .updated_at = "2027-01-01T00:01:00+00:00"};
}

// Names the signing key itself as the signer, whatever leader key the roster holds. Signing the
// leader's roster with the member's key therefore succeeds and gives a signature that is valid,
// but under the wrong key.
Ed25519SignedRoster signed_by(const Signer& s, const TeamRoster& roster) {
    auto r = sign_team_roster(roster, s.key.pkcs8, s.pub_hex);
    EXPECT_TRUE(r) << r.error();
    return *r;
}

// Signs an arbitrary text as the roster JSON (the decoder's checks run only
// after a valid signature).
Ed25519SignedRoster signed_text(const Signer& s, std::string json) {
    // The signature must be taken before the text is moved into the result below.
    auto sig = sign_with_team_identity_key(s.key.pkcs8, json);
    EXPECT_TRUE(sig);
    // The 2 is the version of the signed wrapper and is separate from protocolVersion inside the
    // JSON, which several callers leave out.
    return {2, std::move(json), core::hex_encode(*sig), s.pub_hex};
}

TEST(TeamRoster, SignsAndVerifiesUnderThePinnedLeaderKey) {
    const Signer leader = make_signer(), member = make_signer();
    const TeamRoster roster = two_member_roster(leader, member);
    const Ed25519SignedRoster s = signed_by(leader, roster);
    EXPECT_EQ(s.protocol_version, 2);
    // An Ed25519 signature is 64 bytes, hence 128 hex digits.
    EXPECT_EQ(s.signature_hex.size(), 128u);
    EXPECT_EQ(s.signer_pubkey_hex, leader.pub_hex);
    // A search for a space proves compact output only because no value in this roster contains
    // one. A name with a space in the fixture would break this check.
    EXPECT_EQ(s.roster_json.find(' '), std::string::npos);
    EXPECT_TRUE(s.roster_json.starts_with(R"({"protocolVersion":2,"teamId":)")) << s.roster_json;

    auto back = verify_team_roster(s, leader.pub_hex);
    ASSERT_TRUE(back) << back.error();
    // The defaulted comparison covers every field, including the difference between an absent
    // visibility list and a present one.
    EXPECT_EQ(*back, roster);

    // A member signing a newer roster and naming its own key as the signer is
    // still refused: only the pinned key counts.
    const Ed25519SignedRoster forged = signed_by(member, two_member_roster(leader, member, 2));
    auto refused = verify_team_roster(forged, leader.pub_hex);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "团队名册不是当前钉住的团队长签发");

    // The signature covers the exact text: re-indenting breaks it.
    Ed25519SignedRoster reindented = s;
    // Position 1 is just after the opening brace, so the text stays valid JSON with the same
    // content. Only the signature can cause the refusal.
    reindented.roster_json.insert(1, "\n  ");
    EXPECT_EQ(verify_team_roster(reindented, leader.pub_hex).error(), "团队名册不是当前钉住的团队长签发");
}

TEST(TeamRoster, VerificationRefusals) {
    const Signer leader = make_signer(), member = make_signer();
    const Ed25519SignedRoster good = signed_by(leader, two_member_roster(leader, member));
    struct Case {
        std::string name;
        Ed25519SignedRoster signed_roster;
        std::string pinned;
        std::string starts_with;
    };
    Ed25519SignedRoster short_sig = good;
    // Leaves 127 digits, which cannot encode 64 bytes.
    short_sig.signature_hex.pop_back();
    Ed25519SignedRoster no_leader_key =
        signed_text(leader, R"({"protocolVersion":2,"teamId":"t","teamName":"n","seq":1,"members":[],"updatedAt":"x"})");
    // The pinned key in the second case loses two digits and keeps 62, still whole hex pairs but
    // 31 bytes instead of 32, so length is checked as well as digits. The JSON cases carry genuine
    // leader signatures, because otherwise they would stop at the signature and never reach the
    // decoder.
    const Case cases[] = {
        {"short signature", short_sig, leader.pub_hex, "团队十六进制编码无效"},
        {"short pinned key", good, leader.pub_hex.substr(2), "团队十六进制编码无效"},
        {"extra roster key",
         signed_text(leader, R"({"teamId":"t","teamName":"n","seq":1,"members":[],"updatedAt":"x","extra":1})"),
         leader.pub_hex, "团队名册解析失败: unknown field"},
        {"extra member key",
         signed_text(leader, R"({"teamId":"t","teamName":"n","seq":1,"members":[{"memberId":"m","displayName":"甲","role":"member","x":1}],"updatedAt":"x"})"),
         leader.pub_hex, "团队名册解析失败: unknown field"},
        {"extra device key",
         signed_text(leader, R"({"teamId":"t","teamName":"n","seq":1,"members":[{"memberId":"m","displayName":"甲","role":"member","devices":[{"deviceId":"d","devicePubkey":"00","addedAt":"x","y":2}]}],"updatedAt":"x"})"),
         leader.pub_hex, "团队名册解析失败: unknown field"},
        {"duplicate key",
         signed_text(leader, R"({"teamId":"t","teamId":"t","teamName":"n","seq":1,"members":[],"updatedAt":"x"})"),
         leader.pub_hex, "团队名册解析失败: duplicate field"},
        {"capitalised role",
         signed_text(leader, R"({"teamId":"t","teamName":"n","seq":1,"members":[{"memberId":"m","displayName":"甲","role":"Member"}],"updatedAt":"x"})"),
         leader.pub_hex, "团队名册解析失败: unknown variant"},
        {"version 2 without leader key", no_leader_key, leader.pub_hex, "团队名册缺少团队长公钥"},
    };
    for (const auto& c : cases) {
        auto r = verify_team_roster(c.signed_roster, c.pinned);
        ASSERT_FALSE(r) << c.name;
        // Only the beginning is compared, which leaves open any detail the JSON reader adds after
        // naming the fault.
        EXPECT_TRUE(r.error().starts_with(c.starts_with)) << c.name << ": " << r.error();
    }
    // Without a leader key the roster passes only when the signer named none.
    no_leader_key.signer_pubkey_hex.clear();
    EXPECT_TRUE(verify_team_roster(no_leader_key, leader.pub_hex));
}

TEST(TeamRoster, AbsentKeysTakeTheirDefaultsAndAreWrittenBack) {
    auto r = read_team_roster(
        R"({"teamId":"t","teamName":"n","seq":1,"members":[{"memberId":"m","displayName":"甲","role":"member"}],"updatedAt":"x"})");
    ASSERT_TRUE(r) << r.error();
    // A missing protocolVersion reads as 1, not as the version new teams are written with.
    EXPECT_EQ(r->protocol_version, 1);
    EXPECT_EQ(r->leader_pubkey, "");
    const TeamRosterMember& m = r->members.at(0);
    EXPECT_EQ(m.color, "");
    EXPECT_TRUE(m.devices.empty());
    EXPECT_FALSE(m.visible_member_ids);
    EXPECT_TRUE(m.note_target_member_ids.empty());
    // Writing fills in every key the input left out, so reading and writing again can change the
    // text. A signature must therefore be kept with the original JSON, not checked against a
    // rewritten one.
    EXPECT_EQ(write_team_roster(*r),
              R"({"protocolVersion":1,"teamId":"t","teamName":"n","seq":1,"leaderPubkey":"","members":[{"memberId":"m","displayName":"甲","role":"member","color":"","devices":[],"visibleMemberIds":null,"noteTargetMemberIds":[]}],"updatedAt":"x"})");

    // A roster of version 1 cannot be signed.
    const Signer leader = make_signer();
    // The key is valid; the refusal comes from version 1, which the roster got by default and
    // which is below kTeamRosterProtocolVersion.
    auto refused = sign_team_roster(*r, leader.key.pkcs8, leader.pub_hex);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "团队名册协议版本过低，无法用 Ed25519 签发");
}

TEST(TeamRoster, LookupsWalkMembersAndDevicesInOrder) {
    const Signer leader = make_signer(), member = make_signer();
    TeamRoster roster = two_member_roster(leader, member);
    // The second device shares the first one's public key, so the lookups below can tell the two
    // apart only by device id.
    roster.members[1].devices.push_back({"device-m2", member.pub_hex, "x"});
    EXPECT_EQ(find_roster_member(roster, "member-m")->display_name, "李律师");
    // Ids match exactly: neither a different case nor a trailing space is forgiven.
    EXPECT_EQ(find_roster_member(roster, "member-M"), nullptr);
    EXPECT_EQ(find_roster_member(roster, "member-m "), nullptr);
    EXPECT_EQ(find_roster_member_by_device(roster, "device-m2")->member_id, "member-m");
    EXPECT_EQ(find_roster_member_by_device(roster, "device-x"), nullptr);
    EXPECT_EQ(find_team_member_device(roster, "device-m2")->added_at, "x");
    EXPECT_EQ(team_roster_leader(roster)->member_id, "member-l");
    EXPECT_TRUE(is_team_leader_device(roster, "device-l"));
    EXPECT_FALSE(is_team_leader_device(roster, "device-m"));

    // Members and devices keep their roster order here, which the index checks below depend on.
    const TeamRosterKeys keys = team_roster_keys(roster);
    EXPECT_EQ(keys.team_id, roster.team_id);
    ASSERT_EQ(keys.members.size(), 2u);
    ASSERT_EQ(keys.members[1].devices.size(), 2u);
    EXPECT_EQ(keys.members[1].devices[1].device_id, "device-m2");
    EXPECT_EQ(keys.members[1].devices[1].public_key_hex, member.pub_hex);
}

TEST(TeamRoster, MemberFacingFieldRules) {
    // Each of these characters takes 3 bytes in UTF-8, so the name is 96 bytes long but counts as
    // 32. The limits are in characters, not bytes.
    const std::string name32 = [] {
        std::string s;
        for (int i = 0; i < 32; ++i) s += "律";
        return s;
    }();
    struct Case {
        std::string field, input;
        std::optional<std::string> result;  // none: refused
    };
    // Outer spaces are removed before counting: the first input has 35 characters and passes as
    // 32, while three spaces shrink to nothing and are refused. Colors are trimmed too and come
    // back in upper case.
    const Case cases[] = {
        {"display", "  " + name32 + " ", name32},
        {"display", name32 + "律", std::nullopt},
        {"display", "   ", std::nullopt},
        {"team", " 尽调一组 ", "尽调一组"},
        {"team", std::string(64, 'a'), std::string(64, 'a')},
        {"team", std::string(65, 'a'), std::nullopt},
        {"team", "", std::nullopt},
        {"color", "#a1b2c3", "#A1B2C3"},
        {"color", " #A1b2C3 ", "#A1B2C3"},
        {"color", "a1b2c3", std::nullopt},
        {"color", "#a1b2c", std::nullopt},
        {"color", "#a1b2cg", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = c.field == "display" ? validate_display_name(c.input)
                 : c.field == "team"  ? validate_team_name(c.input)
                                      : normalize_team_color(c.input);
        if (c.result) {
            ASSERT_TRUE(r) << c.field << " " << c.input;
            EXPECT_EQ(*r, *c.result);
        } else {
            ASSERT_FALSE(r) << c.field << " " << c.input;
            EXPECT_EQ(r.error(), c.field == "display" ? "显示名长度须为 1–32 个字"
                                 : c.field == "team"  ? "团队名长度须为 1–64 个字"
                                                      : "颜色必须是 #RRGGBB");
        }
    }
}

TEST(TeamRoster, InboundSignatureIsCheckedWithTheSenderDeviceKey) {
    const Signer leader = make_signer(), member = make_signer();
    TeamRoster roster = two_member_roster(leader, member);
    TeamEnvelope envelope{.team_id = roster.team_id,
                          .sender_device_id = "device-m",
                          .receiver_device_id = "device-l",
                          .endpoint = std::string(kTeamSyncEndpoint),
                          .seq = 7};
    // Built from the envelope's own values plus epoch 3, kind and text. The check succeeds only
    // when it is given the same values, so the cases below change one input at a time.
    const DeviceMessageFields fields{envelope.team_id, envelope.sender_device_id, envelope.receiver_device_id,
                                     3, envelope.seq, envelope.endpoint, "leaveNotice", "member-m"};
    auto sig = sign_device_message(member.key.pkcs8, fields);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(verify_inbound_device_signature(roster, envelope, 3, "leaveNotice", "member-m", *sig));

    auto refusal = [&](const TeamRoster& r, const TeamEnvelope& e, std::uint64_t epoch, std::string_view s) {
        auto out = verify_inbound_device_signature(r, e, epoch, "leaveNotice", "member-m", s);
        EXPECT_FALSE(out);
        // If a message is accepted by mistake, the placeholder lets the test go on without reading
        // an error that does not exist.
        return out ? TeamRefusal{0, ""} : out.error();
    };
    TeamEnvelope unknown = envelope;
    unknown.sender_device_id = "device-x";
    EXPECT_EQ(refusal(roster, unknown, 3, *sig).text, "发件设备不在名册中");
    EXPECT_EQ(refusal(roster, unknown, 3, *sig).status, 403);
    TeamEnvelope other_seq = envelope;
    // The signature was made over sequence 7, so moving it to 8 breaks it.
    other_seq.seq = 8;
    EXPECT_EQ(refusal(roster, other_seq, 3, *sig).text, "设备消息签名校验失败");
    // The group epoch is signed too: a message signed for epoch 3 does not pass as one from epoch
    // 4.
    EXPECT_EQ(refusal(roster, envelope, 4, *sig).text, "设备消息签名校验失败");
    // Signed by another device of the team than the one it names.
    auto leader_sig = sign_device_message(leader.key.pkcs8, fields);
    EXPECT_EQ(refusal(roster, envelope, 3, *leader_sig).text, "设备消息签名校验失败");
    TeamRoster bad_key = roster;
    // A roster key that is not hex gets the encoding refusal, which keeps a bad roster entry
    // distinct from a bad signature.
    bad_key.members[1].devices[0].device_pubkey = "zz";
    EXPECT_EQ(refusal(bad_key, envelope, 3, *sig).text, "团队十六进制编码无效");
}

TEST(TeamRosterVersions, AppendOnlyNewerVersionsAndVerifyOnLoad) {
    testing::Installation node;
    const Signer leader = make_signer(), member = make_signer();
    const TeamRoster v1 = two_member_roster(leader, member, 1);
    const std::string team = v1.team_id;

    // A team with no stored roster is a success holding an empty optional, so callers must test
    // both levels before using the roster.
    auto none = load_verified_team_roster(node.db(), team, leader.pub_hex);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);

    auto added = append_team_roster_version(node.db(), signed_by(leader, v1), leader.pub_hex);
    ASSERT_TRUE(added) << added.error();
    EXPECT_TRUE(*added);
    auto again = append_team_roster_version(node.db(), signed_by(leader, v1), leader.pub_hex);
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(*again);

    TeamRoster v0 = v1;
    v0.seq = 0;
    // Version 0 is an error even with the leader's signature, unlike a repeated version, which is
    // reported as false.
    EXPECT_EQ(append_team_roster_version(node.db(), signed_by(leader, v0), leader.pub_hex).error(),
              "团队名册版本必须从 1 开始");
    // A newer version from a member is refused and nothing is stored.
    TeamRoster v2 = two_member_roster(leader, member, 2);
    EXPECT_EQ(append_team_roster_version(node.db(), signed_by(member, v2), leader.pub_hex).error(),
              "团队名册不是当前钉住的团队长签发");
    // The highest version is still 1, so the member's version 2 left no row.
    EXPECT_EQ(node.scalar("SELECT MAX(roster_seq) FROM premium_team_ed25519_roster_versions"), "1");

    // The new name lets the load below prove that it returned version 2's content.
    v2.members[1].display_name = "李律师二";
    // The refused attempt did not use up the number: the leader can still store version 2.
    ASSERT_TRUE(*append_team_roster_version(node.db(), signed_by(leader, v2), leader.pub_hex));
    auto latest = load_verified_team_roster(node.db(), team, leader.pub_hex);
    ASSERT_TRUE(latest && *latest);
    EXPECT_EQ((*latest)->seq, 2u);
    EXPECT_EQ(find_roster_member(**latest, "member-m")->display_name, "李律师二");

    // A stored row edited behind the store's back no longer verifies.
    node.exec("UPDATE premium_team_ed25519_roster_versions SET roster_json = replace(roster_json, '李律师二', '王某') "
              "WHERE roster_seq = 2");
    // Version 1 is still intact, yet the load fails instead of falling back to it, so a damaged
    // newest row never brings back an older roster unnoticed.
    auto tampered = load_verified_team_roster(node.db(), team, leader.pub_hex);
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error(), "团队名册不是当前钉住的团队长签发");
}

TEST(TeamPendingRotations, RecordIgnoresRepeatsAndClearRemovesEveryVersionOfADevice) {
    testing::Installation node;
    {
        // The connection lives only inside this block and is gone before the calls below, which
        // take the database itself.
        auto conn = node.db().acquire();
        for (auto [device, seq] : {std::pair{"device-a", 2}, {"device-a", 2}, {"device-a", 3}, {"device-b", 3}})
            ASSERT_TRUE(record_team_pending_rotation(**conn, "team-1", device, seq));
        // The same device under another team shows later that clearing is limited to one team.
        ASSERT_TRUE(record_team_pending_rotation(**conn, "team-2", "device-a", 3));
    }
    auto rows = load_team_pending_rotation(node.db(), "team-1");
    ASSERT_TRUE(rows) << rows.error();
    // Four records went in for team-1, and the repeated device-a at version 2 counts once, which
    // leaves three.
    EXPECT_EQ(rows->size(), 3u);
    // Removes device-a at versions 2 and 3 together, leaving only device-b.
    ASSERT_TRUE(clear_team_pending_rotation(node.db(), "team-1", "device-a"));
    rows = load_team_pending_rotation(node.db(), "team-1");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->at(0), (PendingRotation{"device-b", 3}));
    EXPECT_EQ(load_team_pending_rotation(node.db(), "team-2")->size(), 1u);
}

}  // namespace
}  // namespace qm::collaboration::team
