// Definitions of the execution work report tools, the judge appeal trace and
// the adversarial review's progress texts. The owners of most of these calls
// (the execution report, the litigation-intelligence reports) are not part
// of this build: their tools are defined and answer every call plainly. The
// execution page's reader is real: it reads the one selected draft page by
// page and records, for a correction run, how much of it was read; the
// correction save checks that record before anything else.
#include "execution_tools/execution_tools.h"
#include "core/utf8.h"
#include "db/database.h"

namespace qm::execution_tools {

using core::Json;

namespace {

class DefinedTool final : public host_tools::HostTool {
public:
    DefinedTool(std::string name, std::string description, Json schema, bool mutates)
        : name_(std::move(name)), description_(std::move(description)), schema_(std::move(schema)), mutates_(mutates) {}
    std::string name() const override { return name_; }
    std::string description() const override { return description_; }
    Json input_schema() const override { return schema_; }
    bool mutates() const override { return mutates_; }
    host_tools::ToolResult<host_tools::ToolOutput> call(const Json&, const host_tools::ToolCallContext&) const override {
        return std::unexpected(
            host_tools::HostToolError::coded("tool_unavailable", "本工具所属的功能尚未接入（" + name_ + "）"));
    }

private:
    std::string name_, description_;
    Json schema_;
    bool mutates_;
};

host_tools::ToolResult<host_tools::ToolOutput> unavailable(const std::string& name) {
    return std::unexpected(host_tools::HostToolError::coded("tool_unavailable", "本工具所属的功能尚未接入（" + name + "）"));
}

// The correction form of the save: the revision it was given and the read
// progress are checked first; saving itself is not part of this build.
class CorrectionSaveTool final : public host_tools::HostTool {
public:
    CorrectionSaveTool(std::string description, Json schema, std::optional<int64_t> target_revision,
                       std::shared_ptr<ExecutionReportReadState> state)
        : description_(std::move(description)),
          schema_(std::move(schema)),
          target_revision_(target_revision),
          state_(std::move(state)) {}
    std::string name() const override { return "save_execution_report_correction"; }
    std::string description() const override { return description_; }
    Json input_schema() const override { return schema_; }
    bool mutates() const override { return true; }
    host_tools::ToolResult<host_tools::ToolOutput> call(const Json& arguments,
                                                        const host_tools::ToolCallContext&) const override {
        using host_tools::HostToolError;
        const Json* expected = arguments.is_object() && arguments.contains("expected_revision")
                                   ? &arguments["expected_revision"]
                                   : nullptr;
        if (!expected || !expected->is_number_integer() || expected->get<int64_t>() < 2) {
            return std::unexpected(HostToolError::invalid_arguments("纠错必须传入 read_artifact 返回的 expected_revision"));
        }
        const int64_t revision = expected->get<int64_t>();
        if (!target_revision_ || *target_revision_ != revision) {
            return std::unexpected(
                HostToolError::internal("报告自选择修改模式后已变化；本次未保存，请重新选择修改报告后再试。"));
        }
        if (!state_) return std::unexpected(HostToolError::internal("缺少报告读取状态"));
        std::optional<ExecutionReportReadProgress> progress;
        {
            std::lock_guard g(state_->mutex);
            progress = state_->progress;
        }
        if (!progress || progress->revision != revision || progress->read_end != progress->total || progress->total <= 0) {
            return std::unexpected(
                HostToolError::invalid_arguments("请先用 read_artifact 从头连续读完报告，带读取到的 revision 再保存"));
        }
        return unavailable(name());
    }

private:
    std::string description_;
    Json schema_;
    std::optional<int64_t> target_revision_;
    std::shared_ptr<ExecutionReportReadState> state_;
};

// The execution page's reader: only the selected draft of the turn's case
// workspace, never a recognised material text.
class SelectedDraftReader final : public host_tools::HostTool {
public:
    SelectedDraftReader(std::string description, Json schema, const ExecutionReportToolsSpec& spec,
                        std::shared_ptr<ExecutionReportReadState> state)
        : description_(std::move(description)), schema_(std::move(schema)), spec_(spec), state_(std::move(state)) {
        spec_.read_state.reset();
    }
    std::string name() const override { return "read_artifact"; }
    std::string description() const override { return description_; }
    Json input_schema() const override { return schema_; }
    host_tools::ToolResult<host_tools::ToolOutput> call(const Json& arguments,
                                                        const host_tools::ToolCallContext&) const override {
        using host_tools::HostToolError;
        const std::string& selected = *spec_.selected_document_id;
        if (!arguments.is_object() || !arguments.contains("document_id") || !arguments["document_id"].is_string() ||
            arguments["document_id"].get<std::string>() != selected) {
            return std::unexpected(HostToolError::invalid_arguments("只能读取当前选中的执行助手草稿"));
        }
        auto conn = spec_.database->acquire();
        if (!conn) return std::unexpected(HostToolError::from_database(conn.error()));
        auto stmt = conn->get().prepare(
            "SELECT d.id, d.title, d.revision, d.current_body FROM workbench_documents d "
            "JOIN workbench_workspaces w ON w.id = d.workspace_id AND w.data_space_id = d.data_space_id "
            "JOIN case_files c ON c.id = w.case_id AND c.data_space_id = w.data_space_id "
            "WHERE d.id = ?1 AND d.data_space_id = ?2 AND d.workspace_id = ?3 AND d.archived_at IS NULL "
            "AND w.archived_at IS NULL AND w.case_id = ?4 AND c.archived_at IS NULL "
            "AND NOT EXISTS (SELECT 1 FROM material_workspace_documents m "
            "WHERE m.data_space_id = d.data_space_id AND m.document_id = d.id)");
        if (!stmt) return std::unexpected(HostToolError::from_database(stmt.error()));
        const std::string* params[] = {&selected, &spec_.data_space_id, &spec_.workspace_id, &spec_.case_id};
        for (int i = 0; i < 4; ++i) {
            if (auto b = stmt->bind(i + 1, *params[i]); !b) return std::unexpected(HostToolError::from_database(b.error()));
        }
        auto row = stmt->step();
        if (!row) return std::unexpected(HostToolError::from_database(row.error()));
        if (!*row) return std::unexpected(HostToolError::internal("当前选中的执行助手草稿已失效"));
        const std::string id = stmt->column_text(0);
        const std::string title = stmt->column_text(1);
        const int64_t revision = stmt->column_int64(2);
        const std::string body = stmt->column_text(3);
        if (spec_.expected_revision && *spec_.expected_revision != revision) {
            return std::unexpected(HostToolError::internal("报告自选择修改模式后已变化，请重新选择修改报告后再试。"));
        }
        auto whole = [](const Json& v, int64_t& out) {
            if (!v.is_number_integer() || v.get<int64_t>() < 0) return false;
            out = v.get<int64_t>();
            return true;
        };
        int64_t offset = 0, length = 24000;
        if (arguments.contains("offset")) whole(arguments["offset"], offset);
        if (int64_t l = 0; arguments.contains("length") && whole(arguments["length"], l) && l <= 23999) length = l;
        const int64_t total = static_cast<int64_t>(core::count_scalars(body));
        const int64_t start = std::min(offset, total);
        const int64_t wanted = start + length;
        const int64_t end = std::min(wanted, total);
        if (state_) record_execution_report_read(*state_, revision, total, start, end);
        const std::string_view from_start = core::prefix_scalars(body, static_cast<size_t>(start));
        const std::string_view rest = std::string_view(body).substr(from_start.size());
        const std::string content(core::prefix_scalars(rest, static_cast<size_t>(end - start)));
        const bool has_more = wanted < total;
        Json answer = Json{{"document_id", id},
                           {"title", title},
                           {"revision", revision},
                           {"total_chars", total},
                           {"has_more", has_more},
                           {"next_offset", has_more ? Json(end) : Json(nullptr)},
                           {"content", content}};
        host_tools::ToolOutput out;
        out.content = core::to_json_text(answer);
        return out;
    }

private:
    std::string description_;
    Json schema_;
    ExecutionReportToolsSpec spec_;
    std::shared_ptr<ExecutionReportReadState> state_;
};

Json object_schema(Json properties, std::vector<std::string> required) {
    Json schema = Json::object();
    schema["additionalProperties"] = false;
    schema["properties"] = std::move(properties);
    schema["required"] = required;
    schema["type"] = "object";
    return schema;
}

Json text(size_t min, size_t max) { return Json{{"maxLength", max}, {"minLength", min}, {"type", "string"}}; }
Json one_of(std::string value) { return Json{{"enum", Json::array({std::move(value)})}, {"type", "string"}}; }
Json described(Json schema, std::string_view description) {
    schema["description"] = description;
    return schema;
}

constexpr std::string_view kSaveDescription =
    "保存当前 Host 绑定的执行报告。标题、固定章节、附录只列实际引用的稳定引用，不得编造，文稿版本均由 Host "
    "校验；不满足合同不会生成可导出报告。";

constexpr std::string_view kTraceJudgeDescription =
    "trace_judge_appeals — 承办法官裁判参考：从公开裁判文书里找出某位法官过往同类案件被二审撤销、发回的理由\n\n"
    "## 何时用\n上诉、二审答辩，或一审起诉前预防，律师想知道本案承办法官（或二审合议庭成员）在同类案件中被撤销、发回的"
    "真实理由时使用；只在诉讼案件的案内助手里可用；先读 judge-reference 技能。\n\n"
    "## 步骤\n1. 先用 mode=\"estimate\"：只做少量计数检索，返回一审数量、二审候选数、预计积分（典型值与区间，含反查费用 "
    "reverse_check_credits）、是否需要按年或季度切片以及 name_search_misses_judgments，不含案件内容；"
    "second_instance_*_search_listed 只是关键词候选（多为上诉请求），只能说「候选」，不能说成改判；出现 blocking_hint"
    "（二审无结果）时先核对二审法院全称和案由。\n2. 用 ask_user 把估算和范围告诉律师；律师确认后才用 mode=\"run\"，"
    "budget_credits 不超过确认的上限。\n3. run 在 Host 内按固定链路检索、匹配、核验，返回一份精简报告；到上限立即停止，"
    "返回已有结果并带 status=\"budget_exhausted\"。不要自己用 search_cases_normal / get_case_detail 拉法官或上诉清单：一次"
    "检索最多 50 条长摘要、十几万字，且没有积分上限；get_case_detail 只用于读一篇全文。\n\n"
    "## 输入\n法官姓名只用本案材料（判决书署名、传票、开庭通知、送达短信）里写的；一审法院必须给全称，同名法官会跨院混淆；"
    "案由按判决书或起诉状；一审判决写明「上诉于……」时务必填 appellate_court；years 默认 5、最多 10；budget_credits 是硬"
    "上限，每次检索 5 积分、每篇详情 10 积分；focus 默认 reversals_only，只走发回重审和撤销改判两路，full 拉全量二审清单，"
    "被上诉人需要维持案件的说理时才用；same_court_peers 默认 true，反查同院同案由二审撤销 / 发回案件的一审署名，署名含本人"
    "的计入本人，其余进同院简表；只按姓名检索找不到判决书的法院，关掉就得不到结论；role 默认 trial_judge，appellate_judge "
    "查二审法官被上级法院撤销 / 发回的案件，此时 appellate_court 必填。\n\n"
    "## 结果\nresult_counts 按撤回上诉 / 撤销发回 / 撤销指令审理 / 撤销并驳回起诉 / 撤销改判 / 部分改判 / 维持 / 其他计数；"
    "reversed_cases 每件带二审与一审案号、结果、合议庭、争议焦点、本院认为的关键句（原文）、reason_hint、署名核验和元典链接，"
    "署名标「疑似」的不进结论；same_court_other_judges_reversed 是同院其他法官的撤改理由，只作参考，不计入本人；inconclusive "
    "为 true 时只说「本次查不出结论」并给出 notes 第一条的原因；data_gaps 列出缺口。元典报错、积分不足或触及月度阈值时返回 "
    "status=\"stopped_by_error\"，把 stop.message 原样转告，不要换同义词重试。本工具只收集数据：不评价法官，不算改判率；"
    "只限民商事案件；理由只引 reasoning_excerpt；reversed_cases 为空不等于法官很少被改判。";

}  // namespace

void record_execution_report_read(ExecutionReportReadState& state, int64_t revision, int64_t total, int64_t start,
                                  int64_t end) {
    std::lock_guard g(state.mutex);
    if (start == 0) {
        state.progress = ExecutionReportReadProgress{revision, end, total};
        return;
    }
    auto& p = state.progress;
    if (p && p->revision == revision && p->read_end >= start && p->total == total) p->read_end = std::max(p->read_end, end);
}

host_tools::ToolSet execution_report_tools(const ExecutionReportToolsSpec& spec) {
    host_tools::ToolSet tools;
    // One record per correction run, shared by the save and the reader.
    std::shared_ptr<ExecutionReportReadState> state;
    if (spec.correction && spec.selected_document_id) {
        state = spec.read_state ? spec.read_state : std::make_shared<ExecutionReportReadState>();
    }
    tools.push_back(std::make_unique<DefinedTool>(
        "get_execution_workspace_context",
        "读取本轮 Host 冻结的当前案件、当前执行标签 section 投影；只返回同案执行账本的稳定身份、来源标签与已验证字段，"
        "材料正文请用 read_case_doc 读取。",
        object_schema(Json{{"section", one_of(spec.section)}}, {"section"}), false));
    const std::string title = spec.lead_verification ? "执行线索核验报告" : "执行工作报告";
    if (spec.correction) {
        Json change = object_schema(Json{{"find", text(1, 10000)}, {"replace", Json{{"maxLength", 10000}, {"type", "string"}}}},
                                    {"find", "replace"});
        Json changes = Json{{"items", change}, {"maxItems", 50}, {"minItems", 1}, {"type", "array"}};
        tools.push_back(std::make_unique<CorrectionSaveTool>(
            std::string(kSaveDescription),
            object_schema(Json{{"title", one_of(title)},
                               {"expected_revision", Json{{"minimum", 2}, {"type", "integer"}}},
                               {"changes", changes}},
                          {"title", "expected_revision", "changes"}),
            spec.expected_revision, state));
    } else {
        tools.push_back(std::make_unique<DefinedTool>(
            "save_artifact", std::string(kSaveDescription),
            object_schema(Json{{"title", one_of(title)}, {"content_md", text(1, 200000)}}, {"title", "content_md"}),
            true));
    }
    if (spec.selected_document_id) {
        std::string description = "仅读取 Host 已验证并在当前执行报告页选中的单一助手草稿；不能列出或读取其他文稿、材料识别稿。";
        Json schema = object_schema(Json{{"document_id", one_of(*spec.selected_document_id)},
                                         {"offset", Json{{"minimum", 0}, {"type", "integer"}}},
                                         {"length", Json{{"maximum", 24000}, {"minimum", 1}, {"type", "integer"}}}},
                                    {"document_id"});
        if (spec.database) {
            tools.push_back(std::make_unique<SelectedDraftReader>(std::move(description), std::move(schema), spec, state));
        } else {
            tools.push_back(std::make_unique<DefinedTool>("read_artifact", std::move(description), std::move(schema), false));
        }
    }
    Json board = Json{{"additionalProperties", Json{{"type", Json::array({"string", "null"})}}}, {"type", "object"}};
    Json zero = Json{{"maxLength", 500}, {"type", Json::array({"string", "null"})}};
    tools.push_back(std::make_unique<DefinedTool>(
        "submit_execution_board_projection",
        "在执行工作报告已被 Host 接受后提交执行vu JSON。封面「一、执行要素」已投影时再次提交会返回 already_projected，不覆盖。"
        "board 只用 13 个固定中文 key；单格超长或类型错误会拒收整包并带行号；未知 key 跳过；13 格全空必须写 zero_reason。",
        object_schema(Json{{"board", board}, {"zero_reason", zero}}, {"board"}), true));
    return tools;
}

std::unique_ptr<host_tools::HostTool> trace_judge_appeals_tool() {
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
    return std::make_unique<DefinedTool>("trace_judge_appeals", std::string(kTraceJudgeDescription),
                                         object_schema(std::move(properties), {"judge_name", "trial_court", "cause", "mode"}),
                                         false);
}

}  // namespace qm::execution_tools
