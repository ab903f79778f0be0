// The steps of a turn's run contract, in their fixed order: each refusal
// ends the assembly at once; what earlier steps wrote (the rows the live
// session bridge opens) stays.
#include "run_contract/assembly.h"

#include <algorithm>

#include "agent_host/agent_host.h"
#include "agent_protocol/requests.h"
#include "agent_runtime/direct_turn.h"
#include "base/diagnostic_log.h"
#include "core/hash.h"
#include "core/ids.h"
#include "core/time.h"
#include "core/utf8.h"
#include "live_session/run_request.h"
#include "live_session/service.h"
#include "run_contract/assembly_slots.h"
#include "run_contract/failure_text.h"
#include "settings/settings_store.h"
#include "workbench_messages/provider_gate.h"

namespace qm::run_contract {

namespace wm = workbench_messages;
namespace ls = live_session;
using Refusal = std::unexpected<std::string>;

namespace {

constexpr std::string_view kRevisionMoved = "工作台或会话已发生变化，请刷新后重试";
constexpr std::string_view kGovernedRuntimeRequired = "远程受治理案件问答仅支持已验证的 Ru Zezaduv";
constexpr std::string_view kLeadResearchTool = "run_execution_lead_research";
constexpr std::string_view kPersonLookupSkill = "enforcement-person-lookup";

Refusal refuse(std::string_view text) { return Refusal(sanitize_ai_failure_text(text)); }
Refusal refuse_with(std::string_view prefix, std::string_view detail) { return Refusal(wrap_failure(prefix, detail)); }

// The working record of one assembly, filled in step order and dropped at
// its end on every road.
struct RunContext {
    settings::Settings settings;
    settings::Settings ai_settings;
    std::optional<promptvault::ScenarioContract> contract;
    std::optional<wm::VerifiedAiProvider> provider;
    ConnectorToolFlags connectors;
    std::vector<std::string> allowed_tool_names;
    std::optional<ls::PreparedLiveSession> prepared;
    RunSkillSet skills;
    std::optional<std::string> quick_task_skill;
    std::string system_prompt;
    UserTurn user_turn;
};

std::optional<promptvault::ScenarioContract> contract_of(std::optional<int> scenario) {
    if (!scenario || *scenario < wm::kScenarioLitigation || *scenario > wm::kScenarioConsultation) return std::nullopt;
    return promptvault::scenario_contract_for(static_cast<promptvault::WorkbenchScenario>(*scenario));
}

wm::WorkbenchTaskType task_type_named(std::string_view name) {
    for (int i = 0; i < wm::kWorkbenchTaskTypeCount; ++i) {
        const auto type = static_cast<wm::WorkbenchTaskType>(i);
        if (wm::task_type_name(type) == name) return type;
    }
    return wm::WorkbenchTaskType::FreeQa;
}

// The names the session may use: those of the tool list, with the lead
// research tool for a governed action other than the person lookup; sorted,
// without duplicates.
std::vector<std::string> allowed_tool_names(const host_tools::ToolSet& tools, const wm::WorkbenchTurnRequest& turn,
                                            bool skill_assistant) {
    std::vector<std::string> names;
    for (const auto& tool : tools)
        if (tool) names.push_back(tool->name());
    if (turn.governed_action && *turn.governed_action != wm::WorkbenchGovernedAction::enforcement_person_lookup_start &&
        !skill_assistant)
        names.emplace_back(kLeadResearchTool);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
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

bool plain_conversational_turn(const wm::WorkbenchTurnRequest& turn, bool skill_assistant, bool remote_navigation) {
    return !skill_assistant && !remote_navigation && !turn.quick_action && !turn.governed_action && !turn.ask_user_reply;
}

}  // namespace

std::string workbench_turn_task_title(std::string_view content) {
    const auto title = wm::derive_conversation_title(content);
    return title ? "工作台对话：" + *title : std::string("工作台对话");
}

UserTurn choose_user_turn(const wm::WorkbenchTurnRequest& turn, const std::optional<promptvault::ScenarioContract>& contract,
                          bool skill_assistant, std::string_view governed_action_text,
                          const std::optional<std::string>& section_task_note) {
    using T = wm::WorkbenchTaskType;
    if (skill_assistant) return {turn.content, T::FreeQa};
    if (turn.quick_action)
        return {std::string(wm::quick_action_label(*turn.quick_action)),
                wm::task_type_for_quick_action(*turn.quick_action).value_or(T::FreeQa)};
    if (!turn.governed_action) {
        UserTurn out{turn.content, contract ? task_type_named(contract->default_task_type) : T::FreeQa};
        if (turn.diligence_section_task && section_task_note) out.text += "\n\n" + *section_task_note;
        return out;
    }
    return {std::string(governed_action_text), T::FreeQa};
}

std::expected<RunContractReceipt, std::string> assemble_workbench_run_contract(const AssemblyContext& ctx,
                                                                               const wm::WorkbenchTurnRequest& turn,
                                                                               const AssemblyOptions& options) {
    RunContext rc;
    const bool skill_assistant = turn.workspace_purpose == "skill_assistant";

    // 1. Entry checks.
    if (skill_assistant && !turn.references.empty()) return refuse("技能库助手不接受工作区材料引用");
    if (skill_assistant && turn.scope_kind != "standalone") return refuse("技能库助手会话身份与工作区不一致");
    if (options.remote_navigation && (turn.scope_kind != "standalone" || turn.case_id))
        return refuse("远程全案导航工具面只能用于 standalone 全案会话");
    const bool remote_navigation = options.remote_navigation && !options.skill_id;

    // 2. Settings.
    auto loaded = ctx.settings ? ctx.settings() : settings::load_settings();
    if (!loaded) return refuse_with("读取 0.5 设置失败：", loaded.error());
    rc.settings = std::move(*loaded);
    rc.ai_settings = ai_run_settings_for_turn(rc.settings);

    // 3. Scenario contract.
    rc.contract = contract_of(turn.scenario);
    if (turn.scope_kind == "case" && !rc.contract) return refuse("案件工作台缺少有效场景合同，已拒绝启动 AI");

    // 4. Provider readiness.
    auto verified = wm::require_verified_turn_provider(ctx.database, ctx.broker.get(), turn.data_space_id, rc.ai_settings);
    if (!verified) return refuse(verified.error());
    rc.provider = std::move(*verified);

    // 5. Connector credentials: they only withhold tools.
    rc.connectors = connector_tool_flags_for_turn(rc.settings);

    // 6. Base tool surface, by workspace kind.
    if (turn.scope_kind != "case" && turn.scope_kind != "standalone")
        return refuse(unsupported_workspace_kind_error(turn.scope_kind));
    const auto database = std::make_shared<const db::V5Database>(ctx.database);
    ToolSurfaceInput surface{&turn, database, ctx.paths, skill_assistant, false, &rc.connectors};
    host_tools::ToolSet preview;
    if (remote_navigation) {
        preview = feishu_mobile_tool_set(options.remote_navigation->mobile_tools);
    } else {
        auto base = base_tool_surface_for_turn(surface);
        if (!base) return refuse(base.error());
        preview = std::move(*base);
    }

    // 7. to 10.: the execution report context, the vision target, the
    // session history with its caps and the case-bound context are read by
    // their own steps; the bridge replays the session's history.

    // 11. Hearing assistant tools.
    auto hearing = hearing_assistant_tools_for_turn(turn);
    if (!hearing) return refuse_with("加载庭审助手工具失败：", hearing.error());
    for (auto& tool : *hearing) preview.push_back(std::move(tool));

    // 12. Allowed tool names.
    rc.allowed_tool_names = allowed_tool_names(preview, turn, skill_assistant);

    // 13. Live session.
    if (!ctx.host) return refuse("Host AppHandle 不可用");
    ls::LiveSessionPreparationRequest prep{
        .skill_set_snapshot_id = std::nullopt,
        .binding = {turn.workspace_id, turn.conversation_id, turn.session_id,
                    static_cast<std::uint64_t>(turn.workspace_revision)},
        .database = ctx.database,
        .settings = rc.ai_settings,
        .direct_model = {rc.ai_settings.custom_llm_endpoint.value_or(""), rc.ai_settings.custom_llm_model.value_or("")},
        .tool_names = rc.allowed_tool_names,
        .host = ctx.host,
        .route_override = std::nullopt,
        .freeze_skill_set = ctx.freeze_skill_set,
        // Each turn is one agent task of the task center.
        .task_id = core::new_uuid_v4()};
    auto prepared = ls::prepare_live_session(std::move(prep));
    if (!prepared) {
        // The binding no longer holds when the workspace or the session
        // moved on since the turn was admitted.
        if (prepared.error().kind == ls::LiveSessionError::Kind::InvalidInput &&
            revisions_moved(current_revisions(ctx.database, turn), turn))
            return refuse(kRevisionMoved);
        return refuse_with("准备 AI 运行失败：", prepared.error().text());
    }
    if (auto checked = check_prepared_session(*prepared, *rc.provider, turn, options); !checked)
        return refuse(checked.error());
    rc.prepared = std::move(*prepared);
    const ls::PreparedLiveSession& session = *rc.prepared;

    // The skills frozen for the run.
    auto frozen = resolve_run_skill_set(ctx.database, ctx.paths, session.data_space_id,
                                        session.envelope.skill_set_snapshot_id);
    if (!frozen) return refuse_with("准备 AI 运行失败：", frozen.error());
    rc.skills = std::move(*frozen);

    // 14. The vision connector state and candidates come with their step.

    // 15. Tool binding, on the prepared run.
    host_tools::ToolSet tools;
    if (remote_navigation) {
        tools = feishu_mobile_tool_set(options.remote_navigation->mobile_tools);
    } else {
        surface.binding = true;
        auto bound = base_tool_surface_for_turn(surface);
        if (!bound) return refuse(bound.error());
        tools = std::move(*bound);
    }
    auto bound_hearing = hearing_assistant_tools_for_turn(turn);
    if (!bound_hearing) return refuse_with("绑定庭审助手工具失败：", bound_hearing.error());
    for (auto& tool : *bound_hearing) tools.push_back(std::move(tool));

    // 16. Quick task skill.
    if (turn.quick_action && !skill_assistant)
        if (const auto skill = wm::quick_action_skill(*turn.quick_action)) {
            auto text = read_case_skill_for_run(rc.skills.legal, *skill);
            if (!text) return refuse("加载快捷任务 Skill 失败，请刷新 Skill 后重试");
            rc.quick_task_skill = std::move(*text);
        }

    // 17. Prompt and user turn text.
    rc.system_prompt = system_prompt_for_turn(
        {&turn, &rc.ai_settings, rc.contract, skill_assistant, rc.quick_task_skill,
         core::format_rfc3339_local(core::system_clock_instance().now())});
    std::optional<std::string> note;
    if (turn.diligence_section_task) note = diligence_section_task_note_for_turn(*turn.diligence_section_task);
    rc.user_turn = choose_user_turn(turn, rc.contract, skill_assistant,
                                    turn.governed_action ? governed_action_text_for_turn(turn) : std::string(), note);
    if (rc.user_turn.task_type == wm::WorkbenchTaskType::DiligenceLegalEvaluation &&
        turn.scenario != wm::kScenarioDiligence)
        return refuse("法律评价仅尽调场景可用");

    // 18. The citation verification scope comes with its step.

    // 19. Run request.
    ls::LiveRunRequest live;
    ls::apply_prepared_session(live, session);
    if (const auto* native = std::get_if<case_domain::NativeRuntime>(&session.envelope.runtime.value)) {
        // The direct route is one chat with the user's own model, as the
        // settings the turn was prepared with describe it.
        agent_runtime::DirectTurnContext direct;
        direct.settings = rc.ai_settings;
        direct.broker = ctx.broker;
        direct.custom_model_id = native->model_id;
        direct.custom_endpoint = rc.ai_settings.custom_llm_endpoint.value_or("");
        live.direct = std::move(direct);
        const auto limits = ls::direct_chat_limits(rc.ai_settings, native->model_id);
        live.direct_max_tokens = limits.max_tokens;
        live.direct_temperature_milli = limits.temperature_milli;
        live.run.system_prompt = rc.system_prompt;
    } else {
        if (!ctx.build_run) return refuse("当前 AI 凭据暂时读不出来，请到「设置 → AI」重新验证后再继续");
        auto run = ctx.build_run(session);
        if (!run) return refuse(run.error());
        run->system_prompt = rc.system_prompt;
        // The start frame carries the set preparation froze; an empty
        // sealed set is an empty list, never the runtime's own skills.
        run->skills = rc.skills.frozen;
        auto host = std::make_shared<agent_host::RunToolHost>();
        host->tools = std::move(tools);
        host->context.database = database;
        host->context.case_id = turn.case_id;
        host->context.workspace_id = turn.workspace_id;
        host->context.managed_state = ctx.application;
        agent_host::equip_run_host(*run, std::move(host), database, rc.ai_settings);
        live.run = std::move(*run);
    }
    live.legal_skills = rc.skills.legal;
    if (options.skill_id) live.required_legal_skill = options.skill_id;
    else if (turn.governed_action == wm::WorkbenchGovernedAction::enforcement_person_lookup_start)
        live.required_legal_skill = std::string(kPersonLookupSkill);
    live.task_kind = static_cast<std::uint8_t>(rc.user_turn.task_type);
    live.user_message = rc.user_turn.text;
    live.task_title = workbench_turn_task_title(turn.content);

    // 20. Dispatch.
    if (!ctx.hub) return refuse_with("AI 运行失败：", "session runtime is unavailable");
    RunContractReceipt receipt;
    receipt.run = {session.run_binding.run_id, session.run_binding.session_id};
    if (options.wait_for_completion) {
        auto done = ls::dispatch_host_session_request(*ctx.hub, session.envelope, std::move(live));
        if (!done) return refuse_with("AI 运行失败：", done.error().text());
        receipt.run = {done->run_id, done->session_id};
        receipt.completion = std::move(*done);
    } else {
        // A lawyer's turn is followed through its events, not waited for.
        auto started = ls::start_host_session_request(*ctx.hub, session.envelope, std::move(live));
        if (!started) return refuse_with("AI 运行失败：", started.error().text());
        receipt.run = std::move(*started);
    }
    if (turn.inline_quote) echo_quote(ctx.database, turn, receipt.run);
    if (ctx.capture_memory && plain_conversational_turn(turn, skill_assistant, remote_navigation))
        ctx.capture_memory({turn.data_space_id, turn.workspace_id, turn.conversation_id, turn.content,
                            receipt.run.run_id, receipt.run.session_id, turn.case_id, rc.ai_settings});
    return receipt;
}

}  // namespace qm::run_contract
