/*
 * Tells whether each MCP case-data switch is on by reading the settings file anew at every call,
 * with nothing cached. A missing path, unreadable file, invalid JSON or absent key counts as off.
 */
#include "models/connectors/mcp_switches.h"

#include <fstream>
#include <sstream>

#include "foundation/core/json.h"
#include "foundation/settings/settings_store.h"

namespace qm::connectors {

bool read_settings_flag(std::string_view file_text, std::string_view key) {
    auto parsed = core::parse_json(file_text);
    if (!parsed || !parsed->is_object()) return false;
    auto it = parsed->find(key);
    // The type test comes before get<bool>, so 1 or "true" also reads as off; only a JSON true
    // turns a switch on.
    return it != parsed->end() && it->is_boolean() && it->get<bool>();
}

bool read_settings_file_flag(const std::filesystem::path& path, std::string_view key) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return false;
    return read_settings_flag(text.str(), key);
}

namespace {

bool flag(std::string_view key) {
    auto path = settings::settings_file_path();
    if (!path) return false;
    return read_settings_file_flag(*path, key);
}

}  // namespace

bool mcp_case_data_enabled() { return flag("mcp_case_data_enabled"); }
bool mcp_case_data_write_enabled() { return flag("mcp_case_data_write_enabled"); }

}  // namespace qm::connectors
