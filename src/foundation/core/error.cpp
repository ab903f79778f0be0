/*
 * Builds IoError values and turns them into text. An error starts either from an errno value,
 * which sets kind, number and system message together, or from custom with a kind and message of
 * the caller's choice. with_context then wraps it in a new outer error with the same kind and
 * moves the older texts into causes, so callers can still branch on the kind after several layers
 * of context.
 */
#include "foundation/core/error.h"

#include <cerrno>
#include <cstring>

namespace qm::core {

// The returned views point at string literals, so they stay valid for the whole run. The switch
// has no default, which lets compilers that check enum switches warn about an enumerator without a
// name.
std::string_view io_error_kind_name(IoErrorKind kind) {
    switch (kind) {
        case IoErrorKind::NotFound: return "NotFound";
        case IoErrorKind::PermissionDenied: return "PermissionDenied";
        case IoErrorKind::AlreadyExists: return "AlreadyExists";
        case IoErrorKind::WouldBlock: return "WouldBlock";
        case IoErrorKind::NotADirectory: return "NotADirectory";
        case IoErrorKind::IsADirectory: return "IsADirectory";
        case IoErrorKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
        case IoErrorKind::InvalidInput: return "InvalidInput";
        case IoErrorKind::InvalidData: return "InvalidData";
        case IoErrorKind::TimedOut: return "TimedOut";
        case IoErrorKind::Interrupted: return "Interrupted";
        case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
        case IoErrorKind::WriteZero: return "WriteZero";
        case IoErrorKind::BrokenPipe: return "BrokenPipe";
        case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
        case IoErrorKind::ConnectionReset: return "ConnectionReset";
        case IoErrorKind::ConnectionAborted: return "ConnectionAborted";
        case IoErrorKind::HostUnreachable: return "HostUnreachable";
        case IoErrorKind::NetworkUnreachable: return "NetworkUnreachable";
        case IoErrorKind::NetworkDown: return "NetworkDown";
        case IoErrorKind::NotConnected: return "NotConnected";
        case IoErrorKind::AddrNotAvailable: return "AddrNotAvailable";
        case IoErrorKind::AddrInUse: return "AddrInUse";
        case IoErrorKind::StorageFull: return "StorageFull";
        case IoErrorKind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
        case IoErrorKind::FilesystemLoop: return "FilesystemLoop";
        case IoErrorKind::CrossesDevices: return "CrossesDevices";
        case IoErrorKind::TooManyLinks: return "TooManyLinks";
        case IoErrorKind::InvalidFilename: return "InvalidFilename";
        case IoErrorKind::FileTooLarge: return "FileTooLarge";
        case IoErrorKind::ResourceBusy: return "ResourceBusy";
        case IoErrorKind::Unsupported: return "Unsupported";
        case IoErrorKind::OutOfMemory: return "OutOfMemory";
        case IoErrorKind::Other: return "Other";
    }
    // Reached only by a value that matches no enumerator, which a cast from an integer can
    // produce.
    return "Other";
}

// Several codes may share a kind, so the mapping cannot be reversed; from_errno keeps the number
// as well. InvalidData, UnexpectedEof and WriteZero are never returned here.
IoErrorKind io_error_kind_from_errno(int err) {
    switch (err) {
        case ENOENT: return IoErrorKind::NotFound;
        case EACCES:
        case EPERM: return IoErrorKind::PermissionDenied;
        case EEXIST: return IoErrorKind::AlreadyExists;
        // On Linux EWOULDBLOCK is the same number as EAGAIN, so this covers both, and a separate
        // case for it would not compile.
        case EAGAIN: return IoErrorKind::WouldBlock;
        case ENOTDIR: return IoErrorKind::NotADirectory;
        case EISDIR: return IoErrorKind::IsADirectory;
        case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
        case EINVAL: return IoErrorKind::InvalidInput;
        case ETIMEDOUT: return IoErrorKind::TimedOut;
        case EINTR: return IoErrorKind::Interrupted;
        case EPIPE: return IoErrorKind::BrokenPipe;
        case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
        case ECONNRESET: return IoErrorKind::ConnectionReset;
        case ECONNABORTED: return IoErrorKind::ConnectionAborted;
        case EHOSTUNREACH: return IoErrorKind::HostUnreachable;
        case ENETUNREACH: return IoErrorKind::NetworkUnreachable;
        case ENETDOWN: return IoErrorKind::NetworkDown;
        case ENOTCONN: return IoErrorKind::NotConnected;
        case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
        case EADDRINUSE: return IoErrorKind::AddrInUse;
        case ENOSPC:
        // An exhausted disk quota counts as a full disk.
        case EDQUOT: return IoErrorKind::StorageFull;
        case EROFS: return IoErrorKind::ReadOnlyFilesystem;
        case ELOOP: return IoErrorKind::FilesystemLoop;
        case EXDEV: return IoErrorKind::CrossesDevices;
        case EMLINK: return IoErrorKind::TooManyLinks;
        case ENAMETOOLONG: return IoErrorKind::InvalidFilename;
        case EFBIG: return IoErrorKind::FileTooLarge;
        case EBUSY: return IoErrorKind::ResourceBusy;
        case ENOSYS:
        case EOPNOTSUPP: return IoErrorKind::Unsupported;
        case ENOMEM: return IoErrorKind::OutOfMemory;
        default: return IoErrorKind::Other;
    }
}

std::string IoError::text() const {
    // Zero means that no system code is attached. For ENOENT on Linux the text reads "No such file
    // or directory (os error 2)".
    if (os_code != 0) {
        return message + " (os error " + std::to_string(os_code) + ")";
    }
    return message;
}

IoError IoError::from_errno(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* msg = ::strerror_r(err, buf, sizeof buf);
    return IoError{io_error_kind_from_errno(err), err, msg, {}};
}

// Call this straight after the failing call, as any library call in between may overwrite errno.
IoError IoError::last_os_error() { return from_errno(errno); }

IoError IoError::custom(IoErrorKind kind, std::string message) {
    // With the code at 0, text() gives the message alone.
    return IoError{kind, 0, std::move(message), {}};
}

// Consumes the error it is called on, so a named one has to be passed with std::move. Causes run
// from the newest to the oldest: an error "A" wrapped with "B" and then "C" has the message "C"
// and the causes "B", "A".
IoError IoError::with_context(std::string context) && {
    // The new error has code 0, since the number belongs to the wrapped error and goes on in its
    // text below. Copying it would print the same number at each level.
    IoError out{kind, 0, std::move(context), {}};
    out.causes.reserve(causes.size() + 1);
    // The wrapped error's own text goes in ahead of its older causes, which keeps the list in
    // order from outside to inside.
    out.causes.push_back(text());
    for (auto& c : causes) out.causes.push_back(std::move(c));
    return out;
}

}  // namespace qm::core
