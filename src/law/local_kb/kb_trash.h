// Deleting entries into the knowledge base's own trash and bringing them
// back: an entry goes with the wiki source cards made from it, in one batch
// under 00_ARCHIVE/已删除, all or nothing; a restore brings a whole batch
// back (a tidied cache with its index registrations, a replaced version by
// swapping with the current file). Also many entries at once (trash, skip,
// unskip) and showing the trash or an entry in the file manager. Failures
// are the short snake_case codes the front end words.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/core/time.h"

namespace qm::commands {
class CommandTable;
}

namespace qm::local_kb {

// Renames one file; answers 0 or an errno. Tests make one rename fail or
// stop the process there.
using KbRenameSeam = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;
struct KbTrashOptions {
    KbRenameSeam rename;
    const core::Clock* clock = nullptr;
};

struct KbTrashResult {
    std::string trash_id;
    std::vector<std::string> also_trashed;
    core::Json to_json() const;
};
struct KbBatchItemResult {
    std::string relative_path;
    bool ok = false;
    std::string code;
};
struct KbBatchResult {
    std::string action;
    std::vector<KbBatchItemResult> results;
    std::optional<std::string> trash_id;
    std::vector<std::string> also_trashed;
    core::Json to_json() const;
};
struct KbRestoreResult {
    std::uint64_t restored = 0, skipped = 0;
    core::Json to_json() const;
};

// 1 to 100 paths, each trimmed with "\" as "/", repeats dropped; else invalid_input.
std::expected<std::vector<std::string>, std::string> normalize_kb_path_list(const std::vector<std::string>& paths);

// Codes: the entry's read codes, not_trashable, kb_path_unsafe, io_error, internal.
std::expected<KbTrashResult, std::string> trash_kb_entry(const std::filesystem::path& root,
                                                         std::string_view relative_path, std::string_view request_time,
                                                         const KbTrashOptions& options = {});
std::expected<KbBatchResult, std::string> trash_kb_entries(const std::filesystem::path& root,
                                                           const std::vector<std::string>& paths,
                                                           std::string_view request_time,
                                                           const KbTrashOptions& options = {});
std::expected<KbBatchResult, std::string> set_kb_entries_skipped(const std::filesystem::path& root,
                                                                 const std::vector<std::string>& paths, bool skip);
// The whole batch that holds `original_relative` goes back. Codes:
// kb_path_unsafe, not_found, restore_conflict, io_error, internal.
std::expected<KbRestoreResult, std::string> restore_kb_trash_entry(const std::filesystem::path& root,
                                                                   std::string_view trash_id,
                                                                   std::string_view original_relative,
                                                                   const KbTrashOptions& options = {});

// The desktop's file manager, passed in by the program: shows a file
// selected in its folder, or opens a folder.
struct KbFileManager {
    std::function<std::expected<void, std::string>(const std::filesystem::path&)> show_file;
    std::function<std::expected<void, std::string>(const std::filesystem::path&)> open_folder;
};
// The legal-data connector's in-memory answers, passed in by the program:
// drops the answer held for one cache key (a tidy moved its files away).
struct KbLegalDataResponseEvictor {
    std::function<void(const std::string& key)> evict;
};
// Creates 00_ARCHIVE/已删除 when missing and opens it.
std::expected<void, std::string> reveal_kb_trash_folder(const std::filesystem::path& root,
                                                        const KbFileManager* file_manager);
// Codes: kb_path_unsafe (also excluded folders, folders, links), not_found, io_error.
std::expected<void, std::string> reveal_kb_entry_file(const std::filesystem::path& root,
                                                      std::string_view relative_path,
                                                      const KbFileManager* file_manager);

// trash, restore, list, reveal and batch commands, and the cache tidy's preview and move.
void register_kb_trash_commands(commands::CommandTable& table);

}  // namespace qm::local_kb
