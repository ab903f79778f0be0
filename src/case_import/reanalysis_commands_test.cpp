#include "case_import/import_test_support.h"
#include "commands/command_table.h"
#include "commands/feature_usage.h"

namespace qm::case_import {
namespace {

using commands::CommandPayload;
using commands::CommandRequest;

// Holds the table, the managed state and the counters for one test; `call` sends a request through
// them and `import_case` supplies the case to ask about.
class ReanalysisCommandTest : public testing::ImportFixture {
protected:
    void SetUp() override {
        // Set before the base SetUp runs, since a value set afterwards would come too late for it.
        own_database = true;
        ImportFixture::SetUp();
        register_case_import_commands(table);
        auto services = std::make_shared<CaseImportServices>();
        services->database = database;
        services->runtime = std::make_shared<AnalysisRuntimeRegistry>();
        services->runtime->set(runtime);
        // Stands in for waking the worker: it only counts, so a queued job stays as the import
        // left it.
        services->analysis_wakeup = [this] { ++wakeups; };
        state.manage(services);
        state.manage(std::make_shared<commands::FeatureUsageCounter>(
            commands::FeatureUsageCounter{[this](std::string_view key) { counted.emplace_back(key); }}));
    }
    commands::CommandAnswer call(std::string name, core::Json args) {
        return commands::call_command(table, state, CommandRequest{std::move(name), CommandPayload::json(std::move(args)), {}});
    }
    std::string import_case() {
        qm::testing::write_file(home.path() / "案件" / "起诉状.txt", "原告诉称被告拖欠借款十万元，请求判令归还本金及利息。");
        auto r = import(home.path() / "案件", freeze());
        EXPECT_TRUE(r);
        // EXPECT_TRUE does not end the test, so a failed import hands back an empty id instead of
        // dereferencing the error.
        return r ? r->case_id : "";
    }

    commands::CommandTable table;
    commands::ManagedState state;
    qm::testing::TempDir home;
    std::vector<std::string> counted;  // feature uses, for the usage reports
};

TEST_F(ReanalysisCommandTest, ReanalyzeAnswersTheDecisionWithTheRescanAndWakesTheWorker) {
    const std::string case_id = import_case();
    // The import may already have raised the counter, so the test measures the difference and not
    // the total.
    const int before = wakeups;
    auto answer = call("reanalyze_case_file_v5", {{"caseFileId", case_id}});
    ASSERT_TRUE(answer.ok()) << answer.body();
    const auto& j = *answer.json();
    // The import's own analysis job is still active and stands for the request; the worker is
    // woken all the same.
    EXPECT_EQ(j["status"], "already_running");
    EXPECT_EQ(j["caseFileId"], case_id);
    EXPECT_EQ(j["rescan"]["status"], "unchanged");
    EXPECT_EQ(j["rescan"]["scanCompleteness"], "complete");
    EXPECT_EQ(wakeups, before + 1);
    EXPECT_EQ(counted, std::vector<std::string>{"action:case_reanalyze"});
    // An unknown case is refused by the decision, after the use was counted; a missing
    // `caseFileId` fails earlier. Three calls therefore leave two counted uses.
    EXPECT_EQ(call("reanalyze_case_file_v5", {{"caseFileId", "case-unknown"}}).body(), "\"case_reanalysis_scope_invalid\"");
    EXPECT_EQ(call("reanalyze_case_file_v5", core::Json::object()).ok(), false);
    EXPECT_EQ(counted.size(), 2u) << "a request without its case counts nothing";
}

TEST_F(ReanalysisCommandTest, ResumeRequestIsDecodedStrictlyAndChecksTheJobsCase) {
    const std::string case_id = import_case();
    // A real job id keeps the refusals below down to the shape of the request alone.
    const std::string job = text("SELECT id FROM analysis_jobs WHERE owner_id = '" + case_id + "'");
    const std::string prefix = "invalid args `request` for command `resume_material_analysis_job_v5`: ";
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
    // Bodies are compared whole, quotes included, because an error answer is itself a JSON string.
    for (const auto& [args, body] : refused) EXPECT_EQ(call("resume_material_analysis_job_v5", args).body(), body);
    // The array form decodes; a job that is not the case's is refused before anything else.
    auto foreign = call("resume_material_analysis_job_v5",
                        {{"request", core::Json::array({"r1", "case-other", job, 1})}});
    // The job exists and only the case id differs, so the refusal comes from comparing the two.
    EXPECT_EQ(foreign.body(), "\"材料分析任务不属于当前活动案件\"");
}

}  // namespace
}  // namespace qm::case_import
