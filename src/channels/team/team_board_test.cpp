/*
 * Checks the team board at two levels: the small rules for node titles and the owner shown, and
 * the whole JSON answer read from a test installation's database. The main test is one story whose
 * steps build on each other: store a roster, share a project, add and change tasks, then move a
 * manual clock on and read the board. Its later parts change the same database and read again, so
 * their order matters.
 */
#include "channels/team/team_board.h"

#include <gtest/gtest.h>

#include "channels/team/team_artifact_test_support.h"
#include "channels/team/team_events.h"
#include "channels/team/team_projects.h"
#include "channels/team/team_task_commands.h"
#include "foundation/core/json.h"

namespace qm::collaboration::team {
namespace {

using namespace testing::artifacts;

// Builds a UTC time, with no local zone involved: at(2026, 4, 30, 2) is 02:00 UTC on 30 April
// 2026.
core::SystemTime at(int y, unsigned m, unsigned d, int hour) {
    return std::chrono::sys_days{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}} +
           std::chrono::hours{hour};
}

// Node keys match byte for byte, so a capital letter or a leading space gives no title.
TEST(TeamBoardRules, PlanNodesAndTheOwnerShown) {
    EXPECT_EQ(plan_node_title("interview"), "访谈");
    EXPECT_EQ(plan_node_title("Interview"), std::nullopt);
    EXPECT_EQ(plan_node_title(" deliver"), std::nullopt);
    TeamProjectLinkRow link;
    link.created_by_member_id = "member-L";
    struct Case {
        std::vector<TeamProjectMemberView> members;
        std::pair<std::string, std::string> owner;
    };
    // In order: an "owner" row wins although it stands second and is not the creator; a creator
    // listed as a plain member is named from the list; a creator who is not listed keeps the id
    // but gets the fallback name; an empty list does the same.
    const Case cases[] = {
        {{{"member-M1", "李", "#111111", "member"}, {"member-M2", "王", "#222222", "owner"}}, {"member-M2", "王"}},
        {{{"member-L", "张", "#111111", "member"}}, {"member-L", "张"}},
        {{{"member-M1", "李", "#111111", "member"}}, {"member-L", "项目负责人"}},
        {{}, {"member-L", "项目负责人"}},
    };
    for (const Case& c : cases) EXPECT_EQ(project_owner_entry(link, c.members), c.owner);
}

TEST(TeamBoard, NoTeamGivesAnEmptyBoard) {
    testing::Installation in;
    EXPECT_EQ(team_board_overview(in.db()).value_or(""), "{\"projects\":[]}");
}

TEST(TeamBoard, CountsOwnerMembersAndActivity) {
    Publisher p;
    Author m1{"member-M1", "device-M1"};
    p.store_roster({&p.me, &m1});
    auto shared = share_team_project(p.pool(), "case-1", "甲公司尽调");
    ASSERT_TRUE(shared) << shared.error();
    p.in.exec("INSERT INTO premium_team_project_members (team_id, team_project_id, member_id, role, "
              "added_by_member_id, added_at) VALUES ('" + std::string(kTeam) + "', '" + shared->team_project_id +
              "', 'member-M1', 'member', 'member-L', 't')");
    core::ManualClock clock(at(2026, 4, 30, 2));
    auto add = [&](std::optional<std::string> who, std::optional<std::string> due) {
        auto v = create_team_task(p.in.db(), {"case-1", "任务", who, due, std::nullopt, "interview"}, clock);
        EXPECT_TRUE(v) << v.error();
        return v ? v->task_id : std::string();
    };
    add("member-L", "2026-05-01");                        // overdue on 2 May, mine
    const std::string done = add("member-L", "2026-05-01");
    add("member-M1", std::nullopt);
    // Already past due when created: if the deleted task were still counted, overdueCount would be
    // 2 and taskCount 4.
    const std::string gone = add(std::nullopt, "2026-04-01");
    ASSERT_TRUE(set_team_task_state(p.in.db(), "case-1", done, "done", clock));
    ASSERT_TRUE(delete_team_task(p.in.db(), "case-1", gone, clock));

    // 16:00 UTC on 1 May is midnight of 2 May at UTC+8, so tasks due on 1 May are now past due.
    clock.set_now(at(2026, 5, 1, 16));
    auto board = team_board_overview(p.in.db(), clock);
    ASSERT_TRUE(board) << board.error();
    auto j = core::parse_json(*board).value();
    ASSERT_EQ(j["projects"].size(), 1u);
    const auto& e = j["projects"][0];
    std::vector<std::string> keys;
    for (const auto& [key, value] : e.items()) keys.push_back(key);
    // The keys are compared in order as well as by name, so a field added to the board must be
    // added here at the same place.
    EXPECT_EQ(keys, (std::vector<std::string>{"teamProjectId", "displayName", "localCaseId", "linked",
                                              "ownerMemberId", "ownerDisplayName", "currentNodeTitle",
                                              "lastOutputAt", "memberCount", "members", "canEditMembers",
                                              "reviewMode", "taskCount", "overdueCount", "myOpenCount", "ownerSeq",
                                              "syncIssue", "rejectedEventCount"}));
    EXPECT_EQ(e["ownerMemberId"], "member-L");
    // Four tasks were created and one deleted, and the finished one still counts: 3. The finished
    // task is neither overdue nor open, which leaves 1 for each of the next two counts.
    EXPECT_EQ(e["taskCount"], 3);
    EXPECT_EQ(e["overdueCount"], 1);
    EXPECT_EQ(e["myOpenCount"], 1);
    EXPECT_EQ(e["reviewMode"], "self");
    EXPECT_EQ(e["canEditMembers"], true);
    EXPECT_EQ(e["members"].size(), 2u);
    EXPECT_FALSE(e["lastOutputAt"].is_null());
    EXPECT_EQ(e["ownerSeq"], 1);
    EXPECT_EQ(e["rejectedEventCount"], 0);

    // Refused events of the project show as their count; another project's do not.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(record_rejected(p.pool(), kTeam, shared->team_project_id));
    ASSERT_TRUE(record_rejected(p.pool(), kTeam, std::string(32, 'a')));
    auto refused = core::parse_json(team_board_overview(p.in.db(), clock).value()).value();
    EXPECT_EQ(refused["projects"][0]["rejectedEventCount"], 2);

    // Without a list of its own the project shows the whole roster.
    p.in.exec("DELETE FROM premium_team_project_members");
    auto open = core::parse_json(team_board_overview(p.in.db(), clock).value()).value();
    const auto& members = open["projects"][0]["members"];
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0]["role"], "owner");
    EXPECT_EQ(members[1]["role"], "member");
}

}  // namespace
}  // namespace qm::collaboration::team
