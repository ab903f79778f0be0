// The durable record of one re-check batch: which items were looked up
// again, their results and credits, and which were applied later. One file
// per batch under web-recheck/<run id>/<batch id>.json, replaced whole
// (flushed, then renamed) after every item; read back for the plan's
// history and the receipt command.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/paths.h"
#include "tools/web_recheck/records.h"

namespace qm::web_recheck {

struct ReceiptItem {
    std::string item_key;
    RecheckItemStatus status = RecheckItemStatus::failed;
    std::optional<std::string> validity_text, implement_date;
    std::uint32_t credits = 0;
    std::optional<std::string> checked_at;
    bool applied = false;
    std::optional<std::string> applied_at;
};

struct ReceiptFile {
    std::uint32_t version = 1;
    std::string data_space_id, session_id, run_id, batch_id;
    RecheckBatchState state = RecheckBatchState::running;
    std::uint32_t credits_used = 0;
    std::string started_at;
    std::optional<std::string> finished_at;
    std::vector<ReceiptItem> items;
};

// Trimmed, empty as absent, at most 80 characters.
std::optional<std::string> clip_receipt_text(const std::optional<std::string>& text);

Json receipt_json(const ReceiptFile& receipt);
// Unknown members ignored; a wrong type, an unknown state or status, or a
// member given twice makes the whole text unreadable.
std::optional<ReceiptFile> parse_receipt(std::string_view text);

// 1 to 80 ASCII letters, digits, "_" or "-".
bool is_valid_receipt_id(std::string_view id);
std::optional<std::filesystem::path> receipt_folder(const base::V5Paths& paths, std::string_view run_id);
std::expected<void, std::string> write_receipt(const base::V5Paths& paths, const ReceiptFile& receipt);
// Version-1 receipts of that data space, session and run, by startedAt and
// batch id; whatever cannot be read is left out.
std::vector<ReceiptFile> list_run_receipts(const base::V5Paths& paths, std::string_view data_space_id,
                                           std::string_view session_id, std::string_view run_id);

struct RecheckItemHistory {
    std::string last_checked_at;
    RecheckItemStatus last_status = RecheckItemStatus::unchanged;
    bool applied = false;
};
std::map<std::string, RecheckItemHistory> collect_item_history(const std::vector<ReceiptFile>& receipts);

}  // namespace qm::web_recheck
