/*
 * Checks the directory text and the rendering of the volume forms. The first tests call
 * volume_directory_source with hand-made page ranges and look for whole table rows in the Typst
 * text, so a title, its boxes and its page cell are checked together. The later ones run
 * render_volume_forms with a real engine in a temporary folder; most feed it page counts from
 * Counts, which makes the number of passes predictable, and the last one counts the pages of the
 * written PDFs.
 */
#include "casework/archive/archive_volume_forms.h"

#include <gtest/gtest.h>

#include "documents/export_pdf/typst_compile.h"
#include "documents/pdf/pdf.h"
#include "fs_test_support.h"

namespace qm::archive {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Builds one entry of the sorting plan with the four members the directory reads. The default
// stage is what puts "二审 · " before the name in the index.
Json entry(const std::string& rel, const std::string& code, const std::string& name, const std::string& stage = "second_instance") {
    return Json{{"relPath", rel}, {"code", code}, {"normalizedName", name}, {"procedureStage", stage}};
}

// The classification leads to the litigation rows; tests that need other titles override case_type
// on the draft or change the classification.
ArchiveCaseContext context() {
    ArchiveCaseContext c;
    c.title = "甲公司诉乙公司买卖合同纠纷";
    c.classification = "civil_commercial";
    c.case_number = "（2024）京01民终100号";
    return c;
}

TEST(ArchiveVolumeForms, DirectoryRowsMergePagesAndListTheIndex) {
    const Json entries = Json::array({entry("a.pdf", "lt_17", "一审判决书"), entry("b.pdf", "lt_17", "二审判决书"),
                                      entry("c.pdf", "lt_17", "调解书"), entry("d.pdf", "lt_16", "庭审笔录"),
                                      entry("e.pdf", "lt_7", "上诉状")});
    // d.pdf is left out on purpose, to have an entry that is planned but has no pages.
    const std::map<std::string, PageRange> shifted = {{"a.pdf", {5, 7}}, {"b.pdf", {8, 9}}, {"c.pdf", {12, 12}},
                                                      {"e.pdf", {3, 4}}};
    const FormPages forms{{1, 2}, {13, 13}, {14, 14}, {15, 15}};
    SummaryDraft d;
    const std::string src = volume_directory_source(context(), d, entries, {}, shifted, forms, 18, "2026-01-01");
    // Three entries share the slot: 5-7 and 8-9 touch and merge, 12 stands alone.
    EXPECT_NE(src.find("[判决书、裁定书、调解书], [#text(size: 9pt)[□ 是 □ 否]], [5-9、12],"), std::string::npos) << src;
    // e.pdf carries the code lt_7 but is named as an appeal, so its pages belong in the appeal
    // row, and the lt_7 row checked next stays empty. The code alone does not decide the row.
    EXPECT_NE(src.find("[上诉状], [#text(size: 9pt)[□ 是 □ 否]], [3-4],"), std::string::npos);
    EXPECT_NE(src.find("[起诉书、上诉书或答辩书], [#text(size: 9pt)[□ 是 □ 否]], [],"), std::string::npos);
    EXPECT_NE(src.find("[1], [案件受理登记表], [#text(size: 9pt)[□ 是 □ 否]], [1-2],"), std::string::npos);
    // The entry without pages comes last in the index, waiting to be inserted.
    EXPECT_NE(src.find("[6], [二审 · 庭审笔录], [#text(size: 9pt)[□ 是 □ 否]], [待插入],"), std::string::npos) << src;
    // Row 1 is the register and rows 2 to 6 are the five entries, so the closing forms start at 7.
    EXPECT_NE(src.find("[7], [办案小结], [#text(size: 9pt)[□ 是 □ 否]], [13],"), std::string::npos);
    EXPECT_NE(src.find("本卷宗连面带底共计 18 页"), std::string::npos);
    EXPECT_EQ(page_range_text(std::nullopt), "待插入");
    EXPECT_EQ(page_range_text(PageRange{5, 5}), "5");

    // The classification stays civil in the cases below, so the draft's case_type alone brings
    // about the change of titles or of the whole list.
    SummaryDraft arbitration;
    arbitration.form_fields["case_type"] = "仲裁案件";
    const std::string arb = volume_directory_source(context(), arbitration, Json::array(), {}, {}, forms, 1, "");
    EXPECT_NE(arb.find("[仲裁申请书或反请求申请书]"), std::string::npos);
    SummaryDraft enforcement;
    enforcement.form_fields["case_type"] = "执行";
    const std::string exe = volume_directory_source(context(), enforcement, Json::array(), {}, {}, forms, 1, "");
    for (const char* title : {"[强制执行申请书]", "[受理通知书、执行通知书等法院通知]", "[执行依据及执行裁定]"})
        EXPECT_NE(exe.find(title), std::string::npos) << title;
    // The enforcement title must replace the pleadings row, not stand beside it.
    EXPECT_EQ(exe.find("[起诉书、上诉书或答辩书]"), std::string::npos);
    SummaryDraft counsel;
    counsel.form_fields["case_type"] = "常年法律顾问";
    EXPECT_NE(volume_directory_source(context(), counsel, Json::array(), {}, {}, forms, 1, "").find("[聘方基本情况介绍材料]"),
              std::string::npos);
}

// The rows read an entry's display name and its path, never the file's own
// name: a reading record renamed in the plan is one, a file in an appeal
// folder is an appeal.
TEST(ArchiveVolumeForms, DirectoryRowsReadTheDisplayNameAndThePath) {
    const FormPages forms{{1, 1}, {20, 20}, {21, 21}, {22, 22}};
    SummaryDraft d;
    ArchiveCaseContext criminal = context();
    criminal.classification = "criminal";
    // Both entries have the code cr_8. The first is a reading record by its display name although
    // its path does not say so; the second has the words only in its path and must stay with the
    // investigation materials.
    const Json read = Json::array({entry("卷/扫描001.pdf", "cr_8", "阅卷笔录"), entry("卷/阅卷笔录草稿.pdf", "cr_8", "调查取证材料")});
    const std::vector<DirectoryMaterial> files = {{"卷/扫描001.pdf", "扫描001.pdf"}, {"卷/阅卷笔录草稿.pdf", "阅卷笔录草稿.pdf"}};
    const std::map<std::string, PageRange> pages = {{"卷/扫描001.pdf", {3, 4}}, {"卷/阅卷笔录草稿.pdf", {5, 6}}};
    const std::string src = volume_directory_source(criminal, d, read, files, pages, forms, 24, "");
    EXPECT_NE(src.find("[阅卷笔录], [#text(size: 9pt)[□ 是 □ 否]], [3-4],"), std::string::npos) << src;
    EXPECT_NE(src.find("[调查材料], [#text(size: 9pt)[□ 是 □ 否]], [5-6],"), std::string::npos) << src;

    // Same code again: here the folder name in the path makes the first entry an appeal, though
    // its display name is neutral.
    const Json appeal = Json::array({entry("二审上诉/材料.pdf", "lt_7", "材料"), entry("一审/起诉状.pdf", "lt_7", "起诉状")});
    const std::map<std::string, PageRange> appeal_pages = {{"二审上诉/材料.pdf", {3, 4}}, {"一审/起诉状.pdf", {5, 5}}};
    const std::string lit = volume_directory_source(context(), d, appeal, {}, appeal_pages, forms, 24, "");
    EXPECT_NE(lit.find("[上诉状], [#text(size: 9pt)[□ 是 □ 否]], [3-4],"), std::string::npos) << lit;
    EXPECT_NE(lit.find("[起诉书、上诉书或答辩书], [#text(size: 9pt)[□ 是 □ 否]], [5],"), std::string::npos) << lit;
}

// Stands in for the PDF page counter: the register has 2 pages, the directory follows the list,
// and each other form has 1.
struct Counts {
    std::vector<std::uint32_t> directory;  // page counts of the directory, pass by pass
    std::size_t asked = 0;
    std::expected<std::uint32_t, std::string> operator()(const fs::path& p) {
        const std::string name = p.filename().string();
        if (name == "01-案件受理登记表.pdf") return 2;
        // Every question about the directory moves one step along the list, and the last value
        // repeats once the list is used up. The list must not be empty.
        if (name == "03-卷宗目录.pdf") return directory[std::min(asked++, directory.size() - 1)];
        return 1;
    }
};

// The counter is held by pointer so that its state lasts between calls; counts must outlive the
// rendering.
VolumeFormsInput input(const fs::path& out, Counts* counts) {
    VolumeFormsInput in;
    in.output = out;
    in.context = context();
    in.entries = Json::array({entry("a.pdf", "lt_17", "判决书")});
    // With 40 material pages and the counts above, the volume has 47 pages before the directory is
    // added: 40 + 2 + 5.
    in.page_map = {{"a.pdf", {1, 40}}};
    in.retention = "permanent";
    in.page_count = [counts](const fs::path& p) { return (*counts)(p); };
    return in;
}

TEST(ArchiveVolumeForms, TotalsSettleAfterTheDirectoryGrows) {
    qm::testing::TempDir dir;
    std::vector<std::string> footers;
    export_pdf::TypstEngine::Options options;
    // Sees the source of each compile and keeps the footer totals, which only the cover written
    // inside the loop contains. The first cover has no footer and leaves no entry.
    options.keep_source = [&](const std::string& source, const export_pdf::CompileExtras&) {
        const auto at = source.find("卷内共计");
        if (at != std::string::npos) footers.push_back(source.substr(at, source.find("]]", at) - at));
    };
    export_pdf::TypstEngine engine(options);
    // The directory is assumed to have 1 page but measures 2, so the first pass is repeated; the
    // second measures 2 again and settles. That makes exactly two footers, the second one page
    // higher in both totals.
    Counts counts{{2, 2}};
    auto paths = render_volume_forms(engine, input(dir.path(), &counts));
    ASSERT_TRUE(paths) << paths.error();
    ASSERT_EQ(footers.size(), 2u);
    EXPECT_EQ(footers[0], "卷内共计 46 页（含目录）；连面带底共计 48 页");
    EXPECT_EQ(footers[1], "卷内共计 47 页（含目录）；连面带底共计 49 页");
    for (const fs::path& p : *paths) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST(ArchiveVolumeForms, AFlippingDirectoryIsRefused) {
    qm::testing::TempDir dir;
    export_pdf::TypstEngine engine;
    // The measured length is always the one not assumed: 1 meets 2, then 2 meets 1, and so on
    // through all four passes.
    Counts counts{{2, 1, 2, 1}};
    auto paths = render_volume_forms(engine, input(dir.path(), &counts));
    ASSERT_FALSE(paths);
    EXPECT_EQ(paths.error(), "卷宗目录页数未能稳定，请缩短备注后重试");
    fs::create_symlink(dir.path(), dir.path() / "link");
    Counts again{{1}};
    EXPECT_FALSE(render_volume_forms(engine, input(dir.path() / "link", &again)));
}

TEST(ArchiveVolumeForms, TheOutputFolderIsMadeWhenMissingAndNeverALink) {
    qm::testing::TempDir dir;
    export_pdf::TypstEngine engine;
    // A directory of one page matches the starting value, so the rendering settles in its first
    // pass.
    Counts counts{{1}};
    auto made = render_volume_forms(engine, input(dir.path() / "00_生成文件", &counts));
    ASSERT_TRUE(made) << made.error();
    for (const fs::path& p : *made) EXPECT_TRUE(fs::exists(p)) << p;
    fs::create_directory(dir.path() / "real");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
    qm::testing::write_file(dir.path() / "plain", "x");
    for (const char* name : {"link", "plain"}) {
        Counts again{{1}};
        auto refused = render_volume_forms(engine, input(dir.path() / name, &again));
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error(), "归档输出目录不能是符号链接或普通文件，未写入。") << name;
    }
    // The refused run must not have written through the link into the folder behind it.
    EXPECT_TRUE(fs::is_empty(dir.path() / "real"));
}

TEST(ArchiveVolumeForms, RealPageCountsOfTheWrittenForms) {
    qm::testing::TempDir dir;
    export_pdf::TypstEngine engine;
    // input needs a counter to point to, but page_count is cleared below, so the PDF library does
    // the counting.
    Counts unused{{1}};
    VolumeFormsInput in = input(dir.path(), &unused);
    in.page_count = nullptr;
    auto paths = render_volume_forms(engine, in);
    ASSERT_TRUE(paths) << paths.error();
    EXPECT_EQ(pdf::written_pdf_page_count((*paths)[3]).value_or(0), 2u);  // the directory and its detail index
    auto missing = pdf::written_pdf_page_count(dir.path() / "无.pdf");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("读取生成件页数失败：")) << missing.error();
}

}  // namespace
}  // namespace qm::archive
