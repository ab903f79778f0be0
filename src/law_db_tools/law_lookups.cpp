/*
 * Looks up law articles by law name and article number from one of two sources: a database opened
 * locally or a remote service. Each public function checks for the local database first; if it is
 * there, the function validates and parses the input itself and queries directly. Otherwise it
 * sends the arguments as JSON, and the outcome of the request is noted against the service's
 * address. Both branches return the same types, so a caller need not know which source answered.
 */
#include "law_db_tools/law_lookups.h"

#include <set>

#include "core/error.h"
#include "core/utf8.h"
#include "law_db/law_names.h"
#include "law_db/parsers.h"
#include "law_source/nas_client.h"
#include "law_source/outcomes.h"

namespace qm::law_db_tools {

using core::Json;
using law_source::LawSource;
using law_source::NasLawClient;

namespace {

// Upper bound on the articles in one list and on the article numbers in one range. It is applied
// in the local branches; the remote branches pass the request on without checking it.
constexpr std::int64_t kMost = 30;

// Returns a borrowed pointer that is valid only as long as the source keeps its handle. Null means
// that the source holds no local database, and callers then take the remote branch.
law_db::LawDb* local_db(LawSource& source) {
    auto* db = std::get_if<law_db::LawDbHandle>(&source.handle);
    return db ? db->get() : nullptr;
}

template <class T>
std::expected<T, LawDbError> ask(LawSource& source, std::string_view operation, const Json& body) {
    // `std::get` throws if the handle holds another alternative, so this may be called only after
    // `local_db` has returned null for a source that holds a client.
    const auto& client = std::get<NasLawClient>(source.handle);
    auto result = law_source::nas_request<T>(client, "/v1/law/" + std::string(operation), body);
    // Noted for successes and failures alike, before the result is handed back.
    law_source::note_law_source_outcome(client.address.base_url, result);
    return result;
}

// A name without a known abbreviation is returned as it came. The list and range requests expand
// the name before sending it, while the single-article requests send it unchanged.
std::string expanded_name(std::string_view name) {
    return law_db::expand_law_name_abbreviation(name).value_or(std::string(name));
}

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The caller supplies the error text, so a failure can name the very input that could not be
// parsed, such as a list position or a range end.
std::expected<law_db::ArticleRef, LawDbError> parsed(std::string_view text, std::string message) {
    auto ref = law_db::parse_article_ref(core::trim_unicode_whitespace(text));
    if (!ref) return std::unexpected(LawDbError::invalid_input(std::move(message)));
    return *ref;
}

LawDbError too_many(std::size_t n) {
    return LawDbError::invalid_input("articles 共 " + std::to_string(n) + " 条，超过单次 " + std::to_string(kMost) +
                                     " 条的上限；请分段取");
}

}  // namespace

std::expected<law_db::ArticleLookup, LawDbError> get_article(LawSource& source, std::string_view law_name,
                                                             std::string_view article, bool include_history) {
    if (auto* db = local_db(source)) {
        const std::string name = QM_TRY(law_db::validate_law_query_text(law_name, "法规名"));
        const auto ref = QM_TRY(parsed(article, "条号无法解析（例：第八十二条 / 82）"));
        return law_db::guarded_read(*db,
                                    [&] { return law_db::get_article(*db, name, ref.number, ref.suffix, include_history); });
    }
    return ask<law_db::ArticleLookup>(source, "get_article",
                                      Json{{"law_name", std::string(law_name)},
                                           {"article_number", std::string(article)},
                                           {"include_history", include_history}});
}

std::expected<law_db::ArticleLookup, LawDbError> get_article_as_of(LawSource& source, std::string_view law_name,
                                                                   std::string_view article,
                                                                   std::string_view as_of_date) {
    if (auto* db = local_db(source)) {
        const std::string name = QM_TRY(law_db::validate_law_query_text(law_name, "法规名"));
        const std::string date = QM_TRY(law_db::validate_as_of_date(as_of_date));
        const auto ref = QM_TRY(parsed(article, "条号无法解析（例：第八十二条 / 82）"));
        // The dated lookup is done as a batch of one. The braces follow the member order of the
        // requested article: suffix, original text, number.
        const law_db::BatchArticleRequest request = std::vector<law_db::RequestedArticle>{
            {ref.suffix, std::string(core::trim_unicode_whitespace(article)), ref.number}};
        auto batch = QM_TRY(law_db::get_law_articles_with_timeout(*db, name, request, date, true));
        // An empty batch is answered with an empty lookup and not with an error. The check is also
        // needed because `front()` on an empty vector is undefined.
        if (batch.articles.empty()) return law_db::ArticleLookup{};
        return std::move(batch.articles.front().lookup);
    }
    return ask<law_db::ArticleLookup>(source, "get_article_as_of",
                                      Json{{"law_name", std::string(law_name)},
                                           {"article_number", std::string(article)},
                                           {"as_of_date", std::string(as_of_date)}});
}

std::expected<law_db::BatchLookup, LawDbError> get_articles_list(LawSource& source, std::string_view law_name,
                                                                 const std::vector<std::string>& articles,
                                                                 const std::optional<std::string>& as_of_date) {
    if (auto* db = local_db(source)) {
        const std::string name = QM_TRY(law_db::validate_law_query_text(law_name, "法规名"));
        if (articles.empty()) return std::unexpected(LawDbError::invalid_input("articles 不能为空"));
        // The size is checked before duplicates are dropped, so 31 entries naming the same article
        // are refused although only one would remain.
        if (articles.size() > static_cast<std::size_t>(kMost)) return std::unexpected(too_many(articles.size()));
        std::vector<law_db::RequestedArticle> list;
        // Keyed by parsed number and suffix, not by spelling: "82" and "第八十二条" both give 82 with
        // an empty suffix, so the second is skipped. The first spelling is kept, and the order of
        // the rest does not change.
        std::set<std::pair<std::int64_t, std::string>> seen;
        for (std::size_t i = 0; i < articles.size(); ++i) {
            const std::string text = QM_TRY(law_db::validate_law_query_text(articles[i], "条号"));
            // The message counts positions from 1, so a bad first entry is reported as item 1.
            const auto ref = QM_TRY(parsed(text, "articles 第 " + std::to_string(i + 1) +
                                                     " 项无法解析为条号（例：第八十二条 / 82）"));
            if (!seen.insert({ref.number, ref.suffix}).second) continue;
            list.push_back({ref.suffix, text, ref.number});
        }
        // The last argument is true exactly when no date is given; the range lookup follows the
        // same rule.
        return law_db::get_law_articles_with_timeout(*db, name, list, as_of_date, !as_of_date);
    }
    return ask<law_db::BatchLookup>(source, "get_articles_list",
                                    Json{{"law_name", expanded_name(law_name)},
                                         {"articles", articles},
                                         {"as_of_date", opt_json(as_of_date)}});
}

std::expected<law_db::BatchLookup, LawDbError> get_articles_range(LawSource& source, std::string_view law_name,
                                                                  std::string_view from, std::string_view to,
                                                                  const std::optional<std::string>& as_of_date) {
    if (auto* db = local_db(source)) {
        const std::string name = QM_TRY(law_db::validate_law_query_text(law_name, "法规名"));
        law_db::ArticleRef ends[2];
        const std::string_view labels[2] = {"from", "to"};
        const std::string_view texts[2] = {from, to};
        for (int i = 0; i < 2; ++i) {
            const std::string text = QM_TRY(law_db::validate_law_query_text(texts[i], labels[i]));
            ends[i] = QM_TRY(parsed(text, std::string(labels[i]) + " 无法解析为条号（例：第八十二条 / 82）"));
            // The range passed on below carries numbers only, so a suffix on either end could not
            // be expressed and would be lost without this refusal.
            if (!ends[i].suffix.empty()) {
                return std::unexpected(LawDbError::invalid_input(
                    std::string(labels[i]) + " 只写条号，不带“之X”；区间内带后缀的条文会随区间一并返回"));
            }
        }
        const std::int64_t start = ends[0].number, end = ends[1].number;
        if (end < start) return std::unexpected(LawDbError::invalid_input("from 不能大于 to"));
        // Both ends count, hence the +1: 1 to 30 is 30 numbers and passes, while 82 to 120 is 39
        // and is refused with the advice to take 82–111 first. The check above has already ruled
        // out a reversed range, so the count is at least 1.
        if (end - start + 1 > kMost) {
            return std::unexpected(LawDbError::invalid_input(
                "区间共 " + std::to_string(end - start + 1) + " 个条号，超过单次 " + std::to_string(kMost) +
                " 条的上限；请分段取（例：先取 " + std::to_string(start) + "–" + std::to_string(start + kMost - 1) +
                " 条，再取下一段）"));
        }
        return law_db::get_law_articles_with_timeout(*db, name, law_db::ArticleRange{start, end}, as_of_date,
                                                     !as_of_date);
    }
    return ask<law_db::BatchLookup>(source, "get_articles_range",
                                    Json{{"law_name", expanded_name(law_name)},
                                         {"from", std::string(from)},
                                         {"to", std::string(to)},
                                         {"as_of_date", opt_json(as_of_date)}});
}

// Gives one answer per pair, in the order of the pairs. A pair with bad input gets its own error
// in its slot, while a failure of the source itself ends the whole call and drops the answers
// gathered so far.
std::expected<std::vector<IdentityAnswer>, LawDbError> batch_article_identities(
    LawSource& source, const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<IdentityAnswer> out;
    if (local_db(source)) {
        law_source::LawSourceReader reader(source);
        for (const auto& [law, article] : pairs) {
            auto answer = reader.article_identities(law, {article});
            if (!answer) {
                // Only invalid input belongs to a single pair. Other kinds of error are returned
                // for the call as a whole.
                if (answer.error().kind != LawDbError::Kind::InvalidInput) return std::unexpected(answer.error());
                out.emplace_back(std::unexpected(answer.error()));
                continue;
            }
            // One article is asked for at a time, so its identities are in the first element. An
            // empty answer becomes an empty list, which keeps the slots aligned with the pairs.
            out.emplace_back(answer->empty() ? std::vector<law_db::ArticleIdentity>{} : std::move(answer->front()));
        }
        return out;
    }
    const auto& client = std::get<NasLawClient>(source.handle);
    Json items = Json::array();
    for (const auto& [law, article] : pairs) items.push_back(Json{{"law_name", law}, {"article_number", article}});
    // The remote branch sends all pairs in one request. The outer result tells whether that
    // request worked, and the items inside it carry their own outcomes into `out`.
    auto batch = law_source::nas_batch_request<std::vector<law_db::ArticleIdentity>>(client, "article_identities",
                                                                                     std::move(items));
    law_source::note_law_source_outcome(client.address.base_url, batch);
    if (!batch) return std::unexpected(std::move(batch.error()));
    for (auto& item : *batch) out.push_back(std::move(item));
    return out;
}

}  // namespace qm::law_db_tools
