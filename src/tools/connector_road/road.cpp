/*
 * Carries one connector tool call from the host tool to an adapter and back.
 * ConnectorHostTool::call enters run_connector_tool_call, which makes attempts until one gives a
 * final result or the retries run out. An attempt picks a credential, lets the connector's family
 * decide on credit, builds a grant and a matching binding, and hands both to
 * run_connector_pipeline. The pipeline runs its checks before it asks the host for authorization,
 * then reserves credit, leases the secret, calls the adapter, and settles and persists the
 * outcome. RunState lives across calls, while the set of tried keys belongs to a single call.
 */
#include "tools/connector_road/road.h"

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "models/connector_calls/input_validation.h"
#include "models/connectors/network_research.h"
#include "models/connectors/tool_schema.h"
#include "tools/connector_road/legal_data_memory.h"
#include "tools/connector_road/network_research_family.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_text.h"
#include "foundation/credentials/credential_slots.h"
#include "foundation/credentials/credential_sources.h"
#include "foundation/credentials/agent_runtime_credentials.h"

namespace qm::connector_road {

namespace cc = connector_calls;
using connectors::ConnectorTool;

ToolOutput json_output(const Json& value, std::uint32_t credits, bool kb_hit) {
    ToolOutput out;
    out.content = core::canonical_json_text(value);
    out.credits_used = credits;
    out.kb_hit = kb_hit;
    return out;
}

// The first seven characters of an RFC 3339 timestamp are the four-digit year, a hyphen and the
// two-digit month, so every moment in one month gives the same key.
std::string month_key(core::SystemTime now) { return core::format_rfc3339(now).substr(0, 7); }

// ---------------------------------------------------------------------------
// The grant and the audit events

connectors::ExecutionGrant make_execution_grant(const RunBinding& run, const ConnectorTool& tool,
                                                std::string_view connector_id,
                                                const std::optional<CallCredential>& credential, bool has_credit,
                                                const core::Clock& clock) {
    // The revisions written here are the same constants that execute_connector_attempt puts into
    // the invocation binding. The pipeline checks the grant and binding against each other, so a
    // change to one side needs the same change on the other.
    connectors::ExecutionGrant g;
    g.grant_id = core::new_uuid_v4();
    g.connector_id = std::string(connector_id);
    g.tool_id = tool.tool_id.str();
    g.connector_version = "1.0.0";
    g.tool_version = tool.version.text;
    g.run_id = run.run_id;
    g.task_id = run.turn_id;
    // Only the handle and revision go into the grant, not the secret. The lease in step 9 of the
    // pipeline is requested with the same pair.
    if (credential) g.credential_bindings.push_back({credential->handle, credential->revision});
    g.scope = run.scope;
    g.connector_registry_revision = 1;
    g.policy_revision = 1;
    // Left unset for a call without credit. The binding sets its own budget revision under the
    // same condition, so both sides agree on whether credit is involved.
    if (has_credit) g.credit_budget_revision = 1;
    g.one_time = false;
    g.effects = tool.effects;
    // Wall-clock expiry, 300 seconds from now. The pipeline compares it with clock.now() in step
    // 2, before authorization, and does not test it again afterwards.
    g.expires_at = clock.now() + std::chrono::seconds(300);
    return g;
}

namespace {

// Builds the event for one stage of an invocation. It fails with the projection's error code when
// the identifiers and grant cannot be projected. The pipeline turns that into a plain refusal
// before authorization and into a recorded failure after it.
std::expected<cc::ConnectorAuditEvent, std::string> audit_event(const connectors::InvocationBinding& b,
                                                                const connectors::ExecutionGrant& g,
                                                                cc::AuditEventType type, cc::AuditOutcome outcome,
                                                                const core::Clock& clock) {
    const cc::InvocationContext context{b.invocation_id, b.run_id,       b.turn_id, b.session_id,
                                        b.principal_id,  b.connector_id, b.tool_id};
    auto projection = cc::build_invocation_projection(context, connectors::grant_for_projection(g));
    if (!projection) return std::unexpected(projection.error().code);
    cc::ConnectorAuditEvent e;
    e.projection = std::move(*projection);
    e.event_type = type;
    e.outcome = outcome;
    e.occurred_at = core::now_rfc3339(clock);
    return e;
}

// The outcome carries a code and no record. Whoever returns it after authorization must already
// have persisted the failure, or be reporting that settling or persisting itself went wrong.
PipelineOutcome refused(std::string code) {
    PipelineOutcome o;
    o.kind = PipelineOutcome::Kind::refused;
    o.refusal = std::move(code);
    return o;
}

}  // namespace

// The order of the steps is the contract. Steps 1 to 5 only check, so a refusal there leaves
// nothing to undo or record. Once the host has authorized the invocation, a refusal before the
// adapter call goes through fail_after_authorization, which persists a terminal record first.
// After the adapter call the outcome is settled from its answer, or as unknown when there is none.
PipelineOutcome run_connector_pipeline(const RoadServices& services, PipelineInput& in) {
    const core::Clock& clock = *services.clock;
    cc::TrustedHost& host = *services.host;
    const auto& b = in.binding;

    // 1. Connector and tool.
    auto manifest = connectors::find_connector(*in.registry, b.connector_id);
    if (!manifest) return refused("connector_not_found");
    auto found = connectors::find_connector_tool(*in.registry, b.connector_id, b.tool_id);
    if (!found) return refused("tool_not_found");
    // Taken through the pointer the lookup returned and used until the end, including in the
    // AdapterCall, so the registry must stay alive and unchanged for the whole run.
    const ConnectorTool& tool = **found;

    // 2. The grant and the identifiers bound for the audit.
    if (auto code = connectors::check_execution_grant(b, in.grant, tool, (*manifest)->version.text, clock.now()))
        return refused(*code);
    if (auto code = connectors::check_audit_projection_ids(b, in.grant)) return refused(*code);

    // 3. The arguments.
    if (auto violation = cc::validate_connector_tool_input(
            tool.input_schema, in.arguments,
            [](const Json& schema) { return connectors::check_tool_schema(schema, connectors::SchemaMode::input); },
            in.input_limits)) {
        // Argument violations are the one refusal that also carries a message and sets
        // input_violation, so a reader of the outcome can tell bad input from the other refusals,
        // which have just a code.
        PipelineOutcome o = refused(violation->code);
        o.refusal_message = violation->message;
        o.input_violation = true;
        return o;
    }

    // 4. Effects and write targets.
    if (auto code = connectors::check_execution_effects(b.connector_id, tool)) return refused(*code);
    // There are two levels to this result. An error refuses the call here, while the value is kept
    // and decides in step 11 whether the host is asked to write derived output.
    auto derived = connectors::check_derived_write_target(base::V5Paths{}, tool, b);
    if (!derived) return refused(derived.error());
    // The remote browser writes its artifacts into the managed data folder.
    std::optional<connectors::ManagedLocalWriteTarget> managed_target;
    // Other connectors pass an empty target to the check below. The same optional later switches
    // on managed_local_write in the adapter call.
    if (b.connector_id == "builtin.cloudflare-browser-run")
        managed_target = connectors::ManagedLocalWriteTarget::remote_browser;
    if (auto code = connectors::check_managed_local_write_target(b.connector_id, tool, managed_target))
        return refused(*code);

    // 5. Credit applicability.
    const bool discrete =
        tool.cost_model && tool.cost_model->metering_kind == connectors::MeteringKind::discrete_credit;
    // A discrete-credit tool may go without a reservation only when the answer is local. For
    // example, discrete with no credit and local_answer true passes, and the same call with
    // local_answer false is refused.
    if (discrete && !in.credit && !in.local_answer) return refused("credit_reservation_required");
    if (!discrete && in.credit) return refused("credit_reservation_not_applicable");
    if (in.credit) {
        // A provisional reservation, filled from the request so that its binding can be checked
        // before any credit is taken. A request for 5 units is checked as 5 reserved units; the
        // real reservation comes from the host in step 8 and replaces none of these checks.
        cc::CreditReservation planned;
        planned.reservation_key = in.credit->reservation_key;
        planned.run_id = in.credit->run_id;
        planned.owner_ref = in.credit->owner_ref;
        planned.credential_key = in.credit->credential_key;
        planned.turn_id = in.credit->turn_id;
        planned.connector_id = in.credit->connector_id;
        planned.tool_id = in.credit->tool_id;
        planned.month = in.credit->month;
        planned.credit_budget_revision = in.credit->credit_budget_revision;
        planned.reserved_units = in.credit->requested_units;
        if (auto code = connectors::check_credit_reservation_binding(b, in.grant, planned)) return refused(*code);
    }

    // 6. Authorization.
    auto authorized_event = audit_event(b, in.grant, cc::AuditEventType::authorized, cc::AuditOutcome::authorized, clock);
    if (!authorized_event) return refused(authorized_event.error());
    // The first call that reaches the host. An error, a denial and a duplicate each end the run
    // here, before preparation, credit or a lease.
    auto decision = host.authorize_invocation(*authorized_event);
    if (!decision) return refused(std::string(decision.error()));
    if (*decision == cc::AuthorizeDecision::denied) return refused("permission_denied");
    // A duplicate is reported as its own kind, and no failure is settled for it: this pass has
    // started nothing that would need a terminal record.
    if (*decision == cc::AuthorizeDecision::duplicate) {
        PipelineOutcome o;
        o.kind = PipelineOutcome::Kind::duplicate;
        return o;
    }

    // Declared ahead of the lambda, which captures it by reference. A failure before step 8
    // therefore settles with no reservation, and a later one settles with the reservation that was
    // made.
    std::optional<cc::CreditReservation> reservation;
    // From here a refusal ends the invocation as failed first.
    auto fail_after_authorization = [&](std::string code) -> PipelineOutcome {
        // Builds a failed result, settles it against whatever was reserved, persists it and only
        // then refuses with the given code. If settling or persisting fails, that error is
        // returned in place of the original code.
        cc::ConnectorExecutionResult failure;
        failure.invocation_id = b.invocation_id;
        failure.connector_id = b.connector_id;
        failure.tool_id = b.tool_id;
        failure.status = cc::ExecutionStatus::failed;
        failure.error_code = code;
        failure.error = code;
        auto record = connectors::settle_connector_result(b, in.grant, tool, reservation,
                                                          connectors::ConnectorAnswer(failure), clock);
        if (!record) return refused(record.error());
        if (auto persisted = host.persist_terminal(*record); !persisted) return refused(std::string(persisted.error()));
        return refused(std::move(code));
    };

    // 7. Preparation.
    if (auto prepared = in.adapter->prepare(tool, in.arguments); !prepared)
        return fail_after_authorization(prepared.error());

    // 8. The credit reservation.
    if (in.credit) {
        // Done after preparation, so a call the adapter cannot prepare reserves nothing. From the
        // assignment below, each failure path hands the reservation to settlement.
        auto r = host.reserve_credit(*in.credit);
        if (!r) return fail_after_authorization(std::string(r.error()));
        reservation = std::move(*r);
    }

    // 9. The secret lease.
    std::optional<credentials::SecretLease> lease;
    // Kept outside the block, next to the lease, because the adapter call in step 12 needs both
    // after the block has ended.
    std::optional<credentials::SecretLeaseBinding> lease_binding;
    if (connectors::has_effect(tool.effects, connectors::effect::uses_credential)) {
        // The deadline is a steady-clock time fixed at the start of the attempt, so wall-clock
        // changes do not move it. With 60 seconds allowed, an attempt that needs exactly 60 to get
        // here is already too late.
        if (clock.steady_now() >= in.lease_deadline) return fail_after_authorization("secret_lease_expired");
        if (!in.credential || !services.broker) return fail_after_authorization("secret_lease_unavailable");
        credentials::SecretLeaseBinding lb;
        lb.provider_or_connector_id = in.credential->provider_id;
        // The lease's own lifetime starts now and is separate from in.lease_deadline, which only
        // limits how late a lease may be requested.
        lb.deadline = clock.steady_now() + credentials::kDefaultLeaseLifetime;
        // Handle and revision pin the credential that was selected for this attempt, the same pair
        // that the grant names.
        lb.handle = in.credential->handle;
        lb.revision = in.credential->revision;
        lb.run_id = core::parse_uuid_canonical(b.run_id);
        lb.invocation_id = b.invocation_id;
        lb.consumer = credentials::LeaseConsumer::connector;
        auto issued = services.broker->issue_secret_lease(lb);
        // The broker's own error is dropped, and all its failures end as this one code.
        if (!issued) return fail_after_authorization("secret_lease_denied");
        lease.emplace(std::move(*issued));
        // Read from the lease itself, since the issued value was moved from on the line above.
        lease_binding = lease->binding();
    }

    // 10. Started.
    auto started = audit_event(b, in.grant, cc::AuditEventType::started, cc::AuditOutcome::started, clock);
    if (!started) return fail_after_authorization(started.error());
    if (reservation) started->reserved_units = reservation->reserved_units;
    // The start is recorded before the derived write and before the adapter runs. If the host
    // cannot record it, the adapter's execute is not reached.
    if (auto s = host.mark_invocation_started(*started); !s) return fail_after_authorization(std::string(s.error()));

    // 11. A derived write target.
    if (*derived) {
        // The target is dereferenced without a test, so *derived may be true only for a binding
        // that has one. The third field is passed empty. A failed write still ends before the
        // adapter call.
        auto w = host.write_derived_output({b.derived_write_target->root_kind, b.derived_write_target->relative_path, {}});
        if (!w) return fail_after_authorization(std::string(w.error()));
    }

    // 12. The call.
    AdapterCall call;
    // The call borrows the tool, the lease and the cancel flag by pointer. They belong to this
    // function or its caller, so an adapter must not keep them after execute returns.
    call.binding = b;
    call.tool = &tool;
    call.arguments = in.arguments;
    call.derived_write = connectors::has_effect(tool.effects, connectors::effect::derived_write);
    // Null means that the tool does not use a credential, because a tool that does has either
    // obtained a lease by now or left the pipeline in step 9.
    call.lease = lease ? &*lease : nullptr;
    call.lease_binding = lease_binding;
    call.cancel = in.cancel;
    call.reserved = reservation.has_value();
    if (managed_target) call.managed_local_write = true;
    auto answer = in.adapter->execute(call);

    // 13. Settle and persist.
    if (!answer) {
        // No answer means the effect is not known: the call may or may not have happened. It is
        // settled as unknown and not as failed, with the reservation passed along.
        auto record = connectors::settle_connector_result(b, in.grant, tool, reservation,
                                                          connectors::UnknownConnectorOutcome{}, clock);
        if (!record) return refused(record.error());
        // The event gets only the SHA-256 of the adapter's error text, and the text itself is not
        // put in the outcome.
        record->event.error_hash = core::sha256_hex(answer.error());
        if (auto p = host.persist_terminal(*record); !p) return refused(std::string(p.error()));
        PipelineOutcome o;
        o.kind = PipelineOutcome::Kind::state_unknown;
        o.record = std::move(*record);
        return o;
    }
    auto record = connectors::settle_connector_result(b, in.grant, tool, reservation, *answer, clock);
    if (!record) return refused(record.error());
    if (auto p = host.persist_terminal(*record); !p) return refused(std::string(p.error()));
    PipelineOutcome o;
    // Settlement can leave the result empty even though the adapter answered. That also counts as
    // unknown, and after_terminal_persisted is not called for it.
    if (!record->result) {
        o.kind = PipelineOutcome::Kind::state_unknown;
        o.record = std::move(*record);
        return o;
    }
    // Runs only once the terminal record is stored. If it fails, the caller sees a refusal
    // although the record already exists.
    if (auto a = host.after_terminal_persisted(); !a) return refused(std::string(a.error()));
    o.kind = PipelineOutcome::Kind::executed;
    o.record = std::move(*record);
    return o;
}

// ---------------------------------------------------------------------------
// Credentials

std::optional<std::string> connector_credential_key(std::string_view connector_id) {
    // Returns a key for these two connectors and nothing for the rest, so callers must handle the
    // empty case.
    if (connector_id == "builtin.yuandian") return std::string("connector.yuandian");
    if (connector_id == "builtin.qcc") return std::string("connector.qcc");
    return std::nullopt;
}

namespace {

// Returns views of string literals, so they stay valid for the whole program. An unlisted provider
// gets a generic name and the general settings page.
std::pair<std::string_view, std::string_view> service_display_place(std::string_view provider) {
    if (provider == "research.exa") return {"Exa 联网搜索", "「设置 → 外部服务」"};
    if (provider == "connector.qcc") return {"企查查企业数据", "「设置 → 外部服务」"};
    if (provider == "connector.yuandian") return {"元典法律检索", "「设置 → 必要设置」"};
    if (provider == "research.firecrawl") return {"Firecrawl 网页读取", "「设置 → 外部服务」"};
    if (provider == "browser.cloudflare") return {"云端网核浏览器", "「内测功能 → 云端网核浏览器」"};
    return {"该服务", "「设置 → 外部服务」"};
}

// A valid state maps to not_unique. resolve_call_credential sorts out valid records before calling
// this, so that case is reached only through slot_selection_failure_kind.
CredentialFailureKind kind_of_state(credentials::CredentialState state) {
    using S = credentials::CredentialState;
    switch (state) {
        case S::missing: return CredentialFailureKind::missing;
        case S::unverified: return CredentialFailureKind::not_verified;
        case S::valid: return CredentialFailureKind::not_unique;
        case S::expired: return CredentialFailureKind::expired;
        case S::revoked: return CredentialFailureKind::revoked;
        case S::unreadable: return CredentialFailureKind::unreadable;
        case S::reconnect_required: return CredentialFailureKind::needs_reconnection;
    }
    // Reached only for a value outside the enumerators. The switch has no default, which lets a
    // compiler point out a newly added state.
    return CredentialFailureKind::missing;
}

}  // namespace

// Fills the display name and settings place into a fixed sentence. An unlisted provider with kind
// missing gives "该服务凭据缺失，请到「设置 → 外部服务」配置". The metadata_unreadable text names neither.
std::string credential_failure_text(CredentialFailureKind kind, std::string_view provider_id) {
    const auto [name, place] = service_display_place(provider_id);
    switch (kind) {
        case CredentialFailureKind::metadata_unreadable: return "读取 Connector 凭据 metadata 失败";
        case CredentialFailureKind::missing: return fmt::format("{}凭据缺失，请到{}配置", name, place);
        case CredentialFailureKind::not_verified: return fmt::format("{}凭据尚未验证，请到{}完成验证", name, place);
        case CredentialFailureKind::revoked: return fmt::format("{}凭据已撤销，请到{}重新配置", name, place);
        case CredentialFailureKind::expired: return fmt::format("{}凭据已过期，请到{}重新验证", name, place);
        case CredentialFailureKind::unreadable: return fmt::format("{}凭据无法读取，请到{}重新配置", name, place);
        case CredentialFailureKind::needs_reconnection: return fmt::format("{}凭据需要重新连接，请到{}处理", name, place);
        case CredentialFailureKind::content_missing: return fmt::format("{}凭据内容缺失，请到{}重新配置", name, place);
        case CredentialFailureKind::not_unique: return fmt::format("{}凭据记录不唯一，请到{}重新保存", name, place);
        case CredentialFailureKind::all_used_today:
            return fmt::format("{}已配置的 Key 今天都已用完，请到{}补充积分或添加新的 Key", name, place);
    }
    return "读取 Connector 凭据 metadata 失败";
}

// The tests run from the broadest cause to the narrowest, and the first match wins. With total 3,
// exhausted 1 and rejected 2 the answer is all_used_today, because exhausted is tested before
// rejected. The state of the first unusable slot matters only when both counts are zero.
CredentialFailureKind slot_selection_failure_kind(const credentials::NoUsableSlot& none) {
    if (none.total == 0) return CredentialFailureKind::missing;
    if (none.exhausted > 0) return CredentialFailureKind::all_used_today;
    if (none.rejected > 0) return CredentialFailureKind::needs_reconnection;
    if (!none.first_unusable_state) return CredentialFailureKind::missing;
    if (!none.first_unusable_secret_present) return CredentialFailureKind::content_missing;
    return kind_of_state(*none.first_unusable_state);
}

// The result has three shapes: both fields empty when no credential is needed, credential set on
// success, or ends set when the attempt must stop. The caller has to test ends first, because an
// empty credential alone is not an error.
CredentialResolution resolve_call_credential(const ConnectorToolSpec& tool, ConnectorFamily& family,
                                             AttemptContext& attempt, const TriedSlots& tried) {
    CredentialResolution out;
    if (!connectors::has_effect(tool.effects, connectors::effect::uses_credential)) return out;
    const auto provider = family.credential_provider();
    if (!provider) return out;
    const auto& services = attempt.services;
    if (!services.database || !services.broker) {
        out.ends = std::unexpected(internal(credential_failure_text(CredentialFailureKind::metadata_unreadable, *provider)));
        return out;
    }
    if (credentials::is_multi_key_connector(*provider)) {
        // Passing the tried slots lets selection take into account the keys that already failed
        // during this call.
        auto choice = credentials::select_usable_slot(*services.database, *services.broker, *provider, tried,
                                                      *services.clock);
        if (!choice) {
            // The detailed error goes to the diagnostic log only; the caller gets the general
            // metadata text.
            base::append_diagnostic_log_line(
                fmt::format("[credential-slots] select_failed provider={} error={}", *provider, choice.error().text()));
            out.ends = std::unexpected(internal(credential_failure_text(CredentialFailureKind::metadata_unreadable, *provider)));
            return out;
        }
        if (choice->chosen) {
            out.credential = CallCredential{*provider, choice->chosen->credential.handle.text(),
                                            choice->chosen->credential.revision, choice->chosen->ordinal};
            return out;
        }
        const auto kind = slot_selection_failure_kind(choice->none);
        // When the day's keys are used up, the family may supply its own ending. Without one, the
        // ordinary failure text below is used.
        if (kind == CredentialFailureKind::all_used_today)
            if (auto notice = family.keys_exhausted(attempt)) {
                out.ends = std::move(*notice);
                return out;
            }
        out.ends = std::unexpected(internal(credential_failure_text(kind, *provider)));
        return out;
    }
    // A provider of one stored credential: that credential, when it is ready.
    auto found = credentials::resolve_connector_credential_metadata(*services.broker, *provider);
    if (!found) {
        // For web research the model is told to try later or another source.
        if (tool.connector_id == connectors::kExaConnectorId || tool.connector_id == connectors::kFirecrawlConnectorId)
            out.ends = std::unexpected(map_web_research_failure("network_credential_metadata_unavailable"));
        else
            out.ends =
                std::unexpected(internal(credential_failure_text(CredentialFailureKind::metadata_unreadable, *provider)));
        return out;
    }
    // The lookup itself worked but found no record, which is different from the error handled
    // above and asks the user to configure a credential.
    if (!*found) {
        out.ends = std::unexpected(internal(credential_failure_text(CredentialFailureKind::missing, *provider)));
        return out;
    }
    const auto& meta = **found;
    if (!credentials::credential_is_ready(meta, services.clock->now())) {
        // Explains why a record is not ready. A valid state without a secret means the content is
        // missing. A valid state with a secret is reported as expired, since readiness was judged
        // against the current time. Other states are translated directly.
        const auto kind = !meta.secret_present && meta.state == credentials::CredentialState::valid
                              ? CredentialFailureKind::content_missing
                              : meta.state == credentials::CredentialState::valid ? CredentialFailureKind::expired
                                                                                  : kind_of_state(meta.state);
        out.ends = std::unexpected(internal(credential_failure_text(kind, *provider)));
        return out;
    }
    // The ordinal stays empty because this provider has one stored credential and no slots to
    // number.
    out.credential = CallCredential{*provider, meta.handle.text(), meta.revision, std::nullopt};
    return out;
}

// ---------------------------------------------------------------------------
// Attempts

AttemptResult execute_connector_attempt(const ConnectorToolSpec& tool, const Json& arguments,
                                        const std::optional<RunBinding>& run, RunState& state,
                                        const ConnectorFamilies& families, const RoadServices& services,
                                        const host_tools::ToolCallContext& call, const TriedSlots& tried) {
    if (!run) return ToolResult<ToolOutput>(std::unexpected(internal("Connector 工具尚未绑定当前 Host run，拒绝执行")));
    if (!services.host) return ToolResult<ToolOutput>(std::unexpected(internal("Connector 工具缺少 Trusted Host")));
    auto it = families.find(tool.connector_id);
    if (it == families.end()) return ToolResult<ToolOutput>(std::unexpected(internal("未知 Connector 工具")));
    ConnectorFamily& family = *it->second;
    // Taken before the credential lookup, so the time spent on lookup, credit and authorization
    // counts against the lease deadline.
    const core::SteadyTime made = services.clock->steady_now();

    AttemptContext attempt{tool, arguments, *run, state, services, call, std::nullopt, {}};
    auto credential = resolve_call_credential(tool, family, attempt, tried);
    if (credential.ends) return std::move(*credential.ends);
    attempt.credential = credential.credential;
    // Comes after the credential is known and before an invocation id exists, so a skipped call is
    // neither authorized nor charged credit.
    if (auto skip = skip_verify_without_vip(tool, attempt.credential, state))
        return ToolResult<ToolOutput>(std::move(*skip));

    // A fresh id for each attempt, so a retry with another key is recorded as its own invocation.
    attempt.invocation_id = core::new_uuid_v4();
    // The value is itself optional: an error ends the attempt, while success with nothing inside
    // means the call runs without credit.
    auto credit = family.credit_step(attempt);
    if (!credit) return std::move(credit.error());

    auto found = connectors::find_connector_tool(family.registry(), tool.connector_id, tool.tool_name);
    if (!found) return ToolResult<ToolOutput>(std::unexpected(internal("Connector 网关拒绝执行：tool_not_found")));
    if (!core::parse_uuid_canonical(attempt.invocation_id))
        return ToolResult<ToolOutput>(std::unexpected(internal("生成 Connector invocation 失败")));

    PipelineInput in;
    in.registry = &family.registry();
    in.adapter = &family.adapter(attempt);
    in.grant = make_execution_grant(*run, **found, tool.connector_id, attempt.credential, credit->has_value(),
                                    *services.clock);
    // The identifiers repeat those in the grant, and the pipeline checks the two against each
    // other. Run, turn, session and principal come from the bound run and not from the arguments.
    in.binding.invocation_id = attempt.invocation_id;
    in.binding.run_id = run->run_id;
    in.binding.turn_id = run->turn_id;
    in.binding.session_id = run->session_id;
    in.binding.principal_id = run->principal_id;
    in.binding.connector_id = tool.connector_id;
    in.binding.tool_id = tool.tool_name;
    in.binding.connector_registry_revision = 1;
    in.binding.policy_revision = 1;
    if (*credit) in.binding.credit_budget_revision = 1;
    in.arguments = arguments;
    in.credit = std::move(*credit);
    in.credential = attempt.credential;
    // Counted from the start of the attempt, not from here. If the steps above took 10 seconds, 50
    // remain for the pipeline to reach its lease step.
    in.lease_deadline = made + std::chrono::seconds(60);
    in.local_answer = attempt.local_answer;
    in.input_limits = family.input_limits();
    in.cancel = &call.cancel;
    PipelineOutcome outcome = run_connector_pipeline(services, in);
    return family.shape_outcome(attempt, outcome);
}

ToolResult<ToolOutput> run_connector_tool_call(const ConnectorToolSpec& tool, const Json& arguments,
                                               const std::optional<RunBinding>& run, RunState& state,
                                               const ConnectorFamilies& families, const RoadServices& services,
                                               const host_tools::ToolCallContext& call) {
    // Also tested in each attempt, but needed here so that an unbound call ends before the repeat
    // check sees the run state.
    if (!run) return std::unexpected(internal("Connector 工具尚未绑定当前 Host run，拒绝执行"));
    Json args = arguments;
    bool corrected = false;
    if (auto fixed = correct_case_detail_arguments(tool, args)) {
        args = std::move(*fixed);
        corrected = true;
    }
    // Runs on the corrected arguments, so a call is compared in the form in which it would be
    // sent.
    if (auto notice = suppress_repeated_legal_data_call(tool, args, state)) return std::move(*notice);
    TriedSlots tried;
    // Allows at most three attempts. The first and second retry requests raise the count to 1 and
    // 2 and continue; the third raises it to 3 and ends with the exhausted notice.
    for (int attempts = 0;;) {
        AttemptResult r = execute_connector_attempt(tool, args, run, state, families, services, call, tried);
        if (auto* retry = std::get_if<RetryWithAnotherKey>(&r)) {
            // Keyed by slot handle, with the value recording whether the key was refused as
            // unauthorized. It must be stored before the loop continues, because the next
            // credential selection reads it.
            tried[retry->slot_handle] = retry->unauthorized;
            ++attempts;
            if (attempts <= 2) continue;
            return shape_legal_data_result(tool, args, legal_data_key_exhausted_notice(true, tool.tool_name), state);
        }
        auto& result = std::get<ToolResult<ToolOutput>>(r);
        // Only successful content is marked, with the flag saying whether the arguments were
        // corrected; errors pass through unchanged.
        if (result) result->content = mark_case_type_correction(tool, args, corrected, std::move(result->content), state);
        return std::move(result);
    }
}

// ---------------------------------------------------------------------------
// The host tool

ConnectorHostTool::ConnectorHostTool(ConnectorToolSpec spec, std::optional<RunBinding> run,
                                     std::shared_ptr<RunState> state, std::shared_ptr<const ConnectorFamilies> families,
                                     std::shared_ptr<const RoadServices> services)
    : spec_(std::move(spec)),
      run_(std::move(run)),
      state_(std::move(state)),
      families_(std::move(families)),
      services_(std::move(services)) {}

// Dereferences the shared state, families and services without a test, so the constructor must be
// given non-null pointers. The method is const, yet it can change the run state, because only the
// pointer is a member.
ToolResult<ToolOutput> ConnectorHostTool::call(const Json& arguments, const host_tools::ToolCallContext& context) const {
    return run_connector_tool_call(spec_, arguments, run_, *state_, *families_, *services_, context);
}

// ---------------------------------------------------------------- adapter outcomes

std::expected<cc::ConnectorExecutionResult, std::string> execution_result_of(const connectors::InvocationBinding& binding,
                                                                             const connectors::AdapterOutcome& outcome) {
    // Success and failure become a result with the binding's identifiers. An execution error is
    // returned as an error and not as a failed result; if an adapter's execute passes it on, the
    // pipeline settles the call as unknown.
    cc::ConnectorExecutionResult r;
    r.invocation_id = binding.invocation_id;
    r.connector_id = binding.connector_id;
    r.tool_id = binding.tool_id;
    if (auto* ok = std::get_if<connectors::AdapterSuccess>(&outcome)) {
        r.status = cc::ExecutionStatus::succeeded;
        r.data_ref = ok->data_ref;
        return r;
    }
    if (auto* failed = std::get_if<connectors::AdapterFailure>(&outcome)) {
        r.status = cc::ExecutionStatus::failed;
        r.error_code = failed->code;
        // The code serves as the error text too, as it does in the pipeline's own failure results.
        r.error = failed->code;
        r.error_retryable = failed->retryable;
        return r;
    }
    return std::unexpected(std::get<connectors::AdapterExecutionError>(outcome).code);
}

}  // namespace qm::connector_road
