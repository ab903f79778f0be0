/*
 * These tests follow a receipt from a tool's JSON result to the list kept for a finished turn. One
 * fixture result is altered a field at a time and passed to the builder, the validator, the JSON
 * writer and reader, and the registry, which edits the result in place. The collection tests then
 * wrap written receipts in a turn record and read them back. Target id and content hash carry most
 * of the checks: an equal pair is a repeat, while one id with two hashes is a conflict that costs
 * both receipts their place.
 */
#include <gtest/gtest.h>

#include "law/citation_receipts/citation_receipts.h"

namespace qm::citation_receipts {
namespace {

using core::Json;

// The base result that the tests alter. Two calls with the same text give equal receipts; another
// `content` changes the content hash but not the target id, which is built from law name, article,
// suffix and effective date only.
Json law_result(std::string content = "当事人一方不履行合同义务的，应当承担违约责任。") {
    return Json{{"found", true},
                {"source", "本机法条库"},
                {"data_version", "v1"},
                {"article", Json{{"law_name", "民法典"}, {"article_number", "585"}, {"content", content}}}};
}

// The target id is "lawdb:" (6 characters) followed by a SHA-256 in hex (64), hence the length of
// 70. Label and law source are derived values: name and number become 《民法典》第585条, and the library
// label 本机法条库 becomes "local".
TEST(CitationReceipts, ALawDatabaseArticleGivesALocalLawReceipt) {
    auto r = build_detail_citation("law_db_get_article", law_result());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, "law");
    EXPECT_EQ(r->label, "《民法典》第585条");
    EXPECT_EQ(r->lawSource, "local");
    EXPECT_EQ(r->corpusVersion, "v1");
    EXPECT_TRUE(r->historical);
    EXPECT_TRUE(r->targetId.starts_with("lawdb:"));
    EXPECT_EQ(r->targetId.size(), 70u);

    // The effective date is one of the four hashed values, so a dated version of the same article
    // is a different target. Without the date and the current-authority flag the first receipt
    // counted as historical; with both it does not.
    Json dated = law_result();
    dated["article"]["effective_date"] = "2021-01-01";
    dated["article"]["usable_as_current_authority"] = true;
    auto d = build_detail_citation("law_db_get_articles", dated);
    ASSERT_TRUE(d);
    EXPECT_NE(d->targetId, r->targetId);
    EXPECT_FALSE(d->historical);
}

// Each variant spoils one thing: an article suffix, an unknown library label, `found` set to
// false, or content that is blank once trimmed. The last check passes an intact result under the
// name of a search tool, which yields no receipt whatever the result holds.
TEST(CitationReceipts, ResultsThatNameNoSingleArticleGiveNone) {
    Json suffix = law_result();
    suffix["article"]["article_suffix"] = "之一";
    Json other_source = law_result();
    other_source["source"] = "某法条库";
    Json not_found = law_result();
    not_found["found"] = false;
    Json blank_content = law_result("  ");
    for (const Json& r : {suffix, other_source, not_found, blank_content})
        EXPECT_FALSE(build_detail_citation("law_db_get_article", r)) << r.dump();
    EXPECT_FALSE(build_detail_citation("law_semantic_search", law_result()));
}

// Here the regulation's `data` is an object and the case's is an array of one. The version is
// appended to the law name in full-width brackets, and the target id is the kind's prefix plus the
// source's own id, so A1 becomes "law:A1".
TEST(CitationReceipts, LegalDataDetailAnswersGiveLawAndCaseReceipts) {
    const Json regulation{{"data", {{"fgmc", "公司法"}, {"version", "2023年修订"}, {"ftnum", "1"}, {"id", "A1"},
                                    {"content", "第一条 为了规范公司的组织和行为，制定本法。"}}}};
    const auto law = build_detail_citation("get_regulation_detail", regulation);
    ASSERT_TRUE(law);
    EXPECT_EQ(law->kind, "law");
    EXPECT_EQ(law->lawName, "公司法（2023年修订）");
    EXPECT_EQ(law->targetId, "law:A1");
    EXPECT_EQ(law->sourceId, "A1");
    EXPECT_FALSE(law->historical);

    const Json one_case{{"data", Json::array({{{"ah", "（2023）京01民终123号"}, {"id", "X-1"}, {"content", "判决如下"}}})}};
    const auto c = build_detail_citation("get_case_detail", one_case);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->targetId, "case:X-1");
    EXPECT_EQ(c->label, "（2023）京01民终123号");

    // Two entries make the answer ambiguous even when they are identical, so none is picked.
    Json two = one_case;
    two["data"].push_back(two["data"][0]);
    EXPECT_FALSE(build_detail_citation("get_case_detail", two));
    Json unavailable = regulation;
    unavailable["yuandian_unavailable"] = true;
    EXPECT_FALSE(build_detail_citation("get_regulation_detail", unavailable));
    // A path that climbs out of its directory costs the whole receipt; the builder does not merely
    // drop the path and keep the rest.
    Json escaping = regulation;
    escaping["data"]["local_source"] = "../a.md";
    EXPECT_FALSE(build_detail_citation("get_regulation_detail", escaping));
    // A repealed regulation still gets its receipt, because it was really read; the status only
    // sets the historical flag.
    Json repealed = regulation;
    repealed["data"]["sxx"] = "失效";
    EXPECT_TRUE(build_detail_citation("get_regulation_detail", repealed)->historical);
}

TEST(CitationReceipts, ValidationAndCaseNumbers) {
    auto r = *build_detail_citation("law_db_get_article", law_result());
    EXPECT_TRUE(validate_detail_citation(r));
    // Each copy spoils one field of a receipt that has just passed: a hash of 63 digits instead of
    // 64, a label of 2049 bytes, and a target id with a space in it.
    auto short_hash = r;
    short_hash.contentHash.pop_back();
    auto long_label = r;
    long_label.label = std::string(2049, 'a');
    auto spaced = r;
    spaced.targetId = "lawdb: x";
    for (const auto& bad : {short_hash, long_label, spaced}) EXPECT_FALSE(validate_detail_citation(bad));

    EXPECT_TRUE(is_case_number("（2023）京01民终123号"));
    // Normalising drops the space before the match, so this is read as (2023)京01民终123号. The next
    // two fail for lack of brackets around the year and for having nothing between the year and 号.
    EXPECT_TRUE(is_case_number("(2023)京01民终 123号"));
    EXPECT_FALSE(is_case_number("2023京01民终123号"));
    EXPECT_FALSE(is_case_number("(2023)号"));
    // In turn: a parent step, a drive with a backslash, a bare colon, an absolute path and a
    // hidden directory. Chinese file names must still pass, as the last check shows.
    for (std::string_view p : {"../a.md", "C:\\a.md", "a:b", "/etc/passwd", ".hidden/a.md"})
        EXPECT_FALSE(is_safe_relative_path(p)) << p;
    EXPECT_TRUE(is_safe_relative_path("法规/民法典.md"));
}

// An optional without a value is written as no key at all, not as null. The final comparison uses
// the defaulted operator==, so a field added to the struct but forgotten in the writer or reader
// fails here once it holds a non-default value.
TEST(CitationReceipts, JsonFormReadsBack) {
    auto r = *build_detail_citation("law_db_get_article", law_result());
    r.issued = true;
    const Json j = write_detail_citation_json(r);
    EXPECT_FALSE(j.contains("caseNo"));
    EXPECT_EQ(read_detail_citation_json(j), r);
}

TEST(CitationReceiptRegistry, IssuesWithdrawsAndCaps) {
    CitationReceiptRegistry registry;
    Json first = law_result();
    // The forged link must be gone afterwards: the key is present again only because the registry
    // wrote its own, built from the target id.
    first["_quillmark_cite"] = Json{{"link", "forged"}};
    registry.record("law_db_get_article", first);
    ASSERT_TRUE(first.contains("_quillmark_cite"));
    EXPECT_TRUE(first["_quillmark_cite"]["link"].get<std::string>().starts_with("qm-law:lawdb:"));
    EXPECT_TRUE(first["_quillmark_cite_receipt"]["issued"].get<bool>());

    // An equal receipt for a known target is a repeat, not a conflict, and gets the same link.
    Json again = law_result();
    registry.record("law_db_get_article", again);
    EXPECT_EQ(again["_quillmark_cite"], first["_quillmark_cite"]);

    // Same article, other text: the target id stays and the content hash differs. The receipt is
    // still written into the result, but with `issued` false and without a link.
    Json changed = law_result("另一段文字。");
    registry.record("law_db_get_article", changed);
    EXPECT_FALSE(changed.contains("_quillmark_cite"));
    EXPECT_FALSE(changed["_quillmark_cite_receipt"]["issued"].get<bool>());
    // Going back to the first text does not help, since the conflict is remembered by target id.
    Json third = law_result();
    registry.record("law_db_get_article", third);
    EXPECT_FALSE(third.contains("_quillmark_cite")) << "a withdrawn link stays withdrawn";

    // Forged keys are removed even when no receipt can be built, so a failed lookup cannot carry a
    // link through.
    Json unbuildable = Json{{"found", false}, {"_quillmark_cite", Json{{"link", "x"}}}};
    registry.record("law_db_get_article", unbuildable);
    EXPECT_FALSE(unbuildable.contains("_quillmark_cite"));
    EXPECT_FALSE(unbuildable.contains("_quillmark_cite_receipt"));

    // Article 585 holds one place although its link is withdrawn. Articles 1 to 59 fill the other
    // 59, which makes 60.
    for (int n = 1; n < 60; ++n) {
        Json r = law_result();
        r["article"]["article_number"] = std::to_string(n);
        registry.record("law_db_get_article", r);
    }
    EXPECT_EQ(registry.size(), 60u);
    // The 61st target is not stored, yet its result still gets a receipt, marked as not issued.
    Json beyond = law_result();
    beyond["article"]["article_number"] = "1000";
    registry.record("law_db_get_article", beyond);
    EXPECT_FALSE(beyond.contains("_quillmark_cite"));
    EXPECT_FALSE(beyond["_quillmark_cite_receipt"]["issued"].get<bool>());
}

// Builds one tool execution in the shape the collection reads: the receipts sit in
// `display.result_preview`, under `detail_citation` for one or `detail_citations` for a list.
Json execution(std::string tool, Json preview, std::string outcome = "succeeded") {
    return Json{{"toolName", tool}, {"outcome", outcome}, {"display", Json{{"success", true}, {"result_preview", preview}}}};
}

TEST(CitationReceiptCollection, KeepsIssuedReceiptsOfACompletedTurnOnce) {
    auto r = *build_detail_citation("law_db_get_article", law_result());
    // In a run the registry decides this flag; here it is set by hand, because the collection
    // keeps issued receipts only.
    r.issued = true;
    const Json receipt = write_detail_citation_json(r);
    // Label, article and target id change together so that the copy still agrees with itself; a
    // label naming another article would not match its receipt.
    auto other = r;
    other.label = "《民法典》第577条";
    other.article = "577";
    other.targetId = law_db_target_id("民法典", 577, "", "");
    auto unissued = other;
    unissued.issued = false;
    unissued.targetId = law_db_target_id("民法典", 578, "", "");
    unissued.label = "《民法典》第578条";
    unissued.article = "578";

    Json turn{{"state", "completed"},
              {"toolExecutions",
               Json::array({execution("law_db_get_article", Json{{"detail_citation", receipt}}),
                            execution("law_db_get_article", Json{{"detail_citation", receipt}}),
                            execution("law_db_get_articles",
                                      Json{{"detail_citations", Json::array({write_detail_citation_json(other),
                                                                             write_detail_citation_json(unissued)})}}),
                            execution("get_law_article", Json{{"detail_citation", receipt}}),
                            execution("law_db_get_article", Json{{"detail_citation", receipt}}, "failed")})}};
    // The repeat of article 585 is merged into the first and the unissued 578 is dropped, which
    // leaves 585 and 577 in order of appearance.
    const auto got = collect_detail_citations(turn);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].label, "《民法典》第585条");
    EXPECT_EQ(got[1].label, "《民法典》第577条");

    // The same executions yield nothing while the turn is still running.
    turn["state"] = "running";
    EXPECT_TRUE(collect_detail_citations(turn).empty());

    // A single list of 31 receipts yields nothing, not even the one target that all its entries
    // share.
    Json many = Json::array();
    for (int i = 0; i < 31; ++i) many.push_back(write_detail_citation_json(other));
    Json long_list{{"state", "completed"},
                   {"toolCalls", Json::array({execution("law_db_get_articles", Json{{"detail_citations", many}})})}};
    EXPECT_TRUE(collect_detail_citations(long_list).empty());
}

// The two texts give one target id with different hashes. The collection finds this conflict from
// the turn record alone, without a registry, and keeps neither receipt rather than the first or
// the last.
TEST(CitationReceiptCollection, TwoDifferingReceiptsOfOneTargetAreLeftOut) {
    auto a = *build_detail_citation("law_db_get_article", law_result());
    a.issued = true;
    auto b = *build_detail_citation("law_db_get_article", law_result("别的文字。"));
    b.issued = true;
    Json turn{{"state", "completed"},
              {"toolExecutions",
               Json::array({execution("law_db_get_article", Json{{"detail_citation", write_detail_citation_json(a)}}),
                            execution("law_db_get_article", Json{{"detail_citation", write_detail_citation_json(b)}})})}};
    EXPECT_TRUE(collect_detail_citations(turn).empty());
}

}  // namespace
}  // namespace qm::citation_receipts
