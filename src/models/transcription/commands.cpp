/*
 * Registers three synchronous handlers that work on the hotword folder named by the shared paths
 * state. The path and open handlers first make sure the library is ready, then answer with the
 * folder or show it; the reset handler goes straight to the reset. A failure is written to the
 * diagnostic log and answered with a sentence for the user.
 */
#include "models/transcription/transcription_commands.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/paths.h"
#include "foundation/core/error.h"
#include "foundation/settings/hotword_library.h"

namespace qm::transcription {

using core::Json;

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandTable;

namespace {

// Shared by the path and open commands, so the same fault gives the same sentence in both.
std::string prepare_failure(const core::IoError& error) {
    return fmt::format("无法准备热词库，请检查本机数据目录权限。（{}）", base::describe_io_error_for_log(error));
}

}  // namespace

void register_transcription_commands(CommandTable& table, ShowFolderFn show_folder) {
    table.add_sync("transcription_hotword_library_path", [](CommandCall& call) -> CommandAnswer {
        base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
        // Runs before the answer, so the caller does not get a path whose library could not be
        // prepared.
        if (auto ready = settings::ensure_hotword_library(*paths); !ready) {
            base::append_diagnostic_log_line(fmt::format("[asr-hotwords] library_path failed kind={}",
                                                         base::describe_io_error_for_log(ready.error())));
            return CommandAnswer::failure(prepare_failure(ready.error()));
        }
        return CommandAnswer(Json(paths->hotwords_dir.string()));
    });
    // The handler captures this pointer by value, which keeps the callable alive after
    // registration returns and lets copies of the handler share it.
    auto show = std::make_shared<ShowFolderFn>(std::move(show_folder));
    table.add_sync("open_transcription_hotword_library", [show](CommandCall& call) -> CommandAnswer {
        base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
        if (auto ready = settings::ensure_hotword_library(*paths); !ready) {
            base::append_diagnostic_log_line(fmt::format("[asr-hotwords] open_library seed failed kind={}",
                                                         base::describe_io_error_for_log(ready.error())));
            return CommandAnswer::failure(prepare_failure(ready.error()));
        }
        // Logged before the attempt, so a failed open leaves this line followed by the failure
        // line.
        base::append_diagnostic_log_line("[asr-hotwords] open_library");
        // Calling an empty std::function throws, so a missing callback is turned into an ordinary
        // error and takes the same branch as a failed open.
        auto opened = *show ? (*show)(paths->hotwords_dir)
                            : std::expected<void, std::string>(std::unexpected(std::string("没有可用的文件管理器")));
        if (!opened) {
            // The detailed text goes to the log only; the user gets a fixed sentence.
            base::append_diagnostic_log_line(fmt::format("[asr-hotwords] open_library failed: {}", opened.error()));
            return CommandAnswer::failure("无法打开热词库文件夹。");
        }
        return CommandAnswer::null();
    });
    table.add_sync("reset_transcription_hotword_library", [](CommandCall& call) -> CommandAnswer {
        base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
        if (auto reset = settings::reset_hotword_library(*paths); !reset) {
            // Computed once so that the log line and the answer name the same kind.
            const std::string kind = base::describe_io_error_for_log(reset.error());
            base::append_diagnostic_log_line(fmt::format("[asr-hotwords] reset_library failed kind={}", kind));
            return CommandAnswer::failure(fmt::format("无法重置热词库，请检查本机数据目录权限。（{}）", kind));
        }
        base::append_diagnostic_log_line("[asr-hotwords] reset_library");
        return CommandAnswer::null();
    });
}

}  // namespace qm::transcription
