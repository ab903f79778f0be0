#include "app/app/setup_hook.h"

#include <gtest/gtest.h>

#include "foundation/commands/event_hub.h"

#include <algorithm>
#include <chrono>

#include "foundation/base/diagnostic_log.h"

#include "app/app/background_work.h"
#include "foundation/base/paths.h"
#include "models/connector_calls/ledger.h"
#include "foundation/core/ids.h"
#include "models/connectors/registry.h"
#include "models/connectors/workspace_connector.h"
#include "foundation/credentials/credential_broker.h"
#include "tools/cross_review/adversarial_review.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "fs_test_support.h"
#include "tools/kb_curate/legal_data_binding.h"
#include "law/local_kb/kb_trash.h"
#include "case/material_access/material_access.h"
#include "assembly/run_contract/assembly.h"
#include "workspace/workbench/results_folder.h"
#include "workspace/workbench/surface_registry.h"

namespace qm::app {
namespace {

namespace fs = std::filesystem;

// Each test gets its own data home, so each is a first start.
class SetupHookTest : public ::testing::Test {
protected:
    testing::TempDir dir_;
    testing::ScopedEnv data_home_{"XDG_DATA_HOME", (dir_ / "share").string()};
    fs::path root() const { return dir_ / "share" / "QuillMark 5" / "data"; }
};

TEST_F(SetupHookTest, AFirstStartManagesTheLayoutTheBrokerAndTheDatabaseWithItsHostScope) {
    fs::create_directories(dir_ / "share");
    commands::ManagedState state;
    auto setup = run_setup_hook(state);
    ASSERT_TRUE(setup) << setup.error();

    auto* paths = state.get<base::V5Paths>();
    ASSERT_NE(paths, nullptr);
    EXPECT_EQ(paths->app_root, root());
    EXPECT_NE(state.get<credentials::CredentialBroker>(), nullptr);
    // Commands and host tools tell the pages of their changes through the program's hub.
    EXPECT_EQ(state.get<commands::EventHub>(), &commands::event_hub());
    // Every built-in connector manifest was admitted.
    auto* registration = state.get<connectors::ConnectorRegistration>();
    ASSERT_NE(registration, nullptr);
    ASSERT_TRUE(registration->registry);
    EXPECT_TRUE(connectors::find_connector(*registration->registry, connectors::kWorkspaceConnectorId));
    // The results folder reaches the file manager through the composed port.
    auto* results_desktop = state.get<workbench::ResultsFolderDesktop>();
    ASSERT_NE(results_desktop, nullptr);
    EXPECT_TRUE(results_desktop->open_folder && results_desktop->reveal_file);
    auto* kb_files = state.get<local_kb::KbFileManager>();
    ASSERT_NE(kb_files, nullptr);
    EXPECT_TRUE(kb_files->show_file && kb_files->open_folder);
    // Material access asks the workbench's own surface registry.
    auto* surfaces = state.get<material_access::WorkbenchSurfaceCheck>();
    ASSERT_NE(surfaces, nullptr);
    EXPECT_EQ(surfaces->authorize("setup-hook-probe", "ds", "ws").error(), "workbench_surface_scope_rejected");
    workbench::WorkbenchSurfaceEpoch epoch;
    epoch.data_space_id = "ds";
    epoch.workspace_id = "ws";
    epoch.principal_id = "p";
    workbench::WorkbenchSurfaceRegistry::shared().insert("setup-hook-probe", epoch);
    EXPECT_EQ(surfaces->authorize("setup-hook-probe", "ds", "ws").value_or(""), "p");
    workbench::WorkbenchSurfaceRegistry::shared().remove("setup-hook-probe");
    // The case assistant's adversarial review has the runner of its second model.
    EXPECT_NE(state.shared<cross_review::AdversarialReviewRunner>(), nullptr);
    auto* database = state.get<db::V5Database>();
    ASSERT_NE(database, nullptr);
    // The connector ledger writes to the same database: a call of a run it
    // does not hold is refused.
    auto* ledger = state.get<connector_calls::TrustedHost>();
    ASSERT_NE(ledger, nullptr);
    connector_calls::ConnectorAuditEvent call;
    call.projection.invocation_id = core::new_uuid_v4();
    call.projection.run_id = "no-such-run";
    call.projection.scope = connector_calls::StandaloneScope{};
    EXPECT_EQ(ledger->authorize_invocation(call), connector_calls::AuthorizeDecision::denied);
    auto space = db::resolve_host_data_space(database->pool());
    ASSERT_TRUE(space) << space.error();
    auto principal = db::resolve_host_principal(database->pool(), *space);
    ASSERT_TRUE(principal) << principal.error();

    // The knowledge base's law look-ups take the legal-data road, each
    // binding under an independent run of its own in the host's space.
    auto* kb_road = state.get<kb_curate::KbLegalDataRoad>();
    ASSERT_NE(kb_road, nullptr);
    ASSERT_TRUE(kb_road->runs && kb_road->gateway);
    auto run = kb_road->runs->open_run_identity("kb-curate", "kb-curate:" + core::new_uuid_v4());
    ASSERT_TRUE(run) << run.error();
    kb_road->runs->close_run(*run);
    {
        auto conn = database->acquire();
        ASSERT_TRUE(conn);
        auto st = (*conn)->query("SELECT state FROM agent_runs WHERE id = ?", run->run_id);
        ASSERT_TRUE(st && st->step().value_or(false));
        EXPECT_EQ(st->column_text(0), "completed");
    }

    // The next start finds the same host scope.
    commands::ManagedState again;
    ASSERT_TRUE(run_setup_hook(again));
    auto* second = again.get<db::V5Database>();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(db::resolve_host_data_space(second->pool()).value_or(""), *space);
    EXPECT_EQ(db::resolve_host_principal(second->pool(), *space).value_or(""), *principal);
}

TEST_F(SetupHookTest, ARefusalNamesItsStepManagesNoDatabaseAndStopsStartedWork) {
    struct Case {
        const char* name;
        fs::path plant;       // a plain file put where the layout needs a folder
        const char* refusal;  // the refusal's start
    };
    const Case cases[] = {
        {"directories", root() / "v5" / "runtime", "准备 v5 数据目录失败: v5 路径不是目录："},
        {"broker", root() / "v5" / "credentials" / "credential-store.sqlite" / "x",
         "初始化 v5 Credential Broker 失败: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(dir_ / "share", ec);
        // The second case needs a folder where the store's file belongs.
        testing::write_file(c.plant, "");
        bool stopped = false;
        background_work().started("probe", [&] { stopped = true; });
        commands::ManagedState state;
        auto setup = run_setup_hook(state);
        ASSERT_FALSE(setup);
        EXPECT_TRUE(setup.error().starts_with(c.refusal)) << setup.error();
        EXPECT_EQ(state.get<db::V5Database>(), nullptr);
        EXPECT_EQ(state.get<credentials::CredentialBroker>(), nullptr);
        EXPECT_TRUE(stopped);
        EXPECT_TRUE(background_work().running().empty());
    }
}

// The built-in connectors' registration refused: the start stops with the
// gateway's text and the refusal's own detail, before any worker starts or
// the database becomes managed state.
TEST_F(SetupHookTest, ARefusedConnectorRegistrationRefusesTheStart) {
    fs::create_directories(dir_ / "share");
    commands::ManagedState state;
    SetupSeams seams;
    seams.register_builtin_connectors = []() -> std::expected<connectors::ConnectorRegistration, std::string> {
        return std::unexpected(std::string("connector_manifest_invalid: 工具 exa_search 重复登记"));
    };
    auto setup = run_setup_hook(state, seams);
    ASSERT_FALSE(setup);
    EXPECT_EQ(setup.error(),
              "接线元典 Connector production gateway 失败: builtin_connector_registration_failed: "
              "connector_manifest_invalid: 工具 exa_search 重复登记");
    EXPECT_EQ(state.get<connectors::ConnectorRegistration>(), nullptr);
    EXPECT_EQ(state.get<db::V5Database>(), nullptr);
    EXPECT_TRUE(background_work().running().empty());
}

// Without the legal-data road the runs would have no connector tools: the
// start stops with the gateway's text, and nothing the road feeds (the
// knowledge base's legal-data look-ups) becomes managed state.
TEST_F(SetupHookTest, AMissingLegalDataRoadRefusesTheStart) {
    fs::create_directories(dir_ / "share");
    commands::ManagedState state;
    SetupSeams seams;
    seams.adjust_assembly_context = [](run_contract::AssemblyContext& context) { context.road.reset(); };
    auto setup = run_setup_hook(state, seams);
    ASSERT_FALSE(setup);
    EXPECT_EQ(setup.error(), "接线元典 Connector production gateway 失败: builtin_connector_registration_failed");
    EXPECT_EQ(state.get<kb_curate::KbLegalDataRoad>(), nullptr);
    EXPECT_TRUE(background_work().running().empty());
}

// A legal-data transport that cannot be built refuses the start as the
// connector composition, with the road's own cause.
TEST_F(SetupHookTest, AnUnbuildableLegalDataTransportRefusesTheStartAsTheComposition) {
    fs::create_directories(dir_ / "share");
    commands::ManagedState state;
    SetupSeams seams;
    seams.adjust_assembly_context = [](run_contract::AssemblyContext& context) {
        context.road.reset();
        context.road_error = base::new_coded_error("yuandian_transport_initialization_failed",
                                                   "yuandian_transport_initialization_failed: invalid proxy URL");
    };
    auto setup = run_setup_hook(state, seams);
    ASSERT_FALSE(setup);
    EXPECT_EQ(setup.error(),
              "初始化元典 Connector production composition 失败: yuandian_transport_initialization_failed: invalid proxy URL");
    EXPECT_EQ(state.get<kb_curate::KbLegalDataRoad>(), nullptr);
    EXPECT_TRUE(background_work().running().empty());
}

// Left-over managed copies of contract reviews that cannot be cleared are
// logged with the start-up's own line, and the start goes on.
TEST_F(SetupHookTest, AContractReviewSweepThatFailsIsLoggedAndTheStartGoesOn) {
    fs::create_directories(dir_ / "share");
    const std::string id = "0f0e0d0c-0b0a-4908-8706-050403020100";
    {
        commands::ManagedState first;
        ASSERT_TRUE(run_setup_hook(first));
        auto* database = first.get<db::V5Database>();
        ASSERT_NE(database, nullptr);
        auto space = db::resolve_host_data_space(database->pool());
        ASSERT_TRUE(space) << space.error();
        auto conn = database->acquire();
        ASSERT_TRUE(conn);
        // The record's copy is gone, so the sweep puts a stale residue back
        // under the copy's name, where a folder now stands.
        ASSERT_TRUE((*conn)->execute(
            "INSERT INTO contract_review_records (id, data_space_id, contract_name, stance, strictness, reviewer_name, "
            "source_path, result_json, created_at, managed_copy_path) VALUES (?, ?, '合同', 'neutral', 'normal', '律师', "
            "'/nowhere/合同.docx', '{}', '2026-01-01T00:00:00+00:00', '/nowhere/合同.docx')",
            id, *space));
    }
    const fs::path folder = root() / "v5" / "contract-review-records" / id;
    testing::write_file(folder / "合同.docx" / "inside", "x");
    const fs::path residue = folder / ".quillmark-purge-1";
    testing::write_file(residue, "old");
    fs::last_write_time(residue, fs::file_time_type::clock::now() - std::chrono::hours(1));

    commands::ManagedState state;
    auto setup = run_setup_hook(state);
    ASSERT_TRUE(setup) << setup.error();
    const auto lines = base::recent_log_lines();
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
        return line.find("[startup] 合同审查受管副本残留清扫失败,下次再试: 1 个受管副本残留未能清理,下次再试") !=
               std::string::npos;
    }));
    EXPECT_TRUE(fs::exists(residue));
}

// A remote bridge the start-up could not settle: the start is refused with
// the kind of the failure (the database's and a domain's as "Internal"),
// before the database becomes managed state.
TEST_F(SetupHookTest, AnUnsettledRemoteBridgeRefusesTheStart) {
    using BK = feishu_bot::RemoteBridgeError::Kind;
    const struct {
        BK kind;
        const char* shown;
    } cases[] = {
        {BK::Database, "Internal"},
        {BK::Domain, "Internal"},
        {BK::RevisionConflict, "RevisionConflict"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        std::error_code ec;
        fs::remove_all(dir_ / "share", ec);
        fs::create_directories(dir_ / "share");
        commands::ManagedState state;
        SetupSeams seams;
        bool asked = false;
        seams.reconcile_remote_bridge = [&](const db::V5Database&) -> feishu_bot::BindingResult<void> {
            asked = true;
            return std::unexpected(feishu_bot::RemoteBridgeError{c.kind, "disk I/O error"});
        };
        auto setup = run_setup_hook(state, seams);
        ASSERT_FALSE(setup);
        EXPECT_TRUE(asked);
        EXPECT_EQ(setup.error(), std::string("收口飞书远程任务失败，拒绝以不确定远程状态启动: ") + c.shown);
        EXPECT_EQ(state.get<db::V5Database>(), nullptr);
        EXPECT_TRUE(background_work().running().empty());
    }
}

}  // namespace
}  // namespace qm::app
