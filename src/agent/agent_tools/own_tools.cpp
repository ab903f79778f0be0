// The two general tools of every run that talk to the user through the
// workbench: the option-card question and the task checklist.
#include "models/agent_protocol/tools.h"
#include "agent/agent_tools/catalog.h"
#include "foundation/core/utf8.h"

namespace qm::agent_tools {

using core::Json;
using host_tools::HostToolError;

namespace {

// Answers the model's calls to both tools with text alone; neither waits for the user or keeps
// anything between calls. Names aside, what the model is told about a tool comes from its
// agent_protocol definition, while the checks on a task list are written out here. The two factory
// functions at the end are the way to obtain the tools.
constexpr std::string_view kAskUserWaiting =
    "(已向用户发起提问,正在等待用户从选项卡片中选择或输入答案。请勿继续凭空假设,等用户回答后再继续。)";

class AskUserTool final : public host_tools::HostTool {
public:
    std::string name() const override { return "ask_user"; }
    // Described to the model exactly as the runtime declares the tool.
    std::string description() const override { return agent_protocol::ask_user_tool_definition().description; }
    Json input_schema() const override { return agent_protocol::ask_user_tool_definition().parameters.value; }
    // The arguments are not looked at. The call returns at once, and the text itself tells the
    // model to stop and wait for the answer.
    host_tools::ToolResult<host_tools::ToolOutput> call(const Json&, const host_tools::ToolCallContext&) const override {
        host_tools::ToolOutput out;
        out.content = std::string(kAskUserWaiting);
        return out;
    }
};

// Each call brings the whole list and is judged on its own; nothing is merged with an earlier one.
class UpdateTaskPlanTool final : public host_tools::HostTool {
public:
    std::string name() const override { return "update_task_plan"; }
    std::string description() const override { return agent_protocol::update_task_plan_tool_definition().description; }
    Json input_schema() const override { return agent_protocol::update_task_plan_tool_definition().parameters.value; }
    host_tools::ToolResult<host_tools::ToolOutput> call(const Json& arguments,
                                                        const host_tools::ToolCallContext&) const override {
        auto fail = [](std::string m) { return std::unexpected(HostToolError::invalid_arguments(std::move(m))); };
        // Arguments that are not an object are mapped to end(), so the next test covers them
        // together with a missing member.
        const auto items = arguments.is_object() ? arguments.find("items") : arguments.end();
        if (items == arguments.end() || !items->is_array()) return fail("items 必须是数组");
        if (items->empty() || items->size() > 12) {
            return fail("items 数量必须在 1-12 条之间,实际 " + std::to_string(items->size()) + " 条");
        }
        size_t done = 0;
        // The first bad item fails the whole call, and the message counts items from 1.
        for (size_t i = 0; i < items->size(); ++i) {
            const Json& item = (*items)[i];
            const std::string n = std::to_string(i + 1);
            const auto title = item.is_object() ? item.find("title") : item.end();
            if (title == item.end() || !title->is_string() ||
                core::trim_unicode_whitespace(title->get_ref<const std::string&>()).empty()) {
                return fail("第 " + n + " 条缺少非空 title");
            }
            // Counts characters after trimming, not bytes: 60 Chinese characters pass although
            // they take 180 bytes.
            if (core::count_scalars(core::trim_unicode_whitespace(title->get_ref<const std::string&>())) > 60) {
                return fail("第 " + n + " 条 title 超过 60 字");
            }
            // Needs an object; other items have already failed the title check.
            const auto status = item.find("status");
            if (status == item.end() || !status->is_string() ||
                (*status != "pending" && *status != "doing" && *status != "done")) {
                return fail("第 " + n + " 条 status 必须是 pending/doing/done");
            }
            if (*status == "done") ++done;
        }
        // Three items with one of them done give accepted 3 and done 1.
        Json answer = Json::object();
        answer["accepted"] = items->size();
        answer["done"] = done;
        answer["note"] = "清单已发布到用户界面;每完成一条请再次全量提交最新状态";
        host_tools::ToolOutput out;
        out.content = core::to_json_text(answer);
        return out;
    }
};

}  // namespace

std::unique_ptr<host_tools::HostTool> ask_user_tool() { return std::make_unique<AskUserTool>(); }
std::unique_ptr<host_tools::HostTool> update_task_plan_tool() { return std::make_unique<UpdateTaskPlanTool>(); }

}  // namespace qm::agent_tools
