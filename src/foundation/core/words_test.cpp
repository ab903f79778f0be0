#include "foundation/core/words.h"

#include <gtest/gtest.h>

namespace qm::core {
namespace {

TEST(CollapseUnicodeWhitespace, JoinsWordsWithSingleSpaces) {
    struct Case {
        std::string in;
        std::string out;
    } const cases[] = {
        {"", ""},
        {" \t\r\n ", ""},
        {"张三", "张三"},
        {"  张  三 ", "张 三"},
        {"a\tb\nc", "a b c"},
        // Ideographic space, no-break space and line separator are white space too.
        {"\u3000王\u00A0五\u2028律师\u3000", "王 五 律师"},
        // Zero-width space is not White_Space: it stays inside the word.
        {"a\u200Bb", "a\u200Bb"},
        // A stray byte becomes U+FFFD and counts as part of its word.
        {"a\x80 b", "a\xEF\xBF\xBD b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(collapse_unicode_whitespace(c.in), c.out) << c.in;
    }
}

}  // namespace
}  // namespace qm::core
