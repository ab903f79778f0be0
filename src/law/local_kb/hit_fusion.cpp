/*
 * Puts hits that already carry their positions and scores into answer order, working on indices so
 * the entries themselves never move. order_fused_indices splits the indices by which positions are
 * present, sorts the hits that have both with fused_rank_order, sorts each one-sided group with
 * order_single_group, then appends the two groups in turns. is_sentence_like_query judges the
 * query's shape; its kind of answer is the flag that picks the leading group.
 */
#include "law/local_kb/hit_fusion.h"

#include <cmath>

#include "foundation/core/utf8.h"

namespace qm::local_kb {

namespace {

// A missing position adds 2^-64, which a double sum near 1 cannot hold:
// the sum of the present positions' parts is compared first, then the
// count of missing ones (each a 2^-64 more).
double present_part(const RankedPositions& p) {
    // Positions count from 1, so the division never meets zero. Positions 1 and 4 give 1.25, which
    // beats 2 and 2 with 1.0.
    auto part = [](const std::optional<std::uint64_t>& r) { return r ? 1.0 / static_cast<double>(*r) : 0.0; };
    return part(p.first) + part(p.second);
}
int missing_count(const RankedPositions& p) { return (p.first ? 0 : 1) + (p.second ? 0 : 1); }

// The largest value sorts after every real position, which puts a missing one last.
std::uint64_t position_key(const std::optional<std::uint64_t>& r) { return r.value_or(UINT64_MAX); }

// Higher first: b's value against a's.
std::weak_ordering descending(double a, double b) {
    // strong_order gives doubles a total order, NaN included, so the sorts always get a consistent
    // comparison; plain <=> could answer "unordered".
    const auto c = std::strong_order(b, a);
    return c == 0 ? std::weak_ordering::equivalent : c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
}

}  // namespace

std::weak_ordering fused_rank_order(const RankedPositions& a, const RankedPositions& b) {
    if (auto c = descending(present_part(a), present_part(b)); c != 0) return c;
    // The operands are swapped so that more missing positions come first: {1, none} and {2, 2}
    // both sum to 1.0, and the first wins.
    if (auto c = missing_count(b) <=> missing_count(a); c != 0) return c;
    if (auto c = descending(a.first_score + a.second_score, b.first_score + b.second_score); c != 0) return c;
    if (auto c = position_key(a.first) <=> position_key(b.first); c != 0) return c;
    return position_key(a.second) <=> position_key(b.second);
}

bool is_sentence_like_query(std::string_view text) {
    // Nine characters still pass on to the word test; ten are enough alone.
    if (core::count_scalars(text) > 9) return true;
    for (std::string_view word : {"是否", "能否", "有没有", "怎么", "如何", "吗"})
        if (text.find(word) != std::string_view::npos) return true;
    return false;
}

namespace detail {

std::vector<std::size_t> order_single_group(std::vector<std::size_t> group, const std::vector<double>& scores,
                                            const std::vector<std::uint64_t>& ranks) {
    // Scores and ranks are looked up by entry index, not by place in the group, so both must cover
    // all entries.
    std::stable_sort(group.begin(), group.end(), [&](std::size_t a, std::size_t b) {
        if (auto c = descending(scores[a], scores[b]); c != 0) return c < 0;
        return ranks[a] < ranks[b];
    });
    return group;
}

std::vector<std::size_t> order_fused_indices(const std::vector<RankedPositions>& entries, bool sentence_like) {
    std::vector<std::size_t> both, literal, semantic;
    std::vector<double> literal_scores, semantic_scores;
    std::vector<std::uint64_t> literal_ranks, semantic_ranks;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        literal_scores.push_back(e.first_score);
        semantic_scores.push_back(e.second_score);
        literal_ranks.push_back(position_key(e.first));
        semantic_ranks.push_back(position_key(e.second));
        // An entry with neither position joins no group and is left out of the result.
        if (e.first && e.second) both.push_back(i);
        else if (e.first) literal.push_back(i);
        else if (e.second) semantic.push_back(i);
    }
    std::stable_sort(both.begin(), both.end(),
                     [&](std::size_t a, std::size_t b) { return fused_rank_order(entries[a], entries[b]) < 0; });
    literal = order_single_group(std::move(literal), literal_scores, literal_ranks);
    semantic = order_single_group(std::move(semantic), semantic_scores, semantic_ranks);
    std::vector<std::size_t> out = both;
    const auto& lead = sentence_like ? semantic : literal;
    const auto& follow = sentence_like ? literal : semantic;
    // Runs to the longer group's length, so its tail follows once the shorter is used up: literal
    // {0, 2, 3} leading semantic {1} gives 0, 1, 2, 3.
    for (std::size_t i = 0; i < std::max(lead.size(), follow.size()); ++i) {
        if (i < lead.size()) out.push_back(lead[i]);
        if (i < follow.size()) out.push_back(follow[i]);
    }
    return out;
}

}  // namespace detail

}  // namespace qm::local_kb
