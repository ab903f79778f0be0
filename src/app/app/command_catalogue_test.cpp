/*
 * Guards the command catalogue, the fixed list of command names with their mode and owner. The
 * first two tests look at the list alone: its totals, the form of its names and exact lookup. The
 * last one registers the shell, settings and database commands in a real table and compares the
 * two, so a command added on one side only, or with another mode, shows up here.
 */
#include "foundation/commands/command_catalogue.h"

#include <gtest/gtest.h>

#include <set>

#include "foundation/db/commands.h"
#include "foundation/settings/commands.h"
#include "app/shell/shell_commands.h"

namespace qm::app {

using commands::CatalogueEntry;
using commands::command_catalogue;
using commands::find_catalogue_entry;
using commands::CatalogueCheck;
using commands::check_against_catalogue;

using commands::SyncCommandQueue;
using commands::CommandMode;
using commands::CommandTable;
using db::register_db_commands;
using settings::register_settings_commands;
using shell::register_shell_commands;
namespace {

// Accepts 8 to 43 characters, starting with a lowercase letter and going on with lowercase
// letters, digits or underscores. "open_url" has exactly 8 and just passes; "open-url" fails on
// the hyphen.
bool is_command_name(std::string_view name) {
    if (name.size() < 8 || name.size() > 43) return false;
    if (name.front() < 'a' || name.front() > 'z') return false;
    for (const char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

TEST(CommandCatalogue, HoldsEveryCommandOnceWithItsMode) {
    // The program's commands, and the few of our own pages (marked in the
    // list).
    const auto all = command_catalogue();
    // These totals are exact, so adding or removing a catalogue entry means updating the numbers
    // it touches in this test.
    ASSERT_EQ(all.size(), 807u);
    std::set<std::string_view> names;
    std::set<std::uint32_t> owners;
    std::size_t sync = 0;
    std::size_t v5 = 0;
    for (const auto& e : all) {
        // insert reports false for a name already in the set, which names the repeated entry
        // instead of only showing a wrong total.
        EXPECT_TRUE(names.insert(e.name).second) << "repeated: " << e.name;
        EXPECT_TRUE(is_command_name(e.name)) << e.name;
        owners.insert(e.owner);
        if (e.mode == CommandMode::Sync) ++sync;
        if (e.name.ends_with("_v5")) ++v5;
    }
    EXPECT_EQ(names.size(), 807u);
    EXPECT_EQ(sync, 72u);
    // Whatever is not Sync is counted here: 807 - 72 = 735.
    EXPECT_EQ(all.size() - sync, 735u);
    EXPECT_EQ(v5, 289u);
    EXPECT_EQ(owners.size(), 83u);
}

TEST(CommandCatalogue, FindsNamesExactly) {
    const CatalogueEntry* open_url = find_catalogue_entry("open_url");
    ASSERT_NE(open_url, nullptr);
    EXPECT_EQ(open_url->owner, 2u);
    EXPECT_EQ(open_url->mode, CommandMode::Sync);
    const CatalogueEntry* mcp = find_catalogue_entry("get_mcp_connect_info");
    ASSERT_NE(mcp, nullptr);
    EXPECT_EQ(mcp->owner, 76u);
    EXPECT_EQ(find_catalogue_entry("list_case_todos_v5")->mode, CommandMode::Async);
    // Each differs from "open_url" in one way: a capital, a trailing space, a hyphen, nothing at
    // all, or a missing last letter. No trimming, case folding or prefix match may find it.
    for (const char* other : {"Open_url", "open_url ", "open-url", "", "open_ur"}) {
        EXPECT_EQ(find_catalogue_entry(other), nullptr) << other;
    }
}

TEST(CommandCatalogue, TheRegisteredTableAgreesWithTheCatalogue) {
    // Declared before the table, which holds a pointer to it, so it is destroyed after the table.
    SyncCommandQueue queue("qm-test-ipc");
    CommandTable table(&queue);
    register_shell_commands(table);
    register_settings_commands(table);
    register_db_commands(table);

    // front() is evaluated only when the expectation fails, so it is never called on an empty
    // list.
    EXPECT_TRUE(table.conflicts().empty()) << table.conflicts().front();
    const CatalogueCheck check = check_against_catalogue(table);
    EXPECT_TRUE(check.not_in_catalogue.empty()) << check.not_in_catalogue.front();
    EXPECT_TRUE(check.wrong_mode.empty()) << check.wrong_mode.front();
    for (const char* name : {"get_settings", "save_settings", "remove_custom_llm_profile", "migrate_local_kb",
                             "list_agent_model_options", "save_contract_draft", "get_yuandian_credits_overview"}) {
        EXPECT_NE(table.find(name), nullptr) << name;
    }
    // Each catalogue entry is either registered or reported as not registered. With 807 entries, a
    // table of 100 commands must leave 707; the sum relies on the table holding no name outside
    // the catalogue, as checked above.
    EXPECT_EQ(check.not_registered.size() + table.size(), command_catalogue().size());
}

}  // namespace
}  // namespace qm::app
