// The scope test of a sentence against the picked materials and time spans,
// the time-cue filter, and the merge of host and model verdicts.
#include <gtest/gtest.h>

#include "desks/master_timeline/scope.h"

namespace qm::master_timeline {
namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

Date ymd(int y, unsigned m, unsigned d) { return Date{year{y}, month{m}, day{d}}; }

// Both lookup tables are fixed: material 1 lies in a sub-folder and material 2 does not; span 1 is
// a quarter that falls inside the two years of span 2. A null pick means no filter, and origin and
// sentences run in parallel by index.
Json selection(Json picked_files, Json picked_spans, std::vector<std::string> origin, std::vector<std::string> sentences) {
    return Json{{"picked_files", picked_files},
                {"pick_r1", Json::array({Json{{"id", 1}, {"name", "甲"}, {"path", "证据/甲.txt"}},
                                         Json{{"id", 2}, {"name", "乙"}, {"path", "乙.txt"}}})},
                {"picked_spans", picked_spans},
                {"pick_r2", Json::array({Json{{"id", 1}, {"label", "2023 年第 2 季度"}},
                                         Json{{"id", 2}, {"label", "2022 至 2023 年"}}})},
                {"origin", origin},
                {"sentences", sentences}};
}

TEST(SpanLabels, GrainAndMembership) {
    EXPECT_EQ(date_span_label(ymd(2023, 5, 4), SpanGrain::quarter), "2023 年第 2 季度");
    EXPECT_EQ(date_span_label(ymd(2023, 5, 4), SpanGrain::two_year), "2022 至 2023 年");
    // An even year opens its own pair, whereas 2023 above belongs to the pair that began in 2022.
    EXPECT_EQ(date_span_label(ymd(2024, 1, 1), SpanGrain::two_year), "2024 至 2025 年");
    EXPECT_EQ(date_span_label(ymd(2023, 5, 4), SpanGrain::year), "2023 年");
    EXPECT_TRUE(date_in_span(ymd(2023, 5, 4), "2023 年第 2 季度"));
    // 1 July is the first day of the third quarter, just past the label's end.
    EXPECT_FALSE(date_in_span(ymd(2023, 7, 1), "2023 年第 2 季度"));
    EXPECT_TRUE(date_in_span(ymd(2022, 1, 9), "2022 至 2023 年"));
    EXPECT_TRUE(date_in_span(ymd(2023, 12, 31), "2022 至 2023 年"));
}

TEST(SentenceScope, PickedSpansAndFiles) {
    // The first three sentences come from material 1 and the last from material 2. These are bare
    // file names, while the row of material 1 holds a path with a folder.
    const std::vector<std::string> origin = {"甲.txt", "甲.txt", "甲.txt", "乙.txt"};
    const std::vector<std::string> sentences = {"2023年5月4日签约。", "2023年7月1日付款。", "双方确认。", "2023年5月9日。"};
    struct Case {
        Json files, spans;
        std::int64_t j;
        bool in;
    } cases[] = {
        {Json(), Json::array({1}), 0, true},       // inside the quarter
        {Json(), Json::array({1}), 1, false},      // outside it
        {Json(), Json::array({1}), 2, true},       // no date passes
        {Json(), Json::array({2}), 1, true},       // two-year label
        {Json(1), Json(), 3, false},               // one number picks material 1; sentence 3 is 乙's
        {Json::array({2}), Json(), 2, false},      // not from the picked material, even without a date
        {Json::array({1}), Json(), 0, true},       // a sub-folder material matched by its display name
        {Json::array({1, 2}), Json::array({1}), 3, true},
        {Json::array({1}), Json::array({1}), 42, true},  // beyond the lists
    };
    for (const Case& c : cases) {
        const auto in = sentence_in_scope(selection(c.files, c.spans, origin, sentences), c.j);
        // An error would leave no value to read in the next line, so the test stops here.
        ASSERT_TRUE(in) << in.error();
        EXPECT_EQ(*in, c.in) << c.files << " " << c.spans << " " << c.j;
    }
    // A selection that is not an object holds no picks, so the sentence is in scope.
    EXPECT_TRUE(sentence_in_scope(Json::array(), 0).value());
}

TEST(SentenceScope, PickedMaterialWithoutPathFails) {
    Json sel = selection(Json::array({1}), Json(), {"甲.txt"}, {"x"});
    // Removes the path from the row of material 1, the one that is picked; a missing path on a row
    // nobody picked would not matter.
    sel["pick_r1"][0].erase("path");
    const auto in = sentence_in_scope(sel, 0);
    ASSERT_FALSE(in);
    // Searching backwards from position 0 can match only at the start, so this checks the
    // beginning of the message and leaves the rest free to change.
    EXPECT_EQ(in.error().rfind("勾中的材料 [甲] 在 state 的 pick_r1 里没有 path，无法精确过筛。", 0), 0u) << in.error();
    // The item filter drops what the test cannot decide; items without sources stay.
    const auto kept = filter_items_to_selection({Json{{"src_sids", {0}}}, Json{{"src_sids", Json::array()}}}, sel);
    // The first item rests on sentence 0, whose scope is an error, and goes; the second has an
    // empty source list and stays.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0]["src_sids"].empty());
}

TEST(SentenceScope, ItemsAndEventSentencesOfPickedParts) {
    // With the second quarter of 2023 picked, sentence 0 is inside, 2 and 7 are outside, and the
    // letters carry no date and therefore pass.
    const Json sel = selection(Json(), Json::array({1}), {}, {"2023年5月1日", "a", "2023年8月1日", "b", "c", "d", "e", "2023年9月9日"});
    // e1 falls at its first source, sentence 2. In e2 sentence 0 passes and the string "x" is
    // skipped, so the item stays.
    const auto kept = filter_items_to_selection({Json{{"id", "e1"}, {"src_sids", {2, 7}}}, Json{{"id", "e2"}, {"src_sids", {0, "x"}}}}, sel);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]["id"], "e2");

    RunState run;
    run.events = std::vector<std::int64_t>{0, 1, 2, 3};
    run.parts = std::vector<Json>{Json{{"id", 1}, {"sids", {3, 1, 0}}}, Json{{"id", 2}, {"sids", {2}}}};
    run.picked_part_ids = std::vector<std::int64_t>{1, 2};
    // Part 1 lists 3, 1, 0 and they come back in ascending order; sentence 2 of part 2 is an
    // event, but its August date puts it out of scope.
    EXPECT_EQ(in_scope_event_sentences(run, sel).value(), (std::vector<std::int64_t>{0, 1, 3}));
}

TEST(TimeCue, SentencesWithAndWithout) {
    // The samples reach both halves of the test: "次日" is found in the word list, while "19.3.5"
    // and "初三" are found by the expressions alone.
    for (const char* yes : {"合同于2019年3月5日签订", "次日，被告付款", "三个工作日内付清", "下午3点半到场", "19.3.5 到账", "初三见面"})
        EXPECT_TRUE(has_time_cue(yes)) << yes;
    for (const char* no : {"双方确认上述事实", "原告主张被告返还借款"}) EXPECT_FALSE(has_time_cue(no)) << no;
}

TEST(TimeCue, CandidatesAndMergedVerdicts) {
    RunState run;
    run.sentences = {"双方确认。", "2023年5月4日签约。", "无时间。", "2023年7月1日付款。", "也无时间。"};
    // Nothing is picked yet, so the flags show the time cue on its own.
    EXPECT_EQ(candidate_mask(run), (std::vector<bool>{false, true, false, true, false}));
    run.picked_spans = std::vector<std::int64_t>{1};
    run.pick_r2 = {Json{{"id", 1}, {"label", "2023 年第 2 季度"}}};
    // With the second quarter picked, the July sentence at index 3 loses its flag although it
    // still has a time cue.
    EXPECT_EQ(candidate_mask(run), (std::vector<bool>{false, true, false, false, false}));

    // The mask from before the pick: the model answers for 1 and 3, the host for 0, 2 and 4.
    const std::vector<bool> flags = {false, true, false, true, false};
    // The model's claim on 0 must give way to the host. Index 9 lies beyond the five flags and one
    // verdict has no index; both are kept.
    const auto merged = merge_host_verdicts(flags, {Json{{"i", 3}, {"is_event", true}}, Json{{"i", 0}, {"is_event", true}},
                                                    Json{{"i", 9}}, Json{{"why", "no index"}},
                                                    Json{{"i", 1}, {"is_event", false}}});
    std::vector<std::string> order;
    // A verdict without an index shows as "-", which makes its place at the end visible.
    for (const Json& v : merged) order.push_back(v.contains("i") ? v["i"].dump() : "-");
    EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "2", "3", "4", "9", "-"}));
    EXPECT_EQ(merged[0], host_verdict(0));
    // The model's verdict on candidate 3 comes through the merge unchanged.
    EXPECT_EQ(merged[3]["is_event"], true);
}

}  // namespace
}  // namespace qm::master_timeline
