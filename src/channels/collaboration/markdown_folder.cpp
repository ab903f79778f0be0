/*
 * Reads and writes the Markdown files below one root folder and translates between their paths and
 * slash-separated locators. The scan walks the root, leaves out the received folder and yields
 * locator, hash and text, sorted by locator. In the other direction a remote locator is first
 * checked as text and then, joined to the root, checked on disk for symbolic links before it is
 * read or written. Writing goes through a temporary file and a rename, so the target name never
 * shows a partial body. A mutex guards the test hook, the one piece of shared state.
 */
#include "channels/collaboration/markdown_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"

namespace qm::collaboration {

namespace fs = std::filesystem;

namespace {

// Mutex and hook are function-local statics, so each is built on first use and does not depend on
// the initialization order of other files.
std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}
BeforeCommitHook& hook() {
    static BeforeCommitHook h;
    return h;
}

std::string os_error(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

// Looks at the last three bytes only, so "Plan.MD" passes and so does a bare ".md", which
// `has_md_extension` turns down.
bool ends_with_md(std::string_view name) {
    if (name.size() < 3) return false;
    std::string tail(name.substr(name.size() - 3));
    for (char& c : tail)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return tail == ".md";
}

// The extension "md" in any letter case; ".md" alone is a name without one.
bool has_md_extension(const fs::path& path) {
    std::string ext = path.extension().string();
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext == ".md";
}

// Below `root` component by component.
bool lies_below(const fs::path& root, const fs::path& target) {
    // Comparing components rather than text keeps "/data/derived2/a.md" from counting as below
    // "/data/derived". A target equal to the root is not below it, because at least one component
    // must be left over.
    auto r = root.begin(), t = target.begin();
    for (; r != root.end(); ++r, ++t) {
        if (t == target.end() || *r != *t) return false;
    }
    return t != target.end();
}

std::expected<void, std::string> fsync_path(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno));
    const int r = ::fsync(fd);
    // `errno` is saved before `close()`, which may overwrite it.
    const int e = errno;
    ::close(fd);
    if (r != 0) return std::unexpected(os_error(e));
    return {};
}

}  // namespace

std::expected<std::vector<ScannedMarkdown>, std::string> scan_derived_markdown(const fs::path& root_in) {
    std::vector<ScannedMarkdown> out;
    std::error_code ec;
    const bool present = fs::exists(root_in, ec);
    if (ec) return std::unexpected("读取派生产物目录失败：" + ec.message());
    // Nothing derived on this computer yet: no folder, nothing to offer.
    if (!present) return out;
    // The root is resolved once, so the relative paths and the `lies_below` check further down
    // compare against a path without links.
    const fs::path root = fs::canonical(root_in, ec);
    if (ec) return std::unexpected("读取派生产物目录失败：" + ec.message());
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
    if (ec) return std::unexpected("遍历派生产物失败：" + ec.message());
    for (; it != end; it.increment(ec)) {
        if (ec) return std::unexpected("遍历派生产物失败：" + ec.message());
        const fs::directory_entry& entry = *it;
        const fs::path rel = entry.path().lexically_relative(root);
        // Only the received folder at the top level is left out, so files that came from other
        // computers are not offered as this computer's own. A folder of the same name deeper down
        // is scanned normally.
        if (it.depth() == 0 && entry.path().filename() == kReceivedFolder) {
            if (entry.is_directory(ec) && !entry.is_symlink(ec)) it.disable_recursion_pending();
            continue;
        }
        if (entry.is_symlink(ec)) {
            it.disable_recursion_pending();
            continue;
        }
        if (!entry.is_regular_file(ec) || !has_md_extension(entry.path())) continue;
        const auto size = entry.file_size(ec);
        if (ec) return std::unexpected("读取 Markdown 元数据失败：" + ec.message());
        // A file above the limit is passed over and the scan goes on, whereas an unreadable file
        // or one that is not UTF-8 ends the whole scan with an error.
        if (size > kMaxMarkdownBytes) continue;
        const fs::path canonical = fs::canonical(entry.path(), ec);
        if (ec) return std::unexpected("解析 Markdown 路径失败：" + ec.message());
        if (!lies_below(root, canonical)) return std::unexpected("派生 Markdown 路径越界");
        auto content = core::read_file(entry.path());
        if (!content) return std::unexpected("读取派生 Markdown 失败：" + content.error().text());
        if (!core::is_valid_utf8(*content)) return std::unexpected("派生 Markdown 不是有效 UTF-8");
        auto locator = derived_markdown_locator(rel);
        if (!locator) return std::unexpected(locator.error());
        out.push_back({std::move(*locator), core::sha256_hex(*content), std::move(*content)});
    }
    // When `increment` fails, the iterator becomes the end iterator and the loop stops without
    // reaching the check at its top. Without this line a broken walk would pass for a complete
    // one.
    if (ec) return std::unexpected("遍历派生产物失败：" + ec.message());
    // Directory order is unspecified; sorting gives the same list for the same files.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.locator < b.locator; });
    return out;
}

// Joins the components with "/", so "notes" and "a.md" give "notes/a.md". A single absolute, "."
// or ".." component refuses the whole path, as does an empty path.
std::expected<std::string, std::string> derived_markdown_locator(const fs::path& relative) {
    std::string out;
    bool any = false;
    for (const fs::path& part : relative) {
        const std::string s = part.string();
        if (s.empty() || part.has_root_name() || part.has_root_directory())
            return std::unexpected("Markdown 路径包含不安全片段");
        if (s == "." || s == "..") return std::unexpected("Markdown 路径包含不安全片段");
        if (!core::is_valid_utf8(s)) return std::unexpected("Markdown 路径不是有效 UTF-8");
        if (any) out += '/';
        out += s;
        any = true;
    }
    if (!any) return std::unexpected("Markdown 路径无效");
    return out;
}

// Works on the text alone and does not touch the disk. "received/a.md" yields two segments;
// "a//b.md", "a/../b.md", "/a.md", "C:a.md" and anything with a backslash are refused.
std::expected<std::vector<std::string>, std::string> validate_remote_locator(std::string_view locator) {
    const auto bad = [] { return std::unexpected(std::string("远端 Markdown 路径无效")); };
    if (locator.empty() || locator.size() > 1024 || locator.front() == '/') return bad();
    if (locator.find('\\') != std::string_view::npos || (locator.size() > 1 && locator[1] == ':')) return bad();
    std::vector<std::string> segments;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t slash = locator.find('/', pos);
        const std::string_view seg = locator.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        // A trailing slash is caught here too: it leaves an empty last segment.
        if (seg.empty() || seg == "." || seg == "..") return bad();
        segments.emplace_back(seg);
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    if (!ends_with_md(segments.back())) return bad();
    return segments;
}

std::expected<void, std::string> check_derived_target(const fs::path& root, const fs::path& target) {
    if (!lies_below(root, target)) return std::unexpected("远端 Markdown 目标越出派生产物目录");
    struct stat st {};
    // `lstat` reports on a link itself instead of following it, which is what makes the link
    // checks work. The root must already exist, otherwise this call fails and the target is
    // refused.
    if (::lstat(root.c_str(), &st) != 0) return std::unexpected("检查派生产物根目录失败：" + os_error(errno));
    if (S_ISLNK(st.st_mode)) return std::unexpected("派生产物根目录不允许符号链接");
    fs::path walk = root;
    const fs::path rel = target.lexically_relative(root);
    if (rel.empty()) return std::unexpected("远端 Markdown 目标无效");
    for (const fs::path& part : rel) {
        if (part == "." || part == "..") return std::unexpected("远端 Markdown 目标无效");
        walk /= part;
        if (::lstat(walk.c_str(), &st) != 0) {
            // A component that does not exist yet is fine, since the folders and the file may
            // still have to be made.
            if (errno == ENOENT) continue;
            return std::unexpected("检查派生产物路径失败：" + os_error(errno));
        }
        if (S_ISLNK(st.st_mode)) return std::unexpected("派生产物目录不允许符号链接");
    }
    return {};
}

void set_before_commit_hook_for_testing(BeforeCommitHook h) {
    std::lock_guard lock(hook_mutex());
    hook() = std::move(h);
}

std::expected<void, std::string> write_derived_markdown(const fs::path& target, const fs::path& root,
                                                        std::string_view content) {
    const fs::path parent = target.parent_path();
    if (parent.empty()) return std::unexpected("派生 Markdown 目标缺少父目录");
    // Checked before the folders are made too: creating them through a link
    // would already put folders outside the root.
    if (auto ok = check_derived_target(root, target); !ok) return ok;
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected("创建派生 Markdown 目录失败：" + ec.message());
    // Checked again because the folders exist only now, and the tree may have changed since the
    // first check.
    if (auto ok = check_derived_target(root, target); !ok) return ok;
    // The temporary file sits in the target's own folder, so the rename stays within one file
    // system. Its ".tmp" ending keeps it out of a scan that runs meanwhile.
    const fs::path temporary = parent / (".device-sync-" + core::new_uuid_v4() + ".tmp");
    {
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return std::unexpected("写入派生 Markdown 临时文件失败：" + os_error(errno));
        std::size_t done = 0;
        int failed = 0;
        while (done < content.size()) {
            // `write` may take fewer bytes than asked, so the loop continues from `done`; an
            // interrupted call is simply repeated.
            const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                failed = errno;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        // The body is on the disk before its name can replace the old one.
        if (failed == 0 && ::fsync(fd) != 0) failed = errno;
        ::close(fd);
        if (failed != 0) {
            fs::remove(temporary, ec);
            return std::unexpected("写入派生 Markdown 临时文件失败：" + os_error(failed));
        }
    }
    BeforeCommitHook before_commit;
    {
        // The hook is copied under the lock and called without it, so a hook that sets another
        // hook does not deadlock.
        std::lock_guard lock(hook_mutex());
        before_commit = hook();
    }
    if (before_commit) before_commit(temporary);
    // rename() replaces the old file atomically: a reader, or a crash at any
    // moment, sees the old body or the new one.
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int e = errno;
        fs::remove(temporary, ec);
        return std::unexpected("提交派生 Markdown 失败：" + os_error(e));
    }
    // The rename itself is durable only once the folder is synced. If this fails, an error is
    // returned although the new body already stands under the target name.
    if (auto synced = fsync_path(parent, O_RDONLY | O_DIRECTORY); !synced)
        return std::unexpected("提交派生 Markdown 失败：" + synced.error());
    return {};
}

std::expected<fs::path, std::string> resolve_received_markdown_path(const fs::path& root, std::string_view locator) {
    auto segments = validate_remote_locator(locator);
    if (!segments) return std::unexpected(segments.error());
    // Received texts are read only from the received folder, so a well-formed locator of a locally
    // derived file is refused here.
    if (segments->front() != kReceivedFolder) return std::unexpected("读取已收到文稿失败：位置不在同步目录内");
    fs::path path = root;
    for (const std::string& s : *segments) path /= s;
    if (auto ok = check_derived_target(root, path); !ok) return std::unexpected(ok.error());
    return path;
}

std::expected<std::string, std::string> read_received_markdown(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected("读取已收到文稿失败：文件已不在本机");
    // Because `lstat` does not follow links, a symbolic link is not a regular file here and is
    // refused, as is a folder.
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxMarkdownBytes)
        return std::unexpected("读取已收到文稿失败：文件无法预览");
    auto content = core::read_file(path);
    if (!content) return std::unexpected("读取已收到文稿失败：文件已不在本机");
    if (!core::is_valid_utf8(*content)) return std::unexpected("读取已收到文稿失败：文件不是有效 UTF-8");
    return std::move(*content);
}

std::string markdown_title_from_locator(std::string_view locator) {
    const auto slash = locator.rfind('/');
    std::string_view last = slash == std::string_view::npos ? locator : locator.substr(slash + 1);
    // "notes/Plan.md" gives "Plan". Only the endings ".md" and ".MD" are cut; a mixed spelling
    // such as "Plan.Md" stays whole.
    if (last.ends_with(".md") || last.ends_with(".MD")) last.remove_suffix(3);
    return std::string(last);
}

}  // namespace qm::collaboration
