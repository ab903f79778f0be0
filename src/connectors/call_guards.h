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

#include "base/paths.h"
#include "connectors/frozen_view.h"
#include "connectors/manifest.h"
#include "connectors/tool_guards.h"
#include "core/time.h"

namespace qm::connectors {

// A write into the data directory: 0 `artifacts`, 1 `source-views`,
// 2 `indexes`, and a path relative to that folder.
struct DerivedWriteTarget {
    std::uint8_t root_kind = 0;
    std::string relative_path;
};

// The attempt's execution context.
struct InvocationBinding {
    std::string run_id, turn_id, session_id, principal_id, connector_id, tool_id;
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

// The terminal record of a call, for the invocation ledger to persist.
struct SettledConnectorResult {
    std::string event_type;  // "terminal_persisted" or "unknown_persisted"
    std::string outcome;     // succeeded, partial, failed, cancelled or unknown
    std::optional<std::string> receipt_hash, data_ref_hash, error_hash;
    std::string occurred_at;
    std::optional<CreditReservation> reservation;
    // Absent without a reservation; 0 charges the actual units, 1 and 2
    // settle a call that did not succeed, 3 an unknown outcome.
    std::optional<std::uint8_t> credit_outcome;
    std::uint64_t charged_units = 0;
    std::optional<ConnectorResultEnvelope> result;
};

// The connector's answer: its envelope, or an outcome it cannot tell.
struct UnknownConnectorOutcome {};
using ConnectorAnswer = std::variant<ConnectorResultEnvelope, UnknownConnectorOutcome>;

// "invalid_result_envelope" for any envelope the envelope check refuses.
std::expected<SettledConnectorResult, std::string> settle_connector_result(
    const InvocationBinding& binding, const ExecutionGrant& grant, const ConnectorTool& tool,
    const std::optional<CreditReservation>& reservation, const ConnectorAnswer& answer,
    const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::connectors
