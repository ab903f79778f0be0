// The file side of publishing a local project: its material folder, a file
// chosen inside it and fingerprinted, a private copy proven to be the file
// the user confirmed, and the output files registered on progress records.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

inline constexpr std::uint64_t kTransferFileLimit = 134'217'728;  // 128 MiB

struct SelectedFile {
    std::string relative_path;  // below the material folder, "/" between parts
    std::string name;
    std::uint64_t size = 0;
    std::string sha256;
    bool operator==(const SelectedFile&) const = default;
};

struct SelectedTransferFile {
    std::filesystem::path path;  // canonical
    SelectedFile file;
};

core::Json selected_file_json(const SelectedFile& file);

// The canonical material folder of the case linked to the project.
std::expected<std::filesystem::path, std::string> resolve_transfer_project_root(db::V5Database& database,
                                                                                const std::string& installation_id,
                                                                                const std::string& project_id);
// A regular file inside the folder, reached without any link.
std::expected<SelectedTransferFile, std::string> select_transfer_file(const std::filesystem::path& root,
                                                                      const std::string& relative_path);
struct TransferFileHash {
    std::uint64_t size = 0;
    std::string sha256;
};
std::expected<TransferFileHash, std::string> hash_transfer_file(const std::filesystem::path& path);
// Copies the prepared file into the staging folder (created new) and proves
// both the file and the copy are still what was prepared.
std::expected<std::filesystem::path, std::string> stage_transfer_file(const std::filesystem::path& root,
                                                                      const SelectedFile& prepared,
                                                                      const std::filesystem::path& staging);

// The project's local progress records with their registered output files,
// newest first.
std::expected<core::Json, std::string> list_transfer_progress_files(db::Pool& pool,
                                                                    const std::string& installation_id,
                                                                    const std::string& project_id);

}  // namespace qm::bankruptcy
