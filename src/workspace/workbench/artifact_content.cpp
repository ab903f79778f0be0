/*
 * Stores an artifact body as a file and hands it back only once its length and digest match.
 * Writing yields a locator, a digest and a length, and reading takes the same three values as
 * arguments. The validator and the reader share one splitter, but the reader applies its own rules
 * to the pieces. It then steps from one open directory descriptor to the next, so a checked folder
 * cannot be exchanged midway. The report reader adds text checks to the verified bytes.
 */
#include "workspace/workbench/artifact_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "foundation/base/managed_paths.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"

namespace qm::workbench {

namespace {

using Error = WorkbenchRepositoryError;

// Cuts at both separators and keeps empty pieces, so "a//b" gives "a", "" and "b" and the callers
// decide what an empty piece means. The views point into the caller's characters and must not
// outlive them.
std::vector<std::string_view> split_locator(std::string_view locator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    // Runs one step past the last character so that the piece after the final separator is pushed
    // too.
    for (size_t i = 0; i <= locator.size(); ++i) {
        if (i == locator.size() || locator[i] == '/' || locator[i] == '\\') {
            pieces.push_back(locator.substr(start, i - start));
            start = i + 1;
        }
    }
    return pieces;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // Closes the descriptor held so far, then takes the other one and leaves it at -1 so that its
    // destructor closes nothing. The read loop relies on this to release each parent folder as it
    // steps down.
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

constexpr const char* kRootInvalid = "受管产物根或长度无效";
constexpr const char* kRootUnreadable = "受管产物根不可读";
constexpr const char* kRootUnsafe = "受管产物根不安全";
constexpr const char* kLocatorInvalid = "受管产物 locator 无效";
constexpr const char* kUnreadable = "受管产物版本不可读";
constexpr const char* kUnsafe = "受管产物路径不安全";
constexpr const char* kMismatch = "受管产物版本摘要不匹配";

std::unexpected<std::string> refuse(const char* text) { return std::unexpected(std::string(text)); }

// The components the read walks: plain names only.
std::expected<std::vector<std::string>, std::string> read_components(std::string_view locator) {
    if (locator.empty() || locator.front() == '/' || locator.front() == '\\') return refuse(kLocatorInvalid);
    std::vector<std::string> names;
    bool first = true;
    for (std::string_view piece : split_locator(locator)) {
        // A leading "." is refused although later ones are skipped: "./a/b.md" fails here, while
        // "a//./b.md" becomes "a" and "b.md".
        if (first && piece == ".") return refuse(kLocatorInvalid);
        first = false;
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") return refuse(kLocatorInvalid);
        names.emplace_back(piece);
    }
    if (names.empty()) return refuse(kLocatorInvalid);
    return names;
}

}  // namespace

WorkbenchResult<void> validate_content_locator(std::string_view locator) {
    // Must stay first, since it turns an empty locator away before front() is called on it.
    if (core::is_blank(locator)) return std::unexpected(Error::invalid("content_locator 不能为空"));
    if (locator.front() == '/' || locator.front() == '\\')
        return std::unexpected(Error::invalid("content_locator 必须是相对路径"));
    if (locator.find(':') != std::string_view::npos)
        return std::unexpected(Error::invalid("content_locator 不得包含盘符或 scheme"));
    for (std::string_view piece : split_locator(locator)) {
        // Whole pieces are compared, so "a/..b.md" passes while "a/../b.md" does not.
        if (piece == "..") return std::unexpected(Error::invalid("content_locator 不得包含路径穿越"));
    }
    return {};
}

WorkbenchResult<void> validate_content_sha256(std::string_view digest) {
    if (!core::is_sha256_hex(digest))
        return std::unexpected(Error::invalid("content_sha256 必须是 64 位小写十六进制"));
    return {};
}

std::expected<ManagedArtifactContent, std::string> write_managed_artifact_content(const base::V5Paths& paths,
                                                                                   std::string_view artifact_id,
                                                                                   std::string_view body) {
    // The parsed form names the folder, not the caller's spelling, so an upper-case id lands in
    // the same folder as its lower-case form.
    const auto id = core::parse_uuid(artifact_id);
    if (!id) return std::unexpected(std::string("成果身份无效"));
    // Tested before the folder is made, so an oversized body leaves nothing on disk.
    if (static_cast<int64_t>(body.size()) > kMaxSavedArtifactBytes)
        return std::unexpected(std::string("成果正文超过 20MB，无法保存"));
    const std::string file_name = core::new_uuid_v4() + ".md";
    auto folder = base::resolve_managed_appdata_path(paths.v5_dir, std::filesystem::path("artifacts") / *id, true);
    if (!folder) return std::unexpected("无法准备成果目录:" + folder.error());
    // Under a fresh name that must be free: an existing file is never replaced.
    if (auto written = core::write_new_file(*folder / file_name, body, 0600); !written)
        return std::unexpected("写入成果正文失败:" + written.error().text());
    ManagedArtifactContent content;
    // Relative to the artifacts folder and not to v5_dir, because the reader starts its walk at
    // the artifacts folder.
    content.content_locator = *id + "/" + file_name;
    if (auto valid = validate_content_locator(content.content_locator); !valid)
        return std::unexpected(valid.error().text());
    content.content_sha256 = core::sha256_hex(body);
    content.byte_size = static_cast<int64_t>(body.size());
    return content;
}

std::expected<std::string, std::string> read_managed_artifact_content(const std::filesystem::path& artifacts_dir,
                                                                      std::string_view locator,
                                                                      std::string_view expected_sha256,
                                                                      int64_t expected_byte_size) {
    // A negative length has to stop here, because further down it is converted to size_t.
    if (!artifacts_dir.is_absolute() || expected_byte_size < 0) return refuse(kRootInvalid);
    struct stat st {};
    // lstat looks at the entry itself, so a root that is a link shows as a link and not as the
    // folder behind it.
    if (::lstat(artifacts_dir.c_str(), &st) != 0) return refuse(kRootUnreadable);
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return refuse(kRootUnsafe);
    const std::vector<std::string> names = QM_TRY(read_components(locator));

    Fd current(::open(artifacts_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!current) return refuse(errno == ELOOP || errno == ENOTDIR ? kRootUnsafe : kRootUnreadable);
    for (size_t i = 0; i < names.size(); ++i) {
        const bool last = i + 1 == names.size();
        if (::fstatat(current.get(), names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return refuse(kUnreadable);
        // The last step must be a plain file: a device or a pipe is no version body either.
        if (S_ISLNK(st.st_mode) || (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode))) return refuse(kUnsafe);
        // Opened without following links, and checked again on the open
        // descriptor, so an entry swapped after the check is refused too.
        const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
        // O_NONBLOCK on the last step keeps a pipe swapped in after the check from holding up the
        // open until a writer appears; the fstat below then refuses it.
        Fd next(::openat(current.get(), names[i].c_str(), flags));
        // ELOOP and ENOTDIR mean the entry is now a link or no longer a folder, hence the unsafe
        // answer; other failures count as unreadable.
        if (!next) return refuse(errno == ELOOP || errno == ENOTDIR ? kUnsafe : kUnreadable);
        if (::fstat(next.get(), &st) != 0) return refuse(kUnreadable);
        if (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) return refuse(kUnsafe);
        current = std::move(next);
    }

    // One byte past the expected size is enough to tell a longer file.
    std::string bytes;
    // An expected size of 5 gives a limit of 6: a 5-byte file ends with a read that returns 0, a
    // longer one ends the loop with 6 bytes or more. Size 0 still reads once, so a file that is
    // not empty is noticed.
    const size_t limit = static_cast<size_t>(expected_byte_size) + 1;
    char buffer[64 * 1024];
    while (bytes.size() < limit) {
        const ssize_t n = ::read(current.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return refuse(kUnreadable);
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    // The cheap length test comes first and spares the hash on a mismatch. The digests are
    // compared as text, so upper-case hex does not match.
    if (static_cast<int64_t>(bytes.size()) != expected_byte_size || core::sha256_hex(bytes) != expected_sha256)
        return refuse(kMismatch);
    return bytes;
}

std::expected<void, std::string> check_editable_artifact_size(int64_t byte_size) {
    if (byte_size > kMaxEditableArtifactBytes)
        return std::unexpected("正文有 " + std::to_string(byte_size) + " 字节，超过工作台可编辑上限 1MB。请用导出查看。");
    return {};
}

std::expected<std::string, std::string> read_report_artifact_text(const std::filesystem::path& artifacts_dir,
                                                                  std::string_view locator,
                                                                  std::string_view expected_sha256,
                                                                  int64_t expected_byte_size) {
    std::string text = QM_TRY(read_managed_artifact_content(artifacts_dir, locator, expected_sha256,
                                                            expected_byte_size));
    // Runs on verified bytes, so a damaged file is reported as a mismatch and not as bad text.
    if (!core::is_valid_utf8(text)) return std::unexpected(std::string("报告产物不是 UTF-8 文本"));
    if (core::is_blank(text)) return std::unexpected(std::string("报告产物正文为空"));
    return text;
}

}  // namespace qm::workbench
