// The ports of a run that works for a task queued from outside the desktop
// (the phone): once the run's epoch is open it binds its identity to that
// task, its case reads are recorded for the task as they happen, and its
// completion is accepted only when the evidence of what it read holds,
// judged inside the transaction that completes the run.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "case/case_reads/catalog_material_text.h"
#include "foundation/db/database.h"
#include "agent/run_control/run_control.h"

namespace qm::live_session {

class RunBindingPort {
public:
    virtual ~RunBindingPort() = default;
    // Called after the run's epoch is open and the run is running; the
    // failure is a code text, and the run fails with it.
    virtual std::expected<void, std::string> bind_run(std::string_view session_id, std::string_view run_id,
                                                      std::int64_t run_epoch) = 0;
};

class ReadReceiptPort {
public:
    virtual ~ReadReceiptPort() = default;
    // Inside the completing transaction, with the run's tool calls in call
    // order; the failure is a code text, and the run does not complete.
    virtual std::expected<void, std::string> accept_read_receipt(
        db::Connection& txn, const std::vector<run_control::ToolExecutionRecord>& calls) = 0;
};

struct RemoteRunPorts {
    std::shared_ptr<RunBindingPort> binder;
    std::shared_ptr<ReadReceiptPort> verifier;
    // The case read tools' ledger of a case task; none for other tasks.
    std::shared_ptr<case_reads::MaterialReadLedger> host_reads;
};

}  // namespace qm::live_session
