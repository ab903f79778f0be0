/*
 * Runs the case folder import against the real runtime executable, with a fake chat provider
 * behind it, and checks both the command's answer and the rows left in the database. The fixture
 * builds a private data home, credential broker and database, then registers the commands so that
 * the tests go through the same command table as a host. Its helpers build on each other: save a
 * key, verify it through the runtime, choose the model, import. The tests at the end need none of
 * this and call the freezing and choosing functions directly on values in memory.
 */
#include "app/app/analysis_runtime_access.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/agent_runtime/agent_runtime.h"
#include "agent/agent_runtime/catalog.h"
#include "agent/agent_runtime/health.h"
#include "agent/agent_runtime/launcher.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/paths.h"
#include "foundation/commands/command_table.h"
#include "foundation/commands/path_grants.h"
#include "foundation/core/ids.h"
#include "foundation/credentials/commands.h"
#include "foundation/db/business_db_test_support.h"
#include "fakes/chat_completions_fake.h"
#include "fs_test_support.h"
#include "foundation/settings/settings_store.h"
#include "foundation/settings/v5_settings.h"

namespace qm::app {
namespace {

using commands::CommandAnswer;
using commands::CommandPayload;
using commands::CommandRequest;
using Json = nlohmann::ordered_json;

// The path comes from the build as a macro, so the fixture's tests need the runtime to have been
// built.
const std::filesystem::path kRealRuntime = QM_RUNTIME_EXE;

// Our runtime beside the program, the fake provider behind it, a data home
// of the test's own, one data space with its principal, and the import
// command over the launcher's access.
class ImportOverOurRuntimeTest : public ::testing::Test {
protected:
    // Must be declared before data_home, whose initialiser reads this path; members are built in
    // order of declaration and destroyed in reverse, so the variable is also restored before the
    // directory goes.
    qm::testing::TempDir home, database_home;
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", home.path().string()};

    void SetUp() override {
        // Taken before anything can fail: GoogleTest runs TearDown even after a fatal failure in
        // SetUp, and TearDown puts these options back.
        saved_ = agent_runtime::launcher_options();
        agent_runtime::LauncherOptions o;
        // Two levels up from the executable: for /r/bin/x the resource directory is /r.
        o.resource_dir = kRealRuntime.parent_path().parent_path();
        // Points the runtime's DeepSeek requests at the fake provider, so no test reaches the real
        // service.
        o.runtime_env = {{"QUILLMARK_RUNTIME_DEEPSEEK_BASE_URL", fake.base_url()},
                         {"QUILLMARK_RUNTIME_RETRY_DELAY_MS", "10"},
                         {"QUILLMARK_RUNTIME_MAX_RETRIES", "0"}};
        agent_runtime::set_launcher_options(o);
        // The catalog is cached across calls, so one fetched under earlier options must not carry
        // over into this test.
        agent_runtime::reset_pi_catalog_cache_for_tests();
        // Resolved only now, with the data home variable already set by the member above; the
        // settings and the broker opened below depend on that order.
        auto paths = base::resolve_v5_paths();
        ASSERT_TRUE(paths);
        ASSERT_TRUE(settings::load_or_create_v5_settings(*paths, base::AppVariant::Stable));
        auto opened = credentials::open_credential_broker();
        ASSERT_TRUE(opened) << opened.error().text();
        broker = std::make_shared<credentials::CredentialBroker>(std::move(*opened));

        // A database of its own: the import and the activation go through
        // the host's commands, which need the one data space of a real home.
        auto copied = db::testing::copy_business_database(db::testing::fresh_layout(database_home));
        ASSERT_TRUE(copied) << copied.error().text();
        database = std::make_shared<db::V5Database>(std::move(*copied));
        space = core::new_uuid_v4();
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        // The import needs a data space and a principal in it. Both rows are written directly and
        // share one fixed timestamp.
        db::testing::exec_on(*database,
                             "INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', " +
                                 t + ");" +
                                 "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, "
                                 "created_at) VALUES ('" +
                                 core::new_uuid_v4() + "', '" + space + "', 'local_user', '" + core::new_uuid_v4() +
                                 "', " + t + ")");

        // The commands find the broker, the database and the import services through this state,
        // so all of them are registered before the first call.
        state.manage(broker);
        state.manage(database);
        agent_runtime::manage_agent_runtime_state(state, *broker);
        credentials::register_credentials_commands(table);
        agent_runtime::register_agent_runtime_commands(table);
        case_import::register_case_import_commands(table);
        auto services = std::make_shared<case_import::CaseImportServices>();
        services->database = database;
        services->runtime = std::make_shared<case_import::AnalysisRuntimeRegistry>();
        // The piece under test: the import sees the runtime only through this access, which shares
        // the broker with the credential commands. A key saved by command is therefore visible to
        // the freeze.
        services->runtime->set(make_analysis_runtime_access(broker));
        // The wake hooks do nothing, so the import can call them without a worker behind them.
        services->wake_outbox = [] {};
        services->analysis_wakeup = [] {};
        state.manage(services);
        // The grants are shared by the process, so those of an earlier test are dropped.
        commands::path_grants().clear();
    }
    // Options and catalog cache live outside the fixture and would otherwise leak into the next
    // test.
    void TearDown() override {
        agent_runtime::set_launcher_options(saved_);
        agent_runtime::reset_pi_catalog_cache_for_tests();
    }

    CommandAnswer call(std::string name, Json args) {
        return commands::call_command(table, state,
                                      CommandRequest{std::move(name), CommandPayload::json(std::move(args)), {}});
    }
    // Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value. A
    // failed command gives a null Json, and the test runs on to its own checks.
    static Json ok(const CommandAnswer& a) {
        EXPECT_TRUE(a.ok()) << a.body();
        return a.ok() && a.json() ? *a.json() : Json();
    }
    // A DeepSeek key saved, verified through the runtime against the fake
    // provider and activated; the settings choose that model.
    Json save_deepseek_key() {
        return ok(call("save_v5_credential", Json{{"providerOrConnectorId", "pi.deepseek"},
                                                  {"kind", "api_key"},
                                                  {"secretInput", "sk-import"},
                                                  {"ownerScope", {{"scope", "provider"}, {"id", "pi.deepseek"}}}}));
    }
    // Writes the choice to the settings file, where the access reads it at import time; no object
    // needs to be told.
    void choose_deepseek() {
        ASSERT_TRUE(settings::update_settings_file([](settings::Settings& s) -> std::expected<void, std::string> {
            s.pi_provider_id = "deepseek";
            s.pi_model_id = "deepseek-chat";
            return {};
        }));
    }
    // A fatal failure in here leaves only this helper, not the calling test, so the test goes on
    // and fails at its own checks as well.
    void activate_deepseek() {
        const Json saved = save_deepseek_key();
        // Must be scripted before the next command, because the verification sends a request to
        // the fake and needs an answer waiting. The reply comes in two pieces, O and K.
        fake.script(qm::testing::FakeAnswer::say({"O", "K"}));
        // Names the handle and the revision from the save, so the activation refers to exactly the
        // credential just stored.
        const Json activated = ok(call("verify_and_activate_v5_pi", Json{{"input",
                                                                         {{"providerId", "deepseek"},
                                                                          {"modelId", "deepseek-chat"},
                                                                          {"credentialHandle", saved["handle"]},
                                                                          {"credentialRevision", saved["revision"]}}}}));
        ASSERT_EQ(activated["ok"], true) << activated.dump();
        choose_deepseek();
    }
    // Writes a case folder holding one short text file and imports it by command; each test has
    // its own folders directory, so the path starts out unused.
    Json import_folder() {
        qm::testing::write_file(folders.path() / "钱七案" / "起诉状.txt", "原告诉称被告拖欠货款五万元，请求判令支付。");
        return ok(call("import_case_folder_v5",
                       Json{{"input", {{"path", (folders.path() / "钱七案").string()},
                                       {"primaryClassification", "civil_commercial"}}}}));
    }
    // Gives the first column of the first row as text. No row, a failed step and an empty value
    // all come back as an empty string, so a test should compare with something that is not empty.
    std::string text(const std::string& sql) {
        auto conn = database->acquire();
        auto st = conn.value()->prepare_uncached(sql);
        EXPECT_TRUE(st) << sql;
        auto step = st->step();
        // Two questions in one: whether the step worked, and whether it found a row.
        return step && *step ? st->column_text(0) : "";
    }

    qm::testing::FakeChatCompletions fake;
    qm::testing::TempDir folders;
    std::shared_ptr<credentials::CredentialBroker> broker;
    std::shared_ptr<db::V5Database> database;
    std::string space;
    commands::ManagedState state;
    commands::CommandTable table;

private:
    agent_runtime::LauncherOptions saved_;
};

// The full path with everything in place: verified key, chosen model and installed runtime must
// give a queued job whose frozen model agrees with the runtime's own catalog.
TEST_F(ImportOverOurRuntimeTest, AnActivatedProviderFreezesAgainstTheRuntimesCatalogAndQueuesTheAnalysis) {
    activate_deepseek();
    const Json answer = import_folder();
    EXPECT_EQ(answer["analysisHandoffStatus"], "queued") << answer.dump();
    // An empty list, not a missing field: nothing was left out on the way.
    EXPECT_EQ(answer["warningCodes"], Json::array());

    // The common tail of the queries below, each of which puts its own SELECT in front. The case
    // id from the answer ties them to this import.
    const std::string job = "FROM analysis_jobs WHERE owner_id = '" + answer["caseId"].get<std::string>() + "'";
    EXPECT_EQ(text("SELECT state " + job), "queued");
    EXPECT_EQ(text("SELECT provider_id || '/' || model_id " + job), "deepseek/deepseek-chat");
    // The frozen entry is the runtime's own, under its release's catalog revision.
    auto provenance = agent_runtime::load_pi_runtime_provenance();
    ASSERT_TRUE(provenance) << provenance.error();
    EXPECT_EQ(text("SELECT capability_catalog_revision " + job), provenance->model_capability_catalog_revision);
    // Fetched from the runtime itself, so the expected limits follow its catalog and are not
    // repeated here as numbers.
    auto catalog = agent_runtime::fetch_pi_provider_catalog();
    ASSERT_TRUE(catalog);
    // The result wraps a pointer-like entry, hence the double dereference below.
    auto entry = agent_runtime::find_pi_catalog_model(*catalog, "deepseek", "deepseek-chat");
    ASSERT_TRUE(entry);
    const Json frozen = Json::parse(text("SELECT capability_catalog_entry_json " + job));
    EXPECT_EQ(frozen["context_window_tokens"], (*entry)->context_window);
    EXPECT_EQ(frozen["max_tokens"], (*entry)->max_tokens);
    // Written out as a literal, so a change of the tokenizer constant fails here and has to be
    // made knowingly.
    EXPECT_EQ(frozen["input_tokenizer_id"], "o200k_base");
}

// The key is saved and the model chosen, but the verify command is not called. The import still
// creates a job, which waits in the awaiting_provider state instead of being queued.
TEST_F(ImportOverOurRuntimeTest, AKeyNotYetVerifiedBindsTheAnalysisToItAndWaitsForTheProvider) {
    const Json saved = save_deepseek_key();
    choose_deepseek();
    const Json answer = import_folder();
    EXPECT_EQ(answer["analysisHandoffStatus"], "awaiting_provider") << answer.dump();
    const std::string job = "FROM analysis_jobs WHERE owner_id = '" + answer["caseId"].get<std::string>() + "'";
    EXPECT_EQ(text("SELECT state " + job), "awaiting_provider");
}

// A missing runtime must cost only the analysis: the import command still succeeds, with a warning
// code, and leaves no job row for the case.
TEST_F(ImportOverOurRuntimeTest, WithoutTheRuntimeExecutableTheCaseIsImportedButNoAnalysisIsQueued) {
    // Done while the real runtime is still in place, because the verification runs through it;
    // only afterwards is the executable taken away.
    activate_deepseek();
    qm::testing::TempDir empty;
    auto o = agent_runtime::launcher_options();
    // An empty directory has no executable to find. The changed options are undone by TearDown.
    o.resource_dir = empty.path();
    agent_runtime::set_launcher_options(o);
    // Without this, the catalog cached during the activation could still answer.
    agent_runtime::reset_pi_catalog_cache_for_tests();
    const Json answer = import_folder();
    EXPECT_EQ(answer["analysisHandoffStatus"], "unavailable");
    EXPECT_EQ(answer["warningCodes"], Json::array({"analysis_authority_unavailable"}));
    // The answer carries only a general warning, so the precise reason is looked for in the log.
    // Once found, the flag stays set through the remaining lines.
    bool logged = false;
    for (const auto& line : base::recent_log_lines())
        logged = logged || line.find("operation=freeze_analysis_authority status=failed reason_code=pi_runtime_missing") !=
                               std::string::npos;
    EXPECT_TRUE(logged);
    // The count gives the text 0, which a query that fails or returns no row would not: that would
    // be an empty string.
    EXPECT_EQ(text("SELECT count(*) FROM analysis_jobs WHERE owner_id = '" + answer["caseId"].get<std::string>() + "'"),
              "0");
}

// What the settings choose, table by table.
TEST(AnalysisModelChoice, TheSettingsChooseProviderModelAndTheCustomProfile) {
    settings::Settings none;
    EXPECT_TRUE(agent_model_choice_from_settings(none, "r1").provider_id.empty());

    settings::Settings chosen;
    // The blanks on both sides check that provider and model are trimmed.
    chosen.pi_provider_id = " deepseek ";
    chosen.pi_model_id = " deepseek-chat ";
    const auto r = agent_model_choice_from_settings(chosen, "r1");
    EXPECT_EQ(r.provider_id, "deepseek");
    EXPECT_EQ(r.model_id, "deepseek-chat");
    EXPECT_FALSE(r.custom_profile_model);

    // A model only remembered for the provider is not chosen: the run's own
    // resolution would refuse it, so the freeze does not take it either.
    settings::Settings remembered;
    remembered.pi_provider_id = "deepseek";
    remembered.pi_provider_models["deepseek"] = "deepseek-chat";
    EXPECT_FALSE(agent_model_choice_from_settings(remembered, "r1").model_id);

    settings::Settings custom;
    custom.pi_provider_id = "quillmark-custom";
    custom.custom_llm_model = " local-model ";
    // Below the custom endpoint's cap of 32768, so the output limit expected further down is the
    // window itself, 16000.
    custom.custom_llm_context_window = 16'000;
    custom.custom_llm_supports_tools = true;
    custom.custom_llm_input_modalities = std::vector<std::string>{"text", "image"};
    const auto c = agent_model_choice_from_settings(custom, "r1");
    // No model was chosen in pi_model_id, so this value comes from the custom endpoint's own
    // model, trimmed.
    EXPECT_EQ(c.model_id, "local-model");
    EXPECT_EQ(c.custom_profile_model_id, "local-model");
    ASSERT_TRUE(c.custom_profile_model);
    EXPECT_EQ(c.custom_profile_model->context_window_tokens, 16'000u);
    EXPECT_EQ(c.custom_profile_model->max_tokens, 16'000u);
    EXPECT_TRUE(c.custom_profile_model->supports_image_input);
    EXPECT_TRUE(c.custom_profile_model->supports_tool_calls);
    EXPECT_EQ(c.custom_profile_model->catalog_revision, "r1");
    EXPECT_TRUE(c.active_custom_profile_id);

    // The custom provider without any model name: there is neither a model id nor a frozen model,
    // and no error is raised.
    settings::Settings unnamed;
    unnamed.pi_provider_id = "quillmark-custom";
    const auto u = agent_model_choice_from_settings(unnamed, "r1");
    EXPECT_FALSE(u.model_id);
    EXPECT_FALSE(u.custom_profile_model);
}

TEST(AnalysisModelChoice, CatalogEntriesThatCannotBeFrozenAreLeftOut) {
    // A valid entry with a window of 1000 and an output limit of 100. The cases below start from
    // it, so each refusal can be traced to the one field changed.
    agent_protocol::PiModelSummary good{"m1", "Model One", "openai-completions", true, {"low", "high"}, 1000, 100,
                                        {"text", "image"}, std::nullopt};
    const auto frozen = freeze_runtime_catalog_model("deepseek", good, "rev-9");
    ASSERT_TRUE(frozen);
    EXPECT_TRUE(frozen->supports_image_input);
    EXPECT_EQ(frozen->thinking_levels, (std::vector<std::string>{"low", "high"}));
    EXPECT_EQ(frozen->catalog_revision, "rev-9");
    // A SHA-256 digest written in hex: 32 bytes at two digits each.
    EXPECT_EQ(frozen->input_tokenizer_sha256.size(), 64u);
    // Each row pairs a label with an edit that breaks one condition of the freeze. The last one
    // sets the limit to 2000, above the window of 1000.
    const std::pair<const char*, std::function<void(agent_protocol::PiModelSummary&)>> refused[] = {
        {"no text input", [](auto& m) { m.input = {"image"}; }},
        {"no context window", [](auto& m) { m.context_window = 0; }},
        {"no output limit", [](auto& m) { m.max_tokens = 0; }},
        {"output above the window", [](auto& m) { m.max_tokens = 2000; }},
    };
    for (const auto& [name, edit] : refused) {
        // A fresh copy each time, so one edit does not carry over into the next case.
        auto m = good;
        edit(m);
        // The label goes into the failure message, since the loop gives the same line for each
        // case.
        EXPECT_FALSE(freeze_runtime_catalog_model("deepseek", m, "rev-9")) << name;
    }
}

}  // namespace
}  // namespace qm::app
