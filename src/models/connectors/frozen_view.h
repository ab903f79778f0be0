// The frozen capability view: before an agent run may call connector tools,
// the host freezes which connectors and tools it may use, under which
// invocation scope, with which credentials and credit, until when. Each
// admitted tool without a blocked reason receives the execution grant that
// every later call is checked against.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/connector_calls/projection.h"
#include "models/connector_calls/terminal_record.h"
#include "models/connectors/manifest.h"
#include "models/connectors/registry.h"
#include "foundation/core/time.h"

namespace qm::connectors {

// ---------------------------------------------------------------------------
// Scopes: a grant's scope is the invocation scope its calls carry into the
// audit.

using connector_calls::InvocationScope;
using connector_calls::WriteTarget;
using connector_calls::write_target_text;

enum class WorkbenchKind : std::uint8_t { case_scope, case_series_pending_authority, standalone };

// The run's scope and identity as the freezing host knows them.
struct RunScope {
    enum class Kind : std::uint8_t {
        workbench,  // case, case series pending authority or standalone, by `workbench_kind`
        material_background,
        case_overview_job,
        case_overview_report_version,
        timeline
    };
    Kind kind = Kind::workbench;
    WorkbenchKind workbench_kind = WorkbenchKind::standalone;
    std::string data_space_id, workspace_id, run_id, principal_id, task_id, session_id;
    std::optional<std::string> case_id, case_series_id;
    // Material background.
    std::optional<std::string> material_job_id, current_source_view_id;
    // Case overview job (a job source set).
    std::optional<std::string> material_root_id, source_set_id, catalog_manifest_sha256;
    // Case overview report version.
    std::optional<std::string> report_head_id, report_version_id, origin_kind, catalog_id, workbench_document_id,
        body_sha256;
    std::optional<int64_t> head_revision, report_version, workbench_document_version;
    // Timeline: set for the item stage, clear for verdicts and parts.
    bool timeline_item_stage = false;
};

// 1 to 160 bytes of ASCII letters, digits, "-", ".", ":" and "_": the rule
// of every identifier bound for the audit.
using connector_calls::is_safe_identifier;

// ---------------------------------------------------------------------------
// The request

struct CredentialMetadataRef {
    std::string handle_id;
    int64_t revision = 0;
    std::string state;
};
// Given a credential requirement's slot id: its metadata, none, or the
// credential error's text.
using CredentialMetadataResolver =
    std::function<std::expected<std::optional<CredentialMetadataRef>, std::string>(std::string_view slot_id)>;

struct ConnectorStatus {
    std::optional<std::string> note;
    bool blocking = false;
    std::uint8_t state = 0;
};
using ConnectorStatusProbe = std::function<ConnectorStatus(std::string_view connector_id)>;
// What the built-in callers answer: no note, not blocking, state 0.
ConnectorStatusProbe healthy_connector_probe();

// The lawyer's credit confirmation for one call of one run.
struct CreditCallBinding {
    std::string run_id, task_id, connector_id, tool_id;
    std::uint64_t approved_max = 0;
    bool consumed = false;
};
struct CreditPreapproval {
    bool active = false;
    std::optional<std::uint64_t> monthly_cap;
    std::uint64_t used = 0, reserved = 0;
    std::optional<CreditCallBinding> call;
};
struct CreditBudget {
    std::uint64_t revision = 0;
    // The budget's own reason bit (0 or 1), combined with 2 in a blocked reason.
    std::uint8_t reason = 0;
    // The remaining balance of a task, none when unknown.
    std::function<std::optional<std::uint64_t>(std::string_view task_id)> remaining_balance;
};

struct AuthorizationGrant {
    std::string grant_id, connector_id, tool_id, run_id, task_id, session_id, principal_id, data_space_id, workspace_id;
    ToolEffects allowed_effects = 0;
    bool consumed = false;
    // 0 one-time for one run; 1 bound to a task and session; else a workspace.
    std::uint8_t grant_kind = 0;
};

struct CapabilityEntry {
    std::string connector_id, tool_id;
    std::optional<std::uint64_t> credit_estimate;
    std::optional<CreditPreapproval> credit_preapproval;
    // 0 none (standing policy), 1 `grant`, 2 and 3 no usable grant.
    std::uint8_t authorization_kind = 0;
    std::optional<AuthorizationGrant> grant;
    // 0 free, 1 a list of cases, 2 case-wide, 3 material background,
    // 4 case overview job, 5 case overview report version, 6 timeline.
    std::uint8_t scope_binding = 0;
    std::vector<std::string> case_ids;
};

struct ModelCapabilities {
    bool supports_text_input = false, supports_image_input = false, supports_tool_calls = false,
         supports_strict_tool_sampling = false;
};

struct FrozenCapabilityRequest {
    std::optional<std::string> snapshot_id;
    core::SystemTime expires_at{};
    const ConnectorRegistry* registry = nullptr;
    std::uint64_t connector_registry_revision = 0, policy_revision = 0;
    RunScope scope;
    CredentialMetadataResolver resolve_slot_credential_metadata;
    ConnectorStatusProbe connector_status_probe;
    std::vector<CapabilityEntry> entries;
    std::optional<CreditBudget> credit_budget;
    ModelCapabilities model;
    // The instant the expiry is compared with.
    const core::Clock* clock = &core::system_clock_instance();
};

// ---------------------------------------------------------------------------
// The view

enum BlockedReason : std::uint8_t {
    credential_missing = 0,
    authorization_required = 1,
    credit_limit = 2,  // combined with the budget's reason bit: 2 or 3
    connector_degraded = 4,
    model_cannot_call_tool = 5,
};

// A handle and its revision, as the projection records it.
using CredentialBinding = connector_calls::CredentialRevision;
// The reservation a grant plans for a discrete-credit tool; the ledger
// completes it when it reserves.
using connector_calls::CreditReservation;

struct ExecutionGrant {
    std::optional<std::uint64_t> credit_budget_revision;
    std::string grant_id, connector_id, tool_id, connector_version, tool_version, run_id, task_id;
    InvocationScope scope;
    ToolEffects effects = 0;
    std::vector<CredentialBinding> credential_bindings;
    std::uint64_t connector_registry_revision = 0, policy_revision = 0;
    core::SystemTime expires_at{};
    std::optional<std::string> authorization_grant_id;
    bool one_time = false;
    std::optional<CreditReservation> credit_reservation;
};

struct FrozenTool {
    std::string connector_id, tool_id, display_name, description;
    std::vector<std::uint8_t> blocked_reasons;
    std::optional<std::string> probe_note;
    ToolEffects effects = 0;
};

struct FrozenConnector {
    std::string connector_id, version;
};

struct FrozenCapabilityView {
    std::string snapshot_id;
    ModelCapabilities model;
    std::vector<FrozenTool> tools;
    std::vector<ExecutionGrant> grants;
    std::vector<FrozenConnector> connectors;
    std::vector<CredentialBinding> credential_bindings;
    std::vector<CreditReservation> credit_reservations;

    // The grant of the named tool, or null.
    const ExecutionGrant* grant_for(std::string_view connector_id, std::string_view tool_id) const;
};

// The entry of the case overview reporter and the analysis worker: the
// snapshot id must be non-empty after trimming
// ("invalid_capability_snapshot_id").
std::expected<FrozenCapabilityView, CodedError> load_frozen_capability_snapshot(const FrozenCapabilityRequest& request);
// The body; mints a snapshot id when the request has none.
std::expected<FrozenCapabilityView, CodedError> build_frozen_capability_view(const FrozenCapabilityRequest& request);

// What the invocation projection takes from a grant.
connector_calls::GrantForProjection grant_for_projection(const ExecutionGrant& grant);

bool scope_permits_tool(const RunScope& scope, const CapabilityEntry& entry, ToolEffects effects);
std::optional<InvocationScope> invocation_scope_from_run_scope(const RunScope& scope);

struct CreditCheck {
    enum class Kind : std::uint8_t { approved, reserve, unknown, refused };
    Kind kind = Kind::refused;
    std::uint64_t remaining = 0;  // reserve
    std::uint8_t reason = 0;      // refused: the budget's reason
};
CreditCheck check_credit_budget(const CreditBudget& budget, std::string_view run_id, std::string_view task_id,
                                std::string_view connector_id, std::string_view tool_id, std::uint64_t estimate,
                                const std::optional<CreditPreapproval>& preapproval);

}  // namespace qm::connectors
