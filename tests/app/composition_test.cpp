// The program's own composition, as the shell runs it at start-up: every
// port that the case road and the workbench runs need is filled by setup or
// by the production builders setup hands out. A later change that leaves one
// empty would make its feature silently absent in the running program while
// the module tests, which fill their ports themselves, still pass.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/agent_host/agent_host.h"
#include "agent/agent_runtime/launch.h"
#include "app/app/background_work.h"
#include "app/app/command_registry.h"
#include "app/app/setup_hook.h"
#include "foundation/base/paths.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/db/database.h"
#include "case/extraction/extraction.h"
#include "fakes/fake_law_semantic.h"
#include "law/local_kb/entry_write.h"
#include "fs_test_support.h"
#include "case/material_actions/reocr_request.h"
#include "case/materials/visual_annotation.h"
#include "case/recognition/recognition.h"
#include "assembly/run_contract/assembly.h"
#include "agent/run_control/run_control.h"
#include "foundation/settings/settings_store.h"
#include "foundation/settings/v5_settings.h"
#include "agent/vision_connector/recognition_port.h"
#include "runs/workbench_messages/workbench_messages.h"

namespace qm::app {
namespace {

namespace fs = std::filesystem;

class ProgramComposition : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home.path() / "share");
        auto setup = run_setup_hook(state);
        ASSERT_TRUE(setup) << setup.error();
    }
    void TearDown() override { background_work().stop_all(); }

    qm::testing::TempDir home;
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", (home.path() / "share").string()};
    commands::ManagedState state;
};

TEST_F(ProgramComposition, TheMaterialPipelineLooksAtPicturesThroughTheVisionPort) {
    auto* observer = state.get<materials::VisionObserver>();
    ASSERT_NE(observer, nullptr);
    EXPECT_NE(dynamic_cast<vision_connector::AppRecognitionPort*>(observer), nullptr);
    auto* annotation = state.get<materials::MaterialRecognitionPort>();
    ASSERT_NE(annotation, nullptr);
    auto* transcription = state.get<recognition::MaterialRecognitionPort>();
    ASSERT_NE(transcription, nullptr);

    auto* database = state.get<db::V5Database>();
    auto* paths = state.get<base::V5Paths>();
    ASSERT_NE(database, nullptr);
    ASSERT_NE(paths, nullptr);
    // Recomposing refills the process's one pipeline, so the worker that
    // setup started on it is stopped first.
    background_work().stop_all();
    auto services = material_recognition_services(state, *database, *paths);
    ASSERT_NE(services, nullptr);
    ASSERT_NE(services->manager, nullptr);
    EXPECT_EQ(services->manager->vision_pages, &extraction::material_vision_pages());
    EXPECT_EQ(services->manager->recognition.get(), annotation);
    EXPECT_EQ(services->vision.get(), transcription);
    EXPECT_NE(services->manager->extraction, nullptr);
    EXPECT_NE(services->manager->artifacts, nullptr);
    EXPECT_NE(services->manager->links, nullptr);
}

TEST_F(ProgramComposition, AKnowledgeBaseChangeHintsTheSemanticCompanion) {
    qm::testing::FakeLawSemantic companion;
    auto* paths = state.get<base::V5Paths>();
    ASSERT_NE(paths, nullptr);
    {
        // Under the settings write lock, as every writer of the program: the
        // knowledge base's start-up thread may be writing its default root.
        auto guard = settings::lock_settings_write();
        ASSERT_TRUE(guard.has_value());
        auto doc = settings::load_v5_settings(*paths, paths->variant);
        ASSERT_TRUE(doc.has_value());
        settings::ensure_migrated(*doc).knowledge.law_semantic_addr = "127.0.0.1:" + std::to_string(companion.port());
        ASSERT_TRUE(settings::update_v5_settings(*paths, paths->variant, *doc).has_value());
    }
    local_kb::notify_kb_changed();
    for (int i = 0; i < 3000 && companion.hits("/kb/refresh") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto refresh = companion.last("/kb/refresh");
    ASSERT_TRUE(refresh.has_value());
    EXPECT_EQ(refresh->notify_header, "notify");
}

TEST_F(ProgramComposition, RunControlsAndWorkbenchTurnsReachTheirServices) {
    auto* controls = state.get<run_control::RunControlServices>();
    ASSERT_NE(controls, nullptr);
    EXPECT_NE(controls->port, nullptr);
    EXPECT_NE(controls->task_runs, nullptr);
    // An accepted resume wakes the analysis worker.
    EXPECT_TRUE(static_cast<bool>(controls->wake_analysis_worker));

    // Both message roads run the run contract of their turn.
    auto* dispatchers = state.get<workbench_messages::TurnDispatchers>();
    ASSERT_NE(dispatchers, nullptr);
    EXPECT_TRUE(static_cast<bool>(dispatchers->send));
    EXPECT_TRUE(static_cast<bool>(dispatchers->answer));
    auto* turns = state.get<run_contract::AssemblyContext>();
    ASSERT_NE(turns, nullptr);
    EXPECT_NE(turns->hub, nullptr);
    EXPECT_NE(turns->host, nullptr);
    EXPECT_TRUE(static_cast<bool>(turns->build_run));
    // The turn reads the settings document of the program's own data home.
    EXPECT_FALSE(static_cast<bool>(turns->settings_document));
    EXPECT_EQ(turns->paths.settings_path, state.get<base::V5Paths>()->settings_path);
    EXPECT_EQ(turns->application, &state);
    // The direct route's chat leases its key from the program's broker.
    EXPECT_EQ(turns->broker.get(), state.get<credentials::CredentialBroker>());

    // An agent's re-recognition request starts a round where it can.
    auto* reocr = state.get<material_actions::ReocrRoundStarter>();
    ASSERT_NE(reocr, nullptr);
    EXPECT_TRUE(static_cast<bool>(reocr->start));
}

TEST_F(ProgramComposition, EveryProductionRunIsEquippedWithTraceDelegationAndHooks) {
    // What the launcher prepares becomes a run that writes the runtime trace.
    agent_runtime::PiRunLaunch launch;
    auto run = agent_host::pi_run_request_of(launch);
    EXPECT_NE(dynamic_cast<agent_host::RuntimeTraceAdapter*>(run.trace.get()), nullptr);
    EXPECT_NE(run.starter, nullptr);

    // Delegation through the store and the four chat hooks, with the
    // monthly legal-data limit of the settings in force.
    auto* database = state.get<db::V5Database>();
    ASSERT_NE(database, nullptr);
    settings::Settings s;
    s.yuandian_monthly_credit_limit = 1234;
    auto host = agent_host::equip_run_host(run, nullptr, std::make_shared<const db::V5Database>(*database), s);
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(run.delegation_manifest.has_value());
    EXPECT_EQ(run.delegation_manifest->max_depth, agent_host::kRunDelegationManifest.max_depth);
    EXPECT_EQ(run.delegation_manifest->max_spawns, agent_host::kRunDelegationManifest.max_spawns);
    EXPECT_NE(dynamic_cast<agent_host::StoreDelegationAuthority*>(run.delegation.get()), nullptr);
    EXPECT_EQ(run.hooks.size(), 4u);
    EXPECT_EQ(host->hook_context.yuandian_monthly_credit_limit, std::optional<std::uint32_t>(1234));
}

TEST_F(ProgramComposition, TheAttachmentCommandsFindWhatTheyReadInTheProgramsState) {
    // Past the state lookups, the intake reaches its workspace check.
    commands::CommandTable table;
    register_all_commands(table);
    core::Json args = {{"workspaceId", "00000000-0000-4000-8000-000000000000"},
                       {"pathsToAdd", core::Json::array()},
                       {"folderId", nullptr}};
    auto answer = commands::call_command(
        table, state, commands::CommandRequest{"workbench_add_attachments_v5", commands::CommandPayload::json(args), {}});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error()->text(), "工作区不存在、已归档或不允许挂工作区材料");
}

}  // namespace
}  // namespace qm::app
