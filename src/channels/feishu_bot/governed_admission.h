// Whether a queued phone task may run now. Everything the task leans on is
// read again at that moment, not only when it was queued: its approval, the
// binding, the stored command, the write grant, the provider, model and agent
// runtime the grant was confirmed under, and the capabilities of its kind
// (for a skill, the skill as granted). A refusal closes the task with its
// code; a database failure leaves the task untouched.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/db/database.h"
#include "channels/feishu_bot/bindings.h"
#include "channels/feishu_bot/governed_reservation.h"
#include "channels/feishu_bot/scope.h"

namespace qm::feishu_bot {

// The provider, model and agent runtime in use now for the data space;
// failure: kEngineUnavailableCode when no engine can run the phone's work,
// otherwise kProvenanceUnreadableCode, each with the text to show.
using RemoteProvenanceSource =
    std::function<std::expected<RemoteProvenance, base::CodedError>(const std::string& data_space_id)>;

enum class GovernedTaskAdmission { Admitted, AwaitingApproval, Closed };

// Closed also when the task had left 'queued' meanwhile and nothing changed.
BindingResult<GovernedTaskAdmission> admit_governed_remote_task(const db::V5Database& database,
                                                                const RemoteProvenanceSource& provenance,
                                                                const RemoteTask& task);

// The provenance frozen with the snapshot (selected, unexpired) against the
// current one: ScopeViolation on any difference or without the snapshot;
// EngineUnavailable without a usable engine (also without a source);
// Domain with the cause when the provider or model is not verified.
BindingResult<void> verify_scope_snapshot_provenance(const db::V5Database& database,
                                                     const RemoteProvenanceSource& provenance,
                                                     std::string_view snapshot_id);

}  // namespace qm::feishu_bot
