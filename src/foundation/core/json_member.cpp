/*
 * Looks up one member of a Json object and hands back its text, or nothing when it is missing or
 * of another type. The text readers go through json_member and then check the type themselves, so
 * the typed access after that check cannot throw for a wrong type.
 */
#include "foundation/core/json_member.h"

namespace qm::core {

const Json* json_member(const Json& object, std::string_view key, JsonNull null) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    if (it == object.end() || (null == JsonNull::absent && it->is_null())) return nullptr;
    return &*it;
}

std::optional<std::string> json_text_member(const Json& object, std::string_view key) {
    const Json* value = json_member(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// The pointer leads into the member held by the object, so it must not outlive the object.
const std::string* json_text_member_ptr(const Json& object, std::string_view key) {
    const Json* value = json_member(object, key);
    if (value == nullptr || !value->is_string()) return nullptr;
    return &value->get_ref<const std::string&>();
}

std::string json_text_member_or(const Json& object, std::string_view key, std::string_view fallback) {
    const Json* value = json_member(object, key);
    if (value == nullptr || !value->is_string()) return std::string(fallback);
    return value->get<std::string>();
}

std::optional<std::string> json_trimmed_text_member(const Json& object, std::string_view key, TrimSet set) {
    const Json* value = json_member(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    // The trimmed view still points into the member, so the result is copied before it is
    // returned.
    const std::string_view text = trim(value->get_ref<const std::string&>(), set);
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

std::optional<std::string> json_first_trimmed_text_member(const Json& object,
                                                          std::initializer_list<std::string_view> keys, TrimSet set,
                                                          JsonBlank blank) {
    for (std::string_view key : keys) {
        const Json* value = json_member(object, key);
        if (value == nullptr || !value->is_string()) continue;
        auto text = json_trimmed_text_member(object, key, set);
        // A missing or non-string member has already been passed over, whatever blank says. With a
        // first key holding two spaces, decides returns nothing, while skipped goes on to the
        // second.
        if (text || blank == JsonBlank::decides) return text;
    }
    return std::nullopt;
}

}  // namespace qm::core
