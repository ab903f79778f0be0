/*
 * Checks citation preview against a temporary copy of a sample knowledge base and a test database
 * that holds one completed turn. The fixture records tool executions for that turn and sends
 * requests through the command table, so identity checks, refusals and the JSON answer are tested
 * together. The remaining tests call the re-read, cached-judgment, path, ordinal and excerpt
 * functions directly. Recorded receipts and requested targets come from the same helper, so their
 * target ids agree when law, article and effective date agree.
 */
#include "tools/citation_preview/workbench_preview.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tools/citation_preview/citation_test_support.h"
#include "tools/citation_preview/commands.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/utf8.h"
#include "law/law_source/config.h"
#include "law/law_source/operations.h"
#include "law/local_kb/local_kb_test_support.h"

namespace qm::citation_preview {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::CompletedTurn;

// The sample Civil Code file must contain this text verbatim, because the knowledge-base case
// searches the returned body for it.
const std::string k585 =
    "第五百八十五条 当事人可以约定一方违约时应当根据违约情况向对方支付一定数额的违约金，也可以约定因违约产生的损失赔偿额的计算方法。";

// A law-database receipt as the law tool issues it.
DetailCitation law_db_receipt(const std::string& law, std::uint32_t article, const std::string& effective,
                              const std::string& text, const std::string& source = "local") {
    DetailCitation r;
    r.kind = "law";
    // The effective date goes into the target id, so one article under two dates has two
    // identities. TwoReceiptsOfOneArticleAreNotUnique relies on that.
    r.targetId = citation_receipts::law_db_target_id(law, article, "", effective);
    r.label = "《" + law + "》第" + std::to_string(article) + "条";
    r.lawName = law;
    r.article = std::to_string(article);
    r.contentHash = citation_receipts::content_hash_hex(text);
    // Counts Unicode scalars after trimming, not bytes: "甲" counts as 1 although it takes three
    // bytes in UTF-8.
    r.contentChars = core::count_scalars(core::trim_unicode_whitespace(text));
    r.lawSource = source;
    r.issued = true;
    return r;
}

// Puts the receipt under display.result_preview.detail_citation of a succeeded execution, the
// shape in which the tests record every law receipt.
Json law_db_execution(const DetailCitation& receipt) {
    return Json{{"tool_name", "law_db_get_article"},
                {"outcome", "succeeded"},
                {"display",
                 {{"success", true},
                  {"result_preview", {{"detail_citation", citation_receipts::write_detail_citation_json(receipt)}}}}}};
}

// Each test gets its own knowledge-base directory and turn. Tests that need other evidence add
// tool events or a further run instead of changing what SetUp recorded.
class CitationPreview : public ::testing::Test {
protected:
    void SetUp() override {
        // Work on a copy: one test adds a file, and TearDown deletes the whole directory.
        fs::copy(QM_CITATION_KB_DIR, kb, fs::copy_options::recursive);
        paths = local_kb::testing::configure_kb_root(kb.string());
        // Needs paths from the line above, since the choice is written to a file located through
        // them.
        set_law_source(law_source::SourceKind::local);
        register_citation_preview_commands(table);
        state.manage(std::make_shared<db::V5Database>(CompletedTurn::database()));
        state.manage(std::make_shared<base::V5Paths>(paths));

        // What the run read: one note by path, one card's source by search,
        // a note whose read failed, a law article of the law database, its
        // search excerpt, and an article issued from the NAS law source.
        turn.tool_event(Json{{"tool_name", "read_kb_file"},
                             {"outcome", "succeeded"},
                             {"display", {{"args", {{"relative_path", "法律/中华人民共和国民法典.md"}}}}}}
                            .dump());
        // The hit names two paths, the card and the source behind it. No read_kb_file event names
        // the 2018 company law, so this card_source_path is what makes it previewable.
        turn.tool_event(Json{{"tool_name", "search_local_kb"},
                             {"outcome", "succeeded"},
                             {"display",
                              {{"result_preview",
                                {{"kb_hits", Json::array({Json{{"relative_path", "wiki/sources/卡片.md"},
                                                               {"card_source_path",
                                                                "法律/中华人民共和国公司法（2018年修正）.md"}}})}}}}}}
                            .dump());
        // A failed read must not count as reading: the 2023 company law stays refused although its
        // path appears here.
        turn.tool_event(Json{{"tool_name", "read_kb_file"},
                             {"outcome", "failed"},
                             {"display", {{"args", {{"relative_path", "法律/中华人民共和国公司法（2023年修订）.md"}}}}}}
                            .dump());
        turn.tool_event(law_db_execution(civil_585).dump());
        // Issued from "nas" while the current source is local, so the receipt is found but its
        // text cannot be re-read from the current source.
        turn.tool_event(law_db_execution(law_db_receipt("中华人民共和国民法典", 577, "2021-01-01", "甲", "nas")).dump());
        // The article is written in Chinese numerals here and as "585" in the receipt. Both must
        // be recognised as the same article for this excerpt to stand in when the law source is
        // off.
        turn.tool_event(Json{{"tool_name", "law_db_search"},
                             {"outcome", "succeeded"},
                             {"display",
                              {{"success", true},
                               {"result_preview",
                                {{"laws", Json::array({Json{{"law", "中华人民共和国民法典"},
                                                            {"article", "第五百八十五条"},
                                                            {"excerpt", "当事人可以约定一方违约时应当……"}}})}}}}}}
                            .dump());
        // Only ordinal 1 is recorded, so a request for "2" is a well-formed ordinal without a
        // citation.
        turn.answer_citation(1, "《民法典》第585条");
    }
    void TearDown() override {
        // The error_code overload does not throw on a filesystem error, so a failed cleanup does
        // not fail the test.
        std::error_code ec;
        fs::remove_all(kb, ec);
    }
    void set_law_source(law_source::SourceKind kind) {
        // A fatal assertion leaves only this helper; the calling test goes on and is marked as
        // failed.
        ASSERT_TRUE(law_source::write_law_source_file(paths, {kind, std::nullopt}));
    }
    // Fills in the turn's own ids only where the case gives none, so a case can replace a single
    // id and test that refusal alone.
    commands::CommandAnswer preview(Json args) {
        args["dataSpaceId"] = args.value("dataSpaceId", turn.space);
        args["sessionId"] = args.value("sessionId", turn.session);
        args["runId"] = args.value("runId", turn.run);
        return commands::call_command(table, state,
                                      {"preview_workbench_citation_v5", commands::CommandPayload::json(args), {}});
    }
    // Gives assertion messages the error text if there is one, otherwise the dumped answer.
    static std::string text(const commands::CommandAnswer& a) {
        return a.error() ? a.error()->text() : (a.json() ? a.json()->dump() : std::string());
    }

    // The random suffix keeps tests that run at the same time out of each other's directory.
    fs::path kb = fs::temp_directory_path() / ("citation-kb-" + core::new_uuid_v4());
    base::V5Paths paths;
    CompletedTurn turn;
    // SetUp records this very receipt, so its targetId can be used directly in requests.
    DetailCitation civil_585 = law_db_receipt("中华人民共和国民法典", 585, "2021-01-01", k585);
    commands::CommandTable table;
    commands::ManagedState state;
};

TEST_F(CitationPreview, TheThreeIdentityFormsAndTheirRefusals) {
    struct Case {
        const char* what;
        Json args;
        std::string error;  // empty: answered
    };
    // The first path shows the normalisation: "././\法律\…" becomes "././/法律/…", then loses both
    // "./" and the remaining "/", which leaves the path the run read. The running run is added
    // while the table is built, but only the last case names it.
    const std::vector<Case> cases = {
        {"kb by a written path", {{"kind", "kb"}, {"targetId", "././\\法律\\中华人民共和国民法典.md"}}, ""},
        {"kb by a card's source", {{"kind", "kb"}, {"targetId", "/法律/中华人民共和国公司法（2018年修正）.md"}}, ""},
        {"kb the run never read", {{"kind", "kb"}, {"targetId", "法律/中华人民共和国公司法（2023年修订）.md"}},
         "本轮没有读过这条本库材料，无法预览"},
        {"kb without a path", {{"kind", "kb"}}, "本库材料路径无效"},
        {"law by target", {{"kind", "law"}, {"targetId", civil_585.targetId}}, ""},
        {"law by ordinal", {{"citationId", "1"}}, ""},
        {"an ordinal of 03", {{"citationId", "03"}}, "引用标识无效"},
        {"an ordinal of 0", {{"citationId", "0"}}, "引用标识无效"},
        {"an ordinal with a kind", {{"citationId", "1"}, {"kind", "law"}}, "引用标识无效"},
        {"another kind", {{"kind", "web"}, {"targetId", "x"}}, "引用标识无效"},
        {"an ordinal not recorded", {{"citationId", "2"}}, "本轮引用不存在"},
        {"a target the run never got", {{"kind", "case"}, {"targetId", "case:none"}}, "本轮没有取得该引用原文，无法预览"},
        {"another data space", {{"dataSpaceId", core::new_uuid_v4()}, {"citationId", "1"}}, "拒绝跨数据空间预览引用"},
        {"another session", {{"sessionId", core::new_uuid_v4()}, {"citationId", "1"}},
         "引用不存在、轮次尚未完成或不属于当前会话"},
        {"a running run", {{"runId", turn.add_run("running", 2)}, {"citationId", "1"}},
         "引用不存在、轮次尚未完成或不属于当前会话"},
    };
    for (const auto& c : cases) {
        const auto a = preview(c.args);
        if (c.error.empty()) {
            EXPECT_TRUE(a.ok()) << c.what << ": " << text(a);
        } else {
            // Must be fatal, because an answered call has no error object for the next line to
            // read.
            ASSERT_FALSE(a.ok()) << c.what;
            EXPECT_EQ(a.error()->text(), c.error) << c.what;
        }
    }
    // auto makes a copy, so kb_answer does not depend on the lifetime of the temporary answer.
    const auto kb_answer = *preview({{"kind", "kb"}, {"targetId", "法律/中华人民共和国民法典.md"}}).json();
    EXPECT_EQ(kb_answer["bodyKind"], "full");
    EXPECT_EQ(kb_answer["format"], "markdown");
    EXPECT_EQ(kb_answer["materialKind"], "other");
    EXPECT_EQ(kb_answer["truncated"], false);
    EXPECT_NE(kb_answer["body"].get<std::string>().find(k585), std::string::npos);
}

TEST_F(CitationPreview, AnArchivedConversationRefusesBeforeAnySourceIsRead) {
    CompletedTurn::exec("UPDATE workbench_conversations SET archived_at = " + testing::q(testing::kStamp) +
                            " WHERE id = " + testing::q(turn.conversation),
                        "workbench_conversations");
    // The run did read this file, so only the archive stamp can cause the refusal. The message is
    // the one given for an unfinished turn.
    const auto a = preview({{"kind", "kb"}, {"targetId", "法律/中华人民共和国民法典.md"}});
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error()->text(), "引用不存在、轮次尚未完成或不属于当前会话");
}

TEST_F(CitationPreview, LawDatabaseCitationsShowTheirNoticesAndFlags) {
    // Replaces the choice SetUp wrote. The next command call already sees it, without registering
    // the commands again.
    set_law_source(law_source::SourceKind::off);
    auto off = preview({{"kind", "law"}, {"targetId", civil_585.targetId}});
    ASSERT_TRUE(off.ok()) << text(off);
    EXPECT_EQ((*off.json())["bodyKind"], "excerpt");
    // With no re-read, the body falls back to the excerpt that the recorded law_db_search
    // returned, which is why bodyKind is "excerpt".
    EXPECT_EQ((*off.json())["body"], "当事人可以约定一方违约时应当……");
    EXPECT_EQ((*off.json())["lawSourceOff"], true);
    EXPECT_EQ((*off.json())["notice"], "已选不用法条库，没有回读原文");
    EXPECT_FALSE(off.json()->contains("format"));

    set_law_source(law_source::SourceKind::local);
    // Rebuilt with the arguments SetUp used, so the target id is the recorded one.
    const auto nas = law_db_receipt("中华人民共和国民法典", 577, "2021-01-01", "甲", "nas");
    auto mismatch = preview({{"kind", "law"}, {"targetId", nas.targetId}});
    ASSERT_TRUE(mismatch.ok()) << text(mismatch);
    EXPECT_EQ((*mismatch.json())["notice"], "不可用：本条引用签发自NAS 法条库，当前法条来源是本机法条库");
    // No search excerpt was recorded for article 577, so nothing can replace the text that was not
    // re-read.
    EXPECT_EQ((*mismatch.json())["bodyKind"], "none");
    EXPECT_FALSE(mismatch.json()->contains("lawSourceUnavailable"));
}

TEST_F(CitationPreview, TwoReceiptsOfOneArticleAreNotUnique) {
    const std::string run = turn.add_run("completed", 3);
    // preview takes its default runId from turn.run, so the request below addresses this new run
    // and not the one filled by SetUp.
    turn.run = run;
    turn.tool_event(law_db_execution(civil_585).dump());
    // Same article and same text, but effective 2020-05-28 instead of 2021-01-01. The label in the
    // answer fits both receipts, and equal content does not settle which one is meant.
    turn.tool_event(law_db_execution(law_db_receipt("中华人民共和国民法典", 585, "2020-05-28", k585)).dump());
    turn.answer_citation(1, "《民法典》第585条");
    const auto a = preview({{"citationId", "1"}});
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error()->text(), "本轮引用身份不唯一，无法预览");
}

TEST_F(CitationPreview, AKnowledgeBaseFileOverFiveMebibytesIsRefused) {
    const std::string big = "法律/大文件.md";
    {
        // The block closes the stream, so the file is complete on disk before the preview opens
        // it.
        std::ofstream out(kb / big, std::ios::binary);
        // 5 × 1024 × 1024 + 1 is 5,242,881 letters, so the body alone passes five mebibytes by one
        // byte, before the heading is counted.
        out << "# 大文件\n" << std::string(5 * 1024 * 1024 + 1, 'a');
    }
    // Without this read event the request would be refused as never read, and the size would not
    // be tested.
    turn.tool_event(
        Json{{"tool_name", "read_kb_file"}, {"outcome", "succeeded"}, {"display", {{"args", {{"relative_path", big}}}}}}
            .dump());
    const auto a = preview({{"kind", "kb"}, {"targetId", big}});
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error()->text(), "文件太大，不能在预览里打开");
}

TEST_F(CitationPreview, TheLawDatabaseReReadFindsTheTextTheRunSawOrSaysItChanged) {
    const auto choice = law_source::LawSourceChoice{law_source::LocalChoice{QM_LAW_SAMPLE_DB}};
    auto opened = law_source::open_law_source(choice);
    auto* ready = std::get_if<law_source::SourceReady>(&opened);
    ASSERT_NE(ready, nullptr);
    auto rows = law_source::get_articles(ready->source, {{"中华人民共和国民法典", "585", std::nullopt, true}});
    // Checked from the outside in: the batch succeeded, it has one entry, that entry succeeded,
    // and it holds an article.
    ASSERT_TRUE(rows && rows->size() == 1 && rows->front() && rows->front()->article);
    const auto& row = *rows->front()->article;
    law_source::close_law_source(std::move(ready->source));

    // Built from the database's own text rather than k585, so the match does not depend on the two
    // being written alike.
    const auto same = law_db_receipt(row.law_name, 585, row.effective_date.value_or(""), row.content);
    auto altered = same;
    // Only the hash differs, so the article is still found by its identity and must be reported as
    // changed, not as unavailable.
    altered.contentHash = citation_receipts::content_hash_hex("另一段文字");
    auto no_article = same;
    no_article.article.reset();
    std::vector<DetailCitation> citations{same, altered, no_article};
    // Gives 33 citations against a batch size of 30, so states.back(), at index 32, comes from the
    // second batch. It also shows that order survives batching.
    for (int i = 0; i < 30; ++i) citations.push_back(same);  // a second batch
    const auto states = reread_cited_law_articles(citations, choice);
    ASSERT_EQ(states.size(), citations.size());
    using K = LawArticleLookupState::Kind;
    EXPECT_EQ(states[0].kind, K::found);
    EXPECT_EQ(states[0].text, std::string(core::trim_unicode_whitespace(row.content)));
    EXPECT_EQ(states[1].kind, K::changed);
    EXPECT_EQ(states[2].kind, K::unavailable);
    EXPECT_EQ(states.back().kind, K::found);

    const auto off = reread_cited_law_articles({same}, law_source::LawSourceChoice{law_source::OffChoice{}});
    EXPECT_EQ(off.front().kind, K::source_off);
    // A choice that could not be read gives unavailable, which is distinct from source_off, where
    // the user chose no source.
    const auto unreadable = reread_cited_law_articles({same}, std::unexpected(std::string("坏了")));
    EXPECT_EQ(unreadable.front().kind, K::unavailable);
}

TEST_F(CitationPreview, TheCitedArticleCommandOverTheSampleKnowledgeBase) {
    struct Case {
        Json args;
        // Holds the expected status of an answered call or the expected text of a refused one; the
        // loop decides by a.ok().
        std::string status_or_error;
        Json local_years = Json::array();
    };
    const Json law{{"lawName", "中华人民共和国公司法"}, {"articleNumber", 3}};
    // Overlays the extra keys on a copy of law, so {"articleNumber", 10000} replaces 3 instead of
    // adding a second entry.
    const auto with = [&](Json extra) {
        Json a = law;
        for (auto it = extra.begin(); it != extra.end(); ++it) a[it.key()] = it.value();
        return a;
    };
    // The sample holds the 2018 and 2023 texts. A judgment of 2020-05-01 can use the 2018 one,
    // while 2018-01-01 precedes it. Asking for 2015 matches neither, and only then are the local
    // years listed.
    const std::vector<Case> cases = {
        {with({{"referDate", "2020-05-01"}}), "applicable"},
        {with({{"referDate", "2018-01-01"}}), "later_than_judgment"},
        {with({{"referDate", "2020-05-01"}, {"versionYear", 2015}}), "version_mismatch", Json::array({2018, 2023})},
        {with({{"referDate", "2020/05/01"}}), "判决日期格式不正确"},
        {with({{"articleNumber", 10000}}), "法条身份无法识别"},
    };
    for (const auto& c : cases) {
        const auto a = commands::call_command(
            table, state, {"preview_cited_law_article_v5", commands::CommandPayload::json(c.args), {}});
        // A case that expected a status but was refused still fails here, because the error text
        // differs from the status.
        if (!a.ok()) {
            EXPECT_EQ(a.error()->text(), c.status_or_error) << c.args.dump();
            continue;
        }
        EXPECT_EQ((*a.json())["status"], c.status_or_error) << c.args.dump();
        EXPECT_EQ((*a.json())["localVersionYears"], c.local_years) << c.args.dump();
    }
}

// The cached judgment of a case receipt: the case note is taken when its
// text hashes to the receipt and its sidecar confirms the case.
TEST(CitationPreviewCases, TheCachedJudgmentIsTheOneTextThatHashesToTheReceipt) {
    // A plain TEST has no fixture, so it makes and removes its own copy.
    const fs::path kb = fs::temp_directory_path() / ("citation-kb-" + core::new_uuid_v4());
    fs::copy(QM_CITATION_KB_DIR, kb, fs::copy_options::recursive);
    // Must equal the body of the sample case note character for character, or the hash below
    // matches nothing.
    const std::string text =
        "法院认为：双方约定的违约金明显高于守约方因违约所受损失，违约方请求予以适当减少，符合《中华人民共和国民法典》"
        "第五百八十五条第二款的规定，本院予以支持。";
    DetailCitation receipt;
    receipt.kind = "case";
    receipt.targetId = "case:C2021JING01";
    receipt.label = "(2021)京01民终1号";
    receipt.caseNo = "(2021) 京01民终1号";  // ASCII brackets and a blank name the same case
    receipt.sourceId = "C2021JING01";
    receipt.contentHash = citation_receipts::content_hash_hex(text);
    receipt.contentChars = core::count_scalars(text);

    auto body = cached_judgment_body(kb, receipt);
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(*body, text);

    auto other_id = receipt;
    other_id.sourceId = "ANOTHER";  // the sidecar names another judgment: the note is not confirmed
    auto none = cached_judgment_body(kb, other_id);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    auto altered = receipt;
    altered.contentHash = citation_receipts::content_hash_hex("另一份判决");
    // The character count is still right, so the hash alone rules the note out. The result is an
    // empty value, not an error.
    EXPECT_FALSE(cached_judgment_body(kb, altered)->has_value());

    // Without an index the note alone is accepted.
    fs::remove(kb / "raw/yuandian-cache/index.json");
    // other_id was turned down while the index existed and now yields the text. value_or turns an
    // error into an empty optional, so an error fails the comparison.
    EXPECT_EQ(cached_judgment_body(kb, other_id).value_or(std::nullopt), text);
    std::error_code ec;
    fs::remove_all(kb, ec);
}

TEST(CitationPreviewPieces, PathsOrdinalsAndExcerpts) {
    // Trimming gives "././a\b.md", the backslash becomes "/", and both leading "./" are removed.
    EXPECT_EQ(normalize_cited_kb_path(" ././a\\b.md "), "a/b.md");
    EXPECT_EQ(normalize_cited_kb_path("//a.md"), "a.md");
    for (const char* bad : {"03", "+3", "0", "3.0", " 3", "-1", ""}) EXPECT_FALSE(ordinal_or_invalid_citation(bad)) << bad;
    // Passes only if the result holds a value and that value is 3.
    EXPECT_EQ(ordinal_or_invalid_citation("3"), 3);

    const auto identity = *citation_law_identity::identify_law_article_pair("民法典", 585);
    const auto item = [](const std::string& law, const std::string& article, const std::string& excerpt) {
        return Json{{"law", law}, {"article", article}, {"excerpt", excerpt}};
    };
    // Three traps: a failed execution with a matching excerpt, another law with the same article
    // number, and an execution without a display.
    const Json summaries = tool_execution_summaries({
        Json{{"tool_name", "law_db_search"}, {"outcome", "failed"},
             {"display", {{"success", true}, {"result_preview", {{"laws", {item("民法典", "585", "失败的")}}}}}}},
        Json{{"tool_name", "law_db_search"}, {"outcome", "succeeded"},
             {"display", {{"success", true},
                          {"result_preview", {{"laws", {item("民法典", "585", std::string(40, 'a')),
                                                        item("中华人民共和国公司法（2018年修正）", "585", "别的法"),
                                                        item("民法典", "第五百八十五条", std::string(60, 'b'))}}}}}}},
        Json{{"tool_name", "law_semantic_search"}},
    });
    EXPECT_TRUE(summaries[2]["display"].is_null());
    // "失败的" comes earlier in the list but belongs to the failed execution, so the 40 letters are
    // the first that count.
    EXPECT_EQ(first_cited_law_excerpt(summaries, identity), std::string(40, 'a'));
    // The longer excerpt is written as "第五百八十五条" and must still match article 585.
    EXPECT_EQ(longest_cited_law_excerpt(summaries, identity), std::string(60, 'b'));
}

}  // namespace
}  // namespace qm::citation_preview
