/*
 * Runs the attachment worker against a test database and real files, with the recognition engines
 * replaced by fakes or by production routes aimed at fake servers. Some tests call the worker on
 * their own thread; others send tasks to the pool, and the fixture counts endings so that no task
 * outlives it. Two static initialisers turn a re-executed copy of this binary into a child
 * process, one killed during recognition and one rewriting a derived text until killed. Assertions
 * compare the row, the derived text on disk and the events heard by the pages.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <set>

#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "fakes/fake_asr.h"
#include "fakes/fake_local_box.h"
#include "case/ocr/gateway.h"
#include "documents/pdf/pdf_test_support.h"
#include "workspace/workspace_attachments/attachment_test_support.h"
#include "workspace/workspace_attachments/court_delivery.h"
#include "workspace/workspace_attachments/derived_text.h"
#include "workspace/workspace_attachments/intake.h"
#include "workspace/workspace_attachments/recognition_context.h"
#include "workspace/workspace_attachments/worker.h"

namespace qm::workspace_attachments {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using workbench::testing::kT;

// These names are compile-time constants because the child initialisers below read them before
// main starts.
constexpr const char* kKillDbEnv = "QM_ATTACHMENT_WORKER_KILL_DB";
constexpr const char* kKillArgsEnv = "QM_ATTACHMENT_WORKER_KILL_ARGS";  // space,workspace,attachment,source-views
constexpr const char* kWriterEnv = "QM_ATTACHMENT_TEXT_WRITER";          // source-views,workspace,attachment

// Recognises by a function of the test's; counts the calls and the peak of
// calls at once, and can hold them until released.
struct FakeEngines {
    // Guards the counters and hold. The answer function is not guarded, so a test sets it before
    // starting a run.
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0, running = 0, peak = 0;
    bool hold = false;
    std::function<std::expected<std::string, std::string>(const AttachmentRecognitionRequest&)> answer;

    // Arrivals and releases share one condition variable, so each waiter needs its predicate.
    // running falls before answer is called, so peak measures how many calls were inside the held
    // section together, not how many answers overlapped.
    std::expected<std::string, std::string> recognise(const AttachmentRecognitionRequest& r) {
        {
            std::unique_lock lock(mu);
            ++calls;
            peak = std::max(peak, ++running);
            // Wakes a test waiting for a given number of calls to arrive.
            cv.notify_all();
            cv.wait(lock, [&] { return !hold; });
            --running;
        }
        if (answer) return answer(r);
        return std::string("识别出的正文：民事起诉状");
    }
};

// Each task gets its own context while the engines behind them are shared, which makes the counts
// cover the whole test.
class FakeContext final : public AttachmentRecognitionContext {
public:
    explicit FakeContext(FakeEngines& engines) : engines_(engines) {}
    std::expected<std::string, std::string> recognize_attachment(const AttachmentRecognitionRequest& r) override {
        return engines_.recognise(r);
    }
    // With no port a recording fails, so tests using this context recognise documents only.
    AttachmentTranscriptionPort* transcription_port() override { return nullptr; }
    // With no note, a ready row ends with a NULL last_error.
    std::optional<std::string> recognition_note() override { return std::nullopt; }

private:
    FakeEngines& engines_;
};

// In the child: a worker run whose recognition kills the process.
[[maybe_unused]] const bool kill_child_ran = [] {
    const char* db_path = std::getenv(kKillDbEnv);
    if (!db_path) return false;
    auto pool = db::testing::open_test_pool(db_path);
    if (!pool) std::_Exit(3);
    std::vector<std::string> parts;
    std::string args = std::getenv(kKillArgsEnv);
    for (std::size_t start = 0;;) {
        const std::size_t comma = args.find(',', start);
        // For the last part comma is npos, so the count is larger than what remains and substr
        // stops at the end of the string.
        parts.push_back(args.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // Static so that the captureless opener below can use it.
    static FakeEngines engines;
    // SIGKILL cannot be caught, so no destructor or failure path runs and the row stays exactly as
    // the claims left it.
    engines.answer = [](const AttachmentRecognitionRequest&) -> std::expected<std::string, std::string> {
        ::raise(SIGKILL);
        return std::string();
    };
    commands::EventHub hub;
    AttachmentWorkerEnvironment env;
    env.pool = &pool->pool();
    env.paths.source_views_dir = parts[3];
    env.events = &hub;
    env.open_recognition = [](std::string_view, std::string_view) { return std::make_unique<FakeContext>(engines); };
    // The arguments arrive as space, then workspace, while the request wants the workspace first.
    // An empty principal is enough for a user-selected row.
    attachment_text_worker(env, AttachmentWorkerRequest{parts[1], parts[0], parts[2], false, {}});
    std::_Exit(4);
}();

// In the child: the derived text rewritten over and over, until killed.
[[maybe_unused]] const bool writer_child_ran = [] {
    const char* args = std::getenv(kWriterEnv);
    if (!args) return false;
    const std::string a(args);
    const std::size_t c1 = a.find(','), c2 = a.find(',', c1 + 1);
    base::V5Paths paths;
    paths.source_views_dir = a.substr(0, c1);
    const std::string ws = a.substr(c1 + 1, c2 - c1 - 1), id = a.substr(c2 + 1);
    // The two texts differ in both letter and length, so a truncated or mixed file equals neither
    // of them.
    const std::string first(200'000, 'a'), second(300'000, 'b');
    // Even rounds write the first text and odd rounds the second, each under the attachment's lock
    // as the worker does.
    for (std::uint64_t i = 0;; ++i) {
        const AttachmentTextLock lock = lock_attachment_derived_text(id);
        (void)write_attachment_derived_text(paths, ws, id, i % 2 ? second : first, lock);
    }
}();

// Wires a worker environment to the test database, a fake engine and the fixture's event hub.
// Tasks capture this object, so each task sent to the pool has to be counted in started.
class AttachmentWorkerTest : public testing::AttachmentFixture {
protected:
    void SetUp() override {
        AttachmentFixture::SetUp();
        env = std::make_shared<AttachmentWorkerEnvironment>();
        env->pool = &database().pool();
        env->paths = paths;
        env->paths.v5_dir = dir.path() / "v5";
        fs::create_directories(env->paths.v5_dir);
        env->events = hub.get();
        env->extraction = port;
        // The default engine; tests that need a production route replace this function before
        // starting a task.
        env->open_recognition = [this](std::string_view, std::string_view) {
            return std::make_unique<FakeContext>(engines);
        };
        // Called after the key is released, so a test that has waited for it may start the same
        // attachment again. A refused duplicate does not get this far and is not counted.
        env->task_ended = [this](const AttachmentWorkerRequest&) {
            std::lock_guard lock(ended_mu);
            ++ended;
            ended_cv.notify_all();
        };
    }
    // Held engines are released first, otherwise their tasks could not end and the wait would run
    // to its timeout. The base fixture is torn down only after the tasks are done with its
    // database.
    void TearDown() override {
        release();
        wait_for_ended(started);
        AttachmentFixture::TearDown();
    }

    // Writing to an existing name replaces its content. The temporary stream closes at the end of
    // its statement, so the bytes are on disk before the path is returned.
    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path p = dir.path() / "files" / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    // A row waiting for recognition, as intake leaves one.
    std::string queued_row(const std::string& ws, const fs::path& file, const std::string& extra_columns = "",
                           const std::string& extra_values = "", const std::string& last_error = "'[workspace_ocr:queued] 扫描件'") {
        // The identity is taken now, so a file changed afterwards no longer matches its row. The
        // extra columns and values are appended as SQL and must start with a comma; last_error is
        // an SQL expression too, so callers pass either a quoted text or NULL.
        auto hashed = materials::hash_file_stable(file, 2);
        EXPECT_TRUE(hashed);
        const std::string id = core::new_uuid_v4();
        // Decided by the quoted literal in the extra values, since the row has no separate
        // parameter for its origin.
        const bool court = extra_values.find("'court_delivery'") != std::string::npos;
        // Court deliveries are seeded as the delivery download leaves them.
        (court ? std::function<void(const std::string&)>([](const std::string& sql) {
             db::testing::exec_unguarded(database(), "workspace_attachments", sql);
         })
               : std::function<void(const std::string&)>([](const std::string& sql) { exec(sql); }))("INSERT INTO workspace_attachments (id, data_space_id, workspace_id, filename, display_name, source_path, "
             "canonical_path, file_identity, source_sha256, byte_size, access_state, extraction_status, last_error, "
             "created_at, updated_at" + extra_columns + ") VALUES (" + q(id) + ", " + q(space) + ", " + q(ws) + ", " +
             q(file.filename().string()) + ", " + q(file.filename().string()) + ", " + q(file.string()) + ", " +
             q(file.string()) + ", " + q(hashed->file_identity) + ", " + q(hashed->source_sha256) + ", " +
             std::to_string(hashed->byte_size) + ", 'accessible', 'needs_ocr', " + last_error + ", " + q(core::now_rfc3339()) +
             ", " + q(core::now_rfc3339()) + extra_values + ")");
        return id;
    }
    // SQL NULL becomes "<null>", which keeps it apart from an empty text.
    std::string row_text(const std::string& id, const std::string& column) {
        return text("SELECT COALESCE(" + column + ", '<null>') FROM workspace_attachments WHERE id = " + q(id));
    }
    std::string case_of(const std::string& ws) {
        return text("SELECT case_id FROM workbench_workspaces WHERE id = " + q(ws));
    }

    // Counts the task before it starts; tests that start one through intake or resume raise
    // started themselves.
    void spawn(const std::string& ws, const std::string& id, const std::string& principal_id = {}) {
        ++started;
        spawn_attachment_text_worker(env, AttachmentWorkerRequest{ws, space, id, false, principal_id});
    }
    void release() {
        // hold changes under the mutex, so an engine between testing its predicate and going to
        // sleep cannot miss the wake-up.
        std::lock_guard lock(engines.mu);
        engines.hold = false;
        engines.cv.notify_all();
    }
    // Waits for at least n endings since the test began, with a limit so that a stuck task fails
    // the test instead of hanging it.
    void wait_for_ended(int n) {
        std::unique_lock lock(ended_mu);
        ASSERT_TRUE(ended_cv.wait_for(lock, 120s, [&] { return ended >= n; })) << ended << " of " << n;
    }
    // The statuses (and errors) the pages heard of one attachment, in order.
    std::vector<std::string> heard(const std::string& id) {
        // An event without an error gives just its status, and one with an error gives
        // "status:error", such as "failed:" followed by the text.
        std::lock_guard lock(events_mu);
        std::vector<std::string> out;
        for (const auto& [name, payload] : events) {
            if (name != kAttachmentProgressEvent || payload["attachmentId"] != id) continue;
            std::string line = payload["status"].get<std::string>();
            if (!payload["error"].is_null()) line += ":" + payload["error"].get<std::string>();
            out.push_back(line);
        }
        return out;
    }
    // Counts over all attachments and leaves out events with an error text, so the "processing" of
    // a refused duplicate does not count.
    int heard_status(const std::string& status) {
        std::lock_guard lock(events_mu);
        int n = 0;
        for (const auto& [name, payload] : events) n += payload["status"] == status && payload["error"].is_null();
        return n;
    }

    FakeEngines engines;
    std::shared_ptr<AttachmentWorkerEnvironment> env;
    std::mutex ended_mu;
    std::condition_variable ended_cv;
    int ended = 0, started = 0;
};

// Covers both limits at once: the permits bound how many recognitions run, and the keys bound how
// many tasks one attachment has.
TEST_F(AttachmentWorkerTest, OfFiveQueuedFourRunAtOnceAndASecondSpawnIsRefused) {
    const std::string ws = standalone_workspace();
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(queued_row(ws, write("扫描" + std::to_string(i) + ".pdf", "%PDF-1.4 " + std::to_string(i))));
    engines.hold = true;
    for (const auto& id : ids) spawn(ws, id);
    {
        std::unique_lock lock(engines.mu);
        // Waiting for the count rather than sleeping makes the checks below independent of how
        // fast the pool starts its tasks.
        ASSERT_TRUE(engines.cv.wait_for(lock, 120s, [&] { return engines.running == 4; }));
    }
    // The fifth waits for a permit: still queued, no engine call of its own.
    EXPECT_EQ(heard_status("processing"), 4);
    int still_queued = 0;
    // The claim follows the permit, so the row without a permit is the one that still shows the
    // queued marker.
    for (const auto& id : ids) still_queued += row_text(id, "last_error").starts_with("[workspace_ocr:queued] ");
    EXPECT_EQ(still_queued, 1);
    // A second task for a running attachment, and one for the waiting one.
    std::string waiting;
    for (const auto& id : ids)
        if (row_text(id, "last_error").starts_with("[workspace_ocr:queued] ")) waiting = id;
    // Takes the first id unless that is the waiting one, then the second, so one running and one
    // waiting attachment are tried. Both runs return at once on this thread, because a refusal
    // comes before the wait for a permit.
    for (const std::string& again : {ids[0] == waiting ? ids[1] : ids[0], waiting}) {
        attachment_text_worker(*env, AttachmentWorkerRequest{ws, space, again, false, {}});
        EXPECT_EQ(heard(again).back(), "processing:" + std::string(kDuplicateRunText));
    }
    release();
    wait_for_ended(5);
    // A peak of four with five calls shows that the fifth ran later, and that neither refused task
    // reached the engine.
    EXPECT_EQ(engines.peak, 4);
    EXPECT_EQ(engines.calls, 5);
    for (const auto& id : ids) {
        EXPECT_EQ(row_text(id, "extraction_status"), "ready");
        EXPECT_EQ(row_text(id, "last_error"), "<null>");
        // The row keeps its reference relative to the source-views directory.
        const std::string derived = core::read_file(paths.source_views_dir / row_text(id, "derived_text_ref")).value();
        EXPECT_EQ(derived, "识别出的正文：民事起诉状");
        // The stored hash is compared with one computed from the bytes on disk, tying the row to
        // the file.
        EXPECT_EQ(row_text(id, "derived_text_sha256"), core::sha256_hex(derived));
        EXPECT_EQ(heard(id).back(), "ready");
    }
}

// Each case stops at a different check, so the row and the events together show which check ended
// the run.
TEST_F(AttachmentWorkerTest, RefusalsLeaveTheirTextsWithoutAnEngineCall) {
    const std::string ws = standalone_workspace();
    // Changed after intake, gone, removed, and a workspace archived meanwhile.
    const fs::path changed = write("变了.pdf", "%PDF-1.4 old");
    // Recorded with the old 12-byte content; the rewrite below makes it 23 bytes, so the identity
    // check finds a mismatch.
    const std::string changed_id = queued_row(ws, changed);
    write("变了.pdf", "%PDF-1.4 new and longer");
    const fs::path gone = write("没了.pdf", "%PDF-1.4 gone");
    const std::string gone_id = queued_row(ws, gone);
    fs::remove(gone);
    const std::string removed_id = queued_row(ws, write("移除.pdf", "%PDF-1.4 r"));
    // A removed row makes the first claim change no row, so the task ends without any event and
    // the queued marker survives.
    exec("UPDATE workspace_attachments SET removed_at = " + q(kT) + " WHERE id = " + q(removed_id));
    struct Case {
        std::string id, status, last_error;
        std::vector<std::string> heard;
    };
    // The first two fail after the claims and are marked failed; the third is not touched at all.
    const std::vector<Case> cases = {
        {changed_id, "failed", std::string(kSourceChangedText),
         {"processing", "failed:" + std::string(kSourceChangedText)}},
        {gone_id, "failed", "OCR 前复核附件身份失败:来源文件不存在", {"processing", "failed:OCR 前复核附件身份失败:来源文件不存在"}},
        {removed_id, "needs_ocr", "[workspace_ocr:queued] 扫描件", {}},
    };
    for (const Case& c : cases) {
        // Runs on this thread, so the row and the events are final when it returns.
        attachment_text_worker(*env, AttachmentWorkerRequest{ws, space, c.id, false, {}});
        EXPECT_EQ(row_text(c.id, "extraction_status"), c.status) << c.id;
        EXPECT_EQ(row_text(c.id, "last_error"), c.last_error);
        EXPECT_EQ(row_text(c.id, "derived_text_ref"), "<null>");
        EXPECT_EQ(heard(c.id), c.heard);
    }
    // The first claim does not look at the workspace, so "processing" is heard before the scope
    // check refuses. That refusal leaves the status at needs_ocr.
    const std::string archived_ws = standalone_workspace();
    const std::string in_archived = queued_row(archived_ws, write("归档.pdf", "%PDF-1.4 a"), "", "", "NULL");
    exec("UPDATE workbench_workspaces SET archived_at = " + q(kT) + " WHERE id = " + q(archived_ws));
    attachment_text_worker(*env, AttachmentWorkerRequest{archived_ws, space, in_archived, false, {}});
    EXPECT_EQ(heard(in_archived), (std::vector<std::string>{"processing", "failed:附件 OCR scope 不匹配"}));
    // Starting from NULL, the claim wrote the processing marker followed by the default reason,
    // and the scope failure left that in place.
    EXPECT_EQ(row_text(in_archived, "last_error"), "[workspace_ocr:processing] 原生抽取不可用或正文质量不足");
    EXPECT_EQ(engines.calls, 0);
}

TEST_F(AttachmentWorkerTest, TheReasonHandedToOcrComesFromTheMarker) {
    struct Case {
        std::optional<std::string> last_error;
        std::string reason;
    };
    // In turn: no text, a marker with only blanks after it, a marker whose second space is kept in
    // the reason, a processing marker, and text without a marker.
    for (const Case& c : {Case{std::nullopt, std::string(kDefaultOcrReason)},
                          Case{"[workspace_ocr:queued]    ", std::string(kDefaultOcrReason)},
                          Case{"[workspace_ocr:queued]  纯图片 DOCX", " 纯图片 DOCX"},
                          Case{"[workspace_ocr:processing] 扫描页", "扫描页"}, Case{"别的说明", std::string(kDefaultOcrReason)}})
        EXPECT_EQ(attachment_ocr_reason(c.last_error), c.reason);
    EXPECT_EQ(attachment_failure_text(true, "引擎的原话"), "court_attachment_processing_failed");
    // The input is ASCII, so the limit of 2,048 characters is also the size in bytes.
    EXPECT_EQ(attachment_failure_text(false, std::string(3000, 'x')).size(), 2048u);
}

// Checks the code in both places where a failure can show, the event and the row, first for an
// engine failure and then for a scope refusal.
TEST_F(AttachmentWorkerTest, AFailedCourtDeliveryShowsOnlyItsCode) {
    const std::string ws = case_workspace("litigation");
    // The managed case and principal must equal those of the workspace and the request; otherwise
    // the scope check would stop the run before the engine.
    const std::string id = queued_row(ws, write("判决书.pdf", "%PDF-1.4 court"),
                                      ", origin_kind, managed_case_id, managed_principal_id, managed_ingress_ref",
                                      ", 'court_delivery', " + q(case_of(ws)) + ", " + q(principal) + ", 'd1/判决书.pdf'");
    // Stands for an engine whose message holds internal detail; neither the event nor the row may
    // repeat it.
    engines.answer = [](const AttachmentRecognitionRequest& r) -> std::expected<std::string, std::string> {
        EXPECT_FALSE(r.user_selected);
        return std::unexpected(std::string("ocr_provider_error: 引擎的内部说明 key=sk-secret"));
    };
    attachment_text_worker(*env, AttachmentWorkerRequest{ws, space, id, false, principal});
    EXPECT_EQ(heard(id), (std::vector<std::string>{"processing", "failed:court_attachment_processing_failed"}));
    EXPECT_EQ(row_text(id, "extraction_status"), "failed");
    EXPECT_EQ(row_text(id, "last_error"), "court_attachment_processing_failed");
    // Another principal's task does not pass the scope.
    const std::string other = queued_row(ws, write("裁定书.pdf", "%PDF-1.4 other"),
                                         ", origin_kind, managed_case_id, managed_principal_id, managed_ingress_ref",
                                         ", 'court_delivery', " + q(case_of(ws)) + ", " + q(principal) + ", 'd1/裁定书.pdf'");
    // The refusal comes before the full row is read, yet the event carries the code because the
    // origin was read ahead of the scope check. The row is not marked, so the rightful principal's
    // resume can still take it.
    attachment_text_worker(*env, AttachmentWorkerRequest{ws, space, other, false, other_principal});
    EXPECT_EQ(heard(other), (std::vector<std::string>{"processing", "failed:court_attachment_processing_failed"}));
    EXPECT_EQ(row_text(other, "extraction_status"), "needs_ocr");
}

// The local box of the settings, aimed at the fake on 127.0.0.1; the free
// lane closed, no cloud key.
ocr::AttachmentOcrServices box_services(qm::testing::FakeLocalBox& box, const fs::path& cache) {
    // Two sets of settings are in play: the outer ones choose the local box and its address, while
    // the gateway's own engine options get defaults and no key. The settings function refers to
    // the box, so the box must outlive every task that uses these services.
    ocr::AttachmentOcrServices s;
    s.calls = ocr::default_ocr_engine_calls();
    s.calls.textin = [](const fs::path&, bool, bool) -> ocr_engines::TextInOutcome {
        return ocr_engines::TextInFailure{"免费通道在测试中关闭", false};
    };
    auto settings = [&box]() -> std::expected<settings::Settings, std::string> {
        settings::Settings st;
        st.ocr_provider = "local";
        st.local_ocr_endpoint = box.url();
        return st;
    };
    s.calls.load_settings = settings;
    s.calls.local_gateway = [cache](std::string_view endpoint, const fs::path& p, std::uint64_t budget,
                                    const ocr_engines::OcrProgressSink& sink) {
        ocr::GatewayOptions o;
        o.engine.load_settings = []() -> std::expected<settings::Settings, std::string> { return settings::Settings{}; };
        o.engine.keys.local_box_key = []() -> ocr_engines::KeyLookup { return std::nullopt; };
        // A cache under the test's directory keeps results of other runs from answering in place
        // of the box.
        o.cache_root = cache;
        o.second = std::chrono::milliseconds(1);
        return ocr::recognize_with_local_gateway(endpoint, p, budget, sink, o);
    };
    // Opening the broker fails on purpose, so the route has to work without a database of its own.
    s.broker = std::make_shared<ocr::OcrBrokerCell>(
        []() -> std::expected<ocr::OcrBrokerContext, std::string> { return std::unexpected(std::string("测试中没有数据库")); });
    return s;
}

// Follows one file through the real intake, launcher, worker and OCR route; the box's HTTP answer
// is the scripted part.
TEST_F(AttachmentWorkerTest, AScanGoesQueuedProcessingReadyThroughTheBox) {
    qm::testing::FakeLocalBox box;
    box.script({200, core::to_json_text(core::Json{{"text", "原告：张三\n被告：李四\n诉讼请求：返还借款"}})});
    auto services = std::make_shared<AttachmentRecognitionServices>();
    services->pool = &database().pool();
    services->ocr = box_services(box, dir.path() / "cache");
    // Replaces the fake engines with the production opener for this test.
    env->open_recognition = production_attachment_recognition(services);
    AttachmentTextWorker worker(env);

    const std::string ws = standalone_workspace();
    const fs::path scan = dir.path() / "picked" / "扫描件.pdf";
    fs::create_directories(scan.parent_path());
    pdf::testing::write_test_pdf(scan, {{595, 842, "", true, 1.0}});
    AttachmentIntake intake{&database().pool(), &paths, port.get(), hub.get(), &worker, nullptr};
    // Intake starts the task through the launcher and not through spawn, so it is counted by hand,
    // and before the call because the task may end at any time after it.
    ++started;
    auto added = add_workspace_attachments(intake, space, ws, {scan.string()}, std::nullopt);
    ASSERT_TRUE(added) << added.error();
    ASSERT_EQ(added->added.size(), 1u);
    const std::string id = added->added[0].id;
    // The services refer to the local box object, so the task must end before this test returns.
    wait_for_ended(1);
    // Intake announces "queued"; the worker announces the other two.
    EXPECT_EQ(heard(id), (std::vector<std::string>{"queued", "processing", "ready"}));
    EXPECT_EQ(row_text(id, "extraction_status"), "ready");
    const std::string derived = core::read_file(paths.source_views_dir / row_text(id, "derived_text_ref")).value();
    EXPECT_NE(derived.find("诉讼请求：返还借款"), std::string::npos) << derived;
    // One upload shows that the box was asked once for the scan.
    ASSERT_EQ(box.uploads().size(), 1u);
}

// Follows a recording through the speech-to-text branch and checks what the speech service was
// sent, not just what came back.
TEST_F(AttachmentWorkerTest, ARecordingIsTranscribedWithTheCasePartiesAsHotWords) {
    qm::testing::FakeAsr asr;
    const std::string ws = case_workspace("consultation");
    const std::string case_id = case_of(ws);
    // The two contacts are the names expected in the prompt later on.
    exec("INSERT INTO case_contact_rows (id, data_space_id, case_file_id, name, role, identity_key, created_at) VALUES "
         "('c1', " + q(space) + ", " + q(case_id) + ", '王小明', 'plaintiff', 'k1', " + q(kT) + "), ('c2', " + q(space) +
         ", " + q(case_id) + ", '宏远公司', 'defendant', 'k2', " + q(kT) + ")");
    auto services = std::make_shared<AttachmentRecognitionServices>();
    services->pool = &database().pool();
    services->engines.load_settings = [&asr]() -> std::expected<settings::Settings, std::string> {
        settings::Settings st;
        st.transcription_provider = "reradivi";
        st.reradivi_asr_endpoint = asr.url();
        // Built-in hot words are off in these settings, which leaves the case's own names as what
        // the prompt is checked for.
        st.transcription_builtin_hotwords = false;
        return st;
    };
    services->engines.keys.cloud_asr_key = []() -> ocr_engines::KeyLookup { return std::nullopt; };
    services->engines.keys.local_box_key = []() -> ocr_engines::KeyLookup { return std::nullopt; };
    env->open_recognition = production_attachment_recognition(services);
    int annotations = 0;
    // Counts how often the worker asks. The worker runs on this thread, so the counter needs no
    // lock.
    struct CountingAnnotator final : AttachmentAnnotator {
        int& n;
        explicit CountingAnnotator(int& count) : n(count) {}
        void annotate_recognised_attachment(std::string_view, std::string_view, std::string_view) override { ++n; }
    };
    env->annotator = std::make_shared<CountingAnnotator>(annotations);

    // The upper-case extension checks that file type is decided without regard to case. The bytes
    // are not real audio; the fake service answers without needing any.
    const std::string id = queued_row(ws, write("接谈录音.M4A", std::string(4096, '\x01')), "", "",
                                      "'[workspace_ocr:queued] 录音转写'");
    attachment_text_worker(*env, AttachmentWorkerRequest{ws, space, id, false, {}});
    EXPECT_EQ(heard(id), (std::vector<std::string>{"processing", "ready"}));
    EXPECT_EQ(row_text(id, "extraction_status"), "ready") << row_text(id, "last_error");
    const std::string derived = core::read_file(paths.source_views_dir / row_text(id, "derived_text_ref")).value();
    EXPECT_NE(derived.find("原告说明情况。"), std::string::npos) << derived;
    const auto seen = asr.seen();
    ASSERT_EQ(seen.size(), 1u);
    // Stays false when the request has no prompt field, so a missing prompt fails the test as
    // well.
    bool prompt_named_parties = false;
    for (const auto& f : seen[0].body.form)
        if (f.name == "prompt") prompt_named_parties = f.value.find("王小明") != std::string::npos && f.value.find("宏远公司") != std::string::npos;
    EXPECT_TRUE(prompt_named_parties);
    // The annotator is asked once; it finds no picture in a recording.
    EXPECT_EQ(annotations, 1);
}

// Kills a real process in the middle of recognition, since only that leaves the row as a crash
// would.
TEST_F(AttachmentWorkerTest, AKillDuringRecognitionIsTakenUpByTheNextResume) {
    const std::string ws = standalone_workspace();
    const std::string id = queued_row(ws, write("扫描件.pdf", "%PDF-1.4 scan"));
    // The database's own file path, so that the child opens the same data.
    const std::string db = text("SELECT file FROM pragma_database_list WHERE name = 'main'");
    const pid_t pid = ::fork();
    // The child replaces itself with a fresh copy of the binary, because after a fork only the
    // calling thread exists and locks held by others would stay locked. If the initialiser did not
    // take over, the list flag would make it print test names and exit normally, which the signal
    // check below rejects.
    if (pid == 0) {
        ::setenv(kKillDbEnv, db.c_str(), 1);
        ::setenv(kKillArgsEnv, (space + "," + ws + "," + id + "," + paths.source_views_dir.string()).c_str(), 1);
        ::execl("/proc/self/exe", "attachment-worker-kill", "--gtest_list_tests", static_cast<char*>(nullptr));
        // Reached only when exec failed.
        std::_Exit(6);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // The marker shows that the claim was committed before the kill and that the reason survived
    // it.
    EXPECT_EQ(row_text(id, "last_error"), "[workspace_ocr:processing] 扫描件");

    ++started;
    // The child's key lived in its own memory, so this process has none for the attachment and
    // admits the new task.
    ASSERT_TRUE(resume_workspace_attachment_work(env, space, ws, ""));
    wait_for_ended(1);
    // The child announced to a hub of its own, so these are the events of the second run alone.
    EXPECT_EQ(heard(id), (std::vector<std::string>{"processing", "ready"}));
    EXPECT_EQ(row_text(id, "extraction_status"), "ready");
}

// Readers take no lock here, so each read must see one complete text even while a write is going
// on.
TEST_F(AttachmentWorkerTest, ADerivedTextIsWholeWhileItIsRewrittenAndAfterAKill) {
    const std::string ws = "ws-writer", id = "att-writer";
    // Built from the workspace and attachment ids, as the child does; no database row is needed
    // for this file.
    const fs::path file = derived_text_file(paths, attachment_derived_text_ref(ws, id));
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv(kWriterEnv, (paths.source_views_dir.string() + "," + ws + "," + id).c_str(), 1);
        ::execl("/proc/self/exe", "attachment-text-writer", "--gtest_list_tests", static_cast<char*>(nullptr));
        std::_Exit(6);
    }
    const std::string first(200'000, 'a'), second(300'000, 'b');
    std::set<std::size_t> sizes;
    // Goes on for at least 400 tries and until both lengths were seen, so that at least one
    // replacement happened while reading.
    for (int reads = 0; reads < 400 || sizes.size() < 2; ++reads) {
        auto read = core::read_file(file);
        if (!read) continue;  // not written yet
        ASSERT_TRUE(*read == first || *read == second) << read->size();
        sizes.insert(read->size());
        if (reads > 100'000) break;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    // Once the child is reaped nothing writes any more, so the next read sees exactly what the
    // kill left behind.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string last = core::read_file(file).value();
    EXPECT_TRUE(last == first || last == second) << last.size();
}

// Covers the three outcomes of finalising, then a source that leaves the inbox, and at last how
// resume joins finalising with recognition.
TEST_F(AttachmentWorkerTest, CourtDeliveriesAreFinalisedByTheirProbe) {
    const std::string ws = case_workspace("litigation");
    // Finalising accepts sources inside this inbox; the link case further down shows one outside
    // being refused.
    const fs::path inbox = env->paths.v5_dir / kCourtDeliveryInbox / "d1";
    fs::create_directories(inbox);
    pdf::testing::write_test_pdf(inbox / "扫描.pdf", {{595, 842, "", true, 1.0}});
    std::ofstream(inbox / "判决书.txt") << "北京市朝阳区人民法院民事判决书，原告张三与被告李四借款合同纠纷一案，本院依法审理终结。";
    std::ofstream(inbox / "短.txt") << "短";
    // The pending state is what finalising looks for and what keeps the recognition worker away
    // from the row until then.
    auto pending = [&](const std::string& name) {
        return queued_row(ws, inbox / name, ", origin_kind, managed_case_id, managed_principal_id, managed_ingress_ref, managed_processing_state",
                          ", 'court_delivery', " + q(case_of(ws)) + ", " + q(principal) + ", " + q("d1") +
                              ", 'processing_pending'",
                          "'[workspace_ocr:queued] court_attachment_processing_pending'");
    };
    struct Case {
        std::string file, status, last_error, shown_status;
        std::optional<std::string> shown_error;
    };
    // Enough text makes the row ready, a page without text queues it for OCR, and too little text
    // fails it. In the last case the row keeps the specific code while the page is shown the
    // general one.
    const std::vector<Case> cases = {
        {"判决书.txt", "ready", "<null>", "ready", std::nullopt},
        {"扫描.pdf", "needs_ocr", "[workspace_ocr:queued] court_attachment_ocr_required", "queued", std::nullopt},
        {"短.txt", "failed", "court_attachment_extraction_failed", "failed", "court_attachment_processing_failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string id = pending(c.file);
        // The wrong principal is refused without using up the pending state, as the next call with
        // the right one succeeds.
        EXPECT_EQ(finalize_court_delivery_attachment(database().pool(), env->paths, *port, space, ws, id, other_principal).error(),
                  "managed_attachment_processing_not_pending");
        auto done = finalize_court_delivery_attachment(database().pool(), env->paths, *port, space, ws, id, principal);
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(done->extraction_status, c.shown_status);
        EXPECT_EQ(done->last_error, c.shown_error);
        EXPECT_EQ(row_text(id, "extraction_status"), c.status);
        EXPECT_EQ(row_text(id, "last_error"), c.last_error);
        // Cleared in all three outcomes, the failed one included, so the repeated call below finds
        // nothing pending.
        EXPECT_EQ(row_text(id, "managed_processing_state"), "<null>");
        EXPECT_EQ(finalize_court_delivery_attachment(database().pool(), env->paths, *port, space, ws, id, principal).error(),
                  "managed_attachment_processing_not_pending");
    }
    // A copy gone from the inbox, or a link in its place, stays pending.
    std::ofstream(inbox / "裁定书.txt") << "北京市朝阳区人民法院民事裁定书，准许原告撤回起诉，案件受理费减半收取。";
    const std::string gone = pending("裁定书.txt");
    fs::remove(inbox / "裁定书.txt");
    // The same text as the recorded copy, so the content matches and only its place outside the
    // inbox can cause the refusal.
    std::ofstream(dir.path() / "外面.txt") << "北京市朝阳区人民法院民事裁定书，准许原告撤回起诉，案件受理费减半收取。";
    fs::create_symlink(dir.path() / "外面.txt", inbox / "裁定书.txt");
    EXPECT_EQ(finalize_court_delivery_attachment(database().pool(), env->paths, *port, space, ws, gone, principal).error(),
              "managed_attachment_source_out_of_scope");
    EXPECT_EQ(row_text(gone, "managed_processing_state"), "processing_pending");

    // The resume stops at that failure; once it is mended the pending row
    // is finished and its scan queued for the worker in the same call.
    EXPECT_EQ(resume_workspace_attachment_work(env, space, ws, principal).error(), "managed_attachment_source_out_of_scope");
    // The link has to go before the file is written again; opening it for writing would follow it
    // and change the file outside the inbox.
    fs::remove(inbox / "裁定书.txt");
    std::ofstream(inbox / "裁定书.txt") << "北京市朝阳区人民法院民事裁定书，准许原告撤回起诉，案件受理费减半收取。";
    // Takes the old row out of the pending query, so the new row below is the one to be finalised.
    exec("UPDATE workspace_attachments SET removed_at = " + q(kT) + " WHERE id = " + q(gone));
    const std::string later = pending("裁定书.txt");
    // One task is expected: of the rows made above, the scan is the one still waiting for
    // recognition.
    ++started;
    ASSERT_TRUE(resume_workspace_attachment_work(env, space, ws, principal));
    // Checked before the wait, because resume finalises on the calling thread and leaves just the
    // recognition to the pool.
    EXPECT_EQ(row_text(later, "extraction_status"), "ready");
    wait_for_ended(1);
    // A single call also shows that the earlier resume, which stopped at the failed delivery,
    // started no task for the scan.
    EXPECT_EQ(engines.calls, 1);  // the scan
}

}  // namespace
}  // namespace qm::workspace_attachments
