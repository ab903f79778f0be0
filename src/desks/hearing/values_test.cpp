/*
 * Pins the hearing helpers to worked examples: error texts, text and timestamp rules, case list
 * order, and how a model's prep pack is cleaned and checked. The expected Chinese strings are
 * compared in full, so a wording change in the helpers has to be made here too. The pack tests
 * build their input with one shared helper and vary its size, its risk heading and the wrapping
 * around it.
 */
#include <gtest/gtest.h>

#include "desks/hearing/case_list.h"
#include "desks/hearing/errors.h"
#include "desks/hearing/prep_pack_checks.h"
#include "desks/hearing/values.h"

namespace qm::hearing {
namespace {

TEST(HearingErrors, CommandTextsCarryTheirNumbers) {
    EXPECT_EQ(hearing_error(HearingErrorKind::prep_pack_stale_edit, 12).text(),
              "hearing_prep_pack_stale_edit：备庭包已更新到第 12 版，请基于最新版修改。");
    EXPECT_EQ(hearing_error(HearingErrorKind::prep_switch_has_turns, 3).text(),
              "hearing_prep_switch_has_turns：开庭已开始，现场提示已按第 3 版准备，换版会打断现场提示的缓存；下一张开庭卡片会用最新版。");
    EXPECT_EQ(hearing_error(HearingErrorKind::prep_pack_stale_edit, 12).short_text(), "备庭包已更新到新版本");
    // Every kind has a code, a short text and a detail.
    for (int k = 0; k <= static_cast<int>(HearingErrorKind::prep_switch_has_turns); ++k) {
        // The loop walks the enum by value and stops at prep_switch_has_turns, so a kind declared
        // after that one needs a new upper bound here.
        const HearingError e{static_cast<HearingErrorKind>(k), 1};
        EXPECT_TRUE(e.code().starts_with("hearing_")) << k;
        EXPECT_FALSE(e.short_text().empty()) << k;
        EXPECT_EQ(e.text(), std::string(e.code()) + "：" + e.detail());
    }
}

TEST(HearingValues, TextRules) {
    // Trimming removes only the ends; the ideographic space U+3000 between the words stays.
    EXPECT_EQ(clean_single_line_text("  第一次\u3000开庭 ").value(), "第一次\u3000开庭");
    EXPECT_FALSE(clean_single_line_text("第一\t次"));
    EXPECT_FALSE(clean_single_line_text("第一\n次"));
    EXPECT_FALSE(clean_single_line_text("调解\u0085意向"));
    EXPECT_FALSE(clean_single_line_text(" \u3000 "));
    std::string thousand;
    // 要 takes three bytes in UTF-8, so this text is 1,000 characters but 3,000 bytes, which shows
    // that the limit counts characters.
    for (int i = 0; i < 1000; ++i) thousand += "要";
    EXPECT_EQ(normalize_prep_instructions("  " + thousand + "  ").value(), thousand);
    EXPECT_EQ(normalize_prep_instructions(thousand + "求").error(),
              hearing_error(HearingErrorKind::prep_instructions_too_long));
    // value() succeeds and yields an empty optional: blank instructions are absent, not an error.
    EXPECT_FALSE(normalize_prep_instructions(std::string("  ")).value());
    EXPECT_EQ(instructions_preview(thousand.substr(0, 31 * 3)).value(), thousand.substr(0, 30 * 3));
    EXPECT_EQ(parse_referenced_session_ids(std::string("[1,2]")), std::vector<std::string>{});
    EXPECT_EQ(parse_referenced_session_ids(std::string(R"(["a","b"])")), (std::vector<std::string>{"a", "b"}));
    // 10:00+08:00 is 02:00Z, before 02:30Z, although a byte-wise comparison would call it later.
    EXPECT_FALSE(is_later("2026-03-01T10:00:00+08:00", "2026-03-01T02:30:00Z"));
    EXPECT_TRUE(is_later("2026-03-01T10:31:00+08:00", "2026-03-01T02:30:00Z"));
    EXPECT_TRUE(is_later("b", "a"));  // not dates: compared as texts
    EXPECT_EQ(slow_job_error_message(std::string("Protocol_failed")), "生成失败，请重试。");
    const core::Json member = {{"n", 3}, {"s", "  词 "}};
    EXPECT_FALSE(optional_json_trimmed_str(&member, "n"));
    EXPECT_EQ(optional_json_trimmed_str(&member, "s").value(), "词");
}

TEST(HearingCaseList, UpcomingHearingsFirst) {
    std::vector<HearingCaseListItem> items(4);
    // This item gets no sort_key and must end last despite the newest updated_at; the equal keys
    // of 100 are settled by the newer updated_at.
    items[0].case_id = "past";
    items[0].updated_at = "2026-09-01";
    items[1].case_id = "later";
    items[1].sort_key = 200;
    items[1].updated_at = "2026-01-01";
    items[2].case_id = "soon-old";
    items[2].sort_key = 100;
    items[2].updated_at = "2026-01-01";
    items[3].case_id = "soon-new";
    items[3].sort_key = 100;
    items[3].updated_at = "2026-02-01";
    sort_hearing_case_list(items);
    std::vector<std::string> order;
    for (const auto& i : items) order.push_back(i.case_id);
    EXPECT_EQ(order, (std::vector<std::string>{"soon-new", "soon-old", "later", "past"}));
}

// filler_chars sets a minimum total size of three bytes per character, headings included. With 10
// the headings already exceed 30 bytes, so nothing is added.
std::string pack_of(std::size_t filler_chars, bool with_risks = true) {
    std::string pack = "## 证据目录（约 1500-2000 字）\n借条\n## 我方诉请与事实理由要点\n## 对方答辩要点\n## 预判争议焦点\n"
                       "## 时间线与金额\n";
    if (with_risks) pack += "## 我方风险点\n";
    while (pack.size() < filler_chars * 3) pack += "字";
    return pack;
}

TEST(PrepPackChecks, HeadingsLengthsAndDisposition) {
    const auto fenced = normalize_prep_pack_markdown("好的，以下是备庭包：\n```markdown\n" + pack_of(10) + "\n```", 0, false);
    ASSERT_TRUE(fenced);
    EXPECT_TRUE(fenced->content_md.starts_with("## 证据目录\n借条"));
    EXPECT_FALSE(fenced->edit_disposition_md);
    EXPECT_EQ(normalize_prep_pack_markdown(pack_of(10, false), 0, false).error(), "prep_pack_missing_heading");
    // The same pack passes with false; true makes a further heading compulsory.
    EXPECT_EQ(normalize_prep_pack_markdown(pack_of(10), 0, true).error(), "prep_pack_missing_heading");
    EXPECT_EQ(normalize_and_check_prep_pack(pack_of(100), 0, false).error(), "prep_pack_content_length");
    EXPECT_TRUE(normalize_and_check_prep_pack(pack_of(3000), 0, false));
    const auto handled =
        normalize_prep_pack_markdown(pack_of(10) + "\n## 律师修订处理\n1. 已采纳\n- **第3条** 已改写\n第 １２ 条", 3, false);
    ASSERT_TRUE(handled);
    // Three edits were expected and 1 and 3 are answered, so only 2 is appended; the line for 12
    // is out of range but kept.
    EXPECT_EQ(*handled->edit_disposition_md, "1. 已采纳\n- **第3条** 已改写\n第 １２ 条\n2. 模型未说明，请人工核对");
    EXPECT_EQ(*normalize_prep_pack_markdown(pack_of(10), 2, false)->edit_disposition_md,
              "1. 模型未说明，请人工核对\n2. 模型未说明，请人工核对");
    EXPECT_TRUE(prep_pack_compaction_request("甲乙").starts_with("上一稿 2 字超过 20000 字上限"));
    // Item numbers start at 1.
    EXPECT_FALSE(parse_leading_number("0条"));
}

}  // namespace
}  // namespace qm::hearing
