// The records that travel with every connector call into its audit trail:
// the invocation projection (who called which tool, in which scope, under
// which authorization and against which revisions) and the audit detail
// stored with each event. The trail holds identifiers, counts and SHA-256
// digests only, never a request's or a result's contents.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/base/coded_error.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"

namespace qm::connector_calls {

using base::CodedError;
using core::Json;

// ---------------------------------------------------------------------------
// Identifier rules for values that reach the audit: 1 to 160 bytes of ASCII
// letters, digits, "-", ".", ":" and "_". The offending value is never echoed.

bool is_safe_identifier(std::string_view text);
// "invalid_authorization_grant_id"
std::expected<void, CodedError> validate_authorization_grant_id(std::string_view text);
// "invalid_provider_result_field" (error codes and field names from a provider)
std::expected<void, CodedError> validate_provider_result_field(std::string_view text);
// "invalid_data_ref"
std::expected<void, CodedError> validate_data_ref(std::string_view text);

// ---------------------------------------------------------------------------
// Invocation scope: tagged by `scope`; every variant names its data space and
// workspace. The one scope of a grant, of each invocation under it and of
// its audit projection.

// Where a derived write of a scope lands.
enum class WriteTarget : std::uint8_t {
    staging_proposal,
    staged_case_overview_report,
    generated_unconfirmed_case_overview_projection
};
std::string_view write_target_text(WriteTarget target);

struct CaseScope {
    std::string data_space_id, workspace_id, case_id;
};
struct StandaloneScope {
    std::string data_space_id, workspace_id;
};
struct CaseSeriesPendingAuthorityScope {
    std::string data_space_id, workspace_id, case_series_id;
};
struct MaterialBackgroundScope {
    std::string data_space_id, workspace_id;
    std::optional<std::string> case_id;
    std::string material_job_id, current_source_view_id;
    WriteTarget write_target = WriteTarget::staging_proposal;
};
// The write targets of the two report scopes decide which tools their grants
// admit; the audit's form of these scopes does not carry them.
struct JobSourceSetScope {
    std::string data_space_id, workspace_id, case_id, material_job_id, material_root_id, source_set_id,
        catalog_manifest_sha256;
    WriteTarget write_target = WriteTarget::staged_case_overview_report;
};
struct CaseOverviewReportVersionScope {
    std::string data_space_id, workspace_id, case_id, report_head_id;
    std::int64_t head_revision = 0;
    std::string report_version_id;
    std::int64_t report_version = 0;
    std::string origin_kind, catalog_id, catalog_manifest_sha256, workbench_document_id;
    std::int64_t workbench_document_version = 0;
    std::string body_sha256;
    WriteTarget write_target = WriteTarget::generated_unconfirmed_case_overview_projection;
};

using InvocationScope = std::variant<CaseScope, StandaloneScope, CaseSeriesPendingAuthorityScope,
                                     MaterialBackgroundScope, JobSourceSetScope, CaseOverviewReportVersionScope>;

// The data space every scope names.
const std::string& scope_data_space_id(const InvocationScope& scope);

// ---------------------------------------------------------------------------
// Authorization and the projection

struct PolicyBinding {};
struct ScopedGrantBinding {
    std::string authorization_grant_id;
};
struct OneTimeBinding {
    std::string authorization_grant_id;
};
using AuthorizationBinding = std::variant<PolicyBinding, ScopedGrantBinding, OneTimeBinding>;

// One credential bound to a call: the frozen view's credential binding and
// the projection's credential revision.
struct CredentialRevision {
    std::string handle_id;
    std::int64_t revision = 0;
    bool operator==(const CredentialRevision&) const = default;
};

struct ConnectorInvocationProjection {
    std::string invocation_id;  // lower-case hyphenated UUID
    std::string run_id;
    std::string task_id;
    std::string session_id;
    std::string principal_id;
    std::string connector_id;
    std::string tool_id;
    InvocationScope scope;
    std::uint16_t effects = 0;
    std::string grant_id;
    std::string authorization_source;  // "policy", "scoped_grant" or "one_time_grant"
    AuthorizationBinding authorization_binding;
    std::uint64_t connector_registry_revision = 0;
    std::uint64_t policy_revision = 0;
    std::optional<std::uint64_t> credit_budget_revision;
    std::vector<CredentialRevision> credential_revisions;
};

// The run's execution context of one call.
struct InvocationContext {
    std::string invocation_id, run_id, task_id, session_id, principal_id, connector_id, tool_id;
};

// What the projection takes from the execution grant the gate checked.
struct GrantForProjection {
    std::string grant_id;
    InvocationScope scope;
    std::uint16_t effects = 0;
    std::optional<std::string> authorization_grant_id;
    bool one_time = false;
    std::uint64_t connector_registry_revision = 0;
    std::uint64_t policy_revision = 0;
    std::optional<std::uint64_t> credit_budget_revision;
    std::vector<CredentialRevision> credential_bindings;
    // Units of the grant's credit reservation, when it holds one.
    std::optional<std::uint64_t> reserved_units;
};

// The gate has checked the authorization grant id before; a failure here
// ("authorization_grant_id_required" for a one-time grant without one, or
// "invalid_authorization_grant_id") refuses this call only.
std::expected<ConnectorInvocationProjection, CodedError> build_invocation_projection(
    const InvocationContext& context, const GrantForProjection& grant);

// ---------------------------------------------------------------------------
// The audit detail

enum class AuditEventType { authorized, started, terminal_persisted, unknown_persisted };
enum class AuditOutcome { authorized, started, succeeded, partial, failed, cancelled, unknown, duplicate };
std::string_view audit_event_type_text(AuditEventType t);
std::string_view audit_outcome_text(AuditOutcome o);

// One event of the trail; stored as `detail_json`.
struct ConnectorAuditDetail {
    ConnectorInvocationProjection projection;
    AuditEventType event_type = AuditEventType::authorized;
    AuditOutcome outcome = AuditOutcome::authorized;
    std::optional<std::uint64_t> reserved_units;
    std::optional<std::uint64_t> actual_units;
    std::optional<std::string> receipt_hash;
    std::optional<std::string> data_ref_hash;
    std::optional<std::string> error_hash;
    std::string occurred_at;  // RFC 3339 UTC, "+00:00"
};
using ConnectorAuditEvent = ConnectorAuditDetail;

// The JSON values, keys in record order and every optional written (null
// when absent). The stored text is `audit_detail_text`.
Json scope_to_json(const InvocationScope& scope);
Json authorization_binding_to_json(const AuthorizationBinding& binding);
Json projection_to_json(const ConnectorInvocationProjection& projection);
Json audit_detail_to_json(const ConnectorAuditDetail& detail);
// Compact, with the keys of every object in ascending byte order.
std::string audit_detail_text(const ConnectorAuditDetail& detail);

// ---------------------------------------------------------------------------
// The terminal outcome of one call

// Codes as the cost records' metering column: 0 free, 1 subscription,
// 2 usage_estimate, 3 discrete_credit.
enum class MeteringKind : std::uint8_t { free = 0, subscription = 1, usage_estimate = 2, discrete_credit = 3 };
std::string_view metering_kind_text(MeteringKind kind);

// 0 means the call succeeded; every other status is a failure.
enum class ExecutionStatus : std::uint8_t { succeeded = 0, partial = 1, failed = 2, cancelled = 3 };

// What a connector hands back for one call.
struct ConnectorSourceRecord {
    std::string title, url;
    bool operator==(const ConnectorSourceRecord&) const = default;
};

// The result of one call: the connector's answer (its envelope) with the
// call's cost. The connector execution builds it for every terminal call,
// the gateway for a call that failed before the provider answered; the
// envelope check reads the answer, the ledger the ids, status and cost.
struct ConnectorExecutionResult {
    std::string invocation_id, connector_id, tool_id;
    ExecutionStatus status = ExecutionStatus::failed;
    // The error's code and its message text.
    std::optional<std::string> error_code, error;
    bool error_retryable = false;
    std::vector<ConnectorSourceRecord> source_records;
    std::vector<std::string> warnings;
    std::optional<std::string> receipt, data_ref;
    // The cost: the tool's metering ("free" without a cost model) and unit,
    // the units the call holds reserved (present exactly when it holds a
    // reservation) and the units it used (absent: unknown).
    MeteringKind metering_kind = MeteringKind::free;
    std::optional<std::string> unit;
    std::optional<std::uint64_t> reserved_units;
    std::optional<std::uint64_t> actual_units;
};

// The audit outcome of the same name.
AuditOutcome audit_outcome_of(ExecutionStatus status);

// The tool's cost model as the terminal detail reads it; none for a free tool.
struct ToolCost {
    MeteringKind metering_kind = MeteringKind::free;
    std::optional<std::string> unit;
};

// The terminal audit detail of a result: the status as outcome, its reserved
// and actual units, and the digests of the receipt, the data reference and
// the error (its code, else its text), each only when its source is present.
ConnectorAuditDetail terminal_detail_from_outcome(const ConnectorInvocationProjection& projection,
                                                  const ConnectorExecutionResult& outcome, std::string occurred_at);

struct GatewayErrorTerminal {
    ConnectorAuditDetail detail;
    ConnectorExecutionResult outcome;
    // True when the grant's reservation is to be settled as a failed call
    // without a receipt (nothing was used).
    bool settle_reservation_as_failed = false;
};

// A call that failed before the provider produced a result. An error code
// outside the provider-field rule refuses this call only
// ("invalid_provider_result_field").
std::expected<GatewayErrorTerminal, CodedError> gateway_error_terminal_detail(
    const InvocationContext& context, const ConnectorInvocationProjection& projection,
    const std::optional<ToolCost>& tool_cost, const GrantForProjection& grant, std::string_view error_code,
    const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::connector_calls
