// A workbench message on a case after a real import and analysis, from
// send_workbench_message (the program's dispatchers, its installed runtime
// host and the run hub) to the moment the fake model receives the chat
// request, against our runtime program started alone and written the lines
// the program's run wrote it before that request (its start frame and the
// credential), timed to the same receipt. Every message opens a new
// conversation of the case workspace, so each is a first turn with the
// whole case context. Figures are medians of interleaved rounds after one
// warm-up round each.
// Goal: the message at most 1.3× the bare runtime.
// Usage: qm_turn_start_ratio [rounds [materials]]   (default 20, 40)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_host/agent_host.h"
#include "models/agent_protocol/credential_frames.h"
#include "agent/agent_runtime/launcher.h"
#include "analysed_case.h"
#include "bench_support.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/credentials/credential_model.h"
#include "foundation/credentials/capability_activation.h"
#include "foundation/credentials/secret_lease.h"
#include "foundation/db/database.h"
#include "fakes/chat_completions_fake.h"
#include "runs/live_session/bridge.h"
#include "runs/live_session/events.h"
#include "runs/live_session/hub.h"
#include "assembly/run_contract/dispatch.h"
#include "workspace/workbench/conversations.h"
#include "runs/workbench_messages/workbench_messages.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

namespace ar = agent_run;
namespace ap = agent_protocol;
namespace ls = live_session;
namespace wm = workbench_messages;
using bench::die;
using bench::median;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "sk-turn-bench-0123456789abcdef";
constexpr auto kBound = std::chrono::seconds(60);  // only so that a broken run cannot hang the bench
const std::string kT = "2026-01-01T00:00:00+00:00";

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The launcher's starter, keeping the launch of the last run and every write
// its loop made to the runtime, with the moment of each.
class RecordingStarter final : public ar::RuntimeStarter {
public:
    struct Write {
        Clock::time_point at;
        std::string bytes;
    };
    std::expected<std::unique_ptr<ar::RuntimeProcess>, std::string> start(const ar::RuntimeLaunch& launch) override {
        {
            std::lock_guard g(log_->mu);
            log_->launch = launch;
            log_->started_at = Clock::now();
            log_->writes.clear();
        }
        auto p = inner_.start(launch);
        if (!p) return std::unexpected(p.error());
        return std::make_unique<Process>(std::move(*p), log_);
    }
    ar::RuntimeLaunch launch() const {
        std::lock_guard g(log_->mu);
        return log_->launch;
    }
    std::vector<Write> writes() const {
        std::lock_guard g(log_->mu);
        return log_->writes;
    }
    Clock::time_point started_at() const {
        std::lock_guard g(log_->mu);
        return log_->started_at;
    }

private:
    struct Log {
        mutable std::mutex mu;
        ar::RuntimeLaunch launch;
        Clock::time_point started_at{};
        std::vector<Write> writes;
    };
    class Process final : public ar::RuntimeProcess {
    public:
        Process(std::unique_ptr<ar::RuntimeProcess> p, std::shared_ptr<Log> log) : p_(std::move(p)), log_(std::move(log)) {}
        pid_t pid() const override { return p_->pid(); }
        bool has_stdin() const override { return p_->has_stdin(); }
        bool has_stdout() const override { return p_->has_stdout(); }
        std::expected<void, std::string> write(std::string_view bytes) override {
            {
                std::lock_guard g(log_->mu);
                log_->writes.push_back({Clock::now(), std::string(bytes)});
            }
            return p_->write(bytes);
        }
        std::expected<void, std::string> flush() override { return p_->flush(); }
        void close_stdin() override { p_->close_stdin(); }
        ar::LineRead read_line(core::Deadline deadline, const core::CancelToken& interrupt) override {
            return p_->read_line(deadline, interrupt);
        }
        std::vector<std::string> stderr_tail(std::chrono::milliseconds wait) override { return p_->stderr_tail(wait); }
        void kill() override { p_->kill(); }
        std::optional<core::ExitStatus> wait(core::Deadline deadline) override { return p_->wait(deadline); }

    private:
        std::unique_ptr<ar::RuntimeProcess> p_;
        std::shared_ptr<Log> log_;
    };
    agent_host::LauncherRuntimeStarter inner_{std::vector<std::string>{kKey}};
    std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

std::string text_of(db::V5Database& database, const std::string& sql) {
    auto conn = database.acquire();
    if (!conn) die("no connection");
    auto st = conn->get().prepare_uncached(sql);
    if (!st) die(st.error().text());
    auto row = st->step();
    if (!row || !*row) return {};
    return st->column_is_null(0) ? std::string() : st->column_text(0);
}

// A verified DeepSeek key of the data space, as a passed verification leaves it.
void verify_provider(const credentials::CredentialBroker& broker, db::V5Database& database, const std::string& space) {
    auto key = credentials::runtime_provider_key("deepseek");
    if (!key) die(key.error());
    credentials::BrokerSaveRequest r;
    r.owner_scope = key->owner_scope;
    r.provider_or_connector_id = key->storage_id;
    const std::string_view secret = kKey;
    r.secret = credentials::SecretBytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
    auto saved = broker.save_new_verified_credential(std::move(r));
    if (!saved) die(saved.error().text());
    const auto a = credentials::CapabilityActivation::verified(
        space,
        credentials::capability_config_fingerprint(credentials::CapabilityKind::pi, "deepseek",
                                                   std::string("deepseek-chat"), std::nullopt,
                                                   credentials::CredentialBinding{saved->handle, saved->revision}),
        credentials::VerificationMethod::real_minimal, "pi-minimal-" + core::new_uuid_v4(),
        core::parse_rfc3339(kT).value());
    auto written = credentials::save_capability_activation(database, a);
    if (!written) die(credentials::capability_activation_error_text(written.error()));
}

struct Bench {
    bench::AnalysedCase c;
    std::string workspace;
    testing::FakeChatCompletions fake;
    commands::EventHub events;
    std::shared_ptr<RecordingStarter> starter = std::make_shared<RecordingStarter>();
    std::shared_ptr<run_contract::AssemblyContext> context;
    std::shared_ptr<wm::TurnDispatchers> dispatchers;
    std::size_t received = 0;  // requests the fake model has had so far
};

// The run's launch: our runtime pointed at the fake model.
ar::RuntimeLaunch bench_launch(const Bench& b) {
    ar::RuntimeLaunch launch;
    launch.program = QM_RUNTIME_EXE;
    launch.env = {{"QUILLMARK_RUNTIME_DEEPSEEK_BASE_URL", b.fake.base_url()},
                  {"QUILLMARK_RUNTIME_RETRY_DELAY_MS", "10"},
                  {"QUILLMARK_RUNTIME_STREAM_IDLE_MS", "60000"},
                  {"QUILLMARK_RUNTIME_HEARTBEAT_MS", "60000"}};
    return launch;
}

// The program's context of a turn over the analysed case: the installed
// runtime host and the run hub, with the settings and the run's launch of a
// verified DeepSeek key pointed at the fake model (started ahead, as the
// installed context starts its own launch).
void install(Bench& b) {
    auto options = agent_runtime::launcher_options();
    options.resource_dir = fs::path(QM_RUNTIME_EXE).parent_path().parent_path();
    agent_runtime::set_launcher_options(options);
    fs::create_directories(b.c.paths.credentials_dir);
    auto opened = credentials::open_credential_broker(b.c.paths);
    if (!opened) die(opened.error().text());
    auto broker = std::make_shared<credentials::CredentialBroker>(std::move(*opened));
    verify_provider(*broker, *b.c.database, b.c.space);
    auto sink = ls::event_hub_sink(&b.events);
    auto hub = std::make_shared<ls::WorkbenchRunHub>(ls::make_live_session_bridge(*b.c.database, sink), sink);
    b.context = run_contract::installed_assembly_context(*b.c.database, b.c.paths, hub, broker, nullptr);
    b.context->settings_document = [] {
        settings::V5Settings s;
        s.migrated.emplace();
        s.migrated->ai.pi_provider_id = "deepseek";
        s.migrated->ai.pi_model_id = "deepseek-chat";
        return std::expected<settings::V5Settings, std::string>(std::move(s));
    };
    b.context->build_run = [&b](const ls::PreparedLiveSession&) -> std::expected<ar::PiRunRequest, std::string> {
        ar::PiRunRequest run;
        run.credential.kind = ar::RunCredential::Kind::Inline;
        run.credential.provider_id = "deepseek";
        run.credential.inline_payload = ap::encode_pi_credential(ap::PiCredentialApiKey{kKey, {}});
        run.known_secrets = {kKey};
        run.launch = bench_launch(b);
        run.starter = b.starter;
        run.model = {"deepseek", "deepseek-chat", std::nullopt, std::nullopt};
        run.catalog_id = "bench";
        return run;
    };
    b.context->start_runtime_ahead = [&b] { return std::make_shared<ar::PrestartedRuntime>(b.starter, bench_launch(b)); };
    b.dispatchers = run_contract::turn_dispatchers(b.context);
}

// The moment the next request reached the fake model.
Clock::time_point next_receipt(Bench& b) {
    if (!b.fake.wait_for_requests(b.received + 1, kBound)) die("the fake model got no request");
    return b.fake.requests()[b.received++].received_at;
}

// Waits until the run has ended; the run must have completed.
void settle(Bench& b, const std::string& session) {
    const auto until = Clock::now() + kBound;
    std::string state;
    while (Clock::now() < until) {
        state = text_of(*b.c.database, "SELECT r.state FROM agent_runs r JOIN agent_run_epochs e ON e.run_id = r.id "
                                       "WHERE e.session_id = '" + session + "'");
        if (!state.empty() && state != "accepted" && state != "running") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (state != "completed") die("the run did not complete: " + state);
}

// One message in a new conversation of the case workspace: the ms from the
// send to the fake model's receipt of its request, and of them the ms
// before the run started its runtime.
struct MessageTimes {
    double total = 0, before_runtime = 0;
};
MessageTimes message_once(Bench& b) {
    auto conversation = workbench::create_user_conversation(b.c.database->pool(), b.c.space, b.workspace);
    if (!conversation) die(conversation.error());
    wm::WorkbenchMessageInput in;
    in.workspace_id = b.workspace;
    in.expected_workspace_revision =
        std::stoll(text_of(*b.c.database, "SELECT revision FROM workbench_workspaces WHERE id = '" + b.workspace + "'"));
    in.session_id = conversation->sessionId;
    in.expected_session_revision = std::stoll(
        text_of(*b.c.database, "SELECT revision FROM agent_sessions WHERE id = '" + conversation->sessionId + "'"));
    in.request_id = core::new_uuid_v4();
    in.content = "借款到期了吗？请结合全部材料说明理由。";
    b.fake.script(testing::FakeAnswer::say({"借款已到期。"}));
    const auto sent = Clock::now();
    auto out = wm::send_workbench_message(in, wm::workbench_message_payload_sha256(in), std::nullopt, *b.c.database,
                                          b.c.space, b.dispatchers->send);
    if (!out) die("the send failed: " + out.error());
    if (out->status != wm::WorkbenchMessageOutcome::Status::Accepted)
        die("the send was not accepted: " + wm::encode_message_outcome(*out).dump());
    const MessageTimes times{ms_between(sent, next_receipt(b)), ms_between(sent, b.starter->started_at())};
    settle(b, conversation->sessionId);
    return times;
}

// The writes the last run's loop made before its model request arrived.
struct Recorded {
    ar::RuntimeLaunch launch;
    std::vector<std::string> writes;
};
Recorded recorded_start(const Bench& b, Clock::time_point receipt) {
    Recorded r{b.starter->launch(), {}};
    for (const auto& w : b.starter->writes())
        if (w.at < receipt) r.writes.push_back(w.bytes);
    if (r.writes.empty()) die("the run wrote its runtime nothing");
    auto frame = core::parse_json(r.writes.front());
    if (!frame || !frame->is_object() || frame->value("type", "") != "start") die("the first line is not the start frame");
    return r;
}

// The runtime started alone and written the recorded lines; the ms from its
// start to the fake model's receipt of its request.
double runtime_once(Bench& b, const Recorded& r) {
    b.fake.script(testing::FakeAnswer::say({"借款已到期。"}));
    agent_host::LauncherRuntimeStarter starter{std::vector<std::string>{kKey}};
    const auto started = Clock::now();
    auto p = starter.start(r.launch);
    if (!p) die("cannot start the runtime: " + p.error());
    auto& process = **p;
    for (const auto& bytes : r.writes)
        if (!process.write(bytes) || !process.flush()) die("cannot write the runtime");
    const double ms = ms_between(started, next_receipt(b));
    // Its answer, then its end.
    for (;;) {
        auto line = process.read_line(Clock::now() + kBound, core::CancelToken::never());
        if (line.kind != ar::LineRead::Kind::Line) die("the runtime ended without settling");
        auto m = core::parse_json(line.line);
        const std::string type = m && m->is_object() ? m->value("type", "") : "";
        if (type == "error") die("the runtime failed: " + line.line.substr(0, 300));
        if (type == "settled_candidate") break;
    }
    process.close_stdin();
    if (!process.wait(Clock::now() + kBound)) {
        process.kill();
        (void)process.wait(Clock::now() + kBound);
    }
    return ms;
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const int materials = argc > 2 ? std::max(1, std::atoi(argv[2])) : 40;
    const fs::path top = qm::bench::make_temp_dir("folder");
    const fs::path folder = top / "王五诉赵六借款纠纷";
    qm::bench::generate_case_folder(folder, materials);
    qm::Bench b;
    b.c = qm::bench::analyse_case_folder(folder);
    b.workspace = qm::text_of(*b.c.database, "SELECT id FROM workbench_workspaces WHERE case_id = '" + b.c.case_id + "'");
    if (b.workspace.empty()) qm::bench::die("the import made no case workspace");
    std::printf("case of %d materials imported and analysed\n", materials);
    qm::install(b);

    // One warm-up round each; the warm-up message's run gives the lines.
    qm::message_once(b);
    const auto request = b.fake.requests().back();
    if (const char* dump = std::getenv("QM_TURN_START_DUMP"); dump && *dump) std::printf("%s\n", request.body.dump(2).c_str());
    const auto recorded = qm::recorded_start(b, request.received_at);
    std::size_t system_bytes = 0;
    for (const auto& m : request.body["messages"])
        if (m.value("role", "") == "system" && m["content"].is_string()) system_bytes = m["content"].get<std::string>().size();
    std::printf("the model request: %zu bytes of system prompt, %zu tools; %zu lines replayed (start frame %zu bytes)\n",
                system_bytes, request.body.contains("tools") ? request.body["tools"].size() : 0, recorded.writes.size(),
                recorded.writes.front().size());
    qm::runtime_once(b, recorded);
    std::vector<double> messages, before_runtime, runtimes;
    for (int i = 0; i < rounds; ++i) {
        const auto m = qm::message_once(b);
        messages.push_back(m.total);
        before_runtime.push_back(m.before_runtime);
        runtimes.push_back(qm::runtime_once(b, recorded));
    }
    const double message = qm::bench::median(messages), runtime = qm::bench::median(runtimes);
    std::printf("send_workbench_message to the model's receipt: %.1f ms (median of %d; %.1f ms of it before the "
                "runtime was started)\n",
                message, rounds, qm::bench::median(before_runtime));
    std::printf("runtime alone, start frame to the model's receipt: %.1f ms (median of %d)\n", runtime, rounds);
    std::printf("ratio %.2f (goal <= 1.3)\n", message / runtime);
    std::error_code ec;
    b.dispatchers.reset();
    b.context.reset();
    fs::remove_all(b.c.home, ec);
    fs::remove_all(top, ec);
    return 0;
}
