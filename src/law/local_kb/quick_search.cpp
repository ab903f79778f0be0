/*
 * Answers one search box request by running a literal search and a semantic search at the same
 * time and merging their hits. search_kb_quick hands both halves to the shared worker pool, bounds
 * the semantic one with a deadline and then calls merge_kb_quick_results. The literal half turns
 * cached documents into list items and also leaves a map of source cards, which the semantic half
 * reuses when its hits are checked against the files on disk. The merge has to fuse before it
 * folds originals under cards, and fold before it applies the limit, so that folded entries use up
 * no places.
 */
#include "law/local_kb/quick_search.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "foundation/core/worker_pool.h"
#include "law/local_kb/hit_fusion.h"
#include "law/local_kb/quick_cache.h"

namespace qm::local_kb {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr std::uint64_t kDefaultLimit = 20;
// Low-relevance items are appended after the ordinary ones and have this cap of their own, so an
// answer can hold up to the limit plus 20 items.
constexpr std::size_t kLowRelevanceShown = 20;

// Absent gives 20, 0 gives 1 and 500 gives 100.
std::uint64_t effective_limit(const KbQuickSearchOptions& o) {
    return std::clamp<std::uint64_t>(o.limit.value_or(kDefaultLimit), 1, 100);
}

// Eight candidates are fetched per requested item, because exclusion, statutes, low relevance and
// folding all thin the list later. Absent gives 160, 10 gives 80, and 50 or more gives 400; 0
// gives 8, the same as a limit of 1. The inner minimum keeps the multiplication from overflowing
// on a huge limit.
std::size_t candidate_count(const KbQuickSearchOptions& o) {
    const std::uint64_t limit = o.limit.value_or(kDefaultLimit);
    if (limit == 0) return 8;
    return static_cast<std::size_t>(std::min<std::uint64_t>(8 * std::min<std::uint64_t>(limit, 100), 400));
}

// An empty result means absent, null or of the wrong type; the last case also fills `why`, so a
// caller must look at `why` before it falls back to the default.
std::optional<bool> flag_of(const Json& options, std::string_view key, std::string& why) {
    const auto it = options.find(key);
    if (it == options.end() || it->is_null()) return std::nullopt;
    if (!it->is_boolean()) {
        why = std::string(key) + " 应为 true / false";
        return std::nullopt;
    }
    return it->get<bool>();
}

// The returned view points into `buf`, which must outlive it. The dot is looked for after the last
// slash, so "v1.2/readme" has no extension, while "a/b.MD" gives "md".
std::string_view extension_lower(std::string_view rel, std::string& buf) {
    const std::size_t slash = rel.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    buf = dot == std::string_view::npos ? std::string() : core::ascii_lower(name.substr(dot + 1));
    return buf;
}

// In UTF-8 a byte of the form 10xxxxxx continues a character, so an offset on one would cut it in
// half. The end of the text counts as a boundary, since a passage's end is exclusive.
bool on_boundary(std::string_view text, std::uint64_t at) {
    return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// Blank lines are skipped, so "\n\n# A\ntext" gives "# A"; a passage of nothing but whitespace
// gives none.
std::optional<std::string> first_line_of(std::string_view passage) {
    std::size_t from = 0;
    // After a trailing newline `from` equals the size, which substr still accepts; the next step
    // moves it past the size and ends the loop.
    while (from <= passage.size()) {
        std::size_t nl = passage.find('\n', from);
        if (nl == std::string_view::npos) nl = passage.size();
        const std::string_view line = core::trim_unicode_whitespace(passage.substr(from, nl - from));
        if (!line.empty()) return std::string(core::prefix_scalars(line, 60));
        from = nl + 1;
    }
    return std::nullopt;
}

// The checks a semantic hit must pass; none when it is dropped.
std::optional<KbListItem> semantic_item(const fs::path& root, const KbQuickSemanticHit& hit,
                                        std::optional<WikiSourceMap>& cards) {
    // The path was named by the service, so it has to pass the exclusion rules and resolve under
    // the root before the file is touched.
    if (kb_path_is_excluded(hit.relative_path)) return std::nullopt;
    const auto path = resolve_kb_relative_path(root, hit.relative_path);
    if (!path) return std::nullopt;
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link is refused instead of followed. The size
    // is checked before the file is read into memory.
    if (::lstat(path->c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kKbMaxFileBytes)
        return std::nullopt;
    std::string ext;
    if (const auto e = extension_lower(hit.relative_path, ext); e != "md" && e != "txt") return std::nullopt;
    const auto bytes = core::read_file(*path);
    // The offsets count bytes of the file as it was indexed. After any edit the same offsets could
    // point at unrelated text, so a different hash drops the hit.
    if (!bytes || core::sha256_hex(*bytes) != hit.content_sha256) return std::nullopt;
    const std::string& text = *bytes;
    // The order test refuses empty and reversed ranges, and the boundary tests keep half a
    // character out of the snippet and the locate line.
    if (!core::is_valid_utf8(text) || !(hit.start < hit.end && hit.end <= text.size()) || !on_boundary(text, hit.start) ||
        !on_boundary(text, hit.end))
        return std::nullopt;
    const auto head = read_kb_entry_head(*path);
    if (!head) return std::nullopt;
    const KbEntryFacts facts = classify_kb_entry_text(hit.relative_path, *head, kb_file_mtime_secs(*path));
    // Statutes are refused here whatever the options say; includeStatutes affects the literal half
    // alone.
    if (facts.zone == "statute") return std::nullopt;
    const std::string_view passage = std::string_view(text).substr(hit.start, hit.end - hit.start);
    KbListItem item = kb_list_item_of(hit.relative_path, kb_entry_title(hit.relative_path, *head), facts);
    item.snippet = collapse_whitespace(core::prefix_scalars(passage, 160));
    item.locate = first_line_of(passage);
    item.matched_by = {"semantic"};
    item.actions = kb_entry_actions(root, hit.relative_path, facts.kind, facts.pending, facts.skipped,
                                    facts.has_front_matter, cards);
    // The card facts are built from the whole file, not the passage. The source is compared just
    // for entries that name one.
    KbHitMeta card = build_kb_hit_meta(hit.relative_path, text);
    if (card.card_source_path) card.source_changed = kb_card_source_changed(root, card);
    apply_kb_card_facts(item, card);
    return item;
}

// The literal-only scan: every term's occurrences in the text and title.
std::vector<KbQuickHit> scan_literal_only(const fs::path& root, const std::vector<std::string>& raw_terms,
                                          std::size_t candidates, KbQuickDocs& docs) {
    // Terms are trimmed, lower-cased in ASCII and made unique, so "ABC" and " abc " count once and
    // match the documents' lower-cased text. If none is left, the function returns before it fills
    // `docs`.
    std::vector<std::string> terms;
    for (const auto& t : raw_terms) {
        std::string lowered = core::ascii_lower(core::trim_unicode_whitespace(t));
        if (!lowered.empty() && std::find(terms.begin(), terms.end(), lowered) == terms.end())
            terms.push_back(std::move(lowered));
    }
    if (terms.empty()) return {};
    docs = kb_quick_documents(root);
    struct Scored {
        std::size_t doc;
        std::uint64_t score;
    };
    std::vector<Scored> scored;
    for (std::size_t i = 0; i < docs.size(); ++i) {
        std::uint64_t score = 0;
        // A term found three times in the text and once in the title adds 4, and the terms' counts
        // are summed.
        for (const auto& t : terms)
            score += count_kb_occurrences(docs[i]->lower(), t) + count_kb_occurrences(docs[i]->lower_title, t);
        if (score > 0) scored.push_back({i, score});
    }
    // Equal scores put the newer file first; the stable sort leaves files of the same time in
    // document order.
    std::stable_sort(scored.begin(), scored.end(), [&](const Scored& a, const Scored& b) {
        if (a.score != b.score) return a.score > b.score;
        return docs[a.doc]->mtime_secs > docs[b.doc]->mtime_secs;
    });
    if (scored.size() > candidates) scored.resize(candidates);
    std::vector<KbQuickHit> hits;
    for (const auto& s : scored) hits.push_back(literal_kb_quick_hit(*docs[s.doc], terms, s.score));
    return hits;
}

}  // namespace

// Checking does not stop at the first error: each one overwrites `why`, so a bad flag together
// with a bad limit reports the limit.
std::expected<KbQuickSearchOptions, std::string> decode_kb_quick_search_options(const Json& options) {
    KbQuickSearchOptions out;
    if (options.is_null()) return out;
    if (!options.is_object()) return std::unexpected(std::string("options 应为对象"));
    std::string why;
    // The field keeps its default when the key is absent or null.
    auto take = [&](std::string_view key, bool& field) {
        if (auto v = flag_of(options, key, why)) field = *v;
    };
    take("includeStatutes", out.include_statutes);
    take("literalOnly", out.literal_only);
    take("includeLowRelevance", out.include_low_relevance);
    if (const auto it = options.find("limit"); it != options.end() && !it->is_null()) {
        // A number stored as unsigned skips the signed read, where a value above the signed range
        // could look negative. 2.0 is refused as well, being a floating-point value.
        if (!it->is_number_integer() || (!it->is_number_unsigned() && it->get<std::int64_t>() < 0))
            why = "limit 应为非负整数";
        else
            out.limit = it->get<std::uint64_t>();
    }
    if (!why.empty()) return std::unexpected(why);
    return out;
}

// Both search modes end in the same loop, which classifies each hit, holds back weak ones and
// builds the items in rank order.
KbLiteralOutcome kb_quick_literal_search(const fs::path& root, const std::vector<std::string>& terms,
                                         const KbQuickSearchOptions& options) {
    KbLiteralOutcome out;
    std::string query;
    for (const auto& t : terms) {
        const std::string_view trimmed = core::trim_unicode_whitespace(t);
        if (trimmed.empty()) continue;
        if (!query.empty()) query += ' ';
        query += trimmed;
    }
    // With nothing but blank terms the outcome stays empty and no document is loaded.
    if (query.empty()) return out;
    const std::size_t candidates = candidate_count(options);
    std::vector<KbQuickHit> hits;
    KbQuickDocs docs;
    if (options.literal_only) {
        hits = scan_literal_only(root, terms, candidates, docs);
    } else {
        auto found = search_kb_quick_cache(root, query, candidates, &docs);
        // A search that could not run gives an empty outcome, not an error, so the semantic half
        // can still answer.
        if (!found) return out;
        hits = std::move(*found);
    }
    // The heads and the cards come from the texts just searched.
    std::unordered_map<std::string_view, const KbQuickDoc*> by_path;
    // The keys are views of the paths inside the documents, so `docs` has to stay alive and
    // unchanged while this map is in use.
    for (const auto& d : docs) by_path.emplace(d->relative_path, d.get());
    if (!docs.empty()) out.source_cards = kb_quick_source_cards(docs);
    for (const auto& hit : hits) {
        if (kb_path_is_excluded(hit.relative_path)) continue;
        const auto cached = by_path.find(hit.relative_path);
        // The head is taken from the cached document when there is one, which spares a disk read
        // and keeps it in line with the text that was searched.
        const auto head = cached != by_path.end() ? std::optional<std::string>(kb_quick_doc_head(*cached->second))
                                                  : read_kb_entry_head(root / hit.relative_path);
        if (!head) continue;
        const KbEntryFacts facts = classify_kb_entry_text(hit.relative_path, *head, hit.modified_at);
        // Withheld statutes leave before the relevance test, so they do not add to the
        // low-relevance count.
        if (facts.zone == "statute" && !options.include_statutes) continue;
        // A relevance of exactly 0.3 is still relevant. In literal-only mode the threshold does
        // not apply.
        const bool relevant = options.literal_only || !(hit.relevance < 0.3);
        if (!relevant) {
            // The path is noted even when the item is also shown; the merge later subtracts those
            // that reached the answer.
            out.low_relevance_paths.push_back(hit.relative_path);
            if (!options.include_low_relevance) continue;
        }
        KbListItem item = kb_list_item_of(hit.relative_path, hit.title, facts);
        item.snippet = hit.snippet;
        item.matched_by = {"literal"};
        item.non_current = facts.non_current || hit.non_current;
        item.low_relevance = !relevant;
        item.actions = kb_entry_actions(root, hit.relative_path, facts.kind, facts.pending, facts.skipped,
                                        facts.has_front_matter, out.source_cards);
        apply_kb_card_facts(item, hit.meta);
        out.items.push_back(std::move(item));
        if (out.items.size() >= candidates) break;
    }
    return out;
}

KbQuickSearchResult merge_kb_quick_results(const fs::path& root, const std::vector<std::string>& terms,
                                           const KbQuickSearchOptions& options, KbLiteralOutcome literal,
                                           const KbSemanticOutcome& semantic) {
    KbQuickSearchResult out;
    FusedResearchList<KbListItem> fused;
    auto same = [](const KbListItem& a, const KbListItem& b) { return a.relative_path == b.relative_path; };
    std::uint64_t rank = 0;
    // The rank is the item's place in the literal list, from 1, so the order the literal search
    // returned is what gets fused.
    for (auto& item : literal.items) fuse_research_hit(fused, std::move(item), ++rank, ResearchMatchSource::literal, same);
    // This is a reference, so the semantic items work with the map the literal half left behind.
    std::optional<WikiSourceMap>& cards = literal.source_cards;
    for (const auto& list : semantic.hits_per_term) {
        std::set<std::string> taken;
        std::uint64_t term_rank = 0;
        for (const auto& hit : list) {
            // The first passage of a file stands for it within a term's list. The path is taken
            // before the check, so a stale file with several passages is counted as dropped once
            // per term.
            if (!taken.insert(hit.relative_path).second) continue;
            auto item = semantic_item(root, hit, cards);
            if (!item) {
                ++out.semantic.dropped;
                continue;
            }
            // The rank advances for accepted hits alone: if the first hit is dropped, the second
            // gets rank 1.
            fuse_research_hit(fused, std::move(*item), ++term_rank, ResearchMatchSource::semantic, same);
        }
    }

    const std::string first_term = terms.empty() ? std::string() : terms.front();
    std::vector<KbListItem> ordered;
    for (const std::size_t i : order_fused_hits(fused, is_sentence_like_query(first_term))) {
        KbListItem item = std::move(fused[i].hit);
        item.matched_by = fused[i].matched_by();
        // An entry that both halves found is not weak, so it joins the ordinary items even when
        // its literal relevance was below the threshold.
        if (fused[i].literal_best && fused[i].semantic_best) item.low_relevance = false;
        ordered.push_back(std::move(item));
    }

    // Originals leave the list for the cards made from them.
    std::vector<std::pair<std::string, std::string>> pairs;
    // Each pair holds the original's path first and the card's second, in ranked order.
    for (const auto& item : ordered)
        if (item.card_source_path) pairs.emplace_back(*item.card_source_path, item.relative_path);
    std::vector<KbListItem> kept;
    std::vector<std::pair<std::string, KbEntryRef>> folds;  // card path, original
    for (auto& item : ordered) {
        // The first match wins, so an original with two cards goes under the higher-ranked one.
        // The second condition keeps a card that names itself as its source from disappearing from
        // the list.
        const auto pair = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) {
            return p.first == item.relative_path && p.second != item.relative_path;
        });
        if (pair == pairs.end()) {
            kept.push_back(std::move(item));
            continue;
        }
        folds.emplace_back(pair->second, KbEntryRef{item.relative_path, item.title});
    }
    // Folds are attached in a second pass because a card can rank below its original and would not
    // be in `kept` yet.
    for (auto& [card_path, original] : folds) {
        for (auto& item : kept) {
            if (item.relative_path != card_path) continue;
            const bool present = std::any_of(item.folded_originals.begin(), item.folded_originals.end(),
                                             [&](const KbEntryRef& r) { return r.relative_path == original.relative_path; });
            if (!present) item.folded_originals.push_back(original);
            break;
        }
    }

    const std::uint64_t limit = effective_limit(options);
    std::vector<KbListItem> low;
    // The loop runs on after the limit is reached, since low-relevance items may still follow.
    for (auto& item : kept) {
        if (item.low_relevance) {
            if (low.size() < kLowRelevanceShown) low.push_back(std::move(item));
        } else if (out.items.size() < limit) {
            out.items.push_back(std::move(item));
        }
    }
    for (auto& item : low) out.items.push_back(std::move(item));

    out.semantic.unavailable = semantic.unavailable;
    out.semantic.timed_out = semantic.timed_out;
    // The code is derived by comparing the message text, so a service reporting this state must
    // use the shared constant word for word.
    if (semantic.unavailable && *semantic.unavailable == kKbSemanticNotRunning)
        out.semantic.unavailable_code = "semantic_not_running";
    std::set<std::string> returned;
    for (const auto& item : out.items) returned.insert(item.relative_path);
    // This counts weak literal paths missing from the final list. One that the semantic half
    // brought in after all is not counted.
    for (const auto& path : literal.low_relevance_paths)
        if (!returned.contains(path)) ++out.low_relevance_omitted;
    return out;
}

KbQuickSearchResult search_kb_quick(const std::optional<fs::path>& root, const std::vector<std::string>& terms,
                                    const KbQuickSearchOptions& options,
                                    const std::optional<std::string>& semantic_address,
                                    const KbSemanticSearch* semantic_search) {
    // The default result has `configured` false, which tells a missing base apart from a search
    // without hits.
    if (!root) return KbQuickSearchResult{};
    auto literal_task = core::WorkerPool::shared().submit(
        [root = *root, terms, options] { return kb_quick_literal_search(root, terms, options); });

    KbSemanticOutcome semantic;
    if (!options.literal_only) {
        // The clock starts before the task is submitted, so time spent queued in the pool counts
        // against the limit.
        const auto started = std::chrono::steady_clock::now();
        const std::string address(semantic_address ? core::trim_unicode_whitespace(*semantic_address) : "");
        if (address.empty() || !semantic_search || !*semantic_search) {
            semantic.unavailable = std::string(kKbSemanticUnconfigured);
        } else {
            // The task captures copies because after a timeout it may still be running when this
            // function has returned.
            auto task = core::WorkerPool::shared().submit(
                [search = *semantic_search, address, root = *root, terms] { return search(address, root, terms); });
            auto done = task.wait(core::CancelToken::never(), started + kKbSemanticStageLimit);
            if (done) {
                semantic = std::move(*done);
            } else if (done.error().kind == core::TaskErrorKind::TimedOut) {
                // The request goes on within its own limits; its answer is not awaited.
                task.cancel();
                semantic.timed_out = true;
            } else {
                semantic.unavailable = std::string(kKbSemanticNotRunning);
            }
            // This also covers an outcome in which the service itself reported the timeout:
            // partial hits and any reason are removed, so a timeout is reported alone.
            if (semantic.timed_out) {
                semantic.hits_per_term.clear();
                semantic.unavailable.reset();
            }
        }
    }

    KbLiteralOutcome literal;
    // The literal half has no deadline. If its task fails, the semantic hits are still merged with
    // an empty literal outcome.
    if (auto done = literal_task.wait()) literal = std::move(*done);
    else base::append_diagnostic_log_line("[kb-quick] code=literal_join_failed");
    KbQuickSearchResult result = merge_kb_quick_results(*root, terms, options, std::move(literal), semantic);
    result.configured = true;
    base::append_diagnostic_log_line("[kb-quick] search_v5_kb_quick code=ok items=" + std::to_string(result.items.size()) +
                                     " dropped=" + std::to_string(result.semantic.dropped));
    return result;
}

// The two reason keys are left out when unset, while timedOut and dropped are present in any case;
// the tests compare the whole object.
Json KbSemanticStatus::to_json() const {
    Json j = Json::object();
    if (unavailable) j["unavailable"] = *unavailable;
    if (unavailable_code) j["unavailableCode"] = *unavailable_code;
    j["timedOut"] = timed_out;
    j["dropped"] = dropped;
    return j;
}

Json KbQuickSearchResult::to_json() const {
    Json list = Json::array();
    for (const auto& item : items) list.push_back(item.to_json());
    Json j = Json::object();
    j["configured"] = configured;
    j["items"] = std::move(list);
    j["semantic"] = semantic.to_json();
    j["lowRelevanceOmitted"] = low_relevance_omitted;
    return j;
}

}  // namespace qm::local_kb
