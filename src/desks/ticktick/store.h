// The connection store `ticktick_sync.json`: the one place that keeps the
// TickTick connection (service, token, mirror list). It lives in the
// application data folder `<data home>/app.quillmark.desktop.v5/`, outside
// the data root and shared by both variants. The tokens never touch the
// disk in clear: they are sealed with XChaCha20-Poly1305 under a per-user
// key file beside the store and written as "qm-protected:v1:" + base64.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "foundation/core/sync.h"
#include "desks/ticktick/records.h"

namespace qm::ticktick {

inline constexpr std::string_view kAppDataIdentifier = "app.quillmark.desktop.v5";
inline constexpr std::string_view kStoreFileName = "ticktick_sync.json";
inline constexpr std::string_view kKeyFileName = "ticktick_sync.key";
inline constexpr std::string_view kProtectedPrefix = "qm-protected:v1:";

// Where the store lives and which service an empty store points at.
struct TickTickStoreLocation {
    // The application data folder, or why it cannot be determined.
    std::function<std::expected<std::filesystem::path, std::string>()> app_data_dir;
    std::string default_api_base;
    // Runs once the new store text is whole on disk, before it takes the
    // store's name (where tests stop a writer).
    std::function<void()> before_replace;
};

// `<data home>/app.quillmark.desktop.v5`.
std::expected<std::filesystem::path, std::string> default_app_data_dir();

// The full path of the store; creates the folder (0700) on the way.
std::expected<std::filesystem::path, std::string> ticktick_sync_path(const TickTickStoreLocation& where);

// The state, tokens in clear; the defaults when there is no file or it is
// blank. An unreadable file is reported and left untouched.
std::expected<TickTickState, std::string> load_ticktick_state(const TickTickStoreLocation& where);
// Writes the whole state (tokens sealed) through a temporary file, flushed
// and renamed, mode 0600.
std::expected<void, std::string> save_ticktick_state(const TickTickStoreLocation& where,
                                                     const TickTickState& state);

// Milliseconds since the Unix epoch.
std::int64_t now_unix_ms();

// The process-wide lock that every use of the store holds.
core::FifoMutex& ticktick_lock();
core::FifoMutex::Guard lock_ticktick_store();

// Sealing, for the store and its tests. `seal_token` fails only when the
// key file cannot be made or read; `open_token` gives none for a sealed
// value that does not open (another user's key, a damaged text) and the
// text itself for a plain token.
std::expected<std::string, std::string> seal_token(const std::filesystem::path& key_file, const std::string& token);
std::optional<std::string> open_token(const std::filesystem::path& key_file, const std::string& stored);

}  // namespace qm::ticktick
