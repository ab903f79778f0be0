/*
 * Turns parsed JSON values into C++ data and back, guided by tables that describe a record's
 * fields or an enum's variants. JsonDecoder builds the errors and adds a position when the value
 * came from text; the decode functions return them, and each enclosing level adds its part of the
 * path on the way out. decode_record matches members to fields and calls the function stored for
 * each field. For output, encode_record builds a value while write_record appends text directly,
 * and both must leave out the same fields.
 */
#include "foundation/core/json_codec.h"

#include <unordered_map>

#include <fmt/format.h>

namespace qm::core {

namespace {

// Binary counts as a container because the reader makes it from an array.
bool is_container(const Json& v) { return v.is_array() || v.is_object() || v.is_binary(); }

}  // namespace

// Without a source the line and column stay 0, which means no position. With one, `at` must be a
// node of the parsed value itself.
JsonError JsonDecoder::error(const Json& at, JsonAnchor anchor, std::string message) const {
    JsonError e;
    e.message = std::move(message);
    e.category = JsonErrorCategory::Data;
    if (source_ != nullptr) source_->position_of(at, anchor, e.line, e.column);
    return e;
}

// A map or sequence of the wrong type is seen before it is read, a scalar
// after; the position follows that.
JsonError JsonDecoder::invalid_type(const Json& found, std::string_view expected) const {
    return error(found, is_container(found) ? JsonAnchor::Before : JsonAnchor::End,
                 fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected));
}

JsonError JsonDecoder::invalid_value(const Json& found, std::string_view expected) const {
    return error(found, is_container(found) ? JsonAnchor::Before : JsonAnchor::End,
                 fmt::format("invalid value: {}, expected {}", describe_json_value(found), expected));
}

JsonError JsonDecoder::invalid_length(std::size_t length, std::string_view expected, const Json& at) const {
    return error(at, JsonAnchor::End, fmt::format("invalid length {}, expected {}", length, expected));
}

JsonError JsonDecoder::missing_field(std::string_view field, const Json& object) const {
    return error(object, JsonAnchor::End, fmt::format("missing field `{}`", field));
}

JsonError JsonDecoder::duplicate_field(std::string_view field, const Json& member) const {
    return error(member, JsonAnchor::Key, fmt::format("duplicate field `{}`", field));
}

JsonError JsonDecoder::unknown_field(std::string_view field, std::span<const std::string_view> expected,
                                     const Json& member) const {
    // Has its own wording because json_one_of gives nothing for an empty list, and the sentence
    // would end after "expected".
    if (expected.empty()) return error(member, JsonAnchor::Key, fmt::format("unknown field `{}`, there are no fields", field));
    return error(member, JsonAnchor::Key, fmt::format("unknown field `{}`, expected {}", field, json_one_of(expected)));
}

JsonError JsonDecoder::unknown_variant(std::string_view variant, std::span<const std::string_view> expected,
                                       const Json& at) const {
    if (expected.empty()) {
        return error(at, JsonAnchor::End, fmt::format("unknown variant `{}`, there are no variants", variant));
    }
    return error(at, JsonAnchor::End, fmt::format("unknown variant `{}`, expected {}", variant, json_one_of(expected)));
}

JsonError JsonDecoder::trailing_characters(const Json& extra) const {
    JsonError e = error(extra, JsonAnchor::First, "trailing characters");
    // error() marks everything as Data; surplus elements in text count as a syntax error, so the
    // category is replaced.
    e.category = JsonErrorCategory::Syntax;
    return e;
}

// The ordered object is a vector of pairs underneath. Going through that vector shows repeated
// keys in text order, which a lookup by key would hide. The value must be an object, or get_ref
// throws; the callers here check this first.
const Json::object_t::Container& json_object_members(const Json& object) {
    return static_cast<const Json::object_t::Container&>(object.get_ref<const Json::object_t&>());
}

// One name gives `a`, two give `a` or `b`, and three give one of `a`, `b`, `c`.
std::string json_one_of(std::span<const std::string_view> names) {
    switch (names.size()) {
        case 0: return {};
        case 1: return fmt::format("`{}`", names[0]);
        case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
        default: {
            std::string out = "one of ";
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i > 0) out += ", ";
                out += fmt::format("`{}`", names[i]);
            }
            return out;
        }
    }
}

namespace json_detail {

JsonDecodeResult decode_bool(const JsonDecoder& d, const Json& v, bool& out) {
    if (!v.is_boolean()) return std::unexpected(d.invalid_type(v, "a boolean"));
    out = v.get<bool>();
    return {};
}

std::expected<std::int64_t, JsonError> decode_signed(const JsonDecoder& d, const Json& v, std::int64_t min,
                                                     std::int64_t max, std::string_view type) {
    // Must be tested first, because is_number_integer is also true for unsigned numbers. Read as
    // signed, 18446744073709551615 would turn into -1 and could pass the range check.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        // `max` must not be negative, or the cast would make it huge. With a max of 127, the
        // number 200 is an invalid value, whereas 1.5 is an invalid type.
        if (u > static_cast<std::uint64_t>(max)) return std::unexpected(d.invalid_value(v, type));
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < min || i > max) return std::unexpected(d.invalid_value(v, type));
        return i;
    }
    return std::unexpected(d.invalid_type(v, type));
}

std::expected<std::uint64_t, JsonError> decode_unsigned(const JsonDecoder& d, const Json& v, std::uint64_t max,
                                                        std::string_view type) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > max) return std::unexpected(d.invalid_value(v, type));
        return u;
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        // The sign is tested before the cast: -1 would otherwise become the largest 64-bit number
        // and pass when `max` is that large.
        if (i < 0 || static_cast<std::uint64_t>(i) > max) return std::unexpected(d.invalid_value(v, type));
        return static_cast<std::uint64_t>(i);
    }
    return std::unexpected(d.invalid_type(v, type));
}

JsonDecodeResult decode_double(const JsonDecoder& d, const Json& v, double& out) {
    // Integers are accepted too; beyond 2^53 they may be rounded to the nearest double.
    if (!v.is_number()) return std::unexpected(d.invalid_type(v, "f64"));
    out = v.get<double>();
    return {};
}

JsonDecodeResult decode_string(const JsonDecoder& d, const Json& v, std::string& out) {
    if (!v.is_string()) return std::unexpected(d.invalid_type(v, "a string"));
    out = v.get_ref<const std::string&>();
    return {};
}

// Accepts both shapes a byte list can have: a binary value is copied whole, while an ordinary
// array is checked element by element. If an element fails, `out` keeps the bytes read before it.
JsonDecodeResult decode_bytes(const JsonDecoder& d, const Json& v, std::vector<std::uint8_t>& out) {
    if (v.is_binary()) {
        const auto& bytes = v.get_binary();
        out.assign(bytes.begin(), bytes.end());
        return {};
    }
    if (!v.is_array()) return std::unexpected(d.invalid_type(v, "a sequence"));
    const auto& arr = v.get_ref<const Json::array_t&>();
    out.clear();
    out.reserve(arr.size());
    for (std::size_t i = 0; i < arr.size(); ++i) {
        auto b = decode_unsigned(d, arr[i], 255, "u8");
        if (!b) {
            // Adds the element's place, so a bad fourth element has the path "[3]".
            prefix_index(b.error(), i);
            return std::unexpected(std::move(b.error()));
        }
        out.push_back(static_cast<std::uint8_t>(*b));
    }
    return {};
}

JsonDecodeResult expect_sequence(const JsonDecoder& d, const Json& v) {
    // A binary value is not an array to this test, so it is refused here although decode_bytes
    // takes it.
    if (!v.is_array()) return std::unexpected(d.invalid_type(v, "a sequence"));
    return {};
}

JsonDecodeResult expect_map(const JsonDecoder& d, const Json& v) {
    if (!v.is_object()) return std::unexpected(d.invalid_type(v, "a map"));
    return {};
}

// Paths grow from the inside out. A fault in "name" of the third item starts as "name", becomes
// "[2].name" through prefix_index, then "items[2].name" here. No dot is put before a bracket.
void prefix_key(JsonError& e, std::string_view key) {
    if (e.path.empty()) {
        e.path = std::string(key);
    } else if (e.path.front() == '[') {
        e.path = std::string(key) + e.path;
    } else {
        e.path = fmt::format("{}.{}", key, e.path);
    }
}

void prefix_index(JsonError& e, std::size_t index) {
    if (e.path.empty() || e.path.front() == '[') {
        e.path = fmt::format("[{}]{}", index, e.path);
    } else {
        e.path = fmt::format("[{}].{}", index, e.path);
    }
}

// Gives a copy in which each key occurs once, at all depths: the first occurrence fixes the place
// and the last one the value. {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
Json without_repeated_keys(const Json& v) {
    if (v.is_array()) {
        Json out = Json::array();
        auto& arr = out.get_ref<Json::array_t&>();
        arr.reserve(v.size());
        for (const Json& el : v.get_ref<const Json::array_t&>()) arr.push_back(without_repeated_keys(el));
        return out;
    }
    if (!v.is_object()) return v;
    Json out = Json::object();
    // Appending to the vector skips the search through existing keys that an ordinary insertion
    // makes; `seen` does that work instead.
    auto& entries = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
    // The views point at keys in `v`, which stays unchanged throughout. Views of keys in `entries`
    // would dangle once that vector grew.
    std::unordered_map<std::string_view, std::size_t> seen;
    for (const auto& [key, value] : json_object_members(v)) {
        // The size before appending is the index the new entry will get.
        auto [it, fresh] = seen.emplace(key, entries.size());
        if (fresh) {
            entries.emplace_back(key, without_repeated_keys(value));
        } else {
            entries[it->second].second = without_repeated_keys(value);
        }
    }
    return out;
}

namespace {

std::vector<std::string_view> field_names(const JsonRecordInfo& info) {
    std::vector<std::string_view> names;
    names.reserve(info.fields.size());
    for (const auto& f : info.fields) names.push_back(f.key);
    return names;
}

std::string seq_expectation(const JsonRecordInfo& info) {
    const std::size_t n = info.fields.size();
    return fmt::format("struct {} with {} element{}", info.name, n, n == 1 ? "" : "s");
}

}  // namespace

// Fills a record whose type is known only to the functions in `info`, so `record` must point to
// the type that table describes. Objects are matched by key, arrays by position if the policy
// allows them. Fields are written as they are read, so a failure can leave the record partly
// filled.
JsonDecodeResult decode_record(const JsonDecoder& d, const Json& v, void* record, const JsonRecordInfo& info,
                               std::string_view skip_key) {
    const auto& fields = info.fields;
    if (v.is_object()) {
        std::vector<bool> seen(fields.size(), false);
        for (const auto& [key, value] : json_object_members(v)) {
            // This member is neither matched nor refused, even when unknown fields are denied. An
            // empty skip_key means none, so a member whose key is empty is still handled normally.
            if (!skip_key.empty() && key == skip_key) continue;
            std::size_t at = 0;
            while (at < fields.size() && fields[at].key != key) ++at;
            if (at == fields.size()) {
                if (info.policy.deny_unknown_fields) {
                    return std::unexpected(d.unknown_field(key, field_names(info), value));
                }
                continue;
            }
            // Refused before the second value is decoded, so the first is not overwritten. This
            // relies on the value still holding its repeated keys.
            if (seen[at]) return std::unexpected(d.duplicate_field(key, value));
            seen[at] = true;
            if (auto r = fields[at].decode(d, value, record); !r) {
                prefix_key(r.error(), key);
                return r;
            }
        }
        // Runs only after every member was read, since keys may come in any order. An absent field
        // with use_default keeps what the record already held, an optional one is set to none, and
        // any other is an error; the first in table order is reported.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (seen[i] || fields[i].options.use_default) continue;
            if (!fields[i].optional) return std::unexpected(d.missing_field(fields[i].key, v));
            fields[i].set_none(record);
        }
        return {};
    }
    if (v.is_array() && info.policy.accept_array) {
        const auto& arr = v.get_ref<const Json::array_t&>();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // In a short array only use_default excuses a missing element; being optional is not
            // enough, unlike in an object. One element for a record of three required fields gives
            // "invalid length 1".
            if (i >= arr.size()) {
                if (fields[i].options.use_default) continue;
                return std::unexpected(d.invalid_length(i, seq_expectation(info), v));
            }
            if (auto r = fields[i].decode(d, arr[i], record); !r) {
                prefix_index(r.error(), i);
                return r;
            }
        }
        // Checked after all fields were decoded, so a bad element is reported ahead of surplus
        // ones.
        if (arr.size() > fields.size()) {
            // Read from text, the reader stops after the last field and finds
            // more; from a value, the array is simply too long.
            if (d.from_text()) return std::unexpected(d.trailing_characters(arr[fields.size()]));
            return std::unexpected(d.invalid_length(arr.size(), "fewer elements in array", v));
        }
        return {};
    }
    return std::unexpected(d.invalid_type(v, fmt::format("struct {}", info.name)));
}

// Replaces whatever `out` held. Members follow the order of the field table and are appended
// without a search, so the table's keys must be unique.
void encode_record(const void* record, const JsonRecordInfo& info, Json& out) {
    out = Json::object();
    auto& entries = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
    entries.reserve(info.fields.size());
    for (const auto& f : info.fields) {
        if (f.options.read_only) continue;
        // is_none may be null, so it is tested before the call.
        if (f.options.skip_if_none && f.is_none != nullptr && f.is_none(record)) continue;
        Json value;
        f.encode(record, value);
        entries.emplace_back(std::string(f.key), std::move(value));
    }
}

// Appends to `out` without clearing it. The two skip tests must stay the same as in encode_record,
// or the text and the value would have different members.
void write_record(const void* record, const JsonRecordInfo& info, std::string& out) {
    out.push_back('{');
    bool first = true;
    for (const auto& f : info.fields) {
        if (f.options.read_only) continue;
        if (f.options.skip_if_none && f.is_none != nullptr && f.is_none(record)) continue;
        // A flag is used instead of the index because the leading fields may be skipped; if only
        // the second is written, no comma may come before it.
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, f.key);
        out.push_back(':');
        // A field without a direct writer takes the slower way through a temporary value.
        if (f.write != nullptr) {
            f.write(record, out);
        } else {
            Json value;
            f.encode(record, value);
            append_json_text(out, value);
        }
    }
    out.push_back('}');
}

// Accepts a variant as a plain string or as an object with one member whose value is null, and
// returns the number paired with its name.
std::expected<long long, JsonError> decode_variant(const JsonDecoder& d, const Json& v,
                                                   std::span<const JsonVariant> variants) {
    // Called only when a name is not found, so a successful lookup builds no list.
    auto names = [&] {
        std::vector<std::string_view> out;
        for (const auto& var : variants) out.push_back(var.name);
        return out;
    };
    auto lookup = [&](const std::string& name, const Json& at) -> std::expected<long long, JsonError> {
        for (const auto& var : variants) {
            if (var.name == name) return var.value;
        }
        return std::unexpected(d.unknown_variant(name, names(), at));
    };
    if (v.is_string()) return lookup(v.get_ref<const std::string&>(), v);
    if (v.is_object()) {
        // The externally tagged form of a variant without content: {"name": null}.
        const auto& entries = json_object_members(v);
        // Repeated keys count separately if they were kept, so {"a":null,"a":null} is refused, as
        // is an empty object.
        if (entries.size() != 1) return std::unexpected(d.invalid_value(v, "map with a single key"));
        // The name is looked up before the content is checked, so an unknown name is reported even
        // if its content is wrong too.
        auto r = lookup(entries.front().first, entries.front().second);
        if (!r) return r;
        if (!entries.front().second.is_null()) {
            return std::unexpected(d.invalid_type(entries.front().second, "unit"));
        }
        return r;
    }
    return std::unexpected(d.invalid_type(v, "string or map"));
}

void encode_variant(long long value, std::span<const JsonVariant> variants, Json& out) {
    for (const auto& var : variants) {
        if (var.value == value) {
            out = std::string(var.name);
            return;
        }
    }
    // A number that is not in the table becomes null instead of an error; write_variant must do
    // the same to keep both outputs equal.
    out = nullptr;
}

void write_variant(long long value, std::span<const JsonVariant> variants, std::string& out) {
    for (const auto& var : variants) {
        if (var.value == value) {
            append_json_string(out, var.name);
            return;
        }
    }
    out += "null";
}

}  // namespace json_detail

}  // namespace qm::core
