/*
 * Answers law questions from whichever source the handle holds. With a local database the inputs
 * are mostly validated and parsed here before law_db runs the query; with a NAS client they go to
 * the service as JSON, and the outcome is noted under the service's base URL. Operations test
 * local_db first and reach for the NAS client only when that gives null. Semantic search runs only
 * against the NAS, and its batch form uses detached threads that share ownership of their data.
 */
#include "law/law_source/operations.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/core/utf8.h"
#include "law/law_db/law_names.h"
#include "law/law_db/parsers.h"
#include "law/law_db/reader.h"
#include "law/law_source/outcomes.h"

namespace qm::law_source {

using core::Json;
using law_db::LawDb;

namespace {

// Null is how the operations below learn that they have a NAS client. The pointer is borrowed, so
// the source must keep its handle while it is in use.
LawDb* local_db(LawSource& source) {
    auto* db = std::get_if<law_db::LawDbHandle>(&source.handle);
    return db ? db->get() : nullptr;
}

// Throws std::bad_variant_access when the handle holds something else, so call it only after
// local_db has returned null. The reference points into the source.
const NasLawClient& nas_client(LawSource& source) { return std::get<NasLawClient>(source.handle); }

// For example, article_count is posted to /v1/law/article_count. The outcome is noted for failures
// as well as for values, so code that calls nas_request directly has to see to that separately.
template <class T>
std::expected<T, LawDbError> ask(LawSource& source, std::string_view operation, const Json& body) {
    const auto& client = nas_client(source);
    auto result = nas_request<T>(client, "/v1/law/" + std::string(operation), body);
    note_law_source_outcome(client.address.base_url, result);
    return result;
}

std::string expanded_name(std::string_view name) {
    return law_db::expand_law_name_abbreviation(name).value_or(std::string(name));
}

// A missing value is sent as an explicit null, so the key is still there.
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// There is no default case, so a compiler can warn when a new filter has no word here; the return
// after the switch covers values outside the enumerators.
std::string_view law_type_word(law_db::LawTypeFilter t) {
    switch (t) {
        case law_db::LawTypeFilter::law: return "law";
        case law_db::LawTypeFilter::administrative_regulation: return "administrative_regulation";
        case law_db::LawTypeFilter::judicial_interpretation: return "judicial_interpretation";
        case law_db::LawTypeFilter::local_regulation: return "local_regulation";
        case law_db::LawTypeFilter::other: return "other";
    }
    return "other";
}

// The options as the service reads them, the law name written out in full.
Json options_json(const law_db::LawSearchOptions& o) {
    Json out = Json::object();
    out["limit"] = o.limit;
    if (o.law_name) out["law_name"] = expanded_name(*o.law_name);
    out["include_history"] = o.include_history;
    out["only_current"] = o.only_current;
    out["count_hidden"] = o.count_hidden;
    if (!o.law_types.empty()) {
        Json types = Json::array();
        for (auto t : o.law_types) types.push_back(std::string(law_type_word(t)));
        out["law_types"] = std::move(types);
    }
    return out;
}

// The caller picks the message, but a failure to parse is reported as invalid input, which lets
// the callers that take several articles tell a bad number from a failed read.
std::expected<law_db::ArticleRef, LawDbError> parsed_article(std::string_view text, std::string_view message) {
    auto ref = law_db::parse_article_ref(core::trim_unicode_whitespace(text));
    if (!ref) return std::unexpected(LawDbError::invalid_input(std::string(message)));
    return *ref;
}

}  // namespace

std::expected<std::int64_t, LawDbError> article_count(LawSource& source, std::string_view law_name) {
    if (auto* db = local_db(source)) {
        // A failed check returns here, before the database is read. The lambda holds its own copy
        // of the name.
        const std::string name = QM_TRY(law_db::validate_law_query_text(law_name, "法规名"));
        return law_db::guarded_read(*db, [db, name] { return law_db::article_count(*db, name); });
    }
    return ask<std::int64_t>(source, "article_count", Json{{"law_name", std::string(law_name)}});
}

std::expected<std::optional<law_db::ArticleIdentity>, LawDbError> nearest_article(LawSource& source,
                                                                                 std::string_view law_name,
                                                                                 std::string_view article) {
    if (auto* db = local_db(source)) {
        const std::string name = QM_TRY(law_db::validate_law_query_text(law_name, "法规名"));
        const auto ref = QM_TRY(parsed_article(article, law_db::kUnparsableArticleLabel));
        return law_db::guarded_read(*db, [db, name, ref] { return law_db::nearest_article(*db, name, ref.number, ref.suffix); });
    }
    return ask<std::optional<law_db::ArticleIdentity>>(
        source, "nearest_article", Json{{"law_name", std::string(law_name)}, {"article_number", std::string(article)}});
}

std::expected<std::vector<law_db::ArticleIdentity>, LawDbError> article_identities(LawSource& source,
                                                                                  std::string_view law_name,
                                                                                  std::string_view article) {
    if (auto* db = local_db(source)) {
        const std::string name = QM_TRY(law_db::validate_law_query_text(law_name, "法规名"));
        const auto ref = QM_TRY(parsed_article(article, law_db::kUnparsableArticleLabel));
        return law_db::guarded_read(
            *db, [db, name, ref] { return law_db::article_identities(*db, name, ref.number, ref.suffix); });
    }
    return ask<std::vector<law_db::ArticleIdentity>>(
        source, "article_identities", Json{{"law_name", std::string(law_name)}, {"article_number", std::string(article)}});
}

std::expected<std::optional<law_db::SearchHit>, LawDbError> get_by_identity(
    LawSource& source, const law_db::LawArticleIdentityInput& identity) {
    if (auto* db = local_db(source)) {
        const std::string name = QM_TRY(law_db::validate_law_query_text(identity.law_name, "法规名"));
        const auto ref = QM_TRY(parsed_article(identity.article_number, law_db::kUnparsableArticleLabel));
        const std::string given(core::trim_unicode_whitespace(identity.article_suffix));
        // A suffix given on its own wins over one parsed from the article number; a blank one
        // counts as not given.
        const std::string suffix = given.empty() ? ref.suffix : given;
        // A missing date and a blank one both become the empty string, so the query sees a single
        // form for no date.
        const std::string date(core::trim_unicode_whitespace(identity.effective_date.value_or("")));
        return law_db::guarded_read(*db, [db, name, ref, suffix, date] {
            return law_db::get_by_identity(*db, name, ref.number, suffix, date);
        });
    }
    return ask<std::optional<law_db::SearchHit>>(
        source, "get_by_identity",
        Json{{"identity", Json{{"law_name", identity.law_name},
                               {"article_number", identity.article_number},
                               {"article_suffix", identity.article_suffix},
                               {"effective_date", opt_json(identity.effective_date)}}}});
}

// Resolves the proposals in order. Each becomes an excerpt, adds one to unresolved, or vanishes
// when the filter drops a found article. Of five proposals with one unparsable number, one not
// found and one filtered out, two items come back and unresolved is 2.
std::expected<ResolvedProposals, LawDbError> get_by_identity(LawSource& source,
                                                             const std::vector<law_db::LawArticleIdentityInput>& proposals,
                                                             const std::vector<law_db::LawTypeFilter>& law_types,
                                                             bool only_current) {
    ResolvedProposals out;
    for (const auto& proposal : proposals) {
        auto hit = get_by_identity(source, proposal);
        if (!hit) {
            // A proposal whose number no longer parses names no article here.
            if (hit.error().kind == LawDbError::Kind::InvalidInput) {
                ++out.unresolved;
                continue;
            }
            // Other errors say nothing about the proposal itself, so they end the call and drop
            // the items gathered so far.
            return std::unexpected(std::move(hit.error()));
        }
        if (!*hit) {
            ++out.unresolved;
            continue;
        }
        if (auto excerpt = law_db::filter_search_hit_excerpt(**hit, law_types, only_current))
            out.items.push_back(std::move(*excerpt));
    }
    return out;
}

// Takes a client and not a source, so that the batch threads can use it after the source is gone.
// Noting the outcome is left to the callers: semantic_search does it per request, the batch once
// for all its terms.
std::expected<law_db::SemanticResult, LawDbError> nas_semantic_search(const NasLawClient& client, std::string_view query,
                                                                      std::optional<std::uint64_t> limit) {
    Json body{{"query", std::string(query)}};
    if (limit) body["limit"] = *limit;
    return nas_request<law_db::SemanticResult>(client, "/v1/law/semantic/search", body, true);
}

std::expected<law_db::SemanticResult, LawDbError> semantic_search(LawSource& source, std::string_view query,
                                                                  std::uint64_t limit) {
    if (local_db(source)) return std::unexpected(LawDbError::coded("semantic_not_on_local", "本机法条来源没有 NAS 语义检索"));
    const auto& client = nas_client(source);
    auto result = nas_semantic_search(client, query, limit);
    note_law_source_outcome(client.address.base_url, result);
    return result;
}

// Gives one entry per term, in the order of the terms, or no entries and timed_out when the
// deadline passes first. A failed term keeps its error in its own entry. With a local database
// each term gets the same error, so the count still matches.
SemanticBatch semantic_search_each(LawSource& source, const std::vector<std::string>& terms,
                                   const std::vector<law_db::LawTypeFilter>& law_types, bool only_current,
                                   std::uint64_t limit_per_term, std::chrono::steady_clock::time_point deadline) {
    if (local_db(source)) {
        SemanticBatch local;
        for (std::size_t i = 0; i < terms.size(); ++i)
            local.terms.push_back(std::unexpected(LawDbError::coded("semantic_not_on_local", "本机法条来源没有 NAS 语义检索")));
        return local;
    }
    // Shared with the request threads, which may outlive the call and the
    // source. Two threads take the terms in order, one request each at a
    // time, so the service never has more than two of one batch.
    struct Run {
        NasLawClient client;
        std::vector<std::string> terms;
        std::uint64_t limit = 0;
        // Guards next, finished and answers. The client, the terms and the limit are set before
        // the threads start and only read afterwards, so they need no lock.
        std::mutex mutex;
        std::condition_variable done;
        std::size_t next = 0;
        std::size_t finished = 0;
        // One slot per term, empty until its answer is in; writing by index keeps the order of the
        // terms however the requests finish.
        std::vector<std::optional<std::expected<law_db::SemanticResult, LawDbError>>> answers;
    };
    constexpr std::size_t kInFlight = 2;
    auto run = std::make_shared<Run>(nas_client(source), terms, limit_per_term);
    run->answers.resize(terms.size());
    // One term starts one thread, five terms start two. With no terms no thread starts, and the
    // wait below ends at once because 0 of 0 are finished.
    for (std::size_t k = 0; k < std::min(kInFlight, terms.size()); ++k) {
        std::thread([run] {
            while (true) {
                std::size_t i = 0;
                {
                    std::lock_guard lock(run->mutex);
                    if (run->next == run->terms.size()) return;
                    i = run->next++;
                }
                // Sent without the lock; holding it would make the two threads take turns.
                auto answer = nas_semantic_search(run->client, run->terms[i], run->limit);
                // The answer and the count change under one lock, so whoever sees the full count
                // also finds each slot filled.
                std::lock_guard lock(run->mutex);
                run->answers[i] = std::move(answer);
                ++run->finished;
                run->done.notify_all();
            }
        }).detach();
    }
    SemanticBatch out;
    std::vector<std::expected<law_db::SemanticResult, LawDbError>> answers;
    {
        std::unique_lock lock(run->mutex);
        // The deadline ends the wait, not the threads: they carry on through the remaining terms,
        // and their answers go when Run does. Nothing partial is returned, and no outcome is noted
        // on this path.
        if (!run->done.wait_until(lock, deadline, [&] { return run->finished == terms.size(); })) {
            out.timed_out = true;
            return out;
        }
        for (auto& a : run->answers) answers.push_back(std::move(*a));
    }
    // Must come before the loop, which moves the errors out of the answers.
    note_law_source_batch_outcome(run->client.address.base_url, answers);
    for (auto& a : answers) {
        if (!a) {
            out.terms.push_back(std::unexpected(std::move(a.error())));
            continue;
        }
        SemanticTermHits hits;
        hits.unresolved = a->unresolved;
        for (const auto& hit : a->items)
            if (auto excerpt = law_db::filter_search_hit_excerpt(hit, law_types, only_current))
                hits.items.push_back(std::move(*excerpt));
        out.terms.push_back(std::move(hits));
    }
    return out;
}

std::expected<law_db::ArticleView, LawDbError> get_article_view(LawSource& source,
                                                               const law_db::LawArticleIdentityInput& identity) {
    if (auto* db = local_db(source)) {
        const std::string name = QM_TRY(law_db::validate_law_query_text(identity.law_name, "法规名"));
        const auto ref = QM_TRY(parsed_article(identity.article_number, law_db::kUnparsableArticleLabel));
        const std::string given(core::trim_unicode_whitespace(identity.article_suffix));
        const std::string suffix = given.empty() ? ref.suffix : given;
        // The date is passed on as an untrimmed optional, unlike in get_by_identity, where a
        // missing one turns into an empty string.
        return law_db::guarded_read(*db, [db, name, ref, suffix, date = identity.effective_date] {
            return law_db::get_article_view(*db, name, ref.number, suffix, date);
        });
    }
    return ask<law_db::ArticleView>(source, "get_article_view",
                                    Json{{"identity", Json{{"law_name", identity.law_name},
                                                           {"article_number", identity.article_number},
                                                           {"article_suffix", identity.article_suffix},
                                                           {"effective_date", opt_json(identity.effective_date)}}}});
}

std::expected<law_db::KeywordSearchOutcome, LawDbError> search(LawSource& source, std::string_view query,
                                                               const law_db::LawSearchOptions& options) {
    // Local results are capped at 20: a limit of 50 becomes 20, one of 5 stays 5. The NAS is sent
    // the limit as asked.
    if (auto* db = local_db(source)) return law_db::search_capped(*db, query, options, std::min<std::uint64_t>(options.limit, 20));
    return ask<law_db::KeywordSearchOutcome>(source, "search",
                                             Json{{"query", std::string(query)}, {"options", options_json(options)}});
}

std::expected<law_db::KeywordSearchOutcome, LawDbError> search_capped(LawSource& source, std::string_view query,
                                                                      const law_db::LawSearchOptions& options,
                                                                      std::uint64_t cap) {
    // A limit of 30 with a cap of 10 gives 10 here; for the NAS both numbers are sent, the cap as
    // max_limit.
    if (auto* db = local_db(source)) return law_db::search_capped(*db, query, options, std::min(options.limit, cap));
    return ask<law_db::KeywordSearchOutcome>(
        source, "search_capped",
        Json{{"query", std::string(query)}, {"options", options_json(options)}, {"max_limit", cap}});
}

// Writes out the first cited law name in full and leaves the rest of the text alone. The caller's
// text comes back unchanged when there is no citation, no name, no known abbreviation, or too long
// a result.
std::string expand_citation_abbreviation(std::string_view citation) {
    const auto cited = law_db::extract_law_citations(citation);
    if (cited.empty() || cited.front().law_name.empty()) return std::string(citation);
    const std::string& name = cited.front().law_name;
    const auto full = law_db::expand_law_name_abbreviation(name);
    if (!full) return std::string(citation);
    std::string out(citation);
    const auto at = out.find(name);
    if (at == std::string::npos) return out;
    out.replace(at, name.size(), *full);
    // The length is counted in Unicode scalars, not bytes: 300 common Chinese characters pass
    // although they take 900 bytes in UTF-8.
    if (core::count_scalars(out) > 300) return std::string(citation);
    return out;
}

// Puts the caller's wording back into rows that quote the expanded text. A row doesn't say which
// text it belongs to, so that is found by counting citations: texts with 2 and 1 citations own
// rows 0 to 1 and row 2. Both text lists must have the same length and order.
void restore_verify_citations(std::vector<law_db::CitationVerdict>& rows, const std::vector<std::string>& caller_texts,
                              const std::vector<std::string>& sent_texts) {
    std::vector<std::size_t> counts;
    std::size_t total = 0;
    for (const auto& sent : sent_texts) {
        counts.push_back(law_db::extract_law_citations(core::trim_unicode_whitespace(sent)).size());
        total += counts.back();
    }
    if (total != rows.size()) return;
    // The first pass only checks and the second only writes, so a mismatch even in the last row
    // leaves all rows untouched.
    std::size_t row = 0;
    for (std::size_t i = 0; i < sent_texts.size(); ++i) {
        const std::string_view sent = core::trim_unicode_whitespace(sent_texts[i]);
        for (std::size_t k = 0; k < counts[i]; ++k) {
            if (rows[row + k].source_citation != sent) return;
        }
        row += counts[i];
    }
    row = 0;
    for (std::size_t i = 0; i < sent_texts.size(); ++i) {
        if (caller_texts[i] != sent_texts[i]) {
            for (std::size_t k = 0; k < counts[i]; ++k) {
                rows[row + k].source_citation = std::string(core::trim_unicode_whitespace(caller_texts[i]));
            }
        }
        row += counts[i];
    }
}

std::expected<law_db::VerifyReport, LawDbError> verify(LawSource& source, const std::vector<std::string>& citations) {
    if (auto* db = local_db(source)) return law_db::verify_citation_texts(*db, citations);
    std::vector<std::string> sent;
    // Each citation yields one text, changed or not, so the indexes agree for
    // restore_verify_citations.
    for (const auto& c : citations) sent.push_back(expand_citation_abbreviation(c));
    auto report = ask<law_db::VerifyReport>(source, "verify", Json{{"citations", sent}});
    if (report) restore_verify_citations(report->results, citations, sent);
    return report;
}

std::expected<std::vector<std::expected<law_db::ArticleLookup, LawDbError>>, LawDbError> get_articles(
    LawSource& source, const std::vector<ArticleRequest>& requests) {
    using Item = std::expected<law_db::ArticleLookup, LawDbError>;
    std::vector<Item> out;
    if (auto* db = local_db(source)) {
        constexpr std::string_view kUnparsed = "条号无法解析（例：第八十二条 / 82）";
        for (const auto& r : requests) {
            // The checks of one item; its invalid input is its own result.
            auto item = [&]() -> Item {
                // Inside the lambda a failed check returns from the lambda alone and becomes this
                // item's result. The name is checked first, then the date, then the article, and
                // the first failure is the one reported.
                const std::string name = QM_TRY(law_db::validate_law_query_text(r.law_name, "法规名"));
                std::optional<std::string> as_of;
                if (r.as_of_date) as_of = QM_TRY(law_db::validate_as_of_date(*r.as_of_date));
                const auto ref = QM_TRY(parsed_article(r.article, kUnparsed));
                if (!as_of) {
                    return law_db::guarded_read(*db, [db, name, ref, history = r.include_history] {
                        return law_db::get_article(*db, name, ref.number, ref.suffix, history);
                    });
                }
                // A dated lookup goes through the batch query with a single article, so the last
                // entry answers this request; no entry, or one without an article, means no
                // version for that date.
                const law_db::BatchArticleRequest request = std::vector<law_db::RequestedArticle>{
                    {ref.suffix, std::string(core::trim_unicode_whitespace(r.article)), ref.number}};
                auto batch = QM_TRY(law_db::get_law_articles_with_timeout(*db, name, request, as_of, r.include_history));
                if (batch.articles.empty() || !batch.articles.back().lookup.article) {
                    return std::unexpected(LawDbError::no_dated_version());
                }
                return std::move(batch.articles.back().lookup);
            }();
            if (!item && item.error().kind != LawDbError::Kind::InvalidInput) return std::unexpected(std::move(item.error()));
            out.push_back(std::move(item));
        }
        return out;
    }
    const auto& client = nas_client(source);
    Json items = Json::array();
    for (const auto& r : requests) {
        // The name is written out in full before sending. Each request becomes one item, so the
        // results line up with the requests by position.
        items.push_back(Json{{"law_name", expanded_name(r.law_name)},
                             {"article_number", r.article},
                             {"include_history", r.include_history},
                             {"as_of_date", opt_json(r.as_of_date)}});
    }
    auto batch = nas_batch_request<law_db::ArticleLookup>(client, "get_articles", std::move(items));
    // Noted before the value or the error is moved out of batch below.
    note_law_source_outcome(client.address.base_url, batch);
    if (!batch) return std::unexpected(std::move(batch.error()));
    return std::move(*batch);
}

}  // namespace qm::law_source
