// The sorting preview of a case's materials: every file of the material
// root with its suggested catalog category, the catalog with its counts,
// what still blocks a volume, duplicates and the content digests the
// wizard saves the sorting with.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "casework/archive/archive_case_context.h"
#include "casework/archive/archive_classify.h"
#include "casework/archive/archive_volume_binding.h"
#include "foundation/core/json.h"

namespace qm::archive {

struct SortPreviewInputs {
    core::Json links = core::Json::array();          // ArchiveMaterialLink records
    // The materials' recognised texts by relPath, each bound to the file's
    // content as this preview hashes it before the sorting reads it.
    std::map<std::string, RecognisedText> recognitions;
    // The text of a Word file that has no recognised text; none when empty
    // or unreadable.
    std::function<std::optional<std::string>(const std::filesystem::path&)> docx_text;
    // The picture decoder for the pictures' near-duplicate hashes (the
    // duplicate scan's fingerprint); without it no picture gets a hash.
    std::function<std::expected<VolumePicture, std::string>(const std::string& bytes, std::uint64_t max_bytes)>
        decode_picture;
};

// The ArchiveSortPreview record (warnings of the caller not yet appended).
std::expected<core::Json, std::string> build_archive_sort_preview(const ArchiveCaseContext& context,
                                                                  const SortPreviewInputs& inputs);

// Links of archive files to recognised materials: a path that two
// different materials claim is never linked; "..", blank keys dropped.
struct ArchiveLinkProjection {
    std::string rel_path, inventory_ref, document_link_id, content_key;
};
core::Json build_archive_links(const std::vector<ArchiveLinkProjection>& projections);

// The first 80,000 characters, and whether the text was longer.
std::pair<std::string, bool> truncate_archive_text(std::string_view text);

}  // namespace qm::archive
