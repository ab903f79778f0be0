/*
 * Tests the rules for capability references and list encoding, then the claiming of jobs and their
 * state transitions on a fixture database. The database tests follow a job through its revisions
 * and check what must move with it: worker, phase, fence and the state of the task it belongs to.
 * Calls that must fail are followed in several tests by a fresh read, to show that the stored job
 * did not change. Transitions take the job copy they are given, so passing an old copy is how a
 * lost race is played out.
 */
#include "case/analysis_jobs/job_claim.h"

#include "case/analysis_jobs/job_claim_test_support.h"

namespace qm::analysis_jobs {
namespace {

using namespace test_support;

TEST(JobClaimRefs, SafeBindingRefsAndCapabilityValidation) {
    struct Case {
        const char* text;
        bool safe;
    };
    // Slashes are allowed here, but a segment that is exactly ".." is not: "a/../b" fails while
    // "a/..b" passes, since its second segment only begins with dots.
    for (const Case& c : std::vector<Case>{{"deepseek", true},
                                           {"org/model-1.5@v2:x_y", true},
                                           {"", false},
                                           {"c:model", false},
                                           {"/abs", false},
                                           {"a/../b", false},
                                           {"..", false},
                                           {"a/..b", true},
                                           {"a b", false},
                                           {"模型", false}})
        EXPECT_EQ(is_safe_binding_ref(c.text), c.safe) << c.text;
    // The length limit is inclusive: 512 bytes pass and 513 fail.
    EXPECT_TRUE(is_safe_binding_ref(std::string(512, 'a')));
    EXPECT_FALSE(is_safe_binding_ref(std::string(513, 'a')));

    const CheckpointCapability good{"cap-1", "deepseek", "deepseek-chat", std::nullopt, std::nullopt};
    EXPECT_TRUE(validate_checkpoint_capability(good));
    // Each case starts from a fresh copy of `good`, so a refusal can come only from the fields
    // that case sets.
    auto with = [&](auto change) {
        CheckpointCapability c = good;
        change(c);
        return validate_checkpoint_capability(c);
    };
    const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    EXPECT_TRUE(with([&](auto& c) { c.credential_handle = uuid; c.credential_revision = 1; }));
    EXPECT_TRUE(with([](auto& c) { c.provider_id = "org/deepseek"; }));
    // The first two cases set only half of the credential pair, which must be given whole or not
    // at all. The next two are handles that are not hyphenated UUIDs, then comes a revision below
    // 1, and the last two are references shaped like paths.
    const std::vector<std::function<void(CheckpointCapability&)>> bad = {
        [&](auto& c) { c.credential_handle = uuid; },
        [](auto& c) { c.credential_revision = 1; },
        [](auto& c) { c.credential_handle = "not-a-uuid"; c.credential_revision = 1; },
        [](auto& c) { c.credential_handle = "0f9ea6a6c3133e594c286efe3b064325"; c.credential_revision = 1; },
        [&](auto& c) { c.credential_handle = uuid; c.credential_revision = 0; },
        [](auto& c) { c.provider_id = "d:eepseek"; },
        [](auto& c) { c.model_id = "x/../y"; },
    };
    for (std::size_t i = 0; i < bad.size(); ++i) {
        auto r = with(bad[i]);
        ASSERT_FALSE(r) << i;
        EXPECT_EQ(r.error().text(), "checkpoint 只能保存稳定引用，不能保存绝对路径或材料载荷") << i;
    }
}

TEST(JobClaimRefs, RefListIsDigestedOnlyAboveTheCap) {
    EXPECT_EQ(encode_ref_list({}, "unit:set:"), "[]");
    EXPECT_EQ(encode_ref_list({"unit:a", "unit:b"}, "unit:set:"), R"(["unit:a","unit:b"])");
    // The brackets and quotes add 4 bytes: 65,532 + 4 = 65,536 is still stored as it is, and one
    // more character gives 65,537 and a digest.
    const std::vector<std::string> at_cap{std::string(65532, 'u')};  // ["..."] is 65,536 bytes
    EXPECT_EQ(encode_ref_list(at_cap, "unit:set:").size(), 65536u);
    const std::vector<std::string> over{std::string(65533, 'u')};
    const std::string digested = encode_ref_list(over, "unit:set:");
    // The hash covers the whole JSON text with its brackets and quotes, and the digest is wrapped
    // as a list of one, so readers get a JSON array in either case.
    EXPECT_EQ(digested, "[\"unit:set:" + core::sha256_hex("[\"" + over[0] + "\"]") + "\"]");
}

TEST_F(JobClaimTest, ClaimRunsTheJobAndStartsItsTask) {
    const std::string id = new_job();
    auto r = claim_analysis_job(database().pool(), id, space, 0, "worker:a", AnalysisPhase::observing, clock);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->state, S::running);
    EXPECT_EQ(r->phase, AnalysisPhase::observing);
    EXPECT_EQ(r->active_worker_id, "worker:a");
    EXPECT_EQ(r->revision, 1);
    EXPECT_EQ(task_state(), "running");
    EXPECT_EQ(fence(id), "open:0");

    // Losing races: a stale revision, then a job that already has a worker.
    auto stale = claim_analysis_job(database().pool(), id, space, 0, "worker:b", AnalysisPhase::observing, clock);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().text(), "AnalysisJob CAS 冲突：expected=0, actual=1");
    // The revision is now the right one, so only the existing worker can be the reason for the
    // refusal.
    auto taken = claim_analysis_job(database().pool(), id, space, 1, "worker:b", AnalysisPhase::observing, clock);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().text(), "AnalysisJob 已有 active worker");
    // Neither losing claim replaced the worker.
    EXPECT_EQ(fetch(id).active_worker_id, "worker:a");
}

TEST_F(JobClaimTest, ClaimRefusesBadInputAndUnclaimableStates) {
    const std::string id = new_job();
    // Each pair breaks one half of the rule: a blank worker with a valid revision, then a valid
    // worker with a negative one.
    for (auto [worker, rev] : std::vector<std::pair<std::string, int64_t>>{{"  ", 0}, {"w", -1}}) {
        auto r = claim_analysis_job(database().pool(), id, space, rev, worker, AnalysisPhase::observing, clock);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "材料管道输入无效：worker_id 不能为空且 expected_revision 不得为负数");
    }
    auto missing = claim_analysis_job(database().pool(), "job-none", space, 0, "w", AnalysisPhase::observing, clock);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "材料管道对象不存在");

    auto claimed = claim_analysis_job(database().pool(), id, space, 0, "w", AnalysisPhase::observing, clock);
    ASSERT_TRUE(claimed) << claimed.error().text();
    auto failed = transition(*claimed, S::failed, std::nullopt);
    ASSERT_TRUE(failed) << failed.error().text();
    // The failed job's current revision is passed, so the refusal is about its state and not about
    // a conflict.
    auto again = claim_analysis_job(database().pool(), id, space, failed->revision, "w", AnalysisPhase::observing, clock);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "AnalysisJob 状态转换非法");
}

TEST_F(JobClaimTest, TransitionChecksTheTableAndTheWorkerRule) {
    const std::string id = new_job();
    const AnalysisJob queued = fetch(id);
    struct Case {
        S target;
        std::optional<std::string> worker;
        const char* text;
    };
    // All cases start from a queued job. The first two targets cannot be reached from there, the
    // third binds a worker to a state that may not have one, and the last two lack a usable
    // worker, with spaces and tabs counting as none.
    const std::vector<Case> cases = {
        {S::succeeded, std::nullopt, "AnalysisJob 状态转换非法"},
        {S::awaiting_provider, std::nullopt, "AnalysisJob 状态转换非法"},
        {S::paused, std::string("w"), "材料管道输入无效：非 running 目标不得绑定新 worker"},
        {S::running, std::nullopt, "材料管道输入无效：running AnalysisJob 必须绑定 worker"},
        {S::running, std::string(" \t"), "材料管道输入无效：running AnalysisJob 必须绑定 worker"},
    };
    for (const auto& c : cases) {
        auto r = transition(queued, c.target, c.worker);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text(), c.text);
    }
    for (S from : {S::succeeded, S::cancelled}) {
        // Only the local copy is given the terminal state; the stored job stays queued.
        AnalysisJob j = queued;
        j.state = from;
        for (int t = 0; t < 8; ++t) {
            // The running target gets a worker so that the worker rule is met and only the
            // transition itself can be refused.
            auto r = transition(j, static_cast<S>(t), static_cast<S>(t) == S::running ? std::optional<std::string>("w")
                                                                                     : std::nullopt);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, PipelineError::Kind::InvalidTransition);
        }
    }
    // None of the refused transitions reached the stored row.
    EXPECT_EQ(fetch(id).revision, 0);
}

TEST_F(JobClaimTest, PauseClearsWorkerAndTerminalClosesFence) {
    const std::string id = new_job();
    auto running = claim_analysis_job(database().pool(), id, space, 0, "w", AnalysisPhase::extracting, clock);
    ASSERT_TRUE(running) << running.error().text();
    // A pause drops phase and worker and raises the revision from 1 to 2, but leaves the fence
    // open, because the job can still go on.
    auto paused = transition(*running, S::paused, std::nullopt);
    ASSERT_TRUE(paused) << paused.error().text();
    EXPECT_EQ(paused->state, S::paused);
    EXPECT_FALSE(paused->phase);
    EXPECT_FALSE(paused->active_worker_id);
    EXPECT_EQ(paused->revision, 2);
    EXPECT_EQ(fence(id), "open:0");

    // A stale copy loses with both revisions named.
    auto stale = transition(*running, S::failed, std::nullopt);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().text(), "AnalysisJob CAS 冲突：expected=1, actual=2");

    // The job was claimed in the extracting phase, yet a resume starts in analyzing: the phase
    // cleared by the pause is not restored.
    auto resumed = transition(*paused, S::running, std::string("w2"));
    ASSERT_TRUE(resumed) << resumed.error().text();
    EXPECT_EQ(resumed->phase, AnalysisPhase::analyzing);
    EXPECT_EQ(resumed->active_worker_id, "w2");
    // Moving the clock keeps the terminal time from matching an earlier timestamp by accident.
    clock.advance(std::chrono::seconds(5));
    auto failed = transition(*resumed, S::failed, std::nullopt);
    ASSERT_TRUE(failed) << failed.error().text();
    EXPECT_FALSE(failed->active_worker_id);
    EXPECT_FALSE(failed->phase);
    EXPECT_EQ(failed->terminal_at, failed->updated_at);
    EXPECT_EQ(failed->terminal_at, core::now_rfc3339(clock));
    EXPECT_EQ(fence(id), "closed:1");
    EXPECT_EQ(task_state(), "running");  // a failed job leaves its task alone
}

TEST_F(JobClaimTest, ReopenNeedsAClaimedControlOfTheSameWorker) {
    const std::string id = new_job();
    auto running = claim_analysis_job(database().pool(), id, space, 0, "w", AnalysisPhase::analyzing, clock);
    ASSERT_TRUE(running);
    auto failed = transition(*running, S::failed, std::nullopt);
    ASSERT_TRUE(failed) << failed.error().text();
    // The message shows 2 on both sides: the revision did match, so the update was stopped by
    // another condition and is reported as the same kind of conflict.
    auto r = transition(*failed, S::running, std::string("w"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "AnalysisJob CAS 冲突：expected=2, actual=2");
    EXPECT_EQ(fetch(id).state, S::failed);
    EXPECT_EQ(fence(id), "closed:1");
}

TEST_F(JobClaimTest, SharedTaskIsLeftAloneAndInconsistentTaskIsCorrupt) {
    const std::string first = new_job();
    // This job is never claimed. Its presence is what keeps the task pending below, where the same
    // claim on a task with one job sets it to running.
    const std::string second = new_job();
    auto r = claim_analysis_job(database().pool(), first, space, 0, "w", AnalysisPhase::observing, clock);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(task_state(), "pending");

}

TEST_F(JobClaimTest, TaskOutOfStepFailsTheClaimAndRollsItBack) {
    const std::string id = new_job();
    // The task is changed behind the job's back, so the claim finds a failed task where the job is
    // about to run.
    exec("UPDATE agent_tasks SET state = 'failed' WHERE id = '" + task + "'");
    auto r = claim_analysis_job(database().pool(), id, space, 0, "w", AnalysisPhase::observing, clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "材料管道持久化数据损坏：AnalysisJob 与 agent task 状态不一致:job_target=running,task_state=failed");
    // The job is queued at revision 0 again, so job and task are updated in one transaction and
    // the task error undoes the claim.
    const AnalysisJob job = fetch(id);
    EXPECT_EQ(job.state, S::queued);
    EXPECT_EQ(job.revision, 0);
}

TEST_F(JobClaimTest, CancellingTheOnlyJobOfATaskCancelsTheTask) {
    const std::string id = new_job();
    auto running = claim_analysis_job(database().pool(), id, space, 0, "w", AnalysisPhase::observing, clock);
    ASSERT_TRUE(running) << running.error().text();
    // No cancel request is stored here: that rule belongs to the stop functions, and the plain
    // transition does not ask for one.
    auto cancelled = transition(*running, S::cancelled, std::nullopt);
    ASSERT_TRUE(cancelled) << cancelled.error().text();
    EXPECT_EQ(cancelled->state, S::cancelled);
    EXPECT_EQ(fence(id), "closed:1");
    EXPECT_EQ(task_state(), "cancelled");
    // The task has changed twice, to running with the claim and to cancelled with the job.
    EXPECT_EQ(scalar("SELECT revision FROM agent_tasks WHERE id = '" + task + "'"), "2");
}

}  // namespace
}  // namespace qm::analysis_jobs
