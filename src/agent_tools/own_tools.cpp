// The two general tools of every run that talk to the user through the
// workbench: the option-card question and the task checklist.
#include "agent_tools/agent_tools.h"
#include "core/utf8.h"

namespace qm::agent_tools {

using core::Json;
using host_tools::HostToolError;

namespace {

// Guidance for the model, not a check: the counts of questions and options appear in no schema
// bound, and AskUserTool::call() reads no arguments. The three overview field names are repeated
// in the enum of ask_user_schema(), and the wording of the 继续核验 option in its lead part, so those
// must be changed together.
constexpr std::string_view kAskUserDescription =
    "向用户发起「选项式追问」。起草正式文书或办理一件事时缺少关键事实，就用本工具追问，不要凭空编造，也不要把一串问题堆在正文里；"
    "界面把每个问题显示成可点选的选项卡片并带自由输入框，用户的回答在下一轮回到你这里。\r\n"
    "\r\n"
    "**什么时候问**：核心要素不清、指令有两三种合理理解、或者一个事实决定整篇走向时，在起草前问。起草类任务以一两轮背景追问为宜，"
    "选项里始终给出出口（如“以上信息够了,直接起草”，或单列一问“继续补充 / 够了,直接帮我写”）；用户选了出口就立即 save_artifact；"
    "身份、核心诉求和关键事实清楚后，一两轮即停。\r\n"
    "\r\n"
    "**不要问**：细枝末节（留 [占位]）；注入的案件上下文、案件总览或材料里已有的内容（先用 read_case_doc / find_in_document 查）；"
    "客套性的确认。\r\n"
    "\r\n"
    "**怎么问**：每轮 2-4 个关键问题，不要十个；每问 2-4 个预设 options，首选纯字符串，也接受带 label 的对象；"
    "选项覆盖不了的答案（姓名、全称、金额、日期）把 allow_input 设为 true；回复正文只写一句引导语；绝不伪造用户的选择、同意或授权。"
    "只有多个答案可以同时成立时才用多选，并给出合理的 min_selections / max_selections。\r\n"
    "\r\n"
    "**受限确认**：trusted_confirmation 只用于确认案件总览 our_side、procedure_stage 或 case_status 的一个固定候选："
    "一个问题、单选、不开 allow_input，candidate_option 逐字等于某个选项；Host 自行绑定当前案件、问题、候选与版本；"
    "一次只确认一个字段、一个候选，不得用于姓名、材料原文、自由描述、结论、删除、外部动作或权限。"
    "trusted_execution_lead_confirmation 只在执行线索 root run 返回 deferred 候选后使用，选项恰为 [\"继续核验\", \"暂不核验\"]，"
    "单选、不开自由输入。\r\n";

// The hard limits named under the constraints (1 to 12 items, 60 characters, three status words)
// are enforced in UpdateTaskPlanTool::call() and have to stay equal to it. The softer advice is
// not enforced: a title of 30 characters goes against the 20 advised here but is accepted.
constexpr std::string_view kUpdateTaskPlanDescription =
    "向用户界面发布或更新本轮任务计划清单。界面把清单显示成进度条式的勾选列表（已完成打勾划线、当前项转圈、待办置灰、右上角显示“已完成/总数”），"
    "让用户在任务进行中知道步骤。\r\n"
    "\r\n"
    "## 什么时候调用\r\n"
    "- 多步骤任务开始时先调用一次，列 3-6 条，每条 title 是不超过 20 字的动词短语，不写工具名；第一条 doing，其余 pending。\r\n"
    "- 每完成一条就再次调用，提交整份清单（全量，不是增量）。\r\n"
    "- 计划有变时重新提交整份清单。\r\n"
    "\r\n"
    "## 什么时候不要调用\r\n"
    "- 单步骤任务、普通问答、闲聊或澄清提问。\r\n"
    "- 不要把两步以内的工作包装成计划。\r\n"
    "\r\n"
    "## 约束\r\n"
    "- items 1-12 条，一般 3-6 条；title 非空，最多 60 字；status 只能是 pending、doing、done。\r\n"
    "- 清单只展示进度，不代替实际工作；title 里不要写敏感的材料原文。\r\n";

// The whole result of ask_user. The call returns at once and does not block for the user, so this
// text is what tells the model to stop and wait.
constexpr std::string_view kAskUserWaiting =
    "(已向用户发起提问,正在等待用户从选项卡片中选择或输入答案。请勿继续凭空假设,等用户回答后再继续。)";

Json str(std::string_view description) { return Json{{"description", description}, {"type", "string"}}; }

// Built from the inside out: the option object and the two confirmation objects go into the
// question, and the question into the list. In these braces a list made only of pairs that start
// with a string becomes a JSON object, so {{"a", "b"}} means {"a": "b"}; Json::array states
// outright that a list is meant.
Json ask_user_schema() {
    Json option_object = {{"properties", {{"description", {{"type", "string"}}}, {"label", {{"type", "string"}}}}},
                          {"required", Json::array({"label"})},
                          {"type", "object"}};
    // A closed object: both fields are required and others are refused by the schema. The enum
    // limits the field to three names, while the match between candidate_option and an entry of
    // options is put in words only, as the schema does not compare the two.
    Json trusted = {{"additionalProperties", false},
                    {"description", "仅在当前案件总览的固定候选需要律师确认时使用；它只是受限提案，Host "
                                    "会自行绑定当前案件、问题、选项与版本，普通文本不能据此写入"},
                    {"properties",
                     {{"candidate_option", str("必须逐字等于本问题 options 里的一个固定单选项")},
                      {"field_name", {{"enum", Json::array({"our_side", "procedure_stage", "case_status"})}, {"type", "string"}}}}},
                    {"required", Json::array({"field_name", "candidate_option"})},
                    {"type", "object"}};
    // Closed in the same way, but the target is named by the opaque id of a deferred candidate in
    // place of a field name.
    Json lead = {{"additionalProperties", false},
                 {"description", "仅在当前执行线索 root run 返回 deferred candidate 后，以固定单选向律师确认继续核验时使用；Host "
                                 "会自行验证 candidate 是否属于同一 run/workspace/session，普通文本不能据此外调"},
                 {"properties",
                  {{"candidate_id", str("必须是本轮 root 工具返回、仍处于 deferred 的候选 opaque id")},
                   {"candidate_option", str("必须逐字等于本问题 options 里的“继续核验”固定单选项")}}},
                 {"required", Json::array({"candidate_id", "candidate_option"})},
                 {"type", "object"}};
    // Only the question text is required. That max_selections may not exceed the number of options
    // stands in its description, because a fixed minimum cannot express a bound that depends on
    // another field.
    Json question = {
        {"properties",
         {{"allow_input", {{"description", "是否允许用户自己输入文字(选项穷尽不了、要填具体姓名/金额/日期时设 true)"}, {"type", "boolean"}}},
          {"max_selections", {{"description", "多选时最多选择几项，不得超过 options 数量"}, {"minimum", 1}, {"type", "integer"}}},
          {"min_selections", {{"description", "多选时至少选择几项"}, {"minimum", 0}, {"type", "integer"}}},
          {"multiple", {{"description", "是否允许多选。仅当多个选项可以同时成立时设 true；普通追问保持 false"}, {"type", "boolean"}}},
          {"options",
           {{"description", "预设选项(2-4 个常见答案,如 [\"个人\",\"公司\"]);首选纯字符串数组,也接受带 label 的对象形态;没有合适预设就留空数组"},
            {"items", {{"anyOf", Json::array({Json{{"type", "string"}}, option_object})}}},
            {"type", "array"}}},
          {"question", str("问题文本,简洁明确")},
          {"trusted_confirmation", trusted},
          {"trusted_execution_lead_confirmation", lead}}},
        {"required", Json::array({"question"})},
        {"type", "object"}};
    return Json{{"properties",
                 {{"questions",
                   {{"description", "要问用户的问题列表,一般 1-3 个阻塞性关键问题,别一次堆太多"},
                    {"items", question},
                    {"type", "array"}}}}},
                {"required", Json::array({"questions"})},
                {"type", "object"}};
}

// The schema gives the shape and the three status words but neither the limit on items nor that on
// title length. A call can therefore fit the schema and still be refused by call().
Json update_task_plan_schema() {
    Json item = {{"properties",
                  {{"status",
                    {{"description", "pending=待办 doing=正在做 done=已完成"},
                     {"enum", Json::array({"pending", "doing", "done"})},
                     {"type", "string"}}},
                   {"title", str("一句话任务名,≤20 字,用户能看懂的人话")}}},
                 {"required", Json::array({"title", "status"})},
                 {"type", "object"}};
    return Json{{"properties",
                 {{"items",
                   {{"description", "整份任务清单(全量提交,不是增量),按执行顺序排列,一般 3-6 条"},
                    {"items", item},
                    {"type", "array"}}}}},
                {"required", Json::array({"items"})},
                {"type", "object"}};
}

class AskUserTool final : public host_tools::HostTool {
public:
    std::string name() const override { return "ask_user"; }
    std::string description() const override { return std::string(kAskUserDescription); }
    Json input_schema() const override { return ask_user_schema(); }
    // Arguments and context are both ignored, so this call succeeds for any input and returns the
    // same fixed text.
    host_tools::ToolResult<host_tools::ToolOutput> call(const Json&, const host_tools::ToolCallContext&) const override {
        host_tools::ToolOutput out;
        out.content = std::string(kAskUserWaiting);
        return out;
    }
};

// Checks a submitted list and answers with its counts. Nothing is remembered between calls, which
// is why each call has to bring the full list and not just the changed items.
class UpdateTaskPlanTool final : public host_tools::HostTool {
public:
    std::string name() const override { return "update_task_plan"; }
    std::string description() const override { return std::string(kUpdateTaskPlanDescription); }
    Json input_schema() const override { return update_task_plan_schema(); }
    // Stops at the first breach and returns it as an argument error, so the counts are given only
    // for a list that passed as a whole.
    host_tools::ToolResult<host_tools::ToolOutput> call(const Json& arguments,
                                                        const host_tools::ToolCallContext&) const override {
        auto fail = [](std::string m) { return std::unexpected(HostToolError::invalid_arguments(std::move(m))); };
        // Arguments that are not an object are mapped to end(), so they get the same message as a
        // missing or non-array items. The end() test must stay first, as the iterator is
        // dereferenced right after it.
        const auto items = arguments.is_object() ? arguments.find("items") : arguments.end();
        if (items == arguments.end() || !items->is_array()) return fail("items 必须是数组");
        if (items->empty() || items->size() > 12) {
            return fail("items 数量必须在 1-12 条之间,实际 " + std::to_string(items->size()) + " 条");
        }
        size_t done = 0;
        for (size_t i = 0; i < items->size(); ++i) {
            const Json& item = (*items)[i];
            // Messages count from 1, so the item at index 0 is reported as number 1.
            const std::string n = std::to_string(i + 1);
            const auto title = item.is_object() ? item.find("title") : item.end();
            // The order of the tests matters: get_ref throws on a value that is not a string, so
            // the type is settled first. An item that is no object also lands here through end(),
            // and a title of blanks alone counts as empty.
            if (title == item.end() || !title->is_string() ||
                core::trim_unicode_whitespace(title->get_ref<const std::string&>()).empty()) {
                return fail("第 " + n + " 条缺少非空 title");
            }
            // Length is counted in Unicode scalars after trimming, not in bytes: 60 Chinese
            // characters take 180 bytes in UTF-8 and pass, the 61st fails, and blanks around the
            // title cost nothing.
            if (core::count_scalars(core::trim_unicode_whitespace(title->get_ref<const std::string&>())) > 60) {
                return fail("第 " + n + " 条 title 超过 60 字");
            }
            // find() needs no object test here, since an item that is not an object has already
            // failed on its title.
            const auto status = item.find("status");
            if (status == item.end() || !status->is_string() ||
                (*status != "pending" && *status != "doing" && *status != "done")) {
                return fail("第 " + n + " 条 status 必须是 pending/doing/done");
            }
            if (*status == "done") ++done;
        }
        Json answer = Json::object();
        // For a list with the statuses done, doing and pending the answer is accepted 3 and done
        // 1.
        answer["accepted"] = items->size();
        answer["done"] = done;
        answer["note"] = "清单已发布到用户界面;每完成一条请再次全量提交最新状态";
        host_tools::ToolOutput out;
        out.content = core::to_json_text(answer);
        return out;
    }
};

}  // namespace

// The tool classes are local to this translation unit, so callers obtain them through these two
// functions.
std::unique_ptr<host_tools::HostTool> ask_user_tool() { return std::make_unique<AskUserTool>(); }
std::unique_ptr<host_tools::HostTool> update_task_plan_tool() { return std::make_unique<UpdateTaskPlanTool>(); }

}  // namespace qm::agent_tools
