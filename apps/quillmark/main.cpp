// The desktop program: process mode, first log line, the command table, then
// the desktop application around the main window (its setup stage runs the
// setup hook when the main loop starts).
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/app/command_registry.h"
#include "app/app/desktop_setup.h"
#include "app/app/mcp_wiring.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/version.h"
#include "foundation/commands/command_table.h"
#include "channels/mcp_server/mcp_server.h"
#include "app/window/window.h"
#include "app/window/window_rules.h"

namespace {

bool first_argument_is(int argc, char** argv, const char* flag) {
    return argc > 1 && std::strcmp(argv[1], flag) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The two command-line modes are chosen before anything of the desktop
    // program exists.
    if (first_argument_is(argc, argv, "--mcp") || first_argument_is(argc, argv, "--mcp-call")) {
        // The running program owns its log's rotation; these modes only add lines.
        qm::base::leave_diagnostic_log_rotation_to_the_program();
        const int code = first_argument_is(argc, argv, "--mcp")
                             ? qm::mcp_server::run_mcp_server_mode(qm::app::mcp_runtime_services())
                             : qm::mcp_server::run_mcp_call_mode(std::vector<std::string>(argv + 2, argv + argc),
                                                                 qm::app::mcp_runtime_services());
        // A reader still blocked on standard input ends with the process.
        qm::base::flush_diagnostic_log();
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(code);
    }

    qm::base::mark_process_start_instant();
    qm::base::install_panic_record();
    qm::base::append_diagnostic_log_line(fmt::format("[startup] QuillMark v{} 启动", qm::base::kQuillMarkVersion));
    // The setup lines go straight to the file; let the queued first line land first.
    qm::base::flush_diagnostic_log();

    static qm::commands::CommandTable table;
    static qm::commands::ManagedState state;
    qm::app::register_all_commands(table);

    qm::window::DesktopOptions options;
    options.table = &table;
    options.state = &state;
    options.loopback_ipc = qm::window::has_flag(argc, argv, "--loopback-ipc");
    qm::app::configure_desktop_application(options);
    const int status = qm::window::run_desktop_application(argc, argv, options);

    // Process-wide state is never torn down: flush the log and leave.
    qm::base::flush_diagnostic_log();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}
