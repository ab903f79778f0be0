// What the workbench screen follows while runs go on: the bounded registry
// of live runs, the context-usage event, and the history a turn resends.
#include "agent_store/turn_helpers.h"
#include "live_session/live_projection.h"
#include "workbench_events/workbench_event.h"

namespace qm::live_session {
namespace {

// Empty for an epoch below 1 or a scope that is not a workspace; the registry methods taking an
// envelope then refuse the run instead of working with a partial key.
std::optional<LiveProjectionKey> key_of(const agent_store::AgentRunEnvelope& envelope, std::int64_t run_epoch) {
    if (run_epoch < 1) return std::nullopt;
    const auto* ws = std::get_if<case_domain::WorkspaceScope>(&envelope.scope.value);
    if (!ws) return std::nullopt;
    LiveProjectionKey k;
    // The generic lambda serves every kind of workspace scope, so a new kind must have both fields
    // or this stops compiling.
    std::visit([&](const auto& s) {
        k.data_space_id = s.data_space_id;
        k.workspace_id = s.workspace_id;
    }, ws->value);
    k.scope_object_id = live_projection_scope_object_id(*ws);
    k.session_id = envelope.session_id;
    k.run_id = envelope.run_id;
    // Run "c1" at epoch 2 gives "c1:2", so the request id changes with the epoch.
    k.request_id = envelope.run_id + ":" + std::to_string(run_epoch);
    k.run_epoch = run_epoch;
    return k;
}

// Leaves out run_epoch and request_id, which both differ between two epochs of one run; comparing
// either would keep a run's older entry from being found.
bool same_run(const LiveProjectionKey& a, const LiveProjectionKey& b) {
    return a.data_space_id == b.data_space_id && a.workspace_id == b.workspace_id &&
           a.scope_object_id == b.scope_object_id && a.session_id == b.session_id && a.run_id == b.run_id;
}

}  // namespace

std::string live_projection_scope_object_id(const case_domain::WorkspaceScope& scope) {
    return std::visit(
        [](const auto& s) -> std::string {
            using S = std::decay_t<decltype(s)>;
            // A case or a series owns its runs under its own id; another workspace stands for
            // itself. Eviction by object compares against this id.
            if constexpr (std::is_same_v<S, case_domain::CaseWorkspaceScope>)
                return s.case_id;
            else if constexpr (std::is_same_v<S, case_domain::CaseSeriesWorkspaceScope>)
                return s.case_series_id;
            else
                return s.workspace_id;
        },
        scope.value);
}

// True means the run is held after the call, whether it was added now or was there before; false
// means that no key could be made.
bool WorkbenchLiveProjection::register_entry(const agent_store::AgentRunEnvelope& envelope, std::int64_t run_epoch) {
    auto key = key_of(envelope, run_epoch);
    if (!key) return false;
    std::lock_guard g(mu_);
    // Any other epoch of the run goes, higher or lower, so a run has at most one entry.
    std::erase_if(entries_, [&](const auto& kv) { return same_run(kv.first, *key) && kv.first.run_epoch != key->run_epoch; });
    // age_ must list exactly the keys of entries_, so it is trimmed after the erase above, whose
    // result it tests against.
    std::erase_if(age_, [&](const LiveProjectionKey& k) { return !entries_.contains(k); });
    // A repeat keeps its place in the age order and its state, such as a pause already marked.
    if (entries_.contains(*key)) return true;
    bool evicted = false;
    // Nothing goes while a free place is left; at capacity the longest registered key makes room.
    // One eviction is enough because a call adds at most one entry.
    if (entries_.size() > kCapacity - 1 && !age_.empty()) {
        entries_.erase(age_.front());
        age_.pop_front();
        evicted = true;
    }
    age_.push_back(*key);
    LiveProjectionEntry e;
    e.run_id = key->run_id;
    e.request_id = key->request_id;
    e.run_epoch = key->run_epoch;
    // Tells that this registration pushed out another entry; replacing an older epoch of the same
    // run does not set it.
    e.evicted_older = evicted;
    e.live = true;
    entries_.emplace(*key, std::move(e));
    return true;
}

// The epoch must match the held one, so a late pause for a replaced epoch returns false and leaves
// the new entry alone.
bool WorkbenchLiveProjection::mark_paused(const agent_store::AgentRunEnvelope& envelope, std::int64_t run_epoch) {
    auto key = key_of(envelope, run_epoch);
    if (!key) return false;
    std::lock_guard g(mu_);
    auto it = entries_.find(*key);
    if (it == entries_.end()) return false;
    it->second.paused = true;
    return true;
}

bool WorkbenchLiveProjection::remove_entry(const agent_store::AgentRunEnvelope& envelope, std::int64_t run_epoch) {
    auto key = key_of(envelope, run_epoch);
    if (!key) return false;
    std::lock_guard g(mu_);
    // A key left behind in age_ would later be popped as the oldest without freeing a place, and
    // entries_ would grow past its capacity.
    std::erase_if(age_, [&](const LiveProjectionKey& k) { return k == *key; });
    return entries_.erase(*key) == 1;
}

std::optional<LiveProjectionEntry> WorkbenchLiveProjection::entry(const agent_store::AgentRunEnvelope& envelope,
                                                                  std::int64_t run_epoch) const {
    auto key = key_of(envelope, run_epoch);
    if (!key) return std::nullopt;
    std::lock_guard g(mu_);
    auto it = entries_.find(*key);
    if (it == entries_.end()) return std::nullopt;
    // Copied out while the lock is held, so the caller can read it after another thread changes or
    // removes the entry.
    return it->second;
}

// For a caller that knows the key's parts but has no envelope; the key must equal what key_of
// builds, owning object included.
std::optional<LiveProjectionEntry> WorkbenchLiveProjection::entry(const LiveProjectionKey& key) const {
    std::lock_guard g(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

bool WorkbenchLiveProjection::remove_entry(const LiveProjectionKey& key) {
    std::lock_guard g(mu_);
    std::erase_if(age_, [&](const LiveProjectionKey& k) { return k == key; });
    return entries_.erase(key) == 1;
}

std::size_t WorkbenchLiveProjection::size() const {
    std::lock_guard g(mu_);
    return entries_.size();
}

// Both ids must match in full, and for a case object_id is the case id, not its workspace id.
// Returns how many entries were dropped, 0 when nothing matches.
std::size_t WorkbenchLiveProjection::evict_object(std::string_view data_space_id, std::string_view object_id) {
    // Under one lock, so a reader sees all of the object's entries or none.
    std::lock_guard g(mu_);
    const std::size_t before = entries_.size();
    std::erase_if(entries_, [&](const auto& kv) {
        return kv.first.data_space_id == data_space_id && kv.first.scope_object_id == object_id;
    });
    std::erase_if(age_, [&](const LiveProjectionKey& k) { return !entries_.contains(k); });
    return before - entries_.size();
}

std::size_t evict_live_projection_entries(WorkbenchLiveProjection& projection, std::string_view data_space_id,
                                          std::string_view object_id) {
    return projection.evict_object(data_space_id, object_id);
}

Json live_overlay_json(const LiveProjectionEntry& entry) {
    Json j = Json::object();
    j["authoritative"] = false;
    j["runId"] = entry.run_id;
    j["runEpoch"] = entry.run_epoch;
    j["requestId"] = entry.request_id;
    // paused picks the state shown, while frozen below comes from live alone, so a paused entry
    // that is still live is not frozen.
    j["observedState"] = entry.paused ? "paused" : "running";
    j["reasoningCharCount"] = 0;
    j["activities"] = Json(entry.activities);
    j["toolCalls"] = Json(entry.tool_states);
    j["frozen"] = !entry.live;
    j["truncated"] = false;
    return j;
}

Json build_context_usage_event(std::string_view session_id, std::int64_t run_epoch, std::string_view request_id,
                               const SessionContextUsage& usage) {
    workbench_events::ContextUsageEvent e;
    e.session_id = std::string(session_id);
    // Without a last usage the event's usage stays unset and is written as null. Its keys are in
    // snake case while the cumulative ones are in camel case, and readers depend on both
    // spellings.
    if (usage.last_usage)
        e.usage = Json{{"input_tokens", usage.last_usage->input_tokens},
                       {"output_tokens", usage.last_usage->output_tokens},
                       {"context_window", usage.last_usage->context_window}};
    e.run_epoch = run_epoch;
    e.request_id = std::string(request_id);
    e.cumulative_usage =
        Json{{"inputTokens", usage.cumulative_input_tokens}, {"outputTokens", usage.cumulative_output_tokens}};
    return workbench_events::workbench_event_json(e);
}

void dedupe_resend_history(std::vector<agent_run::HistoryEntry>& history, std::optional<std::string_view> current_input) {
    std::vector<agent_store::HistoryItem> items;
    items.reserve(history.size());
    // One item per entry in the same order, since the mask is read back by position.
    for (const auto& h : history) items.push_back({h.role, h.content});
    const auto keep = agent_store::resend_history_mask(items, current_input);
    std::size_t i = 0;
    // The index is captured by reference, so it advances through the mask in step with the history
    // even if the algorithm copies the predicate. The entries that stay keep their order.
    std::erase_if(history, [&](const agent_run::HistoryEntry&) { return !keep[i++]; });
}

}  // namespace qm::live_session
