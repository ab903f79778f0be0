// Keeping the legal-data cache small and consistent: listing its entries of
// one kind, reading a raw side file by key, and pruning stale searches with
// their files. Detail caches (articles, regulations, cases) are never pruned.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/core/time.h"
#include "law/local_kb/cache.h"
#include "law/local_kb/layout.h"

namespace qm::local_kb {

// 1 to 96 bytes of ASCII letters, digits, "_" or "-".
bool is_valid_cache_key(std::string_view key);
// "SEARCH-{key}.raw.json".
std::string raw_side_file_name(std::string_view key);

// Under the cache lock; an unreadable index gives no entries. Sorted by key.
std::vector<std::pair<std::string, CacheIndexEntry>> list_cache_entries_by_kind(const KbLayout& layout,
                                                                                std::string_view query_type);
std::optional<std::string> read_cache_raw_json_by_key(const KbLayout& layout, std::string_view key);

struct CachePruneResult {
    std::uint32_t removed_entries = 0;
    std::uint32_t removed_files = 0;
};

// A search entry older than max_age_days whole days; `now` is China
// Standard Time read as a wall clock, as cached_at is written.
bool is_prunable_search_entry(const CacheIndexEntry& entry, core::SystemTime now_cst_wall, std::uint32_t max_age_days);

struct PruneOptions {
    const core::Clock* clock = nullptr;    // the system clock when none
    std::function<void()> before_rename;  // runs once the new index is whole, before it replaces the old
};
// Under the cache lock: deletes the selected searches' files and writes the
// index once; an unreadable index removes nothing and stays as it is.
std::expected<CachePruneResult, LocalKbError> prune_yuandian_cache_entries(const KbLayout& layout,
                                                                           std::uint32_t max_age_days,
                                                                           const PruneOptions& options = {});

}  // namespace qm::local_kb
