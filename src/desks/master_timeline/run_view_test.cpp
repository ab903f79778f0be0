// The run view every command answers: the round prompts as text and as
// options, the chart-kind suggestion beside the parts, and the view of a
// case without a run.
#include <gtest/gtest.h>

#include "fs_test_support.h"
#include "desks/master_timeline/run_store.h"
#include "desks/master_timeline/run_view.h"

namespace qm::master_timeline {
namespace {

// Sets the phase and nothing more, so a test that needs candidates, a skeleton or skip notes must
// add them before it builds the view.
RunState run_in(RunPhase phase) {
    RunState r = new_run_record("case-1", {});
    r.phase = phase;
    return r;
}

TEST(RunView, RoundOneAndTwoTexts) {
    RunState r = run_in(RunPhase::select_materials);
    // The second candidate has a string where an integer id is expected; the view then shows it as
    // [0] in the text and gives its option the id "0".
    r.pick_r1 = {Json{{"id", 1}, {"name", "起诉状"}, {"n_sent", 4}, {"n_dated", 2}, {"span", "2023-01-05 至 2023-02-06"}, {"first", "原告诉称"}},
                 Json{{"id", "x"}, {"name", "借条"}, {"n_sent", 1}, {"n_dated", 0}, {"span", "无可识别日期"}, {"first", "今借到"}}};
    const TimelineRunView v = build_run_view(r, {});
    // ASSERT rather than EXPECT, because the lines below dereference the prompt, which is
    // undefined behaviour on an empty optional.
    ASSERT_TRUE(v.prompt);
    EXPECT_EQ(v.prompt->round, 1);
    // Compared whole, so spacing counts too. The heading carries the number of candidates, and
    // each entry is numbered by its id, not by its position.
    EXPECT_EQ(v.prompt->title,
              "第一轮 · 制作图表的材料来源（2 份）\n\n  [1] 起诉状\n      4 句，其中 2 句带日期\u30002023-01-05 至 2023-02-06\n"
              "      首句：原告诉称\n\n  [0] 借条\n      1 句，其中 0 句带日期\u3000无可识别日期\n      首句：今借到\n\n"
              "  [全部] 全部材料\n");
    ASSERT_EQ(v.prompt->options.size(), 2u);
    EXPECT_EQ(v.prompt->options[1].id, "0");
    EXPECT_EQ(v.prompt->options[0].hint, "首句：原告诉称");
    EXPECT_TRUE(v.prompt->allow_all);
    EXPECT_FALSE(v.prompt->allow_ai_decide);

    // With no buckets the note stands in the heading's brackets and the choice of all spans is
    // still offered; unlike round one, the text ends without a newline.
    EXPECT_EQ(spans_round_text({}, "无可识别日期，时间这一轮跳过"), "第二轮 · 时间段（无可识别日期，时间这一轮跳过）\n\n\n  [全部] 全部时间");
}

TEST(RunView, StyleAndEmphasisRounds) {
    const TimelineRunView style = build_run_view(run_in(RunPhase::select_style), {});
    ASSERT_TRUE(style.prompt);
    // Cutting at the first run of six spaces keeps the heading and the first option's line, and
    // leaves the wording beneath it unpinned.
    EXPECT_EQ(style.prompt->title.substr(0, style.prompt->title.find("      ")), "第三轮 · 风格\n\n  [1] 松烟风\u3000推荐\n");
    EXPECT_NE(style.prompt->title.find("\n  [2] 点阵风\n"), std::string::npos);
    EXPECT_NE(style.prompt->title.find("\n  [4] 让 AI 定\n"), std::string::npos);
    EXPECT_TRUE(style.prompt->title.ends_with("\n\n  不回 = 1")) << style.prompt->title;
    // Leaving the style to the AI is counted among the four options and also raises its own flag.
    EXPECT_EQ(style.prompt->options.size(), 4u);
    EXPECT_TRUE(style.prompt->allow_ai_decide);

    RunState r = run_in(RunPhase::select_emphasis);
    r.skeleton = std::vector<Json>{Json{{"id", "e1"}, {"raw", ""}, {"date", "2023-05-04"}, {"head", "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十"}},
                                   Json{{"id", 3}, {"raw", "次日"}, {"head", "付款"}}, Json("bad")};
    const TimelineRunView v = build_run_view(r, {});
    ASSERT_TRUE(v.prompt);
    // Three skeleton entries give four options, as one with the id "0" stands before them.
    ASSERT_EQ(v.prompt->options.size(), 4u);
    EXPECT_EQ(v.prompt->options[0].id, "0");
    // An empty raw falls back to the date. The head of 30 characters is cut to 26, counted in
    // characters: those 26 take 78 bytes in UTF-8.
    EXPECT_EQ(v.prompt->options[1].label, "2023-05-04\u3000一二三四五六七八九十一二三四五六七八九十一二三四五六");
    EXPECT_EQ(v.prompt->options[2].id, "3");
    // An entry that is not an object keeps its place in the list, under the id "?".
    EXPECT_EQ(v.prompt->options[3].id, "?");
}

TEST(RunView, WaitingAndEndedRunsHaveNoPrompt) {
    for (RunPhase p : {RunPhase::awaiting_model_classify, RunPhase::awaiting_model_extract, RunPhase::rendering,
                       RunPhase::completed, RunPhase::failed, RunPhase::cancelled}) {
        RunState r = run_in(p);
        r.skipped = {{2, "不必再选时间段"}};
        // Goes through the JSON text because the point is which members are left out, not which
        // are null.
        const Json wire = Json::parse(serialize_run_view(build_run_view(r, {})));
        EXPECT_FALSE(wire.contains("prompt")) << phase_text(p);
        EXPECT_FALSE(wire.contains("error"));
        EXPECT_FALSE(wire.contains("completedViewId"));
        // The reason gets a fixed prefix; the round number stored with it does not show.
        EXPECT_EQ(wire["skipped"], Json::array({"已自动跳过：不必再选时间段"}));
    }
}

TEST(RunView, ChartKindSuggestion) {
    const std::vector<std::string> s = {
        "2019年1月1日至2020年借款期间。", "2020年3月1日至2021年计息，利息另计。", "2019年1月1日签约。", "2020年6月1日催收。",
        "2022年9月1日起诉，已逾期。", "2021年5月1日付款。"};
    struct Case {
        std::vector<std::int64_t> sids;
        const char* kind;
    } cases[] = {
        {{0, 1}, "期间"},
        {{2, 3, 4}, "日期型（讲距离）或编号型（讲先后），默认日期型"},
        {{2, 3, 5}, "编号"},  // 2019 to 2021: no distance of more than two years
    };
    // Every sentence counts as an event here, so the suggestion depends on the sentences of the
    // part alone.
    const std::vector<std::int64_t> events = {0, 1, 2, 3, 4, 5};
    for (const Case& c : cases) EXPECT_EQ(suggest_chart_kind(Json{{"sids", c.sids}}, s, events), c.kind);
    std::vector<std::string> nine;
    // Nine sentences from 2010 to 2018, each with 逾期: the long distance does not bring up the date
    // kind for a part of this size.
    for (int y = 2010; y < 2019; ++y) nine.push_back(std::to_string(y) + "年1月1日逾期。");
    EXPECT_EQ(suggest_chart_kind(Json{{"sids", {0, 1, 2, 3, 4, 5, 6, 7, 8}}}, nine, {0, 1, 2, 3, 4, 5, 6, 7, 8}), "编号");
}

TEST(RunView, ACaseWithoutARun) {
    qm::testing::TempDir dir;
    const auto empty = read_run_view(dir.path(), "case-1", std::nullopt);
    ASSERT_TRUE(empty) << empty.error();
    // Compared as raw text to pin the member order, and that runId and phase are written as null
    // while an absent prompt, error or completed view is left out.
    EXPECT_EQ(serialize_run_view(*empty),
              R"({"runId":null,"caseFileId":"case-1","phase":null,"progress":"尚未开始","skipped":[],"unfinished":[]})");
    RunState a = run_in(RunPhase::select_style), b = run_in(RunPhase::select_spans), other = new_run_record("case-2", {});
    // The times lie a day apart, and the newer run b is expected first in the list below.
    a.updated_at = "2026-01-01T00:00:00+00:00";
    b.updated_at = "2026-01-02T00:00:00+00:00";
    for (const RunState* r : {&a, &b, &other}) ASSERT_TRUE(save_run(dir.path(), *r));
    // A run id of blanks counts as none given. The saved run of case-2 must not be counted, hence
    // two.
    const Json two = Json::parse(serialize_run_view(read_run_view(dir.path(), "case-1", std::string("   ")).value()));
    EXPECT_EQ(two["progress"], "有 2 条未完成的精品时间轴");
    EXPECT_EQ(two["unfinished"][0]["runId"], b.run_id);
    EXPECT_EQ(two["unfinished"][1]["phase"], "select_style");
    EXPECT_EQ(read_run_view(dir.path(), "case-1", other.run_id).error(), "产线运行不属于本案");
    const Json shown = Json::parse(serialize_run_view(read_run_view(dir.path(), "case-1", a.run_id).value()));
    std::vector<std::string> keys;
    for (auto it = shown.begin(); it != shown.end(); ++it) keys.push_back(it.key());
    // Sorted keys would put caseFileId first, so this holds only while Json keeps members in the
    // order of the text.
    EXPECT_EQ(keys, (std::vector<std::string>{"runId", "caseFileId", "phase", "progress", "prompt", "skipped", "unfinished"}));
}

}  // namespace
}  // namespace qm::master_timeline
