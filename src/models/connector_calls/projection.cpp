/*
 * Builds the record of one connector call, wraps it in an audit event and renders that event as
 * JSON in two forms. A context and a grant go through build_invocation_projection, and
 * terminal_detail_from_outcome copies the projection into the detail of a finished call.
 * gateway_error_terminal_detail makes a failed result itself and sends it down that same path.
 * audit_detail_to_json gives a value in record order, while audit_detail_text writes the same
 * members straight into a string in sorted key order. The two writers must change together, since
 * a member added to one alone makes their texts differ.
 */
#include "models/connector_calls/projection.h"

#include "foundation/core/hash.h"
#include "foundation/core/json_text.h"

namespace qm::connector_calls {

namespace {

// Joins several lambdas into one callable, so that std::visit picks a branch by the alternative's
// type. The visits below give it no generic lambda, so an alternative that no branch accepts fails
// to compile instead of being skipped.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// The code alone: the value that failed is never repeated.
std::expected<void, CodedError> identifier_rule(std::string_view text, std::string_view code) {
    if (is_safe_identifier(text)) return {};
    // The code doubles as the message, so a caller that logs either one shows nothing of the
    // rejected text.
    return std::unexpected(base::new_coded_error(code, code));
}

// An absent value becomes null and a present zero stays 0, so "unknown" and "none used" remain
// distinct in the JSON.
Json optional_json(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

bool is_safe_identifier(std::string_view text) {
    // The empty text has to be refused here, because the loop below would accept it without
    // looking at a byte. The limit counts bytes: 160 pass, 161 fail.
    if (text.empty() || text.size() > 160) return false;
    for (const char c : text) {
        // Explicit ranges do not depend on the locale. A byte of a multi-byte UTF-8 character
        // matches none of them, whether char is signed or not, so non-ASCII text is refused.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::expected<void, CodedError> validate_authorization_grant_id(std::string_view text) {
    return identifier_rule(text, "invalid_authorization_grant_id");
}
std::expected<void, CodedError> validate_provider_result_field(std::string_view text) {
    return identifier_rule(text, "invalid_provider_result_field");
}
std::expected<void, CodedError> validate_data_ref(std::string_view text) {
    return identifier_rule(text, "invalid_data_ref");
}

std::string_view write_target_text(WriteTarget target) {
    switch (target) {
        case WriteTarget::staging_proposal: return "staging_proposal";
        case WriteTarget::staged_case_overview_report: return "staged_case_overview_report";
        case WriteTarget::generated_unconfirmed_case_overview_projection:
            return "generated_unconfirmed_case_overview_projection";
    }
    // Reached only by a value outside the enumerators, such as a cast integer. The switch has no
    // default label, so a compiler that warns about unhandled enumerators can point here when one
    // is added.
    return "staging_proposal";
}

const std::string& scope_data_space_id(const InvocationScope& scope) {
    // The explicit return type keeps this a reference; a plain lambda would return a copy and
    // leave the result dangling. The reference points into the given scope and must not outlive
    // it. A new scope type needs a data_space_id string for this to compile.
    return std::visit([](const auto& s) -> const std::string& { return s.data_space_id; }, scope);
}

// Ids come from the context, while scope, effects, revisions and credentials come from the grant.
// The authorization is then settled as one of three forms, and an error from that step discards
// the half-filled projection.
std::expected<ConnectorInvocationProjection, CodedError> build_invocation_projection(
    const InvocationContext& context, const GrantForProjection& grant) {
    ConnectorInvocationProjection p;
    p.invocation_id = context.invocation_id;
    p.run_id = context.run_id;
    p.task_id = context.task_id;
    p.session_id = context.session_id;
    p.principal_id = context.principal_id;
    p.connector_id = context.connector_id;
    p.tool_id = context.tool_id;
    p.scope = grant.scope;
    p.effects = grant.effects;
    p.grant_id = grant.grant_id;
    p.connector_registry_revision = grant.connector_registry_revision;
    p.policy_revision = grant.policy_revision;
    p.credit_budget_revision = grant.credit_budget_revision;
    p.credential_revisions = grant.credential_bindings;

    // The flag is tested before the id. With id "once-1" and the flag set the source is
    // "one_time_grant", with the id alone it is "scoped_grant", and with neither it is "policy". A
    // one-time grant without an id must stop here, or it would be recorded as plain policy.
    if (grant.one_time) {
        // The gate refuses such a grant first; reaching here is a fault of
        // the caller, and it ends this call, not the program.
        if (!grant.authorization_grant_id)
            return std::unexpected(
                base::new_coded_error("authorization_grant_id_required", "authorization_grant_id_required"));
        QM_TRY(validate_authorization_grant_id(*grant.authorization_grant_id));
        // Source text and binding are set as a pair in each branch and both reach the audit. Their
        // spellings differ here: the source is "one_time_grant", while the binding's JSON kind is
        // "one_time".
        p.authorization_source = "one_time_grant";
        p.authorization_binding = OneTimeBinding{*grant.authorization_grant_id};
    } else if (grant.authorization_grant_id) {
        // An id that is present but empty enters this branch and fails the check; it does not
        // count as absent and fall through to policy.
        QM_TRY(validate_authorization_grant_id(*grant.authorization_grant_id));
        p.authorization_source = "scoped_grant";
        p.authorization_binding = ScopedGrantBinding{*grant.authorization_grant_id};
    } else {
        p.authorization_source = "policy";
        p.authorization_binding = PolicyBinding{};
    }
    return p;
}

// These texts are stored under "event_type", so renaming one splits the trail into old and new
// spellings.
std::string_view audit_event_type_text(AuditEventType t) {
    switch (t) {
        case AuditEventType::authorized: return "authorized";
        case AuditEventType::started: return "started";
        case AuditEventType::terminal_persisted: return "terminal_persisted";
        case AuditEventType::unknown_persisted: return "unknown_persisted";
    }
    return "authorized";
}

std::string_view audit_outcome_text(AuditOutcome o) {
    switch (o) {
        case AuditOutcome::authorized: return "authorized";
        case AuditOutcome::started: return "started";
        case AuditOutcome::succeeded: return "succeeded";
        case AuditOutcome::partial: return "partial";
        case AuditOutcome::failed: return "failed";
        case AuditOutcome::cancelled: return "cancelled";
        case AuditOutcome::unknown: return "unknown";
        case AuditOutcome::duplicate: return "duplicate";
    }
    // A value outside the enumerators reads as unknown, so it cannot pass for a success.
    return "unknown";
}

std::string_view metering_kind_text(MeteringKind kind) {
    switch (kind) {
        case MeteringKind::free: return "free";
        case MeteringKind::subscription: return "subscription";
        case MeteringKind::usage_estimate: return "usage_estimate";
        case MeteringKind::discrete_credit: return "discrete_credit";
    }
    return "free";
}

// Each branch writes a "scope" tag, which tells the variants apart in JSON where several share the
// same id keys. Keys keep the order written here; the stored text sorts them later through
// append_canonical_json.
Json scope_to_json(const InvocationScope& scope) {
    return std::visit(
        Overloaded{
            [](const CaseScope& s) {
                return Json{{"scope", "case"},
                            {"data_space_id", s.data_space_id},
                            {"workspace_id", s.workspace_id},
                            {"case_id", s.case_id}};
            },
            [](const StandaloneScope& s) {
                return Json{{"scope", "standalone"}, {"data_space_id", s.data_space_id}, {"workspace_id", s.workspace_id}};
            },
            [](const CaseSeriesPendingAuthorityScope& s) {
                return Json{{"scope", "case_series_pending_authority"},
                            {"data_space_id", s.data_space_id},
                            {"workspace_id", s.workspace_id},
                            {"case_series_id", s.case_series_id}};
            },
            [](const MaterialBackgroundScope& s) {
                // The case is optional in this scope alone, so its key is written as null when
                // there is none. The other case-bound scopes hold a plain string.
                return Json{{"scope", "material_background"},
                            {"data_space_id", s.data_space_id},
                            {"workspace_id", s.workspace_id},
                            {"case_id", optional_json(s.case_id)},
                            {"material_job_id", s.material_job_id},
                            {"current_source_view_id", s.current_source_view_id},
                            {"write_target", write_target_text(s.write_target)}};
            },
            [](const JobSourceSetScope& s) {
                // Two scopes of this kind that differ only in write_target give the same JSON, so
                // the target cannot be read back from the audit.
                return Json{{"scope", "job_source_set"},
                            {"data_space_id", s.data_space_id},
                            {"workspace_id", s.workspace_id},
                            {"case_id", s.case_id},
                            {"material_job_id", s.material_job_id},
                            {"material_root_id", s.material_root_id},
                            {"source_set_id", s.source_set_id},
                            {"catalog_manifest_sha256", s.catalog_manifest_sha256}};
            },
            [](const CaseOverviewReportVersionScope& s) {
                return Json{{"scope", "case_overview_report_version"},
                            {"data_space_id", s.data_space_id},
                            {"workspace_id", s.workspace_id},
                            {"case_id", s.case_id},
                            {"report_head_id", s.report_head_id},
                            {"head_revision", s.head_revision},
                            {"report_version_id", s.report_version_id},
                            {"report_version", s.report_version},
                            {"origin_kind", s.origin_kind},
                            {"catalog_id", s.catalog_id},
                            {"catalog_manifest_sha256", s.catalog_manifest_sha256},
                            {"workbench_document_id", s.workbench_document_id},
                            {"workbench_document_version", s.workbench_document_version},
                            {"body_sha256", s.body_sha256}};
            },
        },
        scope);
}

// A policy binding has no id, and its key is left out altogether. This differs from the optional
// members of the projection, which are written as null.
Json authorization_binding_to_json(const AuthorizationBinding& binding) {
    return std::visit(Overloaded{
                          [](const PolicyBinding&) { return Json{{"kind", "policy"}}; },
                          [](const ScopedGrantBinding& b) {
                              return Json{{"kind", "scoped_grant"}, {"authorization_grant_id", b.authorization_grant_id}};
                          },
                          [](const OneTimeBinding& b) {
                              return Json{{"kind", "one_time"}, {"authorization_grant_id", b.authorization_grant_id}};
                          },
                      },
                      binding);
}

Json projection_to_json(const ConnectorInvocationProjection& p) {
    // Made an array at once, so that a call without credentials gives [] and not null. The order
    // of the vector is kept.
    Json credentials = Json::array();
    for (const CredentialRevision& c : p.credential_revisions)
        credentials.push_back(Json{{"handle_id", c.handle_id}, {"revision", c.revision}});
    // The value must already be an object, because get_ref throws when the held type is another
    // one, such as the null of a default Json.
    Json j = Json::object();
    // Room for every member at once: the object's members are a vector,
    // which would otherwise be moved on each growth.
    j.get_ref<Json::object_t&>().reserve(16);
    // Sixteen keys follow, which is the room reserved above. Each has its counterpart in
    // append_projection_text.
    j["invocation_id"] = p.invocation_id;
    j["run_id"] = p.run_id;
    j["task_id"] = p.task_id;
    j["session_id"] = p.session_id;
    j["principal_id"] = p.principal_id;
    j["connector_id"] = p.connector_id;
    j["tool_id"] = p.tool_id;
    j["scope"] = scope_to_json(p.scope);
    j["effects"] = p.effects;
    j["grant_id"] = p.grant_id;
    j["authorization_source"] = p.authorization_source;
    j["authorization_binding"] = authorization_binding_to_json(p.authorization_binding);
    j["connector_registry_revision"] = p.connector_registry_revision;
    j["policy_revision"] = p.policy_revision;
    j["credit_budget_revision"] = optional_json(p.credit_budget_revision);
    j["credential_revisions"] = std::move(credentials);
    return j;
}

// The keys stand in record order, with the projection first, so dump() of this value is not the
// stored text. Its canonical text is, and that equality is the contract with audit_detail_text.
Json audit_detail_to_json(const ConnectorAuditDetail& d) {
    Json j = Json::object();
    j.get_ref<Json::object_t&>().reserve(10);
    j["projection"] = projection_to_json(d.projection);
    j["event_type"] = audit_event_type_text(d.event_type);
    j["outcome"] = audit_outcome_text(d.outcome);
    j["reserved_units"] = optional_json(d.reserved_units);
    j["actual_units"] = optional_json(d.actual_units);
    j["receipt_hash"] = optional_json(d.receipt_hash);
    j["data_ref_hash"] = optional_json(d.data_ref_hash);
    j["error_hash"] = optional_json(d.error_hash);
    j["occurred_at"] = d.occurred_at;
    return j;
}

namespace {

// The members are written in the byte order of their keys, as the
// canonical text orders them; only the small nested objects go through a
// JSON value. Every ledger write stores one of these texts.
void append_key(std::string& out, std::string_view key) {
    // The key goes out without escaping, so it must be a plain literal like those used below.
    out += '"';
    out += key;
    out += "\":";
}
// Ends with a comma, so it suits any member except the last of its object.
void append_text(std::string& out, std::string_view key, std::string_view value) {
    append_key(out, key);
    core::append_json_string(out, value);
    out += ',';
}
// Plain integers pass through here too: they convert to an optional that holds a value, so effects
// of 0 are written as 0 and never as null.
void append_units(std::string& out, std::string_view key, const std::optional<std::uint64_t>& value) {
    append_key(out, key);
    if (value) core::append_json_unsigned(out, *value);
    else out += "null";
    out += ',';
}
// The null is written without quotes, which keeps an absent digest apart from a text.
void append_optional_text(std::string& out, std::string_view key, const std::optional<std::string>& value) {
    append_key(out, key);
    if (value) core::append_json_string(out, *value);
    else out += "null";
    out += ',';
}

// The order of the calls is the order of the output, and nothing sorts it afterwards. A new member
// must be placed by its key: "connector_id" precedes "connector_registry_revision" because "i"
// sorts before "r", and "credential_revisions" precedes "credit_budget_revision" because "e" sorts
// before "i".
void append_projection_text(std::string& out, const ConnectorInvocationProjection& p) {
    out += '{';
    append_key(out, "authorization_binding");
    // The canonical writer sorts the nested keys: a scoped grant comes out with
    // "authorization_grant_id" before "kind", although its JSON value holds "kind" first.
    core::append_canonical_json(out, authorization_binding_to_json(p.authorization_binding));
    out += ',';
    append_text(out, "authorization_source", p.authorization_source);
    append_text(out, "connector_id", p.connector_id);
    append_units(out, "connector_registry_revision", p.connector_registry_revision);
    append_key(out, "credential_revisions");
    out += '[';
    for (std::size_t i = 0; i < p.credential_revisions.size(); ++i) {
        // The comma goes before every element but the first, so an empty list gives [] and two
        // credentials are parted by one comma.
        if (i) out += ',';
        out += '{';
        append_text(out, "handle_id", p.credential_revisions[i].handle_id);
        append_key(out, "revision");
        // Revisions are signed, so they need the integer writer. Through append_units a revision
        // of -1 would turn into 18446744073709551615.
        core::append_json_integer(out, p.credential_revisions[i].revision);
        out += '}';
    }
    out += "],";
    append_units(out, "credit_budget_revision", p.credit_budget_revision);
    append_units(out, "effects", p.effects);
    append_text(out, "grant_id", p.grant_id);
    append_text(out, "invocation_id", p.invocation_id);
    append_units(out, "policy_revision", p.policy_revision);
    append_text(out, "principal_id", p.principal_id);
    append_text(out, "run_id", p.run_id);
    append_key(out, "scope");
    core::append_canonical_json(out, scope_to_json(p.scope));
    out += ',';
    append_text(out, "session_id", p.session_id);
    append_text(out, "task_id", p.task_id);
    // The last key of the object is written by hand, because the comma of append_text would make
    // the JSON invalid.
    append_key(out, "tool_id");
    core::append_json_string(out, p.tool_id);
    out += '}';
}

}  // namespace

std::string audit_detail_text(const ConnectorAuditDetail& d) {
    std::string out;
    // A starting capacity that spares early regrowth, not a limit; longer details still grow the
    // string.
    out.reserve(1024);
    out += '{';
    append_units(out, "actual_units", d.actual_units);
    append_optional_text(out, "data_ref_hash", d.data_ref_hash);
    append_optional_text(out, "error_hash", d.error_hash);
    append_text(out, "event_type", audit_event_type_text(d.event_type));
    append_text(out, "occurred_at", d.occurred_at);
    append_text(out, "outcome", audit_outcome_text(d.outcome));
    append_key(out, "projection");
    append_projection_text(out, d.projection);
    // append_projection_text stops at its closing brace, so the comma before the next key is added
    // here.
    out += ',';
    append_optional_text(out, "receipt_hash", d.receipt_hash);
    append_key(out, "reserved_units");
    // Last member again, hence no append_units and no trailing comma.
    if (d.reserved_units) core::append_json_unsigned(out, *d.reserved_units);
    else out += "null";
    out += '}';
    return out;
}

AuditOutcome audit_outcome_of(ExecutionStatus status) {
    switch (status) {
        case ExecutionStatus::succeeded: return AuditOutcome::succeeded;
        case ExecutionStatus::partial: return AuditOutcome::partial;
        case ExecutionStatus::failed: return AuditOutcome::failed;
        case ExecutionStatus::cancelled: return AuditOutcome::cancelled;
    }
    // A status outside the four enumerators counts as a failure, never as a success.
    return AuditOutcome::failed;
}

ConnectorAuditDetail terminal_detail_from_outcome(const ConnectorInvocationProjection& projection,
                                                  const ConnectorExecutionResult& outcome, std::string occurred_at) {
    ConnectorAuditDetail d;
    d.projection = projection;
    d.event_type = AuditEventType::terminal_persisted;
    d.outcome = audit_outcome_of(outcome.status);
    d.reserved_units = outcome.reserved_units;
    // Absent stays absent, which means the usage is unknown; a known zero stays 0.
    d.actual_units = outcome.actual_units;
    if (outcome.receipt) d.receipt_hash = core::sha256_hex(*outcome.receipt);
    if (outcome.data_ref) d.data_ref_hash = core::sha256_hex(*outcome.data_ref);
    // The presence of the message decides whether there is a digest, and the code, when set, is
    // what gets hashed. With code "timeout" and message "no answer after 30 s" the digest is that
    // of "timeout", so equal codes give equal digests whatever the message says.
    if (outcome.error) d.error_hash = core::sha256_hex(outcome.error_code.value_or(*outcome.error));
    d.occurred_at = std::move(occurred_at);
    return d;
}

std::expected<GatewayErrorTerminal, CodedError> gateway_error_terminal_detail(
    const InvocationContext& context, const ConnectorInvocationProjection& projection,
    const std::optional<ToolCost>& tool_cost, const GrantForProjection& grant, std::string_view error_code,
    const core::Clock& clock) {
    // The gate only produces codes that pass; anything else ends this call.
    QM_TRY(validate_provider_result_field(error_code));

    // The result takes its ids from the context and the detail takes the projection as given, so
    // both must belong to the same call.
    ConnectorExecutionResult o;
    o.invocation_id = context.invocation_id;
    o.connector_id = context.connector_id;
    o.tool_id = context.tool_id;
    // Without a cost model the defaults of the result stand: metering "free" and no unit.
    if (tool_cost) {
        o.metering_kind = tool_cost->metering_kind;
        o.unit = tool_cost->unit;
    }
    o.reserved_units = grant.reserved_units;
    // Set to zero on purpose, because an absent value would mean that the usage is unknown.
    o.actual_units = 0;
    o.status = ExecutionStatus::failed;
    // A gateway failure has only its code, which is its message too.
    o.error_code = std::string(error_code);
    o.error = std::string(error_code);

    GatewayErrorTerminal out;
    // The detail must be built before the next line moves the result away.
    out.detail = terminal_detail_from_outcome(projection, o, core::now_rfc3339(clock));
    out.outcome = std::move(o);
    // Presence counts, not the amount: a reservation of 0 units still has to be settled, while a
    // grant without one leaves nothing to settle.
    out.settle_reservation_as_failed = grant.reserved_units.has_value();
    return out;
}

}  // namespace qm::connector_calls
