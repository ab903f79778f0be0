// The gate in front of the legal-data tools of an independent turn, and the
// registry of running enforcement lookups that a stopped session cancels.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tools/citation_preview/legal_data_run.h"
#include "foundation/core/json.h"
#include "casework/independent_pi/host_dispatch.h"

namespace qm::independent_pi {

// One of the twelve connector operations the legal-data tools call.
bool is_independent_legal_data_operation(std::string_view operation);

// Reads the program's settings: nothing, or why they cannot be read.
using SettingsCheck = std::function<std::expected<void, std::string>()>;

// One legal-data call of a turn: the operation must be one of the twelve
// ("independent pi yuandian tool is not allowed"); a turn without a run
// answers so; the settings must be readable; a run must be an independent
// agent's own ("independent pi yuandian tool requires its own standalone run
// scope"). The rest is the one legal-data call routine's, under the turn's
// run or its failure: the call id, the run's call lock, the connector call
// and the receipts of its result, which the turn keeps for its seal.
IndependentToolOutcome start_independent_yuandian_call(std::string_view operation, const core::Json& args,
                                                       const IndependentToolContext& context,
                                                       const citation_preview::LegalDataRoad& road,
                                                       const SettingsCheck& read_settings = {});

// The lookup a session is running, replacing an earlier one; taken once.
void register_active_enforcement_lookup(std::string_view session_key, std::string_view lookup_id);
std::optional<std::string> take_active_enforcement_lookup(std::string_view session_key);
// What cancels a lookup by id; set where the program is composed.
void set_enforcement_lookup_canceller(std::function<void(const std::string& lookup_id)> cancel);
// When a session is stopped: its running lookup, if any, is cancelled.
void cancel_active_enforcement_lookup(std::string_view session_key);

}  // namespace qm::independent_pi
