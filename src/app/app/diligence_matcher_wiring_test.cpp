// The checklist matcher as the program launches it: our runtime process,
// the fake provider behind it on 127.0.0.1, a data home of the test's own,
// and the model a match start freezes for the user's own endpoint.
#include "app/app/diligence_matcher_wiring.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/agent_runtime/agent_runtime.h"
#include "agent/agent_runtime/catalog.h"
#include "agent/agent_runtime/health.h"
#include "agent/agent_runtime/launcher.h"
#include "agent/agent_store/builtin_agents.h"
#include "app/app/analysis_runtime_access.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/paths.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/ids.h"
#include "foundation/credentials/capability_activation_test_support.h"
#include "foundation/credentials/commands.h"
#include "foundation/credentials/credential_test_support.h"
#include "foundation/db/business_db_test_support.h"
#include "fakes/chat_completions_fake.h"
#include "fs_test_support.h"
#include "models/llm_gateway/llm_gateway.h"
#include "foundation/settings/settings_store.h"
#include "foundation/settings/v5_settings.h"
#include "models/skills/snapshots.h"

namespace qm::app {
namespace {

using commands::CommandAnswer;
using commands::CommandPayload;
using commands::CommandRequest;
using Json = nlohmann::ordered_json;

// The executable under test, named by the build. Its folder's parent serves as the resource
// folder, so the layout has to be resource folder, runtime folder, executable.
const std::filesystem::path kRealRuntime = QM_RUNTIME_EXE;

// Wires the real launcher, credential broker, command table and a database copy to a fake
// provider. Tests enter either through a command, as the program does, or directly through the
// resolver and the matcher port. Both ways share one broker, database and runtime registry, so a
// key or activation stored by a helper is seen by each.
class MatcherOverOurRuntimeTest : public ::testing::Test {
protected:
    // The order matters: data_home reads home's path in its initializer, so home has to be
    // declared first. The database gets a folder of its own, apart from the data home.
    qm::testing::TempDir home, database_home;
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", home.path().string()};

    void SetUp() override {
        // Launcher options belong to the process, not to the fixture, so the old ones are kept for
        // TearDown to put back.
        saved_ = agent_runtime::launcher_options();
        agent_runtime::LauncherOptions o;
        o.resource_dir = kRealRuntime.parent_path().parent_path();
        // The runtime's DeepSeek traffic goes to the fake, and no retries are asked for, so one
        // failed call does not turn into several requests.
        o.runtime_env = {{"QUILLMARK_RUNTIME_DEEPSEEK_BASE_URL", fake.base_url()},
                         {"QUILLMARK_RUNTIME_RETRY_DELAY_MS", "10"},
                         {"QUILLMARK_RUNTIME_MAX_RETRIES", "0"}};
        agent_runtime::set_launcher_options(o);
        // The catalog is cached beyond a single test; without this reset a test could be served
        // one fetched under other launcher options.
        agent_runtime::reset_pi_catalog_cache_for_tests();
        // The paths are resolved under XDG_DATA_HOME, which data_home has already set by the time
        // SetUp runs.
        auto resolved = base::resolve_v5_paths();
        ASSERT_TRUE(resolved);
        paths = *resolved;
        ASSERT_TRUE(settings::load_or_create_v5_settings(paths, base::AppVariant::Stable));
        auto opened = credentials::open_credential_broker();
        ASSERT_TRUE(opened) << opened.error().text();
        // This one broker is shared by the managed state, the runtime access and the resolver, so
        // a key saved through a command is the key the verification check reads.
        broker = std::make_shared<credentials::CredentialBroker>(std::move(*opened));
        // Each test works on its own copy of the business database, so the rows it inserts stay
        // out of the other tests.
        auto copied = db::testing::copy_business_database(db::testing::fresh_layout(database_home));
        ASSERT_TRUE(copied) << copied.error().text();
        database = std::make_shared<db::V5Database>(std::move(*copied));
        space = core::new_uuid_v4();
        // The check of the user's own endpoint resolves the host's data space from the database
        // before it looks for a verified record, so the space has to exist. Its id is also the one
        // activations and chunks are stored under.
        db::testing::exec_on(*database, "INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space +
                                            "', 'personal', '2026-01-01T00:00:00+00:00')");
        db::testing::exec_on(*database, "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, "
                                        "created_at) VALUES ('" + core::new_uuid_v4() + "', '" + space +
                                            "', 'local_user', '" + core::new_uuid_v4() +
                                            "', '2026-01-01T00:00:00+00:00')");
        state.manage(broker);
        state.manage(database);
        agent_runtime::manage_agent_runtime_state(state, *broker);
        credentials::register_credentials_commands(table);
        agent_runtime::register_agent_runtime_commands(table);
        diligence_projects::register_diligence_checklist_commands(table);
        // The registry is filled before the model source is built, though the resolver asks it for
        // the access only when called. An empty registry would make every start refuse as if no
        // runtime were installed.
        runtime = std::make_shared<case_import::AnalysisRuntimeRegistry>();
        runtime->set(make_analysis_runtime_access(broker));
        // The start command takes its model from this source, which uses the same resolver the
        // tests call directly. The resolver copies the runtime, database and broker pointers when
        // it is made, so all three have to be set by now.
        state.manage(std::make_shared<diligence_projects::DiligenceMatchModelSource>(
            diligence_projects::DiligenceMatchModelSource{resolver()}));
    }
    // The cache is cleared after the options are restored, so no catalog fetched from this test's
    // runtime outlives it.
    void TearDown() override {
        agent_runtime::set_launcher_options(saved_);
        agent_runtime::reset_pi_catalog_cache_for_tests();
    }

    CommandAnswer call(std::string name, Json args) {
        return commands::call_command(table, state,
                                      CommandRequest{std::move(name), CommandPayload::json(std::move(args)), {}});
    }
    // A failed answer is recorded with its body and gives a null Json. ASSERT cannot be used here,
    // since it returns without a value.
    static Json ok(const CommandAnswer& a) {
        EXPECT_TRUE(a.ok()) << a.body();
        return a.ok() && a.json() ? *a.json() : Json();
    }
    // A DeepSeek key verified through the runtime against the fake and
    // chosen in the settings.
    void activate_deepseek() {
        // The key is saved first because the activation below names it by the handle and revision
        // this answer returns.
        const Json saved = ok(call("save_v5_credential", Json{{"providerOrConnectorId", "pi.deepseek"},
                                                              {"kind", "api_key"},
                                                              {"secretInput", "sk-matcher"},
                                                              {"ownerScope", {{"scope", "provider"}, {"id", "pi.deepseek"}}}}));
        // The verification sends a real chat request through the runtime, so its answer has to be
        // waiting at the fake. It arrives in two pieces, O and K.
        fake.script(qm::testing::FakeAnswer::say({"O", "K"}));
        const Json activated = ok(call("verify_and_activate_v5_pi", Json{{"input",
                                                                         {{"providerId", "deepseek"},
                                                                          {"modelId", "deepseek-chat"},
                                                                          {"credentialHandle", saved["handle"]},
                                                                          {"credentialRevision", saved["revision"]}}}}));
        ASSERT_EQ(activated["ok"], true) << activated.dump();
        // The resolver goes by the selection in the settings, so the model just verified is
        // written there as well.
        ASSERT_TRUE(settings::update_settings_file([](settings::Settings& s) -> std::expected<void, std::string> {
            s.pi_provider_id = "deepseek";
            s.pi_model_id = "deepseek-chat";
            return {};
        }));
    }
    // Gives the function, not the model: resolver()() is what freezes one. The settings are read
    // at that second call, so a selection changed in between counts.
    diligence_projects::ResolveMatchModel resolver() {
        return diligence_match_model_resolver(runtime, database, broker);
    }
    // The user's own endpoint (the fake) chosen with `model`, as the
    // settings page leaves it; `edit` adds the rest.
    void choose_own_endpoint(const std::string& model, const std::function<void(settings::Settings&)>& edit = nullptr) {
        const std::string endpoint = fake.base_url();
        // The settings file lasts across the cases of a loop. The two capability flags are
        // therefore reset first, so that an explicit false from one case does not reach the next,
        // and edit runs last so that it can override anything set here.
        ASSERT_TRUE(settings::update_settings_file([&](settings::Settings& s) -> std::expected<void, std::string> {
            s.cloud_llm_backend = "custom";
            s.pi_provider_id = "quillmark-custom";
            // The selected model and the endpoint's model have to be equal; when they differ, the
            // selection is refused as an inconsistent custom model.
            s.pi_model_id = model;
            s.custom_llm_model = model;
            s.custom_llm_endpoint = endpoint;
            s.custom_llm_supports_tools.reset();
            s.custom_llm_supports_strict_schema.reset();
            if (edit) edit(s);
            return {};
        }));
    }
    // The record a verification of the user's own endpoint leaves: its key
    // and the activation for `model` at `endpoint` (the chosen one when
    // empty) with that key.
    void verify_own_endpoint(const std::string& model, std::string endpoint = "") {
        // Loops verify repeatedly, so the earlier activation is removed and just the one stored
        // below can count.
        db::testing::exec_on(*database, "DELETE FROM capability_activation_state");
        // The owner scope and storage id come from the provider id, so the key is stored where a
        // lookup for this provider will search.
        auto key = credentials::runtime_provider_key("quillmark-custom");
        ASSERT_TRUE(key) << key.error();
        credentials::BrokerSaveRequest r;
        r.owner_scope = key->owner_scope;
        r.provider_or_connector_id = key->storage_id;
        r.secret = credentials::testing::secret_of("sk-own-endpoint-0123456789abcdef");
        auto saved = broker->save_new_verified_credential(std::move(r));
        ASSERT_TRUE(saved) << saved.error().text();
        auto s = settings::load_settings();
        ASSERT_TRUE(s);
        // An empty endpoint stands for the chosen one, and its signature is computed from the
        // settings file. Settings have to be written with choose_own_endpoint before this is
        // called.
        if (endpoint.empty()) {
            auto signature = llm_gateway::custom_llm_config_signature("quillmark-custom", *s);
            ASSERT_TRUE(signature);
            endpoint = *signature;
        }
        // The activation ties together the space, the provider, the model, the endpoint and the
        // saved key. A test that changes one of them afterwards, or passes another here, gets a
        // record that no longer fits the selection.
        credentials::testing::store_activation(
            *database, credentials::testing::verified_activation(space, credentials::CapabilityKind::pi,
                                                                 "quillmark-custom", model, endpoint, *saved));
    }
    // One chunk of a frozen batch as the group run hands it to the port.
    diligence_projects::MatchGroupLaunch chunk(std::string skill_set_snapshot_id) {
        // The model is resolved anew for each chunk from the current settings. A failure is
        // recorded and leaves the ids empty rather than ending the test, since this helper returns
        // a value.
        auto frozen = resolver()();
        EXPECT_TRUE(frozen) << frozen.error();
        diligence_projects::MatchGroupLaunch launch;
        launch.frozen.batch_id = "batch-1";
        launch.frozen.provider_id = frozen ? frozen->provider_id : "";
        launch.frozen.model_id = frozen ? frozen->model_id : "";
        // Both limits differ from what the resolver would give, so a request carrying them shows
        // that launch takes them from the frozen record. The window replaces the prepared model's
        // own, and 4096 becomes the run's output limit.
        launch.frozen.context_window_tokens = 64000;
        launch.frozen.max_output_tokens = 4096;
        // The chunk check compares this revision with the current catalog's, along with provider
        // and model; a different value would end in frozen_runtime_mismatch.
        launch.frozen.capability_catalog_revision = frozen ? frozen->catalog_revision : "";
        launch.frozen.skill_set_snapshot_id = std::move(skill_set_snapshot_id);
        launch.data_space_id = space;
        launch.case_id = "case-1";
        launch.job_id = "job-1";
        // Launch passes this text on as the user message, so a test can look for it in the request
        // body.
        launch.task_json = R"({"task":"match"})";
        std::map<diligence_projects::MatchUnitKey, diligence_projects::MatchUnit> units;
        units[{"item-1", "view-1"}] = {"ledger-1", "link-1", 1, 0};
        // The matcher gets this tool and no other. It is held by a unique pointer, so a launch can
        // only be moved into the port, and its frozen part has to be checked before that.
        launch.tools.push_back(std::make_unique<diligence_projects::DiligenceMatchProposalTool>(
            *database, space, "principal", "case-1", "batch-1", "deepseek/deepseek-chat", std::move(units)));
        return launch;
    }

    // These members come after the temporary folders, so they are destroyed first and the database
    // is released before its folder object goes.
    qm::testing::FakeChatCompletions fake;
    base::V5Paths paths;
    std::shared_ptr<credentials::CredentialBroker> broker;
    std::shared_ptr<db::V5Database> database;
    std::shared_ptr<case_import::AnalysisRuntimeRegistry> runtime;
    std::string space;
    commands::ManagedState state;
    commands::CommandTable table;

private:
    agent_runtime::LauncherOptions saved_;
};

// The job's skill set is checked against its sealed snapshot before any
// process starts: a sealed set runs the matcher with its instructions and
// the task; a set that was never sealed stops the chunk and nothing reaches
// the model.
TEST_F(MatcherOverOurRuntimeTest, TheFrozenSkillSetIsVerifiedBeforeTheMatcherRuns) {
    activate_deepseek();
    // The set is sealed in the same space the chunk names, since launch looks the snapshot up by
    // space and id together.
    auto sealed = skills::freeze_skill_set_snapshot(database->pool(), space);
    ASSERT_TRUE(sealed) << sealed.error().message();
    struct Case {
        const char* name;
        std::string snapshot;
        bool runs;
    } cases[] = {
        {"sealed snapshot", sealed->id, true},
        {"snapshot never sealed", core::new_uuid_v4(), false},
    };
    // One port serves both cases, so the refused chunk is tried on a port that has already run
    // one.
    auto port = make_diligence_matcher_port(database, runtime, paths);
    for (const auto& c : cases) {
        // The activation has already sent a request to the fake, so the cases compare against a
        // count taken here instead of zero.
        const std::size_t before = fake.requests().size();
        // An empty answer is enough: launch allows a run to end without text, because the
        // matcher's work lies in its tool calls. The refused case scripts nothing, as it should
        // not reach the model.
        if (c.runs) fake.script(qm::testing::FakeAnswer::say({""}));
        auto launch = chunk(c.snapshot);
        // This passes for the unsealed snapshot too, because the check compares provider, model
        // and catalog revision and does not look at skills. The refusal is left to launch.
        ASSERT_TRUE(port->check_runtime(launch.frozen)) << c.name;
        auto ran = port->launch(std::move(launch));
        ASSERT_EQ(ran.has_value(), c.runs) << c.name << ": " << (ran ? "" : ran.error());
        const auto requests = fake.requests();
        if (!c.runs) {
            // An unchanged count shows that the refusal came before the model was asked, not after
            // a wasted call.
            EXPECT_EQ(requests.size(), before) << c.name;
            continue;
        }
        // The value tells whether some tool result failed. The scripted answer calls no tool, so a
        // completed run gives false.
        EXPECT_FALSE(*ran) << c.name;
        ASSERT_GT(requests.size(), before) << c.name;
        // The newest request is the matcher's; older ones belong to the verification or an earlier
        // case.
        const Json& body = requests.back().body;
        std::string system, user;
        // Content may be plain text or structured parts, which are compared in dumped form. When a
        // role occurs more than once, its last message is kept.
        for (const auto& m : body["messages"]) {
            const std::string text = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
            if (m.value("role", "") == "system") system = text;
            if (m.value("role", "") == "user") user = text;
        }
        // The prompt has to be contained, not equal, so text added around it, such as skill
        // instructions, does not break the test.
        EXPECT_NE(system.find(agent_store::find_builtin_agent(diligence_projects::kMatcherAgent)->system_prompt),
                  std::string::npos)
            << c.name;
        EXPECT_NE(user.find(R"({"task":"match"})"), std::string::npos) << c.name;
        ASSERT_TRUE(body.contains("tools")) << c.name;
        // A second tool would let the matcher act outside its proposals, so the count is checked
        // as well as the name.
        EXPECT_EQ(body["tools"].size(), 1u) << c.name;
        EXPECT_EQ(body["tools"][0]["function"]["name"], "propose_diligence_match") << c.name;
    }
}

// On the user's own endpoint (here the fake) the run samples at the temperature the probed profile allows
// and answers within the output budget frozen at the start.
TEST_F(MatcherOverOurRuntimeTest, TheUsersOwnEndpointRunsAtItsProfilesTemperatureAndTheFrozenOutputBudget) {
    // The run's default temperature is raised to the probed floor when there is one. Without a
    // floor 0.3 is sent as it is; with a floor of 0.7 the request carries 0.7.
    struct Case {
        const char* name;
        std::optional<double> min_temperature;
        double temperature;
    } cases[] = {
        {"no sampling floor", std::nullopt, 0.3},
        {"a floor of 0.7", 0.7, 0.7},
    };
    auto sealed = skills::freeze_skill_set_snapshot(database->pool(), space);
    ASSERT_TRUE(sealed) << sealed.error().message();
    auto port = make_diligence_matcher_port(database, runtime, paths);
    for (const auto& c : cases) {
        const std::string endpoint = fake.base_url();
        choose_own_endpoint("box-model", [&](settings::Settings& s) {
            // A case without a floor leaves the sampling section out altogether, as a probe that
            // found no limit, instead of writing a zero.
            Json profile{{"schema_version", 1}, {"context_window", 200000}};
            if (c.min_temperature) profile["sampling"] = Json{{"min_temperature", *c.min_temperature}};
            // The profile is stored as text together with the endpoint and model it was probed on.
            // Both equal the chosen ones here, so that it describes the model being frozen.
            s.custom_llm_box_profile =
                Json{{"profile", profile}, {"probed_endpoint", endpoint}, {"probed_model_id", "box-model"}}.dump();
        });
        // This follows the choice of endpoint because the activation's endpoint signature is read
        // from those settings.
        verify_own_endpoint("box-model");
        const std::size_t before = fake.requests().size();
        fake.script(qm::testing::FakeAnswer::say({""}));
        auto launch = chunk(sealed->id);
        // Launch sets a temperature only for this provider id, so without it the check on the
        // temperature below would mean nothing.
        EXPECT_EQ(launch.frozen.provider_id, "quillmark-custom") << c.name;
        ASSERT_TRUE(port->check_runtime(launch.frozen)) << c.name;
        auto ran = port->launch(std::move(launch));
        ASSERT_TRUE(ran) << c.name << ": " << ran.error();
        const auto requests = fake.requests();
        ASSERT_GT(requests.size(), before) << c.name;
        const Json& body = requests.back().body;
        EXPECT_EQ(body.value("model", ""), "box-model") << c.name;
        ASSERT_TRUE(body.contains("temperature")) << c.name << ": " << body.dump();
        // Launch computes the temperature as a float, and 0.7 as a float is about 0.00000001 off
        // the double, so the values are compared with a tolerance.
        EXPECT_NEAR(body["temperature"].get<double>(), c.temperature, 1e-6) << c.name;
        // The 4096 comes from the chunk's frozen budget. The resolved model itself allows 32768,
        // so that number here would mean the frozen limit was ignored.
        EXPECT_EQ(body.value("max_tokens", 0), 4096) << c.name << ": " << body.dump();
    }
}

// A start on the user's own endpoint freezes its model only as it was
// verified (the model, at this endpoint, with this key) and only when the
// vendor behind the endpoint, or for an open endpoint the settings, allow
// tool calls with strict schemas. A start whose model resolves goes on to
// the round (and refuses the revision 0 asked here); one whose model does
// not refuses first.
TEST_F(MatcherOverOurRuntimeTest, AStartFreezesTheOwnEndpointsModelOnlyAsVerifiedAndAsItsVendorShapesRequests) {
    // The two answers tell how far a start came: the first is given for revision 0 after the model
    // was accepted, the second when the model was turned down.
    constexpr const char* kResolved = "diligence_checklist_match_invalid_input";
    constexpr const char* kRefused = "diligence_checklist_match_state_conflict";
    // Each case runs in the order of its steps: choose the endpoint with its settings, verify,
    // apply the later change, start. The defaults describe a plain success, so a row spells out
    // only what departs from it.
    struct Case {
        const char* name;
        std::string model;
        std::function<void(settings::Settings&)> settings = nullptr;
        // The verification: model and endpoint descriptor ("" the chosen
        // one); no model: never verified.
        std::optional<std::string> verified_model;
        std::string verified_endpoint = "";
        // Applied once the verification is stored, so the settings can move away from what was
        // verified.
        std::function<void(settings::Settings&)> after = nullptr;
        const char* answer = kResolved;
        // Left empty, the log is not searched. The rows refused for lacking strict schemas do so:
        // the resolver still returns their model with the flag off, and the refusal comes from the
        // start command, not from a resolver error.
        const char* logged = "";
    };
    // An explicit false, unlike an unset flag. It decides for an open endpoint but not for a
    // vendor whose request shape is fixed, which is why the same edit refuses box-model and lets
    // deepseek-v3 through.
    const auto no_strict = [](settings::Settings& s) { s.custom_llm_supports_strict_schema = false; };
    const Case cases[] = {
        // First: no key is stored yet.
        {"never verified", "box-model", {}, std::nullopt, "", nullptr, kRefused,
         "当前 AI Provider 尚未配置有效凭据"},
        {"verified as chosen", "box-model", {}, "box-model"},
        {"verified for another model of the endpoint", "box-model", {}, "other-model", "", nullptr, kRefused,
         "当前 AI Provider 尚未完成真实验证"},
        {"verified at another endpoint", "box-model", {}, "box-model",
         "openai-completions:http://127.0.0.1:9/v1/chat/completions", nullptr, kRefused,
         "当前 AI Provider 尚未完成真实验证"},
        {"the model changed after the verification", "box-model", {}, "box-model", "",
         [](settings::Settings& s) { s.pi_model_id = "other-model"; }, kRefused, "custom model inconsistent"},
        {"an open endpoint without strict schemas", "box-model", no_strict, "box-model", "", nullptr, kRefused},
        {"a deepseek model keeps its vendor's strict schemas", "deepseek-v3", no_strict, "deepseek-v3"},
        {"a glm model has no strict schemas", "glm-4.6", {}, "glm-4.6", "", nullptr, kRefused},
        {"a kimi coding model has no strict schemas", "kimi-for-coding", {}, "kimi-for-coding", "", nullptr, kRefused},
        {"a mimo model has no strict schemas", "mimo-v2-flash", {}, "mimo-v2-flash", "", nullptr, kRefused},
    };
    for (const auto& c : cases) {
        // Rewrites the selection and clears the capability flags, so a case such as the one
        // without strict schemas leaves nothing behind for the next.
        choose_own_endpoint(c.model, c.settings);
        // A case that was never verified works only while nothing has been stored, since keys and
        // activations stay from one case to the next.
        if (c.verified_model) verify_own_endpoint(*c.verified_model, c.verified_endpoint);
        if (c.after)
            ASSERT_TRUE(settings::update_settings_file([&](settings::Settings& s) -> std::expected<void, std::string> {
                // In the changed-model case the selection becomes other-model while the endpoint's
                // own model stays box-model, and the mismatch is refused before the verified
                // record is read.
                c.after(s);
                return {};
            }));
        // The log is shared by all cases, and two of them expect the same sentence. Only lines
        // after this unique mark count, so an earlier case's line cannot satisfy a later one.
        const std::string mark = "matcher-start-test " + core::new_uuid_v4();
        base::append_diagnostic_log_line(mark);
        // The project and round do not exist, but that is not reached: revision 0 is turned down
        // first, which makes the answer depend on the model alone.
        const CommandAnswer a = call("start_diligence_checklist_match_v5",
                                     Json{{"input",
                                           {{"projectId", core::new_uuid_v4()},
                                            {"roundId", core::new_uuid_v4()},
                                            {"expectedRoundRevision", 0}}}});
        ASSERT_FALSE(a.ok()) << c.name;
        EXPECT_EQ(a.error()->text(), c.answer) << c.name;
        if (*c.logged) {
            bool after = false, seen = false;
            // Lines are read in order, and the prefix and the reason have to stand in the same
            // line after the mark.
            for (const auto& line : base::recent_log_lines()) {
                if (line.find(mark) != std::string::npos) after = true;
                if (after && line.find("[diligence-match] model unavailable: ") != std::string::npos &&
                    line.find(c.logged) != std::string::npos)
                    seen = true;
            }
            EXPECT_TRUE(seen) << c.name << ": " << c.logged;
        }
        // This compares pointers, not text. It holds because the default and the cases use the
        // same constant; a row with the answer written out as a literal could skip this block
        // unnoticed.
        if (c.answer == kResolved) {
            // The command's answer does not show the model, so it is resolved again from the same
            // settings to look at its fields.
            auto frozen = resolver()();
            ASSERT_TRUE(frozen) << c.name << ": " << frozen.error();
            EXPECT_EQ(frozen->provider_id, "quillmark-custom") << c.name;
            EXPECT_EQ(frozen->model_id, c.model) << c.name;
            EXPECT_EQ(frozen->model_name, c.model) << c.name;
            EXPECT_TRUE(frozen->supports_tool_calls && frozen->supports_strict_tool_sampling) << c.name;
        }
    }
}

// The user's own endpoint needs our runtime as much as a catalog model does:
// a start asks the runtime for its catalog and locates its executable and
// release record before it freezes anything, and refuses as a model failure
// when one is missing or broken; each chunk's check does the same.
TEST_F(MatcherOverOurRuntimeTest, TheOwnEndpointNeedsAWorkingRuntimeForAStartAndForEachChunk) {
    choose_own_endpoint("box-model");
    verify_own_endpoint("box-model");
    // The model is frozen once while the runtime still works, as a batch would have it, and the
    // same frozen record is then checked against each installation below.
    auto frozen_model = resolver()();
    ASSERT_TRUE(frozen_model) << frozen_model.error();
    diligence_projects::FrozenMatchRuntime frozen;
    frozen.batch_id = "batch-1";
    frozen.provider_id = frozen_model->provider_id;
    frozen.model_id = frozen_model->model_id;
    frozen.capability_catalog_revision = frozen_model->catalog_revision;
    // An empty revision on both sides would compare as equal, so the check for the working runtime
    // would prove less without this.
    ASSERT_FALSE(frozen.capability_catalog_revision.empty());

    // Folders standing in for an installation: none at all, our runtime
    // without its release record, and a program that exits at once.
    qm::testing::TempDir no_runtime, no_release, exits;
    const std::string exe_name(agent_runtime::kRuntimeExeName);
    // The real files are linked under their own names with just the release record left out. The
    // program can then start and answer with its catalog, and the failure comes from the step that
    // reads the record.
    std::filesystem::create_directories(no_release.path() / agent_runtime::kRuntimeFolderName);
    for (const auto& entry : std::filesystem::directory_iterator(kRealRuntime.parent_path()))
        if (entry.path().filename() != "runtime-release.json")
            std::filesystem::create_symlink(entry.path(),
                                            no_release.path() / agent_runtime::kRuntimeFolderName / entry.path().filename());
    // This program exists and can be started but ends with code 3 before giving a catalog. It
    // tells a broken runtime from a missing one.
    const auto script = exits.path() / agent_runtime::kRuntimeFolderName / exe_name;
    std::filesystem::create_directories(script.parent_path());
    qm::testing::write_file(script, "#!/bin/sh\nexit 3\n");
    // A newly written file lacks the execute permission; without it the case would test a failed
    // start instead of an early exit.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);

    // A start and a chunk check are expected to judge the same installation alike, so each row
    // holds both results. The chunk's text is matched as a prefix, since what follows it may
    // depend on the system.
    struct Case {
        const char* name;
        std::filesystem::path resource_dir;
        const char* answer;
        std::string chunk_error;  // a prefix; empty: the chunk runs
    };
    // The catalog is fetched before the executable is looked for, so even a missing runtime is
    // reported as a catalog failure with the launcher's text behind it.
    const std::string missing = "Ru Zezaduv catalog 不可用:" + std::string(agent_runtime::missing_runtime_text());
    const Case cases[] = {
        {"no runtime installed", no_runtime.path(), "diligence_checklist_match_state_conflict", missing},
        {"our runtime without its release record", no_release.path(), "diligence_checklist_match_state_conflict",
         "无法读取 Ru Zezaduv provenance:"},
        {"a runtime that exits at once", exits.path(), "diligence_checklist_match_state_conflict",
         "Ru Zezaduv catalog 不可用:"},
        // The model resolves; the start goes on to the project, unknown here.
        {"our runtime", kRealRuntime.parent_path().parent_path(), "diligence_checklist_match_not_found", ""},
    };
    // The installation is swapped by changing the resource folder alone; the fake's address and
    // the retry settings are carried over from the current options.
    for (const auto& c : cases) {
        auto o = agent_runtime::launcher_options();
        o.resource_dir = c.resource_dir;
        agent_runtime::set_launcher_options(o);
        // Without this reset the catalog fetched for the frozen model would still answer, and the
        // broken installations would look as if they worked.
        agent_runtime::reset_pi_catalog_cache_for_tests();
        // Counted anew for each case, so the expectation does not depend on how many sets earlier
        // cases sealed.
        const auto sealed_before = db::testing::scalar_int_on(*database, "SELECT COUNT(*) FROM skill_set_snapshots");
        // Revision 1 gets past the input check that stops revision 0, so with a working runtime
        // the start ends at the unknown project.
        const CommandAnswer a = call("start_diligence_checklist_match_v5",
                                     Json{{"input",
                                           {{"projectId", core::new_uuid_v4()},
                                            {"roundId", core::new_uuid_v4()},
                                            {"expectedRoundRevision", 1}}}});
        ASSERT_FALSE(a.ok()) << c.name;
        EXPECT_EQ(a.error()->text(), c.answer) << c.name;
        // A refused start seals no skill set.
        const bool refused = std::string_view(c.answer).ends_with("state_conflict");
        // The start that ends with the project not found has still sealed one set, because sealing
        // comes after the model is resolved and before the project is found missing.
        EXPECT_EQ(db::testing::scalar_int_on(*database, "SELECT COUNT(*) FROM skill_set_snapshots"),
                  sealed_before + (refused ? 0 : 1))
            << c.name;

        // A new port for each case, so nothing a port might hold from the previous installation
        // plays a part.
        auto port = make_diligence_matcher_port(database, runtime, paths);
        auto checked = port->check_runtime(frozen);
        // An empty expected text means the check has to pass, which also shows that the current
        // revision still equals the frozen one.
        if (c.chunk_error.empty()) {
            EXPECT_TRUE(checked) << c.name << ": " << checked.error();
        } else {
            ASSERT_FALSE(checked) << c.name;
            // The prefix tells which step failed: the catalog fetch, or the reading of the release
            // record after it.
            EXPECT_TRUE(checked.error().starts_with(c.chunk_error)) << c.name << ": " << checked.error();
        }
    }
}

// The user's own endpoint's model as a start freezes it: capabilities left
// unset count as given, the window is the endpoint's input budget (300000
// when nothing narrows it) but never below the answer length, and the
// window is logged with where it came from.
TEST(CustomMatchModel, DescribesTheEndpointsModelFromTheSettings) {
    // The window is the larger of the input budget and the answer length of 32768. A stated 200000
    // leaves a budget of 150000, which is kept; a stated 40000 leaves less than 32768 and is
    // lifted to it. With nothing stated, the custom backend gets 120000 and another backend the
    // fallback of 300000.
    struct Case {
        const char* name;
        std::optional<std::string> backend;
        std::optional<std::uint32_t> window_setting;
        std::optional<bool> tools;
        std::uint64_t window;
        bool supports_tools;
        const char* log;
    } cases[] = {
        {"nothing probed, custom backend", "custom", std::nullopt, std::nullopt, 120000, true,
         "[case-overview] context_window=120000 source=fallback_unprobed"},
        {"nothing probed, other backend", std::nullopt, std::nullopt, std::nullopt, 300000, true,
         "[case-overview] context_window=300000 source=fallback_unprobed"},
        {"a stated window below the answer length", "custom", 40000, std::nullopt, 32768, true,
         "[case-overview] context_window=32768 source=probed_margin"},
        {"a stated large window, no tools", "custom", 200000, false, 150000, false,
         "[case-overview] context_window=150000 source=probed_margin"},
    };
    for (const auto& c : cases) {
        settings::Settings s;
        // Only the backend varies, not the provider id: without the custom backend the endpoint's
        // model is still described, just with a different window.
        s.cloud_llm_backend = c.backend;
        s.pi_provider_id = "quillmark-custom";
        s.custom_llm_model = "qwen-max";
        // No fake stands behind this endpoint; it serves as a value in the settings.
        s.custom_llm_endpoint = "http://127.0.0.1:9/v1";
        s.custom_llm_context_window = c.window_setting;
        s.custom_llm_supports_tools = c.tools;
        // The revision is handed in by the caller, so this test needs no runtime; it has to come
        // back unchanged in the model.
        auto model = custom_match_model(s, "catalog-r7");
        ASSERT_TRUE(model) << c.name;
        EXPECT_EQ(model->provider_id, "quillmark-custom") << c.name;
        EXPECT_EQ(model->model_id, "qwen-max") << c.name;
        EXPECT_EQ(model->context_window_tokens, c.window) << c.name;
        // The answer length is the same in each case, whatever the window.
        EXPECT_EQ(model->max_tokens, 32768u) << c.name;
        EXPECT_EQ(model->supports_tool_calls, c.supports_tools) << c.name;
        // Tool calls and strict schemas are separate flags, so switching tools off leaves strict
        // schemas as given.
        EXPECT_TRUE(model->supports_strict_tool_sampling) << c.name;
        EXPECT_EQ(model->catalog_revision, "catalog-r7") << c.name;
        // Each call adds a log line, so the last one found belongs to the call just made. It is
        // compared by its ending, which leaves room for a prefix the log may put in front.
        std::string last;
        for (const auto& line : base::recent_log_lines())
            if (line.find("[case-overview]") != std::string::npos) last = line;
        EXPECT_TRUE(last.ends_with(c.log)) << c.name << ": " << last;
    }
    settings::Settings without_model;
    without_model.cloud_llm_backend = "custom";
    // With no endpoint model named there is nothing to freeze, and the resolver turns this empty
    // result into a refusal.
    EXPECT_FALSE(custom_match_model(without_model, "catalog-r7"));
}

}  // namespace
}  // namespace qm::app
