// A due-diligence project's data room indexed by the worker with the real
// recognition stage: one rule-based card per material read, the project's
// summary line, the list of materials that could not be read, and the
// lawyer's pause and stop honoured while the round runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>

#include "projects/analysis_worker/analysis_worker.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/host_scope.h"
#include "foundation/db/local_identity.h"
#include "case/diligence/diligence.h"
#include "workspace/diligence_projects/diligence_projects.h"
#include "case/extraction/extraction.h"
#include "case/extraction/extraction_test_support.h"
#include "fakes/fake_local_box.h"
#include "fs_test_support.h"
#include "case/material_actions/reocr_request.h"
#include "case/materials/coverage_units.h"
#include "case/material_access/material_access.h"
#include "case/ocr/artifacts.h"
#include "case/ocr/gateway.h"
#include "case/ocr/production.h"
#include "case/ocr/route.h"
#include "documents/pdf/locked_pdf_test_support.h"
#include "documents/pdf/pdf_test_support.h"
#include "case/recognition/recognition.h"
#include "projects/analysis_worker/worker_test_support.h"

namespace qm::analysis_worker {
namespace {

namespace fs = std::filesystem;

// Each case is a text and the exact excerpt expected from it: mixed whitespace, full-width and
// non-breaking spaces, whitespace alone, and the limit reached inside a word and between two
// words.
TEST(DiligenceCardExcerpt, JoinsTheWordsAndKeepsTheFirst360Characters) {
    // Forty characters over the limit, without a single space, so the cut has to fall inside the
    // word.
    const std::string long_text(400, 'a');
    struct Case {
        std::string text, excerpt;
    } cases[] = {
        {"  甲公司\n\n营业执照\t注册资本  一千万元 ", "甲公司 营业执照 注册资本 一千万元"},
        {"\u3000全角\u3000空格\u00a0", "全角 空格"},
        {" \n\t\u3000", ""},
        {long_text, long_text.substr(0, 360)},
        {std::string(359, 'b') + " 股权", std::string(359, 'b') + " "},
    };
    // Printing the input with a failure tells which row of the table broke.
    for (const auto& c : cases) EXPECT_EQ(diligence_card_excerpt(c.text), c.excerpt) << c.text;
}

// Gives each test its own data folder and project folders, with a database, the real extraction
// and recognition services and a fake box in place of the local recognition service. Tests create
// a project, let a worker run its round and then read the outcome from the database.
class DiligenceIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        database = std::make_shared<db::V5Database>(db::testing::shared_business_database());
        // The identity has to exist first, because the data space and the principal on the next
        // lines are looked up from it.
        ASSERT_TRUE(db::ensure_local_identity(database->pool(), core::new_uuid_v4()));
        space = db::resolve_host_data_space(database->pool()).value();
        principal = db::resolve_host_principal(database->pool(), space).value();
        data_root = data.path();
        paths.source_views_dir = data_root / "source-views";
        // Shares the folder of the source views with the manager below, so both look for files in
        // the same place.
        artifacts = std::make_unique<ocr::OcrArtifactCache>(database->pool(), paths.source_views_dir);

        // The manager keeps plain pointers to the pool, the artifact cache and the link service.
        // The fixture owns all three, and a test that replaces one must set the pointer again, as
        // the killed-round child does.
        manager.pool = &database->pool();
        manager.data_root = data_root;
        manager.source_views_dir = paths.source_views_dir;
        manager.extraction = std::make_shared<materials::GateExtractionPort>(extraction::make_extraction_gate_services());
        manager.artifacts = artifacts.get();
        links = make_case_document_link_service();
        manager.links = links.get();
        // Starts from the program's own calls and replaces the settings, the local gateway and the
        // free channel, so that recognition of a scan goes to the fake box.
        ocr::OcrEngineCalls calls = ocr::default_ocr_engine_calls();
        calls.load_settings = [this] { return settings(); };
        // Calls the real gateway with the options of the test: the settings that point at the box,
        // no key, and a chunk cache inside this test's data folder.
        calls.local_gateway = [this](std::string_view endpoint, const fs::path& path, std::uint64_t budget,
                                     const ocr_engines::OcrProgressSink& progress) {
            ocr::GatewayOptions o;
            o.engine.load_settings = [this] { return settings(); };
            o.engine.keys.local_box_key = [] { return ocr_engines::KeyLookup(std::optional<std::string>()); };
            o.cache_root = data_root / "chunk-cache";
            // Shrinks the gateway's second to a millisecond, so waits measured in it do not slow
            // the tests.
            o.second = std::chrono::milliseconds(1);
            return ocr::recognize_with_local_gateway(endpoint, path, budget, progress, o);
        };
        // The free channel reports itself unavailable, so a scan can be read through the box or
        // not at all.
        calls.textin = [](const fs::path&, bool, bool) -> ocr_engines::TextInOutcome {
            return ocr_engines::TextInFailure{"ocr_provider_unavailable: 测试中没有免费通道"};
        };
        auto services = std::make_shared<recognition::RecognitionServices>();
        services->manager = &manager;
        services->ocr = std::make_shared<ocr::ProductionOcrPort>(calls);
        services->load_settings = [this] { return settings(); };
        // No engine has a key here, which leaves the local provider named in the settings.
        services->engine_key_ready = [](std::string_view) { return false; };
        recognition_services = services;
    }

    // Asked for afresh by each caller, so the address is the one the box has at that moment.
    std::expected<settings::Settings, std::string> settings() {
        settings::Settings s;
        s.ocr_provider = "local";
        s.local_ocr_endpoint = box.url();
        return s;
    }

    // The worker as the program composes it for material index rounds: the
    // real recognition stage, the recognised texts read from the data
    // folder and the follow-up round through the project's rescan.
    std::shared_ptr<AnalysisWorker> make_worker(std::function<void(std::size_t)> after_card = {}) {
        AnalysisWorkerServices s;
        s.database = database;
        // Empty in most tests; the killed-round child passes a hook that ends the process after
        // the first card.
        s.after_index_card_write = std::move(after_card);
        s.recognition = make_material_recognition_stage(database, recognition_services);
        s.read_recognised_text = [this](std::string_view ref) -> std::optional<std::string> {
            auto t = material_access::read_source_view_text(paths, ref);
            // A text that cannot be read becomes nullopt, the value that the closing turns into a
            // failed card.
            if (!t) return std::nullopt;
            return material_access::compress_empty_table_cells(*t);
        };
        s.start_diligence_index_round = [this](std::string_view sp,
                                               std::string_view id) -> std::expected<bool, std::string> {
            // Counted before the start is tried, so a test sees that a follow-up was asked for
            // even if none was queued.
            ++follow_up_rounds;
            using K = material_actions::DiligenceIndexRoundStart::Kind;
            const auto started = diligence_projects::start_diligence_index_round(*database, sp, id, {});
            // Three outcomes are folded into two: a failure becomes an error, a queued round true,
            // and anything else false, which leaves the worker asleep.
            if (started.kind == K::failed) return std::unexpected(started.error_code);
            return started.kind == K::queued;
        };
        return std::make_shared<AnalysisWorker>(std::move(s));
    }

    // Creating a project also queues its first index job. On failure the test is marked as failed
    // and an empty id is returned, so the queries that follow find nothing.
    std::string create_project(const fs::path& folder, std::optional<std::string> deal = std::nullopt,
                               std::optional<std::string> base_date = std::nullopt) {
        auto view = diligence_projects::create_diligence_project(
            *database, space, principal, {"甲公司", folder.string(), std::move(deal), std::move(base_date)});
        EXPECT_TRUE(view) << (view ? "" : diligence_projects::diligence_error_code(view.error()));
        return view ? view->project_id : "";
    }

    // The newest job of the project, with the id deciding between two of the same time. After a
    // rescan this is the new round and no longer the first.
    std::string index_job(const std::string& project) {
        return text("SELECT id FROM analysis_jobs WHERE owner_id = '" + project +
                    "' AND goal = 'diligence_material_index_v1' ORDER BY created_at DESC, id DESC LIMIT 1");
    }

    // Returns the first column of the first row, or an empty string when there is no row, the
    // value is NULL or the step fails. A test that expects "" therefore cannot tell these cases
    // apart.
    std::string text(const std::string& sql) {
        auto conn = database->acquire();
        auto st = conn.value()->prepare_uncached(sql);
        EXPECT_TRUE(st) << sql;
        auto step = st->step();
        return step && *step && !st->column_is_null(0) ? st->column_text(0) : "";
    }

    // The current card of each material, by path: status, error, page count,
    // model version and summary.
    std::string cards(const std::string& project) {
        // Each nullable column is wrapped in coalesce, because one NULL would turn the whole line
        // into NULL and group_concat would drop the card without a trace.
        return text(
            "SELECT group_concat(line, '\n') FROM (SELECT b.relative_path || '|' || c.status || '|' || "
            "coalesce(c.error, '') || '|' || coalesce(c.page_count, '') || '|' || coalesce(c.model_version, '') || "
            "'|' || coalesce(c.summary, '') AS line FROM diligence_material_index c JOIN "
            "source_view_source_bindings b ON b.source_view_id = c.source_view_id WHERE c.case_id = '" + project +
            "' ORDER BY b.relative_path)");
    }

    std::string space, principal;
    // Shared with each worker made here, so the pool lives as long as the last of them.
    std::shared_ptr<db::V5Database> database;
    // One folder holds what the program stores, the other what the lawyer put there. Project
    // folders are made under home, so a scan does not meet the program's own files.
    qm::testing::TempDir data, home;
    fs::path data_root;
    base::V5Paths paths;
    // Owned here because the manager holds only a plain pointer to it.
    std::unique_ptr<ocr::OcrArtifactCache> artifacts;
    std::unique_ptr<materials::DocumentLinkService> links;
    materials::MaterialPipelineManager manager;
    std::shared_ptr<const recognition::RecognitionServices> recognition_services;
    qm::testing::FakeLocalBox box;
    // Raised by the follow-up service of make_worker, on whichever thread ends the round, and read
    // by the tests once the worker is idle.
    int follow_up_rounds = 0;
};

// Joins n copies with a line break between them and none at the end: two copies of "a" give
// "a\na".
std::string repeated(std::string_view line, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? "\n" : "") + std::string(line);
    return s;
}

// Runs three kinds of material through one round: a contract whose pages carry text, a scan
// without any, and a file that cannot be opened. The first two get cards, the third goes to the
// unread list, and the round ends as partial.
TEST_F(DiligenceIndexTest, ARoundWritesOneCardPerMaterialTheSummaryLineAndTheUnreadList) {
    const fs::path folder = home.path() / "dataroom";
    fs::create_directories(folder / "合同");
    const std::string contract = repeated("甲公司与乙公司签订采购合同，约定采购金额为人民币五百万元，分三期支付。", 8);
    pdf::testing::write_test_pdf(folder / "合同" / "采购合同.pdf", {{595, 842, contract}, {595, 842, contract}});
    // A page without text of its own, so its words can only come from the box.
    pdf::testing::TestPdfPage scan{595, 842, "", false, 1.0};
    pdf::testing::write_test_pdf(folder / "营业执照扫描.pdf", {scan});
    // Begins with the signature of a zip archive, as a Word file does, but what follows is no
    // archive.
    qm::testing::write_file(folder / "损坏.docx", "PK\x03\x04 this is not a word file");

    const std::string project = create_project(folder);
    const std::string job = index_job(project);
    // The job is waiting as soon as the project exists; no rescan is needed for the first round.
    ASSERT_EQ(text("SELECT state FROM analysis_jobs WHERE id = '" + job + "'"), "queued");

    auto worker = make_worker();
    auto started = worker->dispatch_cycle();
    ASSERT_TRUE(started) << started.error().text();
    // The cycle reports how many jobs it started, here the single one of this project.
    ASSERT_EQ(*started, 1);
    // The cycle returns while the round is still running, so the test waits for it before stopping
    // the worker and reading results.
    worker->wait_for_idle();
    worker->stop();

    // The broken file keeps the round from a full success.
    EXPECT_EQ(text("SELECT state || '|' || coalesce(active_worker_id, '') FROM analysis_jobs WHERE id = '" + job + "'"),
              "partial|")
        << text("SELECT group_concat(message, ' / ') FROM analysis_job_failures WHERE analysis_job_id = '" + job + "'");
    // The expected line has an empty error between the two bars after "ok", then the two pages.
    // The page marker is part of the text and so appears in the excerpt, with the line breaks
    // turned into spaces.
    const std::string all = cards(project);
    EXPECT_NE(all.find("合同/采购合同.pdf|ok||2|deterministic-material-index-v1|合同/采购合同.pdf：--- 第 1 页 --- "
                       "甲公司与乙公司签订采购合同"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("营业执照扫描.pdf|ok|"), std::string::npos) << all;
    // The broken file failed before it had a source view, so it has no card, not even a failed
    // one.
    EXPECT_EQ(all.find("损坏.docx"), std::string::npos) << all;
    // Two cards for three files. The summary line below tells the same story and adds three pages,
    // two from the contract and one from the scan.
    EXPECT_EQ(text("SELECT count(*) FROM diligence_material_index WHERE case_id = '" + project + "'"), "2");
    // Every card's summary is its path, "：" and at most 360 characters of its text.
    EXPECT_EQ(text("SELECT count(*) FROM diligence_material_index WHERE case_id = '" + project +
                   "' AND length(summary) > length('合同/采购合同.pdf：') + 360"),
              "0");

    // The project's summary line: no deal type, no base date.
    EXPECT_EQ(text("SELECT ts_summary || '|' || revision FROM diligence_profile WHERE case_id = '" + project + "'"),
              "目标公司：甲公司；交易类型：未填写；基准日：未填写；材料 3 份；SourceView 成功 2 份、部分读取 0 份、失败 1 "
              "份、排除 0 份；索引成功 2 份、失败 0 份；共 3 页。|2");

    // The broken file is on the list of unread materials, with its failure
    // text; it never became a document, so no document is named.
    EXPECT_EQ(text("SELECT group_concat(relative_path || '|' || reason_code || '|' || (document_link_id IS NOT NULL) || "
                   "'|' || (message LIKE relative_path || '：%' OR message LIKE '这份材料没能读出正文（%'), ' ') FROM "
                   "diligence_unindexed_materials WHERE case_id = '" + project + "'"),
              "损坏.docx|" + text("SELECT reason_code FROM coverage_items WHERE analysis_job_id = '" + job +
                                 "' AND state = 'failed'") + "|0|1");
    // No one asked for a material to be read again, so the end of the round did not ask for
    // another.
    EXPECT_EQ(follow_up_rounds, 0);
    // The scan alone went to the box. The contract was read from its own text, and the broken file
    // failed without being sent.
    EXPECT_EQ(box.uploads().size(), 1u);

    // Once the file is mended, the next round indexes it and it leaves the list.
    fs::remove(folder / "损坏.docx");
    // The mended file has another path, so the old row goes by the first condition of the cleanup:
    // the new scan has no accessible 损坏.docx any more.
    pdf::testing::write_test_pdf(folder / "损坏.pdf", {{595, 842, repeated("补充材料：甲公司股东会决议一份。", 8)}});
    auto rescan = diligence_projects::rescan_and_index_diligence_materials(*database, project, space, principal);
    ASSERT_TRUE(rescan) << diligence_projects::diligence_error_code(rescan.error());
    // A rescan answers with a job id when it has queued a round, and the assertion keeps the later
    // use of the id valid.
    ASSERT_TRUE(rescan->job_id);
    // The first worker has been stopped, so the second round gets one of its own on the same
    // database.
    auto again = make_worker();
    ASSERT_TRUE(again->dispatch_cycle());
    again->wait_for_idle();
    again->stop();
    // With the broken file gone nothing is partial or failed, so this round reaches the full
    // success that the first could not.
    EXPECT_EQ(text("SELECT state FROM analysis_jobs WHERE id = '" + *rescan->job_id + "'"), "succeeded");
    EXPECT_EQ(text("SELECT count(*) FROM diligence_unindexed_materials WHERE case_id = '" + project + "'"), "0");
    EXPECT_NE(cards(project).find("损坏.pdf|ok|"), std::string::npos) << cards(project);
}

// Two rounds on one project. Between them a card is locked, its file is changed, another file is
// added and one stays the same. The second round must read the two that differ and leave the
// lawyer's card alone.
TEST_F(DiligenceIndexTest, ARescanIndexesOnlyWhatChangedAndKeepsALockedCard) {
    const fs::path folder = home.path() / "dataroom";
    fs::create_directories(folder);
    const std::string license = repeated("营业执照：甲公司，统一社会信用代码 91110000000000000X，注册资本一千万元。", 8);
    const std::string articles = repeated("公司章程：股东会由全体股东组成，是公司的权力机构，依法行使职权。", 8);
    pdf::testing::write_test_pdf(folder / "营业执照.pdf", {{595, 842, license}});
    pdf::testing::write_test_pdf(folder / "章程.pdf", {{595, 842, articles}});
    // With a deal type and a base date given, the summary line shows them in place of 未填写.
    const std::string project = create_project(folder, "股权收购", "2026-06-30");

    auto worker = make_worker();
    ASSERT_TRUE(worker->dispatch_cycle());
    worker->wait_for_idle();
    const std::string first = index_job(project);
    // On failure the job's own messages are printed, which name the material that went wrong.
    ASSERT_EQ(text("SELECT state FROM analysis_jobs WHERE id = '" + first + "'"), "succeeded")
        << text("SELECT group_concat(message, ' / ') FROM analysis_job_failures WHERE analysis_job_id = '" + first + "'");
    ASSERT_EQ(text("SELECT count(*) FROM diligence_material_index WHERE case_id = '" + project + "'"), "2");

    // The lawyer locked the articles' card; then the articles change and a
    // new report arrives.
    db::testing::exec_on(*database, "UPDATE diligence_material_index SET user_locked = 1, summary = '律师改过的摘要' "
                                    "WHERE case_id = '" + project + "' AND summary LIKE '章程.pdf：%'");
    // The added line changes the file's bytes under the same path, and the rescan below counts it
    // as modified and not as added.
    pdf::testing::write_test_pdf(folder / "章程.pdf", {{595, 842, articles + "\n修订：增加董事会条款。"}});
    pdf::testing::write_test_pdf(folder / "审计报告.pdf",
                                 {{595, 842, repeated("审计报告：甲公司二〇二五年度营业收入三千万元，净利润五百万元。", 8)}});
    auto rescan = diligence_projects::rescan_and_index_diligence_materials(*database, project, space, principal);
    ASSERT_TRUE(rescan) << diligence_projects::diligence_error_code(rescan.error());
    ASSERT_TRUE(rescan->job_id);
    EXPECT_EQ(rescan->counts.added, 1);
    EXPECT_EQ(rescan->counts.modified, 1);

    // The worker was not stopped after the first round, so the same one takes the second.
    ASSERT_TRUE(worker->dispatch_cycle());
    worker->wait_for_idle();
    worker->stop();
    // The round covers the changed and the new file, so its summary line speaks of two materials
    // although the folder holds three.
    EXPECT_EQ(text("SELECT state FROM analysis_jobs WHERE id = '" + *rescan->job_id + "'"), "succeeded");
    // The unchanged license was not read again in this round.
    EXPECT_EQ(text("SELECT group_concat(unit_ref, ' ') FROM coverage_items WHERE analysis_job_id = '" +
                   *rescan->job_id + "' AND coverage_kind = 'source_view' AND state = 'completed' AND unit_ref LIKE "
                   "'%营业执照%'"),
              "");
    const std::string all = cards(project);
    EXPECT_NE(all.find("审计报告.pdf|ok||1|deterministic-material-index-v1|审计报告.pdf：--- 第 1 页 --- 审计报告"), std::string::npos)
        << all;
    // The locked card keeps the lawyer's text and stays the only card of its
    // document; the changed file, a document of its own, has a new card.
    EXPECT_EQ(text("SELECT group_concat(summary || '|' || user_locked, ' ') FROM diligence_material_index WHERE "
                   "case_id = '" + project + "' AND document_link_id IN (SELECT document_link_id FROM "
                   "diligence_material_index WHERE user_locked = 1)"),
              "律师改过的摘要|1");
    EXPECT_NE(all.find("章程.pdf|ok||1|deterministic-material-index-v1|章程.pdf：--- 第 1 页 --- 公司章程"), std::string::npos)
        << all;
    // The revision still falls inside the excerpt: eight lines of 32 characters with seven spaces
    // between them make 263, well short of 360 even with the page marker in front.
    EXPECT_NE(all.find("修订：增加董事会条款。"), std::string::npos) << all;
    // The locked material still counts as indexed in the round's summary line.
    EXPECT_EQ(text("SELECT ts_summary FROM diligence_profile WHERE case_id = '" + project + "'"),
              "目标公司：甲公司；交易类型：股权收购；基准日：2026-06-30；材料 2 份；SourceView 成功 2 份、部分读取 0 份、"
              "失败 0 份、排除 0 份；索引成功 2 份、失败 0 份；共 2 页。");
}

// The child of the kill test below: this very program run again on the
// parent's database and data folder, killed inside the closing transaction
// of the round right after its first card.
constexpr const char* kKilledRound = "QM_DILIGENCE_KILLED_ROUND";  // <database file>|<data folder>

// Skipped unless the environment variable is set, so an ordinary run of the suite passes over it.
// When set, it takes over the parent's database and data folder and runs the queued round until
// the hook kills it.
TEST_F(DiligenceIndexTest, KilledRoundChild) {
    const char* args = std::getenv(kKilledRound);
    if (!args) GTEST_SKIP() << "run by the killed-round test";
    const std::string a = args;
    // Splits at the first bar, so the database path must not contain one; the data folder, which
    // comes after it, may.
    const auto bar = a.find('|');
    auto opened = db::testing::open_test_pool(a.substr(0, bar));
    ASSERT_TRUE(opened);
    // SetUp has already prepared a database for this process. It is replaced here, and everything
    // that refers to its pool has to be set again on the following lines.
    database = std::make_shared<db::V5Database>(std::move(*opened));
    data_root = a.substr(bar + 1);
    paths.source_views_dir = data_root / "source-views";
    artifacts = std::make_unique<ocr::OcrArtifactCache>(database->pool(), paths.source_views_dir);
    manager.pool = &database->pool();
    manager.data_root = data_root;
    manager.source_views_dir = paths.source_views_dir;
    manager.artifacts = artifacts.get();
    // SIGKILL cannot be caught, so neither destructors nor a rollback run. What the parent finds
    // afterwards is what SQLite keeps of an unfinished transaction.
    auto worker = make_worker([](std::size_t written) {
        if (written == 1) ::raise(SIGKILL);
    });
    (void)worker->dispatch_cycle();
    worker->wait_for_idle();
    // Reached only when the round ended without the hook firing. The parent then sees an ordinary
    // exit instead of a signal and fails.
    std::_Exit(4);
}

// A round killed between two cards leaves none of them: the cards are
// written in one transaction with the round's end. The restart fails the
// interrupted round, and the next round writes one card per material.
TEST_F(DiligenceIndexTest, ARoundKilledBetweenTwoCardsLeavesNoCardAndTheNextRoundWritesOnePerMaterial) {
    const fs::path folder = home.path() / "dataroom";
    fs::create_directories(folder);
    for (const auto& [name, line] : {std::pair{"营业执照.pdf", "营业执照：甲公司，注册资本一千万元。"},
                                     std::pair{"章程.pdf", "公司章程：股东会是公司的权力机构。"},
                                     std::pair{"审计报告.pdf", "审计报告：甲公司二〇二五年度营业收入三千万元。"}})
        pdf::testing::write_test_pdf(folder / name, {{595, 842, repeated(line, 8)}});
    const std::string project = create_project(folder);
    const std::string job = index_job(project);
    // Asks SQLite for the file behind the main database, so that the child opens the same one.
    const std::string db_path = text("SELECT file FROM pragma_database_list WHERE name = 'main'");

    // The child replaces itself with a fresh run of this program straight away, because after a
    // fork it holds only the calling thread and not the threads this process has started.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv(kKilledRound, (db_path + "|" + data_root.string()).c_str(), 1);
        ::execl("/proc/self/exe", "diligence-killed-round", "--gtest_filter=DiligenceIndexTest.KilledRoundChild",
                static_cast<char*>(nullptr));
        // Reached only if the program could not be run again. Its code differs from the 4 of a
        // child that ran to the end, and the status is printed with the failure.
        std::_Exit(6);
    }
    int status = 0;
    // Waits for the child to be gone, so the checks below do not read the database while it is
    // still at work.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Death by exactly this signal shows that the first card had been written when the round
    // ended. Without this check the empty tables below would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    // Nothing of the closing is left: the round still counts as running, no card, no summary line.
    EXPECT_EQ(text("SELECT state FROM analysis_jobs WHERE id = '" + job + "'"), "running");
    // The hook had seen one card written, yet none is stored, since the commit comes after the
    // last card, the summary line and the job's end.
    EXPECT_EQ(text("SELECT count(*) FROM diligence_material_index WHERE case_id = '" + project + "'"), "0");
    EXPECT_EQ(text("SELECT coalesce(ts_summary, '') FROM diligence_profile WHERE case_id = '" + project + "'"), "");

    // The restart fails the interrupted round; the lawyer's rescan starts the next.
    auto worker = make_worker();
    // The job is still marked as running with no process behind it. Recovery in startup mode turns
    // it into a failed one with a reason of its own.
    ASSERT_TRUE(worker->recover_orphaned_analysis_jobs(RecoveryMode::Startup));
    EXPECT_EQ(text("SELECT state || '|' || (SELECT reason_code FROM analysis_job_failures f WHERE f.analysis_job_id = "
                   "j.id ORDER BY created_at DESC LIMIT 1) FROM analysis_jobs j WHERE id = '" + job + "'"),
              "failed|worker_restart_interrupted");
    auto rescan = diligence_projects::rescan_and_index_diligence_materials(*database, project, space, principal);
    ASSERT_TRUE(rescan) << diligence_projects::diligence_error_code(rescan.error());
    ASSERT_TRUE(rescan->job_id);
    // The killed round left no trace of having indexed anything, so all three files count as added
    // again.
    EXPECT_EQ(rescan->counts.added, 3);
    ASSERT_TRUE(worker->dispatch_cycle());
    worker->wait_for_idle();
    worker->stop();
    EXPECT_EQ(text("SELECT state FROM analysis_jobs WHERE id = '" + *rescan->job_id + "'"), "succeeded")
        << text("SELECT group_concat(message, ' / ') FROM analysis_job_failures WHERE analysis_job_id = '" +
                *rescan->job_id + "'");
    // Comparing the plain count with the count of distinct documents and revisions shows that no
    // material has two cards.
    EXPECT_EQ(text("SELECT count(*) || '|' || count(DISTINCT document_link_id || '@' || source_view_revision) FROM "
                   "diligence_material_index WHERE case_id = '" + project + "'"),
              "3|3");
    EXPECT_EQ(text("SELECT count(*) FROM diligence_material_index WHERE case_id = '" + project + "' AND status = 'ok'"),
              "3");
}

// The box holds the scan until the test lets it go, so that the lawyer's
// pause or stop arrives while the round is in its recognition stage.
class HeldRound {
public:
    // Installs an answer that blocks the box's request until release is called. It captures this
    // object, so the hook has to be taken off the box before the object goes away; the tests use
    // Unhook for that.
    explicit HeldRound(qm::testing::FakeLocalBox& box) {
        box.answer_with([this](const qm::testing::FakeLocalBox::Upload&)
                            -> std::optional<qm::testing::FakeLocalBox::Scripted> {
            std::unique_lock lk(mu_);
            arrived_ = true;
            cv_.notify_all();
            // The predicate makes a release that came before the request count as well, so the
            // wait returns at once.
            cv_.wait(lk, [&] { return released_; });
            // Gives no scripted answer, which leaves the box to answer as it does without a hook.
            return std::nullopt;
        });
    }
    // An assertion that fails early leaves the test without calling release; this lets the waiting
    // request go all the same.
    ~HeldRound() { release(); }
    // True once the scan has reached the box, even if that happened before the call. After sixty
    // seconds it gives up with false instead of hanging the test.
    bool wait_arrived() {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return arrived_; });
    }
    // May be called more than once, as happens when a test releases and the destructor follows.
    void release() {
        std::lock_guard lk(mu_);
        released_ = true;
        cv_.notify_all();
    }

private:
    // Guards both flags, which the test's thread and the thread answering the request share.
    std::mutex mu_;
    std::condition_variable cv_;
    bool arrived_ = false, released_ = false;
};

// A data room with text PDF, scan, Word, Excel and plain text files, one PDF that needs a password
// and one broken file. The state is watched from queued through running to partial; ten files get
// cards and two go to the unread list.
TEST_F(DiligenceIndexTest, ADataRoomOfTwelveFilesIsIndexedAndTheLockedPdfIsListedAsNeedingItsPassword) {
    namespace xt = extraction::testing;
    const fs::path folder = home.path() / "twelve";
    fs::create_directories(folder / "合同");
    fs::create_directories(folder / "财务");
    pdf::testing::write_test_pdf(folder / "合同" / "采购合同.pdf",
                                 {{595, 842, repeated("甲公司与乙公司签订采购合同，约定采购金额为人民币五百万元。", 8)}});
    pdf::testing::TestPdfPage scan{595, 842, "", false, 1.0};
    pdf::testing::write_test_pdf(folder / "营业执照扫描.pdf", {scan});
    qm::testing::write_file(folder / "公司章程.docx",
                            xt::docx(xt::paragraph("甲公司章程：公司注册资本为人民币一千万元，股东以货币出资。")));
    const std::string ns = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                           "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
    // The smallest workbook the test needs: the sheet list, the relations and one sheet. The id
    // rId1 in the workbook must match the one in the relations, since that is how the sheet's file
    // is found.
    qm::testing::write_file(
        folder / "财务" / "资产负债表.xlsx",
        xt::zip_bytes({{"xl/workbook.xml", "<workbook " + ns +
                                               "><sheets><sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets>"
                                               "</workbook>"},
                       {"xl/_rels/workbook.xml.rels",
                        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                        "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                        "relationships/worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
                       {"xl/worksheets/sheet1.xml",
                        "<worksheet " + ns + "><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>货币资金"
                        "</t></is></c><c r=\"B1\"><v>1200000</v></c></row></sheetData></worksheet>"}}));
    // The scratch file lies beside the project folder and not in it, so the scan does not count it
    // as a thirteenth material.
    qm::testing::write_file(folder / "借款合同.pdf", pdf::testing::locked_pdf(home.path() / "scratch.pdf", "mima-2026"));
    qm::testing::write_file(folder / "损坏.docx", "PK\x03\x04 this is not a word file");
    // The number in each text makes the six files differ. Files of the same bytes share one
    // recognised view and would give fewer cards.
    for (int i = 1; i <= 6; ++i) {
        std::string minutes;
        for (int line = 1; line <= 8; ++line)
            minutes += "第 " + std::to_string(i) + " 次董事会会议纪要第 " + std::to_string(line) +
                       " 项：审议甲公司为子公司提供担保的议案，表决通过。\n";
        qm::testing::write_file(folder / ("董事会纪要" + std::to_string(i) + ".txt"), minutes);
    }
    const std::string project = create_project(folder);
    const std::string job = index_job(project);
    // Reads the state from the project detail that a user is shown, not from the job table, so the
    // wording checked here is the one on the screen.
    auto state = [&] {
        auto detail = diligence_projects::load_diligence_project_detail(*database, space, project);
        EXPECT_TRUE(detail);
        return detail ? (*detail)["processing"]["state"].get<std::string>() : "";
    };
    EXPECT_EQ(state(), "queued");

    auto worker = make_worker();
    {
        HeldRound held(box);
        // Declared after held and so destroyed before it: the box loses its hook while the object
        // the hook points to still exists.
        struct Unhook {
            qm::testing::FakeLocalBox& box;
            ~Unhook() { box.answer_with(nullptr); }
        } unhook{box};
        ASSERT_TRUE(worker->dispatch_cycle());
        // From here until the release the round is certain to be in its recognition stage, which
        // makes the check for "running" independent of timing.
        ASSERT_TRUE(held.wait_arrived()) << "the scan never reached the box";
        EXPECT_EQ(state(), "running");
        // Must come before the wait for idle. The round cannot end while the box holds back its
        // answer.
        held.release();
        worker->wait_for_idle();
    }
    worker->stop();
    // The two files that could not be read keep the round from a full success.
    EXPECT_EQ(state(), "partial")
        << text("SELECT group_concat(message, ' / ') FROM analysis_job_failures WHERE analysis_job_id = '" + job + "'");
    // Twelve files less the locked and the broken one. The second figure shows that none of the
    // ten cards is a failed one.
    EXPECT_EQ(text("SELECT count(*) || '|' || sum(status = 'ok') FROM diligence_material_index WHERE case_id = '" +
                   project + "'"),
              "10|10")
        << cards(project);
    // A text file has no page markers, so its line has an empty page count between "ok" and the
    // model version.
    for (const char* path : {"营业执照扫描.pdf|ok|", "公司章程.docx|ok|", "财务/资产负债表.xlsx|ok|",
                             "董事会纪要6.txt|ok|||deterministic-material-index-v1|董事会纪要6.txt："})
        EXPECT_NE(cards(project).find(path), std::string::npos) << path << "\n" << cards(project);
    // Pins the reason for the locked file and takes the broken file's from the coverage table, so
    // the test checks that the ledger repeats the code and not which code it is.
    EXPECT_EQ(text("SELECT group_concat(relative_path || '|' || reason_code, ' ') FROM (SELECT * FROM "
                   "diligence_unindexed_materials WHERE case_id = '" + project + "' ORDER BY relative_path)"),
              "借款合同.pdf|ocr_password_required 损坏.docx|" +
                  text("SELECT reason_code FROM coverage_items WHERE analysis_job_id = '" + job +
                       "' AND state = 'failed' AND reason_code <> 'ocr_password_required'"));

    // The lawyer's correction of the contract's card is told to the team
    // by the file's content fingerprint and its name.
    std::vector<diligence::TeamEvent> told;
    // Stands in for the writer of team events. It holds a reference to the local vector, so it
    // must be removed before the test ends.
    diligence::install_team_event_writer([&](db::Pool&, const diligence::TeamEvent& e) -> std::optional<std::string> {
        told.push_back(e);
        return std::nullopt;
    });
    diligence_projects::UpdateDiligenceIndexCardInput correction;
    correction.project_id = project;
    correction.index_id = text("SELECT c.id FROM diligence_material_index c JOIN source_view_source_bindings b ON "
                               "b.source_view_id = c.source_view_id WHERE b.relative_path = '合同/采购合同.pdf'");
    // Loaded only now, because the end of the round raised the project's revision and an earlier
    // value would be out of date.
    correction.expected_revision = diligence_projects::load_diligence_project(*database, space, project)->revision;
    correction.importance = "high";
    auto corrected = diligence_projects::update_diligence_index_card(*database, space, principal, correction);
    // Taken out before the assertions, as a failed one would leave the test with the writer still
    // pointing at a local variable.
    diligence::install_team_event_writer(nullptr);
    ASSERT_TRUE(corrected) << diligence_projects::diligence_error_code(corrected.error());
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].event_kind, "index_card_corrected");
    EXPECT_EQ(told[0].object_kind, "material");
    // The expected fingerprint is computed from the file on disk, in binary mode, and so does not
    // rely on anything the program stored.
    std::ifstream contract(folder / "合同" / "采购合同.pdf", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(contract)), std::istreambuf_iterator<char>());
    EXPECT_EQ(told[0].object_key, core::sha256_hex(bytes));
    // The event names the file without its folder, although the card's path is 合同/采购合同.pdf.
    EXPECT_EQ(told[0].summary, "更正了材料索引卡：采购合同.pdf");
    EXPECT_EQ(told[0].local_case_id, project);
}

// Runs the same round twice, once stopped and once paused while the box holds the scan. Neither
// may write cards at that point; the paused one is then resumed and has to finish under the same
// job.
TEST_F(DiligenceIndexTest, AStopOrPauseDuringTheRoundIsHonouredAndAResumeFinishesIt) {
    for (const bool stop : {true, false}) {
        SCOPED_TRACE(stop ? "stop" : "pause");
        // Each pass has a folder and a project of its own, since both share the fixture's
        // database.
        const fs::path folder = home.path() / (stop ? "stopped" : "paused");
        fs::create_directories(folder);
        pdf::testing::write_test_pdf(folder / "协议.pdf",
                                     {{595, 842, repeated("增资协议：投资方以现金一千万元认购新增注册资本。", 8)}});
        pdf::testing::TestPdfPage scan{595, 842, "", false, 1.0};
        // The scan is what keeps the round waiting at the box. The agreement has its own text and
        // does not go there.
        pdf::testing::write_test_pdf(folder / "房产证扫描.pdf", {scan});
        const std::string project = create_project(folder);
        const std::string job = index_job(project);

        // The box's answer waits on `held`, which outlives every run below.
        HeldRound held(box);
        // Declared after held, so the hook is removed first when a pass ends, also when it ends
        // through continue or a failed assertion.
        struct Unhook {
            qm::testing::FakeLocalBox& box;
            ~Unhook() { box.answer_with(nullptr); }
        } unhook{box};
        auto worker = make_worker();
        ASSERT_TRUE(worker->dispatch_cycle());
        ASSERT_TRUE(held.wait_arrived()) << "the scan never reached the box";
        if (stop) {
            // The stop is stored while the round is held, so the worker meets it when the
            // recognition stage goes on.
            auto cancelled = diligence_projects::cancel_diligence_processing(*database, space, project);
            ASSERT_TRUE(cancelled) << cancelled.error();
        } else {
            auto paused = diligence_projects::control_diligence_processing(
                *database, space, principal, project, analysis_jobs::AnalysisJobControlAction::pause);
            ASSERT_TRUE(paused) << paused.error();
        }
        // Comes after the stop or pause has been stored. In the other order the round could finish
        // before the request arrived.
        held.release();
        worker->wait_for_idle();
        const std::string state = text("SELECT state FROM analysis_jobs WHERE id = '" + job + "'");
        if (stop) {
            EXPECT_EQ(state, "cancelled");
            // The agreement may have been read by then, but cards are written at the closing
            // alone, which a stopped round does not complete.
            EXPECT_EQ(text("SELECT count(*) FROM diligence_material_index WHERE case_id = '" + project + "'"), "0");
            // Asks for NULL itself, because the helper returns an empty string for NULL and for
            // empty text alike.
            EXPECT_EQ(text("SELECT ts_summary IS NULL FROM diligence_profile WHERE case_id = '" + project + "'"), "1");
            worker->stop();
            continue;
        }
        ASSERT_EQ(state, "paused");
        // A pause leaves no half-written index behind: the cards come with the end of the round
        // and not one by one.
        EXPECT_EQ(text("SELECT count(*) FROM diligence_material_index WHERE case_id = '" + project + "'"), "0");
        auto resumed = diligence_projects::control_diligence_processing(
            *database, space, principal, project, analysis_jobs::AnalysisJobControlAction::resume);
        ASSERT_TRUE(resumed) << resumed.error();
        // Resuming changes the job's state in the database; a further cycle is needed for the
        // worker to take it up.
        ASSERT_TRUE(worker->dispatch_cycle());
        worker->wait_for_idle();
        worker->stop();
        // The id is the one from before the pause, so the job was continued and not replaced by a
        // new one.
        EXPECT_EQ(text("SELECT state FROM analysis_jobs WHERE id = '" + job + "'"), "succeeded")
            << text("SELECT group_concat(message, ' / ') FROM analysis_job_failures WHERE analysis_job_id = '" + job +
                    "'");
        EXPECT_EQ(text("SELECT count(*) FROM diligence_material_index WHERE case_id = '" + project +
                       "' AND status = 'ok'"),
                  "2");
    }
}

// Writes over a stored card twice, first unlocked and then locked, and compares the whole row each
// time. Identity and creation time must survive both; the text may change only in the first.
TEST_F(DiligenceIndexTest, RewritingACardKeepsItsIdentityAndWhatTheLawyerLocked) {
    const fs::path folder = home.path() / "dataroom";
    fs::create_directories(folder);
    pdf::testing::write_test_pdf(folder / "专利证书.pdf", {{595, 842, repeated("发明专利证书：一种数据处理方法。", 8)}});
    const std::string project = create_project(folder);
    auto worker = make_worker();
    ASSERT_TRUE(worker->dispatch_cycle());
    worker->wait_for_idle();
    worker->stop();
    ASSERT_EQ(text("SELECT count(*) FROM diligence_material_index WHERE case_id = '" + project + "'"), "1");

    // Carries a new id and a creation time far from the stored one. If either reached the row, the
    // comparison with first_id and first_created would fail.
    diligence::MaterialIndexCard card;
    card.id = core::new_uuid_v4();
    card.data_space_id = space;
    card.case_id = project;
    // The link, the view and its revision are taken from the stored card, so the write meets the
    // existing row instead of adding a second.
    card.document_link_id = text("SELECT document_link_id FROM diligence_material_index WHERE case_id = '" + project + "'");
    card.source_view_id = text("SELECT source_view_id FROM diligence_material_index WHERE case_id = '" + project + "'");
    card.source_view_revision =
        std::stoll(text("SELECT source_view_revision FROM diligence_material_index WHERE case_id = '" + project + "'"));
    card.created_at = "2031-01-01T00:00:00+00:00";
    const std::string first_id = text("SELECT id FROM diligence_material_index WHERE case_id = '" + project + "'");
    const std::string first_created = text("SELECT created_at FROM diligence_material_index WHERE case_id = '" + project + "'");
    // A failed ASSERT in here leaves the lambda and not the test, so the comparison after the call
    // still runs and fails too.
    auto write = [&](const diligence::MaterialIndexCard& c) {
        auto txn = db::begin_immediate_transaction(*database);
        ASSERT_TRUE(txn);
        auto w = diligence::upsert_diligence_material_index_card(txn->conn(), c);
        ASSERT_TRUE(w) << w.error().text();
        ASSERT_TRUE(txn->commit());
    };
    // The status and the model version are not wrapped in coalesce, so a NULL in either would make
    // the whole text empty and fail the comparison.
    auto row = [&] {
        return text("SELECT id || '|' || created_at || '|' || updated_at || '|' || status || '|' || coalesce(error, '') "
                    "|| '|' || coalesce(summary, '') || '|' || coalesce(page_count, '') || '|' || model_version || '|' "
                    "|| coalesce(subject, '') || '|' || coalesce(confidence, '') || '|' || user_locked FROM "
                    "diligence_material_index WHERE case_id = '" + project + "'");
    };

    // An enriched card read again becomes a fresh rule-based card under its first id and time.
    db::testing::exec_on(*database, "UPDATE diligence_material_index SET model_version = 'diligence-index-card-v1', "
                                    "subject = '甲公司', material_type = 'ip', confidence = 0.5 WHERE case_id = '" +
                                        project + "'");
    // The card names no model version, yet the row must end with the deterministic one, and the
    // subject and confidence of the enriched card must be gone.
    card.status = "ok";
    card.summary = "专利证书.pdf：新读出的正文";
    card.page_count = 3;
    card.updated_at = "2031-01-02T00:00:00+00:00";
    write(card);
    EXPECT_EQ(row(), first_id + "|" + first_created + "|2031-01-02T00:00:00+00:00|ok||专利证书.pdf：新读出的正文|3|"
                                                      "deterministic-material-index-v1|||0");

    // Locked, it keeps its text, state and model fields; only pages and time move.
    db::testing::exec_on(*database, "UPDATE diligence_material_index SET user_locked = 1, subject = '律师确认' WHERE "
                                    "case_id = '" + project + "'");
    // Everything in this write speaks for a failed card. The lock has to hold back the status, the
    // error and the missing summary, while the page count goes from 3 to 7 and the time moves on.
    card.status = "failed";
    card.summary.reset();
    card.error = "受管材料正文暂不可读";
    card.page_count = 7;
    card.updated_at = "2031-01-03T00:00:00+00:00";
    write(card);
    EXPECT_EQ(row(), first_id + "|" + first_created + "|2031-01-03T00:00:00+00:00|ok||专利证书.pdf：新读出的正文|7|"
                                                      "deterministic-material-index-v1|律师确认||1");
    // Neither of the two writes, with their unused new id, may have added a row.
    EXPECT_EQ(text("SELECT count(*) FROM diligence_material_index WHERE case_id = '" + project + "'"), "1");
}

// Follows the material list from the plain view through paging, locating a card, filters and facet
// counts. At the end it adds coverage items by hand to show how materials without a card or ledger
// row are listed.
TEST_F(DiligenceIndexTest, TheMaterialListShowsOneCardPerMaterialWithItsFiltersPagesAndFacets) {
    const fs::path folder = home.path() / "dataroom";
    fs::create_directories(folder / "合同");
    pdf::testing::write_test_pdf(folder / "合同" / "租赁合同.pdf", {{595, 842, repeated("房屋租赁合同：租期五年。", 8)}});
    pdf::testing::write_test_pdf(folder / "营业执照.pdf", {{595, 842, repeated("营业执照：甲公司。", 8)}});
    qm::testing::write_file(folder / "损坏.docx", "PK\x03\x04 this is not a word file");
    const std::string project = create_project(folder);
    auto worker = make_worker();
    ASSERT_TRUE(worker->dispatch_cycle());
    worker->wait_for_idle();
    worker->stop();
    // Fills in by hand what the enrichment and a review would have set, on the licence alone. The
    // filters and counts below rest on the difference between it and the other two.
    db::testing::exec_on(*database, "UPDATE diligence_material_index SET subject = '甲公司', material_type = "
                                    "'corp_basic', reviewed_at = '2031-01-01T00:00:00+00:00' WHERE case_id = '" +
                                        project + "' AND summary LIKE '营业执照%'");

    using diligence_projects::IndexCardFilterInput;
    // A failed call marks the test and gives a null value, so the checks that follow report a
    // mismatch.
    auto list = [&](std::int64_t page, std::int64_t size, IndexCardFilterInput f = {}) {
        auto answer = diligence_projects::list_diligence_index_cards(*database, space, project, page, size, f);
        EXPECT_TRUE(answer) << diligence_projects::diligence_error_code(answer.error());
        return answer ? *answer : core::Json();
    };
    // Keeps the order of the page, so a comparison checks the sorting and the selection at once.
    auto paths_of = [](const core::Json& page) {
        std::string out;
        for (const auto& c : page["items"]) out += (out.empty() ? "" : ",") + c["relativePath"].get<std::string>();
        return out;
    };
    const core::Json all = list(1, 50);
    // Two cards and one entry from the unread list, which are counted and paged together.
    EXPECT_EQ(all["total"], 3);
    // By path: the contract under its folder shows as stored, the broken file by its path.
    EXPECT_EQ(paths_of(all), "合同/租赁合同.pdf,损坏.docx,营业执照.pdf");
    // Second by path, between the contract and the licence, so an entry without a card is sorted
    // in with the others and not put at the end.
    const core::Json broken = all["items"][1];
    // The broken file never became a document. The list gives it an id with its own prefix in
    // place of a document link and marks it as not recognisable.
    EXPECT_TRUE(broken["documentLinkId"].get<std::string>().starts_with("unindexed:")) << broken.dump();
    EXPECT_EQ(broken["recognizable"], false);
    EXPECT_EQ(broken["status"], "failed");
    EXPECT_EQ(all["items"][0]["modelLine"], "deterministic-material-index-v1");

    // Two to a page: the third card is alone on page 2; a page past the end is empty.
    EXPECT_EQ(paths_of(list(2, 2)), "营业执照.pdf");
    EXPECT_EQ(list(3, 2)["items"].size(), 0u);
    // A page past the end still reports the full total.
    EXPECT_EQ(list(3, 2)["total"], 3);
    // With two to a page the third card is the first on page 2, since (3 - 1) / 2 + 1 is 2.
    auto located = diligence_projects::locate_diligence_index_card(
        *database, space, project, all["items"][2]["documentLinkId"].get<std::string>(), 2, {});
    ASSERT_TRUE(located);
    // Compares the whole answer as text, so an extra or missing field fails as well as a wrong
    // value.
    EXPECT_EQ(located->dump(), core::Json::parse(R"({"documentLinkId":")" +
                                                 all["items"][2]["documentLinkId"].get<std::string>() +
                                                 R"(","found":true,"page":2,"pageSize":2,"total":3})")
                                   .dump());
    // The made-up id of an unread material can be located just like a real document link.
    auto broken_found = diligence_projects::locate_diligence_index_card(
        *database, space, project, broken["documentLinkId"].get<std::string>(), 50, {});
    ASSERT_TRUE(broken_found);
    EXPECT_EQ((*broken_found)["found"], true);
    // Hidden by the filters: not found, page 1, the filtered total.
    IndexCardFilterInput typed;
    // The broken file has no type, so this filter hides it and leaves only the licence.
    typed.material_type = "corp_basic";
    auto hidden = diligence_projects::locate_diligence_index_card(
        *database, space, project, broken["documentLinkId"].get<std::string>(), 50, typed);
    ASSERT_TRUE(hidden);
    EXPECT_EQ((*hidden)["found"], false);
    // A card that the filter hides has no page of its own; the answer falls back to the first,
    // with the one card that passes the filter as the total.
    EXPECT_EQ((*hidden)["page"], 1);
    EXPECT_EQ((*hidden)["total"], 1);

    // One row for each filter: a name printed on failure, the filter and the paths it must let
    // through, in order.
    struct Case {
        std::string name;
        IndexCardFilterInput filter;
        std::string paths;
    };
    IndexCardFilterInput failed, failed_skipped, subject, no_subject, unreviewed;
    failed.failed_only = true;
    // Both conditions have to hold for the same card. No card here has failed and been skipped, so
    // the result is empty and not the union of the two.
    failed_skipped.failed_only = failed_skipped.skipped_only = true;
    // The blanks around the name are ignored, and the filter still finds 甲公司.
    subject.subject = " 甲公司 ";
    // A subject of blanks asks for the cards that have none. It is not the same as leaving the
    // filter unset, which would show all three.
    no_subject.subject = "  ";
    unreviewed.unreviewed_only = true;
    const Case cases[] = {
        {"failed", failed, "损坏.docx"},
        {"failed and skipped", failed_skipped, ""},
        {"subject", subject, "营业执照.pdf"},
        {"no subject", no_subject, "合同/租赁合同.pdf,损坏.docx"},
        {"unreviewed", unreviewed, "合同/租赁合同.pdf,损坏.docx"},
        {"type", typed, "营业执照.pdf"},
    };
    for (const auto& c : cases) EXPECT_EQ(paths_of(list(1, 50, c.filter)), c.paths) << c.name;

    // The counts cover the same three entries as the list, unread file included: two unreviewed,
    // one failed, and two without a subject or type.
    auto facets = diligence_projects::count_diligence_index_card_facets(*database, space, project);
    ASSERT_TRUE(facets);
    EXPECT_EQ(facets->dump(),
              R"({"total":3,"unreviewedCount":2,"failedCount":1,"partialCount":0,"duplicateCount":0,"skippedCount":0,)"
              R"("subjects":[{"value":"","count":2},{"value":"甲公司","count":1}],)"
              R"("materialTypes":[{"value":"","count":2},{"value":"corp_basic","count":1}]})");

    // What the round covered without a card of its own: a scan the lawyer
    // excluded after the recognition rules rejected it, and a material read
    // only in part.
    const std::string job = index_job(project);
    // Puts a coverage item without a source view straight into the finished round. The reason goes
    // into the statement as it is, so the caller passes either a quoted SQL text or NULL.
    auto add_item = [&](const std::string& path, const std::string& state, int required, const std::string& reason) {
        const std::string id = core::new_uuid_v4();
        db::testing::exec_on(*database, "INSERT INTO coverage_items (id, data_space_id, analysis_job_id, "
                                        "source_view_id, unit_ref, coverage_kind, state, required, reason_code, "
                                        "updated_at) VALUES ('" + id + "', '" + space + "', '" + job + "', NULL, '" +
                                            materials::prelink_unit_ref(path) + "', 'source_view', '" + state +
                                            "', " + std::to_string(required) + ", " + reason +
                                            ", '2031-01-01T00:00:00+00:00')");
        return id;
    };
    // The stored reason says who excluded the material and why it was rejected before that. The
    // list has to strip the leading part and show the rest.
    const std::string excluded = add_item("扫描/旧执照.pdf", "excluded", 0, "'excluded:user:ocr_deterministic_reject'");
    // A path that ends in a slash leaves no file name, which is the case for the list's substitute
    // name.
    const std::string partial = add_item("附件/", "partial", 1, "NULL");
    const core::Json more = list(1, 50);
    // The three entries from before and the two items just added.
    ASSERT_EQ(more["total"], 5) << more.dump();
    // Keyed by the id of each entry, so the checks below do not depend on where the two new ones
    // are sorted in.
    core::Json by_index = core::Json::object();
    for (const auto& c : more["items"]) by_index[c["indexId"].get<std::string>()] = c;
    // An entry taken from the coverage table has the item's id behind "coverage:" as its index id,
    // since there is no card whose id it could use.
    const core::Json& skipped_card = by_index["coverage:" + excluded];
    // Shown without its folder 扫描, unlike the contract above, which came from a card and keeps its
    // path.
    EXPECT_EQ(skipped_card["relativePath"], "旧执照.pdf");
    // What is left of the stored reason after "excluded:user:". Together with the deterministic
    // mark it tells that the rejection came from the rules.
    EXPECT_EQ(skipped_card["reasonCode"], "ocr_deterministic_reject");
    EXPECT_EQ(skipped_card["deterministic"], true);
    EXPECT_EQ(skipped_card["skipped"], true);
    EXPECT_EQ(skipped_card["recognizable"], false);
    const core::Json& partial_card = by_index["coverage:" + partial];
    EXPECT_EQ(partial_card["relativePath"], "未命名材料");
    // There is no text to quote, so the mark for partial reading stands alone as the summary.
    EXPECT_EQ(partial_card["summary"], "[部分读取]");
    // Partly read counts as readable: the entry is ok, and the partial filter below is what
    // singles it out.
    EXPECT_EQ(partial_card["status"], "ok");
    IndexCardFilterInput skipped, partial_only;
    skipped.skipped_only = true;
    partial_only.partial_only = true;
    EXPECT_EQ(list(1, 50, skipped)["total"], 1);
    EXPECT_EQ(list(1, 50, partial_only)["items"][0]["indexId"], "coverage:" + partial);
    // Still empty now that a skipped entry exists, because being skipped does not make it failed.
    EXPECT_EQ(list(1, 50, failed_skipped)["total"], 0);
}

// Tests the border between two pages with the page size of fifty, both for the list and for
// locating a card.
TEST_F(DiligenceIndexTest, WithFiftyCardsToAPageTheFiftyFirstOpensPageTwo) {
    const fs::path folder = home.path() / "fifty-one";
    fs::create_directories(folder);
    for (int i = 1; i <= 51; ++i) {
        // The leading zero makes the order of the names the order of the numbers. Without it 材料10
        // would sort before 材料2 and the last card would not be number 51.
        const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
        qm::testing::write_file(folder / ("材料" + n + ".txt"), "第 " + n + " 份：甲公司对外签订的合同。");
    }
    // The texts differ in their number, so no two files share a recognised view and each gets a
    // card.
    const std::string project = create_project(folder);
    auto worker = make_worker();
    ASSERT_TRUE(worker->dispatch_cycle());
    worker->wait_for_idle();
    worker->stop();
    auto first = diligence_projects::list_diligence_index_cards(*database, space, project, 1, 50, {});
    auto second = diligence_projects::list_diligence_index_cards(*database, space, project, 2, 50, {});
    ASSERT_TRUE(first && second);
    ASSERT_EQ((*first)["items"].size(), 50u);
    // The extra card is alone on the second page, neither lost nor repeated from the first.
    ASSERT_EQ((*second)["items"].size(), 1u);
    EXPECT_EQ((*second)["total"], 51);
    EXPECT_EQ((*second)["items"][0]["relativePath"], "材料51.txt");
    // The two cards on either side of the border: index 49 is the fiftieth, with (50 - 1) / 50 + 1
    // = 1, and the next gives (51 - 1) / 50 + 1 = 2.
    struct Case {
        std::string link;
        int page;
    } cases[] = {{(*first)["items"][49]["documentLinkId"].get<std::string>(), 1},
                 {(*second)["items"][0]["documentLinkId"].get<std::string>(), 2}};
    // Locating must agree with the list about the page, or opening a card from elsewhere would
    // land on a page without it.
    for (const Case& c : cases) {
        auto located = diligence_projects::locate_diligence_index_card(*database, space, project, c.link, 50, {});
        ASSERT_TRUE(located);
        EXPECT_EQ((*located)["found"], true);
        EXPECT_EQ((*located)["page"], c.page) << c.link;
        EXPECT_EQ((*located)["pageSize"], 50);
    }
}

// Calls the follow-up step directly with a finished job, first with nothing waiting and then with
// one request, and lets the worker run the round that the second call queues.
TEST_F(DiligenceIndexTest, AForcedReRecognitionStillWaitingAtTheEndOfARoundQueuesTheNextRound) {
    const fs::path folder = home.path() / "dataroom";
    fs::create_directories(folder);
    pdf::testing::write_test_pdf(folder / "协议.pdf", {{595, 842, repeated("股权转让协议：转让价款二千万元。", 8)}});
    const std::string project = create_project(folder);
    auto worker = make_worker();
    ASSERT_TRUE(worker->dispatch_cycle());
    worker->wait_for_idle();
    const std::string first = index_job(project);
    ASSERT_EQ(text("SELECT state FROM analysis_jobs WHERE id = '" + first + "'"), "succeeded");
    // Loaded inside a lambda so that the connection is given back as soon as the job has been
    // read, before the step below needs one.
    auto ended = [&] {
        auto conn = database->acquire();
        return analysis_jobs::load_analysis_job(conn.value().get(), first, space).value();
    }();

    // Nothing waits: no new round.
    start_forced_reocr_follow_up_round(*worker, ended);
    // Without a waiting request the step returns before it calls the service, so the counter stays
    // at zero and the newest job is still the first.
    EXPECT_EQ(follow_up_rounds, 0);
    EXPECT_EQ(index_job(project), first);

    // The lawyer asks for the agreement to be read again after the round.
    const std::string link = text("SELECT document_link_id FROM diligence_material_index WHERE case_id = '" + project + "'");
    // Made after the round has ended, so the round's own follow-up check has not seen it.
    auto requested = material_actions::request_case_material_reocr(database->pool(), space, project, link);
    ASSERT_TRUE(requested) << requested.error();
    start_forced_reocr_follow_up_round(*worker, ended);
    // One call for one request. The checks below show that it led to a queued job and not merely
    // to an attempt.
    EXPECT_EQ(follow_up_rounds, 1);
    const std::string next = index_job(project);
    ASSERT_NE(next, first);
    EXPECT_EQ(text("SELECT state FROM analysis_jobs WHERE id = '" + next + "'"), "queued");

    // That round takes the request.
    ASSERT_TRUE(worker->dispatch_cycle());
    // The follow-up round ends with the same check. By then the request has been taken, which
    // keeps one round from leading to the next without end.
    worker->wait_for_idle();
    worker->stop();
    EXPECT_EQ(text("SELECT state FROM analysis_jobs WHERE id = '" + next + "'"), "succeeded")
        << text("SELECT group_concat(message, ' / ') FROM analysis_job_failures WHERE analysis_job_id = '" + next + "'");
    // Looks for requests that are still queued and not for a particular final state.
    EXPECT_EQ(text("SELECT count(*) FROM material_reocr_requests WHERE document_link_id = '" + link +
                   "' AND state = 'queued'"),
              "0");
}

// A material the round read previews with the references its original and
// text are opened with; once the project is archived the material access
// refuses it.
TEST_F(DiligenceIndexTest, AReadMaterialPreviewsWithItsReferencesUntilTheProjectIsArchived) {
    const fs::path folder = home.path() / "dataroom";
    fs::create_directories(folder / "合同");
    pdf::testing::write_test_pdf(folder / "合同" / "协议.pdf", {{595, 842, repeated("股权转让协议：转让价款二千万元。", 8)}});
    const std::string project = create_project(folder);
    auto worker = make_worker();
    ASSERT_TRUE(worker->dispatch_cycle());
    worker->wait_for_idle();
    worker->stop();
    // The project has one material, so the query without a path finds its link.
    const std::string link = text("SELECT document_link_id FROM diligence_material_index WHERE case_id = '" + project + "'");
    ASSERT_FALSE(link.empty());

    auto preview = diligence_projects::load_diligence_material_preview(*database, space, project, link);
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ((*preview)["documentLinkId"], link);
    // The file name comes without its folder, while the display name below keeps it.
    EXPECT_EQ((*preview)["filename"], "协议.pdf");
    EXPECT_EQ((*preview)["displayName"], "合同/协议.pdf");
    EXPECT_EQ((*preview)["hasDerivedText"], true);
    // The two references are made by the program, so the test asks that they are present and does
    // not fix their form.
    EXPECT_FALSE((*preview)["inventoryRef"].get<std::string>().empty());
    EXPECT_FALSE((*preview)["contentKey"].get<std::string>().empty());

    // Loaded after the round, which raised the revision that archiving is given.
    auto loaded = diligence_projects::load_diligence_project(*database, space, project);
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(diligence_projects::archive_diligence_project(*database, space, principal, project, loaded->revision));
    auto refused = diligence_projects::load_diligence_material_preview(*database, space, project, link);
    ASSERT_FALSE(refused);
    // Checks the beginning of the code alone: the refusal has to come from the material access,
    // whatever the detail behind it.
    EXPECT_TRUE(refused.error().starts_with("case_material_access_")) << refused.error();
}

// Two files of the same bytes share one recognised view: the second is
// listed from the round's coverage, under its own file name (a long name
// that no short-string buffer holds).
TEST_F(DiligenceIndexTest, TheSecondCopyOfOneTextIsListedUnderItsOwnName) {
    const fs::path folder = home.path() / "dataroom";
    fs::create_directories(folder);
    const std::string name = "营业执照（二〇二五年年检后换发的正本）扫描件副本.txt";
    // Both files hold the same bytes under different names, and that is what makes them share a
    // view.
    qm::testing::write_file(folder / name, "营业执照：甲公司，注册资本一千万元。");
    qm::testing::write_file(folder / "b.txt", "营业执照：甲公司，注册资本一千万元。");
    const std::string project = create_project(folder);
    auto worker = make_worker();
    ASSERT_TRUE(worker->dispatch_cycle());
    worker->wait_for_idle();
    worker->stop();
    auto listed = diligence_projects::list_diligence_index_cards(*database, space, project, 1, 50, {});
    ASSERT_TRUE(listed);
    std::vector<std::string> paths;
    for (const auto& item : (*listed)["items"]) paths.push_back(item["relativePath"].get<std::string>());
    // Both names are listed, in order of path, where the Latin letter sorts before the Chinese
    // ones.
    EXPECT_EQ(paths, (std::vector<std::string>{"b.txt", name}));
}

// The enrichment as the program runs it, with the model's reply scripted
// per material.
class ScriptedEnrichment final : public DiligenceIndexCardPort {
public:
    // The reply function gets the material's path, so a test can answer differently for each file
    // and change its answers between cycles.
    ScriptedEnrichment(base::V5Paths paths, std::function<std::string(const std::string& path)> reply)
        : paths_(std::move(paths)), reply_(std::move(reply)) {}

    // Runs the program's own enrichment with the stored text and the scripted reply. An unreadable
    // reply is recorded on the card and still returns 1; an error comes back only when the
    // enrichment itself reports one, passed on as a database error.
    std::expected<std::uint64_t, AnalysisWorkerError> enrich_diligence_index_card(
        db::Pool& pool, const IndexCardToEnrich& card) override {
        auto done = diligence_projects::enrich_index_card(
            pool, {card.card_id, card.data_space_id, card.markdown_ref, card.relative_path, card.page_count},
            [this](std::string_view ref) -> std::expected<std::string, std::string> {
                auto t = material_access::read_source_view_text(paths_, ref);
                if (!t) return std::unexpected(t.error());
                return material_access::compress_empty_table_cells(*t);
            },
            [this](std::string_view path, std::string_view message) -> std::expected<std::string, std::string> {
                // Held while the reply is made, so messages and replies stay in step. The reply
                // function must not call back into this object, because the mutex cannot be locked
                // twice.
                std::lock_guard lk(mu_);
                messages_.emplace_back(message);
                return reply_(std::string(path));
            });
        {
            // Counted after the enrichment has returned and whatever its result, so a test that
            // waits for two finds the outcome of both cards settled.
            std::lock_guard lk(mu_);
            ++finished_;
            cv_.notify_all();
        }
        if (!done) return std::unexpected(AnalysisWorkerError::database(done.error()));
        return 1;
    }
    // Waits for at least n finished cards, failures included, and gives up after sixty seconds.
    bool wait_finished(int n) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return finished_ >= n; });
    }
    // Returns a copy taken under the lock, since another card may be adding its message at the
    // same time.
    std::vector<std::string> messages() {
        std::lock_guard lk(mu_);
        return messages_;
    }

private:
    base::V5Paths paths_;
    std::function<std::string(const std::string&)> reply_;
    // Guards the messages and the counter, which the enrichment and the test's thread both use.
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> messages_;
    int finished_ = 0;
};

// Runs the worker through its own loop with a scripted model. One card is filled from a good
// reply, the other keeps its rule-based text with the failure recorded, and a retry asked for by
// the lawyer fills it as well.
TEST_F(DiligenceIndexTest, TheEndOfARoundWakesTheEnrichmentWhichFillsTheCardsOrRecordsWhyNot) {
    const fs::path folder = home.path() / "dataroom";
    fs::create_directories(folder);
    pdf::testing::write_test_pdf(folder / "营业执照.pdf",
                                 {{595, 842, repeated("营业执照：甲公司，注册资本一千万元，法定代表人张三。", 8)}});
    pdf::testing::write_test_pdf(folder / "章程.pdf",
                                 {{595, 842, repeated("公司章程：股东会是公司的权力机构。", 8)}});
    const std::string project = create_project(folder);

    // Read by the reply through a reference. The test changes it after the worker has stopped, so
    // no other thread is reading it then.
    bool articles_readable = false;
    auto port = std::make_shared<ScriptedEnrichment>(paths, [&](const std::string& path) -> std::string {
        // Plain prose without any JSON, for which the enrichment can find no fields.
        if (path == "章程.pdf" && !articles_readable) return "抱歉，我无法判断。";
        // A good reply as models tend to give it: some thinking first, then the JSON in a code
        // fence. Both wrappings have to come off, and the importance 高 has to be stored as "high".
        return "<think>先看材料类型。</think>\n```json\n{\"subject\":\"甲公司\",\"material_type\":\"corp_basic\","
               "\"summary\":\"" + path + " 的模型摘要\",\"importance\":\"高\",\"key_fields\":{\"注册资本\":\"一千万元\"},"
               "\"confidence\":0.9}\n```";
    });
    // Built by hand because make_worker sets no enrichment port. The follow-up service is left
    // unset, as no re-recognition is requested here.
    AnalysisWorkerServices s;
    s.database = database;
    s.recognition = make_material_recognition_stage(database, recognition_services);
    s.read_recognised_text = [this](std::string_view ref) -> std::optional<std::string> {
        auto t = material_access::read_source_view_text(paths, ref);
        if (!t) return std::nullopt;
        return material_access::compress_empty_table_cells(*t);
    };
    s.index_cards = port;
    auto worker = std::make_shared<AnalysisWorker>(std::move(s));
    // Starts the worker's own loop instead of a single cycle, so the path from the queued job to
    // the woken enrichment is tested as a whole.
    ASSERT_TRUE(worker->start());
    // The round's end wakes the side task, which takes both fresh cards.
    ASSERT_TRUE(port->wait_finished(2)) << "the enrichment never ran";
    // Stopped before the cards are read, so that nothing else writes to them during the checks and
    // the later cycles run on this thread alone.
    worker->stop();

    // Shows the fields the model fills, then the recorded error and the summary. An empty place
    // between two bars is a field without a value.
    auto card = [&](const std::string& path) {
        return text("SELECT c.model_version || '|' || coalesce(c.subject, '') || '|' || coalesce(c.material_type, '') || "
                    "'|' || coalesce(c.importance, '') || '|' || coalesce(c.key_fields_json, '') || '|' || "
                    "coalesce(c.confidence, '') || '|' || coalesce(c.enrichment_error, '') || '|' || c.summary FROM "
                    "diligence_material_index c JOIN source_view_source_bindings b ON b.source_view_id = "
                    "c.source_view_id WHERE c.case_id = '" + project + "' AND b.relative_path = '" + path + "'");
    };
    EXPECT_EQ(card("营业执照.pdf"),
              "diligence-index-card-v1|甲公司|corp_basic|high|{\"注册资本\":\"一千万元\"}|0.9||营业执照.pdf 的模型摘要");
    // An unreadable reply leaves the rule-based card and records a first transient failure.
    const std::string articles = card("章程.pdf");
    EXPECT_TRUE(articles.starts_with("deterministic-material-index-v1||||||[transient:1] ")) << articles;
    EXPECT_NE(articles.find("; raw = 抱歉，我无法判断。|章程.pdf：--- 第 1 页 --- 公司章程"), std::string::npos) << articles;
    const auto messages = port->messages();
    // One message for each card: the unreadable reply was not answered by asking the model again
    // at once.
    ASSERT_EQ(messages.size(), 2u);
    for (const auto& m : messages) EXPECT_TRUE(m.find("\n输入形态：sampled_text\n\n材料正文：\n--- 第 1 页 ---") != std::string::npos) << m;

    // Neither card is taken again; the lawyer's retry puts the failed one back.
    EXPECT_EQ(run_index_card_enrichment_cycle(database->pool(), port, core::system_clock_instance()), 0u);
    // No single card is named, so the retry covers the project. It resets one card, since the
    // other has nothing to retry.
    auto reset = diligence_projects::retry_index_card_enrichment(*database, space, project, std::nullopt,
                                                                 core::now_rfc3339());
    ASSERT_TRUE(reset) << reset.error().text();
    EXPECT_EQ(*reset, 1);
    // Set before the next cycle, so the same card now gets a reply that can be read.
    articles_readable = true;
    EXPECT_EQ(run_index_card_enrichment_cycle(database->pool(), port, core::system_clock_instance()), 1u);
    // All fields are filled on the second attempt. The two bars before the summary below show that
    // the recorded error was cleared with it.
    EXPECT_TRUE(card("章程.pdf").starts_with("diligence-index-card-v1|甲公司|corp_basic|high|")) << card("章程.pdf");
    EXPECT_TRUE(card("章程.pdf").ends_with("||章程.pdf 的模型摘要")) << card("章程.pdf");
}

}  // namespace
}  // namespace qm::analysis_worker
