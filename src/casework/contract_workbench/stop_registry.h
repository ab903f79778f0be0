// The process-wide registry through which a running contract task can be
// asked to stop. The run registers itself by workspace id when it starts and
// waits on the signal; a stop given before it waits stays pending.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "foundation/core/sync.h"

namespace qm::contract_workbench {

// Removes the run's entry when dropped, but only while the entry still holds
// this run's signal: an older run's guard never removes a newer run's entry.
class ContractTaskStopGuard {
public:
    ContractTaskStopGuard(std::string workspace_id, std::shared_ptr<core::WakeSignal> signal);
    ContractTaskStopGuard(ContractTaskStopGuard&&) noexcept = default;
    ContractTaskStopGuard& operator=(ContractTaskStopGuard&&) = delete;
    ContractTaskStopGuard(const ContractTaskStopGuard&) = delete;
    ~ContractTaskStopGuard();

    core::WakeSignal& signal() const { return *signal_; }
    const std::shared_ptr<core::WakeSignal>& shared_signal() const { return signal_; }

private:
    std::string workspace_id_;
    std::shared_ptr<core::WakeSignal> signal_;
};

// A new signal stored under the workspace id, replacing any earlier entry.
ContractTaskStopGuard register_contract_task_stop(std::string_view workspace_id);

// Signals the latest run registered for the workspace; false when none is.
bool request_contract_task_stop(std::string_view workspace_id);

}  // namespace qm::contract_workbench
