// Which case material fills a slot of the volume directory: the category
// code decides, with a few slots split further by words of the material's
// name or title (appeals, reading records, talks, identity papers, the
// counsel agreement).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::archive {

struct SlotMaterial {
    std::string code;
    // Its display name (a directory entry's normalizedName): reading
    // records and talks are told by the name alone.
    std::string name;
    // The second text that counts wherever either may carry the word
    // (appeals, identity papers, the agreement): a directory entry's path.
    std::string title;
};

bool material_fills_slot(std::string_view slot, std::string_view case_type, const SlotMaterial& material);

// The value of the first material, in order, that fills the slot and has a
// value in `values` (keyed by the material's position in `materials`).
template <typename V>
std::optional<V> match_archive_slot_material(std::string_view slot, std::string_view case_type,
                                             const std::vector<SlotMaterial>& materials,
                                             const std::map<std::size_t, V>& values) {
    for (std::size_t i = 0; i < materials.size(); ++i) {
        if (!material_fills_slot(slot, case_type, materials[i])) continue;
        if (auto it = values.find(i); it != values.end()) return it->second;
    }
    return std::nullopt;
}

}  // namespace qm::archive
