// The end of one connector call as the ledger persists it: the credit
// reservation the call holds and the terminal record that carries the
// terminal audit event, the reservation's settlement and the connector's
// result. The execution guards build the record; `persist_terminal` takes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "models/connector_calls/projection.h"

namespace qm::connector_calls {

struct CreditApproval {
    std::string approval;
    std::uint64_t approved_units = 0;
};

// A credit reservation of one call. The frozen capability view plans it
// (run, turn, connector, tool, units and budget revision); `reserve_credit`
// answers it whole, copied from its request.
struct CreditReservation {
    std::string reservation_key, owner_ref, credential_key, run_id, turn_id, connector_id, tool_id, month;
    std::optional<CreditApproval> approval;
    std::uint64_t credit_budget_revision = 0;
    std::uint64_t reserved_units = 0;
    // Reservations are of discrete credits only.
    MeteringKind metering_kind = MeteringKind::discrete_credit;
};

// Credit outcomes: 0 charges the result's actual units; 1 and 2 settle a
// call that did not succeed (1 for statuses partial or failed, 2 for
// cancelled); 3 states that the outcome is unknown.
struct TerminalRecord {
    ConnectorAuditEvent event;
    std::optional<CreditReservation> reservation;
    std::optional<std::uint8_t> credit_outcome;
    std::uint64_t charged_units = 0;
    std::optional<ConnectorExecutionResult> result;  // absent: the outcome is unknown
};

}  // namespace qm::connector_calls
