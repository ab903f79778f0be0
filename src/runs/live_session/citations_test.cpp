// The citations an answered turn records, from the answer's citation block
// and the documents the run's tools read.
#include <gtest/gtest.h>

#include "agent/agent_tools/shaping.h"
#include "law/citation_receipts/citation_receipts.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"
#include "fs_test_support.h"
#include "runs/live_session/citations.h"
#include "runs/live_session/live_session.h"

namespace qm::live_session {
namespace {

// Checks how an answer's citations become the records kept with a turn. Each test gets its own
// data space, workspace, conversation and session rows, adds attachments under them where it needs
// documents, and fakes the tool executions that would have read those. Tests that start from
// answer text parse it with answer_citations_of and pass the entries, with the same executions, to
// assemble_turn_citations; the law cases call resolve_law_citation on executions alone. The
// attachment id ties the parts together: it is the row's key, the document_link_id of the fake
// read and the id of a scoped document.
class TurnCitations : public ::testing::Test {
protected:
    // Drawn anew for every test, because gtest builds a fresh fixture object per test while the
    // database is shared. Rows left by an earlier test then neither collide with these nor turn up
    // under this data space.
    std::string space = core::new_uuid_v4(), workspace = "ws-" + core::new_uuid_v4(),
                conversation = "conv-" + core::new_uuid_v4(), session = core::new_uuid_v4();
    static db::V5Database& database() { return db::testing::shared_business_database(); }
    void exec(const std::string& sql) { db::testing::exec_on(database(), sql); }

    // Parents go in before children: the workspace names the space, the conversation names the
    // workspace, and the session names the conversation. Another order would insert a row whose
    // parent does not exist yet.
    void SetUp() override {
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', " + t + ");" +
             "INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, title, created_at, updated_at) VALUES ('" +
             workspace + "', '" + space + "', 'standalone', '起草台', " + t + ", " + t + ");" +
             "INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, created_at, updated_at) "
             "VALUES ('" + conversation + "', '" + space + "', '" + workspace + "', '对话', " + t + ", " + t + ");" +
             "INSERT INTO agent_sessions (id, data_space_id, conversation_id, created_at, updated_at) VALUES ('" +
             session + "', '" + space + "', '" + conversation + "', " + t + ", " + t + ")");
    }
    // Returns the id of the new row, which the tests use as the document id. The display name and
    // the file name are separate arguments because the name lookup returns both. Paths and file
    // identity are built from the id, so two attachments with equal names still differ there.
    std::string attachment(const std::string& display, const std::string& file, bool removed = false) {
        const std::string id = "att-" + core::new_uuid_v4();
        exec("INSERT INTO workspace_attachments (id, data_space_id, workspace_id, filename, display_name, source_path, "
             "canonical_path, file_identity, source_sha256, byte_size, access_state, extraction_status, created_at, "
             "updated_at, removed_at) VALUES ('" + id + "', '" + space + "', '" + workspace + "', '" + file + "', '" +
             display + "', '/a/" + id + "', '/a/" + id + "', 'linux:" + id + "', '" + std::string(64, 'a') + "', 1, 'accessible', 'unsupported', "
             "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', " + (removed ? "'2026-01-02T00:00:00Z'" : "NULL") + ")");
        return id;
    }
    // No tool runs and no file is opened: the excerpt stands for everything the run saw of the
    // document, so a quote can be found in the read only if the excerpt contains it.
    static run_control::ToolExecutionRecord read(const std::string& id, const std::string& title,
                                                 const std::string& excerpt) {
        run_control::ToolExecutionRecord r;
        r.tool_name = "read_workspace_attachment";
        r.success = true;
        r.result = Json{{"citation",
                         {{"document_link_id", id}, {"workspace_attachment", true}, {"title", title}, {"excerpt", excerpt}}}};
        return r;
    }
};

TEST_F(TurnCitations, DisplayNamesAreTrimmedCutAndKeepDuplicates) {
    // Only the display name is padded, so trimming makes it equal to the file name. Both must
    // still come back, which shows that the list is not reduced to distinct names.
    const std::string padded = attachment("  借款合同.pdf ", "借款合同.pdf");
    auto names = load_reference_display_names(database(), padded, space, std::nullopt);
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::string>{"借款合同.pdf", "借款合同.pdf"}));
    // The row exists but has removed_at set. The lookup gives an empty list for it, not an error.
    const std::string removed = attachment("旧合同.pdf", "旧合同.pdf", true);
    EXPECT_TRUE(load_reference_display_names(database(), removed, space, std::nullopt)->empty());
    std::string long_name;
    // Each of the 600 characters takes three bytes in UTF-8, so the test tells a limit in
    // characters from one in bytes: 500 characters are 1500 bytes.
    for (int i = 0; i < 600; ++i) long_name += "字";
    const std::string long_id = attachment(long_name, "x.pdf");
    EXPECT_EQ(load_reference_display_names(database(), long_id, space, std::nullopt)->front().size(), 500u * 3);
    // An id that matches nothing is an empty success as well, also when a case id is given and the
    // materials of the case come into question.
    EXPECT_TRUE(load_reference_display_names(database(), "no-such", space, std::string("case-1"))->empty());
}

TEST_F(TurnCitations, AnswerEntriesAreCheckedAgainstTheReadsAndEveryReadIsRecorded) {
    const std::string contract = attachment("借款合同.pdf", "借款合同.pdf");
    const std::string receipt = attachment("收条.pdf", "收条.pdf");
    std::string long_title;
    // At 230 characters the title exceeds the 200 that a recorded source title keeps, which the
    // last expectation measures.
    for (int i = 0; i < 230; ++i) long_title += "长";
    const std::string long_doc = attachment(long_title, "long.pdf");
    // The order counts: reads without a recorded citation of their own follow the answer's entries
    // in this order, the receipt first and then the long title.
    const std::vector<run_control::ToolExecutionRecord> reads = {
        read(contract, "借款合同.pdf", "借款人应于2025年1月1日前归还全部借款本金。"),
        read(receipt, "收条.pdf", "已收到"),
        read(long_doc, long_title, "长文"),
    };
    // Three of these five entries survive. The receipt's quote is verified but only fuzzy, so that
    // entry gives no citation and the document returns through its read; the law entry with a
    // blank title is dropped. Three entries and two remaining reads make the five citations
    // expected below.
    const std::vector<AnswerCitation> answer = {
        {"doc", "借款合同.pdf", std::string("归还全部借款本金"), true, std::string("exact")},
        {"doc", "收条.pdf", std::string("已收到"), true, std::string("fuzzy")},  // not an exact find
        {"law", "民法典第六百七十五条", std::nullopt, false, std::nullopt},
        {"law", "   ", std::string("x"), false, std::nullopt},
        {"law", "民法典第五百七十七条", std::string("当事人一方不履行合同义务"), false, std::nullopt},
    };
    auto cites = assemble_turn_citations(database(), answer, reads, "借款应当归还。", space, session);
    ASSERT_TRUE(cites) << cites.error();
    ASSERT_EQ(cites->size(), 5u);
    EXPECT_EQ((*cites)[0].source_item_id, contract);
    EXPECT_EQ((*cites)[0].quote, "归还全部借款本金");  // the verified quote; the plain read changes nothing
    // No law tool ran and the entry brings no quote, so only the fixed sentence is left. The next
    // law entry has a quote of its own, and that is kept.
    EXPECT_EQ((*cites)[1].quote, "本轮未取得可展示的法条原文。");
    EXPECT_EQ((*cites)[2].quote, "当事人一方不履行合同义务");
    EXPECT_FALSE((*cites)[2].source_item_id);
    // Reads the answer never cited.
    EXPECT_EQ((*cites)[3].source_item_id, receipt);
    EXPECT_EQ((*cites)[3].quote, "已收到");  // picked from the read's excerpt
    // The cut keeps 200 characters and puts the ellipsis on top: 600 bytes plus 3, so 603 in all.
    EXPECT_EQ((*cites)[4].source_title.size(), 200u * 3 + std::string("…").size());
}

// The block that ends an answer, fenced or bare: its law and document
// entries in block order, each document quote graded against what the
// run's reads returned of that document (known by title or id).
TEST_F(TurnCitations, TheAnswersCitationBlockBecomesItsCheckedEntries) {
    const std::string contract = attachment("借款合同.pdf", "借款合同.pdf");
    const std::string receipt = attachment("收条.pdf", "收条.pdf");
    const std::vector<run_control::ToolExecutionRecord> reads = {
        read(contract, "借款合同.pdf", "借款人应于2025年1月1日前归还全部借款本金。"),
        read(receipt, "收条.pdf", "今收到张三交来借款本金十万元整。"),
    };
    // The first quote has a space that the read text lacks, so an exact match has to look past
    // whitespace. The second names its document by id instead of title and quotes words that were
    // never read. The fourth has a type that is neither law nor document.
    const std::string answer =
        "借款应当归还[1][2][3]。\n<CITATIONS>\n```json\n["
        R"({"ref":1,"type":"doc","source":"借款合同.pdf","quote":"应于2025年1月1日前 归还全部借款本金"},)"
        R"({"ref":2,"type":"doc","source":")" + receipt + R"(","quote":"借款人从未收到过任何一笔款项"},)"
        R"({"ref":3,"type":"law","source":"民法典第五百七十七条","quote":"当事人一方不履行合同义务的，应当承担违约责任。"},)"
        R"({"ref":4,"type":"web","source":"https://example.com/a"})"
        "]\n```\n</CITATIONS>";
    const auto entries = answer_citations_of(answer, reads);
    // Three out of four: the web entry is left out without an error and without disturbing the
    // order of the others.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].kind, "doc");
    EXPECT_EQ(entries[0].title, "借款合同.pdf");
    EXPECT_TRUE(entries[0].verified);
    EXPECT_EQ(entries[0].match_mode, "exact");
    EXPECT_EQ(entries[1].title, receipt);  // found by id, but the quote is not in what was read
    EXPECT_FALSE(entries[1].verified);
    EXPECT_EQ(entries[1].match_mode, "missing");
    EXPECT_EQ(entries[2].kind, "law");
    EXPECT_EQ(entries[2].quote, "当事人一方不履行合同义务的，应当承担违约责任。");

    auto cites = assemble_turn_citations(database(), entries, reads, answer, space, session);
    ASSERT_TRUE(cites) << cites.error();
    // The unverified receipt entry yields no citation at its place in the block. The receipt is
    // added from its read after all the answer's entries, which is why the law entry moves up to
    // second place.
    ASSERT_EQ(cites->size(), 3u);
    EXPECT_EQ((*cites)[0].source_item_id, contract);
    // The quote is recorded as the answer wrote it, space included, not as the matching passage of
    // the read has it.
    EXPECT_EQ((*cites)[0].quote, "应于2025年1月1日前 归还全部借款本金");
    EXPECT_EQ((*cites)[1].citation_kind, "law");
    EXPECT_EQ((*cites)[2].source_item_id, receipt);  // read, its unverified quote not taken

    // Neither a missing block nor one whose content is no array is an error: both give an empty
    // list, since the function has no other way to report them.
    EXPECT_TRUE(answer_citations_of("没有引用块的回答。", reads).empty());
    EXPECT_TRUE(answer_citations_of("回答。<CITATIONS>不是数组</CITATIONS>", reads).empty());
}

// A read returns part of a document; a quote from the rest of it is found
// in the whole text when the run's citation scope names that document, and
// only then. A scoped document the run never read verifies nothing.
TEST_F(TurnCitations, AQuoteBeyondTheReadIsFoundInTheScopedDocumentsWholeText) {
    // The scope holds paths and not texts, so this directory must stay in place until the last
    // call that is given the scope.
    qm::testing::TempDir dir;
    const std::string contract = attachment("借款合同.pdf", "借款合同.pdf");
    const std::string receipt = attachment("收条.pdf", "收条.pdf");
    const std::string unread = attachment("律师函.pdf", "律师函.pdf");
    // Puts a whole text on disk and returns its path, which is what a scope entry carries beside
    // the document id.
    const auto whole = [&](const std::string& name, const std::string& text) {
        qm::testing::write_file(dir.path() / name, text);
        return (dir.path() / name).string();
    };
    // The interest clause stands only in the contract's file, not in its read. The receipt is left
    // out of the scope although it was read, and the letter is in the scope although it was not
    // read, so each of the two conditions is missing once.
    const std::vector<agent_protocol::SourceDocument> scope = {
        {contract, whole("contract.md", "第一条 借款金额十万元。\n第五条 逾期还款的，按年利率百分之六支付利息。")},
        {unread, whole("letter.md", "请于七日内归还借款。")},
    };
    const std::vector<run_control::ToolExecutionRecord> reads = {
        read(contract, "借款合同.pdf", "第一条 借款金额十万元。"),
        read(receipt, "收条.pdf", "今收到借款十万元。"),
    };
    const std::string answer =
        "应付利息[1][2][3]。\n<CITATIONS>\n["
        R"({"ref":1,"type":"doc","source":"借款合同.pdf","quote":"按年利率百分之六支付利息"},)"
        R"({"ref":2,"type":"doc","source":"收条.pdf","quote":"另付利息五千元"},)"
        R"({"ref":3,"type":"doc","source":"律师函.pdf","quote":"请于七日内归还借款"})"
        "]\n</CITATIONS>";

    // The baseline: with the read alone the interest quote is not found, so its verification in
    // the next call can come only from the scoped file.
    const auto unscoped = answer_citations_of(answer, reads);
    ASSERT_EQ(unscoped.size(), 3u);
    EXPECT_FALSE(unscoped[0].verified);

    const auto entries = answer_citations_of(answer, reads, scope);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_TRUE(entries[0].verified);
    EXPECT_EQ(entries[0].match_mode, "exact");
    EXPECT_FALSE(entries[1].verified) << "not in the scope: graded on the read alone";
    EXPECT_FALSE(entries[2].verified) << "in the scope but never read";
    auto cites = assemble_turn_citations(database(), entries, reads, answer, space, session);
    ASSERT_TRUE(cites) << cites.error();
    ASSERT_FALSE(cites->empty());
    EXPECT_EQ((*cites)[0].source_item_id, contract);
    EXPECT_EQ((*cites)[0].quote, "按年利率百分之六支付利息");
}

// A law entry takes the article text a law tool returned, when exactly one
// law the run read matches the title and every returned text agrees; in
// every other case the answer's own quote stands, then the fixed sentence.
core::Json law_article_result(const std::string& id, const std::string& text) {
    core::Json result = {
        {"data", {{"fgmc", "中华人民共和国民法典"}, {"ftnum", "577"}, {"content", text}, {"id", id}}}};
    // The result passes through a receipt registry before it is returned, and so before law_read
    // shapes it, because a law result counts as evidence only with a citation receipt.
    citation_receipts::CitationReceiptRegistry registry;
    registry.record("get_law_article", result);
    return result;
}
// The result is filled in for a failed call too. The failed-read case therefore shows that the
// success flag alone keeps an otherwise usable text out.
run_control::ToolExecutionRecord law_read(const std::string& tool, const core::Json& result, bool success = true) {
    run_control::ToolExecutionRecord r;
    r.tool_name = tool;
    r.success = success;
    if (!success) r.error = "失败";
    r.result = agent_tools::shape_tool_result_preview(tool, result.dump());
    return r;
}
// A preview that carries the receipts' key but none of them, and one law item.
run_control::ToolExecutionRecord bare_law_item(std::string_view key, const std::string& excerpt) {
    run_control::ToolExecutionRecord r;
    r.tool_name = "get_regulation_detail";
    r.success = true;
    r.result = core::Json{{"laws", core::Json::array({{{"law", "民法典"}, {"article", "第577条"}, {"excerpt", excerpt}}})}};
    // The array under the key stays empty, yet that is enough for the item to count: in the case
    // with a second text it makes the read ambiguous. An empty key name leaves the entry out
    // altogether.
    if (!key.empty()) (*r.result)[std::string(key)] = core::Json::array();
    return r;
}

TEST_F(TurnCitations, ALawEntryTakesTheTextItsRunReadOnlyWhenThatTextIsUnambiguous) {
    const std::string article = "当事人一方不履行合同义务或者履行合同义务不符合约定的，应当承担违约责任。";
    const auto read_once = law_read("get_law_article", law_article_result("law577", article));
    // Stops here if shaping yields no law items, since the cases below would otherwise fail
    // without pointing to the cause.
    ASSERT_TRUE(read_once.result && read_once.result->contains("laws")) << read_once.result->dump();
    // The quote is padded on purpose: when it is used as the fallback, the expected text is the
    // trimmed one.
    const AnswerCitation with_quote{"law", "民法典第五百七十七条", std::string(" 答案自己的引文 "), false, std::nullopt};
    const AnswerCitation without_quote{"law", "民法典第五百七十七条", std::nullopt, false, std::nullopt};
    struct Case {
        const char* what;
        std::vector<run_control::ToolExecutionRecord> executions;
        AnswerCitation entry;
        std::string quote;
    };
    // The title writes the article in Chinese numerals and shortens the law's name, while the
    // reads carry 577 or 第577条 and in part the full name, so matching has to bridge both. Article
    // 578 of the same law must not match. Two law ids are ambiguous even with equal texts, whereas
    // the same law read twice with equal texts is not.
    const std::vector<Case> cases = {
        {"one read", {read_once}, with_quote, article},
        {"the same text twice", {read_once, read_once}, with_quote, article},
        {"a second text of the same article", {read_once, bare_law_item("detail_citations", "另一段条文")}, with_quote,
         "答案自己的引文"},
        {"the same text without a receipt of its own", {read_once, bare_law_item("detail_citation", article)},
         without_quote, article},
        {"two laws read match the title",
         {law_read("get_law_article", law_article_result("law577a", article)),
          law_read("get_law_article", law_article_result("law577b", article))},
         with_quote, "答案自己的引文"},
        {"a failed read", {law_read("get_law_article", law_article_result("law577", article), false)}, without_quote,
         "本轮未取得可展示的法条原文。"},
        {"a law item without the receipts' key", {bare_law_item("", article)}, without_quote,
         "本轮未取得可展示的法条原文。"},
        {"another article", {read_once},
         AnswerCitation{"law", "民法典第五百七十八条", std::nullopt, false, std::nullopt},
         "本轮未取得可展示的法条原文。"},
    };
    for (const auto& c : cases) {
        const auto got = resolve_law_citation(c.entry.title, c.entry, c.executions);
        EXPECT_EQ(got.quote, c.quote) << c.what;
        EXPECT_EQ(got.citation_kind, "law") << c.what;
        // Whichever text wins, the title stays as the answer wrote it, without the full name from
        // the read, and no item id is set.
        EXPECT_EQ(got.source_title, c.entry.title) << c.what;
        EXPECT_FALSE(got.source_item_id) << c.what;
    }
}

}  // namespace
}  // namespace qm::live_session
