/*
 * Puts a freshly shared team project through the review gate and compares what is left in the
 * database with expected rows. ReviewedProject builds the project with the real sharing commands;
 * the tests then write events to the log and apply them, run the owner's commands, or pass in
 * signed events as they would arrive from another device. Review row, mode row and marked log
 * events are read back as short strings, so one comparison covers verdict, owner version and
 * source event. The arrival-order tests build a new project for each permutation, because rows
 * left by one order would hide a difference in the next. An event has to be in the log before a
 * replay can find it, and its owner version has to be recorded before it counts.
 */
#include "channels/team/team_reviews.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "channels/team/team_artifact_commands.h"
#include "channels/team/team_artifact_test_support.h"
#include "channels/team/team_ingest.h"
#include "channels/team/team_project_replay.h"
#include "channels/team/team_projects.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"

namespace qm::collaboration::team {
namespace {

using namespace testing::artifacts;

// L's case "case-1" shared with the team (L owns it under owner version 1),
// one document of it shared as an artifact with one version.
struct ReviewedProject {
    Publisher p;
    Author m1{"member-M1", "device-M1"};
    std::string team_project_id;
    std::string artifact;
    // Hash of the same text the constructor stores as current_body, which is how it names the one
    // shared version. If the two texts drift apart, reviews under this hash find no version and
    // the review row stays missing.
    std::string sha = core::sha256_hex("第一版正文");
    std::string team = std::string(kTeam);

    // The order of the steps matters: the document is inserted before it can be shared, and the
    // project is shared before its artifact. The checks are EXPECT because gtest's ASSERT macros
    // return from the function, which a constructor does not allow. After a failed step the ids
    // stay empty, so later failures in the same test are usually just its consequence.
    ReviewedProject() {
        p.store_roster({&p.me, &m1});
        const std::string space = core::new_uuid_v4(), workspace = core::new_uuid_v4(), doc = core::new_uuid_v4();
        p.in.exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space +
                  "', 'personal', '2026-01-01T00:00:00+00:00')");
        p.in.exec("INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
                  core::new_uuid_v4() + "', '" + space + "', 'local_user', '" + core::new_uuid_v4() + "', 't')");
        p.in.exec("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, created_at, "
                  "updated_at) VALUES ('" + workspace + "', '" + space +
                  "', 'case', 'case-1', '工作区', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
        p.in.exec("INSERT INTO workbench_documents (id, data_space_id, workspace_id, title, current_version, "
                  "current_body, created_at, updated_at) VALUES ('" + doc + "', '" + space + "', '" + workspace +
                  "', '尽调报告', 1, '第一版正文', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
        auto shared = share_team_project(p.pool(), "case-1", "甲公司尽调");
        // The streamed part is evaluated only when the check fails, so error() is not read from a
        // result that holds a value.
        EXPECT_TRUE(shared) << shared.error();
        team_project_id = shared.value_or(TeamProjectLinkRow{}).team_project_id;
        auto on = set_team_artifact_sharing(p.in.db(), "case-1", doc, true);
        EXPECT_TRUE(on) << (on ? "" : on.error());
        artifact = on ? on->team_artifact_id : "";
    }
    std::string q(const std::string& sql) { return p.q(sql); }
    // A received event in the log, not applied yet.
    void log_event(const std::string& member, const std::string& device, std::int64_t seq, const std::string& type,
                   const std::string& key) {
        // The event goes in with aligned = 1, so a 0 read back later was written by the code under
        // test. The kind is 'artifact' for mode and hand-over events too; apply() passes only type
        // and key. Values are pasted into the SQL unescaped, so they must not contain a single
        // quote.
        p.in.exec("INSERT INTO premium_team_events (team_id, team_project_id, member_id, device_id, device_seq, "
                  "event_type, object_kind, object_key, summary, occurred_at, received_at, origin, aligned) VALUES ('" +
                  team + "', '" + team_project_id + "', '" + member + "', '" + device + "', " + std::to_string(seq) +
                  ", '" + type + "', 'artifact', '" + key + "', '复核', '2026-03-01T08:00:00+00:00', "
                  "'2026-03-01T08:00:00+00:00', 'remote', 1)");
    }
    // Applies the event from its arguments alone and writes nothing to the log itself. A test that
    // also wants a mark or a later replay has to call log_event with the same values first.
    std::expected<void, std::string> apply(const std::string& member, const std::string& device, std::int64_t seq,
                                           const std::string& type, const std::string& key) {
        auto conn = p.pool().acquire();
        if (!conn) return std::unexpected(conn.error().text());
        return apply_team_review_event(**conn, team, member, device, seq, team_project_id, type, key);
    }
    // Goes through the overload that takes the pool, so the replay runs on a connection of its own
    // choosing and sees what the other helpers have stored.
    std::expected<void, std::string> replay() { return replay_team_review_events(p.pool(), team, team_project_id); }
    // Owner version `seq` held by `member`.
    void hand_over(std::int64_t seq, const std::string& member) {
        // Writes the owner version directly, without a hand-over event in the log and without
        // setting off a replay. Reviews waiting for this version therefore stay without effect
        // until the test calls replay(). The source is the fixed pair device-L and 90, whoever the
        // new owner is.
        p.in.exec("INSERT INTO premium_team_project_owner_versions (team_id, team_project_id, owner_seq, "
                  "owner_member_id, from_member_id, source_device_id, source_device_seq, recorded_at) VALUES ('" +
                  team + "', '" + team_project_id + "', " + std::to_string(seq) + ", '" + member +
                  "', 'member-L', 'device-L', 90, '2026-03-01T00:00:00+00:00')");
    }
    // Gives state, owner version, device and device number, as in "approved:1:device-L:3"; the
    // tests expect "NULL" when there is no row. The query has no WHERE clause, so it suits only
    // tests that leave at most one reviewed version.
    std::string review() {
        return q("SELECT state || ':' || owner_seq || ':' || source_device_id || ':' || source_device_seq FROM "
                 "premium_team_artifact_reviews");
    }
    // Same form as review(), for the mode. A project whose mode nobody has set yet reads
    // "self:1:seed:1", the row that sharing leaves behind.
    std::string mode_row() {
        return q("SELECT review_mode || ':' || owner_seq || ':' || source_device_id || ':' || source_device_seq FROM "
                 "premium_team_project_review_modes");
    }
    // Lists the log events that lost against another decision, as in "device-L#3". The pattern
    // covers both artifact_review_* and project_review_mode_set but leaves hand-over events out.
    // The inner query sorts, so the text does not depend on insertion order, and with no marked
    // event group_concat yields NULL, which the tests expect as "NULL".
    std::string unaligned() {
        return q("SELECT group_concat(device_id || '#' || device_seq, ',') FROM (SELECT device_id, device_seq FROM "
                 "premium_team_events WHERE aligned = 0 AND event_type LIKE '%review%' ORDER BY device_id, device_seq)");
    }
    std::expected<std::string, std::string> gate() {
        auto conn = p.pool().acquire();
        if (!conn) return std::unexpected(conn.error().text());
        auto open = check_artifact_adopt_gate(**conn, team, team_project_id, artifact, sha);
        if (!open) return std::unexpected(open.error());
        return std::string("open");
    }
};

// A success turns into an empty string, so a call that should have been refused but went through
// fails the comparison with the expected refusal text instead of reading a missing error.
template <class T>
std::string err(const std::expected<T, std::string>& r) {
    return r ? std::string() : r.error();
}

// Builds the key that ties a subject to the owner version it was decided under, the form other
// tests write out by hand as "peer|os=1".
std::string key_of(const std::string& subject, std::int64_t owner_seq) { return owner_sequenced_key(subject, owner_seq); }

TEST(TeamReviewGate, TheModeAndTheReviewDecide) {
    struct Case {
        std::optional<std::string> mode;
        std::optional<std::string> state;
        bool open;
    };
    // Only "peer" closes the gate, and then both a missing review and a rejected one refuse. Under
    // "self" even a rejected version passes. An unknown word such as "strict" also leaves the gate
    // open, which matters because mode events can store such a word.
    const Case cases[] = {
        {std::nullopt, std::nullopt, true}, {"self", std::nullopt, true}, {"self", "rejected", true},
        {"peer", std::nullopt, false},      {"peer", "rejected", false},  {"peer", "approved", true},
        {"strict", std::nullopt, true},
    };
    for (const Case& c : cases) {
        ReviewedProject r;
        // Sharing the project has already left a mode row. It is removed so that the case without
        // a mode really has no row, and so that the insert below does not meet an existing one.
        r.p.in.exec("DELETE FROM premium_team_project_review_modes");
        if (c.mode)
            r.p.in.exec("INSERT INTO premium_team_project_review_modes (team_id, team_project_id, review_mode, "
                        "owner_seq, set_by_member_id, source_device_id, source_device_seq, updated_at) VALUES ('" +
                        r.team + "', '" + r.team_project_id + "', '" + *c.mode + "', 1, 'member-L', 'device-L', 1, 't')");
        if (c.state)
            r.p.in.exec("INSERT INTO premium_team_artifact_reviews (team_id, team_project_id, team_artifact_id, "
                        "version_sha256, state, reviewer_member_id, reviewed_at, owner_seq, source_device_id, "
                        "source_device_seq) VALUES ('" + r.team + "', '" + r.team_project_id + "', '" + r.artifact +
                        "', '" + r.sha + "', '" + *c.state + "', 'member-L', 't', 1, 'device-L', 1)");
        auto g = r.gate();
        const std::string label = c.mode.value_or("<none>") + "/" + c.state.value_or("<none>");
        if (c.open) {
            EXPECT_TRUE(g) << label << ": " << g.error();
        } else {
            EXPECT_EQ(err(g), "这一版还没经项目负责人复核") << label;
        }
    }
}

TEST(TeamReviewGate, SeedingKeepsAnExistingMode) {
    ReviewedProject r;
    auto conn = r.p.pool().acquire();
    ASSERT_TRUE(conn);
    // Replaces the seeded row with a real decision from device-L number 7. The seeding that
    // follows must leave all of it alone; if it overwrote the row, the mode would fall back to
    // "self" and the link to the event would be lost.
    ASSERT_TRUE(upsert_project_review_mode(**conn, r.team, r.team_project_id, "peer", 1, "member-L", "device-L", 7, "t"));
    ASSERT_TRUE(seed_project_review_mode(**conn, r.team, r.team_project_id, "member-L", "t2"));
    EXPECT_EQ(r.mode_row(), "peer:1:device-L:7");
    EXPECT_EQ(load_project_review_mode(**conn, r.team, r.team_project_id).value_or(""), "peer");
}

TEST(TeamReviewOrder, DecisionsCompareByOwnerVersionThenDeviceThenNumber) {
    struct Case {
        ReviewDecisionOrder a, b;
        bool a_first;
    };
    // Each case lets a later criterion point the other way where it can. In the first, owner
    // version 2 wins although device "z" and number 1 are weaker than "a" and 9; in the second,
    // device "a" wins although its number 1 is below 9. In the last, the byte 0xC3 is 195 and
    // sorts after 'z' at 122; compared as signed char it would be -61 and sort first, and
    // installations could disagree on the winner.
    const Case cases[] = {
        {{2, "z", 1}, {1, "a", 9}, true},
        {{1, "a", 1}, {1, "b", 9}, true},
        {{1, "ab", 1}, {1, "a", 1}, false},  // a prefix sorts first
        {{1, "a", 5}, {1, "a", 4}, true},
        {{1, "\xC3\xA9", 1}, {1, "z", 1}, false},  // bytes compare unsigned
    };
    for (const Case& c : cases) {
        EXPECT_EQ(review_decision_precedes(c.a, c.b), c.a_first) << c.a.device_id << " vs " << c.b.device_id;
        // Where a comes first, the swapped call has to say no. If both directions said yes, the
        // row would depend on which event arrived last.
        EXPECT_FALSE(review_decision_precedes(c.b, c.a) && c.a_first);
    }
}

// The same review events end in the same row and the same marks in every
// order of arrival; applying again changes nothing.
TEST(TeamReviewEvents, EveryArrivalOrderEndsTheSame) {
    // owner_seq is the number written into the event's key, not the version the member really
    // holds. The two differ on purpose in the last case, where member-L signs under 2 after
    // member-M1 has taken that number.
    struct Event {
        std::string member, device;
        std::int64_t seq;
        std::string type;
        std::int64_t owner_seq;
    };
    struct Case {
        std::string name;
        bool hand_to_m1;
        std::vector<Event> events;
        std::string review, unaligned;
    };
    const std::string A = "artifact_review_approved", R = "artifact_review_rejected";
    // In the first case "device-L" is a prefix of "device-L2" and sorts first, so number 3 beats
    // number 4 and device-L2#4 gets the mark. Within one device the later number wins, so 5 beats
    // 3. An event of a member who did not hold the named owner version is ignored without a mark,
    // because it never was a competing decision: that gives "NULL" for member-M1 under 1 and for
    // member-L under 2.
    const std::vector<Case> cases = {
        {"two devices of the owner approve", false,
         {{"member-L", "device-L2", 4, A, 1}, {"member-L", "device-L", 3, A, 1}},
         "approved:1:device-L:3", "device-L2#4"},
        {"one device approves, later rejects", false,
         {{"member-L", "device-L", 3, A, 1}, {"member-L", "device-L", 5, R, 1}},
         "rejected:1:device-L:5", "device-L#3"},
        {"the next owner rejects what the first approved", true,
         {{"member-L", "device-L", 3, A, 1}, {"member-M1", "device-M1", 2, R, 2}},
         "rejected:2:device-M1:2", "device-L#3"},
        {"a member who was not the owner", false, {{"member-M1", "device-M1", 2, A, 1}}, "NULL", "NULL"},
        {"the old owner after the transfer still counts under its number", true,
         {{"member-L", "device-L", 3, A, 1}, {"member-L", "device-L", 4, R, 2}},
         "approved:1:device-L:3", "NULL"},
    };
    for (const Case& c : cases) {
        std::vector<std::size_t> order(c.events.size());
        // next_permutation visits all orders only when it starts from the sorted one, hence the
        // ascending indexes. It works on indexes because Event has no ordering.
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        do {
            ReviewedProject r;
            // The owner version is recorded before the first event, so only the order of the
            // reviews varies here. Events that arrive ahead of their owner version are covered by
            // ModeEventsFollowTheOwnerVersions.
            if (c.hand_to_m1) r.hand_over(2, "member-M1");
            for (std::size_t i : order) {
                const Event& e = c.events[i];
                // The log comes first: the mark for a losing decision is set on its log row, so
                // the event must be stored by the time it is applied.
                r.log_event(e.member, e.device, e.seq, e.type, key_of(r.sha, e.owner_seq));
                auto applied = r.apply(e.member, e.device, e.seq, e.type, key_of(r.sha, e.owner_seq));
                ASSERT_TRUE(applied) << c.name << ": " << applied.error();
            }
            EXPECT_EQ(r.review(), c.review) << c.name << " order " << order[0];
            EXPECT_EQ(r.unaligned(), c.unaligned) << c.name << " order " << order[0];
            // The review string leaves out the time, so a replay that rewrote the row with a new
            // time would go unnoticed there. Comparing reviewed_at closes that gap.
            const std::string before = r.q("SELECT reviewed_at FROM premium_team_artifact_reviews");
            ASSERT_TRUE(r.replay());
            EXPECT_EQ(r.review(), c.review) << c.name << " after a replay";
            EXPECT_EQ(r.q("SELECT reviewed_at FROM premium_team_artifact_reviews"), before) << c.name;
            // A review from an event holds no note.
            EXPECT_EQ(r.q("SELECT count(*) FROM premium_team_artifact_reviews WHERE note IS NOT NULL"), "0");
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

// L handed the project to M1 from one device and to M2 from another; the
// device first by id (M2's hand-over) wins. Whatever came first here, only
// the winner's review under that number counts.
TEST(TeamReviewEvents, AfterTwoHandOversOfOneNumberTheWinnersReviewCounts) {
    const std::string A = "artifact_review_approved", R = "artifact_review_rejected";
    const std::string T = "project_owner_transferred";
    // For a hand-over, subject is the new owner. Reviews leave it empty, because their subject is
    // the version hash, which comes from a project built only inside the loop.
    struct Event {
        std::string member, device, type, subject;
        std::int64_t seq, owner_seq;
    };
    // Five events give 120 orders. Take 0, 2, 3, 1, 4: member-M1 becomes owner 2 and its approval
    // stands, member-M2's rejection is ignored because it is not the owner, then device-K's
    // hand-over makes member-M2 the owner. At that point the approval has to go and the ignored
    // rejection has to count. The last event, made under version 1, must not override it.
    const std::vector<Event> events = {
        {"member-L", "device-N", T, "member-M1", 1, 2},  // loses: "device-K" sorts first
        {"member-L", "device-K", T, "member-M2", 1, 2},
        {"member-M1", "device-M1", A, "", 2, 2},
        {"member-M2", "device-M2", R, "", 2, 2},
        {"member-L", "device-K", A, "", 3, 1},  // overridden by the owner at 2
    };
    std::vector<std::size_t> order(events.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    do {
        std::string names;
        for (std::size_t i : order) names += std::to_string(i);
        ReviewedProject r;
        for (std::size_t i : order) {
            const Event& e = events[i];
            const std::string key = key_of(e.type == T ? e.subject : r.sha, e.owner_seq);
            r.log_event(e.member, e.device, e.seq, e.type, key);
            // Reviews and hand-overs take different ways in. The review code leaves hand-over
            // events alone, so sending one through apply() would never record the owner version.
            if (e.type != T) {
                ASSERT_TRUE(r.apply(e.member, e.device, e.seq, e.type, key)) << names;
                continue;
            }
            auto conn = r.p.pool().acquire();
            ASSERT_TRUE(conn);
            // Read again for each hand-over, so that the call works with the project as the
            // earlier events have left it and not with a copy from before them.
            auto project = load_team_project(**conn, r.team, r.team_project_id);
            ASSERT_TRUE(project && *project);
            auto applied = apply_owner_transfer_event(**conn, r.team, **project,
                                                      {e.member, e.device, e.seq, e.subject, e.owner_seq});
            ASSERT_TRUE(applied) << names << ": " << applied.error();
        }
        // No replay is called before this check. Taking back the loser's review and counting the
        // winner's has to happen while the events themselves are applied.
        EXPECT_EQ(r.review(), "rejected:2:device-M2:2") << "order " << names;
        EXPECT_EQ(r.q("SELECT owner_member_id FROM premium_team_project_owner_versions WHERE owner_seq = 2"),
                  "member-M2")
            << "order " << names;
    } while (std::next_permutation(order.begin(), order.end()));
}

// The same two hand-overs; the losing new owner (M1) switched the mode. In
// every order of arrival the mode ends as the winning chain has it: the
// winner's own setting, else the one in force before the number was taken.
TEST(TeamReviewEvents, AfterTwoHandOversOfOneNumberTheLosersModeIsTakenBack) {
    const std::string M = "project_review_mode_set", T = "project_owner_transferred";
    struct Event {
        std::string member, device, type, subject;
        std::int64_t seq, owner_seq;
    };
    struct Case {
        std::string name;
        std::optional<std::string> earlier;  // L's mode under number 1, before the hand-overs
        std::vector<Event> events;
        std::string mode_row;
    };
    // Both hand-overs claim owner version 2 with device number 1, so only the device id decides:
    // "device-K" sorts before "device-N".
    const Event loser{"member-L", "device-N", T, "member-M1", 1, 2};
    const Event winner{"member-L", "device-K", T, "member-M2", 1, 2};
    const Event losers_mode{"member-M1", "device-M1", M, "self", 2, 2};
    // The expected row shows where the mode comes from. With an earlier "peer" under version 1 the
    // row goes back to that event, peer:1:device-K:3; without one it goes back to the seeded
    // self:1:seed:1. If the winner set a mode under 2, that one stands. The last case has two
    // settings by the loser, numbers 2 and 3, and undoing only the newer would leave "self" from
    // number 2 in force.
    const std::vector<Case> cases = {
        {"L's mode comes back", "peer", {loser, winner, losers_mode}, "peer:1:device-K:3"},
        {"the initial mode comes back", std::nullopt, {loser, winner, {"member-M1", "device-M1", M, "peer", 2, 2}},
         "self:1:seed:1"},
        {"the winner's own mode stands", "peer",
         {loser, winner, losers_mode, {"member-M2", "device-M2", M, "strict", 2, 2}}, "strict:2:device-M2:2"},
        {"the loser's two settings both go", "peer",
         {loser, winner, losers_mode, {"member-M1", "device-M1", M, "strict", 3, 2}}, "peer:1:device-K:3"},
    };
    for (const Case& c : cases) {
        std::vector<std::size_t> order(c.events.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        do {
            std::string names;
            for (std::size_t i : order) names += std::to_string(i);
            ReviewedProject r;
            // The earlier mode is stored before the permuted part, so it is in place in each
            // order. It is logged as well as applied, because once the loser's mode has replaced
            // it in the row, the log still holds it.
            if (c.earlier) {
                const std::string key = key_of(*c.earlier, 1);
                r.log_event("member-L", "device-K", 3, M, key);
                ASSERT_TRUE(r.apply("member-L", "device-K", 3, M, key));
            }
            for (std::size_t i : order) {
                const Event& e = c.events[i];
                const std::string key = key_of(e.subject, e.owner_seq);
                r.log_event(e.member, e.device, e.seq, e.type, key);
                if (e.type != T) {
                    auto applied = r.apply(e.member, e.device, e.seq, e.type, key);
                    ASSERT_TRUE(applied) << c.name << " " << names << ": " << applied.error();
                    continue;
                }
                auto conn = r.p.pool().acquire();
                ASSERT_TRUE(conn);
                auto project = load_team_project(**conn, r.team, r.team_project_id);
                ASSERT_TRUE(project && *project);
                auto applied = apply_owner_transfer_event(**conn, r.team, **project,
                                                          {e.member, e.device, e.seq, e.subject, e.owner_seq});
                ASSERT_TRUE(applied) << c.name << " " << names << ": " << applied.error();
            }
            EXPECT_EQ(r.mode_row(), c.mode_row) << c.name << ", order " << names;
            // The loser's mode events were logged like the others, so a replay meets them again.
            // It must judge them by the owner now recorded for version 2 and not bring the mode
            // back.
            ASSERT_TRUE(r.replay());
            EXPECT_EQ(r.mode_row(), c.mode_row) << c.name << ", order " << names << ", after a replay";
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

TEST(TeamReviewEvents, KeysThatNameNoVersionAreSkipped) {
    const std::string A = "artifact_review_approved";
    ReviewedProject r;
    struct Case {
        std::string key;
        std::string review;
    };
    // The second key is a well-formed hash of a version that does not exist, the third has a valid
    // owner number but no hash, and the first is a hash spoiled by an ending that is not a number.
    // None of them is an error: apply succeeds and writes no row, so one odd event cannot stop the
    // others.
    const Case cases[] = {
        {r.sha + "|os=x", "NULL"},                        // stays in the subject: no fingerprint
        {std::string(64, 'b'), "NULL"},                   // no such version here
        {"not-a-fingerprint|os=1", "NULL"},
        {r.sha, "approved:1:device-L:3"},                 // a bare fingerprint counts under version 1
    };
    for (const Case& c : cases) {
        // Cleared so that each case shows only its own effect. The event itself is not logged
        // here; the row is written from the arguments of apply().
        r.p.in.exec("DELETE FROM premium_team_artifact_reviews");
        ASSERT_TRUE(r.apply("member-L", "device-L", 3, A, c.key));
        EXPECT_EQ(r.review(), c.review) << c.key;
    }
    // Other event types pass untouched.
    ASSERT_TRUE(r.apply("member-L", "device-L", 9, "task_created", r.sha));
    // The accepted case above has left a row with number 3. Asking for number 9 shows whether this
    // event wrote anything, without being misled by that row.
    EXPECT_EQ(r.q("SELECT count(*) FROM premium_team_artifact_reviews WHERE source_device_seq = 9"), "0");
}

TEST(TeamReviewEvents, AReviewBeforeItsVersionTakesEffectWhenTheVersionArrives) {
    ReviewedProject r;
    const std::string body = "M1 的修改稿";
    const std::string sha = core::sha256_hex(body);
    // The hash belongs to a version this project does not hold yet. Applying the event succeeds
    // without a row, and the log entry is what lets the review be found later.
    r.log_event("member-L", "device-L", 7, "artifact_review_approved", key_of(sha, 1));
    ASSERT_TRUE(r.apply("member-L", "device-L", 7, "artifact_review_approved", key_of(sha, 1)));
    EXPECT_EQ(r.review(), "NULL");

    TeamRoster roster = roster_of({&r.p.me, &r.m1});
    // The header is pointed at the fixture's project and artifact. Without these two ids the
    // version would not belong to the project in which the review is waiting.
    const ArtifactVersionHeader h = r.m1.header(body, 1, 0, [&](ArtifactVersionHeader& x) {
        x.team_project_id = r.team_project_id;
        x.team_artifact_id = r.artifact;
    });
    auto stored = ingest_remote_artifact_version(r.p.pool(), roster, r.m1.device_id, h, std::nullopt);
    ASSERT_TRUE(stored) << stored.error();
    ASSERT_EQ(*stored, ArtifactIngestOutcome::stored);
    // The test calls neither apply nor replay after the version arrives, so storing the version
    // must itself bring in the waiting review.
    EXPECT_EQ(r.review(), "approved:1:device-L:7");
}

TEST(TeamReviewEvents, ModeEventsFollowTheOwnerVersions) {
    const std::string M = "project_review_mode_set";
    struct Case {
        std::string name;
        std::int64_t current_owner_seq;
        std::string member, key;
        std::string row, unaligned;
    };
    // Three outcomes are kept apart. An event signed under an older version by its rightful owner
    // is a decision that lost, so device-X#5 is marked. One by a member who did not hold the
    // version is ignored unmarked. One naming a version not recorded yet is left unmarked too, so
    // that it can still apply later. Upper case makes "Peer" invalid, while an unknown lower-case
    // word such as "strict" is stored as it came.
    const std::vector<Case> cases = {
        {"a padded word is trimmed", 1, "member-L", "peer |os=1", "peer:1:device-X:5", "NULL"},
        {"a word outside a-z is skipped", 1, "member-L", "Peer|os=1", "self:1:seed:1", "NULL"},
        {"a peer's other word is kept", 1, "member-L", "strict|os=1", "strict:1:device-X:5", "NULL"},
        {"not the owner", 1, "member-M1", "peer|os=1", "self:1:seed:1", "NULL"},
        {"made under a superseded owner", 2, "member-L", "peer|os=1", "self:1:seed:1", "device-X#5"},
        {"the new owner replaces the old row unmarked", 2, "member-M1", "peer|os=2", "peer:2:device-X:5", "NULL"},
        {"a later owner version waits", 1, "member-M1", "peer|os=2", "self:1:seed:1", "NULL"},
    };
    for (const Case& c : cases) {
        ReviewedProject r;
        if (c.current_owner_seq >= 2) r.hand_over(2, "member-M1");
        r.log_event(c.member, "device-X", 5, M, c.key);
        ASSERT_TRUE(r.apply(c.member, "device-X", 5, M, c.key)) << c.name;
        EXPECT_EQ(r.mode_row(), c.row) << c.name;
        EXPECT_EQ(r.unaligned(), c.unaligned) << c.name;
    }
    // The waiting event applies once its owner version is here.
    ReviewedProject r;
    r.log_event("member-M1", "device-M1", 5, M, "peer|os=2");
    ASSERT_TRUE(r.apply("member-M1", "device-M1", 5, M, "peer|os=2"));
    r.hand_over(2, "member-M1");
    // hand_over only inserts the owner row, so the waiting event needs this replay, which finds it
    // in the log.
    ASSERT_TRUE(r.replay());
    EXPECT_EQ(r.mode_row(), "peer:2:device-M1:5");
}

TEST(TeamReviewEvents, TwoModeEventsOfOneDeviceLeaveTheLaterInEitherOrder) {
    const std::string M = "project_review_mode_set";
    // With later_first the calls are 4, 3, 4: number 3 meets a row it cannot beat and is marked,
    // and the repeated 4 must change nothing. Otherwise the calls are 3, 4, and 3 is marked when 4
    // replaces it.
    for (bool later_first : {false, true}) {
        ReviewedProject r;
        r.log_event("member-L", "device-L", 3, M, "peer|os=1");
        r.log_event("member-L", "device-L", 4, M, "self|os=1");
        if (later_first) {
            ASSERT_TRUE(r.apply("member-L", "device-L", 4, M, "self|os=1"));
        }
        ASSERT_TRUE(r.apply("member-L", "device-L", 3, M, "peer|os=1"));
        ASSERT_TRUE(r.apply("member-L", "device-L", 4, M, "self|os=1"));
        EXPECT_EQ(r.mode_row(), "self:1:device-L:4") << later_first;
        EXPECT_EQ(r.unaligned(), "device-L#3") << later_first;
    }
}

// --- commands ---

TEST(TeamReviewCommand, TheOwnerApprovesOrSendsBack) {
    struct Case {
        bool approve;
        std::optional<std::string> note;
        std::string state, type, summary;
        std::optional<std::string> stored_note;
    };
    // Notes are trimmed, a blank one is stored as none, and 300 characters are cut to 200 instead
    // of being refused.
    const Case cases[] = {
        {true, "  核对无误  ", "approved", "artifact_review_approved", "项目负责人通过了这一版", "核对无误"},
        {false, "   ", "rejected", "artifact_review_rejected", "项目负责人退回了这一版", std::nullopt},
        {false, std::string(300, 'x'), "rejected", "artifact_review_rejected", "项目负责人退回了这一版",
         std::string(200, 'x')},
    };
    for (const Case& c : cases) {
        ReviewedProject r;
        std::string upper = r.sha;
        // An upper-case hash must be accepted and come back in lower case, since a row stored
        // under another spelling would not match the version. The lambda takes unsigned char
        // because toupper is undefined for negative values.
        std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
        auto view = review_team_artifact_version(r.p.in.db(), {"case-1", r.artifact, upper, c.approve, c.note});
        ASSERT_TRUE(view) << view.error();
        EXPECT_EQ(view->version_sha256, r.sha);
        EXPECT_EQ(view->state, c.state);
        EXPECT_EQ(view->note, c.stored_note);
        // The project is still in mode "self": the owner may review before the gate is switched
        // on, and the verdict then already counts when it is.
        EXPECT_EQ(view->review_mode, "self");
        EXPECT_EQ(view->reviewer_member_id, "member-L");
        EXPECT_EQ(r.q("SELECT COALESCE(note, 'NULL') FROM premium_team_artifact_reviews"),
                  c.stored_note.value_or("NULL"));
        // The row names the event it announced.
        EXPECT_EQ(r.q("SELECT e.event_type || '|' || e.object_key || '|' || e.summary FROM premium_team_events e JOIN "
                      "premium_team_artifact_reviews v ON v.source_device_id = e.device_id AND v.source_device_seq = "
                      "e.device_seq"),
                  c.type + "|" + r.sha + "|os=1|" + c.summary);
        // Its own event replayed changes nothing, the note stays.
        ASSERT_TRUE(r.replay());
        // An event carries no note, so rebuilding the row from the owner's own event would erase
        // it. The replay has to recognise that the row already stands for this event and leave it.
        EXPECT_EQ(r.q("SELECT COALESCE(note, 'NULL') FROM premium_team_artifact_reviews"),
                  c.stored_note.value_or("NULL"));
    }
}

TEST(TeamReviewCommand, Refusals) {
    ReviewedProject r;
    struct Case {
        std::string project, artifact, sha, error;
    };
    // The third hash has 63 characters and is refused for its form; the fourth is well formed but
    // unknown. The two get different texts, so the form is checked before the lookup.
    const Case cases[] = {
        {"case-2", r.artifact, r.sha, "这个尽调项目还没有分享到团队"},
        {"case-1", "x", r.sha, "团队成果标识无效"},
        {"case-1", r.artifact, r.sha.substr(1), "成果版本指纹无效"},
        {"case-1", r.artifact, std::string(64, 'c'), "没有这个成果版本"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(err(review_team_artifact_version(r.p.in.db(), {c.project, c.artifact, c.sha, true, std::nullopt})),
                  c.error)
            << c.error;
    // Reviewing twice leaves one row with the later verdict and two events.
    ASSERT_TRUE(review_team_artifact_version(r.p.in.db(), {"case-1", r.artifact, r.sha, true, std::nullopt}));
    // Both verdicts come from the same owner and device, so the second wins by its higher device
    // number. The log keeps both events, while the row holds only the latest.
    ASSERT_TRUE(review_team_artifact_version(r.p.in.db(), {"case-1", r.artifact, r.sha, false, std::nullopt}));
    EXPECT_EQ(r.q("SELECT group_concat(state) FROM premium_team_artifact_reviews"), "rejected");
    EXPECT_EQ(r.q("SELECT count(*) FROM premium_team_events WHERE event_type LIKE 'artifact_review_%'"), "2");

    // After handing the project on, its creator may no longer review.
    r.hand_over(2, "member-M1");
    EXPECT_EQ(err(review_team_artifact_version(r.p.in.db(), {"case-1", r.artifact, r.sha, true, std::nullopt})),
              "只有项目负责人可以复核成果版本");
    // member-L is now neither owner nor active. The refusal names the membership, which shows that
    // it is checked before ownership.
    r.p.in.exec("UPDATE premium_team_membership SET lifecycle_state = 'leave_pending'");
    EXPECT_EQ(err(review_team_artifact_version(r.p.in.db(), {"case-1", r.artifact, r.sha, true, std::nullopt})),
              "当前不在有效团队中");
}

TEST(TeamReviewModeCommand, SetsTheModeAndAnnouncesIt) {
    ReviewedProject r;
    struct Case {
        std::string project, mode, error;
    };
    // Only the exact words "self" and "peer" pass, so the command is stricter than the event path,
    // which keeps other lower-case words. The last two cases differ in the kind of id: "case-2" is
    // treated as a local case that was not shared, the 32-character one as an unknown team
    // project.
    const Case refusals[] = {
        {"case-1", "Peer", "复核模式无效"},
        {"case-1", "owner", "复核模式无效"},
        {"case-1", "", "复核模式无效"},
        {"case-2", "peer", "这个尽调项目还没有分享到团队"},
        {std::string(32, 'e'), "peer", "没有这个团队项目"},
    };
    for (const Case& c : refusals)
        EXPECT_EQ(err(set_project_review_mode(r.p.in.db(), c.project, c.mode)), c.error) << c.mode;

    // The command accepts the local case id and the team project id, and both must lead to the
    // same project. The blanks around the mode are trimmed. Running it twice also gives the two
    // events checked below.
    for (const std::string& project : {std::string("case-1"), r.team_project_id}) {
        auto set = set_project_review_mode(r.p.in.db(), project, " peer ");
        ASSERT_TRUE(set) << set.error();
        EXPECT_EQ(project_review_mode_result_json(*set),
                  "{\"teamProjectId\":\"" + r.team_project_id + "\",\"reviewMode\":\"peer\",\"canEdit\":true}");
    }
    // Setting the same mode again appends another event; each row names its event.
    EXPECT_EQ(r.q("SELECT group_concat(object_key || '/' || summary) FROM premium_team_events WHERE event_type = "
                  "'project_review_mode_set'"),
              "peer|os=1/项目复核改为须项目负责人过目,peer|os=1/项目复核改为须项目负责人过目");
    EXPECT_EQ(r.q("SELECT count(*) FROM premium_team_events e JOIN premium_team_project_review_modes m ON "
                  "m.source_device_id = e.device_id AND m.source_device_seq = e.device_seq"),
              "1");
    // The version has no review yet, so switching to "peer" closes the gate at once.
    EXPECT_EQ(err(r.gate()), "这一版还没经项目负责人复核");

    r.hand_over(2, "member-M1");
    EXPECT_EQ(err(set_project_review_mode(r.p.in.db(), "case-1", "self")), "只有项目负责人可以改复核模式");
    // Version 2 is given back to member-L, who is then owner under a number other than 1. That
    // shows the command writes the current owner version into the row and the event, not the first
    // one.
    r.p.in.exec("DELETE FROM premium_team_project_owner_versions WHERE owner_seq = 2");
    r.hand_over(2, "member-L");
    ASSERT_TRUE(set_project_review_mode(r.p.in.db(), "case-1", "self"));
    // Compares only the seven characters "self:2:", since the device id and number after them come
    // from the fixture and the count of earlier events.
    EXPECT_EQ(r.mode_row().substr(0, 7), "self:2:");
    EXPECT_EQ(r.q("SELECT object_key FROM premium_team_events WHERE event_type = 'project_review_mode_set' ORDER BY "
                  "device_seq DESC LIMIT 1"),
              "self|os=2");
    EXPECT_TRUE(r.gate());
}

// A review or task event received from the owner's other device takes
// effect as it is stored.
TEST(TeamReviewEvents, ReceivedEventsApplyAsTheyAreStored) {
    ReviewedProject r;
    const std::string task_id = "5f0c2b7e-9d3a-4c1e-8b2f-6a7d9e0c1b2a";
    struct Case {
        std::string type, kind, key, summary, check, expected;
    };
    // Each case pairs an event type with the table it should reach. The source device in the
    // expected text proves that the row came from this event and not from the fixture.
    const Case cases[] = {
        {"artifact_review_rejected", "artifact", key_of(r.sha, 1), "项目负责人退回了这一版",
         "SELECT state || ':' || source_device_id FROM premium_team_artifact_reviews", "rejected:device-L2"},
        {"project_review_mode_set", "review_mode", "peer|os=1", "项目复核改为须项目负责人过目",
         "SELECT review_mode || ':' || source_device_id FROM premium_team_project_review_modes", "peer:device-L2"},
        {"task_created", "task", task_id + "|os=1", "调取工商档案",
         "SELECT title || ':' || state FROM premium_team_tasks", "调取工商档案:todo"},
    };
    TeamRosterKeys roster;
    roster.team_id = r.team;
    const IdentityKey key = generate_team_identity_key().value();
    // The roster lists device-L2 with the public half of the key used for signing below. With
    // another key here the events could not be accepted as that device's.
    roster.members.push_back({"member-L", {{"device-L2", core::hex_encode(key_view(key.public_key))}}});
    std::int64_t seq = 0;
    for (const Case& c : cases) {
        WireTeamEvent e;
        e.team_project_id = r.team_project_id;
        e.member_id = "member-L";
        e.device_id = "device-L2";
        // Each event gets the next number of the device, 1 to 3, so that none passes for a repeat
        // of the one before.
        e.device_seq = ++seq;
        e.event_type = c.type;
        e.object_kind = c.kind;
        e.object_key = c.key;
        e.summary = c.summary;
        e.occurred_at = "2026-03-01T08:00:00+00:00";
        // Signed last, because the signature is computed from the event as it stands at this call.
        e.signature_hex = sign_team_event(key.pkcs8, kTeam, e).value();
        auto stored = ingest_remote_team_event(r.p.pool(), roster, "device-L2", e, std::nullopt);
        ASSERT_TRUE(stored) << stored.error();
        // A returned value only means the call did not fail; the event can still have been turned
        // away, with the reason in the outcome. Hence the separate check for accepted before
        // looking at the rows.
        ASSERT_EQ(stored->kind, TeamEventIngestOutcome::Kind::accepted) << c.type << ": " << stored->reason;
        EXPECT_EQ(r.q(c.check), c.expected) << c.type;
    }
}

}  // namespace
}  // namespace qm::collaboration::team
