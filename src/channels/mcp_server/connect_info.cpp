// What the settings page shows for connecting an agent: the server name, the
// program's path and a ready-made registration command.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/base/variant.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/utf8.h"
#include "channels/mcp_server/mcp_server.h"

namespace qm::mcp_server {

using core::Json;

// Strips the Windows verbatim prefix, so `\\?\C:\a` is shown as `C:\a`. The UNC form keeps its
// prefix, because cutting four characters from `\\?\UNC\host\share` would leave `UNC\host\share`,
// which is no longer a path.
std::string display_path(const std::filesystem::path& path) {
    std::string text = core::to_valid_utf8_lossy(path.native());
    constexpr std::string_view kVerbatim = "\\\\?\\";
    constexpr std::string_view kVerbatimUnc = "\\\\?\\UNC\\";
    if (text.starts_with(kVerbatim) && !text.starts_with(kVerbatimUnc)) text.erase(0, kVerbatim.size());
    return text;
}

// An empty optional compares unequal to Dev, so an unknown variant gets the plain name.
std::string mcp_server_name(std::optional<base::AppVariant> variant) {
    return variant == base::AppVariant::Dev ? "quillmark-dev" : "quillmark";
}

std::string mcp_connect_command(std::string_view server_name, std::string_view path) {
    std::string quoted;
    // Inside double quotes a shell still acts on these four characters, so one of them is enough
    // to switch to single quotes. `/a$b'c` becomes `'/a$b'\''c'`, while `/it's` stays in double
    // quotes.
    if (path.find_first_of("\"$`\\") == std::string_view::npos) {
        quoted = "\"" + std::string(path) + "\"";
    } else {
        // Single quotes keep every character as it is; a quote itself is
        // closed, escaped and reopened.
        quoted = "'";
        for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        quoted += "'";
    }
    // The bare `--` ends the options of the registering command, so `--mcp` reaches the program.
    // The server name goes in unquoted and must stay free of spaces.
    return "claude mcp add " + std::string(server_name) + " -- " + quoted + " --mcp";
}

std::expected<McpConnectInfo, std::string> get_mcp_connect_info() {
    std::error_code ec;
    // The kernel's link to the running binary does not depend on argv[0] or the working directory.
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("无法确定程序所在位置：" + ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    auto variant = base::current_app_variant();
    McpConnectInfo info;
    info.server_name = mcp_server_name(variant ? std::optional(*variant) : std::nullopt);
    info.executable_path = display_path(exe);
    info.command = mcp_connect_command(info.server_name, info.executable_path);
    return info;
}

void register_mcp_server_commands(commands::CommandTable& table) {
    table.add_sync("get_mcp_connect_info", [](commands::CommandCall&) -> commands::CommandAnswer {
        auto info = get_mcp_connect_info();
        if (!info) return commands::CommandAnswer::failure(info.error());
        Json out = Json::object();
        out["serverName"] = info->server_name;
        out["executablePath"] = info->executable_path;
        out["command"] = info->command;
        return commands::CommandAnswer(std::move(out));
    });
}

}  // namespace qm::mcp_server
