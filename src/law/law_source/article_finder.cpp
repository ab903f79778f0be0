/*
 * Settles one article request in up to three steps over the same source: resolve the law name,
 * fetch the article view under the resolved name, and on a miss ask for the law's article
 * identities. A step either fixes the outcome or leaves it to the next. The second function turns
 * misses into names for a knowledge base lookup.
 */
#include "law/law_source/article_finder.h"

#include "foundation/base/diagnostic_log.h"
#include "law/law_source/operations.h"

namespace qm::law_source {

std::expected<ArticleFindOutcome, LawDbError> find_law_article(LawSource& source, const LawAliasTable& table,
                                                               const law_db::LawArticleIdentityInput& request) {
    LawSourceReader reader(source);
    auto resolution = resolve_law_name(reader, table, request.law_name);
    if (!resolution) return std::unexpected(resolution.error());

    std::string asked;
    std::optional<std::string> written_name;
    bool fallback = false;
    // These branches must cover each alternative of the resolution: the last one uses std::get,
    // which throws if the variant holds anything else.
    if (auto* choice = std::get_if<NameNeedsChoice>(&*resolution)) {
        ArticleNeedsChoice out{choice->written, {}, choice->reason};
        for (auto& c : choice->candidates) out.candidates.push_back(c.law_name);
        return out;
    } else if (auto* missing = std::get_if<NameNotInLibrary>(&*resolution)) {
        return ArticleLawNotInLibrary{missing->written, missing->suggestion};
    } else if (auto* exact = std::get_if<NameExact>(&*resolution)) {
        asked = exact->official;
    } else if (auto* resolved = std::get_if<NameResolved>(&*resolution)) {
        asked = resolved->official;
        written_name = resolved->written;
    } else {
        asked = std::get<NameLibraryFallback>(*resolution).written;
        fallback = true;
    }

    law_db::LawArticleIdentityInput identity = request;
    identity.law_name = asked;
    auto view = get_article_view(source, identity);
    if (!view) return std::unexpected(view.error());
    if (view->article && view->found) {
        // A view that comes back under another law's name is treated as a miss, not passed on as
        // the article asked for.
        if (same_law_name(view->article->law_name, asked)) return ArticleFound{std::move(*view), written_name};
        return ArticleNotFound{asked};
    }
    // A fallback name stops here, so an empty identity list is not taken as proof that the law
    // lacks the article.
    if (fallback) return ArticleNotFound{asked};

    auto identities = article_identities(source, asked, request.article_number + request.article_suffix);
    if (identities) {
        if (identities->empty()) return ArticleNotInLaw{asked};
        return ArticleNotFound{asked};
    }
    // Only a coded error reaches the caller. Other kinds are logged by class and degrade to not
    // found.
    if (identities.error().kind == LawDbError::Kind::Coded) return std::unexpected(identities.error());
    base::append_diagnostic_log_line("[find-article] article_identities degraded class=" +
                                     law_error_class(identities.error()));
    return ArticleNotFound{asked};
}

std::vector<std::string> kb_fallback_law_names(const std::expected<ArticleFindOutcome, LawDbError>& outcome,
                                               std::string_view written) {
    if (!outcome) return {};
    std::optional<std::string> second;
    if (auto* missing = std::get_if<ArticleLawNotInLibrary>(&*outcome)) second = missing->suggestion;
    else if (auto* absent = std::get_if<ArticleNotInLaw>(&*outcome)) second = absent->name;
    else if (auto* not_found = std::get_if<ArticleNotFound>(&*outcome)) second = not_found->name;
    else return {};
    std::vector<std::string> names{strip_book_title_marks(written)};
    // Equal names are kept once: 《某法》 stripped to 某法, with 某法 suggested, gives one entry.
    if (*second != names.front()) names.push_back(*second);
    return names;
}

}  // namespace qm::law_source
