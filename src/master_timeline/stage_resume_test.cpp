// A classification stage that failed after its batches were accepted keeps
// them: started again it asks the model only for what is left, unless the
// model changed, which starts every batch again.
#include <gtest/gtest.h>

#include <atomic>

#include "fs_test_support.h"
#include "master_timeline/classify.h"
#include "master_timeline/run_store.h"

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

}  // namespace
}  // namespace qm::master_timeline
