/*
 * Runs locate_edit_ranges over a table of bodies, quotes and optional contexts, and compares the
 * text of the ranges it returns with the expected pieces. A null expectation means that no range
 * may be returned. Comparing text cannot tell equal pieces apart, so a separate check at the end
 * pins the byte offset of a repeated letter.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/workspace_tools/edit_locator.h"

namespace qm::workspace_tools {
namespace {

// ---------------------------------------------------------------------------
// Locating an in-place edit

TEST(EditLocator, ExactThenTolerantThenContext) {
    struct Case {
        std::string body, find;
        std::optional<std::string> before, after;
        std::optional<std::vector<std::string>> pieces;  // the body's bytes of each range
    };
    // An exact hit inside emphasis keeps just the words: 自签字之日 comes back without its ** marks.
    // When white space differs, as with the line feed after 自签字, the tolerant hit takes in the **
    // on both sides.
    const std::vector<Case> cases = {
        {"甲方应当\n  按期付款。", "甲方应当 按期付款", {}, {}, std::vector<std::string>{"甲方应当\n  按期付款"}},
        {"本合同**自签字之日**起生效", "自签字之日", {}, {}, std::vector<std::string>{"自签字之日"}},
        {"本合同**自签字 之日**起生效", "自签字之日", {}, {}, std::nullopt},
        {"本合同**自签字\n之日**起生效", "自签字 之日", {}, {}, std::vector<std::string>{"**自签字\n之日**"}},
        {"正文", "", {}, {}, std::nullopt},
        {"正文", " * ", {}, {}, std::nullopt},
        {"一A二A三A", "A", std::string("二"), {}, std::vector<std::string>{"A"}},
        {"合同**自签字**之日起", "自签字之日", {}, {}, std::vector<std::string>{"**自签字**之日"}},
        {"甲:乙", "乙", std::string("甲: "), {}, std::vector<std::string>{"乙"}},
        {"甲:乙", "乙", std::string(":  "), {}, std::vector<std::string>{"乙"}},
        {"甲: 乙", "乙", std::string(":"), {}, std::nullopt},
        {"甲乙丙", "乙", std::string("  "), std::string("丙"), std::vector<std::string>{"乙"}},
        // Exact hits that the context refuses are not retried tolerantly.
        {"x乙 y乙\n z", "乙", std::string("q"), {}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = locate_edit_ranges(c.body, c.find, c.before, c.after);
        ASSERT_EQ(got.has_value(), c.pieces.has_value()) << c.body << " / " << c.find;
        if (!got) continue;
        std::vector<std::string> pieces;
        for (const auto& r : *got) pieces.push_back(c.body.substr(r.start, r.end - r.start));
        EXPECT_EQ(pieces, *c.pieces) << c.body << " / " << c.find;
    }
    // The context 中 picks the second of three equal hits. Its start is 8 in bytes: 3 for 前, 1 for
    // A, 1 for the space and 3 for 中.
    auto three = locate_edit_ranges("前A 中A 后A", "A", std::string("中"), std::nullopt);
    ASSERT_TRUE(three);
    ASSERT_EQ(three->size(), 1u);
    EXPECT_EQ((*three)[0].start, std::string("前A 中").size());
}

}  // namespace
}  // namespace qm::workspace_tools
