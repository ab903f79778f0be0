// The run contract of a turn on our runtime process and the fake model: a
// case turn reaches the model with its prompt, tools and frozen skills and
// runs to its end; every refusal is its own sentence; a quoted selection is
// echoed once.
#include <gtest/gtest.h>

#include <atomic>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "agent/agent_host/case_run_test_support.h"
#include "models/agent_protocol/credential_frames.h"
#include "agent/agent_tools/card_receipts.h"
#include "projects/analysis_worker/recognised_case_test_support.h"
#include "foundation/base/diagnostic_log.h"
#include "case/case_domain/case_files.h"
#include "foundation/commands/command_table.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "casework/criminal_stages/bootstrap.h"
#include "desks/diligence_desk/diligence_desk.h"
#include "enforcement/execution_report/execution_desk.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/credentials/credential_model.h"
#include "foundation/credentials/credential_slots.h"
#include "foundation/credentials/credential_test_support.h"
#include "foundation/credentials/capability_activation.h"
#include "foundation/credentials/capability_activation_test_support.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"
#include "tools/connector_road/assembly.h"
#include "fakes/chat_completions_fake.h"
#include "fakes/fake_web_research.h"
#include "fakes/fake_yuandian.h"
#include "law/law_db/location.h"
#include "runs/live_session/bridge.h"
#include "runs/live_session/events.h"
#include "casework/pleadings_fill/case_sources.h"
#include "casework/pleadings_fill/element_save.h"
#include "assembly/run_contract/assembly.h"
#include "assembly/run_contract/assembly_slots.h"
#include "assembly/run_contract/dispatch.h"
#include "assembly/run_contract/prompt_layers.h"
#include "assembly/run_contract/run_contract_test_support.h"
#include "assembly/run_contract/workbench_resume.h"
#include "assembly/run_contract/workbench_tool_lists.h"
#include "agent/run_control/run_control.h"
#include "fs_test_support.h"
#include "assembly/run_contract/runtime_host_test_support.h"
#include "foundation/settings/settings_commands.h"
#include "workspace/workbench/ai_workspaces.h"
#include "workspace/workbench/skill_assistant_session.h"
#include "runs/workbench_messages/provider_gate.h"
#include "runs/workbench_messages/quick_actions.h"
#include "runs/workbench_messages/workbench_messages.h"
#include "workspace/workspace_attachments/derived_text.h"

namespace qm::run_contract {
namespace {

namespace ar = agent_run;
namespace ap = agent_protocol;
namespace ls = live_session;
namespace wm = workbench_messages;
using ::qm::testing::FakeAnswer;
using ::qm::testing::FakeChatCompletions;

constexpr const char* kKey = "sk-run-contract-secret-0123456789";

// The installed runtime with DeepSeek's chat model; unhealthy on request.
class TestHost final : public testing::RuntimeHost {
public:
    TestHost() : RuntimeHost({"deepseek", "DeepSeek", "deepseek-chat", false}) {}
};

// A litigation case with its workspace, conversation and session, on a
// database and folders of its own, and a verified provider.
class RunContract : public ::testing::Test {
protected:
    commands::EventHub events;
    db::testing::TempDir dir, cred_home;
    std::optional<db::V5Database> database;
    FakeChatCompletions fake;
    std::shared_ptr<agent_host::testing::LineKeepingStarter> starter =
        std::make_shared<agent_host::testing::LineKeepingStarter>(std::vector<std::string>{kKey});
    std::shared_ptr<TestHost> host = std::make_shared<TestHost>();
    std::shared_ptr<AssemblyContext> context;
    std::mutex captured_mu;
    std::vector<MemoryCaptureTurn> captured;
    std::string space, principal, case_id, workspace, conversation, session;
    const std::string t = "'2026-03-01T08:00:00+00:00'";

    void exec(const std::string& sql) { db::testing::exec_on(*database, sql); }
    std::string scalar(const std::string& sql) {
        auto conn = database->acquire();
        auto st = conn->get().prepare_uncached(sql);
        EXPECT_TRUE(st) << (st ? "" : st.error().text());
        if (!st) return "";
        auto row = st->step();
        if (!row || !*row) return "<none>";
        return st->column_is_null(0) ? "NULL" : st->column_text(0);
    }

    void SetUp() override {
        const auto paths = db::testing::fresh_layout(dir);
        auto opened = db::testing::copy_business_database(paths);
        ASSERT_TRUE(opened);
        database.emplace(std::move(*opened));
        space = scalar("SELECT d.id FROM data_spaces d JOIN execution_principals p ON p.data_space_id = d.id "
                       "ORDER BY p.created_at, p.id LIMIT 1");
        if (space == "<none>") {
            space = core::new_uuid_v4();
            exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', " + t + ");" +
                 "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
                 core::new_uuid_v4() + "', '" + space + "', 'local_user', '" + core::new_uuid_v4() + "', " + t + ")");
        }
        principal = scalar("SELECT id FROM execution_principals WHERE data_space_id = '" + space +
                           "' ORDER BY created_at, id LIMIT 1");
        case_id = "case-" + core::new_uuid_v4();
        workspace = core::new_uuid_v4();
        conversation = "conv-" + core::new_uuid_v4();
        session = core::new_uuid_v4();
        {
            auto txn = db::begin_immediate_transaction(*database);
            ASSERT_TRUE(txn);
            auto created = case_domain::create_case_file(txn->conn(), case_id, space, principal, "借款纠纷",
                                                         case_domain::CaseClassification::civil_commercial);
            ASSERT_TRUE(created) << created.error().text();
            ASSERT_TRUE(txn->commit());
        }
        exec("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, revision, created_at, "
             "updated_at) VALUES ('" + workspace + "', '" + space + "', 'case', '" + case_id + "', '案件台', 1, " + t +
             ", " + t + ");" +
             "INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, created_at, updated_at) "
             "VALUES ('" + conversation + "', '" + space + "', '" + workspace + "', '新对话', " + t + ", " + t + ");" +
             "INSERT INTO agent_sessions (id, data_space_id, conversation_id, created_at, updated_at) VALUES ('" +
             session + "', '" + space + "', '" + conversation + "', " + t + ", " + t + ");" +
             "INSERT INTO workbench_conversation_sessions (conversation_id, session_id, attach_order, attached_at) "
             "VALUES ('" + conversation + "', '" + session + "', 1, " + t + ")");

        auto sink = ls::event_hub_sink(&events);
        auto hub = std::make_shared<ls::WorkbenchRunHub>(ls::make_live_session_bridge(*database, sink), sink);
        context = std::make_shared<AssemblyContext>(*database, paths, hub, host);
        // The desks as the program registers them, the execution pages
        // without a workspace of their own.
        execution_report::register_execution_desk(context->desks, {});
        diligence_desk::register_diligence_desk(context->desks);
        // The run as the launcher would give it, without skills of its own:
        // the contract alone decides what the start frame carries.
        context->build_run = [this](const ls::PreparedLiveSession&) -> std::expected<ar::PiRunRequest, std::string> {
            ar::PiRunRequest run;
            run.credential.kind = ar::RunCredential::Kind::Inline;
            run.credential.provider_id = "deepseek";
            run.credential.inline_payload = ap::encode_pi_credential(ap::PiCredentialApiKey{kKey, {}});
            run.known_secrets = {kKey};
            run.launch = run_launch();
            run.starter = starter;
            run.model = {"deepseek", "deepseek-chat", std::nullopt, std::nullopt};
            run.catalog_id = "test";
            return run;
        };
        context->settings_document = [] {
            settings::V5Settings s;
            s.migrated.emplace();
            s.migrated->ai.pi_provider_id = "deepseek";
            s.migrated->ai.pi_model_id = "deepseek-chat";
            return std::expected<settings::V5Settings, std::string>(std::move(s));
        };
        context->capture_memory = [this](MemoryCaptureTurn turn) {
            std::lock_guard g(captured_mu);
            captured.push_back(std::move(turn));
        };
        const auto cred_paths = db::testing::fresh_layout(cred_home);
        std::filesystem::create_directories(cred_paths.credentials_dir);
        auto broker = credentials::open_credential_broker(cred_paths);
        ASSERT_TRUE(broker) << broker.error().text();
        context->broker = std::make_shared<credentials::CredentialBroker>(std::move(*broker));
        verify_provider();
    }

    // The runtime of the runs, pointed at the fake model.
    ar::RuntimeLaunch run_launch() const {
        ar::RuntimeLaunch launch;
        launch.program = QM_RUNTIME_EXE;
        launch.env = {{"QUILLMARK_RUNTIME_DEEPSEEK_BASE_URL", fake.base_url()},
                      {"QUILLMARK_RUNTIME_RETRY_DELAY_MS", "10"},
                      {"QUILLMARK_RUNTIME_STREAM_IDLE_MS", "60000"},
                      {"QUILLMARK_RUNTIME_HEARTBEAT_MS", "60000"}};
        return launch;
    }

    void verify_provider() {
        auto key = credentials::runtime_provider_key("deepseek");
        ASSERT_TRUE(key);
        credentials::BrokerSaveRequest r;
        r.owner_scope = key->owner_scope;
        r.provider_or_connector_id = key->storage_id;
        r.secret = credentials::testing::secret_of(kKey);
        auto saved = context->broker->save_new_verified_credential(std::move(r));
        ASSERT_TRUE(saved) << saved.error().text();
        credentials::testing::store_activation(
            *database, credentials::testing::verified_activation(space, credentials::CapabilityKind::pi, "deepseek",
                                                                 "deepseek-chat", std::nullopt, *saved));
    }

    // The turn as the admission would hand it over now.
    wm::WorkbenchTurnRequest admitted(std::string content) {
        wm::WorkbenchTurnRequest turn;
        turn.data_space_id = space;
        turn.principal_id = principal;
        turn.request_id = core::new_uuid_v4();
        turn.workspace_id = workspace;
        turn.conversation_id = conversation;
        turn.session_id = session;
        turn.scope_kind = "case";
        turn.workspace_purpose = "user";
        turn.workspace_revision = std::stoll(scalar("SELECT revision FROM workbench_workspaces WHERE id = '" + workspace + "'"));
        turn.session_revision = std::stoll(scalar("SELECT revision FROM agent_sessions WHERE id = '" + session + "'"));
        turn.case_id = case_id;
        turn.content = std::move(content);
        turn.scenario = wm::kScenarioLitigation;
        return turn;
    }

    // The runs' connector road over this database and broker.
    void install_road(connector_road::ConnectorRoadHostOptions road = {}) {
        road.database = *database;
        road.broker = context->broker;
        auto made = connector_road::make_connector_road_host(std::move(road));
        ASSERT_TRUE(made) << made.error().message;
        context->road = *made;
    }

    // The same turn sent from a standalone workspace: no case, no scenario.
    wm::WorkbenchTurnRequest admitted_standalone(std::string content) {
        auto turn = admitted(std::move(content));
        turn.scope_kind = "standalone";
        turn.case_id.reset();
        turn.scenario.reset();
        return turn;
    }

    // A new conversation of the workspace with its session, which the
    // turns admitted from now on run in.
    void open_conversation() {
        conversation = "conv-" + core::new_uuid_v4();
        session = core::new_uuid_v4();
        exec("INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, created_at, updated_at) "
             "VALUES ('" + conversation + "', '" + space + "', '" + workspace + "', '新对话', " + t + ", " + t + ");" +
             "INSERT INTO agent_sessions (id, data_space_id, conversation_id, created_at, updated_at) VALUES ('" +
             session + "', '" + space + "', '" + conversation + "', " + t + ", " + t + ");" +
             "INSERT INTO workbench_conversation_sessions (conversation_id, session_id, attach_order, attached_at) "
             "VALUES ('" + conversation + "', '" + session + "', 1, " + t + ")");
    }

    // A live document of the workspace; its id.
    std::string add_document(const std::string& title, const std::string& body) {
        const std::string id = core::new_uuid_v4();
        db::testing::exec_unguarded(*database, "workbench_documents",
                                    "INSERT INTO workbench_documents (id, data_space_id, workspace_id, title, "
                                    "current_version, current_body, revision, created_at, updated_at) VALUES ('" +
                                        id + "', '" + space + "', '" + workspace + "', '" + title + "', 1, '" + body +
                                        "', 1, " + t + ", " + t + ")");
        return id;
    }

    // Waits (bounded only so a broken run cannot hang the suite) until the
    // run has left "accepted" and "running".
    std::string settled_state(const std::string& run_id) {
        for (int i = 0; i < 1200; ++i) {
            const std::string s = scalar("SELECT state FROM agent_runs WHERE id = '" + run_id + "'");
            if (s != "running" && s != "accepted" && s != "<none>") return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "unsettled";
    }

    // Scripts a model answer that says `first` and then stalls, so that the
    // run stays live until the test pauses it.
    void script_stalling_answer(const std::string& first) {
        auto stalling = FakeAnswer::say({first, "不应到达"});
        stalling.stall_after = 1;
        stalling.stall_for = std::chrono::milliseconds(30'000);
        fake.script(stalling);
    }

    // Pauses `run_id` once its first model request has arrived.
    void pause_after_first_request(const std::string& run_id) {
        // Bounded only so that a broken run cannot hang the suite.
        for (int i = 0; i < 1200 && fake.requests().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(fake.requests().size(), 1u);
        ASSERT_TRUE(context->hub->pause(run_id));
        ASSERT_EQ(settled_state(run_id), "paused");
    }

    // A skill of the data space with one installed revision whose folder
    // holds `body` as SKILL.md; its revision id.
    std::string install_skill(const std::string& name, const std::string& body) {
        const std::string skill = core::new_uuid_v4(), revision = core::new_uuid_v4();
        const auto folder = context->paths.skill_revisions_dir / revision;
        std::filesystem::create_directories(folder);
        {
            std::ofstream out(folder / "SKILL.md", std::ios::binary);
            out << body;
        }
        const std::string digest = core::sha256_hex(body);
        const std::string inventory = R"([{"relative_path":"SKILL.md","byte_size":)" + std::to_string(body.size()) +
                                      R"(,"sha256":")" + digest + R"(","executable":false}])";
        exec("INSERT INTO skills (id, data_space_id, name, source_kind, removable, current_revision_id, "
             "lifecycle_state, enabled, created_at, updated_at) VALUES ('" + skill + "', '" + space + "', '" + name +
             "', 'local_import', 1, '" + revision + "', 'installed', 1, " + t + ", " + t + ");"
             "INSERT INTO skill_revisions (id, skill_id, data_space_id, source_kind, immutable_revision, version, "
             "content_kind, content_sha256, file_inventory_json, content_root, installed_at) VALUES ('" + revision +
             "', '" + skill + "', '" + space + "', 'local_import', 'r1', '1.0.0', 'instruction', '" + digest + "', '" +
             inventory + "', '" + revision + "', " + t + ")");
        skills.push_back({skill, revision, digest});
        return revision;
    }
    struct Installed {
        std::string skill, revision, digest;
    };
    std::vector<Installed> skills;
    // A sealed snapshot of the installed skills, in install order; its id.
    std::string seal_skills() {
        const std::string id = core::new_uuid_v4();
        std::string hashed;
        for (std::size_t i = 0; i < skills.size(); ++i)
            hashed += std::to_string(i + 1) + std::string(1, '\0') + skills[i].skill + std::string(1, '\0') +
                      skills[i].revision + std::string(1, '\0') + skills[i].digest + "\n";
        exec("INSERT INTO skill_set_snapshots (id, data_space_id, entry_count, content_digest, created_at) VALUES ('" +
             id + "', '" + space + "', " + std::to_string(skills.size()) + ", '" + core::sha256_hex(hashed) + "', " + t +
             ")");
        for (std::size_t i = 0; i < skills.size(); ++i)
            exec("INSERT INTO skill_set_snapshot_entries (snapshot_id, data_space_id, position, skill_id, revision_id, "
                 "content_kind, content_sha256) VALUES ('" + id + "', '" + space + "', " + std::to_string(i + 1) + ", '" +
                 skills[i].skill + "', '" + skills[i].revision + "', 'instruction', '" + skills[i].digest + "')");
        exec("UPDATE skill_set_snapshots SET sealed_at = " + t + " WHERE id = '" + id + "'");
        return id;
    }

    // The settings of the fixture with a knowledge base at `kb`.
    static std::function<std::expected<settings::V5Settings, std::string>()> settings_with_kb(std::filesystem::path kb) {
        return [kb] {
            settings::V5Settings s;
            s.migrated.emplace();
            s.migrated->ai.pi_provider_id = "deepseek";
            s.migrated->ai.pi_model_id = "deepseek-chat";
            s.migrated->knowledge.local_kb_root = kb.string();
            return std::expected<settings::V5Settings, std::string>(std::move(s));
        };
    }
    // A new standalone AI workspace of `kind` with a conversation open in it.
    void open_standalone(ai_workspace::AiWorkspaceKind kind, const std::string& name) {
        auto created = workbench::create_ai_workspace(database->pool(), kind, name, std::nullopt);
        ASSERT_TRUE(created) << created.error();
        workspace = created->workspaceId;
        open_conversation();
    }
    // The audit events of one connector invocation, in order.
    std::string audit_events_of(const std::string& invocation_id) {
        return scalar("SELECT group_concat(event_type, ',') FROM (SELECT event_type FROM connector_audit_events "
                      "WHERE connector_invocation_id = '" + invocation_id + "' ORDER BY rowid)");
    }

    // The run of the session's latest epoch.
    std::string latest_run() {
        return scalar("SELECT run_id FROM agent_run_epochs WHERE session_id = '" + session +
                      "' ORDER BY run_epoch DESC LIMIT 1");
    }

    // The lawyer's resume of the fixture's paused run through the program's
    // control operation: the resumed run's id once the control accepted it,
    // else what it answered.
    std::expected<std::string, std::string> resume_through_control(const std::string& paused) {
        run_control::ApplicationContext app{
            [&](const run_control::ResumeControlBasis& b) { return resume_paused_workbench_run(*context, b); }};
        run_control::WorkbenchControlInput c;
        c.workspace_id = workspace;
        c.expected_workspace_revision =
            std::stoll(scalar("SELECT revision FROM workbench_workspaces WHERE id = '" + workspace + "'"));
        c.session_id = session;
        c.run_id = paused;
        c.run_epoch = 1;
        c.request_id = core::new_uuid_v4();
        c.task_id = scalar("SELECT id FROM agent_tasks WHERE data_space_id = '" + space + "'");
        c.action = run_control::WorkbenchControlAction::resume;
        auto resumed = run_control::run_workbench_control(c, *database, space, *context->hub, &app);
        if (!resumed) return std::unexpected(resumed.error());
        if (!std::holds_alternative<run_control::outcome::Accepted>(resumed->outcome))
            return std::unexpected(run_control::control_outcome_to_json(resumed->outcome).dump());
        if (!resumed->identity) return std::unexpected(std::string("accepted without the resumed run's identity"));
        return resumed->identity->run_id;
    }

    // A lawyer's message on the fixture's session, through the program's send.
    std::expected<wm::WorkbenchMessageOutcome, std::string> send(const std::string& content) {
        wm::WorkbenchMessageInput in;
        in.workspace_id = workspace;
        in.expected_workspace_revision = 1;
        in.session_id = session;
        in.expected_session_revision =
            std::stoll(scalar("SELECT revision FROM agent_sessions WHERE id = '" + session + "'"));
        in.request_id = core::new_uuid_v4();
        in.content = content;
        return wm::send_workbench_message(in, wm::workbench_message_payload_sha256(in), std::nullopt, *database, space,
                                          turn_dispatcher(context, TurnRoad::send));
    }

    static std::string system_text(const core::Json& body) {
        for (const auto& m : body["messages"])
            if (m.value("role", "") == "system") return m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
        return "";
    }
    static std::string last_user_text(const core::Json& body) {
        std::string out;
        for (const auto& m : body["messages"])
            if (m.value("role", "") == "user") out = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
        return out;
    }
    static std::vector<std::string> tool_names(const core::Json& body) {
        std::vector<std::string> names;
        if (body.contains("tools"))
            for (const auto& tool : body["tools"]) names.push_back(tool["function"].value("name", ""));
        return names;
    }
};

bool has(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The live turn of the program: admitted through the pipeline, refused
// nowhere on the way, it reaches the model with the constitution and the
// case tools, its start frame carries the sealed (empty) skill set, and the
// run ends.
TEST_F(RunContract, ACaseTurnReachesTheModelWithItsPromptAndToolsAndRunsToItsEnd) {
    fake.script(FakeAnswer::say({"借款已到期。"}));
    auto sent = send("借款到期了吗？");
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_EQ(sent->status, wm::WorkbenchMessageOutcome::Status::Accepted) << wm::encode_message_outcome(*sent).dump();
    const std::string run = scalar("SELECT run_id FROM agent_run_epochs WHERE session_id = '" + session + "'");
    EXPECT_EQ(settled_state(run), "completed");

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& body = requests.front().body;
    const std::string system = system_text(body);
    EXPECT_NE(system.find("Host 宪法"), std::string::npos) << system;
    // A case workspace has a scenario contract: the scenario form.
    EXPECT_NE(system.find("原始材料只读"), std::string::npos);
    EXPECT_EQ(last_user_text(body), "借款到期了吗？");
    const auto tools = tool_names(body);
    for (std::string_view name : {"list_case_docs", "read_case_doc", "ask_user"}) EXPECT_TRUE(has(tools, name)) << name;
    EXPECT_FALSE(has(tools, "run_execution_lead_research"));

    auto frame = starter->start_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)["skills"], core::Json::array());
    // A plain conversational turn hands its memory capture over.
    std::lock_guard g(captured_mu);
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].content, "借款到期了吗？");
    EXPECT_EQ(captured[0].run_id, run);
    EXPECT_EQ(captured[0].case_id, case_id);
}

// The case's model records the appeal deadline through its tool: the row is
// the assistant's, the pages hear of it, and the tool of the run is bound to
// this case alone.
TEST_F(RunContract, TheModelRecordsTheAppealDeadlineOfItsCaseThroughTheTool) {
    commands::ManagedState application;
    auto pages = std::make_shared<commands::EventHub>();
    std::vector<std::string> heard;
    std::mutex heard_mu;
    pages->subscribe([&](const std::string& name, const core::Json& payload) {
        std::lock_guard g(heard_mu);
        heard.push_back(name + " " + payload.value("kind", "") + " " + payload.value("scope", "") + " " +
                        payload.value("caseFileId", ""));
    });
    application.manage(pages);
    context->application = &application;

    fake.script(FakeAnswer::call("call-appeal", "record_appeal_deadline", R"({"receivedOn":"2026-01-31"})"));
    fake.script(FakeAnswer::say({"已登记上诉期。"}));
    auto sent = send("判决书是 2026 年 1 月 31 日收到的，登记上诉期。");
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_EQ(sent->status, wm::WorkbenchMessageOutcome::Status::Accepted) << wm::encode_message_outcome(*sent).dump();
    const std::string run = scalar("SELECT run_id FROM agent_run_epochs WHERE session_id = '" + session + "'");
    EXPECT_EQ(settled_state(run), "completed");

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(has(tool_names(requests.front().body), "record_appeal_deadline"));
    // The tool's receipt is what the model reads next.
    EXPECT_NE(requests.back().body["messages"].dump().find(R"(\"dueOn\":\"2026-02-24\")"), std::string::npos)
        << requests.back().body["messages"].dump();
    EXPECT_EQ(scalar("SELECT received_on || ' ' || due_on || ' ' || recorded_by FROM case_appeal_deadlines "
                     "WHERE case_file_id = '" + case_id + "'"),
              "2026-01-31 2026-02-24 assistant");
    std::lock_guard g(heard_mu);
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "workbench-event case-data-changed reminders " + case_id), 1)
        << ::testing::PrintToString(heard);
    context->application = nullptr;
}

// The criminal road on the fake model: a first record is refused until the
// lawyer has answered "确认" to the one canonical question in the message
// that started the run; a question or an answer that differs is refused with
// its code and the sentence to ask; the confirmed record creates the person
// and the procedure with ids the confirmation fixes, and a repeat replays.
TEST_F(RunContract, ACriminalFirstRecordWaitsForTheLawyersYesToTheCanonicalQuestion) {
    exec("UPDATE case_files SET scenario = 'criminal', primary_classification = 'criminal' WHERE id = '" + case_id + "'");
    const std::string enter =
        R"({"action":"enter","occurredAt":"2026-09-20T00:00:00+08:00","subjectName":"李四","procedureStage":"investigation"})";
    const std::string canonical = criminal_stages::criminal_bootstrap_question_text(
        {"李四", true, criminal_stages::CriminalProcedureStage::investigation, std::nullopt, std::nullopt});
    ASSERT_EQ(canonical, "将为李四建立侦查程序记录；将新建人员：是；将新建刑事程序：是；案号：未提供；机关：未提供。是否确认？");
    const auto ask = [](const std::string& question) {
        auto a = FakeAnswer::call("ask", "ask_user",
                                  core::to_json_text(core::Json{{"questions", core::Json::array({core::Json{{"question", question},
                                                                                        {"options", {"确认", "取消"}},
                                                                                        {"allow_input", false},
                                                                                        {"multiple", false}}})}}));
        a.text = {"请确认。"};
        return a;
    };
    // The tool's answers (a failure's text), in the order the model read them.
    const auto tool_results = [this] {
        std::vector<std::string> out;
        const auto requests = fake.requests();
        if (requests.empty()) return out;
        for (const auto& m : requests.back().body["messages"]) {
            if (m.value("role", "") != "tool") continue;
            std::string content = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
            if (auto v = core::parse_json(content); v && v->is_object() && v->contains("error"))
                content = (*v)["error"].get<std::string>();
            out.push_back(std::move(content));
        }
        return out;
    };
    const auto settle_latest = [this] {
        const std::string run = latest_run();
        EXPECT_EQ(settled_state(run), "completed") << run;
    };
    // The lawyer's answer to the open question, through the program's command.
    static commands::SyncCommandQueue queue("qm-test-ipc");
    commands::CommandTable table(&queue);
    wm::register_workbench_messages_commands(table);
    commands::ManagedState state;
    state.manage(std::make_shared<db::V5Database>(*database));
    state.manage(context->hub);
    state.manage(turn_dispatchers(context));
    const auto open_question = [&] {
        return scalar("SELECT request_id FROM workbench_user_input_requests WHERE session_id = '" + session +
                      "' AND state = 'pending'");
    };
    const auto answer = [&](const std::string& content) {
        const std::string asked = open_question();
        const std::string revision = scalar("SELECT revision FROM workbench_user_input_requests WHERE request_id = '" +
                                            asked + "'");
        auto answered = commands::call_command(
            table, state,
            commands::CommandRequest{"workbench_answer_user_input_v5",
                                     commands::CommandPayload::json(core::Json{
                                         {"input", {{"pendingRequestId", asked},
                                                    {"expectedPendingRevision", std::stoll(revision)},
                                                    {"requestId", core::new_uuid_v4()},
                                                    {"content", content}}}}),
                                     {}});
        ASSERT_TRUE(answered.ok()) << answered.error()->text();
        EXPECT_EQ(*answered.json(), (core::Json{{"status", "accepted"}}));
        settle_latest();
    };

    // No recognised material yet: nothing to rest the fact on.
    fake.script(FakeAnswer::call("c0", "record_criminal_stage", enter));
    fake.script(FakeAnswer::say({"请先导入文书。"}));
    ASSERT_TRUE(send("李四于 2026 年 9 月 20 日被刑事拘留，记录侦查阶段。"));
    settle_latest();
    ASSERT_EQ(tool_results().size(), 1u);
    EXPECT_EQ(tool_results()[0],
              "内部错误:当前案件没有可溯材料（尚无已导入且识别完成的来源视图）。请先导入拘留 / 逮捕等文书，再在助手里确认日期。");

    // A recognised detention notice of the case.
    const std::string ds = "'" + space + "'", sha = "'" + std::string(64, 'a') + "'", text = "'" + std::string(64, 'b') + "'";
    exec("INSERT INTO documents (id, data_space_id, source_sha256, extracted_text_sha256, created_at) VALUES "
         "('d1', " + ds + ", " + sha + ", " + text + ", " + t + ");"
         "INSERT INTO document_links (id, data_space_id, document_id, case_file_id, source_path, canonical_path, "
         "file_identity, linked_at) VALUES ('l1', " + ds + ", 'd1', '" + case_id + "', '/案卷/拘留通知书.pdf', "
         "'/案卷/拘留通知书.pdf', 'fi', " + t + ");"
         "INSERT INTO source_view_revisions (data_space_id, case_file_id, document_id, source_view_revision, "
         "source_sha256, extracted_text_sha256, activated_at) VALUES (" + ds + ", '" + case_id + "', 'd1', 1, " + sha +
         ", " + text + ", " + t + ")");

    // Without an answer in this turn, the agent is told to ask first.
    fake.script(FakeAnswer::call("c1", "record_criminal_stage", enter));
    std::string with_stage_word = canonical;
    with_stage_word.insert(canonical.find("侦查") + std::string_view("侦查").size(), "阶段");
    fake.script(ask(with_stage_word));
    ASSERT_TRUE(send("李四于 2026 年 9 月 20 日被刑事拘留，记录侦查阶段。"));
    settle_latest();
    ASSERT_FALSE(tool_results().empty());
    EXPECT_NE(tool_results().back().find("（criminal_bootstrap_receipt_missing）"), std::string::npos) << tool_results().back();

    // "确认" to a question with 阶段 added: the question does not match.
    fake.script(FakeAnswer::call("c2", "record_criminal_stage", enter));
    fake.script(ask(canonical));
    answer(with_stage_word + " → 确认");
    ASSERT_FALSE(tool_results().empty());
    const std::string mismatch = tool_results().back();
    EXPECT_NE(mismatch.find("（criminal_bootstrap_question_mismatch）"), std::string::npos) << mismatch;
    EXPECT_NE(mismatch.find("问句：" + canonical), std::string::npos) << mismatch;
    EXPECT_NE(mismatch.find(R"(选项：["确认","取消"])"), std::string::npos) << mismatch;

    // "取消" to the canonical question: the answer does not match.
    fake.script(FakeAnswer::call("c3", "record_criminal_stage", enter));
    fake.script(ask(canonical));
    answer(canonical + " → 取消");
    ASSERT_FALSE(tool_results().empty());
    EXPECT_NE(tool_results().back().find("（criminal_bootstrap_answer_mismatch）"), std::string::npos) << tool_results().back();
    EXPECT_EQ(scalar("SELECT count(*) FROM party_entities WHERE case_file_id = '" + case_id + "'"), "0");

    // "确认": the record creates 李四 and the investigation, with ids the
    // confirmation fixes; the same entry named by those ids replays.
    const std::string asked = open_question();
    const std::string person = criminal_stages::criminal_stable_id(case_id, asked, "party");
    const std::string procedure = criminal_stages::criminal_stable_id(case_id, asked, "procedure");
    fake.script(FakeAnswer::call("c4", "record_criminal_stage", enter));
    fake.script(FakeAnswer::call("c5", "record_criminal_stage",
                                 core::to_json_text(core::Json{{"action", "enter"},
                                                               {"occurredAt", "2026-09-20T00:00:00+08:00"},
                                                               {"subjectPartyEntityId", person},
                                                               {"procedureId", procedure}})));
    fake.script(FakeAnswer::say({"已记录。"}));
    answer(canonical + " → 确认");
    const auto results = tool_results();
    ASSERT_GE(results.size(), 2u);
    auto created = core::parse_json(results[results.size() - 2]);
    auto replayed = core::parse_json(results.back());
    ASSERT_TRUE(created && created->is_object()) << results[results.size() - 2];
    ASSERT_TRUE(replayed && replayed->is_object()) << results.back();
    EXPECT_EQ((*created)["createdPerson"], true);
    EXPECT_EQ((*created)["createdProcedure"], true);
    EXPECT_EQ((*created)["replayed"], false);
    EXPECT_EQ((*created)["personId"], person);
    EXPECT_EQ((*created)["procedureId"], procedure);
    EXPECT_EQ((*replayed)["replayed"], true);
    EXPECT_EQ((*replayed)["recordId"], (*created)["recordId"]);
    EXPECT_EQ(scalar("SELECT display_name FROM party_entities WHERE id = '" + person + "'"), "李四");
    EXPECT_EQ(scalar("SELECT stage_kind || '|' || started_at FROM criminal_stage_occurrences WHERE case_file_id = '" +
                     case_id + "'"),
              "investigation|2026-09-20T00:00:00+08:00");
}

// The run's process starts while the turn is prepared, and the run takes it
// over once the health probe has passed: it is written the start frame and
// serves the run. After a failed probe the durably opened run ends failed
// before it starts, and the process ends unused, never written to.
TEST_F(RunContract, TheRunTakesOverTheProcessStartedAheadOnlyAfterAPassedProbe) {
    for (const bool healthy : {true, false}) {
        SCOPED_TRACE(healthy ? "the probe passed" : "the probe failed");
        open_conversation();
        host->healthy = healthy;
        auto early = std::make_shared<agent_host::testing::LineKeepingStarter>(std::vector<std::string>{kKey});
        std::shared_ptr<ar::PrestartedRuntime> ahead;
        context->start_runtime_ahead = [&] {
            return ahead = std::make_shared<ar::PrestartedRuntime>(early, run_launch());
        };
        const auto before = fake.requests().size();
        fake.script(FakeAnswer::say({"借款已到期。"}));
        auto receipt = assemble_workbench_run_contract(*context, admitted("借款到期了吗？"));
        ASSERT_TRUE(ahead);
        // The run starts after the assembly returns: its end is awaited first.
        if (healthy) {
            ASSERT_TRUE(receipt) << receipt.error();
            EXPECT_EQ(settled_state(receipt->run.run_id), "completed");
            EXPECT_EQ(fake.requests().size(), before + 1);
        }
        EXPECT_FALSE(ahead->waiting());
        EXPECT_EQ(early->start_frame().has_value(), healthy);
        if (!healthy) {
            // The probe is answered once the run is durably open: the run
            // ends failed before it starts, and the turn is refused.
            ASSERT_FALSE(receipt);
            EXPECT_NE(receipt.error().find("Ru Zezaduv 连接失败（handshake_failed）。本次运行没有切到薄兜底，也没有自动重放。"),
                      std::string::npos)
                << receipt.error();
            EXPECT_EQ(scalar("SELECT r.state FROM agent_runs r JOIN agent_run_epochs e ON e.run_id = r.id "
                             "WHERE e.session_id = '" + session + "'"),
                      "failed");
            EXPECT_EQ(fake.requests().size(), before);
            errno = 0;
            EXPECT_EQ(::kill(early->pid, 0), -1);  // killed and reaped
            EXPECT_EQ(errno, ESRCH);
        }
    }
}

// A message's dispatcher starts the health probe and the run's process as
// the message arrives: an accepted message's run takes both over (one probe,
// the process written the start frame); a message that is not dispatched
// ends the process unused, and the direct route starts none.
TEST_F(RunContract, AMessageStartsTheProbeAndTheRunsProcessAsItArrives) {
    struct Case {
        const char* name;
        bool replay = false, stale = false, direct = false;
    };
    for (const Case c : {Case{"accepted"}, Case{"a replay", true}, Case{"a stale session revision", false, true},
                         Case{"the direct route", false, false, true}}) {
        SCOPED_TRACE(c.name);
        auto early = std::make_shared<agent_host::testing::LineKeepingStarter>(std::vector<std::string>{kKey});
        // Shared with the starts, which may outlive the case on the pool.
        struct Starts {
            std::mutex mu;
            std::weak_ptr<ar::PrestartedRuntime> ahead;
            std::atomic<int> begun = 0, made = 0;
        };
        const auto state = std::make_shared<Starts>();
        std::atomic<int>& starts = state->begun;
        context->start_runtime_ahead = [state, early, launch = run_launch()] {
            ++state->begun;
            auto started = std::make_shared<ar::PrestartedRuntime>(early, launch);
            {
                std::lock_guard g(state->mu);
                state->ahead = started;
            }
            ++state->made;
            return started;
        };
        const auto all_ended = [state] {
            std::lock_guard g(state->mu);
            return state->made.load() == state->begun.load() && state->ahead.expired();
        };
        const auto settings = context->settings_document;
        if (c.direct)
            context->settings_document = [settings] {
                auto s = settings();
                s->migrated->ai.agent_runtime = "fallback_direct";
                return s;
            };
        wm::WorkbenchMessageInput in;
        in.workspace_id = workspace;
        in.expected_workspace_revision = 1;
        in.session_id = session;
        in.expected_session_revision =
            std::stoll(scalar("SELECT revision FROM agent_sessions WHERE id = '" + session + "'")) + (c.stale ? 1 : 0);
        in.request_id = core::new_uuid_v4();
        in.content = "借款到期了吗？";
        const auto dispatch = turn_dispatcher(context, TurnRoad::send);
        const auto send_once = [&] {
            return wm::send_workbench_message(in, wm::workbench_message_payload_sha256(in), std::nullopt, *database,
                                              space, dispatch);
        };
        if (!c.direct) fake.script(FakeAnswer::say({"借款已到期。"}));
        if (c.replay) {
            ASSERT_TRUE(send_once());
            EXPECT_EQ(settled_state(latest_run()), "completed");
        }
        const int probes_before = host->probes.load(), starts_before = starts.load();
        const auto frame_before = early->start_frame();
        const auto requests_before = fake.requests().size();
        const std::string epochs_before = scalar("SELECT COUNT(*) FROM agent_run_epochs WHERE session_id = '" + session + "'");
        auto sent = send_once();
        ASSERT_TRUE(sent) << sent.error();
        context->settings_document = settings;
        // Whatever the message started has ended or been taken over by now.
        for (int i = 0; i < 500 && !all_ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(all_ended()) << starts.load() << " begun, " << state->made.load() << " made";
        if (c.direct) {
            EXPECT_EQ(starts.load(), starts_before);
            continue;
        }
        if (!c.replay && !c.stale) {
            EXPECT_EQ(starts.load(), starts_before + 1);
            ASSERT_EQ(sent->status, wm::WorkbenchMessageOutcome::Status::Accepted)
                << wm::encode_message_outcome(*sent).dump();
            EXPECT_EQ(host->probes.load(), probes_before + 1);
            EXPECT_EQ(settled_state(latest_run()), "completed");
            ASSERT_TRUE(early->start_frame());
            EXPECT_EQ(fake.requests().size(), requests_before + 1);
            continue;
        }
        // A message answered before the start was made starts nothing.
        EXPECT_LE(starts.load(), starts_before + 1);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_run_epochs WHERE session_id = '" + session + "'"),
                  epochs_before);
        EXPECT_EQ(fake.requests().size(), requests_before);
        EXPECT_EQ(early->start_frame(), frame_before);  // never written to
        if (const pid_t pid = early->pid.load(); starts.load() > starts_before && pid != 0) {
            // Killed and reaped (the last owner's drop ends it).
            const auto gone = [pid] { return ::kill(pid, 0) == -1 && errno == ESRCH; };
            for (int i = 0; i < 500 && !gone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_TRUE(gone());
        }
    }
}

// A host-governed turn waits for its run: the receipt carries how it ended.
TEST_F(RunContract, AHostGovernedTurnReturnsOnlyOnceItsRunHasEnded) {
    fake.script(FakeAnswer::say({"已补填。"}));
    AssemblyOptions options;
    options.wait_for_completion = true;
    auto receipt = assemble_workbench_run_contract(*context, admitted("请补填执行要素"), options);
    ASSERT_TRUE(receipt) << receipt.error();
    ASSERT_TRUE(receipt->completion);
    EXPECT_EQ(receipt->completion->state, workbench_events::WorkbenchRunState::succeeded);
    EXPECT_EQ(receipt->completion->run_id, receipt->run.run_id);
    EXPECT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(settled_state(receipt->run.run_id), "completed");
}

// The memories of a turn go into its prompt; their write-back starts only
// once the model request has succeeded, on both roads, and never for a
// request that failed.
class RecordingMemory : public AssistantMemoryPort {
public:
    std::atomic<int> prepared = 0, fired = 0;
    std::expected<std::optional<MemoryInjection>, std::string> memory_injection(const MemoryInjectionTurn&) override {
        return std::optional<MemoryInjection>(MemoryInjection{"## 用户长期记忆（测试）\n- [其他] 称对方为“贵方”\n", {"m1"}});
    }
    MemoryInjectionSignal spawn_injection_writeback(const MemoryInjectionTurn&, const MemoryInjection& injection,
                                                    std::string_view run_id) override {
        EXPECT_EQ(injection.memory_ids, std::vector<std::string>{"m1"});
        EXPECT_FALSE(run_id.empty());
        ++prepared;
        return [this] { ++fired; };
    }
    std::expected<std::optional<MemoryInjection>, std::string> resumed_memory_injection(
        std::string_view, const std::optional<std::string>&, std::string_view) override {
        return std::optional<MemoryInjection>();
    }
};

TEST_F(RunContract, TheMemoryWriteBackWaitsForASuccessfulRequest) {
    auto memory = std::make_shared<RecordingMemory>();
    context->memory = memory;
    AssemblyOptions options;
    options.wait_for_completion = true;

    fake.script(FakeAnswer::error(401, "invalid_api_key"));
    auto failed = assemble_workbench_run_contract(*context, admitted("借款到期了吗？"), options);
    EXPECT_EQ(memory->prepared.load(), 1);
    EXPECT_EQ(memory->fired.load(), 0) << (failed ? "" : failed.error());

    fake.script(FakeAnswer::say({"已到期。"}));
    auto receipt = assemble_workbench_run_contract(*context, admitted("借款到期了吗？"), options);
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(memory->fired.load(), 1);
    EXPECT_NE(system_text(fake.requests().back().body).find("称对方为“贵方”"), std::string::npos);

    // The lawyer's road does not wait: the signal comes with the completion.
    fake.script(FakeAnswer::say({"已到期。"}));
    auto sent = send("还款期限是哪天？");
    ASSERT_TRUE(sent) << sent.error();
    for (int i = 0; i < 1200 && memory->fired.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(memory->fired.load(), 2);
}

// The program's context reads the settings document of its data root: the
// AI choice a settings save makes reaches the next turn's run, the start's
// bare document has none.
TEST_F(RunContract, TheAiChoiceOfASettingsSaveReachesTheNextTurn) {
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", dir.path().string()};
    const auto resolved = base::resolve_v5_paths();
    ASSERT_TRUE(resolved);
    ASSERT_EQ(resolved->settings_path, context->paths.settings_path);
    ASSERT_TRUE(settings::load_or_create_v5_settings(context->paths, base::AppVariant::Stable));
    context->settings_document = nullptr;

    auto refused = assemble_workbench_run_contract(*context, admitted("借款到期了吗？"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "当前 AI Provider 尚未配置有效凭据");

    settings::Settings chosen;
    chosen.pi_provider_id = "deepseek";
    chosen.pi_model_id = "deepseek-chat";
    ASSERT_TRUE(settings::save_settings_command(chosen));
    fake.script(FakeAnswer::say({"借款已到期。"}));
    auto receipt = assemble_workbench_run_contract(*context, admitted("借款到期了吗？"));
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(settled_state(receipt->run.run_id), "completed");
    EXPECT_EQ(fake.requests().size(), 1u);
    std::lock_guard g(captured_mu);
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].ai_settings.pi_provider_id, "deepseek");
    EXPECT_EQ(captured[0].ai_settings.pi_model_id, "deepseek-chat");
}

// A quick task reads its case skill from the run's frozen set: the system
// prompt carries it under its banner, the lawyer's turn is the action's
// label, and the start frame carries the set. A legal evaluation outside the
// diligence scenario is refused even with its skill.
TEST_F(RunContract, AQuickTaskRunsWithTheCaseSkillOfItsFrozenSet) {
    const std::string body = "---\nname: compile-legal-basis\ndescription: 整理法律依据\nversion: 1.0.0\n---\n"
                             "按争点逐条列出法律依据。\n";
    install_skill("compile-legal-basis", body);
    install_skill("diligence-legal-evaluation",
                  "---\nname: diligence-legal-evaluation\ndescription: 法律评价\nversion: 1.0.0\n---\n写评价。\n");
    const std::string sealed = seal_skills();
    context->freeze_skill_set = [sealed](const db::V5Database&, std::string_view) -> std::expected<std::string, std::string> {
        return sealed;
    };

    fake.script(FakeAnswer::say({"依据如下。"}));
    auto turn = admitted("");
    turn.quick_action = wm::WorkbenchQuickAction::compile_legal_basis;
    auto receipt = assemble_workbench_run_contract(*context, turn);
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(settled_state(receipt->run.run_id), "completed");
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests.front().body;
    const std::string system = system_text(request);
    EXPECT_NE(system.find("【快捷任务】"), std::string::npos);
    EXPECT_NE(system.find("\n\n【本轮明确指定案件 Skill】\nname: compile-legal-basis\n" + body), std::string::npos) << system;
    EXPECT_EQ(last_user_text(request), "法律依据");
    EXPECT_NE(system.find("法律依据清单"), std::string::npos);
    auto frame = starter->start_frame();
    ASSERT_TRUE(frame);
    ASSERT_EQ((*frame)["skills"].size(), 2u) << (*frame)["skills"].dump();
    EXPECT_EQ((*frame)["skills"][0]["name"], "compile-legal-basis");
    EXPECT_EQ((*frame)["skills"][0]["instruction_content"], body);
    {
        // A quick task gets no memory capture.
        std::lock_guard g(captured_mu);
        EXPECT_TRUE(captured.empty());
    }

    auto evaluation = admitted("");
    evaluation.quick_action = wm::WorkbenchQuickAction::diligence_legal_evaluation;
    auto refused = assemble_workbench_run_contract(*context, evaluation);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "法律评价仅尽调场景可用");
    EXPECT_EQ(fake.requests().size(), 1u);
}

// Reading the frozen set trusts nothing on disk it has not checked.
TEST_F(RunContract, AFrozenSkillWhoseFilesOrManifestAreNotTheRegistrysIsRefused) {
    auto body_of = [](const std::string& name, const std::string& version_line) {
        return "---\nname: " + name + "\ndescription: 授权\n" + version_line + "---\n正文\n";
    };
    struct Damage {
        std::string name;
        std::function<void(const std::filesystem::path& folder)> damage;
        std::string error;
    };
    const std::vector<Damage> damages = {
        {"edited-skill", [](const auto& folder) { std::ofstream(folder / "SKILL.md", std::ios::app) << "多一行"; },
         "技能库数据损坏：冻结 Skill 文件大小或哈希与 inventory 不一致"},
        {"linked-file",
         [](const auto& folder) {
             std::filesystem::rename(folder / "SKILL.md", folder / "real.md");
             std::filesystem::create_symlink(folder / "real.md", folder / "SKILL.md");
         },
         "技能库数据损坏：冻结 Skill inventory 含符号链接或非普通文件"},
        {"linked-folder",
         [](const auto& folder) {
             const auto moved = folder.parent_path().parent_path() / ("moved-" + folder.filename().string());
             std::filesystem::rename(folder, moved);
             std::filesystem::create_directory_symlink(moved, folder);
         },
         "技能库数据损坏：Skill revision 内容目录 必须是非符号链接目录"},
    };
    for (const auto& d : damages) {
        skills.clear();
        const std::string body = body_of(d.name, "version: 1.0.0\n");
        const std::string revision = install_skill(d.name, body);
        const std::string sealed = seal_skills();
        auto good = resolve_run_skill_set(*database, context->paths, space, sealed);
        ASSERT_TRUE(good) << d.name << ": " << good.error();
        ASSERT_EQ(good->legal.size(), 1u);
        EXPECT_EQ(good->legal[0].instructions, body);
        EXPECT_EQ(good->frozen[0].snapshot_binding->revision_id, revision);
        EXPECT_EQ(read_case_skill_for_run(good->legal, d.name), body);
        d.damage(context->paths.skill_revisions_dir / revision);
        auto bad = resolve_run_skill_set(*database, context->paths, space, sealed);
        ASSERT_FALSE(bad) << d.name;
        EXPECT_EQ(bad.error(), d.error) << d.name;
    }
    // The manifest must name the registry's skill and, when the registry
    // has a version, carry it.
    for (const auto& [registry, body] : std::vector<std::pair<std::string, std::string>>{
             {"renamed-skill", body_of("another-skill", "version: 1.0.0\n")},
             {"unversioned-skill", body_of("unversioned-skill", "")}}) {
        skills.clear();
        install_skill(registry, body);
        auto bad = resolve_run_skill_set(*database, context->paths, space, seal_skills());
        ASSERT_FALSE(bad) << registry;
        EXPECT_EQ(bad.error(), "技能库数据损坏：冻结 Skill manifest name/version 与 registry 不一致") << registry;
    }
    // A set without entries reads nothing.
    skills.clear();
    auto empty = resolve_run_skill_set(*database, context->paths, space, seal_skills());
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->legal.empty());
    EXPECT_TRUE(empty->frozen.empty());
    EXPECT_FALSE(read_case_skill_for_run(empty->legal, "compile-legal-basis"));
}

// A phone turn in a workspace without a case reads through the mobile tools,
// whether or not it names a skill; only a turn naming no skill takes the
// phone assistant's prompt.
TEST_F(RunContract, APhoneTurnWithoutACaseGetsTheMobileToolsAlsoWhenItNamesASkill) {
    install_skill("compile-legal-basis",
                  "---\nname: compile-legal-basis\ndescription: 整理法律依据\nversion: 1.0.0\n---\n按争点逐条列出法律依据。\n");
    const std::string sealed = seal_skills();
    context->freeze_skill_set = [sealed](const db::V5Database&, std::string_view) -> std::expected<std::string, std::string> {
        return sealed;
    };
    const struct {
        std::optional<std::string> skill;
        bool phone_prompt;
    } cases[] = {{std::nullopt, true}, {"compile-legal-basis", false}};
    for (const auto& c : cases) {
        const std::string label = c.skill.value_or("no skill");
        ASSERT_NO_FATAL_FAILURE(open_standalone(ai_workspace::AiWorkspaceKind::research, "飞书手机助理"));
        AssemblyOptions options;
        options.remote_navigation = RemoteNavigationSurface{[] {
            host_tools::ToolSet tools;
            tools.push_back(std::make_unique<testing::NamedTool>("list_mobile_cases", "列出案件"));
            return tools;
        }};
        options.skill_id = c.skill;
        const std::size_t before = fake.requests().size();
        fake.script(FakeAnswer::say({"好的。"}));
        auto receipt = assemble_workbench_run_contract(*context, admitted_standalone("张三案现在什么情况？"), options);
        ASSERT_TRUE(receipt) << label << ": " << receipt.error();
        ASSERT_EQ(settled_state(receipt->run.run_id), "completed") << label;
        const auto requests = fake.requests();
        ASSERT_GT(requests.size(), before) << label;
        EXPECT_TRUE(has(tool_names(requests[before].body), "list_mobile_cases")) << label;
        const std::string messages = requests[before].body["messages"].dump();
        EXPECT_EQ(messages.find("飞书案件助手") != std::string::npos, c.phone_prompt) << label;
    }
}

// Every refusal is the step's own sentence, and none reaches the model.
TEST_F(RunContract, ARefusedTurnEndsWithItsStepsSentenceAndReachesNoModel) {
    using Change = std::function<void(wm::WorkbenchTurnRequest&, AssemblyContext&, AssemblyOptions&)>;
    struct Case {
        std::string name;
        Change change;
        std::string text;
    };
    auto standalone = [](wm::WorkbenchTurnRequest& t) {
        t.scope_kind = "standalone";
        t.case_id.reset();
        t.scenario.reset();
    };
    const std::vector<Case> cases = {
        {"skill library assistant quoting a material",
         [&](auto& t, auto&, auto&) {
             standalone(t);
             t.workspace_purpose = "skill_assistant";
             t.references = {{core::new_uuid_v4(), "合同.pdf", "source"}};
         },
         "技能库助手不接受工作区材料引用"},
        {"skill library assistant in a case workspace", [](auto& t, auto&, auto&) { t.workspace_purpose = "skill_assistant"; },
         "技能库助手会话身份与工作区不一致"},
        {"remote navigation in a case workspace",
         [](auto&, auto&, auto& o) { o.remote_navigation = RemoteNavigationSurface{}; },
         "远程全案导航工具面只能用于 standalone 全案会话"},
        {"case workspace without scenario", [](auto& t, auto&, auto&) { t.scenario.reset(); },
         "案件工作台缺少有效场景合同，已拒绝启动 AI"},
        {"case series",
         [](auto& t, auto&, auto&) {
             t.scope_kind = "case_series";
             t.case_id.reset();
             t.scenario.reset();
         },
         "案件组工作台暂不支持 AI 对话，请进入单个案件工作台后重试"},
        {"another scope kind",
         [](auto& t, auto&, auto&) {
             t.scope_kind = "team";
             t.case_id.reset();
             t.scenario.reset();
         },
         "当前工作台类型 team 暂不支持 AI 对话"},
        {"no application handle", [](auto&, auto& c, auto&) { c.host = nullptr; }, "Host AppHandle 不可用"},
        {"workspace moved since admission",
         [this](auto&, auto&, auto&) {
             exec("UPDATE workbench_workspaces SET revision = revision + 1 WHERE id = '" + workspace + "'");
         },
         "工作台或会话已发生变化，请刷新后重试"},
        {"session moved since admission",
         [this](auto&, auto&, auto&) {
             exec("UPDATE agent_sessions SET revision = revision + 1 WHERE id = '" + session + "'");
         },
         "工作台或会话已发生变化，请刷新后重试"},
        {"host-governed turn without a verified runtime",
         [this](auto&, auto&, auto& o) {
             host->healthy = false;
             o.wait_for_completion = true;
         },
         "远程受治理案件问答仅支持已验证的 Ru Zezaduv"},
        {"remote launch granted for another runtime build",
         [](auto&, auto&, auto& o) { o.remote_launch = RemoteLaunchContext{"deepseek", "deepseek-chat", "other-build"}; },
         "remote Host authority changed before model launch"},
        {"quick task whose skill is not in the frozen set",
         [](auto& t, auto&, auto&) { t.quick_action = wm::WorkbenchQuickAction::compile_legal_basis; },
         "加载快捷任务 Skill 失败，请刷新 Skill 后重试"},
        {"launch failure without words",
         [](auto&, auto& c, auto&) {
             c.build_run = [](const ls::PreparedLiveSession&) -> std::expected<ar::PiRunRequest, std::string> {
                 return std::unexpected(std::string(" \n "));
             };
         },
         "AI 服务暂时不可用"},
    };
    for (const auto& c : cases) {
        host->healthy = true;
        auto turn = admitted("合同到期了吗？");
        AssemblyContext ctx = *context;
        AssemblyOptions options;
        c.change(turn, ctx, options);
        auto out = assemble_workbench_run_contract(ctx, turn, options);
        ASSERT_FALSE(out) << c.name;
        EXPECT_EQ(out.error(), c.text) << c.name;
    }
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_runs WHERE session_id = '" + session + "'"), "0");
    std::lock_guard g(captured_mu);
    EXPECT_TRUE(captured.empty());
}

// A lower layer's words reach the lawyer masked and cut; the dispatcher of
// either road passes the refusal on unchanged.
TEST_F(RunContract, ALowerLayersDetailIsMaskedAndCutToFiveHundredCharacters) {
    const std::string phone = "13812345678";
    context->settings_document = [phone]() -> std::expected<settings::V5Settings, std::string> {
        return std::unexpected("请联系 " + phone + " 修复设置：" + std::string(600, 'x'));
    };
    auto out = assemble_workbench_run_contract(*context, admitted("合同到期了吗？"));
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().starts_with("读取 0.5 设置失败：请联系 [个人信息已隐藏] 修复设置：xxx")) << out.error();
    EXPECT_EQ(out.error().find(phone), std::string::npos);
    EXPECT_EQ(core::count_scalars(out.error()), 500u);
    for (const auto road : {TurnRoad::send, TurnRoad::answer}) {
        auto dispatched = turn_dispatcher(context, road)(admitted("合同到期了吗？"));
        ASSERT_FALSE(dispatched);
        EXPECT_EQ(dispatched.error(), out.error());
    }
}

// The selection a message quotes is echoed once with its run; when the echo
// cannot be written the run still goes on and the failure is logged.
TEST_F(RunContract, AQuotedSelectionIsEchoedWithItsRunAndAFailedEchoKeepsTheRun) {
    const std::string doc = add_document("起诉状", "原告诉称，被告至今未还款。");
    auto quoted = [&](const std::string& text) {
        auto turn = admitted("把这段改得更严谨");
        turn.inline_quote = wm::AdmittedInlineQuote{doc, "起诉状", text};
        return turn;
    };
    fake.script(FakeAnswer::say({"已修改。"}));
    auto first = assemble_workbench_run_contract(*context, quoted("  原告诉称，被告至今未还款。 \n"));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(settled_state(first->run.run_id), "completed");
    EXPECT_EQ(scalar("SELECT run_id || '|' || session_id || '|' || document_id || '|' || document_title || '|' || "
                     "quote_text FROM workbench_user_message_quotes WHERE data_space_id = '" + space + "'"),
              first->run.run_id + "|" + session + "|" + doc + "|起诉状|原告诉称，被告至今未还款。");

    std::string marker;
    for (char ch : core::new_uuid_v4())
        if (ch >= 'a' && ch <= 'f') marker += ch;
    exec("CREATE TRIGGER test_refuse_quotes BEFORE INSERT ON workbench_user_message_quotes BEGIN SELECT "
         "RAISE(ABORT, 'quote refused " + marker + "'); END");
    fake.script(FakeAnswer::say({"再次修改。"}));
    auto second = assemble_workbench_run_contract(*context, quoted("被告至今未还款"));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(settled_state(second->run.run_id), "completed");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workbench_user_message_quotes"), "1");
    const auto lines = base::recent_log_lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find("[workbench-message] 选段引用回显写入失败（不影响本轮运行）: ") != std::string::npos &&
               line.find(marker) != std::string::npos;
    }));
    // Both were plain conversational turns: each handed its capture over.
    std::lock_guard g(captured_mu);
    EXPECT_EQ(captured.size(), 2u);
}

// A civil-commercial case turn: the layers in their order, the case block
// with its overview in full on the first turn only, the free question's
// contract, the budget of a 32,768-token window, the capability note of a
// build without a vision reading tool, and the case tools.
TEST_F(RunContract, ACaseTurnCarriesItsLayersInOrderAndTheOverviewOncePerSession) {
    host->context_window = 32768;
    const std::string overview = add_document("案件总览", "总览正文：借款本金十万元。");
    db::testing::exec_unguarded(
        *database, "case_overview_report_heads",
        "INSERT INTO case_overview_report_heads (id, data_space_id, case_file_id, workspace_id, document_id, "
        "current_report_version, freshness_state, current_catalog_id, current_catalog_manifest_sha256, created_at, "
        "updated_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', '" + case_id + "', '" + workspace +
            "', '" + overview + "', 2, 'current', 'catalog-1', '" + std::string(64, 'c') + "', " + t + ", " + t + ")");

    fake.script(FakeAnswer::say({"已阅。"}));
    auto first = assemble_workbench_run_contract(*context, admitted("借款到期了吗？"));
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(settled_state(first->run.run_id), "completed");
    fake.script(FakeAnswer::say({"再阅。"}));
    auto second = assemble_workbench_run_contract(*context, admitted("利息怎么算？"));
    ASSERT_TRUE(second) << second.error();
    ASSERT_EQ(settled_state(second->run.run_id), "completed");

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string system = system_text(requests[0].body);
    std::size_t at = 0;
    for (std::string_view banner : {"Host 宪法", "当前案件上下文（Host 只读真相）", "案件总览报告", "本轮任务契约",
                                    "自由问答", "[Host 当前模型能力]"}) {
        const auto found = system.find(banner, at);
        ASSERT_NE(found, std::string::npos) << banner << "\n" << system;
        at = found;
    }
    EXPECT_NE(system.find("总览正文：借款本金十万元。"), std::string::npos);
    EXPECT_NE(system.find("上下文窗口=32768 tokens；本轮输入预算=24576 tokens。"), std::string::npos);
    EXPECT_NE(system.find("本轮不提供视觉工具"), std::string::npos);
    const auto tools = tool_names(requests[0].body);
    EXPECT_TRUE(has(tools, "list_case_docs"));
    EXPECT_FALSE(has(tools, "run_execution_lead_research"));

    const std::string again = system_text(requests[1].body);
    EXPECT_NE(again.find("全文已在本会话首轮注入"), std::string::npos) << again;
    EXPECT_EQ(again.find("总览正文：借款本金十万元。"), std::string::npos);
    // Each epoch is labelled with its page family.
    EXPECT_EQ(scalar("SELECT group_concat(history_label) FROM agent_run_page_labels WHERE session_id = '" + session + "'"),
              "general,general");
}

// The cross-examination task runs without ask_user, and a run that settles
// without a successful list_case_docs is rejected with the gate's sentence.
TEST_F(RunContract, ACrossExaminationRunLosesAskUserAndIsHeldToItsGate) {
    install_skill("criminal-evidence-review",
                  "---\nname: criminal-evidence-review\ndescription: 质证\nversion: 1.0.0\n---\n逐项质证。\n");
    const std::string sealed = seal_skills();
    context->freeze_skill_set = [sealed](const db::V5Database&, std::string_view) -> std::expected<std::string, std::string> {
        return sealed;
    };
    fake.script(FakeAnswer::say({"质证意见：证据不足。"}));
    auto turn = admitted("");
    turn.scenario = wm::kScenarioCriminal;
    turn.quick_action = wm::WorkbenchQuickAction::criminal_evidence_review;
    AssemblyOptions options;
    options.wait_for_completion = true;
    auto receipt = assemble_workbench_run_contract(*context, turn, options);
    ASSERT_FALSE(receipt);
    EXPECT_TRUE(receipt.error().starts_with("AI 运行失败：")) << receipt.error();
    EXPECT_TRUE(receipt.error().ends_with("缺少出质证意见材料目录读取: 应先成功调用 list_case_docs。")) << receipt.error();
    EXPECT_EQ(scalar("SELECT state FROM agent_runs WHERE session_id = '" + session + "'"), "failed");
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto tools = tool_names(requests[0].body);
    EXPECT_FALSE(has(tools, "ask_user"));
    EXPECT_TRUE(has(tools, "list_case_docs"));
}

// A conversation past its caps and a quote of another document than the
// one being edited are refused with their texts; no run starts.
TEST_F(RunContract, ACappedConversationOrAForeignQuoteIsRefused) {
    const std::string doc = add_document("起诉状", "原告诉称。");
    auto seed = [this](int count, std::size_t bytes) {
        open_conversation();
        if (count == 0) return;
        db::testing::exec_unguarded(
            *database, "agent_session_messages",
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
                ") INSERT INTO agent_session_messages (session_id, run_epoch, revision, protocol_base_revision, "
                "event_id, role, content, created_at) SELECT '" + session +
                "', 1, i, i - 1, 'event-' || i, CASE WHEN i % 2 = 1 THEN 'user' ELSE 'assistant' END, "
                "replace(hex(zeroblob(" + std::to_string(bytes) + ")), '00', 'x'), " + t + " FROM n");
    };
    const std::string over_count =
        "读取会话历史失败：invalid session input: 本对话消息数已达上限（200 条），无法继续发送。请新开一个对话继续；"
        "已有内容和成果不会丢失，仍可随时查看。";
    const std::string over_bytes =
        "读取会话历史失败：invalid session input: 本对话累计内容已达上限（约 512 KB），无法继续发送。请新开一个对话继续；"
        "已有内容和成果不会丢失。长材料建议拖进工作区作为附件引用，而不是整段粘贴进对话。";
    struct Case {
        std::string name;
        std::function<void(wm::WorkbenchTurnRequest&)> change;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"201 messages", [&](auto&) { seed(201, 1); }, over_count},
        {"524,289 bytes", [&](auto&) { seed(1, 524289); }, over_bytes},
        {"a quote whose document is not the one being edited",
         [&](auto& t) {
             seed(0, 1);
             t.inline_quote = wm::AdmittedInlineQuote{doc, "答辩状", "原告诉称"};
         },
         "引用选段与当前权威编辑文稿不一致"},
    };
    for (const auto& c : cases) {
        wm::WorkbenchTurnRequest turn;
        c.change(turn);
        const auto quote = turn.inline_quote;
        turn = admitted("再看看");
        turn.inline_quote = quote;
        auto out = assemble_workbench_run_contract(*context, turn);
        ASSERT_FALSE(out) << c.name;
        EXPECT_EQ(out.error(), c.text) << c.name;
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_runs WHERE session_id = '" + session + "'"), "0") << c.name;
    }
    EXPECT_TRUE(fake.requests().empty());
}

// A standalone drafting workspace: its 32 newest attachments, its document
// kind, and the Word export hint only outside a research workspace.
TEST_F(RunContract, AStandaloneTurnListsItsNewestAttachmentsAndItsDocumentKind) {
    struct Case {
        ai_workspace::AiWorkspaceKind kind;
        std::optional<std::string_view> doc_type;
        bool word_hint;
    };
    int turn_no = 0;
    for (const auto& c : {Case{ai_workspace::AiWorkspaceKind::writing, "civil_complaint", true},
                          Case{ai_workspace::AiWorkspaceKind::research, std::nullopt, false}}) {
        auto created = workbench::create_ai_workspace(database->pool(), c.kind, "独立起草", c.doc_type);
        ASSERT_TRUE(created) << created.error();
        workspace = created->workspaceId;
        open_conversation();
        for (int i = 0; i < 33; ++i)
            exec("INSERT INTO workspace_attachments (id, data_space_id, workspace_id, filename, display_name, "
                 "source_path, canonical_path, file_identity, source_sha256, byte_size, access_state, "
                 "extraction_status, created_at, updated_at) VALUES ('" + core::new_uuid_v4() + "', '" + space +
                 "', '" + workspace + "', '附件" + std::to_string(i) + ".pdf', '附件" + std::to_string(i) + "号', '/in/" +
                 std::to_string(i) + "', '/in/" + std::to_string(i) + "', 'linux:" + std::to_string(i) + "', '" +
                 std::string(64, 'a') + "', 10, 'accessible', 'needs_ocr', '2026-01-01T00:00:" +
                 (i < 10 ? "0" : "") + std::to_string(i) + "+00:00', " + t + ")");
        auto turn = admitted_standalone("帮我起草");
        fake.script(FakeAnswer::say({"好的。"}));
        auto receipt = assemble_workbench_run_contract(*context, turn);
        ASSERT_TRUE(receipt) << receipt.error();
        ASSERT_EQ(settled_state(receipt->run.run_id), "completed");
        const auto requests = fake.requests();
        ASSERT_EQ(requests.size(), static_cast<std::size_t>(++turn_no));
        const std::string system = system_text(requests.back().body);
        EXPECT_NE(system.find("附件32号"), std::string::npos);
        EXPECT_NE(system.find("附件1号"), std::string::npos);
        EXPECT_EQ(system.find("附件0号"), std::string::npos) << "the oldest of 33 is left out";
        EXPECT_EQ(system.find("本工作区文种") != std::string::npos, c.doc_type.has_value());
        EXPECT_EQ(system.find("drafting_export_word") != std::string::npos, c.word_hint);
    }
}

// The turn's citation scope reaches the run: a quote from past the part a
// read shows of a standalone attachment is still found in the attachment's
// whole derived text, and the turn record keeps it.
TEST_F(RunContract, AStandaloneTurnChecksItsCitationsAgainstTheAttachmentsInItsScope) {
    auto created = workbench::create_ai_workspace(database->pool(), ai_workspace::AiWorkspaceKind::writing, "独立起草",
                                                  std::nullopt);
    ASSERT_TRUE(created) << created.error();
    workspace = created->workspaceId;
    open_conversation();
    const std::string id = core::new_uuid_v4();
    const std::string ref = workspace_attachments::attachment_derived_text_ref(workspace, id);
    const std::string quote = "逾期还款的，按年利率百分之六支付利息";
    const std::string text = "第一条 借款金额十万元。\n" + std::string(900, 'x') + "\n第五条 " + quote + "。";
    const auto file = workspace_attachments::derived_text_file(context->paths, ref);
    std::filesystem::create_directories(file.parent_path());
    qm::testing::write_file(file, text);
    exec("INSERT INTO workspace_attachments (id, data_space_id, workspace_id, filename, display_name, source_path, "
         "canonical_path, file_identity, source_sha256, byte_size, access_state, extraction_status, derived_text_ref, "
         "derived_text_sha256, created_at, updated_at) VALUES ('" + id + "', '" + space + "', '" + workspace +
         "', '借款合同.pdf', '借款合同.pdf', '/in/" + id + "', '/in/" + id + "', 'linux:" + id + "', '" +
         std::string(64, 'a') + "', 10, 'accessible', 'ready', '" + ref + "', '" + core::sha256_hex(text) + "', " + t +
         ", " + t + ")");

    fake.script(FakeAnswer::call("c1", "read_workspace_attachment", "{\"attachment_id\":\"" + id + "\"}"));
    fake.script(FakeAnswer::say({"逾期应付利息[1]。\n<CITATIONS>",
                                 R"([{"ref":1,"type":"doc","source":"借款合同.pdf","quote":")" + quote +
                                     R"("}]</CITATIONS>)"}));
    auto receipt = assemble_workbench_run_contract(*context, admitted_standalone("逾期要付利息吗？"));
    ASSERT_TRUE(receipt) << receipt.error();
    ASSERT_EQ(settled_state(receipt->run.run_id), "completed");
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    ASSERT_NE(requests[1].body["messages"].dump().find("第一条 借款金额十万元"), std::string::npos)
        << "the read answered";
    EXPECT_EQ(scalar("SELECT group_concat(citation_kind || '|' || source_item_id || '|' || quote, ';') FROM "
                     "agent_assistant_turn_citations WHERE run_id = '" + receipt->run.run_id + "'"),
              "document|" + id + "|" + quote);
}

// A turn on an execution page keeps its page family and page in the
// epoch's label, and the answer road finds the page there again.
TEST_F(RunContract, AnExecutionPageTurnIsLabelledSoItsAnswerReturnsToThePage) {
    fake.script(FakeAnswer::say({"借款已到期。"}));
    auto ordinary = assemble_workbench_run_contract(*context, admitted("借款到期了吗？"));
    ASSERT_TRUE(ordinary) << ordinary.error();
    ASSERT_EQ(settled_state(ordinary->run.run_id), "completed");

    fake.script(FakeAnswer::say({"线索如下。"}));
    auto turn = admitted("查查财产线索");
    turn.scenario = wm::kScenarioEnforcement;
    turn.page_context = wm::CaseDetailPageContext::execution_leads;
    auto receipt = assemble_workbench_run_contract(*context, turn);
    ASSERT_TRUE(receipt) << receipt.error();
    ASSERT_EQ(settled_state(receipt->run.run_id), "completed");
    const std::string label = scalar("SELECT history_label || '|' || page_context FROM agent_run_page_labels WHERE "
                                     "run_id = '" + receipt->run.run_id + "'");
    EXPECT_EQ(label, "execution|execution-leads");
    const auto page = wm::answer_turn_page(false, "execution", "execution-leads", std::nullopt);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->page, wm::CaseDetailPageContext::execution_leads);

    // The execution page replays none of the ordinary conversation; the
    // next ordinary turn replays both.
    fake.script(FakeAnswer::say({"好的。"}));
    auto again = assemble_workbench_run_contract(*context, admitted("利息怎么算？"));
    ASSERT_TRUE(again) << again.error();
    ASSERT_EQ(settled_state(again->run.run_id), "completed");
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 3u);
    const std::string execution = requests[1].body["messages"].dump();
    EXPECT_EQ(execution.find("借款到期了吗？"), std::string::npos) << execution;
    EXPECT_EQ(execution.find("借款已到期。"), std::string::npos) << execution;
    const std::string later = requests[2].body["messages"].dump();
    for (const char* kept : {"借款到期了吗？", "借款已到期。", "查查财产线索", "线索如下。"})
        EXPECT_NE(later.find(kept), std::string::npos) << kept;
}

// A report run takes its tools and its contract from the execution pages'
// ports, bound to the prepared run, and is reminded to save when it would
// end without saving.
TEST_F(RunContract, AnExecutionReportRunTakesItsToolsAndContractFromThePortsAndMustSave) {
    std::vector<execution_report::ExecutionTabToolsTurn> tab_turns;
    execution_report::ExecutionWorkspacePorts ports;
    ports.load_context = [](std::string_view, std::string_view,
                                         std::string_view) -> std::expected<core::Json, std::string> {
        return core::Json{{"materials", core::Json::array()}};
    };
    ports.tab_tools = [&tab_turns](host_tools::ToolSet& tools,
                                   const execution_report::ExecutionTabToolsTurn& turn) -> std::expected<void, std::string> {
        tab_turns.push_back(turn);
        tools = testing::named_tools({"get_execution_workspace_context", "save_artifact"});
        return {};
    };
    ports.run_contract = [](const execution_report::ExecutionRunContractTurn& turn)
        -> std::expected<std::string, std::string> {
        return std::string("\n\n【执行报告运行合同 ") + std::string(wm::enum_name(turn.page)) + "】\n";
    };
    execution_report::register_execution_desk(context->desks, std::move(ports));
    fake.script(FakeAnswer::say({"报告如下。"}));
    fake.script(FakeAnswer::call("c1", "save_artifact", "{}"));
    fake.script(FakeAnswer::say({"已保存。"}));
    auto turn = admitted("分析执行案情");
    turn.scenario = wm::kScenarioEnforcement;
    turn.page_context = wm::CaseDetailPageContext::execution_report;
    turn.execution_report_kind = wm::ExecutionReportGenerationKind::execution_report;
    auto receipt = assemble_workbench_run_contract(*context, turn);
    ASSERT_TRUE(receipt) << receipt.error();
    ASSERT_EQ(settled_state(receipt->run.run_id), "completed");

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(tool_names(requests[0].body), (std::vector<std::string>{"get_execution_workspace_context", "save_artifact"}));
    EXPECT_NE(system_text(requests[0].body).find("【执行报告运行合同 execution-report】"), std::string::npos);
    EXPECT_NE(requests[1].body["messages"].dump().find(std::string(execution_report::kExecutionReportSaveNudge)), std::string::npos);
    // The preview knows no run; the bound tools carry the prepared one and
    // the input frozen for it.
    ASSERT_EQ(tab_turns.size(), 2u);
    EXPECT_FALSE(tab_turns[0].run_id);
    EXPECT_EQ(tab_turns[1].run_id, receipt->run.run_id);
    EXPECT_EQ(tab_turns[1].report_input, (core::Json{{"materials", core::Json::array()}}));
    EXPECT_EQ(tab_turns[1].report_kind, wm::ExecutionReportGenerationKind::execution_report);
}

// A report run from the execution pages starts afresh: it replays neither
// the ordinary conversation nor the execution pages' own; the ordinary turn
// after it replays every earlier turn, the report's included.
TEST_F(RunContract, AReportRunReplaysNoHistoryAndTheNextOrdinaryTurnReplaysAll) {
    execution_report::ExecutionWorkspacePorts ports;
    ports.load_context = [](std::string_view, std::string_view,
                                         std::string_view) -> std::expected<core::Json, std::string> {
        return core::Json{{"materials", core::Json::array()}};
    };
    ports.tab_tools = [](host_tools::ToolSet& tools,
                         const execution_report::ExecutionTabToolsTurn&) -> std::expected<void, std::string> {
        tools = testing::named_tools({"get_execution_workspace_context", "save_artifact"});
        return {};
    };
    ports.run_contract = [](const execution_report::ExecutionRunContractTurn&) -> std::expected<std::string, std::string> {
        return std::string("\n\n【执行报告运行合同】\n");
    };
    execution_report::register_execution_desk(context->desks, std::move(ports));
    auto run = [&](wm::WorkbenchTurnRequest turn) {
        auto receipt = assemble_workbench_run_contract(*context, turn);
        ASSERT_TRUE(receipt) << receipt.error();
        ASSERT_EQ(settled_state(receipt->run.run_id), "completed");
    };
    fake.script(FakeAnswer::say({"借款已到期。"}));
    run(admitted("借款到期了吗？"));
    fake.script(FakeAnswer::say({"线索如下。"}));
    auto leads = admitted("查查财产线索");
    leads.scenario = wm::kScenarioEnforcement;
    leads.page_context = wm::CaseDetailPageContext::execution_leads;
    run(leads);

    fake.script(FakeAnswer::say({"报告草稿。"}));
    fake.script(FakeAnswer::call("c1", "save_artifact", "{}"));
    fake.script(FakeAnswer::say({"报告已保存。"}));
    auto report = admitted("生成执行报告");
    report.scenario = wm::kScenarioEnforcement;
    report.page_context = wm::CaseDetailPageContext::execution_report;
    report.execution_report_kind = wm::ExecutionReportGenerationKind::execution_report;
    run(report);

    fake.script(FakeAnswer::say({"好的。"}));
    run(admitted("利息怎么算？"));

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 6u);
    const std::string report_sent = requests[2].body["messages"].dump();
    for (const char* earlier : {"借款到期了吗？", "借款已到期。", "查查财产线索", "线索如下。"})
        EXPECT_EQ(report_sent.find(earlier), std::string::npos) << earlier;
    const std::string later = requests[5].body["messages"].dump();
    for (const char* kept : {"借款到期了吗？", "借款已到期。", "查查财产线索", "线索如下。", "报告已保存。"})
        EXPECT_NE(later.find(kept), std::string::npos) << kept;
}

// The lawyer's turn text and the task type, by the first rule that holds.
TEST(UserTurnText, TheFirstRuleThatAppliesGivesTheTextAndTheTaskType) {
    using T = wm::WorkbenchTaskType;
    const auto litigation = promptvault::scenario_contract_for(promptvault::WorkbenchScenario::litigation);
    const auto diligence = promptvault::scenario_contract_for(promptvault::WorkbenchScenario::diligence);
    struct Case {
        std::string name;
        std::function<void(PromptLayerInputs&)> change;
        std::optional<promptvault::ScenarioContract> contract;
        std::string text;
        T type;
    };
    const std::vector<Case> cases = {
        {"plain", [](auto&) {}, litigation, "请看合同", T::FreeQa},
        {"plain without contract", [](auto&) {}, std::nullopt, "请看合同", T::FreeQa},
        {"plain in diligence", [](auto&) {}, diligence, "请看合同", T::DiligenceMaterialQa},
        {"skill library assistant with a quick action",
         [](auto& in) {
             in.workspace_purpose = "skill_assistant";
             in.quick_action = wm::WorkbenchQuickAction::compile_legal_basis;
         },
         std::nullopt, "请看合同", T::FreeQa},
        {"quick action",
         [](auto& in) {
             in.quick_action = wm::WorkbenchQuickAction::compile_legal_basis;
             in.quick_action_skill_text = "技能";
         },
         litigation, "法律依据", T::LegalBasisList},
        {"quick action before a governed action",
         [](auto& in) {
             in.quick_action = wm::WorkbenchQuickAction::diligence_legal_evaluation;
             in.quick_action_skill_text = "技能";
             in.governed_action_text = "受治理任务正文";
         },
         diligence, "法律评价", T::DiligenceLegalEvaluation},
        {"diligence section task", [](auto& in) { in.turn_note = "【本轮按节任务】"; }, diligence,
         "请看合同\n\n【本轮按节任务】", T::DiligenceMaterialQa},
        {"governed action", [](auto& in) { in.governed_action_text = "受治理任务正文"; }, litigation, "受治理任务正文",
         T::FreeQa},
    };
    for (const auto& c : cases) {
        PromptLayerInputs in;
        in.now = {2026, 3, 1, 9, 0, 0, 0, 8 * 3600};
        in.workspace_purpose = "user";
        in.content = "请看合同";
        in.scenario_contract = c.contract;
        c.change(in);
        auto built = build_turn_prompt(in);
        ASSERT_TRUE(built) << c.name << ": " << built.error();
        EXPECT_EQ(built->user_turn_text, c.text) << c.name;
        EXPECT_EQ(built->task_type, c.type) << c.name;
    }
}

// The reading side of vision: every tool it builds is the re-frozen one.
class RefreezingVisionPort final : public VisionToolPort {
public:
    std::mutex mu;
    std::vector<std::string> run_ids;
    std::expected<VisionCandidateSet, std::string> list_case_candidates(std::string_view, std::string_view,
                                                                        std::string_view,
                                                                        const std::vector<std::string>&) override {
        return VisionCandidateSet{};
    }
    std::unique_ptr<host_tools::HostTool> inspect_visual_material_tool(const VisionToolRequest& request) override {
        std::lock_guard g(mu);
        run_ids.push_back(request.run_id);
        return std::make_unique<testing::NamedTool>("inspect_visual_material", "重新冻结的识图工具");
    }
};

// A paused case run resumes through the control operation in the next
// epoch of its session: the model sees the checkpoint in the system prompt
// and the continuation from its objective, no lead research, and the visual
// tool frozen again for the new run. A second active case workspace or an
// archived conversation stops the resume first.
TEST_F(RunContract, APausedRunResumesThroughTheControlOperationFromItsCheckpoint) {
    context->vision = std::make_shared<RefreezingVisionPort>();
    script_stalling_answer("先看借条");
    auto sent = send("请审查借条");
    ASSERT_TRUE(sent) << sent.error();
    const std::string paused = scalar("SELECT run_id FROM agent_run_epochs WHERE session_id = '" + session + "'");
    ASSERT_NO_FATAL_FAILURE(pause_after_first_request(paused));
    const std::string task = scalar("SELECT id FROM agent_tasks WHERE data_space_id = '" + space + "'");

    // The resume rebuilds on what the control validated; a second active
    // case workspace may be opened in between.
    const std::string second = core::new_uuid_v4();
    std::mutex basis_mu;
    std::optional<run_control::ResumeControlBasis> basis;
    bool open_second_workspace = true;
    run_control::ApplicationContext app{[&](const run_control::ResumeControlBasis& b) {
        {
            std::lock_guard g(basis_mu);
            basis = b;
        }
        if (open_second_workspace)
            exec("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, created_at, "
                 "updated_at) VALUES ('" + second + "', '" + space + "', 'case', '" + case_id + "', '第二个案件台', " +
                 t + ", " + t + ")");
        return resume_paused_workbench_run(*context, b);
    }};
    auto control = [&]() {
        run_control::WorkbenchControlInput c;
        c.workspace_id = workspace;
        c.expected_workspace_revision =
            std::stoll(scalar("SELECT revision FROM workbench_workspaces WHERE id = '" + workspace + "'"));
        c.session_id = session;
        c.run_id = paused;
        c.run_epoch = 1;
        c.request_id = core::new_uuid_v4();
        c.task_id = task;
        c.action = run_control::WorkbenchControlAction::resume;
        return run_control::run_workbench_control(c, *database, space, *context->hub, &app);
    };

    auto refused = control();
    ASSERT_TRUE(refused) << refused.error();
    const auto* unavailable = std::get_if<run_control::outcome::Unavailable>(&refused->outcome);
    ASSERT_TRUE(unavailable) << run_control::control_outcome_to_json(refused->outcome).dump();
    EXPECT_EQ(unavailable->reason, std::optional<std::string>("当前工作区已经变化或不唯一，请回到原来的页面再继续"));
    open_second_workspace = false;
    db::testing::exec_unguarded(*database, "workbench_workspaces",
                                "UPDATE workbench_workspaces SET archived_at = " + t + " WHERE id = '" + second + "'");

    // An archived conversation: no sentence for the lawyer.
    {
        std::lock_guard g(basis_mu);
        ASSERT_TRUE(basis);
    }
    db::testing::exec_unguarded(*database, "workbench_conversations",
                                "UPDATE workbench_conversations SET archived_at = " + t + " WHERE id = '" + conversation + "'");
    auto archived = resume_paused_workbench_run(*context, *basis);
    ASSERT_TRUE(std::holds_alternative<run_control::NotRebuildable>(archived));
    EXPECT_EQ(std::get<run_control::NotRebuildable>(archived).reason, std::nullopt);
    db::testing::exec_unguarded(*database, "workbench_conversations",
                                "UPDATE workbench_conversations SET archived_at = NULL WHERE id = '" + conversation + "'");
    EXPECT_EQ(settled_state(paused), "paused") << "a failed resume leaves the paused run as it was";

    // The resume: the model calls the visual tool once, then answers.
    fake.script(FakeAnswer::call("call-v", "inspect_visual_material",
                                 R"({"source_ref":"doc-1","page_ref":"1","question":"写了什么"})"));
    fake.script(FakeAnswer::say({"借条金额十万元。"}));
    const std::size_t before = fake.requests().size();
    auto resumed = control();
    ASSERT_TRUE(resumed) << resumed.error();
    ASSERT_TRUE(std::holds_alternative<run_control::outcome::Accepted>(resumed->outcome))
        << run_control::control_outcome_to_json(resumed->outcome).dump();
    ASSERT_TRUE(resumed->identity);
    EXPECT_EQ(resumed->identity->run_epoch, 2);
    EXPECT_EQ(resumed->identity->session_id, session);
    EXPECT_EQ(settled_state(resumed->identity->run_id), "completed");
    EXPECT_EQ(settled_state(paused), "paused");

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), before + 2);
    const auto& body = requests[before].body;
    const std::string system = system_text(body);
    EXPECT_NE(system.find("════════════════ 恢复任务 ════════════════"), std::string::npos) << system;
    EXPECT_NE(system.find("借款纠纷"), std::string::npos) << "the case layer, read again";
    // The layer closes with the contract of the scenario's own task, as a
    // fresh turn's does, and the session's overview is not shown again.
    const auto contract = system.find(
        "════════════════ 本轮任务契约 ════════════════\n- 任务: " +
        std::string(wm::task_type_name(default_task_type(promptvault::scenario_contract_for(
            promptvault::WorkbenchScenario::litigation)))));
    ASSERT_NE(contract, std::string::npos) << system;
    EXPECT_LT(system.find("借款纠纷"), contract);
    EXPECT_LT(contract, system.find("[模型能力]"));
    EXPECT_NE(system.find("\n需要从图像核对事实（扫描件、照片、收条、证件、没有文字层的 PDF 等）时，先用 list_case_docs "
                          "找到材料的 doc_id，再调用 inspect_visual_material"),
              std::string::npos)
        << "the case's reading guidance with a usable visual tool: " << system;
    const auto open = system.find("<CHECKPOINT>{"), close = system.find("}</CHECKPOINT>");
    ASSERT_NE(open, std::string::npos) << system;
    ASSERT_NE(close, std::string::npos) << system;
    auto checkpoint = core::parse_json(system.substr(open + 12, close + 1 - open - 12));
    ASSERT_TRUE(checkpoint) << system;
    const std::string objective = (*checkpoint)["objective"].get<std::string>();
    EXPECT_EQ(last_user_text(body), "继续已暂停任务。目标：" + objective +
                                        "\n若原任务依赖某项技能，先用 read_legal_skill 读全文再继续。");
    const auto tools = tool_names(body);
    EXPECT_FALSE(has(tools, "run_execution_lead_research"));
    for (std::string_view name : {"list_case_docs", "read_case_doc", "find_in_document", "ask_user", "web_search",
                                  "inspect_visual_material"})
        EXPECT_TRUE(has(tools, name)) << name;
    {
        auto* port = static_cast<RefreezingVisionPort*>(context->vision.get());
        std::lock_guard g(port->mu);
        ASSERT_FALSE(port->run_ids.empty());
        EXPECT_EQ(port->run_ids.back(), resumed->identity->run_id) << "frozen again for the new run";
    }
    // The visual tool the model called answered as the re-frozen one.
    const std::string after_call = requests[before + 1].body.dump();
    EXPECT_NE(after_call.find("inspect_visual_material"), std::string::npos);
    EXPECT_EQ(after_call.find("视觉来源将在恢复运行时由 Host 重新冻结"), std::string::npos) << after_call;
}

// A paused case run resumes with its tools bound to the new run: the
// appeal-deadline tool records for the case as it does in a first run, and
// a conversation that is a hearing's assistant conversation keeps the
// hearing's reading tool, last in the list.
TEST_F(RunContract, AResumedCaseRunRecordsTheAppealDeadlineAndKeepsItsHearingTool) {
    // A desk that lends the conversation a tool, as the hearing desk does.
    class ConversationToolDesk final : public DeskProvider {
    public:
        ConversationToolDesk(std::string space, std::string conversation)
            : space_(std::move(space)), conversation_(std::move(conversation)) {}
        std::expected<std::unique_ptr<DeskTurn>, std::string> take_turn(const DeskTurnRequest&) const override {
            return std::unique_ptr<DeskTurn>{};
        }
        std::expected<host_tools::ToolSet, std::string> conversation_tools(const db::V5Database&,
                                                                           std::string_view space_id,
                                                                           std::string_view conversation_id) const override {
            host_tools::ToolSet set;
            if (space_id == space_ && conversation_id == conversation_)
                set.push_back(std::make_unique<testing::NamedTool>("read_hearing_turns", "读取庭审记录"));
            return set;
        }

    private:
        std::string space_, conversation_;
    };
    context->desks.add("hearing", std::make_shared<const ConversationToolDesk>(space, conversation));

    script_stalling_answer("先看判决书");
    auto sent = send("判决书收到了，帮我登记上诉期");
    ASSERT_TRUE(sent) << sent.error();
    const std::string paused = latest_run();
    ASSERT_NO_FATAL_FAILURE(pause_after_first_request(paused));

    fake.script(FakeAnswer::call("call-appeal", "record_appeal_deadline", R"({"receivedOn":"2026-01-31"})"));
    fake.script(FakeAnswer::say({"已登记上诉期。"}));
    const std::size_t before = fake.requests().size();
    auto resumed = resume_through_control(paused);
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(settled_state(*resumed), "completed");

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), before + 2);
    const auto tools = tool_names(requests[before].body);
    ASSERT_FALSE(tools.empty());
    EXPECT_EQ(tools.back(), "read_hearing_turns") << ::testing::PrintToString(tools);
    EXPECT_TRUE(has(tools, "record_appeal_deadline")) << ::testing::PrintToString(tools);
    const std::string after_call = requests[before + 1].body["messages"].dump();
    EXPECT_EQ(after_call.find("尚未绑定当前 Host run"), std::string::npos) << after_call;
    EXPECT_NE(after_call.find(R"(\"dueOn\":\"2026-02-24\")"), std::string::npos) << after_call;
    EXPECT_EQ(scalar("SELECT received_on || ' ' || due_on || ' ' || recorded_by FROM case_appeal_deadlines "
                     "WHERE case_file_id = '" + case_id + "'"),
              "2026-01-31 2026-02-24 assistant");
}

// The memories a paused run was given, and the runs they are recorded for
// again.
class ResumedMemory : public AssistantMemoryPort {
public:
    std::string paused;
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> recorded;  // paused run, new run
    std::atomic<int> fired = 0;
    std::expected<std::optional<MemoryInjection>, std::string> memory_injection(const MemoryInjectionTurn&) override {
        return std::optional<MemoryInjection>();
    }
    MemoryInjectionSignal spawn_injection_writeback(const MemoryInjectionTurn&, const MemoryInjection&,
                                                    std::string_view) override {
        return {};
    }
    std::expected<std::optional<MemoryInjection>, std::string> resumed_memory_injection(
        std::string_view, const std::optional<std::string>&, std::string_view run_id) override {
        if (run_id != paused) return std::optional<MemoryInjection>();
        return std::optional<MemoryInjection>(MemoryInjection{"## 用户长期记忆（续跑）\n- [写作] 结论先行\n", {"m1"}});
    }
    MemoryInjectionSignal resumed_injection_writeback(std::string_view, std::string_view paused_run_id,
                                                      std::string_view new_run_id,
                                                      const MemoryInjection& injection) override {
        EXPECT_EQ(injection.memory_ids, std::vector<std::string>{"m1"});
        std::lock_guard g(mu);
        recorded.emplace_back(paused_run_id, new_run_id);
        return [this] { ++fired; };
    }
};

// A paused run of a standalone drafting workspace resumes with the
// workspace's drafting layer (its document kind and the Word export hint)
// and the memories the paused run was given, recorded again for the new run
// once it holds the resumption.
TEST_F(RunContract, AResumedStandaloneRunKeepsItsDraftingLayer) {
    auto memory = std::make_shared<ResumedMemory>();
    context->memory = memory;
    context->settings_document = [] {
        settings::V5Settings s;
        s.migrated.emplace();
        s.migrated->ai.pi_provider_id = "deepseek";
        s.migrated->ai.pi_model_id = "deepseek-chat";
        s.migrated->ai.ai_soul_md = "先给结论，再讲理由。";
        return std::expected<settings::V5Settings, std::string>(std::move(s));
    };
    auto created = workbench::create_ai_workspace(database->pool(), ai_workspace::AiWorkspaceKind::writing, "独立起草",
                                                  "civil_complaint");
    ASSERT_TRUE(created) << created.error();
    workspace = created->workspaceId;
    open_conversation();
    script_stalling_answer("先列提纲");
    auto receipt = assemble_workbench_run_contract(*context, admitted_standalone("帮我起草起诉状"));
    ASSERT_TRUE(receipt) << receipt.error();
    const std::string paused = receipt->run.run_id;
    memory->paused = paused;
    ASSERT_NO_FATAL_FAILURE(pause_after_first_request(paused));

    fake.script(FakeAnswer::say({"提纲如下。"}));
    const std::size_t before = fake.requests().size();
    auto resumed = resume_through_control(paused);
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(settled_state(*resumed), "completed");
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const std::string system = system_text(requests[before].body);
    EXPECT_NE(system.find("════════════════ 恢复任务 ════════════════"), std::string::npos) << system;
    EXPECT_NE(system.find("本工作区文种"), std::string::npos) << system;
    EXPECT_NE(system.find("drafting_export_word"), std::string::npos) << system;
    // The task contract, then the lawyer's working style below it.
    const auto contract = system.find("本轮任务契约 ════════════════\n- 任务: 自由问答");
    ASSERT_NE(contract, std::string::npos) << system;
    const auto soul = system.find("AI Soul（低优先级工作风格）");
    ASSERT_NE(soul, std::string::npos) << system;
    EXPECT_LT(contract, soul);
    EXPECT_NE(system.find("先给结论，再讲理由。", soul), std::string::npos) << system;
    EXPECT_NE(system.find("\n\n## 用户长期记忆（续跑）\n- [写作] 结论先行\n"), std::string::npos) << system;
    std::lock_guard g(memory->mu);
    EXPECT_EQ(memory->recorded, (std::vector<std::pair<std::string, std::string>>{{paused, *resumed}}));
    EXPECT_EQ(memory->fired.load(), 1);
}

// A paused standalone run resumes with the workspace's pictures as they are
// now, frozen again for the new run and named in the prompt newest first; a
// PDF is no picture candidate, and the case's reading guidance stays out.
TEST_F(RunContract, AResumedStandaloneRunNamesThePicturesFrozenAgain) {
    context->vision = std::make_shared<RefreezingVisionPort>();
    auto created = workbench::create_ai_workspace(database->pool(), ai_workspace::AiWorkspaceKind::writing, "独立起草",
                                                  "civil_complaint");
    ASSERT_TRUE(created) << created.error();
    workspace = created->workspaceId;
    open_conversation();
    script_stalling_answer("先看收条");
    auto receipt = assemble_workbench_run_contract(*context, admitted_standalone("帮我看看收条"));
    ASSERT_TRUE(receipt) << receipt.error();
    const std::string paused = receipt->run.run_id;
    ASSERT_NO_FATAL_FAILURE(pause_after_first_request(paused));

    // Added while the run was paused: the resume reads the workspace anew.
    int n = 0;
    for (const std::string name : {"收条.JPG", "现场照片.png", "合同.pdf"}) {
        ++n;
        exec("INSERT INTO workspace_attachments (id, data_space_id, workspace_id, filename, display_name, "
             "source_path, canonical_path, file_identity, source_sha256, byte_size, access_state, "
             "extraction_status, created_at, updated_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', '" +
             workspace + "', '" + name + "', '" + name + "', '/in/" + std::to_string(n) + "', '/in/" +
             std::to_string(n) + "', 'linux:" + std::to_string(n) + "', '" + std::string(64, 'a') +
             "', 10, 'accessible', 'needs_ocr', '2026-03-01T08:00:0" + std::to_string(n) + "+00:00', " + t + ")");
    }

    fake.script(FakeAnswer::say({"收条写明已收到十万元。"}));
    const std::size_t before = fake.requests().size();
    auto resumed = resume_through_control(paused);
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(settled_state(*resumed), "completed");

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const std::string system = system_text(requests[before].body);
    EXPECT_NE(system.find("\n恢复运行重新冻结的视觉候选：现场照片.png、收条.JPG\n仅在当前任务确实需要图像事实时调用 "
                          "inspect_visual_material；同一 source_ref 只能使用自己前缀下的 page_ref。"),
              std::string::npos)
        << system;
    EXPECT_EQ(system.find("合同.pdf"), std::string::npos) << system;
    EXPECT_EQ(system.find("先用 list_case_docs 找到材料的 doc_id"), std::string::npos) << system;
    EXPECT_TRUE(has(tool_names(requests[before].body), "inspect_visual_material"));
    auto* port = static_cast<RefreezingVisionPort*>(context->vision.get());
    std::lock_guard g(port->mu);
    ASSERT_FALSE(port->run_ids.empty());
    EXPECT_EQ(port->run_ids.back(), *resumed) << "frozen again for the new run";
}

// A workspace of a diligence project is the retired diligence assistant's:
// its resume is refused with a log line and no sentence for the lawyer.
TEST_F(RunContract, TheResumeOfALegacyDiligenceWorkspaceIsRefusedWithoutText) {
    const std::string project = "case-" + core::new_uuid_v4(), project_workspace = core::new_uuid_v4(),
                      project_conversation = "conv-" + core::new_uuid_v4(), project_session = core::new_uuid_v4();
    exec("INSERT INTO case_files (id, data_space_id, title, primary_classification, created_by_principal_id, created_at, "
         "updated_at, matter_kind, scenario) VALUES ('" + project + "', '" + space + "', '尽调项目', NULL, '" + principal +
         "', " + t + ", " + t + ", 'diligence', 'diligence');" +
         "INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, created_at, updated_at) "
         "VALUES ('" + project_workspace + "', '" + space + "', 'case', '" + project + "', '尽调台', " + t + ", " + t + ");" +
         "INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, created_at, updated_at) "
         "VALUES ('" + project_conversation + "', '" + space + "', '" + project_workspace + "', '对话', " + t + ", " + t +
         ");" + "INSERT INTO agent_sessions (id, data_space_id, conversation_id, created_at, updated_at) VALUES ('" +
         project_session + "', '" + space + "', '" + project_conversation + "', " + t + ", " + t + ");" +
         "INSERT INTO workbench_conversation_sessions (conversation_id, session_id, attach_order, attached_at) "
         "VALUES ('" + project_conversation + "', '" + project_session + "', 1, " + t + ")");
    run_control::ResumeControlBasis b;
    b.data_space_id = space;
    b.workspace_id = project_workspace;
    b.workspace_revision = 1;
    b.scope_kind = "case";
    b.case_id = project;
    b.conversation_id = project_conversation;
    b.session_id = project_session;
    b.run_id = core::new_uuid_v4();
    b.run_epoch = 1;
    b.capability_snapshot_id = "cap-1";
    b.runtime_provenance_id = "prov-1";
    b.scope_revision = 1;
    b.workspace_fingerprint = core::sha256_hex("w");
    b.source_fingerprint = core::sha256_hex("s");
    b.task_id = core::new_uuid_v4();
    const std::size_t before = fake.requests().size();
    auto answer = resume_paused_workbench_run(*context, b);
    ASSERT_TRUE(std::holds_alternative<run_control::NotRebuildable>(answer));
    EXPECT_EQ(std::get<run_control::NotRebuildable>(answer).reason, std::nullopt);
    const auto lines = base::recent_log_lines();
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) {
                               return l.find("[workbench-resume] 旧尽调用户恢复已拒绝：改用项目独立 Agent") !=
                                      std::string::npos;
                           }),
              lines.end());
    EXPECT_EQ(fake.requests().size(), before);
}

// The sentences a failure of the resume becomes, and the continuation.
TEST(WorkbenchResumeTexts, FailuresMapToTheirSentencesAndTheObjectiveIsTrimmed) {
    // The code decides; the words of a failure without its code do not.
    const struct {
        std::string_view code;
        std::string message;
        std::optional<std::string> text;
    } cases[] = {
        {kWorkspaceScopeChangedCode, "standalone 工作区已失效", "当前工作区已经变化或不唯一，请回到原来的页面再继续"},
        {kWorkspaceScopeChangedCode, "resume V5 案件 scope 已失效或活动工作台不唯一",
         "当前工作区已经变化或不唯一，请回到原来的页面再继续"},
        {kWorkspaceScopeChangedCode, "", "当前工作区已经变化或不唯一，请回到原来的页面再继续"},
        {"scope_unsupported", "resume workspace scope 不受支持", "当前工作台不支持继续这条任务，请回到原来的案件或文书页再试"},
        {wm::kProviderCredentialReadFailedCode, "读取 AI 凭据状态失败: 凭据库锁定",
         "当前 AI 凭据暂时读不出来，请到「设置 → AI」重新验证后再继续"},
        {wm::kProviderCredentialMissingCode, "当前 AI Provider 尚未配置有效凭据", "当前 AI Provider 尚未配置有效凭据"},
        {wm::kProviderActivationMissingCode, "当前 AI Provider 尚未完成真实验证，请在“设置 → AI”验证后重试",
         "当前 AI Provider 尚未完成真实验证，请在“设置 → AI”验证后重试"},
        // A shown refusal still has to be fit to show.
        {wm::kProviderCredentialMissingCode, "/home/lawyer/.config 凭据", std::nullopt},
        {wm::kProviderActivationReadFailedCode, "读取 AI 激活状态失败：x", std::nullopt},
        // The execution page's sentence is shown by the live session on the
        // source's flag; its words alone, without a code, are not shown here.
        {"resume_failed", "执行页的这轮对话不能暂停后续跑，请在执行页重新发问", std::nullopt},
        {"resume_failed", "standalone 工作区已失效", std::nullopt},
        {"resume_failed", "resume workspace scope 不受支持", std::nullopt},
        {"resume_failed", "读取 AI 凭据状态失败: 凭据库锁定", std::nullopt},
        {"resume_failed", "当前 AI Provider 尚未配置有效凭据", std::nullopt},
        {"resume_failed", "resume case scope 缺少 case_file_id", std::nullopt},
        {"resume_failed", "resume requires a user conversation binding", std::nullopt},
        {"resume_failed", "尽调助手已改用独立 Agent，请在项目页右侧的 Agent 里继续。", std::nullopt},
        {"resume_failed", "workbench_scenario_query_failed", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resume_failure_text(base::new_coded_error(c.code, c.message)), c.text) << c.code << " " << c.message;
    EXPECT_EQ(resume_continuation_text("  \n 核对借条金额\t\n"),
              "继续已暂停任务。目标：核对借条金额\n若原任务依赖某项技能，先用 read_legal_skill 读全文再继续。");
    EXPECT_EQ(require_resume_case_file_id(std::nullopt).error(), "resume case scope 缺少 case_file_id");
    EXPECT_EQ(require_resume_case_file_id(std::string("case-1")).value(), "case-1");
}

}  // namespace
}  // namespace qm::run_contract

namespace qm::run_contract {
namespace {

// The tool results of a request, in order.
std::vector<core::Json> kb_tool_results(const core::Json& body) {
    std::vector<core::Json> out;
    for (const auto& m : body["messages"])
        if (m.value("role", "") == "tool") {
            auto parsed = core::Json::parse(m.value("content", ""), nullptr, false);
            out.push_back(parsed.is_discarded() ? core::Json(m.value("content", "")) : parsed);
        }
    return out;
}

// A standalone research turn searches the lawyer's knowledge base through
// `search_local_kb` and removes a note with the KB delete tool.
TEST_F(RunContract, AStandaloneTurnSearchesTheKnowledgeBaseAndItsDeleteMakesOneTrashBatch) {
    const std::filesystem::path kb = dir.path() / "知识库";
    auto put = [&](const std::string& rel, const std::string& text) { ::qm::testing::write_file(kb / rel, text); };
    put("raw/notes/[国法]民法典.md", "# 民法典\n第五百八十五条 当事人可以约定一方违约时应当根据违约情况向对方支付违约金。\n");
    put("raw/notes/[参考文章] 解除通知.md",
        "---\nsource_label: 参考观点\nmaterial_kind: web_article\nwiki_status: carded\n---\n解除通知到达对方时生效。\n");
    put("wiki/sources/解除通知卡.md", "---\nsource_path: raw/notes/[参考文章] 解除通知.md\n---\n# 解除通知卡\n解除通知的要点。\n");
    put("wiki/topics/情势变更.md", "# 情势变更\n情势变更 情势变更 情势变更 情势变更\n");
    const std::string exact = "保证期间" + std::string(5'242'880 - 12, 'a');
    put("raw/notes/exact.md", exact);
    put("raw/notes/over.md", exact + "a");
    put("raw/yuandian-cache/法条-1_缓存.md", "只在缓存里的词\n");
    put("raw/notes/随手.md", "随手记\n");
    context->settings_document = settings_with_kb(kb);
    ASSERT_NO_FATAL_FAILURE(open_standalone(ai_workspace::AiWorkspaceKind::research, "检索"));

    struct Search {
        core::Json args;
        std::function<void(const core::Json&)> check;
    };
    auto top = [](const core::Json& r) { return r["results"].empty() ? core::Json() : r["results"][0]; };
    const std::vector<Search> searches = {
        {{{"keyword", "民法典第五百八十五条"}},
         [&](const core::Json& r) { EXPECT_EQ(top(r)["relative_path"], "raw/notes/[国法]民法典.md"); EXPECT_EQ(r["strong"], true); }},
        {{{"keyword", "民法典第585条"}},
         [&](const core::Json& r) { EXPECT_EQ(top(r)["relative_path"], "raw/notes/[国法]民法典.md"); }},
        {{{"keyword", "解除通知"}},
         [&](const core::Json& r) {
             EXPECT_EQ(top(r)["relative_path"], "wiki/sources/解除通知卡.md");
             EXPECT_EQ(top(r)["folded_originals"][0]["relative_path"], "raw/notes/[参考文章] 解除通知.md");
             EXPECT_EQ(r["count"], 1);
         }},
        {{{"keyword", "情势变更"}},
         [&](const core::Json& r) {
             EXPECT_EQ(top(r)["relative_path"], "wiki/topics/情势变更.md");
             EXPECT_LE(top(r)["score"].get<double>(), 39.0);
             EXPECT_EQ(r["strong"], false);
         }},
        {{{"keyword", "保证期间"}},
         [&](const core::Json& r) {
             ASSERT_EQ(r["count"], 1);
             EXPECT_EQ(top(r)["relative_path"], "raw/notes/exact.md");
         }},
        {{{"keyword", "只在缓存里的词"}}, [&](const core::Json& r) { EXPECT_EQ(r["count"], 0); }},
        {{{"keyword", "只在缓存里的词"}, {"include_yuandian_cache", true}},
         [&](const core::Json& r) { EXPECT_EQ(top(r)["scope"], "YuandianCache"); }},
    };
    for (size_t i = 0; i < searches.size(); ++i)
        fake.script(FakeAnswer::call("call-s" + std::to_string(i), "search_local_kb", searches[i].args.dump()));
    fake.script(FakeAnswer::call("call-del", "delete_kb_file", R"({"relative_path":"raw/notes/随手.md"})"));
    fake.script(FakeAnswer::say({"检索完毕。"}));

    auto turn = admitted_standalone("查一下知识库");
    auto receipt = assemble_workbench_run_contract(*context, turn);
    ASSERT_TRUE(receipt) << receipt.error();
    ASSERT_EQ(settled_state(receipt->run.run_id), "completed");
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), searches.size() + 2);
    const auto results = kb_tool_results(requests.back().body);
    ASSERT_EQ(results.size(), searches.size() + 1);
    for (size_t i = 0; i < searches.size(); ++i) {
        SCOPED_TRACE(searches[i].args.dump());
        ASSERT_TRUE(results[i].is_object()) << results[i].dump();
        searches[i].check(results[i]);
        EXPECT_EQ(results[i].dump().find(kb.string()), std::string::npos) << "no absolute path";
    }
    EXPECT_NE(results.back().dump().find("已移到最近删除：raw/notes/随手.md"), std::string::npos) << results.back().dump();
    std::vector<std::filesystem::path> batches;
    for (const auto& e : std::filesystem::directory_iterator(kb / "00_ARCHIVE/已删除")) batches.push_back(e.path());
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(batches[0] / "raw/notes/随手.md"));
    const auto index = core::parse_json(core::read_file(batches[0] / ".trash.json").value_or(""));
    ASSERT_TRUE(index);
    EXPECT_EQ((*index)["source"], "ai");
    EXPECT_EQ((*index)["reason"], "deleted");
    EXPECT_EQ((*index)["items"][0]["relative"], "raw/notes/随手.md");
    EXPECT_FALSE(std::filesystem::exists(kb / "raw/notes/随手.md"));
}

// A standalone writing run reads articles from the law file the lawyer chose:
// an exact name, a short name resolved with its note, and a law the library
// lacks whose text the knowledge base holds. A case-bound run has no law
// database tool at all.
TEST_F(RunContract, AStandaloneRunReadsArticlesThroughTheLawToolsAndACaseRunHasNone) {
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", dir.path().string()};
    ASSERT_TRUE(settings::load_or_create_v5_settings(context->paths, base::AppVariant::Stable));
    const std::filesystem::path library = dir.path() / "law_data.db";
    std::filesystem::copy_file(QM_LAW_SAMPLE_DB, library);
    ASSERT_TRUE(law_db::save_law_db_path_setting(library.string()));
    const std::filesystem::path kb = dir.path() / "知识库";
    ::qm::testing::write_file(kb / "raw/notes/[国法]中华人民共和国消费者权益保护法.md",
                              "# 中华人民共和国消费者权益保护法\n第五十五条 经营者提供商品或者服务有欺诈行为的，应当按照"
                              "消费者的要求增加赔偿其受到的损失。\n");
    context->settings_document = settings_with_kb(kb);
    const std::string case_workspace = workspace;
    ASSERT_NO_FATAL_FAILURE(open_standalone(ai_workspace::AiWorkspaceKind::writing, "起草"));

    fake.script(FakeAnswer::call("call-exact", "law_db_get_article",
                                 R"({"law_name":"中华人民共和国劳动合同法","article_number":82})"));
    fake.script(FakeAnswer::call("call-short", "law_db_get_article",
                                 R"({"law_name":"民诉法","article_number":"第一百二十二条"})"));
    fake.script(FakeAnswer::call("call-kb", "law_db_get_article",
                                 R"({"law_name":"中华人民共和国消费者权益保护法","article_number":"第五十五条"})"));
    fake.script(FakeAnswer::say({"条文已取回。"}));
    auto turn = admitted_standalone("把这几条法条取来");
    auto receipt = assemble_workbench_run_contract(*context, turn);
    ASSERT_TRUE(receipt) << receipt.error();
    ASSERT_EQ(settled_state(receipt->run.run_id), "completed");
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 4u);
    const auto tools = tool_names(requests.front().body);
    for (std::string_view name : {"law_db_get_article", "law_db_search", "law_db_verify", "law_db_get_articles"})
        EXPECT_TRUE(has(tools, name)) << name;
    EXPECT_FALSE(has(tools, "law_semantic_search")) << "no semantic service is set";

    const auto results = kb_tool_results(requests.back().body);
    ASSERT_EQ(results.size(), 3u);
    for (const auto& r : results) ASSERT_TRUE(r.is_object()) << r.dump();
    EXPECT_TRUE(results[0]["found"].get<bool>());
    EXPECT_EQ(results[0]["source"], "本机法条库");
    EXPECT_TRUE(results[0]["article"]["content"].get<std::string>().starts_with("用人单位自用工之日起超过一个月"));
    EXPECT_TRUE(results[0]["_quillmark_cite"]["link"].get<std::string>().starts_with("qm-law:lawdb:"));
    // Compact, with its keys in byte order, as the model reads it.
    std::string first_text;
    for (const auto& m : requests.back().body["messages"])
        if (m.value("role", "") == "tool" && first_text.empty()) first_text = m.value("content", "");
    EXPECT_EQ(first_text.find(": "), std::string::npos) << first_text;
    EXPECT_LT(first_text.find("\"_quillmark_cite\""), first_text.find("\"article\""));
    EXPECT_LT(first_text.find("\"cutoff\""), first_text.find("\"data_version\""));
    EXPECT_EQ(results[1]["name_status"], "resolved_as") << results[1].dump();
    EXPECT_EQ(results[1]["resolved_as"]["note"], "按《中华人民共和国民事诉讼法》取条（原写《民诉法》）");
    EXPECT_EQ(results[2]["name_status"], "law_not_in_library") << results[2].dump();
    EXPECT_EQ(results[2]["yuandian"]["layer"], "本机知识库") << results[2].dump();
    EXPECT_NE(results[2]["yuandian"].dump().find("经营者提供商品或者服务有欺诈行为的"), std::string::npos);

    // The case's own conversation: the same library, no law database tool.
    workspace = case_workspace;
    open_conversation();
    fake.script(FakeAnswer::say({"好的。"}));
    auto in_case = assemble_workbench_run_contract(*context, admitted("民法典第585条怎么规定？"));
    ASSERT_TRUE(in_case) << in_case.error();
    ASSERT_EQ(settled_state(in_case->run.run_id), "completed");
    requests = fake.requests();
    const auto case_tools = tool_names(requests.back().body);
    EXPECT_TRUE(has(case_tools, "list_case_docs"));
    EXPECT_FALSE(has(case_tools, "law_db_get_article"));
    EXPECT_FALSE(has(case_tools, "law_semantic_search"));
}


// The turn's law citation keeps the article text the run's law tool
// returned, not the answer's own wording of it.
TEST_F(RunContract, ATurnsLawCitationKeepsTheArticleItsLawToolReturned) {
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", dir.path().string()};
    ASSERT_TRUE(settings::load_or_create_v5_settings(context->paths, base::AppVariant::Stable));
    const std::filesystem::path library = dir.path() / "law_data.db";
    std::filesystem::copy_file(QM_LAW_SAMPLE_DB, library);
    ASSERT_TRUE(law_db::save_law_db_path_setting(library.string()));
    ASSERT_NO_FATAL_FAILURE(open_standalone(ai_workspace::AiWorkspaceKind::writing, "起草"));
    fake.script(FakeAnswer::call("call-exact", "law_db_get_article",
                                 R"({"law_name":"中华人民共和国劳动合同法","article_number":82})"));
    fake.script(FakeAnswer::say({"应支付二倍工资[1]。\n<CITATIONS>\n",
                                 R"([{"ref":1,"type":"law","source":"中华人民共和国劳动合同法第八十二条",)"
                                 R"("quote":"答案自己转述的条文"}])",
                                 "\n</CITATIONS>"}));
    auto turn = admitted_standalone("未签劳动合同怎么赔？");
    auto receipt = assemble_workbench_run_contract(*context, turn);
    ASSERT_TRUE(receipt) << receipt.error();
    ASSERT_EQ(settled_state(receipt->run.run_id), "completed");
    const std::string recorded = scalar(
        "SELECT citation_kind || '|' || source_title || '|' || quote FROM agent_assistant_turn_citations WHERE run_id = '" +
        receipt->run.run_id + "'");
    EXPECT_EQ(recorded.rfind("law|中华人民共和国劳动合同法第八十二条|用人单位自用工之日起超过一个月", 0), 0u) << recorded;
}

// A standalone run with an Exa key: the model's `exa_search` runs through
// the connector road (authorized → succeeded in the invocation ledger) and
// its answer is the tool's result; Firecrawl, without a key, is not offered.
TEST_F(RunContract, AStandaloneRunCallsExaThroughTheInvocationLedger) {
    qm::testing::FakeWebResearch web;
    web.reply("/search", {{200, R"({"results":[{"url":"https://a.cn/1","title":"违约金调整规则","text":"正文"}]})"}});
    connector_road::ConnectorRoadHostOptions road;
    road.research = [&web] {
        web_research::WebResearchConfig c;
        c.exa_api_base_url = web.url();
        c.firecrawl_api_base_url = web.url();
        c.resolve_host = [](const std::string&, uint16_t) {
            return std::optional<std::vector<std::string>>(std::vector<std::string>{"93.184.216.34"});
        };
        return c;
    };
    install_road(std::move(road));
    credentials::BrokerSaveRequest key;
    key.owner_scope = credentials::CredentialOwnerScope::global();
    key.provider_or_connector_id = "research.exa";
    key.secret = credentials::testing::secret_of("exa-run-key-0123456789");
    ASSERT_TRUE(context->broker->save_new_verified_credential(std::move(key)));

    ASSERT_NO_FATAL_FAILURE(open_standalone(ai_workspace::AiWorkspaceKind::writing, "检索"));
    fake.script(FakeAnswer::call("call-exa", "exa_search", R"({"query":"违约金 调整 规则"})"));
    fake.script(FakeAnswer::say({"已检索。"}));
    auto turn = admitted_standalone("查一下违约金调整的公开资料");
    auto receipt = assemble_workbench_run_contract(*context, turn);
    ASSERT_TRUE(receipt) << receipt.error();
    ASSERT_EQ(settled_state(receipt->run.run_id), "completed");

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto tools = tool_names(requests.front().body);
    for (std::string_view name : {"exa_search", "exa_contents", "exa_find_similar"}) EXPECT_TRUE(has(tools, name)) << name;
    EXPECT_FALSE(has(tools, "firecrawl_search"));
    EXPECT_EQ(std::count(tools.begin(), tools.end(), "exa_search"), 1);
    const auto results = kb_tool_results(requests.back().body);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].is_object()) << results[0].dump();
    EXPECT_EQ(results[0]["provider"], "exa");
    EXPECT_EQ(results[0]["results"][0]["title"], "违约金调整规则");
    const auto seen = web.take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].api_key, "exa-run-key-0123456789");

    const std::string id = scalar("SELECT id FROM connector_invocations WHERE run_id = '" + receipt->run.run_id + "'");
    EXPECT_EQ(scalar("SELECT connector_id || ':' || state FROM connector_invocations WHERE id = '" + id + "'"),
              "builtin.exa:succeeded");
    EXPECT_EQ(audit_events_of(id),
              "authorized,started,terminal_persisted");
}

// A paused case run resumed with an Exa key: the model's `exa_search` in the
// resumed run goes through the connector road and is recorded in the ledger
// under the new run, not the paused one.
TEST_F(RunContract, AResumedCaseRunCallsExaThroughItsOwnLedger) {
    qm::testing::FakeWebResearch web;
    web.reply("/search", {{200, R"({"results":[{"url":"https://a.cn/2","title":"借款利率上限","text":"正文"}]})"}});
    connector_road::ConnectorRoadHostOptions road;
    road.research = [&web] {
        web_research::WebResearchConfig c;
        c.exa_api_base_url = web.url();
        c.firecrawl_api_base_url = web.url();
        c.resolve_host = [](const std::string&, uint16_t) {
            return std::optional<std::vector<std::string>>(std::vector<std::string>{"93.184.216.34"});
        };
        return c;
    };
    install_road(std::move(road));
    credentials::BrokerSaveRequest key;
    key.owner_scope = credentials::CredentialOwnerScope::global();
    key.provider_or_connector_id = "research.exa";
    key.secret = credentials::testing::secret_of("exa-resume-key-0123456789");
    ASSERT_TRUE(context->broker->save_new_verified_credential(std::move(key)));

    script_stalling_answer("先查公开资料");
    auto sent = send("查一下民间借贷利率上限的公开资料");
    ASSERT_TRUE(sent) << sent.error();
    const std::string paused = latest_run();
    ASSERT_NO_FATAL_FAILURE(pause_after_first_request(paused));

    fake.script(FakeAnswer::call("call-exa", "exa_search", R"({"query":"民间借贷 利率 上限"})"));
    fake.script(FakeAnswer::say({"已检索。"}));
    const std::size_t before = fake.requests().size();
    auto resumed = resume_through_control(paused);
    ASSERT_TRUE(resumed) << resumed.error();
    ASSERT_EQ(settled_state(*resumed), "completed");

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_TRUE(has(tool_names(requests[before].body), "exa_search"));
    const auto results = kb_tool_results(requests.back().body);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].is_object()) << results[0].dump();
    ASSERT_EQ(results[0]["provider"], "exa") << results[0].dump();
    EXPECT_EQ(results[0]["results"][0]["title"], "借款利率上限");
    const auto seen = web.take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].api_key, "exa-resume-key-0123456789");

    const std::string id = scalar("SELECT id FROM connector_invocations WHERE run_id = '" + *resumed + "'");
    EXPECT_EQ(scalar("SELECT connector_id || ':' || state FROM connector_invocations WHERE id = '" + id + "'"),
              "builtin.exa:succeeded");
    EXPECT_EQ(audit_events_of(id), "authorized,started,terminal_persisted");
    EXPECT_EQ(scalar("SELECT count(*) FROM connector_invocations WHERE run_id = '" + paused + "'"), "0");
}

// Exa failing in a standalone run: the model reads the connector's coded
// answers, the third failure stops Exa for the run, and the fourth Exa call
// is refused without a request while the run goes on.
TEST_F(RunContract, ExaFailingThreeTimesIsStoppedForTheRestOfTheRun) {
    qm::testing::FakeWebResearch web;
    web.reply("/search", {{200, R"({"results":[]})"}, {503, "{}"}});
    connector_road::ConnectorRoadHostOptions road;
    road.research = [&web] {
        web_research::WebResearchConfig c;
        c.exa_api_base_url = web.url();
        c.resolve_host = [](const std::string&, uint16_t) {
            return std::optional<std::vector<std::string>>(std::vector<std::string>{"93.184.216.34"});
        };
        return c;
    };
    install_road(std::move(road));
    credentials::BrokerSaveRequest key;
    key.owner_scope = credentials::CredentialOwnerScope::global();
    key.provider_or_connector_id = "research.exa";
    key.secret = credentials::testing::secret_of("exa-run-key-0123456789");
    ASSERT_TRUE(context->broker->save_new_verified_credential(std::move(key)));

    ASSERT_NO_FATAL_FAILURE(open_standalone(ai_workspace::AiWorkspaceKind::writing, "检索"));
    fake.script(FakeAnswer::call("call-1", "exa_search", R"({"query":"违约金 调整 规则"})"));
    fake.script(FakeAnswer::call("call-2", "exa_search", R"({"query":"定金 罚则"})"));
    fake.script(FakeAnswer::call("call-3", "exa_search", R"({"query":"合同 解除"})"));
    fake.script(FakeAnswer::call("call-4", "exa_contents", R"({"url":"https://a.cn/1"})"));
    fake.script(FakeAnswer::say({"公开资料暂时查不到，按已有材料作答。"}));
    auto turn = admitted_standalone("查一下违约金调整的公开资料");
    auto receipt = assemble_workbench_run_contract(*context, turn);
    ASSERT_TRUE(receipt) << receipt.error();
    ASSERT_EQ(settled_state(receipt->run.run_id), "completed");

    EXPECT_EQ(web.take().size(), 3u) << "no fourth request";
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 5u);
    const std::string third = requests[3].body.dump(), fourth = requests.back().body.dump();
    EXPECT_NE(third.find("该来源本轮已停止，不要再调用。"), std::string::npos) << third;
    EXPECT_NE(fourth.find("该联网来源本轮多次失败，已停止；请改用其他来源或基于已有材料收尾。"), std::string::npos)
        << fourth;
    EXPECT_EQ(scalar("SELECT group_concat(state, ',') FROM (SELECT state FROM connector_invocations WHERE run_id = '" +
                     receipt->run.run_id + "' ORDER BY created_at, rowid)"),
              "failed,failed,failed");
}

// A standalone run writes to the knowledge base through the local-knowledge
// connector: each write passes authorized → started → terminal in the
// ledger, the model reads the knowledge base's own text, and a path outside
// the root is refused with its code, nothing written.
TEST_F(RunContract, AStandaloneRunWritesTheKnowledgeBaseThroughTheInvocationLedger) {
    install_road();
    const std::filesystem::path kb = dir.path() / "知识库";
    std::filesystem::create_directories(kb / "raw/notes");
    context->settings_document = settings_with_kb(kb);
    ASSERT_NO_FATAL_FAILURE(open_standalone(ai_workspace::AiWorkspaceKind::research, "整理"));
    fake.script(FakeAnswer::call("call-save", "save_local_kb_material",
                                 R"({"material_type":"note","title":"违约金调整","content_md":"约定过高的，可以请求适当减少。"})"));
    fake.script(FakeAnswer::call("call-write", "write_kb_file",
                                 R"({"relative_path":"wiki/topics/违约金.md","content_md":"# 违约金\n要点。\n"})"));
    fake.script(FakeAnswer::call("call-out", "write_kb_file", R"({"relative_path":"../外面.md","content_md":"x"})"));
    fake.script(FakeAnswer::say({"已整理。"}));
    auto turn = admitted_standalone("把违约金的要点存进知识库");
    auto receipt = assemble_workbench_run_contract(*context, turn);
    ASSERT_TRUE(receipt) << receipt.error();
    ASSERT_EQ(settled_state(receipt->run.run_id), "completed");

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 4u);
    const auto tools = tool_names(requests.front().body);
    for (std::string_view name : {"save_local_kb_material", "write_kb_file", "move_kb_file", "delete_kb_file",
                                  "promote_kb_wiki", "save_company_report"})
        EXPECT_EQ(std::count(tools.begin(), tools.end(), name), 1) << name;
    // What the model reads: the knowledge base's own texts.
    std::vector<std::string> texts;
    for (const auto& m : requests.back().body["messages"])
        if (m.value("role", "") == "tool") texts.push_back(m.value("content", ""));
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_TRUE(texts[0].starts_with("✅ 已新增 L1 raw 材料：raw/notes/违约金调整_")) << texts[0];
    EXPECT_NE(texts[1].find("✅ 已写入：wiki/topics/违约金.md"), std::string::npos) << texts[1];
    EXPECT_NE(texts[2].find("本地 KB 错误:路径越界(疑似攻击)"), std::string::npos) << texts[2];
    EXPECT_EQ(texts[2].find("内部错误"), std::string::npos) << texts[2];
    EXPECT_EQ(core::read_file(kb / "wiki/topics/违约金.md").value_or(""), "# 违约金\n要点。\n");
    std::size_t notes = 0;
    for (const auto& e : std::filesystem::directory_iterator(kb / "raw/notes"))
        notes += e.path().filename().string().starts_with("违约金调整_") ? 1 : 0;
    EXPECT_EQ(notes, 1u);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "外面.md"));

    // The ledger: three invocations of the connector, each with its three events.
    const std::string run = "'" + receipt->run.run_id + "'";
    EXPECT_EQ(scalar("SELECT group_concat(connector_id || ':' || state, ',') FROM (SELECT connector_id, state FROM "
                     "connector_invocations WHERE run_id = " + run + " ORDER BY rowid)"),
              "builtin.local-knowledge:succeeded,builtin.local-knowledge:succeeded,builtin.local-knowledge:failed");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM connector_audit_events WHERE connector_invocation_id IN (SELECT id FROM "
                     "connector_invocations WHERE run_id = " + run + ")"),
              "9");
    const std::string refused = scalar("SELECT id FROM connector_invocations WHERE run_id = " + run +
                                       " AND state = 'failed'");
    EXPECT_EQ(audit_events_of(refused),
              "authorized,started,terminal_persisted");
    const auto detail = core::parse_json(scalar("SELECT detail_json FROM connector_audit_events WHERE "
                                                "connector_invocation_id = '" + refused +
                                                "' AND event_type = 'terminal_persisted'"));
    ASSERT_TRUE(detail);
    EXPECT_EQ((*detail)["error_hash"], core::sha256_hex("knowledge_base_failed"));
}
// A litigation case's run offers both element-document tools; the listing
// answers the templates, and the generation, with no fill services in this
// run's application state, fails as an internal error.
TEST_F(RunContract, ACaseRunOffersTheElementDocumentToolsAndGenerationNeedsTheFillServices) {
    fake.script(FakeAnswer::call("call-list", "list_element_templates", "{}"));
    fake.script(FakeAnswer::call("call-gen", "generate_element_document", R"({"template_id":"complaint_private_lending"})"));
    fake.script(FakeAnswer::say({"暂时无法生成。"}));
    auto receipt = assemble_workbench_run_contract(*context, admitted("把这个案子做成要素式起诉状"));
    ASSERT_TRUE(receipt) << receipt.error();
    ASSERT_EQ(settled_state(receipt->run.run_id), "completed");

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 3u);
    const auto tools = tool_names(requests.front().body);
    EXPECT_EQ(std::count(tools.begin(), tools.end(), "list_element_templates"), 1);
    EXPECT_EQ(std::count(tools.begin(), tools.end(), "generate_element_document"), 1);
    const auto results = kb_tool_results(requests.back().body);
    ASSERT_EQ(results.size(), 2u);
    ASSERT_TRUE(results[0].is_array()) << results[0].dump();
    EXPECT_EQ(results[0].size(), 50u);
    EXPECT_NE(results[1].dump().find("要素填充需要 App 上下文"), std::string::npos) << results[1].dump();
}

// With the application's fill services, the case conversation's generation
// converts the named workbench draft: the Word file goes into the case
// folder's 要素式文书 and onto the material list by the rescan, the pages
// hear of the change, and the review document lands in the run's workbench
// with the run as its source.
TEST_F(RunContract, ACaseConversationGeneratesTheElementDocumentIntoTheCase) {
    const std::filesystem::path folder = std::filesystem::canonical(dir.path()) / "借款纠纷材料";
    std::filesystem::create_directories(folder);
    const std::string root = core::new_uuid_v4();
    exec("INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
         "file_identity, confirmed_at, updated_at) VALUES ('" + root + "', '" + space + "', 'case', '" + case_id +
         "', '" + folder.string() + "', '" + folder.string() + "', 'linux:root:" + root + "', " + t + ", " + t + ")");
    auto draft = pleadings_fill::create_element_artifact_document(
        *database, space, workspace, principal, std::nullopt, std::nullopt, "起诉状初稿",
        "原告张三诉被告李四民间借贷纠纷一案，被告借款十万元到期未还。");
    ASSERT_TRUE(draft) << draft.error();

    commands::ManagedState application;
    auto pages = std::make_shared<commands::EventHub>();
    std::vector<std::string> heard;
    std::mutex heard_mu;
    pages->subscribe([&](const std::string& name, const core::Json& payload) {
        std::lock_guard g(heard_mu);
        heard.push_back(name + " " + payload.value("kind", "") + " " + payload.value("scope", "") + " " +
                        payload.value("caseFileId", ""));
    });
    application.manage(pages);
    auto fill = std::make_shared<pleadings_fill::ElementFillServices>();
    fill->case_sources = std::make_shared<pleadings_fill::DatabaseCaseSources>(
        *database, context->paths, nullptr, [this]() -> std::expected<std::string, std::string> { return space; });
    fill->profile = [](const settings::Settings&) {
        llm_gateway::LlmProviderProfile p;
        p.endpoint = "http://127.0.0.1:9/v1/chat/completions";
        return p;
    };
    std::vector<std::string> prompts;
    fill->model = [&prompts](const settings::Settings&, const llm_gateway::LlmProviderProfile&, std::string_view prompt)
        -> std::expected<llm_gateway::RawFilledDocument, llm_gateway::ElementLlmError> {
        prompts.emplace_back(prompt);
        llm_gateway::RawFilledDocument doc;
        doc.rows = {{"plaintiff_natural", {{{"姓名", "张三", "起诉状初稿", 0.9}}}}};
        return doc;
    };
    application.manage(fill);
    context->application = &application;

    fake.script(FakeAnswer::call("call-gen", "generate_element_document",
                                 core::Json{{"template_id", "complaint_private_lending"}, {"source_document_id", *draft}}.dump()));
    fake.script(FakeAnswer::say({"已生成要素式起诉状。"}));
    auto sent = send("把起诉状初稿转成要素式起诉状");
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_EQ(sent->status, wm::WorkbenchMessageOutcome::Status::Accepted) << wm::encode_message_outcome(*sent).dump();
    const std::string run = scalar("SELECT run_id FROM agent_run_epochs WHERE session_id = '" + session + "'");
    EXPECT_EQ(settled_state(run), "completed");

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto results = kb_tool_results(requests.back().body);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].is_string()) << results[0].dump();
    const std::string answer = results[0].get<std::string>();
    EXPECT_TRUE(answer.starts_with("generated: true\n已生成要素式文书《民间借贷起诉状》。")) << answer;
    EXPECT_NE(answer.find("\n底稿：《起诉状初稿》\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\n材料已重扫登记。")) << answer;
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_NE(prompts[0].find("被告借款十万元到期未还。"), std::string::npos);

    std::vector<std::string> written;
    for (const auto& e : std::filesystem::directory_iterator(folder / "要素式文书")) written.push_back(e.path().filename());
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], "民间借贷起诉状（据《起诉状初稿》转换）.docx");
    EXPECT_EQ(scalar("SELECT count(*) FROM material_inventory_items WHERE data_space_id = '" + space +
                     "' AND material_root_id = '" + root + "' AND display_relative_path = '要素式文书/" + written[0] +
                     "' AND handling_state = 'processable'"),
              "1");
    EXPECT_EQ(scalar("SELECT v.source_run_id || ' ' || v.source_session_id FROM workbench_documents d "
                     "JOIN workbench_document_versions v ON v.document_id = d.id AND v.version = 1 "
                     "WHERE d.workspace_id = '" + workspace + "' AND d.title LIKE '要素式·民间借贷起诉状（%'"),
              run + " " + session);
    std::lock_guard g(heard_mu);
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "workbench-event case-data-changed materials " + case_id), 1)
        << ::testing::PrintToString(heard);
    context->application = nullptr;
}

// A case the lawyer imported from a folder, its materials recognised by the
// worker, in place of the fixture's seeded one: the case's own workspace, a
// new conversation there, and the application's fill services over this
// database with a scripted model.
class ImportedCaseRun : public RunContract {
protected:
    db::testing::TempDir folders;
    std::filesystem::path folder;
    std::shared_ptr<case_import::testing::StandInRuntime> runtime = std::make_shared<case_import::testing::StandInRuntime>();
    commands::ManagedState application;
    std::shared_ptr<commands::EventHub> pages = std::make_shared<commands::EventHub>();
    std::mutex heard_mu;
    std::vector<std::string> heard, prompts;
    std::shared_ptr<pleadings_fill::DatabaseCaseSources> sources;
    std::string root, draft;

    void SetUp() override {
        RunContract::SetUp();
        if (HasFatalFailure()) return;
        folder = std::filesystem::canonical(folders.path()) / "张三诉李四借款纠纷";
        case_id = analysis_worker::testing::import_recognised_case(
            std::make_shared<db::V5Database>(*database), runtime, context->paths, space, principal, folder,
            {{"起诉状草稿.txt", "原告张三诉被告李四民间借贷纠纷一案，被告借款十万元到期未还。"},
             {"证据/借条.txt", "今借到张三人民币十万元，借款人李四，2023年3月1日。"}});
        ASSERT_FALSE(case_id.empty());
        workspace = scalar("SELECT id FROM workbench_workspaces WHERE scope_kind = 'case' AND case_id = '" + case_id + "'");
        root = scalar("SELECT id FROM material_roots WHERE owner_kind = 'case' AND owner_id = '" + case_id + "'");
        open_conversation();
        auto made = pleadings_fill::create_element_artifact_document(*database, space, workspace, principal, std::nullopt,
                                                                     std::nullopt, "起诉状初稿", "被告借款十万元到期未还。");
        ASSERT_TRUE(made) << made.error();
        draft = *made;

        pages->subscribe([this](const std::string& name, const core::Json& payload) {
            std::lock_guard g(heard_mu);
            heard.push_back(name + " " + payload.value("kind", "") + " " + payload.value("scope", "") + " " +
                            payload.value("caseFileId", ""));
        });
        application.manage(pages);
        auto fill = std::make_shared<pleadings_fill::ElementFillServices>();
        sources = std::make_shared<pleadings_fill::DatabaseCaseSources>(
            *database, context->paths, nullptr, [this]() -> std::expected<std::string, std::string> { return space; });
        fill->case_sources = sources;
        fill->profile = [](const settings::Settings&) {
            llm_gateway::LlmProviderProfile p;
            p.endpoint = "http://127.0.0.1:9/v1/chat/completions";
            return p;
        };
        fill->model = [this](const settings::Settings&, const llm_gateway::LlmProviderProfile&, std::string_view prompt)
            -> std::expected<llm_gateway::RawFilledDocument, llm_gateway::ElementLlmError> {
            std::lock_guard g(heard_mu);
            prompts.emplace_back(prompt);
            llm_gateway::RawFilledDocument doc;
            doc.rows = {{"plaintiff_natural", {{{"姓名", "张三", "起诉状草稿", 0.9}}}}};
            return doc;
        };
        application.manage(fill);
        context->application = &application;
    }
    void TearDown() override {
        if (context) context->application = nullptr;
    }

    // The id of the case's recognised material whose name starts with `name`.
    std::string material(const std::string& name) {
        auto listed = sources->case_material_candidates(space, case_id);
        EXPECT_TRUE(listed) << listed.error();
        if (!listed) return {};
        for (const auto& c : *listed)
            if (c.name.starts_with(name)) return c.id;
        ADD_FAILURE() << name << " is not among the case's materials";
        return {};
    }

    // What the tools answered the model in the turn `content`, once its run ended.
    std::vector<std::string> tool_answers(const std::string& content, std::size_t requests) {
        auto sent = send(content);
        EXPECT_TRUE(sent) << sent.error();
        if (!sent) return {};
        EXPECT_EQ(sent->status, wm::WorkbenchMessageOutcome::Status::Accepted) << wm::encode_message_outcome(*sent).dump();
        run = scalar("SELECT run_id FROM agent_run_epochs WHERE session_id = '" + session + "'");
        EXPECT_EQ(settled_state(run), "completed");
        const auto seen = fake.requests();
        EXPECT_EQ(seen.size(), requests);
        if (seen.empty()) return {};
        std::vector<std::string> out;
        for (const auto& r : kb_tool_results(seen.back().body)) out.push_back(r.is_string() ? r.get<std::string>() : r.dump());
        return out;
    }
    std::vector<std::string> written() {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder / "要素式文书", ec)) out.push_back(e.path().filename());
        return out;
    }
    std::string run;
};

// In the imported case's conversation the model converts one of the
// folder's own materials: the Word file lands in the folder's 要素式文书 and
// on the material list, the pages hear of it, and the review document is in
// the case's workspace with the run as its source.
TEST_F(ImportedCaseRun, TheConversationGeneratesTheElementDocumentIntoTheImportedFolder) {
    const std::string note = material("起诉状草稿");
    ASSERT_FALSE(note.empty());
    fake.script(FakeAnswer::call("call-gen", "generate_element_document",
                                 core::Json{{"template_id", "complaint_private_lending"}, {"source_doc_id", note}}.dump()));
    fake.script(FakeAnswer::say({"已生成要素式起诉状。"}));
    const auto answers = tool_answers("把起诉状草稿转成要素式起诉状", 2);
    ASSERT_EQ(answers.size(), 1u);
    const std::string& answer = answers[0];
    EXPECT_TRUE(answer.starts_with("generated: true\n已生成要素式文书《民间借贷起诉状》。")) << answer;
    EXPECT_NE(answer.find("\n底稿：《起诉状草稿"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\n材料已重扫登记。")) << answer;
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_NE(prompts[0].find("被告借款十万元到期未还。"), std::string::npos);

    const auto files = written();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].starts_with("民间借贷起诉状（据《起诉状草稿") && files[0].ends_with("》转换）.docx")) << files[0];
    EXPECT_NE(answer.find("\nWord 文件：" + files[0] + "\n"), std::string::npos) << answer;
    // On the list of the folder's newest inventory, beside the imported materials.
    EXPECT_EQ(scalar("SELECT group_concat(display_relative_path, ',') FROM (SELECT i.display_relative_path FROM "
                     "material_inventory_items i WHERE i.material_root_id = '" + root + "' AND i.handling_state = "
                     "'processable' AND i.scan_id = (SELECT id FROM material_inventory_scans WHERE material_root_id = '" +
                     root + "' ORDER BY scan_generation DESC LIMIT 1) ORDER BY i.display_relative_path)"),
              "要素式文书/" + files[0] + ",证据/借条.txt,起诉状草稿.txt");
    EXPECT_EQ(scalar("SELECT v.source_run_id || ' ' || v.source_session_id FROM workbench_documents d "
                     "JOIN workbench_document_versions v ON v.document_id = d.id AND v.version = 1 "
                     "WHERE d.workspace_id = '" + workspace + "' AND d.title LIKE '要素式·民间借贷起诉状（%'"),
              run + " " + session);
    std::lock_guard g(heard_mu);
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "workbench-event case-data-changed materials " + case_id), 1)
        << ::testing::PrintToString(heard);
}

// Two sources at once, and a workspace draft passed as a case material: each
// call is refused as "generated: false" with the candidates to choose from,
// and nothing reaches the model or the folder.
TEST_F(ImportedCaseRun, TheConversationIsToldWhichSourceToPass) {
    const std::string note = material("起诉状草稿"), iou = material("借条");
    ASSERT_FALSE(note.empty());
    fake.script(FakeAnswer::call("call-both", "generate_element_document",
                                 core::Json{{"template_id", "complaint_private_lending"}, {"source_doc_id", note},
                                            {"source_document_id", draft}}.dump()));
    fake.script(FakeAnswer::call("call-kind", "generate_element_document",
                                 core::Json{{"template_id", "complaint_private_lending"}, {"source_doc_id", draft}}.dump()));
    fake.script(FakeAnswer::say({"请选择一个底稿。"}));
    const auto answers = tool_answers("把这个案子做成要素式起诉状", 3);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(answers[0].starts_with("generated: false\n未能生成要素式文书。\n原因：同时传了两个底稿（source_doc_id=" + note +
                                       "，source_document_id=" + draft + "），只留一个再试\n可用候选："))
        << answers[0];
    for (const std::string& candidate : {"- case_material id=" + note + " ", "- case_material id=" + iou + " ",
                                         "- workspace_document id=" + draft + " 名称=起诉状初稿"})
        EXPECT_NE(answers[0].find(candidate), std::string::npos) << candidate << "\n" << answers[0];
    EXPECT_TRUE(answers[1].starts_with("generated: false\n未能生成要素式文书。\n原因：" + draft +
                                       " 是工作区文稿，请用 source_document_id 传它，不要用 source_doc_id"))
        << answers[1];
    EXPECT_NE(answers[1].find("- workspace_document id=" + draft + " 名称=起诉状初稿"), std::string::npos) << answers[1];
    EXPECT_TRUE(prompts.empty());
    EXPECT_TRUE(written().empty());
}

// The rescan after the write failing: the call still succeeds with the file
// and the review document, says the materials wait for a rescan, and the
// pages hear of no material change.
TEST_F(ImportedCaseRun, AFailedRescanIsReportedInsideTheSuccess) {
    exec("CREATE TRIGGER refuse_inventory_scans BEFORE INSERT ON material_inventory_scans "
         "BEGIN SELECT RAISE(ABORT, '盘点写入被拒'); END");
    fake.script(FakeAnswer::call("call-gen", "generate_element_document",
                                 core::Json{{"template_id", "complaint_private_lending"}, {"source_document_id", draft}}.dump()));
    fake.script(FakeAnswer::say({"已生成，材料稍后重扫。"}));
    const auto answers = tool_answers("把起诉状初稿转成要素式起诉状", 2);
    exec("DROP TRIGGER refuse_inventory_scans");
    ASSERT_EQ(answers.size(), 1u);
    const std::string& answer = answers[0];
    EXPECT_TRUE(answer.starts_with("generated: true\n已生成要素式文书《民间借贷起诉状》。")) << answer;
    EXPECT_NE(answer.find("\n复核文稿已写入工作区成果（document_id："), std::string::npos) << answer;
    const auto at = answer.rfind("\n材料待重扫：");
    ASSERT_NE(at, std::string::npos) << answer;
    EXPECT_NE(answer.find("盘点写入被拒", at), std::string::npos) << answer;
    const auto files = written();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], "民间借贷起诉状（据《起诉状初稿》转换）.docx");
    EXPECT_EQ(scalar("SELECT count(*) FROM material_inventory_items WHERE material_root_id = '" + root +
                     "' AND display_relative_path LIKE '要素式文书/%'"),
              "0");
    std::lock_guard g(heard_mu);
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "workbench-event case-data-changed materials " + case_id), 0)
        << ::testing::PrintToString(heard);
}

// The skill library's assistant with a Firecrawl key: its run offers the
// skill tools, `ask_user`, the two web tools and the Firecrawl pair (no Exa
// pair without an Exa key), and `firecrawl_search` goes straight to the
// service with the stored key.
TEST_F(RunContract, ASkillLibraryRunOffersTheFirecrawlPairOfItsStoredKey) {
    qm::testing::FakeWebResearch web;
    web.reply("/v2/search", {{200, R"({"success":true,"data":{"web":[{"url":"https://a.cn/skill","title":"技能写法",)"
                                   R"("description":"SKILL.md 的结构"}]}})"}});
    context->settings_document = [&web] {
        settings::V5Settings s;
        s.migrated.emplace();
        s.migrated->ai.pi_provider_id = "deepseek";
        s.migrated->ai.pi_model_id = "deepseek-chat";
        s.service_endpoints.emplace();
        s.service_endpoints->firecrawl_base_url = web.url();
        return std::expected<settings::V5Settings, std::string>(std::move(s));
    };
    credentials::BrokerSaveRequest key;
    key.owner_scope = credentials::CredentialOwnerScope::global();
    key.provider_or_connector_id = "research.firecrawl";
    key.secret = credentials::testing::secret_of("fc-skill-key-0123456789");
    ASSERT_TRUE(context->broker->save_new_verified_credential(std::move(key)));

    auto assistant = workbench::ensure_skill_library_assistant_session(database->pool());
    ASSERT_TRUE(assistant) << assistant.error();
    workspace = assistant->workspace_id;
    session = assistant->session_id;
    conversation = scalar("SELECT conversation_id FROM workbench_conversation_sessions WHERE session_id = '" + session + "'");
    fake.script(FakeAnswer::call("call-fc", "firecrawl_search", R"({"query":"技能 写法"})"));
    fake.script(FakeAnswer::say({"找到了。"}));
    auto turn = admitted_standalone("查一下技能怎么写");
    turn.workspace_purpose = std::string(kSkillAssistantPurpose);
    auto receipt = assemble_workbench_run_contract(*context, turn);
    ASSERT_TRUE(receipt) << receipt.error();
    ASSERT_EQ(settled_state(receipt->run.run_id), "completed");

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    auto tools = tool_names(requests.front().body);
    std::sort(tools.begin(), tools.end());
    EXPECT_EQ(tools, (std::vector<std::string>{"ask_user", "firecrawl_scrape", "firecrawl_search", "list_installed_skills",
                                               "list_skill_candidates", "propose_skill_candidate",
                                               "read_installed_skill", "web_fetch", "web_search"}));
    const auto results = kb_tool_results(requests.back().body);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].is_object()) << results[0].dump();
    EXPECT_EQ(results[0]["provider"], "firecrawl");
    EXPECT_EQ(results[0]["results"][0]["title"], "技能写法");
    const auto seen = web.take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/v2/search");
    EXPECT_EQ(seen[0].authorization, "Bearer fc-skill-key-0123456789");
    EXPECT_EQ(scalar("SELECT count(*) FROM connector_invocations WHERE run_id = '" + receipt->run.run_id + "'"), "0")
        << "a skill-library run calls the service directly";
}

}  // namespace
}  // namespace qm::run_contract

namespace qm::run_contract {
namespace {

// The lead research road of the program: the lawyer's start on the execution
// tab binds the action, the model calls the tool, and what the tool answers
// (the run, the notes, the report's receipt) is what the model reads next.
TEST_F(RunContract, ALeadResearchStartRunsTheLeadToolForTheModel) {
    commands::ManagedState application;
    auto pages = std::make_shared<commands::EventHub>();
    std::vector<std::string> heard;
    std::mutex heard_mu;
    pages->subscribe([&](const std::string& name, const core::Json& payload) {
        std::lock_guard g(heard_mu);
        heard.push_back(name + " " + payload.value("kind", "") + " " + payload.value("scope", ""));
    });
    application.manage(pages);
    context->application = &application;

    // An enforcement case of its own, with one enterprise and one natural-person debtor.
    case_id = core::new_uuid_v4();
    workspace = core::new_uuid_v4();
    {
        auto txn = db::begin_immediate_transaction(*database);
        ASSERT_TRUE(txn);
        auto created = case_domain::create_case_file(txn->conn(), case_id, space, principal, "执行案",
                                                     case_domain::CaseClassification::enforcement);
        ASSERT_TRUE(created) << created.error().text();
        ASSERT_TRUE(txn->commit());
    }
    exec("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, revision, created_at, "
         "updated_at) VALUES ('" + workspace + "', '" + space + "', 'case', '" + case_id + "', '案件台', 1, " + t + ", " +
         t + ")");
    open_conversation();
    for (const auto& [name, kind] : {std::pair<std::string, std::string>{"甲公司", "legal_person"}, {"张三", "natural_person"}}) {
        const std::string entity = core::new_uuid_v4(), party = core::new_uuid_v4();
        db::testing::exec_unguarded(*database, "party_entities",
                                    "INSERT INTO party_entities (id, data_space_id, case_file_id, entity_kind, "
                                    "display_name, created_operation_id, created_at) VALUES ('" + entity + "', '" +
                                        space + "', '" + case_id + "', '" + kind + "', '" + name + "', 'op', " + t + ")",
                                    true);
        db::testing::exec_unguarded(*database, "procedure_parties",
                                    "INSERT INTO procedure_parties (id, data_space_id, case_file_id, procedure_id, "
                                    "party_entity_id, legal_role, assertion_status, user_locked, created_operation_id, "
                                    "created_at) VALUES ('" + party + "', '" + space + "', '" + case_id + "', 'proc', '" +
                                        entity + "', '被执行人', 'confirmed', 0, 'op', " + t + ")",
                                    true);
    }

    fake.script(FakeAnswer::call("call-lead", "run_execution_lead_research", R"({"action":"start"})"));
    fake.script(FakeAnswer::say({"执行线索任务已完成。"}));
    wm::WorkbenchMessageInput in;
    in.workspace_id = workspace;
    in.expected_workspace_revision = 1;
    in.session_id = session;
    in.expected_session_revision = std::stoll(scalar("SELECT revision FROM agent_sessions WHERE id = '" + session + "'"));
    in.request_id = core::new_uuid_v4();
    in.page_context = wm::CaseDetailPageContext::execution_leads;
    in.governed_action = wm::WorkbenchGovernedAction::execution_lead_research_start;
    auto sent = wm::send_workbench_message(in, wm::workbench_message_payload_sha256(in), std::nullopt, *database, space,
                                           turn_dispatcher(context, TurnRoad::send));
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_EQ(sent->status, wm::WorkbenchMessageOutcome::Status::Accepted) << wm::encode_message_outcome(*sent).dump();
    const std::string run = latest_run();
    EXPECT_EQ(settled_state(run), "completed");

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(has(tool_names(requests.front().body), "run_execution_lead_research"));
    const std::string read_back = requests.back().body["messages"].dump();
    EXPECT_NE(read_back.find(R"(\"reportKind\":\"execution_leads_report\")"), std::string::npos) << read_back;
    EXPECT_NE(read_back.find("自然人被执行人按设计不经元典自动外查"), std::string::npos) << read_back;

    // The run was started by this agent run and request; without a connector
    // road its enterprise search is refused, which the run reports.
    EXPECT_EQ(scalar("SELECT state || ' ' || source_agent_run_id || ' ' || request_id FROM execution_lead_research_runs "
                     "WHERE case_file_id = '" + case_id + "'"),
              "partial " + run + " " + in.request_id);
    EXPECT_EQ(scalar("SELECT error_code FROM execution_lead_research_observations WHERE case_file_id = '" + case_id + "'"),
              "capability_unavailable");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_lead_report_receipts WHERE case_file_id = '" + case_id + "'"), "1");
    {
        std::lock_guard g(heard_mu);
        EXPECT_GE(std::count(heard.begin(), heard.end(), "workbench-event case-data-changed execution"), 2)
            << ::testing::PrintToString(heard);
    }
    context->application = nullptr;
}


// The lawyer's click on 对方律师战力 in a litigation case: the turn goes
// through the program's send, the model calls `scout_opposing_lawyer`, whose
// searches run on the connector road against the loopback legal-data
// service, and the page reads the card of that call back by its call id.
TEST_F(RunContract, TheOpposingLawyerQuickActionLeavesItsCardForThePage) {
    using core::Json;
    const std::string skill = "---\nname: lawyer-power\ndescription: 对方律师战力\nversion: 1.0.0\n---\n取数后点评一两句。\n";
    install_skill("lawyer-power", skill);
    const std::string sealed = seal_skills();
    context->freeze_skill_set = [sealed](const db::V5Database&, std::string_view) -> std::expected<std::string, std::string> {
        return sealed;
    };

    qm::testing::FakeYuandian legal_data;
    legal_data.add_key("yd-lawyer-power-key-0123");
    Json rows = Json::array();
    for (int i = 0; i < 3; ++i)
        rows.push_back(Json{{"id", "doc-" + std::to_string(i)}, {"spcx", "一审"}, {"ay", "民间借贷纠纷"},
                            {"cprq", "2025-05-0" + std::to_string(i + 1)}});
    legal_data.set_data("/rh_ptal_search", rows);
    settings::V5Settings doc;
    doc.migrated.emplace();
    doc.migrated->ai.pi_provider_id = "deepseek";
    doc.migrated->ai.pi_model_id = "deepseek-chat";
    doc.migrated->profile.pk_lawyer_name = "李律师";
    doc.migrated->profile.pk_law_firm = "本所律师事务所";
    doc.service_endpoints.emplace();
    doc.service_endpoints->yuandian_base_url = legal_data.url();
    context->settings_document = [doc] { return std::expected<settings::V5Settings, std::string>(doc); };
    connector_road::ConnectorRoadHostOptions road;
    road.settings = [doc] { return std::optional<settings::V5Settings>(doc); };
    install_road(std::move(road));
    credentials::ConnectorKeySave key;
    key.provider_or_connector_id = "connector.yuandian";
    key.secret = credentials::testing::secret_of("yd-lawyer-power-key-0123");
    key.mark_valid = true;
    auto saved = credentials::save_connector_key_into_slot(*context->broker, *database, std::move(key));
    ASSERT_TRUE(saved) << saved.error();

    fake.script(FakeAnswer::call("call-scout", "scout_opposing_lawyer",
                                 R"({"lawyer_name":"王律师","law_firm":"某某律师事务所","include_self":true})"));
    fake.script(FakeAnswer::say({"王律师是老手，你也不差。"}));
    wm::WorkbenchMessageInput in;
    in.workspace_id = workspace;
    in.expected_workspace_revision = 1;
    in.session_id = session;
    in.expected_session_revision = std::stoll(scalar("SELECT revision FROM agent_sessions WHERE id = '" + session + "'"));
    in.request_id = core::new_uuid_v4();
    in.quick_action = wm::WorkbenchQuickAction::lawyer_power;
    auto sent = wm::send_workbench_message(in, wm::workbench_message_payload_sha256(in), std::nullopt, *database, space,
                                           turn_dispatcher(context, TurnRoad::send));
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_EQ(sent->status, wm::WorkbenchMessageOutcome::Status::Accepted) << wm::encode_message_outcome(*sent).dump();
    ASSERT_EQ(settled_state(latest_run()), "completed");

    const auto requests = fake.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(has(tool_names(requests.front().body), "scout_opposing_lawyer"));
    // Both searches went to the service, the opponent's and the lawyer's own.
    std::vector<std::string> searched;
    for (const auto& seen : legal_data.seen())
        if (seen.path == "/rh_ptal_search") searched.push_back(seen.json.value("lawyer", ""));
    EXPECT_EQ(searched, (std::vector<std::string>{"王律师", "李律师"}));
    // The model read the card with its note; the stored card has no note.
    EXPECT_TRUE(agent_host::testing::tool_results_carry(requests.back().body, "卡片已经展示给律师"));

    commands::CommandTable table;
    agent_tools::register_agent_tools_commands(table);
    commands::ManagedState state;
    state.manage(std::shared_ptr<db::V5Database>(std::shared_ptr<void>(), &*database));
    const auto read = [&](const std::string& case_arg, const std::string& call_id) {
        commands::CommandRequest request{"get_case_card_receipt_v5",
                                         commands::CommandPayload::json(Json{{"caseId", case_arg}, {"toolCallId", call_id}}),
                                         {}};
        auto answer = commands::call_command(table, state, std::move(request));
        const Json body = Json::parse(answer.body());
        return answer.ok() ? body : Json{{"refused", body}};
    };
    const Json card = read(case_id, "call-scout");
    ASSERT_TRUE(card.is_object()) << card.dump();
    EXPECT_EQ(card["toolCallId"], "call-scout");
    EXPECT_EQ(card["cardKind"], "lawyer_power");
    const Json& payload = card["payload"];
    EXPECT_EQ(payload["kind"], "lawyer_power");
    EXPECT_EQ(payload["opponent"]["name"], "王律师");
    EXPECT_EQ(payload["self"]["name"], "李律师");
    EXPECT_EQ(payload["self_source"], "settings");
    EXPECT_FALSE(payload.contains("assistant_note")) << payload.dump();

    struct Read {
        std::string case_arg, call_id;
        Json expected;
    };
    const std::vector<Read> others = {
        {case_id, "call-other", nullptr},
        {" " + case_id, "call-scout", Json{{"refused", "case_id 不合法"}}},
        {case_id, "  ", Json{{"refused", "tool_call_id 不合法"}}},
    };
    for (const auto& r : others) EXPECT_EQ(read(r.case_arg, r.call_id), r.expected) << r.case_arg << "|" << r.call_id;
    // A case moved to the recycle bin shows no card.
    exec("UPDATE case_files SET archived_at = " + t + " WHERE id = '" + case_id + "'");
    EXPECT_EQ(read(case_id, "call-scout"), Json(nullptr));
}

}  // namespace
}  // namespace qm::run_contract
