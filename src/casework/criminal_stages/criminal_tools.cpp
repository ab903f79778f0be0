// The three criminal write tools as the agent sees them, and the checks of a
// call up to its writer.
#include "casework/criminal_stages/criminal_tools.h"

#include <type_traits>

#include "foundation/commands/command_table.h"
#include "casework/criminal_stages/custody_writer.h"
#include "casework/criminal_stages/stage_writer.h"

namespace qm::criminal_stages {

namespace {

using core::Json;
using host_tools::HostToolError;

// One class serves all three tools and switches on this value for name, description, schema and
// call. A new kind needs a case in each of those switches and a place in the list of
// criminal_write_tool_set.
enum class ToolKind { stage, custody_measure, custody_deadline };

// The schema can only demand keys that every call needs, so the rules that differ between enter
// and end are told to the agent here and enforced later by the validator.
constexpr const char* kStageDescription =
    "记录用户确认的刑事阶段进入或结束。案件由 Host 绑定；缺 person/Procedure 时先 ask_user 明确确认最小自举。enter 须确定人员"
    "（subjectPartyEntityId 或 subjectName）与 Procedure（procedureId 或 procedureStage）。end 只接受既有 subjectPartyEntityId 与 "
    "procedureId，不接受 subjectName、procedureStage、caseNumberRaw、authority。回执同时给出 personId 与同值的 "
    "subjectPartyEntityId，以及 procedureId。";
// Spells out the one change that is easily mistaken for a new start: detention to arrest is action
// change, changeKind changed, resultingMeasureKind arrest, with the three ids from the start
// receipt.
constexpr const char* kMeasureDescription =
    "记录用户确认的强制措施开始或同一措施历史变更。案件由 Host 绑定；禁止用 start 覆盖未释放措施。start 须 measureKind（detention "
    "等，不得为 released）+ 人员（subjectPartyEntityId 或 subjectName）+ Procedure（procedureId 或 procedureStage）；可带 "
    "authority、custodyPlace；不接受 custodyMeasureId、changeKind、resultingMeasureKind。拘留转逮捕 = action:change、"
    "changeKind:changed、resultingMeasureKind:arrest，带上 start 回执的 subjectPartyEntityId、procedureId、custodyMeasureId。"
    "解除 = changeKind:released + resultingMeasureKind:released。change 不接受 subjectName、procedureStage、caseNumberRaw、"
    "authority、measureKind、custodyPlace；逮捕的批准机关、羁押场所本工具不记录，写进回复正文即可。start 回执含 "
    "custodyMeasureId（与 recordId 同值）及 subjectPartyEntityId。";
// After a change the receipt's recordId names the change row, while custodyMeasureId still names
// the measure. The text insists on the latter because a deadline hangs on the measure.
constexpr const char* kDeadlineDescription =
    "记录用户明确确认的羁押期限具体日期。不得计算、猜测、延长或重算日期，案件由 Host 绑定。custodyMeasureId 用 start 或 change "
    "回执里的 custodyMeasureId 字段（不是 recordId）。change 回执的 recordId 是变更行 id，与措施 id 不同。dueOn 为用户确认的 "
    "YYYY-MM-DD，原样写入。";

// With non_empty the schema asks for at least one character. That does not cover strings with
// leading or trailing blanks, which the validator refuses with its own message.
Json text_property(const char* description, bool non_empty = true) {
    Json p = {{"type", "string"}, {"description", description}};
    if (non_empty) p["minLength"] = 1;
    return p;
}

// The values must stay in step with the names the argument reader accepts, since a value it does
// not know, such as `house_arrest`, is refused as an unknown variant.
Json enum_property(std::vector<std::string> values, const char* description) {
    return Json{{"type", "string"}, {"enum", values}, {"description", description}};
}

// The six person and procedure keys; the deadline tool describes four of
// them differently.
void add_common(Json& props, bool deadline) {
    constexpr const char* kFirstOnly = "只在需要首次建立人员 / 程序时使用；批准机关等信息本工具不记录，写进回复正文。";
    props["subjectPartyEntityId"] = text_property(
        "既有自然人稳定 ID。change 与 stage end 必填，取上一步回执的 subjectPartyEntityId（与 personId 同值）。");
    // The temporary string lives until the end of the full statement, so its c_str() pointer holds
    // for the whole text_property call. Keeping that pointer in a variable first would leave it
    // dangling. The same goes for the three similar properties below.
    props["subjectName"] = text_property(
        deadline ? (std::string("人员姓名。") + kFirstOnly).c_str()
                 : "人员姓名，仅 start 或 stage enter 首次记录时可用。change 与 stage end 不接受。");
    props["procedureId"] =
        text_property("既有刑事 Procedure 稳定 ID。change 与 stage end 必填，取上一步回执的 procedureId。");
    props["procedureStage"] = enum_property(
        {"investigation", "review_prosecution", "first_instance", "second_instance", "supervision_review", "retrial"},
        deadline ? (std::string("刑事阶段。") + kFirstOnly).c_str()
                 : "刑事阶段，仅 start 或 stage enter 首次记录时可用。change 与 stage end 不接受。");
    props["caseNumberRaw"] = text_property(
        deadline ? (std::string("案号原文。") + kFirstOnly).c_str()
                 : "案号原文，仅 start 或 stage enter 首次自举时可用。change 与 stage end 不接受。");
    props["authority"] = text_property(
        deadline ? (std::string("办案机关。") + kFirstOnly).c_str()
                 : "办案机关，仅 start 或 stage enter 时记录。change 不接受；逮捕批准机关写进回复正文即可。");
}

// Starts from the six common keys and adds those of the kind: two for a stage (8 in all), six for
// a measure (12), three for a deadline (9). The required list holds just the keys needed whatever
// the action is.
Json input_schema_of(ToolKind kind) {
    Json props = Json::object();
    Json required;
    switch (kind) {
        case ToolKind::stage:
            add_common(props, false);
            props["action"] = enum_property({"enter", "end"}, "enter=进入阶段；end=结束阶段。end 只接受既有 "
                                                              "subjectPartyEntityId 与 procedureId。");
            props["occurredAt"] = {{"type", "string"},
                                   {"format", "date-time"},
                                   {"description",
                                    "带 offset 的 RFC3339 时间，例如 2026-09-20T00:00:00+08:00。只知道日期时按当天零点、东八区补齐，"
                                    "不要只传 YYYY-MM-DD。"}};
            required = {"action", "occurredAt"};
            break;
        case ToolKind::custody_measure:
            add_common(props, false);
            props["action"] = enum_property({"start", "change"}, "start=新建强制措施；change=同一措施历史变更。拘留转逮捕必须 "
                                                                 "change，不得再 start。");
            // Leaves out released although the reader can parse it: a start that sends it gets the
            // validator's message pointing to action change, not an unknown variant error.
            props["measureKind"] = enum_property(
                {"detention", "arrest", "bail_pending_trial", "residential_surveillance", "other"},
                "start 必填：detention/arrest/bail_pending_trial/residential_surveillance/other，不得为 released。change "
                "不接受，改传 resultingMeasureKind。");
            props["custodyPlace"] = text_property("羁押场所，仅 start 时记录。change 不接受；逮捕后场所写进回复正文即可。", false);
            props["custodyMeasureId"] = text_property(
                "既有措施编号。start 不接受（由 start 回执返回）；change 必填，取 start 回执的 custodyMeasureId。", false);
            props["changeKind"] = enum_property({"changed", "extended", "recalculated", "released"},
                                                "change 必填，与 resultingMeasureKind 成对。拘留转逮捕用 changed；解除用 "
                                                "released。");
            // Must agree with changeKind on released: changed with arrest passes, while extended
            // with released, or released with arrest, is refused. The schema cannot express the
            // pair, so the validator checks it.
            props["resultingMeasureKind"] = enum_property(
                {"detention", "arrest", "bail_pending_trial", "residential_surveillance", "released", "other"},
                "change 必填。拘留转逮捕用 arrest；解除必须 released。不得与 changeKind 一边 released 一边非 released。");
            // Nothing else can be required here, because start and change need different keys and
            // each refuses some of the other's: measureKind is a must for start and an error for
            // change.
            required = {"action"};
            break;
        case ToolKind::custody_deadline:
            add_common(props, true);
            props["custodyMeasureId"] = text_property(
                "用 start 或 change 回执里的 custodyMeasureId 字段（不是 recordId）。change 的 recordId 是变更行 id，不要当措施编号用。");
            props["title"] = text_property("期限名称，例如 羁押期限。");
            // The length of ten only bounds the shape. 2027-02-30 fits it and is still refused by
            // the validator, which checks that the day exists.
            props["dueOn"] = {{"type", "string"},
                              {"minLength", 10},
                              {"maxLength", 10},
                              {"format", "date"},
                              {"description", "用户确认的具体日期，YYYY-MM-DD，例如 2026-11-26。不得计算、猜测或改写。"}};
            required = {"custodyMeasureId", "title", "dueOn"};
            break;
    }
    return Json{{"type", "object"}, {"additionalProperties", false}, {"properties", props}, {"required", required}};
}

// Reads and checks the arguments of one kind; the title names the record
// the reader could not read.
template <typename Read, typename Validate>
auto read_and_check(const Json& args, const char* title, Read read, Validate validate) {
    // The decltype below is an unevaluated operand, so naming *in before the error check reads
    // nothing; it only gets the input type from the reader's return type.
    auto in = read(args);
    using Input = std::remove_cvref_t<decltype(*in)>;
    using Result = host_tools::ToolResult<Input>;
    // A reader failure is one message put behind the title, as in "刑事阶段参数无效：unknown field
    // `caseId`". Validator failures further down go out without the title, but both carry the
    // invalid_arguments code.
    if (!in) {
        std::string message(title);
        message.append("：").append(in.error());
        return Result(std::unexpected(HostToolError::invalid_arguments(std::move(message))));
    }
    auto ok = validate(*in);
    if (!ok) return Result(std::unexpected(HostToolError::invalid_arguments(ok.error())));
    return Result(std::move(*in));
}

// Inside the shell the run has the application's state, and with it the pages.
commands::EventHub* app_of(const host_tools::ToolCallContext& context) {
    // Without managed state the writer is handed a null hub. With state, its own EventHub wins,
    // and the shared commands::event_hub() is the fallback when the state holds none.
    if (!context.managed_state) return nullptr;
    if (auto* app = context.managed_state->get<commands::EventHub>()) return app;
    return &commands::event_hub();
}

// Keeps only its kind and a copy of the binding, and neither changes after construction. Whatever
// varies from call to call comes in through the arguments and the context.
class CriminalWriteTool final : public host_tools::HostTool {
public:
    CriminalWriteTool(ToolKind kind, std::optional<CriminalWriteBinding> binding)
        : kind_(kind), binding_(std::move(binding)) {}

    std::string name() const override {
        switch (kind_) {
            case ToolKind::stage: return "record_criminal_stage";
            case ToolKind::custody_measure: return "record_custody_measure";
            case ToolKind::custody_deadline: return "record_custody_deadline";
        }
        // Not reached for the three enumerators; it gives the function a value for a kind outside
        // them.
        return {};
    }
    std::string description() const override {
        switch (kind_) {
            case ToolKind::stage: return kStageDescription;
            case ToolKind::custody_measure: return kMeasureDescription;
            case ToolKind::custody_deadline: return kDeadlineDescription;
        }
        return {};
    }
    Json input_schema() const override { return input_schema_of(kind_); }
    bool mutates() const override { return true; }

    // The order of the checks decides which error the agent sees: binding, then case, then
    // arguments, then database, then the writer. Malformed arguments to an unbound tool therefore
    // report the missing binding, and bad arguments are reported even when the context has no
    // database.
    host_tools::ToolResult<host_tools::ToolOutput> call(const Json& args,
                                                        const host_tools::ToolCallContext& context) const override {
        if (!binding_) return std::unexpected(HostToolError::internal("刑事写入尚未绑定当前 Host run，拒绝执行"));
        // The test for an absent case id comes first because it guards the dereference after it. A
        // run without a case is refused just like one with another case.
        if (!context.case_id || *context.case_id != binding_->case_file_id)
            return std::unexpected(HostToolError::internal("刑事写入案件与当前 Host run 不一致"));
        switch (kind_) {
            case ToolKind::stage: {
                const RecordCriminalStageInput in = QM_TRY(read_and_check(
                    args, "刑事阶段参数无效", read_record_criminal_stage_input, validate_record_criminal_stage_input));
                if (!context.database)
                    return std::unexpected(HostToolError::internal("刑事写入尚未绑定当前 Host run，拒绝执行"));
                host_tools::ToolOutput out;
                // The case identity handed to the writer is the binding's and not taken from the
                // arguments; the input record has no field for it.
                out.content = QM_TRY(record_criminal_stage(*context.database, app_of(context), *binding_, in));
                return out;
            }
            case ToolKind::custody_measure: {
                const RecordCustodyMeasureInput in = QM_TRY(read_and_check(
                    args, "强制措施参数无效", read_record_custody_measure_input, validate_record_custody_measure_input));
                if (!context.database)
                    return std::unexpected(HostToolError::internal("刑事写入尚未绑定当前 Host run，拒绝执行"));
                host_tools::ToolOutput out;
                // Start and change share this writer; the validator has already made sure that the
                // fields fit the chosen action.
                out.content = QM_TRY(record_custody_measure(*context.database, app_of(context), *binding_, in));
                return out;
            }
            case ToolKind::custody_deadline: {
                const RecordCustodyDeadlineInput in = QM_TRY(read_and_check(
                    args, "羁押期限参数无效", read_record_custody_deadline_input, validate_record_custody_deadline_input));
                if (!context.database)
                    return std::unexpected(HostToolError::internal("刑事写入尚未绑定当前 Host run，拒绝执行"));
                host_tools::ToolOutput out;
                out.content = QM_TRY(record_custody_deadline(*context.database, app_of(context), *binding_, in));
                return out;
            }
        }
        return std::unexpected(HostToolError::internal("刑事写入尚未绑定当前 Host run，拒绝执行"));
    }

private:
    ToolKind kind_;
    // Empty when the set was built without a scope. The tool can then still give its name and
    // schema, but call refuses at its first check.
    std::optional<CriminalWriteBinding> binding_;
};

}  // namespace

host_tools::ToolSet criminal_write_tool_set(const std::optional<CriminalRunScope>& scope) {
    host_tools::ToolSet tools;
    if (scope && !scope->case_binding) return tools;
    // Two cases are left at this point: no scope, which gives an empty binding, or a scope whose
    // binding is present. Each tool gets its own copy.
    const std::optional<CriminalWriteBinding> binding = scope ? scope->case_binding : std::nullopt;
    // The order is visible to callers, and the tests pick tools by index: 0 stage, 1 measure, 2
    // deadline.
    for (ToolKind kind : {ToolKind::stage, ToolKind::custody_measure, ToolKind::custody_deadline})
        tools.push_back(std::make_unique<CriminalWriteTool>(kind, binding));
    return tools;
}

}  // namespace qm::criminal_stages
