/*
 * Tests the overview against a real test database and the gate against a scripted run of calls.
 * The overview cases go from no team, through a linked project with planted events, to an unlinked
 * project and a refused member. Plan reader and sync issue are process-wide state rather than rows
 * of the test database, so the test that sets them also clears them.
 */
#include "channels/team/team_diligence_overview.h"

#include <gtest/gtest.h>

#include "channels/team/team_artifact_test_support.h"
#include "channels/team/team_projects.h"
#include "channels/team/team_sync.h"
#include "foundation/db/business_db_test_support.h"

namespace qm::collaboration::team {
namespace {

using namespace testing::artifacts;

// EXPECT_TRUE does not stop the test, so a failed overview falls back to the text null and still
// parses instead of reading a missing value.
core::Json overview(const db::V5Database& database, std::string_view project, const TeamChannelStatus& channel = {}) {
    auto text = team_diligence_overview(database, project, channel);
    EXPECT_TRUE(text) << text.error();
    return core::parse_json(text.value_or("null")).value();
}

// The whole text is compared, which fixes the key order and each default as well as the two
// channel values passed in.
TEST(TeamDiligenceOverview, OutsideATeamOnlyTheChannelIsShown) {
    testing::Installation in;
    EXPECT_EQ(core::to_json_text(overview(in.db(), "case-1", {"2027-01-02T08:00:00Z", 2})),
              "{\"configured\":false,\"link\":null,\"announced\":[],\"activity\":[],\"rejectedCount\":0,"
              "\"lastSyncedAt\":\"2027-01-02T08:00:00Z\",\"unreachablePeerCount\":2,\"indexSyncError\":null,"
              "\"memberProgress\":[],\"currentNodeKey\":null,\"currentNodeTitle\":null,\"currentNodeOverdue\":false}");
}

// A destructor does the reset so that it also runs when an ASSERT leaves the test early; otherwise
// later tests would still call this test's lambda.
struct PlanReaderReset {
    ~PlanReaderReset() { set_team_plan_node_reader(nullptr); }
};

TEST(TeamDiligenceOverview, TheLinkedProjectItsActivityAndEachMembersProgress) {
    PlanReaderReset reset;
    Publisher p;
    Author m1{"member-M1", "device-M1"};
    p.store_roster({&p.me, &m1});
    // Both shares create links, for case-1 and case-2; the overview of case-1 should then announce
    // only the second.
    auto mine = share_team_project(p.pool(), "case-1", "甲公司尽调");
    auto other = share_team_project(p.pool(), "case-2", "乙公司尽调");
    ASSERT_TRUE(mine && other);
    const std::string project = mine->team_project_id;
    // current_plan_node reads the data space from this row; without it the reader set below would
    // not be called.
    db::testing::exec_unguarded(p.in.db(), "case_files",
                                "INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, "
                                "created_by_principal_id, created_at, updated_at) VALUES ('case-1', 'space-1', '甲公司', "
                                "'diligence', 'diligence', 'p', 't', 't')");

    struct Event {
        std::string member, device;
        int seq;
        std::string kind, key, occurred, received;
    };
    // The first author's newest item names an unknown node, so the title must come from the third
    // item. The other author's last event claims 20 March but was received on 5 March; it must
    // sort by 5 March, behind the first author's 10 March.
    const Event events[] = {
        {"member-M1", "device-M1", 1, "plan_node", "interview", "2028-03-01T00:00:00Z", "2028-03-01T00:00:00Z"},
        {"member-M1", "device-M1", 2, "plan_node", "interview", "2028-03-02T00:00:00Z", "2028-03-02T00:00:00Z"},
        {"member-M1", "device-M1", 3, "plan_node", "deliver", "2028-03-03T00:00:00Z", "2028-03-03T00:00:00Z"},
        {"member-M1", "device-M1", 4, "plan_node", "no-such-node", "2028-03-10T00:00:00Z", "2028-03-10T00:00:00Z"},
        // Its clock runs ahead; it left the team and is in no stored roster.
        {"member-X", "device-X", 1, "plan_node", "no-such-node", "2028-03-20T00:00:00Z", "2028-03-05T00:00:00Z"},
    };
    // Rows go straight into the table as remote events, without signatures, so that both times can
    // be chosen freely.
    for (const Event& e : events)
        p.in.exec("INSERT INTO premium_team_events (team_id, team_project_id, member_id, device_id, device_seq, "
                  "event_type, object_kind, object_key, summary, occurred_at, received_at, origin, aligned) VALUES ('" +
                  std::string(kTeam) + "', '" + project + "', '" + e.member + "', '" + e.device + "', " +
                  std::to_string(e.seq) + ", 'plan_item_checked', '" + e.kind + "', '" + e.key + "', '勾了一项', '" +
                  e.occurred + "', '" + e.received + "', 'remote', 1)");
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(record_rejected(p.pool(), kTeam, project));
    // The issue is set and read by project id alone, with no database passed.
    set_team_project_sync_issue(project, "成果索引同步失败");
    set_team_plan_node_reader([](const db::V5Database&, std::string_view space, std::string_view case_id) {
        EXPECT_EQ(space, "space-1");
        EXPECT_EQ(case_id, "case-1");
        return std::optional<TeamPlanNodeState>(TeamPlanNodeState{"interview", "访谈", true});
    });

    const auto o = overview(p.in.db(), "case-1", {std::nullopt, 0});
    // Cleared before the first ASSERT that follows, which could otherwise return and leave the
    // issue set for other tests.
    clear_team_project_sync_issue(project);
    EXPECT_EQ(o["configured"], true);
    EXPECT_EQ(o["link"]["teamProjectId"], project);
    ASSERT_EQ(o["announced"].size(), 1u);
    EXPECT_EQ(o["announced"][0]["teamProjectId"], other->team_project_id);
    EXPECT_EQ(o["rejectedCount"], 2);
    EXPECT_EQ(o["indexSyncError"], "成果索引同步失败");
    EXPECT_EQ(o["currentNodeKey"], "interview");
    EXPECT_EQ(o["currentNodeTitle"], "访谈");
    EXPECT_EQ(o["currentNodeOverdue"], true);
    EXPECT_TRUE(o["lastSyncedAt"].is_null());

    const auto& first = o["activity"][0];
    EXPECT_EQ(first["memberId"], "member-M1");
    EXPECT_EQ(first["occurredAt"], "2028-03-10T00:00:00Z");

    struct Want {
        std::string member, name, color;
        bool removed;
        core::Json node_key;
        std::string node_title, last_output;
        std::size_t recent;
    };
    const Want wants[] = {
        {"member-M1", "member-M1", "#336699", false, "deliver", "交稿", "2028-03-10T00:00:00Z", 3},
        {"member-X", "已退出的成员", "#6B7280", true, nullptr, "未归属", "2028-03-05T00:00:00Z", 1},
    };
    const auto& progress = o["memberProgress"];
    // Guards the indexing below; further authors may follow, and only the first two entries are
    // checked.
    ASSERT_GE(progress.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const Want& w = wants[i];
        const auto& g = progress[i];
        EXPECT_EQ(g["memberId"], w.member);
        EXPECT_EQ(g["displayName"], w.name);
        EXPECT_EQ(g["color"], w.color);
        EXPECT_EQ(g["removed"], w.removed);
        EXPECT_EQ(g["latestNodeKey"], w.node_key) << w.member;
        EXPECT_EQ(g["latestNodeTitle"], w.node_title) << w.member;
        EXPECT_EQ(g["lastOutputAt"], w.last_output);
        EXPECT_EQ(g["recent"].size(), w.recent) << w.member;
        EXPECT_EQ(g["recent"][0]["occurredAt"], w.last_output);
    }

    // A project not linked: no link or feed, and every visible project is
    // one it could join.
    const auto loose = overview(p.in.db(), "case-3");
    // With no link for case-3, the refusals and the sync issue of the other project must not show
    // here.
    EXPECT_TRUE(loose["link"].is_null());
    EXPECT_TRUE(loose["activity"].empty());
    EXPECT_EQ(loose["rejectedCount"], 0);
    EXPECT_EQ(loose["announced"].size(), 2u);
    EXPECT_TRUE(loose["indexSyncError"].is_null());
}

TEST(TeamDiligenceOverview, AProjectTheMemberCannotSeeIsRefused) {
    Publisher p;  // no roster stored: nobody is on the project's list
    // The link is written even so, and the overview must then answer with the refusal text instead
    // of an overview with an empty feed.
    ASSERT_TRUE(share_team_project(p.pool(), "case-1", "甲公司尽调"));
    auto refused = team_diligence_overview(p.in.db(), "case-1", {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "你不在这个项目的成员名单中");
}

TEST(TeamBackgroundSyncGate, OneRoundPerProjectAndAnotherOnceItFinished) {
    struct Step {
        std::string action, key;
        bool started;  // for "start"
    };
    // One sequence on one gate: each row's result depends on the rows above it, so rows cannot be
    // reordered or dropped singly.
    const Step steps[] = {
        {"start", "case-1", true},
        {"start", "case-1", false},  // still running
        {"start", "case-2", true},   // another project
        {"finish", "case-1", false},
        {"start", "case-1", true},  // the last round finished: a new one at once
        {"start", "case-1", false},
        {"start", "case-2", false},  // case-2 still runs
        {"finish", "case-2", false},
        {"finish", "case-2", false},  // a second finish changes nothing
        {"start", "case-2", true},
        {"finish", "case-1", false},
        {"start", "case-1", true},
    };
    TeamBackgroundSyncGate gate;
    int row = 0;
    for (const Step& s : steps) {
        // Counted before the finish branch continues, so the number in a failure message is the
        // row's place in the table, from 1.
        ++row;
        if (s.action == "finish") {
            gate.finish(s.key);
            continue;
        }
        EXPECT_EQ(gate.try_start(s.key), s.started) << s.key << " at row " << row;
    }
}

}  // namespace
}  // namespace qm::collaboration::team
