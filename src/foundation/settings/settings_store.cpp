/*
 * Reads, rewrites and updates the flat settings file, with one process-wide lock around each
 * read-edit-write sequence. A load turns file text into a record, replaces retired values in it
 * and may write the normalised record straight back, so even a plain read belongs under the lock.
 * Single-setting updates pass a small edit to the shared update routine, which loads the current
 * file, applies the edit and replaces the file. The load and write primitives take no lock
 * themselves, and the lock is not reentrant, so code that already holds it calls those primitives.
 * The close-to-tray flag is separate: an atomic in memory that needs neither lock nor file.
 */
#include "foundation/settings/settings_store.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <exception>

#include "foundation/base/variant.h"
#include "foundation/core/fs.h"
#include "foundation/core/json.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"
#include "foundation/settings/settings_internal.h"

namespace qm::settings {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- the lock

SettingsWriteLock& settings_write_lock() {
    static auto* lock = new SettingsWriteLock;  // never destroyed: used until _exit
    return *lock;
}

std::expected<SettingsWriteLock::Guard, std::string> lock_settings_write() {
    auto guard = settings_write_lock().lock();
    if (!guard) return std::unexpected(std::string(kSettingsLockPoisoned));
    // The guard moves out to the caller, whose scope then decides how long the lock is held.
    return std::move(*guard);
}

// ---------------------------------------------------------------- the file

std::expected<fs::path, std::string> settings_file_path() {
    auto variant = base::current_app_variant();
    if (!variant) return std::unexpected("找不到数据目录: " + variant.error().text());
    auto root = base::resolve_app_data_root(*variant);
    if (!root) return std::unexpected("找不到数据目录: " + root.error().text());
    return *root / "settings.json";
}

// Hold the settings lock around this call: it can write the file as well as read it.
std::expected<Settings, std::string> load_settings_from(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Settings{};
    detail::repair_loosened_mode(path);
    auto text = core::read_file(path);
    if (!text) return std::unexpected("读 settings.json 失败: " + text.error().text());
    // Checked before the parser sees the text, so a stray byte such as 0xff is reported as a read
    // failure and not as a format error.
    if (!core::is_valid_utf8(*text)) {
        return std::unexpected(std::string("读 settings.json 失败: stream did not contain valid UTF-8"));
    }
    // Returning here skips the normalising step below, so a blank file is not replaced by a full
    // default record.
    if (core::trim(*text).empty()) return Settings{};
    auto decoded = settings_from_json_text(*text);
    if (!decoded) return std::unexpected("settings.json 格式错误: " + decoded.error());
    Settings settings = std::move(*decoded);

    // True when the route had to change, which includes a file without the key. "fallback_direct "
    // becomes "fallback_direct" and "other" becomes "pi", while a stored "pi" causes no write.
    if (normalize_agent_runtime(settings)) {
        // A file that still carries the retired `mcp_servers` is left as it
        // is, so that the key is not lost to an automatic rewrite.
        auto generic = core::parse_json(*text);
        bool keep = generic && generic->is_object() && generic->contains("mcp_servers");
        // Nor one that still holds the legacy team secrets: no writer keeps
        // them, and they must reach the vault first.
        if (settings.team && (!settings.team->team_secret.empty() || settings.team->pairing_code)) keep = true;
        // The result is dropped on purpose: the caller still gets a usable record, and an
        // unchanged file is normalised again at the next load.
        if (!keep) (void)write_settings_file(settings, path);
    }
    // These three run after the write above, so their results stay in memory until some later
    // update writes the whole record. A stored " kimi " backend reads as "deepseek" while the file
    // keeps its old text.
    rewrite_retired_cloud_backend(settings);
    normalize_pi_model_ids(settings);
    rewrite_reradivi_backend(settings);
    return settings;
}

std::expected<Settings, std::string> read_settings_file() {
    auto path = settings_file_path();
    if (!path) return std::unexpected(std::move(path.error()));
    return load_settings_from(*path);
}

namespace {

// mkdir -p; folders made here are private to the user, like the data root.
core::IoResult<void> make_private_dirs(const fs::path& dir) {
    // Grows by one component per turn: for /a/b it is "/", then "/a", then "/a/b".
    fs::path prefix;
    for (const auto& part : dir) {
        prefix /= part;
        if (::mkdir(prefix.c_str(), 0700) == 0) continue;
        // Copied at once, because a later call may overwrite errno.
        const int err = errno;
        if (err != EEXIST) return std::unexpected(core::IoError::from_errno(err));
        // EEXIST says only that the name is taken. A regular file in the middle of the path must
        // end in ENOTDIR here, while a symlink to a folder passes because stat follows it.
        struct stat st {};
        if (::stat(prefix.c_str(), &st) != 0) return std::unexpected(core::IoError::last_os_error());
        if (!S_ISDIR(st.st_mode)) return std::unexpected(core::IoError::from_errno(ENOTDIR));
    }
    return {};
}

}  // namespace

std::expected<void, std::string> write_settings_file(const Settings& settings, const fs::path& path) {
    if (const fs::path parent = path.parent_path(); !parent.empty()) {
        if (auto made = make_private_dirs(parent); !made) return std::unexpected("建目录失败: " + made.error().text());
    }
    // The argument is const, so the route is normalised in a copy; the caller's record may
    // therefore differ from what reaches the disk.
    Settings copy = settings;
    normalize_agent_runtime(copy);
    std::string text;
    // An exception leaving this function would poison the lock held by the caller, so it becomes
    // an error text. The file has not been touched yet at this point.
    try {
        text = settings_to_json_text(copy, true);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("序列化失败: ") + e.what());
    }
    if (auto w = detail::replace_file_atomically(path, text, 0600); !w) {
        return std::unexpected("写 settings.json 失败: " + w.error().text());
    }
    return {};
}

// The guard lives to the end of the function, so the read and any automatic rewrite finish before
// another holder starts.
std::expected<Settings, std::string> load_settings() {
    auto guard = lock_settings_write();
    if (!guard) return std::unexpected(std::move(guard.error()));
    return read_settings_file();
}

std::expected<void, std::string> save_settings_file(const Settings& settings) {
    auto path = settings_file_path();
    if (!path) return std::unexpected(std::move(path.error()));
    return write_settings_file(settings, *path);
}

// ---------------------------------------------------------------- single-setting updates

std::expected<void, std::string> update_settings_file(
    const std::function<std::expected<void, std::string>(Settings&)>& change) {
    auto path = settings_file_path();
    if (!path) return std::unexpected(std::move(path.error()));
    auto guard = lock_settings_write();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto settings = load_settings_from(*path);
    if (!settings) return std::unexpected(std::move(settings.error()));
    // Runs with the lock held: the callback must not call load_settings or another update. Its
    // error returns before the write, which discards the edits made so far.
    if (auto changed = change(*settings); !changed) return changed;
    return write_settings_file(*settings, *path);
}

// Normalising happens before the lock is taken, and the answer is the normalised form: "  张三   李四
// " gives "张三 李四", and "未署名审阅" clears the name and gives "".
std::expected<std::string, std::string> store_reviewer_name_setting(std::string_view requested) {
    const OptText stored = normalize_stored_reviewer_name(requested);
    auto r = update_settings_file([&](Settings& s) -> std::expected<void, std::string> {
        s.contract_review_reviewer_name = stored;
        return {};
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return stored.value_or("");
}

// Reading and setting the flag under one lock means that, of two callers racing on a fresh file,
// just one gets true. A failed write returns the error instead, leaving the flag unset for the
// next attempt.
std::expected<bool, std::string> mark_tray_hint_shown() {
    bool was_shown = false;
    auto r = update_settings_file([&](Settings& s) -> std::expected<void, std::string> {
        was_shown = s.tray_hint_shown;
        s.tray_hint_shown = true;
        return {};
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return !was_shown;
}

std::expected<void, std::string> store_independent_pi_acknowledgement(const IndependentPiAcknowledgement& ack) {
    return update_settings_file([&](Settings& s) -> std::expected<void, std::string> {
        s.independent_pi_acknowledgement = ack;
        return {};
    });
}

// Replaces the whole identity, logo name included: an argument without logo_file drops the stored
// one.
std::expected<void, std::string> store_export_identity(const ExportIdentitySettings& identity) {
    return update_settings_file([&](Settings& s) -> std::expected<void, std::string> {
        s.export_identity = identity;
        return {};
    });
}

// Records the fixed file name only; no image is read or written here. Without a stored identity a
// default one is created to carry it.
std::expected<void, std::string> store_export_identity_logo() {
    return update_settings_file([&](Settings& s) -> std::expected<void, std::string> {
        if (!s.export_identity) s.export_identity = ExportIdentitySettings{};
        s.export_identity->logo_file = "logo.png";
        return {};
    });
}

std::expected<void, std::string> clear_export_identity_logo_setting() {
    return update_settings_file([&](Settings& s) -> std::expected<void, std::string> {
        // An absent identity stays absent; a present one keeps its other fields.
        if (s.export_identity) s.export_identity->logo_file.reset();
        return {};
    });
}

// ---------------------------------------------------------------- close to tray

namespace {
std::atomic<bool>& close_to_tray_cell() {
    // Holds true until the first set call, so a reader that comes before any settings load sees
    // closing to the tray as enabled.
    static std::atomic<bool> cell{true};
    return cell;
}
}  // namespace

bool close_to_tray_enabled() { return close_to_tray_cell().load(); }
void set_close_to_tray_enabled(bool enabled) { close_to_tray_cell().store(enabled); }

}  // namespace qm::settings
