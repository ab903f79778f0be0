// An imported case folder run by the worker with the real recognition stage:
// text read from the files, a scan through the recognition box, the job's
// coverage refreshed from the active source views, and the model phase
// reached with every material recognised.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "case/analysis_jobs/job_controls.h"
#include "projects/analysis_worker/analysis_worker.h"
#include "workspace/case_import/case_import.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "case/extraction/extraction.h"
#include "fakes/fake_local_box.h"
#include "fs_test_support.h"
#include "case/materials/coverage_units.h"
#include "case/ocr/artifacts.h"
#include "case/ocr/gateway.h"
#include "case/ocr/production.h"
#include "case/ocr/route.h"
#include "documents/pdf/pdf_test_support.h"
#include "case/recognition/recognition.h"
#include "projects/analysis_worker/worker_test_support.h"
#include "workspace/case_import/import_test_support.h"

namespace qm::analysis_worker {
namespace {

namespace fs = std::filesystem;

// The launcher stand-in of the import tests: an installed runtime, a frozen
// model choice and a verified credential.
using FolderRuntime = case_import::testing::StandInRuntime;

class ImportedFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtime = std::make_shared<FolderRuntime>();
        if (const char* parent_db = std::getenv("QM_KILLED_RUN_DB")) {
            // The killed child: the parent's database, data space, data folder and box.
            auto opened = db::open_business_pool(db::business_connect_options(parent_db));
            ASSERT_TRUE(opened) << opened.error().text();
            database = std::make_shared<db::V5Database>(std::move(*opened));
            space = std::getenv("QM_KILLED_RUN_SPACE");
            principal = std::getenv("QM_KILLED_RUN_PRINCIPAL");
            data_root = std::getenv("QM_KILLED_RUN_DATA");
            box_url = std::getenv("QM_KILLED_RUN_BOX");
            runtime->credential_handle = std::getenv("QM_KILLED_RUN_CREDENTIAL");
        } else {
            space = core::new_uuid_v4();
            principal = core::new_uuid_v4();
            const std::string t = "'2026-01-01T00:00:00+00:00'";
            db::testing::exec_on(db::testing::shared_business_database(),
                                 "INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', " +
                                     t + ");" +
                                     "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, "
                                     "created_at) VALUES ('" + principal + "', '" + space + "', 'local_user', '" +
                                     core::new_uuid_v4() + "', " + t + ")");
            database = std::make_shared<db::V5Database>(db::testing::shared_business_database());
            data_root = data.path();
            box_url = box.url();
        }
        artifacts = std::make_unique<ocr::OcrArtifactCache>(database->pool(), data_root / "source-views");

        manager.pool = &database->pool();
        manager.data_root = data_root;
        manager.source_views_dir = data_root / "source-views";
        manager.extraction = std::make_shared<materials::GateExtractionPort>(extraction::make_extraction_gate_services());
        manager.artifacts = artifacts.get();
        links = make_case_document_link_service();
        manager.links = links.get();
        ocr::OcrEngineCalls calls = ocr::default_ocr_engine_calls();
        calls.load_settings = [this] { return settings(); };
        calls.local_gateway = [this](std::string_view endpoint, const fs::path& path, std::uint64_t budget,
                                     const ocr_engines::OcrProgressSink& progress) {
            ocr::GatewayOptions o;
            o.engine.load_settings = [this] { return settings(); };
            o.engine.keys.local_box_key = [] { return ocr_engines::KeyLookup(std::optional<std::string>()); };
            o.cache_root = data_root / "chunk-cache";
            o.second = std::chrono::milliseconds(1);
            return ocr::recognize_with_local_gateway(endpoint, path, budget, progress, o);
        };
        calls.textin = [](const fs::path&, bool, bool) -> ocr_engines::TextInOutcome {
            return ocr_engines::TextInFailure{"ocr_provider_unavailable: 测试中没有免费通道"};
        };
        auto services = std::make_shared<recognition::RecognitionServices>();
        services->manager = &manager;
        services->ocr = std::make_shared<ocr::ProductionOcrPort>(calls);
        services->load_settings = [this] { return settings(); };
        services->engine_key_ready = [](std::string_view) { return false; };
        recognition_services = services;
    }

    std::expected<settings::Settings, std::string> settings() {
        settings::Settings s;
        s.ocr_provider = "local";
        s.local_ocr_endpoint = box_url;
        return s;
    }

    // A worker over the real recognition stage, with `reporter` for its model
    // phase and a report store that holds nothing.
    std::shared_ptr<AnalysisWorker> make_worker(std::shared_ptr<CaseOverviewReporter> reporter) {
        AnalysisWorkerServices s;
        s.database = database;
        auto registry = std::make_shared<case_import::AnalysisRuntimeRegistry>();
        registry->set(runtime);
        s.runtime = registry;
        s.recognition = make_material_recognition_stage(database, recognition_services);
        s.reporter = std::move(reporter);
        s.reports = std::make_shared<testing::NoReports>();
        return std::make_shared<AnalysisWorker>(std::move(s));
    }

    // Registers the folder as a new case; its analysis job is then queued.
    using Imported = case_import::testing::ImportedCaseFolder;
    Imported import_folder(const fs::path& folder) {
        return case_import::testing::import_case_folder(database, *runtime, space, principal, folder);
    }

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
    fs::path data_root;
    std::string box_url;
    std::unique_ptr<ocr::OcrArtifactCache> artifacts;
    std::unique_ptr<materials::DocumentLinkService> links;
    materials::MaterialPipelineManager manager;
    std::shared_ptr<const recognition::RecognitionServices> recognition_services;
    qm::testing::FakeLocalBox box;
};

TEST_F(ImportedFolderTest, AQueuedJobRunsToItsModelPhaseWithEveryMaterialRecognised) {
    qm::testing::TempDir home;
    const fs::path folder = home.path() / "王五诉赵六借款纠纷";
    fs::create_directories(folder / "证据");
    std::string complaint;
    for (int i = 0; i < 8; ++i)
        complaint += (i ? "\n" : "") + std::string("原告诉称，被告向原告借款十万元，约定年底前归还本金及利息，至今未还。");
    pdf::testing::write_test_pdf(folder / "起诉状.pdf", {{595, 842, complaint}, {595, 842, complaint}});
    pdf::testing::TestPdfPage scan{595, 842, "", false, 1.0};
    pdf::testing::write_test_pdf(folder / "证据" / "借条扫描.pdf", {scan});
    qm::testing::write_file(folder / "案情摘要.txt", "原告诉称被告拖欠借款十万元，约定年底前归还。");

    std::atomic<int> wakeups{0};
    auto authority = std::make_shared<const case_import::AnalysisAuthority>(
        case_import::freeze_analysis_authority(runtime.get(), *database, space));
    auto imported = case_import::register_case_import(database, {runtime->credential_broker(), [&] { ++wakeups; }},
                                                      space, principal, {folder.string(), "civil_commercial"},
                                                      std::nullopt, authority);
    ASSERT_TRUE(imported) << imported.error().detail;
    const std::string job_id =
        case_import::derive_case_import_ids(space, imported->case_id, imported->inventory_scan_id).job_id;
    ASSERT_EQ(text("SELECT state FROM analysis_jobs WHERE id = '" + job_id + "'"), "queued");

    auto probe = std::make_shared<testing::ModelPhaseProbe>();
    auto worker = make_worker(probe);
    auto started = worker->dispatch_cycle();
    ASSERT_TRUE(started) << started.error().text();
    ASSERT_EQ(*started, 1);
    worker->wait_for_idle();

    EXPECT_EQ(probe->rounds.load(), 1) << text("SELECT message FROM analysis_job_failures WHERE analysis_job_id = '" +
                                               job_id + "'");
    // Three materials, each with an active view covered in the job (the
    // short note read in part); the scan went through the box once.
    EXPECT_EQ(probe->coverage_at_round, "案情摘要.txt=partial,证据/借条扫描.pdf=completed,起诉状.pdf=completed");
    EXPECT_EQ(box.uploads().size(), 1u);
    EXPECT_EQ(text("SELECT count(*) FROM material_workspace_documents WHERE analysis_job_id = '" + job_id + "'"), "3");
    EXPECT_EQ(text("SELECT reason_code || '|' || message FROM analysis_job_failures WHERE analysis_job_id = '" + job_id +
                   "'"),
              "material_execution_failed|初次分析真实执行失败：测试到此为止");

    // "继续分析": the lawyer's resume runs the job again; nothing is sent to the box a second time.
    analysis_jobs::AnalysisJobControlInput resume;
    resume.request_id = "req-" + core::new_uuid_v4();
    resume.data_space_id = space;
    resume.principal_id = principal;
    resume.analysis_job_id = job_id;
    resume.expected_job_revision = std::stoll(text("SELECT revision FROM analysis_jobs WHERE id = '" + job_id + "'"));
    resume.action = analysis_jobs::AnalysisJobControlAction::resume;
    auto submitted = analysis_jobs::submit_analysis_job_control_operation(database->pool(), resume);
    ASSERT_TRUE(submitted) << submitted.error().detail;
    ASSERT_TRUE(worker->dispatch_cycle());
    worker->wait_for_idle();
    EXPECT_EQ(probe->rounds.load(), 2);
    EXPECT_EQ(probe->coverage_at_round, "案情摘要.txt=partial,证据/借条扫描.pdf=completed,起诉状.pdf=completed");
    EXPECT_EQ(box.uploads().size(), 1u);
    worker->stop();
}

// A first round where the note is read while the scan still waits on the box:
// the note's row reads its recognised state from its own view's coverage
// before the stage ends, and the end of the stage gives the same coverage.
TEST_F(ImportedFolderTest, AMaterialReadBeforeTheOthersHasItsRowStateBeforeTheStageEnds) {
    qm::testing::TempDir home;
    const fs::path folder = home.path() / "周九诉吴十借款纠纷";
    fs::create_directories(folder / "证据");
    qm::testing::write_file(folder / "案情摘要.txt", "原告诉称被告拖欠借款十万元，约定年底前归还。");
    pdf::testing::TestPdfPage scan{595, 842, "", false, 1.0};
    pdf::testing::write_test_pdf(folder / "证据" / "借条扫描.pdf", {scan});

    std::mutex mu;
    std::condition_variable cv;
    bool scan_arrived = false, released = false;
    box.answer_with([&](const qm::testing::FakeLocalBox::Upload&) -> std::optional<qm::testing::FakeLocalBox::Scripted> {
        std::unique_lock lk(mu);
        scan_arrived = true;
        cv.notify_all();
        cv.wait(lk, [&] { return released; });
        return std::nullopt;
    });
    auto release = [&] {
        std::lock_guard lk(mu);
        released = true;
        cv.notify_all();
    };
    // The box is let go on every way out of the test.
    struct Release {
        std::function<void()> let_go;
        ~Release() { let_go(); }
    } release_at_end{release};

    const auto imported = import_folder(folder);
    auto probe = std::make_shared<testing::ModelPhaseProbe>();
    auto worker = make_worker(probe);
    ASSERT_TRUE(worker->dispatch_cycle());
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return scan_arrived; })) << "the scan never reached the box";
    }
    // The state the materials list reads: the job's item under the material's active view.
    auto row_state = [&](const std::string& path) {
        return text("SELECT c.state FROM coverage_items c JOIN source_views v ON v.id = c.source_view_id AND "
                    "v.state = 'active' JOIN source_view_source_bindings b ON b.source_view_id = v.id WHERE "
                    "c.analysis_job_id = '" + imported.job_id + "' AND c.coverage_kind = 'source_view' AND "
                    "b.relative_path = '" + path + "'");
    };
    std::string note;
    for (int i = 0; i < 6000 && (note = row_state("案情摘要.txt")).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(note, "partial");
    // Still inside the stage: the scan has no view yet, its prelink item
    // waits, and the note's prelink item has given way to its view's.
    EXPECT_EQ(row_state("证据/借条扫描.pdf"), "");
    EXPECT_EQ(text("SELECT state FROM coverage_items WHERE analysis_job_id = '" + imported.job_id +
                   "' AND unit_ref = '" + materials::prelink_unit_ref("证据/借条扫描.pdf") + "'"),
              "pending");
    EXPECT_EQ(text("SELECT count(*) FROM coverage_items WHERE analysis_job_id = '" + imported.job_id +
                   "' AND unit_ref = '" + materials::prelink_unit_ref("案情摘要.txt") + "'"),
              "0");
    EXPECT_EQ(probe->rounds.load(), 0);
    release();
    worker->wait_for_idle();
    worker->stop();
    EXPECT_EQ(probe->rounds.load(), 1);
    EXPECT_EQ(probe->coverage_at_round, "案情摘要.txt=partial,证据/借条扫描.pdf=completed");
    EXPECT_EQ(text("SELECT count(*) FROM coverage_items WHERE analysis_job_id = '" + imported.job_id +
                   "' AND source_view_id IS NULL"),
              "0");
}

TEST_F(ImportedFolderTest, NamedPipesAmongTheMaterialsStayUnreadableAndTheJobStillReachesItsModelPhase) {
    qm::testing::TempDir home;
    const fs::path folder = home.path() / "钱七诉孙八借款纠纷";
    fs::create_directories(folder / "证据");
    std::string complaint;
    for (int i = 0; i < 8; ++i)
        complaint += (i ? "\n" : "") + std::string("原告诉称，被告向原告借款十万元，约定年底前归还本金及利息，至今未还。");
    pdf::testing::write_test_pdf(folder / "起诉状.pdf", {{595, 842, complaint}});
    std::vector<fs::path> pipes = {folder / "证据" / "录音.txt", folder / "证据" / "借条.pdf"};
    for (const auto& p : pipes) ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
    qm::testing::FifoHangGuard guard(pipes);

    const auto imported = import_folder(folder);
    ASSERT_EQ(text("SELECT state FROM analysis_jobs WHERE id = '" + imported.job_id + "'"), "queued");

    auto probe = std::make_shared<testing::ModelPhaseProbe>();
    auto worker = make_worker(probe);
    ASSERT_TRUE(worker->dispatch_cycle());
    worker->wait_for_idle();
    worker->stop();
    guard.finish();
    EXPECT_FALSE(guard.hung()) << "the import or the job waited on a pipe";
    EXPECT_EQ(probe->rounds.load(), 1);
    EXPECT_EQ(probe->coverage_at_round, "起诉状.pdf=completed");
    EXPECT_EQ(box.uploads().size(), 0u);
    EXPECT_EQ(text("SELECT group_concat(display_relative_path || ':' || access_state || ':' || reason_code, ' ') FROM "
                   "(SELECT * FROM material_inventory_items WHERE scan_id = '" + imported.scan_id +
                   "' AND handling_state = 'observation_failed' ORDER BY display_relative_path)"),
              "证据/借条.pdf:read_failed:source_read_failed 证据/录音.txt:read_failed:source_read_failed");
}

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
    auto imported = case_import::register_case_import(database, {runtime->credential_broker(), [] {}}, space,
                                                      principal, {folder.string(), "civil_commercial"}, std::nullopt,
                                                      authority);
    ASSERT_TRUE(imported) << imported.error().detail;
    const std::string job_id =
        case_import::derive_case_import_ids(space, imported->case_id, imported->inventory_scan_id).job_id;

    auto probe = std::make_shared<testing::ModelPhaseProbe>();
    auto worker = make_worker(probe);
    ASSERT_EQ(worker->dispatch_cycle().value_or(-1), 1);
    worker->wait_for_idle();
    ASSERT_EQ(probe->rounds.load(), 1);
    const std::string scan_ref = materials::prelink_unit_ref("证据/送货单扫描.pdf");
    const std::string item_sql = "SELECT state || '|' || coalesce(reason_code, '') FROM coverage_items WHERE "
                                 "analysis_job_id = '" + job_id + "' AND unit_ref = '" + scan_ref + "'";
    const std::string failed = text(item_sql);
    ASSERT_TRUE(failed.starts_with("failed|ocr_")) << failed;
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
    retry.reason_code = failed.substr(failed.find('|') + 1);
    auto submitted = analysis_jobs::submit_analysis_job_control_operation(database->pool(), retry);
    ASSERT_TRUE(submitted) << submitted.error().detail;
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
    EXPECT_NE(probe->coverage_at_round.find("起诉状.pdf=completed"), std::string::npos) << probe->coverage_at_round;
    worker->stop();
}

// --- killed mid-recognition, then resumed ---------------------------------------------------

// A text PDF, a short note and two scans of different page sizes (so the box
// can tell their uploads apart).
void write_two_scan_folder(const fs::path& folder) {
    fs::create_directories(folder / "证据");
    std::string complaint;
    for (int i = 0; i < 8; ++i)
        complaint += (i ? "\n" : "") + std::string("原告诉称，被告向原告借款十万元，约定年底前归还本金及利息，至今未还。");
    pdf::testing::write_test_pdf(folder / "起诉状.pdf", {{595, 842, complaint}});
    pdf::testing::write_test_pdf(folder / "证据" / "借条扫描.pdf", {{595, 842, "", false, 1.0}});
    pdf::testing::write_test_pdf(folder / "证据" / "收条扫描.pdf", {{420, 595, "", false, 1.0}});
    qm::testing::write_file(folder / "案情摘要.txt", "原告诉称被告拖欠借款十万元，约定年底前归还。");
}

std::string read_whole_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The hash of the file an upload carried.
std::string uploaded_file(const qm::testing::FakeLocalBox::Upload& u) {
    for (const auto& f : u.body.form)
        if (f.filename) return core::sha256_hex(f.value);
    return core::sha256_hex(u.body.kept);
}

// Starts this test program again running only `filter`, with `env` set.
pid_t spawn_child(const std::string& filter, const std::vector<std::pair<std::string, std::string>>& env) {
    const pid_t child = ::fork();
    if (child == 0) {
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        const std::string arg = "--gtest_filter=" + filter;
        ::execl("/proc/self/exe", "imported-folder-child", arg.c_str(), nullptr);
        ::_exit(127);
    }
    return child;
}

class KilledRunTest : public ImportedFolderTest {
protected:
    // Every active source view by the material's path: quality, revision,
    // the hash of the file it was made from, the hash of its text and the text.
    std::string active_views() {
        auto conn = database->acquire();
        auto st = conn.value()->prepare_uncached(
            "SELECT b.relative_path, v.quality_state, v.revision, coalesce(w.source_sha256, ''), v.markdown_ref "
            "FROM source_views v JOIN source_view_source_bindings b ON b.source_view_id = v.id "
            "LEFT JOIN material_workspace_documents w ON w.source_view_id = v.id "
            "WHERE v.state = 'active' ORDER BY b.relative_path");
        EXPECT_TRUE(st);
        std::string out;
        while (st && st->step().value_or(false)) {
            const std::string body = read_whole_file(data_root / "source-views" / st->column_text(4));
            out += st->column_text(0) + "|" + st->column_text(1) + "|" + st->column_text(2) + "|" +
                   st->column_text(3) + "|" + core::sha256_hex(body) + "|" + body + "\n";
        }
        return out;
    }
};

// The reference of the kill test: the same folder run once without interruption
// in a database of its own, its views written where the parent asks.
TEST_F(KilledRunTest, UninterruptedRunChild) {
    const char* out = std::getenv("QM_UNINTERRUPTED_VIEWS");
    if (!out) GTEST_SKIP() << "started only by the kill test";
    const Imported ids = import_folder(std::getenv("QM_UNINTERRUPTED_FOLDER"));
    auto probe = std::make_shared<testing::ModelPhaseProbe>();
    auto worker = make_worker(probe);
    ASSERT_EQ(worker->dispatch_cycle().value_or(-1), 1);
    worker->wait_for_idle();
    ASSERT_EQ(probe->rounds.load(), 1);
    ASSERT_EQ(box.uploads().size(), 2u);
    qm::testing::write_file(out, active_views());
    worker->stop();
}

// The killed process: a worker with the real recognition stage on the parent's
// database and box, running until the parent kills it.
TEST_F(KilledRunTest, KilledWorkerChild) {
    if (!std::getenv("QM_KILLED_RUN_DB")) GTEST_SKIP() << "started only by the kill test";
    auto worker = make_worker(std::make_shared<testing::ModelPhaseProbe>());
    ASSERT_TRUE(worker->start());
    std::this_thread::sleep_for(std::chrono::hours(1));
}

TEST_F(KilledRunTest, AJobKilledMidRecognitionResumesWithoutNewOcrAndGivesTheUninterruptedViews) {
    // The same bytes twice: the folder the killed run imports, and its copy run
    // without interruption in a database of its own.
    qm::testing::TempDir home, scratch;
    const fs::path folder = home.path() / "王五诉赵六借款纠纷";
    write_two_scan_folder(folder);
    const fs::path copy = scratch.path() / folder.filename();
    fs::copy(folder, copy, fs::copy_options::recursive);
    const fs::path reference_file = scratch.path() / "uninterrupted.txt";
    {
        const pid_t reference = spawn_child(
            "KilledRunTest.UninterruptedRunChild",
            {{"QM_UNINTERRUPTED_VIEWS", reference_file.string()}, {"QM_UNINTERRUPTED_FOLDER", copy.string()}});
        ASSERT_NE(reference, -1);
        int status = 0;
        ::waitpid(reference, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const std::string uninterrupted = read_whole_file(reference_file);
    ASSERT_NE(uninterrupted.find("证据/收条扫描.pdf|"), std::string::npos) << uninterrupted;

    const Imported ids = import_folder(folder);
    ASSERT_FALSE(ids.job_id.empty());

    // The first scan is answered at once; the second is still being read by
    // the box when the process is killed.
    const std::string answer = R"({"text":"--- 第 1 页 ---\n\n识别结果","pages":1,"failed_pages":[]})";
    box.script({200, answer});
    box.script({200, answer, "", std::chrono::milliseconds(3000)});
    const std::string db_path = text("SELECT file FROM pragma_database_list WHERE name = 'main'");
    const pid_t child = spawn_child("KilledRunTest.KilledWorkerChild",
                                    {{"QM_KILLED_RUN_DB", db_path},
                                     {"QM_KILLED_RUN_SPACE", space},
                                     {"QM_KILLED_RUN_PRINCIPAL", principal},
                                     {"QM_KILLED_RUN_DATA", data_root.string()},
                                     {"QM_KILLED_RUN_BOX", box_url},
                                     {"QM_KILLED_RUN_CREDENTIAL", runtime->credential_handle},
                                     {"QM_TEST_HOME", scratch.path().string()}});  // what it leaves goes with ours
    ASSERT_NE(child, -1);
    bool mid_job = false;
    for (int i = 0; i < 3000 && !mid_job; ++i) {
        mid_job = box.uploads().size() == 2 &&
                  text("SELECT count(*) FROM ocr_artifacts WHERE data_space_id = '" + space + "'") == "1";
        if (!mid_job) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The answered scan gets its view and its editable copy while the other
    // one is still in the box.
    const auto copy_of = [&](const std::string& sha) {
        return text("SELECT document_id FROM material_workspace_documents WHERE analysis_job_id = '" + ids.job_id +
                    "' AND source_sha256 = '" + sha + "'");
    };
    std::string copy_id;
    for (int i = 0; i < 250 && mid_job && copy_id.empty(); ++i) {
        copy_id = copy_of(uploaded_file(box.uploads()[0]));
        if (copy_id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(mid_job) << box.uploads().size();
    ASSERT_TRUE(WIFSIGNALED(status));
    const auto before = box.uploads();
    ASSERT_EQ(before.size(), 2u);
    const std::string recognised_scan = uploaded_file(before[0]), interrupted_scan = uploaded_file(before[1]);
    ASSERT_NE(recognised_scan, interrupted_scan) << "the two scans must differ";
    // The process may die between a view's commit and its copy's: the
    // answered scan is left with its view, without its copy and with its
    // coverage not yet recorded.
    ASSERT_FALSE(copy_id.empty());
    const std::string answered_path =
        text("SELECT b.relative_path FROM material_workspace_documents m JOIN source_view_source_bindings b ON "
             "b.source_view_id = m.source_view_id WHERE m.document_id = '" + copy_id + "'");
    db::testing::exec_unguarded(*database, "coverage_items",
                                "UPDATE coverage_items SET state = 'pending', reason_code = NULL WHERE "
                                "analysis_job_id = '" + ids.job_id + "' AND coverage_kind = 'source_view' AND "
                                "unit_ref = '" + materials::prelink_unit_ref(answered_path) + "'");
    for (const auto& [table, where] : std::vector<std::pair<std::string, std::string>>{
             {"material_workspace_documents", "document_id"},
             {"workbench_audit_events", "subject_id"},
             {"workbench_document_versions", "document_id"},
             {"workbench_documents", "id"}})
        db::testing::exec_unguarded(*database, table, "DELETE FROM " + table + " WHERE " + where + " = '" + copy_id + "'");
    ASSERT_TRUE(copy_of(recognised_scan).empty());
    ASSERT_EQ(text("SELECT state FROM analysis_jobs WHERE id = '" + ids.job_id + "'"), "running");

    // Started again: the orphan is failed.
    auto probe = std::make_shared<testing::ModelPhaseProbe>();
    auto worker = make_worker(probe);
    ASSERT_TRUE(worker->start());
    const auto wait_for = [](const std::function<bool()>& done) {
        for (int i = 0; i < 3000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    ASSERT_TRUE(wait_for([&] { return text("SELECT state FROM analysis_jobs WHERE id = '" + ids.job_id + "'") == "failed"; }));
    EXPECT_EQ(text("SELECT reason_code || '|' || message FROM analysis_job_failures WHERE analysis_job_id = '" +
                   ids.job_id + "' ORDER BY created_at DESC LIMIT 1"),
              "worker_restart_interrupted|上次初次分析进程已中断，请重试。");

    // 继续分析, through its command.
    commands::CommandTable table;
    case_import::register_case_import_commands(table);
    commands::ManagedState state;
    auto services = std::make_shared<case_import::CaseImportServices>();
    services->database = database;
    services->runtime = std::make_shared<case_import::AnalysisRuntimeRegistry>();
    services->runtime->set(runtime);
    state.manage(services);
    core::Json request = core::Json::object();
    request["requestId"] = "req-" + core::new_uuid_v4();
    request["caseFileId"] = ids.case_id;
    request["analysisJobId"] = ids.job_id;
    request["expectedJobRevision"] =
        std::stoll(text("SELECT revision FROM analysis_jobs WHERE id = '" + ids.job_id + "'"));
    core::Json args = core::Json::object();
    args["request"] = request;
    auto resumed = commands::call_command(
        table, state, commands::CommandRequest{"resume_material_analysis_job_v5", commands::CommandPayload::json(args), {}});
    ASSERT_TRUE(resumed.ok()) << resumed.body();

    // The worker's next cycle (brought forward here) applies the resume and
    // runs the job to its model phase.
    worker->wake();
    ASSERT_TRUE(wait_for([&] { return probe->rounds.load() > 0; }));
    worker->wait_for_idle();
    // The resume is marked applied by the control step once its dispatch has
    // returned, which may come after the round it scheduled.
    const auto control_state = [&] {
        return text("SELECT state FROM analysis_job_control_operations WHERE analysis_job_id = '" + ids.job_id + "'");
    };
    EXPECT_TRUE(wait_for([&] { return control_state() == "applied"; })) << control_state();
    EXPECT_EQ(probe->rounds.load(), 1) << text("SELECT group_concat(reason_code || ':' || message, '; ') FROM "
                                               "analysis_job_failures WHERE analysis_job_id = '" + ids.job_id + "'");
    EXPECT_EQ(probe->coverage_at_round,
              "案情摘要.txt=partial,证据/借条扫描.pdf=completed,证据/收条扫描.pdf=completed,起诉状.pdf=completed");
    // Only the scan whose answer the killed process never had went to the box again.
    const auto after = box.uploads();
    std::vector<std::string> resent;
    for (std::size_t i = before.size(); i < after.size(); ++i) resent.push_back(uploaded_file(after[i]));
    EXPECT_EQ(resent, std::vector<std::string>{interrupted_scan});
    EXPECT_EQ(active_views(), uninterrupted);
    EXPECT_EQ(text("SELECT count(*) FROM workbench_documents d JOIN material_workspace_documents m ON m.document_id = "
                   "d.id WHERE m.source_sha256 = '" + recognised_scan + "' AND d.current_body LIKE '%识别结果%'"),
              "1");
    worker->stop();
}

}  // namespace
}  // namespace qm::analysis_worker
