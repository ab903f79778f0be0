// The quick search's literal half: the parsed texts of the knowledge base's
// four searched folders (topics, sources, case experience, notes) held in
// one process-wide cache bounded to 640 MiB, and the ranked search over it
// (BM25 with phrase, law-name, article and folder bonuses, a coverage value
// per hit). Over the bound, the same search runs without the cache.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "law/local_kb/search.h"
#include "law/local_kb/search_rules.h"  // count_kb_occurrences

namespace qm::local_kb {

inline constexpr std::uint64_t kKbQuickCacheBudget = 671'088'640;  // 640 MiB
inline constexpr std::uint64_t kKbQuickParallelBytes = 4'194'304;

struct KbQuickFile {
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::optional<std::int64_t> mtime_ns;  // since 1970
    KbSearchScope folder = KbSearchScope::Notes;
};

// The parsed text of one file, shared read-only by the cache and searches.
struct KbQuickDoc {
    std::optional<KbEntryValidity> validity;
    std::string relative_path, lower_path, title, lower_title, text;
    std::string lower_text;  // empty when lower-casing changes nothing
    std::string kind;        // topic, source, yuandian, raw, custom
    std::size_t length = 1;  // characters, at least 1
    std::int64_t mtime_secs = 0;
    std::uint64_t size = 0;
    std::optional<std::int64_t> mtime_ns;
    KbSearchScope folder = KbSearchScope::Notes;
    bool unsettled = false;
    // Stands for a listed file the parser left out, so that it is not read
    // again while its size and time stay; never handed to a search.
    bool placeholder = false;
    KbHitMeta card;  // the text read as a source card
    std::string_view lower() const { return lower_text.empty() ? std::string_view(text) : std::string_view(lower_text); }
    std::uint64_t cost() const;
};
using KbQuickDocs = std::vector<std::shared_ptr<const KbQuickDoc>>;

// The .md and .txt files of the four folders, in folder order, links and
// unreadable entries left out.
std::vector<KbQuickFile> list_kb_quick_files(const std::filesystem::path& root);
// None for a file over 5 MiB, not UTF-8, unreadable, or repealed without
// "historical_research_only: true".
std::optional<KbQuickDoc> build_kb_quick_doc(const std::filesystem::path& root, const KbQuickFile& file);
// The shared documents of `files` in list order, reusing settled documents
// whose size and time are unchanged; none when the cache gave up on its
// budget (then it stays out of use until the file count or size changes).
std::optional<KbQuickDocs> refresh_kb_quick_cache(const std::filesystem::path& root,
                                                  const std::vector<KbQuickFile>& files);

struct KbQuickCacheStats {
    std::size_t documents = 0;
    std::uint64_t cost = 0, built = 0;
    bool over_budget = false;
};
KbQuickCacheStats kb_quick_cache_stats();
// Empties the cache and sets its budget (tests give a small one).
void reset_kb_quick_cache(std::uint64_t budget = kKbQuickCacheBudget);

// One ranked literal hit: `scope` is the folder's name, `doc_type` the kind
// label, `relevance` the coverage (below 0.3: low relevance), `match_count`
// the occurrences of all terms in the text.
using KbQuickHit = KbSearchHit;

// The ranked hits (at most `limit`), or the failure of a root that cannot
// be made canonical. Synchronous; callers run it on a blocking thread.
// `used` (optional) receives the cached documents searched, empty when the
// search ran uncached.
std::expected<std::vector<KbQuickHit>, LocalKbError> search_kb_quick_cache(const std::filesystem::path& root,
                                                                           std::string_view query, std::size_t limit,
                                                                           KbQuickDocs* used = nullptr);
// The paths of hits with coverage at least 0.3 (limit 400); empty on any failure.
std::set<std::string> kb_paths_matching_terms(const std::filesystem::path& root, const std::vector<std::string>& terms);
// The same, but none when the search failed, so that a failed search can
// be told from one that matched nothing.
std::optional<std::set<std::string>> kb_paths_matching_terms_if_searched(const std::filesystem::path& root,
                                                                        const std::vector<std::string>& terms);

// The documents of the root, through the cache when it can hold them.
KbQuickDocs kb_quick_documents(const std::filesystem::path& root);
// A hit of the literal-only scan: score and match count are `count`, coverage 1.
KbQuickHit literal_kb_quick_hit(const KbQuickDoc& doc, const std::vector<std::string>& terms, std::uint64_t count);
// The cards directly in wiki/sources among `docs` by the source_path they
// name, each list in name order (as the disk's listing gives it).
WikiSourceMap kb_quick_source_cards(const KbQuickDocs& docs);
// The first 65,536 bytes of the text, cut at a character boundary.
std::string kb_quick_doc_head(const KbQuickDoc& doc);

}  // namespace qm::local_kb
