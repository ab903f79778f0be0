// The small guards and stores the connector tools of the workbench share:
// which catalog tools are connector tools, the reporter and projection tool
// sets, the check of a connector's result envelope before it is accepted,
// and the result stores through which a provider's full result travels past
// the execution framework.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/connector_calls/projection.h"

namespace qm::connectors {

// One of the 27 tools of the built-in connectors that the workbench offers.
bool is_connector_tool_name(std::string_view tool_name);
bool is_case_overview_reporter_tool(std::string_view tool_name);
bool is_case_overview_projection_tool(std::string_view tool_name);

// What a connector hands back for one call: the result record the ledger
// persists, whose cost the execution fills in.
using connector_calls::ConnectorSourceRecord;
using ConnectorResultEnvelope = connector_calls::ConnectorExecutionResult;

inline constexpr size_t kMaxResultSourceRecords = 256;
inline constexpr size_t kMaxResultWarnings = 128;
inline constexpr size_t kMaxResultTextBytes = 65536;

// None, "invalid_result_envelope" (an error where none belongs, or none where
// one does) or "provider_result_too_large" (records, warnings or text bytes).
std::optional<std::string> check_result_envelope(const ConnectorResultEnvelope& envelope);

// The results of one provider family, keyed by invocation: the adapter puts
// the result of its call, the workbench tool takes exactly that call's
// result once the execution is over, so overlapping calls of one family
// never take each other's results. A holder that failed while holding the
// lock poisons the store; every take then answers the family's code.
template <typename Result>
class ConnectorResultStore {
public:
    explicit ConnectorResultStore(std::string poisoned_code) : poisoned_code_(std::move(poisoned_code)) {}

    // A second put for one invocation replaces the first.
    void put(std::string_view invocation_id, Result result) {
        std::lock_guard lock(mutex_);
        results_.insert_or_assign(std::string(invocation_id), std::move(result));
    }
    // Moves the invocation's result out; a second take answers none.
    std::expected<std::optional<Result>, std::string> take(std::string_view invocation_id) {
        std::lock_guard lock(mutex_);
        if (poisoned_) return std::unexpected(poisoned_code_);
        auto it = results_.find(invocation_id);
        if (it == results_.end()) return std::optional<Result>();
        std::optional<Result> out(std::move(it->second));
        results_.erase(it);
        return out;
    }
    // Called by a holder that failed in the middle of a change.
    void poison() {
        std::lock_guard lock(mutex_);
        poisoned_ = true;
    }
    size_t size() const {
        std::lock_guard lock(mutex_);
        return results_.size();
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, Result, std::less<>> results_;
    bool poisoned_ = false;
    std::string poisoned_code_;
};

inline constexpr std::string_view kNetworkResultStorePoisoned = "network_result_store_poisoned";
inline constexpr std::string_view kCloudBrowserResultStorePoisoned = "cloud_browser_result_store_poisoned";
inline constexpr std::string_view kLocalKbResultStorePoisoned = "local_kb_result_store_poisoned";

// The network-research family's results: the provider's result text.
using NetworkResultStore = ConnectorResultStore<std::string>;
NetworkResultStore make_network_result_store();
std::expected<std::optional<std::string>, std::string> take_network_result(NetworkResultStore& store,
                                                                           std::string_view invocation_id);
// The remote-browser and local knowledge-base families hold their adapters'
// result records; their stores are made with the codes above.
template <typename Record>
std::expected<std::optional<Record>, std::string> take_cloud_browser_result(ConnectorResultStore<Record>& store,
                                                                            std::string_view invocation_id) {
    return store.take(invocation_id);
}
template <typename Record>
std::expected<std::optional<Record>, std::string> take_local_kb_result(ConnectorResultStore<Record>& store,
                                                                       std::string_view invocation_id) {
    return store.take(invocation_id);
}

}  // namespace qm::connectors
