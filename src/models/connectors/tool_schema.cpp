/*
 * Walks a tool's schema and stops at the first departure from a small subset of JSON Schema.
 * check_tool_schema tests the root and starts the walk; check_schema_node tests one node and
 * passes objects to check_object_schema, which calls back into check_schema_node for each
 * property. The mode goes down unchanged, and the path grows with each step so that an error names
 * its node. An empty expected means the whole tree was accepted.
 */
#include "models/connectors/tool_schema.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace qm::connectors {

using base::CodedError;
using core::Json;

namespace {

// A keyword added here is merely admitted. Its value needs a check of its own in check_schema_node
// or check_object_schema.
constexpr std::array<std::string_view, 15> kKeywords = {
    "type",    "properties", "required", "additionalProperties", "items", "minLength", "maxLength", "minimum",
    "maximum", "maxItems",   "enum",     "description",          "title", "format",    "pattern"};
constexpr std::array<std::string_view, 7> kTypes = {"null", "array", "object", "string", "number", "integer", "boolean"};

std::unexpected<CodedError> invalid(std::string message) {
    return std::unexpected(base::new_coded_error_owned("invalid_tool_schema", std::move(message)));
}

// Json keeps signed and unsigned integers apart: parsed non-negative numbers are unsigned, while
// values set from an int64_t are signed, so both forms must be accepted. A float such as 2.0 is
// refused.
bool is_non_negative_integer(const Json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0); }

}  // namespace

std::expected<void, CodedError> check_tool_schema(const Json& schema, SchemaMode mode) {
    // The order matters: indexing a const Json by a key it lacks is not allowed, so contains comes
    // before schema["type"], and the string test before get_ref.
    if (!schema.is_object() || !schema.contains("type") || !schema["type"].is_string() ||
        schema["type"].get_ref<const std::string&>() != "object")
        return invalid("schema root type must be object");
    return check_schema_node(schema, mode, "$");
}

std::expected<void, CodedError> check_schema_node(const Json& node, SchemaMode mode, std::string_view path) {
    if (!node.is_object()) return invalid(fmt::format("{} must be a schema object", path));
    // Unknown keywords are looked for before the type, so a node holding just oneOf answers
    // unsupported_schema_keyword and not the missing-type error.
    for (const auto& [key, _] : node.items())
        if (std::find(kKeywords.begin(), kKeywords.end(), key) == kKeywords.end())
            return std::unexpected(base::new_coded_error_owned(
                "unsupported_schema_keyword", fmt::format("{}/{} is outside the frozen schema subset", path, key)));
    if (!node.contains("type")) return invalid(fmt::format("{} must declare type or a supported composition", path));
    const Json& type = node["type"];
    if (!type.is_string()) return invalid(fmt::format("{}/type must be a string", path));
    const std::string& t = type.get_ref<const std::string&>();
    if (std::find(kTypes.begin(), kTypes.end(), t) == kTypes.end())
        return invalid(fmt::format("{}/type has unsupported value {}", path, t));
    if (t == "object") {
        if (auto checked = check_object_schema(node, mode, path); !checked) return checked;
        if (node.contains("items")) return invalid(fmt::format("{} uses items without type=array", path));
    } else {
        if (node.contains("properties") || node.contains("required") || node.contains("additionalProperties"))
            return invalid(fmt::format("{} uses object keywords without type=object", path));
        if (t == "array") {
            if (!node.contains("items")) return invalid(fmt::format("{}/items is required for arrays", path));
            // The element schema is walked like any other node, so objects inside arrays must be
            // closed in input mode too. At the root property unit_refs the path becomes
            // "$/properties/unit_refs/items".
            if (auto checked = check_schema_node(node["items"], mode, fmt::format("{}/items", path)); !checked)
                return checked;
        } else if (node.contains("items")) {
            return invalid(fmt::format("{} uses items without type=array", path));
        }
    }
    // From here on the form of the values is checked, whatever type the node declares.
    for (std::string_view k : {"minLength", "maxLength", "maxItems"}) {
        auto it = node.find(k);
        if (it != node.end() && !is_non_negative_integer(*it))
            return invalid(fmt::format("{}/{} must be a non-negative integer", path, k));
    }
    for (std::string_view k : {"minimum", "maximum"}) {
        auto it = node.find(k);
        if (it != node.end() && !it->is_number()) return invalid(fmt::format("{}/{} must be a number", path, k));
    }
    for (std::string_view k : {"description", "title", "format", "pattern"}) {
        auto it = node.find(k);
        if (it != node.end() && !it->is_string()) return invalid(fmt::format("{}/{} must be a string", path, k));
    }
    // An empty enum would admit no value at all, so it counts as a broken schema.
    if (auto it = node.find("enum"); it != node.end() && (!it->is_array() || it->empty()))
        return invalid(fmt::format("{}/enum must be a non-empty array", path));
    return {};
}

std::expected<void, CodedError> check_object_schema(const Json& node, SchemaMode mode, std::string_view path) {
    const auto props = node.find("properties");
    if (props != node.end() && !props->is_object()) return invalid(fmt::format("{}/properties must be an object", path));
    const auto additional = node.find("additionalProperties");
    // In input mode a missing, non-boolean or true additionalProperties gets this one code. The
    // boolean test further down therefore takes effect in output mode, where the keyword may be
    // absent or true.
    if (mode == SchemaMode::input && (additional == node.end() || !additional->is_boolean() || additional->get<bool>()))
        return std::unexpected(base::new_coded_error_owned("open_input_schema_forbidden",
                                                           fmt::format("{} must set additionalProperties=false", path)));
    if (additional != node.end() && !additional->is_boolean())
        return invalid(fmt::format("{}/additionalProperties must be a boolean", path));
    if (auto required = node.find("required"); required != node.end()) {
        if (!required->is_array()) return invalid(fmt::format("{}/required must be an array", path));
        // Even an empty required list needs properties beside it. This test also keeps props from
        // being dereferenced at its end in the loop below.
        if (props == node.end()) return invalid(fmt::format("{}/required needs declared properties", path));
        for (const auto& entry : *required) {
            if (!entry.is_string()) return invalid(fmt::format("{}/required entries must be strings", path));
            const std::string& name = entry.get_ref<const std::string&>();
            if (!props->contains(name)) return invalid(fmt::format("{}/required field {} is undeclared", path, name));
        }
    }
    // Properties are walked last, so faults of the object itself are reported before those of its
    // members. An object without properties is accepted.
    if (props != node.end())
        for (const auto& [name, sub] : props->items())
            if (auto checked = check_schema_node(sub, mode, fmt::format("{}/properties/{}", path, name)); !checked)
                return checked;
    return {};
}

}  // namespace qm::connectors
