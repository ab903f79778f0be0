/*
 * Checks how run_screenshot_grouping sends screenshot features in batches, merges them with one
 * summary request and reports what it could not cover. The model is played by a Script: ask() logs
 * each prompt and returns a prepared reply, and is_cancelled() reports the flag that ask() sets
 * when a cancel is due. Batches are asked in order and the summary last, so the position of a
 * reply decides which request it answers. Replies name images by the ids made in screenshots().
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "casework/archive_sorting/archive_sorting.h"
#include "foundation/core/utf8.h"

namespace qm::archive_sorting {
namespace {

// `count` screenshots in pairs of one conversation each ("群1", "群1",
// "群2", ...), each costing about `chars` characters of head and tail.
std::vector<ImageFeature> screenshots(std::size_t count, std::size_t chars) {
    std::vector<ImageFeature> out;
    for (std::size_t i = 0; i < count; ++i) {
        ImageFeature f;
        f.id = fmt::format("img-{:04}", i + 1);
        f.rel_path = fmt::format("截图/{:02}.png", i + 1);
        f.sha256 = fmt::format("sha{}", i + 1);
        f.session_title = fmt::format("群{}", i / 2 + 1);
        // The padding stops at exactly `chars` scalars, since each step adds one; a text that is
        // already longer stays as it is. Head and tail get the same text, so it counts twice in
        // the cost.
        std::string text = fmt::format("第{}张消息", i + 1);
        while (core::count_scalars(text) < chars) text += "字";
        f.head = f.tail = text;
        f.message_lines = {text};
        f.first_line = text;
        f.body_identity = "ocr-body";
        f.usable = true;
        out.push_back(std::move(f));
    }
    return out;
}

// Groups of the pairs that start at the 1-based positions given.
std::string pairs_reply(std::vector<std::size_t> firsts) {
    std::string groups;
    for (std::size_t first : firsts) {
        // With {1, 29} this gives img-0001 with img-0002 and img-0029 with img-0030. The comma is
        // chosen before the entry is appended, so the first gets none.
        groups += fmt::format(R"({}{{"members":["img-{:04}","img-{:04}"],"title":"会话","orderBasis":"none"}})",
                              groups.empty() ? "" : ",", first, first + 1);
    }
    return R"({"groups":[)" + groups + "]}";
}
std::string pair_reply(std::size_t first) { return pairs_reply({first}); }

GroupingReply ok(std::string content) { return {std::move(content), "", false, false}; }
GroupingReply truncated() { return {"{\"groups\":[", "", true, false}; }
GroupingReply failed() { return {std::nullopt, "模型服务暂时不可用（HTTP 502）", false, false}; }

struct Script {
    std::vector<GroupingReply> replies;  // by request, then empty groups
    std::vector<std::string> prompts;
    std::optional<std::size_t> cancel_during;  // the request (from 1) during which the job is cancelled
    bool cancelled = false;

    // The returned function points at this Script, which must therefore outlive the run and stay
    // in place. The prompt is logged first, so prompts.size() is the 1-based number of the current
    // request and one less is the index of its reply.
    std::function<GroupingReply(const std::string&)> ask() {
        return [this](const std::string& prompt) {
            prompts.push_back(prompt);
            if (cancel_during && prompts.size() == *cancel_during) {
                cancelled = true;
                return GroupingReply{std::nullopt, "已取消", false, true};
            }
            return prompts.size() <= replies.size() ? replies[prompts.size() - 1] : ok(R"({"groups":[]})");
        };
    }
    std::function<bool()> is_cancelled() {
        return [this] { return cancelled; };
    }
};

bool has_note(const ScreenshotGrouping& g, const std::string& note) {
    return std::find(g.notes.begin(), g.notes.end(), note) != g.notes.end();
}

TEST(ScreenshotGroupingRun, ThirtyAtTheFloorGoInBatchesWithinTheBudgetAndOneSummary) {
    ScreenshotGroupingInput input;
    input.features = screenshots(30, 300);
    input.budget = 6'000;
    const FeatureBatches plan = plan_feature_batches(input.features, input.budget);
    ASSERT_GE(plan.batches.size(), 2u);
    for (const auto& batch : plan.batches) {
        std::size_t cost = 0;
        for (std::size_t p : batch) cost += feature_cost(input.features[p]);
        EXPECT_LE(cost, 3'400u);
    }
    Script script;
    // One reply per batch and then the summary's: the first finds a pair, resize() fills the
    // others up to n with empty answers, and the reply pushed last is request n + 1.
    script.replies = {ok(pair_reply(1))};
    const std::size_t n = plan.batches.size();
    // the summary keeps what the first batch found and adds a pair of the last
    script.replies.resize(n, ok(R"({"groups":[]})"));
    script.replies.push_back(ok(pairs_reply({1, 29})));
    const ScreenshotGrouping g = run_screenshot_grouping(input, script.ask(), script.is_cancelled());
    EXPECT_EQ(g.requests, n + 1);
    EXPECT_EQ(g.summary, SummaryStatus::Done);
    ASSERT_EQ(g.groups.size(), 2u);
    EXPECT_EQ(g.groups[0].members, (std::vector<std::string>{"截图/01.png", "截图/02.png"}));
    // Only four of the 30 images are in a group, yet nothing is uncovered: the list is for images
    // whose batch gave no usable answer, not for images left ungrouped.
    EXPECT_TRUE(g.complete);
    EXPECT_TRUE(g.uncovered.empty());
    EXPECT_EQ(g.notes.front(), fmt::format("本轮共 30 张图片参与，分 {} 批送入；未参与 0 张。", n));
    EXPECT_NE(script.prompts[0].find(fmt::format("这是第 1/{} 批。", n)), std::string::npos);
    EXPECT_NE(script.prompts.back().find("全部图片"), std::string::npos);
}

TEST(ScreenshotGroupingRun, BatchFaultsSummaryFaultsAndCancels) {
    // 4 batches of 12 at the floor (cost 64 + 2 x 100 + 2 each)
    const auto features = screenshots(48, 100);
    // By that cost 12 images take 3,192 and a 13th would make 3,458, over the 3,400 checked in the
    // test above. The rows below rely on these batch limits, so the plan is checked first.
    ASSERT_EQ(plan_feature_batches(features, 6'000).batches.size(), 4u);
    // Half-open and 0-based: paths_of(12, 24) gives the images 13 to 24, which are batch 2.
    const auto paths_of = [&](std::size_t from, std::size_t to) {
        std::vector<std::string> out;
        for (std::size_t i = from; i < to; ++i) out.push_back(features[i].rel_path);
        return out;
    };
    struct Case {
        std::string name;
        std::size_t count;
        std::vector<GroupingReply> replies;
        std::optional<std::size_t> cancel_during;
        std::size_t requests;
        std::vector<std::string> notes;  // each among the notes
        std::vector<std::string> uncovered;
        SummaryStatus summary;
        bool complete, cancelled = false;
    };
    const std::string unmerged4 = "跨批合并未完成：4 批之间可能仍有同一会话，需要人工复核。";
    // A batch fault costs only that batch's images: the others are still sent and the summary ends
    // as Done, but the run is not complete. A cancel during a batch also leaves the later batches
    // uncovered. A fault in the summary leaves nothing uncovered, because the batch groups are
    // kept. An answer of {} counts as a valid batch without groups.
    const Case cases[] = {
        {"one batch: no summary", 12, {ok(pair_reply(1))}, std::nullopt, 1, {}, {}, SummaryStatus::NotNeeded, true},
        {"batch 1 of 4 truncated, the rest still sent", 48, {truncated()}, std::nullopt, 5,
         {"第1/4批模型输出被截断，未采用"}, paths_of(0, 12), SummaryStatus::Done, false},
        {"batch 2 of 4 fails", 48, {ok("{}"), failed()}, std::nullopt, 5,
         {"第2/4批分组请求失败：模型服务暂时不可用（HTTP 502）"}, paths_of(12, 24), SummaryStatus::Done, false},
        {"batch 3 of 4 breaks the contract", 48, {ok("{}"), ok("{}"), ok(R"({"groups":[{"confidence":1}]})")}, std::nullopt, 5,
         {"第3/4批分组失败：模型输出的字段不在约定范围内"}, paths_of(24, 36), SummaryStatus::Done, false},
        {"cancelled during batch 2 of 4", 48, {}, 2, 2,
         {"已取消：第 2/4 批请求被取消，未处理范围见未参与清单。"}, paths_of(12, 48), SummaryStatus::NotNeeded, false, true},
        {"a truncated summary keeps the batch groups", 48, {ok(pair_reply(1)), ok("{}"), ok("{}"), ok("{}"), truncated()},
         std::nullopt, 5, {"跨批汇总输出被截断，未采用；保留分批结果，未做跨批合并。", unmerged4,
                           "未做跨批合并：分批之间可能仍有同一会话，需要人工复核。"},
         {}, SummaryStatus::Failed, false},
        {"a failed summary", 48, {ok("{}"), ok("{}"), ok("{}"), ok("{}"), failed()}, std::nullopt, 5,
         {"跨批汇总请求失败：模型服务暂时不可用（HTTP 502）；保留分批结果，未做跨批合并。", unmerged4}, {},
         SummaryStatus::Failed, false},
        {"a cancelled summary", 48, {}, 5, 5, {"汇总轮请求被取消，保留分批结果。"}, {}, SummaryStatus::Failed, false, true},
    };
    for (const Case& c : cases) {
        ScreenshotGroupingInput input;
        input.features = std::vector<ImageFeature>(features.begin(), features.begin() + std::ptrdiff_t(c.count));
        input.budget = 6'000;
        Script script;
        script.replies = c.replies;
        script.cancel_during = c.cancel_during;
        const ScreenshotGrouping g = run_screenshot_grouping(input, script.ask(), script.is_cancelled());
        EXPECT_EQ(g.requests, c.requests) << c.name;
        EXPECT_EQ(script.prompts.size(), c.requests) << c.name;
        for (const std::string& note : c.notes) EXPECT_TRUE(has_note(g, note)) << c.name << ": " << note;
        EXPECT_EQ(g.uncovered, c.uncovered) << c.name;
        EXPECT_EQ(g.summary, c.summary) << c.name;
        EXPECT_EQ(g.complete, c.complete) << c.name;
        EXPECT_EQ(g.cancelled, c.cancelled) << c.name;
    }
}

TEST(ScreenshotGroupingRun, TheSummaryIsCompressedOrLeftOutByTheBudget) {
    struct Case {
        std::size_t count;
        std::size_t requests_beyond_batches;
        std::string note;
        SummaryStatus summary;
    };
    // Both pools take more than one batch, so a merge is due. With 55 images the shortened summary
    // is one request more; with 200 none is sent, and the status is therefore Failed and not
    // NotNeeded.
    const Case cases[] = {
        {55, 1, "汇总轮按预算压缩到详细级别 1，全部 55 张图片 id 仍参与汇总。", SummaryStatus::Done},
        {200, 0, "全池 200 张的特征放不进汇总预算，未做跨批合并；分批结果已保留，未覆盖范围见未参与清单。",
         SummaryStatus::Failed},
    };
    for (const Case& c : cases) {
        ScreenshotGroupingInput input;
        input.features = screenshots(c.count, 100);
        input.budget = 6'000;
        const std::size_t n = plan_feature_batches(input.features, input.budget).batches.size();
        Script script;
        const ScreenshotGrouping g = run_screenshot_grouping(input, script.ask(), script.is_cancelled());
        EXPECT_EQ(g.requests, n + c.requests_beyond_batches) << c.count;
        EXPECT_TRUE(has_note(g, c.note)) << c.count;
        EXPECT_EQ(g.summary, c.summary) << c.count;
        if (c.summary == SummaryStatus::Failed) {
            EXPECT_TRUE(has_note(g, fmt::format("跨批合并未完成：{} 批之间可能仍有同一会话，需要人工复核。", n)));
        }
    }
}

TEST(ScreenshotGroupingRun, SavedBatchesAreNotSentAgain) {
    ScreenshotGroupingInput input;
    input.features = screenshots(48, 100);
    input.budget = 6'000;
    ImageGroupDraft kept;
    kept.title = "已保存";
    kept.members = {"截图/01.png", "截图/02.png"};
    // Keyed by batch number from 1: batch 1 brings a saved group and batch 3 a saved answer
    // without groups, which counts as done all the same.
    input.reused = {{1, {kept}}, {3, {}}};
    Script script;
    std::vector<std::vector<std::size_t>> seen;
    const ScreenshotGrouping g = run_screenshot_grouping(
        input, script.ask(), script.is_cancelled(), [&](const ScreenshotGrouping& so_far) { seen.push_back(so_far.done_batches); });
    EXPECT_EQ(g.requests, 3u);  // batches 2 and 4 and the summary
    EXPECT_NE(script.prompts[0].find("这是第 2/4 批。"), std::string::npos);
    // Two callbacks for two batches sent: none for a reused batch and none for the summary. Batch
    // 3 joins the list only after batch 2 is done, so the first call shows {1, 2}.
    EXPECT_EQ(seen, (std::vector<std::vector<std::size_t>>{{1, 2}, {1, 2, 3, 4}}));
    EXPECT_EQ(g.done_batches, (std::vector<std::size_t>{1, 2, 3, 4}));
}

TEST(ScreenshotGroupingRun, NothingToGroupAndTheRunsNotes) {
    ScreenshotGroupingInput none;
    Script script;
    const ScreenshotGrouping empty = run_screenshot_grouping(none, script.ask(), script.is_cancelled());
    EXPECT_EQ(empty.notes, std::vector<std::string>{"没有可参与分组的图片特征。"});
    EXPECT_TRUE(empty.complete);
    EXPECT_TRUE(script.prompts.empty());

    // Filled by hand to fix the order of the lines: unsaved results first, then the run's own
    // notes, then the rejected, proposed and uncovered counts. A default-made group will do, as
    // only the number of groups is shown.
    ScreenshotGrouping g;
    g.notes = {"本轮共 4 张图片参与，分 1 批送入；未参与 0 张。"};
    g.rejected = 2;
    g.groups.resize(1);
    g.uncovered = {"a.png", "b.png"};
    EXPECT_EQ(screenshot_grouping_notes(g, 3),
              (std::vector<std::string>{"图片分组有 3 次结果没有保存到本机，关闭后可能无法恢复。",
                                        "本轮共 4 张图片参与，分 1 批送入；未参与 0 张。",
                                        "图片分组：2 条建议没有通过 Host 校验，已丢弃。",
                                        "图片分组：提出 1 组建议，等待第二步复核后采用。", "图片分组未覆盖 2 张：a.png、b.png"}));
    // A count of zero adds no line, so an empty grouping gives an empty list.
    EXPECT_EQ(screenshot_grouping_notes(ScreenshotGrouping{}, 0), std::vector<std::string>{});
}

}  // namespace
}  // namespace qm::archive_sorting
