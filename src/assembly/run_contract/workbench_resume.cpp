// The resume of a paused workbench run, in this order: the paused run's
// identity, its conversation binding, the retired diligence assistant, the
// settings, the runtime, the provider, the names of its workspace's tools
// (and a hearing's), then the next epoch prepared by the live session and
// the run's parts rebuilt on it: the tools bound to the new run's scope, the
// visual tool frozen again, the web tools bound to the new run, the system
// prompt with the checkpoint and the case as it stands now, and the
// continuation from the checkpoint's objective.
#include "assembly/run_contract/workbench_resume.h"

#include <algorithm>
#include <set>

#include "agent/agent_host/agent_host.h"
#include "agent/agent_store/resume.h"
#include "agent/agent_tools/catalog.h"
#include "tools/case_doc_tools/case_doc_tools.h"
#include "assembly/tool_sets/run_tool_sets.h"
#include "agent/web_research/web_service.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "runs/live_session/resume.h"
#include "case/materials/visual_inspection_tool.h"
#include "models/promptvault/scenario_contract.h"
#include "assembly/run_contract/assembly_slots.h"
#include "assembly/run_contract/case_block.h"
#include "assembly/run_contract/support_ops_context.h"
#include "assembly/run_contract/connector_credentials.h"
#include "assembly/run_contract/memory_style.h"
#include "assembly/run_contract/prompt_layers.h"
#include "assembly/run_contract/run_settings.h"
#include "assembly/run_contract/tool_surface.h"
#include "assembly/run_contract/vision.h"
#include "assembly/run_contract/workspace_loads.h"
#include "assembly/run_contract/workbench_tool_lists.h"
#include "foundation/settings/v5_settings.h"
#include "runs/workbench_messages/provider_gate.h"
#include "law/yuandian/yuandian.h"

namespace qm::run_contract {

namespace {

namespace ls = live_session;
using host_tools::ToolSet;
using run_control::NotRebuildable;

constexpr std::string_view kScopeChanged = "当前工作区已经变化或不唯一，请回到原来的页面再继续";
constexpr std::string_view kScopeUnsupported = "resume workspace scope 不受支持";
constexpr std::string_view kScopeUnsupportedCode = "scope_unsupported";
constexpr std::string_view kVisionPlaceholderOnResume = "视觉来源将在恢复运行时由 Host 重新冻结";

constexpr const char* kConversationBindingSql =
    "SELECT EXISTS (SELECT 1 FROM workbench_workspaces w "
    "JOIN workbench_conversations c ON c.workspace_id = w.id AND c.data_space_id = w.data_space_id "
    "JOIN workbench_conversation_sessions b ON b.conversation_id = c.id AND b.session_id = ?1 "
    "JOIN agent_sessions s ON s.id = b.session_id AND s.data_space_id = w.data_space_id "
    "WHERE w.id = ?2 AND w.data_space_id = ?3 AND w.archived_at IS NULL AND w.workspace_purpose = 'user' "
    "AND c.id = ?4 AND c.archived_at IS NULL AND c.purpose = 'user')";

constexpr const char* kLegacyDiligenceSql =
    "SELECT EXISTS (SELECT 1 FROM workbench_workspaces w "
    "JOIN case_files c ON c.id = w.case_id AND c.data_space_id = w.data_space_id "
    "WHERE w.id = ?1 AND w.data_space_id = ?2 AND c.matter_kind = 'diligence' AND c.scenario = 'diligence')";

constexpr const char* kCaseVisualCandidatesSql =
    "SELECT l.id FROM document_links l "
    "JOIN source_views v ON v.document_link_id = l.id AND v.data_space_id = l.data_space_id AND v.state = 'active' "
    "JOIN source_view_pages p ON p.source_view_id = v.id AND p.data_space_id = v.data_space_id "
    "WHERE l.data_space_id = ?1 AND l.case_file_id = ?2 AND l.unlinked_at IS NULL "
    "GROUP BY l.id ORDER BY l.linked_at DESC, l.id LIMIT 8";

constexpr const char* kStandaloneVisualCandidatesSql =
    "SELECT id FROM workspace_attachments WHERE data_space_id = ?1 AND workspace_id = ?2 AND removed_at IS NULL "
    "AND access_state = 'accessible' AND (lower(filename) LIKE '%.png' OR lower(filename) LIKE '%.jpg' "
    "OR lower(filename) LIKE '%.jpeg' OR lower(filename) LIKE '%.webp' OR lower(filename) LIKE '%.heic' "
    "OR lower(filename) LIKE '%.heif') ORDER BY created_at DESC, id LIMIT 8";

// A plain standalone user workspace: the one kind whose resumed run may ask
// the lawyer to confirm legal-data credits.
constexpr const char* kPlainStandaloneWorkspaceSql =
    "SELECT EXISTS (SELECT 1 FROM workbench_workspaces w WHERE w.id = ?1 AND w.data_space_id = ?2 "
    "AND w.scope_kind = 'standalone' AND w.workspace_purpose = 'user' AND w.case_id IS NULL "
    "AND w.case_series_id IS NULL AND w.archived_at IS NULL "
    "AND NOT EXISTS (SELECT 1 FROM contract_task_workspaces t WHERE t.workspace_id = w.id) "
    "AND NOT EXISTS (SELECT 1 FROM workbench_workspace_kinds k WHERE k.workspace_id = w.id "
    "AND k.data_space_id = w.data_space_id))";

// A text the lawyer may be shown as it stands: not blank, at most 200
// characters, no path separators or control characters.
bool is_presentable_failure_text(std::string_view text) {
    const std::string_view trimmed = core::trim_unicode_whitespace(text);
    if (trimmed.empty() || core::count_scalars(trimmed) > 200) return false;
    return std::none_of(trimmed.begin(), trimmed.end(), [](char c) {
        return c == '/' || c == '\\' || (static_cast<unsigned char>(c) < 0x20) || c == 0x7f;
    });
}

// A failure that carries no code of its own.
base::CodedError uncoded(std::string_view failure) { return base::new_coded_error("resume_failed", failure); }
NotRebuildable failed(const base::CodedError& failure) { return NotRebuildable{resume_failure_text(failure)}; }
NotRebuildable failed(std::string_view failure) { return failed(uncoded(failure)); }
NotRebuildable failed_without_text() { return NotRebuildable{}; }

void remove_names(ToolSet& tools, const std::vector<std::string>& names) {
    std::erase_if(tools, [&](const std::unique_ptr<host_tools::HostTool>& t) {
        return std::find(names.begin(), names.end(), t->name()) != names.end();
    });
}

template <class... Args>
db::DbResult<bool> exists(const db::V5Database& database, const char* sql, const Args&... args) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(conn.error());
    auto st = conn->get().prepare(sql);
    if (!st) return std::unexpected(st.error());
    if (auto bound = st->bind_all(args...); !bound) return std::unexpected(bound.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    return *row && st->column_int64(0) == 1;
}

template <class... Args>
db::DbResult<std::vector<std::string>> ids(const db::V5Database& database, const char* sql, const Args&... args) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(conn.error());
    auto st = conn->get().prepare(sql);
    if (!st) return std::unexpected(st.error());
    if (auto bound = st->bind_all(args...); !bound) return std::unexpected(bound.error());
    std::vector<std::string> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        out.push_back(st->column_text(0));
    }
    return out;
}

std::expected<settings::V5Settings, std::string> settings_document(const AssemblyContext& ctx) {
    if (ctx.settings_document) return ctx.settings_document();
    auto loaded = settings::load_v5_settings(ctx.paths, ctx.paths.variant);
    if (!loaded) return std::unexpected(loaded.error().text());
    return std::move(*loaded);
}

// What the steps before the preparation leave for the steps after it.
struct ResumePlan {
    std::shared_ptr<const settings::V5Settings> v5;
    settings::Settings ai_settings;
    ConnectorCredentials connectors;
    std::optional<promptvault::ScenarioContract> contract;
    std::optional<std::string> case_id;
    WorkbenchConnectorEnv connector_env;
    ToolSet tools;
    // The hearing assistant's tool of a conversation bound to a hearing.
    ToolSet hearing;
};

// The tools of the paused run's workspace: without scope for the names the
// session records, then with the new run's scope for the run itself.
std::expected<ToolSet, base::CodedError> workspace_resume_tools(const AssemblyContext& ctx,
                                                           const run_control::ResumeControlBasis& request,
                                                           const ResumePlan& plan,
                                                           const std::optional<HostToolScope>& scope) {
    const auto database = std::make_shared<const db::V5Database>(ctx.database);
    if (plan.case_id) {
        CaseWorkbenchToolInput in;
        in.scope = scope;
        in.database = database;
        in.paths = ctx.paths;
        in.data_space_id = request.data_space_id;
        in.case_file_id = *plan.case_id;
        in.connectors = plan.connector_env;
        return build_case_workbench_tools_coded(in);
    }
    StandaloneWorkbenchToolInput in;
    in.scope = scope;
    in.database = database;
    in.paths = ctx.paths;
    in.data_space_id = request.data_space_id;
    in.workspace_id = request.workspace_id;
    in.connectors = plan.connector_env;
    return build_standalone_workbench_tools_coded(in);
}

// The new run's tool scope; a plain standalone user workspace also gets the
// legal-data credit confirmations of the program.
std::expected<HostToolScope, std::string> resume_tool_scope(const AssemblyContext& ctx,
                                                            const run_control::ResumeControlBasis& request,
                                                            const ResumePlan& plan,
                                                            const ls::PreparedLiveSession& prepared) {
    std::shared_ptr<yuandian::YuandianPendingApprovals> approvals;
    if (!plan.case_id && ctx.application)
        if (auto store = ctx.application->shared<yuandian::YuandianPendingApprovals>()) {
            auto plain = exists(ctx.database, kPlainStandaloneWorkspaceSql, request.workspace_id, request.data_space_id);
            if (!plain) return std::unexpected("读取工作区性质失败:" + plain.error().text());
            if (*plain) approvals = std::move(store);
        }
    return build_host_tool_scope(prepared, {}, request.data_space_id, prepared.principal_id, plan.case_id, ctx.paths,
                                 std::move(approvals));
}

std::string native_image_input(ls::TextOnly text_only) {
    switch (text_only) {
        case ls::TextOnly::No: return "Supported";
        case ls::TextOnly::Yes: return "Unsupported";
        case ls::TextOnly::Undetermined: break;
    }
    return "Unknown";
}

std::expected<ls::ResumedRunParts, std::optional<std::string>> compose_resumed_run(
    const AssemblyContext& ctx, const run_control::ResumeControlBasis& request, ResumePlan& plan,
    const ls::PreparedLiveSession& prepared, const agent_store::WorkbenchResumeSource& source) {
    const core::Clock& clock = core::system_clock_instance();
    // The workspace's tools again, bound to the new run: the case tools that
    // write for the run and the connector tools that keep its ledger.
    auto scope = resume_tool_scope(ctx, request, plan, prepared);
    if (!scope) return std::unexpected(resume_failure_text(uncoded(scope.error())));
    auto scoped = workspace_resume_tools(ctx, request, plan, *scope);
    if (!scoped) return std::unexpected(resume_failure_text(scoped.error()));
    ToolSet tools = std::move(*scoped);
    remove_names(tools, plan.connectors.research.withheld);
    if (!plan.connectors.cloud_browser) remove_names(tools, {"cloud_browser_quick_action", "cloud_browser_session"});
    // A resumed run continues no governed action.
    remove_names(tools, ctx.desks.governed_tools());
    if (ctx.vision && !host_tools::find_tool_by_name(tools, materials::kVisualInspectionToolName))
        tools.push_back(agent_tools::unavailable_visual_material_tool("visual_source_unavailable",
                                                                      std::string(kVisionPlaceholderOnResume)));

    // The visual tool, frozen again for the new run.
    std::vector<std::string> vision_labels;
    bool vision_route = false, accepts_images = false;
    if (ctx.vision && vision_surface(false, false, prepared)) {
        auto candidates = plan.case_id
                              ? ids(ctx.database, kCaseVisualCandidatesSql, request.data_space_id, *plan.case_id)
                              : ids(ctx.database, kStandaloneVisualCandidatesSql, request.data_space_id,
                                    request.workspace_id);
        if (!candidates) return std::unexpected(std::nullopt);
        VisionTurn turn;
        turn.scope_kind = request.scope_kind;
        turn.data_space_id = request.data_space_id;
        turn.workspace_id = request.workspace_id;
        turn.case_id = plan.case_id;
        VisionTarget target;
        if (!candidates->empty()) {
            target.kind = plan.case_id ? VisionTarget::Kind::case_materials : VisionTarget::Kind::attachments;
            target.ids = std::move(*candidates);
        }
        VisionEnv env{std::make_shared<const db::V5Database>(ctx.database), broker_credential_reader(ctx.broker),
                      ctx.vision, &clock};
        auto vision = prepare_run_vision(turn, target, {true, prepared.text_only, prepared.run_binding.run_id}, env);
        if (!vision) return std::unexpected(resume_failure_text(uncoded(vision.error())));
        if (vision->tool) web_research::override_host_tool(tools, std::move(vision->tool));
        vision_route = vision->route_available;
        accepts_images = vision->accepts_images;
        vision_labels = std::move(vision->candidate_labels);
    } else {
        remove_names(tools, {std::string(materials::kVisualInspectionToolName)});
    }
    if (plan.contract && plan.contract->tools_exclusive) {
        const auto& allowed = plan.contract->tool_names;
        std::erase_if(tools, [&](const std::unique_ptr<host_tools::HostTool>& t) {
            return std::find(allowed.begin(), allowed.end(), t->name()) == allowed.end();
        });
    }

    // The web tools, bound to the new run.
    if (host_tools::find_tool_by_name(tools, "web_search") || host_tools::find_tool_by_name(tools, "web_fetch")) {
        auto web = web_research::bind_web_research_for_run(prepared.run_binding.run_id, plan.v5.get(), ctx.broker, clock);
        if (!web) return std::unexpected(std::nullopt);
        web_research::install_web_research_tools(tools, std::move(*web));
    }
    // The hearing's reading tool comes last, under the same allow-list.
    for (auto& t : plan.hearing) {
        if (plan.contract && plan.contract->tools_exclusive &&
            std::find(plan.contract->tool_names.begin(), plan.contract->tool_names.end(), t->name()) ==
                plan.contract->tool_names.end())
            continue;
        agent_tools::install_replacing(tools, std::move(t));
    }
    plan.hearing.clear();

    // The system prompt: the base, the checkpoint, the visual notes and the
    // learned style.
    const core::CivilDateTime now = core::to_local(clock.now());
    std::optional<std::string> user;
    if (plan.ai_settings.user_display_name && !core::is_blank(*plan.ai_settings.user_display_name))
        user = std::string(core::trim_unicode_whitespace(*plan.ai_settings.user_display_name));
    std::string base = plan.contract ? build_scenario_constitution_block(now, user, *plan.contract)
                                     : build_host_constitution_block(now, user);
    std::string prompt = resume_checkpoint_prompt(std::move(base), source.checkpoint.checkpoint);
    // The workspace layer as a fresh turn of the workspace has it, built by
    // the same builder: the case as it stands now for the scenarios that
    // show it, or a standalone workspace's drafting context, then the task
    // contract of the run's task kind and the AI Soul tail.
    // The run's task kind is its scenario's default. A legal evaluation is
    // a task of diligence work only, which a resume never continues, so the
    // lawyer's words asking for one change nothing here.
    CaseContextLayerInputs layer;
    layer.task_type = default_task_type(plan.contract);
    layer.bound_to_case = plan.case_id.has_value();
    if (plan.ai_settings.ai_soul_md && !core::is_blank(*plan.ai_settings.ai_soul_md))
        layer.ai_soul = plan.ai_settings.ai_soul_md;
    const bool case_scenario = plan.contract && (plan.contract->scenario == promptvault::WorkbenchScenario::litigation ||
                                                 plan.contract->scenario == promptvault::WorkbenchScenario::criminal ||
                                                 plan.contract->scenario == promptvault::WorkbenchScenario::enforcement);
    if (case_scenario && plan.case_id) {
        auto case_context = load_run_case_context(ctx.database, request.data_space_id, *plan.case_id, request.workspace_id);
        if (!case_context) return std::unexpected(std::nullopt);
        const CaseContext shown = case_context_for_prompt(*case_context, std::nullopt);
        layer.classification = shown.classification;
        // A session with turns behind it has been shown the overview, as a
        // fresh turn of the session would count it.
        layer.overview_already_injected = !source.history.empty();
        layer.case_block = render_case_context_block(shown, std::nullopt, layer.overview_already_injected);
    }
    // A standalone workspace: its document kind and whether it is a research
    // workspace; the resume lists no attachments.
    if (!plan.case_id) {
        auto standalone = load_standalone_workspace_context(ctx.database, request.data_space_id, request.workspace_id);
        if (!standalone) return std::unexpected(std::nullopt);
        fill_standalone_layer_inputs(layer, *standalone);
        layer.attachments.reset();
    }
    prompt = build_case_context_prompt_block(std::move(prompt), layer);
    const bool vision_discoverable = host_tools::find_tool_by_name(tools, materials::kVisualInspectionToolName);
    if (vision_discoverable) {
        const OutputTokenBudget budget = output_token_budget(prepared.context_window, prepared.max_output_tokens);
        prompt += "\n\n[模型能力] 主模型原生图片输入：" + native_image_input(prepared.text_only) +
                  "；视觉工具可发现：" + std::string(vision_discoverable ? "是" : "否") +
                  "；本轮视觉工具可用：" + std::string(vision_route ? "是" : "否") +
                  "；上下文窗口：" + std::to_string(prepared.context_window) +
                  "；输入预算：" + std::to_string(budget.input_tokens) + "。";
    }
    if (vision_discoverable) {
        if (!vision_labels.empty()) {
            std::string labels;
            for (const auto& l : vision_labels) labels += (labels.empty() ? "" : "、") + l;
            prompt += "\n恢复运行重新冻结的视觉候选：" + labels +
                      "\n仅在当前任务确实需要图像事实时调用 inspect_visual_material；同一 source_ref 只能使用自己前缀下的 page_ref。";
        }
        if (vision_route && plan.case_id)
            prompt +=
                "\n需要从图像核对事实（扫描件、照片、收条、证件、没有文字层的 PDF 等）时，先用 list_case_docs 找到材料的 "
                "doc_id，再调用 inspect_visual_material：source_ref 填 doc_id，page_ref 填页码（从 1 开始）。每页只读需要的那几页，"
                "视觉会显著增加模型消耗；不得凭空声称已经看图。";
    }
    if (auto style = learned_style_layer(ctx.database, request.data_space_id)) prompt += "\n\n" + *style;
    // The memories as the run's first successful request chose them; a run
    // without that record resumes without memories rather than guessing.
    // The memories carried on are recorded for the new run once it holds
    // the resumption.
    std::function<void()> memory_writeback;
    if (ctx.memory)
        if (auto memory = ctx.memory->resumed_memory_injection(request.data_space_id, plan.case_id, request.run_id);
            memory && *memory && !(*memory)->block.empty()) {
            prompt += "\n\n" + (*memory)->block;
            memory_writeback = ctx.memory->resumed_injection_writeback(request.data_space_id, request.run_id,
                                                                       prepared.run_binding.run_id, **memory);
        }

    auto skills = resolve_run_skill_set(ctx.database, ctx.paths, prepared.data_space_id,
                                        prepared.envelope.skill_set_snapshot_id);
    if (!skills) return std::unexpected(std::nullopt);

    ls::ResumedRunParts parts;
    parts.frozen_skills = std::move(skills->frozen);
    parts.legal_skills = std::move(skills->legal);
    parts.host = std::make_shared<agent_host::RunToolHost>();
    parts.host->tools = std::move(tools);
    parts.definitions = agent_host::pi_tool_definitions(parts.host->tools);
    parts.system_prompt = std::move(prompt);
    parts.continuation = resume_continuation_text(source.checkpoint.checkpoint.objective);
    parts.accepts_images = accepts_images;
    parts.task_kind = static_cast<std::uint8_t>(layer.task_type);
    parts.on_claimed = std::move(memory_writeback);
    return parts;
}

}  // namespace

LegacyDiligenceAnswer refuse_legacy_diligence_resume(const db::V5Database& database, std::string_view data_space_id,
                                                     std::string_view workspace_id) {
    auto diligence = exists(database, kLegacyDiligenceSql, workspace_id, data_space_id);
    if (!diligence) {
        base::append_diagnostic_log_line("[workbench-resume] 核对旧尽调用户恢复场景失败：" + diligence.error().text());
        return {LegacyDiligenceCheck::check_failed, {}};
    }
    if (!*diligence) return {};
    base::append_diagnostic_log_line("[workbench-resume] 旧尽调用户恢复已拒绝：改用项目独立 Agent");
    return {LegacyDiligenceCheck::refused, std::string(kLegacyDiligenceRefusal)};
}

std::expected<std::string, std::string> require_resume_case_file_id(const std::optional<std::string>& case_file_id) {
    if (!case_file_id || core::is_blank(*case_file_id))
        return std::unexpected(std::string("resume case scope 缺少 case_file_id"));
    return *case_file_id;
}

std::optional<std::string> resume_failure_text(const base::CodedError& failure) {
    namespace wm = workbench_messages;
    // The provider gate's refusals that send the lawyer to the settings are
    // shown in their own words; a credential that cannot be read, in ours.
    static constexpr std::string_view kShownRefusals[] = {
        wm::kProviderSelectionIncompleteCode, wm::kProviderCustomModelUnselectedCode,
        wm::kProviderCustomModelChangedCode,  wm::kProviderCredentialMissingCode,
        wm::kProviderCredentialUnverifiedCode, wm::kProviderActivationMissingCode,
    };
    // A turn of the execution page is refused by the live session itself,
    // which shows its sentence by the source's flag; it never comes here.
    const bool shown_refusal =
        std::find(std::begin(kShownRefusals), std::end(kShownRefusals), failure.code) != std::end(kShownRefusals);
    if (shown_refusal && is_presentable_failure_text(failure.message))
        return failure.message;
    if (failure.code == wm::kProviderCredentialReadFailedCode)
        return std::string("当前 AI 凭据暂时读不出来，请到「设置 → AI」重新验证后再继续");
    if (failure.code == kWorkspaceScopeChangedCode) return std::string(kScopeChanged);
    if (failure.code == kScopeUnsupportedCode)
        return std::string("当前工作台不支持继续这条任务，请回到原来的案件或文书页再试");
    return std::nullopt;
}

std::string resume_continuation_text(std::string_view objective) {
    return "继续已暂停任务。目标：" + std::string(core::trim_unicode_whitespace(objective)) +
           "\n若原任务依赖某项技能，先用 read_legal_skill 读全文再继续。";
}

std::string resume_checkpoint_prompt(std::string base_prompt, const agent_store::LegalContextCheckpoint& checkpoint) {
    base_prompt += "\n\n════════════════ 恢复任务 ════════════════\n";
    base_prompt +=
        "你正在恢复一个由用户暂停的法律工作任务。只能依据下列已复验的 durable LegalContextCheckpoint 与会话投影继续；"
        "稳定引用需要通过当前 Host 工具重新读取，不得猜测旧内存状态。\n";
    base_prompt += "<CHECKPOINT>" + agent_store::legal_context_checkpoint_to_json(checkpoint) + "</CHECKPOINT>\n";
    return base_prompt;
}

run_control::RebuildAnswer resume_paused_workbench_run(const AssemblyContext& ctx,
                                                       const run_control::ResumeControlBasis& request,
                                                       const ResumeLaunch& launch) {
    // 1. The paused run's durable identity.
    agent_store::DurableResumeIdentity identity;
    identity.session_id = request.session_id;
    identity.run_id = request.run_id;
    identity.capability_snapshot_id = request.capability_snapshot_id;
    identity.runtime_provenance_id = request.runtime_provenance_id;
    identity.workspace_fingerprint = request.workspace_fingerprint;
    identity.source_fingerprint = request.source_fingerprint;
    identity.flow_identifiers = {request.data_space_id, request.workspace_id, request.conversation_id, request.task_id};
    identity.run_epoch = request.run_epoch;
    identity.session_revision = request.session_revision;
    identity.scope_revision = request.scope_revision;
    identity.flow_counter = request.workspace_revision;
    if (!agent_store::check_resume_identity(identity)) return failed("resume durable identity 不完整");

    // 2. A user conversation of the workspace still binds the session.
    auto bound = exists(ctx.database, kConversationBindingSql, request.session_id, request.workspace_id,
                        request.data_space_id, request.conversation_id);
    if (!bound) return failed_without_text();
    if (!*bound) return failed("resume requires a user conversation binding");

    // 3. The retired diligence assistant.
    if (refuse_legacy_diligence_resume(ctx.database, request.data_space_id, request.workspace_id).check !=
        LegacyDiligenceCheck::allowed)
        return failed_without_text();

    // 4. The run's settings.
    auto loaded = settings_document(ctx);
    if (!loaded) return failed_without_text();
    auto plan = std::make_shared<ResumePlan>();
    plan->v5 = std::make_shared<const settings::V5Settings>(std::move(*loaded));
    plan->ai_settings = build_ai_run_settings(*plan->v5);

    // 5. The runtime the run hub starts the run on.
    if (!ctx.host || !ctx.hub || (!launch && !ctx.build_run)) return failed_without_text();

    // The provider must still be verified.
    auto verified = workbench_messages::require_verified_turn_provider_coded(ctx.database, ctx.broker.get(),
                                                                             request.data_space_id, plan->ai_settings);
    if (!verified) return failed(verified.error());
    plan->connectors = read_connector_credentials(plan->ai_settings, broker_credential_reader(ctx.broker),
                                                  core::system_clock_instance().now());

    // 6. The tools of the workspace, built without scope.
    plan->connector_env.loaded = plan->v5;
    plan->connector_env.broker = ctx.broker;
    plan->connector_env.exa_available = plan->connectors.research.exa;
    plan->connector_env.firecrawl_available = plan->connectors.research.firecrawl;
    plan->connector_env.road = ctx.road;
    if (request.scope_kind == "case") {
        auto case_id = require_resume_case_file_id(request.case_id);
        if (!case_id) return failed(case_id.error());
        plan->case_id = std::move(*case_id);
    } else if (request.scope_kind != "standalone") {
        return failed(base::new_coded_error(kScopeUnsupportedCode, kScopeUnsupported));
    }
    auto tools = workspace_resume_tools(ctx, request, *plan, std::nullopt);
    if (!tools) return failed(tools.error());
    if (plan->case_id) {
        auto conn = ctx.database.acquire();
        if (!conn) return failed_without_text();
        auto scenario = promptvault::load_case_matter_scenario(conn->get(), request.data_space_id, *plan->case_id);
        if (!scenario) return failed(scenario.error().text());
        plan->contract = promptvault::scenario_contract_for(*scenario);
    }
    plan->tools = std::move(*tools);

    // 7. The withheld research tools and the cloud browser.
    remove_names(plan->tools, plan->connectors.research.withheld);
    if (!plan->connectors.cloud_browser)
        remove_names(plan->tools, {"cloud_browser_quick_action", "cloud_browser_session"});
    // The visual tool is frozen again once the run exists; its placeholder
    // stands in the names the session records.
    if (ctx.vision)
        web_research::override_host_tool(plan->tools, agent_tools::unavailable_visual_material_tool(
                                                         "visual_source_unavailable",
                                                         std::string(kVisionPlaceholderOnResume)));
    if (ctx.vision && !host_tools::find_tool_by_name(plan->tools, materials::kVisualInspectionToolName))
        plan->tools.push_back(agent_tools::unavailable_visual_material_tool(
            "visual_source_unavailable", std::string(kVisionPlaceholderOnResume)));
    web_research::install_web_research_tools(plan->tools, std::nullopt);
    // 8. A conversation bound to a hearing reads that hearing's record.
    auto hearing = ctx.desks.conversation_tools(ctx.database, request.data_space_id, request.conversation_id);
    if (!hearing) return failed(hearing.error());
    plan->hearing = std::move(*hearing);
    std::set<std::string> names;
    for (const auto& t : plan->hearing) names.insert(t->name());
    for (const auto& t : plan->tools) names.insert(t->name());

    // 9. and 10. The live session prepares the next epoch, proves the
    // paused source and claims the resume; the run's parts are rebuilt on it.
    ls::WorkbenchResumeContext live{ctx.database,
                                    ctx.paths.master_key_path,
                                    ctx.host,
                                    [s = plan->ai_settings] { return s; },
                                    std::vector<std::string>(names.begin(), names.end()),
                                    {},
                                    "继续",
                                    {},
                                    ctx.application};
    if (launch)
        live.build_run = [launch, s = plan->ai_settings](const ls::PreparedLiveSession& prepared) {
            return launch(prepared, s);
        };
    else
        live.build_run = ctx.build_run;
    live.compose = [&ctx, &request, plan](const ls::PreparedLiveSession& prepared,
                                          const agent_store::WorkbenchResumeSource& source) {
        return compose_resumed_run(ctx, request, *plan, prepared, source);
    };
    return ls::rebuild_workbench_resume(live, request);
}

run_control::RebuildResumeRequestFn workbench_resume_service(std::shared_ptr<const AssemblyContext> context) {
    return [context = std::move(context)](const run_control::ResumeControlBasis& basis) -> run_control::RebuildAnswer {
        if (!context) return NotRebuildable{};
        const auto broker = context->broker;
        return resume_paused_workbench_run(
            *context, basis, [broker](const ls::PreparedLiveSession& prepared, const settings::Settings& settings) {
                return ls::launch_prepared_pi_run(broker, prepared, settings);
            });
    };
}

}  // namespace qm::run_contract
