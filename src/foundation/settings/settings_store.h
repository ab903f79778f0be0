// The flat settings file `settings.json` in the data root: the one
// process-wide settings lock, reading with defaults and retired-value
// rewrites, atomic writing, single-setting updates, and the save of a whole
// record that mirrors into the v5 document and rolls it back on failure.
//
// No copy of the record is cached: every read goes to the file. Routines
// that already hold the lock read with `read_settings_file`, never with
// `load_settings`.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/paths.h"
#include "foundation/core/sync.h"
#include "foundation/settings/settings_record.h"
#include "foundation/settings/v5_settings.h"

namespace qm::settings {

// ---------------------------------------------------------------- the lock

inline constexpr std::string_view kSettingsLockPoisoned = "settings.json 写入锁已损坏，请重启应用";

struct SettingsLockState {};
using SettingsWriteLock = core::PoisonableMutex<SettingsLockState>;

// The one lock of both settings files; not reentrant. A holder that fails
// (an exception escaping while it is held) breaks it until restart.
SettingsWriteLock& settings_write_lock();
// Takes the lock, or answers kSettingsLockPoisoned.
std::expected<SettingsWriteLock::Guard, std::string> lock_settings_write();

// ---------------------------------------------------------------- the file

// <data root>/settings.json, or "找不到数据目录: …".
std::expected<std::filesystem::path, std::string> settings_file_path();
// Missing or blank file: the default record. Errors: "读 settings.json 失败: …",
// "settings.json 格式错误: …".
std::expected<Settings, std::string> load_settings_from(const std::filesystem::path& path);
std::expected<Settings, std::string> read_settings_file();
// Replaces the file atomically (mode 0600). Errors: "建目录失败: …",
// "序列化失败: …", "写 settings.json 失败: …".
std::expected<void, std::string> write_settings_file(const Settings& settings,
                                                     const std::filesystem::path& path);
// read_settings_file under the lock: the shared read of every subsystem.
std::expected<Settings, std::string> load_settings();
// settings_file_path + write_settings_file; the caller holds the lock.
std::expected<void, std::string> save_settings_file(const Settings& settings);

// ---------------------------------------------------------------- single-setting updates

// The update sequence: resolve the path, take the lock, read, let `change`
// edit the record, write it back. A failure of any step is answered as its
// text and leaves the file as it was.
std::expected<void, std::string> update_settings_file(
    const std::function<std::expected<void, std::string>(Settings&)>& change);

// The stored reviewer name ("" when cleared).
std::expected<std::string, std::string> store_reviewer_name_setting(std::string_view requested);
// True when the flag was false before (show the notice now).
std::expected<bool, std::string> mark_tray_hint_shown();
std::expected<void, std::string> store_independent_pi_acknowledgement(const IndependentPiAcknowledgement& ack);
std::expected<void, std::string> store_export_identity(const ExportIdentitySettings& identity);
std::expected<void, std::string> store_export_identity_logo();
std::expected<void, std::string> clear_export_identity_logo_setting();

// ---------------------------------------------------------------- the whole-record save

// Read by the main window's close handling; refreshed by every save.
bool close_to_tray_enabled();
void set_close_to_tray_enabled(bool enabled);

// Checks `local_ocr_endpoint` when `ocr_provider` is exactly "local".
std::expected<void, std::string> validate_local_ocr_endpoint(const Settings& settings);
// The full local OCR address check (also refuses a user name or password).
std::expected<void, std::string> validate_local_ocr_service_url(const OptText& url);
// Absent or blank passes; otherwise an http(s) URL without credentials,
// query or fragment.
std::expected<void, std::string> validate_custom_llm_endpoint(const OptText& endpoint);

// The v5 document that a save of `next` would write, with the stored one
// kept for a rollback; none when there is no v5 document.
struct V5Projection {
    V5Settings rollback;
    V5Settings next;
    base::V5Paths paths;
    base::AppVariant variant = base::AppVariant::Stable;
};
std::expected<std::optional<V5Projection>, std::string> project_settings_to_v5(const Settings& next);

// Saves a whole record: protects the keys the front end never sees,
// validates, writes the v5 document first and the flat file last, and rolls
// the v5 document back when the flat write fails. The caller holds the lock.
std::expected<void, std::string> save_typed_v5_settings(const Settings& next, bool skip_catalogue_reconcile,
                                                        bool skip_profile_restore);
// Takes the lock and saves as the internal callers do.
std::expected<void, std::string> save_settings_under_lock(const Settings& next);

}  // namespace qm::settings
