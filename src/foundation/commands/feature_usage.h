// How a command counts one use of a back-end action for the usage reports
// when its module sits below telemetry: the application puts a counter in
// managed state at start-up; without one nothing is counted.
#pragma once

#include <functional>
#include <string_view>

#include "foundation/commands/command_table.h"

namespace qm::commands {

struct FeatureUsageCounter {
    // Takes a feature key such as "action:lawyer_insights_query".
    std::function<void(std::string_view feature_key)> count;
};

inline void count_feature_usage(const ManagedState& state, std::string_view feature_key) {
    if (const auto* counter = state.get<FeatureUsageCounter>(); counter && counter->count) counter->count(feature_key);
}

}  // namespace qm::commands
