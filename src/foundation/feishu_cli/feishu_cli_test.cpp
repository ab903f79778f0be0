/*
 * Runs a table of JSON values through the display filter and compares what comes back, either the
 * trimmed text or none. Both sides of the length limit are covered, as are values that are not
 * text.
 */
#include "foundation/feishu_cli/feishu_cli.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qm::feishu_cli {
namespace {

using Json = nlohmann::ordered_json;

// Appends whole units, so a character of several bytes stays intact and `n` is the character
// count.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

TEST(FeishuCliDisplayValue, ShowsOnlyPlainNames) {
    struct Case {
        Json value;
        std::optional<std::string> shown;
    };
    // The rows with a forbidden word use permitted characters throughout, so it is the word search
    // that refuses them, in mixed case too.
    const Case cases[] = {
        {"  张三律师事务所（Beijing Office） ", "张三律师事务所（Beijing Office）"},
        {"李四 · Team-A_1.0 & (HK)", "李四 · Team-A_1.0 & (HK)"},
        {"ａｂｃ１２３", "ａｂｃ１２３"},  // full-width letters and digits are letters and numbers
        {"राम", "राम"},                    // a vowel sign is alphabetic, though no letter
        {"Ⅻ 二〇二七", "Ⅻ 二〇二七"},      // letter numbers
        {"a\u0301", std::nullopt},         // a combining accent is neither
        {"my ToKeN", std::nullopt},
        {"app_secret", std::nullopt},
        {"device_code 1", std::nullopt},
        {"Authorization", std::nullopt},
        {"a/b", std::nullopt},
        {"name@example", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {Json(repeat("名", 100)), repeat("名", 100)},
        {Json(repeat("名", 101)), std::nullopt},
        {42, std::nullopt},
        {Json(nullptr), std::nullopt},
        {Json::array({"x"}), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(feishu_cli_display_value(&c.value), c.shown) << c.value.dump();
    }
    // A null pointer is a separate case from the JSON null in the table.
    EXPECT_EQ(feishu_cli_display_value(nullptr), std::nullopt);
}

}  // namespace
}  // namespace qm::feishu_cli
