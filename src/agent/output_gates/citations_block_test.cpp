/*
 * Runs literal replies through the block splitter and the document-quote check and compares
 * bodies, blocks and grades. The splitter is tried first because the quote check takes its body
 * and block from it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/output_gates/citations_block.h"

namespace qm::output_gates {
namespace {

// ---------------------------------------------------------------------------
// Citations block

TEST(CitationsBlock, SplitAndDocQuotes) {
    struct SplitCase {
        std::string text, body;
        std::optional<std::string> block;
    };
    // The three rows cover no marker, an unclosed block and a closed block with text behind it.
    // Only the first keeps its trailing whitespace.
    const std::vector<SplitCase> splits = {
        {"正文 \n", "正文 \n", std::nullopt},
        {"正文\n<CITATIONS> [1] ", "正文", "[1]"},
        {"正文\n\n\n<CITATIONS>\n[]\n</CITATIONS>\n\n结语  ", "正文结语", "[]"},
    };
    for (const auto& s : splits) {
        auto got = split_citations_block(s.text);
        EXPECT_EQ(got.body, s.body) << s.text;
        EXPECT_EQ(got.block, s.block) << s.text;
    }

    const std::string reply =
        "结论[1][2][3][4]\n<CITATIONS>\n```json\n["
        R"({"ref":1,"type":"doc","source":"d1","quote":" 借款金额为十万元 "},)"
        R"({"ref":2,"type":"doc","source":"nope","quote":"任意"},)"
        R"({"ref":3,"type":"doc","source":"d1","quote":"  "},)"
        R"({"ref":4,"type":"law","source":"民法典","quote":"不在文中"},)"
        R"({"ref":-1,"type":"doc","source":"d1"},{"ref":5,"type":"doc"})"
        "]\n```\n</CITATIONS>";
    // Both documents share the id "d1" and only the first holds the quoted words, so the "exact"
    // grade depends on the first match winning.
    const std::vector<CaseDocumentText> docs = {{"d1", "双方确认借款金额为十万元。"}, {"d1", "另一份"}};
    auto checked = check_reply_doc_citations(reply, docs);
    EXPECT_EQ(checked.body, "结论[1][2][3][4]");
    // Six entries go in and four come out: the one with ref -1 and the one without a source are
    // dropped.
    ASSERT_EQ(checked.citations.size(), 4u);
    EXPECT_EQ(checked.citations[0].quote_status, "exact");
    EXPECT_TRUE(checked.citations[0].quote_verified);
    EXPECT_EQ(checked.citations[1].quote_status, "missing");
    EXPECT_FALSE(checked.citations[1].quote_verified);
    // A blank quote and a "law" citation are not graded at all, so their status is unset rather
    // than "missing".
    EXPECT_EQ(checked.citations[2].quote_status, std::nullopt);
    EXPECT_EQ(checked.citations[3].quote_status, std::nullopt);
    // A block that holds a single object instead of an array gives no citations.
    EXPECT_TRUE(check_reply_doc_citations("正文<CITATIONS>{\"ref\":1}</CITATIONS>", docs).citations.empty());
}

}  // namespace
}  // namespace qm::output_gates
