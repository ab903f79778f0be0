/*
 * Walks a material folder depth first through directory descriptors and sorts what it finds into
 * listed files, exclusions with a reason, and materials classified by stage and kind. Each
 * directory entry goes to the folder or the file branch; an excluded folder is still walked, and
 * hands its reason down to the files below it. Folders that cannot be read do not stop the walk
 * but mark the result partial. One walker object gathers the results, issues and log counts of a
 * walk, while the probe for the collaboration folder is process-wide and guarded by a mutex.
 */
#include "case/materials/material_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>
#include <map>
#include <mutex>

#include "foundation/base/diagnostic_log.h"
#include "case/materials/file_identity.h"
#include "case/materials/inventory_revision.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "case/materials/extraction_gate.h"
#include "case/materials/file_digest.h"
#include "case/materials/file_identity.h"
#include "case/materials/material_classification.h"
#include "foundation/platform/files.h"

namespace qm::materials {
namespace fs = std::filesystem;

namespace {

// Guards the function held in `probe_slot`; take it before reading or replacing that function.
std::mutex g_probe_mu;
// The function object is allocated once and never freed, so it stays usable while other statics
// are being destroyed at exit.
std::function<bool()>& probe_slot() {
    static auto* p = new std::function<bool()>();
    return *p;
}

using core::ascii_lower;

bool iequals_ascii(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// Empty segments are dropped, so "/a//b/" gives "a" and "b", and an empty path gives none. The
// views point into `path`, which must outlive them.
std::vector<std::string_view> split_segments(std::string_view path) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Per-reason log lines: the first 20 of each code, every call counted.
struct ReasonLog {
    std::map<std::string, uint64_t> counts;
    void log(std::string_view code, std::optional<std::string_view> relative) {
        uint64_t& n = counts[std::string(code)];
        ++n;
        if (n > 20) return;
        std::string line = fmt::format("[scanner] reason_code={}", code);
        if (relative) line += fmt::format(" relative={}", *relative);
        base::append_diagnostic_log_line(std::move(line));
    }
    // Only codes that went over the limit get a summary line: 25 calls give 20 single lines and
    // then one with count=25.
    void summary() {
        for (const auto& [code, n] : counts)
            if (n > 20) base::append_diagnostic_log_line(fmt::format("[scanner] summary reason_code={} count={}", code, n));
    }
};

// Lexical normalisation; nullopt when a ".." has nothing left to remove.
std::optional<fs::path> normalise_components(const fs::path& p) {
    std::vector<std::string> parts;
    bool absolute = p.is_absolute();
    for (const auto& c : p) {
        const std::string s = c.string();
        if (s == "/" || s.empty() || s == ".") continue;
        if (s == "..") {
            // This holds for absolute paths too: "/a/../.." removes "a" and then fails, although
            // the system itself would stay at "/". The link check treats the failure as a target
            // outside the root.
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
            continue;
        }
        parts.push_back(s);
    }
    fs::path out = absolute ? fs::path("/") : fs::path();
    for (auto& s : parts) out /= s;
    return out;
}

// Compares whole components, so "/data/case" is a prefix of "/data/case/x" but not of
// "/data/case2".
bool starts_with_components(const fs::path& p, const fs::path& prefix) {
    auto a = p.begin();
    for (auto b = prefix.begin(); b != prefix.end(); ++b, ++a) {
        if (b->empty()) continue;  // trailing separator
        if (a == p.end() || *a != *b) return false;
    }
    return true;
}

// State of a single walk. `root`, `options` and the sink are borrowed, so they must outlive the
// walker.
struct Walker {
    const fs::path& root;
    const MaterialWalkOptions& options;
    std::optional<fs::path> canonical_root;
    MaterialFolderWalk out;
    ReasonLog log;
    uint64_t dropped_issues = 0;
    const WalkFileSink* on_file = nullptr;

    // Keeps the first 20 texts; the rest are only counted, and the end of the walk adds one line
    // with their number.
    void issue(std::string text) {
        if (out.issues.size() < 20) out.issues.push_back(std::move(text));
        else ++dropped_issues;
    }

    // Records a folder that could not be opened or read to its end; no `rel` means the root. A
    // path that breaks the relative path rules or holds a line break is not listed by name but
    // sets `unnamed_gaps`, as does the 21st distinct folder. The result becomes partial in every
    // case.
    void unreadable(std::optional<std::string_view> rel) {
        bool usable = false;
        if (rel) {
            const std::string_view r = *rel;
            usable = !relative_path_violation(r) && r.find_first_of("\n\r") == std::string_view::npos;
        }
        if (usable) {
            const std::string r(*rel);
            const bool listed =
                std::find(out.unreadable_folders.begin(), out.unreadable_folders.end(), r) != out.unreadable_folders.end();
            if (!listed && out.unreadable_folders.size() < 20) out.unreadable_folders.push_back(r);
            else if (!listed) out.unnamed_gaps = true;
            log.log("unreadable_directory", r);
        } else {
            out.unnamed_gaps = true;
            log.log("unreadable_directory", std::string_view("<root>"));
        }
        issue("无法扫描文件夹：没有读取权限或连接中断");
        out.partial = true;
    }

    // Compares the raw bytes, because two different names with invalid UTF-8 can turn into the
    // same display text.
    bool allowed_native(const NativeRelativePath& p) const {
        for (const auto& a : options.allowed_native_files)
            if (a.codec == p.codec && a.native_bytes == p.native_bytes) return true;
        return false;
    }

    // Compares by segments, so an option written "a//b" still matches the file "a/b".
    bool allowed_file(std::string_view display) const {
        const auto segs = split_segments(display);
        for (const auto& f : options.allowed_files)
            if (split_segments(f) == segs) return true;
        return false;
    }

    // A check supplied in the options replaces the built-in one completely.
    std::optional<std::string> direct_text(const fs::path& path, std::string_view name) const {
        if (options.direct_text_check) return options.direct_text_check(path, name);
        return direct_text_too_short_reason(path, name);
    }

    // `rel_bytes`: native relative path of the folder ("" for the root);
    // `display`: its display text; `inherited`: innermost excluded ancestor.
    void walk_dir(int dirfd, const fs::path& abs, const std::string& rel_bytes, const std::string& display,
                  size_t depth, const std::optional<std::string>& inherited) {
        // From here the stream owns `dirfd` and closes it at the end; if no stream could be made,
        // the descriptor is closed by hand. Callers must not close it themselves.
        DIR* dir = ::fdopendir(dirfd);
        if (!dir) {
            ::close(dirfd);
            unreadable(depth == 0 ? std::nullopt : std::optional<std::string_view>(display));
            return;
        }
        for (;;) {
            // `readdir` returns null both at the end and on an error, and only `errno` tells them
            // apart, so it is cleared before each call. Entries read before an error stay in the
            // result.
            errno = 0;
            struct dirent* de = ::readdir(dir);
            if (!de) {
                if (errno != 0) unreadable(depth == 0 ? std::nullopt : std::optional<std::string_view>(display));
                break;
            }
            const std::string_view name_bytes(de->d_name);
            if (name_bytes == "." || name_bytes == "..") continue;
            // The root is depth 0, so its direct children have depth 1, which the rules for
            // top-level folders rely on. The stream stays open during the recursion because
            // children are opened relative to its descriptor.
            entry(dir, de, abs, rel_bytes, display, depth + 1, inherited);
        }
        ::closedir(dir);
    }

    void entry(DIR* dir, const struct dirent* de, const fs::path& parent_abs, const std::string& parent_rel,
               const std::string& parent_display, size_t depth, const std::optional<std::string>& inherited) {
        const std::string name_bytes(de->d_name);
        // Two forms of the name are carried along: the raw bytes for opening and the native path,
        // and valid UTF-8 for the name rules and the reports. Using the converted name to open a
        // file could miss it.
        const std::string name = core::to_valid_utf8_lossy(name_bytes);
        const std::string rel = parent_rel.empty() ? name_bytes : parent_rel + "/" + name_bytes;
        const std::string display = parent_display.empty() ? name : parent_display + "/" + name;
        const fs::path abs = parent_abs / name_bytes;
        // System metadata anywhere on the relative path drops the entry.
        if (is_system_metadata_name(name_bytes)) return;

        const int dfd = ::dirfd(dir);
        unsigned char type = de->d_type;
        struct stat lst {};
        bool have_lstat = false;
        // Some file systems do not report the entry type, so it is looked up here without
        // following a link. If the lookup fails too, the entry is handled as a file.
        if (type == DT_UNKNOWN) {
            if (::fstatat(dfd, de->d_name, &lst, AT_SYMLINK_NOFOLLOW) == 0) {
                have_lstat = true;
                type = S_ISDIR(lst.st_mode) ? DT_DIR : S_ISLNK(lst.st_mode) ? DT_LNK : DT_REG;
            }
        }
        if (type == DT_DIR) {
            folder(dfd, de->d_name, abs, rel, display, name, depth, inherited);
            return;
        }
        file(dfd, de->d_name, abs, rel, display, name, type == DT_LNK, inherited, have_lstat ? &lst : nullptr);
    }

    // Decides whether the folder is excluded, then walks it either way. `inherited` is the reason
    // of an ancestor; a reason of the folder's own replaces it for everything below.
    void folder(int parent_fd, const char* entry_name, const fs::path& abs, const std::string& rel,
                const std::string& display, const std::string& name, size_t depth,
                std::optional<std::string> inherited) {
        auto descend = [&](const std::optional<std::string>& inh) {
            // `O_NOFOLLOW` makes the open fail if the folder was swapped for a link after it was
            // listed; it is then reported as unreadable.
            const int fd = ::openat(parent_fd, entry_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                unreadable(std::optional<std::string_view>(display));
                return;
            }
            // A pseudo file system mounted inside the folder (/proc under an
            // imported "/", a container root) holds the system's state, not
            // files: it is left out and never walked. Only a mount point can
            // start one, so the file system is asked only where the device
            // changes.
            struct stat here {}, above {};
            if (::fstat(fd, &here) == 0 && ::fstat(parent_fd, &above) == 0 && here.st_dev != above.st_dev &&
                pseudo_file_system_at(fd)) {
                ::close(fd);
                // A folder left out for its own reason is listed once.
                if (out.pre_excluded.empty() || out.pre_excluded.back().key != display)
                    out.pre_excluded.push_back(PreExcludedEntry{display, "system_directory", true});
                return;
            }
            walk_dir(fd, abs, rel, display, depth, inh);
        };
        // An allowed folder escapes its own exclusion rules but keeps the reason of an excluded
        // ancestor, which is passed on unchanged.
        if (is_under_allowed_directory(display, options.allowed_directories)) {
            descend(inherited);
            return;
        }
        // The first matching rule supplies the reason, so the order matters: ".git" is reported as
        // a configured ignored directory, while another dot-folder such as ".cache" reaches the
        // hidden rule.
        std::optional<std::string> reason;
        if (iequals_ascii(name, ".git") || iequals_ascii(name, "node_modules") || iequals_ascii(name, ".idea") ||
            iequals_ascii(name, ".vscode"))
            reason = "configured_ignored_directory";
        if (!reason) reason = system_directory_key(depth, name);
        if (!reason) {
            std::vector<std::string> segs;
            for (auto s : split_segments(display)) segs.emplace_back(s);
            reason = agent_output_folder_reason(segs);
        }
        if (!reason && depth == 1 && options.diligence_project && name == "产出")
            reason = "independent_agent_output_directory";
        if (!reason && is_ignored_material_folder(name)) reason = "external_ocr_output_directory";
        if (!reason && name.starts_with(".")) reason = "hidden_directory";
        if (!reason && (iequals_ascii(name, "$RECYCLE.BIN") || iequals_ascii(name, "System Volume Information")))
            reason = "system_directory";
        if (!reason) {
            descend(inherited);
            return;
        }
        // The entry must be added before descending: the mount check in `descend` looks at the
        // last entry to avoid listing this folder twice.
        out.pre_excluded.push_back(PreExcludedEntry{display, *reason, true});
        descend(reason);
    }

    // Judges the link by its text, without opening the target. Whatever cannot be resolved counts
    // as external: no canonical root, a failed read, or too many ".." parts. Only the first link
    // is resolved, since the rest of the path is normalised lexically.
    bool link_is_external(int parent_fd, const char* entry_name, const fs::path& abs) {
        if (!canonical_root) return true;
        std::string target(4096, '\0');
        const ssize_t n = ::readlinkat(parent_fd, entry_name, target.data(), target.size());
        // `readlinkat` cuts a long target without an error, so a result that fills the buffer may
        // be incomplete and is not used.
        if (n < 0 || static_cast<size_t>(n) >= target.size()) return true;
        target.resize(static_cast<size_t>(n));
        fs::path t(target);
        if (t.is_relative()) {
            // Joined to the link's folder inside the canonical root, so that a
            // root reached through a link still recognises its own links.
            const fs::path rel_parent = abs.parent_path().lexically_relative(root);
            // With the root "/r" leading to "/data/r", a link "/r/a/x" to "../b" becomes
            // "/data/r/a/../b", so "/data/r/b", which is inside. A link to "../../b" becomes
            // "/data/b", which is outside.
            t = (*canonical_root / rel_parent) / t;
        }
        if (t.is_relative()) {
            std::error_code ec;
            const fs::path cwd = fs::current_path(ec);
            if (ec) return true;
            t = cwd / t;
        }
        auto norm = normalise_components(t);
        if (!norm) return true;
        return !starts_with_components(*norm, *canonical_root);
    }

    // Builds the entry, picks its exclusion reason, and then files it. Each entry that is kept
    // goes to `files`; only those that are neither links nor excluded also become classified
    // materials.
    void file(int parent_fd, const char* entry_name, const fs::path& abs, const std::string& rel,
              const std::string& display, const std::string& name, bool is_link,
              const std::optional<std::string>& inherited, const struct stat* known) {
        WalkFileEntry e;
        e.native_path = NativeRelativePath{rel, display, name, NativePathCodec::unix_bytes};
        e.absolute_path = abs;
        e.file_name = name;
        const bool external = is_link && link_is_external(parent_fd, entry_name, abs);
        struct stat st {};
        int rc = 0;
        // The earlier lookup did not follow links, so it can stand in only for a link. A link is
        // measured as itself: its size is the length of its target text.
        if (known && is_link) st = *known;
        else rc = ::fstatat(parent_fd, entry_name, &st, is_link ? AT_SYMLINK_NOFOLLOW : 0);
        if (rc == 0) {
            e.byte_size = static_cast<uint64_t>(st.st_size);
            e.modified_at = detail::rfc3339_utc(st.st_mtim);
        } else {
            // The file stays in the list without size or time; if it is classified later, its size
            // counts as 0.
            log.log("source_read_failed", display);
            e.metadata_failed = true;
        }
        std::optional<std::string> reason;
        bool reason_from_folder = false;
        // Tested before the allow lists, so that allowing a path cannot admit a link that leads
        // out of the root.
        if (external) {
            reason = "external_symlink_not_followed";
        } else if (allowed_native(e.native_path) || allowed_file(display)) {
            // A file allowed by name is free of its folder's reason as well as of the name rules
            // below.
            reason.reset();
        } else if (is_under_allowed_directory(display, options.allowed_directories) || inherited) {
            // Under an allowed directory `inherited` may be empty; the file then has no reason and
            // skips the name rules.
            reason = inherited;
            reason_from_folder = inherited.has_value();
        } else {
            const std::string lower = ascii_lower(name);
            const std::string_view l = lower;
            if (l == ".gitkeep" || name.starts_with(".")) {
                reason = "hidden_or_system_file";
            } else if (l.ends_with(".tmp") || l.ends_with(".temp") || l.ends_with(".part") ||
                       l.ends_with(".crdownload") || l.ends_with(".download")) {
                reason = "intermediate_file";
            } else if ((l.ends_with(".png") || l.ends_with(".jpg") || l.ends_with(".jpeg") || l.ends_with(".webp") ||
                        l.ends_with(".gif")) &&
                       l.size() >= 7 && l.starts_with("img_in_") && l.find("_box_") != std::string_view::npos) {
                // Matches names such as "img_in_1_box_2.png"; the length 7 is that of the prefix
                // "img_in_".
                reason = "external_tool_image_fragment";
            } else if (is_external_ai_artifact_name(name)) {
                reason = "external_ai_artifact_candidate";
            } else if (!is_link && !e.metadata_failed &&
                       classify_text_file_extension(name) == MaterialFormatClass::PlainText) {
                // Comes last because it is the only rule that is given the file's path and not
                // just its name; links and files whose metadata failed are left out.
                reason = direct_text(abs, name);
            }
        }
        // A dot-file therefore appears in the result only when it carries a reason.
        if (name.starts_with(".") && !reason) return;  // an allowed dot-file
        if (external) log.log("external_symlink_not_followed", display);
        e.exclusion_reason = reason;
        // The skip reason is set only for files that are not excluded, so an entry never has both.
        // Such a file is still classified below, unless it is a link.
        if (!reason) e.skip_reason = is_link ? std::optional<std::string>("unsupported_material_symlink")
                                             : material_skip_reason(name);
        // These values are copied out first because the entry is moved into the list below.
        const bool has_reason = reason.has_value();
        const std::optional<uint64_t> size = e.byte_size;
        const std::optional<std::string> mtime = e.modified_at;
        out.files.push_back(std::move(e));
        // The sink gets the index and the stored entry. The reference holds only until the next
        // file is added, which may move the list's storage; the index remains good.
        if (on_file && *on_file) (*on_file)(out.files.size() - 1, out.files.back());
        if (is_link) return;
        if (has_reason) {
            // A reason from a folder is already listed under that folder, so the file is not
            // listed again.
            if (!reason_from_folder) out.pre_excluded.push_back(PreExcludedEntry{display, *reason, false});
            return;
        }
        const std::string path_text = abs.string();
        out.classified_materials.push_back(ClassifiedMaterial{path_text, name, classify_procedural_stage(path_text),
                                                              classify_document_kind(name), mtime, size.value_or(0),
                                                              is_external_ai_artifact_name(name)});
    }
};

}  // namespace

void set_firm_collab_in_use_probe(std::function<bool()> probe) {
    std::lock_guard lock(g_probe_mu);
    probe_slot() = std::move(probe);
}

// The probe is copied under the lock but called outside it, so a slow probe blocks nobody and may
// itself replace the probe. Without a probe the answer is false.
bool firm_collab_in_use() {
    std::function<bool()> p;
    {
        std::lock_guard lock(g_probe_mu);
        p = probe_slot();
    }
    return p ? p() : false;
}

// Applies to direct children of the root only. The probe is asked just for the one folder name
// that depends on it.
std::optional<std::string> system_directory_key(size_t depth, std::string_view name) {
    if (depth != 1) return std::nullopt;
    if (name == "卷宗装订") return std::string("quillmark_archive_output_directory");
    if (name == "所内协同" && firm_collab_in_use()) return std::string("firm_collab_directory");
    return std::nullopt;
}

// Compares whole segments: allowing "a/b" covers "a/b" and "a/b/c" but not "a/bc". An entry
// without segments, such as "" or "/", is ignored and does not allow everything.
bool is_under_allowed_directory(std::string_view relative_path, const std::vector<std::string>& allowed) {
    const auto segs = split_segments(relative_path);
    for (const auto& a : allowed) {
        const auto as = split_segments(a);
        if (as.empty() || as.size() > segs.size()) continue;
        if (std::equal(as.begin(), as.end(), segs.begin())) return true;
    }
    return false;
}

// The first two rules need exactly these two segments counted from the root, while the last
// matches a folder of that name at any depth.
std::optional<std::string> agent_output_folder_reason(const std::vector<std::string>& segs) {
    if (segs.size() == 2 && segs[0] == "产出" && segs[1] == "过程稿") return std::string("agent_draft_history");
    if (segs.size() == 2 && segs[0] == "产出" && segs[1] == "卷宗台") return std::string("agent_fact_board_output");
    if (!segs.empty() && segs.back() == "_卷宗台") return std::string("agent_fact_board_output");
    return std::nullopt;
}

// Spaces, hyphens, underscores and ASCII case are ignored, so "OCR_Output" and "ocr-output" both
// match, but "ocr_output2" does not.
bool is_ignored_material_folder(std::string_view name) {
    std::string kept;
    for (char c : name)
        if (c != ' ' && c != '-' && c != '_') kept.push_back(c);
    return kept.size() == 9 && iequals_ascii(kept, "ocroutput");
}

// With root "/a", the entry "/a/x/y" gives "x/y". An entry outside the root keeps all its
// components without the leading slash: "/b/c" gives "b/c".
std::string walk_display_relative_path(const fs::path& root, const fs::path& entry) {
    fs::path rel = entry;
    auto r = root.begin();
    auto e = entry.begin();
    bool prefix = true;
    for (; r != root.end(); ++r, ++e) {
        if (r->empty()) continue;
        if (e == entry.end() || *r != *e) {
            prefix = false;
            break;
        }
    }
    std::string out;
    auto append = [&](const fs::path& c) {
        const std::string s = c.string();
        if (s.empty() || s == "/") return;
        if (!out.empty()) out += '/';
        out += core::to_valid_utf8_lossy(s);
    };
    if (prefix) {
        for (; e != entry.end(); ++e) append(*e);
    } else {
        for (const auto& c : entry) append(c);
    }
    return out;
}

// Looks at every component, including folders above the material root if the caller passes an
// absolute path.
bool path_has_system_metadata_component(const fs::path& path) {
    for (const auto& c : path) {
        const std::string s = c.string();
        if (s == "/" || s == "." || s == ".." || s.empty()) continue;
        if (is_system_metadata_name(s)) return true;
    }
    return false;
}

MaterialFolderWalk walk_material_folder(const fs::path& root, const MaterialWalkOptions& options,
                                        const WalkFileSink& on_file) {
    Walker w{root, options, std::nullopt, {}, {}, 0, &on_file};
    // A root with a system metadata name gives an empty result that is not marked partial.
    if (is_system_metadata_name(root.filename().string())) return {};
    // Must be set before the walk starts, as without it each link counts as external.
    w.canonical_root = canonical_path_of(root);
    // Unlike the folders below it, the root may itself be a link, so `O_NOFOLLOW` is absent here.
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        w.unreadable(std::nullopt);
    } else {
        w.walk_dir(fd, root, std::string(), std::string(), 0, std::nullopt);
    }
    w.log.summary();
    if (w.dropped_issues > 0)
        w.out.issues.push_back(fmt::format("另有 {} 条扫描错误未逐条显示，请检查文件夹权限或网络盘连接", w.dropped_issues));
    return std::move(w.out);
}

// Counts only classified materials, so excluded files and links add neither to the count nor to
// the bytes.
ClassifiedMaterialCount count_classified_materials(const fs::path& root) {
    MaterialWalkOptions opts;
    opts.hash_attempts = 0;
    const auto walk = walk_material_folder(root, opts);
    ClassifiedMaterialCount c;
    for (const auto& m : walk.classified_materials) {
        ++c.count;
        c.total_bytes += m.byte_size;
    }
    return c;
}

}  // namespace qm::materials
