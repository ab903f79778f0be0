/*
 * Exercises the redline from the anchor search up to the saved file. Most tests write a small
 * package into a temporary folder, run a hand-made review over it and look at the result as raw
 * XML or through the annotation reader. Two tests let LibreOffice produce the contract and are
 * skipped where it is not installed; one of them also has it read the redline back. The last test
 * kills a child process in the middle of its exports.
 */
#include "casework/contract_review/redline.h"

#include <fstream>

#include <gtest/gtest.h>

#include "contract_fixture_test_support.h"
#include "casework/contract_review/document.h"
#include "casework/contract_review/host_checks.h"
#include "casework/contract_review/package.h"
#include "foundation/core/fs.h"
#include "documents/word_review/annotations.h"

namespace qm::contract_review {
namespace {

namespace fs = std::filesystem;

// One paragraph with properties and a single bold run. The properties show that range marks go
// behind w:pPr, the bold that leftover text keeps its formatting. The text is not escaped, so it
// must hold no markup characters.
std::string para(std::string_view text) {
    return "<w:p><w:pPr><w:jc w:val=\"left\"/></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t>" + std::string(text) +
           "</w:t></w:r></w:p>";
}

// A small package of our own: enough parts for LibreOffice to open it.
void write_package(const fs::path& path, const std::string& body, bool with_rels = true) {
    // Three parts, and a fourth with the document's relationships by default. There is no comments
    // part, so a redline with comments has to add and register one.
    std::vector<DocxPart> parts{
        {"[Content_Types].xml",
         R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
         R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
         R"(<Default Extension="xml" ContentType="application/xml"/>)"
         R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)"},
        {"_rels/.rels",
         R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
         R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>)"},
        {"word/document.xml",
         R"(<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
             body + "</w:body></w:document>"}};
    // The one relationship here has id rId5, which lets a test expect rId6 for the comments part.
    if (with_rels)
        parts.push_back({"word/_rels/document.xml.rels",
                         R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId5" Type="x" Target="styles.xml"/></Relationships>)"});
    auto bytes = write_docx_package(parts);
    // A fatal assertion returns from this helper only; the calling test runs on.
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(core::atomic_replace_file(path, *bytes));
}

// The defaults make a risk that is only commented on: no quoted text and no new wording. An absent
// index stands for a risk the review could not place.
ReviewRisk risk(std::string level, std::string title, std::optional<std::uint64_t> index, std::string anchor = "",
                std::string action = "comment", std::string recommended = "") {
    ReviewRisk r;
    r.level = std::move(level);
    r.title = std::move(title);
    r.paragraph_index = index;
    r.anchor_text = std::move(anchor);
    r.action = std::move(action);
    r.recommended_text = std::move(recommended);
    return r;
}

// Opens the finished bytes again, so the tests see what was really packed. A missing part gives an
// empty string, on which a search for expected text fails.
std::string part_of(const RedlineOutput& out, std::string_view name) {
    auto package = docx_package::open_docx_package(out.bytes);
    EXPECT_TRUE(package) << package.error();
    for (const auto& p : package->parts)
        if (p.name == name) return p.bytes;
    return {};
}

// Continues behind each hit, so overlapping occurrences are not counted.
size_t count_of(std::string_view text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The seconds are 2027-01-01T00:00:00Z, the date expected in the revision marks.
core::ManualClock clock_at_2027() { return core::ManualClock(core::SystemTime{std::chrono::seconds{1798761600}}); }

TEST(AnchorLocator, FindsOnlyExactPlainDirectRuns) {
    // The anchor takes the last character of the first run and two of the second, across a
    // proofing mark. The third run is not touched, so two runs are covered, and last_rpr comes
    // from the italic one.
    const std::string split = "<w:p><w:r><w:t>付款期限为</w:t></w:r><w:proofErr w:type=\"spellStart\"/>"
                              "<w:r><w:rPr><w:i/></w:rPr><w:t>三十日</w:t></w:r><w:r><w:t>内。</w:t></w:r></w:p>";
    auto located = locate_anchor_in_paragraph(split, "为三十");
    ASSERT_TRUE(located);
    EXPECT_EQ(located->before, "付款期限");
    EXPECT_EQ(located->after, "日");
    EXPECT_EQ(located->runs.size(), 2u);
    EXPECT_EQ(located->last_rpr, "<w:rPr><w:i/></w:rPr>");
    // Each case breaks one condition of the search. The bookmark case differs from the passing
    // paragraph above in that the element between the runs is not a proofing mark. The last one
    // quotes only 方, but its run also holds a tab, which would have to be written back with the
    // text before the anchor.
    struct Case {
        std::string paragraph, anchor;
        AnchorFailure failure;
    } cases[] = {
        {"<w:p><w:r><w:t>甲甲</w:t></w:r></w:p>", "甲", AnchorFailure::anchor_ambiguous},
        {"<w:p><w:r><w:t>甲</w:t></w:r></w:p>", "乙", AnchorFailure::anchor_not_found},
        {"<w:p><w:r><w:t>甲</w:t></w:r></w:p>", "", AnchorFailure::anchor_not_found},
        {"<w:p><w:r><w:drawing/><w:t>甲方</w:t></w:r></w:p>", "甲方", AnchorFailure::anchor_complex_run},
        {"<w:p><w:hyperlink><w:r><w:t>甲方</w:t></w:r></w:hyperlink></w:p>", "甲方", AnchorFailure::anchor_nested_run},
        {"<w:p><w:r><w:t>甲</w:t></w:r><w:bookmarkStart w:id=\"1\"/><w:r><w:t>方</w:t></w:r></w:p>", "甲方",
         AnchorFailure::anchor_interrupted},
        {"<w:p><w:r><w:t>甲</w:t><w:tab/><w:t>方</w:t></w:r></w:p>", "方", AnchorFailure::anchor_complex_run},
    };
    for (const auto& c : cases) {
        auto r = locate_anchor_in_paragraph(c.paragraph, c.anchor);
        ASSERT_FALSE(r) << c.paragraph;
        EXPECT_EQ(r.error(), c.failure) << c.paragraph;
    }
    EXPECT_EQ(comment_anchor_span(para("x")).first, std::string("<w:p><w:pPr><w:jc w:val=\"left\"/></w:pPr>").size());
    // Without w:pPr the range starts behind the 13 bytes of the start tag. The paragraph is 25
    // bytes long, and 25 - 6 puts the end at 19.
    EXPECT_EQ(comment_anchor_span("<w:p w:a=\"1\"><w:r/></w:p>"), (std::pair<size_t, size_t>{13, 19}));
}

// Follows mixed risks and checks through sorting, numbering, placing and skipping in a single
// build.
TEST(ContractRedline, OrderIdsAndSkippedItems) {
    qm::testing::TempDir dir;
    const auto source = dir / "合同.docx";
    std::string body;
    for (int i = 0; i < 6; ++i) body += para("第" + std::to_string(i) + "段内容");
    // Paragraphs 0 to 5 have text; the empty <w:p/> is index 6. The bookmark id 57 is there so
    // that the document has a numeric id already, yet one too low to lift revision ids above 1000.
    body += "<w:p/><w:bookmarkStart w:id=\"57\" w:name=\"b\"/>";
    write_package(source, body);
    const std::string before = *core::read_file(source);

    ContractReviewResult result;
    // Given out of order on purpose. They are processed as paragraphs 2, 3, 5, 6 and then the one
    // without an index: the first two become tracked changes, the third a comment, and the last
    // two are skipped.
    result.risks = {risk(" p1 ", "五", 5), risk("P3", "无处", std::nullopt), risk("P0", "二", 2, "第2段", "revise", "第二段"),
                    risk("P2", "空", 6), risk("P1", "删", 3, "3段", "revise", "  ")};
    // The first check sits on paragraph index 1, while its location text counts from one and says
    // 第2段. The second has no index and must end up among the skipped.
    result.host_checks.items.push_back(HostCheck{"amount_pair", 1, "100元｜壹佰零壹元", "第2段", "小写 100.00 元", "请核对原文"});
    result.host_checks.items.push_back(HostCheck{"skipped_total", std::nullopt, "", "第9段", "", "未核：总价出现多处"});
    auto clock = clock_at_2027();
    auto out = build_contract_redline(source, result, "王律师", clock);
    ASSERT_TRUE(out) << out.error();
    // Inline are the risks on paragraphs 2 and 3; comments are the risk on paragraph 5 and the
    // first host check.
    EXPECT_EQ(out->applied_inline, 2u);
    EXPECT_EQ(out->applied_comment, 2u);
    // Skipped risks come in sorted order, so the empty paragraph precedes the risk without an
    // index although it was given later. Checks follow the risks.
    EXPECT_EQ(out->skipped, (std::vector<std::string>{"[P2] 空(段落为空,无法落痕)", "[P2] 无处",
                                                      "[系统核算] 第9段（段落缺失，无法落痕）"}));
    const std::string document = part_of(*out, "word/document.xml");
    // Comment ids 0.. in processing order (paragraph 2, 3, 5, then the check);
    // revision ids from 1000, two per tracked change.
    EXPECT_NE(document.find(R"(<w:del w:id="1000" w:author="王律师" w:date="2027-01-01T00:00:00Z">)"), std::string::npos);
    EXPECT_NE(document.find(R"(<w:ins w:id="1001")"), std::string::npos);
    EXPECT_NE(document.find(R"(<w:del w:id="1002")"), std::string::npos);
    // The deletion on paragraph 3 has id 1002. Its partner 1003 was set aside but not written,
    // because the recommended text is only blanks.
    EXPECT_EQ(document.find(R"(<w:ins w:id="1003")"), std::string::npos) << "no insertion without recommended text";
    EXPECT_LT(document.find(R"(<w:commentRangeStart w:id="0"/>)"), document.find(R"(<w:commentRangeStart w:id="1"/>)"));
    EXPECT_LT(document.find(R"(<w:commentRangeStart w:id="3"/>)"), document.find(R"(<w:commentRangeStart w:id="2"/>)"))
        << "the host check on paragraph 1 stands before the risk on paragraph 5";
    EXPECT_NE(document.find(R"(<w:jc w:val="left"/></w:pPr><w:commentRangeStart w:id="0"/><w:del w:id="1000")"),
              std::string::npos)
        << "nothing before an anchor at the start of its run";
    // The anchor 第2段 is cut out of 第2段内容; the rest follows the comment reference in a run of its
    // own, still bold.
    EXPECT_NE(document.find(R"(<w:commentReference w:id="0"/></w:r><w:r><w:rPr><w:b/></w:rPr><w:t xml:space="preserve">内容</w:t></w:r>)"),
              std::string::npos);
    const std::string comments = part_of(*out, "word/comments.xml");
    EXPECT_NE(comments.find("【P0】二"), std::string::npos);
    EXPECT_NE(comments.find("【P1】五"), std::string::npos) << "p1 written with spaces is labelled P1";
    // A line feed in the comment body starts a new paragraph inside the comment.
    EXPECT_NE(comments.find("【系统核算】第2段</w:t></w:r></w:p><w:p><w:r><w:t xml:space=\"preserve\">小写 100.00 元"),
              std::string::npos);
    EXPECT_NE(comments.find("原文:100元｜壹佰零壹元"), std::string::npos);
    EXPECT_NE(part_of(*out, "[Content_Types].xml").find("/word/comments.xml"), std::string::npos);
    // One above the rId5 that the test package came with.
    EXPECT_NE(part_of(*out, "word/_rels/document.xml.rels").find(R"(Id="rId6")"), std::string::npos);
    EXPECT_EQ(*core::read_file(source), before) << "the source is never changed";
}

TEST(ContractRedline, OverlapsAndAmbiguityFallBackToParagraphComments) {
    qm::testing::TempDir dir;
    const auto source = dir / "合同.docx";
    // The first paragraph is one run, so an accepted change in it takes up the paragraph's whole
    // text.
    write_package(source, para("甲方应于三十日内付款，付款") + para("乙方"));
    ContractReviewResult result;
    // The order matters, as all three are on paragraph 0 and keep it when sorted. 三十日 is tracked
    // first; 于三十 is found but lies in the run already taken; 付款 occurs twice and is ambiguous. The
    // last two become paragraph comments.
    result.risks = {risk("P1", "期限", 0, "三十日", "revise", "十五日"), risk("P1", "同一处", 0, "于三十", "revise", "于十"),
                    risk("P1", "两处", 0, "付款", "revise", "支付")};
    auto out = build_contract_redline(source, result, "律师");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->applied_inline, 1u);
    EXPECT_EQ(out->applied_comment, 2u);
    EXPECT_TRUE(out->skipped.empty());

    // A review with no risks and no checks still gives a package that opens.
    ContractReviewResult empty;
    auto plain = build_contract_redline(source, empty, "律师");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->applied_inline + plain->applied_comment, 0u);
    auto package = docx_package::open_docx_package(plain->bytes);
    ASSERT_TRUE(package);
    // The four parts are those the helper wrote.
    EXPECT_EQ(package->parts.size(), 4u) << "no comments part without comments";
}

TEST(ContractRedline, ExportWritesTheFileWhole) {
    qm::testing::TempDir dir;
    const auto source = dir / "合同.docx";
    write_package(source, para("甲方应于三十日内付款"));
    ContractReviewResult result;
    result.risks = {risk("P1", "期限", 0, "三十日", "revise", "十五日")};
    const auto target = dir / "out" / "修订批注版.docx";
    std::filesystem::create_directories(target.parent_path());
    // Old content at the target makes it visible whether a refused export touched the file.
    std::ofstream(target) << "old export";
    commands::PathGrants grants;
    // No grant has been given yet, so the call must fail before writing, and the next line finds
    // the old export still there.
    EXPECT_EQ(export_contract_redline_docx(grants, source, result, "   ", target).error(),
              "「" + target.string() + "」不是在保存对话框里选定的位置，未写入");
    EXPECT_EQ(*core::read_file(target), "old export");
    grants.grant_save(target);
    auto answer = export_contract_redline_docx(grants, source, result, "   ", target);
    ASSERT_TRUE(answer) << answer.error();
    // Compared as text, so the order of the fields counts as well as their values.
    EXPECT_EQ(core::to_json_text(*answer),
              R"({"applied_inline":1,"applied_comment":0,"skipped":[],"saved_path":")" + target.string() + "\"}");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(target.parent_path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"修订批注版.docx"}) << "no temporary file stays";
    auto annotations = word_review::read_docx_annotations(*core::read_file(target));
    ASSERT_TRUE(annotations) << annotations.error();
    ASSERT_FALSE(annotations->revisions.empty());
    EXPECT_EQ(annotations->revisions[0].author, "未署名审阅") << "a blank author is normalised";

    EXPECT_FALSE(grants.may_write(target)) << "a save grant is good for one write";
    // A folder where the file should go fails the write itself.
    std::filesystem::create_directories(dir / "a folder.docx");
    // The grant is valid here and the redline can be built; the write fails because a directory
    // has the target's name. Only the start of the message is compared, since the rest comes from
    // the write error.
    grants.grant_save(dir / "a folder.docx");
    auto refused = export_contract_redline_docx(grants, source, result, "a", dir / "a folder.docx");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("写修订批注版 docx 失败:")) << refused.error();
    // Outer blanks go, and inner ones shrink to one space. The next line shows that 100 characters
    // are cut to 80.
    EXPECT_EQ(normalize_reviewer_name("  王   律师 "), "王 律师");
    EXPECT_EQ(core::count_scalars(normalize_reviewer_name(std::string(100, 'a'))), 80u);
}

// A contract LibreOffice wrote: the host checks find its table's fault, the
// redline goes in, and both our reader and LibreOffice read it back.
TEST(ContractRedline, LibreOfficeContractRoundTrip) {
    if (!testing::soffice_available()) GTEST_SKIP() << "LibreOffice is not installed";
    qm::testing::TempDir dir;
    // The figures disagree on purpose: 1,000.00 is spelled out as 1,050, and the row with unit
    // price 100.00 and quantity 3 states 310.00 where the product is 300.00. The second table has
    // a merged cell.
    const auto source = testing::make_docx(
        dir, "设备买卖合同",
        testing::odf_paragraph("设备买卖合同") + testing::odf_paragraph("甲方应于收货后三十日内付款。") +
            testing::odf_paragraph("合同总价为人民币1,000.00元，大写壹仟零伍拾元整。") +
            testing::odf_table({"名称|单价|数量|金额", "车床|100.00|3|310.00", "合计|||310.00"}) +
            testing::odf_table({"<<2>>单价|数量|金额", "a|b|c|d"}));
    ASSERT_TRUE(fs::exists(source));
    auto doc = read_contract_docx(source);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(contract_title(doc->paragraphs), "设备买卖合同");
    HostChecks checks = run_host_checks(*doc);
    std::vector<std::string> kinds;
    for (const auto& item : checks.items) kinds.push_back(item.kind + ":" + item.note);
    // Two findings and two checks that could not be made: with more than one price table the total
    // is not compared, and the table with the merged cell is passed over.
    EXPECT_EQ(kinds, (std::vector<std::string>{"amount_pair:请核对原文", "table_row:请核对原文",
                                               "skipped_total:未核：认出多张价格表",
                                               "skipped_table:未核：表格含合并单元格或嵌套表"}))
        << checks.summary;
    EXPECT_EQ(checks.items[1].formula, "单价 100 × 数量 3 = 300.00；表中金额 310.00；相差 10.00");

    ContractReviewResult result;
    // Index 1 is the payment clause; the title is paragraph 0.
    result.risks = {risk("P0", "付款期限过长", 1, "三十日", "revise", "十五日")};
    result.host_checks = checks;
    const auto target = dir / "修订批注版.docx";
    commands::PathGrants grants;
    grants.grant_save(target);
    auto answer = export_contract_redline_docx(grants, source, result, "王 律师", target);
    ASSERT_TRUE(answer) << answer.error();
    // One tracked change for the risk, and one paragraph comment for each of the four checks,
    // which shows that the skipped kinds have a paragraph too.
    EXPECT_EQ((*answer)["applied_inline"], 1);
    EXPECT_EQ((*answer)["applied_comment"], 4);

    auto annotations = word_review::read_docx_annotations(*core::read_file(target));
    ASSERT_TRUE(annotations) << annotations.error();
    // The original and new text are joined, so each entry shows the one text its revision has: the
    // deleted words, then the inserted ones.
    std::vector<std::string> revisions;
    for (const auto& r : annotations->revisions)
        revisions.push_back(r.kind + ":" + r.author + ":" + r.original_text + r.new_text);
    EXPECT_EQ(revisions, (std::vector<std::string>{"deletion:王 律师:三十日", "insertion:王 律师:十五日"}));
    // The comment on the tracked change and the four from the checks.
    EXPECT_EQ(annotations->comments.size(), 5u);
    for (const auto& c : annotations->comments) EXPECT_EQ(c.author, "王 律师");

    // Flat ODF is a single XML file, so counting tags in its text is enough to see what
    // LibreOffice understood.
    const auto text = testing::soffice_convert(dir, target, "fodt", "fodt");
    std::ifstream in(text);
    const std::string flat((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(count_of(flat, "<text:deletion>"), 1u);
    EXPECT_EQ(count_of(flat, "<text:insertion>"), 1u);
    // The blank behind the tag name keeps office:annotation-end elements out of the count.
    EXPECT_EQ(count_of(flat, "<office:annotation "), 5u);
}

}  // namespace
}  // namespace qm::contract_review

namespace qm::contract_review {
namespace {

// A contract with a revision nobody has accepted yet: the reader counts the
// inserted words and not the deleted ones, and a risk quoting the inserted
// words is commented on its paragraph instead of being revised inside the
// pending insertion.
TEST(ContractRedline, PendingRevisionOfLibreOffice) {
    if (!testing::soffice_available()) GTEST_SKIP() << "LibreOffice is not installed";
    qm::testing::TempDir dir;
    const std::string change_info =
        "<office:change-info><dc:creator>对方律师</dc:creator><dc:date>2026-01-01T00:00:00</dc:date></office:change-info>";
    // In ODF the deleted words are stored in the change list, and the paragraph has only a mark
    // where they stood. The inserted words stay in the paragraph between a start and an end mark.
    // Here the other side replaced 三十日 with 九十日.
    const auto source = testing::make_docx(
        dir, "补充协议",
        "<text:tracked-changes><text:changed-region text:id=\"ct1\"><text:deletion>" + change_info +
            "<text:p>三十日</text:p></text:deletion></text:changed-region><text:changed-region text:id=\"ct2\">"
            "<text:insertion>" + change_info + "</text:insertion></text:changed-region></text:tracked-changes>" +
            testing::odf_paragraph("补充协议") +
            "<text:p>付款期限为<text:change text:change-id=\"ct1\"/><text:change-start text:change-id=\"ct2\"/>"
            "九十日<text:change-end text:change-id=\"ct2\"/>，逾期另计。</text:p>");
    ASSERT_TRUE(fs::exists(source));
    auto doc = read_contract_docx(source);
    ASSERT_TRUE(doc) << doc.error();
    ASSERT_EQ(doc->paragraphs.size(), 2u);
    EXPECT_EQ(doc->paragraphs[1].text(), "付款期限为九十日，逾期另计。");

    ContractReviewResult result;
    // 九十日 lies in the pending insertion, so its run is no direct child of the paragraph and the
    // risk falls back to a comment. 逾期另计 stands outside it in ordinary text and can be revised.
    result.risks = {risk("P0", "对方改长了期限", 1, "九十日", "revise", "三十日"),
                    risk("P2", "逾期", 1, "逾期另计", "revise", "逾期按日万分之五计")};
    auto out = build_contract_redline(source, result, "王律师");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->applied_inline, 1u) << "the words outside the pending insertion are revised";
    EXPECT_EQ(out->applied_comment, 1u) << "the words inside it are commented";
    auto annotations = word_review::read_docx_annotations(out->bytes);
    ASSERT_TRUE(annotations) << annotations.error();
    size_t ours = 0, theirs = 0;
    // The condition picks which of the two counters goes up.
    for (const auto& r : annotations->revisions) (r.author == "王律师" ? ours : theirs)++;
    // A deletion and an insertion for the one tracked risk; the two others are the pending
    // deletion and insertion from the source.
    EXPECT_EQ(ours, 2u);
    EXPECT_EQ(theirs, 2u) << "the pending revision stays as it was";
}

}  // namespace
}  // namespace qm::contract_review

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qm::contract_review {
namespace {

// A writer killed in the middle of exports leaves at the target either the
// file it had before or a whole new one, never a part.
TEST(ContractRedline, AKilledExportLeavesAWholeFile) {
    qm::testing::TempDir dir;
    const auto source = dir / "合同.docx";
    write_package(source, para("甲方应于三十日内付款") + para("乙方应按期交货"));
    ContractReviewResult result;
    // The second risk is only there for its title, which the child changes on each turn.
    result.risks = {risk("P1", "期限", 0, "三十日", "revise", "十五日"), risk("P2", "交货", 1)};
    const auto target = dir / "修订批注版.docx";
    commands::PathGrants grants;
    // The parent writes one whole export first, as the file to compare with. It uses up the grant,
    // so the child has to ask for its own.
    grants.grant_save(target);
    ASSERT_TRUE(export_contract_redline_docx(grants, source, result, "律师", target));
    const std::string first = *core::read_file(target);

    // The pipe tells the parent when the child has gone through several exports; no sleep is
    // needed.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        // Has no way out: the child keeps exporting until it is killed, so the kill may come at
        // whatever stage of an export it happens to be in.
        for (int i = 0;; ++i) {
            ContractReviewResult changed = result;
            changed.risks[1].title = "交货" + std::to_string(i);
            // A grant lasts for one successful write, so each turn needs a new one.
            grants.grant_save(target);
            (void)export_contract_redline_docx(grants, source, changed, "律师" + std::to_string(i), target);
            // Sent after the turns 0, 1 and 2, so export attempts have finished before the parent
            // can act.
            if (i == 2) (void)!::write(ready[1], "x", 1);
        }
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the child's byte arrives. The parent closed its own write end above, so if the
    // child died early the read would return 0 and fail the test, not hang.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::kill(child, SIGKILL);
    // Waiting for the child makes sure that it is gone before the target is read.
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    const std::string left = *core::read_file(target);
    auto package = docx_package::open_docx_package(left);
    ASSERT_TRUE(package) << package.error();
    // The child uses other author names and titles than the first export, so one that landed
    // cannot have the same bytes.
    EXPECT_NE(left, first) << "the later exports replaced it whole";
    EXPECT_NE(package->document_xml.find("w:del"), std::string::npos);
}

}  // namespace
}  // namespace qm::contract_review
