// The steps of a turn's run contract, in their fixed order: each refusal
// ends the assembly at once; what earlier steps wrote (the rows the live
// session bridge opens) stays.
#include "assembly/run_contract/assembly.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>

#include "agent/agent_host/agent_host.h"
#include "models/agent_protocol/requests.h"
#include "agent/agent_runtime/direct_turn.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/core/worker_pool.h"
#include "runs/live_session/run_request.h"
#include "runs/live_session/service.h"
#include "assembly/run_contract/acceptance_gates.h"
#include "assembly/run_contract/assembly_slots.h"
#include "assembly/run_contract/case_block.h"
#include "assembly/run_contract/connector_credentials.h"
#include "assembly/run_contract/context_readers.h"
#include "assembly/run_contract/failure_text.h"
#include "assembly/run_contract/history.h"
#include "assembly/run_contract/prompt_layers.h"
#include "assembly/run_contract/run_settings.h"
#include "assembly/run_contract/support_ops_context.h"
#include "assembly/run_contract/tool_surface.h"
#include "assembly/run_contract/workspace_loads.h"
#include "workspace/workspace_attachments/derived_text.h"
#include "runs/workbench_messages/provider_gate.h"
#include "law/yuandian/yuandian.h"

namespace qm::run_contract {

namespace wm = workbench_messages;
namespace ls = live_session;
using Refusal = std::unexpected<std::string>;

namespace {

constexpr std::string_view kRevisionMoved = "工作台或会话已发生变化，请刷新后重试";
constexpr std::string_view kGovernedRuntimeRequired = "远程受治理案件问答仅支持已验证的 Ru Zezaduv";

Refusal refuse(std::string_view text) { return Refusal(sanitize_ai_failure_text(text)); }
Refusal refuse_with(std::string_view prefix, std::string_view detail) { return Refusal(wrap_failure(prefix, detail)); }

// The settings document of the data root, as the settings pages keep it in
// step with the flat record.
std::expected<settings::V5Settings, std::string> load_settings_document(const base::V5Paths& paths) {
    auto loaded = settings::load_v5_settings(paths, paths.variant);
    if (!loaded) return std::unexpected(loaded.error().text());
    return std::move(*loaded);
}

std::optional<promptvault::ScenarioContract> contract_of(std::optional<int> scenario) {
    if (!scenario || *scenario < wm::kScenarioLitigation || *scenario > wm::kScenarioConsultation) return std::nullopt;
    return promptvault::scenario_contract_for(static_cast<promptvault::WorkbenchScenario>(*scenario));
}

// The primary model's own image input as the capability note names it.
std::string native_image_input(ls::TextOnly text_only) {
    switch (text_only) {
        case ls::TextOnly::No: return "Supported";
        case ls::TextOnly::Yes: return "Unsupported";
        case ls::TextOnly::Undetermined: break;
    }
    return "Unknown";
}

// The revisions the workspace and session hold now, when they can be read.
struct CurrentRevisions {
    std::optional<std::int64_t> workspace, session;
};
CurrentRevisions current_revisions(const db::V5Database& database, const wm::WorkbenchTurnRequest& turn) {
    CurrentRevisions out;
    auto conn = database.acquire();
    if (!conn) return out;
    auto read = [&](std::string_view sql, std::string_view id) -> std::optional<std::int64_t> {
        auto st = conn->get().prepare(sql);
        if (!st || !st->bind_all(id, turn.data_space_id)) return std::nullopt;
        auto row = st->step();
        if (!row || !*row) return std::nullopt;
        return st->column_int64(0);
    };
    out.workspace = read("SELECT revision FROM workbench_workspaces WHERE id = ?1 AND data_space_id = ?2", turn.workspace_id);
    out.session = read("SELECT revision FROM agent_sessions WHERE id = ?1 AND data_space_id = ?2", turn.session_id);
    return out;
}

bool revisions_moved(const CurrentRevisions& now, const wm::WorkbenchTurnRequest& turn) {
    return (now.workspace && *now.workspace != turn.workspace_revision) ||
           (now.session && *now.session != turn.session_revision);
}

// A runtime the run may be handed to: the agent runtime, probed healthy.
bool has_verified_runtime(const ls::PreparedLiveSession& prepared) {
    return prepared.route == agent_store::RuntimeRoute::pi && !prepared.runtime_unavailable_reason &&
           std::holds_alternative<case_domain::PiRuntime>(prepared.envelope.runtime.value);
}

// The checks of a prepared session: the remote launch's grant, the runtime a
// host-governed turn needs, and the revisions the turn was admitted with.
std::expected<void, std::string> check_prepared_session(const ls::PreparedLiveSession& prepared,
                                                        const wm::VerifiedAiProvider& provider,
                                                        const wm::WorkbenchTurnRequest& turn,
                                                        const AssemblyOptions& options) {
    if (options.remote_launch) {
        const std::string& provenance = prepared.runtime_provenance.runtime_provenance_id;
        if (core::is_blank(provenance) || !has_verified_runtime(prepared))
            return std::unexpected(std::string("remote runtime provenance is invalid"));
        const RemoteLaunchContext& granted = *options.remote_launch;
        if (granted.provider_id != provider.provider_id || granted.model_id != provider.model_id ||
            granted.runtime_provenance_id != provenance)
            return std::unexpected(std::string("remote Host authority changed before model launch"));
    }
    if (options.wait_for_completion && !has_verified_runtime(prepared))
        return std::unexpected(std::string(kGovernedRuntimeRequired));
    if (prepared.run_binding.scope_revision != turn.workspace_revision ||
        prepared.run_epoch_plan.starting_session_revision != turn.session_revision)
        return std::unexpected(std::string(kRevisionMoved));
    return {};
}

void echo_quote(const db::V5Database& database, const wm::WorkbenchTurnRequest& turn, const ls::StartedRun& run) {
    const auto& quote = *turn.inline_quote;
    auto conn = database.acquire();
    std::string error;
    if (!conn) {
        error = conn.error().text();
    } else {
        auto written = conn->get().execute(
            "INSERT OR IGNORE INTO workbench_user_message_quotes (data_space_id, run_id, session_id, document_id, "
            "document_title, quote_text, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
            turn.data_space_id, run.run_id, run.session_id, quote.document_id, quote.document_title,
            std::string(core::trim_unicode_whitespace(quote.text)), core::now_rfc3339());
        if (!written) error = written.error().text();
    }
    if (!error.empty())
        base::append_diagnostic_log_line("[workbench-message] 选段引用回显写入失败（不影响本轮运行）: " + error);
}

using CitationScope = std::expected<std::vector<CitationScopeEntry>, std::string>;

// The citation verification scope, read on the pool while the turn goes on.
// A turn that ends without taking it stops a read not yet begun and waits
// for one under way: no read of the turn outlives it.
class CitationScopeRead {
public:
    CitationScopeRead(std::shared_ptr<const db::V5Database> database, base::V5Paths paths, std::string data_space_id,
                      std::string workspace_id)
        : read_([database = std::move(database), paths = std::move(paths), space = std::move(data_space_id),
                 workspace = std::move(workspace_id)]() -> CitationScope {
              return load_citation_verification_scope(*database, paths, space, workspace);
          }),
          task_(core::WorkerPool::shared().submit(read_)) {}
    ~CitationScopeRead() {
        task_.cancel();
        (void)task_.wait();
    }
    CitationScopeRead(const CitationScopeRead&) = delete;
    CitationScopeRead& operator=(const CitationScopeRead&) = delete;

    // The scope; a read that could not run on the pool runs here.
    CitationScope take() {
        auto read = task_.wait();
        return read ? std::move(*read) : read_();
    }

private:
    std::function<CitationScope()> read_;
    core::TaskHandle<CitationScope> task_;
};

// The run's own runtime process, started on the pool: its start (spawning
// the runtime program) then overlaps the turn's own work instead of holding
// it up. Whoever comes first starts it: a turn that
// needs the process before the pool has begun the start makes it itself,
// so it never waits for a task to start. A start no turn takes ends with
// its task: the process is then killed unused.
class RuntimeStartAhead {
public:
    using Start = std::function<std::shared_ptr<agent_run::PrestartedRuntime>()>;
    explicit RuntimeStartAhead(Start start) : state_(std::make_shared<State>()) {
        state_->start = std::move(start);
        task_ = core::WorkerPool::shared().submit([state = state_]() -> std::shared_ptr<agent_run::PrestartedRuntime> {
            if (state->claimed.exchange(true)) return nullptr;
            return state->start();
        });
    }
    // A start the pool has not begun is not made any more.
    ~RuntimeStartAhead() { state_->claimed.exchange(true); }
    RuntimeStartAhead(const RuntimeStartAhead&) = delete;
    RuntimeStartAhead& operator=(const RuntimeStartAhead&) = delete;

    // The process started ahead; none when its start failed.
    std::shared_ptr<agent_run::PrestartedRuntime> take() {
        if (!task_.valid()) return std::move(taken_);
        if (!state_->claimed.exchange(true)) {
            taken_ = state_->start();
        } else {
            auto started = task_.wait();
            if (started) taken_ = std::move(*started);
        }
        task_ = {};
        return std::move(taken_);
    }

private:
    struct State {
        std::atomic<bool> claimed{false};
        Start start;
    };
    std::shared_ptr<State> state_;
    core::TaskHandle<std::shared_ptr<agent_run::PrestartedRuntime>> task_;
    std::shared_ptr<agent_run::PrestartedRuntime> taken_;
};

// The head start of a message's turn (see `start_turn_head_start`); the
// assembly of that turn takes each piece once.
class TurnStartedAhead final : public wm::TurnHeadStart {
public:
    explicit TurnStartedAhead(const AssemblyContext& ctx) : probe_(std::make_shared<ls::RuntimeHealthProbe>(ctx.host)) {
        if (!ctx.start_runtime_ahead) return;
        // Only on the agent runtime route, as the settings say when the
        // start is made (the turn checks the route again on its own), and
        // not once the message was answered without a turn.
        runtime_ = std::make_unique<RuntimeStartAhead>(
            [settings_document = ctx.settings_document, paths = ctx.paths, start = ctx.start_runtime_ahead,
             dropped = dropped_]() -> std::shared_ptr<agent_run::PrestartedRuntime> {
                auto loaded = settings_document ? settings_document() : load_settings_document(paths);
                if (!loaded || ls::settings_runtime_route(build_ai_run_settings(*loaded)) != agent_store::RuntimeRoute::pi)
                    return nullptr;
                if (dropped->load()) return nullptr;
                return start();
            });
    }
    ~TurnStartedAhead() override { dropped_->store(true); }
    TurnStartedAhead(const TurnStartedAhead&) = delete;
    TurnStartedAhead& operator=(const TurnStartedAhead&) = delete;
    std::shared_ptr<ls::RuntimeHealthProbe> take_probe() {
        std::lock_guard g(mu_);
        return std::move(probe_);
    }
    std::unique_ptr<RuntimeStartAhead> take_runtime() {
        std::lock_guard g(mu_);
        return std::move(runtime_);
    }

private:
    std::shared_ptr<std::atomic<bool>> dropped_ = std::make_shared<std::atomic<bool>>(false);
    std::mutex mu_;
    std::shared_ptr<ls::RuntimeHealthProbe> probe_;
    std::unique_ptr<RuntimeStartAhead> runtime_;
};

bool plain_conversational_turn(const wm::WorkbenchTurnRequest& turn, bool skill_assistant, bool remote_navigation) {
    return !skill_assistant && !remote_navigation && !turn.quick_action && !turn.governed_action && !turn.ask_user_reply;
}

// What steps 14 to 17 build for the run.
struct RunSurface {
    BoundRunTools bound;
    TurnPrompt prompt;
    std::optional<MemoryInjection> memory;
    bool accepts_images = false;
};

// 1. The turns the assembly refuses before it reads anything.
std::expected<void, std::string> check_turn_entry(const wm::WorkbenchTurnRequest& turn, const AssemblyOptions& options,
                                                  bool skill_assistant) {
    if (skill_assistant && !turn.references.empty()) return refuse("技能库助手不接受工作区材料引用");
    if (skill_assistant && turn.scope_kind != "standalone") return refuse("技能库助手会话身份与工作区不一致");
    if (options.remote_navigation && (turn.scope_kind != "standalone" || turn.case_id))
        return refuse("远程全案导航工具面只能用于 standalone 全案会话");
    return {};
}

// 4. The runtime's health probe and the run's process, both started ahead
// by the message's dispatcher or here.
struct TurnRuntimeAhead {
    std::shared_ptr<ls::RuntimeHealthProbe> health_probe;
    std::unique_ptr<RuntimeStartAhead> start;
    std::shared_ptr<agent_run::PrestartedRuntime> runtime;

    // Takes the process started ahead over. A runtime that failed its probe
    // (or a turn on the direct route) never gets it.
    void settle(const ls::PreparedLiveSession& prepared) {
        if (start) runtime = start->take();
        start.reset();
        if (runtime && !has_verified_runtime(prepared)) runtime->discard();
    }
};

TurnRuntimeAhead turn_runtime_ahead(const AssemblyContext& ctx, const wm::WorkbenchTurnRequest& turn,
                                    const settings::Settings& ai_settings) {
    TurnRuntimeAhead out;
    auto* ahead = dynamic_cast<TurnStartedAhead*>(turn.head_start.get());
    out.health_probe = ahead ? ahead->take_probe() : nullptr;
    if (!out.health_probe && ctx.host) out.health_probe = std::make_shared<ls::RuntimeHealthProbe>(ctx.host);
    const bool pi_route = ls::settings_runtime_route(ai_settings) == agent_store::RuntimeRoute::pi;
    out.start = ahead ? ahead->take_runtime() : nullptr;
    if (!pi_route) out.start.reset();
    else if (!out.start && out.health_probe && ctx.start_runtime_ahead)
        out.start = std::make_unique<RuntimeStartAhead>(ctx.start_runtime_ahead);
    return out;
}

// 6. What the tool surface is built for.
ToolSurfaceTurn tool_surface_turn_of(const wm::WorkbenchTurnRequest& turn, const AssemblyOptions& options,
                                     const DeskProviders& desks, bool skill_assistant, bool execution_page,
                                     const std::optional<promptvault::ScenarioContract>& contract) {
    ToolSurfaceTurn tool_turn;
    tool_turn.workspace = turn.scope_kind == "case" ? ToolWorkspace::case_workspace : ToolWorkspace::standalone;
    tool_turn.skill_assistant = skill_assistant;
    // A phone turn without a case reads through the mobile tools, one that
    // names a skill included; only its prompt and contexts follow the kind
    // of turn.
    tool_turn.remote_navigation = options.remote_navigation.has_value();
    tool_turn.data_space_id = turn.data_space_id;
    tool_turn.principal_id = turn.principal_id;
    tool_turn.workspace_id = turn.workspace_id;
    tool_turn.case_id = turn.case_id;
    if (turn.remote_run) tool_turn.read_ledger = turn.remote_run->host_reads;
    tool_turn.editing_target_id = turn.editing_target_id;
    tool_turn.execution_report_run = turn.execution_report_kind.has_value();
    tool_turn.execution_page = execution_page;
    if (turn.governed_action) tool_turn.action_tools = desks.governed_action_tools(*turn.governed_action);
    tool_turn.governed_tools = desks.governed_tools();
    tool_turn.scenario_contract = contract;
    return tool_turn;
}

// 8. What the vision target is resolved for.
VisionTurn vision_turn_of(const wm::WorkbenchTurnRequest& turn, bool skill_assistant, bool execution_report_run) {
    VisionTurn vision_turn;
    vision_turn.scope_kind = turn.scope_kind;
    vision_turn.skill_assistant = skill_assistant;
    vision_turn.execution_report_run = execution_report_run;
    vision_turn.general_chat = turn.workspace_purpose == "general";
    vision_turn.data_space_id = turn.data_space_id;
    vision_turn.workspace_id = turn.workspace_id;
    vision_turn.case_id = turn.case_id;
    vision_turn.selected_material_id = turn.selected_material_id;
    vision_turn.references = turn.references;
    return vision_turn;
}

// 10. The prompt's inputs the turn and the settings give.
PromptLayerInputs prompt_inputs_of(const AssemblyContext& ctx, const wm::WorkbenchTurnRequest& turn,
                                   const settings::Settings& ai_settings,
                                   const std::optional<promptvault::ScenarioContract>& contract, bool remote_navigation,
                                   bool skill_assistant, bool general_chat, const core::CivilDateTime& now) {
    PromptLayerInputs in;
    in.now = now;
    if (ai_settings.user_display_name && !core::is_blank(*ai_settings.user_display_name))
        in.user_name = std::string(core::trim_unicode_whitespace(*ai_settings.user_display_name));
    in.scenario_contract = contract;
    in.feishu_remote_turn = remote_navigation;
    in.workspace_purpose = turn.workspace_purpose;
    in.content = turn.content;
    in.quick_action = skill_assistant ? std::nullopt : turn.quick_action;
    if (turn.governed_action)
        in.governed_action_text = ctx.desks.governed_action_text(*turn.governed_action, turn.governed_subject_name);
    in.turn_note = ctx.desks.turn_note(turn);
    if (turn.answer) in.answered_questions_summary = turn.answer->answered_questions_summary;
    in.page_context = turn.page_context;
    in.references = turn.references;
    in.stale_materials = turn.unreadable_materials;
    in.inline_quote = turn.inline_quote;
    if (ai_settings.ai_soul_md && !core::is_blank(*ai_settings.ai_soul_md)) in.case_layer.ai_soul = ai_settings.ai_soul_md;
    in.case_layer.bound_to_case = is_bound_case_workspace(turn.scope_kind, turn.case_id, general_chat);
    return in;
}

// 10. The workspace's context of the prompt: the desk's, or the case's with
// the document the turn edits or quotes, and the loads of a standalone
// drafting workspace and of a case's judge reference. The tools the desk's
// gate holds back from the run.
std::expected<std::vector<std::string>, std::string> fill_workspace_context(
    const AssemblyContext& ctx, const wm::WorkbenchTurnRequest& turn, const DeskTurn* desk,
    std::optional<promptvault::WorkbenchScenario> scenario, const std::vector<SessionHistoryEntry>& history,
    const std::optional<std::string>& history_label, HistoryPageFamily family, bool skill_assistant,
    bool remote_navigation, WorkbenchTaskType task_type, PromptLayerInputs& in) {
    std::vector<std::string> held_tools;
    const bool case_scenario = scenario == promptvault::WorkbenchScenario::litigation ||
                               scenario == promptvault::WorkbenchScenario::criminal ||
                               scenario == promptvault::WorkbenchScenario::enforcement;
    std::optional<std::string> quoted_document_id;
    if (turn.inline_quote) quoted_document_id = turn.inline_quote->document_id;
    if (!skill_assistant && !remote_navigation) {
        if (desk) {
            auto desk_context = desk->context({in.case_layer.ai_soul, task_type, in.quick_action});
            if (!desk_context) return refuse(desk_context.error());
            in.case_stand_in = std::move(desk_context->case_stand_in);
            in.scenario_context = std::move(desk_context->scenario_block);
            in.task_gate = std::move(desk_context->task_gate);
            held_tools = std::move(desk_context->held_tools);
        } else if (case_scenario && turn.case_id) {
            auto case_context = load_run_case_context(ctx.database, turn.data_space_id, *turn.case_id, turn.workspace_id);
            if (!case_context) return refuse_with(kCaseContextPrefix, case_context.error());
            const auto shown = case_context_for_prompt(*case_context, quoted_document_id);
            in.case_layer.classification = shown.classification;
            const bool injected = prepare_session_history(history, history_label.value_or(turn.content), family).non_empty;
            in.case_layer.overview_already_injected = injected;
            const std::optional<std::string> editing_id = quoted_document_id ? quoted_document_id : turn.editing_target_id;
            in.case_layer.case_block = render_case_context_block(shown, editing_id, injected);
        }
        if (!desk || desk->reads_editing_document()) {
            const bool quoted = turn.inline_quote.has_value();
            auto document = load_editing_document(ctx.database, turn.data_space_id, turn.workspace_id,
                                                  quoted ? quoted_document_id : turn.editing_target_id);
            if (!document) return refuse_with(quoted ? kQuotedDocumentPrefix : kEditingDocumentPrefix, document.error());
            if (*document)
                in.editing_document = PromptEditingDocument{(*document)->id, (*document)->title, (*document)->revision,
                                                            (*document)->current_body};
        }
    }

    // The loads of a standalone drafting workspace and of a case's judge
    // reference.
    if (turn.scope_kind == "standalone" && !skill_assistant && !remote_navigation) {
        auto standalone = load_standalone_workspace_context(ctx.database, turn.data_space_id, turn.workspace_id);
        if (!standalone) return std::unexpected(std::move(standalone.error()));
        fill_standalone_layer_inputs(in.case_layer, *standalone);
    }
    if (auto pointer = load_judge_reference_pointer(ctx.database, turn.data_space_id, turn.case_id, in.quick_action))
        in.judge_reference = JudgeReferenceDocument{pointer->document_id, pointer->title};
    return held_tools;
}

// 13. The live session's preparation for the turn, with the tool names the
// session may use.
ls::LiveSessionPreparationRequest live_preparation_of(const AssemblyContext& ctx, const wm::WorkbenchTurnRequest& turn,
                                                      const settings::Settings& ai_settings,
                                                      const std::vector<std::string>& allowed_names,
                                                      const std::shared_ptr<ls::RuntimeHealthProbe>& health_probe,
                                                      bool probe_pending) {
    return ls::LiveSessionPreparationRequest{
        .skill_set_snapshot_id = std::nullopt,
        .binding = {turn.workspace_id, turn.conversation_id, turn.session_id,
                    static_cast<std::uint64_t>(turn.workspace_revision)},
        .database = ctx.database,
        .settings = ai_settings,
        .direct_model = {ai_settings.custom_llm_endpoint.value_or(""), ai_settings.custom_llm_model.value_or("")},
        .tool_names = allowed_names,
        .host = ctx.host,
        .health_probe = health_probe,
        // The probe's answer is taken below, once the rest of the turn is
        // built; the checks of a remote launch and of a host-governed turn
        // need it at once.
        .probe_answer_taken_later = probe_pending,
        .route_override = std::nullopt,
        .freeze_skill_set = ctx.freeze_skill_set,
        // Each turn is one agent task of the task center.
        .task_id = core::new_uuid_v4()};
}

// 14. to 17.: the vision surface, the tools bound to the prepared run, the
// quick task's skill and the prompt with the user turn text.
std::expected<RunSurface, std::string> build_run_surface(
    const AssemblyContext& ctx, const wm::WorkbenchTurnRequest& turn, const ls::PreparedLiveSession& session,
    const ToolSurfaceTurn& tool_turn, ToolSurfaceEnv& env, const VisionTurn& vision_turn,
    const VisionTarget& vision_target, const credentials::CredentialMetadataReader& read_credential,
    const std::shared_ptr<const db::V5Database>& database, const core::Clock& clock, const DeskTurn* desk,
    const RunSkillSet& skills, const MemoryInjectionTurn& memory_turn, WorkbenchTaskType task_type,
    const std::vector<std::string>& held_tools, std::optional<promptvault::WorkbenchScenario> scenario,
    bool skill_assistant, bool remote_navigation, bool execution_page, PromptLayerInputs& in) {
    // 14. Vision: route, candidates and the tool.
    in.vision_notes.reset();
    in.desk_note.reset();
    in.quick_action_skill_text.reset();
    in.style_section.reset();
    in.memory_section.reset();
    const bool vision_offered = vision_surface(tool_turn.execution_report_run, skill_assistant, session);
    VisionEnv vision_env{database, read_credential, ctx.vision, &clock};
    auto vision = prepare_run_vision(vision_turn, vision_target,
                                     {vision_offered, session.text_only, session.run_binding.run_id}, vision_env);
    if (!vision) return refuse(vision.error());
    RunSurface out;
    out.accepts_images = vision->accepts_images;

    // 15. Tool binding, on the prepared run.
    RunToolBinding binding;
    binding.run_id = session.run_binding.run_id;
    binding.session_id = session.run_binding.session_id;
    // A governed action that adds tools may start from a desk's pages; its
    // tools work in the run's case scope with the action the message bound.
    const bool action_adds_tools = !tool_turn.action_tools.empty();
    if (!skill_assistant && (!execution_page || action_adds_tools)) {
        binding.scope = build_host_tool_scope(
            session, turn.request_id, turn.data_space_id, turn.principal_id, turn.case_id, ctx.paths,
            ctx.application ? ctx.application->shared<yuandian::YuandianPendingApprovals>() : nullptr);
        if (action_adds_tools) binding.scope->governed_action = turn.governed_action;
    }
    binding.vision_surface = vision_offered;
    binding.vision_tool = std::move(vision->tool);
    binding.vision_route_available = vision->route_available;
    if (desk)
        if (auto surface = desk->tool_surface(DeskRunIds{binding.run_id, binding.session_id}))
            env.ports.execution_surface = std::move(surface);
    auto bound = bind_run_tools(tool_turn, env, std::move(binding));
    if (!bound) return refuse(bound.error());
    apply_task_tool_filters(*bound, task_type, held_tools);

    // 16. Quick task skill.
    if (in.quick_action)
        if (const auto skill = wm::quick_action_skill(*in.quick_action)) {
            auto text = read_case_skill_for_run(skills.legal, *skill);
            if (!text) return refuse(kQuickTaskSkillUnreadable);
            in.quick_action_skill_text = std::move(*text);
        }

    // 17. Prompt and user turn text.
    const OutputTokenBudget budget = output_token_budget(session.context_window, session.max_output_tokens);
    in.model_capability.native_image_input = native_image_input(session.text_only);
    in.model_capability.vision_tools_discoverable = bound->vision_discoverable;
    in.model_capability.vision_route_available = bound->vision_route_available;
    in.model_capability.context_window = session.context_window;
    in.model_capability.input_budget = budget.input_tokens;
    if (vision->candidate_note || vision->notice_note)
        in.vision_notes = vision->candidate_note.value_or("") + vision->notice_note.value_or("");
    if (desk) in.desk_note = desk->prompt_note();
    if (!remote_navigation && !skill_assistant) in.style_section = learned_style_layer(ctx.database, turn.data_space_id);
    if (!remote_navigation) out.memory = assistant_memory_layer(ctx.memory.get(), memory_turn);
    if (out.memory) in.memory_section = out.memory->block;
    if (auto admitted = check_task_in_scenario(task_type, scenario); !admitted) return refuse(admitted.error());
    if (desk)
        if (auto checked = desk->check_references(turn.references); !checked) return refuse(checked.error());
    auto prompt = build_turn_prompt(in);
    if (!prompt) return refuse(prompt.error());
    out.bound = std::move(*bound);
    out.prompt = std::move(*prompt);
    return out;
}

// 19. The run request: the direct chat with the user's own model, or the
// runtime's run equipped with the bound tools, the frozen skills and the
// texts the reply's quotes are graded against.
std::expected<ls::LiveRunRequest, std::string> run_request_of(
    const AssemblyContext& ctx, const wm::WorkbenchTurnRequest& turn, const AssemblyOptions& options,
    const ls::PreparedLiveSession& session, RunSurface& surface, const DeskTurn* desk, const RunSkillSet& skills,
    const std::vector<CitationScopeEntry>& citation_scope,
    const std::shared_ptr<agent_run::PrestartedRuntime>& runtime_ahead,
    const std::shared_ptr<ls::RuntimeHealthProbe>& pending_probe, const std::shared_ptr<const db::V5Database>& database,
    const settings::Settings& ai_settings, WorkbenchTaskType task_type, HistoryPageFamily family,
    const std::optional<wm::CaseDetailPageContext>& execution_page) {
    ls::LiveRunRequest live;
    ls::apply_prepared_session(live, session);
    live.remote_run = turn.remote_run;
    if (pending_probe) live.pending_health_probe = pending_probe;
    if (const auto* native = std::get_if<case_domain::NativeRuntime>(&session.envelope.runtime.value)) {
        // The direct route is one chat with the user's own model, as the
        // settings the turn was prepared with describe it.
        agent_runtime::DirectTurnContext direct;
        direct.settings = ai_settings;
        direct.broker = ctx.broker;
        direct.custom_model_id = native->model_id;
        direct.custom_endpoint = ai_settings.custom_llm_endpoint.value_or("");
        live.direct = std::move(direct);
        const auto limits = ls::direct_chat_limits(ai_settings, native->model_id);
        live.direct_max_tokens = limits.max_tokens;
        live.direct_temperature_milli = limits.temperature_milli;
        live.run.system_prompt = surface.prompt.system_prompt;
    } else {
        if (!ctx.build_run) return refuse("当前 AI 凭据暂时读不出来，请到「设置 → AI」重新验证后再继续");
        auto run = ctx.build_run(session);
        if (!run) return refuse(run.error());
        if (runtime_ahead && run->starter)
            run->starter = agent_run::PrestartedRuntime::starter_for_run(runtime_ahead, std::move(run->starter));
        run->system_prompt = surface.prompt.system_prompt;
        if (desk)
            if (auto required = desk->required_final_tool()) run->required_final_tool = std::move(*required);
        // The start frame carries the set preparation froze; an empty
        // sealed set is an empty list, never the runtime's own skills.
        run->skills = skills.frozen;
        run->accepts_images = surface.accepts_images;
        surface.bound.host->context.managed_state = ctx.application;
        agent_host::equip_run_host(*run, std::move(surface.bound.host), std::move(surface.bound.definitions), database, ai_settings);
        // The reply's document quotes are graded against the texts the turn
        // may verify citations in: a material's source-view file, an
        // attachment's derived text.
        const bool attachments = turn.scope_kind == "standalone";
        for (const auto& entry : citation_scope)
            run->reply_quotes.documents.push_back(
                {entry.cited_id, attachments ? workspace_attachments::derived_text_file(ctx.paths, entry.text_ref).string()
                                             : entry.text_ref});
        live.run = std::move(*run);
    }
    // A direct chat is held to the task's gates as a runtime run is.
    live.run.acceptance = attach_task_acceptance_gates(
        task_type, std::move(live.run.acceptance), [] { return cross_examination_acceptance_gate(); },
        [](auto first, auto second) { return chain_acceptance_gates(std::move(first), std::move(second)); });
    live.legal_skills = skills.legal;
    if (options.skill_id) live.required_legal_skill = options.skill_id;
    else if (turn.governed_action)
        live.required_legal_skill = ctx.desks.governed_action_skill(*turn.governed_action);
    live.task_kind = static_cast<std::uint8_t>(surface.prompt.task_type);
    live.user_message = surface.prompt.user_turn_text;
    live.task_title = workbench_turn_task_title(turn.content);
    live.page_label = ls::RunPageLabel{std::string(page_family_label(family)),
                                       execution_page ? wm::execution_page_key(*execution_page).transform(
                                                                          [](std::string_view k) { return std::string(k); })
                                                                    : std::nullopt,
                                       turn.editing_target_id};
    return live;
}

// 20. Dispatch. The memories the prompt carries are recorded only once the
// model request has succeeded.
std::expected<RunContractReceipt, std::string> dispatch_turn_run(
    const AssemblyContext& ctx, const wm::WorkbenchTurnRequest& turn, const AssemblyOptions& options,
    const ls::PreparedLiveSession& session, ls::LiveRunRequest live, const std::optional<MemoryInjection>& memory,
    const MemoryInjectionTurn& memory_turn, const std::shared_ptr<agent_run::PrestartedRuntime>& runtime_ahead,
    bool skill_assistant, bool remote_navigation, const settings::Settings& ai_settings) {
    if (!ctx.hub) return refuse_with("AI 运行失败：", "session runtime is unavailable");
    MemoryInjectionSignal memory_done;
    if (memory && ctx.memory)
        memory_done = ctx.memory->spawn_injection_writeback(memory_turn, *memory, session.run_binding.run_id);
    const auto succeeded = [](const ls::HostSessionCompletion& done) {
        return done && done->state == workbench_events::WorkbenchRunState::succeeded;
    };
    RunContractReceipt receipt;
    receipt.run = {session.run_binding.run_id, session.run_binding.session_id};
    if (options.wait_for_completion) {
        auto done = ls::dispatch_host_session_request(*ctx.hub, session.envelope, std::move(live));
        if (!done) return refuse_with("AI 运行失败：", done.error().text());
        if (memory_done && succeeded(done)) memory_done();
        receipt.run = {done->run_id, done->session_id};
        receipt.completion = std::move(*done);
    } else {
        // A lawyer's turn is followed through its events, not waited for.
        ls::CompletionObserver observe;
        if (memory_done)
            observe = [memory_done, succeeded](const ls::HostSessionCompletion& done) {
                if (succeeded(done)) memory_done();
            };
        auto started = ls::start_host_session_request(*ctx.hub, session.envelope, std::move(live), std::move(observe));
        if (!started) {
            // A run refused before it started (its runtime failed the probe)
            // never takes the process started for it.
            if (runtime_ahead) runtime_ahead->discard();
            return refuse_with("AI 运行失败：", started.error().text());
        }
        receipt.run = std::move(*started);
    }
    if (turn.inline_quote) echo_quote(ctx.database, turn, receipt.run);
    if (ctx.capture_memory && plain_conversational_turn(turn, skill_assistant, remote_navigation))
        ctx.capture_memory({turn.data_space_id, turn.workspace_id, turn.conversation_id, turn.content,
                            receipt.run.run_id, receipt.run.session_id, turn.request_id, turn.case_id, ai_settings});
    return receipt;
}

}  // namespace


std::shared_ptr<wm::TurnHeadStart> start_turn_head_start(const AssemblyContext& context) {
    if (!context.host) return nullptr;
    return std::make_shared<TurnStartedAhead>(context);
}

std::string workbench_turn_task_title(std::string_view content) {
    const auto title = wm::derive_conversation_title(content);
    return title ? "工作台对话：" + *title : std::string("工作台对话");
}

std::expected<RunContractReceipt, std::string> assemble_workbench_run_contract(const AssemblyContext& ctx,
                                                                               const wm::WorkbenchTurnRequest& turn,
                                                                               const AssemblyOptions& options) {
    const bool skill_assistant = turn.workspace_purpose == kSkillAssistantPurpose;
    const auto database = std::make_shared<const db::V5Database>(ctx.database);
    const core::Clock& clock = core::system_clock_instance();

    // 1. Entry checks.
    if (auto entered = check_turn_entry(turn, options, skill_assistant); !entered) return Refusal(entered.error());
    const bool remote_navigation = options.remote_navigation && !options.skill_id;

    // 2. Settings.
    auto loaded = ctx.settings_document ? ctx.settings_document() : load_settings_document(ctx.paths);
    if (!loaded) return refuse_with("读取 0.5 设置失败：", loaded.error());
    const auto v5 = std::make_shared<const settings::V5Settings>(std::move(*loaded));
    const settings::Settings ai_settings = build_ai_run_settings(*v5);

    // 3. Scenario contract.
    const auto contract = contract_of(turn.scenario);
    if (turn.scope_kind == "case" && !contract) return refuse("案件工作台缺少有效场景合同，已拒绝启动 AI");
    const auto scenario = contract ? std::optional<promptvault::WorkbenchScenario>(contract->scenario) : std::nullopt;

    // 4. Provider readiness.
    auto verified = wm::require_verified_turn_provider(ctx.database, ctx.broker.get(), turn.data_space_id, ai_settings);
    if (!verified) return refuse(verified.error());
    const wm::VerifiedAiProvider provider = std::move(*verified);
    // The preparation's runtime health probe starts a runtime process of
    // its own; it runs while the rest of the turn is built. So does the
    // run's own process, which waits for its start frame: the run takes it
    // over only once the probe has passed, and a process no run takes is
    // killed unused. A message's dispatcher started both as it arrived.
    TurnRuntimeAhead ahead = turn_runtime_ahead(ctx, turn, ai_settings);
    const std::shared_ptr<ls::RuntimeHealthProbe>& health_probe = ahead.health_probe;
    const std::shared_ptr<agent_run::PrestartedRuntime>& runtime_ahead = ahead.runtime;

    // 5. Connector credentials: they only withhold tools.
    const auto read_credential = broker_credential_reader(ctx.broker);
    ToolSurfaceEnv env = tool_surface_env(database, ctx.paths, v5, ai_settings, ctx.broker, ctx.road, &clock);
    env.ports.hearing_tools = [&ctx, &turn, database] {
        return ctx.desks.conversation_tools(*database, turn.data_space_id, turn.conversation_id);
    };
    if (options.remote_navigation)
        env.ports.remote_navigation_tools = [&options]() -> std::optional<host_tools::ToolSet> {
            return feishu_mobile_tool_set(options.remote_navigation->mobile_tools);
        };
    env.ports.vision_tool = ctx.vision != nullptr;

    // 6. Base tool surface, by workspace kind.
    if (turn.scope_kind != "case" && turn.scope_kind != "standalone")
        return refuse(unsupported_workspace_kind_error(turn.scope_kind));
    const auto execution_page = turn.page_context && wm::is_execution_page(*turn.page_context)
                                    ? turn.page_context
                                    : std::nullopt;
    const ToolSurfaceTurn tool_turn =
        tool_surface_turn_of(turn, options, ctx.desks, skill_assistant, execution_page.has_value(), contract);

    // 7. The desk whose pages the turn is on, with its gates.
    std::optional<promptvault::WorkbenchScenario> scenario_of_turn;
    if (contract) scenario_of_turn = contract->scenario;
    auto taken = ctx.desks.take_turn({database, &turn, options.board_refill_source, scenario_of_turn});
    if (!taken) return refuse(taken.error());
    const std::unique_ptr<DeskTurn> desk = std::move(*taken);
    // The desk's tools replace or trim the prepared ones; they are built
    // again on the prepared run, whose binding they carry.
    if (desk)
        if (auto surface = desk->tool_surface(std::nullopt)) env.ports.execution_surface = std::move(surface);

    // 8. Vision target.
    const VisionTurn vision_turn = vision_turn_of(turn, skill_assistant, tool_turn.execution_report_run);
    const VisionTarget vision_target = resolve_vision_target(vision_turn, ctx.database);

    // 9. Session history with its caps. The bridge replays the session's
    // messages to the run; here the history only decides whether the case
    // overview was already shown in this session.
    auto history = load_turn_session_history(ctx.database, turn.session_id);
    if (!history) return Refusal(std::move(history.error()));
    const HistoryPageFamily family = history_page_family(turn.execution_report_kind.has_value(), turn.page_context);
    const std::optional<std::string> history_label = turn_history_label(turn);

    // 10. Case-bound context.
    PromptLayerInputs in = prompt_inputs_of(ctx, turn, ai_settings, contract, remote_navigation, skill_assistant,
                                            vision_turn.general_chat, core::to_local(clock.now()));
    const WorkbenchTaskType task_type = turn_task_type(in);

    auto held = fill_workspace_context(ctx, turn, desk.get(), scenario, *history, history_label, family, skill_assistant,
                                       remote_navigation, task_type, in);
    if (!held) return Refusal(std::move(held.error()));
    const std::vector<std::string> held_tools = std::move(*held);

    // 11. and 12.: the hearing assistant tools join the preview, whose sorted
    // names the session may use.
    auto preview = preview_run_tools(tool_turn, env);
    if (!preview) return refuse(preview.error());

    // The citation verification scope reads only the workspace and its
    // materials, none of what the preparation writes: it is read on the pool
    // while the preparation runs, and answered at its own step (18).
    CitationScopeRead citation_read(database, ctx.paths, turn.data_space_id, turn.workspace_id);

    // 13. Live session.
    const bool probe_pending = health_probe != nullptr && !options.remote_launch && !options.wait_for_completion;
    if (!ctx.host) return refuse("Host AppHandle 不可用");
    auto prepared = ls::prepare_live_session(
        live_preparation_of(ctx, turn, ai_settings, preview->allowed_names, health_probe, probe_pending));
    if (!prepared) {
        // The binding no longer holds when the workspace or the session
        // moved on since the turn was admitted.
        if (prepared.error().kind == ls::LiveSessionError::Kind::InvalidInput &&
            revisions_moved(current_revisions(ctx.database, turn), turn))
            return refuse(kRevisionMoved);
        return refuse_with("准备 AI 运行失败：", prepared.error().text());
    }
    if (!probe_pending) ahead.settle(*prepared);
    // A refused turn ends the process started for it as it drops it.
    if (auto checked = check_prepared_session(*prepared, provider, turn, options); !checked)
        return refuse(checked.error());
    ls::PreparedLiveSession& session = *prepared;

    // The skills frozen for the run.
    auto frozen = resolve_run_skill_set(ctx.database, ctx.paths, session.data_space_id,
                                        session.envelope.skill_set_snapshot_id);
    if (!frozen) return refuse_with("准备 AI 运行失败：", frozen.error());
    RunSkillSet skills = std::move(*frozen);

    MemoryInjectionTurn memory_turn{turn.data_space_id, turn.case_id,
                                    memory_query_terms(turn.scenario, in.quick_action,
                                                       in.editing_document ? std::optional(in.editing_document->title)
                                                                           : std::nullopt),
                                    memory_injection_source(turn.request_id)};
    // Steps 14 to 17 depend on the runtime's health only through the
    // vision surface. While its probe runs they are built as for a healthy
    // runtime: a run whose runtime then fails the probe never starts.
    auto surface = build_run_surface(ctx, turn, session, tool_turn, env, vision_turn, vision_target, read_credential,
                                     database, clock, desk.get(), skills, memory_turn, task_type, held_tools,
                                     scenario, skill_assistant, remote_navigation, execution_page.has_value(), in);
    // A pending probe is answered where the run's route is admitted, once
    // the run is durably open: the run is built for a healthy runtime, and
    // one whose runtime failed the probe never starts.
    if (probe_pending) ahead.settle(*prepared);
    if (!surface) return Refusal(std::move(surface.error()));
    const std::optional<MemoryInjection>& memory = surface->memory;

    // 18. Citation verification scope (read above).
    const CitationScope citation_scope = citation_read.take();
    if (!citation_scope) return refuse(citation_scope.error());

    // 19. Run request.
    auto live = run_request_of(ctx, turn, options, session, *surface, desk.get(), skills, *citation_scope, runtime_ahead,
                               probe_pending ? health_probe : nullptr, database, ai_settings, task_type, family,
                               execution_page);
    if (!live) return Refusal(std::move(live.error()));

    // 20. Dispatch.
    return dispatch_turn_run(ctx, turn, options, session, std::move(*live), memory, memory_turn, runtime_ahead,
                             skill_assistant, remote_navigation, ai_settings);
}

}  // namespace qm::run_contract
