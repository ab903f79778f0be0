/*
 * Exercises the job registry and the life of single jobs against a hand-driven clock, so the
 * 600-second retention is tested without waiting. Jobs enter the registry through either
 * registration function, are looked up, closed or cancelled, and are then read back through
 * snapshots or recorded events. Closing is the pivot: the first close settles stage, suggestions
 * and screenshot groups, and whatever comes later must find the job final. Tests that build a job
 * on the stack bypass the registry altogether. The last tests need no job and check the wording of
 * notes about sources and screenshot groups.
 */
#include "casework/archive/archive_preprocessing.h"

#include <gtest/gtest.h>

#include "foundation/core/hash.h"

namespace qm::archive {
namespace {

// The registry outlives a test, so it is emptied on entry as well as on exit. The exit matters for
// lifetime too: registered jobs hold a reference to clock_, and the destructor body runs before
// that member is destroyed.
class ArchivePreprocessingTest : public ::testing::Test {
protected:
    ArchivePreprocessingTest() { clear_live_preprocess_jobs(); }
    ~ArchivePreprocessingTest() override { clear_live_preprocess_jobs(); }
    // The job carries empty ids and a total of 0. Tests pass the pair to the registration call
    // separately, so lookups depend on those arguments and not on the job's own ids.
    LivePreprocessJobHandle job() { return std::make_shared<LivePreprocessJob>(clock_); }
    core::ManualClock clock_;
};

TEST_F(ArchivePreprocessingTest, AJobIsFoundOnlyUnderItsOwnPair) {
    const auto j = job();
    ASSERT_TRUE(register_live_preprocess_job("c1", "j1", j));
    EXPECT_EQ(find_live_preprocess_job("c1", "j1"), j);
    EXPECT_EQ(find_live_preprocess_job("j1", "c1"), nullptr);
    EXPECT_EQ(find_live_preprocess_job("c1", "j2"), nullptr);
    // "c" + "1j1" and "c1" + "j1" both run together as "c1j1"; only the U+001F between the ids
    // tells the two pairs apart.
    EXPECT_EQ(find_live_preprocess_job("c", "1j1"), nullptr) << "the separator keeps the two ids apart";
    // The hex escape ends at 1f because j is not a hex digit. A job id starting with a to f would
    // be swallowed by the escape and need a split literal.
    EXPECT_EQ(live_preprocess_job_key("c1", "j1"), "c1\x1fj1");
}

TEST_F(ArchivePreprocessingTest, AFinishedJobIsGoneAfterSixHundredWholeSeconds) {
    const auto running = job();
    const auto finished = job();
    ASSERT_TRUE(register_live_preprocess_job("c", "running", running));
    ASSERT_TRUE(register_live_preprocess_job("c", "finished", finished));
    finished->close(PreprocessStage::Done);
    // 599.9 s counts as 599 whole seconds, one short of the limit; the next 100 ms bring it to
    // exactly 600, where the job already counts as expired.
    clock_.advance(std::chrono::milliseconds(599'900));
    EXPECT_EQ(find_live_preprocess_job("c", "finished"), finished) << "599.9 s is not enough";
    clock_.advance(std::chrono::milliseconds(100));
    EXPECT_EQ(find_live_preprocess_job("c", "finished"), nullptr);
    clock_.advance(std::chrono::hours(48));
    EXPECT_EQ(find_live_preprocess_job("c", "running"), running) << "a running job never expires";
    // The two owners are the local handle and the registry entry. A lookup hides an expired job
    // but does not erase it.
    EXPECT_EQ(finished.use_count(), 2) << "the expired entry stays in the registry";
}

TEST_F(ArchivePreprocessingTest, AtMostEightJobsAndAFinishedOneMakesRoom) {
    std::vector<LivePreprocessJobHandle> jobs;
    for (int i = 0; i < 8; ++i) {
        jobs.push_back(job());
        ASSERT_TRUE(register_live_preprocess_job("c", std::to_string(i), jobs.back()));
    }
    // Eight entries exist and none is final, so there is nothing to evict and the ninth is turned
    // away.
    const auto refused = register_live_preprocess_job("c", "9", job());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "同时最多运行 8 个整理作业，请先取消或等已有作业结束后再开始。");
    // Job 3 becomes the only final entry. The clock has not moved, so it leaves to make room and
    // not because it expired.
    jobs[3]->close(PreprocessStage::Done);
    ASSERT_TRUE(register_live_preprocess_job("c", "9", job()));
    EXPECT_EQ(find_live_preprocess_job("c", "3"), nullptr);
    EXPECT_NE(find_live_preprocess_job("c", "9"), nullptr);
}

TEST_F(ArchivePreprocessingTest, ExpiredJobsAreDroppedAtTheNextRegistration) {
    const auto finished = job();
    ASSERT_TRUE(register_live_preprocess_job("c", "old", finished));
    finished->close(PreprocessStage::Failed);
    clock_.advance(std::chrono::seconds(600));
    ASSERT_TRUE(register_live_preprocess_job("c", "new", job()));
    // Only the local handle is left. The registry held a single entry, so lack of room cannot
    // explain the removal; expiry does.
    EXPECT_EQ(finished.use_count(), 1) << "the registration purged the expired entry";
}

TEST_F(ArchivePreprocessingTest, EightWorkingJobsRefuseANinthAndADoneOneIsEvicted) {
    std::vector<LivePreprocessJobHandle> jobs;
    for (int i = 0; i < 8; ++i) {
        auto registered = register_preprocess_job("case-" + std::to_string(i), "rev", 3, clock_);
        ASSERT_TRUE(registered);
        jobs.push_back(*registered);
        // The case ids differ already, so distinct job ids do not hang on this step.
        clock_.advance(std::chrono::nanoseconds(1));
    }
    auto refused = register_preprocess_job("case-9", "rev", 1, clock_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "同时最多运行 8 个整理作业，请先取消或等已有作业结束后再开始。");
    jobs[5]->close(PreprocessStage::Done, core::Json::array());
    // Ten seconds is far below the retention of 600, so job 5 can only disappear by eviction.
    clock_.advance(std::chrono::seconds(10));
    auto admitted = register_preprocess_job("case-9", "rev", 1, clock_);
    ASSERT_TRUE(admitted);
    EXPECT_EQ(find_live_preprocess_job("case-5", jobs[5]->job_id()), nullptr);
    EXPECT_EQ(find_live_preprocess_job("case-9", (*admitted)->job_id()), *admitted);
}

TEST_F(ArchivePreprocessingTest, JobIdsAreMintedFromCasePlanAndTime) {
    const core::SystemTime t{std::chrono::nanoseconds(1'700'000'000'123'456'789LL)};
    const auto id = mint_preprocess_job_id("案件", "r1", t);
    // Three characters of prefix plus 8 hash bytes written as 16 hex digits.
    ASSERT_EQ(id.size(), 19u);
    EXPECT_EQ(id.substr(0, 3), "ap_");
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 3), std::string::npos);
    // The hash input is rebuilt by hand to pin its exact layout. The zero separators are pushed
    // singly because a plain C string literal would be cut at the first one.
    std::string input = "案件";
    input.push_back('\0');
    input += "r1";
    input.push_back('\0');
    // The time fills 16 bytes although this value fits in 64 bits, so the upper 8 bytes come out
    // as zero.
    unsigned __int128 n = 1'700'000'000'123'456'789ULL;
    // Taking the low byte and then shifting right by 8 gives little-endian order whatever the
    // machine's own byte order.
    for (int i = 0; i < 16; ++i, n >>= 8) input.push_back(static_cast<char>(static_cast<unsigned char>(n & 0xff)));
    EXPECT_EQ(id, "ap_" + core::sha256_hex(input).substr(0, 16));
    EXPECT_NE(mint_preprocess_job_id("案件", "r1", t + std::chrono::nanoseconds(1)), id);
    // A wall time before the epoch is hashed as 0, not as a negative number, hence the sixteen
    // zero bytes below.
    const core::SystemTime before_epoch{std::chrono::seconds(-5)};
    std::string zero = "c";
    // Two zeros in a row: the separator after the case id, then the one after an empty plan
    // revision.
    zero.push_back('\0');
    zero.push_back('\0');
    zero.append(16, '\0');
    EXPECT_EQ(mint_preprocess_job_id("c", "", before_epoch), "ap_" + core::sha256_hex(zero).substr(0, 16));
}

TEST_F(ArchivePreprocessingTest, ANewJobStartsQueuedWithOnlyItsTotal) {
    auto registered = register_preprocess_job("c1", "plan-7", 3, clock_);
    ASSERT_TRUE(registered);
    const auto progress = preprocess_progress_json((*registered)->snapshot().progress);
    const core::Json expected{{"jobId", (*registered)->job_id()},
                              {"caseId", "c1"},
                              {"planRevision", "plan-7"},
                              {"stage", "queued"},
                              {"read", 0},
                              {"total", 3},
                              {"skipped", 0},
                              {"plannedBatches", 0},
                              {"completedBatches", 0},
                              {"failedBatches", 0},
                              {"pendingBatches", 0},
                              {"windowsSent", 0},
                              {"fromCache", false},
                              {"modelUsed", false},
                              {"notes", core::Json::array()},
                              {"finished", false},
                              {"imageGroups", core::Json::array()}};
    // Comparing the dumped text makes a changed key order fail the test, not just a changed value.
    EXPECT_EQ(progress.dump(), expected.dump()) << "keys in order";
}

TEST_F(ArchivePreprocessingTest, TheFirstCloseWinsAndFreezesTheProgress) {
    struct Case {
        PreprocessStage first;
        bool keeps_suggestions;
    };
    for (const Case c : {Case{PreprocessStage::Done, true}, Case{PreprocessStage::Partial, true},
                         Case{PreprocessStage::Cancelled, false}, Case{PreprocessStage::Failed, false}}) {
        SCOPED_TRACE(std::string(preprocess_stage_name(c.first)));
        LivePreprocessJob j("ap_1", "c", "r", 2, clock_);
        // False means the job was still working, so the change was taken.
        EXPECT_FALSE(j.update_progress([](PreprocessProgress& p) {
            p.read = 2;
            p.image_groups = core::Json::array({core::Json{{"groupId", "g1"}}});
        }));
        // Suggestions are handed over for all four final stages, which shows that the close itself
        // drops them for cancelled and failed.
        EXPECT_FALSE(j.close(c.first, core::Json::array({core::Json{{"relPath", "a.pdf"}}})));
        EXPECT_TRUE(j.close(PreprocessStage::Failed)) << "later closes only learn the job was final";
        EXPECT_TRUE(j.set_stage(PreprocessStage::Reading));
        EXPECT_TRUE(j.set_notes({"迟到的说明"}));
        // Nine planned batches and a note are offered to a closed job; the snapshot below must
        // still show 0 batches and no notes.
        EXPECT_TRUE(j.set_final_counts({.notes = {"x"}, .planned = 9}));
        const auto snap = j.snapshot();
        EXPECT_EQ(snap.progress.stage, c.first);
        EXPECT_TRUE(snap.progress.finished);
        // The read count survives even a cancelled or failed close; only suggestions and
        // screenshot groups are cleared.
        EXPECT_EQ(snap.progress.read, 2u);
        EXPECT_TRUE(snap.progress.notes.empty());
        EXPECT_EQ(snap.progress.planned_batches, 0u);
        EXPECT_EQ(snap.suggestions.size(), c.keeps_suggestions ? 1u : 0u);
        EXPECT_EQ(snap.progress.image_groups.size(), c.keeps_suggestions ? 1u : 0u);
    }
}

TEST_F(ArchivePreprocessingTest, AWorkingJobHandsOutNoSuggestions) {
    LivePreprocessJob j("ap_1", "c", "r", 1, clock_);
    EXPECT_FALSE(j.set_stage(PreprocessStage::Reading));
    EXPECT_EQ(j.snapshot().progress.stage, PreprocessStage::Reading);
    EXPECT_TRUE(j.snapshot().suggestions.empty());
    // The answer tells only whether the job was already final. It is false here although the
    // requested stage was not taken, so callers can't read false as "stage changed".
    EXPECT_FALSE(j.set_stage(PreprocessStage::Done)) << "a setter never closes";
    EXPECT_EQ(j.stage(), PreprocessStage::Reading);
    EXPECT_FALSE(j.finished_at());
}

TEST_F(ArchivePreprocessingTest, CancellingTwiceAndWithTheWrongCase) {
    auto registered = register_preprocess_job("c1", "r", 1, clock_);
    ASSERT_TRUE(registered);
    const auto j = *registered;
    // The job id is right but the case is not, so the key matches nothing. The answer then carries
    // the stage "failed" while the real job keeps working with its token down.
    const auto other = cancel_registered_job("c2", j->job_id());
    EXPECT_EQ(preprocess_cancel_json(other).dump(),
              core::Json({{"cancelled", false},
                          {"stage", "failed"},
                          {"remoteRevoked", false},
                          {"note", "找不到这个整理作业，可能已经结束或已过期清除。"}})
                  .dump());
    EXPECT_FALSE(j->cancel_token().is_cancelled());

    // Surrounding spaces and the tab are trimmed from both ids before the key is built.
    const auto first = cancel_registered_job("  c1 ", " " + j->job_id() + "\t");
    EXPECT_TRUE(first.cancelled);
    EXPECT_EQ(first.stage, PreprocessStage::Cancelled);
    EXPECT_EQ(first.note, "已丢弃本机正在等待的请求。远端服务是否已经停止这次调用无法确认，可能仍会计费。");
    EXPECT_TRUE(j->cancel_token().is_cancelled());
    EXPECT_EQ(j->stage(), PreprocessStage::Cancelled) << "closed before the token is raised";

    // The closed job is still within its retention, so it is found and its stage named, but
    // nothing is cancelled a second time.
    const auto second = cancel_registered_job("c1", j->job_id());
    EXPECT_FALSE(second.cancelled);
    EXPECT_EQ(second.stage, PreprocessStage::Cancelled);
    EXPECT_EQ(second.note, "这个整理作业已经取消（cancelled），本次取消没有生效。");
}

TEST_F(ArchivePreprocessingTest, CancellingAFinalJobNamesItsStage) {
    struct Case {
        PreprocessStage stage;
        const char* note;
    };
    for (const Case c : {Case{PreprocessStage::Done, "这个整理作业已经完成（done），本次取消没有生效。"},
                         Case{PreprocessStage::Partial, "这个整理作业已经结束（partial），本次取消没有生效。"},
                         Case{PreprocessStage::Failed, "这个整理作业已经失败（failed），本次取消没有生效。"}}) {
        // The stage name serves as plan revision to keep the job ids apart: case id and clock are
        // the same in each round, so equal revisions would mint equal ids.
        auto j = *register_preprocess_job("c", std::string(preprocess_stage_name(c.stage)), 1, clock_);
        j->close(c.stage);
        const auto r = cancel_registered_job("c", j->job_id());
        EXPECT_FALSE(r.cancelled);
        EXPECT_EQ(r.stage, c.stage);
        EXPECT_EQ(r.note, c.note);
        // A job that ended by itself keeps its token down; a late cancel does not raise it.
        EXPECT_FALSE(j->cancel_token().is_cancelled());
    }
}

// The sink captures this recorder by pointer, so the recorder must stay in place for as long as a
// sink may be called. The event name is copied into a string because the view need not outlive the
// call.
struct RecordedEvents {
    std::vector<std::pair<std::string, core::Json>> events;
    PreprocessEventSink sink() {
        return [this](std::string_view name, core::Json payload) { events.emplace_back(name, std::move(payload)); };
    }
};

TEST_F(ArchivePreprocessingTest, TheEndsOfARunReportOnlyTheFirstClose) {
    RecordedEvents rec;
    LivePreprocessJob j("ap_1", "c", "r", 4, clock_);
    j.update_progress([](PreprocessProgress& p) {
        p.read = 4;
        p.windows_sent = 5;
    });
    // The final counts replace the running ones, so windowsSent goes from 5 to 6 in both job and
    // event. They have to be stored before the close, since a final job ignores its setters.
    finish_preprocess_job(j, {.notes = {"第2/3批失败"}, .windows_sent = 6, .planned = 3, .completed = 2, .failed = 1},
                          PreprocessStage::Partial, core::Json::array({core::Json{{"relPath", "a.pdf"}}}), rec.sink());
    // Both late ends find the job final: they send no event and leave notes and suggestions alone.
    cancel_preprocess_job(j, rec.sink());
    fail_preprocess_job(j, {"晚到的失败"}, rec.sink());
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0].first, "archive_preprocess_progress");
    EXPECT_EQ(rec.events[0].second.dump(),
              core::Json({{"jobId", "ap_1"},
                          {"caseId", "c"},
                          {"stage", "partial"},
                          {"read", 4},
                          {"total", 4},
                          {"windowsSent", 6},
                          {"message", "整理建议已生成，但还有未完成的材料，可只重试这些范围"}})
                  .dump());
    const auto snap = j.snapshot();
    EXPECT_EQ(snap.progress.notes, std::vector<std::string>{"第2/3批失败"});
    EXPECT_EQ(snap.progress.failed_batches, 1u);
    EXPECT_EQ(snap.suggestions.size(), 1u);
}

TEST_F(ArchivePreprocessingTest, AFailureAfterACancelStaysCancelled) {
    RecordedEvents rec;
    LivePreprocessJob j("ap_2", "c", "r", 1, clock_);
    cancel_preprocess_job(j, rec.sink());
    fail_preprocess_job(j, {"模型批次没有成功"}, rec.sink());
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0].second["stage"], "cancelled");
    EXPECT_EQ(rec.events[0].second["message"],
              "已丢弃本机正在等待的请求。远端服务是否已经停止这次调用无法确认，可能仍会计费。");
    // The late failure's note is lost along with its event, so a cancelled job does not show an
    // error as well.
    EXPECT_TRUE(j.snapshot().progress.notes.empty());

    LivePreprocessJob failing("ap_3", "c", "r", 1, clock_);
    fail_preprocess_job(failing, {"当前模型未配置或未激活"}, rec.sink());
    // The recorder is shared by the three jobs, so the count goes on from the cancel's event. A
    // failure gives its reason in the notes, not in the event's message.
    ASSERT_EQ(rec.events.size(), 2u);
    EXPECT_FALSE(rec.events[1].second.contains("message")) << "no message, no key";
    EXPECT_EQ(failing.snapshot().progress.notes, std::vector<std::string>{"当前模型未配置或未激活"});

    LivePreprocessJob done("ap_4", "c", "r", 1, clock_);
    finish_preprocess_job(done, {}, PreprocessStage::Done, core::Json::array(), rec.sink());
    EXPECT_EQ(rec.events.back().second["message"], "整理建议已生成，等待人工确认");
}

TEST(PreprocessWithdrawal, ClearsTheCopyOnly) {
    core::ManualClock clock;
    LivePreprocessJob j("ap_1", "c", "r", 1, clock);
    j.update_progress([](PreprocessProgress& p) { p.image_groups = core::Json::array({core::Json::object()}); });
    j.close(PreprocessStage::Done, core::Json::array({core::Json{{"relPath", "a.pdf"}}}));
    auto snap = j.snapshot();
    // The job stays done with its suggestion; only the snapshot about to be answered turns into a
    // failed one.
    withdraw_preprocess_results(snap, "来源或识别稿已经换版");
    EXPECT_EQ(snap.progress.stage, PreprocessStage::Failed);
    EXPECT_TRUE(snap.progress.finished);
    EXPECT_TRUE(snap.suggestions.empty());
    EXPECT_TRUE(snap.progress.image_groups.empty());
    EXPECT_EQ(snap.progress.notes.back(), "来源或识别稿已经换版");
    EXPECT_EQ(j.snapshot().suggestions.size(), 1u) << "the job itself is unchanged";
}

TEST(PreprocessNotes, StaleResultAndScreenshotGroupNotes) {
    using K = SourceCheckOutcome::Kind;
    EXPECT_EQ(stale_result_message({K::Current, ""}), std::nullopt);
    EXPECT_EQ(stale_result_message({K::Changed, "a.pdf 已不在本案库存里。"}),
              "来源或识别稿已经换版，本次整理结果不再发布，请重新整理：a.pdf 已不在本案库存里。");
    // The two prefixes stack. Sources that could not be checked hold back a result just as changed
    // ones do.
    EXPECT_EQ(stale_result_message({K::NotCheckable, "数据库忙"}),
              "来源或识别稿已经换版，本次整理结果不再发布，请重新整理：暂时无法核对来源是否换版：数据库忙");

    struct Case {
        bool has_screenshots;
        std::optional<CachedImageGrouping> cached;
        std::size_t mismatched;
        std::optional<std::string> note;
    };
    // The rows fix which condition wins. A failed summary outranks 2 mismatched groups; 3
    // mismatches outrank a "complete" status; an incomplete cache comes after those. Without a
    // cache the note depends on whether there are screenshots at all.
    const Case cases[] = {
        {true, CachedImageGrouping{"failed", false}, 2,
         "图片分组：已恢复已完成特征批的候选，但跨批汇总上次失败，图片整理未完成；可只重试汇总。"},
        {true, CachedImageGrouping{"complete", true}, 3,
         "图片分组：有 3 组与当前来源不再一致无法恢复，图片整理未完成；可重试未完成范围。"},
        {true, CachedImageGrouping{"complete", true}, 0, std::nullopt},
        {true, CachedImageGrouping{"partial", false}, 0,
         "图片分组：已恢复已保存部分，但图片整理未全部完成；可重试未完成范围。"},
        {true, std::nullopt, 0, "图片分组：本机没有与当前来源一致的已保存结果，图片整理未完成。"},
        {false, std::nullopt, 0, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(image_group_restore_note(c.has_screenshots, c.cached, c.mismatched), c.note);
    EXPECT_EQ(image_group_coverage_note(4), "图片分组：4 张未参与分组，需要人工复核。");
    // Zero stands for "not counted", so the note speaks of uncovered batches and does not claim
    // that 0 screenshots were left out.
    EXPECT_EQ(image_group_coverage_note(0), "图片分组：部分批次未覆盖全部图片，需要人工复核未覆盖范围。");
}

TEST(CheckpointSourceCheck, Messages) {
    using K = SourceCheckOutcome::Kind;
    // For current sources the text is dropped, even when it is not empty.
    EXPECT_EQ(checkpoint_source_check_message({K::Current, "ignored"}), std::nullopt);
    EXPECT_EQ(checkpoint_source_check_message({K::Changed, "起诉状已换成第 3 版"}), "起诉状已换成第 3 版");
    EXPECT_EQ(checkpoint_source_check_message({K::NotCheckable, "数据库忙"}), "暂时无法核对来源是否换版：数据库忙");
    // An empty reason still yields a message, so a failed check is never taken for current
    // sources.
    EXPECT_EQ(checkpoint_source_check_message({K::NotCheckable, ""}), "暂时无法核对来源是否换版：");
}

}  // namespace
}  // namespace qm::archive
