#include "independent_pi/session_output.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "base/paths.h"
#include "case_domain/materials.h"
#include "core/utf8.h"
#include "independent_pi/session_files.h"

namespace qm::independent_pi {

namespace fs = std::filesystem;

namespace {

bool within(const fs::path& path, const fs::path& root) { return case_domain::path_is_within(path, root); }

std::optional<fs::path> canonical_of(const fs::path& path) {
    std::error_code ec;
    auto out = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return out;
}

std::string lower_ascii(std::string s) { return core::ascii_lower(s); }

}  // namespace

std::expected<void, std::string> check_outside_data_directories(const fs::path& path) {
    const auto canonical = canonical_of(path);
    for (const base::AppVariant variant : {base::AppVariant::Stable, base::AppVariant::Dev}) {
        auto root = base::resolve_app_data_root(variant);
        if (!root) continue;
        const fs::path real_root = best_effort_canonical_path(*root);
        for (const fs::path& candidate : {path.lexically_normal(), canonical.value_or(path.lexically_normal())})
            if (within(candidate, *root) || within(candidate, real_root))
                return std::unexpected(std::string("不能写进卷宗台的数据目录"));
    }
    return {};
}

std::expected<fs::path, std::string> resolve_session_output_path(std::string_view text, const fs::path& cwd,
                                                                 const std::vector<std::string>& extensions) {
    const std::string trimmed(core::trim_unicode_whitespace(text));
    const std::string outside = "只能写入本会话工作目录内的文件";
    if (trimmed.empty() || trimmed.find('\0') != std::string::npos) return std::unexpected(outside);
    const fs::path given(trimmed);
    const fs::path joined = given.is_absolute() ? given : cwd / given;
    std::string ext = joined.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    bool allowed = false;
    for (const auto& e : extensions) allowed = allowed || lower_ascii(ext) == e;
    if (!allowed) {
        std::string list;
        for (const auto& e : extensions) list += (list.empty() ? "." : " / .") + e;
        return std::unexpected("只支持 " + list + " 文件");
    }
    // A ".." could walk the not yet existing rest out of the folder.
    for (const auto& part : joined)
        if (part == "..") return std::unexpected(outside);
    auto root = canonical_of(cwd);
    if (!root) return std::unexpected(outside);
    std::vector<fs::path> rest;
    fs::path probe = joined;
    std::optional<fs::path> ancestor;
    while (!ancestor) {
        struct stat st {};
        if (::lstat(probe.c_str(), &st) == 0 || errno != ENOENT) {
            ancestor = canonical_of(probe);
            if (!ancestor) return std::unexpected(outside);
            break;
        }
        if (!probe.has_relative_path()) return std::unexpected(outside);
        rest.push_back(probe.filename());
        probe = probe.parent_path();
    }
    if (!within(*ancestor, *root)) return std::unexpected(outside);
    fs::path out = *ancestor;
    for (auto it = rest.rbegin(); it != rest.rend(); ++it) out /= *it;
    // The existing ancestor must be a folder, unless it is the target itself.
    if (!rest.empty()) {
        std::error_code ec;
        if (!fs::is_directory(*ancestor, ec)) return std::unexpected(std::string("目标位置的上级不是文件夹"));
    } else {
        std::error_code ec;
        if (!fs::is_directory(ancestor->parent_path(), ec))
            return std::unexpected(std::string("目标位置的上级不是文件夹"));
    }
    if (auto guard = check_outside_data_directories(out); !guard) return std::unexpected(guard.error());
    return out;
}

}  // namespace qm::independent_pi
