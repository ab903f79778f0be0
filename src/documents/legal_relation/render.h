// The rendering pipeline of a legal-relation map: style and emphasis
// checked, the map parsed and counted, a layout taken from the cache or
// searched (table lookup, grid search, refinement, guard), drawn, and
// restyled. The command serialises renders through the lock of one
// process-wide layout cache.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/core/sync.h"
#include "documents/legal_relation/map.h"
#include "documents/legal_relation/tables.h"

namespace qm::legal_relation {

// At most 32 layouts by structure key; a 33rd empties it first.
class LayoutCache {
public:
    static constexpr size_t kCapacity = 32;
    std::optional<RelationLayout> get(std::string_view key) const;
    void put(std::string key, const RelationLayout& layout);
    size_t size() const { return entries_.size(); }

private:
    std::vector<std::pair<std::string, RelationLayout>> entries_;
};

// "[ids][from>to,…][1 when tall, else 0]".
std::string relation_layout_key(const RelationMap& map, bool tall);
RelationLayout clone_relation_layout(const RelationLayout& layout);

// A map is tall when some module's name and note take more than 2 lines.
bool needs_tall_modules(const RelationMap& map);

std::expected<RelationLayout, std::string> layout_relation_map(const RelationMap& map, const std::vector<EdgePair>& edges,
                                                               const std::vector<std::string>& kinds, bool tall,
                                                               const LayoutTables& tables = shipped_layout_tables());

// The search over the plan's candidate grids (and their fallbacks): the
// best layout that passes the guard, else the best one.
std::expected<RelationLayout, std::string> search_candidate_layouts(const LayoutParams& plan, size_t n,
                                                                    const std::vector<EdgePair>& edges,
                                                                    const std::vector<std::string>& kinds,
                                                                    const NodeSize& size);

// A failure text is an error of the call; a refused map is `ok` false.
std::expected<RelationRenderResult, std::string> render_legal_relation(const Json& map, std::string_view visual_mode,
                                                                       const std::vector<std::string>& emphasis_nodes,
                                                                       const std::vector<uint64_t>& emphasis_edges,
                                                                       LayoutCache& cache);

inline constexpr std::string_view kCacheLockUnusable = "布局缓存锁不可用";

// The process-wide cache behind its lock. A render that ends abnormally
// while holding it leaves it unusable: every later render answers
// "布局缓存锁不可用".
class RelationRenderer {
public:
    static RelationRenderer& shared();
    std::expected<RelationRenderResult, std::string> render(const Json& map, std::string_view visual_mode,
                                                            const std::vector<std::string>& emphasis_nodes,
                                                            const std::vector<uint64_t>& emphasis_edges);
    // Runs inside the lock after the render, before the lock is released;
    // for tests that need a render to die holding it.
    void set_fault_hook(std::function<void()> hook) { fault_hook_ = std::move(hook); }
    size_t cached_layouts();

private:
    core::PoisonableMutex<LayoutCache> cache_;
    std::function<void()> fault_hook_;
};

}  // namespace qm::legal_relation
