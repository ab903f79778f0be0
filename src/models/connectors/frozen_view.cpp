/*
 * Decides which connector tools a run may call and freezes the answer in a FrozenCapabilityView.
 * The run scope is first turned into an InvocationScope, then each requested entry is looked up in
 * the registry, tested against the scope, and checked for credentials, authorization, credit,
 * connector health and model support. An entry outside the scope is dropped, one that fails a
 * check is listed with its reasons, and one with no reasons also receives an ExecutionGrant. A
 * coded error ends the whole build, so no partial view is returned.
 */
#include "models/connectors/frozen_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"

namespace qm::connectors {

// Reports a default ConnectorStatus whatever the id, which is also what the view builder assumes
// when no probe is given.
ConnectorStatusProbe healthy_connector_probe() {
    return [](std::string_view) { return ConnectorStatus{}; };
}

// The pointer refers into the grants vector, so it must not outlive the view or a change to that
// vector. A null result does not mean the tool is unknown: it may still be in the view's tools
// with reasons that kept it from getting a grant.
const ExecutionGrant* FrozenCapabilityView::grant_for(std::string_view connector_id, std::string_view tool_id) const {
    for (const auto& g : grants)
        if (g.connector_id == connector_id && g.tool_id == tool_id) return &g;
    return nullptr;
}

namespace {

// These three helpers treat an absent value like a malformed one, so the validators below prove
// presence and form in one step.
bool safe(const std::optional<std::string>& text) { return text && is_safe_identifier(*text); }
bool digest(const std::optional<std::string>& text) { return text && core::is_sha256_hex(*text); }
bool positive(const std::optional<int64_t>& n) { return n && *n > 0; }

// invocation_scope_from_run_scope dereferences these optional fields straight after this check. A
// field dropped from here would leave it reading an optional that may be empty.
bool valid_job_source_set(const RunScope& s) {
    return is_safe_identifier(s.data_space_id) && is_safe_identifier(s.workspace_id) && safe(s.case_id) &&
           safe(s.material_job_id) && safe(s.material_root_id) && safe(s.source_set_id) &&
           digest(s.catalog_manifest_sha256);
}

// Vouches for the optionals that the report version scope dereferences. Revisions and versions
// start at 1, so zero fails, and an absent origin_kind equals neither accepted word.
bool valid_report_version(const RunScope& s) {
    return is_safe_identifier(s.data_space_id) && is_safe_identifier(s.workspace_id) && safe(s.case_id) &&
           safe(s.report_head_id) && safe(s.report_version_id) && safe(s.catalog_id) && safe(s.workbench_document_id) &&
           digest(s.catalog_manifest_sha256) && digest(s.body_sha256) && positive(s.head_revision) &&
           positive(s.report_version) && positive(s.workbench_document_version) &&
           (s.origin_kind == std::optional<std::string>("edited") || s.origin_kind == std::optional<std::string>("generated"));
}

// A run without a case id matches nothing, and an empty case_ids list admits no case rather than
// every case.
bool lists_case(const CapabilityEntry& e, const std::optional<std::string>& case_id) {
    return case_id && std::find(e.case_ids.begin(), e.case_ids.end(), *case_id) != e.case_ids.end();
}

// For a tool with scope_bound_data, only binding 1 with the run's case listed will do. Other tools
// also pass with binding 0 or 2, without a look at the list. With binding 1, case_ids {"c1"} and a
// run on "c2", the answer is false in both branches.
bool case_scope_permits(const RunScope& s, const CapabilityEntry& e, ToolEffects effects) {
    if (has_effect(effects, effect::scope_bound_data)) return e.scope_binding == 1 && lists_case(e, s.case_id);
    if (e.scope_binding == 0 || e.scope_binding == 2) return true;
    return e.scope_binding == 1 && lists_case(e, s.case_id);
}

}  // namespace

// Each run kind accepts its own scope_binding values: 3 for material background, 4 for the
// overview job, 5 for a report version, 6 for the timeline, and 0 to 2 for the workbench. An entry
// prepared for one of these kinds is therefore not admitted by another. Whatever no branch accepts
// is refused.
bool scope_permits_tool(const RunScope& s, const CapabilityEntry& e, ToolEffects effects) {
    const std::string_view tool = e.tool_id;
    const bool case_kind = s.workbench_kind == WorkbenchKind::case_scope;
    switch (s.kind) {
        case RunScope::Kind::material_background:
            // The two tools named at the end are refused here even if their effects and binding
            // would pass.
            return has_effect(effects, effect::scope_bound_data) && e.scope_binding == 3 &&
                   !has_effect(effects, effect::requires_case_scope | effect::local_knowledge_write |
                                            effect::refused_0080 | effect::refused_0100) &&
                   tool != "inspect_visual_material" && tool != "read_current_source_page";
        case RunScope::Kind::case_overview_job: {
            // case_ids must be empty because the case comes from the run's own validated source
            // set, not from a list in the entry.
            if (!case_kind || !valid_job_source_set(s) || e.scope_binding != 4 || !e.case_ids.empty()) return false;
            // Effects are compared for equality, not as a mask: a write tool with 0x0013 instead
            // of 0x0012 would be refused. Changing the effects of a tool named here therefore
            // needs a matching change in this switch.
            if (tool == "write_case_overview_report" || tool == "submit_case_overview_projection") return effects == 0x0012;
            for (std::string_view reader : {"list_case_docs", "read_case_doc", "find_in_document",
                                            "read_previous_case_overview_report", "read_case_overview_change_set"})
                if (tool == reader) return effects == 0x0003;
            return false;
        }
        case RunScope::Kind::case_overview_report_version:
            if (!case_kind || !valid_report_version(s) || e.scope_binding != 5 || !e.case_ids.empty()) return false;
            if (tool == "read_case_overview_report") return effects == 0x0001;
            if (tool == "write_case_overview_projection") return effects == 0x0010;
            return false;
        case RunScope::Kind::timeline:
            // The timeline stage decides which tools exist: with timeline_item_stage set, only
            // submit_timeline_items passes, and otherwise only the verdicts and parts tools do.
            if (!case_kind || e.scope_binding != 6 || !e.case_ids.empty() || effects != 0x0010) return false;
            if (s.timeline_item_stage) return tool == "submit_timeline_items";
            return tool == "submit_timeline_verdicts" || tool == "submit_timeline_parts";
        case RunScope::Kind::workbench:
            // Binding 2 is needed here, while case_scope_permits asks for binding 1 once
            // scope_bound_data is set. A tool that carries both effects therefore never passes in
            // a workbench run.
            if (has_effect(effects, effect::requires_case_scope))
                return case_kind && e.scope_binding == 2 && case_scope_permits(s, e, effects);
            // A series still pending authority admits no tool, although it can be written as an
            // InvocationScope. A standalone workbench has no case to bind to, so it takes only
            // binding 0 and no scope_bound_data.
            switch (s.workbench_kind) {
                case WorkbenchKind::case_series_pending_authority: return false;
                case WorkbenchKind::standalone:
                    return !has_effect(effects, effect::scope_bound_data) && e.scope_binding == 0;
                case WorkbenchKind::case_scope: return case_scope_permits(s, e, effects);
            }
    }
    return false;
}

// Translates the run scope into the form stored in each grant. It returns nullopt when the
// identifiers that kind depends on are missing or malformed, and the view builder then admits no
// entry at all.
std::optional<InvocationScope> invocation_scope_from_run_scope(const RunScope& s) {
    namespace cc = connector_calls;
    const bool case_kind = s.workbench_kind == WorkbenchKind::case_scope;
    const std::string& space = s.data_space_id;
    const std::string& workspace = s.workspace_id;
    const auto text = [](const std::optional<std::string>& t) { return t.value_or(std::string()); };
    const auto number = [](const std::optional<int64_t>& n) { return n.value_or(0); };
    // Shared by the workbench and timeline kinds, which are both described by the workbench the
    // run belongs to.
    const auto workbench = [&]() -> std::optional<InvocationScope> {
        switch (s.workbench_kind) {
            case WorkbenchKind::case_scope:
                if (!s.case_id) return std::nullopt;
                return cc::CaseScope{space, workspace, *s.case_id};
            case WorkbenchKind::case_series_pending_authority:
                if (!s.case_series_id) return std::nullopt;
                return cc::CaseSeriesPendingAuthorityScope{space, workspace, *s.case_series_id};
            case WorkbenchKind::standalone: return cc::StandaloneScope{space, workspace};
        }
        return std::nullopt;
    };
    switch (s.kind) {
        case RunScope::Kind::workbench:
        case RunScope::Kind::timeline: return workbench();
        // Absent job and source view ids become empty strings here instead of refusing the scope,
        // and the case id is passed on only for a case workbench.
        case RunScope::Kind::material_background:
            return cc::MaterialBackgroundScope{space,
                                               workspace,
                                               case_kind ? s.case_id : std::nullopt,
                                               text(s.material_job_id),
                                               text(s.current_source_view_id),
                                               WriteTarget::staging_proposal};
        case RunScope::Kind::case_overview_job:
            // This check must stay ahead of the return, which dereferences the optional fields
            // unconditionally.
            if (!case_kind || !valid_job_source_set(s)) return std::nullopt;
            return cc::JobSourceSetScope{space,
                                         workspace,
                                         *s.case_id,
                                         *s.material_job_id,
                                         *s.material_root_id,
                                         *s.source_set_id,
                                         *s.catalog_manifest_sha256,
                                         WriteTarget::staged_case_overview_report};
        case RunScope::Kind::case_overview_report_version:
            // After this check the number() fallback of 0 cannot occur, since the revision and
            // both versions are known to be positive.
            if (!case_kind || !valid_report_version(s)) return std::nullopt;
            return cc::CaseOverviewReportVersionScope{space,
                                                      workspace,
                                                      *s.case_id,
                                                      *s.report_head_id,
                                                      number(s.head_revision),
                                                      *s.report_version_id,
                                                      number(s.report_version),
                                                      *s.origin_kind,
                                                      *s.catalog_id,
                                                      *s.catalog_manifest_sha256,
                                                      *s.workbench_document_id,
                                                      number(s.workbench_document_version),
                                                      *s.body_sha256,
                                                      WriteTarget::generated_unconfirmed_case_overview_projection};
    }
    return std::nullopt;
}

// Copies the parts of a grant that the connector call side works with. Of the credit reservation
// only the amount is taken, and without a reservation reserved_units keeps its default.
connector_calls::GrantForProjection grant_for_projection(const ExecutionGrant& g) {
    connector_calls::GrantForProjection out;
    out.grant_id = g.grant_id;
    out.scope = g.scope;
    out.effects = g.effects;
    out.authorization_grant_id = g.authorization_grant_id;
    out.one_time = g.one_time;
    out.connector_registry_revision = g.connector_registry_revision;
    out.policy_revision = g.policy_revision;
    out.credit_budget_revision = g.credit_budget_revision;
    out.credential_bindings = g.credential_bindings;
    if (g.credit_reservation) out.reserved_units = g.credit_reservation->reserved_units;
    return out;
}

namespace {

// Returns nullopt where the unsigned sum would wrap. For the largest value plus 1, the test
// compares max with max - 1 and stops. A wrapped sum would look tiny and slip under a cap or
// balance.
std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
    if (a > std::numeric_limits<std::uint64_t>::max() - b) return std::nullopt;
    return a + b;
}

}  // namespace

// Judges one estimate without changing the budget or the preapproval. With used 40, reserved 10,
// estimate 5, no cap and no call approval, held is 15 and total 55: a balance of 60 gives reserve
// with 60 remaining, and a balance of 50 gives refused.
CreditCheck check_credit_budget(const CreditBudget& budget, std::string_view run_id, std::string_view task_id,
                                std::string_view connector_id, std::string_view tool_id, std::uint64_t estimate,
                                const std::optional<CreditPreapproval>& preapproval) {
    // Carries the budget's own reason, which the view builder merges into the credit_limit reason
    // of the tool.
    const CreditCheck refused{CreditCheck::Kind::refused, 0, budget.reason};
    if (!preapproval || !preapproval->active) return refused;
    const auto held = checked_add(preapproval->reserved, estimate);
    if (!held || (preapproval->monthly_cap && *held > *preapproval->monthly_cap)) return refused;
    // An approval for exactly this run, task, connector and tool settles the matter before the
    // balance is read, so it holds even when the balance is unknown. If it is consumed, belongs to
    // another call or is too small, the check goes on to the balance instead of refusing.
    if (const auto& call = preapproval->call; call && !call->consumed && call->run_id == run_id &&
                                              call->task_id == task_id && call->connector_id == connector_id &&
                                              call->tool_id == tool_id && call->approved_max >= estimate)
        return {CreditCheck::Kind::approved, 0, 0};
    // A missing callback counts as an unknown balance. Unknown is kept apart from refused because
    // the caller reports it as authorization_required, not as a credit limit.
    const std::optional<std::uint64_t> remaining =
        budget.remaining_balance ? budget.remaining_balance(task_id) : std::nullopt;
    if (!remaining) return {CreditCheck::Kind::unknown, 0, 0};
    const auto total = checked_add(preapproval->used, *held);
    if (total && *total <= *remaining) return {CreditCheck::Kind::reserve, *remaining, 0};
    return refused;
}

namespace {

std::unexpected<CodedError> coded(std::string_view code, std::string message) {
    return std::unexpected(base::new_coded_error_owned(code, std::move(message)));
}

// Keeps each reason once, in the order found. The authorization step and the credit step can both
// add authorization_required for the same tool.
void add_reason(std::vector<std::uint8_t>& reasons, std::uint8_t reason) {
    if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) reasons.push_back(reason);
}

// The grant must cover every effect of the tool: effects 0x060C against allowed 0x040C leave
// 0x0200 over, so the grant does not match. Principal and data space must agree for all grant
// kinds; the switch then sets how much of the run must agree too.
bool grant_matches(const AuthorizationGrant& g, const CapabilityEntry& e, const RunScope& s, ToolEffects effects) {
    if (g.connector_id != e.connector_id || g.tool_id != e.tool_id) return false;
    if ((effects & ~g.allowed_effects) != 0) return false;
    if (g.principal_id != s.principal_id || g.data_space_id != s.data_space_id) return false;
    // Kind 0 is bound to one run, task and session and fails once consumed, while kind 1 holds
    // across runs of the same task and session. Any other value is matched by workspace alone, so
    // a new kind needs its own case unless that reach is intended.
    switch (g.grant_kind) {
        case 0: return !g.consumed && g.run_id == s.run_id && g.task_id == s.task_id && g.session_id == s.session_id;
        case 1: return g.task_id == s.task_id && g.session_id == s.session_id;
        default: return g.workspace_id == s.workspace_id;
    }
}

}  // namespace

// Entries are handled in request order, and each ends in one of four ways: a coded error for the
// whole call, a silent skip, a listing with reasons, or a listing plus a grant.
std::expected<FrozenCapabilityView, CodedError> build_frozen_capability_view(const FrozenCapabilityRequest& request) {
    FrozenCapabilityView view;
    view.snapshot_id = request.snapshot_id ? *request.snapshot_id : core::new_uuid_v4();
    view.model = request.model;
    const core::Clock& clock = request.clock ? *request.clock : core::system_clock_instance();
    // An expiry equal to the current time is refused as well, so a grant is not already expired
    // when the build starts.
    if (!(request.expires_at > clock.now()))
        return coded("invalid_capability_expiry", "capability expiry must be in the future");
    if (!request.registry) return coded("connector_not_found", "connector_not_found: no connector registry");
    const std::optional<InvocationScope> scope = invocation_scope_from_run_scope(request.scope);
    const RunScope& run = request.scope;

    for (const auto& entry : request.entries) {
        // The lookups come before the scope test, so an unknown connector or tool fails the whole
        // view even where the scope would have dropped the entry.
        auto manifest = find_connector(*request.registry, entry.connector_id);
        if (!manifest) return coded(manifest.error().code, fmt::format("{}: {}", manifest.error().code, manifest.error().message));
        auto found = find_connector_tool(*request.registry, entry.connector_id, entry.tool_id);
        if (!found) return coded(found.error().code, fmt::format("{}: {}", found.error().code, found.error().message));
        const ConnectorManifest& m = **manifest;
        const ConnectorTool& tool = **found;
        // A scope that cannot be written into a grant admits nothing.
        if (!scope || !scope_permits_tool(run, entry, tool.effects)) continue;

        const ConnectorStatus status =
            request.connector_status_probe ? request.connector_status_probe(entry.connector_id) : ConnectorStatus{};
        // State 3 or a blocking status keeps the connector out of the list, but its tool is still
        // listed below with a reason. State 2 is the middle case: the connector is listed, yet the
        // tool is held back as degraded.
        if (!status.blocking && status.state != 3) {
            const bool listed = std::any_of(view.connectors.begin(), view.connectors.end(),
                                            [&](const FrozenConnector& c) { return c.connector_id == entry.connector_id; });
            if (!listed) view.connectors.push_back({entry.connector_id, m.version.text});
        }

        std::vector<CredentialBinding> bindings;
        bool requires_credential = false, slot_missing = false;
        for (const auto& requirement : m.credential_requirements) {
            if (!requirement.required) continue;
            requires_credential = true;
            // Having no resolver counts as a missing slot and only holds the tool back, as does a
            // resolver that finds nothing. A resolver that reports an error ends the build.
            if (!request.resolve_slot_credential_metadata) {
                slot_missing = true;
                continue;
            }
            auto metadata = request.resolve_slot_credential_metadata(requirement.slot_id);
            if (!metadata) return coded("credential_metadata_unavailable", metadata.error());
            if (*metadata) bindings.push_back({(*metadata)->handle_id, (*metadata)->revision});
            else slot_missing = true;
        }
        // Bindings are all or nothing. If one of two required slots resolves, the single binding
        // is thrown away here, and the empty list then yields credential_missing.
        if (slot_missing) bindings.clear();

        std::vector<std::uint8_t> reasons;
        if (requires_credential && bindings.empty()) add_reason(reasons, credential_missing);
        std::optional<std::string> authorization_grant_id;
        bool one_time = false;
        // Kinds 2 and 3 are held back whatever grant the entry carries, and kind 1 needs a
        // matching one. Other values add no reason here.
        if (entry.authorization_kind == 2 || entry.authorization_kind == 3) {
            add_reason(reasons, authorization_required);
        } else if (entry.authorization_kind == 1) {
            if (entry.grant && grant_matches(*entry.grant, entry, run, tool.effects)) {
                authorization_grant_id = entry.grant->grant_id;
                one_time = entry.grant->grant_kind == 0;
            } else {
                add_reason(reasons, authorization_required);
            }
        }

        std::optional<CreditReservation> reservation;
        if (tool.cost_model && tool.cost_model->metering_kind == MeteringKind::discrete_credit) {
            // A missing or zero estimate is an error in the request, not a property of the tool,
            // so it ends the build. Zero would otherwise pass the budget check while reserving
            // nothing.
            if (!entry.credit_estimate)
                return coded("credit_estimate_required", fmt::format("tool {} has no discrete-credit estimate", entry.tool_id));
            if (*entry.credit_estimate == 0)
                return coded("credit_estimate_required", "discrete-credit estimate must be positive");
            if (!request.credit_budget) {
                add_reason(reasons, authorization_required);
            } else if (!entry.credit_preapproval) {
                // The budget's reason bits are merged with credit_limit into one byte, so readers
                // must expect a combined value and not credit_limit alone.
                add_reason(reasons, static_cast<std::uint8_t>(credit_limit | request.credit_budget->reason));
            } else {
                const CreditCheck check =
                    check_credit_budget(*request.credit_budget, run.run_id, run.task_id, entry.connector_id,
                                        entry.tool_id, *entry.credit_estimate, entry.credit_preapproval);
                switch (check.kind) {
                    // Both outcomes reserve the full estimate; they differ only in whether a call
                    // approval or the balance allowed it.
                    case CreditCheck::Kind::approved:
                    case CreditCheck::Kind::reserve:
                        reservation = CreditReservation{};
                        reservation->run_id = run.run_id;
                        reservation->turn_id = run.task_id;
                        reservation->connector_id = entry.connector_id;
                        reservation->tool_id = entry.tool_id;
                        reservation->reserved_units = *entry.credit_estimate;
                        reservation->credit_budget_revision = request.credit_budget->revision;
                        break;
                    case CreditCheck::Kind::unknown: add_reason(reasons, authorization_required); break;
                    case CreditCheck::Kind::refused:
                        add_reason(reasons, static_cast<std::uint8_t>(credit_limit | check.reason));
                        break;
                }
            }
        }
        if (status.blocking || status.state >= 2) add_reason(reasons, connector_degraded);
        if (!request.model.supports_tool_calls || (tool.tool_call_mode == 2 && !request.model.supports_strict_tool_sampling))
            add_reason(reasons, model_cannot_call_tool);

        // Listed before the reasons are tested, so a tool that is held back stays visible together
        // with the explanation.
        view.tools.push_back({entry.connector_id, entry.tool_id, tool.display_name, tool.description, reasons,
                              status.note, tool.effects});
        if (!reasons.empty()) continue;
        // The view keeps each binding once across all granted tools, whereas every grant carries
        // its own full list. Tools that were held back contribute nothing.
        for (const auto& b : bindings)
            if (std::find(view.credential_bindings.begin(), view.credential_bindings.end(), b) ==
                view.credential_bindings.end())
                view.credential_bindings.push_back(b);
        ExecutionGrant grant;
        if (reservation) grant.credit_budget_revision = reservation->credit_budget_revision;
        grant.grant_id = core::new_uuid_v4();
        grant.connector_id = entry.connector_id;
        grant.tool_id = entry.tool_id;
        grant.connector_version = m.version.text;
        grant.tool_version = tool.version.text;
        grant.run_id = run.run_id;
        grant.task_id = run.task_id;
        // The dereference is sound because entries were skipped above when the scope was absent.
        grant.scope = *scope;
        grant.effects = tool.effects;
        grant.credential_bindings = bindings;
        grant.connector_registry_revision = request.connector_registry_revision;
        grant.policy_revision = request.policy_revision;
        grant.expires_at = request.expires_at;
        grant.authorization_grant_id = authorization_grant_id;
        grant.one_time = one_time;
        grant.credit_reservation = reservation;
        // The same reservation is stored on the grant and in the view's list, so a change to one
        // must be mirrored in the other.
        if (reservation) view.credit_reservations.push_back(*reservation);
        view.grants.push_back(std::move(grant));
    }
    return view;
}

// Insists on an id from the caller, where the builder would generate one. Nothing is read back by
// that id: the view is computed anew from the request, and its grants get fresh ids on each call.
std::expected<FrozenCapabilityView, CodedError> load_frozen_capability_snapshot(const FrozenCapabilityRequest& request) {
    if (!request.snapshot_id || core::is_blank(*request.snapshot_id))
        return coded("invalid_capability_snapshot_id", "frozen capability snapshot id must be non-empty");
    return build_frozen_capability_view(request);
}

}  // namespace qm::connectors
