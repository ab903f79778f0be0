/*
 * Checks the judge reference functions with GoogleTest, from signature matching and case numbers
 * up to the fitted report. The inputs are small literals, mostly Chinese judgment phrases, and
 * several sit right at a limit or between two rules that could both apply. The report test builds
 * its state from a helper whose long texts force truncation, then fits the same growing state into
 * a roomy, a tight and a hopelessly small budget, so its steps depend on their order.
 */
#include "law/judge_reference/judge_reference.h"

#include <gtest/gtest.h>

#include "foundation/core/utf8.h"

namespace qm::judge_reference {
namespace {

using namespace std::chrono;

// Covers both sources of a signature, the roster and the tail text, and the difference between
// not_found (the source was read, the name is not there) and no_data (nothing usable to read).
TEST(JudgeMatching, Signature) {
    using K = JudgeSignatureMatch::Kind;
    // Blanks between role and name and inside the name are tolerated, including the ideographic
    // space.
    EXPECT_EQ(match_judge_signature(Json{{"ww", "审判长　张 三\n书记员 李四"}}, "张三").kind, K::tail_text);
    EXPECT_EQ(match_judge_signature(Json{{"ww", "审判长　张 三\n"}}, "张三").role, "审判长");
    // A longer name that begins with the judge's name must not count, so the pattern wants white
    // space or the end after it.
    EXPECT_EQ(match_judge_signature(Json{{"ww", "审判员张三丰"}}, "张三").kind, K::not_found);
    // A roster of blank names is no roster: the tail text answers.
    EXPECT_EQ(match_judge_signature(Json{{"judge", Json::array({Json{{"name", " "}}})}, {"ww", "审判员 张三"}}, "张三").kind,
              K::tail_text);
    // The second member has a spaced name and no role: the name still matches after compaction,
    // and the role stays unset.
    const auto roster = match_judge_signature(
        Json{{"judge", Json::array({Json{{"name", "李四"}, {"role", " 审判长 "}}, Json{{"name", "张 三"}}})}}, "张三");
    EXPECT_EQ(roster.kind, K::roster);
    EXPECT_EQ(roster.roster_size, 2u);
    EXPECT_FALSE(roster.role.has_value());
    // Compacted, this tail holds 1605 characters, above the limit of 1500, so it is not searched
    // at all and the answer is no_data instead of not_found.
    EXPECT_EQ(match_judge_signature(Json{{"ww", "审判员 张三" + std::string(1600, 'a')}}, "张三").kind, K::no_data);
    EXPECT_EQ(match_judge_signature(Json{{"ww", "审判员 张三"}}, " ").kind, K::no_data);
}

TEST(JudgeMatching, ReasonHintAndExcerpt) {
    // The same item cited twice, once with ASCII brackets, gives its label only once.
    EXPECT_EQ(article177_reason_hint("依照《民事诉讼法》第一百七十七条第一款第(二)项、第一百七十七条第一款第（二）项"),
              "适用法律错误（民诉法第一百七十七条第一款第（二）项）");
    // Item four belongs to article 170, so it must not be credited to article 177 before it.
    EXPECT_EQ(article177_reason_hint("第一百七十七条第一款第三项；第一百七十条第四项"),
              "基本事实不清（民诉法第一百七十七条第一款第（三）项）");
    EXPECT_EQ(article177_reason_hint("第一百七十条"), "");

    EXPECT_EQ(extract_reasoning_excerpt("没有分隔的一段话", 800).text, "没有分隔的一段话");
    EXPECT_FALSE(extract_reasoning_excerpt("没有分隔的一段话", 800).keyword_hit);
    // The 综上 sentence is picked first and the one before it follows as context, hence the reversed
    // order; the sentence after it matches no rule and is left out.
    const auto summed = extract_reasoning_excerpt("甲方主张成立。综上，依法改判。乙方无异议。", 800);
    EXPECT_EQ(summed.text, "综上，依法改判。\n甲方主张成立。");
    EXPECT_TRUE(summed.keyword_hit);
    // The first sentence has 901 characters and uses up the limit of 800 alone, so neither a line
    // break nor the second sentence is added.
    const std::string long_sentence = std::string("一审判决认定事实不清") + std::string(890, 'x') + "。";
    const auto cut = extract_reasoning_excerpt(long_sentence + "原审适用法律错误。", 800);
    EXPECT_EQ(core::count_scalars(cut.text), 800u);
    EXPECT_EQ(cut.text.find('\n'), std::string::npos);
    EXPECT_EQ(extract_reasoning_excerpt("x", 0).text, "");
}

TEST(JudgeCaseNumbers, Parsing) {
    auto modern = parse_case_no("（2019）京0105民初123号之一");
    ASSERT_TRUE(modern && std::holds_alternative<ModernCaseNo>(*modern));
    EXPECT_EQ(std::get<ModernCaseNo>(*modern), (ModernCaseNo{2019, "京0105", 123, "之一"}));
    auto legacy = parse_case_no("（2010）海民初字第123号");
    ASSERT_TRUE(legacy && std::holds_alternative<LegacyCaseNo>(*legacy));
    EXPECT_EQ(std::get<LegacyCaseNo>(*legacy), (LegacyCaseNo{2010, "海", "民", 123}));
    // With both forms present, the one that comes first in the text is returned.
    auto first = parse_case_no("（2010）海民初字第1号，后（2019）京0105民初2号");
    EXPECT_TRUE(first && std::holds_alternative<LegacyCaseNo>(*first));
    // An overflowing sequence turns into 0 and does not reject the number.
    EXPECT_EQ(std::get<ModernCaseNo>(*parse_case_no("(2019)京0105民初99999999999号")).seq, 0u);
    EXPECT_EQ(modern_court_code("（2019）京0105民初123号"), "京0105");
    EXPECT_FALSE(parse_case_no("无案号").has_value());

    // One number follows 不服 and sits inside HTML tags, the other stands between 作出 and 不服; the
    // results come in text order.
    const auto originals = find_original_case_nos(
        "上诉人不服北京市朝阳区人民法院<b>（2020）京0105民初7号</b>民事判决。另，一审法院作出（2019）京0105民初3号判决后，上诉人不服。");
    ASSERT_EQ(originals.size(), 2u);
    EXPECT_EQ(std::get<ModernCaseNo>(originals[0]).seq, 7u);
    EXPECT_EQ(std::get<ModernCaseNo>(originals[1]).seq, 3u);
    EXPECT_EQ(extract_appellate_court("可上诉于北京市第三中级人民法院。"), "北京市第三中级人民法院");
    EXPECT_TRUE(has_masked_original_case_no("不服（2020）京0105民初XX号判决"));
    EXPECT_FALSE(has_masked_original_case_no("不服（2020）京0105民初12号判决"));
}

// Several texts contain words of more than one class, so they pin the order in which the
// classifier asks.
TEST(JudgeOutcomes, ClassifyAndSlices) {
    struct Case {
        std::string text;
        AppealOutcome outcome;
    } cases[] = {
        {"撤销一审判决，驳回原告起诉", AppealOutcome::dismissed_suit},
        {"维持第一项，撤销第二项", AppealOutcome::partly_reversed},
        {"驳回上诉，维持原判", AppealOutcome::upheld},
        {"准许撤回上诉", AppealOutcome::withdrawn},
        {"撤销原判，发回重审", AppealOutcome::remanded},
        {"指令一审法院审理", AppealOutcome::ordered_retrial},
        {"撤销原判，改判被告支付", AppealOutcome::reversed},
        {"本案终结", AppealOutcome::other},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_appeal_outcome(c.text), c.outcome) << c.text;

    const CivilDate a{year{2020}, month{1}, day{10}};
    EXPECT_EQ(plan_date_slices(a, a, 50).kind, DateSlicePlan::Kind::not_needed);
    // A span of 91 days is one short of the 92 needed for slicing.
    EXPECT_EQ(plan_date_slices(a, CivilDate(sys_days(a) + days(91)), 51).kind, DateSlicePlan::Kind::too_short);
    // 100 days from 10 January 2020 end on 19 April, giving one slice up to 31 March and one from
    // 1 April.
    const auto quarters = plan_date_slices(a, CivilDate(sys_days(a) + days(100)), 51);
    ASSERT_EQ(quarters.kind, DateSlicePlan::Kind::slices);
    ASSERT_GE(quarters.slices.size(), 2u);
    EXPECT_EQ(quarters.slices[0].second, (CivilDate{year{2020}, month{3}, day{31}}));
    // 707 days are cut by calendar year: the rest of 2020, all of 2021, and 2022 up to the end
    // date.
    const auto years_plan = plan_date_slices({year{2020}, month{3}, day{15}}, {year{2022}, month{2}, day{20}}, 51);
    ASSERT_EQ(years_plan.slices.size(), 3u);
    EXPECT_EQ(years_plan.slices[0].second, (CivilDate{year{2020}, month{12}, day{31}}));
    EXPECT_EQ(years_plan.slices[2].second, (CivilDate{year{2022}, month{2}, day{20}}));
}

// The texts of 900 and 450 characters exceed the limits of 800 and 400 used below, so truncation
// can be seen.
ReversalHit hit(const std::string& no, const std::string& date, SignatureCheckState check) {
    ReversalHit h;
    h.second_case_no = no;
    h.second_date = date;
    h.signature_check = check;
    h.reasoning_excerpt = std::string(900, 'r');
    h.disputed_issues = std::string(450, 'i');
    return h;
}

TEST(JudgeReport, HitsAndFitting) {
    auto h = hit("（2021）京01民终1号", "2021-05-01", SignatureCheckState::verified_roster);
    h.signed_panel = {"张三", "李四", "王五"};
    h.signature_role = "审判长";
    EXPECT_EQ(render_reversal_hit(h, 800, 400)["signature_check"], "已核验：一审署名含本人（审判长，合议庭 3 人）");
    h.signed_panel = {"张三"};
    EXPECT_EQ(render_reversal_hit(h, 800, 400)["signature_check"], "已核验：一审署名含本人（独任）");
    h.signature_check = SignatureCheckState::unchecked;
    EXPECT_EQ(render_reversal_hit(h, 800, 400)["signature_check"], "疑似，未核验一审署名（预算用尽前未查，不进结论）");

    JudgeReportState s;
    // B has the latest date but is unverifiable, so the expected order is C, A, B: verified hits
    // first, newer before older.
    s.reversed_hits = {hit("A", "2021-05-01", SignatureCheckState::verified_roster),
                       hit("B", "2023-03-03", SignatureCheckState::unverifiable),
                       hit("C", "2022-01-10", SignatureCheckState::verified_tail)};
    Json roomy = fit_judge_report(s, 1'000'000);
    ASSERT_EQ(roomy["reversed_cases"].size(), 3u);
    EXPECT_EQ(roomy["reversed_cases"][0]["second_case_no"], "C");
    EXPECT_EQ(roomy["reversed_cases"][1]["second_case_no"], "A");
    EXPECT_EQ(roomy["reversed_cases"][2]["second_case_no"], "B");
    EXPECT_EQ(core::count_scalars(roomy["reversed_cases"][0]["reasoning_excerpt"].get<std::string>()), 800u);
    EXPECT_FALSE(roomy.contains("omitted_reversed_cases"));
    EXPECT_FALSE(roomy.contains("stop"));
    EXPECT_EQ(roomy["result_counts"].size(), 8u);
    EXPECT_EQ(roomy["result_counts"]["维持"], 0);
    EXPECT_EQ(roomy.begin().key(), "credits");  // keys in byte order

    // Twenty peers against a cap of 15 leave at least five to be counted as omitted, even before
    // the budget is applied.
    for (int i = 0; i < 20; ++i) s.same_court_peer_hits.push_back(hit("P" + std::to_string(i), "2020-01-01", SignatureCheckState::unchecked));
    Json tight = fit_judge_report(s, 5000);
    EXPECT_LE(tight["same_court_other_judges_reversed"].size(), 15u);
    EXPECT_GE(tight["omitted_same_court_peers"].get<int>(), 5);
    EXPECT_LE(core::count_scalars(tight.dump()), 5000u);

    s.stop = {StopReason::Kind::error, "检索失败"};
    // 100 characters cannot hold the hits, so all three are dropped and counted, while the error
    // is still reported.
    Json stopped = fit_judge_report(s, 100);
    EXPECT_EQ(stopped["status"], "stopped_by_error");
    EXPECT_EQ(stopped["stop"], (Json{{"message", "检索失败"}, {"reason", "error"}}));
    EXPECT_TRUE(stopped["reversed_cases"].empty());
    EXPECT_EQ(stopped["omitted_reversed_cases"], 3);
}

}  // namespace
}  // namespace qm::judge_reference
