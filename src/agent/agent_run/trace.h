// The run's trace: the records the loop asks for, each best effort.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/agent_protocol/messages.h"
#include "models/agent_protocol/requests.h"
#include "models/agent_protocol/runtime_records.h"
#include "agent/agent_run/agent_run.h"

namespace qm::agent_run {

struct RunFailureRecord {
    std::string code, message, stop_reason;
    std::vector<std::string> stderr_lines;
    std::optional<int> exit_code;
};

struct PiRunEvent;

// The run's trace; every operation is best effort.
class RunTraceRecorder {
 public:
    virtual ~RunTraceRecorder() = default;
    // The run's start frame, once it is built and checked; before it no
    // record is asked for.
    virtual void begin(const ap::PiStartRequest& /*frame*/) {}
    // Every event the run sends its caller, for the counters of the records.
    virtual void observe(const PiRunEvent&) {}
    virtual void record_run_failure(const RunFailureRecord&) {}
    virtual void record_provider_failure(const ap::PiProviderRejectionV1&, std::string_view /*message*/,
                                         std::string_view /*stop_reason*/) {}
    virtual void record_empty_final_response(std::string_view /*message*/, std::string_view /*stop_reason*/,
                                             const ap::PiUsage&) {}
    virtual void record_request_completed(std::string_view /*stop_reason*/, const ap::PiUsage&) {}
    virtual void note_runtime_versions(std::string_view /*sidecar*/, std::string_view /*sdk*/) {}
    virtual void record_turn_finished(std::uint32_t /*turn*/) {}
    virtual void record_retry_started(const ap::msg::RetryStarted&) {}
    virtual void record_retry_finished(const ap::msg::RetryFinished&) {}
    // The closing record of a run that ended without an explicit one.
    virtual void record_unclassified_early_return(const AgentLlmError&) {}
};

}  // namespace qm::agent_run
