/*
 * Exports the recognised text of a linked case's materials as .txt files into one folder under the
 * session's working directory, and reports the result as text for the agent. run_case_text_export
 * drives it: it settles the folder name, then sorts each catalog record into one list of the tally
 * or writes its text. An ExportPlan carries the shared state: the first write creates the folder
 * and loads the manifest of earlier exports, and later writes consult that to decide which files
 * may be replaced. finish_export_folder must come after the last write, because it saves the
 * manifest and compares the folder with what was written. The summary is then built from the tally
 * and that outcome.
 */
#include "casework/independent_pi/case_text_export.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/unflushed_writes.h"
#include "case/case_domain/materials.h"
#include "case/case_reads/case_material_root.h"
#include "case/case_reads/catalog_material_text.h"
#include "case/case_reads/read_scope.h"
#include "case/material_access/material_access.h"
#include "foundation/db/database.h"
#include "foundation/core/fs.h"
#include "foundation/core/utf8.h"
#include "documents/export_names/export_names.h"
#include "models/host_tools/session_output.h"
#include "casework/independent_pi/tool_args.h"
#include "case/materials/candidate_text.h"

namespace qm::independent_pi {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManifestNote = "记录本文件夹里哪些文件是卷宗台导出的；重新导出时只会覆盖这里列出的文件。";
// The same three levels are spelled out again in create_export_folder, export_folder_display_path
// and, for the first two, is_in_export_area. Change them together, or exports land in a place that
// the report and the skip rule do not know.
constexpr std::string_view kLevels[] = {"产出", "卷宗台", "_材料原文"};

void log_line(std::string line) { base::append_diagnostic_log_line(std::move(line)); }

// Accepts a name that stays a single path component. The explicit length 3 matters: without it the
// string_view would end at the NUL, and a name with an embedded NUL would pass.
bool is_plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) ==
                                                               std::string_view::npos;
}

// An existing level must be a folder, not a file or a link.
std::expected<void, std::string> check_plain_folder(const fs::path& path, std::string_view level) {
    // The second attempt covers a folder that appears between the status check and the create:
    // create_directory then returns false, and the next round inspects what is there instead of
    // assuming it is a folder. Only a path that keeps changing gets past both rounds.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::error_code ec;
        const auto st = fs::symlink_status(path, ec);
        // A missing path may be reported through the error code, through file_type::not_found, or
        // both, so both forms count as missing. Any other error stops the export.
        if (ec && ec != std::errc::no_such_file_or_directory)
            return std::unexpected(fmt::format("无法检查「{}」文件夹：{}", level, ec.message()));
        // symlink_status does not follow links, so a link to a folder has type symlink and is
        // refused along with plain files.
        if (!ec && st.type() != fs::file_type::not_found) {
            if (st.type() != fs::file_type::directory)
                return std::unexpected(fmt::format("「{}」不是普通文件夹（是文件或软链接），不能往里写；请先让用户处理", level));
            return {};
        }
        if (fs::create_directory(path, ec)) return {};
        if (ec && ec != std::errc::file_exists)
            return std::unexpected(fmt::format("无法创建「{}」文件夹：{}", level, ec.message()));
    }
    return std::unexpected(fmt::format("无法检查「{}」文件夹：{}", level, "反复变化"));
}

// Fills the plan with the file names that an earlier export recorded, which are the only ones
// write_export_text_file may replace. Without a manifest the lists stay empty, so files already
// present count as foreign and get numbered names beside them. When the path cannot be checked or
// is not a regular file, manifest_trusted goes false, and finish_export_folder then leaves that
// path alone.
void load_export_manifest(ExportPlan& plan, const fs::path& folder) {
    const fs::path path = folder / std::string(kExportManifestName);
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        log_line("[independent-pi] export_case_doc_texts manifest unreadable: " + ec.message());
        plan.manifest_trusted = false;
        return;
    }
    if (ec || st.type() == fs::file_type::not_found) return;
    if (st.type() != fs::file_type::regular) {
        log_line("[independent-pi] export_case_doc_texts manifest is not a regular file; nothing will be treated as owned");
        plan.manifest_trusted = false;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = core::parse_json(bytes);
    if (!in.good() && !in.eof()) {
        log_line("[independent-pi] export_case_doc_texts manifest unreadable: read error");
        return;
    }
    if (!parsed) {
        log_line("[independent-pi] export_case_doc_texts manifest unreadable: " + parsed.error().message);
        return;
    }
    // The type is tested before find, and the iterator before it is read, so a manifest that is an
    // array or lacks the "tool" key is ignored without throwing. Names are taken over only when
    // the tool field equals kExportTool.
    const auto tool = parsed->is_object() ? parsed->find("tool") : parsed->end();
    if (!parsed->is_object() || tool == parsed->end() || !tool->is_string() || tool->get<std::string>() != kExportTool) {
        log_line("[independent-pi] export_case_doc_texts manifest ignored: not written by this tool");
        return;
    }
    // Entries that are not strings are skipped. A name listed twice enters previously_owned once,
    // because the insert into owned reports whether it was new.
    if (auto files = parsed->find("files"); files != parsed->end() && files->is_array())
        for (const auto& f : *files)
            if (f.is_string() && plan.owned.insert(f.get<std::string>()).second)
                plan.previously_owned.push_back(f.get<std::string>());
}

// Creates the levels one by one below plan.cwd, checking each before going deeper, then loads the
// manifest. plan.folder is set only at the end, so after a failure the next write runs all the
// checks again.
std::expected<fs::path, std::string> create_export_folder(ExportPlan& plan) {
    const fs::path candidate = plan.cwd / "产出" / "卷宗台" / "_材料原文" / plan.case_folder;
    // Checked on the intended path before anything is created, so a refused location gets no new
    // folders. The same check runs again below on the resolved path.
    if (auto outside = check_outside_data_directories(candidate); !outside) return std::unexpected(outside.error());
    fs::path at = plan.cwd;
    for (std::string_view level : kLevels) {
        at /= std::string(level);
        if (auto ok = check_plain_folder(at, level); !ok) return std::unexpected(ok.error());
    }
    at /= plan.case_folder;
    if (auto ok = check_plain_folder(at, plan.case_folder); !ok) return std::unexpected(ok.error());
    std::error_code ec;
    const fs::path folder = fs::canonical(at, ec);
    if (ec) return std::unexpected(std::string("无法确认导出文件夹的位置"));
    // Compares depth as well as containment, since a redirect could still end inside the working
    // directory. With cwd /w the expected path has 6 components, counting the root: /, w, the
    // three levels and the case folder. A canonical path of any other length is refused.
    const auto components = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
    if (!case_domain::path_is_within(folder, plan.cwd) || components(folder) != components(candidate))
        return std::unexpected(std::string("导出文件夹的位置不在预期路径上（可能经过软链接或联接点），已拒绝写入"));
    if (auto outside = check_outside_data_directories(folder); !outside) return std::unexpected(outside.error());
    load_export_manifest(plan, folder);
    plan.folder = folder;
    return folder;
}

// "{stem}（{number}）.{extension}", the stem up to the last dot.
std::string numbered_name(std::string_view name, int number) {
    const auto dot = name.rfind('.');
    std::string stem(dot == std::string_view::npos ? name : name.substr(0, dot));
    if (stem.empty()) stem = "文档";
    std::string out = fmt::format("{}（{}）", stem, number);
    if (dot != std::string_view::npos) out += std::string(name.substr(dot));
    return out;
}

}  // namespace

// Returns three outcomes: a usable name, nullopt when the argument is absent, null or blank so the
// caller falls back to the case title, and an error for a wrong type or a name that is not a
// single folder. Bad input is reported and never silently replaced by the title.
std::expected<std::optional<std::string>, std::string> parse_case_name_argument(const core::Json& args) {
    if (!args.is_object()) return std::nullopt;
    const auto it = args.find("case_name");
    if (it == args.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return std::unexpected(std::string("case_name 必须是字符串"));
    const std::string trimmed(core::trim_unicode_whitespace(it->get_ref<const std::string&>()));
    if (trimmed.empty()) return std::nullopt;
    if (!is_plain_name(trimmed))
        return std::unexpected(
            std::string("case_name 只能是一个文件夹名，不能带路径分隔符，也不能是 . 或 ..；省略则用案件标题"));
    return trimmed;
}

// Unlike the case_name argument, a title is free text, so it is repaired and not rejected. Leading
// dots go first, then the text is cut to 60 scalars, counted in characters so that no UTF-8
// sequence is split, then made a legal file name. "..甲案" loses its dots, while "..." has nothing
// left and becomes the stock name.
std::string export_case_folder_name(std::string_view text) {
    std::string_view t = core::trim_unicode_whitespace(text);
    while (!t.empty() && t.front() == '.') t.remove_prefix(1);
    if (t.empty()) return "案件";
    const std::string safe = export_names::safe_export_file_name(core::prefix_scalars(t, 60));
    const std::string_view left = core::trim_unicode_whitespace(safe);
    // Tested again after the clean-up, because that step could leave only blanks or dots, which
    // would not do as a folder name.
    return left.empty() || left.find_first_not_of('.') == std::string_view::npos ? "案件" : std::string(safe);
}

// Rewrites page marker lines and copies everything else byte for byte. Each line's own ending, LF,
// CRLF or none on the last line, is split off before parsing and put back after, so a marker for
// page 3 followed by CRLF becomes "#第3页" with the same CRLF.
std::string mark_page_boundaries(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        std::string_view line = text.substr(at, next - at);
        std::string_view ending;
        if (line.ends_with("\r\n")) ending = line.substr(line.size() - 2);
        else if (line.ends_with("\n")) ending = line.substr(line.size() - 1);
        const std::string_view body = line.substr(0, line.size() - ending.size());
        // Pages count from 1; a marker naming page 0 is left as text.
        if (auto page = materials::parse_page_marker_line(body); page && *page >= 1) {
            out += fmt::format("#第{}页", *page);
            out += ending;
        } else {
            out += line;
        }
        at = next;
    }
    return out;
}

// Validates the inputs and touches nothing on disk; the folder is made by the first write. The
// working directory is stored in canonical form because create_export_folder compares it with
// another canonical path, and a link in cwd would otherwise make that comparison fail.
std::expected<ExportPlan, std::string> new_export_plan(const fs::path& cwd, std::string_view case_folder) {
    const std::string_view name = core::trim_unicode_whitespace(case_folder);
    if (!is_plain_name(name)) return std::unexpected(std::string("案名只能是一个文件夹名，不能带路径分隔符，也不能是 . 或 .."));
    if (!cwd.is_absolute()) return std::unexpected(std::string("工作目录必须是绝对路径"));
    std::error_code ec;
    const fs::path root = fs::canonical(cwd, ec);
    if (ec) return std::unexpected(std::string("工作目录不存在或无法读取"));
    if (!fs::is_directory(root, ec)) return std::unexpected(std::string("工作目录不是文件夹"));
    ExportPlan plan;
    plan.cwd = root;
    plan.case_folder = std::string(case_folder);
    return plan;
}

// Writes one text under the last component of the material's path. It tries the plain name, then
// （2） up to （200）, and returns the name used with a flag telling whether something not owned by
// this tool was in the way. On success the name is added to the plan, so a later material cannot
// overwrite it in the same run.
std::expected<WrittenExport, std::string> write_export_text_file(ExportPlan& plan, std::string_view relative_path,
                                                                 std::string_view text) {
    // Creating the folder this late means that a run with no text to write leaves no empty folder
    // behind.
    if (!plan.folder) {
        if (auto made = create_export_folder(plan); !made) return std::unexpected(made.error());
    }
    const fs::path& folder = *plan.folder;
    std::string_view base = relative_path;
    // Both separators are cut, whatever the platform, so "证据/合同.pdf" and "证据\合同.pdf" both give
    // "合同.pdf". The original extension stays in front of the new one, which keeps 合同.pdf and
    // 合同.docx apart as text files.
    if (auto cut = base.find_last_of("/\\"); cut != std::string_view::npos) base = base.substr(cut + 1);
    base = core::trim_unicode_whitespace(base);
    while (!base.empty() && base.front() == '.') base.remove_prefix(1);
    const std::string file_name = export_names::safe_export_file_name(std::string(base.empty() ? "材料" : base) + ".txt");
    bool taken = false;
    for (int i = 0; i < 200; ++i) {
        const std::string name = i == 0 ? file_name : numbered_name(file_name, i + 1);
        // Two materials with the same base name in different folders meet here, and the second
        // moves on to the next number. taken stays false, since the summary uses it to say that a
        // file from elsewhere held the name.
        if (plan.written.contains(name)) continue;
        auto resolved = resolve_session_output_path((folder / name).string(), plan.cwd, {"txt"});
        if (!resolved) return std::unexpected(resolved.error());
        if (auto outside = check_outside_data_directories(*resolved); !outside) return std::unexpected(outside.error());
        std::error_code ec;
        const auto st = fs::symlink_status(*resolved, ec);
        if (ec && ec != std::errc::no_such_file_or_directory)
            return std::unexpected(fmt::format("无法检查 {}：{}", name, ec.message()));
        const bool exists = !ec && st.type() != fs::file_type::not_found;
        // Being listed in the manifest is not enough: the path must also still be a regular file.
        // A link or folder that now sits under an owned name is passed over like any foreign file.
        if (exists && !(st.type() == fs::file_type::regular && plan.owned.contains(name))) {
            taken = true;
            continue;
        }
        if (exists) {
            // Ours from an earlier export: replaced whole, never half-written.
            if (auto r = core::replace_file_unflushed(*resolved, text, core::user_file_mode()); !r)
                return std::unexpected(fmt::format("更新 {} 失败：{}", name, r.error().text()));
        } else if (auto r = core::write_new_file_unflushed(*resolved, text, core::user_file_mode()); !r) {
            // The file was absent at the status check but exists now, so something else created it
            // in between. It is treated as foreign, and the next number is tried.
            if (r.error().is(core::IoErrorKind::AlreadyExists)) {
                taken = true;
                continue;
            }
            return std::unexpected(fmt::format("写入 {} 失败：{}", name, r.error().text()));
        }
        plan.written.insert(name);
        plan.written_list.push_back(name);
        return WrittenExport{name, taken};
    }
    return std::unexpected(std::string("无法分配不冲突的文件名"));
}

// Ends an export, including one that failed part way, and returns what the summary needs. If no
// file was attempted successfully enough to set the folder, there is nothing to record and the
// outcome is empty.
ExportFolderOutcome finish_export_folder(ExportPlan& plan) {
    ExportFolderOutcome out;
    if (!plan.folder) return out;
    // The new manifest is the union of old and new names, so files not rewritten this time stay
    // replaceable later. With a.txt and b.txt recorded before and b.txt and c.txt written now, it
    // lists all three, and a.txt is reported as not rewritten.
    std::set<std::string> files(plan.previously_owned.begin(), plan.previously_owned.end());
    files.insert(plan.written_list.begin(), plan.written_list.end());
    if (plan.manifest_trusted) {
        // The texts went out unflushed; they reach the disk before the
        // manifest that names them.
        if (auto flushed = core::flush_file_system_of(*plan.folder); !flushed)
            log_line("[independent-pi] export_case_doc_texts flush_failed: " + flushed.error().text());
        core::Json manifest = core::Json::object();
        manifest["files"] = std::vector<std::string>(files.begin(), files.end());
        manifest["note"] = kManifestNote;
        manifest["tool"] = kExportTool;
        auto r = core::atomic_replace_file(*plan.folder / std::string(kExportManifestName), manifest.dump(2),
                                           core::user_file_mode());
        if (!r) {
            log_line("[independent-pi] export_case_doc_texts manifest_write_failed: " + r.error().text());
            // A failed manifest write is a warning and not an error, because the texts are already
            // in place. The cost comes at the next export, which will not recognise the newly
            // written files as its own.
            out.manifest_warning = r.error().text();
        }
    } else {
        out.manifest_warning = "清单位置被占用";
    }
    for (const auto& f : files)
        if (!plan.written.contains(f)) out.not_rewritten.push_back(f);
    std::error_code ec;
    fs::directory_iterator it(*plan.folder, ec);
    if (ec) {
        log_line("[independent-pi] export_case_doc_texts read_dir_failed: " + ec.message());
        return out;
    }
    // Collects files that neither this run nor the manifest accounts for, since a script reading
    // the whole folder would take them in too. Folders, dot files and names that are not valid
    // UTF-8 are left out, the last because the names go into the report text.
    for (const auto& entry : it) {
        std::error_code sec;
        if (entry.symlink_status(sec).type() == fs::file_type::directory) continue;
        const std::string name = entry.path().filename().string();
        if (!core::is_valid_utf8(name) || name.starts_with('.') || files.contains(name)) continue;
        out.foreign.push_back(name);
    }
    std::sort(out.foreign.begin(), out.foreign.end());
    return out;
}

std::string export_folder_display_path(std::string_view case_folder) {
    return "产出/卷宗台/_材料原文/" + std::string(case_folder);
}

// Recognises this tool's own output when a scan has registered it as material, so it is not
// exported again. ".\产出\卷宗台\a.txt" is normalised and matches. The final slash in the prefix keeps
// a sibling such as "产出/卷宗台2" from matching.
bool is_in_export_area(std::string_view relative_path) {
    std::string p(relative_path);
    std::replace(p.begin(), p.end(), '\\', '/');
    std::string_view v = p;
    if (v.starts_with("./")) v.remove_prefix(2);
    while (v.starts_with('/')) v.remove_prefix(1);
    return v.starts_with("产出/卷宗台/");
}

namespace {

void append_list_section(std::string& out, std::string_view heading, const std::vector<std::string>& items) {
    if (items.empty()) return;
    out += fmt::format("\n{}（{} 份）：\n", heading, items.size());
    for (const auto& item : items) out += "- " + item + "\n";
}

}  // namespace

// Builds the report from the tally without touching the disk. Sections with no entries are
// dropped, so an ordinary run stays short.
std::string export_summary_text(const ExportTally& tally, std::string_view display_path, std::string_view case_folder,
                                const std::optional<std::string>& material_folder,
                                const ExportFolderOutcome& outcome) {
    const std::size_t n = tally.exported.size();
    std::string out = fmt::format("已导出 {} 份材料识别稿到「{}」（案名：{}）。\n", n, display_path, case_folder);
    if (n > 0) {
        out += fmt::format("交给 ingest.py 的材料文件夹参数就是：{}（相对工作目录）。\n识别稿与 read_case_doc 读到的同源；页边界已写成 "
                           "#第N页，其余文字原样。\n\n已导出（文件名 · 页数 · 原件相对路径）：\n",
                           display_path);
        // The listing stops at 200 entries to bound the size of the reply. With 230 exports, 200
        // are listed and the line after the loop mentions the other 30.
        for (std::size_t i = 0; i < n && i < 200; ++i) {
            const ExportedItem& item = tally.exported[i];
            const std::string pages = item.pages ? fmt::format("{} 页", *item.pages) : std::string("无页码标记");
            out += fmt::format("{}. {} · {} · {}\n", i + 1, item.file_name, pages, item.relative_path);
        }
        if (n > 200) out += fmt::format("（另有 {} 份未逐条列出，文件都在文件夹里。）\n", n - 200);
    }
    std::vector<std::string> renamed, changed;
    for (const ExportedItem& item : tally.exported) {
        if (item.name_taken) renamed.push_back(item.file_name);
        if (item.changed_after_analysis) changed.push_back(item.relative_path);
    }
    if (!renamed.empty()) {
        std::string names;
        for (const auto& r : renamed) names += (names.empty() ? "" : "、") + r;
        out += fmt::format("\n原名的位置已被别的文件占着（不是本工具写的，没有覆盖），改存为：{}。\n", names);
    }
    append_list_section(out, "原件在分析后改动过，识别稿可能过时，请提醒用户回材料页重新扫描", changed);
    // The paths below are relative to the case's original folder and not to the working directory,
    // so the heading names that folder when it is known.
    const std::string suffix = material_folder ? fmt::format("；路径相对案件原件文件夹「{}」", *material_folder) : "";
    append_list_section(out, "没有识别稿，只有这几份需要 ocr_extract" + suffix, tally.without_text);
    append_list_section(out, "识别稿是空的，只有这几份需要 ocr_extract" + suffix, tally.empty_text);
    append_list_section(out, "已被标为「本案分析不必看」，没有导出", tally.excluded);
    append_list_section(out, "在「产出/卷宗台/」里的文件（上次导出或事实页面生成的，被重新扫描登记成了材料），已跳过",
                        tally.in_export_area);
    if (!tally.read_failures.empty()) {
        out += fmt::format("\n读取失败（{} 份，可稍后重试）：\n", tally.read_failures.size());
        for (const auto& [path, message] : tally.read_failures)
            out += "- " + path + "：" + std::string(core::prefix_scalars(message, 120)) + "\n";
    }
    append_list_section(out, "文件夹里有以前导出、这次没有重写的文件（材料变了或这次被跳过，没有删除，ingest.py 会一并读入）",
                        outcome.not_rewritten);
    append_list_section(out, "文件夹里还有不是本工具写的文件（没有动，ingest.py 会一并读入）", outcome.foreign);
    if (outcome.manifest_warning)
        out += fmt::format("\n导出清单没能写入（{}）：文件已经写好，只是下次导出同名文件时会另存 （2）而不是覆盖。\n",
                           *outcome.manifest_warning);
    return out;
}

namespace {

std::expected<std::string, std::string> read_case_title(const db::V5Database& database, std::string_view case_id,
                                                        std::string_view data_space_id) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected("读取案件标题失败：" + conn.error().text());
    auto stmt = conn->get().query("SELECT title FROM case_files WHERE id = ? AND data_space_id = ?",
                                  std::string(case_id), std::string(data_space_id));
    if (!stmt) return std::unexpected("读取案件标题失败：" + stmt.error().text());
    auto row = stmt->step();
    if (!row) return std::unexpected("读取案件标题失败：" + row.error().text());
    // A case without a matching row gives an empty title and no error; export_case_folder_name
    // then turns it into the stock folder name.
    return *row ? stmt->column_text(0) : std::string();
}

}  // namespace

// Everything that can be refused up front, such as the linked case, the argument, the database and
// the catalog, is checked before the first write, so those failures leave the disk untouched. Once
// writing has begun, a material that cannot be read is only noted, while a failed write ends the
// run.
IndependentToolOutcome run_case_text_export(const base::V5Paths& paths, const core::Json& args,
                                            const IndependentToolContext& context) {
    const auto failed = [](std::string_view reason) {
        return IndependentToolOutcome{tool_failure_text(kExportTool, reason), true};
    };
    const std::string case_id =
        context.linked_case_id ? std::string(core::trim_unicode_whitespace(*context.linked_case_id)) : std::string();
    if (case_id.empty())
        return failed("本会话没有关联案件，这个工具只在关联了案件的会话里可用。需要整案材料时，请让用户新建会话并点「添加案件…」，"
                      "或把会话工作目录设成该案件的原件文件夹。");
    auto case_name = parse_case_name_argument(args);
    if (!case_name) return failed(case_name.error());
    if (!context.database) return failed("案件只读工具需要在应用运行时调用");
    const case_reads::ReadContext read{context.database, context.data_space_id};
    if (auto active = case_reads::require_active_case_id(read, case_id); !active) return failed(active.error());
    auto title = read_case_title(*context.database, case_id, context.data_space_id);
    if (!title) return failed(title.error());

    case_reads::CaseDocToolState state;
    state.paths = paths;
    state.data_space_id = context.data_space_id;
    state.case_file_id = case_id;
    state.database = context.database;
    auto catalog = case_reads::list_catalog_materials(state);
    if (!catalog) return failed(catalog.error().text());
    // The scan's files that no recognised text stands for yet are named for
    // recognition, or as excluded when the lawyer excluded their folder; the
    // program's own outputs among them are left out.
    auto unrecognised = material_access::list_unrecognised_case_items(context.database->pool(),
                                                                      context.data_space_id, case_id);
    if (!unrecognised) return failed("内部错误:" + unrecognised.error());
    // The report names the untexted materials relative to the case's folder
    // when that folder is known.
    std::optional<std::string> material_folder;
    // The folder only makes the report's paths clearer, so failing to find it is logged and the
    // export goes on.
    if (auto root = case_reads::require_case_material_root(read, case_id); !root)
        log_line("[case-data] doc_text_catalog material_root unavailable: " + root.error());
    else
        material_folder = *root;

    const std::string folder_name = export_case_folder_name(case_name->value_or(*title));
    auto plan = new_export_plan(context.cwd, folder_name);
    if (!plan) return failed(plan.error());

    ExportTally tally;
    for (const case_reads::CaseDocRecord& record : *catalog) {
        // The order of these tests decides which list a record falls into. A file in the export
        // area is reported as such even if it is also excluded, and an excluded one is never read.
        if (is_in_export_area(record.relative_path)) {
            tally.in_export_area.push_back(record.relative_path);
            continue;
        }
        if (record.exclusion && record.exclusion->exclusion_confirmed_by_lawyer) {
            tally.excluded.push_back(record.relative_path);
            continue;
        }
        auto text = case_reads::read_catalog_material_text(state, record);
        if (!text) {
            const std::string message = text.error().text();
            log_line("[independent-pi] export_case_doc_texts read_failed: " + message);
            tally.read_failures.emplace_back(record.relative_path, std::string(core::prefix_scalars(message, 120)));
            continue;
        }
        if (core::is_blank(text->text)) {
            tally.empty_text.push_back(record.relative_path);
            continue;
        }
        // Counted in the text as stored, before mark_page_boundaries rewrites the markers. With no
        // marker the page count stays empty, so the summary says so instead of showing 0 pages.
        const auto markers = materials::count_page_markers(text->text);
        auto written = write_export_text_file(*plan, record.relative_path, mark_page_boundaries(text->text));
        if (!written) {
            // The count is taken for the message, and the manifest is still saved on this path.
            // Without that, a retry would see the files just written as foreign and store numbered
            // copies beside them.
            const std::size_t done = plan->written_list.size();
            (void)finish_export_folder(*plan);
            return failed(fmt::format("{}（已写入 {} 份，可重试，重试只会覆盖本工具写过的文件）", written.error(), done));
        }
        tally.exported.push_back({written->name, record.relative_path,
                                  markers.any ? std::optional<std::int64_t>(markers.count) : std::nullopt,
                                  text->warning.has_value(), written->name_taken});
    }
    // These items have no catalog text, so they only feed the report. Ones in the export area are
    // dropped without being listed.
    for (const material_access::UnrecognisedCaseItem& item : *unrecognised) {
        if (is_in_export_area(item.relative_path)) continue;
        (item.excluded ? tally.excluded : tally.without_text).push_back(item.relative_path);
    }
    // The excluded ones of both kinds in the catalog's order, by path.
    std::stable_sort(tally.excluded.begin(), tally.excluded.end());
    const ExportFolderOutcome outcome = finish_export_folder(*plan);
    return {export_summary_text(tally, export_folder_display_path(folder_name), folder_name, material_folder, outcome),
            false};
}

agent_protocol::PiToolDefinition case_text_export_definition() {
    agent_protocol::PiToolDefinition d;
    d.name = std::string(kExportTool);
    d.description =
        "把本会话关联案件的全部材料识别稿导出成 .txt，放到工作目录的「产出/卷宗台/_材料原文/{案名}」，页边界写成 #第N页，"
        "供 ingest.py 之类的脚本整案读取。只覆盖本工具以前导出的文件，别人的同名文件不动、另存（2）。";
    d.parameters.value = core::parse_json(R"({"type":"object","additionalProperties":false,"properties":{
        "case_name":{"type":"string","description":"导出文件夹的案名（一个文件夹名）；省略则用案件标题"}}})")
                             .value();
    d.mutating = true;
    return d;
}

// The paths are asked for at each call and not at registration, so the tool can be registered
// before they are available. A missing provider or an empty answer becomes a failed outcome for
// that call alone.
bool register_case_text_export_arm(IndependentToolArms& arms, std::function<std::optional<base::V5Paths>()> paths) {
    return arms.add(
        kExportTool,
        [paths = std::move(paths)](const core::Json& args, const IndependentToolContext& context) {
            const auto resolved = paths ? paths() : std::nullopt;
            if (!resolved) return IndependentToolOutcome{tool_failure_text(kExportTool, "案件只读工具需要在应用运行时调用"), true};
            return run_case_text_export(*resolved, args, context);
        },
        case_text_export_definition());
}

}  // namespace qm::independent_pi
