#include "app/app/command_registry.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "foundation/commands/command_catalogue.h"

namespace qm::app {
namespace {

// Every module's registration together: no command is registered twice
// (two modules claiming one name would leave one of them dead), and every
// registered name is a catalogue command with the catalogue's mode.
TEST(CommandRegistry, EveryModuleTogetherAgreesWithTheCatalogue) {
    commands::SyncCommandQueue queue("qm-test-ipc");
    commands::CommandTable table(&queue);
    register_all_commands(table);
    EXPECT_TRUE(table.conflicts().empty()) << table.conflicts().front();
    const commands::CatalogueCheck check = commands::check_against_catalogue(table);
    for (const auto& name : check.not_in_catalogue) {
        // The desktop's own routes are not front-end commands of the catalogue.
        EXPECT_TRUE(name.starts_with("plugin:")) << name;
    }
    EXPECT_TRUE(check.wrong_mode.empty()) << check.wrong_mode.front();
    for (const char* name : {"report_frontend_error", "open_runtime_log_directory", "plugin:dialog|save",
                             "render_legal_relation_v5", "render_trial_confrontation_v5",
                             "export_trial_confrontation_xlsx_v5"}) {
        EXPECT_NE(table.find(name), nullptr) << name;
    }
    // How far the program is: reported, not a failure.
    const std::size_t known = table.size() - check.not_in_catalogue.size();
    EXPECT_EQ(known + check.not_registered.size(), commands::command_catalogue().size());
    std::printf("[catalogue] %zu of %zu commands registered\n", known, commands::command_catalogue().size());
}

}  // namespace
}  // namespace qm::app

#include <filesystem>

#include "foundation/commands/path_grants.h"
#include "foundation/db/business_db_test_support.h"
#include "fs_test_support.h"

namespace qm::app {
namespace {

// The composition gives both exports their learned templates: a "custom:"
// id reaches the template store (which judges the id) instead of being
// refused as a route the program lacks.
TEST(CommandRegistry, ExportsReachTheLearnedTemplates) {
    qm::testing::TempDir dir;
    auto opened = db::testing::copy_business_database(db::testing::fresh_layout(dir));
    ASSERT_TRUE(opened) << opened.error().text();
    auto database = std::make_shared<db::V5Database>(std::move(*opened));
    if (db::testing::scalar_int_on(*database, "SELECT count(*) FROM data_spaces") == 0)
        db::testing::exec_on(*database, "INSERT INTO data_spaces (id, kind, created_at) VALUES "
                                        "('space-1', 'personal', '2026-01-01T00:00:00+00:00')");
    commands::SyncCommandQueue queue("qm-test-ipc");
    commands::CommandTable table(&queue);
    register_all_commands(table);
    commands::ManagedState state;
    state.manage(database);
    const std::filesystem::path out = dir / "a.docx";
    commands::path_grants().grant_save(out.string());
    auto answer = commands::call_command(
        table, state,
        commands::CommandRequest{"export_workbench_document",
                                 commands::CommandPayload::json(core::Json{{"markdown", "正文"},
                                                                           {"title", "题"},
                                                                           {"templateId", "custom:a:b"},
                                                                           {"outputPath", out.string()},
                                                                           {"format", "docx"}}),
                                 {}});
    ASSERT_TRUE(answer.error());
    EXPECT_EQ(answer.error()->text(), "自定义导出模板标识无效");
    EXPECT_FALSE(std::filesystem::exists(out));
    commands::path_grants().consume_write(out.string());
}

}  // namespace
}  // namespace qm::app
