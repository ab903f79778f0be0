#include "foundation/core/json_span.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::core {
namespace {

TEST(BalancedJsonObject, FindsTheFirstObjectWithItsMatchingBrace) {
    struct Case {
        std::string text;
        std::size_t from;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {R"(前 {"a":"}{","b":{"c":1}} 后)", 0, R"({"a":"}{","b":{"c":1}})"},
        {R"(x {"a":"\"}"} y {"b":2})", 0, R"({"a":"\"}"})"},
        {R"({"a":1} {"b":2})", 1, R"({"b":2})"},
        {R"({"a": 1 {"b":2})", 0, std::nullopt},
        {R"({"a": 1 {"b":2})", 1, R"({"b":2})"},
        {"没有对象", 0, std::nullopt},
        {R"({"a":"}")", 0, std::nullopt},
        {"", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = balanced_json_object(c.text, c.from);
        EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want) << c.text;
    }
}

}  // namespace
}  // namespace qm::core
