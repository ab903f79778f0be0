/*
 * Lists, reads and prunes the legal-data cache through its index. Listing and pruning both take
 * the process-wide cache lock and work on an index loaded afresh under it. Pruning first selects
 * the stale search keys, then unlinks each one's note and raw side file, and writes the index once
 * at the end. Keys and file names are checked before they are joined to the cache folder, and an
 * entry that fails the check loses its registration but no file.
 */
#include "law/local_kb/cache_maintenance.h"

#include <unistd.h>

#include <algorithm>

#include "foundation/core/fs.h"

namespace qm::local_kb {

namespace {

constexpr std::string_view kPrunableSearches[] = {"rh_ft_search",   "rh_fg_search",      "rh_ptal_search",
                                                  "rh_qwal_search", "law_vector_search", "case_vector_search"};

// Removes a regular file or link itself, never what a link points to.
bool remove_file(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0; }

}  // namespace

bool is_valid_cache_key(std::string_view key) {
    if (key.empty() || key.size() > 96) return false;
    for (char c : key) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string raw_side_file_name(std::string_view key) { return "SEARCH-" + std::string(key) + ".raw.json"; }

// The result holds copies, so it stays valid after the lock is released, though the index may have
// changed by then. A damaged index and an index without such entries look the same to the caller.
std::vector<std::pair<std::string, CacheIndexEntry>> list_cache_entries_by_kind(const KbLayout& layout,
                                                                                std::string_view query_type) {
    auto guard = yuandian_cache_lock().lock_ignoring_poison();
    std::vector<std::pair<std::string, CacheIndexEntry>> out;
    auto index = load_yuandian_cache_index(layout);
    if (!index) return out;
    for (const auto& [key, entry] : *index)  // a std::map: already in byte order of the keys
        if (entry.query_type == query_type) out.emplace_back(key, entry);
    return out;
}

// Takes no lock. An invalid key, a missing file and a failed read all give nullopt.
std::optional<std::string> read_cache_raw_json_by_key(const KbLayout& layout, std::string_view key) {
    if (!is_valid_cache_key(key)) return std::nullopt;
    auto text = core::read_file(layout.cache_dir / raw_side_file_name(key));
    if (!text) return std::nullopt;
    return std::move(*text);
}

bool is_prunable_search_entry(const CacheIndexEntry& entry, core::SystemTime now_cst_wall, std::uint32_t max_age_days) {
    if (std::find(std::begin(kPrunableSearches), std::end(kPrunableSearches), entry.query_type) == std::end(kPrunableSearches))
        return false;
    const auto cached = parse_cache_timestamp(entry.cached_at);
    if (!cached) return false;
    // Both times are wall clocks of the same zone, so the offset cancels out. With a limit of 30,
    // an age of 30 days and 60 seconds divides to 30 and stays; 31 full days divide to 31 and go.
    // An entry dated in the future has a negative age and stays.
    const std::int64_t age = core::unix_seconds(now_cst_wall) - core::unix_seconds(*cached);
    if (age <= 0) return false;
    return age / 86400 > static_cast<std::int64_t>(max_age_days);
}

std::expected<CachePruneResult, LocalKbError> prune_yuandian_cache_entries(const KbLayout& layout,
                                                                           std::uint32_t max_age_days,
                                                                           const PruneOptions& options) {
    auto guard = yuandian_cache_lock().lock_ignoring_poison();
    // A damaged index is left as it is: nothing is selected from it, so it is never rewritten.
    CacheIndex index = load_yuandian_cache_index(layout).value_or(CacheIndex{});
    const core::Clock& clock = options.clock ? *options.clock : core::system_clock_instance();
    const auto now = core::from_unix_seconds(core::unix_seconds(clock.now()) + 8 * 3600);
    // Keys are collected first because erasing from the map inside the loop over it would
    // invalidate the iterator.
    std::vector<std::string> keys;
    for (const auto& [key, entry] : index)
        if (is_prunable_search_entry(entry, now, max_age_days)) keys.push_back(key);
    CachePruneResult result;
    for (const auto& key : keys) {
        const CacheIndexEntry& entry = index.at(key);
        // A file already gone adds nothing to removed_files, but its entry is still dropped.
        if (is_plain_cache_file_name(entry.path) && remove_file(layout.cache_dir / entry.path)) ++result.removed_files;
        if (is_valid_cache_key(key) && remove_file(layout.cache_dir / raw_side_file_name(key))) ++result.removed_files;
        index.erase(key);
        ++result.removed_entries;
    }
    // The files go before the index is written. If the write fails or the process dies here, the
    // old index still names them; a later prune selects the same keys again and finishes the job.
    if (result.removed_entries > 0) {
        if (auto written = write_cache_index_json(layout, index, options.before_rename); !written)
            return std::unexpected(written.error());
    }
    return result;
}

}  // namespace qm::local_kb
