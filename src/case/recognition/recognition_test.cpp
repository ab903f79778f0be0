/*
 * Runs the recognition of a case's materials against a test database, temporary folders and a fake
 * local OCR box, and checks the smaller rules beside it on their own. A stage test writes a case
 * folder, imports it, fetches the analysis job of that import, then runs the whole stage, one
 * material or the OCR route and compares the stored rows and engine calls with a table. Engines,
 * transcription, vision and cancel checks are injected through one services object, so a test
 * swaps a port before a run and reads its counters after it. File changes, exclusions and
 * re-recognition requests come after the import, since they must differ from, or refer to, what
 * the scan recorded. The plain tests cover hot words, live progress, timing lines, ordered
 * parallel work and the wording of failures.
 */
#include "case/recognition/recognition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <zlib.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/log_test_support.h"
#include "foundation/core/fs.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "case/case_domain/materials.h"
#include "workspace/case_import/case_import.h"
#include "fs_test_support.h"
#include "documents/pdf/locked_pdf_test_support.h"
#include "documents/pdf/pdf.h"
#include "documents/pdf/pdf_test_support.h"
#include "case/recognition/recognition_internal.h"
#include "case/recognition/recognition_test_support.h"
#include "case/extraction/extraction.h"
#include "case/extraction/extraction_test_support.h"
#include "fakes/fake_local_box.h"
#include "case/analysis_jobs/job_cancel_request.h"
#include "case/materials/candidate_text.h"
#include "case/materials/coverage_units.h"
#include "case/materials/inventory_revision.h"
#include "case/ocr/artifacts.h"
#include "case/ocr/catalogue.h"
#include "case/ocr/gateway.h"
#include "case/ocr/production.h"
#include "case/ocr/reocr.h"
#include "case/ocr/route.h"
#include "case/ocr/route_decision.h"
#include "case/ocr_engines/ocr_engines.h"

namespace qm::recognition {
namespace {

namespace fs = std::filesystem;
using qm::testing::write_file;

// A hand-moved clock for traces, and the trace lines a backend logged.
struct TraceClock {
    // The instant sits behind a shared pointer, so copies of the clock and the callables from
    // now() read one time. That is also why advance() can be const: it moves the pointed-to
    // instant, not the member.
    std::shared_ptr<OcrTimingTrace::Instant> at =
        std::make_shared<OcrTimingTrace::Instant>(std::chrono::steady_clock::now());
    // Captures the pointer by value: the callable stays valid after the clock itself is gone and
    // follows each later advance().
    OcrTimingTrace::Now now() const {
        return [at = at] { return *at; };
    }
    void advance(std::chrono::milliseconds d) const { *at += d; }
};

// From `since` on when given: the same file reads the same way in every
// test, so a fixed file's line may also be an earlier test's.
std::vector<std::string> timing_lines(const std::string& backend, const base::testing::LogMark* since = nullptr) {
    // A line counts when it holds the tag and the backend name followed by a space, so asking for
    // "local-box" does not match a longer name that starts the same way. What the logger puts
    // before the tag is cut off, which lets callers compare whole lines.
    std::vector<std::string> out;
    // Without a mark the search runs over the recent lines of the process, other tests' included.
    // Callers without one therefore use a backend name made from a fresh UUID, or compare a count
    // taken before the run with one taken after it.
    for (auto& line : since ? since->lines() : base::recent_log_lines())
        if (auto at = line.find("[ocr-timing] "); at != std::string::npos && line.find("backend=" + backend + " ") != std::string::npos)
            out.push_back(line.substr(at));
    return out;
}

// The case domain's link service as the worker lends it.
class CaseLinks final : public materials::DocumentLinkService {
public:
    // Works on the connection it is lent and passes on the case file, the document and the path;
    // the two unnamed arguments play no part. The answer is the id of the link.
    std::expected<std::string, materials::LinkFailure> link_document_to_case_path(
        db::Connection& txn, std::string_view document_id, std::string_view, std::string_view case_file_id,
        const fs::path& path) override {
        // An archived case is the one failure kind the caller has to tell apart, so it travels as
        // a flag beside the text. The other kinds are reduced to their message.
        auto link = case_domain::link_document_to_case_path(txn, case_file_id, document_id, path);
        if (!link)
            return std::unexpected(materials::LinkFailure{
                link.error().kind == case_domain::MaterialSourceError::Kind::CaseArchived, link.error().text()});
        return link->id;
    }
};

// The stage's callbacks as a test sees them: the answers to cancel and pause are set beforehand,
// and what the stage reports back is counted or listed for the assertions after the run.
class Hooks final : public StageHooks {
public:
    int closed_empty = 0, archived_stops = 0;
    bool cancel = false, pause = false;
    // Entries have the form "path=state", in the order of the calls. Tests use the list both to
    // check the delivery order and, when it is empty, to show that no outcome was reported.
    std::vector<std::string> recorded;
    std::function<bool()> cancelled;  // asked when set, in place of `cancel`
    // When the function is set it is evaluated at each check, so the answer can change during a
    // run, for example from the moment a cancel row is stored.
    std::expected<bool, RecognitionError> cancellation_check() override { return cancelled ? cancelled() : cancel; }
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
        recorded.push_back(m.relative_path + "=" + std::string(state));
    }
};

// Fixture that joins the pipeline to fakes at its outer edges: the OCR box, the free channel and
// the transcription. The callables stored here capture the fixture, so a change to box_configured,
// asr_endpoint or the fake box takes effect in the next call without wiring anything again.
class RecognitionStage : public testing::ImportFixture {
protected:
    // The base class goes first because the wiring reads the inherited database straight away.
    void SetUp() override {
        ImportFixture::SetUp();
        manager.pool = &database->pool();
        manager.data_root = data.path();
        manager.source_views_dir = data.path() / "source-views";
        manager.extraction = std::make_shared<materials::GateExtractionPort>(extraction::make_extraction_gate_services());
        manager.artifacts = &artifacts;
        manager.links = &links;

        // Starts from the default engine calls and replaces three of them: the settings, the local
        // gateway and the free TextIn channel. What is not replaced keeps its default behaviour.
        ocr::OcrEngineCalls calls = ocr::default_ocr_engine_calls();
        calls.load_settings = [this] { return settings(); };
        // Goes through the real gateway code with a cache below this test's data folder and a key
        // lookup that succeeds with no key. The gateway's second is set to one millisecond, so
        // waits counted in it are short. The cancel token is read inside the call, so it is the
        // one in force for that call.
        calls.local_gateway = [this](std::string_view endpoint, const fs::path& path, std::uint64_t budget,
                                     const ocr_engines::OcrProgressSink& progress) {
            ocr::GatewayOptions o;
            o.engine.load_settings = [this] { return settings(); };
            o.engine.keys.local_box_key = [] { return ocr_engines::KeyLookup(std::optional<std::string>()); };
            o.cache_root = data.path() / "chunk-cache";
            o.second = std::chrono::milliseconds(1);
            o.cancel = ocr::EngineCallCancelScope::current();  // as the program's own call does
            return ocr::recognize_with_local_gateway(endpoint, path, budget, progress, o);
        };
        // This channel answers a failure for each file, so a test that keeps these calls cannot
        // get its text from it by accident when the box fails.
        calls.textin = [](const fs::path&, bool, bool) -> ocr_engines::TextInOutcome {
            return ocr_engines::TextInFailure{"ocr_provider_unavailable: 测试中没有免费通道"};
        };
        services.manager = &manager;
        services.ocr = std::make_shared<ocr::ProductionOcrPort>(calls);
        services.load_settings = [this] { return settings(); };
        // No engine key is ready, which leaves the local box and TextIn as candidates. Tests of
        // longer engine chains replace this with a function that answers true, or true for one
        // provider.
        services.engine_key_ready = [](std::string_view) { return false; };
        services.hotwords_dir = data.path() / "hotwords";
        // Counts the call and keeps the hot words it came with, then answers a fixed dialogue. The
        // count is what shows whether a recording was sent or its earlier transcript was used.
        services.transcribe = [this](const fs::path&, std::int64_t, const std::optional<std::string>& hotwords,
                                     const core::CancelToken&) -> std::expected<std::string, std::string> {
            ++transcriptions;
            last_hotwords = hotwords;
            return std::string("询问人：借款何时归还？被询问人：年底前。");
        };
    }

    // Built anew for each call from the members, so a test can switch the box off or move the
    // transcription endpoint between two runs. With the box switched off its endpoint is empty,
    // and the route no longer has it as a candidate.
    std::expected<settings::Settings, std::string> settings() {
        settings::Settings s;
        s.ocr_provider = "local";
        s.local_ocr_endpoint = box.url();
        if (!box_configured) s.local_ocr_endpoint.reset();
        // The speech-to-text channel the recordings go to (the transcription
        // itself is the fake above; nothing is sent to this address).
        s.transcription_provider = "reradivi";
        s.reradivi_asr_endpoint = asr_endpoint;
        return s;
    }
    std::string asr_endpoint = "http://127.0.0.1:9/v1";
    bool box_configured = true;

    // The job id is derived again from the space, the case and the scan, and the row is then
    // fetched by it. Each value() throws when its step failed, so a test stops here instead of
    // working on an empty job.
    analysis_jobs::AnalysisJob job_of(const case_import::CaseImportResult& r) {
        const auto ids = case_import::derive_case_import_ids(space, r.case_id, r.inventory_scan_id);
        auto conn = database->acquire();
        return analysis_jobs::fetch_analysis_job(conn.value().get(), ids.job_id, space).value();
    }

    // The material of the job's inventory at `path`, as the stage lists it.
    MaterialRecord material_at(const analysis_jobs::AnalysisJob& job, const std::string& path) {
        auto conn = database->acquire();
        // The root id is part of the condition because the same relative path occurs in several
        // imports; the path alone could return another case's row.
        auto st = conn.value()->prepare_uncached(
            "SELECT id, source_ref, relative_path, file_name, source_sha256, byte_size, modified_at FROM "
            "prelink_material_observations WHERE material_root_id = ? AND relative_path = ?");
        EXPECT_TRUE(st);
        st->bind(1, job.material_root_id).value();
        st->bind(2, path).value();
        EXPECT_TRUE(st->step().value_or(false)) << path;
        return MaterialRecord{st->column_text(0), st->column_text(1), std::nullopt,           st->column_text(2),
                              st->column_text(3), st->column_text(4), st->column_int64(5), st->column_optional_text(6)};
    }

    // NULL is read as an empty string, which is why the tables write "" for a material without a
    // reason. Numbers come back as text too, so a flag is compared with "1" or "0".
    std::string item(const analysis_jobs::AnalysisJob& job, const std::string& path, const char* column) {
        return text(std::string("SELECT coalesce(") + column + ", '') FROM coverage_items WHERE analysis_job_id = '" +
                    job.id + "' AND unit_ref = '" + materials::prelink_unit_ref(path) + "'");
    }

    base::testing::LogMark log_;  // before anything of the test is logged
    // Member order matters from here: the artifact cache is built from this folder's path, so the
    // folder has to be declared, and thereby constructed, before it. Destruction runs the other
    // way round, so the folder outlives the cache.
    qm::testing::TempDir data;
    ocr::OcrArtifactCache artifacts{db::testing::shared_business_database().pool(), data.path() / "source-views"};
    CaseLinks links;
    materials::MaterialPipelineManager manager;
    RecognitionServices services;
    qm::testing::FakeLocalBox box;
    int transcriptions = 0;
    std::optional<std::string> last_hotwords;
};

// Eight equal lines joined by newlines, with none after the last. Pages drawn with them are read
// from their text layer: in the test of the mixed folder this PDF completes and adds nothing to
// the box's upload count.
std::string complaint_lines() {
    std::string lines;
    for (int i = 0; i < 8; ++i) lines += (i ? "\n" : "") + std::string("原告诉称，被告向原告借款十万元，约定年底前归还本金及利息，至今未还。");
    return lines;
}

// The folder of the table below.
void build_folder(const fs::path& root) {
    // The parent folders are made here, and several of the names matter: the excluded folder is
    // matched by an exclusion row, and the recording's path is part of its request key.
    fs::create_directories(root / "一审");
    fs::create_directories(root / "证据");
    fs::create_directories(root / "排除");
    fs::create_directories(root / "录音");
    pdf::testing::write_test_pdf(root / "一审" / "起诉状.pdf",
                                 {{595, 842, complaint_lines()}, {595, 842, complaint_lines()}});
    // A page without text and with its last field at 1.0 stands for a scan: nothing can be read
    // from it directly, so it has to go to an OCR engine. The same page recurs in most of the scan
    // tests.
    pdf::testing::TestPdfPage scan{595, 842, "", false, 1.0};
    pdf::testing::write_test_pdf(root / "证据" / "借条扫描.pdf", {scan});
    write_file(root / "证据" / "转账截图.jpg", testing::exif_jpeg(3));
    write_file(root / "一审" / "代理词.docx",
               testing::stored_zip(
                   {{"[Content_Types].xml", "<Types/>"},
                    {"word/document.xml", "<w:document><w:body><w:p><w:r><w:t>代理词：被告应当归还借款本金十万元及利息。"
                                          "</w:t></w:r></w:p></w:body></w:document>"}}));
    write_file(root / "排除" / "无关材料.txt", "这份材料与本案无关，律师在导入时排除。");
    // The length 10 is given because the header holds zero bytes; without it the string would end
    // at the first of them and the file would lose part of its signature.
    write_file(root / "录音" / "询问.mp3", std::string("ID3\x03\x00\x00\x00\x00\x00\x00", 10) + std::string(600, 'a'));
    // The literal is split after \x18 because the next letter, f, is a hexadecimal digit and would
    // be taken into the escape. Four bytes and the eight of "ftypM4A " make the length of 12.
    write_file(root / "录音" / "未申请.m4a", std::string("\x00\x00\x00\x18" "ftypM4A ", 12) + std::string(600, 'b'));
    write_file(root / "丢失.txt", "导入之后这份文件被删掉了，识别时已经读不到。");
}

// Runs the stage once over eight materials that each end in their own way, compares their items,
// then runs the same job again to show that covered materials cost neither an upload nor a
// transcription.
TEST_F(RecognitionStage, EachKindOfMaterialEndsWithTheCoverageStateAndReasonOfItsRecognition) {
    qm::testing::TempDir home;
    const fs::path folder = home.path() / "王五诉赵六借款纠纷";
    build_folder(folder);
    auto imported = import(folder, freeze());
    ASSERT_TRUE(imported) << imported.error().code() << " " << imported.error().detail;
    const auto job = job_of(*imported);

    // The id is made before the row because it comes back in the result: the expected reason code
    // is "excluded:import_rule:" followed by this id.
    const std::string rule = core::new_uuid_v4();
    exec("INSERT INTO material_exclusions (id, data_space_id, material_root_id, target_kind, relative_path, "
         "recursive, source, state, reason_code, created_at, updated_at) VALUES ('" + rule + "', '" + space + "', '" +
         job.material_root_id + "', 'folder', '排除', 1, 'import_rule', 'active', 'import_preexclude:test', "
         "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
    auto request = ocr::enqueue_reocr_request(database->pool(), space, job.material_root_id,
                                              audio_request_key(job.material_root_id, "录音/询问.mp3"));
    ASSERT_TRUE(request) << request.error();
    // Removed only after the scan has recorded it, so the job still lists a material that can no
    // longer be opened. Removed earlier, it would not be in the inventory at all.
    fs::remove(folder / "丢失.txt");

    Hooks hooks;
    auto stage = run_material_recognition_stage(services, job, hooks);
    ASSERT_TRUE(stage) << stage.error().text();
    // False means that the stage ran to its end. True means that it closed or stopped the job,
    // which is what the tests of an empty case, a cancel and a pause expect.
    EXPECT_FALSE(*stage);

    struct Case {
        const char* path;
        const char* state;
        const char* reason;
    };
    // Kept in a named string because the table stores only its c_str() pointer; a temporary would
    // be gone before the loop reads it.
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
    // Two uploads, for the scanned PDF and the picture. The PDF with text and the Word file were
    // read directly, and the excluded, missing and unrequested materials did not reach the box.
    // The query only adds the stored failure messages to the output of a failing check.
    EXPECT_EQ(box.uploads().size(), 2u) << text("SELECT group_concat(message, ' | ') FROM analysis_job_failures");
    EXPECT_EQ(transcriptions, 1);
    // The recording went out with the library's words as its prompt.
    ASSERT_TRUE(last_hotwords);
    EXPECT_TRUE(last_hotwords->starts_with("请求权基础, 诉讼时效")) << *last_hotwords;
    // No test writes this file, so its presence shows that the run itself laid down the word
    // library in the folder named by the services.
    EXPECT_TRUE(fs::exists(data.path() / "hotwords" / "legal.txt"));
    EXPECT_EQ(text("SELECT state FROM material_reocr_requests WHERE id = '" + request->request_id + "'"), "consumed");
    // The stored message starts with the material's relative path and a full-width colon, so a
    // reader of the failure list sees which file it concerns.
    EXPECT_EQ(count("SELECT count(*) FROM analysis_job_failures WHERE analysis_job_id = '" + job.id +
                    "' AND reason_code = 'source_file_unavailable' AND message LIKE '丢失.txt：%'"),
              1);
    EXPECT_EQ(count("SELECT count(*) FROM ocr_execution_attempts WHERE analysis_job_id = '" + job.id +
                    "' AND outcome = 'succeeded' AND engine_id = 'local-box-paddle-vl'"),
              2);
    // Each engine call logged its timing once, as succeeded.
    for (const char* path : {"证据/借条扫描.pdf", "证据/转账截图.jpg"}) {
        const std::string sha = text("SELECT source_sha256 FROM prelink_material_observations WHERE relative_path = '" +
                                     std::string(path) + "'");
        int seen = 0;
        // Matched by the end of the line, which carries the first eight hex digits of the content
        // hash. A line with chunk or retry counts ends differently and would not be counted.
        for (const auto& line : timing_lines("local-box", &log_))
            if (line.ends_with(" outcome=succeeded sha=" + sha.substr(0, 8))) ++seen;
        EXPECT_EQ(seen, 1) << path;
    }
    // The items of the two materials an engine read are marked as such, and only those.
    EXPECT_EQ(item(job, "证据/借条扫描.pdf", "pi_intervened"), "1");
    EXPECT_EQ(item(job, "证据/转账截图.jpg", "pi_intervened"), "1");
    EXPECT_EQ(item(job, "一审/起诉状.pdf", "pi_intervened"), "0");
    // Outcomes were recorded in the byte order of the paths.
    std::vector<std::string> order = hooks.recorded;
    std::vector<std::string> sorted = order;
    // Strings compare byte by byte with bytes taken as unsigned, so UTF-8 Chinese names sort after
    // ASCII ones and the result depends on no locale.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(order, sorted);

    // The same job again: everything covered, nothing recognised twice.
    Hooks again;
    ASSERT_TRUE(run_material_recognition_stage(services, job, again));
    EXPECT_EQ(box.uploads().size(), 2u);
    EXPECT_EQ(transcriptions, 1);
}

// Nobody ever writes to these pipes: a reader that opened one the ordinary
// way would hold its recognition thread until the guard steps in.
TEST_F(RecognitionStage, MaterialsReplacedByNamedPipesAfterTheScanFailAtOnce) {
    qm::testing::TempDir home;
    const fs::path folder = home.path() / "案件";
    write_file(folder / "起诉状.txt", complaint_lines());
    write_file(folder / "借条.jpg", testing::exif_jpeg(3));
    auto imported = import(folder, freeze());
    ASSERT_TRUE(imported) << imported.error().code() << " " << imported.error().detail;
    const auto job = job_of(*imported);
    // Collected so that the guard knows which paths it has to watch. One material is read directly
    // as text and the other goes to OCR, so both ways of opening a file are covered.
    std::vector<fs::path> pipes;
    for (const char* name : {"起诉状.txt", "借条.jpg"}) {
        pipes.push_back(folder / name);
        // mkfifo refuses a path that already exists, so the scanned file has to go first. The pipe
        // then stands at the very path the inventory recorded.
        fs::remove(pipes.back());
        ASSERT_EQ(::mkfifo(pipes.back().c_str(), 0600), 0) << name;
    }
    // Set up before the stage starts, because a reader blocked on a pipe would leave no later
    // chance to do so. finish() comes before hung() is asked, so the answer covers the whole run.
    qm::testing::FifoHangGuard guard(pipes);
    Hooks hooks;
    auto stage = run_material_recognition_stage(services, job, hooks);
    guard.finish();
    EXPECT_FALSE(guard.hung()) << "recognition waited on a pipe";
    ASSERT_TRUE(stage) << stage.error().text();
    for (const char* name : {"起诉状.txt", "借条.jpg"}) {
        // Something does exist at the path, so the failure is a changed source and not a missing
        // file. The box got no upload either: the check comes before the engine.
        EXPECT_EQ(item(job, name, "state"), "failed") << name;
        EXPECT_EQ(item(job, name, "reason_code"), "source_changed_after_scan") << name;
    }
    EXPECT_TRUE(box.uploads().empty());
}

TEST_F(RecognitionStage, AnotherCaseWithTheSameScansReusesTheOcrArtifactsWithoutCallingTheBox) {
    qm::testing::TempDir home;
    // Both folders get the same bytes under the same names. That makes the content hash equal
    // while case, root and job differ, so a reuse in the second case can only come from the
    // content.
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
    ASSERT_EQ(box.uploads().size(), 2u);

    auto second = import(home.path() / "乙案", freeze());
    ASSERT_TRUE(second) << second.error().detail;
    const auto job = job_of(*second);
    ASSERT_TRUE(run_material_recognition_stage(services, job, hooks));
    // Still the two uploads of the first case. The ledger of the second job nevertheless holds one
    // row per scan, with the outcome "reused", so its history shows where the texts came from.
    EXPECT_EQ(box.uploads().size(), 2u);
    for (const char* path : {"借条扫描.pdf", "转账截图.jpg"}) EXPECT_EQ(item(job, path, "state"), "completed") << path;
    EXPECT_EQ(count("SELECT count(*) FROM ocr_execution_attempts WHERE analysis_job_id = '" + job.id +
                    "' AND outcome = 'reused' AND reused = 1"),
              2);
}

TEST_F(RecognitionStage, ARecordingAlreadyTranscribedOnTheSameChannelIsNotUploadedAgain) {
    // Each case holds the same recording with a waiting request; only a
    // changed channel sends it again.
    qm::testing::TempDir home;
    // Written out unchanged in each of the three folders, so the hash is the same and only the
    // endpoint can make a difference.
    const std::string recording = std::string("ID3\x03\x00\x00\x00\x00\x00\x00", 10) + std::string(900, 'r');
    struct Case {
        const char* folder;
        const char* endpoint;
        int transcriptions_after;
    };
    // The last column is a running total of the fixture's counter, not a count per case: 1 after
    // the first, still 1 after the reuse, 2 once the endpoint has changed.
    const Case cases[] = {
        {"甲案", "http://127.0.0.1:9/v1", 1},   // first time: transcribed
        {"乙案", "http://127.0.0.1:9/v1", 1},   // same channel: the transcript is reused
        {"丙案", "http://127.0.0.1:10/v1", 2},  // another endpoint: transcribed again
    };
    for (const auto& c : cases) {
        fs::create_directories(home.path() / c.folder);
        write_file(home.path() / c.folder / "询问.mp3", recording);
        // Set before the run because the settings are built from this member on each load; the
        // channel's identity follows from it.
        asr_endpoint = c.endpoint;
        auto imported = import(home.path() / c.folder, freeze());
        ASSERT_TRUE(imported) << imported.error().detail;
        const auto job = job_of(*imported);
        ASSERT_TRUE(ocr::enqueue_reocr_request(database->pool(), space, job.material_root_id,
                                               audio_request_key(job.material_root_id, "询问.mp3")));
        Hooks hooks;
        auto stage = run_material_recognition_stage(services, job, hooks);
        ASSERT_TRUE(stage) << stage.error().text();
        EXPECT_EQ(transcriptions, c.transcriptions_after) << c.folder;
        EXPECT_EQ(item(job, "询问.mp3", "state"), "completed") << c.folder;
    }
    // The transcript's configuration hash covers a version word, the channel and its endpoint,
    // joined by newlines. One recording therefore has two artifacts in the end: one for the
    // endpoint the first two cases share and one for the third.
    const std::string sha = core::sha256_hex(recording);
    EXPECT_EQ(count("SELECT count(*) FROM ocr_artifacts WHERE source_sha256 = '" + sha +
                    "' AND engine_id = 'asr:reradivi' AND model_id = 'default' AND config_sha256 = '" +
                    core::sha256_hex("asr-v1\nreradivi\nhttp://127.0.0.1:9/v1") + "'"),
              1);
    EXPECT_EQ(count("SELECT count(*) FROM ocr_artifacts WHERE source_sha256 = '" + sha + "'"), 2);
}

// An identity exists only while a channel is usable. Default settings give none, and neither does
// an endpoint made of blanks, so no transcript is looked up or kept under a half-configured
// channel.
TEST(TranscriptArtifactIdentity, FollowsTheChannelInForce) {
    settings::Settings off;
    EXPECT_EQ(transcript_artifact_identity(off, "ab"), std::nullopt);
    settings::Settings cloud;
    cloud.transcription_provider = "cloud";
    // The blanks around the address are there on purpose: the expected hash is taken over the
    // trimmed address, so an endpoint typed with stray spaces still finds the earlier transcript.
    cloud.cloud_asr_endpoint = "  https://asr.example.cn/v1 ";
    cloud.cloud_asr_model = "whisper-large";
    auto id = transcript_artifact_identity(cloud, "ab");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->engine_id, "asr:cloud");
    EXPECT_EQ(id->model_id, "whisper-large");
    EXPECT_EQ(id->config_sha256, core::sha256_hex("asr-v1\ncloud\nhttps://asr.example.cn/v1"));
    cloud.cloud_asr_endpoint = " ";
    EXPECT_EQ(transcript_artifact_identity(cloud, "ab"), std::nullopt);
}

// A job whose generation has no observed material is closed through the hook exactly once and
// reported as stopped, and no item is written for a material that was not in that generation.
TEST_F(RecognitionStage, AJobWithoutMaterialClosesAndStopsWithoutSeedingItems) {
    qm::testing::TempDir home;
    fs::create_directories(home.path() / "空案");
    write_file(home.path() / "空案" / "说明.txt", "本案目前只有这一份说明材料。");
    auto imported = import(home.path() / "空案", freeze());
    ASSERT_TRUE(imported) << imported.error().detail;
    // A generation of the root that no scan observed.
    auto job = job_of(*imported);
    // Changes the local copy of the job only; the stored job and its scan stay as the import left
    // them.
    job.scan_generation += 1;
    Hooks hooks;
    auto stage = run_material_recognition_stage(services, job, hooks);
    ASSERT_TRUE(stage) << stage.error().text();
    EXPECT_TRUE(*stage);
    EXPECT_EQ(hooks.closed_empty, 1);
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
    // The first pass sets cancel, the second pause, each on fresh hooks. Both run the same job, so
    // the check at the end has to be made even when the earlier pass has already dealt with the
    // material.
    for (int which = 0; which < 2; ++which) {
        Hooks hooks;
        (which ? hooks.pause : hooks.cancel) = true;
        auto stage = run_material_recognition_stage(services, job, hooks);
        ASSERT_TRUE(stage) << stage.error().text();
        EXPECT_TRUE(*stage) << which;
    }
}

// A transcription request is stored either way. What differs is whether a new round starts: not
// while a job of the case is still open, since that round can take the request up, but at once
// when none is open.
TEST_F(RecognitionStage, ATranscriptionRequestStartsARoundOnlyWhenTheCaseHasNoOpenAnalysis) {
    qm::testing::TempDir home;
    fs::create_directories(home.path() / "录音案");
    write_file(home.path() / "录音案" / "询问.mp3", std::string("ID3\x03\x00\x00\x00\x00\x00\x00", 10) + std::string(600, 'a'));
    auto imported = import(home.path() / "录音案", freeze());
    ASSERT_TRUE(imported) << imported.error().detail;
    const auto job = job_of(*imported);

    std::vector<std::string> started;
    ocr::TranscriptionRequestDeps deps;
    deps.pool = &database->pool();
    deps.data_space = [this]() -> std::expected<std::string, std::string> { return space; };
    deps.load_settings = []() -> std::expected<settings::Settings, std::string> {
        settings::Settings s;
        s.transcription_provider = "reradivi";
        s.reradivi_asr_endpoint = "http://127.0.0.1:9";
        return s;
    };
    // Only notes the case it was asked to start, so the list shows both whether and for which case
    // a round would begin.
    deps.start_reanalysis = [&](std::string_view, std::string_view case_id) -> std::expected<void, std::string> {
        started.emplace_back(case_id);
        return {};
    };
    // The request names the material by its inventory reference, derived from the space, the root,
    // the path encoding and the relative path, and not by a row id.
    const std::string ref = materials::inventory_ref_for_path(space, job.material_root_id, "unix_bytes", "询问.mp3");

    // The import's job is still queued: the request waits for that round.
    auto first = ocr::request_case_material_transcription(deps, imported->case_id, ref);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["status"], "queued");
    EXPECT_TRUE(started.empty());

    // The analysis has finished: asking (again) starts a round of its own.
    const int64_t task_revision =
        count("SELECT revision FROM agent_tasks WHERE id = '" + job.agent_task_id + "'");
    // The cancel takes the revision of the job's task, so it is read immediately before and not
    // remembered from the import.
    auto cancelled = analysis_jobs::cancel_analysis_job_through_fence(database->pool(), space, job.id, task_revision,
                                                                      core::now_rfc3339());
    ASSERT_TRUE(cancelled) << cancelled.error().text();
    // The request row of the first call is still waiting, so the status is "already_queued" and no
    // second row is announced. The round starts all the same, because the case no longer has an
    // open job.
    auto again = ocr::request_case_material_transcription(deps, imported->case_id, ref);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["status"], "already_queued");
    EXPECT_EQ(started, std::vector<std::string>{imported->case_id});
}

// An OCR engine that holds its call until the test lets it go.
class HeldOcr final : public materials::OcrPort {
public:
    std::mutex mu;
    std::condition_variable cv;
    // Both flags are guarded by the mutex above and only ever go from false to true, so a waiter
    // that comes late sees the state at once and cannot miss a signal.
    bool entered = false, released = false;
    // Holds the call until it is released or its token is cancelled.
    std::expected<materials::OcrExecutionResult, std::string> run_ocr(const fs::path&, std::string_view,
                                                                      const materials::OcrExecutionIdentity&,
                                                                      const materials::OcrExecutionGrant&,
                                                                      const core::CancelToken& cancel) override {
        // Announces the call before it waits, so wait_entered() returns only when the stage is
        // really inside the engine. The token's wait ends on a release or a cancel, and either way
        // the answer is the same failure; a test tells them apart by whether it had called
        // release() yet.
        std::unique_lock lk(mu);
        entered = true;
        cv.notify_all();
        (void)cancel.wait(lk, cv, [&] { return released; });
        return std::unexpected(std::string("ocr_provider_error: 已放行"));
    }
    void wait_entered() {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return entered; });
    }
    // Permanent: once released, this engine answers later calls without holding them.
    void release() {
        std::lock_guard g(mu);
        released = true;
        cv.notify_all();
    }
};

// The cancel is recorded while the engine holds the scan. The stage has to come back without a
// release, leave the item as it was, and write neither an attempt, a failure nor a reported
// outcome.
TEST_F(RecognitionStage, ACancelWhileAMaterialIsInRecognitionSkipsItAndRecordsNothing) {
    qm::testing::TempDir home;
    fs::create_directories(home.path() / "扫描案");
    pdf::testing::TestPdfPage scan{595, 842, "", false, 1.0};
    pdf::testing::write_test_pdf(home.path() / "扫描案" / "借条扫描.pdf", {scan});
    auto imported = import(home.path() / "扫描案", freeze());
    ASSERT_TRUE(imported) << imported.error().detail;
    const auto job = job_of(*imported);
    auto held = std::make_shared<HeldOcr>();
    services.ocr = held;
    // Shortens the interval of the cancel watch to 5 ms, so the recorded cancel is noticed almost
    // at once.
    services.cancel_tick = std::chrono::milliseconds(5);

    Hooks hooks;
    // Reads the table the cancel is stored in, so the hook and the watch agree: the answer turns
    // true with the stored request and not with a flag of the test.
    hooks.cancelled = [&] {
        return count("SELECT count(*) FROM analysis_job_cancel_requests WHERE analysis_job_id = '" + job.id + "'") > 0;
    };
    // Written by the runner thread and read only after join(), which is what makes the access
    // without a lock correct.
    std::expected<bool, RecognitionError> stage = false;
    std::thread runner([&] { stage = run_material_recognition_stage(services, job, hooks); });
    // Without this the cancel could be recorded before the material reaches the engine, and the
    // test would show a job stopped early instead of a call stopped midway.
    held->wait_entered();
    const int64_t task_revision = count("SELECT revision FROM agent_tasks WHERE id = '" + job.agent_task_id + "'");
    ASSERT_TRUE(analysis_jobs::cancel_analysis_job_through_fence(database->pool(), space, job.id, task_revision,
                                                                 core::now_rfc3339()));
    runner.join();  // the engine call was stopped on its token, never released
    held->release();
    // The stopped call leaves no row of its own, then or later.
    EXPECT_EQ(count("SELECT count(*) FROM ocr_execution_attempts WHERE analysis_job_id = '" + job.id + "'"), 0);
    ASSERT_TRUE(stage) << stage.error().text();
    EXPECT_TRUE(*stage);
    // Pending and not failed: a cancel says nothing about the material, so its item is left as it
    // was before the run.
    EXPECT_EQ(item(job, "借条扫描.pdf", "state"), "pending");
    EXPECT_TRUE(hooks.recorded.empty());
    EXPECT_EQ(count("SELECT count(*) FROM analysis_job_failures WHERE analysis_job_id = '" + job.id + "'"), 0);
}

// An OCR engine that tells of its states before it answers.
class ReportingOcr final : public materials::OcrPort {
public:
    // The variant without progress. If the stage took it, no phases and no page count would be
    // reported and the checks of the timing line would fail.
    std::expected<materials::OcrExecutionResult, std::string> run_ocr(const fs::path&, std::string_view,
                                                                      const materials::OcrExecutionIdentity&,
                                                                      const materials::OcrExecutionGrant&,
                                                                      const core::CancelToken&) override {
        return std::unexpected(std::string("ocr_provider_error: 没有进度可报"));
    }
    // Goes through queued and processing with 5 ms in each, names three pages, then fails. The
    // failure is intended: a call that did not succeed must log its phases and pages as well.
    std::expected<materials::OcrExecutionResult, std::string> run_ocr_with_progress(
        const fs::path&, std::string_view, const materials::OcrExecutionIdentity&, const materials::OcrExecutionGrant&,
        const core::CancelToken&, const Progress& progress) override {
        progress("queued", std::nullopt);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        progress("processing", 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return std::unexpected(std::string("ocr_provider_error: 识别失败"));
    }
};

// An engine that reads the file it is handed: one page of text per page,
// each naming its page in that file, and the page counts it was handed.
class PageCountingOcr final : public materials::OcrPort {
public:
    // One entry per call, counted from the file itself, so it shows whether the engine got the
    // whole document or only the pages cut out of it.
    std::vector<int> pages_handed;
    // Whether a file cut out for the engine sat in a folder only its owner
    // can enter (the material's own file is not checked).
    std::vector<bool> cut_out_private;
    // Numbers its answer by the pages of the file it was handed. In a cut-out these are not the
    // pages of the material, so a correct result shows that the stage put each text back in its
    // place.
    std::expected<materials::OcrExecutionResult, std::string> run_ocr(const fs::path& path, std::string_view,
                                                                      const materials::OcrExecutionIdentity&,
                                                                      const materials::OcrExecutionGrant&,
                                                                      const core::CancelToken&) override {
        auto pages = pdf::pdf_page_count(path);
        if (!pages) return std::unexpected("ocr_provider_error: " + pages.error());
        pages_handed.push_back(*pages);
        // A cut-out is recognised by its file name. The check looks at the folder and requires
        // that group and others have no permission bit there at all.
        if (path.filename() == "pages.pdf") {
            const auto perms = fs::status(path.parent_path()).permissions();
            cut_out_private.push_back((perms & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none);
        }
        std::string text;
        for (int i = 1; i <= *pages; ++i)
            text += pdf::page_marker(std::uint32_t(i)) + "\n\n扫描页识别文字（所交文件第 " + std::to_string(i) + " 页）\n\n";
        materials::OcrExecutionResult r;
        r.text = text;
        r.text_sha256 = core::sha256_hex(r.text);
        r.verification_state = "verified";
        r.store_as_artifact = true;
        return r;
    }
};

// Pages that have a text layer keep it, and pages that are only a picture are cut out, read and
// put back in order. A document that is scanned throughout is sent as it is.
TEST_F(RecognitionStage, APartlyScannedPdfSendsOnlyItsPicturePagesToTheEngine) {
    const std::string judgment = "本院认为，被告向原告借款十万元，有借条及转账记录为证，被告应当归还借款本金及利息。";
    const std::string notice = "如不服本判决，可以在判决书送达之日起十五日内向本院递交上诉状，上诉于北京市第三中级人民法院。";
    using Page = pdf::testing::TestPdfPage;
    struct Case {
        std::string name;
        std::vector<Page> pages;
        std::vector<int> handed;    // page counts of the files the engine got
        std::vector<std::string> text;  // the material's pages, in order
    };
    // In the first case page 2 is the only picture, so the engine gets a one-page file and calls
    // its text page 1; the result must show that text second. In the second case pages 1 and 3
    // become pages 1 and 2 of the cut-out. Each case has its own page width, so the files differ
    // in content.
    const std::vector<Case> cases = {
        {"drawn pages beside a scanned seal page",
         {{601, 842, judgment}, {601, 842, "", false, 1.0}, {601, 842, notice}},
         {1},
         {judgment, "扫描页识别文字（所交文件第 1 页）", notice}},
        {"two scanned pages among drawn ones, each in its place",
         {{602, 842, "", false, 1.0}, {602, 842, judgment}, {602, 842, "", false, 1.0}},
         {2},
         {"扫描页识别文字（所交文件第 1 页）", judgment, "扫描页识别文字（所交文件第 2 页）"}},
        {"a scan throughout goes whole",
         {{603, 842, "", false, 1.0}, {603, 842, "", false, 1.0}},
         {2},
         {"扫描页识别文字（所交文件第 1 页）", "扫描页识别文字（所交文件第 2 页）"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qm::testing::TempDir home;
        const fs::path folder = home.path() / "判决案";
        fs::create_directories(folder);
        ASSERT_TRUE(pdf::testing::write_test_pdf(folder / "判决书.pdf", c.pages));
        auto imported = import(folder, freeze());
        ASSERT_TRUE(imported) << imported.error().detail;
        const auto job = job_of(*imported);
        auto ocr = std::make_shared<PageCountingOcr>();
        services.ocr = ocr;
        Hooks hooks;
        ASSERT_TRUE(run_material_recognition_stage(services, job, hooks));
        EXPECT_EQ(ocr->pages_handed, c.handed);
        // The list is empty for the document scanned throughout, which went out under its own
        // name, so the loop then has nothing to check.
        for (const bool own : ocr->cut_out_private) EXPECT_TRUE(own) << "the cut-out pages were readable by others";
        EXPECT_EQ(item(job, "判决书.pdf", "state"), "completed");
        // The three cases use the same file name, so the newest active view by row id is the one
        // that belongs to the present case.
        const std::string ref = text("SELECT v.markdown_ref FROM source_views v JOIN source_view_source_bindings b ON "
                                     "b.source_view_id = v.id WHERE v.state = 'active' AND b.relative_path = '判决书.pdf' "
                                     "AND v.data_space_id = '" + space + "' ORDER BY v.rowid DESC LIMIT 1");
        auto body = core::read_file(manager.source_views_dir / ref);
        ASSERT_TRUE(body);
        std::vector<std::string> pages;
        // The stored text is split into pages again and each is trimmed, so the comparison rests
        // on which text is on which page and not on the blank lines between them.
        for (const auto& p : materials::assemble_pages(*body).pages)
            pages.emplace_back(core::trim_unicode_whitespace(p.text));
        EXPECT_EQ(pages, c.text) << *body;
    }
}

TEST(TextLayerPages, TheEnginesPagesTakeTheirPlacesAndNothingIsLost) {
    using Pages = std::vector<std::optional<std::string>>;
    // An empty optional stands for a page that was sent to the engine; a string is the text layer
    // of a page that was not. The engine's whole answer comes as one text, with or without page
    // markers.
    struct Case {
        std::string name;
        Pages pages;
        std::string ocr;
        std::string expected;
    };
    const std::string m1 = pdf::page_marker(1), m2 = pdf::page_marker(2), m3 = pdf::page_marker(3);
    // The engine's own numbers are dropped and its texts fill the gaps in order: with pages 甲,
    // gap, 丙 and the engine's page 1 reading 乙, the text 乙 ends up under marker 2. With too few
    // texts the last gap keeps its bare marker, so later page numbers hold. With too many, the
    // surplus joins the page in the gap and is not lost.
    const std::vector<Case> cases = {
        {"one page read, marked", {"甲", std::nullopt, "丙"}, m1 + "\n\n乙", m1 + "\n\n甲\n\n" + m2 + "\n\n乙\n\n" + m3 + "\n\n丙"},
        {"one page read, unmarked", {std::nullopt, "乙"}, "甲", m1 + "\n\n甲\n\n" + m2 + "\n\n乙"},
        {"two pages read", {std::nullopt, "乙", std::nullopt}, m1 + "\n\n甲\n\n" + m2 + "\n\n丙",
         m1 + "\n\n甲\n\n" + m2 + "\n\n乙\n\n" + m3 + "\n\n丙"},
        {"fewer pages read than sent", {std::nullopt, "乙", std::nullopt}, m1 + "\n\n甲",
         m1 + "\n\n甲\n\n" + m2 + "\n\n乙\n\n" + m3 + "\n\n"},
        {"more pages read than sent stay on the first", {"甲", std::nullopt}, m1 + "\n\n乙\n\n" + m2 + "\n\n丁",
         m1 + "\n\n甲\n\n" + m2 + "\n\n乙\n\n丁"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(merge_text_layer_pages(c.pages, c.ocr), c.expected);
    }
}

TEST_F(RecognitionStage, TheOcrTimingLineTellsThePhasesTheEngineReported) {
    qm::testing::TempDir home;
    fs::create_directories(home.path() / "扫描案");
    // A page size of its own, so no other test's timing line names this content.
    pdf::testing::TestPdfPage scan{597, 843, "", false, 1.0};
    const fs::path file = home.path() / "扫描案" / "借条扫描.pdf";
    pdf::testing::write_test_pdf(file, {scan});
    auto imported = import(home.path() / "扫描案", freeze());
    ASSERT_TRUE(imported) << imported.error().detail;
    services.ocr = std::make_shared<ReportingOcr>();
    Hooks hooks;
    ASSERT_TRUE(run_material_recognition_stage(services, job_of(*imported), hooks));
    const std::string sha = core::sha256_file_hex(file).value();
    std::vector<std::string> lines;
    // Searches all recent lines and picks by backend tag and by the first eight digits of the
    // content hash, so neither the engine's name nor the position in the log matters.
    for (auto& line : base::recent_log_lines())
        if (auto at = line.find("[ocr-timing] backend="); at != std::string::npos && line.find(" sha=" + sha.substr(0, 8)) != std::string::npos)
            lines.push_back(line.substr(at));
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
        // The page count can only come from the engine's progress report, since the call itself
        // failed and returned no text to count.
        EXPECT_NE(line.find(" pages=3 "), std::string::npos) << line;
        EXPECT_EQ(line.find("queued_ms=unknown"), std::string::npos) << line;
        EXPECT_EQ(line.find("processing_ms=unknown"), std::string::npos) << line;
    }
}

// Outcomes are stored one by one in path order. A failed write therefore ends the stage with its
// error, keeps what was stored before it, and leaves the rest for the next run.
TEST_F(RecognitionStage, AFailedOutcomeWriteKeepsTheOutcomesBeforeItAndTheNextRunRecognisesOnlyTheRest) {
    qm::testing::TempDir home;
    const fs::path folder = home.path() / "借款案";
    fs::create_directories(folder);
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        write_file(folder / name, std::string(name) + "：原告诉称，被告向原告借款十万元，约定年底前归还，至今未还。\n");
    auto imported = import(folder, freeze());
    ASSERT_TRUE(imported) << imported.error().detail;
    const auto job = job_of(*imported);
    // The write of b's outcome fails, as a full disk would make it.
    exec("CREATE TRIGGER refuse_b BEFORE UPDATE ON coverage_items WHEN NEW.unit_ref = '" +
         materials::prelink_unit_ref("b.txt") + "' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    Hooks first;
    auto failed = run_material_recognition_stage(services, job, first);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().text().find("disk full"), std::string::npos) << failed.error().text();
    // a.txt comes before b.txt in that order and was stored and reported. c.txt comes after it, so
    // it stays pending, whatever had already been read for it.
    EXPECT_EQ(first.recorded, std::vector<std::string>{"a.txt=completed"});
    EXPECT_EQ(item(job, "a.txt", "state"), "completed");
    EXPECT_EQ(item(job, "b.txt", "state"), "pending");
    EXPECT_EQ(item(job, "c.txt", "state"), "pending");

    exec("DROP TRIGGER refuse_b");
    Hooks again;
    auto second = run_material_recognition_stage(services, job, again);
    ASSERT_TRUE(second) << second.error().text();
    // Only the two open materials are reported by the second run; the finished one is not recorded
    // a second time.
    EXPECT_EQ(again.recorded, (std::vector<std::string>{"b.txt=completed", "c.txt=completed"}));
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) EXPECT_EQ(item(job, name, "state"), "completed") << name;
    // Each material has one active view, however often its path was read.
    EXPECT_EQ(count("SELECT count(*) FROM source_views WHERE data_space_id = '" + space + "' AND state = 'active'"), 3);
}

// ---------------------------------------------------------------- hot words

TEST(TranscriptionHotwords, LinesFilesAndTheLibraryOrder) {
    // Covers in one text what a word file may hold: a byte order mark, Windows line ends, a blank
    // line, a comment, a word of one character and surrounding blanks. The one-character word is
    // dropped, while "AB" with two characters stays.
    EXPECT_EQ(parse_hotword_text("\xEF\xBB\xBF财产保全\r\n  \r\n#  注释\n罪\n  诉讼时效  \nAB"),
              (std::vector<std::string>{"财产保全", "诉讼时效", "AB"}));
    // The user's own list may be separated by full-width commas, plain commas or line ends. The
    // one-character name is dropped here as well.
    EXPECT_EQ(split_user_hotwords("张三，李四,王五\n赵\r\n 钱七 "),
              (std::vector<std::string>{"张三", "李四", "王五", "钱七"}));

    qm::testing::TempDir dir;
    const fs::path folder = dir.path() / "hotwords";
    // A folder that cannot be listed, and an empty one: both seed lists.
    EXPECT_EQ(load_hotword_library(folder).size(), 95u);
    fs::create_directories(folder);
    const auto seeds = load_hotword_library(folder);
    ASSERT_EQ(seeds.size(), 95u);
    EXPECT_EQ(seeds[0], "请求权基础");
    // Position 62 is where the second built-in list begins: 62 legal words, then 33 others, 95 in
    // all. The expectation further down relies on this border.
    EXPECT_EQ(seeds[62], "卷宗台");

    // File names are matched without regard to case. AI.TXT takes the place of the 33 built-in
    // words of its list, and Extra.TXT counts as a word file although its extension is in
    // capitals.
    write_file(folder / "AI.TXT", "推理盒子\n知识库\n飞书\n");
    write_file(folder / "Extra.TXT", "额外词\n");
    write_file(folder / "a.txt", "甲词\n");
    write_file(folder / "notes.md", "不读的词\n");
    // A folder whose name ends in .txt must be passed over and must not end the loading.
    fs::create_directories(folder / "子目录.txt");
    write_file(folder / "legal.txt", std::string("\xB2\xC6\xB2\xFA", 4));  // GBK bytes: unreadable, its seed stands
    // The unreadable legal.txt leaves its 62 built-in words in force. Then come the three words of
    // AI.TXT, then a.txt before Extra.TXT; in plain byte order the capital E would have come
    // first.
    std::vector<std::string> expected(seeds.begin(), seeds.begin() + 62);
    for (const char* w : {"推理盒子", "知识库", "飞书", "甲词", "额外词"}) expected.emplace_back(w);
    EXPECT_EQ(load_hotword_library(folder), expected);
}

TEST(TranscriptionHotwords, MergeKeepsTheEarlierSourcesWithinTheCaps) {
    // The lists are joined in order of precedence, each word trimmed and kept at its first place:
    // the second 张三 and the later 财产保全 disappear, and the one-character 李 is dropped.
    EXPECT_EQ(merge_hotwords({"张三", " 财产保全 ", "张三", "李"}, {"违约金"}, {"财产保全", "诉讼时效"}),
              std::optional<std::string>("张三, 财产保全, 违约金, 诉讼时效"));
    // The only word is too short, so nothing is left, and the result is no prompt at all instead
    // of an empty one.
    EXPECT_EQ(merge_hotwords({}, {"某"}, {}), std::nullopt);

    std::vector<std::string> many, long_words;
    // Gives 词1000 to 词1149. The first hundred are kept, so 词1099 is the last one in, 词1100 is out,
    // and a hundred words are joined by 99 commas.
    for (int i = 0; i < 150; ++i) many.push_back("词" + std::to_string(1000 + i));
    auto hundred = merge_hotwords(many, {}, {});
    ASSERT_TRUE(hundred);
    EXPECT_EQ(std::count(hundred->begin(), hundred->end(), ','), 99);
    EXPECT_NE(hundred->find("词1099"), std::string::npos);
    EXPECT_EQ(hundred->find("词1100"), std::string::npos);

    for (int i = 0; i < 100; ++i) long_words.push_back(std::string(17, 'a') + std::to_string(100 + i));  // 20 characters
    auto capped = merge_hotwords(long_words, {}, {});
    ASSERT_TRUE(capped);
    // 81 words of 20 characters and 80 separators of two make 1,780. One more word would exceed
    // the limit, and a word is left out whole rather than cut. Counting from 100, the 81st word
    // ends in 180.
    EXPECT_EQ(capped->size(), 81u * 20 + 80u * 2);  // 82 words would be 1,802 characters
    EXPECT_TRUE(capped->ends_with(std::string(17, 'a') + "180"));
}

// Entries are grouped by job, and the live line shows the material that started first plus the
// number of others in work. The test uses a job id of its own, so entries of other tests cannot
// mix in.
TEST(MaterialProgressRegistry, NamesPhasesAndTheEarliestPreparationOfAJob) {
    const std::string job = "job-" + core::new_uuid_v4();
    struct Name {
        const char* given;
        std::optional<std::string> registered;
    };
    // Only the last part of a path is shown, with either kind of separator and after trimming. A
    // name that contains two dots in a row is refused even in the middle, and so is one made of
    // blanks.
    const Name names[] = {
        {"证据/借条扫描.pdf", "借条扫描.pdf"},
        {"  C:\\案件\\起诉状.pdf ", "起诉状.pdf"},
        {"\\\\server\\share\\代理词.docx", "代理词.docx"},
        {"证据/..", std::nullopt},
        {"借..条.pdf", std::nullopt},
        {"  ", std::nullopt},
    };
    // The guard lives for one pass of the loop and removes its entry when it ends, so each pass
    // sees at most its own material. A refused name gives no guard and leaves no entry.
    for (const auto& n : names) {
        const std::string unit = "unit:prelink:" + core::new_uuid_v4();
        auto guard = register_material_progress(job, unit, n.given);
        auto live = read_live_source_preparation(job);
        EXPECT_EQ(guard.has_value(), n.registered.has_value()) << n.given;
        EXPECT_EQ(live ? std::optional<std::string>(live->file_name) : std::nullopt, n.registered) << n.given;
    }
    EXPECT_FALSE(read_live_source_preparation(job)) << "every guard above was released";
    // Job and unit form the key of an entry, so neither may be empty.
    EXPECT_FALSE(register_material_progress("", "unit:a", "a.pdf"));
    EXPECT_FALSE(register_material_progress(job, "", "a.pdf"));

    auto first = register_material_progress(job, "unit:b", "b.pdf");
    // Makes the start of b.pdf strictly earlier than the others; with equal instants the choice of
    // the first one would not be certain.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The list is evaluated from left to right, so c is registered before a. The order of
    // registration decides who is shown next, not the order of the unit names.
    std::optional<MaterialProgressRegistration> later[2] = {register_material_progress(job, "unit:c", "c.pdf"),
                                                            register_material_progress(job, "unit:a", "a.pdf")};
    ASSERT_TRUE(first && later[0] && later[1]);
    auto live = read_live_source_preparation(job);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->file_name, "b.pdf");
    EXPECT_EQ(live->additional_count, 2);
    EXPECT_EQ(live->phase, MaterialProgressPhase::Reading);
    EXPECT_EQ(live->started_at, live->phase_started_at);

    // Label and phase are set separately, and the label survives later changes of the phase.
    set_material_progress_backend(job, "unit:b", "本地识别服务");
    set_material_progress_phase(job, "unit:b", "第 1 页", "processing");
    live = read_live_source_preparation(job);
    EXPECT_EQ(live->phase, MaterialProgressPhase::Processing);
    EXPECT_EQ(live->backend_label, "本地识别服务");
    EXPECT_GE(live->phase_started_at, live->started_at);
    // Remembered so that the next step can show that an unknown status leaves the start of the
    // phase alone, not merely the phase.
    const auto moved_at = live->phase_started_at;
    set_material_progress_phase(job, "unit:b", "分块", "chunk");  // not a phase: nothing changes
    EXPECT_EQ(read_live_source_preparation(job)->phase, MaterialProgressPhase::Processing);
    EXPECT_EQ(read_live_source_preparation(job)->phase_started_at, moved_at);
    // The detail also moves the phase back to Reading, so a material that is read again does not
    // go on looking as if an engine were at work.
    set_material_progress_detail(job, "unit:b", "重新读取");
    EXPECT_EQ(read_live_source_preparation(job)->phase, MaterialProgressPhase::Reading);
    set_material_progress_phase(job, "unit:none", "", "processing");  // not registered: no effect, no entry

    // Dropping the guard removes the entry. The line then passes to c.pdf and counts one other,
    // a.pdf.
    first.reset();
    live = read_live_source_preparation(job);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->file_name, "c.pdf");
    EXPECT_EQ(live->additional_count, 1);
    later[0].reset();
    later[1].reset();
    EXPECT_FALSE(read_live_source_preparation(job));
    // A wait at the gate is passive; processing is not.
    EXPECT_TRUE(is_passive_ocr_status("gate_wait"));
    EXPECT_FALSE(is_passive_ocr_status("processing"));
}

// Two parts share one import: first the stage with its scan held inside the engine, to see what is
// listed as live, then each material on its own, to see outcome and item side by side.
TEST_F(RecognitionStage, AMaterialInWorkIsListedLiveAndEachMaterialCanBeRecognisedAlone) {
    qm::testing::TempDir home;
    const fs::path folder = home.path() / "钱九诉吴十借款纠纷";
    fs::create_directories(folder / "排除");
    pdf::testing::TestPdfPage scan{595, 842, "", false, 1.0};
    pdf::testing::write_test_pdf(folder / "借条扫描.pdf", {scan});
    write_file(folder / "排除" / "无关材料.txt", "这份材料与本案无关，律师在导入时排除。");
    write_file(folder / "未申请.m4a", std::string("\x00\x00\x00\x18" "ftypM4A ", 12) + std::string(600, 'b'));
    write_file(folder / "丢失.txt", "导入之后这份文件被删掉了，识别时已经读不到。");
    auto imported = import(folder, freeze());
    ASSERT_TRUE(imported) << imported.error().detail;
    const auto job = job_of(*imported);
    fs::remove(folder / "丢失.txt");

    // The scan is held in its engine: the case page sees it in work.
    auto working_ocr = services.ocr;
    // The fixture's engine is put aside above and comes back after this part, since the single run
    // of the scan has to reach the box.
    auto held = std::make_shared<HeldOcr>();
    services.ocr = held;
    Hooks hooks;
    std::expected<bool, RecognitionError> stage = false;
    std::thread runner([&] { stage = run_material_recognition_stage(services, job, hooks); });
    held->wait_entered();
    // The other materials finish on their own; the held scan stays listed.
    auto live = read_live_source_preparation(job.id);
    // Waits until the scan is the only material left, at most 2,000 times 5 ms, so ten seconds.
    // The loop also ends when nothing is listed any more, and the check further down then fails
    // instead of the test hanging.
    for (int i = 0; i < 2000 && live && live->additional_count > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        live = read_live_source_preparation(job.id);
    }
    // Release and join come before the assertions. An assertion that returned early with the
    // thread still joinable would end the whole program, and without the release the join would
    // not return.
    held->release();
    runner.join();
    ASSERT_TRUE(live);
    EXPECT_EQ(live->file_name, "借条扫描.pdf");
    EXPECT_EQ(live->backend_label, "本地识别服务");
    EXPECT_EQ(live->phase, MaterialProgressPhase::Processing);
    ASSERT_TRUE(stage) << stage.error().text();
    EXPECT_FALSE(read_live_source_preparation(job.id)) << "every material's step has ended";
    // The held engine answers with a provider failure after its release, and there is no vision
    // model here to step in. The next part starts from this failed item.
    EXPECT_EQ(item(job, "借条扫描.pdf", "state"), "failed");

    // One material at a time, as the retry of a failed material runs them.
    services.ocr = working_ocr;
    const std::string rule = core::new_uuid_v4();
    exec("INSERT INTO material_exclusions (id, data_space_id, material_root_id, target_kind, relative_path, "
         "recursive, source, state, reason_code, created_at, updated_at) VALUES ('" + rule + "', '" + space + "', '" +
         job.material_root_id + "', 'folder', '排除', 1, 'import_rule', 'active', 'import_preexclude:test', "
         "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
    struct Case {
        const char* path;
        SingleMaterialOutcome outcome;
        std::string state, reason;
    };
    // For the scan, outcome and item differ on purpose: the text is activated, while the item
    // still shows the failure of the earlier run. The other three outcomes are written to their
    // items by the call itself.
    const Case cases[] = {
        // Recognised through the box; the item is the caller's to complete.
        {"借条扫描.pdf", SingleMaterialOutcome::Activated, "failed", "ocr_provider_error"},
        {"排除/无关材料.txt", SingleMaterialOutcome::Excluded, "excluded", "excluded:import_rule:" + rule},
        {"未申请.m4a", SingleMaterialOutcome::NotApplicable, "not_applicable", "audio_transcription_pending"},
        {"丢失.txt", SingleMaterialOutcome::Failed, "failed", "source_file_unavailable"},
    };
    for (const auto& c : cases) {
        auto done = recognise_single_material(services, job, material_at(job, c.path));
        ASSERT_TRUE(done) << c.path << ": " << done.error().text();
        EXPECT_EQ(*done, c.outcome) << c.path;
        EXPECT_EQ(item(job, c.path, "state"), c.state) << c.path;
        EXPECT_EQ(item(job, c.path, "reason_code"), c.reason) << c.path;
    }
    EXPECT_EQ(box.uploads().size(), 1u);
    // The scan's view and the one the unrelated note had before it was excluded.
    EXPECT_EQ(count("SELECT count(*) FROM source_views WHERE data_space_id = '" + space + "' AND state = 'active'"), 2);
    // The missing file was met twice, once by the stage and once on its own, and each time left a
    // failure row of its own.
    EXPECT_EQ(count("SELECT count(*) FROM analysis_job_failures WHERE analysis_job_id = '" + job.id +
                    "' AND reason_code = 'source_file_unavailable'"),
              2);
}

// A view may be offered again only while file, content and document link are still the ones it was
// made from and its text was good. Each material but the first breaks one of these conditions.
TEST_F(RecognitionStage, AReusableViewIsOfferedOnlyForTheSameFileWithTheSameContent) {
    qm::testing::TempDir home;
    const fs::path folder = home.path() / "郑一诉王二租赁纠纷";
    fs::create_directories(folder);
    const char* docs[] = {"起诉状.pdf", "复制替换.pdf", "内容改动.pdf", "已解除.pdf"};
    // The number in the text gives each PDF its own content, so a view cannot be found through
    // another file with the same bytes.
    for (int i = 0; i < 4; ++i) {
        std::string lines;
        for (int k = 0; k < 8; ++k)
            lines += (k ? "\n" : "") + std::string("第") + std::to_string(i) + "份：承租人拖欠租金六个月，出租人要求解除合同并支付欠款。";
        pdf::testing::write_test_pdf(folder / docs[i], {{595, 842, lines}});
    }
    write_file(folder / "案情摘要.txt", "承租人拖欠租金六个月。");  // a short direct read: partial
    auto imported = import(folder, freeze());
    ASSERT_TRUE(imported) << imported.error().detail;
    const auto job = job_of(*imported);
    Hooks hooks;
    ASSERT_TRUE(run_material_recognition_stage(services, job, hooks));
    // The search returns real paths, so the expected one has to start from the root with its
    // symbolic links resolved.
    const fs::path root = fs::canonical(folder);

    // The same bytes under a new file; the same file with other bytes; a link the case let go.
    fs::copy_file(folder / "复制替换.pdf", folder / "副本.tmp");
    // The rename puts a different file with the same bytes at the old path. The content hash still
    // matches, so only the identity of the file can give the exchange away.
    fs::rename(folder / "副本.tmp", folder / "复制替换.pdf");
    {
        std::ofstream out(folder / "内容改动.pdf", std::ios::binary | std::ios::app);
        out << "\n%改动";
    }
    // Goes from the material's path through its view to the document link and marks that link as
    // ended. The count that follows makes sure exactly one link was hit.
    exec("UPDATE document_links SET unlinked_at = '2026-02-01T00:00:00+00:00' WHERE id = (SELECT b.document_link_id "
         "FROM source_view_source_bindings s JOIN source_views b ON b.id = s.source_view_id WHERE s.relative_path = "
         "'已解除.pdf')");
    ASSERT_EQ(count("SELECT count(*) FROM document_links WHERE data_space_id = '" + space +
                    "' AND unlinked_at IS NOT NULL"),
              1);
    // Makes sure of the starting point: the short note has an active view, but one marked partial.
    // Otherwise a miss could simply mean that there was no view.
    ASSERT_EQ(text("SELECT v.quality_state FROM source_views v JOIN source_view_source_bindings b ON "
                   "b.source_view_id = v.id WHERE v.state = 'active' AND b.relative_path = '案情摘要.txt'"),
              "partial");

    struct Case {
        const char* path;
        bool found;
    };
    // One hit and four misses: exchanged file, changed content, ended link and partial text.
    const Case cases[] = {
        {"起诉状.pdf", true},     {"复制替换.pdf", false}, {"内容改动.pdf", false},
        {"已解除.pdf", false},    {"案情摘要.txt", false},
    };
    // The call has three results: an error, a success without a view, and a success with one. A
    // miss must be the second kind, so the test asserts success first and looks for the view
    // afterwards.
    for (const auto& c : cases) {
        auto found = find_reusable_source_view(database->pool(), root, job, material_at(job, c.path));
        ASSERT_TRUE(found) << c.path << ": " << found.error();
        EXPECT_EQ(found->has_value(), c.found) << c.path;
        if (*found) {
            EXPECT_EQ((*found)->path, root / c.path);
            EXPECT_EQ((*found)->source_view_id,
                      text("SELECT v.id FROM source_views v JOIN source_view_source_bindings b ON b.source_view_id = "
                           "v.id WHERE v.state = 'active' AND b.relative_path = '" + std::string(c.path) + "'"));
        }
    }
    // A path that leaves the root is a failure, not a miss.
    auto outside = material_at(job, "起诉状.pdf");
    outside.relative_path = "../郑一诉王二租赁纠纷/起诉状.pdf";
    EXPECT_FALSE(find_reusable_source_view(database->pool(), root / "nowhere", job, outside));
}

// A waiting request outranks the kept text: the same scan goes to the box again although its
// artifact exists, and the request is settled with the run that served it.
TEST_F(RecognitionStage, AForcedRequestRecognisesTheMaterialAnewInsteadOfReusingItsText) {
    qm::testing::TempDir home;
    fs::create_directories(home.path() / "重识别案");
    pdf::testing::TestPdfPage scan{595, 842, "", false, 1.0};
    pdf::testing::write_test_pdf(home.path() / "重识别案" / "借条扫描.pdf", {scan});
    auto imported = import(home.path() / "重识别案", freeze());
    ASSERT_TRUE(imported) << imported.error().detail;
    const auto job = job_of(*imported);
    Hooks hooks;
    ASSERT_TRUE(run_material_recognition_stage(services, job, hooks));
    ASSERT_EQ(box.uploads().size(), 1u);
    // After the first run the material has a document link, and this request is keyed by it.
    // Materials without one are requested by their source path instead.
    const std::string link = text("SELECT document_link_id FROM source_views WHERE data_space_id = '" + space +
                                  "' AND state = 'active'");
    ASSERT_FALSE(link.empty());

    // The lawyer asks for this material again; the next round takes it up.
    auto request = ocr::enqueue_reocr_request(database->pool(), space, job.material_root_id, link);
    ASSERT_TRUE(request) << request.error();
    // Clears the job's items so that the same job takes the material up again, in place of a new
    // round.
    exec("DELETE FROM coverage_items WHERE analysis_job_id = '" + job.id + "'");
    ASSERT_TRUE(run_material_recognition_stage(services, job, hooks));
    EXPECT_EQ(box.uploads().size(), 2u);
    EXPECT_EQ(text("SELECT state FROM material_reocr_requests WHERE id = '" + request->request_id + "'"), "consumed");
    EXPECT_EQ(item(job, "借条扫描.pdf", "state"), "completed");
    // The new view takes the place of the old one; two active views of one material would leave
    // open which text counts.
    EXPECT_EQ(count("SELECT count(*) FROM source_views WHERE data_space_id = '" + space + "' AND state = 'active'"), 1);
}

// Equal content must not merge two materials. Each path gets a completed item and an active view
// of its own.
TEST_F(RecognitionStage, TwoCopiesOfOneScanAreEachRecorded) {
    qm::testing::TempDir home;
    const fs::path folder = home.path() / "副本案";
    fs::create_directories(folder / "证据");
    pdf::testing::TestPdfPage scan{595, 842, "", false, 1.0};
    pdf::testing::write_test_pdf(folder / "借条扫描.pdf", {scan});
    fs::copy_file(folder / "借条扫描.pdf", folder / "证据" / "借条副本.pdf");
    auto imported = import(folder, freeze());
    ASSERT_TRUE(imported) << imported.error().detail;
    const auto job = job_of(*imported);
    Hooks hooks;
    ASSERT_TRUE(run_material_recognition_stage(services, job, hooks));
    EXPECT_EQ(item(job, "借条扫描.pdf", "state"), "completed");
    EXPECT_EQ(item(job, "证据/借条副本.pdf", "state"), "completed");
    // The view is looked up through its binding to the path, so a single view shared by both
    // copies would have to be bound to each of them to pass.
    for (const char* path : {"借条扫描.pdf", "证据/借条副本.pdf"}) {
        EXPECT_EQ(count("SELECT count(*) FROM source_views v JOIN source_view_source_bindings b ON b.source_view_id = "
                        "v.id WHERE v.state = 'active' AND b.relative_path = '" + std::string(path) + "'"),
                  1)
            << path;
    }
}

// ---------------------------------------------------------------- vision transcription

// Answers page by page from a script; an entry with `error` fails that page,
// one that hangs answers only once `release` is called.
class ScriptedVision final : public MaterialRecognitionPort {
public:
    // What one page gives: lines read, words the model was unsure of, a failure text, and whether
    // the call hangs. A page with nothing set is a page on which the model found no text.
    struct Page {
        std::vector<std::string> lines;
        std::vector<std::string> words;
        std::string error;
        bool hangs = false;
    };
    // Lock, signal and flag are kept together so that a hanging call and release() meet on the
    // same state.
    struct Hold {
        std::mutex mu;
        std::condition_variable cv;
        bool released = false;
    };
    std::vector<Page> pages;
    std::shared_ptr<Hold> hold = std::make_shared<Hold>();
    // Sets the flag under the lock and signals after leaving it, so the woken call does not run
    // into a lock that is still held. It has no effect when nothing hangs.
    void release() {
        {
            std::lock_guard g(hold->mu);
            hold->released = true;
        }
        hold->cv.notify_all();
    }
    // Index of the next scripted page and at the same time the number of calls so far, which some
    // tests read as such.
    std::size_t next = 0;
    std::string model = "deepseek/deepseek-flash";
    std::vector<VisionPagePicture> seen;  // what each call was shown
    std::expected<VisualAnnotation, std::string> visual_annotate(const std::string&, std::string_view,
                                                                 std::string_view) override {
        return std::unexpected(std::string("未用"));
    }
    std::expected<VisionTranscriptionDetail, std::string> vision_transcribe_detailed(
        const std::string& image, std::string_view media_type, std::string_view, const VisionProgressSink&) override {
        seen.push_back({image, std::string(media_type)});
        // Calls beyond the script get an empty page. The page is copied out, so the wait further
        // down holds no reference into the list.
        const Page p = next < pages.size() ? pages[next] : Page{};
        ++next;
        if (p.hangs) {
            std::unique_lock lk(hold->mu);
            // No time limit here: the run under test has to give up on its own, and the test then
            // lets this call end.
            hold->cv.wait(lk, [&] { return hold->released; });
        }
        if (!p.error.empty()) return std::unexpected(p.error);
        return VisionTranscriptionDetail{p.lines, model, p.words};
    }
};

// A clock on which no time passes. Nothing set as a limit means no limit, so only the tests that
// set one, or set cancelled, can end a run early.
class StillClock final : public VisionTranscriptionClock {
public:
    std::optional<std::chrono::milliseconds> limit;
    bool cancelled = false;
    std::chrono::milliseconds elapsed() const override { return std::chrono::milliseconds(0); }
    bool is_cancelled() override { return cancelled; }
    std::optional<std::chrono::milliseconds> remaining() const override { return limit; }
};

// Describes a PDF of any length without making one. Each page gives the same placeholder bytes,
// which is enough because the scripted model does not decode what it is shown.
VisionPages pdf_pages(std::uint64_t count) {
    VisionPages p;
    p.kind = VisionPages::Kind::Pdf;
    p.page_count = count;
    p.picture = [](std::uint64_t) -> std::expected<VisionPagePicture, std::string> {
        return VisionPagePicture{"png", "image/png"};
    };
    return p;
}

// Follows how a run judges its pages: some text makes it a success, even a partial one whose code
// names what is missing, and no text makes it a failure. The notes about missing pages are part of
// the text the lawyer reads.
TEST(VisionTranscriptionRun, OutcomesFollowThePagesTheModelGave) {
    using P = ScriptedVision::Page;
    struct Case {
        const char* name;
        std::uint64_t count;
        std::vector<P> pages;
        bool ok;
        const char* code;
        std::uint64_t attempted;
        const char* text_part;
    };
    // One scripted answer for each of the 25 pages, so the stop at page 20 comes from the run's
    // own cap and not from the script running out.
    const std::vector<P> twenty_five(25, P{{"第一行"}, {}, ""});
    // Attempted counts the calls and not the pages read: in the timeout case page 3 was tried, so
    // it is 3, while the text says that two pages were transcribed. A rendering failure on page 1
    // of 2 ends the run after one attempt.
    const Case cases[] = {
        {"cap", 25, twenty_five, true, "page_cap", 20, "只读到一部分（原件共 25 页，只转写了前 20 页，其余请看原件）"},
        {"blank page 2", 3, {P{{"一"}, {}, ""}, P{}, P{{"三"}, {}, ""}}, true, "blank_page", 3,
         "只读到一部分（原件共 3 页，第 2 页没有读出文字，其余请看原件）"},
        {"timeout on 3 of 5", 5, {P{{"一"}, {}, ""}, P{{"二"}, {}, ""}, P{{}, {}, "", true}}, true, "page_timeout", 3,
         "只读到一部分（原件共 5 页，只转写了前 2 页，其余请看原件）"},
        // A provider's failure worded like the time limit's is a failed page.
        {"worded like a timeout", 5, {P{{"一"}, {}, ""}, P{{"二"}, {}, ""}, P{{}, {}, "识图超时，本次未采用"}}, true,
         "page_failed", 3, "只读到一部分"},
        {"all blank", 2, {P{}, P{}}, false, "no_text", 2, "视觉模型没有从原件上读出任何文字"},
        {"render", 2, {P{{}, {}, "PDF 页面渲染失败"}}, false, "render_failed", 1, "看图转写没有得到可用正文"},
        {"uncertain", 1, {P{{"借款人 张三"}, {"叁"}, ""}}, true, "uncertain_text", 1, "> 【待核字词】叁"},
        {"complete", 1, {P{{"借条"}, {}, ""}}, true, "completed", 1, "（以下为 AI 看图转写正文）\n\n借条\n"},
    };
    for (const auto& c : cases) {
        auto port = std::make_shared<ScriptedVision>();
        port->pages = c.pages;
        StillClock clock;
        // A page that hangs meets the run's whole time limit.
        if (std::ranges::any_of(c.pages, &P::hangs)) clock.limit = std::chrono::milliseconds(50);
        auto out = run_vision_transcription(pdf_pages(c.count), port, clock, "test", "-");
        // Lets a call that was given up on finish, since it would otherwise go on waiting inside
        // the fake. For the other cases it does nothing.
        port->release();
        EXPECT_EQ(out.ok, c.ok) << c.name;
        EXPECT_EQ(out.reason_code, c.code) << c.name;
        EXPECT_EQ(out.attempted_pages, c.attempted) << c.name;
        EXPECT_NE(out.text.find(c.text_part), std::string::npos) << c.name << "\n" << out.text;
        // The model is named exactly when there is text to attribute to it.
        EXPECT_EQ(out.model.empty(), !c.ok) << c.name;
    }

    // With no time left the run stops before its first page: no call is made, and the code differs
    // from a timeout that happened while a page was being read.
    auto port = std::make_shared<ScriptedVision>();
    StillClock spent;
    spent.limit = std::chrono::milliseconds(0);
    auto out = run_vision_transcription(pdf_pages(2), port, spent, "test", "-");
    EXPECT_EQ(out.reason_code, "budget_exhausted");
    EXPECT_EQ(out.text, "看图转写超时");
    EXPECT_EQ(out.attempted_pages, 0u);
    StillClock stopped;
    stopped.cancelled = true;
    EXPECT_EQ(run_vision_transcription(pdf_pages(2), port, stopped, "test", "-").text, "vision_transcribe_cancelled");
    // The clock is cancelled here as well, so the code "rejected" shows that input which could not
    // be opened is reported ahead of the cancel.
    EXPECT_EQ(run_vision_transcription(std::unexpected(std::string("不是图片")), port, stopped, "test", "-").reason_code,
              "rejected");
}

// A picture reaches the model as it would for an annotation: a sideways
// phone photo large enough to be scaled comes out upright, a small one goes
// as it is, and one that cannot be decoded is not sent at all.
TEST(VisionTranscriptionRun, PicturesGoToTheModelPreparedForVision) {
    using P = ScriptedVision::Page;
    qm::testing::TempDir dir;
    // Stored lying on its side with its top (here dark) to the left; the
    // EXIF tag says to turn it a quarter clockwise.
    write_file(dir.path() / "侧拍借条.jpg", testing::photo_jpeg(1, 2400, 1200, 6, true));
    const std::string small = testing::photo_jpeg(2);
    write_file(dir.path() / "小图.JPG", small);
    // A file with a JPEG name whose content cannot be decoded. It fails as a page and no call to
    // the model is made for it.
    write_file(dir.path() / "坏图.jpg", testing::exif_jpeg(3));
    struct Case {
        const char* file;
        bool sent;
        const char* code;
    };
    const Case cases[] = {{"侧拍借条.jpg", true, "completed"}, {"小图.JPG", true, "completed"}, {"坏图.jpg", false, "page_failed"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto port = std::make_shared<ScriptedVision>();
        port->pages = {P{{"借条"}, {}, ""}};
        StillClock clock;
        auto out = run_vision_transcription(picture_file_pages(dir.path() / c.file), port, clock, "test", "-");
        EXPECT_EQ(out.reason_code, c.code);
        ASSERT_EQ(port->seen.size(), c.sent ? 1u : 0u);
    }

    // One port serves both runs, so its list holds the prepared large picture first and the small
    // one second.
    auto port = std::make_shared<ScriptedVision>();
    port->pages = {P{{"借条"}, {}, ""}, P{{"借条"}, {}, ""}};
    StillClock clock;
    ASSERT_TRUE(run_vision_transcription(picture_file_pages(dir.path() / "侧拍借条.jpg"), port, clock, "test", "-").ok);
    ASSERT_TRUE(run_vision_transcription(picture_file_pages(dir.path() / "小图.JPG"), port, clock, "test", "-").ok);
    ASSERT_EQ(port->seen.size(), 2u);
    const auto upright = testing::look_at(port->seen[0].bytes);
    EXPECT_EQ(port->seen[0].media_type, "image/jpeg");
    // Stored as 2400 by 1200, the photo is 1200 by 2400 once turned. Scaling the long side to 2000
    // multiplies both by 5/6, which gives 1000 by 2000. Scaling without turning would leave the
    // width as the longer side.
    EXPECT_EQ(upright.width, 1000);
    EXPECT_EQ(upright.height, 2000);
    EXPECT_LT(upright.right, 40) << "the photo's top is to the right once it is turned";
    EXPECT_GT(upright.left, 100);
    // The small picture must arrive byte for byte, since a needless second encoding would cost
    // quality. Its type is recognised although the extension is written in capitals.
    EXPECT_EQ(port->seen[1].bytes, small);
    EXPECT_EQ(port->seen[1].media_type, "image/jpeg");
}

TEST(VisionTranscriptionRun, MarkdownHeadersWordsAndNotes) {
    // A single page gets no page header; headers appear from two pages on, where they are needed
    // to tell the pages apart.
    const std::string one = compose_vision_transcription_markdown({{{"借条"}, {}, 1}}, {});
    EXPECT_EQ(one.find("--- 第 "), std::string::npos);
    const std::string two = compose_vision_transcription_markdown({{{"一"}, {}, 1}, {{"二"}, {}, 2}}, {});
    EXPECT_NE(two.find("--- 第 1 页 ---"), std::string::npos);
    EXPECT_NE(two.find("--- 第 2 页 ---"), std::string::npos);

    // Thirteen different words and one repeat. The first twelve, 字0 to 字11, are listed, 字12 is the
    // one counted as not listed, and the repeated 字0 is not counted again.
    std::vector<std::string> words;
    for (int i = 0; i < 13; ++i) words.push_back("字" + std::to_string(i));
    words.push_back("字0");
    const std::string line = *pending_check_words_line(words);
    EXPECT_NE(line.find("字11"), std::string::npos);
    EXPECT_EQ(line.find("字12"), std::string::npos);
    EXPECT_TRUE(line.ends_with("（另有 1 处未列出，请看原件）"));
    // A word is cut after 40 characters and gets an ellipsis, so 41 letters show as 40. A list of
    // blanks gives no line at all, as the next check shows.
    EXPECT_EQ(*pending_check_words_line({std::string(41, 'a')}), "> 【待核字词】" + std::string(40, 'a') + "…");
    EXPECT_EQ(pending_check_words_line({" ", ""}), std::nullopt);
    // Complete coverage needs no note. With pages 1 and 3 out of 4, the missing ones, 2 and 4, are
    // worked out and named together in one sentence.
    EXPECT_TRUE(vision_transcription_coverage_notes(2, {1, 2}, {}).empty());
    EXPECT_EQ(vision_transcription_coverage_notes(4, {1, 3}, {}),
              std::vector<std::string>{"只读到一部分（原件共 4 页，第 2、4 页没有转写，其余请看原件）"});
    // A failure that mentions the PDF page counts as a rendering failure; other wording, like the
    // refusal at the end of this test, counts as a failed page.
    EXPECT_EQ(classify_vision_page_failure("PDF页 3 出错"), "render_failed");

    // A scanned PDF's pages reach the model as PNG pictures.
    qm::testing::TempDir dir;
    pdf::testing::write_test_pdf(dir.path() / "扫描.pdf", {{595, 842, "", false, 1.0}, {595, 842, "", false, 1.0}});
    auto pages = vision_file_pages(dir.path() / "扫描.pdf");
    ASSERT_TRUE(pages) << pages.error();
    EXPECT_EQ(pages->page_count, 2u);
    // Pages are numbered from 1, so this asks for the last page of the two-page scan.
    auto second = pages->picture(2);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->media_type, "image/png");
    EXPECT_TRUE(second->bytes.starts_with("\x89PNG\r\n\x1a\n"));
    {
        // IHDR then IDAT: the rows inflate to height x (1 + width) bytes.
        const std::string& b = second->bytes;
        // PNG stores its numbers with the highest byte first. Each byte goes through an unsigned
        // type before the shift, because a plain char may be signed and a value from 128 on would
        // then fill the higher bits.
        auto be32 = [&](std::size_t at) {
            return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
                   (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
        };
        ASSERT_EQ(b.substr(12, 4), "IHDR");
        const std::uint32_t w = be32(16), h = be32(20);
        // Eight bytes of signature, then the header chunk: 12 for its length, type and checksum
        // and 13 of data. The next chunk therefore starts at 33, and its type follows four bytes
        // later.
        const std::size_t idat = 8 + 12 + 13;
        ASSERT_EQ(b.substr(idat + 4, 4), "IDAT");
        const std::uint32_t n = be32(idat);
        // Each row has one filter byte ahead of its pixels, which is why the width is raised by
        // one. The size is computed in size_t, so the product cannot wrap in 32 bits.
        std::string rows(std::size_t(h) * (w + 1), '\0');
        // zlib takes the room available through this variable and returns the bytes written. Z_OK
        // shows that the data fits, and the equality below that it also fills the rows completely.
        uLongf size = uLongf(rows.size());
        ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(rows.data()), &size,
                             reinterpret_cast<const Bytef*>(b.data() + idat + 8), n),
                  Z_OK);
        EXPECT_EQ(size, rows.size());
        EXPECT_GT(w, 500u);
    }
    EXPECT_FALSE(vision_file_pages(dir.path() / "说明.docx"));
    EXPECT_EQ(classify_vision_page_failure("模型拒绝"), "page_failed");
}

// Three ports in turn: the offline one refuses with a fixed sentence, the observer's answer is
// turned into a transcription, and the limited one gives up on a call that takes too long.
TEST(VisionRecognitionPort, DefaultsOfflineAndTimeLimit) {
    OfflineRecognitionPort offline;
    EXPECT_EQ(offline.visual_annotate("x", "image/png", "?").error(), "识图端口未启用（离线构造）");
    EXPECT_EQ(offline.vision_transcribe_detailed("x", "image/png", "?", {}).error(), "当前识图端口不支持看图转写");

    struct Observer final : materials::VisionObserver {
        std::expected<materials::VisionObservation, std::string> observe_image(const std::string&, std::string_view,
                                                                               std::string_view) override {
            return materials::VisionObservation{{"甲方：王五"}, "deepseek/deepseek-flash"};
        }
    };
    ObserverRecognitionPort app(std::make_shared<Observer>());
    std::string told;
    // The observer names its model as provider and model joined by a slash. The port splits the
    // name there and reports the two parts separately.
    auto detail = app.vision_transcribe_detailed("x", "image/png", "转写", [&](std::string_view p, std::string_view m) {
        told = std::string(p) + "|" + std::string(m);
    });
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->lines, std::vector<std::string>{"甲方：王五"});
    EXPECT_EQ(told, "deepseek|deepseek-flash");

    // An inner call that never answers within the limit.
    struct Hanging final : MaterialRecognitionPort {
        // Kept with the fake itself, because the test has to reach the waiting call after the
        // limited port has already answered.
        std::mutex mu;
        std::condition_variable cv;
        bool go = false;
        std::expected<VisualAnnotation, std::string> visual_annotate(const std::string&, std::string_view,
                                                                     std::string_view) override {
            std::unique_lock lk(mu);
            cv.wait(lk, [&] { return go; });
            return VisualAnnotation{{"看到了"}, "m/x"};
        }
    };
    // Shared ownership matters here: the call that was given up on is still running inside this
    // object after the limit has passed.
    auto inner = std::make_shared<Hanging>();
    TimeoutRecognitionPort limited(inner, std::chrono::milliseconds(1));
    EXPECT_EQ(limited.visual_annotate("x", "image/png", "?").error(), "识图超时，本次未采用");
    {
        // Lets the abandoned call finish. Its answer comes too late and does not change what the
        // limited port has returned.
        std::lock_guard g(inner->mu);
        inner->go = true;
    }
    inner->cv.notify_all();
}

// The vision model is asked only after the OCR service has failed, and only with enough time left.
// Its result is kept as an artifact under an engine id of its own, with a separate one for a
// picture on which it found no writing.
TEST_F(RecognitionStage, APictureWhoseOcrServiceFailedIsTranscribedByTheVisionModel) {
    using P = ScriptedVision::Page;
    struct Case {
        const char* folder;
        std::vector<P> pages;
        std::chrono::milliseconds limit;
        const char* state;
        std::size_t vision_calls;
        const char* engine;  // of the artifact kept, "" for none
        const char* prompt_version;
    };
    const Case cases[] = {
        // The model reads the picture: its transcription is the material's text.
        {"照片案", {P{{"今借到王五人民币壹拾万元整"}, {}, ""}}, std::chrono::seconds(1800), "completed", 1,
         "ai_vision_transcription", "vision-transcription-v1"},
        // The model looked and found no writing: a placeholder is kept.
        {"风景案", {P{}}, std::chrono::seconds(1800), "completed", 1, "ai_vision_no_text", "vision-no-text-v1"},
        // Less time left than the reserve for what follows: the model is not
        // asked and the OCR failure stands.
        {"紧迫案", {P{{"不会被读到"}, {}, ""}}, std::chrono::seconds(59), "failed", 0, "", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        qm::testing::TempDir home;
        fs::create_directories(home.path() / c.folder);
        // Each case gets another picture. With the same one, a later case could be answered from
        // the artifact an earlier case had kept.
        const std::string picture = testing::photo_jpeg(7 + n++);
        write_file(home.path() / c.folder / "借条照片.jpg", picture);
        auto imported = import(home.path() / c.folder, freeze());
        ASSERT_TRUE(imported) << imported.error().detail;
        const auto job = job_of(*imported);
        // Several busy answers are queued so that a retry of the same picture meets the busy
        // service too; the OCR has to fail for the model to be considered.
        for (int i = 0; i < 9; ++i) box.script({503, R"({"error":"busy"})"});
        auto vision = std::make_shared<ScriptedVision>();
        vision->pages = c.pages;
        services.vision = vision;
        services.material_time_limit = c.limit;
        Hooks hooks;
        auto stage = run_material_recognition_stage(services, job, hooks);
        ASSERT_TRUE(stage) << stage.error().text();
        EXPECT_EQ(item(job, "借条照片.jpg", "state"), c.state)
            << c.folder << text("SELECT group_concat(message, ' | ') FROM analysis_job_failures");
        // One call for the first two cases and none for the third, where 59 seconds are left: too
        // little, so the model must not even be started.
        EXPECT_EQ(vision->next, c.vision_calls) << c.folder;
        const std::string sha = core::sha256_hex(picture);
        // The kept artifact is found by content, engine, model and a hash of the prompt version.
        // Where no model was asked, nothing may be kept at all.
        if (*c.engine) {
            EXPECT_EQ(count("SELECT count(*) FROM ocr_artifacts WHERE source_sha256 = '" + sha + "' AND engine_id = '" +
                            c.engine + "' AND model_id = 'deepseek/deepseek-flash' AND config_sha256 = '" +
                            vision_config_sha256(c.prompt_version, "") + "'"),
                      1)
                << c.folder;
        } else {
            EXPECT_EQ(count("SELECT count(*) FROM ocr_artifacts WHERE source_sha256 = '" + sha + "'"), 0) << c.folder;
        }
    }
    // The hash covers the prompt version, the full instruction and the request token, separated by
    // newlines. A changed instruction or a forced request therefore leads to a different artifact.
    EXPECT_EQ(vision_config_sha256("vision-transcription-v1", "req-1"),
              core::sha256_hex("vision-transcription-v1\n" + std::string(kVisionTranscriptionInstruction) + "\nreq-1"));
}

// The kept text and its mark decide the quality of the view, not what the model says in a later
// run. The cases build on each other through one artifact.
TEST_F(RecognitionStage, AKeptVisionTranscriptionKeepsTheQualityMarkedForIt) {
    // The same picture in each case, its OCR service busy every time.
    using P = ScriptedVision::Page;
    // The same bytes in all three folders, so that the second and third case meet the artifact
    // made by the first.
    const std::string picture = testing::photo_jpeg(41);
    const std::string sha = core::sha256_hex(picture);
    struct Case {
        const char* folder;
        P page;
        const char* mark;     // the kept artifact's mark before the run: "-" removed, "" as left
        const char* quality;  // of the material's source view
    };
    const Case cases[] = {
        // Unclear words: the transcription is partial, and so is its mark.
        {"甲案", P{{"今借到王五人民币壹拾万元整"}, {"壹拾"}, ""}, "", "partial"},
        // Read clearly this time, but the kept text is the partial one.
        {"乙案", P{{"今借到王五人民币壹拾万元整"}, {}, ""}, "", "partial"},
        // A mark that says verified is taken as it stands.
        {"丙案", P{{"今借到王五人民币壹拾万元整"}, {"壹拾"}, ""}, "verified", "verified"},
    };
    qm::testing::TempDir home;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        fs::create_directories(home.path() / c.folder);
        write_file(home.path() / c.folder / "借条照片.jpg", picture);
        // Overwrites the mark beside the kept text before the third import. The model's answer is
        // doubtful again in that run, so a verified view can only come from this mark.
        if (*c.mark) {
            const std::string id = text("SELECT id FROM ocr_artifacts WHERE source_sha256 = '" + sha + "'");
            ASSERT_FALSE(id.empty());
            write_file(data.path() / "ocr" / id / "quality", c.mark);
        }
        auto imported = import(home.path() / c.folder, freeze());
        ASSERT_TRUE(imported) << imported.error().detail;
        const auto job = job_of(*imported);
        for (int i = 0; i < 9; ++i) box.script({503, R"({"error":"busy"})"});
        auto vision = std::make_shared<ScriptedVision>();
        vision->pages = {c.page};
        services.vision = vision;
        Hooks hooks;
        ASSERT_TRUE(run_material_recognition_stage(services, job, hooks));
        EXPECT_EQ(item(job, "借条照片.jpg", "state"), "completed");
        EXPECT_EQ(text("SELECT v.quality_state FROM source_views v JOIN source_view_source_bindings b ON "
                       "b.source_view_id = v.id WHERE v.state = 'active' AND b.material_root_id = '" +
                       job.material_root_id + "' AND b.relative_path = '借条照片.jpg'"),
                  c.quality);
    }
    // Three runs of one picture, one artifact: the later readings did not replace it and did not
    // add to it.
    EXPECT_EQ(count("SELECT count(*) FROM ocr_artifacts WHERE source_sha256 = '" + sha + "'"), 1);
}

// A mark is returned only for an id that is a plain folder name and only when its content is one
// of the known words.
TEST(OcrQualityMark, OnlyAPlainIdAndAKnownMarkAreRead) {
    qm::testing::TempDir data;
    struct Case {
        const char* id;
        const char* content;  // nullptr: no mark written
        std::optional<std::string> read;
    };
    // Blanks around the mark are trimmed, an unknown word reads as no mark, and so does a missing
    // file. The last two ids are refused although a mark is written for them.
    const Case cases[] = {
        {"a1", "verified", "verified"}, {"a2", " partial\n", "partial"}, {"a3", "suspect", std::nullopt},
        {"a4", nullptr, std::nullopt},  {"..", "verified", std::nullopt}, {"", "verified", std::nullopt},
    };
    for (const auto& c : cases) {
        // For ".." and the empty id the mark lands in the data folder and in the ocr folder
        // itself. Because a readable file is there, the empty result shows that the id was refused
        // and not that the file was missing.
        if (c.content) {
            fs::create_directories(data.path() / "ocr" / c.id);
            write_file(data.path() / "ocr" / c.id / "quality", c.content);
        }
        EXPECT_EQ(materials::read_ocr_quality_mark(data.path(), c.id), c.read) << c.id;
    }
    // A path in place of an id reads nothing outside the artifact's folder.
    fs::create_directories(data.path() / "ocr" / "a" / "b");
    write_file(data.path() / "ocr" / "a" / "b" / "quality", "verified");
    EXPECT_EQ(materials::read_ocr_quality_mark(data.path(), "a/b"), std::nullopt);
}

// The gateway's vision model as the program manages it, answering one line.
class CountingObserver final : public materials::VisionObserver {
public:
    int calls = 0;
    std::expected<materials::VisionObservation, std::string> observe_image(const std::string&, std::string_view,
                                                                            std::string_view) override {
        ++calls;
        return materials::VisionObservation{{"今借到王五人民币壹拾万元整"}, "deepseek/deepseek-flash"};
    }
};

// Checks the wiring and not the vision rules: services built as the program builds them, given
// only an observer, must reach the model once the box has failed.
TEST_F(RecognitionStage, TheProgramsOwnServicesHandAPictureWhoseOcrServiceFailedToTheVisionModel) {
    qm::testing::TempDir home;
    fs::create_directories(home.path() / "看图案");
    const std::string picture = testing::photo_jpeg(31);
    write_file(home.path() / "看图案" / "借条照片.jpg", picture);
    auto imported = import(home.path() / "看图案", freeze());
    ASSERT_TRUE(imported) << imported.error().detail;
    const auto job = job_of(*imported);
    for (int i = 0; i < 9; ++i) box.script({503, R"({"error":"busy"})"});
    auto observer = std::make_shared<CountingObserver>();
    // The vision port is not copied from the fixture in the lines that follow; the one made from
    // the observer here is what the test is about.
    RecognitionServices program = production_recognition_services(&manager, observer);
    // The fixture's engines and settings; the vision step is the program's own.
    program.ocr = services.ocr;
    program.load_settings = services.load_settings;
    program.engine_key_ready = services.engine_key_ready;
    program.ocr_activation = services.ocr_activation;
    program.hotwords_dir = services.hotwords_dir;
    Hooks hooks;
    auto stage = run_material_recognition_stage(program, job, hooks);
    ASSERT_TRUE(stage) << stage.error().text();
    EXPECT_EQ(item(job, "借条照片.jpg", "state"), "completed")
        << text("SELECT group_concat(message, ' | ') FROM analysis_job_failures");
    EXPECT_FALSE(box.uploads().empty());
    EXPECT_EQ(observer->calls, 1);
    EXPECT_EQ(count("SELECT count(*) FROM ocr_artifacts WHERE source_sha256 = '" + core::sha256_hex(picture) +
                    "' AND engine_id = 'ai_vision_transcription'"),
              1);
}

// Searches the form values of one upload for a piece of content. The values are compared as bytes
// with a length, so binary data with zero bytes is searched in full.
bool upload_carries(const qm::testing::FakeLocalBox::Upload& u, std::string_view needle) {
    for (const auto& f : u.body.form)
        if (f.value.find(needle) != std::string::npos) return true;
    return false;
}

// The temporary folder is looked up again on each call, so the count follows TMPDIR when a test
// points it elsewhere.
int prepared_input_folders() {
    int n = 0;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
        if (e.path().filename().string().starts_with("quillmark-docx-ocr-")) ++n;
    return n;
}

// A 40 x 30 grey PNG.
const std::string kGreyPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x28\x00\x00\x00\x1e\x08\x00\x00\x00"
    "\x00\x7b\xb6\x03\x01\x00\x00\x00\x18\x49\x44\x41\x54\x78\xda\x63\x38\x41\x24\x60\x18\x55\x38\xaa\x70\x54\xe1\xa8"
    "\xc2\xc1\xac\x10\x00\xbb\x42\xa9\xae\x25\xc3\xa4\xf4\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    81);

// Pictures inside a Word file are turned into a PDF for the engine and the document's own words
// are added after the recognised text. A HEIC file that cannot be read fails before any upload.
TEST_F(RecognitionStage, PicturesOnlyWordDocumentsAndHeicPicturesArePreparedBeforeOcr) {
    namespace xt = extraction::testing;
    // Two documents of the same text and picture, stored under different
    // names, so that the second is not read from the first one's artifact.
    auto word = [](const std::string& media) {
        // The relationship names its target relative to the word folder, so the stored entry needs
        // that prefix; without it the picture would not be found.
        return xt::docx(xt::paragraph("正文里原有的文字") + xt::picture("rIdImg"), {{"rIdImg", "image", media, ""}},
                        {{"word/" + media, kGreyPng}});
    };
    const std::string word_for_box = word("media/image1.png"), word_for_vision = word("media/image2.png");
    // The literal is split before the f for the same reason as in the recordings: it would extend
    // the hex escape. The content has the HEIC brand in its header and nothing after it that could
    // be decoded.
    const std::string heic = std::string("\0\0\0\x18" "ftypheic", 12) + std::string(64, '\0');
    const std::string separator = "\n\n—— 以下为 Word 原生文字（原样保留，未经 OCR）——\n\n";
    struct Case {
        const char* folder;
        const char* file;
        // References to the three strings above, which are declared before the table and therefore
        // outlive it.
        const std::string& bytes;
        bool box_reads;   // the box answers, or it is busy throughout
        bool vision;      // a vision model reads the pages after OCR failed
        const char* state;
        std::string text;  // the end of the artifact's text, or within the failure message
    };
    const Case cases[] = {
        {"图片文书案", "扫描件.docx", word_for_box, true, false, "completed", "图片页正文" + separator + "正文里原有的文字"},
        {"图片文书看图案", "扫描件.docx", word_for_vision, false, true, "completed",
         separator + "正文里原有的文字"},
        {"苹果照片案", "借条.HEIC", heic, true, false, "failed", "这台设备读不了 HEIC 照片（iPhone 默认格式）"},
    };
    // The prepared pictures are counted in a temporary folder of this test's
    // own: other test programs running at the same time make theirs too.
    qm::testing::TempDir own_tmp;
    // Declared after the folder it points to, so the old value is restored before that folder is
    // removed. The count that follows is already taken inside it.
    qm::testing::ScopedEnv tmpdir{"TMPDIR", own_tmp.path().string()};
    const int folders_before = prepared_input_folders();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        qm::testing::TempDir home;
        fs::create_directories(home.path() / c.folder);
        write_file(home.path() / c.folder / c.file, c.bytes);
        auto imported = import(home.path() / c.folder, freeze());
        ASSERT_TRUE(imported) << imported.error().detail;
        const auto job = job_of(*imported);
        const std::size_t uploads_before = box.uploads().size();
        if (c.box_reads)
            box.script({200, R"({"text":"图片页正文","pages":1,"failed_pages":[]})"});
        else
            for (int i = 0; i < 9; ++i) box.script({503, R"({"error":"busy"})"});
        auto vision = std::make_shared<ScriptedVision>();
        vision->pages = {ScriptedVision::Page{{"看图读出的字"}, {}, ""}};
        // A null port means that there is no vision model, so in the other cases an OCR result or
        // failure stands as it is.
        services.vision = c.vision ? vision : nullptr;
        Hooks hooks;
        auto stage = run_material_recognition_stage(services, job, hooks);
        ASSERT_TRUE(stage) << stage.error().text();
        const std::string failures =
            text("SELECT coalesce(group_concat(message, ' | '), '') FROM analysis_job_failures WHERE analysis_job_id = '" +
                 job.id + "'");
        EXPECT_EQ(item(job, c.file, "state"), c.state) << failures;
        if (std::string_view(c.state) == "completed") {
            const std::string sha = core::sha256_hex(c.bytes);
            // The artifact is looked up by the hash of the Word file and not of the prepared PDF,
            // so a reimport of the same document can find it. Engine and configuration depend on
            // which of the two readers produced the text.
            auto identity = c.vision ? std::optional<materials::OcrExecutionIdentity>(
                                           {sha, "ai_vision_transcription", "deepseek/deepseek-flash",
                                            vision_config_sha256("vision-transcription-v1", ""), 1})
                                     : ocr_artifact_identity("local-box-paddle-vl", sha, std::nullopt);
            ASSERT_TRUE(identity);
            auto kept = artifacts.load_verified_ocr_artifact(space, *identity);
            ASSERT_TRUE(kept && *kept) << (kept ? "none" : kept.error());
            // For the box the whole text is compared further down; for the vision model its page
            // text has a heading of its own, so only the end and the words read are checked.
            EXPECT_TRUE((*kept)->text.ends_with(c.text)) << (*kept)->text;
            if (c.vision)
                EXPECT_NE((*kept)->text.find("看图读出的字"), std::string::npos) << (*kept)->text;
            else
                EXPECT_EQ((*kept)->text, c.text);
            // The box was sent the pictures as a PDF, not the Word file.
            const auto uploads = box.uploads();
            ASSERT_GT(uploads.size(), uploads_before);
            EXPECT_TRUE(upload_carries(uploads.back(), "%PDF"));
        } else {
            EXPECT_NE(failures.find(c.text), std::string::npos) << failures;
            // The count from before the run is unchanged: the unreadable photo was refused on this
            // side and no upload was spent on it.
            EXPECT_EQ(box.uploads().size(), uploads_before);
        }
    }
    // The prepared pictures went with their materials.
    EXPECT_EQ(prepared_input_folders(), folders_before);
}

TEST(RecognitionRules, WordNativeTextFollowsTheRecognisedTextUnderItsSeparator) {
    // Trailing blanks and line ends of the recognised text are removed first, so exactly one blank
    // line stands before the separator, however the engine ended its answer.
    EXPECT_EQ(append_word_native_text("识别的字 \n\n", "原有的字"),
              "识别的字\n\n—— 以下为 Word 原生文字（原样保留，未经 OCR）——\n\n原有的字");
    // Without native text nothing is added and nothing trimmed; even the final newline stays.
    EXPECT_EQ(append_word_native_text("识别的字\n", ""), "识别的字\n");
}

// The same cancel as in the test with the held engine, but through the real gateway and a box that
// answers late. The call has to end on the cancel, log itself as cancelled and leave no attempt
// row.
TEST_F(RecognitionStage, ACancelledJobStopsTheBoxCallItIsInAndNoRowLandsAfterIt) {
    qm::testing::TempDir home;
    fs::create_directories(home.path() / "停下案");
    pdf::testing::TestPdfPage scan{595, 842, "", false, 1.0};
    pdf::testing::write_test_pdf(home.path() / "停下案" / "借条扫描.pdf", {scan});
    auto imported = import(home.path() / "停下案", freeze());
    ASSERT_TRUE(imported) << imported.error().detail;
    const auto job = job_of(*imported);
    // The box holds its answer well beyond the time a stopped material waits for its call.
    box.script({200, R"({"text":"迟到的字","pages":1,"failed_pages":[]})", "", std::chrono::seconds(4)});
    // With the default interval the cancel might be seen only after a longer wait; 5 ms keeps it
    // well inside the four seconds for which the box holds its answer.
    services.cancel_tick = std::chrono::milliseconds(5);
    Hooks hooks;
    hooks.cancelled = [&] {
        return count("SELECT count(*) FROM analysis_job_cancel_requests WHERE analysis_job_id = '" + job.id + "'") > 0;
    };
    std::expected<bool, RecognitionError> stage = false;
    const std::string sha = text("SELECT source_sha256 FROM prelink_material_observations WHERE relative_path = "
                                 "'借条扫描.pdf' AND material_root_id = '" + job.material_root_id + "'");
    // Counts matching lines in the whole recent log. The same scan content occurs in other tests,
    // so only the growth by one is meaningful.
    auto cancelled_lines = [&] {
        int n = 0;
        for (const auto& line : timing_lines("local-box"))
            if (line.ends_with(" outcome=cancelled sha=" + sha.substr(0, 8))) ++n;
        return n;
    };
    const int cancelled_before = cancelled_lines();
    // The loop after this waits for the first upload, so the cancel falls into the time when the
    // box already has the file and has not answered.
    std::thread runner([&] { stage = run_material_recognition_stage(services, job, hooks); });
    while (box.uploads().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int64_t task_revision = count("SELECT revision FROM agent_tasks WHERE id = '" + job.agent_task_id + "'");
    ASSERT_TRUE(analysis_jobs::cancel_analysis_job_through_fence(database->pool(), space, job.id, task_revision,
                                                                 core::now_rfc3339()));
    runner.join();
    ASSERT_TRUE(stage) << stage.error().text();
    // The call ended on the cancel, before the box answered: its timing settled as cancelled.
    EXPECT_EQ(cancelled_lines(), cancelled_before + 1);
    // The box's later answer must not add a row to a job that was cancelled in the meantime.
    EXPECT_EQ(count("SELECT count(*) FROM ocr_execution_attempts WHERE analysis_job_id = '" + job.id + "'"), 0);
    EXPECT_EQ(item(job, "借条扫描.pdf", "state"), "pending");
}

// ---------------------------------------------------------------- the OCR attempt ledger

TEST(OcrAttemptOutcomes, SettledWordsAndTimingClasses) {
    // These words end an attempt. An attempt whose outcome is not among them counts as open, and
    // that decides whether a cancel has to close the history with a row of its own.
    for (const char* w : {"succeeded", "failed", "reused", "breaker_open", "grant_failed", "routing_guidance",
                          "routing_invalid_pdf", "routing_password_required", "cancelled"})
        EXPECT_TRUE(is_settled_attempt_outcome(w)) << w;
    for (const char* w : {"running", "Succeeded", "", "timeout"}) EXPECT_FALSE(is_settled_attempt_outcome(w)) << w;
    // Classified by wording: the mark of a suspended provider wins over the word for a timeout in
    // the same text, and the English phrase is matched in lower case only, so "Timed Out" ends up
    // as an ordinary failure.
    const std::pair<const char*, const char*> timing[] = {
        {"本地识别服务排队超过 10 分钟", "timeout"},
        {"request timed out", "timeout"},
        {"MinerU 〔已暂停调用〕 上次调用超时", "breaker_open"},
        {"识别超时", "timeout"},
        {"request Timed Out", "failed"},
        {"额度不足", "failed"},
    };
    for (const auto& [text, want] : timing) EXPECT_EQ(classify_ocr_timing_outcome(text), want) << text;
}

// ---------------------------------------------------------------- the OCR timing trace

TEST(OcrTimingTrace, PhasesFromTheProgressStatesMakeTheFinishLine) {
    using std::chrono::milliseconds;
    // The delay is the time that passes before the state is reported, so it is charged to the
    // state that came before.
    struct Step {
        const char* state;
        int after_ms;
    };
    struct Case {
        std::vector<Step> steps;
        int finish_after_ms;
        std::optional<std::uint64_t> pages;
        std::string source;
        std::string tail;  // the line after "backend=... "
    };
    // First case: 100 ms at the gate, 50 submitting, 300 from acceptance to the queue report plus
    // 1,000 queued make 1,300, then 200 processing and 10 downloading, 1,660 in all. Second case:
    // 400 before the idle state and 100 after it make 500 of processing; the idle 100 shows only
    // in the total of 600.
    const std::vector<Case> cases{
        // The acceptance-to-first-queue gap counts as queued.
        {{{"gate_wait", 0}, {"submitting", 100}, {"accepted", 50}, {"queued", 300}, {"chunk", 0}, {"processing", 1000},
          {"chunk", 0}, {"retry", 0}, {"downloading", 200}},
         10, 3, "  abcdef0123456789  ",
         "pages=3 gate_wait_ms=100 submit_ms=50 queued_ms=1300 processing_ms=200 download_ms=10 total_ms=1660 "
         "outcome=succeeded sha=abcdef01 chunks=2 retries=1"},
        // Phases never entered are unknown; one chunk and an idle pause print nothing more.
        {{{"processing", 0}, {"idle", 400}, {"converting", 100}, {"chunk", 0}, {"bogus", 0}},
         100, std::nullopt, "", "pages=unknown gate_wait_ms=unknown submit_ms=unknown queued_ms=unknown "
         "processing_ms=500 download_ms=unknown total_ms=600 outcome=failed sha=unknown"},
        // A second queue report adds nothing from the acceptance instant.
        {{{"accepted", 0}, {"queued", 200}, {"queued", 300}}, 0, std::nullopt, "12",
         "pages=unknown gate_wait_ms=unknown submit_ms=unknown queued_ms=500 processing_ms=unknown "
         "download_ms=unknown total_ms=500 outcome=failed sha=12"},
    };
    for (const auto& c : cases) {
        // A fresh name per case, so the log search finds this case's lines alone and the list can
        // be compared as a whole.
        const std::string backend = "engine-" + core::new_uuid_v4();
        TraceClock clock;
        {
            OcrTimingTrace trace(backend, c.source, *clock.at, std::chrono::seconds(1800), clock.now());
            for (const auto& step : c.steps) {
                clock.advance(milliseconds(step.after_ms));
                trace.apply_progress(step.state);
            }
            clock.advance(milliseconds(c.finish_after_ms));
            // The expected line also says how the trace has to be finished, which spares the table
            // a column.
            const bool ok = c.tail.find("outcome=succeeded") != std::string::npos;
            trace.finish(ok ? "succeeded" : "failed", ok, c.pages);
            trace.finish("cancelled", false);  // once only
        }
        EXPECT_EQ(timing_lines(backend), std::vector<std::string>{"[ocr-timing] backend=" + backend + " " + c.tail});
    }
}

// A trace dropped without finish() writes its line on destruction. What it says depends on two
// things: whether an exception is passing through, and whether the stage has used up its time.
TEST(OcrTimingTrace, AnUnfinishedTraceSettlesByHowItWasDropped) {
    struct Case {
        const char* name;
        std::chrono::seconds stage_ran;
        bool thrown;
        const char* outcome;
    };
    // One second under the 1,800 counts as cancelled and exactly 1,800 as a timeout. With an
    // exception in flight the outcome is failed, even though the limit has been reached as well.
    for (const auto& c : std::vector<Case>{{"cancelled", std::chrono::seconds(1799), false, "cancelled"},
                                           {"at the limit", std::chrono::seconds(1800), false, "timeout"},
                                           {"unwinding", std::chrono::seconds(1800), true, "failed"}}) {
        const std::string backend = "engine-" + core::new_uuid_v4();
        TraceClock clock;
        const auto stage_start = *clock.at;
        // The trace lives inside this function, so leaving it, normally or by the exception, is
        // what drops it. The log can then be read after the call.
        auto run = [&] {
            OcrTimingTrace trace(backend, "feedc0de99", stage_start, std::chrono::seconds(1800), clock.now());
            trace.apply_progress("processing", 4);
            clock.advance(c.stage_ran);
            if (c.thrown) throw std::runtime_error("engine failed");
        };
        if (c.thrown) {
            EXPECT_THROW(run(), std::runtime_error);
        } else {
            run();
        }
        const auto lines = timing_lines(backend);
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_NE(lines[0].find(" pages=4 "), std::string::npos) << c.name << ": " << lines[0];
        EXPECT_NE(lines[0].find(std::string(" outcome=") + c.outcome + " sha=feedc0de"), std::string::npos)
            << c.name << ": " << lines[0];
    }
}

TEST(OcrTimingTrace, AHangingCallLogsAtMostOneWaitLinePerMinuteFromTheFirst) {
    const std::string backend = "engine-" + core::new_uuid_v4();
    TraceClock clock;
    OcrTimingTrace trace(backend, "abc", *clock.at, std::chrono::seconds(1800), clock.now());
    // The reports come at 30, 59, 61, 91, 131, 131 and 132 seconds. The first line is due after
    // 60, so it appears at 61; the next is due at 121. At 131 the download report writes none, and
    // the processing report at the same instant does.
    const std::pair<const char*, int> steps[] = {{"queued", 30}, {"queued", 29}, {"queued", 2},   {"processing", 30},
                                                 {"downloading", 40}, {"processing", 0}, {"converting", 1}};
    for (const auto& [state, seconds] : steps) {
        clock.advance(std::chrono::seconds(seconds));
        trace.apply_progress(state);
    }
    EXPECT_EQ(timing_lines(backend),
              (std::vector<std::string>{"[ocr-timing] still_waiting backend=" + backend + " state=queued waited_ms=61000",
                                        "[ocr-timing] still_waiting backend=" + backend +
                                            " state=processing waited_ms=131000"}));
    // Finished only after the comparison, so the closing line is not among the lines compared.
    trace.finish("succeeded", true, 1);
}

// Writes rows directly to the ledger and checks three things: numbers that do not fit are refused
// without a row, long texts are cut, and a cancel closes only a history that is still open.
TEST_F(RecognitionStage, TheLedgerKeepsEachAttemptAndClosesACancelledHistory) {
    qm::testing::TempDir home;
    fs::create_directories(home.path() / "账本案");
    write_file(home.path() / "账本案" / "说明.txt", "本案目前只有这一份说明材料，用来检验识别账本。");
    auto imported = import(home.path() / "账本案", freeze());
    ASSERT_TRUE(imported) << imported.error().detail;
    const auto job = job_of(*imported);
    Hooks hooks;
    ASSERT_TRUE(run_material_recognition_stage(services, job, hooks));
    const MaterialRecord m = material_at(job, "说明.txt");
    const std::string unknown = core::sha256_hex("没有这份材料");
    auto rows = [&](const std::string& sha) {
        return count("SELECT count(*) FROM ocr_execution_attempts WHERE analysis_job_id = '" + job.id +
                     "' AND source_sha256 = '" + sha + "'");
    };
    // 2 to the power of 63 is one more than a signed 64-bit column can hold, the smallest value
    // for which the conversion would overflow.
    constexpr std::uint64_t kBig = std::uint64_t(1) << 63;
    struct Case {
        const char* name;
        std::uint64_t index, timeout, elapsed;
        const char* error;  // "" for a row written
    };
    const Case cases[] = {
        {"written", 0, 900, 12, ""},
        {"attempt index", kBig, 900, 12, "OCR attempt 序号溢出"},
        {"timeout", 0, kBig, 12, "OCR timeout 溢出"},
        {"elapsed", 0, 900, kBig, "OCR elapsed 溢出"},
    };
    for (const auto& c : cases) {
        // Taken anew for each case because the first one really adds a row; the refused ones must
        // leave this number unchanged.
        const int64_t before = rows(m.source_sha256);
        OcrAttemptRecord r;
        r.source_sha256 = m.source_sha256;
        r.outcome = "running";
        r.engine = LedgerEngine::LocalBox;
        r.attempt_index = c.index;
        r.timeout_seconds = c.timeout;
        r.elapsed_ms = c.elapsed;
        // Longer than the ledger keeps: the query after the loop finds 2,048 of the 3,000
        // characters.
        r.error_message = std::string(3000, 'x');
        auto done = record_ocr_execution_attempt(database->pool(), job, r);
        if (*c.error) {
            ASSERT_FALSE(done) << c.name;
            EXPECT_EQ(done.error(), c.error) << c.name;
            EXPECT_EQ(rows(m.source_sha256), before) << c.name;
        } else {
            ASSERT_TRUE(done) << done.error();
            EXPECT_EQ(rows(m.source_sha256), before + 1);
        }
    }
    EXPECT_EQ(text("SELECT provider_id || '|' || engine_id || '|' || length(error_message) FROM ocr_execution_attempts "
                   "WHERE analysis_job_id = '" + job.id + "' AND outcome = 'running'"),
              "ocr.local_box|local-box-paddle-vl|2048");
    EXPECT_EQ(item(job, "说明.txt", "pi_intervened"), "1");

    // A content no observation of the root holds gets its row and no mark.
    OcrAttemptRecord stray;
    // The engine is left at its default and the content belongs to no material of the job, so the
    // row has to be stored although there is no item to mark.
    stray.source_sha256 = unknown;
    stray.outcome = "failed";
    ASSERT_TRUE(record_ocr_execution_attempt(database->pool(), job, stray));
    EXPECT_EQ(rows(unknown), 1);
    // Every outcome settled: nothing to close.
    ASSERT_TRUE(record_cancelled_ocr_attempt(database->pool(), job, unknown));
    EXPECT_EQ(rows(unknown), 1);
    // An attempt still "running": one cancelled row closes the history.
    ASSERT_TRUE(record_cancelled_ocr_attempt(database->pool(), job, m.source_sha256));
    // Includes the cancelled row, which takes the number of rows before it as its index: with n
    // rows in all it is n - 1. It also gets the default engine and a timeout of 1.
    const int64_t total = rows(m.source_sha256);
    EXPECT_EQ(text("SELECT attempt_index || '|' || timeout_seconds || '|' || engine_id || '|' || error_code FROM "
                   "ocr_execution_attempts WHERE analysis_job_id = '" + job.id + "' AND source_sha256 = '" +
                   m.source_sha256 + "' AND outcome = 'cancelled'"),
              std::to_string(total - 1) + "|1|mineru-precision|analysis_job_cancelled");
}

// ---------------------------------------------------------------- exclusions, labels and the cancel watch

// The extraction port of the fixture, with a step of the test's own just
// before each read (once, when armed).
class HookedExtraction final : public materials::MaterialExtractionPort {
public:
    // Wraps the extraction already in place, so reading still works as before and only the moment
    // just before it becomes available to the test.
    explicit HookedExtraction(std::shared_ptr<const materials::MaterialExtractionPort> inner) : inner_(std::move(inner)) {}
    // Mutable because the port's reading methods are const, while running the step has to empty
    // this member.
    mutable std::function<void()> before;
    materials::DirectExtractionOutcome read_material_text(const fs::path& path, std::string_view name) const override {
        fire();
        return inner_->read_material_text(path, name);
    }
    materials::DirectExtractionOutcome read_material_text_with_options(const fs::path& path, std::string_view name,
                                                                       uint32_t options) const override {
        fire();
        return inner_->read_material_text_with_options(path, name, options);
    }

private:
    // The step is taken out before it runs, so a second read of the same material does not repeat
    // it. An exclusion row inserted twice with the same id would otherwise be possible.
    void fire() const {
        if (auto f = std::exchange(before, {})) f();
    }
    std::shared_ptr<const materials::MaterialExtractionPort> inner_;
};

// An engine that may run a step of the test while it works, then answers
// a page of text or fails as the service's fault.
class SteppedOcr final : public materials::OcrPort {
public:
    // Atomic because the stage may call an engine from one of its own threads while the test reads
    // the number.
    std::atomic<int> calls{0};
    // Runs after the call has been counted and before the answer, so what it does happens while
    // the engine is at work. It is used once and then empty.
    std::function<void()> during;
    bool fails = false;
    std::expected<materials::OcrExecutionResult, std::string> run_ocr(const fs::path&, std::string_view,
                                                                      const materials::OcrExecutionIdentity&,
                                                                      const materials::OcrExecutionGrant&,
                                                                      const core::CancelToken&) override {
        ++calls;
        if (auto f = std::exchange(during, {})) f();
        // The prefix marks a fault of the service and not of the file, which is the kind of
        // failure after which a vision model is asked.
        if (fails) return std::unexpected(std::string("ocr_provider_error: 服务暂时不可用"));
        materials::OcrExecutionResult r;
        r.text = "--- 第 1 页 ---\n今借到王五人民币壹拾万元整";
        r.text_sha256 = core::sha256_hex(r.text);
        r.verification_state = "verified";
        r.store_as_artifact = true;
        return r;
    }
};

// A vision model that may run a step of the test while it reads a page, and
// tells the page's provider and model through the call's progress.
class SteppedVision final : public MaterialRecognitionPort {
public:
    std::atomic<int> calls{0};
    // One step before the progress report and one after it, so a test can compare what is shown
    // before and after the model has named itself.
    std::function<void()> during, after_progress;
    std::expected<VisualAnnotation, std::string> visual_annotate(const std::string&, std::string_view,
                                                                 std::string_view) override {
        return std::unexpected(std::string("未用"));
    }
    std::expected<VisionTranscriptionDetail, std::string> vision_transcribe_detailed(
        const std::string&, std::string_view, std::string_view, const VisionProgressSink& progress) override {
        ++calls;
        if (auto f = std::exchange(during, {})) f();
        if (progress) progress("deepseek", "deepseek-flash");
        if (auto f = std::exchange(after_progress, {})) f();
        return VisionTranscriptionDetail{{"今借到王五人民币壹拾万元整"}, "deepseek/deepseek-flash", {}};
    }
};

// An exclusion can be made at any moment. It is looked for again before each engine and after each
// answer, so work not yet started is not begun and text that has already arrived is dropped.
TEST_F(RecognitionStage, AMaterialExcludedBeforeOrWhileAnEngineReadsItEndsExcludedAndNoLaterEngineIsCalled) {
    qm::testing::TempDir home;
    const fs::path folder = home.path() / "排除时机案";
    const std::string recording = std::string("ID3\x03\x00\x00\x00\x00\x00\x00", 10) + std::string(700, 'q');
    // Three pairs of before and during: for the OCR engine, the vision model and the upload of a
    // recording. Each names the moment at which the exclusion row is inserted.
    enum class Moment { BeforeTheEngine, DuringTheEngine, BeforeTheVisionModel, DuringTheVisionModel,
                        BeforeTheUpload, DuringTheUpload };
    struct Case {
        const char* folder;
        Moment moment;
        int engine_calls, vision_calls, transcriptions;
    };
    // The counts show how far the work got: an exclusion before a step leaves its count at 0, one
    // during it leaves 1, and what would come after stays at 0.
    const Case cases[] = {
        {"一", Moment::BeforeTheEngine, 0, 0, 0},      {"二", Moment::DuringTheEngine, 1, 0, 0},
        {"三", Moment::BeforeTheVisionModel, 1, 0, 0}, {"四", Moment::DuringTheVisionModel, 1, 1, 0},
        {"五", Moment::BeforeTheUpload, 0, 0, 0},      {"六", Moment::DuringTheUpload, 0, 0, 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        fs::create_directories(folder / c.folder);
        const bool audio = c.moment == Moment::BeforeTheUpload || c.moment == Moment::DuringTheUpload;
        // The folder name is appended to recording and photo alike, so each case has its own
        // content hash; the closing queries search the ledger and the artifacts by that hash.
        if (audio) write_file(folder / c.folder / "询问.mp3", recording + c.folder);
        else write_file(folder / c.folder / "借条照片.jpg", testing::photo_jpeg(41 + n++) + "排除时机" + c.folder);
    }
    auto imported = import(folder, freeze());
    ASSERT_TRUE(imported) << imported.error().detail;
    const auto job = job_of(*imported);
    // Wrapped once for all cases. The step is armed for a single case each time and is gone after
    // it has run.
    auto extraction = std::make_shared<HookedExtraction>(manager.extraction);
    manager.extraction = extraction;

    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const bool audio = c.moment == Moment::BeforeTheUpload || c.moment == Moment::DuringTheUpload;
        const std::string path = std::string(c.folder) + (audio ? "/询问.mp3" : "/借条照片.jpg");
        if (audio)
            ASSERT_TRUE(ocr::enqueue_reocr_request(database->pool(), space, job.material_root_id,
                                                   audio_request_key(job.material_root_id, path)));
        const std::string exclusion = core::new_uuid_v4();
        // The folder name is copied into the function, the rest is captured by reference. The
        // function is used within the same pass of the loop, while the id it refers to still
        // exists.
        const std::function<void()> exclude = [&, folder_name = std::string(c.folder)] {
            exec("INSERT INTO material_exclusions (id, data_space_id, material_root_id, target_kind, relative_path, "
                 "recursive, source, state, reason_code, created_at, updated_at) VALUES ('" + exclusion + "', '" +
                 space + "', '" + job.material_root_id + "', 'folder', '" + folder_name +
                 "', 1, 'import_rule', 'active', 'import_preexclude:test', '2026-01-01T00:00:00+00:00', "
                 "'2026-01-01T00:00:00+00:00')");
        };
        auto ocr = std::make_shared<SteppedOcr>();
        // The engine has to fail in the two vision cases, since the model is asked only after a
        // failed OCR.
        ocr->fails = c.moment == Moment::BeforeTheVisionModel || c.moment == Moment::DuringTheVisionModel;
        auto vision = std::make_shared<SteppedVision>();
        services.ocr = ocr;
        services.vision = vision;
        // Called when the pages are prepared for the model, so after the OCR failure and before
        // the first call. That is the gap the case "before the vision model" needs.
        services.vision_pages = [&, moment = c.moment](const fs::path& p) {
            if (moment == Moment::BeforeTheVisionModel) exclude();
            return picture_file_pages(p);
        };
        const int transcribed_before = transcriptions;
        // Kept so that the original can be called from the replacement and put back after the run;
        // otherwise the next case would exclude its material through this one's function.
        auto transcribe = services.transcribe;
        // The extraction reads the material before an engine or an upload is tried, so a step
        // armed here comes after the first look at the exclusions and before the next one.
        if (c.moment == Moment::BeforeTheEngine || c.moment == Moment::BeforeTheUpload) extraction->before = exclude;
        if (c.moment == Moment::DuringTheEngine) ocr->during = exclude;
        if (c.moment == Moment::DuringTheVisionModel) vision->during = exclude;
        if (c.moment == Moment::DuringTheUpload)
            services.transcribe = [&, transcribe](const fs::path& p, std::int64_t size,
                                                  const std::optional<std::string>& words, const core::CancelToken& t) {
                // Transcribes first and excludes afterwards, so there is a finished transcript to
                // be dropped.
                auto heard = transcribe(p, size, words, t);
                exclude();
                return heard;
            };

        const MaterialRecord m = material_at(job, path);
        auto done = recognise_single_material(services, job, m);
        services.transcribe = transcribe;
        ASSERT_TRUE(done) << done.error().text();
        EXPECT_EQ(*done, SingleMaterialOutcome::Excluded);
        EXPECT_EQ(item(job, path, "reason_code"), "excluded:import_rule:" + exclusion);
        EXPECT_EQ(ocr->calls.load(), c.engine_calls);
        EXPECT_EQ(vision->calls.load(), c.vision_calls);
        EXPECT_EQ(transcriptions - transcribed_before, c.transcriptions);
        // What an engine read for an excluded material is neither kept nor counted.
        EXPECT_EQ(count("SELECT count(*) FROM ocr_execution_attempts WHERE source_sha256 = '" + m.source_sha256 +
                        "' AND outcome = 'succeeded'"),
                  0);
        // The answer of the engine said that it may be kept, and still there is no artifact: the
        // exclusion counts for more.
        EXPECT_EQ(count("SELECT count(*) FROM ocr_artifacts WHERE source_sha256 = '" + m.source_sha256 + "'"), 0);
    }
}

// The reason code is the part of the transcription's answer before the colon, so a service that is
// missing and a service that failed stay distinguishable for the lawyer.
TEST_F(RecognitionStage, ARecordingThatCannotBeTranscribedFailsWithTheCodeOfItsCause) {
    qm::testing::TempDir home;
    const fs::path folder = home.path() / "转写失败案";
    fs::create_directories(folder);
    struct Case {
        const char* file;
        bool channel;  // a speech-to-text channel is wired
        std::string answer;
        const char* reason;
    };
    // The first case has no function wired at all and must give the same code as a channel that
    // answers that it is not configured.
    const Case cases[] = {
        {"无通道.mp3", false, "", "ocr_provider_unavailable"},
        {"服务出错.mp3", true, "ocr_provider_error: 录音转写 HTTP 500: 忙", "ocr_provider_error"},
        {"未配置.mp3", true, "ocr_provider_unavailable: 还没有可用的录音转文字通道", "ocr_provider_unavailable"},
    };
    for (const auto& c : cases)
        write_file(folder / c.file, std::string("ID3\x03\x00\x00\x00\x00\x00\x00", 10) + std::string(500, 'x') + c.file);
    auto imported = import(folder, freeze());
    ASSERT_TRUE(imported) << imported.error().detail;
    const auto job = job_of(*imported);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(ocr::enqueue_reocr_request(database->pool(), space, job.material_root_id,
                                               audio_request_key(job.material_root_id, c.file)));
        // An empty function stands for no channel. It is set back in each pass, so a case without
        // a channel cannot inherit the answer of the one before it.
        services.transcribe = nullptr;
        if (c.channel)
            services.transcribe = [answer = c.answer](const fs::path&, std::int64_t, const std::optional<std::string>&,
                                                      const core::CancelToken&) {
                return std::expected<std::string, std::string>(std::unexpected(answer));
            };
        auto done = recognise_single_material(services, job, material_at(job, c.file));
        ASSERT_TRUE(done) << done.error().text();
        EXPECT_EQ(*done, SingleMaterialOutcome::Failed);
        EXPECT_EQ(item(job, c.file, "reason_code"), c.reason);
    }
}

TEST(MaterialProgressRegistry, TheVisionLabelNamesTheModelInSanitisedParts) {
    // Both kinds of slash become a spaced middle dot and two dots become one ellipsis, so a
    // provider or model name cannot look like a path in the label.
    EXPECT_EQ(sanitize_progress_label_part("a/b\\..c"), "a · b · …c");
    EXPECT_EQ(sanitize_progress_label_part("  deepseek  "), "deepseek");
    // Pairs are replaced from the left: the first two dots become the ellipsis and the third
    // stays.
    EXPECT_EQ(sanitize_progress_label_part("..."), "….");
    // Cut to 120 characters first, then widened.
    const std::string long_part = std::string(119, 'x') + "/" + std::string(80, 'y');
    // The first 120 characters are the 119 letters and the slash. The slash becomes a dot between
    // blanks, and the blank at the end is trimmed, so none of the second part is left.
    EXPECT_EQ(sanitize_progress_label_part(long_part), std::string(119, 'x') + " ·");
    // Sixty slashes grow to sixty separators and are not cut a second time; only the blank at each
    // end is trimmed, which takes off two bytes.
    EXPECT_EQ(sanitize_progress_label_part(std::string(60, '/')).size(), std::string(" · ").size() * 60 - 2);

    const std::string job = core::new_uuid_v4();
    auto guard = register_material_progress(job, "unit:v", "照片.jpg");
    ASSERT_TRUE(guard);
    struct Case {
        const char* provider;
        const char* model;
        const char* label;
    };
    // With both names the label shows both, with the provider missing it shows the model alone,
    // and when both are blank it falls back to the general label.
    const Case cases[] = {
        {"deepseek", "deepseek-flash", "视觉转写 · deepseek · deepseek-flash"},
        {"", "qwen/vl..max", "视觉转写 · qwen · vl…max"},
        {" ", "", "视觉模型（看图转写）"},
    };
    for (const auto& c : cases) {
        set_material_progress_detail(job, "unit:v", "重新读取");  // back to reading
        report_vision_progress(job, "unit:v", c.provider, c.model);
        auto live = read_live_source_preparation(job);
        ASSERT_TRUE(live);
        EXPECT_EQ(live->backend_label, c.label);
        EXPECT_EQ(live->phase, MaterialProgressPhase::Processing);
    }
    report_vision_progress(job, "unit:none", "deepseek", "m");  // not registered: no entry
    EXPECT_EQ(read_live_source_preparation(job)->additional_count, 0);
}

// The same line is read twice during one call: before the model has reported, when only the
// general label is known, and right after it, when provider and model are named.
TEST_F(RecognitionStage, TheVisionStepLogsItsStartAndTheLiveLineNamesTheModelReadingThePage) {
    qm::testing::TempDir home;
    fs::create_directories(home.path() / "看图进度案");
    write_file(home.path() / "看图进度案" / "借条照片.jpg", testing::photo_jpeg(51) + "看图进度");
    auto imported = import(home.path() / "看图进度案", freeze());
    ASSERT_TRUE(imported) << imported.error().detail;
    const auto job = job_of(*imported);
    auto ocr = std::make_shared<SteppedOcr>();
    ocr->fails = true;
    services.ocr = ocr;
    auto vision = std::make_shared<SteppedVision>();
    std::vector<std::string> labels;
    // The empty default gives a blank label when nothing is listed as live, so a missing entry
    // shows up as a wrong label instead of ending the test with an exception.
    auto label_now = [&] {
        labels.push_back(read_live_source_preparation(job.id).value_or(LiveSourcePreparation{}).backend_label);
    };
    vision->during = label_now;
    vision->after_progress = label_now;
    services.vision = vision;
    auto done = recognise_single_material(services, job, material_at(job, "借条照片.jpg"));
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(*done, SingleMaterialOutcome::Activated);
    EXPECT_EQ(labels, (std::vector<std::string>{"视觉模型（看图转写）", "视觉转写 · deepseek · deepseek-flash"}));
    bool began = false, ended = false;
    // Both lines carry the job id, so lines of other tests cannot satisfy the search. The first
    // also names the OCR failure that led to the vision step.
    for (const auto& line : base::recent_log_lines()) {
        began = began || line.find("[material-recognition] action=vision_transcribe stage=begin job=" + job.id +
                                   " ocr_failure=ocr_provider_error: ") != std::string::npos;
        ended = ended || line.find("action=vision_transcribe scope=case job=" + job.id + " outcome=ok") !=
                             std::string::npos;
    }
    EXPECT_TRUE(began);
    EXPECT_TRUE(ended);
}

// A cancel already recorded stops every material of a stage that runs
// several at once: none is read and nothing is recorded.
TEST_F(RecognitionStage, ACancelRecordedBeforeTheMaterialsStartLeavesEveryOnePending) {
    qm::testing::TempDir home;
    fs::create_directories(home.path() / "多份案");
    // Twelve are more than the stage works on at once, which is four or eight depending on the
    // engine, so materials that would start later are covered too.
    for (int n = 1; n <= 12; ++n)
        write_file(home.path() / "多份案" / ("说明" + std::to_string(n) + ".txt"),
                   "第" + std::to_string(n) + "份说明：本案借款十万元，至今未还。");
    auto imported = import(home.path() / "多份案", freeze());
    ASSERT_TRUE(imported) << imported.error().detail;
    const auto job = job_of(*imported);
    // The cancel is stored before the stage begins, so it does not depend on timing. The hooks
    // still answer no; the stage has to find the stored request itself.
    const int64_t task_revision = count("SELECT revision FROM agent_tasks WHERE id = '" + job.agent_task_id + "'");
    ASSERT_TRUE(analysis_jobs::cancel_analysis_job_through_fence(database->pool(), space, job.id, task_revision,
                                                                 core::now_rfc3339()));
    auto extraction = std::make_shared<HookedExtraction>(manager.extraction);
    manager.extraction = extraction;
    std::atomic<int> read{0};
    // The step runs for the first read only, so the counter would be 1 at most. That is enough,
    // since the test expects no read whatever.
    extraction->before = [&read] { ++read; };
    Hooks hooks;
    auto stage = run_material_recognition_stage(services, job, hooks);
    ASSERT_TRUE(stage) << stage.error().text();
    EXPECT_EQ(read.load(), 0) << "a material was read after the cancel";
    EXPECT_TRUE(hooks.recorded.empty());
    for (int n = 1; n <= 12; ++n)
        EXPECT_EQ(item(job, "说明" + std::to_string(n) + ".txt", "state"), "pending") << n;
    EXPECT_EQ(count("SELECT count(*) FROM source_views WHERE data_space_id = '" + space + "'"), 0);
}

// The watch over the job may get no answer for a while. The material must then finish by itself,
// without waiting for the check that hangs.
TEST_F(RecognitionStage, ACancelCheckThatDoesNotAnswerInTimeDoesNotHoldTheMaterialBack) {
    qm::testing::TempDir home;
    fs::create_directories(home.path() / "慢查询案");
    write_file(home.path() / "慢查询案" / "说明.txt", "本案目前只有这一份说明材料，用来检验取消查询的时限。");
    auto imported = import(home.path() / "慢查询案", freeze());
    ASSERT_TRUE(imported) << imported.error().detail;
    const auto job = job_of(*imported);
    // The first check hangs until the test lets it go; later ones answer "no".
    struct Checks {
        std::mutex mu;
        std::condition_variable cv;
        int asked = 0;
        bool released = false;
    };
    // Shared with the functions that use it, so a check that is still hanging when the material is
    // finished has valid state to wait on.
    auto checks = std::make_shared<Checks>();
    services.cancel_tick = std::chrono::milliseconds(1);
    // Counts each question under the lock and holds only the first. The limit of 30 seconds keeps
    // a failed test from hanging for good.
    services.job_cancel_requested = [checks](const analysis_jobs::AnalysisJob&) -> std::expected<bool, RecognitionError> {
        std::unique_lock lk(checks->mu);
        if (checks->asked++ == 0) {
            checks->cv.notify_all();
            checks->cv.wait_for(lk, std::chrono::seconds(30), [&] { return checks->released; });
        }
        return false;
    };
    // The body reads its text only once the watch has asked, so that the
    // first (hanging) check is the watch's even when the body is quick.
    auto extraction = std::make_shared<HookedExtraction>(manager.extraction);
    manager.extraction = extraction;
    // Bounded as well: if the watch does not ask within ten seconds, the reading goes on and the
    // checks at the end show what went wrong.
    extraction->before = [checks] {
        std::unique_lock lk(checks->mu);
        checks->cv.wait_for(lk, std::chrono::seconds(10), [&] { return checks->asked > 0; });
    };
    auto done = recognise_single_material(services, job, material_at(job, "说明.txt"));
    // Read before the flag is set and under the same lock. It is true only if the material came
    // back while nobody had released the hanging check.
    bool held_to_the_end = false;
    {
        std::lock_guard g(checks->mu);
        held_to_the_end = !checks->released;
        checks->released = true;
        checks->cv.notify_all();
    }
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(*done, SingleMaterialOutcome::Activated);
    EXPECT_TRUE(held_to_the_end) << "the material waited for the hanging check";
    EXPECT_GE(checks->asked, 2) << "the last look after the body asks again";
}

TEST(RecognitionRules, MinerUPagesOfTheDayGrowOnlyByWhatARunRead) {
    // The counter belongs to the whole process, so the expected totals start from what other tests
    // have left in it.
    const std::int64_t start = mineru_pages_used_today();
    struct Case {
        std::int64_t pages, total_after;
    };
    // Zero and negative counts change nothing, so a run that read no pages cannot lower the number
    // the daily cap is compared with.
    const Case cases[] = {{3, start + 3}, {0, start + 3}, {-2, start + 3}, {1, start + 4}};
    for (const auto& c : cases) {
        add_mineru_pages_used_today(c.pages);
        EXPECT_EQ(mineru_pages_used_today(), c.total_after) << c.pages;
        // The count the MinerU gate's daily soft cap reads.
        EXPECT_EQ(ocr_engines::mineru_ocr_gate().pages_today(), c.total_after) << c.pages;
    }
}

// ---------------------------------------------------------------- the OCR route of one material

// An engine that answers from a script (a page of text when the script is
// empty) and remembers which file each engine was handed.
class ScriptedOcr final : public materials::OcrPort {
public:
    // Answers are taken from the front, one per call, so the order of the list is the order of the
    // engines tried. When it is used up, a readable page is returned.
    std::vector<std::expected<std::string, std::string>> answers;
    std::vector<std::string> calls;  // "<engine>|<path>"
    std::expected<materials::OcrExecutionResult, std::string> run_ocr(const fs::path& path, std::string_view,
                                                                      const materials::OcrExecutionIdentity& identity,
                                                                      const materials::OcrExecutionGrant&,
                                                                      const core::CancelToken&) override {
        // Recorded before the answer is chosen, so failed calls appear too. The path shows whether
        // the engine got the original or an unlocked copy.
        calls.push_back(identity.engine_id + "|" + path.string());
        std::expected<std::string, std::string> answer = std::string("--- 第 1 页 ---\n今借到王五人民币壹拾万元整");
        if (!answers.empty()) {
            answer = answers.front();
            answers.erase(answers.begin());
        }
        if (!answer) return std::unexpected(answer.error());
        materials::OcrExecutionResult r;
        r.text = *answer;
        r.text_sha256 = core::sha256_hex(r.text);
        r.verification_state = "verified";
        r.store_as_artifact = true;
        return r;
    }
};

using pdf::testing::locked_pdf;

// Calls the route directly with records made by hand. Each case gives the file, the engines at
// hand and their answers, and compares the result, the ledger rows, the interventions and the file
// handed over.
TEST_F(RecognitionStage, TheOcrRouteRefusesUnreadableFilesRecordsEachStepAndReadsAnUnlockedCopy) {
    qm::testing::TempDir home;
    fs::create_directories(home.path() / "路由案");
    write_file(home.path() / "路由案" / "说明.txt", "本案目前只有这一份说明材料，用来检验 OCR 路由。");
    auto imported = import(home.path() / "路由案", freeze());
    ASSERT_TRUE(imported) << imported.error().detail;
    const auto job = job_of(*imported);
    const fs::path files = home.path() / "files";
    const fs::path unlocked_root = home.path() / "unlocked-pdfs";
    fs::create_directories(files);
    const std::string locked = locked_pdf(files / "scratch.pdf", "mima-2026");
    // Copies are filed by space and by the hash of the locked file, so one made for other content
    // cannot be found for this one.
    services.unlocked_pdf_copy_path = [&](std::string_view space, std::string_view sha) {
        return std::optional<fs::path>(unlocked_root / std::string(space) / (std::string(sha) + ".pdf"));
    };

    // The three states an unlocked copy can be in. A copy without its marker has to be treated as
    // if there were none, since it may not be finished yet.
    enum class Copy { None, WithoutMarker, Ready };
    struct Case {
        const char* name;
        const char* file;
        std::string bytes;
        int64_t size_delta;   // added to the true size (-1 - size: a negative size)
        const char* forced;   // a re-recognition request, "" for none
        Copy copy;
        bool box;             // the local box configured
        std::vector<std::expected<std::string, std::string>> answers;
        const char* failure;  // the failure's beginning, "" for a result
        std::vector<std::string> rows;           // outcome|engine|index|attempted|timeout|code|elapsed>0
        std::vector<std::string> interventions;  // signal|action
        bool read_copy;                          // the engine was handed the unlocked copy
    };
    const std::string not_pdf = "这份文件只是改了扩展名，内容不是 PDF。";
    // Files refused by the routing get a row that is not attempted and has no elapsed time, and no
    // engine is called. A suspended provider is also written as not attempted, while a real
    // failure is. The invalid PDF does go to an engine once a request forces it.
    const Case cases[] = {
        {"a .pdf that is not a PDF", "伪装.pdf", not_pdf, 0, "", Copy::None, true, {},
         "ocr_deterministic_reject: 这份文件内容不是有效的 PDF",
         {"routing_invalid_pdf|paddle-vl|0|0|300|ocr_deterministic_reject|0"},
         {"ocr_invalid_pdf|suggest_user_resave_as_pdf"}, false},
        {"the same file under a request goes to the engines", "伪装.pdf", not_pdf, 0, "request-1", Copy::None, true,
         {}, "", {"succeeded|local-box-paddle-vl|0|1|900||"}, {}, false},
        {"a locked PDF", "加密.pdf", locked, 0, "", Copy::None, true, {},
         "ocr_password_required: 这份 PDF 有打开密码。",
         {"routing_password_required|mineru-precision|0|0|300|ocr_password_required|0"}, {}, false},
        {"an unlocked copy without its marker", "加密.pdf", locked, 0, "", Copy::WithoutMarker, true, {},
         "ocr_password_required: ", {"routing_password_required|mineru-precision|0|0|300|ocr_password_required|0"},
         {}, false},
        {"a ready unlocked copy", "加密.pdf", locked, 0, "", Copy::Ready, true, {}, "",
         {"succeeded|local-box-paddle-vl|0|1|900||"}, {}, true},
        {"no engine for a picture", "借条.jpg", testing::exif_jpeg(21), 0, "", Copy::None, false, {},
         "ocr_provider_unavailable: 材料需要 OCR（扫描件）：",
         {"routing_guidance|paddle-vl|0|0|300|routing_guidance|0"},
         {"ocr_routing_guidance|suggest_user_credential_action"}, false},
        {"no engine for a legacy Office file", "台账.xls", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) +
                                                              std::string(504, '\0'),
         0, "", Copy::None, false, {}, "ocr_provider_unavailable: 材料需要 OCR（扫描件）：",
         {"routing_guidance|mineru-precision|0|0|300|routing_guidance|0"},
         {"ocr_routing_guidance|suggest_user_credential_action"}, false},
        {"a provider its breaker holds back", "照片.jpg", testing::exif_jpeg(22), 0, "", Copy::None, true,
         {std::unexpected(std::string("ocr_provider_error: 本地识别服务连续失败〔已暂停调用〕"))},
         "ocr_provider_error: OCR 已尝试全部候选服务商；ocr.local_box(ocr_provider_error): 本地识别服务连续失败",
         {"breaker_open|local-box-paddle-vl|0|0|900|ocr_provider_error|0"},
         {"ocr_rule_attempts_exhausted|queue_for_pi_exception_review"}, false},
        {"a failed run", "照片2.jpg", testing::exif_jpeg(23), 0, "", Copy::None, true,
         {std::unexpected(std::string("ocr_quota_exhausted: 今日额度已用完"))},
         "ocr_quota_exhausted: OCR 已尝试全部候选服务商；ocr.local_box(ocr_quota_exhausted): 今日额度已用完",
         {"failed|local-box-paddle-vl|0|1|900|ocr_quota_exhausted|"},
         {"ocr_rule_attempts_exhausted|queue_for_pi_exception_review"}, false},
        {"a negative size", "照片3.jpg", testing::exif_jpeg(24), -1, "", Copy::None, true, {}, "材料大小无效", {}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        box_configured = c.box;
        // Without the box, today's free TextIn pages are used up, so no engine is left.
        ocr::set_textin_day("", 0);
        ocr::set_textin_day(core::to_local(core::system_clock_instance().now()).date_text(), c.box ? 0 : 5000);
        const fs::path file = files / c.file;
        write_file(file, c.bytes);
        const std::string sha = core::sha256_hex(c.bytes);
        const fs::path copy = unlocked_root / space / (sha + ".pdf");
        // Several cases use the same locked file and therefore the same copy path, so what an
        // earlier case left there has to go first.
        fs::remove_all(unlocked_root);
        if (c.copy != Copy::None) {
            fs::create_directories(copy.parent_path());
            pdf::testing::write_test_pdf(copy, {{595, 842, ""}});
            // The marker stands beside the copy under the same name with another extension and
            // holds the hash of the locked original.
            if (c.copy == Copy::Ready) write_file(fs::path(copy).replace_extension(".ready"), sha);
        }
        auto ocr = std::make_shared<ScriptedOcr>();
        ocr->answers = c.answers;
        services.ocr = ocr;
        // The hash matches the bytes just written. The size does too, except in the case that
        // passes -1 to show that such a record is refused before anything is stored.
        MaterialRecord m{core::new_uuid_v4(), "ref-" + sha.substr(0, 8), std::nullopt, c.file, c.file, sha,
                         c.size_delta < 0 ? -1 : int64_t(c.bytes.size()), std::nullopt};
        // The same content occurs in several cases, so rows are told apart by position: only those
        // with a higher row id belong to this one. The interventions are marked off in the same
        // way.
        const auto rows_before = count("SELECT coalesce(max(rowid), 0) FROM ocr_execution_attempts");
        const auto interventions_before = count("SELECT coalesce(max(rowid), 0) FROM ocr_pi_interventions");
        std::optional<std::string> forced;
        if (*c.forced) forced = c.forced;
        auto r = run_ocr_route(services, job, m, file, "扫描件", forced, std::chrono::steady_clock::now());
        if (*c.failure) {
            ASSERT_FALSE(r) << (ocr->calls.empty() ? std::string("no engine was called") : ocr->calls.front());
            EXPECT_TRUE(r.error().detail.starts_with(c.failure)) << r.error().detail;
        } else {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_FALSE(r->text.empty());
        }
        // Binds the content hash and the last row id from before the run, then collects one text
        // per row. Both queries are written with these two parameters in that order.
        auto lines = [&](const std::string& sql, int64_t after) {
            std::vector<std::string> out;
            auto st = database->acquire().value()->prepare_uncached(sql);
            st->bind(1, sha).value();
            st->bind(2, after).value();
            while (st->step().value_or(false)) out.push_back(st->column_text(0));
            return out;
        };
        // For an attempted call the elapsed time is left blank, because it varies from run to run.
        // For a call that was not attempted it is printed and has to be 0.
        EXPECT_EQ(lines("SELECT outcome || '|' || engine_id || '|' || attempt_index || '|' || attempted || '|' || "
                        "timeout_seconds || '|' || coalesce(error_code, '') || '|' || CASE WHEN attempted = 1 THEN '' "
                        "ELSE elapsed_ms END FROM ocr_execution_attempts WHERE source_sha256 = ? AND rowid > ? "
                        "ORDER BY rowid",
                        rows_before),
                  c.rows);
        EXPECT_EQ(lines("SELECT signal_code || '|' || action FROM ocr_pi_interventions WHERE source_sha256 = ? AND "
                        "rowid > ? ORDER BY rowid",
                        interventions_before),
                  c.interventions);
        if (c.read_copy) {
            ASSERT_EQ(ocr->calls.size(), 1u);
            EXPECT_EQ(ocr->calls[0], "local-box-paddle-vl|" + copy.string());
        }
        // Refused by the routing alone means that the engine was not called even once.
        if (*c.failure && c.rows.size() == 1 && c.rows[0].starts_with("routing_")) EXPECT_TRUE(ocr->calls.empty());
    }
    // A chain of three: each position gets its own index and timeout, and the
    // failure names every attempt.
    {
        // With the box off, the keys ready and TextIn's free pages unused, three engines are left.
        // Each fails in turn, so the ledger shows index 0 with 120 seconds, 1 with 300 and 2 with
        // 900, all attempted.
        box_configured = false;
        services.engine_key_ready = [](std::string_view) { return true; };
        ocr::set_textin_day("", 0);
        ocr::set_textin_day(core::to_local(core::system_clock_instance().now()).date_text(), 0);
        auto ocr = std::make_shared<ScriptedOcr>();
        for (int i = 0; i < 3; ++i) ocr->answers.push_back(std::unexpected(std::string("ocr_provider_error: 服务出错")));
        services.ocr = ocr;
        const std::string bytes = testing::exif_jpeg(25);
        write_file(files / "收据.jpg", bytes);
        const std::string sha = core::sha256_hex(bytes);
        MaterialRecord m{core::new_uuid_v4(), "ref-chain", std::nullopt, "收据.jpg", "收据.jpg", sha,
                         int64_t(bytes.size()), std::nullopt};
        auto r = run_ocr_route(services, job, m, files / "收据.jpg", "扫描件", std::nullopt,
                               std::chrono::steady_clock::now());
        ASSERT_FALSE(r);
        EXPECT_EQ(ocr->calls.size(), 3u);
        EXPECT_EQ(text("SELECT group_concat(attempt_index || ':' || timeout_seconds || ':' || attempted, ',') FROM "
                       "(SELECT * FROM ocr_execution_attempts WHERE source_sha256 = '" + sha + "' ORDER BY rowid)"),
                  "0:120:1,1:300:1,2:900:1");
        EXPECT_TRUE(r.error().detail.starts_with("ocr_provider_error: OCR 已尝试全部候选服务商；ocr.textin_free(ocr_provider_error): 服务出错；"))
            << r.error().detail;
        services.engine_key_ready = [](std::string_view) { return false; };
        box_configured = true;
    }
    ocr::set_textin_day("", 0);
    bool logged = false;
    for (const auto& line : base::recent_log_lines())
        logged = logged || line.ends_with("[material-recognition] action=invalid_pdf_precheck job=" + job.id +
                                          " source=伪装.pdf outcome=deterministic_reject");
    EXPECT_TRUE(logged);

    // A ledger that cannot take the row ends the call with that database failure.
    auto gone = job;
    // An id that no job has, so the ledger row cannot be stored. The database failure must come
    // through, although the file itself would also have been refused.
    gone.id = core::new_uuid_v4();
    write_file(files / "伪装.pdf", not_pdf);
    MaterialRecord m{core::new_uuid_v4(), "ref-gone", std::nullopt, "伪装.pdf", "伪装.pdf", core::sha256_hex(not_pdf),
                     int64_t(not_pdf.size()), std::nullopt};
    auto r = run_ocr_route(services, gone, m, files / "伪装.pdf", "扫描件", std::nullopt,
                           std::chrono::steady_clock::now());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RecognitionError::Kind::Database) << r.error().text();
    // The intervention is not stored either, so there is no hint to the user that lacks its row in
    // the ledger.
    EXPECT_EQ(count("SELECT count(*) FROM ocr_pi_interventions WHERE analysis_job_id = '" + gone.id + "'"), 0);
}

// A file refused for good is not sent again on the next pass, unless the
// lawyer asks for it: a request by its source (it never got a document link)
// is claimed, the file goes to the engine, and the request is settled.
TEST_F(RecognitionStage, AFileRefusedForGoodIsSentAgainOnlyWhenTheLawyerAsksForIt) {
    qm::testing::TempDir home;
    const fs::path folder = home.path() / "伪装案";
    fs::create_directories(folder);
    write_file(folder / "说明.txt", "本案目前只有这一份说明材料，用来检验重新识别。");
    write_file(folder / "伪装.pdf", "这份文件只是改了扩展名，内容不是 PDF。");
    auto imported = import(folder, freeze());
    ASSERT_TRUE(imported) << imported.error().detail;
    const auto job = job_of(*imported);
    auto ocr = std::make_shared<ScriptedOcr>();
    services.ocr = ocr;
    // Fetched once and used for all three runs: the record itself does not change, only the
    // waiting request does.
    const MaterialRecord m = material_at(job, "伪装.pdf");

    // The second pass shows that the refusal is remembered with its code and that no engine is
    // called, however often the material comes up.
    for (int pass = 0; pass < 2; ++pass) {
        auto done = recognise_single_material(services, job, m);
        ASSERT_TRUE(done) << done.error().text();
        EXPECT_EQ(*done, SingleMaterialOutcome::Failed) << pass;
        EXPECT_EQ(item(job, "伪装.pdf", "reason_code"), "ocr_deterministic_reject") << pass;
    }
    EXPECT_TRUE(ocr->calls.empty());

    // Keyed by root and path. The request is then found for a material that has no document link
    // yet.
    auto queued = ocr::enqueue_reocr_request(database->pool(), space, job.material_root_id,
                                             ocr::source_reocr_key(job.material_root_id, "伪装.pdf"));
    ASSERT_TRUE(queued) << queued.error();
    auto done = recognise_single_material(services, job, m);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(*done, SingleMaterialOutcome::Activated);
    EXPECT_EQ(ocr->calls.size(), 1u);
    EXPECT_EQ(text("SELECT state FROM material_reocr_requests WHERE id = '" + queued->request_id + "'"), "consumed");
}

// An engine that answers by its engine id and remembers which engines it ran.
class EngineTexts final : public materials::OcrPort {
public:
    // Looked up by engine id and not used up, so each engine gives the same answer whenever it is
    // called and the order of the calls is left to the route.
    std::map<std::string, std::expected<std::string, std::string>> answers;  // engine id -> answer
    std::vector<std::string> calls;
    std::expected<materials::OcrExecutionResult, std::string> run_ocr(const fs::path&, std::string_view,
                                                                      const materials::OcrExecutionIdentity& identity,
                                                                      const materials::OcrExecutionGrant&,
                                                                      const core::CancelToken&) override {
        calls.push_back(identity.engine_id);
        auto it = answers.find(identity.engine_id);
        // An engine the test did not plan for fails instead of returning text, so a wrong choice
        // shows in the result and not only in the list of calls.
        if (it == answers.end()) return std::unexpected(std::string("ocr_provider_error: 测试没有安排这个引擎"));
        if (!it->second) return std::unexpected(it->second.error());
        materials::OcrExecutionResult r;
        r.text = *it->second;
        r.text_sha256 = core::sha256_hex(r.text);
        r.verification_state = "verified";
        r.store_as_artifact = true;
        return r;
    }
};

// Readable pages of a scan, and a text the quality check doubts (too few characters).
std::string readable_scan_text(int lines) {
    // Starts with a page marker and repeats one full sentence, so the number of lines sets how
    // much readable text there is. That is how the tests make one text better than another.
    std::string t = "--- 第 1 页 ---\n\n";
    for (int i = 0; i < lines; ++i) t += "今借到王五人民币壹拾万元整，约定于二〇二六年十二月三十一日前归还，借款人张三。\n";
    return t;
}
const std::string kDoubtfulScanText = "--- 第 1 页 ---\n\n今借到王五";

// Sets the pages counted for today's local date. With 0 the free channel can be used; the tests
// pass 5,000 to take it out of the route.
void set_textin_pages_used_today(std::int64_t pages) {
    ocr::set_textin_day("", 0);
    ocr::set_textin_day(core::to_local(core::system_clock_instance().now()).date_text(), pages);
}

// When the first engine's text is doubtful, TextIn is asked as a comparison and the better of the
// two becomes the answer. The other one, if it was freshly read, is handed back so that it can be
// kept as well.
TEST_F(RecognitionStage, ADoubtfulTextOfALaneEngineGetsTextInsSecondLookAndTheBetterTextIsKept) {
    // A financial statement goes to PaddleOCR-VL, then MinerU, then TextIn.
    qm::testing::TempDir home;
    fs::create_directories(home.path() / "报表案");
    write_file(home.path() / "报表案" / "说明.txt", "本案目前只有这一份说明材料，用来检验 OCR 的第二次查看。");
    auto imported = import(home.path() / "报表案", freeze());
    ASSERT_TRUE(imported) << imported.error().detail;
    const auto job = job_of(*imported);
    box_configured = false;
    services.engine_key_ready = [](std::string_view) { return true; };
    set_textin_pages_used_today(0);
    const std::string good = readable_scan_text(3), better = readable_scan_text(6);
    struct Case {
        const char* name;
        std::string paddle;
        std::expected<std::string, std::string> textin;
        std::vector<std::string> calls;
        std::string answer;
        std::vector<std::string> set_aside;  // engines whose fresh text goes with the answer, to be kept
    };
    // A page marker without words is worse than the short text, so the first text stays the answer
    // and TextIn's is set aside. When TextIn fails there is nothing to set aside, and the doubtful
    // text is still returned.
    const Case cases[] = {
        {"TextIn reads better", kDoubtfulScanText, good, {"paddle-vl", "textin-xparse-free"}, good, {"paddle-vl"}},
        {"TextIn reads worse", kDoubtfulScanText, std::string("--- 第 1 页 ---\n\n"),
         {"paddle-vl", "textin-xparse-free"}, kDoubtfulScanText, {"textin-xparse-free"}},
        {"TextIn fails", kDoubtfulScanText, std::unexpected(std::string("ocr_provider_error: 免费通道出错")),
         {"paddle-vl", "textin-xparse-free"}, kDoubtfulScanText, {}},
        {"a good text needs no second look", better, good, {"paddle-vl"}, better, {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Widths from 596 upwards give each case a file of its own, so no case is answered by a
        // text kept or a row written for another.
        pdf::testing::TestPdfPage scan{595.0 + ++n, 842, "", false, 1.0};
        const fs::path file = home.path() / "财务报表扫描.pdf";
        pdf::testing::write_test_pdf(file, {scan});
        const std::string sha = core::sha256_hex(core::read_file(file).value());
        auto ocr = std::make_shared<EngineTexts>();
        ocr->answers = {{"paddle-vl", c.paddle}, {"mineru-precision", good}, {"textin-xparse-free", c.textin}};
        services.ocr = ocr;
        MaterialRecord m{core::new_uuid_v4(), "ref-" + sha.substr(0, 8), std::nullopt, "财务报表扫描.pdf",
                         "财务报表扫描.pdf", sha, int64_t(fs::file_size(file)), std::nullopt};
        auto r = run_ocr_route(services, job, m, file, "扫描件", std::nullopt, std::chrono::steady_clock::now());
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(ocr->calls, c.calls);  // MinerU waits behind the doubtful text and is never asked
        EXPECT_EQ(r->text, c.answer);
        EXPECT_TRUE(r->store_as_artifact);
        std::vector<std::string> set_aside;
        for (const auto& other : r->set_aside) set_aside.push_back(other.identity.engine_id);
        EXPECT_EQ(set_aside, c.set_aside);
        // TextIn has index 2 although it is the second engine called: the index is its place in
        // the chain, where MinerU holds 1 and was passed over.
        EXPECT_EQ(text("SELECT group_concat(engine_id || ':' || attempt_index || ':' || outcome, ',') FROM (SELECT * "
                       "FROM ocr_execution_attempts WHERE source_sha256 = '" + sha + "' ORDER BY rowid)"),
                  c.calls.size() == 1 ? "paddle-vl:0:succeeded"
                  : c.textin          ? "paddle-vl:0:succeeded,textin-xparse-free:2:succeeded"
                                      : "paddle-vl:0:succeeded,textin-xparse-free:2:failed");
    }
    services.engine_key_ready = [](std::string_view) { return false; };
    box_configured = true;
    ocr::set_textin_day("", 0);
}

// Follows three scans through six imports. The cases come in pairs, where the second imports the
// same scan as the first and meets the texts kept from it.
TEST_F(RecognitionStage, AGoodKeptTextAnswersWithoutARequestAndADoubtfulOneGetsItsSecondLookLater) {
    // MinerU is the one keyed engine; TextIn follows it while its free pages last.
    qm::testing::TempDir home;
    box_configured = false;
    services.engine_key_ready = [](std::string_view provider) { return provider == "ocr.mineru"; };
    auto ocr = std::make_shared<EngineTexts>();
    services.ocr = ocr;
    const std::string good = readable_scan_text(3), textin_text = readable_scan_text(4);
    ocr->answers = {{"mineru-precision", good}, {"textin-xparse-free", textin_text}};
    struct Case {
        const char* folder;
        double page_width;               // the scan: the same width is the same file
        std::int64_t textin_pages_used;  // 5000: TextIn's free pages are used up today
        std::string mineru;
        std::vector<std::string> calls;
        const char* prescan;  // the prescan line's end, "" for none
        const char* ledger;   // engine:outcome of the job's attempts
        const char* kept;     // the engines whose text is kept for the scan, in order
    };
    // The calls column is the point: a good kept text needs no call, a doubtful one calls TextIn
    // alone once that is available, and when both texts are kept even the comparison is made
    // without a call. The ledger then shows "reused" for what came from the cache.
    const Case cases[] = {
        {"甲案", 595, 0, good, {"mineru-precision"}, "", "mineru-precision:succeeded", "mineru-precision"},
        {"乙案", 595, 0, good, {}, "cached=mineru:qualified decision=short_circuit:mineru", "mineru-precision:reused",
         "mineru-precision"},
        // Without TextIn the doubtful text is all there is, and it is kept.
        {"丙案", 600, 5000, kDoubtfulScanText, {"mineru-precision"}, "", "mineru-precision:succeeded",
         "mineru-precision"},
        // With TextIn back, the kept doubtful text gets its second look; MinerU is not asked again.
        {"丁案", 600, 0, good, {"textin-xparse-free"}, "cached=mineru:low decision=loop",
         "mineru-precision:reused,textin-xparse-free:succeeded", "mineru-precision,textin-xparse-free"},
        // A new scan read doubtfully by MinerU and better by TextIn: both texts are kept ...
        {"戊案", 610, 0, kDoubtfulScanText, {"mineru-precision", "textin-xparse-free"}, "",
         "mineru-precision:succeeded,textin-xparse-free:succeeded", "mineru-precision,textin-xparse-free"},
        // ... so the same comparison later sends nothing.
        {"己案", 610, 0, kDoubtfulScanText, {}, "cached=mineru:low|textin:qualified decision=loop",
         "mineru-precision:reused,textin-xparse-free:reused", "mineru-precision,textin-xparse-free"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        fs::create_directories(home.path() / c.folder);
        // Each scan is written once, so that the same scan is the same bytes.
        const fs::path scan = home.path() / (std::to_string(int(c.page_width)) + ".pdf");
        if (!fs::exists(scan)) pdf::testing::write_test_pdf(scan, {{c.page_width, 842, "", false, 1.0}});
        fs::copy_file(scan, home.path() / c.folder / "借条扫描.pdf");
        const std::string sha = core::sha256_hex(core::read_file(scan).value());
        set_textin_pages_used_today(c.textin_pages_used);
        // Changes what MinerU would say now. In the second and fourth case it would be a good
        // text, so the expected result shows that it was not asked.
        ocr->answers["mineru-precision"] = c.mineru;
        ocr->calls.clear();
        auto imported = import(home.path() / c.folder, freeze());
        ASSERT_TRUE(imported) << imported.error().detail;
        const auto job = job_of(*imported);
        Hooks hooks;
        ASSERT_TRUE(run_material_recognition_stage(services, job, hooks));
        EXPECT_EQ(item(job, "借条扫描.pdf", "state"), "completed");
        EXPECT_EQ(ocr->calls, c.calls);
        // Keeps the last matching line of this job. It stays empty when nothing was cached for the
        // scan, and the test then requires that no such line was written.
        std::string logged;
        for (const auto& line : base::recent_log_lines())
            if (line.find("[ocr-cache] action=prescan job=" + job.id + " ") != std::string::npos) logged = line;
        if (*c.prescan)
            EXPECT_TRUE(logged.ends_with(c.prescan)) << logged;
        else
            EXPECT_EQ(logged, "");
        // Ordered by row id inside the subquery, so the engines appear in the order in which their
        // attempts were recorded.
        EXPECT_EQ(text("SELECT group_concat(engine_id || ':' || outcome, ',') FROM (SELECT * FROM "
                       "ocr_execution_attempts WHERE analysis_job_id = '" + job.id + "' ORDER BY rowid)"),
                  c.ledger);
        EXPECT_EQ(text("SELECT group_concat(engine_id, ',') FROM (SELECT engine_id FROM ocr_artifacts WHERE "
                       "source_sha256 = '" + sha + "' ORDER BY engine_id)"),
                  c.kept);
    }
    services.engine_key_ready = [](std::string_view) { return false; };
    box_configured = true;
    ocr::set_textin_day("", 0);
}

// The first run fails for the missing password without calling an engine. The second finds the
// unlocked copy, takes the failed material up again and reads the copy in place of the original.
TEST_F(RecognitionStage, ALockedPdfFailsUntilTheLawyerUnlocksItAndIsThenReadFromTheUnlockedCopy) {
    qm::testing::TempDir home;
    const fs::path folder = home.path() / "加密案";
    fs::create_directories(folder);
    const std::string locked = locked_pdf(home.path() / "scratch.pdf", "mima-2026");
    write_file(folder / "借款合同.pdf", locked);
    const std::string sha = core::sha256_hex(locked);
    const fs::path unlocked_root = home.path() / "unlocked-pdfs";
    // As the program wires them: the unlock action's folder, and a ready copy
    // lifting the earlier password refusal.
    services.unlocked_pdf_copy_path = [&](std::string_view space, std::string_view digest) {
        return std::optional<fs::path>(unlocked_root / std::string(space) / (std::string(digest) + ".pdf"));
    };
    // The same search decides here and in the route whether a copy is ready, so a refusal is
    // lifted only when there is really a file to read.
    services.ready_material_password = [this](std::string_view space, std::string_view digest) {
        return find_unlocked_pdf_copy(services, space, digest).has_value();
    };
    auto ocr = std::make_shared<ScriptedOcr>();
    services.ocr = ocr;
    auto imported = import(folder, freeze());
    ASSERT_TRUE(imported) << imported.error().detail;
    const auto job = job_of(*imported);
    Hooks hooks;
    ASSERT_TRUE(run_material_recognition_stage(services, job, hooks));
    EXPECT_EQ(item(job, "借款合同.pdf", "state"), "failed");
    EXPECT_EQ(item(job, "借款合同.pdf", "reason_code"), "ocr_password_required");
    EXPECT_TRUE(ocr->calls.empty());

    // The place the function above works out: the space as folder and the hash of the locked file
    // as name, not the hash of the copy.
    const fs::path copy = unlocked_root / space / (sha + ".pdf");
    fs::create_directories(copy.parent_path());
    pdf::testing::TestPdfPage scan{595, 842, "", false, 1.0};
    pdf::testing::write_test_pdf(copy, {scan});
    // Written after the copy, so a marker stands only beside a file that is already complete.
    write_file(fs::path(copy).replace_extension(".ready"), sha);
    Hooks again;
    ASSERT_TRUE(run_material_recognition_stage(services, job, again));
    EXPECT_EQ(item(job, "借款合同.pdf", "state"), "completed")
        << text("SELECT group_concat(message, ' | ') FROM analysis_job_failures");
    ASSERT_EQ(ocr->calls.size(), 1u);
    // The engine got the copy's path. The material keeps its own record and item; only the bytes
    // to be read come from elsewhere.
    EXPECT_EQ(ocr->calls[0], "local-box-paddle-vl|" + copy.string());
}

// Pages count against a provider's day only when it really read them. The counter for MinerU is
// rebuilt from the ledger and must give the same sum.
TEST_F(RecognitionStage, TodaysProviderPagesCountOnlyWhatAnEngineReadItself) {
    qm::testing::TempDir home;
    fs::create_directories(home.path() / "页数案");
    write_file(home.path() / "页数案" / "说明.txt", "本案目前只有这一份说明材料，用来检验当日页数。");
    auto imported = import(home.path() / "页数案", freeze());
    ASSERT_TRUE(imported) << imported.error().detail;
    const auto job = job_of(*imported);
    const auto now = std::chrono::system_clock::now();
    const std::string since = local_day_start_text(now);
    // Both are timestamps in text form and are compared as text, which is also how the start of
    // the day is passed to the ledger query.
    EXPECT_LE(since, core::now_rfc3339());
    const int64_t before = provider_pages_since(database->pool(), "ocr.mineru", since).value();
    struct Row {
        const char* outcome;
        bool reused;
        std::uint64_t pages;
    };
    // Of the three rows only the first counts: 5 pages read. The 7 reused ones cost the provider
    // nothing, and the 11 belong to a failed attempt, so the total grows by 5 and not by 23.
    for (const Row& row : {Row{"succeeded", false, 5}, Row{"succeeded", true, 7}, Row{"failed", false, 11}}) {
        OcrAttemptRecord r;
        r.source_sha256 = core::sha256_hex("页数");
        r.outcome = row.outcome;
        r.reused = row.reused;
        r.page_count = row.pages;
        r.engine = LedgerEngine::Mineru;
        ASSERT_TRUE(record_ocr_execution_attempt(database->pool(), job, r));
    }
    EXPECT_EQ(provider_pages_since(database->pool(), "ocr.mineru", since).value(), before + 5);
    // Replaces the counter in memory with the sum from the ledger, so what earlier tests added to
    // it has no influence.
    refresh_mineru_pages_used_today(database->pool(), now);
    EXPECT_EQ(mineru_pages_used_today(), before + 5);
}

TEST(IndexCardSettled, FollowsStatusLockAndTheKindOfEnrichmentError) {
    // A fixed moment, so the distances in the table can be worked out: 09:59:01 is 59 seconds
    // earlier and 09:59:00 exactly 60.
    const auto now = *core::parse_rfc3339("2026-03-01T10:00:00+00:00");
    using O = std::optional<std::string>;
    struct Case {
        const char* status;
        bool locked;
        O error, updated_at;
        bool settled;
    };
    // A passing error settles the card for less than a minute: at 59 seconds it still holds, at 60
    // the material is due again. An error without a mark is treated the same way, and one without
    // a readable time is due at once. A locked card with status ok is settled whatever its error;
    // a failed one is not, even when locked.
    const Case cases[] = {
        {"failed", true, {}, {}, false},
        {"ok", true, O("[transient:1] 超时"), O("2020-01-01T00:00:00+00:00"), true},
        {"ok", false, {}, {}, true},
        {"ok", false, O("  "), {}, true},
        {"ok", false, O("[permanent] 受管材料正文为空"), O("2020-01-01T00:00:00+00:00"), true},
        {"ok", false, O("[transient:2] 超时"), O("2026-03-01T09:59:01+00:00"), true},
        {"ok", false, O("[transient:2] 超时"), O("2026-03-01T09:59:00+00:00"), false},
        {"ok", false, O("模型失败"), O("2026-03-01T09:59:30+00:00"), true},
        {"ok", false, O("模型失败"), {}, false},
        {"ok", false, O("模型失败"), O("昨天"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(index_card_settled(c.status, c.locked, c.error, c.updated_at, now), c.settled)
            << c.status << " " << c.error.value_or("-") << " " << c.updated_at.value_or("-");
}

// For an index job the list of materials is narrowed to those whose card is missing, failed or due
// again. Waiting requests bring a material back, and exclusions take it out even then.
TEST_F(RecognitionStage, AnIndexRoundRecognisesOnlyMaterialsWithoutASettledCard) {
    qm::testing::TempDir home;
    const fs::path folder = home.path() / "尽调项目";
    fs::create_directories(folder / "合同");
    write_file(folder / "合同" / "采购合同.txt", "采购合同：甲方向乙方采购设备一批，总价五十万元。");
    write_file(folder / "合同" / "租赁合同.txt", "租赁合同：甲方租赁乙方厂房三年，年租金二十万元。");
    write_file(folder / "营业执照.txt", "营业执照：某某科技有限公司，统一社会信用代码略。");
    auto imported = import(folder, freeze());
    ASSERT_TRUE(imported) << imported.error().detail;
    auto job = job_of(*imported);
    Hooks hooks;
    ASSERT_TRUE(run_material_recognition_stage(services, job, hooks));
    // Deliberately not in path order: the results further down have the same order, so the
    // narrowing keeps the order it is given.
    std::vector<MaterialRecord> all;
    for (const char* p : {"合同/租赁合同.txt", "合同/采购合同.txt", "营业执照.txt"}) all.push_back(material_at(job, p));
    // Changed only now, after the normal run has made the views to which the cards refer.
    job.goal = "diligence_material_index_v1";
    auto narrowed_paths = [&] {
        auto conn = database->acquire();
        auto kept = narrow_to_materials_needing_index_cards(conn.value().get(), job, all,
                                                            std::chrono::system_clock::now());
        EXPECT_TRUE(kept) << kept.error().text();
        std::vector<std::string> paths;
        for (const auto& m : kept.value_or(std::vector<MaterialRecord>{})) paths.push_back(m.relative_path);
        return paths;
    };
    // No card yet: the whole list.
    EXPECT_EQ(narrowed_paths(), (std::vector<std::string>{"合同/租赁合同.txt", "合同/采购合同.txt", "营业执照.txt"}));

    // Builds the card from the material's active view, so its view id and revision are the current
    // ones. The dates lie in 2020, so the waiting time after a passing error is long over.
    auto add_card = [&](const std::string& path, const std::string& status, const std::string& error) {
        const std::string view = text(
            "SELECT b.source_view_id FROM source_view_source_bindings b JOIN source_views v ON v.id = b.source_view_id "
            "WHERE b.relative_path = '" + path + "' AND b.material_root_id = '" + job.material_root_id +
            "' AND v.state = 'active'");
        exec("INSERT INTO diligence_material_index (id, data_space_id, case_id, document_link_id, source_view_id, "
             "source_view_revision, summary, status, error, created_at, updated_at, enrichment_error) SELECT '" +
             core::new_uuid_v4() + "', v.data_space_id, '" + case_of(job) + "', v.document_link_id, v.id, v.revision, " +
             (status == "ok" ? "'摘要'" : "NULL") + ", '" + status + "', " + (status == "failed" ? "'读不到'" : "NULL") +
             ", '2020-01-01T00:00:00+00:00', '2020-01-01T00:00:00+00:00', " + (error.empty() ? "NULL" : "'" + error + "'") +
             " FROM source_views v WHERE v.id = '" + view + "'");
    };
    add_card("合同/采购合同.txt", "ok", "");                      // settled: left out
    add_card("营业执照.txt", "ok", "[transient:1] 模型超时");        // an old transient error: recognised again
    add_card("合同/租赁合同.txt", "failed", "");                  // a failed card: recognised again
    EXPECT_EQ(narrowed_paths(), (std::vector<std::string>{"合同/租赁合同.txt", "营业执照.txt"}));

    // A waiting re-recognition request brings the settled material back.
    const std::string link = text(
        "SELECT v.document_link_id FROM source_view_source_bindings b JOIN source_views v ON v.id = b.source_view_id "
        "WHERE b.relative_path = '合同/采购合同.txt' AND v.state = 'active'");
    // The request is keyed by the material's document link. It outweighs the settled card, since
    // the lawyer has asked for the text to be read again.
    ASSERT_TRUE(ocr::enqueue_reocr_request(database->pool(), space, job.material_root_id, link));
    EXPECT_EQ(narrowed_paths(), (std::vector<std::string>{"合同/租赁合同.txt", "合同/采购合同.txt", "营业执照.txt"}));
    // Unless an import rule now covers its folder.
    exec("INSERT INTO material_exclusions (id, data_space_id, material_root_id, target_kind, relative_path, "
         "recursive, source, state, reason_code, created_at, updated_at) VALUES ('" + core::new_uuid_v4() + "', '" +
         space + "', '" + job.material_root_id + "', 'folder', '合同', 1, 'import_rule', 'active', "
         "'import_preexclude:test', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
    EXPECT_EQ(narrowed_paths(), (std::vector<std::string>{"合同/租赁合同.txt", "营业执照.txt"}));
}

// ---------------------------------------------------------------- bounded, ordered work

TEST(OrderedBoundedRun, ASlowFirstItemHoldsDeliveryAndTheWindowStopsNewStarts) {
    // Forty items, at most four at once, and no item may start more than 16 places beyond the
    // oldest undelivered one. That bounds how many finished results wait for a slow item.
    constexpr std::size_t kCount = 40, kLimit = 4, kWindow = 16;
    std::mutex mu;
    std::condition_variable cv;
    bool release_first = false;
    std::size_t running = 0, max_running = 0, finished_while_first_ran = 0, started = 0;
    std::size_t started_before_release = 0;
    bool first_started = false;
    std::vector<std::size_t> delivered;
    std::atomic<bool> stop{false};
    // Once the first runs and 15 later items are done (the window is full),
    // nothing else may start; let the first go. The first's own thread may
    // come to it only after the others, so both ends look.
    auto release_when_full = [&] {
        // Called with the mutex held. Fifteen finished items and the first, which is still
        // running, fill the window of 16; the number started is noted before the first item is let
        // go.
        if (first_started && finished_while_first_ran == kWindow - 1 && !release_first) {
            started_before_release = started;
            release_first = true;
            cv.notify_all();
        }
    };
    run_ordered_bounded(
        kCount, kLimit, kWindow,
        [&](std::size_t i, const std::atomic<bool>&) {
            std::unique_lock lk(mu);
            ++started;
            // Counted up here and down at the end of the work, both under the lock, so the highest
            // value seen is the real number of items running together.
            max_running = std::max(max_running, ++running);
            if (i == 0) {
                first_started = true;
                release_when_full();
                cv.wait(lk, [&] { return release_first; });
            } else if (!release_first) {
                ++finished_while_first_ran;
                release_when_full();
            }
            --running;
        },
        [&](std::size_t i) {
            delivered.push_back(i);
            return true;
        },
        stop);
    EXPECT_LE(max_running, kLimit);
    // Exactly the window: fewer would mean that the slow item held up the others, and more that
    // finished work can pile up without a bound.
    EXPECT_EQ(started_before_release, kWindow);
    std::vector<std::size_t> expected(kCount);
    for (std::size_t i = 0; i < kCount; ++i) expected[i] = i;
    EXPECT_EQ(delivered, expected);
    EXPECT_FALSE(stop.load());
}

TEST(OrderedBoundedRun, WorkThatReleasedItsPlaceLetsTheNextStartButTheWindowStillBounds) {
    // All but the sixth release their places at once and then wait; the
    // sixth keeps its place. Six (the window) start while all of them wait,
    // although the limit is two, and none beyond the window.
    constexpr std::size_t kCount = 12, kLimit = 2, kWindow = 6;
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
    std::size_t started = 0, started_at_go = 0;
    std::vector<std::size_t> delivered;
    std::atomic<bool> stop{false};
    // The work gets a function with which it gives up its place early, for example while it waits
    // for something and uses no capacity. Its result still has to be delivered in order.
    const ReleasingWork work = [&](std::size_t i, const std::atomic<bool>&, const std::function<void()>& release) {
        std::unique_lock lk(mu);
        ++started;
        const bool keeps = i == kWindow - 1;
        if (!keeps) {
            // The mutex is let go before the call because it may allow another item to start at
            // once, and that item begins by taking the same mutex.
            lk.unlock();
            release();
            release();  // a second call changes nothing
            lk.lock();
        }
        // The last item the window admits opens the way for all of them. With a limit of two this
        // can be reached only if released places are really given to others.
        if (!go && started == kWindow) {
            go = true;
            cv.notify_all();
        }
        // Bounded, so that a run that never fills the window fails instead of hanging.
        if (!cv.wait_for(lk, std::chrono::seconds(10), [&] { return go; })) go = true;
        // The first item to wake notes the number, still under the lock and before any item has
        // been delivered, so the window cannot have moved on yet.
        if (started_at_go == 0) started_at_go = started;
        cv.notify_all();
    };
    run_ordered_bounded(
        kCount, kLimit, kWindow, work,
        [&](std::size_t i) {
            delivered.push_back(i);
            return true;
        },
        stop);
    EXPECT_EQ(started_at_go, kWindow);
    std::vector<std::size_t> expected(kCount);
    for (std::size_t i = 0; i < kCount; ++i) expected[i] = i;
    EXPECT_EQ(delivered, expected);
}

TEST(OrderedBoundedRun, ARefusedDeliveryStopsNewWorkAndEmptyListsDeliverNothing) {
    std::atomic<bool> stop{false};
    std::vector<std::size_t> delivered;
    std::atomic<int> ran{0};
    // With a limit and a window of 1 the items run strictly one after another. Items 0 and 1 are
    // accepted and item 2 is delivered but answered with false, so three have run, the stop flag
    // is set and the other 17 do not start.
    run_ordered_bounded(
        20, 1, 1, [&](std::size_t, const std::atomic<bool>&) { ++ran; },
        [&](std::size_t i) {
            delivered.push_back(i);
            return i < 2;
        },
        stop);
    EXPECT_EQ(delivered, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(ran.load(), 3);
    EXPECT_TRUE(stop.load());

    // With no items neither function may be called, and the run has to return by itself.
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
    // The lower limit needs both the local provider and an endpoint that is not blank. An endpoint
    // left over under another provider does not count.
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
    // Settings that cannot be read give the general limit and no error, so the work can go on.
    EXPECT_EQ(recognition_concurrency_limit(std::unexpected(std::string("unreadable"))), 8u);
}

// ---------------------------------------------------------------- the small rules

TEST(RecognitionRules, FolderRulesNameOutputFoldersButNeverTheFileItself) {
    struct Case {
        const char* path;
        bool collab;
        std::optional<std::string> reason;
    };
    // Folder names are compared as whole parts of the path: a PDF named like the draft folder is
    // not caught. The names for OCR output match in either spelling and any case, also as the last
    // part. The shared folder of the firm counts only when the flag is set.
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
    // The match needs a whole folder name. "卷宗" is the beginning of "卷宗装订" but does not cover it.
    EXPECT_TRUE(is_under_revoked_preexcluded_folder("卷宗装订/x.pdf", {"卷宗装订"}));
    EXPECT_FALSE(is_under_revoked_preexcluded_folder("卷宗装订/x.pdf", {"卷宗"}));
}

TEST(RecognitionRules, ATranscriptionRequestIsFoundWhateverSeparatorTheMaterialPathUses) {
    const std::set<std::string> slash = {"audio:root-1:录音/询问.mp3"};
    const std::set<std::string> back = {"audio:root-1:录音\\询问.mp3"};
    struct Case {
        const std::set<std::string>* keys;
        const char* path;
        bool found;
    };
    // The path is tried as it stands and then with its backslashes turned into slashes. The stored
    // key is left alone, which is why a key with a backslash is not found from a path with a
    // slash.
    const Case cases[] = {
        {&slash, "录音/询问.mp3", true},
        {&slash, "录音\\询问.mp3", true},   // stored with "/", material with "\\"
        {&back, "录音\\询问.mp3", true},    // the same places
        {&back, "录音/询问.mp3", false},    // only the material side is rewritten
        {&slash, "录音/其他.mp3", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_audio_transcription_requested(*c.keys, "root-1", c.path), c.found) << c.path;
}

TEST(RecognitionRules, TranscriptionAddressesEndInTheTranscriptionPath) {
    // Blanks and a final slash are dropped, then only what is missing is added, so an address that
    // is already complete does not get the ending twice.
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
    // The codes are looked for in a fixed order and, for OCR failures, with their colon: the quota
    // code without one is ignored and the password code after it wins. Texts without a code are
    // recognised by their wording, and only by the full sentence: a similar one about changes
    // falls to the general code.
    const Case cases[] = {
        {RecognitionError::no_progress(), "observing_no_deliverable_progress"},
        {RecognitionError::source("ocr_password_required: 需要密码"), "ocr_password_required"},
        {RecognitionError::source("ocr_provider_unavailable: 没有服务"), "ocr_provider_unavailable"},
        {RecognitionError::source("材料在扫描后发生变化，请重新导入或重试扫描"), "source_changed_after_scan"},
        {RecognitionError::source("No such file or directory (os error 2)"), "source_file_unavailable"},
        {RecognitionError::source("别的原因"), "source_view_preparation_failed"},
        // A code counts only in its own form, and the first in the order wins.
        {RecognitionError::source("ocr_quota_exhausted 之后 ocr_password_required: 需要密码"), "ocr_password_required"},
        {RecognitionError::source("ocr_quota_exhausted"), "source_view_preparation_failed"},
        {RecognitionError::execution("ocr_provider_error: 材料不存在"), "ocr_provider_error"},
        {RecognitionError::source("csv_encoding_unsupported（GBK）"), "csv_encoding_unsupported"},
        {RecognitionError::source("材料在上次扫描后有变化"), "source_view_preparation_failed"},
        {RecognitionError::database("row not found"), "source_file_unavailable"},
        // An Office document no engine at hand reads is no passing failure.
        {RecognitionError::source("材料格式不支持：" + std::string(ocr::kLocalBoxOfficeRefusal)), "unsupported_material_format"},
    };
    for (const auto& c : cases) EXPECT_EQ(material_failure_code(c.error), c.code) << c.error.text();
    // Searched in a fixed order of providers, not by position in the text: MinerU is named first
    // here, and PaddleOCR-VL is returned.
    EXPECT_EQ(ocr_provider_in_error("ocr.mineru 和 ocr.paddle_vl 都失败"), "ocr.paddle_vl");
    EXPECT_EQ(ocr_provider_in_error("别的"), std::nullopt);

    EXPECT_EQ(summarize_ocr_provider_failures({}),
              "ocr_provider_error: OCR 没有可执行的服务商尝试；请检查 OCR 凭据状态");
    // A used-up free channel alone gives the general provider code. In the next check it is
    // MinerU's used-up quota that sets the code for the whole summary.
    EXPECT_TRUE(summarize_ocr_provider_failures({"ocr.textin_free: 满了 (ocr_quota_exhausted)"})
                    .starts_with("ocr_provider_error:"));
    EXPECT_TRUE(summarize_ocr_provider_failures({"ocr.mineru: 用完 (ocr_quota_exhausted)",
                                                 "ocr.textin_free: 忙 (ocr_lane_busy)"})
                    .starts_with("ocr_quota_exhausted: OCR 已尝试全部候选服务商；ocr.mineru"));
}

// The reasons the lawyer reads, from failure texts as the stage records
// them (the material's path already taken off).
TEST(RecognitionRules, FailureReasonsNameTheFileTheFormatOrTheEnginesOwnWords) {
    // The opening as the stage stores it when the box was the last engine tried; the cases append
    // the box's own sentence to it.
    const std::string chain = "初次分析来源准备失败：ocr_provider_error: OCR 已尝试全部候选服务商；ocr.local_box(ocr_provider_error): ";
    struct Case {
        std::string message;
        const char* file;
        const char* reason;
    };
    // The order of the cases shows what is tried: format refusals are rewritten with the file's
    // extension, and only formats the cloud engine reads get the hint about it. Damage gets one
    // short sentence, and other engine failures lose their codes and keep the engine's last words.
    // A cause outside the reading gives an empty reason.
    const Case cases[] = {
        // The box's refusal of a format: named with the box's own words, and
        // the cloud engine that reads an office document.
        {chain + "家里 OCR HTTP 415: 网关不支持这种文件类型（HEIC 请先转成 PNG / JPG）（网关原话：只接受 PDF、PNG、JPEG、TIFF 或 WebP 文件）",
         "买卖合同.DOC",
         "本地识别服务读不了 .doc 格式的文件（识别服务原话：只接受 PDF、PNG、JPEG、TIFF 或 WebP 文件）；云端识别引擎 MinerU "
         "可以识别这种格式，可在「设置 → 文字识别」填入 MinerU 的 key 后点「重新识别」"},
        // A format no engine of ours reads whole gets no cloud hint; a file
        // without an extension is named by its kind.
        {chain + "家里 OCR HTTP 415: 网关不支持这种文件类型（HEIC 请先转成 PNG / JPG）", "照片.heic",
         "本地识别服务读不了 .heic 格式的文件"},
        {chain + "家里 OCR HTTP 415: 网关不支持这种文件类型（HEIC 请先转成 PNG / JPG）", "扫描件",
         "本地识别服务读不了这种格式的文件"},
        // An empty file: said so, as no service was asked.
        {"初次分析来源准备失败：文件为空（0 字节）", "空白.pdf", "文件为空（0 字节）"},
        // An Office document the box was not asked to read: its format named.
        {"初次分析来源准备失败：材料格式不支持：本地识别服务读不了这种格式的文件，没有交给它识别",
         "买卖合同.doc",
         "本地识别服务读不了 .doc 格式的文件（旧版 Word 文档），没有交给它识别；云端识别引擎 MinerU "
         "可以识别这种格式，可在「设置 → 文字识别」填入 MinerU 的 key 后点「重新识别」"},
        // Damaged, whether the box or our own PDF reader found it so.
        {chain + "家里 OCR HTTP 422: 这份 PDF 已损坏或无法打开。", "转账凭证.pdf", "文件已损坏或无法打开"},
        {"初次分析来源准备失败：这份 PDF 已损坏或无法打开，读不到页数。", "转账凭证.pdf", "文件已损坏或无法打开"},
        // Our own check of a file named as a PDF keeps its sentence.
        {"初次分析来源准备失败：ocr_deterministic_reject: 这份文件内容不是有效的 PDF（可能被加密软件加密，或已损坏），请用原软件另存为 PDF 后再放进来",
         "伪装.pdf", "这份文件内容不是有效的 PDF（可能被加密软件加密，或已损坏），请用原软件另存为 PDF 后再放进来"},
        // Any other engine failure: the last engine's own sentence.
        {chain + "家里 OCR HTTP 503: 5090 暂时不能做 OCR", "借条.pdf", "家里 OCR HTTP 503: 5090 暂时不能做 OCR"},
        {"初次分析来源准备失败：ocr_provider_error:ocr.mineru: 〔已暂停调用〕MinerU 刚拒绝了这把凭据", "借条.pdf",
         "〔已暂停调用〕MinerU 刚拒绝了这把凭据"},
        // Our own reading's refusals: a HEIC photo, a text file not in UTF-8.
        {"初次分析来源准备失败：这台设备读不了 HEIC 照片（iPhone 默认格式）。请先导出成 JPG 或 PNG 再试。", "照片.heic",
         "这台设备读不了 HEIC 照片（iPhone 默认格式）。请先导出成 JPG 或 PNG 再试。"},
        {"初次分析来源准备失败：这个文件的扩展名是 HEIC，但内容不是 HEIC 照片。请先导出成 JPG 或 PNG 再试。", "照片.heic",
         "这个文件的扩展名是 HEIC，但内容不是 HEIC 照片。请先导出成 JPG 或 PNG 再试。"},
        {"初次分析来源准备失败：读文件失败: stream did not contain valid UTF-8", "流水.txt",
         "文字编码不是 UTF-8（可能是 GBK 或 GB18030），读不了；请另存为 UTF-8 编码后放回案件文件夹"},
        // A failure that is not an engine's: its code says all.
        {"初次分析来源准备失败：材料在扫描后发生变化，请重新导入或重试扫描", "借条.pdf", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(material_failure_reason(c.message, c.file), c.reason) << c.message;
}

// Without a token the identity depends on engine and content alone, so it is the same each time
// and kept texts are found again. A request token changes the configuration hash and thereby leads
// past them. An engine that is not known has no identity.
TEST(RecognitionRules, ArtifactIdentityChangesOnlyWithAForcedToken) {
    const std::string sha(64, 'a');
    auto plain = ocr_artifact_identity("paddle-vl", sha, std::nullopt);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->config_sha256, ocr_artifact_identity("paddle-vl", sha, std::nullopt)->config_sha256);
    EXPECT_NE(plain->config_sha256, ocr_artifact_identity("paddle-vl", sha, std::string("req-1"))->config_sha256);
    EXPECT_EQ(plain->model_id, "PaddleOCR-VL-1.6");
    EXPECT_FALSE(ocr_artifact_identity("unknown", sha, std::nullopt));
}

// Calls each reader directly on a pipe that nobody writes to. An ordinary open for reading would
// block there, so each has to notice that it is not a regular file and answer with its own
// failure.
TEST(RecognitionRules, NoReaderOfAMaterialWaitsOnANamedPipe) {
    qm::testing::TempDir dir;
    std::vector<fs::path> pipes;
    for (const char* name : {"a.txt", "b.jpg", "c.pdf", "d.png"}) {
        pipes.push_back(dir.path() / name);
        ASSERT_EQ(::mkfifo(pipes.back().c_str(), 0600), 0) << name;
    }
    qm::testing::FifoHangGuard guard(pipes);
    const std::string changed = "材料在扫描后发生变化，请重新导入或重试扫描";
    // The same sentence as for a changed file, because from the material's point of view that is
    // what happened: something else is at its path.
    EXPECT_EQ(verify_material_unchanged(pipes[0], std::string(64, '0'), 0).error(), changed);
    auto text = extraction::extract_material_text(pipes[0], materials::MaterialFormatClass::PlainText);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "读文件失败: 不是普通文件");
    auto pages = picture_file_pages(pipes[1]);
    ASSERT_TRUE(pages) << pages.error();
    // The list of pages is made without opening the picture; the failure comes with the request
    // for the page.
    EXPECT_EQ(pages->picture(1).error(), "读取图片失败");
    // Not known to be a broken PDF: the engines' own open says what it is.
    EXPECT_FALSE(ocr::invalid_pdf_refusal(pipes[2]));
    auto upload = ocr_engines::open_upload_file(pipes[3]);
    ASSERT_FALSE(upload);
    // The message is the one used for a folder in place of a file. The pipe is refused at the same
    // point, before anything would be read from it.
    EXPECT_EQ(upload.error(), "读取待上传文件信息失败: Is a directory (os error 21)");
    guard.finish();
    EXPECT_FALSE(guard.hung()) << "a reader waited on a pipe";
}

TEST(RecognitionRules, FileChecksAndPageMarkers) {
    qm::testing::TempDir dir;
    write_file(dir.path() / "a.txt", "abc");
    const std::string sha = core::sha256_hex("abc");
    // Hash and recorded size both have to match. The next check passes the right hash with a size
    // of 4 for the three bytes and is refused.
    EXPECT_TRUE(verify_material_unchanged(dir.path() / "a.txt", sha, 3));
    EXPECT_EQ(verify_material_unchanged(dir.path() / "a.txt", sha, 4).error(),
              "材料在扫描后发生变化，请重新导入或重试扫描");
    write_file(dir.path() / "b.txt", "abcd");
    EXPECT_FALSE(verify_material_unchanged(dir.path() / "b.txt", sha, 3));
    fs::create_directories(dir.path() / "root");
    write_file(dir.path() / "outside.txt", "x");
    // The root is given in its resolved form, so a path that climbs out of it can be recognised by
    // comparison. The target exists, so the refusal is not caused by a missing file.
    EXPECT_EQ(resolve_material_path(fs::canonical(dir.path() / "root"), "../outside.txt").error(),
              "材料路径越出已确认根目录");
    // The middle marker ends with a Windows line end and counts as well. Text without a marker is
    // one page, and text made only of blanks is none.
    EXPECT_EQ(count_page_markers("--- 第 1 页 ---\na\n--- 第 2 页 ---\r\nb\n--- 第 3 页 ---\n"), 3);
    EXPECT_EQ(count_page_markers("正文"), 1);
    EXPECT_EQ(count_page_markers("  \n"), 0);
}

}  // namespace
}  // namespace qm::recognition
