/*
 * Checks how a typed query becomes terms, a citation to open, a knowledge-base article and notes.
 * Most tests go through the registered command over a temporary library and knowledge base, so
 * saved settings, glossary files and the law source all take part. The source-opening test calls
 * the interpreter directly with its own inputs, and the last three tests exercise the title rules
 * and table parsers alone. Results are compared as whole JSON values or exact notes, so a change
 * of wording in a note fails here too.
 */
#include "tools/legal_research/interpretation.h"

#include <filesystem>
#include <fstream>

#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"

#include "tools/legal_research/commands.h"
#include "tools/legal_research/glossary.h"
#include "law/law_source/law_source_test_support.h"
#include "foundation/settings/v5_settings.h"

namespace qm::legal_research {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Gives each test a knowledge base with one glossary file and a local sample library. Tests that
// need another source switch it by saving settings again, which later interpret calls then read.
class ResearchInterpretationTest : public law_source::testing::LawSourceTest {
protected:
    void SetUp() override {
        // The base set-up has to run first, because the paths and the command table used below
        // come from the base fixture.
        LawSourceTest::SetUp();
        register_legal_research_commands(table);
        kb_ = base_ / "kb";
        fs::create_directories(kb_ / "wiki" / "glossary");
        // Covers two row shapes: a list item with a bold key and a "##" tail, and a bare row. Both
        // separate their phrasings with a full-width semicolon.
        write_text(kb_ / "wiki" / "glossary" / "同义词.md",
                   "# 本所行话\n- **走账** => 资金往来；转账记录 ## 借贷\n老赖 => 失信被执行人；限制消费\n");
        auto paths = v5_paths();
        auto doc = settings::load_or_create_v5_settings(paths, base::AppVariant::Stable);
        ASSERT_TRUE(doc.has_value());
        // The root is changed in the loaded document and then written back, so the commands meet
        // it as a saved setting and not as an argument.
        settings::ensure_migrated(*doc).knowledge.local_kb_root = kb_.string();
        ASSERT_TRUE(settings::update_v5_settings(paths, base::AppVariant::Stable, *doc).has_value());
        ok(call("save_v5_law_source", {{"source", "local"}}));
        ok(call("save_v5_law_db_path", {{"path", sample_copy()}}));
    }
    Json interpret(const std::string& query) { return ok(call("interpret_v5_research_query", {{"query", query}})); }

    fs::path kb_;
};

TEST_F(ResearchInterpretationTest, CitationsOverTheSampleLibrary) {
    EXPECT_EQ(interpret("民法典第五百八十五条"),
              Json::parse(R"({"terms":[{"text":"民法典第五百八十五条","origin":"original"}],
                "direct":{"law_name":"中华人民共和国民法典","article_number":"第五百八十五条","article_suffix":"","effective_date":null},
                "notes":["认出法名与条号，直接打开该条。"]})"));

    // The outer spaces are gone from the term, yet the term keeps the abbreviation as typed. Only
    // the citation carries the full law name, and the renaming note takes the place of the plain
    // "recognised" one.
    auto renamed = interpret(" 民诉法第一百二十二条 ");
    EXPECT_EQ(renamed["direct"]["law_name"], "中华人民共和国民事诉讼法");
    EXPECT_EQ(renamed["notes"], Json::parse(R"(["按《中华人民共和国民事诉讼法》取条（原写《民诉法》）"])"));
    EXPECT_EQ(renamed["terms"][0]["text"], "民诉法第一百二十二条");

    // The suffix 之一 belongs to the article's identity and is returned apart from the number. The
    // paragraph 第二款 is no part of it, so it only adds a second note saying that the whole article
    // was opened.
    auto clause = interpret("刑法第一百三十三条之一第二款");
    EXPECT_EQ(clause["direct"]["article_suffix"], "之一");
    EXPECT_EQ(clause["notes"], Json::parse(R"(["认出法名与条号，直接打开该条。","已打开整条，「第二款」在条文内。"])"));

    EXPECT_EQ(interpret("民法典第一条、第三条")["notes"], Json::parse(R"(["认出《民法典》2 个条号。"])"));
    // The library does not hold this old law's text: no count.
    EXPECT_EQ(interpret("物权法第一条、第二条")["notes"], Json::array());
    // A well-formed citation is not enough: without the article's text in the library there is no
    // direct entry to open.
    auto missing = interpret("民法典第四条");
    EXPECT_FALSE(missing.contains("direct"));
}

TEST_F(ResearchInterpretationTest, TheLawServiceAnswersWhatTheLocalFileAnswers) {
    const std::vector<std::string> queries = {"民法典第五百八十五条", "民诉法第一百二十二条", "民法典第一条、第三条",
                                              "刑法第一百三十三条之一第二款", "民法典第四条"};
    // The local answers must be collected before the service is configured, since both rounds read
    // the same saved source setting.
    std::vector<Json> local;
    for (auto& q : queries) local.push_back(interpret(q));
    start_service(sample_copy("served.db"), law_source::testing::kServiceToken);
    ok(call("save_v5_law_nas_token", {{"token", law_source::testing::kServiceToken}}));
    ok(call("save_v5_law_source", {{"source", "nas"}, {"nasUrl", service_url()}}));
    // Only the notes' name of the law source differs.
    for (std::size_t i = 0; i < queries.size(); ++i)
        EXPECT_EQ(interpret(queries[i]).dump(), core::replace_every(local[i].dump(), "本机法条库", "NAS 法条库"))
            << queries[i];
}

TEST_F(ResearchInterpretationTest, TheKnowledgeBaseSuppliesWhatTheLibraryLacks) {
    // The front matter's sxx value is expected back as the article's validity, and the title
    // without the file name's prefix and suffix as the law name.
    write_text(kb_ / "[元典法规] 上海市住宅物业管理规定_sh1.md",
               "---\ntitle: 上海市住宅物业管理规定\nsxx: 现行有效\n---\n# 上海市住宅物业管理规定\n\n"
               "第十条 业主大会由物业管理区域内全体业主组成。\n");
    // Two files claim the same article with different bodies. Neither may be preferred, so the
    // expected note gives their number and says that none was used.
    write_text(kb_ / "raw" / "notes" / "两份民法典.md", "# 民法典\n\n第四条 甲文。\n");
    write_text(kb_ / "raw" / "notes" / "另一份民法典.md", "# 民法典\n\n第四条 乙文。\n");
    const Json kb_article = Json::parse(R"({"law_name":"上海市住宅物业管理规定","article_number":"第十条",
        "content":"第十条 业主大会由物业管理区域内全体业主组成。",
        "relative_path":"[元典法规] 上海市住宅物业管理规定_sh1.md","source":"本机知识库（法规全文）","validity":"现行有效"})");

    auto found = interpret("上海市住宅物业管理规定第十条");
    EXPECT_FALSE(found.contains("direct"));
    EXPECT_EQ(found["kb_article"], kb_article);
    EXPECT_EQ(found["notes"], Json::parse(R"(["本机法条库没有这一条，本机知识库（法规全文）里有原文。"])"));
    EXPECT_EQ(interpret("民法典第四条")["notes"],
              Json::parse(R"(["本机法条库没有这一条；本机知识库里有 2 份内容不同的原文，没有采用。"])"));
    // Not a law title and not known to the library: no note.
    EXPECT_EQ(interpret("某某做法第十条")["notes"], Json::array());

    // With the law source off the same article is still found in the knowledge base. Only the note
    // changes, because it may no longer claim that the library lacks the article.
    ok(call("save_v5_law_source", {{"source", "off"}}));
    auto off = interpret("上海市住宅物业管理规定第十条");
    EXPECT_EQ(off["kb_article"], kb_article);
    EXPECT_EQ(off["notes"], Json::parse(R"(["已选不用法条库，本机知识库（法规全文）里有原文。"])"));
    EXPECT_EQ(interpret("上海市住宅物业管理规定第十二条")["notes"],
              Json::parse(R"(["本机知识库没有这一条；即查不联网，元典未查。"])"));
}

TEST_F(ResearchInterpretationTest, BlanksAndJargon) {
    // Taken before the queries and compared at the end: blank input and plain jargon must not add
    // a law-source line to the log.
    const auto failures = count_lines("[law-source]");
    EXPECT_EQ(interpret(" \u3000 "), Json::parse(R"({"terms":[],"notes":["请输入要查的内容。"]})"));

    // The lawyer's row replaces the seed's at its place; a new word is appended.
    auto jargon = interpret("老赖走账怎么办");
    // The original query stays the first term, and each added phrasing names the jargon word it
    // came from. The 走账 row holds two phrasings, but after the two of 老赖 only its first one is
    // expected here.
    EXPECT_EQ(jargon, Json::parse(R"({"terms":[
        {"text":"老赖走账怎么办","origin":"original"},
        {"text":"失信被执行人","origin":"glossary","from":"老赖"},
        {"text":"限制消费","origin":"glossary","from":"老赖"},
        {"text":"资金往来","origin":"glossary","from":"走账"}],
      "notes":["行话「老赖」→ 已加 2 条规范说法","行话「走账」→ 已加一条规范说法"]})"));
    EXPECT_EQ(interpret("终本")["notes"], Json::parse(R"(["行话「终本」→ 已加一条规范说法"])"));
    // A phrasing equal to the query is not added twice.
    EXPECT_EQ(interpret("终结本次执行程序终本")["terms"].size(), 2u);
    EXPECT_EQ(count_lines("[law-source]"), failures);
}

TEST_F(ResearchInterpretationTest, SourceNotOpenedWithoutACitation) {
    int opened = 0;
    // The callback counts its calls and reports the source as off, which makes visible when the
    // interpreter asks for the library at all.
    InterpretationInputs inputs{[&] {
                                    ++opened;
                                    return law_source::LawSourceOpen(law_source::SourceOff{});
                                },
                                std::nullopt};
    interpret_research_query("   ", inputs);
    interpret_research_query("背靠背条款是否有效", inputs);
    EXPECT_EQ(opened, 0);
    // One citation opens the source exactly once. With the source off and no knowledge-base root
    // there is nothing to report, so the direct entry is absent and the notes stay empty.
    auto off = interpret_research_query("民法典第五百八十五条", inputs);
    EXPECT_EQ(opened, 1);
    EXPECT_FALSE(off.direct.has_value());
    EXPECT_EQ(interpretation_to_json(off), Json::parse(R"({"terms":[{"text":"民法典第五百八十五条","origin":"original"}],"notes":[]})"));
}

TEST(ResearchRules, TitlesSourcesAndRepealedLaws) {
    for (std::string_view title : {"劳动合同法", "民法典", "某某办法(试行)", "某某办法（试行）", "中华人民共和国民法典"})
        EXPECT_TRUE(is_probable_law_title(title)) << title;
    // Ending in 法 does not make a title: 说法, 看法 and 处理方法 are everyday words, and 法 alone names no
    // law.
    for (std::string_view word : {"说法", "看法", "法", "处理方法", "合同"}) EXPECT_FALSE(is_probable_law_title(word)) << word;
    // Several sources are joined and take 都没有, a single one takes 没有, and an empty list gives an
    // empty string.
    EXPECT_EQ(sources_without_article({"本机法条库", "本机知识库"}), "本机法条库、本机知识库都没有");
    EXPECT_EQ(sources_without_article({"本机知识库"}), "本机知识库没有");
    EXPECT_EQ(sources_without_article({}), "");
    // Book-title marks and inner spaces do not matter, and the short name leads to the same full
    // name. A law outside the repealed set gives no value.
    EXPECT_EQ(full_name_of_repealed_civil_law("《中华人民共和国合同法》"), "中华人民共和国合同法");
    EXPECT_EQ(full_name_of_repealed_civil_law(" 合同 法 "), "中华人民共和国合同法");
    EXPECT_EQ(full_name_of_repealed_civil_law("民法典"), std::nullopt);
}

TEST(ResearchGlossary, JargonLinesAndOrder) {
    // Of the five rows only two entries remain. The row with nothing but separators and the row
    // without an arrow yield none, and the second 甲 row replaces the phrasings of the first,
    // backticks or not.
    auto table = parse_jargon_table(
        "- **老赖** => 失信被执行人；限制消费 ## 执行\n砍头息 => ；；\n没有箭头\n`甲` => a; a ;b\n甲 => c\n");
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].phrasings, (std::vector<std::string>{"失信被执行人", "限制消费"}));
    EXPECT_EQ(table[1].key, "甲");
    EXPECT_EQ(table[1].phrasings, (std::vector<std::string>{"c"}));
    // Three of the four keys occur in the query, and 保证 does not. The longer 公司对外担保 must come
    // before 对外担保 although the table lists it second.
    JargonTable keys{{"对外担保", {"x"}}, {"公司对外担保", {"y"}}, {"担保", {"z"}}, {"保证", {"w"}}};
    auto matches = matching_jargon_entries("公司对外担保能否追偿", keys);
    ASSERT_EQ(matches.size(), 3u);
    EXPECT_EQ(matches[0].key, "公司对外担保");
    EXPECT_EQ(matches[1].key, "对外担保");
}

TEST(ResearchGlossary, FilesOverTheBuiltInTables) {
    const char* home = std::getenv("QM_TEST_HOME");
    ASSERT_NE(home, nullptr);
    // A fresh identifier in the folder name keeps repeated runs from seeing each other's glossary
    // files.
    const fs::path root = fs::path(home) / ("glossary-" + core::new_uuid_v4());
    fs::create_directories(root / "wiki" / "glossary");
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(root / "wiki" / "glossary" / name, std::ios::binary) << text;
    };
    const auto seed = load_jargon_synonyms(std::nullopt);
    const auto builtin = load_law_alias_table(std::nullopt);
    EXPECT_EQ(builtin.size(), law_source::parse_law_alias_table(builtin_law_alias_text()).size());
    EXPECT_EQ(law_source::lookup_law_alias(builtin, law_source::normalize_law_name("建工解释1")),
              "最高人民法院关于审理建设工程施工合同纠纷案件适用法律问题的解释（一）");

    // One row reuses a built-in key and one is new, so the merged table grows by exactly one. The
    // replaced entry keeps its place at the front, the new one goes to the end, and the book-title
    // marks are dropped from the full name.
    write("法规简称.md", "民诉法 => 《某某民诉全称》\n新简称 => 某某新法\n");
    auto merged = load_law_alias_table(root);
    ASSERT_EQ(merged.size(), builtin.size() + 1);
    EXPECT_EQ(merged[0].full_name, "某某民诉全称");
    EXPECT_EQ(merged.back().key, "新简称");

    // Too large, a folder or a link: the built-in table alone.
    write("同义词.md", std::string(524'289, '#'));
    // The file just written has 524,289 bytes, one more than 512 KiB, and must leave the built-in
    // table as it was.
    EXPECT_EQ(load_jargon_synonyms(root).size(), seed.size());
    // The regular file has to go first, since a folder cannot be created under a name that is
    // already taken.
    fs::remove(root / "wiki" / "glossary" / "法规简称.md");
    fs::create_directory(root / "wiki" / "glossary" / "法规简称.md");
    EXPECT_EQ(load_law_alias_table(root).size(), builtin.size());
    write("target.md", "走账 => 资金往来\n");
    fs::remove(root / "wiki" / "glossary" / "同义词.md");
    // The link's target is a small, well-formed table, so what this case tests is the link itself
    // and not the content behind it.
    fs::create_symlink(root / "wiki" / "glossary" / "target.md", root / "wiki" / "glossary" / "同义词.md");
    EXPECT_EQ(load_jargon_synonyms(root).size(), seed.size());
    fs::remove_all(root);
}

}  // namespace
}  // namespace qm::legal_research
