/*
 * Works out which of a caller's paths the cache index still names. Control runs from
 * registered_yuandian_cache_entries, which derives the layout from the root, to
 * registered_cache_paths, which parses and checks the index and then filters the caller's list
 * against it. An error travels back as a kind with a detail text, and the outer function reduces
 * it to a short code. The index is read and judged under one shared lock, taken after the early
 * exits.
 */
#include "yuandian/legal_data_cache.h"

#include <sys/stat.h>

#include "core/fs.h"
#include "core/json.h"
#include "core/utf8.h"

namespace qm::yuandian {

// Several kinds share a code, so the kind cannot be recovered from it: Io and Json both become
// "io_error".
std::string_view local_kb_error_code(LocalKbErrorKind kind) {
    switch (kind) {
        case LocalKbErrorKind::RootMissing: return "not_found";
        case LocalKbErrorKind::RootNotDirectory: return "internal";
        case LocalKbErrorKind::NoAccess: return "io_error";
        case LocalKbErrorKind::OutsideBase: return "kb_path_unsafe";
        case LocalKbErrorKind::FileMissing: return "not_found";
        case LocalKbErrorKind::FileTooLarge: return "too_big";
        case LocalKbErrorKind::FileLooksBinary: return "too_big";
        case LocalKbErrorKind::Io: return "io_error";
        case LocalKbErrorKind::Json: return "io_error";
        case LocalKbErrorKind::MigrationTargetInvalid: return "internal";
        case LocalKbErrorKind::MigrationCheckFailed: return "internal";
    }
    // Reached just for a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new kind is left out.
    return "internal";
}

std::string CacheIndexError::text() const {
    return (kind == LocalKbErrorKind::Json ? "JSON 错误:" : "IO 错误:") + detail;
}

LegalDataCacheLayout legal_data_cache_layout(const std::filesystem::path& root) {
    LegalDataCacheLayout layout;
    layout.root = root;
    layout.cache_dir = root / "raw" / "yuandian-cache";
    layout.index_file = layout.cache_dir / "index.json";
    return layout;
}

core::PoisonableMutex<LegalDataCacheLockState>& legal_data_cache_lock() {
    // Allocated once and never deleted, so the lock stays usable while other static objects are
    // destroyed at exit. The language makes this first initialisation thread-safe.
    static auto* lock = new core::PoisonableMutex<LegalDataCacheLockState>();
    return *lock;
}

std::expected<std::set<std::string>, CacheIndexError> registered_cache_paths(const LegalDataCacheLayout& layout,
                                                                             const std::vector<std::string>& paths) {
    std::set<std::string> registered;
    if (paths.empty()) return registered;
    struct stat st {};
    if (::stat(layout.index_file.c_str(), &st) != 0) return registered;

    auto guard = legal_data_cache_lock().lock_ignoring_poison();
    auto text = core::read_file(layout.index_file);
    // Past the stat check, a failed read is an error and not an empty answer, so the caller can
    // tell "nothing registered" from "could not look".
    if (!text) return std::unexpected(CacheIndexError{LocalKbErrorKind::Io, text.error().text()});
    if (core::trim_unicode_whitespace(*text).empty()) return registered;
    auto index = core::parse_json(*text);
    if (!index) return std::unexpected(CacheIndexError{LocalKbErrorKind::Json, index.error().text()});
    if (!index->is_object()) {
        return std::unexpected(CacheIndexError{LocalKbErrorKind::Json, "invalid type: expected a map"});
    }
    // Every entry must carry its four texts, or the whole index is invalid.
    std::set<std::string, std::less<>> named;
    // The map key takes no part in the match; the entry's own `path` does. One bad entry fails the
    // call even when the caller asked about other paths.
    for (const auto& [key, entry] : index->items()) {
        if (!entry.is_object()) {
            return std::unexpected(CacheIndexError{LocalKbErrorKind::Json, "invalid type: expected struct entry"});
        }
        for (const char* member : {"path", "query_type", "summary", "cached_at"}) {
            const auto it = entry.find(member);
            if (it == entry.end()) {
                return std::unexpected(
                    CacheIndexError{LocalKbErrorKind::Json, std::string("missing field `") + member + "`"});
            }
            if (!it->is_string()) {
                return std::unexpected(CacheIndexError{LocalKbErrorKind::Json,
                                                       std::string("invalid type: field `") + member +
                                                           "`, expected a string"});
            }
        }
        // The loop above has shown that `path` exists and is a string, which this lookup and
        // conversion rely on.
        named.insert(entry["path"].get<std::string>());
    }
    for (const std::string& p : paths) {
        // Text is compared exactly, so "./a.json" does not match "a.json". Asking for a.json,
        // b.json, a.json when the index names a.json and c.json gives just {a.json}.
        if (named.contains(p)) registered.insert(p);
    }
    return registered;
}

std::expected<std::set<std::string>, std::string_view> registered_yuandian_cache_entries(
    const std::filesystem::path& kb_root, const std::vector<std::string>& relative_paths) {
    if (relative_paths.empty()) return std::set<std::string>();
    auto registered = registered_cache_paths(legal_data_cache_layout(kb_root), relative_paths);
    // The detail text is dropped here. The returned view points at a string literal, so it
    // outlives the error object.
    if (!registered) return std::unexpected(local_kb_error_code(registered.error().kind));
    return std::move(*registered);
}

}  // namespace qm::yuandian
