// Whether one entry of a folder scan is a document file written recently:
// a known document extension, a regular file, modified at or after an
// instant.
#pragma once

#include <filesystem>
#include <optional>

namespace qm::export_pdf {

// The file's modification time when `path` names a regular file (links
// followed) with a known document extension (ASCII case ignored) modified
// at or after `earliest`; nothing otherwise.
std::optional<std::filesystem::file_time_type> recent_document_file_time(const std::filesystem::path& path,
                                                                         std::filesystem::file_time_type earliest);

}  // namespace qm::export_pdf
