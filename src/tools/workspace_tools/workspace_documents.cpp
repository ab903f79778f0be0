// The workbench agent's reads of its workspace documents: `list_artifacts`
// (stable ids, titles, kinds, revisions and lengths, never a body or a path)
// and `read_artifact` (a window of one document's body, looked up again in
// the run's workspace on every call), with the edit policy each document is
// shown under; and the case-wide list and read over a case's workspaces.
#include <algorithm>

#include "tools/workspace_tools/artifact_edit_policy.h"
#include "agent/agent_tools/shaping.h"
#include "tools/workspace_tools/workspace_documents.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"

namespace qm::workspace_tools {

using core::Json;
using host_tools::HostToolError;
using host_tools::ToolOutput;
using host_tools::ToolResult;

namespace {

// One entry of the agent's list. edit_policy is null when there is no read-only reason, so the key
// is present either way. is_current_editing is false for all entries when the context names no
// editor document. The length counts characters, not bytes, in the unit that read_artifact takes
// for its offset and length: 合同A counts as 3 although it is 7 bytes long.
Json list_item(const WorkspaceDocumentRow& r, const WorkspaceToolContext& context) {
    const auto reason = document_read_only_reason(r);
    return Json{{"ai_editable", ai_editable(r)},
                {"document_id", r.id},
                {"document_kind", r.document_kind},
                {"document_kind_label", label_document_kind(r)},
                {"edit_policy", reason ? Json(*reason) : Json(nullptr)},
                {"is_current_editing", context.editor_document_id && *context.editor_document_id == r.id},
                {"kind", r.stored_kind},
                {"length", core::count_scalars(r.current_body)},
                {"revision", r.revision},
                {"title", r.title}};
}

ToolResult<ToolOutput> answer(const Json& value, bool pretty) {
    ToolOutput out;
    out.content = pretty ? core::to_json_text_pretty(value) : core::to_json_text(value);
    return out;
}

// Holds a shared context and no rows, so each call queries the workspace again and shows its state
// at that moment. The arguments are ignored, and an empty workspace gives an empty array rather
// than an error.
class ListArtifactsTool final : public host_tools::HostTool {
public:
    explicit ListArtifactsTool(std::shared_ptr<WorkspaceToolContext> context) : context_(std::move(context)) {}
    std::string name() const override { return "list_artifacts"; }
    std::string description() const override {
        return "列出当前 workspace 的工作台文稿摘要，并明确区分材料识别稿与助手文稿；只返回稳定 ID、标题、类别、revision、正文长度及"
               "当前编辑标记，不返回正文或路径。";
    }
    Json input_schema() const override { return Json{{"additionalProperties", false}, {"type", "object"}}; }
    ToolResult<ToolOutput> call(const Json&, const host_tools::ToolCallContext&) const override {
        auto rows = list_workspace_documents(*context_);
        if (!rows) return std::unexpected(rows.error());
        Json items = Json::array();
        for (const auto& r : *rows) items.push_back(list_item(r, *context_));
        return answer(items, true);
    }

private:
    std::shared_ptr<WorkspaceToolContext> context_;
};

// Reads a window of one document and notes that document in the shared context as the latest
// target. An id that misses is answered with the list of valid documents, so the agent can correct
// itself without another list call.
class ReadArtifactTool final : public host_tools::HostTool {
public:
    explicit ReadArtifactTool(std::shared_ptr<WorkspaceToolContext> context) : context_(std::move(context)) {}
    std::string name() const override { return "read_artifact"; }
    std::string description() const override {
        return "按 document_id、offset、length 读取当前 workspace 文稿正文片段；每次读取重新校验 DataSpace、workspace 与活动状态。";
    }
    // The bounds here repeat those enforced in code: 64 is also the longest id
    // acceptable_document_id takes, and call tests the range 1 to 30000 again. Change both sides
    // together.
    Json input_schema() const override {
        return Json{{"additionalProperties", false},
                    {"properties",
                     {{"document_id", {{"maxLength", 64}, {"minLength", 1}, {"type", "string"}}},
                      {"length", {{"maximum", 30000}, {"minimum", 1}, {"type", "integer"}}},
                      {"offset", {{"minimum", 0}, {"type", "integer"}}}}},
                    {"required", Json::array({"document_id"})},
                    {"type", "object"}};
    }
    std::optional<std::string> activity_label(const Json& arguments, const host_tools::ToolCallContext&) const override {
        // The object and key tests must come first, because indexing a const JSON value with a
        // missing key is not allowed.
        if (!arguments.is_object() || !arguments.contains("document_id") || !arguments["document_id"].is_string()) {
            return std::nullopt;
        }
        auto row = find_workspace_document(*context_, arguments["document_id"].get<std::string>());
        // A label is optional, so a failed lookup or a blank title gives no label instead of an
        // error; call reports the failure itself.
        if (!row || core::is_blank(row->title)) return std::nullopt;
        return std::string(core::prefix_scalars(row->title, 160));
    }
    ToolResult<ToolOutput> call(const Json& arguments, const host_tools::ToolCallContext&) const override {
        const Json* id = arguments.is_object() && arguments.contains("document_id") ? &arguments["document_id"] : nullptr;
        if (!id || !id->is_string() || core::is_blank(id->get<std::string>())) {
            return std::unexpected(HostToolError::invalid_arguments("缺少有效 document_id"));
        }
        // Absent, non-integer and negative values take the fallback, so a length of -5 or "20"
        // reads 8000 characters. Zero is not negative and passes through, which is why a length of
        // 0 reaches the range test below and is refused. The earlier id check has already made
        // sure that the arguments are an object.
        auto whole = [&](std::string_view key, uint64_t fallback) {
            auto it = arguments.find(key);
            if (it == arguments.end() || !it->is_number_integer() || it->get<int64_t>() < 0) return fallback;
            return it->get<uint64_t>();
        };
        const uint64_t offset = whole("offset", 0);
        const uint64_t length = whole("length", 8000);
        if (length < 1 || length > 30000) {
            return std::unexpected(HostToolError::invalid_arguments("length 必须在 1 到 30000 之间"));
        }
        const std::string document_id = id->get<std::string>();
        auto row = find_workspace_document(*context_, document_id);
        if (!row) {
            // Only InvalidArguments, the kind used for a malformed id or a miss, leads to the
            // helpful list. Database errors and an archived or wrongly scoped workspace are
            // returned as errors, since a list could not help there.
            if (row.error().kind != HostToolError::Kind::InvalidArguments) return std::unexpected(row.error());
            auto rows = list_workspace_documents(*context_);
            if (!rows) return std::unexpected(rows.error());
            Json available = Json::array();
            for (const auto& r : *rows) {
                available.push_back(Json{{"document_id", r.id},
                                         {"document_kind", r.document_kind},
                                         {"revision", r.revision},
                                         {"title", r.title}});
            }
            // Returned as a normal tool result, not as an error; document_id_invalid is what tells
            // the agent that nothing was read.
            return answer(Json{{"available_documents", std::move(available)},
                               {"document_id", document_id},
                               {"document_id_invalid", true},
                               {"message", row.error().message + "。下面是当前工作台文稿清单，请改用其中的 document_id 重试。"}},
                          false);
        }
        // A read may fill an empty target or replace one that an earlier read set, but it leaves
        // alone a target whose set_by_read is false. Reading A and then B therefore moves the
        // target to B, whereas a target set by other means stays. A case overview never becomes
        // the target through a read. The mutex covers the test and the assignment together,
        // because the context is shared.
        if (!row->is_case_overview) {
            std::lock_guard g(context_->last_target_mutex);
            auto& cell = context_->last_target;
            if (!cell || cell->set_by_read) cell = WorkspaceLastTarget{row->id, row->revision, true};
        }
        BodyWindow window = body_window(row->current_body, offset, length);
        Json out = Json{{"content", std::move(window.content)},
                        {"document_id", row->id},
                        {"has_more", window.has_more},
                        {"revision", row->revision},
                        {"title", row->title},
                        {"total_chars", window.total_chars}};
        // Added only when there is a reason, so here a missing key means no read-only reason,
        // whereas list_item writes null for that.
        if (auto reason = document_read_only_reason(*row)) out["edit_policy"] = *reason;
        return answer(agent_tools::sorted_json(out), false);
    }

private:
    std::shared_ptr<WorkspaceToolContext> context_;
};

}  // namespace

// The length and slash tests are cheap and turn away paths before the UUID test. Callers rely on
// this running before an id is looked up.
bool acceptable_document_id(std::string_view id) {
    return id.size() <= 64 && id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos &&
           core::is_uuid(id);
}

// Arguments are taken by value and moved in. The last target is not set here, so each new context
// starts without one; the case-wide lookups build a separate context for each workspace and pass
// no editor document.
std::shared_ptr<WorkspaceToolContext> new_workspace_tool_context(std::shared_ptr<const db::V5Database> database,
                                                                 std::string data_space_id, std::string workspace_id,
                                                                 workbench::ExpectedWorkspaceScope scope,
                                                                 std::optional<std::string> editor_document_id) {
    auto context = std::make_shared<WorkspaceToolContext>();
    context->database = std::move(database);
    context->data_space_id = std::move(data_space_id);
    context->workspace_id = std::move(workspace_id);
    context->scope = std::move(scope);
    context->editor_document_id = std::move(editor_document_id);
    return context;
}

// The scope that the workspace gate is asked to confirm: the case id must be the one the caller
// works for, or the gate can reject the workspace.
workbench::ExpectedWorkspaceScope case_workspace_scope(std::string case_id) {
    return {"case", std::move(case_id), std::nullopt};
}
workbench::ExpectedWorkspaceScope standalone_workspace_scope() { return {"standalone", std::nullopt, std::nullopt}; }

// Cuts a window measured in characters. With 5 characters, offset 1 and length 2 give the second
// and third, and has_more is true as 3 < 5. Offset 3 and length 10 give the last two with has_more
// false. An offset past the end is pulled back to 5, so the content is empty and has_more is
// false.
BodyWindow body_window(std::string_view body, uint64_t offset, uint64_t length) {
    BodyWindow w;
    w.total_chars = core::count_scalars(body);
    const uint64_t start = std::min(offset, w.total_chars);
    // Saturates instead of wrapping: a huge length added to start could overflow to a small stop,
    // which would cut the window short and report more text wrongly.
    const uint64_t stop = length > UINT64_MAX - start ? UINT64_MAX : start + length;
    const uint64_t end = std::min(w.total_chars, stop);
    // The prefix turns the character offset into a byte offset, so the cut falls on a character
    // boundary and never splits a multi-byte character.
    const std::string_view head = core::prefix_scalars(body, start);
    w.content = std::string(core::prefix_scalars(body.substr(head.size()), end - start));
    w.has_more = stop < w.total_chars;
    return w;
}

// Loads the live documents of one workspace, bodies included, most recently updated first. An
// archived workspace gives an empty list and no error, which is why find_workspace_document asks
// the gate afterwards.
ToolResult<std::vector<WorkspaceDocumentRow>> list_workspace_documents(const WorkspaceToolContext& context) {
    auto conn = context.database->acquire();
    if (!conn) return std::unexpected(HostToolError::from_database(conn.error()));
    // The selected columns are read by position, 0 to 7, in the loop below, so a change in their
    // order must be made in both places. A null kind becomes an empty string, and the id breaks
    // ties between equal update times to keep the order stable.
    auto stmt = conn->get().prepare(
        "SELECT d.id, d.title, d.revision, d.current_version, d.current_body, COALESCE(d.kind, ''), "
        "EXISTS (SELECT 1 FROM material_workspace_documents m WHERE m.data_space_id = d.data_space_id "
        "AND m.document_id = d.id), "
        "EXISTS (SELECT 1 FROM case_overview_report_heads h WHERE h.data_space_id = d.data_space_id "
        "AND h.workspace_id = d.workspace_id AND h.document_id = d.id) "
        "FROM workbench_documents d JOIN workbench_workspaces w ON w.id = d.workspace_id "
        "AND w.data_space_id = d.data_space_id "
        "WHERE d.data_space_id = ?1 AND d.workspace_id = ?2 AND d.archived_at IS NULL AND w.archived_at IS NULL "
        "ORDER BY d.updated_at DESC, d.id DESC");
    if (!stmt) return std::unexpected(HostToolError::from_database(stmt.error()));
    if (auto b = stmt->bind(1, context.data_space_id); !b) return std::unexpected(HostToolError::from_database(b.error()));
    if (auto b = stmt->bind(2, context.workspace_id); !b) return std::unexpected(HostToolError::from_database(b.error()));
    std::vector<WorkspaceDocumentRow> rows;
    while (true) {
        auto step = stmt->step();
        if (!step) return std::unexpected(HostToolError::from_database(step.error()));
        // A step that succeeds with false marks the end of the rows; a failed step has already
        // returned, so a partial list is never passed off as complete.
        if (!*step) break;
        WorkspaceDocumentRow r;
        r.id = stmt->column_text(0);
        r.title = stmt->column_text(1);
        r.revision = stmt->column_int64(2);
        r.current_version = stmt->column_int64(3);
        r.current_body = stmt->column_text(4);
        r.stored_kind = stmt->column_text(5);
        const bool recognition = stmt->column_int64(6) != 0;
        // Order matters: a row in the material table is a recognition draft whatever its stored
        // kind says. Otherwise a playbook kind is kept as it is, and every other value, the empty
        // one included, counts as an assistant draft.
        r.document_kind = recognition                       ? "material_recognition_draft"
                          : is_playbook_kind(r.stored_kind) ? r.stored_kind
                                                            : "assistant_draft";
        r.is_case_overview = stmt->column_int64(7) != 0;
        rows.push_back(std::move(r));
    }
    return rows;
}

// Finds a document by scanning the full list, so a lookup obeys the same data space, workspace and
// archive filters as the listing. The error kind is a contract with the callers: InvalidArguments
// means not in this workspace, and those that search a whole case then try the next one.
ToolResult<WorkspaceDocumentRow> find_workspace_document(const WorkspaceToolContext& context,
                                                         std::string_view document_id) {
    if (!acceptable_document_id(document_id)) {
        return std::unexpected(HostToolError::invalid_arguments("document_id 必须是当前工作台文稿的稳定身份，拒绝路径"));
    }
    auto rows = list_workspace_documents(context);
    if (!rows) return std::unexpected(rows.error());
    for (auto& r : *rows) {
        if (r.id == document_id) return std::move(r);
    }
    // Not here: a workspace that is archived or carries another scope says
    // so instead of passing for a miss.
    auto gate = workbench::load_workspace_scope(context.database->pool(), context.data_space_id, context.workspace_id,
                                                context.scope, "修改");
    if (!gate) {
        // Reported as Internal so that callers do not take it for a miss and go on searching or
        // offer a list. The scope is checked only after a miss; a row that was found has already
        // been returned.
        if (gate.error().code == "scope_rejected" || gate.error().code == "workspace_archived")
            return std::unexpected(HostToolError::internal(gate.error().message));
        // This case is only logged, and the answer is then the ordinary miss below.
        if (gate.error().code == "workspace_read_failed")
            base::append_diagnostic_log_line("[edit_artifact] workspace gate read failed reason=workspace_read_failed");
    }
    return std::unexpected(HostToolError::invalid_arguments("文稿不属于当前 workspace/data_space 或已失效"));
}

// Finds the workspaces that the case-wide reads search, in search order: most recently updated
// first, ties by id. The join needs a live case in the same data space, so an archived or unknown
// case gives an empty list, not an error.
std::expected<std::vector<std::string>, std::string> list_case_user_workspaces(
    std::shared_ptr<const db::V5Database> database, std::string_view data_space_id, std::string_view case_id) {
    const std::string prefix = "读取本案工作区失败：";
    auto conn = database->acquire();
    if (!conn) return std::unexpected(prefix + conn.error().text());
    auto stmt = conn->get().prepare(
        "SELECT w.id FROM workbench_workspaces w JOIN case_files c ON c.id = w.case_id AND c.data_space_id = "
        "w.data_space_id AND c.archived_at IS NULL WHERE w.data_space_id = ?1 AND w.scope_kind = 'case' AND "
        "w.case_id = ?2 AND w.workspace_purpose = 'user' AND w.archived_at IS NULL ORDER BY w.updated_at DESC, w.id ASC");
    if (!stmt) return std::unexpected(prefix + stmt.error().text());
    if (auto b = stmt->bind_all(data_space_id, case_id); !b) return std::unexpected(prefix + b.error().text());
    std::vector<std::string> ids;
    while (true) {
        auto step = stmt->step();
        if (!step) return std::unexpected(prefix + step.error().text());
        if (!*step) break;
        ids.push_back(stmt->column_text(0));
    }
    return ids;
}

// Looks for one document across the case's workspaces and lets the given shape build the JSON, so
// different readers share the search and differ only in their output. The length and id are tested
// before the database is touched. The offset has no upper limit here.
std::expected<core::Json, std::string> load_case_workspace_doc(std::shared_ptr<const db::V5Database> database,
                                                               std::string_view data_space_id, std::string_view case_id,
                                                               std::string_view document_id, uint64_t offset,
                                                               std::optional<uint64_t> length,
                                                               const DocumentReadShape& shape) {
    const uint64_t len = length.value_or(8000);
    if (len < 1 || len > 30000) return std::unexpected("length 必须在 1 到 30000 之间");
    if (!acceptable_document_id(document_id))
        return std::unexpected("document_id 必须是 list_case_workspace_docs 返回的文稿 id");
    auto workspaces = list_case_user_workspaces(database, data_space_id, case_id);
    if (!workspaces) return std::unexpected(workspaces.error());
    for (const auto& workspace : *workspaces) {
        auto context = new_workspace_tool_context(database, std::string(data_space_id), workspace,
                                                  case_workspace_scope(std::string(case_id)), std::nullopt);
        auto row = find_workspace_document(*context, document_id);
        if (row) return shape(*row, offset, len);
        // Only a miss lets the loop go on to the next workspace. Another error stops it, since
        // otherwise the closing message could claim that the document is in no workspace when one
        // could not be read.
        if (row.error().kind != HostToolError::Kind::InvalidArguments) return std::unexpected(row.error().text());
    }
    return std::unexpected("document_id「" + std::string(document_id) +
                           "」不属于本案的任何活动工作区；请先调用 list_case_workspace_docs 获取有效 id");
}

// Joins the lists of all workspaces, one after the other. Documents are ordered by update time
// within a workspace, not across the whole result. One failing workspace fails the entire call, so
// the caller never gets a list with silent gaps.
std::expected<std::vector<core::Json>, std::string> load_case_workspace_doc_list(
    std::shared_ptr<const db::V5Database> database, std::string_view data_space_id, std::string_view case_id,
    const DocumentListShape& shape) {
    auto workspaces = list_case_user_workspaces(database, data_space_id, case_id);
    if (!workspaces) return std::unexpected(workspaces.error());
    std::vector<core::Json> out;
    for (const auto& workspace : *workspaces) {
        auto context = new_workspace_tool_context(database, std::string(data_space_id), workspace,
                                                  case_workspace_scope(std::string(case_id)), std::nullopt);
        auto rows = list_workspace_documents(*context);
        if (!rows) return std::unexpected(rows.error().text());
        for (const auto& r : *rows) out.push_back(shape(r));
    }
    return out;
}

namespace {

// The part common to both read shapes. It carries no policy, because the two callers below differ
// in exactly that.
Json read_json(const WorkspaceDocumentRow& r, uint64_t offset, uint64_t length) {
    BodyWindow w = body_window(r.current_body, offset, length);
    return Json{{"content", std::move(w.content)}, {"document_id", r.id},       {"has_more", w.has_more},
                {"revision", r.revision},          {"title", r.title},          {"total_chars", w.total_chars}};
}
// The list counterpart of read_json: it gives a length in characters instead of content, so a
// caller can plan its windows before reading.
Json list_json(const WorkspaceDocumentRow& r) {
    return Json{{"document_id", r.id},
                {"document_kind", r.document_kind},
                {"document_kind_label", label_document_kind(r)},
                {"kind", r.stored_kind},
                {"length", core::count_scalars(r.current_body)},
                {"revision", r.revision},
                {"title", r.title}};
}
// Adds the policy last and then sorts, so the new keys do not simply trail the rest. Without a
// value for editable the key is left out altogether, which is not the same as false.
Json with_policy(Json value, std::string_view policy, std::optional<bool> editable) {
    value["edit_policy"] = std::string(policy);
    if (editable) value["editable"] = *editable;
    return agent_tools::sorted_json(value);
}

}  // namespace

// Shows the fixed read-only policy for every row, whatever its class, and gives no editable key,
// since this view offers no way to write.
core::Json workspace_doc_read_json(const WorkspaceDocumentRow& r, uint64_t offset, uint64_t length) {
    return with_policy(read_json(r, offset, length), kReadOnlyViewEditPolicy, std::nullopt);
}
// The row's own class decides here. The text and the flag come from the same classification that
// update_case_workspace_doc applies before saving, so a reader can see beforehand whether that
// policy check would refuse.
core::Json mcp_workspace_doc_read_json(const WorkspaceDocumentRow& r, uint64_t offset, uint64_t length) {
    const DocumentEditPolicy policy = classify_document_edit_policy(r);
    return with_policy(read_json(r, offset, length), mcp_edit_policy_text(policy), policy == DocumentEditPolicy::editable);
}
core::Json workspace_doc_list_item_json(const WorkspaceDocumentRow& r) {
    return with_policy(list_json(r), kReadOnlyViewEditPolicy, std::nullopt);
}
// Classifies each row just as the MCP read does, so the list and the read agree on whether a given
// row can be edited.
core::Json mcp_workspace_doc_list_item_json(const WorkspaceDocumentRow& r) {
    const DocumentEditPolicy policy = classify_document_edit_policy(r);
    return with_policy(list_json(r), mcp_edit_policy_text(policy), policy == DocumentEditPolicy::editable);
}

std::unique_ptr<host_tools::HostTool> list_artifacts_tool(std::shared_ptr<WorkspaceToolContext> context) {
    return std::make_unique<ListArtifactsTool>(std::move(context));
}
std::unique_ptr<host_tools::HostTool> read_artifact_tool(std::shared_ptr<WorkspaceToolContext> context) {
    return std::make_unique<ReadArtifactTool>(std::move(context));
}

// Both tools share one context and so work on the same workspace. The first call copies the
// pointer and the second moves it; moving it first would leave the read tool with a null context.
host_tools::ToolSet workspace_document_tools(std::shared_ptr<WorkspaceToolContext> context) {
    host_tools::ToolSet tools;
    tools.push_back(list_artifacts_tool(context));
    tools.push_back(read_artifact_tool(std::move(context)));
    return tools;
}

}  // namespace qm::workspace_tools
