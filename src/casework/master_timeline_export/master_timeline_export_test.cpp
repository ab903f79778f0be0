/*
 * These tests pin the exact text that the export puts into its source index, its omission list,
 * its Typst source and its Word appendix. Hand-built JSON maps or row lists go into one function
 * at a time, and the result is compared as whole rows or searched for fragments, so a change in
 * wording, spacing or row order shows up here. The PDF side stops at the generated source, which
 * is not compiled, and the Word builder is called with bytes it has to refuse.
 */
#include <gtest/gtest.h>

#include "foundation/core/encoding.h"
#include "casework/master_timeline_export/master_timeline_export.h"
#include "documents/timeline_chart/svg_parts.h"

namespace qm::master_timeline_export {
namespace {

using core::Json;

}  // namespace

// GoogleTest finds these printers by argument-dependent lookup, which does not look into an
// unnamed namespace. That is why the unnamed namespace is closed before them and reopened after.
// With them a failed comparison shows readable fields.
void PrintTo(const SourceIndexRow& r, std::ostream* os) {
    *os << "{" << r.number << " | " << r.card << " | " << r.material << " | " << r.locator << " | " << r.quote << "}";
}
void PrintTo(const OmissionRow& r, std::ostream* os) { *os << "{" << r.number << " | " << r.involved << " | " << r.text << "}"; }

namespace {

// Each element is wrapped as the single entry of "events", so its row is numbered by drawing
// position and its own id does not show.
TEST(MasterTimelineSourceRows, EachElementNamesItsMaterialAndPlace) {
    struct Case {
        const char* what;
        Json element;
        SourceIndexRow row;
    };
    // The ids 7, "e1" and " s1 " all come out as "1", the drawn number, while the element that is
    // no object keeps an empty number and the default material. In "合同 2024 年 履行期" the blanks
    // beside the digits go, but the one between 年 and 履 stays because both its neighbours are CJK.
    const std::vector<Case> cases = {
        {"a number id and a source with blanks",
         Json{{"id", 7}, {"source", {{"file", " 起诉状.pdf "}, {"at", " 第2页 "}, {"quote", " 被告应付款 "}}}},
         {"1", "", "起诉状.pdf", "第2页", "被告应付款"}},
        {"sentence numbers among other values",
         Json{{"id", "e1"}, {"head", "签约"}, {"src_sids", Json::array({3, "x", 5})}}, {"1", "签约", "材料", "句3、5", ""}},
        {"sentence numbers that are only texts", Json{{"id", "e2"}, {"src_sids", Json::array({"3"})}, {"src_sid", 4}},
         {"1", "", "材料", "", ""}},
        {"one sentence number", Json{{"id", "e3"}, {"src_sid", 9}}, {"1", "", "材料", "句9", ""}},
        {"a picture source beats its place",
         Json{{"id", "e4"}, {"medium", "image"}, {"source", {{"at", "第1页"}, {"file", "照片.jpg"}}}},
         {"1", "", "照片.jpg", "读图", ""}},
        {"the source's own medium comes first",
         Json{{"id", "e5"}, {"medium", "image"}, {"source", {{"medium", "text"}, {"at", "第3段"}}}},
         {"1", "", "材料", "第3段", ""}},
        {"a source that is no object",
         Json{{"id", "e6"}, {"source", "起诉状"}, {"src_file", "答辩状.pdf"}, {"src_sids", Json::array({2})}},
         {"1", "", "答辩状.pdf", "句2", ""}},
        {"the first card text that is not blank",
         Json{{"id", " s1 "}, {"head", "  "}, {"label_text", "合同 2024 年 履行期"}, {"title_text", "标题"}},
         {"1", "合同2024年 履行期", "材料", "", ""}},
        {"an id that is neither text nor number", Json{{"id", Json::array()}, {"title_text", "T"}}, {"1", "T", "材料", "", ""}},
        {"an element that is no object", Json("散句"), {"", "", "材料", "", ""}},
    };
    for (const Case& c : cases) {
        const auto rows = master_timeline_source_rows(Json{{"events", Json::array({c.element})}});
        // The assertion ends the test on a wrong count, so rows[0] below is not read from an empty
        // vector.
        ASSERT_EQ(rows.size(), 1u) << c.what;
        EXPECT_EQ(rows[0], c.row) << c.what;
    }
}

TEST(MasterTimelineSourceRows, EventsThenSpansThenPoints) {
    // The lists are written here in another order than the expected one: events come first, then
    // spans, then points. The event "e" shows as "1", while spans and points show their own ids.
    const Json map{{"points", Json::array({Json{{"id", "p"}}})},
                   {"spans", Json::array({Json{{"id", "s1"}}, Json{{"id", "s2"}}})},
                   {"events", Json::array({Json{{"id", "e"}}})},
                   {"review", Json::object()}};
    std::vector<std::string> ids;
    for (const auto& r : master_timeline_source_rows(map)) ids.push_back(r.number);
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "s1", "s2", "p"}));
    // A map that is an array, or an "events" value that is an object, yields no rows instead of an
    // error.
    EXPECT_TRUE(master_timeline_source_rows(Json::array({Json{{"id", "e"}}})).empty());
    EXPECT_TRUE(master_timeline_source_rows(Json{{"events", Json::object()}}).empty());
}

TEST(MasterTimelineText, TrimmedFieldsAndCjkBlanks) {
    // "b" holds blanks around an ideographic space, U+3000, which has to count as blank too. "c"
    // is a number and must not be turned into text; "d" below is simply absent.
    const Json v{{"a", "  甲  "}, {"b", " \u3000 "}, {"c", 3}};
    EXPECT_EQ(trimmed_text_field(v, "a"), "甲");
    EXPECT_EQ(trimmed_text_field(v, "b"), std::nullopt);
    EXPECT_EQ(trimmed_text_field(v, "c"), std::nullopt);
    EXPECT_EQ(trimmed_text_field(v, "d"), std::nullopt);
    EXPECT_EQ(trimmed_text_field(Json("a"), "a"), std::nullopt);

    // A blank goes only where a CJK character meets an ASCII letter or digit. "A B" and "甲 乙" keep
    // theirs because both sides are of one kind, "合同 (Contract)" because a bracket is neither
    // kind, and "第1 2 3条" because its blanks stand between digits. A run of tabs is removed as one
    // blank.
    const std::vector<std::pair<std::string, std::string>> squeezed = {
        {"第 3 条", "第3条"},           {"2024 年 5 月", "2024年5月"}, {"A B", "A B"},
        {"甲 乙", "甲 乙"},             {"合同 (Contract)", "合同 (Contract)"},
        {"甲\t\tB", "甲B"},             {"金额 50万元", "金额50万元"}, {"第1 2 3条", "第1 2 3条"},
    };
    for (const auto& [in, out] : squeezed) EXPECT_EQ(cjk_space_squeeze(in), out) << in;
}

TEST(MasterTimelineReview, StoredRecordsGiveUndatedAndUnplottedRows) {
    // Four stored records give three rows. "e1" has nothing omitted and no dropped body text, so
    // it is left out; "e2" has two hits of one category, which is named once; "句4" is of kind
    // "undated" and gets its source appended; "e3" has dropped body text but no hit, so its
    // category is a dash. The map has no events, so the ids stay as they are.
    const Json map{{"review",
                    {{"omissions",
                      Json::array({
                          Json{{"id", "e1"}, {"shown", "签约"}, {"source", "签约"}, {"omitted", Json::array()},
                               {"hits", Json::array()}, {"aligned", true}},
                          Json{{"id", "e2"}, {"shown", "付款"}, {"source", "被告应于2024年3月1日前支付货款50万元"},
                               {"omitted", Json::array({"50万元"})},
                               {"hits", Json::array({Json{{"category", "金额"}, {"word", "50万元"}},
                                                     Json{{"category", "金额"}, {"word", "50"}}})},
                               {"aligned", true}},
                          Json{{"id", "句4"}, {"kind", "undated"}, {"sourceFile", "起诉状.pdf"}, {"sourceLocator", "句4"},
                               {"shown", ""}, {"source", "某日 签约"}, {"omitted", Json::array({"某日 签约"})},
                               {"bodyDropped", "补充"}, {"hits", Json::array()}, {"aligned", false}},
                          Json{{"id", "e3"}, {"shown", "催告"}, {"source", "催告"}, {"omitted", Json::array()},
                               {"bodyDropped", "正文"}, {"hits", Json::array()}, {"aligned", true}},
                      })}}}};
    const auto rows = master_timeline_omission_rows(map);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (OmissionRow{"e2", "金额", "50万元"}));
    EXPECT_EQ(rows[1], (OmissionRow{"句4", "未能确定时间的事项", "某日 签约／【正文】补充／【来源】起诉状.pdf · 句4"}));
    EXPECT_EQ(rows[2], (OmissionRow{"e3", "—", "【正文】正文"}));
    // The split keeps the input order within each half: the middle row moves to the undated half,
    // and the first and third stay in sequence.
    const auto [undated, unplotted] = partition_undated_rows(rows);
    EXPECT_EQ(undated, (std::vector<OmissionRow>{rows[1]}));
    EXPECT_EQ(unplotted, (std::vector<OmissionRow>{rows[0], rows[2]}));

    // A stored error, or records that cannot be read, list nothing.
    EXPECT_TRUE(master_timeline_omission_rows(Json{{"review", {{"omission_error", "坏了"}}}}).empty());
    EXPECT_TRUE(master_timeline_omission_rows(Json{{"review", {{"omissions", "x"}}}}).empty());
}

// The map has no "review" entry, so the rows come from comparing the event's quote with its label.
// The label lacks the sum "50万元" that the quote holds, which gives one row under 金额. Its number is
// the drawn "1", not the id "e1".
TEST(MasterTimelineReview, WithoutStoredRecordsTheLabelsAreChecked) {
    const Json map{{"events", Json::array({Json{{"id", "e1"},
                                                 {"head", "被告支付货款"},
                                                 {"source", {{"quote", "被告应于2024年3月1日前支付货款50万元"}}}}})}};
    const auto rows = master_timeline_omission_rows(map);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].number, "1");
    EXPECT_EQ(rows[0].involved, "金额");
    EXPECT_NE(rows[0].text.find("50万元"), std::string::npos) << rows[0].text;
}

TEST(MasterTimelinePdf, CanvasSizeIsReadFromTheSvgTag) {
    struct Case {
        std::string svg;
        double width, height;
    };
    // Width must stand before height: the tag with the two reversed reads as 0 by 0. A percentage
    // gives 0 by 0 as well, while "1.2.3" spoils the width alone and leaves the height at 200. In
    // the longer sample the size comes from the svg tag, past an XML declaration and a foreign
    // attribute, not from the rect inside it.
    const std::vector<Case> cases = {
        {R"(<svg xmlns="http://www.w3.org/2000/svg" width="1155" height="785.5">)", 1155, 785.5},
        {R"(<svg height="200" width="300">)", 0, 0},
        {R"(<svg width="100%" height="200">)", 0, 0},
        {R"(<svg width="1.2.3" height="200">)", 0, 200},
        {R"(<?xml version="1.0"?><svg viewBox="0 0 1 1" width="10" data-x="1" height="20"><rect width="5" height="5"/></svg>)", 10, 20},
        {"no picture", 0, 0},
    };
    for (const Case& c : cases) {
        const auto [width, height] = timeline_chart::svg_size(c.svg);
        EXPECT_EQ(width, c.width) << c.svg;
        EXPECT_EQ(height, c.height) << c.svg;
    }
}

TEST(MasterTimelinePdf, TheSourceEscapesCellsAndEndsAfterThePictureWithoutRows) {
    // The first row belongs to the undated section and the second to the unplotted one, so both
    // sections can be checked from one list.
    const std::vector<OmissionRow> omissions = {{"句4", "未能确定时间的事项", "某日#签约"}, {"e2", "金额", "50万元"}};
    // With no index rows the omissions are dropped too, although two are passed in: no page break,
    // no index, no undated section.
    const std::string bare = master_timeline_pdf_source("时间轴", true, {"Noto Serif CJK SC"}, {}, omissions);
    EXPECT_NE(bare.find("flipped: true"), std::string::npos);
    EXPECT_NE(bare.find("#image(\"master-timeline.svg\", width: 100%, fit: \"contain\")"), std::string::npos);
    EXPECT_EQ(bare.find("#pagebreak()"), std::string::npos);
    EXPECT_EQ(bare.find("溯源索引"), std::string::npos);
    EXPECT_EQ(bare.find("未能确定时间的事项"), std::string::npos);

    // Each awkward character sits where it would change the markup if left bare: a quote in the
    // title string, and "#", "[", "]" and "_" in table cells.
    const std::string full = master_timeline_pdf_source("a\"b", false, {"A", "B"},
                                                        {{"e#1", "[甲]_乙", "材料", "句3", "原文"}}, omissions);
    EXPECT_NE(full.find("title: \"a\\\"b\""), std::string::npos);
    EXPECT_NE(full.find("flipped: false"), std::string::npos);
    EXPECT_NE(full.find("font: (\"A\", \"B\")"), std::string::npos);
    EXPECT_NE(full.find("[e\\#1]"), std::string::npos);
    EXPECT_NE(full.find("[\\[甲\\]\\_乙]"), std::string::npos);
    EXPECT_NE(full.find("- 句4：某日\\#签约"), std::string::npos);
    // Comparing positions fixes the section order: index, then undated, then unplotted.
    EXPECT_LT(full.find("== 溯源索引"), full.find("== 未能确定时间的事项"));
    EXPECT_LT(full.find("== 未能确定时间的事项"), full.find("== 未上图的原文"));

    EXPECT_EQ(master_timeline_review_sections({}), "");
    // A section without rows leaves out its heading as well.
    const std::string only_unplotted = master_timeline_review_sections({omissions[1]});
    EXPECT_EQ(only_unplotted.find("未能确定时间的事项"), std::string::npos);
    EXPECT_NE(only_unplotted.find("columns: (auto, auto, 1fr)"), std::string::npos);
}

TEST(MasterTimelineDocx, PictureHeaderIsChecked) {
    // This decodes to a complete one-by-one PNG, which the broken variants below are derived from.
    const std::string png = *core::base64_decode(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");
    auto ok = png_dimensions(png);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->width, 1u);
    EXPECT_EQ(ok->height, 1u);
    std::string zero_width = png;
    // The width takes bytes 16 to 19, high byte first. For a width of 1 only byte 19 is set, so
    // clearing it makes the width zero.
    zero_width[19] = 0;
    std::string not_ihdr = png;
    // Bytes 12 to 15 hold the chunk type, and its case matters: "iHDR" is refused.
    not_ihdr[12] = 'i';
    // The bad inputs are a header one byte short of the required 24, a JPEG start in place of the
    // PNG signature, a zero width, a wrong chunk type and empty input. They share one error code.
    for (const std::string& bad : {png.substr(0, 23), std::string("\xFF\xD8\xFF\xE0") + png.substr(4), zero_width,
                                   not_ihdr, std::string()}) {
        EXPECT_EQ(png_dimensions(bad).error(), "visual_export_invalid_png");
    }
    EXPECT_EQ(build_master_timeline_docx("图", Json::object(), "GIF89a").error(), "visual_export_invalid_png");
}

TEST(MasterTimelineDocx, AppendixMarkdown) {
    // The carriage return is dropped and the line feed becomes a blank, so a Windows line end
    // leaves one blank, not two.
    EXPECT_EQ(escape_table_cell("A|B\r\n第二行"), "A｜B 第二行");
    const std::string plain = source_appendix_markdown({}, {});
    // Without rows the introduction, the table head and the closing remark are still written, and
    // no omission section follows.
    EXPECT_EQ(plain,
              "本表说明图上各元素分别出自材料何处，仅列对应关系，不含任何评价。\n\n"
              "| 图上编号 | 卡片文字 | 出自材料 | 定位 | 原文摘录 |\n| --- | --- | --- | --- | --- |\n\n"
              "「定位」为材料规范化后的句号，可据此回到原文逐字核对。\n");
    const std::string full = source_appendix_markdown(
        {{"e1", "A|B", "起诉状.pdf", "句3", "甲\n乙"}},
        {{"e2", "金额", "50万元"}, {"句4", "未能确定时间的事项", "某日签约"}, {"e3", "—", "正文"}});
    EXPECT_NE(full.find("| e1 | A｜B | 起诉状.pdf | 句3 | 甲 乙 |\n"), std::string::npos);
    EXPECT_NE(full.find("\n## 未能确定时间的事项\n\n下列选中事件未被图上事项引用，请结合来源核对时间和内容。\n\n"
                        "| 定位 | 原文及来源 |\n| --- | --- |\n| 句4 | 某日签约 |\n"),
              std::string::npos);
    // The unplotted table must close the text even though an undated row stands between its two
    // rows in the input.
    EXPECT_TRUE(full.ends_with("| 图上编号 | 涉及 | 未上图的原文 |\n| --- | --- | --- |\n| e2 | 金额 | 50万元 |\n"
                               "| e3 | — | 正文 |\n"))
        << full;
}

}  // namespace
}  // namespace qm::master_timeline_export
