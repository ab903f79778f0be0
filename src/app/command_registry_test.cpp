#include "app/command_registry.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "commands/command_catalogue.h"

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
