/*
 * Turns the configured knowledge-base root into a JSON status. compute_kb_status tests the root in
 * order (set, a folder, listable, cache layout ready) and returns at the first failure, so the
 * costly steps run for a bound base. It then tallies the cache index by category and sends one
 * Figures object down the tree: walk adds notes and sizes, and hands linked folders to size_walk
 * for sizes alone. The other two entry points obtain settings or reshape the answer and rely on
 * compute_kb_status for the state.
 */
#include "law/local_kb/status.h"

#include <dirent.h>
#include <sys/stat.h>

#include <string_view>

#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "law/local_kb/cache.h"
#include "law/local_kb/layout.h"
#include "foundation/settings/settings_record.h"
#include "foundation/settings/settings_store.h"

namespace qm::local_kb {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Matched exactly and with case, so raw/archive is left out of the note count while raw/Archive is
// counted. The names affect counting only; files below them still add to the size.
constexpr std::string_view kSkipped[] = {".git",     "dist",       "_inbox",      "target",      "archive",
                                         "__MACOSX", "00_ARCHIVE", "_deprecated", "node_modules"};

bool skipped_name(std::string_view name) {
    for (auto s : kSkipped)
        if (name == s) return true;
    return false;
}

// Looks at what follows the last dot, in lower case: A.MD counts, a.markdown and a name with no
// dot do not.
bool counted_extension(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string ext = core::ascii_lower(name.substr(dot + 1));
    return ext == "md" || ext == "txt";
}

struct Figures {
    std::uint64_t content = 0;
    std::uint64_t size = 0;
    // Goes false at the first entry that cannot be sized and is never set back; the total is then
    // reported as null, not as a partial sum.
    bool size_known = true;
};

// Saturates at UINT64_MAX. The test subtracts before it adds, because the sum itself could wrap.
void add_size(Figures& f, std::uint64_t s) { f.size = f.size > UINT64_MAX - s ? UINT64_MAX : f.size + s; }

// Sizes only, links followed, down to depth 3 (the sizing rule).
void size_walk(const fs::path& dir, int depth, Figures& f) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        f.size_known = false;
        return;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        const fs::path p = dir / e->d_name;
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) {
            f.size_known = false;
            continue;
        }
        // Links are followed here, so the depth bound is also what ends the walk when a link leads
        // back to a folder above it.
        if (S_ISREG(st.st_mode)) add_size(f, static_cast<std::uint64_t>(st.st_size));
        else if (S_ISDIR(st.st_mode) && depth + 1 <= 3) size_walk(p, depth + 1, f);
    }
    ::closedir(d);
}

// One walk for both figures: notes counted through real folders (no link
// followed, the skipped folder names and the cache left out), sizes of the
// files at most three levels down (links followed).
void walk(const fs::path& dir, const std::string& rel, int depth, bool counting, Figures& f) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        // Deeper folders are entered just to count notes, so failing to open one leaves the size
        // known.
        if (depth <= 3) f.size_known = false;
        return;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        const fs::path p = dir / e->d_name;
        const std::string child = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
        unsigned char type = e->d_type;
        struct stat lst {};
        // Some file systems give no type in d_type. lstat is used so that a link is still seen as
        // a link and takes the branch below.
        if (type == DT_UNKNOWN) {
            if (::lstat(p.c_str(), &lst) != 0) continue;
            type = S_ISDIR(lst.st_mode) ? DT_DIR : S_ISLNK(lst.st_mode) ? DT_LNK : S_ISREG(lst.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        const int child_depth = depth + 1;
        if (type == DT_DIR) {
            // Passed down as the new counting flag, so once a folder is left out nothing beneath
            // it is counted either.
            const bool count_below = counting && !skipped_name(name) && child != "raw/yuandian-cache";
            // A counted folder is followed to any depth. An uncounted one is entered only down to
            // level 3, for its sizes.
            if (count_below || child_depth <= 3) walk(p, child, child_depth, count_below, f);
            continue;
        }
        // Whatever a link points to is sized at most, never counted as a note.
        if (type == DT_LNK) {
            if (child_depth > 3) continue;
            struct stat st {};
            if (::stat(p.c_str(), &st) != 0) {
                f.size_known = false;
                continue;
            }
            if (S_ISREG(st.st_mode)) add_size(f, static_cast<std::uint64_t>(st.st_size));
            else if (S_ISDIR(st.st_mode) && child_depth < 3) size_walk(p, child_depth, f);
            else if (S_ISDIR(st.st_mode)) {
                // Files in a folder linked at level 3 would sit at level 4 and are not sized. It
                // is opened only to learn whether it can be, as a real folder at that level would
                // be.
                DIR* probe = ::opendir(p.c_str());
                if (!probe) f.size_known = false;
                else ::closedir(probe);
            }
            continue;
        }
        if (type != DT_REG) continue;
        // Counting has no depth limit, sizing does: a/b/c/four.txt raises content but not size.
        if (counting && counted_extension(name)) ++f.content;
        if (child_depth <= 3) {
            if (::lstat(p.c_str(), &lst) == 0) add_size(f, static_cast<std::uint64_t>(lst.st_size));
            else f.size_known = false;
        }
    }
    ::closedir(d);
}

Json unbound(const std::optional<std::string>& configured) {
    return Json{{"state", "unbound"}, {"configured_root", configured ? Json(*configured) : Json(nullptr)}};
}

}  // namespace

// The first matching rule wins: rh_fg_detail and law_vector_search both give 法规, and an unknown
// type falls through to 其他.
std::string cache_category(std::string_view q) {
    if (q.starts_with("rh_ft_") || q.starts_with("rh_fg_") || q == "law_vector_search") return "法规";
    if (q.starts_with("rh_pt") || q.starts_with("rh_qw") || q == "case_vector_search") return "案例";
    if (q.starts_with("rh_enterprise")) return "企业";
    return "其他";
}

Json compute_kb_status(const settings::Settings& legacy) {
    if (!legacy.local_kb_root || core::is_blank(*legacy.local_kb_root)) return unbound(std::nullopt);
    const std::string& typed = *legacy.local_kb_root;
    const fs::path root(expand_home_path(typed));
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return unbound(typed);
    // stat succeeds on a folder whose entries may not be listed, so opening it is the real test of
    // access.
    DIR* probe = ::opendir(root.c_str());
    if (!probe) return Json{{"state", "permission_denied"}, {"root", typed}};
    ::closedir(probe);
    // Can create the cache folder, so asking for the status may write to disk. A failure is
    // reported as permission_denied whatever its cause.
    const auto layout = ensure_yuandian_cache_paths(legacy);
    if (!layout) return Json{{"state", "permission_denied"}, {"root", typed}};
    std::uint64_t count = 0;
    Json breakdown = Json::object();
    // Without a loadable index the count stays 0 and the breakdown an empty object; the base is
    // still bound.
    if (auto index = load_yuandian_cache_index(*layout)) {
        count = index->size();
        for (const auto& [key, entry] : *index) {
            const std::string cat = cache_category(entry.query_type);
            // A category appears once an entry falls in it, starting from 0, so absent categories
            // have no key.
            breakdown[cat] = breakdown.value(cat, 0) + 1;
        }
    }
    Figures figures;
    walk(layout->root, "", 0, true, figures);
    Json last_write = nullptr;
    // The last write is the modification time of the index file, not of the newest note, and stays
    // null when there is no index.
    if (::stat(layout->index_path.c_str(), &st) == 0) {
        const auto t = core::SystemTime(std::chrono::duration_cast<core::SystemTime::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        last_write = core::format_rfc3339_local(t, core::Rfc3339Digits::Auto);
    }
    Json out = Json::object();
    out["state"] = "bound";
    out["root"] = layout->root.string();
    out["cache_dir"] = layout->cache_dir.string();
    out["cache_count"] = count;
    out["cache_breakdown"] = std::move(breakdown);
    out["content_count"] = figures.content;
    out["total_size_bytes"] = figures.size_known ? Json(figures.size) : Json(nullptr);
    out["last_write_at"] = std::move(last_write);
    return out;
}

Json detect_kb_status() {
    auto legacy = settings::load_settings();
    return compute_kb_status(legacy ? *legacy : settings::Settings{});
}

Json kb_memory_diagnostic(const settings::Settings& legacy) {
    Json status = compute_kb_status(legacy);
    // Stays null for a blank root, while the configured value is still reported as typed.
    Json resolved = nullptr;
    if (legacy.local_kb_root && !core::is_blank(*legacy.local_kb_root))
        resolved = expand_home_path(*legacy.local_kb_root);
    return Json{{"local_kb_enabled", legacy.local_kb_enabled ? Json(*legacy.local_kb_enabled) : Json(nullptr)},
                {"local_kb_root_configured", legacy.local_kb_root ? Json(*legacy.local_kb_root) : Json(nullptr)},
                {"local_kb_root_resolved", std::move(resolved)},
                {"local_kb_state", status["state"]}};
}

}  // namespace qm::local_kb
