/*
 * Exports one saved document of a writing workspace as a Word copy, and gives the agent a JSON
 * receipt or an error it can read. The tool class is a thin shell: it takes its description and
 * schema from the agent tool catalogue and hands the call to run_drafting_export_word. That
 * function picks a target in a fixed order: the document the agent named, else the one open in the
 * editor, else the newest exportable one. Material recognition drafts are excluded on all three
 * paths. Failures of the database or the export are logged in detail and reported to the agent in
 * general words.
 */
#include "casework/contract_workbench/drafting_export_tool.h"

#include "agent/agent_tools/catalog.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"
#include "workspace/workbench/exported_copies.h"
#include "workspace/workbench/results_folder.h"

namespace qm::contract_workbench {

namespace {

using core::Json;
using host_tools::HostToolError;

constexpr std::string_view kToolName = "drafting_export_word";
constexpr std::string_view kReadFailed = "读取工作区文稿失败";

// A database failure while choosing the target: logged with its step, told
// to the agent only as a read failure.
HostToolError choose_failed(std::string_view operation, const std::string& detail) {
    base::append_diagnostic_log_line("[drafting-export] operation=" + std::string(operation) + " failed: " + detail);
    return HostToolError::internal(std::string(kReadFailed));
}

std::expected<std::string, std::string> newest_exportable_document(db::Pool& pool, std::string_view data_space_id,
                                                                   std::string_view workspace_id) {
    // The lambda gives the early returns of QM_TRY a database result to return through; the outer
    // function then turns a database error into its own text.
    auto read = [&]() -> db::DbResult<std::optional<std::string>> {
        auto conn = QM_TRY(pool.acquire());
        // Recognition drafts are left out inside the query, so a newer draft cannot hide an older
        // exportable document. When two documents share the latest updated_at, the smaller id
        // wins, which keeps the choice the same from call to call.
        auto stmt = QM_TRY(conn->query(
            "SELECT d.id FROM workbench_documents d WHERE d.workspace_id = ? AND d.data_space_id = ? AND "
            "d.archived_at IS NULL AND NOT EXISTS (SELECT 1 FROM material_workspace_documents m WHERE "
            "m.data_space_id = d.data_space_id AND m.document_id = d.id) ORDER BY d.updated_at DESC, d.id ASC LIMIT 1",
            std::string(workspace_id), std::string(data_space_id)));
        if (!QM_TRY(stmt.step())) return std::optional<std::string>();
        return std::optional<std::string>(QM_TRY(stmt.get<std::string>(0)));
    };
    auto found = read();
    if (!found) return std::unexpected("读取成果列表失败:" + found.error().text());
    // No row becomes an empty id, which the caller must tell apart from a failure: empty means
    // there is nothing to export.
    if (!*found) return std::string();
    return std::move(**found);
}

class DraftingExportWordTool final : public host_tools::HostTool {
public:
    explicit DraftingExportWordTool(DraftingExportBinding binding) : binding_(std::move(binding)) {}

    std::string name() const override { return std::string(kToolName); }
    std::string description() const override { return entry().at("description").get<std::string>(); }
    Json input_schema() const override { return entry().at("input_schema"); }
    bool mutates() const override { return true; }

    host_tools::ToolResult<host_tools::ToolOutput> call(const Json& arguments,
                                                        const host_tools::ToolCallContext& context) const override {
        auto receipt = run_drafting_export_word(binding_, arguments, context);
        if (!receipt) return std::unexpected(std::move(receipt.error()));
        host_tools::ToolOutput out;
        out.content = core::to_json_text(*receipt);
        return out;
    }

private:
    static const Json& entry() {
        for (const auto& e : agent_tools::catalog_entries_json())
            if (e.at("name") == kToolName) return e;
        // Stands in when the catalogue has no entry of this name, so description() and
        // input_schema() still find their keys: an empty description and a schema that accepts an
        // object.
        static const Json none = Json{{"description", ""}, {"input_schema", Json{{"type", "object"}}}};
        return none;
    }

    // Held by value. The shared pointer keeps the database alive as long as the tool, and the
    // editor's document stays the one recorded in the binding, even if the user opens another one
    // later.
    DraftingExportBinding binding_;
};

}  // namespace

// An unknown id, an archived document and one from another workspace or data space all answer
// false; the error is kept for database failures.
std::expected<bool, std::string> workspace_document_is_live(db::Pool& pool, std::string_view document_id,
                                                            std::string_view data_space_id,
                                                            std::string_view workspace_id) {
    auto read = [&]() -> db::DbResult<bool> {
        auto conn = QM_TRY(pool.acquire());
        auto stmt = QM_TRY(conn->query(
            "SELECT EXISTS(SELECT 1 FROM workbench_documents WHERE id = ? AND data_space_id = ? AND workspace_id = ? "
            "AND archived_at IS NULL)",
            std::string(document_id), std::string(data_space_id), std::string(workspace_id)));
        // SELECT EXISTS yields one row holding 0 or 1, so whether a row came back need not be
        // tested here, just whether the step failed.
        QM_TRY(stmt.step());
        return stmt.column_int64(0) != 0;
    };
    auto live = read();
    if (!live) return std::unexpected("读取文稿失败:" + live.error().text());
    return *live;
}

// Looks at the marker table alone, so an id that belongs to no document also answers false. The
// callers here therefore ask workspace_document_is_live first.
std::expected<bool, std::string> is_material_recognition_draft(db::Pool& pool, std::string_view data_space_id,
                                                               std::string_view document_id) {
    auto read = [&]() -> db::DbResult<bool> {
        auto conn = QM_TRY(pool.acquire());
        auto stmt = QM_TRY(conn->query(
            "SELECT EXISTS(SELECT 1 FROM material_workspace_documents WHERE data_space_id = ? AND document_id = ?)",
            std::string(data_space_id), std::string(document_id)));
        QM_TRY(stmt.step());
        return stmt.column_int64(0) != 0;
    };
    auto marked = read();
    if (!marked) return std::unexpected("读取材料识别稿标记失败:" + marked.error().text());
    return *marked;
}

host_tools::ToolResult<Json> run_drafting_export_word(const DraftingExportBinding& binding, const Json& arguments,
                                                      const host_tools::ToolCallContext& context) {
    // Tested before the arguments and the database are looked at, so a call from a case is refused
    // even with a valid document id.
    if (context.case_id)
        return std::unexpected(HostToolError::internal("助手出 Word 只在写文书工作区可用，不进案件场景"));
    std::optional<std::string> requested;
    // Arguments that are not an object, a missing document_id and a null one all mean that no
    // document was named. A blank string is different: it is refused below and does not fall back
    // to another document.
    if (arguments.is_object())
        if (auto it = arguments.find("document_id"); it != arguments.end() && !it->is_null()) {
            if (!it->is_string()) return std::unexpected(HostToolError::invalid_arguments("document_id 必须是字符串"));
            const std::string_view id = core::trim_unicode_whitespace(it->get_ref<const std::string&>());
            // The limit counts characters after trimming, not bytes: 64 Chinese characters pass
            // although they take 192 bytes in UTF-8, while 65 letters are refused.
            if (id.empty() || core::count_scalars(id) > 64)
                return std::unexpected(HostToolError::invalid_arguments("document_id 需要是本工作区文稿的稳定编号"));
            requested = std::string(id);
        }

    db::Pool& pool = binding.database->pool();
    const std::string& space = binding.data_space_id;
    const std::string& workspace = binding.workspace_id;
    std::string target;
    if (requested) {
        // A named document is exported or refused, never replaced by another, so the agent cannot
        // receive a copy of something it did not ask for.
        auto live = workspace_document_is_live(pool, *requested, space, workspace);
        if (!live) return std::unexpected(choose_failed("check_document", live.error()));
        if (!*live) return std::unexpected(HostToolError::invalid_arguments("这份文稿不在当前工作区"));
        auto material = is_material_recognition_draft(pool, space, *requested);
        if (!material) return std::unexpected(choose_failed("check_material_draft", material.error()));
        if (*material) return std::unexpected(HostToolError::invalid_arguments("材料识别稿不导出 Word，请指定一份成果稿"));
        target = *requested;
    } else {
        // The document open in the editor, when it is live and exportable.
        if (binding.editor_document_id)
            if (const std::string_view open = core::trim_unicode_whitespace(*binding.editor_document_id); !open.empty()) {
                // The editor's document is a preference, not a request. If it is no longer live or
                // is a recognition draft, target stays empty and the newest document is tried; a
                // database failure still ends the call.
                auto live = workspace_document_is_live(pool, open, space, workspace);
                if (!live) return std::unexpected(choose_failed("check_editing_target", live.error()));
                if (*live) {
                    auto material = is_material_recognition_draft(pool, space, open);
                    if (!material) return std::unexpected(choose_failed("check_editing_material", material.error()));
                    if (!*material) target = std::string(open);
                }
            }
        if (target.empty()) {
            auto newest = newest_exportable_document(pool, space, workspace);
            if (!newest) return std::unexpected(choose_failed("find_latest_document", newest.error()));
            if (newest->empty())
                return std::unexpected(HostToolError::invalid_arguments("本工作区还没有可导出的文稿，请先写一份"));
            target = std::move(*newest);
        }
    }

    // From here target holds an id, whichever way it was chosen. The writer's own error text goes
    // to the log and is not passed on to the agent.
    auto written = workbench::export_document_copy(pool, binding.paths, space, workspace, target);
    if (!written) {
        base::append_diagnostic_log_line("[drafting-export] operation=export_word failed: " + written.error());
        return std::unexpected(HostToolError::internal("导出 Word 失败，请稍后重试"));
    }
    Json receipt = Json::object();
    receipt["file_name"] = written->file_name;
    // A display path built from the workspace and the file name, so the receipt does not reveal
    // where the data folder lies on the machine.
    receipt["relative_location"] = workbench::exported_copy_display_path(workspace, written->file_name);
    receipt["template"] = written->design_label;
    // The id actually exported. When none was given, this is how the agent learns which document
    // was chosen.
    receipt["document_id"] = target;
    receipt["overwritten"] = written->overwritten;
    return receipt;
}

std::unique_ptr<host_tools::HostTool> drafting_export_word_tool(DraftingExportBinding binding) {
    return std::make_unique<DraftingExportWordTool>(std::move(binding));
}

}  // namespace qm::contract_workbench
