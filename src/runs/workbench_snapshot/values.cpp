// The snapshot values that follow the message pipeline's and the run
// bridge's rules: failed-run texts, the budget warning and the quick tasks.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "runs/live_session/failure_class.h"
#include "models/promptvault/scenario_contract.h"
#include "runs/workbench_messages/quick_actions.h"
#include "runs/workbench_snapshot/workbench_snapshot.h"

namespace qm::workbench_snapshot {

namespace {

// The fallback with no code in brackets: run_failure_text gives it for a failed run with no
// reason, for a code that has no row in the table, and when the quota check declines.
constexpr std::string_view kRetry = "本轮 AI 运行失败，请重试。";
// Shared by the codes for a failed connection and for a missing first event, so a change of
// wording reaches both.
constexpr std::string_view kConnection =
    "网络连不上服务（多为代理/VPN 或网络拦截）：请检查网络，关掉全局代理/VPN 或换个网络后再试";
constexpr std::string_view kSidecarExit = "AI 引擎中途退出，本轮没有完成：请重试";

// Both views only point at text, so rows must be built from string literals, which last as long as
// the program.
struct FailureMessage {
    std::string_view code, message;
};
// Searched from the top by exact code, so a second row with the same code would never be reached.
// The same goes for "provider_quota_exhausted" and for "provider_http_" codes from 400 to 599:
// run_failure_text answers those before it looks here.
constexpr FailureMessage kFailureMessages[] = {
    {"runtime_unavailable", "AI 运行环境没有启动起来：请完全退出软件后重新打开再试"},
    {"provider_connection_failed", kConnection},
    {"provider_first_event_timeout", kConnection},
    {"provider_certificate_failed",
     "网络证书校验失败（多为代理或安全软件拦截 HTTPS）：请关掉代理/VPN 或安全软件的 HTTPS 扫描后再试"},
    {"model_output_truncated",
     "模型把输出额度用在了思考上，正文没写出来：请把思考强度调低或换一个非推理模型后再试；原样重试大概率还是失败"},
    {"duplicate_compaction_boundary", "上下文整理撞上了同一轮的旧记录：这是软件已知缺陷，重试大概率同样失败"},
    {"run_settlement_stalled", "本轮收尾时账目没对齐，已按失败结束：回答可能已经生成，可直接重试"},
    {"host_persistence_failed",
     "本机保存这一轮记录时出错：这一轮的消息没有存下来，请把问题重新发一次（输入框里还有草稿就直接点发送）"},
    {"user_input_request_persist_failed",
     "确认卡片没能生成：上一张确认卡可能还在处理中，请稍等一两分钟再试；连续出现请反馈给作者。"},
    {"turn_limit_fuse", "AI 这一轮步骤太多，本轮已先停下：可以把任务拆成几个小步分别发送"},
    {"overview_idle_spin", "AI 读完材料后一直在检索，没有写出报告：可以再点一次「重新分析」；反复出现的话，换一个模型试试"},
    {"repeated_tool_call_fuse", "AI 反复做同一步操作没有进展，本轮已先停下：可以把要求说得更具体，或拆成小步再发"},
    {"tool_failure_fuse", "AI 连续几次操作都没成功，本轮已先停下：可以把要求说得更具体，或拆成小步再发"},
    {"runtime_blocked_by_security",
     "系统拒绝启动内置 AI 引擎：多半是程序目录里的 pi-runtime 文件缺少执行权限（chmod u+x），程序放在了以 noexec "
     "挂载的分区上，或被沙箱（Flatpak、Snap、AppArmor / SELinux 策略）拦下；修好后完全退出卷宗台再重新打开"},
    {"runtime_credential_stale", "模型凭据刚更新过，和本轮冻结的配置对不上：请到「设置 → AI」点一次验证后再发"},
    {"session_state_invalid", "这个对话的内部记录对不上了：请新建一个对话继续"},
    {"empty_final_response", "模型这一轮没有给出回复就结束了：多半是服务商繁忙"},
    {"sidecar_exit_zero", kSidecarExit},
    {"sidecar_unexpected_exit", kSidecarExit},
};

// The status of "provider_http_NNN" (400 to 599), else none.
std::optional<uint16_t> provider_http_status(std::string_view code) {
    constexpr std::string_view prefix = "provider_http_";
    // The length is compared exactly, so "provider_http_40" and "provider_http_4010" both give
    // none.
    if (code.size() != prefix.size() + 3 || !code.starts_with(prefix)) return std::nullopt;
    const auto digits = code.substr(prefix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    // The result of from_chars needs no check: three digits were just proved, and 999 fits in 16
    // bits.
    uint16_t status = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), status);
    // A code such as "provider_http_200" gives none here; run_failure_text then finds no row for
    // it either and ends at kRetry.
    if (status < 400 || status > 599) return std::nullopt;
    return status;
}

// The code stays in the text even where two codes share one sentence, so a reader can still tell
// the two failures apart.
std::string failed_with(std::string_view code, std::string_view message) {
    return fmt::format("本轮 AI 运行失败（{}）：{}", code, message);
}

// The tools a quick task needs from the scenario; most need none.
std::vector<std::string_view> quick_task_tools(workbench_messages::WorkbenchQuickAction action) {
    using QA = workbench_messages::WorkbenchQuickAction;
    // An empty list passes the tool check in choose_quick_tasks. A new action that needs tools
    // must therefore get its own case, or the default will let it be offered in a scenario that
    // lacks them.
    switch (action) {
        case QA::process_court_delivery: return {"inspect_court_delivery"};
        case QA::query_courier: return {"get_case_courier_tracks", "query_and_track_courier"};
        case QA::element_document: return {"list_element_templates", "generate_element_document"};
        case QA::judge_reference: return {"trace_judge_appeals"};
        case QA::lawyer_power: return {"scout_opposing_lawyer"};
        case QA::diligence_checklist_review:
            return {"search_case_docs", "get_diligence_checklist_status", "propose_diligence_round_resolution",
                    "ask_user"};
        case QA::diligence_section_facts:
            return {"read_diligence_section_template", "search_case_docs", "read_case_doc", "save_artifact"};
        case QA::diligence_public_compare: return {"enterprise_search", "enterprise_dataset", "request_manual_lookup"};
        case QA::diligence_legal_evaluation: return {"list_artifacts", "read_artifact", "ask_user", "save_artifact"};
        case QA::diligence_officer_enforcement: return {"enforcement_person_lookup", "ask_user", "search_case_docs"};
        default: return {};
    }
}

}  // namespace

// The checks run from the general to the particular: state, missing reason, HTTP status, quota,
// then the table. Each step returns, so the table sees only codes that the earlier steps left
// over.
std::optional<std::string> run_failure_text(std::string_view stored_state,
                                            const std::optional<workbench::RunFailureReason>& reason) {
    if (stored_state != "failed") return std::nullopt;
    if (!reason) return std::string(kRetry);
    using live_session::ProviderFamily;
    const std::string& code = reason->code;
    if (auto status = provider_http_status(code)) {
        // No provider family is known at this point, hence Unspecified. With advice (401) the text
        // carries the code in brackets; without it (418) it names the bare status and asks for a
        // retry.
        if (auto advice = live_session::provider_error_user_message(*status, code, ProviderFamily::Unspecified))
            return failed_with(code, *advice);
        return fmt::format("本轮 AI 运行失败（模型供应商返回 HTTP {}），请重试。", *status);
    }
    if (code == "provider_quota_exhausted") {
        // This code carries no HTTP status, so 402 (Payment Required) is passed in its place.
        if (live_session::is_provider_quota_exhausted(402, code, ProviderFamily::Unspecified))
            return failed_with(code, "账户余额不足或免费额度已用完：请到该模型供应商的控制台充值（或等额度重置）后再试");
        return std::string(kRetry);
    }
    const auto row = std::find_if(std::begin(kFailureMessages), std::end(kFailureMessages),
                                  [&](const FailureMessage& m) { return m.code == code; });
    if (row == std::end(kFailureMessages)) return std::string(kRetry);
    std::string text = failed_with(code, row->message);
    // The first tool and first reason are read for this code only; other failures ignore them.
    if (code == "tool_failure_fuse") {
        // An empty string counts as missing, so the brackets never hold a bare colon with nothing
        // on one side.
        const auto present = [](const std::optional<std::string>& v) { return v && !v->empty(); };
        if (present(reason->first_tool) && present(reason->first_reason))
            text += fmt::format("（首次原因：{}：{}）", *reason->first_tool, *reason->first_reason);
        else if (present(reason->first_tool))
            text += fmt::format("（首次原因：{}）", *reason->first_tool);
        else if (present(reason->first_reason))
            text += fmt::format("（首次原因：{}）", *reason->first_reason);
    }
    return text;
}

std::optional<std::string> session_budget_warning(int64_t content_bytes, int64_t message_count) {
    using namespace workbench_messages;
    // This must come first: beyond the cap the 80 % test below would still hold and the warning
    // would go on showing. Note the argument order, messages before bytes, the reverse of this
    // function's own.
    if (conversation_cap_notice(message_count, content_bytes)) return std::nullopt;
    // Whole-number form of "both below four fifths". With a cap of 200 messages the limit is 799:
    // 159 gives 795 and stays quiet, 160 gives 800 and warns. Reaching the mark in either measure
    // is enough.
    if (content_bytes * 5 <= kConversationContentByteCap * 4 - 1 && message_count * 5 <= kConversationMessageCap * 4 - 1)
        return std::nullopt;
    // The division drops the fraction: 419431 bytes are 409.6 KB and are shown as 409.
    return fmt::format("本对话已使用 {}/{} KB、{}/{} 条消息，接近上限。建议新开一个对话继续；长材料可拖进工作区作为附件引用，不占对话额度。",
                       content_bytes / 1024, kConversationContentByteCap / 1024, message_count,
                       kConversationMessageCap);
}

// Each action must pass four filters: hearing or not, scenario and classification, installed
// skill, needed tools. The result keeps the order of all_quick_actions.
std::vector<std::string> choose_quick_tasks(const workbench::QuickTaskInputs& inputs) {
    using workbench_messages::WorkbenchQuickAction;
    const auto contract = promptvault::scenario_contract_for(inputs.scenario);
    const int scenario = static_cast<int>(inputs.scenario);
    // Stays empty when the workspace has no classification, and is handed to the scenario check in
    // that state.
    std::optional<workbench_messages::MatterKind> kind;
    if (inputs.case_classification) kind = workbench_messages::parse_matter_kind(*inputs.case_classification);
    std::vector<std::string> out;
    for (const WorkbenchQuickAction action : workbench_messages::all_quick_actions()) {
        // Relies on the order of the enum: hearing_locate_material and every value after it count
        // as hearing tasks. An ordinary action added behind it would show up only in hearings.
        const bool hearing_task = static_cast<int>(action) >= static_cast<int>(WorkbenchQuickAction::hearing_locate_material);
        if (hearing_task != inputs.hearing) continue;
        if (!workbench_messages::quick_action_allowed_in_scenario(scenario, kind, action)) continue;
        // The case review runs no turn of its own, yet is offered only where
        // its skill is installed.
        const std::string_view skill = action == WorkbenchQuickAction::criminal_case_review
                                           ? std::string_view("criminal-case-review")
                                           : workbench_messages::quick_action_skill(action).value_or("");
        if (std::find(inputs.installed_skills.begin(), inputs.installed_skills.end(), skill) ==
            inputs.installed_skills.end())
            continue;
        const auto needed = quick_task_tools(action);
        // True for an empty list, so an action without tool needs passes in every scenario.
        const bool tools_allowed = std::all_of(needed.begin(), needed.end(), [&](std::string_view tool) {
            return std::find(contract.tool_names.begin(), contract.tool_names.end(), tool) != contract.tool_names.end();
        });
        if (!tools_allowed) continue;
        out.emplace_back(workbench_messages::quick_action_key(action));
    }
    return out;
}

void complete_snapshot_values(workbench::WorkbenchShellSnapshot& snapshot) {
    for (auto& session : snapshot.sessions) {
        // Assigned for every run, failed or not, so an error left from an earlier fill is cleared
        // when the run's stored state is no longer "failed".
        if (session.run) session.run->error = run_failure_text(session.run->stored_state, session.run->failure_reason);
        session.session_budget_warning = session_budget_warning(session.history_bytes, session.history_messages);
    }
    // Cleared before the test, so a snapshot without quick task inputs ends with no tasks instead
    // of keeping old ones.
    snapshot.available_quick_actions.clear();
    if (snapshot.quick_task_inputs) snapshot.available_quick_actions = choose_quick_tasks(*snapshot.quick_task_inputs);
}

}  // namespace qm::workbench_snapshot
