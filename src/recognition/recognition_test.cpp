/*
 * Runs the material recognition stage end to end against folders written to a temporary directory,
 * then checks its ordered runner and its small rules on their own. The fixture wires real pipeline
 * services to a fake OCR box and a canned transcription. A stage test writes a folder, imports it,
 * loads the resulting job, runs the stage with recording hooks and reads the outcome back through
 * SQL. Anything that must look like a change since the scan, such as a deleted file, has to happen
 * between the import and the stage run.
 */
#include "recognition/recognition.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "case_domain/materials.h"
#include "case_import/case_import.h"
#include "fs_test_support.h"
#include "pdf/pdf_test_support.h"
#include "recognition/recognition_test_support.h"
#include "extraction/extraction.h"
#include "fakes/fake_local_box.h"
#include "materials/coverage_units.h"
#include "ocr/ocr.h"

namespace qm::recognition {
namespace {

namespace fs = std::filesystem;
using qm::testing::write_file;

// The case domain's link service as the worker lends it.
class CaseLinks final : public materials::DocumentLinkService {
public:
    // Links inside the caller's transaction, so the link commits or rolls back with the caller's
    // other writes. Of the identifiers passed in, only the document and the case file are used.
    std::expected<std::string, materials::LinkFailure> link_document_to_case_path(
        db::Connection& txn, std::string_view document_id, std::string_view, std::string_view case_file_id,
        const fs::path& path) override {
        auto link = case_domain::link_document_to_case_path(txn, case_file_id, document_id, path);
        // An archived case is carried as a separate flag beside the error text, so the caller can
        // tell it from other link failures without parsing the message.
        if (!link)
            return std::unexpected(materials::LinkFailure{
                link.error().kind == case_domain::MaterialSourceError::Kind::CaseArchived, link.error().text()});
        return link->id;
    }
};

// Stands in for the analysis worker. A test sets `cancel` or `pause` before the run to choose what
// the checks answer, and reads the counters and `recorded` afterwards. The closing hooks only
// count their calls and leave the job row as it is.
class Hooks final : public StageHooks {
public:
    int closed_empty = 0, archived_stops = 0;
    bool cancel = false, pause = false;
    std::vector<std::string> recorded;
    std::expected<bool, RecognitionError> cancellation_check() override { return cancel; }
    std::expected<bool, RecognitionError> apply_pause_at_safe_boundary() override { return pause; }
    std::expected<void, RecognitionError> stop_archived_case_job() override {
        ++archived_stops;
        return {};
    }
    std::expected<void, RecognitionError> close_without_analysable_material() override {
        ++closed_empty;
        return {};
    }
    void material_recorded(const MaterialRecord& m, std::string_view state) override {
        // Each entry reads "path=state", in the order the stage reports the materials, so one list
        // shows both the outcome and the order.
        recorded.push_back(m.relative_path + "=" + std::string(state));
    }
};

// Holds everything the stage borrows. `services` points to `manager`, which points to `artifacts`
// and `links`, and the callbacks capture the fixture itself, so none of them may be used after the
// test's fixture is gone.
class RecognitionStage : public testing::ImportFixture {
protected:
    void SetUp() override {
        ImportFixture::SetUp();
        manager.pool = &database->pool();
        manager.data_root = data.path();
        manager.source_views_dir = data.path() / "source-views";
        manager.extraction = std::make_shared<materials::GateExtractionPort>(extraction::make_extraction_gate_services());
        manager.artifacts = &artifacts;
        manager.links = &links;

        // Starts from the default engine calls and replaces the settings, the local gateway and
        // the TextIn lane. TextIn fails here and no keyed engine is reported ready, so successful
        // OCR in these tests comes from the fake box.
        ocr::OcrEngineCalls calls = ocr::default_ocr_engine_calls();
        calls.load_settings = [this] { return settings(); };
        calls.local_gateway = [this](std::string_view endpoint, const fs::path& path, std::uint64_t budget,
                                     const ocr_engines::OcrProgressSink& progress) {
            ocr::GatewayOptions o;
            o.engine.load_settings = [this] { return settings(); };
            // Answers with an empty optional, so the box is called without a key and no stored key
            // is consulted.
            o.engine.keys.local_box_key = [] { return ocr_engines::KeyLookup(std::optional<std::string>()); };
            // The chunk cache lies in this fixture's own temporary directory, which keeps one
            // test's cached chunks from hiding a box call in another.
            o.cache_root = data.path() / "chunk-cache";
            o.second = std::chrono::milliseconds(1);
            return ocr::recognize_with_local_gateway(endpoint, path, budget, progress, o);
        };
        calls.textin = [](const fs::path&, bool, bool) -> ocr_engines::TextInOutcome {
            // The text leads with its failure code and a colon, the form from which
            // `material_failure_code` takes the code.
            return ocr_engines::TextInFailure{"ocr_provider_unavailable: 测试中没有免费通道"};
        };
        services.manager = &manager;
        services.ocr = std::make_shared<ocr::ProductionOcrPort>(calls);
        services.load_settings = [this] { return settings(); };
        services.engine_key_ready = [](std::string_view) { return false; };
        // Never opens the recording, so filler bytes after the header will do. The counter is a
        // plain int although materials are worked on several at once; that fits as long as a test
        // has no more than one recording with a waiting request.
        services.transcribe = [this](const fs::path&) -> std::expected<std::string, std::string> {
            ++transcriptions;
            return std::string("询问人：借款何时归还？被询问人：年底前。");
        };
    }

    // The port, the gateway and the stage all load this same record, so they agree on the engine.
    // Provider and endpoint are both needed: without either one, the box is not the configured
    // engine.
    std::expected<settings::Settings, std::string> settings() {
        settings::Settings s;
        s.ocr_provider = "local";
        s.local_ocr_endpoint = box.url();
        return s;
    }

    // Derives the job id from the data space, case and scan instead of searching for it, then
    // loads the row. Each `value()` throws when there is nothing to return, which ends the test at
    // that point.
    analysis_jobs::AnalysisJob job_of(const case_import::CaseImportResult& r) {
        const auto ids = case_import::derive_case_import_ids(space, r.case_id, r.inventory_scan_id);
        auto conn = database->acquire();
        return analysis_jobs::fetch_analysis_job(conn.value().get(), ids.job_id, space).value();
    }

    // Reads one column of a material's coverage item, found through the unit reference computed
    // from its relative path. NULL becomes an empty string, so a completed item without a reason
    // compares equal to "" in the tables. The column name is pasted into the SQL and must be a
    // literal.
    std::string item(const analysis_jobs::AnalysisJob& job, const std::string& path, const char* column) {
        return text(std::string("SELECT coalesce(") + column + ", '') FROM coverage_items WHERE analysis_job_id = '" +
                    job.id + "' AND unit_ref = '" + materials::prelink_unit_ref(path) + "'");
    }

    qm::testing::TempDir data;
    // Its initialiser reads `data.path()`, and members are built in declaration order, so `data`
    // has to stay declared above it. The directory is the one given to the manager as
    // `source_views_dir`.
    ocr::OcrArtifactCache artifacts{db::testing::shared_business_database().pool(), data.path() / "source-views"};
    CaseLinks links;
    materials::MaterialPipelineManager manager;
    RecognitionServices services;
    qm::testing::FakeLocalBox box;
    int transcriptions = 0;
};

// Eight identical lines joined by newlines, with none at the end. They give both pages of the
// complaint PDF a real text layer, so that it is read directly and adds no upload to the box.
std::string complaint_lines() {
    std::string lines;
    for (int i = 0; i < 8; ++i) lines += (i ? "\n" : "") + std::string("原告诉称，被告向原告借款十万元，约定年底前归还本金及利息，至今未还。");
    return lines;
}

// The folder of the table below.
void build_folder(const fs::path& root) {
    fs::create_directories(root / "一审");
    fs::create_directories(root / "证据");
    fs::create_directories(root / "排除");
    fs::create_directories(root / "录音");
    pdf::testing::write_test_pdf(root / "一审" / "起诉状.pdf",
                                 {{595, 842, complaint_lines()}, {595, 842, complaint_lines()}});
    // The empty text leaves the page without a text layer, which is what sends this PDF to OCR.
    pdf::testing::TestPdfPage scan{595, 842, "", false, 1.0};
    pdf::testing::write_test_pdf(root / "证据" / "借条扫描.pdf", {scan});
    write_file(root / "证据" / "转账截图.jpg", testing::exif_jpeg(3));
    // A Word file reduced to the two zip entries the direct text reading needs here.
    write_file(root / "一审" / "代理词.docx",
               testing::stored_zip(
                   {{"[Content_Types].xml", "<Types/>"},
                    {"word/document.xml", "<w:document><w:body><w:p><w:r><w:t>代理词：被告应当归还借款本金十万元及利息。"
                                          "</w:t></w:r></w:p></w:body></w:document>"}}));
    write_file(root / "排除" / "无关材料.txt", "这份材料与本案无关，律师在导入时排除。");
    // The explicit length 10 keeps the NUL bytes of the header. Without it the string would end
    // after "ID3\x03", at four bytes.
    write_file(root / "录音" / "询问.mp3", std::string("ID3\x03\x00\x00\x00\x00\x00\x00", 10) + std::string(600, 'a'));
    // The literal is split after \x18 because a hex escape takes every hex digit that follows, and
    // the "f" of "ftyp" would otherwise become part of it. The length 12 is four bytes plus eight,
    // and keeps the leading NULs.
    write_file(root / "录音" / "未申请.m4a", std::string("\x00\x00\x00\x18" "ftypM4A ", 12) + std::string(600, 'b'));
    write_file(root / "丢失.txt", "导入之后这份文件被删掉了，识别时已经读不到。");
}

TEST_F(RecognitionStage, EachKindOfMaterialEndsWithTheCoverageStateAndReasonOfItsRecognition) {
    qm::testing::TempDir home;
    const fs::path folder = home.path() / "王五诉赵六借款纠纷";
    build_folder(folder);
    auto imported = import(folder, freeze());
    ASSERT_TRUE(imported) << imported.error().code() << " " << imported.error().detail;
    const auto job = job_of(*imported);

    const std::string rule = core::new_uuid_v4();
    // Written after the import because it needs the job's material root. It covers the whole
    // folder recursively, and its id returns in the expected reason of the file inside.
    exec("INSERT INTO material_exclusions (id, data_space_id, material_root_id, target_kind, relative_path, "
         "recursive, source, state, reason_code, created_at, updated_at) VALUES ('" + rule + "', '" + space + "', '" +
         job.material_root_id + "', 'folder', '排除', 1, 'import_rule', 'active', 'import_preexclude:test', "
         "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
    // Only this recording gets a request. The other one has none and must end as not applicable,
    // which shows that the stage does not transcribe unasked.
    auto request = ocr::enqueue_reocr_request(database->pool(), space, job.material_root_id,
                                              audio_request_key(job.material_root_id, "录音/询问.mp3"));
    ASSERT_TRUE(request) << request.error();
    // Removed after the import, so the inventory still lists the file and the stage meets the loss
    // itself.
    fs::remove(folder / "丢失.txt");

    Hooks hooks;
    auto stage = run_material_recognition_stage(services, job, hooks);
    ASSERT_TRUE(stage) << stage.error().text();
    // False means go on to the next phase: one failed material does not stop the job.
    EXPECT_FALSE(*stage);

    struct Case {
        const char* path;
        const char* state;
        const char* reason;
    };
    // Kept in a named string because the table below stores only its `c_str()` pointer, which must
    // stay valid through the loop.
    const std::string excluded = "excluded:import_rule:" + rule;
    const Case cases[] = {
        {"一审/起诉状.pdf", "completed", ""},               // text read from the file
        {"证据/借条扫描.pdf", "completed", ""},             // no text layer: OCR through the box
        {"证据/转账截图.jpg", "completed", ""},             // a picture: OCR through the box
        {"一审/代理词.docx", "completed", ""},              // Word text read directly
        {"排除/无关材料.txt", "excluded", excluded.c_str()},  // under an import-rule folder exclusion
        {"录音/询问.mp3", "completed", ""},                 // a recording with a waiting request: transcribed
        {"录音/未申请.m4a", "not_applicable", "audio_transcription_pending"},
        {"丢失.txt", "failed", "source_file_unavailable"},  // gone since the scan
    };
    for (const auto& c : cases) {
        EXPECT_EQ(item(job, c.path, "state"), c.state) << c.path;
        EXPECT_EQ(item(job, c.path, "reason_code"), c.reason) << c.path;
    }
    // The two uploads are the scanned PDF and the picture. On a mismatch the recorded failure
    // messages are printed, since the count alone would not say which material went wrong.
    EXPECT_EQ(box.uploads().size(), 2u) << text("SELECT group_concat(message, ' | ') FROM analysis_job_failures");
    EXPECT_EQ(transcriptions, 1);
    // A consumed request is no longer waiting, so a later run does not transcribe the recording
    // again.
    EXPECT_EQ(text("SELECT state FROM material_reocr_requests WHERE id = '" + request->request_id + "'"), "consumed");
    // The message must begin with the material's path and a full-width colon, so a reader can tell
    // which file failed.
    EXPECT_EQ(count("SELECT count(*) FROM analysis_job_failures WHERE analysis_job_id = '" + job.id +
                    "' AND reason_code = 'source_file_unavailable' AND message LIKE '丢失.txt：%'"),
              1);
    EXPECT_EQ(count("SELECT count(*) FROM ocr_execution_attempts WHERE analysis_job_id = '" + job.id +
                    "' AND outcome = 'succeeded' AND engine_id = 'local-box-paddle-vl'"),
              2);
    // Outcomes were recorded in the byte order of the paths.
    std::vector<std::string> order = hooks.recorded;
    // `std::string` compares characters as unsigned bytes, so sorting gives the byte order of the
    // UTF-8 paths. The "=state" endings do not disturb it because no path here is a prefix of
    // another.
    std::vector<std::string> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(order, sorted);

    // The same job again: everything covered, nothing recognised twice.
    Hooks again;
    ASSERT_TRUE(run_material_recognition_stage(services, job, again));
    // The box and the counter live through both runs, so unchanged totals mean the second run made
    // no new calls.
    EXPECT_EQ(box.uploads().size(), 2u);
    EXPECT_EQ(transcriptions, 1);
}

TEST_F(RecognitionStage, AnotherCaseWithTheSameScansReusesTheOcrArtifactsWithoutCallingTheBox) {
    qm::testing::TempDir home;
    // Both cases receive the same scan and picture under the same names. Artifacts are identified
    // by content hash and engine, not by case, which is what lets the second case find them.
    for (const char* name : {"甲案", "乙案"}) {
        fs::create_directories(home.path() / name);
        pdf::testing::TestPdfPage scan{595, 842, "", false, 1.0};
        pdf::testing::write_test_pdf(home.path() / name / "借条扫描.pdf", {scan});
        write_file(home.path() / name / "转账截图.jpg", testing::exif_jpeg(5));
    }
    auto first = import(home.path() / "甲案", freeze());
    ASSERT_TRUE(first) << first.error().detail;
    Hooks hooks;
    ASSERT_TRUE(run_material_recognition_stage(services, job_of(*first), hooks));
    // Fixes the starting point: the later check for two uploads proves reuse only if the first
    // case really made both.
    ASSERT_EQ(box.uploads().size(), 2u);

    auto second = import(home.path() / "乙案", freeze());
    ASSERT_TRUE(second) << second.error().detail;
    const auto job = job_of(*second);
    ASSERT_TRUE(run_material_recognition_stage(services, job, hooks));
    EXPECT_EQ(box.uploads().size(), 2u);
    for (const char* path : {"借条扫描.pdf", "转账截图.jpg"}) EXPECT_EQ(item(job, path, "state"), "completed") << path;
    // Reuse is still written to the audit ledger, with one row per material marked by both its
    // outcome and its flag.
    EXPECT_EQ(count("SELECT count(*) FROM ocr_execution_attempts WHERE analysis_job_id = '" + job.id +
                    "' AND outcome = 'reused' AND reused = 1"),
              2);
}

TEST_F(RecognitionStage, AJobWithoutMaterialClosesAndStopsWithoutSeedingItems) {
    qm::testing::TempDir home;
    fs::create_directories(home.path() / "空案");
    write_file(home.path() / "空案" / "说明.txt", "本案目前只有这一份说明材料。");
    auto imported = import(home.path() / "空案", freeze());
    ASSERT_TRUE(imported) << imported.error().detail;
    // A generation of the root that no scan observed.
    auto job = job_of(*imported);
    // Changes only the copy in memory. The file and the database rows stay as imported, but the
    // stage looks for a generation that has no materials.
    job.scan_generation += 1;
    Hooks hooks;
    auto stage = run_material_recognition_stage(services, job, hooks);
    ASSERT_TRUE(stage) << stage.error().text();
    EXPECT_TRUE(*stage);
    EXPECT_EQ(hooks.closed_empty, 1);
    // No item with the pre-link prefix may exist, so the empty check has to come before the stage
    // seeds coverage items.
    EXPECT_EQ(count("SELECT count(*) FROM coverage_items WHERE analysis_job_id = '" + job.id +
                    "' AND unit_ref LIKE 'unit:prelink:%'"),
              0);
}

TEST_F(RecognitionStage, ACancelOrAPauseSeenAtTheEndStopsTheStage) {
    qm::testing::TempDir home;
    fs::create_directories(home.path() / "案");
    write_file(home.path() / "案" / "说明.txt", "本案目前只有这一份说明材料。");
    auto imported = import(home.path() / "案", freeze());
    ASSERT_TRUE(imported);
    const auto job = job_of(*imported);
    // Pass 0 sets `cancel` and pass 1 sets `pause`, each on fresh hooks, so each flag has to stop
    // the stage by itself.
    for (int which = 0; which < 2; ++which) {
        Hooks hooks;
        (which ? hooks.pause : hooks.cancel) = true;
        auto stage = run_material_recognition_stage(services, job, hooks);
        ASSERT_TRUE(stage) << stage.error().text();
        EXPECT_TRUE(*stage) << which;
    }
}

// ---------------------------------------------------------------- bounded, ordered work

TEST(OrderedBoundedRun, ASlowFirstItemHoldsDeliveryAndTheWindowStopsNewStarts) {
    constexpr std::size_t kCount = 40, kLimit = 4, kWindow = 16;
    std::mutex mu;
    std::condition_variable cv;
    bool release_first = false;
    std::size_t running = 0, max_running = 0, finished_while_first_ran = 0, started = 0;
    std::size_t started_before_release = 0;
    std::vector<std::size_t> delivered;
    std::atomic<bool> stop{false};
    run_ordered_bounded(
        kCount, kLimit, kWindow,
        [&](std::size_t i, const std::atomic<bool>&) {
            // Guards all the counters. Item 0 waits on the condition variable, which releases this
            // mutex while it sleeps; if it kept the lock, the later items could never finish and
            // release it.
            std::unique_lock lk(mu);
            ++started;
            max_running = std::max(max_running, ++running);
            if (i == 0) {
                cv.wait(lk, [&] { return release_first; });
            } else if (!release_first) {
                // The first is still running: once 15 later items are done
                // (the window is full) nothing else may start; let it go.
                if (++finished_while_first_ran == kWindow - 1) {
                    // Read before the release, so items started afterwards are not counted. The
                    // window of 16 is then item 0 plus the 15 finished but undelivered items,
                    // hence the expected value of 16.
                    started_before_release = started;
                    release_first = true;
                    cv.notify_all();
                }
            }
            --running;
        },
        [&](std::size_t i) {
            // Needs no lock, because deliveries happen on the thread that called the runner.
            delivered.push_back(i);
            return true;
        },
        stop);
    EXPECT_LE(max_running, kLimit);
    EXPECT_EQ(started_before_release, kWindow);
    std::vector<std::size_t> expected(kCount);
    for (std::size_t i = 0; i < kCount; ++i) expected[i] = i;
    // All forty positions arrive in order, although item 0 finished after fifteen later ones.
    EXPECT_EQ(delivered, expected);
    EXPECT_FALSE(stop.load());
}

TEST(OrderedBoundedRun, ARefusedDeliveryStopsNewWorkAndEmptyListsDeliverNothing) {
    std::atomic<bool> stop{false};
    std::vector<std::size_t> delivered;
    std::atomic<int> ran{0};
    // With a limit and window of 1, an item starts only after the one before it was delivered.
    // Deliveries 0 and 1 are accepted and 2 is refused, so exactly three items run. A wider window
    // could have started more before the refusal.
    run_ordered_bounded(
        20, 1, 1, [&](std::size_t, const std::atomic<bool>&) { ++ran; },
        [&](std::size_t i) {
            delivered.push_back(i);
            return i < 2;
        },
        stop);
    EXPECT_EQ(delivered, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(ran.load(), 3);
    // The runner itself raises the flag on a refused delivery, so work still running can see it.
    EXPECT_TRUE(stop.load());

    std::atomic<bool> stop2{false};
    run_ordered_bounded(
        0, 4, 16, [&](std::size_t, const std::atomic<bool>&) { ADD_FAILURE(); },
        [&](std::size_t) {
            ADD_FAILURE();
            return true;
        },
        stop2);
}

TEST(RecognitionConcurrency, TheUsersOwnBoxAllowsFourAndEverythingElseEight) {
    struct Case {
        std::optional<std::string> provider, endpoint;
        std::size_t limit;
    };
    // Four applies only when the provider is local and an endpoint is present. A blank endpoint
    // counts as absent, and an endpoint left over under another provider is ignored.
    const Case cases[] = {
        {"local", "http://127.0.0.1:8893", 4},
        {"local", "   ", 8},
        {"local", std::nullopt, 8},
        {"cloud", "http://127.0.0.1:8893", 8},
    };
    for (const auto& c : cases) {
        settings::Settings s;
        s.ocr_provider = c.provider;
        s.local_ocr_endpoint = c.endpoint;
        EXPECT_EQ(recognition_concurrency_limit(s), c.limit) << c.endpoint.value_or("none");
    }
    // Unreadable settings fall back to the general limit instead of stopping the stage.
    EXPECT_EQ(recognition_concurrency_limit(std::unexpected(std::string("unreadable"))), 8u);
}

// ---------------------------------------------------------------- the small rules

TEST(RecognitionRules, FolderRulesNameOutputFoldersButNeverTheFileItself) {
    struct Case {
        const char* path;
        bool collab;
        std::optional<std::string> reason;
    };
    // Names match whole path components: "过程稿/" under "产出" counts, "过程稿.pdf" does not. The OCR
    // output name matches in either letter case, with a hyphen or an underscore, and also as the
    // last component. The collaboration folder counts only while collaboration is in use.
    const Case cases[] = {
        {"卷宗装订/x.pdf", false, "quillmark_archive_output_directory"},
        {"产出/过程稿/x.pdf", false, "agent_draft_history"},
        {"产出/过程稿.pdf", false, std::nullopt},
        {"产出/卷宗台/x.md", false, "agent_fact_board_output"},
        {"a/_卷宗台/b.png", false, "agent_fact_board_output"},
        {"a/OCR-Output/b.pdf", false, "external_ocr_output_directory"},
        {"a/ocr_output", false, "external_ocr_output_directory"},
        {"所内协同/x.docx", true, "firm_collab_directory"},
        {"所内协同/x.docx", false, std::nullopt},
        {"一审/证据/借条.pdf", false, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(material_output_folder_reason(c.path, c.collab), c.reason) << c.path;
    EXPECT_TRUE(is_under_revoked_preexcluded_folder("卷宗装订/x.pdf", {"卷宗装订"}));
    // "卷宗" is a string prefix of "卷宗装订" but not its parent folder, so a plain prefix comparison
    // would wrongly match here.
    EXPECT_FALSE(is_under_revoked_preexcluded_folder("卷宗装订/x.pdf", {"卷宗"}));
}

TEST(RecognitionRules, TranscriptionAddressesEndInTheTranscriptionPath) {
    // Surrounding spaces and a trailing slash are dropped, and only the missing part of the path
    // is added, so a base address, one ending in "/v1/" and a complete one all give the same URL.
    const std::pair<const char*, const char*> cases[] = {
        {" http://127.0.0.1:9000 ", "http://127.0.0.1:9000/v1/audio/transcriptions"},
        {"http://127.0.0.1:9000/v1/", "http://127.0.0.1:9000/v1/audio/transcriptions"},
        {"http://127.0.0.1:9000/v1/audio/transcriptions/", "http://127.0.0.1:9000/v1/audio/transcriptions"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(transcription_request_url(in), out) << in;
}

TEST(RecognitionRules, FailureCodesProvidersAndSummaries) {
    struct Case {
        RecognitionError error;
        const char* code;
    };
    // A known code at the front of the text is taken as it stands. Other failures are recognised
    // by their wording, including the system's "os error 2", so rewording such a message changes
    // the code. Whatever matches nothing gets the general preparation code.
    const Case cases[] = {
        {RecognitionError::no_progress(), "observing_no_deliverable_progress"},
        {RecognitionError::source("ocr_password_required: 需要密码"), "ocr_password_required"},
        {RecognitionError::source("ocr_provider_unavailable: 没有服务"), "ocr_provider_unavailable"},
        {RecognitionError::source("材料在扫描后发生变化，请重新导入或重试扫描"), "source_changed_after_scan"},
        {RecognitionError::source("No such file or directory (os error 2)"), "source_file_unavailable"},
        {RecognitionError::source("别的原因"), "source_view_preparation_failed"},
    };
    for (const auto& c : cases) EXPECT_EQ(material_failure_code(c.error), c.code) << c.error.text();
    // The text names ocr.mineru first, yet ocr.paddle_vl is returned, so the answer does not
    // follow the order of appearance.
    EXPECT_EQ(ocr_provider_in_error("ocr.mineru 和 ocr.paddle_vl 都失败"), "ocr.paddle_vl");
    EXPECT_EQ(ocr_provider_in_error("别的"), std::nullopt);

    EXPECT_EQ(summarize_ocr_provider_failures({}),
              "ocr_provider_error: OCR 没有可执行的服务商尝试；请检查 OCR 凭据状态");
    // Exhaustion of the free lane alone keeps the general code, while the next case shows that an
    // exhausted ocr.mineru makes the whole summary a quota failure.
    EXPECT_TRUE(summarize_ocr_provider_failures({"ocr.textin_free: 满了 (ocr_quota_exhausted)"})
                    .starts_with("ocr_provider_error:"));
    EXPECT_TRUE(summarize_ocr_provider_failures({"ocr.mineru: 用完 (ocr_quota_exhausted)",
                                                 "ocr.textin_free: 忙 (ocr_lane_busy)"})
                    .starts_with("ocr_quota_exhausted: OCR 已尝试全部候选服务商；ocr.mineru"));
}

TEST(RecognitionRules, ArtifactIdentityChangesOnlyWithAForcedToken) {
    const std::string sha(64, 'a');
    auto plain = ocr_artifact_identity("paddle-vl", sha, std::nullopt);
    ASSERT_TRUE(plain);
    // Without a token the identity is repeatable, which lets an earlier artifact be found again. A
    // token changes the configuration hash, so a forced request misses the earlier results.
    EXPECT_EQ(plain->config_sha256, ocr_artifact_identity("paddle-vl", sha, std::nullopt)->config_sha256);
    EXPECT_NE(plain->config_sha256, ocr_artifact_identity("paddle-vl", sha, std::string("req-1"))->config_sha256);
    EXPECT_EQ(plain->model_id, "PaddleOCR-VL-1.6");
    EXPECT_FALSE(ocr_artifact_identity("unknown", sha, std::nullopt));
}

TEST(RecognitionRules, FileChecksAndPageMarkers) {
    qm::testing::TempDir dir;
    write_file(dir.path() / "a.txt", "abc");
    const std::string sha = core::sha256_hex("abc");
    EXPECT_TRUE(verify_material_unchanged(dir.path() / "a.txt", sha, 3));
    // The hash is right and only the size differs, so a matching hash alone is not enough.
    EXPECT_EQ(verify_material_unchanged(dir.path() / "a.txt", sha, 4).error(),
              "材料在扫描后发生变化，请重新导入或重试扫描");
    write_file(dir.path() / "b.txt", "abcd");
    EXPECT_FALSE(verify_material_unchanged(dir.path() / "b.txt", sha, 3));
    fs::create_directories(dir.path() / "root");
    write_file(dir.path() / "outside.txt", "x");
    // The target exists, so the refusal comes from its lying outside the root and not from a
    // missing file.
    EXPECT_EQ(resolve_material_path(fs::canonical(dir.path() / "root"), "../outside.txt").error(),
              "材料路径越出已确认根目录");
    // The second marker ends in a carriage return and still counts. Text without markers counts as
    // one page, and text of only whitespace as none.
    EXPECT_EQ(count_page_markers("--- 第 1 页 ---\na\n--- 第 2 页 ---\r\nb\n--- 第 3 页 ---\n"), 3);
    EXPECT_EQ(count_page_markers("正文"), 1);
    EXPECT_EQ(count_page_markers("  \n"), 0);
}

}  // namespace
}  // namespace qm::recognition
