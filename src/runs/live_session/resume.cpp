// The workbench resume service: a paused run's validated facts become a
// complete resume request for the next epoch of its session, or the
// lawyer's sentence for why it cannot go on.
#include "agent/agent_host/agent_host.h"
#include "agent/agent_store/resume.h"
#include "tools/case_doc_tools/case_doc_tools.h"
#include "case/case_reads/material_tools.h"
#include "runs/live_session/live_session.h"
#include "runs/live_session/prepare.h"
#include "runs/live_session/resume.h"
#include "runs/live_session/run_request.h"
#include "foundation/settings/settings_store.h"

namespace qm::live_session {
namespace {

// Rebuilds a paused run as the request for its next epoch, and launches prepared runs from
// settings and the credential broker. The rebuild goes in one direction: load the paused source,
// prepare the next epoch, build the run, compose its parts, claim the resumption, then equip the
// host and fill in the live request. Every refusal comes before or at the claim, so an attempt
// that cannot go on does not leave a claimed resumption behind. A refusal carries a sentence only
// where there is something to tell the lawyer.
constexpr std::string_view kScopeChanged = "当前工作区已经变化或不唯一，请回到原来的页面再继续";
constexpr std::string_view kScopeUnsupported = "当前工作台不支持继续这条任务，请回到原来的案件或文书页再试";
constexpr std::string_view kCredentialUnreadable = "当前 AI 凭据暂时读不出来，请到「设置 → AI」重新验证后再继续";

// Copies the text into the answer, so callers may pass a view into an error object that ends with
// their scope. Without an argument the reason stays unset.
run_control::NotRebuildable refused(std::optional<std::string_view> reason = std::nullopt) {
    run_control::NotRebuildable n;
    if (reason) n.reason = std::string(*reason);
    return n;
}

}  // namespace

run_control::RebuildAnswer rebuild_workbench_resume(const WorkbenchResumeContext& ctx,
                                                    const run_control::ResumeControlBasis& basis) {
    // A case series workspace is refused here too, although it can have a live projection.
    if (basis.scope_kind != "case" && basis.scope_kind != "standalone") return refused(kScopeUnsupported);
    // The revision is cast to an unsigned number for the preparation below, where -1 would turn
    // into a huge value, so negatives must stop here.
    if (basis.workspace_revision < 0 || basis.task_id.empty()) return refused();

    // The paused source, proven intact.
    agent_store::DurableResumeIdentity identity;
    identity.session_id = basis.session_id;
    identity.run_id = basis.run_id;
    identity.capability_snapshot_id = basis.capability_snapshot_id;
    identity.runtime_provenance_id = basis.runtime_provenance_id;
    identity.workspace_fingerprint = basis.workspace_fingerprint;
    identity.source_fingerprint = basis.source_fingerprint;
    identity.flow_identifiers = {basis.data_space_id, basis.workspace_id, basis.conversation_id, basis.task_id};
    identity.run_epoch = basis.run_epoch;
    identity.session_revision = basis.session_revision;
    identity.scope_revision = basis.scope_revision;
    // The workspace revision is what the source is checked against as its flow counter, and the
    // same value goes into the preparation request.
    identity.flow_counter = basis.workspace_revision;
    auto source = agent_store::load_workbench_resume_source(ctx.database, identity);
    if (!source) {
        // Only a real refusal gets a sentence; other failures to load the source are returned
        // without one.
        if (source.error().kind != agent_store::ResumeSourceError::Kind::Refused) return refused();
        // A turn of the execution page says so; any other refusal is a scope that moved on.
        if (source.error().page_turn) return refused(source.error().text);
        return refused(kScopeChanged);
    }

    // The next epoch, prepared as any turn is.
    LiveSessionPreparationRequest prep{std::nullopt,
                                       {basis.workspace_id, basis.conversation_id, basis.session_id,
                                        static_cast<std::uint64_t>(basis.workspace_revision)},
                                       ctx.database};
    // The settings provider is optional and defaults stand in for it. The direct endpoint and
    // model below are read from this same copy.
    prep.settings = ctx.settings ? ctx.settings() : settings::Settings{};
    prep.direct_model = {prep.settings.custom_llm_endpoint.value_or(""), prep.settings.custom_llm_model.value_or("")};
    prep.tool_names = ctx.tool_names;
    prep.host = ctx.host;
    // The resumed run goes on under the paused run's task.
    prep.task_id = basis.task_id;
    // Copied before `prep` is moved away, so that the host is equipped at the end with the
    // settings the epoch was prepared under, even if the stored ones change meanwhile.
    const settings::Settings in_force = prep.settings;
    auto prepared = prepare_live_session(std::move(prep));
    if (!prepared) {
        // Input rejected as invalid means that the workspace or session named by the basis no
        // longer fits, hence the scope sentence; other failures stay without one.
        return prepared.error().kind == LiveSessionError::Kind::InvalidInput ? refused(kScopeChanged) : refused();
    }
    // The next epoch is the paused one's successor in the same session.
    if (prepared->run_binding.session_id != basis.session_id ||
        prepared->run_epoch_plan.run_epoch != basis.run_epoch + 1)
        return refused();
    // Unlike the settings provider and `compose`, this callback is required, and without it there
    // is no run to resume.
    if (!ctx.build_run) return refused();
    auto run = ctx.build_run(*prepared);
    if (!run) return refused(kCredentialUnreadable);
    std::optional<ResumedRunParts> parts;
    // Composing comes before the claim because it can still fail. Its error is itself optional, so
    // a composer may refuse without giving a sentence.
    if (ctx.compose) {
        auto composed = ctx.compose(*prepared, *source);
        if (!composed) return refused(composed.error());
        parts = std::move(*composed);
    }

    // The store proves the paused source against the live session and
    // claims the resumption for this run.
    agent_store::LiveResumeRequest claim_request;
    claim_request.data_space_id = basis.data_space_id;
    claim_request.session_id = basis.session_id;
    claim_request.task_id = basis.task_id;
    claim_request.validated_envelope = prepared->envelope;
    // The composed continuation takes precedence; the context's fixed resume text is used only
    // when nothing was composed.
    claim_request.turn = parts ? parts->continuation : ctx.resume_text;
    // For a run paused in epoch 2 this is 3, as the successor check above has already established.
    claim_request.expected_next_run_epoch = prepared->run_epoch_plan.run_epoch;
    claim_request.expectation = source->expectation;
    claim_request.checkpoint_revision = source->checkpoint.checkpoint_revision;
    auto claim = agent_store::claim_live_resume(ctx.database, ctx.master_key_path, claim_request);
    if (!claim) return refused();
    // Must follow a successful claim: the parts' own records would otherwise describe a run that
    // never got the resumption.
    if (parts && parts->on_claimed) parts->on_claimed();

    // A shared copy, because the host and the document sources go on using the database after this
    // call and its context reference have ended.
    auto database = std::make_shared<const db::V5Database>(ctx.database);
    if (parts && parts->host) {
        run->system_prompt = std::move(parts->system_prompt);
        run->accepts_images = parts->accepts_images;
        run->skills = std::move(parts->frozen_skills);
        // The host's context has to be complete before the host is moved into the run below.
        parts->host->context.database = database;
        parts->host->context.case_id = prepared->case_id;
        parts->host->context.workspace_id = basis.workspace_id;
        parts->host->context.managed_state = ctx.application;
        // Quotes are tied to documents only for a case. If the paths cannot be resolved the run
        // still goes on, without these sources.
        if (prepared->case_id) {
            // The case's documents the reply's quotes are graded against.
            if (auto paths = base::resolve_v5_paths())
                run->reply_quotes.documents = case_doc_tools::case_reply_sources(
                    {*paths, basis.data_space_id, *prepared->case_id, database, nullptr});
        }
        agent_host::equip_run_host(*run, std::move(parts->host), std::move(parts->definitions), database, in_force);
    } else {
        agent_host::equip_run_host(*run, nullptr, database, in_force);
    }

    auto live = std::make_shared<LiveRunRequest>();
    apply_prepared_session(*live, *prepared);
    live->run = std::move(*run);
    // The claim is copied, not moved, because its content is read again below.
    live->continuation = *claim;
    // Skills and task kind are taken over whenever parts were composed, even if those parts
    // brought no host.
    if (parts) {
        live->legal_skills = std::move(parts->legal_skills);
        live->task_kind = parts->task_kind;
    }
    // The message comes from the claim instead of the composed text, so the request says what the
    // store recorded for this resumption.
    live->user_message = claim->content;

    run_control::RebuiltControlRequest rebuilt;
    // Both run ids come from the prepared envelope, as do both session ids below, so the request
    // and its envelope agree by construction.
    rebuilt.run_id = rebuilt.envelope_run_id = prepared->envelope.run_id;
    rebuilt.session_id = rebuilt.envelope_session_id = prepared->envelope.session_id;
    rebuilt.run_epoch = prepared->run_epoch_plan.run_epoch;
    rebuilt.envelope = prepared->envelope;
    rebuilt.live_request = std::move(live);
    return rebuilt;
}

}  // namespace qm::live_session

namespace qm::live_session {

// Reads the settings file at each launch and hands over to the overload below; a read error is
// returned as it is.
std::expected<agent_run::PiRunRequest, std::string> launch_prepared_pi_run(
    const std::shared_ptr<credentials::CredentialBroker>& broker, const PreparedLiveSession& prepared) {
    auto s = settings::load_settings();
    if (!s) return std::unexpected(s.error());
    return launch_prepared_pi_run(broker, prepared, *s);
}

std::expected<agent_run::PiRunRequest, std::string> launch_prepared_pi_run(
    const std::shared_ptr<credentials::CredentialBroker>& broker, const PreparedLiveSession& prepared,
    const settings::Settings& s) {
    if (!broker) return std::unexpected(std::string("凭据库尚未就绪"));
    // The runtime was fixed in the envelope at preparation. One that holds another kind is refused
    // here, not converted.
    const auto* pi = std::get_if<case_domain::PiRuntime>(&prepared.envelope.runtime.value);
    if (!pi) return std::unexpected(std::string("本次运行已冻结为薄兜底，不能在 Ru Zezaduv 上启动"));
    agent_runtime::PiLaunchInput input;
    input.settings = s;
    input.custom_endpoint = s.custom_llm_endpoint.value_or("");
    // Provider and model come from the envelope, so a later change of the chosen model in the
    // settings does not alter a prepared run. Provider "p" with model "m" gives "p/m".
    input.requested_selection = pi->provider_id + "/" + pi->model_id;
    // "off" is expressed by leaving the requested level unset.
    if (pi->thinking_level != "off") input.requested_thinking_level = pi->thinking_level;
    input.broker = *broker;
    auto launch = agent_runtime::prepare_pi_run_launch(input);
    if (!launch) return std::unexpected(launch.error());
    return prepared_pi_run_request(prepared, *launch);
}


}  // namespace qm::live_session
