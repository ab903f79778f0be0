// The run request of a headless overview run (reporter, criminal reporter,
// projection refill or projector): the binding proved against the database,
// the principal, the live case workspace, the capability snapshot and the
// runtime build resolved, and the material-background envelope validated.
// Nothing here writes.
#include <charconv>

#include <fmt/format.h>

#include "agent/agent_store/agent_store.h"
#include "agent/agent_store/runs.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"
#include "projects/overview_reporter/catalog.h"
#include "projects/overview_reporter/overview_reporter.h"
#include "projects/overview_reporter/round_decision.h"
#include "projects/overview_reporter/run_request.h"
#include "projects/overview_reporter/sessions.h"
#include "projects/overview_reporter/run_rows.h"

namespace qm::overview_reporter {

using Err = AnalysisJobManagerError;
namespace as = agent_store;
namespace cd = case_domain;

namespace {

// Both ids go unchanged into each envelope built here, for reporter and projector runs alike.
constexpr std::string_view kContextProvider = "material-current-source-view-v1";
constexpr std::string_view kPermissionProfile = "material-background-reference-only-v1";

Err db_err(const db::DbError& e) { return Err::database(e.text()); }

// Text that does not parse as a UUID comes back unchanged rather than failing here, so a malformed
// id is turned down later, by the comparison or lookup that uses it.
std::string lower_uuid(std::string_view text) { return core::parse_uuid(text).value_or(std::string(text)); }

// Flattens the proved job and source-set record into one shape for both roles. Most fields are
// copied as they are; the projector flag decides the rest. A reporter is tied to the material
// root, the catalog manifest hash and the job revision, a projector to the source manifest hash,
// the target document and the document version. With document version 7 and job revision 3, a
// projector gets source_revision 7 and a reporter 3, while analysis_job_revision is 3 for both.
MaterialBackgroundAuthorization common_form(const JobSourceSetAuthorization& a, bool projector,
                                            const ReporterRuntimeBinding& b, int64_t document_version) {
    MaterialBackgroundAuthorization m;
    m.data_space_id = a.data_space_id;
    m.analysis_job_id = a.analysis_job_id;
    m.scope_kind = projector ? "case_overview_projector" : "case_overview_reporter";
    m.session_id = b.session_id;
    m.case_id = a.case_id;
    m.material_root_id = projector ? std::string() : a.material_root_id;
    m.source_set_id = a.source_set_id;
    m.source_sha256 = projector ? a.source_manifest_sha256 : a.catalog_manifest_sha256;
    m.target_document_id = projector ? b.target_document_id : std::string();
    m.capability_snapshot_id = a.capability_snapshot_id;
    m.provider_id = a.provider_id;
    m.model_id = a.model_id;
    m.skill_set_snapshot_id = a.skill_set_snapshot_id;
    m.catalog_revision = a.catalog_revision;
    m.catalog_entry_sha256 = a.catalog_entry_sha256;
    m.input_tokenizer_id = a.input_tokenizer_id;
    m.input_tokenizer_version = a.input_tokenizer_version;
    m.input_tokenizer_sha256 = a.input_tokenizer_sha256;
    m.input_token_safety_strategy = a.input_token_safety_strategy;
    m.source_revision = projector ? document_version : a.analysis_job_revision;
    m.analysis_job_revision = a.analysis_job_revision;
    m.context_window_tokens = a.context_window_tokens;
    m.max_output_tokens = a.max_output_tokens;
    m.supports_text_input = a.supports_text_input;
    m.supports_image_input = a.supports_image_input;
    m.supports_tool_calls = a.supports_tool_calls;
    m.supports_strict_tool_sampling = a.supports_strict_tool_sampling;
    return m;
}

}  // namespace

// Strict decimal parser: one optional sign, then ASCII digits and nothing else. "+7" gives 7 and
// "-0" gives 0, while "", "+", " 7", "+-5" and "7a" give nullopt. Callers add their own range
// checks, since negative values are accepted here.
std::optional<int64_t> parse_signed_decimal(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // Catches both the empty text and a lone sign, whose single character has just been removed.
    if (digits.empty()) return std::nullopt;
    for (char ch : digits)
        if (ch < '0' || ch > '9') return std::nullopt;
    // Parsed with the sign so that the most negative value fits.
    const std::string signed_text = (negative ? "-" : "") + std::string(digits);
    int64_t v = 0;
    // from_chars accepts a leading minus but no plus, which is why a plus is dropped above. It
    // does not wrap on overflow: "9223372036854775808" reports an error and ends as nullopt, while
    // the same digits with a minus are the smallest int64_t and parse.
    auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), v);
    if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
    return v;
}

// Records which data space a material job belongs to and returns the same registry, so calls can
// be chained. Registering a job id a second time replaces its earlier data space.
as::RunEnvelopeRegistry& register_material_job(as::RunEnvelopeRegistry& registry, std::string_view material_job_id,
                                               std::string_view data_space_id) {
    registry.material_jobs[std::string(material_job_id)] = std::string(data_space_id);
    return registry;
}

// Derives the runtime id from content: the provenance is turned into canonical JSON, hashed, and
// the first 40 hex digits follow the "pi-runtime-" prefix, 51 characters in all. Equal provenance
// therefore gives the same id on each call, and a change to what is encoded gives a different one.
// Changing the encoding or the cut length would change the ids of builds that are already known.
ManagerResult<RuntimeBuildReference> runtime_build_reference(const agent_protocol::ExactRuntimeProvenance& p) {
    RuntimeBuildReference ref;
    std::string bytes;
    // The JSON encoding may throw, and this function reports failures as values, so exceptions are
    // turned into an invalid-input error here.
    try {
        ref.provenance = agent_protocol::exact_runtime_provenance_to_json(p);
        bytes = core::canonical_json_text(ref.provenance);
    } catch (const std::exception&) {
        return std::unexpected(Err::invalid_input("Ru zezaduv provenance 无法编码"));
    }
    // An empty encoding is refused as well, because all such provenances would hash to one and the
    // same id.
    if (bytes.empty()) return std::unexpected(Err::invalid_input("Ru zezaduv provenance 无法编码"));
    ref.runtime_id = "pi-runtime-" + core::sha256_hex(bytes).substr(0, 40);
    ref.runtime_version = p.runtime_version;
    ref.pi_sdk_version = p.pi_sdk_version;
    ref.protocol_version = p.protocol_version;
    ref.projection_schema_version = p.projection_schema_version;
    // The reference names one installed build: every identifying field must
    // be there.
    std::string why;
    // The checks form one chain, so only the first failing field is named in the error.
    if (core::is_blank(ref.runtime_version)) why = "runtime_version 为空";
    else if (core::is_blank(ref.pi_sdk_version)) why = "pi_sdk_version 为空";
    else if (ref.protocol_version == 0) why = "protocol_version 为 0";
    else if (ref.projection_schema_version == 0) why = "projection_schema_version 为 0";
    else if (!ref.provenance.is_object()) why = "provenance 不是对象";
    if (!why.empty()) return std::unexpected(Err::invalid_input("Ru zezaduv provenance 无效：" + why));
    return ref;
}

// Builds the request in dependent steps: the role picks the authorization query, its result gives
// the case, snapshot and model ids, and these drive the lookups that follow. Any failure returns
// at once, so a caller never gets a half-filled request. The two messages are only required to be
// non-blank and are not stored in the result.
ManagerResult<MaterialBackgroundRunRequest> build_reporter_runtime_request(
    std::string_view runtime_message, std::string_view projection_message, db::Pool& pool,
    std::string_view data_space_id, const RuntimePrincipal& principal, const ReporterRuntimeBinding& binding,
    const agent_protocol::ExactRuntimeProvenance& runtime_provenance) {
    if (core::is_blank(runtime_message) || core::is_blank(projection_message))
        return std::unexpected(Err::invalid_input("MaterialBackground runtime/projection message 不能为空"));

    // The assistant id alone decides the role. Projection refill runs count as reporters, so they
    // take the reporter authorization and the reporter fields in common_form. An id that is
    // neither is refused before any database work.
    const bool projector = binding.assistant_id == kProjectorAssistant;
    const bool reporter = is_case_overview_reporter_assistant(binding.assistant_id) ||
                          binding.assistant_id == kProjectionRefillAssistant;
    if (!projector && !reporter)
        return std::unexpected(Err::invalid_input("未知的案件总览 runtime assistant identity"));
    JobSourceSetAuthorization path = QM_TRY(projector ? authorize_projector_request(pool, data_space_id, binding)
                                                      : authorize_reporter_request(pool, data_space_id, binding));
    // The binding's first source-set id is the document version in decimal for a projector.
    // front() may be called and the parse succeeds because authorize_projector_request has already
    // required exactly two entries and a version of at least 1. This line must therefore stay
    // after the authorization.
    const int64_t document_version =
        projector ? parse_signed_decimal(binding.source_set_ids.front()).value_or(0) : 0;
    MaterialBackgroundAuthorization auth = common_form(path, projector, binding, document_version);

    const std::string principal_id = lower_uuid(principal.id);
    // Only the principal's side is normalized. The data_space_id argument is compared as given, so
    // callers must pass it in the form parse_uuid produces, or a matching principal is refused as
    // belonging to another data space.
    if (lower_uuid(principal.data_space_id) != data_space_id)
        return std::unexpected(Err::invalid_input("runtime principal 跨 DataSpace"));

    // Taken only after the authorization has returned, since the projector path acquires a
    // connection of its own. Acquiring earlier would make one request need two pool connections at
    // the same time.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(Err::database(conn.error().text()));
    db::Connection& c = **conn;
    {
        // The id and the data space are matched together, so a principal that exists in another
        // space counts as 0 and is refused like an unknown one.
        auto st = c.query("SELECT COUNT(*) FROM execution_principals WHERE id = ? AND data_space_id = ?",
                          principal_id, data_space_id);
        if (!st) return std::unexpected(db_err(st.error()));
        if (auto r = st->step_row(); !r) return std::unexpected(db_err(r.error()));
        if (st->column_int64(0) != 1) return std::unexpected(Err::invalid_input("runtime principal 不存在"));
    }

    MaterialBackgroundRunRequest out;
    std::string workspace_id;
    {
        // A case may have several unarchived workspaces: the most recently updated one wins, and
        // equal timestamps are settled by the smaller id, which keeps the choice repeatable. Its
        // id goes into the envelope, and its id and revision both go into the workspace binding
        // hash below.
        auto st = c.query(
            "SELECT id, revision FROM workbench_workspaces WHERE data_space_id = ? AND scope_kind = 'case' AND "
            "case_id = ? AND archived_at IS NULL ORDER BY updated_at DESC, id LIMIT 1",
            data_space_id, auth.case_id);
        if (!st) return std::unexpected(db_err(st.error()));
        auto found = st->step();
        if (!found) return std::unexpected(db_err(found.error()));
        if (!*found) return std::unexpected(Err::invalid_input("MaterialBackground 缺少活动案级 Workspace"));
        workspace_id = st->column_text(0);
        out.workspace_revision = st->column_int64(1);
    }

    {
        auto st = c.query(
            "SELECT capabilities_json, model_capability_json, content_hash FROM capability_snapshots WHERE id = ? AND "
            "data_space_id = ?",
            auth.capability_snapshot_id, data_space_id);
        if (!st) return std::unexpected(db_err(st.error()));
        auto found = st->step();
        if (!found) return std::unexpected(db_err(found.error()));
        // One error value serves each way the snapshot can be unusable: no row in this data space,
        // unreadable capabilities, an unreadable model description, or a model that does not fit.
        // Database failures are reported separately.
        const auto missing = Err::simple(Err::Kind::MissingCatalogProvenance);
        if (!*found) return std::unexpected(missing);
        auto& snap = out.capability_snapshot;
        snap.id = auth.capability_snapshot_id;
        snap.data_space_id = std::string(data_space_id);
        // With exceptions switched off, malformed JSON gives a discarded value instead of
        // throwing, and the next line tests for it.
        snap.capabilities = core::Json::parse(st->column_text(0), nullptr, false);
        if (snap.capabilities.is_discarded()) return std::unexpected(missing);
        auto model = as::parse_model_capability(st->column_text(1));
        if (!model) return std::unexpected(missing);
        // The snapshot itself must name the authorized model, whatever the
        // job row says.
        if (model->provider_id != auth.provider_id || model->model_id != auth.model_id || !model->supports_text ||
            !model->supports_tools)
            return std::unexpected(missing);
        snap.model = *model;
        snap.content_hash = st->column_text(2);
    }

    out.runtime_reference = QM_TRY(runtime_build_reference(runtime_provenance));
    out.runtime_id = out.runtime_reference.runtime_id;

    {
        // Epochs count from 1 within a session. With no earlier rows MAX is NULL, COALESCE makes
        // it 0 and the result is 1; with epochs up to 4 recorded the result is 5.
        auto st = c.query("SELECT COALESCE(MAX(run_epoch), 0) + 1 FROM agent_run_epochs WHERE session_id = ?",
                          binding.session_id);
        if (!st) return std::unexpected(db_err(st.error()));
        if (auto r = st->step_row(); !r) return std::unexpected(db_err(r.error()));
        out.run_epoch = st->column_int64(0);
    }
    {
        // This read also proves that the session row exists. The epoch query cannot, because it
        // answers 1 for an unknown session too.
        auto st = c.query("SELECT revision FROM agent_sessions WHERE id = ?", binding.session_id);
        if (!st) return std::unexpected(db_err(st.error()));
        auto found = st->step();
        if (!found) return std::unexpected(db_err(found.error()));
        if (!*found) return std::unexpected(db_err(db::DbError::row_not_found()));
        out.session_revision = st->column_int64(0);
    }

    // Ties the run to the workspace as it was just read: a later workspace revision gives a
    // different digest. The order of the fields and the label are part of the hash input, so
    // whoever recomputes the value must use the same ones.
    out.workspace_binding_sha256 = length_prefixed_sha256_hex(
        {std::string(data_space_id), workspace_id, std::to_string(out.workspace_revision), auth.case_id},
        "material-background-workspace");
    // source_revision and source_sha256 were already chosen by role in common_form, so for a
    // projector this digest covers the document version, and for a reporter the job revision and
    // catalog manifest hash.
    out.source_view_binding_sha256 = length_prefixed_sha256_hex(
        {binding.material_job_id, auth.source_set_id, std::to_string(auth.source_revision), auth.source_sha256},
        "current-source-view");
    // Built from the scope kind, for example "material-case_overview_projector". The same string
    // is registered as a module and named by the envelope's assistant, and the two must agree.
    const std::string module_id = "material-" + auth.scope_kind;
    const std::string space(data_space_id);

    // The registry is filled afresh for this one call, only with ids from this request, its
    // authorization and the lookups above. It is what the envelope is validated against, so an id
    // added to the envelope may need a matching entry here.
    as::RunEnvelopeRegistry registry;
    registry.principals[principal_id] = space;
    registry.workspaces[workspace_id] = space;
    registry.cases[auth.case_id] = {workspace_id, space};
    registry.modules.insert(module_id);
    registry.sessions[binding.session_id] = {space, std::nullopt};
    registry.capability_snapshots[auth.capability_snapshot_id] = {space, false};
    registry.skill_set_snapshots[auth.skill_set_snapshot_id] = space;
    register_material_job(registry, binding.material_job_id, space);

    as::AgentRunEnvelope e;
    e.run_id = binding.run_id;
    e.principal_id = principal_id;
    e.scope.value = cd::WorkspaceScope{cd::CaseWorkspaceScope{space, workspace_id, auth.case_id}};
    e.assistant.value = cd::CaseModuleAssistant{space, workspace_id, auth.case_id, module_id};
    // The projector authorization looks for this job id inside stored envelopes, at
    // $.invocation.material_job_id, when it decides whether an existing run id belongs to the same
    // request.
    e.invocation.value = cd::MaterialBackgroundInvocation{binding.material_job_id};
    e.session_id = binding.session_id;
    // The envelope's level is always "off"; the run's own level is chosen
    // when its model is described.
    e.runtime.value = cd::PiRuntime{runtime_provenance.runtime_version, auth.provider_id, auth.model_id, "off"};
    e.skill_set_snapshot_id = auth.skill_set_snapshot_id;
    e.context_provider_id = std::string(kContextProvider);
    e.capability_snapshot_id = auth.capability_snapshot_id;
    e.permission_profile_id = std::string(kPermissionProfile);
    auto accepted = as::validate_run_envelope(as::RunEnvelopeCandidate{e, true}, registry);
    if (!accepted)
        return std::unexpected(Err::invalid_input(
            fmt::format("MaterialBackground envelope 无效：{}", as::run_envelope_rejection_text(accepted.error()))));

    // The envelope kept is the one the validator returned, not the local candidate e.
    out.envelope = std::move(*accepted);
    out.run_id = binding.run_id;
    out.session_id = binding.session_id;
    out.capability_snapshot_id = auth.capability_snapshot_id;
    // Moving path is fine at this point because auth holds its own copies of the fields and path
    // is not read again.
    out.authorization = std::move(path);
    return out;
}

// --- the projector's authorization ---------------------------------------------------

ManagerResult<JobSourceSetAuthorization> authorize_projector_request(db::Pool& pool, std::string_view data_space_id,
                                                                     const ReporterRuntimeBinding& b) {
    // A projector binding reuses source_set_ids for two values that are not source sets: the
    // document version in decimal, then the body hash. For example {"7", 64 hex characters} names
    // version 7. Any missing or malformed part gives this same error, before a connection is
    // taken.
    const auto incomplete = [] { return Err::invalid_input("Case Overview Projector runtime binding 不完整"); };
    if (b.assistant_id != kProjectorAssistant || b.source_set_ids.size() != 2) return std::unexpected(incomplete());
    const auto document_version = parse_signed_decimal(b.source_set_ids[0]);
    const std::string& body_sha256 = b.source_set_ids[1];
    // Only the length of the hash is checked here. Its content is proved by the query below, which
    // compares it with the stored body hash.
    if (!document_version || *document_version < 1 || body_sha256.size() != 64 || core::is_blank(b.run_id) ||
        core::is_blank(b.session_id) || core::is_blank(b.material_job_id) || core::is_blank(b.target_document_id) ||
        core::is_blank(b.capability_snapshot_id) || core::is_blank(b.provider_id) || core::is_blank(b.model_id))
        return std::unexpected(incomplete());

    auto conn = pool.acquire();
    if (!conn) return std::unexpected(Err::database(conn.error().text()));
    db::Connection& c = **conn;
    {
        // The first count asks whether the run id exists at all, the second whether it exists with
        // this same session, snapshot and job in a running or completed state. A new id gives 0
        // and 0 and passes, a repeat of the same request gives 1 and 1 and passes, and an id used
        // elsewhere or in another state gives 1 and 0 and is refused.
        auto st = c.query(
            "SELECT (SELECT count(*) FROM agent_runs WHERE id = ?1), (SELECT count(*) FROM agent_runs WHERE id = ?1 "
            "AND data_space_id = ?2 AND session_id = ?3 AND capability_snapshot_id = ?4 AND state IN ('running', "
            "'completed') AND json_extract(envelope_json, '$.invocation.kind') = 'material_background' AND "
            "json_extract(envelope_json, '$.invocation.material_job_id') = ?5)",
            b.run_id, data_space_id, b.session_id, b.capability_snapshot_id, b.material_job_id);
        if (!st) return std::unexpected(db_err(st.error()));
        if (auto r = st->step_row(); !r) return std::unexpected(db_err(r.error()));
        if (st->column_int64(0) != 0 && st->column_int64(1) != 1)
            return std::unexpected(Err::invalid_input("Projector run_id 已被其他 scope 消费"));
    }

    // Starts from the projector session and accepts it only while the report head still has the
    // revision, report version and catalog that the session recorded, so a head that has moved on
    // matches nothing. The material job id is compared with the report version id here. The
    // version must also have a matching body hash, read coverage with at least one deep read, an
    // active session without a conversation, and a model with text and tools. A generated report
    // needs a write receipt that agrees in full, while an edited one must have none.
    auto st = c.query(
        "SELECT job.id, version.case_file_id, head.workspace_id, version.workbench_document_id, version.body_sha256, "
        "version.catalog_manifest_sha256, job.capability_snapshot_id, job.provider_id, job.model_id, "
        "CAST(json_extract(snapshot.model_capability_json, '$.supports_text') AS INTEGER), "
        "CAST(json_extract(snapshot.model_capability_json, '$.supports_images') AS INTEGER), "
        "CAST(json_extract(snapshot.model_capability_json, '$.supports_tools') AS INTEGER), "
        "CAST(json_extract(snapshot.model_capability_json, '$.supports_strict_schema') AS INTEGER), "
        "job.skill_set_snapshot_id, job.revision, job.context_window_tokens, job.max_output_tokens, "
        "job.capability_catalog_revision, job.capability_catalog_entry_sha256, "
        "json_extract(job.capability_catalog_entry_json, '$.input_tokenizer_id'), "
        "json_extract(job.capability_catalog_entry_json, '$.input_tokenizer_version'), "
        "json_extract(job.capability_catalog_entry_json, '$.input_tokenizer_sha256'), "
        "json_extract(job.capability_catalog_entry_json, '$.input_token_safety_strategy') "
        "FROM case_overview_projector_sessions projector "
        "JOIN case_overview_report_heads head ON head.id = projector.report_head_id AND head.data_space_id = "
        "projector.data_space_id AND head.case_file_id = projector.case_file_id AND head.revision = "
        "projector.head_revision AND head.current_report_version = projector.report_version AND "
        "head.current_catalog_id = projector.catalog_id AND head.current_catalog_manifest_sha256 = "
        "projector.catalog_manifest_sha256 "
        "JOIN case_overview_report_versions version ON version.id = projector.report_version_id AND "
        "version.data_space_id = projector.data_space_id AND version.case_file_id = projector.case_file_id AND "
        "version.report_head_id = head.id AND version.report_version = projector.report_version AND "
        "version.origin_kind = projector.origin_kind AND version.catalog_id = projector.catalog_id AND "
        "version.catalog_manifest_sha256 = projector.catalog_manifest_sha256 AND version.workbench_document_id = "
        "projector.workbench_document_id AND version.workbench_document_version = "
        "projector.workbench_document_version AND version.body_sha256 = projector.body_sha256 "
        "JOIN workbench_document_version_hashes hashes ON hashes.document_id = version.workbench_document_id AND "
        "hashes.version = version.workbench_document_version AND hashes.body_sha256 = version.body_sha256 "
        "JOIN case_overview_report_read_coverages coverage ON coverage.report_version_id = version.id AND "
        "coverage.data_space_id = version.data_space_id AND coverage.case_file_id = version.case_file_id AND "
        "coverage.catalog_id = version.catalog_id AND coverage.catalog_manifest_sha256 = "
        "version.catalog_manifest_sha256 AND coverage.deep_count > 0 "
        "JOIN analysis_jobs job ON job.id = version.analysis_job_id AND job.data_space_id = version.data_space_id "
        "JOIN capability_snapshots snapshot ON snapshot.id = job.capability_snapshot_id AND snapshot.data_space_id = "
        "job.data_space_id "
        "JOIN agent_sessions session ON session.id = projector.session_id AND session.data_space_id = "
        "projector.data_space_id AND session.conversation_id IS NULL AND session.state = 'active' "
        "WHERE projector.session_id = ?1 AND projector.data_space_id = ?2 AND projector.report_version_id = ?3 AND "
        "projector.workbench_document_id = ?4 AND projector.workbench_document_version = ?5 AND "
        "projector.body_sha256 = ?6 AND projector.capability_snapshot_id = ?7 AND job.provider_id = ?8 AND "
        "job.model_id = ?9 AND "
        "CAST(json_extract(snapshot.model_capability_json, '$.supports_text') AS INTEGER) = 1 AND "
        "CAST(json_extract(snapshot.model_capability_json, '$.supports_tools') AS INTEGER) = 1 AND "
        "((version.origin_kind = 'generated' AND EXISTS (SELECT 1 FROM case_overview_report_write_receipts r WHERE "
        "r.report_version_id = version.id AND r.data_space_id = version.data_space_id AND r.case_file_id = "
        "version.case_file_id AND r.analysis_job_id = version.analysis_job_id AND r.catalog_id = version.catalog_id "
        "AND r.catalog_manifest_sha256 = version.catalog_manifest_sha256 AND r.report_head_id = head.id AND "
        "r.workbench_document_id = version.workbench_document_id AND r.workbench_document_version = "
        "version.workbench_document_version AND r.body_sha256 = version.body_sha256 AND r.writer_run_id = "
        "version.writer_run_id AND r.writer_session_id = version.writer_session_id)) OR "
        "(version.origin_kind = 'edited' AND NOT EXISTS (SELECT 1 FROM case_overview_report_write_receipts r WHERE "
        "r.report_version_id = version.id))) "
        "LIMIT 1",
        b.session_id, data_space_id, b.material_job_id, b.target_document_id, *document_version, body_sha256,
        b.capability_snapshot_id, b.provider_id, b.model_id);
    if (!st) return std::unexpected(db_err(st.error()));
    auto found = st->step();
    if (!found) return std::unexpected(db_err(found.error()));
    // A failed join or condition shows up only as no row, so this one message covers them all and
    // does not say which part disagreed.
    if (!*found) return std::unexpected(Err::invalid_input("Projector request 与 report/session/capability 不一致"));
    // The four id columns are checked before being copied. The message counts from 1, so a null
    // workbench document id at index 3 is reported as column 4.
    for (int i : {0, 1, 2, 3})
        if (st->column_is_null(i)) return std::unexpected(Err::database(fmt::format("授权记录第 {} 列为空", i + 1)));
    JobSourceSetAuthorization a;
    a.analysis_job_id = st->column_text(0);
    a.case_id = st->column_text(1);
    a.workspace_id = st->column_text(2);
    a.material_root_id = "";
    // For a projector the source set is the report document itself. The query has already matched
    // this column with the binding's target document id, so the two are equal.
    a.source_set_id = st->column_text(3);
    // Columns from index 4, the body hash, onward are read by position in the helper. The select
    // list above must keep its order from there to the end, and a new leading column would mean
    // changing this offset and the null check as well.
    if (auto tail = detail::read_authorization_tail(*st, 4, data_space_id, b.session_id, a); !tail)
        return std::unexpected(std::move(tail).error());
    return a;
}

}  // namespace qm::overview_reporter
