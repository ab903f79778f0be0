// The extraction stage's driver over a scripted conversation that calls the
// submission tools itself: batches merged into one chart and numbered, a
// merge past the chart's 64 items refused, one conversation when the whole
// scope fits, the emphasis round only for the default style, and too many
// events for batches sending the lawyer back to part selection.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <regex>

#include "foundation/core/utf8.h"
#include "fs_test_support.h"
#include "desks/master_timeline/extract.h"
#include "desks/master_timeline/item_capacity.h"
#include "desks/master_timeline/run_store.h"

namespace qm::master_timeline {
namespace {

// Drives run_extraction over a run saved on disk, with a scripted road where the model would be.
// Each test sets an answer, which turns a conversation's event sentence numbers into chart items;
// the road records the user message and submits those items through the tool it is handed. The
// outcome is then mostly read back from disk, so the checks cover the stored run as well as the
// returned error. The vectors here are parallel and indexed by sentence number: entry 1 of each
// belongs to the payment of 2023年2月6日.
const std::vector<std::string> kSentences = {
    "2023年1月5日，原告与被告签订借款合同。", "2023年2月6日，原告向被告交付借款十万元。",
    "2023年3月1日，被告向原告出具借条。", "2023年6月28日，被告拒绝还款。"};
// Each head is the clause between its sentence's comma and full stop. It has to stay a subsequence
// of the sentence, because the stage refuses a head its source does not hold.
const std::vector<std::string> kHeads = {"原告与被告签订借款合同", "原告向被告交付借款十万元", "被告向原告出具借条",
                                         "被告拒绝还款"};
const std::vector<std::string> kRaw = {"2023年1月5日", "2023年2月6日", "2023年3月1日", "2023年6月28日"};
// The same days as in kRaw, zero-padded: 2023年6月28日 becomes 2023/06/28.
const std::vector<std::string> kDate = {"2023/01/05", "2023/02/06", "2023/03/01", "2023/06/28"};

// The {} pairs are literal text here, not format fields; without_capacities writes the same text
// over the measured numbers. The whole prompt is compared, so a change to its wording has to be
// made here too.
const std::string kBatchSystem =
    "你是时间轴大师抽取助手。必须调用 submit_timeline_items 交卷，只抽取标记为事件的句子；"
    "相邻上下文仅供理解，不得引用。每条 src_sids 至少包含一个本批事件句，且所有来源句均须为本批事件句，并按原文顺序排列。"
    "事件句没有可核的时间原文时不要提交该事件；本批可提交空数组。不得把记录日期推定为事件发生日期；"
    "无法确定关联时不要编造。head 必须是来源句拼接后的子序列，只许删不许改、不许调序或补字。"
    "每条 head 容量 {} 字，图名不超过 {} 字，图名应概括全部所选部分而非仅本批。"
    "raw 必须是第一来源句中的时间原文；certainty 按材料精度填 exact / range / relative / order，relative 必须提供 anchor；"
    "kind 为 occur / sign / effect / send / arrive / receipt / record / due。"
    "lane 只用于对立两方各自的主张（如原告 / 被告、甲方 / 乙方），全图最多两条，填当事方称谓；"
    "不按事件类型分泳道，不分方时不要填 lane。date / from / to 只写到日的 YYYY/MM/DD；"
    "材料只说到「某月中旬」「月底前后」这类说不准哪天的，不要提交该事件，它会自动列入「未能确定时间的事项」。"
    "仅重做本批并提交本批完整结果。";

// The system text with its two capacities put back as placeholders.
std::string without_capacities(const std::string& text) {
    // The match covers both numbers and the words between them, so the rest of the prompt is still
    // compared character by character.
    static const std::regex capacities("容量 [0-9]+ 字，图名不超过 [0-9]+ 字");
    return std::regex_replace(text, capacities, "容量 {} 字，图名不超过 {} 字");
}

// The index serves as sentence number and as position in the vectors, so it must be 0 to 3.
// item_of(2, "x") cites sentence 2 and carries the date 2023/03/01.
Json item_of(std::int64_t i, std::string id) {
    return Json{{"id", std::move(id)},     {"src_sids", Json::array({i})}, {"head", kHeads[i]}, {"raw", kRaw[i]},
                {"date", kDate[i]},        {"certainty", "exact"},         {"kind", "occur"}};
}

class ExtractStage : public ::testing::Test {
protected:
    qm::testing::TempDir dir;
    // Guards users and systems against batches that run at the same time. The answer and title are
    // read without it, so a test sets them before run_extraction and leaves them alone while it
    // runs.
    std::mutex mu;
    // One entry per conversation, repeats after a refusal included, so its size tells how often
    // the model was asked.
    std::vector<Json> users;
    // The system text of each conversation, by its first event sentence.
    std::map<std::int64_t, std::string> systems;
    // Items per conversation, from the batch's own event sentences.
    std::function<Json(const std::vector<std::int64_t>&)> answer;
    std::string title = "借款纠纷始末";
    TimelineModelRoad road;

    void SetUp() override {
        road.context_window = 32768;
        road.max_output = 1000;  // 872 for the answer: at most three events a batch
        // The lambda captures the fixture and not its values, so a test may still replace the
        // answer or the title after SetUp.
        road.run = [this](const TimelineSessionCall& call) -> std::expected<void, std::string> {
            EXPECT_EQ(call.granted, std::vector<std::string>{"submit_timeline_items"});
            const Json user = Json::parse(call.user_message);
            std::vector<std::int64_t> events;
            for (const Json& i : user["in_scope_sids"]) events.push_back(i.get<std::int64_t>());
            {
                std::lock_guard g(mu);
                users.push_back(user);
                if (!events.empty()) systems[events.front()] = call.system_prompt;
            }
            auto tools = call.tools();
            auto done = tools[0]->call(Json{{"items", answer(events)}, {"title", title}}, {});
            // This must hold for refused lists too: a refusal may not surface as a failed tool
            // call. The road reports success either way, so the stage has to judge a conversation
            // by what was submitted.
            EXPECT_TRUE(done);
            return {};
        };
    }

    // Saves a run that stands just before extraction: four event sentences from one material, in
    // one part that is already picked. Tests get the id alone and load a fresh copy when they need
    // the state.
    std::string extract_run(std::string style) {
        RunState run = new_run_record("case-1", {{"起诉状.txt", "x"}});
        run.phase = RunPhase::awaiting_model_extract;
        run.style = std::move(style);
        run.sentences = kSentences;
        run.origin.assign(kSentences.size(), "起诉状.txt");
        run.events = std::vector<std::int64_t>{0, 1, 2, 3};
        run.parts = std::vector<Json>{Json{{"id", 1}, {"name", "借款"}, {"sids", Json::array({0, 1, 2, 3})},
                                           {"first", kSentences[0]}, {"last", kSentences[3]}}};
        run.picked_part_ids = std::vector<std::int64_t>{1};
        // EXPECT and not ASSERT, because gtest's ASSERT macros cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(save_run(dir.path(), run));
        return run.run_id;
    }
    RunState load(const std::string& id) { return *load_run(dir.path(), id); }
};

TEST_F(ExtractStage, BatchesAreMergedAndNumbered) {
    answer = [](const std::vector<std::int64_t>& events) {
        Json items = Json::array();
        // The items share the id "x", so the "4" checked below can only come from the numbering in
        // the merge.
        for (auto i : events) items.push_back(item_of(i, "x"));
        return items;
    };
    const std::string id = extract_run(std::string(kLineStyle));
    auto done = run_extraction(dir.path(), id, road, 3);
    ASSERT_TRUE(done) << done.error();
    const RunState run = load(id);
    EXPECT_EQ(run.phase, RunPhase::rendering) << run.error.value_or("");
    // The line style has no emphasis round: the source is recorded as "none" and the run goes
    // straight on to rendering.
    EXPECT_EQ(run.emphasis_source.value_or(""), "none");
    ASSERT_TRUE(run.items);
    ASSERT_EQ(run.items->size(), 4u);
    EXPECT_EQ((*run.items)[3]["id"], "4");
    EXPECT_EQ(run.title.value_or(""), "借款纠纷始末");
    // Four events at three a batch make batches of 3 and 1, hence two conversations.
    EXPECT_EQ(users.size(), 2u);
    EXPECT_FALSE(has_stage_checkpoint(dir.path(), id, "extract"));
    // The first batch is asked for the chart's title; the second is told it needs none.
    ASSERT_EQ(systems.size(), 2u);
    // The map is ordered by first event sentence, so begin is the batch of sentence 0 and rbegin
    // that of sentence 3, whichever finished first.
    EXPECT_EQ(without_capacities(systems.begin()->second), kBatchSystem);
    EXPECT_EQ(without_capacities(systems.rbegin()->second), kBatchSystem + " 本批无需生成图名。");
}

TEST_F(ExtractStage, AMergePastSixtyFourItemsIsRefused) {
    // 33 items from the first batch and 32 from the second.
    answer = [](const std::vector<std::int64_t>& events) {
        Json items = Json::array();
        // The batch size tells the two apart. Neither 33 nor 32 items pass the limit alone, but
        // together they make 65, so the refusal has to come from the merge.
        const int count = events.size() == 3 ? 33 : 32;
        // Cycles through the batch's own events, so that the sources stay within the batch: with
        // events 0, 1 and 2, k = 4 cites sentence 1.
        for (int k = 0; k < count; ++k) items.push_back(item_of(events[static_cast<std::size_t>(k) % events.size()], "x"));
        return items;
    };
    const std::string id = extract_run(std::string(kLineStyle));
    auto done = run_extraction(dir.path(), id, road, 3);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "抽取 · 第 2/2 批：合并事项超过 64 条上限，请缩小所选范围");
    const RunState run = load(id);
    EXPECT_EQ(run.phase, RunPhase::failed);
    EXPECT_FALSE(run.items);
    // Both accepted batches wait in the resume point.
    EXPECT_TRUE(has_stage_checkpoint(dir.path(), id, "extract"));
}

TEST_F(ExtractStage, OneConversationWhenTheScopeFitsAndTheDefaultStyleAsksForEmphasis) {
    road.max_output = 0;  // the window's own allowance: everything fits
    answer = [](const std::vector<std::int64_t>& events) {
        Json items = Json::array();
        for (auto i : events) items.push_back(item_of(i, std::to_string(i)));
        return items;
    };
    const std::string id = extract_run(std::string(kDefaultStyle));
    auto done = run_extraction(dir.path(), id, road, 3);
    ASSERT_TRUE(done) << done.error();
    const RunState run = load(id);
    EXPECT_EQ(run.phase, RunPhase::select_emphasis) << run.error.value_or("");
    EXPECT_EQ(run.progress, "第五轮 · 重点");
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0]["task"], "submit_timeline_items");
    // The capacities were measured on the run's own sentences before the model was asked.
    ASSERT_TRUE(run.cap && run.cap_title);
    // Measures again on the finished run. The pair must come out the same, so the items and title
    // stored since then may not influence the measure.
    EXPECT_EQ(std::pair(*run.cap, *run.cap_title), measure_item_capacity(run));
    EXPECT_EQ(users[0]["cap"], *run.cap);
    EXPECT_EQ(users[0]["cap_title"], *run.cap_title);
}

TEST_F(ExtractStage, ARejectedListIsAskedAgainThenFails) {
    // A head the source does not hold, every time.
    answer = [](const std::vector<std::int64_t>& events) {
        Json items = Json::array();
        for (auto i : events) {
            Json item = item_of(i, std::to_string(i));
            // The characters 承 and 认 occur in none of the four sentences, so this head cannot be
            // made by deleting characters.
            item["head"] = "被告承认欠款";
            items.push_back(std::move(item));
        }
        return items;
    };
    road.max_output = 0;
    const std::string id = extract_run(std::string(kLineStyle));
    auto done = run_extraction(dir.path(), id, road, 3);
    ASSERT_FALSE(done);
    // A retry limit of 3 counts the repeats after the first conversation: 1 + 3 = 4.
    EXPECT_TRUE(done.error().starts_with("抽取连续 4 次未通过：")) << done.error();
    EXPECT_EQ(users.size(), 4u);
    EXPECT_EQ(load(id).phase, RunPhase::failed);
}

TEST_F(ExtractStage, ATitleLongerThanTheMeasuredCapacityIsAskedAgain) {
    road.max_output = 0;
    answer = [](const std::vector<std::int64_t>& events) {
        Json items = Json::array();
        for (auto i : events) items.push_back(item_of(i, std::to_string(i)));
        return items;
    };
    const std::string id = extract_run(std::string(kLineStyle));
    const std::int32_t capacity = measure_item_capacity(load(id)).second;
    // Padding first and cutting afterwards gives exactly capacity + 1 characters whatever was
    // measured: for a capacity of 20, 6 + 21 = 27 characters are cut to 21. The cut counts
    // scalars, since each of these characters takes three bytes in UTF-8.
    for (std::int32_t k = 0; k <= capacity; ++k) title += "案";
    title = std::string(core::prefix_scalars(title, static_cast<std::size_t>(capacity) + 1));
    auto done = run_extraction(dir.path(), id, road, 3);
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find("图名 " + std::to_string(capacity + 1) + " 字超过容量 " + std::to_string(capacity) + " 字"),
              std::string::npos)
        << done.error();
    EXPECT_EQ(users.size(), 4u);
}

TEST_F(ExtractStage, TooManyEventsForBatchesGoBackToPartSelection) {
    RunState run = new_run_record("case-1", {{"起诉状.txt", "x"}});
    run.phase = RunPhase::awaiting_model_extract;
    run.style = std::string(kLineStyle);
    Json sids = Json::array();
    // 65 events, one more than kMaxChartItems. The road keeps the small output limit of SetUp, so
    // a single conversation is no way out.
    for (int k = 0; k < 65; ++k) {
        run.sentences.push_back(kSentences[static_cast<std::size_t>(k) % 4]);
        sids.push_back(k);
    }
    run.origin.assign(run.sentences.size(), "起诉状.txt");
    run.events = std::vector<std::int64_t>();
    for (int k = 0; k < 65; ++k) run.events->push_back(k);
    run.parts = std::vector<Json>{Json{{"id", 1}, {"name", "借款"}, {"sids", sids}}};
    run.picked_part_ids = std::vector<std::int64_t>{1};
    ASSERT_TRUE(save_run(dir.path(), run));
    // An empty std::function would throw when called; with this one, a conversation started by
    // mistake shows up as a plain failure of the users check.
    answer = [](const std::vector<std::int64_t>&) { return Json::array(); };
    // Going back is a success for the caller. The reason is left in the run's error, next to the
    // select_parts phase.
    ASSERT_TRUE(run_extraction(dir.path(), run.run_id, road, 3));
    const RunState back = load(run.run_id);
    EXPECT_EQ(back.phase, RunPhase::select_parts);
    EXPECT_EQ(back.error.value_or(""), "选的部分太多，请少选几个");
    EXPECT_TRUE(users.empty());
    // Once there, nothing more changes.
    ASSERT_TRUE(back_to_part_selection(dir.path(), run.run_id));
    EXPECT_EQ(load(run.run_id).updated_at, back.updated_at);
}

}  // namespace
}  // namespace qm::master_timeline
