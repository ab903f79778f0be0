// The legal-data answer cache inside the knowledge base: raw/yuandian-cache,
// its index.json (key → file, tool, summary, time), the cache key, the one
// process-wide lock around every index change, and the cached lookup. The
// index is written whole through a temporary file and a rename.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "foundation/core/sync.h"
#include "foundation/core/time.h"
#include "law/local_kb/layout.h"

namespace qm::settings {
struct Settings;
}

namespace qm::local_kb {

struct CacheIndexEntry {
    std::string path, query_type, summary, cached_at;
    bool operator==(const CacheIndexEntry&) const = default;
};
using CacheIndex = std::map<std::string, CacheIndexEntry>;

// "{tool}-" and 12 hex digits of MD5("{tool}:{canonical args}").
std::string kb_cache_key(std::string_view tool, const core::Json& args);
std::string canonical_cache_json(const core::Json& value);

// YUANDIAN_CACHE_LOCK: held around every read-modify-write of index.json
// and every cache-file write; a lock left broken is taken over.
struct YuandianCacheLockState {};
core::PoisonableMutex<YuandianCacheLockState>& yuandian_cache_lock();

// The configured root of the legacy settings, with raw/yuandian-cache made.
std::optional<KbLayout> ensure_yuandian_cache_paths(const settings::Settings& settings);
// Missing, unexaminable or blank: empty. Unreadable: Io; invalid: Json.
std::expected<CacheIndex, LocalKbError> load_yuandian_cache_index(const KbLayout& layout);
// The same reading of an index's text (a package's copy, say).
std::expected<CacheIndex, LocalKbError> parse_yuandian_cache_index(std::string_view text);
// More than 2000 entries are cut to the 1500 newest; pretty JSON, written to
// a temporary file, flushed and renamed. The caller holds the lock.
// `before_rename` runs once the temporary file is whole (where tests stop a writer).
std::expected<void, LocalKbError> write_cache_index_json(const KbLayout& layout, const CacheIndex& index,
                                                         const std::function<void()>& before_rename = {});
bool is_plain_cache_file_name(std::string_view name);
bool is_permanent_cache_tool(std::string_view tool);
// "%Y-%m-%d %H:%M:%S"; an RFC 3339 text by its wall clock as written; else
// the first ten bytes as a date at midnight.
std::optional<core::SystemTime> parse_cache_timestamp(std::string_view text);
// The text a `cached_at` sorts by: the plain local form, an RFC 3339 text
// brought into it.
std::string cache_time_sort_text(std::string_view text);

struct YuandianCacheHit {
    std::filesystem::path path;
    std::string text, tool, summary;
    core::SystemTime cached_at{};
    bool permanent = false;
};
std::optional<YuandianCacheHit> lookup_yuandian_cache(const KbLayout& layout, std::string_view tool,
                                                      const core::Json& args,
                                                      const core::Clock& clock = core::system_clock_instance());

// The search note "SEARCH-{key}.md" of a legal-data answer: a front matter
// (time, service tool, compact request, tool name, result count), the same
// in lines a lawyer reads, then one "### 结果 n" block per result item (the
// answer's data list, or its data alone) with the item's non-empty members
// but its content.
std::string render_search_note(std::string_view endpoint, const core::Json& body, std::string_view tool,
                               const core::Json& response, std::string_view cached_at);

// The same look-up by an already made key, kept fresh by the rules of
// `query_type` (the service tool the answer came from).
std::optional<YuandianCacheHit> lookup_yuandian_cache_entry(const KbLayout& layout, const std::string& key,
                                                            std::string_view query_type,
                                                            const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::local_kb
