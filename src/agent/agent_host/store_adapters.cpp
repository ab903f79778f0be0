// The loop's store interfaces over the agent runtime store, the loop's
// request of a run the launcher prepared, and the trace and committer every
// production run is equipped with.
#include "agent/agent_host/agent_host.h"
#include "agent/agent_runtime/launch.h"
#include "agent/agent_runtime/proxy.h"
#include "agent/agent_store/delegation.h"
#include "agent/agent_store/session_projection.h"
#include "agent/output_gates/citations_block.h"
#include "agent/agent_tools/chat_hooks.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/credential_model.h"
#include "case/material_access/material_access.h"

namespace qm::agent_host {

namespace ar = agent_run;
namespace as = agent_store;

namespace {

// Tells blank from present without changing the text: "  x " comes back with its spaces, while ""
// or a whitespace-only string becomes nullopt.
std::optional<std::string> non_blank(const std::string& text) {
    if (core::trim_unicode_whitespace(text).empty()) return std::nullopt;
    return text;
}

// The model limits the launch resolved: whether the model takes images
// (the start frame's frozen input kinds); the custom model's window goes to
// its describer with the launch.
void apply_run_model_limits(ar::PiRunRequest& r, const agent_runtime::PiRunLaunch& launch) {
    // Without resolved limits the request keeps its own default for images.
    if (launch.model_limits) r.accepts_images = launch.model_limits->supports_images;
}

}  // namespace

// Gives the reply check its two functions: one splits the citations from a reply, the other
// compacts empty table cells.
void attach_reply_quote_check(ar::PiRunRequest& r) {
    r.reply_quotes.split = &output_gates::split_reply_citations;
    r.reply_quotes.compact = &material_access::compress_empty_table_cells;
}

// Maps a prepared launch to the loop's request. The session database, the tools and the hooks are
// not set here; equip_run_host adds those afterwards.
ar::PiRunRequest pi_run_request_of(const agent_runtime::PiRunLaunch& launch) {
    ar::PiRunRequest r;
    r.launch = runtime_launch_of(launch);
    r.runtime_provenance = launch.runtime_provenance;
    r.proxy_environment = agent_runtime::resolve_runtime_network_proxy();
    r.model = {launch.provider_id, launch.model_id, launch.thinking_level, std::nullopt};
    // The runtime knows only its catalog's models: the custom provider's is
    // described to it from the launch's settings when the run starts.
    r.custom_model = agent_runtime::custom_model_describer_of(launch);
    r.settings_provider_id = launch.provider_id;
    r.credential.provider_id = launch.provider_id;
    // A broker owned by the launch wins over the borrowed pointer when both are set.
    const credentials::CredentialBroker* broker = launch.owned_broker ? launch.owned_broker.get() : launch.broker;
    // A lease needs both the stored metadata and a broker to read it through. A launch with
    // metadata but no broker takes the inline branch and runs on whatever inline payload it
    // carries.
    if (launch.credential.stored && broker) {
        const auto& m = *launch.credential.stored;
        r.credential.kind = ar::RunCredential::Kind::Leased;
        // A broker the launch opened for itself lives as long as the run
        // holds it; the program's managed one outlives every run.
        r.credential.vault = audited_run_credential_vault(
            launch.owned_broker
                ? std::shared_ptr<const credentials::CredentialBroker>(launch.owned_broker)
                : std::shared_ptr<const credentials::CredentialBroker>(broker, [](const auto*) {}));
        // The lease names one saved credential by handle and revision, so the secret itself is not
        // copied into the request here.
        r.credential.credential_handle = m.handle.text();
        r.credential.revision = m.revision;
        r.credential.storage_provider_or_connector_id = m.provider_or_connector_id;
        r.credential.owner_scope = credentials::owner_scope_text(m.owner_scope);
        r.credential.credential_kind = std::string(credentials::credential_kind_text(m.kind));
    } else {
        r.credential.kind = ar::RunCredential::Kind::Inline;
        r.credential.inline_payload = launch.credential.inline_payload;
    }
    r.starter = std::make_shared<LauncherRuntimeStarter>();
    // Blank type or source text is passed as nullopt, so the trace gets no empty labels.
    equip_run_trace_and_committer(r, {{non_blank(launch.credential_type), non_blank(launch.credential_source)}, {}});
    apply_run_model_limits(r, launch);
    attach_reply_quote_check(r);
    return r;
}

namespace {

// The run's tool list is `definitions` when given, else made from the host.
std::shared_ptr<RunToolHost> equip_with(ar::PiRunRequest& run, std::shared_ptr<RunToolHost> host,
                                        std::optional<std::vector<agent_protocol::PiToolDefinition>> definitions,
                                        std::shared_ptr<const db::V5Database> database,
                                        const settings::Settings& settings, const core::Clock& clock) {
    // Without a host the run's own tools and dispatcher stay as they are, and `definitions` is
    // ignored. The empty host made instead is there to carry the hooks and their context.
    if (host) {
        // A given list is taken as it stands; nothing here compares it with the tools the host can
        // dispatch.
        run.tools = definitions ? std::move(*definitions) : pi_tool_definitions(host->tools);
        run.dispatcher = std::make_shared<ToolSetDispatcher>(host);
    } else {
        host = std::make_shared<RunToolHost>();
    }
    run.delegation_manifest = kRunDelegationManifest;
    // Must come before `database` is moved into the hook context below; after that move the
    // pointer is empty.
    if (database) run.delegation = std::make_shared<StoreDelegationAuthority>(*database);
    host->hooks = agent_tools::default_chat_hooks();
    host->hook_context =
        agent_tools::new_hook_context(std::move(database), settings.yuandian_monthly_credit_limit, clock);
    // Built last, from a host that already has its hooks and their context.
    run.hooks = run_tool_hooks(host);
    return host;
}

}  // namespace

// The caller should go on with the returned host: when it passed null, that is the one created
// here. The nullopt makes equip_with derive the tool list from the host.
std::shared_ptr<RunToolHost> equip_run_host(ar::PiRunRequest& run, std::shared_ptr<RunToolHost> host,
                                            std::shared_ptr<const db::V5Database> database,
                                            const settings::Settings& settings, const core::Clock& clock) {
    return equip_with(run, std::move(host), std::nullopt, std::move(database), settings, clock);
}

// The list is wrapped in an engaged optional, so an empty vector offers the model no tools; it
// does not fall back to the host's list.
std::shared_ptr<RunToolHost> equip_run_host(ar::PiRunRequest& run, std::shared_ptr<RunToolHost> host,
                                            std::vector<agent_protocol::PiToolDefinition> definitions,
                                            std::shared_ptr<const db::V5Database> database,
                                            const settings::Settings& settings, const core::Clock& clock) {
    return equip_with(run, std::move(host), std::optional(std::move(definitions)), std::move(database), settings,
                      clock);
}

// ---------------------------------------------------------------- the run's trace and committer

void equip_run_trace_and_committer(ar::PiRunRequest& run, RunEquipment equipment) {
    // Fills gaps and replaces nothing. A request from pi_run_request_of already has its trace, so
    // a later call with a projection adds just the committer and leaves that trace in place.
    if (!run.trace) run.trace = std::make_shared<RuntimeTraceAdapter>(std::move(equipment.trace));
    if (!run.projection_committer && equipment.projection)
        run.projection_committer = std::make_shared<StoreProjectionCommitter>(std::move(equipment.projection));
}

// Without a session there is no place to store the summary, so the compaction is refused before
// the store is touched.
std::expected<void, ar::AgentLlmError> StoreProjectionCommitter::commit_compaction(const ar::CompactionCommit& commit) {
    if (!session_) return std::unexpected(ar::AgentLlmError::stream_parse("Pi compaction 缺少 live projection session"));
    auto r = as::commit_live_compaction(*session_, commit.compaction_event_id, commit.summary,
                                        commit.folded_through_revision);
    // The store's text is kept, but it travels as a stream-parse error, the same kind as the
    // refusal above.
    if (!r) return std::unexpected(ar::AgentLlmError::stream_parse(r.error()));
    return {};
}

namespace {

ar::DelegationError loop_error(const as::DelegationError& e) {
    using K = as::DelegationError::Kind;
    using L = ar::DelegationError::Kind;
    // Translates kind by kind and carries the detail over unchanged. There is no default branch; a
    // value outside the listed kinds falls through to the return below and is told as a database
    // error.
    switch (e.kind) {
        case K::Database: return {L::Database, e.detail};
        case K::Serialization: return {L::Serialization, e.detail};
        case K::RequestInvalid: return {L::InvalidRequest, e.detail};
        case K::ParentNotFound: return {L::ParentNotFound, e.detail};
        case K::CapabilityExpands: return {L::ExpandsParent, e.detail};
        case K::RuntimeValidationFailed: return {L::RuntimeValidation, e.detail};
    }
    return {L::Database, e.detail};
}

}  // namespace

std::expected<ar::AuthorizedChild, ar::DelegationError> StoreDelegationAuthority::authorize_delegation(
    const ar::RunIdentity& parent, const agent_protocol::msg::DelegationRequest& request) {
    // The runtime names the parent; it must be the run it is driving.
    if (request.parent_run_id != parent.run_id)
        return std::unexpected(ar::DelegationError{ar::DelegationError::Kind::InvalidRequest, "parent_run_id 与本轮 run 不一致"});
    // The parent's id comes from the run being driven, the rest from the runtime's request. The
    // store decides on capabilities and depth, and its refusal goes back through loop_error.
    as::DelegationStartRequest start;
    start.request_id = request.request_id;
    start.delegation_id = request.delegation_id;
    start.parent_run_id = parent.run_id;
    start.agent = request.agent;
    start.task = request.task;
    start.requested_capabilities = request.requested_capabilities;
    start.depth = request.depth;
    start.manifest_max_depth = request.manifest_max_depth;
    auto child = as::start_delegated_child_run(database_.pool(), start);
    if (!child) return std::unexpected(loop_error(child.error()));
    // The child's ids are those the store created, none of them taken from the request.
    return ar::AuthorizedChild{child->parent_run_id, child->run_id, child->task_id, child->session_id,
                               child->capability_snapshot_id};
}

std::expected<void, ar::DelegationError> StoreDelegationAuthority::complete_delegation(std::string_view parent_run_id,
                                                                                      std::string_view child_run_id,
                                                                                      bool success) {
    // The store call takes the child's id first and the parent's second, the reverse of this
    // method's own parameters.
    auto done = as::complete_delegated_child_run(database_.pool(), child_run_id, parent_run_id, success);
    if (!done) return std::unexpected(loop_error(done.error()));
    return {};
}

}  // namespace qm::agent_host
