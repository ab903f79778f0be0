/*
 * Drives the two commands through a command table and managed state, as a caller would, and calls
 * the start of a re-recognition round directly. Each test first imports a small case, which leaves
 * an analysis job behind; that job is what later requests run into, or what a test alters in the
 * database. The wakeup and usage callbacks only record that they were called, so the tests can
 * check side effects next to the answers.
 */
#include "workspace/case_import/import_test_support.h"
#include "foundation/commands/command_table.h"
#include "foundation/commands/feature_usage.h"
#include "foundation/db/business_db_test_support.h"

namespace qm::case_import {
namespace {

using commands::CommandPayload;
using commands::CommandRequest;

class ReanalysisCommandTest : public testing::ImportFixture {
protected:
    // The base set-up must run first, since the database and runtime put into the services come
    // from it. The commands are registered through `register_case_import_commands`, so the tests
    // also show that both are reachable from there.
    void SetUp() override {
        ImportFixture::SetUp();
        register_case_import_commands(table);
        auto services = std::make_shared<CaseImportServices>();
        services->database = database;
        // The runtime sits in a registry of its own, so a test can swap in an empty one and leave
        // the rest of the services as they are.
        services->runtime = std::make_shared<AnalysisRuntimeRegistry>();
        services->runtime->set(runtime);
        services->analysis_wakeup = [this] { ++wakeups; };
        state.manage(services);
        state.manage(std::make_shared<commands::FeatureUsageCounter>(
            commands::FeatureUsageCounter{[this](std::string_view key) { counted.emplace_back(key); }}));
    }
    commands::CommandAnswer call(std::string name, core::Json args) {
        return commands::call_command(table, state, CommandRequest{std::move(name), CommandPayload::json(std::move(args)), {}});
    }
    // Imports a folder holding one text file and returns the case id. A failed import is recorded
    // by `EXPECT_TRUE` but does not stop the test; the caller then goes on with an empty id.
    std::string import_case() {
        qm::testing::write_file(home.path() / "案件" / "起诉状.txt", "原告诉称被告拖欠借款十万元，请求判令归还本金及利息。");
        auto r = import(home.path() / "案件", freeze());
        EXPECT_TRUE(r);
        return r ? r->case_id : "";
    }

    commands::CommandTable table;
    commands::ManagedState state;
    qm::testing::TempDir home;
    std::vector<std::string> counted;  // feature uses, for the usage reports
};

TEST_F(ReanalysisCommandTest, ReanalyzeAnswersTheDecisionWithTheRescanAndWakesTheWorker) {
    const std::string case_id = import_case();
    // Taken after the import, so that only wakeups caused by the command are compared.
    const int before = wakeups;
    auto answer = call("reanalyze_case_file_v5", {{"caseFileId", case_id}});
    ASSERT_TRUE(answer.ok()) << answer.body();
    const auto& j = *answer.json();
    // The import's job still stands for the case, so no new one is queued.
    EXPECT_EQ(j["status"], "already_running");
    EXPECT_EQ(j["caseFileId"], case_id);
    // Nothing was written to the folder since the import, so the rescan finds no difference.
    EXPECT_EQ(j["rescan"]["status"], "unchanged");
    EXPECT_EQ(j["rescan"]["scanCompleteness"], "complete");
    // The worker is woken even though the answer was "already_running".
    EXPECT_EQ(wakeups, before + 1);
    EXPECT_EQ(counted, std::vector<std::string>{"action:case_reanalyze"});
    // The body is a JSON string, hence the escaped quotes around the code.
    EXPECT_EQ(call("reanalyze_case_file_v5", {{"caseFileId", "case-unknown"}}).body(), "\"case_reanalysis_scope_invalid\"");
    EXPECT_EQ(call("reanalyze_case_file_v5", core::Json::object()).ok(), false);
    // One use from the first call and one from the unknown case, which is counted before it fails;
    // the call with no `caseFileId` adds none, so 2.
    EXPECT_EQ(counted.size(), 2u) << "a request without its case counts nothing";
}

TEST_F(ReanalysisCommandTest, ResumeRequestIsDecodedStrictlyAndChecksTheJobsCase) {
    const std::string case_id = import_case();
    const std::string job = text("SELECT id FROM analysis_jobs WHERE owner_id = '" + case_id + "'");
    const std::string prefix = "invalid args `request` for command `resume_material_analysis_job_v5`: ";
    // Each request is wrong in one respect only, so the expected text can come from just one
    // check. The one with `x`, for instance, has all four real fields as well.
    const std::pair<core::Json, std::string> refused[] = {
        {core::Json::object(), "\"command resume_material_analysis_job_v5 missing required key request\""},
        {{{"request", {{"requestId", "r1"}, {"caseFileId", case_id}, {"analysisJobId", job}}}},
         "\"" + prefix + "missing field `expectedJobRevision`\""},
        {{{"request",
           {{"requestId", "r1"}, {"caseFileId", case_id}, {"analysisJobId", job}, {"expectedJobRevision", 1}, {"x", 1}}}},
         "\"" + prefix +
             "unknown field `x`, expected one of `requestId`, `caseFileId`, `analysisJobId`, `expectedJobRevision`\""},
        {{{"request", core::Json::array({"r1", case_id})}},
         "\"" + prefix + "invalid length 2, expected struct MaterialAnalysisResumeRequest with 4 elements\""},
    };
    for (const auto& [args, body] : refused) EXPECT_EQ(call("resume_material_analysis_job_v5", args).body(), body);
    // The array form decodes; a job that is not the case's is refused before anything else.
    auto foreign = call("resume_material_analysis_job_v5",
                        {{"request", core::Json::array({"r1", "case-other", job, 1})}});
    // The job exists and its id is right; only the case id is wrong, so this answer comes from the
    // ownership check and not from decoding.
    EXPECT_EQ(foreign.body(), "\"材料分析任务不属于当前活动案件\"");
}

// The round a waiting re-recognition request needs is started as 重新分析
// starts one; the answer says what came of it.
TEST_F(ReanalysisCommandTest, AReRecognitionRoundIsStartedAsAReanalysis) {
    using Kind = material_actions::ReocrRoundStart::Kind;
    const std::string case_id = import_case();
    // A copy, so the variant below can be given another registry without changing the services the
    // commands use.
    auto services = *state.get<CaseImportServices>();
    const int before = wakeups;
    // The import's own job still stands for the case.
    EXPECT_EQ(start_reocr_round_of_host(services, space, case_id).kind, Kind::already_running);
    EXPECT_EQ(wakeups, before + 1);
    CaseImportServices no_runtime = services;
    no_runtime.runtime = std::make_shared<AnalysisRuntimeRegistry>();
    // An empty registry yields no access and so no credential lookup, which is refused before the
    // authority or the case is looked at.
    EXPECT_EQ(start_reocr_round_of_host(no_runtime, space, case_id).kind, Kind::no_credential_broker);
    const auto unknown = start_reocr_round_of_host(services, space, "case-unknown");
    // Broker and authority are in order here, so the failure comes from the reanalysis itself and
    // must bring a code with it.
    EXPECT_EQ(unknown.kind, Kind::start_failed);
    EXPECT_FALSE(unknown.error_code.empty());
}

// A resume that can no longer go on under the job's frozen model is turned
// into a reanalysis; its receipt names what the job last failed with, or
// "none" for a job that never failed.
TEST_F(ReanalysisCommandTest, AResumeTurnedIntoAReanalysisCarriesTheJobsNewestFailureCode) {
    const std::string case_id = import_case();
    const std::string job = text("SELECT id FROM analysis_jobs WHERE owner_id = '" + case_id + "'");
    // Stops here because an empty id would match no row later, and `std::stoll` throws on the
    // empty revision text.
    ASSERT_FALSE(job.empty());
    // The job stopped, frozen on a model the settings no longer choose.
    db::testing::exec_unguarded(*database, "analysis_jobs",
                                "UPDATE analysis_jobs SET state = 'failed', model_id = 'deepseek-retired' WHERE id = '" +
                                    job + "'",
                                true);
    // Reads the revision afresh on each call, as the job's row may have changed in between, and
    // gives each call its own request id: "r1", then "r2".
    auto resume = [&](int n) {
        const int64_t revision = std::stoll(text("SELECT revision FROM analysis_jobs WHERE id = '" + job + "'"));
        return call("resume_material_analysis_job_v5",
                    {{"request", core::Json::array({"r" + std::to_string(n), case_id, job, revision})}});
    };
    auto first = resume(1);
    ASSERT_TRUE(first.ok()) << first.body();
    EXPECT_EQ((*first.json())["kind"], "reanalyzed");
    // No failure row exists for the job yet; setting its state to failed does not create one.
    EXPECT_EQ((*first.json())["reasonCode"], "none");

    // Both rows have job revision 0 and differ in time: f-2 is a day later than f-1, so its
    // "provider_timeout" is the code expected below. The older row holds a frozen-model code,
    // which must not be picked just because it resembles the reason for the redirect.
    for (const auto& [id, at, reason] : {std::tuple{"f-1", "2026-03-01T00:00:00Z", "frozen_model_selection_mismatch"},
                                         std::tuple{"f-2", "2026-03-02T00:00:00Z", "provider_timeout"}})
        db::testing::exec_on(*database, std::string("INSERT INTO analysis_job_failures (id, data_space_id, "
                                                     "analysis_job_id, job_revision, reason_code, message, "
                                                     "created_at) VALUES ('") +
                                            id + "', '" + space + "', '" + job + "', 0, '" + reason + "', '分析失败', '" +
                                            at + "')");
    // The job's row still names the retired model, so this resume is redirected like the first.
    auto second = resume(2);
    ASSERT_TRUE(second.ok()) << second.body();
    const core::Json& j = *second.json();
    EXPECT_EQ(j["kind"], "reanalyzed");
    EXPECT_EQ(j["reasonCode"], "provider_timeout");
    // The first resume has left an active job for the case, so the second finds it and the notice
    // says to wait.
    EXPECT_EQ(j["status"], "already_running");
    EXPECT_EQ(j["notice"], "已有一个分析任务在进行中，等它完成即可。");
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // Pins the order of the keys as well as their names, so moving an assignment in the handler
    // breaks this test.
    EXPECT_EQ(keys, (std::vector<std::string>{"kind", "status", "caseFileId", "analysisJobId", "reasonCode", "notice"}));
}

}  // namespace
}  // namespace qm::case_import
