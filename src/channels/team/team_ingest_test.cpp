/*
 * Feeds hand-built team events through ingest_remote_team_event and checks both the returned
 * outcome and the rows left in premium_team_events. A Receiver supplies the database, a roster of
 * two members with real key pairs, and builders for events written by L. Its direct() names L's
 * own device as the sender and relayed() names M2's. Events are numbered by hand, so the order of
 * calls within a test matters: what an earlier call stored or refused decides whether a later one
 * is accepted, deferred or a duplicate. The last test adds a local case to check alignment.
 */
#include "channels/team/team_ingest.h"

#include <gtest/gtest.h>

#include "channels/team/team_crypto.h"
#include "channels/team/team_pull.h"
#include "channels/team/team_test_support.h"
#include "foundation/core/encoding.h"
#include "foundation/core/ids.h"
#include "foundation/db/host_scope.h"
#include "foundation/db/local_identity.h"

namespace qm::collaboration::team {
namespace {

using testing::Installation;
using Kind = TeamEventIngestOutcome::Kind;

constexpr std::string_view kTeam = "9b8a7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

// A roster member with a single device; the public half of the key goes into the roster and the
// pkcs8 half signs that member's events.
struct Author {
    std::string member, device;
    IdentityKey key;
};

Author author(std::string member, std::string device) {
    auto key = generate_team_identity_key();
    EXPECT_TRUE(key);
    return Author{std::move(member), std::move(device), std::move(*key)};
}

// M1's installation, receiving L's events directly from L or relayed by M2.
struct Receiver {
    Installation in;
    Author lawyer = author("member-L", "device-L");
    Author relay = author("member-M2", "device-M2");
    // Holds only L and M2, so ids such as "member-X" and "device-X" are unknown to it, and so is
    // the receiving installation itself.
    TeamRosterKeys roster;
    // Each receiver its own project, so that the process-wide memory of
    // rejected events never links two tests.
    std::string project = core::new_uuid_v4();

    Receiver() {
        roster.team_id = std::string(kTeam);
        for (const Author* a : {&lawyer, &relay})
            roster.members.push_back({a->member, {{a->device, core::hex_encode(key_view(a->key.public_key))}}});
    }

    // Builds L's event number `seq`. A `prev` of 0 starts a chain, while nullopt names no
    // predecessor at all; relayed events treat the two differently.
    WireTeamEvent event(std::int64_t seq, std::optional<std::int64_t> prev, bool sign = true) {
        WireTeamEvent e;
        e.team_project_id = project;
        e.member_id = lawyer.member;
        e.device_id = lawyer.device;
        e.device_seq = seq;
        e.event_type = "checklist_sent";
        e.object_kind = "round";
        e.object_key = "1";
        e.summary = "发送了第1轮清单";
        e.occurred_at = "2026-03-01T08:00:00+00:00";
        e.prev_project_seq = prev;
        // Signing comes last because the signature covers the values set above. A test that edits
        // a signed field afterwards must call resign() or expect the signature refusal.
        if (sign) e.signature_hex = sign_team_event(lawyer.key.pkcs8, kTeam, e).value();
        return e;
    }
    void resign(WireTeamEvent& e) {
        e.signature_hex.reset();
        e.signature_hex = sign_team_event(lawyer.key.pkcs8, kTeam, e).value();
    }

    // A database error fails the test here, and the default outcome returned then reads as
    // accepted, so look at this message before the caller's comparison.
    TeamEventIngestOutcome direct(const WireTeamEvent& e, std::optional<std::string> linked = std::nullopt) {
        auto r = ingest_remote_team_event(in.db().pool(), roster, lawyer.device, e, linked);
        EXPECT_TRUE(r) << r.error();
        return r.value_or(TeamEventIngestOutcome{});
    }
    TeamEventIngestOutcome relayed(const WireTeamEvent& e) {
        auto r = ingest_remote_team_event(in.db().pool(), roster, relay.device, e, std::nullopt);
        EXPECT_TRUE(r) << r.error();
        return r.value_or(TeamEventIngestOutcome{});
    }
    // Reads "0" when no count has been written yet. The query names no project, which is enough
    // because each receiver uses only one.
    std::string rejected_count() { return in.scalar("SELECT rejected_count FROM premium_team_rejected_counts").value_or("0"); }
    // Gives "seq:type" pairs in device_seq order, such as "1:checklist_sent 2:checklist_sent". The
    // sorted subquery fixes the order group_concat sees; skip rows would show as well, and an
    // empty table gives "".
    std::string rows() {
        return in.scalar("SELECT group_concat(device_seq || ':' || event_type, ' ') FROM (SELECT * FROM "
                         "premium_team_events ORDER BY device_seq)")
            .value_or("");
    }
};

// Outcomes compare by kind and reason together, so a test that expects a refusal also fixes its
// exact text.
TeamEventIngestOutcome refused(std::string reason) { return {Kind::rejected, std::move(reason)}; }
const TeamEventIngestOutcome kAccepted{Kind::accepted, {}};
const TeamEventIngestOutcome kDuplicate{Kind::duplicate, {}};
const TeamEventIngestOutcome kDeferred{Kind::deferred_gap, {}};

TEST(TeamEventIngest, DirectUnsignedIsTakenRelayedUnsignedIsRefused) {
    Receiver r;
    const WireTeamEvent unsigned_event = r.event(1, std::nullopt, false);
    EXPECT_EQ(r.relayed(unsigned_event), refused("拒绝转发未签名的他人事件"));
    EXPECT_EQ(r.relayed(unsigned_event), refused("拒绝转发未签名的他人事件"));
    EXPECT_EQ(r.rejected_count(), "1");  // once per event and run
    // The relay's refusal stored nothing, so the same event straight from its author is still new
    // and its position still free.
    EXPECT_EQ(r.direct(unsigned_event), kAccepted);
    // "remote01" is the origin "remote", then aligned 0 because no linked case was passed, then 1
    // because the signature is NULL.
    EXPECT_EQ(r.in.scalar("SELECT origin || aligned || (signature_hex IS NULL) FROM premium_team_events"), "remote01");
    EXPECT_EQ(r.direct(unsigned_event), kDuplicate);
}

TEST(TeamEventIngest, RelayedEventsFollowTheirChain) {
    Receiver r;
    const WireTeamEvent first = r.event(1, 0);
    const WireTeamEvent second = r.event(2, 1);
    EXPECT_EQ(r.relayed(second), kDeferred);  // its predecessor is not here yet
    EXPECT_EQ(r.rows(), "");
    // This one is signed and is number 1, yet a relay must also name the predecessor: nullopt
    // defers where the 0 of `first` is accepted.
    EXPECT_EQ(r.relayed(r.event(1, std::nullopt)), kDeferred);  // no predecessor at all
    EXPECT_EQ(r.relayed(first), kAccepted);
    // Deferring left no row and no refusal behind, so the very same event goes in once number 1 is
    // stored.
    EXPECT_EQ(r.relayed(second), kAccepted);
    EXPECT_EQ(r.relayed(second), kDuplicate);
    EXPECT_EQ(r.rows(), "1:checklist_sent 2:checklist_sent");
    // The signature is kept with the row: 64 bytes as hexadecimal make 128 characters.
    EXPECT_EQ(r.in.scalar("SELECT prev_project_seq || ':' || length(signature_hex) FROM premium_team_events WHERE "
                          "device_seq = 2"),
              "1:128");
}

TEST(TeamEventIngest, SignatureAndRosterRefusals) {
    Receiver r;
    WireTeamEvent changed = r.event(1, 0);
    changed.summary = "关闭了第1轮清单";  // changed after signing
    EXPECT_EQ(r.relayed(changed), refused("事件签名无效"));
    EXPECT_EQ(r.relayed(changed), refused("事件签名无效"));
    EXPECT_EQ(r.rejected_count(), "1");

    WireTeamEvent stranger = r.event(2, 0);
    // The device is changed after signing, yet the roster refusal comes back and not the signature
    // one, so the roster lookup has to come first.
    stranger.device_id = "device-X";
    EXPECT_EQ(r.direct(stranger), refused("事件设备不在名册中"));

    WireTeamEvent unknown_member = r.event(3, std::nullopt, false);
    unknown_member.member_id = "member-X";
    EXPECT_EQ(r.direct(unknown_member), refused("事件成员不在名册中"));

    WireTeamEvent borrowed = r.event(4, std::nullopt, false);
    // Both ids are in the roster; it is the pairing that is refused.
    borrowed.member_id = r.relay.member;  // L's device under M2's name
    EXPECT_EQ(r.direct(borrowed), refused("事件设备不属于该成员"));

    WireTeamEvent zero = r.event(0, std::nullopt, false);
    // Earlier refusals already raised the count, so it is compared with its value just before: a
    // sequence number of 0 is refused without being counted.
    const std::string before = r.rejected_count();
    EXPECT_EQ(r.direct(zero), refused("团队事件序号无效"));
    EXPECT_EQ(r.rejected_count(), before);

    WireTeamEvent bad_project = r.event(5, std::nullopt, false);
    bad_project.team_project_id = std::string(31, 'a');
    EXPECT_EQ(r.direct(bad_project), refused("团队项目标识无效"));
    // None of these refusals leaves a skip row, unlike the shape refusals tested further down.
    EXPECT_EQ(r.rows(), "");
}

// A mode event's previous mode is stored when its own signature holds; a
// relay that changed or stripped it gets the event through without it, as
// an installation that never knew the field relays it.
TEST(TeamEventIngest, APreviousReviewModeIsKeptOnlyUnderItsSignature) {
    Receiver r;
    const auto mode_event = [&](std::int64_t seq, std::optional<std::string> previous) {
        // Built unsigned because the fields are replaced next; sign_team_event_fields then signs
        // the event and its previous mode separately.
        WireTeamEvent e = r.event(seq, seq - 1, false);
        e.event_type = "project_review_mode_set";
        e.object_kind = "review_mode";
        e.object_key = "peer|os=1";
        e.summary = "项目复核改为须项目负责人过目";
        e.previous_review_mode = std::move(previous);
        EXPECT_TRUE(sign_team_event_fields(r.lawyer.key.pkcs8, kTeam, e));
        return e;
    };
    WireTeamEvent kept = mode_event(1, "self");
    WireTeamEvent changed = mode_event(2, "self");
    // The event is still accepted after this edit, which shows that its main signature does not
    // cover the previous mode.
    changed.previous_review_mode = "peer";
    WireTeamEvent stripped = mode_event(3, "self");
    stripped.previous_review_mode_signature_hex.reset();
    WireTeamEvent without = mode_event(4, std::nullopt);
    for (const WireTeamEvent* e : {&kept, &changed, &stripped, &without}) EXPECT_EQ(r.relayed(*e), kAccepted);
    // A row whose mode or mode signature is NULL makes the whole concatenation NULL, which
    // coalesce turns into "-"; only number 1 keeps both.
    EXPECT_EQ(r.in.scalar("SELECT group_concat(device_seq || '=' || coalesce(previous_review_mode || ':' || "
                          "length(previous_review_mode_signature_hex), '-'), ' ') FROM (SELECT * FROM "
                          "premium_team_events ORDER BY device_seq)"),
              "1=self:128 2=- 3=- 4=-");
    // Sent on as stored: the kept one with both signatures, which still hold.
    r.in.exec("INSERT INTO premium_team_project_links (team_id, team_project_id, local_case_id, display_name, "
              "created_by_member_id, created_at) VALUES ('" + std::string(kTeam) + "', '" + r.project +
              "', NULL, '甲公司尽调', 'member-L', '2026-03-01T00:00:00+00:00')");
    auto pulled = serve_team_events_pull(r.in.db().pool(), kTeam, "device-self", r.project, {});
    ASSERT_TRUE(pulled) << pulled.error().text;
    ASSERT_EQ(pulled->events.size(), 4u);
    EXPECT_EQ(pulled->events[0], kept);
    EXPECT_EQ(pulled->events[1].previous_review_mode, std::nullopt);
}

TEST(TeamEventIngest, ShapeRefusalsFillTheirPositionAndPullsMovePast) {
    Receiver r;
    struct Case {
        const char* what;
        void (*change)(WireTeamEvent&);
        std::string_view reason;
    } cases[] = {
        {"type", [](WireTeamEvent& e) { e.event_type = "Checklist_Sent"; }, "团队事件类型无效"},
        {"kind", [](WireTeamEvent& e) { e.object_kind = "round!"; }, "团队事件对象类型无效"},
        {"key", [](WireTeamEvent& e) { e.object_key = "\u200b"; }, "团队事件字段为空"},
        {"fingerprint", [](WireTeamEvent& e) { e.material_sha256 = std::string(63, 'a'); }, "材料指纹无效"},
        {"time", [](WireTeamEvent& e) { e.occurred_at = "2026-03-01"; }, "团队事件时间无效"},
    };
    std::int64_t seq = 0;
    for (const auto& c : cases) {
        ++seq;
        // Each case names the refused one before it as predecessor, so case 2 is reached only
        // because case 1 left a skip row at position 1.
        WireTeamEvent e = r.event(seq, seq - 1);
        c.change(e);
        // Signed again after the change, so that the shape check is what refuses it and not the
        // signature.
        r.resign(e);
        EXPECT_EQ(r.relayed(e), refused(std::string(c.reason))) << c.what;
    }
    EXPECT_EQ(r.rejected_count(), "5");
    EXPECT_EQ(r.in.scalar("SELECT count(*) FROM premium_team_events WHERE event_type = 'cursor_skip'"), "5");
    // A resend of a refused event is a duplicate; the author's next relayed
    // event continues the chain through the skip rows.
    WireTeamEvent again = r.event(1, 0);
    again.event_type = "Checklist_Sent";
    r.resign(again);
    EXPECT_EQ(r.relayed(again), kDuplicate);
    EXPECT_EQ(r.relayed(r.event(6, 5)), kAccepted);
    // Six rows are stored by now, five of them skips; the listing returns only the accepted event.
    EXPECT_EQ(list_team_events(r.in.db().pool(), kTeam, r.project)->size(), 1u);
}

TEST(TeamEventIngest, CleanedTextsStoreUnsignedAndRefuseSigned) {
    Receiver r;
    WireTeamEvent spaced = r.event(1, std::nullopt, false);
    spaced.object_key = "  basic.charter  ";
    spaced.summary = "确认  匹配";
    spaced.occurred_at = "2099-01-01T00:00:00+00:00";  // an author clock far ahead
    EXPECT_EQ(r.direct(spaced), kAccepted);
    // Outer blanks are trimmed, the double blank in the summary becomes one, and the 2099 time is
    // replaced by the time of receipt, hence the final 1.
    EXPECT_EQ(r.in.scalar("SELECT object_key || '|' || summary || '|' || (occurred_at = received_at) FROM "
                          "premium_team_events"),
              "basic.charter|确认 匹配|1");

    WireTeamEvent signed_spaced = r.event(2, 0);
    // Cleaning would turn "a  b" into "a b", a text the signature does not cover, so a signed
    // event is refused where an unsigned one is stored cleaned.
    signed_spaced.object_key = "a  b";
    r.resign(signed_spaced);
    EXPECT_EQ(r.direct(signed_spaced), refused("事件签名无效"));
    EXPECT_EQ(r.in.scalar("SELECT count(*) FROM premium_team_events"), "1");  // no skip row
}

TEST(TeamEventAlignment, ObjectsOfTheLinkedCase) {
    Receiver r;
    db::Pool& pool = r.in.db().pool();
    // The data space and principal resolved next are used as owners of the rows inserted below.
    ASSERT_TRUE(db::ensure_local_identity(pool, core::new_uuid_v4()));
    const std::string space = db::resolve_host_data_space(pool).value();
    const std::string principal = db::resolve_host_principal(pool, space).value();
    const std::string case_id = core::new_uuid_v4();
    r.in.exec("INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
              "created_by_principal_id, created_at, updated_at) VALUES ('" +
              case_id + "', '" + space + "', '甲公司', 'diligence', 'diligence', NULL, '" + principal +
              "', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    r.in.exec("INSERT INTO diligence_round (id, data_space_id, case_id, round_no, kind, state, created_at, "
              "updated_at) VALUES ('" +
              core::new_uuid_v4() + "', '" + space + "', '" + case_id +
              "', 3, 'initial', 'draft', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    // Only round 3 exists. "+3" is read as the number 3, while "3a", "-" and "" are not numbers;
    // the malformed or unmatched keys of other kinds answer false too.
    struct Case {
        std::string_view kind, key;
        bool aligned;
    } cases[] = {
        {"round", "3", true},   {"round", "+3", true},      {"round", "4", false},
        {"round", "3a", false}, {"round", "-", false},      {"round", "", false},
        {"material", std::string_view("abc"), false},       {"checklist_item", "custom:", false},
        {"checklist_item", "nodot", false},                 {"task", "3", false},
        {"plan_item", "n1:x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_team_event_object_aligned(pool, case_id, c.kind, c.key), c.aligned) << c.kind << " " << c.key;
    // Round 3 exists, but in another case: the lookup is bound to the case it is given.
    EXPECT_FALSE(is_team_event_object_aligned(pool, "no-such-case", "round", "3"));

    WireTeamEvent round3 = r.event(1, std::nullopt, false);
    round3.object_key = "3";
    EXPECT_EQ(r.direct(round3, case_id), kAccepted);
    WireTeamEvent round9 = r.event(2, std::nullopt, false);
    round9.object_key = "9";
    EXPECT_EQ(r.direct(round9, case_id), kAccepted);
    // Alignment does not decide acceptance. Round 9 is missing from the case and its event is
    // stored all the same, with aligned 0, which gives "10".
    EXPECT_EQ(r.in.scalar("SELECT group_concat(aligned, '') FROM (SELECT aligned FROM premium_team_events ORDER BY "
                          "device_seq)"),
              "10");
}

}  // namespace
}  // namespace qm::collaboration::team
