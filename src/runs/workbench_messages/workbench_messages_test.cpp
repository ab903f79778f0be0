// The message pipeline on our runtime process and the fake model: a typed
// message becomes one durable run whose deltas reach the event hub the
// loopback stream follows; a question the agent asks is stored, answered
// through the pipeline, and the case overview value it proposed is written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "agent/agent_host/case_run_test_support.h"
#include "models/agent_protocol/credential_frames.h"
#include "models/agent_protocol/provenance.h"
#include "models/agent_protocol/requests.h"
#include "models/agent_protocol/runtime_records.h"
#include "agent/agent_runtime/catalog.h"
#include "agent/agent_runtime/health.h"
#include "agent/agent_runtime/launch.h"
#include "agent/agent_runtime/launcher.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/credentials/credential_model.h"
#include "foundation/credentials/credential_test_support.h"
#include "foundation/credentials/capability_activation.h"
#include "foundation/credentials/capability_activation_test_support.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"
#include "case/case_detail/case_detail.h"
#include "case/case_domain/case_files.h"
#include "fakes/chat_completions_fake.h"
#include "fs_test_support.h"
#include "foundation/base/paths.h"
#include "runs/live_session/bridge.h"
#include "runs/live_session/events.h"
#include "runs/live_session/hub.h"
#include "runs/live_session/prepare.h"
#include "runs/workbench_messages/cancel_user_input.h"
#include "models/llm_gateway/llm_gateway.h"
#include "assembly/run_contract/dispatch.h"
#include "assembly/run_contract/run_settings.h"
#include "desks/practice_tools/practice_tools_test_support.h"
#include "enforcement/execution_report/execution_desk.h"
#include "agent/agent_tools/card_receipts.h"
#include "runs/workbench_messages/answer_rules.h"
#include "runs/workbench_messages/diligence_confirmations.h"
#include "runs/workbench_messages/lead_confirmation.h"
#include "runs/workbench_messages/quick_actions.h"
#include "runs/workbench_messages/workbench_messages.h"

namespace qm::workbench_messages {
namespace {

// The runs' tool lists carry the practice areas' tools, as the program's do.
const bool practice_tools_installed = practice_tools::testing::install_practice_tools();

namespace ar = agent_run;
namespace ap = agent_protocol;
namespace ls = live_session;
using ::qm::testing::FakeAnswer;
using ::qm::testing::FakeChatCompletions;
using Status = WorkbenchMessageOutcome::Status;

// The same text is saved in the credential broker, sent as the run's inline credential and listed
// among its known secrets, so a test can search an answer or a stored row for this one value. The
// sk- opening matters as well: the title test looks for that prefix after a message quoting the
// key has been turned into a title.
constexpr const char* kKey = "sk-workbench-message-secret-0123456789";
constexpr auto kBound = std::chrono::seconds(60);  // only so a broken run cannot hang the suite

// Reads the release record that lies beside the runtime executable, so the versions TestHost
// reports are those of the binary the tests start. A text that does not parse records a failure
// and yields a default record: the function returns a value, so an ASSERT, which returns nothing,
// cannot be used here.
ap::ExactRuntimeProvenance installed_provenance() {
    std::ifstream in(std::filesystem::path(QM_RUNTIME_EXE).parent_path() / "runtime-release.json");
    std::stringstream ss;
    ss << in.rdbuf();
    auto p = ap::parse_exact_runtime_provenance(ss.str());
    EXPECT_TRUE(p);
    return p ? *p : ap::ExactRuntimeProvenance{};
}

// The installed runtime, described as the program finds it.
class TestHost final : public ls::PreparationHost {
public:
    // Builds both answers of the host once. The provider and model ids recur in select_model, in
    // the run that SetUp builds, in its settings document and in its verified activation, so a
    // change to them here goes together with a change in those places.
    TestHost() {
        auto p = installed_provenance();
        located_ = {p.runtime_version, p.pi_sdk_version, p.protocol_version, p.projection_schema_version, p};
        ap::PiModelSummary chat;
        chat.id = "deepseek-chat";
        chat.context_window = 64000;
        chat.input = {"text"};
        catalog_ = {ap::PiProviderSummary{"deepseek", "DeepSeek", {"api_key"}, {chat}}};
    }
    std::optional<std::filesystem::path> runtime_executable() override { return std::filesystem::path(QM_RUNTIME_EXE); }
    // Answers healthy without starting anything, so no turn waits for a probe or fails on one. The
    // executable itself is still started, later, by the run.
    std::expected<void, agent_runtime::PiHealthError> probe_health(const std::filesystem::path&) override { return {}; }
    std::expected<ls::LocatedRuntime, std::string> locate_runtime() override { return located_; }
    std::expected<agent_runtime::Catalog, std::string> fetch_catalog() override { return catalog_; }
    // Ignores the settings, the catalog and the text it is given and picks the same model each
    // time. A test that swaps the settings document therefore does not change this choice; it has
    // to look at the request the fake model received.
    std::expected<agent_runtime::PiModelSelection, std::string> select_model(const settings::Settings&,
                                                                             const agent_runtime::Catalog&,
                                                                             std::string_view) override {
        return agent_runtime::PiModelSelection{"deepseek", "deepseek-chat", std::nullopt};
    }

private:
    ls::LocatedRuntime located_;
    agent_runtime::Catalog catalog_;
};

// Starts the runtime as the launcher does and remembers its pid.
// The runtime as the launcher starts it, keeping every line the loop writes.
using RecordingStarter = agent_host::testing::LineKeepingStarter;

// Every "workbench-event" the hub carried.
class Events {
public:
    // The callback captures this, so the subscription is tied to the object's address; the mutex
    // member keeps the object from being copied or moved. The callback takes the lock because an
    // event may come from a run's thread while the test's thread reads the list. The members
    // declared below are already built when this body runs, so an event may arrive at once.
    explicit Events(commands::EventHub& hub) : hub_(hub) {
        id_ = hub_.subscribe([this](const std::string& name, const Json& payload) {
            std::lock_guard g(mu_);
            // Events of other names are not kept, but they still wake the waiters, which then look
            // through an unchanged list and go back to sleep.
            if (name == "workbench-event") seen_.push_back(payload);
            cv_.notify_all();
        });
    }
    // Ends the subscription before the list, the mutex and the condition variable are destroyed,
    // since the callback uses all three.
    ~Events() { hub_.unsubscribe(id_); }
    // Gives the first event, in order of arrival, that the predicate accepts, counting those that
    // came before the call. Nothing is taken out of the list, so an old event also satisfies a
    // later wait; that is why tests with several runs match the run id and not just the kind. The
    // predicate runs with the lock held, so it must not call back into this object.
    template <class P>
    std::optional<Json> wait(P pred) {
        std::unique_lock lk(mu_);
        std::optional<Json> found;
        // This form tests the list before it sleeps and again after each wake, so neither an event
        // that came first nor a wake without cause is mistaken. kBound limits the whole wait and
        // not each sleep; once it has passed, the optional stays empty.
        cv_.wait_for(lk, kBound, [&] {
            for (const auto& e : seen_)
                if (pred(e)) {
                    found = e;
                    return true;
                }
            return false;
        });
        return found;
    }
    // Takes the first event of the kind from any run since the fixture began, so it fits where
    // that first one is the wanted one. A second question in the same test needs wait with the
    // run's id. An event without a kind reads as an empty text and does not match.
    std::optional<Json> of_kind(const std::string& kind) {
        return wait([&](const Json& e) { return e.value("kind", "") == kind; });
    }
    // Hands out a copy made under the lock, so the caller can go through it while a run keeps
    // sending. It does not wait: a caller that needs the complete list first waits for the run's
    // last state.
    std::vector<Json> all() {
        std::lock_guard g(mu_);
        return seen_;
    }

private:
    commands::EventHub& hub_;
    std::uint64_t id_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Json> seen_;
};

// A case whose overview is writable (its report is projected with the case
// elements), with the case workspace, its current conversation and session,
// on a database of its own: turns are prepared for the first principal.
class MessagePipeline : public ::testing::Test {
protected:
    // Two separate homes: the first takes the layout with the copied database, the second the
    // credentials folder the broker is opened on.
    db::testing::TempDir dir, cred_home;
    std::optional<db::V5Database> database;
    std::shared_ptr<credentials::CredentialBroker> broker;
    FakeChatCompletions fake;
    commands::EventHub hub;
    // Declared after the hub because it subscribes on construction and unsubscribes in its
    // destructor. Members are destroyed in reverse order, so the hub is still there when the
    // subscription ends.
    Events events{hub};
    // One starter serves all runs that build_run describes, since each request gets this same
    // pointer. Its pid is that of the run started last, so the test that kills a runtime reads it
    // after the second run has begun.
    std::shared_ptr<RecordingStarter> starter = std::make_shared<RecordingStarter>(std::vector<std::string>{kKey});
    std::shared_ptr<ls::WorkbenchRunHub> run_hub;
    std::shared_ptr<run_contract::AssemblyContext> service;
    // The dispatcher of the send road. Tests that answer a question by calling the function
    // directly also pass this one when the answer's turn is to run; the command call goes through
    // the pair of dispatchers instead.
    TurnDispatch dispatch;
    // The conversation and the session are not fixed for a whole test: some tests assign new ids
    // and insert the rows for them. The helpers below read these members when they are called, so
    // from then on they speak of the new session.
    std::string space, principal, case_id, workspace, conversation, session;
    // The text carries its own SQL quotes because it is pasted into statements. A test that needs
    // a later time writes a 2099 date beside it.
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
    // Inserts into a guarded table as its writer would have left it.
    void exec_unguarded(const std::string& table, const std::string& sql) {
        db::testing::exec_unguarded(*database, table, sql);
    }

    // Builds the parts in the order they need each other: database, data space and principal,
    // case, workspace with its conversation and session, overview, then the hub, the service and
    // the verified provider. A fatal failure here keeps the test body from running, so the tests
    // use the database and the service without checking them.
    void SetUp() override {
        // Each test works on a copy of its own, which is why tests may add triggers, rename tables
        // and plant rows without disturbing the next one.
        auto opened = db::testing::copy_business_database(db::testing::fresh_layout(dir));
        ASSERT_TRUE(opened);
        database.emplace(std::move(*opened));
        // Takes the space of the oldest principal, with the id deciding between equal times,
        // because turns are prepared for that principal. The query for the principal below uses
        // the same order, so both values belong to the same row.
        space = scalar("SELECT d.id FROM data_spaces d JOIN execution_principals p ON p.data_space_id = d.id "
                       "ORDER BY p.created_at, p.id LIMIT 1");
        // A copy that has no principal gets one here, together with its space. The space row goes
        // in first because the principal row refers to it.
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
            // The block ends the immediate transaction before the inserts that follow. SQLite lets
            // one writer in at a time, so an open transaction here would stand in the way of the
            // statements run on another connection. An ASSERT that fails inside leaves without the
            // commit.
            auto txn = db::begin_immediate_transaction(*database);
            ASSERT_TRUE(txn);
            auto created = case_domain::create_case_file(txn->conn(), case_id, space, principal, "借款纠纷",
                                                         case_domain::CaseClassification::civil_commercial);
            ASSERT_TRUE(created) << created.error().text();
            ASSERT_TRUE(txn->commit());
        }
        // One workspace at revision 1, one conversation and one session, joined by a row with
        // attach order 1. The title 新对话 is the automatic one: the first accepted message replaces
        // it, while a refused message leaves it standing.
        exec("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, revision, created_at, "
             "updated_at) VALUES ('" + workspace + "', '" + space + "', 'case', '" + case_id + "', '案件台', 1, " + t +
             ", " + t + ");" +
             "INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, created_at, updated_at) "
             "VALUES ('" + conversation + "', '" + space + "', '" + workspace + "', '新对话', " + t + ", " + t + ");" +
             "INSERT INTO agent_sessions (id, data_space_id, conversation_id, created_at, updated_at) VALUES ('" +
             session + "', '" + space + "', '" + conversation + "', " + t + ", " + t + ");" +
             "INSERT INTO workbench_conversation_sessions (conversation_id, session_id, attach_order, attached_at) "
             "VALUES ('" + conversation + "', '" + session + "', 1, " + t + ")");
        seed_writable_overview();

        // The bridge and the run hub share one sink over the event hub, and tests hand the run
        // hub's sink to the answer and cancel calls. What a run, an answer or a withdrawal
        // announces thus ends up in the one list that Events keeps.
        auto sink = ls::event_hub_sink(&hub);
        run_hub = std::make_shared<ls::WorkbenchRunHub>(ls::make_live_session_bridge(*database, sink), sink);
        service = std::make_shared<run_contract::AssemblyContext>(*database, db::testing::fresh_layout(dir), run_hub,
                                                                  std::make_shared<TestHost>());
        // The execution desk as the program registers it: its governed
        // actions bring the lead research tool.
        execution_report::register_execution_desk(service->desks, {});
        // Makes the run's request from the fixture's own parts and ignores the prepared session.
        // The real runtime executable is started, but its base URL points at the fake model and
        // its credential is carried inline. The function captures the fixture and is called for a
        // turn, not during SetUp, so it uses the members as they are at that moment.
        service->build_run = [this](const ls::PreparedLiveSession&) -> std::expected<ar::PiRunRequest, std::string> {
            ar::PiRunRequest run;
            run.credential.kind = ar::RunCredential::Kind::Inline;
            run.credential.provider_id = "deepseek";
            run.credential.inline_payload = ap::encode_pi_credential(ap::PiCredentialApiKey{kKey, {}});
            run.known_secrets = {kKey};
            run.launch.program = QM_RUNTIME_EXE;
            // The retry delay is 10 ms, so a repeated request does not slow a test down. The other
            // two times are 60000 ms, twice the 30000 ms for which some tests hold the model's
            // stream back.
            run.launch.env = {{"QUILLMARK_RUNTIME_DEEPSEEK_BASE_URL", fake.base_url()},
                              {"QUILLMARK_RUNTIME_RETRY_DELAY_MS", "10"},
                              {"QUILLMARK_RUNTIME_STREAM_IDLE_MS", "60000"},
                              {"QUILLMARK_RUNTIME_HEARTBEAT_MS", "60000"}};
            run.starter = starter;
            run.skills = std::vector<ap::PiFrozenSkill>{};
            run.model = {"deepseek", "deepseek-chat", std::nullopt, std::nullopt};
            run.catalog_id = "test";
            return run;
        };
        // Turns run on a provider that passed a real verification.
        const auto paths = db::testing::fresh_layout(cred_home);
        std::filesystem::create_directories(paths.credentials_dir);
        auto opened_broker = credentials::open_credential_broker(paths);
        ASSERT_TRUE(opened_broker) << opened_broker.error().text();
        // The fixture and the service hold the same broker, so a credential that verify_provider
        // saves later in a test is found by the turns that follow.
        broker = std::make_shared<credentials::CredentialBroker>(std::move(*opened_broker));
        service->broker = broker;
        // A function and not a value, so a test can put another one in its place after SetUp and
        // the next turn works with the new settings; the direct route test does so. The optional
        // part has to be emplaced before its fields can be set.
        service->settings_document = [] {
            settings::V5Settings s;
            s.migrated.emplace();
            s.migrated->ai.pi_provider_id = "deepseek";
            s.migrated->ai.pi_model_id = "deepseek-chat";
            return std::expected<settings::V5Settings, std::string>(std::move(s));
        };
        // Needs the broker and the database from the steps above. Without the activation it
        // stores, a turn is refused as unavailable before a run exists, as the test of the
        // unverified provider shows.
        verify_provider("deepseek", "deepseek-chat", std::nullopt);
        // The dispatcher shares ownership of the service, so settings that a test swaps on the
        // service afterwards still take effect in turns sent through it.
        dispatch = run_contract::turn_dispatcher(service, run_contract::TurnRoad::send);
    }

    // A valid key of the provider and the activation its verification
    // records, bound to the endpoint descriptor where it has one.
    void verify_provider(const std::string& provider, const std::string& model,
                         const std::optional<std::string>& endpoint) {
        auto key = credentials::runtime_provider_key(provider);
        ASSERT_TRUE(key);
        credentials::BrokerSaveRequest r;
        r.owner_scope = key->owner_scope;
        r.provider_or_connector_id = key->storage_id;
        r.secret = credentials::testing::secret_of(kKey);
        // The credential is saved first because the activation is made from the record that the
        // save returns. A failed ASSERT leaves only this helper; the calling test goes on and then
        // meets a provider without an activation.
        auto saved = broker->save_new_verified_credential(std::move(r));
        ASSERT_TRUE(saved) << saved.error().text();
        credentials::testing::store_activation(
            *database, credentials::testing::verified_activation(space, credentials::CapabilityKind::pi, provider,
                                                                 model, endpoint, *saved));
    }

    // The report head, its projected case elements (procedure stage 一审)
    // and the contract that makes them writable.
    void seed_writable_overview() {
        // Sixty-four characters, the length of a SHA-256 in hex, for the digests that no text here
        // backs. The same value is the body digest in the version, projection, contract and
        // receipt rows, so those rows agree with each other. The digests of the payload, the
        // contact and the elements are computed from their texts.
        const std::string h = "'" + std::string(64, 'b') + "'";
        const std::string head = "head-" + space, projection = "hp-" + space;
        const std::string contact = R"({"name":"张三","role":"原告"})";
        // The contact is spliced in unchanged, so the payload and the single projection row
        // further down hold the same text. Each digest is taken over exactly the text that is
        // stored beside it.
        const std::string payload = R"({"party_contacts":[)" + contact + R"(],"fee_records":[],"case_timeline":[]})";
        // The stage begins as 一审, so the 二审 that the agent proposes in the tests is a change of
        // the value and not a repetition of it.
        const std::string elements = R"({"cause":"民间借贷纠纷","procedure_stage":"一审","our_side":null})";
        const std::string sha = "'" + core::sha256_hex(payload) + "'";
        // The document stands at version 3, while the report built on it has version 2. The rows
        // below repeat this pair of numbers, and a new row has to keep both apart in the same way.
        exec_unguarded("workbench_documents",
                       "INSERT INTO workbench_documents (id, data_space_id, workspace_id, title, current_version, "
                       "current_body, created_at, updated_at) VALUES ('docr-" + space + "', '" + space + "', '" +
                           workspace + "', '案件总览', 3, '# 总览', " + t + ", " + t + ")");
        exec_unguarded("case_overview_report_versions",
                       "INSERT INTO case_overview_report_versions (id, data_space_id, case_file_id, report_head_id, "
                       "report_version, origin_kind, catalog_id, catalog_manifest_sha256, workbench_document_id, "
                       "workbench_document_version, body_sha256, analysis_job_id, writer_run_id, writer_session_id, "
                       "created_at) VALUES ('rv-" + space + "', '" + space + "', '" + case_id + "', '" + head +
                           "', 2, 'generated', 'cat-1', " + h + ", 'docr-" + space + "', 3, " + h +
                           ", 'job-1', 'run-w', 'ses-w', " + t + ")");
        // Both states are current, which is what makes the overview take a value. One test later
        // sets the freshness to stale and gets the notice that the overview cannot be written for
        // now. The head points at the version row by its id and at report version 2.
        exec_unguarded("case_overview_report_heads",
                       "INSERT INTO case_overview_report_heads (id, data_space_id, case_file_id, workspace_id, document_id, "
                       "current_report_version, freshness_state, current_catalog_id, current_catalog_manifest_sha256, "
                       "projection_state, projected_report_version_id, revision, created_at, updated_at) VALUES ('" +
                           head + "', '" + space + "', '" + case_id + "', '" + workspace + "', 'docr-" + space +
                           "', 2, 'current', 'cat-1', " + h + ", 'current', 'rv-" + space + "', 1, " + t + ", " + t + ")");
        // The projection repeats the head's revision 1, the report version and the document
        // version, and its row count of 1 matches the one contact in the payload. It is stored as
        // generated and not yet confirmed.
        exec_unguarded("case_overview_host_projections",
                       "INSERT INTO case_overview_host_projections (id, data_space_id, case_file_id, report_head_id, "
                       "head_revision, report_version_id, report_version, origin_kind, catalog_id, catalog_manifest_sha256, "
                       "workbench_document_id, workbench_document_version, body_sha256, provenance_kind, rule_version, "
                       "status, payload_json, payload_sha256, row_count, zero_reason, created_at, updated_at) VALUES ('" +
                           projection + "', '" + space + "', '" + case_id + "', '" + head + "', 1, 'rv-" + space +
                           "', 2, 'generated', 'cat-1', " + h + ", 'docr-" + space + "', 3, " + h +
                           ", 'host_rule', 'case_overview_section_seven_v1', 'generated_unconfirmed', '" + payload +
                           "', " + sha + ", 1, NULL, " + t + ", " + t + ")");
        exec_unguarded("case_overview_host_projection_rows",
                       "INSERT INTO case_overview_host_projection_rows (projection_id, data_space_id, row_id, table_name, "
                       "logical_key, ordinal, payload_json, payload_sha256, status, created_at, updated_at) VALUES ('" +
                           projection + "', '" + space + "', 'row-1', 'party_contacts', 'party_contacts:k1', 0, '" +
                           contact + "', '" + core::sha256_hex(contact) + "', 'generated_unconfirmed', " + t + ", " + t + ")");
        // The contract carries the case elements with a digest over their exact text. It names the
        // projection, the version and the document again, so a change to one of those ids or
        // numbers has to be made here too.
        exec_unguarded("case_overview_host_projection_contracts",
                       "INSERT INTO case_overview_host_projection_contracts (projection_id, data_space_id, case_file_id, "
                       "report_version_id, report_version, workbench_document_id, workbench_document_version, body_sha256, "
                       "contract_state, case_elements_json, case_elements_sha256, ignored_key_count, rule_version, "
                       "created_at) VALUES ('" + projection + "', '" + space + "', '" + case_id + "', 'rv-" + space +
                           "', 2, 'docr-" + space + "', 3, " + h + ", 'case_elements_present', '" + elements + "', '" +
                           core::sha256_hex(elements) + "', 0, 'case_overview_case_elements_v1', " + t + ")");
        exec_unguarded("case_overview_host_projection_receipts",
                       "INSERT INTO case_overview_host_projection_receipts (receipt_id, data_space_id, case_file_id, "
                       "projection_id, report_head_id, head_revision, report_version_id, report_version, "
                       "workbench_document_id, workbench_document_version, body_sha256, projection_payload_sha256, "
                       "provenance_kind, rule_version, created_at) VALUES ('rc-" + space + "', '" + space + "', '" +
                           case_id + "', '" + projection + "', '" + head + "', 1, 'rv-" + space + "', 2, 'docr-" + space +
                           "', 3, " + h + ", " + sha + ", 'host_rule', 'case_overview_section_seven_v1', " + t + ")");
    }

    // A command of the pipeline, with the program's managed state.
    commands::CommandAnswer call(const std::string& command, Json args) {
        // Static, so the queue outlives the table that each call builds and hands its pointer to.
        // All calls of the process share it.
        static commands::SyncCommandQueue queue("qm-test-ipc");
        commands::CommandTable table(&queue);
        register_workbench_messages_commands(table);
        commands::ManagedState state;
        // What the command works with comes in through this state: the database, the run hub and
        // the dispatchers of both roads. They are made from the fixture's own objects, so a run
        // started by the command shows up in the same events and asks the same fake model.
        state.manage(std::make_shared<db::V5Database>(*database));
        state.manage(run_hub);
        state.manage(run_contract::turn_dispatchers(service));
        return commands::call_command(table, state,
                                      commands::CommandRequest{command, commands::CommandPayload::json(std::move(args)), {}});
    }

    WorkbenchMessageInput message(std::string content, std::string request_id = core::new_uuid_v4()) {
        WorkbenchMessageInput in;
        in.workspace_id = workspace;
        in.expected_workspace_revision = std::stoll(scalar("SELECT revision FROM workbench_workspaces WHERE id = '" + workspace + "'"));
        in.session_id = session;
        in.expected_session_revision = std::stoll(scalar("SELECT revision FROM agent_sessions WHERE id = '" + session + "'"));
        in.request_id = std::move(request_id);
        in.content = std::move(content);
        return in;
    }
    // Computes the digest from the very input it sends and passes no answer. An empty dispatcher,
    // the default, means the fixture's own; a test passes a lambda, which converts to a
    // dispatcher, to watch or refuse the turn.
    std::expected<WorkbenchMessageOutcome, std::string> send(const WorkbenchMessageInput& in,
                                                             const TurnDispatch& through = {}) {
        return send_workbench_message(in, workbench_message_payload_sha256(in), std::nullopt, *database, space,
                                      through ? through : dispatch);
    }
    // The run the message with this request id started (the newest of the session).
    std::string latest_run() {
        // Goes by the highest epoch of the current session and not by time. Tests call it right
        // after an accepted send, when the row is there, and before they send again, since the
        // next run would take its place.
        return scalar("SELECT run_id FROM agent_run_epochs WHERE session_id = '" + session +
                      "' ORDER BY run_epoch DESC LIMIT 1");
    }
    // Listens for the event and not for the stored row, and the two use different words: a run
    // whose event says succeeded is stored as completed. Where a test reads the row of a failed or
    // cancelled run, it also calls settled.
    bool wait_state(const std::string& run_id, const std::string& state) {
        return events
            .wait([&](const Json& e) {
                return e.value("kind", "") == "run-state" && e.value("runId", "") == run_id && e.value("state", "") == state;
            })
            .has_value();
    }
    std::string ledger(const std::string& request_id) {
        return scalar("SELECT state || ':' || COALESCE(outcome_code, '') FROM workbench_message_operations WHERE request_id = '" +
                      request_id + "'");
    }
    // The inner query sorts by revision before the texts are joined, so the result reads as the
    // conversation ran: role, colon and content, with a bar between messages. A session without
    // messages gives "NULL", because joining no rows yields a null.
    std::string messages() {
        return scalar("SELECT group_concat(role || ':' || content, '|') FROM (SELECT role, content FROM "
                      "agent_session_messages WHERE session_id = '" + session + "' ORDER BY revision)");
    }
    // Waits until the session's newest run has left "running".
    bool settled(const std::string& run_id) {
        // Looks 600 times with 50 ms between, so it gives up after about 30 seconds. A row that is
        // not there yet counts as still running; any other state ends the wait, paused among them.
        for (int i = 0; i < 600; ++i) {
            const std::string s = scalar("SELECT state FROM agent_runs WHERE id = '" + run_id + "'");
            if (s != "running" && s != "<none>") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // The agent says a sentence and asks whether the stage is 二审, as a
    // trusted confirmation; its turn ends with the question.
    static FakeAnswer asking(std::string said) {
        // The candidate is written with blanks around 二审, while the option has none. The stage
        // test expects the stored candidate to be 二审 without the blanks, so the matching has to
        // trim.
        auto a = FakeAnswer::call("ask-1", "ask_user",
                                  R"({"questions":[{"question":"本案现在是哪个程序阶段？","options":["一审","二审"],)"
                                  R"("trusted_confirmation":{"field_name":"procedure_stage","candidate_option":" 二审 "}}]})");
        // The sentence goes out before the tool call and is stored as the assistant's message of
        // that turn, even when the question itself cannot be kept.
        a.text = {std::move(said)};
        return a;
    }

    // The agent asks one question; the id of the request, once its turn
    // has ended.
    std::string ask(const std::string& questions_json) {
        auto a = FakeAnswer::call("ask-1", "ask_user", questions_json);
        a.text = {"请确认。"};
        // The answer is scripted before the message is sent, since the run asks the model as soon
        // as it is dispatched.
        fake.script(std::move(a));
        EXPECT_EQ(send(message("请继续"))->status, Status::Accepted);
        const std::string run = latest_run();
        auto required = events.wait([&](const Json& e) {
            return e.value("kind", "") == "user-input-required" && e.value("runId", "") == run;
        });
        EXPECT_TRUE(required);
        // The question is announced while its turn may still be running, and a session with a
        // running turn is busy. Waiting for the end lets the caller answer at once. If no question
        // came, the empty text returned here makes the caller's check stop the test.
        EXPECT_TRUE(wait_state(run, "succeeded"));
        return required ? (*required)["userInputRequestId"].get<std::string>() : "";
    }
    // A dispatch that keeps the turns it is handed instead of running
    // them, and fails them while `refuse` is set.
    struct Kept {
        // Needed because the test of two racing answers can reach the dispatcher from two threads.
        // The tests read the list without the lock, after the calls that could fill it have
        // returned.
        std::mutex mu;
        std::vector<WorkbenchTurnRequest> turns;
        bool refuse = false;
    };
    // Shared with the lambda that keeping returns, so each dispatcher made in a test adds to the
    // same list and obeys the same refuse flag, also when the flag is changed after the dispatcher
    // was made.
    std::shared_ptr<Kept> kept = std::make_shared<Kept>();
    TurnDispatch keeping() {
        return [k = kept](const WorkbenchTurnRequest& t) -> std::expected<void, std::string> {
            std::lock_guard g(k->mu);
            // The turn is kept before the refusal is looked at, so a test can read what a refused
            // turn carried. The test of the round card depends on this: it has all its turns
            // refused and compares their contents.
            k->turns.push_back(t);
            if (k->refuse) return std::unexpected(std::string("runtime unavailable"));
            return {};
        };
    }
    // A question the agent asked in a turn of its own, with a lead run of that
    // turn whose candidate waits for the lawyer's answer of digest `digest`;
    // the question's id and the candidate's.
    std::pair<std::string, std::string> ask_lead_candidate(const std::string& tag, const std::string& digest) {
        fake.script(asking("请确认。"));
        // The ids of earlier questions are set aside before the message goes out. Events stay in
        // the list, so a second call in one test would otherwise find the first call's question
        // and return its id.
        std::set<std::string> asked;
        for (const auto& e : events.all())
            if (e.value("kind", "") == "user-input-required") asked.insert(e.value("userInputRequestId", ""));
        EXPECT_EQ(send(message("下一步查谁（" + tag + "）"))->status, Status::Accepted);
        auto required = events.wait([&](const Json& e) {
            return e.value("kind", "") == "user-input-required" && !asked.contains(e.value("userInputRequestId", ""));
        });
        EXPECT_TRUE(required);
        const std::string run = latest_run();
        EXPECT_TRUE(wait_state(run, "succeeded"));
        const std::string pending = required ? std::string((*required)["userInputRequestId"]) : "";
        // The ids are made from the tag, and so is the confirmation's, conf- and the tag. Tests
        // build the same texts themselves to find the rows, and two calls in one test need
        // different tags.
        const std::string lead = "lead-" + tag + "-" + space, subject = "subj-" + tag + "-" + space;
        // The lead run is planted as partial at revision 2, and the confirmation below names that
        // same revision. A claim compares the two: when a test moves the run to revision 3, the
        // confirmation no longer fits.
        exec_unguarded("execution_lead_research_runs",
                       "INSERT INTO execution_lead_research_runs (id, data_space_id, case_file_id, workspace_id, "
                       "source_agent_run_id, source_session_id, request_id, state, revision, created_at, updated_at, "
                       "principal_id) VALUES ('" + lead + "', '" + space + "', '" + case_id + "', '" + workspace +
                           "', '" + run + "', '" + session + "', 'req-" + tag + "', 'partial', 2, " + t + ", " + t +
                           ", '" + principal + "')");
        // The subject waits as deferred with expansion mode none. A claim needs it deferred, and a
        // research that the lawyer's answer sets off leaves the mode user_selected behind.
        exec_unguarded("execution_lead_research_subjects",
                       "INSERT INTO execution_lead_research_subjects (id, data_space_id, case_file_id, run_id, "
                       "identity_key, display_name, subject_kind, external_entity_id, depth, identity_state, "
                       "value_band, expansion_state, expansion_mode, created_at, updated_at) VALUES ('" + subject +
                           "', '" + space + "', '" + case_id + "', '" + lead + "', 'k-" + tag +
                           "', '乙公司', 'enterprise', 'ent-1', 1, 'confirmed', 'high', 'deferred', 'none', " + t +
                           ", " + t + ")");
        // Ties the question, at its revision 1, to the candidate and the lead run. The digest of
        // the selected answer decides later: an answer whose text has another digest does not
        // claim this row. The digest of the question is a fixed text of 64 characters.
        exec_unguarded("execution_lead_candidate_confirmations",
                       "INSERT INTO execution_lead_candidate_confirmations (id, data_space_id, case_file_id, "
                       "workspace_id, source_session_id, source_agent_run_id, lead_run_id, candidate_id, "
                       "lead_run_revision, principal_id, user_input_request_id, user_input_request_revision, "
                       "question_sha256, selected_answer_sha256, state, created_at, updated_at) VALUES ('conf-" + tag +
                           "', '" + space + "', '" + case_id + "', '" + workspace + "', '" + session + "', '" + run +
                           "', '" + lead + "', '" + subject + "', 2, '" + principal + "', '" + pending + "', 1, '" +
                           std::string(64, 'a') + "', '" + digest + "', 'pending', " + t + ", " + t + ")");
        return std::make_pair(pending, subject);
    }
    // Gives state, revision and the id of the answer that holds the question. An open one reads
    // "pending:1:", with nothing behind the last colon, and one answered by operation X reads
    // "answered:2:X".
    std::string request_row(const std::string& pending) {
        return scalar("SELECT state || ':' || revision || ':' || COALESCE(answer_operation_request_id, '') FROM "
                      "workbench_user_input_requests WHERE request_id = '" + pending + "'");
    }
};

// Follows one message through each place it leaves a trace: the events, the ledger, the run, the
// session's messages and the conversation's title. Then the same request id is sent again, first
// unchanged and then altered, to show that the id together with the digest decides between a
// replay and a conflict.
TEST_F(MessagePipeline, ATypedMessageBecomesOneDurableRunWhoseDeltasReachThePages) {
    fake.script(FakeAnswer::say({"借款合同", "已经到期。"}));
    const auto in = message("请帮我梳理一下借款合同的到期情况。然后再说");
    auto sent = send(in);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(encode_message_outcome(*sent), (Json{{"status", "accepted"}}));
    const std::string run = latest_run();
    ASSERT_TRUE(wait_state(run, "succeeded"));
    // Collected after the run has ended, so no delta is still to come. The two pieces 借款合同 and
    // 已经到期。 join in order of arrival into the sentence that is also stored as the assistant's
    // message.
    std::string deltas;
    for (const auto& e : events.all())
        if (e.value("kind", "") == "assistant-delta" && e.value("runId", "") == run) deltas += e.value("text", "");
    EXPECT_EQ(deltas, "借款合同已经到期。");
    EXPECT_EQ(ledger(in.request_id), "accepted:accepted");
    EXPECT_EQ(scalar("SELECT state FROM agent_runs WHERE id = '" + run + "'"), "completed");
    EXPECT_EQ(messages(), "user:请帮我梳理一下借款合同的到期情况。然后再说|assistant:借款合同已经到期。");
    // The first message names the conversation whose title is automatic.
    EXPECT_EQ(scalar("SELECT title FROM workbench_conversations WHERE id = '" + conversation + "'"), "梳理一下借款合同的到期情况");

    // The same request again answers the stored outcome and starts nothing.
    auto again = send(in);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, Status::Accepted);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_runs WHERE session_id = '" + session + "'"), "1");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workbench_message_operations WHERE session_id = '" + session + "'"), "1");
    // The strongest of the three counts: the model itself was asked once, so the replay did not
    // even begin a second turn.
    EXPECT_EQ(fake.requests().size(), 1u);
    // The subject name of a governed action is not part of the request's
    // digest, so a governed request whose subject name alone changed
    // replays. On this plain message the shape rules refuse a subject name
    // before the ledger is read, and nothing starts.
    auto renamed = in;
    renamed.governed_subject_name = "另一位被执行人";
    // Equal digests show that the next refusal does not come from comparing digests. The code that
    // follows belongs to the check of the message's shape, which therefore runs before the ledger
    // is asked.
    EXPECT_EQ(workbench_message_payload_sha256(renamed), workbench_message_payload_sha256(in));
    auto replayed = send(renamed);
    ASSERT_TRUE(replayed);
    EXPECT_EQ(replayed->code, "workbench_message_input_rejected");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_runs WHERE session_id = '" + session + "'"), "1");

    // The same request id with anything changed is a conflict.
    auto changed = in;
    changed.content = "别的话";
    EXPECT_EQ(encode_message_outcome(*send(changed)),
              (Json{{"status", "rejected"}, {"code", "workbench_message_request_conflict"},
                    {"reason", "这条请求和之前的不一致，请重新发送"}}));
    // One member is changed at a time. A changed revision answers a conflict here and not a stale
    // revision: the id is already in the ledger, and that comparison comes before the revisions
    // are checked against the session.
    const std::vector<std::pair<std::string, std::function<void(WorkbenchMessageInput&)>>> others = {
        {"session revision", [](auto& m) { m.expected_session_revision += 1; }},
        {"workspace revision", [](auto& m) { m.expected_workspace_revision += 1; }},
        {"page context", [](auto& m) { m.page_context = CaseDetailPageContext::materials; }},
    };
    for (const auto& [name, change] : others) {
        auto other = in;
        change(other);
        EXPECT_EQ(send(other)->code, "workbench_message_request_conflict") << name;
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_runs WHERE session_id = '" + session + "'"), "1");
    // A later message keeps the conversation's title.
    fake.script(FakeAnswer::say({"好的。"}));
    auto next = message("再看看利息");
    ASSERT_EQ(send(next)->status, Status::Accepted);
    ASSERT_TRUE(wait_state(latest_run(), "succeeded"));
    EXPECT_EQ(scalar("SELECT title FROM workbench_conversations WHERE id = '" + conversation + "'"), "梳理一下借款合同的到期情况");
}

// A turn is a run of the store: its start frame lets the runtime hand work
// to sub-agents, within one level and eight children.
TEST_F(MessagePipeline, ATurnsStartFrameOffersSubAgentDelegation) {
    fake.script(FakeAnswer::say({"好的。"}));
    ASSERT_EQ(send(message("请看看合同"))->status, Status::Accepted);
    const std::string run = latest_run();
    ASSERT_TRUE(wait_state(run, "succeeded"));
    // Taken from the lines the starter kept, after the run has ended. The frame names the run by
    // the id that the database gave it, which shows that the frame belongs to this turn.
    auto frame = starter->start_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)["run_id"], run);
    EXPECT_EQ((*frame)["delegation_manifest"], (Json{{"max_depth", 1}, {"max_spawns", 8}}));
}

// Each case begins with a message that would be accepted and breaks one thing, so the code it gets
// belongs to that thing. The dispatcher fails the test if it is reached, and the count afterwards
// shows that a refusal leaves no row in the ledger, so the same request id is not used up by it.
TEST_F(MessagePipeline, MessagesThatDoNotFitTheSessionAreRefusedWithoutWritingAnything) {
    struct Case {
        std::string name;
        std::function<void(WorkbenchMessageInput&)> change;
        std::string code;
    };
    // The cases cover three kinds of refusal: a form that is wrong in itself, a revision that has
    // moved on, and an id that is well formed but does not belong here. A text of 32'769
    // characters, one more than 2 to the power of 15, has a code of its own. A workspace id that
    // is no UUID is rejected as input, a fresh UUID as scope.
    const std::vector<Case> cases = {
        {"empty", [](auto& in) { in.content = "  "; }, "workbench_message_input_rejected"},
        {"too long", [](auto& in) { in.content = std::string(32'769, 'a'); }, "workbench_message_input_too_long"},
        {"workspace not a uuid", [](auto& in) { in.workspace_id = "ws-1"; }, "workbench_message_input_rejected"},
        {"workspace revision 0", [](auto& in) { in.expected_workspace_revision = 0; }, "workbench_message_input_rejected"},
        {"reply without a question", [](auto& in) { in.ask_user_reply = true; }, "workbench_message_input_rejected"},
        {"stale workspace", [](auto& in) { in.expected_workspace_revision += 1; }, "workbench_message_revision_stale"},
        {"stale session", [](auto& in) { in.expected_session_revision += 1; }, "workbench_message_revision_stale"},
        {"another workspace", [](auto& in) { in.workspace_id = core::new_uuid_v4(); }, "workbench_message_scope_rejected"},
        {"another session", [](auto& in) { in.session_id = core::new_uuid_v4(); }, "workbench_message_scope_rejected"},
        {"unknown material", [](auto& in) { in.referenced_item_ids = {core::new_uuid_v4()}; },
         "workbench_message_reference_missing"},
        {"a quote of no editing document",
         [](auto& in) { in.inline_quote = WorkbenchInlineQuoteInput{core::new_uuid_v4(), "原文"}; },
         "workbench_message_input_rejected"},
        {"an execution report", [](auto& in) { in.execution_report_kind = ExecutionReportGenerationKind::execution_report; },
         "workbench_message_scope_rejected"},
    };
    for (const auto& c : cases) {
        auto in = message("合同到期了吗");
        c.change(in);
        auto sent = send(in, [](const WorkbenchTurnRequest&) -> std::expected<void, std::string> {
            ADD_FAILURE() << "a refused message reached the dispatch";
            return {};
        });
        ASSERT_TRUE(sent) << c.name;
        EXPECT_EQ(sent->status, Status::Rejected) << c.name;
        EXPECT_EQ(sent->code, c.code) << c.name;
        // The sentence shown to the lawyer follows from the code alone, so the table of reasons
        // has to know each code listed above.
        EXPECT_EQ(sent->reason, outcome_reason_for_code(c.code)) << c.name;
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workbench_message_operations WHERE session_id = '" + session + "'"), "0");

    // A request id the ledger cannot keep (a UUID in capitals) fails the
    // send whole: no row, no title, no turn.
    auto upper = message("合同到期了吗");
    // The cast to unsigned char matters because toupper is undefined for negative values. Digits
    // and hyphens pass through unchanged.
    std::transform(upper.request_id.begin(), upper.request_id.end(), upper.request_id.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    auto refused = send(upper, [](const WorkbenchTurnRequest&) -> std::expected<void, std::string> {
        ADD_FAILURE() << "a message the ledger refused reached the dispatch";
        return {};
    });
    // The failure arrives as the error side of the result and not as a rejected outcome, so a
    // caller must check the result before it looks at the status.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "workbench_message_internal");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workbench_message_operations WHERE session_id = '" + session + "'"), "0");
    // The title is still the automatic one although this message would have named the
    // conversation: what the send had begun was not kept.
    EXPECT_EQ(scalar("SELECT title FROM workbench_conversations WHERE id = '" + conversation + "'"), "新对话");

    // A trashed case refuses with its own sentence.
    exec_unguarded("case_files", "UPDATE case_files SET archived_at = " + t + " WHERE id = '" + case_id + "'");
    // The last step of the test, because the case stays archived from here on. The message itself
    // is in order and its revisions are fresh, so the code can come only from the case.
    EXPECT_EQ(send(message("合同到期了吗"))->code, "workbench_message_case_trashed");
}

// Two ways in which a message ends without a run: the dispatcher reports a failure, or the process
// stops before an outcome is stored. In both, the same request id is answered from the ledger
// afterwards.
TEST_F(MessagePipeline, ADispatchFailureIsStoredRedactedAndAPreparedRowReplaysAsUncertain) {
    auto in = message("合同到期了吗");
    auto sent = send(in, [](const WorkbenchTurnRequest&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("上游拒绝了密钥 ") + kKey);
    });
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, Status::Unavailable);
    EXPECT_EQ(sent->code, "workbench_message_dispatch_unavailable");
    ASSERT_TRUE(sent->reason);
    // The failure text quotes the key. Both the answer and the ledger are searched, since a replay
    // reads its reason back from the stored row and would bring up whatever was kept there.
    EXPECT_EQ(sent->reason->find(kKey), std::string::npos) << *sent->reason;
    EXPECT_EQ(ledger(in.request_id).find(kKey), std::string::npos);
    // Sent through the fixture's own dispatcher, which would accept it. That the outcome is still
    // unavailable, with the same reason, shows that the stored row answered and nothing was
    // dispatched.
    auto replay = send(in);
    EXPECT_EQ(replay->status, Status::Unavailable);
    EXPECT_EQ(replay->reason, sent->reason);
    // White space around the same text is the same message.
    auto spaced = in;
    // The digest is computed anew from the text with its extra blanks and line break. A digest
    // over the untrimmed text would differ and answer a conflict; instead the stored reason comes
    // back.
    spaced.content = "  " + in.content + "\n";
    EXPECT_EQ(send(spaced)->reason, sent->reason);

    // A row left prepared (the process ended between the commits) is never
    // dispatched again.
    const std::string left = core::new_uuid_v4();
    auto stuck = message("别再发一次", left);
    // The planted row must carry the payload digest of the message that is sent next, along with
    // its revisions, session and principal. With another digest the send would answer a conflict
    // and the test would not reach the prepared state.
    exec("INSERT INTO workbench_message_operations (data_space_id, request_id, workspace_id, workspace_revision, "
         "session_id, session_revision, principal_id, payload_sha256, content_sha256, state, created_at, updated_at) "
         "VALUES ('" + space + "', '" + left + "', '" + workspace + "', " + std::to_string(stuck.expected_workspace_revision) +
         ", '" + session + "', " + std::to_string(stuck.expected_session_revision) + ", '" + principal + "', '" +
         workbench_message_payload_sha256(stuck) + "', '" + core::sha256_hex(stuck.content) + "', 'prepared', " + t +
         ", " + t + ")");
    auto uncertain = send(stuck);
    EXPECT_EQ(encode_message_outcome(*uncertain), (Json{{"status", "uncertain"}, {"code", "workbench_message_dispatch_uncertain"}}));
    // An outcome code that is plain text becomes the code itself and has no reason. The failures
    // above are stored as a JSON object with a code and a reason, which is how their sentence
    // survives a replay.
    EXPECT_EQ(stored_message_outcome("unavailable", std::string("plain")).code, "plain");
    EXPECT_FALSE(stored_message_outcome("unavailable", std::string("plain")).reason);
}

// A provider that has not passed a real verification refuses the turn
// before anything is prepared: the message is unavailable with the gate's
// sentence, and no run starts.
TEST_F(MessagePipeline, AnUnverifiedProviderMakesTheMessageUnavailableWithTheGatesSentence) {
    // Removes the activations but not the saved credential, so it is the missing verification that
    // refuses the turn and not a missing key.
    exec("DELETE FROM capability_activation_state");
    auto in = message("合同到期了吗");
    auto sent = send(in);
    ASSERT_TRUE(sent) << sent.error();
    const std::string reason = "当前 AI Provider 尚未完成真实验证，请在“设置 → AI”验证后重试";
    EXPECT_EQ(encode_message_outcome(*sent),
              (Json{{"status", "unavailable"}, {"code", "workbench_message_dispatch_unavailable"}, {"reason", reason}}));
    // The stored form is the state, then a JSON object holding the code and the reason. The text
    // has to be written by the same JSON writer for the comparison to hold, as the order of keys
    // and the escaping belong to it.
    EXPECT_EQ(ledger(in.request_id),
              "unavailable:" + core::to_json_text(Json{{"code", "workbench_message_dispatch_unavailable"}, {"reason", reason}}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_runs WHERE session_id = '" + session + "'"), "0");
    EXPECT_TRUE(fake.requests().empty());

    // Verified again, the next message runs.
    verify_provider("deepseek", "deepseek-chat", std::nullopt);
    fake.script(FakeAnswer::say({"到期了。"}));
    // A new message with a request id of its own. The earlier one would still answer unavailable
    // from the ledger, however well the provider is verified by now.
    ASSERT_EQ(send(message("现在呢"))->status, Status::Accepted);
    EXPECT_TRUE(wait_state(latest_run(), "succeeded"));
}

// A session takes one turn at a time, and a paused turn still holds it. The second half shows the
// way out: when the runtime dies, the run and its task are marked failed and the session takes the
// next message.
TEST_F(MessagePipeline, APausedOrRunningTurnMakesTheSessionBusyAndADeadRuntimeFreesIt) {
    auto stalling = FakeAnswer::say({"先看合同", "不应到达"});
    // The fake sends the first piece and then holds the second back for 30 seconds, so the run is
    // surely alive while the test pauses or kills it. The second piece, 不应到达, is the text that
    // must not show up.
    stalling.stall_after = 1;
    stalling.stall_for = std::chrono::milliseconds(30'000);
    fake.script(stalling);
    ASSERT_EQ(send(message("请审查合同"))->status, Status::Accepted);
    const std::string first = latest_run();
    // The first delta shows that the run has reached the stall. A message sent now meets a turn in
    // the middle of its work and not one that is still starting.
    ASSERT_TRUE(events.wait([&](const Json& e) {
        return e.value("kind", "") == "assistant-delta" && e.value("runId", "") == first;
    }));
    EXPECT_EQ(send(message("又一条"))->code, "workbench_message_session_busy");
    // Paused, the session still waits for its resume.
    ASSERT_TRUE(run_hub->pause(first));
    ASSERT_TRUE(wait_state(first, "paused"));
    EXPECT_EQ(send(message("又一条"))->code, "workbench_message_session_busy");
    EXPECT_EQ(scalar("SELECT state FROM agent_runs WHERE id = '" + first + "'"), "paused");

    // A second conversation's turn whose runtime is killed mid-run fails,
    // and the session takes the next message.
    conversation = "conv-" + core::new_uuid_v4();
    session = core::new_uuid_v4();
    // The far date makes this the newest conversation of the workspace and with that its current
    // one. The first conversation keeps its paused run, which does not hold up the new session.
    exec("INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, created_at, updated_at) "
         "VALUES ('" + conversation + "', '" + space + "', '" + workspace + "', '新对话', '2099-01-01T00:00:00+00:00', "
         "'2099-01-01T00:00:00+00:00');"
         "INSERT INTO agent_sessions (id, data_space_id, conversation_id, created_at, updated_at) VALUES ('" +
         session + "', '" + space + "', '" + conversation + "', " + t + ", " + t + ");" +
         "INSERT INTO workbench_conversation_sessions (conversation_id, session_id, attach_order, attached_at) "
         "VALUES ('" + conversation + "', '" + session + "', 1, " + t + ")");
    fake.script(stalling);
    ASSERT_EQ(send(message("请再审查一遍"))->status, Status::Accepted);
    const std::string second = latest_run();
    ASSERT_TRUE(events.wait([&](const Json& e) {
        return e.value("kind", "") == "assistant-delta" && e.value("runId", "") == second;
    }));
    // A pid of zero or below would make kill reach a whole process group or more, so the value is
    // checked before it is used.
    ASSERT_GT(starter->pid.load(), 0);
    ::kill(starter->pid.load(), SIGKILL);
    ASSERT_TRUE(wait_state(second, "failed"));
    // The event comes by one road and the row is read by another, so the test waits for both
    // before it looks at the stored states.
    ASSERT_TRUE(settled(second));
    EXPECT_EQ(scalar("SELECT state FROM agent_runs WHERE id = '" + second + "'"), "failed");
    // The run's envelope holds the id of its task, and the join goes through it. The task must not
    // be left running when its run has failed.
    EXPECT_EQ(scalar("SELECT t.state FROM agent_tasks t JOIN agent_runs r ON json_extract(r.envelope_json, "
                     "'$.invocation.task_id') = t.id WHERE r.id = '" + second + "'"),
              "failed");
    fake.script(FakeAnswer::say({"重新开始审查。"}));
    ASSERT_EQ(send(message("继续"))->status, Status::Accepted);
    ASSERT_TRUE(wait_state(latest_run(), "succeeded"));
    // What the model had said before the kill is kept as the assistant's message, so the
    // conversation shows both halves in order and the held-back piece is missing.
    EXPECT_EQ(messages(), "user:请再审查一遍|assistant:先看合同|user:继续|assistant:重新开始审查。");
}

// The task center card of the session's newest run, through the task
// center's own listing.
TEST_F(MessagePipeline, EachTurnIsATaskCenterCardThatFollowsItsRun) {
    // Kept in a variable for the whole test because each action gets only a raw pointer to the
    // port.
    const auto task_runs = ls::task_center_run_port(run_hub);
    auto task_of = [&](const std::string& run) {
        return scalar("SELECT json_extract(envelope_json, '$.invocation.task_id') FROM agent_runs WHERE id = '" + run + "'");
    };
    auto task_row = [&](const std::string& task) {
        return scalar("SELECT state || ':' || revision FROM agent_tasks WHERE id = '" + task + "'");
    };
    // Goes through the listing of the whole space and picks the card by its task id. An empty
    // result means that the card is not listed, which the test expects after a dismissal; a
    // listing that fails also records a failure.
    auto card = [&](const std::string& task) -> std::optional<run_control::TaskCenterItem> {
        auto items = run_control::list_task_center_items(database->pool(), space);
        EXPECT_TRUE(items) << items.error();
        if (!items) return std::nullopt;
        for (const auto& item : *items)
            if (item.id == task) return item;
        return std::nullopt;
    };
    // Each action gets a request id of its own and names the revision that the caller believes the
    // task has. A failed call gives a null JSON value, whose status then does not equal accepted.
    auto act = [&](const std::string& task, std::string action, std::int64_t revision) {
        run_control::TaskCenterActionRequest request;
        request.task_id = task;
        request.action = std::move(action);
        request.expected_revision = revision;
        request.request_id = core::new_uuid_v4();
        auto out = run_control::perform_task_center_action(database->pool(), space, request, task_runs.get(), {});
        EXPECT_TRUE(out) << out.error();
        return out ? task_center_outcome_to_json(*out) : Json();
    };
    auto stalling = FakeAnswer::say({"先看合同", "不应到达"});
    stalling.stall_after = 1;
    stalling.stall_for = std::chrono::milliseconds(30'000);
    // Returns once the first delta has arrived, so the run is in the middle of its stall and can
    // be paused or cancelled. It relies on a stalling answer having been scripted just before.
    auto started = [&](const std::string& content) {
        EXPECT_EQ(send(message(content))->status, Status::Accepted);
        const std::string run = latest_run();
        EXPECT_TRUE(events.wait([&](const Json& e) {
            return e.value("kind", "") == "assistant-delta" && e.value("runId", "") == run;
        }));
        return run;
    };
    // Gives the next run a session of its own, because the paused run goes on holding the first
    // one. The later update time moves the new conversation ahead of it in the workspace.
    auto new_conversation = [&] {
        conversation = "conv-" + core::new_uuid_v4();
        session = core::new_uuid_v4();
        exec("INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, created_at, updated_at) "
             "VALUES ('" + conversation + "', '" + space + "', '" + workspace + "', '新对话', " + t + ", " + t + ");"
             "INSERT INTO agent_sessions (id, data_space_id, conversation_id, created_at, updated_at) VALUES ('" +
             session + "', '" + space + "', '" + conversation + "', " + t + ", " + t + ");" +
             "INSERT INTO workbench_conversation_sessions (conversation_id, session_id, attach_order, attached_at) "
             "VALUES ('" + conversation + "', '" + session + "', 1, " + t + ")");
        exec("UPDATE workbench_conversations SET updated_at = '2099-01-01T00:00:00+00:00' WHERE id = '" + conversation + "'");
    };

    // Running: the card offers pause and cancel at the task's revision.
    fake.script(stalling);
    const std::string paused_run = started("请审查合同");
    const std::string paused_task = task_of(paused_run);
    ASSERT_TRUE(core::is_uuid(paused_task)) << paused_task;
    EXPECT_EQ(task_row(paused_task), "running:1");
    auto running = card(paused_task);
    ASSERT_TRUE(running);
    // The two times and the last event sequence differ from run to run, so they are taken from the
    // card itself; the comparison then fixes the other members. The action revision is the task's
    // revision, the number an action has to name.
    EXPECT_EQ(task_center_item_to_json(*running),
              (Json{{"id", paused_task}, {"runId", paused_run}, {"title", "工作台对话：审查合同"}, {"status", "running"},
                    {"scope", {{"kind", "system"}, {"label", "系统任务"}}},
                    {"source", {{"label", "任务中心"}, {"location", {{"kind", "task-center"}, {"taskId", paused_task}}}}},
                    {"createdAt", running->created_at}, {"updatedAt", running->updated_at}, {"summary", nullptr},
                    {"error", nullptr}, {"availableActions", {"pause", "cancel"}},
                    {"lastEventSequence", running->last_event_sequence.value_or(-1)}, {"actionRevision", 1}}));

    // Paused through the card: the task waits for its resume, still running.
    EXPECT_EQ(act(paused_task, "pause", 1)["status"], "accepted");
    ASSERT_TRUE(wait_state(paused_run, "paused"));
    auto paused = card(paused_task);
    ASSERT_TRUE(paused);
    EXPECT_EQ(paused->status, "paused");
    EXPECT_EQ(paused->available_actions, (std::vector<std::string>{"cancel"}));
    // Pausing changes the run and not the task: state and revision stay as they were, so the next
    // action on this card would still name revision 1.
    EXPECT_EQ(task_row(paused_task), "running:1");

    // Cancelled through the card: the task settles with the run and can be
    // cleared away.
    new_conversation();
    fake.script(stalling);
    const std::string cancelled_run = started("请再审查一遍");
    const std::string cancelled_task = task_of(cancelled_run);
    EXPECT_EQ(act(cancelled_task, "cancel", 1)["status"], "accepted");
    ASSERT_TRUE(wait_state(cancelled_run, "cancelled"));
    ASSERT_TRUE(settled(cancelled_run));
    // Settling moves the task from revision 1 to 2, which is why the dismissal below names 2.
    EXPECT_EQ(task_row(cancelled_task), "cancelled:2");
    auto cancelled = card(cancelled_task);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, "cancelled");
    EXPECT_EQ(cancelled->available_actions, (std::vector<std::string>{"dismiss"}));
    EXPECT_EQ(act(cancelled_task, "dismiss", 2)["status"], "accepted");
    EXPECT_FALSE(card(cancelled_task));

    // Completed: the task completes with its run.
    new_conversation();
    // This answer does not stall, so the run ends by itself. The card then offers the same single
    // action as a cancelled one.
    fake.script(FakeAnswer::say({"合同已到期。"}));
    ASSERT_EQ(send(message("合同到期了吗"))->status, Status::Accepted);
    const std::string done_run = latest_run();
    ASSERT_TRUE(wait_state(done_run, "succeeded"));
    ASSERT_TRUE(settled(done_run));
    const std::string done_task = task_of(done_run);
    EXPECT_EQ(task_row(done_task), "completed:2");
    auto done = card(done_task);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, "succeeded");
    EXPECT_EQ(done->title, "工作台对话：合同到期了吗");
    EXPECT_EQ(done->available_actions, (std::vector<std::string>{"dismiss"}));
    // Every turn has a task of its own.
    EXPECT_NE(done_task, paused_task);
    EXPECT_NE(done_task, cancelled_task);
}

// The whole way of a confirmed value: the agent's question with its proposal, answers that are
// refused without claiming anything, the answer that is taken, the value in the overview, the
// events for the pages and the next turn. The proposal stays pending until the answer is accepted.
TEST_F(MessagePipeline, TheAnswerToAStageQuestionWritesTheProposedStageIntoTheOverview) {
    fake.script(asking("请确认本案的程序阶段。"));
    ASSERT_EQ(send(message("本案走到哪一步了"))->status, Status::Accepted);
    const std::string asking = latest_run();
    auto required = events.of_kind("user-input-required");
    ASSERT_TRUE(required);
    ASSERT_TRUE(wait_state(asking, "succeeded"));
    const std::string pending = (*required)["userInputRequestId"];
    EXPECT_EQ((*required)["runId"], asking);
    EXPECT_EQ(scalar("SELECT state || ':' || revision FROM workbench_user_input_requests WHERE request_id = '" + pending + "'"),
              "pending:1");
    // The proposal was bound when it was asked.
    EXPECT_EQ(scalar("SELECT state || ':' || candidate_value_json FROM workbench_case_overview_confirmations WHERE "
                     "user_input_request_id = '" + pending + "'"),
              "pending:\"二审\"");
    // The question is in the run's request to the model.
    ASSERT_FALSE(fake.requests().empty());
    // Looks through the tools of the first request, so the model was offered the question tool
    // before it called it.
    bool offered = false;
    for (const auto& tool : fake.requests().front().body.value("tools", Json::array()))
        if (tool["function"].value("name", "") == "ask_user") offered = true;
    EXPECT_TRUE(offered);

    // Answers that cannot be taken, before anything is claimed.
    struct Refusal {
        std::string name;
        PendingUserInputAnswerInput input;
        std::string code;
    };
    const std::string op = core::new_uuid_v4();
    // The members are the question's id, its expected revision, the answer's own request id and
    // the text. Each case has a fresh request id, so none can be answered as a replay of another.
    // The last one is well formed but names revision 2 while the question stands at 1.
    const std::vector<Refusal> refusals = {
        {"empty", {pending, 1, core::new_uuid_v4(), ""}, "workbench_message_input_rejected"},
        {"too long", {pending, 1, core::new_uuid_v4(), std::string(32'769, 'a')}, "workbench_message_input_too_long"},
        {"revision 0", {pending, 0, core::new_uuid_v4(), "二审"}, "workbench_message_input_rejected"},
        {"not a uuid", {"ask-1", 1, core::new_uuid_v4(), "二审"}, "workbench_message_input_rejected"},
        {"outdated revision", {pending, 2, core::new_uuid_v4(), "二审"}, "workbench_user_input_not_pending"},
    };
    for (const auto& r : refusals) {
        auto answered = answer_workbench_user_input(r.input, space, *database, &run_hub->sink(), dispatch);
        ASSERT_TRUE(answered) << r.name;
        EXPECT_EQ(answered->code, r.code) << r.name;
    }
    EXPECT_EQ(scalar("SELECT state FROM workbench_user_input_requests WHERE request_id = '" + pending + "'"), "pending");

    // The lawyer's answer arrives through the command.
    fake.script(FakeAnswer::say({"好的，已按二审处理。"}));
    // The text has the form the card sends, question, arrow and option, with blanks around it. The
    // same object is used again further down: the command received the same values, so the direct
    // call counts as a repetition of that request.
    PendingUserInputAnswerInput answer{pending, 1, op, " 本案现在是哪个程序阶段？ → 二审 "};
    auto answered = call("workbench_answer_user_input_v5",
                         {{"input", {{"pendingRequestId", pending}, {"expectedPendingRevision", 1}, {"requestId", op},
                                     {"content", answer.content}}}});
    ASSERT_TRUE(answered.ok()) << answered.error()->text();
    EXPECT_EQ(*answered.json(), (Json{{"status", "accepted"}}));
    // Answering moves the question from revision 1 to 2 and notes the operation that did it. The
    // confirmation below carries the same operation id, so the two rows can be matched.
    EXPECT_EQ(scalar("SELECT state || ':' || revision || ':' || answer_operation_request_id FROM "
                     "workbench_user_input_requests WHERE request_id = '" + pending + "'"),
              "answered:2:" + op);
    EXPECT_EQ(scalar("SELECT state || ':' || confirmation_operation_request_id FROM workbench_case_overview_confirmations "
                     "WHERE user_input_request_id = '" + pending + "'"),
              "confirmed:" + op);
    // The value is kept as JSON, so the text has its quotes. It stands in a table of overrides
    // beside the projected elements, which still say 一审.
    EXPECT_EQ(scalar("SELECT value_json FROM case_overview_case_element_value_overrides WHERE case_file_id = '" + case_id +
                     "' AND field_name = 'procedure_stage'"),
              R"("二审")");
    auto changed = events.of_kind("case-projection-changed");
    ASSERT_TRUE(changed);
    EXPECT_EQ((*changed)["caseFileId"], case_id);
    auto told = events.of_kind("user-input-answered");
    ASSERT_TRUE(told);
    // The event names the run that asked, not the one the answer starts: run id and request id
    // belong to the earlier turn, so a page can find the card it has to close. The revision is the
    // one after the answer.
    EXPECT_EQ(*told, (Json{{"kind", "user-input-answered"}, {"runId", asking}, {"sessionId", session}, {"runEpoch", 1},
                           {"requestId", asking + ":1"}, {"userInputRequestId", pending},
                           {"userInputRequestRevision", 2}}));
    // The answer, trimmed, is the next turn of the session that asked.
    const std::string answering = latest_run();
    EXPECT_NE(answering, asking);
    ASSERT_TRUE(wait_state(answering, "succeeded"));
    EXPECT_EQ(messages(), "user:本案走到哪一步了|assistant:请确认本案的程序阶段。|user:本案现在是哪个程序阶段？ → 二审"
                          "|assistant:好的，已按二审处理。");

    // Answering again with the same request id replays; another id finds
    // the question answered.
    EXPECT_EQ(answer_workbench_user_input(answer, space, *database, &run_hub->sink(), dispatch)->status, Status::Accepted);
    // With a new request id the ledger has nothing to replay, so the answer is judged by the state
    // of the question, which has already been answered.
    answer.request_id = core::new_uuid_v4();
    EXPECT_EQ(answer_workbench_user_input(answer, space, *database, &run_hub->sink(), dispatch)->code,
              "workbench_user_input_not_pending");
}

// A value the lawyer set after the question was asked wins over the proposal. The answer is still
// accepted and its turn runs; the lawyer is told through a notice, and the confirmation is marked
// invalidated instead of being left open.
TEST_F(MessagePipeline, AnAnswerAfterTheLawyerEditedTheStageTellsHimTheOverviewChanged) {
    fake.script(asking("请确认。"));
    ASSERT_EQ(send(message("本案走到哪一步了"))->status, Status::Accepted);
    auto required = events.of_kind("user-input-required");
    ASSERT_TRUE(required);
    ASSERT_TRUE(wait_state(latest_run(), "succeeded"));
    const std::string pending = (*required)["userInputRequestId"];
    // The lawyer sets the stage on the overview card meanwhile.
    auto edited = case_detail::write_case_overview_value(
        database->pool(), space, {case_id, "case_elements", "case_elements:overview", "procedure_stage", "再审", 0},
        case_detail::OverviewWriter::manual, case_detail::OverviewWriteContext{2, std::nullopt});
    ASSERT_TRUE(edited) << edited.error();
    // The answer starts a turn of its own even though its value is not written, so the model needs
    // something to say.
    fake.script(FakeAnswer::say({"收到。"}));
    auto answered = answer_workbench_user_input({pending, 1, core::new_uuid_v4(), "本案现在是哪个程序阶段？ → 二审"}, space,
                                                *database, &run_hub->sink(), dispatch);
    ASSERT_TRUE(answered);
    EXPECT_EQ(encode_message_outcome(*answered), (Json{{"status", "accepted"}, {"notice", "案件总览已变化，请重新确认"}}));
    EXPECT_EQ(scalar("SELECT state FROM workbench_case_overview_confirmations WHERE user_input_request_id = '" + pending + "'"),
              "invalidated");
    EXPECT_EQ(scalar("SELECT value_json FROM case_overview_case_element_value_overrides WHERE case_file_id = '" + case_id +
                     "' AND field_name = 'procedure_stage'"),
              R"("再审")");
    ASSERT_TRUE(wait_state(latest_run(), "succeeded"));
}

// When the overview cannot be written at the time of the question, no confirmation row is made.
// The answer then tries again: it binds and applies the proposal if the overview has become
// writable, and otherwise goes out with a notice.
TEST_F(MessagePipeline, AQuestionAskedWhileTheOverviewWasNotWritableIsBoundWhenItIsAnswered) {
    struct Case {
        std::string name;
        bool writable_at_answer;
        Json outcome;
        std::string confirmation, stage;
    };
    // The order counts. The case that writes nothing comes first and expects no stored stage;
    // after the second case the value is in the table, and the case file is the same for both.
    const std::vector<Case> cases = {
        {"still not writable", false, Json{{"status", "accepted"}, {"notice", "总览暂不可写，请稍后或重新分析"}}, "<none>",
         "<none>"},
        {"writable again", true, Json{{"status", "accepted"}}, "confirmed:1", R"("二审")"},
    };
    for (const auto& c : cases) {
        // A fresh conversation per case, the current one of the workspace.
        conversation = "conv-" + core::new_uuid_v4();
        session = core::new_uuid_v4();
        // The address difference is the index of the case: the first gets January 2099 and the
        // second February, so each new conversation is later than the one before it and becomes
        // the current one.
        const std::string later = "'2099-0" + std::to_string(&c - cases.data() + 1) + "-01T00:00:00+00:00'";
        exec("INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, created_at, updated_at) "
             "VALUES ('" + conversation + "', '" + space + "', '" + workspace + "', '新对话', " + later + ", " + later +
             ");INSERT INTO agent_sessions (id, data_space_id, conversation_id, created_at, updated_at) VALUES ('" +
             session + "', '" + space + "', '" + conversation + "', " + t + ", " + t + ");" +
             "INSERT INTO workbench_conversation_sessions (conversation_id, session_id, attach_order, attached_at) "
             "VALUES ('" + conversation + "', '" + session + "', 1, " + t + ")");
        // Set for each round of the loop, before the question is asked, because the second case
        // ends with the head current again only from its own later update. A stale head carries a
        // reason and a time, and the update back to current clears both.
        exec_unguarded("case_overview_report_heads",
                       "UPDATE case_overview_report_heads SET freshness_state = 'stale', stale_reason = "
                       "'report_materials_stale', stale_at = " + t + " WHERE case_file_id = '" + case_id + "'");
        fake.script(asking("请确认。"));
        ASSERT_EQ(send(message("本案走到哪一步了"))->status, Status::Accepted) << c.name;
        const std::string asking_run = latest_run();
        auto required = events.wait([&](const Json& e) {
            return e.value("kind", "") == "user-input-required" && e.value("runId", "") == asking_run;
        });
        ASSERT_TRUE(required) << c.name;
        ASSERT_TRUE(wait_state(asking_run, "succeeded")) << c.name;
        const std::string pending = (*required)["userInputRequestId"];
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM workbench_case_overview_confirmations WHERE user_input_request_id = '" +
                         pending + "'"),
                  "0")
            << c.name;
        if (c.writable_at_answer)
            exec_unguarded("case_overview_report_heads", "UPDATE case_overview_report_heads SET freshness_state = "
                                                         "'current', stale_reason = NULL, stale_at = NULL "
                                                         "WHERE case_file_id = '" + case_id + "'");
        fake.script(FakeAnswer::say({"收到。"}));
        auto answered = answer_workbench_user_input({pending, 1, core::new_uuid_v4(), "本案现在是哪个程序阶段？ → 二审"},
                                                    space, *database, &run_hub->sink(), dispatch);
        ASSERT_TRUE(answered) << c.name;
        EXPECT_EQ(encode_message_outcome(*answered), c.outcome) << c.name;
        // Reads the state together with the revision of the question it was bound to. The row made
        // at answer time names revision 1, the revision at which the question was asked, although
        // the answer moves the question on.
        EXPECT_EQ(scalar("SELECT state || ':' || user_input_request_revision FROM workbench_case_overview_confirmations "
                         "WHERE user_input_request_id = '" + pending + "'"),
                  c.confirmation)
            << c.name;
        EXPECT_EQ(scalar("SELECT value_json FROM case_overview_case_element_value_overrides WHERE case_file_id = '" +
                         case_id + "' AND field_name = 'procedure_stage'"),
                  c.stage)
            << c.name;
        ASSERT_TRUE(wait_state(latest_run(), "succeeded")) << c.name;
    }
}

// A question that is not stored could not be answered, so the turn must end as failed and the
// pages must not be shown a card for it.
TEST_F(MessagePipeline, AQuestionThatCannotBeKeptFailsTheTurnInsteadOfWaitingForAnAnswer) {
    // The trigger aborts each insert into the table of questions, while all other writes of the
    // turn go through as usual.
    exec("CREATE TRIGGER test_refuse_questions BEFORE INSERT ON workbench_user_input_requests "
         "BEGIN SELECT RAISE(ABORT, 'questions are not kept'); END");
    fake.script(asking("请确认。"));
    ASSERT_EQ(send(message("本案走到哪一步了"))->status, Status::Accepted);
    const std::string run = latest_run();
    auto failed = events.wait([&](const Json& e) {
        return e.value("kind", "") == "run-state" && e.value("runId", "") == run && e.value("state", "") == "failed";
    });
    ASSERT_TRUE(failed);
    ASSERT_TRUE(settled(run));
    EXPECT_EQ(scalar("SELECT state FROM agent_runs WHERE id = '" + run + "'"), "failed");
    // Checked after the run has settled, so a question announced before the storing failed would
    // already be in the list.
    for (const auto& e : events.all()) EXPECT_NE(e.value("kind", ""), "user-input-required");
    // What the agent said before asking is kept, and the pages are told the
    // run broke off.
    EXPECT_EQ(messages(), "user:本案走到哪一步了|assistant:请确认。");
    // Looks for a failed event of this run that also carries the sentence. The failed event found
    // above was not asked for it, and it need not be the same one.
    EXPECT_TRUE(events.wait([&](const Json& e) {
        return e.value("kind", "") == "run-state" && e.value("runId", "") == run && e.value("state", "") == "failed" &&
               e.value("error", "") == "助手运行中断，请查看报告状态。";
    }));
    exec("DROP TRIGGER test_refuse_questions");
}

// A session frozen on the direct route answers through one chat with the
// user's own model, sent with that model's output limit and temperature.
TEST_F(MessagePipeline, AMessageOnTheDirectRouteIsAnsweredWithItsModelsLimits) {
    qm::testing::TempDir home;
    // Set before the paths are resolved, so the folders made in the next lines lie in the
    // temporary home. The object puts the variable back when the test ends.
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", home.path().string()};
    auto paths = base::resolve_v5_paths();
    ASSERT_TRUE(paths && base::ensure_v5_directories(*paths));
    // The launcher options belong to the whole process, so a copy is kept and put back once the
    // run has ended. The changed options name the resource folder two levels above the executable.
    const auto saved = agent_runtime::launcher_options();
    auto options = saved;
    options.resource_dir = std::filesystem::path(QM_RUNTIME_EXE).parent_path().parent_path();
    options.runtime_env["QUILLMARK_RUNTIME_STREAM_IDLE_MS"] = "60000";
    agent_runtime::set_launcher_options(options);
    // Replaces the settings from SetUp: the route is the direct one, the endpoint is the fake
    // model, and the model entry carries the limit 777 and the temperature 0.4 that the request
    // body is searched for below.
    service->settings_document = [this] {
        settings::V5Settings v5;
        auto& s = v5.migrated.emplace().ai;
        s.agent_runtime = "fallback_direct";
        s.custom_llm_endpoint = fake.base_url();
        s.custom_llm_model = "box-model";
        settings::AgentModelEntry entry;
        entry.id = "box-model";
        entry.max_output_tokens = 777;
        entry.temperature = 0.4F;
        s.custom_llm_models = {entry};
        return std::expected<settings::V5Settings, std::string>(std::move(v5));
    };
    // The activation is bound to a signature computed from the settings, so the new settings
    // document has to be in place before this call. Settings with another endpoint would lead to
    // another signature.
    verify_provider("quillmark-custom", "box-model",
                    llm_gateway::custom_llm_config_signature(
                        "quillmark-custom", run_contract::build_ai_run_settings(*service->settings_document())));
    fake.script(FakeAnswer::say({"直连回答。"}));
    ASSERT_EQ(send(message("直连可用吗？"))->status, Status::Accepted);
    const std::string run = latest_run();
    EXPECT_TRUE(wait_state(run, "succeeded"));
    agent_runtime::set_launcher_options(saved);
    EXPECT_EQ(messages(), "user:直连可用吗？|assistant:直连回答。");
    // Read after the run has ended. The last request is the chat itself, whatever was asked before
    // it.
    const auto sent = fake.requests();
    ASSERT_FALSE(sent.empty());
    const auto& body = sent.back().body;
    EXPECT_EQ(body["model"], "box-model");
    // The limit may travel under either of two names, so the second is read when the first is
    // absent. With neither present the value is 0 and the comparison fails.
    EXPECT_EQ(body.value("max_tokens", body.value("max_completion_tokens", 0)), 777) << body.dump();
    ASSERT_TRUE(body.contains("temperature")) << body.dump();
    // The setting is a float. As a double, 0.4F is about 0.400000006, so an exact comparison with
    // 0.4 would fail; the tolerance of one millionth covers the difference.
    EXPECT_NEAR(body["temperature"].get<double>(), 0.4, 1e-6);
}

// Both refusals come before the claim: the question's row keeps its state, revision and holder,
// the ledger gets no row for the answer, and no turn reaches the dispatcher.
TEST_F(MessagePipeline, AnExpiredOrClaimedQuestionGetsItsCodeAndClaimsNothing) {
    const std::string pending = ask(R"({"questions":[{"question":"借款是否到期？","options":["是","否"]}]})");
    ASSERT_FALSE(pending.empty());
    struct Case {
        std::string name, change, code, row;
    };
    const std::string other = core::new_uuid_v4();
    // The second case also sets the deadline to 2099, because the first one left it in the past
    // and the row is shared. Without that, the expired deadline and the foreign claim would both
    // be there and the code would not show which one decided.
    const std::vector<Case> cases = {
        {"past its deadline", "deadline_at = '2000-01-01T00:00:00+00:00'", "workbench_user_input_closed", "pending:1:"},
        {"claimed by another answer",
         "deadline_at = '2099-01-01T00:00:00+00:00', state = 'claimed', answer_operation_request_id = '" + other + "'",
         "workbench_user_input_not_pending", "claimed:1:" + other},
    };
    for (const auto& c : cases) {
        // As time and another answer would have left the row.
        exec_unguarded("workbench_user_input_requests",
                       "UPDATE workbench_user_input_requests SET " + c.change + " WHERE request_id = '" + pending + "'");
        const std::string op = core::new_uuid_v4();
        auto answered = answer_workbench_user_input({pending, 1, op, "借款是否到期？ → 是"}, space, *database,
                                                    &run_hub->sink(), keeping());
        ASSERT_TRUE(answered) << c.name;
        EXPECT_EQ(answered->status, Status::Rejected) << c.name;
        EXPECT_EQ(answered->code, c.code) << c.name;
        EXPECT_EQ(request_row(pending), c.row) << c.name;
        EXPECT_EQ(ledger(op), "<none>") << c.name;
    }
    EXPECT_TRUE(kept->turns.empty());
}

// Each refused withdrawal has a code that tells why: the input is malformed, the question belongs
// elsewhere, the revision has moved, the deadline has passed or an answer holds it. At the end the
// question is withdrawn once and a second attempt is told so.
TEST_F(MessagePipeline, AWaitingQuestionIsWithdrawnOnceAndOtherCancelsGetTheirReasons) {
    const std::string pending = ask(R"({"questions":[{"question":"借款是否到期？","options":["是","否"]}]})");
    ASSERT_FALSE(pending.empty());
    const std::string other = core::new_uuid_v4();
    struct Case {
        std::string name;
        PendingUserInputCancelInput input;
        std::string change;  // the row as time or another writer left it; empty: as asked
        std::string code;
    };
    // The members are workspace, session, question and expected revision. The last case does not
    // restore the deadline, so the row still has the past one from the case before it; that it
    // answers claimed shows that a claim counts before an expired deadline.
    const Case cases[] = {
        {"not an id", {workspace, session, "abc", 1}, "", "workbench_user_input_cancel_rejected"},
        {"revision zero", {workspace, session, pending, 0}, "", "workbench_user_input_cancel_rejected"},
        {"blank session", {workspace, "  ", pending, 1}, "", "workbench_user_input_cancel_rejected"},
        {"another session", {workspace, core::new_uuid_v4(), pending, 1}, "", "workbench_user_input_cancel_not_found"},
        {"unknown request", {workspace, session, core::new_uuid_v4(), 1}, "", "workbench_user_input_cancel_not_found"},
        {"stale revision", {workspace, session, pending, 2}, "", "workbench_user_input_cancel_stale"},
        {"past its deadline", {workspace, session, pending, 1}, "deadline_at = '2000-01-01T00:00:00+00:00'",
         "workbench_user_input_closed"},
        {"claimed by an answer", {workspace, session, pending, 1},
         "state = 'claimed', answer_operation_request_id = '" + other + "'", "workbench_user_input_cancel_claimed"},
    };
    // Brings the row back to an open question with a distant deadline. It is applied in each case
    // without a change of its own and once more before the withdrawal that succeeds.
    const std::string restore = "state = 'pending', answer_operation_request_id = NULL, "
                                "deadline_at = '2099-01-01T00:00:00+00:00'";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec_unguarded("workbench_user_input_requests", "UPDATE workbench_user_input_requests SET " +
                                                            (c.change.empty() ? restore : c.change) +
                                                            " WHERE request_id = '" + pending + "'");
        const auto outcome = cancel_workbench_user_input(c.input, space, *database, &run_hub->sink());
        EXPECT_EQ(outcome.status, Status::Rejected);
        EXPECT_EQ(outcome.code, c.code);
        EXPECT_EQ(outcome.reason, outcome_reason_for_code(c.code));
        // State, revision and the second colon make exactly ten characters in both words, so the
        // cut leaves out the id of the answer that holds the claim. The row is as the case set it,
        // so the refused withdrawal wrote nothing.
        EXPECT_EQ(request_row(pending).substr(0, 10), c.change.starts_with("state") ? "claimed:1:" : "pending:1:");
    }
    EXPECT_EQ(outcome_reason_for_code("workbench_user_input_closed"), "这张确认卡已过期，请让助手重新发起");

    exec_unguarded("workbench_user_input_requests",
                   "UPDATE workbench_user_input_requests SET " + restore + " WHERE request_id = '" + pending + "'");
    const auto withdrawn = cancel_workbench_user_input({workspace, session, pending, 1}, space, *database, &run_hub->sink());
    EXPECT_EQ(withdrawn.status, Status::Accepted);
    // Withdrawing raises the revision as an answer does, but no answer is noted behind the last
    // colon.
    EXPECT_EQ(request_row(pending), "cancelled:2:");
    // The pages learn of a withdrawal by the same kind of event as of an answer, so one handler
    // closes the card in both cases. The revision in it is the new one, 2.
    auto told = events.wait([&](const Json& e) {
        return e.value("kind", "") == "user-input-answered" && e.value("userInputRequestId", "") == pending;
    });
    ASSERT_TRUE(told);
    EXPECT_EQ((*told)["userInputRequestRevision"], 2);
    // Names revision 2, the current one, so it is the state that refuses and not an outdated
    // number.
    const auto again = cancel_workbench_user_input({workspace, session, pending, 2}, space, *database, &run_hub->sink());
    EXPECT_EQ(again.code, "workbench_user_input_cancel_already_cancelled");
    // A withdrawn question takes no answer.
    const auto answered = answer_workbench_user_input({pending, 2, core::new_uuid_v4(), "是"}, space, *database,
                                                      &run_hub->sink(), keeping());
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, Status::Rejected);
    EXPECT_TRUE(kept->turns.empty());
}

// The decoder takes an object with exactly these members, each of its own type. A missing one, a
// number given as text, an id given as a number, an extra member and an array are each turned away
// instead of being repaired.
TEST(CancelInput, OnlyTheFourMembersDecode) {
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {R"({"workspaceId":"w","sessionId":"s","pendingRequestId":"p","expectedPendingRevision":1})", true},
        {R"({"workspaceId":"w","sessionId":"s","pendingRequestId":"p"})", false},
        {R"({"workspaceId":"w","sessionId":"s","pendingRequestId":"p","expectedPendingRevision":"1"})", false},
        {R"({"workspaceId":"w","sessionId":"s","pendingRequestId":7,"expectedPendingRevision":1})", false},
        {R"({"workspaceId":"w","sessionId":"s","pendingRequestId":"p","expectedPendingRevision":1,"x":1})", false},
        {R"([1])", false},
    };
    // The texts are all valid JSON, so the parse can be dereferenced without a check; what is
    // tested is the step after it.
    for (const auto& c : cases) EXPECT_EQ(decode_cancel_input(*core::parse_json(c.text)).has_value(), c.ok) << c.text;
}

// Two answers to the same question start together with different request ids. Exactly one may
// claim it, and just that one reaches the dispatcher; the other gets a refusal and not an error.
TEST_F(MessagePipeline, OfTwoRacingAnswersOneProceeds) {
    const std::string pending = ask(R"({"questions":[{"question":"借款是否到期？","options":["是","否"]}]})");
    ASSERT_FALSE(pending.empty());
    const std::array<std::string, 2> ops = {core::new_uuid_v4(), core::new_uuid_v4()};
    std::array<std::expected<WorkbenchMessageOutcome, std::string>, 2> outcomes;
    {
        std::vector<std::thread> racing;
        // The index is captured by value because the loop moves on while the threads start. Each
        // thread writes its own slot of the array, so the results need no lock.
        for (std::size_t i = 0; i < 2; ++i)
            racing.emplace_back([&, i] {
                outcomes[i] = answer_workbench_user_input({pending, 1, ops[i], i == 0 ? "是" : "否"}, space, *database,
                                                          &run_hub->sink(), keeping());
            });
        // Both threads are joined before anything is read, so the outcomes, the kept turns and the
        // rows are final from here on.
        for (auto& t : racing) t.join();
    }
    ASSERT_TRUE(outcomes[0] && outcomes[1]);
    // Takes slot 1 as the winner when slot 0 was not accepted, and the next two checks prove the
    // guess. If both were accepted, the loser's check fails; if neither was, the winner's does.
    const std::size_t won = outcomes[0]->status == Status::Accepted ? 0 : 1;
    EXPECT_EQ(outcomes[won]->status, Status::Accepted);
    EXPECT_EQ(outcomes[1 - won]->status, Status::Rejected);
    // Which of the two codes the loser gets depends on how far the winner had come when the loser
    // looked at the question.
    EXPECT_TRUE(outcomes[1 - won]->code == "workbench_user_input_not_pending" ||
                outcomes[1 - won]->code == "workbench_user_input_closed")
        << outcomes[1 - won]->code;
    EXPECT_EQ(request_row(pending), "answered:2:" + ops[won]);
    ASSERT_EQ(kept->turns.size(), 1u);
    EXPECT_EQ(kept->turns.front().request_id, ops[won]);
    ASSERT_TRUE(kept->turns.front().answer);
    EXPECT_EQ(kept->turns.front().answer->pending_request_id, pending);
    // The pages hear of the one answer.
    auto told = events.of_kind("user-input-answered");
    ASSERT_TRUE(told);
    EXPECT_EQ((*told)["userInputRequestId"], pending);
}

// The host adds a note to the lawyer's answer when the checklist will not do what the answer says,
// so the model does not assume that it was done. Closing a round needs the state received; then
// the answer goes out unchanged.
TEST_F(MessagePipeline, ARoundCardAnswerCarriesTheHostsNoteWhenTheChecklistCannotFollowIt) {
    exec("INSERT INTO diligence_round (id, data_space_id, case_id, round_no, kind, state, created_at, updated_at) "
         "VALUES ('round-1', '" + space + "', '" + case_id + "', 1, 'initial', 'sent', " + t + ", " + t + ")");
    const std::string pending = ask(
        R"({"questions":[{"question":"本轮材料怎么处理？","options":["算收齐","再发一轮补充清单","转访谈","跳过"],)"
        R"("trusted_diligence_round_resolution":{"kind":"round_resolution"}}]})");
    ASSERT_FALSE(pending.empty());
    // The turns are refused, so the question stays open for every case.
    kept->refuse = true;
    struct Case {
        std::string name, round_state, answer, sent;
    };
    // A skip gets the same note in either state of the round. Closing depends on it: with the
    // round at sent the note tells the lawyer what to do first, with the round at received there
    // is none.
    const std::vector<Case> cases = {
        {"skip", "sent", "本轮材料怎么处理？ → 跳过", "本轮材料怎么处理？ → 跳过（Host：律师跳过了缺料确认，清单页未改。）"},
        {"close a round not received", "sent", "本轮材料怎么处理？ → 算收齐",
         "本轮材料怎么处理？ → 算收齐（Host：当前轮次还不是「已收回」状态，无法直接关闭。请到清单页把本轮标为已收回后再关闭。）"},
        {"skip a received round", "received", "本轮材料怎么处理？ → 跳过",
         "本轮材料怎么处理？ → 跳过（Host：律师跳过了缺料确认，清单页未改。）"},
        {"close a received round", "received", "本轮材料怎么处理？ → 算收齐", "本轮材料怎么处理？ → 算收齐"},
    };
    std::vector<PendingUserInputAnswerInput> answers;
    for (const auto& c : cases) {
        exec("UPDATE diligence_round SET state = '" + c.round_state + "' WHERE id = 'round-1'");
        answers.push_back({pending, 1, core::new_uuid_v4(), c.answer});
        auto answered = answer_workbench_user_input(answers.back(), space, *database, &run_hub->sink(), keeping());
        ASSERT_TRUE(answered) << c.name;
        EXPECT_EQ(answered->status, Status::Unavailable) << c.name;
        ASSERT_FALSE(kept->turns.empty()) << c.name;
        EXPECT_EQ(kept->turns.back().content, c.sent) << c.name;
        // The refused dispatch gives the question back at its old revision, so the next case can
        // answer it with the same expected revision 1.
        EXPECT_EQ(request_row(pending), "pending:1:") << c.name;
    }
    // Repeating an answer sent as a note replays it, on a round that no
    // longer needs the note as well.
    const std::size_t handed = kept->turns.size();
    auto again = answer_workbench_user_input(answers.front(), space, *database, &run_hub->sink(), keeping());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, Status::Unavailable);
    // The status alone would prove nothing here, since a turn that is dispatched again would be
    // refused and also read as unavailable. The unchanged number of kept turns shows that the
    // ledger answered.
    EXPECT_EQ(kept->turns.size(), handed);
}

// The events a confirmation announces.
struct RecordingSink : ls::WorkbenchEventSink {
    // Kept without a lock: the sink is handed to calls that the test's own thread makes, and it is
    // read after they return.
    std::vector<Json> seen;
    // Reports success each time, so a confirmation does not take a failed announcement into
    // account here.
    std::expected<void, std::string> emit(const Json& event) override {
        seen.push_back(event);
        return {};
    }
};

// A diligence workspace refuses the workbench's own sends, so the answered
// round card is planted: a question answered through the ordinary road on
// a case that then becomes a diligence project.
TEST_F(MessagePipeline, AnAnsweredRoundCardIsCarriedOutOnTheCurrentRound) {
    const std::string pending = ask(
        R"({"questions":[{"question":"本轮材料怎么处理？","options":["算收齐","再发一轮补充清单","转访谈","跳过"],)"
        R"("trusted_diligence_round_resolution":{"kind":"round_resolution"}}]})");
    ASSERT_FALSE(pending.empty());
    // The id of the accepted answer is needed again below: a confirmation is carried out only for
    // the operation that the stored question names as its answer.
    const std::string op = core::new_uuid_v4();
    auto answered = answer_workbench_user_input({pending, 1, op, "本轮材料怎么处理？ → 跳过"}, space, *database,
                                                &run_hub->sink(), keeping());
    ASSERT_TRUE(answered);
    ASSERT_EQ(answered->status, Status::Accepted);
    exec("UPDATE case_files SET matter_kind = 'diligence', scenario = 'diligence', primary_classification = NULL "
         "WHERE id = '" + case_id + "'");

    // The project's first round, from the standard checklist.
    auto first = diligence::load_latest_diligence_checklist_view(database->pool(), space, case_id);
    ASSERT_TRUE(first) << diligence::diligence_checklist_error_text(first.error());
    // Loading the checklist gives the project its first round. The id is kept because the cases
    // change this one row and look for a supplement that supersedes it.
    const std::string round = first->round.id;

    const std::string close = "1. 本轮材料怎么处理？ → 算收齐";
    const std::string not_received =
        "当前轮次还不是「已收回」状态，无法直接关闭。请到清单页把本轮标为已收回后再关闭。";
    // The second line of members is what the case should leave behind: the card's status, the
    // choice read from the answer, the sentence for the next step and the round's state.
    struct Case {
        std::string name, kind, state, answer;
        std::string status, choice, next_step, state_after;
        bool supplement_created = false;
    };
    // Applied means that the round was changed or a new one made, recorded that the choice was
    // understood but the round's state does not allow it, and skipped that nothing is to be done.
    // An answer counts for the card only if its question matches: without the ？ at its end, 算收齐 is
    // read as a skip. Blanks around the arrow may be missing.
    const std::vector<Case> cases = {
        {"close a received round", "initial", "received", close, "applied", "close", "本轮已关闭。", "closed"},
        {"close a sent round", "initial", "sent", close, "recorded", "close", not_received, "sent"},
        {"interview from an initial round", "initial", "received", "本轮材料怎么处理？ → 转访谈", "recorded",
         "interview", "访谈提纲只能从补充轮且已收回或已关闭的清单生成。请到清单页操作。", "received"},
        {"skip", "initial", "received", "本轮材料怎么处理？ → 跳过", "skipped", "skip",
         "律师跳过了缺料确认，清单页未改。", "received"},
        {"question off by one character", "initial", "received", "本轮材料怎么处理 → 算收齐", "skipped", "skip",
         "律师跳过了缺料确认，清单页未改。", "received"},
        {"the reply that declines further questions", "initial", "received",
         "  信息够了,请直接根据现有信息起草,缺的关键项留 [占位] 待我补充,不用再问了。\n", "skipped", "skip",
         "律师跳过了缺料确认，清单页未改。", "received"},
        {"supplement without blanks", "initial", "closed", "本轮材料怎么处理？→再发一轮补充清单", "applied",
         "supplement", "已创建补充清单轮次。", "closed", true},
    };
    const std::map<std::string, std::string> labels = {
        {"close", "算收齐"}, {"supplement", "再发一轮补充清单"}, {"interview", "转访谈"}, {"skip", "跳过"}};
    // The result of an answered card is stored under a call id made from the question's id, beside
    // the card that the agent's tool call had stored when it proposed the choice.
    const std::string answered_call = "answered-" + pending;
    const auto stored = [&](const std::string& call) {
        return scalar("SELECT COALESCE((SELECT payload_json FROM diligence_card_receipts WHERE case_id = '" + case_id +
                      "' AND tool_call_id = '" + call + "'), '<none>')");
    };
    for (const auto& c : cases) {
        exec("DELETE FROM diligence_card_receipts WHERE case_id = '" + case_id + "'");
        // Puts the round back into the state the case starts from, since the case before may have
        // closed it. The revision goes up with each such change, as it would with an ordinary one.
        exec("UPDATE diligence_round SET kind = '" + c.kind + "', state = '" + c.state + "', revision = revision + 1 "
             "WHERE id = '" + round + "'");
        // The card as it stands while the lawyer has not chosen. The call under test has to find
        // it and put the outcome in its place.
        const Json proposed{{"kind", "round_resolution"}, {"status", "pending_confirmation"}, {"writes_nothing", true},
                            {"message", "已向律师发出缺料确认，等待选择后再继续。请勿自行决定收齐、补清单或转访谈。"},
                            {"options", Json::array({"算收齐", "再发一轮补充清单", "转访谈"})}};
        ASSERT_EQ(agent_tools::persist_card_receipt(*database, space, case_id, "call-proposed", "round_resolution",
                                                    proposed),
                  std::nullopt)
            << c.name;

        RecordingSink sink;
        // The text for the model comes back unchanged, whatever the card did; what happened is
        // told through the stored cards and the event.
        EXPECT_EQ(apply_diligence_confirmation_answer("原样转给助手", *database, space, &sink, pending, op, c.answer),
                  "原样转给助手")
            << c.name;
        EXPECT_EQ(scalar("SELECT state FROM diligence_round WHERE id = '" + round + "'"), c.state_after) << c.name;
        // The supplement stays in the table once it has been made, so the case that creates it
        // comes last; the cases before it expect none.
        EXPECT_EQ(scalar("SELECT COUNT(*) > 0 FROM diligence_round WHERE case_id = '" + case_id +
                         "' AND kind = 'supplement' AND supersedes_round_id = '" + round + "'"),
                  c.supplement_created ? "1" : "0")
            << c.name;
        // Stored with its keys in order.
        const Json card{{"choice", c.choice},
                        {"choice_label", labels.at(c.choice)},
                        {"executed", c.status == "applied"},
                        {"kind", "round_resolution"},
                        {"next_step", c.next_step},
                        {"status", c.status}};
        EXPECT_EQ(core::parse_json(stored("call-proposed")).value_or(Json()), card) << c.name;
        // A skip only updates the card that was proposed. A card of its own for the answer is
        // stored when the lawyer made a choice, whether it could be carried out or was just
        // recorded.
        if (c.status == "skipped")
            EXPECT_EQ(stored(answered_call), "<none>") << c.name;
        else
            EXPECT_EQ(core::parse_json(stored(answered_call)).value_or(Json()), card) << c.name;
        // One event per answer, for a skip as well, because the proposed card changed in each case
        // and the checklist page shows it.
        ASSERT_EQ(sink.seen.size(), 1u) << c.name;
        EXPECT_EQ(sink.seen.front(), (Json{{"kind", "case-data-changed"}, {"caseFileId", case_id},
                                           {"workspaceId", nullptr}, {"scope", "diligence_checklist"}}))
            << c.name;
    }

    // Another answer operation, and a project archived since the question,
    // find no answered request: nothing is written.
    const auto untouched = [&](const std::string& name, const std::string& operation) {
        exec("DELETE FROM diligence_card_receipts WHERE case_id = '" + case_id + "'");
        RecordingSink sink;
        EXPECT_EQ(apply_diligence_confirmation_answer("原样", *database, space, &sink, pending, operation, close),
                  "原样")
            << name;
        EXPECT_EQ(stored(answered_call), "<none>") << name;
        EXPECT_TRUE(sink.seen.empty()) << name;
    };
    untouched("another answer operation", core::new_uuid_v4());
    exec("UPDATE case_files SET archived_at = " + t + " WHERE id = '" + case_id + "'");
    // Uses the right operation this time, so it is the archived project alone that keeps the
    // answer from being carried out.
    untouched("archived project", op);
}

// The rule is part of the stored question, and the answer only says yes or no to it. Anything
// other than the exact option to keep it leaves the playbook as it was.
TEST_F(MessagePipeline, AnAnsweredPlaybookCardWritesTheRuleOnlyOnConfirmation) {
    // The question runs over two lines and the rule is its second one. An answer repeats the whole
    // question before the arrow, so matching it has to cope with a line break inside.
    const std::string question = "要把以下规矩记入本项目团队做法吗？\n实缴一律看会计凭证";
    const Json asked{{"questions", Json::array({{{"question", question},
                                                  {"options", Json::array({"记下", "不记"})},
                                                  {"allow_input", false},
                                                  {"multiple", false},
                                                  {"trusted_diligence_playbook_confirmation",
                                                   {{"kind", "playbook_rule"}, {"rule", "实缴一律看会计凭证"}}}}})}};
    const std::string pending = ask(asked.dump());
    ASSERT_FALSE(pending.empty());
    const std::string op = core::new_uuid_v4();
    // The accepted answer declines the rule. It is needed because the confirmation looks for a
    // question answered by this operation; the texts tried below are given to the function
    // directly.
    auto answered = answer_workbench_user_input({pending, 1, op, question + " → 不记"}, space, *database,
                                                &run_hub->sink(), keeping());
    ASSERT_TRUE(answered);
    ASSERT_EQ(answered->status, Status::Accepted);
    // The case becomes a diligence project after the ordinary road has been used, since that road
    // does not take messages for such a project.
    exec("UPDATE case_files SET matter_kind = 'diligence', scenario = 'diligence', primary_classification = NULL "
         "WHERE id = '" + case_id + "'");
    // The stored question carries the rule the card asked about.
    const auto playbook = [&] {
        return scalar("SELECT COALESCE((SELECT current_body FROM workbench_documents WHERE workspace_id = '" +
                      workspace + "' AND kind = 'diligence_playbook' AND archived_at IS NULL), '<none>')");
    };
    struct Case {
        std::string name, answer;
        bool written;
    };
    // Declining cases first: once written, the rule stays.
    const std::vector<Case> cases = {
        {"declined", question + " → 不记", false},
        {"a full stop after the option decides nothing", "1. " + question + " → 记下。", false},
        {"numbered and confirmed", "1. " + question + " → 记下", true},
    };
    for (const auto& c : cases) {
        RecordingSink sink;
        EXPECT_EQ(apply_diligence_confirmation_answer("原样", *database, space, &sink, pending, op, c.answer), "原样")
            << c.name;
        EXPECT_EQ(playbook() != "<none>", c.written) << c.name;
        EXPECT_EQ(!sink.seen.empty(), c.written) << c.name;
    }
    // Only the end is compared: the rule stands on a last line of its own, after whatever the new
    // document begins with.
    EXPECT_TRUE(playbook().ends_with("\n实缴一律看会计凭证")) << playbook();
}

// Each question of the opening card is decided by itself: one that was skipped or not mentioned
// leaves its field alone. The pages hear of a change only if the profile did change.
TEST_F(MessagePipeline, AnAnsweredCaseOpeningCardWritesOnlyTheConfirmedFields) {
    auto proposal = diligence::build_profile_proposal(Json{{"deal_type", "股权投资"}, {"represent_side", "投资人"}});
    ASSERT_TRUE(proposal) << proposal.error();
    // The questions are taken from the proposal as it was built, so the card that is stored is the
    // one the program would ask and the texts of the cases below have to match its wording.
    const std::string pending = ask(Json{{"questions", proposal->at("questions")}}.dump());
    ASSERT_FALSE(pending.empty());
    const std::string op = core::new_uuid_v4();
    auto answered = answer_workbench_user_input({pending, 1, op, "目标公司是哪一家？（可改或自填） → 跳过"}, space,
                                                *database, &run_hub->sink(), keeping());
    ASSERT_TRUE(answered);
    ASSERT_EQ(answered->status, Status::Accepted);
    exec("UPDATE case_files SET matter_kind = 'diligence', scenario = 'diligence', primary_classification = NULL "
         "WHERE id = '" + case_id + "'");
    // The profile starts with a target name and nothing else, so each field that appears later can
    // be traced to the case that wrote it.
    exec("INSERT INTO diligence_profile (case_id, data_space_id, target_name, created_at, updated_at) VALUES ('" +
         case_id + "', '" + space + "', '甲公司', " + t + ", " + t + ")");
    // What a created project also has: its revision and its material folder.
    exec("INSERT OR IGNORE INTO case_domain_revisions (case_file_id, data_space_id, current_revision, updated_at) "
         "VALUES ('" + case_id + "', '" + space + "', 1, " + t + ")");
    exec("INSERT OR IGNORE INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
         "file_identity, confirmed_at, updated_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', 'case', '" +
         case_id + "', '/材料', '/材料', 'root', " + t + ", " + t + ")");
    // Shows a null field as a hyphen, because joining a null in SQL would make the whole text
    // null.
    const auto profile = [&] {
        return scalar("SELECT target_name || '|' || COALESCE(deal_type, '-') || '|' || COALESCE(base_date, '-') || '|' "
                      "|| COALESCE(review_focus, '-') FROM diligence_profile WHERE case_id = '" + case_id + "'");
    };
    const std::string long_name(100, 'x');
    struct Case {
        std::string name, answer, after;
    };
    // The cases build on each other: what one has written is still in the expected text of the
    // next. The deal type from the third case stays to the end, and so does the date 2025-03-31
    // from the fourth, where a second line for the same question, 2024-12-31, is passed over. The
    // last name has 100 letters and is stored with 80.
    const std::vector<Case> cases = {
        {"every question skipped",
         "1. 目标公司是哪一家？（可改或自填） → 跳过\n2. 交易类型与我方代表谁？ → 跳过\n3. 尽调基准日是哪一天？ → 跳过",
         "甲公司|-|-|-"},
        {"enough information", "信息够了,请直接根据现有信息起草,缺的关键项留 [占位] 待我补充,不用再问了。", "甲公司|-|-|-"},
        {"the deal type alone", "2. 交易类型与我方代表谁？ → 股权投资（投资人）", "甲公司|股权投资（投资人）|-|-"},
        {"the first line of a question decides",
         "尽调基准日是哪一天？ → 2025-03-31\r\n尽调基准日是哪一天？ → 2024-12-31", "甲公司|股权投资（投资人）|2025-03-31|-"},
        {"a long target name is cut", "目标公司是哪一家？（可改或自填） → " + long_name,
         long_name.substr(0, 80) + "|股权投资（投资人）|2025-03-31|-"},
    };
    for (const auto& c : cases) {
        const std::string before = profile();
        RecordingSink sink;
        EXPECT_EQ(apply_diligence_confirmation_answer("原样", *database, space, &sink, pending, op, c.answer), "原样")
            << c.name;
        EXPECT_EQ(profile(), c.after) << c.name;
        // Compares with the profile read before the call, so the expectation of an event follows
        // from the case's own data: the first two cases change nothing and announce nothing.
        if (c.after == before) {
            EXPECT_TRUE(sink.seen.empty()) << c.name;
        } else {
            ASSERT_EQ(sink.seen.size(), 1u) << c.name;
            EXPECT_EQ(sink.seen.front().at("scope"), "diligence_profile") << c.name;
        }
    }
    // A profile row gone since the question: the lawyer is told to fill it in.
    exec("DELETE FROM diligence_profile WHERE case_id = '" + case_id + "'");
    // Called without a sink, which the function accepts. This is the one case whose returned text
    // differs from the given one: it says that the write failed, so that the model can pass it on.
    const std::string forwarded =
        apply_diligence_confirmation_answer("原样", *database, space, nullptr, pending, op, "尽调基准日是哪一天？ → 2025-06-30");
    EXPECT_TRUE(forwarded.starts_with("开案确认未能写入，原因：diligence_profile_")) << forwarded;
    EXPECT_TRUE(forwarded.ends_with("；请到概览页手动填写")) << forwarded;
}

// The two readers look at the same question at different times: the first finds it while it waits,
// the second finds the answer once it was given. Before there is a question both have nothing to
// return.
TEST_F(MessagePipeline, TheEvalAngleReadersFindTheOpenQuestionAndTheLawyersAnswer) {
    EXPECT_EQ(load_open_eval_angle_questions(*database, space, session), std::nullopt);
    const std::string pending = ask(R"({"questions":[{"question":"法律评价按哪个角度写？","options":["合规","交易风险"],)"
                                    R"("trusted_diligence_eval_angle":{"kind":"eval_angle"}}]})");
    ASSERT_FALSE(pending.empty());
    auto open = load_open_eval_angle_questions(*database, space, session);
    ASSERT_TRUE(open);
    EXPECT_TRUE(carries_eval_angle_question(*open));
    // A waiting question must not be taken for an answer, so the second reader still finds nothing
    // here.
    EXPECT_EQ(load_eval_angle_answer(*database, space, session), std::nullopt);

    fake.script(FakeAnswer::say({"按合规角度写。"}));
    auto answered = answer_workbench_user_input({pending, 1, core::new_uuid_v4(), " 法律评价按哪个角度写？ → 合规 "}, space,
                                                *database, &run_hub->sink(), dispatch);
    ASSERT_TRUE(answered);
    ASSERT_EQ(answered->status, Status::Accepted);
    ASSERT_TRUE(wait_state(latest_run(), "succeeded"));
    // The stored answer is the trimmed text with the question in front, not just the chosen
    // option, so a caller has to take the option from behind the arrow.
    EXPECT_EQ(load_eval_angle_answer(*database, space, session), "法律评价按哪个角度写？ → 合规");
}

// A failed dispatch of an answer: the failure text carrying a phone number
// and a key is stored and answered masked, and the question it answered is
// open again for the next answer.
TEST_F(MessagePipeline, AFailedDispatchOfAnAnswerIsMaskedAndLeavesTheQuestionPending) {
    fake.script(asking("请确认本案的程序阶段。"));
    ASSERT_EQ(send(message("本案走到哪一步了"))->status, Status::Accepted);
    auto required = events.of_kind("user-input-required");
    ASSERT_TRUE(required);
    ASSERT_TRUE(wait_state(latest_run(), "succeeded"));
    const std::string pending = (*required)["userInputRequestId"];
    const std::string phone = "13812345678";

    PendingUserInputAnswerInput answer{pending, 1, core::new_uuid_v4(), "本案现在是哪个程序阶段？ → 二审"};
    const TurnDispatch failing = [&](const WorkbenchTurnRequest&) -> std::expected<void, std::string> {
        // The text holds two things to be masked, a phone number and the key, and ordinary words
        // between them, so the checks can tell masking from dropping the whole text.
        return std::unexpected("模型服务拒绝：请联系 " + phone + "，密钥 " + std::string(kKey) + " 已失效");
    };
    auto answered = answer_workbench_user_input(answer, space, *database, &run_hub->sink(), failing);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered->status, Status::Unavailable);
    EXPECT_EQ(answered->code, "workbench_message_dispatch_unavailable");
    ASSERT_TRUE(answered->reason);
    for (const std::string& secret : {phone, std::string(kKey)}) {
        EXPECT_EQ(answered->reason->find(secret), std::string::npos) << *answered->reason;
        EXPECT_EQ(ledger(answer.request_id).find(secret), std::string::npos) << ledger(answer.request_id);
    }
    // The harmless beginning of the text is still there, so the lawyer can read what went wrong.
    EXPECT_NE(answered->reason->find("模型服务拒绝"), std::string::npos) << *answered->reason;
    // A search that may match only at position 0, so it tests how the stored text begins: the
    // state, with the JSON of the outcome behind it.
    EXPECT_EQ(ledger(answer.request_id).rfind("unavailable:", 0), 0u) << ledger(answer.request_id);
    // The question is pending again, at its revision, claimed by nobody; its
    // proposal was not applied.
    EXPECT_EQ(scalar("SELECT state || ':' || revision || ':' || COALESCE(answer_operation_request_id, 'none') FROM "
                     "workbench_user_input_requests WHERE request_id = '" + pending + "'"),
              "pending:1:none");
    EXPECT_EQ(scalar("SELECT state FROM workbench_case_overview_confirmations WHERE user_input_request_id = '" +
                     pending + "'"),
              "pending");
    // The replay answers the same masked outcome and dispatches nothing.
    auto replay = answer_workbench_user_input(answer, space, *database, &run_hub->sink(),
                                              [](const WorkbenchTurnRequest&) -> std::expected<void, std::string> {
                                                  ADD_FAILURE() << "a replay reached the dispatch";
                                                  return {};
                                              });
    ASSERT_TRUE(replay);
    EXPECT_EQ(encode_message_outcome(*replay), encode_message_outcome(*answered));

    // A new answer takes the question.
    fake.script(FakeAnswer::say({"好的。"}));
    // With the old request id the ledger would answer the failure again, so a second try at the
    // same question needs an id of its own. The expected revision stays 1 because the failed
    // attempt gave the question back unchanged.
    answer.request_id = core::new_uuid_v4();
    auto retried = answer_workbench_user_input(answer, space, *database, &run_hub->sink(), dispatch);
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->status, Status::Accepted);
    EXPECT_EQ(scalar("SELECT state || ':' || answer_operation_request_id FROM workbench_user_input_requests WHERE "
                     "request_id = '" + pending + "'"),
              "answered:" + answer.request_id);
    ASSERT_TRUE(wait_state(latest_run(), "succeeded"));
}

// The lead candidate an answer confirms: the claim takes the pending
// confirmation of the claimed question with one pending receipt, only when
// the answer, the principal, the lead run and the deferred candidate all
// still fit; the finish confirms it, or invalidates the receipt and opens
// the confirmation again.
TEST_F(MessagePipeline, AnAnswerClaimsTheLeadConfirmationItGivesAndTheOutcomeSettlesIt) {
    const std::string answer = "继续核验：乙公司";
    const std::string digest = core::sha256_hex(answer);
    // Hides the fixture's helper of the same name within this test. The digest is the same for
    // both candidates, as both are confirmed by the same words.
    auto ask = [&](const std::string& tag) { return ask_lead_candidate(tag, digest); };
    // The answer `op` has claimed the question.
    auto claim_as = [&](const std::string& pending, const std::string& op, const std::string& by,
                        const std::string& answer_digest) -> std::optional<bool> {
        // Claims the question and the confirmation in one transaction and commits only if the
        // confirmation was claimed. Otherwise the transaction is dropped and the question is open
        // again for the next attempt. The result is empty when something failed, so it can be told
        // from a plain no.
        auto txn = db::begin_immediate_transaction(*database);
        EXPECT_TRUE(txn);
        if (!txn) return std::nullopt;
        auto claimed = txn->conn().execute(
            "UPDATE workbench_user_input_requests SET state = 'claimed', answer_operation_request_id = ?1 "
            "WHERE request_id = ?2 AND state = 'pending'",
            op, pending);
        EXPECT_TRUE(claimed);
        auto lead = claim_lead_confirmation(txn->conn(), space, pending, 1, op, by, answer_digest);
        EXPECT_TRUE(lead) << (lead ? "" : lead.error().text());
        if (!lead) return std::nullopt;
        if (*lead) EXPECT_TRUE(txn->commit());
        return *lead;
    };
    // The settlement of an answer in a transaction of its own: true when the turn went out, false
    // when it did not.
    auto finish = [&](const std::string& op, bool accepted) {
        auto txn = db::begin_immediate_transaction(*database);
        ASSERT_TRUE(txn);
        auto done = finish_lead_confirmation_receipts(txn->conn(), space, op, accepted);
        ASSERT_TRUE(done) << done.error().text();
        ASSERT_TRUE(txn->commit());
    };
    // Joins the confirmation's state with its receipt: state, answer operation and 1 or 0 for
    // whether the time of invalidation is set. "pending:none" means that no receipt was written,
    // "claimed:pending:X:0" that operation X holds an open one.
    auto states = [&](const std::string& tag) {
        return scalar("SELECT c.state || ':' || COALESCE((SELECT r.state || ':' || r.answer_operation_request_id || ':' || "
                      "(r.invalidated_at IS NOT NULL) FROM execution_lead_candidate_receipts r WHERE r.confirmation_id "
                      "= c.id), 'none') FROM execution_lead_candidate_confirmations c WHERE c.id = 'conf-" + tag + "'");
    };

    const auto [pending, subject] = ask("a");
    const std::string op = core::new_uuid_v4();
    // What no longer fits claims nothing and writes nothing.
    const std::vector<std::tuple<std::string, std::string, std::string, std::string>> misfits = {
        {"another answer", principal, core::sha256_hex("停止核验"), ""},
        {"another principal", core::new_uuid_v4(), digest, ""},
        {"candidate expanded", principal, digest, "UPDATE execution_lead_research_subjects SET expansion_state = 'expanded'"},
        {"lead run moved on", principal, digest, "UPDATE execution_lead_research_runs SET revision = 3"},
    };
    for (const auto& [name, by, answer_digest, change] : misfits) {
        if (!change.empty()) exec_unguarded("", change);
        // A failed statement would give an empty optional, which does not equal false, so the
        // check also proves that the misfit was judged and did not break off.
        EXPECT_EQ(claim_as(pending, op, by, answer_digest), false) << name;
        if (!change.empty()) {
            exec_unguarded("", "UPDATE execution_lead_research_subjects SET expansion_state = 'deferred'");
            exec_unguarded("", "UPDATE execution_lead_research_runs SET revision = 2");
        }
        EXPECT_EQ(states("a"), "pending:none") << name;
    }
    EXPECT_EQ(claim_as(pending, op, principal, digest), true);
    EXPECT_EQ(states("a"), "claimed:pending:" + op + ":0");
    // The receipt repeats the candidate, the lead run's revision 2 and the principal, so the
    // research can later check what it was given for without going back to the answer.
    EXPECT_EQ(scalar("SELECT candidate_id || ':' || lead_run_revision || ':' || principal_id FROM "
                     "execution_lead_candidate_receipts WHERE confirmation_id = 'conf-a'"),
              subject + ":2:" + principal);
    // The turn did not go out: the receipt is void, the candidate waits again.
    finish(op, false);
    // The confirmation is open again, but the receipt is kept as invalidated with its time, so the
    // failed attempt can still be seen.
    EXPECT_EQ(states("a"), "pending:invalidated:" + op + ":1");

    // The turn went out: the candidate is confirmed (the session asks one
    // question at a time: the first one is closed before the next is asked).
    exec_unguarded("workbench_user_input_requests",
                   "UPDATE workbench_user_input_requests SET state = 'cancelled' WHERE request_id = '" + pending + "'");
    const auto [second, ignored] = ask("b");
    const std::string next = core::new_uuid_v4();
    EXPECT_EQ(claim_as(second, next, principal, digest), true);
    finish(next, true);
    // The confirmation is settled, but the receipt is still pending: it is used up later, when the
    // research run takes it, not when the answer goes out.
    EXPECT_EQ(states("b"), "confirmed:pending:" + next + ":0");
    // Settling one operation leaves the receipts of another alone, since the rows are picked by
    // the operation's id.
    EXPECT_EQ(states("a"), "pending:invalidated:" + op + ":1");
}

// A lead confirmation whose answer failed to go out waits for the lawyer
// again, and the next answer takes it: the void receipt stays beside the
// new one.
TEST_F(MessagePipeline, ALeadConfirmationIsTakenByTheAnswerAfterAFailedDispatch) {
    const std::string answer = "继续核验：乙公司";
    // Lead research belongs to enforcement cases.
    exec_unguarded("case_files", "UPDATE case_files SET scenario = 'enforcement', primary_classification = "
                                 "'enforcement' WHERE id = '" + case_id + "'");
    const auto [pending, subject] = ask_lead_candidate("retry", core::sha256_hex(answer));
    const TurnDispatch failing = [](const WorkbenchTurnRequest&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("模型服务暂时不可用"));
    };
    // Kept in a variable because the list of receipts at the end names the operation of this
    // failed attempt beside that of the second one.
    const PendingUserInputAnswerInput first{pending, 1, core::new_uuid_v4(), answer};
    auto failed = answer_workbench_user_input(first, space, *database, &run_hub->sink(), failing);
    ASSERT_TRUE(failed) << failed.error();
    EXPECT_EQ(failed->status, Status::Unavailable) << failed->code;
    EXPECT_EQ(scalar("SELECT state FROM execution_lead_candidate_confirmations WHERE id = 'conf-retry'"), "pending");

    fake.script(FakeAnswer::say({"好的，继续核验乙公司。"}));
    const PendingUserInputAnswerInput retry{pending, 1, core::new_uuid_v4(), answer};
    auto retried = answer_workbench_user_input(retry, space, *database, &run_hub->sink(), dispatch);
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(retried->status, Status::Accepted) << retried->code;
    EXPECT_EQ(scalar("SELECT state FROM execution_lead_candidate_confirmations WHERE id = 'conf-retry'"), "confirmed");
    // Sorting by the comparison puts 0 before 1, so the invalidated receipt comes first and the
    // pending one last, whatever order they were stored in.
    EXPECT_EQ(scalar("SELECT group_concat(state || ':' || answer_operation_request_id, ',') FROM (SELECT state, "
                     "answer_operation_request_id FROM execution_lead_candidate_receipts WHERE confirmation_id = "
                     "'conf-retry' ORDER BY state = 'pending')"),
              "invalidated:" + first.request_id + ",pending:" + retry.request_id);
    ASSERT_TRUE(wait_state(latest_run(), "succeeded"));
    // One open receipt per confirmation still holds.
    {
        auto txn = db::begin_immediate_transaction(*database);
        ASSERT_TRUE(txn);
        // Copies the open receipt with a new id and a new operation and leaves the confirmation
        // the same, so nothing but the rule of one open receipt per confirmation stands against
        // it. The database refuses the insert by itself, without help from the claiming code.
        auto second = txn->conn().execute(
            "INSERT INTO execution_lead_candidate_receipts (id, data_space_id, case_file_id, workspace_id, "
            "source_session_id, source_agent_run_id, lead_run_id, candidate_id, lead_run_revision, principal_id, "
            "confirmation_id, answer_operation_request_id, state, created_at) SELECT ?1, data_space_id, case_file_id, "
            "workspace_id, source_session_id, source_agent_run_id, lead_run_id, candidate_id, lead_run_revision, "
            "principal_id, confirmation_id, ?2, 'pending', created_at FROM execution_lead_candidate_receipts WHERE "
            "answer_operation_request_id = ?3",
            core::new_uuid_v4(), core::new_uuid_v4(), retry.request_id);
        EXPECT_FALSE(second);
    }
}

// Each failed step of a lead confirmation answers its own sentence: a claim
// that fails leaves the answer unsent and the question and the confirmation
// as they were; a settlement that fails says which of its steps did.
TEST_F(MessagePipeline, EachFailedLeadConfirmationStepAnswersItsOwnSentence) {
    const std::string answer = "继续核验：乙公司";
    exec_unguarded("case_files", "UPDATE case_files SET scenario = 'enforcement', primary_classification = "
                                 "'enforcement' WHERE id = '" + case_id + "'");
    const auto [pending, subject] = ask_lead_candidate("fails", core::sha256_hex(answer));
    // One SQL statement that makes a single step fail, the one that undoes it, and the sentence
    // the lawyer should then read.
    struct Step {
        std::string name, breaks, mends, sentence;
    };
    // The three steps run in this order: read, lock, write the receipt. Each trigger lets the
    // steps before it pass. Renaming the table is what makes the reading itself fail.
    const std::vector<Step> claims = {
        {"read", "ALTER TABLE execution_lead_candidate_receipts RENAME TO receipts_away",
         "ALTER TABLE receipts_away RENAME TO execution_lead_candidate_receipts", "读取已选择执行线索候选失败"},
        {"lock",
         "CREATE TRIGGER lock_fails BEFORE UPDATE OF state ON execution_lead_candidate_confirmations "
         "WHEN NEW.state = 'claimed' BEGIN SELECT RAISE(ABORT, 'locked out'); END",
         "DROP TRIGGER lock_fails", "锁定执行线索候选确认失败"},
        {"receipt",
         "CREATE TRIGGER receipt_fails BEFORE INSERT ON execution_lead_candidate_receipts "
         "BEGIN SELECT RAISE(ABORT, 'no receipt'); END",
         "DROP TRIGGER receipt_fails", "签发执行线索一次性 receipt 失败"},
    };
    for (const auto& step : claims) {
        exec(step.breaks);
        const PendingUserInputAnswerInput reply{pending, 1, core::new_uuid_v4(), answer};
        auto answered = answer_workbench_user_input(reply, space, *database, &run_hub->sink(), dispatch);
        // Undone before the checks, because the queries below need the table under its own name
        // and a check that stops the test should not leave the trigger behind.
        exec(step.mends);
        ASSERT_FALSE(answered) << step.name;
        EXPECT_EQ(answered.error(), step.sentence) << step.name;
        EXPECT_EQ(request_row(pending), "pending:1:") << step.name;
        EXPECT_EQ(scalar("SELECT state FROM execution_lead_candidate_confirmations WHERE id = 'conf-fails'"), "pending")
            << step.name;
        // No receipt, and in the next query no ledger row either: the claim, the receipt and the
        // prepared message belong together, and when one fails none of them is kept.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_lead_candidate_receipts"), "0") << step.name;
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM workbench_message_operations WHERE request_id = '" + reply.request_id + "'"),
                  "0")
            << step.name;
    }

    // The settlement's steps, on a claimed confirmation with its receipt.
    const std::string op = core::new_uuid_v4();
    {
        // Brings the confirmation to claimed with an open receipt, which is where each settlement
        // below starts. It has to be committed, because the settlements run in transactions of
        // their own.
        auto txn = db::begin_immediate_transaction(*database);
        ASSERT_TRUE(txn);
        ASSERT_TRUE(txn->conn().execute("UPDATE workbench_user_input_requests SET state = 'claimed', "
                                        "answer_operation_request_id = ?1 WHERE request_id = ?2",
                                        op, pending));
        auto claimed = claim_lead_confirmation(txn->conn(), space, pending, 1, op, principal, core::sha256_hex(answer));
        ASSERT_TRUE(claimed && *claimed);
        ASSERT_TRUE(txn->commit());
    }
    // The flag beside each step is whether the turn went out. Confirming belongs to true. With
    // false there are two steps, first the receipt and then the confirmation, so the last entry
    // lets the receipt be invalidated and fails on opening the confirmation again.
    const std::vector<std::pair<Step, bool>> settlements = {
        {{"confirm",
          "CREATE TRIGGER confirm_fails BEFORE UPDATE OF state ON execution_lead_candidate_confirmations "
          "WHEN NEW.state = 'confirmed' BEGIN SELECT RAISE(ABORT, 'x'); END",
          "DROP TRIGGER confirm_fails", "确认执行线索 receipt 失败"},
         true},
        {{"invalidate",
          "CREATE TRIGGER invalidate_fails BEFORE UPDATE OF state ON execution_lead_candidate_receipts "
          "BEGIN SELECT RAISE(ABORT, 'x'); END",
          "DROP TRIGGER invalidate_fails", "撤销执行线索 receipt 失败"},
         false},
        {{"restore",
          "CREATE TRIGGER restore_fails BEFORE UPDATE OF state ON execution_lead_candidate_confirmations "
          "WHEN NEW.state = 'pending' BEGIN SELECT RAISE(ABORT, 'x'); END",
          "DROP TRIGGER restore_fails", "恢复执行线索候选确认失败"},
         false},
    };
    for (const auto& [step, accepted] : settlements) {
        exec(step.breaks);
        LeadConfirmationResult<void> outcome;
        {
            // Left without a commit, so whatever a failed settlement had changed is undone and the
            // next one finds the claimed confirmation again. The inner block also ends the
            // transaction before the trigger is dropped.
            auto txn = db::begin_immediate_transaction(*database);
            ASSERT_TRUE(txn);
            outcome = finish_lead_confirmation_receipts(txn->conn(), space, op, accepted);
        }
        exec(step.mends);
        ASSERT_FALSE(outcome) << step.name;
        EXPECT_EQ(outcome.error().text(), step.sentence) << step.name;
        // The sentence for the lawyer and the line for the log are separate: only the log line
        // carries the detail of the database error.
        EXPECT_NE(outcome.error().log_line().find("detail="), std::string::npos) << step.name;
    }
    EXPECT_EQ(scalar("SELECT state FROM execution_lead_candidate_confirmations WHERE id = 'conf-fails'"), "claimed");
}

// The lawyer's "继续核验" reaches the lead research: the answer claims the
// confirmation, its turn binds the continue, the model's call consumes the
// receipt and researches exactly that subject, which the lawyer chose; the
// same receipt cannot be used twice.
TEST_F(MessagePipeline, TheAnswerToALeadConfirmationContinuesTheResearchOnThatSubject) {
    const std::string answer = "继续核验：乙公司";
    exec_unguarded("case_files", "UPDATE case_files SET scenario = 'enforcement', primary_classification = "
                                 "'enforcement' WHERE id = '" + case_id + "'");
    const auto [pending, subject] = ask_lead_candidate("continue", core::sha256_hex(answer));
    // Two answers for one turn: the model first calls the research tool and then, with the tool's
    // result in its messages, says its sentence. The call names no candidate, so the subject can
    // come only from the receipt.
    fake.script(FakeAnswer::call("call-continue", "run_execution_lead_research", R"({"action":"continue"})"));
    fake.script(FakeAnswer::say({"已核验乙公司。"}));
    const PendingUserInputAnswerInput reply{pending, 1, core::new_uuid_v4(), answer};
    auto sent = answer_workbench_user_input(reply, space, *database, &run_hub->sink(), dispatch);
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_EQ(sent->status, Status::Accepted) << sent->code;
    ASSERT_TRUE(wait_state(latest_run(), "succeeded"));

    EXPECT_EQ(scalar("SELECT state FROM execution_lead_candidate_receipts WHERE answer_operation_request_id = '" +
                     reply.request_id + "'"),
              "consumed");
    // Without a connector road the subject's summary is refused, which the
    // run reports; the subject was still the lawyer's choice.
    EXPECT_EQ(scalar("SELECT expansion_mode || '/' || expansion_state FROM execution_lead_research_subjects WHERE id = '" +
                     subject + "'"),
              "user_selected/failed");
    EXPECT_EQ(scalar("SELECT state FROM execution_lead_research_runs WHERE id = 'lead-continue-" + space + "'"), "partial");
    // A report receipt is written although the subject could not be researched, so the model can
    // still write its report about the run as it stands.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_lead_report_receipts WHERE lead_run_id = 'lead-continue-" + space + "'"),
              "1");
    const auto requests = fake.requests();
    ASSERT_FALSE(requests.empty());
    // The last request carries the tool's result. That result is JSON inside a JSON text, so its
    // quotes appear with a backslash in the dump, and the searched text has to have them too.
    EXPECT_NE(requests.back().body["messages"].dump().find(R"(\"reportKind\":\"execution_leads_report\")"),
              std::string::npos);
}

// A "继续核验" whose confirmation no longer fits claims nothing, and the
// answer still goes out as an ordinary one: its continue finds no receipt
// and says so, and the research run keeps its state.
TEST_F(MessagePipeline, ALeadAnswerThatClaimsNothingGoesOnAsAnOrdinaryAnswer) {
    const std::string answer = "继续核验：乙公司";
    exec_unguarded("case_files", "UPDATE case_files SET scenario = 'enforcement', primary_classification = "
                                 "'enforcement' WHERE id = '" + case_id + "'");
    struct Case {
        std::string tag;
        // What made the confirmation unfit, given the lead run's id.
        std::function<void(const std::string&)> change;
    };
    // Two ways to spoil the confirmation: the lead run moves to revision 3 while the confirmation
    // names 2, or an earlier answer already holds an open receipt for it.
    const std::vector<Case> cases = {
        {"moved", [&](const std::string& lead) {
             exec_unguarded("", "UPDATE execution_lead_research_runs SET revision = 3, state = 'completed' WHERE id = '" +
                                    lead + "'");
         }},
        {"receipted", [&](const std::string& lead) {
             exec_unguarded("execution_lead_candidate_receipts",
                            "INSERT INTO execution_lead_candidate_receipts (id, data_space_id, case_file_id, "
                            "workspace_id, source_session_id, source_agent_run_id, lead_run_id, candidate_id, "
                            "lead_run_revision, principal_id, confirmation_id, answer_operation_request_id, state, "
                            "created_at) SELECT 'open-receipt', data_space_id, case_file_id, workspace_id, "
                            "source_session_id, source_agent_run_id, lead_run_id, candidate_id, lead_run_revision, "
                            "principal_id, id, 'earlier-answer', 'pending', created_at FROM "
                            "execution_lead_candidate_confirmations WHERE lead_run_id = '" + lead + "'");
         }},
    };
    for (const auto& c : cases) {
        const auto [pending, subject] = ask_lead_candidate(c.tag, core::sha256_hex(answer));
        const std::string lead = "lead-" + c.tag + "-" + space;
        c.change(lead);
        // Read after the change and before the answer, so the comparison at the end tells what the
        // answer's turn did to the run and not what the test did.
        const std::string before = scalar("SELECT state || ':' || revision FROM execution_lead_research_runs WHERE id = '" +
                                          lead + "'");
        // A call id for each case. The fake keeps the requests of both cases, and the id is what
        // picks the tool result that belongs to this one.
        const std::string call = "call-" + c.tag;
        fake.script(FakeAnswer::call(call, "run_execution_lead_research", R"({"action":"continue"})"));
        fake.script(FakeAnswer::say({"这位候选人现在不能继续核验。"}));
        const PendingUserInputAnswerInput reply{pending, 1, core::new_uuid_v4(), answer};
        auto sent = answer_workbench_user_input(reply, space, *database, &run_hub->sink(), dispatch);
        ASSERT_TRUE(sent) << c.tag << ": " << sent.error();
        EXPECT_EQ(sent->status, Status::Accepted) << c.tag << ": " << sent->code;
        ASSERT_TRUE(wait_state(latest_run(), "succeeded")) << c.tag;
        EXPECT_EQ(ledger(reply.request_id), "accepted:accepted") << c.tag;
        // The first nine characters are the word and its colon; the revision and the operation
        // behind them are not of interest here. The question is used up although the confirmation
        // was not claimed.
        EXPECT_EQ(request_row(pending).substr(0, 9), "answered:") << c.tag;
        EXPECT_EQ(scalar("SELECT state FROM execution_lead_candidate_confirmations WHERE id = 'conf-" + c.tag + "'"),
                  "pending")
            << c.tag;
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_lead_candidate_receipts WHERE answer_operation_request_id = '" +
                         reply.request_id + "'"),
                  "0")
            << c.tag;
        EXPECT_EQ(scalar("SELECT expansion_state FROM execution_lead_research_subjects WHERE id = '" + subject + "'"),
                  "deferred")
            << c.tag;
        EXPECT_EQ(scalar("SELECT state || ':' || revision FROM execution_lead_research_runs WHERE id = '" + lead + "'"),
                  before)
            << c.tag;
        // The model heard why its continue found nothing.
        std::string heard;
        // Each later request repeats the conversation so far, so the same tool message may be met
        // more than once. The last one found is kept.
        for (const auto& r : fake.requests())
            for (const auto& m : r.body["messages"])
                if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == call) heard = m.dump();
        EXPECT_NE(heard.find("执行线索候选不可继续展开"), std::string::npos) << c.tag << ": " << heard;
    }
}

// The child of the kill tests: sends the message the parent describes on
// the parent's database file and dies by SIGKILL at the named point, with
// the "prepared" row committed: as the dispatch starts ("prepared"), or once
// the dispatch has handed the turn over ("dispatched", noted in a file).
TEST(KilledSendChild, SendsUntilKilled) {
    const char* path = std::getenv("QM_KILLED_SEND_DB");
    if (!path) GTEST_SKIP() << "started only by the kill tests";
    // An unset variable reads as an empty text instead of a null pointer, from which a string must
    // not be built. The path alone is read directly, because its absence means that the test was
    // not started by a parent.
    auto env = [](const char* name) { return std::string(std::getenv(name) ? std::getenv(name) : ""); };
    auto opened = db::open_business_pool(db::business_connect_options(path));
    ASSERT_TRUE(opened);
    auto input = decode_message_input_text(env("QM_KILLED_SEND_INPUT"));
    ASSERT_TRUE(input) << input.error();
    const std::string seam = env("QM_KILLED_SEND_AT"), marker = env("QM_KILLED_SEND_MARKER");
    // By the time the dispatcher is called the prepared row is committed, so dying here leaves
    // exactly that row. The two points differ in the note alone: one dies before the handover is
    // written down and the other after it.
    const TurnDispatch dies = [&](const WorkbenchTurnRequest& turn) -> std::expected<void, std::string> {
        if (seam == "dispatched") {
            // The stream is flushed and closed within this statement. A killed process runs no
            // destructors and writes out no buffers, so a stream still open would lose the line.
            // Appending keeps what is already in the file.
            std::ofstream(marker, std::ios::app) << turn.request_id << "\n" << std::flush;
        }
        ::raise(SIGKILL);
        // Not reached, but raise is declared as a function that returns, so the lambda still needs
        // its value.
        return {};
    };
    (void)send_workbench_message(*input, workbench_message_payload_sha256(*input), std::nullopt, *opened,
                                 env("QM_KILLED_SEND_SPACE"), dies);
    // A child that gets here was not killed. It then ends in the ordinary way, and the parent sees
    // that no signal ended it.
    ADD_FAILURE() << "the send ended without reaching its dispatch";
}

TEST_F(MessagePipeline, ASendKilledAfterItsPreparedCommitIsUncertainAndNeverDispatchedAgain) {
    // The child is a separate process and opens the database by its file, so the path is asked
    // from the open connection itself.
    const std::string db_path = scalar("SELECT file FROM pragma_database_list WHERE name = 'main'");
    const std::string marker = (dir.path() / "dispatched.txt").string();
    for (const std::string seam : {"prepared", "dispatched"}) {
        auto in = message("合同到期了吗（" + seam + "）");
        // The input crosses to the child as JSON text in an environment variable. The revisions
        // are those the parent read, and the parent sends the same input again later, so both
        // compute the same digest.
        Json encoded{{"workspaceId", in.workspace_id},
                     {"expectedWorkspaceRevision", in.expected_workspace_revision},
                     {"sessionId", in.session_id},
                     {"expectedSessionRevision", in.expected_session_revision},
                     {"requestId", in.request_id},
                     {"content", in.content}};
        // A forked child has only the thread that called fork, so it does not go on with the
        // fixture's objects: it sets its variables and replaces itself with the test program,
        // filtered to the one child test.
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            ::setenv("QM_KILLED_SEND_DB", db_path.c_str(), 1);
            ::setenv("QM_KILLED_SEND_INPUT", encoded.dump().c_str(), 1);
            ::setenv("QM_KILLED_SEND_AT", seam.c_str(), 1);
            ::setenv("QM_KILLED_SEND_MARKER", marker.c_str(), 1);
            ::setenv("QM_KILLED_SEND_SPACE", space.c_str(), 1);
            ::execl("/proc/self/exe", "send-child", "--gtest_filter=KilledSendChild.SendsUntilKilled", nullptr);
            ::_exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // If the program could not be started, the child leaves with 127, and a send that returned
        // lets it end by itself. Both count as not ended by a signal and stop the test here, with
        // the status shown.
        ASSERT_TRUE(WIFSIGNALED(status)) << seam << " exit " << status;
        EXPECT_EQ(WTERMSIG(status), SIGKILL) << seam;
        // What the killed process left: the prepared row, no run.
        EXPECT_EQ(ledger(in.request_id), "prepared:") << seam;

        // After a restart (a new pool on the same file) the same request
        // answers uncertain and reaches no dispatch.
        auto reopened = db::open_business_pool(db::business_connect_options(db_path));
        ASSERT_TRUE(reopened);
        // The dispatcher fails the test if it is called. Whether the killed process had handed the
        // turn over cannot be read from the row, so the answer is uncertain in both cases and the
        // message is not sent again.
        auto replay = send_workbench_message(in, workbench_message_payload_sha256(in), std::nullopt, *reopened, space,
                                             [&](const WorkbenchTurnRequest&) -> std::expected<void, std::string> {
                                                 ADD_FAILURE() << seam << ": the prepared message was dispatched again";
                                                 return {};
                                             });
        ASSERT_TRUE(replay) << replay.error();
        EXPECT_EQ(encode_message_outcome(*replay),
                  (Json{{"status", "uncertain"}, {"code", "workbench_message_dispatch_uncertain"}}))
            << seam;
        EXPECT_EQ(ledger(in.request_id), "prepared:") << seam;
    }
    // The turn was handed over exactly once, by the process killed after it.
    std::ifstream noted(marker);
    std::stringstream read;
    read << noted.rdbuf();
    const std::string lines = read.str();
    // The first round dies before the note and adds no line, the second adds one. A second line
    // would mean that a replay had handed the turn over again.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_runs WHERE session_id = '" + session + "'"), "0");
}

// The title is the first sentence without its polite opening and its closing particle, cut to a
// fixed length. A message made of punctuation alone has none, so the conversation keeps the title
// it had.
TEST(ConversationTitle, TheFirstSentenceWithoutPoliteOpenings) {
    struct Case {
        std::string content;
        std::optional<std::string> title;
    };
    // Several openings may follow one another: 麻烦 and 我想 both go, and so does the 了 at the end.
    // The Russian title is cut in the middle of a word after 16 characters, counting the blanks;
    // the count is in characters and not bytes, since each of these letters takes two bytes. The
    // wide digits stay as they were typed.
    const std::vector<Case> cases = {
        {"请帮我梳理一下借款合同的到期情况。然后再说", "梳理一下借款合同的到期情况"},
        {"您好啊，帮忙看看这份起诉状写得怎么样？", "看看这份起诉状写得怎么样"},
        {"麻烦我想知道上诉期限还剩几天了", "知道上诉期限还剩几天"},
        {"好的", "好"},
        {"。。。", std::nullopt},
        {"？", std::nullopt},
        {"你好，请问帮我起草一份民事起诉状。谢谢", "起草一份民事起诉状"},
        {"？？", std::nullopt},
        {"Договор займа просрочен", "Договор займа пр"},
        {"１２３", "１２３"},
        {"——……", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(derive_conversation_title(c.content), c.title) << c.content;
    // A secret typed into the first message never becomes the title.
    auto secret = derive_conversation_title(std::string("把 ") + kKey + " 填进配置");
    // Masking leaves a title and does not empty it, so the conversation is still named after the
    // rest of the sentence.
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->find("sk-"), std::string::npos) << *secret;
    // A quick action's conversation is named after the action.
    EXPECT_EQ(derive_conversation_title("", quick_action_label(WorkbenchQuickAction::compile_legal_basis)),
              std::string(quick_action_label(WorkbenchQuickAction::compile_legal_basis)));
}

// Fixes the exact text that is hashed: the keys in the order c, e, p, r, no blanks, the revision
// as a number without quotes, and the digest of the answer in place of its words. Another spelling
// of the same content would give a different digest, and a repeated answer would then look like a
// conflict.
TEST(AnswerPayload, IsTheDigestOfItsKeysInByteOrder) {
    PendingUserInputAnswerInput in{"p-1", 3, "r-1", "二审"};
    EXPECT_EQ(answer_payload_sha256(in),
              core::sha256_hex(R"({"contentSha256":")" + core::sha256_hex("二审") +
                               R"(","expectedPendingRevision":3,"pendingRequestId":"p-1","requestId":"r-1"})"));
}

}  // namespace
}  // namespace qm::workbench_messages
