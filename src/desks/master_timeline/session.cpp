/*
 * Carries one stage conversation from its tool grant to the answers the tools staged, and supplies
 * the runner and the model limits that conversation depends on. run_timeline_session checks the
 * grant, builds the tools over a fresh set of slots and hands the call to a runner; the slots are
 * the only way answers come back, because a runner returns just success or an error text.
 * runtime_session_runner makes the runner that works on the real runtime: it resolves the data
 * space, the principal and the case's workspace in that order, then starts the agent.
 * runtime_model_limits answers separately, from settings and catalog, which model will be used and
 * how large its window is.
 */
#include "desks/master_timeline/session.h"

#include <algorithm>
#include <set>

#include "agent/agent_runtime/custom_model.h"
#include "agent/agent_runtime/launch.h"
#include "foundation/db/host_scope.h"
#include "runs/live_session/prepare.h"
#include "assembly/run_contract/assembly.h"
#include "assembly/run_contract/run_settings.h"
#include "assembly/run_contract/slow_line_run.h"
#include "foundation/settings/v5_settings.h"

namespace qm::master_timeline {

std::string_view stage_text(TimelineStage stage) { return stage == TimelineStage::Extract ? "Extract" : "Classify"; }

// The grant check and the tool check in run_timeline_session both measure against these names, so
// a tool added to a stage's tool set must be added here too, or every conversation of that stage
// is refused.
std::vector<std::string> stage_tool_names(TimelineStage stage) {
    if (stage == TimelineStage::Extract) return {std::string(kItemsTool)};
    return {std::string(kVerdictsTool), std::string(kPartsTool)};
}

std::string session_timed_out_text() {
    return "时间轴大师 Pi 会话超时（" + std::to_string(kSessionLimit.count()) + " 秒）";
}

// The call is taken by value because its tools are replaced here; whatever factory the caller put
// in is dropped. All checks come before the runner, so a refused call never reaches the model.
std::expected<std::shared_ptr<SubmissionSlots>, std::string> run_timeline_session(const TimelineSessionRunner& runner,
                                                                                   TimelineSessionCall call) {
    const auto expected = stage_tool_names(call.stage);
    const std::set<std::string> want(expected.begin(), expected.end());
    const std::set<std::string> granted(call.granted.begin(), call.granted.end());
    // The sets ignore order and swallow duplicates, hence the extra size test: a Classify grant
    // naming the verdicts tool twice and the parts tool once equals the wanted set, but has 3
    // entries instead of 2 and is refused.
    if (granted != want || call.granted.size() != expected.size())
        return std::unexpected("内部错误:时间轴大师 tool grant 不是精确闭集（模式 " + std::string(stage_text(call.stage)) +
                               "，应为 " + std::to_string(expected.size()) + " 件，实际 " +
                               std::to_string(call.granted.size()) + " 件）");
    auto slots = std::make_shared<SubmissionSlots>();
    // Each call makes new tool objects over the same slots. The lambda shares ownership of them,
    // so the slots live as long as the factory does.
    const auto make = [stage = call.stage, slots] {
        return stage == TimelineStage::Extract ? extract_session_tools(slots) : classify_session_tools(slots);
    };
    std::set<std::string> made;
    // A trial set is built just to read the names the tools really carry, which must match the
    // grant the model is given.
    for (const auto& tool : make()) made.insert(tool->name());
    if (made != granted) return std::unexpected(std::string("时间轴大师 ToolRegistry 与 ExecutionGrant 不闭合"));
    call.tools = make;
    // Calling an empty std::function would throw, so a missing runner becomes an ordinary error
    // here.
    if (!runner) return std::unexpected(std::string("时间轴大师 Pi 会话失败：运行环境不可用"));
    if (auto ran = runner(call); !ran) return std::unexpected(ran.error());
    // Success means only that the conversation ended. A model that submitted nothing leaves the
    // slots empty, so the caller has to check for the answer it needs.
    return slots;
}

namespace {

// The case's active workspace, which the conversation belongs to.
std::expected<std::pair<std::string, std::int64_t>, std::string> case_workspace(db::Pool& pool,
                                                                                std::string_view data_space_id,
                                                                                std::string_view case_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    // Should a case have several unarchived workspaces, the oldest wins and the id breaks ties, so
    // repeated calls settle on the same one.
    auto stmt = conn->get().query(
        "SELECT id, revision FROM workbench_workspaces WHERE data_space_id = ?1 AND scope_kind = 'case' AND "
        "case_id = ?2 AND archived_at IS NULL ORDER BY created_at, id LIMIT 1",
        data_space_id, case_id);
    if (!stmt) return std::unexpected(stmt.error().text());
    auto has = stmt->step();
    if (!has) return std::unexpected(has.error().text());
    if (!*has) return std::unexpected(std::string("本案的工作区暂不可用"));
    return std::pair{stmt->column_text(0), stmt->column_int64(1)};
}

// The installation's execution principal the conversation runs as.
std::expected<void, std::string> check_host_principal(db::Pool& pool, std::string_view data_space_id) {
    // Only the presence of a principal is checked; which one it is goes no further than this
    // function.
    auto principals = db::read_data_space_principals(pool, data_space_id);
    if (!principals) return std::unexpected("读取执行主体失败：" + principals.error().text());
    if (principals->empty()) return std::unexpected(std::string("时间轴大师缺少本机执行主体"));
    return {};
}

}  // namespace

TimelineSessionRunner runtime_session_runner(std::shared_ptr<const run_contract::AssemblyContext> context,
                                             std::chrono::milliseconds limit) {
    // The lambda shares ownership of the context, so the runner may outlive its maker. Space,
    // principal and workspace are looked up again on each call, so a workspace archived between
    // two conversations is noticed.
    return [context, limit](const TimelineSessionCall& call) -> std::expected<void, std::string> {
        const std::string failed = "时间轴大师 Pi 会话失败：";
        if (!context) return std::unexpected(failed + "运行环境不可用");
        auto space = db::resolve_host_data_space(context->database.pool());
        if (!space) return std::unexpected(space.error());
        if (auto principal = check_host_principal(context->database.pool(), *space); !principal)
            return std::unexpected(principal.error());
        auto workspace = case_workspace(context->database.pool(), *space, call.case_file_id);
        if (!workspace) return std::unexpected(failed + workspace.error());
        run_contract::SlowLineRunSpec spec;
        spec.data_space_id = *space;
        spec.case_id = call.case_file_id;
        spec.workspace_id = workspace->first;
        spec.workspace_revision = workspace->second;
        spec.conversation_title = "时间轴大师";
        spec.tool_allowlist = call.granted;
        spec.own_tools = call.tools;
        spec.system_prompt = call.system_prompt;
        spec.input_text = call.user_message;
        // These texts are matched by position, so their order must follow the order in which the
        // spec's type takes them.
        spec.texts = {"时间轴大师会话保存失败，请重试", failed, "时间轴大师未能在本机运行环境上运行，已拒绝",
                      failed,  "时间轴大师工具未正确冻结", failed};
        // The model may hand in through the tools and say nothing.
        spec.allow_empty_reply = true;
        spec.learned_style = false;
        // The stage's answers are checked word for word: no sampling spread.
        spec.temperature = 0.0F;
        // Zero means the caller set no cap, and the spec then keeps its own default.
        if (call.max_output_tokens != 0) spec.max_output_tokens = call.max_output_tokens;
        spec.time_limit = limit;
        spec.timed_out_text = session_timed_out_text();
        auto ran = run_contract::run_slow_line_agent(*context, spec);
        if (!ran) {
            const auto& message = ran.error().message;
            // The line's prefixes are ours already; a time-out has its own sentence.
            if (ran.error().code == "timed_out" || ran.error().line_prefixed) return std::unexpected(message);
            return std::unexpected(failed + message);
        }
        return {};
    };
}

TimelineModelLimitsSource runtime_model_limits(std::shared_ptr<const run_contract::AssemblyContext> context) {
    return [context]() -> std::expected<TimelineModelLimits, std::string> {
        constexpr std::string_view configure = "。请前往「设置 → AI」完成配置。";
        if (!context || !context->host) return std::unexpected(std::string("时间轴大师 Pi 会话失败：运行环境不可用"));
        // A context that offers its own settings source is asked first; only without one are the
        // settings read from its paths.
        auto v5 = context->settings_document ? context->settings_document()
                                             : [&]() -> std::expected<settings::V5Settings, std::string> {
            auto loaded = settings::load_v5_settings(context->paths, context->paths.variant);
            if (!loaded) return std::unexpected(loaded.error().text());
            return std::move(*loaded);
        }();
        // Unreadable settings read as the defaults.
        const settings::Settings ai = run_contract::build_ai_run_settings(v5 ? *v5 : settings::V5Settings{});
        auto catalog = context->host->fetch_catalog();
        if (!catalog) return std::unexpected(catalog.error());
        auto selection = context->host->select_model(ai, *catalog, ai.custom_llm_model.value_or(""));
        // Only a failed model choice gets the hint to open the settings page; a catalog error is
        // passed on as it came.
        if (!selection) return std::unexpected(selection.error() + std::string(configure));
        TimelineModelLimits out;
        // The label joins provider and model, as in "deepseek/deepseek-chat", so the same model
        // name under another provider counts as a different model when a stage decides whether to
        // keep its batches.
        out.model_label = selection->provider_id + "/" + selection->model_id;
        auto limits = agent_runtime::selected_model_limits(ai, *catalog, selection->provider_id, selection->model_id);
        // At this point out still holds the struct's default of 32768, which serves as the
        // fallback when the catalog has no limits for the model or gives a window of 0.
        const std::uint64_t found =
            limits && limits->limits.context_window > 0 ? limits->limits.context_window : out.context_window;
        // The stages write their own prompts, so they get the session's
        // budget: a custom model's usable share of its window where one is set.
        out.context_window = agent_runtime::input_token_budget(ai, found).tokens;
        return out;
    };
}

}  // namespace qm::master_timeline
