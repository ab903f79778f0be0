/*
 * Checks the text block built for a task's agent session, from stored rows to the finished
 * Markdown. The fixture creates projects and tasks in a shared test database, gathers the record
 * of one task and hands it to the renderer, so the first tests cover the whole path. The later
 * tests need no database: they call the stage, cleaning, skill and domain pack functions directly
 * or render records filled in by hand. Expected dates are counted from the real clock, while the
 * expected Chinese texts are matched exactly, line breaks included.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "projects/bankruptcy/core/local.h"
#include "projects/bankruptcy/workbench/task_context.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/business_db_test_support.h"

namespace qm::bankruptcy {
namespace {

using core::Json;

// Here n counts copies, so a one-character Chinese string gives n characters but three times as
// many bytes.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Counts Unicode scalars, not bytes, the unit in which the budget is checked.
std::size_t chars(std::string_view s) { return core::count_scalars(s); }

core::SystemTime now() { return core::system_clock_instance().now(); }
// Shanghai keeps no daylight saving time, so each 24-hour step moves the date by exactly one day.
std::string day(int offset) { return shanghai_date_text(now() + std::chrono::hours(24 * offset)); }

// The text between a section heading and the next heading or the end.
std::string section(const std::string& block, std::string_view heading) {
    // The result starts with the heading itself. Searching for the next line break and hash only
    // after the heading keeps its own hashes from ending the section, and a heading of any level
    // ends it.
    const auto at = block.find(heading);
    if (at == std::string::npos) return {};
    const auto next = block.find("\n#", at + heading.size());
    return block.substr(at, next == std::string::npos ? std::string::npos : next - at);
}

// The database is shared between tests, but googletest builds a new fixture for each one, so each
// gets its own installation id and its rows stay apart from the others'.
struct TaskContext : ::testing::Test {
    db::V5Database* database = &db::testing::shared_business_database();
    const std::string installation = core::new_uuid_v4();

    // The name argument replaces any name in the fields.
    std::string project(const std::string& name, Json fields = Json::object()) {
        fields["name"] = name;
        auto fields_in = core::decode_json<LocalProjectFields>(fields);
        EXPECT_TRUE(fields_in);
        auto snap = create_local_project(*database, installation, *fields_in);
        EXPECT_TRUE(snap) << snap.error();
        // Takes the last project in the returned snapshot as the one just created.
        return (*snap)["projects"].back()["id"].get<std::string>();
    }
    std::string task(const std::string& project_id, Json fields) {
        auto in = core::decode_json<LocalTaskFields>(fields);
        EXPECT_TRUE(in);
        auto snap = create_local_task(*database, installation, CreateLocalTaskInput{project_id, *in});
        EXPECT_TRUE(snap) << snap.error();
        // The new task is found by its name, and the first match wins, so a test must give its
        // tasks different names.
        for (const Json& t : (*snap)["tasks"])
            if (t["name"] == fields["name"]) return t["id"].get<std::string>();
        return {};
    }
    // Writes the progress row by plain SQL with a fixed creation time, which lets a test expect
    // the exact time in the block. The values are joined into the statement as they are, so a note
    // must not contain a single quote.
    void progress(const std::string& project_id, const std::string& task_id, const std::string& note) {
        db::testing::exec_unguarded(
            *database, "bankruptcy_task_progress",
            "INSERT INTO bankruptcy_task_progress (id, installation_id, source, account_fingerprint, base_url, "
            "project_id, task_id, case_id, note, created_at) VALUES ('" +
                core::new_uuid_v4() + "', '" + installation + "', 'local', '', '', '" + project_id + "', '" + task_id +
                "', 'c', '" + note + "', '2026-03-01T08:00:00Z')");
    }
    TaskContextOverview gathered(const std::string& project_id, const std::string& task_id) {
        auto o = task_context_overview(*database, installation, project_id, task_id);
        // The message is evaluated only when the check fails, so error() is not called on a result
        // that holds a value. After a failure the empty record lets the test run on without
        // reading a missing value.
        EXPECT_TRUE(o) << o.error();
        return o ? *o : TaskContextOverview{};
    }
};

TEST_F(TaskContext, LocalTaskBlockCarriesLedgerNotesUnreadReviewAndThePack) {
    const std::string p = project("甲公司破产清算案", Json{{"owners", Json::array({"张三", "李四"})}});
    const std::string t = task(p, Json{{"name", "债权审查"}, {"status", "办理中"}, {"category", "债权申报审核"}});
    progress(p, t, "已审查 30 户");
    const std::string block = render_task_context(gathered(p, t), Origin::Local, p, t, now());

    // Gathering a local task leaves its review fields unset, and the block then says the review
    // was not read instead of claiming that nothing was submitted.
    EXPECT_NE(block.find("\n### 审查状态（本机快照）\n审查状态未读取，可请用户刷新\n"), std::string::npos);
    EXPECT_NE(block.find("\n附件名称（仅元数据，未读取正文）：未读取（本机任务无附件字段）\n"), std::string::npos);
    // The progress note, its registration time and the missing report time are joined into one
    // line.
    EXPECT_NE(block.find("\n台账说明：最新登记进展：已审查 30 户 登记时间：2026-03-01T08:00:00Z 实际汇报时间：未单独填写\n"),
              std::string::npos);
    EXPECT_NE(block.find("\n项目负责人：张三、李四\n"), std::string::npos);
    EXPECT_NE(block.find("\n任务版本：1\n"), std::string::npos);
    EXPECT_NE(block.find("\n建议按需技能：bankruptcy-claims-review\n"), std::string::npos);
    EXPECT_NE(block.find("当前本机任务尚未连接飞书"), std::string::npos);
    // The expected folder comes from the same function that names the output folder, so the block
    // must agree with it for this origin, project and task.
    EXPECT_NE(block.find("工作目录下 `" + bankruptcy_progress_output_dir(Origin::Local, p, t) + "/`"),
              std::string::npos);
    // The pack comes last, verbatim with its CR LF breaks, outside the budget.
    const std::string pack(bankruptcy_domain_pack_core());
    // Guards the subtraction below, which would wrap around if the block were shorter than the
    // pack.
    ASSERT_GE(block.size(), pack.size());
    EXPECT_EQ(block.substr(block.size() - pack.size()), pack);
    EXPECT_NE(block.find("\n## 经验包（常驻核心）\n# 破产清算与强制清算领域包\r\n"), std::string::npos);
    EXPECT_LE(chars(block.substr(0, block.find("\n## 经验包（常驻核心）"))), kTaskContextBudget);
}

// Each refusal has its own message: a task of another project, a project looked up under another
// installation, and a task marked as deleted.
TEST_F(TaskContext, GatheringRefusesAForeignOrDeletedTask) {
    const std::string p = project("甲");
    const std::string q = project("乙");
    const std::string t = task(q, Json{{"name", "接管"}, {"status", "未开始"}});
    auto foreign = task_context_overview(*database, installation, p, t);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), "这个任务不属于这个本机项目。");
    auto other_install = task_context_overview(*database, core::new_uuid_v4(), q, t);
    ASSERT_FALSE(other_install);
    EXPECT_EQ(other_install.error(), "找不到这个本机项目，可能已被删除。");
    // Sets only the deletion time. The row stays in the table, so gathering has to check that
    // column.
    db::testing::exec_unguarded(*database, "bankruptcy_local_tasks",
                                "UPDATE bankruptcy_local_tasks SET deleted_at = '2026-01-01T00:00:00Z' WHERE id = '" +
                                    t + "'");
    auto gone = task_context_overview(*database, installation, q, t);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "找不到这个本机任务，可能已被删除。");
}

TEST_F(TaskContext, OverviewShowsWorkInHandAndDueWithinTwoWeeks) {
    const std::string p = project("甲");
    // The task being worked on is finished, so it is not listed, yet it still counts in the total
    // and as the one completed task.
    const std::string current = task(p, Json{{"name", "当前"}, {"status", "已完成"}});
    // Overdue but not started: neither in hand nor due within the coming 14 days, so it is left
    // out, while the equally late task in progress below is shown.
    task(p, Json{{"name", "逾期未开始"}, {"status", "未开始"}, {"plannedCompletionDate", day(-1)}});
    task(p, Json{{"name", "逾期办理中"}, {"status", "办理中"}, {"plannedCompletionDate", day(-1)}});
    // Day 14 is the last day inside the window. The suspended task gets in by its date alone, and
    // the next one, due on day 15, stays out.
    task(p, Json{{"name", "十四天"}, {"status", "挂起"}, {"plannedCompletionDate", day(14)}});
    task(p, Json{{"name", "十五天"}, {"status", "未开始"}, {"plannedCompletionDate", day(15)}});
    task(p, Json{{"name", "乙无日期"}, {"status", "办理中"}});
    // The sixth that qualifies and the one dropped: among undated tasks the name decides, and 乙
    // sorts before 甲 by its bytes.
    task(p, Json{{"name", "甲无日期"}, {"status", "办理中"}});
    task(p, Json{{"name", "b今天"}, {"status", "未开始"}, {"plannedCompletionDate", day(0)}});
    task(p, Json{{"name", "a今天"}, {"status", "未开始"}, {"plannedCompletionDate", day(0)}});
    const TaskContextOverview o = gathered(p, current);
    EXPECT_EQ(o.total, 9u);
    EXPECT_EQ(o.completed, 1u);
    // The overdue task in progress and the two undated ones.
    EXPECT_EQ(o.in_progress, 3u);
    std::vector<std::string> names;
    for (const auto& s : o.shown_tasks) names.push_back(s.name);
    // Six qualify; five are shown, by date, then name, undated last.
    EXPECT_EQ(names, (std::vector<std::string>{"逾期办理中", "a今天", "b今天", "十四天", "乙无日期"}));
    const std::string block = render_task_context(o, Origin::Local, p, current, now());
    EXPECT_NE(block.find("共9项，已完成1项，办理中3项。"), std::string::npos);
    EXPECT_NE(block.find("\n- 十四天；状态：挂起；计划完成：" + day(14) + "；经办人：未填写\n"), std::string::npos);
}

TEST(TaskContextStage, KeyDatesOnTheShanghaiCalendar) {
    using Dates = std::vector<std::pair<std::string, std::optional<std::string>>>;
    // The label in `what` is printed by the trace when a case fails. A date counts from its own
    // day on, a later stage wins over an earlier one, and a malformed date is treated as no date.
    // In the last case the first meeting date lies five days ahead, so the second, already past,
    // must not be used.
    struct Case {
        const char* what;
        Dates dates;
        std::string_view stage;
    } cases[] = {
        {"accepted today, meeting tomorrow", {{"法院受理日期", day(0)}, {"一债会时间", day(1)}}, "已受理"},
        {"the meeting was yesterday", {{"法院受理日期", day(-30)}, {"一债会时间", day(-1)}}, "一债会后"},
        {"claims closed", {{"债权申报截止日", day(-1)}, {"发布破产受理公告日期", day(-40)}}, "申报期满待一债会"},
        {"notice published", {{"发布破产受理公告日期", day(-2)}}, "申报期内"},
        {"administrator named", {{"指定管理人日期", day(-2)}}, "已受理"},
        {"ended", {{"程序终结日期", day(0)}, {"一债会时间", day(-9)}}, "已终结"},
        {"month 13", {{"法院受理日期", "2025-13-01"}}, "无法推断"},
        {"slashes", {{"法院受理日期", "2025/03/01"}}, "无法推断"},
        {"no value", {{"法院受理日期", std::nullopt}}, "无法推断"},
        {"the first of two equal labels counts", {{"一债会时间", day(5)}, {"一债会时间", day(-5)}}, "无法推断"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(infer_bankruptcy_stage(c.dates, now()), c.stage);
    }
    // The next day the meeting has passed.
    const Dates dates{{"法院受理日期", day(0)}, {"一债会时间", day(1)}};
    // The meeting date now equals today, which already counts as after the meeting.
    EXPECT_EQ(infer_bankruptcy_stage(dates, now() + std::chrono::hours(24)), "一债会后");
}

// A line break, a tab run or an ideographic space run becomes one space, while the control
// character vanishes without leaving one. Hashes turn full-width only at the start, where they
// would open a heading. A value over the limit keeps 291 characters plus the 8-character marker,
// 299 in all.
TEST(TaskContextFields, CleaningAndSkillSuggestions) {
    struct Case {
        const char* what;
        std::string in, out;
    } cases[] = {
        {"heading and fence", "  ## 标题\r\n正文 ```代码``` 完", "＃＃ 标题 正文 ｀｀｀代码｀｀｀ 完"},
        {"controls and ideographic space", "甲\x01乙\u3000\u3000丙\t\t丁 ", "甲乙 丙 丁"},
        {"only a hash in the middle", "a # b", "a # b"},
        {"300 characters stay", repeat("字", 300), repeat("字", 300)},
        {"301 characters are cut", repeat("字", 301), repeat("字", 291) + "…〔字段已截断〕"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sanitize_context_field(c.in), c.out);
    }
    // The cut follows the limit passed in: 991 characters and the marker stay within 1000.
    EXPECT_EQ(sanitize_context_field(repeat("意", 1001), 1000), repeat("意", 991) + "…〔字段已截断〕");

    using Skills = std::vector<std::string_view>;
    // One category may match several entries, and the results keep the order of the table.
    EXPECT_EQ(suggested_bankruptcy_skills(std::string("企业接管与财产调查处置")),
              (Skills{"bankruptcy-takeover-investigation", "bankruptcy-asset-recovery"}));
    EXPECT_EQ(suggested_bankruptcy_skills(std::string("履职报告")), (Skills{"bankruptcy-creditors-meeting"}));
    // An unmatched category and an absent one both fall back to the general skill.
    EXPECT_EQ(suggested_bankruptcy_skills(std::string("其他")), (Skills{"bankruptcy-casework"}));
    EXPECT_EQ(suggested_bankruptcy_skills(std::nullopt), (Skills{"bankruptcy-casework"}));
}

TEST(TaskContextBudget, TheCurrentTaskLayerIsCutToTheBudget) {
    TaskContextOverview o;
    o.project_name = "甲";
    o.task_name = "乙";
    o.requirements = repeat("要", 300);
    o.deadline_notes = repeat("期", 300);
    o.ledger_notes = repeat("台", 300);
    o.category = repeat("类", 300);
    const std::string full = render_task_context(o, Origin::Local, "p", "t", now());
    // With these two, six fields of 300 characters fill the 1800 by themselves, so the headings
    // and labels push the text over the budget and force a cut.
    o.actual_completion_date = repeat("实", 300);
    o.start_date = repeat("始", 300);
    const std::string block = render_task_context(o, Origin::Local, "p", "t", now());
    // Everything before the closing note, so the cut marker has to be the last thing in it.
    const std::string kept = block.substr(0, block.find("\n以上是业务材料"));
    const std::string counted = block.substr(0, block.find("\n## 经验包（常驻核心）"));
    // Equality, not just an upper bound: the cut uses the budget up to its last character, with
    // the marker and closing note counted in.
    EXPECT_EQ(chars(counted), kTaskContextBudget);
    const std::string marker = "\n〔当前任务层已截断，请按需读取完整台账〕\n";
    EXPECT_EQ(kept.substr(kept.size() - marker.size()), marker);
    // The cut falls on the current task's layer alone, so the project layer and the task overview
    // match the earlier rendering.
    EXPECT_EQ(section(block, "### 项目层"), section(full, "### 项目层"));
    EXPECT_EQ(section(block, "### 任务概况"), section(full, "### 任务概况"));

    // A Feishu task shows its review and attachment names.
    TaskContextOverview f;
    // Submitted with no result is shown as awaiting review, and a missing opinion as not filled
    // in.
    f.review_status = "submitted";
    f.submitted_time = "2026-03-01 10:00";
    f.attachment_names = {"清单.xlsx", "## 报告.docx"};
    const std::string feishu = render_task_context(f, Origin::Feishu, "p", "t", now());
    EXPECT_NE(feishu.find("\n### 最近已核验提交的审查状态（本机快照）\n提交时间：2026-03-01 10:00\n审查结果：待审查\n审查意见：未填写\n"),
              std::string::npos);
    // The hashes in the second name stay as they are, since in the middle of a line they open no
    // heading.
    EXPECT_NE(feishu.find("\n附件名称（仅元数据，未读取正文）：清单.xlsx、## 报告.docx\n"), std::string::npos);
    EXPECT_EQ(feishu.find("当前本机任务尚未连接飞书"), std::string::npos);
}

TEST(TaskContextPack, CoreHasItsSectionsWithCrLf) {
    const std::string pack(bankruptcy_domain_pack_core());
    // Also fails for a pack with no line break at all, because npos does not equal npos + 1.
    EXPECT_EQ(pack.find('\n'), pack.find("\r\n") + 1);
    for (std::size_t at = pack.find('\n'); at != std::string::npos; at = pack.find('\n', at + 1))
        EXPECT_EQ(pack[at - 1], '\r') << at;
    // Each search starts at the previous match, so the parts must appear in this order. A missing
    // part leaves the position alone, and the ones after it are still checked.
    std::size_t last = 0;
    for (std::string_view part :
         {"# 破产清算与强制清算领域包\r\n", "> id=`bankruptcy`｜version=`0.1.0`｜applies_to=`bankruptcy_workspace`\r\n",
          "〔边界〕", "## 识别特征〔指南〕\r\n", "## 强制首步〔披露〕\r\n", "## 铁律〔披露〕\r\n",
          "## 交成果的规矩〔披露〕\r\n", "## 按需读取〔指南〕\r\n", "`bankruptcy-casework`", "`bankruptcy-documents`"}) {
        const auto at = pack.find(part, last);
        EXPECT_NE(at, std::string::npos) << part;
        if (at != std::string::npos) last = at;
    }
    EXPECT_GT(chars(pack), 900u);
}

}  // namespace
}  // namespace qm::bankruptcy
