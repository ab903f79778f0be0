// A second process on the program's business database that runs one
// workbench turn through the live session bridge, for the kill test:
//   live_session_tool turn <data root> <runtime exe> <loopback dir>
//       serves the event stream on loopback (its address and token in
//       <loopback dir>/loopback-ipc.json), waits until someone follows it,
//       starts the turn against a fake model that streams one piece and
//       then stalls, prints "run=<id>", "session=<id>" and "streaming" once
//       the first delta went out, and then keeps the run going until killed.
//   live_session_tool send <data root> <runtime exe> <loopback dir>
//       the same, except that the turn is started by whoever calls the
//       command "workbench_send_message_v5" on that loopback address: it
//       prints "workspace=<id>", "session=<id>" and "ready" once the stream
//       is followed, then serves until killed.
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <thread>

#include "agent/agent_host/agent_host.h"
#include "models/agent_protocol/credential_frames.h"
#include "models/agent_protocol/provenance.h"
#include "models/agent_protocol/requests.h"
#include "models/agent_protocol/runtime_records.h"
#include "agent/agent_store/agent_store.h"
#include "agent/agent_store/runs.h"
#include "foundation/base/paths.h"
#include "foundation/base/variant.h"
#include "foundation/commands/command_table.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/credentials/credential_model.h"
#include "foundation/credentials/capability_activation.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "fakes/chat_completions_fake.h"
#include "runs/live_session/bridge.h"
#include "runs/live_session/events.h"
#include "runs/live_session/hub.h"
#include "runs/live_session/service.h"
#include "runs/live_session/prepare.h"
#include "runs/live_session/run_request.h"
#include "assembly/run_contract/dispatch.h"
#include "app/shell/loopback_ipc.h"
#include "runs/workbench_messages/workbench_messages.h"

namespace {

using namespace qm;
namespace ap = agent_protocol;
namespace ar = agent_run;
namespace cd = case_domain;
// Runs a workbench turn against a model that stalls in mid-answer, so that the process can be
// killed while the run is open. Both modes insert a workspace, conversation and session in one
// transaction, then report progress on stdout, flushed at once because another process waits for
// the lines. turn builds the run request by hand and starts it on its own hub. send hands the same
// parts to the message commands as services, and a request over loopback begins the turn. The
// locals of either function must stay alive during the run, so success ends in an endless loop.
constexpr const char* kKey = "sk-live-session-tool-0123456789";

// Returns the exit code, so that callers can report and leave in one statement.
int fail(const std::string& what) {
    std::fprintf(stderr, "live_session_tool: %s\n", what.c_str());
    return 1;
}

// The model gets no tools from this host: has_tool denies each name, and a call that is checked
// anyway gets an error text from validate_arguments.
class NoTools final : public ar::HostToolDispatcher {
public:
    bool has_tool(std::string_view) const override { return false; }
    std::optional<std::string> activity_label(std::string_view, const core::Json&) const override { return {}; }
    std::optional<std::string> validate_arguments(std::string_view, const core::Json&) const override {
        return std::string("no tools");
    }
    ar::HostToolCallOutcome dispatch(const core::CancelToken&, std::string_view, std::string_view,
                                     const core::Json&) override {
        return {};
    }
};

// The order of the waits carries the meaning of "streaming": a follower is connected before the
// run starts, and the line is printed only after a delta has passed through the event hub.
int turn(const char* root_arg, const char* exe, const char* loopback_dir) {
    const std::filesystem::path root(root_arg);
    auto pool = db::open_business_pool(db::business_connect_options(root / "v5" / "quillmark.db"));
    if (!pool) return fail(pool.error().text());
    auto space = db::resolve_host_data_space(pool->pool());
    if (!space) return fail(space.error());
    auto principal = db::resolve_host_principal(pool->pool(), *space);
    if (!principal) return fail(principal.error());

    // Fresh ids on each start, so repeated use of one data root does not collide with earlier
    // rows.
    const std::string skills = "skills-" + core::new_uuid_v4(), workspace = "ws-" + core::new_uuid_v4(),
                      conversation = "conv-" + core::new_uuid_v4(), session = core::new_uuid_v4(),
                      now = core::now_rfc3339();
    {
        auto txn = db::begin_immediate_transaction(*pool);
        if (!txn) return fail(txn.error().text());
        auto& c = txn->conn();
        // All six statements have run, in the order written, before the loop looks at the first
        // result. The order puts each row after those it refers to, and the snapshot is sealed
        // only once it exists. A failure returns before the commit.
        for (auto r : {c.execute("INSERT INTO skill_set_snapshots (id, data_space_id, entry_count, content_digest, "
                                 "created_at) VALUES (?1, ?2, 0, ?3, ?4)",
                                 skills, *space, std::string(agent_store::kEmptySkillSetDigest), now),
                       c.execute("UPDATE skill_set_snapshots SET sealed_at = ?1 WHERE id = ?2", now, skills),
                       c.execute("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, title, created_at, "
                                 "updated_at) VALUES (?1, ?2, 'standalone', '起草台', ?3, ?3)",
                                 workspace, *space, now),
                       c.execute("INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, "
                                 "created_at, updated_at) VALUES (?1, ?2, ?3, '对话', ?4, ?4)",
                                 conversation, *space, workspace, now),
                       c.execute("INSERT INTO agent_sessions (id, data_space_id, conversation_id, created_at, "
                                 "updated_at) VALUES (?1, ?2, ?3, ?4, ?4)",
                                 session, *space, conversation, now),
                       c.execute("INSERT INTO workbench_conversation_sessions (conversation_id, session_id, "
                                 "attach_order, attached_at) VALUES (?1, ?2, 1, ?3)",
                                 conversation, session, now)})
            if (!r) return fail(r.error().text());
        if (auto e = txn->commit(); !e) return fail(e.error().text());
    }

    // The event stream a page would follow.
    commands::CommandTable table;
    // Table and state stay empty: this mode needs the server for its event stream only and
    // registers no commands.
    commands::ManagedState state;
    shell::LoopbackIpcOptions options;
    options.table = &table;
    options.state = &state;
    options.runtime_dir = loopback_dir;
    auto server = shell::start_loopback_ipc(options);
    if (!server) return fail(server.error());
    std::printf("listening\n");
    std::fflush(stdout);
    // Up to 600 waits of 50 ms, 30 seconds in all. This has to come before the tool's own
    // subscribe below, which would raise the listener count and make the tool take itself for the
    // follower.
    for (int i = 0; i < 600 && commands::event_hub().listener_count() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (commands::event_hub().listener_count() == 0) return fail("nobody follows the event stream");

    qm::testing::FakeChatCompletions fake;
    // The first piece is the delta that gets reported; the second lies behind the stall of 600,000
    // ms, ten minutes, and should not arrive before the kill.
    auto answer = qm::testing::FakeAnswer::say({"正在梳理证据", "不应到达"});
    answer.stall_after = 1;
    answer.stall_for = std::chrono::milliseconds(600'000);
    fake.script(answer);

    // The release file is looked for beside the runtime executable. Its parsed provenance goes
    // into the request and its version into the envelope, so both describe the binary that is
    // launched.
    std::ifstream in(std::filesystem::path(exe).parent_path() / "runtime-release.json");
    std::stringstream ss;
    ss << in.rdbuf();
    auto provenance = ap::parse_exact_runtime_provenance(ss.str());
    if (!provenance) return fail(provenance.error().text());

    const std::string run_id = core::new_uuid_v4(), snapshot = "cap-" + core::new_uuid_v4();
    agent_store::AgentRunEnvelope e;
    e.run_id = run_id;
    e.principal_id = *principal;
    // Scope, assistant and invocation name the rows committed above; the session id ties the run
    // to the same conversation.
    e.scope.value = cd::WorkspaceScope{cd::StandaloneWorkspaceScope{*space, workspace}};
    e.assistant.value = cd::StandaloneAssistant{*space, workspace};
    e.invocation.value = cd::InteractiveInvocation{conversation};
    e.session_id = session;
    e.runtime.value = cd::PiRuntime{provenance->runtime_version, "deepseek", "deepseek-chat", ""};
    e.skill_set_snapshot_id = skills;
    e.context_provider_id = "workbench";
    // Must be the id that build_capability_snapshot receives below, just as provider and model
    // agree in the envelope, the snapshot and the run.
    e.capability_snapshot_id = snapshot;
    e.permission_profile_id = "default";

    live_session::LiveRunRequest r;
    r.data_space_id = *space;
    agent_store::ModelCapabilitySnapshot m;
    m.provider_id = "deepseek";
    m.model_id = "deepseek-chat";
    m.supports_tools = true;
    m.context_window_tokens = 64000;
    auto cap = agent_store::build_capability_snapshot(snapshot, *space, {"case.read"}, m);
    if (!cap) return fail(cap.error().text());
    r.capability = *cap;
    r.runtime_provenance = *provenance;
    // Digests of fixed words: this tool has no real workspace contents or sources to fingerprint.
    r.workspace_fingerprint = core::sha256_hex("workspace");
    r.source_fingerprint = core::sha256_hex("sources");
    r.user_message = "请梳理本案证据";
    auto& run = r.run;
    // The key travels inside the request, so this mode needs no credential store.
    run.credential.kind = ar::RunCredential::Kind::Inline;
    run.credential.provider_id = "deepseek";
    run.credential.inline_payload = ap::encode_pi_credential(ap::PiCredentialApiKey{kKey, {}});
    run.known_secrets = {kKey};
    run.launch.program = exe;
    // The base URL sends the runtime to the fake instead of the real service. The idle limit of
    // 600,000 ms is as long as the fake's stall; a shorter one could end the stream before the
    // process is killed.
    run.launch.env = {{"QUILLMARK_RUNTIME_DEEPSEEK_BASE_URL", fake.base_url()},
                      {"QUILLMARK_RUNTIME_STREAM_IDLE_MS", "600000"},
                      {"QUILLMARK_RUNTIME_HEARTBEAT_MS", "60000"}};
    run.starter = std::make_shared<agent_host::LauncherRuntimeStarter>(std::vector<std::string>{kKey});
    run.system_prompt = "你是律师助手";
    // Empty like the skill set snapshot the envelope names, which was stored with an entry count
    // of 0.
    run.skills = std::vector<ap::PiFrozenSkill>{};
    run.model = {"deepseek", "deepseek-chat", std::nullopt, std::nullopt};
    run.catalog_id = "test";
    run.dispatcher = std::make_shared<NoTools>();

    std::mutex mu;
    std::condition_variable cv;
    bool streaming = false;
    // Subscribed before the run starts, so the first delta cannot slip past. The flag is set under
    // the mutex because the handler may run on another thread than the wait below. Other events
    // and other kinds of workbench-event are ignored.
    auto id = commands::event_hub().subscribe([&](const std::string& name, const core::Json& payload) {
        if (name != "workbench-event" || payload.value("kind", "") != "assistant-delta") return;
        std::lock_guard g(mu);
        streaming = true;
        cv.notify_all();
    });
    auto sink = live_session::event_hub_sink();
    // Bridge and hub publish through the same sink, which feeds the event hub that the handler
    // above listens to.
    live_session::WorkbenchRunHub hub(live_session::make_live_session_bridge(*pool, sink), sink);
    auto started = live_session::start_host_session_request(hub, e, std::move(r));
    if (!started) return fail(started.error().text());
    {
        std::unique_lock lk(mu);
        // The predicate also covers a delta that came before this wait began; 60 seconds without
        // one ends the tool.
        if (!cv.wait_for(lk, std::chrono::seconds(60), [&] { return streaming; })) return fail("no delta");
    }
    commands::event_hub().unsubscribe(id);
    // A reader that sees "streaming" already has both ids. The loop after this keeps the hub, the
    // fake and the server alive; returning would destroy them, and the run would not last until
    // the kill.
    std::printf("run=%s\nsession=%s\nstreaming\n", run_id.c_str(), session.c_str());
    std::fflush(stdout);
    while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// The installed runtime as the program would find it beside itself.
class ToolHost final : public live_session::PreparationHost {
public:
    // Answers from the release data and fixed values, without asking the runtime: one provider
    // with one model, whose names match those in select_model and in the settings that send
    // supplies.
    ToolHost(std::filesystem::path exe, ap::ExactRuntimeProvenance p) : exe_(std::move(exe)) {
        located_ = {p.runtime_version, p.pi_sdk_version, p.protocol_version, p.projection_schema_version, p};
        ap::PiModelSummary chat;
        chat.id = "deepseek-chat";
        chat.context_window = 64000;
        chat.input = {"text"};
        catalog_ = {ap::PiProviderSummary{"deepseek", "DeepSeek", {"api_key"}, {chat}}};
    }
    std::optional<std::filesystem::path> runtime_executable() override { return exe_; }
    std::expected<void, agent_runtime::PiHealthError> probe_health(const std::filesystem::path&) override { return {}; }
    std::expected<live_session::LocatedRuntime, std::string> locate_runtime() override { return located_; }
    std::expected<agent_runtime::Catalog, std::string> fetch_catalog() override { return catalog_; }
    // Picks the same model whatever the settings and catalog say. They have to name it too,
    // because the stored activation is bound to provider and model.
    std::expected<agent_runtime::PiModelSelection, std::string> select_model(const settings::Settings&,
                                                                             const agent_runtime::Catalog&,
                                                                             std::string_view) override {
        return agent_runtime::PiModelSelection{"deepseek", "deepseek-chat", std::nullopt};
    }

private:
    std::filesystem::path exe_;
    live_session::LocatedRuntime located_;
    agent_runtime::Catalog catalog_;
};

// Wires the services before the server starts, unlike turn: here a request may start a run as soon
// as the address is known. No run id is printed, since no run exists until the command is called.
int send(const char* root_arg, const char* exe, const char* loopback_dir) {
    const std::filesystem::path root(root_arg);
    auto pool = db::open_business_pool(db::business_connect_options(root / "v5" / "quillmark.db"));
    if (!pool) return fail(pool.error().text());
    auto space = db::resolve_host_data_space(pool->pool());
    if (!space) return fail(space.error());
    const std::string workspace = core::new_uuid_v4(), conversation = "conv-" + core::new_uuid_v4(),
                      session = core::new_uuid_v4(), now = core::now_rfc3339();
    {
        auto txn = db::begin_immediate_transaction(*pool);
        if (!txn) return fail(txn.error().text());
        auto& c = txn->conn();
        for (auto r : {c.execute("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, title, created_at, "
                                 "updated_at) VALUES (?1, ?2, 'standalone', '起草台', ?3, ?3)",
                                 workspace, *space, now),
                       c.execute("INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, "
                                 "created_at, updated_at) VALUES (?1, ?2, ?3, '对话', ?4, ?4)",
                                 conversation, *space, workspace, now),
                       c.execute("INSERT INTO agent_sessions (id, data_space_id, conversation_id, created_at, "
                                 "updated_at) VALUES (?1, ?2, ?3, ?4, ?4)",
                                 session, *space, conversation, now),
                       c.execute("INSERT INTO workbench_conversation_sessions (conversation_id, session_id, "
                                 "attach_order, attached_at) VALUES (?1, ?2, 1, ?3)",
                                 conversation, session, now)})
            if (!r) return fail(r.error().text());
        if (auto e = txn->commit(); !e) return fail(e.error().text());
    }

    std::ifstream in(std::filesystem::path(exe).parent_path() / "runtime-release.json");
    std::stringstream ss;
    ss << in.rdbuf();
    auto provenance = ap::parse_exact_runtime_provenance(ss.str());
    if (!provenance) return fail(provenance.error().text());

    qm::testing::FakeChatCompletions fake;
    auto answer = qm::testing::FakeAnswer::say({"正在梳理证据", "不应到达"});
    answer.stall_after = 1;
    answer.stall_for = std::chrono::milliseconds(600'000);
    fake.script(answer);

    commands::CommandTable table;
    workbench_messages::register_workbench_messages_commands(table);
    commands::ManagedState state;
    auto sink = live_session::event_hub_sink();
    // One hub for both users: the state holds it for the commands, and the assembly context below
    // gets the same object for its turns.
    auto hub = std::make_shared<live_session::WorkbenchRunHub>(live_session::make_live_session_bridge(*pool, sink), sink);
    state.manage(std::make_shared<db::V5Database>(*pool));
    state.manage(hub);
    auto service = std::make_shared<run_contract::AssemblyContext>(
        *pool, base::build_v5_paths(root, base::AppVariant::Stable), hub, std::make_shared<ToolHost>(exe, *provenance));
    // Called when a turn is assembled, not here. It captures by reference, so fake and exe must
    // still exist then, which holds because send does not return while it serves. The prepared
    // session is ignored: each turn gets the same model, key and empty skill list.
    service->build_run = [&](const live_session::PreparedLiveSession&) -> std::expected<ar::PiRunRequest, std::string> {
        ar::PiRunRequest run;
        run.credential.kind = ar::RunCredential::Kind::Inline;
        run.credential.provider_id = "deepseek";
        run.credential.inline_payload = ap::encode_pi_credential(ap::PiCredentialApiKey{kKey, {}});
        run.known_secrets = {kKey};
        run.launch.program = exe;
        run.launch.env = {{"QUILLMARK_RUNTIME_DEEPSEEK_BASE_URL", fake.base_url()},
                          {"QUILLMARK_RUNTIME_STREAM_IDLE_MS", "600000"},
                          {"QUILLMARK_RUNTIME_HEARTBEAT_MS", "60000"}};
        run.starter = std::make_shared<agent_host::LauncherRuntimeStarter>(std::vector<std::string>{kKey});
        run.skills = std::vector<ap::PiFrozenSkill>{};
        run.model = {"deepseek", "deepseek-chat", std::nullopt, std::nullopt};
        run.catalog_id = "test";
        run.dispatcher = std::make_shared<NoTools>();
        return run;
    };
    // The turn runs on a verified provider: a valid key in a credential
    // store of the tool's own, and the activation its verification records.
    {
        // A directory under the loopback folder, apart from the data root, so the test key does
        // not enter the credential store that belongs to the database's own home.
        const auto cred_root = std::filesystem::path(loopback_dir) / "provider" /
                               std::string(base::app_variant_data_folder_name(base::AppVariant::Stable)) / "data";
        const auto cred_paths = base::build_v5_paths(cred_root, base::AppVariant::Stable);
        std::filesystem::create_directories(cred_paths.credentials_dir);
        auto opened = credentials::open_credential_broker(cred_paths);
        if (!opened) return fail(opened.error().text());
        service->broker = std::make_shared<credentials::CredentialBroker>(std::move(*opened));
        auto key = credentials::runtime_provider_key("deepseek");
        if (!key) return fail(key.error());
        credentials::BrokerSaveRequest r;
        r.owner_scope = key->owner_scope;
        r.provider_or_connector_id = key->storage_id;
        const std::string secret = kKey;
        r.secret = credentials::SecretBytes(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
        // Comes before the activation, which needs the handle and revision that this save returns.
        auto saved = service->broker->save_new_verified_credential(std::move(r));
        if (!saved) return fail(saved.error().text());
        // The fingerprint covers provider, model, handle and revision together, so a change to the
        // model name here, in the settings below or in ToolHost has to be made in all three.
        const auto a = credentials::CapabilityActivation::verified(
            *space,
            credentials::capability_config_fingerprint(credentials::CapabilityKind::pi, "deepseek",
                                                       std::string("deepseek-chat"), std::nullopt,
                                                       credentials::CredentialBinding{saved->handle, saved->revision}),
            credentials::VerificationMethod::real_minimal, "pi-minimal-" + core::new_uuid_v4(),
            core::parse_rfc3339(now).value());
        if (auto written = credentials::save_capability_activation(*pool, a); !written)
            return fail(credentials::capability_activation_error_text(written.error()));
        // Supplies the choice of provider and model from memory instead of a settings file; both
        // names must match the fingerprint above.
        service->settings_document = [] {
            settings::V5Settings s;
            s.migrated.emplace();
            s.migrated->ai.pi_provider_id = "deepseek";
            s.migrated->ai.pi_model_id = "deepseek-chat";
            return std::expected<settings::V5Settings, std::string>(std::move(s));
        };
    }
    // Comes after broker and settings_document are set and before the server starts, so the first
    // message finds a complete service.
    state.manage(run_contract::turn_dispatchers(service));

    shell::LoopbackIpcOptions options;
    options.table = &table;
    options.state = &state;
    options.runtime_dir = loopback_dir;
    auto server = shell::start_loopback_ipc(options);
    if (!server) return fail(server.error());
    std::printf("listening\n");
    std::fflush(stdout);
    // The same 30 seconds as in turn. This function makes no subscription of its own that could be
    // counted.
    for (int i = 0; i < 600 && commands::event_hub().listener_count() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (commands::event_hub().listener_count() == 0) return fail("nobody follows the event stream");
    // The caller needs these ids to address its message, and "ready" tells it that a follower is
    // there for the events of that message.
    std::printf("workspace=%s\nsession=%s\nready\n", workspace.c_str(), session.c_str());
    std::fflush(stdout);
    while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

// Both modes return only on failure, with 1, so the exit code 2 is left for wrong usage.
int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "turn") == 0) return turn(argv[2], argv[3], argv[4]);
    if (argc == 5 && std::strcmp(argv[1], "send") == 0) return send(argv[2], argv[3], argv[4]);
    std::fprintf(stderr, "usage: live_session_tool turn|send <root> <runtime exe> <loopback dir>\n");
    return 2;
}
