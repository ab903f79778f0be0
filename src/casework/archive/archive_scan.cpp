/*
 * Walks a case folder and sorts its files into those a volume can take and those listed as not
 * filed, with a count of the known unusable ones. The name filter runs first and also decides
 * whether a folder is entered; links are then passed over, and the extension settles the rest.
 * Both lists are sorted by path at the end, because the walk itself promises no order. The reason
 * for not filing is worked out later from the extension alone.
 */
#include "casework/archive/archive_scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "casework/archive/archive_catalog.h"
#include "foundation/core/utf8.h"
#include "case/materials/material_walk.h"

namespace qm::archive {

namespace fs = std::filesystem;

// Dot names and node_modules are refused at every depth below the root, the other names only
// directly under it: "卷宗装订" is refused, "a/卷宗装订" is walked. Files and folders are treated alike.
bool material_walk_filter(std::string_view name, int depth, bool firm_collab) {
    if (depth == 0 || name.empty()) return true;
    if (name.starts_with('.')) return false;
    if (name == "node_modules") return false;
    if (depth == 1) {
        if (name == "卷宗装订" || name == "_archive") return false;
        if (firm_collab && name == "所内协同") return false;
    }
    return true;
}

std::expected<MaterialRootScan, std::string> scan_archive_material_root(const fs::path& root) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return std::unexpected("案件材料根目录不存在：" + root.string());
    // Read once before the walk, so one scan applies the same rule throughout.
    const bool firm_collab = materials::firm_collab_in_use();
    MaterialRootScan out;
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    if (ec) return std::unexpected("扫描案件目录失败：" + ec.message());
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::unexpected("扫描案件目录失败：" + ec.message());
        const fs::directory_entry& entry = *it;
        const std::string name = entry.path().filename().string();
        // The iterator counts entries directly under the root as depth 0, the filter as depth 1.
        if (!material_walk_filter(name, it.depth() + 1, firm_collab)) {
            // Passing over the entry alone would still let the walk descend into the folder.
            if (entry.is_directory(ec) && !entry.is_symlink(ec)) it.disable_recursion_pending();
            continue;
        }
        // Describes a link itself, not its target; otherwise a link to a case file would list that
        // file twice.
        const fs::file_status status = entry.symlink_status(ec);
        if (ec) return std::unexpected("扫描案件目录失败：" + ec.message());
        if (fs::is_directory(status) || fs::is_symlink(status)) continue;
        if (name.starts_with("~$") || name == "Thumbs.db" || name == ".DS_Store") {
            ++out.skipped;
            continue;
        }
        const std::size_t dot = name.rfind('.');
        const std::string ext = dot == std::string::npos ? std::string() : core::ascii_lower(name.substr(dot + 1));
        const bool unusable = ext == "msg" || ext == "eml" || ext == "zip";
        // Mails and zips are both counted and listed, a .txt only listed, so the two figures
        // overlap and must not be added up.
        if (unusable || !is_archive_material_extension(ext)) {
            if (unusable) ++out.skipped;
            const fs::path rel = entry.path().lexically_relative(root);
            if (!rel.empty() && rel.begin()->string() != "..")
                out.not_filed.push_back({core::to_valid_utf8_lossy(rel.generic_string()), core::to_valid_utf8_lossy(name), ext});
            continue;
        }
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0) {
            return std::unexpected("读取材料元信息失败：" + std::string(std::strerror(errno)));
        }
        const fs::path rel = entry.path().lexically_relative(root);
        // A usable file outside the root ends the scan, while one that cannot be filed is just
        // left off its list.
        if (rel.empty() || rel.begin()->string() == "..") return std::unexpected(std::string("材料路径不在案件根目录内"));
        ScannedMaterialFile file;
        file.rel_path = rel.generic_string();
        file.full_path = entry.path();
        file.file_name = core::to_valid_utf8_lossy(name);
        file.extension = ext;
        file.modified = st.st_mtime > 0 ? std::int64_t(st.st_mtime) : 0;
        file.size = std::uint64_t(st.st_size);
        const std::string lower = core::ascii_lower(file.rel_path);
        // Searches the whole relative path, so a folder name marks everything below it, as in
        // "成果/意见.pdf".
        for (std::string_view marker : {"生产文件", "生成文件", "成果", "produced", "output"}) {
            if (lower.find(marker) != std::string::npos) file.produced_output = true;
        }
        out.files.push_back(std::move(file));
    }
    std::stable_sort(out.files.begin(), out.files.end(),
                     [](const ScannedMaterialFile& a, const ScannedMaterialFile& b) { return a.rel_path < b.rel_path; });
    std::stable_sort(out.not_filed.begin(), out.not_filed.end(),
                     [](const NotFiledFile& a, const NotFiledFile& b) { return a.rel_path < b.rel_path; });
    return out;
}

std::string not_filed_reason(const NotFiledFile& file) {
    if (file.extension == "msg" || file.extension == "eml") return "邮件不能直接装订，未入卷；需要入卷时请另存为 PDF";
    if (file.extension == "zip") return "压缩包不能直接装订，未入卷；需要入卷时请解压后归档其中的文件";
    // Tested before the last sentence, which would otherwise start with a bare dot.
    if (file.extension.empty()) return "没有扩展名的文件不能装订，未入卷";
    return "." + file.extension + " 文件不能装订，未入卷；需要入卷时请另存为 PDF";
}

}  // namespace qm::archive
