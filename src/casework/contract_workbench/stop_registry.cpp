/*
 * Lets one thread reach the stop signal of a run that another thread owns. Registering stores a
 * shared signal under the workspace id, a request looks it up and notifies it, and the guard's
 * destructor takes the entry out again. One mutex covers the map in all three.
 */
#include "casework/contract_workbench/stop_registry.h"

#include <map>
#include <mutex>

namespace qm::contract_workbench {

namespace {

struct StopRegistry {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<core::WakeSignal>, std::less<>> runs;
};

StopRegistry& registry() {
    // Created on first use, which C++ makes thread-safe.
    static StopRegistry instance;
    return instance;
}

}  // namespace

ContractTaskStopGuard::ContractTaskStopGuard(std::string workspace_id, std::shared_ptr<core::WakeSignal> signal)
    : workspace_id_(std::move(workspace_id)), signal_(std::move(signal)) {}

ContractTaskStopGuard::~ContractTaskStopGuard() {
    if (!signal_) return;  // moved from
    StopRegistry& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.runs.find(workspace_id_);
    // Comparing signals matters after a re-registration: the entry then belongs to the newer run.
    if (it != r.runs.end() && it->second == signal_) r.runs.erase(it);
}

ContractTaskStopGuard register_contract_task_stop(std::string_view workspace_id) {
    auto signal = std::make_shared<core::WakeSignal>();
    StopRegistry& r = registry();
    {
        std::lock_guard lock(r.mu);
        r.runs.insert_or_assign(std::string(workspace_id), signal);
    }
    return ContractTaskStopGuard(std::string(workspace_id), std::move(signal));
}

bool request_contract_task_stop(std::string_view workspace_id) {
    std::shared_ptr<core::WakeSignal> signal;
    {
        StopRegistry& r = registry();
        std::lock_guard lock(r.mu);
        auto it = r.runs.find(workspace_id);
        if (it == r.runs.end()) return false;
        signal = it->second;
    }
    // Notified outside the lock; the copied pointer keeps the signal alive if the guard goes
    // meanwhile.
    signal->notify();
    return true;
}

}  // namespace qm::contract_workbench
