// Merging ranked hit lists from a literal and a semantic search into one
// list of distinct hits by reciprocal-rank fusion, and the answer order:
// hits found both ways first, then the literal-only and semantic-only ones
// taken in turn, the query's shape deciding which of the two leads. Generic
// over the hit type: the knowledge-base quick search keys its entries by
// relative path, quick research its articles by their identity.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::local_kb {

enum class ResearchMatchSource { literal, semantic };
inline constexpr double kFusionRankConstant = 60.0;

// The positions a hit got in the two stages' rankings (counted from 1) and
// its two relevance scores: the record both merges order by.
struct RankedPositions {
    std::optional<std::uint64_t> first, second;
    double first_score = 0, second_score = 0;
};
// Fused score (1/position per stage, a missing one 2^-64), then the score
// sum, higher first; then the first and the second position, lower first,
// missing last. `less` means `a` comes before `b`.
std::weak_ordering fused_rank_order(const RankedPositions& a, const RankedPositions& b);

// More than 9 characters, or one of 是否 能否 有没有 怎么 如何 吗.
bool is_sentence_like_query(std::string_view text);

template <class Hit>
struct FusedResearchHit {
    Hit hit;
    std::optional<std::uint64_t> literal_best, semantic_best;
    double literal_score = 0, semantic_score = 0;

    bool seen(ResearchMatchSource s) const {
        return s == ResearchMatchSource::literal ? literal_best.has_value() : semantic_best.has_value();
    }
    // "literal" before "semantic".
    std::vector<std::string> matched_by() const {
        std::vector<std::string> out;
        if (literal_best) out.emplace_back("literal");
        if (semantic_best) out.emplace_back("semantic");
        return out;
    }
};
template <class Hit>
using FusedResearchList = std::vector<FusedResearchHit<Hit>>;

// Records one hit at `rank` of a list of `source`. The first hit seen for
// an identity keeps its fields; a later one only adds its rank.
template <class Hit, class SameIdentity>
void fuse_research_hit(FusedResearchList<Hit>& list, Hit hit, std::uint64_t rank, ResearchMatchSource source,
                       SameIdentity same) {
    auto it = std::find_if(list.begin(), list.end(), [&](const FusedResearchHit<Hit>& e) { return same(e.hit, hit); });
    if (it == list.end()) {
        list.push_back(FusedResearchHit<Hit>{std::move(hit), std::nullopt, std::nullopt, 0, 0});
        it = std::prev(list.end());
    }
    const double contribution = 1.0 / (kFusionRankConstant + static_cast<double>(rank));
    auto& best = source == ResearchMatchSource::literal ? it->literal_best : it->semantic_best;
    auto& score = source == ResearchMatchSource::literal ? it->literal_score : it->semantic_score;
    score += contribution;
    if (!best || rank < *best) best = rank;
}

namespace detail {
// Sorts one single-source group: fused score higher first, then best rank.
std::vector<std::size_t> order_single_group(std::vector<std::size_t> group, const std::vector<double>& scores,
                                            const std::vector<std::uint64_t>& ranks);
std::vector<std::size_t> order_fused_indices(const std::vector<RankedPositions>& entries, bool sentence_like);
}  // namespace detail

// Indices into `list` in answer order.
template <class Hit>
std::vector<std::size_t> order_fused_hits(const FusedResearchList<Hit>& list, bool sentence_like) {
    std::vector<RankedPositions> positions;
    positions.reserve(list.size());
    for (const auto& e : list) positions.push_back({e.literal_best, e.semantic_best, e.literal_score, e.semantic_score});
    return detail::order_fused_indices(positions, sentence_like);
}

}  // namespace qm::local_kb
