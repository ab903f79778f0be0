// The workbench agent's reads of its workspace documents: `list_artifacts`
// (stable ids, titles, kinds, revisions and lengths, never a body or a path)
// and `read_artifact` (a window of one document's body, looked up again in
// the run's workspace on every call), with the edit policy each document is
// shown under.
#include <algorithm>

#include "agent_tools/shaping.h"
#include "agent_tools/workspace_documents.h"
#include "core/ids.h"
#include "core/utf8.h"
#include "db/database.h"

namespace qm::agent_tools {

using core::Json;
using host_tools::HostToolError;
using host_tools::ToolOutput;
using host_tools::ToolResult;

namespace {

bool overview(const WorkspaceDocumentRow& r) { return r.is_case_overview; }
// Both kinds are tested because they can differ: a document linked as recognised material has
// document_kind "material_recognition_draft" even when its stored kind ends in "_playbook", and it
// must still be treated as a playbook here.
bool playbook(const WorkspaceDocumentRow& r) {
    return is_playbook_kind(r.stored_kind) || is_playbook_kind(r.document_kind);
}

// ai_editable and edit_policy have to be read together. The flag is false only for case overviews
// and playbooks, while a document matched by its title stays true and still carries a policy text
// that sets conditions on editing it. The body contributes nothing but its length, counted in
// Unicode scalars, the unit in which `read_artifact` takes its offset and length.
Json list_item(const WorkspaceDocumentRow& r, const WorkspaceToolContext& context) {
    const auto reason = document_read_only_reason(r);
    return Json{{"ai_editable", !overview(r) && !playbook(r)},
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

// An id agents may pass: a UUID in one of its usual forms, at most 64 bytes,
// never a path.
bool acceptable_document_id(std::string_view id) {
    // The length is tested first, so an oversized argument is refused before it is scanned or
    // parsed.
    return id.size() <= 64 && id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos &&
           core::is_uuid(id);
}

ToolResult<ToolOutput> answer(const Json& value, bool pretty) {
    ToolOutput out;
    out.content = pretty ? core::to_json_text_pretty(value) : core::to_json_text(value);
    return out;
}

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
        // Nothing is cached between calls: each one queries again, so revisions and lengths are
        // those stored now. The items keep the order of the query.
        auto rows = list_workspace_documents(*context_);
        if (!rows) return std::unexpected(rows.error());
        Json items = Json::array();
        for (const auto& r : *rows) items.push_back(list_item(r, *context_));
        return answer(items, true);
    }

private:
    std::shared_ptr<WorkspaceToolContext> context_;
};

// Besides returning text, a read can move the run's last target in the shared context, so it has
// an effect that outlives the call even though the method is const.
class ReadArtifactTool final : public host_tools::HostTool {
public:
    explicit ReadArtifactTool(std::shared_ptr<WorkspaceToolContext> context) : context_(std::move(context)) {}
    std::string name() const override { return "read_artifact"; }
    std::string description() const override {
        return "按 document_id、offset、length 读取当前 workspace 文稿正文片段；每次读取重新校验 DataSpace、workspace 与活动状态。";
    }
    // call() repeats the length bounds itself, so a change to 30000 has to be made in both places.
    // The defaults, offset 0 and length 8000, are applied only in call() and are not announced
    // here.
    Json input_schema() const override {
        return Json{{"additionalProperties", false},
                    {"properties",
                     {{"document_id", {{"maxLength", 64}, {"minLength", 1}, {"type", "string"}}},
                      {"length", {{"maximum", 30000}, {"minimum", 1}, {"type", "integer"}}},
                      {"offset", {{"minimum", 0}, {"type", "integer"}}}}},
                    {"required", Json::array({"document_id"})},
                    {"type", "object"}};
    }
    // The label costs a lookup of its own, separate from the one in call(). Each failure, be it a
    // malformed argument, an unknown id or a database error, just means no label; reporting the
    // error is left to call().
    std::optional<std::string> activity_label(const Json& arguments, const host_tools::ToolCallContext&) const override {
        if (!arguments.is_object() || !arguments.contains("document_id") || !arguments["document_id"].is_string()) {
            return std::nullopt;
        }
        auto row = find_workspace_document(*context_, arguments["document_id"].get<std::string>());
        if (!row || core::is_blank(row->title)) return std::nullopt;
        return std::string(core::prefix_scalars(row->title, 160));
    }
    ToolResult<ToolOutput> call(const Json& arguments, const host_tools::ToolCallContext&) const override {
        // The null pointer stands for both a missing key and arguments that are no object. The
        // return below therefore also guarantees that `whole` searches an object.
        const Json* id = arguments.is_object() && arguments.contains("document_id") ? &arguments["document_id"] : nullptr;
        if (!id || !id->is_string() || core::is_blank(id->get<std::string>())) {
            return std::unexpected(HostToolError::invalid_arguments("缺少有效 document_id"));
        }
        // A missing, non-integer or negative value silently becomes the default, so length -5
        // reads 8000 characters. A length of 0 is a valid integer, passes through and is refused
        // by the range check below.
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
            // Only a bad or unknown id is turned into a normal answer listing the ids that would
            // work, so the model can correct itself in its next call. Other errors, such as a
            // failed query, are returned as errors, since a list would not help there.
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
            return answer(Json{{"available_documents", std::move(available)},
                               {"document_id", document_id},
                               {"document_id_invalid", true},
                               {"message", row.error().message + "。下面是当前工作台文稿清单，请改用其中的 document_id 重试。"}},
                          false);
        }
        // A case overview is never recorded as the target, because it can be updated only by a new
        // analysis. The lock covers both the test and the assignment, so no other holder of the
        // mutex can set a target between them.
        if (!row->is_case_overview) {
            std::lock_guard g(context_->last_target_mutex);
            auto& cell = context_->last_target;
            // A read replaces only an empty target or one set by an earlier read. Reading A and
            // then B leaves B; if the target is C with set_by_read false, reading A leaves C in
            // place.
            if (!cell || cell->set_by_read) cell = WorkspaceLastTarget{row->id, row->revision, true};
        }
        const uint64_t total = core::count_scalars(row->current_body);
        // An offset past the end is no error: it is clamped to the total and gives empty content
        // with has_more false. With 10000 characters, offset 0 and length 8000 give stop 8000 and
        // has_more true; offset 8000 then gives stop 16000, end 10000, the last 2000 characters
        // and has_more false.
        const uint64_t start = std::min(offset, total);
        // The comparison subtracts instead of adding, so the sum cannot wrap round to a small
        // stop.
        const uint64_t stop = length > UINT64_MAX - start ? UINT64_MAX : start + length;
        const uint64_t end = std::min(total, stop);
        // Offsets count scalars but substr counts bytes, so the skipped prefix is measured first.
        // Skipping two Chinese characters of three bytes each makes head.size() 6, and the window
        // never starts inside a character.
        const std::string_view head = core::prefix_scalars(row->current_body, start);
        const std::string content(core::prefix_scalars(std::string_view(row->current_body).substr(head.size()), end - start));
        Json out = Json{{"content", content},
                        {"document_id", row->id},
                        {"has_more", stop < total},
                        {"revision", row->revision},
                        {"title", row->title},
                        {"total_chars", total}};
        // Here the key is left out when there is no policy, whereas the listing gives it as null.
        if (auto reason = document_read_only_reason(*row)) out["edit_policy"] = *reason;
        return answer(sorted_json(out), false);
    }

private:
    std::shared_ptr<WorkspaceToolContext> context_;
};

}  // namespace

// The underscore belongs to the suffix, so a kind that is just "playbook" does not match.
bool is_playbook_kind(std::string_view kind) { return kind.ends_with("_playbook"); }

// The first match wins, from the strictest policy to the loosest: an overview whose title also
// contains the working-draft phrase gets the overview text. The last rule looks for that phrase
// anywhere in the title, so renaming a document can change its policy.
std::optional<std::string> document_read_only_reason(const WorkspaceDocumentRow& r) {
    if (overview(r)) return "只读：只能通过「重新分析」更新";
    if (playbook(r)) {
        return "团队做法文稿只能通过「记下」确认后由专用工具写入，不能用 save_artifact / edit_artifact 改写。请改用 "
               "append_diligence_playbook_rule。";
    }
    if (r.title.find("案件结构底稿") != std::string::npos) {
        return "仅「建底稿」任务可在原稿上增量更新；其他对话只读参考，新用途用 save_artifact 另存，已有同用途普通成果先读最新版再用 "
               "edit_artifact 增量更新";
    }
    return std::nullopt;
}

// The recognition test must come before playbook(), which is also true for a recognition draft
// with a stored playbook kind. Case overviews have no label of their own.
std::string label_document_kind(const WorkspaceDocumentRow& r) {
    if (r.document_kind == "material_recognition_draft") return "材料识别稿";
    if (playbook(r)) return "团队做法";
    return "助手文稿";
}

ToolResult<std::vector<WorkspaceDocumentRow>> list_workspace_documents(const WorkspaceToolContext& context) {
    auto conn = context.database->acquire();
    if (!conn) return std::unexpected(HostToolError::from_database(conn.error()));
    // The column order is a contract with the numbered reads below. EXISTS is used instead of
    // joins so that several link rows cannot repeat a document. An archived workspace hides all
    // its documents, and the id breaks ties between equal update times, which keeps the order
    // stable.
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
        // An error midway discards the rows gathered so far, so callers never take a partial list
        // for the whole workspace.
        if (!step) return std::unexpected(HostToolError::from_database(step.error()));
        if (!*step) break;
        WorkspaceDocumentRow r;
        r.id = stmt->column_text(0);
        r.title = stmt->column_text(1);
        r.revision = stmt->column_int64(2);
        r.current_version = stmt->column_int64(3);
        r.current_body = stmt->column_text(4);
        r.stored_kind = stmt->column_text(5);
        const bool recognition = stmt->column_int64(6) != 0;
        // A material link outranks the stored kind. Without a link, a "_playbook" kind is kept as
        // it is, and anything else, including an empty kind, becomes "assistant_draft".
        r.document_kind = recognition                       ? "material_recognition_draft"
                          : is_playbook_kind(r.stored_kind) ? r.stored_kind
                                                            : "assistant_draft";
        r.is_case_overview = stmt->column_int64(7) != 0;
        rows.push_back(std::move(r));
    }
    return rows;
}

// The lookup filters the full listing instead of running its own query, so a document can be read
// exactly when it can be listed. The comparison is of plain text: the id must be spelled as the
// listing gave it. Callers can tell a bad id from a database failure by the error kind.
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
    return std::unexpected(HostToolError::invalid_arguments("文稿不属于当前 workspace/data_space 或已失效"));
}

host_tools::ToolSet workspace_document_tools(std::shared_ptr<WorkspaceToolContext> context) {
    host_tools::ToolSet tools;
    // The first tool copies the pointer and the second takes it over; swapping the move to the
    // first would leave the second with null. Sharing one context gives both the same workspace
    // and last target.
    tools.push_back(std::make_unique<ListArtifactsTool>(context));
    tools.push_back(std::make_unique<ReadArtifactTool>(std::move(context)));
    return tools;
}

}  // namespace qm::agent_tools
