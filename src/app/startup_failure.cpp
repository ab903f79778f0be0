#include "app/startup_failure.h"

#include <fmt/format.h>

#include <string>

#include "base/diagnostic_log.h"
#include "desktop/dialogs.h"

namespace qm::app {

void show_startup_failure_dialog(std::string_view error_text) {
    base::write_diagnostic_log_line_direct(fmt::format("[fatal] 启动失败: {}", error_text));
    base::write_crash_log(fmt::format("启动失败: {}", error_text));
    desktop::show_message_box(desktop::MessageLevel::Error, "卷宗台 · 启动失败",
                              fmt::format("卷宗台没能启动,已经退出。\n\n错误原文:\n{}\n", error_text),
                              desktop::MessageButtons::OkCancel);
}

}  // namespace qm::app
