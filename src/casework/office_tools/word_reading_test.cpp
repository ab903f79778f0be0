// The agent's Word readers on a file LibreOffice wrote, as a lawyer's own
// documents come: the comment's place and the numbered paragraphs.
#include <gtest/gtest.h>

#include "casework/contract_review/contract_fixture_test_support.h"
#include "casework/independent_pi/annotations.h"
#include "casework/independent_pi/test_fixture.h"
#include "casework/office_tools/docx_read.h"

namespace qm::office_tools {
namespace {

namespace fs = std::filesystem;
namespace ct = contract_review::testing;

class WordReadingTest : public independent_pi::testing::IndependentPiFixture {};

TEST_F(WordReadingTest, ACommentInTheSecondOfThreeParagraphsIsFoundThere) {
    // The input is produced by LibreOffice at run time, so a machine without it skips the test
    // instead of failing.
    if (!ct::soffice_available()) GTEST_SKIP() << "LibreOffice is not installed";
    qm::testing::TempDir made;
    // The annotation opens after the first character of the second paragraph and closes at its
    // end, so the commented text is "二段", not the whole "第二段".
    const fs::path converted = ct::make_docx(
        made, "三段",
        ct::odf_paragraph("第一段") +
            "<text:p>第<office:annotation office:name=\"c1\"><dc:creator>王律师</dc:creator>"
            "<dc:date>2026-01-05T09:00:00</dc:date><text:p>核对</text:p></office:annotation>二段"
            "<office:annotation-end office:name=\"c1\"/></text:p>" +
            ct::odf_paragraph("第三段"));
    ASSERT_TRUE(fs::exists(converted));
    const fs::path work = base / "work";
    fs::create_directories(work);
    fs::copy_file(converted, work / "三段.docx");

    independent_pi::IndependentToolContext context;
    context.application = &state;
    // An aliasing shared_ptr with an empty owner: it points at the fixture's database without
    // owning it, so the context must not outlive the fixture.
    context.database = std::shared_ptr<db::V5Database>(std::shared_ptr<void>(), &database());
    context.session_id = insert_session(work);
    context.cwd = work;
    const auto inspected = independent_pi::docx_inspect_annotations_arm({{"path", (work / "三段.docx").string()}}, context);
    ASSERT_FALSE(inspected.is_error) << inspected.text;
    const auto view = core::parse_json(inspected.text).value();
    ASSERT_EQ(view["comments"].size(), 1u) << inspected.text;
    // Indexes count from 0, so the second paragraph is 1, the same number docx_read shows as [#1]
    // below.
    EXPECT_EQ(view["comments"][0]["anchor"]["paragraphIndex"], 1) << inspected.text;
    EXPECT_EQ(view["comments"][0]["originalText"], "二段") << inspected.text;

    const auto read = docx_read_arm({{"path", (work / "三段.docx").string()}}, context);
    ASSERT_FALSE(read.is_error) << read.text;
    for (const char* line : {"[#0] 第一段", "[#1] 第二段", "[#2] 第三段"})
        EXPECT_NE(read.text.find(line), std::string::npos) << line << "\n" << read.text;
    // Three paragraphs end at [#2]. A [#3] would mean something else, such as the comment's own
    // text paragraph, had been counted as body text.
    EXPECT_EQ(read.text.find("[#3]"), std::string::npos) << read.text;
}

}  // namespace
}  // namespace qm::office_tools
