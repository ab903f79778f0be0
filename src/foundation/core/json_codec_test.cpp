/*
 * Checks how JSON becomes C++ values and goes back, using small structs and enums declared here.
 * Specialisations of JsonRecord, JsonEnum and JsonCodec give those types their field tables,
 * variant names and policies, and the tests exercise the tables through the decode and encode
 * functions. Decoding is followed from a parsed value and from raw text, where errors also carry
 * line and column. Encoding is followed as a Json tree and as text written directly, and the last
 * test holds the two to the same output. Errors are compared word for word, so reordering or
 * renaming a table entry changes expected strings further down.
 */
#include "foundation/core/json_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// Three, two and one variants, because the unknown-variant error words its list of names
// differently for each of these counts.
enum class Mode { Hidden, Fill, Blank };
enum class Pair { Left, Right };
enum class Single { Document };

struct Inner {
    std::int64_t id = 0;
    std::optional<std::string> label;
};

// The default of tags is deliberately not an empty list, so a test can tell a missing key, which
// leaves "default" in place, from an explicit [], which empties the list.
struct Foo {
    std::string name;
    std::optional<std::int64_t> count;
    std::vector<std::string> tags{"default"};
};

// Nests a record directly, in a list and beside a map, which gives the error paths such as
// inner.id and items[1] something to name.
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

// The order of the members matters: one test fills this struct by position, so moving a member
// would put a value into the wrong width.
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

// Written by a codec of its own, as "minutes:seconds".
struct Clock {
    int minutes = 0;
    int seconds = 0;
};

// A record whose own codec writes it as one string, not as its fields.
struct Tagged {
    std::string tag;
};

// Gathers nested optionals, lists of lists, types with their own codecs and a field that is not
// written, for comparing the two ways of encoding. The starting values matter too, since the text
// of a default-made record is spelled out in full, with mode as "fill" and at as "0:0".
struct Mixed {
    std::string text;
    double ratio = 0;
    std::int64_t low = 0;
    std::uint64_t high = 0;
    std::optional<std::optional<Inner>> nested;
    std::optional<std::vector<std::optional<std::string>>> maybe_list;
    std::vector<std::vector<Inner>> grid;
    std::map<std::string, std::optional<Mode>> modes;
    std::set<std::int32_t> numbers;
    Clock at;
    std::optional<Clock> until;
    std::vector<Clock> laps;
    Tagged tagged;
    std::string legacy;
    Mode mode = Mode::Fill;
    std::vector<std::uint8_t> bytes;
    qm::core::Json extra;
    bool flag = false;
};

}  // namespace

// An explicit specialisation has to be declared before anything would instantiate the template for
// the same type, so these stand ahead of the tests that use them.
template <>
struct qm::core::JsonCodec<Clock> {
    static JsonDecodeResult decode(const JsonDecoder& d, const Json& v, Clock& out) {
        if (!v.is_string()) return std::unexpected(d.invalid_type(v, "a clock"));
        const auto& s = v.get_ref<const std::string&>();
        // Splits at the first colon: "12:5" gives 12 from the part before it and 5 from the part
        // after it.
        out.minutes = std::stoi(s.substr(0, s.find(':')));
        out.seconds = std::stoi(s.substr(s.find(':') + 1));
        return {};
    }
    static void encode(const Clock& v, Json& out) {
        // Numbers are written without padding, so 12 minutes and 5 seconds become "12:5", not
        // "12:05".
        out = std::to_string(v.minutes) + ":" + std::to_string(v.seconds);
    }
};

// Tagged has both a field table and a codec of its own, which makes it visible which of the two is
// used: the expected text holds an array and not an object with a tag key, so the codec comes
// first.
template <>
struct qm::core::JsonRecord<Tagged> {
    static constexpr std::string_view name = "Tagged";
    static constexpr JsonFieldInfo fields[] = {json_field<&Tagged::tag>("tag")};
};

template <>
struct qm::core::JsonCodec<Tagged> {
    static JsonDecodeResult decode(const JsonDecoder& d, const Json& v, Tagged& out) {
        return decode_json_into(d, v, out.tag);
    }
    // The result is a two-element array, the fixed word and then the text; an empty tag gives
    // ["tag",""].
    static void encode(const Tagged& v, Json& out) { out = Json::array({"tag", v.tag}); }
};

// The order of the variants is the order in which the unknown-variant error lists them.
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

// An empty label leaves its key out of the output altogether, while an empty optional without
// skip_if_none is written as null. The id has no default, so an object without it is refused.
template <>
struct qm::core::JsonRecord<Inner> {
    static constexpr std::string_view name = "Inner";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&Inner::id>("id"),
        json_field<&Inner::label>("label", {.skip_if_none = true}),
    };
};

// The table order serves three ends: the order of keys in the output, the position of each element
// in the array form, and which missing field is reported first. A missing count reads as none
// because it is optional, whereas a missing tags keeps the value the struct starts with.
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

// The JSON key is fileHash although the member is file_hash; errors name the key, not the member.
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

// C++ has no arrays of length zero, so the table without fields is an empty span instead of an
// array like the others.
template <>
struct qm::core::JsonRecord<Empty> {
    static constexpr std::string_view name = "Empty";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr std::span<const JsonFieldInfo> fields{};
};

// Turns off the array form, so a JSON array is refused by its type before its length or elements
// matter.
template <>
struct qm::core::JsonRecord<NoArray> {
    static constexpr std::string_view name = "NoArray";
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    static constexpr JsonFieldInfo fields[] = {json_field<&NoArray::name>("name")};
};

// The two fields differ in policy on purpose: without use_default a missing level becomes none
// even though the struct starts it at 7, and with it a missing enabled stays true.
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

// This order is the order of the keys in the expected texts below. Two entries can be absent from
// the output: maybeList when it holds nothing, and legacy, which is read_only and so is not
// written whatever it holds.
template <>
struct qm::core::JsonRecord<Mixed> {
    static constexpr std::string_view name = "Mixed";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&Mixed::text>("text"),
        json_field<&Mixed::ratio>("ratio"),
        json_field<&Mixed::low>("low"),
        json_field<&Mixed::high>("high"),
        json_field<&Mixed::nested>("nested"),
        json_field<&Mixed::maybe_list>("maybeList", {.skip_if_none = true}),
        json_field<&Mixed::grid>("grid"),
        json_field<&Mixed::modes>("modes"),
        json_field<&Mixed::numbers>("numbers"),
        json_field<&Mixed::at>("at"),
        json_field<&Mixed::until>("until"),
        json_field<&Mixed::laps>("laps"),
        json_field<&Mixed::tagged>("tagged"),
        json_field<&Mixed::legacy>("legacy", {.read_only = true}),
        json_field<&Mixed::mode>("mode"),
        json_field<&Mixed::bytes>("bytes"),
        json_field<&Mixed::extra>("extra"),
        json_field<&Mixed::flag>("flag"),
    };
};

namespace qm::core {
namespace {

// Parses into a tree first and decodes from that, so the returned message has no line and column.
// A decode that succeeds by mistake is reported and gives "(decoded)", because error() must not be
// called on a result that holds a value.
template <class T>
std::string value_error(const std::string& text) {
    auto v = parse_json(text);
    EXPECT_TRUE(v) << text;
    auto r = decode_json<T>(*v);
    EXPECT_FALSE(r) << text;
    return r ? std::string("(decoded)") : r.error().text();
}

// Decodes straight from the text, so the same mistakes come back with their line and column at the
// end.
template <class T>
std::string text_error(const std::string& text) {
    auto r = decode_json_text<T>(text);
    EXPECT_FALSE(r) << text;
    return r ? std::string("(decoded)") : r.error().text();
}

// One input and the complete error text expected for it.
struct Case {
    std::string input;
    std::string error;
};

TEST(JsonCodecTest, FieldsDecodeWithTheirPolicies) {
    // The keys come in another order than the table and an unknown one holds nested data, so this
    // also shows that key order is free and that a skipped value may be of any depth.
    auto foo = decode_json_text<Foo>(R"({"extra":[1,{"x":2}],"count":3,"name":"n"})");
    ASSERT_TRUE(foo) << foo.error().text();
    EXPECT_EQ(foo->name, "n");
    EXPECT_EQ(foo->count, 3);
    EXPECT_EQ(foo->tags, std::vector<std::string>{"default"});  // absent: the default

    // An explicit null reads as none for an optional field, and an explicit empty list replaces
    // the default instead of adding to it.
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
    // The array form is stricter than the object form at its end: an object may leave out count,
    // but ["n"] is too short, since only the trailing field with use_default may be dropped. The
    // length error names the full 3 elements even though 2 would do. Too many elements get a
    // different wording from too few.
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

    // With a single field the message says element in the singular.
    EXPECT_EQ(value_error<StrictOne>("[]"), "invalid length 0, expected struct StrictOne with 1 element");
    EXPECT_EQ(value_error<NoArray>(R"(["n"])"), "invalid type: sequence, expected struct NoArray");
}

// With a and b both missing, the error names a. The search follows the field table, not the order
// of keys in the input, so the message is the same for any arrangement of the input.
TEST(JsonCodecTest, FirstMissingFieldInFieldOrder) {
    EXPECT_EQ(value_error<StrictThree>(R"({"c":"x"})"), "missing field `a`");
    EXPECT_EQ(value_error<StrictThree>(R"({"a":"x","c":"y"})"), "missing field `b`");
}

TEST(JsonCodecTest, UnknownFieldsIgnoredOrRefused) {
    EXPECT_TRUE(decode_json_text<Foo>(R"({"name":"n","other":{"deep":[1,2]}})"));
    // Keys are compared with their case, so Path is unknown. That object also lacks both required
    // fields, yet the unknown key is what gets reported, so it is found before missing fields are
    // looked for.
    const std::vector<Case> cases = {
        {R"({"path":"p","fileHash":"h","x":1})", "unknown field `x`, expected `path` or `fileHash`"},
        {R"({"Path":"p"})", "unknown field `Path`, expected `path` or `fileHash`"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_error<Strict>(c.input), c.error);
    // The list of known names is worded by its length: one name stands alone, two are joined with
    // "or", three follow "one of", and a record without fields says so.
    EXPECT_EQ(value_error<StrictOne>(R"({"x":1})"), "unknown field `x`, expected `path`");
    EXPECT_EQ(value_error<StrictThree>(R"({"d":1})"), "unknown field `d`, expected one of `a`, `b`, `c`");
    EXPECT_EQ(value_error<Empty>(R"({"d":1})"), "unknown field `d`, there are no fields");
    EXPECT_TRUE(decode_json<Empty>(Json::object()));
}

TEST(JsonCodecTest, RepeatedFieldRefusedRepeatedMapKeyLastWins) {
    // Column 18 is the closing quote of the second name key: the first pair and its comma fill
    // columns 2 to 12, and the repeated key runs from 13 to 18.
    EXPECT_EQ(text_error<Foo>(R"({"name":"x","name":"y"})"), "duplicate field `name` at line 1 column 18");
    // Unknown keys may repeat; they are skipped either way.
    EXPECT_TRUE(decode_json_text<Foo>(R"({"name":"x","zz":1,"zz":2})"));

    auto map = decode_json_text<std::map<std::string, int>>(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(map);
    EXPECT_EQ(*map, (std::map<std::string, int>{{"a", 2}, {"b", 3}}));

    // The rule for repeats depends on what is being filled. Record fields may not repeat, but the
    // keys of a map and of a free Json value may, at any depth shown here: the later "a" replaces
    // the number 1 with an object, in which the later "b" leaves 3.
    auto outer = decode_json_text<Outer>(R"({"inner":{"id":1},"scores":{"k":1,"k":2},"extra":{"a":1,"a":{"b":2,"b":3}}})");
    ASSERT_TRUE(outer) << outer.error().text();
    EXPECT_EQ(outer->scores.at("k"), 2);
    EXPECT_EQ(to_json_text(outer->extra), R"({"a":{"b":3}})");

    // A value read with every repeat kept is refused the same way.
    JsonReadOptions keep;
    // KeepAll leaves both name entries in the tree, so decoding can still notice the repeat. The
    // error has no line and column, because the tree is decoded without its text.
    keep.duplicate_keys = DuplicateKeys::KeepAll;
    auto kept = parse_json(R"({"name":"x","name":"y"})", keep);
    ASSERT_TRUE(kept);
    EXPECT_EQ(decode_json<Foo>(*kept).error().text(), "duplicate field `name`");
    // A value read with the last key winning has only one.
    EXPECT_EQ(decode_json<Foo>(*parse_json(R"({"name":"x","name":"y"})"))->name, "y");
}

TEST(JsonCodecTest, TextErrorsCarryTheirPlace) {
    // A refused scalar is placed at its last character: "7" spans columns 21 to 23 and is reported
    // at 23. A refused array is placed just before its opening bracket, here at the colon in
    // column 8. A missing field is placed at the closing brace, which may be on a later line. A
    // surplus array element is reported as trailing characters, where the same input decoded from
    // a tree gives a length error.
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

    // An unknown key is placed at its own closing quote, before its value is read: "zz" ends at
    // column 16.
    EXPECT_EQ(text_error<Strict>(R"({"path":"p","zz":1})"),
              "unknown field `zz`, expected `path` or `fileHash` at line 1 column 16");
    EXPECT_EQ(text_error<Outer>(R"({"inner":{"id":1},"mode":"x"})"),
              "unknown variant `x`, expected one of `hidden`, `fill`, `blank` at line 1 column 28");
    // The place is the last digit of the number, which runs from column 33 to 44. The value is a
    // valid integer, merely too large for 32 bits, so it is an invalid value and not an invalid
    // type.
    EXPECT_EQ(text_error<Outer>(R"({"inner":{"id":1},"scores":{"a":300000000000}})"),
              "invalid value: integer `300000000000`, expected i32 at line 1 column 44");

    // The message member leaves out the place; text() is what appends it.
    auto e = decode_json_text<Foo>("{}").error();
    EXPECT_EQ(e.message, "missing field `name`");
    EXPECT_EQ(e.category, JsonErrorCategory::Data);
}

TEST(JsonCodecTest, IntegerWidthsAreChecked) {
    // Two kinds of refusal are kept apart. An integer outside the range of its field is an invalid
    // value, while anything not read as an integer is an invalid type. So 9223372036854775808, one
    // above the signed maximum, is an invalid value for i64, but 18446744073709551616 no longer
    // fits 64 bits at all, is read as a floating point number and is refused by type. The text -0
    // is also read as floating point, which keeps its sign, and 5.0 is not rounded to an integer.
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

    // The ends of the ranges themselves are accepted. An integer such as 3 is taken for a double,
    // though a double is not taken for an integer.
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
    // The signed source must not wrap round: -3 is refused and does not become 253.
    EXPECT_EQ(decode_json<std::uint8_t>(Json(static_cast<std::int64_t>(-3))).error().text(),
              "invalid value: integer `-3`, expected u8");
}

TEST(JsonCodecTest, EnumsByName) {
    // Names are matched with their case. A variant may also come as an object with one key, whose
    // value has to be null, since these variants carry no data; hence {"fill":1} fails on the 1
    // and two keys fail as a map.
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
    // Both spellings are read, but encoding gives the plain string.
    EXPECT_EQ(decode_json<Mode>(*parse_json(R"({"fill":null})")).value(), Mode::Fill);
    EXPECT_EQ(encode_json(Mode::Fill), Json("fill"));
}

TEST(JsonCodecTest, NestedErrorsNameTheirPath) {
    // The path is kept apart from the text of the error, so a caller that wants both has to read
    // both.
    auto e = decode_json<Outer>(*parse_json(R"({"inner":{"id":"x"}})")).error();
    EXPECT_EQ(e.text(), "invalid type: string \"x\", expected i64");
    EXPECT_EQ(e.path, "inner.id");

    // A missing field has no place of its own, so the path stops at the record that lacks it,
    // items[1], and the column is that of its closing brace.
    e = decode_json_text<Outer>(R"({"inner":{"id":1},"items":[{"id":1},{"label":"a"}]})").error();
    EXPECT_EQ(e.text(), "missing field `id` at line 1 column 49");
    EXPECT_EQ(e.path, "items[1]");

    // The second item uses the array form with three elements where Inner has two fields; the
    // error stands at the surplus 4, in column 44.
    e = decode_json_text<Outer>(R"({"inner":{"id":1},"items":[{"id":1},[2,"a",4]]})").error();
    EXPECT_EQ(e.text(), "trailing characters at line 1 column 44");
    EXPECT_EQ(e.path, "items[1]");

    // Without a record around it the path starts with an index: the second list, then its second
    // element.
    e = decode_json<std::vector<std::vector<int>>>(*parse_json("[[1],[2,\"x\"]]")).error();
    EXPECT_EQ(e.path, "[1][1]");
}

TEST(JsonCodecTest, BytesFromNumberArraysOrBinary) {
    // With bytes named in byte_array_keys, the reader may hold the array as binary instead of a
    // list of numbers. The decoded vector has to be the same either way.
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
    // A string is not taken as an encoded form of bytes; the codec wants a sequence.
    EXPECT_EQ(value_error<std::vector<std::uint8_t>>("\"AAEC\""), "invalid type: string \"AAEC\", expected a sequence");

    EXPECT_EQ(encode_json_text(std::vector<std::uint8_t>{0, 255}), "[0,255]");
}

TEST(JsonCodecTest, EncodingKeepsFieldOrderAndSortsMaps) {
    Outer o;
    // The scores are given out of order to show that they come out sorted, while the record's own
    // keys follow its table and are not sorted. The second item has no label and so no such key,
    // yet next, also empty, is written as null.
    o.inner.id = 4;
    o.items = {Inner{1, "a"}, Inner{2, std::nullopt}};
    o.scores = {{"z", 1}, {"a", 2}, {"m", 3}};
    o.mode = Mode::Blank;
    o.bytes = {1, 2};
    o.extra = Json{{"k", true}};
    EXPECT_EQ(encode_json_text(o),
              R"({"inner":{"id":4},"items":[{"id":1,"label":"a"},{"id":2}],"scores":{"a":2,"m":3,"z":1},)"
              R"("mode":"blank","next":null,"bytes":[1,2],"extra":{"k":true}})");

    Foo f{"n", std::nullopt, {"t"}};
    EXPECT_EQ(encode_json_text(f), R"({"name":"n","count":null,"tags":["t"]})");
    EXPECT_EQ(encode_json_text(std::set<std::string>{"b", "a"}), R"(["a","b"])");

    auto back = decode_json<Outer>(encode_json(o));
    ASSERT_TRUE(back) << back.error().text();
    // Outer declares no equality operator, so the round trip is compared through the encoded
    // values.
    EXPECT_EQ(encode_json(*back), encode_json(o));
}

TEST(JsonCodecTest, ArrayFormOfARecord) {
    // Each element belongs to the field at the same position in the table: name, count, tags.
    auto foo = decode_json_text<Foo>(R"(["n", 3, ["a","b"]])");
    ASSERT_TRUE(foo) << foo.error().text();
    EXPECT_EQ(foo->name, "n");
    EXPECT_EQ(foo->count, 3);
    EXPECT_EQ(foo->tags.size(), 2u);

    // Null fills the place of count, and tags may be left off the end because it has a default.
    // Leaving off the null as well would make the array too short.
    auto short_form = decode_json_text<Foo>(R"(["n", null])");
    ASSERT_TRUE(short_form);
    EXPECT_EQ(short_form->tags, std::vector<std::string>{"default"});

    EXPECT_EQ(value_error<Foo>(R"(["n", "3"])"), "invalid type: string \"3\", expected i64");
}

TEST(JsonCodecTest, HandWrittenDecodersSkipTheirTag) {
    auto parsed = parse_json_for_decoding(R"({"type":"ref","path":"p","fileHash":"h"})");
    ASSERT_TRUE(parsed);
    // The decoder is built from the whole parse result, not just its value, which is how an error
    // on a value taken out by hand can still name its line and column.
    JsonDecoder d(*parsed);
    Strict s;
    // Strict refuses unknown keys, so without the exception the type key, which its table does not
    // list, would make this fail.
    ASSERT_TRUE(decode_json_record_except(d, parsed->value, s, "type"));
    EXPECT_EQ(s.file_hash, "h");
    // The exception covers the one named key: kind is still refused. This value comes from a
    // different parse than the decoder, so the check reads the message alone, without a place.
    EXPECT_EQ(decode_json_record_except(d, *parse_json(R"({"kind":1,"path":"p","fileHash":"h"})"), s, "type")
                  .error()
                  .message,
              "unknown field `kind`, expected `path` or `fileHash`");

    std::string tag;
    ASSERT_TRUE(decode_json_into(d, parsed->value["type"], tag));
    EXPECT_EQ(tag, "ref");
    std::int64_t n = 0;
    // The place is that of the tag's value, whose closing quote is in column 13.
    EXPECT_EQ(decode_json_into(d, parsed->value["type"], n).error().text(),
              "invalid type: string \"ref\", expected i64 at line 1 column 13");
}

// Writes the value directly as text and also by way of a Json tree, and expects identical bytes.
// It proves agreement, not correctness, so some outputs are spelled out separately below.
template <class T>
void expect_text_as_tree(const T& value, const std::string& label) {
    EXPECT_EQ(encode_json_text(value), to_json_text(encode_json(value))) << label;
}

TEST(JsonCodecTest, TextWrittenDirectlyMatchesTheEncodedValue) {
    // Later lines pick entries by index, so new ones belong at the end. The entry with a nul is
    // given its length of 13, since a plain literal would stop at the nul after 4 characters. The
    // last entry is not valid UTF-8; both writers have to treat it alike.
    const std::string strings[] = {
        "",
        "plain",
        "quote \" back \\ slash / solidus",
        "\b\f\n\r\t",
        std::string("nul \0 and \x01\x1f\x7f", 13),
        "卷宗台 中文",
        "emoji \xF0\x9F\x98\x80 outside the BMP",
        "bad \xC3 \xFF\xFE utf-8 \xED\xA0\x80 surrogate",
    };
    // Covers both zeros, exponents small and large, the limits of the type, and values JSON has no
    // number for. Comparing text also works for NaN, which would not compare equal to itself as a
    // number.
    const double doubles[] = {0.0, -0.0, 1.0, -2.5, 0.1, 1e16, 1e17, 1e-7, 0.001, 123456789.125,
                              std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                              std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
    for (const std::string& s : strings) {
        expect_text_as_tree(s, s);
        // Keys go through escaping as values do, so each string is tried in both roles, and again
        // inside a free Json value.
        expect_text_as_tree(std::map<std::string, std::string>{{s, s}}, "key " + s);
        expect_text_as_tree(Json{{s, Json::array({s, nullptr})}}, "json " + s);
    }
    for (double d : doubles) {
        // The label has six decimals, so 1e-7 and the other tiny values show as 0.000000 when a
        // check fails.
        expect_text_as_tree(d, std::to_string(d));
        expect_text_as_tree(std::vector<double>{d, d}, std::to_string(d));
    }
    expect_text_as_tree(std::numeric_limits<std::int64_t>::min(), "i64 min");
    expect_text_as_tree(std::numeric_limits<std::int64_t>::max(), "i64 max");
    expect_text_as_tree(std::numeric_limits<std::uint64_t>::max(), "u64 max");
    // Filled by position: the upper limit of u8, u16 and u32, the lower limit of i8 and i32, then
    // -1, 0, a negative zero and true.
    Widths w{255, -128, 65535, std::numeric_limits<std::int32_t>::min(), 4294967295u, -1, 0, -0.0, true};
    expect_text_as_tree(w, "widths");
    expect_text_as_tree(Json(Json::binary_t({0, 7, 255})), "binary");

    Mixed empty;
    expect_text_as_tree(empty, "empty containers");
    // Pins the actual text, which the comparison alone would not. Here maybeList is missing
    // because it is empty and legacy because it is not written, while the empty nested and until
    // stay as null.
    EXPECT_EQ(encode_json_text(empty),
              R"({"text":"","ratio":0.0,"low":0,"high":0,"nested":null,"grid":[],"modes":{},"numbers":[],)"
              R"("at":"0:0","until":null,"laps":[],"tagged":["tag",""],"mode":"fill","bytes":[],"extra":null,)"
              R"("flag":false})");

    // Puts the awkward strings and limits from above into fields, list elements and map keys at
    // once, so escaping is tried at each of these depths.
    Mixed full;
    full.text = strings[7];
    full.ratio = 1e-7;
    full.low = std::numeric_limits<std::int64_t>::min();
    full.high = std::numeric_limits<std::uint64_t>::max();
    full.nested = std::optional<Inner>(Inner{3, strings[4]});
    full.maybe_list = std::vector<std::optional<std::string>>{std::nullopt, strings[6], ""};
    full.grid = {{}, {Inner{1, std::nullopt}, Inner{-2, strings[2]}}};
    // The number 9 names no variant of Mode. The cast itself is valid for this enum, and both
    // writers must give the same result for it, as for the 42 below.
    full.modes = {{"z", Mode::Blank}, {"a", std::nullopt}, {strings[5], static_cast<Mode>(9)}};
    full.numbers = {3, -1, 2};
    full.at = {12, 5};
    full.until = Clock{0, 59};
    full.laps = {{1, 2}, {3, 4}};
    full.tagged.tag = strings[3];
    // Given a text so that its absence from the output can only come from the read_only policy and
    // not from an empty value.
    full.legacy = "never written";
    full.mode = static_cast<Mode>(42);
    full.bytes = {0, 128, 255};
    full.extra = Json{{"b", Json::array()}, {"a", Json::object()}, {"n", -0.0}, {"u", 18446744073709551615u}};
    full.flag = true;
    expect_text_as_tree(full, "full");
    EXPECT_EQ(encode_json_text(full).find("legacy"), std::string::npos);
    // The searched text stops before the tag itself, which is full of control characters that come
    // out escaped.
    EXPECT_NE(encode_json_text(full).find(R"("until":"0:59","laps":["1:2","3:4"],"tagged":["tag",)"),
              std::string::npos);

    Mixed inner_none = empty;
    inner_none.nested = std::optional<Inner>();  // present outside, none inside
    // A list that is present but empty is written as [], unlike no list at all, which drops the
    // key. The nested optional makes no such difference: none outside and none inside both give
    // null.
    inner_none.maybe_list = std::vector<std::optional<std::string>>{};
    expect_text_as_tree(inner_none, "nested none");
    EXPECT_NE(encode_json_text(inner_none).find(R"("nested":null,"maybeList":[],)"), std::string::npos);

    // Places records with and without the maybeList key side by side in one array, so the
    // separators have to be right after a skipped field too.
    expect_text_as_tree(std::vector<Mixed>{full, empty, inner_none}, "list of records");
    expect_text_as_tree(std::optional<Mixed>(), "no record");
    expect_text_as_tree(Empty{}, "record without fields");
    expect_text_as_tree(std::set<std::string>{strings[5], strings[0], strings[6]}, "set");
}

}  // namespace
}  // namespace qm::core
