// The semantic law search service's package manifest
// (law-semantic-package.json), the check of an unpacked package against it,
// the check of a service folder (its "home"), and the detection of the home
// that the settings screen offers.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/error.h"

namespace qm::diagnostics {

inline constexpr std::string_view kLawSemanticManifestFileName = "law-semantic-package.json";
inline constexpr std::uint64_t kLawSemanticManifestMaxBytes = 1'048'576;
inline constexpr std::string_view kLawSemanticPackageName = "law-semantic";
inline constexpr std::string_view kLawSemanticExecutableName = "law-semantic";
inline constexpr std::string_view kLawSemanticIndexFileName = "semantic-lsa-zh.db";
inline constexpr std::string_view kLawSemanticModelDirName = "lsa-zh";
// The folder name of the fixed and the profile location.
inline constexpr std::string_view kLawSemanticHomeDirName = "law-semantic";

// The platform text that packages for this computer carry.
std::string_view law_semantic_host_platform();

struct ManifestLawIndex {
    std::optional<std::string> corpus_version;
};

struct PackageManifest {
    std::uint32_t schema = 0;
    std::string name;
    std::string version;
    std::string platform;
    std::optional<ManifestLawIndex> law_index;
    // Relative path -> SHA-256 hex of that file.
    std::map<std::string, std::string> files;
};

struct LawSemanticManifestError {
    enum class Kind { Unreadable, NotRegularFile, TooLarge, Malformed };
    Kind kind;
    std::string detail;  // Unreadable: the system error; Malformed: the reader's error
    // "读不到清单：…", "清单不是普通文件", "清单文件太大", "清单格式不对：…"
    std::string text() const;
};

// Reads a manifest file without following a final symbolic link; at most
// 1 MiB (exactly 1 MiB is accepted).
std::expected<PackageManifest, LawSemanticManifestError> read_law_semantic_manifest(
    const std::filesystem::path& manifest_path);
// The manifest from its text; a failure is Kind::Malformed.
std::expected<PackageManifest, LawSemanticManifestError> parse_law_semantic_manifest(std::string_view text);

struct ServiceVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    auto operator<=>(const ServiceVersion&) const = default;
};

// major.minor.patch from the first blank-separated word that begins with a
// digit: "1.2.3", "release 1.2.3" and "1.2.3-beta" read as 1.2.3, "1..3" as
// 1.0.3; "v1.2.3", "1.2" and parts above 2^32-1 read as nothing.
std::optional<ServiceVersion> parse_service_version(std::string_view text);

struct LawSemanticPackageError {
    enum class Kind {
        Manifest,           // "安装包里的清单有问题：" + the reading error
        UnknownSchema,
        NotLawSemantic,
        WrongPlatform,      // detail: the manifest's platform; expected: ours
        BadVersion,
        ListedFileMissing,  // detail: the file's relative path
        UnlistedFile,
        ChecksumMismatch,
    };
    Kind kind;
    std::string detail;
    std::string expected;
    std::string text() const;
};

struct VerifiedPackage {
    PackageManifest manifest;
    ServiceVersion version;
};

// Checks the manifest at the top of an unpacked package: schema 1, name
// "law-semantic", `platform` exactly, a readable version, and `files`
// naming exactly the package's files (relative path -> lower-case SHA-256
// as the installer computed it; the manifest itself is not counted) with
// matching checksums. The first failure is answered.
std::expected<VerifiedPackage, LawSemanticPackageError> verify_law_semantic_package(
    const std::filesystem::path& package_dir, std::string_view platform,
    const std::map<std::string, std::string>& package_files);

struct InstalledPackageInfo {
    std::string version;
    std::optional<std::string> law_index_corpus_version;  // nullopt when absent or empty
};

// The version and law-index version of the manifest in `home`, each without
// control characters and cut to 40 characters; nothing when the manifest
// cannot be read or is not a schema-1 "law-semantic" manifest.
std::optional<InstalledPackageInfo> manifest_versions(const std::filesystem::path& home);

struct LawSemanticLayout {
    std::filesystem::path home;  // canonical
    std::filesystem::path exe;
};

// Looks for the service program (target/release/law-semantic, then
// law-semantic), data/semantic-lsa-zh.db and
// models/lsa-zh in `home`; the error is the problem text shown
// to the user ("服务目录里缺少：…" or "服务目录不存在或不是文件夹").
std::expected<LawSemanticLayout, core::TextError> check_law_semantic_home(const std::filesystem::path& home);

// Where a service home may be: the fixed location law-semantic in the data
// home (where packages are installed) and law-semantic in the home folder.
// Either is nullopt when its base folder cannot be determined.
struct LawSemanticLocations {
    std::optional<std::filesystem::path> fixed;
    std::optional<std::filesystem::path> profile;
};
std::optional<std::filesystem::path> law_semantic_data_dir();
LawSemanticLocations law_semantic_locations();

struct LawSemanticHomeStatus {
    bool found = false;
    std::optional<std::string> home;
    std::optional<std::string> problem;
    bool fixed_location = false;
    std::optional<std::string> package_version;
    std::optional<std::string> law_index_corpus_version;
};

std::optional<std::filesystem::path> default_law_semantic_home();
std::optional<std::filesystem::path> default_law_semantic_home(const LawSemanticLocations& locations);

LawSemanticHomeStatus law_semantic_home_status(const std::optional<std::filesystem::path>& home);
LawSemanticHomeStatus law_semantic_home_status(const std::optional<std::filesystem::path>& home,
                                               const LawSemanticLocations& locations);

// The body of the synchronous command: the status of the default home.
LawSemanticHomeStatus detect_v5_law_semantic_home();

// {"found","home","problem","fixed_location","package_version",
//  "law_index_corpus_version"} as compact JSON text.
std::string law_semantic_home_status_json_text(const LawSemanticHomeStatus& status);

}  // namespace qm::diagnostics
