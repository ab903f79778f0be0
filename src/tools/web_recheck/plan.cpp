/*
 * Builds a plan item for each citation found in a run's tool executions, with no request sent to
 * the legal-data service. build_recheck_items wraps the payloads as a turn, collects the citations
 * and hands each to plan_item_for_citation, which settles where the text came from, looks for a
 * stored baseline and then estimates the cost. The first obstacle on that path ends the item with
 * a status and a text; an item that passes them all is reviewable and carries a target. Cached
 * baselines join an index, read under a lock, with answer files read after the lock is released.
 * apply_item_history then updates the built items in place, and plan_json serializes them.
 */
#include "tools/web_recheck/plan.h"

#include <sys/stat.h>

#include <algorithm>

#include "law/citation_law_identity/law_identity.h"
#include "tools/connector_road/legal_data_family.h"
#include "foundation/core/fs.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"
#include "law/local_kb/cache.h"
#include "law/local_kb/kb_law_articles.h"
#include "law/local_kb/kb_paths.h"
#include "law/yuandian/yuandian.h"

namespace qm::web_recheck {

namespace fs = std::filesystem;
using citation_receipts::DetailCitation;

namespace {

// The closing slash matters twice: it keeps a sibling such as "raw/yuandian-cache-old/a.json" from
// matching, and cutting the prefix by its size leaves the bare file name that index entries are
// compared with.
constexpr std::string_view kCachePrefix = "raw/yuandian-cache/";

// A missing member, a value that is not a string and text of nothing but whitespace all become
// nullopt, so a value that comes back is not empty. The contains test goes first because at() on a
// const value throws when the pointer leads nowhere.
std::optional<std::string> trimmed_text(const Json& v, const Json::json_pointer& at) {
    if (!v.contains(at)) return std::nullopt;
    const Json& x = v.at(at);
    if (!x.is_string()) return std::nullopt;
    const auto t = core::trim_unicode_whitespace(x.get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
}
// An absent path counts as outside the cache, so callers can pass a citation's path without
// testing it first.
bool under_cache(const std::optional<std::string>& path) { return path && path->starts_with(kCachePrefix); }

// Entries of one tool, by its public name or its service id.
std::vector<std::pair<std::string, local_kb::CacheIndexEntry>> list_cache_entries_by_kind(
    const local_kb::KbLayout& layout, std::string_view tool, std::string_view service_tool) {
    std::vector<std::pair<std::string, local_kb::CacheIndexEntry>> out;
    // The lock covers loading the index and copying the matches, and ends with this function.
    // Callers open the answer files later, so a file may be gone by then; entry_response gives
    // nullopt in that case.
    auto guard = local_kb::yuandian_cache_lock().lock_ignoring_poison();
    auto index = local_kb::load_yuandian_cache_index(layout);
    // An unreadable index looks the same to callers as one without matching entries.
    if (!index) return out;
    for (const auto& [k, e] : *index)
        if (e.query_type == tool || e.query_type == service_tool) out.push_back({k, e});
    return out;  // std::map: byte order of the keys
}

// The name must be a single path component that names a regular file. Both kinds of slash are
// refused, ".." fails because it is a directory, and lstat does not follow links, so a symbolic
// link is refused even when its target is a regular file.
bool is_plain_cache_file(const local_kb::KbLayout& layout, std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
    struct stat st {};
    return ::lstat((layout.cache_dir / std::string(name)).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The answer of an entry: the raw answer file "SEARCH-<key>.raw.json" when
// one is there, else the entry's own file when that is the stored answer.
std::optional<Json> entry_response(const local_kb::KbLayout& layout, const std::string& key,
                                   const local_kb::CacheIndexEntry& entry) {
    // The key becomes part of a file name below, so its characters are checked first. The entry's
    // own file must be present even when the raw answer is the one that gets read.
    if (!is_valid_cache_key(key) || !is_plain_cache_file(layout, entry.path)) return std::nullopt;
    const std::string raw = "SEARCH-" + key + ".raw.json";
    // For key "ab12" with the path "ab12.md", "SEARCH-ab12.raw.json" is read when present; without
    // it the name stays "ab12.md" and the suffix test below gives nullopt.
    std::string name = is_plain_cache_file(layout, raw) ? raw : entry.path;
    if (!name.ends_with(".json")) return std::nullopt;
    auto text = core::read_file(layout.cache_dir / name);
    if (!text) return std::nullopt;
    auto parsed = core::parse_json(*text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// The lawyer's own date of the fetch: an RFC 3339 time is turned into the local
// day (its UTC date can be the day before), a local "%Y-%m-%d %H:%M:%S" is taken as written.
std::string fetched_date(const local_kb::CacheIndexEntry& e) {
    if (auto t = core::parse_rfc3339(e.cached_at)) return core::format_local_date(*t);
    // Ten characters cover a year, month and day with their two hyphens. Text in any other form is
    // cut the same way, without an error.
    return std::string(core::prefix_scalars(e.cached_at, 10));
}

// "a_b_3" gives "a_b". Without an underscore, or with the only one in front as in "_3", there is
// nothing to cut and the result is nullopt, so the returned part is not empty. The law baselines
// use it to derive fgid from an article's id.
std::optional<std::string> before_last_underscore(const std::string& id) {
    const auto at = id.rfind('_');
    if (at == std::string::npos || at == 0) return std::nullopt;
    return id.substr(0, at);
}

// Accepts the records either directly as the "data" array or as the array "lst" inside a "data"
// object, and looks at the first record alone. The pointer leads into the response, which must
// outlive it.
const Json* first_case_record(const Json& response) {
    auto d = response.find("data");
    if (d == response.end()) return nullptr;
    const Json* list = d->is_array() ? &*d : nullptr;
    if (d->is_object())
        if (auto l = d->find("lst"); l != d->end() && l->is_array()) list = &*l;
    if (!list || list->empty() || !(*list)[0].is_object()) return nullptr;
    return &(*list)[0];
}

ExecutionEvidence read_evidence(const Json& display, const DetailCitation& r) {
    ExecutionEvidence ev;
    ev.retrieval_source = trimmed_text(display, Json::json_pointer("/result_preview/retrieval_source"));
    ev.fgmc = trimmed_text(display, Json::json_pointer("/args/fgmc"));
    ev.ftnum = trimmed_text(display, Json::json_pointer("/args/ftnum"));
    // A negative, fractional or missing count leaves the default of 0, which the planner reads
    // together with kb_hit.
    if (auto c = display.find("credits_used"); c != display.end() && c->is_number_unsigned()) ev.credits_used = c->get<std::uint64_t>();
    if (auto k = display.find("kb_hit"); k != display.end() && k->is_boolean()) ev.kb_hit = k->get<bool>();
    // Articles are compared by parsed number, not by text, so two spellings of one number can
    // match. Without a readable number in the citation, law and regulation_id stay unset.
    const auto number = r.article ? citation_law_identity::parse_article_number_value(*r.article) : std::nullopt;
    const Json::json_pointer laws_at("/result_preview/laws");
    if (number && display.contains(laws_at) && display.at(laws_at).is_array())
        for (const Json& e : display.at(laws_at)) {
            if (!e.is_object()) continue;
            auto a = core::json_text_member(e, "article");
            if (!a) continue;
            auto n = citation_law_identity::parse_article_number_value(*a);
            if (!n || *n != *number) continue;
            // The first entry with the cited number wins. Missing text becomes an empty string
            // here rather than nullopt, which is why the readers of regulation_id test for both.
            ev.law = core::json_text_member(e, "law").value_or("");
            ev.regulation_id = core::json_text_member(e, "regulation_id").value_or("");
            break;
        }
    return ev;
}

// Used for the outcomes that stop an item early: no target, estimate or fetch date is filled in.
// The reviewable item is put together separately at the end of plan_item_for_citation.
RecheckPlanItem new_plan_item(const DetailCitation& r, RecheckItemKind kind, RecheckSource source,
                              RecheckEligibility status, std::string text) {
    RecheckPlanItem item;
    item.item_key = r.targetId;
    item.kind = kind;
    item.label = r.label;
    item.source = source;
    item.status = status;
    item.status_text = std::move(text);
    return item;
}

}  // namespace

// Loads the index anew on each call and returns a copy of the entry, so the result stays valid
// once the lock is released.
std::optional<local_kb::CacheIndexEntry> find_cache_entry(const local_kb::KbLayout& layout, const std::string& key) {
    auto guard = local_kb::yuandian_cache_lock().lock_ignoring_poison();
    auto index = local_kb::load_yuandian_cache_index(layout);
    if (!index) return std::nullopt;
    auto it = index->find(key);
    if (it == index->end()) return std::nullopt;
    return it->second;
}

// Keys are built into file names, so just ASCII letters, digits, "_" and "-" pass; a dot or slash
// fails. The length runs from 1 to 96: 96 characters pass, 97 do not.
bool is_valid_cache_key(std::string_view key) {
    if (key.empty() || key.size() > 96) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

std::expected<LegalDataRequestDescription, std::string> describe_yuandian_request(std::string_view tool,
                                                                                 const Json& args) {
    // The request is built from the normalized arguments, not the caller's own. A failure in
    // either step comes back as that step's error text.
    auto normalized = connector_road::normalize_yuandian_input(tool, args);
    if (!normalized) return std::unexpected(normalized.error());
    auto request = yuandian::build_yuandian_request(tool, *normalized);
    if (!request) return std::unexpected(request.error().display());
    LegalDataRequestDescription d;
    d.method = request->method;
    d.path = request->path;
    d.body = request->body;
    d.query = request->query;
    d.estimated_credits = request->estimated_credits;
    return d;
}

std::optional<std::uint32_t> estimate_tool_credits(std::string_view tool, const Json& args) {
    auto d = describe_yuandian_request(tool, args);
    // An estimate equal to UINT32_MAX still fits; one credit more gives nullopt instead of
    // wrapping round to a small number in the cast.
    if (!d || d->estimated_credits > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(d->estimated_credits);
}

std::optional<Json> read_cached_response(const local_kb::KbLayout& layout, std::string_view key) {
    if (!is_valid_cache_key(key)) return std::nullopt;
    auto entry = find_cache_entry(layout, std::string(key));
    if (!entry) return std::nullopt;
    return entry_response(layout, std::string(key), *entry);
}

// Answers are filed by the arguments of the call, so an article fetched by name and number has a
// different key from one fetched by id. The id is tried first, then the name and number when the
// evidence holds both. A candidate that fails any check gives way to the next.
std::optional<CachedBaseline> find_cached_law_baseline(const DetailCitation& r, const local_kb::KbLayout& layout,
                                                       const ExecutionEvidence& ev) {
    if (!r.sourceId) return std::nullopt;
    std::vector<Json> candidates{Json{{"id", *r.sourceId}}};
    if (ev.fgmc && ev.ftnum) candidates.push_back(Json{{"fgmc", *ev.fgmc}, {"ftnum", *ev.ftnum}});
    for (const Json& args : candidates) {
        auto key = compute_response_key("get_law_article", args);
        if (!key) continue;
        auto entry = find_cache_entry(layout, *key);
        // An answer an earlier version filed under its legacy key.
        if (!entry)
            if (auto shaped = connector_road::normalize_yuandian_input("get_law_article", args)) {
                // The key is overwritten, not kept beside the first one, because both the file
                // name of the raw answer and the baseline's cache_key must use the key the entry
                // was found under.
                key = connector_road::legacy_response_key("get_law_article", *shaped);
                entry = find_cache_entry(layout, *key);
            }
        if (!entry) continue;
        auto response = entry_response(layout, *key, *entry);
        if (!response || !response->is_object()) continue;
        auto d = response->find("data");
        if (d == response->end() || !d->is_object()) continue;
        // A lookup by name and number may lead to an article with another id, so the answer must
        // carry exactly the cited id; an answer without an id is passed over.
        if (core::json_text_member(*d, "id") != r.sourceId) continue;
        auto content = trimmed_text(*d, Json::json_pointer("/content"));
        if (!content) continue;
        CachedBaseline b;
        b.cache_key = *key;
        b.source_id = *r.sourceId;
        b.content = *content;
        b.fetched_date = fetched_date(*entry);
        // The sources of fgid in order of preference: the answer's own field, the article id up to
        // its last underscore ("x_585" gives "x"), then the regulation id from the evidence. If
        // none applies, fgid keeps its default.
        if (auto f = core::json_text_member(*d, "fgid"))
            b.fgid = *f;
        else if (auto cut = before_last_underscore(*r.sourceId)) b.fgid = *cut;
        else if (ev.regulation_id && !ev.regulation_id->empty()) b.fgid = *ev.regulation_id;
        // Keeps the arguments that led to the entry in normalized form, or as they were if
        // normalizing fails.
        b.request_args = connector_road::normalize_yuandian_input("get_law_article", args).value_or(args);
        return b;
    }
    return std::nullopt;
}

// For a citation whose path already points into the cache: the entry is found by file name, not by
// key. If several keys name the same file, the first in key order that passes the checks is taken.
std::optional<CachedBaseline> find_cache_file_law_baseline(const DetailCitation& r, const local_kb::KbLayout& layout,
                                                           const ExecutionEvidence& ev) {
    if (!r.localPath || !under_cache(r.localPath)) return std::nullopt;
    const std::string name = r.localPath->substr(kCachePrefix.size());
    const auto number = r.article ? citation_law_identity::parse_article_number_value(*r.article) : std::nullopt;
    for (const auto& [key, entry] : list_cache_entries_by_kind(layout, "get_law_article", "rh_ft_detail")) {
        if (entry.path != name) continue;
        auto response = entry_response(layout, key, entry);
        if (!response || !response->is_object()) continue;
        auto d = response->find("data");
        if (d == response->end() || !d->is_object()) continue;
        auto content = trimmed_text(*d, Json::json_pointer("/content"));
        if (!content) continue;
        // The number can rule an answer out but is not required. A citation of article 585 skips
        // an answer whose tid reads as 584, yet keeps one whose number is absent or unreadable.
        // ftnum is consulted when tid is absent.
        if (number) {
            auto tid = core::json_text_member(*d, "tid");
            if (!tid) tid = core::json_text_member(*d, "ftnum");
            if (tid)
                if (auto n = citation_law_identity::parse_article_number_value(*tid); n && *n != *number) continue;
        }
        CachedBaseline b;
        b.cache_key = key;
        // This may end up empty when neither the answer nor the citation has an id; the planner
        // tests for that before it estimates a call by id.
        b.source_id = core::json_text_member(*d, "id").value_or(r.sourceId.value_or(""));
        b.content = *content;
        b.fetched_date = fetched_date(entry);
        if (auto f = core::json_text_member(*d, "fgid"))
            b.fgid = *f;
        else if (auto cut = before_last_underscore(b.source_id)) b.fgid = *cut;
        else if (ev.regulation_id && !ev.regulation_id->empty()) b.fgid = *ev.regulation_id;
        return b;
    }
    return std::nullopt;
}

// Goes through all stored case answers and returns a baseline when exactly one of them matches the
// citation and has text.
std::optional<CachedBaseline> find_cached_case_baseline(const DetailCitation& r, const local_kb::KbLayout& layout) {
    if (!r.sourceId) return std::nullopt;
    const std::optional<std::string> case_no =
        r.caseNo ? std::optional(citation_receipts::normalize_case_number(*r.caseNo)) : std::nullopt;
    std::vector<CachedBaseline> accepted;
    for (const auto& [key, entry] : list_cache_entries_by_kind(layout, "get_case_detail", "rh_case_details")) {
        auto response = entry_response(layout, key, entry);
        if (!response || !response->is_object()) continue;
        const Json* c = first_case_record(*response);
        if (!c) continue;
        // Three states: true and false come from the first id field present, while unset means
        // there was no usable id. A differing string id is final; the case number cannot overrule
        // it.
        std::optional<bool> same;
        for (const char* k : {"id", "case_id", "wenshu_id"})
            if (auto it = c->find(k); it != c->end()) {
                same = it->is_string() && it->get<std::string>() == *r.sourceId;
                if (!it->is_string()) same.reset();
                break;
            }
        // Reached when no id field exists or the first one found is not a string. Both case
        // numbers are normalized before comparing, and if either is missing the record does not
        // match.
        if (!same) {
            auto ah = core::json_text_member(*c, "ah");
            same = case_no && ah && citation_receipts::normalize_case_number(*ah) == *case_no;
        }
        if (!*same) continue;
        auto content = trimmed_text(*c, Json::json_pointer("/content"));
        if (!content) continue;
        CachedBaseline b;
        b.cache_key = key;
        b.source_id = *r.sourceId;
        b.content = *content;
        b.fetched_date = fetched_date(entry);
        // The index entry gives the key but not the arguments behind it, so likely argument sets
        // are turned into keys and compared. There are three sets with the id alone, and six more
        // when the citation has a case number. If none fits, the baseline is still accepted,
        // without request_args.
        std::vector<Json> candidates{Json{{"id", *r.sourceId}}, Json{{"id", *r.sourceId}, {"type", "ptal"}},
                                     Json{{"id", *r.sourceId}, {"type", "qwal"}}};
        if (r.caseNo)
            for (const Json& extra : {Json{{"id", *r.sourceId}, {"ah", *r.caseNo}},
                                      Json{{"id", *r.sourceId}, {"ah", *r.caseNo}, {"type", "ptal"}},
                                      Json{{"id", *r.sourceId}, {"ah", *r.caseNo}, {"type", "qwal"}},
                                      Json{{"ah", *r.caseNo}}, Json{{"ah", *r.caseNo}, {"type", "ptal"}},
                                      Json{{"ah", *r.caseNo}, {"type", "qwal"}}})
                candidates.push_back(extra);
        // Tries the current key first, then the legacy one, so entries filed under either form can
        // be traced to their arguments.
        auto filed_under = [&key](const Json& args) {
            if (compute_response_key("get_case_detail", args) == key) return true;
            auto shaped = connector_road::normalize_yuandian_input("get_case_detail", args);
            return shaped && connector_road::legacy_response_key("get_case_detail", *shaped) == key;
        };
        for (const Json& args : candidates)
            if (filed_under(args)) {
                b.request_args = args;
                break;
            }
        accepted.push_back(std::move(b));
    }
    // Two matching entries give nullopt just as zero do, even if their texts agree; no preference
    // is made between them.
    if (accepted.size() != 1) return std::nullopt;
    return std::move(accepted[0]);
}

std::optional<LocalBaseline> read_local_law_baseline(const fs::path& root, const DetailCitation& r) {
    if (!r.localPath || !r.article) return std::nullopt;
    auto text = local_kb::read_kb_text_file(root, *r.localPath);
    if (!text) return std::nullopt;
    // The article is looked up as the citation spells it before its number is parsed and
    // rewritten, so a reference that cannot be parsed can still be found if the text uses the same
    // spelling.
    auto excerpt = local_kb::extract_article_text(text->text, *r.article);
    if (!excerpt) {
        // The reference as the text writes it: 第五百八十五条.
        if (auto n = citation_law_identity::parse_article_number_value(*r.article))
            excerpt = local_kb::extract_article_text(text->text, "第" + citation_law_identity::to_chinese_numeral(*n) + "条");
    }
    if (!excerpt) return std::nullopt;
    return LocalBaseline{*r.localPath, *excerpt};
}

// The order of the tests decides which status is shown, since the first one that applies returns.
// Source comes first, then historical versions, a missing knowledge base, an unreadable law
// reference, a missing baseline and last a missing estimate.
RecheckPlanItem plan_item_for_citation(const DetailCitation& r, const std::vector<Json>& payloads,
                                       const std::optional<local_kb::KbLayout>& layout) {
    using E = RecheckEligibility;
    using S = RecheckSource;
    // Any kind other than "case" is planned as a law.
    const RecheckItemKind kind = r.kind == "case" ? RecheckItemKind::case_ : RecheckItemKind::law;
    if (r.targetId.starts_with("lawdb:")) {
        const bool nas = r.lawSource && core::trim_unicode_whitespace(*r.lawSource) == "nas";
        return new_plan_item(r, kind, S::law_db, E::unsupported, std::string(nas ? "NAS 法条库" : "本机法条库") + "，不联网复核");
    }
    const Json* display = nullptr;
    // Finds the first execution that issued this citation. Success is required twice, in the
    // payload's outcome and in the display's own flag, and the targetId must be equal. The pointer
    // kept here leads into payloads, which the caller holds for the whole call.
    for (const Json& p : payloads) {
        if (!p.is_object()) continue;
        auto tool = core::json_text_member(p, "tool_name");
        if (tool != "get_law_article" && tool != "get_regulation_detail" && tool != "get_case_detail") continue;
        if (core::json_text_member(p, "outcome") != "succeeded") continue;
        auto d = p.find("display");
        if (d == p.end() || !d->is_object()) continue;
        if (auto s = d->find("success"); s == d->end() || !s->is_boolean() || !s->get<bool>()) continue;
        const Json::json_pointer at("/result_preview/detail_citation/targetId");
        if (!d->contains(at) || d->at(at) != r.targetId) continue;
        display = &*d;
        break;
    }
    const ExecutionEvidence ev = display ? read_evidence(*display, r) : ExecutionEvidence{};
    // An answer from the knowledge base that cost nothing. With no matching execution kb_hit is
    // false, so a citation without a path falls through to the already-online result unless its id
    // starts with "local:".
    const bool free = ev.kb_hit && ev.credits_used == 0;
    S source = S::cache;
    E missing = E::no_cache_file;
    auto online = [&] { return new_plan_item(r, kind, S::external, E::already_online, "本轮已联网"); };
    // "cache" keeps the defaults set above, whatever the path says, and "external" ends the item.
    // Otherwise the path decides: outside the cache directory means a local file, inside it means
    // the cache. Without a path, a reported local file or a "local:" id means a local file, a free
    // knowledge-base answer stays with the cache, and the rest counts as online.
    if (ev.retrieval_source == "cache") {
    } else if (ev.retrieval_source == "external") {
        return online();
    } else if (ev.retrieval_source == "local_file" && !r.localPath) {
        source = S::local_file, missing = E::no_local_file;
    } else if (!r.localPath) {
        if (r.targetId.starts_with("local:")) source = S::local_file, missing = E::no_local_file;
        else if (!free) return online();
    } else if (!under_cache(r.localPath)) {
        source = S::local_file, missing = E::no_local_file;
    }
    // Tested after the source, so a historical text that was fetched online is reported as already
    // online.
    if (r.historical) return new_plan_item(r, kind, source, E::historical, "历史版本，不复核");
    if (!layout) return new_plan_item(r, kind, source, missing, "本机知识库不可用");

    std::optional<LawCallTarget> law;
    if (kind == RecheckItemKind::law) {
        // The name from the matched search result goes before the citation's own. Trimming follows
        // the removal of parenthesized parts because that can leave whitespace at the ends.
        std::string name = ev.law ? *ev.law : r.lawName.value_or("");
        name = std::string(core::trim_unicode_whitespace(citation_law_identity::strip_parenthesized_text(name)));
        const auto n = r.article ? citation_law_identity::parse_article_number_value(*r.article) : std::nullopt;
        // An empty name, an unreadable number or article 0 stops here, so the law call below has
        // both arguments. Article 585, for example, is sent as 第五百八十五条.
        if (name.empty() || !n || *n == 0) return new_plan_item(r, kind, source, E::unsupported, "法规名或条号无法识别");
        law = LawCallTarget{name, "第" + citation_law_identity::to_chinese_numeral(*n) + "条"};
    }
    // The empty LocalBaseline is a placeholder; each branch below replaces it or returns.
    RecheckTarget target{r.label, r, LocalBaseline{}, law, kind, source};
    std::optional<std::uint32_t> estimate;
    std::optional<std::string> fetched;
    // Dereferences law, which is set for laws alone. The local-file branch returns for cases
    // before it calls this.
    auto article_estimate = [&] {
        return estimate_tool_credits("get_law_article", Json{{"fgmc", law->law_name}, {"ftnum", law->article_text}});
    };
    if (source == S::local_file) {
        if (kind == RecheckItemKind::case_) return new_plan_item(r, kind, source, E::unsupported, "本机文件里的案例不复核");
        if (under_cache(r.localPath))
            return new_plan_item(r, kind, source, E::unsupported, "缓存目录里的文件不按自放文件处理");
        auto local = read_local_law_baseline(layout->root, r);
        if (!local) return new_plan_item(r, kind, source, E::no_local_file, "本机文件已不存在或已移动");
        target.baseline = std::move(*local);
        estimate = article_estimate();
    } else if (kind == RecheckItemKind::law) {
        std::optional<CachedBaseline> b;
        if (under_cache(r.localPath)) {
            b = find_cache_file_law_baseline(r, *layout, ev);
            if (!b) return new_plan_item(r, kind, source, E::unsupported, "本机文件在缓存目录里，但找不到对应的缓存登记");
        } else {
            b = find_cached_law_baseline(r, *layout, ev);
            if (!b) return new_plan_item(r, kind, source, E::no_cache_file, "本机没有这条的缓存文件");
        }
        estimate = article_estimate();
        // A law with a known id is costed as two calls, one by name and number and one by id:
        // estimates of 3 and 3 would give 6. The sum stops at the type's maximum instead of
        // wrapping, and if the second call cannot be estimated the total is dropped too.
        if (estimate && !b->source_id.empty()) {
            auto by_id = estimate_tool_credits("get_law_article", Json{{"id", b->source_id}});
            estimate = by_id ? std::optional<std::uint32_t>(saturating_add(*estimate, *by_id)) : std::nullopt;
        }
        // The date is copied out before the baseline is moved into the target on the next line.
        fetched = b->fetched_date;
        target.baseline = std::move(*b);
    } else {
        auto b = find_cached_case_baseline(r, *layout);
        if (!b) return new_plan_item(r, kind, source, E::no_cache_file, "本机没有这条的缓存文件");
        estimate = estimate_tool_credits("get_case_detail", Json{{"id", b->source_id}});
        fetched = b->fetched_date;
        target.baseline = std::move(*b);
    }
    // An unknown cost is not shown as zero: the item becomes unsupported even though its baseline
    // was found.
    if (!estimate) return new_plan_item(r, kind, source, E::unsupported, "无法估算积分");
    RecheckPlanItem item;
    item.item_key = r.targetId;
    item.kind = kind;
    item.label = r.label;
    item.source = source;
    item.status = E::reviewable;
    item.fetched_at = fetched;
    item.estimated_credits = *estimate;
    item.target = std::move(target);
    return item;
}

// Renames the stored members to the names used in a turn. A missing member becomes null, and a
// payload that is not an object gives three nulls, so each payload still yields one execution.
Json to_turn_tool_execution(const Json& payload) {
    auto get = [&](const char* k) {
        if (!payload.is_object()) return Json(nullptr);
        auto it = payload.find(k);
        return it == payload.end() ? Json(nullptr) : *it;
    };
    return Json{{"toolName", get("tool_name")}, {"outcome", get("outcome")}, {"display", get("display")}};
}

std::vector<RecheckPlanItem> build_recheck_items(const std::vector<Json>& payloads,
                                                 const std::optional<local_kb::KbLayout>& layout) {
    // The collector is given a completed turn with renamed members, while the planner below gets
    // the original payloads, because it looks for "tool_name" and not "toolName".
    Json turn{{"state", "completed"}, {"toolExecutions", Json::array()}};
    for (const Json& p : payloads) turn["toolExecutions"].push_back(to_turn_tool_execution(p));
    std::vector<RecheckPlanItem> out;
    for (const auto& receipt : citation_receipts::collect_detail_citations(turn))
        out.push_back(plan_item_for_citation(receipt, payloads, layout));
    return out;
}

// History is matched by item_key, which is the citation's targetId. Items without an earlier check
// keep their fields as they were.
void apply_item_history(std::vector<RecheckPlanItem>& items, const std::vector<ReceiptFile>& receipts) {
    const auto history = collect_item_history(receipts);
    for (auto& item : items)
        if (auto it = history.find(item.item_key); it != history.end()) {
            item.applied = it->second.applied;
            item.last_checked_at = it->second.last_checked_at;
            item.last_status = it->second.last_status;
        }
}

Json plan_json(std::string_view run_id, const std::vector<RecheckPlanItem>& items, const RecheckUsage& usage) {
    Json j = Json::object();
    j["runId"] = run_id;
    // Starting from an explicit array makes an empty plan serialize as [] and not as null.
    Json list = Json::array();
    for (const auto& i : items) list.push_back(plan_item_json(i));
    j["items"] = std::move(list);
    j["usage"] = usage_json(usage);
    return j;
}

}  // namespace qm::web_recheck
