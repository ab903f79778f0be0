/*
 * Serves ranked text searches over four knowledge base folders from one process-wide store of
 * parsed files. A search lists the files on disk, has the store reconcile itself with that list
 * under its mutex, then matches and scores the returned documents without the lock, since they are
 * immutable and shared by pointer. Statistics for scoring are gathered from the matching documents
 * first, and only then are hits scored, sorted, trimmed, given snippets and folded with their
 * source cards. When the store would exceed its budget it empties itself and callers take a path
 * that reads the files directly.
 */
#include "law/local_kb/quick_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "foundation/core/encoding.h"
#include "foundation/core/utf8.h"
#include "law/local_kb/entry_header.h"
#include "law/local_kb/search_rules.h"

namespace qm::local_kb {

namespace fs = std::filesystem;

namespace {

// The two arrays are paired by index in list_kb_quick_files, so an entry added, removed or moved
// in one needs the same change in the other. Their order is also the listing order, which decides
// the last ties in the ranking.
constexpr KbSearchScope kQuickFolders[] = {KbSearchScope::Topics, KbSearchScope::Sources,
                                           KbSearchScope::CasesExperience, KbSearchScope::Notes};
constexpr std::string_view kQuickFolderPaths[] = {"wiki/topics", "wiki/sources", "raw/cases-experience", "raw/notes"};

// The extension is lower-cased first, so "NOTE.MD" is accepted as well as "note.md".
bool quick_extension(const fs::path& p) {
    const std::string ext = core::ascii_lower(p.extension().string());
    return ext == ".md" || ext == ".txt";
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A file written so recently that a later write in the same clock tick
// could leave its size and time unchanged.
bool is_unsettled(const std::optional<std::int64_t>& mtime_ns) {
    // Without a time nothing can prove the file unchanged, so it counts as unsettled and is parsed
    // again on each refresh. A time in the future is treated the same way until the clock passes
    // it.
    if (!mtime_ns) return true;
    const std::int64_t now = now_ns();
    if (*mtime_ns > now) return true;
    // A time on an exact second suggests a file system that stores no fractions, so it gets two
    // seconds instead of 100 ms. With now at 6,500,000,000, a time of 5,000,000,000 is still
    // unsettled (1.5 s is under 2 s), while 5,000,000,001 is settled.
    const bool whole_second = *mtime_ns >= 0 && *mtime_ns % 1'000'000'000 == 0;
    const std::int64_t window = whole_second ? 2'000'000'000 : 100'000'000;
    return now - *mtime_ns < window;
}

// Reads at most the size seen on the open descriptor. The kind and size are checked again here
// because the path may have changed since it was listed; O_NOFOLLOW makes the open fail if its
// last component has become a link.
std::optional<std::string> read_plain_file(const fs::path& path, std::uint64_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) {
        ::close(fd);
        return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    // A read may return fewer bytes than asked or be interrupted by a signal, hence the loop. If
    // the file shrank after fstat, read returns 0 early and the resize below drops the zero bytes
    // that were never filled.
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(got);
    return bytes;
}

// ---------------------------------------------------------------- the cache

struct KbQuickCache {
    // Guards the other fields. The functions that use the cache take it themselves and it is not
    // recursive, so none of them may be called while it is held.
    std::mutex mu;
    std::optional<fs::path> root;
    // Keyed by the full path as listed. Holding shared pointers lets a search keep using a
    // document after a later refresh has dropped it from here.
    std::unordered_map<std::string, std::shared_ptr<const KbQuickDoc>> documents;
    // cost must equal the sum of cost() over documents, so each insertion and removal adjusts it.
    // built counts parses since the last clear, placeholders included.
    std::uint64_t cost = 0, built = 0;
    // The file count and byte sum at which the cache last gave up; while a listing yields the same
    // pair, refreshes return at once. clear() leaves it alone, so callers decide whether it is
    // kept.
    std::optional<std::pair<std::size_t, std::uint64_t>> over_budget;
    std::uint64_t budget = kKbQuickCacheBudget;

    void clear() {
        documents.clear();
        cost = 0;
        built = 0;
    }
};

// A function-local static is constructed on first use, and the language makes that construction
// happen once even if several threads arrive together.
KbQuickCache& quick_cache() {
    static KbQuickCache cache;
    return cache;
}

std::optional<fs::path> canonical_of(const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

}  // namespace

// Counts string bytes only, not the struct or the map. lower_text adds nothing when lower-casing
// changed nothing, so a 3,000-byte text weighs 3,000 without capitals and 6,000 with them, plus
// paths and titles.
std::uint64_t KbQuickDoc::cost() const {
    return relative_path.size() + lower_path.size() + title.size() + lower_title.size() + text.size() + lower_text.size();
}

namespace {

// Depth first in directory order; entries are looked at through their
// folder's descriptor, links never followed.
void walk_quick_folder(int dir_fd, const fs::path& dir, KbSearchScope folder, std::unordered_set<std::string>& taken,
                       std::vector<KbQuickFile>& out) {
    // On success the stream owns dir_fd and closedir closes it; on failure ownership stays here,
    // so it is closed by hand. The caller must not close the descriptor in either case.
    DIR* d = ::fdopendir(dir_fd);
    if (!d) {
        ::close(dir_fd);
        return;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // d_type is only a shortcut, as some file systems report it as unknown. A link that gets
        // past it is described as a link by the no-follow stat, so it fails both the directory and
        // the regular-file test below.
        if (e->d_type == DT_LNK || ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const fs::path path = dir / e->d_name;
        if (S_ISDIR(st.st_mode)) {
            // Opening relative to the parent's descriptor with O_NOFOLLOW keeps the walk inside
            // the tree even if the entry is swapped for a link after the stat. The recursive call
            // takes over the new descriptor.
            const int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) walk_quick_folder(sub, path, folder, taken, out);
            continue;
        }
        if (!S_ISREG(st.st_mode) || !quick_extension(path)) continue;
        // A path is listed once, under the folder that reached it first. The refresh relies on
        // distinct paths, since its map holds one document for each.
        if (!taken.insert(path.string()).second) continue;
        const std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
        out.push_back({path, static_cast<std::uint64_t>(st.st_size), ns, folder});
    }
    ::closedir(d);
}

}  // namespace

std::vector<KbQuickFile> list_kb_quick_files(const fs::path& root) {
    std::vector<KbQuickFile> out;
    std::unordered_set<std::string> taken;
    for (std::size_t f = 0; f < std::size(kQuickFolders); ++f) {
        const fs::path dir = root / kQuickFolderPaths[f];
        // A folder that is absent, or is itself a link, fails to open and simply contributes no
        // files.
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) walk_quick_folder(fd, dir, kQuickFolders[f], taken, out);
    }
    return out;
}

std::optional<KbQuickDoc> build_kb_quick_doc(const fs::path& root, const KbQuickFile& file) {
    KbQuickDoc doc;
    // Judged before the read on purpose. If the age were taken afterwards, a write just after the
    // read could share the old time and size while the document already passed as settled, and the
    // stale text would be reused.
    doc.unsettled = is_unsettled(file.mtime_ns);
    if (file.size > kKbMaxFileBytes) return std::nullopt;
    auto bytes = read_plain_file(file.path, kKbMaxFileBytes);
    if (!bytes || !core::is_valid_utf8(*bytes)) return std::nullopt;
    doc.text = std::move(*bytes);
    // The validity reader finds nothing in a text that names none of its markers.
    if (contains_kb_bytes(doc.text, "时效性") || contains_kb_bytes(doc.text, "sxx") || contains_kb_bytes(doc.text, "validity") ||
        contains_kb_bytes(doc.text, "historical_research_only"))
        doc.validity = kb_entry_validity(doc.text);
    // Repealed law is left out unless its own header carries the research flag. Only the part
    // before the body is searched, so a mention in the body does not count, and a text without a
    // header is left out.
    if (doc.validity && doc.validity->kind == KbEntryValidity::Kind::InactiveLaw) {
        const auto offset = kb_body_offset(doc.text);
        const std::string_view header = offset ? std::string_view(doc.text).substr(0, *offset) : std::string_view();
        if (core::ascii_lower(read_kb_header_value(header, "historical_research_only").value_or("")) != "true")
            return std::nullopt;
    }
    const fs::path rel = file.path.lexically_relative(root);
    // A file that does not lie below root keeps its full path, since a relative form would climb
    // out with "..".
    doc.relative_path = rel.empty() || rel.native().starts_with("..") ? file.path.string() : rel.string();
    doc.lower_path = core::ascii_lower(doc.relative_path);
    doc.title = kb_entry_title(doc.relative_path, doc.text);
    doc.lower_title = core::ascii_lower(doc.title);
    const KbTextShape shape = kb_text_shape(doc.text);
    // Stored only when the text has capitals, which saves a second copy of unchanged texts.
    // Readers must go through lower(), because an empty lower_text means that text itself is
    // already lower case.
    if (shape.upper) doc.lower_text = core::ascii_lower(doc.text);
    doc.kind = kb_doc_type(doc.relative_path);
    // The floor of 1 keeps an empty file from entering the length statistics as zero.
    doc.length = std::max<std::size_t>(1, shape.scalars);
    doc.mtime_ns = file.mtime_ns;
    doc.mtime_secs = file.mtime_ns && *file.mtime_ns > 0 ? *file.mtime_ns / 1'000'000'000 : 0;
    doc.size = file.size;
    doc.folder = file.folder;
    doc.card = build_kb_hit_meta(doc.relative_path, doc.text);
    return doc;
}

std::optional<KbQuickDocs> refresh_kb_quick_cache(const fs::path& root, const std::vector<KbQuickFile>& files) {
    KbQuickCache& cache = quick_cache();
    // The lock is held through the whole refresh, file reads included, so a second search waits
    // and then finds the documents ready rather than parsing them twice.
    std::lock_guard<std::mutex> lock(cache.mu);
    const fs::path canonical = canonical_of(root).value_or(root);
    // Only one root is held at a time: a different one empties the cache and forgets the earlier
    // refusal. The canonical form keeps two spellings of the same folder from counting as a
    // change.
    if (!cache.root || *cache.root != canonical) {
        cache.clear();
        cache.over_budget.reset();
        cache.root = canonical;
    }
    // Files over the size limit are not summed, as the builder rejects them without reading and
    // they end up as weightless placeholders.
    std::uint64_t sum = 0;
    for (const auto& f : files)
        if (f.size <= kKbMaxFileBytes) sum += f.size;
    if (cache.over_budget && cache.over_budget->first == files.size() && cache.over_budget->second == sum)
        return std::nullopt;
    auto give_up = [&] {
        cache.clear();
        cache.over_budget = std::make_pair(files.size(), sum);
        return std::nullopt;
    };
    // A guess made before any file is read: two copies of each text plus 1,024 bytes per file for
    // paths and titles. With the default budget of 671,088,640 and 10,000 files, 10,240,000 goes
    // to the files, so the texts may total up to 330,424,320 bytes.
    if (2 * sum + 1024 * static_cast<std::uint64_t>(files.size()) > cache.budget) return give_up();
    cache.over_budget.reset();
    // Documents whose files have vanished from the list are dropped first, so that their cost does
    // not count against the new ones.
    std::unordered_set<std::string> listed;
    listed.reserve(files.size());
    for (const auto& f : files) listed.insert(f.path.string());
    for (auto it = cache.documents.begin(); it != cache.documents.end();) {
        if (!listed.contains(it->first)) {
            cache.cost -= it->second->cost();
            it = cache.documents.erase(it);
        } else {
            ++it;
        }
    }
    // Reused documents first; the others are built on worker threads.
    KbQuickDocs out(files.size());
    std::vector<std::size_t> to_build;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        auto found = cache.documents.find(f.path.string());
        // Size and time must both match, and the document must have been settled when it was
        // built. Placeholders are reused under the same test, which spares rejected files another
        // read.
        if (found != cache.documents.end() && !found->second->unsettled && found->second->size == f.size &&
            found->second->mtime_ns == f.mtime_ns) {
            out[i] = found->second;
            continue;
        }
        // The outdated document must go before the rebuild, because emplace below does not replace
        // an existing key, and its cost has to leave the total with it.
        if (found != cache.documents.end()) {
            cache.cost -= found->second->cost();
            cache.documents.erase(found);
        }
        to_build.push_back(i);
    }
    // Slot k belongs to the file at to_build[k] and is written by the one thread that claimed k,
    // so the workers need no lock among themselves. They must not touch the cache, whose lock is
    // held by the calling thread.
    std::vector<std::shared_ptr<const KbQuickDoc>> built(to_build.size());
    auto build_one = [&](std::size_t k) {
        const KbQuickFile& file = files[to_build[k]];
        if (auto d = build_kb_quick_doc(canonical, file)) {
            built[k] = std::make_shared<const KbQuickDoc>(std::move(*d));
            return;
        }
        KbQuickDoc placeholder;  // no texts, so it weighs nothing
        placeholder.placeholder = true;
        placeholder.unsettled = is_unsettled(file.mtime_ns);
        placeholder.size = file.size;
        placeholder.mtime_ns = file.mtime_ns;
        placeholder.folder = file.folder;
        built[k] = std::make_shared<const KbQuickDoc>(std::move(placeholder));
    };
    // Up to 64 files are parsed on the calling thread, where starting workers would gain little.
    if (to_build.size() < 65) {
        for (std::size_t k = 0; k < to_build.size(); ++k) build_one(k);
    } else {
        const unsigned hw = std::thread::hardware_concurrency();
        const std::size_t workers = hw == 0 ? 2 : std::clamp<unsigned>(hw, 2, 8);
        // Each fetch-and-increment hands out an index once, so a slow file holds up one worker and
        // not the others. The threads join when the vector leaves this block, before the slots are
        // read below.
        std::atomic<std::size_t> next{0};
        std::vector<std::jthread> threads;
        for (std::size_t w = 0; w < workers; ++w)
            threads.emplace_back([&] {
                for (std::size_t k = next++; k < to_build.size(); k = next++) build_one(k);
            });
    }
    for (std::size_t k = 0; k < to_build.size(); ++k) {
        if (!built[k]) continue;
        ++cache.built;
        cache.cost += built[k]->cost();
        cache.documents.emplace(files[to_build[k]].path.string(), built[k]);
        out[to_build[k]] = std::move(built[k]);
        // The estimate can be too low, for example when files grew after being listed, so the
        // exact cost is checked after each insertion. Giving up here empties the cache and
        // discards the documents gathered so far.
        if (cache.cost > cache.budget) return give_up();
    }
    // Placeholders stay in the cache but not in the result. The result keeps list order, yet its
    // indexes no longer match those of files.
    std::erase_if(out, [](const auto& d) { return !d || d->placeholder; });
    return out;
}

KbQuickCacheStats kb_quick_cache_stats() {
    KbQuickCache& cache = quick_cache();
    std::lock_guard<std::mutex> lock(cache.mu);
    return {cache.documents.size(), cache.cost, cache.built, cache.over_budget.has_value()};
}

// The recorded refusal is cleared too; otherwise an unchanged set of files would stay refused
// under the new, perhaps larger, budget.
void reset_kb_quick_cache(std::uint64_t budget) {
    KbQuickCache& cache = quick_cache();
    std::lock_guard<std::mutex> lock(cache.mu);
    cache.clear();
    cache.root.reset();
    cache.over_budget.reset();
    cache.budget = budget;
}

// When the cache refuses, the documents are built one after another and kept only by the caller,
// so each such call reads the files again. A root that cannot be resolved gives an empty list.
KbQuickDocs kb_quick_documents(const fs::path& root) {
    const auto canonical = canonical_of(root);
    if (!canonical) return {};
    const auto files = list_kb_quick_files(*canonical);
    if (auto docs = refresh_kb_quick_cache(*canonical, files)) return std::move(*docs);
    KbQuickDocs out;
    for (const auto& f : files)
        if (auto d = build_kb_quick_doc(*canonical, f)) out.push_back(std::make_shared<const KbQuickDoc>(std::move(*d)));
    return out;
}

// ---------------------------------------------------------------- ranking

namespace {

void fill_hit_of_doc(KbQuickHit& hit, const KbQuickDoc& doc) {
    hit.relative_path = doc.relative_path;
    hit.scope = std::string(kb_search_scope_name(doc.folder));
    hit.title = doc.title;
    hit.doc_type = doc.kind;
    hit.modified_at = doc.mtime_secs;
    set_kb_hit_validity(hit, doc.validity);
}

// The three count lists run parallel to the query's terms, and doc is an index into the document
// list, so a candidate has meaning only beside the lists it was made from.
struct Candidate {
    std::size_t doc = 0;
    std::vector<std::uint32_t> in_text, in_title, in_path;
    bool phrase_in_title = false, phrase_in_text = false;
};

// Per term, the shorter terms inside it: a text lacking one lacks the longer.
std::vector<std::vector<std::size_t>> term_parts(const std::vector<std::string>& terms) {
    // For the terms "lease" and "lease term", the second one's parts hold the index of the first.
    // Only strictly shorter terms qualify, so two equal terms never refer to each other.
    std::vector<std::vector<std::size_t>> parts(terms.size());
    for (std::size_t k = 0; k < terms.size(); ++k)
        for (std::size_t j = 0; j < terms.size(); ++j)
            if (j != k && !terms[j].empty() && terms[j].size() < terms[k].size() &&
                terms[k].find(terms[j]) != std::string::npos)
                parts[k].push_back(j);
    return parts;
}

std::optional<Candidate> match_doc(std::size_t index, const KbQuickDoc& doc, const std::vector<std::string>& terms,
                                   std::string_view phrase, const std::vector<std::size_t>& by_length,
                                   const std::vector<std::vector<std::size_t>>& parts) {
    Candidate c;
    c.doc = index;
    c.in_text.assign(terms.size(), 0);
    c.in_title.assign(terms.size(), 0);
    c.in_path.assign(terms.size(), 0);
    bool any = false;
    const std::string_view text = doc.lower();
    // Shorter terms must come first, because a longer term reads the text counts of its parts. If
    // "lease" has 0 occurrences, "lease term" gets 0 without a scan. Titles and paths are short
    // and are scanned regardless.
    for (const std::size_t k : by_length) {
        bool possible = true;
        for (const std::size_t p : parts[k]) possible = possible && c.in_text[p] > 0;
        auto clamp = [](std::uint64_t n) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX)); };
        c.in_text[k] = possible ? clamp(count_kb_occurrences(text, terms[k])) : 0;
        c.in_title[k] = clamp(count_kb_occurrences(doc.lower_title, terms[k]));
        c.in_path[k] = clamp(count_kb_occurrences(doc.lower_path, terms[k]));
        any = any || c.in_text[k] || c.in_title[k] || c.in_path[k];
    }
    if (!any) return std::nullopt;
    // The phrase is looked for here, on the matching threads: a scan of the whole text.
    c.phrase_in_title = contains_kb_bytes(doc.lower_title, phrase);
    c.phrase_in_text = !c.phrase_in_title && contains_kb_bytes(text, phrase);
    return c;
}

std::vector<Candidate> find_candidates(const KbQuickDocs& docs, const std::vector<std::string>& terms,
                                       std::string_view phrase) {
    std::vector<std::size_t> by_length(terms.size());
    for (std::size_t k = 0; k < terms.size(); ++k) by_length[k] = k;
    std::stable_sort(by_length.begin(), by_length.end(),
                     [&](std::size_t a, std::size_t b) { return terms[a].size() < terms[b].size(); });
    const auto parts = term_parts(terms);
    std::uint64_t bytes = 0;
    for (const auto& d : docs) bytes += d->text.size();
    std::vector<Candidate> out;
    // Threads are used only with at least 65 documents and enough text; failing either test, one
    // thread does the scan.
    if (docs.size() < 65 || bytes < kKbQuickParallelBytes) {
        for (std::size_t i = 0; i < docs.size(); ++i)
            if (auto c = match_doc(i, *docs[i], terms, phrase, by_length, parts)) out.push_back(std::move(*c));
        return out;
    }
    constexpr std::size_t kChunk = 64;
    // Rounded up so the last, shorter chunk is covered: 130 documents give (130 + 63) / 64 = 3
    // chunks, the third holding documents 128 and 129.
    const std::size_t chunks = (docs.size() + kChunk - 1) / kChunk;
    const unsigned hw = std::thread::hardware_concurrency();
    const std::size_t workers = std::min<std::size_t>(chunks, hw == 0 ? 2 : std::clamp<unsigned>(hw, 2, 8));
    // One list per chunk restores document order whichever thread finishes first. Joined in chunk
    // order below, the result equals that of the single-threaded scan, so ties in the ranking do
    // not vary between runs.
    std::vector<std::vector<Candidate>> per_chunk(chunks);
    std::atomic<std::size_t> next{0};
    {
        // The inner block exists to join the threads: their destructors wait for completion before
        // per_chunk is read.
        std::vector<std::jthread> threads;
        threads.reserve(workers);
        for (std::size_t w = 0; w < workers; ++w) {
            threads.emplace_back([&] {
                for (std::size_t chunk = next++; chunk < chunks; chunk = next++) {
                    const std::size_t end = std::min(docs.size(), (chunk + 1) * kChunk);
                    for (std::size_t i = chunk * kChunk; i < end; ++i)
                        if (auto c = match_doc(i, *docs[i], terms, phrase, by_length, parts))
                            per_chunk[chunk].push_back(std::move(*c));
                }
            });
        }
    }
    for (auto& chunk : per_chunk)
        for (auto& c : chunk) out.push_back(std::move(c));
    return out;
}

// Accepts "wiki/sources/a.md" but neither "wiki/sources/b/a.md" nor "wiki/sources/a.txt". The view
// points into the document and must not outlive it.
std::optional<std::string_view> card_source_of(const KbQuickDoc& doc) {
    static constexpr std::string_view kDir = "wiki/sources/";
    const std::string_view rel = doc.relative_path;
    if (!rel.starts_with(kDir) || rel.substr(kDir.size()).find('/') != std::string_view::npos || !rel.ends_with(".md"))
        return std::nullopt;
    return rel;
}

// Looks only at the first 65,536 bytes, so a header that does not end within them counts as
// absent.
std::optional<std::string> header_source_path(std::string_view text) {
    const std::string_view head = text.substr(0, std::min<std::size_t>(text.size(), 65'536));
    const auto offset = kb_body_offset(head);
    const std::string_view header = offset ? head.substr(0, *offset) : std::string_view();
    return read_kb_header_value(header, "source_path");
}

// source_path → the cards naming it, in name order, from the cached texts.
using CardIndex = std::map<std::string, std::vector<const KbQuickDoc*>>;
// The index borrows pointers into docs, which must outlive it. Sorting before grouping puts each
// list in path order, and a list exists only once a card was added, so its front is present.
CardIndex card_index_of(const KbQuickDocs& docs) {
    std::vector<const KbQuickDoc*> cards;
    for (const auto& d : docs)
        if (card_source_of(*d)) cards.push_back(d.get());
    std::sort(cards.begin(), cards.end(),
              [](const KbQuickDoc* a, const KbQuickDoc* b) { return a->relative_path < b->relative_path; });
    CardIndex index;
    for (const KbQuickDoc* c : cards)
        if (auto source = header_source_path(c->text)) index[*source].push_back(c);
    return index;
}

// Searches the same four folders with the same snippet width as the cached path. A failure in that
// search comes back as no hits.
std::vector<KbQuickHit> search_uncached(const fs::path& root, std::string_view query, std::size_t limit) {
    KbSearchOptions options;
    options.scopes = std::vector<KbSearchScope>(std::begin(kQuickFolders), std::end(kQuickFolders));
    options.limit = limit;
    options.snippet_window = 200;
    auto found = search_kb_entries(root, query, options);
    return found ? std::move(*found) : std::vector<KbQuickHit>();
}

}  // namespace

// Blank queries, and those that yield no terms, succeed with no hits; the blank test comes before
// root is resolved, so even a bad root is no error then.
std::expected<std::vector<KbQuickHit>, LocalKbError> search_kb_quick_cache(const fs::path& root, std::string_view query,
                                                                           std::size_t limit, KbQuickDocs* used) {
    // Cleared first so that each early return, including the uncached one, leaves the caller an
    // empty list and not documents of an earlier search.
    if (used) used->clear();
    if (core::is_blank(query)) return std::vector<KbQuickHit>();
    const auto canonical = canonical_of(root);
    if (!canonical) return std::unexpected(LocalKbError::of(LocalKbError::Kind::RootNotFound, root.string()));
    const KbQueryPlan plan = build_kb_query_plan(query, false);
    if (plan.query.empty() || plan.terms.empty()) return std::vector<KbQuickHit>();
    const auto files = list_kb_quick_files(*canonical);
    auto docs = refresh_kb_quick_cache(*canonical, files);
    if (!docs) return search_uncached(*canonical, query, limit);

    const std::vector<Candidate> candidates = find_candidates(*docs, plan.terms, plan.query);
    // The collection for scoring is the set of candidates, not the whole knowledge base. Three
    // candidates of lengths 100, 200 and 600 give n = 3 and an average of 300; the floor of 1
    // avoids dividing by zero when nothing matched.
    const std::uint64_t n = std::max<std::uint64_t>(1, candidates.size());
    double total_length = 0;
    for (const auto& c : candidates) total_length += static_cast<double>((*docs)[c.doc]->length);
    const double average = total_length / static_cast<double>(n);
    // Counts candidates, not occurrences: a term found in both title and text of one document adds
    // 1, so no entry exceeds n. It must be complete before the first score is computed.
    std::vector<std::uint64_t> df(plan.terms.size(), 0);
    for (const auto& c : candidates)
        for (std::size_t k = 0; k < plan.terms.size(); ++k)
            if (c.in_text[k] || c.in_title[k] || c.in_path[k]) ++df[k];

    struct Scored {
        std::size_t candidate;
        double score, coverage;
        std::uint64_t hits;
    };
    std::vector<Scored> scored;
    scored.reserve(candidates.size());
    for (std::size_t ci = 0; ci < candidates.size(); ++ci) {
        const Candidate& c = candidates[ci];
        const KbQuickDoc& doc = *(*docs)[c.doc];
        const KbTermScore terms = score_kb_terms(
            plan.terms.size(), [&](std::size_t k) { return KbTermCounts{c.in_text[k], c.in_title[k], c.in_path[k]}; }, df,
            n, average, doc.length);
        double score = terms.score;
        const std::uint64_t hits = terms.text_hits;
        // score is passed in and raised in place. The phrase and article tests are handed over as
        // functions, so the scan of the text for article forms happens only if it is asked for.
        const KbBonusFacts facts = add_kb_bonuses(
            score, c.phrase_in_title, [&] { return c.phrase_in_text; },
            plan.law_name &&
                (contains_kb_bytes(doc.lower_title, *plan.law_name) || contains_kb_bytes(doc.lower_path, *plan.law_name)),
            [&] {
                return std::any_of(plan.article_forms.begin(), plan.article_forms.end(),
                                   [&](const std::string& form) { return contains_kb_bytes(doc.lower(), form); });
            },
            doc.kind);
        // Here the law name alone settles the query, with or without its article.
        const double coverage =
            facts.phrase || facts.law_name ? 1.0 : kb_clause_coverage(plan.terms, terms.matched, plan.clauses, df, n);
        score = finish_kb_score(score, doc.relative_path, doc.card);
        if (score <= 0) continue;
        scored.push_back({ci, score, coverage, std::min<std::uint64_t>(hits, UINT32_MAX)});
    }
    // Equal scores put the newer file first, and the stable sort leaves those still equal in
    // listing order.
    std::stable_sort(scored.begin(), scored.end(), [&](const Scored& a, const Scored& b) {
        if (a.score != b.score) return a.score > b.score;
        return (*docs)[candidates[a.candidate].doc]->mtime_secs > (*docs)[candidates[b.candidate].doc]->mtime_secs;
    });
    // Folding may merge hits, so more than limit are kept: a limit of 10 keeps 40. The cut comes
    // before the snippets, which are then made only for the hits that remain.
    if (scored.size() > 2 * limit + 20) scored.resize(2 * limit + 20);
    std::vector<std::string> snippet_terms{plan.query};
    for (const auto& f : plan.article_forms) snippet_terms.push_back(f);
    for (const auto& t : plan.terms) snippet_terms.push_back(t);
    std::vector<KbQuickHit> hits;
    hits.reserve(scored.size());
    for (auto& s : scored) {
        const KbQuickDoc& doc = *(*docs)[candidates[s.candidate].doc];
        KbQuickHit hit;
        fill_hit_of_doc(hit, doc);
        hit.snippet = kb_snippet(doc.text, doc.lower(), snippet_terms, 200);
        hit.meta = doc.card;
        hit.score = s.score;
        hit.relevance = s.coverage;
        hit.match_count = static_cast<std::uint32_t>(s.hits);
        hits.push_back(std::move(hit));
    }
    // Built on the first request and then kept for the rest of the search, so a search whose
    // folding asks for no card skips the header reads.
    std::optional<CardIndex> cards;
    const KbCardOf card_of = [&](const std::string& note) -> std::optional<KbFoldCard> {
        if (!cards) cards = card_index_of(*docs);
        const auto found = cards->find(note);
        if (found == cards->end()) return std::nullopt;
        // When several cards name the same source, the first in path order stands for it.
        const KbQuickDoc& card = *found->second.front();
        return KbFoldCard{card.relative_path, card.title, card.card, std::string(kb_search_scope_name(KbSearchScope::Sources))};
    };
    const fs::path& root_path = *canonical;
    const KbSourceChanged source_changed = [&](const KbHitMeta& card) { return kb_card_source_changed(root_path, card); };
    auto finished = fold_kb_hits(std::move(hits), limit, card_of, source_changed);
    // Must come after folding, because card_of reads the documents through docs and would find an
    // empty list once they were moved out.
    if (used) *used = std::move(*docs);
    return finished;
}

WikiSourceMap kb_quick_source_cards(const KbQuickDocs& docs) {
    WikiSourceMap map;
    for (const auto& [source, cards] : card_index_of(docs))
        for (const KbQuickDoc* c : cards) map[source].push_back({c->relative_path, kb_entry_header_title(c->relative_path, kb_quick_doc_head(*c))});
    return map;
}

std::string kb_quick_doc_head(const KbQuickDoc& doc) {
    // Moves back while the byte at the cut is a UTF-8 continuation byte. If a three-byte character
    // starts at 65,535, the cut drops from 65,536 to 65,535 and leaves it out whole. A text that
    // fits is returned entire.
    std::size_t n = std::min<std::size_t>(doc.text.size(), 65'536);
    while (n > 0 && n < doc.text.size() && (static_cast<unsigned char>(doc.text[n]) & 0xC0) == 0x80) --n;
    return doc.text.substr(0, n);
}

std::optional<std::set<std::string>> kb_paths_matching_terms_if_searched(const fs::path& root,
                                                                        const std::vector<std::string>& terms) {
    std::string joined;
    for (const auto& t : terms) joined += (joined.empty() ? "" : " ") + t;
    // No usable terms is an answer, not a failure: the set is empty but present, even when root
    // does not exist.
    if (core::is_blank(joined)) return std::set<std::string>{};
    auto hits = search_kb_quick_cache(root, joined, 400);
    if (!hits) return std::nullopt;
    std::set<std::string> out;
    for (const auto& h : *hits)
        if (h.relevance >= 0.3) out.insert(h.relative_path);
    return out;
}

std::set<std::string> kb_paths_matching_terms(const fs::path& root, const std::vector<std::string>& terms) {
    return kb_paths_matching_terms_if_searched(root, terms).value_or(std::set<std::string>{});
}

KbQuickHit literal_kb_quick_hit(const KbQuickDoc& doc, const std::vector<std::string>& terms, std::uint64_t count) {
    KbQuickHit hit;
    fill_hit_of_doc(hit, doc);
    hit.snippet = kb_snippet(doc.text, doc.lower(), terms, 200);
    hit.meta = doc.card;
    hit.score = static_cast<double>(count);
    hit.relevance = 1.0;
    // The count is capped to fit its field, while score keeps the larger value as a double, so the
    // order between very frequent matches survives.
    hit.match_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, UINT32_MAX));
    return hit;
}

}  // namespace qm::local_kb
