/*
 * Checks how single tool receipts are folded into a ResearchCollector, and how observed texts and
 * currency reports are then compared. Small builders make receipts, law hits, knowledge-base hits
 * and case receipts, which the tests feed to take_in_tool_call before reading the collector's
 * fields. One collector is also passed on to assemble_research_ledger_sections, so the rows a
 * reader would get are checked as well. The last test calls the text comparison, currency and
 * label-joining helpers directly, with no collector.
 */
#include "tools/legal_research/ledger_intake.h"

#include <gtest/gtest.h>

#include <string>

#include "tools/legal_research/ledger_assembly.h"

namespace qm::legal_research {
namespace {

using agent_store::ToolExecutionLawHit;
using agent_store::ToolExecutionPreview;

// Builds one receipt whose outcome string and display success flag both follow ok, so the two
// agree. Each receipt costs one credit, which lets a test read the number of calls off the credit
// total.
ResearchToolReceipt record(const std::string& tool, std::optional<ToolExecutionPreview> preview, bool ok = true) {
    ResearchToolReceipt r;
    r.tool_call_id = "c";
    r.execution.tool_name = tool;
    r.execution.outcome = ok ? "succeeded" : "failed";
    agent_store::ToolExecutionDisplay d;
    d.success = ok;
    d.result_preview = std::move(preview);
    d.credits_used = 1;
    d.started_at_ms = 10;
    d.finished_at_ms = 5;  // a clock step back counts as 0
    r.execution.display = d;
    return r;
}

ToolExecutionLawHit law_hit(const std::string& law, const std::string& article) {
    ToolExecutionLawHit h;
    h.law = law;
    h.article = article;
    return h;
}

agent_store::ToolExecutionKbHit kb_hit(const std::string& path) {
    agent_store::ToolExecutionKbHit h;
    h.relative_path = path;
    h.title = "X";
    return h;
}

// The digest is one character repeated 64 times, so '1' and '2' stand for two different texts of
// the same target, case:1.
LedgerReceipt case_receipt(char hash, const std::string& number) {
    LedgerReceipt r;
    r.kind = "case";
    r.target_id = "case:1";
    r.content_hash = std::string(64, hash);
    r.content_chars = 100;
    r.case_no = number;
    return r;
}

LedgerRunContext run_context() {
    LedgerRunContext r;
    r.run_id = "run-1";
    r.session_id = "s-1";
    r.turn = 1;
    return r;
}
const LedgerRunContext kRun = run_context();

TEST(LedgerIntake, LogCapTalliesUnlabelledToolsAndVerification) {
    ResearchCollector c;
    // A failed call would normally be worth an issue, but a tool name the intake does not know
    // leaves neither a log entry nor an issue.
    take_in_tool_call(c, kRun, record("not_a_research_tool", std::nullopt, false));
    EXPECT_TRUE(c.calls.empty());
    EXPECT_TRUE(c.issues.empty());
    // One call more than the log holds: the log stops at 600 entries and sets log_truncated, while
    // the tally and the credits still count all 601.
    for (int i = 0; i < 601; ++i) take_in_tool_call(c, kRun, record("search_local_kb", ToolExecutionPreview{}));
    EXPECT_EQ(c.calls.size(), 600u);
    EXPECT_TRUE(c.log_truncated);
    EXPECT_EQ(c.tally_local_kb, 601u);
    EXPECT_EQ(c.credits, 601u);
    EXPECT_EQ(c.elapsed_ms, 0u);

    ToolExecutionPreview verify;
    ToolExecutionLawHit found = law_hit("中华人民共和国民法典", "第五百八十五条");
    found.verdict = "exists";
    ToolExecutionLawHit missing = law_hit("中华人民共和国民法典", "第九百九十九条");
    missing.verdict = "not_found";
    ToolExecutionLawHit unparsed = law_hit("中华人民共和国民法典", "第一条");
    unparsed.verdict = "parse_failed";
    // Three verdicts, three results: "exists" becomes a statute row, "not_found" becomes an issue,
    // and "parse_failed" adds neither, hence one statute and one issue below.
    verify.laws = {found, missing, unparsed};
    ResearchCollector v;
    take_in_tool_call(v, kRun, record("law_db_verify", verify));
    ASSERT_EQ(v.statutes.size(), 1u);
    EXPECT_EQ(v.statutes[0].sources[0].role, SourceRole::VerifyHit);
    ASSERT_EQ(v.issues.size(), 1u);
    EXPECT_EQ(v.issues[0].label,
              "本机法条库核验没有找到《中华人民共和国民法典》第九百九十九条。库内未找到不等于条文不存在，需用其它来源核对");
}

TEST(LedgerIntake, KnowledgeBasePathsCasesAndSuffixedBatchArticles) {
    ResearchCollector c;
    ToolExecutionPreview kb;
    kb.kb_hits = {kb_hit("wiki\\topics\\x.md"), kb_hit("/wiki/topics/x.md/")};
    take_in_tool_call(c, kRun, record("search_local_kb", kb));
    ASSERT_EQ(c.materials.size(), 1u);
    EXPECT_EQ(c.materials[0].row.relative_path, "wiki/topics/x.md");
    EXPECT_EQ(c.materials[0].row.hit_count, 2u);

    // A case fetched as a summary, then in full, is one entry with two texts.
    LedgerRunContext run = kRun;
    // The two case numbers differ by a space, yet both receipts belong to case:1. Their digests
    // match the citations that the loop below builds for each call.
    run.receipts = {case_receipt('1', "(2023)京01民终1号"), case_receipt('2', "(2023) 京01民终1号")};
    for (int i = 0; i < 2; ++i) {
        ToolExecutionPreview p;
        p.status = i == 0 ? std::optional<std::string>("summary_only") : std::nullopt;
        p.gist = i == 0 ? "摘要" : "裁判要旨";
        agent_store::DetailCitation dc;
        dc.kind = "case";
        dc.target_id = "case:1";
        dc.content_hash = std::string(64, i == 0 ? '1' : '2');
        p.detail_citation = dc;
        take_in_tool_call(c, run, record("get_case_detail", p));
    }
    ASSERT_EQ(c.cases.size(), 1u);
    EXPECT_EQ(c.cases[0].texts.size(), 2u);
    // The later, full fetch replaces the gist of the summary.
    EXPECT_EQ(c.cases[0].gist, "裁判要旨");
    EXPECT_TRUE(c.cases[0].full_text);

    ToolExecutionPreview batch;
    batch.laws = {law_hit("中华人民共和国刑法", "第一百三十三条之一")};
    take_in_tool_call(c, kRun, record("law_db_get_articles", batch));
    ASSERT_EQ(c.statutes.size(), 1u);
    // The Chinese numeral is split into the number 133 and the suffix 之一, which is kept apart so
    // that the article is not mistaken for plain article 133.
    EXPECT_EQ(c.statutes[0].identity.article, 133u);
    EXPECT_EQ(c.statutes[0].identity.suffix, "之一");
    // kRun carries no receipts, so the text the batch returned has nothing to back it, and the
    // issue says so.
    EXPECT_EQ(c.issues.back().kind, "unissued_receipt");
    EXPECT_NE(c.issues.back().label.find("《中华人民共和国刑法》第133条之一：批量取回了条文"), std::string::npos);

    ResearchLedger l;
    assemble_research_ledger_sections(c, {}, l);
    ASSERT_EQ(l.cases.size(), 1u);
    EXPECT_EQ(l.cases[0].retrieval, RetrievalLevel::FullText);
    EXPECT_EQ(l.cases[0].key, "case:1");
    ASSERT_EQ(l.kb_materials.size(), 1u);
}

TEST(LedgerAssembly, TextsCompareAfterWhiteSpaceAndTheLeadingArticleMark) {
    ObservedText a, b;
    a.target_key = "lawdb:a";
    a.content_hash = std::string(64, 'a');
    a.excerpt = "第五百八十五条 当事人可以约定";
    a.content_chars = 14;
    b.target_key = "lawdb:b";
    b.content_hash = std::string(64, 'b');
    b.excerpt = "当事人可以 约定";
    b.content_chars = 8;
    // Without white space and the leading 第五百八十五条, both excerpts read 当事人可以约定. The digests still
    // differ, so the match rests on the normalised text.
    EXPECT_EQ(compare_observed_texts(a, b), 1);
    EXPECT_EQ(cross_check_texts({a, b}).basis, "text_normalized");
    b.content_chars = 20;  // the excerpt is only part of the text
    const auto cc = cross_check_texts({a, b});
    EXPECT_EQ(cc.state, CrossCheckState::Conflict);
    EXPECT_EQ(cc.conflict_keys, (std::vector<std::string>{"lawdb:a", "lawdb:b"}));

    std::vector<ValidityObservation> historical(1);
    historical[0].status = "effective";
    historical[0].historical = true;
    historical[0].skip = false;
    // A status of "effective" does not help when the observation is historical: the article is
    // still not usable as current. With no observations the answer is "not checked" rather than
    // "not current".
    const auto v = article_currency(historical);
    EXPECT_EQ(v.label, "非现行");
    EXPECT_EQ(v.usable_as_current, false);
    EXPECT_EQ(article_currency({}).label, "时效未核");

    std::vector<std::string> labels;
    for (int i = 1; i <= 12; ++i) labels.push_back("第" + std::to_string(i) + "条");
    // Ten labels are written out, and the closing count gives the full total of 12, not the two
    // left out.
    EXPECT_EQ(join_article_labels(labels), "第1条、第2条、第3条、第4条、第5条、第6条、第7条、第8条、第9条、第10条 等 12 条");
}

}  // namespace
}  // namespace qm::legal_research
