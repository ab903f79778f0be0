// The capacities the model writes within: measured on a trial chart of the
// run's event sentences (the longest card text that keeps the drawing's
// layout, the title capacity of that chart), the fallback when there is
// nothing to measure, and the event ids read from verdicts.
#include <gtest/gtest.h>

#include "desks/master_timeline/item_capacity.h"
#include "documents/timeline_chart/capacity.h"

namespace qm::master_timeline {
namespace {

RunState run_with_events(std::vector<std::int64_t> events) {
    RunState run = new_run_record("case-1", {{"起诉状.txt", "x"}});
    run.sentences = {"2023年1月5日，原告与被告签订借款合同。", "2023年2月6日，原告向被告交付借款十万元。",
                     "2023年3月1日，被告向原告出具借条。", "2023年6月28日，被告拒绝还款。"};
    run.events = std::move(events);
    return run;
}

TEST(ItemCapacity, NothingToMeasureGivesTheFallback) {
    EXPECT_EQ(measure_item_capacity(run_with_events({})), (std::pair<std::int32_t, std::int32_t>{40, 18}));
    RunState none = run_with_events({});
    none.events.reset();
    EXPECT_EQ(measure_item_capacity(none), (std::pair<std::int32_t, std::int32_t>{40, 18}));
    // Ids past the sentences give no trial card.
    EXPECT_EQ(measure_item_capacity(run_with_events({7, 9})), (std::pair<std::int32_t, std::int32_t>{40, 18}));
    EXPECT_FALSE(skeleton_event(run_with_events({}), 4));
    EXPECT_EQ(*skeleton_event(run_with_events({}), 1),
              Json::parse(R"({"id":"1","head":"2023年2月6日，原告向被告交付借款十万元。","time":{"date":"","raw":""}})"));
}

TEST(ItemCapacity, TheLongestCardTextThatKeepsTheLayout) {
    const RunState run = run_with_events({0, 1, 2, 3});
    const auto [head, title] = measure_item_capacity(run);
    EXPECT_GE(head, 1);
    EXPECT_LE(head, 140);
    EXPECT_GT(title, 0);
    Json spec{{"schema_version", 2}, {"title_text", "图名待定"}, {"events", Json::array()}, {"spans", Json::array()}};
    for (std::int64_t i : *run.events) spec["events"].push_back(*skeleton_event(run, i));
    const auto [best, base] = max_head_capacity(spec);
    EXPECT_EQ(best, head);
    ASSERT_TRUE(base);
    // At the capacity the chart is laid out as with one character; one more changes that.
    EXPECT_EQ(timeline_chart::probe_head_capacity(spec, head), base);
    if (head < 140) EXPECT_NE(timeline_chart::probe_head_capacity(spec, head + 1), base);
    // The title capacity is the trial chart's own.
    EXPECT_EQ(title, timeline_chart::plan_label_capacity(spec).value()["title_cap"].get<std::int32_t>());
}

TEST(ItemCapacity, AProbeOfAMapWithoutEventsDrawsItUnchanged) {
    const Json spans = Json::parse(
        R"({"schema_version":2,"title_text":"期间","axis":{"start":"2023/01/05","end":"2023/06/28"},)"
        R"("spans":[{"id":"s1","from":"2023/01/05","to":"2023/06/28","label_text":"借款期间"}],"points":[]})");
    EXPECT_EQ(timeline_chart::probe_head_capacity(spans, 1), "期间型·横向");
    EXPECT_EQ(timeline_chart::probe_head_capacity(Json::object(), 5), std::nullopt);
}

TEST(ItemCapacity, EventIdsFromVerdicts) {
    const std::vector<Json> verdicts = Json::parse(R"([
        {"i": 0, "is_event": true},
        {"i": 1, "is_event": "true"},
        {"i": -2, "is_event": true},
        {"i": 3.5, "is_event": true},
        {"i": 4, "is_event": false},
        {"is_event": true},
        "5",
        {"i": 6, "is_event": true},
        {"i": 0, "is_event": true}
    ])").get<std::vector<Json>>();
    EXPECT_EQ(event_ids_from_verdicts(verdicts), (std::vector<std::int64_t>{0, 6, 0}));
}

}  // namespace
}  // namespace qm::master_timeline
