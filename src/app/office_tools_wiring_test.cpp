#include "app/office_tools_wiring.h"

#include <gtest/gtest.h>

#include <fstream>

#include "extraction/extraction_test_support.h"
#include "fs_test_support.h"
#include "independent_pi/host_dispatch.h"

namespace qm::app {
namespace {

// The Word revision is offered to the agent once its arm is registered.
TEST(OfficeToolsWiring, TheRevisionArmJoinsTheCatalog) {
    independent_pi::IndependentToolArms arms;
    register_office_tool_arms(arms);
    ASSERT_NE(arms.find("docx_revise"), nullptr);
    const auto names = arms.names();
    for (const char* name : {"docx_revise", "inspect_word_template", "fill_word_template", "docx_write", "xlsx_write", "export_document", "print_html_pdf", "render_antu_diagram", "legal_period_deadline"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    // A refusal comes back flagged, in the arm's frame.
    independent_pi::IndependentToolContext context;
    const auto outcome = (*arms.find("docx_revise"))(core::Json::object(), context);
    EXPECT_TRUE(outcome.is_error);
    EXPECT_EQ(outcome.text, "docx_revise 失败：path 必填");
}

// A Word file read as numbered paragraphs, from a start and up to a limit.
TEST(OfficeToolsWiring, DocxReadNumbersTheParagraphs) {
    independent_pi::IndependentToolArms arms;
    register_office_tool_arms(arms);
    const auto* read = arms.find("docx_read");
    ASSERT_NE(read, nullptr);
    qm::testing::TempDir dir;
    const auto file = dir.path() / "三段.docx";
    namespace xt = extraction::testing;
    qm::testing::write_file(file, xt::docx(xt::paragraph("第一段") + xt::paragraph("第二段") + xt::paragraph("第三段")));
    std::ofstream(dir.path() / "旧.doc") << "x";
    independent_pi::IndependentToolContext context;
    struct Case {
        core::Json args;
        bool is_error;
        std::vector<std::string> present, absent;
    } cases[] = {
        {{{"path", file.string()}}, false, {"[#0] 第一段", "[#1] 第二段", "[#2] 第三段"}, {}},
        {{{"path", file.string()}, {"start", 1}, {"limit", 1}}, false, {"[#1] 第二段"}, {"第一段", "第三段"}},
        {{{"path", file.string()}, {"start", -1}}, false, {"[#0] 第一段"}, {}},
        {{{"path", "三段.docx"}}, true, {"docx_read 失败：path 必须是绝对路径"}, {}},
        {{{"path", (dir.path() / "旧.doc").string()}}, true, {"docx_read 失败：只支持 .docx 文件（.doc 请先用 read_document 读取内容）"}, {}},
        {core::Json::object(), true, {"docx_read 失败：path 必填"}, {}},
    };
    for (const auto& c : cases) {
        const auto out = (*read)(c.args, context);
        EXPECT_EQ(out.is_error, c.is_error) << c.args.dump() << out.text;
        for (const auto& p : c.present) EXPECT_NE(out.text.find(p), std::string::npos) << c.args.dump() << out.text;
        for (const auto& a : c.absent) EXPECT_EQ(out.text.find(a), std::string::npos) << c.args.dump() << out.text;
    }
}

// The agent's reader answers with the text the program's own extraction
// reads of a Word file, whole or by query.
TEST(OfficeToolsWiring, ReadDocumentReadsWhatTheProgramsExtractionReads) {
    independent_pi::IndependentToolArms arms;
    register_office_tool_arms(arms);
    const auto* read = arms.find("read_document");
    ASSERT_NE(read, nullptr);
    qm::testing::TempDir dir;
    const auto file = dir.path() / "三段.DOCX";
    namespace xt = extraction::testing;
    qm::testing::write_file(file, xt::docx(xt::paragraph("第一段") + xt::paragraph("第二段违约") + xt::paragraph("第三段")));
    independent_pi::IndependentToolContext context;
    const auto whole = (*read)({{"path", file.string()}}, context);
    ASSERT_FALSE(whole.is_error) << whole.text;
    EXPECT_TRUE(whole.text.starts_with("【本机读取 · 格式：docx · 共 ")) << whole.text;
    for (const char* p : {"第一段", "第二段违约", "第三段"}) EXPECT_NE(whole.text.find(p), std::string::npos) << whole.text;
    const auto found = (*read)({{"path", file.string()}, {"query", "违约"}}, context);
    ASSERT_FALSE(found.is_error) << found.text;
    EXPECT_TRUE(found.text.starts_with("【本机读取 · 找内容「违约」 · 命中 1 段")) << found.text;
}

}  // namespace
}  // namespace qm::app
