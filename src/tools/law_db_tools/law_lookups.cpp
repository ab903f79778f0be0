/*
 * Routes each article lookup to one of two back ends, chosen by what the source's handle holds.
 * With a local database the call goes straight to the law_db functions. Otherwise the arguments
 * are packed into a JSON body, sent to the NAS service under /v1/law/, and the typed reply comes
 * back with its outcome noted against the service's base URL. Both routes return the same result
 * types, so callers need not know which one answered. A new lookup should keep that shape: test
 * local_db first, then fall through to the remote call.
 */
#include "tools/law_db_tools/law_lookups.h"

#include "foundation/core/error.h"
#include "foundation/core/utf8.h"
#include "law/law_db/article_requests.h"
#include "law/law_db/law_names.h"
#include "law/law_db/parsers.h"
#include "law/law_source/nas_client.h"
#include "law/law_source/operations.h"
#include "law/law_source/outcomes.h"

namespace qm::law_db_tools {

using core::Json;
using law_source::LawSource;
using law_source::NasLawClient;

namespace {

// A null result sends the caller down the NAS route, so this one test decides the back end for the
// functions below. The pointer is borrowed from the handle inside source and must not outlive it.
law_db::LawDb* local_db(LawSource& source) {
    auto* db = std::get_if<law_db::LawDbHandle>(&source.handle);
    return db ? db->get() : nullptr;
}

// Call this after local_db has returned null: std::get throws std::bad_variant_access when the
// handle does not hold a NasLawClient. The outcome is noted for successes and failures alike,
// before the result is handed back. The operation name completes the path, so "get_article"
// becomes /v1/law/get_article, and the body keys have to match what that operation reads.
template <class T>
std::expected<T, LawDbError> ask(LawSource& source, std::string_view operation, const Json& body) {
    const auto& client = std::get<NasLawClient>(source.handle);
    auto result = law_source::nas_request<T>(client, "/v1/law/" + std::string(operation), body);
    law_source::note_law_source_outcome(client.address.base_url, result);
    return result;
}

// Falls back to the name as written when it has no known expansion, so the result can go into a
// request body without a further check.
std::string expanded_name(std::string_view name) {
    return law_db::expand_law_name_abbreviation(name).value_or(std::string(name));
}

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Trims Unicode whitespace before parsing and turns a failed parse into an InvalidInput error. The
// wording comes from the caller, which knows which argument was at fault.
std::expected<law_db::ArticleRef, LawDbError> parsed(std::string_view text, std::string message) {
    auto ref = law_db::parse_article_ref(core::trim_unicode_whitespace(text));
    if (!ref) return std::unexpected(LawDbError::invalid_input(std::move(message)));
    return *ref;
}

}  // namespace

std::expected<law_db::ArticleLookup, LawDbError> get_article(LawSource& source, std::string_view law_name,
                                                             std::string_view article, bool include_history) {
    if (auto* db = local_db(source)) {
        const std::string name = QM_TRY(law_db::validate_law_query_text(law_name, "法规名"));
        const auto ref = QM_TRY(parsed(article, "条号无法解析（例：第八十二条 / 82）"));
        // The name and the article reference are both settled before the read starts, so malformed
        // input returns without touching the database. The closure holds copies of them and just a
        // pointer to the database.
        return law_db::guarded_read(*db, [db, name, ref, include_history] {
            return law_db::get_article(*db, name, ref.number, ref.suffix, include_history);
        });
    }
    return ask<law_db::ArticleLookup>(source, "get_article",
                                      Json{{"law_name", std::string(law_name)},
                                           {"article_number", std::string(article)},
                                           {"include_history", include_history}});
}

std::expected<law_db::ArticleLookup, LawDbError> get_article_as_of(LawSource& source, std::string_view law_name,
                                                                   std::string_view article,
                                                                   std::string_view as_of_date) {
    if (auto* db = local_db(source)) return law_db::get_article_as_of_checked(*db, law_name, article, as_of_date);
    return ask<law_db::ArticleLookup>(source, "get_article_as_of",
                                      Json{{"law_name", std::string(law_name)},
                                           {"article_number", std::string(article)},
                                           {"as_of_date", std::string(as_of_date)}});
}

std::expected<law_db::BatchLookup, LawDbError> get_articles_list(LawSource& source, std::string_view law_name,
                                                                 const std::vector<std::string>& articles,
                                                                 const std::optional<std::string>& as_of_date) {
    if (auto* db = local_db(source)) return law_db::get_articles_list_checked(*db, law_name, articles, as_of_date);
    // Here the abbreviation is expanded before the request leaves. An absent date is sent as an
    // explicit null, so the as_of_date key is present either way.
    return ask<law_db::BatchLookup>(source, "get_articles_list",
                                    Json{{"law_name", expanded_name(law_name)},
                                         {"articles", articles},
                                         {"as_of_date", opt_json(as_of_date)}});
}

std::expected<law_db::BatchLookup, LawDbError> get_articles_range(LawSource& source, std::string_view law_name,
                                                                  std::string_view from, std::string_view to,
                                                                  const std::optional<std::string>& as_of_date) {
    if (auto* db = local_db(source)) return law_db::get_articles_range_checked(*db, law_name, from, to, as_of_date);
    return ask<law_db::BatchLookup>(source, "get_articles_range",
                                    Json{{"law_name", expanded_name(law_name)},
                                         {"from", std::string(from)},
                                         {"to", std::string(to)},
                                         {"as_of_date", opt_json(as_of_date)}});
}

// Two levels of failure: the outer error means the batch as a whole could not be answered, the
// inner one belongs to a single pair. Callers match answers to pairs by position, so the order
// must be kept.
std::expected<std::vector<IdentityAnswer>, LawDbError> batch_article_identities(
    LawSource& source, const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<IdentityAnswer> out;
    if (local_db(source)) {
        // Each pair on its own: a text that does not parse is that pair's answer.
        for (const auto& [law, article] : pairs) {
            auto answer = law_source::article_identities(source, law, article);
            // Errors other than InvalidInput concern the source rather than the text of one pair,
            // so they end the whole batch and drop the answers gathered so far.
            if (!answer && answer.error().kind != LawDbError::Kind::InvalidInput) return std::unexpected(answer.error());
            out.push_back(std::move(answer));
        }
        return out;
    }
    const auto& client = std::get<NasLawClient>(source.handle);
    Json items = Json::array();
    for (const auto& [law, article] : pairs) items.push_back(Json{{"law_name", law}, {"article_number", article}});
    auto batch = law_source::nas_batch_request<std::vector<law_db::ArticleIdentity>>(client, "article_identities",
                                                                                     std::move(items));
    law_source::note_law_source_outcome(client.address.base_url, batch);
    // The outcome has been noted by now, so a failed batch still counts against the service before
    // the error is moved out.
    if (!batch) return std::unexpected(std::move(batch.error()));
    for (auto& item : *batch) out.push_back(std::move(item));
    return out;
}

}  // namespace qm::law_db_tools
