/*
 * Pins the exact text that the numbering code produces: level numbers, sample labels, new w:num
 * elements and refusals. The XML comes from small helpers or is written inline, and no template
 * package is opened, so the restart test fills NumberingRestartState by hand. The last test covers
 * the other half of a restart, where copied paragraphs have their list ids changed by a remap.
 */
#include "casework/office_tools/numbering.h"

#include <gtest/gtest.h>

namespace qm::office_tools {
namespace {

// Opens the root only; a text built on it has to close w:numbering itself.
constexpr const char* kHead = "<w:numbering xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">";

std::string abstract_num(int id, const std::string& levels) {
    return "<w:abstractNum w:abstractNumId=\"" + std::to_string(id) + "\">" + levels + "</w:abstractNum>";
}
// fmt and text go into the attributes unescaped, so callers must pass values without quotes or
// markup.
std::string lvl(int ilvl, const std::string& fmt, const std::string& text, int start) {
    return "<w:lvl w:ilvl=\"" + std::to_string(ilvl) + "\"><w:start w:val=\"" + std::to_string(start) +
           "\"/><w:numFmt w:val=\"" + fmt + "\"/><w:lvlText w:val=\"" + text + "\"/></w:lvl>";
}

TEST(TemplateNumbering, LevelNumbersInEachFormat) {
    struct Case {
        std::string format;
        std::uint32_t n;
        std::string text;
    };
    // Many rows sit where a format changes its rule: 20 is the last circled number and 21 falls
    // back to digits, 100 leaves Chinese counting, letter 27 wraps to A, and Roman zero is empty.
    const std::vector<Case> cases = {
        {"decimal", 7, "7"},          {"decimalZero", 1, "01"},          {"decimalZero", 123, "123"},
        {"upperRoman", 1994, "MCMXCIV"}, {"lowerRoman", 4, "iv"},        {"upperRoman", 0, ""},
        {"upperLetter", 27, "A"},     {"lowerLetter", 2, "b"},           {"decimalFullWidth", 12, "１２"},
        {"decimalEnclosedParen", 3, "(3)"}, {"decimalEnclosedCircle", 20, "⑳"}, {"decimalEnclosedCircle", 21, "21"},
        {"chineseCounting", 0, "〇"}, {"chineseCounting", 12, "十二"},   {"chineseCounting", 20, "二十"},
        {"chineseCounting", 25, "二十五"}, {"chineseCounting", 100, "100"}, {"chineseLegalSimplified", 0, "零"},
        {"chineseLegalSimplified", 10, "10"}, {"ordinal", 1, "?ordinal"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_level_number(c.format, c.n), c.text) << c.format << " " << c.n;
}

TEST(TemplateNumbering, SampleLabels) {
    // Level 2 of abstract 0 mixes the cases: %1 takes level 0's start of 12, %3 its own start of
    // 1, and %5 names a level that doesn't exist, which shows as 1. Instance 9 has no abstract
    // link, so it raises max_num_id to 9 yet gives no label.
    const std::string text = std::string(kHead) +
                             abstract_num(0, lvl(0, "chineseCounting", "第%1条", 12) + lvl(1, "chineseCounting", "（%2）", 1) +
                                                 lvl(2, "decimal", "%1.%3.%5", 1)) +
                             abstract_num(1, lvl(0, "bullet", "", 1) + lvl(1, "none", "", 1)) +
                             "<w:num w:numId=\"3\"><w:abstractNumId w:val=\"0\"/></w:num>"
                             "<w:num w:numId=\"4\"><w:abstractNumId w:val=\"1\"/></w:num><w:num w:numId=\"9\"/></w:numbering>";
    auto model = parse_numbering(text);
    ASSERT_TRUE(model) << model.error();
    EXPECT_EQ(model->max_num_id, 9u);
    EXPECT_EQ(sample_numbering_label(*model, 3, 0), "样例「第十二条」");
    EXPECT_EQ(sample_numbering_label(*model, 3, 1), "样例「（一）」");
    EXPECT_EQ(sample_numbering_label(*model, 3, 2), "样例「十二.1.1」");
    EXPECT_EQ(sample_numbering_label(*model, 4, 0), "样例「项目符号」");
    EXPECT_EQ(sample_numbering_label(*model, 4, 1), "样例「无编号」");
    EXPECT_EQ(sample_numbering_label(*model, 9, 0), "无法解析格式");
    EXPECT_EQ(sample_numbering_label(std::nullopt, 3, 0), "无法解析格式");
}

TEST(TemplateNumbering, ARestartAddsAnInstanceWithTheOverrideInLevelOrder) {
    NumberingRestartState state;
    state.numbering_text = std::string(kHead) + abstract_num(0, lvl(0, "decimal", "%1.", 1)) +
                           "<w:num w:numId=\"5\"><w:abstractNumId w:val=\"0\"/><w:lvlOverride w:ilvl=\"0\"><w:startOverride "
                           "w:val=\"4\"/><w:startOverride w:val=\"6\"/></w:lvlOverride><w:lvlOverride w:ilvl=\"2\"/></w:num>"
                           "<w:num w:numId=\"9\"><w:abstractNumId w:val=\"0\"/></w:num><w:numIdMacAtCleanup w:val=\"1\"/>"
                           "</w:numbering>";
    // Set by hand to one above the highest id in the text, 9, as numbering_restart_state would do.
    state.next_num_id = 10;
    // Instance 5 has no override for level 1, so a new one lands between those of 0 and 2. The
    // neighbours are copied untouched, doubled w:startOverride included.
    ASSERT_TRUE(restart_paragraph_numbering(state, std::pair<std::uint32_t, std::uint32_t>{5, 1}, "body[0]"));
    EXPECT_EQ(state.new_num_elements.back(),
              "<w:num w:numId=\"10\"><w:abstractNumId w:val=\"0\"/><w:lvlOverride w:ilvl=\"0\"><w:startOverride "
              "w:val=\"4\"/><w:startOverride w:val=\"6\"/></w:lvlOverride><w:lvlOverride w:ilvl=\"1\"><w:startOverride "
              "w:val=\"1\"/></w:lvlOverride><w:lvlOverride w:ilvl=\"2\"/></w:num>");
    // Level 0 already has an override, whose starts of 4 and 6 collapse into a single 1. The remap
    // for 5 moves on from 10 to 11, the newest instance.
    ASSERT_TRUE(restart_paragraph_numbering(state, std::pair<std::uint32_t, std::uint32_t>{5, 0}, "body[1]"));
    EXPECT_NE(state.new_num_elements.back().find("<w:lvlOverride w:ilvl=\"0\"><w:startOverride w:val=\"1\"/></w:lvlOverride>"),
              std::string::npos)
        << state.new_num_elements.back();
    EXPECT_EQ(state.num_id_remap.at(5), 11u);
    EXPECT_EQ(state.restarted, 2u);
    auto written = write_numbering_part(*state.numbering_text, state.new_num_elements);
    ASSERT_TRUE(written && *written);
    // The new elements must sit after the last existing w:num and before w:numIdMacAtCleanup.
    EXPECT_NE((*written)->find("</w:num><w:num w:numId=\"10\">"), std::string::npos);
    EXPECT_NE((*written)->find("</w:num><w:numIdMacAtCleanup"), std::string::npos);
    EXPECT_FALSE(*write_numbering_part(*state.numbering_text, {}));

    struct Case {
        std::optional<std::pair<std::uint32_t, std::uint32_t>> numbering;
        std::string text;
    };
    const std::vector<Case> refusals = {
        {std::nullopt, "body[2]：restart_numbering 只能用于自己带编号（numPr）的段落；这一段没有直接编号（样式带的编号不支持）。"},
        {std::pair<std::uint32_t, std::uint32_t>{0, 0},
         "body[2]：restart_numbering 只能用于自己带编号（numPr）的段落；这一段没有直接编号（样式带的编号不支持）。"},
        {std::pair<std::uint32_t, std::uint32_t>{7, 0}, "body[2]：numbering.xml 里找不到 numId=7，不能重启编号"},
    };
    for (const auto& c : refusals) EXPECT_EQ(restart_paragraph_numbering(state, c.numbering, "body[2]").error(), c.text);
    // With no text loaded, the refusal reports the stored reason behind the paragraph's label.
    NumberingRestartState none;
    none.numbering_error = "模板没有 numbering.xml，不能重启编号";
    EXPECT_EQ(restart_paragraph_numbering(none, std::pair<std::uint32_t, std::uint32_t>{1, 0}, "body[0]").error(),
              "body[0]：模板没有 numbering.xml，不能重启编号");
}

TEST(TemplateNumbering, CopiedParagraphsFollowTheRestartedList) {
    std::string out;
    // Only the w:numId with value 5 changes to 10. A w:abstractNumId with the same value is a
    // different kind of id and must stay, and 7 isn't in the remap, so that element keeps even its
    // odd spacing.
    copy_block_sanitised("<w:p><w:pPr><w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"5\"/></w:numPr></w:pPr></w:p>"
                         "<w:abstractNumId w:val=\"5\"/><w:numId w:val = \"7\"/>",
                         out, {{5, 10}});
    EXPECT_EQ(out, "<w:p><w:pPr><w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"10\"/></w:numPr></w:pPr></w:p>"
                   "<w:abstractNumId w:val=\"5\"/><w:numId w:val = \"7\"/>");
}

}  // namespace
}  // namespace qm::office_tools
