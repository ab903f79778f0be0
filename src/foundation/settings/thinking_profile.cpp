// The reasoning levels of one model as the capability catalog describes
// them. Values keep their JSON form; nothing here interprets them.
#include "foundation/settings/thinking_profile.h"

#include <set>

namespace qm::settings {

namespace {

using Json = nlohmann::ordered_json;

// The one list of accepted keys, shared by the reader and the duplicate check, so both ignore the
// same unknown keys.
constexpr std::string_view kFields[] = {"format",        "effort_values",  "levels",
                                        "default_level", "response_field", "replay_field"};

bool known_field(std::string_view key) {
    for (auto f : kFields)
        if (f == key) return true;
    return false;
}

std::string type_error(std::string_view key, std::string_view expected) {
    return "invalid type for \"" + std::string(key) + "\": expected " + std::string(expected);
}

// Two layers: the error is a wrong type, while an empty optional is an explicit null, which reads
// like an absent key.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& v, std::string_view key) {
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string()) return std::unexpected(type_error(key, "a string"));
    return std::optional<std::string>(v.get<std::string>());
}

}  // namespace

// Stops at the first wrong type, in the order the keys appear. Unknown keys are skipped whatever
// their value.
std::expected<ThinkingProfile, std::string> read_thinking_profile(const Json& value) {
    if (!value.is_object()) return std::unexpected(std::string("invalid type: expected a thinking profile object"));
    ThinkingProfile p;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& key = it.key();
        const Json& v = it.value();
        if (!known_field(key)) continue;
        if (key == "effort_values") {
            // Null is refused here, unlike in the other fields; only leaving the key out gives an
            // empty list.
            if (!v.is_array()) return std::unexpected(type_error(key, "a list of strings"));
            for (const auto& e : v) {
                if (!e.is_string()) return std::unexpected(type_error(key, "a list of strings"));
                p.effort_values.push_back(e.get<std::string>());
            }
        } else if (key == "levels") {
            if (v.is_null()) continue;
            if (!v.is_object()) return std::unexpected(type_error(key, "an object"));
            // Kept as JSON in its original key order, without checking the entries.
            p.levels = v;
        } else {
            auto text = optional_text(v, key);
            if (!text) return std::unexpected(text.error());
            // The last branch takes whatever known key is left. A name added to kFields needs its
            // own branch, or its text would land in replay_field.
            if (key == "format") p.format = *text;
            else if (key == "default_level") p.default_level = *text;
            else if (key == "response_field") p.response_field = *text;
            else p.replay_field = *text;
        }
    }
    return p;
}

std::expected<ThinkingProfile, std::string> read_thinking_profile_text(std::string_view text) {
    // A parsed object keeps one value per key, so a key given twice is
    // caught while parsing: the profile's own keys sit at depth 1.
    std::optional<std::string> duplicate;
    std::set<std::string> seen;
    // Sees each key as it is parsed. In {"format":"a","levels":{"format":1}} the inner "format" is
    // at depth 2 and does not count as a repeat. Returning true keeps every value in the result.
    Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
            auto key = parsed.get<std::string>();
            // insert reports false for a key seen before. Only the first repeated known key is
            // remembered, and repeated unknown keys pass.
            if (!seen.insert(key).second && !duplicate && known_field(key)) duplicate = key;
        }
        return true;
    };
    // Without exceptions a syntax error comes back as a discarded value. It is tested first, so
    // broken JSON wins over a duplicate, and a duplicate wins over a wrong type.
    Json value = Json::parse(text, watch, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::unexpected(std::string("思考档位描述不是有效 JSON"));
    if (duplicate) return std::unexpected("duplicate field `" + *duplicate + "`");
    return read_thinking_profile(value);
}

}  // namespace qm::settings
