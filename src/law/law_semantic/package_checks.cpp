/*
 * Takes a package from signature check to manifest check in four stages, and the first failure in
 * a stage ends it with a message for the user. The signature stage hashes the raw package through
 * an open descriptor. The entry stage reads just the ZIP directory and answers a list of files,
 * which the unpacking stage follows while it counts and hashes the real bytes. The digests from
 * unpacking then go to the manifest stage. No stage calls the next, so the caller must keep this
 * order: unpacking trusts the paths in the list it is given.
 */
#include "law/law_semantic/package_checks.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "foundation/core/encoding.h"
#include "foundation/core/error.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/unicode_case.h"
#include "foundation/core/utf8.h"

namespace qm::law_semantic {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTop = "law-semantic";
// The hashing and the unpacking loops each reuse one buffer of this size, 256 KiB, so memory use
// does not grow with the package.
constexpr std::size_t kReadChunk = 262'144;
constexpr std::uint64_t kMaxSignatureBytes = 4096;
constexpr std::uint64_t kMiB = 1'048'576;

constexpr std::string_view kIndexFile = "data/semantic-lsa-zh.db";
constexpr std::string_view kMethodConfig = "models/lsa-zh/config.json";
constexpr std::string_view kMethodStopwords = "models/lsa-zh/stopwords.txt";
constexpr std::string_view kMacRuntime = "lib/libonnxruntime.1.23.2.dylib";

// The views point at string literals, so a row copied out by platform_row stays valid for the
// whole run. An extra_file is let through the whitelist but is not in the required list, so
// validate_package_entries does not report its absence.
constexpr PlatformRow kPlatforms[] = {
    {"linux-x64", "law-semantic", std::nullopt},
    {"windows-x64", "law-semantic.exe", std::nullopt},
    {"macos-universal", "law-semantic", kMacRuntime},
};

// Paths are relative to the top folder. The empty string stands for the top folder itself, because
// the entry "law-semantic/" leaves nothing once its first piece is taken off. The set is never
// destroyed, so it can still be used while the program exits.
const std::set<std::string, std::less<>>& folder_entries() {
    static const auto* folders =
        new std::set<std::string, std::less<>>{"", "lib", "data", "models", "models/lsa-zh", "LICENSES"};
    return *folders;
}

std::string zip_error_text(zip_t* archive) { return zip_strerror(archive); }

bool is_licence_file(std::string_view rel) {
    constexpr std::string_view kPrefix = "LICENSES/";
    // The prefix takes 9 characters and ".txt" takes 4, so these bounds leave a name of 1 to 100
    // characters. "LICENSES/MIT.txt" has 16 and leaves "MIT".
    if (rel.size() < 14 || rel.size() > 113) return false;
    if (!rel.starts_with(kPrefix) || !rel.ends_with(".txt")) return false;
    const std::string_view name = rel.substr(kPrefix.size(), rel.size() - kPrefix.size() - 4);
    if (name.empty() || name.front() == '.' || name.find("..") != std::string_view::npos) return false;
    // A slash is not among the allowed characters, so a licence text can only lie directly in
    // LICENSES, not in a folder below it.
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                        c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    // Windows reserves device names in any letter case and with any extension, so only the part
    // before the first dot is compared, in upper case. "LICENSES/com1.notes.txt" gives the stem
    // "COM1" and is refused.
    std::string stem(name.substr(0, name.find('.')));
    for (char& c : stem)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return false;
    if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9')
        return false;
    return true;
}

// Empty pieces are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty piece.
// The result therefore has at least one element, which the calls to front() on it need. The pieces
// are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(sep, start);
        out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return out;
}

// ---------------------------------------------------------------- minisign

struct Signature {
    std::string algorithm;  // "ED" (pre-hashed) or "Ed"
    // Eight raw bytes, compared with the key id inside the public key before any hashing is done.
    std::string key_id;
    // 64 raw bytes, made over the digest of the package.
    std::string signature;
    std::string trusted_comment;
    // 64 raw bytes, made over `signature` followed by `trusted_comment`.
    std::string global_signature;
};

// Accepts exactly four lines: untrusted comment, Base64 signature block, trusted comment, Base64
// global signature. Blank lines at the end are ignored, but one in between changes the count or
// the position and is refused. It only parses; nothing here has been verified yet.
std::optional<Signature> decode_signature(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::string_view line : split(text, '\n')) {
        // A file with CRLF line ends would otherwise carry the carriage return into the trusted
        // comment, and the global signature would no longer match.
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
    }
    while (!lines.empty() && core::is_blank(lines.back())) lines.pop_back();
    if (lines.size() != 4) return std::nullopt;
    constexpr std::string_view kUntrusted = "untrusted comment:";
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (!lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) return std::nullopt;
    auto raw = core::base64_decode(core::trim_unicode_whitespace(lines[1]));
    auto global = core::base64_decode(core::trim_unicode_whitespace(lines[3]));
    // 74 is 2 bytes of algorithm, 8 of key id and 64 of signature. The fixed cuts below and the
    // later libsodium calls, which take no length for a signature, depend on these sizes.
    if (!raw || raw->size() != 74 || !global || global->size() != 64) return std::nullopt;
    Signature sig;
    sig.algorithm = raw->substr(0, 2);
    sig.key_id = raw->substr(2, 8);
    sig.signature = raw->substr(10, 64);
    // Not trimmed, unlike the Base64 lines, because the global signature covers these bytes
    // exactly as they stand.
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    sig.global_signature = std::move(*global);
    return sig;
}

// Borrows the view's memory, so the string behind it must live until the libsodium call returns.
const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::expected<void, std::string> rewind(int fd) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected("读取安装包失败：" + core::IoError::last_os_error().text());
    return {};
}

}  // namespace

std::expected<PlatformRow, std::string> platform_row(std::string_view platform) {
    for (const PlatformRow& row : kPlatforms)
        if (row.platform == platform) return row;
    return std::unexpected(std::string("这个系统暂不支持本机语义检索服务的安装包"));
}

// The lists differ only in the program file, so platforms with the same program name share one.
// The mutex covers lookup and insertion. The returned reference stays valid without it, because
// map nodes do not move, nothing is erased and a list is not changed once inserted.
const std::vector<std::string>& required_package_files(const PlatformRow& row) {
    static auto* by_program = new std::map<std::string, std::vector<std::string>, std::less<>>();
    static std::mutex mu;
    std::lock_guard lock(mu);
    auto it = by_program->find(row.program_file);
    if (it == by_program->end()) {
        it = by_program
                 ->emplace(std::string(row.program_file),
                           std::vector<std::string>{std::string(row.program_file),
                                                    std::string(diagnostics::kLawSemanticManifestFileName),
                                                    std::string(kIndexFile), std::string(kMethodConfig),
                                                    std::string(kMethodStopwords)})
                 .first;
    }
    return it->second;
}

std::string package_entry_label(std::string_view name) {
    // Control characters are dropped: a name must not break the message's line.
    std::string kept;
    std::size_t count = 0;
    for (core::Utf8Step step : core::Utf8Scalars(name)) {
        // Counts kept characters, not bytes, so a multi-byte character is not cut in half and
        // dropped control characters do not use up the 60.
        if (count == 60) break;
        if (step.scalar < 0x20 || (step.scalar >= 0x7F && step.scalar <= 0x9F)) continue;
        core::append_utf8(kept, step.scalar);
        ++count;
    }
    return "「" + kept + "」";
}

// The cheap checks on names, sizes and keys come first, and the whole package is hashed only when
// they pass. `fd` must be seekable. Only success promises that it stands at the start again; after
// an error its position is not defined.
std::expected<void, std::string> verify_package_signature(int fd, const fs::path& package_path,
                                                          std::string_view public_key) {
    const std::string file_name = package_path.filename().native();
    if (file_name.empty() || !core::is_valid_utf8(file_name)) {
        return std::unexpected(std::string("安装包的文件名不合法"));
    }
    const fs::path sig_path = package_path.parent_path() / (file_name + ".minisig");
    struct stat st {};
    // lstat looks at a symbolic link itself rather than its target, which lets the next check
    // refuse links.
    if (::lstat(sig_path.c_str(), &st) != 0) {
        return std::unexpected(
            fmt::format("找不到签名文件 {}.minisig，请把它和安装包放在同一个文件夹里", file_name));
    }
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxSignatureBytes) {
        return std::unexpected(std::string("签名文件不对，请重新下载安装包和它的 .minisig 文件"));
    }
    auto text = core::read_file_prefix(sig_path, kMaxSignatureBytes + 1);
    if (!text || !core::is_valid_utf8(*text)) return std::unexpected(std::string("签名文件读不出来，请重新下载"));
    const auto sig = decode_signature(*text);
    if (!sig) return std::unexpected(std::string("签名文件格式不对，请重新下载安装包和它的 .minisig 文件"));

    auto key = core::base64_decode(core::trim_unicode_whitespace(public_key));
    // Laid out like the signature block, but with a 32-byte key at the end: 2 + 8 + 32 = 42. Both
    // "Ed" and "ED" are accepted for the key, while the signature itself must say "ED".
    if (!key || key->size() != 42 || (*key)[0] != 'E' || ((*key)[1] != 'd' && (*key)[1] != 'D')) {
        return std::unexpected(std::string("卷宗台里的安装包公钥不可用，请更新卷宗台"));
    }
    const std::string key_id = key->substr(2, 8);
    const std::string ed_key = key->substr(10, 32);
    // Only the pre-hashed form: the legacy one signs the raw file, which
    // would mean reading a package of up to a gigabyte into memory.
    if (sig->key_id != key_id || sig->algorithm != "ED") {
        return std::unexpected(std::string("安装包签名校验没通过：这不是作者发布的安装包"));
    }
    // A repeated call is harmless and returns 1, so only a negative result counts as failure.
    if (sodium_init() < 0) return std::unexpected(std::string("读取安装包失败：加密库不可用"));

    // The descriptor may have been read before, and the digest must cover the file from its first
    // byte.
    if (auto ok = rewind(fd); !ok) return ok;
    crypto_generichash_state state;
    // No key and the full 64-byte output, as minisign's pre-hashed form uses. Any other length or
    // a key would give a different digest and no signature would match.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<unsigned char> buffer(kReadChunk);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A signal can interrupt the read before any data arrives; the read is simply
            // repeated.
            if (errno == EINTR) continue;
            return std::unexpected("读取安装包失败：" + core::IoError::last_os_error().text());
        }
        if (n == 0) break;
        crypto_generichash_update(&state, buffer.data(), static_cast<unsigned long long>(n));
    }
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, digest, sizeof digest);

    // Joining the signature to the comment ties the two together, so a trusted comment taken from
    // another signature by the same key fails.
    const std::string global_message = sig->signature + sig->trusted_comment;
    const bool file_ok = crypto_sign_verify_detached(bytes_of(sig->signature), digest, sizeof digest,
                                                     bytes_of(ed_key)) == 0;
    const bool comment_ok = crypto_sign_verify_detached(bytes_of(sig->global_signature), bytes_of(global_message),
                                                        global_message.size(), bytes_of(ed_key)) == 0;
    if (!file_ok || !comment_ok) {
        return std::unexpected(std::string("安装包签名校验没通过：这个文件不是作者发布的，或下载不完整，请重新下载"));
    }
    // The comment is relied on only now that its signature holds. It is split at tabs and one
    // piece must match exactly, as in "file:law-semantic-linux-x64.zip", so a correctly signed
    // package is refused once it is renamed.
    bool names_file = false;
    for (std::string_view piece : split(sig->trusted_comment, '\t'))
        if (piece == "file:" + file_name) names_file = true;
    if (!names_file) {
        return std::unexpected(std::string("安装包签名不是对应这个文件名的，请不要改文件名，或重新下载"));
    }
    return rewind(fd);
}

// Folders are checked but not returned, and files are answered in archive order. Sizes here are
// only what the directory declares, which is why extract_package_entries counts again.
std::expected<std::vector<PackageEntry>, std::string> validate_package_entries(zip_t* archive, const PlatformRow& row,
                                                                             const PackageLimits& limits) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    // Tested before the cast below, where a negative count would turn into a huge one and give the
    // wrong message.
    if (count < 0) return std::unexpected("安装包无法读取：" + zip_error_text(archive));
    if (static_cast<std::uint64_t>(count) > limits.max_entries) {
        return std::unexpected(fmt::format("安装包里的文件条目超过 {} 个，不予安装", limits.max_entries));
    }
    std::vector<PackageEntry> entries;
    std::set<std::string, std::less<>> seen;
    std::set<std::string, std::less<>> accepted;
    std::uint64_t declared_total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t sb;
        zip_stat_init(&sb);
        // The raw flag returns the name as stored in the archive, without conversion, so its
        // encoding can be judged here.
        if (zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &sb) != 0 || !(sb.valid & ZIP_STAT_NAME)) {
            return std::unexpected("安装包无法读取：" + zip_error_text(archive));
        }
        const char* raw_name = sb.name;
        std::string name = raw_name;
        if (!core::is_valid_utf8(name)) {
            // Old archivers write names in code page 437; libzip converts them.
            const char* guessed = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
            if (!guessed || !core::is_valid_utf8(guessed)) {
                return std::unexpected(std::string("安装包里有无法识别的文件名"));
            }
            name = guessed;
        }
        const std::string label = package_entry_label(name);
        if ((sb.valid & ZIP_STAT_ENCRYPTION_METHOD) && sb.encryption_method != ZIP_EM_NONE) {
            return std::unexpected(fmt::format("安装包里有加密的文件 {}，不予安装", label));
        }
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) == 0 &&
            opsys == ZIP_OPSYS_UNIX) {
            // Unix archivers keep the file mode in the upper 16 bits, and its top four bits are
            // the file type. Mode 0100755 gives 0x8000, a regular file, 0x4000 is a folder and
            // 0xA000 a symbolic link. Zero is allowed, since an entry may record no type.
            const std::uint32_t type = (attributes >> 16) & 0xF000;
            if ((type & 0xA000) == 0xA000 || (type != 0 && type != 0x4000 && type != 0x8000)) {
                return std::unexpected(fmt::format("安装包里有符号链接或特殊文件 {}，不予安装", label));
            }
        }
        const std::string_view raw(raw_name);
        const bool folder = raw.ends_with('/') || raw.ends_with('\\');
        if (name.find('\0') != std::string::npos || name.find('\\') != std::string::npos ||
            name.find(':') != std::string::npos || name.starts_with('/')) {
            return std::unexpected(fmt::format("安装包里有不安全的文件路径 {}，不予安装", label));
        }
        // Without this trim a folder such as "law-semantic/data/" would split into a last empty
        // piece and be refused as an unsafe path.
        std::string_view trimmed = name;
        if (folder)
            while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
        const auto pieces = split(trimmed, '/');
        for (std::string_view piece : pieces) {
            if (piece.empty() || piece == "." || piece == "..") {
                return std::unexpected(fmt::format("安装包里有不安全的文件路径 {}，不予安装", label));
            }
        }
        if (pieces.front() != kTop) return std::unexpected(fmt::format("安装包里有白名单之外的文件 {}，不予安装", label));
        std::string rel;
        // Builds the path below the top folder: "law-semantic/data/semantic-lsa-zh.db" becomes
        // "data/semantic-lsa-zh.db".
        for (std::size_t p = 1; p < pieces.size(); ++p) {
            if (p > 1) rel += '/';
            rel += pieces[p];
        }
        // Two names differing only in case would be one file on a file system that ignores case.
        // Folders are compared without their slash, so a file and a folder of the same name clash
        // as well.
        if (!seen.insert(core::unicode_lower(trimmed)).second) {
            return std::unexpected(fmt::format("安装包里有重名（或仅大小写不同）的文件 {}，不予安装", label));
        }
        // An entry with no recorded size counts as zero here and is limited by its real bytes
        // during unpacking.
        const std::uint64_t declared = (sb.valid & ZIP_STAT_SIZE) ? sb.size : 0;
        if (folder) {
            if (!folder_entries().contains(rel) || declared != 0) {
                return std::unexpected(fmt::format("安装包里有白名单之外的目录 {}，不予安装", label));
            }
            continue;
        }
        const auto& required = required_package_files(row);
        const bool whitelisted = std::find(required.begin(), required.end(), rel) != required.end() ||
                                 (row.extra_file && rel == *row.extra_file) || is_licence_file(rel);
        if (!whitelisted) return std::unexpected(fmt::format("安装包里有白名单之外的文件 {}，不予安装", label));
        if (declared > limits.max_file_bytes) {
            return std::unexpected(fmt::format("安装包里的文件 {} 超过 {} MiB 的单文件上限，不予安装", label,
                                               limits.max_file_bytes / kMiB));
        }
        // The sum stays at the maximum instead of wrapping round to a small number that would pass
        // the limit.
        declared_total = declared_total > UINT64_MAX - declared ? UINT64_MAX : declared_total + declared;
        if (declared_total > limits.max_total_bytes) {
            return std::unexpected(
                fmt::format("安装包解开后超过 {} MiB 的总量上限，不予安装", limits.max_total_bytes / kMiB));
        }
        accepted.insert(rel);
        entries.push_back(PackageEntry{rel, index, rel == row.program_file});
    }
    // Gathers every absent file before failing, so that one message names them all.
    std::vector<std::string> missing;
    for (const std::string& path : required_package_files(row))
        if (!accepted.contains(path)) missing.push_back(path);
    if (!missing.empty()) return std::unexpected(fmt::format("安装包不完整，缺少：{}", fmt::join(missing, "、")));
    return entries;
}

// `entries` must come from validate_package_entries on the same archive, as the indexes and paths
// are used without another check. Files already written stay in `staging` after a failure, so
// clearing it is up to the caller.
std::expected<ExtractedFiles, std::string> extract_package_entries(zip_t* archive,
                                                                   const std::vector<PackageEntry>& entries,
                                                                   const fs::path& staging,
                                                                   const PackageLimits& limits) {
    ExtractedFiles out;
    // Shared by all entries, while file_bytes starts again for each.
    std::uint64_t remaining = limits.max_total_bytes;
    std::vector<char> buffer(kReadChunk);
    for (const PackageEntry& entry : entries) {
        // Closes the entry on every way out of the loop body, including the early returns.
        struct ZipFile {
            zip_file_t* f;
            ~ZipFile() {
                if (f) zip_fclose(f);
            }
        } file{zip_fopen_index(archive, entry.index, 0)};
        if (!file.f) return std::unexpected("解包失败（安装包可能已损坏）：" + zip_error_text(archive));
        fs::path dest = staging;
        for (std::string_view piece : split(entry.rel_path, '/')) dest /= std::string(piece);
        std::error_code ec;
        fs::create_directories(dest.parent_path(), ec);
        if (ec) return std::unexpected("创建安装目录失败：" + core::IoError::from_errno(ec.value()).text());
        // The program is run as it is unpacked: it carries the exec bits.
        const mode_t mode = entry.executable ? 0755 : 0644;
        // O_EXCL makes an existing file or link at this path an error rather than something to
        // overwrite. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
        const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) return std::unexpected("写入安装文件失败：" + core::IoError::last_os_error().text());
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        if (entry.executable) ::fchmod(fd, mode);  // past the umask
        core::Sha256Hasher hasher;
        std::uint64_t file_bytes = 0;
        for (;;) {
            const zip_int64_t n = zip_fread(file.f, buffer.data(), buffer.size());
            if (n < 0) return std::unexpected("解包失败（安装包可能已损坏）：" + std::string(zip_file_strerror(file.f)));
            if (n == 0) break;
            const auto got = static_cast<std::uint64_t>(n);
            file_bytes += got;
            // Both limits are tested before the chunk is written, so bytes beyond them do not
            // reach the disk.
            if (file_bytes > limits.max_file_bytes) {
                return std::unexpected(fmt::format("安装包里有文件解开后超过 {} MiB 的单文件上限，不予安装",
                                                   limits.max_file_bytes / kMiB));
            }
            // Compared before subtracting, because the unsigned value would wrap round below zero.
            if (remaining < got) return std::unexpected(std::string("安装包解开后超过总量上限，不予安装"));
            remaining -= got;
            const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
            // Hashes the same chunk that is written next, so the digest needs no second read of
            // the file.
            hasher.update(piece);
            if (auto written = core::write_all_fd(fd, piece); !written) {
                return std::unexpected("写入安装文件失败：" + written.error().text());
            }
        }
        out[entry.rel_path] = hasher.finish_hex();
    }
    return out;
}

std::expected<diagnostics::VerifiedPackage, std::string> check_package_manifest(const fs::path& staging,
                                                                               std::string_view platform,
                                                                               const ExtractedFiles& files) {
    // Hands over the digests taken while unpacking and reduces the error to its text, the form in
    // which the other stages fail.
    auto verified = diagnostics::verify_law_semantic_package(staging, platform, files);
    if (!verified) return std::unexpected(verified.error().text());
    return std::move(*verified);
}

std::optional<diagnostics::InstalledPackageInfo> read_installed_package_info(const fs::path& folder) {
    return diagnostics::manifest_versions(folder);
}

}  // namespace qm::law_semantic
