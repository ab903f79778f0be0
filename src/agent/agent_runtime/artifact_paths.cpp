/*
 * Decides whether a path text names something that can be opened under a session's root. The text
 * is first reduced to a path relative to the root by comparing components, then walked one
 * component at a time from the canonical root, with links resolved and containment tested again at
 * each step. The open at the end is only a probe, and its descriptor is closed at once.
 */
#include "agent/agent_runtime/artifact_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qm::agent_runtime {

namespace {

// Compares whole components, so /work/ab is not inside /work/a, while a path equal to the root is.
bool inside(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// The rest of `path` after `root`, when `root` is a prefix of it.
std::optional<std::filesystem::path> after(const std::filesystem::path& path, const std::filesystem::path& root) {
    // An empty root has no component that could differ and would otherwise count as a prefix of
    // every path.
    if (root.empty() || !inside(path, root)) return std::nullopt;
    std::filesystem::path rest;
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r)
        if (!r->empty()) ++p;
    for (; p != path.end(); ++p) rest /= *p;
    return rest;
}

}  // namespace

ArtifactPathAvailability check_artifact_path(const std::filesystem::path& canonical_root,
                                             const std::filesystem::path& stored_root, std::string_view text) {
    using A = ArtifactPathAvailability;
    if (text.empty() || text.size() > 4096 || text.find('\0') != std::string_view::npos) return A::rejected;
    const std::filesystem::path path{std::string(text)};
    // Refused before the prefix comparison, which is purely textual and would take /work/../etc as
    // lying under /work.
    for (const auto& part : path)
        if (part == "..") return A::rejected;
    std::filesystem::path relative = path;
    if (path.is_absolute()) {
        auto rest = after(path, canonical_root);
        if (!rest) rest = after(path, stored_root);
        if (!rest) return A::rejected;
        relative = *rest;
    }
    std::filesystem::path current = canonical_root;
    bool named = false;
    for (const auto& part : relative) {
        if (part == "." || part.empty()) continue;
        if (part == "/" || part.has_root_name()) return A::rejected;
        named = true;
        current /= part;
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) return errno == ENOENT ? A::missing : A::rejected;
        std::error_code ec;
        // A dangling link passes lstat but fails here, so it ends as rejected, not missing.
        auto canonical = std::filesystem::canonical(current, ec);
        if (ec || !inside(canonical, canonical_root)) return A::rejected;
        current = canonical;
    }
    if (!named) return A::rejected;
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) return A::rejected;
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return A::rejected;
    // O_NONBLOCK keeps a FIFO without a writer from stalling the open.
    const int fd = ::open(current.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return A::rejected;
    ::close(fd);
    return A::found;
}

}  // namespace qm::agent_runtime
