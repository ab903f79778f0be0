/*
 * Runs one table of article requests against two kinds of source, the local file and a served copy
 * of the sample library, and expects the same outcome text from both. Each outcome is flattened to
 * a short string so that a mismatch reads easily. A separate test feeds hand-made outcomes to the
 * knowledge base name list, without a source.
 */
#include "law/law_source/article_finder.h"

#include "law/law_db/location.h"
#include "law/law_source/law_source_test_support.h"

namespace qm::law_source {
namespace {

// Tags the outcome by its alternative and appends the name it carries. A name changed by
// resolution follows after "<", as in the 民诉法 case; without that suffix the name was taken as
// written.
std::string describe(const std::expected<ArticleFindOutcome, LawDbError>& r) {
    if (!r) return "error:" + r.error().message();
    return std::visit(
        [](const auto& o) -> std::string {
            using T = std::decay_t<decltype(o)>;
            // The article can be dereferenced unchecked, because the finder builds this outcome
            // only when the view holds one.
            if constexpr (std::is_same_v<T, ArticleFound>)
                return "found:" + o.view.article->law_name + o.view.article->article_number +
                       o.view.article->article_suffix + (o.written_name ? "<" + *o.written_name : "");
            else if constexpr (std::is_same_v<T, ArticleNeedsChoice>)
                return "choice:" + std::string(name_choice_code(o.reason));
            else if constexpr (std::is_same_v<T, ArticleLawNotInLibrary>) return "missing:" + o.suggestion;
            else if constexpr (std::is_same_v<T, ArticleNotInLaw>) return "not_in_law:" + o.name;
            else return "not_found:" + o.name;
        },
        *r);
}

class ArticleFinderTest : public testing::LawSourceTest {
protected:
    LawSource local() {
        auto db = law_db::open_law_file(sample_copy());
        EXPECT_TRUE(db.has_value());
        return LawSource{std::move(*db)};
    }
    LawSource nas() {
        start_service(sample_copy("served.db"), testing::kServiceToken);
        auto address = parse_nas_address(service_url());
        auto client = connect_nas_law_client(*address, kLawSourceClientOptions, fixed_nas_token(testing::kServiceToken));
        // EXPECT is used because the function returns a value; gtest's ASSERT macros need a void
        // function.
        EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().message());
        return LawSource{std::move(*client)};
    }
    // Takes the source by value because it is closed at the end, so each run needs a source of its
    // own.
    void expect_table(LawSource source) {
        const auto table = parse_law_alias_table("民诉法 => 中华人民共和国民事诉讼法\n旧合同法 => 中华人民共和国合同法\n");
        struct Case {
            law_db::LawArticleIdentityInput request;
            std::string expected;
        };
        // The rows reach every outcome except ArticleNotFound: two names resolved, a suffixed
        // article, an article the law lacks, a name needing a choice and a law not in the library.
        const Case cases[] = {
            {{"民法典", "第五百八十五条", "", std::nullopt}, "found:中华人民共和国民法典第五百八十五条"},
            {{"《民诉法》", "第一百二十二条", "", std::nullopt}, "found:中华人民共和国民事诉讼法第一百二十二条<民诉法"},
            {{"刑法", "第一百三十三条", "之一", std::nullopt}, "found:中华人民共和国刑法第一百三十三条之一"},
            {{"民法典", "第四条", "", std::nullopt}, "not_in_law:中华人民共和国民法典"},
            {{"旧合同法", "第一百零七条", "", std::nullopt}, "choice:not_current"},
            {{"行诉法", "第一条", "", std::nullopt}, "missing:行政诉讼法"},
        };
        for (auto& c : cases) {
            auto got = find_law_article(source, table, c.request);
            EXPECT_EQ(describe(got), c.expected) << c.request.law_name << c.request.article_number;
        }
        close_law_source(std::move(source));
    }
};

TEST_F(ArticleFinderTest, OverTheLocalFile) { expect_table(local()); }
TEST_F(ArticleFinderTest, OverTheLawService) { expect_table(nas()); }

TEST(ArticleFinderNames, KnowledgeBaseFallbackNames) {
    using Outcome = std::expected<ArticleFindOutcome, LawDbError>;
    // The title marks are stripped before the comparison, so the suggestion equals the written
    // name and is not added again.
    EXPECT_EQ(kb_fallback_law_names(Outcome(ArticleLawNotInLibrary{"某法", "某法"}), "《某法》"),
              (std::vector<std::string>{"某法"}));
    EXPECT_EQ(kb_fallback_law_names(Outcome(ArticleLawNotInLibrary{"行诉法", "行政诉讼法"}), "行诉法"),
              (std::vector<std::string>{"行诉法", "行政诉讼法"}));
    EXPECT_EQ(kb_fallback_law_names(Outcome(ArticleNotFound{"中华人民共和国公司法"}), "公司法"),
              (std::vector<std::string>{"公司法", "中华人民共和国公司法"}));
    // A choice and an error both give no names.
    EXPECT_TRUE(kb_fallback_law_names(Outcome(ArticleNeedsChoice{}), "x").empty());
    EXPECT_TRUE(kb_fallback_law_names(Outcome(std::unexpected(LawDbError::query_timeout())), "x").empty());
}

}  // namespace
}  // namespace qm::law_source
