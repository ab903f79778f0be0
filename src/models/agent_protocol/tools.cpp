// The declarations of the question and task-plan tools as the runtime offers
// them to the model.
#include "models/agent_protocol/agent_protocol.h"
#include "models/agent_protocol/records.h"
#include "models/agent_protocol/requests.h"
#include "models/agent_protocol/tool_texts.h"
#include "models/agent_protocol/tools.h"

namespace qm::agent_protocol {

// The schema is built from the inside out: option, then question, then the list of questions.
// Nested braces holding a key and a value become object members, while Json::array marks the real
// lists, so that a list with one name, such as the required "label", stays a list.
PiToolDefinition ask_user_tool_definition() {
    // An option may be a bare string or an object that must have a label. Both "个人" and {"label":
    // "个人"} fit, and the description may be left out.
    const Json option = {
        {"anyOf",
         Json::array({Json{{"type", "string"}},
                      Json{{"type", "object"},
                           {"properties", {{"label", {{"type", "string"}}}, {"description", {{"type", "string"}}}}},
                           {"required", Json::array({"label"})}}})}};
    // Only the question text is required, so options may be missing or empty. The schema bounds
    // each selection count by itself (at least 0 and at least 1). That the maximum must not exceed
    // the number of options, or that a candidate_option must repeat an option word for word, is
    // said only in the descriptions. Both confirmation objects refuse extra properties.
    const Json question = {
        {"type", "object"},
        {"properties",
         {{"question", {{"type", "string"}, {"description", "问题文本,简洁明确"}}},
          {"options",
           {{"type", "array"},
            {"items", option},
            {"description",
             "预设选项(2-4 个常见答案,如 [\"个人\",\"公司\"]);首选纯字符串数组,也接受带 label 的对象形态;没有合适预设就留空数组"}}},
          {"allow_input",
           {{"type", "boolean"},
            {"description", "是否允许用户自己输入文字(选项穷尽不了、要填具体姓名/金额/日期时设 true)"}}},
          {"multiple",
           {{"type", "boolean"}, {"description", "是否允许多选。仅当多个选项可以同时成立时设 true；普通追问保持 false"}}},
          {"min_selections", {{"type", "integer"}, {"minimum", 0}, {"description", "多选时至少选择几项"}}},
          {"max_selections",
           {{"type", "integer"}, {"minimum", 1}, {"description", "多选时最多选择几项，不得超过 options 数量"}}},
          {"trusted_confirmation",
           {{"type", "object"},
            {"description",
             "仅在当前案件总览的固定候选需要律师确认时使用；它只是受限提案，Host 会自行绑定当前案件、问题、选项与版本，普通文本不能据此写入"},
            {"properties",
             {{"field_name", {{"type", "string"}, {"enum", Json::array({"our_side", "procedure_stage", "case_status"})}}},
              {"candidate_option",
               {{"type", "string"}, {"description", "必须逐字等于本问题 options 里的一个固定单选项"}}}}},
            {"required", Json::array({"field_name", "candidate_option"})},
            {"additionalProperties", false}}},
          {"trusted_execution_lead_confirmation",
           {{"type", "object"},
            {"description",
             "仅在当前执行线索 root run 返回 deferred candidate 后，以固定单选向律师确认继续核验时使用；Host 会自行验证 candidate 是否属于同一 run/workspace/session，普通文本不能据此外调"},
            {"properties",
             {{"candidate_id",
               {{"type", "string"}, {"description", "必须是本轮 root 工具返回、仍处于 deferred 的候选 opaque id"}}},
              {"candidate_option",
               {{"type", "string"}, {"description", "必须逐字等于本问题 options 里的“继续核验”固定单选项"}}}}},
            {"required", Json::array({"candidate_id", "candidate_option"})},
            {"additionalProperties", false}}}}},
        {"required", Json::array({"question"})}};
    // The model sends one object with a questions list, even for a single question. The advice of
    // one to three questions is description text and sets no limit in the schema.
    const Json schema = {
        {"type", "object"},
        {"properties",
         {{"questions",
           {{"type", "array"},
            {"description", "要问用户的问题列表,一般 1-3 个阻塞性关键问题,别一次堆太多"},
            {"items", question}}}}},
        {"required", Json::array({"questions"})}};
    // The last value marks the tool as not mutating. The order of the values follows the fields of
    // PiToolDefinition.
    return {"ask_user", detail::kAskUserDescription, SortedJson{schema}, false};
}

// An entry needs both its title and one of three fixed status words. The limit of 20 characters is
// only told to the model; a longer title still fits the schema.
PiToolDefinition update_task_plan_tool_definition() {
    const Json entry = {
        {"type", "object"},
        {"properties",
         {{"title", {{"type", "string"}, {"description", "一句话任务名,≤20 字,用户能看懂的人话"}}},
          {"status",
           {{"type", "string"},
            {"enum", Json::array({"pending", "doing", "done"})},
            {"description", "pending=待办 doing=正在做 done=已完成"}}}}},
        {"required", Json::array({"title", "status"})}};
    // The list is described as the whole plan and not a change to it, and entries have no id. A
    // call that sends only the one finished task would therefore read as a plan with one task.
    const Json schema = {
        {"type", "object"},
        {"properties",
         {{"items",
           {{"type", "array"},
            {"description", "整份任务清单(全量提交,不是增量),按执行顺序排列,一般 3-6 条"},
            {"items", entry}}}}},
        {"required", Json::array({"items"})}};
    return {"update_task_plan", detail::kUpdateTaskPlanDescription, SortedJson{schema}, false};
}

}  // namespace qm::agent_protocol
