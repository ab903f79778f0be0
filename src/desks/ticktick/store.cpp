/*
 * Keeps the connection state in one JSON file, with its two tokens sealed. Loading and saving both
 * start at ticktick_sync_path, which makes the folder ready and names the file; the key file is
 * then taken from the same folder. A load checks and parses the text and opens the tokens, while a
 * save seals a copy of the state and hands the text to an atomic replace. Neither takes the lock
 * itself, so a caller that loads, changes and saves must hold lock_ticktick_store over the whole
 * round, or it can overwrite another caller's change.
 */
#include "desks/ticktick/store.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "foundation/core/fs.h"
#include "foundation/core/utf8.h"
#include "foundation/platform/dirs.h"

namespace qm::ticktick {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
// Binds a sealed value to this store, so a value copied from another
// program's sealed text does not open here.
constexpr std::string_view kAssociatedData = "ticktick_sync.json token";

// sodium_init gives 0 the first time, 1 when the library is already set up and -1 on failure,
// hence the test for >= 0. The static runs it once per process, so a failure is remembered too.
bool sodium_ready() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

std::string errno_text(int err) { return core::IoError::from_errno(err).text(); }

// The folder itself, owner-only; its parents as the user's umask makes them.
std::expected<void, std::string> ensure_folder(const fs::path& dir) {
    std::error_code ec;
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    // The mode is given at creation, so there is no moment when others can enter the new folder; a
    // umask can only take bits away from 0700.
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    // Saved at once because the stat below may overwrite errno. A folder that already exists is
    // accepted, while a plain file of that name is reported with the EEXIST text.
    const int err = errno;
    struct stat st {};
    if (err != EEXIST || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(errno_text(err));
    // An existing folder is narrowed only if this user owns it and group or others have some
    // access: 0755 & 077 leaves 055, so it becomes 0700.
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::chmod(dir.c_str(), 0700);
    return {};
}

std::optional<std::string> read_key(const fs::path& key_file) {
    auto bytes = core::read_file(key_file);
    // A missing file and one of the wrong size look the same to the caller; read_or_create_key
    // tells them apart by trying to create the file.
    if (!bytes || bytes->size() != kKeyBytes) return std::nullopt;
    return std::move(*bytes);
}

// The key, made on first use: written whole under a temporary name and
// linked to the final one, so two writers never replace each other's key.
std::expected<std::string, std::string> read_or_create_key(const fs::path& key_file) {
    if (auto key = read_key(key_file)) return std::move(*key);
    std::string fresh(kKeyBytes, '\0');
    randombytes_buf(fresh.data(), fresh.size());
    auto written = core::write_new_file(key_file, fresh, 0600);
    sodium_memzero(fresh.data(), fresh.size());
    // AlreadyExists means that another writer came first or that the present file has the wrong
    // size. The second read settles it: a key of the right size is used, whoever wrote it, and
    // anything else is reported as damaged and not replaced.
    if (!written && written.error().kind != core::IoErrorKind::AlreadyExists) {
        return std::unexpected("密钥文件不可写:" + written.error().text());
    }
    if (auto key = read_key(key_file)) return std::move(*key);
    return std::unexpected(std::string("密钥文件已损坏"));
}

fs::path key_file_of(const fs::path& store_path) { return store_path.parent_path() / std::string(kKeyFileName); }

}  // namespace

std::expected<fs::path, std::string> default_app_data_dir() {
    auto home = platform::data_home();
    if (!home) return std::unexpected(home.error().text());
    return *home / std::string(kAppDataIdentifier);
}

std::expected<fs::path, std::string> ticktick_sync_path(const TickTickStoreLocation& where) {
    auto dir = where.app_data_dir ? where.app_data_dir() : default_app_data_dir();
    if (!dir) return std::unexpected("取 app_data_dir 失败:" + dir.error());
    if (auto made = ensure_folder(*dir); !made) return std::unexpected("创建数据目录失败:" + made.error());
    return *dir / std::string(kStoreFileName);
}

std::expected<std::string, std::string> seal_token(const fs::path& key_file, const std::string& token) {
    if (!sodium_ready()) return std::unexpected(std::string("加密库不可用"));
    auto key = read_or_create_key(key_file);
    if (!key) return std::unexpected(key.error());
    // Nonce, ciphertext and tag lie in a row: a 6-byte token takes 24 + 6 + 16 = 46 bytes, which
    // base64 turns into 64 characters.
    std::string sealed(kNonceBytes + token.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    // The nonce is drawn anew for each call, so the same token seals to a different text at each
    // save. It is stored in front because open_token needs it again.
    randombytes_buf(out, kNonceBytes);
    unsigned long long cipher_len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        out + kNonceBytes, &cipher_len, reinterpret_cast<const unsigned char*>(token.data()), token.size(),
        reinterpret_cast<const unsigned char*>(kAssociatedData.data()), kAssociatedData.size(), nullptr, out,
        reinterpret_cast<const unsigned char*>(key->data()));
    sodium_memzero(key->data(), key->size());
    sealed.resize(kNonceBytes + cipher_len);
    std::string b64(sodium_base64_ENCODED_LEN(sealed.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), out, sealed.size(), sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts the closing NUL, which must not end up in the JSON: 65 becomes 64
    // for the 6-byte token.
    b64.resize(std::strlen(b64.c_str()));
    return std::string(kProtectedPrefix) + b64;
}

std::optional<std::string> open_token(const fs::path& key_file, const std::string& stored) {
    if (!stored.starts_with(kProtectedPrefix)) return stored;
    if (!sodium_ready()) return std::nullopt;
    const std::string_view b64 = std::string_view(stored).substr(kProtectedPrefix.size());
    std::string raw(b64.size(), '\0');
    std::size_t raw_len = 0;
    // The length test has to precede the subtractions below, since fewer than 24 bytes would wrap
    // raw_len - kNonceBytes to a huge size. The shortest sealed value, an empty token, is exactly
    // 40 bytes.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), b64.data(), b64.size(), nullptr,
                          &raw_len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        raw_len < kNonceBytes + crypto_aead_xchacha20poly1305_ietf_ABYTES) {
        return std::nullopt;
    }
    auto key = read_key(key_file);
    if (!key) return std::nullopt;
    const auto* in = reinterpret_cast<const unsigned char*>(raw.data());
    std::string plain(raw_len - kNonceBytes, '\0');
    unsigned long long plain_len = 0;
    const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        reinterpret_cast<unsigned char*>(plain.data()), &plain_len, nullptr, in + kNonceBytes, raw_len - kNonceBytes,
        reinterpret_cast<const unsigned char*>(kAssociatedData.data()), kAssociatedData.size(), in,
        reinterpret_cast<const unsigned char*>(key->data()));
    sodium_memzero(key->data(), key->size());
    // Decryption checks the tag, so another key, other associated data or one changed byte gives
    // no token rather than garbage.
    if (rc != 0) return std::nullopt;
    plain.resize(plain_len);
    return plain;
}

std::expected<TickTickState, std::string> load_ticktick_state(const TickTickStoreLocation& where) {
    auto path = ticktick_sync_path(where);
    if (!path) return std::unexpected(path.error());
    TickTickState defaults;
    defaults.config.api_base = where.default_api_base;
    std::error_code ec;
    const auto status = fs::status(*path, ec);
    if (ec || !fs::exists(status)) return defaults;
    auto text = core::read_file(*path);
    if (!text) return std::unexpected("读取同步状态失败:" + text.error().text());
    if (!core::is_valid_utf8(*text)) return std::unexpected(std::string("读取同步状态失败:文件不是有效的 UTF-8"));
    if (core::is_blank(*text)) return defaults;
    auto state = read_ticktick_state_text(*text, where.default_api_base);
    if (!state) return std::unexpected("解析同步状态失败:" + state.error());
    const fs::path key_file = key_file_of(*path);
    // Changes the parsed state in place. A token that does not open becomes empty while the load
    // still succeeds with the rest.
    for (OptText* token : {&state->tokens.access_token, &state->tokens.refresh_token}) {
        if (*token) *token = open_token(key_file, **token);
    }
    return state;
}

std::expected<void, std::string> save_ticktick_state(const TickTickStoreLocation& where,
                                                     const TickTickState& state) {
    auto path = ticktick_sync_path(where);
    if (!path) return std::unexpected(path.error());
    // Sealing works on a copy, so the caller's state keeps its tokens in clear and stays usable
    // after the save.
    TickTickState sealed = state;
    const fs::path key_file = key_file_of(*path);
    for (OptText* token : {&sealed.tokens.access_token, &sealed.tokens.refresh_token}) {
        if (!*token) continue;
        auto protected_text = seal_token(key_file, **token);
        // Returning here, before the store is written, leaves the previous file as it was.
        if (!protected_text) return std::unexpected("序列化同步状态失败:" + protected_text.error());
        *token = std::move(*protected_text);
    }
    const std::string text = write_ticktick_state_text(sealed);
    auto written = core::atomic_replace_file_by_steps(*path, text, 0600, where.before_replace);
    if (!written) return std::unexpected("写入同步状态失败:" + written.error().error.text());
    return {};
}

std::int64_t now_unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The mutex is allocated and never deleted, so code that still runs while the process exits can
// use it.
core::FifoMutex& ticktick_lock() {
    static auto* lock = new core::FifoMutex();
    return *lock;
}

core::FifoMutex::Guard lock_ticktick_store() {
    // Waits as long as it takes; a never-cancelled wait cannot fail.
    return std::move(*ticktick_lock().lock(core::CancelToken::never()));
}

}  // namespace qm::ticktick
