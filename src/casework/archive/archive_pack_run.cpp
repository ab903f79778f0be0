/*
 * Turns a closed case's material folder and a packing request into a finished archive folder: one
 * merged, page-numbered PDF volume, a manifest, and text aids for binding the paper file. The
 * request is checked first, against a fresh scan of the material root and the stored unit ids. The
 * package is then built in a work folder marked as unfinished and renamed to its final name as the
 * last step. Sizes, times and digests of the sources are recorded before copying and compared
 * again after the manifest is written. Failures travel upward as user-facing text in
 * std::expected, and a build or rename that fails leaves the work folder in place.
 */
#include "casework/archive/archive_pack_run.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>

#include "casework/archive/archive_pack_checks.h"
#include "casework/archive/archive_pack_units.h"
#include "casework/archive/archive_packing.h"
#include "foundation/core/fs.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"
#include "casework/archive/archive_catalog.h"
#include "casework/archive/archive_drafts.h"
#include "casework/archive/archive_form_preview.h"
#include "casework/archive/archive_preview.h"
#include "casework/archive/archive_sort_memory.h"
#include "casework/archive/archive_text.h"
#include "casework/archive/archive_units.h"
#include "foundation/core/time.h"
#include "documents/export_names/export_names.h"
#include "case/extraction/extraction.h"
#include "documents/pdf/pdf.h"

#include <map>
#include <set>

namespace qm::archive {
namespace fs = std::filesystem;
using core::Json;

namespace {

// Counted in bytes and including the timestamp suffix. The work folder name puts a 10-byte UTF-8
// prefix in front of the final name, so it can reach 210 bytes, still below the usual 255-byte
// limit for one path component on Linux.
constexpr std::size_t kMaxFolderNameBytes = 200;

// An unknown code is passed through unchanged, so it shows up on the spine label as it was sent.
// In that case the result views the caller's text and must not outlive it.
std::string_view retention_label(std::string_view retention) {
    if (retention == "permanent") return "永久";
    if (retention == "long20") return "长期 20 年";
    if (retention == "short10") return "短期 10 年";
    return retention;
}

// Sums in 64 bits and clamps to the 32-bit maximum, so a page number at the top of the range stays
// there instead of wrapping round to a small, plausible one.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    const std::uint64_t sum = std::uint64_t{a} + b;
    return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                             : static_cast<std::uint32_t>(sum);
}

// Replaces the file atomically, so a reader does not meet a half-written text, and puts the
// print-aid context in front of the file system error.
std::expected<void, std::string> write_text(const fs::path& path, std::string_view text) {
    if (auto ok = core::atomic_replace_file(path, text, 0644); !ok) {
        return std::unexpected("写入打印辅助文件失败：" + ok.error().text());
    }
    return {};
}

// Uses lstat so that a dangling symbolic link counts as an occupied name; a stat that follows
// links would report it as free. An lstat failure for another reason also yields false.
bool exists_no_follow(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// Only the year-title part is shortened; the timestamp is kept whole because it tells repeated
// packs of one case apart. With "20240315-101530-007" the suffix takes 20 bytes, leaving 180 for
// the base, which is 60 Chinese characters at three bytes each.
std::string build_archive_folder_name(std::string_view year, std::string_view title, std::string_view timestamp) {
    const std::string suffix = "-" + std::string(timestamp);
    std::string base = export_names::safe_export_file_name(std::string(year) + "-" + std::string(title));
    const std::size_t room = kMaxFolderNameBytes > suffix.size() ? kMaxFolderNameBytes - suffix.size() : 0;
    if (base.size() > room) {
        // The cut is moved to a character boundary so the name stays valid UTF-8. It can expose a
        // dot or space at the new end, which is why trailing ones are dropped again afterwards,
        // and that may leave nothing, hence the fallback word.
        base = std::string(core::cut_at_char_boundary(base, room));
        export_names::drop_trailing_dots_and_spaces(base);
        if (base.empty()) base = "归档";
    }
    return base + suffix;
}

// Local time with milliseconds, for example 20240315-101530-007. Both parts come from the same
// clock reading, so the milliseconds belong to the printed second, and the zero padding keeps the
// width fixed so names sort by time.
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

// Only computes names and paths; run_archive_pack creates the work folder. Both paths are siblings
// under the output root, so the later rename stays within one directory.
PackFolders prepare_pack_folders(const fs::path& output_root, const ArchiveCaseContext& context,
                                 std::string_view closed_on, std::string_view timestamp) {
    // A closing date of "2024-03-15" gives "2024". The boundary check keeps the four-byte cut from
    // splitting a multi-byte character; shorter or unsuitable text falls back to a fixed word.
    const std::string year =
        closed_on.size() >= 4 && core::is_char_boundary(closed_on, 4) ? std::string(closed_on.substr(0, 4)) : "归档";
    // The case number names the folder when it holds more than whitespace, otherwise the case
    // title does. It is trimmed here only; the manifest and the spine label use it untrimmed.
    const std::string_view docket = core::trim_unicode_whitespace(context.case_number);
    const std::string title = docket.empty() ? context.title : std::string(docket);
    PackFolders out;
    out.final_name = build_archive_folder_name(year, title, timestamp);
    out.work_name = "未完成-" + out.final_name;
    out.work = output_root / out.work_name;
    out.final = output_root / out.final_name;
    return out;
}

// Gives the work folder its final name without ever replacing something already there. On failure
// nothing is removed, and the message names the work folder so the user can find it.
std::expected<void, std::string> promote_pack_folder(const fs::path& work, const fs::path& final,
                                                     std::string_view work_name) {
    const std::string shown = final.filename().empty() ? std::string("目标目录") : final.filename().string();
    const std::string exists_text = "归档已生成，但正式目录「" + shown + "」已存在，未能改名；半成品目录「卷宗装订/" +
                                    std::string(work_name) + "」已保留，可自行删除。";
    if (exists_no_follow(final)) return std::unexpected(exists_text);
    // RENAME_NOREPLACE: a folder that appears in between is not replaced either.
    if (::renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) != 0) {
        // Saved at once because the lstat in the next check can overwrite errno before the message
        // is built.
        const int error = errno;
        // A folder that appeared after the first check makes the rename fail; looking again gives
        // the user the "already exists" text instead of a bare system error.
        if (exists_no_follow(final)) return std::unexpected(exists_text);
        return std::unexpected("归档已生成但未能改名为正式目录：" + std::string(std::strerror(error)) +
                               "；半成品目录「卷宗装订/" + std::string(work_name) + "」已保留，可自行删除。");
    }
    return {};
}

// The text is a function-local static, so the returned view stays valid after the call.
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

// Writes the binding order, the spine label and the paper checklist into the print-aids folder,
// which build_archive_package has already created. The order list follows the packed entries, one
// line per unit such as "1. [code] title", with any warnings under a heading after it. The first
// write that fails ends the call, and files already written stay.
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

// Shifts a unit's planned range, which starts counting at the first material page, into two
// numberings. Printed numbers count the register form but not the cover or directory; final PDF
// positions count all three. With cover 1, directory 2, register 3 and material pages 5 to 9, the
// printed range is 8 to 12 and the PDF range is 11 to 15.
std::expected<UnitPageRanges, std::string> unit_page_ranges(const std::optional<PageRange>& material_pages,
                                                            std::uint32_t cover, std::uint32_t directory,
                                                            std::uint32_t register_pages, std::string_view label) {
    if (!material_pages) return std::unexpected("缺少材料页码范围：" + std::string(label));
    const auto [s, e] = *material_pages;
    const std::uint32_t front = saturating_add(saturating_add(register_pages, cover), directory);
    return UnitPageRanges{{saturating_add(s, register_pages), saturating_add(e, register_pages)},
                          {saturating_add(s, front), saturating_add(e, front)}};
}

// Keeps the order of the scan. check_sources_after_pack compares two of these lists with ==, so a
// different order counts as a change just as a new size or time does.
std::vector<SourceSnapshotEntry> source_snapshot(const MaterialRootScan& scan) {
    std::vector<SourceSnapshotEntry> out;
    out.reserve(scan.files.size());
    for (const ScannedMaterialFile& f : scan.files) out.push_back({f.rel_path, f.size, f.modified});
    return out;
}

// Reads the sources in scan order and stops at the first one that cannot be hashed, so a returned
// list covers the whole scan. The order matters because two lists are later compared directly.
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

// Compares in two stages: a new scan against the recorded paths, sizes and times, then, only if
// those match, a full rehash. The second stage catches content that was altered while size and
// time stayed the same. A scan or hash that fails here counts as changed, since equality could not
// be shown.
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
    // Parsing runs without exceptions, and a manifest that cannot be read or is not an object is
    // left as it is; the caller still gets the "sources changed" error. The ordered type keeps the
    // keys in their written sequence when the file is saved again.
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

namespace qm::archive {
namespace {

constexpr std::string_view kBadClosedOn = "结案日期还没填，或不是有效日期。";
// Paths relative to the archive folder, copied into both the manifest and the outcome. They are
// literals, not derived from the paths the form renderer returns, so a renamed form or volume must
// be changed here too.
const char* const kGenerated[] = {"00_生成文件/00-律师业务档案卷宗.pdf", "00_生成文件/01-案件受理登记表.pdf",
                                  "00_生成文件/02-结案卷宗呈批表.pdf", "00_生成文件/03-卷宗目录.pdf",
                                  "00_生成文件/04-办案小结.pdf",       "00_生成文件/05-备考表.pdf",
                                  "00_生成文件/06-卷底.pdf",           "完整卷宗.pdf"};

Json range_json(std::uint32_t first, std::uint32_t last) { return Json::array({first, last}); }

// The key that links a packed entry to its page range, its row in the forms and its bookmark.
// These lookups must use the same key, or the entry's range is not found and the build stops with
// a missing-range error.
std::string page_key(const PackedEntry& e) { return e.unit_id.empty() ? e.rel_path : e.unit_id; }


}  // namespace

// Collects the case data, decoded summary draft, exclusion notes and page plan into one input,
// renders the forms, and regroups the results by where they sit in the volume.
std::expected<VolumeFormFiles, std::string> render_pack_forms(const ArchiveCaseContext& context, const Json& request,
                                                             const std::vector<PackedEntry>& entries,
                                                             const std::map<std::string, std::string>& exclusions,
                                                             const std::map<std::string, PageRange>& plan,
                                                             const fs::path& folder, const PackRunTools& tools) {
    if (!tools.binding.engine) return std::unexpected(std::string("排版引擎不可用，无法生成表件"));
    VolumeFormsInput forms;
    forms.output = folder;
    forms.context = context;
    for (const PackedEntry& e : entries) {
        forms.entries.push_back(Json{{"relPath", page_key(e)},
                                     {"code", e.code},
                                     {"normalizedName", e.title},
                                     {"procedureStage", e.procedure_stage}});
        // The forms get the bare file name for display; the key beside it still identifies the
        // entry when two files in different folders share a name.
        forms.materials.push_back({page_key(e), fs::path(e.rel_path).filename().string()});
    }
    auto decoded_summary = decode_summary_draft(request.at("summary"));
    if (!decoded_summary) return std::unexpected(decoded_summary.error());
    forms.draft = summary_draft_from_json(*decoded_summary);
    forms.closed_on = core::json_text_member_or(request, "closedOn");
    forms.retention = core::json_text_member_or(request, "retention");
    forms.exclusion_notes = exclusions;
    forms.page_map = plan;
    forms.logo_png = tools.logo_png;
    auto paths = render_volume_forms(*tools.binding.engine, forms);
    if (!paths) return std::unexpected(paths.error());
    // cover, register, approval, directory, summary, memo, back cover
    const auto& p = *paths;
    // The renderer's order differs from the binding order. In front go cover, directory and
    // register; behind the materials go summary, approval, memo and back cover.
    // build_archive_package reads page counts and bookmark titles by position, so a change here
    // must be matched there.
    return VolumeFormFiles{{p[0], p[3], p[1]}, {p[4], p[2], p[5], p[6]}};
}

namespace {

// Builds everything inside the work folder and returns at the first failure without cleaning up;
// run_archive_pack adds the note about the kept folder. The steps depend on each other: the page
// plan is needed for the forms, the form lengths for the final page numbers, and the merged volume
// for the bookmarks.
std::expected<PackOutcome, std::string> build_archive_package(const ArchiveCaseContext& context, const Json& request,
                                                              ArchiveKind kind, const MaterialRootScan& scan,
                                                              const Json& units,
                                                              const std::map<std::string, std::string>& exclusions,
                                                              const fs::path& work,
                                                              const std::vector<SourceSnapshotEntry>& snapshot,
                                                              const SourceDigests& digests, const PackRunTools& tools) {
    auto emit = [&](const char* stage, std::uint32_t percent, const char* message) {
        if (tools.progress) tools.progress(stage, percent, message);
    };
    const fs::path root = context.material_root;
    auto generated_dir = ensure_managed_output_dir(work, "00_生成文件");
    if (!generated_dir) return std::unexpected(generated_dir.error());
    if (auto aids = ensure_managed_output_dir(work, std::string(kPrintAidsDir)); !aids) return std::unexpected(aids.error());

    emit("copying", 12, "正在按归档单元复制原页");
    // The copy takes the units checked by prepare_pack_units in place of those sent in the
    // request, while the other request members stay as they were.
    Json pack_request = request;
    pack_request["units"] = units;
    auto entries = pack_units_into_folders(work, root, pack_request, scan.files);
    if (!entries) return std::unexpected(entries.error());

    emit("converting", 20, "正在计算页数并转换材料");
    // Held in a variable for the rest of the function because the materials prepared with this
    // folder are used again when the volume is merged.
    auto scratch = PreviewFolder::create();
    if (!scratch) return std::unexpected(scratch.error());
    auto materials = prepare_volume_materials(*entries, true, tools.binding, scratch->path());
    if (!materials) return std::unexpected(materials.error());
    // Numbers the materials from 1, leaving out the front forms. The forms print these pages, so
    // the plan must exist before they are rendered, while their own lengths are known only
    // afterwards; unit_page_ranges adds those later.
    const std::map<std::string, PageRange> plan = plan_volume_pages(*materials, 1);

    emit("rendering", 45, "正在生成封面、登记表、目录和小结");
    auto forms = render_pack_forms(context, request, *entries, exclusions, plan, *generated_dir, tools);
    if (!forms) return std::unexpected(forms.error());
    const std::vector<fs::path>& leading = forms->leading;
    const std::vector<fs::path>& trailing = forms->trailing;
    std::uint32_t front[3] = {};
    for (int i = 0; i < 3; ++i) {
        auto n = pdf::written_pdf_page_count(leading[i]);
        if (!n) return std::unexpected(n.error());
        // A form reported with zero pages is counted as one, so the offsets built from these
        // lengths are at least one page per front form.
        front[i] = std::max<std::uint32_t>(*n, 1);
    }

    emit("merging", 70, "正在合并正本并写入连续页码");
    const fs::path volume = work / "完整卷宗.pdf";
    auto bound = bind_volume_file(leading, *materials, trailing, volume);
    if (!bound) return std::unexpected(bound.error());
    // Optional caller hook. It runs when the merged volume exists but before the manifest and the
    // source recheck, so a source changed from inside it is still noticed.
    if (tools.after_merge) tools.after_merge();

    emit("bookmarks", 82, "正在写入连续页码和分级书签");
    // Cover, directory and register, in the order of the leading forms. unit_page_ranges takes its
    // three lengths in this same order.
    const std::uint32_t c = front[0], d = front[1], r = front[2];
    std::vector<extraction::VolumeMaterialEntry> bookmarked;
    extraction::MaterialPageRanges bookmark_ranges;
    // Bookmarks receive the unshifted plan. The lengths of the front forms are handed over
    // separately in the head sections, so adding them here as well would count them twice.
    for (const auto& [key, range] : plan) bookmark_ranges[key] = {range.first, range.second};
    std::map<std::string, std::string> category_names;
    for (const CatalogItem& item : archive_volume_catalog(kind)) category_names[item.code] = item.name;
    std::map<std::string, Json> units_by_id;
    for (const Json& u : units) units_by_id[core::json_text_member_or(u, "unitId")] = u;
    Json files = Json::array();
    for (const PackedEntry& e : *entries) {
        const auto planned = plan.find(page_key(e));
        auto ranges = unit_page_ranges(planned == plan.end() ? std::nullopt : std::optional<PageRange>(planned->second),
                                       c, d, r, e.title.empty() ? e.rel_path : e.title);
        if (!ranges) return std::unexpected(ranges.error());
        const std::string label = e.title.empty() ? e.rel_path : e.title;
        bookmarked.push_back({label, e.code, label, page_key(e), std::nullopt});
        // The initial error is only a placeholder; both branches overwrite it. A unit made of
        // images has several files, so its digest is formed from the list of image paths in order,
        // while other units hash their single packed file.
        std::expected<std::string, std::string> sha = std::unexpected(std::string());
        if (!e.images.empty()) {
            std::vector<fs::path> images;
            for (const PackedImage& i : e.images) images.push_back(i.path);
            sha = sha256_of_file_digests(images);
        } else {
            sha = hash_material(e.path);
        }
        if (!sha) return std::unexpected(sha.error());
        nlohmann::ordered_json f;
        f["rel_path"] = e.rel_path;
        f["code"] = e.code;
        // Holds the same values as printedPages below; a change to one has to be made to the other
        // to keep them equal.
        f["pages"] = range_json(ranges->printed.first, ranges->printed.second);
        f["sha256"] = *sha;
        if (!e.unit_id.empty()) f["unitId"] = e.unit_id;
        if (!e.content_sha256.empty()) f["sourceSha256"] = e.content_sha256;
        // A start of 0 means the entry carries no page range from its source, so the member is
        // left out instead of being written as 0 to 0.
        if (e.start != 0) f["originalPages"] = range_json(e.start, e.end);
        f["printedPages"] = range_json(ranges->printed.first, ranges->printed.second);
        f["finalPdfPages"] = range_json(ranges->final_pdf.first, ranges->final_pdf.second);
        nlohmann::ordered_json sources = nlohmann::ordered_json::array();
        // Lists the sources behind a unit, with the pages or image index taken from each. An entry
        // without a matching unit gets a single source made from its own path and content digest,
        // so the list is not left empty.
        if (auto u = units_by_id.find(e.unit_id); u != units_by_id.end()) {
            for (const Json& s : u->second.at("sources")) {
                nlohmann::ordered_json one;
                one["relPath"] = core::json_text_member_or(s, "relPath");
                one["sha256"] = core::json_text_member_or(s, "contentSha256");
                const Json coverage = s.value("coverage", Json::object());
                if (core::json_text_member_or(coverage, "kind") == "pdf_pages")
                    one["originalPages"] = range_json(coverage.value("start", 0u), coverage.value("end", 0u));
                if (core::json_text_member_or(coverage, "kind") == "image")
                    one["imageIndex"] = coverage.value("index", 0u);
                sources.push_back(std::move(one));
            }
        }
        if (sources.empty()) sources.push_back({{"relPath", e.rel_path}, {"sha256", e.content_sha256}});
        f["sources"] = std::move(sources);
        // The entry is built as ordered_json but the array holds core::Json, so it is converted
        // through its text form; the array goes back the same way when the manifest is filled.
        files.push_back(Json::parse(f.dump()));
    }
    // Categories with their units sit between the front and the back forms.
    const std::vector<extraction::VolumeSection> head = {{"案卷封面", c}, {"卷宗目录", d}, {"案件受理登记表", r}};
    std::vector<extraction::VolumeSection> tail;
    // Matched by position to the trailing forms from render_pack_forms, so both lists need the
    // same order and length.
    const char* back_titles[] = {"办案小结", "结案卷宗呈批表", "备考表", "卷底"};
    for (std::size_t i = 0; i < trailing.size(); ++i) {
        auto n = pdf::written_pdf_page_count(trailing[i]);
        if (!n) return std::unexpected(n.error());
        tail.push_back({back_titles[i], *n});
    }
    if (auto ok = extraction::write_volume_bookmarks(volume, head, bookmarked, bookmark_ranges, category_names, tail); !ok)
        return std::unexpected(ok.error());

    emit("manifest", 90, "正在写入清单和校验信息");
    const std::string closed_on = core::json_text_member_or(request, "closedOn");
    // Checked again here because the year arithmetic below relies on it: std::stoi throws on text
    // that does not begin with a number.
    if (!is_iso_calendar_date(closed_on)) return std::unexpected(std::string(kBadClosedOn));
    nlohmann::ordered_json manifest;
    manifest["version"] = 1;
    manifest["packed_at"] = core::now_rfc3339();
    manifest["case_id"] = context.case_file_id;
    manifest["docket"] = context.case_number;
    manifest["kind"] = std::string(archive_kind_json(kind));
    manifest["closed_on"] = closed_on;
    manifest["retention"] = core::json_text_member_or(request, "retention");
    // Retention counts from the year after closing, so a case closed on 2024-03-15 gets 2025.
    manifest["retention_from_year"] = std::stoi(closed_on.substr(0, 4)) + 1;
    manifest["files"] = nlohmann::ordered_json::parse(files.dump());
    manifest["generated"] = kGenerated;
    manifest["source_untouched"] = true;
    if (auto ok = core::atomic_replace_file(work / "manifest.json", manifest.dump(2), 0644); !ok)
        return std::unexpected("写入 manifest 失败：" + ok.error().text());

    // Warnings do not stop the pack. The notes from the merge come first, then the count of units
    // whose stage is "unknown"; the list goes into the binding order file and afterwards into the
    // outcome.
    std::vector<std::string> warnings = bound->notes;
    std::size_t unknown = 0;
    for (const PackedEntry& e : *entries)
        if (e.procedure_stage == "unknown") ++unknown;
    if (unknown > 0)
        warnings.push_back(std::to_string(unknown) + " 件材料审级待核定，已编入卷宗并放在 05_审级待核定，请核对后调整");
    std::vector<PrintAidUnit> order;
    for (const PackedEntry& e : *entries) order.push_back({e.code, e.title.empty() ? e.rel_path : e.title});
    if (auto ok = write_print_aids(work, context, order, core::json_text_member_or(request, "retention"), warnings);
        !ok)
        return std::unexpected(ok.error());

    // Placed after the last read of the sources, so the comparison spans the whole build. A change
    // found here fails the run even though the volume is complete.
    if (auto ok = check_sources_after_pack(root, work, snapshot, digests); !ok) return std::unexpected(ok.error());
    emit("completed", 100, "归档包已生成");
    // These paths still point into the work folder. run_archive_pack replaces them once the folder
    // has been renamed.
    PackOutcome out;
    out.output_dir = work;
    out.final_pdf = volume;
    for (const char* g : kGenerated) out.generated.push_back(g);
    out.total_pages = bound->page_count;
    out.warnings = std::move(warnings);
    return out;
}

}  // namespace

Json pack_outcome_json(const PackOutcome& o) {
    return Json{{"outputDir", o.output_dir.string()},
                {"finalPdf", o.final_pdf.string()},
                {"generated", o.generated},
                {"totalPages", o.total_pages},
                {"warnings", o.warnings}};
}

// Entry point for a pack. Request, classification and unit checks all come before the work folder
// is created, so a rejected request leaves no unfinished folder behind.
std::expected<PackOutcome, std::string> run_archive_pack(const ArchiveCaseContext& context, const Json& request,
                                                         const PackRunTools& tools) {
    const fs::path root = context.material_root;
    // Must come before the member lookups below, because value() on JSON that is not an object
    // throws.
    if (!request.is_object()) return std::unexpected(std::string("归档请求无法读取。"));
    const std::string closed_on = core::json_text_member_or(request, "closedOn");
    if (!is_iso_calendar_date(closed_on)) return std::unexpected(std::string(kBadClosedOn));
    auto scan = scan_archive_material_root(root);
    if (!scan) return std::unexpected(scan.error());
    const ArchiveKind kind = archive_kind_of_case_type(context.classification);
    if (core::json_text_member_or(request, "kind") != archive_kind_json(kind))
        return std::unexpected(std::string("归档清单类型与当前案件类型不一致，请重新打开归档向导。"));
    const Json assignments = request.value("assignments", Json::array());
    if (!assignments.is_array()) return std::unexpected(std::string("归档分类无法读取。"));
    std::set<std::string> scanned;
    for (const ScannedMaterialFile& f : scan->files) scanned.insert(f.rel_path);
    // Ties the assignments to the scan just made, so a path outside the case root, or a file gone
    // since the user sorted it, is refused before anything is copied.
    for (const Json& a : assignments)
        if (!scanned.contains(core::json_text_member_or(a, "relPath")))
            return std::unexpected(std::string("归档分类中含有不属于当前案件根目录的文件"));
    if (auto ok = validate_sort_assignments(kind, *scan, assignments); !ok) return std::unexpected(ok.error());
    auto reasons = pack_exclude_reasons(request);
    if (!reasons) return std::unexpected(reasons.error());
    const std::map<std::string, std::string> exclusions = std::move(*reasons);

    // Units: decoded, ordered and checked against the stored draft before the
    // catalogue is held against them; against the files further on.
    auto known_ids = stored_unit_ids(tools.v5_dir, context.case_file_id);
    if (!known_ids) return std::unexpected(known_ids.error());
    // Absent or empty units skip this decoding. Without an orderedUnitIds array, the order in
    // which the units were sent serves as the binding order for the check.
    if (auto it = request.find("units"); it != request.end() && it->is_array() && !it->empty()) {
        Json decoded = Json::array();
        for (const Json& value : *it) {
            auto unit = decode_archive_unit(value);
            if (!unit) return std::unexpected(std::string("归档单元无法读取。"));
            decoded.push_back(std::move(*unit));
        }
        Json order = Json::array();
        if (auto ids = request.find("orderedUnitIds"); ids != request.end() && ids->is_array()) {
            order = *ids;
        } else {
            for (const Json& unit : decoded) order.push_back(unit.at("unitId"));
        }
        if (auto ok = validate_archive_units(decoded, order, {known_ids->begin(), known_ids->end()}); !ok)
            return std::unexpected(ok.error());
    }
    const std::vector<DuplicateGroup> groups = current_duplicate_groups(root, scan->files);
    std::vector<std::string> unit_codes;
    if (auto it = request.find("units"); it != request.end() && it->is_array())
        for (const Json& u : *it) unit_codes.push_back(core::json_text_member_or(u, "code"));
    // Compares the category codes present among the units with the catalogue for this kind of
    // case, taking the user's exclusion reasons into account. The findings are joined one per
    // line, so the user sees them together instead of one per attempt.
    const std::vector<std::string> missing =
        archive_missing_material_findings(archive_volume_catalog(kind), unit_codes, exclusions);
    if (!missing.empty()) {
        std::string joined;
        for (const std::string& m : missing) joined += (joined.empty() ? "" : "\n") + m;
        return std::unexpected(joined);
    }
    auto output_root = resolve_archive_output_root(root);
    if (!output_root) return std::unexpected(output_root.error());
    auto units = prepare_pack_units(root, request, groups, scan->files, kind, *known_ids);
    if (!units) return std::unexpected(units.error());
    // Runs once the units have passed their checks but before the build; nothing here reverses it
    // if a later step fails.
    if (auto learned = learn_from_pack(root, *units); !learned) return std::unexpected(learned.error());
    // The baseline digests are taken before the first copy, so a source edited during packing
    // differs from them at the final check. This reads the sources in full, and the recheck does
    // so a second time.
    auto digests = source_digests(*scan);
    if (!digests) return std::unexpected(digests.error());
    const std::vector<SourceSnapshotEntry> snapshot = source_snapshot(*scan);

    const PackFolders folders = prepare_pack_folders(*output_root, context, closed_on, pack_timestamp_now());
    // Plain mkdir fails when the name already exists, so a run does not write into a folder left
    // by another one.
    if (::mkdir(folders.work.c_str(), 0755) != 0)
        return std::unexpected(archive_staging_exists_error());
    auto built = build_archive_package(context, request, kind, *scan, *units, exclusions, folders.work, snapshot,
                                       *digests, tools);
    // The folder is mentioned only if it is still on disk, so the message does not send the user
    // looking for something that is not there.
    if (!built) {
        if (fs::exists(folders.work))
            return std::unexpected(built.error() + "；半成品目录「卷宗装订/" + folders.work_name + "」已保留，可自行删除。");
        return std::unexpected(built.error());
    }
    if (auto ok = promote_pack_folder(folders.work, folders.final, folders.work_name); !ok) return std::unexpected(ok.error());
    // After the rename the work paths no longer exist, so both are pointed at the final folder.
    // The generated list is relative and needs no change.
    built->output_dir = folders.final;
    built->final_pdf = folders.final / "完整卷宗.pdf";
    return built;
}

}  // namespace qm::archive
