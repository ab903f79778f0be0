#include "projects/analysis_worker/analysis_worker.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "agent/agent_host/diligence_match_test_support.h"
#include "case/analysis_jobs/job_control_worker.h"
#include "case/analysis_jobs/job_controls.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "fakes/chat_completions_fake.h"
#include "case/materials/coverage_units.h"
#include "case/materials/source_view_test_support.h"
#include "case/recognition/recognition.h"
#include "workspace/workbench/audit.h"
#include "workspace/workbench/document_lifecycle.h"
#include "workspace/workbench/documents.h"
#include "workspace/workbench/errors.h"
#include "workspace/workbench/records.h"

namespace qm::analysis_worker {
namespace {

using analysis_jobs::AnalysisJobState;
using Kind = AnalysisWorkerError::Kind;

// --- the vocabulary -----------------------------------------------------------------------

TEST(AnalysisWorkerErrors, DisplayTextsAndReasonCodes) {
    struct Case {
        AnalysisWorkerError error;
        std::string text, reason;
    };
    // The two arguments of revision_conflict(3, 5) land in the text as expected=3 and actual=5, so
    // swapping them would be caught. Execution and incremental errors share the reason code
    // material_execution_failed and differ only in their Chinese text, which is why later tests
    // compare the stored message as well as the code. Errors taken over from the pipeline fall
    // under the general initial_analysis_worker_failed.
    const std::vector<Case> cases = {
        {AnalysisWorkerError::of(PipelineError::not_found()), "材料管道对象不存在", "initial_analysis_worker_failed"},
        {AnalysisWorkerError::of(PipelineError::revision_conflict(3, 5)), "AnalysisJob CAS 冲突：expected=3, actual=5",
         "initial_analysis_worker_failed"},
        {AnalysisWorkerError::database("disk I/O error"), "初次分析数据库失败：disk I/O error",
         "initial_analysis_worker_failed"},
        {AnalysisWorkerError::source("x"), "初次分析来源准备失败：x", "source_preparation_failed"},
        {AnalysisWorkerError::simple(Kind::ObservingNoProgress), "材料在 observing 阶段连续 30 分钟没有可交付进展",
         "observing_no_deliverable_progress"},
        {AnalysisWorkerError::simple(Kind::OwnerCaseArchived), "owner_case_archived", "owner_case_archived"},
        {AnalysisWorkerError::simple(Kind::OwnerGoalMismatch),
         "这个案件的类型暂不支持自动分析（分析任务与案件分类不匹配），请把问题反馈给作者", "owner_goal_mismatch"},
        {AnalysisWorkerError::provider("p"), "初次分析 Provider authority 失败：p", "provider_revalidation_failed"},
        {AnalysisWorkerError::capability("c"), "初次分析 capability 编译失败：c", "capability_compile_failed"},
        {AnalysisWorkerError::execution("e"), "初次分析真实执行失败：e", "material_execution_failed"},
        {AnalysisWorkerError::incremental("x"), "增量分析真实执行失败：x", "material_execution_failed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(c.error.reason_code(), c.reason) << c.text;
    }
}

// A message is replaced only when it carries one of the known codes behind the prefix "code=". The
// first row holds two codes, with the catalog entry one earlier in the text, yet the model
// selection code is the one reported: precedence goes by code and not by position. A bare code
// without its prefix, like an empty message, gives nullopt, which leaves the caller's own text in
// place.
TEST(AnalysisWorkerErrors, StaleAuthorityReplacement) {
    const std::string model =
        "你更换过 AI 模型，这次分析还按旧模型排队，请点「重新分析」，或点「继续分析」也会自动按新设置重跑";
    const std::string upgrade =
        "软件已升级，旧的分析任务需要按新版本重跑，请点「重新分析」，或点「继续分析」也会自动按新版本重跑";
    struct Case {
        std::string message;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"x code=frozen_catalog_entry_mismatch y code=frozen_model_selection_mismatch",
         model + "（frozen_model_selection_mismatch）"},
        {"code=frozen_catalog_revision_mismatch", upgrade + "（frozen_catalog_revision_mismatch）"},
        {"code=frozen_catalog_entry_mismatch", model + "（frozen_catalog_entry_mismatch）"},
        {"frozen_catalog_revision_mismatch without the prefix", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(frozen_authority_stale_message(c.message), c.expected) << c.message;
}

// Goal names are matched exactly: a single trailing space turns a known goal into nullopt.
// goal_applies_to_case has three answers. An unknown goal such as case_overview gives nullopt,
// which is different from false, the answer for a known goal on the wrong kind of case. The row
// with kind litigation and scenario diligence shows that the scenario alone does not make a
// diligence goal apply.
TEST(AnalysisWorkerServices, GoalsPhasesAndVerification) {
    EXPECT_EQ(worker_id_for_goal("initial_case_analysis"), "worker:initial-case-analysis:v1");
    EXPECT_EQ(worker_id_for_goal("diligence_material_index_v1"), "worker:diligence-material-index:v1");
    EXPECT_EQ(worker_id_for_goal("diligence_checklist_match_v1"), "worker:diligence-checklist-match:v1");
    EXPECT_EQ(worker_id_for_goal("initial_case_analysis "), std::nullopt);
    struct Applies {
        std::string goal, kind, scenario;
        std::optional<bool> expected;
    };
    for (const auto& c : std::vector<Applies>{
             {"initial_case_analysis", "litigation", "litigation", true},
             {"initial_case_analysis", "litigation", "criminal", true},
             {"initial_case_analysis", "litigation", "enforcement", true},
             {"initial_case_analysis", "litigation", "administrative", false},
             {"initial_case_analysis", "diligence", "diligence", false},
             {"diligence_material_index_v1", "diligence", "diligence", true},
             {"diligence_checklist_match_v1", "litigation", "diligence", false},
             {"case_overview", "litigation", "litigation", std::nullopt},
         })
        EXPECT_EQ(goal_applies_to_case(c.goal, c.kind, c.scenario), c.expected) << c.goal << " " << c.scenario;
    // Codes 0 to 2 have names; 3 and 4 are tried to show that a number past the last phase gives
    // nullopt and not the name of a neighbour.
    for (int code = 0; code < 5; ++code) {
        const std::optional<std::string_view> expected =
            code == 0 ? "observing" : code == 1 ? "extracting" : code == 2 ? "analyzing" : std::optional<std::string_view>();
        EXPECT_EQ(analysis_phase_name(code), expected) << code;
    }
    // A fixed instant keeps the expiry rows exact. The comparison is strict: an expiry one second
    // ahead passes, while one equal to `now` already counts as expired. A missing expiry never
    // runs out, but it does not replace the other two conditions, since state 1 or a false flag is
    // still refused.
    const core::SystemTime now{std::chrono::seconds{1'800'000'000}};
    struct Verify {
        int state;
        bool verified;
        std::optional<core::SystemTime> expires;
        bool expected;
    };
    for (const auto& c : std::vector<Verify>{{2, true, std::nullopt, true},
                                             {2, true, now + std::chrono::seconds(1), true},
                                             {2, true, now - std::chrono::seconds(1), false},
                                             {2, true, now, false},
                                             {1, true, std::nullopt, false},
                                             {2, false, std::nullopt, false}})
        EXPECT_EQ(is_verified_and_unexpired({c.state, c.verified, c.expires}, now), c.expected);
}

// Rebuilds by hand the bytes the coverage identity is hashed from: a label, a NUL, each of the
// four JSON texts behind its length, then the token count. The lengths keep the boundaries between
// the texts fixed, so moving a character from one list to the next gives other bytes. A change to
// this layout would make the identities in already stored receipts fail to match.
TEST(AnalysisWorkerServices, CoverageIdentityAndRefillRetry) {
    std::string bytes = "case-overview-report-coverage-v1";
    // The NUL has to be added by hand, because building a std::string from a literal stops before
    // the literal's own terminator.
    bytes.push_back('\0');
    for (std::string_view part : {"[\"a\"]", "[]", "[]", "[]"}) {
        // Writes the length as eight bytes, highest first. The text ["a"] is five bytes long, so
        // it is preceded by seven zero bytes and then 0x05; each [] is preceded by seven zeros and
        // 0x02.
        for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(char((part.size() >> shift) & 0xFF));
        bytes += part;
    }
    // The cast to a 64-bit type comes before the shift because shifting a plain int by 56 bits is
    // undefined. The token count 7 becomes seven zero bytes and 0x07, without a length in front
    // since its size is fixed.
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(char((uint64_t(7) >> shift) & 0xFF));
    EXPECT_EQ(report_coverage_identity("[\"a\"]", "[]", "[]", "[]", 7), core::sha256_hex(bytes));
    // Stored texts are hashed as they are: other spacing is another identity.
    EXPECT_NE(report_coverage_identity("[ \"a\" ]", "[]", "[]", "[]", 7), core::sha256_hex(bytes));
    // Four kinds of text stop a refill from being tried again: its cancellation, the over-time
    // text, a missing credential and an explicit retryable=false. Other texts count as passing
    // trouble, as the timeout row shows. Tests below put retryable=false into a projection error
    // for this reason: one queued error then settles the matter without a second attempt.
    for (const auto& [text, retry] : std::vector<std::pair<std::string, bool>>{
             {"overview_projection_refill_cancelled", false},
             {"看板补填超过 8 分钟，任务已停止", false},
             {"provider credential frame missing", false},
             {"model said retryable=false", false},
             {"timeout talking to the model", true}})
        EXPECT_EQ(is_refill_error_retryable(text), retry) << text;
    // The text a timed-out refill ends with is the one the retry rule reads.
    EXPECT_EQ(kRefillOverTimeText, "看板补填超过 8 分钟，任务已停止");
    EXPECT_FALSE(is_refill_error_retryable(kRefillOverTimeText));
}

// --- a case with a job, and the stand-ins of the stages ---------------------------------------

class StandInRuntime : public case_import::AnalysisRuntimeAccess {
public:
    // `verified` and `expires` are read by both ways of asking about the credential,
    // resolve_run_credential() and credential_broker(), so the two cannot disagree. A test changes
    // them before dispatch to keep a job from starting, or inside the recognition callback to let
    // the provider lapse in the middle of a run.
    bool verified = true;
    std::optional<core::SystemTime> expires;
    // Drawn once per object, so each resolved credential of one runtime carries the same handle.
    std::string handle = core::new_uuid_v4();

    std::expected<case_import::AgentModelChoice, std::string> read_model_choice() override {
        return case_import::AgentModelChoice{"deepseek", std::string("deepseek-chat"), std::nullopt, std::nullopt,
                                             std::nullopt};
    }
    bool runtime_installed() override { return true; }
    std::expected<std::vector<analysis_jobs::FrozenPiCatalogModel>, std::string> fetch_catalog() override {
        return std::vector<analysis_jobs::FrozenPiCatalogModel>{};
    }
    std::expected<std::string, std::string> runtime_provenance() override { return std::string("0.5.43-quillmark.1"); }
    std::expected<case_import::RunCredentialAnswer, std::string> resolve_run_credential(
        std::string_view, const std::optional<std::string>&) override {
        case_import::RunCredentialRecord r;
        r.handle = handle;
        r.revision = 1;
        r.verified = verified;
        r.expires_at = expires;
        r.authority = {"vault", std::nullopt};
        r.authority_ref = "vault:deepseek";
        return case_import::RunCredentialAnswer{r, false};
    }
    analysis_jobs::CredentialLookup credential_broker() override {
        // The lookup captures the runtime and reads its fields at the moment of each call. A
        // change made after the broker was handed out is therefore seen by the next lookup, which
        // the tests of a lapsing provider need; copying the values here would freeze them.
        return [this](std::string_view) -> std::expected<std::optional<analysis_jobs::CredentialStatus>, std::string> {
            analysis_jobs::CredentialStatus s;
            s.revision = 1;
            // Only `ready` follows `verified`, while `available` stays true. An unverified
            // provider thus shows up as present but not usable, which leaves a job in
            // awaiting_provider instead of failing it.
            s.ready = verified;
            s.available = true;
            s.expires_at = expires;
            s.authority = {"vault", std::nullopt};
            s.authority_ref = "vault:deepseek";
            return std::optional<analysis_jobs::CredentialStatus>(s);
        };
    }
};

// Recognition driven by callbacks. A run callback that answers true ends the run there, as after a
// pause or when nothing is to be recognised; false lets the worker go on towards the model phase.
// Without a callback the answer is false and no material is produced, so the job then fails its
// source preparation. `retried` has no lock of its own and is read only after wait_for_idle().
class StandInStage : public RecognitionStage {
public:
    bool single_materials = true;
    bool recognises_single_materials() const override { return single_materials; }
    std::function<std::expected<bool, AnalysisWorkerError>(const JobRunContext&)> on_run;
    std::function<MaterialPathOutcome(const MaterialRecord&)> on_material;
    std::atomic<int> runs{0};
    std::vector<std::string> retried;

    std::expected<bool, AnalysisWorkerError> run_material_recognition_stage(const JobRunContext& run) override {
        // Counted before the callback, so the callback can read its own run number: the pause test
        // names its material by it and acts differently on the first run.
        ++runs;
        return on_run ? on_run(run) : false;
    }
    std::expected<MaterialPathOutcome, AnalysisWorkerError> recognise_one_material(const JobRunContext&,
                                                                                const MaterialRecord& m) override {
        // The path is recorded before the outcome is chosen, so a retried material is listed even
        // when on_material spoils the retry. Activated is the answer when a test sets no callback.
        retried.push_back(m.relative_path);
        return on_material ? on_material(m) : MaterialPathOutcome::Activated;
    }
};

// Reporter whose decision, proof of an earlier report and round are each set separately by the
// test. The worker asks for the decision first; for a path-only decision it then tries
// restore_path_only_report_head() and falls back to a full round when that answers false. The kind
// kept in round_kind is thus the round really run, which may differ from the one decided.
class StandInReporter : public CaseOverviewReporter {
public:
    RoundDecision decision;
    // Whether a round that calls no model can prove the previous report current again.
    bool restores = true;
    std::function<std::expected<ReportWriteReceipt, std::string>(const JobRunContext&, const core::CancelToken&)>
        on_round;
    std::atomic<int> rounds{0};
    std::optional<RoundDecision::Kind> round_kind;

    std::expected<RoundDecision, AnalysisWorkerError> decide_case_overview_round(const JobRunContext&) override {
        return decision;
    }
    std::expected<bool, std::string> restore_path_only_report_head(db::Connection&, const JobRunContext&,
                                                                   const RoundDecision&) override {
        return restores;
    }
    std::expected<ReportWriteReceipt, std::string> run_case_overview_round(const JobRunContext& run,
                                                                         const RoundDecision& round,
                                                                         const core::CancelToken& stop) override {
        // Count and kind are stored before the callback runs, so they hold for rounds that fail
        // too. Without a callback the round fails with a fixed text, which several tests expect to
        // find again at the end of the recorded failure message.
        ++rounds;
        round_kind = round.kind;
        if (on_round) return on_round(run, stop);
        return std::unexpected(std::string("reporter stand-in failed"));
    }
};

// The report tables the reporter would keep: one committed version per job.
class StandInReports : public ReportStore {
public:
    // Guards `committed`, which commit_report() fills from inside a round while the worker looks
    // receipts up. The fields below it are not under this lock: tests set them before a run starts
    // or between two runs.
    std::mutex mu;
    std::map<std::string, std::pair<ReportWriteReceipt, VerifiedReportVersion>> committed;
    // One deeply read unit, nothing summarised, unread or failed, and ten input tokens.
    // commit_report() hashes these values into the receipt, and load_report_read_coverage() hands
    // the same object to the publication check. A test that changes the object between the two
    // steps makes the receipt's coverage proof fail.
    ReportReadCoverage coverage{1, "[\"unit:a\"]", "[]", "[]", "[]", 10};
    bool projected = false;
    // One entry is used up by each project_report() call, front first; once the list is empty the
    // projection succeeds and sets `projected`. The list must therefore hold one error for every
    // projection attempt that is meant to fail. The retry test queues two because it goes through
    // two rounds.
    std::vector<std::string> projection_errors;

    std::expected<bool, AnalysisWorkerError> job_has_report_write_receipt(const AnalysisJob& job) override {
        std::lock_guard<std::mutex> g(mu);
        return committed.contains(job.id);
    }
    std::expected<std::optional<ReportWriteReceipt>, AnalysisWorkerError> recover_case_overview_report_receipt(
        const AnalysisJob& job) override {
        std::lock_guard<std::mutex> g(mu);
        auto it = committed.find(job.id);
        if (it == committed.end()) return std::optional<ReportWriteReceipt>();
        return std::optional<ReportWriteReceipt>(it->second.first);
    }
    std::expected<VerifiedReportVersion, AnalysisWorkerError> verify_report_receipt(
        db::Connection&, const AnalysisJob& job, const ReportWriteReceipt& receipt) override {
        std::lock_guard<std::mutex> g(mu);
        auto it = committed.find(job.id);
        // A missing report and a report with another receipt id give the same refusal. A receipt
        // kept from before the job's report was replaced therefore proves nothing about the
        // present one.
        if (it == committed.end() || it->second.first.receipt_id != receipt.receipt_id)
            return std::unexpected(AnalysisWorkerError::execution(
                "自动发布拒绝：本任务 report receipt 已不再对应当前材料 head/catalog/version"));
        return it->second.second;
    }
    std::expected<std::optional<ReportReadCoverage>, AnalysisWorkerError> load_report_read_coverage(
        db::Connection&, const VerifiedReportVersion&) override {
        return std::optional<ReportReadCoverage>(coverage);
    }
    bool report_head_projected_at_version(const VerifiedReportVersion&) override { return projected; }
    std::expected<void, std::string> project_report(const AnalysisJob&, const VerifiedReportVersion&,
                                                    const core::CancelToken&, core::Deadline) override {
        // Failing leaves `projected` as it was, so the dashboard stays pending until a later call
        // finds the list empty. Tests that run several jobs on one fixture reset `projected`,
        // since a true left by an earlier job would hide the failure they want.
        if (!projection_errors.empty()) {
            std::string e = projection_errors.front();
            projection_errors.erase(projection_errors.begin());
            return std::unexpected(e);
        }
        projected = true;
        return {};
    }
};

class WorkerTest : public materials::testing::SourceViewFixture {
protected:
    // A checkpoint of the job under the fixture's capability, in its own write.
    void write_checkpoint(const std::string& job_id) {
        auto txn = db::begin_immediate_transaction(database().pool());
        ASSERT_TRUE(txn);
        // The provider and model written here are the ones new_job() uses by default, and
        // `capability` is the snapshot those jobs refer to. The helper therefore suits jobs made
        // without another provider or model.
        auto cp = analysis_jobs::write_analysis_checkpoint(
            txn->conn(), job(job_id),
            analysis_jobs::CheckpointCapability{capability, "deepseek", "deepseek-chat", std::nullopt, std::nullopt});
        ASSERT_TRUE(cp) << cp.error().text();
        ASSERT_TRUE(txn->commit());
    }
    // The base fixture goes first, since the rows below refer to the data space it makes. The
    // agent task, the capability snapshot and the skill set snapshot are the three things
    // new_job() points a job to. Each SetUp() draws new ids, so calling it again within one test
    // cannot collide with rows of the case before.
    void SetUp() override {
        SourceViewFixture::SetUp();
        task = "task-" + core::new_uuid_v4();
        capability = "cap-" + core::new_uuid_v4();
        snapshot = "snap-" + core::new_uuid_v4();
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        exec("INSERT INTO agent_tasks (id, data_space_id, title, state, created_at, updated_at) VALUES ('" + task +
             "', '" + space + "', '案件分析', 'pending', " + t + ", " + t + ");" +
             "INSERT INTO capability_snapshots (id, data_space_id, schema_version, capabilities_json, "
             "model_capability_json, content_hash, created_at) VALUES ('" + capability + "', '" + space +
             "', 1, '{}', '{\"provider_id\":\"deepseek\",\"model_id\":\"deepseek-chat\",\"supports_text\":true,"
             "\"supports_images\":false,\"supports_tools\":true,\"supports_strict_schema\":false,"
             "\"context_window_tokens\":64000}', '" + std::string(64, 'c') + "', " + t + ");" +
             "INSERT INTO skill_set_snapshots (id, data_space_id, entry_count, content_digest, created_at) VALUES ('" +
             snapshot + "', '" + space + "', 0, '" + std::string(64, 'd') + "', " + t + ");" +
             "UPDATE skill_set_snapshots SET sealed_at = " + t + " WHERE id = '" + snapshot + "'");
        // A table test that sets the fixture up again per case leaves no
        // folder of an earlier case behind.
        if (!files.empty()) {
            // The error_code form does not throw, so a folder that is already gone does not end
            // the test here.
            std::error_code ec;
            std::filesystem::remove_all(files, ec);
        }
        files = std::filesystem::temp_directory_path() / ("qm-analysis-worker-" + core::new_uuid_v4());
        std::filesystem::create_directories(files);
        runtime = std::make_shared<StandInRuntime>();
        stage = std::make_shared<StandInStage>();
        reporter = std::make_shared<StandInReporter>();
        reports = std::make_shared<StandInReports>();
        // The log throttle outlives a single worker. Without this reset a failure logged by an
        // earlier test could hold back the line that a later test counts.
        reset_worker_failure_log();
    }
    void TearDown() override {
        // The worker is stopped before its folder goes, because a job still running could be
        // reading or writing there.
        if (worker) worker->stop();
        std::error_code ec;
        std::filesystem::remove_all(files, ec);
    }

    AnalysisWorker& make_worker() {
        AnalysisWorkerServices s;
        s.database = std::make_shared<db::V5Database>(database());
        auto registry = std::make_shared<case_import::AnalysisRuntimeRegistry>();
        registry->set(runtime);
        s.runtime = registry;
        s.recognition = stage;
        s.reporter = reporter;
        s.reports = reports;
        s.diligence_matcher = matcher;
        // Events arrive from the worker's threads, hence the lock. Each workbench event is kept
        // whole in `payloads`; the state of a task event and the case of a data change are also
        // kept in lists of their own. Only data changes wake events_cv, because
        // heard_progress_notices() is what waits on it.
        s.emit = [this](std::string_view name, const core::Json& payload) {
            std::lock_guard<std::mutex> g(events_mu);
            if (name == "workbench-event") payloads.push_back(payload);
            if (name == "workbench-event" && payload.value("kind", "") == "task-state")
                states.push_back(payload.value("state", ""));
            if (name == "workbench-event" && payload.value("kind", "") == "case-data-changed") {
                progress_notices.push_back(payload.value("caseFileId", ""));
                events_cv.notify_all();
            }
        };
        // Short periods keep the tests quick. The 5 ms tick lets a cancel or a passed time limit
        // reach a running round almost at once, and the 20 ms heartbeat with 1 ms between retries
        // lets three failed attempts happen well within the bounded wait of the heartbeat test.
        s.options.model_phase_tick = std::chrono::milliseconds(5);
        s.options.heartbeat_period = std::chrono::milliseconds(20);
        s.options.heartbeat_retry = std::chrono::milliseconds(1);
        if (clock) s.clock = clock;
        // Runs after the defaults above, so a value set by `tune` wins. A null `clock` is not
        // passed on, which leaves the worker the clock its services start with.
        if (tune) tune(s.options);
        worker = std::make_shared<AnalysisWorker>(std::move(s));
        return *worker;
    }

    // A capability snapshot of another provider and model, as new_job() needs one.
    std::string capability_of(const std::string& provider, const std::string& model) {
        // Each call inserts a new row under a new id, even for a pair used before. That is enough
        // for new_job(), which needs a snapshot naming the same provider and model as the job.
        const std::string id = "cap-" + core::new_uuid_v4();
        exec("INSERT INTO capability_snapshots (id, data_space_id, schema_version, capabilities_json, "
             "model_capability_json, content_hash, created_at) VALUES ('" + id + "', '" + space +
             "', 1, '{}', '{\"provider_id\":\"" + provider + "\",\"model_id\":\"" + model +
             "\",\"supports_text\":true,\"supports_images\":false,\"supports_tools\":true,"
             "\"supports_strict_schema\":false,\"context_window_tokens\":64000}', '" + std::string(64, 'c') +
             "', '" + kT + "')");
        return id;
    }

    // Inserts a queued job for the fixture's case and answers its id. The jobs of one fixture
    // share a single agent task, so task events of two jobs carry the same task id and a test
    // reads the last state, not the states per job. An empty created_at means the present time; a
    // given one sets the order in which jobs are picked.
    std::string new_job(const std::string& goal = "initial_case_analysis", const std::string& created_at = "",
                        const std::string& provider = "deepseek", const std::string& model = "deepseek-chat") {
        analysis_jobs::NewAnalysisJob j;
        j.id = "job-" + core::new_uuid_v4();
        j.data_space_id = space;
        j.agent_task_id = task;
        j.owner_kind = "case_file";
        j.owner_id = case_id;
        j.material_root_id = root_id;
        j.goal = goal;
        j.skill_set_snapshot_id = snapshot;
        // Matches the generation written into the material observations below. A job of another
        // generation would not belong to the same scan as those rows.
        j.scan_generation = 1;
        // The default pair reuses the snapshot made in SetUp(); another provider or model needs
        // one of its own, so that the snapshot and the job's frozen model name the same pair.
        j.capability_snapshot_id =
            provider == "deepseek" && model == "deepseek-chat" ? capability : capability_of(provider, model);
        j.model.provider_id = provider;
        j.model.model_id = model;
        j.model.model_name = "DeepSeek Chat";
        j.model.model_api = "openai-completions";
        j.model.supports_tool_calls = true;
        j.model.context_window_tokens = 64000;
        j.model.max_tokens = 8192;
        j.model.catalog_revision = "catalog-r1";
        auto conn = database().acquire();
        EXPECT_TRUE(conn);
        // A manual clock set to the wanted time is how a job gets a creation time in the past. It
        // is used only when created_at is given; otherwise the insert goes without a clock
        // argument.
        core::ManualClock at;
        if (!created_at.empty()) at.set_now(*core::parse_rfc3339(created_at));
        auto r = created_at.empty() ? analysis_jobs::insert_analysis_job(conn->get(), j)
                                    : analysis_jobs::insert_analysis_job(conn->get(), j, at);
        EXPECT_TRUE(r) << r.error().text();
        return j.id;
    }

    // Loads the row as it is now, revision included. Functions called directly, such as
    // publication, get a job loaded right before the call, because a copy taken earlier would
    // carry an old revision. When loading fails the expectation records it and the caller goes on
    // with an empty job.
    AnalysisJob job(const std::string& id) {
        auto conn = database().acquire();
        auto j = analysis_jobs::load_analysis_job(conn->get(), id, space);
        EXPECT_TRUE(j) << j.error().text();
        return j.value_or(AnalysisJob{});
    }
    std::string state(const std::string& id) { return text("SELECT state FROM analysis_jobs WHERE id = '" + id + "'"); }
    // Joins the newest failure row as reason|message|phase. The inner coalesce writes NULL for a
    // missing phase; the outer one turns the absence of a row into "none", so a test can state
    // that nothing was recorded. Rows of equal time are ordered by id, which keeps the answer
    // stable.
    std::string failure(const std::string& id) {
        return text("SELECT coalesce((SELECT reason_code || '|' || message || '|' || coalesce(phase, 'NULL') FROM "
                    "analysis_job_failures WHERE analysis_job_id = '" + id +
                    "' ORDER BY created_at DESC, id DESC LIMIT 1), 'none')");
    }
    std::vector<std::string> task_states() {
        std::lock_guard<std::mutex> g(events_mu);
        return states;
    }

    // The coverage unit reference of a view in one dimension.
    std::string view_unit_ref(const std::string& view,
                              materials::CoverageKind dimension = materials::CoverageKind::source_view) {
        // The key is the document, its content version, the revision of the view and the
        // dimension. Two dimensions of one view therefore have different references, and a new
        // revision makes the old reference stop matching; the coverage tests build such older keys
        // on purpose.
        materials::CoverageKey key;
        key.document_id = text("SELECT v.document_id FROM source_views s JOIN document_content_versions v ON v.id = "
                               "s.content_version_id WHERE s.id = '" + view + "'");
        key.content_version = text("SELECT content_version_id FROM source_views WHERE id = '" + view + "'");
        key.source_view_revision = scalar("SELECT revision FROM source_views WHERE id = '" + view + "'");
        key.analysis_dimension = dimension;
        return materials::coverage_unit_ref(key);
    }

    // A material read into an active source view, with its coverage in the job.
    std::string analysable_material(const std::string& job_id, const std::string& relative_path, const std::string& body) {
        const std::string link = add_active_view(files / "views", files, relative_path, body);
        const std::string view =
            text("SELECT id FROM source_views WHERE document_link_id = '" + link + "' AND state = 'active'");
        // A completed source_view item is what carries a job past the check for analysable
        // material. A stage callback that leaves this out ends in source_preparation_failed before
        // any round. The unit reference is computed from the view's key, the same way the worker
        // names it.
        exec("INSERT INTO coverage_items (id, data_space_id, analysis_job_id, source_view_id, unit_ref, coverage_kind, "
             "state, required, updated_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', '" + job_id + "', '" +
             view + "', '" + view_unit_ref(view) + "', 'source_view', 'completed', 1, '" + kT + "')");
        return view;
    }

    // A material of the job's scan whose file is observed unchanged and read
    // into an active source view: the view the coverage refresh finds.
    std::string observed_view(const std::string& relative_path) {
        const std::string link = add_active_view(files / "views", files, relative_path, "正文 " + relative_path);
        const std::string view =
            text("SELECT id FROM source_views WHERE document_link_id = '" + link + "' AND state = 'active'");
        // The source hash is selected from the view's own content version, so the observed file
        // counts as the one the view was read from. The generation is 1, as in new_job(), and the
        // file identity is random so that two observed materials are not taken for one file.
        exec("INSERT INTO prelink_material_observations (id, data_space_id, material_root_id, scan_generation, "
             "relative_path, file_name, source_ref, file_identity, source_sha256, byte_size, access_state, observed_at) "
             "SELECT '" + core::new_uuid_v4() + "', '" + space + "', '" + root_id + "', 1, '" + relative_path +
             "', 'f', 'inventory-ref:" + core::new_uuid_v4() + "', 'linux:1:" + core::new_uuid_v4() +
             "', c.source_sha256, 10, 'accessible', '" + kT + "' FROM source_views v JOIN document_content_versions c "
             "ON c.id = v.content_version_id WHERE v.id = '" + view + "'");
        return view;
    }

    // A job of the fixture's case claimed by the worker (running, phase observing).
    std::string claimed_job() {
        const std::string id = new_job();
        // Claims through the database without a worker, which leaves the job running while nothing
        // works on it. Functions that demand a running job can then be called one at a time, with
        // no worker thread changing rows in between.
        auto claimed = analysis_jobs::claim_analysis_job(database().pool(), id, space, 0, worker_id,
                                                         analysis_jobs::AnalysisPhase::observing);
        EXPECT_TRUE(claimed) << claimed.error().text();
        return id;
    }

    // Runs `sql` in one transaction with the schema trigger `trigger` (and,
    // when asked, the column checks) taken away for it alone: how rows the
    // guards would refuse today (written by older versions, or by hand)
    // reach the worker.
    void exec_without_trigger(const std::string& trigger, const std::string& sql, bool without_checks = false) {
        // The trigger's own CREATE text is read from the schema first, so exactly the same trigger
        // is put back. Dropping, writing and creating happen in one transaction and other
        // connections see the guard in place throughout. Ignoring column checks is a setting of a
        // connection, so it is switched on and off in the same batch as the write. An unknown
        // trigger name stops the helper before it writes.
        const std::string create = text("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = '" + trigger + "'");
        ASSERT_FALSE(create.empty()) << trigger;
        const std::string checks = without_checks ? "ON" : "OFF";
        exec("PRAGMA ignore_check_constraints = " + checks + "; BEGIN IMMEDIATE; DROP TRIGGER " + trigger + "; " + sql +
             "; " + create + "; COMMIT; PRAGMA ignore_check_constraints = OFF");
    }

    // Drops the test's own trigger when the test ends, however it ends.
    struct DroppedAtEnd {
        // IF EXISTS lets the test drop the trigger itself earlier, as the heartbeat test does in
        // its callback, without the destructor failing afterwards. Being a destructor, it also
        // runs when an ASSERT leaves the test early.
        std::string trigger;
        ~DroppedAtEnd() { db::testing::exec_on(database(), "DROP TRIGGER IF EXISTS " + trigger); }
    };

    // The diagnostic log lines of one worker log label.
    static std::vector<std::string> log_lines_of(const std::string& label) {
        std::vector<std::string> out;
        // The space after the label is part of the search, so one label does not also match a
        // longer one that begins with it.
        for (const auto& line : base::recent_log_lines())
            if (line.find("operation=" + label + " ") != std::string::npos) out.push_back(line);
        return out;
    }

    void request_cancel(const std::string& job_id) {
        // A stop consists of two changes: a request row bound to the job's present revision, and
        // the fence moved to cancel_requested with its own revision raised by one. Both are
        // written here. The test of a job that is no longer live writes the row alone, to show
        // that either sign is enough.
        const AnalysisJob j = job(job_id);
        exec("INSERT INTO analysis_job_cancel_requests (id, data_space_id, analysis_job_id, expected_job_revision, "
             "requested_by_principal_id, reason_code, requested_at) VALUES ('" + core::new_uuid_v4() + "', '" + space +
             "', '" + job_id + "', " + std::to_string(j.revision) + ", '" + principal +
             "', 'user_requested', '" + kT + "');"
             "UPDATE analysis_jobs SET publication_fence_state = 'cancel_requested', "
             "publication_fence_revision = publication_fence_revision + 1 WHERE id = '" + job_id + "'");
    }

    std::expected<analysis_jobs::AnalysisJobControlSummary, analysis_jobs::AnalysisJobControlError> submit(
        const std::string& job_id, analysis_jobs::AnalysisJobControlAction action, std::vector<std::string> refs = {},
        std::optional<std::string> reason = std::nullopt) {
        analysis_jobs::AnalysisJobControlInput in;
        in.request_id = "req-" + core::new_uuid_v4();
        in.data_space_id = space;
        in.principal_id = principal;
        in.analysis_job_id = job_id;
        in.unit_refs = std::move(refs);
        in.reason_code = std::move(reason);
        // The revision is read right before submitting, so the control refers to the job as it now
        // stands. The new request id per call makes each submission an operation of its own, not a
        // repeat of an earlier one.
        in.expected_job_revision = job(job_id).revision;
        in.action = action;
        return analysis_jobs::submit_analysis_job_control_operation(database().pool(), in);
    }

    // A committed report of the job whose document version is in the case's workspace.
    ReportWriteReceipt commit_report(const std::string& job_id) {
        // The case must already have a workspace. Within a run the worker has made it by the time
        // the stage is called; tests that publish directly insert one first. No row goes into the
        // version hash table here, so a hash row found later was written by the publication or by
        // the test itself.
        const std::string workspace = text(
            "SELECT id FROM workbench_workspaces WHERE data_space_id = '" + space + "' AND case_id = '" + case_id + "'");
        const std::string doc = core::new_uuid_v4(), body = "# 案件总览\n\n借款十万元。";
        exec("INSERT INTO workbench_documents (id, data_space_id, workspace_id, title, current_version, current_body, "
             "revision, created_at, updated_at) VALUES ('" + doc + "', '" + space + "', '" + workspace +
             "', '案件总览', 1, '" + body + "', 2, '" + kT + "', '" + kT + "');"
             "INSERT INTO workbench_document_versions (document_id, version, body, author_principal_id, source_run_id, "
             "source_session_id, created_at) VALUES ('" + doc + "', 1, '" + body + "', '" + principal +
             "', 'run-1', 'session-1', '" + kT + "')");
        ReportWriteReceipt r;
        r.receipt_id = core::new_uuid_v4();
        r.analysis_job_id = job_id;
        r.workbench_document_id = doc;
        r.workbench_document_version = 1;
        r.body_sha256 = core::sha256_hex(body);
        const auto& c = reports->coverage;
        // Taken from the coverage as it is at this moment. Publication computes the identity again
        // from the stored coverage, so a later change, even one of spacing, makes the two differ.
        r.coverage_sha256 = report_coverage_identity(c.deep_item_refs_json, c.summary_item_refs_json,
                                                     c.unread_item_refs_json, c.failed_item_refs_json,
                                                     c.cumulative_input_tokens);
        VerifiedReportVersion v;
        v.data_space_id = space;
        v.case_file_id = case_id;
        v.workspace_id = workspace;
        v.workbench_document_id = doc;
        v.workbench_document_version = 1;
        v.declared_body_sha256 = r.body_sha256;
        v.body = body;
        // The lock covers only the map, after the database rows are written, because a round calls
        // this while the worker may be looking for a receipt. A second report for the same job
        // replaces the first.
        std::lock_guard<std::mutex> g(reports->mu);
        reports->committed[job_id] = {r, v};
        return r;
    }

    // Options and clock of the next make_worker(), when a test sets them.
    std::function<void(AnalysisWorkerOptions&)> tune;
    const core::Clock* clock = nullptr;
    // The id that worker_id_for_goal() gives for initial_case_analysis. Jobs claimed by hand with
    // it look like the worker's own, so its heartbeat, recovery and publication accept them.
    std::string worker_id = "worker:initial-case-analysis:v1";
    std::string task, capability, snapshot;
    std::filesystem::path files;
    std::shared_ptr<StandInRuntime> runtime;
    std::shared_ptr<StandInStage> stage;
    std::shared_ptr<StandInReporter> reporter;
    std::shared_ptr<StandInReports> reports;
    std::shared_ptr<diligence_projects::DiligenceMatchAgentPort> matcher;
    std::shared_ptr<AnalysisWorker> worker;
    // Guards the vectors filled by the emit callback. Readers on the test thread either take it
    // too or work on a copy, as task_states() does.
    std::mutex events_mu;
    std::condition_variable events_cv;
    std::vector<std::string> states;
    std::vector<std::string> progress_notices;  // the case of each "case-data-changed"
    std::vector<core::Json> payloads;           // every "workbench-event", as sent

    // Waits until `n` progress notices were heard; false when they do not come.
    bool heard_progress_notices(std::size_t n) {
        std::unique_lock<std::mutex> lk(events_mu);
        // The predicate is looked at before waiting, so notices that came earlier count and a
        // wake-up cannot be missed. Ten seconds bound the wait when the notices do not come.
        return events_cv.wait_for(lk, std::chrono::seconds(10), [&] { return progress_notices.size() >= n; });
    }
    std::size_t progress_notice_count() {
        std::lock_guard<std::mutex> g(events_mu);
        return progress_notices.size();
    }
};

// --- progress notices ----------------------------------------------------------------------

TEST(ProgressNoticeThrottle, OneNoticePerIntervalAndAHeldOneGoesOutOnceDue) {
    using namespace std::chrono_literals;
    // Times are passed in as arguments, so the test needs no sleeping and can stand exactly on the
    // limit: 999 ms after the first notice is too early, 1000 ms is due. The notice held since 400
    // ms goes out at 1000 ms, which starts a new interval; 1500 ms then falls within it and 2000
    // ms ends it.
    const core::SteadyTime t0{};
    ProgressNoticeThrottle throttle(1000ms);
    EXPECT_TRUE(throttle.offer("job-a", t0));         // the first goes out at once
    EXPECT_FALSE(throttle.take_due("job-a", t0 + 5s));  // nothing held back yet
    EXPECT_FALSE(throttle.offer("job-a", t0 + 400ms));  // too early: held back
    EXPECT_FALSE(throttle.offer("job-a", t0 + 900ms));  // still one held back
    EXPECT_TRUE(throttle.offer("job-b", t0 + 900ms));   // another job is counted apart
    EXPECT_FALSE(throttle.take_due("job-a", t0 + 999ms));
    EXPECT_TRUE(throttle.take_due("job-a", t0 + 1000ms));  // due once the interval passed
    EXPECT_FALSE(throttle.take_due("job-a", t0 + 3s));     // and only once
    EXPECT_FALSE(throttle.offer("job-a", t0 + 1500ms));    // the interval runs from the held one's sending
    EXPECT_TRUE(throttle.offer("job-a", t0 + 2000ms));     // an offer that may go takes the held one along
    EXPECT_FALSE(throttle.take_due("job-a", t0 + 9s));
    throttle.forget("job-a");
    EXPECT_TRUE(throttle.offer("job-a", t0 + 2001ms));  // a forgotten job starts afresh

    // With an interval of zero nothing is held back, not even three offers for one job at the same
    // instant.
    ProgressNoticeThrottle unthrottled(0ms);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(unthrottled.offer("job-a", t0));
}

// While a job runs, a notice held back by the throttle goes out once its
// interval has passed on the worker's clock, and so does a move of the
// material in work (a new file, a new phase) that the stage did not tell.
TEST_F(WorkerTest, WhileAJobRunsHeldNoticesAndMovesOfTheMaterialInWorkReachThePage) {
    using namespace std::chrono_literals;
    // The clock stands still until the test moves it, so a held notice cannot become due by
    // itself. Each advance is exactly one throttle interval of 5 ms. The four flags are set in the
    // callback and checked after the worker is idle.
    core::ManualClock at;
    clock = &at;
    tune = [](AnalysisWorkerOptions& o) { o.progress_notice_interval = 5ms; };
    new_job();
    bool held_went_out = false, new_file_went_out = false, new_phase_went_out = false, quiet = false;
    stage->on_run = [&](const JobRunContext& run) -> std::expected<bool, AnalysisWorkerError> {
        AnalysisWorker& w = *run.worker;
        // The worker may have sent notices of its own before the stage was called, so counts are
        // compared with this number and not with zero.
        const std::size_t before = progress_notice_count();
        w.notify_case_progress(run.job);  // goes out
        w.notify_case_progress(run.job);  // held back: the clock stands still
        quiet = progress_notice_count() == before + 1;
        at.advance(5ms);
        held_went_out = heard_progress_notices(before + 2);
        {
            // Nobody calls notify_case_progress() from here on. The third and fourth notices can
            // come only from the worker noticing by itself that the material in work, and then its
            // phase, has changed. The phase is set while `registered` is still in scope.
            auto registered = recognition::register_material_progress(run.job.id, "unit:prelink:a", "证据/借条.pdf");
            at.advance(5ms);
            new_file_went_out = heard_progress_notices(before + 3);
            recognition::set_material_progress_phase(run.job.id, "unit:prelink:a", "本机识别盒子", "processing");
            at.advance(5ms);
            new_phase_went_out = heard_progress_notices(before + 4);
        }
        analysable_material(run.job.id, "证据/借条.txt", "借条：今借到十万元。");
        return false;
    };
    AnalysisWorker& w = make_worker();
    ASSERT_EQ(w.dispatch_cycle().value_or(-1), 1);
    w.wait_for_idle();
    EXPECT_TRUE(quiet);
    EXPECT_TRUE(held_went_out);
    EXPECT_TRUE(new_file_went_out);
    EXPECT_TRUE(new_phase_went_out);
    std::lock_guard<std::mutex> g(events_mu);
    for (const auto& c : progress_notices) EXPECT_EQ(c, case_id);
}

// What the worker tells the page travels as the workbench event's own
// payloads: the task's state and the case's processing notice, key by key.
TEST_F(WorkerTest, ProgressAndTaskStatesReachThePageAsWorkbenchEvents) {
    const std::string id = new_job();
    stage->on_run = [&](const JobRunContext& run) -> std::expected<bool, AnalysisWorkerError> {
        run.worker->notify_case_progress(run.job);
        analysable_material(run.job.id, "证据/借条.txt", "借条：今借到十万元。");
        return false;
    };
    reporter->on_round = [&](const JobRunContext&, const core::CancelToken&)
        -> std::expected<ReportWriteReceipt, std::string> { return std::unexpected(std::string("模型服务不可用")); };
    AnalysisWorker& w = make_worker();
    ASSERT_EQ(w.dispatch_cycle().value_or(-1), 1);
    w.wait_for_idle();
    const std::string task = text("SELECT agent_task_id FROM analysis_jobs WHERE id = '" + id + "'");
    std::lock_guard<std::mutex> g(events_mu);
    std::set<std::string> texts;
    // Comparing the serialised text pins the keys, their order and the null workspaceId, which a
    // look at single fields would let pass. The loop further down makes sure that no event of
    // another kind was sent besides these.
    for (const auto& p : payloads) texts.insert(core::to_json_text(p));
    EXPECT_TRUE(texts.contains(R"({"kind":"task-state","taskId":")" + task + R"(","state":"running"})"));
    EXPECT_TRUE(texts.contains(R"({"kind":"task-state","taskId":")" + task + R"(","state":"failed"})"));
    EXPECT_TRUE(texts.contains(R"({"kind":"case-data-changed","caseFileId":")" + case_id +
                               R"(","workspaceId":null,"scope":"processing"})"));
    for (const auto& p : payloads) {
        const std::string kind = p.value("kind", "");
        EXPECT_TRUE(kind == "task-state" || kind == "case-data-changed") << p.dump();
    }
}

// --- the dispatch cycle and a run to its model phase ---------------------------------------

TEST_F(WorkerTest, CycleStartsTheQueuedJobAndRunsItToTheModelPhase) {
    // Follows one job through its phases: the stage sees it in observing, the reporter in
    // analyzing, and the worker has made the case workspace in between or before. dispatch_cycle()
    // answers how many jobs it started and comes back before they end, so the rows are read only
    // after wait_for_idle().
    const std::string id = new_job();
    std::string seen_phase;
    stage->on_run = [&](const JobRunContext& run) -> std::expected<bool, AnalysisWorkerError> {
        seen_phase = text("SELECT phase FROM analysis_jobs WHERE id = '" + run.job.id + "'");
        analysable_material(run.job.id, "证据/借条.txt", "借条：今借到十万元。");
        return false;
    };
    std::string phase_at_round;
    reporter->on_round = [&](const JobRunContext& run, const core::CancelToken&)
        -> std::expected<ReportWriteReceipt, std::string> {
        phase_at_round = text("SELECT phase FROM analysis_jobs WHERE id = '" + run.job.id + "'");
        return std::unexpected(std::string("模型服务不可用"));
    };
    AnalysisWorker& w = make_worker();
    auto started = w.dispatch_cycle();
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_EQ(*started, 1);
    w.wait_for_idle();
    EXPECT_EQ(seen_phase, "observing");
    EXPECT_EQ(phase_at_round, "analyzing");
    EXPECT_EQ(reporter->rounds.load(), 1);
    // The reporter's error without a committed report fails the job with its text.
    EXPECT_EQ(state(id), "failed");
    EXPECT_EQ(failure(id), "material_execution_failed|初次分析真实执行失败：模型服务不可用|analyzing");
    EXPECT_EQ(scalar("SELECT count(*) FROM workbench_workspaces WHERE case_id = '" + case_id + "'"), 1);
    // The list pins the number of notices as well as their order: three times running, then the
    // final state.
    EXPECT_EQ(task_states(), (std::vector<std::string>{"running", "running", "running", "failed"}));
    EXPECT_TRUE(w.active_job_ids().empty());
}

TEST_F(WorkerTest, ACommittedReportIsPublishedAndTheFenceCloses) {
    // The dashboard is projected, but a required inventory material is not
    // recognised: the job ends partial without a pending row.
    const std::string id = new_job();
    stage->on_run = [&](const JobRunContext& run) -> std::expected<bool, AnalysisWorkerError> {
        analysable_material(run.job.id, "起诉状.txt", "原告诉称");
        // This item is required, still pending and has no view, so one material remains unread
        // although the report was published. That alone turns the ending into partial, and it is
        // not a failure: no failure row is written and the fence is closed.
        exec("INSERT INTO coverage_items (id, data_space_id, analysis_job_id, source_view_id, unit_ref, coverage_kind, "
             "state, required, updated_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', '" + run.job.id +
             "', NULL, 'inventory-ref:" + core::sha256_hex(core::new_uuid_v4()) + "', 'source_view', 'pending', 1, '" + kT + "')");
        return false;
    };
    reporter->on_round = [&](const JobRunContext& run, const core::CancelToken&)
        -> std::expected<ReportWriteReceipt, std::string> { return commit_report(run.job.id); };
    AnalysisWorker& w = make_worker();
    ASSERT_EQ(w.dispatch_cycle().value_or(-1), 1);
    w.wait_for_idle();
    EXPECT_EQ(state(id), "partial");
    EXPECT_EQ(text("SELECT publication_fence_state FROM analysis_jobs WHERE id = '" + id + "'"), "closed");
    // commit_report() writes no hash row, so the one counted here was entered by the publication.
    EXPECT_EQ(scalar("SELECT count(*) FROM workbench_document_version_hashes WHERE document_id = '" +
                     reports->committed[id].second.workbench_document_id + "'"),
              1);
    EXPECT_EQ(failure(id), "none");
    EXPECT_EQ(task_states().back(), "partial");
}

TEST_F(WorkerTest, AReportWhoseDashboardStaysPendingEndsPartial) {
    const std::string id = new_job();
    stage->on_run = [&](const JobRunContext& run) -> std::expected<bool, AnalysisWorkerError> {
        analysable_material(run.job.id, "起诉状.txt", "原告诉称");
        return false;
    };
    // The text contains retryable=false, which the refill rule refuses to repeat. With a passing
    // kind of error a second attempt would find the list empty and succeed, and the dashboard
    // would not stay pending. The report itself is kept, so the job ends partial and not failed.
    reports->projection_errors = {"模型没有给出看板 retryable=false"};
    reporter->on_round = [&](const JobRunContext& run, const core::CancelToken&)
        -> std::expected<ReportWriteReceipt, std::string> { return commit_report(run.job.id); };
    AnalysisWorker& w = make_worker();
    ASSERT_EQ(w.dispatch_cycle().value_or(-1), 1);
    w.wait_for_idle();
    EXPECT_EQ(state(id), "partial");
    EXPECT_EQ(failure(id), "overview_projection_pending|看板待填：模型没有给出看板 retryable=false|analyzing");
    EXPECT_EQ(task_states().back(), "partial");
}

// No stage callback is set, so recognition answers false and leaves neither a view nor a coverage
// item. The job fails in the extracting phase and the reporter's count stays at zero: the paid
// model is not reached without material.
TEST_F(WorkerTest, NoAnalysableMaterialFailsBeforeTheModel) {
    const std::string id = new_job();
    AnalysisWorker& w = make_worker();
    ASSERT_EQ(w.dispatch_cycle().value_or(-1), 1);
    w.wait_for_idle();
    EXPECT_EQ(reporter->rounds.load(), 0);
    EXPECT_EQ(failure(id),
              "source_preparation_failed|初次分析来源准备失败：没有任何可分析材料完成 SourceView "
              "准备（含部分读取），不能进入付费模型分析|extracting");
}

TEST_F(WorkerTest, AJobWithNothingLeftToAnalyseEndsPartialWithoutAFailure) {
    // Every material excluded or not applicable: nothing is sent to the model,
    // the job ends partial with its fence closed, and a second closing of the
    // same job is refused because it no longer runs.
    const std::string id = new_job();
    stage->on_run = [&](const JobRunContext& run) -> std::expected<bool, AnalysisWorkerError> {
        struct Item {
            std::string ref, state, reason;
        };
        // Both items exist but neither is required, and neither waits for anything. This is what
        // separates the case from the test above, where no coverage was left at all and the job
        // failed.
        for (const auto& i : std::vector<Item>{
                 {"inventory-ref:" + core::sha256_hex("a.txt"), "excluded", "excluded:user:" + core::new_uuid_v4()},
                 {"inventory-ref:" + core::sha256_hex("b.ds_store"), "not_applicable", "system_metadata_file"}})
            exec("INSERT INTO coverage_items (id, data_space_id, analysis_job_id, source_view_id, unit_ref, "
                 "coverage_kind, state, required, reason_code, updated_at) VALUES ('" + core::new_uuid_v4() + "', '" +
                 space + "', '" + run.job.id + "', NULL, '" + i.ref + "', 'source_view', '" + i.state + "', 0, '" +
                 i.reason + "', '" + kT + "')");
        return false;
    };
    AnalysisWorker& w = make_worker();
    ASSERT_EQ(w.dispatch_cycle().value_or(-1), 1);
    w.wait_for_idle();
    EXPECT_EQ(reporter->rounds.load(), 0);
    EXPECT_EQ(state(id), "partial");
    EXPECT_EQ(failure(id), "none");
    EXPECT_EQ(text("SELECT publication_fence_state FROM analysis_jobs WHERE id = '" + id + "'"), "closed");
    EXPECT_EQ(text("SELECT coalesce(active_worker_id, 'NULL') FROM analysis_jobs WHERE id = '" + id + "'"), "NULL");
    EXPECT_EQ(task_states().back(), "partial");
    // The job is loaded again, so the refusal does not come from an old revision. The closing
    // demands a job still running under its worker, and the first closing has released it, as the
    // NULL active_worker_id shows.
    auto again = close_without_analysable_material(w, job(id));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().detail, "全部材料已排除收口时 worker ownership 已失效");
    EXPECT_EQ(state(id), "partial");
}

// The creation times decide which job starts, since both belong to the same worker. The stage
// blocks on a signal, which keeps the first job running while a second dispatch is tried: that one
// starts nothing and the newer job stays queued. The wait ends after 30 seconds even without the
// signal, so a failed check cannot hang the program for good.
TEST_F(WorkerTest, OnlyTheOlderOfTwoJobsStartsAndARunningJobBlocksTheNext) {
    const std::string older = new_job("initial_case_analysis", "2026-01-01T00:00:00+00:00");
    const std::string newer = new_job("initial_case_analysis", "2026-01-02T00:00:00+00:00");
    core::WakeSignal release;
    std::atomic<bool> in_stage{false};
    stage->on_run = [&](const JobRunContext&) -> std::expected<bool, AnalysisWorkerError> {
        in_stage = true;
        (void)release.wait_for(std::chrono::seconds(30), core::CancelToken::never());
        return true;  // nothing to recognise: the run ends here
    };
    AnalysisWorker& w = make_worker();
    ASSERT_EQ(w.dispatch_cycle().value_or(-1), 1);
    while (!in_stage) std::this_thread::yield();
    EXPECT_EQ(state(older), "running");
    EXPECT_EQ(w.active_job_ids(), std::set<std::string>{older});
    EXPECT_EQ(w.dispatch_cycle().value_or(-1), 0);
    EXPECT_EQ(state(newer), "queued");
    release.notify();
    w.wait_for_idle();
    EXPECT_TRUE(w.active_job_ids().empty());
}

// Both jobs are settled by the dispatch itself, without being started: the count is 0 and the
// stage has not run. A case of the wrong kind makes the job failed, while an archived case makes
// it cancelled, and in both a failure row gives the reason.
TEST_F(WorkerTest, JobsOfOtherCaseKindsAndArchivedCasesAreNotStarted) {
    struct Case {
        std::string sql, state, reason;
    };
    for (const auto& c : std::vector<Case>{
             {"UPDATE case_files SET matter_kind = 'consultation', scenario = 'consultation', "
              "primary_classification = NULL",
              "failed", "owner_goal_mismatch"},
             {"UPDATE case_files SET archived_at = '2026-01-03T00:00:00+00:00'", "cancelled", "owner_case_archived"},
         }) {
        SetUp();
        const std::string id = new_job();
        exec(c.sql + " WHERE id = '" + case_id + "'");
        AnalysisWorker& w = make_worker();
        EXPECT_EQ(w.dispatch_cycle().value_or(-1), 0) << c.sql;
        EXPECT_EQ(state(id), c.state);
        EXPECT_EQ(text("SELECT reason_code FROM analysis_job_failures WHERE analysis_job_id = '" + id + "'"), c.reason);
        EXPECT_EQ(stage->runs.load(), 0);
        worker->stop();
    }
}

// The checklist matcher as the runtime would run it: each run proposes its
// first unit.
struct ProposingMatcher final : diligence_projects::DiligenceMatchAgentPort {
    // The fields are atomic because a test changes them between runs while the worker's threads
    // read them. A confidence of 2 is refused as an invalid proposal, which is how a failed unit
    // is produced; zero proposals let a run end without a candidate.
    std::atomic<int> runs{0};
    std::atomic<double> confidence{0.9};
    std::atomic<int> proposals{1};
    // Stays in the run after its proposals, until the process is killed.
    bool hang = false;
    std::expected<void, std::string> check_runtime(const diligence_projects::FrozenMatchRuntime&) override {
        return {};
    }
    std::expected<bool, std::string> launch(diligence_projects::MatchGroupLaunch launch) override {
        ++runs;
        const auto units = core::Json::parse(launch.task_json)["eligible_matches"];
        host_tools::ToolCallContext context;
        context.case_id = launch.case_id;
        bool failed = false;
        // Proposes at most as many units as the task offers, in their order. With three units and
        // proposals = 2 the third is left open, which the kill tests rely on.
        for (int i = 0; i < proposals.load() && i < static_cast<int>(units.size()); ++i) {
            auto r = launch.tools.front()->call({{"round_item_id", units[i]["round_item_id"]},
                                                 {"source_view_id", units[i]["source_view_id"]},
                                                 {"confidence", confidence.load()},
                                                 {"reason", "审计报告"}},
                                                context);
            // One refused proposal is enough to mark the run, and later accepted ones do not clear
            // it. The run then answers true and not an error text: it took place, but not
            // everything it proposed was accepted.
            failed = failed || !r.has_value();
        }
        // An hour is far longer than the parent's wait of 30 seconds, so the run cannot end by
        // itself before the process is killed.
        if (hang) std::this_thread::sleep_for(std::chrono::hours(1));
        return failed;
    }
};

// Fixture for checklist matching on a diligence project. The kill tests use its helpers in a fixed
// order: start_match(), kill_child_after_two_proposals(), then recover_and_resume() with a new
// matcher already set. ASSERT inside a helper leaves only that helper, which is why the tests ask
// HasFatalFailure() after each of them before going on.
class ChecklistMatchWorkerTest : public WorkerTest {
protected:
    // After the kill: a new worker's start-up recovery fails the orphaned
    // job, the job is resumed, and the worker runs it to its end.
    void recover_and_resume(const diligence_projects::ChecklistMatchStart& started) {
        using A = analysis_jobs::AnalysisJobControlAction;
        // The worker is built but not started, so recovery, resume and dispatch happen one after
        // the other. The count from dispatch_cycle() is ignored on purpose: a job brought back by
        // its resume control is not counted as a queued start, as the pause test shows. The final
        // state tells whether it ran.
        AnalysisWorker& w = make_worker();
        ASSERT_TRUE(w.recover_orphaned_analysis_jobs(RecoveryMode::Startup));
        EXPECT_EQ(state(started.job_id), "failed");
        auto resumed = submit(started.job_id, A::resume);
        ASSERT_TRUE(resumed) << resumed.error().code() << " " << resumed.error().detail;
        (void)w.dispatch_cycle();
        w.wait_for_idle();
    }

    // Starts this program again as the kill test's child (`filter` names its
    // test, `env` hands it the database file), waits (bounded) until the
    // child's run has written two proposals, then kills it; the job is left
    // running.
    void kill_child_after_two_proposals(const diligence_projects::ChecklistMatchStart& started, const char* env,
                                        const char* filter) {
        const std::string db_path = text("SELECT file FROM pragma_database_list WHERE name = 'main'");
        // The child's environment and arguments are made before the fork:
        // between fork and exec a threaded program may only make system calls.
        std::vector<std::string> environment;
        // The whole environment is copied because execve() replaces it; the child needs the usual
        // variables besides the added database path.
        for (char** e = environ; *e; ++e) environment.emplace_back(*e);
        environment.push_back(std::string(env) + "=" + db_path);
        std::vector<char*> envp;
        // The pointers refer to the buffers of the strings in `environment`, so that vector must
        // not grow or change after this point. The closing null marks the end of the list for
        // execve().
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string name = "match-child", test = filter;
        char* const argv[] = {name.data(), test.data(), nullptr};
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        // The child runs this very program again, limited by the filter to one test. If that
        // cannot be started it leaves with _exit(127), which skips the parent's exit handlers; the
        // parent then sees no proposals and its wait runs out.
        if (child == 0) {
            ::execve("/proc/self/exe", argv, envp.data());
            ::_exit(127);
        }
        // Counts units settled in the shared database, so the parent needs no other channel to the
        // child. The child hangs after its second proposal, so the count stays at 2 and cannot run
        // past the value waited for.
        const std::string settled_sql = "SELECT COUNT(*) FROM diligence_match_ledger WHERE batch_id = '" +
                                        started.batch_id + "' AND state = 'succeeded'";
        bool proposed = false;
        // 3000 tries of 10 ms give at most about 30 seconds.
        for (int i = 0; i < 3000 && !proposed; ++i) {
            proposed = text(settled_sql) == "2";
            if (!proposed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(child, SIGKILL);
        // The child is killed and reaped before anything is asserted, so a failed check leaves no
        // process behind. WIFSIGNALED then tells a process that died by the signal from one that
        // had ended by itself, which would have been able to settle its job.
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(proposed);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(state(started.job_id), "running");
    }

    // A diligence project with one round item and `cards` cards of its
    // group, its index round ended, and a match started on it.
    diligence_projects::ChecklistMatchStart start_match(int cards = 1) {
        exec("UPDATE case_files SET matter_kind = 'diligence', scenario = 'diligence', primary_classification = NULL "
             "WHERE id = '" + case_id + "'");
        const std::string round = core::new_uuid_v4(), item = core::new_uuid_v4();
        exec("INSERT INTO diligence_round (id, data_space_id, case_id, round_no, kind, state, created_at, updated_at) "
             "VALUES ('" + round + "', '" + space + "', '" + case_id + "', 1, 'initial', 'sent', '" + kT + "', '" + kT +
             "');"
             "INSERT INTO diligence_checklist_item (id, data_space_id, case_id, group_name, group_key, title, "
             "requirement, source, sort_order, created_at, updated_at) VALUES ('" + item + "', '" + space + "', '" +
             case_id + "', 'finance_tax', 'finance_tax', '审计报告', '近三年审计报告', 'custom', 0, '" + kT + "', '" + kT +
             "');"
             "INSERT INTO diligence_round_item (id, data_space_id, case_id, round_id, item_id, requested_text, "
             "created_at, updated_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', '" + case_id + "', '" +
             round + "', '" + item + "', '审计报告', '" + kT + "', '" + kT + "')");
        // Each card needs a material, a file on disk, an active view read from it and an index row
        // naming the view's id and revision. The revision is selected from the view, so the card
        // is not out of date when the match starts. One round item and n cards give n units in the
        // ledger.
        for (int i = 0; i < cards; ++i) {
            const std::string name = "审计报告" + std::to_string(i) + ".pdf";
            Material m = add_material(name, name);
            const auto on_disk = files / name;
            EXPECT_TRUE(core::atomic_replace_file(on_disk, name));
            activate_read_direct_view(files / "views", m, on_disk, "2024 年审计报告");
            exec("INSERT INTO diligence_material_index (id, data_space_id, case_id, document_link_id, source_view_id, "
                 "source_view_revision, summary, material_type, status, created_at, updated_at) SELECT '" +
                 core::new_uuid_v4() + "', '" + space + "', '" + case_id + "', '" + m.link_id + "', id, revision, "
                 "'2024 年审计报告', 'finance_tax', 'ok', '" + kT + "', '" + kT + "' FROM source_views WHERE "
                 "document_link_id = '" + m.link_id + "'");
        }
        // A match needs a finished index round. The job is inserted normally and then moved to
        // partial with a terminal time outside the usual guards, since running an index is not
        // what these tests are about.
        const std::string index_job = new_job("diligence_material_index_v1");
        db::testing::exec_unguarded(database(), "analysis_jobs",
                                    "UPDATE analysis_jobs SET state = 'partial', terminal_at = '" + std::string(kT) +
                                        "' WHERE id = '" + index_job + "'");
        // The callback supplies the model that is frozen into the match job. Provider, model and
        // catalog revision are those of new_job(). On failure an empty start is answered, which
        // callers catch by checking job_id or ledger_count.
        auto started = diligence_projects::start_diligence_checklist_match(
            database(), space, principal, {case_id, round, 1}, [] {
                analysis_jobs::FrozenPiCatalogModel model;
                model.provider_id = "deepseek";
                model.model_id = "deepseek-chat";
                model.model_name = "DeepSeek Chat";
                model.model_api = "openai-completions";
                model.supports_tool_calls = true;
                model.supports_strict_tool_sampling = true;
                model.context_window_tokens = 64000;
                model.max_tokens = 8192;
                model.catalog_revision = "catalog-r1";
                return model;
            });
        EXPECT_TRUE(started) << diligence_projects::diligence_error_code(started.error());
        return started.value_or(diligence_projects::ChecklistMatchStart{});
    }
};

TEST_F(ChecklistMatchWorkerTest, ChecklistMatchJobsAreClaimedAndRunThroughTheMatcher) {
    const auto started = start_match();
    ASSERT_FALSE(started.job_id.empty());
    auto proposing = std::make_shared<ProposingMatcher>();
    matcher = proposing;
    AnalysisWorker& w = make_worker();
    // When the job does not start, the message prints its state and the recorded reasons, because
    // the count alone would not say why.
    ASSERT_EQ(w.dispatch_cycle().value_or(-1), 1)
        << state(started.job_id) << " "
        << text("SELECT COALESCE(group_concat(reason_code || ':' || message), '') FROM analysis_job_failures WHERE "
                "analysis_job_id = '" + started.job_id + "'");
    w.wait_for_idle();
    EXPECT_EQ(proposing->runs.load(), 1);
    EXPECT_EQ(state(started.job_id), "succeeded");
    EXPECT_EQ(text("SELECT state || '|' || outcome FROM diligence_match_ledger WHERE batch_id = '" +
                   started.batch_id + "'"),
              "succeeded|candidate");
    EXPECT_EQ(text("SELECT state FROM diligence_match_batches WHERE id = '" + started.batch_id + "'"), "succeeded");
}

// A kill test's child: the worker on the parent's database file, started and
// left running until the parent kills the process.
static void run_match_worker_until_killed(std::shared_ptr<db::V5Database> database,
                                          std::shared_ptr<diligence_projects::DiligenceMatchAgentPort> matcher) {
    AnalysisWorkerServices s;
    s.database = std::move(database);
    auto registry = std::make_shared<case_import::AnalysisRuntimeRegistry>();
    registry->set(std::make_shared<StandInRuntime>());
    s.runtime = registry;
    s.recognition = std::make_shared<StandInStage>();
    s.reporter = std::make_shared<StandInReporter>();
    s.reports = std::make_shared<StandInReports>();
    s.diligence_matcher = std::move(matcher);
    auto worker = std::make_shared<AnalysisWorker>(std::move(s));
    // start() lets the worker look for jobs by itself, where the other tests call
    // dispatch_cycle(). The parent has already queued the match in the shared database, so the
    // child finds it without being told.
    ASSERT_TRUE(worker->start());
    std::this_thread::sleep_for(std::chrono::hours(1));
}

// The child of the match kill test: a worker on the parent's database file
// whose matcher makes two proposals and then never ends its run.
TEST(KilledMatchChild, ProposesTwiceThenHangs) {
    // The path comes from the parent through the environment. In an ordinary run of the whole
    // program the variable is not set and the test is skipped, so it does not hang for an hour.
    const char* path = std::getenv("QM_KILLED_MATCH_DB");
    if (!path) GTEST_SKIP() << "started only by the match kill test";
    auto opened = db::open_business_pool(db::business_connect_options(path));
    ASSERT_TRUE(opened);
    auto matcher = std::make_shared<ProposingMatcher>();
    // Two proposals out of three units leave exactly one open when the parent kills the process.
    matcher->proposals = 2;
    matcher->hang = true;
    run_match_worker_until_killed(std::make_shared<db::V5Database>(std::move(*opened)), matcher);
}

TEST_F(ChecklistMatchWorkerTest, AMatchKilledAfterTwoProposalsIsResumedAndSettled) {
    const auto started = start_match(3);
    ASSERT_EQ(started.ledger_count, 3);
    kill_child_after_two_proposals(started, "QM_KILLED_MATCH_DB", "--gtest_filter=KilledMatchChild.ProposesTwiceThenHangs");
    if (HasFatalFailure()) return;

    auto resumed_matcher = std::make_shared<ProposingMatcher>();
    // The resumed run proposes nothing. The two units settled before the kill stay candidates, and
    // only the third ends as no_candidate. Had the resume started from the beginning, the earlier
    // results would be missing from the expected list.
    resumed_matcher->proposals = 0;
    matcher = resumed_matcher;
    recover_and_resume(started);
    if (HasFatalFailure()) return;
    EXPECT_EQ(resumed_matcher->runs.load(), 1);
    EXPECT_EQ(state(started.job_id), "succeeded");
    EXPECT_EQ(text("SELECT group_concat(v, ',') FROM (SELECT state || ':' || outcome AS v FROM diligence_match_ledger "
                   "WHERE batch_id = '" + started.batch_id + "' ORDER BY v)"),
              "succeeded:candidate,succeeded:candidate,succeeded:no_candidate");
}

// The child of the kill test on our runtime: a worker on the parent's
// database file whose matcher runs in our runtime process against a fake
// model that proposes two units and then never answers.
TEST(KilledRuntimeMatchChild, ProposesTwiceInOurRuntimeThenHangs) {
    const char* path = std::getenv("QM_KILLED_RUNTIME_MATCH_DB");
    if (!path) GTEST_SKIP() << "started only by the kill test on our runtime";
    auto opened = db::open_business_pool(db::business_connect_options(path));
    ASSERT_TRUE(opened);
    auto database = std::make_shared<db::V5Database>(std::move(*opened));
    std::vector<core::Json> proposals;
    {
        // The block gives the connection and the statement back before the worker starts. The ids
        // must be read from the ledger because the scripted model has to name units that exist in
        // this database.
        auto conn = database->acquire();
        ASSERT_TRUE(conn);
        auto st = conn->get().query(
            "SELECT round_item_id, source_view_id FROM diligence_match_ledger ORDER BY id LIMIT 2");
        ASSERT_TRUE(st);
        while (true) {
            auto row = st->step();
            ASSERT_TRUE(row);
            if (!*row) break;
            proposals.push_back({{"round_item_id", st->column_text(0)},
                                 {"source_view_id", st->column_text(1)},
                                 {"confidence", 0.9},
                                 {"reason", "审计报告"}});
        }
    }
    ASSERT_EQ(proposals.size(), 2u);
    // Answers are given in the order they are scripted: two tool calls, then one whose head is
    // delayed by an hour. The runtime is thus waiting for its model when the kill comes, with two
    // proposals already written.
    qm::testing::FakeChatCompletions fake;
    fake.script(qm::testing::FakeAnswer::call("call-1", "propose_diligence_match", proposals[0].dump()));
    fake.script(qm::testing::FakeAnswer::call("call-2", "propose_diligence_match", proposals[1].dump()));
    auto never = qm::testing::FakeAnswer::say({""});
    never.delay_head = std::chrono::hours(1);
    fake.script(never);
    run_match_worker_until_killed(database,
                                  std::make_shared<agent_host::testing::FakeModelMatcher>(QM_RUNTIME_EXE, fake.base_url()));
}

TEST_F(ChecklistMatchWorkerTest, AMatchInOurRuntimeKilledAfterTwoProposalsIsResumedAndSettled) {
    const auto started = start_match(3);
    ASSERT_EQ(started.ledger_count, 3);
    kill_child_after_two_proposals(started, "QM_KILLED_RUNTIME_MATCH_DB",
                                   "--gtest_filter=KilledRuntimeMatchChild.ProposesTwiceInOurRuntimeThenHangs");
    if (HasFatalFailure()) return;
    const std::string ledger = "FROM diligence_match_ledger WHERE batch_id = '" + started.batch_id + "'";
    // Joins id, confidence and revision of each candidate. The text is taken before the resume and
    // compared afterwards, so a candidate written a second time would show through its revision
    // even if its values were the same.
    const std::string candidates = "SELECT group_concat(v, ',') FROM (SELECT id || ':' || confidence || ':' || "
                                   "revision AS v FROM diligence_item_material_match WHERE case_id = '" + case_id +
                                   "' ORDER BY v)";
    const std::string proposed_before = text(candidates);

    qm::testing::FakeChatCompletions fake;
    // The model answers each request with empty text, so the resumed run makes no tool call. A
    // single request and a task holding one unit show that the two settled units were not sent to
    // the model again.
    fake.respond_with([](const nlohmann::json&) { return qm::testing::FakeAnswer::say({""}); });
    auto resumed_matcher = std::make_shared<agent_host::testing::FakeModelMatcher>(QM_RUNTIME_EXE, fake.base_url());
    matcher = resumed_matcher;
    recover_and_resume(started);
    if (HasFatalFailure()) return;
    // The resumed run holds only the unit left, in a process of its own.
    ASSERT_EQ(resumed_matcher->runs.load(), 1);
    EXPECT_EQ(core::Json::parse(resumed_matcher->tasks.at(0))["eligible_matches"].size(), 1u);
    EXPECT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(state(started.job_id), "succeeded");
    EXPECT_EQ(text(candidates), proposed_before);  // the two proposals stand as written
    EXPECT_EQ(text("SELECT group_concat(v, ',') FROM (SELECT state || ':' || outcome AS v " + ledger + " ORDER BY v)"),
              "succeeded:candidate,succeeded:candidate,succeeded:no_candidate");
    EXPECT_EQ(text("SELECT COUNT(*) " + ledger + " AND state IN ('pending', 'running')"), "0");
    EXPECT_EQ(text("SELECT state FROM diligence_match_batches WHERE id = '" + started.batch_id + "'"), "succeeded");
}

TEST_F(ChecklistMatchWorkerTest, AFailedUnitIsRunAgainThroughItsRetryControl) {
    using A = analysis_jobs::AnalysisJobControlAction;
    const auto started = start_match();
    ASSERT_FALSE(started.job_id.empty());
    auto proposing = std::make_shared<ProposingMatcher>();
    // A confidence of 2 is refused, which leaves the unit in retryable_failed with the reason
    // invalid_proposal and the job in partial. The retry has to name both the unit, as
    // unit:ledger: and its id, and that reason. The second run with 0.7 settles it and raises
    // attempt_count from 1 to 2.
    proposing->confidence = 2;
    matcher = proposing;
    AnalysisWorker& w = make_worker();
    ASSERT_EQ(w.dispatch_cycle().value_or(-1), 1);
    w.wait_for_idle();
    ASSERT_EQ(state(started.job_id), "partial");
    const std::string unit = text("SELECT id FROM diligence_match_ledger WHERE batch_id = '" + started.batch_id +
                                  "' AND state = 'retryable_failed' AND reason_code = 'invalid_proposal'");
    ASSERT_FALSE(unit.empty());

    proposing->confidence = 0.7;
    auto retry = submit(started.job_id, A::retry_failures, {"unit:ledger:" + unit}, "invalid_proposal");
    ASSERT_TRUE(retry) << retry.error().code() << " " << retry.error().detail;
    (void)w.dispatch_cycle();
    w.wait_for_idle();
    EXPECT_EQ(proposing->runs.load(), 2);
    EXPECT_EQ(state(started.job_id), "succeeded");
    EXPECT_EQ(text("SELECT state || '|' || outcome || '|' || attempt_count FROM diligence_match_ledger WHERE id = '" +
                   unit + "'"),
              "succeeded|candidate|2");
}

// A provider that is not ready at dispatch does not cost the job a failure: it moves to
// awaiting_provider and nothing runs. The same lapse during a run is treated differently and fails
// the job, as a later test shows.
TEST_F(WorkerTest, AnUnverifiedProviderLeavesTheJobUnstarted) {
    runtime->verified = false;
    const std::string id = new_job();
    AnalysisWorker& w = make_worker();
    EXPECT_EQ(w.dispatch_cycle().value_or(-1), 0);
    EXPECT_EQ(state(id), "awaiting_provider");
    EXPECT_EQ(stage->runs.load(), 0);
}

// --- orphans and heartbeats ---------------------------------------------------------------

TEST_F(WorkerTest, ARunLeftByAKilledProcessFailsAtStart) {
    // What a SIGKILL leaves behind: a job running under the worker with a fresh heartbeat.
    const std::string id = new_job();
    auto claimed = analysis_jobs::claim_analysis_job(database().pool(), id, space, 0, worker_id,
                                                     analysis_jobs::AnalysisPhase::observing);
    ASSERT_TRUE(claimed) << claimed.error().text();
    AnalysisWorker& w = make_worker();
    // The heartbeat is made fresh on purpose. In Startup mode a job found running is an orphan
    // however recent its heartbeat is, because the new worker has not started any job yet.
    // Dispatch mode, tested below, goes by the age of the heartbeat instead.
    ASSERT_TRUE(refresh_job_heartbeat(database().pool(), id, w.clock()).value_or(false));
    ASSERT_TRUE(w.recover_orphaned_analysis_jobs(RecoveryMode::Startup));
    EXPECT_EQ(state(id), "failed");
    EXPECT_EQ(failure(id), "worker_restart_interrupted|上次初次分析进程已中断，请重试。|observing");
    EXPECT_EQ(task_states(), std::vector<std::string>{"failed"});
}

// The child of the kill test: a worker on the parent's database file whose
// recognition never ends, until the parent kills the process.
TEST(KilledWorkerChild, RunsUntilKilled) {
    const char* path = std::getenv("QM_KILLED_WORKER_DB");
    if (!path) GTEST_SKIP() << "started only by the kill test";
    auto opened = db::open_business_pool(db::business_connect_options(path));
    ASSERT_TRUE(opened);
    auto stage = std::make_shared<StandInStage>();
    // The wait is on a signal nobody gives, so the job stays in its observing phase and the
    // recorded failure can name that phase.
    stage->on_run = [](const JobRunContext&) -> std::expected<bool, AnalysisWorkerError> {
        core::WakeSignal never;
        (void)never.wait_for(std::chrono::hours(1), core::CancelToken::never());
        return true;
    };
    AnalysisWorkerServices s;
    s.database = std::make_shared<db::V5Database>(std::move(*opened));
    auto registry = std::make_shared<case_import::AnalysisRuntimeRegistry>();
    registry->set(std::make_shared<StandInRuntime>());
    s.runtime = registry;
    s.recognition = stage;
    s.reporter = std::make_shared<StandInReporter>();
    s.reports = std::make_shared<StandInReports>();
    auto worker = std::make_shared<AnalysisWorker>(std::move(s));
    ASSERT_TRUE(worker->start());
    std::this_thread::sleep_for(std::chrono::hours(1));
}

TEST_F(WorkerTest, AWorkerKilledMidJobLeavesAnOrphanThatTheNextStartFails) {
    const std::string id = new_job();
    const std::string db_path = text("SELECT file FROM pragma_database_list WHERE name = 'main'");
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        ::setenv("QM_KILLED_WORKER_DB", db_path.c_str(), 1);
        ::execl("/proc/self/exe", "worker-child", "--gtest_filter=KilledWorkerChild.RunsUntilKilled", nullptr);
        ::_exit(127);
    }
    // Wait (bounded) until the child's run is in its recognition stage.
    bool running = false;
    // A heartbeat together with the state running shows that the child's run is under way and not
    // merely claimed. The loop gives up after about 30 seconds.
    for (int i = 0; i < 3000 && !running; ++i) {
        running = text("SELECT coalesce(heartbeat_at, '') <> '' AND state = 'running' FROM analysis_jobs WHERE id = '" +
                       id + "'") == "1";
        if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(running);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(state(id), "running");  // what the killed process left

    AnalysisWorker& w = make_worker();
    ASSERT_TRUE(w.recover_orphaned_analysis_jobs(RecoveryMode::Startup));
    EXPECT_EQ(state(id), "failed");
    EXPECT_EQ(failure(id), "worker_restart_interrupted|上次初次分析进程已中断，请重试。|observing");
}

// Dispatch recovery must not touch a run that is still alive. A heartbeat 600 seconds old is stale
// and one of 590 is not; the 10 seconds between leave room for the time the test itself takes.
// Without a heartbeat the age of updated_at decides, here 660 seconds, and gives another reason. A
// heartbeat that does not parse counts as stale, so such a job does not run forever.
TEST_F(WorkerTest, DispatchRecoveryFailsOnlyStaleRuns) {
    struct Case {
        std::string heartbeat, updated;
        std::string expected_state, reason;
    };
    const auto ago = [](int seconds) {
        return core::format_rfc3339(core::system_clock_instance().now() - std::chrono::seconds(seconds));
    };
    for (const auto& c : std::vector<Case>{
             {"'" + ago(600) + "'", ago(1), "failed", "analysis_heartbeat_stale"},
             {"'" + ago(590) + "'", ago(1), "running", ""},
             {"NULL", ago(660), "failed", "worker_restart_interrupted"},
             {"'not a time'", ago(1), "failed", "analysis_heartbeat_stale"},
         }) {
        SetUp();
        const std::string id = new_job();
        ASSERT_TRUE(analysis_jobs::claim_analysis_job(database().pool(), id, space, 0, worker_id,
                                                      analysis_jobs::AnalysisPhase::observing));
        // The heartbeat values carry their own SQL quotes, so that NULL can be passed without
        // them.
        exec("UPDATE analysis_jobs SET heartbeat_at = " + c.heartbeat + ", updated_at = '" + c.updated +
             "' WHERE id = '" + id + "'");
        AnalysisWorker& w = make_worker();
        ASSERT_TRUE(w.recover_orphaned_analysis_jobs(RecoveryMode::Dispatch));
        EXPECT_EQ(state(id), c.expected_state) << c.heartbeat;
        if (!c.reason.empty()) {
            EXPECT_EQ(text("SELECT reason_code FROM analysis_job_failures WHERE analysis_job_id = '" + id + "'"),
                      c.reason)
                << c.heartbeat;
        }
        worker->stop();
    }
}

TEST_F(WorkerTest, HeartbeatStampsOnlyAJobRunningUnderItsWorker) {
    const std::string id = new_job();
    AnalysisWorker& w = make_worker();
    // The function has three answers: true for a stamped job, false for one not running under its
    // worker, and an error for an unknown id. Each value_or() fallback is the opposite of what is
    // expected, so an error cannot pass for the right answer.
    EXPECT_FALSE(refresh_job_heartbeat(database().pool(), id, w.clock()).value_or(true));  // queued
    ASSERT_TRUE(analysis_jobs::claim_analysis_job(database().pool(), id, space, 0, worker_id,
                                                  analysis_jobs::AnalysisPhase::observing));
    EXPECT_TRUE(refresh_job_heartbeat(database().pool(), id, w.clock()).value_or(false));
    EXPECT_NE(text("SELECT coalesce(heartbeat_at, 'NULL') FROM analysis_jobs WHERE id = '" + id + "'"), "NULL");
    auto missing = refresh_job_heartbeat(database().pool(), "job-missing", w.clock());
    EXPECT_FALSE(missing);
}

// --- failure recording ----------------------------------------------------------------------

TEST_F(WorkerTest, FailureRecordingStoresWhatTheLawyerIsShown) {
    struct Case {
        std::string message, stored;
    };
    const std::string long_text(3000 * 3, 'x');
    std::string chinese;
    for (int i = 0; i < 3000; ++i) chinese += "案";
    // The limit counts characters and not bytes. Each of these characters takes three bytes in
    // UTF-8, so the stored text has 2048 characters and 6144 bytes; cutting at 2048 bytes would
    // split a character.
    std::string first_2048;
    for (int i = 0; i < 2048; ++i) first_2048 += "案";
    for (const auto& c : std::vector<Case>{
             {" \t\n", "初次分析失败"},
             {chinese, first_2048},
             {"runtime refused: code=frozen_catalog_revision_mismatch",
              "软件已升级，旧的分析任务需要按新版本重跑，请点「重新分析」，或点「继续分析」也会自动按新版本重跑"
              "（frozen_catalog_revision_mismatch）"},
         }) {
        const std::string id = new_job();
        ASSERT_TRUE(analysis_jobs::claim_analysis_job(database().pool(), id, space, 0, worker_id,
                                                      analysis_jobs::AnalysisPhase::observing));
        AnalysisWorker& w = make_worker();
        ASSERT_TRUE(fail_running_job(w, space, id, "material_execution_failed", c.message));
        EXPECT_EQ(state(id), "failed");
        EXPECT_EQ(text("SELECT message FROM analysis_job_failures WHERE analysis_job_id = '" + id + "'"), c.stored);
        EXPECT_EQ(scalar("SELECT job_revision = (SELECT revision FROM analysis_jobs WHERE id = '" + id +
                         "') FROM analysis_job_failures WHERE analysis_job_id = '" + id + "'"),
                  1);
        worker->stop();
    }
}

TEST_F(WorkerTest, FailureRecordingYieldsToACancelAndToAnArchivedCase) {
    AnalysisWorker& w = make_worker();
    // A cancel request wins: cancelled, no failure row.
    const std::string cancelled = new_job();
    ASSERT_TRUE(analysis_jobs::claim_analysis_job(database().pool(), cancelled, space, 0, worker_id,
                                                  analysis_jobs::AnalysisPhase::observing));
    ASSERT_TRUE(refresh_job_heartbeat(database().pool(), cancelled, w.clock()));
    request_cancel(cancelled);
    write_checkpoint(cancelled);
    // The call succeeds, but its reason and its text "boom" are dropped: a stop asked for by the
    // user outranks the failure that reached the worker afterwards.
    ASSERT_TRUE(fail_running_job(w, space, cancelled, "material_execution_failed", "boom"));
    EXPECT_EQ(state(cancelled), "cancelled");
    EXPECT_EQ(failure(cancelled), "none");
    // A paused job is left alone.
    const std::string queued = new_job();
    // Only a running job can be failed. For the queued one the call answers success and changes
    // nothing, so a failure that arrives late does no harm to a job that is waiting.
    ASSERT_TRUE(fail_running_job(w, space, queued, "material_execution_failed", "boom"));
    EXPECT_EQ(state(queued), "queued");
    // An archived case: cancelled with its own row; unpublished staging rejected.
    const std::string archived = new_job();
    ASSERT_TRUE(analysis_jobs::claim_analysis_job(database().pool(), archived, space, 0, worker_id,
                                                  analysis_jobs::AnalysisPhase::observing));
    exec("UPDATE case_files SET archived_at = '2026-01-03T00:00:00+00:00' WHERE id = '" + case_id + "'");
    // Here a failure row is written, but with the archive's reason and text in place of the ones
    // passed in.
    ASSERT_TRUE(fail_running_job(w, space, archived, "material_execution_failed", "boom"));
    EXPECT_EQ(state(archived), "cancelled");
    EXPECT_EQ(failure(archived), "owner_case_archived|案件已移入回收站，分析已停止|observing");
}

// --- cancellation, pause, resume, retry ------------------------------------------------------

TEST_F(WorkerTest, ACancelDuringRecognitionStopsTheJobAtTheNextBoundary) {
    const std::string id = new_job();
    stage->on_run = [&](const JobRunContext& run) -> std::expected<bool, AnalysisWorkerError> {
        // The stop is requested and a usable material is still delivered. The job nevertheless
        // ends without a round, so the worker checks for a stop after recognition and before it
        // turns to the model.
        request_cancel(run.job.id);
        EXPECT_EQ(state(run.job.id), "running");  // not before the next boundary
        analysable_material(run.job.id, "a.txt", "a");
        return false;
    };
    AnalysisWorker& w = make_worker();
    ASSERT_EQ(w.dispatch_cycle().value_or(-1), 1);
    w.wait_for_idle();
    EXPECT_EQ(state(id), "cancelled");
    EXPECT_EQ(failure(id), "none");
    EXPECT_EQ(reporter->rounds.load(), 0);
    EXPECT_EQ(task_states().back(), "cancelled");
}

TEST_F(WorkerTest, ACancelAfterTheReportCommitKeepsTheReport) {
    const std::string id = new_job();
    stage->on_run = [&](const JobRunContext& run) -> std::expected<bool, AnalysisWorkerError> {
        analysable_material(run.job.id, "a.txt", "a");
        return false;
    };
    reporter->on_round = [&](const JobRunContext& run, const core::CancelToken&)
        -> std::expected<ReportWriteReceipt, std::string> {
        auto receipt = commit_report(run.job.id);
        // The stop comes after the commit, and the finished report counts for more: the job ends
        // partial and not cancelled. No projection error is queued, so project_report() would have
        // succeeded; the pending dashboard in the failure row therefore comes from the stop
        // itself.
        request_cancel(run.job.id);
        return receipt;
    };
    AnalysisWorker& w = make_worker();
    ASSERT_EQ(w.dispatch_cycle().value_or(-1), 1);
    w.wait_for_idle();
    EXPECT_EQ(state(id), "partial");
    EXPECT_EQ(failure(id), "overview_projection_pending|看板待填：用户已停止，报告已保留|analyzing");
    EXPECT_EQ(task_states().back(), "partial");
}

TEST_F(WorkerTest, ACancelDuringTheModelPhaseStopsTheRoundWithinATick) {
    const std::string id = new_job();
    stage->on_run = [&](const JobRunContext& run) -> std::expected<bool, AnalysisWorkerError> {
        analysable_material(run.job.id, "a.txt", "a");
        return false;
    };
    std::atomic<bool> round_stopped{false};
    reporter->on_round = [&](const JobRunContext& run, const core::CancelToken& stop)
        -> std::expected<ReportWriteReceipt, std::string> {
        // The round then waits on a signal nobody gives, and only the stop token can end that wait
        // early. With the 5 ms tick this happens long before the 30 seconds are over, which
        // round_stopped proves. The round's own error "stopped" is not recorded, because the
        // pending stop decides the ending.
        request_cancel(run.job.id);
        core::WakeSignal never;
        (void)never.wait_for(std::chrono::seconds(30), stop);
        round_stopped = stop.is_cancelled();
        return std::unexpected(std::string("stopped"));
    };
    AnalysisWorker& w = make_worker();
    ASSERT_EQ(w.dispatch_cycle().value_or(-1), 1);
    w.wait_for_idle();
    EXPECT_TRUE(round_stopped.load());
    EXPECT_EQ(state(id), "cancelled");
    EXPECT_EQ(failure(id), "none");
}

TEST_F(WorkerTest, PauseAtABoundaryThenResumeThroughItsControl) {
    using A = analysis_jobs::AnalysisJobControlAction;
    const std::string id = new_job();
    stage->on_run = [&](const JobRunContext& run) -> std::expected<bool, AnalysisWorkerError> {
        // The run number in the name gives p1.txt and p2.txt, so the second run after the resume
        // adds a new material instead of meeting the first one again.
        analysable_material(run.job.id, "p" + std::to_string(stage->runs.load()) + ".txt", "x");
        if (stage->runs == 1) {
            // The lawyer pauses while the materials are read; the stage
            // honours it at its next boundary.
            auto paused = submit(run.job.id, A::pause);
            EXPECT_TRUE(paused) << paused.error().detail;
            analysis_jobs::AnalysisWorkerContext context;
            context.pool = &database().pool();
            // A pause takes effect only where the stage applies it. Submitting the control merely
            // records the wish; this call stops the job, and the true returned below tells the
            // worker to leave the run without a model phase.
            auto stopped = analysis_jobs::apply_pause_at_safe_boundary(context, space, run.job.id);
            EXPECT_TRUE(stopped && *stopped);
            return true;
        }
        return false;
    };
    AnalysisWorker& w = make_worker();
    ASSERT_EQ(w.dispatch_cycle().value_or(-1), 1);
    w.wait_for_idle();
    EXPECT_EQ(state(id), "paused");
    EXPECT_EQ(reporter->rounds.load(), 0);

    // Without a resume the paused job is skipped.
    EXPECT_EQ(w.dispatch_cycle().value_or(-1), 0);
    EXPECT_EQ(state(id), "paused");
    auto resumed = submit(id, A::resume);
    ASSERT_TRUE(resumed) << resumed.error().detail;
    EXPECT_EQ(w.dispatch_cycle().value_or(-1), 0);  // the control started it
    w.wait_for_idle();
    // The second run answers false and goes on to the reporter, which has no callback and fails.
    // The failed state is thus the proof that the resumed job passed through the whole run.
    EXPECT_EQ(stage->runs.load(), 2);
    EXPECT_EQ(reporter->rounds.load(), 1);
    EXPECT_EQ(state(id), "failed");
    EXPECT_EQ(text("SELECT outcome_code FROM analysis_job_control_operations WHERE analysis_job_id = '" + id +
                   "' AND action = 'resume'"),
              "resume_scheduled");
}

TEST_F(WorkerTest, RetryOfFailedMaterialsRecognisesOnlyThoseAndSkipsThePhaseAdvance) {
    using A = analysis_jobs::AnalysisJobControlAction;
    const std::string id = new_job();
    // The reference is made from the relative path. The callback stores a failed item under it and
    // an observation with the same path, and both are needed: the item is what the retry names,
    // the observation is how the material is found again.
    const std::string failed_ref = materials::prelink_unit_ref("证据/扫描件.pdf");
    exec("UPDATE material_roots SET canonical_path = '" + files.string() + "' WHERE id = '" + root_id + "'");
    stage->on_run = [&](const JobRunContext& run) -> std::expected<bool, AnalysisWorkerError> {
        analysable_material(run.job.id, "a.txt", "a");
        exec("INSERT INTO coverage_items (id, data_space_id, analysis_job_id, source_view_id, unit_ref, coverage_kind, "
             "state, required, reason_code, updated_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', '" +
             run.job.id + "', NULL, '" + failed_ref + "', 'source_view', 'failed', 1, 'ocr_failed', '" + kT + "')");
        exec("INSERT INTO prelink_material_observations (id, data_space_id, material_root_id, scan_generation, "
             "relative_path, file_name, source_ref, file_identity, source_sha256, byte_size, access_state, observed_at) "
             "VALUES ('" + core::new_uuid_v4() + "', '" + space + "', '" + root_id + "', 1, '证据/扫描件.pdf', "
             "'扫描件.pdf', 'inventory-ref:" + core::new_uuid_v4() + "', 'linux:1:9', '" + std::string(64, 'a') +
             "', 10, 'accessible', '" + kT + "')");
        return false;
    };
    reporter->on_round = [&](const JobRunContext& run, const core::CancelToken&)
        -> std::expected<ReportWriteReceipt, std::string> { return commit_report(run.job.id); };
    // One error for each of the two rounds. Both are of the kind that is not repeated, so each
    // round leaves the dashboard pending and the job partial.
    reports->projection_errors = {"retryable=false", "retryable=false"};
    AnalysisWorker& w = make_worker();
    ASSERT_EQ(w.dispatch_cycle().value_or(-1), 1);
    w.wait_for_idle();
    ASSERT_EQ(state(id), "partial");
    {
        // Without this the first round's receipt would still be found for the job, and the retry
        // would have a committed report before its own round had run.
        std::lock_guard<std::mutex> g(reports->mu);
        reports->committed.clear();
    }
    // A retry naming a unit that is not failed is rejected and runs nothing.
    auto wrong = submit(id, A::retry_failures, {materials::prelink_unit_ref("other.pdf")}, "ocr_failed");
    // Such a retry may be turned down on submission or only when it is carried out. The test
    // accepts either, as long as no material is recognised.
    if (wrong) {
        EXPECT_EQ(w.dispatch_cycle().value_or(-1), 0);
        w.wait_for_idle();
        EXPECT_TRUE(stage->retried.empty());
    }
    auto retry = submit(id, A::retry_failures, {failed_ref}, "ocr_failed");
    ASSERT_TRUE(retry) << retry.error().detail;
    EXPECT_EQ(w.dispatch_cycle().value_or(-1), 0);
    w.wait_for_idle();
    EXPECT_EQ(stage->retried, std::vector<std::string>{"证据/扫描件.pdf"});
    // The count of full recognition runs stays at 1: the retry went through
    // recognise_one_material() for the one failed file. Its item is then completed, and a second
    // round writes a report that takes it into account.
    EXPECT_EQ(stage->runs.load(), 1);
    EXPECT_EQ(text("SELECT state FROM coverage_items WHERE analysis_job_id = '" + id + "' AND unit_ref = '" +
                   failed_ref + "'"),
              "completed");
    EXPECT_EQ(reporter->rounds.load(), 2);
    EXPECT_EQ(state(id), "partial");
}

TEST_F(WorkerTest, ARetryIsRefusedWhileTheStageCannotRecogniseSingleMaterials) {
    using A = analysis_jobs::AnalysisJobControlAction;
    const std::string id = new_job();
    const std::string failed_ref = materials::prelink_unit_ref("扫描件.pdf");
    // Submission does not know what the stage is able to do, so the control is accepted there. It
    // is refused when the worker takes it up: the operation ends with retry_revalidation_failed,
    // the job keeps its state partial and no material is touched.
    stage->single_materials = false;
    stage->on_run = [&](const JobRunContext& run) -> std::expected<bool, AnalysisWorkerError> {
        analysable_material(run.job.id, "a.txt", "a");
        exec("INSERT INTO coverage_items (id, data_space_id, analysis_job_id, source_view_id, unit_ref, coverage_kind, "
             "state, required, reason_code, updated_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', '" +
             run.job.id + "', NULL, '" + failed_ref + "', 'source_view', 'failed', 1, 'ocr_failed', '" + kT + "')");
        return false;
    };
    reporter->on_round = [&](const JobRunContext& run, const core::CancelToken&)
        -> std::expected<ReportWriteReceipt, std::string> { return commit_report(run.job.id); };
    reports->projection_errors = {"retryable=false"};
    AnalysisWorker& w = make_worker();
    ASSERT_EQ(w.dispatch_cycle().value_or(-1), 1);
    w.wait_for_idle();
    ASSERT_EQ(state(id), "partial");
    auto retry = submit(id, A::retry_failures, {failed_ref}, "ocr_failed");
    ASSERT_TRUE(retry) << retry.error().detail;
    EXPECT_EQ(w.dispatch_cycle().value_or(-1), 0);
    w.wait_for_idle();
    EXPECT_EQ(state(id), "partial");
    EXPECT_TRUE(stage->retried.empty());
    EXPECT_EQ(text("SELECT outcome_code FROM analysis_job_control_operations WHERE analysis_job_id = '" + id +
                   "' AND action = 'retry_failures'"),
              "retry_revalidation_failed");
}

// --- the publication fence -------------------------------------------------------------------

TEST_F(WorkerTest, PublicationRefusesAJobThatMayNoLongerPublish) {
    const std::string refusal =
        "初次分析真实执行失败：自动报告收口不再具备发布资格：任务、worker、publication fence、取消或案件归档状态已变化";
    AnalysisWorker& w = make_worker();
    struct Case {
        std::function<void(const std::string&)> change;
        std::string expected;
    };
    // The change is made after the report is committed and before publication, which is the gap
    // the fence is for. Each refusal must leave the hash table without a row for the document,
    // since such a row would mark the version as published.
    for (const auto& c : std::vector<Case>{
             {[&](const std::string& id) { request_cancel(id); }, refusal},
             {[&](const std::string&) {
                  exec("UPDATE case_files SET archived_at = '2026-01-03T00:00:00+00:00' WHERE id = '" + case_id + "'");
              },
              refusal},
         }) {
        // The table's last case archives the case file, and this undoes it, so each pass starts
        // from a case that may publish.
        exec("UPDATE case_files SET archived_at = NULL WHERE id = '" + case_id + "'");
        const std::string id = new_job();
        ASSERT_TRUE(analysis_jobs::claim_analysis_job(database().pool(), id, space, 0, worker_id,
                                                      analysis_jobs::AnalysisPhase::observing));
        exec("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, created_at, updated_at) "
             "VALUES ('" + core::new_uuid_v4() + "', '" + space + "', 'case', '" + case_id + "', 't', '" + kT + "', '" +
             kT + "')");
        const ReportWriteReceipt receipt = commit_report(id);
        c.change(id);
        auto published = publish_case_overview_report(w, job(id), receipt);
        ASSERT_FALSE(published);
        EXPECT_EQ(published.error().text(), c.expected);
        EXPECT_EQ(scalar("SELECT count(*) FROM workbench_document_version_hashes WHERE document_id = '" +
                         receipt.workbench_document_id + "'"),
                  0);
    }
    // A receipt of another job.
    exec("UPDATE case_files SET archived_at = NULL WHERE id = '" + case_id + "'");
    const std::string id = new_job();
    ASSERT_TRUE(analysis_jobs::claim_analysis_job(database().pool(), id, space, 0, worker_id,
                                                  analysis_jobs::AnalysisPhase::observing));
    ReportWriteReceipt receipt = commit_report(id);
    // Only the job id of the receipt is changed and the rest is genuine. The refusal has a text of
    // its own, so a mix-up of jobs can be told from a job that lost its right to publish.
    receipt.analysis_job_id = "job-other";
    auto published = publish_case_overview_report(w, job(id), receipt);
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().text(), "初次分析真实执行失败：自动发布 receipt 不属于当前分析任务");
}

// --- the analysis policy and the coverage refresh ------------------------------------------

TEST(AnalysisPolicyTest, KeepsTheFirstOfEachDimensionInOrderAndRefusesNone) {
    using K = materials::CoverageKind;
    // The second `text` is dropped and the first keeps its place, giving text, then source_view.
    // An empty list is refused when the policy is made, so a refresh does not have to deal with a
    // policy that asks for nothing.
    auto policy = AnalysisPolicy::make({K::text, K::source_view, K::text});
    ASSERT_TRUE(policy) << policy.error().text();
    EXPECT_EQ(policy->dimensions(), (std::vector<K>{K::text, K::source_view}));
    auto none = AnalysisPolicy::make({});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "材料管道输入无效：analysis policy 至少需要一个 coverage dimension");
}

// Calls the coverage refresh directly on a claimed job, without a worker. The rows depend on three
// things a test arranges: active views with matching observations, items already stored for the
// job, and the clock below.
class CoverageRefreshTest : public WorkerTest {
protected:
    std::expected<void, PipelineError> refresh(const std::string& job_id, std::vector<materials::CoverageKind> dims = {
                                                                               materials::CoverageKind::source_view}) {
        return refresh_source_view_coverage(database().pool(), job(job_id), AnalysisPolicy::make(std::move(dims)).value(),
                                            refresh_clock);
    }
    // state|required|reason of one item, "none" when the job has no such item.
    std::string item(const std::string& job_id, const std::string& unit_ref, const std::string& kind = "source_view") {
        return text("SELECT coalesce((SELECT state || '|' || required || '|' || coalesce(reason_code, '') FROM "
                    "coverage_items WHERE analysis_job_id = '" + job_id + "' AND unit_ref = '" + unit_ref +
                    "' AND coverage_kind = '" + kind + "'), 'none')");
    }
    // No view makes a prelink item, the kind a material has before it is read. An empty reason is
    // stored as NULL, which item() shows as an empty last part.
    void insert_item(const std::string& job_id, const std::optional<std::string>& view, const std::string& unit_ref,
                     const std::string& state, int required, const std::string& reason) {
        exec("INSERT INTO coverage_items (id, data_space_id, analysis_job_id, source_view_id, unit_ref, coverage_kind, "
             "state, required, reason_code, updated_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', '" +
             job_id + "', " + (view ? "'" + *view + "'" : "NULL") + ", '" + unit_ref + "', 'source_view', '" + state +
             "', " + std::to_string(required) + ", " + (reason.empty() ? "NULL" : "'" + reason + "'") + ", '" + kT +
             "')");
    }
    // A manual clock at a fixed time makes updated_at predictable, so a test can tell a row
    // written by this refresh from one left alone.
    core::ManualClock refresh_clock{*core::parse_rfc3339("2026-03-01T00:00:00+00:00")};
};

// The quality of the view decides only the source_view item: verified gives completed, anything
// else partial with a reason. The text item starts as pending in each case. Three views in two
// dimensions make six items, and just the one completed among them is marked as processed by rule.
TEST_F(CoverageRefreshTest, EachActiveViewGetsAnItemPerDimensionByItsQuality) {
    const std::string id = claimed_job();
    struct Case {
        std::string path, quality, expected;
    };
    const std::vector<Case> cases = {
        {"证据/借条.pdf", "verified", "completed|1|"},
        {"证据/收条.pdf", "partial", "partial|1|source_view_partial"},
        // Only the exact lower-case text counts as complete.
        {"证据/转账记录.pdf", "Verified", "partial|1|source_view_partial"},
    };
    std::vector<std::string> views;
    for (const auto& c : cases) {
        views.push_back(observed_view(c.path));
        // The column check would refuse the spelling "Verified", so it is switched off for this
        // one update and on again in the same batch.
        exec("PRAGMA ignore_check_constraints = ON; UPDATE source_views SET quality_state = '" + c.quality +
             "' WHERE id = '" + views.back() + "'; PRAGMA ignore_check_constraints = OFF");
    }
    // The material's prelink item gives way to its view's.
    const std::string prelink = materials::prelink_unit_ref("证据/借条.pdf");
    insert_item(id, std::nullopt, prelink, "pending", 1, "");
    auto refreshed = refresh(id, {materials::CoverageKind::source_view, materials::CoverageKind::text});
    ASSERT_TRUE(refreshed) << refreshed.error().text();
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(item(id, view_unit_ref(views[i])), cases[i].expected) << cases[i].quality;
        EXPECT_EQ(item(id, view_unit_ref(views[i], materials::CoverageKind::text), "text"), "pending|1|")
            << cases[i].quality;
    }
    EXPECT_EQ(item(id, prelink), "none");
    EXPECT_EQ(scalar("SELECT count(*) FROM coverage_items WHERE analysis_job_id = '" + id +
                     "' AND rule_processed = 1"),
              1);
}

TEST_F(CoverageRefreshTest, AFailedMaterialKeepsItsFailureOverAnOlderViewAndAnExclusionStays) {
    const std::string id = claimed_job();
    const std::string failed_view = observed_view("证据/扫描件.pdf");
    const std::string failed_ref = materials::prelink_unit_ref("证据/扫描件.pdf");
    insert_item(id, std::nullopt, failed_ref, "failed", 1, "ocr_failed");
    const std::string excluded_view = observed_view("草稿.docx");
    const std::string exclusion = "excluded:user:" + core::new_uuid_v4();
    insert_item(id, excluded_view, view_unit_ref(excluded_view), "excluded", 0, exclusion);
    // The second pass shows that a refresh can be repeated: the failure is not overwritten by the
    // older readable view, no view item appears beside it, and the user's exclusion keeps its
    // state and reason.
    for (int round = 0; round < 2; ++round) {
        auto refreshed = refresh(id);
        ASSERT_TRUE(refreshed) << refreshed.error().text();
        EXPECT_EQ(item(id, failed_ref), "failed|1|ocr_failed");
        EXPECT_EQ(item(id, view_unit_ref(failed_view)), "none");
        EXPECT_EQ(item(id, view_unit_ref(excluded_view)), "excluded|0|" + exclusion);
    }
}

// A view no longer active and an item whose key names another revision are both marked
// stale:modified, but by different rules. After one hour on the clock the retired view's item
// still has its first time, while the older key's item has the new one. The mark sits in the
// reason and the completed state is left alone, as the next test shows.
TEST_F(CoverageRefreshTest, ARetiredViewIsMarkedStaleOnceAChangedKeyOnEveryRefresh) {
    const std::string id = claimed_job();
    const std::string retired = observed_view("旧版起诉状.pdf");
    insert_item(id, retired, view_unit_ref(retired), "completed", 1, "");
    exec("UPDATE source_views SET state = 'retired', row_revision = row_revision + 1, retired_at = '" + std::string(kT) +
         "' WHERE id = '" + retired + "'");
    // An item of an active view whose key names another revision.
    const std::string active = observed_view("起诉状.pdf");
    materials::CoverageKey older;
    older.document_id = text("SELECT c.document_id FROM source_views v JOIN document_content_versions c ON c.id = "
                             "v.content_version_id WHERE v.id = '" + active + "'");
    older.content_version = text("SELECT content_version_id FROM source_views WHERE id = '" + active + "'");
    // Adding one to the present revision gives a key that is valid in form but is not the one the
    // refresh computes for this view.
    older.source_view_revision = scalar("SELECT revision FROM source_views WHERE id = '" + active + "'") + 1;
    const std::string older_ref = materials::coverage_unit_ref(older);
    insert_item(id, active, older_ref, "completed", 1, "");
    auto stamp = [&](const std::string& ref) {
        return text("SELECT coalesce(reason_code, '') || '@' || updated_at FROM coverage_items WHERE analysis_job_id = '" +
                    id + "' AND unit_ref = '" + ref + "'");
    };
    ASSERT_TRUE(refresh(id));
    const std::string first = core::format_rfc3339(refresh_clock.now());
    EXPECT_EQ(stamp(view_unit_ref(retired)), "stale:modified@" + first);
    EXPECT_EQ(stamp(older_ref), "stale:modified@" + first);
    refresh_clock.advance(std::chrono::hours(1));
    ASSERT_TRUE(refresh(id));
    EXPECT_EQ(stamp(view_unit_ref(retired)), "stale:modified@" + first);
    EXPECT_EQ(stamp(older_ref), "stale:modified@" + core::format_rfc3339(refresh_clock.now()));
}

TEST_F(CoverageRefreshTest, EveryCompletedRowOfAListedViewIsMarkedRuleProcessedAfterItsOwnUpserts) {
    const std::string id = claimed_job();
    // Listed in path order: first, then second (partial).
    const std::string first = observed_view("证据/1.pdf");
    const std::string second = observed_view("证据/2.pdf");
    exec("PRAGMA ignore_check_constraints = ON; UPDATE source_views SET quality_state = 'partial' WHERE id = '" +
         second + "'; PRAGMA ignore_check_constraints = OFF");
    const std::string retired = observed_view("证据/旧.pdf");
    insert_item(id, retired, view_unit_ref(retired), "completed", 1, "");
    exec("UPDATE source_views SET state = 'retired', row_revision = row_revision + 1, retired_at = '" + std::string(kT) +
         "' WHERE id = '" + retired + "'");
    materials::CoverageKey older;
    older.document_id = text("SELECT c.document_id FROM source_views v JOIN document_content_versions c ON c.id = "
                             "v.content_version_id WHERE v.id = '" + first + "'");
    older.content_version = text("SELECT content_version_id FROM source_views WHERE id = '" + first + "'");
    older.source_view_revision = scalar("SELECT revision FROM source_views WHERE id = '" + first + "'") + 1;
    const std::string older_ref = materials::coverage_unit_ref(older);
    insert_item(id, first, older_ref, "completed", 1, "");
    auto marks = [&](const std::string& ref) {
        return text("SELECT state || '|' || rule_processed FROM coverage_items WHERE analysis_job_id = '" + id +
                    "' AND unit_ref = '" + ref + "'");
    };
    struct Case {
        std::string name, ref, expected;
    };
    // The flag follows the view a row belongs to, not its key: the row with an older key belongs
    // to a listed view and is marked. A partial row is not, since only completed rows qualify, and
    // neither is the row of the retired view, which is not listed.
    const std::vector<Case> plain = {
        {"a completed view", view_unit_ref(first), "completed|1"},
        {"an older key of a listed view", older_ref, "completed|1"},
        {"a partial view", view_unit_ref(second), "partial|0"},
        {"a retired view", view_unit_ref(retired), "completed|0"},
    };
    ASSERT_TRUE(refresh(id));
    for (const auto& c : plain) EXPECT_EQ(marks(c.ref), c.expected) << c.name;

    // A row of the first view under the second view's key: marked with the
    // first view, before the second view's upsert makes it partial.
    exec("DELETE FROM coverage_items WHERE analysis_job_id = '" + id + "'");
    // The row belongs to the first view but carries the second view's key. The first view's pass
    // marks it while it is completed; the second view's upsert then finds the same key and turns
    // it partial, leaving the flag and the source_view_id as they were. Hence partial|1, a pair
    // that a single pass over one view does not give.
    insert_item(id, first, view_unit_ref(second), "completed", 1, "");
    ASSERT_TRUE(refresh(id));
    EXPECT_EQ(marks(view_unit_ref(second)), "partial|1");
    EXPECT_EQ(marks(view_unit_ref(first)), "completed|1");
    EXPECT_EQ(text("SELECT source_view_id FROM coverage_items WHERE analysis_job_id = '" + id + "' AND unit_ref = '" +
                   view_unit_ref(second) + "'"),
              first);
}

TEST_F(CoverageRefreshTest, AJobThatIsNoLongerLiveIsRefusedAndNothingChanges) {
    struct Case {
        std::string name;
        std::function<std::string()> job;
        std::string error;
    };
    const std::string not_live = "AnalysisJob 状态转换非法";
    // Each job is built by a function called in the loop, so it is created just before it is used.
    // A paused job, a requested stop and a cancel row without any change of the fence get the same
    // refusal, which shows that the refresh looks at the state, the fence and the request table.
    const std::vector<Case> cases = {
        {"paused",
         [&] {
             const std::string id = new_job();
             exec("UPDATE analysis_jobs SET state = 'paused' WHERE id = '" + id + "'");
             return id;
         },
         not_live},
        {"stop requested",
         [&] {
             const std::string id = claimed_job();
             request_cancel(id);
             return id;
         },
         not_live},
        {"a cancel row while the fence is still open",
         [&] {
             const std::string id = claimed_job();
             exec("INSERT INTO analysis_job_cancel_requests (id, data_space_id, analysis_job_id, expected_job_revision, "
                  "requested_by_principal_id, reason_code, requested_at) VALUES ('" + core::new_uuid_v4() + "', '" +
                  space + "', '" + id + "', " + std::to_string(job(id).revision) + ", '" + principal +
                  "', 'user_requested', '" + kT + "')");
             return id;
         },
         not_live},
    };
    const std::string path = "证据/借条.pdf";
    // One view serves the three jobs because observations belong to the scan and not to a job. The
    // refresh would replace the prelink item by the view's item, so finding the first unchanged
    // and the second missing proves that nothing was written.
    const std::string view = observed_view(path);
    for (const auto& c : cases) {
        const std::string id = c.job();
        insert_item(id, std::nullopt, materials::prelink_unit_ref(path), "pending", 1, "");
        auto refused = refresh(id);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().text(), c.error) << c.name;
        EXPECT_EQ(item(id, materials::prelink_unit_ref(path)), "pending|1|") << c.name;
        EXPECT_EQ(item(id, view_unit_ref(view)), "none") << c.name;
    }
    AnalysisJob blank = job(claimed_job());
    // An id of only blanks counts as empty and is refused as wrong input, with a text different
    // from that of a job in the wrong state.
    blank.id = " \t";
    auto empty = refresh_source_view_coverage(database().pool(), blank,
                                              AnalysisPolicy::make({materials::CoverageKind::source_view}).value(),
                                              refresh_clock);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), "材料管道输入无效：AnalysisJob id 不能为空");
}

// --- the model phase and its closings ---------------------------------------------------------

TEST_F(WorkerTest, TheModelPhaseLimitFailsTheJobUnlessAReportWasCommitted) {
    // The round never ends on its own; it moves the worker's clock past the limit.
    core::ManualClock at;
    clock = &at;
    enum class Commit { never, before_the_limit, as_the_round_stops };
    struct Case {
        Commit commit;
        std::string state, failure, last_task_state;
    };
    // Published: the dashboard is left pending here, which only the publication records.
    const std::string published = "overview_projection_pending|看板待填：投影未完成 retryable=false|analyzing";
    for (const auto& c : std::vector<Case>{
             {Commit::never, "failed", "analysis_phase_timeout|模型分析超过 30 分钟，任务已停止，请重试。|analyzing",
              "failed"},
             {Commit::before_the_limit, "partial", published, "partial"},
             // A write in flight when the limit is reached completes before the closing looks.
             {Commit::as_the_round_stops, "partial", published, "partial"},
         }) {
        // The jobs of this table share one report store. Without the reset the first case's
        // leftovers would decide whether the next projection fails.
        reports->projected = false;
        reports->projection_errors = {"投影未完成 retryable=false"};
        const std::string id = new_job();
        stage->on_run = [&](const JobRunContext& run) -> std::expected<bool, AnalysisWorkerError> {
            // The job id in the name keeps the materials of the three jobs apart, since they are
            // added to the same case.
            analysable_material(run.job.id, "起诉状-" + run.job.id + ".txt", "原告诉称");
            // What the round committed before the limit: the closing decides
            // from the stored receipt, not from the round's answer.
            if (c.commit == Commit::before_the_limit) commit_report(run.job.id);
            return false;
        };
        std::atomic<bool> round_stopped{false};
        reporter->on_round = [&](const JobRunContext& run, const core::CancelToken& stop)
            -> std::expected<ReportWriteReceipt, std::string> {
            // Moves the worker's clock by the whole limit at once. The next tick sees the time
            // passed and cancels `stop`, which ends the wait below; the 60 seconds are only a
            // bound in case that does not happen. The round's answer "stopped" appears in none of
            // the expected rows, because the closing goes by the stored receipt.
            at.advance(std::chrono::minutes(30));
            core::WakeSignal never;
            (void)never.wait_for(std::chrono::seconds(60), stop);
            round_stopped = stop.is_cancelled();
            if (c.commit == Commit::as_the_round_stops) commit_report(run.job.id);
            return std::unexpected(std::string("stopped"));
        };
        AnalysisWorker& w = make_worker();
        ASSERT_EQ(w.dispatch_cycle().value_or(-1), 1);
        w.wait_for_idle();
        EXPECT_TRUE(round_stopped.load()) << int(c.commit);
        EXPECT_EQ(state(id), c.state) << int(c.commit);
        EXPECT_EQ(failure(id), c.failure) << int(c.commit);
        EXPECT_EQ(task_states().back(), c.last_task_state) << int(c.commit);
    }
}

TEST_F(WorkerTest, AReporterErrorFailsTheJobByItsRoundUnlessItCommittedFirst) {
    using RK = RoundDecision::Kind;
    struct Case {
        RK kind;
        bool commits;
        std::string state, failure;
    };
    // Without a commit the kind of round chooses the text: full and incremental errors share a
    // code but name different work. With a commit the reporter's error is no longer the outcome,
    // and both kinds end partial with the same row about the pending dashboard.
    for (const auto& c : std::vector<Case>{
             {RK::Full, false, "failed", "material_execution_failed|初次分析真实执行失败：模型服务不可用|analyzing"},
             {RK::Incremental, false, "failed",
              "material_execution_failed|增量分析真实执行失败：模型服务不可用|analyzing"},
             // Committed, then the round failed: the stored report is recovered
             // and published (its dashboard left pending here).
             {RK::Full, true, "partial", "overview_projection_pending|看板待填：投影未完成 retryable=false|analyzing"},
             {RK::Incremental, true, "partial", "overview_projection_pending|看板待填：投影未完成 retryable=false|analyzing"},
         }) {
        reports->projected = false;
        reports->projection_errors = {"投影未完成 retryable=false"};
        reporter->decision = RoundDecision{c.kind, std::nullopt};
        const std::string id = new_job();
        stage->on_run = [&](const JobRunContext& run) -> std::expected<bool, AnalysisWorkerError> {
            analysable_material(run.job.id, "起诉状-" + run.job.id + ".txt", "原告诉称");
            return false;
        };
        reporter->on_round = [&](const JobRunContext& run, const core::CancelToken&)
            -> std::expected<ReportWriteReceipt, std::string> {
            if (c.commits) commit_report(run.job.id);
            return std::unexpected(std::string("模型服务不可用"));
        };
        AnalysisWorker& w = make_worker();
        ASSERT_EQ(w.dispatch_cycle().value_or(-1), 1);
        w.wait_for_idle();
        EXPECT_EQ(state(id), c.state) << c.failure;
        EXPECT_EQ(failure(id), c.failure);
        EXPECT_EQ(reporter->round_kind, c.kind);
    }
}

TEST_F(WorkerTest, APathOnlyRoundThatCannotProveItsReportFallsBackToAFullRound) {
    // A path-only round saves the model call by proving the earlier report still current. As
    // `restores` is false the proof fails, and the job has to run a full round after all instead
    // of ending without a report. round_kind shows Full although PathOnly was decided.
    reporter->decision = RoundDecision{RoundDecision::Kind::PathOnly, std::string("version-1")};
    reporter->restores = false;
    const std::string fallback = "[case-overview] 纯路径快路写不出等价证明，回退走模型，避免 publication guard 1811";
    auto fallbacks = [&] {
        const auto lines = base::recent_log_lines();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(fallback) != std::string::npos; });
    };
    // The recent log lines belong to the whole program, so the number before the run is subtracted
    // from the number after it.
    const auto before = fallbacks();
    const std::string id = new_job();
    stage->on_run = [&](const JobRunContext& run) -> std::expected<bool, AnalysisWorkerError> {
        analysable_material(run.job.id, "起诉状.txt", "原告诉称");
        return false;
    };
    AnalysisWorker& w = make_worker();
    ASSERT_EQ(w.dispatch_cycle().value_or(-1), 1);
    w.wait_for_idle();
    EXPECT_EQ(fallbacks() - before, 1);
    EXPECT_EQ(reporter->rounds.load(), 1);
    EXPECT_EQ(reporter->round_kind, RoundDecision::Kind::Full);
    EXPECT_EQ(failure(id), "material_execution_failed|初次分析真实执行失败：reporter stand-in failed|analyzing");
}

TEST_F(WorkerTest, AProviderThatLapsedBeforeTheModelPhaseFailsTheJobWithoutARound) {
    struct Case {
        std::string name;
        std::function<void()> lapse;
    };
    for (const auto& c : std::vector<Case>{
             {"no longer verified", [&] { runtime->verified = false; }},
             {"expired a second ago",
              [&] { runtime->expires = core::system_clock_instance().now() - std::chrono::seconds(1); }},
         }) {
        // Both cases use the same runtime object, so the lapse of the first has to be undone
        // before the next dispatch, which would otherwise leave the job unstarted.
        runtime->verified = true;
        runtime->expires.reset();
        const std::string id = new_job();
        stage->on_run = [&](const JobRunContext& run) -> std::expected<bool, AnalysisWorkerError> {
            analysable_material(run.job.id, "起诉状-" + run.job.id + ".txt", "原告诉称");
            // The provider is still valid at dispatch, so the job starts and its materials are
            // read. The credential is checked again before the reporter is called, which catches
            // the lapse without a round being paid for.
            c.lapse();
            return false;
        };
        AnalysisWorker& w = make_worker();
        ASSERT_EQ(w.dispatch_cycle().value_or(-1), 1) << c.name;
        w.wait_for_idle();
        EXPECT_EQ(reporter->rounds.load(), 0) << c.name;
        EXPECT_EQ(failure(id),
                  "provider_revalidation_failed|初次分析 Provider authority 失败：Provider 在 Reporter 执行前失效|analyzing")
            << c.name;
    }
}

// --- how the supervisor settles a run that ended badly ----------------------------------------

TEST_F(WorkerTest, APanickingOrFailingRunIsRecordedUnlessAStopIsPending) {
    struct Case {
        std::string name;
        bool panics, stop, committed;
        std::string state, failure, last_task_state;
    };
    // An exception that leaves the stage is recorded with its text and the job fails, so it does
    // not stay running. A pending stop outranks both an exception and an error, and no failure row
    // is written. When a report was committed first, the report is kept and the job ends partial.
    // The phase is observing in the recorded rows because the run ended in recognition.
    const std::vector<Case> cases = {
        {"panic", true, false, false, "failed",
         "material_execution_failed|初次分析真实执行失败：worker task aborted: task panicked: 识别崩溃|observing",
         "failed"},
        {"panic with a stop pending", true, true, false, "cancelled", "none", "cancelled"},
        {"error with a stop pending", false, true, false, "cancelled", "none", "cancelled"},
        {"error with a stop pending after a report", false, true, true, "partial",
         "overview_projection_pending|看板待填：用户已停止，报告已保留|observing", "partial"},
    };
    for (const auto& c : cases) {
        const std::string id = new_job();
        stage->on_run = [&](const JobRunContext& run) -> std::expected<bool, AnalysisWorkerError> {
            if (c.committed) commit_report(run.job.id);
            if (c.stop) request_cancel(run.job.id);
            if (c.panics) throw std::runtime_error("识别崩溃");
            return std::unexpected(AnalysisWorkerError::execution("识别失败"));
        };
        AnalysisWorker& w = make_worker();
        ASSERT_EQ(w.dispatch_cycle().value_or(-1), 1) << c.name;
        w.wait_for_idle();
        EXPECT_EQ(state(id), c.state) << c.name;
        EXPECT_EQ(failure(id), c.failure) << c.name;
        EXPECT_EQ(task_states().back(), c.last_task_state) << c.name;
        // The job must leave the active set even when its run ended by an exception; an entry left
        // behind would make the worker believe the job is still being worked on.
        EXPECT_TRUE(w.active_job_ids().empty()) << c.name;
    }
}

// --- the case workspace and the retry of failed materials -------------------------------------

TEST_F(WorkerTest, ARetryFailsWhenItsMaterialVanishedOrItsItemChanged) {
    using A = analysis_jobs::AnalysisJobControlAction;
    exec("UPDATE material_roots SET canonical_path = '" + files.string() + "' WHERE id = '" + root_id + "'");
    struct Case {
        std::string path;
        bool still_observed;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"证据/扫描件一.pdf", false,
         "source_preparation_failed|初次分析来源准备失败：失败材料已失联，无法重试：证据/扫描件一.pdf"},
        // Recognised again, but another step changed its failed item meanwhile.
        {"证据/扫描件二.pdf", true, "material_execution_failed|初次分析真实执行失败：失败材料 coverage 在重试前已变化"},
    };
    for (const auto& c : cases) {
        const std::string id = new_job();
        const std::string failed_ref = materials::prelink_unit_ref(c.path);
        stage->on_run = [&](const JobRunContext& run) -> std::expected<bool, AnalysisWorkerError> {
            analysable_material(run.job.id, "a-" + run.job.id + ".txt", "a");
            exec("INSERT INTO coverage_items (id, data_space_id, analysis_job_id, source_view_id, unit_ref, "
                 "coverage_kind, state, required, reason_code, updated_at) VALUES ('" + core::new_uuid_v4() + "', '" +
                 space + "', '" + run.job.id + "', NULL, '" + failed_ref + "', 'source_view', 'failed', 1, "
                 "'ocr_failed', '" + kT + "')");
            // Only the second material is in the scan. The first has a failed item but no
            // observation, so the retry cannot find the file and fails in source preparation.
            if (c.still_observed)
                exec("INSERT INTO prelink_material_observations (id, data_space_id, material_root_id, scan_generation, "
                     "relative_path, file_name, source_ref, file_identity, source_sha256, byte_size, access_state, "
                     "observed_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', '" + root_id + "', 1, '" +
                     c.path + "', 'f.pdf', 'inventory-ref:" + core::new_uuid_v4() + "', 'linux:1:" +
                     core::new_uuid_v4() + "', '" + std::string(64, 'a') + "', 10, 'accessible', '" + kT + "')");
            return false;
        };
        reporter->on_round = [&](const JobRunContext& run, const core::CancelToken&)
            -> std::expected<ReportWriteReceipt, std::string> { return commit_report(run.job.id); };
        reports->projection_errors = {"retryable=false"};
        // Simulates another step that changes the item during recognition: its reason goes from
        // ocr_failed to ocr_timeout. The retry completes only the item it was given, so it reports
        // the change and does not overwrite it, although the material itself was recognised.
        stage->on_material = [&](const MaterialRecord&) {
            exec("UPDATE coverage_items SET reason_code = 'ocr_timeout' WHERE analysis_job_id = '" + id +
                 "' AND unit_ref = '" + failed_ref + "'");
            return MaterialPathOutcome::Activated;
        };
        AnalysisWorker& w = make_worker();
        ASSERT_EQ(w.dispatch_cycle().value_or(-1), 1) << c.path;
        w.wait_for_idle();
        ASSERT_EQ(state(id), "partial") << c.path;
        {
            std::lock_guard<std::mutex> g(reports->mu);
            reports->committed.clear();
        }
        auto retry = submit(id, A::retry_failures, {failed_ref}, "ocr_failed");
        ASSERT_TRUE(retry) << retry.error().detail;
        EXPECT_EQ(w.dispatch_cycle().value_or(-1), 0);
        w.wait_for_idle();
        EXPECT_EQ(state(id), "failed") << c.path;
        const std::string recorded = failure(id);
        // Cuts off the phase, the last of the three parts, so only the reason and the message are
        // compared.
        EXPECT_EQ(recorded.substr(0, recorded.rfind('|')), c.failure);
    }
}

TEST_F(WorkerTest, TheCaseWorkspaceIsMadeAgainWhenOnlyAnArchivedOneIsLeft) {
    exec("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, archived_at, created_at, "
         "updated_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', 'case', '" + case_id + "', '旧工作区', '" +
         kT + "', '" + kT + "', '" + kT + "')");
    const std::string id = new_job();
    stage->on_run = [](const JobRunContext&) -> std::expected<bool, AnalysisWorkerError> { return true; };
    AnalysisWorker& w = make_worker();
    ASSERT_EQ(w.dispatch_cycle().value_or(-1), 1);
    w.wait_for_idle();
    EXPECT_EQ(stage->runs.load(), 1);
    // Archived rows sort first because the ordering value is 0 for them and 1 for live ones. The
    // result shows the old workspace still archived and a new live one beside it: the worker does
    // not reopen a workspace that was put away. The stage answers true, so the run ends without a
    // failure.
    EXPECT_EQ(text("SELECT group_concat(title || '|' || (archived_at IS NULL), ',') FROM (SELECT * FROM "
                   "workbench_workspaces WHERE case_id = '" + case_id + "' ORDER BY archived_at IS NULL)"),
              "旧工作区|0,测试案件|1");
    EXPECT_EQ(failure(id), "none");
}

TEST_F(WorkerTest, ACaseWhoseIdIsNoUuidGetsNoWorkspaceAndTheJobFails) {
    const std::string odd_case = "case-" + core::new_uuid_v4().substr(0, 8);
    const std::string odd_root = core::new_uuid_v4();
    exec("INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
         "created_by_principal_id, created_at, updated_at) VALUES ('" + odd_case + "', '" + space +
         "', '旧案', 'litigation', 'litigation', 'civil_commercial', '" + principal + "', '" + kT + "', '" + kT + "');"
         "INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
         "file_identity, confirmed_at, updated_at) VALUES ('" + odd_root + "', '" + space + "', 'case', '" + odd_case +
         "', '/cases/old', '/cases/old', 'linux:root:" + odd_root + "', '" + kT + "', '" + kT + "')");
    // new_job() takes its owner and root from these members, so changing them points the next job
    // to the odd case. The worker fails the job before the stage is called and no workspace is
    // made for an id it cannot parse.
    case_id = odd_case;
    root_id = odd_root;
    const std::string id = new_job();
    AnalysisWorker& w = make_worker();
    ASSERT_EQ(w.dispatch_cycle().value_or(-1), 1);
    w.wait_for_idle();
    EXPECT_EQ(failure(id), "material_execution_failed|初次分析真实执行失败：案件 owner ID 不是有效 UUID|observing");
    EXPECT_EQ(stage->runs.load(), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM workbench_workspaces WHERE case_id = '" + odd_case + "'"), 0);
}

// --- orphan blockers and heartbeat failures -----------------------------------------------------

TEST_F(WorkerTest, AnOrphanThatCannotBeFailedGetsOneBlockerPerRevisionAndOneLogLine) {
    const std::string id = claimed_job();
    const std::string guard = "block_failing_" + core::sha256_hex(id).substr(0, 12);
    // Refuses any attempt to set this one job to failed and leaves other rows and changes alone.
    // The name contains a part of the job id's hash, so it cannot clash with a trigger of another
    // test.
    exec("CREATE TRIGGER " + guard + " BEFORE UPDATE OF state ON analysis_jobs WHEN NEW.id = '" + id +
         "' AND NEW.state = 'failed' BEGIN SELECT RAISE(ABORT, 'job cannot be failed'); END");
    const DroppedAtEnd drop{guard};
    core::ManualClock at;
    clock = &at;
    AnalysisWorker& w = make_worker();
    const auto logged = log_lines_of("orphan_recovery_job").size();
    // The second recovery meets the same job at the same revision, so it adds neither a row nor a
    // log line. The clock is moved 700 seconds, past the ten minutes for which the log holds
    // repeats back, so it is the existing blocker and not the throttle that keeps the second line
    // away.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(w.recover_orphaned_analysis_jobs(RecoveryMode::Startup));
        // Past the log's throttle: a second line would show.
        at.advance(std::chrono::seconds(700));
    }
    EXPECT_EQ(state(id), "running");
    EXPECT_EQ(text("SELECT group_concat(reason_code || '|' || message || '|' || phase, ',') FROM "
                   "analysis_job_failures WHERE analysis_job_id = '" + id + "'"),
              "orphan_recovery_blocked|材料分析状态无法自动恢复，后续案件已暂停调度。请重试；持续出现时请反馈诊断信息。|"
              "observing");
    EXPECT_EQ(log_lines_of("orphan_recovery_job").size() - logged, 1u);
    // The blocker keeps every other job of the worker waiting.
    const std::string next = new_job();
    EXPECT_EQ(w.dispatch_cycle().value_or(-1), 0);
    EXPECT_EQ(state(next), "queued");
}

TEST_F(WorkerTest, AHeartbeatThatFailsThreeTimesIsLoggedOnceAndTheRunGoesOn) {
    const std::string id = new_job();
    const std::string guard = "block_heartbeat_" + core::sha256_hex(id).substr(0, 12);
    const DroppedAtEnd drop{guard};
    const auto logged = log_lines_of("heartbeat_refresh").size();
    bool seen = false;
    stage->on_run = [&](const JobRunContext& run) -> std::expected<bool, AnalysisWorkerError> {
        // Created from inside the run, so claiming and starting the job are not affected. From
        // here on each heartbeat of this job is refused, while other updates of its row still go
        // through.
        exec("CREATE TRIGGER " + guard + " BEFORE UPDATE OF heartbeat_at ON analysis_jobs WHEN NEW.id = '" +
             run.job.id + "' BEGIN SELECT RAISE(ABORT, 'heartbeat refused'); END");
        // Bounded wait for the heartbeat task's third failed attempt.
        for (int i = 0; i < 4000 && !seen; ++i) {
            // The line appears only after the attempts of one heartbeat are used up. 4000 looks at
            // 5 ms make at most about 20 seconds. Later failures during the wait are held back by
            // the log's throttle, so exactly one new line is expected.
            seen = log_lines_of("heartbeat_refresh").size() > logged;
            if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        exec("DROP TRIGGER " + guard);
        analysable_material(run.job.id, "起诉状.txt", "原告诉称");
        return false;
    };
    AnalysisWorker& w = make_worker();
    ASSERT_EQ(w.dispatch_cycle().value_or(-1), 1);
    w.wait_for_idle();
    ASSERT_TRUE(seen);
    const auto lines = log_lines_of("heartbeat_refresh");
    ASSERT_EQ(lines.size() - logged, 1u);
    EXPECT_NE(lines.back().find("status=failed reason_code=initial_analysis_worker_failed"), std::string::npos)
        << lines.back();
    // The run went on to its model phase.
    EXPECT_EQ(reporter->rounds.load(), 1);
    EXPECT_EQ(failure(id), "material_execution_failed|初次分析真实执行失败：reporter stand-in failed|analyzing");
}

// --- publication refusals -----------------------------------------------------------------------

TEST_F(WorkerTest, PublicationRefusesAReceiptWhoseProofsDoNotHold) {
    AnalysisWorker& w = make_worker();
    exec("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, created_at, updated_at) "
         "VALUES ('" + core::new_uuid_v4() + "', '" + space + "', 'case', '" + case_id + "', 't', '" + kT + "', '" + kT +
         "')");
    const std::string prefix = "初次分析真实执行失败：";
    struct Case {
        std::string name;
        std::function<void(const std::string& job, const ReportWriteReceipt&)> change;
        std::string error;
        int64_t ledger_rows;  // hash rows of the document afterwards
    };
    // Each row breaks one proof of an otherwise genuine receipt. The order of the checks shows in
    // the texts: a blank entry or a list of numbers also changes the coverage identity, yet the
    // complaint is about the deep reading, so the content is looked at before the hash. The
    // respaced list is valid content and fails only at the identity. The single hash row of the
    // second case is the one the test inserted.
    const std::vector<Case> cases = {
        {"a fence from before fences existed",
         [&](const std::string& id, const ReportWriteReceipt&) {
             exec_without_trigger("analysis_jobs_publication_fence_transition_guard",
                                  "UPDATE analysis_jobs SET publication_fence_state = 'legacy_unbound' WHERE id = '" +
                                      id + "'");
         },
         "自动报告收口不再具备发布资格：任务、worker、publication fence、取消或案件归档状态已变化", 0},
        {"another hash in the ledger",
         [&](const std::string&, const ReportWriteReceipt& r) {
             exec("INSERT INTO workbench_document_version_hashes (document_id, version, body_sha256, created_at) "
                  "VALUES ('" + r.workbench_document_id + "', 1, '" + std::string(64, 'e') + "', '" + kT + "')");
         },
         "自动发布 receipt 的 Workbench hash 账本冲突", 1},
        {"coverage re-serialised with other spacing",
         [&](const std::string&, const ReportWriteReceipt&) { reports->coverage.deep_item_refs_json = "[ \"unit:a\" ]"; },
         "自动发布 receipt 的材料覆盖身份已漂移", 0},
        {"a blank deep-read entry",
         [&](const std::string&, const ReportWriteReceipt&) { reports->coverage.deep_item_refs_json = "[\"  \"]"; },
         "自动发布 receipt 没有有效的受治理正文深读覆盖", 0},
        {"no deep reading",
         [&](const std::string&, const ReportWriteReceipt&) {
             reports->coverage.deep_count = 0;
             reports->coverage.deep_item_refs_json = "[]";
         },
         "自动发布 receipt 没有有效的受治理正文深读覆盖", 0},
        {"deep refs that are not a list of texts",
         [&](const std::string&, const ReportWriteReceipt&) { reports->coverage.deep_item_refs_json = "[1]"; },
         "自动发布 receipt 的深读覆盖无法解析", 0},
    };
    for (const auto& c : cases) {
        // Restored before commit_report(), which hashes this coverage into the receipt. The case's
        // change follows afterwards, so the receipt and the stored coverage differ in just the way
        // the case wants.
        reports->coverage = ReportReadCoverage{1, "[\"unit:a\"]", "[]", "[]", "[]", 10};
        const std::string id = claimed_job();
        const ReportWriteReceipt receipt = commit_report(id);
        c.change(id, receipt);
        auto published = publish_case_overview_report(w, job(id), receipt);
        ASSERT_FALSE(published) << c.name;
        EXPECT_EQ(published.error().text(), prefix + c.error) << c.name;
        // A refusal does not settle the job. It stays running, and the caller decides how it ends.
        EXPECT_EQ(state(id), "running") << c.name;
        EXPECT_EQ(scalar("SELECT count(*) FROM workbench_document_version_hashes WHERE document_id = '" +
                         receipt.workbench_document_id + "'"),
                  c.ledger_rows)
            << c.name;
    }
}

// --- the run frame ------------------------------------------------------------------------------

TEST_F(WorkerTest, TheRunFrameIsDeterministicOnlyForTheHostsMaterialIndex) {
    struct Case {
        std::string goal, provider, model;
        bool deterministic;
    };
    AnalysisWorker& w = make_worker();
    // The goal, the provider and the model must all fit for a deterministic run; the second and
    // third rows each miss one and need a credential like any other job. The first row has none
    // and its provider still counts as usable, because such a run calls no model.
    for (const auto& c : std::vector<Case>{
             {"diligence_material_index_v1", "quillmark-host", "deterministic-material-index-v1", true},
             {"diligence_material_index_v1", "quillmark-host", "deepseek-chat", false},
             {"initial_case_analysis", "quillmark-host", "deterministic-material-index-v1", false},
             {"diligence_material_index_v1", "deepseek", "deepseek-chat", false},
         }) {
        const std::string id = new_job(c.goal, "", c.provider, c.model);
        auto frame = prepare_analysis_run_frame(w, job(id));
        ASSERT_TRUE(frame) << frame.error().text();
        EXPECT_EQ(frame->deterministic, c.deterministic) << c.goal << " " << c.model;
        EXPECT_TRUE(frame->provider_usable) << c.goal << " " << c.model;
        // Only the deterministic index runs without the provider's credential.
        EXPECT_EQ(frame->credential.has_value(), !c.deterministic) << c.goal << " " << c.model;
        EXPECT_EQ(frame->binding.provider_id, c.provider);
        EXPECT_EQ(frame->binding.model_id, c.model);
    }
}

TEST_F(WorkerTest, TheRunFrameNumbersTheNextCheckpointAndRefusesANegativeContextWindow) {
    AnalysisWorker& w = make_worker();
    const std::string id = new_job();
    // Without checkpoints the next number is 1, and after three it is 4. Numbering goes on from
    // what is stored, so a job taken up again does not write over its earlier checkpoints.
    EXPECT_EQ(prepare_analysis_run_frame(w, job(id)).value().next_checkpoint_sequence, 1);
    for (int i = 0; i < 3; ++i) write_checkpoint(id);
    EXPECT_EQ(prepare_analysis_run_frame(w, job(id)).value().next_checkpoint_sequence, 4);

    // Two guards stand against this value, a trigger on the capability columns and a column check,
    // hence the last argument. The test shows that the frame checks the window itself and does not
    // rely on the schema.
    exec_without_trigger("analysis_jobs_capability_immutable_guard",
                         "UPDATE analysis_jobs SET context_window_tokens = -1 WHERE id = '" + id + "'", true);
    auto refused = prepare_analysis_run_frame(w, job(id));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "初次分析 capability 编译失败：context window 无效");
}

// --- the workbench copy of a recognised text --------------------------------------------------

// --- enrichment of diligence index cards -------------------------------------------------

// Marks each card enriched, a little slowly, and counts how many ran at once.
struct CountingCardPort final : DiligenceIndexCardPort {
    // Guards the list and both counters. The sleep lies outside the lock, so several calls can
    // overlap and `most` records the highest number at the same time; under the lock they would
    // run one by one and the limit would not be tested.
    std::mutex mu;
    std::vector<std::string> seen;
    int running = 0, most = 0;
    std::expected<std::uint64_t, AnalysisWorkerError> enrich_diligence_index_card(
        db::Pool& pool, const IndexCardToEnrich& card) override {
        {
            std::lock_guard g(mu);
            seen.push_back(card.card_id);
            most = std::max(most, ++running);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto conn = pool.acquire();
        // Setting the model version is what makes a card enriched, so the next cycle no longer
        // picks it. The number of changed rows is handed back as the result.
        auto r = conn.value()->execute(
            "UPDATE diligence_material_index SET model_version = 'diligence-index-card-v1' WHERE id = ?",
            card.card_id);
        std::lock_guard g(mu);
        --running;
        if (!r) return std::unexpected(AnalysisWorkerError::database(r.error()));
        return std::uint64_t(*r);
    }
};

// Makes index cards in the state a deterministic index leaves them: status ok and the
// deterministic model version, which marks a card as still to be enriched.
class IndexCardTest : public WorkerTest {
protected:
    // A card on the active view of a new material; answers its id.
    std::string card(const std::string& path, const std::string& updated_at, bool locked = false,
                     const std::string& extra_set = "") {
        // Space, link, view and revision are selected from the active view, so the card fits it.
        // `extra_set` is applied afterwards as an update, which lets a test put one card out of
        // the running without another insert statement.
        const std::string link = add_active_view(files / "views", files, path, "正文 " + path);
        const std::string id = "card-" + core::new_uuid_v4();
        exec("INSERT INTO diligence_material_index (id, data_space_id, case_id, document_link_id, source_view_id, "
             "source_view_revision, summary, status, created_at, updated_at, model_version, user_locked) SELECT '" +
             id + "', v.data_space_id, '" + case_id + "', v.document_link_id, v.id, v.revision, '摘要', 'ok', '" +
             updated_at + "', '" + updated_at + "', 'deterministic-material-index-v1', " + (locked ? "1" : "0") +
             " FROM source_views v WHERE v.document_link_id = '" + link + "' AND v.state = 'active'");
        if (!extra_set.empty()) exec("UPDATE diligence_material_index SET " + extra_set + " WHERE id = '" + id + "'");
        return id;
    }
};

TEST_F(IndexCardTest, TheOldestEligibleCardsAreEnrichedThirtyTwoACycleThreeAtATime) {
    std::vector<std::string> eligible;
    for (int i = 0; i < 40; ++i) {
        char at[40];
        // One second between cards gives a clear order of age; 40 cards all fall within the first
        // minute.
        std::snprintf(at, sizeof at, "2026-01-01T00:%02d:%02d+00:00", i / 60, i % 60);
        eligible.push_back(card("材料/" + std::to_string(i) + ".txt", at));
    }
    // Never selected, though older: an enrichment error, an enriched card, a
    // failed card, a card the lawyer locked.
    card("错误.txt", "2025-01-01T00:00:00+00:00", false, "enrichment_error = '[transient:1] 超时'");
    card("已补全.txt", "2025-01-01T00:00:00+00:00", false, "model_version = 'diligence-index-card-v1'");
    card("失败.txt", "2025-01-01T00:00:00+00:00", false, "status = 'failed', summary = NULL, error = '读不到'");
    card("锁定.txt", "2025-01-01T00:00:00+00:00", true);

    auto port = std::make_shared<CountingCardPort>();
    // A cycle takes at most 32 cards, so 40 eligible ones need two: 32, then 8, then 0.
    EXPECT_EQ(run_index_card_enrichment_cycle(database().pool(), port, core::system_clock_instance()), 32u);
    {
        std::vector<std::string> first(port->seen);
        // Several cards are worked on at a time and the order in which they arrive is open, so
        // both lists are sorted before they are compared. What counts is that the first cycle took
        // the 32 oldest.
        std::sort(first.begin(), first.end());
        std::vector<std::string> oldest(eligible.begin(), eligible.begin() + 32);
        std::sort(oldest.begin(), oldest.end());
        EXPECT_EQ(first, oldest);
    }
    EXPECT_LE(port->most, 3);
    EXPECT_EQ(run_index_card_enrichment_cycle(database().pool(), port, core::system_clock_instance()), 8u);
    EXPECT_EQ(run_index_card_enrichment_cycle(database().pool(), port, core::system_clock_instance()), 0u);
    EXPECT_EQ(port->seen.size(), 40u);
    // 41 and not 40, because one of the four cards that were never selected already had this model
    // version when it was inserted.
    EXPECT_EQ(scalar("SELECT count(*) FROM diligence_material_index WHERE model_version = 'diligence-index-card-v1'"),
              41);
}

TEST_F(IndexCardTest, TheWorkerRunsTheEnrichmentAtStartAndWhenWoken) {
    card("首份.txt", "2026-01-01T00:00:00+00:00");
    auto port = std::make_shared<CountingCardPort>();
    AnalysisWorkerServices s;
    s.database = std::make_shared<db::V5Database>(database());
    s.index_cards = port;
    // With both periods at an hour, only the start and an explicit wake-up can begin a cycle
    // during the test.
    s.options.index_card_period = std::chrono::hours(1);
    s.options.dispatch_period = std::chrono::hours(1);
    auto w = std::make_shared<AnalysisWorker>(std::move(s));
    ASSERT_TRUE(w->start());
    auto enriched = [&](std::size_t n, int tries = 2000) {
        for (int i = 0; i < tries; ++i) {
            {
                std::lock_guard g(port->mu);
                if (port->seen.size() >= n) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    };
    EXPECT_TRUE(enriched(1));
    card("后来.txt", "2026-01-02T00:00:00+00:00");
    // A wake-up that arrives while a cycle still runs is dropped by design;
    // one that finds the task waiting starts a cycle at once (the period is
    // an hour here).
    bool second = false;
    // Up to 100 wake-ups, each followed by 20 looks at 5 ms, which bounds the whole wait to about
    // ten seconds. Repeating does no harm: a card enriched once is not eligible again, and the
    // final count of 2 confirms it.
    for (int i = 0; i < 100 && !second; ++i) {
        w->wake_index_cards();
        second = enriched(2, 20);
    }
    EXPECT_TRUE(second);
    w->stop();
    std::lock_guard g(port->mu);
    EXPECT_EQ(port->seen.size(), 2u);
}

// --- recognition drafts ----------------------------------------------------------------------

// The recognition draft of a source view, made through the pipeline the
// worker's materialisation uses.
class RecognitionDraftTest : public WorkerTest {
protected:
    // The pool pointer and the job come from the database made by the base fixture, so both are
    // set after it. When a table test calls SetUp() again they are renewed with the rest.
    void SetUp() override {
        WorkerTest::SetUp();
        pipeline.pool = &database().pool();
        job_id = new_job();
    }
    std::string view_of(const std::string& relative_path, const std::string& body = "正文") {
        const std::string link = add_active_view(files / "views", files, relative_path, body);
        return text("SELECT id FROM source_views WHERE document_link_id = '" + link + "'");
    }
    std::expected<void, materials::InitialAnalysisError> ensure(const std::string& view, const std::string& file_name,
                                                               const std::string& body) {
        return ensure_material_workspace_document(pipeline, job(job_id), view, std::string(64, 'a'), file_name, body);
    }
    std::string workspace(const std::string& id, const std::string& updated_at = kT) {
        exec("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, created_at, updated_at) "
             "VALUES ('" + id + "', '" + space + "', 'case', '" + case_id + "', '案件', '" + kT + "', '" + updated_at +
             "')");
        return id;
    }
    // Drafts and documents are counted separately because making a draft writes both. A document
    // without its draft row would mean that a failed call had left half of its work behind.
    int64_t drafts() {
        return scalar("SELECT count(*) FROM material_workspace_documents WHERE data_space_id = '" + space + "'");
    }
    int64_t documents() {
        return scalar("SELECT count(*) FROM workbench_documents WHERE data_space_id = '" + space + "'");
    }
    std::string draft_of(const std::string& view) {
        return text("SELECT document_id FROM material_workspace_documents WHERE source_view_id = '" + view + "'");
    }
    materials::MaterialPipelineManager pipeline;
    std::string job_id;
};

TEST_F(RecognitionDraftTest, ADraftHoldsTheTextAsItsFirstVersionAndIsMadeOncePerView) {
    const std::string view = view_of("起诉状.pdf", "起诉状正文");
    // Without a live case workspace: the database kind, nothing written.
    auto none = ensure(view, "起诉状.pdf", "起诉状正文");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, materials::InitialAnalysisError::Kind::Database);
    EXPECT_TRUE(none.error().text().starts_with("初次分析数据库失败：")) << none.error().text();
    EXPECT_EQ(drafts(), 0);
    EXPECT_EQ(documents(), 0);

    const std::string ws = workspace(core::new_uuid_v4());
    auto made = ensure(view, "起诉状.pdf", "起诉状正文");
    ASSERT_TRUE(made) << made.error().text();
    const std::string draft = draft_of(view);
    // Version 1 goes with revision 2: the document is created first, and saving its first version
    // raises the revision. The audit trail below shows the same two steps. The draft has no run
    // and no session as its source, since no model wrote it.
    EXPECT_EQ(text("SELECT title || '|' || current_body || '|' || current_version || '|' || revision || '|' || "
                   "workspace_id || '|' || (archived_at IS NULL) FROM workbench_documents WHERE id = '" + draft + "'"),
              "起诉状.pdf（识别稿）|起诉状正文|1|2|" + ws + "|1");
    EXPECT_EQ(text("SELECT author_principal_id || '|' || (source_run_id IS NULL) || '|' || (source_session_id IS NULL) "
                   "FROM workbench_document_versions WHERE document_id = '" + draft + "' AND version = 1"),
              principal + "|1|1");
    EXPECT_EQ(text("SELECT analysis_job_id || '|' || source_sha256 || '|' || (created_at = updated_at) FROM "
                   "material_workspace_documents WHERE source_view_id = '" + view + "'"),
              job_id + "|" + std::string(64, 'a') + "|1");
    const std::string trail = "SELECT group_concat(action || ' ' || detail_json, ' | ') FROM (SELECT * FROM "
                              "workbench_audit_events WHERE subject_id = '" + draft + "' ORDER BY id)";
    EXPECT_EQ(text(trail), "created {} | version_saved {\"document_kind\":\"workbench_document\",\"revision\":2,\"version\":1}");

    // Later saves through the document store are the draft's.
    {
        auto txn = db::begin_immediate_transaction(database().pool());
        ASSERT_TRUE(txn);
        // The 2 is the revision the saver last saw, so the save is accepted and gives version 2 at
        // revision 3. Its audit entry names the document a material_recognition_draft, where the
        // first version was logged as a plain workbench document: the link between view and draft
        // was not there yet at that time.
        auto saved = workbench::save_workbench_document_version(
            txn->conn(), {space, draft, 2, "起诉状正文（校对）", principal, std::nullopt, std::nullopt});
        ASSERT_TRUE(saved) << saved.error().text();
        ASSERT_TRUE(txn->commit());
    }
    EXPECT_EQ(text(trail),
              "created {} | version_saved {\"document_kind\":\"workbench_document\",\"revision\":2,\"version\":1} | "
              "version_saved {\"case_facts_updated\":false,\"document_kind\":\"material_recognition_draft\","
              "\"rederive_status\":\"not_connected\",\"revision\":3,\"version\":2}");

    // A view with its draft is left alone, even once no workspace is live.
    exec("UPDATE workbench_workspaces SET archived_at = '" + std::string(kT) + "' WHERE id = '" + ws + "'");
    // Another body is passed to show that it is ignored. The existing draft, which may hold the
    // lawyer's corrections, is not overwritten, and the search for a live workspace does not
    // matter once the draft exists.
    auto again = ensure(view, "起诉状.pdf", "别的正文");
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(drafts(), 1);
    EXPECT_EQ(documents(), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM workbench_audit_events WHERE subject_id = '" + draft + "'"), 3);

    // Another view is a new key with a draft of its own; an empty text
    // still makes one.
    const std::string later = view_of("证据/借条.jpg");
    workspace(core::new_uuid_v4());
    auto empty = ensure(later, "借条.jpg", "");
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_EQ(text("SELECT title || '|' || current_body || '|' || current_version FROM workbench_documents WHERE id = '" +
                   draft_of(later) + "'"),
              "借条.jpg（识别稿）||1");
    EXPECT_EQ(drafts(), 2);
}

TEST_F(RecognitionDraftTest, TheDraftGoesToTheNewestWorkspaceAndIsWrittenByTheFirstPrincipal) {
    // Two live case workspaces: the later `updated_at` wins; with equal
    // times, the smaller id. A second principal created later writes nothing.
    const std::string later_principal = core::new_uuid_v4();
    exec("INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
         later_principal + "', '" + space + "', 'local_user', '" + core::new_uuid_v4() +
         "', '2026-06-01T00:00:00+00:00')");
    workspace(core::new_uuid_v4(), "2026-02-01T00:00:00+00:00");
    const std::string newest = workspace(core::new_uuid_v4(), "2026-03-01T00:00:00+00:00");
    const std::string first = view_of("a.txt");
    ASSERT_TRUE(ensure(first, "a.txt", "甲"));
    EXPECT_EQ(text("SELECT workspace_id FROM workbench_documents WHERE id = '" + draft_of(first) + "'"), newest);
    EXPECT_EQ(text("SELECT author_principal_id FROM workbench_document_versions WHERE document_id = '" +
                   draft_of(first) + "'"),
              principal);

    std::string low = core::new_uuid_v4(), high = core::new_uuid_v4();
    if (high < low) std::swap(low, high);
    // The workspace with the larger id is inserted first, so the smaller one cannot win by being
    // the earlier row. Both have the same updated_at, later than those above, which leaves the id
    // to decide.
    workspace(high, "2026-04-01T00:00:00+00:00");
    workspace(low, "2026-04-01T00:00:00+00:00");
    const std::string second = view_of("b.txt");
    ASSERT_TRUE(ensure(second, "b.txt", "乙"));
    EXPECT_EQ(text("SELECT workspace_id FROM workbench_documents WHERE id = '" + draft_of(second) + "'"), low);
}

TEST_F(RecognitionDraftTest, StoredIdsThatDoNotParseFailInTheirOwnKindAndWriteNothing) {
    struct Case {
        std::string name;
        std::function<void()> setup;
        std::string prefix;
    };
    const std::string bad_principal = core::new_uuid_v4();
    // Workspace and principal are read before anything is written, and each has its own kind of
    // error. The bad principal's time 0000-bad sorts before the real one, which makes it the first
    // principal; the reader does not skip it and take the next.
    const std::vector<Case> cases = {
        {"a workspace id that is no UUID",
         [&] {
             exec("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, created_at, "
                  "updated_at) VALUES ('ws-" + space + "', '" + space + "', 'case', '" + case_id + "', '案件', '" + kT +
                  "', '" + kT + "')");
         },
         "初次分析来源准备失败："},
        {"a first principal whose time does not parse",
         [&] {
             workspace(core::new_uuid_v4());
             exec("INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
                  bad_principal + "', '" + space + "', 'local_user', 'i', '0000-bad')");
         },
         "初次分析 Provider authority 失败："},
    };
    for (const auto& c : cases) {
        SetUp();
        c.setup();
        auto failed = ensure(view_of("c.txt"), "c.txt", "丙");
        ASSERT_FALSE(failed) << c.name;
        EXPECT_TRUE(failed.error().text().starts_with(c.prefix)) << c.name << ": " << failed.error().text();
        EXPECT_EQ(drafts(), 0) << c.name;
        EXPECT_EQ(documents(), 0) << c.name;
    }
    // The last case's principal is still in the database here. Reading it directly fails in the
    // same kind; once it is deleted the fixture's own principal is first again. A data space
    // without any principal is a database error and not one of authority.
    auto principal_read = load_first_execution_principal(database().pool(), space);
    ASSERT_FALSE(principal_read);
    EXPECT_EQ(principal_read.error().kind, materials::InitialAnalysisError::Kind::ProviderAuthority);
    exec("DELETE FROM execution_principals WHERE id = '" + bad_principal + "'");
    auto good = load_first_execution_principal(database().pool(), space);
    ASSERT_TRUE(good) << good.error().text();
    EXPECT_EQ(good->id, principal);
    EXPECT_EQ(good->kind, "local_user");
    auto missing = load_first_execution_principal(database().pool(), core::new_uuid_v4());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, materials::InitialAnalysisError::Kind::Database);
}

// Writes that wait for the pipeline's write lock while the test holds it.
TEST_F(RecognitionDraftTest, WhatChangesBeforeTheWriteIsSeenByIt) {
    const std::string ws = workspace(core::new_uuid_v4());
    auto wait_for = [](const std::function<bool()>& ready) {
        while (!ready()) std::this_thread::yield();
    };
    {
        // The workspace archived after the reads: the store's refusal, nothing kept.
        const std::string view = view_of("d.txt");
        // Holding the write lock stops the call between its reads and its write. A waiting count
        // of 1 says that the reads are done, so archiving the workspace now is a change the call
        // has not seen. The refusal then has to come from the store within the write, and it
        // leaves neither a draft nor a document.
        auto held = pipeline.write_lock.lock(core::CancelToken::never());
        ASSERT_TRUE(held);
        std::expected<void, materials::InitialAnalysisError> out;
        std::thread call([&] { out = ensure(view, "d.txt", "丁"); });
        wait_for([&] { return pipeline.write_lock.waiting() == 1; });
        exec("UPDATE workbench_workspaces SET archived_at = '" + std::string(kT) + "' WHERE id = '" + ws + "'");
        held->unlock();
        call.join();
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().text(), "初次分析来源准备失败：workbench 对象已归档,拒绝写入");
        EXPECT_EQ(drafts(), 0);
        EXPECT_EQ(documents(), 0);
    }
    workspace(core::new_uuid_v4());
    {
        // Two calls for one view that both passed the reads: one draft stays.
        const std::string view = view_of("e.txt");
        auto held = pipeline.write_lock.lock(core::CancelToken::never());
        ASSERT_TRUE(held);
        std::expected<void, materials::InitialAnalysisError> first, second;
        // The first call waits for the lock and the second, started only then, joins the queue of
        // the write batches. Both have found no draft by that time. After the release the first
        // writes its draft and the second fails with a database error; the count of one document
        // shows that the loser's document was not kept either.
        std::thread a([&] { first = ensure(view, "e.txt", "戊"); });
        wait_for([&] { return pipeline.write_lock.waiting() == 1; });
        std::thread b([&] { second = ensure(view, "e.txt", "戊"); });
        wait_for([&] { return pipeline.write_batches.queued() == 1; });
        held->unlock();
        a.join();
        b.join();
        ASSERT_TRUE(first) << first.error().text();
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().kind, materials::InitialAnalysisError::Kind::Database) << second.error().text();
        EXPECT_EQ(drafts(), 1);
        EXPECT_EQ(documents(), 1);
    }
}

// --- the throttled log ----------------------------------------------------------------------

TEST(AnalysisWorkerLog, RepeatsAreHeldBackForTenMinutes) {
    reset_worker_failure_log();
    core::ManualClock clock;
    const std::string label = "label_" + core::new_uuid_v4().substr(0, 8);
    // The line break is there to be cut: the log keeps only the text before it, so one failure
    // stays one line.
    const auto failure = AnalysisWorkerError::execution("first line\r\nsecond line");
    auto lines = [&] {
        std::vector<std::string> out;
        // Strips the part up to the first "] ", which differs from line to line, so the rest can
        // be compared as a whole.
        for (const auto& line : base::recent_log_lines())
            if (line.find("operation=" + label + " ") != std::string::npos) out.push_back(line.substr(line.find("] ") + 2));
        return out;
    };
    // Twenty failures at 10 second steps lie between 0 and 190 seconds. The first is written and
    // the other 19 are counted. After the loop the clock stands at 200 seconds, and 600 more put
    // the next failure past the ten minutes; it is written with repeat=19.
    for (int i = 0; i < 20; ++i) {
        log_worker_failure(label, failure, clock);
        clock.advance(std::chrono::seconds(10));
    }
    EXPECT_EQ(lines().size(), 1u);
    clock.advance(std::chrono::seconds(600));
    log_worker_failure(label, failure, clock);
    const std::string prefix = "[initial-analysis] operation=" + label + " status=failed reason_code=material_execution_failed";
    EXPECT_EQ(lines(), (std::vector<std::string>{prefix + " error=初次分析真实执行失败：first line",
                                                 prefix + " repeat=19 error=初次分析真实执行失败：first line"}));
}

}  // namespace
}  // namespace qm::analysis_worker

namespace qm::analysis_worker {
namespace {

TEST(ReportCatalogTablesTest, ReadsTheCatalogAndExclusionTables) {
    // The separator line is neither a row nor skipped. Empty display name and stance become
    // nullopt, while a lone "-" is a valid file name. Three rows are skipped: the one with seven
    // cells, the one without a file name and the exclusion row with one cell. A blank line ends
    // the table, so the row after it is not read. The exclusion table shows that CRLF line ends
    // and a missing separator are accepted.
    const std::string body =
        "# 报告\n\n### 材料目录\n\n| 文件名 | 显示名 | 归类 | 材料性质 | 立场 | 一句话说明 |\n"
        "|:---|---|---|---|---|---:|\n"
        "| 借条.pdf | 借条原件 | 证据 | 书证 | 我方 | 借款凭证 |\n"
        "| 流水.xlsx |  | 证据 | 书证 |  | 银行流水 |\n"
        "| a | b | c | d | e | f | g |\n"
        "|  | b | c | d | e | f |\n"
        "| - | x | c | d | e | f |\n"
        "\n| 不算.pdf | a | b | c | d | e |\n"
        "### 排除建议\r\n| 文件名 | 理由 |\r\n| 草稿.docx | 重复 |\r\n| 只有一格 |\r\n";
    const auto t = parse_report_catalog_tables(body);
    EXPECT_TRUE(t.has_catalog_table);
    EXPECT_TRUE(t.has_exclusion_table);
    // Of the six columns four are kept: file name, display name, category and stance. The nature
    // of the material and the one-line note are not part of the result.
    EXPECT_EQ(t.catalog_rows, (std::vector<CatalogTableRow>{
                                  {"借条.pdf", "借条原件", "证据", "我方"},
                                  {"流水.xlsx", std::nullopt, "证据", std::nullopt},
                                  {"-", "x", "c", "e"},
                              }));
    EXPECT_EQ(t.exclusion_rows, (std::vector<ExclusionSuggestionRow>{{"草稿.docx", "重复"}}));
    EXPECT_EQ(t.skipped_rows, 3u);
}

TEST(ReportCatalogTablesTest, HeadingsAndHeadersMustMatchExactly) {
    // Each body has one small deviation: the first lacks the space after ###, the second the space
    // before the last header cell. Either is enough for the table not to be recognised, and its
    // rows are then not read.
    for (const std::string body : {"###材料目录\n| 文件名 | 显示名 | 归类 | 材料性质 | 立场 | 一句话说明 |\n| a | b | c | d | e | f |",
                                   "### 材料目录\n| 文件名 | 显示名 | 归类 | 材料性质 | 立场 |一句话说明 |\n| a | b | c | d | e | f |"}) {
        const auto t = parse_report_catalog_tables(body);
        EXPECT_FALSE(t.has_catalog_table) << body;
        EXPECT_TRUE(t.catalog_rows.empty());
    }
    // Blanks around the heading line are ignored, but the text itself must match to the end: the
    // suffix （下） makes it another heading.
    EXPECT_TRUE(has_projectable_records_heading("正文\n   ## 七、可投影记录  \n"));
    EXPECT_FALSE(has_projectable_records_heading("## 七、可投影记录（下）"));
}

}  // namespace
}  // namespace qm::analysis_worker
