// Packing a verified plan into the pack's working folder: each included
// unit copied into the folder of its procedure stage (PDF page spans cut out
// into files of their own), left-out materials copied whole aside, a record
// of which unit took which source pages, and the entries in volume order for
// the binder. Sources are only read; copies are always new files.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "casework/archive/archive_scan.h"
#include "foundation/core/json.h"

namespace qm::archive {

struct PackedImage {
    std::filesystem::path path;
    std::uint32_t index = 0;
};

struct PackedEntry {
    std::string unit_id, code, procedure_stage, title;
    std::string rel_path;
    std::filesystem::path path;  // the copy (pack) or the source (preview)
    std::string kind;            // the material's extension, "pdf" for a span
    std::string content_sha256;
    std::uint32_t start = 0, end = 0;  // a page span, 1-based, inclusive
    std::vector<PackedImage> images;   // an image group, in source order
    bool compact = false;              // a draft's small pictures
};

// The folder of a procedure stage ("99_待确认或不入卷" for any other value).
std::string_view category_folder_name(std::string_view procedure_stage);
// Lexically: "." dropped, ".." removes the last part; the disk is not read.
std::filesystem::path normalize_path_lexically(const std::filesystem::path& path);

// A free path in the unit's stage folder for the wanted name; nothing created.
std::expected<std::filesystem::path, std::string> category_folder_target(const std::filesystem::path& work,
                                                                         const core::Json& unit,
                                                                         std::string_view wanted,
                                                                         std::string_view extension);
// Create-new copy; a copy that fails part way is removed again.
std::expected<void, std::string> copy_archive_original(const std::filesystem::path& source,
                                                       const std::filesystem::path& destination);

std::expected<void, std::string> check_span_copy_target(const std::filesystem::path& source,
                                                        const std::filesystem::path& target);
std::expected<void, std::string> write_span_copy(const std::filesystem::path& target, std::string_view bytes);
// Pages start..end of the source into a new file, the source hashed before
// and after (a change removes the copy).
std::expected<void, std::string> extract_pdf_span(const std::filesystem::path& source,
                                                  const std::filesystem::path& target, std::string_view expected_digest,
                                                  std::uint32_t start, std::uint32_t end);

// The source's digest when it is 64 lower-case hex digits, else a verified
// identity's for the same file, else "未核验".
std::string source_digest_text(const core::Json& identities, std::string_view rel_path, std::string_view digest);

// The unit ids in volume order: the lawyer's when given (every unit exactly
// once), else by stage, category weight and unit order.
std::expected<std::vector<std::string>, std::string> order_packed_entries(
    const core::Json& units, const std::vector<PackedEntry>& entries, const std::optional<core::Json>& ordered_ids);

// The packing itself, into `work`; the entries in volume order.
std::expected<std::vector<PackedEntry>, std::string> pack_units_into_folders(
    const std::filesystem::path& work, const std::filesystem::path& root, const core::Json& request,
    const std::vector<ScannedMaterialFile>& materials);

// The same entries for the draft preview, pointing at the sources and
// copying nothing; with `include_unclassified`, the unclassified units'
// entries in unit order as a second list (a unit whose file is gone or
// whose span no longer fits is left out of it).
struct PreviewEntries {
    std::vector<PackedEntry> entries;
    std::vector<PackedEntry> unclassified;
};
std::expected<PreviewEntries, std::string> preview_unit_entries(const std::filesystem::path& root, const core::Json& request,
                                                                const std::vector<ScannedMaterialFile>& materials,
                                                                bool include_unclassified);

// "00_生成文件/打印辅助/页段来源记录.txt" under the working folder.
inline constexpr std::string_view kPrintAidsDir = "00_生成文件/打印辅助";
inline constexpr std::string_view kSpanRecordName = "页段来源记录.txt";

}  // namespace qm::archive
