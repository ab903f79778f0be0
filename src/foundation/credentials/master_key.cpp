/*
 * Creates, checks and reads the master key file for two groups of callers, which share the
 * low-level read and write helpers but get errors in their own types. The ensure functions inspect
 * a file that exists, create one that does not, and inspect the new file as well. The reading
 * functions inspect first and then copy the bytes into a MasterKey. That object owns its copy and
 * clears it when it is moved from or destroyed, and the buffers used on the way are cleared too.
 */
#include "foundation/credentials/master_key.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "foundation/base/owner_only.h"
#include "foundation/core/fs.h"

namespace qm::credentials {

namespace fs = std::filesystem;

// Moving the bytes copies them, so the source is wiped to avoid leaving a second copy of the key
// behind.
MasterKey::MasterKey(MasterKey&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }

MasterKey& MasterKey::operator=(MasterKey&& other) noexcept {
    // Without this test, a self-assignment would wipe the key it had just copied.
    if (this != &other) {
        bytes_ = other.bytes_;
        other.wipe();
    }
    return *this;
}

MasterKey::~MasterKey() { wipe(); }

// A plain memset before the end of an object's life may be optimised away; sodium_memzero is made
// not to be.
void MasterKey::wipe() { sodium_memzero(bytes_.data(), bytes_.size()); }

namespace {

// Zeroes a key buffer on every way out of a scope.
struct WipeOnExit {
    // Points at the buffer and does not copy it, so the buffer must be declared before the guard
    // and outlive it.
    std::uint8_t* data;
    std::size_t size;
    ~WipeOnExit() { sodium_memzero(data, size); }
};

// sodium_init returns 1 when the library is already initialised, so repeated calls pass and a
// negative result alone is a failure.
bool init_sodium() { return sodium_init() >= 0; }


// Reads exactly 32 bytes without following a link at the final component.
std::expected<void, core::IoError> read_key_bytes(const fs::path& path,
                                                  std::array<std::uint8_t, kMasterKeyBytes>& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(core::IoError::last_os_error());
    std::size_t done = 0;
    while (done < out.size()) {
        // One read may return fewer bytes than asked for: after 20 of 32, the next call asks for
        // 12 at offset 20.
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may change errno.
            const int err = errno;
            ::close(fd);
            sodium_memzero(out.data(), out.size());
            return std::unexpected(core::IoError::from_errno(err));
        }
        // The file ended early. The bytes read so far are cleared, so no partial key stays in the
        // caller's buffer.
        if (n == 0) {
            ::close(fd);
            sodium_memzero(out.data(), out.size());
            return std::unexpected(
                core::IoError::custom(core::IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return {};
}

// Writes a fresh key under `path`: a temporary file, flushed, then linked to
// the final name, so a key file is never half-written and never replaced.
// AlreadyExists when another caller created it first.
std::expected<void, core::IoError> write_fresh_key(const fs::path& path) {
    std::array<std::uint8_t, kMasterKeyBytes> key{};
    WipeOnExit wipe{key.data(), key.size()};
    // libsodium has to be initialised before random bytes are drawn, and a failure here must end
    // the call before a file is created.
    if (!init_sodium())
        return std::unexpected(core::IoError::custom(core::IoErrorKind::Other, "secure random source unavailable"));
    randombytes_buf(key.data(), key.size());
    return core::write_new_file(
        path, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), 0600);
}

}  // namespace

CredentialResult<> inspect_master_key(const fs::path& path) {
    if (auto r = base::inspect_owner_only_file(path); !r)
        return std::unexpected(CredentialError::storage(CredentialBridgeError::from_owner_only(r.error()).text()));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::unexpected(CredentialError::io_error(path, core::IoError::last_os_error()));
    // Must match exactly: a file of 31 or 33 bytes is refused, not padded or cut.
    if (st.st_size != static_cast<off_t>(kMasterKeyBytes))
        return std::unexpected(CredentialError::storage("master key 长度必须为 32 字节"));
    return {};
}

CredentialResult<MasterKey> load_master_key(const fs::path& path) {
    QM_TRY(inspect_master_key(path));
    MasterKey key;
    std::array<std::uint8_t, kMasterKeyBytes> buf{};
    WipeOnExit wipe{buf.data(), buf.size()};
    if (auto r = read_key_bytes(path, buf); !r)
        return std::unexpected(CredentialError::io_error(path, std::move(r).error()));
    // The returned object is built from buf before the guard's destructor clears buf.
    return MasterKey(buf);
}

CredentialResult<> ensure_master_key(const fs::path& path) {
    const fs::path parent = path.parent_path();
    if (parent.empty()) return std::unexpected(CredentialError::provenance("master key has no parent"));
    if (auto r = base::ensure_owner_only_directory(parent); !r)
        return std::unexpected(CredentialError::storage(CredentialBridgeError::from_owner_only(r.error()).text()));
    struct stat st {};
    // lstat looks at the name itself, so a dangling link counts as present and goes to inspection,
    // not to creation.
    if (::lstat(path.c_str(), &st) == 0) return inspect_master_key(path);
    if (errno != ENOENT) return std::unexpected(CredentialError::io_error(path, core::IoError::last_os_error()));
    // Another caller may create the file after the lstat. AlreadyExists is therefore accepted, and
    // the inspection below judges that caller's key.
    if (auto w = write_fresh_key(path); !w && !w.error().is(core::IoErrorKind::AlreadyExists))
        return std::unexpected(CredentialError::io_error(path, std::move(w).error()));
    return inspect_master_key(path);
}

// Applies the same two checks as inspect_master_key, but a wrong length has its own error value
// here.
CredentialBridgeResult<> inspect_bridge_master_key(const fs::path& path) {
    if (auto r = base::inspect_owner_only_file(path); !r)
        return std::unexpected(CredentialBridgeError::from_owner_only(r.error()));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::unexpected(CredentialBridgeError::io_error("inspect master key length", path,
                                                               core::IoError::last_os_error()));
    if (st.st_size != static_cast<off_t>(kMasterKeyBytes))
        return std::unexpected(CredentialBridgeError::master_key_invalid());
    return {};
}

CredentialBridgeResult<MasterKey> read_bridge_master_key(const fs::path& path) {
    QM_TRY(inspect_bridge_master_key(path));
    std::array<std::uint8_t, kMasterKeyBytes> buf{};
    WipeOnExit wipe{buf.data(), buf.size()};
    if (auto r = read_key_bytes(path, buf); !r)
        return std::unexpected(CredentialBridgeError::io_error("read master key", path, std::move(r).error()));
    return MasterKey(buf);
}

// Unlike ensure_master_key, this does not check the parent folder itself before it looks for the
// key.
CredentialBridgeResult<> ensure_bridge_master_key(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return inspect_bridge_master_key(path);
    // Only a missing file leads to creation; another failure, such as denied access to the folder,
    // is reported.
    if (errno != ENOENT)
        return std::unexpected(
            CredentialBridgeError::io_error("inspect master key", path, core::IoError::last_os_error()));
    if (auto w = write_fresh_key(path); !w && !w.error().is(core::IoErrorKind::AlreadyExists))
        return std::unexpected(CredentialBridgeError::io_error("persist master key", path, std::move(w).error()));
    return inspect_bridge_master_key(path);
}

}  // namespace qm::credentials
