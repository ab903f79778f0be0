// The two identities of a material file: its file identity (filesystem id,
// inode and, where the filesystem reports one, the inode generation), which
// survives renames and moves, and its content SHA-256, accepted only when
// the file was shown not to change while it was read. Blocking file work.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::materials {

struct ResolvedIdentity {
    std::filesystem::path canonical_path;
    std::string file_identity;
};

struct SourceFileIdentityError {
    enum class Kind { CanonicalizeFailed, MetadataFailed, NotDirectory, MissingStableId, OpenFailed, IdentityReadFailed };
    Kind kind;
    std::string path;   // as passed (CanonicalizeFailed) or canonical
    std::string error;  // the operating system's error text
    int os_code = 0;    // errno, 0 when the failure is not an OS error
    std::string text() const;
};

std::expected<ResolvedIdentity, SourceFileIdentityError> resolve_file_identity(const std::filesystem::path& path);
// As resolve_file_identity, and the canonical path must be a directory.
std::expected<ResolvedIdentity, SourceFileIdentityError> resolve_directory_identity(
    const std::filesystem::path& path);

// The kernel's file system of a folder when it is one of the pseudo file
// systems (proc, sysfs, devtmpfs and the like), whose entries are the
// system's state, not files: `magic` is statfs's f_type, `type_name` the
// mount's type from the mount table (tmpfs and devtmpfs share a magic).
std::optional<std::string> pseudo_file_system_name(long magic, std::string_view type_name);
// The same for an open folder, or for a path; none when it is an ordinary
// file system or cannot be asked.
std::optional<std::string> pseudo_file_system_at(int folder_fd);
std::optional<std::string> pseudo_file_system_of(const std::filesystem::path& folder);

struct SourceFolderIdentity {
    ResolvedIdentity resolved;
    std::filesystem::path path_as_passed;
};
std::expected<SourceFolderIdentity, SourceFileIdentityError> file_identity_and_path(
    const std::filesystem::path& path);

enum class StableHashFailureKind { Missing, PermissionDenied, ReadFailed, Unstable };

struct StableHashFailure {
    StableHashFailureKind kind;
    uint8_t attempts = 0;  // for Unstable: the attempts made
    // "source_missing", "source_permission_denied", "source_read_failed", "source_unstable"
    std::string_view code() const;
    // "missing", "permission_denied", "read_failed", "unstable"
    std::string_view access_state() const;
};

// The lawyer's text of a hashing failure: "来源文件不存在", "来源文件权限不足",
// "来源文件读取失败" or "来源文件在 hash 期间持续变化，已丢弃不稳定结果".
std::string_view source_file_error_message(StableHashFailureKind kind);

struct FileIdentitySnapshot {
    std::filesystem::path canonical_path;
    std::string file_identity;
    std::optional<std::string> modified_at;  // ns since 1970 as decimal text
    uint64_t byte_size = 0;
    bool operator==(const FileIdentitySnapshot&) const = default;
};

struct OpenFileSnapshot {
    std::string file_identity;
    std::optional<std::string> modified_at;
    uint64_t byte_size = 0;
};

std::expected<FileIdentitySnapshot, StableHashFailureKind> snapshot_file_identity(const std::filesystem::path& path);
std::expected<OpenFileSnapshot, StableHashFailureKind> snapshot_open_file_identity(int fd);

struct StableFileHash {
    std::string source_sha256;
    std::string file_identity;
    std::string hashed_at;
    std::optional<std::string> modified_at;
    uint64_t byte_size = 0;
    uint8_t attempts = 1;
    bool operator==(const StableFileHash&) const = default;
};

// Test seam: called before and after the read of each attempt, and after
// an attempt was abandoned (before the next one starts).
struct HashProbe {
    virtual ~HashProbe() = default;
    virtual void before_read(const std::filesystem::path& /*path*/, uint8_t /*attempt*/) {}
    virtual void after_read(const std::filesystem::path& /*path*/, uint8_t /*attempt*/) {}
    virtual void after_abandoned(const std::filesystem::path& /*path*/, uint8_t /*attempt*/) {}
};

std::expected<StableFileHash, StableHashFailure> hash_file_stable(const std::filesystem::path& path,
                                                                  uint8_t attempts, HashProbe* probe = nullptr);

struct VerifiedSource {
    std::filesystem::path path;
    std::string source_sha256;
};
// Error texts are the user's ("当前材料原件…").
std::expected<VerifiedSource, std::string> verify_source_content_identity(const std::filesystem::path& path,
                                                                          std::string_view file_identity,
                                                                          std::string_view source_sha256,
                                                                          int64_t byte_size);

// Canonical form of a path for the walk's inside test: realpath.
std::optional<std::filesystem::path> canonical_path_of(const std::filesystem::path& path);

}  // namespace qm::materials
