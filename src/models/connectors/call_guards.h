// The guards a connector call passes before and after the connector runs:
// the execution grant still fits the invocation, every identifier bound for
// the audit trail is safe to write, the tool uses only effects this host
// executes, a derived or managed-local write names a target of the right
// kind, a credit reservation belongs to the call, and the connector's answer
// is a well-formed, bounded envelope before it becomes the terminal record.
// Each guard is free of side effects and answers nothing or one code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "foundation/base/paths.h"
#include "models/connector_calls/terminal_record.h"
#include "models/connectors/frozen_view.h"
#include "models/connectors/manifest.h"
#include "models/connectors/tool_guards.h"
#include "foundation/core/time.h"

namespace qm::connectors {

// A write into the data directory: 0 `artifacts`, 1 `source-views`,
// 2 `indexes`, and a path relative to that folder.
struct DerivedWriteTarget {
    std::uint8_t root_kind = 0;
    std::string relative_path;
};

// The attempt's execution context; its invocation id names the call in the
// terminal record.
struct InvocationBinding {
    std::string invocation_id, run_id, turn_id, session_id, principal_id, connector_id, tool_id;
    std::uint64_t connector_registry_revision = 0, policy_revision = 0;
    std::optional<std::uint64_t> credit_budget_revision;
    std::optional<DerivedWriteTarget> derived_write_target;
};

using GuardCode = std::optional<std::string>;

// The grant's turn is its task.
GuardCode check_execution_grant(const InvocationBinding& binding, const ExecutionGrant& grant, const ConnectorTool& tool,
                                std::string_view connector_version, core::SystemTime now);
GuardCode check_audit_projection_ids(const InvocationBinding& binding, const ExecutionGrant& grant);
GuardCode check_execution_effects(std::string_view connector_id, const ConnectorTool& tool);
// Passes with the folder joined with the relative path, none without a
// target. Every existing step along the path is looked at without following
// links; a link anywhere is refused.
std::expected<std::optional<std::filesystem::path>, std::string> check_derived_write_target(
    const base::V5Paths& paths, const ConnectorTool& tool, const InvocationBinding& binding);

enum class ManagedLocalWriteTarget : std::uint8_t { courier, remote_browser };
GuardCode check_managed_local_write_target(std::string_view connector_id, const ConnectorTool& tool,
                                           std::optional<ManagedLocalWriteTarget> target);
GuardCode check_credit_reservation_binding(const InvocationBinding& binding, const ExecutionGrant& grant,
                                           const CreditReservation& reservation);

// The connector's answer: its envelope, or an outcome it cannot tell.
struct UnknownConnectorOutcome {};
using ConnectorAnswer = std::variant<ConnectorResultEnvelope, UnknownConnectorOutcome>;

// The terminal record of a call, for the invocation ledger to persist: its
// terminal event, the reservation with its credit outcome (absent without a
// reservation; 0 charges the actual units, 1 and 2 settle a call that did
// not succeed, 3 an unknown outcome) and the result with the call's cost.
// "invalid_result_envelope" for any envelope the envelope check refuses; a
// projection the grant cannot give answers the projection's code.
std::expected<connector_calls::TerminalRecord, std::string> settle_connector_result(
    const InvocationBinding& binding, const ExecutionGrant& grant, const ConnectorTool& tool,
    const std::optional<CreditReservation>& reservation, const ConnectorAnswer& answer,
    const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::connectors
