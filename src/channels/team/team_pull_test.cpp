/*
 * Checks how team events move between computers by running puller and responder in one process,
 * each on its own database. The Team fixture writes signed events for the lawyer; its pull method
 * passes the puller's stored cursors to serve_team_events_pull and returns the batch for
 * ingestion. Results are read back from the event table and the rejection counter, so stored rows
 * alone link one exchange to the next. Other tests feed the puller handmade batches or call the
 * responder and the digests directly.
 */
#include "channels/team/team_pull.h"

#include <gtest/gtest.h>

#include "channels/team/team_crypto.h"
#include "channels/team/team_test_support.h"
#include "foundation/core/encoding.h"
#include "foundation/core/ids.h"

namespace qm::collaboration::team {
namespace {

using testing::Installation;

constexpr std::string_view kTeam = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";

// Naming only member and device leaves the key to its default initialiser, so each Device gets a
// fresh key pair; value() throws if generation fails.
struct Device {
    std::string member, device;
    IdentityKey key = generate_team_identity_key().value();
};

// Three members' computers of one team, each with its own database, all
// holding the same project.
struct Team {
    Device lawyer{"member-L", "device-L"}, first{"member-M1", "device-M1"}, second{"member-M2", "device-M2"};
    Installation l, m1, m2;
    TeamRosterKeys roster;
    std::string project = core::new_uuid_v4();

    Team() {
        roster.team_id = std::string(kTeam);
        for (const Device* d : {&lawyer, &first, &second})
            roster.members.push_back({d->member, {{d->device, core::hex_encode(key_view(d->key.public_key))}}});
        // Each installation gets the link row, because a responder without one answers 403 and
        // could serve nothing.
        for (Installation* in : {&l, &m1, &m2})
            in->exec(std::string("INSERT INTO premium_team_project_links (team_id, team_project_id, local_case_id, "
                                 "display_name, created_by_member_id, created_at) VALUES ('") +
                     std::string(kTeam) + "', '" + project + "', NULL, '甲公司尽调', 'member-L', 't')");
    }

    // L's own events 1..n, signed and chained, written at once.
    void author_events(int n) {
        // The events become visible together at the commit. A failed ASSERT in here leaves only
        // this helper, and the calling test goes on.
        auto txn = db::begin_immediate_transaction(l.db().pool());
        ASSERT_TRUE(txn);
        for (int seq = 1; seq <= n; ++seq) {
            // The last value is the chain link, the number of the event before: event 1 carries 0,
            // event 2 carries 1. The signature stays empty until the event is complete.
            WireTeamEvent e{project, lawyer.member, lawyer.device, seq, "checklist_sent", "round",
                            std::to_string(seq), "发送了第" + std::to_string(seq) + "轮清单",
                            "2026-03-01T08:00:00+00:00", std::nullopt, std::nullopt, seq - 1};
            e.signature_hex = sign_team_event(lawyer.key.pkcs8, kTeam, e).value();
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

    // `puller` asks `responder`; `fail_after` batches end the exchange early,
    // as a killed program would.
    int pull(Installation& puller, Installation& responder, const Device& responding_device,
             int fail_after = 1000) {
        int asked = 0;
        return pull_team_project_events(
            puller.db().pool(), roster, responding_device.device, TeamPullTarget{project, std::nullopt},
            std::chrono::steady_clock::now() + std::chrono::hours(1),
            [&](const std::vector<EventCursor>& after,
                std::chrono::milliseconds) -> std::expected<TeamEventsBatch, std::string> {
                // The ask is counted before it fails: with fail_after 1 the first is served and
                // the second returns an error. The default of 1000 is never reached, as a pull
                // ends after ten rounds at most.
                if (asked++ >= fail_after) return std::unexpected("peer gone");
                auto served =
                    serve_team_events_pull(responder.db().pool(), kTeam, responding_device.device, project, after);
                if (!served) return std::unexpected(std::move(served.error().text));
                return std::move(*served);
            });
    }

    // Gives rows, distinct numbers, lowest and highest number, so 200:200:1:200 means 1 to 200
    // without gap or duplicate. Rows of type cursor_skip are left out. With no rows min() is NULL,
    // which makes the whole concatenation NULL.
    static std::string span(Installation& in) {
        return in.scalar("SELECT count(*) || ':' || count(DISTINCT device_seq) || ':' || min(device_seq) || ':' || "
                         "max(device_seq) FROM premium_team_events WHERE event_type <> 'cursor_skip'")
            .value_or("");
    }
};

TEST(TeamEventPull, BatchesResumeFromTheStoredCursorsAfterAnInterruption) {
    Team t;
    // 450 events take three batches: 200, 200 and 50. The first exchange receives one of them and
    // then a failed ask, which still counts as a round, hence 2.
    t.author_events(450);
    // The first exchange ends after one batch (200 events).
    EXPECT_EQ(t.pull(t.m1, t.l, t.lawyer, 1), 2);
    EXPECT_EQ(Team::span(t.m1), "200:200:1:200");
    // The next exchange starts where the stored events end.
    EXPECT_EQ(t.pull(t.m1, t.l, t.lawyer), 2);
    EXPECT_EQ(Team::span(t.m1), "450:450:1:450");
    // Every event kept its signature, 64 bytes as 128 hex digits, and its chain link. M1 could not
    // relay the events without both.
    EXPECT_EQ(t.m1.scalar("SELECT count(*) FROM premium_team_events WHERE origin = 'remote' AND "
                          "length(signature_hex) = 128 AND prev_project_seq = device_seq - 1"),
              "450");
    // Nothing more to take: one round, nothing new.
    EXPECT_EQ(t.pull(t.m1, t.l, t.lawyer), 1);
    EXPECT_EQ(Team::span(t.m1), "450:450:1:450");
}

TEST(TeamEventPull, AMemberRelaysOnlySignedChainedEvents) {
    Team t;
    t.author_events(3);
    ASSERT_EQ(t.pull(t.m1, t.l, t.lawyer), 1);
    // An unsigned event of L held by M1 is not passed on by M1.
    t.m1.exec(std::string("INSERT INTO premium_team_events (team_id, team_project_id, member_id, device_id, "
                          "device_seq, event_type, object_kind, object_key, summary, occurred_at, received_at, "
                          "origin, aligned) VALUES ('") +
              std::string(kTeam) + "', '" + t.project +
              "', 'member-L', 'device-L', 4, 'checklist_sent', 'round', '4', 's', 't', 't', 'remote', 0)");
    // M1 answers as device-M1, so the events of device-L are foreign to it, and event 4, lacking
    // signature and chain link, is filtered out.
    auto served = serve_team_events_pull(t.m1.db().pool(), kTeam, t.first.device, t.project, {});
    ASSERT_TRUE(served) << served.error().text;
    EXPECT_EQ(served->events.size(), 3u);
    // Event 4 is still stored on M1 but must not set has_more, or a puller would keep asking for
    // an event that is not sent.
    EXPECT_FALSE(served->has_more);

    // L is gone; M2 takes L's events from M1.
    ASSERT_EQ(t.pull(t.m2, t.m1, t.first), 1);
    EXPECT_EQ(Team::span(t.m2), "3:3:1:3");

    // A summary changed on M1 after signing reaches M2 as a bad signature.
    t.m1.exec("UPDATE premium_team_events SET summary = '改过的摘要' WHERE device_seq = 4");
    // With event 3's signature and a chain link, event 4 passes M1's filter and is relayed. The
    // signature was made over other content, so M2 turns the event away and counts one rejection.
    t.m1.exec("UPDATE premium_team_events SET signature_hex = (SELECT signature_hex FROM premium_team_events WHERE "
              "device_seq = 3), prev_project_seq = 3 WHERE device_seq = 4");
    ASSERT_EQ(t.pull(t.m2, t.m1, t.first), 1);
    EXPECT_EQ(Team::span(t.m2), "3:3:1:3");
    EXPECT_EQ(t.m2.scalar("SELECT rejected_count FROM premium_team_rejected_counts"), "1");
    ASSERT_EQ(t.pull(t.m2, t.m1, t.first), 1);
    EXPECT_EQ(t.m2.scalar("SELECT rejected_count FROM premium_team_rejected_counts"), "1");  // once per run
}

TEST(TeamEventPull, TheResponderAnswersOnlyLinkedProjectsAndBoundsItsBatch) {
    Team t;
    const auto unlinked = serve_team_events_pull(t.l.db().pool(), kTeam, t.lawyer.device, core::new_uuid_v4(), {});
    ASSERT_FALSE(unlinked);
    EXPECT_EQ(unlinked.error().status, 403);
    EXPECT_EQ(unlinked.error().text, "未关联该团队项目");
    t.author_events(5);
    // The later cursor of a stream named twice wins.
    auto served = serve_team_events_pull(t.l.db().pool(), kTeam, t.lawyer.device, t.project,
                                         {{"member-L", "device-L", 4}, {"member-L", "device-L", 2}});
    ASSERT_TRUE(served);
    // The cursor at 2 leaves events 3, 4 and 5 to send. Had the cursor at 4 won, only event 5
    // would come.
    ASSERT_EQ(served->events.size(), 3u);
    EXPECT_EQ(served->events.front().device_seq, 3);

    auto cursors = load_team_event_cursors(t.l.db().pool(), kTeam, t.project);
    ASSERT_TRUE(cursors);
    ASSERT_EQ(cursors->size(), 1u);
    EXPECT_EQ(cursors->front(), (EventCursor{"member-L", "device-L", 5}));
    EXPECT_EQ(events_pull_digest(t.project, *cursors), t.project + "\nmember-L:device-L:5");
    EXPECT_EQ(events_pull_digest(t.project, {}), t.project);
}

TEST(TeamEventPull, BatchesStayWithinTheByteBound) {
    Team t;
    t.author_events(200);
    // Events of the longest shape: about 1.5 KB each, so 200 exceed 256 KiB.
    const std::string device(128, 'd');
    // 200 rows are within the count limit, so only the byte bound can cut the batch. Each Chinese
    // character takes three UTF-8 bytes, making the key 480 bytes and the summary 360. The
    // unsigned rows are still served because they now carry the responder's own device id.
    t.l.exec("UPDATE premium_team_events SET member_id = '" + std::string(128, 'm') + "', device_id = '" + device +
             "', object_key = replace(printf('%0160d', 0), '0', '键'), summary = replace(printf('%0120d', 0), '0', "
             "'摘'), signature_hex = NULL, prev_project_seq = NULL");
    auto served = serve_team_events_pull(t.l.db().pool(), kTeam, device, t.project, {});
    ASSERT_TRUE(served) << served.error().text;
    EXPECT_LT(served->events.size(), 200u);
    EXPECT_GT(served->events.size(), 100u);
    EXPECT_TRUE(served->has_more);
    std::string array = "[";
    for (const auto& e : served->events) array += (array.size() > 1 ? "," : "") + write_wire_team_event(e);
    array += "]";
    EXPECT_LE(array.size(), kTeamSyncReplyMaxBytes);
    served->events.push_back(served->events.back());
    std::string longer = array;
    // One more event must break the bound, which shows that the batch was filled as far as
    // possible. The copy is as long as the event really next in line, since both numbers have
    // three digits.
    longer.insert(longer.size() - 1, "," + write_wire_team_event(served->events.back()));
    EXPECT_GT(longer.size(), kTeamSyncReplyMaxBytes);
}

TEST(TeamEventPull, AnOversizedBatchIsRefusedAndCounted) {
    Team t;
    TeamEventsBatch big;
    for (int i = 1; i <= 201; ++i)
        big.events.push_back({t.project, "member-L", "device-L", i, "checklist_sent", "round", "1", "s",
                              "2026-03-01T08:00:00+00:00", std::nullopt, std::nullopt, std::nullopt});
    int asked = 0;
    pull_team_project_events(t.m1.db().pool(), t.roster, t.lawyer.device, TeamPullTarget{t.project, std::nullopt},
                             std::chrono::steady_clock::now() + std::chrono::hours(1),
                             [&](const std::vector<EventCursor>&, std::chrono::milliseconds)
                                 -> std::expected<TeamEventsBatch, std::string> {
                                 ++asked;
                                 return big;
                             });
    EXPECT_EQ(asked, 1);
    // The batch is refused whole: not even its first 200 events are stored, and it counts as one
    // rejection, not 201.
    EXPECT_EQ(t.m1.scalar("SELECT count(*) FROM premium_team_events"), "0");
    EXPECT_EQ(t.m1.scalar("SELECT rejected_count FROM premium_team_rejected_counts"), "1");
}

TEST(TeamEventPull, APastDeadlineAsksNothingAndEventsOfAnotherProjectAreCounted) {
    Team t;
    int asked = 0;
    auto ask = [&](const std::vector<EventCursor>&, std::chrono::milliseconds)
        -> std::expected<TeamEventsBatch, std::string> {
        ++asked;
        TeamEventsBatch b;
        b.events.push_back({core::new_uuid_v4(), "member-L", "device-L", 1, "checklist_sent", "round", "1", "s",
                            "2026-03-01T08:00:00+00:00", std::nullopt, std::nullopt, std::nullopt});
        return b;
    };
    // The deadline is reached by the time the pull looks at the clock, as steady_clock never runs
    // backwards, so no round starts.
    EXPECT_EQ(pull_team_project_events(t.m1.db().pool(), t.roster, t.lawyer.device,
                                       TeamPullTarget{t.project, std::nullopt}, std::chrono::steady_clock::now(), ask),
              0);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(pull_team_project_events(t.m1.db().pool(), t.roster, t.lawyer.device,
                                       TeamPullTarget{t.project, std::nullopt},
                                       std::chrono::steady_clock::now() + std::chrono::hours(1), ask),
              1);
    EXPECT_EQ(t.m1.scalar("SELECT count(*) FROM premium_team_events"), "0");
    EXPECT_EQ(t.m1.scalar("SELECT rejected_count FROM premium_team_rejected_counts"), "1");
}

TEST(TeamEventPull, BatchDigestSortsKeys) {
    // Byte order puts deviceId before deviceSeq and objectKey before objectKind. An empty optional
    // is left out, not written as null, while a prevProjectSeq of 0 is a value and stays. Signer
    // and verifier must arrive at identical bytes.
    WireTeamEvent e{"p", "m", "d", 1, "t", "k", "o", "s", "at", std::string("ab"), std::nullopt, 0};
    EXPECT_EQ(events_batch_digest({e}, false),
              R"({"events":[{"deviceId":"d","deviceSeq":1,"eventType":"t","memberId":"m","objectKey":"o",)"
              R"("objectKind":"k","occurredAt":"at","prevProjectSeq":0,"signatureHex":"ab","summary":"s",)"
              R"("teamProjectId":"p"}],"hasMore":false})");
}

}  // namespace
}  // namespace qm::collaboration::team
