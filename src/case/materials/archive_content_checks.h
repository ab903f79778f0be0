// Content checks of the case archive: materials whose content is identical,
// and whether every material still has the content verified when the
// archive was opened.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::materials {

// The images png, jpg, jpeg, tif, tiff, webp, bmp, gif, heic, heif and the
// documents pdf, doc, docx, wps, in any letter case; nothing without an
// extension.
bool is_archive_previewable_name(std::string_view file_name);

// The canonical path of one regular file inside the case root, refusing an
// empty or absolute path, one that leaves the root, a symbolic link on the
// way, anything but a single file, and a format the archive preview does
// not open; each with its own sentence.
std::expected<std::filesystem::path, std::string> resolve_archive_preview_file(
    const std::filesystem::path& case_root, std::string_view relative_path);

struct HashedArchiveMaterial {
    std::string relative_path;
    std::string digest;
    bool operator==(const HashedArchiveMaterial&) const = default;
};
struct DuplicateArchiveGroup {
    std::string digest;
    std::vector<HashedArchiveMaterial> members;
};
struct DuplicateArchiveReport {
    std::vector<HashedArchiveMaterial> hashed;
    std::vector<DuplicateArchiveGroup> groups;
    std::vector<std::string> messages;
};

DuplicateArchiveReport find_duplicate_archive_materials(const std::filesystem::path& case_root,
                                                        const std::vector<std::string>& relative_paths);

std::expected<void, std::string> verify_archive_material_hashes(
    const std::filesystem::path& case_root, const std::vector<std::string>& relative_paths,
    const std::vector<std::pair<std::string, std::string>>& expected_digests);

}  // namespace qm::materials
