// The one gate between a relative path from the page, a model or a stored
// record and the knowledge-base folder: a joined path never leaves the
// canonical root (not by "..", an absolute form or a link), folders are
// made without passing a link, and text files are read with fixed limits
// and written so that the old version is never lost. Callers that write
// hold `kb_write_lock` across their read, check and write.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/error.h"
#include "law/local_kb/layout.h"

namespace qm::local_kb {

// A plain name: not empty, not "." or "..", valid UTF-8, no control
// character (U+0000–U+001F, U+007F–U+009F). On Linux "\" arrives as "/",
// and device names, ":" or a trailing dot are ordinary names.
bool is_safe_kb_path_component(std::string_view component);
// Trimmed, "\" as "/", empty and "." segments dropped, joined with "/";
// ".." is kept for the gate to refuse.
std::string normalize_kb_relative_path(std::string_view relative);
// True for the name of a folder never read (.git, dist, _inbox, target,
// archive, __MACOSX, 00_ARCHIVE, _deprecated, node_modules; same letter case).
bool kb_segment_is_excluded(std::string_view segment);
// True when a segment is one of the folders never read.
bool kb_path_is_excluded(std::string_view relative);
// True when a segment is "00_ARCHIVE" in any ASCII case.
bool kb_path_names_archive(std::string_view relative);
// True when the nearest existing ancestor of `path` lies in the root's
// canonical 00_ARCHIVE (false when that folder does not exist).
bool kb_path_inside_archive(const std::filesystem::path& root, const std::filesystem::path& path);
// "md" in any letter case; the extension is given without its dot.
bool has_md_extension(std::optional<std::string_view> extension);

// The root joined with the relative path, never leaving the canonical root
// (through "..", an absolute form or a link); the target need not exist.
std::expected<std::filesystem::path, LocalKbError> resolve_kb_relative_path(const std::filesystem::path& root,
                                                                            std::string_view relative);
// A folder chain below the canonical root, created where missing; links and
// non-folders on the way are refused.
std::expected<std::filesystem::path, LocalKbError> resolve_kb_path_canonical(const std::filesystem::path& root,
                                                                             std::string_view relative_folder);
// The path relative to the canonical root with "/", or the whole path.
std::string kb_relative_path_of(const std::filesystem::path& root, const std::filesystem::path& path);

// One knowledge-base text file as read.
struct KbFileText {
    std::string relative_path;  // trimmed, "/" separators
    std::filesystem::path path;
    std::string text;
};
// Why a knowledge-base file was not read; each kind answers one code word
// (kb_read_failure_code): kb_path_unsafe, not_found, too_big, unsupported,
// io_error.
enum class KbReadFailure { PathUnsafe, NotFound, TooBig, Unsupported, IoError };
std::string_view kb_read_failure_code(KbReadFailure failure);

// The entry at a resolved path, looked at without following a link:
// NotFound (missing, or a folder), PathUnsafe (a link), TooBig.
std::expected<struct stat, KbReadFailure> stat_kb_entry_coded(const std::filesystem::path& path);
// The same with the failure's code word.
std::expected<struct stat, std::string> stat_kb_entry(const std::filesystem::path& path);
std::expected<KbFileText, KbReadFailure> read_kb_text_file_coded(const std::filesystem::path& root,
                                                                 std::string_view relative);
// The same with the failure's code word.
std::expected<KbFileText, std::string> read_kb_text_file(const std::filesystem::path& root,
                                                         std::string_view relative);

struct KbWriteOutcome {
    std::string relative_path;
    std::optional<std::string> trash_batch;  // holds the replaced version
    std::uint64_t bytes = 0;
    bool overwritten = false;
};
// Creates the file, or (with `overwrite`) replaces it after copying the old
// version into a trash batch. The new text takes the name whole or not at
// all, so a crash leaves the old text or the new, never a truncated file.
// `before_rename` runs once the new text is whole beside the target.
std::expected<KbWriteOutcome, LocalKbError> write_kb_text_file(const std::filesystem::path& root,
                                                               std::string_view relative, std::string_view text,
                                                               bool overwrite,
                                                               const std::function<void()>& before_rename = {});
// A batch folder under 00_ARCHIVE/已删除: its name and where it is.
struct TrashBatch {
    std::string trash_id;
    std::filesystem::path folder;
};
// A trash batch (source "ai", reason "overwritten") holding a copy of the
// current file at its relative path.
std::expected<TrashBatch, LocalKbError> stash_overwritten_kb_file(const std::filesystem::path& root,
                                                                  std::string_view relative,
                                                                  std::string_view deleted_at);
// Creates `target` (and its missing folders) with `text`; never replaces a
// file and never leaves a partial one under the name.
core::IoResult<void> write_new_kb_file(const std::filesystem::path& target, std::string_view text);

// Runs of Unicode whitespace as one space, trimmed.
std::string collapse_whitespace(std::string_view text);

// A file stem from a title: path and markup characters as "_", trimmed,
// dots trimmed from both ends, at most 72 characters; "未命名材料" when
// nothing is left.
std::string kb_file_stem_from_title(std::string_view title);

// Logs "[kb_manage] code=…" and answers the bare code as the error text.
std::string kb_manage_failure(std::string_view code);

}  // namespace qm::local_kb
