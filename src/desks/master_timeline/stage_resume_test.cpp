// A classification stage that failed after its batches were accepted keeps
// them: started again it asks the model only for what is left, unless the
// model changed, which starts every batch again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "fs_test_support.h"
#include "desks/master_timeline/classify.h"
#include "desks/master_timeline/run_store.h"
#include "desks/master_timeline/stage_start.h"

namespace qm::master_timeline {
namespace {

class StageResume : public ::testing::Test {
protected:
    qm::testing::TempDir dir;
    std::atomic<int> batch_talks{0}, partition_talks{0};
    TimelineModelRoad road;

    void SetUp() override {
        // 572 answer tokens: nine sentences a batch, and room for the partition.
        road.max_output = 700;
        road.model_label = "deepseek/deepseek-chat";
        // Every batch is answered in full; the partition is refused.
        road.run = [this](const TimelineSessionCall& call) -> std::expected<void, std::string> {
            const Json user = Json::parse(call.user_message);
            if (user.contains("blocks")) {
                ++partition_talks;
                return std::unexpected(std::string("401 Unauthorized"));
            }
            ++batch_talks;
            Json verdicts = Json::array();
            for (const Json& s : user["sentences"]) verdicts.push_back(Json{{"i", s["i"]}, {"is_event", true}, {"why", "已发生"}});
            auto tools = call.tools();
            EXPECT_TRUE(tools[0]->call(Json{{"verdicts", verdicts}}, {}));
            return {};
        };
    }
    std::string waiting_run() {
        RunState run = new_run_record("case-1", {{"起诉状.txt", "x"}});
        run.phase = RunPhase::awaiting_model_classify;
        run.sentences = {"原告与被告系朋友关系。"};
        for (int k = 1; k <= 12; ++k) run.sentences.push_back("2023年" + std::to_string(k) + "月1日，原告付款。");
        run.origin.assign(run.sentences.size(), "起诉状.txt");
        // A block without any dated sentence keeps the run off the one-conversation road.
        run.blocks = Json{{"甲", Json::array({0, 1})}};
        EXPECT_TRUE(save_run(dir.path(), run));
        return run.run_id;
    }
    // The run a killed stage left behind. The death test's child is this
    // test run again in a fresh process: it finds the parent's run through
    // the environment instead of making its own.
    std::pair<std::filesystem::path, std::string> shared_waiting_run() {
        constexpr const char* kVar = "QM_TEST_KILLED_STAGE_RUN";
        if (const char* set = std::getenv(kVar)) {
            const std::filesystem::path at(set);
            return {at.parent_path(), at.filename().string()};
        }
        // Thirty dated payments: too many answers for one conversation.
        RunState run = new_run_record("case-1", {{"起诉状.txt", "x"}});
        run.phase = RunPhase::awaiting_model_classify;
        for (int k = 1; k <= 30; ++k)
            run.sentences.push_back("2023年" + std::to_string((k - 1) % 12 + 1) + "月" + std::to_string(k % 28 + 1) +
                                    "日，原告付款。");
        run.origin.assign(run.sentences.size(), "起诉状.txt");
        EXPECT_TRUE(save_run(dir.path(), run));
        ::setenv(kVar, (dir.path() / run.run_id).c_str(), 1);
        return {dir.path(), run.run_id};
    }
    void back_to_stage(const std::string& id) {
        RunState run = *load_run(dir.path(), id);
        run.phase = RunPhase::awaiting_model_classify;
        run.error.reset();
        ASSERT_TRUE(save_run(dir.path(), run));
    }
};

TEST_F(StageResume, AcceptedBatchesAreNotAskedAgainUnlessTheModelChanged) {
    const std::string id = waiting_run();
    auto first = run_classification(dir.path(), id, road, 3);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "划分 · 第 1/1 批：401 Unauthorized");
    EXPECT_EQ(batch_talks.load(), 2);
    EXPECT_EQ(partition_talks.load(), 1);
    EXPECT_EQ(load_run(dir.path(), id)->phase, RunPhase::failed);
    auto point = read_stage_checkpoint(dir.path(), id, "classify");
    ASSERT_TRUE(point && *point);
    EXPECT_EQ((**point)["progress"], "正在逐句判定（已完成 2/2 批）…");

    back_to_stage(id);
    ASSERT_FALSE(run_classification(dir.path(), id, road, 3));
    EXPECT_EQ(batch_talks.load(), 2);
    EXPECT_EQ(partition_talks.load(), 2);

    back_to_stage(id);
    road.model_label = "deepseek/deepseek-reasoner";
    ASSERT_FALSE(run_classification(dir.path(), id, road, 3));
    EXPECT_EQ(batch_talks.load(), 4);
}

// The process dies while the model is dividing the story into parts, after
// both batches were accepted; the stage started again after the "restart"
// asks only for the partition.
TEST_F(StageResume, AStageKilledMidwayResumesWithItsAcceptedBatches) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto [base, id] = shared_waiting_run();
    TimelineModelRoad killing = road;
    killing.run = [inner = road.run](const TimelineSessionCall& call) -> std::expected<void, std::string> {
        if (Json::parse(call.user_message).contains("blocks")) ::raise(SIGKILL);
        return inner(call);
    };
    EXPECT_EXIT((void)run_classification(base, id, killing, 3), ::testing::KilledBySignal(SIGKILL), "");
    ::unsetenv("QM_TEST_KILLED_STAGE_RUN");

    const RunState left = *load_run(base, id);
    EXPECT_EQ(left.phase, RunPhase::awaiting_model_classify);
    auto point = read_stage_checkpoint(base, id, "classify");
    ASSERT_TRUE(point && *point);
    // Every batch is in the resume point.
    const std::string progress = (**point)["progress"].get<std::string>();
    const auto slash = progress.find('/');
    ASSERT_NE(slash, std::string::npos) << progress;
    const std::string done_part = progress.substr(0, slash), total_part = progress.substr(slash + 1);
    EXPECT_EQ(done_part.substr(done_part.rfind(' ') + 1), total_part.substr(0, total_part.find(' '))) << progress;

    // After the restart the partition is answered.
    TimelineModelRoad answering = road;
    answering.run = [this, inner = road.run](const TimelineSessionCall& call) -> std::expected<void, std::string> {
        const Json user = Json::parse(call.user_message);
        if (!user.contains("blocks")) return inner(call);
        ++partition_talks;
        // One part per block that holds events.
        Json parts = Json::array();
        for (const Json& b : user["blocks"])
            if (b["events"].get<int>() > 0)
                parts.push_back(Json{{"id", parts.size() + 1}, {"name", "部分" + std::to_string(parts.size() + 1)},
                                     {"sids", Json::array({b["block"]})}});
        auto tools = call.tools();
        for (auto& tool : tools)
            if (tool->name() == "submit_timeline_parts") EXPECT_TRUE(tool->call(Json{{"parts", parts}}, {}));
        return {};
    };
    auto done = run_pending_stage(base, id, std::make_shared<TimelineModelRoad>(answering));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->phase, RunPhase::select_parts) << done->error.value_or("");
    EXPECT_EQ(batch_talks.load(), 0);
    EXPECT_EQ(partition_talks.load(), 1);
    ASSERT_TRUE(done->events);
    EXPECT_EQ(done->events->size(), 30u);
    EXPECT_FALSE(has_stage_checkpoint(base, id, "classify"));
}

// The process dies in the middle of the batches: the batch holding the last
// sentence is still with the model when every other batch has been accepted.
// Started again, the stage sends the model only that batch.
TEST_F(StageResume, AKillAmongTheBatchesKeepsTheAcceptedOnes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto [base, id] = shared_waiting_run();
    const std::int64_t last = static_cast<std::int64_t>(load_run(base, id)->sentences.size()) - 1;
    auto holds_last = [last](const Json& user) {
        for (const Json& s : user["sentences"])
            if (s["i"].get<std::int64_t>() == last) return true;
        return false;
    };
    TimelineModelRoad killing = road;
    killing.run = [&, inner = road.run](const TimelineSessionCall& call) -> std::expected<void, std::string> {
        const Json user = Json::parse(call.user_message);
        if (!user.contains("blocks") && holds_last(user)) {
            // Waits until the resume point holds every other batch (bounded,
            // so that a stage that never writes it fails instead of hanging).
            for (int k = 0; k < 20000; ++k) {
                auto point = read_stage_checkpoint(base, id, "classify");
                if (point && *point) {
                    const std::string progress = (**point)["progress"].get<std::string>();
                    const auto slash = progress.find('/');
                    const auto done = std::stoi(progress.substr(progress.rfind(' ', slash) + 1));
                    const auto total = std::stoi(progress.substr(slash + 1));
                    if (done == total - 1) ::raise(SIGKILL);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return std::unexpected(std::string("the other batches were never accepted"));
        }
        return inner(call);
    };
    EXPECT_EXIT((void)run_classification(base, id, killing, 3), ::testing::KilledBySignal(SIGKILL), "");
    ::unsetenv("QM_TEST_KILLED_STAGE_RUN");
    EXPECT_EQ(load_run(base, id)->phase, RunPhase::awaiting_model_classify);

    // After the restart one batch is asked; the partition is then refused by
    // this road, which fails the stage at the partition, not at a batch.
    std::vector<Json> asked;
    std::mutex asked_mutex;
    TimelineModelRoad counting = road;
    counting.run = [&, inner = road.run](const TimelineSessionCall& call) -> std::expected<void, std::string> {
        const Json user = Json::parse(call.user_message);
        if (!user.contains("blocks")) {
            std::lock_guard guard(asked_mutex);
            asked.push_back(user);
        }
        return inner(call);
    };
    auto again = run_classification(base, id, counting, 3);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "划分 · 第 1/1 批：401 Unauthorized");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(holds_last(asked[0]));
}

}  // namespace
}  // namespace qm::master_timeline
