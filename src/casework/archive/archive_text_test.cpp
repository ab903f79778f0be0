/*
 * Checks the archive text routines against tables of short samples, most of them Chinese, with the
 * exact output expected for each. Results are compared as whole strings, so a changed line break
 * or space fails a row. Most loops attach the row's name or input to the failure message, which
 * shows the row at fault. The tests share no data and can run in any order.
 */
#include "casework/archive/archive_text.h"

#include <gtest/gtest.h>

#include "foundation/core/utf8.h"

namespace qm::archive {
namespace {

TEST(ArchiveText, MarkdownReadsAsPlainLines) {
    struct Case {
        const char* name;
        const char* markdown;
        const char* plain;
    };
    // The rows cover each way text can enter or leave the output: cells and items end in a space
    // or line feed, HTML and link targets drop out, code stays, and unpaired marks are removed
    // after parsing.
    const Case cases[] = {
        {"a table row per line, cells separated by a space", "| 甲 | 乙 |\n|---|---|\n| 丙 | 丁 |\n", "甲 乙\n丙 丁"},
        {"list items without bullets", "- 第一项\n- 第二项\n\n1. 第三项\n", "第一项\n第二项\n第三项"},
        {"a line of emphasis marks alone disappears", "上文\n\n**\n\n下文", "上文\n下文"},
        {"headings lose their marks, links their targets", "## 二、处理结果\n见[判决书](http://x/y)。", "二、处理结果\n见判决书。"},
        {"raw HTML and rules disappear", "<div>隐藏</div>\n\n正文<br>一行\n\n---\n", "正文一行"},
        {"code is kept", "`代码` 与\n\n```\n块\n```\n", "代码 与\n块"},
        {"leftover emphasis marks are removed", "**未闭合 __也是", "未闭合 也是"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(markdown_to_plain_text(c.markdown), c.plain);
    }
}

TEST(ArchiveText, ResultTextStopsAtTheSignature) {
    // 审 判 长 is written with spaces to show that signature words are matched without white space.
    // The notice line before it is dropped on its own, and the tab with its blanks shrinks to one
    // space.
    EXPECT_EQ(clean_result_text("  驳回上诉，\t 维持原判。\n\n如不服本判决，可上诉。\n审 判 长  王五\n书记员 赵六\n"),
              "驳回上诉， 维持原判。");
    // A finality notice does not end the text: the line after it must survive.
    EXPECT_EQ(clean_result_text("本判决为终审判决。\n准许撤诉。"), "准许撤诉。");
    EXPECT_EQ(clean_result_text(""), "");
}

TEST(ArchiveText, SectionUnderTheFirstHeadingFound) {
    std::string long_section = "处理结果";
    // Thirty lines of 50 characters make 1,500, enough to run past the limit before the text ends.
    for (int i = 0; i < 30; ++i) long_section += "\n" + std::string(50, 'y');
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string_view> headings;
        std::optional<std::string> section;
    };
    // The last two rows keep two outcomes apart: a heading that was found but whose line is cut as
    // a signature gives an empty string, while no heading at all gives nullopt.
    const Case cases[] = {
        {"a numbered heading, up to the next section", "一、案情\n三、处理结果：驳回\n维持原判。\n经验教训\n无",
         {"处理结果"}, "三、处理结果：驳回\n维持原判。"},
        {"list order over text position", "上诉请求：撤销\n诉讼请求：支付\n事实与理由：略", {"诉讼请求", "上诉请求"},
         "诉讼请求：支付"},
        {"bracketed numbers and a Markdown heading", "## (2) 裁判结果\n准许撤诉。\n审判长 张三\n附：法条", {"裁判结果"},
         "(2) 裁判结果\n准许撤诉。"},
        {"a stop heading after numbering", "处理结果：调解\n（一）争议焦点：利息", {"处理结果"}, "处理结果：调解"},
        {"a heading found with nothing under it", "案情\n审判长：处理结果", {"审判长"}, ""},
        {"no heading", "本院认为，合同有效。", {"处理结果", "裁判结果"}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(extract_section(c.text, c.headings), c.section) << c.name;
    // About 1,400 characters: the line that reaches 1,401 is the last one taken.
    const auto cut = extract_section(long_section, {"处理结果"});
    // Stops the test here if there is no section, since the next line dereferences it.
    ASSERT_TRUE(cut);
    EXPECT_EQ(core::split_lines(*cut).size(), 1u + 28u);
}

TEST(ArchiveText, ResultPartOfADecisionOrReport) {
    const std::pair<const char*, const char*> cases[] = {
        // a result heading first: 审理结果 is one of them
        {"本院认为，事实清楚。\n审理结果：准许撤诉。\n经验教训：无", "审理结果：准许撤诉。"},
        {"二审结果：驳回\n最终处理结果：调解结案\n办案经过：略", "最终处理结果：调解结案"},
        // else from the marker furthest on, the signature left out
        {"一审法院判决如下：甲。\n本院认为……\n裁定如下：\n准许撤回上诉。\n如不服本裁定，可申请再审。\n审判长 王五",
         "裁定如下：\n准许撤回上诉。"},
        {"经审理，裁决如下：\n一、  被申请人支付100元。\n书记员 李四", "裁决如下：\n一、 被申请人支付100元。"},
        // else the last sentence naming a result and up to four after it
        {"双方协商。达成调解协议；甲付款。乙撤诉。费用减半。各自承担。另案处理。签字。",
         "达成调解协议；甲付款。乙撤诉。费用减半。各自承担。"},
        {"前案驳回上诉。本案经调解，准许撤诉\n书记员 赵六", "本案经调解，准许撤诉"},
        {"本院认为，合同有效。", ""},
    };
    // The input itself is the message, as these rows have no names.
    for (const auto& [text, result] : cases) EXPECT_EQ(extract_result_text(text), result) << text;
}

TEST(ArchiveText, LabelledValueStandsRightAfterItsLabel) {
    struct Case {
        const char* text;
        const char* label;
        const char* value;
        bool present;
    };
    // The rows turn on what stands on either side: 原 before 被告 rules out that place but not a
    // later one, 丰 after 张三 makes another name, and a bracket ends the value. A value that is only
    // a role suffix is never present.
    const Case cases[] = {
        {"被告：张三，男", "被告", "张三", true},
        {"| 被告 | 某公司 |", "被告", "某公司（被告）", true},
        {"原被告张三均到庭", "被告", "张三", false},
        {"原被告张三；被告 张三。", "被告", "张三", true},
        {"被告：张三丰", "被告", "张三", false},
        {"被告：张三(男)", "被告", "张三", true},
        {"被告：张三", "被告", "张三", true},
        {"被告：张三", "被告", " （原告）", false},
        {"原告：李四", "被告", "李四", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(labelled_value_present(c.text, c.label, c.value), c.present) << c.text << " / " << c.value;
}

TEST(ArchiveText, ClaimAmountIsSplitOnlyWhenSafe) {
    const std::string refused = "诉讼标的同时含请求、判赔和比例公式，无法安全分拆，已留空，请核对。";
    struct Case {
        const char* name;
        const char* text;
        const char* amount;
        bool note;
    };
    // The mixed rows hold a request, an award word and a formula at once. Without the award word
    // the text comes back whole, even though it has a percentage. The refused rows fail for
    // different reasons: two amounts that differ, and a request clause with no amount.
    const Case cases[] = {
        {"only the request clause counts", "诉讼请求：被告支付货款100000元。一审判令被告支付100000元及利息。利息按年利率4%计算。",
         "100000元", false},
        {"two requests with different amounts", "诉讼请求：支付10万元。诉讼标的：20万元。判令支付。按4%计算。", "", true},
        {"a request without an amount", "诉讼请求：支付货款。判令支付10万元。按4%计算。", "", true},
        {"no award word: the text whole", "诉讼请求：支付货款100000元，按4%计算利息", "诉讼请求：支付货款100000元，按4%计算利息",
         false},
        {"amounts with separators", "诉讼请求：支付1,200.50元；判令支付；比例为一半", "1,200.50元", false},
        {"blank", "  ", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ClaimAmount got = split_claim_amount(c.text);
        EXPECT_EQ(got.amount, c.amount);
        EXPECT_EQ(got.note.has_value(), c.note);
        if (got.note) EXPECT_EQ(*got.note, refused);
    }
}

TEST(ArchiveText, PartyNamesLoseOnlyARoleSuffix) {
    // 张三（男） and 张三（） keep their brackets, since neither a remark nor an empty bracket is a role.
    const std::pair<const char*, const char*> cases[] = {
        {" 张三（原告） ", "张三"},
        {"某公司（被告/反诉原告）", "某公司"},
        {"某公司(被告)", "某公司"},
        {"张三（男）", "张三（男）"},
        {"张三（）", "张三（）"},
        {"", ""},
    };
    for (const auto& [name, normal] : cases) EXPECT_EQ(normalize_party_name(name), normal) << name;
}

TEST(ArchiveText, CaseTypesAndStages) {
    EXPECT_EQ(case_type_label("civil_commercial"), "民商事诉讼");
    EXPECT_EQ(case_type_label("legal_consultant"), "法律顾问");
    EXPECT_EQ(case_type_label("nonlitigation"), "非诉法律事务");
    // An unknown code comes back unchanged, so it stays visible to the reader.
    EXPECT_EQ(case_type_label("civil"), "civil");
    EXPECT_EQ(stage_class_of_text("上诉审"), StageClass::second);
    EXPECT_EQ(stage_class_of_text("（2024）京03民再1号"), StageClass::retrial);
    EXPECT_TRUE(same_procedure_stage(" 上诉审 ", "二审"));
    // 执行 belongs to no stage class, so it matches only through equality; the next line shows that
    // two unknown stages do not match each other.
    EXPECT_TRUE(same_procedure_stage("执行", "执行"));
    EXPECT_FALSE(same_procedure_stage("执行", "仲裁"));
    EXPECT_FALSE(same_procedure_stage("", ""));
}

TEST(ArchiveText, PersonNameAfterALabel) {
    // 为 王五 fails because the name ends at the blank after a single character. The eight characters
    // of 欧阳司马上官诸葛 exceed the limit of six.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"姓名：张三，男", "张三"},
        {"：李四（经理）", "李四"},
        {"为 王五", std::nullopt},  // "为" is the caller's to skip
        {"张", std::nullopt},
        {"欧阳司马上官诸葛", std::nullopt},
        {"律师张三", std::nullopt},
        {"Zhang三", std::nullopt},
    };
    for (const auto& [text, name] : cases) EXPECT_EQ(person_name_after_label(text), name) << text;
}

TEST(ArchiveText, IsoDatesAreExact) {
    EXPECT_TRUE(is_iso_calendar_date("2024-02-29"));
    // Well formed but not in the calendar; 2024-2-30 and 2024-1-5 below already fail on their
    // length.
    EXPECT_FALSE(is_iso_calendar_date("2023-02-29"));
    EXPECT_FALSE(is_iso_calendar_date("2024-2-30"));
    EXPECT_FALSE(is_iso_calendar_date("2024-1-5"));
    EXPECT_FALSE(is_iso_calendar_date("2024-13-01"));
    EXPECT_FALSE(is_iso_calendar_date("2024-03-01 "));
}

TEST(ArchiveText, FirstMemberPairsStandForTheirGroups) {
    // The second group has an empty second text and still counts; only the group without members
    // is left out.
    const std::vector<PageGroup> groups = {{{"a.pdf", "1"}, {"b.pdf", "2"}}, {{"c.pdf", ""}}, {}};
    const std::vector<std::pair<std::string, std::string>> expected = {{"a.pdf", "1"}, {"c.pdf", ""}};
    EXPECT_EQ(first_member_pairs(groups), expected);
    EXPECT_TRUE(first_member_pairs({}).empty());
}

TEST(ArchiveText, DigestCellsAreTrimmedAndCut) {
    std::string forty_five, forty;
    // 表 takes three bytes in UTF-8, so a cut at 40 bytes instead of 40 characters would fail the
    // first row.
    for (int i = 0; i < 45; ++i) forty_five += "表";
    for (int i = 0; i < 40; ++i) forty += "表";
    const struct {
        std::vector<std::string> cells;
        std::vector<std::string> digest;
    } cases[] = {
        {{forty_five}, {forty}},
        {{"   ", "\u3000", ""}, {}},
        {{" 金额 ", "\t100\n"}, {"金额", "100"}},
        {{forty}, {forty}},
    };
    for (const auto& c : cases) EXPECT_EQ(digest_cells(c.cells), c.digest) << ::testing::PrintToString(c.cells);
}

}  // namespace
}  // namespace qm::archive
