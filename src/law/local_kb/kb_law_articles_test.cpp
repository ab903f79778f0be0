/*
 * Checks how a law article is looked up in a folder of notes and how a note's text is cut into
 * header, titles and articles. The fixture-based tests write real files into a temporary folder,
 * build an index over it and match the variant that the lookup returns. The plain tests pass
 * strings straight to the text rules and touch no disk. An index is a snapshot, so in each test
 * the order of writing notes and building the index decides what a lookup can see.
 */
#include "law/local_kb/kb_law_articles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "foundation/core/ids.h"

namespace qm::local_kb {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder below QM_TEST_HOME. The fresh UUID in the name keeps the notes of
// one test out of the index of another, and without the variable the fatal assertion in SetUp
// keeps the test body from running.
class KbLawArticlesTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* home = std::getenv("QM_TEST_HOME");
        ASSERT_NE(home, nullptr);
        root_ = fs::path(home) / ("kb-law-" + core::new_uuid_v4());
        fs::create_directories(root_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    void write(const std::string& relative, const std::string& text) {
        const fs::path p = root_ / relative;
        fs::create_directories(p.parent_path());
        // The unnamed stream is closed at the end of this statement, so the text is on disk before
        // an index is built. Binary mode keeps NUL bytes and line ends as given.
        std::ofstream(p, std::ios::binary) << text;
    }
    KbLawLookup find(const std::vector<std::string>& names, const std::string& reference) {
        // Builds a new index on every call, so a test can write another note between two lookups
        // and see its effect.
        return find_kb_law_article(build_kb_law_index(root_), names, reference);
    }
    fs::path root_;
};

std::string found_text(const KbLawLookup& lookup) {
    auto* f = std::get_if<KbLawFound>(&lookup);
    return f ? f->hit.article_text : std::string("<none>");
}

// The article runs over two lines and is closed by the "## 注释" heading, so lookups must return
// both lines but not the remark after it.
const std::string kCivilCode =
    "---\ntitle: 中华人民共和国民法典\nsxx: 现行有效\n---\n# 中华人民共和国民法典\n\n第三编 合同\n\n"
    "第五百八十五条 当事人可以约定一方违约时应当根据违约情况向对方支付一定数额的违约金。\n"
    "约定的违约金低于造成的损失的，人民法院可以增加。\n\n## 注释\n本条来自样本。\n";

TEST_F(KbLawArticlesTest, NumbersInEitherFormFindOneArticleAndRankDecides) {
    write("[元典法规] 民法典.md", kCivilCode);
    // Another text for the same article, but in a plain note of rank 3. The rank 0 note wins
    // outright, so the difference does not make the lookup ambiguous.
    write("raw/notes/笔记.md", "# 民法典\n\n第五百八十五条 律师摘抄的另一段文字。\n");
    const std::string expected =
        "第五百八十五条 当事人可以约定一方违约时应当根据违约情况向对方支付一定数额的违约金。\n"
        "约定的违约金低于造成的损失的，人民法院可以增加。";
    for (std::string ref : {"第五百八十五条", "585", "第585条"}) {
        auto lookup = find({"民法典"}, ref);
        EXPECT_EQ(found_text(lookup), expected) << ref;
    }
    // Blanks around a name are ignored, and an empty name beside a usable one does no harm.
    auto hit = std::get<KbLawFound>(find({" 中华人民共和国民法典 ", ""}, "585")).hit;
    EXPECT_EQ(hit.source_rank, 0);
    EXPECT_EQ(hit.relative_path, "[元典法规] 民法典.md");
    EXPECT_EQ(hit.law_name, "中华人民共和国民法典");
    EXPECT_EQ(hit.validity, "现行有效");
    EXPECT_TRUE(std::holds_alternative<KbLawNotFound>(find({"民法典"}, "第五百八十六条")));
    // A blank name must match no law, rather than every law.
    EXPECT_TRUE(std::holds_alternative<KbLawNotFound>(find({"  "}, "585")));
    EXPECT_TRUE(std::holds_alternative<KbLawNotFound>(find({"民法典"}, "不是条号")));
}

TEST_F(KbLawArticlesTest, DifferentTextsOfOneRankAreAmbiguous) {
    write("[国法] 民法典甲.md", "# 民法典\n\n第十条 处理民事纠纷，应当依照法律。\n");
    write("[国法] 民法典乙.md", "# 民法典\n\n第十条 处理民事纠纷，\n应当依照法律。\n");
    // Equal but for a line break: one text, the first note by path (乙 sorts before 甲).
    EXPECT_EQ(found_text(find({"民法典"}, "第十条")), "第十条 处理民事纠纷，\n应当依照法律。");
    write("[国法] 民法典丙.md", "# 民法典\n\n第十条 处理民事纠纷，应当依照习惯。\n");
    auto lookup = find({"民法典"}, "第十条");
    ASSERT_TRUE(std::holds_alternative<KbLawAmbiguous>(lookup));
    // Three notes but two texts: 甲 and 乙 differ only in whitespace and count as one, 丙 is the
    // second.
    EXPECT_EQ(std::get<KbLawAmbiguous>(lookup).distinct_texts, 2u);
}

TEST_F(KbLawArticlesTest, SingleArticleNotesAsCacheButNotAsWikiPage) {
    const std::string note = "---\ntitle: 中华人民共和国民法典第五百八十五条\n---\n当事人可以约定违约金。\n";
    // The body never names its article; only the title does. For a wiki page that is not enough,
    // while the same note in the cache folder below is accepted with its whole body as the
    // article.
    write("wiki/法条/民法典585.md", note);
    EXPECT_TRUE(std::holds_alternative<KbLawNotFound>(find({"民法典"}, "585")));
    write("raw/yuandian-cache/法条-民法典-585.md", note);
    auto hit = std::get<KbLawFound>(find({"民法典"}, "第五百八十五条")).hit;
    EXPECT_EQ(hit.article_text, "当事人可以约定违约金。");
    EXPECT_EQ(hit.source_rank, 1);
    EXPECT_EQ(hit.law_name, "中华人民共和国民法典");
    // The connectors' variant leaves single-article cache files out.
    EXPECT_TRUE(std::holds_alternative<KbLawNotFound>(
        find_kb_law_article_full_text(build_kb_law_index(root_), {"民法典"}, "585")));
}

TEST_F(KbLawArticlesTest, YearsInactiveNotesAndValidityLabels) {
    write("[国法] 公司法（2018年修正）.md", "---\ntitle: 中华人民共和国公司法（2018年修正）\n---\n第一条 旧文。\n");
    // A year in the requested name must agree with the year in the title; the next lookup names no
    // year and so accepts the 2018 text.
    EXPECT_TRUE(std::holds_alternative<KbLawNotFound>(find({"公司法（2020年修正）"}, "第一条")));
    EXPECT_EQ(found_text(find({"公司法"}, "第一条")), "第一条 旧文。");

    write("[国法] 合同法.md", "---\ntitle: 中华人民共和国合同法\nsxx: 废止\n---\n第一条 废止的文字。\n");
    // The article is present, but a note marked 废止 is not used as a source.
    EXPECT_TRUE(std::holds_alternative<KbLawNotFound>(find({"合同法"}, "第一条")));
    // A superseded_note entry alone does not exclude a note whose stated validity is still in
    // force.
    write("[国法] 劳动法.md",
          "---\ntitle: 中华人民共和国劳动法\nsuperseded_note: 另有新版\nsxx: 现行有效（2018修正）\n---\n第一条 劳动文字。\n");
    auto hit = std::get<KbLawFound>(find({"劳动法"}, "第一条")).hit;
    EXPECT_EQ(hit.validity, "现行有效（2018修正）");

    // The placeholder for an unmarked validity counts as unstated, not as a label.
    EXPECT_EQ(kb_entry_validity_label("---\nsxx: 未标注时效性\n---\n"), std::nullopt);
    EXPECT_EQ(kb_entry_validity_label("> 法规 ID：`x` | 时效性：`有效` | 其他\n"), "有效");
    EXPECT_EQ(kb_entry_validity_label("正文\n"), std::nullopt);
}

TEST(KbLawText, ArticleEndsAtHeadingsButNotAtSentences) {
    struct Case {
        std::string next;
        bool ends;
    };
    // Both 一、 lines start alike: the short title closes the article, while the full sentence
    // belongs to it and lets it run on to the last line.
    for (const auto& c : std::vector<Case>{{"第二章 合同的订立", true},
                                           {"一、一般规定", true},
                                           {"## 注释", true},
                                           {"---", true},
                                           {"一、当事人应当遵循公平原则，确定各方的权利和义务。", false}}) {
        const std::string body = "第十条 合同的内容由当事人约定。\n" + c.next + "\n尾行";
        const std::string expected =
            c.ends ? "第十条 合同的内容由当事人约定。" : "第十条 合同的内容由当事人约定。\n" + c.next + "\n尾行";
        EXPECT_EQ(extract_article_text(body, "第十条"), expected) << c.next;
    }
    // The quote and bold marks before the article number are dropped, but the closing ** stays in
    // the text. The request's 之1 matches the written 之一.
    EXPECT_EQ(extract_article_text("> **第十条之一** 新增的条文。", "第十条之1"), "第十条之一** 新增的条文。");
    // Two laws in one note with different texts: none; the same text twice counts once.
    EXPECT_EQ(extract_article_text("第十条 甲法。\n# 乙法\n第十条 乙法。", "10"), std::nullopt);
    // The copies differ by one blank, so they count as one text and the first is returned as
    // written.
    EXPECT_EQ(extract_article_text("第十条 同文。\n# 乙法\n第十条  同文。", "10"), "第十条 同文。");
    EXPECT_FALSE(is_structure_heading_line("一、当事人应当遵循公平原则，确定各方的权利和义务。"));
    // A comma alone does not turn a short title into a sentence.
    EXPECT_TRUE(is_structure_heading_line("一、总则，分则"));
    EXPECT_TRUE(is_structure_heading_line("**附 则**"));
}

TEST(KbLawText, HeadersTitlesAndTargets) {
    auto [header, body] = split_front_matter_and_body("\xEF\xBB\xBF---\r\ntitle: \"民法典\"\r\nname:\r\n---\r\n正文");
    EXPECT_EQ(front_matter_value(header, "title"), "民法典");
    EXPECT_EQ(front_matter_value(header, "name"), std::nullopt);
    EXPECT_EQ(body, "正文");
    EXPECT_EQ(split_front_matter_and_body("---\n未闭合\n").first, "");
    // A "#" without text is passed over and the search goes on to the next heading.
    EXPECT_EQ(kb_entry_law_titles("", "\n#\n# 标题一\n", "x.md"), std::vector<std::string>{"标题一"});
    EXPECT_EQ(kb_entry_law_titles("", "无标题", "[元典法规] 民法典.md"), std::vector<std::string>{"民法典"});
    // Titles come in a fixed order, title before law_name, whatever their order in the header. The
    // body heading is added after them, and the file name is not used.
    EXPECT_EQ(kb_entry_law_titles("law_name: 甲法\ntitle: 乙法", "# 丙法", "丁.md"),
              (std::vector<std::string>{"乙法", "甲法", "丙法"}));

    EXPECT_EQ(parse_article_target("第十条之1"), (ArticleTarget{10, "之一"}));
    EXPECT_EQ(normalize_article_suffix("之十二"), "之十二");
    EXPECT_EQ(normalize_article_suffix("一"), "");
    auto split = split_single_article_title("民法典_第五百八十五条");
    ASSERT_TRUE(split);
    EXPECT_EQ(split->first, "民法典");
    EXPECT_EQ(split->second, "第五百八十五条");
    // The folder outweighs the file name: a prefix that marks a whole regulation does not lift a
    // cached answer or a wiki page to rank 0.
    EXPECT_EQ(kb_source_rank("raw/yuandian-cache/[元典法规] x.md", ""), 1);
    EXPECT_EQ(kb_source_rank("wiki/[国法] x.md", ""), 2);
    EXPECT_EQ(kb_source_rank("raw/notes/x.md", "ingest_source: yuandian"), 0);
    EXPECT_EQ(kb_source_rank("raw/notes/x.md", ""), 3);
}

TEST_F(KbLawArticlesTest, TheScanReadsTheHeadOfEachNoteAndSkipsWhatIsNotOne) {
    write("exact.md", kCivilCode);
    write("capital.MD", kCivilCode);
    write("archive/old.md", kCivilCode);
    write(".hidden/x.md", kCivilCode);
    write(".dot.md", kCivilCode);
    write("SEARCH-x.md", kCivilCode);
    // A NUL byte this near the start makes the scan drop the note; in the next note it comes after
    // more than 9,000 bytes and is not noticed.
    write("binary-head.md", std::string("---\ntitle: 甲法\n---\n") + std::string(1, '\0') + "x");
    write("late-nul.md", kCivilCode + std::string(9000, 'a') + std::string(1, '\0'));
    write("too-big.txt", kCivilCode + std::string(5 * 1024 * 1024, 'a'));
    auto index = build_kb_law_index(root_);
    std::vector<std::string> paths;
    for (const auto& e : index.entries) paths.push_back(e.relative_path);
    EXPECT_EQ(paths, (std::vector<std::string>{"exact.md", "late-nul.md"}));
    // Only the head is read for the titles; the article itself comes from the whole file.
    EXPECT_EQ(found_text(find({"民法典"}, "585")).substr(0, 21), "第五百八十五条");
    EXPECT_TRUE(build_kb_law_index(root_ / "missing").entries.empty());
}

TEST_F(KbLawArticlesTest, AFolderThatCannotBeListedIsSkippedAndAMissingRootIsFlagged) {
    write("a.md", kCivilCode);
    write("z/z.md", kCivilCode);
    // Folders nested deeper than a path may name: the deepest cannot be
    // opened by its path (not a permission error), so the walk skips it.
    const std::string part(200, 'd');
    // fds[0] is the root and fds[i] the folder i levels down. Each level is made relative to its
    // parent's descriptor, so no call passes a long path, although 24 levels of 201 bytes add up
    // to 4,824, beyond Linux's 4,096-byte path limit.
    std::vector<int> fds{::open(root_.c_str(), O_RDONLY | O_DIRECTORY)};
    ASSERT_GE(fds.back(), 0);
    for (int i = 0; i < 24; ++i) {
        ASSERT_EQ(::mkdirat(fds.back(), part.c_str(), 0755), 0);
        fds.push_back(::openat(fds.back(), part.c_str(), O_RDONLY | O_DIRECTORY));
        ASSERT_GE(fds.back(), 0);
    }
    const int deep = ::openat(fds.back(), "deep.md", O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(deep, 0);
    ASSERT_EQ(::write(deep, kCivilCode.data(), kCivilCode.size()), static_cast<ssize_t>(kCivilCode.size()));
    ::close(deep);

    const auto index = build_kb_law_index(root_);
    std::vector<std::string> paths;
    for (const auto& e : index.entries) paths.push_back(e.relative_path);
    EXPECT_EQ(paths, (std::vector<std::string>{"a.md", "z/z.md"}));
    EXPECT_FALSE(index.root_missing);

    // Taken down from inside, where the names are short enough.
    ::unlinkat(fds.back(), "deep.md", 0);
    // Goes from the deepest folder upwards, because a folder must be empty before it can be
    // removed. The loop stops before index 0, the root, which TearDown deletes.
    for (std::size_t i = fds.size() - 1; i > 0; --i) {
        ::close(fds[i]);
        EXPECT_EQ(::unlinkat(fds[i - 1], part.c_str(), AT_REMOVEDIR), 0);
    }
    ::close(fds.front());

    const auto missing = build_kb_law_index(root_ / "missing");
    EXPECT_TRUE(missing.root_missing);
    EXPECT_TRUE(missing.entries.empty());
}

TEST_F(KbLawArticlesTest, TheSharedIndexAndItsKinds) {
    write("wiki/cards/民法典.md", kCivilCode);
    write("SEARCH-民法典.md", kCivilCode);
    write("big.bin", "第五百八十五条");
    auto index = build_kb_law_index(root_);
    ASSERT_EQ(index.entries.size(), 1u);
    EXPECT_EQ(index.entries[0].relative_path, "wiki/cards/民法典.md");

    KbHandle handle(root_);
    auto card = find_article_in_kb_laws({"民法典"}, "第五百八十五条", handle);
    ASSERT_TRUE(std::holds_alternative<KbArticleRecord>(card));
    EXPECT_EQ(kb_text_kind_label(std::get<KbArticleRecord>(card).kind), "本机知识库（来源卡）");
    // Built once: a note added later is seen by a new handle only.
    write("[元典法规] 民法典.md", kCivilCode);
    // The first lookup through this handle already fixed its index, so the answer is still the
    // wiki card; the new handle below sees both notes and prefers the whole regulation.
    EXPECT_EQ(std::get<KbArticleRecord>(find_article_in_kb_laws({"民法典"}, "585", handle)).kind, KbTextKind::SourceCard);
    KbHandle fresh(root_);
    EXPECT_EQ(std::get<KbArticleRecord>(find_article_in_kb_laws({"民法典"}, "585", fresh)).kind, KbTextKind::FullText);
    // A handle without a folder answers "unavailable", which callers can tell from an article that
    // was searched for and not found.
    KbHandle none(std::nullopt);
    EXPECT_TRUE(std::holds_alternative<KbArticleUnavailable>(find_article_in_kb_laws({"民法典"}, "585", none)));
    EXPECT_TRUE(kb_law_index_holds_law(*fresh.law_index(), {"民法典"}));
    EXPECT_FALSE(kb_law_index_holds_law(*fresh.law_index(), {"刑法"}));
}

}  // namespace
}  // namespace qm::local_kb
