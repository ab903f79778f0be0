// Definitions of the execution work report tools and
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

// A tool that shows the model its name, description and schema but has nothing behind it: call()
// ignores its arguments and returns the coded error tool_unavailable, so no input is ever checked
// here.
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

// The same code and wording as DefinedTool::call, for a tool that has a class of its own and runs
// checks before it gives this answer.
host_tools::ToolResult<host_tools::ToolOutput> unavailable(const std::string& name) {
    return std::unexpected(host_tools::HostToolError::coded("tool_unavailable", "本工具所属的功能尚未接入（" + name + "）"));
}

// The correction form of the save: the revision it was given and the read
// progress are checked first; saving itself is not part of this build.
class CorrectionSaveTool final : public host_tools::HostTool {
public:
    // target_revision is the revision noted when the correction was chosen, and state is the
    // record the reader writes to. Either may be empty; call() then refuses instead of assuming a
    // value.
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
        // The subscript is reached only once the arguments are known to be an object that holds
        // the key, so a malformed call ends in the refusal below and not in a bad lookup.
        const Json* expected = arguments.is_object() && arguments.contains("expected_revision")
                                   ? &arguments["expected_revision"]
                                   : nullptr;
        // The lower bound repeats the schema's minimum of 2, so a call that passes 1, a string or
        // nothing is turned away here whether or not the schema was enforced earlier.
        if (!expected || !expected->is_number_integer() || expected->get<int64_t>() < 2) {
            return std::unexpected(HostToolError::invalid_arguments("纠错必须传入 read_artifact 返回的 expected_revision"));
        }
        const int64_t revision = expected->get<int64_t>();
        // Without a target revision every save is refused. With one, the two must be equal: if
        // revision 5 was selected and the agent passes 6, the report has moved on and the user
        // must choose it again.
        if (!target_revision_ || *target_revision_ != revision) {
            return std::unexpected(
                HostToolError::internal("报告自选择修改模式后已变化；本次未保存，请重新选择修改报告后再试。"));
        }
        // execution_report_tools makes no record for a correction run without a selected draft, so
        // the pointer can be null here.
        if (!state_) return std::unexpected(HostToolError::internal("缺少报告读取状态"));
        std::optional<ExecutionReportReadProgress> progress;
        {
            // Copied under the lock, so the four conditions below look at one consistent record
            // even if a read is being recorded at the same time.
            std::lock_guard g(state_->mutex);
            progress = state_->progress;
        }
        // The whole body of this very revision must have been read. With 30000 characters, a first
        // page leaves read_end at 24000 and the save is refused; the page from 24000 brings it to
        // 30000 and passes. An empty body never passes, because total must be above zero.
        if (!progress || progress->revision != revision || progress->read_end != progress->total || progress->total <= 0) {
            return std::unexpected(
                HostToolError::invalid_arguments("请先用 read_artifact 从头连续读完报告，带读取到的 revision 再保存"));
        }
        // Passing all the checks still ends in tool_unavailable, so no path through this method
        // writes anything.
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
        // The copied spec would hold a second reference to the read record. Recording goes through
        // state_ alone, which is null when no correction is running.
        spec_.read_state.reset();
    }
    std::string name() const override { return "read_artifact"; }
    std::string description() const override { return description_; }
    Json input_schema() const override { return schema_; }
    host_tools::ToolResult<host_tools::ToolOutput> call(const Json& arguments,
                                                        const host_tools::ToolCallContext&) const override {
        using host_tools::HostToolError;
        // Dereferenced without a test: execution_report_tools builds this reader only when a draft
        // is selected and a database is given, and both must stay true for any other caller.
        const std::string& selected = *spec_.selected_document_id;
        if (!arguments.is_object() || !arguments.contains("document_id") || !arguments["document_id"].is_string() ||
            arguments["document_id"].get<std::string>() != selected) {
            return std::unexpected(HostToolError::invalid_arguments("只能读取当前选中的执行助手草稿"));
        }
        auto conn = spec_.database->acquire();
        if (!conn) return std::unexpected(HostToolError::from_database(conn.error()));
        // The scope is proved again on each call. The joins tie the document to its workspace and
        // case within one data space, an archived document, workspace or case yields no row, and
        // NOT EXISTS shuts out documents that are linked to case material.
        auto stmt = conn->get().prepare(
            "SELECT d.id, d.title, d.revision, d.current_body FROM workbench_documents d "
            "JOIN workbench_workspaces w ON w.id = d.workspace_id AND w.data_space_id = d.data_space_id "
            "JOIN case_files c ON c.id = w.case_id AND c.data_space_id = w.data_space_id "
            "WHERE d.id = ?1 AND d.data_space_id = ?2 AND d.workspace_id = ?3 AND d.archived_at IS NULL "
            "AND w.archived_at IS NULL AND w.case_id = ?4 AND c.archived_at IS NULL "
            "AND NOT EXISTS (SELECT 1 FROM material_workspace_documents m "
            "WHERE m.data_space_id = d.data_space_id AND m.document_id = d.id)");
        if (!stmt) return std::unexpected(HostToolError::from_database(stmt.error()));
        // The order must follow the numbered parameters: ?1 document, ?2 data space, ?3 workspace,
        // ?4 case. Binding starts at 1, the array at 0.
        const std::string* params[] = {&selected, &spec_.data_space_id, &spec_.workspace_id, &spec_.case_id};
        for (int i = 0; i < 4; ++i) {
            if (auto b = stmt->bind(i + 1, *params[i]); !b) return std::unexpected(HostToolError::from_database(b.error()));
        }
        auto row = stmt->step();
        // A step has two ways to fall short: the query failed, which is passed on as a database
        // error, or it found no row, which means the draft no longer meets the conditions above.
        if (!row) return std::unexpected(HostToolError::from_database(row.error()));
        if (!*row) return std::unexpected(HostToolError::internal("当前选中的执行助手草稿已失效"));
        const std::string id = stmt->column_text(0);
        const std::string title = stmt->column_text(1);
        const int64_t revision = stmt->column_int64(2);
        const std::string body = stmt->column_text(3);
        // Stops the read before anything is recorded, so progress never builds up on a revision
        // the save would refuse. When no revision was noted, any current one is served.
        if (spec_.expected_revision && *spec_.expected_revision != revision) {
            return std::unexpected(HostToolError::internal("报告自选择修改模式后已变化，请重新选择修改报告后再试。"));
        }
        // Writes to out only when the value is a whole number of zero or more. A bad offset such
        // as -5 or "10" therefore leaves the default in place and raises no error.
        auto whole = [](const Json& v, int64_t& out) {
            if (!v.is_number_integer() || v.get<int64_t>() < 0) return false;
            out = v.get<int64_t>();
            return true;
        };
        int64_t offset = 0, length = 24000;
        if (arguments.contains("offset")) whole(arguments["offset"], offset);
        // A length up to 23999 replaces the default; 24000 or more just keeps the default of
        // 24000, so that is the largest page whatever the agent asks for.
        if (int64_t l = 0; arguments.contains("length") && whole(arguments["length"], l) && l <= 23999) length = l;
        // Offsets, lengths and totals count Unicode scalars, not bytes, so a page boundary cannot
        // cut a Chinese character in two.
        const int64_t total = static_cast<int64_t>(core::count_scalars(body));
        // Clamping the offset before adding the length keeps the sum small even for a huge offset.
        // An offset past the end gives an empty page.
        const int64_t start = std::min(offset, total);
        const int64_t wanted = start + length;
        const int64_t end = std::min(wanted, total);
        // The recorded range is the clamped one, so the last page ends exactly at total, which is
        // what the correction save compares with.
        if (state_) record_execution_report_read(*state_, revision, total, start, end);
        // The byte size of the first start characters is the byte position where the page begins.
        // For the body "中文ab" and start 1 the prefix is 3 bytes long, and the page is cut from
        // there.
        const std::string_view from_start = core::prefix_scalars(body, static_cast<size_t>(start));
        const std::string_view rest = std::string_view(body).substr(from_start.size());
        const std::string content(core::prefix_scalars(rest, static_cast<size_t>(end - start)));
        // With 50000 characters and offset 24000, wanted is 48000, so there is more and
        // next_offset is 48000. The next call wants 72000, ends at 50000 and answers with a null
        // next_offset.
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

// Closes the schema with additionalProperties false, so that an argument the tool does not know
// breaks the contract instead of passing unnoticed.
Json object_schema(Json properties, std::vector<std::string> required) {
    Json schema = Json::object();
    schema["additionalProperties"] = false;
    schema["properties"] = std::move(properties);
    schema["required"] = required;
    schema["type"] = "object";
    return schema;
}

Json text(size_t min, size_t max) { return Json{{"maxLength", max}, {"minLength", min}, {"type", "string"}}; }
// An enum with a single value pins an argument to one string, which is how the title, section and
// document id are fixed for the run.
Json one_of(std::string value) { return Json{{"enum", Json::array({std::move(value)})}, {"type", "string"}}; }
Json described(Json schema, std::string_view description) {
    schema["description"] = description;
    return schema;
}

constexpr std::string_view kSaveDescription =
    "保存当前 Host 绑定的执行报告。标题、固定章节、附录只列实际引用的稳定引用，不得编造，文稿版本均由 Host "
    "校验；不满足合同不会生成可导出报告。";

}  // namespace

void record_execution_report_read(ExecutionReportReadState& state, int64_t revision, int64_t total, int64_t start,
                                  int64_t end) {
    std::lock_guard g(state.mutex);
    // A read from the start replaces the record even if it covers less: after a full read, a new
    // first page sets the progress back to the end of that page.
    if (start == 0) {
        state.progress = ExecutionReportReadProgress{revision, end, total};
        return;
    }
    auto& p = state.progress;
    // With read_end at 24000, a page starting at 24000 extends it, while one starting at 30000
    // would leave a gap and is ignored. Rereading 10000 to 20000 changes nothing, since max never
    // lets the end move back.
    if (p && p->revision == revision && p->read_end >= start && p->total == total) p->read_end = std::max(p->read_end, end);
}

host_tools::ToolSet execution_report_tools(const ExecutionReportToolsSpec& spec) {
    host_tools::ToolSet tools;
    // One record per correction run, shared by the save and the reader.
    std::shared_ptr<ExecutionReportReadState> state;
    // Both tools must get the same pointer, or the save would never see what the reader recorded.
    // Outside a correction with a selected draft it stays null, and the reader then records
    // nothing.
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
        // find needs at least one character, but replace may be empty, which lets a change delete
        // text. One call carries 1 to 50 such changes.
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
        // Both branches offer the same name and schema, so the model sees no difference; without a
        // database the call answers tool_unavailable.
        if (spec.database) {
            tools.push_back(std::make_unique<SelectedDraftReader>(std::move(description), std::move(schema), spec, state));
        } else {
            tools.push_back(std::make_unique<DefinedTool>("read_artifact", std::move(description), std::move(schema), false));
        }
    }
    // Here additionalProperties is a schema and not false: the board takes any key as long as its
    // value is a string or null. The limit to fixed keys is stated only in the description.
    Json board = Json{{"additionalProperties", Json{{"type", Json::array({"string", "null"})}}}, {"type", "object"}};
    Json zero = Json{{"maxLength", 500}, {"type", Json::array({"string", "null"})}};
    tools.push_back(std::make_unique<DefinedTool>(
        "submit_execution_board_projection",
        "在执行工作报告已被 Host 接受后提交执行vu JSON。封面「一、执行要素」已投影时再次提交会返回 already_projected，不覆盖。"
        "board 只用 13 个固定中文 key；单格超长或类型错误会拒收整包并带行号；未知 key 跳过；13 格全空必须写 zero_reason。",
        object_schema(Json{{"board", board}, {"zero_reason", zero}}, {"board"}), true));
    return tools;
}


}  // namespace qm::execution_tools
