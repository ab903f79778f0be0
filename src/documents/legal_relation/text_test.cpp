#include "documents/legal_relation/text.h"

#include <gtest/gtest.h>

namespace qm::legal_relation {
namespace {

TEST(RelationText, WidthsCountWideCharactersFull) {
    EXPECT_DOUBLE_EQ(text_width("合同ab", 14), 14 + 14 + 7.7 + 7.7);
    EXPECT_DOUBLE_EQ(text_width("\u2E81", 10), 10);
    EXPECT_DOUBLE_EQ(text_width("\u2026\u2014", 10), 11);
    EXPECT_DOUBLE_EQ(text_width("", 10), 0);
}

TEST(RelationText, WrapRules) {
    struct Case {
        std::string text;
        double width;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        // Twelve characters at 14: nine (126) then three.
        {"一二三四五六七八九十甲乙", 128, {"一二三四五六七八九", "十甲乙"}},
        // A long run without separators is cut character by character; the
        // last line of one character takes one from the line before.
        {"一二三四五六七八九十", 128, {"一二三四五六七八", "九十"}},
        // A line that would start with "，" takes it back when 120 allows.
        {"一二三四五六七八，九十", 128, {"一二三四五六七八，", "九十"}},
        // Words and numbers stay together; breaks come after separators.
        {"ABC Company Limited 2024", 100, {"ABC Company", "Limited 2024"}},
        {"甲公司/乙公司、丙公司", 70, {"甲公司/", "乙公司、", "丙公司"}},
        // Only white space: one line holding it.
        {"   ", 128, {"   "}},
        {"", 128, {""}},
    };
    for (const Case& c : cases) EXPECT_EQ(wrap_text(c.text, 14, c.width), c.lines) << c.text;
}

TEST(RelationText, NodeTextAndEscaping) {
    const NodeTextLines lines = wrap_node_text("出租人", std::string("  "), 140);
    EXPECT_EQ(lines.name, std::vector<std::string>{"出租人"});
    EXPECT_EQ(lines.note, std::vector<std::string>{"  "});
    EXPECT_TRUE(wrap_node_text("甲", std::string(), 140).note.empty());
    EXPECT_TRUE(wrap_node_text("甲", std::nullopt, 140).note.empty());
    EXPECT_EQ(escape_xml_text("a&<b>\"'"), "a&amp;&lt;b&gt;\"'");
}

}  // namespace
}  // namespace qm::legal_relation
