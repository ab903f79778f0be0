// The keyword search: query plans, snippets and their cleaning, ranking,
// folding raw notes into their cards, and what is never returned.
#include <dirent.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "law/local_kb/local_kb_test_support.h"
#include "law/local_kb/search.h"

namespace qm::local_kb {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Each query is checked for its article forms, its law name and the terms built from them. Digits
// also get a Chinese form, so 第585条 finds a text that writes 第五百八十五条; 0 gets none. In 公司法12345条
// only the last four digits count as the article, and the leading 1 stays with the name, giving
// 公司法1.
TEST(KbQueryPlanTest, ArticleFormsAndLawNames) {
    struct Case {
        const char* query;
        std::vector<std::string> forms;
        std::optional<std::string> law;
        bool digits_term;
    } cases[] = {
        {"民法典第五百八十五条", {"第五百八十五条"}, "民法典", false},
        {"民法典 第585条", {"第585条", "第五百八十五条"}, "民法典", true},
        {"第0条", {"第0条"}, std::nullopt, true},
        {"公司法12345条", {"第2345条", "第二千三百四十五条"}, "公司法1", true},
        {"违约金 调整", {}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto plan = build_kb_query_plan(c.query, false);
        EXPECT_EQ(plan.article_forms, c.forms) << c.query;
        EXPECT_EQ(plan.law_name, c.law) << c.query;
        // std::binary_search needs sorted input, so these checks also rely on the plan keeping its
        // terms in byte order.
        for (const auto& f : c.forms) EXPECT_TRUE(std::binary_search(plan.terms.begin(), plan.terms.end(), f)) << f;
        if (c.digits_term && !c.forms.empty()) {
            // 第 and 条 take three bytes each in UTF-8, so dropping three from the front and six
            // from the length leaves the bare digits: 第585条 gives 585.
            const std::string digits = c.forms[0].substr(3, c.forms[0].size() - 6);
            EXPECT_TRUE(std::binary_search(plan.terms.begin(), plan.terms.end(), digits)) << c.query;
        }
    }
    EXPECT_TRUE(build_kb_query_plan("   ", false).terms.empty());
    // Ten and twelve drop the leading 一 but 110 keeps it inside the number; a gap between digits
    // reads as one 零 (105, 1010), and trailing zeros are not read at all (1000).
    EXPECT_EQ(kb_chinese_numeral(10), "十");
    EXPECT_EQ(kb_chinese_numeral(12), "十二");
    EXPECT_EQ(kb_chinese_numeral(110), "一百一十");
    EXPECT_EQ(kb_chinese_numeral(105), "一百零五");
    EXPECT_EQ(kb_chinese_numeral(1010), "一千零一十");
    EXPECT_EQ(kb_chinese_numeral(1000), "一千");
}

// A short run is a term itself and also gives its pairs, so 违约金 yields three terms; Latin letters
// are lowered and stay joined to digits and underscores.
TEST(KbTokenizeTest, RunsPairsAndStopCharacters) {
    EXPECT_EQ(tokenize_kb_text("违约金ABC_1的"), (std::vector<std::string>{"违约金", "违约", "约金", "abc_1"}));
    // A run of ten characters gives only its nine overlapping pairs, not the whole run. 和 still
    // forms pairs inside it (共和, 和国), though standing alone below it gives no term.
    EXPECT_EQ(tokenize_kb_text("中华人民共和国民法典"),
              (std::vector<std::string>{"中华", "华人", "人民", "民共", "共和", "和国", "国民", "民法", "法典"}));
    EXPECT_EQ(tokenize_kb_text("和 与 的"), std::vector<std::string>{});
}

// Markup goes only where the words stay readable. A source line is dropped when it holds a file
// path but kept when it names a publication; bold marks stay between words and go inside brackets;
// a wiki link becomes its label, or else the file name without folder, extension and anchor.
TEST(KbSnippetTest, CleaningOfLines) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"| 甲 | 乙 |", "甲 乙"},
        {"|---|:--:|", ""},
        {"---", ""},
        {"> ## 标题", "标题"},
        {"#标签", "#标签"},
        {"来源：C:\\cases\\a.docx", ""},
        {"来源：最高人民法院公报", "来源：最高人民法院公报"},
        {"重点**违约**条款", "重点**违约**条款"},
        {"（**违约金**）", "（违约金）"},
        {"见 [[wiki/topics/合同解除.md#要件|解除要件]]", "见 解除要件"},
        {"见 [[wiki/topics/合同解除.md#要件]]", "见 合同解除"},
        {"[[链接]](http://x)", "[[链接]](http://x)"},
        {"- 列表项", "列表项"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_snippet_lines(c.in), c.out) << c.in;
}

// The term stands in the header's title too, so a window placed on the first match in the whole
// file would show front matter. The snippet has to begin at the body's own match.
TEST(KbSnippetTest, WindowNeverStartsInTheHeader) {
    const std::string raw = "---\ntitle: 违约金\n---\n违约金过高时可以请求调整。" + std::string(300, 'x');
    const std::string snippet = kb_snippet(raw, raw, {"违约金"}, 200);
    EXPECT_TRUE(snippet.starts_with("违约金过高")) << snippet;
    // With no match the snippet falls back to the start of the body. The limit counts characters,
    // not bytes: the ten expected here take 30 bytes.
    const std::string none = kb_snippet(raw, raw, {"不存在"}, 10);
    EXPECT_EQ(none, "违约金过高时可以请求");
}

// Each test gets its own base under a temporary folder, filled file by file through put and read
// back by a real search of the disk.
class KbSearchTest : public ::testing::Test {
protected:
    void SetUp() override { root_ = home_.path() / "kb"; }
    void put(std::string_view rel, const std::string& text) { qm::testing::write_file(root_ / rel, text); }
    // A failed search is recorded and returned as an empty list, so the caller's own checks still
    // run; ASSERT cannot be used here because it returns from the function without a value.
    std::vector<KbSearchHit> search(std::string_view q, KbSearchOptions o = {}) {
        auto hits = search_kb_entries(root_, q, o);
        EXPECT_TRUE(hits.has_value());
        return hits ? *hits : std::vector<KbSearchHit>{};
    }
    qm::testing::TempDir home_;
    fs::path root_;
};

// One base holds a file for each rule, and all of them contain the query, so a file missing from
// the hits was left out by a rule and not for want of a match.
TEST_F(KbSearchTest, FoldingCapsValidityAndTheCacheRules) {
    // Folding needs both sides: this note says it is carded, and the card below names it in
    // source_path.
    put("raw/notes/[参考文章] 解除通知.md",
        "---\nsource_label: 参考观点\nmaterial_kind: web_article\nwiki_status: carded\n---\n合同解除通知到达即生效。\n");
    put("wiki/sources/解除通知卡.md",
        "---\nsource_path: raw/notes/[参考文章] 解除通知.md\nsource_sha256: 0000\n---\n# 解除通知卡\n合同解除通知。\n");
    // The query in the title earns 24 and the topic folder 8, so this page has 32 before any BM25
    // score is added, close to the cap checked below.
    put("wiki/topics/合同解除.md", "# 合同解除专题\n" + std::string(40, 'a') + "合同解除合同解除合同解除\n");
    put("raw/notes/旧法.md", "---\nsxx: 已废止\n---\n合同解除旧规定。\n");
    // The same status as the note above, let in by the flag alone; the capitals show that the
    // flag's value is read without regard to case.
    put("raw/notes/历史.md", "---\nsxx: 已废止\nhistorical_research_only: TRUE\n---\n合同解除历史文本。\n");
    put("raw/yuandian-cache/法条-1_合同.md", "合同解除缓存\n");
    put("raw/yuandian-cache/SEARCH-abc.md", "合同解除检索结果\n");

    const auto hits = search("合同解除");
    std::vector<std::string> paths;
    for (const auto& h : hits) paths.push_back(h.relative_path);
    // The raw note stands behind its card; the card's digest no longer matches.
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "raw/notes/[参考文章] 解除通知.md"), 0);
    const auto card = std::find_if(hits.begin(), hits.end(), [](const auto& h) { return h.relative_path == "wiki/sources/解除通知卡.md"; });
    ASSERT_NE(card, hits.end());
    // Stops the test before the index below could read an empty list.
    ASSERT_EQ(card->meta.folded_originals.size(), 1u);
    EXPECT_EQ(card->meta.folded_originals[0].relative_path, "raw/notes/[参考文章] 解除通知.md");
    EXPECT_TRUE(card->meta.source_changed);
    // A reference-only topic page never scores 40 or more.
    const auto topic = std::find_if(hits.begin(), hits.end(), [](const auto& h) { return h.doc_type == "topic"; });
    ASSERT_NE(topic, hits.end());
    EXPECT_LE(topic->score, 39.0);
    KbHitMeta reference;
    reference.reference_only = true;
    // The page's own score may already lie under the cap, so the cap is also checked directly with
    // a score that is surely above it.
    EXPECT_EQ(adjust_kb_hit_score(52.5, "wiki/topics/x.md", reference), 39.0);
    // An inactive law only with historical_research_only, and marked.
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "raw/notes/旧法.md"), 0);
    const auto old = std::find_if(hits.begin(), hits.end(), [](const auto& h) { return h.relative_path == "raw/notes/历史.md"; });
    ASSERT_NE(old, hits.end());
    EXPECT_TRUE(old->non_current);
    EXPECT_EQ(old->validity, "非现行（已失效或废止，历史版本）");
    // Root never walks the cache; the cache scope skips saved searches.
    for (const auto& p : paths) EXPECT_FALSE(p.starts_with("raw/yuandian-cache/")) << p;
    // Naming the cache as the only scope leaves the notes and wiki pages out, so the one cached
    // article is the whole result.
    KbSearchOptions cache;
    cache.scopes = std::vector{KbSearchScope::YuandianCache};
    const auto cached = search("合同解除", cache);
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_EQ(cached[0].relative_path, "raw/yuandian-cache/法条-1_合同.md");
    EXPECT_EQ(cached[0].scope, "YuandianCache");
}

// The size limit is inclusive: a file of exactly kKbMaxFileBytes is searched and one byte more is
// not.
TEST_F(KbSearchTest, TheFiveMebibyteEdgeAndPathOnlyMatches) {
    // The term is four characters of three bytes, hence the 12 taken off the filler.
    const std::string exact = "保证期间" + std::string(kKbMaxFileBytes - 12, 'a');
    ASSERT_EQ(exact.size(), kKbMaxFileBytes);
    put("raw/notes/exact.md", exact);
    // It starts with the term as well, so only its size can keep it out.
    put("raw/notes/over.md", exact + "a");
    // The text lacks the term, so this note can be found only by its file name.
    put("raw/notes/保证期间笔记.md", "正文里没有这个词\n");
    const auto hits = search("保证期间");
    std::vector<std::string> paths;
    for (const auto& h : hits) paths.push_back(h.relative_path);
    EXPECT_NE(std::find(paths.begin(), paths.end(), "raw/notes/exact.md"), paths.end());
    EXPECT_EQ(std::find(paths.begin(), paths.end(), "raw/notes/over.md"), paths.end());
    EXPECT_NE(std::find(paths.begin(), paths.end(), "raw/notes/保证期间笔记.md"), paths.end());
}

// First the law and article bonuses decide the order, then the modification time does between
// equal scores.
TEST_F(KbSearchTest, LawArticleHitsAndEqualScoresByTime) {
    put("raw/notes/[国法]民法典.md", "# 民法典\n第五百八十五条 当事人可以约定一方违约时应当根据违约情况向对方支付一定数额的违约金。\n");
    // This note has the article too, but names the law only in its text. The law bonus asks for
    // the name in title or path, and the article bonus is given only after it, so the note earns
    // neither.
    put("raw/notes/随笔.md", "一点想法\n民法典 第五百八十五条\n");
    const auto hits = search("民法典第585条");
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].relative_path, "raw/notes/[国法]民法典.md");
    // The law name gives 24 and the article 60, so 84 is the floor; the BM25 part only adds to it,
    // since its idf is the logarithm of a number above 1.
    EXPECT_GE(hits[0].score, 84.0);
    EXPECT_EQ(hits[0].meta.tiers, std::vector<std::string>{"条文"});

    // The same text gives the same counts and length, so both notes score alike and only their
    // times can separate them.
    put("raw/notes/a.md", "同分的词\n");
    put("raw/notes/b.md", "同分的词\n");
    // Times are set by hand because two writes in a row may get nearly the same one; b.md is made
    // the newer, against the order of the names.
    const auto t = fs::file_time_type::clock::now();
    fs::last_write_time(root_ / "raw/notes/a.md", t - std::chrono::hours(2));
    fs::last_write_time(root_ / "raw/notes/b.md", t);
    const auto tie = search("同分");
    ASSERT_GE(tie.size(), 2u);
    EXPECT_EQ(tie[0].relative_path, "raw/notes/b.md");
}

// Enough files to be read on several threads, in large folders and in
// more small ones than are kept open at once, with non-candidates between
// them: equal scores come back newer first and otherwise in the order the
// folders list them, every time.
TEST_F(KbSearchTest, ManyFilesKeepTheWalkOrder) {
    const auto now = fs::file_time_type::clock::now();
    std::map<std::string, bool> newer;  // the candidates
    // Runs on across the folders, so each file name is unique and the mix of kinds does not
    // restart with each folder.
    int n = 0;
    std::vector<std::string> folders = {"raw/notes/甲", "raw/notes/乙", "raw/其他"};
    // Every second small folder holds its files one level deeper, so the walk has to go down and
    // come back between siblings.
    for (int k = 0; k < 100; ++k) folders.push_back("raw/小/" + std::to_string(k) + (k % 2 ? "/内" : ""));
    for (const auto& folder : folders) {
        // Three folders of 90 and a hundred of 3 make 570 files. 63 lack the term and another 22
        // are not UTF-8, which leaves 485 candidates.
        for (int i = 0; i < (folder.starts_with("raw/小/") ? 3 : 90); ++i, ++n) {
            const std::string rel = folder + "/" + std::to_string(1000 + n) + ".md";
            if (n % 9 == 4) {
                put(rel, "别的内容\n");
            } else if (n % 23 == 7) {
                // The byte FF never occurs in UTF-8, so the file is skipped although it contains
                // the term.
                put(rel, "同分的词 \xFF\n");  // not UTF-8: skipped
            } else {
                put(rel, "同分的词\n");
                // Each group shares one exact time. With their natural write times the files would
                // be ordered by time, and the walk order between equals would go untested.
                fs::last_write_time(root_ / rel, n % 2 ? now : now - std::chrono::hours(1));
                newer[rel] = n % 2;
            }
        }
    }
    // The walk's own order: each folder as it lists, folders entered where they stand.
    std::vector<std::string> listed;
    // The order in which a folder lists its entries is up to the file system, so the expected
    // order is read from the disk itself. It is a std::function because it calls itself by name.
    std::function<void(const fs::path&, const std::string&)> list = [&](const fs::path& dir, const std::string& rel) {
        DIR* d = ::opendir(dir.c_str());
        ASSERT_NE(d, nullptr);
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            const std::string r = rel.empty() ? name : rel + "/" + name;
            if (fs::is_directory(dir / name)) list(dir / name, r);
            else listed.push_back(r);
        }
        ::closedir(d);
    };
    list(root_, "");
    // All newer files come first, then the older ones, each group in walk order. The contains
    // check goes before the lookup, as operator[] would add the other files to the map.
    std::vector<std::string> expected;
    for (const bool first : {true, false})
        for (const auto& rel : listed)
            if (newer.contains(rel) && newer[rel] == first) expected.push_back(rel);
    ASSERT_GT(expected.size(), 400u);
    KbSearchOptions all;
    // Above the 485 candidates, so nothing is cut off and the whole order can be compared.
    all.limit = 1000;
    // Repeated because threads may finish in a different order on each run, and that must not show
    // in the result.
    for (int round = 0; round < 3; ++round) {
        std::vector<std::string> got;
        for (const auto& h : search("同分", all)) got.push_back(h.relative_path);
        ASSERT_EQ(got, expected);
    }
}

TEST_F(KbSearchTest, ExcerptReaderBannersAndRefusals) {
    put("raw/notes/旧版.md", "---\nsxx: 已修改\nsuperseded_note: 见 2023 年修订版\n---\n条文\n");
    // The length is passed because a string built from the bare literal would end at the NUL and
    // hold only ab.
    put("raw/notes/bin.md", std::string("ab\0cd", 5));
    // Backslashes in the path are taken as separators.
    const auto text = read_kb_entry_excerpt(root_, "raw\\notes\\旧版.md", std::nullopt, std::nullopt);
    ASSERT_TRUE(text.has_value());
    // A modified law is only called a historical version; the repealed one in the folding test is
    // also said to be no longer in force.
    EXPECT_TRUE(text->starts_with("> [!WARNING] historical_research_only：非现行（历史版本）。"));
    EXPECT_NE(text->find("\n> [!WARNING] 现行版本去向：见 2023 年修订版\n\n---\n"), std::string::npos);
    EXPECT_EQ(read_kb_entry_excerpt(root_, "../x.md", {}, {}).error().text(), "路径越界(疑似攻击):../x.md");
    EXPECT_EQ(read_kb_entry_excerpt(root_, "raw/notes/bin.md", {}, {}).error().text(), "文件疑似二进制(含 NUL):raw/notes/bin.md");
    EXPECT_TRUE(read_kb_entry_excerpt(root_, "raw/notes/none.md", {}, {}).error().text().starts_with("KB 文件不存在:raw/notes/none.md——"));
    // The path has no dots to give it away, so the refusal has to rest on where the link leads,
    // not on how the path is written.
    fs::create_symlink("/etc", root_ / "raw/outside");
    EXPECT_EQ(read_kb_entry_excerpt(root_, "raw/outside/hostname", {}, {}).error().kind, LocalKbError::Kind::PathEscape);
}

}  // namespace
}  // namespace qm::local_kb

namespace qm::local_kb {
namespace {

// Occurrences are counted without overlap at every alignment, short and
// long texts alike, as repeated finds would count them.
TEST(KbTermCountTest, CountsMatchRepeatedFinds) {
    qm::testing::TempDir home;
    const fs::path root = home.path() / "kb";
    std::string text;
    // The 0 to 6 leading x shift each block against the ones before it, so the terms begin at many
    // different offsets.
    for (int i = 0; i < 50; ++i) text += std::string(static_cast<size_t>(i % 7), 'x') + "违约金违约违约金金aa";
    qm::testing::write_file(root / "raw/notes/n.md", text);
    auto hits = search_kb_entries(root, "违约金", {});
    ASSERT_TRUE(hits.has_value());
    ASSERT_EQ(hits->size(), 1u);
    std::uint32_t expected = 0;
    // These are the three terms the query splits into, and match_count is their sum, so one place
    // can count for several. Each block has 违约 three times and the other two twice, 7 in all and
    // 350 over 50 blocks.
    for (const std::string term : {"违约", "违约金", "约金"})
        for (size_t at = text.find(term); at != std::string::npos; at = text.find(term, at + term.size())) ++expected;
    EXPECT_EQ((*hits)[0].match_count, expected);
}

}  // namespace
}  // namespace qm::local_kb
