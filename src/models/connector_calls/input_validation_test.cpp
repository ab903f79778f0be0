/*
 * Fixes which inputs pass and, for those refused, the exact code and message. Rows are mostly run
 * through the entry function with a small root check in place of a full schema check, and the
 * result is folded into one string to compare. The first test covers size and depth and shows that
 * they precede the schema, the second a connector's own limits, and the third the schema walk.
 * Many values sit on a boundary or one step past it, so a shifted comparison shows up at once.
 */
#include "models/connector_calls/input_validation.h"

#include <gtest/gtest.h>

#include "foundation/core/json.h"

namespace qm::connector_calls {
namespace {

using core::Json;

// Uses EXPECT because the ASSERT macros need a function that returns void. On bad text the test is
// marked as failed and goes on with a null value.
Json parse(std::string_view text) {
    auto j = core::parse_json(text);
    EXPECT_TRUE(j) << text;
    return j ? *j : Json();
}

// The tool schema check as the manifests apply it: here, only its root rule.
std::expected<void, base::CodedError> root_must_be_object(const Json& schema) {
    // The kind is tested first because value() throws on anything but an object. The default null
    // covers an absent `type`, which then does not equal "object".
    if (schema.is_object() && schema.value("type", Json()) == "object") return {};
    return std::unexpected(base::new_coded_error("invalid_tool_schema", "schema root type must be object"));
}

// Uses the default limits. Code and message are joined by " | " so that a table row can state the
// whole outcome in one string, with "ok" for no violation.
std::string answer(const Json& schema, const Json& input) {
    auto v = validate_connector_tool_input(schema, input, root_must_be_object);
    return v ? v->code + " | " + v->message : "ok";
}

// The property is neither required nor exclusive, so a refusal comes from the property's own
// schema or from the limits.
Json object_with(std::string_view key, Json property) {
    return Json{{"type", "object"}, {"properties", Json{{key, std::move(property)}}}};
}

// 17 nested arrays, the innermost holding `inner` when given.
Json nested_arrays(std::optional<Json> inner) {
    Json v = Json::array();
    if (inner) v.push_back(*inner);
    // Each round wraps the value in one more array, so 16 rounds around the first array make 17.
    for (int i = 0; i < 16; ++i) v = Json::array({v});
    return v;
}

// The matching schema for nested arrays: `levels` array types, one inside the other, with a number
// at the bottom.
Json nested_items_schema(int levels) {
    Json s = {{"type", "number"}};
    for (int i = 0; i < levels; ++i) s = Json{{"type", "array"}, {"items", s}};
    return s;
}

TEST(ToolInputValidation, LimitsComeBeforeTheSchema) {
    // Accepts any object, so with this schema only the limits can refuse.
    const Json open = {{"type", "object"}};
    // {"s":"…"} is 8 bytes around the string.
    auto sized = [](std::size_t total) {
        // Builds an object whose compact text has exactly `total` bytes. It is spread over several
        // members because a single string that long would trip the string limit instead. For
        // 65,536: 65,534 / 16,000 + 1 gives 5 members; four take 16,008 bytes each, which leaves
        // 1,502, and the last spends 7 on its key and marks and 1,495 on text.
        Json v = Json::object();
        Json parts = Json::array();
        const std::size_t strings = (total - 2) / 16'000 + 1;
        std::size_t left = total - 2;  // the braces
        for (std::size_t i = 0; i < strings; ++i) {
            const std::string key = "k" + std::to_string(i);
            // Five bytes are the four quotes and the colon; the comma is added for each member but
            // the last.
            const std::size_t overhead = key.size() + 5 + (i + 1 < strings ? 1 : 0);  // "k":"" and the comma
            const std::size_t n = std::min<std::size_t>(16'000, left - overhead);
            v[key] = std::string(n, 'a');
            left -= n + overhead;
        }
        // Checks the builder itself, so that a wrong size is not blamed on the limit under test.
        EXPECT_EQ(left, 0u);
        return v;
    };
    struct Case {
        std::string name;
        Json schema, input;
        std::string answer;
    };
    // The limits are inclusive: 65,536 bytes, 16,384 bytes and 256 items pass, and one more of
    // each fails. The row with 65,537 bytes uses a schema the root check would refuse, so its
    // answer shows that the size is tested first. The last row shows the code of the schema check
    // standing both as the code and at the start of the message.
    const std::vector<Case> cases = {
        {"65,536 bytes", open, sized(65'536), "ok"},
        {"65,537 bytes, even against a refused schema", Json{{"oneOf", 1}}, sized(65'537),
         "input_too_large | serialized input exceeds 64 KiB"},
        {"a string of 16,384 bytes", object_with("s", {{"type", "string"}}), Json{{"s", std::string(16'384, 'x')}},
         "ok"},
        {"a string of 16,385 bytes", object_with("s", {{"type", "string"}}), Json{{"s", std::string(16'385, 'x')}},
         "input_string_too_large | input string exceeds 16 KiB"},
        {"6,000 Chinese characters", object_with("s", {{"type", "string"}}), Json{{"s", [] {
                                                                                     // 6,000 characters of three bytes each make 18,000
                                                                                     // bytes, over the limit of 16,384, although the
                                                                                     // number of characters is well below it.
                                                                                     std::string s;
                                                                                     for (int i = 0; i < 6000; ++i) s += "法";
                                                                                     return s;
                                                                                 }()}},
         "input_string_too_large | input string exceeds 16 KiB"},
        {"256 items", object_with("a", {{"type", "array"}, {"items", {{"type", "integer"}}}}),
         Json{{"a", Json(std::vector<int>(256, 1))}}, "ok"},
        {"257 items", object_with("a", {{"type", "array"}, {"items", {{"type", "integer"}}}}),
         Json{{"a", Json(std::vector<int>(257, 1))}}, "input_array_too_large | input array exceeds 256 items"},
        {"a schema whose root is no object", Json{{"type", "string"}}, Json::object(),
         "invalid_tool_schema | invalid_tool_schema: schema root type must be object"},
    };
    for (const Case& c : cases) EXPECT_EQ(answer(c.schema, c.input), c.answer) << c.name;
    // Depth: the whole input is depth 0; 17 nested arrays put the innermost
    // at depth 16, and a number inside it at depth 17.
    EXPECT_EQ(check_input_limits(nested_arrays(std::nullopt), 0), std::nullopt);
    auto deep = check_input_limits(nested_arrays(Json(1)), 0);
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->code + " | " + deep->message, "input_too_deep | input nesting exceeds 16 levels");
    // Through the entry function the object is depth 0 and `a` is depth 1, so one array is taken
    // off with at(0) and the 16 left again reach depth 16.
    const Json deep_schema = object_with("a", nested_items_schema(16));
    EXPECT_EQ(answer(deep_schema, Json{{"a", nested_arrays(std::nullopt).at(0)}}), "ok");
    // The schema would accept this number as the innermost item, so the refusal can only come from
    // the depth limit.
    EXPECT_EQ(answer(deep_schema, Json{{"a", nested_arrays(Json(1)).at(0)}}),
              "input_too_deep | input nesting exceeds 16 levels");
}

// A connector's own limits replace the common ones, in the string and
// input-size checks and in their messages; nested strings count as well.
TEST(ToolInputValidation, AConnectorsOwnLimitsReplaceTheCommonOnes) {
    // The fields are given in declaration order: 100,000 bytes for the whole input, then 50,000
    // for a single string.
    const InputLimits wide{100'000, 50'000};
    const Json schema = object_with("s", {{"type", "string"}});
    const Json nested = {{"type", "object"},
                         {"properties", {{"a", {{"type", "array"}, {"items", {{"type", "string"}}}}}}}};
    struct Case {
        std::string name;
        Json schema, input;
        std::string answer;
    };
    // In the last row both strings are at the permitted 50,000 bytes, but braces, key, quotes and
    // comma add 13, so the input has 100,013 bytes and fails as a whole. Limits other than the
    // defaults are worded in plain bytes, not in KiB.
    const std::vector<Case> cases = {
        {"20,000 bytes", schema, Json{{"s", std::string(20'000, 'x')}}, "ok"},
        {"50,000 bytes", schema, Json{{"s", std::string(50'000, 'x')}}, "ok"},
        {"50,001 bytes", schema, Json{{"s", std::string(50'001, 'x')}},
         "input_string_too_large | input string exceeds 50000 bytes"},
        {"in an array", nested, Json{{"a", {std::string(50'001, 'x')}}},
         "input_string_too_large | input string exceeds 50000 bytes"},
        {"the whole input", nested, Json{{"a", {std::string(50'000, 'x'), std::string(50'000, 'x')}}},
         "input_too_large | serialized input exceeds 100000 bytes"},
    };
    for (const Case& c : cases) {
        auto v = validate_connector_tool_input(c.schema, c.input, root_must_be_object, wide);
        EXPECT_EQ(v ? v->code + " | " + v->message : "ok", c.answer) << c.name;
    }
    // The wide limits belong to the call that passes them: the same 20,000 bytes are refused again
    // under the defaults.
    EXPECT_EQ(answer(schema, Json{{"s", std::string(20'000, 'x')}}),
              "input_string_too_large | input string exceeds 16 KiB");
}

TEST(ToolInputValidation, TheSchemaWalk) {
    struct Case {
        std::string name;
        // Kept as JSON text and parsed for each row, so that 3.0 arrives as a float and 3 as an
        // integer, a difference that the integer and enum rows depend on.
        std::string schema, input;
        std::string answer;
    };
    // Several rows hold two faults to fix the order: `alpha` is reported before `zeta`, member `a`
    // before `b`, and the enum before the type. In the required row the entry 1 is skipped and "a"
    // is the one found missing. The identifier rows show that letters, digits, colon, dot,
    // underscore and hyphen are accepted, while a slash, a blank, a Chinese character and empty
    // text are not.
    const std::vector<Case> cases = {
        {"a keyword that is not executed", R"({"type":"object","minItems":1})", "{}",
         "unsupported_schema_keyword | $/minItems is not executable"},
        {"the first foreign key in key order", R"({"type":"object","zeta":1,"alpha":2})", "{}",
         "unsupported_schema_keyword | $/alpha is not executable"},
        {"a foreign key deeper down", R"({"type":"object","properties":{"a":{"type":"string","oneOf":[]}}})",
         R"({"a":"x"})", "unsupported_schema_keyword | $/a/oneOf is not executable"},
        {"3.0 as integer", R"({"type":"object","properties":{"n":{"type":"integer"}}})", R"({"n":3.0})",
         "input_schema_violation | $/n has the wrong JSON type"},
        {"-3 as integer", R"({"type":"object","properties":{"n":{"type":"integer"}}})", R"({"n":-3})", "ok"},
        {"enum before type", R"({"type":"object","properties":{"s":{"type":"string","enum":["a"]}}})", R"({"s":5})",
         "input_schema_violation | $/s is outside enum"},
        {"1 is not 1.0 in an enum", R"({"type":"object","properties":{"n":{"type":"number","enum":[1]}}})",
         R"({"n":1.0})", "input_schema_violation | $/n is outside enum"},
        {"an enum member of the same form", R"({"type":"object","properties":{"n":{"type":"number","enum":[1.0,{"a":[1]}]}}})",
         R"({"n":1.0})", "ok"},
        {"a list of types", R"({"type":"object","properties":{"n":{"type":["string","null"]}}})", R"({"n":null})",
         "input_schema_violation | $/n has the wrong JSON type"},
        {"inclusive bounds", R"({"type":"object","properties":{"amount":{"type":"number","minimum":1,"maximum":2}}})",
         R"({"amount":2})", "ok"},
        {"a number above the bound",
         R"({"type":"object","properties":{"amount":{"type":"number","minimum":1,"maximum":2}}})",
         R"({"amount":2.5})", "input_schema_violation | $/amount violates numeric bounds"},
        {"code points, not bytes", R"({"type":"object","properties":{"s":{"type":"string","maxLength":2}}})",
         R"({"s":"法律"})", "ok"},
        {"too short", R"({"type":"object","properties":{"s":{"type":"string","minLength":3}}})", R"({"s":"法律"})",
         "input_schema_violation | $/s violates string length"},
        {"an unanchored pattern", R"({"type":"object","properties":{"s":{"type":"string","pattern":"\\d{4}"}}})",
         R"({"s":"第2024号"})", "ok"},
        {"no match", R"({"type":"object","properties":{"s":{"type":"string","pattern":"^\\d+$"}}})", R"({"s":"12a"})",
         "input_schema_violation | $/s does not match pattern"},
        {"2023-02-29", R"({"type":"object","properties":{"d":{"type":"string","format":"date"}}})",
         R"({"d":"2023-02-29"})", "input_schema_violation | $/d is not an ISO date"},
        {"2024-02-29", R"({"type":"object","properties":{"d":{"type":"string","format":"date"}}})",
         R"({"d":"2024-02-29"})", "ok"},
        {"other formats are ignored", R"({"type":"object","properties":{"d":{"type":"string","format":"email"}}})",
         R"({"d":"x"})", "ok"},
        {"a closed object without properties", R"({"type":"object","additionalProperties":false})", R"({"a":1})",
         "input_schema_violation | $ contains an undeclared field"},
        {"the empty object", R"({"type":"object","additionalProperties":false})", "{}", "ok"},
        {"a missing required field", R"({"type":"object","properties":{"a":{"type":"string"}},"required":[1,"a"]})",
         "{}", "input_schema_violation | $ is missing a required field"},
        {"an array without items", R"({"type":"object","properties":{"a":{"type":"array"}}})", R"({"a":[]})",
         "unsupported_schema_keyword | $/a array has no items contract"},
        {"maxItems", R"({"type":"object","properties":{"a":{"type":"array","maxItems":1,"items":{"type":"string"}}}})",
         R"({"a":["x","y"]})", "input_schema_violation | $/a exceeds maxItems"},
        {"an element's path",
         R"({"type":"object","properties":{"parties":{"type":"array","items":{"type":"string"}}}})",
         R"({"parties":["x",2]})", "input_schema_violation | $/parties/1 has the wrong JSON type"},
        {"members in key order", R"({"type":"object","properties":{"b":{"type":"string"},"a":{"type":"string"}}})",
         R"({"b":1,"a":2})", "input_schema_violation | $/a has the wrong JSON type"},
        {"a case id with a Chinese character", R"({"type":"object","properties":{"case_id":{"type":"string"}}})",
         R"({"case_id":"案-1"})",
         "input_schema_violation | $/case_id is not an opaque identifier; 请先调用列出该资源的工具取 id，不要自己拼"},
        {"Doc_ID with a blank", R"({"type":"object","properties":{"Doc_ID":{"type":"string"}}})",
         R"({"Doc_ID":"doc 1"})",
         "input_schema_violation | $/Doc_ID is not an opaque identifier; 请先调用 list_case_docs 从返回里取 doc_id，不要自己拼"},
        {"an element of doc_ids",
         R"({"type":"object","properties":{"doc_ids":{"type":"array","items":{"type":"string"}}}})",
         R"({"doc_ids":["d-1","d/2"]})",
         "input_schema_violation | $/doc_ids/1 is not an opaque identifier; 请先调用列出该资源的工具取 id，不要自己拼"},
        {"identity is no identifier", R"({"type":"object","properties":{"identity":{"type":"string"}}})",
         R"({"identity":"张三 先生"})", "ok"},
        {"an empty id", R"({"type":"object","properties":{"id":{"type":"string"}}})", R"({"id":""})",
         "input_schema_violation | $/id is not an opaque identifier; 请先调用列出该资源的工具取 id，不要自己拼"},
        {"an opaque id", R"({"type":"object","properties":{"id":{"type":"string"}}})", R"({"id":"doc:1.a_b-C"})",
         "ok"},
    };
    // Each schema in the table has an object root, so the root check passes and the answer comes
    // from the walk.
    for (const Case& c : cases) EXPECT_EQ(answer(parse(c.schema), parse(c.input)), c.answer) << c.name;

    // A pattern that does not compile: the compiler's text, no path.
    const std::string bad =
        answer(parse(R"({"type":"object","properties":{"s":{"type":"string","pattern":"[a"}}})"), parse(R"({"s":"a"})"));
    // Only the start is compared, because the rest is the regex compiler's own wording.
    EXPECT_TRUE(bad.starts_with("unsupported_schema_keyword | ")) << bad;
    // A "$" would mean that a path had been put into the message; for a pattern that does not
    // compile, the compiler's text stands alone.
    EXPECT_EQ(bad.find('$'), std::string::npos) << bad;
    // The text must say where the pattern breaks, so whoever wrote the schema can find the spot
    // without a path.
    EXPECT_NE(bad.find("offset"), std::string::npos) << bad;
}

}  // namespace
}  // namespace qm::connector_calls
