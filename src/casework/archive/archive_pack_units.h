// The units of a pack checked against the files before anything is copied
// or bound: every page of every PDF included once or excluded with a reason,
// every other file taken once, every digest the lawyer verified still the
// file's, and the gate of categories, review and duplicate choices.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "casework/archive/archive_catalog.h"
#include "casework/archive/archive_pack_checks.h"
#include "casework/archive/archive_scan.h"
#include "foundation/core/json.h"

namespace qm::archive {

inline constexpr std::string_view kUnreadablePdfText =
    "这份 PDF 已加密、损坏或读不到页数，不能当成完整入卷。请先处理，或写明不入卷理由。";

// The file's digest, read twice over if it changed meanwhile, or "无法核对材料内容。".
std::expected<std::string, std::string> hash_material(const std::filesystem::path& path);
// At least 1, or the encrypted-or-damaged text.
std::expected<std::uint32_t, std::string> archive_pdf_page_count(const std::filesystem::path& path);

// Neither empty, "exclude" nor "unclassified".
bool is_confirmed_category(std::string_view code);

struct ExcludedPageSpan {
    std::string rel_path;
    std::uint32_t start = 0, end = 0;
    std::string reason;
    std::string content_sha256;
};
std::expected<std::vector<ExcludedPageSpan>, std::string> decode_excluded_page_spans(const core::Json& values);

// {relPath, contentSha256}, both required texts; other keys are dropped.
std::expected<core::Json, std::string> decode_file_content_identity(const core::Json& value);

// The pack request read as a whole, before any work: every required member
// present, `kind` and `retention` among their values, every record by its
// own reader and the reasons as the pack run reads them. The answer is the
// request as those readers give it back (defaults filled in, optional
// lists left out when absent or null, unlisted keys dropped); a refusal
// names the member.
std::expected<core::Json, std::string> decode_pack_request(const core::Json& request);

// A whole file and a page span of it never both in the volume; page spans
// only of PDFs.
std::expected<void, std::string> check_source_shapes(const core::Json& units);
// Every page of one PDF owned by exactly one included span or reasoned exclusion.
std::expected<void, std::string> validate_pdf_segments(std::string_view rel_path, std::uint32_t page_count,
                                                       const core::Json& units,
                                                       const std::vector<ExcludedPageSpan>& spans, bool lenient);
// The unit's own exclusion reason, never a category note.
std::expected<std::string, std::string> unit_exclusion_reason(const core::Json& unit);
// Every material of the case against the units and excluded spans; strict
// (lenient false) for a pack, lenient for a preview.
std::expected<void, std::string> check_pack_materials(const std::filesystem::path& root,
                                                      const std::vector<ScannedMaterialFile>& materials,
                                                      const core::Json& units,
                                                      const std::vector<ExcludedPageSpan>& spans, bool lenient);

// A unit made only of pictures never lists the same picture twice.
std::expected<void, std::string> check_image_groups(const core::Json& units);

std::expected<void, std::string> verify_unit_source_digests(const std::filesystem::path& root, const core::Json& units);
std::expected<void, std::string> verify_identity_digests(const std::filesystem::path& root,
                                                         const core::Json& identities);

// The request's units decoded, ordered, checked against the stored draft's
// ids and the files (lenient), every digest verified. `stored_ids` are the
// unit ids of the case's stored draft.
std::expected<core::Json, std::string> resolve_pack_units(const std::filesystem::path& root, const core::Json& request,
                                                          const std::vector<ScannedMaterialFile>& materials,
                                                          const std::vector<std::string>& stored_ids);

// The materials whose content is identical now, each group in path order,
// the groups ordered by their first path.
std::vector<DuplicateGroup> current_duplicate_groups(const std::filesystem::path& root,
                                                     const std::vector<ScannedMaterialFile>& materials);

// Categories against the case, nothing left to review, duplicate choices.
std::expected<void, std::string> check_pack_gate(ArchiveKind kind, const core::Json& units, const core::Json& request,
                                                 const std::vector<DuplicateGroup>& groups);

// resolve_pack_units, the strict material check and the gate, under the
// PDF library's lock for the whole preparation.
std::expected<core::Json, std::string> prepare_pack_units(const std::filesystem::path& root, const core::Json& request,
                                                          const std::vector<DuplicateGroup>& groups,
                                                          const std::vector<ScannedMaterialFile>& materials,
                                                          ArchiveKind kind, const std::vector<std::string>& stored_ids);

}  // namespace qm::archive
