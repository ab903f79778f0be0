// Looking the cited articles up in the lawyer's law source: open it once,
// resolve each cited law name once, ask for the articles in batches of 30
// as of today, ask for the versions of the missing ones in batches of 50.
#include <map>

#include "foundation/base/diagnostic_log.h"
#include "law/citation_law_identity/law_key.h"
#include "foundation/core/utf8.h"
#include "tools/drafting_check/drafting_check_internal.h"
#include "law/law_source/name_resolution.h"
#include "law/law_source/operations.h"
#include "tools/legal_research/glossary.h"

namespace qm::drafting_check {

namespace {

namespace ls = law_source;
using law_db::LawDbError;
using Kind = LawLookupOutcome::Kind;

// Both sizes count queued citations. For example, 65 of them are sent as 30, 30 and 5.
constexpr std::size_t kArticleBatch = 30;
constexpr std::size_t kVersionBatch = 50;

// Gives the short error class used in log lines. Coded errors pass their own message; for the
// other kinds a fixed word replaces the text, which can contain a file path.
std::string class_text(const LawDbError& e) {
    switch (e.kind) {
        case LawDbError::Kind::QueryTimeout: return "timeout";
        case LawDbError::Kind::InvalidInput: return "invalid_input";
        case LawDbError::Kind::Coded: return e.message();
        default: return "local";
    }
}

void log(std::string line) { base::append_diagnostic_log_line("[drafting-check] " + std::move(line)); }

// Accepts ASCII letters, digits and underscore. An empty string passes too, so the caller tests
// for that separately.
bool only_name_chars(std::string_view s) {
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// What became of one law name. name is set only for One (the official name) and Loose (the name as
// written, which the library did not confirm); note is set only for Failure, which is also the
// default.
struct Resolution {
    enum class Kind { One, Loose, Several, None, Failure } kind = Kind::Failure;
    std::string name;
    std::string note;
};

// The local library answers a dated request for an article that has no
// version on that day by failing the whole batch (law_db::is_no_dated_version);
// for the check that is an article missing today, so the batch is asked again
// item by item.
using ItemAnswers = std::vector<std::expected<law_db::ArticleLookup, LawDbError>>;
// On success there is exactly one answer per request, in request order, so callers can match by
// position. A dated miss is kept as that item's error; an error of another kind ends the loop and
// fails the whole batch.
std::expected<ItemAnswers, LawDbError> one_by_one(ls::LawSource& source, const std::vector<ls::ArticleRequest>& requests) {
    ItemAnswers out;
    for (const auto& r : requests) {
        auto one = ls::get_articles(source, {r});
        if (!one && !law_db::is_no_dated_version(one.error())) return std::unexpected(one.error());
        if (!one) out.push_back(std::unexpected(one.error()));
        else if (one->size() != 1) return std::unexpected(LawDbError::query_failed("answer count"));
        else out.push_back(std::move(one->front()));
    }
    return out;
}

}  // namespace

// Turns an open error into words for the user. Messages are passed on only for kinds whose text is
// fixed or has been checked here; what is left becomes 无法打开, so a path or other raw text is not
// shown.
std::string local_law_library_open_reason(const LawDbError& error) {
    using K = LawDbError::Kind;
    const std::string message = error.message();
    switch (error.kind) {
        case K::QueryTimeout:
        case K::FileMissing:
        case K::PathNotAbsolute: return message;
        case K::SchemaMismatch:
            // The stored version is the file's own text: shown only when short and pathless.
            if (core::count_scalars(message) <= 50 && message.find('/') == std::string::npos &&
                message.find('\\') == std::string::npos)
                return message;
            break;
        // The table name is part of the message, so it is checked first: law_articles is shown,
        // while law/articles or a name of 41 characters falls through to the general wording.
        case K::MissingTable:
            if (!error.text.empty() && error.text.size() <= 40 && only_name_chars(error.text)) return message;
            break;
        case K::OpenReadOnly: return "无法只读打开";
        case K::QueryFailed: return "查询失败";
        default: break;
    }
    return "无法打开";
}

// Works on a view and copies only on return. For the NAS connection message, everything from the
// first （ on is dropped as detail; then any message longer than 60 characters is cut there and
// given an ellipsis.
std::string shorten_law_source_message(std::string_view message) {
    std::string_view m = message;
    if (m.size() > 27 && m.starts_with("NAS 法条服务连不上：")) {
        if (auto cut = m.find("（"); cut != std::string_view::npos) m = core::trim_unicode_whitespace(m.substr(0, cut));
    }
    if (core::count_scalars(m) > 60) return std::string(core::prefix_scalars(m, 60)) + "…";
    return std::string(m);
}

// Makes the note for a failed query. For example, a coded message "NAS 法条服务连不上：连接被拒绝（detail）"
// becomes "NAS 法条服务连不上：连接被拒绝，未核对". A coded or invalid-input error without text gets the general
// wording.
std::string law_query_error_note(const LawDbError& error) {
    if (error.kind == LawDbError::Kind::QueryTimeout) return "法条库这一条查询超时，未核对";
    if ((error.kind == LawDbError::Kind::Coded || error.kind == LawDbError::Kind::InvalidInput) && !error.text.empty())
        return shorten_law_source_message(error.message()) + "，未核对";
    return "法条库这一条查询失败，未核对";
}

// outcomes runs parallel to entries: index i answers entry i. Entries that already carry a note or
// have no title keep the default outcome. Failures are not returned as errors; they are recorded
// per entry or in the state and note.
LawLookupResult look_up_law_citations(const std::vector<LawCitationEntry>& entries, const DraftingCheckInputs& inputs) {
    LawLookupResult result;
    result.outcomes.assign(entries.size(), LawLookupOutcome{});
    // No callback is treated like an unconfigured source, which ends as off and not as a failure.
    ls::LawSourceOpen opened = inputs.open_law_source ? inputs.open_law_source() : ls::LawSourceOpen{ls::SourceNotConfigured{}};
    ls::LawSource* source = nullptr;
    std::visit(
        [&](auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, ls::SourceOff>) {
                result.state = SourceState::off;
                result.law_source = "知识库与元典缓存";
                result.note = "已选不用法条库，只查知识库与元典缓存";
            } else if constexpr (std::is_same_v<T, ls::SourceNotConfigured>) {
                result.state = SourceState::off;
                result.law_source = "知识库与元典缓存";
                result.note = "未配置法条来源，只查知识库与元典缓存";
            } else if constexpr (std::is_same_v<T, ls::SourceLocalFailure>) {
                result.state = SourceState::open_failed;
                result.law_source = "本机法条库";
                result.note = "本机法条库打不开：" + local_law_library_open_reason(o.error) + "，未核对";
                log("law_source open failed: class=" + o.message);
            } else if constexpr (std::is_same_v<T, ls::SourceNasUnavailable>) {
                result.state = SourceState::open_failed;
                result.law_source = "NAS 法条库";
                result.note = shorten_law_source_message(o.message) + "，未核对";
            } else {
                result.state = SourceState::opened;
                result.law_source = o.source.is_local() ? "本机法条库" : "NAS 法条库";
                // Points into opened, so opened has to stay alive and unmoved for as long as
                // source is used.
                source = &o.source;
            }
        },
        opened);
    // Off and failed sources stop here, with state and note filled in and the outcomes at their
    // defaults. There is no source to close on this path.
    if (!source) return result;

    ls::LawAliasTable aliases;
    try {
        aliases = legal_research::load_law_alias_table(inputs.kb_root);
    } catch (const std::exception& e) {
        // A broken alias table in the knowledge base must not stop the lookup, so the built-in
        // table takes its place.
        log(std::string("law aliases load failed: ") + e.what());
        aliases = ls::parse_law_alias_table(legal_research::builtin_law_alias_text());
    }

    ls::LawSourceReader reader(*source);
    std::map<std::string, Resolution> resolved;
    // The loops over entries must all use this same test: resolved.at() further down throws for a
    // title the first loop did not resolve.
    auto wanted = [&](const LawCitationEntry& e) { return !e.note && e.title; };
    for (const auto& e : entries) {
        if (!wanted(e)) continue;
        // Different spellings that share a canonical key are resolved once, from the first
        // spelling met. Failures are stored as well, so a name that failed is not asked again.
        const std::string key = citation_law_identity::canonical_law_key(*e.title);
        if (resolved.contains(key)) continue;
        auto r = ls::resolve_law_name(reader, aliases, *e.title);
        Resolution res;
        if (!r) {
            log("law_source name resolve failed: " + class_text(r.error()));
            // kind is left at its default, Failure; only the reason has to be added.
            res.note = law_query_error_note(r.error());
        } else {
            std::visit(
                [&](const auto& v) {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<T, ls::NameExact> || std::is_same_v<T, ls::NameResolved>)
                        res = {Resolution::Kind::One, v.official, {}};
                    else if constexpr (std::is_same_v<T, ls::NameLibraryFallback>)
                        res = {Resolution::Kind::Loose, v.written, {}};
                    else if constexpr (std::is_same_v<T, ls::NameNeedsChoice>)
                        res = {Resolution::Kind::Several, {}, {}};
                    else
                        res = {Resolution::Kind::None, {}, {}};
                },
                *r);
        }
        resolved.emplace(key, std::move(res));
    }

    // Ties a request back to its entry. The queue skips entries, so a position in the queue is not
    // an index into outcomes.
    struct Queued {
        std::size_t entry;
        ls::ArticleRequest request;
        bool loose;
    };
    std::vector<Queued> queue;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (!wanted(e)) continue;
        const Resolution& r = resolved.at(citation_law_identity::canonical_law_key(*e.title));
        switch (r.kind) {
            case Resolution::Kind::One:
            case Resolution::Kind::Loose:
                // The article number is written out as a label, for example 585 as 第五百八十五条. The
                // same label is reused for the version query below.
                queue.push_back({i,
                                 {r.name, "第" + citation_law_identity::to_chinese_numeral(e.article) + "条", inputs.today,
                                  false},
                                 r.kind == Resolution::Kind::Loose});
                break;
            case Resolution::Kind::Several: result.outcomes[i].kind = Kind::AmbiguousLaw; break;
            case Resolution::Kind::None: result.outcomes[i].kind = Kind::LawNotInLibrary; break;
            case Resolution::Kind::Failure: break;
        }
    }

    // Set once a whole batch fails. Later batches are then not sent and take the same note: with
    // 65 queued and the first batch failing, the other 35 are marked failed without another wait
    // on the source.
    std::optional<std::string> broken;
    for (std::size_t from = 0; from < queue.size(); from += kArticleBatch) {
        const std::size_t to = std::min(queue.size(), from + kArticleBatch);
        if (broken) {
            for (std::size_t k = from; k < to; ++k) result.outcomes[queue[k].entry] = {Kind::Failed, false, {}, {}, *broken};
            continue;
        }
        std::vector<ls::ArticleRequest> requests;
        for (std::size_t k = from; k < to; ++k) requests.push_back(queue[k].request);
        auto batch = ls::get_articles(*source, requests);
        // Only a dated miss leads to asking again item by item. If that fails as well, the error
        // is handled like any other batch failure just below.
        if (!batch && law_db::is_no_dated_version(batch.error())) batch = one_by_one(*source, requests);
        if (!batch || batch->size() != requests.size()) {
            const LawDbError error = batch ? LawDbError::query_failed("answer count") : batch.error();
            log("law_source batch get failed: " + class_text(error));
            broken = law_query_error_note(error);
            for (std::size_t k = from; k < to; ++k) result.outcomes[queue[k].entry] = {Kind::Failed, false, {}, {}, *broken};
            continue;
        }
        for (std::size_t k = from; k < to; ++k) {
            // Answers are numbered within the batch: with from = 30, queue position 34 reads
            // answer 4. The size check above keeps this index in range.
            auto& item = (*batch)[k - from];
            LawLookupOutcome& out = result.outcomes[queue[k].entry];
            if (!item && law_db::is_no_dated_version(item.error())) {
                out.kind = Kind::ArticleMissing;
            } else if (!item) {
                // An error on a single item marks that citation only; it does not set broken, so
                // later batches still go out.
                log("law_source get failed: " + class_text(item.error()));
                out = {Kind::Failed, false, {}, {}, law_query_error_note(item.error())};
            } else if (!item->found || !item->article) {
                out.kind = Kind::ArticleMissing;
            } else if (ls::same_law_name(item->article->law_name, queue[k].request.law_name)) {
                out.kind = Kind::Found;
                out.in_force = item->article->usable_as_current_authority;
                out.validity_status = item->article->status;
            } else {
                // The source answered with an article of a law under another name. It must not
                // count as found, or the citation would be confirmed by the wrong law.
                out.kind = Kind::OtherLawReturned;
            }
        }
    }

    // Holds pointers into queue, so queue must not grow from here on.
    std::vector<const Queued*> versions;
    for (const auto& q : queue) {
        LawLookupOutcome& out = result.outcomes[q.entry];
        if (out.kind != Kind::ArticleMissing) continue;
        // With an unconfirmed name, a miss may mean the law was not recognized at all, so it is
        // not reported as a missing article and its versions are not asked for.
        if (q.loose) out.kind = Kind::NameUnconfirmed;
        else versions.push_back(&q);
    }
    for (std::size_t from = 0; from < versions.size(); from += kVersionBatch) {
        const std::size_t to = std::min(versions.size(), from + kVersionBatch);
        // One question per law within the batch, its labels in order.
        std::vector<std::pair<std::string, std::vector<const Queued*>>> by_law;
        for (std::size_t k = from; k < to; ++k) {
            const Queued* q = versions[k];
            auto it = std::ranges::find_if(by_law, [&](const auto& p) { return p.first == q->request.law_name; });
            if (it == by_law.end()) by_law.push_back({q->request.law_name, {q}});
            else it->second.push_back(q);
        }
        for (const auto& [law, items] : by_law) {
            std::vector<std::string> labels;
            for (const auto* q : items) labels.push_back(q->request.article);
            auto answer = reader.article_identities(law, labels);
            // Answers are matched to labels by position, so a different count makes them all
            // unusable. Only this law's citations fail; the loop goes on with the next law.
            if (!answer || answer->size() != labels.size()) {
                const LawDbError error = answer ? LawDbError::query_failed("answer count") : answer.error();
                log("law_source article identities batch failed: " + class_text(error));
                for (const auto* q : items) result.outcomes[q->entry] = {Kind::Failed, false, {}, {}, law_query_error_note(error)};
                continue;
            }
            for (std::size_t k = 0; k < items.size(); ++k) {
                const auto& item = (*answer)[k];
                if (!item) {
                    log("law_source article identities failed: " + class_text(item.error()));
                    result.outcomes[items[k]->entry] = {Kind::Failed, false, {}, {}, law_query_error_note(item.error())};
                    continue;
                }
                const auto& found = *item;
                // No version at all: the outcome stays ArticleMissing.
                if (found.empty()) continue;
                LawLookupOutcome& out = result.outcomes[items[k]->entry];
                // Versions exist, but none was returned for today. Their dates, some possibly
                // absent, are kept so that the final wording can tell "not yet in force" from
                // "date missing".
                out.kind = Kind::NotInForceToday;
                for (const auto& v : found) out.version_dates.push_back(v.effective_date);
            }
        }
    }

    // Entries whose law name could not be resolved were never queued, so no batch has written to
    // them. Their failure and its note are filled in here.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (!wanted(e)) continue;
        const Resolution& r = resolved.at(citation_law_identity::canonical_law_key(*e.title));
        if (r.kind == Resolution::Kind::Failure)
            result.outcomes[i] = {Kind::Failed, false, {}, {},
                                  r.note.empty() ? std::string("法条库这一条查询失败，未核对") : r.note};
    }
    // Gives the opened source away, so this must come after the last use of source and of reader,
    // which was built on it.
    ls::close_law_source(std::move(*source));
    return result;
}

}  // namespace qm::drafting_check
