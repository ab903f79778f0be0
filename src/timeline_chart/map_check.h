// The rule check a timeline map must pass before a case visual workspace
// stores it: the errors refuse the map, the warnings only name a weakness.
// Pure: reads the document alone, never fails, collects every problem in
// the order of the rules and, within a rule, of the events.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"

namespace qm::timeline_chart {

struct MapCheckReport {
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
};

MapCheckReport validate_map(const core::Json& map);

// How messages show values: null as None, booleans as True/False, texts
// in single quotes (double when they hold a single quote and no double),
// lists in brackets.
std::string literal_form(const core::Json& value);

}  // namespace qm::timeline_chart
