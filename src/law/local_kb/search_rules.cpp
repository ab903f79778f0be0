/*
 * Searches texts byte by byte for exact needles, measures a text, labels an entry by its path
 * prefix, and merges the hits of raw notes into the hits of their cards. Counting works in stages
 * that hand on one position: a 32-byte scan where the processor has it, a 16-byte scan, then
 * find_kb_bytes for the tail. Matches are counted left to right without overlap in each stage, so
 * the total does not depend on the processor. Folding works on hits that already carry scores, and
 * takes card lookup and the source check as callbacks.
 */
#include "law/local_kb/search_rules.h"

#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstring>

namespace qm::local_kb {

// Chinese text repeats its lead bytes, so the scan looks for places where
// a probe byte and the last byte of the needle both stand, sixteen at a time.
std::size_t find_kb_bytes(std::string_view hay, std::string_view needle, std::size_t from) {
    if (needle.empty()) return from <= hay.size() ? from : std::string_view::npos;
    // Testing from first keeps the unsigned subtraction from wrapping.
    if (from >= hay.size() || hay.size() - from < needle.size()) return std::string_view::npos;
#if defined(__SSE2__)
    if (needle.size() >= 2) {
        // The second byte rather than the first: in UTF-8 Chinese the lead
        // bytes repeat, the continuation bytes much less.
        const std::size_t probe = needle.size() >= 3 ? 1 : 0;
        const std::size_t last = needle.size() - 1;
        const __m128i probe_b = _mm_set1_epi8(needle[probe]);
        const __m128i last_b = _mm_set1_epi8(needle.back());
        const char* base = hay.data();
        std::size_t i = from;
        // The bound covers the farther of the two loads, the one at the last byte. A 6-byte needle
        // has last = 5, so a round reads up to base + i + 20 and needs i + 21 bytes.
        for (; i + last + 16 <= hay.size(); i += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + probe));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + last));
            unsigned mask = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, probe_b), _mm_cmpeq_epi8(b, last_b))));
            while (mask) {
                const unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
                // The mask has already matched the last byte, so comparing the first `last` bytes
                // is enough. Bits are taken lowest first, which makes the answer the leftmost
                // match.
                if (std::memcmp(base + i + bit, needle.data(), last) == 0) return i + bit;
                mask &= mask - 1;
            }
        }
        if (i >= hay.size()) return std::string_view::npos;
        // Fewer than last + 16 bytes remain here, too few for another pair of loads. Starts before
        // i are already ruled out.
        const void* at = ::memmem(base + i, hay.size() - i, needle.data(), needle.size());
        return at ? static_cast<std::size_t>(static_cast<const char*>(at) - base) : std::string_view::npos;
    }
#endif
    const void* at = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - hay.data()) : std::string_view::npos;
}


// Counts characters as the bytes that are not UTF-8 continuation bytes (10xxxxxx), and notes
// whether an ASCII capital occurs. The loop has no branches or early exit so that it can be
// vectorised.
[[gnu::optimize("tree-vectorize")]] KbTextShape kb_text_shape(std::string_view s) {
    std::size_t n = 0;
    unsigned upper = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t i = 0; i < s.size(); ++i) {
        n += (p[i] & 0xC0) != 0x80;
        // The cast wraps bytes below 'A' to large values, so one comparison tests both ends: '@'
        // gives 255, 'Z' gives 25, 'a' gives 32.
        upper |= static_cast<unsigned>(static_cast<unsigned char>(p[i] - 'A') < 26);
    }
    return {n, upper != 0};
}

std::string kb_doc_type(std::string_view rel) {
    if (rel.starts_with("wiki/topics/")) return "topic";
    if (rel.starts_with("wiki/sources/")) return "source";
    if (rel.starts_with("raw/yuandian-cache/")) return "yuandian";
    // Must come after the yuandian-cache test, whose paths also start with raw/. The prefixes use
    // forward slashes, so a path with backslashes ends up as custom.
    if (rel.starts_with("raw/") || rel == "gap-log.md") return "raw";
    return "custom";
}

#if defined(__x86_64__)
namespace {

// The scan below, 32 places at a time, for processors that have AVX2.
// Answers the count and where the wide scan stopped.
[[gnu::target("avx2")]] std::uint64_t count_wide(std::string_view hay, std::string_view needle, std::size_t& stop) {
    const std::size_t probe = needle.size() >= 3 ? 1 : 0;
    const std::size_t last = needle.size() - 1;
    alignas(16) char padded[16] = {};
    std::memcpy(padded, needle.data(), needle.size());
    const __m128i whole = _mm_load_si128(reinterpret_cast<const __m128i*>(padded));
    // One bit for each needle byte, so the zero padding never decides a match: 6 bytes give 0x3F.
    const unsigned want = needle.size() == 16 ? 0xFFFFu : (1u << needle.size()) - 1;
    const __m256i probe_b = _mm256_set1_epi8(needle[probe]);
    const __m256i last_b = _mm256_set1_epi8(needle.back());
    const char* base = hay.data();
    std::uint64_t n = 0;
    std::size_t i = 0;
    // The second condition guards the 16-byte load at a candidate: the last one starts at i + 31
    // and reads up to i + 46.
    while (i + last + 32 <= hay.size() && i + 16 + 32 <= hay.size()) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i + probe));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i + last));
        unsigned mask = static_cast<unsigned>(
            _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, probe_b), _mm256_cmpeq_epi8(b, last_b))));
        std::size_t next = i + 32;
        while (mask) {
            const unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
            const std::size_t at = i + bit;
            if ((static_cast<unsigned>(_mm_movemask_epi8(
                     _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(base + at)), whole))) &
                 want) == want) {
                ++n;
                // Only the first match of a block is taken, and the scan restarts right behind it.
                // Later candidates in the block are seen again from there, while those overlapping
                // the match are skipped.
                next = at + needle.size();
                break;
            }
            mask &= mask - 1;
        }
        i = next;
    }
    stop = i;
    return n;
}

bool has_avx2() {
    // The processor is asked once; initialisation of a local static is safe when several threads
    // arrive together.
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

}  // namespace
#endif

// Counts matches without overlap, so "aa" occurs twice in "aaaa". An empty needle counts as 0;
// find_kb_bytes would find it at the same place forever.
std::uint64_t count_kb_occurrences(std::string_view hay, std::string_view needle) {
    if (needle.empty()) return 0;
    std::uint64_t n = 0;
#if defined(__SSE2__)
    // Needles of 2 to 16 bytes: the probe pair as in find_kb_bytes, the whole
    // needle compared in one load, and the scan goes on past each match.
    if (needle.size() >= 2 && needle.size() <= 16) {
        const std::size_t probe = needle.size() >= 3 ? 1 : 0;
        const std::size_t last = needle.size() - 1;
        alignas(16) char padded[16] = {};
        std::memcpy(padded, needle.data(), needle.size());
        const __m128i whole = _mm_load_si128(reinterpret_cast<const __m128i*>(padded));
        const unsigned want = needle.size() == 16 ? 0xFFFFu : (1u << needle.size()) - 1;
        const __m128i probe_b = _mm_set1_epi8(needle[probe]);
        const __m128i last_b = _mm_set1_epi8(needle.back());
        const char* base = hay.data();
        std::size_t i = 0;
#if defined(__x86_64__)
        if (has_avx2()) n = count_wide(hay, needle, i);
#endif
        while (i + last + 16 <= hay.size()) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + probe));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + last));
            unsigned mask = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, probe_b), _mm_cmpeq_epi8(b, last_b))));
            std::size_t next = i + 16;
            while (mask) {
                const unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
                const std::size_t at = i + bit;
                // With a short needle the block bound does not leave 16 bytes behind each
                // candidate, so near the end the comparison falls back to the needle's own length,
                // which does fit.
                const bool equal =
                    at + 16 <= hay.size()
                        ? (static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + at)), whole))) & want) == want
                        : std::memcmp(base + at, needle.data(), needle.size()) == 0;
                if (equal) {
                    ++n;
                    next = at + needle.size();
                    break;
                }
                mask &= mask - 1;
            }
            i = next;
        }
        for (std::size_t at = find_kb_bytes(hay, needle, i); at != std::string_view::npos;
             at = find_kb_bytes(hay, needle, at + needle.size()))
            ++n;
        return n;
    }
#endif
    // Reached by needles of one byte or more than 16, and by all needles without SSE2.
    for (std::size_t at = find_kb_bytes(hay, needle, 0); at != std::string_view::npos;
         at = find_kb_bytes(hay, needle, at + needle.size()))
        ++n;
    return n;
}

namespace {

// Records the raw note under the card once, however often the same path comes up.
void fold_into(KbSearchHit& card, const KbSearchHit& raw) {
    for (const auto& f : card.meta.folded_originals)
        if (f.relative_path == raw.relative_path) return;
    card.meta.folded_originals.push_back({raw.relative_path, raw.title});
}

}  // namespace

// Expects hits sorted best first. Each hit either joins a result already in out, is turned into
// its card, takes over the place of its raw note, or is added as it is.
std::vector<KbSearchHit> fold_kb_hits(std::vector<KbSearchHit> sorted, std::size_t limit, const KbCardOf& card_of,
                                      const KbSourceChanged& source_changed) {
    // Folding shrinks the list, so more than limit hits go in: a limit of 10 works on the first
    // 40.
    if (sorted.size() > 2 * limit + 20) sorted.resize(2 * limit + 20);
    std::vector<KbSearchHit> out;
    auto index_of = [&](std::string_view path) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < out.size(); ++i)
            if (out[i].relative_path == path) return i;
        return std::nullopt;
    };
    for (auto& hit : sorted) {
        std::string rel = hit.relative_path;
        std::replace(rel.begin(), rel.end(), '\\', '/');
        bool folded = false;
        // The card is already among the results: it keeps its place and score, and the raw note is
        // only listed under it.
        for (auto& o : out) {
            if (o.meta.card_source_path && *o.meta.card_source_path == rel) {
                fold_into(o, hit);
                folded = true;
                break;
            }
        }
        if (folded) continue;
        // A raw note marked as carded whose card has not been met by source path. If card_of finds
        // none, the note goes on to the end of the loop and stands as its own hit.
        if (!hit.meta.card_source_path && hit.meta.wiki_status == "carded") {
            if (auto card = card_of(rel)) {
                if (auto at = index_of(card->relative_path)) {
                    fold_into(out[*at], hit);
                    continue;
                }
                // Starting from a copy keeps the snippet, match count and validity of the raw
                // note, which is what matched; path, title, type and metadata then come from the
                // card.
                KbSearchHit c = hit;
                c.relative_path = std::move(card->relative_path);
                if (card->scope) c.scope = std::move(*card->scope);
                c.doc_type = "source";
                c.title = std::move(card->title);
                c.meta = std::move(card->meta);
                c.meta.folded_originals = {{hit.relative_path, hit.title}};
                c.score = adjust_kb_hit_score(hit.score, c.relative_path, c.meta);
                out.push_back(std::move(c));
                continue;
            }
        } else if (hit.meta.card_source_path) {
            // Here the raw note came first and stands on its own. The card takes over its slot,
            // and the note is moved out beforehand because its path and title are still needed.
            if (auto at = index_of(*hit.meta.card_source_path)) {
                KbSearchHit raw = std::move(out[*at]);
                fold_into(hit, raw);
                out[*at] = std::move(hit);
                continue;
            }
        }
        out.push_back(std::move(hit));
    }
    // Cards carry adjusted scores or sit in a raw note's slot, so the incoming order may no longer
    // hold. Equal scores keep their order.
    std::stable_sort(out.begin(), out.end(), [](const KbSearchHit& a, const KbSearchHit& b) { return a.score > b.score; });
    if (out.size() > limit) out.resize(limit);
    // Runs after the cut, so the callback is called at most limit times.
    for (auto& hit : out)
        if (hit.meta.card_source_path) hit.meta.source_changed = source_changed(hit.meta);
    return out;
}

}  // namespace qm::local_kb
