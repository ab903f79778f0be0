/*
 * Checks the placing, summarizing and rendering of activity with fixed times and in-memory values,
 * so no database is needed and the clock has no influence. Most tests run a table of inputs
 * against expected results and print the input when a row fails. The first group covers the week
 * boundary, titles, summaries and stage keys; the second follows a team event from the choice of
 * timestamp and member through to its JSON. Many rows sit exactly on a limit or just beyond it, so
 * a changed comparison shows up as a failed row.
 */
#include <gtest/gtest.h>

#include "foundation/core/time.h"
#include "case/diligence/diligence.h"

namespace qm::diligence {
namespace {

// value() throws on text that does not parse, so a mistyped time stops the test instead of giving
// a wrong result.
core::SystemTime at(std::string_view text) { return core::parse_rfc3339(text).value(); }

TEST(PlanActivity, TheWeekStartsOnMondayAtChinaTime) {
    // Wednesday 2026-03-04, 12:00 at UTC+08:00.
    const auto now = at("2026-03-04T12:00:00+08:00");
    struct Case {
        std::string occurred_at;
        bool is_new;
    };
    // Monday 2 March begins at 16:00Z on 1 March. The rows therefore try both sides of that
    // instant in two notations: 15:59:59Z is one second too early, 17:00Z is already 01:00 on
    // Monday.
    for (const auto& c : std::vector<Case>{{"2026-03-02T00:00:00+08:00", true},
                                           {"2026-03-01T23:59:59+08:00", false},
                                           {"2026-03-01T17:00:00Z", true},  // Monday at UTC+08:00
                                           {"2026-03-01T15:59:59Z", false},
                                           {"2026-03-04T12:00:01+08:00", false},  // after now
                                           {"2026-03-04T12:00:00+08:00", true},
                                           {"not a time", false}})
        EXPECT_EQ(is_new_this_week(c.occurred_at, now), c.is_new) << c.occurred_at;
    // At 23:30 UTC on 1 March it is 2 March in China.
    EXPECT_EQ(plan_date_of(at("2026-03-01T23:30:00Z")),
              std::chrono::sys_days(std::chrono::year{2026} / 3 / 2));
}

TEST(PlanActivity, CompactTitles) {
    struct Case {
        std::optional<std::string> text;
        std::string shown;
    };
    // Exactly at the limit, so it must come back whole; one more character makes the cut and adds
    // the ellipsis.
    const std::string forty(40, 'q');
    for (const auto& c : std::vector<Case>{{forty, forty},
                                           {forty + "r", forty + "…"},
                                           {"  ", "记录了访谈问题"},
                                           {std::nullopt, "记录了访谈问题"},
                                           {"是否\n有   诉讼", "是否 有 诉讼"}}) {
        const auto view = c.text ? std::optional<std::string_view>(*c.text) : std::nullopt;
        EXPECT_EQ(compact_activity_text(view, "记录了访谈问题"), c.shown);
    }
}

TEST(PlanActivity, SummariesKeepTheTwentyNewestAndOrderTiesByTitle) {
    const auto now = at("2026-03-04T12:00:00+08:00");
    std::vector<DiligencePlanActivityEntry> entries;
    // Days 1 to 25 of February go in oldest first, so the expected order can only come from the
    // sort, and five of them must fall to the cap.
    for (int i = 0; i < 25; ++i) {
        char when[40];
        std::snprintf(when, sizeof when, "2026-02-%02dT08:00:00+08:00", i + 1);
        entries.push_back({"checklist_sent", when, "已发送第" + std::to_string(i + 1) + "轮清单", "send_checklist"});
    }
    // These two share one timestamp, which leaves the title to decide their order.
    entries.push_back({"match_confirmed", "2026-03-03T08:00:00+08:00", "a", "collect_review"});
    entries.push_back({"match_rejected", "2026-03-03T08:00:00+08:00", "b", "collect_review"});
    entries.push_back({"match_candidate", "2026-03-03T09:00:00+08:00", "生成了一项匹配候选", std::nullopt});

    const auto grouped = group_plan_activity(entries, now);
    const auto& sent = grouped.by_node.at("send_checklist");
    EXPECT_EQ(sent.total, 25);
    ASSERT_EQ(sent.recent.size(), 20u);
    EXPECT_EQ(sent.recent.front().title, "已发送第25轮清单");
    // 25 February lies before Monday 2 March, so even the newest sent round is not new this week.
    EXPECT_FALSE(sent.recent.front().is_new_this_week);
    const auto& review = grouped.by_node.at("collect_review");
    ASSERT_EQ(review.recent.size(), 2u);
    EXPECT_EQ(review.recent[0].title, "b");
    EXPECT_TRUE(review.recent[0].is_new_this_week);
    // The candidate has no stage key and is counted here and under no stage.
    EXPECT_EQ(grouped.unassigned.total, 1);
    // A stage without entries must be absent, not present with a zero total.
    EXPECT_FALSE(grouped.by_node.contains("open"));
}

TEST(PlanActivity, NodeKeysOfActivitiesAndTeamEvents) {
    struct Case {
        std::string type, kind, reference;
        std::optional<std::string> node;
    };
    // The first four rows take the stage from the reference, including its trimming and the blank
    // cases. The last three have other kinds, so the type decides and the reference plays no part.
    for (const auto& c : std::vector<Case>{{"plan_node_completed", "plan_node", " interview ", "interview"},
                                           {"plan_item_checked", "plan_item", "collect_review:0123abcd", "collect_review"},
                                           {"plan_item_checked", "plan_item", " : x", std::nullopt},
                                           {"plan_node_completed", "plan_node", "  ", std::nullopt},
                                           {"artifact_saved", "artifact", "document:事实稿", "facts_draft"},
                                           {"index_card_corrected", "material", "abc", "collect_review"},
                                           {"match_candidate", "checklist_item", "x", std::nullopt}})
        EXPECT_EQ(plan_node_key_for_team_activity(c.type, c.kind, c.reference), c.node) << c.type << c.reference;
}

TEST(TeamActivity, TheEarlierTimestampIsCopiedAsWritten) {
    struct Case {
        std::string occurred, received, shown;
    };
    // The offsets differ on purpose: in the second row 12:00+08:00 is 04:00Z, later than 02:00Z,
    // so the received text wins. In the third both are the same instant and the first text stays.
    // The rest show how unreadable or empty times are passed over.
    for (const auto& c : std::vector<Case>{
             {"2026-03-02T10:00:00+08:00", "2026-03-02T03:00:00Z", "2026-03-02T10:00:00+08:00"},
             {"2026-03-02T12:00:00+08:00", "2026-03-02T02:00:00Z", "2026-03-02T02:00:00Z"},
             {"2026-03-02T10:00:00+08:00", "2026-03-02T02:00:00Z", "2026-03-02T10:00:00+08:00"},
             {"yesterday", "also bad", "also bad"},
             {"yesterday", "", ""},
             {"2026-03-02T10:00:00+08:00", "", "2026-03-02T10:00:00+08:00"},
         })
        EXPECT_EQ(earlier_timestamp_text(c.occurred, c.received), c.shown) << c.occurred << " / " << c.received;
}

TEST(TeamActivity, TheActorComesFromTheRosterThenItsHistory) {
    // m-1 has an empty colour to bring out the default, m-3 exists only in the history, and m-4 is
    // in neither.
    const std::vector<TeamActivityMember> roster = {{"m-1", "张律师", ""}, {"m-2", "李律师", "#FF0000"}};
    const std::unordered_map<std::string, TeamMemberLook> history = {{"m-3", {"王律师", "#00FF00"}}};
    struct Case {
        std::string member, name, color;
        bool removed;
    };
    for (const auto& c : std::vector<Case>{{"m-1", "张律师", "#6B7280", false},
                                           {"m-2", "李律师", "#FF0000", false},
                                           {"m-3", "王律师", "#00FF00", true},
                                           {"m-4", "已退出的成员", "#6B7280", true}}) {
        TeamActivityEvent event{c.member, "plan_item_checked", "plan_item", "collect_review:ab", "勾完了",
                                "2026-03-02T10:00:00+08:00", "2026-03-02T03:00:00Z", "remote", std::nullopt,
                                std::nullopt};
        const auto e = build_team_activity_entry(event, roster, history);
        EXPECT_EQ(e.display_name, c.name) << c.member;
        EXPECT_EQ(e.color, c.color) << c.member;
        EXPECT_EQ(e.removed, c.removed) << c.member;
    }

    for (const auto& [aligned, shown] : std::vector<std::pair<std::optional<std::int64_t>, bool>>{
             {std::nullopt, false}, {0, false}, {1, true}}) {
        // The time "bad" forces the fallback to the received time. Type and kind match no stage,
        // so nodeKey must be null.
        TeamActivityEvent event{"m-1", "note", "other", " k ", " s ", "bad", "2026-03-02T03:00:00Z", "local", aligned,
                                std::nullopt};
        const auto json = team_activity_entry_json(build_team_activity_entry(event, roster, history));
        EXPECT_EQ(json["aligned"], shown);
        EXPECT_TRUE(json["nodeKey"].is_null());
        EXPECT_TRUE(json["materialSha256"].is_null());
        // The surrounding spaces must survive: trimming serves only to derive a stage key and
        // leaves the stored reference alone.
        EXPECT_EQ(json["objectKey"], " k ");
        EXPECT_EQ(json["occurredAt"], "2026-03-02T03:00:00Z");
        std::vector<std::string> keys;
        for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
        // Compares the order as well as the names, so moving an assignment in
        // team_activity_entry_json fails here.
        EXPECT_EQ(keys, (std::vector<std::string>{"memberId", "displayName", "color", "eventType", "objectKind",
                                                  "objectKey", "summary", "occurredAt", "aligned", "origin", "nodeKey",
                                                  "removed", "materialSha256"}));
    }
}

}  // namespace
}  // namespace qm::diligence
