// The rules the full search and the quick cache's search share: the byte
// search and occurrence count, the shape of a text, the kind label of a
// path, the BM25 score with its phrase, law and folder bonuses, and the
// folding of raw notes into the cards made from them. Only this module's
// two searches include it.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "law/local_kb/search.h"
#include "law/local_kb/validity.h"

namespace qm::local_kb {

// The first place of `needle` at or after `from` (an empty needle stands
// at `from`), npos when there is none.
std::size_t find_kb_bytes(std::string_view hay, std::string_view needle, std::size_t from = 0);
inline bool contains_kb_bytes(std::string_view hay, std::string_view needle) {
    return find_kb_bytes(hay, needle) != std::string_view::npos;
}
// Non-overlapping occurrences of `needle` (0 for an empty one).
std::uint64_t count_kb_occurrences(std::string_view hay, std::string_view needle);

// Characters of text already known to be valid UTF-8, and whether it holds
// an ASCII capital (then its case-folded copy differs).
struct KbTextShape {
    std::size_t scalars = 0;
    bool upper = false;
};
KbTextShape kb_text_shape(std::string_view s);

// topic, source, yuandian, raw or custom, from a relative path with "/".
std::string kb_doc_type(std::string_view relative_path);

inline double round_kb_score(double v) { return std::round(v * 1000.0) / 1000.0; }

// Counts of one term in a document's text, title and path.
struct KbTermCounts {
    std::uint64_t text = 0, title = 0, path = 0;
};

// The BM25 part of a score and what it found.
struct KbTermScore {
    double score = 0;
    std::uint64_t text_hits = 0;  // occurrences of all terms in the text
    std::vector<bool> matched;    // per term: in text, title or path
};

// BM25 over the terms, a title occurrence counting 5 and a path one 3;
// `counts(k)` answers term k's counts, `df` the candidates holding each.
template <class Counts>
KbTermScore score_kb_terms(std::size_t terms, Counts counts, const std::vector<std::uint64_t>& df, std::uint64_t n,
                           double average, std::size_t length) {
    KbTermScore out;
    out.matched.assign(terms, false);
    for (std::size_t k = 0; k < terms; ++k) {
        const KbTermCounts c = counts(k);
        out.text_hits += c.text;
        const double tf = static_cast<double>(c.text) + 5.0 * static_cast<double>(c.title) +
                          3.0 * static_cast<double>(c.path);
        if (tf == 0) continue;
        out.matched[k] = true;
        const double d = static_cast<double>(df[k]);
        const double idf = std::log((static_cast<double>(n) - d + 0.5) / (d + 0.5) + 1.0);
        out.score += idf * tf * 2.2 /
                     (tf + 1.2 * (0.25 + 0.75 * static_cast<double>(length) / std::max(average, 1.0)));
    }
    return out;
}

// Which bonuses a document earned.
struct KbBonusFacts {
    bool phrase = false;       // the whole query, in the title or the text
    bool law_name = false;     // the law name, in the title or the path
    bool law_article = false;  // besides, one of the article forms in the text
};

// Adds the bonuses to `score` in their order: the phrase in the title +24,
// else in the text +8; the law name in title or path +24 and then the
// first article form in the text +60; the folder's kind. The text is only
// searched when the cheaper place did not settle it.
template <class PhraseInText, class ArticleInText>
KbBonusFacts add_kb_bonuses(double& score, bool phrase_in_title, PhraseInText phrase_in_text, bool law_name_matched,
                            ArticleInText article_in_text, std::string_view doc_type) {
    KbBonusFacts facts;
    if (phrase_in_title) {
        score += 24;
        facts.phrase = true;
    } else if (phrase_in_text()) {
        score += 8;
        facts.phrase = true;
    }
    if (law_name_matched) {
        score += 24;
        facts.law_name = true;
        if (article_in_text()) {
            score += 60;
            facts.law_article = true;
        }
    }
    if (doc_type == "topic") score += 8;
    else if (doc_type == "source") score += 6;
    else if (doc_type == "custom") score += 2;
    else if (doc_type == "yuandian") score -= 1;
    return facts;
}

// A hit of a text that is no longer current says so, with its label and note.
inline void set_kb_hit_validity(KbSearchHit& hit, const std::optional<KbEntryValidity>& validity) {
    if (!validity) return;
    hit.non_current = true;
    hit.validity = std::string(validity_label(validity->kind));
    hit.superseded_note = validity->superseded_note;
}

// A positive score to the thousandth and adjusted for the card; others as they are.
inline double finish_kb_score(double score, std::string_view relative_path, const KbHitMeta& meta) {
    return score > 0 ? adjust_kb_hit_score(round_kb_score(score), relative_path, meta) : score;
}

// The card made from a raw note, as a fold puts it in the note's place.
struct KbFoldCard {
    std::string relative_path, title;
    KbHitMeta meta;
    std::optional<std::string> scope;  // the hit's scope; none: the note's
};
using KbCardOf = std::function<std::optional<KbFoldCard>(const std::string& note_path)>;
using KbSourceChanged = std::function<bool(const KbHitMeta& card)>;

// Raw notes folded into their cards (a carded note whose card is not found
// stays itself), the best `limit` kept by score, and `source_changed` set
// on each kept card. `sorted` is in rank order; only its first
// 2 × limit + 20 are looked at.
std::vector<KbSearchHit> fold_kb_hits(std::vector<KbSearchHit> sorted, std::size_t limit, const KbCardOf& card_of,
                                      const KbSourceChanged& source_changed);

}  // namespace qm::local_kb
