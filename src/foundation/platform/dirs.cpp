/*
 * Works out the user's folders from environment variables, the passwd database and the
 * user-dirs.dirs file. Everything rests on home_dir: data_home and config_home use it when their
 * XDG variable is not an absolute path, and user_dir needs it before it looks at anything else.
 * Nothing is cached, so each call sees the current environment and file. Functions here only read
 * the disk; a returned folder other than home may not exist.
 */
#include "foundation/platform/dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/trim.h"

namespace qm::platform {

namespace {

// Unset, empty and relative values all give nullopt, since an empty string's first character is
// the terminator and not '/'.
std::optional<std::string> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return std::string(value);
}

// realpath fails unless the whole path exists, so this suits only folders that must already be
// there.
core::IoResult<std::filesystem::path> real_path(const std::filesystem::path& p) {
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf) == nullptr) return std::unexpected(core::IoError::last_os_error());
    return std::filesystem::path(buf);
}

// realpath of the longest existing prefix, with the missing rest appended.
core::IoResult<std::filesystem::path> real_path_of_existing_prefix(const std::filesystem::path& p) {
    std::vector<std::string> parts;
    for (const auto& c : p.relative_path()) {
        const std::string s = c.string();
        if (!s.empty() && s != ".") parts.push_back(s);
    }
    // Tries n = parts.size() down to 0, the bare root included. For /b/link/new/share with link
    // pointing to /b/xdg, n = 4 and n = 3 fail with ENOENT, n = 2 resolves to /b/xdg, and
    // new/share is appended.
    for (size_t n = parts.size() + 1; n-- > 0;) {
        std::filesystem::path prefix = p.root_path();
        for (size_t i = 0; i < n; ++i) prefix /= parts[i];
        char buf[PATH_MAX];
        if (::realpath(prefix.c_str(), buf) != nullptr) {
            std::filesystem::path out(buf);
            for (size_t i = n; i < parts.size(); ++i) out /= parts[i];
            // Any ".." in the missing rest is folded as text, as there is no folder on disk to
            // resolve it against.
            return out.lexically_normal();
        }
        // Only a missing entry justifies trying a shorter prefix. Other errors, such as a refused
        // search permission or a link loop, are reported instead of being hidden by a parent that
        // resolves.
        if (errno != ENOENT) return std::unexpected(core::IoError::last_os_error());
    }
    return std::unexpected(core::IoError::from_errno(ENOENT));
}

std::optional<std::string> passwd_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no fixed limit, hence the default size; the loop below doubles
    // the buffer for as long as the entry does not fit.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* result = nullptr;
    while (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &result) == ERANGE) {
        buf.resize(buf.size() * 2);
    }
    // A user without an entry leaves result null. The fields of pw point into buf, so the folder
    // is copied into a string before buf goes away.
    if (result == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] != '/') return std::nullopt;
    return std::string(pw.pw_dir);
}

// One entry of user-dirs.dirs, read as xdg-user-dirs writes it:
// XDG_<NAME>_DIR="$HOME/…" or an absolute path in double quotes; the last
// valid line wins.
std::optional<std::filesystem::path> read_user_dir_entry(std::string_view contents,
                                                         std::string_view key,
                                                         const std::filesystem::path& home) {
    std::optional<std::filesystem::path> found;
    std::istringstream in{std::string(contents)};
    std::string line;
    while (std::getline(in, line)) {
        std::string_view p(line);
        auto skip_blanks = [&] {
            p = core::trim_start(p, core::is_space_or_tab);
        };
        skip_blanks();
        // A longer name that merely starts with the key passes here but is dropped below, where
        // '=' must follow after optional blanks.
        if (!p.starts_with(key)) continue;
        p.remove_prefix(key.size());
        skip_blanks();
        if (p.empty() || p.front() != '=') continue;
        p.remove_prefix(1);
        skip_blanks();
        if (p.empty() || p.front() != '"') continue;
        p.remove_prefix(1);
        bool relative = false;
        if (p.starts_with("$HOME/")) {
            // Removes the slash too, so the value is relative; with a leading '/' the later home /
            // value would discard home.
            p.remove_prefix(6);
            relative = true;
        } else if (p.empty() || p.front() != '/') {
            continue;
        }
        std::string value;
        bool closed = false;
        while (!p.empty()) {
            char ch = p.front();
            p.remove_prefix(1);
            if (ch == '"') {
                closed = true;
                break;
            }
            // A backslash makes the next character literal, so \" adds a quote to the value
            // instead of closing it.
            if (ch == '\\' && !p.empty()) {
                ch = p.front();
                p.remove_prefix(1);
            }
            value.push_back(ch);
        }
        // A line without its closing quote is skipped and leaves an earlier valid entry in place.
        if (!closed) continue;
        // "$HOME/" alone yields home itself; joining an empty path would add a trailing separator.
        found = relative ? (value.empty() ? home : home / value) : std::filesystem::path(value);
    }
    return found;
}

// An unknown home gives nullopt even if the variable is set. A missing file, or one without a
// valid entry for the key, moves on to the variable and then to the fallback name under home.
std::optional<std::filesystem::path> user_dir(std::string_view key, const char* fallback) {
    auto home = home_dir();
    if (!home) return std::nullopt;
    if (auto config = config_home()) {
        std::ifstream file(*config / "user-dirs.dirs", std::ios::binary);
        if (file) {
            std::ostringstream contents;
            contents << file.rdbuf();
            if (auto entry = read_user_dir_entry(contents.str(), key, *home)) return entry;
        }
    }
    if (auto env = absolute_env(std::string(key).c_str())) return std::filesystem::path(*env);
    return *home / fallback;
}

}  // namespace

core::IoResult<std::filesystem::path> home_dir() {
    std::optional<std::string> home = absolute_env("HOME");
    if (!home) home = passwd_home();
    if (!home) return std::unexpected(core::IoError::custom(core::IoErrorKind::NotFound,
                                                            "home directory is unknown"));
    // A HOME that is absolute but does not exist fails here; the passwd entry is not tried in that
    // case.
    return real_path(*home);
}

core::IoResult<std::filesystem::path> data_home() {
    if (auto xdg = absolute_env("XDG_DATA_HOME")) return real_path_of_existing_prefix(*xdg);
    auto home = QM_TRY(home_dir());
    return real_path_of_existing_prefix(home / ".local" / "share");
}

core::IoResult<std::filesystem::path> config_home() {
    // Taken as written, without resolving links or checking that it exists, unlike data_home.
    if (auto xdg = absolute_env("XDG_CONFIG_HOME")) return std::filesystem::path(*xdg);
    auto home = QM_TRY(home_dir());
    return home / ".config";
}

std::optional<std::filesystem::path> documents_dir() {
    return user_dir("XDG_DOCUMENTS_DIR", "Documents");
}

std::optional<std::filesystem::path> desktop_dir() { return user_dir("XDG_DESKTOP_DIR", "Desktop"); }

std::optional<std::filesystem::path> downloads_dir() { return user_dir("XDG_DOWNLOAD_DIR", "Downloads"); }

std::expected<std::filesystem::path, std::string> user_documents_dir() {
    if (auto documents = documents_dir()) return *documents;
    if (auto home = home_dir()) return *home;
    return std::unexpected(std::string("无法解析用户文档目录"));
}

}  // namespace qm::platform
