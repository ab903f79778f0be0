// The record codec: C++ values to and from `Json`, with the error texts the
// rest of the system matches on ("missing field `x`", "duplicate field `x`",
// "unknown variant `v`, expected one of `a`, `b`, `c`", "invalid type:
// string \"abc\", expected i64", "invalid value: integer `300`, expected u8",
// "invalid length 1, expected struct Foo with 2 elements").
//
// A record type declares its fields once, in order:
//
//   struct Foo { std::string name; std::optional<int64_t> count; std::vector<std::string> tags; };
//
//   template <> struct qm::core::JsonRecord<Foo> {
//       static constexpr std::string_view name = "Foo";            // for "struct Foo"
//       static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};  // optional
//       static constexpr JsonFieldInfo fields[] = {
//           json_field<&Foo::name>("name"),
//           json_field<&Foo::count>("count", {.skip_if_none = true}),
//           json_field<&Foo::tags>("tags", {.use_default = true}),
//       };
//   };
//
// Reading an object: keys in any order; a field named twice fails with
// "duplicate field"; unknown keys are skipped (or refused with
// deny_unknown_fields); afterwards the first required field not given, in
// field order, fails with "missing field". A std::optional field that is
// absent or null is none; a `use_default` field that is absent keeps the
// value the record is constructed with. A record may also be given as an
// array of its values in field order (unless accept_array is false).
//
// Enums are written as strings:
//
//   template <> struct qm::core::JsonEnum<Mode> {
//       static constexpr JsonVariant variants[] = {{Mode::Hidden, "hidden"}, {Mode::Fill, "fill"}};
//   };
//
// Member types: bool, integers (range-checked), double, std::string,
// std::optional, std::vector (std::vector<uint8_t> also from a binary value
// of the reader's byte arrays), std::set, std::map<std::string, T> (the last
// of repeated keys wins; written with sorted keys), records, enums and Json
// itself (taken as it is). Declare nested records before the records that
// hold them.
//
// encode_json_text writes the text straight from the value, without building
// a `Json` first; its bytes are those of to_json_text(encode_json(value)). A
// codec of your own without a `write` member is encoded to a `Json` and
// written from that, for its own values only.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/core/json_text.h"

namespace qm::core {

using JsonDecodeResult = std::expected<void, JsonError>;

// Builds decoding errors; when decoding a parsed text, they carry the place
// in the text where the fault was found.
class JsonDecoder {
public:
    JsonDecoder() = default;
    explicit JsonDecoder(const ParsedJson& source) : source_(&source) {}

    // True when the value comes from a text read by parse_json_for_decoding
    // (its objects may then name a key more than once).
    bool from_text() const { return source_ != nullptr; }

    JsonError error(const Json& at, JsonAnchor anchor, std::string message) const;
    JsonError invalid_type(const Json& found, std::string_view expected) const;
    JsonError invalid_value(const Json& found, std::string_view expected) const;
    JsonError invalid_length(std::size_t length, std::string_view expected, const Json& at) const;
    JsonError missing_field(std::string_view field, const Json& object) const;
    // `member` is the value of the offending member.
    JsonError duplicate_field(std::string_view field, const Json& member) const;
    JsonError unknown_field(std::string_view field, std::span<const std::string_view> expected,
                            const Json& member) const;
    JsonError unknown_variant(std::string_view variant, std::span<const std::string_view> expected,
                              const Json& at) const;
    // "trailing characters" at `extra`, the first array element too many.
    JsonError trailing_characters(const Json& extra) const;

private:
    const ParsedJson* source_ = nullptr;
};

// The members of an object in text order, repeated keys included (a value
// from parse_json_for_decoding may name a key twice; `value[key]` finds only
// the first).
const Json::object_t::Container& json_object_members(const Json& object);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string json_one_of(std::span<const std::string_view> names);

// ---- declarations

struct JsonFieldOptions {
    bool use_default = false;   // absent: keep the constructed value instead of failing
    bool skip_if_none = false;  // std::optional: not written when none (else written as null)
    bool read_only = false;     // read from old documents, never written
};

struct JsonFieldInfo {
    std::string_view key;
    JsonFieldOptions options;
    bool optional = false;  // a std::optional member: absent or null is none
    JsonDecodeResult (*decode)(const JsonDecoder&, const Json&, void* record) = nullptr;
    void (*encode)(const void* record, Json& out) = nullptr;
    void (*write)(const void* record, std::string& out) = nullptr;  // compact text of the member
    bool (*is_none)(const void* record) = nullptr;
    void (*set_none)(void* record) = nullptr;
};

struct JsonRecordPolicy {
    bool deny_unknown_fields = false;  // an unknown key fails with "unknown field"
    bool accept_array = true;          // the record may be an array of its values
};

struct JsonRecordInfo {
    std::string_view name;
    JsonRecordPolicy policy;
    std::span<const JsonFieldInfo> fields;
};

template <class T>
struct JsonRecord;  // specialise: name, fields, optionally policy

template <class E>
struct JsonEnum;  // specialise: variants

struct JsonVariant {
    long long value;
    std::string_view name;
    template <class E>
        requires std::is_enum_v<E>
    constexpr JsonVariant(E e, std::string_view n) : value(static_cast<long long>(e)), name(n) {}
};

template <class T>
concept JsonRecordType = requires { JsonRecord<T>::fields; JsonRecord<T>::name; };
template <class E>
concept JsonEnumType = std::is_enum_v<E> && requires { JsonEnum<E>::variants; };

// Each supported type has `decode(const JsonDecoder&, const Json&, T&)`,
// `encode(const T&, Json&)` and `write(std::string&, const T&)` (appends the
// text of the encoded value); specialise it for a type of your own (`write`
// may be left out).
template <class T>
struct JsonCodec;

// ---- non-template parts (json_codec.cpp)

namespace json_detail {
JsonDecodeResult decode_bool(const JsonDecoder& d, const Json& v, bool& out);
std::expected<std::int64_t, JsonError> decode_signed(const JsonDecoder& d, const Json& v, std::int64_t min,
                                                     std::int64_t max, std::string_view type);
std::expected<std::uint64_t, JsonError> decode_unsigned(const JsonDecoder& d, const Json& v, std::uint64_t max,
                                                        std::string_view type);
JsonDecodeResult decode_double(const JsonDecoder& d, const Json& v, double& out);
JsonDecodeResult decode_string(const JsonDecoder& d, const Json& v, std::string& out);
JsonDecodeResult decode_bytes(const JsonDecoder& d, const Json& v, std::vector<std::uint8_t>& out);
JsonDecodeResult expect_sequence(const JsonDecoder& d, const Json& v);
JsonDecodeResult expect_map(const JsonDecoder& d, const Json& v);
void prefix_key(JsonError& e, std::string_view key);
void prefix_index(JsonError& e, std::size_t index);
Json without_repeated_keys(const Json& v);
JsonDecodeResult decode_record(const JsonDecoder& d, const Json& v, void* record, const JsonRecordInfo& info,
                               std::string_view skip_key);
void encode_record(const void* record, const JsonRecordInfo& info, Json& out);
void write_record(const void* record, const JsonRecordInfo& info, std::string& out);
std::expected<long long, JsonError> decode_variant(const JsonDecoder& d, const Json& v,
                                                   std::span<const JsonVariant> variants);
void encode_variant(long long value, std::span<const JsonVariant> variants, Json& out);
void write_variant(long long value, std::span<const JsonVariant> variants, std::string& out);

// The text of `v` as its codec encodes it: written directly where the codec
// can, else through a `Json`.
template <class T>
void write_value(std::string& out, const T& v) {
    if constexpr (requires { JsonCodec<T>::write(out, v); }) {
        JsonCodec<T>::write(out, v);
    } else {
        Json j;
        JsonCodec<T>::encode(v, j);
        append_json_text(out, j);
    }
}

template <class>
struct MemberPointer;
template <class C, class M>
struct MemberPointer<M C::*> {
    using Record = C;
    using Member = M;
};

template <class>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <auto Member>
JsonDecodeResult decode_member(const JsonDecoder& d, const Json& v, void* record) {
    using P = MemberPointer<decltype(Member)>;
    return JsonCodec<typename P::Member>::decode(d, v, static_cast<typename P::Record*>(record)->*Member);
}
template <auto Member>
void encode_member(const void* record, Json& out) {
    using P = MemberPointer<decltype(Member)>;
    JsonCodec<typename P::Member>::encode(static_cast<const typename P::Record*>(record)->*Member, out);
}
template <auto Member>
void write_member(const void* record, std::string& out) {
    using P = MemberPointer<decltype(Member)>;
    write_value(out, static_cast<const typename P::Record*>(record)->*Member);
}
template <auto Member>
bool member_is_none(const void* record) {
    using P = MemberPointer<decltype(Member)>;
    return !(static_cast<const typename P::Record*>(record)->*Member).has_value();
}
template <auto Member>
void member_set_none(void* record) {
    using P = MemberPointer<decltype(Member)>;
    (static_cast<typename P::Record*>(record)->*Member).reset();
}

template <class T>
constexpr JsonRecordInfo record_info() {
    JsonRecordPolicy policy{};
    if constexpr (requires { JsonRecord<T>::policy; }) policy = JsonRecord<T>::policy;
    return JsonRecordInfo{JsonRecord<T>::name, policy, JsonRecord<T>::fields};
}

template <class T>
constexpr std::string_view integer_name() {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
        case 1: return s ? "i8" : "u8";
        case 2: return s ? "i16" : "u16";
        case 4: return s ? "i32" : "u32";
        default: return s ? "i64" : "u64";
    }
}
}  // namespace json_detail

// One field of a record: the key it has in JSON and how it is read.
template <auto Member>
constexpr JsonFieldInfo json_field(std::string_view key, JsonFieldOptions options = {}) {
    using M = typename json_detail::MemberPointer<decltype(Member)>::Member;
    JsonFieldInfo f;
    f.key = key;
    f.options = options;
    f.decode = &json_detail::decode_member<Member>;
    f.encode = &json_detail::encode_member<Member>;
    f.write = &json_detail::write_member<Member>;
    if constexpr (json_detail::is_optional<M>) {
        f.optional = true;
        f.is_none = &json_detail::member_is_none<Member>;
        f.set_none = &json_detail::member_set_none<Member>;
    }
    return f;
}

// ---- codecs of the supported types

template <>
struct JsonCodec<bool> {
    static JsonDecodeResult decode(const JsonDecoder& d, const Json& v, bool& out) {
        return json_detail::decode_bool(d, v, out);
    }
    static void encode(bool v, Json& out) { out = v; }
    static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
};

template <class T>
    requires(std::integral<T> && !std::same_as<T, bool>)
struct JsonCodec<T> {
    static JsonDecodeResult decode(const JsonDecoder& d, const Json& v, T& out) {
        if constexpr (std::is_signed_v<T>) {
            auto r = json_detail::decode_signed(d, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                                json_detail::integer_name<T>());
            if (!r) return std::unexpected(std::move(r.error()));
            out = static_cast<T>(*r);
        } else {
            auto r = json_detail::decode_unsigned(d, v, std::numeric_limits<T>::max(), json_detail::integer_name<T>());
            if (!r) return std::unexpected(std::move(r.error()));
            out = static_cast<T>(*r);
        }
        return {};
    }
    static void encode(T v, Json& out) { out = v; }
    static void write(std::string& out, T v) {
        if constexpr (std::is_signed_v<T>) {
            append_json_integer(out, static_cast<std::int64_t>(v));
        } else {
            append_json_unsigned(out, static_cast<std::uint64_t>(v));
        }
    }
};

template <>
struct JsonCodec<double> {
    static JsonDecodeResult decode(const JsonDecoder& d, const Json& v, double& out) {
        return json_detail::decode_double(d, v, out);
    }
    static void encode(double v, Json& out) { out = v; }
    static void write(std::string& out, double v) { append_json_float(out, v); }
};

template <>
struct JsonCodec<std::string> {
    static JsonDecodeResult decode(const JsonDecoder& d, const Json& v, std::string& out) {
        return json_detail::decode_string(d, v, out);
    }
    static void encode(const std::string& v, Json& out) { out = v; }
    static void write(std::string& out, const std::string& v) { append_json_string(out, v); }
};

// Taken as it is; a repeated key of a parsed text keeps its last value.
template <>
struct JsonCodec<Json> {
    static JsonDecodeResult decode(const JsonDecoder& d, const Json& v, Json& out) {
        out = d.from_text() ? json_detail::without_repeated_keys(v) : v;
        return {};
    }
    static void encode(const Json& v, Json& out) { out = v; }
    static void write(std::string& out, const Json& v) { append_json_text(out, v); }
};

template <class T>
struct JsonCodec<std::optional<T>> {
    static JsonDecodeResult decode(const JsonDecoder& d, const Json& v, std::optional<T>& out) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        T value{};
        auto r = JsonCodec<T>::decode(d, v, value);
        if (!r) return r;
        out = std::move(value);
        return {};
    }
    static void encode(const std::optional<T>& v, Json& out) {
        if (v) {
            JsonCodec<T>::encode(*v, out);
        } else {
            out = nullptr;
        }
    }
    static void write(std::string& out, const std::optional<T>& v) {
        if (v) {
            json_detail::write_value(out, *v);
        } else {
            out += "null";
        }
    }
};

template <class T>
struct JsonCodec<std::vector<T>> {
    static JsonDecodeResult decode(const JsonDecoder& d, const Json& v, std::vector<T>& out) {
        if constexpr (std::is_same_v<T, std::uint8_t>) {
            return json_detail::decode_bytes(d, v, out);
        } else {
            if (auto r = json_detail::expect_sequence(d, v); !r) return r;
            const auto& arr = v.get_ref<const Json::array_t&>();
            out.clear();
            out.reserve(arr.size());
            for (std::size_t i = 0; i < arr.size(); ++i) {
                T item{};
                if (auto r = JsonCodec<T>::decode(d, arr[i], item); !r) {
                    json_detail::prefix_index(r.error(), i);
                    return r;
                }
                out.push_back(std::move(item));
            }
            return {};
        }
    }
    static void encode(const std::vector<T>& v, Json& out) {
        out = Json::array();
        auto& arr = out.get_ref<Json::array_t&>();
        arr.reserve(v.size());
        for (const T& item : v) {
            Json j;
            JsonCodec<T>::encode(item, j);
            arr.push_back(std::move(j));
        }
    }
    static void write(std::string& out, const std::vector<T>& v) {
        out.push_back('[');
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out.push_back(',');
            json_detail::write_value(out, v[i]);
        }
        out.push_back(']');
    }
};

template <class T>
struct JsonCodec<std::set<T>> {
    static JsonDecodeResult decode(const JsonDecoder& d, const Json& v, std::set<T>& out) {
        if (auto r = json_detail::expect_sequence(d, v); !r) return r;
        const auto& arr = v.get_ref<const Json::array_t&>();
        out.clear();
        for (std::size_t i = 0; i < arr.size(); ++i) {
            T item{};
            if (auto r = JsonCodec<T>::decode(d, arr[i], item); !r) {
                json_detail::prefix_index(r.error(), i);
                return r;
            }
            out.insert(std::move(item));
        }
        return {};
    }
    static void encode(const std::set<T>& v, Json& out) {
        out = Json::array();
        for (const T& item : v) {
            Json j;
            JsonCodec<T>::encode(item, j);
            out.push_back(std::move(j));
        }
    }
    static void write(std::string& out, const std::set<T>& v) {
        out.push_back('[');
        bool first = true;
        for (const T& item : v) {
            if (!first) out.push_back(',');
            first = false;
            json_detail::write_value(out, item);
        }
        out.push_back(']');
    }
};

template <class T>
struct JsonCodec<std::map<std::string, T>> {
    static JsonDecodeResult decode(const JsonDecoder& d, const Json& v, std::map<std::string, T>& out) {
        if (auto r = json_detail::expect_map(d, v); !r) return r;
        out.clear();
        for (const auto& [key, value] : json_object_members(v)) {
            T item{};
            if (auto r = JsonCodec<T>::decode(d, value, item); !r) {
                json_detail::prefix_key(r.error(), key);
                return r;
            }
            out.insert_or_assign(key, std::move(item));
        }
        return {};
    }
    static void encode(const std::map<std::string, T>& v, Json& out) {
        out = Json::object();
        auto& entries = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
        for (const auto& [key, item] : v) {
            Json j;
            JsonCodec<T>::encode(item, j);
            entries.emplace_back(key, std::move(j));
        }
    }
    static void write(std::string& out, const std::map<std::string, T>& v) {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, item] : v) {
            if (!first) out.push_back(',');
            first = false;
            append_json_string(out, key);
            out.push_back(':');
            json_detail::write_value(out, item);
        }
        out.push_back('}');
    }
};

template <JsonRecordType T>
struct JsonCodec<T> {
    static JsonDecodeResult decode(const JsonDecoder& d, const Json& v, T& out) {
        return json_detail::decode_record(d, v, &out, json_detail::record_info<T>(), {});
    }
    static void encode(const T& v, Json& out) { json_detail::encode_record(&v, json_detail::record_info<T>(), out); }
    static void write(std::string& out, const T& v) {
        json_detail::write_record(&v, json_detail::record_info<T>(), out);
    }
};

template <JsonEnumType E>
struct JsonCodec<E> {
    static JsonDecodeResult decode(const JsonDecoder& d, const Json& v, E& out) {
        auto r = json_detail::decode_variant(d, v, JsonEnum<E>::variants);
        if (!r) return std::unexpected(std::move(r.error()));
        out = static_cast<E>(*r);
        return {};
    }
    static void encode(E v, Json& out) {
        json_detail::encode_variant(static_cast<long long>(v), JsonEnum<E>::variants, out);
    }
    static void write(std::string& out, E v) {
        json_detail::write_variant(static_cast<long long>(v), JsonEnum<E>::variants, out);
    }
};

// ---- entry points

// From a value already in memory (repeated keys already gone).
template <class T>
std::expected<T, JsonError> decode_json(const Json& value) {
    T out{};
    JsonDecoder d;
    if (auto r = JsonCodec<T>::decode(d, value, out); !r) return std::unexpected(std::move(r.error()));
    return out;
}

// From text: syntax errors as parse_json gives them; decoding errors with
// " at line L column C" in text(), where the fault was found.
template <class T>
std::expected<T, JsonError> decode_json_text(std::string_view text, const JsonReadOptions& options = {}) {
    auto parsed = parse_json_for_decoding(text, options);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    T out{};
    JsonDecoder d(*parsed);
    if (auto r = JsonCodec<T>::decode(d, parsed->value, out); !r) return std::unexpected(std::move(r.error()));
    return out;
}

// Decodes one part of a value inside a hand-written decoder.
template <class T>
JsonDecodeResult decode_json_into(const JsonDecoder& d, const Json& value, T& out) {
    return JsonCodec<T>::decode(d, value, out);
}

// A record's fields from an object in which `skip_key` (a tag handled by
// the caller) is neither a field nor an unknown key.
template <JsonRecordType T>
JsonDecodeResult decode_json_record_except(const JsonDecoder& d, const Json& value, T& out,
                                           std::string_view skip_key) {
    return json_detail::decode_record(d, value, &out, json_detail::record_info<T>(), skip_key);
}

template <class T>
Json encode_json(const T& value) {
    Json out;
    JsonCodec<T>::encode(value, out);
    return out;
}

// The compact text of encode_json(value), written without building it.
template <class T>
std::string encode_json_text(const T& value) {
    std::string out;
    json_detail::write_value(out, value);
    return out;
}

}  // namespace qm::core
