/*
 * Gives the program a knowledge base to work with when the settings name none. The start-up thread
 * and the write-back of results both go through create_or_repoint_local_kb, which reads the
 * settings, creates the folders and only then records the root, so a recorded default has its
 * folders. As the two callers may overlap, the recording step checks again under the settings
 * lock, and the loser reports nothing configured. Failures while creating or recording are logged
 * and come back as an empty result, the same as when there was nothing to do.
 */
#include "law/local_kb/startup.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/error_class.h"
#include "foundation/core/panic.h"
#include "foundation/core/utf8.h"
#include "foundation/core/worker_pool.h"
#include "foundation/settings/local_kb.h"
#include "foundation/settings/settings_store.h"
#include "foundation/settings/v5_settings.h"

namespace qm::local_kb {

namespace fs = std::filesystem;

std::expected<bool, std::string> write_typed_v5_kb_settings(const base::V5Paths& paths, base::AppVariant variant,
                                                            std::string_view root_text) {
    {
        // Held from the load to the last write, so no other holder of the lock can change the
        // document between the check and the update.
        auto guard = settings::lock_settings_write();
        if (!guard) return std::unexpected(guard.error());
        auto doc = settings::load_v5_settings(paths, variant);
        if (!doc) return std::unexpected(doc.error().text());
        // Re-checked under the lock: the default is written at most once.
        if (configured_kb_root(variant, *doc)) return false;
        settings::V5MigratedSettings& m = settings::ensure_migrated(*doc);
        m.knowledge.local_kb_root = std::string(root_text);
        m.knowledge.local_kb_enabled = true;
        if (auto w = settings::update_v5_settings(paths, variant, *doc); !w) return std::unexpected(w.error().text());
        // Comes after the v5 update, so a failure there leaves the legacy file untouched. Its own
        // failure is only logged and the result stays true.
        write_legacy_kb_settings(paths, root_text);
    }
    return true;
}

// Loads the file and changes just these two fields, so the other settings in it are carried over.
// If it cannot be read nothing is written, which keeps the unreadable file as it is.
void write_legacy_kb_settings(const base::V5Paths& paths, std::string_view root_text) {
    const fs::path flat = paths.app_root / "settings.json";
    auto legacy = settings::load_settings_from(flat);
    if (!legacy) return base::log_operation_failure("startup", "write_legacy_kb_settings", legacy.error());
    legacy->local_kb_root = std::string(root_text);
    legacy->local_kb_enabled = true;
    if (auto w = settings::write_settings_file(*legacy, flat); !w)
        base::log_operation_failure("startup", "write_legacy_kb_settings", w.error());
}

// Empty when the settings cannot be read, when another root is already set, when a step fails, or
// when someone else recorded a root first; only a root recorded by this very call is returned.
std::optional<std::string> create_or_repoint_local_kb(const base::V5Paths& paths, base::AppVariant variant) {
    auto doc = settings::load_v5_settings(paths, variant);
    if (!doc) return std::nullopt;
    bool repoint = false;
    // A root of nothing but blanks counts as unset. Any other is kept, even if its folder is
    // missing, unless it is the Stable default that this build must leave.
    if (doc->migrated && doc->migrated->knowledge.local_kb_root &&
        !core::is_blank(*doc->migrated->knowledge.local_kb_root)) {
        if (!points_to_stable_default_kb(variant, *doc->migrated->knowledge.local_kb_root)) return std::nullopt;
        repoint = true;
    }
    const std::string root_text = default_kb_root(paths);
    // The settings keep the text as written, such as ~/Documents/知识库, while the file system needs
    // the expanded path.
    const fs::path root(expand_home_path(root_text));
    auto created = settings::create_local_kb_layout(root);
    if (!created) {
        base::log_operation_failure("startup", "create_local_kb", created.error().text());
        return std::nullopt;
    }
    auto written = write_typed_v5_kb_settings(paths, variant, root_text);
    if (!written) {
        base::log_operation_failure("startup", "write_typed_v5_kb_settings", written.error());
        return std::nullopt;
    }
    // A root was recorded between the first load and the lock, so this call must not log or
    // announce one.
    if (!*written) return std::nullopt;
    if (repoint) base::append_diagnostic_log_line("[startup] Dev 知识库原指向正式版知识库,已改指 Dev 自己的目录");
    // Logs a redacted reference in place of the path.
    base::append_diagnostic_log_line(fmt::format("[startup] 自动配置本地知识库 root_ref={} (reused={})",
                                                 base::redacted_ref(root.string()),
                                                 created->reused_existing ? "true" : "false"));
    return root_text;
}

std::optional<KbLayout> kb_layout_for_write_back() {
    auto typed = settings::load_typed_v5_settings();
    if (!typed) return std::nullopt;
    auto layout = configured_kb_layout_of(typed->variant, typed->settings);
    if (!layout) {
        if (create_or_repoint_local_kb(typed->paths, typed->variant)) {
            // The settings loaded above predate the new root, so they are read again to obtain its
            // layout.
            auto again = settings::load_typed_v5_settings();
            if (again) layout = configured_kb_layout_of(again->variant, again->settings);
        }
    }
    if (!layout) return std::nullopt;
    std::error_code ec;
    // A folder that already exists is no error here, so a returned layout has its cache folder
    // ready for writing.
    fs::create_directories(layout->cache_dir, ec);
    if (ec) return std::nullopt;
    return layout;
}

std::optional<std::string> ensure_local_kb_at_startup(const base::V5Paths& paths, base::AppVariant variant,
                                                      const StartupCheckOptions& options) {
    auto configured = create_or_repoint_local_kb(paths, variant);
    // The legacy file follows the v5 document; its own root is kept.
    std::optional<fs::path> stable;
    if (variant == base::AppVariant::Dev) stable = fs::path(expand_home_path(kStableDefaultKbRoot));
    // Runs whether or not a root was configured, and after that step, so that it works from the
    // root just recorded.
    settings::sync_legacy_kb_settings(paths, variant, stable);
    if (configured) {
        // Blocks the calling thread for the whole delay, which is why the check runs on a thread
        // of its own.
        std::this_thread::sleep_for(options.event_delay);
        if (options.emit) options.emit(kLocalKbAutoCreatedEvent, *configured);
    }
    return configured;
}

void start_local_kb_startup_thread(const base::V5Paths& paths, base::AppVariant variant, StartupCheckOptions options) {
    // Everything is captured by value because the thread outlives this call. Whatever emit refers
    // to must stay alive until the delay has passed and the event is sent.
    auto thread = core::spawn_named_thread("local-kb-check", [paths, variant, options = std::move(options)] {
        (void)ensure_local_kb_at_startup(paths, variant, options);
    });
    if (!thread) {
        base::log_operation_failure("startup", "create_local_kb", thread.error().text());
        return;
    }
    thread->detach();
}

}  // namespace qm::local_kb
