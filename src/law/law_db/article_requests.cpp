/*
 * Validates the request for one, several or a range of articles and passes it to the same timed
 * batch lookup. The checks run before the database is touched, and the first failure ends the call
 * with a message for the agent. The law name is checked first in each function, so its error wins
 * over one in the articles.
 */
#include "law/law_db/article_requests.h"

#include <set>

#include "foundation/core/error.h"
#include "foundation/core/utf8.h"
#include "law/law_db/parsers.h"

namespace qm::law_db {

namespace {

// Takes the message from the caller so that the error can name the argument or list position that
// failed to parse.
std::expected<ArticleRef, LawDbError> parsed(std::string_view text, std::string message) {
    auto ref = parse_article_ref(core::trim_unicode_whitespace(text));
    if (!ref) return std::unexpected(LawDbError::invalid_input(std::move(message)));
    return *ref;
}

}  // namespace

std::expected<ArticleLookup, LawDbError> get_article_as_of_checked(LawDb& db, std::string_view law_name,
                                                                   std::string_view article, std::string_view as_of_date) {
    const std::string name = QM_TRY(validate_law_query_text(law_name, "法规名"));
    const std::string date = QM_TRY(validate_as_of_date(as_of_date));
    const auto ref = QM_TRY(parsed(article, "条号无法解析（例：第八十二条 / 82）"));
    // A single article is sent as a batch of one, so it takes the same path as the list and range
    // requests.
    const BatchArticleRequest request =
        std::vector<RequestedArticle>{{ref.suffix, std::string(core::trim_unicode_whitespace(article)), ref.number}};
    auto batch = QM_TRY(get_law_articles_with_timeout(db, name, request, date, true));
    // An empty batch is not an error: the caller gets a default ArticleLookup.
    if (batch.articles.empty()) return ArticleLookup{};
    return std::move(batch.articles.front().lookup);
}

std::expected<BatchLookup, LawDbError> get_articles_list_checked(LawDb& db, std::string_view law_name,
                                                                 const std::vector<std::string>& articles,
                                                                 const std::optional<std::string>& as_of_date) {
    const std::string name = QM_TRY(validate_law_query_text(law_name, "法规名"));
    if (articles.empty()) return std::unexpected(LawDbError::invalid_input("articles 不能为空"));
    // The limit counts entries as sent, before repeats are dropped, so 31 copies of one article
    // are refused. The messages here and in the range request spell out 30 and must change
    // together with kArticleRequestMost.
    if (articles.size() > static_cast<std::size_t>(kArticleRequestMost)) {
        return std::unexpected(LawDbError::invalid_input("articles 共 " + std::to_string(articles.size()) +
                                                         " 条，超过单次 30 条的上限；请分段取"));
    }
    std::vector<RequestedArticle> list;
    std::set<std::pair<std::int64_t, std::string>> seen;
    for (std::size_t i = 0; i < articles.size(); ++i) {
        const std::string text = QM_TRY(validate_law_query_text(articles[i], "条号"));
        const auto ref =
            QM_TRY(parsed(text, "articles 第 " + std::to_string(i + 1) + " 项无法解析为条号（例：第八十二条 / 82）"));
        // Compares the parsed number and suffix, not the text, so two spellings of one article
        // count as a repeat. The first spelling is kept, and the list keeps the order of the
        // request.
        if (!seen.insert({ref.number, ref.suffix}).second) continue;
        list.push_back({ref.suffix, text, ref.number});
    }
    return get_law_articles_with_timeout(db, name, list, as_of_date, !as_of_date);
}

std::expected<BatchLookup, LawDbError> get_articles_range_checked(LawDb& db, std::string_view law_name,
                                                                  std::string_view from, std::string_view to,
                                                                  const std::optional<std::string>& as_of_date) {
    const std::string name = QM_TRY(validate_law_query_text(law_name, "法规名"));
    ArticleRef ends[2];
    const std::string_view labels[2] = {"from", "to"};
    const std::string_view texts[2] = {from, to};
    // Both ends pass the same checks, "from" before "to", and the label puts the failing argument
    // into the message. A suffix is refused because ArticleRange carries plain numbers only.
    for (int i = 0; i < 2; ++i) {
        const std::string text = QM_TRY(validate_law_query_text(texts[i], labels[i]));
        ends[i] = QM_TRY(parsed(text, std::string(labels[i]) + " 无法解析为条号（例：第八十二条 / 82）"));
        if (!ends[i].suffix.empty()) {
            return std::unexpected(LawDbError::invalid_input(
                std::string(labels[i]) + " 只写条号，不带“之X”；区间内带后缀的条文会随区间一并返回"));
        }
    }
    const std::int64_t start = ends[0].number, end = ends[1].number;
    if (end < start) return std::unexpected(LawDbError::invalid_input("from 不能大于 to"));
    // Both ends are included: 10 to 39 is 30 numbers and passes, while 10 to 40 is 31 and is
    // refused with the advice to fetch 10–39 first. The order check above keeps the count at 1 or
    // more.
    if (end - start + 1 > kArticleRequestMost) {
        return std::unexpected(LawDbError::invalid_input(
            "区间共 " + std::to_string(end - start + 1) + " 个条号，超过单次 30 条的上限；请分段取（例：先取 " +
            std::to_string(start) + "–" + std::to_string(start + kArticleRequestMost - 1) + " 条，再取下一段）"));
    }
    return get_law_articles_with_timeout(db, name, ArticleRange{start, end}, as_of_date, !as_of_date);
}

}  // namespace qm::law_db
