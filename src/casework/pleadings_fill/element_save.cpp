/*
 * Saves a filled form as a Word file in the case's folder, has the folder rescanned and stores a
 * review page in the workbench. element_save_to_case checks its input and builds the Word bytes
 * before the disk is touched, then write_element_output finds the folder, names the file and
 * writes it. Up to that point a failure ends the save with an error; afterwards a failed rescan or
 * review document is only noted in the result, because the file already exists. Writes that go
 * through write_element_docx_under_free_name share one lock within the process.
 */
#include "casework/pleadings_fill/element_save.h"

#include <mutex>

#include <fmt/format.h>

#include "workspace/case_import/case_import.h"
#include "case/case_reads/case_material_root.h"
#include "foundation/core/fs.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "foundation/db/host_scope.h"
#include "enforcement/enforcement_lookup/lookup_tool.h"
#include "case/material_rescan/material_rescan.h"
#include "casework/pleadings_docx/pleadings_docx.h"
#include "casework/pleadings_fill/case_sources.h"
#include "workspace/workbench/documents.h"

namespace qm::pleadings_fill {
namespace {

// One table cell: "|" kept as text, and a line break (evidence quoted over
// several lines) joined by a space, so the row stays one row.
std::string table_cell(std::string_view text) {
    // Works byte by byte, which is fine for UTF-8 because the three characters it looks for are
    // ASCII and never occur inside a longer sequence. For example "a\r\nb|c" becomes "a b\|c".
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            // Skips the "\n" of a "\r\n" pair, so a Windows line break gives one space and not
            // two.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += ' ';
        } else if (text[i] == '|') {
            out += "\\|";
        } else {
            out += text[i];
        }
    }
    return out;
}

// `instance` counts from 1. A single instance keeps the bare title; with two, the labels end in "
// 1" and " 2".
std::string row_label(const pleadings::ElementRow& row, std::size_t instance, std::size_t count) {
    return count >= 2 ? fmt::format("{} {}", row.title, instance) : row.title;
}

// Why an element file was not written: its name was taken meanwhile, or
// the write itself failed.
struct ElementWriteFailure {
    // True makes write_element_docx_under_free_name try again under another name; false ends the
    // save with `message`.
    bool name_taken = false;
    std::string message;
};

// Writes only a new file.
std::expected<void, ElementWriteFailure> write_element_file(const std::filesystem::path& path, std::string_view bytes) {
    std::error_code ec;
    auto taken = [] { return std::unexpected(ElementWriteFailure{true, "目标文件已存在，拒绝覆盖"}); };
    // symlink_status looks at the link itself, so a link whose target is gone still counts as a
    // taken name. Plain exists(path) would follow it and report nothing there.
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return taken();
    auto written = enforcement_lookup::write_new_file_no_overwrite(path, bytes);
    if (!written) {
        // A file can turn up between the check above and the write. Looking again tells that case,
        // which a new name can cure, from a real write error, which it cannot.
        if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return taken();
        return std::unexpected(ElementWriteFailure{false, "写出要素式 Word 失败: " + written.error()});
    }
    return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> write_element_docx_under_free_name(
    const std::filesystem::path& folder, std::string_view title, std::string_view bytes,
    const std::function<void(const std::filesystem::path&)>& before_write) {
    // The program's element writes into these folders take turns, so a
    // temporary file a killed write left behind is cleared before the next
    // one and never taken from a live writer.
    static std::mutex writes;
    // Held over the clean-up, the choice of name and both attempts, so two saves in this process
    // cannot settle on the same free name. `before_write` runs under it too and must not call this
    // function, since the mutex is not recursive.
    const std::lock_guard lock(writes);
    (void)core::remove_atomic_write_leftovers(folder);
    std::filesystem::path path = element_output_docx_path(folder, title);
    if (before_write) before_write(path);
    auto written = write_element_file(path, bytes);
    // Only a taken name is tried again, and only once. Asking for the path afresh takes the file
    // now in the way into account; if the second name is taken as well, the save fails with that
    // message.
    if (!written && written.error().name_taken) {
        path = element_output_docx_path(folder, title);
        if (before_write) before_write(path);
        written = write_element_file(path, bytes);
    }
    if (!written) return std::unexpected(std::move(written.error().message));
    return path;
}

// Cuts at the last "/" or "\" by hand, because std::filesystem does not treat a backslash as a
// separator outside Windows. "C:\材料\起诉状草稿.docx" is cut to "起诉状草稿.docx" and then to "起诉状草稿". Blank
// text, or text that ends in a separator, gives an empty string.
std::string file_name_from_path_text(std::string_view text) {
    const std::string t = core::trim_copy(text);
    if (t.empty()) return {};
    const auto slash = t.find_last_of("/\\");
    const std::string last = slash == std::string::npos ? t : t.substr(slash + 1);
    const std::string stem = core::trim_copy(std::filesystem::path(last).stem().string());
    if (stem.empty() || !core::is_valid_utf8(stem)) return last;
    return stem;
}

// The stem is sanitized before a free name is sought, because a title may hold separators or other
// characters a file name cannot have, and the check must be made on the name really used.
std::filesystem::path element_output_docx_path(const std::filesystem::path& folder, std::string_view stem) {
    return case_import::unique_file_path_in_folder(folder, enforcement_lookup::sanitize_document_file_stem(stem), "docx");
}

// Follows the schema's order of sections, rows and keys, not that of the filled form. What the
// form holds under a row or key the schema lacks is therefore not printed.
std::string element_review_markdown(const ElementTemplateSchema& schema, const FilledDocument& filled,
                                    std::string_view docx_file_name, const std::optional<std::string>& source_name,
                                    bool truncated) {
    std::string out = fmt::format("Word 原件已放入本案源文件夹「要素式文书」子目录：{}\n", docx_file_name);
    if (source_name) {
        out += fmt::format("底稿：《{}》\n", *source_name);
        // The truncation note belongs to the source line, so without a source name `truncated` has
        // no effect.
        if (truncated) out += fmt::format("底稿已截断：仅前 {} 字参与抽取，其余内容未纳入。\n", kFillTextLimit);
    }
    for (const auto& section : schema.sections) {
        out += fmt::format("\n## {}\n", section.header);
        for (const auto& row : section.rows) {
            const auto filled_row = std::find_if(filled.rows.begin(), filled.rows.end(),
                                                 [&](const pleadings::FilledRow& r) { return r.row_id == row.row_id; });
            // An element missing from the form is left out whole. One that is present with no
            // instances prints nothing either, as the loop below does not run.
            if (filled_row == filled.rows.end()) continue;
            const std::size_t count = filled_row->instances.size();
            for (std::size_t i = 0; i < count; ++i) {
                out += fmt::format("\n### {}\n\n| 键 | 值 | 依据 | 置信度 |\n|---|---|---|---|\n", row_label(row, i + 1, count));
                for (const auto& key : row.keys) {
                    const auto& inst = filled_row->instances[i];
                    // A key the instance lacks still gets its line, with empty cells and
                    // confidence 0.00, so a required element that was not found stays in view.
                    const auto found = std::find_if(inst.begin(), inst.end(), [&](const auto& k) { return k.key == key.key; });
                    const std::string value = found == inst.end() ? "" : found->value;
                    const std::string evidence = found == inst.end() ? "" : found->evidence;
                    const double confidence = found == inst.end() ? 0.0 : found->confidence;
                    const bool blank = core::is_blank(value);
                    // A value is marked below 0.6, a blank only when its key is required, whatever
                    // its confidence. 0.60 is not marked and 0.59 is. The test uses the unrounded
                    // number, so 0.597 prints as 0.60 and is still marked.
                    const bool flagged = (!blank && confidence < 0.6) || (blank && key.required);
                    out += fmt::format("| {}{} | {} | {} | {:.2f} |\n", flagged ? "⚠" : "", key.key, table_cell(value),
                                       table_cell(evidence), confidence);
                }
            }
        }
    }
    return out;
}

// Checks the three ids before a transaction is opened, then creates the document and its first
// version in the same one. Each failure on the way returns before the commit, so the id is handed
// out only once both are stored.
std::expected<std::string, std::string> create_element_artifact_document(
    const db::V5Database& database, std::string_view data_space_id, std::string_view workspace_id,
    std::string_view principal_id, std::optional<std::string> run_id, std::optional<std::string> session_id,
    std::string_view title, std::string_view body) {
    if (!core::is_uuid(data_space_id)) return std::unexpected(std::string("工作台 DataSpace 身份损坏"));
    if (!core::is_uuid(workspace_id)) return std::unexpected(std::string("工作台身份损坏"));
    if (!core::is_uuid(principal_id)) return std::unexpected(std::string("工作台执行主体身份损坏"));
    auto txn = db::begin_immediate_transaction(database.pool());
    if (!txn) return std::unexpected("开启要素式文稿事务失败:" + txn.error().text());
    const std::string id = core::new_uuid_v4();
    auto doc = workbench::create_workbench_document_with_id(
        txn->conn(), id,
        workbench::CreateWorkbenchDocumentInput{std::string(data_space_id), std::string(workspace_id), std::string(title),
                                                std::string(principal_id)});
    if (!doc) return std::unexpected("创建要素式成果文稿失败:" + doc.error().text());
    workbench::SaveWorkbenchDocumentVersionInput version;
    version.data_space_id = std::string(data_space_id);
    version.document_id = id;
    // The version save is given the revision the new document has just been created with, so the
    // two calls must stay in this order.
    version.expected_revision = doc->revision;
    version.body = std::string(body);
    version.author_principal_id = std::string(principal_id);
    version.source_run_id = std::move(run_id);
    version.source_session_id = std::move(session_id);
    if (auto saved = workbench::save_workbench_document_version(txn->conn(), version); !saved)
        return std::unexpected("保存要素式成果文稿失败:" + saved.error().text());
    if (auto committed = txn->commit(); !committed) return std::unexpected("提交要素式成果文稿失败:" + committed.error().text());
    return id;
}

std::expected<ElementOutputWritten, std::string> write_element_output(const ElementSaveServices& services,
                                                                      std::string_view data_space_id,
                                                                      std::string_view case_id,
                                                                      std::string_view template_name,
                                                                      const std::optional<std::string>& source_name,
                                                                      std::string_view bytes) {
    // A case without a usable source folder gets a sentence the user can read; the other failures
    // are passed on as their code.
    auto root = case_reads::load_case_material_root_coded(services.database, data_space_id, case_id);
    if (!root) {
        if (root.error() == case_reads::MaterialRootFailure::ScopeNotFound)
            return std::unexpected(std::string("当前案件没有可用的源文件夹"));
        return std::unexpected(std::string(case_reads::material_root_failure_code(root.error())));
    }
    auto folder = case_import::resolve_case_subfolder(root->canonical_path, kElementOutputFolder, kElementOutputFolder);
    if (!folder) return std::unexpected(folder.error());

    // The time is read once, and both the stamp in the file name and the date in the review title
    // come from it. A save around midnight cannot show two different days.
    const core::SystemTime now = (services.clock ? *services.clock : core::system_clock_instance()).now();
    const core::CivilDateTime local = core::to_local(now);
    // Zero-padded local time: 1 March 2025, 09:08:07 gives "20250301-090807".
    const std::string stamp = fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", local.year, local.month, local.day, local.hour,
                                          local.minute, local.second);
    // A title built from a source carries no time, so a second save from the same source meets the
    // first file's name and depends on the free-name step. The stamped title meets that only
    // within the same second.
    const std::string title = source_name
                                  ? fmt::format("{}（据《{}》转换）", template_name, file_name_from_path_text(*source_name))
                                  : fmt::format("要素式{}_{}", template_name, stamp);
    auto path = write_element_docx_under_free_name(folder->path, title, bytes, services.before_write);
    if (!path) return std::unexpected(path.error());

    ElementOutputWritten out;
    out.path = *path;
    out.docx_filename = path->filename().string();
    // Replaces only the name that is reported, so that the result and the review page get valid
    // UTF-8. The file keeps its own name, and `path` still points to it.
    if (out.docx_filename.empty() || !core::is_valid_utf8(out.docx_filename)) out.docx_filename = "要素式文书.docx";
    out.date = local.date_text();
    // Once the file is written the save stands; what follows is reported.
    if (services.rescan) {
        out.rescanned = services.rescan(data_space_id, case_id);
    } else {
        // `services` is const here, so the rescan works on a local copy of the database handle.
        db::V5Database database = services.database;
        auto outcome = material_rescan::rescan_case_material_root(database, data_space_id, case_id, std::chrono::milliseconds(0));
        // `rescanned` starts out as success, so only a failure has to be stored.
        if (!outcome) out.rescanned = std::unexpected(outcome.error());
    }
    return out;
}

// All five keys are present in each answer, with null for a value that is not set, so the page can
// tell "no error" without testing for a missing key.
Json element_save_result_json(const ElementSaveResult& r) {
    auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    return Json{{"docxFilename", r.docx_filename},
                {"rescanOk", r.rescan_ok},
                {"rescanError", opt(r.rescan_error)},
                {"artifactDocumentId", opt(r.artifact_document_id)},
                {"artifactError", opt(r.artifact_error)}};
}

std::expected<ElementSaveResult, std::string> element_save_to_case(const ElementSaveServices& services,
                                                                   std::string_view case_id_arg,
                                                                   std::string_view template_id,
                                                                   const FilledDocument& filled,
                                                                   const std::optional<std::string>& source_name) {
    const std::string case_id = core::trim_copy(case_id_arg);
    if (case_id.empty()) return std::unexpected(std::string("缺少有效 case_id"));
    auto schema = pleadings::find_element_template_schema(template_id);
    if (!schema) return std::unexpected(pleadings::unknown_template_text(template_id));
    // The form's row ids only make sense with the template it was filled for. Rendered with
    // another schema, its values could be dropped or land in the wrong rows.
    if (filled.template_id != schema->template_id) return std::unexpected(std::string("要素填充结果的模板与所选模板不一致"));
    auto bytes = pleadings_docx::fill_element_docx(*schema, filled);
    if (!bytes) return std::unexpected(bytes.error());
    auto space = services.data_space ? services.data_space() : db::resolve_host_data_space(services.database.pool());
    if (!space) return std::unexpected(space.error());
    std::optional<std::string> source, excerpt;
    // A blank source name counts as none, so the file gets the stamped title and the review page
    // no source line.
    if (source_name && !core::is_blank(*source_name)) {
        source = core::trim_copy(*source_name);
        // Cuts by characters and not bytes, so a Chinese name is not split inside a character.
        // Only the review page uses this short form; the file title is made from the whole
        // `source`.
        excerpt = std::string(core::prefix_scalars(file_name_from_path_text(*source), 80));
    }
    auto output = write_element_output(services, *space, case_id, schema->name, source, *bytes);
    if (!output) return std::unexpected(output.error());

    ElementSaveResult result;
    result.docx_filename = output->docx_filename;
    result.rescan_ok = output->rescanned.has_value();
    if (!output->rescanned) result.rescan_error = output->rescanned.error();
    const std::string date = output->date;

    const std::string body = element_review_markdown(*schema, filled, result.docx_filename, excerpt, false);
    // The file is already in the case here, so a missing workbench or a failed insert must not
    // turn the save into an error. The lambda gathers the failures of all three steps into one
    // value, from which either the document id or the error is set, never both.
    auto artifact = [&]() -> std::expected<std::string, std::string> {
        auto workspace = find_active_case_workbench(services.database, *space, case_id);
        if (!workspace) return std::unexpected(workspace.error());
        auto principal = db::resolve_host_principal(services.database.pool(), *space);
        if (!principal) return std::unexpected(principal.error());
        return create_element_artifact_document(services.database, *space, *workspace, *principal, std::nullopt,
                                                std::nullopt, fmt::format("要素式·{}（{}）", schema->name, date), body);
    }();
    if (artifact) result.artifact_document_id = *artifact;
    else result.artifact_error = artifact.error();
    return result;
}

}  // namespace qm::pleadings_fill
