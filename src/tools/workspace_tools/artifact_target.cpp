/*
 * Turns the loosely given document_id and expected_revision of an edit into one document and
 * revision, then checks that document and fetches the text the edit is computed on. Arguments are
 * read first, determine_edit_target combines them, and resolve_current_document fills in a missing
 * id from the editor's document and the run's last-target cell. check_document_writable and
 * read_baseline_body then work on the loaded row. The cell is shared by the tools of a run, so it
 * is read and written under last_target_mutex. Most refusals go through
 * append_editable_document_list, so the agent gets usable ids and revisions with the error.
 */
#include "tools/workspace_tools/artifact_target.h"

#include <charconv>

#include "tools/workspace_tools/artifact_edit_policy.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"

namespace qm::workspace_tools {

using core::Json;
using host_tools::HostToolError;
using host_tools::ToolResult;

namespace {

// Added to the list line of a document whose title holds 案件结构底稿. Such a document stays in the
// list, so the note is what tells the agent that ordinary conversations should save elsewhere.
constexpr std::string_view kStructureNote =
    "仅「建底稿」任务可在原稿上增量更新；其他对话只读参考，新用途用 save_artifact 另存，已有同用途普通成果先读最新版再用 "
    "edit_artifact 增量更新";
// Answers values that yield no int64: true, 3.5, "12a" or a number above INT64_MAX. An integer
// below 2 gets its own message, which quotes the value.
constexpr std::string_view kRevisionTypeRefusal =
    "expected_revision 必须是整数（取 list_artifacts 返回的 revision）；也可省略，由 Host 按当前 revision 续接";

bool is_editor_document(const WorkspaceToolContext& context, std::string_view id) {
    return context.editor_document_id && *context.editor_document_id == id;
}

// Accepts one optional sign and at least one ASCII digit, nothing else: "+7" gives 7, "-3" gives
// -3, while "", "+", "1.0" and "--2" give nothing. Negative values are let through so that the
// caller can refuse them by range and quote them.
std::optional<int64_t> parse_signed_decimal(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // Parsed with its sign, so the most negative value still fits.
    const std::string signed_text = (negative ? "-" : "") + std::string(digits);
    int64_t value = 0;
    // std::from_chars takes a minus but no plus, which is why the text was rebuilt without a
    // leading "+". The digits are already checked, so a failure here means overflow, such as
    // "9223372036854775808".
    auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    if (ec != std::errc{} || end != signed_text.data() + signed_text.size()) return std::nullopt;
    return value;
}

std::string editable_line(const WorkspaceToolContext& context, const WorkspaceDocumentRow& r) {
    std::string line = "- title=" + r.title + " document_id=" + r.id + " expected_revision=" + std::to_string(r.revision);
    // Marks the line of the document open in the user's editor, so the agent can tell it from
    // others with similar titles.
    if (is_editor_document(context, r.id)) line += " current_editing=true";
    if (r.title.find("案件结构底稿") != std::string::npos) line += "（" + std::string(kStructureNote) + "）";
    return line;
}

}  // namespace

// Serves both as the filter of the editable list and as the test for continuing without a
// document_id. A row with current_version 3 and an empty body passes; one with current_version 0
// and only spaces does not.
bool is_ai_editable_row(const WorkspaceDocumentRow& row) {
    return !row.is_case_overview && (row.current_version > 0 || !core::is_blank(row.current_body));
}

// A value of the wrong type, such as a number, is not refused but counts as not given, so the edit
// then falls back to the current document.
std::optional<std::string> read_document_id_arg(const Json& arguments) {
    if (!arguments.is_object()) return std::nullopt;
    auto it = arguments.find("document_id");
    if (it == arguments.end() || !it->is_string()) return std::nullopt;
    const std::string_view trimmed = core::trim_unicode_whitespace(it->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Has three results: an error, a value, or success holding an empty optional when nothing was
// given. The caller must check the outer result before it looks at the inner one.
ToolResult<std::optional<int64_t>> read_expected_revision_arg(const WorkspaceToolContext& context,
                                                              const Json& arguments) {
    if (!arguments.is_object()) return std::nullopt;
    auto it = arguments.find("expected_revision");
    if (it == arguments.end() || it->is_null()) return std::nullopt;
    std::optional<int64_t> value;
    if (it->is_string()) {
        const std::string_view trimmed = core::trim_unicode_whitespace(it->get_ref<const std::string&>());
        if (trimmed.empty()) return std::nullopt;
        // Text that does not parse leaves value empty and falls through to the type refusal below.
        value = parse_signed_decimal(trimmed);
    } else if (it->is_number_unsigned()) {
        // Unsigned is tested before is_number_integer, which is also true for unsigned numbers;
        // reading a number above INT64_MAX as int64_t would change its value. Such a number leaves
        // value empty and is refused.
        const uint64_t u = it->get<uint64_t>();
        if (u <= static_cast<uint64_t>(INT64_MAX)) value = static_cast<int64_t>(u);
    } else if (it->is_number_integer()) {
        value = it->get<int64_t>();
    }
    if (!value) return std::unexpected(append_editable_document_list(context, kRevisionTypeRefusal));
    // A revision is one above its stored version, so 2 is the lowest that has a baseline:
    // read_baseline_body turns 2 into version 1, and 1 would ask for version 0.
    if (*value < 2) {
        return std::unexpected(append_editable_document_list(
            context, "expected_revision=" + std::to_string(*value) +
                         " 无效：必须是 ≥ 2 的整数，取 list_artifacts 返回的 revision；也可省略，由 Host 按当前 revision 续接"));
    }
    return value;
}

std::string format_editable_document_list(const WorkspaceToolContext& context,
                                          const std::vector<WorkspaceDocumentRow>& rows) {
    // Pointers into rows avoid copying whole documents; they hold because rows outlives this
    // function's use of them.
    std::vector<const WorkspaceDocumentRow*> kept;
    for (const auto& r : rows)
        if (is_ai_editable_row(r)) kept.push_back(&r);
    if (kept.empty()) return "- （当前工作台没有 AI 可修改的文稿）";
    std::string out;
    for (size_t i = 0; i < kept.size() && i < 12; ++i) {
        if (i > 0) out += "\n";
        out += editable_line(context, *kept[i]);
    }
    // With 15 editable rows, 12 lines are shown and this one reports the other 3. The count is of
    // kept rows, so those filtered out are not included.
    if (kept.size() > 12)
        out += "\n- ……另有 " + std::to_string(kept.size() - 12) + " 份未列出，可用 list_artifacts 查看全部";
    return out;
}

HostToolError append_editable_document_list(const WorkspaceToolContext& context, std::string_view text) {
    auto rows = list_workspace_documents(context);
    // A failed listing is dropped on purpose of the first error: the agent still gets the reason
    // for its refusal, only without the list.
    if (!rows) return HostToolError::invalid_arguments(std::string(text));
    return HostToolError::invalid_arguments(std::string(text) + "\n当前可修改的文稿（《案件总览》只读，不在其列）：\n" +
                                            format_editable_document_list(context, *rows));
}

ToolResult<WorkspaceDocumentRow> resolve_document_by_id(const WorkspaceToolContext& context,
                                                        std::string_view document_id) {
    auto row = find_workspace_document(context, document_id);
    // Only an argument error is reworded, since the list helps against a wrong id. Other kinds,
    // such as a database failure, pass through unchanged.
    if (!row && row.error().kind == HostToolError::Kind::InvalidArguments)
        return std::unexpected(append_editable_document_list(context, "document_id 无效：" + row.error().message));
    return row;
}

HostToolError refuse_without_current_document(const WorkspaceToolContext& context) {
    auto rows = list_workspace_documents(context);
    // Here a failed listing replaces the refusal, because without the rows it is unknown which of
    // the two texts below applies.
    if (!rows) return rows.error();
    const bool any = std::any_of(rows->begin(), rows->end(), is_ai_editable_row);
    if (!any) {
        return HostToolError::invalid_arguments(
            "当前工作台没有可修改的文稿。请先 save_artifact 生成文稿，或打开一份已有文稿后再修改。");
    }
    return HostToolError::invalid_arguments(
        "当前没有可续接的文稿。请先打开要修改的文稿、本轮刚生成后继续修改，或先 list_artifacts / read_artifact。改已有文稿时把下面"
        "的 document_id 和 expected_revision 一起传给 edit_artifact：\n" +
        format_editable_document_list(context, *rows));
}

// Weighs the editor's document against the cell. An editable editor document wins when the cell is
// empty, was set by a read, or names the same document; with a different written one the choice is
// ambiguous and refused. Without an editable editor document the cell decides, and with neither
// the edit is refused.
ToolResult<EditTarget> resolve_current_document(const WorkspaceToolContext& context) {
    const std::optional<WorkspaceLastTarget> cell = read_continuation_cell(context);
    // A read only suggests a document, while a write shows what the run is working on, so only a
    // write can compete with the editor.
    const bool written = cell && !cell->set_by_read;
    std::optional<WorkspaceDocumentRow> editor;
    if (context.editor_document_id) {
        auto row = find_workspace_document(context, *context.editor_document_id);
        // An editor document that cannot be loaded ends the call; falling back to the cell could
        // change a document the user is not looking at.
        if (!row) return std::unexpected(row.error());
        editor = std::move(*row);
    }
    // An open case overview or a fresh empty document fails this test, and the choice then passes
    // to the cell.
    if (editor && is_ai_editable_row(*editor)) {
        // Uses the revision of the row just loaded, not the one in the cell, even if the cell
        // names the same document.
        if (!written || cell->document_id == editor->id) return EditTarget{editor->id, editor->revision};
        // Stays as the wording when the listing fails or no longer holds the written document; the
        // refusal still carries its id.
        std::string written_title = "本轮刚写入的文稿";
        if (auto rows = list_workspace_documents(context)) {
            for (const auto& r : *rows)
                if (r.id == cell->document_id) written_title = r.title;
        }
        return std::unexpected(append_editable_document_list(
            context, "未传 document_id，但当前有两份可续接的文稿，无法确定要改哪一份，已拒绝以免改错稿。请在 edit_artifact 里显式传 "
                     "document_id（expected_revision 可省略）：\n- 用户编辑器里打开的：title=" +
                         editor->title + " document_id=" + editor->id + " expected_revision=" +
                         std::to_string(editor->revision) + "\n- 本轮刚写入的：title=" + written_title +
                         " document_id=" + cell->document_id + " expected_revision=" + std::to_string(cell->revision)));
    }
    if (!cell) return std::unexpected(refuse_without_current_document(context));
    // Uses the revision this run wrote, without a lookup. If the run wrote revision 4 and someone
    // has since saved 5, the edit is still computed on 4 and the save is told so.
    if (written) return EditTarget{cell->document_id, cell->revision};
    // For a document that was only read, the row is loaded again and its present revision is used,
    // not the one noted at the read.
    auto read = find_workspace_document(context, cell->document_id);
    if (!read) return std::unexpected(read.error());
    if (!is_ai_editable_row(*read)) return std::unexpected(refuse_without_current_document(context));
    return EditTarget{read->id, read->revision};
}

// With both arguments the pair is taken as given and nothing is looked up; an id alone gets the
// row's present revision; otherwise the current document is used.
ToolResult<EditTarget> determine_edit_target(const WorkspaceToolContext& context,
                                             const std::optional<std::string>& document_id,
                                             std::optional<int64_t> expected_revision) {
    EditTarget target;
    if (document_id && expected_revision) {
        target = {*document_id, *expected_revision};
    } else if (document_id) {
        auto row = resolve_document_by_id(context, *document_id);
        if (!row) return std::unexpected(row.error());
        target = {row->id, row->revision};
    } else {
        auto current = resolve_current_document(context);
        if (!current) return std::unexpected(current.error());
        // A revision without an id cannot choose a document, it can only confirm the current one:
        // 5 against a current revision of 4 is refused, 4 is accepted.
        if (expected_revision && *expected_revision != current->revision) {
            return std::unexpected(append_editable_document_list(
                context, "只提供了 expected_revision=" + std::to_string(*expected_revision) +
                             "，缺少 document_id；当前续接文稿的 revision 是 " + std::to_string(current->revision) +
                             "，两者对不上。请提供 document_id（可同时提供与之对应的 expected_revision）"));
        }
        target = std::move(*current);
    }
    // Stands after the branches so that it covers ids from the arguments, the editor and the cell
    // alike.
    if (!core::parse_uuid(target.document_id))
        return std::unexpected(HostToolError::invalid_arguments("document_id 不是有效工作台文稿身份"));
    return target;
}

// Returns a copy, so the lock is released before the caller starts its database lookups.
std::optional<WorkspaceLastTarget> read_continuation_cell(const WorkspaceToolContext& context) {
    std::lock_guard lock(context.last_target_mutex);
    return context.last_target;
}

void record_written_document(WorkspaceToolContext& context, std::string_view document_id, int64_t revision) {
    // Leaves the cell as it was. The editor's document is found through editor_document_id anyway,
    // with its revision loaded anew.
    if (is_editor_document(context, document_id)) return;
    std::lock_guard lock(context.last_target_mutex);
    context.last_target = WorkspaceLastTarget{std::string(document_id), revision, false};
}

// Checks the row as passed in and changes nothing. The guard's query comes first, so a guarded
// execution report gets its own message whatever its kind.
ToolResult<void> check_document_writable(const WorkspaceToolContext& context, const WorkspaceDocumentRow& row,
                                         bool guard_execution_reports) {
    if (guard_execution_reports) {
        auto conn = context.database->acquire();
        if (!conn) return std::unexpected(HostToolError::from_database(conn.error()));
        // A document counts as an execution report if any of three traces exists: a receipt in the
        // audit events, a board projection or a section row. ?1 and ?2 recur in all three parts,
        // so two bound values fill them. json_valid stands before json_extract, which raises an
        // error on malformed JSON.
        auto stmt = conn->get().prepare(
            "SELECT EXISTS (SELECT 1 FROM workbench_audit_events WHERE data_space_id = ?1 AND subject_kind = 'document' "
            "AND subject_id = ?2 AND action = 'execution_report_receipt' AND json_valid(detail_json) AND "
            "json_extract(detail_json, '$.kind') = 'execution_report') OR EXISTS (SELECT 1 FROM "
            "execution_board_projections WHERE data_space_id = ?1 AND document_id = ?2) OR EXISTS (SELECT 1 FROM "
            "execution_report_section_rows WHERE data_space_id = ?1 AND document_id = ?2)");
        if (!stmt) return std::unexpected(HostToolError::from_database(stmt.error()));
        if (auto b = stmt->bind_all(context.data_space_id, row.id); !b)
            return std::unexpected(HostToolError::from_database(b.error()));
        auto step = stmt->step();
        if (!step) return std::unexpected(HostToolError::from_database(step.error()));
        // The SELECT has no FROM of its own, so it yields one row holding 0 or 1; the value
        // decides, not the presence of a row.
        if (*step && stmt->column_int64(0) != 0) {
            return std::unexpected(HostToolError::invalid_arguments(
                "执行报告必须在执行报告页完整读取，并由报告专用纠错工具修改以同步更新投影；本次未保存。"));
        }
    }
    if (row.is_case_overview) {
        return std::unexpected(append_editable_document_list(
            context, "《案件总览》只能通过「重新分析」更新，AI 不能直接修改；新用途请用 save_artifact 另存为新成果，已有同用途普通成果先读"
                     "最新版再用 edit_artifact 增量更新。"));
    }
    // Either kind is enough, so a playbook is still refused when its stored and derived kinds
    // differ.
    if (is_playbook_kind(row.stored_kind) || is_playbook_kind(row.document_kind)) {
        return std::unexpected(append_editable_document_list(
            context, "团队做法文稿只能通过「记下」确认后由专用工具写入，不能用 save_artifact / edit_artifact 改写。请改用 "
                     "append_diligence_playbook_rule。"));
    }
    return {};
}

ToolResult<std::string> read_baseline_body(const WorkspaceToolContext& context, const WorkspaceDocumentRow& row,
                                           int64_t revision) {
    auto failed = [](const db::DbError& e) {
        return std::unexpected(HostToolError::internal("读取文稿基线版本失败:" + e.text()));
    };
    auto conn = context.database->acquire();
    if (!conn) return failed(conn.error());
    // The join limits the version to an unarchived document of this data space and workspace, so
    // an id from another workspace finds no row.
    auto stmt = conn->get().prepare(
        "SELECT v.body FROM workbench_document_versions v JOIN workbench_documents d ON d.id = v.document_id "
        "WHERE v.document_id = ?1 AND v.version = ?2 AND d.data_space_id = ?3 AND d.workspace_id = ?4 AND "
        "d.archived_at IS NULL");
    if (!stmt) return failed(stmt.error());
    // Revision 4 reads version 3. An older revision works too if its version is stored, and the
    // edit is then computed on that older text.
    if (auto b = stmt->bind_all(row.id, revision - 1, context.data_space_id, context.workspace_id); !b)
        return failed(b.error());
    auto step = stmt->step();
    if (!step) return failed(step.error());
    // No row means the revision has no stored version here: 9 on a document at revision 4 asks for
    // version 8. The message names the current revision so that the agent can correct itself.
    if (!*step) {
        return std::unexpected(append_editable_document_list(
            context, "expected_revision=" + std::to_string(revision) + " 不是《" + row.title +
                         "》的有效版本（该文稿当前 revision 为 " + std::to_string(row.revision) +
                         "）；可省略 expected_revision 让 Host 按当前 revision 续接"));
    }
    return std::string(stmt->column_text(0));
}

}  // namespace qm::workspace_tools
