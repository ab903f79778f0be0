// The results folder of a workspace: a Word copy of each of its documents
// under "写文书成果", so the lawyer can take the documents away as ordinary
// files. The copies are written from the documents' current bodies; the
// database is never changed here. The three commands open the folder after
// refreshing every live copy, show one freshly written copy in the file
// manager, and show the copy the assistant exported earlier without writing
// it again.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/base/paths.h"
#include "foundation/commands/command_table.h"
#include "foundation/db/pool.h"

namespace qm::workbench {

// What the desktop does with the folder and its copies; the program passes
// the file manager's, tests record the calls.
struct ResultsFolderDesktop {
    // Opens a folder in the file manager.
    std::function<std::expected<void, std::string>(const std::filesystem::path&)> open_folder;
    // Shows a file selected in its folder.
    std::function<std::expected<void, std::string>(const std::filesystem::path&)> reveal_file;
};

// The Word copy just written: where it is, its name, the label of the
// layout it took, and whether it replaced a file of that name.
struct WrittenDocumentCopy {
    std::filesystem::path path;
    std::string file_name;
    std::string design_label;
    bool overwritten = false;
};

// Writes the Word copy of one live document of a writable workspace from its
// current body, replacing the copy under its name, and answers the copy,
// or the text the command answers ("该文稿已在回收站", "无法创建「写文书成果」
// 文件夹", the gate's and the writer's texts).
std::expected<WrittenDocumentCopy, std::string> export_document_copy(db::Pool& pool, const base::V5Paths& paths,
                                                                     std::string_view data_space_id,
                                                                     std::string_view workspace_id,
                                                                     std::string_view document_id,
                                                                     const std::function<void()>& before_rename = {});
// The same, answering only the copy's path.
std::expected<std::filesystem::path, std::string> write_document_copy(db::Pool& pool, const base::V5Paths& paths,
                                                                      std::string_view data_space_id,
                                                                      std::string_view workspace_id,
                                                                      std::string_view document_id,
                                                                      const std::function<void()>& before_rename = {});

// What the lawyer reads when no file manager shows a place that exists:
// "没有能打开它的文件管理器，" + where + "：" + the path, so it can be copied.
std::string no_file_manager_text(std::string_view where, const std::filesystem::path& path);

// Shows `path` selected in the file manager; a failure is logged and
// answered with where the file is ("Word 副本在").
std::expected<void, std::string> reveal_workbench_path(const ResultsFolderDesktop& desktop,
                                                       const std::filesystem::path& path);

// Refreshes the copy of every live document of the workspace that is not a
// material's recognition draft, one after another, least recently updated
// first, so that of two documents of one title the copy holds the newer
// body; a copy that fails is logged and skipped. Then opens the folder,
// creating it when the workspace has no document; when no file manager
// opens it the answer names the folder.
std::expected<void, std::string> open_workbench_results_folder(db::Pool& pool, const base::V5Paths& paths,
                                                               const ResultsFolderDesktop& desktop,
                                                               std::string_view data_space_id,
                                                               std::string_view workspace_id);

// Writes the document's copy afresh and shows it in the file manager.
std::expected<void, std::string> reveal_workbench_document_copy(db::Pool& pool, const base::V5Paths& paths,
                                                                const ResultsFolderDesktop& desktop,
                                                                std::string_view data_space_id,
                                                                std::string_view workspace_id,
                                                                std::string_view document_id);

// Shows the copy under the document's current title without writing it;
// "这份 Word 已不在写文书成果文件夹，请让助手重新导出" when no file is there (after a
// rename, the copy under the old title is not the document's any more).
std::expected<void, std::string> reveal_workbench_exported_copy(db::Pool& pool, const base::V5Paths& paths,
                                                                const ResultsFolderDesktop& desktop,
                                                                std::string_view data_space_id,
                                                                std::string_view workspace_id,
                                                                std::string_view document_id);

// workbench_open_results_folder_v5, workbench_reveal_document_copy_v5 and
// workbench_reveal_exported_copy_v5.
void register_workbench_results_folder_commands(commands::CommandTable& table);

}  // namespace qm::workbench
