/*
 * Exercises the spreadsheet writer end to end in a temporary working folder, and the sheet-name
 * cleaner on its own. The fixture's write() wraps xlsx_write, so a test supplies just the sheets,
 * a file name and optional hooks. Expected answers are compared mostly as full text, which means
 * that a change of wording in the writer has to be repeated here. The refusal and read-back tests
 * also look at the folder itself, to show that nothing was published.
 */
#include "casework/office_tools/xlsx_write.h"

#include <gtest/gtest.h>

#include <fstream>

#include "casework/contract_review/contract_fixture_test_support.h"
#include "casework/independent_pi/test_fixture.h"

namespace qm::office_tools {
namespace {

namespace fs = std::filesystem;
namespace ct = contract_review::testing;

class XlsxWriteTest : public independent_pi::testing::IndependentPiFixture {
protected:
    // The parent's SetUp must run first: canonical() throws if the folder does not exist yet.
    // `work` doubles as the session's cwd, so answers show bare file names.
    void SetUp() override {
        IndependentPiFixture::SetUp();
        work = fs::canonical(base / "work");
        context.cwd = work;
    }
    // `name` is a file name in the working folder.
    independent_pi::IndependentToolOutcome write(core::Json sheets, const std::string& name = "台账.xlsx",
                                                 const XlsxWriteHooks& hooks = {}) {
        return xlsx_write({{"path", (work / name).string()}, {"sheets", std::move(sheets)}}, context, hooks);
    }
    fs::path work;
    independent_pi::IndependentToolContext context;
};

// The title takes row 1 and the header row 2, so the first data row is 3 and its fourth cell is
// D3: B3 is 1.5, times 2 gives 3. The second and third rows are shorter than the header and hold
// texts starting with "=", of which only the one that parses is noted.
TEST_F(XlsxWriteTest, FormulasAreWrittenWithTheirValues) {
    const core::Json sheet = {{"name", "利息"},
                              {"title", "利息计算表"},
                              {"columns", {"项目", "本金", "倍数", "结果"}},
                              {"rows", {{"甲", 1.5, 2, {{"formula", "b3*2"}}}, {"=SUM(A1:A2)", nullptr}, {"=hello"}}}};
    const auto done = write({sheet});
    ASSERT_FALSE(done.is_error) << done.text;
    EXPECT_EQ(done.text,
              "已生成「台账.xlsx」，共 1 个工作表、3 行数据。公式 1 格，结果由软件按公式算出（Excel 打开时会再算一遍）：「利息」D3 = B3*2 → 3。"
              "注意：「利息」A4 是以 = 开头的文字，按文字写入、不会计算；要写公式请把单元格写成 {\"formula\": \"SUM(D3:D6)\"}。"
              "合计、差额、利息这类派生数字请用公式，不要心算；从材料抄来的数字软件没法核对，向用户说明时只说你实际核对过的。本表是登记草稿，需律师复核。");
    // Writing the same name again must pick a numbered name and leave the first file in place,
    // since the conversion below still reads it.
    EXPECT_TRUE(write({sheet}).text.starts_with("已生成「台账（2）.xlsx」"));
    // Skips just the conversion check; the assertions on the answer have already run.
    if (!ct::soffice_available()) GTEST_SKIP() << "LibreOffice is not installed";
    qm::testing::TempDir dir;
    const auto csv = ct::soffice_convert(dir, work / "台账.xlsx", "csv:Text - txt - csv (StarCalc):44,34,76", "csv");
    std::ifstream in(csv);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("甲,1.5,2,3"), std::string::npos) << text;
    // The text cell must survive as literal characters rather than turn into a computed value.
    EXPECT_NE(text.find("=SUM(A1:A2)"), std::string::npos) << text;
}

TEST_F(XlsxWriteTest, TheWorkbookIsCheckedBeforeAnythingIsWritten) {
    // 21 sheets, one more than the limit of 20.
    core::Json many = core::Json::array();
    for (int i = 0; i < 21; ++i) many.push_back({{"columns", {"a"}}, {"rows", core::Json::array()}});
    struct Case {
        core::Json sheets;
        std::string text;
    };
    // In the circular case there is no title, so the only data row is row 2. A2 needs B2, which
    // needs A2 again, and each level wraps the message of the one below, giving the nested text.
    const std::vector<Case> cases = {
        {many, "sheets 需要 1 到 20 个工作表"},
        {core::Json::array(), "sheets 需要 1 到 20 个工作表"},
        {"x", "sheets 必填（数组）"},
        {{{{"rows", core::Json::array()}}}, "第 1 个工作表 缺少 columns（表头数组）"},
        {{{{"columns", {"a"}}, {"rows", {{{{"formula", "Sheet1!A1"}}}}}}},
         "第 1 个工作表 第 1 行第 1 列 的公式「Sheet1!A1」无法使用：公式只能引用本工作表的单元格，不支持跨表引用（如 Sheet1!A1）"},
        {{{{"columns", {"a"}}, {"rows", {{{{"formula", "\"x\""}}}}}}},
         "第 1 个工作表 第 1 行第 1 列 的公式「\"x\"」无法使用：公式里不支持文字常量"},
        {{{{"columns", {"a", "b"}}, {"rows", {{{{"formula", "B2"}}, {{"formula", "A2"}}}}}}},
         "第 1 个工作表 A2 的公式「=B2」算不出来：第 1 个工作表 B2 的公式「=A2」算不出来：第 1 个工作表 A2 的公式循环引用"},
        {{{{"columns", {"a"}}, {"rows", {{1, 2}}}}}, "第 1 个工作表 第 1 行有 2 个单元格，多于表头的 1 列"},
        {{{{"columns", {"a", "b"}}, {"rows", core::Json::array()}, {"column_widths", {nullptr, 0}}}},
         "第 1 个工作表 的 column_widths 需要正数"},
        {{{{"columns", {"a"}}, {"rows", {{core::Json::array()}}}}},
         "第 1 个工作表 第 1 行第 1 列 只能是文字、数字、布尔或 null，不能是数组；要写公式用 {\"formula\": \"...\"}"},
    };
    for (const auto& c : cases) EXPECT_EQ(write(c.sheets).text, "xlsx_write 失败：" + c.text) << c.sheets.dump();
    EXPECT_EQ(write({{{"columns", {"a"}}, {"rows", core::Json::array()}}}, "x.csv").text, "xlsx_write 失败：只支持 .xlsx 文件");
    // Checked after all refusals, so it covers the scratch file as well as the finished workbook.
    EXPECT_TRUE(fs::is_empty(work)) << "a refused workbook left a file";
}

TEST_F(XlsxWriteTest, AWorkbookThatCannotBeReadBackIsAFailureAndNothingIsPublished) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        std::string text;
    };
    // Each spoiler acts on the scratch path between closing and reading back. The first two make
    // the read fail, so only the start of the message is compared, as the rest comes from the
    // system error. The third reads successfully but yields no bytes.
    const std::vector<Case> cases = {
        {"gone", [](const fs::path& scratch) { fs::remove(scratch); }, "xlsx_write 失败：生成 Excel 失败：无法读回生成的工作簿（"},
        {"a folder", [](const fs::path& scratch) { fs::remove(scratch); fs::create_directory(scratch); },
         "xlsx_write 失败：生成 Excel 失败：无法读回生成的工作簿（"},
        {"emptied", [](const fs::path& scratch) { std::ofstream(scratch, std::ios::trunc).flush(); },
         "xlsx_write 失败：生成 Excel 失败：生成的工作簿是空文件"},
    };
    const core::Json sheets = {{{"columns", {"a"}}, {"rows", {{1}}}}};
    for (const auto& c : cases) {
        XlsxWriteHooks hooks;
        hooks.after_close = c.spoil;
        const auto done = write(sheets, "读回.xlsx", hooks);
        EXPECT_TRUE(done.is_error) << c.name;
        EXPECT_TRUE(done.text.starts_with(c.text)) << c.name << ": " << done.text;
        EXPECT_FALSE(fs::exists(work / "读回.xlsx")) << c.name;
        // Clears the folder so each case starts empty, and so the final write gets the plain name
        // instead of a numbered one.
        for (const auto& e : fs::directory_iterator(work)) {
            std::error_code ec;
            fs::remove(e.path(), ec);  // a spoilt scratch folder is the test's own leftover
        }
    }
    EXPECT_TRUE(write(sheets, "读回.xlsx").text.starts_with("已生成「读回.xlsx」"));
}

TEST_F(XlsxWriteTest, TwentyFormulaNotesAreListedAndTheRestCounted) {
    core::Json rows = core::Json::array();
    // Row i sits in sheet row i + 2, below a header in row 1. For i = 19 the formula is A21*2 = 38
    // in B21, the twentieth and last note listed; i = 20 would be B22, which must be absent.
    for (int i = 0; i < 21; ++i) rows.push_back({i, {{"formula", "A" + std::to_string(i + 2) + "*2"}}});
    const auto done = write({{{"columns", {"n", "2n"}}, {"rows", rows}}});
    ASSERT_FALSE(done.is_error) << done.text;
    EXPECT_NE(done.text.find("公式 21 格"), std::string::npos);
    EXPECT_NE(done.text.find("「Sheet1」B21 = A21*2 → 38；等 21 格。"), std::string::npos) << done.text;
    EXPECT_EQ(done.text.find("B22 ="), std::string::npos);
}

// Covers a clash that differs only in case, the reserved name, a name with nothing left after
// cleaning, and the 31-unit cut. In the clash of long names, 33 letters are first cut to 31, then
// to 28 to fit "(2)". In the last case, removing the brackets and outer apostrophes leaves "a1".
TEST(XlsxSheetNames, CleanedAndUnique) {
    EXPECT_EQ(clean_sheet_name("summary", 2, {"Summary"}), "summary(2)");
    EXPECT_EQ(clean_sheet_name("History", 1, {}), "History_");
    EXPECT_EQ(clean_sheet_name("*/:?", 3, {}), "Sheet3");
    EXPECT_EQ(clean_sheet_name(std::string(40, 'a'), 1, {}).size(), 31u);
    const std::string long_name(33, 'b');
    EXPECT_EQ(clean_sheet_name(long_name, 2, {std::string(31, 'b')}), std::string(28, 'b') + "(2)");
    EXPECT_EQ(clean_sheet_name(" 'a[1]' ", 1, {}), "a1");
}

}  // namespace
}  // namespace qm::office_tools
