// A spoken recording on its way to text, as the program composes it: a WAV
// made by espeak-ng is sent to the speech-to-text stand-in on 127.0.0.1 (the
// lawyer's box in the settings) and comes back as the stand-in's scripted
// transcript. The stand-in does not listen; what is proven is the road.
//
// - A consultation's attachment is transcribed by its command, copied into
//   the new case's "接谈材料" by the conversion and transcribed again by
//   that case's re-analysis.
// - A hearing recording in a case folder is transcribed during the case's
//   analysis and read by the prep-pack run through `read_case_doc`, a
//   material read that lets the pack be stored.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include "agent/agent_host/case_run_test_support.h"
#include "assembly/tool_sets/run_tool_sets.h"
#include "agent/agent_tools/dispatcher.h"
#include "foundation/db/db_test_support.h"
#include "fakes/chat_completions_fake.h"
#include "desks/hearing/prep_packs.h"
#include "desks/hearing/slow_line_worker.h"
#include "desks/hearing/slow_run.h"
#include "assembly/run_contract/deepseek_run_test_support.h"
#include "assembly/run_contract/runtime_host_test_support.h"
#include "projects/analysis_worker/analysis_worker.h"
#include "projects/analysis_worker/worker_test_support.h"
#include "app/app/setup_hook.h"
#include "foundation/base/paths.h"
#include "workspace/case_import/case_import.h"
#include "workspace/case_import/import_test_support.h"
#include "foundation/commands/command_table.h"
#include "foundation/commands/event_hub.h"
#include "desks/consultation/commands.h"
#include "desks/consultation/consultations.h"
#include "foundation/core/fs.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "case/extraction/extraction.h"
#include "fakes/fake_asr.h"
#include "fs_test_support.h"
#include "case/materials/inventory_revision.h"
#include "case/materials/rule_exclusions.h"
#include "case/ocr/ocr.h"
#include "foundation/settings/settings_store.h"
#include "foundation/settings/v5_settings.h"
#include "workspace/workspace_attachments/commands.h"
#include "workspace/workspace_attachments/intake.h"
#include "workspace/workspace_attachments/recognition_context.h"
#include "workspace/workspace_attachments/worker.h"

// Drives a recording from a WAV file to text that a model run can read, with the speech service
// and the chat model replaced by local fakes. A command leaves a request in the database; a worker
// then uploads the audio, stores the transcript under the source views folder and records a
// reference to it. The tests follow that reference, or ask the case's tools, to find the text. The
// fixture holds the settings, managed state and command table that both tests share. Within a case
// the order matters: the transcription request has to be queued before the analysis round that
// consumes it.
extern char** environ;

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using core::Json;
using ::qm::testing::FakeAnswer;
using ::qm::testing::FakeChatCompletions;

constexpr const char* kSpoken = "原告代理人：被告至今没有归还借款十万元。";
// The whole text and the single segment, which spans the full 4.0 seconds, carry the same
// sentence, so the tests hold whichever of the two the reader uses.
constexpr const char* kTranscript =
    R"({"text":"原告代理人称被告至今未归还借款十万元。","duration":4.0,"segments":[{"start":0.0,"end":4.0,"text":"原告代理人称被告至今未归还借款十万元。","speaker":"A"}]})";
// Has to stay identical to the sentence inside the scripted answer. The tests search for it as a
// substring, so text placed around it, such as a speaker mark, does not matter.
constexpr const char* kHeard = "原告代理人称被告至今未归还借款十万元。";
constexpr const char* kKey = "sk-speech-road-secret-0123456789";

// espeak-ng's Mandarin voice speaking `text` into a WAV file.
void speak(const fs::path& wav, const std::string& text) {
    // The recordings lie in subfolders that do not exist yet. The assertions below leave only this
    // helper when they fail, so each caller checks HasFatalFailure() before it goes on.
    fs::create_directories(wav.parent_path());
    // Keeps the path's characters alive while argv points at them; c_str() of a temporary would
    // dangle before the spawn.
    const std::string out = wav.string();
    // The text travels as one argument with no shell in between, so its punctuation needs no
    // quoting. The closing null ends the list.
    const char* argv[] = {"espeak-ng", "-v", "cmn", "-w", out.c_str(), text.c_str(), nullptr};
    pid_t pid = 0;
    // posix_spawnp looks the program up on PATH and returns the error number itself, so 0 is the
    // only success.
    ASSERT_EQ(::posix_spawnp(&pid, "espeak-ng", nullptr, nullptr, const_cast<char* const*>(argv), environ), 0)
        << "espeak-ng is missing (scripts/install-deps.sh installs it)";
    int status = 0;
    // Waiting reaps the child and makes sure the WAV is complete before its size and head are
    // read.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "espeak-ng failed";
    std::error_code ec;
    // A plain PCM WAV header takes 44 bytes, so a file of exactly 44 would hold a header and no
    // sound.
    ASSERT_GT(fs::file_size(wav, ec), 44u) << "espeak-ng wrote no samples";
    std::ifstream in(wav, std::ios::binary);
    // Starts as four zero bytes, so a short read leaves a value that cannot equal the RIFF tag.
    std::string head(4, '\0');
    in.read(head.data(), 4);
    ASSERT_EQ(head, "RIFF");
}

// The test's own data home with the lawyer's box as the transcription channel.
class SpeechRoad : public case_import::testing::ImportFixture {
protected:
    // Declared before data_home, whose initialiser reads this path; members are built in
    // declaration order. The variable is therefore set before SetUp resolves any paths.
    qm::testing::TempDir home;
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", home.path().string()};
    qm::testing::TempDir folders;
    qm::testing::FakeAsr asr;
    base::V5Paths paths;
    commands::ManagedState state;
    commands::CommandTable table{&queue()};

    // One queue for all tests of the process, made on first use. Being static it outlives each
    // fixture's table, which keeps only a pointer to it.
    static commands::SyncCommandQueue& queue() {
        static commands::SyncCommandQueue q("qm-test-ipc");
        return q;
    }

    void SetUp() override {
        // Runs first because the steps below use the database and runtime inherited from this
        // base. A fatal failure anywhere in SetUp keeps the test body from running.
        ImportFixture::SetUp();
        auto resolved = base::resolve_v5_paths();
        ASSERT_TRUE(resolved);
        paths = *resolved;
        // Puts a settings file in place for the block below to read and change.
        ASSERT_TRUE(settings::load_or_create_v5_settings(paths, base::AppVariant::Stable));
        {
            // Held across read, change and save so that another writer taking the same lock cannot
            // slip in between. The inner block releases it before the rest of the set-up.
            auto lock = settings::lock_settings_write();
            ASSERT_TRUE(lock);
            auto s = settings::read_settings_file();
            ASSERT_TRUE(s) << s.error();
            s->transcription_provider = "reradivi";
            s->reradivi_asr_endpoint = asr.url();
            auto saved = settings::save_settings_file(*s);
            ASSERT_TRUE(saved) << saved.error();
        }
        // Set once for the path; the first test counts on the same answer serving two uploads.
        asr.set("/v1/audio/transcriptions", {200, kTranscript});

        state.manage(database);
        auto services = std::make_shared<case_import::CaseImportServices>();
        services->database = database;
        services->runtime = std::make_shared<case_import::AnalysisRuntimeRegistry>();
        // The worker built in analyse() gets a registry of its own holding this same runtime, so
        // the commands and the analysis work with one runtime.
        services->runtime->set(runtime);
        state.manage(services);
        // Comes after the paths and the database are set, because the worker's environment takes
        // both.
        install_attachment_worker();
        consultation::register_consultation_commands(table);
        workspace_attachments::register_workspace_attachment_recognition_commands(table);
        case_import::register_case_import_commands(table);
        ocr::register_ocr_commands(table);
    }

    // The text worker as setup composes it, each task run on the caller's
    // thread so that the command returns after the transcription.
    void install_attachment_worker() {
        struct Inline final : workspace_attachments::AttachmentWorkerLauncher {
            // Dereferenced without a check, so it has to be assigned before the launcher is handed
            // to anyone who may spawn.
            std::shared_ptr<const workspace_attachments::AttachmentWorkerEnvironment> env;
            void spawn_attachment_text_worker(const workspace_attachments::AttachmentWorkerRequest& r) override {
                workspace_attachments::attachment_text_worker(*env, r);
            }
        };
        auto recognition = std::make_shared<workspace_attachments::AttachmentRecognitionServices>();
        // A borrowed pointer, as is env->pool below; the fixture's shared database keeps the pool
        // alive while the worker can run.
        recognition->pool = &database->pool();
        recognition->hotwords_dir = paths.hotwords_dir;
        auto env = std::make_shared<workspace_attachments::AttachmentWorkerEnvironment>();
        env->pool = &database->pool();
        env->paths = paths;
        env->extraction = std::make_shared<materials::GateExtractionPort>(extraction::make_extraction_gate_services());
        // Moves the recognition services into the opener, so the local pointer is empty from here
        // on.
        env->open_recognition = workspace_attachments::production_attachment_recognition(std::move(recognition));
        auto launcher = std::make_shared<Inline>();
        launcher->env = env;
        // The port and the launcher are kept as members so that a test can build an intake by hand
        // on the same objects that the commands use.
        extraction_port = env->extraction;
        // Converted to the interface type first, since managed state is looked up by type: left as
        // Inline, it would be filed under a type that no command can name.
        state.manage(std::shared_ptr<workspace_attachments::AttachmentWorkerLauncher>(launcher));
        worker = launcher;
    }

    commands::CommandAnswer call(std::string name, Json args) {
        return commands::call_command(
            table, state, commands::CommandRequest{std::move(name), commands::CommandPayload::json(std::move(args)), {}});
    }
    Json ok(std::string name, Json args) {
        // A refused command is reported with its body but does not stop the test. An answer
        // without JSON becomes a default Json, so the caller's own check of the fields has to
        // catch it.
        const auto a = call(name, std::move(args));
        EXPECT_TRUE(a.ok()) << name << ": " << a.body();
        return a.json() ? *a.json() : Json();
    }

    // The case's queued analysis run by the worker on the program's
    // material pipeline, up to its model phase.
    void analyse(const std::string& case_id) {
        // Stands in for the model phase and counts the rounds that reach it, which is how this
        // helper tells a finished material stage from a failed one.
        auto probe = std::make_shared<analysis_worker::testing::ModelPhaseProbe>();
        analysis_worker::AnalysisWorkerServices s;
        s.database = database;
        auto registry = std::make_shared<case_import::AnalysisRuntimeRegistry>();
        registry->set(runtime);
        s.runtime = registry;
        // Uses the same composition function that setup_hook.h offers, so the transcription runs
        // through the program's pipeline and not one assembled for the test.
        s.recognition =
            analysis_worker::make_material_recognition_stage(database, material_recognition_services(state, *database, paths));
        s.reporter = probe;
        s.reports = std::make_shared<analysis_worker::testing::NoReports>();
        auto w = std::make_shared<analysis_worker::AnalysisWorker>(std::move(s));
        auto started = w->dispatch_cycle();
        ASSERT_TRUE(started) << started.error().text();
        // Exactly one job may start: 0 would mean that nothing was queued for the case, 2 that
        // some other job was waiting as well.
        ASSERT_EQ(*started, 1);
        // The cycle only starts the job, so the probe and the database are read after the worker
        // has come to rest.
        w->wait_for_idle();
        // The query in the message is evaluated only when the check fails, and then joins the
        // recorded failures of this case's jobs.
        ASSERT_EQ(probe->rounds.load(), 1) << text(
            "SELECT group_concat(message, ' | ') FROM analysis_job_failures WHERE analysis_job_id IN "
            "(SELECT id FROM analysis_jobs WHERE owner_id = '" + case_id + "')");
    }

    // Asks for the transcription of the case's recording at `relative_path`.
    void request_transcription(const std::string& case_id, const std::string& relative_path) {
        auto root = materials::find_case_material_root_id(database->pool(), space, case_id);
        ASSERT_TRUE(root) << root.error();
        // The reference is computed from the space, the root, the path kind and the path, not
        // looked up. The path therefore has to be relative to the material root and spelled as the
        // scan recorded it.
        const std::string ref = materials::inventory_ref_for_path(space, *root, "unix_bytes", relative_path);
        // This only queues the request; the upload happens in the next analyse().
        const Json queued = ok("request_case_material_transcription", {{"caseFileId", case_id}, {"inventoryRef", ref}});
        EXPECT_EQ(queued.value("status", ""), "queued") << queued.dump();
    }

    // The case's materials by relative path, as the case turn's tools list
    // them, and one tool call of that set.
    agent_tools::HostToolCallOutcome case_tool(const std::string& case_id, const std::string& name, Json args) {
        // Built anew for each call and bound to one space and case; the call context below has to
        // name the same case.
        auto set = tool_sets::case_run_tool_set({database, paths, space, case_id});
        host_tools::ToolCallContext c;
        c.database = database;
        c.case_id = case_id;
        return agent_tools::dispatch_host_tool_call("call-1", name, std::move(args), set, c);
    }
    std::map<std::string, std::string> case_docs(const std::string& case_id) {
        std::map<std::string, std::string> out;
        auto listed = case_tool(case_id, "list_case_docs", Json::object());
        EXPECT_TRUE(listed.success) << listed.content;
        auto list = core::parse_json(listed.content);
        // Anything but an array leaves the map empty, so the caller's contains() check fails
        // instead of an index into missing data.
        if (list && list->is_array())
            for (const auto& d : *list) out[d["relative_path"].get<std::string>()] = d["doc_id"].get<std::string>();
        return out;
    }
    // The text of the active source view of the case's material at `relative_path`.
    std::string view_text(const std::string& case_id, const std::string& relative_path) {
        // Reaches the case through the document link and the path through the source binding. Only
        // an active view counts, so a replaced one cannot satisfy a test.
        const std::string ref = text(
            "SELECT s.markdown_ref FROM source_views s JOIN document_links l ON l.id = s.document_link_id JOIN "
            "source_view_source_bindings b ON b.source_view_id = s.id WHERE l.case_file_id = '" + case_id +
            "' AND s.state = 'active' AND b.relative_path = '" + relative_path + "'");
        // Without this check the join below would name the source views folder itself instead of a
        // file.
        if (ref.empty()) return "";
        return core::read_file(paths.source_views_dir / ref).value_or("");
    }
    int transcriptions() {
        // Counts from the start of the test, not since the last call, so a second round shows as
        // 2.
        int n = 0;
        for (const auto& s : asr.seen()) n += s.path == "/v1/audio/transcriptions";
        return n;
    }

    std::shared_ptr<const materials::MaterialExtractionPort> extraction_port;
    std::shared_ptr<workspace_attachments::AttachmentWorkerLauncher> worker;
};

// The upload count marks the stages: 0 after the intake, 1 after the command, 2 after the case's
// analysis.
TEST_F(SpeechRoad, AConsultationRecordingIsTranscribedCopiedAndTranscribedAgainInTheNewCase) {
    consultation::CreateConsultationInput in;
    in.client_name = "张三";
    in.legal_relationship = "借贷";
    auto made = consultation::create_consultation(database->pool(), space, principal, in);
    ASSERT_TRUE(made) << made.error().code_text();
    const std::string consultation_id = made->summary.consultation_id;
    const std::string workspace_id = made->summary.workspace_id;

    // The client's recording, picked into the consultation's workspace: a
    // recording waits for the lawyer's request.
    const fs::path recording = folders.path() / "客户发来" / "接谈录音.wav";
    speak(recording, kSpoken);
    if (HasFatalFailure()) return;
    // Takes bare pointers; the fixture owns what they point at and outlives this local.
    workspace_attachments::AttachmentIntake intake{&database->pool(), &paths, extraction_port.get(), nullptr,
                                                   worker.get(), nullptr};
    auto added = workspace_attachments::add_workspace_attachments(intake, space, workspace_id, {recording.string()},
                                                                  std::nullopt);
    ASSERT_TRUE(added) << added.error();
    ASSERT_EQ(added->added.size(), 1u);
    const std::string attachment_id = added->added[0].id;
    // For an untranscribed recording this status is the expected resting state, not a failure of
    // the intake.
    EXPECT_EQ(added->added[0].extraction_status, "unsupported");
    EXPECT_EQ(transcriptions(), 0);

    // 转为文字: the command queues it and the worker sends the WAV to the box.
    ok("workbench_transcribe_attachment_v5", {{"workspaceId", workspace_id}, {"attachmentId", attachment_id}});
    // Can be read straight after the command because the inline launcher has already run the
    // worker on this thread. With a real background launcher this would need a wait.
    EXPECT_EQ(text("SELECT extraction_status FROM workspace_attachments WHERE id = '" + attachment_id + "'"), "ready")
        << text("SELECT COALESCE(last_error, '') FROM workspace_attachments WHERE id = '" + attachment_id + "'");
    const auto derived = core::read_file(
        paths.source_views_dir /
        text("SELECT derived_text_ref FROM workspace_attachments WHERE id = '" + attachment_id + "'"));
    ASSERT_TRUE(derived);
    EXPECT_NE(derived->find(kHeard), std::string::npos) << *derived;
    const auto first = asr.seen();
    ASSERT_EQ(transcriptions(), 1);
    // Stays false when no upload has a part named "file", so a missing part fails the check just
    // as altered bytes do.
    bool wav_sent = false;
    for (const auto& seen : first)
        if (seen.path == "/v1/audio/transcriptions")
            for (const auto& f : seen.body.form)
                if (f.name == "file") wav_sent = f.value.starts_with("RIFF") && f.value == *core::read_file(recording);
    EXPECT_TRUE(wav_sent) << "the upload carries the WAV's bytes";

    // Converted: the recording lies in the new case's "接谈材料".
    ASSERT_TRUE(consultation::confirm_consultation_engagement(database->pool(), space, consultation_id));
    // A folder apart from the one the recording was picked from, so the file found here later can
    // only be the conversion's copy.
    const fs::path target = folders.path() / "张三借款案";
    fs::create_directories(target);
    const Json converted = ok("convert_consultation_to_case", {{"input",
                                                                {{"consultationId", consultation_id},
                                                                 {"targetMaterialRoot", target.string()},
                                                                 {"title", "张三诉李四借款案"},
                                                                 {"primaryClassification", "civil_commercial"}}}});
    ASSERT_EQ(converted.value("status", ""), "created") << converted.dump();
    // The answer spells the key case_id, while the commands below take the same id as caseFileId.
    const std::string case_id = converted["case_id"].get<std::string>();
    const fs::path copy = target / "接谈材料" / "接谈录音.wav";
    ASSERT_TRUE(fs::is_regular_file(copy));
    EXPECT_EQ(core::read_file(copy).value(), core::read_file(recording).value());

    // 重新分析 of the new case scans the folder; the recording's
    // transcription is asked for and the round transcribes it.
    const Json started = ok("reanalyze_case_file_v5", {{"caseFileId", case_id}});
    EXPECT_EQ(started.value("status", ""), "queued") << started.dump();
    request_transcription(case_id, "接谈材料/接谈录音.wav");
    if (HasFatalFailure()) return;
    analyse(case_id);
    if (HasFatalFailure()) return;
    // group_concat joins the states of all audio requests, so the bare word also proves there is
    // just one: two would read "consumed,consumed".
    EXPECT_EQ(text("SELECT group_concat(state) FROM material_reocr_requests WHERE document_link_id LIKE 'audio:%'"),
              "consumed");
    EXPECT_NE(view_text(case_id, "接谈材料/接谈录音.wav").find(kHeard), std::string::npos);
    // One upload for the attachment and one for the case's copy: the case round sent the audio
    // again and did not reuse the consultation's text.
    EXPECT_EQ(transcriptions(), 2);
    const auto docs = case_docs(case_id);
    ASSERT_TRUE(docs.contains("接谈材料/接谈录音.wav")) << core::to_json_text(Json(docs));
    const auto read = case_tool(case_id, "read_case_doc", Json{{"doc_id", docs.at("接谈材料/接谈录音.wav")}});
    ASSERT_TRUE(read.success) << read.content;
    EXPECT_NE(read.content.find(kHeard), std::string::npos) << read.content;
}

// Three stages build on each other: the analysis produces the transcript, the tool listing gives
// its document id, and the scripted model uses that id to read it before writing the pack.
TEST_F(SpeechRoad, AHearingRecordingTranscribedDuringAnalysisIsReadByThePrepPackRun) {
    const fs::path folder = folders.path() / "张三诉李四借款纠纷";
    qm::testing::write_file(folder / "起诉状.txt", "原告张三诉称，被告李四借款十万元到期未还。");
    speak(folder / "庭审录音" / "第一次开庭.wav", kSpoken);
    if (HasFatalFailure()) return;
    auto imported = import(folder, freeze());
    ASSERT_TRUE(imported) << imported.error().detail;
    const std::string case_id = imported->case_id;
    // The import's round is still queued: the request rides on it.
    request_transcription(case_id, "庭审录音/第一次开庭.wav");
    if (HasFatalFailure()) return;
    analyse(case_id);
    if (HasFatalFailure()) return;
    // The folder also holds a text file; a count of 1 shows that only the recording was uploaded.
    EXPECT_EQ(transcriptions(), 1);
    EXPECT_NE(view_text(case_id, "庭审录音/第一次开庭.wav").find(kHeard), std::string::npos);
    const auto docs = case_docs(case_id);
    ASSERT_TRUE(docs.contains("庭审录音/第一次开庭.wav")) << core::to_json_text(Json(docs));
    const std::string recording_doc = docs.at("庭审录音/第一次开庭.wav");

    // The case's workspace and a verified provider for the slow line.
    if (count("SELECT count(*) FROM workbench_workspaces WHERE case_id = '" + case_id + "' AND scope_kind = 'case'") == 0)
        exec("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, revision, created_at, "
             "updated_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', 'case', '" + case_id +
             "', '案件台', 1, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
    FakeChatCompletions fake;
    struct Host final : run_contract::testing::RuntimeHost {
        Host() : RuntimeHost({"deepseek", "DeepSeek", "deepseek-chat", false}) {}
    };
    auto context = std::make_shared<run_contract::AssemblyContext>(*database, paths, nullptr, std::make_shared<Host>());
    // Sends the run's model calls to the fake. The broker below is given the same key.
    context->build_run = run_contract::testing::deepseek_runs_on(fake.base_url(), kKey);
    context->settings_document = [] {
        auto s = run_contract::testing::deepseek_settings();
        return std::expected<settings::V5Settings, std::string>(std::move(s));
    };
    qm::testing::TempDir cred_home;
    context->broker = run_contract::testing::verified_deepseek_broker(*database, space, cred_home, kKey);
    ASSERT_TRUE(context->broker);

    // 生成备庭包: the model reads the transcribed recording, then writes the pack.
    hearing::StartHearingPrepPackInput start;
    start.case_id = case_id;
    start.our_side = hearing::OurSide::plaintiff;
    // Only queues the job. The answers scripted next are in place before run_once() picks it up.
    auto queued = hearing::start_hearing_prep_pack(
        hearing::HearingContext{database.get(), &database->pool(), space, nullptr}, start, [] {});
    ASSERT_TRUE(queued) << queued.error().detail();
    // The fake gives its answers in the order scripted: this tool call first, then the finished
    // pack.
    fake.script(FakeAnswer::call("call-read", "read_case_doc", Json{{"doc_id", recording_doc}}.dump()));
    std::string pack;
    for (const char* h : {"证据目录", "我方诉请与事实理由要点", "对方答辩要点", "预判争议焦点", "时间线与金额", "我方风险点"})
    {
        // size() counts bytes: the sentence has 23 characters, 69 bytes in UTF-8, so 29 repeats
        // give 2001 and end the loop. It lacks the 至今 of the transcript, so the pack's text cannot
        // pass for the transcript in the last check.
        std::string body;
        while (body.size() < 2000) body += "庭审录音记录原告代理人称被告未归还借款十万元。";
        pack += "## " + std::string(h) + "\n" + body + "\n\n";
    }
    fake.script(FakeAnswer::say({pack}));
    hearing::HearingSlowLineWorker slow(database, hearing::runtime_hearing_slow_job_runner(database, context));
    // Runs the queued job on this thread, so its outcome can be read from the database right
    // after.
    ASSERT_TRUE(slow.run_once());
    // Stored: the read counted as the run's material read.
    EXPECT_EQ(text("SELECT state || ':' || COALESCE(error_code, '') FROM hearing_slow_jobs WHERE case_id = '" + case_id +
                   "'"),
              "succeeded:");
    // Version 1 means that the run stored the case's first pack, and the origin marks it as the
    // model's work.
    EXPECT_EQ(text("SELECT version || ':' || origin FROM hearing_prep_packs WHERE case_id = '" + case_id + "'"), "1:ai");
    const auto requests = fake.requests();
    // The first request led to the tool call and the second carries its result. Fatal on a
    // mismatch because the next check indexes the second request.
    ASSERT_EQ(requests.size(), 2u);
    // The transcript reached the model as the read's result.
    EXPECT_TRUE(agent_host::testing::tool_results_carry(requests[1].body, kHeard)) << requests[1].body.dump();
}

}  // namespace
}  // namespace qm::app
