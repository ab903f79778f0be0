// The desktop program. For now it prepares the data root and opens the
// business database, then ends; the window and the rest of start-up come
// with the shell.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <cstdio>
#include <string>

#include "base/diagnostic_log.h"
#include "base/paths.h"
#include "base/variant.h"
#include "base/version.h"
#include "base/checklists.h"
#include "db/database.h"
#include "db/local_identity.h"
#include "settings/v5_settings.h"

namespace {

using qm::base::write_diagnostic_log_line_direct;

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// Runs one timed start-up step, with its begin and end lines written straight
// to the log file so they survive a crash right after.
template <typename F>
auto timed_step(const char* name, F&& body) {
    write_diagnostic_log_line_direct(fmt::format("[startup] step={} begin", name));
    const auto start = std::chrono::steady_clock::now();
    auto result = body();
    write_diagnostic_log_line_direct(fmt::format("[startup] step={} end elapsed_ms={}", name, elapsed_ms(start)));
    return result;
}

// Start-up refused: log it, leave a crash record and end with code 1.
[[noreturn]] void refuse(const std::string& text) {
    write_diagnostic_log_line_direct(fmt::format("[fatal] 启动失败: {}", text));
    qm::base::write_crash_log(fmt::format("启动失败: {}", text));
    std::fprintf(stderr, "卷宗台没能启动,已经退出。\n\n错误原文:\n%s\n", text.c_str());
    qm::base::flush_diagnostic_log();
    std::fflush(stderr);
    ::_exit(1);
}

// The shipped checklist seeds lie beside the executable.
std::optional<std::filesystem::path> checklist_seed_dir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    auto dir = exe.parent_path() / "consultation-checklists";
    if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
    return dir;
}

std::string variant_label(qm::base::AppVariant v) {
    return v == qm::base::AppVariant::Stable ? "Stable" : "Dev";
}

}  // namespace

int main() {
    qm::base::mark_process_start_instant();
    qm::base::install_panic_record();
    qm::base::append_diagnostic_log_line(fmt::format("[startup] QuillMark v{} 启动", qm::base::kQuillMarkVersion));
    // The lines below go straight to the file; let the queued first line land first.
    qm::base::flush_diagnostic_log();

    const auto setup_start = std::chrono::steady_clock::now();
    write_diagnostic_log_line_direct("[startup] setup begin");

    auto variant = qm::base::current_app_variant();
    if (!variant) refuse(fmt::format("初始化 v5 AppVariant 失败: {}", variant.error().text()));

    auto root = qm::base::resolve_app_data_root(*variant);
    if (!root) refuse(fmt::format("解析 v5 数据目录失败: {}", root.error().text()));
    write_diagnostic_log_line_direct(
        fmt::format("[startup] variant={} app_root={}", variant_label(*variant), root->string()));

    const qm::base::V5Paths paths = qm::base::build_v5_paths(*root, *variant);

    auto dirs = timed_step("ensure_v5_directories", [&] { return qm::base::ensure_v5_directories(paths); });
    if (!dirs) refuse(fmt::format("准备 v5 数据目录失败: {}", dirs.error().text()));

    timed_step("consultation_checklist_seeds", [&] {
        if (auto seeds = checklist_seed_dir()) {
            if (auto seeded = qm::base::seed_consultation_checklists(paths.v5_dir, *seeds); !seeded) {
                qm::base::append_diagnostic_log_line(
                    fmt::format("[consultation] 询问清单种子初始化失败(不阻断启动): {}", seeded.error().text()));
            }
        } else {
            qm::base::append_diagnostic_log_line(
                "[consultation] 未能解析询问清单资源目录(不阻断启动),接谈辅助将没有内置清单");
        }
        return 0;
    });

    auto settings = timed_step("load_v5_settings", [&] { return qm::settings::load_or_create_v5_settings(paths, *variant); });
    if (!settings) refuse(fmt::format("初始化 v5 settings 失败: {}", settings.error().text()));
    auto installation_id = qm::settings::installation_id_for_startup(*settings);
    if (!installation_id) refuse(installation_id.error());

    auto database = timed_step("bootstrap_v5_database", [&] { return qm::db::bootstrap_v5_database(paths, *installation_id); });
    if (!database) refuse(fmt::format("初始化 v5 数据库失败: {}", database.error().text()));

    write_diagnostic_log_line_direct(fmt::format("[startup] setup end elapsed_ms={}", elapsed_ms(setup_start)));

    // Process-wide state is never torn down: flush the log and leave.
    qm::base::flush_diagnostic_log();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
}
