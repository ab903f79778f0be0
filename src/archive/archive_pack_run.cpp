#include "archive/archive_pack_run.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>

#include "archive/archive_pack_checks.h"
#include "archive/archive_pack_units.h"
#include "archive/archive_packing.h"
#include "core/fs.h"
#include "core/utf8.h"
#include "export_names/export_names.h"

namespace qm::archive {
namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr std::size_t kMaxFolderNameBytes = 200;

std::string_view retention_label(std::string_view retention) {
    if (retention == "permanent") return "永久";
    if (retention == "long20") return "长期 20 年";
    if (retention == "short10") return "短期 10 年";
    return retention;
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    const std::uint64_t sum = std::uint64_t{a} + b;
    return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                             : static_cast<std::uint32_t>(sum);
}

std::expected<void, std::string> write_text(const fs::path& path, std::string_view text) {
    if (auto ok = core::atomic_replace_file(path, text, 0644); !ok) {
        return std::unexpected("写入打印辅助文件失败：" + ok.error().text());
    }
    return {};
}

bool exists_no_follow(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string build_archive_folder_name(std::string_view year, std::string_view title, std::string_view timestamp) {
    const std::string suffix = "-" + std::string(timestamp);
    std::string base = export_names::safe_export_file_name(std::string(year) + "-" + std::string(title));
    const std::size_t room = kMaxFolderNameBytes > suffix.size() ? kMaxFolderNameBytes - suffix.size() : 0;
    if (base.size() > room) {
        base = std::string(core::cut_at_char_boundary(base, room));
        while (!base.empty() && (base.back() == '.' || base.back() == ' ')) base.pop_back();
        if (base.empty()) base = "归档";
    }
    return base + suffix;
}

std::string pack_timestamp_now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    ::localtime_r(&seconds, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
    char out[40];
    std::snprintf(out, sizeof out, "%s-%03d", text, static_cast<int>(millis));
    return out;
}

PackFolders prepare_pack_folders(const fs::path& output_root, const ArchiveCaseContext& context,
                                 std::string_view closed_on, std::string_view timestamp) {
    const std::string year =
        closed_on.size() >= 4 && core::is_char_boundary(closed_on, 4) ? std::string(closed_on.substr(0, 4)) : "归档";
    const std::string_view docket = core::trim_unicode_whitespace(context.case_number);
    const std::string title = docket.empty() ? context.title : std::string(docket);
    PackFolders out;
    out.final_name = build_archive_folder_name(year, title, timestamp);
    out.work_name = "未完成-" + out.final_name;
    out.work = output_root / out.work_name;
    out.final = output_root / out.final_name;
    return out;
}

std::expected<void, std::string> promote_pack_folder(const fs::path& work, const fs::path& final,
                                                     std::string_view work_name) {
    const std::string shown = final.filename().empty() ? std::string("目标目录") : final.filename().string();
    const std::string exists_text = "归档已生成，但正式目录「" + shown + "」已存在，未能改名；半成品目录「卷宗装订/" +
                                    std::string(work_name) + "」已保留，可自行删除。";
    if (exists_no_follow(final)) return std::unexpected(exists_text);
    // RENAME_NOREPLACE: a folder that appears in between is not replaced either.
    if (::renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        if (exists_no_follow(final)) return std::unexpected(exists_text);
        return std::unexpected("归档已生成但未能改名为正式目录：" + std::string(std::strerror(error)) +
                               "；半成品目录「卷宗装订/" + std::string(work_name) + "」已保留，可自行删除。");
    }
    return {};
}

std::string_view paper_archive_checklist() {
    static const std::string text =
        "纸质归档核验清单（依据用户提供的律所模板，最终以本所现行制度为准）\n"
        "□ 核对本所归档期限及结案审批状态；所附模板要求办结后一个月内归档。\n"
        "□ 核对每件材料是否属本案、是否完整，去除重复草稿及无关材料。\n"
        "□ 核对纸质原件或经核对的复印件；软件复制的扫描件不等于纸质原件。\n"
        "□ 核对函件和委托书的案号、日期及其他必填内容。\n"
        "□ 核对证据清单提交人及日期；需签字处由律师本人手写签字。\n"
        "□ 核对收费凭证、发票日期、应收与实收费用、收费方式及差额说明。\n"
        "□ 核对封面、登记表、呈批和目录空栏；没有的信息不得由软件猜填。\n"
        "□ 核对材料页码连续且位于右上角；目录不编号；双面纸质材料背面按本所规定处理。\n"
        "□ 小张票据、照片等固定在 A4 纸上，移除订书针等金属装订物。\n"
        "□ 核对卷宗目录页次、总页数及附件数量，并完成交卷、收卷签名。\n"
        "□ 呈批表一份装订在办案小结后；另行打印份数按本所要求（所附模板收费案件三份、无收费两份），其余不重复编入正本。\n";
    return text;
}

std::expected<void, std::string> write_print_aids(const fs::path& work, const ArchiveCaseContext& context,
                                                  const std::vector<PrintAidUnit>& units, std::string_view retention,
                                                  const std::vector<std::string>& warnings) {
    const fs::path folder = work / fs::path(std::string(kPrintAidsDir));
    std::string order;
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (i > 0) order += "\n";
        order += std::to_string(i + 1) + ". [" + units[i].code + "] " + units[i].title;
    }
    if (!warnings.empty()) {
        order += "\n\n【人工补入提醒】\n";
        for (std::size_t i = 0; i < warnings.size(); ++i) {
            if (i > 0) order += "\n";
            order += "- " + warnings[i];
        }
    }
    if (auto ok = write_text(folder / "装订顺序单.txt", order); !ok) return ok;
    const std::string spine =
        context.title + "\n" + context.case_number + "\n" + std::string(retention_label(retention));
    if (auto ok = write_text(folder / "盒脊标签.txt", spine); !ok) return ok;
    return write_text(folder / std::string(kPaperChecklistName), paper_archive_checklist());
}

std::expected<UnitPageRanges, std::string> unit_page_ranges(const std::optional<PageRange>& material_pages,
                                                            std::uint32_t cover, std::uint32_t directory,
                                                            std::uint32_t register_pages, std::string_view label) {
    if (!material_pages) return std::unexpected("缺少材料页码范围：" + std::string(label));
    const auto [s, e] = *material_pages;
    const std::uint32_t front = saturating_add(saturating_add(register_pages, cover), directory);
    return UnitPageRanges{{saturating_add(s, register_pages), saturating_add(e, register_pages)},
                          {saturating_add(s, front), saturating_add(e, front)}};
}

std::vector<SourceSnapshotEntry> source_snapshot(const MaterialRootScan& scan) {
    std::vector<SourceSnapshotEntry> out;
    out.reserve(scan.files.size());
    for (const ScannedMaterialFile& f : scan.files) out.push_back({f.rel_path, f.size, f.modified});
    return out;
}

std::expected<SourceDigests, std::string> source_digests(const MaterialRootScan& scan) {
    SourceDigests out;
    out.reserve(scan.files.size());
    for (const ScannedMaterialFile& f : scan.files) {
        auto digest = hash_material(f.full_path);
        if (!digest) return std::unexpected(digest.error());
        out.emplace_back(f.rel_path, std::move(*digest));
    }
    return out;
}

std::expected<void, std::string> check_sources_after_pack(const fs::path& root, const fs::path& work,
                                                          const std::vector<SourceSnapshotEntry>& snapshot,
                                                          const SourceDigests& digests) {
    bool same = false;
    if (auto again = scan_archive_material_root(root); again && source_snapshot(*again) == snapshot) {
        // The digests again over the first pass's files, in its order.
        MaterialRootScan first;
        for (const SourceSnapshotEntry& e : snapshot) {
            ScannedMaterialFile f;
            f.rel_path = e.rel_path;
            f.full_path = fs::path(root) / e.rel_path;
            first.files.push_back(std::move(f));
        }
        auto now = source_digests(first);
        same = now && *now == digests;
    }
    if (same) return {};
    // The manifest was written before this check; it must not claim
    // untouched sources for a folder that is kept for inspection.
    const fs::path manifest = work / "manifest.json";
    if (auto text = core::read_file(manifest)) {
        nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(*text, nullptr, false);
        if (!ordered.is_discarded() && ordered.is_object()) {
            ordered["source_untouched"] = false;
            if (auto ok = core::atomic_replace_file(manifest, ordered.dump(2), 0644); !ok) {
                return std::unexpected(std::string(kSourcesChanged) + "（清单未能改写：" + ok.error().text() + "）");
            }
        }
    }
    return std::unexpected(std::string(kSourcesChanged));
}

}  // namespace qm::archive
