#include "shell/shell_commands.h"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/diagnostic_log.h"
#include "base/variant.h"
#include "core/fs.h"
#include "core/utf8.h"
#include "settings/settings_commands.h"

namespace qm::shell {

namespace {

constexpr std::uint64_t kMaxDroppedFileBytes = 20'971'520;

bool accepted_dropped_extension(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    if (ext.empty()) return false;
    ext.erase(0, 1);
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const char* ok : {"docx", "xlsx", "xls", "csv", "pdf", "png", "jpg", "jpeg", "webp", "bmp"}) {
        if (ext == ok) return true;
    }
    return false;
}

}  // namespace

std::expected<std::string, core::TextError> read_dropped_file(std::string_view path_text) {
    const std::filesystem::path path(path_text);
    std::string name = path.filename().string();
    if (name.empty() || !core::is_valid_utf8(name)) name = "文件";
    const auto fail = [](std::string text) { return std::unexpected(core::TextError{std::move(text)}); };

    if (!path.is_absolute() || !accepted_dropped_extension(path)) {
        return fail("不支持拖入「" + name + "」：只接受 .docx / .xlsx / .xls / .csv / .pdf / 图片");
    }
    const auto unreadable = [&](const core::IoError& e) {
        return fail("无法读取拖入文件：" + name + "（" + base::describe_io_error_for_log(e) + "）");
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return unreadable(core::IoError::last_os_error());
    if (!S_ISREG(st.st_mode)) return fail("「" + name + "」不是文件");
    if (static_cast<std::uint64_t>(st.st_size) > kMaxDroppedFileBytes) return fail("「" + name + "」超过 20MB 上限");
    auto bytes = core::read_file(path);
    if (!bytes) return unreadable(bytes.error());
    // The file may have grown between the two looks; the limit still holds.
    if (bytes->size() > kMaxDroppedFileBytes) return fail("「" + name + "」超过 20MB 上限");
    return std::move(*bytes);
}

void register_shell_commands(CommandTable& table) {
    table.add_sync("report_ui_stage", [](CommandCall& call) -> CommandAnswer {
        const std::string stage = QM_TRY(call.arg<std::string>("stage"));
        return CommandAnswer(settings::report_ui_stage_command(stage));
    });
    // The payload is not read, so any payload (even bytes) answers null.
    table.add_sync("report_ui_first_paint", [](CommandCall&) -> CommandAnswer {
        base::write_diagnostic_log_line_direct(
            fmt::format("[startup] ui_first_paint elapsed_ms={}", base::elapsed_ms_since_process_start()));
        return CommandAnswer::null();
    });
    table.add_sync("get_app_variant_info", [](CommandCall&) -> CommandAnswer {
        const base::AppVariant variant = QM_TRY(base::current_app_variant());
        Json record = Json::object();
        record["variant"] = std::string(base::app_variant_name(variant));
        record["productName"] = std::string(base::app_variant_product_name(variant));
        record["webviewNamespace"] = std::string(base::app_variant_webview_namespace(variant));
        return record;
    });
    table.add_sync("word_batch_read_dropped_file", [](CommandCall& call) -> CommandAnswer {
        const std::string path = QM_TRY(call.arg<std::string>("path"));
        return CommandAnswer::bytes(QM_TRY(read_dropped_file(path)));
    });
}

}  // namespace qm::shell
