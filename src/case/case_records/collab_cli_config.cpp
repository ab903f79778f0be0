#include "case/case_records/collab_cli_config.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "foundation/base/owner_only.h"
#include "case/case_records/json_forms.h"
#include "foundation/core/utf8.h"

namespace qm::case_records {

namespace {

constexpr std::string_view kPrepareFailed = "无法准备协同命令行的登录配置";

// The usual English descriptions of the I/O error kinds, which the tool's
// users and our support texts already know.
std::string_view io_kind_description(core::IoErrorKind kind) {
    using K = core::IoErrorKind;
    switch (kind) {
        case K::NotFound: return "entity not found";
        case K::PermissionDenied: return "permission denied";
        case K::AlreadyExists: return "entity already exists";
        case K::WouldBlock: return "operation would block";
        case K::NotADirectory: return "not a directory";
        case K::IsADirectory: return "is a directory";
        case K::DirectoryNotEmpty: return "directory not empty";
        case K::InvalidInput: return "invalid input parameter";
        case K::InvalidData: return "invalid data";
        case K::TimedOut: return "timed out";
        case K::Interrupted: return "operation interrupted";
        case K::UnexpectedEof: return "unexpected end of file";
        case K::WriteZero: return "write zero";
        case K::BrokenPipe: return "broken pipe";
        case K::ConnectionRefused: return "connection refused";
        case K::ConnectionReset: return "connection reset";
        case K::ConnectionAborted: return "connection aborted";
        case K::HostUnreachable: return "host unreachable";
        case K::NetworkUnreachable: return "network unreachable";
        case K::NetworkDown: return "network down";
        case K::NotConnected: return "not connected";
        case K::AddrNotAvailable: return "address not available";
        case K::AddrInUse: return "address in use";
        case K::StorageFull: return "no storage space";
        case K::ReadOnlyFilesystem: return "read-only filesystem or storage medium";
        case K::FilesystemLoop: return "filesystem loop or indirection limit (e.g. symlink loop)";
        case K::CrossesDevices: return "cross-device link or rename";
        case K::TooManyLinks: return "too many links";
        case K::InvalidFilename: return "invalid filename";
        case K::FileTooLarge: return "file too large";
        case K::ResourceBusy: return "resource busy";
        case K::Unsupported: return "unsupported";
        case K::OutOfMemory: return "out of memory";
        case K::Other: return "other error";
    }
    return "other error";
}

base::CodedError write_failed(core::IoErrorKind kind) {
    return base::new_coded_error_owned(kCollabConfigFailedCode,
                                       fmt::format("无法写出协同命令行的登录配置：{}", io_kind_description(kind)));
}

base::CodedError write_failed(const base::OwnerOnlyError& e) {
    using K = base::OwnerOnlyError::Kind;
    switch (e.kind) {
        case K::Io: return write_failed(e.io.kind);
        case K::Symlink: return write_failed(core::IoErrorKind::FilesystemLoop);
        case K::NotRegularFile:
        case K::NotDirectory:
        case K::UnsafeMode:
        case K::OwnerMismatch: break;
    }
    // The new file could not be made owner-only.
    return write_failed(core::IoErrorKind::PermissionDenied);
}

bool all_utf8(const CliConfig& c) {
    for (const std::string* s : {&c.server, &c.token, &c.login, &c.display, &c.device_name}) {
        if (!core::is_valid_utf8(*s)) return false;
    }
    return true;
}

core::IoResult<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(core::IoError::last_os_error());
        }
        if (n == 0) return std::unexpected(core::IoError::custom(core::IoErrorKind::WriteZero, "write zero"));
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace

std::string collab_cli_config_text(const CliConfig& config) {
    return core::to_json_text_pretty(core::encode_json(config));
}

std::expected<void, base::CodedError> write_collab_cli_config(const std::filesystem::path& home,
                                                              const CliConfig& config) {
    const std::filesystem::path path = home / kCollabCliConfigFileName;
    // A file left behind (or half written by an earlier failure) goes first;
    // whatever cannot be removed makes the exclusive create below fail.
    ::unlink(path.c_str());

    // Written as JSON, a text that is not UTF-8 would reach the tool altered
    // (a token that silently no longer matches), so it is refused here.
    if (!all_utf8(config)) return std::unexpected(base::new_coded_error(kCollabConfigFailedCode, kPrepareFailed));
    const std::string text = collab_cli_config_text(config);

    // The file holds the login token: owner-only from its creation.
    auto created = base::create_owner_only_file(path);
    if (!created) return std::unexpected(write_failed(created.error()));
    platform::UniqueFd fd = std::move(*created);
    if (auto w = write_all(fd.get(), text); !w) return std::unexpected(write_failed(w.error().kind));
    if (::close(fd.release()) != 0) return std::unexpected(write_failed(core::io_error_kind_from_errno(errno)));
    return {};
}

}  // namespace qm::case_records
