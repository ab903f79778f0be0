// The lenient confidence reader, and an element fill answer that writes one
// confidence as text.
#include "models/llm_gateway/confidence.h"

#include <gtest/gtest.h>

#include "foundation/core/json.h"
#include "models/llm_gateway/llm_gateway.h"

namespace qm::llm_gateway {
namespace {

TEST(LenientConfidence, ReadsNumbersAndNumericTextAndNothingElse) {
    struct Case {
        const char* json;
        float expected;
    };
    const Case cases[] = {
        {"0.85", 0.85f},       {"1", 1.0f},           {"-3", -3.0f},           {"5", 5.0f},  // no range check
        {"\"0.9\"", 0.9f},     {"\" 0.7 \"", 0.7f},   {"\"\\u30000.5\\n\"", 0.5f}, {"\"+1e-1\"", 0.1f},
        {"\"high\"", 0.0f},    {"\"\"", 0.0f},        {"\"   \"", 0.0f},         {"\"0x1p3\"", 0.0f},
        {"\"inf\"", 0.0f},     {"\"0.5.1\"", 0.0f},   {"null", 0.0f},          {"true", 0.0f},
        {"[0.5]", 0.0f},       {"{\"v\": 0.5}", 0.0f},
        {"18446744073709551615", 18446744073709551616.0f},  // the nearest float, not the integer
        {"16777217", 16777216.0f},
    };
    for (const Case& c : cases) {
        auto v = core::parse_json(c.json);
        ASSERT_TRUE(v) << c.json;
        EXPECT_EQ(read_lenient_confidence(*v), c.expected) << c.json;
    }
}

TEST(LenientConfidence, AFillAnswerWithATextConfidenceIsRefusedNotGuessed) {
    // The element fill's answer keeps its confidence a number: text there is
    // a malformed answer, reported with the raw text, not read leniently.
    const std::string answer =
        "{\"rows\":[{\"row_id\":\"r1\",\"instances\":[[{\"key\":\"原告\",\"value\":\"张三\",\"evidence\":\"原告张三\","
        "\"confidence\":\"0.9\"}]]}]}";
    auto doc = parse_element_fill_answer(answer);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().kind, ElementLlmError::Kind::InvalidJson);
    EXPECT_TRUE(doc.error().text().starts_with("LLM 输出不是有效 JSON:要素 JSON 解析失败: ")) << doc.error().text();
    EXPECT_TRUE(doc.error().text().ends_with("raw = " + answer)) << doc.error().text();
    auto numbers = parse_element_fill_answer(
        "{\"rows\":[{\"row_id\":\"r1\",\"instances\":[[{\"key\":\"日期\",\"value\":\"\",\"evidence\":\"\",\"confidence\":0.25}]]}]}");
    ASSERT_TRUE(numbers) << numbers.error().text();
    EXPECT_FLOAT_EQ(static_cast<float>(numbers->rows[0].instances.at(0).at(0).confidence), 0.25f);
    // Malformed JSON still fails the answer.
    EXPECT_FALSE(parse_element_fill_answer("{\"rows\":[{\"row_id\":\"r1\",\"instances\":[[{\"confidence\": 0.9.}]]}]}"));
}

}  // namespace
}  // namespace qm::llm_gateway
