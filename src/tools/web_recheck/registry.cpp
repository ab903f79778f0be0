/*
 * Keeps the re-check batches in memory and changes them under map_mu_. A batch is reserved,
 * inserted with its items, worked through by index with start_batch_item and record_item_outcome,
 * and closed by finish_batch or abort_batch. Only then can changed items be selected for an apply
 * and marked as applied. What leaves the table is a copy, either a page view or a receipt, so slow
 * work can go on without the lock.
 */
#include "tools/web_recheck/registry.h"

#include <algorithm>

#include "foundation/core/time.h"

namespace qm::web_recheck {

// Whole seconds in local time. Receipts are sorted by this text, so the format matters to
// list_run_receipts as well.
std::string recheck_now() { return core::format_rfc3339_local(core::system_clock_instance().now(), core::Rfc3339Digits::Seconds); }

Json apply_result_json(const RecheckApplyResult& r) {
    Json j = Json::object();
    j["itemKey"] = r.item_key;
    j["ok"] = r.ok;
    if (r.message) j["message"] = *r.message;
    j["creditsUsed"] = r.credits_used;
    return j;
}

// Reads the batch without locking, so callers that pass a table entry must hold map_mu_. The kept
// fetch and the target are left out. An item's credits are called creditsUsed here but credits in
// a receipt.
Json batch_status_view(const RecheckBatch& b) {
    Json j = Json::object();
    j["batchId"] = b.batch_id;
    j["runId"] = b.run_id;
    j["state"] = batch_state_name(b.state);
    if (b.stop_reason) j["stopReason"] = *b.stop_reason;
    j["creditsUsed"] = b.credits_used;
    j["startedAt"] = b.started_at;
    if (b.finished_at) j["finishedAt"] = *b.finished_at;
    Json items = Json::array();
    for (const auto& it : b.items) {
        Json i = Json::object();
        i["itemKey"] = it.item_key;
        i["kind"] = kind_name(it.kind);
        i["label"] = it.label;
        i["source"] = source_name(it.source);
        i["status"] = item_status_name(it.status);
        i["creditsUsed"] = it.credits_used;
        if (it.validity_text) i["validityText"] = *it.validity_text;
        if (it.implement_date) i["implementDate"] = *it.implement_date;
        if (it.new_text) i["newText"] = *it.new_text;
        // No diff member at all means there is no difference to show.
        if (!it.diff.empty()) {
            Json d = Json::array();
            for (const auto& s : it.diff) d.push_back(diff_segment_json(s));
            i["diff"] = std::move(d);
        }
        if (it.error) i["error"] = *it.error;
        i["apply"] = apply_mode_name(it.apply);
        if (it.update_credits) i["updateCredits"] = *it.update_credits;
        i["applied"] = it.applied;
        items.push_back(std::move(i));
    }
    j["items"] = std::move(items);
    return j;
}

std::vector<ReceiptItem> receipt_items(const std::vector<RecheckBatchItem>& items) {
    std::vector<ReceiptItem> out;
    for (const auto& it : items) {
        // Items without a result yet are skipped, so a receipt written in mid-batch lists only
        // settled ones. After finish_batch the unqueried items have a final status and appear too.
        if (it.status == RecheckItemStatus::pending || it.status == RecheckItemStatus::running) continue;
        ReceiptItem r;
        r.item_key = it.item_key;
        r.status = it.status;
        // Only the receipt gets the clipped text; the batch keeps the full one for the page.
        r.validity_text = clip_receipt_text(it.validity_text);
        r.implement_date = clip_receipt_text(it.implement_date);
        r.credits = it.credits_used;
        r.checked_at = it.checked_at;
        r.applied = it.applied;
        r.applied_at = it.applied_at;
        out.push_back(std::move(r));
    }
    return out;
}

ReceiptFile receipt_from_batch(const RecheckBatch& b) {
    ReceiptFile r;
    // list_run_receipts accepts only version 1, so the two must be changed together.
    r.version = 1;
    r.data_space_id = b.data_space_id;
    r.session_id = b.session_id;
    r.run_id = b.run_id;
    r.batch_id = b.batch_id;
    r.state = b.state;
    r.credits_used = b.credits_used;
    r.started_at = b.started_at;
    r.finished_at = b.finished_at;
    r.items = receipt_items(b.items);
    return r;
}

// ---------------------------------------------------------------- reservation

BatchReservation::BatchReservation(std::string batch_id, std::shared_ptr<WebRecheckState> state)
    : batch_id_(std::move(batch_id)), state_(std::move(state)) {}
BatchReservation::BatchReservation(BatchReservation&& o) noexcept
    : batch_id_(std::move(o.batch_id_)), state_(std::move(o.state_)), armed_(o.armed_) {
    // The source must be disarmed, or its destructor would release the batch that the new owner
    // now holds.
    o.armed_ = false;
}
// Dropping an armed reservation removes its batch from the table, which lets another batch for the
// same run be registered.
BatchReservation::~BatchReservation() {
    if (armed_ && state_) state_->release_batch_reservation(batch_id_);
}

// ---------------------------------------------------------------- the table

namespace {
bool unfinished(RecheckBatchState s) { return s == RecheckBatchState::starting || s == RecheckBatchState::running; }
}  // namespace

// Allows one unfinished batch per data space, session and run; a second request gets nullopt. The
// check and the insert share one lock, so two simultaneous requests cannot both pass.
std::optional<BatchReservation> WebRecheckState::register_recheck_batch(const std::string& space,
                                                                        const std::string& session,
                                                                        const std::string& run,
                                                                        const std::string& batch_id) {
    std::lock_guard g(map_mu_);
    for (const auto& [id, b] : batches_)
        if (unfinished(b.state) && b.data_space_id == space && b.session_id == session && b.run_id == run)
            return std::nullopt;
    RecheckBatch b;
    b.data_space_id = space;
    b.session_id = session;
    b.run_id = run;
    b.batch_id = batch_id;
    b.started_at = recheck_now();
    // A placeholder without items, which blocks the run until insert_batch replaces it under the
    // same id. It is not put in order_, so it does not count towards the kept batches.
    b.state = RecheckBatchState::starting;
    batches_[batch_id] = std::move(b);
    // The optional is filled by a move, and the temporary is destroyed while map_mu_ is still
    // held. Being disarmed, it does not call release_batch_reservation, which takes the same
    // mutex. shared_from_this needs the state to be owned by a shared_ptr.
    return BatchReservation(batch_id, shared_from_this());
}

void WebRecheckState::insert_batch(RecheckBatch batch) {
    // Where both mutexes are held together, map_mu_ is taken first; other code must keep that
    // order to avoid a deadlock.
    std::lock_guard g(map_mu_);
    std::lock_guard q(order_mu_);
    const std::string id = batch.batch_id;
    batches_[id] = std::move(batch);
    order_.push_back(id);
    while (order_.size() > kKeptBatches) {
        const std::string oldest = order_.front();
        order_.pop_front();
        auto it = batches_.find(oldest);
        if (it != batches_.end() && unfinished(it->second.state)) {
            // An unfinished batch must stay, as its run still writes to it. It goes to the back of
            // the queue and trimming ends for this call, which also prevents an endless loop when
            // all are unfinished. The table may therefore exceed kKeptBatches until a later insert
            // finds finished ones.
            order_.push_back(oldest);
            break;
        }
        if (it != batches_.end()) batches_.erase(it);
    }
}

// Removes the batch whatever its state, and an unknown id changes nothing. The inner block gives
// up map_mu_ before order_mu_ is taken, so the two are not held together here.
void WebRecheckState::release_batch_reservation(const std::string& batch_id) {
    {
        std::lock_guard g(map_mu_);
        batches_.erase(batch_id);
    }
    std::lock_guard q(order_mu_);
    order_.erase(std::remove(order_.begin(), order_.end(), batch_id), order_.end());
}

std::optional<WebRecheckState::RunStart> WebRecheckState::begin_batch_run(const std::string& batch_id) {
    std::lock_guard g(map_mu_);
    auto it = batches_.find(batch_id);
    if (it == batches_.end()) return std::nullopt;
    // Hands out the batch's own cancel flag, the one cancel_batch raises, so the run can watch it
    // without the table lock. The batch state is left as it was inserted.
    return RunStart{it->second.cancel, it->second.items.size()};
}

// Returns a copy of the target, so the lookup can run without map_mu_. An item without a target
// also gives nullopt but is already marked running; closing the batch settles it if no outcome is
// recorded.
std::optional<RecheckTarget> WebRecheckState::start_batch_item(const std::string& batch_id, std::size_t index) {
    std::lock_guard g(map_mu_);
    auto it = batches_.find(batch_id);
    if (it == batches_.end() || index >= it->second.items.size()) return std::nullopt;
    auto& item = it->second.items[index];
    item.status = RecheckItemStatus::running;
    if (!item.target) return std::nullopt;
    return *item.target;
}

// To be called once per item: the item's credits are replaced, but the batch total is added to
// each time. With 4 credits used so far, an outcome of 2 makes the total 6.
bool WebRecheckState::record_item_outcome(const std::string& batch_id, std::size_t index, RecheckOutcome o) {
    std::lock_guard g(map_mu_);
    auto it = batches_.find(batch_id);
    if (it == batches_.end() || index >= it->second.items.size()) return false;
    auto& b = it->second;
    b.credits_used = saturating_add(b.credits_used, o.credits_used);
    auto& item = b.items[index];
    item.status = o.status;
    item.credits_used = o.credits_used;
    item.validity_text = std::move(o.validity_text);
    item.implement_date = std::move(o.implement_date);
    item.new_text = std::move(o.new_text);
    item.error = std::move(o.error);
    item.diff = std::move(o.diff);
    item.apply = o.apply;
    item.update_credits = o.update_credits;
    item.fetch = std::move(o.fetch);
    item.checked_at = recheck_now();
    return true;
}

// Items that already have a result keep it; only pending and running ones are settled, according
// to the signal. If one of three items is changed and the monthly cap is hit, the other two become
// over_limit and the batch stopped.
void WebRecheckState::finish_batch(const std::string& batch_id, RecheckStopSignal signal, bool cancelled) {
    std::lock_guard g(map_mu_);
    auto it = batches_.find(batch_id);
    if (it == batches_.end()) return;
    auto& b = it->second;
    for (auto& item : b.items) {
        if (item.status != RecheckItemStatus::pending && item.status != RecheckItemStatus::running) continue;
        switch (signal) {
        case RecheckStopSignal::monthly_cap: item.status = RecheckItemStatus::over_limit; break;
        case RecheckStopSignal::unavailable:
            item.status = RecheckItemStatus::failed;
            item.error = std::string(kUnavailableStop);
            break;
        case RecheckStopSignal::continue_: item.status = RecheckItemStatus::cancelled; break;
        }
    }
    if (signal == RecheckStopSignal::monthly_cap) b.stop_reason = std::string(kMonthlyCapStop);
    else if (signal == RecheckStopSignal::unavailable) b.stop_reason = std::string(kUnavailableStop);
    // A cancel decides the state even when a stop signal came too; the stop reason set above is
    // kept in that case.
    if (cancelled) b.state = RecheckBatchState::cancelled;
    else b.state = signal == RecheckStopSignal::continue_ ? RecheckBatchState::finished : RecheckBatchState::stopped;
    b.finished_at = recheck_now();
}

void WebRecheckState::abort_batch(const std::string& batch_id) {
    std::lock_guard g(map_mu_);
    auto it = batches_.find(batch_id);
    // Only a running batch is aborted, so a call after finish_batch leaves the finished result and
    // its time untouched.
    if (it == batches_.end() || it->second.state != RecheckBatchState::running) return;
    auto& b = it->second;
    b.state = RecheckBatchState::failed;
    b.stop_reason = std::string(kAbortedStop);
    b.finished_at = recheck_now();
    for (auto& item : b.items)
        if (item.status == RecheckItemStatus::pending || item.status == RecheckItemStatus::running) {
            item.status = RecheckItemStatus::failed;
            item.error = std::string(kAbortedItem);
        }
}

namespace {
// Must be called with map_mu_ held, and the iterator used only under that lock. It may be the end
// iterator, so look at lookup first. An id that exists under another data space, session or run
// gives foreign, not unknown.
template <class Map>
auto find_checked(Map& batches, const std::string& id, const std::string& space, const std::string& session,
                  const std::string& run, Lookup& lookup) {
    auto it = batches.find(id);
    if (it == batches.end()) lookup = Lookup::unknown;
    else if (it->second.data_space_id != space || it->second.session_id != session || it->second.run_id != run)
        lookup = Lookup::foreign;
    else lookup = Lookup::ok;
    return it;
}
}  // namespace

Lookup WebRecheckState::cancel_batch(const std::string& id, const std::string& space, const std::string& session,
                                     const std::string& run) {
    std::lock_guard g(map_mu_);
    Lookup l;
    auto it = find_checked(batches_, id, space, session, run, l);
    // Only raises the flag. States and items stay as they are until the run ends and calls
    // finish_batch, so the page may still see the batch running for a while.
    if (l == Lookup::ok) it->second.cancel->exchange(true, std::memory_order_seq_cst);
    return l;
}

std::variant<Lookup, Json> WebRecheckState::batch_status(const std::string& id, const std::string& space,
                                                         const std::string& session, const std::string& run) {
    std::lock_guard g(map_mu_);
    Lookup l;
    auto it = find_checked(batches_, id, space, session, run, l);
    if (l != Lookup::ok) return l;
    return batch_status_view(it->second);
}

// The copy is taken at one moment under the lock, and the file can then be written without holding
// it.
std::optional<ReceiptFile> WebRecheckState::batch_receipt_snapshot(const std::string& id) {
    std::lock_guard g(map_mu_);
    auto it = batches_.find(id);
    if (it == batches_.end()) return std::nullopt;
    return receipt_from_batch(it->second);
}

// Has three results: a Lookup when the batch cannot be used, a text when it is still unfinished,
// or a selection. Within a selection each key is judged alone, so a refused key does not stop the
// others. Nothing in the batch is changed; mark_items_applied does that after the apply.
std::variant<Lookup, std::string, ApplySelection> WebRecheckState::select_apply_items(
    const std::string& id, const std::string& space, const std::string& session, const std::string& run,
    const std::vector<std::string>& keys) {
    std::lock_guard g(map_mu_);
    Lookup l;
    auto it = find_checked(batches_, id, space, session, run, l);
    if (l != Lookup::ok) return l;
    const auto& b = it->second;
    if (unfinished(b.state)) return std::string("复核还在进行，结束后再更新");
    ApplySelection out;
    for (const auto& key : keys) {
        auto item = std::find_if(b.items.begin(), b.items.end(), [&](const RecheckBatchItem& i) { return i.item_key == key; });
        auto refuse = [&](std::string_view text) { out.refusals.push_back({key, false, std::string(text), 0}); };
        if (item == b.items.end()) refuse("这一条不在本次复核里");
        else if (item->applied) refuse("这一条已经更新过");
        else if ((item->status == RecheckItemStatus::changed || item->status == RecheckItemStatus::revised) &&
                 item->apply != RecheckApplyMode::none && item->fetch)
            out.items.push_back({key, item->target, item->apply, *item->fetch});
        else refuse("这一条没有可更新的新内容");
    }
    return out;
}

// Folds the three results into a selection or a message. Unknown and foreign batches get the same
// text, which asks for a new re-check.
std::expected<ApplySelection, std::string> WebRecheckState::load_apply_selection(
    const std::string& id, const std::string& space, const std::string& session, const std::string& run,
    const std::vector<std::string>& keys) {
    auto r = select_apply_items(id, space, session, run, keys);
    if (std::holds_alternative<Lookup>(r)) return std::unexpected(std::string("复核批次已过期，请重新复核后再更新"));
    if (auto* t = std::get_if<std::string>(&r)) return std::unexpected(*t);
    return std::move(std::get<ApplySelection>(r));
}

// Books what the apply itself cost on top of the re-check. An item with 2 credits in a batch with
// 6, applied for 1 more, ends at 3 and 7.
std::optional<std::pair<ReceiptFile, Json>> WebRecheckState::mark_items_applied(
    const std::string& id, const std::vector<std::pair<std::string, std::uint32_t>>& applied) {
    std::lock_guard g(map_mu_);
    auto it = batches_.find(id);
    if (it == batches_.end()) return std::nullopt;
    auto& b = it->second;
    for (const auto& [key, credits] : applied) {
        auto item = std::find_if(b.items.begin(), b.items.end(), [&](const RecheckBatchItem& i) { return i.item_key == key; });
        if (item != b.items.end()) {
            item->applied = true;
            item->applied_at = recheck_now();
            item->credits_used = saturating_add(item->credits_used, credits);
        }
        // Outside the test above, so credits spent count in the batch total even when no item has
        // that key.
        b.credits_used = saturating_add(b.credits_used, credits);
    }
    // Both are built under the same lock, so the receipt and the page view show the same state.
    return std::pair{receipt_from_batch(b), batch_status_view(b)};
}

// Counts reserved placeholders too, not just batches that have been inserted.
std::size_t WebRecheckState::size() const {
    std::lock_guard g(map_mu_);
    return batches_.size();
}
bool WebRecheckState::contains(const std::string& id) const {
    std::lock_guard g(map_mu_);
    return batches_.contains(id);
}

}  // namespace qm::web_recheck
