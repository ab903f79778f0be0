/*
 * Checks the byte-capped route with tables of input and wanted name, then the cuts at the 200-byte
 * limit; the path-based function is not exercised here.
 */
#include <gtest/gtest.h>

#include "documents/export_names/export_names.h"

namespace qm::export_names {
namespace {

TEST(SafeExportFileName, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "材料"},
        {" . . ", "材料"},
        {"a/b:c", "a_b_c"},
        {"???", "___"},
        {"起诉状. . .", "起诉状"},
        {"nul", "_nul"},
        {"NUL.pdf", "_NUL.pdf"},
        {"Com7.docx", "_Com7.docx"},
        {"aux .txt", "_aux .txt"},
        {"nul.", "_nul"},
        {"console.txt", "console.txt"},
        {"com10", "com10"},
        {"合同", "合同"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(safe_export_file_name(in), want) << in;
}

// Only dots and spaces come off, and only at the end: a tab, an
// ideographic space or a dot inside stay.
TEST(SafeExportFileName, TrailingDotsAndSpacesComeOffTheEndOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {". . .", ""},
        {" 案卷. .", " 案卷"},
        {"a.b .", "a.b"},
        {"卷宗\t.", "卷宗\t"},
        {"卷宗\u3000.", "卷宗\u3000"},
    };
    // Both forms must agree, the view and the one that works in place.
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(without_trailing_dots_and_spaces(in), want) << in;
        std::string name = in;
        drop_trailing_dots_and_spaces(name);
        EXPECT_EQ(name, want) << in;
    }
}

TEST(SafeExportFileName, LengthCapKeepsTheExtension) {
    const std::string stem(296, 'a');
    // 200 bytes less the 4 of ".pdf" leave 196 for the stem.
    EXPECT_EQ(safe_export_file_name(stem + ".pdf"), std::string(196, 'a') + ".pdf");
    std::string chinese;
    for (int i = 0; i < 100; ++i) chinese += "合";  // 300 bytes
    const std::string cut = safe_export_file_name(chinese + ".pdf");
    EXPECT_EQ(cut, std::string(chinese.substr(0, 195)) + ".pdf");  // 65 characters fit in 196 bytes
    EXPECT_EQ(safe_export_file_name(std::string(300, 'b')), std::string(200, 'b'));
    // The only dot is the first character, so it starts no extension and the whole name is cut.
    EXPECT_EQ(safe_export_file_name("." + std::string(299, 'c')).size(), 200u);
    // Exactly 200 bytes pass unchanged; one more is cut.
    EXPECT_EQ(safe_export_file_name(std::string(200, 'd')), std::string(200, 'd'));
    EXPECT_EQ(safe_export_file_name(std::string(201, 'd')).size(), 200u);
    // The stem is cut to 196 bytes of dots and spaces, all of which then come off, so the fixed
    // word replaces it.
    EXPECT_EQ(safe_export_file_name(std::string(150, '.') + std::string(100, ' ') + ".pdf"), "材料.pdf");
    // The suffix alone is 211 bytes, which leaves the name no budget.
    EXPECT_EQ(compose_export_file_name("a", "b", std::string(210, 't')), "归档-" + std::string(210, 't'));
    EXPECT_TRUE(is_image_extension("heif"));
    EXPECT_FALSE(is_image_extension("PNG"));
}

}  // namespace
}  // namespace qm::export_names
