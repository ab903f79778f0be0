// Checking a call's arguments against a tool's input schema: the part of
// JSON Schema the catalog uses (types, required and extra members, string
// lengths, enums and patterns, number bounds, array sizes and items).
#include <fmt/format.h>

#include "agent/agent_tools/tool_definitions.h"
#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"

namespace qm::agent_tools {

using core::Json;

namespace {

// Walks a schema and a value side by side and reports the first mismatch as a text; no text means
// that the value fits. The entry point starts at the root with an empty path, and check calls
// itself for array items and object members, extending the path on the way. Type names are matched
// by kind of JSON value, so 1.0 is not an integer, and an unknown type name accepts everything.
bool has_type(const Json& value, std::string_view type) {
    if (type == "string") return value.is_string();
    if (type == "integer") return value.is_number_integer();
    if (type == "number") return value.is_number();
    if (type == "boolean") return value.is_boolean();
    if (type == "array") return value.is_array();
    if (type == "object") return value.is_object();
    if (type == "null") return value.is_null();
    return true;
}

// `at` is the path used in messages, such as "items[2].title". Keywords for another kind of value
// are ignored: a minLength does not affect a number. Limits must have the right JSON type in the
// schema, since get throws otherwise.
std::optional<std::string> check(const Json& schema, const Json& value, const std::string& at) {
    if (!schema.is_object()) return std::nullopt;
    if (auto type = schema.find("type"); type != schema.end()) {
        bool ok = false;
        if (type->is_string()) ok = has_type(value, type->get_ref<const std::string&>());
        // A list of types is met when one of them fits.
        if (type->is_array())
            for (const auto& t : *type) ok = ok || (t.is_string() && has_type(value, t.get_ref<const std::string&>()));
        if (!ok) return fmt::format("`{}` has the wrong type", at);
    }
    if (auto e = schema.find("enum"); e != schema.end() && e->is_array()) {
        bool found = false;
        for (const auto& option : *e) found = found || option == value;
        if (!found) return fmt::format("`{}` is not one of the allowed values", at);
    }
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        // Lengths are in characters, not bytes, so Chinese text is not cut short by its encoding.
        const size_t chars = core::count_scalars(s);
        if (schema.contains("minLength") && chars < schema["minLength"].get<size_t>()) return fmt::format("`{}` is too short", at);
        if (schema.contains("maxLength") && chars > schema["maxLength"].get<size_t>()) return fmt::format("`{}` is too long", at);
        if (schema.contains("pattern")) {
            auto re = core::Regex::compile(schema["pattern"].get<std::string>());
            // A pattern that does not compile rejects the string, too.
            if (!re || !re->is_match(s)) return fmt::format("`{}` does not match its pattern", at);
        }
    }
    if (value.is_number()) {
        // Both bounds are inclusive. They are compared as doubles, so integers beyond 2^53 may be
        // rounded.
        const double v = value.get<double>();
        if (schema.contains("minimum") && v < schema["minimum"].get<double>()) return fmt::format("`{}` is too small", at);
        if (schema.contains("maximum") && v > schema["maximum"].get<double>()) return fmt::format("`{}` is too large", at);
    }
    if (value.is_array()) {
        if (schema.contains("minItems") && value.size() < schema["minItems"].get<size_t>()) return fmt::format("`{}` has too few items", at);
        if (schema.contains("maxItems") && value.size() > schema["maxItems"].get<size_t>()) return fmt::format("`{}` has too many items", at);
        if (auto items = schema.find("items"); items != schema.end()) {
            for (size_t i = 0; i < value.size(); ++i) {
                if (auto p = check(*items, value[i], at + "[" + std::to_string(i) + "]")) return p;
            }
        }
    }
    if (value.is_object()) {
        // Stands in for missing "properties"; it is a named object because `props` is a reference
        // and needs something that outlives it.
        const Json empty = Json::object();
        auto props_it = schema.find("properties");
        const Json& props = props_it != schema.end() ? *props_it : empty;
        // Required members come before the others, so a missing one is reported ahead of a wrong
        // one. A member that is present but null counts as there.
        if (auto req = schema.find("required"); req != schema.end() && req->is_array()) {
            for (const auto& r : *req) {
                if (r.is_string() && !value.contains(r.get_ref<const std::string&>())) {
                    return fmt::format("missing property `{}`", r.get_ref<const std::string&>());
                }
            }
        }
        // Concerns members not named in "properties": false rejects them, an object is the schema
        // they must fit, and true or no such keyword lets them pass.
        auto extra = schema.find("additionalProperties");
        for (auto it = value.begin(); it != value.end(); ++it) {
            // At the root the path is empty, so the name stands without a leading dot.
            const std::string path = at.empty() ? it.key() : at + "." + it.key();
            if (auto rule = props.find(it.key()); rule != props.end()) {
                if (auto p = check(*rule, it.value(), path)) return p;
            } else if (extra != schema.end()) {
                if (extra->is_boolean() && !extra->get<bool>()) return fmt::format("unexpected property `{}`", it.key());
                if (extra->is_object()) {
                    if (auto p = check(*extra, it.value(), path)) return p;
                }
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> check_arguments_against_schema(const Json& schema, const Json& arguments) {
    return check(schema, arguments, "");
}

}  // namespace qm::agent_tools
