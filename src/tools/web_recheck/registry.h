// The process's table of re-check batches (managed state, in memory only):
// each batch with its items while its task works on it and afterwards, for
// the status, cancel and apply commands. At most one batch of a data
// space, session and run is starting or running; at most 8 batches are
// kept once newer ones arrive (a running one is never dropped).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tools/web_recheck/receipts.h"
#include "tools/web_recheck/records.h"

namespace qm::web_recheck {

struct RecheckBatchItem {
    std::optional<RecheckTarget> target;
    std::string item_key, label;
    RecheckItemKind kind = RecheckItemKind::law;
    RecheckSource source = RecheckSource::cache;
    RecheckItemStatus status = RecheckItemStatus::pending;
    std::uint32_t credits_used = 0;
    std::optional<std::string> validity_text, implement_date, new_text, error;
    std::vector<DiffSegment> diff;
    RecheckApplyMode apply = RecheckApplyMode::none;
    std::optional<std::uint32_t> update_credits;
    std::optional<RecheckFetch> fetch;
    bool applied = false;
    std::optional<std::string> checked_at, applied_at;
};

struct RecheckBatch {
    std::string data_space_id, session_id, run_id, batch_id;
    std::string started_at;
    std::vector<RecheckBatchItem> items;
    std::optional<std::string> stop_reason, finished_at;
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::uint32_t credits_used = 0;
    RecheckBatchState state = RecheckBatchState::starting;
};

// One batch item chosen for an apply.
struct RecheckApplyItem {
    std::string item_key;
    std::optional<RecheckTarget> target;
    RecheckApplyMode mode = RecheckApplyMode::cache;
    RecheckFetch fetch;
};
struct RecheckApplyResult {
    std::string item_key;
    bool ok = false;
    std::optional<std::string> message;
    std::uint32_t credits_used = 0;
};
Json apply_result_json(const RecheckApplyResult& result);

Json batch_status_view(const RecheckBatch& batch);
ReceiptFile receipt_from_batch(const RecheckBatch& batch);
std::vector<ReceiptItem> receipt_items(const std::vector<RecheckBatchItem>& items);

// Local time in RFC 3339 with whole seconds and the offset.
std::string recheck_now();

enum class Lookup { ok, unknown, foreign };

class WebRecheckState;

// The run command's hold on a starting batch: dropped while armed, it
// removes the batch again.
class BatchReservation {
public:
    BatchReservation(std::string batch_id, std::shared_ptr<WebRecheckState> state);
    BatchReservation(BatchReservation&& other) noexcept;
    BatchReservation& operator=(BatchReservation&&) = delete;
    ~BatchReservation();
    void disarm() { armed_ = false; }
    const std::string& batch_id() const { return batch_id_; }

private:
    std::string batch_id_;
    std::shared_ptr<WebRecheckState> state_;
    bool armed_ = true;
};

struct ApplySelection {
    std::vector<RecheckApplyResult> refusals;
    std::vector<RecheckApplyItem> items;
};

class WebRecheckState : public std::enable_shared_from_this<WebRecheckState> {
public:
    static constexpr std::size_t kKeptBatches = 8;

    // None while a batch of the same data space, session and run is starting or running.
    std::optional<BatchReservation> register_recheck_batch(const std::string& data_space_id,
                                                           const std::string& session_id, const std::string& run_id,
                                                           const std::string& batch_id);
    void insert_batch(RecheckBatch batch);
    void release_batch_reservation(const std::string& batch_id);

    struct RunStart {
        std::shared_ptr<std::atomic<bool>> cancel;
        std::size_t count = 0;
    };
    std::optional<RunStart> begin_batch_run(const std::string& batch_id);
    std::optional<RecheckTarget> start_batch_item(const std::string& batch_id, std::size_t index);
    bool record_item_outcome(const std::string& batch_id, std::size_t index, RecheckOutcome outcome);
    void finish_batch(const std::string& batch_id, RecheckStopSignal signal, bool cancelled);
    void abort_batch(const std::string& batch_id);
    Lookup cancel_batch(const std::string& batch_id, const std::string& data_space_id, const std::string& session_id,
                        const std::string& run_id);
    std::variant<Lookup, Json> batch_status(const std::string& batch_id, const std::string& data_space_id,
                                            const std::string& session_id, const std::string& run_id);
    std::optional<ReceiptFile> batch_receipt_snapshot(const std::string& batch_id);
    // Unknown, foreign, "still running" (text), or the selection.
    std::variant<Lookup, std::string, ApplySelection> select_apply_items(const std::string& batch_id,
                                                                          const std::string& data_space_id,
                                                                          const std::string& session_id,
                                                                          const std::string& run_id,
                                                                          const std::vector<std::string>& keys);
    std::expected<ApplySelection, std::string> load_apply_selection(const std::string& batch_id,
                                                                   const std::string& data_space_id,
                                                                   const std::string& session_id,
                                                                   const std::string& run_id,
                                                                   const std::vector<std::string>& keys);
    std::optional<std::pair<ReceiptFile, Json>> mark_items_applied(
        const std::string& batch_id, const std::vector<std::pair<std::string, std::uint32_t>>& applied);

    std::size_t size() const;
    bool contains(const std::string& batch_id) const;

private:
    mutable std::mutex map_mu_;
    std::map<std::string, RecheckBatch> batches_;
    std::mutex order_mu_;
    std::deque<std::string> order_;
};

}  // namespace qm::web_recheck
