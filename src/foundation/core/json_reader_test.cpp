/*
 * Pins the observable behaviour of the JSON reader and writers in qm::core, down to exact error
 * positions and output bytes. Tables of input and expected text drive the larger tests: the reader
 * tests go through parse_json, parse_json_with_byte_arrays or parse_json_for_decoding, and the
 * writer tests compare compact, pretty or canonical output. Canonical output is also compared with
 * a reference built here on the JSON library's own dump. The tests share no mutable state, so they
 * can run in any order. Changing a message, a column rule or a number format means changing the
 * expected strings here.
 */
#include "foundation/core/json.h"
#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace qm::core {
namespace {

struct SyntaxCase {
    // Raw bytes handed to the reader; they may hold NUL or broken UTF-8.
    std::string text;
    // The full text() of the failure, that is the bare message followed by " at line L column C".
    std::string error;
};

// Each fault named as the usual Rust reader names it, at the same place.
TEST(JsonReaderTest, SyntaxErrorsNameTheFaultAndItsPlace) {
    const std::vector<SyntaxCase> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {R"({"a":})", "expected value at line 1 column 6"},
        {R"({"a":1} x)", "trailing characters at line 1 column 9"},
        {"[1,2]]", "trailing characters at line 1 column 6"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"{\"a\":1,\n  \"b\":", "EOF while parsing a value at line 2 column 6"},
        {"{\n  \"a\": 1,\n  \"b\": 2", "EOF while parsing an object at line 3 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {R"("a\qb")", "invalid escape at line 1 column 4"},
        {R"("\u12G4")", "invalid escape at line 1 column 6"},
        {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
        {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"a\x01" "b\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"[\"ok\",\n\"\xe2\x82\"]", "invalid unicode code point at line 2 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1e400", "number out of range at line 1 column 5"},
        {"[1e400]", "number out of range at line 1 column 6"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto r = parse_json(c.text);
        // The assertion ends the test here when a text parses, because the next line reads
        // error(). A mere mismatch of text lets the remaining cases run.
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
}

// A NUL byte does not end the text: what follows the value is still read.
TEST(JsonReaderTest, NulAfterTheValueIsTrailing) {
    // The explicit lengths matter: a std::string built from a bare literal would stop at the first
    // NUL, and the bytes after it would never reach the reader.
    const std::vector<SyntaxCase> cases = {
        {std::string("{}\0x", 4), "trailing characters at line 1 column 3"},
        {std::string("[1] \0", 5), "trailing characters at line 1 column 5"},
        {std::string("1\0", 2), "trailing characters at line 1 column 2"},
        {std::string("\"a\0\"", 4), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    };
    for (const auto& c : cases) {
        auto r = parse_json(c.text);
        ASSERT_FALSE(r.has_value()) << c.error;
        EXPECT_EQ(r.error().text(), c.error);
        EXPECT_EQ(r.error().category, JsonErrorCategory::Syntax);
    }
}

// The message field carries no position; text() is what adds it. The category separates input that
// ended too early (Eof) from input that is wrong where it stands (Syntax), so "[1,2" and "[1 2]"
// differ although both break inside a list.
TEST(JsonReaderTest, ErrorsKeepTheBareMessageAndCategory) {
    auto r = parse_json("[1,2");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "EOF while parsing a list");
    EXPECT_EQ(r.error().line, 1u);
    EXPECT_EQ(r.error().column, 4u);
    EXPECT_EQ(r.error().category, JsonErrorCategory::Eof);
    EXPECT_EQ(parse_json("[1 2]").error().category, JsonErrorCategory::Syntax);
}

TEST(JsonReaderTest, ReadsWellFormedText) {
    auto r = parse_json(" {\"b\": [1, -2, 2.5, true, null, \"\\u00e9\\ud83d\\ude00\"], \"a\": {}} \n");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(to_json_text(*r), "{\"b\":[1,-2,2.5,true,null,\"\xC3\xA9\xF0\x9F\x98\x80\"],\"a\":{}}");
    EXPECT_TRUE((*r)["b"][0].is_number_unsigned());
    // Integers beyond 64 bits become floats rather than failing.
    auto big = parse_json("18446744073709551616");
    // The text is 2^64, one more than the largest unsigned 64-bit integer, 18446744073709551615.
    ASSERT_TRUE(big);
    EXPECT_TRUE(big->is_number_float());
    // Underflow is accepted and gives zero, while overflow such as 1e400 is refused as out of
    // range.
    EXPECT_EQ(parse_json("1e-400")->get<double>(), 0.0);
    // An integer cannot hold a negative zero, so -0 is read as a float and written as -0.0; plain
    // 0 stays an integer.
    auto minus_zero = parse_json("[-0,0]");
    ASSERT_TRUE(minus_zero);
    EXPECT_EQ(to_json_text(*minus_zero), "[-0.0,0]");
}

// Builds arrays inside one another with an empty one at the centre: a depth of 2 gives "[[]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The limit is inclusive: 128 levels parse, and the 129th opening bracket is itself the place of
// the error, hence column 129.
TEST(JsonReaderTest, NestingIsLimitedTo128Levels) {
    EXPECT_TRUE(parse_json(nested(128)));
    auto deep = parse_json(nested(129));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 129");

    // Objects count towards the same limit as arrays. The text is 129 times {"a": around a single
    // 1, with matching closing braces, so depth is its only fault.
    std::string objects;
    for (int i = 0; i < 129; ++i) objects += "{\"a\":";
    objects += "1" + std::string(129, '}');
    EXPECT_EQ(parse_json(objects).error().message, "recursion limit exceeded");

    // A deep text that is also malformed later still reports the depth first.
    EXPECT_EQ(parse_json(std::string(200, '[') + "x").error().message, "recursion limit exceeded");

    JsonReadOptions shallow;
    // Scalars add no level: [[1]] has depth 2 and passes, while the third bracket of [[[1]]] fails
    // at column 3.
    shallow.max_depth = 2;
    EXPECT_TRUE(parse_json("[[1]]", shallow));
    EXPECT_EQ(parse_json("[[[1]]]", shallow).error().text(), "recursion limit exceeded at line 1 column 3");
}

// By default the last value wins but the member keeps the place of its first appearance, so "a" is
// written first with the value 3. KeepAll leaves both members in the object and the writer puts
// out both.
TEST(JsonReaderTest, RepeatedKeysFollowThePolicy) {
    const std::string text = R"({"a":1,"b":2,"a":3})";

    auto last = parse_json(text);
    ASSERT_TRUE(last);
    EXPECT_EQ(to_json_text(*last), R"({"a":3,"b":2})");

    JsonReadOptions refuse;
    refuse.duplicate_keys = DuplicateKeys::Refuse;
    auto refused = parse_json(text, refuse);
    ASSERT_FALSE(refused);
    // Column 16 is the closing quote of the second "a", so the repeat is found once the key has
    // been read and before its value.
    EXPECT_EQ(refused.error().text(), "duplicate key `a` at line 1 column 16");
    EXPECT_EQ(refused.error().duplicate_key, std::optional<std::string>("a"));
    // The repeat is told by the mark, not the text: the key is named whole
    // (escapes read, backticks kept), and other failures carry no mark even
    // where their text starts the same way.
    auto quoted = parse_json(R"({"a`b\u0041":1,"a`bA":2})", refuse);
    ASSERT_FALSE(quoted);
    EXPECT_EQ(quoted.error().duplicate_key, std::optional<std::string>("a`bA"));
    for (const char* other : {R"({"duplicate key `a`":1,)", R"({"duplicate key `a`":1} x)", "[1,]"}) {
        auto failed = parse_json(other, refuse);
        ASSERT_FALSE(failed) << other;
        EXPECT_FALSE(failed.error().duplicate_key) << other;
    }

    JsonReadOptions keep;
    keep.duplicate_keys = DuplicateKeys::KeepAll;
    auto kept = parse_json(text, keep);
    ASSERT_TRUE(kept);
    EXPECT_EQ(to_json_text(*kept), R"({"a":1,"b":2,"a":3})");

    // Repeats inside nested objects are seen too.
    EXPECT_FALSE(parse_json(R"([{"x":{"k":1,"k":2}}])", refuse));
}

// Runs the duplicate policies on an object of 100 distinct keys, k0 to k99, followed by a second
// k7.
TEST(JsonReaderTest, RepeatedKeysInLargeObjects) {
    std::string text = "{";
    for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "\"k7\":\"again\"}";
    auto last = parse_json(text);
    ASSERT_TRUE(last);
    // The repeat replaces the value of k7 without adding a member, so the size stays 100 and k0 is
    // still first.
    EXPECT_EQ(last->size(), 100u);
    EXPECT_EQ((*last)["k7"], "again");
    EXPECT_EQ(last->begin().key(), "k0");

    JsonReadOptions refuse;
    refuse.duplicate_keys = DuplicateKeys::Refuse;
    EXPECT_EQ(parse_json(text, refuse).error().message, "duplicate key `k7`");
}

// The listed names apply at any depth, as "data" inside "file" shows. The number 300 under "n" is
// accepted because that key is not listed. Binary values are written back as plain arrays of
// numbers, so the text survives a round trip.
TEST(JsonReaderTest, ByteArraysBecomeBinaryValues) {
    auto r = parse_json_with_byte_arrays(R"({"name":"f.pdf","bytes":[0, 1, 255],"file":{"data":[7]},"n":[300]})",
                                         {"bytes", "data"});
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE((*r)["bytes"].is_binary());
    EXPECT_EQ((*r)["bytes"].get_binary(), (std::vector<std::uint8_t>{0, 1, 255}));
    EXPECT_EQ((*r)["file"]["data"].get_binary(), (std::vector<std::uint8_t>{7}));
    EXPECT_TRUE((*r)["n"].is_array());  // other keys are ordinary arrays
    EXPECT_EQ(to_json_text(*r), R"({"name":"f.pdf","bytes":[0,1,255],"file":{"data":[7]},"n":[300]})");

    auto empty = parse_json_with_byte_arrays(R"({"bytes":[],"other":null})", {"bytes"});
    ASSERT_TRUE(empty);
    // An empty array under a listed key still becomes binary, so its type does not depend on its
    // length.
    EXPECT_TRUE((*empty)["bytes"].is_binary());
    // Not an array: read as it is, for the decoder to judge.
    EXPECT_TRUE((*parse_json_with_byte_arrays(R"({"bytes":null})", {"bytes"}))["bytes"].is_null());
}

TEST(JsonReaderTest, ByteArraysRefuseWhatIsNotAByte) {
    // A scalar is reported at its last byte: in the first case the opening bracket is column 10
    // and 256 fills columns 13 to 15, giving 15. A nested array or object is refused before it is
    // entered, so the column is 10 although its own bracket stands at 11. Malformed lists keep the
    // ordinary syntax messages.
    const std::vector<SyntaxCase> cases = {
        {R"({"bytes":[1,256]})", "invalid value: integer `256`, expected u8 at line 1 column 15"},
        {R"({"bytes":[-1]})", "invalid value: integer `-1`, expected u8 at line 1 column 12"},
        {R"({"bytes":[1.5]})", "invalid type: floating point `1.5`, expected u8 at line 1 column 13"},
        {R"({"bytes":["a"]})", "invalid type: string \"a\", expected u8 at line 1 column 13"},
        {R"({"bytes":[true]})", "invalid type: boolean `true`, expected u8 at line 1 column 14"},
        {R"({"bytes":[null]})", "invalid type: null, expected u8 at line 1 column 14"},
        {R"({"bytes":[[1]]})", "invalid type: sequence, expected u8 at line 1 column 10"},
        {R"({"bytes":[{}]})", "invalid type: map, expected u8 at line 1 column 10"},
        {R"({"bytes":[1,]})", "trailing comma at line 1 column 13"},
    };
    for (const auto& c : cases) {
        auto r = parse_json_with_byte_arrays(c.text, {"bytes"});
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
}

TEST(JsonReaderTest, LargeByteArrayIsReadWhole) {
    std::string text = "{\"bytes\":[";
    // Values run from 0 to 255 and start again, so every element is a valid byte.
    for (int i = 0; i < 200000; ++i) {
        if (i > 0) text += ',';
        text += std::to_string(i % 256);
    }
    text += "]}";
    auto r = parse_json_with_byte_arrays(text, {"bytes"});
    ASSERT_TRUE(r);
    const auto& bytes = (*r)["bytes"].get_binary();
    ASSERT_EQ(bytes.size(), 200000u);
    // Index 257 lies past the first wrap, and 257 % 256 is 1.
    EXPECT_EQ(bytes[257], 1);
}

TEST(JsonWriterTest, InvalidUtf8IsWrittenAsReplacementCharacters) {
    Json v = Json::object();
    // The literal is split so that b is not taken as a further digit of the \x escape.
    v["text"] = std::string("a\xff" "b");
    // Covers a key as well as a value. The value holds a three-byte sequence cut after two bytes
    // and a four-byte one cut after three; each cut sequence gives one replacement character, not
    // one per byte.
    v[std::string("k\xc3")] = std::string("\xe2\x82" "x\xf0\x9f\x98");
    // Each broken sequence becomes one U+FFFD; what follows is kept.
    EXPECT_EQ(to_json_text(v), "{\"text\":\"a\xEF\xBF\xBD" "b\",\"k\xEF\xBF\xBD\":\"\xEF\xBF\xBDx\xEF\xBF\xBD\"}");
}

TEST(JsonWriterTest, EscapesAndNumbers) {
    // The floats straddle the points where the notation changes: 1e15 is written in full but 1e16
    // with an exponent, 0.00001 in full but 1e-7 with an exponent. Byte 7F and the slash are not
    // escaped.
    Json v = Json::array({std::string("q\"b\\n\n\t\x01\x7f/"), 1.0, 0.1, 1e16, 1e15, 1e-7, 0.00001, -0.0, 1.5e300,
                          123456.789, -3, 18446744073709551615ull});
    // JSON has no notation for NaN, so the writer puts null in its place.
    v.push_back(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(to_json_text(v),
              "[\"q\\\"b\\\\n\\n\\t\\u0001\x7f/\",1.0,0.1,1e16,1000000000000000.0,1e-7,0.00001,-0.0,1.5e300,"
              "123456.789,-3,18446744073709551615,null]");
}

// The canonical text is what stored digests are taken over: its bytes are
// pinned here, floats and escapes included.
TEST(QuotedTextTest, DebugFormAndBraceEscapesDifferOnlyInCarriageReturnAndNul) {
    struct Case {
        // The input, then the expected results of debug_quoted and brace_escaped_quoted, quotes
        // included.
        std::string text, debug, braces;
    };
    const std::vector<Case> cases = {
        {"a\"b\\c", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\""},
        {"\n\t", "\"\\n\\t\"", "\"\\n\\t\""},
        {"\r", "\"\\r\"", "\"\\u{d}\""},
        {std::string("\0", 1), "\"\\0\"", "\"\\u{0}\""},
        {"\x1b\u0085", "\"\\u{1b}\\u{85}\"", "\"\\u{1b}\\u{85}\""},
        {"卷宗\xff", "\"卷宗\uFFFD\"", "\"卷宗\uFFFD\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(core::debug_quoted(c.text), c.debug) << c.debug;
        EXPECT_EQ(core::brace_escaped_quoted(c.text), c.braces) << c.braces;
    }
}

TEST(JsonWriterTest, CanonicalTextSortsKeysAtEveryDepth) {
    struct Case {
        std::string input, canonical;
    };
    // Arrays keep their order while the objects inside them are sorted; a key that is a prefix of
    // another comes first, so "a", "ab", "b". Floats here differ from to_json_text: 1e16 is
    // written as 1e+16 and 1e-7 as 1e-07, so the two writers cannot stand in for each other where
    // bytes matter.
    const std::vector<Case> cases = {
        {R"({"b":2,"a":{"d":1,"c":2}})", R"({"a":{"c":2,"d":1},"b":2})"},
        {R"({"b":1,"a":[{"z":1,"y":2}],"ab":"x"})", R"({"a":[{"y":2,"z":1}],"ab":"x","b":1})"},
        {"{}", "{}"},
        {"[]", "[]"},
        {R"([3,{"y":null,"x":true}])", R"([3,{"x":true,"y":null}])"},
        // Byte order of the keys: upper case before lower case, ASCII before the rest.
        {R"({"é":1,"z":2,"a":3,"B":4})", R"({"B":4,"a":3,"z":2,"é":1})"},
        {R"({"b":"\u0001\n","a":1.5})", R"({"a":1.5,"b":"\u0001\n"})"},
        {R"({"n":[1e16,0.1,-0.0,1e-7,18446744073709551615,-3]})", R"({"n":[1e+16,0.1,-0.0,1e-07,18446744073709551615,-3]})"},
        {R"({"s":"中文/\\"})", R"({"s":"中文/\\"})"},
    };
    for (const auto& c : cases) {
        auto v = parse_json(c.input);
        ASSERT_TRUE(v) << c.input;
        EXPECT_EQ(canonical_json_text(*v), c.canonical) << c.input;
        // The appending form must keep what the string already holds and add exactly the same
        // bytes as canonical_json_text.
        std::string out = "prefix:";
        append_canonical_json(out, *v);
        EXPECT_EQ(out, "prefix:" + c.canonical);
    }
    // Built in memory because parse_json refuses broken UTF-8, so such a value cannot come from
    // parsing.
    Json broken = Json::object();
    broken["t"] = std::string("a\xff" "b");
    EXPECT_EQ(canonical_json_text(broken), "{\"t\":\"a\xEF\xBF\xBD" "b\"}");
}

TEST(JsonWriterTest, PrettyForm) {
    auto v = parse_json(R"({"a":[1,2],"b":{},"c":[],"d":{"e":null}})");
    ASSERT_TRUE(v);
    // Indentation is two spaces per level, empty containers stay on one line as {} and [], and no
    // newline follows the end.
    EXPECT_EQ(to_json_text_pretty(*v),
              "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": [],\n  \"d\": {\n    \"e\": null\n  }\n}");
    EXPECT_EQ(to_json_text_pretty(Json(5)), "5");
}

TEST(JsonWriterTest, TextReadsBackUnchanged) {
    const std::string text = R"({"z":1,"a":[true,false,null,"\u0000\u001f"],"n":-12.5,"m":{"x":"中文"}})";
    auto v = parse_json(text);
    ASSERT_TRUE(v);
    auto again = parse_json(to_json_text(*v));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *v);
    EXPECT_EQ(to_json_text(*v), text);
}

TEST(JsonDescribeTest, ValuesAreNamedAsInMessages) {
    EXPECT_EQ(describe_json_value(Json(nullptr)), "null");
    EXPECT_EQ(describe_json_value(Json(true)), "boolean `true`");
    EXPECT_EQ(describe_json_value(Json(5)), "integer `5`");
    EXPECT_EQ(describe_json_value(Json(-5)), "integer `-5`");
    EXPECT_EQ(describe_json_value(Json(1.5)), "floating point `1.5`");
    EXPECT_EQ(describe_json_value(Json(100.0)), "floating point `100.0`");
    EXPECT_EQ(describe_json_value(Json("a\"b\n\x01")), "string \"a\\\"b\\n\\u{1}\"");
    EXPECT_EQ(describe_json_value(Json("中")), "string \"中\"");
    EXPECT_EQ(describe_json_value(Json::array()), "sequence");
    EXPECT_EQ(describe_json_value(Json::object()), "map");
    EXPECT_EQ(describe_json_value(Json::binary({1})), "byte array");
}

TEST(JsonDescribeTest, FloatsInShortestForm) {
    // The switch to an exponent falls between 1e-5 and 1e-6 at the small end and between 1e15 and
    // 1e16 at the large end. 9007199254740993 is 2^53 + 1, which a double cannot hold, so the
    // literal itself is already 9007199254740992. The last two entries are the smallest subnormal
    // and the largest finite double.
    const std::vector<std::pair<double, std::string>> cases = {
        {1.0, "1.0"},       {0.5, "0.5"},       {-2.25, "-2.25"},   {0.001234, "0.001234"},
        {1e-5, "0.00001"},  {1e-6, "1e-6"},     {1e16, "1e16"},     {1.2345e20, "1.2345e20"},
        {1e15, "1000000000000000.0"}, {9007199254740993.0, "9007199254740992.0"}, {0.0, "0.0"},
        {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e308"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(format_json_float(v), text) << v;
}

TEST(JsonReaderTest, PositionsOfParsedValues) {
    auto parsed = parse_json_for_decoding("{\n  \"name\": \"x\",\n  \"list\": [1, [2]]\n}");
    ASSERT_TRUE(parsed);
    std::size_t line = 0, column = 0;
    // A reference to the element inside the parsed tree, not a copy, since positions belong to the
    // elements of that tree.
    const Json& list = parsed->value["list"];
    ASSERT_TRUE(parsed->position_of(list, JsonAnchor::Before, line, column));
    EXPECT_EQ(line, 3u);
    EXPECT_EQ(column, 10u);
    ASSERT_TRUE(parsed->position_of(list, JsonAnchor::End, line, column));
    EXPECT_EQ(column, 18u);
    ASSERT_TRUE(parsed->position_of(list, JsonAnchor::Key, line, column));
    EXPECT_EQ(column, 8u);
    ASSERT_TRUE(parsed->position_of(list[1][0], JsonAnchor::End, line, column));
    EXPECT_EQ(column, 16u);
    ASSERT_TRUE(parsed->position_of(parsed->value, JsonAnchor::End, line, column));
    EXPECT_EQ(line, 4u);
    EXPECT_EQ(column, 1u);
    // A value made in memory has no place in the text.
    Json other = 1;
    // The value equals list[0], yet no position is found, so the lookup does not go by content.
    EXPECT_FALSE(parsed->position_of(other, JsonAnchor::End, line, column));

    // Moving the parsed value keeps the places.
    ParsedJson moved = std::move(*parsed);
    ASSERT_TRUE(moved.position_of(moved.value["name"], JsonAnchor::End, line, column));
    EXPECT_EQ(line, 2u);
    EXPECT_EQ(column, 13u);
}


// The canonical text as the JSON library writes every key and value, which
// stored digests were taken over.
void canonical_by_the_library(std::string& out, const Json& value) {
    if (value.is_object()) {
        std::vector<std::string> keys;
        for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
        // std::string compares chars as unsigned bytes, which puts ASCII keys ahead of those
        // starting with a non-ASCII character.
        std::sort(keys.begin(), keys.end());
        out += '{';
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (i) out += ',';
            // Wrapping the key in a Json value gives it the library's string escaping. The
            // arguments ask for compact output (-1), leave non-ASCII characters unescaped (false)
            // and replace invalid UTF-8, where the default handler would throw.
            out += Json(keys[i]).dump(-1, ' ', false, Json::error_handler_t::replace);
            out += ':';
            // Members are fetched by name, so the result relies on the keys of an object being
            // distinct.
            canonical_by_the_library(out, value.at(keys[i]));
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i) out += ',';
            canonical_by_the_library(out, value[i]);
        }
        out += ']';
    } else {
        out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

TEST(JsonCanonicalText, EveryKeyAndValueIsWrittenAsTheLibraryWritesIt) {
    // Besides ordinary text and escapes, the list holds several kinds of invalid UTF-8: a cut
    // sequence, a lone continuation byte, an overlong form, an encoded surrogate and a code point
    // above U+10FFFF. The NUL entry gives its length, 17, so that the bytes after the NUL are
    // kept.
    const std::vector<std::string> texts = {
        "",
        "plain",
        "中文的案号（2024）京0105民初12345号",
        "quote \" and backslash \\",
        "slash / stays",
        "tab\tnew line\ncarriage\rform\fback\b",
        std::string("nul \0 and \x01 and \x1F", 17),
        "delete \x7F",
        "cut \xE4\xB8",
        "lone \x80 continuation",
        "overlong \xC0\xAF",
        "surrogate \xED\xA0\x80",
        "beyond \xF4\x90\x80\x80",
        "emoji \xF0\x9F\x98\x80",
        "line separator \xE2\x80\xA8",
    };
    for (const std::string& text : texts) {
        Json value = Json::object();
        // The same text serves as key and value, and below as array element and nested key, so
        // both writers must treat it alike in each position.
        value[text] = text;
        value["list"] = Json::array({text, 0, -1, 9223372036854775807LL, 18446744073709551615ULL, 1.5, -0.0, 1e300,
                                     true, false, nullptr});
        // "z" is put in before "a" so that sorting has work to do at the inner level. The smallest
        // 64-bit integer is written as a subtraction because 9223372036854775808 does not fit a
        // signed 64-bit literal.
        value["nested"] = Json::object({{"z", text}, {"a", Json::object({{text, std::int64_t{-9223372036854775807LL - 1}}})}});
        std::string expected;
        canonical_by_the_library(expected, value);
        EXPECT_EQ(canonical_json_text(value), expected) << text;
    }
}

}  // namespace
}  // namespace qm::core
