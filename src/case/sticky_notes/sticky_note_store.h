// The lawyer's sticky notes: one Markdown file per note in the notes folder
// (the general note, one per case, one per drafting workspace), each with
// one undo slot that only organizing fills. Every road to a note file goes
// through this store; failures are plain texts beginning "sticky_note_".
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "foundation/core/sync.h"
#include "foundation/core/time.h"

namespace qm::db {
class Pool;
}

namespace qm::sticky_notes {

using Json = nlohmann::ordered_json;
using OptText = std::optional<std::string>;

inline constexpr std::size_t kStickyNoteMaxBytes = 524'288;
inline constexpr std::size_t kStickyNoteAppendMaxBytes = 32'768;
inline constexpr std::size_t kStickyNoteSourceLabelMaxBytes = 64;
inline constexpr std::size_t kStickyNoteIdMaxBytes = 80;

inline constexpr std::string_view kGeneralNoteLabel = "通用便签";
inline constexpr std::string_view kCaseNoteLabel = "办案便签";
inline constexpr std::string_view kWorkspaceNoteLabel = "起草便签";

struct StickyNoteScope {
    enum class Kind { General, Case, Workspace };
    Kind kind = Kind::General;
    std::string id;  // empty for the general note

    static StickyNoteScope general() { return {}; }
    static StickyNoteScope for_case(std::string id) { return {Kind::Case, std::move(id)}; }
    static StickyNoteScope for_workspace(std::string id) { return {Kind::Workspace, std::move(id)}; }
    OptText case_id() const { return kind == Kind::Case ? OptText(id) : std::nullopt; }
    OptText workspace_id() const { return kind == Kind::Workspace ? OptText(id) : std::nullopt; }
    std::string_view kind_label() const;
    bool operator==(const StickyNoteScope&) const = default;
};

struct StickyNoteState {
    std::string content;
    OptText updated_at;
    std::string content_hash;
    std::string title;
    OptText case_id;
    OptText workspace_id;
    bool has_undo = false;
};

struct StickyNoteWriteResult {
    std::string content_hash;
    OptText updated_at;
};

// JSON with the front end's camelCase keys, in the records' order.
Json sticky_note_state_json(const StickyNoteState& state);
Json sticky_note_write_result_json(const StickyNoteWriteResult& result);
// {caseId, workspaceId, contentHash}: the payload of "sticky-note-updated".
Json sticky_note_updated_payload(const StickyNoteScope& scope, std::string_view content_hash);

// The one lock that every writer of a note file takes around its store
// operation (never around a model call). Readers take none.
core::FifoMutex& sticky_note_write_lock();
using StickyNoteWrite = std::function<std::expected<StickyNoteWriteResult, std::string>()>;
// Runs one store write under the lock; a cancelled wait answers
// "sticky_note_io: 等待便签写入锁时已取消".
std::expected<StickyNoteWriteResult, std::string> run_locked_sticky_note_write(const core::CancelToken& cancel,
                                                                               const StickyNoteWrite& write);

// Trimmed, 1 to 80 bytes of ASCII letters, digits, "_" and "-".
bool is_valid_sticky_note_id(std::string_view trimmed_id);

// Blank ids count as absent; both present: "sticky_note_scope_conflict";
// a bad id: "sticky_note_case_id_invalid".
std::expected<StickyNoteScope, std::string> resolve_sticky_note_scope(const OptText& case_id,
                                                                      const OptText& workspace_id);

struct ResolvedStickyNote {
    StickyNoteScope scope;
    std::string title;
};
// The scope and its title: "通用便签", or the unarchived case's or
// workspace's stored title in the host data space.
std::expected<ResolvedStickyNote, std::string> resolve_sticky_note_title(db::Pool& pool, const OptText& case_id,
                                                                         const OptText& workspace_id);

// The note file and its undo slot for a scope.
std::expected<std::filesystem::path, std::string> sticky_note_path(const std::filesystem::path& notes_dir,
                                                                   const StickyNoteScope& scope);
std::expected<std::filesystem::path, std::string> sticky_note_undo_path(const std::filesystem::path& note_path);

// A missing note reads as empty; nothing is created.
std::expected<StickyNoteState, std::string> load_sticky_note_state(const std::filesystem::path& notes_dir,
                                                                   const StickyNoteScope& scope);
// Refuses with "sticky_note_conflict" unless `base_hash` is exactly the
// stored note's hash.
std::expected<StickyNoteWriteResult, std::string> save_sticky_note_checked(const std::filesystem::path& notes_dir,
                                                                           const StickyNoteScope& scope,
                                                                           std::string_view content,
                                                                           std::string_view base_hash);
// Adds "> 摘录 · {label} · {local time}\n{text}\n" after the note.
std::expected<StickyNoteWriteResult, std::string> append_to_sticky_note(
    const std::filesystem::path& notes_dir, const StickyNoteScope& scope, std::string_view text,
    std::string_view source_label, const core::Clock& clock = core::system_clock_instance());
// Exchanges the note and its undo slot.
std::expected<StickyNoteWriteResult, std::string> swap_sticky_note_with_undo(const std::filesystem::path& notes_dir,
                                                                             const StickyNoteScope& scope);
// Organizing's write-back: the stored text goes to the undo slot, the
// organized text into the note, provided the note still has `expected_hash`.
std::expected<StickyNoteWriteResult, std::string> write_organized_sticky_note(const std::filesystem::path& notes_dir,
                                                                              const StickyNoteScope& scope,
                                                                              std::string_view expected_hash,
                                                                              std::string_view organized);
// No hash check, no undo slot (the agent's write tool).
std::expected<StickyNoteWriteResult, std::string> overwrite_sticky_note(const std::filesystem::path& notes_dir,
                                                                        const StickyNoteScope& scope,
                                                                        std::string_view text);

// "%Y-%m-%d %H:%M" in local time.
std::string format_sticky_note_time(core::SystemTime t);

}  // namespace qm::sticky_notes
