/*
 * Turns a relative path into a folder under the v5 root and refuses one that would land outside
 * it. The names are screened first, then the joined path is resolved and compared with the
 * resolved root, both before and after the optional creation. Errors come back as text, and a
 * refusal before the creation leaves the disk untouched.
 */
#include "foundation/base/managed_paths.h"

#include <system_error>

#include "foundation/core/error.h"

namespace qm::base {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> resolve_managed_appdata_path(const fs::path& v5_dir, const fs::path& relative,
                                                                 bool create) {
    if (relative.empty() || relative.has_root_path())
        return std::unexpected(std::string("managed AppData relative path is invalid"));
    // Rebuilt from the accepted parts: "a/./b/" adds "a" and "b", while "." alone leaves v5_dir
    // itself, which counts as inside.
    fs::path joined = v5_dir;
    for (const fs::path& part : relative) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        if (name == ".." || name.find('/') != std::string::npos)
            return std::unexpected(std::string("managed AppData relative path is invalid"));
        joined /= part;
    }
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(v5_dir, ec);
    if (ec) return std::unexpected(ec.message());
    // With links resolved; checked before anything is created, so a link
    // inside the folder cannot lead the creation out of it, and again after.
    auto inside = [&]() -> std::expected<fs::path, std::string> {
        const fs::path resolved = fs::weakly_canonical(joined, ec);
        if (ec) return std::unexpected(ec.message());
        // Whole components are compared, so with root /d/v5 the path /d/v5-old fails at its last
        // component, where a plain text prefix test would let it through.
        auto p = resolved.begin();
        for (auto r = root.begin(); r != root.end(); ++r, ++p) {
            if (p == resolved.end() || *r != *p)
                return std::unexpected(std::string("managed AppData path escaped v5 root"));
        }
        return resolved;
    };
    QM_TRY(inside());
    if (create) {
        fs::create_directories(joined, ec);
        if (ec) return std::unexpected(ec.message());
    }
    const fs::path resolved = QM_TRY(inside());
    return resolved;
}

}  // namespace qm::base
