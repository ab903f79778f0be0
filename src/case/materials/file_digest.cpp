/*
 * Opens files with a check that they are regular, hashes them with SHA-256 and writes timestamps
 * as text. Opening goes through open_regular_file_telling_kind, on which the prefix reader and the
 * file hash build. FileDigest keeps no state in the object: its constructor, update and finish_hex
 * work on a context owned by the calling thread. They must therefore run in that order on one
 * thread, and starting a second digest there before the first is finished discards the first.
 */
#include "case/materials/file_digest.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/core/error.h"
#include "foundation/core/time.h"
#include "foundation/platform/files.h"

namespace qm::materials::detail {
namespace {

// Failures here mean the crypto library is broken or memory ran out.
[[noreturn]] void digest_failed() { std::abort(); }

// The static initializer runs once even when several threads arrive together. The algorithm is
// never freed, so the pointer stays valid for the life of the process.
const EVP_MD* sha256_md() {
    static const EVP_MD* md = [] {
        EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (!fetched) digest_failed();
        return fetched;
    }();
    return md;
}

// The holder keeps ownership and frees the context when its thread ends; callers must not free it
// or hand it to another thread.
EVP_MD_CTX* thread_ctx() {
    thread_local struct Holder {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ~Holder() { EVP_MD_CTX_free(ctx); }
    } holder;
    if (!holder.ctx) digest_failed();
    return holder.ctx;
}

}  // namespace

}  // namespace qm::materials::detail

namespace qm::materials {

// The flag set to true in the last error tells a caller that the path opened but is not a regular
// file, as opposed to a failure of the system call.
std::expected<platform::UniqueFd, RegularFileOpenError> open_regular_file_telling_kind(const std::filesystem::path& path,
                                                                                       bool follow_links) {
    // O_NONBLOCK keeps a FIFO without a writer from blocking the open, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. O_NOFOLLOW refuses a link as the last path
    // component only.
    platform::UniqueFd fd(
        ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW)));
    if (!fd.valid()) return std::unexpected(RegularFileOpenError{core::IoError::last_os_error()});
    struct stat st {};
    // Asks the descriptor, not the path, so the type belongs to the file that will be read even if
    // the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(RegularFileOpenError{core::IoError::last_os_error()});
    if (!S_ISREG(st.st_mode))
        return std::unexpected(
            RegularFileOpenError{core::IoError::custom(core::IoErrorKind::InvalidInput, kNotRegularFileText), true});
    return fd;
}

core::IoResult<platform::UniqueFd> open_regular_file(const std::filesystem::path& path, bool follow_links) {
    auto fd = open_regular_file_telling_kind(path, follow_links);
    if (!fd) return std::unexpected(std::move(fd.error().io));
    return std::move(*fd);
}

// A file shorter than max_bytes is returned whole. With max_bytes 0 the result is empty, but the
// file must still open.
core::IoResult<std::string> read_regular_file_prefix(const std::filesystem::path& path, std::size_t max_bytes,
                                                     bool follow_links) {
    auto fd = open_regular_file(path, follow_links);
    if (!fd) return std::unexpected(std::move(fd).error());
    std::string out;
    char buf[64 * 1024];
    while (out.size() < max_bytes) {
        // Never asks for more than is left: for a limit of 100000 the first read may take 65536
        // bytes, the next at most 34464.
        const ssize_t n = ::read(fd->get(), buf, std::min(sizeof buf, max_bytes - out.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(core::IoError::last_os_error());
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace qm::materials

namespace qm::materials::detail {

std::expected<std::string, std::string> sha256_regular_file_hex(const std::filesystem::path& path) {
    auto fd = open_regular_file(path, true);
    if (!fd) return std::unexpected(fd.error().text());
    // An early return on a read error leaves this thread's digest unfinished, which is harmless
    // because the next FileDigest starts over.
    FileDigest digest;
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd->get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(core::IoError::last_os_error().text());
        }
        if (n == 0) break;
        digest.update(buf, static_cast<size_t>(n));
    }
    return digest.finish_hex();
}

// RFC 3339 UTC text with "+00:00" and the fewest of 0, 3, 6 or 9 fraction
// digits that are exact (as core's formatter writes it), without going
// through a formatting library for every file of a walk.
std::string rfc3339_utc(const struct timespec& ts) {
    int64_t secs = ts.tv_sec;
    long nanos = ts.tv_nsec;
    int64_t days = secs / 86400;
    int64_t rem = secs % 86400;
    // Division rounds toward zero, so times before 1970 need a step back: -1 second becomes day -1
    // and second 86399, that is 1969-12-31T23:59:59.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01 (H. Hinnant's algorithm).
    const int64_t z = days + 719468;
    // Years here start on 1 March, in blocks of 400 years or 146097 days. Day 0 gives z 719468,
    // era 4, doe 135080, yoe 369 and doy 306, hence mp 10, day 1, month 1.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next civil year: 1969
    // becomes 1970 for day 0.
    if (m <= 2) ++y;
    // The fixed layout below has room for four year digits and no sign.
    if (y < 0 || y > 9999) return core::format_rfc3339(core::SystemTime{} + std::chrono::seconds{secs} +
                                                       std::chrono::nanoseconds{nanos});
    char buf[48];
    // Fills from the right and pads with zeros: 7 with width 2 becomes 07.
    auto put = [&](int pos, int64_t v, int width) {
        for (int i = width - 1; i >= 0; --i) {
            buf[pos + i] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
    };
    put(0, y, 4);
    buf[4] = '-';
    put(5, m, 2);
    buf[7] = '-';
    put(8, d, 2);
    buf[10] = 'T';
    put(11, rem / 3600, 2);
    buf[13] = ':';
    put(14, rem / 60 % 60, 2);
    buf[16] = ':';
    put(17, rem % 60, 2);
    int len = 19;
    if (nanos != 0) {
        // 120000000 ns gives .120, 5000 ns gives .000005, and 1500 ns needs all nine digits.
        int digits = nanos % 1000000 == 0 ? 3 : nanos % 1000 == 0 ? 6 : 9;
        buf[len++] = '.';
        int64_t frac = digits == 3 ? nanos / 1000000 : digits == 6 ? nanos / 1000 : nanos;
        put(len, frac, digits);
        len += digits;
    }
    // The longest text is 19 + 1 + 9 + 6 = 35 characters, within the 48 of the buffer.
    std::memcpy(buf + len, "+00:00", 6);
    len += 6;
    return std::string(buf, static_cast<size_t>(len));
}

std::string now_rfc3339_utc() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return rfc3339_utc(ts);
}

FileDigest::FileDigest() {
    if (EVP_DigestInit_ex(thread_ctx(), sha256_md(), nullptr) != 1) digest_failed();
}

void FileDigest::update(const void* data, size_t size) {
    // Empty input is skipped, so a null pointer with size 0 never reaches the library.
    if (size > 0 && EVP_DigestUpdate(thread_ctx(), data, size) != 1) digest_failed();
}

// Ends the digest; hashing more data takes a new FileDigest.
std::string FileDigest::finish_hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(thread_ctx(), out, &len) != 1 || len != 32) digest_failed();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex(64, '0');
    for (unsigned i = 0; i < 32; ++i) {
        // High half first: the byte 0xa3 becomes "a3".
        hex[2 * i] = kHex[out[i] >> 4];
        hex[2 * i + 1] = kHex[out[i] & 15];
    }
    return hex;
}

}  // namespace qm::materials::detail
