/*
 * Creates a tool's output directory under the working directory and returns its canonical path.
 * The working directory is resolved first, links are checked before creation, and the finished
 * folder is resolved again, so containment is judged on real locations. Failures come back as
 * message text.
 */
#include "models/host_tools/output_folder.h"

#include <sys/stat.h>

#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "foundation/core/path_within.h"

namespace qm::host_tools {

namespace fs = std::filesystem;

namespace {

// Resolves links and dots; the path must exist, so a missing one gives nothing rather than an
// exception.
std::optional<fs::path> canonical_of(const fs::path& path) {
    std::error_code ec;
    auto out = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return out;
}

}  // namespace

std::expected<fs::path, std::string> ensure_output_subfolder(const fs::path& cwd, std::string_view sub_folder) {
    constexpr std::string_view kOutside = "产出目录越出了当前工作目录，已拒绝写入。";
    if (!cwd.is_absolute()) return std::unexpected(std::string("工作目录必须是绝对路径。"));
    const auto root = canonical_of(cwd);
    if (!root) return std::unexpected(std::string("工作目录不存在或无法读取。"));
    const fs::path output_root = *root / "产出";
    // A link at either step must lead back into the working directory.
    const auto link_stays_inside = [&](const fs::path& path) {
        struct stat st {};
        // lstat examines the link itself. A missing entry passes because it is created later,
        // while a dangling link fails since its target cannot be resolved.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        const auto target = canonical_of(path);
        return target && core::path_is_within(*target, *root);
    };
    const fs::path folder = output_root / fs::path(std::string(sub_folder));
    if (!link_stays_inside(output_root) || !link_stays_inside(folder)) return std::unexpected(std::string(kOutside));
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(fmt::format("无法在工作目录里创建「产出/{}」。", sub_folder));
    const auto made = canonical_of(folder);
    if (!made) return std::unexpected(std::string("无法确认产出目录的位置。"));
    if (!core::path_is_within(*made, *root)) return std::unexpected(std::string(kOutside));
    return *made;
}

}  // namespace qm::host_tools
