#include "casework/independent_pi/tool_args.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "case/case_domain/materials.h"

namespace qm::independent_pi {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> canonical_of(const fs::path& path) {
    std::error_code ec;
    auto out = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return out;
}

}  // namespace

std::expected<CreatedMarkdownFile, std::string> create_unique_markdown_file(const fs::path& folder,
                                                                           std::string_view base_name) {
    for (int n = 1; n <= 200; ++n) {
        const std::string name =
            n == 1 ? fmt::format("{}.md", base_name) : fmt::format("{}（{}）.md", base_name, n);
        const fs::path path = folder / name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) return CreatedMarkdownFile{path, platform::UniqueFd(fd)};
        if (errno == EEXIST) continue;
        return std::unexpected(fmt::format("无法写入转写稿：{}", std::strerror(errno)));
    }
    return std::unexpected(std::string("无法分配不冲突的文件名"));
}

std::expected<fs::path, std::string> ensure_output_subfolder(const fs::path& cwd, std::string_view sub_folder) {
    constexpr std::string_view kOutside = "产出目录越出了当前工作目录，已拒绝写入。";
    if (!cwd.is_absolute()) return std::unexpected(std::string("工作目录必须是绝对路径。"));
    const auto root = canonical_of(cwd);
    if (!root) return std::unexpected(std::string("工作目录不存在或无法读取。"));
    const fs::path output_root = *root / "产出";
    // A link at either step must lead back into the working directory.
    const auto link_stays_inside = [&](const fs::path& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        const auto target = canonical_of(path);
        return target && case_domain::path_is_within(*target, *root);
    };
    const fs::path folder = output_root / fs::path(std::string(sub_folder));
    if (!link_stays_inside(output_root) || !link_stays_inside(folder)) return std::unexpected(std::string(kOutside));
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(fmt::format("无法在工作目录里创建「产出/{}」。", sub_folder));
    const auto made = canonical_of(folder);
    if (!made) return std::unexpected(std::string("无法确认产出目录的位置。"));
    if (!case_domain::path_is_within(*made, *root)) return std::unexpected(std::string(kOutside));
    return *made;
}

bool path_under_any_root(const fs::path& path, const std::vector<fs::path>& roots) {
    for (const auto& root : roots) {
        const auto canonical = canonical_of(root);
        if (canonical && case_domain::path_is_within(path, *canonical)) return true;
    }
    return false;
}

}  // namespace qm::independent_pi
