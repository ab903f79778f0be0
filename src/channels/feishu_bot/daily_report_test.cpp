/*
 * Checks the text of build_daily_report against rows written to the shared business database, with
 * the day fixed so the expected dates hold whenever the tests run. To-dos are inserted directly,
 * while put_timeline writes the pair of rows, report head and host projection, that the report's
 * timeline query joins. The expected strings include the headings and blank lines around the
 * entries, so a stray or missing line in those stretches fails a test.
 */
#include "channels/feishu_bot/daily_report.h"

#include <gtest/gtest.h>

#include "channels/feishu_bot/bridge_test_support.h"

namespace qm::feishu_bot {
namespace {

constexpr std::chrono::year_month_day kToday{std::chrono::year(2026), std::chrono::month(9), std::chrono::day(1)};

// Compares the entire text, which fixes the order of the sections, the sentence each uses when
// empty, and the zero padding of the date.
TEST(DailyReport, AnEmptyPracticeGivesEverySentenceAndZeroCounts) {
    auto& database = db::testing::shared_business_database();
    // The report resolves the host's data space before its first query, so an identity is set up
    // although its value is not needed here.
    testing::identity(database);
    auto text = build_daily_report(database, kToday);
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(*text,
              "📊 **每日案件汇报**\n📅 2026年09月01日\n\n## 🔴 重要提醒\n\n暂无重要提醒。\n\n## 🔔 今日事项\n\n"
              "今日暂无节点记录。\n\n## ✅ 案件待办\n\n暂无未完成案件待办。\n\n## 🗂️ 在办案件\n\n当前没有在办案件。\n\n"
              "---\n📋 共 0 个在办案件 | 0 条未完成待办\n由 QuillMark 生成");
}

// Five to-dos go in and three come out: w4 is completed and w5 belongs to an archived case. The
// two cases with equal titles share one heading but are listed and counted separately.
TEST(DailyReport, ToDosAreGroupedByCaseAndOnlyLiveOnesCount) {
    auto& database = db::testing::shared_business_database();
    const auto who = testing::identity(database);
    const auto a = testing::insert_case(database, who, "张三诉李四");
    const auto b = testing::insert_case(database, who, "张三诉李四");  // the same title: one group
    const auto c = testing::insert_case(database, who, "王五合同");
    const auto archived = testing::insert_case(database, who, "已归档");
    {
        const std::string t = "'2026-01-01T00:00:00+00:00'", s = who.data_space.id;
        // Builds one VALUES tuple in the column order of the INSERT below. The due argument is
        // pasted in unquoted, so callers pass either a quoted date literal or NULL.
        auto item = [&](const std::string& id, const std::string& case_id, const std::string& title,
                        const std::string& status, const std::string& due) {
            return "('" + id + "', '" + s + "', '" + case_id + "', '" + title + "', '" + status + "', 1, " + t + ", " + t +
                   ", " + due + ")";
        };
        auto conn = database.acquire();
        ASSERT_TRUE((*conn)->exec(
            "UPDATE case_files SET archived_at = " + t + " WHERE id = '" + archived + "';"
            "INSERT INTO work_items (id, data_space_id, case_file_id, title, status, source_revision, created_at, "
            "updated_at, due_at_raw) VALUES " +
            item("w1", a, "交证据", "open", "'2026-09-29'") + ", " + item("w2", b, "写代理词", "in_progress", "NULL") +
            ", " + item("w3", c, "开庭准备", "open", "'2026-09-10'") + ", " + item("w4", a, "已办完", "completed", "NULL") +
            ", " + item("w5", archived, "归档案件的", "open", "NULL")));
    }
    auto text = build_daily_report(database, kToday);
    ASSERT_TRUE(text) << text.error().text();
    // Headings follow the bytes of the title, not the due dates: "王五合同" comes second although its
    // to-do falls due on 10 September, before the 29th. Within the first group the dated to-do
    // precedes the undated one.
    EXPECT_NE(text->find("## ✅ 案件待办\n\n**张三诉李四**\n- 2026-09-29 · 交证据\n- 无期限 · 写代理词\n"
                         "**王五合同**\n- 2026-09-10 · 开庭准备\n\n## 🗂️ 在办案件\n\n- 张三诉李四\n- 张三诉李四\n- 王五合同\n\n"),
              std::string::npos)
        << *text;
    EXPECT_TRUE(text->ends_with("---\n📋 共 3 个在办案件 | 3 条未完成待办\n由 QuillMark 生成"));
    // Covers both the case list and the to-do headings, as either would print the archived case's
    // title.
    EXPECT_EQ(text->find("已归档"), std::string::npos);
}

}  // namespace
}  // namespace qm::feishu_bot

namespace qm::feishu_bot {
namespace {

// A current overview report of the case whose host projection carries `timeline`.
void put_timeline(db::V5Database& database, const db::LocalIdentity& who, const std::string& case_id,
                  const std::string& timeline) {
    // The same hash goes into the head and the projection, as do version 2 and catalogue 'cat'.
    // The report's join compares these columns, so changing one side alone would make the timeline
    // vanish from the report.
    const std::string t = "'2026-01-01T00:00:00+00:00'", s = who.data_space.id, h = std::string(64, 'a');
    // The JSON is pasted into a quoted SQL literal further down, so a timeline passed in must not
    // contain a single quote.
    const std::string payload = core::Json{{"case_timeline", core::parse_json(timeline).value()}}.dump();
    db::testing::exec_unguarded(
        database, "case_overview_report_heads",
        "INSERT INTO case_overview_report_heads (id, data_space_id, case_file_id, workspace_id, document_id, "
        "current_report_version, freshness_state, current_catalog_id, current_catalog_manifest_sha256, created_at, "
        "updated_at) VALUES ('head-" + case_id + "', '" + s + "', '" + case_id + "', 'ws-" + case_id + "', 'doc-" +
            case_id + "', 2, 'current', 'cat', '" + h + "', " + t + ", " + t + ")");
    db::testing::exec_unguarded(
        database, "case_overview_host_projections",
        "INSERT INTO case_overview_host_projections (id, data_space_id, case_file_id, report_head_id, head_revision, "
        "report_version_id, report_version, origin_kind, catalog_id, catalog_manifest_sha256, workbench_document_id, "
        "workbench_document_version, body_sha256, provenance_kind, rule_version, status, payload_json, payload_sha256, "
        "row_count, created_at, updated_at) VALUES ('proj-" + case_id + "', '" + s + "', '" + case_id + "', 'head-" +
            case_id + "', 1, 'rv-" + case_id + "', 2, 'generated', 'cat', '" + h + "', 'doc-" + case_id + "', 1, '" + h +
            "', 'host_rule', 'case_overview_section_seven_v1', 'generated_unconfirmed', '" + payload + "', '" + h +
            "', 1, " + t + ", " + t + ")");
}

// Covers the filters on a node's date, event and note, the order of the reminders, and the
// rejection of a whole timeline for one bad node.
TEST(DailyReport, TimelineNodesGiveTodayAndTheImportantDatesAhead) {
    auto& database = db::testing::shared_business_database();
    const auto who = testing::identity(database);
    const auto a = testing::insert_case(database, who, "甲案");
    const auto b = testing::insert_case(database, who, "乙案");
    // Three of the eight nodes reach the reminders. The August hearing is past, month 13 does not
    // exist, the date with a trailing space is not accepted, and one node has no date. "提交证据"
    // contains no important word, so it shows only under today's entries.
    put_timeline(database, who, a,
                 R"([{"date": "2026-09-01", "event": "第一次开庭", "note": " 带原件 "},
                     {"date": "2026-08-31", "event": "开庭"},
                     {"date": "2028-01-05", "event": "查封到期", "note": "  "},
                     {"date": "2026-09-01", "event": "提交证据"},
                     {"date": "2025-13-01", "event": "开庭"},
                     {"date": "2026-09-02 ", "event": "开庭"},
                     {"event": "没有日期的开庭"},
                     {"date": "2026-9-3", "event": "听证"}])");
    put_timeline(database, who, b, R"([{"date": "2026-09-01", "event": "开庭"}, {"date": "2026-09-05"}])");
    auto text = build_daily_report(database, kToday);
    ASSERT_TRUE(text) << text.error().text();
    // The note " 带原件 " keeps its spaces, hence the double space after the dot, while the blank
    // note of "查封到期" adds nothing. "2026-9-3" stands before the 2028 entry and is printed as it
    // was written.
    EXPECT_NE(text->find("## 🔴 重要提醒\n\n- 2026-09-01 · 甲案 · 第一次开庭 ·  带原件 \n- 2026-9-3 · 甲案 · 听证\n"
                         "- 2028-01-05 · 甲案 · 查封到期\n\n## 🔔 今日事项\n\n- 2026-09-01 · 甲案 · 第一次开庭 ·  带原件 \n"
                         "- 2026-09-01 · 甲案 · 提交证据\n\n## ✅"),
              std::string::npos)
        << *text;
    // 乙案's timeline has a node without an event: none of its nodes count.
    EXPECT_EQ(text->find("乙案 · "), std::string::npos);
}

TEST(DailyReport, OnlyTheTenEarliestRemindersAreListed) {
    auto& database = db::testing::shared_business_database();
    const auto who = testing::identity(database);
    const auto a = testing::insert_case(database, who, "甲案");
    std::string nodes = "[";
    // Inserted from the 13th down to the 2nd, so a report that cut the list before sorting would
    // show the 13th to the 4th and fail.
    for (int day = 13; day >= 2; --day)  // twelve hearings ahead, latest first
        nodes += std::string(day == 13 ? "" : ",") + R"({"date": "2026-09-)" + (day < 10 ? "0" : "") +
                 std::to_string(day) + R"(", "event": "开庭"})";
    put_timeline(database, who, a, nodes + "]");
    auto text = build_daily_report(database, kToday);
    ASSERT_TRUE(text) << text.error().text();
    std::string want = "## 🔴 重要提醒\n\n";
    for (int day = 2; day <= 11; ++day)
        want += "- 2026-09-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + " · 甲案 · 开庭\n";
    // The blank line and next heading directly after the tenth entry show that no eleventh
    // follows.
    EXPECT_NE(text->find(want + "\n## 🔔 今日事项"), std::string::npos) << *text;
    // The 12th is the first date cut off. None of the hearings is on kToday, so today's entries
    // cannot bring it back.
    EXPECT_EQ(text->find("2026-09-12"), std::string::npos);
}

}  // namespace
}  // namespace qm::feishu_bot
