// The pack run's own steps around the packing and binding: the working and
// final folder names, the rename that finishes a pack, the print aids, the
// page ranges and the manifest, and the check that the case's files did not
// change while the pack was being built.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "casework/archive/archive_case_context.h"
#include "casework/archive/archive_scan.h"
#include "casework/archive/archive_volume_binding.h"
#include "casework/archive/archive_volume_forms.h"
#include "foundation/core/json.h"

namespace qm::archive {

struct PackFolders {
    std::filesystem::path work, final;
    std::string work_name, final_name;
};

// "{year}-{title}" made safe as a file name, cut so that the name with
// "-{timestamp}" stays within 200 bytes.
std::string build_archive_folder_name(std::string_view year, std::string_view title, std::string_view timestamp);
// The local time as "%Y%m%d-%H%M%S-%3f".
std::string pack_timestamp_now();
// Both folders under `output_root`; nothing is created.
PackFolders prepare_pack_folders(const std::filesystem::path& output_root, const ArchiveCaseContext& context,
                                 std::string_view closed_on, std::string_view timestamp);
// Renames the finished working folder; an existing target is never replaced.
std::expected<void, std::string> promote_pack_folder(const std::filesystem::path& work,
                                                     const std::filesystem::path& final, std::string_view work_name);

inline constexpr std::string_view kPaperChecklistName = "纸质归档核验清单.txt";
std::string_view paper_archive_checklist();

struct PrintAidUnit {
    std::string code, title;
};
// 装订顺序单.txt, 盒脊标签.txt and the checklist in the print-aid folder.
std::expected<void, std::string> write_print_aids(const std::filesystem::path& work, const ArchiveCaseContext& context,
                                                  const std::vector<PrintAidUnit>& units, std::string_view retention,
                                                  const std::vector<std::string>& warnings);

struct UnitPageRanges {
    PageRange printed, final_pdf;
};
// A unit's printed pages and its pages in the merged volume, from its range
// among the materials and the page counts of cover, directory and register.
std::expected<UnitPageRanges, std::string> unit_page_ranges(const std::optional<PageRange>& material_pages,
                                                            std::uint32_t cover, std::uint32_t directory,
                                                            std::uint32_t register_pages, std::string_view label);

// The files of the case as the pack found them: path, size and time, and
// the content digests of the same files.
struct SourceSnapshotEntry {
    std::string rel_path;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    bool operator==(const SourceSnapshotEntry&) const = default;
};
std::vector<SourceSnapshotEntry> source_snapshot(const MaterialRootScan& scan);
using SourceDigests = std::vector<std::pair<std::string, std::string>>;  // rel path, digest
std::expected<SourceDigests, std::string> source_digests(const MaterialRootScan& scan);

inline constexpr std::string_view kSourcesChanged = "归档期间源案件文件发生变化，已停止确认；生成物仍保留供检查。";
// The case's files scanned and hashed again against the first pass; on a
// difference the manifest in `work` is rewritten to say the sources were
// not untouched, and the run's refusal is answered.
std::expected<void, std::string> check_sources_after_pack(const std::filesystem::path& root,
                                                          const std::filesystem::path& work,
                                                          const std::vector<SourceSnapshotEntry>& snapshot,
                                                          const SourceDigests& digests);

struct PackOutcome {
    std::filesystem::path output_dir, final_pdf;
    std::vector<std::string> generated;
    std::uint32_t total_pages = 0;
    std::vector<std::string> warnings;
};
core::Json pack_outcome_json(const PackOutcome& outcome);

struct PackRunTools {
    VolumeBindingTools binding;
    std::filesystem::path v5_dir;  // the stored unit draft's ids
    std::optional<std::string> logo_png;
    std::function<void(std::string_view stage, std::uint32_t percent, std::string_view message)> progress;
    // Runs after the volume is merged (tests change a source or stop here).
    std::function<void()> after_merge;
};

// The seven forms of a volume for its entries into `folder`, as the binder
// takes them: leading [cover, directory, register], trailing [summary,
// approval, memo, back cover].
struct VolumeFormFiles {
    std::vector<std::filesystem::path> leading, trailing;
};
std::expected<VolumeFormFiles, std::string> render_pack_forms(const ArchiveCaseContext& context, const core::Json& request,
                                                             const std::vector<PackedEntry>& entries,
                                                             const std::map<std::string, std::string>& exclusions,
                                                             const std::map<std::string, PageRange>& plan,
                                                             const std::filesystem::path& folder,
                                                             const PackRunTools& tools);

// The whole pack of a closed case's plan into 卷宗装订: checks, learning,
// copies, forms, the bound volume, manifest and print aids; the working
// folder renamed only when the case's files did not change meanwhile.
std::expected<PackOutcome, std::string> run_archive_pack(const ArchiveCaseContext& context, const core::Json& request,
                                                         const PackRunTools& tools);

}  // namespace qm::archive
