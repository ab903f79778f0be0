/*
 * Turns a contract task into one agent run on the Pi runtime. The runner's prepare goes from
 * settings and provider check through tool preview, live session, tool binding and prompt to a
 * finished request, and returns a turn object that owns it; the request is dispatched when that
 * object's run is called. The run id made by the session preparation ties the parts together,
 * since tool scope, memory source, request id and cancel all use it. Errors from prepare are plain
 * text, while errors from run carry a code that tells a user's stop from a failure.
 */
#include "desks/contracts/contract_turns.h"

#include <algorithm>
#include <set>

#include "agent/agent_host/agent_host.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/host_scope.h"
#include "runs/live_session/prepare.h"
#include "runs/live_session/service.h"
#include "models/promptvault/promptvault.h"
#include "assembly/run_contract/domain_packs.h"
#include "assembly/run_contract/memory_style.h"
#include "assembly/run_contract/run_settings.h"
#include "assembly/run_contract/slow_line_run.h"
#include "assembly/run_contract/tool_surface.h"
#include "foundation/settings/v5_settings.h"
#include "runs/workbench_messages/provider_gate.h"

namespace qm::contracts {

using namespace run_contract;

namespace ls = live_session;
namespace cw = contract_workbench;

namespace {

// Serves both as the ceiling and as the value used when the prepared session names no limit.
constexpr std::uint32_t kContractOutputTokenCap = 32'768;
constexpr float kContractTemperature = 0.2F;

// Only the allowed tools stay, in the order they were built.
void keep_allowed(host_tools::ToolSet& tools, const std::vector<std::string>& allowed) {
    // A set, so that each tool costs one lookup instead of a walk through the whole list.
    const std::set<std::string> names(allowed.begin(), allowed.end());
    // The null test comes first because the name is read through the pointer, so null entries go
    // out together with the names not allowed.
    std::erase_if(tools, [&](const auto& tool) { return !tool || !names.contains(std::string(tool->name())); });
}

// One prepared run, good for a single call of run, because that call moves the request away. The
// call returns when the dispatch has ended, so a cancel during the run has to come from another
// thread; it needs just the hub and the run id, not the moved request.
class PreparedContractTurn final : public cw::ContractTurn {
public:
    PreparedContractTurn(std::shared_ptr<ls::WorkbenchRunHub> hub, agent_store::AgentRunEnvelope envelope,
                         ls::LiveRunRequest request, MemoryInjectionSignal memory_done)
        : hub_(std::move(hub)), envelope_(std::move(envelope)), request_(std::move(request)),
          memory_done_(std::move(memory_done)), answer_(std::make_shared<std::string>()) {
        // The request and this object share the string. The request is gone after dispatch, but
        // the text written through it can still be read here.
        request_.model_answer = answer_;
    }

    std::string run_id() const override { return envelope_.run_id; }

    std::expected<std::string, base::CodedError> run() override {
        auto done = ls::dispatch_host_session_request(*hub_, envelope_, std::move(request_));
        if (!done) {
            const auto& e = done.error();
            // The kind is tested first, as a user's cancel or pause is looked up in the session
            // part of the error.
            const bool stopped = e.kind == ls::WorkbenchRequestError::Kind::Session &&
                                 (e.session.is_user_cancel() || e.session.is_user_pause());
            return std::unexpected(base::new_coded_error_owned(stopped ? cw::kTurnStoppedByUserCode : cw::kTurnFailedCode,
                                                               e.text()));
        }
        using State = workbench_events::WorkbenchRunState;
        // A dispatch without an error may still have ended early, so the final state is checked as
        // well. Cancelled and paused share the stop code and differ in their text.
        if (done->state == State::cancelled)
            return std::unexpected(base::new_coded_error(cw::kTurnStoppedByUserCode, ls::kUserCancelText));
        if (done->state == State::paused)
            return std::unexpected(base::new_coded_error(cw::kTurnStoppedByUserCode, ls::kUserPauseText));
        // Whatever is neither a stop nor a success counts as a failure, so a partial answer is not
        // returned as a result.
        if (done->state != State::succeeded)
            return std::unexpected(base::new_coded_error(cw::kTurnFailedCode, "运行未正常结束"));
        // Reached after success alone, so a stopped or failed run does not signal the memory
        // write-back. The signal is empty when no memory went into the prompt.
        if (memory_done_) memory_done_();
        return *answer_;
    }

    std::expected<void, std::string> cancel() override { return hub_->cancel(envelope_.run_id); }

private:
    std::shared_ptr<ls::WorkbenchRunHub> hub_;
    agent_store::AgentRunEnvelope envelope_;
    ls::LiveRunRequest request_;
    MemoryInjectionSignal memory_done_;
    std::shared_ptr<std::string> answer_;
};

// Keeps nothing but the shared, read-only context; what belongs to one task is built inside
// prepare and moves into the turn.
class ContractTurns final : public cw::ContractTurnRunner {
public:
    explicit ContractTurns(std::shared_ptr<const AssemblyContext> context) : ctx_(std::move(context)) {}

    // Builds the turn step by step and returns at the first failure. The order matters: the
    // session needs the allowed names, the tool binding and memory source need the session's run
    // id, and the tool definitions need the cut-down tool list. The spec must carry a task.
    std::expected<std::shared_ptr<cw::ContractTurn>, std::string> prepare(const cw::ContractTurnSpec& spec) override {
        const AssemblyContext& ctx = *ctx_;
        const cw::PreparedContractTask& task = *spec.task;

        // Settings and the verified provider.
        auto loaded = run_settings_document(ctx);
        if (!loaded) return std::unexpected("读取 0.5 设置失败:" + loaded.error());
        const auto v5 = std::make_shared<const settings::V5Settings>(std::move(*loaded));
        // Derived once and reused by the provider check, the tools, the session and the
        // temperature, so one run does not mix two readings of the settings.
        const settings::Settings ai_settings = build_ai_run_settings(*v5);
        // Checked before the live session is prepared, so an unverified provider ends the turn
        // early.
        if (auto verified = workbench_messages::require_verified_turn_provider(ctx.database, ctx.broker.get(),
                                                                               spec.data_space_id, ai_settings);
            !verified)
            return std::unexpected(verified.error());
        auto principal = db::resolve_host_principal(ctx.database.pool(), spec.data_space_id);
        if (!principal) return std::unexpected("加载合同工作台工具失败:" + principal.error());

        // The workspace's research tools, less those a contract task may
        // not call; their names are the run's allowed tools.
        const auto database = std::make_shared<const db::V5Database>(ctx.database);
        const ToolSurfaceEnv env = tool_surface_env(database, ctx.paths, v5, ai_settings, ctx.broker, ctx.road);
        ToolSurfaceTurn turn;
        turn.workspace = ToolWorkspace::standalone;
        turn.data_space_id = spec.data_space_id;
        turn.principal_id = *principal;
        turn.workspace_id = spec.workspace_id;
        // The preview yields the tool names without a run. They are needed now because the session
        // takes them, while the real binding waits for the run id.
        auto preview = preview_run_tools(turn, env);
        if (!preview) return std::unexpected("加载合同工作台工具失败:" + preview.error());
        const std::vector<std::string> allowed = cw::remove_contract_excluded_tools(preview->allowed_names);

        // The live session of the task's conversation, on our runtime only.
        if (!ctx.host) return std::unexpected(std::string(cw::kContractRunNeedsRuntimeText));
        // The custom endpoint and model become empty strings when unset. The route is fixed to pi,
        // and each preparation gets a fresh task id, even for the same spec.
        ls::LiveSessionPreparationRequest prep{
            .skill_set_snapshot_id = std::nullopt,
            .binding = {spec.workspace_id, spec.conversation_id, spec.session_id,
                        static_cast<std::uint64_t>(spec.workspace_revision)},
            .database = ctx.database,
            .settings = ai_settings,
            .direct_model = {ai_settings.custom_llm_endpoint.value_or(""), ai_settings.custom_llm_model.value_or("")},
            .tool_names = allowed,
            .host = ctx.host,
            .health_probe = nullptr,
            .probe_answer_taken_later = false,
            .route_override = agent_store::RuntimeRoute::pi,
            .freeze_skill_set = ctx.freeze_skill_set,
            .task_id = core::new_uuid_v4()};
        auto prepared = ls::prepare_live_session(std::move(prep));
        if (!prepared) return std::unexpected("准备合同 AI 运行失败:" + prepared.error().text());
        // The override above asks for the route; this confirms that the session really got it and
        // that the runtime can be used.
        if (!std::holds_alternative<case_domain::PiRuntime>(prepared->envelope.runtime.value) ||
            prepared->runtime_unavailable_reason)
            return std::unexpected(std::string(cw::kContractRunNeedsRuntimeText));
        const std::string run_id = prepared->run_binding.run_id;

        // The tools bound to the run, cut down to the same names.
        RunToolBinding binding;
        binding.run_id = run_id;
        binding.session_id = spec.session_id;
        // The scope id is the prefix plus the run id, so run r1 gives contract-workbench:r1, the
        // same string as the request id below. The memory source spells its prefix with an
        // underscore.
        binding.scope = build_host_tool_scope(*prepared, "contract-workbench:" + run_id, spec.data_space_id,
                                              *principal, std::nullopt, ctx.paths);
        auto bound = bind_run_tools(turn, env, std::move(binding));
        if (!bound) return std::unexpected("绑定合同 AI Connector 工具失败:" + bound.error());
        // The binding starts from the same turn as the preview, before the contract exclusions, so
        // they are applied again here. This must precede the making of the tool definitions, or
        // the model would be offered the excluded tools.
        keep_allowed(bound->host->tools, allowed);
        bound->host->context.managed_state = ctx.application;

        // The system prompt: the contract rules over the task's prompt, the
        // layer of a workspace without a case, the learned style, memory.
        std::string prompt =
            contract_constitution_prompt(promptvault::prompt_by_id("chat/assistant_disclosure"), task.system_prompt);
        CaseContextLayerInputs layer;
        layer.bound_to_case = false;
        // A blank text is treated like an unset one, so no empty layer is passed on.
        if (ai_settings.ai_soul_md && !core::is_blank(*ai_settings.ai_soul_md)) layer.ai_soul = ai_settings.ai_soul_md;
        prompt = build_case_context_prompt_block(std::move(prompt), layer);
        if (auto style = learned_style_layer(ctx.database, spec.data_space_id)) prompt += "\n\n" + *style;
        MemoryInjectionTurn memory_turn;
        memory_turn.data_space_id = spec.data_space_id;
        memory_turn.terms = contract_turn_memory_terms(task.kind);
        memory_turn.source = "contract_workbench:" + run_id;
        MemoryInjectionSignal memory_done;
        if (auto memory = assistant_memory_layer(ctx.memory.get(), memory_turn)) {
            prompt += "\n\n" + memory->block;
            // The returned signal travels with the turn and fires once the run has succeeded.
            memory_done = ctx.memory->spawn_injection_writeback(memory_turn, *memory, run_id);
        }

        // The request: the model gets the task's input, the session keeps
        // the summary and the fixed reply.
        if (!ctx.build_run || !ctx.hub) return std::unexpected(std::string(cw::kContractRunNeedsRuntimeText));
        auto run = ctx.build_run(*prepared);
        if (!run) return std::unexpected("准备合同 AI 运行失败:" + run.error());
        run->system_prompt = std::move(prompt);
        // Replaces whatever skills the run was built with by an empty list.
        run->skills = std::vector<agent_protocol::PiFrozenSkill>{};
        run->temperature = run_temperature(kContractTemperature, ai_settings, run->model);
        // The comparison is made in 64 bits before narrowing, so the cast loses nothing. A session
        // limit of 8192 stays 8192, 64000 becomes 32768, and no limit gives 32768.
        run->max_output_tokens = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(prepared->max_output_tokens.value_or(kContractOutputTokenCap), kContractOutputTokenCap));
        auto definitions = agent_host::pi_tool_definitions(bound->host->tools);
        agent_host::equip_run_host(*run, bound->host, std::move(definitions), database, ai_settings);

        ls::LiveRunRequest live;
        live.request_id = "contract-workbench:" + run_id;
        ls::apply_prepared_session(live, *prepared);
        live.run = std::move(*run);
        live.user_message = task.ledger_summary;
        live.model_input = task.runtime_input;
        // This fixed reply is separate from the model's real answer, which reaches the task
        // through the string that the turn's constructor attaches.
        live.answer_override = task.ledger_reply;
        // The task center lists the run under what it makes.
        live.task_title = task.artifact_title.empty() ? std::string("合同起草") : task.artifact_title;
        return std::make_shared<PreparedContractTurn>(ctx.hub, prepared->envelope, std::move(live),
                                                      std::move(memory_done));
    }

private:
    std::shared_ptr<const AssemblyContext> ctx_;
};

}  // namespace

// Review is the single special case; a kind added later would get the drafting words unless it is
// handled here.
MemoryTurnTerms contract_turn_memory_terms(cw::ContractTaskKind kind) {
    if (kind == cw::ContractTaskKind::review) return memory_turn_terms("案件对话", "分析", {"合同", "合同审查"});
    return memory_turn_terms("案件对话", "起草", {"合同", "合同起草"});
}

// The rules come first, the disclosure follows without a break, and a blank line sets off the
// task's own prompt.
std::string contract_constitution_prompt(std::string_view disclosure, std::string_view task_system_prompt) {
    return "════════════════ Host 合同任务宪法（最高优先级）════════════════\n"
           "你在卷宗台统一 Workbench 中执行合同任务。附件只能通过受治理只读工具或 Host 已从同一受管附件解析的正文访问；"
           "不得猜测路径。最终回答必须是约定的单个 JSON 对象。结构化成果解析并保存为带 run/session 来源的 artifact "
           "版本后任务才完成；纯对话文字不算完成。" +
           std::string(disclosure) + "\n\n" + std::string(task_system_prompt);
}

std::shared_ptr<cw::ContractTurnRunner> make_contract_turn_runner(std::shared_ptr<const AssemblyContext> context) {
    return std::make_shared<ContractTurns>(std::move(context));
}

}  // namespace qm::contracts
