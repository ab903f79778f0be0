// Editing an entry in the application: its title and body as the editor's
// two fields, its topics, and putting a kept version back. Every write is a
// compare-and-set on the SHA-256 of the whole file the editor was given, so
// a change made by another program in between is never overwritten; a
// changed text first leaves the version it replaces among the entry's
// backups (five kept), and takes the lawyer's verification mark away.
// Failures are bare snake_case codes.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"

namespace qm::commands {
class CommandTable;
}

namespace qm::local_kb {

struct KbEntryForEdit {
    std::string title, body, file_sha256;
    core::Json to_json() const;  // {title, body, fileSha256}
};

struct KbEntrySaveResult {
    bool verified_reset = false;
    std::string file_sha256;
    core::Json to_json() const;  // {verifiedReset, fileSha256}
};

inline constexpr std::size_t kKbTitleMaxChars = 200;
inline constexpr std::size_t kKbTopicsMax = 8;
inline constexpr std::size_t kKbTopicMaxChars = 20;
// The keys an edit of title and body may change.
inline const std::vector<std::string> kEntryEditKeys = {"title", "content_sha256", "lawyer_verified", "verified_at"};

// The editor's title: the header's `title` (a JSON string literal decoded,
// else with its quotes removed), else the body's first heading, else the
// file name without ".md".
std::string entry_edit_title(std::string_view header_text, std::string_view body_text, std::string_view relative_path);
// The body without the "# <title>" line the program writes on top of it
// (and the one empty line after it); otherwise unchanged.
std::string entry_edit_body(std::string_view body_text, std::string_view title);
// "\r\n" and lone "\r" as "\n", trailing whitespace removed.
std::string normalize_entry_body(std::string_view body);
// True for a control character that is not whitespace (C0 but tab, LF, VT,
// FF, CR; DEL; C1 but U+0085).
bool has_non_whitespace_control(std::string_view text);

// Where a test stops a writer: "backed_up" (the old version is kept, the
// entry untouched), "before_rename" (the new text is whole beside the
// entry), "replaced" (the entry holds the new text, backups not yet pruned).
using KbEditSeam = std::function<void(std::string_view step)>;

// Codes: kb_path_unsafe, not_found, too_big, unsupported, io_error,
// not_editable.
std::expected<KbEntryForEdit, std::string> read_entry_for_edit(const std::filesystem::path& root,
                                                               std::string_view relative_path);
// Under kb_write_lock. Codes also title_required, invalid_input,
// changed_externally, internal. `request_time` (RFC 3339) names the backup.
std::expected<KbEntrySaveResult, std::string> save_entry_edit(const std::filesystem::path& root,
                                                              std::string_view relative_path,
                                                              std::string_view expected_file_sha256,
                                                              std::string_view title, std::string_view body,
                                                              std::string_view request_time,
                                                              const KbEditSeam& seam = {});
// Puts a backup back over the entry, itself a guarded save: the version it
// replaces becomes the newest backup, so a restore can be undone.
std::expected<KbEntrySaveResult, std::string> restore_entry_backup(const std::filesystem::path& root,
                                                                   std::string_view relative_path,
                                                                   std::string_view backup_id,
                                                                   std::string_view expected_file_sha256,
                                                                   std::string_view request_time,
                                                                   const KbEditSeam& seam = {});

// Whitespace collapsed, empty and repeated topics dropped; more than 8, one
// over 20 characters or with a control character: invalid_input.
std::expected<std::vector<std::string>, std::string> normalize_issue_topics(const std::vector<std::string>& topics);
// Sets (or, for none, removes) `issue_topics`; answers the file's new hash.
// No backup, and a verification stays. Codes also not_topic_editable,
// body_changed, changed_externally.
std::expected<std::string, std::string> set_entry_topics(const std::filesystem::path& root,
                                                         std::string_view relative_path,
                                                         std::string_view expected_file_sha256,
                                                         const std::vector<std::string>& topics,
                                                         const KbEditSeam& seam = {});

// The editor's and the history view's commands (read and save for entries
// and notes, topics, the backup list, one backup, restore).
void register_kb_edit_commands(commands::CommandTable& table);

}  // namespace qm::local_kb
