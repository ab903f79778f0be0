// The trace_judge_appeals host tool: bound to the run's case, checked
// arguments, the civil-commercial gate, the job and its dispatch, and the
// one log line of a finished worker.
#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/time.h"
#include "enforcement/judge_appeals/judge_appeals.h"

namespace qm::judge_appeals {

using host_tools::HostToolError;
using host_tools::ToolOutput;
using host_tools::ToolResult;

namespace {

// Offers the agent one tool that first estimates and then fetches a judge's reversed cases.
// judge_reference_tool_set decides from the run whether the tool is offered and which case it is
// tied to. A call passes the binding, argument and classification checks before the gateway lookup
// is invoked, so a refusal there starts no search. The lookup supplies search and detail closures
// over connector state that later calls share, and the job carries them with the date and notes
// into either the estimate or the report. The credits come back in job.spent, which feeds both the
// log line and the result.
Json object_schema(Json properties, std::vector<std::string> required) {
    Json schema = Json::object();
    // With this set to false, a misspelt argument name violates the schema instead of passing as
    // an unknown extra.
    schema["additionalProperties"] = false;
    schema["properties"] = std::move(properties);
    schema["required"] = required;
    schema["type"] = "object";
    return schema;
}
// The schema arrives by value, so one base can be described repeatedly: trace_schema passes the
// same s for four fields, and each copy gets its own text.
Json described(Json schema, std::string_view description) {
    schema["description"] = description;
    return schema;
}

// The agent reads this before its first call; lines end in CR LF.
constexpr std::string_view kTraceJudgeDescription =
    "trace_judge_appeals — 承办法官裁判参考：从公开裁判文书里找出某位法官过往同类案件被二审撤销、发回的理由\r\n"
    "\r\n"
    "适用场景:\r\n"
    "上诉、二审答辩，或一审起诉前预防：律师想知道本案承办法官（或二审合议庭成员）在同类案件中被撤销、发回的真实理由时使用。只在诉讼案件的案件内助手可用；先读 `judge-reference` 技能，按它的步骤做。\r\n"
    "\r\n"
    "怎么用（必须按顺序）:\r\n"
    "1. 先用 mode=\"estimate\"：只做少量计数检索，返回一审件数、二审候选件数、预计积分（典型值与区间，含反查费用 reverse_check_credits）、是否需要按年或季度切片以及 name_search_misses_judgments，不含任何案件内容。second_instance_*_search_listed 只是关键词候选（多为上诉请求），向律师报告时只能称「候选」；返回 blocking_hint 时，先核对二审法院全称和案由，再考虑 run。\r\n"
    "2. 用 ask_user 把估算积分和查询范围告诉律师；**律师确认后**才用 mode=\"run\" 并带 budget_credits，不得超过律师确认的上限。\r\n"
    "3. run 在 Host 内按固定链路检索、对号、核验，返回一份精简报告；积分到上限立即停止，返回已取得的结果并标 status=\"budget_exhausted\"。\r\n"
    "不要自己用 search_cases_normal / get_case_detail 拉法官清单或二审清单：元典一次检索最多 50 条、每条带大段摘要，原样可达十几万字，也没有积分上限保护。只有读某一件案件全文时才用 get_case_detail。\r\n"
    "\r\n"
    "输入字段:\r\n"
    "- judge_name：法官姓名，只用本案材料（判决书署名、传票、开庭通知、送达短信）里写的，不要猜。\r\n"
    "- trial_court：一审法院全称，必须带法院；同名法官会跨院混淆。\r\n"
    "- cause：案由，按本案判决书或起诉状载明的写。\r\n"
    "- appellate_court：二审法院全称；一审判决书写明「上诉于……」时务必填写，不填时由工具从一审文书推断。\r\n"
    "- years：向前查几年，默认 5，最多 10。\r\n"
    "- mode：estimate 或 run。\r\n"
    "- budget_credits：run 必填，积分硬上限（检索 5 分 / 次，详情 10 分 / 次）。\r\n"
    "- focus：reversals_only（默认，只走「发回重审」和「撤销 改判」两路二审）或 full（拉全量二审清单，被上诉人要用维持案件的说理时才用）。\r\n"
    "- same_court_peers：默认 true，反查至多 60 件同院同案由的二审撤销 / 发回案件，按一审署名区分本人案件（reversed_cases）和同院其他法官的案件（same_court_other_judges_reversed）；费用见估算的 reverse_check_credits。\r\n"
    "- role：trial_judge（默认）或 appellate_judge（此时 appellate_court 必填，trial_court 只说明范围）。\r\n"
    "\r\n"
    "返回要点:\r\n"
    "result_counts 按 撤回上诉 / 撤销发回 / 撤销指令审理 / 撤销并驳回起诉 / 撤销改判 / 部分改判 / 维持 / 其他 计数；reversed_cases 是本人被撤销 / 发回的案件，same_court_other_judges_reversed 是同院其他法官的，只作参考；first_instance 带一审判决书件数和 rulings_and_others，另有 first_list_warning、reverse_check、inconclusive、data_gaps。元典报错、积分不足或触及月度阈值时 status=\"stopped_by_error\"，把 stop.message 原样转告律师。\r\n"
    "\r\n"
    "注意事项:\r\n"
    "本工具只取数据：不评价法官，不计算改判率或错误率。只限民商事案件，行政、刑事、执行案件会被拒绝。提高预算后重跑，已取过的检索和详情命中本地缓存记 0 积分，取到的文书存入本地知识库缓存。理由只引 reasoning_excerpt 原文。reversed_cases 为空不能推断该法官很少被改判；inconclusive 为 true 时只说本次查不出结论，并引用 notes 第一条的原因。不要重复同样的调用；结果为空时最多放宽一个条件重试一次。";

// The ten-year limit and the enum values also stand in kTraceJudgeDescription, so a change here
// has to be made there too. call runs check_judge_trace_arguments on what it receives and does not
// rely on this schema alone.
Json trace_schema() {
    Json s = Json{{"type", "string"}};
    Json properties = Json{
        {"judge_name", described(s, "法官姓名，只认本案材料里出现过的姓名")},
        {"trial_court", described(s, "一审法院全称")},
        {"cause", described(s, "案由，用本案判决书或起诉状载明的案由")},
        {"appellate_court", described(s, "二审法院全称；不填时由工具读一审判决书推断")},
        {"years", described(Json{{"maximum", 10}, {"minimum", 1}, {"type", "integer"}}, "向前查几年，默认 5")},
        {"mode", described(Json{{"enum", Json::array({"estimate", "run"})}, {"type", "string"}},
                           "先 estimate，律师确认积分后再 run")},
        {"budget_credits", described(Json{{"maximum", 5000}, {"minimum", 5}, {"type", "integer"}},
                                     "run 必填：律师确认的积分硬上限")},
        {"role", described(Json{{"enum", Json::array({"trial_judge", "appellate_judge"})}, {"type", "string"}},
                           "默认 trial_judge；appellate_judge 查二审法官撤销 / 发回过的案件")},
        {"focus", described(Json{{"enum", Json::array({"reversals_only", "full"})}, {"type", "string"}},
                            "默认 reversals_only：只走「发回重审」和「撤销 改判」两路二审，省积分；full "
                            "拉全量二审清单，被上诉人要用维持案件的说理时才用")},
        {"same_court_peers",
         described(Json{{"type", "boolean"}},
                   "是否做反查：把同院同案由的二审撤销 / 发回案件逐件倒查一审署名，署名含本人的算本人案件，其余进同院简表"
                   "（带理由）。默认 true；在名字检索取不到判决书的法院，关掉会得不到结论")}};
    // Only the fields needed in both modes are required here. That budget_credits is mandatory for
    // run, and appellate_court for appellate_judge, depends on other values, so it is told in the
    // descriptions and not in this list.
    return object_schema(std::move(properties), {"judge_name", "trial_court", "cause", "mode"});
}

// Goes through the formatted local date, so the day is the user's calendar day and not the UTC
// one, which can differ around midnight.
CivilDate local_today() {
    const std::string t = core::format_local_date(core::system_clock_instance().now());
    int y = 0;
    unsigned m = 0, d = 0;
    // The hyphens in the pattern are literals: "2026-12-31" gives 2026, 12 and 31, not negative
    // numbers. Parts that do not match keep their 0, and a month or day of 0 makes a date whose
    // ok() is false.
    std::sscanf(t.c_str(), "%d-%u-%u", &y, &m, &d);
    return CivilDate{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
}

// The credits were settled call by call on the connector road, which
// counted them in the month; they are shown here, never recorded again.
ToolOutput output(std::string content, std::uint32_t spent) {
    ToolOutput out;
    out.content = std::move(content);
    out.credits_used = spent;
    out.credits_recorded = true;
    return out;
}

// The text promises that no search was started, which holds because the gate in call returns
// before lookup_ is invoked. Keep that order if steps are moved.
constexpr std::string_view kNotCivil =
    "承办法官裁判参考目前只支持民商事案件（行政、刑事、执行案件不适用），本案分类不符，未发起任何检索。";
// Tells the lawyer that the classification check was skipped; it goes along as a note and does not
// stop the call.
constexpr std::string_view kClassUnread =
    "未能读到案件分类，没有做「仅民商事案件」校验，照常取数；请律师自行确认本案是民商事案件。";

// Holds only what it was built with, so call can be const: the job and the gateway are made anew
// for a call and nothing is written back to the members.
class TraceJudgeAppealsTool final : public host_tools::HostTool {
public:
    TraceJudgeAppealsTool(std::optional<JudgeReferenceBinding> binding, GatewayLookup lookup, Today today)
        : binding_(std::move(binding)), lookup_(std::move(lookup)), today_(std::move(today)) {}
    std::string name() const override { return "trace_judge_appeals"; }
    std::string description() const override { return std::string(kTraceJudgeDescription); }
    Json input_schema() const override { return trace_schema(); }
    bool mutates() const override { return false; }

    ToolResult<ToolOutput> call(const Json& arguments, const host_tools::ToolCallContext& context) const override {
        // Must stay first, because the next check and case_class dereference binding_. A tool
        // built without a run still shows its name and schema but ends here when called.
        if (!binding_) return std::unexpected(HostToolError::internal("承办法官裁判参考尚未绑定当前 Host run，拒绝执行"));
        // A context without a case id counts as a mismatch, so the tool answers only for the case
        // fixed when it was built.
        if (!context.case_id || *context.case_id != binding_->case_file_id)
            return std::unexpected(HostToolError::internal("承办法官裁判参考的案件与当前 Host run 不一致"));
        auto args = check_judge_trace_arguments(arguments);
        if (!args) return std::unexpected(HostToolError::invalid_arguments(args.error()));

        // The job does not exist yet, so a note raised by the gate waits here until it can be
        // moved into job.notes.
        std::vector<std::string> early_notes;
        // Only a classification that was read and is not civil-commercial refuses the call. An
        // unread one goes on with a note, so a database failure does not block the lawyer.
        switch (case_class(context)) {
            case CaseClass::civil: break;
            case CaseClass::other: return std::unexpected(HostToolError::invalid_arguments(std::string(kNotCivil)));
            case CaseClass::unread: early_notes.emplace_back(kClassUnread); break;
        }
        // Invoking an empty std::function throws std::bad_function_call; this turns that case into
        // an ordinary error result.
        if (!lookup_) return std::unexpected(HostToolError::internal("judge reference capability is not registered"));
        auto gateway = lookup_();
        if (!gateway) return std::unexpected(HostToolError::internal(gateway.error()));

        // Taken before args is moved into the job on the next line, because the log lines below
        // still need the mode.
        const std::string mode = args->is_run ? "run" : "estimate";
        // An empty today_ falls back to the local date; a supplied one fixes the day the job works
        // from.
        JudgeTraceJob job = new_judge_trace_job(std::move(*args), today_ ? today_() : local_today(), std::move(*gateway));
        for (auto& n : early_notes) job.notes.push_back(std::move(n));
        if (job.args.is_run) {
            auto report = run_judge_trace_report(job, context);
            if (!report) {
                // The provider's text travels in the returned error, while the log line gets only
                // the mode and the reason code.
                const auto error = HostToolError::coded("judge_reference_provider_failed", report.error());
                base::append_diagnostic_log_line(
                    fmt::format("[judge-reference] mode={} failed reason_code={}", mode, error.code()));
                return std::unexpected(error);
            }
            // job.spent is read after the worker has returned, so the log line and the result show
            // the same figure.
            base::append_diagnostic_log_line(fmt::format("[judge-reference] mode={} ok credits={}", mode, job.spent));
            return output(report->dump(), job.spent);
        }
        auto estimate = estimate_judge_appeal_credits(job, context);
        if (!estimate) {
            // The budget flag separates two failures: hitting the estimate's own credit limit asks
            // the user to narrow years or cause, while other failures keep the provider's message
            // under the same code as a failed run.
            const HostToolError error =
                estimate.error().budget
                    ? HostToolError::internal("估算本身超出了内置的积分保险丝，已停止；请缩小范围（年数 / 案由）后重试")
                    : HostToolError::coded("judge_reference_provider_failed", estimate.error().message);
            base::append_diagnostic_log_line(
                fmt::format("[judge-reference] mode={} failed reason_code={}", mode, error.code()));
            return std::unexpected(error);
        }
        base::append_diagnostic_log_line(fmt::format("[judge-reference] mode={} ok credits={}", mode, job.spent));
        return output(estimate->dump(), job.spent);
    }

private:
    // unread is kept apart from other because the two lead to opposite outcomes in call: one
    // proceeds with a note, the other refuses.
    enum class CaseClass { civil, other, unread };
    // Needs a set binding_, which call has checked before. No database, a failed read, no matching
    // row and a NULL column all come out as unread.
    CaseClass case_class(const host_tools::ToolCallContext& context) const {
        if (!context.database) return CaseClass::unread;
        // The lambda gives QM_TRY a function of its own to return from, so a database error ends
        // up in read and not in the caller's return type.
        auto read = [&]() -> db::DbResult<std::optional<std::string>> {
            auto conn = QM_TRY(context.database->acquire());
            // The data space is part of the condition, so a case id that exists only in another
            // data space matches no row.
            auto stmt = QM_TRY(conn->query(
                "SELECT primary_classification FROM case_files WHERE id = ? AND data_space_id = ?",
                binding_->case_file_id, binding_->data_space_id));
            if (!QM_TRY(stmt.step())) return std::optional<std::string>();
            return QM_TRY(stmt.get<std::optional<std::string>>(0));
        }();
        // Two layers are tested: read fails on a database error, and *read is empty when there was
        // no row or no value.
        if (!read || !*read) return CaseClass::unread;
        // The comparison is exact, so an empty or unfamiliar classification text counts as other
        // and is refused.
        return **read == "civil_commercial" ? CaseClass::civil : CaseClass::other;
    }

    std::optional<JudgeReferenceBinding> binding_;
    GatewayLookup lookup_;
    Today today_;
};

}  // namespace

std::unique_ptr<host_tools::HostTool> trace_judge_appeals_tool(std::optional<JudgeReferenceBinding> binding,
                                                               GatewayLookup lookup, Today today) {
    return std::make_unique<TraceJudgeAppealsTool>(std::move(binding), std::move(lookup), std::move(today));
}

GatewayLookup judge_reference_gateway(std::shared_ptr<const connector_road::ConnectorRoadHost> road,
                                      std::optional<connector_road::RunBinding> run) {
    // The road's per-run state of these two tools lives as long as the lookup.
    auto state = std::make_shared<connector_road::RunState>();
    // The capabilities are built when the lookup is invoked, so a failure surfaces as that call's
    // error and not while the tool set is assembled. state is captured as a shared pointer, which
    // makes repeated invocations use the same run state.
    return [road = std::move(road), run = std::move(run), state]() -> std::expected<JudgeReferenceGateway, std::string> {
        auto caps = connector_road::judge_reference_capabilities(road, run, state);
        if (!caps) return std::unexpected(caps.error());
        JudgeReferenceGateway g;
        // caps ends with this invocation, so the closures keep their own copy of the search and
        // detail capabilities.
        g.search = [t = caps->search](const Json& a, const host_tools::ToolCallContext& ctx) { return t->call(a, ctx); };
        g.detail = [t = caps->detail](const Json& a, const host_tools::ToolCallContext& ctx) { return t->call(a, ctx); };
        return g;
    };
}

host_tools::ToolSet judge_reference_tool_set(const std::optional<connector_road::RunBinding>& run,
                                             std::shared_ptr<const connector_road::ConnectorRoadHost> road) {
    host_tools::ToolSet tools;
    // Without a run the tool is still listed, with neither binding nor lookup, so its description
    // can be shown while a call is refused.
    if (!run) {
        tools.push_back(trace_judge_appeals_tool(std::nullopt, {}));
        return tools;
    }
    const auto* c = std::get_if<connector_calls::CaseScope>(&run->scope);
    // A run whose scope is not a case gets an empty set, so the agent never sees the tool there.
    if (!c) return tools;
    // *run is copied into the lookup, so the lookup does not depend on the caller's reference, and
    // c still points into the caller's run on the next line.
    GatewayLookup lookup = judge_reference_gateway(std::move(road), *run);
    tools.push_back(trace_judge_appeals_tool(JudgeReferenceBinding{c->data_space_id, c->case_id}, std::move(lookup)));
    return tools;
}

}  // namespace qm::judge_appeals
