// An imported case folder run by the worker with the real recognition stage:
// text read from the files, a scan through the recognition box, the job's
// coverage refreshed from the active source views, and the model phase
// reached with every material recognised.
#include <gtest/gtest.h>

#include <atomic>

#include "analysis_jobs/job_controls.h"
#include "analysis_worker/analysis_worker.h"
#include "case_import/case_import.h"
#include "core/ids.h"
#include "db/business_db_test_support.h"
#include "extraction/extraction.h"
#include "fakes/fake_local_box.h"
#include "fs_test_support.h"
#include "materials/coverage_units.h"
#include "ocr/ocr.h"
#include "pdf/pdf_test_support.h"
#include "recognition/recognition.h"
#include "analysis_worker/worker_test_support.h"
#include "case_import/import_test_support.h"

namespace qm::analysis_worker {
namespace {

namespace fs = std::filesystem;

// The launcher stand-in of the import tests: an installed runtime, a frozen
// model choice and a verified credential.
using FolderRuntime = case_import::testing::StandInRuntime;

// Wires the production recognition pipeline to a temporary data directory and a fake box, leaving
// the tests to supply a folder and drive the worker. The services hold raw pointers and lambdas
// that capture the fixture, so a worker must be idle and stopped before the fixture goes away.
class ImportedFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The business database is shared between tests, so fresh ids keep each test's rows apart
        // from those of the others.
        space = core::new_uuid_v4();
        principal = core::new_uuid_v4();
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        // The space goes in first because the principal's row refers to it.
        db::testing::exec_on(db::testing::shared_business_database(),
                             "INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', " + t +
                                 ");" +
                                 "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, "
                                 "created_at) VALUES ('" + principal + "', '" + space + "', 'local_user', '" +
                                 core::new_uuid_v4() + "', " + t + ")");
        database = std::make_shared<db::V5Database>(db::testing::shared_business_database());
        runtime = std::make_shared<FolderRuntime>();

        // The manager receives plain pointers to the pool, the artifact cache and the link
        // service. The fixture owns all three, and replacing one of them after this point would
        // leave the manager pointing at the old object.
        manager.pool = &database->pool();
        manager.data_root = data.path();
        manager.source_views_dir = data.path() / "source-views";
        manager.extraction = std::make_shared<materials::GateExtractionPort>(extraction::make_extraction_gate_services());
        manager.artifacts = &artifacts;
        links = make_case_document_link_service();
        manager.links = links.get();
        // Starts from the production calls and replaces just three of them, so the engine
        // selection and result handling under test remain the real ones.
        ocr::OcrEngineCalls calls = ocr::default_ocr_engine_calls();
        calls.load_settings = [this] { return settings(); };
        // The real gateway client still runs; what changes is its surroundings. Its cache lies in
        // this test's own directory, so a chunk recognised by another test cannot spare an upload
        // and upset the upload counts, and its `second` is cut to one millisecond to keep the test
        // quick.
        calls.local_gateway = [this](std::string_view endpoint, const fs::path& path, std::uint64_t budget,
                                     const ocr_engines::OcrProgressSink& progress) {
            ocr::GatewayOptions o;
            o.engine.load_settings = [this] { return settings(); };
            o.engine.keys.local_box_key = [] { return ocr_engines::KeyLookup(std::optional<std::string>()); };
            o.cache_root = data.path() / "chunk-cache";
            o.second = std::chrono::milliseconds(1);
            return ocr::recognize_with_local_gateway(endpoint, path, budget, progress, o);
        };
        // This channel fails at once, so a scan can only be recognised through the fake box, and
        // the test does not depend on an outside service.
        calls.textin = [](const fs::path&, bool, bool) -> ocr_engines::TextInOutcome {
            return ocr_engines::TextInFailure{"ocr_provider_unavailable: 测试中没有免费通道"};
        };
        auto services = std::make_shared<recognition::RecognitionServices>();
        services->manager = &manager;
        services->ocr = std::make_shared<ocr::ProductionOcrPort>(calls);
        // The port, the gateway and these services all read the same settings(), so they agree on
        // the provider and the box address.
        services->load_settings = [this] { return settings(); };
        services->engine_key_ready = [](std::string_view) { return false; };
        // Stored as a pointer to const only once it is filled in; the worker's stage receives it
        // from here.
        recognition_services = services;
    }

    std::expected<settings::Settings, std::string> settings() {
        settings::Settings s;
        s.ocr_provider = "local";
        s.local_ocr_endpoint = box.url();
        return s;
    }

    // Returns the first column of the first row. No row, a NULL and a failed step all give an
    // empty string, so a test should expect a value that is not empty, as with count(*), which
    // gives "0" when nothing matches.
    std::string text(const std::string& sql) {
        auto conn = database->acquire();
        auto st = conn.value()->prepare_uncached(sql);
        EXPECT_TRUE(st) << sql;
        auto step = st->step();
        return step && *step && !st->column_is_null(0) ? st->column_text(0) : "";
    }

    std::string space, principal;
    std::shared_ptr<db::V5Database> database;
    std::shared_ptr<FolderRuntime> runtime;
    qm::testing::TempDir data;
    // Member initialisers run before SetUp, when `database` is still null, which is why the pool
    // is taken from the shared database directly. `data` has to be declared above this line
    // because its path is used here, and the directory must match the manager's source_views_dir.
    ocr::OcrArtifactCache artifacts{db::testing::shared_business_database().pool(), data.path() / "source-views"};
    std::unique_ptr<materials::DocumentLinkService> links;
    // Declared after the database, cache and link service it points to, so it is destroyed before
    // them.
    materials::MaterialPipelineManager manager;
    std::shared_ptr<const recognition::RecognitionServices> recognition_services;
    qm::testing::FakeLocalBox box;
};

// Follows one job through two runs: the first recognises three kinds of material and reaches the
// model phase, the second must reach it again from the stored results without another upload.
TEST_F(ImportedFolderTest, AQueuedJobRunsToItsModelPhaseWithEveryMaterialRecognised) {
    qm::testing::TempDir home;
    const fs::path folder = home.path() / "王五诉赵六借款纠纷";
    fs::create_directories(folder / "证据");
    // Eight lines of real text on each page let the PDF be read from its own text. The upload
    // count of one further down depends on this, since a page without usable text would need the
    // box as well.
    std::string complaint;
    for (int i = 0; i < 8; ++i)
        complaint += (i ? "\n" : "") + std::string("原告诉称，被告向原告借款十万元，约定年底前归还本金及利息，至今未还。");
    pdf::testing::write_test_pdf(folder / "起诉状.pdf", {{595, 842, complaint}, {595, 842, complaint}});
    // The page has an empty text, so there is nothing to extract and recognition has to go through
    // the box.
    pdf::testing::TestPdfPage scan{595, 842, "", false, 1.0};
    pdf::testing::write_test_pdf(folder / "证据" / "借条扫描.pdf", {scan});
    qm::testing::write_file(folder / "案情摘要.txt", "原告诉称被告拖欠借款十万元，约定年底前归还。");

    std::atomic<int> wakeups{0};
    // Frozen from the same runtime that the worker's registry is given below, so the import and
    // the run work from one model choice.
    auto authority = std::make_shared<const case_import::AnalysisAuthority>(
        case_import::freeze_analysis_authority(runtime.get(), *database, space));
    auto imported = case_import::register_case_import(database, {runtime->credential_broker(), [&] { ++wakeups; }},
                                                      space, principal, {folder.string(), "civil_commercial"},
                                                      std::nullopt, authority);
    ASSERT_TRUE(imported) << imported.error().detail;
    // The job id is not taken from the import's result but derived again from the space, case and
    // scan ids; the query below proves that the derived id names a stored job.
    const std::string job_id =
        case_import::derive_case_import_ids(space, imported->case_id, imported->inventory_scan_id).job_id;
    ASSERT_EQ(text("SELECT state FROM analysis_jobs WHERE id = '" + job_id + "'"), "queued");

    // Takes the place of the reporter: it counts how often the model phase is reached and keeps
    // the coverage seen at that moment, which lets the test check recognition without a model.
    auto probe = std::make_shared<testing::ModelPhaseProbe>();
    AnalysisWorkerServices s;
    s.database = database;
    auto registry = std::make_shared<case_import::AnalysisRuntimeRegistry>();
    registry->set(runtime);
    s.runtime = registry;
    s.recognition = make_material_recognition_stage(database, recognition_services);
    s.reporter = probe;
    s.reports = std::make_shared<testing::NoReports>();
    auto worker = std::make_shared<AnalysisWorker>(std::move(s));
    auto started = worker->dispatch_cycle();
    ASSERT_TRUE(started) << started.error().text();
    // Exactly one job must start. A larger number would mean that a job other than this one was
    // picked up from the shared database.
    ASSERT_EQ(*started, 1);
    // The job runs on after dispatch_cycle() returns, so the probe, the box and the tables may be
    // checked only once the worker is idle.
    worker->wait_for_idle();

    EXPECT_EQ(probe->rounds.load(), 1) << text("SELECT message FROM analysis_job_failures WHERE analysis_job_id = '" +
                                               job_id + "'");
    // Three materials, each with an active view covered in the job (the
    // short note read in part); the scan went through the box once.
    EXPECT_EQ(probe->coverage_at_round, "案情摘要.txt=partial,证据/借条扫描.pdf=completed,起诉状.pdf=completed");
    EXPECT_EQ(box.uploads().size(), 1u);
    EXPECT_EQ(text("SELECT count(*) FROM material_workspace_documents WHERE analysis_job_id = '" + job_id + "'"), "3");
    // A failed job is the expected end here: the code and message show that it stopped in the
    // model phase and not in an earlier stage.
    EXPECT_EQ(text("SELECT reason_code || '|' || message FROM analysis_job_failures WHERE analysis_job_id = '" + job_id +
                   "'"),
              "material_execution_failed|初次分析真实执行失败：测试到此为止");

    // "继续分析": the lawyer's resume runs the job again; nothing is sent to the box a second time.
    analysis_jobs::AnalysisJobControlInput resume;
    resume.request_id = "req-" + core::new_uuid_v4();
    resume.data_space_id = space;
    resume.principal_id = principal;
    resume.analysis_job_id = job_id;
    // Read after the worker went idle, so it is the revision the finished run left behind and not
    // one from the time of the import.
    resume.expected_job_revision = std::stoll(text("SELECT revision FROM analysis_jobs WHERE id = '" + job_id + "'"));
    resume.action = analysis_jobs::AnalysisJobControlAction::resume;
    auto submitted = analysis_jobs::submit_analysis_job_control_operation(database->pool(), resume);
    ASSERT_TRUE(submitted) << submitted.error().detail;
    ASSERT_TRUE(worker->dispatch_cycle());
    worker->wait_for_idle();
    // The probe counts over both runs, so 2 means exactly one further round.
    EXPECT_EQ(probe->rounds.load(), 2);
    EXPECT_EQ(probe->coverage_at_round, "案情摘要.txt=partial,证据/借条扫描.pdf=completed,起诉状.pdf=completed");
    EXPECT_EQ(box.uploads().size(), 1u);
    worker->stop();
}

// Checks that a failed material does not hold up the rest of the job, and that a retry limited to
// that material sends nothing else to the box yet gives the model phase the complete coverage.
TEST_F(ImportedFolderTest, ARetryOfTheFailedScanRecognisesItAloneAndRunsTheModelAgain) {
    qm::testing::TempDir home;
    const fs::path folder = home.path() / "孙七诉周八买卖合同纠纷";
    fs::create_directories(folder / "证据");
    std::string complaint;
    for (int i = 0; i < 8; ++i)
        complaint += (i ? "\n" : "") + std::string("原告诉称，被告购买货物后未付货款三万元，经催告仍未支付。");
    pdf::testing::write_test_pdf(folder / "起诉状.pdf", {{595, 842, complaint}});
    pdf::testing::TestPdfPage scan{595, 842, "", false, 1.0};
    pdf::testing::write_test_pdf(folder / "证据" / "送货单扫描.pdf", {scan});
    // The box is busy when the scan first reaches it.
    box.script({503, R"({"error":"busy"})"});

    auto authority = std::make_shared<const case_import::AnalysisAuthority>(
        case_import::freeze_analysis_authority(runtime.get(), *database, space));
    // The wake-up callback does nothing because the test calls dispatch_cycle() itself.
    auto imported = case_import::register_case_import(database, {runtime->credential_broker(), [] {}}, space,
                                                      principal, {folder.string(), "civil_commercial"}, std::nullopt,
                                                      authority);
    ASSERT_TRUE(imported) << imported.error().detail;
    const std::string job_id =
        case_import::derive_case_import_ids(space, imported->case_id, imported->inventory_scan_id).job_id;

    auto probe = std::make_shared<testing::ModelPhaseProbe>();
    AnalysisWorkerServices s;
    s.database = database;
    auto registry = std::make_shared<case_import::AnalysisRuntimeRegistry>();
    registry->set(runtime);
    s.runtime = registry;
    s.recognition = make_material_recognition_stage(database, recognition_services);
    s.reporter = probe;
    s.reports = std::make_shared<testing::NoReports>();
    auto worker = std::make_shared<AnalysisWorker>(std::move(s));
    // An error from the dispatch becomes -1 and fails the comparison, instead of being read as a
    // count.
    ASSERT_EQ(worker->dispatch_cycle().value_or(-1), 1);
    worker->wait_for_idle();
    // The model phase was reached although the scan had failed.
    ASSERT_EQ(probe->rounds.load(), 1);
    // A scan that was never recognised has no source view to identify it, so its coverage item is
    // found by a reference derived from its path relative to the case folder.
    const std::string scan_ref = materials::prelink_unit_ref("证据/送货单扫描.pdf");
    // In SQL, joining NULL to a string gives NULL, which text() would return as empty; coalesce
    // keeps the state visible when there is no reason.
    const std::string item_sql = "SELECT state || '|' || coalesce(reason_code, '') FROM coverage_items WHERE "
                                 "analysis_job_id = '" + job_id + "' AND unit_ref = '" + scan_ref + "'";
    const std::string failed = text(item_sql);
    // Only the "ocr_" prefix is fixed, leaving the exact reason to the gateway.
    ASSERT_TRUE(failed.starts_with("failed|ocr_")) << failed;
    // The first run may have tried the box more than once, so the retry is measured as a
    // difference from this count.
    const std::size_t uploads_before = box.uploads().size();

    // The box is back; the lawyer retries the failed scan.
    analysis_jobs::AnalysisJobControlInput retry;
    retry.request_id = "req-" + core::new_uuid_v4();
    retry.data_space_id = space;
    retry.principal_id = principal;
    retry.analysis_job_id = job_id;
    retry.expected_job_revision = std::stoll(text("SELECT revision FROM analysis_jobs WHERE id = '" + job_id + "'"));
    retry.action = analysis_jobs::AnalysisJobControlAction::retry_failures;
    retry.unit_refs = {scan_ref};
    // The retry names the reason that was actually stored. In "failed|ocr_..." the bar is at index
    // 6, so the text from index 7 on is the code.
    retry.reason_code = failed.substr(failed.find('|') + 1);
    auto submitted = analysis_jobs::submit_analysis_job_control_operation(database->pool(), retry);
    ASSERT_TRUE(submitted) << submitted.error().detail;
    // This shows only that the cycle itself succeeded; that the job really ran again is proved by
    // the second round checked below.
    ASSERT_TRUE(worker->dispatch_cycle());
    worker->wait_for_idle();

    // The scan now has its view; the refresh replaced its failed item by the view's.
    EXPECT_EQ(text("SELECT count(*) FROM coverage_items WHERE analysis_job_id = '" + job_id +
                   "' AND state = 'failed'"),
              "0");
    EXPECT_EQ(box.uploads().size(), uploads_before + 1);  // only the scan went to the box again
    EXPECT_EQ(probe->rounds.load(), 2);
    EXPECT_NE(probe->coverage_at_round.find("证据/送货单扫描.pdf=completed"), std::string::npos)
        << probe->coverage_at_round;
    // The complaint was not part of the retry, so its completed state must have survived the
    // coverage refresh.
    EXPECT_NE(probe->coverage_at_round.find("起诉状.pdf=completed"), std::string::npos) << probe->coverage_at_round;
    worker->stop();
}

}  // namespace
}  // namespace qm::analysis_worker
