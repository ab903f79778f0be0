// JSON text in and out. The one value type is `Json` (nlohmann's ordered
// value: objects keep the order of their keys).
//
// Text from outside is read by `parse_json`, which reports errors in the
// wording the rest of the system matches on ("expected value at line 1
// column 1", "trailing characters at line 1 column 8", ...): lines and
// columns are 1-based and columns count bytes. Nesting is limited (128
// levels by default), repeated keys follow the chosen policy, strings must
// be valid UTF-8, and arrays of byte values under chosen keys are read
// straight into a binary value instead of one value per byte.
//
// Records are decoded and encoded by the codec in core/json_codec.h.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::core {

using Json = nlohmann::ordered_json;

// What the reader does when an object names a key a second time.
enum class DuplicateKeys {
    LastWins,  // one entry, at the first key's place, holding the last value
    Refuse,    // "duplicate key `k` at line L column C"
    KeepAll,   // every occurrence stays in the object, in text order. Only
               // for handing the value to the record codec, which refuses a
               // repeated field and lets the last map entry win; other code
               // must not look such a value up by key.
};

struct JsonReadOptions {
    DuplicateKeys duplicate_keys = DuplicateKeys::LastWins;
    // Deepest nesting of arrays and objects that is accepted; one level more
    // fails with "recursion limit exceeded".
    std::size_t max_depth = 128;
    // An array that is the value of one of these keys (in any object, at any
    // depth) must hold integers 0..255 and becomes one binary value
    // (`Json::binary_t`) without a value per element. Any other element fails
    // with the codec's texts ("invalid value: integer `256`, expected u8").
    // A value under such a key that is not an array is read as usual.
    std::vector<std::string> byte_array_keys;
};

enum class JsonErrorCategory {
    Syntax,  // not well-formed JSON
    Eof,     // the text ended inside a value
    Data,    // well-formed, but not what the decoder expects
};

struct JsonError {
    std::string message;  // the bare text, e.g. "missing field `name`"
    std::size_t line = 0;    // 1-based; 0 when the error has no position
    std::size_t column = 0;  // bytes since the line's start
    JsonErrorCategory category = JsonErrorCategory::Data;
    // Where a decoding error sits inside the value ("items[2].name"), empty
    // at the top. Not part of text(); callers that want it add it.
    std::string path;
    // Set when DuplicateKeys::Refuse refused a repeated key: the key as read
    // (unescaped), for callers that act on the repeat instead of the text.
    std::optional<std::string> duplicate_key = std::nullopt;

    // The message, followed by " at line L column C" when there is a position.
    std::string text() const;
};

// Reads one JSON value; white space may surround it, anything else after it
// fails with "trailing characters".
std::expected<Json, JsonError> parse_json(std::string_view text, const JsonReadOptions& options = {});

// parse_json with the arrays under `keys` read as bytes (see
// JsonReadOptions::byte_array_keys); for commands that upload files as
// arrays of numbers.
std::expected<Json, JsonError> parse_json_with_byte_arrays(std::string_view text,
                                                           std::vector<std::string> keys);

namespace json_detail {
class SourceMap;
}

// Which place of a value a decoding error points at; the same places the
// usual Rust JSON reader reports, so messages match those of other tools.
enum class JsonAnchor {
    End,      // just after the value (column of its last byte)
    Before,   // just before the value (for a map or sequence of the wrong type)
    First,    // at its first byte (an extra array element)
    Key,      // just after the member's key (repeated or unknown fields)
};

// A value read for decoding: every repeated key kept (KeepAll), and where
// each value stands in the text, for "at line L column C" in decoding
// errors. Used by `decode_json_text` and by hand-written decoders.
struct ParsedJson {
    Json value;
    std::shared_ptr<const json_detail::SourceMap> source;

    // The line and column of `node` (a value inside `value`) at `anchor`;
    // false when the node does not come from the text.
    bool position_of(const Json& node, JsonAnchor anchor, std::size_t& line,
                     std::size_t& column) const;
};

// parse_json with DuplicateKeys::KeepAll (whatever `options` says) and the
// positions of every value kept.
std::expected<ParsedJson, JsonError> parse_json_for_decoding(std::string_view text,
                                                              const JsonReadOptions& options = {});

// Write with these, not with Json::dump(), which throws on invalid UTF-8.
// Compact text: no spaces. Invalid UTF-8 in strings and keys is written as
// U+FFFD, never refused. Binary values are written as arrays of numbers,
// floats in their shortest form ("1.0", "1e16"), NaN and infinities as null.
std::string to_json_text(const Json& value);
// The same with two-space indentation and ": " after keys.
std::string to_json_text_pretty(const Json& value);

// How a value is named in "invalid type" messages: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map",
// "byte array".
std::string describe_json_value(const Json& value);
// The shortest text that reads back as `value`: "1.0", "0.001", "1e16", "1e-7".
std::string format_json_float(double value);

}  // namespace qm::core
