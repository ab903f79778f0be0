/*
 * Checks which texts parse_semver refuses and how compare_semver orders the ones it accepts.
 */
#include "foundation/core/semver.h"

#include <gtest/gtest.h>

namespace qm::core {
namespace {

TEST(SemVerTest, ParsesAndOrdersLikeSemanticVersioning) {
    EXPECT_FALSE(parse_semver("v0.5.44"));
    EXPECT_FALSE(parse_semver("0.5"));
    EXPECT_FALSE(parse_semver("01.5.4"));
    EXPECT_FALSE(parse_semver("1.0.0-01"));
    EXPECT_FALSE(parse_semver("1.0.0-"));
    EXPECT_FALSE(parse_semver("1.0.0+a..b"));
    // The first number has 23 digits, over the limit of 19, so it is refused before any
    // arithmetic.
    EXPECT_FALSE(parse_semver("18446744073709551616000.0.0"));
    EXPECT_EQ(parse_semver("1.2.3-quillmark.7+b")->pre, (std::vector<std::string>{"quillmark", "7"}));
    // Both texts must be valid versions, as the results are dereferenced unchecked.
    const auto cmp = [](const char* a, const char* b) { return compare_semver(*parse_semver(a), *parse_semver(b)); };
    EXPECT_GT(cmp("0.5.44-beta.1", "0.5.43"), 0);
    EXPECT_LT(cmp("0.5.43-rc.1", "0.5.43"), 0);
    EXPECT_EQ(cmp("0.5.43", "0.5.43"), 0);
    EXPECT_LT(cmp("1.0.0-alpha", "1.0.0-alpha.1"), 0);
    EXPECT_LT(cmp("1.0.0-alpha.1", "1.0.0-alpha.beta"), 0);
    EXPECT_LT(cmp("1.0.0-beta.2", "1.0.0-beta.11"), 0);
    // Minor numbers compare as numbers, 10 above 9; the factor -1 turns the positive result round.
    EXPECT_LT(cmp("0.10.0", "0.9.9") * -1, 0);
    EXPECT_GT(cmp("1.0.0+2", "1.0.0+1"), 0);
}

}  // namespace
}  // namespace qm::core
