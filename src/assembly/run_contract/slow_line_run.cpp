/*
 * Carries out one background agent run from start to finish and returns its reply, tool results
 * and ids. The run first gets a conversation and session of its own; then the settings are loaded,
 * the provider is checked, and a live session is prepared, which must come out on the Pi runtime.
 * After that the tools are bound and cut down to the caller's allow-list, and the run is
 * dispatched through a hub whose events go nowhere. A watcher thread shares the run's controller,
 * so a time limit or the caller's cancel can stop it midway. Each step that fails returns a code
 * and a message, and the later steps do not happen.
 */
#include "assembly/run_contract/slow_line_run.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "agent/agent_host/agent_host.h"
#include "models/agent_models/agent_models.h"
#include "agent/agent_store/tasks.h"
#include "agent/agent_tools/catalog.h"
#include "assembly/tool_sets/run_tool_sets.h"
#include "case/case_reads/catalog_material_text.h"
#include "case/case_reads/material_tools.h"
#include "foundation/core/ids.h"
#include "foundation/db/host_scope.h"
#include "runs/live_session/bridge.h"
#include "runs/live_session/events.h"
#include "runs/live_session/hub.h"
#include "runs/live_session/prepare.h"
#include "models/llm_gateway/llm_gateway.h"
#include "assembly/run_contract/memory_style.h"
#include "assembly/run_contract/run_settings.h"
#include "assembly/run_contract/tool_surface.h"
#include "foundation/settings/v5_settings.h"
#include "workspace/workbench/conversations.h"
#include "runs/workbench_messages/provider_gate.h"

namespace qm::run_contract {

namespace ls = live_session;

namespace {

SlowLineRunFailure failure(std::string code, std::string message) { return {std::move(code), std::move(message)}; }
// Sets the third member to true, which failure() leaves at its default, so the two kinds of
// message can be told apart by the receiver.
SlowLineRunFailure prefixed_failure(std::string code, const std::string& prefix, std::string_view detail) {
    return {std::move(code), prefix + std::string(detail), true};
}

// The conversation and its agent session, in one write transaction.
std::expected<std::string, std::string> create_run_conversation(const db::V5Database& database,
                                                                const SlowLineRunSpec& spec,
                                                                const std::string& principal,
                                                                const std::string& session_id) {
    // The three writes belong together: a return before the commit must not leave a conversation
    // without its session. The short words returned as errors do not reach the user, because
    // run_slow_line_agent replaces them with its own text.
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return std::unexpected(txn.error().text());
    auto conversation = workbench::create_system_conversation(txn->conn(), spec.conversation_title,
                                                              spec.data_space_id, spec.workspace_id, principal);
    if (!conversation) return std::unexpected(std::string("conversation"));
    if (auto s = agent_store::create_agent_session(txn->conn(), {session_id, spec.data_space_id, conversation->id}); !s)
        return std::unexpected(std::string("session"));
    if (auto a = workbench::attach_conversation_session(txn->conn(), spec.data_space_id, conversation->id, session_id);
        !a)
        return std::unexpected(std::string("attach"));
    if (auto c = txn->commit(); !c) return std::unexpected(c.error().text());
    return conversation->id;
}

// Numbers the run's material reads from 1, so that each verified read
// carries its own ordinal; it keeps no record and refuses no read.
class RunReadCounter final : public case_reads::MaterialReadLedger {
public:
    // Increments first, so the first read gets 1. The counter is atomic, so two reads at the same
    // time still receive different numbers.
    std::uint64_t next_read_ordinal() override { return ++next_; }
    void record_read(std::string_view, std::string_view, std::string_view, std::int64_t, std::uint64_t, std::uint64_t,
                     int) override {}
    std::optional<Refusal> check_read(std::string_view) override { return std::nullopt; }

private:
    std::atomic<std::uint64_t> next_{0};
};

}  // namespace

// A source supplied by the context takes precedence over the stored file, and its error is passed
// on unchanged.
std::expected<settings::V5Settings, std::string> run_settings_document(const AssemblyContext& ctx) {
    if (ctx.settings_document) return ctx.settings_document();
    auto loaded = settings::load_v5_settings(ctx.paths, ctx.paths.variant);
    if (!loaded) return std::unexpected(loaded.error().text());
    return std::move(*loaded);
}

// Adjusts the requested temperature in two steps: first by the stored profile of the custom model,
// then by the rules for the vendor and model. The second step works on the result of the first, so
// their order matters.
double run_temperature(float requested, const settings::Settings& settings, const agent_protocol::PiModelRef& model) {
    // The stored profile was probed for the custom backend's model, read by
    // the same rule as the refresh that stored it.
    const auto profile =
        agent_models::custom_profile_for_selection(settings, agent_models::effective_custom_model_id(settings, "custom"));
    const float t = llm_gateway::effective_temperature(requested, profile);
    // Models that are not custom have no endpoint of their own and pass an empty one, leaving the
    // provider and model ids to decide.
    const std::string endpoint = model.quillmark_custom ? model.quillmark_custom->base_url : "";
    return llm_gateway::vendor_temperature(llm_gateway::vendor_request_profile(model.provider_id, endpoint, model.model_id),
                                           model.model_id, t);
}

std::expected<SlowLineRunAnswer, SlowLineRunFailure> run_slow_line_agent(const AssemblyContext& ctx,
                                                                         const SlowLineRunSpec& spec) {
    const auto& texts = spec.texts;
    auto principal = db::resolve_host_principal(ctx.database.pool(), spec.data_space_id);
    if (!principal) return std::unexpected(failure("persistence_failed", principal.error()));
    // The principal is checked as well as the two ids from the caller, before anything is written
    // under them.
    if (!core::is_uuid(spec.data_space_id) || !core::is_uuid(*principal) ||
        !core::is_uuid(spec.workspace_id))
        return std::unexpected(failure("persistence_failed", texts.persistence_failed));

    // Each run has a conversation and an agent session of its own; they stay
    // whatever happens later.
    const std::string session_id = core::new_uuid_v4();
    auto conversation = create_run_conversation(ctx.database, spec, *principal, session_id);
    if (!conversation) return std::unexpected(failure("persistence_failed", texts.persistence_failed));

    auto loaded = run_settings_document(ctx);
    if (!loaded) return std::unexpected(failure("settings_unavailable", "读取 0.5 设置失败：" + loaded.error()));
    // Shared and constant, because the tool environment built further down holds on to the same
    // document.
    const auto v5 = std::make_shared<const settings::V5Settings>(std::move(*loaded));
    // The run's settings are a local copy. A model named by the caller replaces the provider and
    // model here without touching the stored choice; the active custom profile changes only if the
    // caller names one.
    const settings::Settings ai_settings = [&] {
        settings::Settings s = build_ai_run_settings(*v5);
        if (spec.model) {
            s.pi_provider_id = spec.model->provider_id;
            s.pi_model_id = spec.model->model_id;
            if (spec.model->custom_profile_id) s.custom_llm_active_id = spec.model->custom_profile_id;
        }
        return s;
    }();
    // Comes before the preparation, so an unverified provider ends the run without a live session
    // being prepared. It judges the overridden settings, not the user's stored choice.
    auto verified = workbench_messages::require_verified_turn_provider(ctx.database, ctx.broker.get(),
                                                                       spec.data_space_id, ai_settings);
    if (!verified) return std::unexpected(failure("runtime_unavailable", verified.error()));

    if (!ctx.host) return std::unexpected(prefixed_failure("runtime_unavailable", texts.prepare_prefix, "运行环境不可用"));
    // The route is fixed to Pi and no skill snapshot is passed. The binding ties the session to
    // the conversation created above, so both ids must come from that same transaction.
    ls::LiveSessionPreparationRequest prep{
        .skill_set_snapshot_id = std::nullopt,
        .binding = {spec.workspace_id, *conversation, session_id, static_cast<std::uint64_t>(spec.workspace_revision)},
        .database = ctx.database,
        .settings = ai_settings,
        .direct_model = {ai_settings.custom_llm_endpoint.value_or(""), ai_settings.custom_llm_model.value_or("")},
        .tool_names = spec.tool_allowlist,
        .host = ctx.host,
        .health_probe = nullptr,
        .probe_answer_taken_later = false,
        .route_override = agent_store::RuntimeRoute::pi,
        .freeze_skill_set = ctx.freeze_skill_set,
        .task_id = core::new_uuid_v4()};
    auto prepared = ls::prepare_live_session(std::move(prep));
    if (!prepared)
        return std::unexpected(prefixed_failure("runtime_unavailable", texts.prepare_prefix, prepared.error().text()));
    // A slow-line run never falls back to another engine.
    if (!std::holds_alternative<case_domain::PiRuntime>(prepared->envelope.runtime.value))
        return std::unexpected(failure("runtime_not_pi", texts.not_on_runtime));
    // A runtime that failed its health probe cannot take the run.
    if (prepared->runtime_unavailable_reason)
        return std::unexpected(
            prefixed_failure("runtime_unavailable", texts.prepare_prefix,
                             "AI 运行环境未通过检查（" + *prepared->runtime_unavailable_reason + "）"));

    const std::string run_id = prepared->run_binding.run_id;
    // Called before the tools are bound and the run is dispatched, so the job knows the run,
    // session and conversation even if a later step fails. If recording fails, the run does not
    // start and the recorder's own error is returned.
    if (spec.record_on_job)
        if (auto recorded = spec.record_on_job(run_id, session_id, *conversation); !recorded)
            return std::unexpected(recorded.error());

    // The case's tools, cut down to the allow-list in the line's order.
    const auto database = std::make_shared<const db::V5Database>(ctx.database);
    const ToolSurfaceEnv env = tool_surface_env(database, ctx.paths, v5, ai_settings, ctx.broker, nullptr);
    ToolSurfaceTurn turn;
    turn.workspace = ToolWorkspace::case_workspace;
    turn.data_space_id = spec.data_space_id;
    turn.principal_id = *principal;
    turn.workspace_id = spec.workspace_id;
    turn.case_id = spec.case_id;
    turn.governed_tools = ctx.desks.governed_tools();
    RunToolBinding binding;
    binding.run_id = run_id;
    binding.session_id = session_id;
    // The run id in the key keeps the scopes of different runs apart.
    binding.scope = build_host_tool_scope(*prepared, "slow-line:" + run_id, spec.data_space_id, *principal,
                                          spec.case_id, ctx.paths);
    auto bound = bind_run_tools(turn, env, std::move(binding));
    if (!bound) return std::unexpected(prefixed_failure("tool_registry_failed", texts.tools_prefix, bound.error()));
    // The material tools of this run number its reads.
    for (auto& tool : case_reads::read_only_material_tool_for_case(database, ctx.paths, spec.data_space_id,
                                                                   spec.case_id, std::make_shared<RunReadCounter>()))
        if (host_tools::find_tool_by_name(bound->host->tools, tool->name()))
            agent_tools::install_replacing(bound->host->tools, std::move(tool));
    // Installed last, so the line's own tools win over those bound before. They are still subject
    // to the allow-list below and must be named there to survive.
    if (spec.own_tools)
        for (auto& tool : spec.own_tools()) agent_tools::install_replacing(bound->host->tools, std::move(tool));
    // Walks the allow-list on the outside, so the result follows its order: names b, a with tools
    // a, b, c give b, a. A moved tool leaves an empty pointer behind, which is why the pointer is
    // tested first on later passes.
    host_tools::ToolSet kept;
    for (const auto& name : spec.tool_allowlist)
        for (auto& tool : bound->host->tools)
            if (tool && tool->name() == name) {
                kept.push_back(std::move(tool));
                break;
            }
    // Names without a tool are skipped silently; the run is refused only when not a single one was
    // found.
    if (kept.empty()) return std::unexpected(failure("tool_registry_failed", texts.allowlist_not_frozen));
    bound->host->tools = std::move(kept);
    bound->host->context.managed_state = ctx.application;

    if (!ctx.build_run) return std::unexpected(prefixed_failure("runtime_unavailable", texts.prepare_prefix, "凭据不可用"));
    auto run = ctx.build_run(*prepared);
    if (!run) return std::unexpected(prefixed_failure("runtime_unavailable", texts.prepare_prefix, run.error()));
    // This channel is closed after the dispatch returns, on success and failure alike.
    auto events = std::make_shared<agent_run::RunEventChannel>();
    agent_run::RunController controller;
    run->events = events;
    // The watcher gets a share of the same controller, which is how its cancel reaches this run.
    run->controls = controller.share();
    // The lawyer's learned writing style follows the line's instructions.
    run->system_prompt = spec.system_prompt;
    if (spec.learned_style)
        if (auto style = learned_style_layer(ctx.database, spec.data_space_id)) run->system_prompt += "\n\n" + *style;
    run->user_message = spec.input_text;
    // Set explicitly to an empty list, replacing whatever build_run may have put there.
    run->skills = std::vector<agent_protocol::PiFrozenSkill>{};
    run->allow_empty_reply = spec.allow_empty_reply;
    if (spec.temperature) run->temperature = run_temperature(*spec.temperature, ai_settings, run->model);
    // At least 1: a requested 0 becomes 1, and 4096 stays 4096.
    if (spec.max_output_tokens) run->max_output_tokens = std::max<std::uint32_t>(*spec.max_output_tokens, 1);
    // Made from the filtered tools, so the model is told only about those the host can carry out.
    auto definitions = agent_host::pi_tool_definitions(bound->host->tools);
    agent_host::equip_run_host(*run, bound->host, std::move(definitions), database, ai_settings);

    // The run's limit and the caller's cancel stop it where it is; the
    // watcher ends with the run.
    std::atomic<bool> timed_out{false};
    // A child of the caller's token: a cancel by the caller wakes the watcher through it, while
    // cancelling the child at the end of the run leaves the caller's token alone.
    const core::CancelToken run_over = spec.cancel.child();
    std::thread watcher;
    // With neither a limit nor a token that can be cancelled there is nothing to watch for, and no
    // thread is started.
    if (spec.time_limit || spec.cancel.can_be_cancelled()) {
        const auto deadline = spec.time_limit ? core::CancelToken::deadline_after(*spec.time_limit)
                                              : std::chrono::steady_clock::time_point::max();
        watcher = std::thread([deadline, run_over, asked = spec.cancel, controls = controller.share(), &timed_out] {
            // The sleep ends in one of three ways. Reaching the deadline sets timed_out and
            // cancels the run; a cancel by the caller cancels it without that flag; the end of the
            // run does neither. The flag is captured by reference, so the thread must be joined
            // before this function returns.
            if (core::sleep_until(deadline, run_over)) timed_out = true;
            else if (!asked.is_cancelled()) return;  // the run ended first
            controls->cancel();
        });
    }
    struct JoinWatcher {
        const core::CancelToken& run_over;
        std::thread& watcher;
        ~JoinWatcher() {
            // Cancel before join: otherwise the join would wait for the deadline, which without a
            // time limit is the largest possible time point.
            run_over.cancel();
            if (watcher.joinable()) watcher.join();
        }
    };

    // A background run has no workbench: its events are shown nowhere.
    auto sink = ls::discard_event_sink();
    ls::WorkbenchRunHub hub(ls::make_live_session_bridge(ctx.database, sink), sink);
    // A placeholder that both branches below overwrite.
    std::expected<agent_run::PiRunOutcome, std::string> outcome = std::unexpected(std::string());
    {
        // The inner block ends the watcher's life before timed_out is read below, so the flag can
        // no longer change after it has been tested.
        JoinWatcher join{run_over, watcher};
        auto ran = hub.dispatch_host_session_request(std::move(*run));
        if (ran) outcome = std::move(*ran);
        else outcome = std::unexpected(ran.error().text());
    }
    events->close();
    // Tested before the outcome, because a run stopped by the deadline may also come back with an
    // error of its own. If the deadline has passed, timed_out wins even over a finished reply.
    if (timed_out) return std::unexpected(failure("timed_out", spec.timed_out_text));
    if (!outcome) return std::unexpected(prefixed_failure("execution_failed", texts.execution_prefix, outcome.error()));
    SlowLineRunAnswer answer;
    answer.answer = std::move(outcome->reply);
    answer.tool_calls = std::move(outcome->tool_results);
    answer.run_id = run_id;
    answer.session_id = session_id;
    answer.conversation_id = *conversation;
    return answer;
}

}  // namespace qm::run_contract
