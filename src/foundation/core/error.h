// Errors are values. `QM_TRY(expr)` unwraps a std::expected or returns its
// error from the enclosing function (a GCC statement expression).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#define QM_TRY(expr)                                                         \
    ({                                                                       \
        auto&& qm_try_result_ = (expr);                                      \
        if (!qm_try_result_) [[unlikely]]                                    \
            return std::unexpected(std::move(qm_try_result_).error());       \
        std::move(qm_try_result_).value();                                   \
    })

// Like QM_TRY, but passes the error through `map` before returning it.
#define QM_TRY_MAP(expr, map)                                                \
    ({                                                                       \
        auto&& qm_try_result_ = (expr);                                      \
        if (!qm_try_result_) [[unlikely]]                                    \
            return std::unexpected(map(std::move(qm_try_result_).error()));  \
        std::move(qm_try_result_).value();                                   \
    })

namespace qm::core {

// The kinds of I/O failure, named as the log texts and matchers expect them.
enum class IoErrorKind {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    WouldBlock,
    NotADirectory,
    IsADirectory,
    DirectoryNotEmpty,
    InvalidInput,
    InvalidData,
    TimedOut,
    Interrupted,
    UnexpectedEof,
    WriteZero,
    BrokenPipe,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    HostUnreachable,
    NetworkUnreachable,
    NetworkDown,
    NotConnected,
    AddrNotAvailable,
    AddrInUse,
    StorageFull,
    ReadOnlyFilesystem,
    FilesystemLoop,
    CrossesDevices,
    TooManyLinks,
    InvalidFilename,
    FileTooLarge,
    ResourceBusy,
    Unsupported,
    OutOfMemory,
    Other,
};

std::string_view io_error_kind_name(IoErrorKind kind);
IoErrorKind io_error_kind_from_errno(int err);

// One I/O failure: its kind, the OS error number (0 when it did not come
// from the OS), a message, and an optional chain of causes, outermost first.
struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    int os_code = 0;
    std::string message;
    std::vector<std::string> causes;

    // "No such file or directory (os error 2)" for an OS error, the message
    // otherwise.
    std::string text() const;
    std::string_view kind_name() const { return io_error_kind_name(kind); }
    bool is(IoErrorKind k) const { return kind == k; }

    static IoError from_errno(int err);
    static IoError last_os_error();  // from the current errno
    static IoError custom(IoErrorKind kind, std::string message);

    // The same error with `context` as its message and the old text as the
    // first cause.
    IoError with_context(std::string context) &&;
};

template <typename T>
using IoResult = std::expected<T, IoError>;

// The plain text error used where a Part's failure is just a sentence.
struct TextError {
    std::string message;
    const std::string& text() const { return message; }
};

}  // namespace qm::core
