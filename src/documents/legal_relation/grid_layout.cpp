/*
 * Assigns nodes to grid cells by repeated pairwise swaps, keeping a swap only when the total
 * connector cost falls. The first start puts the best-connected nodes nearest the centre; later
 * starts shuffle the cells with a seeded generator, and the cheapest result wins. The outcome
 * depends on the exact sequence of draws and on stable sorting, so changing either changes the
 * placements for the same seed.
 */
#include "documents/legal_relation/grid_layout.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>

namespace qm::legal_relation {

// Seeds as the reference does for a key of one word. Both mixing loops wrap from the last word to
// index 1 and carry mt[623] into mt[0], and the second continues from the index where the first
// stopped.
LayoutRandom LayoutRandom::from_seed(uint32_t seed) {
    LayoutRandom r;
    auto& mt = r.mt_;
    mt[0] = 19650218u;
    for (uint32_t i = 1; i < 624; ++i) mt[i] = 1812433253u * (mt[i - 1] ^ (mt[i - 1] >> 30)) + i;
    uint32_t i = 1;
    for (int k = 0; k < 624; ++k) {
        mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1664525u)) + seed;
        if (++i >= 624) {
            mt[0] = mt[623];
            i = 1;
        }
    }
    for (int k = 0; k < 623; ++k) {
        mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1566083941u)) - i;
        if (++i >= 624) {
            mt[0] = mt[623];
            i = 1;
        }
    }
    // A fixed nonzero word keeps the state from being all zero, from which the generator would
    // yield zeros forever.
    mt[0] = 0x80000000u;
    // Marks the block as used up, so the first draw regenerates it.
    r.index_ = 624;
    return r;
}

uint32_t LayoutRandom::next_u32() {
    if (index_ >= 624) {
        for (size_t k = 0; k < 624; ++k) {
            const uint32_t y = (mt_[k] & 0x80000000u) | (mt_[(k + 1) % 624] & 0x7FFFFFFFu);
            // Updates in place and in ascending order: from k = 227 on, the word 397 ahead wraps
            // to one already renewed in this round, which the sequence relies on.
            mt_[k] = mt_[(k + 397) % 624] ^ (y >> 1) ^ ((y & 1u) ? 0x9908B0DFu : 0u);
        }
        index_ = 0;
    }
    uint32_t y = mt_[index_++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
}

uint32_t LayoutRandom::below(uint32_t n) {
    // k is the bit length of n. For n = 5 it is 3, so draws run from 0 to 7 and 5, 6 and 7 are
    // drawn again. Zero is not allowed, as the leading-zero count is undefined for it.
    const int k = 32 - __builtin_clz(n);
    while (true) {
        const uint32_t r = k == 32 ? next_u32() : next_u32() >> (32 - k);
        if (r < n) return r;
    }
}

double grid_layout_score(const std::vector<Cell>& cells, const std::vector<std::string>& kinds,
                         const std::vector<EdgePair>& edges) {
    double score = 0;
    std::vector<std::array<int, 4>> sides(cells.size(), {0, 0, 0, 0});  // left, right, top, bottom
    for (const auto& [a, b] : edges) {
        const auto [r1, c1] = cells[a];
        const auto [r2, c2] = cells[b];
        const int dr = std::abs(r1 - r2), dc = std::abs(c1 - c2);
        // Neighbours cost nothing, a straight run of 3 cells costs 3.5, a diagonal step 1.0, and
        // an offset of 1 by 2 costs (3 - 2) * 0.4 + 1.6 = 2.0.
        if ((dr == 0 && dc == 1) || (dc == 0 && dr == 1)) score += 0;
        else if (dr == 0 && dc >= 2) score += dc + 0.5;
        else if (dc == 0 && dr >= 2) score += dr + 0.5;
        else if (dr == 1 && dc == 1) score += 1.0;
        else score += (dr + dc - 2) * 0.4 + 1.6;
        auto count_side = [&](size_t node, Cell self, Cell other) {
            const int ddr = std::abs(self.first - other.first), ddc = std::abs(self.second - other.second);
            // The larger offset picks the side; on a tie the connector loads the left or right
            // side.
            if (ddc < ddr) ++sides[node][other.first > self.first ? 3 : 2];
            else ++sides[node][other.second > self.second ? 1 : 0];
        };
        count_side(a, cells[a], cells[b]);
        count_side(b, cells[b], cells[a]);
    }
    // Two connectors on a side are free; a load of 4 adds 2.5 * 2 = 5.
    for (const auto& s : sides)
        for (int load : s)
            if (load > 2) score += 2.5 * (load - 2);
    for (size_t i = 0; i < cells.size(); ++i) {
        for (size_t j = i + 1; j < cells.size(); ++j) {
            if (kinds[i] != kinds[j]) continue;
            const int d = std::abs(cells[i].first - cells[j].first) + std::abs(cells[i].second - cells[j].second);
            // A flat charge for a pair of one kind that isn't adjacent, however far apart the two
            // are.
            if (d > 1) score += 2.0;
        }
    }
    return score;
}

GridPlacement search_grid_layout(const std::vector<std::string>& kinds, const std::vector<EdgePair>& edges, int rows,
                                 int cols, int restarts, int passes, uint32_t seed) {
    const size_t n = kinds.size();
    std::vector<Cell> all;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) all.push_back({r, c});
    // With an even count this is the upper or left of the two middle lines: 4 rows give row 1.
    const int cr = (rows - 1) / 2, cc = (cols - 1) / 2;
    // Stable, so cells equally far from the centre stay in row order on every platform.
    std::stable_sort(all.begin(), all.end(), [&](const Cell& a, const Cell& b) {
        return std::abs(a.first - cr) + std::abs(a.second - cc) < std::abs(b.first - cr) + std::abs(b.second - cc);
    });
    std::vector<int> degree(n, 0);
    for (const auto& [a, b] : edges) {
        ++degree[a];
        ++degree[b];
    }
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return degree[a] > degree[b]; });

    LayoutRandom random = LayoutRandom::from_seed(seed);
    GridPlacement best;
    bool have = false;
    for (int r = 0; r < restarts; ++r) {
        std::vector<Cell> start = all;
        if (r >= 1) random.shuffle(start);
        std::vector<Cell> cells(n);
        // The grid needs at least n cells, since nodes beyond the last one would all stay at (0,
        // 0). Swaps below only trade cells between nodes, so the set of occupied cells is settled
        // here and changes only with a restart.
        for (size_t k = 0; k < n && k < start.size(); ++k) cells[order[k]] = start[k];
        double current = grid_layout_score(cells, kinds, edges);
        for (int pass = 0; pass < passes; ++pass) {
            bool improved = false;
            for (size_t a = 0; a < n; ++a) {
                for (size_t b = a + 1; b < n; ++b) {
                    std::swap(cells[a], cells[b]);
                    const double s = grid_layout_score(cells, kinds, edges);
                    // The margin keeps rounding noise from counting as progress, which could
                    // otherwise swap equal layouts back and forth until the passes run out.
                    if (s < current - 1e-9) {
                        current = s;
                        improved = true;
                    } else {
                        std::swap(cells[a], cells[b]);
                    }
                }
            }
            if (!improved) break;
        }
        // Strictly less, so on a tie the earlier start is kept.
        if (!have || current < best.score) {
            best = {current, cells};
            have = true;
        }
    }
    return best;
}

}  // namespace qm::legal_relation
