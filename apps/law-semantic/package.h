// The service package: a ZIP whose entries all lie under "law-semantic/",
// holding the program, the manifest law-semantic-package.json (schema 1,
// name, version, platform, the law index's corpus version and the SHA-256
// of every other file), the law index and the method files, plus licence
// texts. A detached minisign signature is made beside it by the build.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace qm::law_semantic_service {

inline constexpr std::string_view kPackagePlatform = "linux-x64";
inline constexpr std::string_view kProgramName = "law-semantic";
inline constexpr std::string_view kManifestName = "law-semantic-package.json";
inline constexpr std::string_view kPackageFileName = "law-semantic-linux-x64.zip";

// The files a service folder must hold (relative, "/"), in the package's order.
std::vector<std::string> required_package_files();

// Writes the manifest into the service folder, then the ZIP of the folder's
// package files (required files and LICENSES/*.txt; nothing else is taken).
std::expected<void, std::string> write_package(const std::filesystem::path& folder, const std::filesystem::path& zip_file);

}  // namespace qm::law_semantic_service
