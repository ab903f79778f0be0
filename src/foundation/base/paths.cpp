/*
 * Works out where the program's data lives, checks that layout and makes its folders.
 * resolve_v5_paths goes from variant to data root to a filled V5Paths without creating anything;
 * ensure_v5_directories then takes that struct, verifies the credential layout and creates or
 * tightens the folders. A wrong layout or a folder that cannot be made stops the work, while a
 * folder that cannot be tightened is logged and passed over. The instance lock path is chosen
 * separately, from the app root and the session's runtime folder.
 */
#include "foundation/base/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/owner_only.h"
#include "foundation/platform/dirs.h"
#include "foundation/platform/files.h"

namespace qm::base {

namespace fs = std::filesystem;

std::string AppDataError::text() const {
    switch (kind) {
        case Kind::HomeNotFound: return "找不到用户主目录";
        case Kind::InvalidIdentity: return "应用身份无效: " + detail;
        case Kind::InvalidDataDir: return "应用数据目录无效: " + detail;
        case Kind::Io: return "IO 错误: " + detail;
        case Kind::DbConnect: return "数据库连接失败: " + detail;
        case Kind::DbMigrate: return "数据库迁移失败: " + detail;
    }
    return {};
}

// The kind decides which field is read: path for the link and folder cases, detail for provenance
// and hardening, io for I/O. The helpers below fill just that field, so a new kind needs a
// matching one.
std::string V5PathError::text() const {
    switch (kind) {
        case Kind::AppDataRootUnavailable: return "无法解析 QuillMark AppData 根";
        case Kind::SymlinkNotAllowed: return "v5 目录不允许使用符号链接：" + path.string();
        case Kind::NotADirectory: return "v5 路径不是目录：" + path.string();
        case Kind::Provenance: return "v5 variant/path provenance 校验失败：" + detail;
        case Kind::Io: return "无法准备 v5 目录：" + io.text();
        case Kind::Hardening: return "无法加固 v5 目录权限：" + detail;
    }
    return {};
}

namespace {

V5PathError path_error(V5PathError::Kind kind, const fs::path& path) {
    V5PathError e;
    e.kind = kind;
    e.path = path;
    return e;
}

V5PathError detail_error(V5PathError::Kind kind, std::string detail) {
    V5PathError e;
    e.kind = kind;
    e.detail = std::move(detail);
    return e;
}

V5PathError io_error(core::IoError io) {
    V5PathError e;
    e.kind = V5PathError::Kind::Io;
    e.io = std::move(io);
    return e;
}

// A path as compared here: rooted or not, and its components without the
// empty ones and "." (only '/' separates).
struct Components {
    // Without this "/a/b" and "a/b" would compare equal, since their parts are the same.
    bool rooted = false;
    std::vector<std::string> parts;
    bool operator==(const Components&) const = default;
};

// Purely textual, without touching the disk: "/d//./v5/" gives rooted with "d" and "v5". A ".." is
// kept as an ordinary part, so a path that uses one does not equal the plain spelling.
Components components_of(const fs::path& p) {
    Components c;
    std::string_view rest(p.native());
    c.rooted = !rest.empty() && rest.front() == '/';
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (!part.empty() && part != ".") c.parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return c;
}

// The base is taken by value, so one root can be extended several times without being changed.
Components child_of(Components base, std::initializer_list<std::string_view> names) {
    for (auto n : names) base.parts.emplace_back(n);
    return base;
}

// mkdir -p, each new folder with `mode` (the umask still applies).
core::IoResult<void> make_dirs(const fs::path& path, mode_t mode) {
    const Components c = components_of(path);
    // Starts with the slash of a rooted path, and the loop adds one only from the second part on:
    // "/x/y" is tried as "/x", then "/x/y". An empty path has no parts and succeeds without doing
    // anything.
    std::string prefix = c.rooted ? "/" : "";
    for (size_t i = 0; i < c.parts.size(); ++i) {
        if (i > 0) prefix += '/';
        prefix += c.parts[i];
        if (::mkdir(prefix.c_str(), mode) == 0) continue;
        const int err = errno;
        // An existing prefix is fine if it is a folder. stat follows links here, so a link to a
        // folder is accepted on the way, and a plain file answers ENOTDIR. A failure midway leaves
        // the folders made so far.
        if (err != EEXIST) return std::unexpected(core::IoError::from_errno(err));
        struct stat st {};
        if (::stat(prefix.c_str(), &st) != 0) return std::unexpected(core::IoError::last_os_error());
        if (!S_ISDIR(st.st_mode)) return std::unexpected(core::IoError::from_errno(ENOTDIR));
    }
    return {};
}

// Accepts an existing folder, refuses a link or anything else, creates a
// missing one.
std::expected<void, V5PathError> ensure_folder(const fs::path& path, mode_t mode) {
    struct stat st {};
    // lstat sees the entry itself, so a link is refused even when it leads to a proper folder. An
    // existing folder is accepted with the mode it has; tightening it is left to restrict_or_log.
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return std::unexpected(path_error(V5PathError::Kind::SymlinkNotAllowed, path));
        if (!S_ISDIR(st.st_mode)) return std::unexpected(path_error(V5PathError::Kind::NotADirectory, path));
        return {};
    }
    if (errno != ENOENT) return std::unexpected(io_error(core::IoError::last_os_error()));
    auto made = make_dirs(path, mode);
    if (!made) return std::unexpected(io_error(std::move(made).error()));
    return {};
}

// Best effort by design of its callers: it returns nothing, so a folder owned by someone else, for
// example, costs a log line and not the start.
void restrict_or_log(const fs::path& folder) {
    auto restricted = restrict_dir_to_current_user(folder);
    if (restricted) return;
    const V5PathError hardening =
        detail_error(V5PathError::Kind::Hardening, restricted.error().text());
    append_diagnostic_log_line(fmt::format(
        "[startup] 目录权限加固失败,已跳过继续启动(不影响使用,但该目录未收紧到仅当前用户): {} — {}",
        folder.string(), hardening.text()));
}

constexpr mode_t kPrivateMode = 0700;

}  // namespace

std::expected<fs::path, V5PathError> resolve_app_data_root(AppVariant variant) {
    auto home = platform::data_home();
    if (!home) {
        V5PathError e;
        e.kind = V5PathError::Kind::AppDataRootUnavailable;
        return std::unexpected(std::move(e));
    }
    // The "data" level below the variant's folder is one of the two endings that
    // verify_credential_paths_layout accepts.
    return *home / std::string(app_variant_data_folder_name(variant)) / "data";
}

// Only joins names; nothing is looked up or created. The names of the v5 folder, the credentials
// folder and its two files are repeated in verify_credential_paths_layout, so changing one here
// alone makes ensure_v5_directories refuse the result.
V5Paths build_v5_paths(const fs::path& app_root, AppVariant variant) {
    V5Paths p;
    p.app_root = app_root;
    p.v5_dir = app_root / "v5";
    p.database_path = p.v5_dir / "quillmark.db";
    p.settings_path = p.v5_dir / "settings.json";
    p.credentials_dir = p.v5_dir / "credentials";
    p.credential_store_path = p.credentials_dir / "credential-store.sqlite";
    p.master_key_path = p.credentials_dir / "master-key.v1";
    p.source_views_dir = p.v5_dir / "source-views";
    p.artifacts_dir = p.v5_dir / "artifacts";
    p.indexes_dir = p.v5_dir / "indexes";
    p.skill_revisions_dir = p.v5_dir / "skill-revisions";
    p.skill_quarantine_dir = p.v5_dir / "skill-quarantine";
    p.runtime_dir = p.v5_dir / "runtime";
    p.channels_dir = p.v5_dir / "channels";
    p.diagnostics_dir = p.v5_dir / "diagnostics";
    p.notes_dir = p.v5_dir / "notes";
    p.hotwords_dir = p.v5_dir / "hotwords";
    p.updates_dir = p.v5_dir / "updates";
    p.web_recheck_dir = p.v5_dir / "web-recheck";
    p.variant = variant;
    return p;
}

// Stops at the first step that fails and puts that step's name before the cause, so the two
// failures can be told apart in the text.
std::expected<V5Paths, core::TextError> resolve_v5_paths() {
    auto variant = current_app_variant();
    if (!variant) return std::unexpected(core::TextError{"解析 AppVariant 失败:" + variant.error().text()});
    auto root = resolve_app_data_root(*variant);
    if (!root) return std::unexpected(core::TextError{"解析 v5 数据目录失败:" + root.error().text()});
    return build_v5_paths(*root, *variant);
}

// Goes from the cheapest test to the one that reads the disk: the variant recorded in the paths,
// the name of the root, the exact credential layout, then links. The first mismatch is returned.
std::expected<void, V5PathError> verify_credential_paths_layout(const V5Paths& paths,
                                                                AppVariant requested) {
    if (paths.variant != requested) {
        return std::unexpected(detail_error(
            V5PathError::Kind::Provenance,
            fmt::format("paths are {}, initializer requested {}", app_variant_debug_name(paths.variant),
                        app_variant_debug_name(requested))));
    }
    const std::string_view folder = app_variant_data_folder_name(requested);
    const Components root = components_of(paths.app_root);
    const auto& parts = root.parts;
    // The root may end in the variant's folder itself or in that folder followed by "data". The
    // size test comes first, because a root of one part has no second last one to read.
    const bool named = (!parts.empty() && parts.back() == folder) ||
                       (parts.size() >= 2 && parts.back() == "data" && parts[parts.size() - 2] == folder);
    if (!named) {
        return std::unexpected(
            detail_error(V5PathError::Kind::Provenance, fmt::format("app_root does not match {}", folder)));
    }
    // Compared as components, so a doubled or trailing slash makes no difference, but a file
    // placed elsewhere or reached through ".." does.
    const bool exact =
        components_of(paths.v5_dir) == child_of(root, {"v5"}) &&
        components_of(paths.credentials_dir) == child_of(root, {"v5", "credentials"}) &&
        components_of(paths.credential_store_path) ==
            child_of(root, {"v5", "credentials", "credential-store.sqlite"}) &&
        components_of(paths.master_key_path) == child_of(root, {"v5", "credentials", "master-key.v1"});
    if (!exact) {
        return std::unexpected(detail_error(V5PathError::Kind::Provenance,
                                            "credential paths are not the exact v5 credential layout"));
    }
    for (const fs::path* file : {&paths.credential_store_path, &paths.master_key_path}) {
        // The error names the link that was found, which need not be the file asked about. A
        // lookup that fails is returned as an I/O error and not taken as "no link".
        auto link = platform::first_symlink_on_path(*file);
        if (!link) return std::unexpected(io_error(std::move(link).error()));
        if (*link) return std::unexpected(path_error(V5PathError::Kind::SymlinkNotAllowed, **link));
    }
    return {};
}

std::expected<void, V5PathError> ensure_v5_directories(const V5Paths& paths) {
    // The paths' own variant is passed, so the variant comparison cannot fail here; the root's
    // name, the layout and the links are what is tested before anything is created.
    QM_TRY(verify_credential_paths_layout(paths, paths.variant));

    // The variant's data folder and whatever is missing above it. New
    // folders are private to the user, as the XDG rules ask of the data home.
    const fs::path data_folder = paths.app_root.parent_path();
    // Empty when app_root is a single relative name, where there is nothing above it to make.
    if (!data_folder.empty()) {
        struct stat st {};
        if (::stat(data_folder.c_str(), &st) != 0) {
            auto made = make_dirs(data_folder, kPrivateMode);
            if (!made) return std::unexpected(io_error(std::move(made).error()));
        }
    }

    // The root and v5 hold the database, settings and logs: without a
    // private mode a 022 umask would leave them readable by every local user.
    QM_TRY(ensure_folder(paths.app_root, kPrivateMode));
    QM_TRY(ensure_folder(paths.v5_dir, kPrivateMode));
    // Creation gave a new folder 0700 at most, so this matters chiefly for one that existed: 0755
    // from an earlier run becomes 0700.
    restrict_or_log(paths.app_root);
    restrict_or_log(paths.v5_dir);
    // Every folder below is ours alone as well: made so when it is created,
    // tightened when it exists.
    const fs::path logs = paths.logs_dir();
    // The list holds addresses, which is why the logs folder is first put in a named local. A
    // folder missing from this list is neither created nor tightened here.
    for (const fs::path* dir :
         {&paths.source_views_dir, &paths.artifacts_dir, &paths.indexes_dir, &paths.runtime_dir,
          &paths.diagnostics_dir, &paths.notes_dir, &paths.hotwords_dir, &paths.updates_dir, &paths.web_recheck_dir,
          &paths.credentials_dir, &paths.skill_revisions_dir, &paths.skill_quarantine_dir, &paths.channels_dir,
          &logs}) {
        // A failure here ends the loop and leaves the earlier folders in place; calling again is
        // harmless, since existing folders are accepted.
        QM_TRY(ensure_folder(*dir, kPrivateMode));
        restrict_or_log(*dir);
    }
    return {};
}

std::filesystem::path instance_lock_path(const std::filesystem::path& app_root,
                                         const std::filesystem::path& runtime_dir) {
    // The fallback for every doubt below, so the caller gets a path in each case and no error.
    const std::filesystem::path in_root = app_root / "quillmark.instance.lock";
    // Filled by the stat inside the condition, so the tests on st must stay after it. A mode of
    // 0700 leaves nothing under the mask 077, while 0750 leaves 050 and sends the lock to the
    // root.
    struct stat st {};
    // Only a runtime folder that is the user's own, as the desktop session
    // makes it: one shared with others could hold a lock file they planted.
    if (runtime_dir.empty() || !runtime_dir.is_absolute() || ::stat(runtime_dir.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        return in_root;
    }
    // The runtime folder is shared by the user's programs, so the lock's name carries the identity
    // of this app root to keep separate roots from sharing one lock. The root should exist by now,
    // since a failed lookup falls back to the file inside it.
    auto identity = platform::file_identity(app_root);
    if (!identity) return in_root;
    std::string name = identity->to_string();
    // Turns a name such as "a:b" into "a-b".
    for (char& c : name) {
        if (c == ':') c = '-';
    }
    return runtime_dir / ("quillmark-" + name + ".instance.lock");
}

// A path may not be built from a null pointer, so an unset variable becomes an empty path, which
// the other overload answers with the lock in the app root.
std::filesystem::path instance_lock_path(const std::filesystem::path& app_root) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return instance_lock_path(app_root, runtime ? std::filesystem::path(runtime) : std::filesystem::path());
}

}  // namespace qm::base
