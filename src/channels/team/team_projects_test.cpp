/*
 * Checks the team project store end to end on a local Installation database: name and id parsing,
 * sharing a case, unlinking it, recording teammates' announcements, and the member, owner and
 * review mode seeds. Each test builds its own Installation, calls the functions under test, then
 * reads the tables back with raw SQL through in.scalar, so both the returned value and the stored
 * rows are checked. Sharing and unlinking need a saved membership, which join writes first;
 * announcements and the seed functions take the team id directly and run without one.
 */
#include "channels/team/team_projects.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "channels/team/team_store.h"
#include "channels/team/team_test_support.h"

namespace qm::collaboration::team {
namespace {

using testing::Installation;

constexpr std::string_view kTeam = "5a1f2e3d-4c5b-4a69-8778-9605a4b3c2d1";

// Stores this computer's membership as member-L on device-L, the identity that later shows up as
// creator and owner of shared projects. Passing another state than "active" sets up a member who
// may no longer share. A failed ASSERT here returns only from join, not from the calling test.
void join(Installation& in, std::string state = "active") {
    TeamMembership m;
    m.team_id = std::string(kTeam);
    m.team_name = "尽调一组";
    m.local_member_id = "member-L";
    m.local_device_id = "device-L";
    m.display_name = "李律师";
    m.color = "#336699";
    m.leader_pubkey_hex = std::string(64, 'a');
    m.identity_handle = "h1";
    m.identity_pubkey_hex = std::string(64, 'b');
    m.group_key_handle = "h2";
    m.lifecycle_state = std::move(state);
    auto saved = save_team_membership(in.db(), m);
    ASSERT_TRUE(saved) << saved.error();
}

TEST(TeamProjectNames, NormalisedAndChecked) {
    // The zero-width space inside the name is dropped, not turned into a blank, while the double
    // space in the next case stays, since inner whitespace is not collapsed.
    EXPECT_EQ(normalize_team_project_name("  甲公司\u200b尽调 ").value(), "甲公司尽调");
    EXPECT_EQ(normalize_team_project_name("甲  乙").value(), "甲  乙");
    // The limit counts characters, not bytes: each of these takes three bytes in UTF-8, so the
    // accepted name is 240 bytes long and one more character is refused.
    std::string eighty, eighty_one;
    for (int i = 0; i < 80; ++i) eighty += "名";
    eighty_one = eighty + "名";
    EXPECT_EQ(normalize_team_project_name(eighty).value(), eighty);
    struct Case {
        std::string name;
        std::string_view error;
    } refused[] = {
        {eighty_one, "团队项目名称长度无效"},
        {" \u200b\n ", "团队项目名称长度无效"},
        {"", "团队项目名称长度无效"},
        {"甲/乙", "团队项目名称含有非法字符"},
        {"甲\\乙", "团队项目名称含有非法字符"},
    };
    // Length is judged after cleaning: a name of only blanks, a newline and a zero-width space
    // ends up empty and gets the length error, not the one for illegal characters.
    for (const auto& c : refused) EXPECT_EQ(normalize_team_project_name(c.name).error(), c.error) << c.name;

    // Trimming touches only the ends; the mixed case of the hex digits is returned as given.
    EXPECT_EQ(parse_team_project_id(" 0123456789ABCDEF0123456789abcdef ").value(), "0123456789ABCDEF0123456789abcdef");
    // 31 and 41 sit just outside the accepted 32 to 40; the last id has a valid length and fails
    // on its characters alone.
    EXPECT_EQ(parse_team_project_id(std::string(31, 'a')).error(), "团队项目标识无效");
    EXPECT_EQ(parse_team_project_id(std::string(41, 'a')).error(), "团队项目标识无效");
    EXPECT_EQ(parse_team_project_id(std::string(32, 'g')).error(), "团队项目标识无效");
}

TEST(TeamProjectShare, LinksSeedsOwnerAndModeAndAnswersTheSameProjectAgain) {
    Installation in;
    join(in);
    auto first = share_team_project(in.db().pool(), "case-1", " 甲公司尽调 ");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->display_name, "甲公司尽调");
    EXPECT_EQ(first->local_case_id, "case-1");
    EXPECT_EQ(first->created_by_member_id, "member-L");
    EXPECT_TRUE(first->linked);
    // A newly made id has to pass the same parser that checks announced ids, or teammates would
    // refuse the project.
    EXPECT_TRUE(parse_team_project_id(first->team_project_id));

    EXPECT_EQ(in.scalar("SELECT member_id || ':' || role || ':' || added_by_member_id FROM premium_team_project_members"),
              "member-L:owner:member-L");
    // The first owner version carries the literal "seed" as its source device rather than
    // device-L.
    EXPECT_EQ(in.scalar("SELECT owner_seq || ':' || owner_member_id || ':' || source_device_id FROM "
                        "premium_team_project_owner_versions"),
              "1:member-L:seed");
    EXPECT_EQ(in.scalar("SELECT review_mode || ':' || owner_seq FROM premium_team_project_review_modes"), "self:1");

    // A second share of the same case is answered from the existing link, so the new name is
    // ignored and no second row appears.
    auto again = share_team_project(in.db().pool(), "case-1", "另一个名字");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->team_project_id, first->team_project_id);
    EXPECT_EQ(again->display_name, "甲公司尽调");
    EXPECT_EQ(in.scalar("SELECT count(*) FROM premium_team_project_links"), "1");

    const std::string json = team_project_link_json(*first);
    // rfind with position 0 is a starts-with check. The comparison stops before the value of
    // createdAt because that changes from run to run; the closing "linked" field is checked
    // separately.
    EXPECT_EQ(json.rfind("{\"teamProjectId\":\"" + first->team_project_id + "\",\"displayName\":\"甲公司尽调\","
                         "\"localCaseId\":\"case-1\",\"createdByMemberId\":\"member-L\",\"createdAt\":",
                         0),
              0u)
        << json;
    EXPECT_NE(json.find("\"linked\":true}"), std::string::npos);
}

TEST(TeamProjectShare, RefusalsWriteNothing) {
    {
        // No membership at all and a membership that is no longer active are separate refusals
        // with their own texts.
        Installation in;
        EXPECT_EQ(share_team_project(in.db().pool(), "case-1", "甲").error(), "尚未加入团队");
    }
    {
        Installation in;
        join(in, "leave_pending");
        EXPECT_EQ(share_team_project(in.db().pool(), "case-1", "甲").error(), "当前不在有效团队中");
    }
    Installation in;
    join(in);
    EXPECT_EQ(share_team_project(in.db().pool(), "case-1", "甲/乙").error(), "团队项目名称含有非法字符");
    // An empty project id is refused even for an active member with a good name. Only the start of
    // the error is compared, so the wording after it may change.
    auto empty = share_team_project(in.db().pool(), "", "甲");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().rfind("分享团队项目失败: ", 0), 0u) << empty.error();
    EXPECT_EQ(in.scalar("SELECT count(*) FROM premium_team_project_links"), "0");
}

TEST(TeamProjectShare, AShareStoppedBeforeItsSeedsLeavesNoLink) {
    Installation in;
    join(in);
    // The review mode's row cannot be written: the share stops after the
    // link and the owner.
    in.exec("CREATE TRIGGER refuse_mode BEFORE INSERT ON premium_team_project_review_modes "
            "BEGIN SELECT RAISE(ABORT, 'disk gone'); END");
    // The trigger aborts a late insert, when the link, member and owner rows have already been
    // written inside the transaction.
    auto failed = share_team_project(in.db().pool(), "case-1", "甲公司尽调");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("写入项目复核模式失败: "), std::string::npos) << failed.error();
    // The three counts are joined into one text, a digit per table, so "000" shows that the
    // rollback took every earlier row with it.
    EXPECT_EQ(in.scalar("SELECT (SELECT count(*) FROM premium_team_project_links) || (SELECT count(*) FROM "
                        "premium_team_project_members) || (SELECT count(*) FROM premium_team_project_owner_versions)"),
              "000");

    // With the trigger gone the same call succeeds, so the failed attempt left nothing behind that
    // blocks a retry; "1111" is one row in each of the four tables.
    in.exec("DROP TRIGGER refuse_mode");
    ASSERT_TRUE(share_team_project(in.db().pool(), "case-1", "甲公司尽调"));
    EXPECT_EQ(in.scalar("SELECT (SELECT count(*) FROM premium_team_project_links) || (SELECT count(*) FROM "
                        "premium_team_project_members) || (SELECT count(*) FROM premium_team_project_owner_versions) "
                        "|| (SELECT count(*) FROM premium_team_project_review_modes)"),
              "1111");
}

TEST(TeamProjectUnlink, LeavesTheProjectKnownAndUnlinked) {
    Installation in;
    EXPECT_EQ(unlink_team_project(in.db().pool(), "case-1").error(), "尚未加入团队");
    join(in);
    // For a member of the team, a case without a link is an empty success, not an error.
    EXPECT_EQ(unlink_team_project(in.db().pool(), "case-1").value(), std::nullopt);
    auto shared = share_team_project(in.db().pool(), "case-1", "甲公司尽调");
    ASSERT_TRUE(shared) << shared.error();
    auto unlinked = unlink_team_project(in.db().pool(), "case-1");
    ASSERT_TRUE(unlinked) << unlinked.error();
    // Two layers are checked: the expected says the call worked, the optional inside it says a
    // link was really removed.
    ASSERT_TRUE(*unlinked);
    EXPECT_EQ((*unlinked)->team_project_id, shared->team_project_id);
    EXPECT_EQ((*unlinked)->local_case_id, std::nullopt);
    EXPECT_FALSE((*unlinked)->linked);
    EXPECT_NE(team_project_link_json(**unlinked).find("\"localCaseId\":null"), std::string::npos);
    EXPECT_EQ(unlink_team_project(in.db().pool(), "case-1").value(), std::nullopt);
    // Unlinking clears only the case; the member row of the project survives.
    EXPECT_EQ(in.scalar("SELECT count(*) FROM premium_team_project_members"), "1");
    // Shared again, the case becomes a new team project.
    auto again = share_team_project(in.db().pool(), "case-1", "甲公司尽调");
    ASSERT_TRUE(again);
    EXPECT_NE(again->team_project_id, shared->team_project_id);
}

TEST(TeamProjectAnnouncements, RecordedUnlinkedRenamedByTheirCreatorAndBounded) {
    Installation in;
    db::Pool& pool = in.db().pool();
    const std::string project = "00000000000000000000000000000001";
    ASSERT_TRUE(record_team_project_announcement(pool, kTeam, "member-L", project, "甲公司尽调"));
    // coalesce is needed because joining text with NULL in SQL gives NULL, which would hide the
    // other columns.
    EXPECT_EQ(in.scalar("SELECT display_name || ':' || coalesce(local_case_id, 'null') || ':' || created_by_member_id "
                        "FROM premium_team_project_links"),
              "甲公司尽调:null:member-L");
    EXPECT_EQ(in.scalar("SELECT member_id || role FROM premium_team_project_members"), "member-Lowner");
    EXPECT_EQ(in.scalar("SELECT review_mode FROM premium_team_project_review_modes"), "self");
    ASSERT_TRUE(record_team_project_announcement(pool, kTeam, "member-L", project, "甲公司尽调（二期）"));
    // An announcement by someone other than the creator succeeds without effect: the name set by
    // member-L stays.
    ASSERT_TRUE(record_team_project_announcement(pool, kTeam, "member-M1", project, "别人的名字"));
    EXPECT_EQ(in.scalar("SELECT display_name FROM premium_team_project_links"), "甲公司尽调（二期）");

    // Twenty unlinked projects per creator; the twenty-first is refused and counted.
    for (int i = 2; i <= 20; ++i) {
        // 32 digits plus the terminating zero. Padding turns 2 into an id ending in 02, so the
        // loop adds 19 projects to the one ending in 01 and reaches exactly 20.
        char id[33];
        std::snprintf(id, sizeof id, "%032d", i);
        ASSERT_TRUE(record_team_project_announcement(pool, kTeam, "member-L", id, "项目"));
    }
    const std::string extra = "00000000000000000000000000000021";
    EXPECT_EQ(record_team_project_announcement(pool, kTeam, "member-L", extra, "项目").error(), "未关联团队项目过多");
    // The direct call above was refused without counting; only the receiving path adds to the
    // count, hence 1 and not 2.
    receive_team_project_announcement(pool, kTeam, "member-L", extra, "项目");
    EXPECT_EQ(in.scalar("SELECT rejected_count FROM premium_team_rejected_counts WHERE team_project_id = '" + extra +
                        "'"),
              "1");
    // The limit is kept per creator, so the id just refused for member-L is accepted from
    // member-M1.
    EXPECT_TRUE(record_team_project_announcement(pool, kTeam, "member-M1", extra, "项目"));
    // A refused id is logged, not counted.
    receive_team_project_announcement(pool, kTeam, "member-L", std::string(31, 'a'), "项目");
    EXPECT_EQ(in.scalar("SELECT count(*) FROM premium_team_rejected_counts"), "1");
    EXPECT_EQ(record_team_project_announcement(pool, kTeam, "member-L", std::string(31, 'a'), "项目").error(),
              "团队项目标识无效");
    // The name is checked for a known project too, so a rename cannot bring in a slash.
    EXPECT_EQ(record_team_project_announcement(pool, kTeam, "member-L", project, "甲/乙").error(),
              "团队项目名称含有非法字符");
}

TEST(TeamProjectMembers, OwnerSeedOnlyForAProjectWithoutMembers) {
    Installation in;
    const std::string project = "0123456789abcdef0123456789abcdef";
    auto conn = in.db().acquire();
    ASSERT_TRUE(conn);
    db::Connection& c = **conn;
    ASSERT_TRUE(insert_team_project_member(c, kTeam, project, "m2", "member", "m1", "2026-03-01T08:00:00+00:00"));
    // Succeeds without writing: m2 is listed, and any member row, even one that is no owner, stops
    // the seeding.
    ASSERT_TRUE(ensure_team_project_owner(c, kTeam, project, "m1", "2026-03-01T09:00:00+00:00"));
    EXPECT_EQ(in.scalar("SELECT count(*) FROM premium_team_project_owner_versions"), "0");
    // A member listed already keeps role, adder and time.
    ASSERT_TRUE(insert_team_project_member(c, kTeam, project, "m2", "owner", "x", "2030-01-01T00:00:00+00:00"));
    ASSERT_TRUE(insert_team_project_member(c, kTeam, project, "m0", "member", "m1", "2026-03-01T08:00:00+00:00"));
    auto rows = list_team_project_member_rows(c, kTeam, project);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].member_id, "m0");  // equal times: by member id
    EXPECT_EQ((*rows)[1], (TeamProjectMemberRow{"m2", "member", "m1", "2026-03-01T08:00:00+00:00"}));
    EXPECT_EQ(count_team_project_members(c, kTeam, project).value(), 2);

    // Called directly, the seed does not look at member rows. The second call reports success but
    // leaves the first owner and time in place.
    ASSERT_TRUE(seed_team_project_owner_version(c, kTeam, project, "m1", "t1"));
    ASSERT_TRUE(seed_team_project_owner_version(c, kTeam, project, "m9", "t2"));
    EXPECT_EQ(in.scalar("SELECT owner_member_id || recorded_at FROM premium_team_project_owner_versions"), "m1t1");
    ASSERT_TRUE(seed_project_review_mode(c, kTeam, project, "m1", "t1"));
    ASSERT_TRUE(seed_project_review_mode(c, kTeam, project, "m9", "t2"));
    EXPECT_EQ(in.scalar("SELECT set_by_member_id FROM premium_team_project_review_modes"), "m1");
    // Member, owner and review mode rows do not make a project known; loading looks for the link
    // row, and none was written here.
    EXPECT_EQ(load_team_project(c, kTeam, project).value(), std::nullopt);
}

}  // namespace
}  // namespace qm::collaboration::team
