// The rule check a timeline map must pass before a case visual workspace
// stores it: the errors refuse the map, the warnings only name a weakness.
// Pure: reads the document alone, never fails, collects every problem in
// the order of the rules and, within a rule, of the events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/core/json.h"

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
// A text itself, null as None, any other value as compact JSON.
std::string text_form(const core::Json& value);
// A JSON integer, or 1 and 0 for true and false; nothing for any other value.
std::optional<std::int64_t> whole_number(const core::Json* value);

}  // namespace qm::timeline_chart
