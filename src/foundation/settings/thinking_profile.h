// The `thinking` member of a model's capability profile: how the model's
// reasoning levels are described. It is read here and nowhere else, both
// for the catalog's profiles and for the box profiles the settings keep;
// nothing in it is interpreted here.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::settings {

struct ThinkingProfile {
    std::optional<std::string> format;
    std::vector<std::string> effort_values;
    std::optional<nlohmann::ordered_json> levels;  // an object: level name → whatever the catalog gives
    std::optional<std::string> default_level, response_field, replay_field;
};
// Keys outside the record are skipped; a value of the wrong type is refused
// and no partial record is given.
std::expected<ThinkingProfile, std::string> read_thinking_profile(const nlohmann::ordered_json& value);
// The same from JSON text, which also refuses a key given twice.
std::expected<ThinkingProfile, std::string> read_thinking_profile_text(std::string_view text);

}  // namespace qm::settings
