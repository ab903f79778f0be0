/*
 * Calls the article, batch, search and verify tools on a copy of the sample law file and checks
 * the JSON or the error text the agent would read. The fixture holds one env whose opener opens
 * the copy again for each call; run() parses a successful answer and keeps its raw text and
 * credits, and error_of() returns the message of a refusal. Tests may swap the opener, and calls
 * within one test share the env's receipt registry. Further tests call the helpers behind the
 * tools directly: error wording, the envelope, identity batches, the merging of hits and the
 * matching of law names.
 */
#include <gtest/gtest.h>

#include "foundation/base/diagnostic_log.h"
#include "law/law_db/law_db_test_support.h"
#include "law/law_db/location.h"
#include "law/law_db/stalling_vfs_test_support.h"
#include "tools/law_db_tools/law_db_tools.h"
#include "tools/law_db_tools/law_lookups.h"
#include "tools/law_db_tools/law_name_match.h"

namespace qm::law_db_tools {
namespace {

using core::Json;

class LawDbToolsTest : public law_db::testing::LawDbTest {
protected:
    // The opener reads path at call time and passes an open failure through law_source_tool_error,
    // so a broken sample shows up as a tool error with its text.
    void SetUp() override {
        LawDbTest::SetUp();
        path = sample_copy();
        env.open = [this]() -> ToolResult<law_source::LawSource> {
            auto db = law_db::open_law_db(path);
            if (!db) return std::unexpected(law_source_tool_error(db.error()));
            return law_source::LawSource{std::move(*db)};
        };
    }
    // On a failed call it records the failure and returns a null Json instead of stopping the
    // test, and last_text and last_credits keep the values of the previous successful call.
    Json run(ToolResult<ToolOutput> (*tool)(const LawDbToolEnv&, const Json&, const ToolCallContext&), Json args,
             const ToolCallContext& context = {}) {
        auto out = tool(env, args, context);
        EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().text());
        if (!out) return Json();
        last_text = out->content;
        last_credits = out->credits_used;
        return Json::parse(out->content);
    }
    // Returns an empty string when the call unexpectedly succeeds, so the comparison with the
    // expected message fails as well.
    std::string error_of(ToolResult<ToolOutput> (*tool)(const LawDbToolEnv&, const Json&, const ToolCallContext&),
                         Json args, const ToolCallContext& context = {}) {
        auto out = tool(env, args, context);
        EXPECT_FALSE(out.has_value());
        return out ? std::string() : out.error().message;
    }
    std::string path;
    // GoogleTest builds a new fixture for each test, so receipts add up across the calls of one
    // test but not between tests.
    LawDbToolEnv env;
    std::string last_text;
    std::uint32_t last_credits = 0;
};

TEST_F(LawDbToolsTest, AnArticleComesWordForWordWithItsReceiptAndSortedCompactKeys) {
    const Json a = run(law_db_get_article, {{"law_name", "中华人民共和国劳动合同法"}, {"article_number", 82}});
    ASSERT_TRUE(a["found"].get<bool>());
    EXPECT_TRUE(a["article"]["content"].get<std::string>().starts_with("用人单位自用工之日起超过一个月"));
    EXPECT_EQ(a["source"], "本机法条库");
    EXPECT_EQ(a["data_version"], "sample-2026.1");
    EXPECT_EQ(a["cutoff"], "2024-07-01");
    EXPECT_FALSE(a.contains("version_warning"));
    EXPECT_TRUE(a["_quillmark_cite_receipt"]["issued"].get<bool>());
    EXPECT_TRUE(a["_quillmark_cite"]["link"].get<std::string>().starts_with("qm-law:lawdb:"));
    // Compact output has no space after a colon, so an ASCII colon followed by a space must not
    // occur anywhere in the text. Keys sort by byte, which puts the underscore of
    // _quillmark_cite_receipt before the "a" of article.
    EXPECT_EQ(last_text.find(": "), std::string::npos);
    EXPECT_LT(last_text.find("\"_quillmark_cite_receipt\""), last_text.find("\"article\""));
    EXPECT_LT(last_text.find("\"cutoff\""), last_text.find("\"data_version\""));

    // The law name now has title marks and lacks the state prefix, and the number is written in
    // Chinese numerals, yet both must lead to the same article and the same link.
    const Json b = run(law_db_get_article, {{"law_name", "《劳动合同法》"}, {"article_number", "第八十二条"}});
    EXPECT_EQ(b["article"], a["article"]);
    EXPECT_EQ(b["_quillmark_cite"], a["_quillmark_cite"]) << "the same article read again keeps its link";
}

TEST_F(LawDbToolsTest, AShortNameIsResolvedAndSaysSo) {
    const Json r = run(law_db_get_article, {{"law_name", "民诉法"}, {"article_number", "第一百二十二条"}});
    ASSERT_TRUE(r["found"].get<bool>()) << r.dump();
    EXPECT_EQ(r["name_status"], "resolved_as");
    EXPECT_EQ(r["resolved_as"]["note"], "按《中华人民共和国民事诉讼法》取条（原写《民诉法》）");
    EXPECT_EQ(r["resolved_as"]["original"], "民诉法");
}

// env.fallback is left at its default here, so the answer still carries a yuandian block, but one
// that reports unavailable, gives the reason and costs no credits. The number 55 appears there in
// its Chinese form, and no receipt is issued because nothing was found.
TEST_F(LawDbToolsTest, ALawTheLibraryLacksGoesToTheFallbackWithoutAChannel) {
    const Json r = run(law_db_get_article, {{"law_name", "中华人民共和国消费者权益保护法"}, {"article_number", 55}});
    EXPECT_FALSE(r["found"].get<bool>());
    EXPECT_EQ(r["article"], nullptr);
    EXPECT_EQ(r["other_versions"], Json::array());
    EXPECT_EQ(r["name_status"], "law_not_in_library");
    EXPECT_TRUE(r["note"].get<std::string>().starts_with("本机法条库里没有《中华人民共和国消费者权益保护法》这部文件"));
    EXPECT_EQ(r["yuandian"]["status"], "unavailable");
    EXPECT_EQ(r["yuandian"]["reason"], "本轮没有可用的元典通道，未转元典。");
    EXPECT_EQ(r["yuandian"]["article_number"], "第五十五条");
    EXPECT_FALSE(r.contains("_quillmark_cite_receipt"));
    EXPECT_EQ(last_credits, 0u);
}

TEST_F(LawDbToolsTest, ANameThatCannotBeCheckedOnlyListsCandidates) {
    // The name carries an amendment year that the library cannot confirm. Fetching article 82
    // anyway could quote the wrong version, so the answer stops at candidates and has neither an
    // article nor a fallback block.
    const Json r = run(law_db_get_article, {{"law_name", "劳动合同法（2012年修正）"}, {"article_number", 82}});
    EXPECT_FALSE(r["found"].get<bool>());
    EXPECT_EQ(r["name_status"], "name_candidates");
    EXPECT_EQ(r["name_reason"], "year_or_doc_number");
    EXPECT_EQ(r["name_candidates"][0]["law_name"], "中华人民共和国劳动合同法");
    EXPECT_TRUE(r["note"].get<std::string>().starts_with("法名待确认："));
    EXPECT_FALSE(r.contains("yuandian")) << "no lookup and no fallback";
    EXPECT_FALSE(r.contains("_quillmark_cite_receipt"));

    // A regional regulation with a similar title is a different law. It is listed under
    // similar_names, while the status stays law_not_in_library and nothing is fetched from it.
    const Json similar = run(law_db_get_article, {{"law_name", "物业管理条例"}, {"article_number", 1}});
    EXPECT_EQ(similar["name_status"], "law_not_in_library");
    EXPECT_EQ(similar["similar_names"][0]["law_name"], "北京市物业管理条例");
    EXPECT_TRUE(similar["note"].get<std::string>().ends_with("similar_names 是名称相近、但不是同一部的文件，没有取条。"));
}

// The sample holds two articles of this law, so the note reports a count of 2 and says that
// article 100 was not obtained from the library; it does not claim that the law has no such
// article.
TEST_F(LawDbToolsTest, AnArticleBeyondTheLawIsNotInTheLawWithItsCount) {
    const Json r = run(law_db_get_article, {{"law_name", "劳动合同法"}, {"article_number", "第一百条"}});
    EXPECT_FALSE(r["found"].get<bool>());
    EXPECT_EQ(r["name_status"], "article_not_in_law");
    EXPECT_EQ(r["law_name"], "中华人民共和国劳动合同法");
    EXPECT_EQ(r["law_article_count"], 2);
    EXPECT_EQ(r["note"], "《中华人民共和国劳动合同法》在本机法条库内（现收 2 条），第一百条未取到。" + std::string(kCoverageNote));
    EXPECT_EQ(r["yuandian"]["status"], "unavailable");

    // With as_of_date set, the fallback is skipped with its own reason, a different status from
    // the unavailable one that the undated question gets.
    const Json dated = run(law_db_get_article,
                           {{"law_name", "劳动合同法"}, {"article_number", "第一百条"}, {"as_of_date", "2020-01-01"}});
    EXPECT_EQ(dated["yuandian"]["status"], "skipped");
    EXPECT_EQ(dated["yuandian"]["reason"], kAsOfSkipReason);
    EXPECT_EQ(dated["as_of_date"], "2020-01-01");
    EXPECT_FALSE(dated.contains("version_notice"));

    const Json history =
        run(law_db_get_article, {{"law_name", "劳动合同法"}, {"article_number", "82"}, {"include_history", true}});
    EXPECT_TRUE(history.contains("version_notice"));
}

// A case_id that is set but empty still counts as a case scope. Both calls pass an empty argument
// object, so getting the scope message instead of a missing-argument message proves that the scope
// is checked first.
TEST_F(LawDbToolsTest, ArgumentsAreReadInOrderAndTheCaseScopeComesFirst) {
    ToolCallContext bound;
    bound.case_id = "";
    EXPECT_EQ(error_of(law_db_get_article, Json::object(), bound), "本机法条库工具只在写文书工作区可用，不进案件场景");
    EXPECT_EQ(error_of(law_db_search, Json::object(), bound), "本机法条库工具只在写文书工作区可用，不进案件场景");
    // Each of these characters takes three bytes in UTF-8, so the string is 600 bytes long.
    // Accepting it at a limit of 200 shows that the limit counts characters; one more character
    // makes 201 and is refused.
    const std::string han200 = [] {
        std::string s;
        for (int i = 0; i < 200; ++i) s += "法";
        return s;
    }();
    // Each row breaks one argument. An ideographic space counts as blank, a number is not accepted
    // as a date, and 2019-02-30 has the right shape but is refused because that day does not
    // exist. An empty article number gets the parse error, not the one for a missing argument.
    struct Case {
        Json args;
        std::string error;
    } cases[] = {
        {{{"law_name", "\u3000 "}, {"article_number", 1}}, "law_name 必填，且须是非空文本"},
        {{{"law_name", han200 + "法"}, {"article_number", 1}}, "law_name 过长（最多 200 字）"},
        {{{"law_name", "民法典"}}, "article_number 必填（例：第八十二条 / 82）"},
        {{{"law_name", "民法典"}, {"article_number", 1}, {"include_history", "true"}}, "include_history 应为 true / false"},
        {{{"law_name", "民法典"}, {"article_number", 1}, {"as_of_date", 20190101}}, "as_of_date 应为 YYYY-MM-DD 格式的日期文本"},
        {{{"law_name", "民法典"}, {"article_number", 1}, {"as_of_date", "2019-02-30"}},
         "as_of_date 应为 YYYY-MM-DD 格式的真实日期（例：2019-05-01）"},
        {{{"law_name", "民法典"}, {"article_number", ""}}, "条号无法解析（例：第八十二条 / 82）"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(law_db_get_article, c.args), c.error) << c.args.dump();
    EXPECT_TRUE(required_text_arg(Json{{"k", han200}}, "k", 200).has_value());
    // An explicit null is read like an absent flag and gives false, whereas the text "true" in the
    // table above is refused.
    EXPECT_EQ(*include_history_arg(Json{{"include_history", nullptr}}), false);
}

// The error's class picks the opening words: a busy code suggests a passing state, corpus_changed
// is worded as the NAS being unavailable, and a query timeout gets the general unavailable text,
// not the busy one. Invalid input becomes an InvalidArguments error, which tells the agent that
// its own arguments were at fault.
TEST_F(LawDbToolsTest, LawSourceFailuresAreWordedByClass) {
    const std::string busy = law_source_tool_error(LawDbError::coded("too_many_concurrent", "忙")).message;
    EXPECT_TRUE(busy.starts_with("法条库这次检索超时或繁忙：忙。")) << busy;
    const std::string nas = law_source_tool_error(LawDbError::coded("corpus_changed", "换库了")).message;
    EXPECT_TRUE(nas.starts_with("NAS 法条库不可用：换库了。")) << nas;
    const std::string local = law_source_tool_error(LawDbError::query_timeout()).message;
    EXPECT_TRUE(local.starts_with("法条库不可用：查询超时。")) << local;
    EXPECT_EQ(law_source_tool_error(LawDbError::invalid_input("x")).kind, HostToolError::Kind::InvalidArguments);
    EXPECT_EQ(article_label("82"), "第八十二条");
    // Text that is not a bare number passes through unchanged, so headings and inserted articles
    // keep their own form.
    EXPECT_EQ(article_label("总则"), "总则");
    EXPECT_EQ(article_label("第一百三十三条之一"), "第一百三十三条之一");
}

// A law file on a mount that stops answering mid-read: the tool answers
// the timeout once the read's timer runs out, not when the mount returns.
TEST_F(LawDbToolsTest, AStalledLawFileMountAnswersTheTimeoutThroughTheTool) {
    // The scope must exist before the file is opened, so that the file's reads go through the
    // mount it controls.
    law_db::testing::StalledMountScope mount;
    law_db::LawDbOptions options;
    options.read_timer = std::chrono::milliseconds(500);
    auto db = law_db::open_law_file(path, options);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    // The lambda keeps the handle that was opened with the 500 ms timer, so both calls use it.
    // Opening by path again would lose that timer.
    env.open = [handle = *db]() -> ToolResult<law_source::LawSource> { return law_source::LawSource{handle}; };
    // One read has to succeed before the stall, or the later error could come from a file that
    // never worked.
    ASSERT_TRUE(law_db_get_article(env, {{"law_name", "民法典"}, {"article_number", 585}}, {}).has_value());

    mount->stall_reads(true);
    const std::string stalled = error_of(law_db_get_article, {{"law_name", "民法典"}, {"article_number", 585}});
    EXPECT_TRUE(stalled.starts_with("法条库不可用：查询超时。")) << stalled;
    // The tool has answered, but the read it gave up on may still be waiting in the mount. It is
    // released first and then waited for, so that it ends before the scope is torn down; waiting
    // first would block on a read that nothing lets go.
    mount->release();
    mount->wait_idle();
}

TEST_F(LawDbToolsTest, WithoutAChosenSourceTheCallSaysSoPlainly) {
    // This puts back the default opener, which reads the settings. The test relies on no law
    // source being configured where it runs.
    env.open = open_law_source_for_tool_call;
    EXPECT_EQ(error_of(law_db_get_article, {{"law_name", "民法典"}, {"article_number", 585}}),
              "法条库不可用：未配置法条库。请跳过本机法条库，改用元典或本地知识库，并在结论里说明本次没有核对本机法条库。");
}

// Each pair of an identity batch answers for itself on the local file as on
// the NAS: a text that does not parse is that pair's refusal, not an article
// the law lacks.
TEST_F(LawDbToolsTest, AnIdentityBatchRefusesAnUnparsableTextForItsPairOnly) {
    // There are two levels of failure: the outer result covers the whole batch, the inner one a
    // single pair. 第零条 does not parse and is refused for its pair alone, 第五百八十五条 yields
    // identities, and 第四条 is valid but absent from the sample, so it succeeds with an empty list.
    // Answers keep the order of the pairs.
    auto source = env.open();
    ASSERT_TRUE(source);
    auto answers = batch_article_identities(
        *source, {{"中华人民共和国民法典", "第零条"}, {"中华人民共和国民法典", "第五百八十五条"}, {"中华人民共和国民法典", "第四条"}});
    ASSERT_TRUE(answers) << answers.error().message();
    ASSERT_EQ(answers->size(), 3u);
    ASSERT_FALSE((*answers)[0]);
    EXPECT_EQ((*answers)[0].error().kind, LawDbError::Kind::InvalidInput);
    ASSERT_TRUE((*answers)[1]);
    EXPECT_FALSE((*answers)[1]->empty());
    ASSERT_TRUE((*answers)[2]);
    EXPECT_TRUE((*answers)[2]->empty());
    law_source::close_law_source(std::move(*source));
}

// The second value alone decides between the first two cases: without it the warning appears even
// though the third is given, and with it the third may be absent.
TEST_F(LawDbToolsTest, TheEnvelopeWarnsOnlyWithoutVersionOrCutoff) {
    EXPECT_TRUE(law_db_envelope("本机法条库", {"v", std::nullopt, "2026-01-01"}, Json::object()).contains("version_warning"));
    EXPECT_FALSE(law_db_envelope("本机法条库", {"v", "2024-01-01", std::nullopt}, Json::object()).contains("version_warning"));
    // The body's keys win over the envelope's, so a tool can replace a field such as source.
    const Json e = law_db_envelope("本机法条库", {"v", "c", "s"}, Json{{"source", "replaced"}});
    EXPECT_EQ(e["source"], "replaced");
}

// A selection is either a complete range or a list. A lone "from" beside a list is already a
// conflict, and a lone "from" without a list is incomplete.
TEST_F(LawDbToolsTest, SeveralArticlesRefuseBadSelectionsAndNameAbsentOnes) {
    EXPECT_EQ(error_of(law_db_get_articles, {{"law_name", "民法典"}, {"from", 1}, {"to", 31}}),
              "区间共 31 个条号，超过单次 30 条的上限；请分段取（例：先取 1–30 条，再取下一段）");
    EXPECT_EQ(error_of(law_db_get_articles, {{"law_name", "民法典"}, {"from", 1}, {"articles", Json::array({1})}}),
              "from + to（条号区间）与 articles（条号清单）只能二选一");
    EXPECT_EQ(error_of(law_db_get_articles, {{"law_name", "民法典"}, {"from", 1}}),
              "须给 from + to（条号区间，两个都要）或 articles（条号清单）");
    EXPECT_EQ(error_of(law_db_get_articles, {{"law_name", "民法典"}, {"articles", Json::array({-1})}}),
              "articles 的每一项 应为条号（例：第八十二条 / 82）");

    // Three numbers are asked for and two exist: count gives 2, while the articles array keeps a
    // place for each number requested. The source is stated once for the whole answer and not
    // repeated on the articles, whereas receipts are issued for each article.
    const Json r = run(law_db_get_articles,
                       {{"law_name", "民法典"}, {"articles", Json::array({"第五百八十五条", 577, "第九百条"})}});
    EXPECT_EQ(r["count"], 2);
    ASSERT_EQ(r["articles"].size(), 3u);
    EXPECT_TRUE(r["articles"][0]["_quillmark_cite_receipt"]["issued"].get<bool>());
    EXPECT_FALSE(r["articles"][0].contains("source"));
    EXPECT_EQ(r["name_status"], "article_not_in_law");
    EXPECT_EQ(r["articles_not_in_law"], Json::array({"第九百条"}));
    EXPECT_TRUE(r.contains("law_article_count"));
    ASSERT_TRUE(r["yuandian"].is_array());
    EXPECT_EQ(r["yuandian"][0]["article_numbers"], Json::array({"第九百条"}));

    // The range 577 to 585 spans nine numbers, of which the sample has four. Gaps in a range are
    // reported through missing_numbers.
    const Json range = run(law_db_get_articles, {{"law_name", "中华人民共和国民法典"}, {"from", 577}, {"to", "第五百八十五条"}});
    EXPECT_EQ(range["count"], 4);
    EXPECT_FALSE(range["missing_numbers"].empty());
}

// The 59 recorded targets leave one place under the cap of 60. Article 585 comes first in the list
// and takes it; 577 is still returned, but its receipt is marked as not issued and it has no link
// to cite.
TEST_F(LawDbToolsTest, ReceiptsBeyondTheTurnsCapAreNotIssued) {
    // Fill the run's registry with 59 other targets first.
    for (int n = 1; n <= 59; ++n) {
        Json r{{"found", true},
               {"source", "本机法条库"},
               {"article", Json{{"law_name", "某法"}, {"article_number", std::to_string(n)}, {"content", "文"}}}};
        env.receipts->record("law_db_get_article", r);
    }
    const Json r = run(law_db_get_articles, {{"law_name", "民法典"}, {"articles", Json::array({585, 577})}});
    EXPECT_TRUE(r["articles"][0]["_quillmark_cite_receipt"]["issued"].get<bool>());
    EXPECT_FALSE(r["articles"][1]["_quillmark_cite_receipt"]["issued"].get<bool>());
    EXPECT_FALSE(r["articles"][1].contains("_quillmark_cite"));
}

TEST_F(LawDbToolsTest, SearchAddsTheGlossaryPhrasingsOfJargon) {
    const Json r = run(law_db_search, {{"query", "砍头息"}});
    ASSERT_TRUE(r.contains("glossary_expansions")) << r.dump();
    EXPECT_EQ(r["glossary_expansions"][0]["from"], "砍头息");
    EXPECT_TRUE(r["glossary_note"].get<std::string>().starts_with("按词表追加了规范说法一并检索：「砍头息」→「"));

    const Json plain = run(law_db_search, {{"query", "违约责任"}});
    EXPECT_FALSE(plain.contains("glossary_expansions"));
    EXPECT_GT(plain["count"].get<int>(), 0);
    // 0 and 21 lie just outside the range. 5.0 is refused although its value is whole, because the
    // limit must be a JSON integer, and so is a number given as text.
    for (const Json bad : {Json(0), Json(21), Json(-1), Json(5.0), Json("3")})
        EXPECT_EQ(error_of(law_db_search, {{"query", "违约"}, {"limit", bad}}), "limit 应为 1–20 的整数");
}

// Hits built here differ in their article number alone, so two with the same number stand for one
// article found by separate searches.
law_db::SearchHit hit(std::string number) {
    law_db::SearchHit h;
    h.law_name = "法";
    h.article_number = std::move(number);
    return h;
}

// Both added lists hold p0 to p11, so those hits are found twice and rank first. Twelve of them
// could fill the whole limit of 10, but the query has eight hits of its own and keeps half the
// places: five m hits and five p hits.
TEST(SearchHitMerge, HitsOfSeveralSearchesRankFirstAndTheQueryKeepsItsHalf) {
    std::vector<law_db::SearchHit> main;
    for (int i = 0; i < 8; ++i) main.push_back(hit("m" + std::to_string(i)));
    std::vector<law_db::SearchHit> a, b;
    for (int i = 0; i < 12; ++i) a.push_back(hit("p" + std::to_string(i))), b.push_back(hit("p" + std::to_string(i)));
    const auto merged = merge_search_hit_lists(main, {a, b}, 10);
    ASSERT_EQ(merged.size(), 10u);
    int own = 0;
    for (const auto& h : merged) own += h.article_number.starts_with("m");
    EXPECT_EQ(own, 5);
    EXPECT_TRUE(merged.front().article_number.starts_with("p"));
    // With nothing added there is nothing to share places with, so the query's eight hits come
    // back in full, under the limit of 10.
    EXPECT_EQ(merge_search_hit_lists(main, {{}, {}}, 10).size(), main.size());
}

// The limit of 30 applies to the texts, not to the articles cited in them: 30 texts with two
// articles each give 60 results. The second article in a text has no law name of its own and takes
// the one before it, and source_citation keeps the whole original text so that a result can be
// traced back.
TEST_F(LawDbToolsTest, VerifySplitsCitationsAndBatchesThem) {
    std::vector<std::string> texts(30, "《劳动合同法》第十条、第八十二条");
    const Json r = run(law_db_verify, {{"citations", texts}});
    EXPECT_EQ(r["total"], 60);
    EXPECT_EQ(r["exists_count"], 60);
    EXPECT_EQ(r["results"][1]["article_number"], "第八十二条");
    EXPECT_EQ(r["results"][1]["source_citation"], texts[0]);

    // The two misses differ: the first law is in the library but lacks the article, the second law
    // is absent altogether. Both count as problems.
    const Json missing = run(law_db_verify, {{"citations", Json::array({"《劳动合同法》第一百条", "《消费者权益保护法》第五十五条"})}});
    EXPECT_EQ(missing["results"][0]["name_status"], "article_not_in_law");
    EXPECT_EQ(missing["results"][1]["name_status"], "law_not_in_library");
    EXPECT_EQ(missing["results"][1]["yuandian"]["status"], "unavailable");
    EXPECT_EQ(missing["problem_count"], 2);
    EXPECT_EQ(error_of(law_db_verify, {{"citations", Json::array()}}), "citations 必填，应为 1–30 条引文的数组");
    EXPECT_EQ(error_of(law_db_verify, {{"citations", Json::array({1})}}), "citations 的每一项都应是文本");
}

// The last argument selects the strict form. Two different amendment years never match there, but
// a year on one side alone does not prevent a match. The lenient form also accepts a missing state
// prefix and known short names such as 民诉法, which the strict form refuses.
TEST(LawNameMatch, StrictAndLenientForms) {
    EXPECT_FALSE(law_name_matches("某法（2018年修正）", "某法（2021年修正）", true));
    EXPECT_TRUE(law_name_matches("中华人民共和国民事诉讼法（2012年修正）", "中华人民共和国民事诉讼法", true));
    EXPECT_TRUE(law_name_matches("中华人民共和国民事诉讼法（2012年修正）", "民事诉讼法", false));
    // A name that is empty once its title marks are removed matches nothing, not even itself;
    // otherwise blank names would match each other.
    EXPECT_FALSE(law_name_matches("《》", "《》", false));
    // Containing a law's name is not enough: a reply about the company law is a separate document,
    // and so is a second interpretation next to the first.
    EXPECT_FALSE(law_name_matches("公司法", "最高人民法院关于公司法的批复", false));
    EXPECT_FALSE(law_name_matches("某某规定", "某某解释", false));
    // Compatible markers are a weaker test than matching names: this same pair of endings has just
    // been refused as a name match.
    EXPECT_TRUE(law_name_markers_compatible("某某解释", "某某规定"));
    EXPECT_FALSE(law_name_matches("某某解释", "某某解释(二)", false));
    EXPECT_TRUE(law_name_matches("民诉法", "中华人民共和国民事诉讼法", false));
    EXPECT_FALSE(law_name_matches("民诉法", "中华人民共和国民事诉讼法", true));
}

}  // namespace
}  // namespace qm::law_db_tools
