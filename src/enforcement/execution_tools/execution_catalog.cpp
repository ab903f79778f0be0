// The execution page's restricted reader: it reads the one selected draft
// page by page and records, for a correction run, how much of it was read;
// the correction save checks that record before anything else.
#include "enforcement/execution_tools/execution_tools.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"

namespace qm::execution_tools {

using core::Json;

namespace {

// The execution page's reader: only the selected draft of the turn's case
// workspace, never a recognised material text.
class SelectedDraftReader final : public host_tools::HostTool {
public:
    SelectedDraftReader(std::string description, Json schema, const ExecutionDraftReaderSpec& spec)
        : description_(std::move(description)), schema_(std::move(schema)), spec_(spec), state_(spec.read_state) {
        // The progress record is held in state_ alone; the copy inside the stored spec is dropped
        // so that the tool keeps one reference to it.
        spec_.read_state.reset();
    }
    std::string name() const override { return "read_artifact"; }
    std::string description() const override { return description_; }
    Json input_schema() const override { return schema_; }
    // Checks the requested id, loads the draft afresh, checks its revision, cuts out one page and
    // records it. Nothing is cached between calls, so every page comes from the draft as it stands
    // at that moment.
    host_tools::ToolResult<host_tools::ToolOutput> call(const Json& arguments,
                                                        const host_tools::ToolCallContext&) const override {
        using host_tools::HostToolError;
        // The id is compared here although the schema already limits it to one value, so the rule
        // holds even for arguments that were not checked against the schema.
        const std::string& selected = spec_.selected_document_id;
        if (!arguments.is_object() || !arguments.contains("document_id") || !arguments["document_id"].is_string() ||
            arguments["document_id"].get<std::string>() != selected) {
            return std::unexpected(HostToolError::invalid_arguments("只能读取当前选中的执行助手草稿"));
        }
        auto conn = spec_.database->acquire();
        if (!conn) return std::unexpected(HostToolError::from_database(conn.error()));
        // The joins require draft, workspace and case to share one data space and to be
        // unarchived, and the last condition shuts out recognised material texts. A draft archived
        // after it was selected therefore gives no row.
        auto stmt = conn->get().prepare(
            "SELECT d.id, d.title, d.revision, d.current_body FROM workbench_documents d "
            "JOIN workbench_workspaces w ON w.id = d.workspace_id AND w.data_space_id = d.data_space_id "
            "JOIN case_files c ON c.id = w.case_id AND c.data_space_id = w.data_space_id "
            "WHERE d.id = ?1 AND d.data_space_id = ?2 AND d.workspace_id = ?3 AND d.archived_at IS NULL "
            "AND w.archived_at IS NULL AND w.case_id = ?4 AND c.archived_at IS NULL "
            "AND NOT EXISTS (SELECT 1 FROM material_workspace_documents m "
            "WHERE m.data_space_id = d.data_space_id AND m.document_id = d.id)");
        if (!stmt) return std::unexpected(HostToolError::from_database(stmt.error()));
        // The order must match the placeholders ?1 to ?4 in the query; all four are text, so a
        // swap would raise no error and simply find no row.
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
        // Stops before any progress is recorded, so a page of a changed report never counts as
        // read. Without an expected revision, whatever revision is current is served.
        if (spec_.expected_revision && *spec_.expected_revision != revision) {
            return std::unexpected(HostToolError::internal("报告自选择修改模式后已变化，请重新选择修改报告后再试。"));
        }
        // Leaves the target untouched when the value is not a whole number of zero or more, so a
        // bad argument falls back to the default instead of failing the call.
        auto whole = [](const Json& v, int64_t& out) {
            if (!v.is_number_integer() || v.get<int64_t>() < 0) return false;
            out = v.get<int64_t>();
            return true;
        };
        int64_t offset = 0, length = 24000;
        if (arguments.contains("offset")) whole(arguments["offset"], offset);
        // Caps the page: a length of 24000 or more fails the test and keeps the default of 24000.
        if (int64_t l = 0; arguments.contains("length") && whole(arguments["length"], l) && l <= 23999) length = l;
        // Offsets and lengths count Unicode characters, not bytes, so a page never splits a
        // Chinese character.
        const int64_t total = static_cast<int64_t>(core::count_scalars(body));
        // An offset past the end is pulled back to the end and gives an empty page with nothing
        // more to read.
        const int64_t start = std::min(offset, total);
        // For a draft of 50000 characters read from offset 48000, wanted is 72000 and end is
        // 50000, so has_more is false and next_offset is null. From offset 0, both wanted and
        // next_offset are 24000.
        const int64_t wanted = start + length;
        const int64_t end = std::min(wanted, total);
        if (state_) record_execution_report_read(*state_, revision, total, start, end);
        // The prefix is taken only for its byte length, which turns the character offset into the
        // place where the body can be cut.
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
    ExecutionDraftReaderSpec spec_;
    std::shared_ptr<ExecutionReportReadState> state_;
};

// Builds a closed schema that admits no properties beyond those listed. The reader itself does not
// reject extra arguments; it ignores them.
Json object_schema(Json properties, std::vector<std::string> required) {
    Json schema = Json::object();
    schema["additionalProperties"] = false;
    schema["properties"] = std::move(properties);
    schema["required"] = required;
    schema["type"] = "object";
    return schema;
}

}  // namespace

// Keeps one unbroken stretch from the start of the report, so read_end equal to total means that
// all of it was read in this revision.
void record_execution_report_read(ExecutionReportReadState& state, int64_t revision, int64_t total, int64_t start,
                                  int64_t end) {
    // The state is shared through a shared pointer, so each update is made under its lock.
    std::lock_guard g(state.mutex);
    // A read from the start begins the record anew, even if more had been read before; it is also
    // the only way to move the record to another revision.
    if (start == 0) {
        state.progress = ExecutionReportReadProgress{revision, end, total};
        return;
    }
    auto& p = state.progress;
    // A page counts only if it leaves no gap. After 0 to 24000, a page from 24000 to 48000 moves
    // read_end to 48000, but one starting at 30000 is ignored. Taking the maximum keeps a second
    // look at an earlier page from lowering the mark.
    if (p && p->revision == revision && p->read_end >= start && p->total == total) p->read_end = std::max(p->read_end, end);
}

// Returns null when the spec has no database, so the caller has to check the result before using
// the tool.
std::unique_ptr<host_tools::HostTool> execution_draft_reader_tool(const ExecutionDraftReaderSpec& spec) {
    if (!spec.database) return nullptr;
    std::string description = "仅读取 Host 已验证并在当前执行报告页选中的单一助手草稿；不能列出或读取其他文稿、材料识别稿。";
    // The enum holds just the selected id, which shows the model the one value it may pass; offset
    // and length stay optional.
    Json schema = object_schema(Json{{"document_id", Json{{"enum", Json::array({spec.selected_document_id})}, {"type", "string"}}},
                                     {"offset", Json{{"minimum", 0}, {"type", "integer"}}},
                                     {"length", Json{{"maximum", 24000}, {"minimum", 1}, {"type", "integer"}}}},
                                {"document_id"});
    return std::make_unique<SelectedDraftReader>(std::move(description), std::move(schema), spec);
}

}  // namespace qm::execution_tools
