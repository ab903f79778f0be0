// The method on its own: terms, passages, and the law index over the
// sample law file and over a small file of our own.
#include <gtest/gtest.h>

#include <filesystem>

#include "fs_test_support.h"
#include "kb_index.h"
#include "law_db_builder.h"
#include "law_index.h"
#include "lsa_text.h"

namespace qm::law_semantic_service {
namespace {

namespace fs = std::filesystem;

// EXPECT is used because GoogleTest's ASSERT macros need a function returning void. On failure an
// empty method is returned, so the test is already marked as failed but the helper does not
// dereference a missing value.
LsaMethodFiles method() {
    auto m = read_lsa_method(QM_LSA_METHOD_DIR);
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error());
    return m ? *m : LsaMethodFiles{};
}

TEST(LsaText, CountsDictionaryWordsAndHanPairsAndLeavesOutStopWords) {
    // The comment line and the blank line are not counted, which leaves the two words.
    const auto stop = parse_stopwords("// comment\n的\n应当\n\n");
    EXPECT_EQ(stop.size(), 2u);
    LsaTokenizer tokenizer(&stop);
    const TermCounts t = tokenizer.terms("违约金的数额，应当 Contract");
    // Terms with "#" are whole words, those without it are pairs of neighbouring Han characters.
    // The prefix keeps a two-character word and the same two characters as a pair apart.
    EXPECT_EQ(t.count("#数额"), 1u);  // dictionary words
    EXPECT_EQ(t.count("违约"), 1u);  // pairs
    EXPECT_EQ(t.count("约金"), 1u);
    EXPECT_EQ(t.count("#contract"), 1u);  // Latin words in lower case
    EXPECT_EQ(t.count("#应当"), 0u);      // a stop word as a word and as a pair
    EXPECT_EQ(t.count("应当"), 0u);
    EXPECT_EQ(t.count("#的"), 0u);
    EXPECT_EQ(t.count("金的"), 1u);  // a pair across a stop character still counts
    EXPECT_EQ(t.count("额应"), 0u);  // punctuation breaks the run
}

TEST(KbPassages, CutAtParagraphsAndSentencesOnCharacterBoundaries) {
    std::string long_paragraph;
    for (int i = 0; i < 60; ++i) long_paragraph += "当事人应当按照约定全面履行义务。";  // 48 bytes a sentence
    // The indented heading and the short paragraphs come before the long one and a short one
    // follows it, so the text exercises gathering, splitting and the restart after a split. The
    // long paragraph has 60 × 48 = 2880 bytes and should give pieces of 1200, 1200 and 480.
    const std::string text = "  # 标题\n\n第一段。\n第一段续。\n\n\n第二段\n\n" + long_paragraph + "\n\n结尾  \n";
    const auto spans = cut_passages(text);
    ASSERT_GE(spans.size(), 4u);
    // Short paragraphs are gathered into one passage, white space trimmed.
    EXPECT_EQ(text.substr(spans[0].start, spans[0].end - spans[0].start), "# 标题\n\n第一段。\n第一段续。\n\n\n第二段");
    // Carrying the last end along checks that the passages are in text order and do not overlap.
    std::uint64_t previous_end = 0;
    for (const auto& s : spans) {
        EXPECT_LT(s.start, s.end);
        EXPECT_GE(s.start, previous_end);
        EXPECT_LE(s.end - s.start, kPassageMaxBytes);
        const std::string piece = text.substr(s.start, s.end - s.start);
        EXPECT_NE(static_cast<unsigned char>(piece.front()) & 0xC0, 0x80u);  // never inside a character
        // The byte just after a passage must start a character too, otherwise the cut would have
        // split one. At the end of the text there is no such byte to test.
        EXPECT_TRUE(s.end == text.size() || (static_cast<unsigned char>(text[s.end]) & 0xC0) != 0x80);
        previous_end = s.end;
    }
    // The long paragraph is cut after sentence ends.
    const auto& cut = spans[1];
    EXPECT_TRUE(text.substr(cut.start, cut.end - cut.start).ends_with("。"));
    EXPECT_EQ(text.substr(spans.back().start, spans.back().end - spans.back().start), "结尾");
    // A text of only white space must give no passage rather than an empty one.
    EXPECT_TRUE(cut_passages(" \n\n \t").empty());
}

// A question in everyday words, with the law and the article number that should be found for it.
struct Paraphrase {
    const char* query;
    const char* law;
    const char* article;
};

TEST(LawIndex, FindsTheArticleAParaphraseMeansOnTheSampleFile) {
    const auto m = method();
    auto index = build_law_index(QM_LAW_SAMPLE_DB, m);
    ASSERT_TRUE(index.has_value()) << index.error();
    EXPECT_EQ(index->facts.corpus_version, "sample-2026.1");
    const Paraphrase cases[] = {
        {"对方不按合同办事给我造成了损失，能要求赔偿吗", "中华人民共和国民法典", "第五百八十四条"},
        {"公司一直没和员工签书面劳动合同要付双倍工资吗", "中华人民共和国劳动合同法", "第八十二条"},
        {"合同里约定的违约金太高了可以请求法院减少", "中华人民共和国民法典", "第五百八十五条"},
    };
    // The tokenizer is given the address of the stop words, so m must stay alive as long as it is
    // used.
    LsaTokenizer tokenizer(&m.stopwords);
    for (const auto& c : cases) {
        // The query goes through the same tokenizer and model as the articles, which is what makes
        // the dot products comparable.
        const auto hits = rank_rows(index->vectors, index->model.project(tokenizer.terms(c.query)), 3);
        ASSERT_FALSE(hits.empty()) << c.query;
        bool found = false;
        for (const auto& h : hits) {
            const auto& a = index->articles[h.article];
            // The expected article may stand at any of the three places; the test does not demand
            // that it comes first.
            found |= a.law_name == c.law && a.article_number == c.article;
        }
        EXPECT_TRUE(found) << c.query << " → " << index->articles[hits[0].article].law_name
                           << index->articles[hits[0].article].article_number;
        for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_LE(hits[i].score, hits[i - 1].score);
    }
    // Nothing the method knows gives no hits at all.
    EXPECT_TRUE(rank_rows(index->vectors, index->model.project(tokenizer.terms("xyzzy")), 5).empty());
}

TEST(LawIndex, HoldsCurrentAndPendingArticlesWithoutLocalRegulationsAndSurvivesSaving) {
    qm::testing::TempDir dir;
    // Builds a law with two articles. The first gets the given text, the second the same sentence
    // in every law, so the laws differ only in article one and in their metadata.
    auto version = [](std::string name, std::string type, std::string status, std::string text) {
        law_builder::StatuteVersion v;
        v.law_name = std::move(name);
        v.law_type = std::move(type);
        v.status = std::move(status);
        v.effective_date = "2024-01-01";
        law_builder::StatuteArticle a;
        a.number = "第一条";
        a.number_num = 1;
        a.content = std::move(text);
        v.articles.push_back(a);
        // push_back stored a copy, so the same object can be changed and added again as the second
        // article.
        a.number = "第二条";
        a.number_num = 2;
        a.suffix = "之一";
        a.content = "出租人应当按照约定将租赁物交付承租人。";
        v.articles.push_back(a);
        return v;
    };
    const fs::path db = dir / "law_data.db";
    // Of the four laws one is in force, one not yet in force, one repealed and one a local
    // regulation. The last two use nearly the same loan wording as the first, so they would be
    // likely matches if they were not left out.
    ASSERT_TRUE(law_builder::write_law_db(db, {"t-1", "", ""},
                                          {version("现行法", "法律", "现行有效", "借款人应当按照约定的期限返还借款。"),
                                           version("将来法", "法律", "尚未施行", "保证人与债权人可以约定保证的方式。"),
                                           version("旧法", "法律", "已废止", "借款人应当按期返还借款。"),
                                           version("某省条例", "地方性法规", "现行有效", "借款人应当按期返还借款。")})
                    .has_value());
    const auto m = method();
    auto index = build_law_index(db, m);
    ASSERT_TRUE(index.has_value()) << index.error();
    std::vector<std::string> laws;
    for (const auto& a : index->articles) laws.push_back(a.law_name + a.article_number + a.article_suffix);
    // Two laws with two articles each remain, in database order, and the suffix is kept apart from
    // the number until it is joined here.
    EXPECT_EQ(laws, (std::vector<std::string>{"现行法第一条", "现行法第二条之一", "将来法第一条", "将来法第二条之一"}));

    // The path contains folders below the temporary directory, so saving also has to create the
    // target's parent folders.
    const fs::path file = dir / "home" / kIndexRelativePath;
    ASSERT_TRUE(save_law_index(*index, file).has_value());
    auto facts = read_index_facts(file);
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->law_db_signature, "corpus:t-1");
    EXPECT_EQ(facts->method_fingerprint, index->facts.method_fingerprint);
    auto loaded = load_law_index(file);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->basis_id, index->basis_id);
    LsaTokenizer tokenizer(&m.stopwords);
    const auto query = tokenizer.terms("借款人什么时候返还借款");
    // The same query is ranked with the index in memory and with the reloaded one. This covers
    // terms, weights, basis and article vectors together, since a change in any of them could
    // shift the result.
    const auto a = rank_rows(index->vectors, index->model.project(query), 4);
    const auto b = rank_rows(loaded->vectors, loaded->model.project(query), 4);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(index->articles[a[0].article].law_name, "现行法");
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].article, b[i].article);
        // The order must be identical, while the scores may differ by a small rounding error.
        EXPECT_NEAR(a[i].score, b[i].score, 1e-5);
    }
    // A damaged index file is not loaded.
    std::ofstream(file, std::ios::trunc) << "not sqlite";
    EXPECT_FALSE(load_law_index(file).has_value());
    EXPECT_FALSE(read_index_facts(file).has_value());
}

}  // namespace
}  // namespace qm::law_semantic_service
