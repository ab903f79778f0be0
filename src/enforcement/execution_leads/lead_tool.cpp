/*
 * Turns one tool call into one step of lead research for a case that the host has already fixed.
 * The model supplies a single word, start or continue, and the call goes on only if that word
 * matches the action bound in the scope; the case, the run and the request id also come from the
 * scope. After the checks, the tool builds a dispatch context and connector gateway, starts or
 * continues the research, saves a report made from the resulting view, and returns view and
 * receipt together. The tool object holds no state between calls, so continuing depends on what is
 * in the database.
 */
#include "enforcement/execution_leads/lead_tool.h"

#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/workbench_events/change_events.h"

namespace qm::execution_leads {

namespace {

using core::Json;
using host_tools::HostToolError;
using host_tools::ToolOutput;
using host_tools::ToolResult;

// Added to the answer when a debtor at depth 0 is a natural person, so that the model does not
// describe that person as having an unsettled identity.
constexpr std::string_view kNaturalPersonNote =
    "自然人被执行人按设计不经元典自动外查（防同名误查），这不是身份有争议，也不需要律师确认；要查其失信 / 限高 / "
    "被执行案件，走「执行信息核查」（需 18 位身份证号）。不要把自然人说成「待确认身份」。";
constexpr std::string_view kUndecidedNote =
    "只有标为 ambiguous / manual_required 的企业或身份不明主体才是待判定；如实说明是零命中还是多个候选，"
    "不要说成已核验或没有财产。";

// Accepts an object whose one field is a string named action, and sets error whenever it returns
// nothing. {} gives a missing field and {"action":1} an invalid type. Whether the word itself is
// right is decided in call().
std::optional<std::string> decode_action(const Json& arguments, std::string& error) {
    if (!arguments.is_object()) {
        error = "arguments must be an object";
        return std::nullopt;
    }
    std::optional<std::string> action;
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        if (it.key() != "action") {
            error = "unknown field `" + it.key() + "`, expected `action`";
            return std::nullopt;
        }
        if (action) {
            error = "duplicate field `action`";
            return std::nullopt;
        }
        if (!it.value().is_string()) {
            error = "invalid type for `action`, expected a string";
            return std::nullopt;
        }
        action = it.value().get<std::string>();
    }
    if (!action) error = "missing field `action`";
    return action;
}


class LeadResearchTool final : public host_tools::HostTool {
public:
    LeadResearchTool(LeadToolScope scope, LeadToolEnv env) : scope_(std::move(scope)), env_(std::move(env)) {}
    std::string name() const override { return std::string(kLeadResearchToolName); }
    std::string description() const override {
        return "启动或继续当前案件的受治理执行线索根任务。Host 确认被执行人身份，最多两层，仅自动展开第一层高价值企业；"
               "失败与待决定队列均写入报告。";
    }
    // The schema tells the model what to send, but call() does not rely on it and checks the
    // arguments again.
    Json input_schema() const override {
        return Json::parse(R"({"type":"object","additionalProperties":false,"properties":{"action":{"type":"string",)"
                           R"("enum":["start","continue"]}},"required":["action"]})");
    }

    ToolResult<ToolOutput> call(const Json& arguments, const host_tools::ToolCallContext& context) const override {
        std::string decode_error;
        auto action = decode_action(arguments, decode_error);
        // An unknown field name is copied into the error at whatever length it was sent, so the
        // text is cut to 200 before it goes back.
        if (!action)
            return std::unexpected(
                HostToolError::invalid_arguments("执行线索参数无效：" + std::string(core::prefix_scalars(decode_error, 200))));
        if (!scope_.case_scope) return std::unexpected(HostToolError::internal("执行线索研究只允许当前案件 Workbench run"));
        // The scope was fixed when the tool was built and the context arrives with the call, so
        // the two are compared before any case data is read.
        if (!context.case_id || *context.case_id != scope_.case_file_id)
            return std::unexpected(HostToolError::invalid_arguments("执行线索案件与当前 run 不一致"));
        if (!scope_.action) return std::unexpected(HostToolError::internal("执行线索工具缺少 Host governed-action binding"));
        const bool start = *scope_.action == LeadToolAction::start;
        // The word must agree with the binding: a tool bound to resume accepts "continue" and
        // refuses "start", so the model cannot choose the other action.
        if (*action != (start ? "start" : "continue"))
            return std::unexpected(
                HostToolError::invalid_arguments("执行线索 action 与 Host governed-action binding 不一致"));
        // The same id finds the run in started_run() and is passed on when the report is saved, so
        // a damaged one is stopped here.
        if (!core::is_uuid(scope_.request_id))
            return std::unexpected(HostToolError::internal("执行线索 Host dispatch identity 损坏"));
        if (!context.database) return std::unexpected(HostToolError::internal("执行线索持久化失败"));
        ExecutionLeadDispatchContext ctx;
        ctx.database = context.database;
        ctx.data_space_id = scope_.data_space_id;
        ctx.principal_id = scope_.principal_id;
        ctx.workspace_id = scope_.workspace_id;
        ctx.source_agent_run_id = scope_.agent_run_id;
        ctx.source_session_id = scope_.session_id;
        ctx.request_id = scope_.request_id;
        ctx.clock = env_.clock;
        ctx.after_expansion = env_.after_expansion;
        ctx.events = workbench_events::application_event_hub(context.managed_state);
        LeadCapabilityCall capability = env_.capability;
        if (!capability)
            capability = [](std::string_view, const Json&, const host_tools::ToolCallContext&)
                -> std::expected<ToolResult<ToolOutput>, std::string> {
                return std::unexpected(std::string("execution lead enterprise capability is not registered"));
            };
        // The clock is dereferenced here, so the environment must always carry one.
        ctx.gateway = connector_lead_gateway(std::move(capability), context, *env_.clock);

        LeadResult<Json> view;
        std::optional<std::string> run_id, case_id = scope_.case_file_id;
        if (start) {
            view = start_execution_lead_research(ctx, scope_.case_file_id);
            // A failed start returns no run id, so it is looked up by request. There may be none
            // if the failure came before the row was written.
            if (!view) run_id = started_run(ctx);
        } else {
            auto out = continue_execution_lead_research(ctx);
            view = std::move(out.view);
            run_id = out.run_id;
            // A continued run reports its own case, which then replaces the bound one for marking
            // a failure.
            if (out.case_file_id) case_id = out.case_file_id;
        }
        if (!view) {
            // The run is marked as failed before the error goes back, so it is not left looking
            // active. With no run id there is nothing to mark, and the error is returned just the
            // same.
            if (run_id) fail_lead_run(ctx, *case_id, *run_id, view.error().text());
            return std::unexpected(HostToolError::internal(view.error().text()));
        }
        const std::string body = render_execution_lead_report(*view);
        // A failed save ends the call with its own error, so reportSaved below is set only once
        // there is a receipt.
        auto receipt = save_execution_lead_report(ctx, *view, scope_.request_id, body, env_.before_report_commit);
        if (!receipt) return std::unexpected(receipt.error());
        Json notes = Json::array();
        bool person = false, undecided = false;
        for (const auto& s : (*view)["candidates"]) {
            // The notes concern the debtors themselves, not the companies found through them. A
            // natural person marked manual_required brings the first note alone, because the
            // identity state is looked at only for other kinds.
            if (s["depth"] != 0) continue;
            if (s["subjectKind"] == "natural_person")
                person = true;
            else if (s["identityState"] == "manual_required" || s["identityState"] == "ambiguous")
                undecided = true;
        }
        if (person) notes.push_back(kNaturalPersonNote);
        if (undecided) notes.push_back(kUndecidedNote);
        Json answer = Json::object();
        // The view is moved away here, so the report and the notes, which read it, have to come
        // before this line.
        answer["run"] = std::move(*view);
        answer["hostNotes"] = std::move(notes);
        answer["reportKind"] = "execution_leads_report";
        answer["reportSaved"] = true;
        answer["reportSaveReceipt"] = std::move(*receipt);
        ToolOutput out;
        out.content = answer.dump();
        return out;
    }

private:
    // Each failure, whether no connection, a query error or no matching row, gives an empty
    // result. The caller is already handling an error and then just skips marking the run.
    std::optional<std::string> started_run(const ExecutionLeadDispatchContext& ctx) const {
        auto pooled = ctx.database->acquire();
        if (!pooled) return std::nullopt;
        auto st = pooled->get().query(
            "SELECT id FROM execution_lead_research_runs WHERE data_space_id = ? AND case_file_id = ? AND request_id = ?",
            ctx.data_space_id, scope_.case_file_id, ctx.request_id);
        if (!st) return std::nullopt;
        auto row = st->step();
        if (!row || !*row) return std::nullopt;
        return st->column_text(0);
    }

    LeadToolScope scope_;
    LeadToolEnv env_;
};

}  // namespace

// Any other governed action gives nothing, and a tool whose scope has no action refuses each call.
std::optional<LeadToolAction> lead_tool_action_of(workbench_messages::WorkbenchGovernedAction action) {
    using A = workbench_messages::WorkbenchGovernedAction;
    if (action == A::execution_lead_research_start) return LeadToolAction::start;
    if (action == A::execution_lead_research_continue) return LeadToolAction::resume;
    return std::nullopt;
}

// The tool keeps its own scope and environment, but the clock inside is a pointer and must outlive
// the tool.
std::unique_ptr<host_tools::HostTool> execution_lead_research_tool(LeadToolScope scope, LeadToolEnv env) {
    return std::make_unique<LeadResearchTool>(std::move(scope), std::move(env));
}

}  // namespace qm::execution_leads
