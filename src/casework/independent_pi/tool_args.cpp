/*
 * Creates new Markdown files beside existing ones and tests whether a path lies below one of
 * several roots. Neither function keeps state: the first leaves it to the file system to say that
 * a name is taken, the second resolves the roots but compares the given path as it stands.
 */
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

std::expected<CreatedMarkdownFile, std::string> create_unique_markdown_file(const fs::path& folder,
                                                                           std::string_view base_name) {
    for (int n = 1; n <= 200; ++n) {
        const std::string name =
            n == 1 ? fmt::format("{}.md", base_name) : fmt::format("{}（{}）.md", base_name, n);
        const fs::path path = folder / name;
        // With O_EXCL the check for an existing name and the creation are one step, so two callers
        // cannot both get the same file. A link at that name counts as taken too, even a dangling
        // one.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) return CreatedMarkdownFile{path, platform::UniqueFd(fd)};
        // Only a taken name leads to the next number; another error, such as a missing folder,
        // ends the search at once.
        if (errno == EEXIST) continue;
        return std::unexpected(fmt::format("无法写入转写稿：{}", std::strerror(errno)));
    }
    return std::unexpected(std::string("无法分配不冲突的文件名"));
}

bool path_under_any_root(const fs::path& path, const std::vector<fs::path>& roots) {
    for (const auto& root : roots) {
        std::error_code ec;
        const fs::path canonical = fs::canonical(root, ec);
        if (!ec && case_domain::path_is_within(path, canonical)) return true;
    }
    return false;
}

}  // namespace qm::independent_pi
