// The directory of a volume and the rendering of all seven forms of a pack:
// the directory's rows point to the printed pages of every form and
// material, and the cover states the page totals, which depend on how many
// pages the directory takes; both are compiled again until the counts settle.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "casework/archive/archive_case_context.h"
#include "casework/archive/archive_summary.h"
#include "foundation/core/json.h"

namespace qm::export_pdf {
class TypstEngine;
}

namespace qm::archive {

using PageRange = std::pair<std::uint32_t, std::uint32_t>;  // first and last page, 1-based
// "待插入" without a range, "5" for one page, "5-9" otherwise.
std::string page_range_text(const std::optional<PageRange>& range);

struct DirectoryMaterial {
    std::string rel_path;
    std::string name;
};

struct FormPages {
    PageRange register_pages, summary_pages, approval_pages, memo_pages;
};

// The directory form: standard rows with merged page ranges, then the
// detail index of every entry. `shifted` holds the entries' printed pages.
std::string volume_directory_source(const ArchiveCaseContext& context, const SummaryDraft& draft,
                                    const core::Json& entries, const std::vector<DirectoryMaterial>& materials,
                                    const std::map<std::string, PageRange>& shifted, const FormPages& forms,
                                    std::uint32_t total_pages, std::string_view archive_date);

struct VolumeFormsInput {
    std::filesystem::path output;
    ArchiveCaseContext context;
    core::Json entries = core::Json::array();  // sort assignments of the archived items
    std::vector<DirectoryMaterial> materials;
    SummaryDraft draft;
    std::string closed_on, retention;
    std::map<std::string, std::string> exclusion_notes;
    std::map<std::string, PageRange> page_map;  // by relPath, counted within the materials
    std::optional<std::string> logo_png;
    // The page count of a written form; none: the PDF library's.
    std::function<std::expected<std::uint32_t, std::string>(const std::filesystem::path&)> page_count;
};
inline constexpr std::size_t kVolumeFormCount = 7;
// The seven files: cover, acceptance register, closing approval form,
// directory, case summary, memo sheet, back cover.
std::expected<std::array<std::filesystem::path, kVolumeFormCount>, std::string> render_volume_forms(
    export_pdf::TypstEngine& engine, const VolumeFormsInput& input);

}  // namespace qm::archive
