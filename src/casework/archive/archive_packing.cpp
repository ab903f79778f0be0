/*
 * Turns decoded archive units into a bound volume by copying or extracting their sources into
 * stage folders under a work directory, or lists the same entries for a preview with paths that
 * still point at the originals. Packing and preview both decode the units, check source digests
 * and image groups, build each entry through unit_entry and sort the result in in_volume_order.
 * Packing additionally writes a text record of page ranges and exclusions and sets left-out
 * materials aside before it places the included units. Copies are created exclusively, so a taken
 * name leads to a numbered one or an error. Failures come back as user-facing text, and copies
 * finished before a later failure stay in the work directory.
 */
#include "casework/archive/archive_packing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "casework/archive/archive_catalog.h"
#include "casework/archive/archive_pack_checks.h"
#include "casework/archive/archive_pack_units.h"
#include "casework/archive/archive_sort_memory.h"
#include "casework/archive/archive_units.h"
#include "foundation/core/hash.h"
#include "foundation/core/fs.h"
#include "foundation/core/utf8.h"
#include "foundation/core/json_member.h"
#include "foundation/core/trim.h"
#include "documents/export_names/export_names.h"
#include "documents/pdf/pdf.h"

namespace qm::archive {

namespace fs = std::filesystem;
using core::Json;

namespace {


// Known stages rank 1 to 6 in binding order, so "retrial" gives 4. Any other text gives 9 and
// sorts behind "unknown", which is 6.
int stage_rank(std::string_view stage) {
    static const std::string_view kStages[] = {"common", "first_instance", "second_instance", "retrial", "closing", "unknown"};
    for (int i = 0; i < 6; ++i)
        if (kStages[i] == stage) return i + 1;
    return 9;
}

// A link or anything else at the path, without following it.
std::expected<bool, std::string> lstat_exists(const fs::path& p, struct stat& st) {
    if (::lstat(p.c_str(), &st) == 0) return true;
    // Only ENOENT means the name is free. Other errors, such as a denied directory, go back to the
    // caller, because reading them as absence would let it pick a path it never managed to check.
    if (errno == ENOENT) return false;
    return std::unexpected(std::string(std::strerror(errno)));
}

// Matches the relative path exactly, letter case and separators included. The pointer refers into
// the caller's vector and is valid only while that vector is unchanged; nullptr means no such
// material.
const ScannedMaterialFile* find_material(const std::vector<ScannedMaterialFile>& materials, const std::string& rel) {
    for (const ScannedMaterialFile& m : materials)
        if (m.rel_path == rel) return &m;
    return nullptr;
}

// A whole-file copy is named by the unit's title (the file's own name when
// the title is blank) and always carries the source's extension: an
// extension the title already has gives way when it is the source's, in any
// letters, or another material kind's; anything else after a dot stays part
// of the name.
std::string whole_file_copy_name(const Json& unit, const ScannedMaterialFile& material) {
    std::string base = core::trim_copy(core::json_text_member_or(unit, "normalizedName"));
    if (base.empty()) base = material.file_name;
    const fs::path named(base);
    const std::string own = named.extension().string();
    if (!own.empty()) {
        const std::string ext = core::ascii_lower(own.substr(1));
        const std::string stem = named.stem().string();
        // With a pdf source, the title "Report.PDF" loses its ending here and becomes "Report.pdf"
        // below, while "Section 1.2" keeps its dot and becomes "Section 1.2.pdf" as long as "2" is
        // not a material extension.
        if (!stem.empty() && (ext == core::ascii_lower(material.extension) || is_archive_material_extension(ext))) {
            base = (named.parent_path() / stem).string();
        }
    }
    return material.extension.empty() ? base : base + "." + material.extension;
}

// The source is resolved before a target is chosen, so an unusable source fails before any
// category folder is requested. The returned path names a finished copy.
std::expected<fs::path, std::string> copy_material_into_category(const fs::path& work, const fs::path& root,
                                                                 const ScannedMaterialFile& material, const Json& unit) {
    auto source = resolve_archive_source(root, material.rel_path);
    if (!source) return std::unexpected(source.error());
    auto target = category_folder_target(work, unit, whole_file_copy_name(unit, material), material.extension);
    if (!target) return target;
    if (auto ok = copy_archive_original(*source, *target); !ok) return std::unexpected(ok.error());
    return *target;
}

// Fills the fields shared by all entry shapes. The page range and the image list are left for
// unit_entry to set, since they depend on how the unit covers its sources.
PackedEntry make_packed_entry(const Json& unit, const std::string& rel, const fs::path& path, std::string kind) {
    PackedEntry e;
    e.unit_id = core::json_text_member_or(unit, "unitId");
    e.code = core::json_text_member_or(unit, "code");
    e.procedure_stage = core::json_text_member_or(unit, "procedureStage");
    e.title = core::trim_copy(core::json_text_member_or(unit, "normalizedName"));
    // A blank title falls back to the last path segment: "a/b.pdf" has its slash at 1, so the text
    // from 2 on, "b.pdf", is used. Without a slash the whole path is taken.
    if (e.title.empty()) e.title = rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
    e.rel_path = rel;
    e.path = path;
    e.kind = std::move(kind);
    // The digest comes from the first source with this path. For an image group that is the
    // group's first image, because its path is the one passed in.
    for (const Json& s : unit_sources(unit))
        if (core::json_text_member_or(s, "relPath") == rel) {
            e.content_sha256 = core::json_text_member_or(s, "contentSha256");
            break;
        }
    return e;
}

// Lists the sources used by page or by image first, then the excluded units, then page spans
// excluded without a unit. The result is plain text for a reader, and nothing here reads it back.
std::string span_record(const Json& units, const Json& identities, const std::vector<ExcludedPageSpan>& spans) {
    std::vector<std::string> lines{"页段来源记录（不是入卷副本，原件未改动）"};
    // A set names each source once and in path order, even when many units take pages from it.
    std::set<std::string> cut;
    for (const Json& unit : units)
        for (const Json& s : unit_sources(unit))
            if (unit_coverage_kind(s) == "pdf_pages" || unit_coverage_kind(s) == "image")
                cut.insert(core::json_text_member_or(s, "relPath"));
    for (const std::string& rel : cut) {
        lines.push_back("来源：" + rel);
        // Scanning all units again for each source gathers its page ranges under one heading, in
        // unit order. An image source gets the heading but no range lines.
        for (const Json& unit : units)
            for (const Json& s : unit_sources(unit))
                if (core::json_text_member_or(s, "relPath") == rel && unit_coverage_kind(s) == "pdf_pages")
                    lines.push_back("  单元 " + core::json_text_member_or(unit, "unitId") + " 原页 " +
                                    std::to_string(unit_coverage_number(s, "start")) + "-" +
                                    std::to_string(unit_coverage_number(s, "end")) + " → " +
                                    core::json_text_member_or(unit, "normalizedName"));
    }
    for (const Json& unit : units) {
        if (core::json_text_member_or(unit, "code") != "exclude") continue;
        const std::string stored = core::json_text_member_or(unit, "exclusionReason");
        // A blank reason is replaced by a fixed phrase, so every exclusion line states something
        // after the reason label.
        const std::string reason = core::is_blank(stored) ? "未写独立理由" : stored;
        for (const Json& s : unit_sources(unit)) {
            const std::string kind = unit_coverage_kind(s);
            // Whole-file wording is the default; only page ranges and images replace it with their
            // own numbers.
            std::string coverage = "整份文件";
            if (kind == "pdf_pages")
                coverage = "原页 " + std::to_string(unit_coverage_number(s, "start")) + "-" + std::to_string(unit_coverage_number(s, "end"));
            else if (kind == "image")
                coverage = "原图 " + std::to_string(unit_coverage_number(s, "index"));
            const std::string rel = core::json_text_member_or(s, "relPath");
            lines.push_back("排除：" + rel + " 摘要 " +
                            source_digest_text(identities, rel, core::json_text_member_or(s, "contentSha256")) + " " +
                            coverage + "，原因：" + reason);
        }
    }
    for (const ExcludedPageSpan& span : spans)
        lines.push_back("排除：" + span.rel_path + " 摘要 " + source_digest_text(identities, span.rel_path, span.content_sha256) +
                        " 原页 " + std::to_string(span.start) + "-" + std::to_string(span.end) + "，原因：" + span.reason);
    std::string out;
    // Newlines go between lines only, so the text ends without one.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += "\n";
        out += lines[i];
    }
    return out;
}

}  // namespace

// The number prefixes make the folders list in stage order by name, with "03a_" falling after
// "03_" in byte order. Any other stage, the empty string included, lands in the 99 folder, and
// pack_units_into_folders passes "" on purpose to reach it.
std::string_view category_folder_name(std::string_view stage) {
    if (stage == "common") return "01_共同基础材料";
    if (stage == "first_instance") return "02_一审材料";
    if (stage == "second_instance") return "03_二审材料";
    if (stage == "retrial") return "03a_再审材料";
    if (stage == "closing") return "04_结案归档材料";
    if (stage == "unknown") return "05_审级待核定";
    return "99_待确认或不入卷";
}

// Works on the text alone: links are not resolved and the disk is not touched. "/a/./b/../c"
// becomes "/a/c".
fs::path normalize_path_lexically(const fs::path& path) {
    fs::path out;
    for (const fs::path& part : path) {
        if (part == ".") continue;
        if (part == "..") {
            // At the root there is no file name left to remove, so "/../x" stays under the root as
            // "/x".
            if (out.has_filename()) out = out.parent_path();
            continue;
        }
        out /= part;
    }
    return out;
}

namespace {

// Finds an unused name but does not reserve it. If "report.pdf" is taken it tries "report_2.pdf",
// then "report_3.pdf". The caller must still create the file exclusively, since another process
// may take the name in between.
std::expected<fs::path, std::string> free_name_in(const fs::path& folder, std::string_view wanted, std::string_view extension) {
    std::string name = export_names::safe_export_file_name(wanted);
    if (name.empty()) name = "材料";
    fs::path candidate = folder / name;
    // The extension is added only when the cleaned name has none, so a name that already ends in
    // one is not given a second.
    if (!candidate.has_extension() && !extension.empty()) candidate = folder / (name + "." + std::string(extension));
    // Stem and extension are split once from the first candidate. Splitting the latest candidate
    // instead would pile up suffixes such as "report_2_3.pdf".
    std::string stem = candidate.stem().string();
    if (stem.empty()) stem = "材料";
    std::string ext = candidate.extension().string();
    if (!ext.empty()) ext = ext.substr(1);
    struct stat st {};
    // Numbering starts at 2 because the unnumbered name counts as the first. The loop ends at a
    // free name or at a lookup error.
    for (int n = 2;; ++n) {
        auto exists = lstat_exists(candidate, st);
        if (!exists) return std::unexpected("无法确认页段副本的位置：" + exists.error());
        if (!*exists) return candidate;
        candidate = folder / (ext.empty() ? stem + "_" + std::to_string(n) : stem + "_" + std::to_string(n) + "." + ext);
    }
}

}  // namespace

// The folder follows the unit's procedure stage. Create the file before asking for the next
// target: two calls with the same name and no file written between them return the same path.
std::expected<fs::path, std::string> category_folder_target(const fs::path& work, const Json& unit, std::string_view wanted,
                                                            std::string_view extension) {
    auto folder = ensure_managed_output_dir(
        work, std::string(category_folder_name(core::json_text_member_or(unit, "procedureStage"))));
    if (!folder) return std::unexpected(folder.error());
    return free_name_in(*folder, wanted, extension);
}

// Streams the bytes in 64 KiB blocks, so a large original is never held in memory whole.
// Permissions come from the user file mode, not from the source.
std::expected<void, std::string> copy_archive_original(const fs::path& source, const fs::path& destination) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::unexpected(std::string("读取归档原件失败。"));
    // O_CREAT with O_EXCL makes the open fail if anything has the name, a dangling link included.
    // This also settles the gap between finding a free name and using it.
    const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, core::user_file_mode());
    if (out < 0) {
        ::close(in);
        return std::unexpected(std::string("归档副本已存在或无法新增，未覆盖任何文件。"));
    }
    bool ok = true;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // A read interrupted by a signal has lost no data and is simply retried; treating it
            // as a failure would discard a good copy.
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (!core::write_all_fd(out, std::string_view(buffer, static_cast<std::size_t>(n)))) {
            ok = false;
            break;
        }
    }
    ::close(in);
    // Some file systems report a failed write only at close, so a close error counts as a failed
    // copy.
    if (::close(out) != 0) ok = false;
    if (!ok) {
        // The copy we created is never left half written.
        ::unlink(destination.c_str());
        return std::unexpected(std::string("写入归档副本失败，原件未改动。"));
    }
    return {};
}

// Called twice by extract_pdf_span, before the work and again just before writing. A target that
// reaches the original through another link or spelling already exists, so the existence check
// refuses it even where the path comparison sees two different names.
std::expected<void, std::string> check_span_copy_target(const fs::path& source, const fs::path& target) {
    if (source == target || normalize_path_lexically(source) == normalize_path_lexically(target))
        return std::unexpected(std::string("页段副本不能写回原件。"));
    struct stat st {};
    auto exists = lstat_exists(target, st);
    if (!exists) return std::unexpected("无法确认页段副本的位置：" + exists.error());
    if (*exists) {
        // Both branches refuse; a link only gets its own message. As lstat does not follow links,
        // one that points nowhere is caught here too.
        if (S_ISLNK(st.st_mode)) return std::unexpected(std::string("不能把页段副本写到链接上。"));
        return std::unexpected(std::string("页段副本已经存在，不能覆盖。"));
    }
    return {};
}

// Creates the file exclusively and removes it again if writing or closing fails. The removal is
// reached only after this call's own open succeeded, so a file that was there before is not
// deleted.
std::expected<void, std::string> write_span_copy(const fs::path& target, std::string_view bytes) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, core::user_file_mode());
    if (fd < 0) {
        if (errno == EEXIST) return std::unexpected(std::string("页段副本已经存在，不能覆盖。"));
        return std::unexpected("写入页段副本失败：" + std::string(std::strerror(errno)));
    }
    auto written = core::write_all_fd(fd, bytes);
    // Close runs whatever the write returned, so the descriptor is released on both paths, and its
    // result is checked as well.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        ::unlink(target.c_str());
        return std::unexpected("写入页段副本失败：" + (written ? std::string("close failed") : written.error().text()));
    }
    return {};
}

// Exports an inclusive page range into a new file and keeps it only if the source has the same
// hash before and after. The source must be an existing non-link file matching the expected
// digest, and the target's folder must already exist.
std::expected<void, std::string> extract_pdf_span(const fs::path& source, const fs::path& target,
                                                  std::string_view expected_digest, std::uint32_t start, std::uint32_t end) {
    struct stat st {};
    auto exists = lstat_exists(source, st);
    if (!exists || !*exists) return std::unexpected(std::string("找不到原件。"));
    if (S_ISLNK(st.st_mode)) return std::unexpected(std::string("不能从链接读取原件。"));
    if (auto ok = check_span_copy_target(source, target); !ok) return ok;
    // This hash serves twice: it is compared with the digest recorded for the unit, and later with
    // a fresh hash taken after the copy is written.
    auto before = hash_material(source);
    if (!before) return std::unexpected(before.error());
    if (auto ok = check_expected_digest(expected_digest, *before); !ok) return ok;

    // Held until the function returns, so the export, the write and the second hash all run under
    // it. It keeps other holders of this lock out of the PDF library meanwhile.
    std::lock_guard lock(pdf::pdf_library_lock());
    auto opened = pdf::PageRangeSource::open(source);
    if (!opened || opened->page_count() < 1) return std::unexpected(std::string(kUnreadablePdfText));
    const std::uint32_t n = opened->page_count();
    // Pages count from one and both ends are included, so 3-5 is three pages. In a ten-page file
    // 0-2, 5-3 and 9-11 are all refused.
    if (start < 1 || start > end || end > n)
        return std::unexpected("页段超出物理页数：" + std::to_string(start) + "-" + std::to_string(end) + "（共 " +
                               std::to_string(n) + " 页）。");
    // The exported pages stay in memory, so a failed export leaves nothing on disk to remove. The
    // step in the error only selects which message the user sees.
    auto bytes = opened->export_pages(start, end);
    if (!bytes) {
        const std::string range = std::to_string(start) + "-" + std::to_string(end);
        if (bytes.error().step == pdf::ExportStep::create) return std::unexpected("创建页段副本失败：" + bytes.error().reason);
        if (bytes.error().step == pdf::ExportStep::save)
            return std::unexpected("导出 PDF 第 " + range + " 页失败：" + bytes.error().reason);
        return std::unexpected("复制 PDF 第 " + range + " 页失败：" + bytes.error().reason);
    }
    if (target.has_parent_path() && !fs::is_directory(target.parent_path()))
        return std::unexpected(std::string("页段副本的目录不存在。"));
    // The export can take a while and the target may have appeared since the first check.
    // Repeating it gives the precise message, and the exclusive open still has the last word.
    if (auto ok = check_span_copy_target(source, target); !ok) return ok;
    if (auto ok = write_span_copy(target, *bytes); !ok) return ok;
    // A source that changed or became unreadable during the export means the pages may not belong
    // to the verified content, so the new copy is removed.
    auto after = hash_material(source);
    if (!after || *after != *before) {
        std::error_code ec;
        // The error code overload keeps a failed removal from throwing, so the caller still gets
        // the message about changed material.
        fs::remove(target, ec);
        return std::unexpected(std::string("材料内容已变化，请重新打开归档后再生成。"));
    }
    return {};
}

// Prefers the digest given, then the first identity row with the same path and a well-formed
// SHA-256, and otherwise returns the text for "not verified". Malformed digests are skipped, so
// they never reach the record.
std::string source_digest_text(const Json& identities, std::string_view rel, std::string_view digest) {
    if (core::is_sha256_hex(digest)) return std::string(digest);
    if (identities.is_array())
        for (const Json& i : identities)
            if (core::json_text_member_or(i, "relPath") == rel &&
                core::is_sha256_hex(core::json_text_member_or(i, "contentSha256")))
                return core::json_text_member_or(i, "contentSha256");
    return "未核验";
}

// Returns the unit ids of the entries in binding order. Without a requested order it follows the
// catalogue; with one, the request must cover all units, including those that have no entry.
std::expected<std::vector<std::string>, std::string> order_packed_entries(const Json& units,
                                                                          const std::vector<PackedEntry>& entries,
                                                                          const std::optional<Json>& ordered_ids) {
    const std::string mismatch = "入卷顺序和当前页段不一致。";
    std::vector<std::string> out;
    if (!ordered_ids) {
        std::vector<std::size_t> idx(entries.size());
        for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
        // The volume is bound in the order of its catalogue, the rows of its
        // directory; within one entry the stages follow each other.
        std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
            const PackedEntry& x = entries[a];
            const PackedEntry& y = entries[b];
            // Catalogue weight decides first, then stage, then original position. Two entries of
            // equal weight at "second_instance" (3) and "common" (1) swap so that "common" leads,
            // while full ties keep unit order.
            const auto kx = std::tuple(category_order_weight(x.code), stage_rank(x.procedure_stage), a);
            const auto ky = std::tuple(category_order_weight(y.code), stage_rank(y.procedure_stage), b);
            return kx < ky;
        });
        for (std::size_t i : idx) out.push_back(entries[i].unit_id);
        return out;
    }
    std::set<std::string> unit_ids;
    for (const Json& u : units) unit_ids.insert(core::json_text_member_or(u, "unitId"));
    // Equal length, known ids and no repeats together make the list a permutation of the units.
    // For units A, B, C the list A, B, B has the right length but fails at the second B.
    if (!ordered_ids->is_array() || ordered_ids->size() != units.size()) return std::unexpected(mismatch);
    std::set<std::string> seen;
    for (const Json& id : *ordered_ids) {
        if (!id.is_string() || !unit_ids.contains(id.get<std::string>()) || !seen.insert(id.get<std::string>()).second)
            return std::unexpected(mismatch);
    }
    std::set<std::string> taken;
    // Ids of units without an entry are dropped here. With B excluded, the order C, B, A yields C,
    // A.
    for (const Json& id : *ordered_ids) {
        const std::string s = id.get<std::string>();
        if (std::any_of(entries.begin(), entries.end(), [&](const PackedEntry& e) { return e.unit_id == s; })) {
            out.push_back(s);
            taken.insert(s);
        }
    }
    // An entry whose id was not taken would vanish from the volume without notice, so this is an
    // error.
    for (const PackedEntry& e : entries)
        if (!taken.contains(e.unit_id)) return std::unexpected(mismatch);
    return out;
}

namespace {

constexpr const char* kNoUnits = "这次打包没有归档单元。不能跳过单元核验，按整份复制生成卷宗。";

std::expected<std::vector<PackedEntry>, std::string> in_volume_order(const Json& units, const Json& request,
                                                                     std::vector<PackedEntry> entries);

// An absent or non-array "units" gives an empty array, which both callers report as having no
// units. One unreadable unit fails the whole request, so none is silently skipped.
std::expected<Json, std::string> decode_request_units(const Json& request) {
    Json units = Json::array();
    if (auto it = request.find("units"); it != request.end() && it->is_array())
        for (const Json& value : *it) {
            auto unit = decode_archive_unit(value);
            if (!unit) return std::unexpected(std::string("归档单元无法读取。"));
            units.push_back(std::move(*unit));
        }
    return units;
}

std::string out_of_range(std::uint32_t start, std::uint32_t end, std::uint32_t n) {
    return "页段超出物理页数：" + std::to_string(start) + "-" + std::to_string(end) + "（共 " + std::to_string(n) + " 页）。";
}

// One unit's entry: copied into `*work` for a pack, pointing at the sources
// for a preview (no `work`). `lenient` skips a unit whose material is gone
// or whose span no longer fits instead of failing.
std::expected<std::optional<PackedEntry>, std::string> unit_entry(const fs::path* work, const fs::path& root, const Json& unit,
                                                                  const std::vector<ScannedMaterialFile>& materials,
                                                                  bool lenient) {
    const Json& sources = unit_sources(unit);
    // For whole files and images this is the only difference between packing and preview: either
    // the file is copied and the copy's path returned, or the original's path is returned.
    auto place = [&](const ScannedMaterialFile& m) -> std::expected<fs::path, std::string> {
        if (work) return copy_material_into_category(*work, root, m, unit);
        return resolve_archive_source(root, m.rel_path);
    };
    // Three shapes are accepted: one whole file, one page range, or a group made only of images.
    // The kind of the first source decides the first two, and only when it is the sole source.
    if (sources.size() == 1 && unit_coverage_kind(sources[0]) == "file") {
        const std::string rel = core::json_text_member_or(sources[0], "relPath");
        const ScannedMaterialFile* m = find_material(materials, rel);
        if (!m) {
            if (lenient) return std::nullopt;
            return std::unexpected("找不到材料：" + rel);
        }
        auto path = place(*m);
        if (!path) return std::unexpected(path.error());
        return make_packed_entry(unit, rel, *path, m->extension);
    }
    if (sources.size() == 1 && unit_coverage_kind(sources[0]) == "pdf_pages") {
        const std::string rel = core::json_text_member_or(sources[0], "relPath");
        if (!find_material(materials, rel)) {
            if (lenient) return std::nullopt;
            return std::unexpected("找不到材料：" + rel);
        }
        // Leniency covers a missing material and a range that does not fit. An unresolvable path
        // or an unreadable PDF is still an error in a preview.
        auto source = resolve_archive_source(root, rel);
        if (!source) return std::unexpected(source.error());
        auto n = archive_pdf_page_count(*source);
        if (!n) return std::unexpected(n.error());
        const std::uint32_t start = unit_coverage_number(sources[0], "start"), end = unit_coverage_number(sources[0], "end");
        // Checked here so that a preview, which never extracts, also notices a range beyond the
        // end. For 8-12 in a ten-page file, 12 > 10 fails or skips the unit.
        if (start == 0 || end > *n) {
            if (lenient) return std::nullopt;
            return std::unexpected(out_of_range(start, end, *n));
        }
        fs::path path = *source;
        if (work) {
            // The copy's name carries its range, so a unit titled "证据" covering pages 3 to 5
            // becomes "证据-原页3-5.pdf". Units cut from one file therefore stay distinguishable even
            // with equal titles.
            std::string label = core::trim_copy(core::json_text_member_or(unit, "normalizedName"));
            if (label.empty()) label = rel;
            if (label.empty()) label = "材料";
            auto target = category_folder_target(
                *work, unit, label + "-原页" + std::to_string(start) + "-" + std::to_string(end) + ".pdf", "pdf");
            if (!target) return std::unexpected(target.error());
            if (auto ok = extract_pdf_span(*source, *target, core::json_text_member_or(sources[0], "contentSha256"),
                                           start, end);
                !ok)
                return std::unexpected(ok.error());
            path = *target;
        }
        PackedEntry e = make_packed_entry(unit, rel, path, "pdf");
        e.start = start;
        e.end = end;
        return e;
    }
    // Refuses mixed kinds and several file or page sources in one unit. An empty list passes
    // all_of, which is why emptiness is tested separately before the first image is used.
    if (!std::all_of(sources.begin(), sources.end(), [](const Json& s) { return unit_coverage_kind(s) == "image"; }))
        return std::unexpected(std::string("归档单元的来源形状无效。"));
    // The group check takes a list of units, so this one is wrapped in an array.
    if (auto ok = check_image_groups(Json::array({unit})); !ok) return std::unexpected(ok.error());
    if (sources.empty()) return std::unexpected(std::string("图片组没有原图。"));
    std::vector<PackedImage> images;
    const ScannedMaterialFile* first = nullptr;
    for (const Json& s : sources) {
        const std::string rel = core::json_text_member_or(s, "relPath");
        const ScannedMaterialFile* m = find_material(materials, rel);
        if (!m) {
            // One missing image drops the whole group in lenient mode, because a partial group
            // would show fewer images than the unit claims.
            if (lenient) return std::nullopt;
            return std::unexpected("找不到材料：" + rel);
        }
        if (!first) first = m;
        auto path = place(*m);
        if (!path) return std::unexpected(path.error());
        images.push_back({*path, unit_coverage_number(s, "index")});
    }
    // The first image supplies the entry's own path and kind, while the list keeps all images in
    // source order with their index numbers.
    PackedEntry e = make_packed_entry(unit, first->rel_path, images.front().path, first->extension);
    e.images = std::move(images);
    return e;
}

}  // namespace

// Runs in a fixed order: verify everything, write the span record, set left-out materials aside,
// then place the included units. The returned entries point at the copies in the work directory.
std::expected<std::vector<PackedEntry>, std::string> pack_units_into_folders(const fs::path& work, const fs::path& root,
                                                                             const Json& request,
                                                                             const std::vector<ScannedMaterialFile>& materials) {
    const Json identities = request.contains("contentIdentities") ? request.at("contentIdentities") : Json();
    auto decoded = decode_request_units(request);
    if (!decoded) return std::unexpected(decoded.error());
    const Json units = std::move(*decoded);
    if (units.empty()) {
        // This branch always fails. Checking the identities first means that a changed file is
        // reported ahead of the missing units.
        if (auto ok = verify_identity_digests(root, identities); !ok) return std::unexpected(ok.error());
        return std::unexpected(std::string(kNoUnits));
    }
    // These checks, up to the decoding of the excluded spans, come before the first write, so
    // changed sources or a bad request fail with the work directory untouched.
    if (auto ok = verify_unit_source_digests(root, units); !ok) return std::unexpected(ok.error());
    if (auto ok = check_image_groups(units); !ok) return std::unexpected(ok.error());
    auto spans = decode_excluded_page_spans(request.contains("excludedPageSpans") ? request.at("excludedPageSpans") : Json());
    if (!spans) return std::unexpected(spans.error());

    // A record is written only when there is something to explain: an excluded span, an excluded
    // unit, or a source used by page or image. A pack of included whole files gets none.
    bool record = !spans->empty();
    for (const Json& unit : units) {
        if (core::json_text_member_or(unit, "code") == "exclude") record = true;
        for (const Json& s : unit_sources(unit))
            if (unit_coverage_kind(s) == "pdf_pages" || unit_coverage_kind(s) == "image") record = true;
    }
    if (record) {
        auto aids = ensure_managed_output_dir(work, std::string(kPrintAidsDir));
        if (!aids) return std::unexpected(aids.error());
        if (auto w = core::write_new_file(*aids / std::string(kSpanRecordName), span_record(units, identities, *spans),
                                          core::user_file_mode());
            !w)
            return std::unexpected("写入页段来源记录失败：" + w.error().text());
    }

    std::map<std::string, std::string> assignment_codes;
    if (auto it = request.find("assignments"); it != request.end() && it->is_array())
        for (const Json& a : *it)
            assignment_codes[core::json_text_member_or(a, "relPath")] = core::json_text_member_or(a, "code");
    for (const ScannedMaterialFile& m : materials) {
        // Collected over all units that use this material: whether one does, whether all of those
        // are excluded or unclassified, and whether it is used by page or image.
        bool held = false, all_out = true, cut = false;
        for (const Json& unit : units) {
            const std::string code = core::json_text_member_or(unit, "code");
            for (const Json& s : unit_sources(unit)) {
                if (core::json_text_member_or(s, "relPath") != m.rel_path) continue;
                held = true;
                if (code != "exclude" && code != "unclassified") all_out = false;
                if (unit_coverage_kind(s) == "pdf_pages" || unit_coverage_kind(s) == "image") cut = true;
            }
        }
        // A file whose units are all left out is copied whole, and once, even if several units cut
        // it. If pages 1-3 are excluded and 4-9 included, it is not set aside, and the cut flag
        // keeps its assignment from being consulted.
        bool left_out = held && all_out;
        if (!left_out && !cut) {
            auto a = assignment_codes.find(m.rel_path);
            // Files that are not cut fall back on their assignment, so an excluded file that
            // belongs to no unit is still set aside. One with neither a unit nor such an
            // assignment is skipped.
            left_out = a != assignment_codes.end() && (a->second == "exclude" || a->second == "unclassified");
        }
        if (!left_out) continue;
        auto source = resolve_archive_source(root, m.rel_path);
        if (!source) return std::unexpected(source.error());
        // The folders are folded into the name, "a/b/c.pdf" becoming "a_b_c.pdf", because all
        // these copies share one folder and the origin would otherwise be lost.
        std::string wanted = m.rel_path;
        std::replace(wanted.begin(), wanted.end(), '\\', '/');
        std::replace(wanted.begin(), wanted.end(), '/', '_');
        auto folder = ensure_managed_output_dir(work, std::string(category_folder_name("")));
        if (!folder) return std::unexpected(folder.error());
        auto target = free_name_in(*folder, wanted, m.extension);
        if (!target) return std::unexpected(target.error());
        if (auto ok = copy_archive_original(*source, *target); !ok) return std::unexpected(ok.error());
    }

    std::vector<PackedEntry> entries;
    for (const Json& unit : units) {
        const std::string code = core::json_text_member_or(unit, "code");
        if (code == "exclude" || code == "unclassified") continue;
        auto entry = unit_entry(&work, root, unit, materials, false);
        if (!entry) return std::unexpected(entry.error());
        // The first dereference opens the expected, the second the optional. The optional is
        // filled here because unit_entry returns an empty one only in lenient mode.
        entries.push_back(std::move(**entry));
    }
    return in_volume_order(units, request, std::move(entries));
}

// Runs the same digest and image group checks as packing but passes no work directory, so entries
// refer to the originals. Included units come back in volume order; unclassified ones are kept
// apart in unit order, and only on request.
std::expected<PreviewEntries, std::string> preview_unit_entries(const fs::path& root, const Json& request,
                                                                const std::vector<ScannedMaterialFile>& materials,
                                                                bool include_unclassified) {
    auto units = decode_request_units(request);
    if (!units) return std::unexpected(units.error());
    if (units->empty()) return std::unexpected(std::string(kNoUnits));
    if (auto ok = verify_unit_source_digests(root, *units); !ok) return std::unexpected(ok.error());
    if (auto ok = check_image_groups(*units); !ok) return std::unexpected(ok.error());
    PreviewEntries out;
    std::vector<PackedEntry> included;
    for (const Json& unit : *units) {
        const std::string code = core::json_text_member_or(unit, "code");
        if (code == "exclude") continue;
        const bool unclassified = code == "unclassified";
        if (unclassified && !include_unclassified) continue;
        // Only unclassified units are lenient: a stale one is left out of the preview, while a
        // broken included unit fails it just as it would fail a pack.
        auto entry = unit_entry(nullptr, root, unit, materials, unclassified);
        if (!entry) return std::unexpected(entry.error());
        if (!*entry) continue;
        (unclassified ? out.unclassified : included).push_back(std::move(**entry));
    }
    // Only included entries are ordered, yet a requested order must still name all units. The ids
    // of unclassified and excluded ones are accepted and then dropped.
    auto ordered = in_volume_order(*units, request, std::move(included));
    if (!ordered) return std::unexpected(ordered.error());
    out.entries = std::move(*ordered);
    return out;
}

namespace {

// Last step of both packing and preview, so the two show the same order for the same request. It
// takes the entries by value, which lets them be moved into the result.
std::expected<std::vector<PackedEntry>, std::string> in_volume_order(const Json& units, const Json& request,
                                                                     std::vector<PackedEntry> entries) {
    std::optional<Json> order;
    // An absent or null order means catalogue order. An empty array is a real request and fails as
    // a mismatch, since both callers have already ruled out an empty unit list.
    if (auto it = request.find("orderedUnitIds"); it != request.end() && !it->is_null()) order = *it;
    auto ids = order_packed_entries(units, entries, order);
    if (!ids) return std::unexpected(ids.error());
    std::vector<PackedEntry> ordered;
    for (const std::string& id : *ids)
        for (PackedEntry& e : entries)
            if (e.unit_id == id) {
                ordered.push_back(std::move(e));
                break;
            }
    return ordered;
}

}  // namespace

}  // namespace qm::archive
