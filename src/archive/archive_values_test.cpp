#include <gtest/gtest.h>

#include <fstream>

#include "archive/archive.h"
#include "fs_test_support.h"

namespace qm::archive {
namespace {

TEST(ArchiveValues, StageLabelsAreExact) {
    const struct {
        std::string_view text;
        int code;
    } cases[] = {{"common", 1},  {"first_instance", 2}, {"second_instance", 3}, {"retrial", 4},
                 {"closing", 5}, {"unknown", 6},        {"First_Instance", 9},  {" closing", 9},
                 {"", 9},        {"appeal", 9}};
    for (const auto& c : cases) EXPECT_EQ(parse_stage_label(c.text), c.code) << c.text;
}

TEST(ArchiveValues, PipeLists) {
    const struct {
        std::string_view text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"PDF | Docx|png", {"pdf", "docx", "png"}},
        {"||  |", {}},
        {"", {}},
        {" 判决书 |A", {"判决书", "a"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_pipe_list(c.text), c.pieces) << c.text;
}

TEST(ArchiveValues, ConversionsNameTheirFailure) {
    EXPECT_EQ(require_file_name(std::nullopt).error(), "文件名解析失败");
    EXPECT_EQ(*require_file_name("卷.pdf"), "卷.pdf");
    EXPECT_EQ(*page_number_from_count(2147483647), 2147483647);
    EXPECT_EQ(page_number_from_count(2147483648LL).error(), "页码无效。");
    EXPECT_EQ(archivable_page_count(-2147483649LL).error(), "PDF 页数超出可归档范围。");
    EXPECT_EQ(*archivable_page_count(12), 12);

    qm::testing::TempDir dir;
    const auto temp = dir / "part.tmp";
    std::ofstream(temp) << "x";
    EXPECT_EQ(*remove_temp_on_error(std::expected<int, std::string>(3), temp), 3);
    EXPECT_TRUE(std::filesystem::exists(temp));
    EXPECT_EQ(remove_temp_on_error(std::expected<int, std::string>(std::unexpected("写入失败")), temp).error(),
              "写入失败");
    EXPECT_FALSE(std::filesystem::exists(temp));
    EXPECT_EQ(remove_temp_on_error(std::expected<int, std::string>(std::unexpected("再次失败")), temp).error(),
              "再次失败")
        << "a file already gone is no new failure";
}

}  // namespace
}  // namespace qm::archive
