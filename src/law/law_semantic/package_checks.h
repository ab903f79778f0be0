// The checks a semantic search service package passes before it comes near
// the install folder: its detached minisign signature, the whitelist of its
// archive entries with their limits, the unpacking with SHA-256 digests,
// and its manifest. Every failure is one message shown to the user as is.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "law/law_semantic/law_semantic_package.h"

typedef struct zip zip_t;

namespace qm::law_semantic {

struct PackageLimits {
    std::uint64_t max_entries = 64;
    std::uint64_t max_file_bytes = 536'870'912;
    std::uint64_t max_total_bytes = 1'073'741'824;
};

// The program file a platform's package carries; "linux-x64" is this
// computer's row.
struct PlatformRow {
    std::string_view platform;
    std::string_view program_file;
    std::optional<std::string_view> extra_file;
};
std::expected<PlatformRow, std::string> platform_row(std::string_view platform);

// The files every package holds, relative to its top folder "law-semantic/",
// in the order the incomplete-package message lists them.
const std::vector<std::string>& required_package_files(const PlatformRow& row);

// "「name」" with the first 60 characters of the name.
std::string package_entry_label(std::string_view name);

// Reads the detached signature "<package file name>.minisig" beside the
// package, and checks it against `public_key` (the 56-character Base64 of
// "Ed", key id and Ed25519 key) over the open package file `fd`, which is
// rewound to its start afterwards.
std::expected<void, std::string> verify_package_signature(int fd, const std::filesystem::path& package_path,
                                                          std::string_view public_key);

struct PackageEntry {
    std::string rel_path;
    std::uint64_t index = 0;
    bool executable = false;
};

// Checks the archive's directory against the package layout and limits;
// answers the files to unpack.
std::expected<std::vector<PackageEntry>, std::string> validate_package_entries(zip_t* archive, const PlatformRow& row,
                                                                             const PackageLimits& limits);

// Relative path -> lower-case SHA-256 hex of the unpacked bytes.
using ExtractedFiles = std::map<std::string, std::string>;

// Unpacks the entries into `staging` (new files only), enforcing the limits
// on the real bytes; the program file gets its exec bits.
std::expected<ExtractedFiles, std::string> extract_package_entries(zip_t* archive,
                                                                   const std::vector<PackageEntry>& entries,
                                                                   const std::filesystem::path& staging,
                                                                   const PackageLimits& limits);

// The manifest at the top of the unpacked package, checked against the
// platform and the unpacked files.
std::expected<diagnostics::VerifiedPackage, std::string> check_package_manifest(const std::filesystem::path& staging,
                                                                               std::string_view platform,
                                                                               const ExtractedFiles& files);

// The version and law-index version of the manifest of an installed folder;
// none when it cannot be read or is not a service manifest.
std::optional<diagnostics::InstalledPackageInfo> read_installed_package_info(const std::filesystem::path& folder);

}  // namespace qm::law_semantic
