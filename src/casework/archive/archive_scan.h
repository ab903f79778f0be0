// The files under a case's material root that can go into an archive
// volume, found on disk independently of the material list; folders the
// program or other tools make inside a case folder are left out.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qm::archive {

struct ScannedMaterialFile {
    std::string rel_path;  // relative to the root, "/" separated
    std::filesystem::path full_path;
    std::string file_name;
    std::string extension;  // lower case, without the dot
    std::int64_t modified = 0;  // whole seconds since 1970; 0 before
    std::uint64_t size = 0;
    bool produced_output = false;
};

// A case file that cannot be bound into a volume (a text file, a sheet, a
// mail, an archive): listed so that the lawyer sees it is not filed.
struct NotFiledFile {
    std::string rel_path;
    std::string file_name;
    std::string extension;  // lower case, without the dot
};

struct MaterialRootScan {
    std::vector<ScannedMaterialFile> files;  // by rel_path
    std::uint64_t skipped = 0;  // known but unusable: ~$, Thumbs.db, .DS_Store, msg, eml, zip
    std::vector<NotFiledFile> not_filed;  // by rel_path: msg, eml, zip and every other format
};

// Why such a file stays out of the volume, in the lawyer's words.
std::string not_filed_reason(const NotFiledFile& file);

// Whether the walk takes an entry at `depth` below the root (the root 0).
bool material_walk_filter(std::string_view name, int depth, bool firm_collab);

// Blocking; the first failure ends it with its sentence.
std::expected<MaterialRootScan, std::string> scan_archive_material_root(const std::filesystem::path& root);

}  // namespace qm::archive
