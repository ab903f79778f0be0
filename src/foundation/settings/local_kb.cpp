/*
 * Sets up a knowledge-base folder and moves one to a new place. Setup makes only the folders and
 * files that are missing. A move first resolves and checks both paths, then copies the tree into a
 * staging folder beside the target, counts the staged tree again, and renames it onto the target
 * only when both counts agree. Failures travel up as LocalKbError values, and an error returned
 * once staging has been made goes through one cleanup step that removes it.
 */
#include "foundation/settings/local_kb.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "foundation/core/fs.h"
#include "foundation/core/ids.h"
#include "foundation/platform/dirs.h"

namespace qm::settings {

namespace fs = std::filesystem;

// The four count fields are read only for the verification kind; the other kinds append detail to
// a fixed sentence.
std::string LocalKbError::text() const {
    switch (kind) {
        case Kind::PathMissing: return "KB 路径不存在:" + detail;
        case Kind::NotADirectory: return "KB 路径不是目录:" + detail;
        case Kind::Io: return "IO 错误:" + detail;
        case Kind::MigrationTargetInvalid: return "知识库迁移目标无效:" + detail;
        case Kind::MigrationVerificationFailed:
            return fmt::format("知识库迁移校验失败:文件 {}/{},字节 {}/{}", found_files, expected_files, found_bytes,
                               expected_bytes);
    }
    // Reached only when kind holds a value outside the enum. The switch has no default, so a
    // compiler can warn when a new kind is added without its text.
    return {};
}

namespace {

LocalKbError kb_error(LocalKbError::Kind kind, std::string detail) {
    LocalKbError e;
    e.kind = kind;
    e.detail = std::move(detail);
    return e;
}

LocalKbError io_error(const core::IoError& e) { return kb_error(LocalKbError::Kind::Io, e.text()); }
LocalKbError io_error(const std::error_code& ec) {
    // An error code of zero would read as success, so EIO stands in for it.
    return io_error(core::IoError::from_errno(ec.value() != 0 ? ec.value() : EIO));
}
LocalKbError invalid_target(std::string reason) {
    return kb_error(LocalKbError::Kind::MigrationTargetInvalid, std::move(reason));
}
// Found comes before expected in both pairs. The four arguments share one integer type, so a
// swapped call would still compile.
LocalKbError verification_failed(std::uint64_t found_files, std::uint64_t expected_files, std::uint64_t found_bytes,
                                 std::uint64_t expected_bytes) {
    LocalKbError e;
    e.kind = LocalKbError::Kind::MigrationVerificationFailed;
    e.found_files = found_files;
    e.expected_files = expected_files;
    e.found_bytes = found_bytes;
    e.expected_bytes = expected_bytes;
    return e;
}

constexpr std::string_view kGuidePage =
    "# 法律知识库\n"
    "\n"
    "这是 QuillMark 为你创建的空知识库。\n"
    "\n"
    "## 目录说明\n"
    "- `raw/notes/` — 你手动整理的原始笔记\n"
    "- `raw/companies/` — 企业档案\n"
    "- `raw/yuandian-cache/` — **QuillMark / Codex 自动写入的元典 API 缓存**(不建议手动改)\n"
    "- `raw/cases-experience/` — **QuillMark 结案案件沉淀的办案经验卡片**(可被 search_local_kb 检索复用)\n"
    "- `wiki/sources/` — 你整理过的来源页(由 Claude Code + legal-kb skill 治理)\n"
    "- `wiki/topics/` — 专题页\n"
    "\n"
    "## 长期使用建议\n"
    "- 用 QuillMark 跑案件 chat,元典调用先写缓存；整部法规会清洗进入 `raw/notes/` L1 "
    "原文区并标记待复核，不自动冒充已治理的 `wiki/sources/` 来源页\n"
    "- 本地 BM25/语义检索强命中就直接复用；仅本地不足时再调用元典\n"
    "- 同事可以通过 QuillMark 导出/导入共享包传递 `yuandian-cache/`\n";

constexpr std::string_view kGapLog = "# 缺口清单\n\n(暂无)\n";

// Parents stand before their children. With "raw/notes" first, create_directories would make "raw"
// along with it, the later "raw" entry would be skipped as existing, and dirs_created would come
// out one short.
constexpr std::string_view kLayout[] = {"raw",  "raw/notes",    "raw/companies", "raw/yuandian-cache",
                                        "raw/cases-experience", "wiki", "wiki/sources", "wiki/topics"};

// Follows links, so a link to a folder counts as that folder. Any failure of stat, a dangling link
// included, counts as absent.
bool exists_following(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// Writes a new file; an existing one is left alone (false).
core::IoResult<bool> write_if_missing(const fs::path& path, std::string_view bytes) {
    if (exists_following(path)) return false;
    // The knowledge base is a folder the user chose and works in: its files
    // get the user's own umask, like any file they make there.
    auto w = core::write_new_file(path, bytes, core::user_file_mode());
    if (!w) {
        // Something may have appeared since the check above; that is answered like a file that was
        // there from the start.
        if (w.error().is(core::IoErrorKind::AlreadyExists)) return false;
        return std::unexpected(std::move(w).error());
    }
    return true;
}

// The folder being walked is not counted itself. A root holding only raw/notes/a.md of 10 bytes
// gives files 1, dirs 2, bytes 10.
struct TreeCounts {
    std::uint64_t files = 0;
    std::uint64_t dirs = 0;
    std::uint64_t bytes = 0;
    bool operator==(const TreeCounts&) const = default;
};

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// The names in a folder, in the order the file system lists them.
std::expected<std::vector<std::string>, LocalKbError> list_names(const fs::path& dir) {
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
    if (!d) return std::unexpected(io_error(core::IoError::last_os_error()));
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart, so
        // it is cleared before each call.
        errno = 0;
        const dirent* e = ::readdir(d.get());
        if (e == nullptr) {
            if (errno != 0) return std::unexpected(io_error(core::IoError::last_os_error()));
            break;
        }
        const std::string_view name = e->d_name;
        // Kept in the list, these two would send the recursive walks round in circles and make an
        // empty folder look filled.
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    return names;
}

// Returns the number of bytes moved, which copy_kb_tree compares with the size it saw. O_NOFOLLOW
// makes the open fail if the last part of the path has become a link since the caller's lstat.
std::expected<std::uint64_t, LocalKbError> copy_file_bytes(const fs::path& from, const fs::path& to, mode_t mode) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return std::unexpected(io_error(core::IoError::last_os_error()));
    // O_EXCL turns a name already present at the destination into an error instead of overwriting
    // it. Only the permission bits are passed on, and the umask still cuts them: 0666 becomes 0644
    // under 022.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 0777);
    if (out < 0) {
        // Taken before the close, which may itself change errno.
        const auto e = core::IoError::last_os_error();
        ::close(in);
        return std::unexpected(io_error(e));
    }
    std::uint64_t copied = 0;
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before any data came, so the same read is tried again.
            if (errno == EINTR) continue;
            const auto e = core::IoError::last_os_error();
            ::close(in);
            ::close(out);
            return std::unexpected(io_error(e));
        }
        if (n == 0) break;
        if (auto w = core::write_all_fd(out, std::string_view(buf, static_cast<std::size_t>(n))); !w) {
            ::close(in);
            ::close(out);
            return std::unexpected(io_error(w.error()));
        }
        copied += static_cast<std::uint64_t>(n);
    }
    ::close(in);
    // A write error may surface only at close, so its result counts; EINTR is not taken as such an
    // error.
    if (::close(out) != 0 && errno != EINTR) return std::unexpected(io_error(core::IoError::last_os_error()));
    return copied;
}

// Walks depth first into a destination folder that must already exist. The first failure stops the
// walk and leaves the partial copy behind, so the caller has to remove it.
std::expected<TreeCounts, LocalKbError> copy_kb_tree(const fs::path& from, const fs::path& to) {
    TreeCounts counts;
    auto names = list_names(from);
    if (!names) return std::unexpected(std::move(names.error()));
    for (const std::string& name : *names) {
        const fs::path src = from / name;
        const fs::path dst = to / name;
        struct stat st {};
        // lstat describes a link itself; stat would report what it points to, and the link check
        // below would never match.
        if (::lstat(src.c_str(), &st) != 0) return std::unexpected(io_error(core::IoError::last_os_error()));
        if (S_ISLNK(st.st_mode)) {
            return std::unexpected(invalid_target("知识库含符号链接，无法安全迁移：" + src.string()));
        }
        if (S_ISDIR(st.st_mode)) {
            // Copied folders get 0755 less the umask, not the mode of their source, while files
            // keep their permission bits subject to the umask.
            if (::mkdir(dst.c_str(), 0755) != 0) return std::unexpected(io_error(core::IoError::last_os_error()));
            auto sub = copy_kb_tree(src, dst);
            if (!sub) return sub;
            counts.files += sub->files;
            counts.bytes += sub->bytes;
            // The extra one is the child folder itself: a raw folder with two empty subfolders
            // returns 2 and adds 3 here.
            counts.dirs += sub->dirs + 1;
        } else if (S_ISREG(st.st_mode)) {
            auto copied = copy_file_bytes(src, dst, st.st_mode);
            if (!copied) return std::unexpected(std::move(copied.error()));
            const auto expected = static_cast<std::uint64_t>(st.st_size);
            // Catches a file that changed length between the lstat and the end of the copy. 100
            // bytes seen and 120 copied reports files 1/1 and bytes 120/100.
            if (*copied != expected) return std::unexpected(verification_failed(1, 1, *copied, expected));
            counts.files += 1;
            counts.bytes += *copied;
        } else {
            // A pipe or device cannot be copied as data (reading a pipe
            // could wait forever).
            return std::unexpected(invalid_target("知识库含不支持的特殊文件：" + src.string()));
        }
    }
    return counts;
}

// Takes sizes from the file system rather than from the copy loop, which makes it a second,
// separate count to hold against the one from copy_kb_tree.
std::expected<TreeCounts, LocalKbError> count_kb_tree(const fs::path& dir) {
    TreeCounts counts;
    auto names = list_names(dir);
    if (!names) return std::unexpected(std::move(names.error()));
    for (const std::string& name : *names) {
        const fs::path p = dir / name;
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return std::unexpected(io_error(core::IoError::last_os_error()));
        if (S_ISDIR(st.st_mode)) {
            auto sub = count_kb_tree(p);
            if (!sub) return sub;
            counts.files += sub->files;
            counts.bytes += sub->bytes;
            counts.dirs += sub->dirs + 1;
        } else if (S_ISREG(st.st_mode)) {
            counts.files += 1;
            counts.bytes += static_cast<std::uint64_t>(st.st_size);
        } else {
            // Links end up here too: copy_kb_tree makes only folders and regular files, so
            // anything else in staging did not come from the copy.
            return std::unexpected(invalid_target("迁移暂存目录含不支持的文件：" + p.string()));
        }
    }
    return counts;
}

// The path without trailing "/" and "." components, so that "kb/" and
// "kb/." name the folder kb.
fs::path without_trailing_dots(const fs::path& p) {
    std::string s = p.string();
    // "kb/./" loses its slash, then its "/.", and ends as "kb". The size limits leave "/" and "/."
    // whole, and migrate_checked refuses both.
    for (;;) {
        if (s.size() > 1 && s.back() == '/') {
            s.pop_back();
        } else if (s.size() > 2 && s.ends_with("/.")) {
            s.resize(s.size() - 2);
        } else {
            break;
        }
    }
    return fs::path(s);
}

// Compares whole components, so /a/kb2 is not inside /a/kb although the text begins alike. Equal
// paths count as within. Both paths should be resolved first, since links and ".." are not looked
// through here.
bool is_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

std::expected<LocalKbMigrateResult, LocalKbError> migrate_checked(const fs::path& source, const fs::path& target) {
    struct stat st {};
    // The source may be a link to a folder, as stat follows it. A missing source is reported as
    // not a directory as well.
    if (::stat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return std::unexpected(kb_error(LocalKbError::Kind::NotADirectory, source.string()));
    }
    std::error_code ec;
    const fs::path canonical_source = fs::canonical(source, ec);
    if (ec) return std::unexpected(io_error(ec));

    const fs::path cleaned = without_trailing_dots(target);
    const fs::path parent = cleaned.parent_path();
    // A bare name such as "kb" has an empty parent, and "/" is its own parent; neither gives a
    // folder to stage in.
    if (parent.empty() || cleaned == parent) return std::unexpected(invalid_target("目标目录必须有可写的上级目录"));
    if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return std::unexpected(kb_error(LocalKbError::Kind::PathMissing, parent.string()));
    }
    const fs::path canonical_parent = fs::canonical(parent, ec);
    if (ec) return std::unexpected(io_error(ec));
    const fs::path name = cleaned.filename();
    if (name.empty() || name == "." || name == "..") return std::unexpected(invalid_target("请选择具体的目标目录"));
    // The target may not exist yet, so its parent is resolved and the name added. That is why "."
    // and ".." had to be refused above.
    const fs::path canonical_target = canonical_parent / name;

    // Checked both ways. With a target directly inside the source, staging would lie in the source
    // too and the copy would walk into its own output.
    if (is_within(canonical_target, canonical_source) || is_within(canonical_source, canonical_target)) {
        return std::unexpected(invalid_target("源目录与目标目录不能相同，也不能互相嵌套"));
    }
    bool target_exists = false;
    // Followed first: a link whose destination is gone counts as nothing there.
    if (::stat(canonical_target.c_str(), &st) == 0) {
        // Asks again without following, because the stat above cannot show that the target is a
        // link.
        if (::lstat(canonical_target.c_str(), &st) != 0) return std::unexpected(io_error(core::IoError::last_os_error()));
        target_exists = true;
        if (S_ISLNK(st.st_mode)) return std::unexpected(invalid_target("目标目录不能是符号链接"));
        if (!S_ISDIR(st.st_mode)) {
            return std::unexpected(kb_error(LocalKbError::Kind::NotADirectory, canonical_target.string()));
        }
        auto names = list_names(canonical_target);
        if (!names) return std::unexpected(std::move(names.error()));
        if (!names->empty()) {
            return std::unexpected(invalid_target("目标目录不是空目录；为避免覆盖或混合资料，请选择一个空目录"));
        }
    }

    // Lies in the same folder as the target, so the final rename needs no copying between file
    // systems.
    const fs::path staging = canonical_parent / kb_migration_staging_name();
    if (::mkdir(staging.c_str(), 0755) != 0) return std::unexpected(io_error(core::IoError::last_os_error()));
    auto cleanup = [&](LocalKbError e) -> std::expected<LocalKbMigrateResult, LocalKbError> {
        std::error_code ignored;
        // A failed removal is ignored so that the error which stopped the migration is the one the
        // caller sees.
        fs::remove_all(staging, ignored);
        return std::unexpected(std::move(e));
    };
    auto copied = copy_kb_tree(canonical_source, staging);
    if (!copied) return cleanup(std::move(copied.error()));
    auto recounted = count_kb_tree(staging);
    if (!recounted) return cleanup(std::move(recounted.error()));
    if (*recounted != *copied) {
        return cleanup(verification_failed(recounted->files, copied->files, recounted->bytes, copied->bytes));
    }
    // rmdir takes away only an empty folder. If something was put there since the check above, the
    // call fails and those files stay.
    if (target_exists && ::rmdir(canonical_target.c_str()) != 0) {
        return cleanup(io_error(core::IoError::last_os_error()));
    }
    // A folder can be renamed onto nothing or onto an empty folder, but not onto a link. A
    // dangling link, taken for nothing above, therefore fails here.
    if (::rename(staging.c_str(), canonical_target.c_str()) != 0) {
        return cleanup(io_error(core::IoError::last_os_error()));
    }
    (void)core::fsync_dir(canonical_parent);

    LocalKbMigrateResult out;
    out.source = canonical_source;
    out.target = canonical_target;
    out.files_copied = copied->files;
    out.dirs_copied = copied->dirs;
    out.bytes_copied = copied->bytes;
    // A constant, not a measurement: the steps above only read the source.
    out.source_preserved = true;
    return out;
}

}  // namespace

std::string_view local_kb_guide_page() { return kGuidePage; }

std::string kb_migration_staging_name() {
    std::string hex = core::new_uuid_v4();
    std::erase(hex, '-');
    return ".quillmark-kb-migrating-" + hex;
}

std::string expand_home_path(std::string_view path) {
    if (!path.starts_with('~')) return std::string(path);
    const std::string_view rest = path.substr(1);
    // "~name" is the shell's form for another user's home and comes back unchanged.
    if (!rest.empty() && rest.front() != '/' && rest.front() != '\\') return std::string(path);
    auto home = platform::home_dir();
    if (!home) return std::string(path);
    // The rest keeps its own separator: with home /home/u, "~/kb" gives /home/u/kb and "~" gives
    // /home/u.
    return home->string() + std::string(rest);
}

std::expected<LocalKbCreateResult, LocalKbError> create_local_kb_layout(const fs::path& root,
                                                                        const core::Clock& clock) {
    LocalKbCreateResult out;
    out.path = root;
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
        std::error_code ec;
        fs::create_directories(root, ec);
        if (ec) return std::unexpected(io_error(ec));
        // Counts one however many parents were made on the way, so a fresh root ends at 9: itself
        // and the eight layout entries.
        out.dirs_created = 1;
        out.reused_existing = false;
    } else {
        if (!S_ISDIR(st.st_mode)) return std::unexpected(kb_error(LocalKbError::Kind::NotADirectory, root.string()));
        out.reused_existing = true;
    }
    for (std::string_view sub : kLayout) {
        const fs::path dir = root / sub;
        if (exists_following(dir)) continue;
        std::error_code ec;
        fs::create_directories(dir, ec);
        // What was made so far stays. A repeated call skips it and goes on with the rest.
        if (ec) return std::unexpected(io_error(ec));
        ++out.dirs_created;
    }
    // Has to follow the folder loop, which makes the wiki folder that index.md goes into.
    for (const auto& [file, content] : {std::pair{root / "wiki" / "index.md", kGuidePage},
                                        std::pair{root / "gap-log.md", kGapLog}}) {
        auto written = write_if_missing(file, content);
        if (!written) return std::unexpected(io_error(written.error()));
        if (*written) ++out.files_created;
    }
    // The time of this call, also when the folder was already there.
    out.created_at = clock.now();
    return out;
}

std::expected<LocalKbMigrateResult, LocalKbError> migrate_local_kb_tree(const fs::path& source,
                                                                        const fs::path& target) {
    return migrate_checked(source, target);
}

}  // namespace qm::settings
