// Writing the knowledge base safely on the lawyer's behalf: the one write
// lock, folder chains that never pass a link, what an entry allows, backups
// before a change (five per entry), trash batches with their `.trash.json`
// (nothing is deleted outright), the trash list, and the two curation
// writes (skip / unskip a raw article, confirm a research note). Failures
// are short snake_case codes; logs carry the I/O error kind, never a path.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "law/local_kb/card_header.h"
#include "law/local_kb/layout.h"
#include "law/local_kb/search.h"

namespace qm::local_kb {

// Held by every writer of entries from its first read to its last write.
std::mutex& kb_write_lock();

// After a write that changed the base; announces it to the semantic
// service once that exists (the program installs the announcer).
void notify_kb_changed();
void set_kb_changed_notifier(std::function<void()> notifier);

bool is_plain_kb_segment(std::string_view segment);
// The folder chain below the canonical root, created where missing; codes
// kb_path_unsafe, io_error.
std::expected<std::filesystem::path, std::string> ensure_kb_folder(const std::filesystem::path& root,
                                                                   std::string_view relative_folder);
std::optional<std::filesystem::path> find_kb_folder(const std::filesystem::path& root, std::string_view relative_folder);

KbEntryActions kb_entry_actions_for(const std::filesystem::path& root, std::string_view relative_path,
                                    std::string_view text);

// ---------------------------------------------------------------- backups

struct EntryBackupLocation {
    std::string folder;  // 00_ARCHIVE/改前[/<folder of the entry>]
    std::string stem;
};
EntryBackupLocation entry_backup_location(std::string_view relative_path);
struct BackupName {
    std::string time;        // %Y%m%d-%H%M%S
    std::uint32_t sequence;  // 1 without suffix
};
std::optional<BackupName> parse_entry_backup_name(std::string_view file_name, std::string_view stem);
// "%Y%m%d-%H%M%S" of the request time in its own offset, or of now (local).
std::string kb_stamp_of(std::string_view request_time, const core::Clock& clock = core::system_clock_instance());
// The new backup's path, none when an identical backup is kept, or a code.
std::expected<std::optional<std::filesystem::path>, std::string> backup_entry_before_change(
    const std::filesystem::path& root, const std::filesystem::path& file_path, std::string_view relative_path,
    std::string_view request_time);
void discard_fresh_backup(const std::optional<std::filesystem::path>& backup);
void prune_entry_backups(const std::filesystem::path& root, std::string_view relative_path);
struct KbEntryBackup {
    std::string backup_id, saved_at;
};
std::expected<std::vector<KbEntryBackup>, std::string> list_entry_backups(const std::filesystem::path& root,
                                                                          std::string_view relative_path);
std::expected<std::filesystem::path, std::string> locate_entry_backup(const std::filesystem::path& root,
                                                                      std::string_view relative_path,
                                                                      std::string_view backup_id);
std::expected<std::string, std::string> read_entry_backup(const std::filesystem::path& root,
                                                          std::string_view relative_path, std::string_view backup_id);

// ---------------------------------------------------------------- trash

struct TrashItemEntry {
    std::string relative;
    bool is_dir = false;
};
struct TrashIndexEntry {
    std::string key, relative, path, query_type, summary, cached_at;
};
struct TrashIndex {
    std::string source, reason;
    std::vector<TrashItemEntry> items;
    std::vector<TrashIndexEntry> index_entries;
};
inline constexpr std::string_view kTrashRoot = "00_ARCHIVE/已删除";

// A fresh batch folder under 00_ARCHIVE/已删除 with its index written;
// the caller moves the files in afterwards.
std::expected<TrashBatch, LocalKbError> create_trash_batch(const std::filesystem::path& root,
                                                           std::string_view request_time, std::string_view source,
                                                           std::string_view reason,
                                                           const std::vector<TrashItemEntry>& items,
                                                           const std::vector<TrashIndexEntry>& index_entries);
std::string trash_index_json(const TrashIndex& index);
std::optional<TrashIndex> read_trash_index(const std::filesystem::path& batch_folder);
std::vector<TrashItemEntry> trash_batch_units(const std::filesystem::path& batch_folder,
                                              const std::vector<TrashItemEntry>& index_items);
struct KbTrashItem {
    std::string trash_id, original_relative, title, deleted_at, source, reason;
    std::uint64_t batch_total = 0;
};
struct KbTrashList {
    std::vector<KbTrashItem> items;
    std::uint64_t size_bytes = 0, total = 0;
    bool truncated = false;
    core::Json to_json() const;
};
KbTrashList list_kb_trash(const std::filesystem::path& root);
// "[local_kb] 库页写入失败（label）：kind" for a failed step of a file move.
void log_kb_write_failure(std::string_view label, int os_error);

// ---------------------------------------------------------------- curation

inline const std::vector<std::string> kVerificationKeys = {"lawyer_verified", "verified_at", "wiki_status"};
// Under kb_write_lock: wiki_status to skipped / pending_review. Codes as the
// header edit's, no_header as not_pending.
std::expected<void, std::string> set_entry_wiki_skipped(const std::filesystem::path& root,
                                                        std::string_view relative_path, bool skipped,
                                                        const RewriteSeam& seam = {});
struct NoteVerification {
    bool verified = false;
    std::optional<std::string> verified_at;
};
std::expected<NoteVerification, std::string> set_research_note_verified(const std::filesystem::path& root,
                                                                        std::string_view relative_path, bool verified,
                                                                        std::string_view now_text,
                                                                        const RewriteSeam& seam = {});

}  // namespace qm::local_kb
