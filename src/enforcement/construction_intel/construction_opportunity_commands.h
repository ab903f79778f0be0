// The shell's side of the construction radar: marking an opportunity ignored
// or starred, and saving the radar settings after their term lists have been
// cleaned and checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "foundation/commands/command_table.h"

namespace qm::construction_intel {

using core::Json;

using commands::CommandTable;

// The radar settings as the front end sends and receives them.
struct ConstructionIntelSettings {
    bool enabled = false;
    std::vector<std::string> regions;
    std::vector<std::string> cities;
    std::vector<std::string> include_keywords;
    std::vector<std::string> exclude_keywords;
    std::optional<std::int64_t> min_budget_cents;
    std::optional<std::string> last_run_at;
    std::optional<std::string> last_run_result;
    bool operator==(const ConstructionIntelSettings&) const = default;
};

Json construction_settings_to_json(const ConstructionIntelSettings& settings);

// Trims each item (Unicode white space), drops empty items and exact
// repeats, keeps first-seen order. Fails with "词条过长（>N）：<first 12
// characters>" or "词条数量不能超过 N".
std::expected<std::vector<std::string>, std::string> normalize_term_list(const std::vector<std::string>& items,
                                                                         std::size_t max_items,
                                                                         std::size_t max_chars);

// The four lists in order (regions 32/32, cities 64/32, include and exclude
// keywords 40/40), then "最低金额不能为负数".
std::expected<ConstructionIntelSettings, std::string> normalize_construction_settings(
    const ConstructionIntelSettings& settings);

// construction_intel_set_ignored, construction_intel_set_starred,
// construction_intel_save_settings (all asynchronous, state `database`).
void register_construction_opportunity_commands(CommandTable& table);

}  // namespace qm::construction_intel
