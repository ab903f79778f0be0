/*
 * Exposes the award lookup to the agent as a host tool that is bound to one case file when it is
 * made. A call first checks its arguments and that the conversation belongs to the same case, then
 * takes the run lock and run setup out of the managed state and hands them, with the database, to
 * run_execution_award_lookup. The outcome goes back as dumped JSON text; refusals and lookup
 * failures go back as a HostToolError in the result.
 */
#include "enforcement/execution_leads/award_lookup_tool.h"

#include "enforcement/execution_leads/award_lookup.h"

namespace qm::execution_leads {

namespace {

using host_tools::HostToolError;
using host_tools::ToolCallContext;
using host_tools::ToolOutput;
using host_tools::ToolResult;

constexpr std::string_view kDescription =
    "lookup_execution_award — 按企业名称去中国政府采购网查本案企业被执行人近一年的中标 / 成交公告，作为「债权拦截」线索\r\n"
    "\r\n"
    "适用场景:\r\n"
    "- 律师在执行案件里问「他有没有中标项目」「查一下被执行公司有没有政府采购应收款」「看看有没有可以冻结的到期债权」\r\n"
    "- 只有律师明确要查时才调用；不要在找线索、分析材料的过程中顺手调用\r\n"
    "\r\n"
    "做什么:\r\n"
    "- Host 取本案**企业**被执行人（自然人一律不查、不发出去；律师在线索页选了「跳过」的不查），逐家去中国政府采购网全文检索近一年的中标公告和成交公告，\r\n"
    "  打开命中公告的详情页核对中标人，再用企业名称（双方都有统一社会信用代码时只比代码）精确比对；候选人公示不算\r\n"
    "- 命中写入本案执行线索「债权拦截」一节，同时在执行页线索卡显示；没有任何输入参数\r\n"
    "\r\n"
    "返回要点:\r\n"
    "- `hits`：命中列表，每条有公告标题、采购人、日期、金额（公告里有才有）、原公告链接、比对依据（`credit_code` 代码一致，较强；`name` 仅名称一致，可能同名）\r\n"
    "- `newHits`：本次新发现的条数；`enterpriseChecked / enterpriseTotal`：查了几家、共几家\r\n"
    "- `stopReason`：中途停止的原因（被限流、拒绝访问、超时、取消）；已查到的结果照常保留\r\n"
    "- `coverageNote`：覆盖范围说明，必须原样转告律师\r\n"
    "\r\n"
    "注意:\r\n"
    "- 这个查询慢（每家企业约 1–2 分钟，站点要求请求间隔），先告诉律师会等一会儿\r\n"
    "- **查不到不等于没有中标应收**：只覆盖中国政府采购网，不含企业自行招标和各省公共资源交易中心；按名称精确比对，不含简称和分支机构\r\n"
    "- 仅名称一致的命中（`name`）要提示可能同名，需律师核对公告里的单位全称与统一社会信用代码\r\n"
    "- 撞到「招标雷达正在抓取」时如实转告，让律师稍后再试；不要反复重试\r\n"
    "- 回复里可以写被执行人名称，但不要把查询过程里的细节说成法院已查控\r\n";

class LookupExecutionAwardTool final : public host_tools::HostTool {
public:
    LookupExecutionAwardTool(std::string data_space_id, std::string case_file_id)
        : data_space_id_(std::move(data_space_id)), case_file_id_(std::move(case_file_id)) {}

    std::string name() const override { return "lookup_execution_award"; }
    std::string description() const override { return std::string(kDescription); }
    core::Json input_schema() const override {
        // With no properties and additionalProperties false, the one object that fits this schema
        // is {}. call() repeats the check itself.
        return core::Json{{"type", "object"}, {"properties", core::Json::object()}, {"additionalProperties", false}};
    }
    ToolResult<ToolOutput> call(const core::Json& arguments, const ToolCallContext& context) const override {
        // An empty object passes, and so does a value that is not an object, such as null; only an
        // object with members is refused.
        if (arguments.is_object() && !arguments.empty())
            return std::unexpected(HostToolError::invalid_arguments("查中标不需要参数"));
        // A conversation with no case is refused like one on another case. The emptiness test must
        // stay first, because the second operand dereferences case_id.
        if (!context.case_id || *context.case_id != case_file_id_)
            return std::unexpected(HostToolError::internal("查中标工具的案件与当前对话不一致，拒绝执行"));
        if (!context.managed_state || !context.database)
            return std::unexpected(HostToolError::internal("当前环境不能查中标"));
        auto* lock = context.managed_state->get<bid_radar::BidRadarRunLock>();
        const auto* setup = context.managed_state->get<bid_radar::BidRadarRunSetup>();
        auto outcome = run_execution_award_lookup(*context.database, lock, setup, case_file_id_);
        if (!outcome) return std::unexpected(HostToolError::internal(outcome.error()));
        ToolOutput out;
        out.content = outcome->dump();
        return out;
    }

private:
    std::string data_space_id_;
    std::string case_file_id_;
};

}  // namespace

// Hands out the constant that description() copies, so the two texts cannot differ. The view
// points to static storage and stays valid.
std::string_view lookup_execution_award_description() { return kDescription; }

std::unique_ptr<host_tools::HostTool> lookup_execution_award_tool(std::string data_space_id, std::string case_file_id) {
    return std::make_unique<LookupExecutionAwardTool>(std::move(data_space_id), std::move(case_file_id));
}

}  // namespace qm::execution_leads
