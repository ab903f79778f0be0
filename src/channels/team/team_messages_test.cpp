/*
 * Pins down the JSON form of team messages and the texts built for signing. One sample list is
 * encoded and decoded again to show that nothing is lost, a table of handwritten JSON fixes what
 * the reader accepts and refuses, and a last test compares the joined texts literally. A failure
 * here means that devices running different builds may no longer understand each other.
 */
#include "channels/team/team_messages.h"

#include <gtest/gtest.h>

namespace qm::collaboration::team {
namespace {

// 128 hex digits, the length of a 64-byte Ed25519 signature.
const std::string kSig(128, 'a');

// The parent hash is absent, so a round trip of this header also covers a key that is left out of
// the text. The two sequence numbers differ, so swapping them would show.
ArtifactVersionHeader header() {
    return {"p", "a", std::string(64, 'b'), std::nullopt, "意见书", "opinion", 12, "m", "d", "2027-01-01T00:00:00+00:00",
            kSig, 3, 2};
}

// Fourteen messages for thirteen kinds: the presence message appears with a roster and without
// one. The sample values must contain no spaces, because the round-trip test searches the whole
// encoded text for one.
std::vector<TeamMessage> one_of_each() {
    const Ed25519SignedRoster roster{2, R"({"teamId":"t"})", kSig, std::string(64, 'c')};
    WireTeamEvent ev{.team_project_id = "p", .member_id = "m", .device_id = "d", .device_seq = 4,
                     .event_type = "artifact_saved", .object_kind = "artifact", .object_key = "k",
                     .summary = "「甲」", .occurred_at = "2027-01-01T00:00:00+00:00", .signature_hex = kSig,
                     .material_sha256 = std::nullopt, .prev_project_seq = 3};
    return {
        RosterPresence{roster, "m", "2027-01-01T00:00:00+00:00", 40123, kSig},
        RosterPresence{std::nullopt, "m", "x", 0, ""},
        ProfilePatch{"m", "李律师", "#16A34A", kSig},
        LeaveNotice{"m", kSig},
        Rotation{"a2V5", roster, -5, kSig},
        PairwiseRekeyOffer{"b2ZmZXI=", kSig},
        PairwiseRekeyAccept{"YWNjZXB0", kSig},
        ProjectAnnounce{"p", "甲公司尽调", kSig},
        EventsPull{"p", {{"m", "d", 7}}, kSig},
        EventsBatch{{ev}, true, kSig},
        ArtifactIndexPull{"p", {{"m", "d", 2}}, kSig},
        ArtifactIndex{"p", {header()}, false, kSig},
        ArtifactBodyPull{"p", "a", std::string(64, 'b'), "m", "d", kSig},
        ArtifactBody{header(), "正文", kSig},
    };
}

TEST(TeamMessages, EveryKindRoundTripsWithKindFirstAndNoWhitespace) {
    for (const TeamMessage& m : one_of_each()) {
        const std::string text = encode_team_message(m);
        const std::string start = "{\"kind\":\"" + std::string(team_message_kind(m)) + "\",";
        // The comma belongs to the expected start, so this also checks the join between the tag
        // and the first field.
        EXPECT_TRUE(text.starts_with(start)) << text;
        EXPECT_EQ(text.find(' '), std::string::npos) << text;
        auto back = decode_team_message(text);
        // An assertion and not an expectation, because the next line dereferences the result.
        ASSERT_TRUE(back) << text << ": " << back.error();
        EXPECT_EQ(*back, m) << text;
    }
    // Compares the text in full, which a round trip cannot replace: it fixes the key order and
    // shows that a null roster, port 0 and an empty signature are written out, not dropped.
    EXPECT_EQ(encode_team_message(RosterPresence{std::nullopt, "m", "x", 0, ""}),
              R"({"kind":"rosterPresence","signedRoster":null,"memberId":"m","lastSeenAt":"x","listenPort":0,"signatureHex":""})");
}

TEST(TeamMessages, ReadingRules) {
    const std::string roster = R"({"protocolVersion":2,"rosterJson":"{}","signatureHex":"s","signerPubkeyHex":"k"})";
    struct Case {
        std::string name, json;
        bool read;
    };
    // Several cases come in pairs around a limit: port 65535 fits 16 bits and 65536 does not, and
    // epoch 9223372036854775808 is one more than a signed 64-bit number holds. An extra key is
    // skipped in the message but refused inside the signed roster. The first entry is used again
    // by index below, so it must stay first.
    const Case cases[] = {
        {"presence defaults", R"({"kind":"rosterPresence","memberId":"m","lastSeenAt":"x"})", true},
        {"presence null roster", R"({"kind":"rosterPresence","signedRoster":null,"memberId":"m","lastSeenAt":"x"})", true},
        {"presence port 65535", R"({"kind":"rosterPresence","memberId":"m","lastSeenAt":"x","listenPort":65535})", true},
        {"presence port 65536", R"({"kind":"rosterPresence","memberId":"m","lastSeenAt":"x","listenPort":65536})", false},
        {"presence port -1", R"({"kind":"rosterPresence","memberId":"m","lastSeenAt":"x","listenPort":-1})", false},
        {"extra key in roster",
         R"({"kind":"rosterPresence","memberId":"m","lastSeenAt":"x","signedRoster":{"protocolVersion":2,"rosterJson":"{}","signatureHex":"s","signerPubkeyHex":"k","x":1}})",
         false},
        {"extra key beside member", R"({"kind":"rosterPresence","memberId":"m","lastSeenAt":"x","x":1,"signedRoster":)" + roster + "}",
         true},
        {"rotation null roster", R"({"kind":"rotation","groupKeyB64":"k","signedRoster":null,"groupEpoch":1,"signatureHex":"s"})", false},
        {"rotation no roster", R"({"kind":"rotation","groupKeyB64":"k","groupEpoch":1,"signatureHex":"s"})", false},
        {"rotation epoch -5", R"({"kind":"rotation","groupKeyB64":"k","signedRoster":)" + roster + R"(,"groupEpoch":-5,"signatureHex":"s"})", true},
        {"rotation epoch 2^63", R"({"kind":"rotation","groupKeyB64":"k","signedRoster":)" + roster + R"(,"groupEpoch":9223372036854775808,"signatureHex":"s"})", false},
        {"no kind", R"({"memberId":"m","signatureHex":"s"})", false},
        {"kind twice", R"({"kind":"leaveNotice","kind":"leaveNotice","memberId":"m","signatureHex":"s"})", false},
        {"kind in other case", R"({"kind":"LeaveNotice","memberId":"m","signatureHex":"s"})", false},
        {"unknown kind", R"({"kind":"hello","memberId":"m","signatureHex":"s"})", false},
        {"kind last", R"({"memberId":"m","signatureHex":"s","kind":"leaveNotice"})", true},
        {"key of another kind", R"({"kind":"eventsPull","teamProjectId":"p","after":[],"signatureHex":"s","hasMore":true})", true},
        {"field twice", R"({"kind":"eventsPull","teamProjectId":"p","teamProjectId":"q","after":[],"signatureHex":"s"})", false},
        {"missing field", R"({"kind":"leaveNotice","memberId":"m"})", false},
        {"array form", R"(["leaveNotice","m","s"])", true},
        {"trailing text", R"({"kind":"leaveNotice","memberId":"m","signatureHex":"s"} x)", false},
        {"not an object", R"("leaveNotice")", false},
    };
    // Expectations let the remaining cases run after a failure; the case name in the output tells
    // which rule broke.
    for (const auto& c : cases) {
        auto r = decode_team_message(c.json);
        EXPECT_EQ(r.has_value(), c.read) << c.name << ": " << (r ? "" : r.error());
    }
    // The table checks only whether a text reads. These comparisons check the values too: the
    // defaults filled in for missing presence fields, and a tag that stands last.
    auto defaults = decode_team_message(cases[0].json);
    ASSERT_TRUE(defaults);
    EXPECT_EQ(*defaults, TeamMessage(RosterPresence{std::nullopt, "m", "x", 0, ""}));
    EXPECT_EQ(*decode_team_message(R"({"memberId":"m","signatureHex":"s","kind":"leaveNotice"})"),
              TeamMessage(LeaveNotice{"m", "s"}));
}

// Literal results, so a change of order, separator or number format fails here before it breaks
// signatures between devices.
TEST(TeamMessages, SignedTexts) {
    EXPECT_EQ(presence_digest("m", "2027-01-01T00:00:00+00:00", 40123), "m\n2027-01-01T00:00:00+00:00\n40123");
    EXPECT_EQ(rekey_accept_digest("A", "O"), "A\nO");
    EXPECT_EQ(project_announce_digest("p", "甲公司尽调"), "p\n甲公司尽调");
}

}  // namespace
}  // namespace qm::collaboration::team
