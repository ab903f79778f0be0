// What an agent prepared for colleagues waits here, in memory, until the
// lawyer confirms or cancels it (or ten minutes pass). Nothing leaves the
// computer before the confirmation; the outcome of every item is kept as a
// note for the agent session that prepared it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "channels/firm_collab/binding.h"
#include "channels/firm_collab/messages.h"

namespace qm::firm_collab {

struct FirmPendingAttachment {
    std::string source_path;
    std::string target_rel;
    std::uint64_t size = 0;
    std::string sha256;
    bool copied_in = false;
};

struct FirmPendingRevision {
    std::string revised_path;
    std::string target_rel;
    std::string note;
    std::uint64_t size = 0;
    std::string sha256;
    std::vector<std::string> warnings;
};

struct FirmPendingItem {
    std::string id;
    std::optional<std::string> session_id;
    std::string case_id;
    std::string project_name;
    std::string created_at;
    std::string expires_at;
    std::string kind;  // "send" or "push_revision"
    std::vector<FirmUser> recipients;
    std::optional<std::string> want;
    std::string body;
    std::vector<FirmPendingAttachment> attachments;
    std::optional<FirmPendingRevision> revision;
};
Json pending_item_json(const FirmPendingItem& item);

struct FirmPendingEntry {
    FirmPendingItem item;
    std::string shared_folder;
    std::string login;
    std::string server;
    std::int64_t project_id = 0;
    core::SystemTime expires{};
};

inline constexpr std::size_t kPendingLimit = 50;
inline constexpr std::chrono::seconds kPendingLifetime{600};

// Adds the item (id and times minted here) and announces the queue; answers
// the item and how many older revised drafts of the same file it replaced.
Result<std::pair<FirmPendingItem, std::size_t>> add_pending_item(FirmPendingEntry entry);
Result<FirmPendingEntry> take_pending_item(std::string_view id);
std::vector<FirmPendingItem> list_pending_items(const std::optional<std::string>& session);
std::vector<std::string> take_pending_notes(std::string_view session);
void record_pending_outcome(const FirmPendingEntry& entry, std::string_view outcome);
void clear_pending_store();
void emit_pending_changed();

CodedError pending_changed_error(std::string_view subject);

struct FirmConfirmResult {
    std::string summary;
    std::vector<std::string> warnings;
};
Json confirm_result_json(const FirmConfirmResult& result);
Result<FirmConfirmResult> confirm_pending_item(std::string_view id);
Result<void> cancel_pending_item(std::string_view id);

}  // namespace qm::firm_collab
