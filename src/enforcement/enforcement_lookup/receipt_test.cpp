/*
 * Checks the receipt, the report and the archive names on fixed in-memory subjects and pages, with
 * no browser or disk involved. The receipt tests look at single fields through the object and use
 * the serialised text for key order and leaked credentials. The report is compared as one complete
 * string, so a change in a label or a blank line breaks it.
 */
#include "enforcement/enforcement_lookup/receipt.h"

#include <gtest/gtest.h>

#include "foundation/core/json_text.h"

namespace qm::enforcement_lookup {
namespace {

constexpr std::string_view kId = "11010519491231002X";
constexpr std::string_view kCode = "91440300708461136T";

// Keys come back in iteration order, so comparing with a vector checks the order as well as the
// set.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : object.items()) keys.push_back(k);
    return keys;
}

// p1 has a credential to mask; p2 is an enterprise without one, so its orgCodeMasked is null
// despite its kind.
TEST(LookupReceipt, NotStartedFormListsEverySubjectWithoutPages) {
    const std::vector<LookupSubject> subjects = {
        {"p1", "张三", std::string(kId), false, LookupSubjectStatus::usable},
        {"p2", "某某公司", std::nullopt, true, LookupSubjectStatus::id_ambiguous},
    };
    const std::string text = receipt_text(not_started_receipt(subjects, "browser_missing", "没有浏览器"));
    auto parsed = core::parse_json(text);
    ASSERT_TRUE(parsed.has_value());
    // note and reason_code are in the list because the not-started form passes both. With optional
    // values absent these two keys would be missing, not null.
    EXPECT_EQ(keys_of(*parsed), (std::vector<std::string>{"artifactDir", "documentIds", "manual_fallback", "model_contract",
                                                          "note", "people", "reason_code", "reportFiles",
                                                          "rescan_pending", "source", "status", "tool"}));
    EXPECT_EQ((*parsed)["status"], "not_started");
    EXPECT_EQ((*parsed)["reason_code"], "browser_missing");
    EXPECT_TRUE((*parsed)["artifactDir"].is_null());
    EXPECT_EQ((*parsed)["rescan_pending"], false);
    const Json& p1 = (*parsed)["people"][0];
    EXPECT_EQ(keys_of(p1), (std::vector<std::string>{"artifacts", "idCardMasked", "name", "orgCodeMasked", "pages", "ref",
                                                     "status", "subjectKind"}));
    EXPECT_EQ(p1["status"], "queried");  // usable, though nothing ran
    EXPECT_EQ(p1["idCardMasked"], "110105********002X");
    EXPECT_TRUE(p1["orgCodeMasked"].is_null());
    EXPECT_EQ((*parsed)["people"][1]["status"], "id_ambiguous");
    EXPECT_TRUE((*parsed)["people"][1]["orgCodeMasked"].is_null());
    // The plain search does not depend on the guard, so a guard that always answered false could
    // not hide a leak.
    EXPECT_EQ(text.find(kId), std::string::npos);
    EXPECT_FALSE(receipt_holds_credential(subjects, text));
}

TEST(LookupReceipt, PagesCarryNoCourtAndTheGuardCatchesAFullCredential) {
    LookupPersonResult r{"p1", "某某科技有限公司", std::string(kCode), true, LookupSubjectStatus::usable, {}, {}};
    r.pages.push_back({"shixin", "ok", {{std::string("（2024）粤执1号"), std::string("2024-01-02"), std::string("某法院")}}, 1, false});
    r.pages.push_back({"xgl", "verification-timeout", {}, 0, false});
    r.files.push_back({"shixin", "某某科技有限公司_失信.pdf"});
    Json receipt = build_lookup_receipt({r}, std::string("2025-03-04_某某科技有限公司_136T"), {"报告.md"}, {"doc-1"}, true,
                                        std::nullopt, std::nullopt);
    const std::string text = receipt_text(receipt);
    // No reason code was passed, so the receipt is "completed" although the xgl page timed out;
    // that failure shows only in the page's own status and reason.
    EXPECT_EQ(receipt["status"], "completed");
    EXPECT_FALSE(receipt.contains("note"));
    EXPECT_EQ(receipt["artifactDir"], "执行信息核查/2025-03-04_某某科技有限公司_136T");
    const Json& page = receipt["people"][0]["pages"][0];
    // The page object keeps the order in which its keys were set, hence the sort before comparing.
    EXPECT_EQ(keys_of(core::with_sorted_keys(page)), (std::vector<std::string>{"label", "page", "reason", "rows", "status", "total",
                                                                    "truncated"}));
    EXPECT_EQ(core::to_json_text(page["rows"]), R"([{"caseNo":"（2024）粤执1号","filedAt":"2024-01-02"}])");
    EXPECT_EQ(receipt["people"][0]["pages"][1]["reason"], "等待人工完成验证超时");
    EXPECT_EQ(receipt["people"][0]["orgCodeMasked"], "914403********136T");
    EXPECT_EQ(text.find("某法院"), std::string::npos);

    const std::vector<LookupSubject> subjects = {{"p1", "x", std::string(kCode), true, LookupSubjectStatus::usable}};
    EXPECT_FALSE(receipt_holds_credential(subjects, text));
    // A note is written as it stands, without masking, so a full code can enter through it. The
    // receipt is serialised again because the earlier text does not contain this note.
    receipt["note"] = std::string("行内含 ") + std::string(kCode);
    EXPECT_TRUE(receipt_holds_credential(subjects, receipt_text(receipt)));
}

TEST(LookupReceipt, UnsavedReportsReplaceStatusAndNote) {
    Json receipt = build_lookup_receipt({}, std::nullopt, {}, {}, false, std::nullopt, std::string("原来的说明"));
    // A copy is needed because mark_unsaved_reports edits its argument in place, and an empty list
    // must leave it equal.
    const Json before = receipt;
    mark_unsaved_reports(receipt, {});
    EXPECT_EQ(receipt, before);
    mark_unsaved_reports(receipt, {{"张三", "磁盘已满"}});
    EXPECT_EQ(receipt["status"], "report_not_saved");
    EXPECT_EQ(receipt["reason_code"], "report_persist_failed");
    EXPECT_EQ(core::to_json_text(receipt["unsavedReports"]), R"([{"name":"张三","error":"磁盘已满"}])");
    EXPECT_TRUE(receipt["note"].get<std::string>().starts_with("查询已执行"));
}

// Each page takes a different branch: a truncated table with 2 of 25 rows, an ok page without
// rows, and a page with no result. The first row has a pipe in the court, the second lacks date
// and court, which gives one escaped pipe and two empty cells.
TEST(LookupReport, MarkdownOfOnePerson) {
    std::vector<LookupPageResult> pages = {
        {"shixin", "ok",
         {{std::string("（2024）粤0304执1号"), std::string("2024-01-02"), std::string("A|B法院")},
          {std::string("（2024）粤0304执2号"), std::nullopt, std::nullopt}},
         25, true},
        {"xgl", "ok", {}, 0, false},
        {"zhcx", "verification-timeout", {}, 0, false},
    };
    const std::string md = render_lookup_report("张三", false, std::string(kId), "2025-03-04 10:30", pages,
                                                {{"shixin", "张三_失信.pdf"}, {"shixin", "张三_失信_（2024）粤0304执1号.pdf"}});
    const std::string expected = std::string(
        "# 张三 执行信息核查报告\n\n"
        "- 主体类型：自然人\n"
        "- 名称：张三\n"
        "- 身份证号：11010519491231002X\n"
        "- 查询时间：2025-03-04 10:30\n"
        "- 数据来源：") + std::string(kEnforcementSiteHome) + "\n\n"
        "## 失信\n\n"
        "共 25 条。\n\n"
        "⚠️ 本次只取到前 2 条明细，**不是全部**；余下的请到官方公开网自行翻页核对。\n\n"
        "| 案号 | 立案日期 | 执行法院 |\n"
        "|---|---|---|\n"
        "| （2024）粤0304执1号 | 2024-01-02 | A\\|B法院 |\n"
        "| （2024）粤0304执2号 |  |  |\n\n"
        "## 限高\n\n"
        "共 0 条。\n\n"
        "本次查询未返回明细行。\n\n"
        "## 执行案件\n\n"
        "未取到结果（等待人工完成验证超时），可重试；**不得据此认定无记录**。\n\n"
        "## 归档文件\n\n"
        "- 失信：张三_失信.pdf\n"
        "- 失信：张三_失信_（2024）粤0304执1号.pdf\n\n"
        "---\n\n" + std::string(kManualFallback) + "\n";
    EXPECT_EQ(md, expected);
    // Without pages or files the subject lines are still written, here with the enterprise label
    // and the full code.
    EXPECT_NE(render_lookup_report("某公司", true, std::string(kCode), "t", {}, {}).find("- 统一社会信用代码：" + std::string(kCode)),
              std::string::npos);
}

TEST(LookupArchiveNames, FolderAndFileStems) {
    // The outer spaces are trimmed before the last four characters are taken; otherwise the result
    // would end in a space.
    EXPECT_EQ(lookup_person_folder_name("2025-03-04", "张三", std::string(" 110105194912311234 ")), "2025-03-04_张三_1234");
    EXPECT_EQ(lookup_person_folder_name("2025-03-04", "张三", std::string("123")), "2025-03-04_张三_0000");
    EXPECT_EQ(lookup_person_folder_name("2025-03-04", "张三", std::nullopt), "2025-03-04_张三_0000");
    EXPECT_EQ(lookup_file_stem("张三", "zhcx", std::string("  （2024）粤执1号 ")), "张三_执行案件_（2024）粤执1号");
    EXPECT_EQ(lookup_file_stem("张三", "shixin", std::string("  ")), "张三_失信");
    EXPECT_EQ(lookup_file_stem("张三", "shixin", std::nullopt), "张三_失信");
}

}  // namespace
}  // namespace qm::enforcement_lookup
