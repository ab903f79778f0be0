/*
 * Exercises three parts of the research tools through small hand-built ledgers: the citation check
 * on a written draft, the message and counts that ask for a draft, and the reading of answered
 * questions into stance, region and time point. Statute rows come from one builder whose defaults
 * describe a full-text, effective, unmarked article, so a case names only what differs. The draft
 * check is table-driven and compares whole lists of findings, which makes wording, order and
 * number all part of the contract. The tests share no state, since each builds its own ledger or
 * framing.
 */
#include "tools/legal_research/research_draft.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/core/json.h"
#include "tools/legal_research/ledger_framing.h"
#include "tools/legal_research/ledger_intake.h"

namespace qm::legal_research {
namespace {

// Takes the law key from the same identity builder the tools use, so that a full name in a row can
// meet a short name in a draft. The article text is only there to complete the call. The result is
// dereferenced unchecked, so the law name must be one the builder accepts.
std::string key_of(const std::string& law) { return build_article_identity(law, "第1条", false, std::nullopt)->law_key; }

// The defaults give a row that may be relied on without a mark: the case "unconfirmed, ready"
// passes one and expects no finding. Changing a default therefore shifts the meaning of many cases
// at once.
StatuteRow article(uint32_t n, MarkState mark = MarkState::Unmarked, ValidityStatus status = ValidityStatus::Effective,
                   bool stale = false, const std::string& law = "中华人民共和国民法典") {
    StatuteRow r;
    r.identity.law_name = law;
    r.identity.law_key = key_of(law);
    r.identity.article = std::to_string(n);
    r.identity.article_label = "第" + r.identity.article + "条";
    r.key = "lawdb:" + law + r.identity.article;
    r.retrieval = RetrievalLevel::FullText;
    r.text.content_hash = std::string(64, 'a');
    // Carries the same digest as the text, with library state 0, so the row itself shows no change
    // of text. Staleness is set directly through the `stale` argument instead of being worked out
    // from digests.
    r.host.content_keys = MarkContentKeys{std::string(64, 'a'), "", 0};
    r.validity.status = status;
    r.mark.state = mark;
    r.mark.stale = stale;
    return r;
}

// One draft checked against one ledger. An empty `expected` means the check must stay silent, not
// that the result is ignored.
struct DraftCase {
    const char* name;
    std::vector<StatuteRow> rows;
    bool unconfirmed;
    std::string body;
    std::vector<std::string> expected;  // "kind|label" of each finding
};

// Builds the complete finding for citations that may not be relied on, in the form "kind|label".
// `list` must already hold each citation with its reason in brackets; `unconfirmed` changes only
// the middle phrase.
std::string unadopted(const std::string& list, bool unconfirmed = false) {
    return "draft_cites_unadopted|答复稿「稿」" +
           std::string(unconfirmed ? "引用了未经律师确认或不在本次清单的依据" : "引用了未采用的依据") + "：" + list +
           "。这只是提示，不影响保存；请对照检索结果确认，或回到检索结果里补标记";
}

TEST(DraftCheck, CitationsAreReadSectionBySectionAndMatchedAgainstTheMarks) {
    // Headings decide much of the outcome. Under the review heading a pending row passes, and so
    // does one of unknown currency in unconfirmed mode, but an unmarked row is still reported when
    // another row is adopted. A bold "C." label counts only inside an appendix, while a bold "附录C"
    // opens an excluded section by itself. In "two articles, two forms" the draft cites 585 and
    // 586 twice each; 585 is adopted, so the single finding names 586 once.
    const std::vector<DraftCase> cases = {
        {"adopted and fresh", {article(585, MarkState::Adopted)}, false, "《民法典》第五百八十五条", {}},
        {"stale adoption", {article(585, MarkState::Adopted, ValidityStatus::Effective, true)}, false,
         "《民法典》第五百八十五条", {unadopted("《民法典》第五百八十五条（采用或标记后原文已变）")}},
        {"no row", {}, true, "《民法典》第585条", {unadopted("《民法典》第585条（不在检索结果里）", true)}},
        {"two articles, two forms",
         {article(585, MarkState::Adopted)},
         false,
         "《民法典》第585条、第586条；《民法典》第585、586条",
         {unadopted("《民法典》第586条（不在检索结果里）")}},
        {"suffix", {}, false, "《民法典》第585条之一",
         {"draft_cites_unrecognized|答复稿「稿」里有软件无法识别的引用：《民法典》第585条之一。带“之一”等后缀的条文软件认不出，"
          "请自行核对；这只是提示，不影响保存"}},
        {"broken group", {}, false, "《民法典》第585条、第586", {unadopted("《民法典》第585条（不在检索结果里）")}},
        {"clauses skipped", {}, false, "《民法典》第585条第2款第3项", {unadopted("《民法典》第585条（不在检索结果里）")}},
        {"unconfirmed, ready", {article(585)}, true, "《民法典》第585条", {}},
        {"unconfirmed, unknown currency in body",
         {article(585, MarkState::Unmarked, ValidityStatus::Unknown)},
         true,
         "《民法典》第585条",
         {"draft_cites_pending_in_body|答复稿「稿」时效未核的条文写进了正文：《民法典》第585条。请移到“需要注意 / 待核事项”，"
          "或先在检索结果里采用这一条；这只是提示，不影响保存"}},
        {"unconfirmed, unknown currency under a review heading",
         {article(585, MarkState::Unmarked, ValidityStatus::Unknown)},
         true,
         "## 需要注意\n《民法典》第585条",
         {}},
        {"adopted mode, unmarked under review heading",
         {article(584, MarkState::Adopted), article(585)},
         false,
         "## 需要注意\n《民法典》第585条",
         {unadopted("《民法典》第585条（还没标记）")}},
        {"pending under review heading, and in the body",
         {article(584, MarkState::Adopted), article(585, MarkState::Pending)},
         false,
         "## 需要注意\n《民法典》第585条\n## 理由\n《民法典》第585条",
         {unadopted("《民法典》第585条（待核）")}},
        {"library reference appendix ignored", {}, false, "## 附录D 本库参考\n《民法典》第585条", {}},
        {"excluded under appendix C", {article(585, MarkState::Excluded)}, false, "## 附录C 律师排除\n《民法典》第585条", {}},
        {"bold label C inside an appendix",
         {article(585, MarkState::Excluded)},
         false,
         "## 附录\n**C. 律师排除**\n《民法典》第585条",
         {}},
        {"bold label C outside an appendix changes nothing",
         {article(585, MarkState::Excluded)},
         false,
         "**C. 律师排除**\n《民法典》第585条",
         {unadopted("《民法典》第585条（已排除）")}},
        {"bold 附录C opens an excluded section anywhere",
         {article(585, MarkState::Excluded)},
         false,
         "**附录C**\n《民法典》第585条",
         {}},
        {"fenced code is not read", {}, false, "```\n《民法典》第585条\n    ```\n", {}},
        {"link citation", {}, false, "[民法典第585条](qm-law:x)", {unadopted("民法典第585条（不在检索结果里）")}},
        {"same article twice reported once", {}, false, "《民法典》第585条\n《民法典》第五百八十五条",
         {unadopted("《民法典》第585条（不在检索结果里）")}},
    };
    for (const auto& c : cases) {
        ResearchLedger l;
        l.statutes = c.rows;
        std::vector<std::string> got;
        // Kind and label are joined so that one vector comparison covers both, along with the
        // order of findings.
        for (const auto& f : check_research_draft("稿", c.body, l, c.unconfirmed)) got.push_back(f.kind + "|" + f.label);
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(DraftCheck, NineUnadoptedCitationsShowEightAndTheCountAndAnUntitledDraftIsNamed) {
    std::string body;
    for (int n = 1; n <= 9; ++n) body += "《民法典》第" + std::to_string(n) + "条\n";
    // A title of two spaces must be treated like a missing one, which the label shows as 未命名.
    const auto f = check_research_draft("  ", body, ResearchLedger{}, false);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(f[0].label.starts_with("答复稿「未命名」引用了未采用的依据：《民法典》第1条（不在检索结果里）、"));
    // The closing number is the total, 9, not the one citation left out after the first eight.
    EXPECT_NE(f[0].label.find("第8条（不在检索结果里） 等 9 项。"), std::string::npos);
    EXPECT_EQ(f[0].label.find("第9条"), std::string::npos);
}

TEST(DraftMessage, SortingBudgetAndModes) {
    ResearchLedger l;
    // Article 10 is put before 9 on purpose: the message must list 9 first, which neither ledger
    // order nor a comparison of the digits as text would give. Article 5 must land in the separate
    // pending list.
    l.statutes = {article(10, MarkState::Adopted), article(9, MarkState::Adopted), article(5, MarkState::Pending),
                  article(7, MarkState::Excluded, ValidityStatus::Effective, true)};
    auto m = compose_research_draft_message(l);
    ASSERT_TRUE(m);
    // Pins only the opening of the message. The law is named once for articles 9 and 10, which are
    // then joined by a list comma.
    EXPECT_TRUE(m->message.starts_with(
        "按技能 legal-question-brief 出简报。只使用以下已采用依据：《中华人民共和国民法典》第9条、第10条。"
        "以下为待核，只能写进“需要注意”：《中华人民共和国民法典》第5条。清单之外"));
    EXPECT_EQ(m->adopted, 2u);
    EXPECT_EQ(m->pending, 1u);
    EXPECT_EQ(m->excluded, 0u);  // a stale exclusion is no exclusion
    // Eleven characters are exactly the opening brace, the quoted key and its colon, so this fixes
    // `message` as the first key written.
    EXPECT_EQ(write_research_draft_message(*m).dump().substr(0, 11), R"({"message":)");

    // Only a stale adoption: the mode is decided by readiness.
    ResearchLedger stale;
    // Article 1 was adopted but its text has since changed, so it cannot put the summary in
    // adopted mode. The two rows end up one in `count` and one in `pending_count`.
    stale.statutes = {article(1, MarkState::Adopted, ValidityStatus::Effective, true), article(2)};
    const auto s = research_draft_summary(stale);
    EXPECT_EQ(s.mode, DraftMarkMode::Unconfirmed);
    EXPECT_EQ(s.count, 1u);
    EXPECT_EQ(s.pending_count, 1u);

    // A basis larger than the budget: the rest is counted, cases too.
    ResearchLedger big;
    // A thousand ready articles are far more than the budget holds, and the single case added
    // after them must be squeezed out as well.
    for (uint32_t n = 1; n <= 1000; ++n) big.statutes.push_back(article(n));
    CaseRow c;
    c.identity.case_no = "(2023)京01民终1号";
    c.retrieval = RetrievalLevel::FullText;
    c.text.content_hash = std::string(64, 'b');
    big.cases.push_back(c);
    const auto basis = classify_research_draft_basis(big);
    // The budget passed here has to give the same remainder as the classification did by itself,
    // because `overflow` is compared with `left` below.
    const auto [text, left] = render_research_basis_list(basis.basis_laws, basis.basis_cases, 4000);
    EXPECT_GT(left, 1u);
    EXPECT_EQ(basis.overflow, left);
    EXPECT_TRUE(text.ends_with("另有 " + std::to_string(left) + " 项见检索结果"));
    EXPECT_EQ(text.find("京01民终"), std::string::npos);
}

TEST(Framing, AnswersFillStanceRegionAndTimePoint) {
    // Builds the stored form of the questions: an array of objects, each with its text under
    // "question".
    const auto q = [](std::vector<std::string> texts) {
        core::Json a = core::Json::array();
        for (auto& t : texts) a.push_back(core::Json{{"question", t}});
        return a;
    };
    struct Case {
        const char* name;
        std::vector<agent_store::AnsweredAskUserRequest> answered;
        std::optional<std::string> stance, region, time_point;
    };
    // With several questions the answer text holds numbered "question → answer" lines. Numbers 1
    // and 3 for two questions fill nothing, not even the first slot. A question that touches two
    // slots fills neither, as one answer could not be divided between them. An answer of 250
    // characters is kept as its first 200.
    const std::vector<Case> cases = {
        {"numbered pairs",
         {{"r1", "1. 你代表哪一方？ → 原告\n2. 争议发生在哪个地区？ → 上海", "", q({"你代表哪一方？", "争议发生在哪个地区？"})}},
         "原告", "上海", std::nullopt},
        {"one question answered whole", {{"r1", "起诉时", "", q({"本案以哪个时间点为准？"})}}, std::nullopt, std::nullopt,
         "起诉时"},
        {"two slots in one question", {{"r1", "原告", "", q({"你代表哪一方，在哪个地区？"})}}, std::nullopt, std::nullopt,
         std::nullopt},
        {"a gap in the numbering",
         {{"r1", "1. 你代表哪一方？ → 原告\n3. 争议发生在哪个地区？ → 上海", "", q({"你代表哪一方？", "争议发生在哪个地区？"})}},
         std::nullopt, std::nullopt, std::nullopt},
        {"cut to 200", {{"r1", std::string(250, 'x'), "", q({"你的立场？"})}}, std::string(200, 'x'), std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh framing for each case, so a value filled by one cannot hide a miss in the next.
        ResearchFraming f;
        framing_from_ask_user(c.answered, f);
        EXPECT_EQ(f.stance.value, c.stance) << c.name;
        EXPECT_EQ(f.region.value, c.region) << c.name;
        EXPECT_EQ(f.time_point.value, c.time_point) << c.name;
    }
    // An answer that declines to limit the region leaves the value empty but still records the
    // request, so a question answered this way can be told from one never asked.
    ResearchFraming f;
    framing_from_ask_user({{"r9", "暂不限定", "", q({"哪个地区？"})}}, f);
    EXPECT_FALSE(f.region.value);
    EXPECT_EQ(f.region.request_id, "r9");
}

}  // namespace
}  // namespace qm::legal_research
