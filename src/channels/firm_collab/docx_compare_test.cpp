// Whether a revised Word draft was made on the original file.
#include <gtest/gtest.h>

#include <random>

#include "channels/firm_collab/docx_compare.h"
#include "fs_test_support.h"
#include "documents/word_review/word_review_test_support.h"

namespace qm::firm_collab {
namespace {

namespace fs = std::filesystem;
using word_review::testing::docx;
using word_review::testing::p;
using word_review::testing::zip_parts;
using Parts = std::vector<std::pair<std::string, std::string>>;

// Declares the w: prefix for parts that are XML documents of their own, such as the comments and
// header stories built below; without it the prefix would be unbound in them.
constexpr std::string_view kW = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";
// The tail shared by each expected formatting warning. The reasons go in the parentheses before
// it, so a draft with several formatting differences still yields one warning.
const std::string kReformatted = "，像是整份重新排版，不是在原文件上改的";

// One paragraph with one tracked insertion. The id and date are fixed, so two results differ only
// in author and text, which is what a TrackedChangeKey holds besides the kind.
// xml:space="preserve" keeps the outer spaces that the normalisation test relies on. The text goes
// in unescaped, so it must not contain XML markup characters.
std::string ins(std::string_view author, std::string_view text) {
    return "<w:p><w:ins w:id=\"1\" w:author=\"" + std::string(author) +
           "\" w:date=\"2024-03-01T08:00:00Z\"><w:r><w:t xml:space=\"preserve\">" + std::string(text) +
           "</w:t></w:r></w:ins></w:p>";
}
// The counterpart of ins() for kind "del". Deleted text sits in w:delText, not w:t, so the summary
// has to read both element names to fill the key.
std::string del(std::string_view author, std::string_view text) {
    return "<w:p><w:del w:id=\"2\" w:author=\"" + std::string(author) +
           "\" w:date=\"2024-03-01T08:00:00Z\"><w:r><w:delText xml:space=\"preserve\">" + std::string(text) +
           "</w:delText></w:r></w:del></w:p>";
}
// A whole comments part with n comments, ids 0 to n-1. The bodies are identical, so tests built on
// it depend on the number of comments alone.
std::string comments(int n) {
    std::string out = "<w:comments " + std::string(kW) + ">";
    for (int i = 0; i < n; ++i) {
        out += "<w:comment w:id=\"" + std::to_string(i) + "\" w:author=\"李\"><w:p><w:r><w:t>看看</w:t></w:r></w:p></w:comment>";
    }
    return out + "</w:comments>";
}
// A section whose `rsid` lands in two places, w:rsidR and the header's r:id, both of which
// section_property_text leaves out. Two calls that differ only in `rsid` must therefore summarise
// alike, while a different `width` reaches w:pgSz and has to show up as a change of paper.
std::string sect(std::string_view rsid, std::string_view width = "11906") {
    return "<w:sectPr w:rsidR=\"" + std::string(rsid) + "\"><w:headerReference w:type=\"default\" r:id=\"rId" +
           std::string(rsid) + "\"/><w:pgSz w:w=\"" + std::string(width) +
           "\" w:h=\"16838\"/><w:pgMar w:top=\"1440\" w:bottom=\"1440\"/></w:sectPr>";
}
std::string story(std::string_view root) {
    return "<w:" + std::string(root) + " " + std::string(kW) + ">" + p("页眉") + "</w:" + std::string(root) + ">";
}
// A full package of the kind Word writes, minus what `drop` names.
Parts full_parts(const std::vector<std::string>& drop = {}) {
    // There are two headers but one footer, so a test can drop one header and still have the
    // category present, or drop both and lose it.
    Parts parts = {{"docProps/core.xml", "<cp:coreProperties/>"},     {"word/theme/theme1.xml", "<a:theme/>"},
                   {"word/numbering.xml", "<w:numbering/>"},           {"word/fontTable.xml", "<w:fonts/>"},
                   {"word/settings.xml", "<w:settings/>"},             {"word/styles.xml", "<w:styles/>"},
                   {"word/header1.xml", story("hdr")},                 {"word/header2.xml", story("hdr")},
                   {"word/footer1.xml", story("ftr")}};
    // Paths are matched whole and exactly. A name in `drop` that fits no part is ignored without
    // notice, which would leave the package complete and the test checking nothing.
    std::erase_if(parts, [&](const auto& part) { return std::find(drop.begin(), drop.end(), part.first) != drop.end(); });
    return parts;
}
// Falls back to an empty summary after recording the failure, because dereferencing an expected
// that holds an error is undefined. The test then runs on and reports its other mismatches too.
DocxComparisonSummary summary_of(const std::string& bytes) {
    auto s = summarize_docx_for_comparison(bytes);
    EXPECT_TRUE(s.has_value());
    return s ? *s : DocxComparisonSummary{};
}
std::vector<std::string> compare(const std::string& original, const std::string& revised) {
    return compare_docx_summaries(summary_of(original), summary_of(revised));
}

class DocxCompareFiles : public ::testing::Test {
protected:
    fs::path put(const std::string& name, const std::string& bytes) {
        qm::testing::write_file(dir.path() / name, bytes);
        return dir.path() / name;
    }
    // googletest builds a new fixture object for each TEST_F, so each test gets its own TempDir
    // object.
    qm::testing::TempDir dir;
};

TEST_F(DocxCompareFiles, OnlyNamesEndingInDocxAreCompared) {
    // Nothing is ever written at this path. A name that passes the filter must therefore end in
    // the read failure, and a name that is filtered out gives an empty list, which tells the two
    // apart without any real document. Both sides are missing, so the expected text also pins that
    // the original is reported first and alone.
    const fs::path missing = dir.path() / "无";
    const std::string unreadable = "没法比对版式（原文件读取失败）";
    // The bare ".docx" counts as a match because only the ending matters, while "docx" lacks the
    // dot and "答辩状.docx.pdf" ends in something else.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"所内协同/答辩状.docx", true}, {"答辩状.DOCX", true}, {"答辩状.DocX", true}, {".docx", true},
        {"docx", false},              {"答辩状.doc", false}, {"答辩状.pdf", false}, {"答辩状.docx.pdf", false},
    };
    for (const auto& [name, compared] : cases) {
        const auto warnings = compare_revised_docx(name, missing, missing);
        EXPECT_EQ(warnings, compared ? std::vector<std::string>{unreadable} : std::vector<std::string>{}) << name;
    }
}

// A package of exactly `size` bytes: a part of noise that deflate cannot
// shrink, trimmed until the archive lands on the size.
std::string package_of_size(std::size_t size) {
    // The fixed seed gives the same noise, and so the same number of correction rounds, on each
    // run.
    std::mt19937 noise(7);
    std::string filler;
    // A first guess that leaves room for the other parts and the zip records. `size` must be above
    // 2000, or this unsigned subtraction wraps round to a huge length.
    std::size_t want = size - 2000;
    for (int round = 0; round < 8; ++round) {
        while (filler.size() < want) filler.push_back(static_cast<char>(noise()));
        // Shortens the filler when the last archive came out too large; the loop above has already
        // lengthened it when it was too small.
        filler.resize(want);
        const std::string bytes = docx(p("正文"), {{"word/media/image1.bin", filler}});
        if (bytes.size() == size) return bytes;
        // Moves the filler length by the amount the archive missed. With a size of 10000, a want
        // of 8000 and an archive of 9100 bytes, the next want is 8900. The same sum shrinks it
        // when the archive was too big.
        want = want + size - bytes.size();
    }
    // Eight misses end here. The empty string returned next then stops the caller at its ASSERT on
    // the size.
    ADD_FAILURE() << "could not hit " << size;
    return {};
}

TEST_F(DocxCompareFiles, TwentyMegabytesIsTheLimitOfEachFile) {
    const std::string exact = package_of_size(kMaxComparedDocxBytes);
    ASSERT_EQ(exact.size(), kMaxComparedDocxBytes);
    const fs::path original = put("原.docx", exact);
    const fs::path same = put("回.docx", exact);
    // The limit is inclusive: exactly 20,971,520 bytes are still compared, and equal content gives
    // no warning.
    EXPECT_EQ(compare_revised_docx("a.docx", original, same), std::vector<std::string>{});

    // One byte past the limit must be reported as too large, not as a damaged archive, although
    // the extra byte follows the end of the zip data.
    const fs::path over = put("大.docx", exact + "x");
    EXPECT_EQ(compare_revised_docx("a.docx", over, same),
              std::vector<std::string>{"没法比对版式（原文件超过 20 MB 的比对上限）"});
    EXPECT_EQ(read_docx_for_comparison(over).error(), DocxComparisonFailure::too_large);
    // The summary step enforces the limit on the bytes it is given, so a caller that did not come
    // through read_docx_for_comparison meets it as well.
    EXPECT_EQ(summarize_docx_for_comparison(exact + "x").error(), DocxComparisonFailure::too_large);

    const fs::path text = put("假.docx", "不是压缩包");
    EXPECT_EQ(compare_revised_docx("a.docx", same, text),
              std::vector<std::string>{"没法比对版式（回传稿不是可读取的 Word 文档）"});
    EXPECT_EQ(compare_revised_docx("a.docx", text, same),
              std::vector<std::string>{"没法比对版式（原文件不是可读取的 Word 文档）"});
    // A directory exists but cannot be read as a file, so it counts as a read error rather than as
    // a bad document.
    EXPECT_EQ(compare_revised_docx("a.docx", same, dir.path()), std::vector<std::string>{"没法比对版式（回传稿读取失败）"});

    // A pair that could not be compared says so beside its warning.
    const struct {
        fs::path original, revised;
        bool unreadable;
    } pairs[] = {{original, same, false}, {over, same, true}, {same, text, true}, {same, dir.path(), true}};
    // The flag must be set for all three failure reasons and clear for a pair that was compared.
    // Holding the warnings-only call to the same list keeps the two entry points from drifting
    // apart.
    for (const auto& c : pairs) {
        const auto got = compare_revised_docx_checked("a.docx", c.original, c.revised);
        EXPECT_EQ(got.unreadable, c.unreadable) << c.original << " / " << c.revised;
        EXPECT_EQ(got.warnings, compare_revised_docx("a.docx", c.original, c.revised));
    }
}

TEST(DocxCompare, BrokenOrIncompletePackagesAreNotWord) {
    // Three depths of failure end in the same error: a sound zip without word/document.xml, a main
    // document whose elements are never closed, and text that merely begins with the letters PK.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"no main document", zip_parts({{"word/styles.xml", "<w:styles/>"}})},
        {"broken main document", zip_parts({{"word/document.xml", "<w:document><w:body>"}})},
        {"not a zip", "PK 坏了"},
    };
    for (const auto& [what, bytes] : cases) {
        auto s = summarize_docx_for_comparison(bytes);
        // Has to be an ASSERT, since calling error() on an expected that holds a value is
        // undefined.
        ASSERT_FALSE(s.has_value()) << what;
        EXPECT_EQ(s.error(), DocxComparisonFailure::not_word) << what;
    }
}

TEST(DocxCompare, OpenTrackedChangesAcceptedInTheDraftAreCounted) {
    // Runs of spaces collapse, so the first two insertions share one key with a count of 2. The
    // draft holds that key 0 times, which makes 2 - 0 = 2 lost; the other two keys match 1 to 1
    // and add nothing.
    const std::string original =
        docx(ins("王律师", "第一条 违约金") + ins("王律师", "第一条  违约金 ") + ins("李", "另一处") + del("王律师", "旧的 话"),
             full_parts());
    // The two identical insertions were accepted; the deletion survived with
    // other spacing; a new insertion came in.
    const std::string revised =
        docx(p("第一条 违约金") + p("第一条 违约金") + ins("李", "另一处") + del("王律师", " 旧的\n话") + ins("王律师", "新增"),
             full_parts());
    EXPECT_EQ(compare(original, revised),
              std::vector<std::string>{"原文件里有 2 处还没接受或拒绝的修订，在回传稿里不见了（被直接接受或丢弃）"});
    EXPECT_EQ(count_lost_revisions(summary_of(original), summary_of(revised)), 2u);
    // Extra tracked changes in the draft are no loss.
    EXPECT_EQ(compare(revised, docx(p("x") + ins("李", "另一处") + del("王律师", "旧的 话") + ins("王律师", "新增") +
                                        ins("王律师", "又一处"),
                                    full_parts())),
              std::vector<std::string>{});
    // The same text by another author is another change.
    EXPECT_EQ(count_lost_revisions(summary_of(docx(ins("王律师", "甲"), full_parts())),
                                   summary_of(docx(ins("李", "甲"), full_parts()))),
              1u);
}

TEST(DocxCompare, OnlyFewerCommentsAreReported) {
    // The inner lambda is called on the spot because the part list has to be extended before it is
    // handed to docx().
    const auto with = [](int n) { return docx(p("正文"), [&] { auto parts = full_parts(); parts.emplace_back("word/comments.xml", comments(n)); return parts; }()); };
    // The warning names both totals, 3 and 1, not the difference.
    EXPECT_EQ(compare(with(3), with(1)), std::vector<std::string>{"原文件有 3 条批注，回传稿只剩 1 条"});
    EXPECT_EQ(compare(with(1), with(3)), std::vector<std::string>{});
    // A package with no comments part counts as having 0 comments; it is not an error.
    EXPECT_EQ(compare(with(2), docx(p("正文"), full_parts())), std::vector<std::string>{"原文件有 2 条批注，回传稿只剩 0 条"});
}

TEST(DocxCompare, MissingPartsCountByCategory) {
    const std::string original = docx(p("正文"), full_parts());
    // header2.xml is gone as well, but header1.xml still stands for the category, so only the
    // theme is named.
    EXPECT_EQ(compare(original, docx(p("正文"), full_parts({"word/theme/theme1.xml", "word/header2.xml"}))),
              std::vector<std::string>{"格式和原文件对不上（少了主题配色）" + kReformatted});
    // Seven parts are dropped and five categories are named. The two headers count once, the lost
    // font table is not reported, and the order is that of the warning, not of the `drop` list.
    EXPECT_EQ(compare(original, docx(p("正文"), full_parts({"docProps/core.xml", "word/footer1.xml", "word/styles.xml",
                                                           "word/numbering.xml", "word/header1.xml", "word/header2.xml",
                                                           "word/fontTable.xml"}))),
              std::vector<std::string>{"格式和原文件对不上（少了样式、编号、页眉、页脚、文档属性）" + kReformatted});
}

TEST(DocxCompare, PartPathsAndTheirCategories) {
    // Matching is case-sensitive and tied to the exact folder: "word/Styles.xml" and a header in a
    // subfolder have no category. A footer without a number still counts, and a relationships file
    // does not pass for the part it belongs to.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"docProps/core.xml", "文档属性"},     {"docProps/app.xml", std::nullopt},    {"word/theme/theme1.xml", "主题配色"},
        {"word/theme/theme1.bin", std::nullopt}, {"word/numbering.xml", "编号"},     {"word/fontTable.xml", "字体设置"},
        {"word/settings.xml", "文档设置"},     {"word/styles.xml", "样式"},           {"word/Styles.xml", std::nullopt},
        {"word/header3.xml", "页眉"},          {"word/footer.xml", "页脚"},           {"word/sub/header1.xml", std::nullopt},
        {"word/header1.xml.rels", std::nullopt}, {"word/_rels/footer1.xml", std::nullopt},
    };
    for (const auto& [path, category] : cases) EXPECT_EQ(docx_part_category(path), category) << path;
}

TEST(DocxCompare, SectionPropertiesIgnoreSaveNoise) {
    // The attributes sort to w:bottom, w:gutter, w:top whatever order they came in. The ampersand
    // stays bare because values are not escaped again, so the result is a key for comparison and
    // not valid XML.
    EXPECT_EQ(section_property_text("w:pgMar", {{"w:top", "1440"}, {"w:bottom", "1&2"}, {"w:rsidR", "00A1"},
                                                {"r:id", "rId3"}, {"w:gutter", "0"}}),
              "<pgMar w:bottom=\"1&2\" w:gutter=\"0\" w:top=\"1440\">");
    // Covers both places a section can sit: within a paragraph's properties, where it ends an
    // earlier section, and at the end of the body for the last one.
    const std::string original = docx(p("正文") + "<w:p><w:pPr>" + sect("0011") + "</w:pPr></w:p>" + sect("0012"), full_parts());
    const std::string saved_again =
        docx(p("改过的正文") + "<w:p><w:pPr>" + sect("00FF") + "</w:pPr></w:p>" + sect("00EE"), full_parts());
    EXPECT_EQ(summary_of(original).section_properties.size(), 2u);
    EXPECT_EQ(summary_of(original).section_properties, summary_of(saved_again).section_properties);
    // The body text differs too, and that alone must raise no warning.
    EXPECT_EQ(compare(original, saved_again), std::vector<std::string>{});

    // Only the last section's width changes, from 11906 to 16838, so a check of the first section
    // alone would miss it.
    const std::string other_paper =
        docx(p("正文") + "<w:p><w:pPr>" + sect("0011") + "</w:pPr></w:p>" + sect("0012", "16838"), full_parts());
    // The section that remains equals one in the original. The draft still counts as changed
    // because the number of sections is compared as well as their content.
    const std::string one_section = docx(p("正文") + sect("0012"), full_parts());
    for (const auto& revised : {other_paper, one_section}) {
        EXPECT_EQ(compare(original, revised), std::vector<std::string>{"格式和原文件对不上（纸张或页边距变了）" + kReformatted});
    }
    // An empty section element is its own text form, closed.
    EXPECT_EQ(summary_of(docx(p("x") + "<w:sectPr w:rsidR=\"1\"/>")).section_properties,
              std::vector<std::string>{"<sectPr></sectPr>"});
}

TEST(DocxCompare, AWholeNewStyleSetIsReportedLast) {
    // The original has no styles part and the draft brings one, which is the condition for listing
    // extra categories at all. The theme is missing on both sides, so it is neither lost nor
    // extra.
    const std::string original = docx(p("正文") + sect("1"), full_parts({"word/styles.xml", "word/fontTable.xml",
                                                                         "word/settings.xml", "word/theme/theme1.xml"}));
    EXPECT_EQ(compare(original, docx(p("正文") + sect("1"), full_parts({"word/theme/theme1.xml"}))),
              std::vector<std::string>{"格式和原文件对不上（多出了整套样式、字体设置、文档设置）" + kReformatted});
    // With styles already in the original, new font or settings parts say nothing.
    EXPECT_EQ(compare(docx(p("正文"), full_parts({"word/fontTable.xml", "word/settings.xml"})), docx(p("正文"), full_parts())),
              std::vector<std::string>{});
    // Every kind of finding, in their order.
    const std::string retyped =
        docx(p("第一条") + sect("1", "16838"), full_parts({"word/fontTable.xml", "word/header1.xml", "word/header2.xml"}));
    // Has both headers, one insertion and one comment but no styles, font table or settings. The
    // draft it is compared with also lacks the font table, so only styles and settings count as
    // extra.
    const std::string with_marks =
        docx(ins("王", "第一条") + sect("1"), [] {
            auto parts = full_parts({"word/styles.xml", "word/fontTable.xml", "word/settings.xml"});
            parts.emplace_back("word/comments.xml", comments(1));
            return parts;
        }());
    // Tracked changes come first, comments second and formatting last. Within the formatting
    // warning the order is lost parts, paper, then extra parts, separated by "；", with "、" between
    // categories of one group.
    EXPECT_EQ(compare(with_marks, retyped),
              (std::vector<std::string>{"原文件里有 1 处还没接受或拒绝的修订，在回传稿里不见了（被直接接受或丢弃）",
                                        "原文件有 1 条批注，回传稿只剩 0 条",
                                        "格式和原文件对不上（少了页眉；纸张或页边距变了；多出了整套样式、文档设置）" +
                                            kReformatted}));
}

}  // namespace
}  // namespace qm::firm_collab
