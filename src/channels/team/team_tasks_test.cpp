/*
 * Tests the key text, the state fallback and the rebuilt row of team tasks. TaskProject sets up a
 * shared project, writes events straight into the log table, runs rebuild_task_of_event on them,
 * and reads the row and the unaligned marks back as text. The main projection test replays a table
 * of cases in both arrival orders, with key and ev building the events. The last two tests cover a
 * refused write and the reading of a row.
 */
#include "channels/team/team_tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "channels/team/team_artifact_test_support.h"
#include "channels/team/team_events.h"
#include "channels/team/team_projects.h"
#include "foundation/core/ids.h"

namespace qm::collaboration::team {
namespace {

using namespace testing::artifacts;

const std::string kTask = "5f0c2b7e-9d3a-4c1e-8b2f-6a7d9e0c1b2a";

TEST(TeamTaskKey, WrittenAndReadBack) {
    struct Case {
        std::string text;
        TeamTaskKey key;
    };
    // Key values follow the field order of TeamTaskKey: id, owner sequence, assignee, due date,
    // output kind, node key, state. The first text has no "|os=" and reads as owner sequence 1. In
    // the last, "|a=" gives an assignee that is present but empty, which differs from {} and must
    // survive both directions.
    const Case cases[] = {
        {kTask, {kTask, 1, {}, {}, {}, {}, {}}},
        {kTask + "|os=3", {kTask, 3, {}, {}, {}, {}, {}}},
        {kTask + "|a=member-M1|d=2026-05-01|k=memo|n=n1|s=doing|os=2",
         {kTask, 2, "member-M1", "2026-05-01", "memo", "n1", "doing"}},
        {kTask + "|a=|os=1", {kTask, 1, "", {}, {}, {}, {}}},  // an empty value clears
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_task_event_key(c.text), c.key) << c.text;
        // Building writes the owner sequence even when it is 1, so a text without one can be read
        // but does not come back the same.
        if (c.text.find("|os=") != std::string::npos) {
            EXPECT_EQ(build_task_event_key(c.key).value_or(""), c.text);
        }
    }
    // Unknown pieces are ignored, a later piece replaces an earlier one.
    EXPECT_EQ(parse_task_event_key(kTask + "|x=1|a=m1|a=m2|z|os=1").assignee, "m2");
    // The id takes 36 bytes, "|a=" 3 and the assignee 130, so the key is at 169 before the owner
    // sequence is added and goes past 160.
    EXPECT_FALSE(build_task_event_key({kTask, 1, std::string(130, 'm'), {}, {}, {}, {}}));
}

TEST(TeamTaskState, FollowsTheValueThenTheType) {
    struct Case {
        std::optional<std::string> value;
        std::string type, state;
    };
    const Case cases[] = {{std::nullopt, "task_submitted", "submitted"},
                          {std::nullopt, "task_completed", "done"},
                          {std::nullopt, "task_reopened", "todo"},
                          {"doing", "task_reopened", "doing"},
                          {"", "task_completed", "done"}};
    for (const Case& c : cases) EXPECT_EQ(task_state_after_event(c.value, c.type), c.state) << c.type;
}

// L's shared project; M1 and M2 on its member list, M3 on the roster only.
struct TaskProject {
    Publisher p;
    Author m1{"member-M1", "device-M1"}, m2{"member-M2", "device-M2"}, m3{"member-M3", "device-M3"};
    std::string project;
    std::string team = std::string(kTeam);
    TaskProject() {
        p.store_roster({&p.me, &m1, &m2, &m3});
        auto shared = share_team_project(p.pool(), "case-1", "甲公司尽调");
        // A constructor cannot use ASSERT, which returns from its function. After a failed share
        // the project id is therefore empty and the setup runs on, with the failure already
        // reported.
        EXPECT_TRUE(shared) << shared.error();
        project = shared.value_or(TeamProjectLinkRow{}).team_project_id;
        for (const char* m : {"member-M1", "member-M2"})
            p.in.exec("INSERT INTO premium_team_project_members (team_id, team_project_id, member_id, role, "
                      "added_by_member_id, added_at) VALUES ('" + team + "', '" + project + "', '" + m +
                      "', 'member', 'member-L', 't')");
    }
    // Records `member` as the owner of version `seq`, handed over by L. Events keyed with that
    // sequence are then replayed instead of left out, and those by `member` count as the owner's.
    void hand_over(std::int64_t seq, const std::string& member) {
        p.in.exec("INSERT INTO premium_team_project_owner_versions (team_id, team_project_id, owner_seq, "
                  "owner_member_id, from_member_id, source_device_id, source_device_seq, recorded_at) VALUES ('" +
                  team + "', '" + project + "', " + std::to_string(seq) + ", '" + member +
                  "', 'member-L', 'device-L', 90, 't')");
    }
    // Writes the event as one received from elsewhere. It starts with aligned = 1, so a 0 found
    // later was set by a rebuild. Values are pasted into the SQL text and must hold no single
    // quote.
    void log(const TeamTaskEvent& e) {
        p.in.exec("INSERT INTO premium_team_events (team_id, team_project_id, member_id, device_id, device_seq, "
                  "event_type, object_kind, object_key, summary, occurred_at, received_at, origin, aligned) VALUES ('" +
                  team + "', '" + project + "', '" + e.member_id + "', '" + e.device_id + "', " +
                  std::to_string(e.device_seq) + ", '" + e.event_type + "', 'task', '" + e.object_key + "', '" +
                  e.summary + "', '" + e.occurred_at + "', 't', 'remote', 1)");
    }
    // Takes a connection for the one call. The bare task id serves as the object key, as the
    // rebuild uses no more than the id from it.
    std::expected<void, std::string> rebuild() {
        auto conn = p.pool().acquire();
        if (!conn) return std::unexpected(conn.error().text());
        return rebuild_task_of_event(**conn, team, project, kTask);
    }
    // One line for the whole row: title, assignee, deadline, state, deletion time, assignee
    // source, owner sequence, source device#sequence, time of change. COALESCE is needed because
    // joining NULL with || makes the whole text NULL. There is no WHERE, since a test has one
    // task; an empty table reads as "NULL".
    std::string row() {
        return p.q("SELECT title || '|' || COALESCE(assignee_member_id, '-') || '|' || COALESCE(due_on, '-') || '|' || "
                   "state || '|' || COALESCE(deleted_at, '-') || '|' || COALESCE(assignee_source, '-') || '|' || "
                   "owner_seq || '|' || source_device_id || '#' || source_device_seq || '|' || updated_at FROM "
                   "premium_team_tasks");
    }
    // The marked events as device#sequence, sorted in the inner query so that the expected text
    // does not depend on how they were stored. group_concat over no rows is NULL, which the cases
    // write as "NULL".
    std::string unaligned() {
        return p.q("SELECT group_concat(device_id || '#' || device_seq, ',') FROM (SELECT device_id, device_seq FROM "
                   "premium_team_events WHERE aligned = 0 ORDER BY device_id, device_seq)");
    }
};

// Output kind and node key stay absent. value() throws on a key over the limit, so a bad case
// stops its test.
std::string key(std::int64_t os, std::optional<std::string> a = std::nullopt, std::optional<std::string> d = std::nullopt,
                std::optional<std::string> s = std::nullopt) {
    return build_task_event_key({kTask, os, std::move(a), std::move(d), std::nullopt, std::nullopt, std::move(s)})
        .value();
}

// The summary matters for creations alone, where it becomes the title.
TeamTaskEvent ev(std::string member, std::string device, std::int64_t seq, std::string type, std::string k,
                 std::string at, std::string summary = "动态") {
    return {std::move(member), std::move(device), seq, std::move(type), std::move(k), std::move(summary), std::move(at)};
}

// Each case is logged in order and in reverse, rebuilt after every event:
// both end in the same row and the same marks.
TEST(TeamTaskProjection, TheSameEventsGiveTheSameRowInEitherOrder) {
    // `created` leaves the task open to claims, while `named` sets M1 as assignee and so closes it
    // to them. Both are device-L#1, so a case uses one at most.
    const auto created = ev("member-L", "device-L", 1, "task_created", key(1), "2026-04-01T00:00:00Z", "调取工商档案");
    const auto named = ev("member-L", "device-L", 1, "task_created", key(1, "member-M1"), "2026-04-01T00:00:00Z",
                          "调取工商档案");
    struct Case {
        std::string name;
        bool hand_to_m1;
        std::vector<TeamTaskEvent> events;
        std::string row, unaligned;
    };
    // In the first case M1's claim at 08:00 beats M2's at 09:00: M2's event gets the mark, and the
    // row takes "doing" and the stamp of M1's claim. Where the owner completes at
    // 2026-04-03T00:00:00+08:00, that is 2026-04-02T16:00:00Z, 16 hours after the submission, so
    // "done" holds although device-A is the smaller id. Where M1 is the next owner, the assignment
    // dated in March beats the one of May because owner sequences are compared before times.
    const std::vector<Case> cases = {
        {"the earlier claim wins", false,
         {created, ev("member-M2", "device-M2", 1, "task_claimed", key(1), "2026-04-02T09:00:00Z"),
          ev("member-M1", "device-M1", 1, "task_claimed", key(1), "2026-04-02T08:00:00Z")},
         "调取工商档案|member-M1|-|doing|-|claimed|1|device-M1#1|2026-04-02T08:00:00Z", "device-M2#1"},
        {"equal claim times fall to the smaller member", false,
         {created, ev("member-M2", "device-A", 1, "task_claimed", key(1), "2026-04-02T08:00:00Z"),
          ev("member-M1", "device-Z", 1, "task_claimed", key(1), "2026-04-02T08:00:00Z")},
         "调取工商档案|member-M1|-|doing|-|claimed|1|device-Z#1|2026-04-02T08:00:00Z", "device-A#1"},
        {"a claim on a named task loses", false,
         {named, ev("member-M2", "device-M2", 1, "task_claimed", key(1), "2026-04-02T08:00:00Z")},
         "调取工商档案|member-M1|-|todo|-|assigned|1|device-L#1|2026-04-01T00:00:00Z", "device-M2#1"},
        {"a claimant off the member list is ignored, unmarked", false,
         {created, ev("member-M3", "device-M3", 1, "task_claimed", key(1), "2026-04-02T08:00:00Z")},
         "调取工商档案|-|-|todo|-|-|1|device-L#1|2026-04-01T00:00:00Z", "NULL"},
        {"a claim leaves a submitted task submitted", false,
         {created, ev("member-L", "device-L", 2, "task_submitted", key(1), "2026-04-03T00:00:00Z"),
          ev("member-M1", "device-M1", 1, "task_claimed", key(1), "2026-04-02T08:00:00Z")},
         "调取工商档案|member-M1|-|submitted|-|claimed|1|device-M1#1|2026-04-02T08:00:00Z", "NULL"},
        {"the later change decides the deadline, whichever device made it", false,
         {named, ev("member-L", "dev-b", 1, "task_due_set", key(1, std::nullopt, "2026-06-01"), "2026-04-01T00:00:00Z"),
          ev("member-L", "dev-a", 1, "task_due_set", key(1, std::nullopt, "2026-05-01"), "2026-03-01T00:00:00Z")},
         "调取工商档案|member-M1|2026-06-01|todo|-|assigned|1|dev-b#1|2026-04-01T00:00:00Z", "NULL"},
        {"changes of the same time fall to the smaller device", false,
         {named, ev("member-L", "dev-b", 1, "task_due_set", key(1, std::nullopt, "2026-06-01"), "2026-04-01T00:00:00Z"),
          ev("member-L", "dev-a", 1, "task_due_set", key(1, std::nullopt, "2026-05-01"), "2026-04-01T00:00:00Z")},
         "调取工商档案|member-M1|2026-05-01|todo|-|assigned|1|dev-a#1|2026-04-01T00:00:00Z", "NULL"},
        {"the owner completes what the assignee submitted from a device of a smaller id", false,
         {named, ev("member-M1", "device-A", 1, "task_submitted", key(1, std::nullopt, std::nullopt, "submitted"),
                    "2026-04-02T00:00:00Z"),
          ev("member-L", "device-L", 2, "task_completed", key(1, std::nullopt, std::nullopt, "done"),
             "2026-04-03T00:00:00+08:00")},
         "调取工商档案|member-M1|-|done|-|assigned|1|device-L#2|2026-04-03T00:00:00+08:00", "NULL"},
        {"an assignment under the next owner beats an earlier one", true,
         {named, ev("member-M1", "device-M1", 5, "task_assigned", key(2, "member-M2"), "2026-03-01T00:00:00Z"),
          ev("member-L", "device-L", 9, "task_assigned", key(1, "member-L"), "2026-05-01T00:00:00Z")},
         "调取工商档案|member-M2|-|todo|-|assigned|2|device-M1#5|2026-03-01T00:00:00Z", "NULL"},
        {"an empty assignment clears the assignee", false,
         {named, ev("member-L", "device-L", 2, "task_assigned", key(1, ""), "2026-04-02T00:00:00Z")},
         "调取工商档案|-|-|todo|-|assigned|1|device-L#2|2026-04-02T00:00:00Z", "NULL"},
        {"the assignee moves the state; a stranger does not", false,
         {named, ev("member-M1", "device-M1", 1, "task_reopened", key(1, std::nullopt, std::nullopt, "doing"),
                    "2026-04-02T00:00:00Z"),
          ev("member-M2", "device-M2", 1, "task_completed", key(1), "2026-04-03T00:00:00Z")},
         "调取工商档案|member-M1|-|doing|-|assigned|1|device-M1#1|2026-04-02T00:00:00Z", "NULL"},
        {"the claimant holds the task for its state events", false,
         {created, ev("member-M1", "device-M1", 1, "task_claimed", key(1), "2026-04-02T00:00:00Z"),
          ev("member-M1", "device-M1", 2, "task_submitted", key(1), "2026-04-03T00:00:00Z")},
         "调取工商档案|member-M1|-|submitted|-|claimed|1|device-M1#1|2026-04-02T00:00:00Z", "NULL"},
        {"a deleted task still takes its deadline", false,
         {named, ev("member-L", "device-L", 2, "task_deleted", key(1), "2026-04-02T00:00:00Z"),
          ev("member-L", "device-L", 3, "task_due_set", key(1, std::nullopt, "2026-05-01"), "2026-04-03T00:00:00Z")},
         "调取工商档案|member-M1|2026-05-01|todo|2026-04-02T00:00:00Z|assigned|1|device-L#3|2026-04-03T00:00:00Z",
         "NULL"},
        {"the first creation counts, a second is ignored", false,
         {created, ev("member-L", "device-L", 2, "task_created", key(1), "2026-04-05T00:00:00Z", "另一标题")},
         "调取工商档案|-|-|todo|-|-|1|device-L#1|2026-04-01T00:00:00Z", "NULL"},
        {"a creation by a non-owner gives no row", false,
         {ev("member-M1", "device-M1", 1, "task_created", key(1), "2026-04-01T00:00:00Z", "调取")}, "NULL", "NULL"},
        {"runs of white space in the title become one", false,
         {ev("member-L", "device-L", 1, "task_created", kTask, "2026-04-01T00:00:00Z",
             "调取   工商" + std::string(100, 'x'))},
         "调取 工商" + std::string(100, 'x') + "|-|-|todo|-|-|1|device-L#1|2026-04-01T00:00:00Z", "NULL"},
        {"an event of an owner version not known yet waits", false,
         {created, ev("member-M1", "device-M1", 1, "task_assigned", key(2, "member-M2"), "2026-04-02T00:00:00Z")},
         "调取工商档案|-|-|todo|-|-|1|device-L#1|2026-04-01T00:00:00Z", "NULL"},
    };
    for (const Case& c : cases)
        for (bool reversed : {false, true}) {
            TaskProject t;
            if (c.hand_to_m1) t.hand_over(2, "member-M1");
            std::vector<TeamTaskEvent> events = c.events;
            if (reversed) std::reverse(events.begin(), events.end());
            // Rebuilding after each event passes through the states in between. In the reversed
            // claim cases the creation comes last, so the earlier rebuilds succeed without writing
            // a row; when a second creation is logged first, its title shows until the first one
            // arrives.
            for (const auto& e : events) {
                t.log(e);
                auto rebuilt = t.rebuild();
                ASSERT_TRUE(rebuilt) << c.name << ": " << rebuilt.error();
            }
            EXPECT_EQ(t.row(), c.row) << c.name << (reversed ? " (reversed)" : "");
            EXPECT_EQ(t.unaligned(), c.unaligned) << c.name << (reversed ? " (reversed)" : "");
        }
}

TEST(TeamTaskProjection, AValueTheTableRefusesKeepsTheOldRow) {
    TaskProject t;
    t.log(ev("member-L", "device-L", 1, "task_created", key(1), "2026-04-01T00:00:00Z", "调取工商档案"));
    ASSERT_TRUE(t.rebuild());
    // The state is taken from the key unchecked, so "Closed" reaches the INSERT, where the table
    // refuses it.
    t.log(ev("member-L", "device-L", 2, "task_reopened", key(1, std::nullopt, std::nullopt, "Closed"),
             "2026-04-02T00:00:00Z"));
    auto rebuilt = t.rebuild();
    ASSERT_FALSE(rebuilt);
    // rfind with position 0 tests that the text starts with the prefix, which names the failing
    // step.
    EXPECT_EQ(rebuilt.error().rfind("写入任务投影失败: ", 0), 0u) << rebuilt.error();
    EXPECT_EQ(t.row(), "调取工商档案|-|-|todo|-|-|1|device-L#1|2026-04-01T00:00:00Z");
}

// A task row is read whether or not the task was deleted; a read that
// fails says which read it was.
TEST(TeamTaskProjection, TheRowIsReadDeletedOrNot) {
    TaskProject t;
    t.log(ev("member-L", "device-L", 1, "task_created", key(1), "2026-04-01T00:00:00Z", "调取工商档案"));
    t.log(ev("member-L", "device-L", 2, "task_deleted", key(1), "2026-04-02T00:00:00Z"));
    ASSERT_TRUE(t.rebuild());
    auto conn = t.p.pool().acquire();
    ASSERT_TRUE(conn);
    auto row = load_team_task_row(**conn, t.team, t.project, kTask);
    ASSERT_TRUE(row) << row.error();
    // Two checks are needed: the outer one that the read worked, the inner one that a row was
    // found. The unknown id below passes the first and fails the second.
    ASSERT_TRUE(*row);
    EXPECT_EQ((*row)->title, "调取工商档案");
    EXPECT_EQ((*row)->deleted_at, "2026-04-02T00:00:00Z");
    auto unknown = load_team_task_row(**conn, t.team, t.project, "6a1d3c8f-0e4b-4d2f-9c3a-7b8e0f1d2c3b");
    ASSERT_TRUE(unknown) << unknown.error();
    EXPECT_FALSE(*unknown);

    // With the table gone the query itself fails, which must come back as an error and not as a
    // missing task.
    t.p.in.exec("DROP TABLE premium_team_tasks");
    auto failed = load_team_task_row(**conn, t.team, t.project, kTask);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("读取任务失败: ", 0), 0u) << failed.error();
}

}  // namespace
}  // namespace qm::collaboration::team
