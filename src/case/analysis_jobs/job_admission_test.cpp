/*
 * Exercises admission against a test database: the tests create jobs, send requests at a chosen
 * revision, and compare the outcome with the stored revision and checkpoint count. The fixture
 * builds requests without credentials, so the ready flag alone settles whether the provider is
 * usable unless a test adds a credential and a lookup. Revisions link the steps: a follow-up
 * request has to carry the revision left by the one before, or it is refused as stale.
 */
#include "case/analysis_jobs/job_admission.h"

#include "case/analysis_jobs/job_claim_test_support.h"

namespace qm::analysis_jobs {
namespace {

using namespace test_support;

class JobAdmissionTest : public JobStopTest {
protected:
    AnalysisJobScheduleRequest request(const std::string& id, int64_t revision, bool ready = true) {
        AnalysisJobScheduleRequest r;
        r.job_id = id;
        r.data_space_id = space;
        r.worker_id = "worker:case-import:v1";
        r.expected_job_revision = revision;
        r.activation = {"deepseek", "deepseek-chat", capability, 1, ready, std::nullopt, std::nullopt, std::nullopt,
                        std::nullopt};
        return r;
    }
    std::expected<AdmissionOutcome, AnalysisJobScheduleError> admit(const AnalysisJobScheduleRequest& r) {
        return admit_analysis_job_run(r, database().pool(), lookup, clock);
    }
    int64_t checkpoints(const std::string& id) {
        return std::stoll(scalar("SELECT count(*) FROM analysis_checkpoints WHERE analysis_job_id = '" + id + "'"));
    }
    // Empty until a test assigns it, which is enough for requests without a handle; with a full
    // binding an empty lookup would mean not usable.
    CredentialLookup lookup;
};

TEST_F(JobAdmissionTest, ProviderAvailabilityDecidesRunningOrAwaiting) {
    const std::string id = new_job();
    auto waiting = admit(request(id, 0, false));
    ASSERT_TRUE(waiting) << waiting.error().text();
    EXPECT_EQ(waiting->disposition, AdmissionDisposition::awaiting_provider);
    EXPECT_EQ(waiting->job.state, S::awaiting_provider);
    // Two transitions in one admission, to running and on to awaiting_provider, take the new job
    // from 0 to 2.
    EXPECT_EQ(waiting->job.revision, 2);
    ASSERT_TRUE(waiting->checkpoint);
    EXPECT_EQ(checkpoints(id), 1);

    // The job already waits and the provider is still not ready, so admission returns before its
    // transaction and revision 2 stays.
    auto still = admit(request(id, 2, false));
    ASSERT_TRUE(still) << still.error().text();
    EXPECT_EQ(still->disposition, AdmissionDisposition::awaiting_provider);
    EXPECT_FALSE(still->checkpoint);
    EXPECT_EQ(fetch(id).revision, 2);

    auto started = admit(request(id, 2));
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_EQ(started->disposition, AdmissionDisposition::started);
    EXPECT_EQ(started->job.active_worker_id, "worker:case-import:v1");
    EXPECT_EQ(checkpoints(id), 2);

    // Already running: the same worker gets a checkpoint only, another worker a conflict.
    auto again = admit(request(id, 3));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->job.revision, 3);
    EXPECT_EQ(checkpoints(id), 3);
    auto other = request(id, 3);
    other.worker_id = "worker:other";
    auto conflict = admit(other);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().text(), "AnalysisJob 已有 active worker");
}

TEST_F(JobAdmissionTest, CheckOrderAndRefusals) {
    const std::string id = new_job();
    auto stale = admit(request(id, 4));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().text(), "AnalysisJob CAS 冲突：expected=4, actual=0");
    auto bad_req = request(id, 0);
    bad_req.worker_id = " ";
    EXPECT_EQ(admit(bad_req).error().text(), "材料管道输入无效：AnalysisJob schedule request 缺少 job revision/worker 身份");
    // The request is well formed, but the job's row holds another model id, so the query finds no
    // match.
    auto other_model = request(id, 0);
    other_model.activation.model_id = "deepseek-reasoner";
    EXPECT_EQ(admit(other_model).error().text(),
              "材料管道持久化数据损坏：activation 与 AnalysisJob 入队时冻结的 capability 不一致");
    // A handle without authority or revision fits none of the accepted shapes, and that check runs
    // before the snapshot comparison.
    auto half = request(id, 0);
    half.activation.credential_handle = "0f8fad5b-d9cb-469f-a165-70867728950e";
    EXPECT_EQ(admit(half).error().text(),
              "材料管道输入无效：activation credential authority/handle/revision 必须同时存在");
    // All four refusals happen before the write transaction, so the job keeps revision 0 and has
    // no checkpoint.
    EXPECT_EQ(fetch(id).revision, 0);
    EXPECT_EQ(checkpoints(id), 0);
}

TEST_F(JobAdmissionTest, CredentialBindingMustBeConfirmedByTheStore) {
    const std::string handle = "0f8fad5b-d9cb-469f-a165-70867728950e";
    auto with_credential = [&](const std::string& id) {
        auto r = request(id, 0);
        r.activation.credential_authority = CredentialAuthority{"os_keyring", std::nullopt};
        r.activation.credential_authority_ref = "deepseek";
        r.activation.credential_handle = handle;
        r.activation.credential_revision = 2;
        return r;
    };
    CredentialStatus status{2, true, true, std::nullopt, {"os_keyring", std::nullopt}, "deepseek"};
    // Captures status by reference, so the later change to expires_at is seen by the next lookup
    // without assigning a new function.
    lookup = [&](std::string_view) -> std::expected<std::optional<CredentialStatus>, std::string> { return status; };
    // Each case takes a new job, because with_credential sends revision 0 and an admission that
    // changes the state moves the job past it.
    const std::string ok = new_job();
    auto started = admit(with_credential(ok));
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_EQ(started->disposition, AdmissionDisposition::started);
    EXPECT_EQ(started->checkpoint->capability.credential_handle, handle);

    status.expires_at = clock.now();  // expired now
    const std::string expired = new_job();
    EXPECT_EQ(admit(with_credential(expired))->disposition, AdmissionDisposition::awaiting_provider);

    const std::string bare = new_job();
    auto bare_req = with_credential(bare);
    // Authority and reference remain, a shape that validation accepts but provider_usable turns
    // down before it asks the store.
    bare_req.activation.credential_handle.reset();
    bare_req.activation.credential_revision.reset();
    EXPECT_EQ(admit(bare_req)->disposition, AdmissionDisposition::awaiting_provider);

    lookup = [](std::string_view) -> std::expected<std::optional<CredentialStatus>, std::string> {
        return std::unexpected(std::string("钥匙串不可用"));
    };
    const std::string broken = new_job();
    auto failed = admit(with_credential(broken));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "读取 CredentialMetadataStore 失败：钥匙串不可用");
    // The lookup failed before the transaction began, so the job can be admitted again at the same
    // revision.
    EXPECT_EQ(fetch(broken).revision, 0);
}

TEST_F(JobAdmissionTest, CancelRequestWinsAndCancelledJobIsReported) {
    const AnalysisJob running = running_job();
    ASSERT_TRUE(write(running));
    auto paused = stop(running, S::paused, false);
    ASSERT_TRUE(paused) << paused.error().text();
    request_cancel(running.id, paused->job.revision);
    // Without the cancel request this would return paused, since resume_allowed is false; the
    // request is checked first.
    auto r = admit(request(running.id, paused->job.revision));  // resume not allowed
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->disposition, AdmissionDisposition::cancelled);
    EXPECT_EQ(r->job.state, S::cancelled);
    ASSERT_TRUE(r->checkpoint);

    const int64_t before = checkpoints(running.id);
    // Sent at the revision the cancel left behind; admission reports the cancelled state directly
    // and writes no further checkpoint.
    auto again = admit(request(running.id, r->job.revision));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->disposition, AdmissionDisposition::cancelled);
    EXPECT_FALSE(again->checkpoint);
    EXPECT_EQ(checkpoints(running.id), before);
    EXPECT_FALSE(admit(request(running.id, 0)));
}

TEST_F(JobAdmissionTest, OnlyOneMigrationReanalysisRuns) {
    const std::string first = new_job("migration_reanalysis");
    const std::string second = new_job("migration_reanalysis");
    auto a = admit(request(first, 0));
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->disposition, AdmissionDisposition::started);
    // The first job holds the only slot, so this one is deferred: a successful outcome rather than
    // an error.
    auto b = admit(request(second, 0));
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(b->disposition, AdmissionDisposition::deferred);
    // Still at 0, so the same request can be sent again once the slot is free.
    EXPECT_EQ(fetch(second).revision, 0);
    EXPECT_EQ(checkpoints(second), 0);
    // Other goals are not limited.
    auto c = admit(request(new_job(), 0));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->disposition, AdmissionDisposition::started);
    // The database outlives the test: the running one must not hold back
    // the next round's admission.
    auto paused = transition(fetch(first), S::paused, std::nullopt);
    ASSERT_TRUE(paused) << paused.error().text();
}

}  // namespace
}  // namespace qm::analysis_jobs
