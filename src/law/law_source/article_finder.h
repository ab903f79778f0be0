// One article of one law, named the way a lawyer or a model wrote it: the
// name resolved against the library first, then the article view, and on a
// miss the article's identities, so that a law without such an article is
// told from an article merely not found under this name.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "law/law_db/lookups.h"
#include "law/law_source/name_resolution.h"
#include "law/law_source/source.h"

namespace qm::law_source {

struct ArticleFound {
    law_db::ArticleView view;
    std::optional<std::string> written_name;  // the name as written when resolution changed it
};
struct ArticleNeedsChoice {
    std::string written;
    std::vector<std::string> candidates;  // at most 5 law names
    NameChoiceReason reason = NameChoiceReason::multiple;
};
struct ArticleLawNotInLibrary {
    std::string written;
    std::string suggestion;
};
struct ArticleNotInLaw {
    std::string name;
};
struct ArticleNotFound {
    std::string name;
};
using ArticleFindOutcome =
    std::variant<ArticleFound, ArticleNeedsChoice, ArticleLawNotInLibrary, ArticleNotInLaw, ArticleNotFound>;

std::expected<ArticleFindOutcome, LawDbError> find_law_article(LawSource& source, const LawAliasTable& table,
                                                               const law_db::LawArticleIdentityInput& request);

// The names to look for in the knowledge base after a miss: the name as
// written, then the outcome's name; none after a find, a choice or a failure.
std::vector<std::string> kb_fallback_law_names(const std::expected<ArticleFindOutcome, LawDbError>& outcome,
                                               std::string_view written);

}  // namespace qm::law_source
