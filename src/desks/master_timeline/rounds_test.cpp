// The rounds before the model stages: opening a run, the time-span round and
// its buckets, the gate against too broad a selection, the answer parser and
// the step runner's answers and refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fs_test_support.h"
#include "desks/master_timeline/rounds.h"
#include "desks/master_timeline/run_store.h"
#include "desks/master_timeline/stage_start.h"

namespace qm::master_timeline {
namespace {

using namespace std::chrono;

// Writes month and day without padding, as in 2020年1月1日. Taking sys_days lets a test add days and
// still get a valid date.
std::string cn_date(sys_days d) {
    const year_month_day ymd(d);
    return std::to_string(static_cast<int>(ymd.year())) + "年" + std::to_string(static_cast<unsigned>(ymd.month())) + "月" +
           std::to_string(static_cast<unsigned>(ymd.day())) + "日";
}

// Each copy ends in its own full stop, so n copies read as n sentences.
std::string repeated(const std::string& sentence, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += sentence;
    return out;
}

// The parser judges form only: -1 and a repeated 3 come back as given, and it is left to
// apply_answer to refuse ids that were not offered.
TEST(PickedIds, TokensAndTheirRefusals) {
    // The gap at 4 shows that "all" returns the offered ids themselves and not a run of numbers up
    // to a count.
    const std::vector<std::int64_t> all = {1, 2, 3, 5};
    struct Case {
        std::vector<std::string> tokens;
        std::vector<std::int64_t> ids;
        // Null marks a case that must parse.
        const char* error;
    } cases[] = {
        {{"2，3, 5"}, {2, 3, 5}, nullptr},
        {{"2,,3"}, {2, 3}, nullptr},
        {{"+2", "-1"}, {2, -1}, nullptr},
        {{"3", "3"}, {3, 3}, nullptr},
        {{"全部"}, {1, 2, 3, 5}, nullptr},
        {{"1", "all"}, {1, 2, 3, 5}, nullptr},
        {{}, {}, "请至少勾选一项"},
        {{" , ，"}, {}, "请至少勾选一项"},
        {{"ai"}, {}, "无法识别编号 ai"},
        {{"1", "2x"}, {}, "无法识别编号 2x"},
    };
    for (const Case& c : cases) {
        const auto ids = parse_picked_ids(c.tokens, all);
        if (c.error) {
            ASSERT_FALSE(ids);
            EXPECT_EQ(ids.error(), c.error);
        } else {
            ASSERT_TRUE(ids) << ids.error();
            EXPECT_EQ(*ids, c.ids);
        }
    }
}

// The cases sit on both sides of each change of grain: 729 and 730 days around 2 years, 2190 and
// 2191 around 6, with a year taken as 365 days.
TEST(SpanRound, GrainFollowsTheSpreadOfTheDates) {
    // The first day of a year and of a quarter, so the first bucket's label depends on the grain
    // alone.
    const sys_days first = sys_days{2020y / 1 / 1};
    struct Case {
        int days;
        const char* first_label;
        // Null leaves the note unchecked.
        const char* note;
    } cases[] = {
        {10, "2020 年第 1 季度", "全部落在 2020-01-01 这一天"},
        {45, "2020 年第 1 季度", "全部跨度 2020-01-01 至 2020-02-15，约 1 个月"},
        {729, "2020 年第 1 季度", nullptr},
        {730, "2020 年", nullptr},
        {2190, "2020 年", nullptr},
        {2191, "2020 至 2021 年", "全部跨度 2020-01-01 至 2025-12-31，约 6.0 年"},
    };
    for (const Case& c : cases) {
        const Json candidate{{"id", 1}, {"sentences", {cn_date(first) + "签约。", cn_date(first + days{c.days}) + "付款。"}}};
        // The empty pick list makes the only candidate count.
        const auto [buckets, note] = span_candidates({candidate}, {});
        ASSERT_FALSE(buckets.empty());
        EXPECT_EQ(buckets.front()["label"], c.first_label) << c.days;
        EXPECT_EQ(buckets.front()["id"], 1);
        if (c.note) {
            EXPECT_EQ(note, c.note) << c.days;
        }
    }
    // Without a date there is no spread to measure: the buckets are empty and the note alone says
    // why.
    const auto [none, note] = span_candidates({Json{{"id", 1}, {"sentences", {"没有日期"}}}}, {});
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(note, "无可识别日期，时间这一轮跳过");
    // Only the picked candidates count.
    const auto [picked, unused] = span_candidates(
        {Json{{"id", 1}, {"sentences", {"2020年1月1日"}}}, Json{{"id", 2}, {"sentences", {"2024年1月1日"}}}}, {2});
    // Had candidate 1 counted too, the dates would lie 1461 days apart, about 4 years, and give
    // two yearly buckets in place of this one quarter.
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_EQ(picked[0]["label"], "2024 年第 1 季度");
}

TEST(SpanRound, WhenItIsAsked) {
    // Eight dates in two buckets is the smallest case that is asked; the next lines take away one
    // date, then the second bucket.
    EXPECT_TRUE(spans_round_needed(2, 8).needed);
    EXPECT_EQ(spans_round_needed(2, 7).message, "材料里只有 7 个日期");
    EXPECT_FALSE(spans_round_needed(2, 7).needed);
    EXPECT_EQ(spans_round_needed(1, 50).message, "材料只覆盖一小段时间");
    EXPECT_EQ(spans_round_needed(0, 0).message, "材料只覆盖一小段时间");
}

// Follows a single material from start_run to the style round in one call, with a skip note for
// each round passed over.
TEST(StartRun, OneMaterialPassesTheFirstTwoRounds) {
    qm::testing::TempDir dir;
    EXPECT_EQ(start_run(dir.path(), "case-1", {}).error(), "本案没有可读取的材料正文。排除态材料不会进入清单。");
    // The folder and the ending show where names come from: the skip note has the listing's name,
    // 借条, while origin keeps the file name, 借条.txt.
    const auto run = start_run(dir.path(), "case-1", {{"证据/借条.txt", "2023年5月4日借款十万元。次日付款。"}});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->phase, RunPhase::select_style);
    ASSERT_EQ(run->skipped.size(), 2u);
    EXPECT_EQ(run->skipped[0].round, 1);
    EXPECT_EQ(run->skipped[0].reason, "只有一份材料（借条）");
    // A single bucket leaves nothing to choose between, so this message comes up whatever the
    // number of dates.
    EXPECT_EQ(run->skipped[1].reason, "材料只覆盖一小段时间");
    EXPECT_EQ(run->picked_files, std::vector<std::int64_t>{1});
    // Without this the origin check below would also pass on no sentences, comparing two empty
    // lists.
    ASSERT_FALSE(run->sentences.empty());
    EXPECT_EQ(run->origin, std::vector<std::string>(run->sentences.size(), "借条.txt"));
    // Reads the record back from disk, as the next step would, to show that the loaded sentences
    // were saved.
    EXPECT_EQ(load_run(dir.path(), run->run_id)->sentences, run->sentences);
}

TEST(StartRun, TheFirstRoundShowsTheMaterialsOwnFirstSentenceAndNoInventedDay) {
    qm::testing::TempDir dir;
    // Two materials keep the run waiting at round 1, so the listing can be looked at before a pick
    // moves it on.
    const auto run = start_run(dir.path(), "case-1",
                               {{"起诉状.pdf", "--- 第 1 页 ---\n\n借款发生于2023年5月。\n\n--- 第 2 页 ---\n\n被告至今未还。"},
                                {"借条.txt", "2023年5月4日借款十万元。"}});
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->phase, RunPhase::select_materials);
    ASSERT_EQ(run->pick_r1.size(), 2u);
    EXPECT_EQ(run->pick_r1[0]["first"], "借款发生于2023年5月。");
    // The text names a month without a day, and the span must not add one.
    EXPECT_EQ(run->pick_r1[0]["span"], "2023-05");
    // One sentence on each page; the marker lines are not counted.
    EXPECT_EQ(run->pick_r1[0]["n_sent"], 2);
    for (const auto& s : run->pick_r1[0]["sentences"]) EXPECT_EQ(s.get<std::string>().find("页 ---"), std::string::npos);
}

// Tests both sides of kScopeLimit. One material with a single repeated date has one bucket, so
// start_run passes rounds 1 and 2 and reaches the gate by itself.
TEST(StartRun, TheGateLetsEightHundredCandidatesThrough) {
    qm::testing::TempDir dir;
    for (int n : {800, 801}) {
        const auto run = start_run(dir.path(), "case-1", {{"流水.txt", repeated("2023年5月4日转账一笔。", n)}});
        // Being sent back is still a successful start: the run comes back with the message in its
        // error field.
        ASSERT_TRUE(run) << run.error();
        if (n == 800) {
            EXPECT_EQ(run->phase, RunPhase::select_style);
            EXPECT_EQ(run->sentences.size(), 800u);
            continue;
        }
        EXPECT_EQ(run->phase, RunPhase::select_materials);
        EXPECT_EQ(run->progress, "第一轮 · 制作图表的材料来源（1 份）");
        EXPECT_EQ(run->error, "选的材料太多：精品时间轴适合几份关键材料，请少选几份或缩短时间段；要看全案经过请用『画案情时间线』");
        EXPECT_TRUE(run->sentences.empty());
        // The notes for rounds 1 and 2 were added before the gate and must go with the picks.
        EXPECT_TRUE(run->skipped.empty());
        EXPECT_FALSE(run->picked_files);
        // The listing stays, because round 1 is asked again from it.
        EXPECT_EQ(run->pick_r1.size(), 1u);
    }
}

// Each test gets its own directory, and the helpers leave a saved run there for advance_step to
// find by id.
class Steps : public ::testing::Test {
protected:
    qm::testing::TempDir dir;
    // Two materials with dates in two quarters: round 1 is asked.
    RunState opened() {
        auto run = start_run(dir.path(), "case-1",
                             {{"起诉状.txt", "2023年1月5日签约。2023年2月6日付款。"}, {"证据/借条.txt", "2023年5月4日借款。"}});
        // An EXPECT, because gtest's ASSERT macros return without a value and so cannot be used in
        // a helper that returns one.
        EXPECT_TRUE(run) << run.error();
        return *run;
    }
    // Picking everything goes past the spans round: three dates in two quarters stay under the
    // limit of more than 7.
    RunState at_style() {
        const RunState run = opened();
        auto next = advance_step(dir.path(), run.run_id, {"全部"});
        EXPECT_TRUE(next) << next.error();
        EXPECT_EQ(next->phase, RunPhase::select_style);
        return *next;
    }
};

TEST_F(Steps, MaterialsThenStyle) {
    const RunState run = opened();
    EXPECT_EQ(run.phase, RunPhase::select_materials);
    // Both ids come in one token with a full-width comma, as a user may type them.
    const auto next = advance_step(dir.path(), run.run_id, {"1，2"});
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->picked_files, (std::vector<std::int64_t>{1, 2}));
    // Only round 2 was passed over; round 1 was asked and answered, so it leaves no note.
    ASSERT_EQ(next->skipped.size(), 1u);
    EXPECT_EQ(next->skipped[0].reason, "材料里只有 3 个日期");
    EXPECT_EQ(next->pick_r2.size(), 2u);
    // A spans round passed over counts as all buckets picked.
    EXPECT_EQ(next->picked_spans, (std::vector<std::int64_t>{1, 2}));
    // One entry per sentence, in the order of the materials: two from the first, one from the
    // second.
    EXPECT_EQ(next->origin, (std::vector<std::string>{"起诉状.txt", "起诉状.txt", "借条.txt"}));
    EXPECT_EQ(next->progress, "第三轮 · 风格");
}

TEST_F(Steps, StyleAnswers) {
    struct Case {
        const char* answer;
        const char* style;
        bool skips_emphasis;
    } cases[] = {
        {"", "松烟风", false},   {"1", "松烟风", false},   {"4", "松烟风", false}, {"d", "松烟风", false},
        {"ai", "松烟风", false}, {"默认", "松烟风", false}, {" 2 ", "点阵风", true}, {"点阵风", "点阵风", true},
        {"3", "白描", true},     {"白描", "白描", true},
    };
    for (const Case& c : cases) {
        // A new run for each answer, since an accepted one moves the run out of the style round.
        const RunState run = at_style();
        const auto next = advance_step(dir.path(), run.run_id, {c.answer});
        ASSERT_TRUE(next) << c.answer << ": " << next.error();
        EXPECT_EQ(next->style, c.style) << c.answer;
        EXPECT_EQ(next->phase, RunPhase::awaiting_model_classify);
        EXPECT_EQ(next->progress, "正在判定每句是否为已发生的事实，并划分部分…");
        // The list already holds the note for round 2, so the round number of the last note tells
        // whether the style added its own.
        const bool skipped = !next->skipped.empty() && next->skipped.back().round == 5;
        EXPECT_EQ(skipped, c.skips_emphasis) << c.answer;
        if (skipped) {
            EXPECT_EQ(next->skipped.back().reason, std::string(c.style) + " 不需要标红：单色或自有视觉规则");
        }
    }
}

TEST_F(Steps, RefusedAnswersFailTheRunExceptInThePartsRound) {
    struct Case {
        std::vector<std::string> answer;
        const char* error;
    } style_cases[] = {{{"9"}, "没有第 9 项，请报 1 到 4（4 = 让我替你定）"}, {{"AI"}, "没有第 AI 项，请报 1 到 4（4 = 让我替你定）"}};
    for (const Case& c : style_cases) {
        // A refusal ends the run, so each case needs its own.
        const RunState run = at_style();
        const auto refused = advance_step(dir.path(), run.run_id, c.answer);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
        const RunState now = load_run(dir.path(), run.run_id).value();
        EXPECT_EQ(now.phase, RunPhase::failed);
        EXPECT_EQ(now.error, c.error);
        // The failure is saved on the record as it was before the answer, so no style is set.
        EXPECT_FALSE(now.style);
        // An ended run answers its reason and stays as it is.
        EXPECT_EQ(advance_step(dir.path(), run.run_id, {"1"}).error(), c.error);
    }
    // "7" is a proper number that was not offered, and "ai" has no meaning in the materials round;
    // the two fail at different checks with different texts.
    for (const Case& c : {Case{{"7"}, "勾选了不存在的材料编号"}, Case{{"ai"}, "无法识别编号 ai"}}) {
        const RunState run = opened();
        EXPECT_EQ(advance_step(dir.path(), run.run_id, c.answer).error(), c.error);
        EXPECT_EQ(load_run(dir.path(), run.run_id)->phase, RunPhase::failed);
    }

    // Puts a run into the parts round by hand, without the model stages. Sentence 0 is the only
    // event and belongs to part 1; part 2 holds just sentence 1.
    RunState parts = opened();
    parts.phase = RunPhase::select_parts;
    parts.sentences = {"2023年1月5日签约。", "说明。"};
    parts.events = std::vector<std::int64_t>{0};
    parts.parts = std::vector<Json>{Json{{"id", 1}, {"name", "签约"}, {"sids", {0}}}, Json{{"id", 2}, {"name", "说明"}, {"sids", {1}}}};
    ASSERT_TRUE(save_run(dir.path(), parts));
    EXPECT_EQ(advance_step(dir.path(), parts.run_id, {"3"}).error(), "勾选了不存在的部分编号");
    EXPECT_EQ(advance_step(dir.path(), parts.run_id, {"2"}).error(), "勾选的部分里没有事实句，换一个部分。");
    // After two refusals the saved run still waits in the same round, which is what lets the next
    // answer succeed.
    EXPECT_EQ(load_run(dir.path(), parts.run_id)->phase, RunPhase::select_parts);
    // "ai" picks both parts. Part 2 has no event of its own, but part 1 brings one, and that is
    // enough.
    const auto picked = advance_step(dir.path(), parts.run_id, {"ai"});
    ASSERT_TRUE(picked) << picked.error();
    EXPECT_EQ(picked->picked_part_ids, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(picked->phase, RunPhase::awaiting_model_extract);

    // A completed run carries no error text, so the refusal falls back to the fixed sentence.
    RunState done = opened();
    done.phase = RunPhase::completed;
    ASSERT_TRUE(save_run(dir.path(), done));
    EXPECT_EQ(advance_step(dir.path(), done.run_id, {"1"}).error(), "这一轮已经结束");
}

// Covers who chose the mark as well as which entry has it: "model" for the default, "user" for a
// named entry, "none" when nothing is to be marked.
TEST_F(Steps, EmphasisAnswers) {
    struct Case {
        const char* style;
        std::vector<Json> skeleton;
        const char* answer;
        // No value means that nothing is marked, also where the default finds an empty skeleton.
        std::optional<std::string> emphasis;
        const char* source;
    } cases[] = {
        {"松烟风", {Json{{"id", "e2"}}, Json{{"id", "e5"}}}, "", "e2", "model"},
        {"松烟风", {}, "ai", std::nullopt, "model"},
        {"松烟风", {Json{{"id", 7}}}, "", "7", "model"},
        {"松烟风", {Json{{"id", "e2"}}}, "无", std::nullopt, "none"},
        {"松烟风", {Json{{"id", "e2"}}, Json{{"id", "e5"}}}, "e5", "e5", "user"},
        {"白描", {Json{{"id", "e2"}}}, "whatever", std::nullopt, "none"},
    };
    for (const Case& c : cases) {
        // Style and skeleton are written straight into a saved run, so the earlier rounds and
        // model stages are not needed.
        RunState run = opened();
        run.phase = RunPhase::select_emphasis;
        run.style = c.style;
        run.skeleton = c.skeleton;
        ASSERT_TRUE(save_run(dir.path(), run));
        const auto next = advance_step(dir.path(), run.run_id, {c.answer});
        ASSERT_TRUE(next) << next.error();
        EXPECT_EQ(next->phase, RunPhase::rendering);
        EXPECT_EQ(next->emphasis, c.emphasis) << c.answer;
        EXPECT_EQ(next->emphasis_source, c.source) << c.answer;
    }
    RunState run = opened();
    run.phase = RunPhase::select_emphasis;
    run.style = "松烟风";
    run.skeleton = std::vector<Json>{Json{{"id", "e2"}}};
    ASSERT_TRUE(save_run(dir.path(), run));
    // The default style is what makes an unknown id a refusal; the last case above shows another
    // style accepting any text.
    EXPECT_EQ(advance_step(dir.path(), run.run_id, {"e9"}).error(), "没有第 e9 项");
    EXPECT_EQ(load_run(dir.path(), run.run_id)->phase, RunPhase::failed);
}

TEST(Injection, AnyModelOutputFromThePageIsRefused) {
    EXPECT_TRUE(check_no_injection(std::nullopt, std::nullopt, std::nullopt, false));
    // An empty array is still a value that was handed in, so it is refused like a full one.
    EXPECT_EQ(check_no_injection(Json::array(), std::nullopt, std::nullopt, false).error(), "master_timeline_injection_rejected");
    EXPECT_FALSE(check_no_injection(std::nullopt, std::nullopt, Json::array({1}), false));
}

// A cancel and an answer racing on one run: whichever wins, a cancel that
// was made is never overwritten by the answer's save.
TEST_F(Steps, ACancelIsNeverLostToARacingAnswer) {
    // Repeated because one pass shows only one of the two orders, and which one comes up is left
    // to the scheduler.
    for (int round = 0; round < 20; ++round) {
        const RunState run = at_style();
        std::atomic<bool> go{false};
        // Starts as an error, so the check after the joins fails unless the cancel really reported
        // success.
        std::expected<RunState, std::string> cancelled = std::unexpected(std::string());
        std::thread canceller([&] {
            while (!go) std::this_thread::yield();
            cancelled = cancel_run(dir.path(), run.run_id);
        });
        std::thread answerer([&] {
            while (!go) std::this_thread::yield();
            (void)advance_step(dir.path(), run.run_id, {"1"});
        });
        // Releases both threads together, so that starting one after the other does not settle the
        // order.
        go = true;
        // Both threads must be finished before cancelled and the saved record are read.
        canceller.join();
        answerer.join();
        ASSERT_TRUE(cancelled) << cancelled.error();
        EXPECT_EQ(cancelled->phase, RunPhase::cancelled);
        // Holds in both orders: an answer that comes first leaves a run that can still be
        // cancelled, and one that comes second finds an ended run and is refused.
        EXPECT_EQ(load_run(dir.path(), run.run_id)->phase, RunPhase::cancelled) << round;
    }
}

// While the first task of a run's stage is at work (here: waiting for the
// run, which the test holds), a second start finds it and starts nothing.
TEST_F(Steps, OneStageTaskPerRunAndStage) {
    const RunState run = at_style();
    // Accepting the style leaves the run waiting for classification, so there is a stage to start.
    ASSERT_TRUE(advance_step(dir.path(), run.run_id, {"1"}));
    EXPECT_FALSE(start_pending_stage(dir.path(), opened().run_id));  // not waiting for a stage
    // Taken before the first start, so that its task cannot finish before the second start looks
    // for it.
    auto hold = lock_run(run.run_id);
    EXPECT_TRUE(start_pending_stage(dir.path(), run.run_id));
    EXPECT_FALSE(start_pending_stage(dir.path(), run.run_id));
}

TEST_F(Steps, AClassificationWithoutATimeExpressionFailsAtOnce) {
    RunState run = at_style();
    auto waiting = advance_step(dir.path(), run.run_id, {"1"});
    ASSERT_TRUE(waiting);
    RunState stored = *waiting;
    // Neither sentence holds a date or another time expression, so there is nothing to place on a
    // timeline.
    stored.sentences = {"双方确认上述事实。", "原告主张被告返还借款。"};
    // run_pending_stage is given only the id, so the changed sentences have to be on disk first.
    ASSERT_TRUE(save_run(dir.path(), stored));
    const auto staged = run_pending_stage(dir.path(), run.run_id);
    ASSERT_FALSE(staged);
    const std::string reason =
        "所选材料与时间段里没有一句含时间表述（日期、年月、次日、同年之类），画不出时间轴。请换一批有时间记载的材料，或放宽时间段。";
    // The caller gets the same text that is kept on the failed record, checked below.
    EXPECT_EQ(staged.error(), reason);
    const RunState now = load_run(dir.path(), run.run_id).value();
    EXPECT_EQ(now.phase, RunPhase::failed);
    EXPECT_EQ(now.error, reason);
    // A cancelled run is left alone by its stage.
    RunState other = at_style();
    ASSERT_TRUE(advance_step(dir.path(), other.run_id, {"1"}));
    ASSERT_TRUE(cancel_run(dir.path(), other.run_id));
    // Finding the run cancelled is no error for the stage: it returns a value, and the saved phase
    // stays cancelled.
    ASSERT_TRUE(run_pending_stage(dir.path(), other.run_id));
    EXPECT_EQ(load_run(dir.path(), other.run_id)->phase, RunPhase::cancelled);
}

}  // namespace
}  // namespace qm::master_timeline
