/*
 * Compares what a call claims (binding), what it was allowed (grant) and what the tool declares,
 * and afterwards turns the connector's answer into the record for the ledger. A guard stops at its
 * first mismatch, so the order of the tests inside it decides which code the caller sees. The
 * guards share no state and call no one another; each covers only its own part, and a pass from
 * one says nothing about the others. `settle_connector_result` in particular copies the
 * reservation as given, and only `check_credit_reservation_binding` compares it with the call.
 */
#include "models/connectors/call_guards.h"

#include <sys/stat.h>

#include <cerrno>
#include <type_traits>
#include <variant>

#include "models/connectors/registry.h"
#include "foundation/core/hash.h"

namespace qm::connectors {

namespace {

GuardCode code(std::string_view c) { return std::string(c); }

bool is_hash_text(const std::string& text) { return core::is_sha256_hex(text); }

// The two case-overview scopes each admit one set of tools, and only with the matching write
// target. Once the scope is one of them the answer is final, so an ordinary tool is refused there
// too. All other scopes admit only tools outside both sets: `read_case_overview_report` under a
// `CaseScope` falls through to the last line and is refused.
bool scope_admits(const InvocationScope& scope, std::string_view tool) {
    namespace cc = connector_calls;
    const bool reporter = is_case_overview_reporter_tool(tool), projection = is_case_overview_projection_tool(tool);
    if (const auto* job = std::get_if<cc::JobSourceSetScope>(&scope))
        return reporter && job->write_target == WriteTarget::staged_case_overview_report;
    if (const auto* version = std::get_if<cc::CaseOverviewReportVersionScope>(&scope))
        return projection && version->write_target == WriteTarget::generated_unconfirmed_case_overview_projection;
    return !reporter && !projection;
}

// Every identifier member of the scope, and the digests and revisions the
// two report scopes carry.
bool scope_is_safe(const InvocationScope& scope) {
    namespace cc = connector_calls;
    const auto safe = [](const std::string& t) { return is_safe_identifier(t); };
    const auto common = [&](const auto& s) { return safe(s.data_space_id) && safe(s.workspace_id); };
    return std::visit(
        [&](const auto& s) -> bool {
            using S = std::decay_t<decltype(s)>;
            // Both members exist in every alternative of the scope, so they are checked once here;
            // an alternative lacking either would not compile.
            if (!common(s)) return false;
            if constexpr (std::is_same_v<S, cc::CaseScope>) {
                return safe(s.case_id);
            } else if constexpr (std::is_same_v<S, cc::StandaloneScope>) {
                return true;
            } else if constexpr (std::is_same_v<S, cc::CaseSeriesPendingAuthorityScope>) {
                return safe(s.case_series_id);
            } else if constexpr (std::is_same_v<S, cc::MaterialBackgroundScope>) {
                // An absent case id passes, but a present one must pass the identifier check, so
                // an empty string is refused.
                return safe(s.material_job_id) && safe(s.current_source_view_id) && (!s.case_id || safe(*s.case_id));
            } else if constexpr (std::is_same_v<S, cc::JobSourceSetScope>) {
                return safe(s.case_id) && safe(s.material_job_id) && safe(s.material_root_id) && safe(s.source_set_id) &&
                       is_hash_text(s.catalog_manifest_sha256);
            } else {
                // The last branch takes whatever alternative is left, today the report version
                // scope. A new alternative needs its own branch above, or it lands here. The three
                // revisions count from 1, so a default of 0 is refused.
                return safe(s.case_id) && safe(s.report_head_id) && safe(s.report_version_id) && safe(s.origin_kind) &&
                       safe(s.catalog_id) && safe(s.workbench_document_id) && s.head_revision > 0 &&
                       s.report_version > 0 && s.workbench_document_version > 0 &&
                       is_hash_text(s.catalog_manifest_sha256) && is_hash_text(s.body_sha256);
            }
        },
        scope);
}

}  // namespace

GuardCode check_execution_grant(const InvocationBinding& b, const ExecutionGrant& g, const ConnectorTool& tool,
                                std::string_view connector_version, core::SystemTime now) {
    // The expiry instant itself is already too late: a grant expiring at `now` is refused.
    if (now >= g.expires_at) return code("execution_grant_expired");
    // Only presence is tested. An empty id passes here and is caught by
    // `check_audit_projection_ids`, so both guards are needed.
    if (g.one_time && !g.authorization_grant_id) return code("authorization_grant_id_required");
    // Credentials must match the tool in both directions: a tool that uses one needs a binding,
    // and a tool that does not must not be handed any.
    const bool needs_credential = has_effect(tool.effects, effect::uses_credential);
    if (needs_credential && g.credential_bindings.empty()) return code("credential_required");
    if (!needs_credential && !g.credential_bindings.empty()) return code("unexpected_credential_binding");
    // Everything the grant was issued for must equal the call exactly. The budget revisions are
    // optionals, so both absent is a match, while one absent and the other 3 is a mismatch. The
    // effects are compared whole, so a tool whose effects changed after the grant is refused.
    const bool bound = g.run_id == b.run_id && g.task_id == b.turn_id && g.connector_id == b.connector_id &&
                       g.tool_id == b.tool_id && g.connector_registry_revision == b.connector_registry_revision &&
                       g.policy_revision == b.policy_revision && g.credit_budget_revision == b.credit_budget_revision &&
                       g.connector_version == connector_version && g.tool_version == tool.version.text &&
                       g.effects == tool.effects;
    if (!bound) return code("execution_grant_binding_mismatch");
    if (!scope_admits(g.scope, tool.tool_id.str())) return code("execution_grant_scope_mismatch");
    return std::nullopt;
}

GuardCode check_audit_projection_ids(const InvocationBinding& b, const ExecutionGrant& g) {
    bool ok = is_safe_identifier(b.run_id) && is_safe_identifier(b.turn_id) && is_safe_identifier(b.session_id) &&
              is_safe_identifier(b.principal_id) && is_safe_identifier(g.grant_id) &&
              (!g.authorization_grant_id || is_safe_identifier(*g.authorization_grant_id));
    ok = ok && scope_is_safe(g.scope);
    return ok ? std::nullopt : code("unsafe_audit_projection");
}

GuardCode check_execution_effects(std::string_view connector_id, const ConnectorTool& tool) {
    if (has_effect(tool.effects, effect::refused_0080 | effect::refused_0100)) return code("unsupported_execution_effect");
    const bool interactive = has_effect(tool.effects, effect::interactive_automation);
    // The effect bit and the tool's own flag state the same fact and must agree; either one
    // without the other is refused before the allowlist is asked.
    if (interactive != tool.interactive_automation) return code("unsupported_execution_effect");
    if (interactive && !is_interactive_automation_allowlisted(connector_id, tool.tool_id.str()))
        return code("unsupported_execution_effect");
    return std::nullopt;
}

// Three answers are possible: an error code, a pass without a path for a tool that does not write
// derived files, and a pass with the full path. Callers must look at the inner optional as well as
// the outer result.
std::expected<std::optional<std::filesystem::path>, std::string> check_derived_write_target(
    const base::V5Paths& paths, const ConnectorTool& tool, const InvocationBinding& binding) {
    const auto& target = binding.derived_write_target;
    if (!has_effect(tool.effects, effect::derived_write)) {
        if (target) return std::unexpected(std::string("unexpected_derived_write_target"));
        return std::optional<std::filesystem::path>();
    }
    if (!target) return std::unexpected(std::string("derived_write_target_required"));
    const std::filesystem::path relative(target->relative_path);
    // An empty path has no parts, so the loop below would pass it and the target would become the
    // folder itself. A rooted path must go too, because joining it would replace the folder:
    // `artifacts` / `/etc/passwd` is `/etc/passwd`.
    if (target->relative_path.empty() || relative.has_root_path())
        return std::unexpected(std::string("invalid_derived_write_target"));
    for (const auto& part : relative) {
        const std::string name = part.string();
        // Only plain names: no root, no "." or "..", no trailing empty step.
        if (name.empty() || name == "." || name == "..")
            return std::unexpected(std::string("invalid_derived_write_target"));
    }
    std::filesystem::path folder;
    // The number comes from the binding, so a value outside 0 to 2, such as 7, is refused and
    // never leaves `folder` empty.
    switch (target->root_kind) {
        case 0: folder = paths.artifacts_dir; break;
        case 1: folder = paths.source_views_dir; break;
        case 2: folder = paths.indexes_dir; break;
        default: return std::unexpected(std::string("invalid_derived_write_target"));
    }
    // Every step that exists is looked at itself (lstat), so a link
    // anywhere along the way is refused; a step that does not exist yet
    // passes, and so does everything after it.
    const auto refuse_link = [](const std::filesystem::path& p) -> std::optional<std::string> {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) {
            // ENOENT means the step is missing, ENOTDIR that something before it is not a
            // directory; neither is a link. Any other failure, such as a denied lookup, is refused
            // because the step could not be examined.
            if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
            return std::string("derived_write_target_metadata_failed");
        }
        if (S_ISLNK(st.st_mode)) return std::string("derived_write_symlink_forbidden");
        return std::nullopt;
    };
    // For `notes/a.md` in the artifacts folder this looks at `artifacts`, `artifacts/notes` and
    // `artifacts/notes/a.md` in turn. Checking only the last would miss a linked `notes`, since
    // lstat follows links in the leading parts.
    std::filesystem::path step = folder;
    if (auto refused = refuse_link(step)) return std::unexpected(*refused);
    for (const auto& part : relative) {
        step /= part;
        if (auto refused = refuse_link(step)) return std::unexpected(*refused);
    }
    return std::optional<std::filesystem::path>(folder / relative);
}

GuardCode check_managed_local_write_target(std::string_view connector_id, const ConnectorTool& tool,
                                           std::optional<ManagedLocalWriteTarget> target) {
    using T = ManagedLocalWriteTarget;
    // The connector and tool names count as a pair, and each pair has exactly one kind of target.
    // A new tool with the managed local write effect is refused until it has a row here.
    static constexpr struct {
        std::string_view connector, tool;
        T kind;
    } kAllowed[] = {
        {"builtin.kuaidi100", "refresh_express_tracks", T::courier},
        {"builtin.kuaidi100", "query_express", T::courier},
        {"host.case-courier", "query_and_track_courier", T::courier},
        {"builtin.courier-local-mutation", "delete_express_track", T::courier},
        {"builtin.cloudflare-browser-run", "cloud_browser_session", T::remote_browser},
        {"builtin.cloudflare-browser-run", "cloud_browser_quick_action", T::remote_browser},
    };
    if (!has_effect(tool.effects, effect::managed_local_write))
        return target ? code("unexpected_managed_local_write_target") : std::nullopt;
    for (const auto& a : kAllowed) {
        if (a.connector != connector_id || a.tool != tool.tool_id.str()) continue;
        // The table is searched before the target is judged, so an unlisted tool gets the
        // allowlist code whether or not it brought a target.
        if (!target) return code("managed_local_write_target_required");
        if (*target != a.kind) return code("managed_local_write_target_mismatch");
        return std::nullopt;
    }
    return code("managed_local_write_tool_not_allowlisted");
}

// The grant must carry a budget revision, and the reservation must have been planned under that
// same one. The number of reserved units is not compared.
GuardCode check_credit_reservation_binding(const InvocationBinding& b, const ExecutionGrant& g,
                                           const CreditReservation& r) {
    const bool ok = r.run_id == b.run_id && r.turn_id == b.turn_id && r.connector_id == b.connector_id &&
                    r.tool_id == b.tool_id && r.metering_kind == MeteringKind::discrete_credit &&
                    g.credit_budget_revision && r.credit_budget_revision == g.credit_budget_revision;
    return ok ? std::nullopt : code("credit_reservation_binding_mismatch");
}

std::expected<connector_calls::TerminalRecord, std::string> settle_connector_result(
    const InvocationBinding& b, const ExecutionGrant& g, const ConnectorTool& tool,
    const std::optional<CreditReservation>& reservation, const ConnectorAnswer& answer, const core::Clock& clock) {
    namespace cc = connector_calls;
    const cc::InvocationContext context{b.invocation_id, b.run_id,       b.turn_id, b.session_id,
                                        b.principal_id,  b.connector_id, b.tool_id};
    // Built before the answer is looked at, so a grant that yields no projection fails every kind
    // of answer, the unknown one included.
    auto projection = cc::build_invocation_projection(context, grant_for_projection(g));
    if (!projection) return std::unexpected(projection.error().code);
    const std::string now = core::now_rfc3339(clock);

    cc::TerminalRecord out;
    out.reservation = reservation;
    if (std::holds_alternative<UnknownConnectorOutcome>(answer)) {
        cc::ConnectorAuditEvent& e = out.event;
        e.projection = std::move(*projection);
        e.event_type = cc::AuditEventType::unknown_persisted;
        e.outcome = cc::AuditOutcome::unknown;
        if (reservation) {
            e.reserved_units = reservation->reserved_units;
            // Set only with a reservation, since an outcome without one would settle nothing.
            // `charged_units` stays 0 and `result` stays absent, which marks the outcome as
            // unknown.
            out.credit_outcome = 3;
        }
        e.occurred_at = now;
        return out;
    }
    const auto& envelope = std::get<ConnectorResultEnvelope>(answer);
    // The check answers a code when it refuses. That code is replaced by a single one, so callers
    // cannot tell an oversized envelope from an inconsistent one.
    if (check_result_envelope(envelope)) return std::unexpected(std::string("invalid_result_envelope"));

    // The answer with the call's own cost: the tool's metering and unit,
    // and the units the call holds.
    cc::ConnectorExecutionResult result = envelope;
    // The tool's cost model replaces whatever metering and unit the envelope named; a tool without
    // a model is free and has no unit.
    result.metering_kind = tool.cost_model ? tool.cost_model->metering_kind : MeteringKind::free;
    result.unit = tool.cost_model ? tool.cost_model->unit : std::nullopt;
    result.reserved_units = reservation ? std::optional<std::uint64_t>(reservation->reserved_units) : std::nullopt;
    if (reservation) {
        using S = cc::ExecutionStatus;
        switch (envelope.status) {
            case S::succeeded:
                // A success charges what the provider reports it used; one
                // that reports nothing is charged the units it held.
                out.credit_outcome = 0;
                // With 5 units held, a report of 4 charges 4 and no report charges 5. The charge
                // is written back to the result so that record and result agree.
                out.charged_units = envelope.actual_units.value_or(reservation->reserved_units);
                result.actual_units = out.charged_units;
                break;
            case S::partial:
            // `charged_units` stays 0 for these statuses even when the envelope reports units; the
            // reported number remains in the result.
            case S::failed: out.credit_outcome = 1; break;
            case S::cancelled: out.credit_outcome = 2; break;
        }
    }
    // Runs after the cost fields are filled, because the event is derived from the completed
    // result, and before that result is moved into the record.
    out.event = cc::terminal_detail_from_outcome(*projection, result, now);
    out.result = std::move(result);
    return out;
}

}  // namespace qm::connectors
