/*
 * Keeps a downloaded package on disk as a package file and a metadata file, both named after
 * version and target, and checks minisign signatures. Storing puts the package in place first and
 * the metadata last; loading goes the other way, from the metadata to the package, its size and
 * digest and finally its signature, and deletes both files when a step fails. Nothing is held in
 * memory between calls, so the folder is the whole state. Storing does not check the signature
 * itself: a caller runs verify_update_signature first, and each load runs it again.
 */
#include "foundation/updates/update_cache.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/encoding.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"

namespace qm::updates {

namespace fs = std::filesystem;

namespace {

// The returned views point into the caller's text, which has to outlive them. CRLF and LF both end
// a line, and blank lines are dropped at the end but kept in the middle, where they count:
// "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // Equality is allowed so that empty text, or text ending in a newline, takes one more pass
    // with an empty line; the loop below removes it again.
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    while (!lines.empty() && core::trim(lines.back(), core::is_ascii_whitespace).empty()) lines.pop_back();
    return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Both fields hold raw bytes cut from the decoded Base64, not text.
struct MinisignKey {
    std::string key_id;  // 8 bytes
    std::string key;     // 32 bytes
};

struct MinisignSignature {
    // Tells which message the signature covers: the hash of the package when true, the package
    // itself when false.
    bool prehashed = false;
    std::string key_id;
    std::string signature;  // 64 bytes
    // Held without its prefix, because the global signature covers only the text after it.
    std::string trusted_comment;
    std::string global_signature;  // 64 bytes
};

// Takes the minisign key text after its outer Base64 layer is gone: a comment line, then a line
// with Base64 of its own.
std::expected<MinisignKey, std::string> read_public_key(std::string_view text) {
    const auto lines = text_lines(core::trim(text, core::is_ascii_whitespace));
    if (lines.size() != 2) return std::unexpected(std::string("Incomplete encoded public key"));
    if (!lines[0].starts_with(kUntrusted)) return std::unexpected(std::string("Untrusted comment expected"));
    auto raw = core::base64_decode(core::trim(lines[1], core::is_ascii_whitespace));
    // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key. The exact size is
    // what makes the substr calls below valid.
    if (!raw || raw->size() != 42) return std::unexpected(std::string("Invalid encoding in minisign data"));
    if (raw->compare(0, 2, "Ed") != 0) return std::unexpected(std::string("Unsupported signature algorithm"));
    return MinisignKey{raw->substr(2, 8), raw->substr(10, 32)};
}

// Expects exactly four lines: comment, signature, trusted comment, global signature. A missing or
// an extra line is refused before anything is decoded.
std::expected<MinisignSignature, std::string> read_signature(std::string_view text) {
    const auto lines = text_lines(core::trim(text, core::is_ascii_whitespace));
    if (lines.size() != 4) return std::unexpected(std::string("Incomplete encoded signature"));
    if (!lines[0].starts_with(kUntrusted)) return std::unexpected(std::string("Untrusted comment expected"));
    if (!lines[2].starts_with(kTrusted)) return std::unexpected(std::string("Trusted comment expected"));
    auto raw = core::base64_decode(core::trim(lines[1], core::is_ascii_whitespace));
    // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
    if (!raw || raw->size() != 74) return std::unexpected(std::string("Invalid encoding in minisign data"));
    MinisignSignature sig;
    // The case of the second letter decides: "ED" is the hashed form, "Ed" the legacy one, and
    // anything else is refused.
    if (raw->compare(0, 2, "ED") == 0) {
        sig.prehashed = true;
    } else if (raw->compare(0, 2, "Ed") != 0) {
        return std::unexpected(std::string("Unsupported signature algorithm"));
    }
    sig.key_id = raw->substr(2, 8);
    sig.signature = raw->substr(10, 64);
    // Not trimmed, unlike the Base64 lines: these bytes are signed, so a dropped space would break
    // the global signature.
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = core::base64_decode(core::trim(lines[3], core::is_ascii_whitespace));
    if (!global || global->size() != 64) return std::unexpected(std::string("Invalid encoding in minisign data"));
    sig.global_signature = std::move(*global);
    return sig;
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Lengths are not checked here. libsodium reads 64 signature bytes and 32 key bytes, which the two
// readers above guarantee by their size checks.
bool ed25519_ok(std::string_view sig, std::string_view message, std::string_view key) {
    return crypto_sign_verify_detached(bytes_of(sig), bytes_of(message), message.size(), bytes_of(key)) == 0;
}

std::expected<void, std::string> verify_minisign(std::string_view data, const MinisignSignature& sig,
                                                 const MinisignKey& key) {
    // libsodium has to be initialised before use. Later calls return 1, so only a negative result
    // is a failure and calling this each time is fine.
    if (sodium_init() < 0) return std::unexpected(std::string("crypto library unavailable"));
    // Compared first to give a clearer error for a wrong key; equal ids prove nothing by
    // themselves.
    if (sig.key_id != key.key_id) return std::unexpected(std::string("Incompatible key identifiers"));
    bool ok = false;
    if (sig.prehashed) {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        // The output length selects the variant: 64 bytes without a key is BLAKE2b-512, the digest
        // that the hashed form signs.
        crypto_generichash(digest, sizeof digest, bytes_of(data), data.size(), nullptr, 0);
        ok = ed25519_ok(sig.signature, std::string_view(reinterpret_cast<const char*>(digest), sizeof digest), key.key);
    } else {
        ok = ed25519_ok(sig.signature, data, key.key);
    }
    if (!ok) return std::unexpected(std::string("Signature verification failed"));
    // The signature bytes come first and the comment follows, which ties the comment to this one
    // signature. A changed comment fails here although the package check above passed.
    const std::string global_message = sig.signature + sig.trusted_comment;
    if (!ed25519_ok(sig.global_signature, global_message, key.key))
        return std::unexpected(std::string("Comment signature verification failed"));
    return {};
}

// The file system's text for a failure, as the cache messages quote it.
std::string io_text(const std::error_code& ec) {
    return core::IoError::from_errno(ec.value()).text();
}

// O_TRUNC clears what an interrupted run left, and O_NOFOLLOW makes the open fail if the path is a
// symbolic link. After a failed write the part file stays until the next store overwrites it or
// pruning removes it.
std::expected<void, std::string> write_part_file(const fs::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(core::IoError::last_os_error().text());
    auto written = core::write_all_fd(fd, bytes);
    // Data is flushed before the caller renames the file, so the final name should not appear
    // ahead of its contents.
    const bool synced = written && ::fsync(fd) == 0;
    // Saved at once, because close may overwrite errno.
    const int sync_errno = errno;
    ::close(fd);
    if (!written) return std::unexpected(written.error().text());
    if (!synced) return std::unexpected(core::IoError::from_errno(sync_errno).text());
    return {};
}

}  // namespace

// The key names have to match those in decode_cached_update_meta, which requires all six; a name
// changed on one side makes stored packages fail to load and be discarded.
core::Json to_json(const CachedUpdateMeta& m) {
    core::Json j = core::Json::object();
    j["version"] = m.version;
    j["target"] = m.target;
    j["sha256"] = m.sha256;
    j["bytes"] = m.bytes;
    j["signature"] = m.signature;
    j["saved_at"] = m.saved_at;
    return j;
}

// Strict on purpose of the cache check: a missing key, a wrong type or a repeated key is an error,
// while unknown keys are ignored.
std::expected<CachedUpdateMeta, std::string> decode_cached_update_meta(std::string_view text) {
    core::JsonReadOptions options;
    options.duplicate_keys = core::DuplicateKeys::Refuse;
    auto parsed = core::parse_json(text, options);
    if (!parsed) return std::unexpected(parsed.error().text());
    if (!parsed->is_object()) return std::unexpected(std::string("invalid type, expected struct CachedUpdateMeta"));
    CachedUpdateMeta m;
    // Each key is paired with a pointer to its member, so one loop fills the five strings. The
    // first bad key in this order is the one reported.
    for (auto [key, out] : {std::pair{"version", &m.version}, std::pair{"target", &m.target},
                            std::pair{"sha256", &m.sha256}, std::pair{"signature", &m.signature},
                            std::pair{"saved_at", &m.saved_at}}) {
        const auto it = parsed->find(key);
        if (it == parsed->end()) return std::unexpected(fmt::format("missing field `{}`", key));
        if (!it->is_string()) return std::unexpected(fmt::format("invalid type for `{}`, expected a string", key));
        *out = it->get<std::string>();
    }
    const auto it = parsed->find("bytes");
    if (it == parsed->end()) return std::unexpected(std::string("missing field `bytes`"));
    // A negative number or a fraction is refused here, so the conversion below cannot wrap around.
    if (!it->is_number_unsigned()) return std::unexpected(std::string("invalid type for `bytes`, expected u64"));
    m.bytes = it->get<std::uint64_t>();
    return m;
}

core::Json to_json(const CachedPackageInfo& info) {
    core::Json j = core::Json::object();
    j["version"] = info.version;
    j["bytes"] = info.bytes;
    return j;
}

// The result holds no path separator, so a version or target cannot lead out of the cache folder.
// Different inputs can give the same name: "1.2.3+build" and "1.2.3_build" both become
// "1.2.3_build".
std::string sanitize_cache_name(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += (std::isalnum(c) || c == '-' || c == '.' || c == '_') ? static_cast<char>(c) : '_';
            ++i;
            continue;
        }
        // One "_" for each character outside ASCII (its UTF-8 sequence).
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        // Starts at one so that the outer loop moves on even for a stray byte. A sequence cut
        // short ends at the first byte that does not continue it: a three-byte lead followed by
        // "a" gives "_a".
        std::size_t j = 1;
        while (j < len && i + j < text.size() && (static_cast<unsigned char>(text[i + j]) & 0xC0) == 0x80) ++j;
        out += '_';
        i += j;
    }
    return out;
}

// Also the stem that prune_update_cache compares, so both have to build the name here.
std::string cache_base_name(std::string_view version, std::string_view target) {
    return sanitize_cache_name(version) + "-" + sanitize_cache_name(target);
}

fs::path cache_package_path(const fs::path& folder, std::string_view version, std::string_view target) {
    return folder / (cache_base_name(version, target) + ".bin");
}
fs::path cache_part_path(const fs::path& folder, std::string_view version, std::string_view target) {
    return folder / (cache_base_name(version, target) + ".part");
}
fs::path cache_meta_path(const fs::path& folder, std::string_view version, std::string_view target) {
    return folder / (cache_base_name(version, target) + ".json");
}

// The metadata is taken as given. Its size, digest and signature have to describe these package
// bytes, or the next load throws the pair away.
std::expected<void, std::string> store_cached_update(const fs::path& folder, const CachedUpdateMeta& meta,
                                                     std::string_view package) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(fmt::format("建更新缓存目录失败: {}", io_text(ec)));
    const fs::path part = cache_part_path(folder, meta.version, meta.target);
    const fs::path bin = cache_package_path(folder, meta.version, meta.target);
    if (auto w = write_part_file(part, package); !w) return std::unexpected(fmt::format("写更新包失败: {}", w.error()));
    // Both paths are in the same folder, so the rename replaces an earlier package in one step and
    // no reader sees half a file.
    fs::rename(part, bin, ec);
    if (ec) return std::unexpected(fmt::format("落定更新包失败: {}", io_text(ec)));
    std::string json;
    // Dumping can throw, for instance on a string that is not UTF-8; here that becomes an error
    // text like the other failures.
    try {
        json = to_json(meta).dump(2);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("序列化缓存元数据失败: {}", e.what()));
    }
    if (auto w = core::atomic_replace_file(cache_meta_path(folder, meta.version, meta.target), json); !w)
        return std::unexpected(fmt::format("写缓存元数据失败: {}", w.error().text()));
    return {};
}

std::optional<CachedUpdate> load_verified_cached_update(const fs::path& folder, std::string_view version,
                                                        std::string_view target, std::string_view public_key) {
    // Lets each failed check delete the pair and answer none in one statement.
    const auto discard = [&]() -> std::optional<CachedUpdate> {
        discard_cached_update(folder, version, target);
        return std::nullopt;
    };
    auto text = core::read_file(cache_meta_path(folder, version, target));
    if (!text) return discard();
    auto meta = decode_cached_update_meta(*text);
    if (!meta) return discard();
    // Needed because sanitised names can collide: a package stored as "1.2.3+build" lies under the
    // same file name as "1.2.3_build" and must not answer for it.
    if (meta->version != version || meta->target != target) return discard();
    auto package = core::read_file(cache_package_path(folder, version, target));
    if (!package) return discard();
    // The size is compared first, which spares the hash on a truncated file. The digests are
    // compared as text, so upper-case hex does not match.
    if (package->size() == meta->bytes && core::sha256_hex(*package) == meta->sha256) {
        // The digest only shows that the two files belong together; the signature is what ties the
        // package to the public key.
        auto verified = verify_update_signature(*package, meta->signature, public_key);
        if (verified) return CachedUpdate{std::move(*meta), std::move(*package)};
        base::append_diagnostic_log_line(
            fmt::format("[update-cache] 缓存包签名校验失败,丢弃 version={}: {}", version, verified.error()));
        return discard();
    }
    base::append_diagnostic_log_line(fmt::format("[update-cache] 缓存包 sha256/大小对不上,丢弃 version={}", version));
    return discard();
}

// Not a mere lookup: it reads and verifies the whole package, and deletes the pair if a check
// fails.
std::optional<CachedPackageInfo> cached_update_package(const fs::path& folder, std::string_view version,
                                                       std::string_view target, std::string_view public_key) {
    auto cached = load_verified_cached_update(folder, version, target, public_key);
    if (!cached) return std::nullopt;
    return CachedPackageInfo{cached->meta.version, cached->meta.bytes};
}

// Errors are ignored, and a file that is already gone is not one. If only one of the two goes, a
// later load still refuses the other.
void discard_cached_update(const fs::path& folder, std::string_view version, std::string_view target) {
    std::error_code ec;
    fs::remove(cache_package_path(folder, version, target), ec);
    fs::remove(cache_meta_path(folder, version, target), ec);
}

void prune_update_cache(const fs::path& folder, std::string_view version, std::string_view target) {
    const std::string keep = cache_base_name(version, target);
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (const auto& entry : it) {
        std::error_code sec;
        // is_regular_file follows links, so a link to a file needs the second test to be left
        // alone. Folders are skipped too.
        if (!entry.is_regular_file(sec) || entry.is_symlink(sec)) continue;
        const fs::path name = entry.path().filename();
        // stem() cuts only the last extension, so the dots of a version survive: "0.5.44-t.bin"
        // gives "0.5.44-t". A part file goes even for the version being kept.
        if (name.stem().string() == keep && name.extension().string() != ".part") continue;
        fs::remove(entry.path(), sec);
    }
}

std::expected<std::string, std::string> decode_base64_text(std::string_view text) {
    auto raw = core::base64_decode(core::trim(text, core::is_ascii_whitespace), core::Base64Padding::Required);
    if (!raw) return std::unexpected(fmt::format("base64 解码失败: {}", raw.error().text()));
    if (!core::is_valid_utf8(*raw)) return std::unexpected(std::string("base64 内容不是 UTF-8"));
    return std::move(*raw);
}

// Key and signature each arrive as Base64 around a whole minisign text, whose lines hold Base64
// again. The key is handled first, so if both are bad its error is reported. The prefixes tell
// parsing the key, parsing the signature and verifying apart; errors of the outer decoding pass
// through unchanged.
std::expected<void, std::string> verify_update_signature(std::string_view bytes, std::string_view signature_b64,
                                                         std::string_view public_key_b64) {
    auto key_text = decode_base64_text(public_key_b64);
    if (!key_text) return std::unexpected(key_text.error());
    auto key = read_public_key(*key_text);
    if (!key) return std::unexpected(fmt::format("更新公钥解析失败: {}", key.error()));
    auto sig_text = decode_base64_text(signature_b64);
    if (!sig_text) return std::unexpected(sig_text.error());
    auto sig = read_signature(*sig_text);
    if (!sig) return std::unexpected(fmt::format("更新签名解析失败: {}", sig.error()));
    if (auto ok = verify_minisign(bytes, *sig, *key); !ok)
        return std::unexpected(fmt::format("更新包签名校验失败: {}", ok.error()));
    return {};
}

}  // namespace qm::updates
