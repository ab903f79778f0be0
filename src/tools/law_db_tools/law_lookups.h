// The article lookups of the law-database tools on an open law source: one
// article (current, or in force on a date), a list or a range of one law,
// and the identities of several (law, article) pairs, each pair answering
// for itself. The local file checks the request first; the NAS service
// checks its own.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "law/law_db/lookups.h"
#include "law/law_source/source.h"

namespace qm::law_db_tools {

using law_db::LawDbError;

std::expected<law_db::ArticleLookup, LawDbError> get_article(law_source::LawSource& source, std::string_view law_name,
                                                             std::string_view article, bool include_history);
std::expected<law_db::ArticleLookup, LawDbError> get_article_as_of(law_source::LawSource& source,
                                                                   std::string_view law_name, std::string_view article,
                                                                   std::string_view as_of_date);
std::expected<law_db::BatchLookup, LawDbError> get_articles_list(law_source::LawSource& source,
                                                                 std::string_view law_name,
                                                                 const std::vector<std::string>& articles,
                                                                 const std::optional<std::string>& as_of_date);
std::expected<law_db::BatchLookup, LawDbError> get_articles_range(law_source::LawSource& source,
                                                                  std::string_view law_name, std::string_view from,
                                                                  std::string_view to,
                                                                  const std::optional<std::string>& as_of_date);

using IdentityAnswer = std::expected<std::vector<law_db::ArticleIdentity>, LawDbError>;
std::expected<std::vector<IdentityAnswer>, LawDbError> batch_article_identities(
    law_source::LawSource& source, const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace qm::law_db_tools
