// What the Word and workbook readers share: opening a package file under
// the size limit and reading its parts with the part-size cap.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "case/extraction/zip_package.h"

namespace qm::extraction {

// "{size:.1}" of a byte count in MiB.
std::string mib_one_decimal(std::uint64_t bytes);

// Why a relationship target does not resolve: it climbs above the package
// root, or it ends outside `root`.
enum class PackageTargetFailure { escape, outside };

// Joins a relationship target onto `root`: backslashes become slashes,
// empty and "." segments are skipped, ".." climbs.
std::expected<std::string, PackageTargetFailure> resolve_package_target(std::string_view target, std::string_view root,
                                                                         bool absolute_allowed);

}  // namespace qm::extraction
