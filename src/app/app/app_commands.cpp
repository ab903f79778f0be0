/*
 * Answers two page commands about the diagnostic log by wrapping each free function in a
 * synchronous handler. Both functions find the folder through base::diagnostic_log_dir(), and the
 * handlers turn their results into a path string, a null answer or an error.
 */
#include "app/app/app_commands.h"

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/owner_only.h"
#include "foundation/desktop/opener.h"

namespace qm::app {

std::optional<std::filesystem::path> report_frontend_error(std::string_view message) {
    // Written before the folder is looked up, so the message gets out even when the lookup fails
    // and no path can be answered.
    base::write_diagnostic_log_line_direct("[frontend] " + std::string(message));
    auto dir = base::diagnostic_log_dir();
    if (!dir) return std::nullopt;
    return *dir / std::string(base::kDiagnosticLogFileName);
}

std::expected<void, std::string> open_runtime_log_directory(const FolderOpener& open) {
    auto dir = base::diagnostic_log_dir();
    if (!dir) return std::unexpected(dir.error());
    // The log folder is private to the user like the log itself.
    (void)base::ensure_owner_only_directory(*dir);
    return open(*dir);
}

void register_app_commands(commands::CommandTable& table) {
    table.add_sync("report_frontend_error", [](commands::CommandCall& call) -> commands::CommandAnswer {
        const std::string message = QM_TRY(call.arg<std::string>("message"));
        auto path = report_frontend_error(message);
        if (!path) return commands::CommandAnswer::null();
        return commands::CommandAnswer(core::Json(path->string()));
    });
    table.add_sync("open_runtime_log_directory", [](commands::CommandCall&) -> commands::CommandAnswer {
        // The desktop opener is passed in here, so the function itself can run with any opener.
        QM_TRY(open_runtime_log_directory([](const std::filesystem::path& p) { return desktop::open_path(p); }));
        return commands::CommandAnswer::null();
    });
}

}  // namespace qm::app
