/*
 * Turns relative path text into paths below a knowledge-base root, and reads, creates or replaces
 * text files there. Path text is trimmed, split into segments and checked name by name, then
 * joined to the canonical root; the nearest existing ancestor is resolved on disk to catch links
 * that lead elsewhere. Reading adds limits on folder, size, type and encoding. Writing adds two
 * archive checks, and an overwrite first copies the old file into a trash batch, then lets the new
 * text take the name. No state is kept between calls, so a resolved path reflects the disk at the
 * moment it was checked.
 */
#include "law/local_kb/kb_paths.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/fs.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "law/local_kb/entry_write.h"

namespace qm::local_kb {

namespace fs = std::filesystem;

namespace {

// Compared byte for byte with a whole segment, so "Dist" and "archives" are not excluded. The
// archive folder also has its own check, which ignores ASCII case.
constexpr std::string_view kExcludedFolders[] = {".git",   "dist",       "_inbox",      "target",       "archive",
                                                 "__MACOSX", "00_ARCHIVE", "_deprecated", "node_modules"};
constexpr std::string_view kArchiveFolder = "00_ARCHIVE";

// Resolves links and needs the path to exist; a missing path or any other failure gives nullopt
// instead of an exception.
std::optional<fs::path> canonical_of(const fs::path& path) {
    std::error_code ec;
    fs::path c = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return c;
}

// Compares whole components, not characters: "/data/kb-old" does not begin with "/data/kb", though
// its text does. Both paths must already be canonical or spelled alike, since nothing is resolved
// here.
bool begins_with_components(const fs::path& path, const fs::path& base) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (b->empty()) continue;
        if (p == path.end() || *p != *b) return false;
    }
    return true;
}

// Keeps empty parts: "a//b" gives "a", "", "b", and empty text gives one empty part. Callers
// therefore skip or refuse empty parts themselves.
std::vector<std::string> split_on(std::string_view text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    // The bound includes text.size() so that a trailing separator still yields its last, empty
    // part: "a/" gives "a" and "".
    while (start <= text.size()) {
        const size_t at = text.find(sep, start);
        parts.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return parts;
}

std::string slashed(std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// Carries the text as the caller gave it, untrimmed, so the message shows exactly what was
// refused.
LocalKbError escape_of(std::string_view relative) {
    return LocalKbError::of(LocalKbError::Kind::PathEscape, std::string(relative));
}

LocalKbError archive_refusal(const std::string& normalized) {
    return LocalKbError::of(LocalKbError::Kind::InvalidTarget,
                            normalized + " 在 00_ARCHIVE 里：「最近删除」与备份区不能被移动、覆盖或再删除");
}

LocalKbError io_of(const core::IoError& error) { return LocalKbError::of(LocalKbError::Kind::Io, error.text()); }

// The normalised path and where it resolves, unless it names or lies in
// the archive folder, which no writer of this file may touch.
std::expected<std::pair<std::string, fs::path>, LocalKbError> resolve_writable(const fs::path& root,
                                                                              std::string_view relative) {
    std::string normalized = normalize_kb_relative_path(relative);
    // A check on the spelling alone: it refuses "wiki/00_archive/x.md" even when no such folder
    // exists, and before the disk is looked at.
    if (kb_path_names_archive(normalized)) return std::unexpected(archive_refusal(normalized));
    // The raw text goes to the gate, not the normalised one: normalising drops empty segments, so
    // "/etc/passwd" would become "etc/passwd" and no longer be refused as absolute.
    fs::path path = QM_TRY(resolve_kb_relative_path(root, relative));
    // The spelling cannot show a link. With "shelf" linked to 00_ARCHIVE, "shelf/y.md" passes the
    // first check and is caught here.
    if (kb_path_inside_archive(root, path)) return std::unexpected(archive_refusal(normalized));
    return std::pair{std::move(normalized), std::move(path)};
}

// Clean-up on a path that already returns an error, so a failure to delete is dropped rather than
// hiding the first cause.
void remove_batch(const TrashBatch& batch) {
    std::error_code ignored;
    fs::remove_all(batch.folder, ignored);
}

}  // namespace

bool is_safe_kb_path_component(std::string_view c) {
    if (c.empty() || c == "." || c == "..") return false;
    if (!core::is_valid_utf8(c)) return false;
    size_t pos = 0;
    while (pos < c.size()) {
        const auto step = core::decode_utf8_at(c, pos);
        const char32_t s = step.scalar;
        // Tested on decoded characters, not bytes: "甲" is E7 94 B2, and its byte 94 would look
        // like a control code although the character is U+7532. The bytes C2 85 decode to U+0085
        // and are refused.
        if (s < 0x20 || (s >= 0x7F && s <= 0x9F)) return false;
        // A zero length still moves one byte, or the loop would not end.
        pos += step.length == 0 ? 1 : step.length;
    }
    return true;
}

// A text operation without any check: it drops a leading slash and keeps "..", so its result is
// fit for messages and comparisons but does not replace resolve_kb_relative_path.
std::string normalize_kb_relative_path(std::string_view relative) {
    const std::string text = slashed(core::trim_unicode_whitespace(relative));
    std::string out;
    for (const auto& part : split_on(text, '/')) {
        if (part.empty() || part == ".") continue;
        if (!out.empty()) out.push_back('/');
        out += part;
    }
    return out;
}

bool kb_segment_is_excluded(std::string_view segment) {
    for (std::string_view name : kExcludedFolders)
        if (segment == name) return true;
    return false;
}

// Looks at every segment, at any depth and including the last, so a file itself named "dist" is
// excluded too.
bool kb_path_is_excluded(std::string_view relative) {
    for (const auto& part : split_on(slashed(relative), '/'))
        if (kb_segment_is_excluded(part)) return true;
    return false;
}

bool kb_path_names_archive(std::string_view relative) {
    for (const auto& part : split_on(slashed(relative), '/'))
        if (core::ascii_lower(part) == core::ascii_lower(kArchiveFolder)) return true;
    return false;
}

// Works on what is on disk, where kb_path_names_archive works on the spelling; resolve_writable
// needs both.
bool kb_path_inside_archive(const fs::path& root, const fs::path& path) {
    const auto canonical_root = canonical_of(root);
    if (!canonical_root) return false;
    // Made canonical as well, so the comparison still holds when the archive folder is itself a
    // link.
    const auto archive = canonical_of(*canonical_root / kArchiveFolder);
    if (!archive) return false;
    fs::path probe = path;
    // Climbs from the target to the first entry that exists. For "00_ARCHIVE/new/x.md" with "new"
    // missing it stops at 00_ARCHIVE and answers true. Nothing below that entry exists yet, so no
    // link there can change the answer.
    for (;;) {
        struct stat st {};
        if (::lstat(probe.c_str(), &st) == 0) {
            const auto c = canonical_of(probe);
            return c && begins_with_components(*c, *archive);
        }
        const fs::path parent = probe.parent_path();
        if (parent == probe || parent.empty()) return false;
        probe = parent;
    }
}

bool has_md_extension(std::optional<std::string_view> extension) {
    return extension && core::ascii_lower(*extension) == "md";
}

// Checks the text first, then the disk. The result keeps the names as given below the canonical
// root: a link that stays inside the root is returned as the link, not its target, so that later
// lstat checks can still see it.
std::expected<fs::path, LocalKbError> resolve_kb_relative_path(const fs::path& root, std::string_view relative) {
    std::string text(core::trim_unicode_whitespace(relative));
    // System calls read a path up to its first NUL, so a name with one inside would reach a
    // different entry from the one checked.
    if (text.empty() || text.find('\0') != std::string::npos) return std::unexpected(escape_of(relative));
    text = slashed(text);
    // Tested after the slashes are unified, so "\wiki\a.md" is refused too, and before the split,
    // where the empty first segment would be skipped and the path taken as relative.
    if (text.starts_with('/')) return std::unexpected(escape_of(relative));
    std::vector<std::string> kept;
    for (auto& part : split_on(text, '/')) {
        if (part.empty() || part == ".") continue;
        if (!is_safe_kb_path_component(part)) return std::unexpected(escape_of(relative));
        kept.push_back(std::move(part));
    }
    // Text such as "." or "./" leaves no segment; the root itself is not a valid target.
    if (kept.empty()) return std::unexpected(escape_of(relative));
    const auto canonical_root = canonical_of(root);
    if (!canonical_root) return std::unexpected(LocalKbError::of(LocalKbError::Kind::RootNotFound, root.string()));
    fs::path candidate = *canonical_root;
    for (const auto& part : kept) candidate /= part;
    fs::path probe = candidate;
    // Climbs to the nearest existing ancestor and judges that one. For "new/folder/x.md" with
    // nothing made yet, three lookups fail, the root is found, and the full candidate is returned.
    for (;;) {
        struct stat st {};
        // stat follows links, so a folder link leading out of the root counts as existing and its
        // canonical form then fails the comparison below.
        if (::stat(probe.c_str(), &st) == 0) {
            const auto c = canonical_of(probe);
            if (!c || !begins_with_components(*c, *canonical_root)) return std::unexpected(escape_of(relative));
            return candidate;
        }
        // A link whose target is missing would lead a writer wherever it points.
        struct stat lst {};
        if (::lstat(probe.c_str(), &lst) == 0) return std::unexpected(escape_of(relative));
        const fs::path parent = probe.parent_path();
        if (parent == probe || !begins_with_components(parent, *canonical_root)) return std::unexpected(escape_of(relative));
        probe = parent;
    }
}

// Stricter about text than resolve_kb_relative_path: nothing is trimmed, "\" is not converted and
// "." is refused. An empty folder text answers the canonical root. Segments are handled one at a
// time, so folders made before a refused segment stay: "a/../b" makes "a" and then fails.
std::expected<fs::path, LocalKbError> resolve_kb_path_canonical(const fs::path& root, std::string_view relative_folder) {
    const auto canonical_root = canonical_of(root);
    if (!canonical_root) return std::unexpected(LocalKbError::of(LocalKbError::Kind::RootNotFound, root.string()));
    fs::path current = *canonical_root;
    for (const auto& part : split_on(relative_folder, '/')) {
        if (part.empty()) continue;
        if (!is_safe_kb_path_component(part)) return std::unexpected(escape_of(relative_folder));
        current /= part;
        struct stat st {};
        // lstat does not follow the last component, so a link to a folder is not a directory here
        // and is refused, even if it points inside the root.
        if (::lstat(current.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return std::unexpected(escape_of(relative_folder));
            continue;
        }
        // Only a missing entry leads to mkdir; other failures, such as a denied permission, are
        // reported as they are.
        if (errno != ENOENT) return std::unexpected(LocalKbError::io(errno));
        // EEXIST is accepted because another process may have made the folder since the lstat. The
        // second lstat then confirms that a real folder took the name, not a file or a link.
        if (::mkdir(current.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(LocalKbError::io(errno));
        if (::lstat(current.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(escape_of(relative_folder));
    }
    return current;
}

// Only the root is resolved; the path is compared as spelled, so it must already lie under the
// canonical root to be shortened. The root itself gives an empty text. Invalid UTF-8 is replaced,
// so the answer may not name the same file on disk.
std::string kb_relative_path_of(const fs::path& root, const fs::path& path) {
    const fs::path base = canonical_of(root).value_or(root);
    std::string text;
    if (begins_with_components(path, base)) {
        text = path.lexically_relative(base).generic_string();
        if (text == ".") text.clear();
    } else {
        text = path.generic_string();
    }
    return slashed(core::to_valid_utf8_lossy(text));
}

std::string_view kb_read_failure_code(KbReadFailure failure) {
    switch (failure) {
        case KbReadFailure::PathUnsafe: return "kb_path_unsafe";
        case KbReadFailure::NotFound: return "not_found";
        case KbReadFailure::TooBig: return "too_big";
        case KbReadFailure::Unsupported: return "unsupported";
        case KbReadFailure::IoError: return "io_error";
    }
    // Reached only by a value outside the enum. Without a default case, compilers can warn when a
    // new kind is not handled above.
    return "io_error";
}

// The link test comes before the size test, since lstat reports a link's own size and not its
// target's. Pipes and devices pass here, so callers must still check for a regular file. A file of
// exactly kKbMaxFileBytes is accepted.
std::expected<struct stat, KbReadFailure> stat_kb_entry_coded(const fs::path& path) {
    using F = KbReadFailure;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(F::NotFound);
    if (S_ISLNK(st.st_mode)) return std::unexpected(F::PathUnsafe);
    if (S_ISDIR(st.st_mode)) return std::unexpected(F::NotFound);
    if (static_cast<std::uint64_t>(st.st_size) > kKbMaxFileBytes) return std::unexpected(F::TooBig);
    return st;
}

std::expected<struct stat, std::string> stat_kb_entry(const fs::path& path) {
    auto found = stat_kb_entry_coded(path);
    if (!found) return std::unexpected(std::string(kb_read_failure_code(found.error())));
    return *found;
}

std::expected<KbFileText, KbReadFailure> read_kb_text_file_coded(const fs::path& root, std::string_view relative) {
    using F = KbReadFailure;
    const std::string text = slashed(core::trim_unicode_whitespace(relative));
    if (text.empty() || text.find('\0') != std::string::npos) return std::unexpected(F::PathUnsafe);
    // Runs on the path as written, before the disk is touched, so an excluded path answers the
    // same whether or not the file exists.
    if (kb_path_is_excluded(text)) return std::unexpected(F::PathUnsafe);
    auto resolved = resolve_kb_relative_path(root, text);
    // Every gate failure becomes one code here, including a missing root.
    if (!resolved) return std::unexpected(F::PathUnsafe);
    const auto found = stat_kb_entry_coded(*resolved);
    if (!found) return std::unexpected(found.error());
    const struct stat st = *found;
    const std::string ext = resolved->extension().string();
    // extension() includes the dot: ".md" becomes "md". The empty case is split off because
    // substr(1) on an empty view throws.
    const auto bare = ext.empty() ? std::nullopt : std::optional<std::string_view>(std::string_view(ext).substr(1));
    // Must come before the read: opening a pipe could block until something writes to it.
    if (!S_ISREG(st.st_mode) || !has_md_extension(bare)) return std::unexpected(F::Unsupported);
    auto bytes = core::read_file(*resolved);
    if (!bytes || !core::is_valid_utf8(*bytes)) return std::unexpected(F::IoError);
    return KbFileText{normalize_kb_relative_path(text), std::move(*resolved), std::move(*bytes)};
}

std::expected<KbFileText, std::string> read_kb_text_file(const fs::path& root, std::string_view relative) {
    auto file = read_kb_text_file_coded(root, relative);
    if (!file) return std::unexpected(std::string(kb_read_failure_code(file.error())));
    return std::move(*file);
}

// The batch is created first and then filled; each failure after that removes it again, so no
// batch without its copy is left for the caller to find.
std::expected<TrashBatch, LocalKbError> stash_overwritten_kb_file(const fs::path& root, std::string_view relative,
                                                                  std::string_view deleted_at) {
    const auto [normalized, path] = QM_TRY(resolve_writable(root, relative));
    const TrashBatch batch =
        QM_TRY(create_trash_batch(root, deleted_at, "ai", "overwritten", {{kb_relative_path_of(root, path), false}}, {}));
    // The copy is flushed before the caller replaces the file, so the old
    // version survives a crash right after.
    const fs::path copy = batch.folder / normalized;
    std::error_code ec;
    fs::create_directories(copy.parent_path(), ec);
    if (ec) {
        remove_batch(batch);
        return std::unexpected(LocalKbError::io(ec.value()));
    }
    auto old = core::read_file(path);
    if (!old) {
        remove_batch(batch);
        return std::unexpected(io_of(old.error()));
    }
    if (auto written = core::write_new_file(copy, *old, core::user_file_mode()); !written) {
        remove_batch(batch);
        return std::unexpected(io_of(written.error()));
    }
    return batch;
}

// Refuses a target with no folder part, such as "orphan.md", before anything is made. Folders
// created for the target stay if the write then fails.
core::IoResult<void> write_new_kb_file(const fs::path& target, std::string_view text) {
    const fs::path parent = target.parent_path();
    if (parent.empty() || parent == target)
        return std::unexpected(core::IoError::custom(core::IoErrorKind::InvalidInput, "目标没有父目录"));
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(core::IoError::from_errno(ec.value()));
    return core::write_new_file(target, text, core::user_file_mode());
}

// All refusals come before the first change on disk. The overwrite flag matters only if the target
// exists; with it set, a missing file is simply created and no batch is made.
std::expected<KbWriteOutcome, LocalKbError> write_kb_text_file(const fs::path& root, std::string_view relative,
                                                               std::string_view text, bool overwrite,
                                                               const std::function<void()>& before_rename) {
    const std::string normalized = normalize_kb_relative_path(relative);
    // The same inclusive limit as the reader's, so a text accepted here is not too big to read
    // back.
    if (text.size() > kKbMaxFileBytes) {
        auto e = LocalKbError::of(LocalKbError::Kind::FileTooLarge, normalized);
        e.size = text.size();
        return std::unexpected(e);
    }
    if (text.find('\0') != std::string_view::npos)
        return std::unexpected(LocalKbError::of(LocalKbError::Kind::BinaryFile, normalized));
    const auto [_, path] = QM_TRY(resolve_writable(root, relative));
    struct stat st {};
    // The gate has already refused a link without a target, so a failure here is treated as
    // nothing being there yet.
    if (::stat(path.c_str(), &st) != 0) {
        if (auto written = write_new_kb_file(path, text); !written) return std::unexpected(io_of(written.error()));
        return KbWriteOutcome{kb_relative_path_of(root, path), std::nullopt, text.size(), false};
    }
    if (!overwrite)
        return std::unexpected(
            LocalKbError::of(LocalKbError::Kind::InvalidTarget, normalized + " 已存在;要替换请显式传 overwrite=true"));
    if (S_ISDIR(st.st_mode))
        return std::unexpected(LocalKbError::of(LocalKbError::Kind::InvalidTarget, normalized + " 是目录,不能当文件写"));
    // A link, a pipe or a device is never replaced (nor read for its stash).
    struct stat own {};
    // stat above followed links, so a link to a regular file looked regular; lstat sees the link.
    // The mode found here is also given to the replacement, masked with 07777 to drop the file
    // type: 0100644 becomes 0644.
    if (::lstat(path.c_str(), &own) != 0 || !S_ISREG(own.st_mode))
        return std::unexpected(
            LocalKbError::of(LocalKbError::Kind::InvalidTarget, normalized + " 不是普通文件,不能覆盖"));
    const std::string now = core::format_rfc3339_local(core::system_clock_instance().now(), core::Rfc3339Digits::Seconds);
    // If the copy cannot be made, the write ends here with the current file untouched.
    const TrashBatch batch = QM_TRY(stash_overwritten_kb_file(root, normalized, now));
    // Replaced by rename, not rewritten in place: a crash leaves the old
    // text or the new one.
    auto replaced = core::atomic_replace_file_by_steps(path, text, own.st_mode & 07777, before_rename);
    if (!replaced) {
        // Before the rename the file is untouched and the copy is not needed;
        // at the rename step the new text may be in, so the old stays kept.
        if (replaced.error().step != core::AtomicWriteStep::replace) remove_batch(batch);
        else base::append_diagnostic_log_line("[local_kb] 写盘失败后旧版未能放回，保留删除批次待人工处理");
        return std::unexpected(io_of(replaced.error().error));
    }
    return KbWriteOutcome{kb_relative_path_of(root, path), batch.trash_id, text.size(), true};
}

// A space is written only when the next other character arrives, so whitespace at the end leaves
// none; at the start `out` is still empty and no gap is noted. Bytes that do not decode are copied
// unchanged.
std::string collapse_whitespace(std::string_view s) {
    std::string out;
    bool gap = false;
    size_t pos = 0;
    while (pos < s.size()) {
        const auto step = core::decode_utf8_at(s, pos);
        const size_t n = step.length == 0 ? 1 : step.length;
        if (step.length != 0 && core::is_unicode_whitespace(step.scalar)) {
            gap = !out.empty();
        } else {
            if (gap) out += ' ';
            gap = false;
            out.append(s.substr(pos, n));
        }
        pos += n;
    }
    return out;
}

std::string kb_manage_failure(std::string_view code) {
    base::append_diagnostic_log_line(fmt::format("[kb_manage] code={}", code));
    return std::string(code);
}

std::string kb_file_stem_from_title(std::string_view title) {
    std::string replaced;
    // Going byte by byte is enough: every character replaced is ASCII, and no byte of a longer
    // UTF-8 character falls in that range.
    for (char c : title) {
        switch (c) {
            case '\t': case '\n': case '\r': case '"': case '*': case '/': case ':': case '<': case '>': case '?':
            case '\\': case '|': replaced.push_back('_'); break;
            default: replaced.push_back(c);
        }
    }
    // `view` points into `replaced`, which must outlive it. Spaces go first so that dots behind
    // them are reached, then spaces uncovered by the dots: " .a/b. " becomes " .a_b. ", then
    // ".a_b.", then "a_b".
    std::string_view view = core::trim_unicode_whitespace(replaced);
    while (!view.empty() && view.front() == '.') view.remove_prefix(1);
    while (!view.empty() && view.back() == '.') view.remove_suffix(1);
    // Cut by characters and not bytes, so a multi-byte character is not split.
    view = core::prefix_scalars(core::trim_unicode_whitespace(view), 72);
    // "..." ends up empty and takes the fallback name, while "/" has already become "_" and keeps
    // it.
    return view.empty() ? std::string("未命名材料") : std::string(view);
}

}  // namespace qm::local_kb
