/*
 * Turns a workspace's documents into Word copies on disk and shows those copies, or their folder,
 * through callbacks supplied by the desktop. A command takes ids from the call, resolves the data
 * space from the host database and hands over to one of the functions above it. Writing goes
 * through export_document_copy, which passes the workspace gate, loads the document, prepares the
 * folder, picks a layout and then exports. Showing goes through ask_desktop, whose failures are
 * logged and answered with the path on disk. Opening the folder and revealing a fresh copy both
 * write first, while revealing an exported copy only looks for the file.
 */
#include "workspace/workbench/results_folder.h"

#include <system_error>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/shell_helpers.h"
#include "foundation/commands/feature_usage.h"
#include "foundation/db/connection.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "law/drafting_catalog/drafting_catalog.h"
#include "documents/export/export.h"
#include "workspace/workbench/documents.h"
#include "workspace/workbench/exported_copies.h"

namespace qm::workbench {

namespace {

using commands::CommandAnswer;
using commands::CommandCall;

// The caller gets these two texts as the whole error, and the header quotes both, so a change of
// wording has to be made in both places.
constexpr std::string_view kFolderNotCreated = "无法创建「写文书成果」文件夹";
constexpr std::string_view kInRecycleBin = "该文稿已在回收站";

// Uses the error_code overloads, so a file system failure comes back as a value and does not
// throw. Every cause gives the same text; the system's own reason is dropped.
std::expected<void, std::string> create_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // create_directories succeeds quietly on an existing folder; a file in
    // its place is an error all the same.
    if (ec || !std::filesystem::is_directory(folder, ec)) return std::unexpected(std::string(kFolderNotCreated));
    return {};
}

// The documents whose copies the folder holds, most recently updated first:
// the live ones that are not a material's recognition draft.
db::DbResult<std::vector<std::string>> list_copied_documents(db::Pool& pool, const std::string& data_space_id,
                                                             const std::string& workspace_id) {
    auto conn = QM_TRY(pool.acquire());
    // The placeholders take the workspace id first and the data space id second, the reverse of
    // the function's parameters. Documents with the same updated_at are ordered by id, so the list
    // has one fixed order for the caller to walk backwards.
    auto stmt = QM_TRY(conn->query(
        "SELECT d.id FROM workbench_documents d WHERE d.workspace_id = ? AND d.data_space_id = ? AND "
        "d.archived_at IS NULL AND NOT EXISTS (SELECT 1 FROM material_workspace_documents m WHERE "
        "m.data_space_id = d.data_space_id AND m.document_id = d.id) ORDER BY d.updated_at DESC, d.id",
        workspace_id, data_space_id));
    // The ids are gathered in full before returning, so the caller's exports, which acquire
    // connections of their own, do not run inside this read.
    std::vector<std::string> ids;
    while (QM_TRY(stmt.step())) ids.push_back(QM_TRY(stmt.get<std::string>(0)));
    return ids;
}

// The workspace's document type, at most one; matched on the ids as given.
db::DbResult<std::optional<std::string>> workspace_doc_type(db::Pool& pool, std::string_view data_space_id,
                                                            std::string_view workspace_id) {
    auto conn = QM_TRY(pool.acquire());
    auto stmt = QM_TRY(conn->query(
        "SELECT doc_type FROM workbench_workspace_doc_types WHERE data_space_id = ? AND workspace_id = ? LIMIT 1",
        std::string(data_space_id), std::string(workspace_id)));
    // No row is a normal answer, an empty optional inside a successful result. The caller can thus
    // tell a workspace without a type from a failed read, which it treats as an error.
    if (!QM_TRY(stmt.step())) return std::optional<std::string>();
    return std::optional<std::string>(QM_TRY(stmt.get<std::string>(0)));
}

// The workspace gate and the live document, for the two reveal commands.
std::expected<WorkbenchDocument, std::string> live_document(db::Pool& pool, std::string_view data_space_id,
                                                            std::string_view workspace_id,
                                                            std::string_view document_id) {
    // The gate comes first, and the load uses the ids it hands back, not the ones passed in.
    const WritableWorkspace ids = QM_TRY(require_writable_workspace(pool, data_space_id, workspace_id));
    WorkbenchDocument document =
        QM_TRY(load_workspace_document(pool, ids.data_space_id, ids.workspace_id, document_id));
    // The folder refresh lists only unarchived documents, but each one is loaded again later; this
    // check also catches a document archived in between.
    if (document.archived_at) return std::unexpected(std::string(kInRecycleBin));
    return document;
}

// Calling an empty std::function would throw, so a desktop callback that was not set becomes an
// ordinary error, handled by the callers like a failed one.
std::expected<void, std::string> ask_desktop(
    const std::function<std::expected<void, std::string>(const std::filesystem::path&)>& step,
    const std::filesystem::path& path) {
    if (!step) return std::unexpected(std::string("文件管理器不可用"));
    return step(path);
}

}  // namespace

std::expected<WrittenDocumentCopy, std::string> export_document_copy(db::Pool& pool, const base::V5Paths& paths,
                                                                     std::string_view data_space_id,
                                                                     std::string_view workspace_id,
                                                                     std::string_view document_id,
                                                                     const std::function<void()>& before_rename) {
    const WorkbenchDocument document = QM_TRY(live_document(pool, data_space_id, workspace_id, document_id));
    // The folder is named from the workspace id as the caller gave it, like
    // every other place that names the copy.
    const ExportedCopyTarget target = workbench_export_file_name(paths, workspace_id, document.title);
    // Runs only once the document has been accepted, so a refused or archived document leaves no
    // new folder behind, and before the export, which writes into this folder.
    QM_TRY(create_folder(target.folder));
    std::error_code exists_ec;
    // Must be asked before the export, since afterwards the file would be there in either case.
    // symlink_status does not follow links, so a link whose target is gone still counts as
    // something replaced. If the status cannot be read, the answer is false.
    const bool overwritten = std::filesystem::exists(std::filesystem::symlink_status(target.path, exists_ec));
    auto doc_type = workspace_doc_type(pool, data_space_id, workspace_id);
    // A failed read ends the export, whereas a workspace without a type goes on with no entry. The
    // two are kept apart so that a database error does not quietly change the layout of the copy.
    if (!doc_type) {
        const std::string message = "读取工作区文种失败:" + doc_type.error().text();
        base::append_diagnostic_log_line("[workbench] operation=read_workspace_doc_type failed: " + message);
        return std::unexpected(message);
    }
    // The copy takes its type's layout when the document names its type.
    std::optional<ExportDesignEntry> entry;
    // The outer star opens the result, the inner one the optional. A type the catalogue does not
    // know gives a null pointer and leaves the entry empty, the same as having no type.
    if (*doc_type)
        if (const drafting_catalog::DraftingEntry* found = drafting_catalog::find_document_type(**doc_type))
            entry = ExportDesignEntry{found->label, found->documentType, found->exportTemplate};
    // Called with or without an entry. The label it returns goes into the answer, and its template
    // into the export.
    const ExportDesignChoice design = choose_export_design(entry, document.title, document.current_body);
    auto written = exports::export_document_to_file(document.current_body, document.title, design.template_ref,
                                                    target.path, "docx", before_rename);
    // A failure here leaves the folder created above in place; only the writer's text goes back.
    if (!written) return std::unexpected(std::move(written.error()));
    return WrittenDocumentCopy{target.path, target.file_name, design.design_label, overwritten};
}

std::expected<std::filesystem::path, std::string> write_document_copy(db::Pool& pool, const base::V5Paths& paths,
                                                                      std::string_view data_space_id,
                                                                      std::string_view workspace_id,
                                                                      std::string_view document_id,
                                                                      const std::function<void()>& before_rename) {
    auto written = export_document_copy(pool, paths, data_space_id, workspace_id, document_id, before_rename);
    if (!written) return std::unexpected(std::move(written.error()));
    return std::move(written->path);
}

std::string no_file_manager_text(std::string_view where, const std::filesystem::path& path) {
    return "没有能打开它的文件管理器，" + std::string(where) + "：" + path.string();
}

std::expected<void, std::string> reveal_workbench_path(const ResultsFolderDesktop& desktop,
                                                       const std::filesystem::path& path) {
    auto shown = ask_desktop(desktop.reveal_file, path);
    if (!shown) {
        // The desktop's own reason goes only to the log; the caller gets the location text in its
        // place.
        base::append_diagnostic_log_line("[workbench] operation=reveal failed: " + shown.error());
        // The copy is on disk all the same: the lawyer is told where.
        return std::unexpected(no_file_manager_text("Word 副本在", path));
    }
    return {};
}

std::expected<void, std::string> open_workbench_results_folder(db::Pool& pool, const base::V5Paths& paths,
                                                               const ResultsFolderDesktop& desktop,
                                                               std::string_view data_space_id,
                                                               std::string_view workspace_id) {
    // Checked here before anything is listed, and again for each document inside
    // write_document_copy.
    const WritableWorkspace ids = QM_TRY(require_writable_workspace(pool, data_space_id, workspace_id));
    auto listed = list_copied_documents(pool, ids.data_space_id, ids.workspace_id);
    // Without the list nothing is written and the folder is not opened.
    if (!listed) return std::unexpected("读取成果列表失败:" + listed.error().text());
    // Documents of one title share one copy, and the last write stays: the
    // least recently updated goes first, so the copy ends with the newest body.
    for (auto it = listed->rbegin(); it != listed->rend(); ++it) {
        // Takes the workspace id as the caller gave it, so the copies land in the folder named
        // below. For example, with A updated at 10:00 and B at 10:05, the list is B, A and the
        // loop writes A, then B; if both share a title, B's body remains.
        auto written = write_document_copy(pool, paths, data_space_id, workspace_id, *it);
        // One failing document does not stop the others. It shows only in the log, so success
        // below means that the folder opened, not that every copy was refreshed.
        if (!written) base::append_diagnostic_log_line("[workbench] 成果副本导出失败(已跳过):" + written.error());
    }
    const std::filesystem::path folder = base::workbench_results_folder_path(paths, workspace_id);
    // Needed when the loop created no folder, because the list was empty or each document failed
    // early; an existing folder passes unchanged.
    QM_TRY(create_folder(folder));
    auto opened = ask_desktop(desktop.open_folder, folder);
    if (!opened) {
        base::append_diagnostic_log_line("[workbench] operation=open_results_folder failed: " + opened.error());
        // The copies are written all the same: the lawyer is told where.
        return std::unexpected(no_file_manager_text("Word 副本已写入", folder));
    }
    return {};
}

std::expected<void, std::string> reveal_workbench_document_copy(db::Pool& pool, const base::V5Paths& paths,
                                                                const ResultsFolderDesktop& desktop,
                                                                std::string_view data_space_id,
                                                                std::string_view workspace_id,
                                                                std::string_view document_id) {
    auto written = write_document_copy(pool, paths, data_space_id, workspace_id, document_id);
    // Only the write failure is logged here, because reveal_workbench_path logs its own.
    if (!written) {
        base::append_diagnostic_log_line("[workbench] operation=reveal_document_copy failed: " + written.error());
        return std::unexpected(std::move(written.error()));
    }
    return reveal_workbench_path(desktop, *written);
}

std::expected<void, std::string> reveal_workbench_exported_copy(db::Pool& pool, const base::V5Paths& paths,
                                                                const ResultsFolderDesktop& desktop,
                                                                std::string_view data_space_id,
                                                                std::string_view workspace_id,
                                                                std::string_view document_id) {
    // Goes through the same gate as an export, so an archived document is refused even if its copy
    // is still on disk.
    auto document = live_document(pool, data_space_id, workspace_id, document_id);
    if (!document) {
        base::append_diagnostic_log_line("[workbench] operation=resolve_exported_copy failed: " + document.error());
        return std::unexpected(std::move(document.error()));
    }
    // Looked up under the current title only; nothing is written.
    const ExportedCopyTarget target = workbench_export_file_name(paths, workspace_id, document->title);
    std::error_code ec;
    // A missing file, a folder under that name and a status that cannot be read all end here,
    // since the error_code overload answers false and does not throw.
    if (!std::filesystem::is_regular_file(target.path, ec)) {
        base::append_diagnostic_log_line("[workbench] operation=reveal_exported_copy failed: exported copy missing");
        return std::unexpected(std::string("这份 Word 已不在写文书成果文件夹，请让助手重新导出"));
    }
    return reveal_workbench_path(desktop, target.path);
}

namespace {

// A folder or copy shown in the file manager counts one use for the usage
// reports; a refusal counts nothing.
CommandAnswer counted_as_folder_open(CommandCall& call, std::expected<void, std::string> shown) {
    // Tested before the result is moved into the answer on the next line.
    if (shown) commands::count_feature_usage(call.managed_state(), "action:workbench_open_folder");
    return CommandAnswer::done(std::move(shown));
}

}  // namespace

// The handlers capture nothing: arguments, database, paths and desktop are fetched from the call
// each time, and the first one that fails ends the command with its error.
void register_workbench_results_folder_commands(commands::CommandTable& table) {
    table.add_async("workbench_open_results_folder_v5", [](CommandCall& call) -> CommandAnswer {
        const auto workspace_id = QM_TRY(call.arg<std::string>("workspaceId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
        const ResultsFolderDesktop* desktop = QM_TRY(call.state<ResultsFolderDesktop>("desktop"));
        // The data space comes from the host's database and is not an argument, so the caller
        // chooses only the workspace.
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandAnswer::failure(std::move(space.error()));
        return counted_as_folder_open(call, open_workbench_results_folder(database->pool(), *paths, *desktop, *space, workspace_id));
    });
    // Writes the copy before showing it, so the file manager points at the document's current
    // body.
    table.add_async("workbench_reveal_document_copy_v5", [](CommandCall& call) -> CommandAnswer {
        const auto workspace_id = QM_TRY(call.arg<std::string>("workspaceId"));
        const auto document_id = QM_TRY(call.arg<std::string>("documentId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
        const ResultsFolderDesktop* desktop = QM_TRY(call.state<ResultsFolderDesktop>("desktop"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandAnswer::failure(std::move(space.error()));
        return counted_as_folder_open(
            call, reveal_workbench_document_copy(database->pool(), *paths, *desktop, *space, workspace_id, document_id));
    });
    // Takes the same arguments as the command above but leaves the file as it was last written, so
    // its text may be older than the document's.
    table.add_async("workbench_reveal_exported_copy_v5", [](CommandCall& call) -> CommandAnswer {
        const auto workspace_id = QM_TRY(call.arg<std::string>("workspaceId"));
        const auto document_id = QM_TRY(call.arg<std::string>("documentId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
        const ResultsFolderDesktop* desktop = QM_TRY(call.state<ResultsFolderDesktop>("desktop"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandAnswer::failure(std::move(space.error()));
        return counted_as_folder_open(
            call, reveal_workbench_exported_copy(database->pool(), *paths, *desktop, *space, workspace_id, document_id));
    });
}

}  // namespace qm::workbench
