// Section drafts saved by the diligence agent's tool.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "foundation/commands/event_hub.h"
#include "desks/diligence_agent/project_test_fixture.h"
#include "desks/diligence_agent/tools.h"

namespace qm::diligence_agent {
namespace {

using core::Json;

// Drives the save_diligence_section_draft tool through run_diligence_tool and checks both its
// answer and the rows it leaves in diligence_section_draft and workbench_documents. The base
// fixture supplies the database, a diligence case and its workspace; save hands back the raw
// result, while error_of expects a refusal and gives its text. Most checks follow one section
// through repeated saves, changing rows by SQL in between to reach states such as an archived
// document. The counts have no WHERE on the draft table, so each test relies on starting with no
// drafts at all.
class SectionDraftTest : public testing::DiligenceProjectFixture {
protected:
    ToolResult save(Json args) {
        return run_diligence_tool(database(), space, case_id, "save_diligence_section_draft", std::move(args));
    }
    // Hides the fixture's two-argument error_of. An unexpected success is recorded as a failure
    // and gives an empty string, so the caller can go on comparing without reading an error that
    // is not there.
    std::string error_of(Json args) {
        auto r = save(std::move(args));
        EXPECT_FALSE(r) << (r ? r->dump() : "");
        return r ? std::string() : r.error().text();
    }
};

TEST_F(SectionDraftTest, ASecondSaveIsANewVersionOfTheSameDocument) {
    // The kind is given with spaces around it and must come back as plain "fact"; the citation
    // block at the end of the content must not reach the stored body.
    auto first = save({{"node_key", "incorporation.s01"}, {"kind", " fact "},
                       {"content", "公司成立于2015年。\n<CITATIONS>\n- 营业执照\n</CITATIONS>\n"}});
    ASSERT_TRUE(first) << first.error();
    // The title joins the section's own title and the label of the kind, as the caller gave no
    // title.
    EXPECT_EQ((*first)["title"], "公司的基本情况 · 事实稿");
    EXPECT_EQ((*first)["section_title"], "公司的基本情况");
    EXPECT_EQ((*first)["kind"], "fact");
    const std::string document = (*first)["document_id"];
    EXPECT_EQ(text("SELECT current_body FROM workbench_documents WHERE id = " + q(document)).find("CITATIONS"),
              std::string::npos);
    auto second = save({{"node_key", "incorporation.s01"}, {"kind", "fact"}, {"content", "公司成立于2016年。"}});
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*second)["document_id"], document);
    // Only growth is required of the revision, so the test does not depend on the step between two
    // saves.
    EXPECT_GT((*second)["revision"].get<int64_t>(), (*first)["revision"].get<int64_t>());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM diligence_section_draft"), 1);
    // The binding row has to follow the newest revision, or a reader of the binding would point at
    // the superseded text.
    EXPECT_EQ(scalar("SELECT document_revision FROM diligence_section_draft"), (*second)["revision"].get<int64_t>());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workbench_documents WHERE workspace_id = " + q(workspace)), 1);

    // An archived document must not take further versions: the next save creates another document
    // and points the existing binding at it.
    exec("UPDATE workbench_documents SET archived_at = " + q(kT) + " WHERE id = " + q(document));
    auto third = save({{"node_key", "incorporation.s01"}, {"kind", "fact"}, {"content", "公司成立于2017年。"}});
    ASSERT_TRUE(third) << third.error();
    EXPECT_NE((*third)["document_id"], document);
    EXPECT_EQ(text("SELECT document_id FROM diligence_section_draft"), (*third)["document_id"].get<std::string>());
}

// A page transport that fails to take the refresh event leaves the draft
// saved; the notice says to reopen the report page, and the failure is logged.
TEST_F(SectionDraftTest, ARefreshEventThatFailsToArriveIsNoticed) {
    // Counts matching lines in the log buffer, which the whole process shares. Other tests may
    // have written there too, so the test compares counts before and after instead of expecting a
    // fixed number.
    const auto logged = [] {
        int n = 0;
        for (const auto& line : base::recent_log_lines())
            n += line.find("[diligence-agent] project refresh event failed: 窗口已关闭") != std::string::npos;
        return n;
    };
    const int before = logged();
    // Throws for the one event of interest and lets other events pass, so a failure elsewhere in
    // the save cannot come from this subscriber.
    const std::uint64_t broken = commands::event_hub().subscribe([](const std::string& name, const core::Json&) {
        if (name == "diligence-project-changed") throw std::runtime_error("窗口已关闭");
    });
    auto saved = save({{"node_key", "incorporation.s01"}, {"kind", "fact"}, {"content", "公司成立于2015年。"}});
    // Unsubscribed before the first ASSERT, which returns from the test on failure and would leave
    // the throwing subscriber in the process's hub for later tests.
    commands::event_hub().unsubscribe(broken);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ((*saved)["status"], "saved");
    EXPECT_EQ((*saved)["user_notice"], "本节底稿已保存；页面刷新通知失败，请重新打开报告页查看。");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM diligence_section_draft"), 1);
    EXPECT_GT(logged(), before);

    // With the subscriber gone the same save answers the ordinary notice, which shows that the
    // warning above came from the failed event.
    auto quiet = save({{"node_key", "incorporation.s01"}, {"kind", "fact"}, {"content", "公司成立于2016年。"}});
    ASSERT_TRUE(quiet) << quiet.error();
    EXPECT_EQ((*quiet)["user_notice"], "本节底稿已存进报告结构。");
}

TEST_F(SectionDraftTest, ABindingKeepsTheTemplateAndTheTimeOfItsFirstSave) {
    auto first = save({{"node_key", "governance.s01"}, {"kind", "fact"}, {"content", "董事会由三名董事组成。"}});
    ASSERT_TRUE(first) << first.error();
    // Plants values the tool would not write itself, so finding them later proves that they were
    // kept. The title is the opposite case: 'old' has to be replaced by the next save.
    exec("UPDATE diligence_section_draft SET template_key = 'earlier-template', template_version = 7, "
         "created_at = '2020-01-01T00:00:00+00:00', title = 'old'");
    const std::string document = (*first)["document_id"];
    // Archives the document of the first save. That is still the bound one when this runs, because
    // the round before it only adds a version.
    const auto rebind = [&] { exec("UPDATE workbench_documents SET archived_at = " + q(kT) + " WHERE id = " + q(document)); };
    // A new version of the bound document, then a new document once the bound one is archived.
    for (const auto& before : std::vector<std::function<void()>>{[] {}, rebind}) {
        before();
        auto again = save({{"node_key", "governance.s01"}, {"kind", "fact"}, {"content", "董事会由五名董事组成。"}});
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(text("SELECT template_key FROM diligence_section_draft"), "earlier-template");
        EXPECT_EQ(scalar("SELECT template_version FROM diligence_section_draft"), 7);
        EXPECT_EQ(text("SELECT created_at FROM diligence_section_draft"), "2020-01-01T00:00:00+00:00");
        // Title, document and revision belong to the latest save, unlike the three values checked
        // before them.
        EXPECT_EQ(text("SELECT title FROM diligence_section_draft"), (*again)["title"].get<std::string>());
        EXPECT_EQ(text("SELECT document_id FROM diligence_section_draft"), (*again)["document_id"].get<std::string>());
        EXPECT_EQ(scalar("SELECT document_revision FROM diligence_section_draft"), (*again)["revision"].get<int64_t>());
    }
}

TEST_F(SectionDraftTest, BadDraftsAreRefusedBeforeAnythingIsSaved) {
    // One character over the limit of 200000; the save after the loop uses exactly 200000 and must
    // pass.
    std::string long_content(200'001, 'a');
    // Each row spoils one thing in an otherwise acceptable draft. The kind is case-sensitive,
    // content of spaces alone counts as empty, "body" is a known key that takes no draft while
    // "nowhere" is no key, and content_md is an unknown field.
    struct Row {
        Json args;
        std::string message;
    } rows[] = {
        {{{"node_key", "incorporation.s01"}, {"kind", "Fact"}, {"content", "x"}}, "kind 必须是 fact 或 evaluation"},
        {{{"node_key", "incorporation.s01"}, {"kind", "fact"}, {"content", long_content}}, "content 最长 200000 字"},
        {{{"node_key", "incorporation.s01"}, {"kind", "fact"}, {"content", "  "}}, "content 必须是非空字符串"},
        {{{"node_key", "body"}, {"kind", "fact"}, {"content", "x"}}, "章节「body」不是可写底稿的节"},
        {{{"node_key", "nowhere"}, {"kind", "fact"}, {"content", "x"}}, "未知章节 key「nowhere」"},
        {{{"node_key", "incorporation.s01"}, {"kind", "fact"}, {"content", "x"}, {"title", std::string(121, 't')}},
         "title 最长 120 字"},
        {{{"node_key", "incorporation.s01"}, {"kind", "fact"}, {"content_md", "x"}},
         "工具参数包含不支持的字段，请按工具定义调用。"},
        {{{"node_key", "incorporation.s01"}, {"kind", "fact"}, {"content", "该合同无效。"}},
         "事实稿里出现了结论性评价，已拒绝保存（尽调默认只写事实；法律评价请走『法律评价』任务并由律师给出角度）。"},
        {{{"node_key", "incorporation.s04"}, {"kind", "evaluation"}, {"content", "评价"}},
         "本节还没有律师给定的评价角度，评价稿不能保存。"},
    };
    for (const auto& row : rows) {
        // Only the start of the text is compared, which leaves room for advice after the refusal
        // itself.
        const std::string e = error_of(row.args);
        EXPECT_TRUE(e.starts_with(row.message)) << e;
    }
    EXPECT_TRUE(save({{"node_key", "incorporation.s01"}, {"kind", "fact"}, {"content", std::string(200'000, 'a')}}));
    // The single row is the draft just accepted; a refused draft of another section or kind would
    // have added a second.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM diligence_section_draft"), 1);
}

// What a fact draft only quotes or shows as a block is no evaluation of its
// own; the same phrase in its text is.
TEST_F(SectionDraftTest, AFactDraftMayQuoteAConclusionButNotDrawOne) {
    const std::string refusal = "事实稿里出现了结论性评价，已拒绝保存（尽调默认只写事实；法律评价请走『法律评价』任务并由律师给出角度）。";
    // The first and last rows hold nearly the same conclusion, quoted and unquoted. The others
    // cover curly quotes, a fenced block, a block quote, and the name of an official list that
    // contains a word of judgement.
    struct Row {
        std::string content;
        bool saved;
    } rows[] = {
        {"股东会决议记载「该担保无效」。", true},
        {"对方函件称“公司行为违法”。", true},
        {"```\n存在重大风险\n```\n出资已到位。", true},
        {"> 原文：不合规\n出资已到位。", true},
        {"公司曾被列入严重违法失信名单。", true},
        {"该担保合同无效。", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.content);
        auto saved = save({{"node_key", "incorporation.s01"}, {"kind", "fact"}, {"content", row.content}});
        EXPECT_EQ(saved.has_value(), row.saved) << (saved ? saved->dump() : saved.error().text());
        // EXPECT_EQ does not stop the test, so the error is read only when there is one.
        if (!row.saved && !saved) EXPECT_TRUE(saved.error().text().starts_with(refusal)) << saved.error();
    }
}

// An angle stored shorter than a usable one (written before the rule, or by
// hand) refuses the evaluation with the same least length the rule counts.
TEST_F(SectionDraftTest, AnAngleTooShortRefusesTheEvaluationWithTheRulesLength) {
    // The angle has seven characters, one below the least length of eight. Writing it by SQL gets
    // it into the table without the command that would set an angle.
    exec("INSERT INTO diligence_section_angles (case_id, data_space_id, node_key, angle_text, source, given_at) VALUES (" +
         q(case_id) + ", " + q(space) + ", 'incorporation.s04', '七个字的评价角', 'lawyer', " + q(kT) + ")");
    const std::string e = error_of({{"node_key", "incorporation.s04"}, {"kind", "evaluation"}, {"content", "出资已缴足。"}});
    EXPECT_TRUE(e.starts_with("本节的评价角度太简略（至少需要8个字的实质内容），评价稿不能保存。"
                              "请告诉律师到报告页把本节评价角度写具体后再写。"))
        << e;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM diligence_section_draft"), 0);
}

TEST_F(SectionDraftTest, AnEvaluationIsSavedForTheLawyersAngle) {
    // Twelve characters, so this angle clears the least length of eight.
    exec("INSERT INTO diligence_section_angles (case_id, data_space_id, node_key, angle_text, source, given_at) VALUES (" +
         q(case_id) + ", " + q(space) + ", 'incorporation.s04', '重点判断历次出资是否到位', 'lawyer', " + q(kT) + ")");
    auto saved = save({{"node_key", "incorporation.s04"}, {"kind", "evaluation"}, {"content", "出资已按期缴足。"}});
    ASSERT_TRUE(saved) << saved.error();
    // The two halves read alike by coincidence: the first is the title of this section, the second
    // the label of the evaluation kind.
    EXPECT_EQ((*saved)["title"], "法律评价 · 法律评价");
    // The draft row carries its own copy of the angle text it was written for.
    EXPECT_EQ(text("SELECT angle_text FROM diligence_section_draft"), "重点判断历次出资是否到位");
}

}  // namespace
}  // namespace qm::diligence_agent
