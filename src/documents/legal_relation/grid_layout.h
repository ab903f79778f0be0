// Placing a map's modules into the cells of a candidate grid: a
// deterministic multi-start local search over assignments, scored by how
// well the connectors will route (short straight neighbours free; long or
// diagonal connectors, overloaded box sides and separated modules of one
// kind cost). Its restarts draw from a bit-exact 32-bit Mersenne Twister
// seeded like the reference `init_by_array`, so every machine gets the same
// placements as the shipped layout tables.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "documents/legal_relation/map.h"

namespace qm::legal_relation {

inline constexpr uint32_t kLayoutSeed = 20260915;

class LayoutRandom {
public:
    static LayoutRandom from_seed(uint32_t seed);
    uint32_t next_u32();
    // Uniform in [0, n), 1 <= n: rejection on the top bits of one draw each.
    uint32_t below(uint32_t n);
    // Fisher–Yates from the end.
    template <class T>
    void shuffle(std::vector<T>& items) {
        for (size_t i = items.size(); i-- > 1;) std::swap(items[i], items[below(static_cast<uint32_t>(i + 1))]);
    }

private:
    std::array<uint32_t, 624> mt_{};
    size_t index_ = 624;
};

using Cell = std::pair<int, int>;  // (row, column)

struct GridPlacement {
    double score = 0;
    std::vector<Cell> cells;  // one per node
};

GridPlacement search_grid_layout(const std::vector<std::string>& kinds, const std::vector<EdgePair>& edges, int rows,
                                 int cols, int restarts, int passes, uint32_t seed);
double grid_layout_score(const std::vector<Cell>& cells, const std::vector<std::string>& kinds,
                         const std::vector<EdgePair>& edges);

}  // namespace qm::legal_relation
