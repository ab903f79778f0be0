/*
 * Decides whether a folder and a file path may be written to, builds the names of stored
 * documents, and recognises a document that is already there. A caller first turns its folder into
 * canonical form with check_download_root, because the later checks compare parents with that
 * form. The stem comes from the document's name and reference, and the body's digest completes the
 * file name. find_replayable_download searches by stem and hands its one candidate to
 * verify_existing_download, which reads the file back and compares it with the digest in its name.
 */
#include "enforcement/court_sms/folder_rules.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"

namespace qm::court_sms {
namespace fs = std::filesystem;
namespace {

using Reason = CourtDeliveryReason;

// Accepts upper and lower case letters, but digests are later compared as exact text. The cast is
// needed because a negative char is undefined behaviour for isxdigit.
bool is_hex64(std::string_view t) {
    if (t.size() != 64) return false;
    for (char c : t)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Compares text only and resolves no links. "/a/./b" equals "/a/b", but "/a/b/" does not, so
// folders should be passed without a trailing slash, as fs::canonical returns them.
bool same_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

}  // namespace

std::expected<fs::path, Reason> check_download_root(const fs::path& path) {
    if (!path.is_absolute()) return std::unexpected(Reason::unsafe_destination);
    struct stat st{};
    // lstat reports a link as a link, so a link to a directory fails S_ISDIR here. Links higher up
    // in the path are accepted and resolved by canonical below.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(Reason::unsafe_destination);
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return std::unexpected(Reason::unsafe_destination);
    return canonical;
}

// Expects folder in the canonical form from check_download_root; otherwise the comparison with the
// resolved parent fails for a valid path.
std::expected<void, Reason> check_download_destination(const fs::path& folder, const fs::path& path) {
    if (!path.has_parent_path() || !same_path(path.parent_path(), folder)) return std::unexpected(Reason::unsafe_destination);
    struct stat st{};
    // A name that lstat cannot find is free, which is the normal case for a new document.
    if (::lstat(path.c_str(), &st) != 0) return {};
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return std::unexpected(Reason::unsafe_destination);
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec || !same_path(canonical.parent_path(), folder)) return std::unexpected(Reason::unsafe_destination);
    return {};
}

// Windows reserves these device names with any extension, so only the part before the first dot
// counts: "con.txt" is reserved, "CONSOLE" is not. COM and LPT need one digit from 1 to 9, so
// "COM0" passes.
bool is_reserved_file_name(std::string_view name) {
    std::string base(name.substr(0, name.find('.')));
    for (auto& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
    return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' && base[3] <= '9';
}

std::expected<std::string, Reason> court_document_file_stem(std::string_view name, std::string_view format,
                                                            std::string_view document_ref) {
    std::string fmt(core::trim_unicode_whitespace(format));
    for (auto& c : fmt) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (fmt != "pdf") return std::unexpected(Reason::unsafe_file_name);
    // Only leading whitespace is removed. A trailing blank is refused below instead of being
    // dropped.
    std::string_view n = core::trim_start_unicode_whitespace(name);
    // Only ".pdf" and ".PDF" are cut; "x.Pdf" keeps its ending as part of the name. A bare ".pdf"
    // becomes empty and is refused next.
    if (n.size() >= 4 && (n.ends_with(".pdf") || n.ends_with(".PDF"))) n.remove_suffix(4);
    // The limits are 80 bytes and 60 characters. 27 Chinese characters take 81 bytes and fail the
    // first, 61 ASCII letters fail the second. The empty test has to come before back(), and the
    // UTF-8 test before the decoding loop.
    if (n.empty() || n == "." || n == ".." || n.back() == '.' || n.back() == ' ' || n.size() > 80 ||
        core::count_scalars(n) > 60 || !core::is_valid_utf8(n))
        return std::unexpected(Reason::unsafe_file_name);
    for (std::size_t pos = 0; pos < n.size();) {
        const core::Utf8Step step = core::decode_utf8_at(n, pos);
        pos += step.length;
        const char32_t c = step.scalar;
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return std::unexpected(Reason::unsafe_file_name);
        // The range test must come first because the cast keeps only the low byte: U+4E2F would
        // turn into 0x2F, a slash, and be refused wrongly.
        if (c < 0x80 && std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos)
            return std::unexpected(Reason::unsafe_file_name);
    }
    if (is_reserved_file_name(n)) return std::unexpected(Reason::unsafe_file_name);
    if (!is_hex64(document_ref)) return std::unexpected(Reason::unsafe_file_name);
    return std::string(n) + "-" + std::string(document_ref);
}

std::expected<std::string, Reason> court_document_file_name(std::string_view stem, std::string_view digest) {
    if (!is_hex64(digest)) return std::unexpected(Reason::unsafe_file_name);
    std::string name = std::string(stem) + "-" + std::string(digest) + ".pdf";
    // 255 bytes is the usual limit for one file name. The longest stem built above is 80 + 1 + 64
    // = 145 bytes, which gives 145 + 1 + 64 + 4 = 214, so only other stems can reach it.
    if (name.size() > 255) return std::unexpected(Reason::unsafe_file_name);
    return name;
}

// Three outcomes besides errors in reading: no match gives an empty optional, exactly one
// well-formed match is verified, and several matches or a malformed one are a conflict, since it
// is unclear which file is the document.
std::expected<std::optional<ExistingDownload>, Reason> find_replayable_download(const fs::path& folder,
                                                                                std::string_view stem,
                                                                                std::uint64_t cap) {
    const std::string prefix = std::string(stem) + "-";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return std::unexpected(Reason::unsafe_destination);
    std::optional<std::string> candidate;
    bool conflict = false;
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // has to start at 0.
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (!core::is_valid_utf8(name) || !name.starts_with(prefix)) continue;
        std::string_view rest = name.substr(prefix.size());
        if (rest.size() < 4 || !rest.ends_with(".pdf")) continue;
        rest.remove_suffix(4);
        // "<stem>-abc.pdf" is a conflict because "abc" is no digest, and so is a second file of
        // the same stem. The scan goes on so that a read failure is still noticed and takes
        // precedence.
        if (!is_hex64(rest) || candidate) conflict = true;
        candidate = std::string(name);
    }
    // Saved before closedir, which may change errno.
    const bool read_failed = errno != 0;
    ::closedir(dir);
    if (read_failed) return std::unexpected(Reason::unsafe_destination);
    if (conflict) return std::unexpected(Reason::destination_conflict);
    if (!candidate) return std::optional<ExistingDownload>();
    const std::string digest = candidate->substr(prefix.size(), 64);
    auto verified = verify_existing_download(folder, folder / *candidate, *candidate, digest, cap);
    if (!verified) return std::unexpected(verified.error());
    return std::optional<ExistingDownload>(std::move(*verified));
}

std::expected<ExistingDownload, Reason> verify_existing_download(const fs::path& folder, const fs::path& path,
                                                                 std::string_view name, std::string_view expected_digest,
                                                                 std::uint64_t cap) {
    if (auto ok = check_download_destination(folder, path); !ok) return std::unexpected(ok.error());
    struct stat st{};
    // The destination check accepts a name that does not exist yet; here a missing file is an
    // error.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))
        return std::unexpected(Reason::unsafe_destination);
    if (static_cast<std::uint64_t>(st.st_size) > cap) return std::unexpected(Reason::destination_conflict);
    // O_NOFOLLOW makes the open fail if a link has taken the file's place since the lstat.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(Reason::io_failure);
    core::Sha256Hasher hasher;
    std::string head;
    std::uint64_t total = 0;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::unexpected(Reason::io_failure);
        }
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        // Checked again while reading because the file may have grown after lstat. A file of
        // exactly cap bytes is accepted.
        if (total > cap) {
            ::close(fd);
            return std::unexpected(Reason::destination_conflict);
        }
        // A read may return fewer bytes than asked: after a first read of 3 bytes the next one
        // supplies the missing 2.
        if (head.size() < 5) head.append(buffer, std::min<std::size_t>(5 - head.size(), static_cast<std::size_t>(n)));
        hasher.update(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const std::string digest = hasher.finish_hex();
    if (head != "%PDF-" || digest != expected_digest) return std::unexpected(Reason::destination_conflict);
    return ExistingDownload{std::string(name), total, digest};
}

}  // namespace qm::court_sms
