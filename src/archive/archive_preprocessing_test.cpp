#include "archive/archive_preprocessing.h"

#include <gtest/gtest.h>

namespace qm::archive {
namespace {

class ArchivePreprocessingTest : public ::testing::Test {
protected:
    ArchivePreprocessingTest() { clear_live_preprocess_jobs(); }
    ~ArchivePreprocessingTest() override { clear_live_preprocess_jobs(); }
    LivePreprocessJobHandle job() { return std::make_shared<LivePreprocessJob>(clock_); }
    core::ManualClock clock_;
};

TEST_F(ArchivePreprocessingTest, AJobIsFoundOnlyUnderItsOwnPair) {
    const auto j = job();
    ASSERT_TRUE(register_live_preprocess_job("c1", "j1", j));
    EXPECT_EQ(find_live_preprocess_job("c1", "j1"), j);
    EXPECT_EQ(find_live_preprocess_job("j1", "c1"), nullptr);
    EXPECT_EQ(find_live_preprocess_job("c1", "j2"), nullptr);
    EXPECT_EQ(find_live_preprocess_job("c", "1j1"), nullptr) << "the separator keeps the two ids apart";
    EXPECT_EQ(live_preprocess_job_key("c1", "j1"), "c1\x1fj1");
}

TEST_F(ArchivePreprocessingTest, AFinishedJobIsGoneAfterSixHundredWholeSeconds) {
    const auto running = job();
    const auto finished = job();
    ASSERT_TRUE(register_live_preprocess_job("c", "running", running));
    ASSERT_TRUE(register_live_preprocess_job("c", "finished", finished));
    finished->mark_finished();
    clock_.advance(std::chrono::milliseconds(599'900));
    EXPECT_EQ(find_live_preprocess_job("c", "finished"), finished) << "599.9 s is not enough";
    clock_.advance(std::chrono::milliseconds(100));
    EXPECT_EQ(find_live_preprocess_job("c", "finished"), nullptr);
    clock_.advance(std::chrono::hours(48));
    EXPECT_EQ(find_live_preprocess_job("c", "running"), running) << "a running job never expires";
    EXPECT_EQ(finished.use_count(), 2) << "the expired entry stays in the registry";
}

TEST_F(ArchivePreprocessingTest, AtMostEightJobsAndAFinishedOneMakesRoom) {
    std::vector<LivePreprocessJobHandle> jobs;
    for (int i = 0; i < 8; ++i) {
        jobs.push_back(job());
        ASSERT_TRUE(register_live_preprocess_job("c", std::to_string(i), jobs.back()));
    }
    const auto refused = register_live_preprocess_job("c", "9", job());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "同时最多运行 8 个整理作业，请先取消或等已有作业结束后再开始。");
    jobs[3]->mark_finished();
    ASSERT_TRUE(register_live_preprocess_job("c", "9", job()));
    EXPECT_EQ(find_live_preprocess_job("c", "3"), nullptr);
    EXPECT_NE(find_live_preprocess_job("c", "9"), nullptr);
}

TEST(CheckpointSourceCheck, Messages) {
    using K = SourceCheckOutcome::Kind;
    EXPECT_EQ(checkpoint_source_check_message({K::Current, "ignored"}), std::nullopt);
    EXPECT_EQ(checkpoint_source_check_message({K::Changed, "起诉状已换成第 3 版"}), "起诉状已换成第 3 版");
    EXPECT_EQ(checkpoint_source_check_message({K::NotCheckable, "数据库忙"}), "暂时无法核对来源是否换版：数据库忙");
    EXPECT_EQ(checkpoint_source_check_message({K::NotCheckable, ""}), "暂时无法核对来源是否换版：");
}

}  // namespace
}  // namespace qm::archive
