/*
 * Downloads one pinned release of a command-line tool, checks it against a known SHA-256 and
 * installs its executable under the data folder. install_pinned_cli sets the order:
 * download_attempt tries the mirror and then the release host, verify_download_digest checks the
 * archive, and install_cli_archive unpacks one file into a staging folder and renames that folder
 * into place. The digest has to be checked before install_cli_archive is called, because that
 * function does not look at it. One process-wide lock covers the whole run, and failures travel
 * back as std::expected texts.
 */
#include "foundation/feishu_base/cli_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "foundation/feishu_base/cli_locate.h"
#include "foundation/feishu_base/cli_probe.h"
#include "foundation/feishu_base/read_folder.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/owner_only.h"
#include "foundation/base/paths.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/http.h"
#include "foundation/core/utf8.h"
#include "foundation/settings/settings_store.h"
#include "foundation/settings/v5_settings.h"

#include <openssl/evp.h>

#ifndef QM_LARK_CLI_SHA256_LINUX_AMD64
#define QM_LARK_CLI_SHA256_LINUX_AMD64 ""
#endif
#ifndef QM_LARK_CLI_SHA256_LINUX_ARM64
#define QM_LARK_CLI_SHA256_LINUX_ARM64 ""
#endif

namespace qm::feishu_base {

namespace fs = std::filesystem;

namespace {

// Wraps the text from cli_install_error as the error side, so one return statement fits each
// function here whose error is a string, whatever its value type.
std::unexpected<std::string> fail(std::string_view code, std::string_view message) {
    return std::unexpected(cli_install_error(code, message));
}

// Block size for hashing, copying and skipping. It sets memory use per step and has no part in the
// size limits.
constexpr std::size_t kBlock = 32'768;

// Owns one descriptor, with -1 for none. Declaring the moves removes the copies, so two objects
// cannot close the same number, and the destructor covers the many early returns below.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        // Without this test a self-move would close the descriptor it is about to keep.
        if (this != &o) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives up ownership without closing; whoever receives the number has to close it.
    int release() {
        const int f = fd_;
        fd_ = -1;
        return f;
    }

private:
    int fd_;
};

// write may take fewer bytes than it was given, so the rest is offered again: of 32768 bytes with
// 20000 taken, the next call passes the remaining 12768. A call interrupted by a signal is
// repeated, and other errors end the copy with part of the data written.
bool write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// O_EXCL makes this fail if the name exists, even as a link, so the unpackers write into a new
// file and not through something already there. The owner's execute bit is set here because no
// later step adds it.
std::expected<Fd, std::string> create_staged_executable(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
    if (!fd.valid()) return fail("binary_create", "无法准备飞书 CLI 可执行文件。");
    return fd;
}

// The normalised path names the executable itself (one component, equal).
bool is_executable_path(const fs::path& normalised, const std::string& name) {
    // With the name "tool", the path "tool" matches, "bin/tool" fails on its second component, and
    // an empty path, which is what "./" normalises to, fails at once.
    auto it = normalised.begin();
    if (it == normalised.end()) return false;
    const std::string first = it->string();
    ++it;
    return it == normalised.end() && first == name;
}

}  // namespace

// Picks the archive name and built-in digest for a platform, then lets a non-blank override
// replace the digest. The result is handed out only with 64 lower-case hex digits, so a caller
// holding a CliAsset from here has something to compare the download with.
std::expected<CliAsset, std::string> select_cli_asset(std::string_view os, std::string_view arch,
                                                      std::string_view digest_override) {
    CliAsset a;
    a.executable_name = std::string(kCliExecutableName);
    if (os == "linux" && arch == "x86_64") {
        a.file_name = "lark-cli-1.0.98-linux-amd64.tar.gz";
        a.expected_digest = QM_LARK_CLI_SHA256_LINUX_AMD64;
    } else if (os == "linux" && arch == "aarch64") {
        a.file_name = "lark-cli-1.0.98-linux-arm64.tar.gz";
        a.expected_digest = QM_LARK_CLI_SHA256_LINUX_ARM64;
    }
    // Folded to lower case because hash_file_sha256 writes lower case and the comparison is exact.
    // A built-in digest is not folded and has to be lower case already.
    if (!a.file_name.empty() && !core::is_blank(digest_override))
        a.expected_digest = core::ascii_lower(core::trim_unicode_whitespace(digest_override));
    // Without a digest nothing downloaded could be checked.
    const bool hex = a.expected_digest.size() == 64 &&
                     a.expected_digest.find_first_not_of("0123456789abcdef") == std::string::npos;
    // Tested before the digest, since an unsupported platform has no digest either and would
    // otherwise get the advice meant for a missing one.
    if (a.file_name.empty()) return fail("platform", "此平台暂不支持安装这份飞书 CLI。");
    if (!hex)
        return fail("no_digest", "这台电脑上的程序没有随附飞书 CLI 的校验值，不能自动安装；请自行安装 lark-cli 后在设置里填写它的位置。");
    return a;
}

// The architecture comes from compiler macros, so it is that of this build and is not asked of the
// machine at run time.
std::expected<CliAsset, std::string> select_build_cli_asset(std::string_view digest_override) {
#if defined(__x86_64__)
    return select_cli_asset("linux", "x86_64", digest_override);
#elif defined(__aarch64__)
    return select_cli_asset("linux", "aarch64", digest_override);
#else
    return select_cli_asset("linux", "unknown", digest_override);
#endif
}

// Paths that do not resolve or settings that do not load give an empty text, which
// select_cli_asset takes as no override.
std::string cli_archive_digest_from_settings() {
    auto paths = base::resolve_v5_paths();
    if (!paths) return {};
    auto v5 = settings::load_v5_settings(*paths, paths->variant);
    if (!v5) return {};
    return settings::endpoint_or(*v5, &settings::V5ServiceEndpoints::feishu_cli_archive_sha256, "");
}

// Redirect targets need their own entries beside the first hosts, because download_attempt checks
// each hop against this list.
CliDownloadConfig default_cli_download_config() {
    CliDownloadConfig c;
    for (const char* host : {"registry.npmmirror.com", "cdn.npmmirror.com", "github.com",
                             "release-assets.githubusercontent.com", "objects.githubusercontent.com"})
        c.allowed.emplace_back(host, 443);
    return c;
}

// Starts from the defaults and lays settings over them. Each load that fails returns what has been
// gathered so far, so unreadable settings leave a usable configuration instead of an error.
CliDownloadConfig cli_download_config_from_settings() {
    CliDownloadConfig c = default_cli_download_config();
    if (auto s = settings::load_settings()) c.proxy_url = s->network_proxy_url;
    auto paths = base::resolve_v5_paths();
    if (!paths) return c;
    auto v5 = settings::load_v5_settings(*paths, paths->variant);
    if (!v5) return c;
    // Takes a pointer to member so that both base addresses go through the same steps. An empty
    // setting leaves the default base alone.
    auto override_base = [&](settings::OptText settings::V5ServiceEndpoints::* field, std::string& base) {
        const std::string value = settings::endpoint_or(*v5, field, "");
        if (value.empty()) return;
        base = value;
        // The configured host is added to the list and the default hosts stay, so a redirect to
        // one of those still passes. A value that does not parse adds no host.
        if (auto url = core::parse_web_url(value); url && url->effective_port())
            c.allowed.emplace_back(core::ascii_lower(url->host), *url->effective_port());
    };
    override_base(&settings::V5ServiceEndpoints::feishu_cli_mirror_base_url, c.mirror_base);
    override_base(&settings::V5ServiceEndpoints::feishu_cli_release_base_url, c.release_base);
    c.ca_file = settings::endpoint_or(*v5, &settings::V5ServiceEndpoints::feishu_cli_download_ca_file, "");
    return c;
}

// Host and port must both equal one entry: a subdomain of a listed host, or the listed host on
// port 8443, is refused. Only the URL's host is lower-cased here, so entries have to be stored in
// lower case. A URL that carries a user name or password is refused whatever its host.
bool is_allowed_download_url(const core::WebUrl& url, const CliDownloadConfig& config) {
    if (url.scheme != "https" || !url.username.empty() || !url.password.empty()) return false;
    const auto port = url.effective_port();
    if (!port) return false;
    const std::string host = core::ascii_lower(url.host);
    for (const auto& [h, p] : config.allowed)
        if (host == h && *port == p) return true;
    return false;
}

// Hashes block by block, so memory use does not grow with the file. The limit is compared with the
// bytes really read, before each block is hashed; a file of exactly the limit passes and one byte
// more fails.
std::expected<std::string, std::string> hash_file_sha256(const fs::path& path, std::uint64_t limit) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fail("hash_open", "无法读取飞书 CLI 安装文件。");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<char> buf(kBlock);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("hash_read", "无法校验飞书 CLI 安装文件。");
        }
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        if (total > limit) return fail("hash_size", "飞书 CLI 安装文件超过大小限制。");
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
    }
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // High half first: the byte 0x3a gives hex[3] and hex[10], which is "3a". The 32 bytes
        // become 64 digits.
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// A mismatch deletes the archive, so a later step cannot pick it up, and a deletion that fails is
// reported under its own code. When hashing itself fails, the file is left where it is.
std::expected<void, std::string> verify_download_digest(const fs::path& archive, const std::string& expected) {
    auto digest = hash_file_sha256(archive, kCliArchiveLimit);
    if (!digest) return std::unexpected(digest.error());
    if (*digest == expected) return {};
    std::error_code ec;
    fs::remove(archive, ec);
    if (ec) return fail("checksum_cleanup", "无法丢弃校验失败的飞书 CLI 临时安装包。");
    return fail("checksum", "飞书 CLI 安装包校验不符，已丢弃，请重试。");
}

// Works on the text alone and does not touch the file system. Backslashes, colons, a leading slash
// and any ".." part are refused, even where the ".." would stay inside, as in "a/../b". The result
// is relative and may be empty.
std::expected<fs::path, std::string> safe_archive_path(std::string_view name) {
    auto refuse = [] { return fail("archive_path", "飞书 CLI 安装包包含不安全的文件路径。"); };
    if (name.empty() || name.find('\\') != std::string_view::npos || name.find(':') != std::string_view::npos)
        return refuse();
    if (name.front() == '/') return refuse();
    fs::path out;
    std::size_t i = 0;
    // Empty and "." parts are dropped, so "./a//b/" comes out as "a/b". At the last part j equals
    // the size, which moves i past it and ends the loop.
    while (i <= name.size()) {
        std::size_t j = name.find('/', i);
        if (j == std::string_view::npos) j = name.size();
        const std::string_view part = name.substr(i, j - i);
        if (part == "..") return refuse();
        if (!part.empty() && part != ".") out /= std::string(part);
        i = j + 1;
    }
    return out;
}

// ---- TAR.GZ ------------------------------------------------------------------------------

namespace {

// Owns the zlib stream and hides its short reads: read keeps going until n bytes are there or the
// stream ends, so callers can take a smaller count as the end of the data. gzclose also closes the
// descriptor given to gzdopen.
struct GzReader {
    gzFile g = nullptr;
    ~GzReader() {
        if (g != nullptr) gzclose(g);
    }
    // Bytes read (fewer at the end of the stream), or -1 on a read failure
    // (a broken stream or a CRC-32/length mismatch of the trailer).
    long long read(char* buf, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            // gzread reports its count as an int, so large requests go in pieces of at most 1 MiB.
            const int chunk = static_cast<int>(std::min<std::size_t>(n - got, 1u << 20));
            const int r = gzread(g, buf + got, static_cast<unsigned>(chunk));
            if (r < 0) return -1;
            if (r == 0) {
                // A zero count does not tell a finished stream from a broken one; the error kept
                // by zlib does.
                int err = Z_OK;
                gzerror(g, &err);
                if (err != Z_OK && err != Z_BUF_ERROR) return -1;
                // A truncated stream reads as an error once its end is missing.
                if (err == Z_BUF_ERROR) return -1;
                break;
            }
            got += static_cast<std::size_t>(r);
        }
        return static_cast<long long>(got);
    }
};

// A tar text field may fill its whole width without a closing zero byte, so the search stops at n.
std::expected<std::string, std::string> tar_text_field(const char* bytes, std::size_t n) {
    std::size_t len = 0;
    while (len < n && bytes[len] != 0) ++len;
    std::string text(bytes, len);
    if (!core::is_valid_utf8(text)) return fail("tar_text", "飞书 CLI TAR 安装包文件名无效。");
    return text;
}

// Reads an octal number with optional blanks around it; a blank field counts as 0. "0000644" gives
// 6, then 6*8+4 = 52, then 52*8+4 = 420. The binary form some tar writers use for large sizes
// begins with a byte that is not valid UTF-8 there, so tar_text_field refuses it.
std::expected<std::uint64_t, std::string> tar_octal_field(const char* bytes, std::size_t n) {
    auto text = tar_text_field(bytes, n);
    if (!text) return std::unexpected(text.error());
    std::string_view t = core::trim_unicode_whitespace(*text);
    if (t.empty()) return 0;
    auto bad = [] { return fail("tar_number", "飞书 CLI TAR 安装包字段无效。"); };
    // A lone "+" would be stripped to nothing below and pass as 0.
    if (t == "+" || t == "-") return bad();
    if (t.front() == '+') t.remove_prefix(1);
    std::uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '7') return bad();
        // The next shift moves out the top three bits, so they have to be clear or the value would
        // silently lose them.
        if (v > (UINT64_MAX >> 3)) return bad();
        v = (v << 3) | static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// The stream is read and thrown away instead of seeked over, so a cut or damaged archive shows up
// here too. A count of 0 returns without reading.
std::expected<void, std::string> skip_archive_bytes(GzReader& in, std::uint64_t count) {
    std::vector<char> buf(kBlock);
    while (count > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count, buf.size()));
        const long long r = in.read(buf.data(), want);
        if (r < 0) return fail("archive_read", "无法读取飞书 CLI 安装包内容。");
        if (static_cast<std::size_t>(r) < want) return fail("archive_truncated", "飞书 CLI 安装包不完整。");
        count -= want;
    }
    return {};
}

// Compares with the room left before adding, so the sum cannot wrap round. When the limit is
// passed, total has already grown, so callers have to stop on false and not try a smaller amount.
bool add_checked(std::uint64_t& total, std::uint64_t more) {
    if (more > UINT64_MAX - total) return false;
    total += more;
    return total <= kCliUnpackedLimit;
}

}  // namespace

// Walks the 512-byte headers until a zero block, checking checksum, format, path and size before
// the type decides what happens to the data. One top-level file named executable_name is written
// to staged and other files are read past. A failure can leave staged partly written;
// install_cli_archive clears it with its staging folder.
std::expected<void, std::string> unpack_tar_gz_executable(const fs::path& archive, const fs::path& staged,
                                                          const std::string& executable_name) {
    GzReader in;
    Fd raw(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!raw.valid()) return fail("tar_open", "无法读取飞书 CLI 安装包。");
    // The descriptor now belongs to zlib; releasing it keeps Fd from closing the same number a
    // second time.
    in.g = gzdopen(raw.release(), "rb");
    if (in.g == nullptr) return fail("tar_open", "无法读取飞书 CLI 安装包。");
    // zlib accepts a buffer size only before the first read.
    gzbuffer(in.g, kBlock);
    std::uint64_t total = 0;
    unsigned headers = 0;
    bool taken = false;
    std::array<char, 512> h{};
    for (;;) {
        if (in.read(h.data(), 512) != 512) return fail("tar_header", "飞书 CLI TAR 安装包不完整。");
        ++headers;
        bool zero = true;
        for (char c : h) zero = zero && c == 0;
        // The first zero block ends the entries. The second one is looked for after the loop.
        if (zero) break;
        std::uint64_t sum = 0;
        // The checksum field, bytes 148 to 155, counts as eight spaces, because the sum was made
        // before it was filled in. Bytes are added as unsigned, or those above 127 would subtract.
        for (std::size_t i = 0; i < 512; ++i)
            sum += (i >= 148 && i < 156) ? 32u : static_cast<unsigned char>(h[i]);
        auto stored = tar_octal_field(h.data() + 148, 8);
        if (!stored) return std::unexpected(stored.error());
        if (*stored != sum) return fail("tar_checksum", "飞书 CLI TAR 安装包头校验失败。");
        // Five letters are compared and not what follows them, since the POSIX and GNU forms
        // differ after that point.
        if (std::memcmp(h.data() + 257, "ustar", 5) != 0) return fail("tar_format", "飞书 CLI TAR 安装包格式不受支持。");
        auto name = tar_text_field(h.data(), 100);
        if (!name) return std::unexpected(name.error());
        auto prefix = tar_text_field(h.data() + 345, 155);
        if (!prefix) return std::unexpected(prefix.error());
        // Long names are split over two fields: prefix "a" and name "b" mean "a/b". They are
        // joined before the check, so a ".." in either one is found.
        auto path = safe_archive_path(prefix->empty() ? *name : *prefix + "/" + *name);
        if (!path) return std::unexpected(path.error());
        auto size = tar_octal_field(h.data() + 124, 12);
        if (!size) return std::unexpected(size.error());
        // Data fills whole blocks: 1000 bytes give 1511 / 512 = 2 blocks, or 1024 bytes, and 1024
        // stays 1024. Near the top of the range the addition wraps to a small number, which the
        // test for padded below size catches.
        const std::uint64_t padded = (*size + 511) / 512 * 512;
        if (padded < *size || !add_checked(total, 512) || !add_checked(total, padded))
            return fail("archive_size", "飞书 CLI 解包内容超过大小限制。");
        const char type = h[156];
        // Old archives mark a regular file with a zero byte instead of '0'.
        if (type == '0' || type == 0) {
            if (is_executable_path(*path, executable_name)) {
                // A second executable, an empty one or one that is too large is refused before the
                // output file is created.
                if (taken || *size == 0 || *size > kCliExecutableLimit)
                    return fail("archive_binary", "飞书 CLI 安装包中的可执行文件无效。");
                auto out = create_staged_executable(staged);
                if (!out) return std::unexpected(out.error());
                std::vector<char> buf(kBlock);
                std::uint64_t left = *size;
                while (left > 0) {
                    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
                    const long long r = in.read(buf.data(), want);
                    if (r < 0) return fail("archive_read", "无法读取飞书 CLI 安装包内容。");
                    if (static_cast<std::size_t>(r) < want) return fail("archive_truncated", "飞书 CLI 安装包不完整。");
                    if (!write_all(out->get(), buf.data(), want)) return fail("binary_sync", "无法保存飞书 CLI 可执行文件。");
                    left -= want;
                }
                // Flushed before install_cli_archive publishes the folder, so the final name does
                // not appear ahead of a write error that the disk reports late.
                if (::fsync(out->get()) != 0) return fail("binary_sync", "无法保存飞书 CLI 可执行文件。");
                taken = true;
            } else if (auto s = skip_archive_bytes(in, *size); !s) {
                return s;
            }
        } else if (type == '5') {
            if (*size != 0)
                return fail("archive_link", "飞书 CLI 安装包包含链接、特殊文件或不支持的扩展。");
        } else {
            // Refused and not skipped: besides links and devices this covers extension headers,
            // which can rename the entry that follows, so passing over one would mean checking the
            // wrong name.
            return fail("archive_link", "飞书 CLI 安装包包含链接、特殊文件或不支持的扩展。");
        }
        // The data has been consumed by now, and this moves over the padding to the next header:
        // 24 bytes for a file of 1000.
        if (auto s = skip_archive_bytes(in, padded - *size); !s) return s;
        // The zero block leaves the loop before this test, so 127 entries and their end mark pass
        // while a 128th entry fails.
        if (headers >= 128) return fail("archive_entries", "飞书 CLI 安装包文件过多。");
    }
    if (!taken) return fail("archive_missing", "飞书 CLI 安装包未包含所需可执行文件。");
    // The zero block broke out of the loop before it was counted, so its 512 bytes are added here.
    if (!add_checked(total, 512)) return fail("tar_trailing", "飞书 CLI TAR 安装包结尾无效或超过大小限制。");
    std::vector<char> buf(kBlock);
    std::uint64_t after = 0;
    for (;;) {
        // Whatever follows has to be zero bytes and still counts toward the unpacked limit.
        // Reading to the very end also makes zlib compare the gzip trailer, so damage in data that
        // was skipped is noticed. A short block means the stream is finished.
        const long long r = in.read(buf.data(), buf.size());
        if (r < 0) return fail("tar_tail", "飞书 CLI TAR 安装包不完整。");
        if (r == 0) break;
        for (long long i = 0; i < r; ++i)
            if (buf[static_cast<std::size_t>(i)] != 0)
                return fail("tar_trailing", "飞书 CLI TAR 安装包结尾无效或超过大小限制。");
        after += static_cast<std::uint64_t>(r);
        if (!add_checked(total, static_cast<std::uint64_t>(r)))
            return fail("tar_trailing", "飞书 CLI TAR 安装包结尾无效或超过大小限制。");
        if (static_cast<std::size_t>(r) < buf.size()) break;
    }
    // A tar ends with two zero blocks; the loop took the first, so at least 512 more bytes must
    // have come.
    if (after < 512) return fail("tar_end", "飞书 CLI TAR 安装包缺少完整结束标记。");
    return {};
}

// ---- ZIP ---------------------------------------------------------------------------------

std::expected<void, std::string> unpack_zip_executable(const fs::path& archive, const fs::path& staged,
                                                       const std::string& executable_name) {
    int err = 0;
    // Asked first so that an unreadable file is told apart from one that is not a valid ZIP.
    if (::access(archive.c_str(), R_OK) != 0) return fail("zip_open", "无法读取飞书 CLI 安装包。");
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
    if (za == nullptr) {
        if (err == ZIP_ER_OPEN || err == ZIP_ER_READ) return fail("zip_open", "无法读取飞书 CLI 安装包。");
        return fail("zip_format", "飞书 CLI ZIP 安装包无效。");
    }
    // zip_discard closes the archive without writing anything back, on every return below.
    std::unique_ptr<zip_t, decltype(&zip_discard)> hold(za, zip_discard);
    const zip_int64_t count = zip_get_num_entries(za, 0);
    if (count > 128) return fail("archive_entries", "飞书 CLI 安装包文件过多。");
    if (count <= 0) return fail("archive_missing", "飞书 CLI 安装包未包含所需可执行文件。");
    std::uint64_t total = 0;
    bool taken = false;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        // The size has to be known, because it feeds the limits and the copy loop counts down from
        // it.
        if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
            return fail("zip_entry", "无法读取飞书 CLI ZIP 文件项。");
        // UTF-8, or code page 437 for names not marked as UTF-8.
        const char* raw_name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        if (raw_name == nullptr) return fail("zip_name", "飞书 CLI ZIP 文件名无效。");
        const std::string name = raw_name;
        auto path = safe_archive_path(name);
        if (!path) return std::unexpected(path.error());
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        bool is_dir_mode = false;
        if (zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes) == 0 &&
            opsys == ZIP_OPSYS_UNIX) {
            // The upper 16 bits hold the Unix mode and 0xF000 keeps its type: 0x81ED gives 0x8000,
            // a regular file, 0x4000 is a folder and 0 means no type was stored. A symbolic link
            // gives 0xA000 and is refused.
            const std::uint32_t type = (attributes >> 16) & 0xF000;
            if (type != 0 && type != 0x8000 && type != 0x4000)
                return fail("archive_link", "飞书 CLI 安装包包含链接或特殊文件。");
            is_dir_mode = type == 0x4000;
        }
        // Declared sizes of all entries count, including those that are not unpacked.
        if (!add_checked(total, st.size)) return fail("archive_size", "飞书 CLI 解包内容超过大小限制。");
        if (!is_executable_path(*path, executable_name)) continue;
        // The raw name is looked at for the slash because safe_archive_path drops it: "tool/"
        // would otherwise pass as the file "tool".
        if (taken || is_dir_mode || name.ends_with('/') || st.size == 0 || st.size > kCliExecutableLimit)
            return fail("archive_binary", "飞书 CLI 安装包中的可执行文件无效。");
        auto out = create_staged_executable(staged);
        if (!out) return std::unexpected(out.error());
        zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        if (zf == nullptr) return fail("archive_read", "无法读取飞书 CLI 安装包内容。");
        // Declared after hold and so destroyed before it, which closes the entry while its archive
        // is still open.
        std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zf, zip_fclose);
        std::vector<char> buf(kBlock);
        std::uint64_t left = st.size;
        while (left > 0) {
            const zip_uint64_t want = std::min<zip_uint64_t>(left, buf.size());
            const zip_int64_t r = zip_fread(zf, buf.data(), want);
            if (r < 0) return fail("archive_read", "无法读取飞书 CLI 安装包内容。");
            // The data ended while bytes were still owed, so the entry is shorter than its
            // declared size.
            if (r == 0) return fail("archive_truncated", "飞书 CLI 安装包不完整。");
            if (!write_all(out->get(), buf.data(), static_cast<std::size_t>(r)))
                return fail("binary_sync", "无法保存飞书 CLI 可执行文件。");
            left -= static_cast<std::uint64_t>(r);
        }
        // The entry's CRC-32 is checked when its end is read.
        char extra = 0;
        // With the declared size already copied, this one-byte read has to return 0; a byte here
        // means the entry is longer than it said.
        const zip_int64_t more = zip_fread(zf, &extra, 1);
        if (more < 0) return fail("zip_crc", "飞书 CLI ZIP 文件校验失败。");
        if (more > 0) return fail("zip_size", "飞书 CLI ZIP 文件长度无效。");
        if (::fsync(out->get()) != 0) return fail("binary_sync", "无法保存飞书 CLI 可执行文件。");
        taken = true;
    }
    if (!taken) return fail("archive_missing", "飞书 CLI 安装包未包含所需可执行文件。");
    return {};
}

// ---- installing --------------------------------------------------------------------------

namespace {

// Makes one missing level, or accepts an existing folder, and tightens its access either way. stat
// follows links, so a link to a real folder gets past the first step; lstat then sees the link
// itself and it is refused. A link to nothing makes mkdir fail.
std::expected<void, std::string> ensure_protected_install_dir(const fs::path& folder) {
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) {
        if (::mkdir(folder.c_str(), 0700) != 0) return fail("install_directory", "无法建立飞书 CLI 安装目录。");
    }
    if (::lstat(folder.c_str(), &st) != 0) return fail("install_metadata", "无法核对飞书 CLI 安装目录。");
    if (S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
        if (!base::harden_owner_only_acl(folder)) return fail("install_permissions", "无法保护飞书 CLI 安装目录。");
        return {};
    }
    return fail("install_link", "飞书 CLI 安装目录不能包含链接或其他文件。");
}

}  // namespace

// Unpacks into a staging folder beside the final one and publishes it with a single rename, so the
// version folder does not show up half filled. An installed version is compared and left as it is,
// never overwritten.
std::expected<void, std::string> install_cli_archive(const fs::path& archive, const fs::path& data_root,
                                                     const CliAsset& asset) {
    if (!has_no_link_in_chain(data_root)) return fail("install_root", "飞书 CLI 数据目录不可用或包含链接。");
    if (auto ok = ensure_protected_install_dir(data_root / "tools"); !ok) return ok;
    const fs::path root = managed_cli_root(data_root);
    if (auto ok = ensure_protected_install_dir(root); !ok) return ok;
    // Staging lies inside root, which keeps the later rename within one folder. mkdtemp writes the
    // chosen name into this string, so it cannot be const.
    std::string tmpl = (root / ".install-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return fail("install_stage", "无法创建飞书 CLI 安装暂存目录。");
    const fs::path staging = tmpl;
    bool published = false;
    // Holds references, so it reads published at the moment of leaving. Each early return removes
    // the staging folder, also the one that finds the same version installed; after the rename
    // there is nothing left under that name to remove.
    struct Cleanup {
        const fs::path& dir;
        bool& keep;
        ~Cleanup() {
            if (keep) return;
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{staging, published};
    if (!base::harden_owner_only_acl(staging)) return fail("stage_permissions", "无法保护飞书 CLI 安装暂存目录。");
    const fs::path staged = staging / asset.executable_name;
    // The archive's name picks the unpacker, not its content. select_cli_asset gives tar.gz names,
    // so the ZIP branch serves assets built by other callers.
    auto unpacked = asset.file_name.ends_with(".zip") ? unpack_zip_executable(archive, staged, asset.executable_name)
                                                      : unpack_tar_gz_executable(archive, staged, asset.executable_name);
    if (!unpacked) return unpacked;
    const fs::path version = root / std::string(kPinnedCliVersion);
    struct stat st{};
    // Installing the same version again succeeds without a change if the existing file has the
    // same digest and can be executed. A link in the way, different content or a missing execute
    // right is an error, and the existing file is kept.
    if (::lstat(version.c_str(), &st) == 0) {
        const fs::path existing = version / asset.executable_name;
        if (!S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) || !has_no_link_in_chain(existing))
            return fail("existing_install", "已有飞书 CLI 安装位置不安全，请先检查。");
        auto a = hash_file_sha256(existing, kCliExecutableLimit);
        if (!a) return std::unexpected(a.error());
        auto b = hash_file_sha256(staged, kCliExecutableLimit);
        if (!b) return std::unexpected(b.error());
        if (*a != *b) return fail("existing_mismatch", "已有飞书 CLI 文件与官方安装包不同，未覆盖原文件。");
        if (!is_exe_file(existing)) return fail("existing_permissions", "已有飞书 CLI 缺少执行权限，未覆盖原文件。");
        return {};
    }
    // errno is still that of the failed lstat, so no call may be put in between. ENOENT means the
    // place is free; another error leaves it unknown whether something is there.
    if (errno != ENOENT) return fail("existing_metadata", "无法核对已有飞书 CLI 安装位置。");
    // Moves the folder with the executable already inside. If another process has filled the
    // version folder since the lstat, the rename fails instead of replacing it.
    if (::rename(staging.c_str(), version.c_str()) != 0) return fail("install_publish", "无法完成飞书 CLI 原子安装。");
    published = true;
    return {};
}

namespace {

// Allocated once and never freed, so an install still running while the process exits does not
// meet a destroyed mutex.
std::mutex& install_lock() {
    static auto* m = new std::mutex;
    return *m;
}

// Failed lets the caller go on to the next source. CleanupFailed stops it, because the leftover
// file would make the next exclusive create fail.
enum class AttemptEnd { Ok, Failed, CleanupFailed };

// One download attempt from one source into <folder>/download.
AttemptEnd download_attempt(const std::string& address, const fs::path& target, const core::HttpClient& client,
                            const CliDownloadConfig& config) {
    // Removes the partial file, so that the next source can create the same name. The text made by
    // cli_install_error is dropped here; the caller learns just which kind of end it was.
    auto attempt_failed = [&](std::string_view code, std::string_view message) {
        cli_install_error(code, message);
        std::error_code ec;
        fs::remove(target, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) {
            cli_install_error("download_cleanup", "无法清理失败的飞书 CLI 临时安装包。");
            return AttemptEnd::CleanupFailed;
        }
        return AttemptEnd::Failed;
    };
    auto url = core::parse_web_url(address);
    if (!url) return attempt_failed("download_url", "飞书 CLI 下载地址无效。");
    if (!is_allowed_download_url(*url, config)) return attempt_failed("download_host", "飞书 CLI 下载地址未获允许。");

    std::string current = url->text();
    // Counts the requests of this attempt, the first one included, for the redirect limit below.
    std::vector<std::string> requested;
    for (;;) {
        requested.push_back(current);
        // State for one hop, shared with the callbacks by reference. A callback that stops the
        // transfer sets code before it cancels, which is how its own reason is told from a network
        // failure afterwards.
        const char* code = nullptr;
        core::CancelToken cancel;
        Fd file;
        std::uint64_t received = 0;
        core::HttpRequest req = core::HttpRequest::get(current);
        req.keep_body = false;
        req.timeout = config.request_timeout;
        req.on_response_head = [&](int status, const core::HttpHeaders& headers) {
            // A redirect or error answer must not create the target, or the exclusive create on
            // the next hop would fail.
            if (status < 200 || status >= 300) return;
            for (const auto& [name, value] : headers) {
                if (name != "content-length") continue;
                errno = 0;
                char* end = nullptr;
                const unsigned long long declared = std::strtoull(value.c_str(), &end, 10);
                // An early stop for an honest oversized answer. A length that is missing or
                // unreadable is let through, since on_body_chunk counts the real bytes.
                if (errno == 0 && end != value.c_str() && declared > kCliArchiveLimit) {
                    code = "download_size";
                    cancel.cancel();
                    return;
                }
            }
            file = Fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            if (!file.valid()) {
                code = "download_file";
                cancel.cancel();
            }
        };
        req.on_body_chunk = [&](std::string_view chunk, const core::HttpHeaders&) {
            // Chunks may still arrive after the cancel; they are dropped so that the first reason
            // stands.
            if (code != nullptr) return;
            // The room left is worked out first, so a huge chunk cannot wrap the sum. With a limit
            // of 100 and 90 received, 10 more are taken and 11 are refused.
            if (chunk.size() > kCliArchiveLimit - std::min(received, kCliArchiveLimit) ||
                received + chunk.size() > kCliArchiveLimit) {
                code = "download_size";
                cancel.cancel();
                return;
            }
            received += chunk.size();
            if (!write_all(file.get(), chunk.data(), chunk.size())) {
                code = "download_write";
                cancel.cancel();
            }
        };
        auto response = client.send(req, cancel);
        static const std::map<std::string_view, std::string_view> kMessages = {
            {"download_size", "飞书 CLI 安装包超过大小限制。"},
            {"download_file", "无法创建飞书 CLI 临时安装包。"},
            {"download_write", "无法保存飞书 CLI 临时安装包。"},
        };
        // Comes before the response test, since a cancelled transfer can also come back as a
        // failed one. at() throws for an unknown key, so each code set in the callbacks needs an
        // entry in kMessages.
        if (code != nullptr) return attempt_failed(code, kMessages.at(code));
        if (!response) {
            // A transfer that broke off after the body had begun.
            if (file.valid()) return attempt_failed("download_body", "飞书 CLI 下载中断。");
            return attempt_failed("download_transport", "飞书 CLI 下载连接失败。");
        }
        const int status = response->status;
        if (status >= 300 && status < 400) {
            const auto location = response->header("location");
            // Location may be relative, so it is resolved against the address just requested. The
            // size of requested is 1 at the first redirect and 3 at the third; at a fourth it is 4
            // and the attempt fails.
            auto next = location ? core::resolve_url_reference(current, *location) : std::nullopt;
            auto next_url = next ? core::parse_web_url(*next) : std::nullopt;
            // At most three redirects, each to an allowed HTTPS origin.
            if (!next_url || requested.size() > 3 || !is_allowed_download_url(*next_url, config))
                return attempt_failed("download_transport", "飞书 CLI 下载连接失败。");
            current = next_url->text();
            continue;
        }
        if (status < 200 || status >= 300) return attempt_failed("download_http", "飞书 CLI 下载服务暂不可用。");
        if (!file.valid()) {
            // An empty 2xx answer still makes the (empty) file.
            file = Fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            if (!file.valid()) return attempt_failed("download_file", "无法创建飞书 CLI 临时安装包。");
        }
        // Flushed so that a late write error fails this attempt, while another source can still be
        // tried, and not the digest check.
        if (::fsync(file.get()) != 0) return attempt_failed("download_sync", "无法保存飞书 CLI 临时安装包。");
        return AttemptEnd::Ok;
    }
}

}  // namespace

// Runs download, check and install in that order and reports progress between them. The result
// names the pinned version, also when that version was already in place.
std::expected<core::Json, std::string> install_pinned_cli(const fs::path& data_root,
                                                          const std::expected<CliAsset, std::string>& selected,
                                                          const CliDownloadConfig& config,
                                                          const CliInstallProgress& progress) {
    std::unique_lock lock(install_lock(), std::try_to_lock);
    // A second caller is told at once that an install is running and does not queue behind it.
    if (!lock.owns_lock()) return fail("install_busy", "飞书 CLI 正在安装，请稍候。");
    if (!selected) return std::unexpected(selected.error());
    const CliAsset& asset = *selected;
    auto folder = create_protected_read_dir();
    if (!folder) return fail("download_temp", "无法创建飞书 CLI 私有下载目录。");
    core::HttpClientBuilder builder = core::http_client_builder_with_proxy(config.proxy_url);
    // The client follows no redirects itself, so that download_attempt sees each one and can check
    // its host first.
    builder.timeout(config.request_timeout).redirect(core::RedirectPolicy::none());
    // The size is bounded by the download itself, piece by piece.
    builder.max_response_bytes(std::uint64_t{1} << 40);
    if (!config.ca_file.empty()) builder.ca_file(config.ca_file);
    auto client = builder.build();
    if (!client) return fail("http_client", "无法准备飞书 CLI 下载连接。");
    auto report = [&](const char* step, unsigned done) {
        if (progress) progress(step, done, 3);
    };
    report("下载", 0);
    const std::string tail = "/v" + std::string(kPinnedCliVersion) + "/" + asset.file_name;
    // The order is the order of trying: the release host is asked only after the mirror has
    // failed.
    const std::string sources[] = {config.mirror_base + "/-/binary/lark-cli" + tail,
                                   config.release_base + "/larksuite/cli/releases/download" + tail};
    const fs::path download = folder->path() / "download";
    bool downloaded = false;
    for (const auto& source : sources) {
        const AttemptEnd end = download_attempt(source, download, *client, config);
        // Built directly and not through fail, because download_attempt has already passed this
        // code and message to cli_install_error.
        if (end == AttemptEnd::CleanupFailed) return std::unexpected(std::string("无法清理失败的飞书 CLI 临时安装包。"));
        if (end == AttemptEnd::Ok) {
            downloaded = true;
            break;
        }
    }
    if (!downloaded) return fail("download_exhausted", "飞书 CLI 下载失败，请检查网络或代理后重试。");
    report("校验", 1);
    // Has to stay ahead of the install step, which unpacks whatever archive it is given.
    if (auto ok = verify_download_digest(download, asset.expected_digest); !ok) return std::unexpected(ok.error());
    report("安装", 2);
    if (auto ok = install_cli_archive(download, data_root, asset); !ok) return std::unexpected(ok.error());
    report("安装", 3);
    return core::Json{{"version", std::string(kPinnedCliVersion)}};
}

// Sends one progress event to listeners. Without a hub the event is dropped and a diagnostic line
// is written, so the caller's work goes on. operationId is left out when there is none, not sent
// as null.
void emit_bankruptcy_progress(commands::EventHub* hub, std::string_view kind,
                              const std::optional<std::string>& operation_id, std::string_view step, unsigned done,
                              unsigned total) {
    if (hub == nullptr) {
        base::append_diagnostic_log_line("[bankruptcy] progress_emit_failed");
        return;
    }
    core::Json payload = core::Json::object();
    payload["kind"] = std::string(kind);
    if (operation_id) payload["operationId"] = *operation_id;
    payload["step"] = std::string(step);
    payload["done"] = done;
    payload["total"] = total;
    hub->emit("bankruptcy-progress", std::move(payload));
}

}  // namespace qm::feishu_base
