// The gate in front of the legal-data tools of an independent turn, and the
// registry of running enforcement lookups that a stopped session cancels.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "citation_preview/legal_data_run.h"
#include "core/json.h"
#include "independent_pi/host_dispatch.h"

namespace qm::independent_pi {

// One of the twelve connector operations the legal-data tools call.
bool is_independent_legal_data_operation(std::string_view operation);

// One legal-data call of a turn: the operation must be one of the twelve
// ("independent pi yuandian tool is not allowed"), the turn's run must be an
// independent agent's own ("independent pi yuandian tool requires its own
// standalone run scope") and the legal-data connector must have the
// operation ("independent pi yuandian tool is not registered"). Then the
// call runs under the run, one call of a run at a time: a run that could
// not be made answers its failure, a call id the ledger cannot record is
// refused before any connector work.
IndependentToolOutcome start_independent_yuandian_call(std::string_view operation, const core::Json& args,
                                                       const IndependentToolContext& context,
                                                       const citation_preview::LegalDataRoad& road);

// The lookup a session is running, replacing an earlier one; taken once.
void register_active_enforcement_lookup(std::string_view session_key, std::string_view lookup_id);
std::optional<std::string> take_active_enforcement_lookup(std::string_view session_key);
// What cancels a lookup by id; set where the program is composed.
void set_enforcement_lookup_canceller(std::function<void(const std::string& lookup_id)> cancel);
// When a session is stopped: its running lookup, if any, is cancelled.
void cancel_active_enforcement_lookup(std::string_view session_key);

}  // namespace qm::independent_pi
