// A knowledge base of the test's own: a folder under the test's home,
// configured in the v5 settings of the test's data home, and the module's
// commands called through the command table.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/base/paths.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/json.h"
#include "fs_test_support.h"
#include "law/local_kb/commands.h"
#include "foundation/settings/settings_store.h"
#include "foundation/settings/v5_settings.h"

namespace qm::local_kb::testing {

inline std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline base::V5Paths test_paths() {
    auto root = base::resolve_app_data_root(base::AppVariant::Stable);
    EXPECT_TRUE(root.has_value());
    const auto paths = base::build_v5_paths(*root, base::AppVariant::Stable);
    EXPECT_TRUE(base::ensure_v5_directories(paths).has_value());
    return paths;
}

// Writes local_kb_root (as typed) into the v5 document, creating it.
inline base::V5Paths configure_kb_root(const std::optional<std::string>& root_text) {
    const auto paths = test_paths();
    auto doc = settings::load_or_create_v5_settings(paths, base::AppVariant::Stable);
    EXPECT_TRUE(doc.has_value());
    settings::ensure_migrated(*doc).knowledge.local_kb_root = root_text;
    EXPECT_TRUE(settings::update_v5_settings(paths, base::AppVariant::Stable, *doc).has_value());
    return paths;
}

class KbCommands {
public:
    KbCommands() { register_local_kb_commands(table_); }
    commands::CommandAnswer call(std::string name, core::Json args = core::Json::object()) {
        return commands::call_command(table_, state_,
                                      commands::CommandRequest{std::move(name), commands::CommandPayload::json(std::move(args)), {}});
    }
    // The error text of a refused call, or "<ok>".
    std::string code(std::string name, core::Json args = core::Json::object()) {
        const auto a = call(std::move(name), std::move(args));
        return a.error() ? a.error()->text() : std::string("<ok>");
    }

private:
    commands::CommandTable table_;
    commands::ManagedState state_;
};

}  // namespace qm::local_kb::testing
