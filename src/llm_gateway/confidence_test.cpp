// The lenient confidence reader, and an element fill answer that writes one
// confidence as text.
#include "llm_gateway/confidence.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "llm_gateway/llm_gateway.h"

namespace qm::llm_gateway {
namespace {

// Each case goes through the JSON parser first, so the reader is given a typed value. Only a
// number, or text that is wholly a decimal number once trimmed, gives a result; the rest read as
// 0.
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
        // Exact equality: the reader must return the very float that the literal rounds to.
        EXPECT_EQ(read_lenient_confidence(*v), c.expected) << c.json;
    }
}

TEST(LenientConfidence, AFillAnswerWithATextConfidenceIsAccepted) {
    // 很高 holds no number, so its key stays in the answer with confidence 0 instead of failing the
    // whole row.
    auto doc = parse_element_fill_answer(
        "{\"rows\":[{\"row_id\":\"r1\",\"instances\":[[{\"key\":\"原告\",\"value\":\"张三\",\"evidence\":\"原告张三\","
        "\"confidence\":\"0.9\"},{\"key\":\"金额\",\"value\":\"1000元\",\"evidence\":\"借款1000元\","
        "\"confidence\":\"很高\"},{\"key\":\"日期\",\"value\":\"\",\"evidence\":\"\",\"confidence\":0.25}]]}]}");
    ASSERT_TRUE(doc) << doc.error().text();
    ASSERT_EQ(doc->rows.size(), 1u);
    const auto& keys = doc->rows[0].instances.at(0);
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0].value, "张三");
    // Compared as float, because 0.9f widened to double is not the double 0.9.
    EXPECT_FLOAT_EQ(static_cast<float>(keys[0].confidence), 0.9f);
    EXPECT_EQ(keys[1].confidence, 0.0);
    EXPECT_FLOAT_EQ(static_cast<float>(keys[2].confidence), 0.25f);
    // Malformed JSON still fails the answer.
    EXPECT_FALSE(parse_element_fill_answer("{\"rows\":[{\"row_id\":\"r1\",\"instances\":[[{\"confidence\": 0.9.}]]}]}"));
}

}  // namespace
}  // namespace qm::llm_gateway
