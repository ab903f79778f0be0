// The law questions asked of an open law source, one name per operation:
// on the local file they run the engine under its query deadline, on a NAS
// service they send one request and note its outcome for the cool-down.
// Both answer the same records and the same error. (The reader's questions
// are `LawSourceReader`'s, in source.h.)
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "law/law_db/lookups.h"
#include "law/law_db/replies.h"
#include "law/law_db/search.h"
#include "law/law_source/source.h"

namespace qm::law_source {

std::expected<std::int64_t, LawDbError> article_count(LawSource& source, std::string_view law_name);
// The article text unparsed for the NAS; locally it must parse.
std::expected<std::optional<law_db::ArticleIdentity>, LawDbError> nearest_article(LawSource& source,
                                                                                 std::string_view law_name,
                                                                                 std::string_view article);
std::expected<std::optional<law_db::SearchHit>, LawDbError> get_by_identity(
    LawSource& source, const law_db::LawArticleIdentityInput& identity);
// The stored versions one article text names (the single form of the
// identity look-up): empty when the law has no such article. Locally the
// name is checked and the text must parse ("条号无法解析（例：第八十二条）"
// as invalid input); the NAS is asked as written.
std::expected<std::vector<law_db::ArticleIdentity>, LawDbError> article_identities(LawSource& source,
                                                                                  std::string_view law_name,
                                                                                  std::string_view article);
// Proposals of a search by meaning looked up by identity: the articles
// found that pass the filters, in order, and how many proposals found none.
// On a NAS source each proposal is one `get_by_identity` request.
struct ResolvedProposals {
    std::vector<law_db::SearchHitExcerpt> items;
    std::uint64_t unresolved = 0;
};
std::expected<ResolvedProposals, LawDbError> get_by_identity(LawSource& source,
                                                             const std::vector<law_db::LawArticleIdentityInput>& proposals,
                                                             const std::vector<law_db::LawTypeFilter>& law_types,
                                                             bool only_current);
// The NAS service's own search by meaning (POST /v1/law/semantic/search
// under the client's semantic time limit); `limit` written only when set.
std::expected<law_db::SemanticResult, LawDbError> nas_semantic_search(const NasLawClient& client, std::string_view query,
                                                                      std::optional<std::uint64_t> limit);
// The same on an open source, its outcome noted; a local source answers the
// coded semantic_not_on_local.
std::expected<law_db::SemanticResult, LawDbError> semantic_search(LawSource& source, std::string_view query,
                                                                  std::uint64_t limit);
// One semantic search per term on the NAS, in term order with at most two
// in flight, awaited together until `deadline`: each term's hits that pass the filters (at most
// `limit_per_term` asked for) and how many candidates the service could not
// read back, or the term's failure. Past the deadline `timed_out` is set and
// no term's answer is given; the unfinished requests end on their own. The
// outcomes are noted as one batch (a batch that reached no one is logged
// once). On a local source every term answers the coded
// semantic_not_on_local, with no request and no note. Never fails as a whole.
struct SemanticTermHits {
    std::vector<law_db::SearchHitExcerpt> items;
    std::uint64_t unresolved = 0;
};
struct SemanticBatch {
    bool timed_out = false;
    std::vector<std::expected<SemanticTermHits, LawDbError>> terms;  // one per term, in order
};
SemanticBatch semantic_search_each(LawSource& source, const std::vector<std::string>& terms,
                                   const std::vector<law_db::LawTypeFilter>& law_types, bool only_current,
                                   std::uint64_t limit_per_term, std::chrono::steady_clock::time_point deadline);
// The article with its other versions and neighbours; `found` false and no
// article when the law has no such article.
std::expected<law_db::ArticleView, LawDbError> get_article_view(LawSource& source,
                                                               const law_db::LawArticleIdentityInput& identity);
// At least 2 characters; the local search caps at 20 hits.
std::expected<law_db::KeywordSearchOutcome, LawDbError> search(LawSource& source, std::string_view query,
                                                               const law_db::LawSearchOptions& options);
std::expected<law_db::KeywordSearchOutcome, LawDbError> search_capped(LawSource& source, std::string_view query,
                                                                      const law_db::LawSearchOptions& options,
                                                                      std::uint64_t cap);
// 1 to 30 citation texts. The NAS is sent each text with its first law name
// written out in full, and the rows come back in the caller's wording.
std::expected<law_db::VerifyReport, LawDbError> verify(LawSource& source, const std::vector<std::string>& citations);

struct ArticleRequest {
    std::string law_name;
    std::string article;
    std::optional<std::string> as_of_date;
    bool include_history = false;
};
// One result per request, in order: an item's invalid input is its own
// result; any other local failure ends the call.
std::expected<std::vector<std::expected<law_db::ArticleLookup, LawDbError>>, LawDbError> get_articles(
    LawSource& source, const std::vector<ArticleRequest>& requests);

// The text sent in a `verify` request for one citation text.
std::string expand_citation_abbreviation(std::string_view citation);
// Gives the rows back the caller's wording when the service split the texts
// as the client counts them.
void restore_verify_citations(std::vector<law_db::CitationVerdict>& rows, const std::vector<std::string>& caller_texts,
                              const std::vector<std::string>& sent_texts);

}  // namespace qm::law_source
