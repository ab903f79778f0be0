// The search box of the law library screen: one text in, exactly one of
// four answers out (the article, a choice of laws, a notice, or a list of
// hits), and the article view with its neighbours.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "law/law_db/lookups.h"
#include "law/law_db/reader.h"
#include "law/law_db/search.h"
#include "law/law_source/source.h"

namespace qm::law_db_tools {

using law_db::LawDbError;

struct LawQuickFilters {
    std::optional<std::uint64_t> limit;
    bool only_current = true;
    std::vector<law_db::LawTypeFilter> law_types;
};
// The command's `filters`: none or null gives the defaults.
std::expected<LawQuickFilters, std::string> read_quick_filters(const core::Json* filters);

bool looks_like_law_name(std::string_view text);

// The "kind"-first JSON of the answer.
std::expected<core::Json, LawDbError> quick_law_lookup(law_source::LawSource& source, std::string_view query,
                                                       const LawQuickFilters& filters);
// None when no law matches the list's law name.
std::expected<std::optional<core::Json>, LawDbError> lookup_listed_articles(law_source::LawSource& source,
                                                                            const law_db::LawArticleQuery& query);

// The view of one article, optionally stepped to its neighbour.
std::expected<core::Json, LawDbError> law_article_view(law_source::LawSource& source,
                                                       const law_db::LawArticleIdentityInput& identity,
                                                       const std::optional<std::string>& step);
core::Json article_view_from_lookup(const law_db::ArticleView& reply, const law_db::LawArticleIdentityInput& asked);
core::Json identity_input_json(const law_db::ArticleIdentity& identity);

struct LawArticleStatus {
    std::optional<std::string> status_label, law_name, article_number, article_suffix, effective_date;
    bool found = false;
    bool usable_as_current_authority = false;
    bool current_version_elsewhere = false;
};
LawArticleStatus article_status_from_view(const core::Json& view);
LawArticleStatus law_article_status(law_source::LawSource& source, const law_db::LawArticleIdentityInput& identity);

}  // namespace qm::law_db_tools
