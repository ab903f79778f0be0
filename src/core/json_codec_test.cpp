/*
 * Pins down how JSON is decoded into C++ records and enums and encoded back, including the exact
 * wording of errors. Small sample types are mapped to JSON by specialising JsonRecord and
 * JsonEnum, which list the field or variant names and the policies. The tests then go two ways:
 * parsing to a Json value and decoding that, where error texts have no position, or decoding
 * straight from text, where they end in a line and column. Since the expected strings are compared
 * whole, a change of wording in the codec shows up here.
 */
#include "core/json_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// Three, two and one variants, because the list of accepted names is worded differently for each:
// "one of `a`, `b`, `c`", "`a` or `b`", or a single name.
enum class Mode { Hidden, Fill, Blank };
enum class Pair { Left, Right };
enum class Single { Document };

struct Inner {
    std::int64_t id = 0;
    std::optional<std::string> label;
};

// The default for tags is not empty, so a test can tell an absent key, which keeps "default", from
// an explicit [], which clears it.
struct Foo {
    std::string name;
    std::optional<std::int64_t> count;
    std::vector<std::string> tags{"default"};
};

// Puts nested records, lists, maps, enums, bytes and free-form JSON into one record, so that error
// paths and a full round trip can be tested together.
struct Outer {
    Inner inner;
    std::vector<Inner> items;
    std::map<std::string, std::int32_t> scores;
    Mode mode = Mode::Hidden;
    std::optional<Mode> next;
    std::vector<std::uint8_t> bytes;
    qm::core::Json extra;
};

struct Strict {
    std::string path;
    std::string file_hash;
};

// Has a single field, for the error wordings that list one name and say "1 element" in the
// singular.
struct StrictOne {
    std::string path;
};

struct StrictThree {
    std::string a, b, c;
};

struct Empty {};

struct NoArray {
    std::string name;
};

struct Preset {
    std::optional<int> level = 7;  // absent means none, whatever the default
    bool enabled = true;
};

// One member for each number width, plus a boolean. The record gives all of them use_default, so a
// test input can name just the key it is about.
struct Widths {
    std::uint8_t u8 = 0;
    std::int8_t i8 = 0;
    std::uint16_t u16 = 0;
    std::int32_t i32 = 0;
    std::uint32_t u32 = 0;
    std::int64_t i64 = 0;
    std::uint64_t u64 = 0;
    double f64 = 0;
    bool flag = false;
};

}  // namespace

// The specialisations must stand outside the unnamed namespace that holds the sample types,
// because they belong to templates of qm::core. Variant names match by exact case: "hidden"
// decodes, "Hidden" is an unknown variant.
template <>
struct qm::core::JsonEnum<Mode> {
    static constexpr JsonVariant variants[] = {{Mode::Hidden, "hidden"}, {Mode::Fill, "fill"}, {Mode::Blank, "blank"}};
};
template <>
struct qm::core::JsonEnum<Pair> {
    static constexpr JsonVariant variants[] = {{Pair::Left, "left"}, {Pair::Right, "right"}};
};
template <>
struct qm::core::JsonEnum<Single> {
    static constexpr JsonVariant variants[] = {{Single::Document, "document"}};
};

// With skip_if_none an empty label leaves its key out when encoded, giving {"id":2}. Without it,
// as for Foo::count, the key is written with null.
template <>
struct qm::core::JsonRecord<Inner> {
    static constexpr std::string_view name = "Inner";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&Inner::id>("id"),
        json_field<&Inner::label>("label", {.skip_if_none = true}),
    };
};

// The order of this list matters in three ways: it is the order of keys when encoding, the order
// of elements in the array form, and the order in which missing fields are looked for. Only tags
// has use_default; count may still be absent from an object because it is optional.
template <>
struct qm::core::JsonRecord<Foo> {
    static constexpr std::string_view name = "Foo";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&Foo::name>("name"),
        json_field<&Foo::count>("count"),
        json_field<&Foo::tags>("tags", {.use_default = true}),
    };
};

template <>
struct qm::core::JsonRecord<Outer> {
    static constexpr std::string_view name = "Outer";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&Outer::inner>("inner"),
        json_field<&Outer::items>("items", {.use_default = true}),
        json_field<&Outer::scores>("scores", {.use_default = true}),
        json_field<&Outer::mode>("mode", {.use_default = true}),
        json_field<&Outer::next>("next"),
        json_field<&Outer::bytes>("bytes", {.use_default = true}),
        json_field<&Outer::extra>("extra", {.use_default = true}),
    };
};

// The JSON key may differ from the member name, and errors quote the key: `fileHash`, not
// file_hash.
template <>
struct qm::core::JsonRecord<Strict> {
    static constexpr std::string_view name = "Strict";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&Strict::path>("path"),
        json_field<&Strict::file_hash>("fileHash"),
    };
};

template <>
struct qm::core::JsonRecord<StrictOne> {
    static constexpr std::string_view name = "StrictOne";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {json_field<&StrictOne::path>("path")};
};

template <>
struct qm::core::JsonRecord<StrictThree> {
    static constexpr std::string_view name = "StrictThree";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&StrictThree::a>("a"),
        json_field<&StrictThree::b>("b"),
        json_field<&StrictThree::c>("c"),
    };
};

// C++ has no arrays of length zero, so a record without fields uses an empty span in place of the
// array.
template <>
struct qm::core::JsonRecord<Empty> {
    static constexpr std::string_view name = "Empty";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr std::span<const JsonFieldInfo> fields{};
};

template <>
struct qm::core::JsonRecord<NoArray> {
    static constexpr std::string_view name = "NoArray";
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    static constexpr JsonFieldInfo fields[] = {json_field<&NoArray::name>("name")};
};

// The two fields treat an absent key differently. enabled has use_default and stays true; level
// has not, so it is reset to none and its initial 7 is lost.
template <>
struct qm::core::JsonRecord<Preset> {
    static constexpr std::string_view name = "Preset";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&Preset::level>("level"),
        json_field<&Preset::enabled>("enabled", {.use_default = true}),
    };
};

template <>
struct qm::core::JsonRecord<Widths> {
    static constexpr std::string_view name = "Widths";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&Widths::u8>("u8", {.use_default = true}),   json_field<&Widths::i8>("i8", {.use_default = true}),
        json_field<&Widths::u16>("u16", {.use_default = true}), json_field<&Widths::i32>("i32", {.use_default = true}),
        json_field<&Widths::u32>("u32", {.use_default = true}), json_field<&Widths::i64>("i64", {.use_default = true}),
        json_field<&Widths::u64>("u64", {.use_default = true}), json_field<&Widths::f64>("f64", {.use_default = true}),
        json_field<&Widths::flag>("flag", {.use_default = true}),
    };
};

namespace qm::core {
namespace {

// Goes through a parsed value, so the error text has no line or column. The input must be valid
// JSON, since the parsed value is used straight after the check. An unexpected success returns
// "(decoded)", which then also fails the caller's comparison.
template <class T>
std::string value_error(const std::string& text) {
    auto v = parse_json(text);
    EXPECT_TRUE(v) << text;
    auto r = decode_json<T>(*v);
    EXPECT_FALSE(r) << text;
    return r ? std::string("(decoded)") : r.error().text();
}

// Decodes directly from text, so the same error ends in its line and column.
template <class T>
std::string text_error(const std::string& text) {
    auto r = decode_json_text<T>(text);
    EXPECT_FALSE(r) << text;
    return r ? std::string("(decoded)") : r.error().text();
}

struct Case {
    std::string input;
    std::string error;
};

TEST(JsonCodecTest, FieldsDecodeWithTheirPolicies) {
    auto foo = decode_json_text<Foo>(R"({"extra":[1,{"x":2}],"count":3,"name":"n"})");
    ASSERT_TRUE(foo) << foo.error().text();
    EXPECT_EQ(foo->name, "n");
    EXPECT_EQ(foo->count, 3);
    EXPECT_EQ(foo->tags, std::vector<std::string>{"default"});  // absent: the default

    // An explicit null is accepted for an optional, and the empty list replaces the default
    // instead of being taken as absent.
    auto null_count = decode_json_text<Foo>(R"({"name":"n","count":null,"tags":[]})");
    ASSERT_TRUE(null_count);
    EXPECT_FALSE(null_count->count);
    EXPECT_TRUE(null_count->tags.empty());

    // An absent optional is none even when the record starts with a value.
    auto preset = decode_json_text<Preset>("{}");
    ASSERT_TRUE(preset);
    EXPECT_FALSE(preset->level);
    EXPECT_TRUE(preset->enabled);
}

TEST(JsonCodecTest, RecordErrorsFromValues) {
    // The array form is stricter about optionals than the object form: ["n"] fails with length 1
    // because count must have an element, even if it is null. Only the trailing tags, which has
    // use_default, may be left off. Four elements for three fields fail as well, with a different
    // message.
    const std::vector<Case> foo = {
        {"{}", "missing field `name`"},
        {R"({"count":1})", "missing field `name`"},
        {R"({"name":5})", "invalid type: integer `5`, expected a string"},
        {R"({"name":null})", "invalid type: null, expected a string"},
        {R"({"name":"n","count":"7"})", "invalid type: string \"7\", expected i64"},
        {R"({"name":"n","count":1.5})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"name":"n","tags":{}})", "invalid type: map, expected a sequence"},
        {R"({"name":"n","tags":[1]})", "invalid type: integer `1`, expected a string"},
        {R"("x")", "invalid type: string \"x\", expected struct Foo"},
        {"null", "invalid type: null, expected struct Foo"},
        {"[]", "invalid length 0, expected struct Foo with 3 elements"},
        {R"(["n"])", "invalid length 1, expected struct Foo with 3 elements"},
        {R"(["n",1,[],4])", "invalid length 4, expected fewer elements in array"},
    };
    for (const auto& c : foo) EXPECT_EQ(value_error<Foo>(c.input), c.error) << c.input;

    EXPECT_EQ(value_error<StrictOne>("[]"), "invalid length 0, expected struct StrictOne with 1 element");
    EXPECT_EQ(value_error<NoArray>(R"(["n"])"), "invalid type: sequence, expected struct NoArray");
}

// The field named is the first one missing in the record's own list, whatever the input holds:
// with only c given, both a and b are missing and a is reported.
TEST(JsonCodecTest, FirstMissingFieldInFieldOrder) {
    EXPECT_EQ(value_error<StrictThree>(R"({"c":"x"})"), "missing field `a`");
    EXPECT_EQ(value_error<StrictThree>(R"({"a":"x","c":"y"})"), "missing field `b`");
}

TEST(JsonCodecTest, UnknownFieldsIgnoredOrRefused) {
    EXPECT_TRUE(decode_json_text<Foo>(R"({"name":"n","other":{"deep":[1,2]}})"));
    // The refusal comes before the check for missing fields: {"Path":"p"} lacks both required
    // keys, yet the error is about the unknown one. It also shows that keys match by exact case.
    const std::vector<Case> cases = {
        {R"({"path":"p","fileHash":"h","x":1})", "unknown field `x`, expected `path` or `fileHash`"},
        {R"({"Path":"p"})", "unknown field `Path`, expected `path` or `fileHash`"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_error<Strict>(c.input), c.error);
    EXPECT_EQ(value_error<StrictOne>(R"({"x":1})"), "unknown field `x`, expected `path`");
    EXPECT_EQ(value_error<StrictThree>(R"({"d":1})"), "unknown field `d`, expected one of `a`, `b`, `c`");
    EXPECT_EQ(value_error<Empty>(R"({"d":1})"), "unknown field `d`, there are no fields");
    EXPECT_TRUE(decode_json<Empty>(Json::object()));
}

TEST(JsonCodecTest, RepeatedFieldRefusedRepeatedMapKeyLastWins) {
    // Column 18 is the closing quote of the second "name" key, so the repeat is reported before
    // its value is read.
    EXPECT_EQ(text_error<Foo>(R"({"name":"x","name":"y"})"), "duplicate field `name` at line 1 column 18");
    // Unknown keys may repeat; they are skipped either way.
    EXPECT_TRUE(decode_json_text<Foo>(R"({"name":"x","zz":1,"zz":2})"));

    auto map = decode_json_text<std::map<std::string, int>>(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(map);
    EXPECT_EQ(*map, (std::map<std::string, int>{{"a", 2}, {"b", 3}}));

    // Last wins at every depth here. The second "a" replaces the number 1 with an object, and
    // within that object b ends up as 3.
    auto outer = decode_json_text<Outer>(R"({"inner":{"id":1},"scores":{"k":1,"k":2},"extra":{"a":1,"a":{"b":2,"b":3}}})");
    ASSERT_TRUE(outer) << outer.error().text();
    EXPECT_EQ(outer->scores.at("k"), 2);
    EXPECT_EQ(to_json_text(outer->extra), R"({"a":{"b":3}})");

    // A value read with every repeat kept is refused the same way.
    JsonReadOptions keep;
    // KeepAll preserves both entries, so the record decoder can see the repeat. With the default
    // options, used in the last check, parsing has already dropped the first entry and nothing is
    // left to refuse.
    keep.duplicate_keys = DuplicateKeys::KeepAll;
    auto kept = parse_json(R"({"name":"x","name":"y"})", keep);
    ASSERT_TRUE(kept);
    EXPECT_EQ(decode_json<Foo>(*kept).error().text(), "duplicate field `name`");
    // A value read with the last key winning has only one.
    EXPECT_EQ(decode_json<Foo>(*parse_json(R"({"name":"x","name":"y"})"))->name, "y");
}

TEST(JsonCodecTest, TextErrorsCarryTheirPlace) {
    // Columns count from 1. A wrong number or string is reported at its last character, so "7" in
    // columns 21 to 23 gives 23. A missing field is reported at the closing brace. A list where a
    // string belongs is reported one column before its bracket. A surplus array element is called
    // trailing characters here, where decoding from a value gives an invalid length.
    const std::vector<Case> cases = {
        {"{}", "missing field `name` at line 1 column 2"},
        {"{\n  \"count\": 1\n}", "missing field `name` at line 3 column 1"},
        {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"name":"x","count":"7"})", "invalid type: string \"7\", expected i64 at line 1 column 23"},
        {R"({"name":[1]})", "invalid type: sequence, expected a string at line 1 column 8"},
        {"{\n  \"name\": \"x\",\n  \"count\": 1.5\n}", "invalid type: floating point `1.5`, expected i64 at line 3 column 14"},
        {R"(["n"])", "invalid length 1, expected struct Foo with 3 elements at line 1 column 5"},
        {R"(["n",1,[],4])", "trailing characters at line 1 column 11"},
        {R"({"name":"x"} {})", "trailing characters at line 1 column 14"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_error<Foo>(c.input), c.error) << c.input;

    EXPECT_EQ(text_error<Strict>(R"({"path":"p","zz":1})"),
              "unknown field `zz`, expected `path` or `fileHash` at line 1 column 16");
    EXPECT_EQ(text_error<Outer>(R"({"inner":{"id":1},"mode":"x"})"),
              "unknown variant `x`, expected one of `hidden`, `fill`, `blank` at line 1 column 28");
    EXPECT_EQ(text_error<Outer>(R"({"inner":{"id":1},"scores":{"a":300000000000}})"),
              "invalid value: integer `300000000000`, expected i32 at line 1 column 44");

    // The message member stays free of the position; text() is what appends it.
    auto e = decode_json_text<Foo>("{}").error();
    EXPECT_EQ(e.message, "missing field `name`");
    EXPECT_EQ(e.category, JsonErrorCategory::Data);
}

TEST(JsonCodecTest, IntegerWidthsAreChecked) {
    // Out of range and wrong type are separate errors. 9223372036854775808 is one too large for
    // i64 but still an integer, so its value is invalid. 18446744073709551616 is one past the u64
    // maximum and is read as floating point, so its type is wrong. 5.0 and -0 are floating point
    // too, and are not converted to an integer even though they are whole.
    const std::vector<Case> cases = {
        {R"({"u8":300})", "invalid value: integer `300`, expected u8"},
        {R"({"u8":-1})", "invalid value: integer `-1`, expected u8"},
        {R"({"i8":-129})", "invalid value: integer `-129`, expected i8"},
        {R"({"u16":65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"i32":2147483648})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"u32":-5})", "invalid value: integer `-5`, expected u32"},
        {R"({"i64":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"u64":18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {R"({"i64":"abc"})", "invalid type: string \"abc\", expected i64"},
        {R"({"i64":5.0})", "invalid type: floating point `5.0`, expected i64"},
        {R"({"i64":-0})", "invalid type: floating point `-0.0`, expected i64"},
        {R"({"u8":true})", "invalid type: boolean `true`, expected u8"},
        {R"({"f64":"1"})", "invalid type: string \"1\", expected f64"},
        {R"({"flag":"true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"flag":1})", "invalid type: integer `1`, expected a boolean"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_error<Widths>(c.input), c.error) << c.input;

    // Each integer here sits at a limit of its width and must still be accepted. f64 also takes
    // the integer 3, although the integer fields refuse 5.0.
    auto ok = decode_json_text<Widths>(
        R"({"u8":255,"i8":-128,"u16":65535,"i32":-2147483648,"u32":4294967295,)"
        R"("i64":-9223372036854775808,"u64":18446744073709551615,"f64":3,"flag":true})");
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->u8, 255);
    EXPECT_EQ(ok->i64, INT64_MIN);
    EXPECT_EQ(ok->u64, UINT64_MAX);
    EXPECT_EQ(ok->f64, 3.0);

    // Values made in memory hold non-negative integers as signed ones.
    EXPECT_EQ(decode_json<std::uint8_t>(Json(static_cast<std::int64_t>(200))).value(), 200);
    // A signed source must still be range checked: 200 fits u8, -3 does not.
    EXPECT_EQ(decode_json<std::uint8_t>(Json(static_cast<std::int64_t>(-3))).error().text(),
              "invalid value: integer `-3`, expected u8");
}

TEST(JsonCodecTest, EnumsByName) {
    // An enum may be a string or a map with exactly one key, the variant name, whose value must be
    // null. So {"fill":null} decodes, {"fill":1} has the wrong content, and two keys are refused
    // even when both are known names.
    const std::vector<Case> mode = {
        {R"("other")", "unknown variant `other`, expected one of `hidden`, `fill`, `blank`"},
        {R"("Hidden")", "unknown variant `Hidden`, expected one of `hidden`, `fill`, `blank`"},
        {"5", "invalid type: integer `5`, expected string or map"},
        {"null", "invalid type: null, expected string or map"},
        {R"({"fill":1})", "invalid type: integer `1`, expected unit"},
        {R"({"fill":null,"blank":null})", "invalid value: map, expected map with a single key"},
    };
    for (const auto& c : mode) EXPECT_EQ(value_error<Mode>(c.input), c.error) << c.input;
    EXPECT_EQ(value_error<Pair>(R"("up")"), "unknown variant `up`, expected `left` or `right`");
    EXPECT_EQ(value_error<Single>(R"("x")"), "unknown variant `x`, expected `document`");

    EXPECT_EQ(decode_json<Mode>(Json("blank")).value(), Mode::Blank);
    EXPECT_EQ(decode_json<Mode>(*parse_json(R"({"fill":null})")).value(), Mode::Fill);
    // Encoding uses the plain string form, never the map form that decoding also accepts.
    EXPECT_EQ(encode_json(Mode::Fill), Json("fill"));
}

TEST(JsonCodecTest, NestedErrorsNameTheirPath) {
    // The path is held apart from the text, so an error decoded from a value can still be located,
    // here as inner.id.
    auto e = decode_json<Outer>(*parse_json(R"({"inner":{"id":"x"}})")).error();
    EXPECT_EQ(e.text(), "invalid type: string \"x\", expected i64");
    EXPECT_EQ(e.path, "inner.id");

    // The path ends at the record that lacks the field, items[1], and does not add .id. Column 49
    // is that record's closing brace.
    e = decode_json_text<Outer>(R"({"inner":{"id":1},"items":[{"id":1},{"label":"a"}]})").error();
    EXPECT_EQ(e.text(), "missing field `id` at line 1 column 49");
    EXPECT_EQ(e.path, "items[1]");

    // Inner has two fields, so 4 is one element too many for its array form; column 44 points at
    // that 4.
    e = decode_json_text<Outer>(R"({"inner":{"id":1},"items":[{"id":1},[2,"a",4]]})").error();
    EXPECT_EQ(e.text(), "trailing characters at line 1 column 44");
    EXPECT_EQ(e.path, "items[1]");

    // A list at the top has no name to start from, so the path is indexes alone, counted from
    // zero.
    e = decode_json<std::vector<std::vector<int>>>(*parse_json("[[1],[2,\"x\"]]")).error();
    EXPECT_EQ(e.path, "[1][1]");
}

TEST(JsonCodecTest, BytesFromNumberArraysOrBinary) {
    // Naming the key in byte_array_keys makes the parser store the array as binary, and the
    // decoder must accept that as well as an ordinary array of numbers. The lambda is called on
    // the spot just to fill in the options.
    auto from_binary = decode_json_text<Outer>(R"({"inner":{"id":1},"bytes":[0,7,255]})", [] {
        JsonReadOptions o;
        o.byte_array_keys = {"bytes"};
        return o;
    }());
    ASSERT_TRUE(from_binary) << from_binary.error().text();
    EXPECT_EQ(from_binary->bytes, (std::vector<std::uint8_t>{0, 7, 255}));

    auto from_array = decode_json<std::vector<std::uint8_t>>(*parse_json("[1,2]"));
    EXPECT_EQ(from_array.value(), (std::vector<std::uint8_t>{1, 2}));

    auto e = decode_json<std::vector<std::uint8_t>>(*parse_json("[1,256]")).error();
    EXPECT_EQ(e.text(), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(e.path, "[1]");
    // A string is not accepted as bytes, whatever it contains.
    EXPECT_EQ(value_error<std::vector<std::uint8_t>>("\"AAEC\""), "invalid type: string \"AAEC\", expected a sequence");

    // Encoding writes bytes as a list of numbers, the form that decoding reads back.
    EXPECT_EQ(encode_json_text(std::vector<std::uint8_t>{0, 255}), "[0,255]");
}

TEST(JsonCodecTest, EncodingKeepsFieldOrderAndSortsMaps) {
    Outer o;
    o.inner.id = 4;
    o.items = {Inner{1, "a"}, Inner{2, std::nullopt}};
    o.scores = {{"z", 1}, {"a", 2}, {"m", 3}};
    o.mode = Mode::Blank;
    o.bytes = {1, 2};
    o.extra = Json{{"k", true}};
    // Record keys follow the field list, while scores, filled as z, a, m, comes out sorted. The
    // second item has no label key at all, but next is written as null because it lacks
    // skip_if_none.
    EXPECT_EQ(encode_json_text(o),
              R"({"inner":{"id":4},"items":[{"id":1,"label":"a"},{"id":2}],"scores":{"a":2,"m":3,"z":1},)"
              R"("mode":"blank","next":null,"bytes":[1,2],"extra":{"k":true}})");

    Foo f{"n", std::nullopt, {"t"}};
    EXPECT_EQ(encode_json_text(f), R"({"name":"n","count":null,"tags":["t"]})");
    EXPECT_EQ(encode_json_text(std::set<std::string>{"b", "a"}), R"(["a","b"])");

    // Outer has no equality operator, so the round trip is compared through its encoded form.
    auto back = decode_json<Outer>(encode_json(o));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(encode_json(*back), encode_json(o));
}

TEST(JsonCodecTest, ArrayFormOfARecord) {
    auto foo = decode_json_text<Foo>(R"(["n", 3, ["a","b"]])");
    ASSERT_TRUE(foo) << foo.error().text();
    EXPECT_EQ(foo->name, "n");
    EXPECT_EQ(foo->count, 3);
    EXPECT_EQ(foo->tags.size(), 2u);

    // Only tags is left off, and it falls back to its default. The null is needed to hold the
    // place of count.
    auto short_form = decode_json_text<Foo>(R"(["n", null])");
    ASSERT_TRUE(short_form);
    EXPECT_EQ(short_form->tags, std::vector<std::string>{"default"});

    EXPECT_EQ(value_error<Foo>(R"(["n", "3"])"), "invalid type: string \"3\", expected i64");
}

TEST(JsonCodecTest, HandWrittenDecodersSkipTheirTag) {
    // The decoder is built from this parse result, which is how the last check below can report a
    // line and column for a value taken out of it.
    auto parsed = parse_json_for_decoding(R"({"type":"ref","path":"p","fileHash":"h"})");
    ASSERT_TRUE(parsed);
    JsonDecoder d(*parsed);
    Strict s;
    // Strict refuses unknown keys, so a tag stored beside its fields would fail without this
    // exception. Only the name passed in is let through: in the next check "kind" is still
    // refused.
    ASSERT_TRUE(decode_json_record_except(d, parsed->value, s, "type"));
    EXPECT_EQ(s.file_hash, "h");
    EXPECT_EQ(decode_json_record_except(d, *parse_json(R"({"kind":1,"path":"p","fileHash":"h"})"), s, "type")
                  .error()
                  .message,
              "unknown field `kind`, expected `path` or `fileHash`");

    std::string tag;
    // The tag is then decoded separately from the same parsed value. Reading it as an integer
    // fails at column 13, the closing quote of "ref".
    ASSERT_TRUE(decode_json_into(d, parsed->value["type"], tag));
    EXPECT_EQ(tag, "ref");
    std::int64_t n = 0;
    EXPECT_EQ(decode_json_into(d, parsed->value["type"], n).error().text(),
              "invalid type: string \"ref\", expected i64 at line 1 column 13");
}

}  // namespace
}  // namespace qm::core
