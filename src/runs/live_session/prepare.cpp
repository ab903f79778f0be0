// Live session preparation: everything a turn depends on, frozen before
// any agent work starts, and the run's identity with its admitted envelope.
#include <algorithm>

#include "agent/agent_host/agent_host.h"
#include "agent/agent_run/run_loop.h"
#include "agent/agent_runtime/catalog.h"
#include "agent/agent_runtime/custom_model.h"
#include "agent/agent_runtime/health.h"
#include "agent/agent_runtime/launch.h"
#include "agent/agent_runtime/launcher.h"
#include "agent/agent_store/runs.h"
#include "agent/agent_store/tasks.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/json_text.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/core/worker_pool.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "runs/live_session/live_session.h"
#include "runs/live_session/prepare.h"
#include "runs/live_session/run_request.h"
#include "models/llm_gateway/llm_gateway.h"
#include "models/promptvault/scenario_contract.h"
#include "models/skills/snapshots.h"
#include "workspace/workbench/conversations.h"

namespace qm::live_session {
namespace {

namespace as = agent_store;
namespace ap = agent_protocol;
namespace ar = agent_runtime;
namespace cd = case_domain;

// Failures from the host, the stores and the database go through these two helpers as
// operation_failed. Bindings that no longer match the database are reported as invalid_input
// instead, so a caller can tell the two apart.
LiveSessionError op_failed(std::string text) { return LiveSessionError::operation_failed(std::move(text)); }
LiveSessionError db_failed(const db::DbError& e) { return op_failed(e.text()); }

struct HostScope {
    std::string data_space_id, principal_id;
};

// The host's one data space and its one principal; with none or several of
// either the turn is refused rather than run under a chosen one.
LiveResult<HostScope> read_host_scope(const db::V5Database& database) {
    // The data space comes first because the principal is looked up inside it.
    auto space = db::resolve_host_data_space(database.pool());
    if (!space) return std::unexpected(op_failed(std::move(space.error())));
    auto principal = db::resolve_host_principal(database.pool(), *space);
    if (!principal) return std::unexpected(op_failed(std::move(principal.error())));
    return HostScope{std::move(*space), std::move(*principal)};
}

// The two legal shapes are "case" with a case_id and "standalone" without one. check_binding
// refuses any other pairing, so later code tests case_id alone to choose between case and
// standalone handling.
struct BoundScope {
    std::string scope_kind;  // "case" or "standalone"
    std::optional<std::string> case_id;
};

// Confirms in one query that the workspace, conversation and session still belong together. Each
// join repeats the data space, so an id from another space finds no row, and an archived workspace
// or conversation also counts as a lost binding. A missing row gives invalid_input, while a failed
// query gives operation_failed.
LiveResult<BoundScope> check_binding(db::Connection& c, const DurableSessionBinding& b, std::string_view space) {
    auto st = c.prepare(
        "SELECT w.scope_kind, w.case_id, w.revision, s.id FROM workbench_workspaces w "
        "JOIN workbench_conversations c ON c.id = ?1 AND c.workspace_id = w.id AND c.data_space_id = w.data_space_id "
        "AND c.archived_at IS NULL "
        "JOIN agent_sessions s ON s.id = ?2 AND s.conversation_id = c.id AND s.data_space_id = w.data_space_id "
        "WHERE w.id = ?3 AND w.data_space_id = ?4 AND w.archived_at IS NULL");
    if (!st) return std::unexpected(db_failed(st.error()));
    (void)st->bind(1, b.conversation_id);
    (void)st->bind(2, b.session_id);
    (void)st->bind(3, b.workspace_id);
    (void)st->bind(4, space);
    auto row = st->step();
    if (!row) return std::unexpected(db_failed(row.error()));
    if (!*row)
        return std::unexpected(
            LiveSessionError::invalid_input("durable resume workspace/conversation/session binding 已失效"));
    BoundScope out{st->column_text(0), st->column_optional_text(1)};
    const auto revision = st->column_int64(2);
    const bool plain = (out.scope_kind == "case" && out.case_id) || (out.scope_kind == "standalone" && !out.case_id);
    // The sign is tested before the cast because a stored -1 would turn into 18446744073709551615
    // as an unsigned value. The revision must equal the bound one exactly: a binding made at
    // revision 4 is refused once the workspace stands at 5.
    if (st->column_text(3) != b.session_id || revision < 0 ||
        static_cast<std::uint64_t>(revision) != b.workspace_revision || !plain)
        return std::unexpected(LiveSessionError::invalid_input("durable resume workspace scope 已失效"));
    return out;
}

// Makes sure the bound session has a row. An existing row ends the call without any write, so
// repeating it for the same session is harmless.
LiveResult<void> ensure_session(const db::V5Database& database, const DurableSessionBinding& b,
                                std::string_view space) {
    {
        // This lookup sits in its own block so that its statement and connection are released
        // before the write transaction below asks for one.
        auto conn = database.acquire();
        if (!conn) return std::unexpected(db_failed(conn.error()));
        auto st = conn->get().prepare("SELECT 1 FROM agent_sessions WHERE id = ?1");
        if (!st) return std::unexpected(db_failed(st.error()));
        (void)st->bind(1, b.session_id);
        auto row = st->step();
        if (!row) return std::unexpected(db_failed(row.error()));
        if (*row) return {};
    }
    // The new session and its link to the conversation share one transaction, and commit is
    // reached after both have succeeded. Splitting them could leave a session that no conversation
    // points to.
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return std::unexpected(db_failed(txn.error()));
    as::NewAgentSession session;
    session.id = b.session_id;
    session.data_space_id = std::string(space);
    session.conversation_id = b.conversation_id;
    if (auto created = as::create_agent_session(txn->conn(), session); !created)
        return std::unexpected(op_failed(created.error().text()));
    if (auto bound = workbench::attach_conversation_session(txn->conn(), space, b.conversation_id, b.session_id);
        !bound)
        return std::unexpected(op_failed(bound.error().text()));
    if (auto e = txn->commit(); !e) return std::unexpected(db_failed(e.error()));
    return {};
}

// Builds the reference from the canonical JSON text of the exact provenance. Both the id and the
// content hash derive from that text, so equal provenance gives the same id on every run and any
// changed field in the text gives another.
LiveResult<RuntimeProvenanceReference> provenance_reference(const LocatedRuntime& located) {
    const Json value = ap::exact_runtime_provenance_to_json(located.exact);
    const std::string text = core::canonical_json_text(value);
    RuntimeProvenanceReference ref;
    ref.runtime_provenance_id = stable_record_id("runtime-provenance", text);
    // The text is parsed back and compared with the separately carried version fields. This
    // catches a host whose summary fields disagree with its exact record, as well as a value that
    // does not survive the round trip.
    auto back = ap::parse_exact_runtime_provenance(text);
    if (!back) return std::unexpected(op_failed(back.error().text()));
    if (core::is_blank(ref.runtime_provenance_id) || located.runtime_version != back->runtime_version ||
        located.pi_sdk_version != back->pi_sdk_version || located.health_protocol_version != back->protocol_version ||
        located.projection_schema_version != back->projection_schema_version)
        return std::unexpected(op_failed("reference 与 exact provenance 不一致"));
    ref.runtime_version = located.runtime_version;
    ref.pi_sdk_version = located.pi_sdk_version;
    ref.content_hash = core::sha256_hex(text);
    ref.exact_json = value;
    ref.runtime_health_protocol_version = located.health_protocol_version;
    ref.projection_schema_version = located.projection_schema_version;
    return ref;
}

struct ModelChoice {
    cd::RuntimeSelection runtime;
    std::string provider_id, model_id;
    std::uint64_t context_window = 0;
    // Stays empty on the direct route, where no catalog limits are read.
    std::optional<std::uint64_t> max_output_tokens;
    TextOnly text_only = TextOnly::Undetermined;
};

// Resolves the model from the runtime's catalog: the host selects a provider and model, then the
// limits are looked up for exactly that pair. The result names the located runtime version, so the
// selection and the runtime are frozen together.
LiveResult<ModelChoice> choose_pi_model(PreparationHost& host, const settings::Settings& s,
                                        const DirectModelConfig& direct, const LocatedRuntime& located) {
    auto catalog = host.fetch_catalog();
    if (!catalog) return std::unexpected(op_failed(catalog.error()));
    auto selection = host.select_model(s, *catalog, direct.model_id);
    if (!selection) return std::unexpected(op_failed(selection.error()));
    ModelChoice m;
    m.provider_id = selection->provider_id;
    m.model_id = selection->model_id;
    // The limits the run's launch resolves for this model, by the same rule.
    auto limits = ar::selected_model_limits(s, *catalog, m.provider_id, m.model_id);
    if (!limits) return std::unexpected(op_failed(limits.error()));
    m.context_window = limits->limits.context_window;
    m.max_output_tokens = limits->max_output_tokens;
    // The sense flips here: image support Yes becomes TextOnly::No. Anything that is neither Yes
    // nor No stays Undetermined, so an unknown model is not recorded as text-only.
    m.text_only = limits->images == ar::ImageSupport::Yes  ? TextOnly::No
                  : limits->images == ar::ImageSupport::No ? TextOnly::Yes
                                                           : TextOnly::Undetermined;
    // A selection without a thinking level is stored as "off", which makes it look the same as an
    // explicit "off". prepared_pi_run_request has to allow for both.
    m.runtime.value = cd::PiRuntime{located.runtime_version, m.provider_id, m.model_id,
                                    selection->thinking_level.value_or("off")};
    return m;
}

// Maps a case's scenario to the module id used in the envelope. Scenarios without their own label
// fall to "litigation", so a newly added enumerator lands there silently unless it gets a case
// here.
std::string_view module_of(promptvault::WorkbenchScenario scenario) {
    using S = promptvault::WorkbenchScenario;
    switch (scenario) {
        case S::enforcement: return "execution";
        case S::diligence: return "diligence";
        case S::consultation: return "consultation";
        default: return "litigation";
    }
}

}  // namespace

// Derives a repeatable UUID-shaped id from kind and key: it hashes "quillmark-v5:kind:key" with
// SHA-256 and keeps the first 16 bytes. The prefix, the separators and the order are all part of
// the identity, so changing any of them changes every id produced here.
std::string stable_record_id(std::string_view kind, std::string_view key) {
    std::string text = "quillmark-v5:";
    text.append(kind).append(":").append(key);
    auto d = core::sha256(text);
    // These two lines set the UUID version nibble to 5 and the variant bits to binary 10. For
    // example, byte 6 of 0xAB becomes 0x5B, and byte 8 of 0xFF becomes 0xBF.
    d[6] = static_cast<std::uint8_t>((d[6] & 0x0F) | 0x50);
    d[8] = static_cast<std::uint8_t>((d[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // Dashes go in before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 hex
        // digits, 36 characters in total.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[d[i] >> 4];
        out += hex[d[i] & 0x0F];
    }
    return out;
}

// Freezes the skill set of the data space and hands back just the snapshot id. It takes the same
// arguments that prepare_live_session passes to the request's freeze_skill_set callback.
std::expected<std::string, std::string> freeze_enabled_skill_set(const db::V5Database& database,
                                                                 std::string_view data_space_id) {
    auto frozen = skills::freeze_skill_set_snapshot(database.pool(), data_space_id);
    if (!frozen) return std::unexpected(frozen.error().text());
    return std::move(frozen->id);
}

// Narrows the setting to two routes: whatever the parser returns other than fallback_direct
// becomes pi. The string_view borrows from settings, which outlives the call.
as::RuntimeRoute settings_runtime_route(const settings::Settings& settings) {
    const auto chosen = settings.agent_runtime ? std::optional<std::string_view>(*settings.agent_runtime) : std::nullopt;
    return as::parse_runtime_route(chosen) == as::RuntimeRoute::fallback_direct ? as::RuntimeRoute::fallback_direct
                                                                                 : as::RuntimeRoute::pi;
}

namespace {

// Why the runtime cannot serve, after its health probe; none when it can.
std::optional<std::string> runtime_unavailable_reason(PreparationHost& host) {
    // A missing executable gives no reason here. In prepare_live_session that case is left to
    // locate_runtime, which can fail with its own error.
    auto program = host.runtime_executable();
    if (!program) return std::nullopt;
    auto health = host.probe_health(*program);
    if (health) return std::nullopt;
    // Incompatible is kept apart, and every other health error collapses to "health".
    return health.error().kind == ar::PiHealthError::Kind::Incompatible ? "incompatible" : "health";
}

}  // namespace

// The two layers of optional mean different things. An empty outer value says the probe has not
// answered yet; a filled outer value with an empty inner one says it answered and the runtime can
// serve.
struct RuntimeHealthProbe::State {
    core::TaskHandle<std::optional<std::string>> task;
    std::optional<std::optional<std::string>> outcome;
};

// Starts the probe on the shared pool at once, so its cost overlaps with other work. The task
// holds its own shared_ptr to the host, which keeps the host alive even if this object goes first.
// The probe may run while preparation calls the same host, so host implementations have to cope
// with that overlap. A null host starts nothing.
RuntimeHealthProbe::RuntimeHealthProbe(std::shared_ptr<PreparationHost> host)
    : host_(std::move(host)), state_(std::make_shared<State>()) {
    if (host_) state_->task = core::WorkerPool::shared().submit([host = host_] { return runtime_unavailable_reason(*host); });
}

// Returns the probe's answer, blocking if the task is still running. The first answer is kept, so
// later calls neither wait nor probe again. The state is read and written without a lock, so calls
// on one probe must not overlap.
std::optional<std::string> RuntimeHealthProbe::unavailable_reason() {
    if (!host_) return std::nullopt;
    if (state_->outcome) return *state_->outcome;
    if (state_->task.valid()) {
        auto done = state_->task.wait();
        // The handle is dropped once waited on. If the wait failed, outcome is still empty and the
        // direct probe below supplies the answer.
        state_->task = {};
        if (done) state_->outcome = std::move(*done);
    }
    // A probe that could not run on the pool runs here.
    if (!state_->outcome) state_->outcome = runtime_unavailable_reason(*host_);
    return *state_->outcome;
}

// Runs in dependency order: scope and binding first, then route, skill set, runtime and model, and
// after them the capability snapshot, run identity and envelope that are built from those. The
// first failure returns its error and no prepared session. A session row or skill snapshot stored
// by an earlier step is not undone by a later failure here.
LiveResult<PreparedLiveSession> prepare_live_session(LiveSessionPreparationRequest request) {
    const auto& binding = request.binding;
    const auto& database = request.database;
    const HostScope scope = QM_TRY(read_host_scope(database));
    BoundScope bound;
    {
        // The block returns this connection before ensure_session acquires its own.
        auto conn = database.acquire();
        if (!conn) return std::unexpected(db_failed(conn.error()));
        bound = QM_TRY(check_binding(conn->get(), binding, scope.data_space_id));
    }
    QM_TRY(ensure_session(database, binding, scope.data_space_id));

    PreparedLiveSession out;
    out.data_space_id = scope.data_space_id;
    out.principal_id = scope.principal_id;
    out.case_id = bound.case_id;

    // Route.
    out.route = request.route_override ? *request.route_override : settings_runtime_route(request.settings);

    // Skill set.
    std::string skill_set_id;
    // A snapshot named by the caller is reused after checking that it is sealed and belongs to
    // this data space. Otherwise a new one is frozen through the callback, and a request with
    // neither is refused. Either way skill_set_id names a fixed snapshot from here on.
    if (request.skill_set_snapshot_id) {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(db_failed(conn.error()));
        if (auto ok = as::verify_sealed_skill_set_snapshot(conn->get(), scope.data_space_id,
                                                           *request.skill_set_snapshot_id);
            !ok)
            return std::unexpected(op_failed(ok.error()));
        skill_set_id = *request.skill_set_snapshot_id;
    } else {
        if (!request.freeze_skill_set) return std::unexpected(op_failed("技能集快照无法冻结"));
        auto frozen = request.freeze_skill_set(database, scope.data_space_id);
        if (!frozen) return std::unexpected(op_failed(frozen.error()));
        skill_set_id = std::move(*frozen);
    }

    // The runtime.
    if (!request.host) return std::unexpected(op_failed("Ru Zezaduv Host 未就绪"));
    auto& host = *request.host;
    // Without a probe object the health check runs right here. With one, its answer is awaited,
    // unless the caller will take it later, in which case the field stays empty and does not mean
    // the runtime is healthy. A reason is recorded and does not stop preparation.
    if (!request.health_probe) out.runtime_unavailable_reason = runtime_unavailable_reason(host);
    else if (!request.probe_answer_taken_later) out.runtime_unavailable_reason = request.health_probe->unavailable_reason();
    // This runs before the route is considered, so a runtime that cannot be located refuses the
    // direct route as well.
    auto located = host.locate_runtime();
    if (!located) return std::unexpected(op_failed(located.error()));
    out.runtime_provenance = QM_TRY(provenance_reference(*located));
    out.exact_provenance = located->exact;

    // Vendor profile and model.
    const auto profile = llm_gateway::vendor_request_profile(settings::effective_cloud_llm_backend(request.settings),
                                                             request.direct_model.endpoint,
                                                             request.direct_model.model_id);
    ModelChoice model;
    // Any route other than fallback_direct, including one from the override, takes the pi branch.
    const bool pi = out.route != as::RuntimeRoute::fallback_direct;
    if (pi) {
        model = QM_TRY(choose_pi_model(host, request.settings, request.direct_model, *located));
    } else {
        // The direct route uses the configured model without consulting the catalog. Its output
        // limit stays empty and its image support stays Undetermined.
        model.provider_id = std::string(ar::kCustomProviderId);
        model.model_id = request.direct_model.model_id;
        model.runtime.value = cd::NativeRuntime{model.provider_id, model.model_id};
        model.context_window = ar::context_window_limit(request.settings, 160'000);
    }
    out.max_output_tokens = model.max_output_tokens;
    out.text_only = model.text_only;
    out.context_window = model.context_window;

    // Capability snapshot.
    as::ModelCapabilitySnapshot caps;
    caps.provider_id = model.provider_id;
    caps.model_id = model.model_id;
    caps.context_window_tokens = model.context_window;
    caps.supports_text = true;
    // The flag is true just for confirmed image support, while image_capability below keeps all
    // three states. An Undetermined model therefore gets false here and unknown there.
    caps.supports_images = model.text_only == TextOnly::No;
    caps.supports_tools = pi;
    // Strict schema needs both the pi route and a non-zero vendor profile flag, so the direct
    // route reports false whatever the vendor offers.
    caps.supports_strict_schema = pi && profile.supports_strict_schema != 0;
    caps.image_capability = model.text_only == TextOnly::No    ? as::ImageCapability::supported
                            : model.text_only == TextOnly::Yes ? as::ImageCapability::unsupported
                                                               : as::ImageCapability::unknown;
    // The snapshot gets a fresh random id for each preparation, unlike the provenance id, which
    // repeats for equal content. The direct route records an empty tool list to agree with
    // supports_tools being false.
    auto snapshot = as::build_capability_snapshot(core::new_uuid_v4(), scope.data_space_id,
                                                  pi ? request.tool_names : std::vector<std::string>{}, caps);
    if (!snapshot) return std::unexpected(op_failed(snapshot.error().text()));
    out.capability_snapshot = std::move(*snapshot);

    // Run identity.
    PreparedRunEpoch plan;
    plan.run_id = core::new_uuid_v4();
    plan.session_id = binding.session_id;
    plan.capability_snapshot_id = out.capability_snapshot.id;
    plan.runtime_provenance_id = out.runtime_provenance.runtime_provenance_id;
    // The cast loses nothing, because check_binding has already matched this revision to a
    // non-negative signed value from the database.
    plan.scope_revision = static_cast<std::int64_t>(binding.workspace_revision);
    // Both fingerprints hash the scope kind and an id, for example "case:" followed by the
    // workspace id. They identify where the run belongs and do not change when content is edited;
    // scope_revision carries the workspace's revision.
    plan.workspace_fingerprint = core::sha256_hex(bound.scope_kind + ":" + binding.workspace_id);
    plan.source_fingerprint = core::sha256_hex(bound.scope_kind + ":" + binding.conversation_id);
    std::string module_id;
    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(db_failed(conn.error()));
        auto& c = conn->get();
        // Epochs count per session from 1: with no rows COALESCE yields 0 and the plan gets 1, and
        // with a highest epoch of 4 it gets 5. The number is read here without being written, so
        // this query does not reserve it.
        auto st = c.prepare("SELECT COALESCE(MAX(run_epoch), 0) + 1 FROM agent_run_epochs WHERE session_id = ?1");
        if (!st) return std::unexpected(db_failed(st.error()));
        (void)st->bind(1, binding.session_id);
        auto row = st->step();
        if (!row) return std::unexpected(db_failed(row.error()));
        plan.run_epoch = *row ? st->column_int64(0) : 1;
        auto rev = c.prepare("SELECT revision FROM agent_sessions WHERE id = ?1");
        if (!rev) return std::unexpected(db_failed(rev.error()));
        (void)rev->bind(1, binding.session_id);
        auto r = rev->step();
        if (!r) return std::unexpected(db_failed(r.error()));
        // The session must exist by now, so a missing row is an error rather than revision zero.
        if (!*r) return std::unexpected(db_failed(db::DbError::row_not_found()));
        plan.starting_session_revision = rev->column_int64(0);
        // The module comes from the case's scenario. A standalone run leaves module_id empty and
        // puts no module in its envelope or grants.
        if (bound.case_id) {
            auto scenario = promptvault::load_case_matter_scenario(c, scope.data_space_id, *bound.case_id);
            if (!scenario) return std::unexpected(LiveSessionError::invalid_input(std::string(scenario.error().text())));
            module_id = std::string(module_of(*scenario));
        }
    }
    out.run_epoch_plan = plan;
    out.run_binding = plan;

    // Envelope.
    as::AgentRunEnvelope e;
    e.run_id = plan.run_id;
    e.principal_id = scope.principal_id;
    // Scope and assistant have to take the same branch, so that both describe a case or both
    // describe a standalone workspace.
    if (bound.case_id) {
        e.scope.value = cd::WorkspaceScope{cd::CaseWorkspaceScope{scope.data_space_id, binding.workspace_id, *bound.case_id}};
        e.assistant.value = cd::CaseModuleAssistant{scope.data_space_id, binding.workspace_id, *bound.case_id, module_id};
    } else {
        e.scope.value = cd::WorkspaceScope{cd::StandaloneWorkspaceScope{scope.data_space_id, binding.workspace_id}};
        e.assistant.value = cd::StandaloneAssistant{scope.data_space_id, binding.workspace_id};
    }
    e.invocation.value = cd::InteractiveInvocation{binding.conversation_id, request.task_id};
    e.session_id = binding.session_id;
    // This freezes the runtime and model choice; prepared_pi_run_request later holds the launch to
    // it.
    e.runtime = model.runtime;
    e.skill_set_snapshot_id = skill_set_id;
    e.context_provider_id = "quillmark-live-chat-v1";
    e.capability_snapshot_id = out.capability_snapshot.id;
    e.permission_profile_id = "local-user-auto-allow-v1";

    // The registry is filled from the ids resolved and checked above, not from a new query. An id
    // added to the envelope that the validator looks up needs its grant here too, or admission can
    // refuse the run.
    as::RunEnvelopeRegistry grants;
    grants.principals[scope.principal_id] = scope.data_space_id;
    grants.workspaces[binding.workspace_id] = scope.data_space_id;
    grants.sessions[binding.session_id] = {scope.data_space_id, binding.conversation_id};
    grants.capability_snapshots[out.capability_snapshot.id] = {scope.data_space_id, false};
    grants.skill_set_snapshots[skill_set_id] = scope.data_space_id;
    if (bound.case_id) {
        grants.cases[*bound.case_id] = {binding.workspace_id, scope.data_space_id};
        grants.modules.insert(module_id);
    }
    auto admitted = as::validate_run_envelope(as::RunEnvelopeCandidate{e, true}, grants);
    if (!admitted) return std::unexpected(op_failed(std::string(as::run_envelope_rejection_text(admitted.error()))));
    // The envelope stored is the one the validator returned, not the local candidate, so a
    // prepared session carries nothing that skipped admission.
    out.envelope = std::move(*admitted);
    return out;
}

// Copies the frozen facts into the run request and overwrites what was there. That includes
// runtime_unavailable_reason: a caller that takes the probe's answer later must set it after this
// call, or it is replaced by the empty value from preparation.
void apply_prepared_session(LiveRunRequest& request, const PreparedLiveSession& prepared) {
    const auto& plan = prepared.run_epoch_plan;
    request.data_space_id = prepared.data_space_id;
    request.run_epoch = plan.run_epoch;
    request.session_revision = plan.starting_session_revision;
    request.capability = prepared.capability_snapshot;
    request.runtime_provenance = prepared.exact_provenance;
    request.runtime_provenance_id = plan.runtime_provenance_id;
    request.workspace_fingerprint = plan.workspace_fingerprint;
    request.source_fingerprint = plan.source_fingerprint;
    request.scope_revision = plan.scope_revision;
    // The request carries the route as a number: 2 for fallback_direct and 1 for anything else.
    request.route = prepared.route == agent_store::RuntimeRoute::fallback_direct ? 2 : 1;
    request.runtime_unavailable_reason = prepared.runtime_unavailable_reason;
    request.case_id = prepared.case_id;
    request.prepared_binding = prepared.run_binding;
    request.prepared_plan = prepared.run_epoch_plan;
    // A request id supplied by the caller is kept; an empty one takes the new run id.
    if (request.request_id.empty()) request.request_id = plan.run_id;
}

// Turns a launch into a run request after proving that it still matches what was frozen. It
// refuses an envelope holding the native runtime, a different provider or model, and different
// provenance, so a configuration change between preparation and launch cannot slip into the run.
std::expected<agent_run::PiRunRequest, std::string> prepared_pi_run_request(const PreparedLiveSession& prepared,
                                                                           const agent_runtime::PiRunLaunch& launch) {
    const auto* pi = std::get_if<cd::PiRuntime>(&prepared.envelope.runtime.value);
    if (!pi) return std::unexpected("本次运行已冻结为薄兜底，不能在 Ru Zezaduv 上启动");
    if (launch.provider_id != pi->provider_id || launch.model_id != pi->model_id)
        return std::unexpected("当前运行模型与 Host 冻结的已验证配置不匹配");
    // Comparing canonical JSON covers every serialized provenance field at once and does not
    // depend on key order.
    if (core::canonical_json_text(ap::exact_runtime_provenance_to_json(launch.runtime_provenance)) !=
        core::canonical_json_text(ap::exact_runtime_provenance_to_json(prepared.exact_provenance)))
        return std::unexpected("当前运行模型与 Host 冻结的已验证配置不匹配");
    // The launch supplies the base request, then the frozen values replace its model and
    // provenance. For the thinking level, frozen "low" applies whatever the launch says, and
    // frozen "off" overrides a launch level of "high". Frozen "off" with no launch level leaves
    // the field as the conversion set it.
    auto run = agent_host::pi_run_request_of(launch);
    run.model.provider_id = pi->provider_id;
    run.model.model_id = pi->model_id;
    // "off" is what preparation writes for a selection without a level.
    if (pi->thinking_level != "off" || launch.thinking_level) run.model.thinking_level = pi->thinking_level;
    run.runtime_provenance = prepared.exact_provenance;
    return run;
}

// ---------------------------------------------------------------- the installed runtime

namespace {

class InstalledPreparationHost final : public PreparationHost {
public:
    std::optional<std::filesystem::path> runtime_executable() override { return ar::locate_pi_runtime_exe(); }
    std::expected<void, ar::PiHealthError> probe_health(const std::filesystem::path& program) override {
        auto health = ar::check_pi_runtime_health(program);
        if (!health) {
            // A failed check also clears the runtime cache before the error is returned, so the
            // probe has an effect beyond its answer.
            ar::clear_pi_runtime_cache();
            return std::unexpected(health.error());
        }
        return {};
    }
    // Needs both the executable and its provenance. The version fields are copied from the same
    // exact record that goes in last, so they pass the comparison in provenance_reference.
    std::expected<LocatedRuntime, std::string> locate_runtime() override {
        auto program = ar::require_pi_runtime_exe();
        if (!program) return std::unexpected(program.error());
        auto exact = ar::load_pi_runtime_provenance();
        if (!exact) return std::unexpected(exact.error());
        return LocatedRuntime{exact->runtime_version, exact->pi_sdk_version, exact->protocol_version,
                              exact->projection_schema_version, *exact};
    }
    std::expected<ar::Catalog, std::string> fetch_catalog() override {
        auto catalog = ar::fetch_pi_provider_catalog();
        if (!catalog) return std::unexpected(catalog.error().text());
        return std::move(*catalog);
    }
    // The third argument, where preparation passes the direct model id, is left unused. The
    // selection here depends on the settings and the catalog.
    std::expected<ar::PiModelSelection, std::string> select_model(const settings::Settings& settings,
                                                                  const ar::Catalog& catalog,
                                                                  std::string_view) override {
        return ar::resolve_pi_model_selection(settings, catalog, "");
    }
};

}  // namespace

// Each call creates a new host. The shared_ptr lets a RuntimeHealthProbe and the preparation
// request hold the same one.
std::shared_ptr<PreparationHost> installed_preparation_host() { return std::make_shared<InstalledPreparationHost>(); }

}  // namespace qm::live_session
