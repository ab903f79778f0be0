// The drawing step over small runs: which layout the items give, how dates,
// sources, lanes, pictures and the emphasis are written, what the review
// block reports (quotes, left-out text, event sentences no card cites) and
// that only a chart the dispatcher answered is kept in the run.
#include <gtest/gtest.h>

#include <algorithm>

#include "desks/master_timeline/chart_assembly.h"

namespace qm::master_timeline {
namespace {

// A sentence's index here is its id in src_sids, events and parts. Tests compare quotes with these
// texts directly.
const std::vector<std::string> kSentences = {
    "2023年1月5日，原告与被告签订借款合同。", "2023年2月6日，原告向被告交付借款十万元。",
    "2023年3月1日，被告向原告出具借条。", "2023年6月28日，被告拒绝还款。"};

// The id is taken as Json so that a test can pass a number or null as well as a string. The item
// cites exactly one sentence, i.
Json point(std::int64_t i, Json id, std::string head, std::string date, std::string raw) {
    return Json{{"id", std::move(id)}, {"src_sids", Json::array({i})}, {"head", std::move(head)}, {"date", std::move(date)},
                {"raw", std::move(raw)}, {"certainty", "exact"}, {"kind", "occur"}};
}

// Four dated items, each the whole fact of its sentence; the one part holds
// every sentence.
RunState drawn_run() {
    // Each head is its sentence without the date and the final stop, and each raw is that date as
    // the sentence writes it. The omission check therefore finds nothing to keep, and a test that
    // wants a finding has to disturb one of these texts.
    RunState run = new_run_record("case-1", {{"起诉状.txt", "x"}});
    run.phase = RunPhase::rendering;
    run.sentences = kSentences;
    run.origin.assign(kSentences.size(), "起诉状.txt");
    // These ids and the sids of the picked part agree. A test that adds an event sentence to the
    // scope extends both lists.
    run.events = std::vector<std::int64_t>{0, 1, 2, 3};
    run.parts = std::vector<Json>{Json{{"id", 1}, {"name", "借款"}, {"sids", Json::array({0, 1, 2, 3})}}};
    run.picked_part_ids = std::vector<std::int64_t>{1};
    run.items = std::vector<Json>{point(0, "1", "原告与被告签订借款合同", "2023/01/05", "2023年1月5日"),
                                  point(1, "2", "原告向被告交付借款十万元", "2023/02/06", "2023年2月6日"),
                                  point(2, "3", "被告向原告出具借条", "2023/03/01", "2023年3月1日"),
                                  point(3, "4", "被告拒绝还款", "2023/06/28", "2023年6月28日")};
    run.title = "借款纠纷始末";
    return run;
}

// Tells items that were never set, which are refused, from an empty list, which gets a point chart
// with no events. The missing title is filled in with the default name.
TEST(ChartAssembly, NoItemsIsRefusedAndAnEmptyListGivesAnEmptyPointChart) {
    RunState run = drawn_run();
    run.items.reset();
    EXPECT_EQ(assemble_chart_spec(run).error(), "还没有事项，不能出图");
    run.items = std::vector<Json>{};
    run.title.reset();
    const Json spec = assemble_chart_spec(run).value();
    EXPECT_EQ(spec["layout"], "numbered_point_timeline");
    EXPECT_EQ(spec["title_text"], "图名待定");
    EXPECT_EQ(spec["schema_version"], 2);
    EXPECT_TRUE(spec["events"].empty());
    EXPECT_FALSE(spec.contains("lanes"));
    EXPECT_FALSE(spec.contains("scope"));
}

TEST(ChartAssembly, DatesAndTheirDisplayForms) {
    struct Case {
        std::string date, raw;
        std::string want_date, want_text, want_certainty, want_raw;
    };
    // The first row is trimmed, gets slashes and is padded only for display. Two fields stay as
    // they are. In the third row 13 is kept and "x" counts as 1, giving 2023.13.01. In the fourth
    // the plus goes, 021 reads as 21 and the last field is dropped. An empty raw takes the
    // normalised date, and an empty date makes the event relative.
    const std::vector<Case> cases = {
        {"2023-5-7 ", "", "2023/5/7", "2023.05.07", "exact", "2023/5/7"},
        {"2023/05", "2023年5月", "2023/05", "2023/05", "exact", "2023年5月"},
        {"2023/13/x", "", "2023/13/x", "2023.13.01", "exact", "2023/13/x"},
        {"2023/+3/021/9", "", "2023/+3/021/9", "2023.03.21", "exact", "2023/+3/021/9"},
        {"", "次日", "", "", "relative", "次日"},
        {"", "", "", "", "relative", ""},
    };
    // A fresh run for each row keeps the cases independent; the date is passed as its message so
    // that a failure names the row.
    for (const Case& c : cases) {
        RunState run = drawn_run();
        run.items = std::vector<Json>{point(0, "1", "原告与被告签订借款合同", c.date, c.raw)};
        const Json time = assemble_chart_spec(run).value()["events"][0]["time"];
        EXPECT_EQ(time["date"], c.want_date) << c.date;
        EXPECT_EQ(time["date_text"], c.want_text) << c.date;
        EXPECT_EQ(time["certainty"], c.want_certainty) << c.date;
        EXPECT_EQ(time["raw"], c.want_raw) << c.date;
        EXPECT_EQ(time["origin"], "extracted");
        EXPECT_EQ(time["kind"], "occur");
    }
}

TEST(ChartAssembly, PeriodsOnlyWhenEveryItemIsAPlainPeriod) {
    RunState run = drawn_run();
    // The first item uses dashes and cites two sentences, to show that dates are normalised, that
    // the locator lists both ids and that the quote is sentence 0 alone.
    run.items = std::vector<Json>{
        Json{{"id", "a"}, {"head", "借款期间"}, {"from", "2023-01-05"}, {"to", "2023-06-28"}, {"src_sids", {0, 3}}},
        Json{{"id", "b"}, {"head", "催收期间"}, {"from", "2023/05/04"}, {"to", "2023/06/28"}, {"src_sids", {3}}}};
    const Json spans = assemble_chart_spec(run).value();
    ASSERT_EQ(spans["layout"], "period_gantt");
    EXPECT_TRUE(spans["points"].empty());
    // The span is named by its position, not by the item's own id "a".
    EXPECT_EQ(spans["spans"][0]["id"], "s1");
    EXPECT_EQ(spans["spans"][0]["from"], "2023/01/05");
    EXPECT_EQ(spans["spans"][0]["source"],
              (Json{{"file", "起诉状.txt"}, {"locator", "句[0, 3]"}, {"quote", kSentences[0]}}));
    EXPECT_EQ(spans["spans"][1]["label_text"], "催收期间");
    // The drawing of periods starts from an axis inside the chart.
    EXPECT_EQ(spans["axis"], (Json{{"start", "2023/01/05"}, {"end", "2023/06/28"}}));

    (*run.items)[1]["certainty"] = "range";
    // The first item is still a plain period, but a single range item is enough to change the
    // layout of the whole chart.
    EXPECT_EQ(assemble_chart_spec(run).value()["layout"], "numbered_point_timeline");
}

TEST(ChartAssembly, AnItemWithoutSourcesTakesTheFirstSentencesFile) {
    RunState run = drawn_run();
    // Sentence 0 gets a file other than the run's first file, so the two fallbacks give different
    // names and can be told apart.
    run.origin = {"催收记录.txt", "起诉状.txt", "起诉状.txt", "起诉状.txt"};
    Json item = point(0, 7, "被告拒绝还款", "2023/06/28", "2023年6月28日");
    item.erase("src_sids");
    run.items = std::vector<Json>{item};
    const Json event = assemble_chart_spec(run).value()["events"][0];
    // The number 7 stays a number and is not turned into text.
    EXPECT_EQ(event["id"], 7);
    EXPECT_EQ(event["source"], (Json{{"file", "催收记录.txt"}, {"locator", "句[]"}, {"quote", ""}}));
    // Without an id the event is "1"; a source past the origin list takes the first file.
    item.erase("id");
    // Sentence 9 lies past both the four sentences and the four origins, so the quote is empty and
    // the file comes from the run's file list.
    item["src_sids"] = {9};
    run.items = std::vector<Json>{item};
    const Json unnamed = assemble_chart_spec(run).value()["events"][0];
    EXPECT_EQ(unnamed["id"], "1");
    EXPECT_EQ(unnamed["source"]["file"], "起诉状.txt");
    EXPECT_EQ(unnamed["source"]["quote"], "");
}

TEST(ChartAssembly, LanesPicturesAndTheThirdLane) {
    RunState run = drawn_run();
    (*run.items)[0]["lane"] = "原告";
    (*run.items)[1]["lane"] = "被告";
    (*run.items)[1]["medium"] = "image";
    (*run.items)[2]["medium"] = "image";
    const Json spec = assemble_chart_spec(run).value();
    EXPECT_EQ(spec["lanes"], Json::parse(R"([{"id":"原告","label_text":"原告"},{"id":"被告","label_text":"被告"}])"));
    // Two picture events share one file, so the count is 2 while the list below has one entry.
    EXPECT_EQ(spec["scope"]["events_from_image"], 2);
    EXPECT_EQ(spec["scope"]["documents_unreadable"],
              Json::parse(R"([{"file":"起诉状.txt","reason":"图像来源，未经逐字核验","read_as_image":true}])"));
    EXPECT_EQ(spec["events"][1]["source"]["medium"], "image");
    EXPECT_FALSE(spec["events"][0]["source"].contains("medium"));
    EXPECT_FALSE(spec["events"][3].contains("lane"));

    (*run.items)[3]["lane"] = "第三人";
    // The refusal lists the lanes in the order the items first used them.
    EXPECT_EQ(assemble_chart_spec(run).error(),
              "泳道超过两条（原告、被告、第三人），轴只有上下两侧。请在勾选部分时缩小取材范围，或分多张图分别呈现各方主张。");
}

TEST(ChartAssembly, EmphasisOnlyFromTheModelOrTheLawyer) {
    struct Case {
        std::optional<std::string> source;
        std::string emphasis;
        Json id;
        bool marked;
    };
    // Numbers and null are compared by their JSON text, so id 3 matches "3" and a null id matches
    // "null". A source of "none" or no source at all marks nothing, even when the id fits.
    const std::vector<Case> cases = {
        {"user", "3", "3", true},     {"model", "3", "3", true}, {"none", "3", "3", false},
        {std::nullopt, "3", "3", false}, {"model", "3", 3, true},  {"model", "null", nullptr, true},
        {"model", "3", "4", false},
    };
    for (const Case& c : cases) {
        RunState run = drawn_run();
        run.emphasis_source = c.source;
        run.emphasis = c.emphasis;
        (*run.items)[2]["id"] = c.id;
        const Json spec = assemble_chart_spec(run).value();
        // The flag is written only when true, so an absent key has to read as false.
        EXPECT_EQ(spec["events"][2].value("emphasis", false), c.marked) << c.source.value_or("-") << " " << c.id.dump();
        EXPECT_FALSE(spec["events"][0].contains("emphasis"));
    }
    RunState run = drawn_run();
    run.emphasis_source = "user";
    run.emphasis = "3";
    (*run.items)[2].erase("id");
    // An item without an id cannot be the chosen one, although its neighbours are still drawn.
    EXPECT_FALSE(assemble_chart_spec(run).value()["events"][2].contains("emphasis"));
}

TEST(ChartAssembly, ACleanChartHasNoReviewAndIsKeptInTheRun) {
    RunState run = drawn_run();
    auto drawn = render_assembled_chart(run);
    ASSERT_TRUE(drawn) << drawn.error();
    EXPECT_TRUE(drawn->ok);
    EXPECT_FALSE(drawn->svg.empty());
    ASSERT_TRUE(run.assembled_map);
    EXPECT_FALSE(run.assembled_map->contains("review")) << run.assembled_map->dump();
    // The items are already in date order and nothing was added under review, so the stored map
    // equals a fresh assembly. This also shows that rendering left the inputs of assembly
    // unchanged.
    EXPECT_EQ(*run.assembled_map, assemble_chart_spec(run).value());
}

TEST(ChartAssembly, ItemsOutOfDateOrderAreStoredInDrawingOrder) {
    // Rotating by two puts the items in the order 3, 4, 1, 2.
    RunState run = drawn_run();
    // The later material's items came first.
    std::rotate(run.items->begin(), run.items->begin() + 2, run.items->end());
    ASSERT_TRUE(render_assembled_chart(run));
    std::vector<std::string> ids;
    // Read from the stored map, since the sort is applied to the spec and run.items keeps its
    // rotated order.
    for (const Json& e : run.assembled_map->at("events")) ids.push_back(e["id"].get<std::string>());
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3", "4"}));
    // The material itself is in date order: nothing to report.
    EXPECT_FALSE(run.assembled_map->contains("review")) << run.assembled_map->dump();
}

TEST(ChartAssembly, TheReviewNamesQuotesLeftOutTextAndUncitedEventSentences) {
    RunState run = drawn_run();
    // A quote that differs only by blanks and line breaks is the sentence.
    run.sentences[0] = "2023年1月5日，原告与被告\n签订 借款合同。";
    // The card leaves out the amount of its sentence.
    (*run.items)[1]["head"] = "原告向被告交付借款";
    // No card cites sentence 3 any more.
    run.items->pop_back();
    ASSERT_TRUE(render_assembled_chart(run));
    const Json review = run.assembled_map->at("review");
    // The changed sentence is also where the quote is copied from, and white space is ignored on
    // both sides, so nothing is unverified.
    EXPECT_EQ(review["unverified_quotes"], 0);
    EXPECT_TRUE(review["quote_issues"].empty());
    EXPECT_TRUE(review["order_issues"].empty());
    EXPECT_FALSE(review.contains("omission_error"));
    // Records of items come first and uncited sentences after them, so index 0 is the shortened
    // card and index 1 is sentence 3.
    ASSERT_EQ(review["omissions"].size(), 2u) << review.dump();
    EXPECT_EQ(review["omissions"][0]["id"], "2");
    EXPECT_EQ(review["omissions"][0]["omitted"], Json::array({"十万元。"}));
    const Json undated = review["omissions"][1];
    // No item stands behind this record, so its id is built from the sentence number and matches
    // its locator.
    EXPECT_EQ(undated["id"], "句3");
    EXPECT_EQ(undated["kind"], "undated");
    EXPECT_EQ(undated["sourceFile"], "起诉状.txt");
    EXPECT_EQ(undated["sourceLocator"], "句3");
    EXPECT_EQ(undated["shown"], "");
    EXPECT_EQ(undated["omitted"], Json::array({kSentences[3]}));
    EXPECT_EQ(undated["aligned"], true);

    // A quote the sentences do not hold, and an event sentence past the store.
    RunState odd = drawn_run();
    // The quote is copied from the changed sentence when the chart is assembled, so it still
    // counts as verified below.
    odd.sentences[2] = "被告出具借条。";
    odd.parts = std::vector<Json>{Json{{"id", 1}, {"name", "借款"}, {"sids", Json::array({0, 1, 2, 3, 9})}}};
    // Sentence 9 is added to the part and to the events so that it is in scope, but the store ends
    // at 3. The chart is still drawn, with the problem noted in the review.
    odd.events->push_back(9);
    ASSERT_TRUE(render_assembled_chart(odd));
    const Json r = odd.assembled_map->at("review");
    EXPECT_EQ(r["unverified_quotes"], 0);
    EXPECT_EQ(r["omission_error"], "事件句 9 不在句库中，需人工核对") << r.dump();
}

TEST(ChartAssembly, AQuoteNotInTheSentencesIsReported) {
    RunState run = drawn_run();
    // The item cites sentence 2, whose text changed after it was written.
    Json events = assemble_chart_spec(run).value()["events"];
    // Edited by hand because assembly copies quotes straight from run.sentences, where they would
    // be found.
    events[2]["source"]["quote"] = "被告向原告出具了一张借条，载明借款金额与还款日期，并签名捺印确认无误。";
    // This text is not in the sentences either, but the image medium set on the next line exempts
    // it, so one issue is expected.
    events[3]["source"]["quote"] = "图片里的字";
    events[3]["source"]["medium"] = "image";
    const auto issues = find_unverified_quotes(run.sentences, events);
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].first, "3");
    // The quote is cut after 28 characters, counted as characters and not as bytes.
    EXPECT_EQ(issues[0].second, "被告向原告出具了一张借条，载明借款金额与还款日期，并签名");
}

TEST(ChartAssembly, PeriodRecordsCarryTheirSpanIds) {
    RunState run = drawn_run();
    // The second head leaves out the amount, and the third item cites sentence 3 without its head
    // covering it, so both records are kept.
    run.items = std::vector<Json>{
        Json{{"id", "a"}, {"head", "原告与被告签订借款合同"}, {"from", "2023/01/05"}, {"to", "2023/02/06"}, {"src_sids", {0}}},
        Json{{"id", "b"}, {"head", "原告向被告交付借款"}, {"from", "2023/02/06"}, {"to", "2023/03/01"}, {"src_sids", {1}}},
        Json{{"id", "c"}, {"head", "被告向原告出具借条"}, {"from", "2023/03/01"}, {"to", "2023/06/28"}, {"src_sids", {2, 3}}}};
    auto drawn = render_assembled_chart(run);
    ASSERT_TRUE(drawn) << drawn.error();
    const Json omissions = run.assembled_map->at("review")["omissions"];
    // The first item's record was dropped by the keep rule; the rest keep their span's id.
    ASSERT_EQ(omissions.size(), 2u) << omissions.dump();
    // Numbering by item position gives s2 and s3; numbering after the filter would give s1 and s2
    // and point at the wrong spans.
    EXPECT_EQ(omissions[0]["id"], "s2");
    EXPECT_EQ(omissions[1]["id"], "s3");
    EXPECT_EQ(drawn->kind, "期间型");
}

TEST(ChartAssembly, TheOmissionComparisonIsBounded) {
    // With the two-letter head the product is 700001 × 3 = 2100003, just over the limit of
    // 2000000.
    const std::string long_sentence(700'000, 'a');
    const std::vector<Json> items = {
        Json{{"id", 5}, {"head", "ab"}, {"src_sids", {0}}},
    };
    EXPECT_EQ(build_item_omission_records(items, {long_sentence}, nullptr).error(), "事项 5 的来源句过长，无法比对");
    // Ids outside the store are skipped; `src_sid` is read when `src_sids` is absent.
    const std::vector<Json> single = {Json{{"head", "被告拒绝还款"}, {"src_sid", 0}},
                                      Json{{"id", nullptr}, {"head", "被告拒绝还款"}, {"src_sids", {4, -1}}}};
    const auto records = build_item_omission_records(single, {kSentences[3]}, nullptr).value();
    ASSERT_EQ(records.size(), 2u);
    // An absent id is named "?", while a null id is named "None".
    EXPECT_EQ(records[0].id, "?");
    EXPECT_EQ(records[0].source, "2023年6月28日，被告拒绝还款。");
    EXPECT_EQ(records[1].id, "None");
    // Of the sources 4 and -1, the negative one is dropped and 4 lies past the single sentence, so
    // the source is empty. The item still gets its record.
    EXPECT_EQ(records[1].source, "");
}

TEST(ChartAssembly, ARenderRefusalLeavesTheRunAsItWas) {
    RunState run = drawn_run();
    (*run.items)[0]["lane"] = "甲";
    (*run.items)[1]["lane"] = "乙";
    (*run.items)[2]["lane"] = "丙";
    // Three lanes are refused during assembly, so neither the checks nor the dispatcher run and no
    // map is stored.
    EXPECT_FALSE(render_assembled_chart(run));
    EXPECT_FALSE(run.assembled_map);
}

}  // namespace
}  // namespace qm::master_timeline
