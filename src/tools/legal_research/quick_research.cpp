/*
 * Turns a list of search terms into one JSON answer by opening the law source, running a literal
 * stage and then a semantic stage, and closing the source again. Literal lookups go term by term
 * and may end the run early with a direct view, candidates or a notice. Otherwise hits from both
 * stages gather in one fused list, which is ordered, cut to the limit and marked with validity
 * flags. State shared across the stages records skipped terms, fallback candidates and notices, so
 * the final answer can say what was not covered. Once the source is open, it is closed before the
 * result is turned into JSON.
 */
#include "tools/legal_research/quick_research.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"
#include "law/law_db/reader.h"
#include "law/law_db/records.h"
#include "law/law_db/search.h"
#include "law/law_source/name_resolution.h"
#include "law/law_source/operations.h"
#include "tools/legal_research/glossary.h"
#include "law/local_kb/hit_fusion.h"

namespace qm::legal_research {

using core::Json;
using law_db::LawDbError;
using law_source::LawSource;
using local_kb::ResearchMatchSource;

namespace {

// Counts terms after trimming and removal of blanks and duplicates, so repeated input does not use
// up the allowance.
constexpr std::size_t kMaxTerms = 4;
// Bounds both the box's lookup and the follow-up keyword search for a term; the caller's own limit
// is applied later, in list_answer.
constexpr std::uint64_t kLiteralCap = 30;
constexpr std::uint64_t kNasSemanticPerTerm = 30;
constexpr std::uint64_t kLocalSemanticPerTerm = 30;
constexpr std::string_view kNoAddress = "本机语义检索服务未配置（在设置里填服务地址后可启用）。";
// semantic_json compares the failure text with this string to choose the machine-readable code, so
// the two wordings must stay identical or the code is no longer sent.
constexpr std::string_view kNotRunning = "连不上本机语义检索服务";
constexpr std::string_view kLocalRegulationNotice = "按意思检索不覆盖地方性法规。";
constexpr std::string_view kNothing = "法条库没有返回结果。可换一种说法，或改用按意思检索。";

using Fused = local_kb::FusedResearchList<Json>;

// The effective date is part of the identity, so two versions of one article stay separate entries
// instead of being fused.
bool same_article(const Json& a, const Json& b) {
    return a["law_name"] == b["law_name"] && a["article_number"] == b["article_number"] &&
           a["article_suffix"] == b["article_suffix"] && a["effective_date"] == b["effective_date"];
}

// Ranks start again at 1 for each call, so the top hit of the fourth term counts as much as the
// top hit of the first. Hits must therefore arrive best first.
void fuse_all(Fused& fused, const Json& hits, ResearchMatchSource source) {
    std::uint64_t rank = 0;
    for (const auto& h : hits) local_kb::fuse_research_hit(fused, h, ++rank, source, same_article);
}

// `unavailable` means the whole stage gave nothing usable and says why; `unresolved` adds up, over
// the terms, the proposals that could not be matched to an article in the source.
struct Semantic {
    std::optional<std::string> unavailable;
    std::uint64_t unresolved = 0;
    bool timed_out = false;
};

Json semantic_json(const Semantic& s) {
    Json out = Json::object();
    if (s.unavailable) {
        out["unavailable"] = *s.unavailable;
        if (*s.unavailable == kNotRunning) out["unavailableCode"] = "semantic_not_running";
    }
    out["unresolved"] = s.unresolved;
    out["timedOut"] = s.timed_out;
    return out;
}

// `kind` decides which parts are sent: `view` and `candidates` go out for their own kinds only,
// while the items, counts and semantic block are present in every answer.
struct Answer {
    std::string kind;
    Json view, candidates;
    std::optional<std::string> notice;
    Json items = Json::array();
    std::uint64_t hidden = 0;
    bool weak = false;
    Semantic semantic;
};

Json answer_json(const Answer& a) {
    Json out = Json::object();
    out["kind"] = a.kind;
    if (a.kind == "direct") out["view"] = a.view;
    if (a.kind == "candidates") out["candidates"] = a.candidates.is_null() ? Json::array() : a.candidates;
    if (a.notice) out["notice"] = *a.notice;
    out["items"] = a.items;
    out["hiddenNonCurrent"] = a.hidden;
    out["weak"] = a.weak;
    out["semantic"] = semantic_json(a.semantic);
    return out;
}

// Parts that are absent or empty leave no stray space: {"A", none, "B"} gives "A B", and nothing
// but empty parts gives none, so the notice is omitted.
std::optional<std::string> joined(const std::vector<std::optional<std::string>>& parts) {
    std::string out;
    for (const auto& p : parts)
        if (p && !p->empty()) out += (out.empty() ? "" : " ") + *p;
    if (out.empty()) return std::nullopt;
    return out;
}

// Lets "第 12 条" be tested as "第12条". A decoded length of zero ends the loop, because the position
// could not advance; the text from there on is dropped.
std::string without_whitespace(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const auto step = core::decode_utf8_at(text, at);
        if (step.length == 0) break;
        if (!core::is_unicode_whitespace(step.scalar)) out.append(text.substr(at, step.length));
        at += step.length;
    }
    return out;
}

// The flags of the kept items, asked per law in batches of 50.
void mark_validity(LawSource& source, Json& items) {
    // Positions are grouped instead of items, so one request per law is enough and the flags can
    // be written back without disturbing the ranking.
    std::map<std::string, std::vector<std::size_t>> by_law;
    for (std::size_t i = 0; i < items.size(); ++i) by_law[items[i]["law_name"].get<std::string>()].push_back(i);
    law_source::LawSourceReader reader(source);
    for (const auto& [law, at] : by_law) {
        std::vector<law_db::ArticleFlagInput> inputs;
        for (auto i : at) {
            const Json& it = items[i];
            inputs.push_back(
                {it["article_number"].get<std::string>() + core::json_text_member(it, "article_suffix").value_or(""),
                 core::json_text_member(it, "status").value_or(""), core::json_text_member(it, "effective_date")});
        }
        const auto flags = law_db::fetch_article_flags(reader, law, inputs);
        // A flag list shorter than the request leaves the remaining items "unverified" instead of
        // without a flag.
        for (std::size_t k = 0; k < at.size(); ++k) items[at[k]]["flag"] = k < flags.size() ? flags[k] : "unverified";
    }
}

// The searches by meaning of every term through the local service, all at
// once under one limit; unfinished ones are left to end on their own.
struct LocalSemanticRun {
    // Guards `finished` and `answers`, which the worker threads write and the waiting caller
    // reads.
    std::mutex mutex;
    std::condition_variable done;
    std::size_t finished = 0;
    // One slot per term, in term order; a slot stays empty until its thread has finished.
    std::vector<std::optional<std::expected<law_semantic::LawSemanticAnswer, law_semantic::LawSemanticError>>> answers;
};

// Gives none when the limit passes before every term has finished, even if some answers are
// already in. A term that fails still counts as finished and carries its error.
std::optional<std::vector<std::expected<law_semantic::LawSemanticAnswer, law_semantic::LawSemanticError>>>
local_semantic_searches(std::uint16_t port, const std::vector<std::string>& terms, std::chrono::milliseconds limit) {
    // Each detached thread holds a share of this state and its own copy of the term, so a late
    // thread can still write its answer after the caller has timed out and returned.
    auto run = std::make_shared<LocalSemanticRun>();
    run->answers.resize(terms.size());
    for (std::size_t i = 0; i < terms.size(); ++i) {
        std::thread([run, port, i, term = terms[i]] {
            auto answer = law_semantic::search_semantic_laws(port, term, kLocalSemanticPerTerm);
            // Taken only after the search has returned; locking earlier would make the searches
            // run one after another.
            std::lock_guard lock(run->mutex);
            run->answers[i] = std::move(answer);
            ++run->finished;
            run->done.notify_all();
        }).detach();
    }
    std::unique_lock lock(run->mutex);
    // The predicate covers threads that finish before the wait begins as well as spurious
    // wake-ups.
    if (!run->done.wait_for(lock, limit, [&] { return run->finished == terms.size(); })) return std::nullopt;
    std::vector<std::expected<law_semantic::LawSemanticAnswer, law_semantic::LawSemanticError>> out;
    // Every slot is filled at this point because `finished` equals the number of terms.
    for (auto& a : run->answers) out.push_back(std::move(*a));
    return out;
}

// Serves a single run: its members gather results and are never reset. It keeps references to the
// inputs, filters and source, which must outlive it.
class Research {
public:
    Research(const QuickResearchInputs& in, const ResearchFilters& filters, LawSource& source)
        : in_(in), filters_(filters), source_(source) {}

    std::expected<Answer, LawDbError> run(std::vector<std::string> raw_terms) {
        const auto root = configured_kb_root();
        const auto aliases = load_law_alias_table(root);
        // Done before duplicates are removed, so a first term rewritten to its official title is
        // compared with the others in that form.
        if (!raw_terms.empty()) raw_terms.front() = with_official_title(raw_terms.front(), aliases);
        for (const auto& t : raw_terms) {
            std::string term(core::trim_unicode_whitespace(t));
            // For example {"a", " a ", "", "b"} becomes {"a", "b"}.
            if (term.empty() || std::find(terms_.begin(), terms_.end(), term) != terms_.end()) continue;
            if (terms_.size() == kMaxTerms) break;
            terms_.push_back(std::move(term));
        }
        if (terms_.empty()) {
            Answer a;
            a.kind = "notice";
            a.notice = "请输入要查的内容。";
            return a;
        }
        // This reference stays valid because `terms_` is not changed after this point.
        const std::string& first = terms_.front();
        const auto listed = law_db::parse_law_article_query(first);
        if (listed) {
            // An error here ends the research even when it is transient, unlike the per-term
            // lookups below, which can skip a term.
            auto answer = QM_TRY(in_.literal->listed_articles(source_, *listed));
            if (answer) {
                const Json& j = *answer;
                const std::string kind = j.value("kind", "");
                const auto notice = core::json_text_member(j, "notice");
                if (kind == "candidates") {
                    Answer a;
                    a.kind = "candidates";
                    a.candidates = j["candidates"];
                    a.notice = notice;
                    return a;
                }
                if (kind == "notice") return notice_answer(notice.value_or(""));
                // This list is returned without a semantic stage, so its semantic block keeps the
                // default values. An empty list without a notice falls through to the ordinary
                // stages.
                if (kind == "literal" && j["literal"].is_array() && !j["literal"].empty()) {
                    Fused fused;
                    fuse_all(fused, j["literal"], ResearchMatchSource::literal);
                    return list_answer(fused, false);
                }
                if (kind == "literal" && notice) return notice_answer(*notice);
            }
        }
        // Whitespace is removed only for the bare article number test. The result makes
        // literal_term accept candidates or a notice for the first term as the final answer.
        citation_like_ = law_db::is_bare_article_number(without_whitespace(first)) ||
                         full_name_of_repealed_civil_law(first).has_value() ||
                         law_db::parse_law_citation_query(first).has_value() || listed.has_value();
        for (std::size_t i = 0; i < terms_.size(); ++i) {
            auto ended = QM_TRY(literal_term(i));
            if (ended) return std::move(*ended);
        }
        if (!unchecked_.empty()) {
            const std::string cls = last_error_ ? law_source::law_error_class(*last_error_) : "none";
            // With four terms whose first two fail, `failed_` is 2 and `unchecked_` holds 4, so
            // the log reports 2 skipped and 2 not requested.
            base::append_diagnostic_log_line(fmt::format("[research-quick] 字面阶段没查完：错误类别 {}，跳过 {} 个检索词，未请求 {} 个",
                                                         cls, failed_, unchecked_.size() - failed_));
            // The run fails only if no term was fully checked and no candidates were kept. A term
            // can leave candidates and still be unchecked, when its lookup works but the keyword
            // search after it fails. `last_error_` is set here because the first unchecked entry
            // always comes from skip().
            if (unchecked_.size() == terms_.size() && !candidates_) return std::unexpected(*last_error_);
            const bool first_unchecked = std::find(unchecked_.begin(), unchecked_.end(), first) != unchecked_.end();
            std::string list;
            for (const auto& t : unchecked_) list += "『" + t + "』";
            unchecked_notice_ = fmt::format("{}（查询超时或服务繁忙）：{}，结果可能不全，可换个更具体的说法再查。",
                                            first_unchecked ? "你的原话没查完" : "以下检索词没查完", list);
        }
        QM_TRY(semantic_stage());
        const bool any_literal = std::any_of(fused_.begin(), fused_.end(), [](const auto& e) { return e.literal_best.has_value(); });
        // Marks answers resting on poor similarity alone: a best score of 0.42 is weak and 0.5 is
        // not. An unfinished literal stage rules it out, since a literal hit may have been missed.
        weak_ = !unchecked_notice_ && !any_literal && best_semantic_ && *best_semantic_ < 0.5;
        // Any fused hit outranks stored candidates, which are offered only when both stages found
        // no article.
        if (!fused_.empty()) return list_answer(fused_, local_kb::is_sentence_like_query(first));
        Answer a;
        a.hidden = hidden_;
        a.weak = weak_;
        a.semantic = semantic_;
        if (candidates_) {
            a.kind = "candidates";
            a.candidates = candidates_->first;
            a.notice = joined({candidates_->second, nas_partial_, unchecked_notice_});
            return a;
        }
        a.kind = "notice";
        std::optional<std::string> head = stored_notice_;
        // The "nothing found" sentence is withheld if terms went unchecked, so an interrupted
        // search is not presented as an empty result.
        if (!head && !unchecked_notice_) head = std::string(kNothing);
        a.notice = joined({head, nas_partial_, unchecked_notice_});
        return a;
    }

private:
    // A law name written in the first term and known to the library under
    // its official title is searched under that title.
    std::string with_official_title(const std::string& term, const law_source::LawAliasTable& aliases) {
        const std::string trimmed(core::trim_unicode_whitespace(term));
        std::optional<std::string> name;
        if (auto c = law_db::parse_law_citation_query(trimmed)) name = c->law_name;
        else if (auto l = law_db::parse_law_article_query(trimmed)) name = l->law_name;
        if (!name || name->empty()) return term;
        law_source::LawSourceReader reader(source_);
        auto candidates = reader.law_name_candidates(*name);
        // The alias table is consulted only if the lookup succeeded and found no candidates. If
        // the name is already known or the lookup fails, the term stays as typed.
        if (!candidates || !candidates->empty()) return term;
        auto resolved = law_source::resolve_law_name(reader, aliases, *name);
        if (!resolved) return term;
        const auto* hit = std::get_if<law_source::NameResolved>(&*resolved);
        // The name is replaced by its length, so it must stand at the very start of the text. With
        // the name "AB" and the official title "ABC", "AB第5条" becomes "ABC第5条".
        if (!hit || !trimmed.starts_with(*name)) return term;
        return hit->official + trimmed.substr(name->size());
    }

    Answer notice_answer(std::string text) {
        Answer a;
        a.kind = "notice";
        a.notice = std::move(text);
        return a;
    }

    law_db::LawSearchOptions literal_options() const {
        law_db::LawSearchOptions o;
        o.law_types = filters_.law_types;
        o.only_current = filters_.only_current;
        // Asks for the number of hits left out as not current, which feeds `hidden_`.
        o.count_hidden = true;
        o.limit = kLiteralCap;
        return o;
    }

    void skip(const std::string& term, const LawDbError& error) {
        unchecked_.push_back(term);
        ++failed_;
        last_error_ = error;
    }

    // An Answer ends the whole run; an empty optional means the term's findings, if any, were
    // stored and the next term should follow.
    std::expected<std::optional<Answer>, LawDbError> literal_term(std::size_t i) {
        const std::string& term = terms_[i];
        // After two unchecked terms the rest are listed without a request, so a busy source is not
        // made to time out again and again. `failed_` stays as it is, which keeps tried and
        // untried terms apart.
        if (unchecked_.size() >= 2) {
            unchecked_.push_back(term);
            return std::optional<Answer>();
        }
        ResearchFilters options = filters_;
        options.limit = kLiteralCap;
        auto answer = in_.literal->quick_lookup(source_, term, options);
        if (!answer) {
            // Only transient errors cost a single term; any other error ends the research.
            if (!is_transient_law_failure(answer.error())) return std::unexpected(answer.error());
            skip(term, answer.error());
            return std::optional<Answer>();
        }
        const Json& j = *answer;
        const std::string kind = j.value("kind", "");
        const auto notice = core::json_text_member(j, "notice");
        const bool parsed_article = law_db::parse_law_article_query(term).has_value();
        const bool parsed_citation = law_db::parse_law_citation_query(term).has_value();
        // A direct view from any term wins at once, and hits already fused from earlier terms are
        // not returned.
        if (kind == "direct") {
            Answer a;
            a.kind = "direct";
            a.view = j["view"];
            return a;
        }
        if (kind == "literal") {
            // Takes the largest count and not the sum, since several terms may hide the same
            // articles: 3 and 5 give 5.
            hidden_ = std::max(hidden_, j.value("hidden_non_current", std::uint64_t{0}));
            if (notice && !stored_notice_) stored_notice_ = notice;
            if (j["literal"].is_array()) fuse_all(fused_, j["literal"], ResearchMatchSource::literal);
            return std::optional<Answer>();
        }
        if (kind == "candidates") {
            // The first term's candidates are final if it reads as a citation, or if it parses as
            // neither form and looks like a law name. For later terms only the look of a law name
            // counts. Other candidates are kept as a fallback.
            const bool answer_now = i == 0 ? (citation_like_ || (!parsed_article && !parsed_citation &&
                                                                 in_.literal->looks_like_law_name(term)))
                                           : in_.literal->looks_like_law_name(term);
            if (answer_now) {
                Answer a;
                a.kind = "candidates";
                a.candidates = j["candidates"];
                a.notice = notice;
                return a;
            }
            if (!candidates_ && j["candidates"].is_array() && !j["candidates"].empty())
                candidates_ = std::make_pair(j["candidates"], notice);
        } else if (kind == "notice") {
            if (i == 0 && citation_like_) return notice_answer(notice.value_or(""));
            if (notice && !stored_notice_) stored_notice_ = notice;
        }
        // A citation that gave no direct view gets no keyword search; other terms continue to one
        // because their lookup returned no hit list.
        if (parsed_citation) return std::optional<Answer>();
        auto found = law_source::search_capped(source_, term, literal_options(), kLiteralCap);
        if (!found) {
            if (!is_transient_law_failure(found.error())) return std::unexpected(found.error());
            skip(term, found.error());
            return std::optional<Answer>();
        }
        hidden_ = std::max<std::uint64_t>(hidden_, found->hidden_non_current);
        Json hits = Json::array();
        for (const auto& h : found->hits) {
            auto excerpt = law_db::search_hit_excerpt(h, term);
            hits.push_back(law_db::search_hit_excerpt_json(excerpt));
        }
        fuse_all(fused_, hits, ResearchMatchSource::literal);
        return std::optional<Answer>();
    }

    void keep_score(std::optional<double> score) {
        if (score && (!best_semantic_ || *score > *best_semantic_)) best_semantic_ = score;
    }

    std::expected<void, LawDbError> semantic_stage() {
        if (source_.is_local()) return local_semantic();
        std::vector<std::string> failures;
        // The larger value wins, so the default of 1500 ms becomes 8000 ms here and only a longer
        // setting has an effect. One deadline covers the whole batch.
        const auto deadline = std::chrono::steady_clock::now() + std::max(in_.semantic_limit, kQuickResearchNasSemanticLimit);
        std::vector<std::string> cut;
        for (const auto& term : terms_) cut.emplace_back(core::prefix_scalars(term, law_semantic::kSemanticQueryMaxChars));
        auto batch = law_source::semantic_search_each(source_, cut, filters_.law_types, filters_.only_current,
                                                      kNasSemanticPerTerm, deadline);
        // Returns before anything is fused, so a timed-out batch adds no hits and the answer rests
        // on the literal stage.
        if (batch.timed_out) {
            semantic_.timed_out = true;
            return {};
        }
        for (auto& found : batch.terms) {
            if (!found) {
                failures.push_back(found.error().message());
                continue;
            }
            semantic_.unresolved += found->unresolved;
            Json hits = Json::array();
            for (const auto& excerpt : found->items) {
                keep_score(excerpt.score);
                hits.push_back(law_db::search_hit_excerpt_json(excerpt));
            }
            fuse_all(fused_, hits, ResearchMatchSource::semantic);
        }
        // If all terms failed, the stage counts as unavailable. If one of three failed, the other
        // two still add hits and the notice gives the count and the first message.
        if (!failures.empty() && failures.size() == terms_.size()) semantic_.unavailable = failures.front();
        else if (!failures.empty())
            nas_partial_ = fmt::format("{} 个检索词的语义检索没成功：{}", failures.size(), failures.front());
        return {};
    }

    // Trouble with the service is recorded in `semantic_` and leaves the literal hits in place;
    // only an error while reading the articles from the source ends the run.
    std::expected<void, LawDbError> local_semantic() {
        if (!in_.semantic_address) {
            semantic_.unavailable = std::string(kNoAddress);
            return {};
        }
        auto port = law_semantic::parse_local_semantic_endpoint(*in_.semantic_address);
        if (!port) {
            semantic_.unavailable = port.error();
            return {};
        }
        auto answers = local_semantic_searches(*port, terms_, in_.semantic_limit);
        if (!answers) {
            semantic_.timed_out = true;
            return {};
        }
        std::optional<std::string> first_failure;
        std::size_t failed = 0;
        for (auto& answer : *answers) {
            if (!answer) {
                ++failed;
                if (!first_failure) first_failure = answer.error().text();
                continue;
            }
            // The service supplies only article identities and scores. The records are read from
            // the law source, where the type and currency filters are applied.
            std::vector<law_db::LawArticleIdentityInput> proposals;
            for (const auto& hit : answer->hits)
                proposals.push_back({hit.law_name, hit.article_number, hit.article_suffix, hit.effective_date});
            auto resolved = QM_TRY(law_source::get_by_identity(source_, proposals, filters_.law_types, filters_.only_current));
            semantic_.unresolved += resolved.unresolved;
            Json hits = Json::array();
            for (auto& item : resolved.items) {
                // The article's own record carries no similarity; the service's does.
                for (const auto& hit : answer->hits)
                    if (hit.law_name == item.law_name && hit.article_number == item.article_number &&
                        hit.article_suffix == item.article_suffix) {
                        if (!item.score) item.score = law_db::round_score(hit.score);
                        break;
                    }
                keep_score(item.score);
                hits.push_back(law_db::search_hit_excerpt_json(item));
            }
            fuse_all(fused_, hits, ResearchMatchSource::semantic);
        }
        // Reported only if every term failed; otherwise the answers that did arrive stand.
        if (failed == answers->size() && first_failure) semantic_.unavailable = first_failure;
        return {};
    }

    Answer list_answer(const Fused& fused, bool sentence_like) {
        Answer a;
        std::uint64_t limit = filters_.limit.value_or(20);
        // No limit means 20; a request for 0 gives 1 item and one for 200 gives 50.
        limit = std::clamp<std::uint64_t>(limit, 1, 50);
        const auto order = local_kb::order_fused_hits(fused, sentence_like);
        for (std::size_t k = 0; k < order.size() && a.items.size() < limit; ++k) {
            const auto& e = fused[order[k]];
            Json item = e.hit;
            item["matchedBy"] = e.matched_by();
            a.items.push_back(std::move(item));
        }
        // Comes after the cut, so stored versions are looked up only for the items being returned.
        mark_validity(source_, a.items);
        const bool local_regulation = std::find(filters_.law_types.begin(), filters_.law_types.end(),
                                                law_db::LawTypeFilter::local_regulation) != filters_.law_types.end();
        a.kind = "list";
        a.notice = joined({local_regulation ? std::optional<std::string>(std::string(kLocalRegulationNotice)) : std::nullopt,
                           nas_partial_, unchecked_notice_});
        a.hidden = hidden_;
        a.weak = weak_;
        a.semantic = semantic_;
        return a;
    }

    const QuickResearchInputs& in_;
    const ResearchFilters& filters_;
    LawSource& source_;
    // `unchecked_` holds both failed and never-requested terms; `failed_` counts just the former.
    std::vector<std::string> terms_, unchecked_;
    std::size_t failed_ = 0;
    std::optional<LawDbError> last_error_;
    // The first non-empty candidate list that did not end the run, with its notice.
    std::optional<std::pair<Json, std::optional<std::string>>> candidates_;
    std::optional<std::string> stored_notice_, nas_partial_, unchecked_notice_;
    std::uint64_t hidden_ = 0;
    bool citation_like_ = false, weak_ = false;
    std::optional<double> best_semantic_;
    Semantic semantic_;
    Fused fused_;
};

}  // namespace

// A timeout can show up as its own kind or as a code, so both forms are tested.
bool is_transient_law_failure(const LawDbError& error) {
    if (error.kind == LawDbError::Kind::QueryTimeout) return true;
    return error.kind == LawDbError::Kind::Coded &&
           (error.code == "busy" || error.code == "timeout" || error.code == "too_many_concurrent");
}

// Source states such as unconfigured, off or NAS unavailable are returned as ordinary answers with
// their own kind; only a local failure to open becomes an error.
std::expected<Json, std::string> quick_research(const QuickResearchInputs& inputs, const std::vector<std::string>& terms,
                                                const ResearchFilters& filters) {
    auto opened = inputs.open();
    Answer early;
    if (std::holds_alternative<law_source::SourceNotConfigured>(opened)) {
        early.kind = "unconfigured";
        return answer_json(early);
    }
    if (std::holds_alternative<law_source::SourceOff>(opened)) {
        early.kind = "off";
        return answer_json(early);
    }
    if (auto* down = std::get_if<law_source::SourceNasUnavailable>(&opened)) {
        early.kind = "unavailable";
        early.notice = down->message;
        early.semantic.unavailable = down->message;
        return answer_json(early);
    }
    if (auto* failed = std::get_if<law_source::SourceLocalFailure>(&opened)) {
        base::append_diagnostic_log_line("[research-quick] 即查失败：" + failed->message);
        return std::unexpected(failed->message);
    }
    LawSource source = std::move(std::get<law_source::SourceReady>(opened).source);
    // Read now because `source` is moved from when it is closed, before the error handling below
    // needs this value.
    const bool nas = !source.is_local();
    std::expected<Answer, LawDbError> answer;
    {
        // The inner block ends the object that refers to `source` before the source is moved away
        // and closed.
        Research research(inputs, filters, source);
        answer = research.run(terms);
    }
    law_source::close_law_source(std::move(source));
    if (answer) return answer_json(*answer);
    const LawDbError& error = answer.error();
    // A coded error from a NAS source becomes an "unavailable" answer, so the caller still gets a
    // result to show. Local errors and NAS errors of other kinds are returned as the error text.
    if (nas && error.kind == LawDbError::Kind::Coded) {
        base::append_diagnostic_log_line("[research-quick] nas unavailable: " + error.code);
        Answer a;
        a.kind = "unavailable";
        a.notice = error.message();
        a.semantic.unavailable = error.message();
        return answer_json(a);
    }
    base::append_diagnostic_log_line("[research-quick] 即查失败：" + error.message());
    return std::unexpected(error.message());
}

}  // namespace qm::legal_research
