// The checked article requests of the law-database tools on the file: one
// article in force on a date, a list and a range of one law. Each checks
// its request first (the texts the agent reads) and then reads under the
// query deadline. Our NAS service answers the same requests with them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "law/law_db/connection.h"
#include "law/law_db/lookups.h"

namespace qm::law_db {

inline constexpr std::int64_t kArticleRequestMost = 30;

std::expected<ArticleLookup, LawDbError> get_article_as_of_checked(LawDb& db, std::string_view law_name,
                                                                   std::string_view article, std::string_view as_of_date);
// Repeated articles (same number and suffix) are dropped.
std::expected<BatchLookup, LawDbError> get_articles_list_checked(LawDb& db, std::string_view law_name,
                                                                 const std::vector<std::string>& articles,
                                                                 const std::optional<std::string>& as_of_date);
std::expected<BatchLookup, LawDbError> get_articles_range_checked(LawDb& db, std::string_view law_name,
                                                                  std::string_view from, std::string_view to,
                                                                  const std::optional<std::string>& as_of_date);

}  // namespace qm::law_db
