/*
 * Decides whether an unpacked service package matches its manifest, and whether a folder holds
 * what the service needs to start. Package verification and the status of an installed folder read
 * the manifest through the same bounded reader. Verification stops at its first failure, while the
 * folder check collects everything that is missing into one message. For the settings page, the
 * standard locations lead to a default folder, that folder to a status, and the status to JSON.
 */
#include "law/law_semantic/law_semantic_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "foundation/core/json_codec.h"
#include "foundation/core/utf8.h"
#include "law/law_semantic/law_semantic_package_json.h"
#include "foundation/platform/dirs.h"
#include "foundation/platform/files.h"

// These specialisations must come before the first encode or decode of their types in this file,
// because C++ does not allow a template to be specialised after it has been used implicitly.
template <>
struct qm::core::JsonRecord<qm::diagnostics::ManifestLawIndex> {
    static constexpr std::string_view name = "ManifestLawIndex";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::diagnostics::ManifestLawIndex::corpus_version>("corpus_version"),
    };
};

template <>
struct qm::core::JsonRecord<qm::diagnostics::PackageManifest> {
    using M = qm::diagnostics::PackageManifest;
    static constexpr std::string_view name = "PackageManifest";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&M::schema>("schema"),
        json_field<&M::name>("name"),
        json_field<&M::version>("version"),
        json_field<&M::platform>("platform"),
        json_field<&M::law_index>("law_index"),
        json_field<&M::files>("files", {.use_default = true}),
    };
};

template <>
struct qm::core::JsonRecord<qm::diagnostics::LawSemanticHomeStatus> {
    using S = qm::diagnostics::LawSemanticHomeStatus;
    static constexpr std::string_view name = "LawSemanticHomeStatus";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&S::found>("found"),
        json_field<&S::home>("home"),
        json_field<&S::problem>("problem"),
        json_field<&S::fixed_location>("fixed_location"),
        json_field<&S::package_version>("package_version"),
        json_field<&S::law_index_corpus_version>("law_index_corpus_version"),
    };
};

namespace qm::diagnostics {
namespace {

namespace fs = std::filesystem;

// Both limits count characters, not bytes: a label of 60 Chinese characters takes 180 bytes of
// UTF-8.
constexpr std::size_t kVersionMaxChars = 40;
constexpr std::size_t kFileLabelMaxChars = 60;

// Drops control characters (below U+0020 and U+007F..U+009F) and keeps at
// most `max_chars` characters, so a package cannot put line breaks or
// terminal codes into what the user is shown.
std::string sanitize_manifest_text(std::string_view text, std::size_t max_chars) {
    std::string out;
    std::size_t kept = 0;
    for (core::Utf8Step step : core::Utf8Scalars(text)) {
        // Only kept characters count towards the limit. With a limit of 3, "a", a line break and
        // "bcd" give "abc".
        if (kept == max_chars) break;
        if (step.scalar < 0x20 || (step.scalar >= 0x7F && step.scalar <= 0x9F)) continue;
        core::append_utf8(out, step.scalar);
        ++kept;
    }
    return out;
}

// File names come from the package, so they are filtered and shortened before they go into a
// message.
std::string file_label(std::string_view name) {
    return "「" + sanitize_manifest_text(name, kFileLabelMaxChars) + "」";
}

using core::ascii_lower;

LawSemanticManifestError unreadable(const core::IoError& e) {
    return {LawSemanticManifestError::Kind::Unreadable, e.text()};
}

LawSemanticManifestError not_regular() { return {LawSemanticManifestError::Kind::NotRegularFile, {}}; }

LawSemanticManifestError too_large() { return {LawSemanticManifestError::Kind::TooLarge, {}}; }

// A leading run of ASCII digits as a 32-bit number; 0 without digits,
// nullopt above 2^32-1.
std::optional<std::uint32_t> leading_number(std::string_view part) {
    std::uint64_t v = 0;
    for (char c : part) {
        if (c < '0' || c > '9') break;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so the value is at most 2^32-1 before the next multiplication
        // and cannot overflow 64 bits, however long the run of digits.
        if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

bool is_existing_folder(const fs::path& p) {
    // The error_code overload does not throw for a failed lookup: a missing or unreadable path
    // simply counts as no folder. Links are followed.
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Resolves links and dots to an absolute path. The path must exist, otherwise the result is empty.
std::optional<fs::path> canonical_of(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

}  // namespace

// A manifest's `platform` is compared for exact equality, so these strings have to be spelled as
// packages spell them.
std::string_view law_semantic_host_platform() {
#if defined(__x86_64__)
    return "linux-x64";
#elif defined(__aarch64__)
    return "linux-arm64";
#else
    return "linux-unknown";
#endif
}

std::string LawSemanticManifestError::text() const {
    switch (kind) {
        case Kind::Unreadable: return "读不到清单：" + detail;
        case Kind::NotRegularFile: return "清单不是普通文件";
        case Kind::TooLarge: return "清单文件太大";
        case Kind::Malformed: return "清单格式不对：" + detail;
    }
    return detail;
}

std::expected<PackageManifest, LawSemanticManifestError> parse_law_semantic_manifest(std::string_view text) {
    auto manifest = core::decode_json_text<PackageManifest>(text);
    if (!manifest) return std::unexpected(LawSemanticManifestError{LawSemanticManifestError::Kind::Malformed,
                                                                   manifest.error().text()});
    return std::move(*manifest);
}

// Checks the path, opens it, then checks the opened file again, because the path may be replaced
// between the two steps. The read itself is bounded too, so the size reported earlier is not
// relied on.
std::expected<PackageManifest, LawSemanticManifestError> read_law_semantic_manifest(const fs::path& manifest_path) {
    struct stat st {};
    // lstat looks at a link itself, where stat would report the file it points to.
    if (::lstat(manifest_path.c_str(), &st) != 0) return std::unexpected(unreadable(core::IoError::last_os_error()));
    // Anything but a plain file (a link, a folder, a pipe that would block
    // the read) is refused.
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular());
    if (static_cast<std::uint64_t>(st.st_size) > kLawSemanticManifestMaxBytes) return std::unexpected(too_large());

    // O_NOFOLLOW fails with ELOOP if a link has taken the path's place since lstat, O_NONBLOCK
    // keeps the open from waiting on a pipe without a writer, and O_CLOEXEC keeps the descriptor
    // out of started programs.
    platform::UniqueFd fd(::open(manifest_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ELOOP) return std::unexpected(not_regular());
        return std::unexpected(unreadable(core::IoError::last_os_error()));
    }
    struct stat opened {};
    // Asks about the descriptor and not the path, so the answer is about the very file that will
    // be read.
    if (::fstat(fd.get(), &opened) != 0) return std::unexpected(unreadable(core::IoError::last_os_error()));
    if (!S_ISREG(opened.st_mode)) return std::unexpected(not_regular());

    // One byte more than the limit tells a file that grew since the check.
    std::string bytes(kLawSemanticManifestMaxBytes + 1, '\0');
    std::size_t got = 0;
    // A read may return less than asked for, so this repeats until the end of the file or a full
    // buffer; a call interrupted by a signal is tried again.
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(unreadable(core::IoError::last_os_error()));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // A file of exactly the limit passes; the extra byte in the buffer is filled only by a larger
    // one.
    if (got > kLawSemanticManifestMaxBytes) return std::unexpected(too_large());
    bytes.resize(got);
    // Tested before parsing, so a wrong encoding is reported as an unreadable manifest and not as
    // a malformed one.
    if (!core::is_valid_utf8(bytes)) {
        return std::unexpected(
            unreadable(core::IoError::custom(core::IoErrorKind::InvalidData, "stream did not contain valid UTF-8")));
    }
    return parse_law_semantic_manifest(bytes);
}

std::optional<ServiceVersion> parse_service_version(std::string_view text) {
    std::string_view word;
    bool found = false;
    std::size_t pos = 0;
    while (pos < text.size() && !found) {
        // Blank-separated words, blanks being Unicode white space.
        while (pos < text.size()) {
            const core::Utf8Step s = core::decode_utf8_at(text, pos);
            if (!(s.valid && core::is_unicode_whitespace(s.scalar))) break;
            pos += s.length;
        }
        const std::size_t start = pos;
        while (pos < text.size()) {
            const core::Utf8Step s = core::decode_utf8_at(text, pos);
            if (s.valid && core::is_unicode_whitespace(s.scalar)) break;
            pos += s.length;
        }
        // `pos` equals `start` when only blanks were left, so trailing blanks do not count as a
        // word.
        if (pos > start && text[start] >= '0' && text[start] <= '9') {
            word = text.substr(start, pos - start);
            found = true;
        }
    }
    if (!found) return std::nullopt;

    std::uint32_t parts[3] = {0, 0, 0};
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        if (start > word.size()) return std::nullopt;
        const std::size_t dot = word.find('.', start);
        const std::string_view part =
            word.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        const auto n = leading_number(part);
        if (!n) return std::nullopt;
        parts[i] = *n;
        if (dot == std::string_view::npos) {
            // No further dot before the third part means that there are fewer than three numbers.
            if (i < 2) return std::nullopt;
            start = word.size() + 1;
        } else {
            start = dot + 1;
        }
    }
    return ServiceVersion{parts[0], parts[1], parts[2]};
}

std::string LawSemanticPackageError::text() const {
    switch (kind) {
        case Kind::Manifest: return "安装包里的清单有问题：" + detail;
        case Kind::UnknownSchema: return "安装包的清单版本卷宗台不认识，请更新卷宗台或换一个安装包";
        case Kind::NotLawSemantic: return "这不是本机语义检索服务的安装包";
        case Kind::WrongPlatform:
            // `detail` is the platform named by the package and is filtered before display;
            // `expected` is the one the caller asked for.
            return fmt::format("这个安装包是 {} 版的，这台电脑需要 {} 版", sanitize_manifest_text(detail, kVersionMaxChars),
                               expected);
        case Kind::BadVersion: return "安装包清单里的版本号不合法";
        case Kind::ListedFileMissing: return fmt::format("安装包清单里列了包里没有的文件 {}，不予安装", file_label(detail));
        case Kind::UnlistedFile: return fmt::format("安装包里有清单没列出的文件 {}，不予安装", file_label(detail));
        case Kind::ChecksumMismatch:
            return fmt::format("文件 {} 的校验值与清单不一致，安装包可能已损坏，请重新下载", file_label(detail));
    }
    return detail;
}

// `package_files` maps each unpacked path to its checksum. The paths must be written as in the
// manifest and the checksums in lower case, since only the manifest's side is converted. The
// identity checks come first, so a package for another program or platform is named as such
// instead of failing on its files.
std::expected<VerifiedPackage, LawSemanticPackageError> verify_law_semantic_package(
    const fs::path& package_dir, std::string_view platform, const std::map<std::string, std::string>& package_files) {
    using Kind = LawSemanticPackageError::Kind;
    auto manifest = read_law_semantic_manifest(package_dir / std::string(kLawSemanticManifestFileName));
    if (!manifest) return std::unexpected(LawSemanticPackageError{Kind::Manifest, manifest.error().text(), {}});
    if (manifest->schema != 1) return std::unexpected(LawSemanticPackageError{Kind::UnknownSchema, {}, {}});
    if (manifest->name != kLawSemanticPackageName) {
        return std::unexpected(LawSemanticPackageError{Kind::NotLawSemantic, {}, {}});
    }
    if (manifest->platform != platform) {
        return std::unexpected(LawSemanticPackageError{Kind::WrongPlatform, manifest->platform, std::string(platform)});
    }
    const auto version = parse_service_version(manifest->version);
    if (!version) return std::unexpected(LawSemanticPackageError{Kind::BadVersion, {}, {}});

    // The manifest cannot carry its own checksum, so it is never listed.
    std::map<std::string, std::string> unpacked = package_files;
    unpacked.erase(std::string(kLawSemanticManifestFileName));
    // This loop and the next compare the two sets of paths in both directions: nothing listed may
    // be absent, and nothing present may be unlisted.
    for (const auto& [path, sum] : manifest->files) {
        if (!unpacked.contains(path)) return std::unexpected(LawSemanticPackageError{Kind::ListedFileMissing, path, {}});
    }
    for (const auto& [path, sum] : unpacked) {
        if (!manifest->files.contains(path)) return std::unexpected(LawSemanticPackageError{Kind::UnlistedFile, path, {}});
    }
    for (const auto& [path, sum] : unpacked) {
        // at() cannot throw here, because the loop above has shown that every unpacked path is in
        // the manifest.
        if (ascii_lower(manifest->files.at(path)) != sum) {
            return std::unexpected(LawSemanticPackageError{Kind::ChecksumMismatch, path, {}});
        }
    }
    return VerifiedPackage{std::move(*manifest), *version};
}

// Gives the versions for display only and compares no files. A manifest that cannot be read, has
// another schema or names another package yields nothing.
std::optional<InstalledPackageInfo> manifest_versions(const fs::path& home) {
    auto manifest = read_law_semantic_manifest(home / std::string(kLawSemanticManifestFileName));
    if (!manifest || manifest->schema != 1 || manifest->name != kLawSemanticPackageName) return std::nullopt;
    InstalledPackageInfo info;
    info.version = sanitize_manifest_text(manifest->version, kVersionMaxChars);
    if (manifest->law_index && manifest->law_index->corpus_version) {
        std::string corpus = sanitize_manifest_text(*manifest->law_index->corpus_version, kVersionMaxChars);
        // Text made only of control characters is empty after filtering and is treated as absent.
        if (!corpus.empty()) info.law_index_corpus_version = std::move(corpus);
    }
    return info;
}

// Success means that the program, the index and the model folder are all in place. The result
// holds the resolved home and the program's path, so links in the home path itself are already
// followed.
std::expected<LawSemanticLayout, core::TextError> check_law_semantic_home(const fs::path& home) {
    const auto canonical = canonical_of(home);
    if (!canonical || !is_existing_folder(*canonical)) {
        return std::unexpected(core::TextError{"服务目录不存在或不是文件夹"});
    }
    const std::string exe_name(kLawSemanticExecutableName);

    std::optional<fs::path> exe;
    bool saw_link = false;
    // The build output folder is tried before the top of the home, so when both hold a program the
    // first one wins.
    for (const fs::path& candidate : {*canonical / "target" / "release" / exe_name, *canonical / exe_name}) {
        struct stat st {};
        // A missing candidate and a folder of that name are both passed over without a remark.
        if (::lstat(candidate.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        // A link does not end the search: a plain file at the second place is still accepted, and
        // the link matters only when no program is found.
        if (S_ISLNK(st.st_mode)) {
            // A link could point the program start anywhere; it is never run.
            saw_link = true;
            continue;
        }
        exe = candidate;
        break;
    }

    std::vector<std::string> missing;
    if (!exe) {
        // Says that the program is a link when one was seen, since calling it missing would puzzle
        // a user who can see it in the folder.
        missing.push_back(saw_link ? fmt::format("服务程序 {} 是符号链接，不予启动", exe_name)
                                   : fmt::format("服务程序（target/release/{} 或 {}）", exe_name, exe_name));
    }
    std::error_code ec;
    // Unlike the program, the index may be a link, because is_regular_file follows it; the same
    // holds for the model folder.
    if (!fs::is_regular_file(*canonical / "data" / std::string(kLawSemanticIndexFileName), ec)) {
        missing.push_back(fmt::format("索引 data/{}", kLawSemanticIndexFileName));
    }
    if (!is_existing_folder(*canonical / "models" / std::string(kLawSemanticModelDirName))) {
        missing.push_back(fmt::format("模型 models/{}", kLawSemanticModelDirName));
    }
    if (!missing.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < missing.size(); ++i) {
            if (i > 0) joined += "；";
            joined += missing[i];
        }
        return std::unexpected(core::TextError{"服务目录里缺少：" + joined});
    }
    // `exe` is set at this point: without it the list of missing parts would not have been empty.
    return LawSemanticLayout{*canonical, *exe};
}

std::optional<fs::path> law_semantic_data_dir() {
    auto base = platform::data_home();
    if (!base) return std::nullopt;
    return *base / std::string(kLawSemanticHomeDirName);
}

// Either location stays empty when the platform cannot name its base folder, so callers have to
// test both.
LawSemanticLocations law_semantic_locations() {
    LawSemanticLocations out;
    out.fixed = law_semantic_data_dir();
    if (auto home = platform::home_dir()) out.profile = *home / std::string(kLawSemanticHomeDirName);
    return out;
}

std::optional<fs::path> default_law_semantic_home() { return default_law_semantic_home(law_semantic_locations()); }

// A complete fixed location wins. After that an existing profile folder is preferred, even an
// incomplete one, and then an existing but incomplete fixed one. If neither folder exists, the
// profile path is still returned when known, otherwise the fixed one, so a returned path need not
// exist.
std::optional<fs::path> default_law_semantic_home(const LawSemanticLocations& locations) {
    const auto& [fixed, profile] = locations;
    if (fixed && check_law_semantic_home(*fixed)) return fixed;
    if (profile && is_existing_folder(*profile)) return profile;
    if (fixed && is_existing_folder(*fixed)) return fixed;
    if (!fixed && !profile) return std::nullopt;
    return profile ? profile : fixed;
}

LawSemanticHomeStatus law_semantic_home_status(const std::optional<fs::path>& home) {
    return law_semantic_home_status(home, law_semantic_locations());
}

// An absent folder returns the default status with `found` unset. For an existing one, `found`
// stays true even when `problem` is filled in, and the versions are read independently of that
// problem.
LawSemanticHomeStatus law_semantic_home_status(const std::optional<fs::path>& home,
                                               const LawSemanticLocations& locations) {
    LawSemanticHomeStatus status;
    if (!home || !is_existing_folder(*home)) return status;
    status.found = true;
    const auto canonical = canonical_of(*home);
    // A Linux path may hold any bytes, while JSON text has to be valid UTF-8, so bytes that do not
    // fit are replaced.
    if (canonical) status.home = core::to_valid_utf8_lossy(canonical->native());
    if (canonical && locations.fixed) {
        // Both sides are resolved before comparing, so a link that leads to the fixed folder
        // counts as the fixed location.
        const auto fixed = canonical_of(*locations.fixed);
        status.fixed_location = fixed && *fixed == *canonical;
    }
    if (auto checked = check_law_semantic_home(*home); !checked) status.problem = checked.error().message;
    if (auto info = manifest_versions(*home)) {
        status.package_version = std::move(info->version);
        status.law_index_corpus_version = std::move(info->law_index_corpus_version);
    }
    return status;
}

LawSemanticHomeStatus detect_v5_law_semantic_home() {
    // Looked up once and passed to both calls, so the folder chosen and the fixed location it is
    // compared with come from the same lookup.
    const LawSemanticLocations locations = law_semantic_locations();
    return law_semantic_home_status(default_law_semantic_home(locations), locations);
}

core::Json encode_law_semantic_home_status(const LawSemanticHomeStatus& status) { return core::encode_json(status); }

std::string law_semantic_home_status_json_text(const LawSemanticHomeStatus& status) {
    return core::to_json_text(encode_law_semantic_home_status(status));
}

}  // namespace qm::diagnostics
