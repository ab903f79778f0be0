/*
 * Answers a free-text law query with a JSON object whose "kind" is notice, candidates, direct or
 * literal. quick_law_lookup goes from the most specific reading to the loosest: a list of
 * articles, one cited article, a law name, then a text search, falling through when a reading
 * finds no candidate law. Things that are merely absent come back as notices, while LawDbError is
 * kept for lookups that fail. Single articles are shown through article_view_from_lookup, and
 * article_status_from_view reads that same JSON back, so the key names bind the two together.
 */
#include "tools/law_db_tools/law_quick.h"

#include <cmath>
#include <map>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/error.h"
#include "foundation/core/utf8.h"
#include "law/law_db/law_names.h"
#include "law/law_db/parsers.h"
#include "law/law_db/records.h"
#include "tools/law_db_tools/law_db_frame.h"
#include "tools/law_db_tools/law_lookups.h"
#include "law/law_source/operations.h"
#include "tools/legal_research/glossary.h"

namespace qm::law_db_tools {

using core::Json;
using law_source::LawSource;

namespace {

// Largest number of pairs or article requests sent in one chunk by the loops below; 120 candidates
// go out as 50, 50 and 20.
constexpr std::size_t kBatch = 50;

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The "nearest" key is written even when there is nothing to suggest, as null, so readers can rely
// on its presence.
Json notice(std::string text, Json nearest = nullptr) {
    return Json{{"kind", "notice"}, {"notice", std::move(text)}, {"nearest", std::move(nearest)}};
}

Json candidates_json(const std::vector<law_db::LawNameCandidate>& list, Json notice_text) {
    Json c = Json::array();
    for (const auto& x : list) c.push_back(law_db::law_name_candidate_json(x));
    return Json{{"kind", "candidates"}, {"candidates", std::move(c)}, {"notice", std::move(notice_text)}};
}

std::string repealed_notice(std::string_view full) {
    return "《" + std::string(full) +
           "》已于 2021 年 1 月 1 日《民法典》施行时废止，法条库未收它的条文；可改查《民法典》相应条文。2021 年 1 月 1 日前的事实仍可能适用旧法。";
}

// JSON cannot represent NaN or infinity, so such a score is dropped before serializing. The hit is
// taken by value, which leaves the caller's copy as it was.
Json hit_json(law_db::SearchHitExcerpt hit) {
    if (hit.score && !std::isfinite(*hit.score)) hit.score.reset();
    return law_db::search_hit_excerpt_json(hit);
}

// Gives an article fetched by number the same shape as a search hit, so both can sit in a
// "literal" list. No search took place, so the score stays unset and the snippet is made without a
// query. Length is counted in Unicode scalars, not bytes: 120 Chinese characters take 360 bytes in
// UTF-8 and do not set the truncated flag, while 121 do.
law_db::SearchHitExcerpt quick_hit_from_record(const law_db::ArticleRecord& r) {
    law_db::SearchHitExcerpt h;
    h.law_name = r.law_name;
    h.article_number = r.article_number;
    h.article_suffix = r.article_suffix;
    h.effective_date = r.effective_date;
    h.status = r.status;
    h.status_label = r.status_label;
    h.law_type = r.law_type;
    h.excerpt = law_db::law_snippet(r.content, std::nullopt);
    h.excerpt_truncated = core::count_scalars(r.content) > 120;
    return h;
}

// Which candidates hold the article, in candidate order, with the first identity of each.
std::expected<std::vector<std::pair<std::size_t, law_db::ArticleIdentity>>, LawDbError> holders(
    LawSource& source, const std::vector<law_db::LawNameCandidate>& candidates, std::string_view label) {
    std::vector<std::pair<std::size_t, law_db::ArticleIdentity>> out;
    law_source::LawSourceReader reader(source);
    for (std::size_t at = 0; at < candidates.size(); at += kBatch) {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (std::size_t i = at; i < std::min(candidates.size(), at + kBatch); ++i)
            pairs.emplace_back(candidates[i].law_name, std::string(label));
        auto answers = QM_TRY(batch_article_identities(source, pairs));
        for (std::size_t i = 0; i < answers.size(); ++i) {
            // One failed pair fails the whole call. Skipping it would make that candidate look as
            // if it lacked the article and could leave a false single holder.
            if (!answers[i]) return std::unexpected(answers[i].error());
            // The index is rebuilt from the chunk start: answer 3 of the second chunk belongs to
            // candidate 53.
            if (!answers[i]->empty()) out.emplace_back(at + i, answers[i]->front());
        }
    }
    return out;
}

// Separates a law with no articles at all from one that lacks just this article, and in the second
// case states how many articles it has. The nearest article is attached in both cases when one is
// found.
std::expected<Json, LawDbError> missing_article_notice(LawSource& source, const std::string& law, std::string_view label) {
    const auto count = QM_TRY(law_source::article_count(source, law));
    const auto nearest = QM_TRY(law_source::nearest_article(source, law, label));
    const Json near = nearest ? identity_input_json(*nearest) : Json(nullptr);
    if (count == 0) return notice("库内没有《" + law + "》的条文。", near);
    return notice("《" + law + "》共 " + std::to_string(count) + " 条，没有「" + std::string(label) + "」。", near);
}

// True when the name is that of a repealed civil law and the library does not hold it. Read full
// after a true result, when it is sure to be set. A repealed law that is held gives false, so the
// normal lookup carries on and can show its text.
std::expected<bool, LawDbError> repealed_law_missing(LawSource& source, std::string_view name,
                                                     std::optional<std::string>& full) {
    full = legal_research::full_name_of_repealed_civil_law(name);
    if (!full) return false;
    law_source::LawSourceReader reader(source);
    const bool held = QM_TRY(reader.law_exists(*full));
    return !held;
}

std::expected<std::vector<law_db::LawNameCandidate>, LawDbError> candidates_of(LawSource& source, std::string_view name) {
    law_source::LawSourceReader reader(source);
    return reader.law_name_candidates(name);
}

}  // namespace

Json identity_input_json(const law_db::ArticleIdentity& id) {
    return Json{{"law_name", id.law_name},
                {"article_number", id.article_number},
                {"article_suffix", id.article_suffix},
                {"effective_date", opt(id.effective_date)}};
}

// Null filters give the defaults, and a null member counts as absent. Checking stops at the first
// bad value, whose message is returned; unknown keys pass unnoticed.
std::expected<LawQuickFilters, std::string> read_quick_filters(const Json* filters) {
    LawQuickFilters out;
    if (!filters || filters->is_null()) return out;
    if (!filters->is_object()) return std::unexpected(std::string("filters 应为对象"));
    if (auto it = filters->find("limit"); it != filters->end() && !it->is_null()) {
        // Refuses negative numbers and decimals, even 10.0. The test looks at the stored JSON
        // type, so a value built in code from a signed int is refused too, although it is not
        // negative.
        if (!it->is_number_unsigned()) return std::unexpected(std::string("filters.limit 应为非负整数"));
        out.limit = it->get<std::uint64_t>();
    }
    if (auto it = filters->find("only_current"); it != filters->end() && !it->is_null()) {
        if (!it->is_boolean()) return std::unexpected(std::string("filters.only_current 应为 true / false"));
        out.only_current = it->get<bool>();
    }
    if (auto it = filters->find("law_types"); it != filters->end() && !it->is_null()) {
        static const std::map<std::string, law_db::LawTypeFilter> kTypes = {
            {"law", law_db::LawTypeFilter::law},
            {"administrative_regulation", law_db::LawTypeFilter::administrative_regulation},
            {"judicial_interpretation", law_db::LawTypeFilter::judicial_interpretation},
            {"local_regulation", law_db::LawTypeFilter::local_regulation},
            {"other", law_db::LawTypeFilter::other}};
        if (!it->is_array()) return std::unexpected(std::string("filters.law_types 应为数组"));
        for (const auto& t : *it) {
            // A non-string entry is sent to the same "not found" result, because
            // get<std::string>() would throw on it. One unknown type rejects the whole filter
            // rather than being skipped.
            auto found = t.is_string() ? kTypes.find(t.get<std::string>()) : kTypes.end();
            if (found == kTypes.end()) return std::unexpected(std::string("filters.law_types 含未知的法规类型"));
            out.law_types.push_back(found->second);
        }
    }
    return out;
}

// A cheap guess from the ending, after known abbreviations have passed outright. An ordinary
// phrase ending in 办法 also passes; that does no harm, as quick_law_lookup goes on to the text
// search when no candidate law is found.
bool looks_like_law_name(std::string_view text) {
    if (law_db::expand_law_name_abbreviation(text)) return true;
    std::string t(core::trim_unicode_whitespace(text));
    // Repeats until a full pass cuts nothing, since removing one mark can uncover another:
    // "(《公司法》)" loses ")" in the first pass and "》" in the second, leaving an ending of 法.
    for (bool cut = true; cut;) {
        cut = false;
        for (std::string_view tail : {"》", ")", "）"})
            if (t.ends_with(tail)) {
                t.resize(t.size() - tail.size());
                cut = true;
            }
    }
    for (std::string_view end : {"法", "法典", "条例", "规定", "解释", "办法", "决定", "规则", "细则", "批复", "意见",
                                 "解释(一)", "解释(二)", "解释（一）", "解释（二）"})
        if (t.ends_with(end)) return true;
    return false;
}

// An empty optional means that no law matches the name and the caller should try other readings; a
// Json value is the final answer. The work has three steps: settle on one law, fetch the listed
// articles from it, then look again for those the first fetch missed. The query must list at least
// one article, because front() is used below.
std::expected<std::optional<Json>, LawDbError> lookup_listed_articles(LawSource& source,
                                                                      const law_db::LawArticleQuery& query) {
    const std::string& law = query.law_name;
    if (auto full = legal_research::full_name_of_repealed_civil_law(law)) {
        law_source::LawSourceReader reader(source);
        auto held = reader.law_exists(*full);
        if (!held) {
            // This check merely improves the wording of the answer, so its failure is logged and
            // the ordinary lookup goes on.
            base::append_diagnostic_log_line("[law-quick] 查已废止法是否在库失败：" + law_error_class_name(held.error()));
        } else if (!*held) {
            return Json(notice(repealed_notice(*full)));
        }
    }
    const auto candidates = QM_TRY(candidates_of(source, law));
    if (candidates.empty()) return std::optional<Json>();
    // Tested after the candidates, so a text whose name matches no law still falls through instead
    // of being told to split its list.
    if (query.truncated) return Json(notice("一次最多列 10 条，请分批查。"));
    std::optional<std::size_t> chosen;
    if (candidates.size() == 1) chosen = 0;
    std::optional<std::vector<law_db::LawNameCandidate>> ambiguous;
    // With several candidate laws, the articles are tried in turn until one is held by exactly one
    // law, and that law is taken for the whole list. If the first article is in laws A and B and
    // the second just in B, B is chosen. The first tie is remembered in case no article settles
    // it.
    for (std::size_t a = 0; !chosen && a < query.articles.size(); ++a) {
        const auto held = QM_TRY(holders(source, candidates, query.articles[a].article_label));
        if (held.size() == 1) {
            chosen = held.front().first;
        } else if (held.size() > 1 && !ambiguous) {
            ambiguous.emplace();
            for (const auto& [i, id] : held) ambiguous->push_back(candidates[i]);
        }
    }
    if (!chosen) {
        if (ambiguous) return Json(candidates_json(*ambiguous, "这几条在多个法规里都有，请先选一部。"));
        // No candidate holds a single listed article, so the notice speaks of the first candidate
        // and the first article.
        return Json(QM_TRY(missing_article_notice(source, candidates.front().law_name, query.articles.front().article_label)));
    }
    const std::string name = candidates[*chosen].law_name;
    std::vector<std::string> labels;
    for (const auto& a : query.articles) labels.push_back(a.article_label);
    auto batch = QM_TRY(get_articles_list(source, name, labels, std::nullopt));
    // One slot per label, so the answer keeps the order of the request even though the second
    // fetch fills gaps later.
    std::vector<std::optional<law_db::SearchHitExcerpt>> slots(labels.size());
    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        // The size test covers a reply shorter than the request: labels beyond its end count as
        // missing instead of being read out of bounds.
        if (i < batch.articles.size() && batch.articles[i].lookup.found && batch.articles[i].lookup.article)
            slots[i] = quick_hit_from_record(*batch.articles[i].lookup.article);
        else
            missing.push_back(i);
    }
    if (!missing.empty()) {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (auto i : missing) pairs.emplace_back(name, labels[i]);
        // An identity shows that the library holds the article even though the list call did not
        // return it. Just those labels are requested again; the rest stay missing and end up in
        // the notice.
        auto ids = QM_TRY(batch_article_identities(source, pairs));
        std::vector<law_source::ArticleRequest> requests;
        std::vector<std::size_t> asked;
        for (std::size_t k = 0; k < ids.size() && k < missing.size(); ++k) {
            if (!ids[k]) return std::unexpected(ids[k].error());
            if (ids[k]->empty()) continue;
            requests.push_back({name, labels[missing[k]], std::nullopt, true});
            // Pushed together with the request so that asked[j] is the slot for requests[j]. If
            // labels 1 and 3 are missing and just 3 has an identity, asked is {3} and the first
            // answer goes to slots[3].
            asked.push_back(missing[k]);
        }
        for (std::size_t at = 0; at < requests.size(); at += kBatch) {
            std::vector<law_source::ArticleRequest> chunk(requests.begin() + at,
                                                          requests.begin() + std::min(requests.size(), at + kBatch));
            // Answers are matched to slots by position within the chunk, hence asked[at + k]. An
            // answer without a found article leaves its slot empty.
            auto answers = QM_TRY(law_source::get_articles(source, chunk));
            for (std::size_t k = 0; k < answers.size(); ++k)
                if (answers[k] && answers[k]->found && answers[k]->article)
                    slots[asked[at + k]] = quick_hit_from_record(*answers[k]->article);
        }
    }
    Json literal = Json::array();
    std::string still;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i]) {
            literal.push_back(hit_json(*slots[i]));
        } else {
            if (!still.empty()) still += "、";
            still += labels[i];
        }
    }
    // Same keys as the text search result, so a reader of "literal" handles both; this route
    // counts no hidden hits and reports 0.
    return Json(Json{{"kind", "literal"},
                     {"literal", std::move(literal)},
                     {"hidden_non_current", 0},
                     {"notice", still.empty() ? Json(nullptr) : Json("《" + name + "》没有：" + still + "。")}});
}

// The order of the readings matters: each one that finds a law returns, and the text search runs
// last. The filters affect that search alone, not the article or name lookups.
std::expected<Json, LawDbError> quick_law_lookup(LawSource& source, std::string_view query, const LawQuickFilters& filters) {
    const std::string q(core::trim_unicode_whitespace(query));
    // Counted in Unicode scalars because the length limits below are about characters: "公司" is 2
    // here but 6 bytes.
    const std::size_t n = core::count_scalars(q);
    if (q.empty()) return notice("请输入法规名、条号或关键词。");
    if (law_db::is_bare_article_number(q)) return notice("只写了条号，没写法规名。请加上法规名，例如「民法典第585条」。");
    // A single article is left to the citation branch, which can return the full article view
    // instead of an excerpt.
    if (auto list = law_db::parse_law_article_query(q); list && list->articles.size() >= 2) {
        auto answer = QM_TRY(lookup_listed_articles(source, *list));
        if (answer) return std::move(*answer);
    }
    bool whole_query = true;
    if (auto cite = law_db::parse_law_citation_query(q)) {
        std::optional<std::string> full;
        if (QM_TRY(repealed_law_missing(source, cite->law_name, full))) return notice(repealed_notice(*full));
        const auto candidates = QM_TRY(candidates_of(source, cite->law_name));
        if (!candidates.empty()) {
            whole_query = false;
            const auto held = QM_TRY(holders(source, candidates, cite->article_label));
            // Exactly one law holds the article, so it is opened directly. The request repeats the
            // stored identity with its effective date, which ties the view to the version just
            // found.
            if (held.size() == 1) {
                const auto& id = held.front().second;
                law_db::LawArticleIdentityInput asked{id.law_name, id.article_number, id.article_suffix, id.effective_date};
                auto view = QM_TRY(law_source::get_article_view(source, asked));
                return Json{{"kind", "direct"}, {"view", article_view_from_lookup(view, asked)}};
            }
            if (held.size() > 1) {
                std::vector<law_db::LawNameCandidate> list;
                for (const auto& [i, id] : held) list.push_back(candidates[i]);
                return candidates_json(list, "这条条文在多个法规里都有，请先选一部。");
            }
            // Candidates exist but none holds the article. Returning here keeps a clear citation
            // from turning into a text search; front() is valid because the list is not empty.
            return missing_article_notice(source, candidates.front().law_name, cite->article_label);
        }
    }
    (void)whole_query;
    std::optional<std::string> full;
    if (QM_TRY(repealed_law_missing(source, q, full))) return notice(repealed_notice(*full));
    // Texts of one or two characters are tried as law names whatever their ending, since they are
    // too short for the search below. Longer ones need an ending that looks like a law name.
    if (n <= 2 || looks_like_law_name(q)) {
        const auto candidates = QM_TRY(candidates_of(source, q));
        if (!candidates.empty())
            return candidates_json(candidates, n > 2 ? Json(nullptr) : Json("「" + q + "」不足 3 个字，已改为按法规名匹配。"));
    }
    // Must follow the name match: a short text that matched a law has already returned its
    // candidates.
    if (n <= 2) return notice("「" + q + "」不足 3 个字，法条库检索至少需要 3 个字；可补上法规名或更长的关键词。");
    law_db::LawSearchOptions options;
    options.law_types = filters.law_types;
    options.only_current = filters.only_current;
    options.count_hidden = true;
    if (filters.limit) options.limit = *filters.limit;
    // The filter's limit, when given, serves both as the search option and as the cap; otherwise
    // the default in options supplies both.
    auto outcome = QM_TRY(law_source::search_capped(source, q, options, filters.limit.value_or(options.limit)));
    Json literal = Json::array();
    for (const auto& h : outcome.hits) literal.push_back(hit_json(law_db::search_hit_excerpt(h, q)));
    // Taken before literal is moved into the result, because the moved-from value can no longer be
    // asked.
    const bool none = literal.empty();
    return Json{{"kind", "literal"},
                {"literal", std::move(literal)},
                {"hidden_non_current", outcome.hidden_non_current},
                {"notice", none ? Json("字面没有命中。可换一种说法，或改用「按意思检索」；库内查不到不等于没有规定。") : Json(nullptr)}};
}

// Both branches write the same keys, so a reader may look up any of them without first checking
// "found". Absent values are stored as null.
Json article_view_from_lookup(const law_db::ArticleView& reply, const law_db::LawArticleIdentityInput& asked) {
    Json v = Json::object();
    // Nothing was found, so the identity fields repeat what was asked for, the article's own data
    // is null, and it is marked as not usable as current authority.
    if (!reply.found || !reply.article) {
        v["found"] = false;
        v["law_name"] = asked.law_name;
        v["article_number"] = asked.article_number;
        v["article_suffix"] = asked.article_suffix;
        for (auto k : {"law_type", "content"}) v[k] = nullptr;
        v["effective_date"] = opt(asked.effective_date);
        for (auto k : {"publish_date", "repeal_date", "status", "status_label"}) v[k] = nullptr;
        v["usable_as_current_authority"] = false;
        for (auto k : {"warning", "previous", "next"}) v[k] = nullptr;
        v["other_versions"] = Json::array();
        v["note"] = opt(reply.note);
        return v;
    }
    const auto& a = *reply.article;
    v["found"] = true;
    v["law_name"] = a.law_name;
    v["article_number"] = a.article_number;
    v["article_suffix"] = a.article_suffix;
    v["law_type"] = opt(a.law_type);
    v["content"] = a.content;
    v["effective_date"] = opt(a.effective_date);
    v["publish_date"] = opt(a.publish_date);
    v["repeal_date"] = opt(a.repeal_date);
    v["status"] = a.status;
    v["status_label"] = a.status_label;
    v["usable_as_current_authority"] = a.usable_as_current_authority;
    v["warning"] = opt(a.warning);
    v["previous"] = reply.previous ? identity_input_json(*reply.previous) : Json(nullptr);
    v["next"] = reply.next ? identity_input_json(*reply.next) : Json(nullptr);
    Json versions = Json::array();
    for (const auto& o : reply.other_versions)
        versions.push_back(Json{{"effective_date", opt(o.effective_date)},
                                {"publish_date", opt(o.publish_date)},
                                {"repeal_date", opt(o.repeal_date)},
                                {"status", o.status},
                                {"status_label", o.status_label}});
    v["other_versions"] = std::move(versions);
    v["note"] = opt(reply.note);
    return v;
}

// Reads the asked article first, since its reply names the neighbours, and then reads the
// neighbour when a step is given. A blank step counts as none. At either end of a law there is no
// neighbour, and the asked article is shown again.
std::expected<Json, LawDbError> law_article_view(LawSource& source, const law_db::LawArticleIdentityInput& identity,
                                                 const std::optional<std::string>& step) {
    auto reply = QM_TRY(law_source::get_article_view(source, identity));
    std::string s = step ? std::string(core::trim_unicode_whitespace(*step)) : std::string();
    if (!s.empty() && s != "prev" && s != "next")
        return std::unexpected(LawDbError::invalid_input("step 只能是 prev 或 next（收到「" + s + "」）"));
    if (!s.empty()) {
        const auto& neighbour = s == "prev" ? reply.previous : reply.next;
        if (neighbour) {
            law_db::LawArticleIdentityInput next{neighbour->law_name, neighbour->article_number, neighbour->article_suffix,
                                                 neighbour->effective_date};
            // neighbour refers into reply, so it must not be used once this assignment has
            // replaced the reply; next is built beforehand for that reason.
            reply = QM_TRY(law_source::get_article_view(source, next));
        }
    }
    return article_view_from_lookup(reply, identity);
}

// Expects JSON made by article_view_from_lookup. A view that was not found gives a default status
// with no fields filled in.
LawArticleStatus article_status_from_view(const Json& v) {
    LawArticleStatus out;
    if (!v.value("found", false)) return out;
    auto text = [&](const char* k) -> std::optional<std::string> {
        auto it = v.find(k);
        // A null or non-string member becomes an empty optional, where get<std::string>() would
        // throw.
        return it != v.end() && it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
    };
    out.status_label = text("status_label");
    out.law_name = text("law_name");
    out.article_number = text("article_number");
    out.article_suffix = text("article_suffix");
    // A blank date is treated as no date.
    if (auto e = text("effective_date"); e && !core::is_blank(*e)) out.effective_date = e;
    out.found = true;
    out.usable_as_current_authority = v.value("usable_as_current_authority", false);
    // Other versions matter just when this one cannot be cited as current. The view is const, so
    // "other_versions" must exist: operator[] on a const JSON object may not be used with a
    // missing key.
    if (!out.usable_as_current_authority)
        for (const auto& o : v["other_versions"])
            if (o.value("status", Json()).is_string() && o["status"] == "effective") out.current_version_elsewhere = true;
    return out;
}

LawArticleStatus law_article_status(LawSource& source, const law_db::LawArticleIdentityInput& identity) {
    auto view = law_article_view(source, identity, std::nullopt);
    // A failed lookup gives the same default status as an article that was not found. Callers that
    // need the error should use law_article_view.
    if (!view) return {};
    return article_status_from_view(*view);
}

}  // namespace qm::law_db_tools
