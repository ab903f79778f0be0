/*
 * Finds, reports on and opens the law database file, and reads or writes the configured path in
 * the settings. Status calls open the file briefly, read its version info and close it again,
 * while open_law_file hands an open handle to the caller. The shared state is a process-wide map
 * from file identity to full-text verdict, guarded by one mutex, which spares later opens of the
 * same file the check.
 */
#include "law/law_db/location.h"

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>

#include "foundation/core/error.h"
#include "foundation/core/utf8.h"
#include "foundation/settings/settings_store.h"
#include "foundation/settings/v5_settings.h"

namespace qm::law_db {

using core::Json;

namespace {
// An absent value becomes JSON null, so the key is still present in the output.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

using FileIdentity = std::tuple<dev_t, ino_t, off_t, std::int64_t>;

// Follows symbolic links, so the identity is that of the target file. If stat fails there is no
// identity, and open_law_file then neither reads nor stores a verdict. Modification time is folded
// into nanoseconds: 2 s and 5 ns give 2000000005.
std::optional<FileIdentity> identity_of(std::string_view path) {
    struct stat st {};
    if (::stat(std::string(path).c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Allocated once and never destroyed, so threads still running during process exit can lock it.
// The map below is kept the same way.
std::mutex& verdict_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
// Hold verdict_mutex() around any use of this map.
std::map<FileIdentity, bool>& verdicts() {
    static auto* v = new std::map<FileIdentity, bool>;
    return *v;
}
}  // namespace

Json law_db_status_json(const LawDbStatus& s) {
    return Json{{"state", s.state},
                {"path", opt(s.path)},
                {"corpus_version", opt(s.corpus_version)},
                {"data_cutoff", opt(s.data_cutoff)},
                {"reason", opt(s.reason)}};
}

// A failed open is a status, not an error: the path stays in the result and the message goes into
// `reason`. This calls open_law_db directly, so the `false` passed as verdict never enters the
// shared map.
LawDbStatus law_db_status(const std::optional<std::string>& path) {
    LawDbStatus status;
    if (!path || core::is_blank(*path)) {
        status.state = "unconfigured";
        return status;
    }
    const std::string p(core::trim_unicode_whitespace(*path));
    status.path = p;
    auto db = open_law_db(p, false);
    if (!db) {
        status.state = "unavailable";
        status.reason = db.error().message();
        return status;
    }
    status.state = "available";
    status.corpus_version = (*db)->info.corpus_version;
    status.data_cutoff = (*db)->info.data_cutoff;
    close_law_db(std::move(*db));
    return status;
}

std::optional<std::filesystem::path> default_law_db_path() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    std::error_code ec;
    std::filesystem::path base = std::filesystem::canonical(home, ec);
    // If the home folder cannot be resolved, the value of HOME is used as it stands.
    if (ec) base = home;
    return base / "lexdepot" / "data" / "law_data.db";
}

Json detect_law_db() {
    if (auto p = default_law_db_path()) {
        struct stat st {};
        if (::stat(p->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            // `found` says only that a regular file is there; the nested status can still be
            // "unavailable" when it does not open as a law database.
            return Json{{"found", true}, {"status", law_db_status_json(law_db_status(core::to_valid_utf8_lossy(p->string())))}};
        }
    }
    return Json{{"found", false}, {"status", law_db_status_json(law_db_status(std::nullopt))}};
}

std::expected<std::optional<std::string>, std::string> load_law_db_path_setting() {
    auto typed = QM_TRY(settings::load_typed_v5_settings());
    // Settings without a migrated section count as no path set, which is a success and not an
    // error.
    if (!typed.settings.migrated) return std::optional<std::string>();
    return typed.settings.migrated->knowledge.law_db_path;
}

std::expected<void, std::string> save_law_db_path_setting(const std::optional<std::string>& path) {
    // The lock is taken before the load and held until return, so no other holder of it can write
    // between this read and the update and have its change overwritten.
    auto guard = QM_TRY(settings::lock_settings_write());
    auto typed = QM_TRY(settings::load_typed_v5_settings_with_variant());
    settings::ensure_migrated(typed.settings).knowledge.law_db_path = path;
    if (auto saved = settings::update_v5_settings(typed.paths, typed.variant, typed.settings); !saved) {
        return std::unexpected("保存本机法条库路径失败: " + saved.error().text());
    }
    return {};
}

std::expected<LawDbHandle, LawDbError> open_law_file(std::string_view path, const LawDbOptions& options) {
    std::optional<bool> known;
    const auto id = identity_of(path);
    if (id) {
        std::lock_guard lock(verdict_mutex());
        if (auto it = verdicts().find(*id); it != verdicts().end()) known = it->second;
    }
    // Opening happens outside the mutex, so a slow check does not block other requests. Two first
    // requests for one file may therefore both work out the verdict; they then store it under the
    // same key.
    auto db = open_law_db(path, known, options);
    // A verdict is stored only after a successful open, and only if it was not already known.
    if (db && id && !known) {
        std::lock_guard lock(verdict_mutex());
        verdicts()[*id] = (*db)->fts_usable;
    }
    return db;
}

}  // namespace qm::law_db
