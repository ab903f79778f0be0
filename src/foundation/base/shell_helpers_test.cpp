/*
 * Checks the small helpers of the command layer on literal inputs, without touching the disk.
 * Coded errors are compared with their exact JSON, path arguments run through one table of
 * accepted, absent and refused inputs, and workspace ids are turned into folder paths below a base
 * taken from the same path set.
 */
#include "foundation/base/shell_helpers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/base/coded_error.h"

namespace qm::base {
namespace {

std::string repeat(std::string_view unit, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(CodedErrorTest, CrossesAsExactlyCodeAndMessage) {
    const CodedError e = new_coded_error("corpus_changed", "资料已变更，请刷新");
    // Comparing the whole text pins the key order and shows that no third key is sent.
    EXPECT_EQ(e.to_json_text(), R"({"code":"corpus_changed","message":"资料已变更，请刷新"})");
    EXPECT_EQ(e.text(), "资料已变更，请刷新");
    const CodedError owned = new_coded_error_owned("database", std::string("数据库失败"));
    EXPECT_EQ(owned.to_json(), nlohmann::ordered_json::parse(R"({"code":"database","message":"数据库失败"})"));
}

TEST(NormalizePathArgumentTest, Table) {
    struct Case {
        std::optional<std::string> in;
        std::optional<std::string> out;  // nullopt: absent
        bool invalid = false;
    };
    // Each of these characters takes three bytes in UTF-8, so the 2,048 allowed ones fill 6,144
    // bytes; a limit counted in bytes would refuse them.
    const std::string max_len = repeat("案", 2048);
    // Blanks and nothing inside quotes count as absent, which is a success without a value, not an
    // error. The NUL row passes its length of 8, because a plain literal would end at the NUL and
    // look valid.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"  \"/home/u/案卷 1.pdf\"  ", "/home/u/案卷 1.pdf"},
        {"'\"/tmp/x\"'", "/tmp/x"},
        {"\u3000/tmp/全角空格\u3000", "/tmp/全角空格"},
        {"  \"   \"  ", std::nullopt},
        {"'\"\"'", std::nullopt},
        {"", std::nullopt},
        {max_len, max_len},
        {max_len + "案", std::nullopt, true},
        {std::string("/tmp/a\0b", 8), std::nullopt, true},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> in;
        if (c.in) in = *c.in;
        auto r = normalize_path_argument(in);
        if (c.invalid) {
            ASSERT_FALSE(r) << c.in.value_or("<absent>");
            EXPECT_EQ(r.error().text(), "路径无效");
        } else {
            ASSERT_TRUE(r) << c.in.value_or("<absent>");
            // Compares optionals, so an absent result must match an absent expectation.
            EXPECT_EQ(*r, c.out) << c.in.value_or("<absent>");
        }
    }
}

TEST(WorkbenchResultsFolderTest, NamedByTheFirstEightCharactersWithoutHyphens) {
    const V5Paths p = build_v5_paths("/data/QuillMark 5/data", AppVariant::Stable);
    const std::filesystem::path base = p.v5_dir / "写文书成果";
    // Eight characters are counted after the hyphens are skipped: 3f2a and 9c1b fill the name.
    EXPECT_EQ(workbench_results_folder(p, "3f2a-9c1b-4d5e-8f70-1234567890ab"), base / "3f2a9c1b");
    EXPECT_EQ(workbench_results_folder(p, "ab-c"), base / "abc");
    EXPECT_EQ(workbench_results_folder(p, "工作区一二三四五六七"), base / "工作区一二三四五");
    // An id never names a folder outside the results folder.
    EXPECT_EQ(workbench_results_folder(p, "../../etc"), base / ".._.._et");
    // Dots pass through one by one, so the finished name has to be compared with ".." as a whole.
    EXPECT_EQ(workbench_results_folder(p, ".."), base / "_");
}

}  // namespace
}  // namespace qm::base
