/*
 * Checks the identity that a rebuilt resume request states twice and, when it holds, leaves a copy
 * in a mutex-guarded slot while the request itself goes back to the caller.
 */
#include "agent/run_control/run_control.h"

#include "foundation/core/utf8.h"

namespace qm::run_control {

std::optional<ResumedRunIdentity> resumed_run_identity(const RebuiltControlRequest& request) {
    if (request.session_id != request.envelope_session_id || request.run_id != request.envelope_run_id) {
        return std::nullopt;
    }
    if (core::is_blank(request.session_id) || core::is_blank(request.run_id) || request.run_epoch < 1) {
        return std::nullopt;
    }
    return ResumedRunIdentity{request.session_id, request.run_id, request.run_epoch};
}

RebuildAnswer ContextResumeRebuilder::rebuild(const ResumeControlBasis& basis) {
    if (!service_) return NotRebuildable{};
    RebuildAnswer answer = service_(basis);
    auto* rebuilt = std::get_if<RebuiltControlRequest>(&answer);
    if (!rebuilt) return answer;
    auto identity = resumed_run_identity(*rebuilt);
    if (!identity || !slot_) return NotRebuildable{};
    {
        std::lock_guard lock(slot_->mutex);
        // The identity is a separate copy, so moving it leaves the request inside the answer
        // whole.
        slot_->identity = std::move(*identity);
    }
    return answer;
}

}  // namespace qm::run_control
