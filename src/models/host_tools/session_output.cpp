/*
 * Turns the path a session tool wants to write to into a canonical one below the working folder,
 * or answers with a refusal text. Both resolvers go the same way: they check the extension and
 * "..", climb to the nearest ancestor that exists, canonicalize it so that links are followed,
 * compare it with the canonical working folder and append the missing names again. The data
 * directory check comes last, on the finished path. Nothing is created, so a result may name
 * folders that do not exist yet.
 */
#include "models/host_tools/session_output.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/paths.h"
#include "foundation/core/path_within.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"
#include "models/host_tools/tool_arm.h"

namespace qm::host_tools {

namespace fs = std::filesystem;

namespace {

bool within(const fs::path& path, const fs::path& root) { return core::path_is_within(path, root); }

// fs::canonical needs the whole path to exist. Every error becomes nullopt, so a missing path and
// an unreachable one look alike to the caller.
std::optional<fs::path> canonical_of(const fs::path& path) {
    std::error_code ec;
    auto out = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return out;
}

std::string lower_ascii(std::string s) { return core::ascii_lower(s); }

// "只支持 .docx 文件" unless the extension of `path` is one of `extensions`
// (ASCII letters compared without case).
std::optional<std::string> extension_refusal(const fs::path& path, const std::vector<std::string>& extensions) {
    // "A.DOCX" gives ".DOCX", then "DOCX", and is compared as "docx". A file named just ".docx"
    // has no extension for std::filesystem and is refused.
    std::string ext = path.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    // A broken extension is treated as none, which ends in the refusal below.
    if (!core::is_valid_utf8(ext)) ext.clear();
    bool allowed = false;
    for (const auto& e : extensions) allowed = allowed || (!ext.empty() && lower_ascii(ext) == e);
    if (allowed) return std::nullopt;
    std::string list;
    for (const auto& e : extensions) list += (list.empty() ? "." : " / .") + e;
    return "只支持 " + list + " 文件";
}

// Compares whole components, so a name such as "a..b.docx" passes.
bool has_parent_reference(const fs::path& path) {
    for (const auto& part : path)
        if (part == "..") return true;
    return false;
}

}  // namespace

fs::path best_effort_canonical_path(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
    if (ec) return path;
    // Walk up to the nearest ancestor that resolves, then put the missing
    // components back in order.
    std::vector<fs::path> missing;
    fs::path probe = absolute;
    for (;;) {
        const fs::path resolved = fs::canonical(probe, ec);
        if (!ec) {
            fs::path out = resolved;
            for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
            return out;
        }
        // At the root no relative part is left. The parent of "/" is "/" again, so without this
        // exit the loop would never end.
        if (!probe.has_relative_path()) return path;
        missing.push_back(probe.filename());
        probe = probe.parent_path();
    }
}

// Tests both variants, whichever of them is running, and each candidate against the root as
// configured and in its resolved form, so a link on either side does not hide a match.
std::expected<void, std::string> check_outside_data_directories(const fs::path& path) {
    const auto canonical = canonical_of(path);
    for (const base::AppVariant variant : {base::AppVariant::Stable, base::AppVariant::Dev}) {
        auto root = base::resolve_app_data_root(variant);
        if (!root) continue;
        // The data root may not exist yet, so the strict canonical_of would not do here.
        const fs::path real_root = best_effort_canonical_path(*root);
        // For a target that does not exist yet there is no canonical form, and the lexical one
        // stands in. The resolvers above the call therefore pass a path whose existing part is
        // already canonical.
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
    // lstat reads a C string and would stop at an embedded NUL, so the path checked would not be
    // the path returned.
    if (trimmed.empty() || trimmed.find('\0') != std::string::npos) return std::unexpected(outside);
    const fs::path given(trimmed);
    const fs::path joined = given.is_absolute() ? given : cwd / given;
    if (auto refused = extension_refusal(joined, extensions)) return std::unexpected(std::move(*refused));
    // A ".." could walk the not yet existing rest out of the folder.
    if (has_parent_reference(joined)) return std::unexpected(outside);
    auto root = canonical_of(cwd);
    if (!root) return std::unexpected(outside);
    std::vector<fs::path> rest;
    fs::path probe = joined;
    std::optional<fs::path> ancestor;
    while (!ancestor) {
        struct stat st {};
        // lstat does not follow a final link, so a dangling link counts as existing, fails in
        // canonical_of and is refused instead of being taken for a free name. Errors other than
        // ENOENT go the same way: below a plain file the answer is ENOTDIR.
        if (::lstat(probe.c_str(), &st) == 0 || errno != ENOENT) {
            ancestor = canonical_of(probe);
            if (!ancestor) return std::unexpected(outside);
            break;
        }
        if (!probe.has_relative_path()) return std::unexpected(outside);
        rest.push_back(probe.filename());
        probe = probe.parent_path();
    }
    // The canonical ancestor is compared, so a link in the working folder that leads elsewhere is
    // refused although its spelling looks inside.
    if (!within(*ancestor, *root)) return std::unexpected(outside);
    fs::path out = *ancestor;
    // The names were collected from the leaf upwards: with only /w there, /w/a/b.docx leaves
    // {b.docx, a} and comes back as /w/a/b.docx.
    for (auto it = rest.rbegin(); it != rest.rend(); ++it) out /= *it;
    // The existing ancestor must be a folder, unless it is the target itself.
    if (!rest.empty()) {
        std::error_code ec;
        if (!fs::is_directory(*ancestor, ec)) return std::unexpected(std::string("目标位置的上级不是文件夹"));
    } else {
        // Nothing was missing, so the ancestor is the target itself and its parent is the folder
        // to test.
        std::error_code ec;
        if (!fs::is_directory(ancestor->parent_path(), ec))
            return std::unexpected(std::string("目标位置的上级不是文件夹"));
    }
    if (auto guard = check_outside_data_directories(out); !guard) return std::unexpected(guard.error());
    return out;
}

// The log line is fixed text; the target path is not written into it.
std::expected<void, std::string> ensure_outside_app_data_roots(const fs::path& target) {
    auto outside = check_outside_data_directories(target);
    if (!outside) base::append_diagnostic_log_line("[independent-pi] 写入被拒：目标落在卷宗台数据目录内 category=app_data_root");
    return outside;
}

std::expected<fs::path, std::string> resolve_session_write_target(std::string_view text, const fs::path& cwd,
                                                                  const std::vector<std::string>& extensions) {
    const std::string outside = "只能写入本会话工作目录内的文件";
    // Unlike resolve_session_output_path, this one does not trim the text.
    const fs::path given = resolve_tool_path(text, cwd);
    // Reached only when the working folder is itself relative, since a relative text is joined
    // onto it first.
    if (!given.is_absolute()) return std::unexpected(std::string("path 必须是绝对路径"));
    if (auto refused = extension_refusal(given, extensions)) return std::unexpected(std::move(*refused));
    if (has_parent_reference(given)) return std::unexpected(outside);
    const auto root = canonical_of(cwd);
    if (!root) return std::unexpected(std::string("工作目录无法解析"));
    if (!given.has_filename()) return std::unexpected(std::string("path 缺少文件名"));
    if (!given.has_parent_path()) return std::unexpected(std::string("path 缺少父目录"));
    // Has to come before the stat loop, which would see the path only up to the NUL.
    if (text.find('\0') != std::string_view::npos) return std::unexpected(std::string("路径无法解析"));
    // The nearest folder above the target that exists, and the names below it.
    std::vector<fs::path> missing;
    // Starts at the parent, so the target file may exist or not.
    fs::path probe = given.parent_path();
    while (true) {
        struct stat st {};
        if (::stat(probe.c_str(), &st) == 0) break;
        // Ends the climb at the root, where the parent is the same path again.
        if (!probe.has_filename() || !probe.has_parent_path() || probe.parent_path() == probe)
            return std::unexpected(std::string("路径无法解析"));
        missing.push_back(probe.filename());
        probe = probe.parent_path();
    }
    const auto folder = canonical_of(probe);
    if (!folder) return std::unexpected(std::string("目标目录无法解析"));
    if (!within(*folder, *root)) return std::unexpected(outside);
    std::error_code ec;
    if (!fs::is_directory(*folder, ec)) return std::unexpected(std::string("目标位置的上级不是文件夹"));
    fs::path out = *folder;
    // With working folder /w and no folders in it, "a/b/c.docx" leaves {b, a}; read backwards this
    // gives /w/a/b, and the file name follows.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
    out /= given.filename();
    if (auto guard = ensure_outside_app_data_roots(out); !guard) return std::unexpected(guard.error());
    return out;
}

}  // namespace qm::host_tools
