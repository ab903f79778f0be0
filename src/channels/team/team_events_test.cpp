/*
 * Exercises the team event log from its smallest rules up to its database behaviour: which words,
 * times, keys and fingerprints are accepted, what a signature covers, how a record is written as
 * JSON and read back, and how events are numbered, chained, trimmed and listed. The database tests
 * run through TeamLog, which owns an installation and appends with one fixed member and device,
 * and CaseLog, which adds a membership and a linked case so that events can be appended by case
 * id. The signer registry, the memory of rejected events and the recent log lines belong to the
 * process, not to a test. Tests that depend on them therefore unregister on teardown, use fresh
 * random ids or look at just the last few lines.
 */
#include "channels/team/team_events.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/base/diagnostic_log.h"
#include "channels/team/team_crypto.h"
#include "channels/team/team_reviews.h"
#include "channels/team/team_store.h"
#include "channels/team/team_test_support.h"
#include "foundation/core/encoding.h"
#include "foundation/core/ids.h"
#include "foundation/core/words.h"

namespace qm::collaboration::team {
namespace {

using testing::Installation;

constexpr std::string_view kTeam = "7d3b5c2a-1e4f-4a6b-8c9d-0e1f2a3b4c5d";
// Two projects under one team let the tests tell apart what is counted per device, across
// projects, from what is kept per project, such as the signature chain and the trim limit.
const std::string kProjectA = "0123456789abcdef0123456789abcdef";
const std::string kProjectB = "fedcba9876543210fedcba9876543210";

// --- vocabulary ---

TEST(TeamEventVocabulary, TypeCodesAndShapes) {
    // The numeric codes are pinned at several points of the range, so inserting or reordering a
    // type breaks the test. The lookup is exact: a capital letter gives no code at all instead of
    // a near match.
    EXPECT_EQ(team_event_type_code("checklist_sent"), 0u);
    EXPECT_EQ(team_event_type_code("artifact_saved"), 4u);
    EXPECT_EQ(team_event_type_code("task_deleted"), 22u);
    EXPECT_EQ(team_event_type_code("Checklist_sent"), std::nullopt);
    EXPECT_EQ(kTeamObjectKinds[5], "round");

    // The type check judges the shape of the word, not whether it is known, so an event kind added
    // later still passes. The length limit is inclusive: 48 characters pass and 49 fail.
    struct Case {
        std::string type;
        bool ok;
    } types[] = {{"checklist_sent", true},    {"some_future_kind", true}, {"Checklist_sent", false},
                 {"", false},                  {"a-b", false},             {" round", false},
                 {std::string(48, 'a'), true}, {std::string(49, 'a'), false}};
    for (const auto& c : types) EXPECT_EQ(validate_team_event_type(c.type).has_value(), c.ok) << c.type;
    EXPECT_EQ(validate_team_event_type("1x").error(), "团队事件类型无效");

    // Object kinds are trimmed before they are checked, unlike event types, where " round" with
    // its leading space is refused. The limit here is 32 characters.
    EXPECT_EQ(validate_team_event_object_kind("  round  ").value(), "round");
    EXPECT_EQ(validate_team_event_object_kind(std::string(33, 'a')).error(), "团队事件对象类型无效");
    EXPECT_TRUE(validate_team_event_object_kind(std::string(32, 'a')));

    // The accepted time comes back trimmed but otherwise as written: the space between date and
    // time and the +08:00 offset both survive. Nothing is converted to UTC at this step, and a
    // date without a time is refused.
    EXPECT_EQ(validate_team_event_time(" 2026-03-01 08:00:00+08:00 ").value(), "2026-03-01 08:00:00+08:00");
    EXPECT_EQ(validate_team_event_time("2026-03-01").error(), "团队事件时间无效");
    EXPECT_FALSE(validate_team_event_time(""));

    EXPECT_TRUE(is_task_event_type("task_created"));
    EXPECT_FALSE(is_task_event_type("task_unknown"));
    EXPECT_TRUE(is_review_event_type("project_review_mode_set"));
    EXPECT_FALSE(is_review_event_type("artifact_saved"));
}

// A key may carry an owner version after the marker "|os=". When the marker cannot be read as a
// positive number behind a non-empty part, the whole key is handed back untouched with version 1,
// so a damaged marker never loses text.
TEST(TeamEventVocabulary, OwnerSequencedKeys) {
    // The cases below cover the ways a marker fails to count: zero, negative, empty, a lone plus
    // sign, nothing before it, and a number too large for 64 bits. A plus sign before digits is
    // accepted, so "m1|os=+4" gives 4. The last marker wins: "a|os=2|os=5" splits into "a|os=2"
    // and 5.
    EXPECT_EQ(owner_sequenced_key("m1", 3), "m1|os=3");
    struct Case {
        std::string_view key;
        std::string part;
        std::int64_t seq;
    } cases[] = {
        {"m1|os=3", "m1", 3},
        {"m1|os=+4", "m1", 4},
        {"m1|os=0", "m1|os=0", 1},
        {"m1|os=-2", "m1|os=-2", 1},
        {"m1|os=", "m1|os=", 1},
        {"m1|os=+", "m1|os=+", 1},
        {"|os=3", "|os=3", 1},
        {"m1|os=99999999999999999999", "m1|os=99999999999999999999", 1},
        {"m1", "m1", 1},
        {"a|os=2|os=5", "a|os=2", 5},
    };
    for (const auto& c : cases) {
        const auto [part, seq] = split_owner_sequenced_key(c.key);
        EXPECT_EQ(part, c.part) << c.key;
        EXPECT_EQ(seq, c.seq) << c.key;
    }
}

// Replay drops the events whose key names another owner version, strips the marker from those that
// remain and puts them in an order that does not depend on how the rows arrived.
TEST(TeamEventVocabulary, MemberReplayKeepsTheCurrentOwnerVersionInDeviceOrder) {
    const std::vector<ReplayedTeamEvent> rows = {
        {"m1", "dev-b", 2, "project_member_added", "m3|os=2"},
        {"m1", "dev-a", 9, "project_member_removed", "m2|os=2"},
        {"m0", "dev-b", 2, "project_member_added", "m4|os=2"},
        {"m1", "dev-a", 3, "project_member_added", "m2|os=1"},
        {"m1", "dev-a", 4, "project_member_added", "m5"},  // no marker: version 1
    };
    std::string order;
    // Version 2 leaves m3, m2 and m4. They sort by device first, so dev-a comes ahead of dev-b
    // even though its number 9 is the highest. The two dev-b rows share number 2, and the member
    // id settles it: m0's m4 goes before m1's m3.
    for (const auto& [row, key] : order_replayed_member_events(rows, 2)) order += row.device_id + ":" + key + " ";
    EXPECT_EQ(order, "dev-a:m2 dev-b:m4 dev-b:m3 ");
    // Filtering alone keeps the input order. For version 1 that leaves m2, marked "|os=1", and
    // then m5, which has no marker and so counts as version 1.
    const auto first = keep_current_owner_events(rows, 1);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].second, "m2");
    EXPECT_EQ(first[1].second, "m5");
}

TEST(TeamEventVocabulary, MaterialFingerprints) {
    const std::string upper(64, 'A');
    // A fingerprint that is absent and one that is blank both mean "none", which is not an error.
    // Anything else must be 64 hex digits after trimming, and the letter case is kept as given.
    EXPECT_EQ(validate_event_material_sha256(std::nullopt).value(), std::nullopt);
    EXPECT_EQ(validate_event_material_sha256("   ").value(), std::nullopt);
    EXPECT_EQ(validate_event_material_sha256(" " + upper + " ").value(), upper);
    EXPECT_EQ(validate_event_material_sha256(std::string(63, 'a')).error(), "材料指纹无效");
    EXPECT_EQ(validate_event_material_sha256(std::string(64, 'g')).error(), "材料指纹无效");
}

TEST(TeamEventVocabulary, CleanedTexts) {
    // Control characters and invisible ones (line feed, DEL, zero-width space, soft hyphen, byte
    // order mark) are removed without leaving a space, so "甲\n乙" joins up. Runs of ordinary spaces
    // shrink to one and the ends are trimmed, so text made just of invisible characters ends up
    // empty.
    struct Case {
        std::string in;
        std::size_t n;
        std::string out;
    } cases[] = {
        {"甲\n乙", 120, "甲乙"},
        {"a    b", 120, "a b"},
        {"  a b  ", 120, "a b"},
        {"\u200b\u200b", 160, ""},
        {"a\u00adb\ufeffc", 120, "abc"},
        {std::string("x\x7f") + "y", 120, "xy"},
    };
    for (const auto& c : cases) EXPECT_EQ(core::collapse_whitespace_truncate(c.in, c.n), c.out) << c.in;
    // The limit counts characters, not bytes. Each "字" takes three bytes in UTF-8, so 121 of them
    // are cut to 120 characters, which is 360 bytes; a byte limit of 120 would have kept 40.
    std::string long_text;
    for (int i = 0; i < 121; ++i) long_text += "字";
    std::string kept;
    for (int i = 0; i < 120; ++i) kept += "字";
    EXPECT_EQ(core::collapse_whitespace_truncate(long_text, 120), kept);
}

// --- wire record and signatures ---

WireTeamEvent sample_event() {
    // The optional fields (fingerprint, predecessor number, signature) stay unset, so this is an
    // unsigned event outside any chain. Tests set what they need on their own copy.
    WireTeamEvent e;
    e.team_project_id = kProjectA;
    e.member_id = "member-1";
    e.device_id = "device-1";
    e.device_seq = 7;
    e.event_type = "checklist_sent";
    e.object_kind = "round";
    e.object_key = "1";
    e.summary = "发送了第1轮清单";
    e.occurred_at = "2026-03-01T08:00:00+00:00";
    return e;
}

TEST(TeamEventSignatures, SignedBytesVersions) {
    WireTeamEvent absent = sample_event();
    WireTeamEvent empty = absent;
    // An empty fingerprint signs to the same bytes as an absent one, so a record that went through
    // a reader or table that mixes up the two still verifies.
    empty.material_sha256 = "";
    EXPECT_EQ(team_event_signing_bytes(kTeam, absent).value(), team_event_signing_bytes(kTeam, empty).value());

    WireTeamEvent chained = absent;
    // Zero is a real value for the predecessor number and is not the same as leaving it out. If
    // both signed alike, a first event in a chain could be passed off as an unchained one.
    chained.prev_project_seq = 0;
    EXPECT_NE(team_event_signing_bytes(kTeam, chained).value(), team_event_signing_bytes(kTeam, absent).value());
    // The team id is part of the signed bytes though it is no field of the record, which ties a
    // signature to one team.
    EXPECT_NE(team_event_signing_bytes("other-team", absent).value(), team_event_signing_bytes(kTeam, absent).value());
}

TEST(TeamEventSignatures, VerifyAsReceived) {
    auto key = generate_team_identity_key();
    ASSERT_TRUE(key) << key.error();
    const std::string pub = core::hex_encode(key_view(key->public_key));
    WireTeamEvent e = sample_event();
    // Signing with a predecessor number set lets the "read as unchained" case below show that
    // removing it afterwards breaks the signature.
    e.prev_project_seq = 0;
    auto sig = sign_team_event(key->pkcs8, kTeam, e);
    ASSERT_TRUE(sig) << sig.error();
    // The signature is 64 bytes written as 128 hex digits, and the signer writes the letters in
    // lower case.
    ASSERT_EQ(sig->size(), 128u);
    EXPECT_EQ(std::count_if(sig->begin(), sig->end(), [](char c) { return c >= 'A' && c <= 'F'; }), 0);
    e.signature_hex = *sig;
    EXPECT_TRUE(verify_team_event_signature(pub, kTeam, e));

    WireTeamEvent upper = e;
    // Verification reads hex in either case. The cast to unsigned char is needed because toupper
    // has undefined behaviour for negative char values.
    std::transform(upper.signature_hex->begin(), upper.signature_hex->end(), upper.signature_hex->begin(),
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    EXPECT_TRUE(verify_team_event_signature(pub, kTeam, upper));

    // Lambdas without captures convert to plain function pointers, so each case is one line of
    // change plus the error it must give. The errors keep two situations apart: a signature that
    // is absent or blank is "missing", while one that is present but does not fit, a wrong length
    // included, is "invalid".
    struct Case {
        const char* what;
        void (*change)(WireTeamEvent&);
        std::string_view error;
    } cases[] = {
        {"summary changed", [](WireTeamEvent& x) { x.summary = "发送了第2轮清单"; }, "事件签名无效"},
        {"trailing space", [](WireTeamEvent& x) { x.summary += " "; }, "事件签名无效"},
        {"read as unchained", [](WireTeamEvent& x) { x.prev_project_seq.reset(); }, "事件签名无效"},
        {"127 digits", [](WireTeamEvent& x) { x.signature_hex->pop_back(); }, "事件签名无效"},
        {"129 digits", [](WireTeamEvent& x) { *x.signature_hex += "0"; }, "事件签名无效"},
        {"missing", [](WireTeamEvent& x) { x.signature_hex.reset(); }, "事件签名缺失"},
        {"blank", [](WireTeamEvent& x) { x.signature_hex = "  "; }, "事件签名缺失"},
    };
    for (const auto& c : cases) {
        // A fresh copy per case keeps the changes from piling up, so a failure can be laid to the
        // one change named in c.what.
        WireTeamEvent changed = e;
        c.change(changed);
        auto r = verify_team_event_signature(pub, kTeam, changed);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
    }
    // A public key that cannot be decoded has an error of its own, so it is not mistaken for a bad
    // signature.
    EXPECT_EQ(verify_team_event_signature("zz", kTeam, e).error(), "事件设备公钥无效");
    EXPECT_EQ(verify_team_event_signature(pub, "other-team", e).error(), "事件签名无效");
}

// The mode a review-mode event replaced travels under a signature of its
// own: a reader that knows nothing of it checks the event as before, and a
// changed or unsigned mode is left off, never taken.
TEST(TeamEventSignatures, APreviousReviewModeIsSignedApartFromTheEvent) {
    auto key = generate_team_identity_key();
    ASSERT_TRUE(key) << key.error();
    const std::string pub = core::hex_encode(key_view(key->public_key));
    WireTeamEvent e = sample_event();
    e.event_type = "project_review_mode_set";
    e.object_kind = "review_mode";
    e.object_key = "peer|os=2";
    e.prev_project_seq = 3;
    e.previous_review_mode = "self";
    // This one call fills both signatures on the event. The event's own signature does not cover
    // the previous mode, and the mode gets a second one of the same length.
    ASSERT_TRUE(sign_team_event_fields(key->pkcs8, kTeam, e));
    ASSERT_TRUE(e.signature_hex && e.previous_review_mode_signature_hex);
    EXPECT_EQ(e.previous_review_mode_signature_hex->size(), 128u);
    const std::string json = write_wire_team_event(e);
    EXPECT_NE(json.find("\"previousReviewMode\":\"self\""), std::string::npos) << json;

    // As read back, and as an older reader sees it (the two keys unknown to it).
    auto read = read_wire_team_event(json);
    ASSERT_TRUE(read) << read.error();
    // Nothing may be lost or altered on the way through JSON, because the checks below verify the
    // record as read back, not the one that was signed.
    EXPECT_EQ(*read, e);
    // Clearing the two fields gives what a reader without knowledge of them would hold. The event
    // signature must still verify, which is why the mode cannot simply be added to the signed
    // event bytes.
    WireTeamEvent older = *read;
    older.previous_review_mode.reset();
    older.previous_review_mode_signature_hex.reset();
    EXPECT_TRUE(verify_team_event_signature(pub, kTeam, *read));
    EXPECT_TRUE(verify_team_event_signature(pub, kTeam, older));
    EXPECT_EQ(verified_previous_review_mode(pub, kTeam, *read), "self");
    EXPECT_EQ(verified_previous_review_mode(pub, kTeam, older), std::nullopt);

    // The mode's signature depends on the event around it as well as on the word itself: changing
    // the object key or the event type makes the mode unusable. A failed check yields no mode
    // instead of an error, so the caller goes on as if none had been sent.
    struct Case {
        const char* what;
        void (*change)(WireTeamEvent&);
        std::optional<std::string> mode;
    } cases[] = {
        {"the mode changed", [](WireTeamEvent& x) { x.previous_review_mode = "peer"; }, std::nullopt},
        {"its signature gone", [](WireTeamEvent& x) { x.previous_review_mode_signature_hex.reset(); }, std::nullopt},
        {"the event's signature in its place",
         [](WireTeamEvent& x) { x.previous_review_mode_signature_hex = x.signature_hex; }, std::nullopt},
        {"moved to another event", [](WireTeamEvent& x) { x.object_key = "self|os=2"; }, std::nullopt},
        {"on an event of another type", [](WireTeamEvent& x) { x.event_type = "plan_item_checked"; }, std::nullopt},
        {"not a mode word", [](WireTeamEvent& x) { x.previous_review_mode = "Self"; }, std::nullopt},
        {"upper-case signature digits",
         [](WireTeamEvent& x) {
             for (char& c : *x.previous_review_mode_signature_hex)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         },
         "self"},
        // Taken only from its author, as every unsigned event is.
        {"an unsigned event", [](WireTeamEvent& x) { x.signature_hex.reset(); }, "self"},
    };
    for (const auto& c : cases) {
        // Starting again from the record as read keeps the cases independent of each other.
        WireTeamEvent changed = *read;
        c.change(changed);
        EXPECT_EQ(verified_previous_review_mode(pub, kTeam, changed), c.mode) << c.what;
    }

    // An event without one is signed as before and written without the keys.
    WireTeamEvent plain = sample_event();
    // With no previous mode to cover, sign_team_event_fields gives exactly the signature
    // sign_team_event would, and neither of the extra keys appears in the JSON.
    plain.prev_project_seq = 0;
    ASSERT_TRUE(sign_team_event_fields(key->pkcs8, kTeam, plain));
    EXPECT_EQ(plain.signature_hex, sign_team_event(key->pkcs8, kTeam, plain).value());
    EXPECT_EQ(plain.previous_review_mode_signature_hex, std::nullopt);
    EXPECT_EQ(write_wire_team_event(plain).find("previousReviewMode"), std::string::npos);
}

TEST(TeamEventWire, RecordReadAndWrite) {
    WireTeamEvent e = sample_event();
    const std::string json = write_wire_team_event(e);
    // Unset optional fields are left out of the JSON instead of being written as null.
    EXPECT_EQ(json.find("signatureHex"), std::string::npos);
    EXPECT_EQ(json.find("prevProjectSeq"), std::string::npos);
    // rfind with position 0 can match just at the start, so it serves as a prefix test here and
    // again for the missing-field error below.
    EXPECT_EQ(json.rfind("{\"teamProjectId\":", 0), 0u);
    EXPECT_EQ(read_wire_team_event(json).value(), e);

    e.prev_project_seq = 0;
    // Reading checks the form of the record and not its signature: 128 letters "a" pass. Callers
    // have to verify the signature in a separate step.
    e.signature_hex = std::string(128, 'a');
    EXPECT_EQ(read_wire_team_event(write_wire_team_event(e)).value(), e);

    // Position 1 is just after the opening brace, so the added key comes first in the object. An
    // unknown key is ignored, which lets newer writers add fields without breaking this reader.
    std::string extra = json;
    extra.insert(1, "\"later\":1,");
    EXPECT_TRUE(read_wire_team_event(extra));
    // An explicit null reads the same as an absent key, although the writer does not produce one.
    std::string nulled = json;
    nulled.insert(1, "\"signatureHex\":null,");
    EXPECT_EQ(read_wire_team_event(nulled).value().signature_hex, std::nullopt);
    const std::string without_time =
        R"({"teamProjectId":"p","memberId":"m","deviceId":"d","deviceSeq":1,"eventType":"t","objectKind":"k","objectKey":"o","summary":"s"})";
    EXPECT_EQ(read_wire_team_event(without_time).error().rfind("missing field `occurredAt`", 0), 0u);
    std::string twice = json;
    // A repeated key is refused outright. Taking either the first or the last would let two
    // readers see different summaries in the same text.
    twice.insert(1, "\"summary\":\"x\",");
    EXPECT_NE(read_wire_team_event(twice).error().find("duplicate field"), std::string::npos);

    // The cursor reader ignores unknown keys too. It holds the three values that name a position
    // in one device's stream.
    EXPECT_EQ(read_event_cursor(R"({"memberId":"m","deviceId":"d","deviceSeq":4,"x":0})").value(),
              (EventCursor{"m", "d", 4}));
    // The batch text is compared exactly, key order included, and an empty batch still carries an
    // empty list.
    EXPECT_EQ(team_events_batch_json({}, true), R"({"events":[],"hasMore":true})");
    EXPECT_EQ(team_events_batch_json({sample_event()}, false),
              "{\"events\":[" + write_wire_team_event(sample_event()) + "],\"hasMore\":false}");
}

// Devices take turns so that a long backlog on one does not hold back the others when a batch is
// cut short.
TEST(TeamEventWire, InterleavesDevices) {
    struct Row {
        std::string member_id, device_id;
        int n;
    };
    // Five events from A stand ahead of two from B. A limit of 4 gives A1 B1 A2 B2. A limit of 10
    // runs out of B after two rounds and goes on with A3 A4 A5, so each device's own order is
    // kept.
    std::vector<Row> rows;
    for (int i = 1; i <= 5; ++i) rows.push_back({"m", "A", i});
    for (int i = 1; i <= 2; ++i) rows.push_back({"m", "B", i});
    auto devices = [](const std::vector<Row>& out) {
        std::string s;
        for (const auto& r : out) s += r.device_id;
        return s;
    };
    EXPECT_EQ(devices(interleave_event_streams(rows, 4)), "ABAB");
    EXPECT_EQ(devices(interleave_event_streams(rows, 10)), "ABABAAA");
    EXPECT_TRUE(interleave_event_streams(rows, 0).empty());
    EXPECT_TRUE(interleave_event_streams(std::vector<Row>{}, 5).empty());
    const auto mixed = interleave_event_streams(rows, 10);
    // Index 4 is the first turn after B has run out, and it holds A's third event, not a repeat of
    // an earlier one.
    EXPECT_EQ(mixed[4].n, 3);
}

TEST(TeamEventWire, UnsignedEventTimes) {
    const core::SystemTime received = *core::parse_rfc3339("2026-03-01T08:00:00+00:00");
    // An unsigned time may run a little ahead of the receipt. 4:59 ahead is kept and 5:01 ahead is
    // replaced by the time of receipt, so the limit lies around five minutes.
    EXPECT_EQ(normalize_unsigned_event_time("2026-03-01T08:04:59+00:00", received).value(),
              "2026-03-01T08:04:59+00:00");
    EXPECT_EQ(normalize_unsigned_event_time("2026-03-01T08:05:01+00:00", received).value(),
              "2026-03-01T08:00:00+00:00");
    // Times with another offset are rewritten in UTC: 15:00 at +08:00 becomes 07:00, and the half
    // second is written as three digits.
    EXPECT_EQ(normalize_unsigned_event_time("2026-03-01T15:00:00.5+08:00", received).value(),
              "2026-03-01T07:00:00.500+00:00");
    // The time itself takes 25 characters, and 40 spaces bring it to 65. It would be valid once
    // trimmed, so the refusal comes from the length of the raw text.
    const std::string padded = "2026-03-01T07:00:00+00:00" + std::string(40, ' ');
    ASSERT_EQ(padded.size(), 65u);
    EXPECT_EQ(normalize_unsigned_event_time(padded, received).error(), "团队事件时间无效");
    EXPECT_EQ(normalize_unsigned_event_time("yesterday", received).error(), "团队事件时间无效");
}

// note_rejected_team_event returns true when a key is new, which callers use to count a bad event
// once however often it is sent again. The memory is bounded so that a stream of bad events cannot
// grow it without end.
TEST(TeamEventRejections, MemoryKeepsTheLast4096Keys) {
    const std::string team = core::new_uuid_v4();
    const std::string project = core::new_uuid_v4();
    EXPECT_TRUE(note_rejected_team_event(team, project, "m", "d", 0));
    EXPECT_FALSE(note_rejected_team_event(team, project, "m", "d", 0));
    // Together with key 0 this makes exactly 4096 keys, so the memory is full but nothing has been
    // pushed out yet.
    for (std::int64_t i = 1; i < 4096; ++i) ASSERT_TRUE(note_rejected_team_event(team, project, "m", "d", i));
    EXPECT_FALSE(note_rejected_team_event(team, project, "m", "d", 0));
    // Key 4096 pushes out key 0, so the last call sees 0 as new again. Asking about 0 just before
    // did not renew it: keys leave in the order they were first noted, not by last use.
    EXPECT_TRUE(note_rejected_team_event(team, project, "m", "d", 4096));
    EXPECT_TRUE(note_rejected_team_event(team, project, "m", "d", 0));
}

TEST(TeamEventRejections, ForgettingOneTeamLeavesTheOthers) {
    const std::string team_a = core::new_uuid_v4(), team_b = core::new_uuid_v4();
    const std::string project = core::new_uuid_v4();
    ASSERT_TRUE(note_rejected_team_event(team_a, project, "m", "d", 1));
    ASSERT_TRUE(note_rejected_team_event(team_b, project, "m", "d", 1));
    ASSERT_TRUE(note_rejected_team_event(team_a, project, "m", "d", 2));
    remove_team_event_registry_entry(team_a);
    remove_team_event_registry_entry(core::new_uuid_v4());  // no entry: nothing happens
    // Both keys of team a are new again, while team b, with the same project, member, device and
    // number, is still remembered.
    EXPECT_TRUE(note_rejected_team_event(team_a, project, "m", "d", 1));
    EXPECT_TRUE(note_rejected_team_event(team_a, project, "m", "d", 2));
    EXPECT_FALSE(note_rejected_team_event(team_b, project, "m", "d", 1));

    // Forgotten keys no longer count against the limit: team b's keys up to
    // 4095 in all still keep its first one.
    const std::string team_c = core::new_uuid_v4();
    for (std::int64_t i = 0; i < 3000; ++i) ASSERT_TRUE(note_rejected_team_event(team_c, project, "m", "d", i));
    remove_team_event_registry_entry(team_c);
    remove_team_event_registry_entry(team_a);
    // Team b now holds 1 to 4095, which fits within 4096. Had the 3000 keys of team c still
    // counted, these 4094 additions would have pushed key 1 out.
    for (std::int64_t i = 2; i < 4096; ++i) ASSERT_TRUE(note_rejected_team_event(team_b, project, "m", "d", i));
    EXPECT_FALSE(note_rejected_team_event(team_b, project, "m", "d", 1));
}

// --- the local append ---

struct TeamLog {
    // The fixture owns the installation, and with it the database and the credential broker that a
    // registered signer refers to.
    Installation in;
    // The signer registry is keyed by this database file name, so the same string must serve to
    // register and to unregister.
    std::string file;
    std::string public_hex;

    TeamLog() { file = read_main_database_file(in.db().pool()); }
    // The registry outlives the fixture, so the entry has to go. A destructor body runs before the
    // members are destroyed, which means the signer is gone while the broker it refers to still
    // exists.
    ~TeamLog() { unregister_local_team_signer(file); }

    db::Pool& pool() { return in.db().pool(); }

    // An identity key in the vault, registered as this database's signer.
    void sign_with_a_vault_key() {
        // A failed ASSERT leaves this function but not the test that called it. The test then goes
        // on without a new signer, and its appends would show up as unsigned.
        auto key = generate_team_identity_key();
        ASSERT_TRUE(key) << key.error();
        auto stored = store_team_secret(*in.broker, kTeam, "premium.team.identity-key", key->pkcs8,
                                        credentials::CredentialKind::sync_key);
        ASSERT_TRUE(stored) << stored.error();
        public_hex = core::hex_encode(key_view(key->public_key));
        // The signer is registered by handle and revision, not with the key itself, so each
        // signature depends on getting the key from the vault at that moment. Calling this again
        // makes a new key, and public_hex then matches just the events signed from that point on.
        register_local_team_signer(file, LocalTeamSigner{stored->handle, stored->revision, in.broker});
    }

    std::expected<void, std::string> append(const std::string& project, std::string summary = "发送了第1轮清单") {
        // Member, device, object and time are the same for every append, so events differ by
        // project, summary and the number they are given.
        return append_local_team_event(pool(), NewLocalTeamEvent{std::string(kTeam), project, "member-1", "device-1",
                                                                 "checklist_sent", "round", "1", std::move(summary),
                                                                 "2026-03-01T08:00:00+00:00", std::nullopt});
    }

    std::int64_t count(const std::string& where) {
        // A query without a result gives -1, which no row count can be, so it is not taken for "no
        // rows". Passing "1" as the condition counts the whole table.
        return std::stoll(in.scalar("SELECT count(*) FROM premium_team_events WHERE " + where).value_or("-1"));
    }
};

TEST(TeamEventAppend, NumbersEventsPerDeviceAcrossProjects) {
    TeamLog log;
    ASSERT_TRUE(log.append(kProjectA));
    // The counter holds the next number to give out, not the last one used: after event 1 it
    // stands at 2.
    EXPECT_EQ(log.in.scalar("SELECT next_seq FROM premium_team_device_seq"), "2");
    ASSERT_TRUE(log.append(kProjectB));
    // The first event of project B gets number 2. The count runs per device across projects, so a
    // gap within one project is normal.
    EXPECT_EQ(log.in.scalar("SELECT device_seq FROM premium_team_events WHERE team_project_id = '" + kProjectB + "'"),
              "2");
    // For a local event the receipt time is the event's own time, and the event counts as aligned
    // from the start.
    EXPECT_EQ(log.in.scalar("SELECT group_concat(origin || aligned || received_at, ',') FROM premium_team_events"),
              "local12026-03-01T08:00:00+00:00,local12026-03-01T08:00:00+00:00");

    // Deleting every row of the device never hands a number out again, and
    // the number a caller is told in advance is the one the event gets.
    log.in.exec("DELETE FROM premium_team_events");
    {
        auto conn = log.pool().acquire();
        ASSERT_TRUE(conn);
        // Asking for the next number does not use it up: 3 is announced here, and the append after
        // this block gets 3. The inner braces end the connection's life before that append uses
        // the pool.
        EXPECT_EQ(next_team_event_device_seq(**conn, kTeam, "member-1", "device-1"), 3);
    }
    ASSERT_TRUE(log.append(kProjectA));
    EXPECT_EQ(log.in.scalar("SELECT device_seq FROM premium_team_events"), "3");
}

TEST(TeamEventAppend, TheCounterWinsOverTheLog) {
    TeamLog log;
    // The stored counter says 10 while the highest logged event is 7. Numbering from the log would
    // give 8, which may already have been used for an event deleted since.
    log.in.exec(std::string("INSERT INTO premium_team_device_seq VALUES ('") + std::string(kTeam) +
                "', 'member-1', 'device-1', 10)");
    log.in.exec(std::string("INSERT INTO premium_team_events (team_id, team_project_id, member_id, device_id, "
                            "device_seq, event_type, object_kind, object_key, summary, occurred_at, received_at, "
                            "origin, aligned) VALUES ('") +
                std::string(kTeam) + "', '" + kProjectA +
                "', 'member-1', 'device-1', 7, 'checklist_sent', 'round', '1', 's', 't', 't', 'local', 1)");
    ASSERT_TRUE(log.append(kProjectA));
    // The event takes 10 and the counter moves on to 11.
    EXPECT_EQ(log.in.scalar("SELECT max(device_seq) FROM premium_team_events"), "10");
    EXPECT_EQ(log.in.scalar("SELECT next_seq FROM premium_team_device_seq"), "11");
}

// Whether one of the last few lines of the process's log holds the text
// (the lines of the step just run).
bool logged_just_now(std::string_view text, std::size_t last = 4) {
    const auto lines = base::recent_log_lines();
    // The size is compared before subtracting because both values are unsigned: with two lines and
    // last = 4 the difference would wrap round to a huge index.
    const std::size_t from = lines.size() > last ? lines.size() - last : 0;
    return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

TEST(TeamEventAppend, WithoutASignerEventsAreStoredUnsignedAndLogged) {
    TeamLog log;
    ASSERT_TRUE(log.append(kProjectA));
    // An unsigned event carries no predecessor number either, so it stands outside the chain. A
    // missing signer is logged but does not make the append fail.
    EXPECT_EQ(log.in.scalar("SELECT count(*) FROM premium_team_events WHERE signature_hex IS NULL AND "
                            "prev_project_seq IS NULL"),
              "1");
    EXPECT_TRUE(logged_just_now("[team-events] local signer not registered for this database"));
}

TEST(TeamEventAppend, SignedEventsChainPerProject) {
    TeamLog log;
    log.sign_with_a_vault_key();
    ASSERT_TRUE(log.append(kProjectA));  // 1, first in A
    ASSERT_TRUE(log.append(kProjectB));  // 2, first in B
    // A lease that fails leaves the middle event out of the chain.
    register_local_team_signer(log.file, LocalTeamSigner{core::new_uuid_v4(), 1, log.in.broker});
    // The registered handle is a random id with no key behind it. Getting the key fails, and the
    // event is kept unsigned instead of being lost.
    ASSERT_TRUE(log.append(kProjectA));  // 3, unsigned
    EXPECT_TRUE(logged_just_now("[team-events] sign lease failed, storing unsigned: "));
    // A working signer is back, but with a new key, so the earlier signed events belong to another
    // public key. The check further down uses just event 4.
    log.sign_with_a_vault_key();
    ASSERT_TRUE(log.append(kProjectA));  // 4, after 1

    // Each entry reads number, predecessor, signed or not. Events 1 and 2 both have predecessor 0,
    // being the first signed ones of their projects. Event 4 points to 1, since 2 belongs to
    // project B and 3 is unsigned.
    EXPECT_EQ(log.in.scalar("SELECT group_concat(device_seq || ':' || coalesce(prev_project_seq, 'none') || ':' || "
                            "(signature_hex IS NOT NULL), ' ') FROM (SELECT * FROM premium_team_events ORDER BY "
                            "device_seq)"),
              "1:0:1 2:0:1 3:none:0 4:1:1");

    // The stored row verifies as its wire record with the device's public key.
    auto rows = list_team_events(log.pool(), kTeam, kProjectA);
    ASSERT_TRUE(rows) << rows.error();
    // The events share one time, and among equal times the list puts the higher device number
    // first, so the front row is event 4.
    const auto& newest = rows->front();
    ASSERT_EQ(newest.device_seq, 4);
    // The record is filled by position, so this list depends on the order of the fields in
    // WireTeamEvent. The final 1 is the predecessor number found above; with any other value the
    // signature would not verify.
    WireTeamEvent wire{newest.team_project_id, newest.member_id, newest.device_id, newest.device_seq,
                       newest.event_type,      newest.object_kind, newest.object_key, newest.summary,
                       newest.occurred_at,     newest.signature_hex, newest.material_sha256, 1};
    EXPECT_TRUE(verify_team_event_signature(log.public_hex, kTeam, wire));
    // One added character is enough to break the signature, which shows that the stored summary is
    // exactly what was signed.
    wire.summary += "!";
    EXPECT_FALSE(verify_team_event_signature(log.public_hex, kTeam, wire));
}

TEST(TeamEventAppend, TheFiveThousandAndFirstEventTrimsTheOldest) {
    TeamLog log;
    // A project of its own: the trim line names it, and the log is the process's.
    const std::string kProjectA = core::new_uuid_v4();
    // 5000 earlier events of the device in the project, written at once.
    log.in.exec(std::string("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
                            "INSERT INTO premium_team_events (team_id, team_project_id, member_id, device_id, "
                            "device_seq, event_type, object_kind, object_key, summary, occurred_at, received_at, "
                            "origin, aligned) SELECT '") +
                std::string(kTeam) + "', '" + kProjectA +
                "', 'member-1', 'device-1', i, 'checklist_sent', 'round', '1', 's', 't', 't', 'local', 1 FROM n");
    // Another project's rows are not counted.
    ASSERT_TRUE(log.append(kProjectB));
    // The append to project B took number 5001, as the numbering goes on from the 5000 rows
    // already there. Project A holds exactly 5000 and loses nothing.
    EXPECT_EQ(log.count("team_project_id = '" + kProjectA + "'"), 5000);
    // This event gets 5002 and brings project A to 5001 rows. One row has to go, and it is number
    // 1, the oldest.
    ASSERT_TRUE(log.append(kProjectA));
    EXPECT_EQ(log.count("team_project_id = '" + kProjectA + "'"), 5000);
    EXPECT_EQ(log.count("team_project_id = '" + kProjectA + "' AND device_seq = 1"), 0);
    EXPECT_EQ(log.count("team_project_id = '" + kProjectA + "' AND device_seq = 5002"), 1);
    const auto lines = base::recent_log_lines();
    const std::string expected = "[team-events] trimmed 1 old events project=" + kProjectA.substr(0, 12) +
                                 " member=member-1 device=device-1";
    // Exactly one line may match. The line shows just the first 12 characters of the project id,
    // which is why the random id made above matters in a log shared with other tests.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(expected) != std::string::npos; }),
              1);
}

// The list of a project is built again from its membership events, so the
// trim takes only the others: the oldest of them go, every membership
// event stays however old.
TEST(TeamEventAppend, TheTrimNeverTakesAMembershipEvent) {
    // Membership events are left out of both sides of the trim: they do not count toward the 5000
    // and they are not removed.
    TeamLog log;
    const std::string project = core::new_uuid_v4();
    // Numbers 1 to 5000: every tenth a membership event, the rest ordinary.
    log.in.exec(std::string("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
                            "INSERT INTO premium_team_events (team_id, team_project_id, member_id, device_id, "
                            "device_seq, event_type, object_kind, object_key, summary, occurred_at, received_at, "
                            "origin, aligned) SELECT '") +
                std::string(kTeam) + "', '" + project +
                "', 'member-1', 'device-1', i, CASE i % 30 WHEN 0 THEN 'project_owner_transferred' WHEN 10 THEN "
                "'project_member_added' WHEN 20 THEN 'project_member_removed' ELSE 'checklist_sent' END, "
                "'project_member', 'm', 's', 't', 't', 'local', 1 FROM n");
    const std::string membership =
        "event_type IN ('project_member_added', 'project_member_removed', 'project_owner_transferred')";
    // The remainders 0, 10 and 20 of i % 30 together pick every tenth number, so 5000 rows hold
    // 500 membership events and 4500 ordinary ones.
    ASSERT_EQ(log.count("team_project_id = '" + project + "' AND " + membership), 500);
    // 4500 ordinary events and the new one fit under the line: nothing goes.
    ASSERT_TRUE(log.append(project));
    // The project now has 5001 rows, more than the limit, yet nothing was removed, because just
    // 4501 of them are ordinary.
    EXPECT_EQ(log.count("team_project_id = '" + project + "'"), 5001);
    // 499 more ordinary ones and the next: the oldest ordinary event goes.
    log.in.exec(std::string("WITH RECURSIVE n(i) AS (SELECT 6000 UNION ALL SELECT i + 1 FROM n WHERE i < 6498) "
                            "INSERT INTO premium_team_events (team_id, team_project_id, member_id, device_id, "
                            "device_seq, event_type, object_kind, object_key, summary, occurred_at, received_at, "
                            "origin, aligned) SELECT '") +
                std::string(kTeam) + "', '" + project +
                "', 'member-1', 'device-1', i, 'checklist_sent', 'round', '1', 's', 't', 't', 'local', 1 FROM n");
    // The 499 rows numbered 6000 to 6498 bring the ordinary events to 5000, and this append makes
    // 5001, so the oldest ordinary one, number 1, is dropped.
    ASSERT_TRUE(log.append(project));
    EXPECT_EQ(log.count("team_project_id = '" + project + "' AND " + membership), 500);
    EXPECT_EQ(log.count("team_project_id = '" + project + "' AND NOT " + membership), 5000);
    EXPECT_EQ(log.count("team_project_id = '" + project + "' AND device_seq = 1"), 0);
    // Number 10 is a membership event, so it outlasts younger ordinary events once those are
    // trimmed.
    EXPECT_EQ(log.count("team_project_id = '" + project + "' AND device_seq = 10"), 1);
}

// --- events about a local case ---

struct CaseLog : TeamLog {
    // Adds what an append by case id looks up: a membership naming the local member and device,
    // and a link from case-1 to project A. The state is a parameter so that a test can try a
    // membership that is no longer active.
    explicit CaseLog(std::string state = "active") {
        TeamMembership m;
        m.team_id = std::string(kTeam);
        m.team_name = "尽调一组";
        m.local_member_id = "member-1";
        m.local_device_id = "device-1";
        m.display_name = "王律师";
        m.color = "#336699";
        m.leader_pubkey_hex = std::string(64, 'a');
        m.identity_handle = "h1";
        m.identity_pubkey_hex = std::string(64, 'b');
        m.group_key_handle = "h2";
        m.lifecycle_state = std::move(state);
        auto saved = save_team_membership(in.db(), m);
        // ASSERT macros return from the enclosing function, which a constructor does not allow, so
        // a failed save is reported with ADD_FAILURE instead.
        if (!saved) ADD_FAILURE() << saved.error();
        in.exec(std::string("INSERT INTO premium_team_project_links (team_id, team_project_id, local_case_id, "
                            "display_name, created_by_member_id, created_at) VALUES ('") +
                std::string(kTeam) + "', '" + kProjectA + "', 'case-1', '甲公司尽调', 'member-1', 't')");
    }
    std::expected<void, std::string> append_for(std::string case_id, std::string key, std::string summary,
                                                std::optional<std::string> fingerprint = std::nullopt) {
        // The caller gives the case, the key, the summary and perhaps a fingerprint. Team and
        // project are found from the database, and the time is set by the call itself.
        return append_team_event_for_case(pool(), CaseTeamEvent{std::move(case_id), "match_confirmed",
                                                                "checklist_item", std::move(key), std::move(summary),
                                                                std::move(fingerprint)});
    }
};

TEST(TeamCaseEvents, CleansKeyAndSummaryAndChecksTheFingerprint) {
    CaseLog log;
    std::string long_summary;
    for (int i = 0; i < 121; ++i) long_summary += "确";
    ASSERT_TRUE(log.append_for("case-1", " basic.charter ", "确认\n匹配"));
    ASSERT_TRUE(log.append_for("case-1", "k2", long_summary, "   "));
    ASSERT_TRUE(log.append_for("case-1", "k3", "a   b", std::string(64, 'C')));
    // The emptiness check comes after cleaning: a key of two zero-width spaces is not empty as
    // passed but has nothing left, and the same goes for a summary of spaces and a line feed.
    EXPECT_EQ(log.append_for("case-1", "\u200b\u200b", "s").error(), "团队事件对象标识为空");
    EXPECT_EQ(log.append_for("case-1", "k", " \n ").error(), "团队事件摘要为空");
    EXPECT_EQ(log.append_for("case-1", "k", "s", std::string(63, 'a')).error(), "材料指纹无效");

    EXPECT_EQ(log.in.scalar("SELECT object_key || '|' || summary FROM premium_team_events WHERE device_seq = 1"),
              "basic.charter|确认匹配");
    // The 121 characters were cut to 120 without an error, and the blank fingerprint was stored as
    // NULL, not as spaces.
    EXPECT_EQ(log.in.scalar("SELECT length(summary) || '|' || (material_sha256 IS NULL) FROM premium_team_events "
                            "WHERE device_seq = 2"),
              "120|1");
    EXPECT_EQ(log.in.scalar("SELECT summary || '|' || material_sha256 FROM premium_team_events WHERE device_seq = 3"),
              "a b|" + std::string(64, 'C'));
    // The project was not passed in; it comes from the link between case-1 and project A.
    EXPECT_EQ(log.in.scalar("SELECT team_project_id FROM premium_team_events WHERE device_seq = 3"), kProjectA);
    // The author's time: UTC with the "+00:00" offset.
    const auto at = log.in.scalar("SELECT occurred_at FROM premium_team_events WHERE device_seq = 3").value_or("");
    EXPECT_TRUE(core::parse_rfc3339(at)) << at;
    EXPECT_NE(at.find("+00:00"), std::string::npos) << at;
}

TEST(TeamCaseEvents, NothingIsWrittenOutsideAnActiveLinkedCase) {
    {
        CaseLog log;
        // An unlinked or blank case is a success that writes nothing. Callers can report events
        // for any case without first asking whether it is shared with a team.
        EXPECT_TRUE(log.append_for("case-2", "k", "s"));  // not linked
        EXPECT_TRUE(log.append_for("  ", "k", "s"));      // blank case id
        EXPECT_EQ(log.count("1"), 0);
    }
    {
        CaseLog log("leave_pending");
        // The case is still linked here, so it is the membership state alone that stops the event,
        // again without an error.
        EXPECT_TRUE(log.append_for("case-1", "k", "s"));
        EXPECT_EQ(log.count("1"), 0);
    }
    {
        TeamLog log;  // no membership at all
        EXPECT_TRUE(append_team_event_for_case(log.pool(), CaseTeamEvent{"case-1", "checklist_sent", "round", "1",
                                                                          "s", std::nullopt}));
        EXPECT_EQ(log.count("1"), 0);
    }
}

// --- listing, rejections, cursor skips ---

void insert_remote(Installation& in, const std::string& project, const std::string& device, int seq,
                   const std::string& occurred, const std::string& received, const std::string& type = "match_confirmed") {
    // The row goes straight into the table, past the checks on received events, so tests can store
    // a time that is not a time or a clock far ahead. It carries member-2 and aligned 0, unlike
    // locally appended events.
    in.exec(std::string("INSERT INTO premium_team_events (team_id, team_project_id, member_id, device_id, device_seq, "
                        "event_type, object_kind, object_key, summary, occurred_at, received_at, origin, aligned) "
                        "VALUES ('") +
            std::string(kTeam) + "', '" + project + "', 'member-2', '" + device + "', " + std::to_string(seq) + ", '" +
            type + "', 'checklist_item', 'k', 's', '" + occurred + "', '" + received + "', 'remote', 0)");
}

TEST(TeamEventListing, NewestFirstByTheTimeThisComputerVouchesFor) {
    TeamLog log;
    // A peer clock ahead of ours: shown at its receipt, not in the future.
    insert_remote(log.in, kProjectA, "d2", 1, "2030-01-01T00:00:00+00:00", "2026-03-01T09:00:00+00:00");
    // 10:00 at +08:00 is 02:00 in UTC, so this row must sort last. Comparing the stored texts
    // would put it first.
    insert_remote(log.in, kProjectA, "d2", 2, "2026-03-01T10:00:00+08:00", "2026-03-01T10:00:00+00:00");
    // A time that cannot be parsed falls back to the receipt time. Here that is 08:30, a tie with
    // row 4, which wins by its higher number.
    insert_remote(log.in, kProjectA, "d2", 3, "not a time", "2026-03-01T08:30:00+00:00");
    insert_remote(log.in, kProjectA, "d2", 4, "2026-03-01T08:30:00+00:00", "2026-03-01T08:30:00+00:00");
    // Rows 5 and 6 have the latest times but must not appear: one is a cursor skip, which only
    // marks a position, and the other belongs to project B.
    insert_remote(log.in, kProjectA, "d2", 5, "2026-03-01T12:00:00+00:00", "2026-03-01T12:00:00+00:00", "cursor_skip");
    insert_remote(log.in, kProjectB, "d2", 6, "2026-03-01T12:00:00+00:00", "2026-03-01T12:00:00+00:00");
    auto rows = list_team_events(log.pool(), kTeam, kProjectA);
    ASSERT_TRUE(rows) << rows.error();
    std::string order;
    for (const auto& r : *rows) order += std::to_string(r.device_seq);
    // 1 at 09:00, then 4 and 3 at 08:30 (higher number first), then 2 at 02:00.
    EXPECT_EQ(order, "1432");
}

TEST(TeamEventListing, KeepsFourHundred) {
    TeamLog log;
    log.in.exec(std::string("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 401) "
                            "INSERT INTO premium_team_events (team_id, team_project_id, member_id, device_id, "
                            "device_seq, event_type, object_kind, object_key, summary, occurred_at, received_at, "
                            "origin, aligned) SELECT '") +
                std::string(kTeam) + "', '" + kProjectA +
                "', 'm', 'd', i, 'checklist_sent', 'round', '1', 's', '2026-03-01T08:00:00+00:00', "
                "'2026-03-01T08:00:00+00:00', 'remote', 0 FROM n");
    auto rows = list_team_events(log.pool(), kTeam, kProjectA);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 400u);
    // All 401 rows share one time, so the device number decides the order. The list starts at 401
    // and stops at 2, and the one left out is the oldest.
    EXPECT_EQ(rows->front().device_seq, 401);
    EXPECT_EQ(rows->back().device_seq, 2);
}

TEST(TeamEventRejections, CountedOncePerKeyAndSkipsFillThePosition) {
    TeamLog log;
    WireTeamEvent bad = sample_event();
    bad.team_project_id = kProjectA;
    bad.member_id = core::new_uuid_v4();  // a key no other test remembers
    // The function hands the reason back, so a caller can count the rejection and return the error
    // in one expression. The second call finds the key remembered and leaves the count at 1.
    EXPECT_EQ(reject_team_event("事件签名无效", log.pool(), kTeam, bad), "事件签名无效");
    EXPECT_EQ(reject_team_event("事件签名无效", log.pool(), kTeam, bad), "事件签名无效");
    EXPECT_EQ(log.in.scalar("SELECT rejected_count FROM premium_team_rejected_counts"), "1");

    EXPECT_EQ(record_cursor_skip("团队事件类型无效", 3, log.pool(), kTeam, kProjectA, "member-2", "d2", 5),
              "团队事件类型无效");
    // A skip also counts as a rejection, here under a new key, which takes the total to 2.
    EXPECT_EQ(log.in.scalar("SELECT rejected_count FROM premium_team_rejected_counts"), "2");
    // The skip leaves a placeholder row at position 5. In order the text holds the type, the kind,
    // "-" for key and summary, the origin, aligned 0, predecessor 3, and 1 because both times are
    // equal.
    EXPECT_EQ(log.in.scalar("SELECT event_type || object_kind || object_key || summary || origin || aligned || "
                            "prev_project_seq || (occurred_at = received_at) FROM premium_team_events"),
              "cursor_skipcursor_skip--remote031");
    // A second skip at the same position leaves the row as it was.
    record_cursor_skip("x", std::nullopt, log.pool(), kTeam, kProjectA, "member-2", "d2", 5);
    // The second call had no predecessor number, so a remaining 3 proves that the first row was
    // neither replaced nor updated.
    EXPECT_EQ(log.in.scalar("SELECT count(*) || ':' || prev_project_seq FROM premium_team_events"), "1:3");
    EXPECT_EQ(record_rejected(log.pool(), kTeam, "short").error(), "团队项目标识无效");
    // The placeholder is in the table, yet the list stays empty: it fills a gap in the device's
    // numbers and is not shown as an event.
    EXPECT_TRUE(list_team_events(log.pool(), kTeam, kProjectA)->empty());

    auto conn = log.pool().acquire();
    ASSERT_TRUE(conn);
    // Marking an event that is not there counts as success, so callers need not check first that
    // the row exists.
    ASSERT_TRUE(mark_team_event_unaligned(**conn, kTeam, "nobody", "d", 1));
}

}  // namespace
}  // namespace qm::collaboration::team
