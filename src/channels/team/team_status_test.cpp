/*
 * Pins the JSON the team commands exchange with the front end by comparing whole strings or
 * fragments, so a renamed key, a changed order or a dropped null fails a test. The records are
 * built in memory and no database is opened.
 */
#include "channels/team/team_status.h"

#include <gtest/gtest.h>

namespace qm::collaboration::team {
namespace {

// The comparison covers the whole string, so a new field in TeamStatus fails here until its key is
// added. kNetworkHint is spliced in raw, which holds only while the hint has no character that
// JSON must escape.
TEST(TeamStatusRecords, UnconfiguredStatusKeepsEveryKey) {
    const std::string json = team_status_json(TeamStatus{});
    EXPECT_EQ(json, std::string(R"({"configured":false,"teamId":null,"teamName":null,"role":null,)"
                                R"("localMemberId":null,"localDisplayName":null,"localColor":null,"members":[],)"
                                R"("leavePending":false,"runtimeIssue":null,"windowsNetworkHint":")") +
                        std::string(kNetworkHint) + R"(","rotationDelivered":0,"rotationPending":0})");
}

TEST(TeamStatusRecords, MembersIssueAndTicket) {
    TeamStatus s;
    s.configured = true;
    s.team_id = "t";
    s.team_name = "尽调一组";
    s.role = "leader";
    s.local_member_id = "m1";
    s.local_display_name = "王律师";
    s.local_color = "#336699";
    s.members = {{"m1", "王律师", "#336699", "leader", "2026-01-01T00:00:00+00:00", true},
                 {"m2", "李律师", "#AA0000", "member", std::nullopt, false}};
    s.runtime_issue = TeamRuntimeIssue{"listen", "绑定团队通道端口失败"};
    s.rotation_pending = 1;
    const std::string json = team_status_json(s);
    EXPECT_NE(json.find(R"("members":[{"memberId":"m1","displayName":"王律师","color":"#336699","role":"leader",)"
                        R"("lastSeenAt":"2026-01-01T00:00:00+00:00","isSelf":true},{"memberId":"m2",)"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find(R"("lastSeenAt":null,"isSelf":false)"), std::string::npos);
    EXPECT_NE(json.find(R"("runtimeIssue":{"kind":"listen","message":"绑定团队通道端口失败"})"), std::string::npos);
    EXPECT_EQ(team_members_json({}), "[]");
    EXPECT_EQ(issued_join_ticket_json({"QMT0.x", "c2Vj", "2026-01-01T00:10:00+00:00"}),
              R"({"ticket":"QMT0.x","secret":"c2Vj","expiresAt":"2026-01-01T00:10:00+00:00"})");
}

TEST(TeamStatusRecords, DiscoveredTeamReadsBack) {
    const DiscoveredTeam team{"00112233aabbccdd", "10.77.0.1:4000", 1};
    // discovered_teams_json writes an array; cutting its first and last character leaves the one
    // object that read_discovered_team takes.
    auto back = read_discovered_team(discovered_teams_json({team}).substr(1, discovered_teams_json({team}).size() - 2));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, team);
    EXPECT_TRUE(read_discovered_team(R"({"x":1,"teamIdHash":"a","endpoint":"b","protocolVersion":1})"));
    EXPECT_FALSE(read_discovered_team(R"({"teamIdHash":"a","endpoint":"b"})"));
    // A number given as text is refused, not converted.
    EXPECT_FALSE(read_discovered_team(R"({"teamIdHash":"a","endpoint":"b","protocolVersion":"1"})"));
    // 65536 is one more than 16 bits can hold, so it must be refused and not wrapped round to 0.
    EXPECT_FALSE(read_discovered_team(R"({"teamIdHash":"a","endpoint":"b","protocolVersion":65536})"));
}

}  // namespace
}  // namespace qm::collaboration::team
