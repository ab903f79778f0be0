/*
 * Registers the shell's small synchronous commands and reads the bytes of dropped files for one of
 * them. The other handlers mostly check an argument, if they take one, and pass the work to a
 * desktop, variant or credentials function, turning a failure into a CommandError. A dropped file
 * takes the longest way: an object argument is decoded to raw path bytes, the name and the grant
 * are checked, then the file on disk, and finally the descriptor that was opened. Nothing is kept
 * here between calls; grants come from path_grants() and the directory backend from the call's
 * managed state.
 */
#include "app/shell/shell_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/variant.h"
#include "foundation/base/version.h"
#include "foundation/core/encoding.h"
#include "foundation/core/sync.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/service_commands.h"
#include "foundation/desktop/opener.h"
#include "foundation/settings/settings_commands.h"
#include "foundation/commands/path_grants.h"

namespace qm::shell {

using core::Json;

using commands::CommandError;
using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandTable;
using commands::PathGrants;
using commands::path_grants;
using commands::read_not_granted_text;

namespace {

// 20 × 1024 × 1024, so the 20MB in the error texts means 20 MiB. A file of exactly this size is
// still accepted.
constexpr std::uint64_t kMaxDroppedFileBytes = 20'971'520;

// Looks at the last extension only, without its dot and with ASCII letters lowered by hand, so the
// locale plays no part: "a.DOCX" gives docx and passes, "a.pdf.txt" gives txt and fails. A file
// named just ".pdf" has no extension for std::filesystem and is refused.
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

// ---------------------------------------------------------------- dropped files

std::expected<std::string, core::TextError> read_dropped_file(std::string_view path_text, const PathGrants& grants) {
    const std::filesystem::path path(path_text);
    std::string name = path.filename().string();
    // The name is only used in error texts, so one that is not UTF-8 gives way to a generic word;
    // `path` keeps the original bytes for the disk calls.
    if (name.empty() || !core::is_valid_utf8(name)) name = "文件";
    const auto fail = [](std::string text) { return std::unexpected(core::TextError{std::move(text)}); };

    // Both checks work on the text alone and come before the grant, so a relative path or a .txt
    // file gets this answer whether or not it was granted.
    if (!path.is_absolute() || !accepted_dropped_extension(path)) {
        return fail("不支持拖入「" + name + "」：只接受 .docx / .xlsx / .xls / .csv / .pdf / 图片");
    }
    // Before anything looks at the disk, so a page cannot probe for files.
    if (!grants.may_read(path)) return fail(read_not_granted_text(name));
    const auto unreadable = [&](const core::IoError& e) {
        return fail("无法读取拖入文件：" + name + "（" + base::describe_io_error_for_log(e) + "）");
    };
    struct stat st {};
    // stat follows symbolic links, so type and size are those of the target. Looking first means
    // that something already known to be a FIFO or a device is not opened at all.
    if (::stat(path.c_str(), &st) != 0) return unreadable(core::IoError::last_os_error());
    if (!S_ISREG(st.st_mode)) return fail("「" + name + "」不是文件");
    if (static_cast<std::uint64_t>(st.st_size) > kMaxDroppedFileBytes) return fail("「" + name + "」超过 20MB 上限");

    // O_NONBLOCK keeps open from waiting for a writer should the path have become a FIFO since the
    // stat. O_CLOEXEC keeps the descriptor out of programs this process starts.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return unreadable(core::IoError::last_os_error());
    // The file may have been swapped or have grown since the look above:
    // check what was opened, and never read more than the limit allows.
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
        // Taken before close, which may overwrite errno.
        const auto e = core::IoError::last_os_error();
        ::close(fd);
        return unreadable(e);
    }
    if (!S_ISREG(opened.st_mode)) {
        ::close(fd);
        return fail("「" + name + "」不是文件");
    }
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(opened.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before it delivered data, so it is simply tried again.
            if (errno == EINTR) continue;
            const auto e = core::IoError::last_os_error();
            ::close(fd);
            return unreadable(e);
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
        // Checked after each chunk, so a file that grows during the read is given up at most one
        // buffer (65536 bytes) past the limit.
        if (bytes.size() > kMaxDroppedFileBytes) {
            ::close(fd);
            return fail("「" + name + "」超过 20MB 上限");
        }
    }
    ::close(fd);
    return bytes;
}

std::expected<std::string, core::TextError> read_dropped_file(std::string_view path) {
    return read_dropped_file(path, path_grants());
}

// For an object, `codec` is checked before `bytes`, so a value lacking both is reported for
// `codec`. The result is raw path bytes and need not be UTF-8.
std::expected<std::string, std::string> dropped_path_from_arg(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (!value.is_object()) return std::unexpected(std::string("expected a path text or a native path object"));
    const auto codec = value.find("codec");
    if (codec == value.end() || !codec->is_string()) return std::unexpected(std::string("missing field `codec`"));
    if (codec->get<std::string>() != "unix_bytes") {
        return std::unexpected("unknown variant `" + core::to_valid_utf8_lossy(codec->get<std::string>()) +
                               "`, expected `unix_bytes`");
    }
    const auto bytes = value.find("bytes");
    if (bytes == value.end() || !bytes->is_string()) return std::unexpected(std::string("missing field `bytes`"));
    auto decoded = core::base64_decode(bytes->get<std::string>());
    if (!decoded) return std::unexpected(decoded.error().text());
    // System calls stop at the first NUL while the extension is taken from the whole text:
    // "/a.txt\0b.pdf" would count as a pdf but open /a.txt.
    if (decoded->find('\0') != std::string::npos) return std::unexpected(std::string("path contains NUL"));
    return std::move(*decoded);
}

// ---------------------------------------------------------------- registration

void register_shell_commands(CommandTable& table) {
    // The payload is not read, so any payload (even bytes) answers null.
    table.add_sync("report_ui_first_paint", [](CommandCall&) -> CommandAnswer {
        base::write_diagnostic_log_line_direct(
            fmt::format("[startup] ui_first_paint elapsed_ms={}", base::elapsed_ms_since_process_start()));
        return CommandAnswer::null();
    });
    // Opening and revealing hand the path to the desktop's own handlers
    // (GIO); the path must exist first, and is reported exactly as sent.
    table.add_sync("reveal_in_finder", [](CommandCall& call) -> CommandAnswer {
        const std::string path = QM_TRY(call.arg<std::string>("path"));
        std::error_code ec;
        // With an error_code, exists does not throw; a lookup that fails, for instance for lack of
        // permission, counts as not existing.
        if (path.empty() || !std::filesystem::exists(path, ec)) return CommandError(fmt::format("路径不存在: {}", path));
        if (auto shown = desktop::reveal_path(path); !shown)
            return CommandError(fmt::format("无法在文件管理器中显示: {}", shown.error().text));
        return CommandAnswer::null();
    });
    table.add_sync("open_in_default_app", [](CommandCall& call) -> CommandAnswer {
        const std::string path = QM_TRY(call.arg<std::string>("path"));
        std::error_code ec;
        if (path.empty() || !std::filesystem::exists(path, ec)) return CommandError(fmt::format("文件不存在: {}", path));
        if (auto opened = desktop::open_path(path); !opened)
            return CommandError(fmt::format("无法打开: {}", opened.error().text));
        return CommandAnswer::null();
    });
    table.add_sync("open_url", [](CommandCall& call) -> CommandAnswer {
        const std::string url = QM_TRY(call.arg<std::string>("url"));
        if (!url.starts_with("http://") && !url.starts_with("https://"))
            return CommandError(fmt::format("不是合法 http(s) URL: {}", url));
        if (auto opened = desktop::open_url(url); !opened)
            return CommandError(fmt::format("无法打开浏览器: {}", opened.error()));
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
        // Taken as Json first to see its shape. A value that is not an object is fetched again as
        // a string, so a number gets the error arg<std::string> gives in the other handlers.
        const Json raw = QM_TRY(call.arg<Json>("path"));
        if (!raw.is_object()) {
            const std::string path = QM_TRY(call.arg<std::string>("path"));
            return CommandAnswer::bytes(QM_TRY(read_dropped_file(path)));
        }
        auto path = dropped_path_from_arg(raw);
        if (!path) return CommandError(commands::invalid_args_text("path", call.command(), path.error()));
        return CommandAnswer::bytes(QM_TRY(read_dropped_file(*path)));
    });
    table.add_sync("app_version", [](CommandCall&) -> CommandAnswer { return Json(std::string(base::kQuillMarkVersion)); });
    table.add_sync("public_db_available_v5", [](CommandCall& call) -> CommandAnswer {
        // A backend that was never registered comes back as null and answers false, the same as
        // one that is not configured.
        const auto* backend = call.managed_state().get<PublicDirectoryBackend>();
        return Json(backend != nullptr && backend->configured());
    });
    table.add_sync("dingtalk_minutes_cancel_login", [](CommandCall&) -> CommandAnswer {
        credentials::dingtalk_minutes_cancel_signal().cancel_all();
        return CommandAnswer::null();
    });

}

}  // namespace qm::shell
