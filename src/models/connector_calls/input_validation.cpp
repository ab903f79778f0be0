/*
 * Decides whether a tool's JSON arguments fit, and answers with the first violation found or with
 * nothing. The entry function measures the serialized size, walks the arguments for depth, string
 * and array limits, hands the schema to the caller's check, and then walks schema and value side
 * by side, leaving strings to a helper. That order matters: the limit walk bounds the nesting the
 * schema walk will recurse into. Object keys are visited sorted, so the same input gives the same
 * first violation. The functions share no mutable state.
 */
#include "models/connector_calls/input_validation.h"

#include <algorithm>
#include <array>
#include <vector>

#include "models/connector_calls/projection.h"
#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"

namespace qm::connector_calls {

namespace {

using core::Json;

// The two byte limits are repeated in the header as default values. Here they only choose the
// wording: a limit equal to them is reported in KiB, another one in bytes. Change both places
// together.
constexpr std::size_t kMaxInputBytes = 65'536;
// The depth and array limits are not part of InputLimits, so a connector cannot widen them. Their
// numbers are also written out in the messages.
constexpr std::size_t kMaxDepth = 16;
constexpr std::size_t kMaxStringBytes = 16'384;
constexpr std::size_t kMaxArrayItems = 256;

// Being listed only keeps a keyword from being refused. `title` and `description` have no effect
// on a value, and `format` acts only for "date". A name added here without code that applies it
// would be ignored silently.
constexpr std::array<std::string_view, 15> kExecutableKeywords = {
    "type",    "properties", "required", "additionalProperties", "items", "minLength", "maxLength", "minimum",
    "maximum", "maxItems",   "enum",     "description",          "title", "format",    "pattern"};

ToolInputViolation violation(std::string_view code, std::string message) {
    return ToolInputViolation{std::string(code), std::move(message)};
}

ToolInputViolation schema_violation(const std::string& path, std::string_view what) {
    return violation("input_schema_violation", path + " " + std::string(what));
}

// Object members are visited in ascending byte order of their keys, whatever
// order the value holds them in.
std::vector<std::string> sorted_keys(const Json& object) {
    std::vector<std::string> keys;
    keys.reserve(object.size());
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    // Strings compare by unsigned byte, so "Z" comes before "a", and ASCII keys come before
    // Chinese ones.
    std::sort(keys.begin(), keys.end());
    return keys;
}

bool is_integer_form(const Json& v) { return v.is_number_integer(); }  // unsigned or signed

// JSON equality by kind and form: 1 and 1.0 differ; a non-negative integer is
// one form however it was stored.
bool json_equal(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) {
        if (a.is_number_float() || b.is_number_float())
            return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
        // A signed integer may still hold a non-negative value, so the sign is settled before the
        // values are compared. Without that, -1 read as unsigned would equal 18446744073709551615.
        const bool a_neg = a.is_number_integer() && !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
        const bool b_neg = b.is_number_integer() && !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
        if (a_neg != b_neg) return false;
        return a_neg ? a.get<std::int64_t>() == b.get<std::int64_t>() : a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    // Pairs of numbers have been answered above, so a difference of type here is final: 1 and "1"
    // are not equal.
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!json_equal(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        // With equal sizes, finding each key of one object in the other is enough, and the order
        // of the members does not matter.
        for (auto it = a.begin(); it != a.end(); ++it) {
            const auto other = b.find(it.key());
            if (other == b.end() || !json_equal(*it, *other)) return false;
        }
        return true;
    }
    return a == b;
}

// A bound given as a non-negative integer; any other form is ignored.
std::optional<std::uint64_t> non_negative_integer(const Json& schema, std::string_view key) {
    const auto it = schema.find(key);
    if (it == schema.end() || !is_integer_form(*it)) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    const std::int64_t v = it->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
}

// "integer" looks at the stored form, so 3.0 does not match it, while "number" takes both forms.
// An unknown type name matches nothing, and the caller reports it as a wrong JSON type.
bool type_matches(std::string_view type, const Json& value) {
    if (type == "null") return value.is_null();
    if (type == "boolean") return value.is_boolean();
    if (type == "integer") return value.is_number_integer();
    if (type == "number") return value.is_number();
    if (type == "string") return value.is_string();
    if (type == "array") return value.is_array();
    if (type == "object") return value.is_object();
    return false;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The whole text as %Y-%m-%d, and a day that exists.
bool is_iso_date(std::string_view text) {
    // The fixed length of ten bytes keeps the indexes used below inside the text.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    int parts[3] = {0, 0, 0};
    // Start and length of year, month and day. Only digits are accepted in them, so "2024-2-29" or
    // a sign fails.
    const std::pair<std::size_t, std::size_t> spans[3] = {{0, 4}, {5, 2}, {8, 2}};
    for (int i = 0; i < 3; ++i) {
        for (std::size_t k = 0; k < spans[i].second; ++k) {
            const char c = text[spans[i].first + k];
            if (c < '0' || c > '9') return false;
            parts[i] = parts[i] * 10 + (c - '0');
        }
    }
    const int y = parts[0], m = parts[1], d = parts[2];
    if (m < 1 || m > 12 || d < 1) return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // February has 29 days only in a leap year: 2024-02-29 passes, and 2023-02-29 fails against
    // 28.
    const int last = m == 2 && is_leap(y) ? 29 : kDays[m - 1];
    return d <= last;
}

// The identifier rule of the audit: what a listing tool hands out.
bool is_opaque_identifier(std::string_view text) { return is_safe_identifier(text); }

std::optional<ToolInputViolation> check_string(const Json& schema, const std::string& text, const std::string& path,
                                               const std::optional<std::string>& field_name) {
    // Lengths in the schema count Unicode scalar values, unlike the byte limit on strings: "法律"
    // has length 2 though it takes six bytes.
    const std::size_t length = core::count_scalars(text);
    if (auto min = non_negative_integer(schema, "minLength"); min && length < *min)
        return schema_violation(path, "violates string length");
    if (auto max = non_negative_integer(schema, "maxLength"); max && length > *max)
        return schema_violation(path, "violates string length");
    if (const auto p = schema.find("pattern"); p != schema.end() && p->is_string()) {
        // Compiled each time it is applied; nothing is kept between calls.
        auto regex = core::Regex::compile(p->get<std::string>());
        // A pattern that does not compile is a fault of the schema, not of the value, hence the
        // other code and the compiler's text without a path. It comes to light only when a string
        // reaches this property.
        if (!regex) return violation("unsupported_schema_keyword", regex.error().text());
        // A match anywhere in the text is enough, so a pattern needs ^ and $ to bind the whole
        // value.
        if (!regex->is_match(text)) return schema_violation(path, "does not match pattern");
    }
    if (const auto f = schema.find("format"); f != schema.end() && f->is_string() && *f == "date" && !is_iso_date(text))
        return schema_violation(path, "is not an ISO date");
    // This rule comes from the field's name and applies even if the schema asks nothing of the
    // string. The message tells the agent which kind of tool to call first. `doc_id` in any letter
    // case gets the hint naming list_case_docs, while `doc_ids` gets the general one.
    if (field_name && is_identifier_field_name(*field_name) && !is_opaque_identifier(text)) {
        const bool doc_id = core::ascii_lower(*field_name) == "doc_id";
        return schema_violation(path, doc_id ? "is not an opaque identifier; 请先调用 list_case_docs 从返回里取 doc_id，不要自己拼"
                                             : "is not an opaque identifier; 请先调用列出该资源的工具取 id，不要自己拼");
    }
    return std::nullopt;
}

}  // namespace

bool is_identifier_field_name(std::string_view field_name) {
    const std::string name = core::ascii_lower(field_name);
    // The underscore is part of the suffix, so "identity" and "paid" are not identifier fields,
    // and neither is a bare "ids".
    return name == "id" || name.ends_with("_id") || name.ends_with("_ids");
}

std::optional<ToolInputViolation> check_input_limits(const Json& value, std::size_t depth, std::size_t max_string_bytes) {
    // The whole input is depth 0 and the test is strict, so a value at depth 16 passes and one at
    // 17 fails, scalars included.
    if (depth > kMaxDepth) return violation("input_too_deep", "input nesting exceeds 16 levels");
    if (value.is_string() && value.get_ref<const std::string&>().size() > max_string_bytes)
        return violation("input_string_too_large", max_string_bytes == kMaxStringBytes
                                                       ? std::string("input string exceeds 16 KiB")
                                                       : "input string exceeds " + std::to_string(max_string_bytes) + " bytes");
    if (value.is_array()) {
        // The size is tested before the elements, so an over-long array is refused without walking
        // it.
        if (value.size() > kMaxArrayItems) return violation("input_array_too_large", "input array exceeds 256 items");
        for (const Json& element : value)
            if (auto v = check_input_limits(element, depth + 1, max_string_bytes)) return v;
    } else if (value.is_object()) {
        // The number of members has no limit of its own, and keys are not measured here; both
        // count only towards the serialized size.
        for (const std::string& key : sorted_keys(value))
            if (auto v = check_input_limits(value.at(key), depth + 1, max_string_bytes)) return v;
    }
    return std::nullopt;
}

std::optional<ToolInputViolation> check_value_against_schema(const Json& schema, const Json& value,
                                                             const std::string& path,
                                                             const std::optional<std::string>& field_name) {
    if (!schema.is_object()) return schema_violation(path, "schema is not an object");
    // Runs before the value is looked at, but only for schemas the walk reaches: a foreign keyword
    // under a property the input leaves out is not noticed here.
    for (const std::string& key : sorted_keys(schema)) {
        if (std::find(kExecutableKeywords.begin(), kExecutableKeywords.end(), key) == kExecutableKeywords.end())
            return violation("unsupported_schema_keyword", path + "/" + key + " is not executable");
    }

    // Comes before the type, so 5 against a string enum is reported as outside the enum. An `enum`
    // that is not an array is ignored.
    if (const auto e = schema.find("enum"); e != schema.end() && e->is_array()) {
        const bool member = std::any_of(e->begin(), e->end(), [&](const Json& m) { return json_equal(m, value); });
        if (!member) return schema_violation(path, "is outside enum");
    }

    const auto t = schema.find("type");
    // `type` must be present and a single name. A list such as ["string","null"] fails here even
    // when the value is null.
    if (t == schema.end() || !t->is_string() || !type_matches(t->get_ref<const std::string&>(), value))
        return schema_violation(path, "has the wrong JSON type");
    const std::string& type = t->get_ref<const std::string&>();

    if (type == "integer" || type == "number") {
        const double v = value.get<double>();
        if (const auto min = schema.find("minimum"); min != schema.end() && min->is_number() && v < min->get<double>())
            return schema_violation(path, "violates numeric bounds");
        if (const auto max = schema.find("maximum"); max != schema.end() && max->is_number() && v > max->get<double>())
            return schema_violation(path, "violates numeric bounds");
        return std::nullopt;
    }
    if (type == "string") return check_string(schema, value.get_ref<const std::string&>(), path, field_name);
    if (type == "array") {
        if (auto max = non_negative_integer(schema, "maxItems"); max && value.size() > *max)
            return schema_violation(path, "exceeds maxItems");
        const auto items = schema.find("items");
        // An array type must say what it holds, so even an empty array is refused without `items`.
        if (items == schema.end()) return violation("unsupported_schema_keyword", path + " array has no items contract");
        // The elements keep the name of the enclosing member, so each string in `doc_ids` is held
        // to the identifier rule, while the path gains the index, as in "$/doc_ids/1".
        for (std::size_t i = 0; i < value.size(); ++i)
            if (auto v = check_value_against_schema(*items, value[i], path + "/" + std::to_string(i), field_name))
                return v;
        return std::nullopt;
    }
    if (type == "object") {
        static const Json kNoProperties = Json::object();
        const auto p = schema.find("properties");
        const Json& properties = p != schema.end() && p->is_object() ? *p : kNoProperties;
        const std::vector<std::string> keys = sorted_keys(value);
        // Only the literal `false` closes the object; `true` or a schema given here leaves it
        // open.
        if (const auto ap = schema.find("additionalProperties");
            ap != schema.end() && ap->is_boolean() && !ap->get<bool>()) {
            for (const std::string& key : keys)
                if (!properties.contains(key)) return schema_violation(path, "contains an undeclared field");
        }
        if (const auto r = schema.find("required"); r != schema.end() && r->is_array()) {
            // Entries that are not strings are skipped. The violation carries the path of the
            // object, not the name of the absent field.
            for (const Json& name : *r)
                if (name.is_string() && !value.contains(name.get_ref<const std::string&>()))
                    return schema_violation(path, "is missing a required field");
        }
        for (const std::string& key : keys) {
            const auto declared = properties.find(key);
            // In an open object an undeclared member has no schema to be checked against, so only
            // the limits apply to it.
            if (declared == properties.end()) continue;
            if (auto v = check_value_against_schema(*declared, value.at(key), path + "/" + key, key)) return v;
        }
    }
    // Booleans and null end here, as type and enum are all that is checked for them.
    return std::nullopt;
}

std::optional<ToolInputViolation> validate_connector_tool_input(const Json& input_schema, const Json& arguments,
                                                                const ToolSchemaCheck& check_schema,
                                                                const InputLimits& limits) {
    // Measures the arguments written out again as compact text, so spacing in the text they came
    // from does not count.
    if (core::to_json_text(arguments).size() > limits.max_input_bytes)
        return violation("input_too_large", limits.max_input_bytes == kMaxInputBytes
                                                ? std::string("serialized input exceeds 64 KiB")
                                                : "serialized input exceeds " + std::to_string(limits.max_input_bytes) + " bytes");
    if (auto v = check_input_limits(arguments, 0, limits.max_string_bytes)) return v;
    // An empty std::function tests false, so a caller without a check goes straight to the walk.
    if (check_schema) {
        if (auto checked = check_schema(input_schema); !checked)
            return violation(checked.error().code, checked.error().code + ": " + checked.error().message);
    }
    return check_value_against_schema(input_schema, arguments, "$", std::nullopt);
}

}  // namespace qm::connector_calls
