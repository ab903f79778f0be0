/*
 * Exercises local article lookup at three depths: the full preview from law name to status, the
 * folder walk that cuts article texts out of notes, and the version choice over versions built by
 * hand. The first two work on a disposable copy of the sample knowledge base, so a test can add
 * notes without affecting another; the version choice needs no files. Bad arguments come back as
 * error texts, while an article that is missing, undated or too late is a successful result whose
 * status says so.
 */
#include "tools/citation_preview/article_versions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/core/ids.h"

namespace qm::citation_preview {
namespace {

namespace fs = std::filesystem;

// The sample knowledge base, copied into a folder of the test's own.
struct SampleKb {
    // A fresh UUID per object keeps tests that run side by side out of each other's folders.
    fs::path root = fs::temp_directory_path() / ("citation-kb-" + core::new_uuid_v4());
    SampleKb() { fs::copy(QM_CITATION_KB_DIR, root, fs::copy_options::recursive); }
    ~SampleKb() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void write(const std::string& relative, const std::string& text) const {
        // Folders such as _inbox/ may not exist in the copy, and ofstream does not create them. An
        // existing note of the same name is overwritten.
        fs::create_directories((root / relative).parent_path());
        std::ofstream(root / relative, std::ios::binary) << text;
    }
};

// Compared byte for byte with the preview's body, so the single newline between the two paragraphs
// is part of the expectation.
const std::string k2018 =
    "第三条 公司是企业法人，有独立的法人财产，享有法人财产权。公司以其全部财产对公司的债务承担责任。\n"
    "有限责任公司的股东以其认缴的出资额为限对公司承担责任；股份有限公司的股东以其认购的股份为限对公司承担责任。";

TEST(CitedArticlePreview, TheSampleAnswersByJudgmentDateAndVersionYear) {
    SampleKb kb;
    struct Case {
        const char* what;
        std::string law;
        std::uint32_t article;
        std::optional<std::string> date;
        std::optional<int> year;
        std::string status;
        std::optional<std::string> effective;
        std::vector<int> local_years;
    };
    // An empty {} date or year means "not given". With versions effective 2018-10-26 and
    // 2024-07-01, a judgment on 2018-01-01 reports the earlier one as later_than_judgment. Version
    // year 2023 selects the text effective in 2024, so that year is not the year of effect. Local
    // years are filled only in the mismatch row.
    const std::vector<Case> cases = {
        {"in force at the judgment", "中华人民共和国公司法", 3, "2020-05-01", {}, "applicable", "2018-10-26", {}},
        {"blanks around the date", "公司法", 3, " 2020-05-01 ", {}, "applicable", "2018-10-26", {}},
        {"every version later", "公司法", 3, "2018-01-01", {}, "later_than_judgment", "2018-10-26", {}},
        {"the newer wording", "公司法", 3, "2025-01-01", {}, "applicable", "2024-07-01", {}},
        {"no such version year", "公司法", 3, "2020-05-01", 2015, "version_mismatch", {}, {2018, 2023}},
        {"the version year asked", "公司法", 3, {}, 2023, "applicable", "2024-07-01", {}},
        {"no judgment date", "公司法", 3, {}, {}, "unknown_version", {}, {}},
        {"a cached single article", "民法典", 577, "2022-03-01", {}, "unknown_version", {}, {}},
        {"not held", "民法典", 1, "2022-03-01", {}, "not_found", {}, {}},
    };
    for (const auto& c : cases) {
        auto p = preview_cited_law_article(kb.root, c.law, c.article, c.date, c.year, false);
        ASSERT_TRUE(p) << c.what << ": " << p.error();
        EXPECT_EQ(cited_article_status_text(p->status), c.status) << c.what;
        // Both sides are optionals, so a date that should be absent is checked as strictly as one
        // that should be present.
        EXPECT_EQ(p->effective_date ? std::optional(format_civil_date(*p->effective_date)) : std::nullopt, c.effective)
            << c.what;
        EXPECT_EQ(p->local_version_years, c.local_years) << c.what;
        // Text that was not shown to apply must not reach the caller, even when a version was
        // found.
        if (c.status != "applicable") EXPECT_TRUE(p->body.empty()) << c.what;
    }
    auto applicable = preview_cited_law_article(kb.root, "公司法", 3, "2020-05-01", std::nullopt, false);
    EXPECT_EQ(applicable->title, "公司法 第三条");
    EXPECT_EQ(applicable->body, k2018);
    EXPECT_EQ(applicable->version_label, "2018修正");
    EXPECT_EQ(applicable->version_year, 2018);
    auto json = applicable->to_json();
    // Dumping, parsing and dumping again must give the same text.
    EXPECT_EQ(json.dump(), core::Json::parse(json.dump()).dump());
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    // Keys are compared in iteration order, so a reordered field fails here just as a renamed one
    // does.
    EXPECT_EQ(keys, (std::vector<std::string>{"title", "body", "status", "nonCurrent", "effectiveDate", "versionYear",
                                              "versionLabel", "localVersionYears"}));
}

TEST(CitedArticlePreview, BadArgumentsAreRefusedWithTheirTexts) {
    SampleKb kb;
    struct Case {
        std::string law;
        std::uint32_t article;
        std::optional<std::string> date;
        std::string error;
    };
    // An empty date string is refused although an absent date is accepted, and 2021-02-30 has the
    // right shape but is no calendar day. Article numbers 0 and 10000 are both out of range.
    const std::vector<Case> cases = {
        {"民法典", 585, "2020/05/01", "判决日期格式不正确"},
        {"民法典", 585, "", "判决日期格式不正确"},
        {"民法典", 585, "2021-02-30", "判决日期格式不正确"},
        {"民法典", 10000, "2022-01-01", "法条身份无法识别"},
        {"民法典", 0, std::nullopt, "法条身份无法识别"},
        {std::string(121 * 3, '\0'), 5, std::nullopt, "法条身份无法识别"},
    };
    // Taken by value because the over-long law name is filled in below. A leading NUL marks that
    // row, and front() relies on every row having a non-empty name.
    for (auto c : cases) {
        if (c.law.front() == '\0') {
            c.law.clear();
            // Builds 121 characters, which is 363 bytes in UTF-8.
            for (int i = 0; i < 121; ++i) c.law += "法";
        }
        auto p = preview_cited_law_article(kb.root, c.law, c.article, c.date, std::nullopt, false);
        ASSERT_FALSE(p) << c.law << " " << c.article;
        EXPECT_EQ(p.error(), c.error);
    }
    // No knowledge base: the title is still filled.
    auto none = preview_cited_law_article(std::nullopt, "民法典", 585, std::nullopt, std::nullopt, false);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->title, "民法典 第五百八十五条");
    EXPECT_EQ(none->status, CitedArticleStatus::not_found);
}

TEST(CitedArticlePreview, TheWalkCutsOneArticleAndSkipsWhatItMustNotRead) {
    SampleKb kb;
    kb.write("法律/中华人民共和国劳动合同法.md",
             "# 中华人民共和国劳动合同法\n\n目录\n第十条 建立劳动关系\n\n第十条 建立劳动关系，应当订立书面劳动合同。\n");
    // This note and the next two hold the same article as the sample's own note but with other
    // wording, so reading any of them would show up as an extra version.
    kb.write("wiki/中华人民共和国民法典.md", "# 中华人民共和国民法典\n\n第五百八十五条 别处的文字。\n");
    kb.write("_inbox/中华人民共和国民法典.md", "# 中华人民共和国民法典\n\n第五百八十五条 收件箱。\n");
    kb.write("法律/00_ARCHIVE/中华人民共和国民法典.md", "# 中华人民共和国民法典\n\n第五百八十五条 归档。\n");
    // Article 50 must take 第五十条之一 along and stop before 第五十一条.
    kb.write("法律/中华人民共和国刑法.md", "# 中华人民共和国刑法\n\n第五十条 甲。\n第五十条之一 乙。\n第五十一条 丙。\n");
    kb.write("法律/中华人民共和国证券法.md", "# 中华人民共和国证券法\n\n第二条 内容[已截断]\n");
    const auto id = [](const char* law, std::uint32_t n) {
        // Dereferenced unchecked, so it suits only names and numbers that can be identified.
        return *citation_law_identity::identify_law_article_pair(law, n);
    };
    // Results come back in citation order, which is what the indexes 0 to 3 below rely on. The
    // short names here must find notes titled with the full 中华人民共和国 names.
    auto found = find_local_article_versions(kb.root, {id("民法典", 585), id("劳动合同法", 10), id("刑法", 50),
                                                       id("证券法", 2)});
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ((*found)[0].size(), 1u);  // only the note under 法律/
    EXPECT_TRUE((*found)[0][0].body.starts_with("第五百八十五条 当事人可以约定"));
    EXPECT_TRUE((*found)[1].empty());  // the article heading appears twice
    ASSERT_EQ((*found)[2].size(), 1u);
    EXPECT_EQ((*found)[2][0].body, "第五十条 甲。\n第五十条之一 乙。");
    EXPECT_TRUE((*found)[3].empty());  // a cut excerpt is no article text
}

TEST(CitedArticlePreview, UndatedVersionsFollowTheirKeyYears) {
    const auto identity = *citation_law_identity::identify_law_article_pair("公司法", 3);
    const auto v = [](std::string body, std::string key, bool historical = false) {
        // No effective date is set, which leaves the key's year as the only clue to when the text
        // applied.
        return LocalArticleVersion{std::move(body), std::move(key), std::nullopt, historical};
    };
    const CivilDate j2021{2021, 6, 1};
    struct Case {
        std::vector<LocalArticleVersion> versions;
        std::string status;
        std::optional<int> year;
    };
    // The judgment year is 2021. The first and third rows differ only in the older key: 2018 is
    // accepted as in force, while 2020, one year before the judgment, is not, and the answer moves
    // to the 2023 version. With 2020 alone there is nothing later to report, so the status is
    // unknown_version.
    const std::vector<Case> cases = {
        {{v("甲", "2018修正"), v("乙", "2023修订")}, "applicable", 2018},
        {{v("甲", "2020修正")}, "unknown_version", std::nullopt},
        {{v("甲", "2020修正"), v("乙", "2023修订")}, "later_than_judgment", 2023},
        {{v("乙", "2023修订")}, "later_than_judgment", 2023},
    };
    for (const auto& c : cases) {
        const auto p = choose_cited_article_version(identity, j2021, std::nullopt, false, c.versions);
        EXPECT_EQ(cited_article_status_text(p.status), c.status);
        EXPECT_EQ(p.version_year, c.year);
    }
    // Asking for the former text is not met by a version that is not marked historical. The result
    // lists the year held locally but leaves version_year empty, since nothing was chosen.
    const auto former = choose_cited_article_version(identity, j2021, std::nullopt, true, {v("甲", "2018修正")});
    EXPECT_EQ(former.status, CitedArticleStatus::version_mismatch);
    EXPECT_EQ(former.local_version_years, std::vector<int>{2018});
    EXPECT_FALSE(former.version_year.has_value());
}

}  // namespace
}  // namespace qm::citation_preview
