/*
 * Answers the four law-database tool calls: one article, a batch of articles, a search and a
 * citation check. Each call checks scope and arguments, opens one law source and copies its label
 * and version. Except for search, a call then resolves the written law name before it queries. The
 * source is released before any fallback lookup runs and before the result is wrapped in the
 * envelope. When the library lacks a law or an article, the fallback's answer is attached beside
 * the library's own finding and does not replace it. build_law_db_tools binds the four functions
 * to one shared environment.
 */
#include "tools/law_db_tools/law_db_tools.h"

#include <algorithm>
#include <map>
#include <set>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"
#include "law/law_db/parsers.h"
#include "tools/law_db_tools/law_lookups.h"
#include "law/law_source/name_resolution.h"
#include "law/law_source/operations.h"
#include "law/law_source/tool_open.h"

namespace qm::law_db_tools {

using law_source::LawNameResolution;
using law_source::LawSource;

namespace {

// The call's one law source handle, released once, before the result is built.
class OpenSource {
public:
    // Takes ownership of the handle. Copying is deleted because two owners would close the same
    // source twice.
    explicit OpenSource(LawSource source) : source_(std::move(source)) {}
    OpenSource(const OpenSource&) = delete;
    OpenSource& operator=(const OpenSource&) = delete;
    // Covers the early returns: an error path that leaves before the explicit release still closes
    // the source.
    ~OpenSource() { release(); }
    // Valid only before release(), since afterwards the optional is empty and must not be
    // dereferenced.
    LawSource& get() { return *source_; }
    void release() {
        if (source_) law_source::close_law_source(std::move(*source_));
        // Moving out of an optional leaves it engaged, so the reset is what makes a second
        // release(), including the one in the destructor, do nothing.
        source_.reset();
    }

private:
    std::optional<LawSource> source_;
};

law_source::LawAliasTable alias_table_of(const LawDbToolEnv& env) {
    // A table supplied in the environment takes precedence; otherwise the table is loaded from
    // kb_root on every call.
    if (env.alias_table) return *env.alias_table;
    return legal_research::load_law_alias_table(env.kb_root);
}

std::expected<LawNameResolution, LawDbError> resolve(LawSource& source, const law_source::LawAliasTable& table,
                                                     std::string_view written) {
    law_source::LawSourceReader reader(source);
    return law_source::resolve_law_name(reader, table, written);
}

// "Taken" means that there is a name to query the library with. The remaining outcomes, an
// ambiguous name and a law that is not in the library, go to name_status_fields instead.
bool is_taken(const LawNameResolution& r) {
    return std::holds_alternative<law_source::NameExact>(r) || std::holds_alternative<law_source::NameResolved>(r) ||
           std::holds_alternative<law_source::NameLibraryFallback>(r);
}

// Gives the official name where the library confirmed one and the name as written for
// NameLibraryFallback. The result is empty for outcomes that is_taken rejects, so callers test
// is_taken first.
std::string lookup_name_of(const LawNameResolution& r) {
    if (auto* e = std::get_if<law_source::NameExact>(&r)) return e->official;
    if (auto* e = std::get_if<law_source::NameResolved>(&r)) return e->official;
    if (auto* e = std::get_if<law_source::NameLibraryFallback>(&r)) return e->written;
    return {};
}

// Narrower than is_taken: NameLibraryFallback is left out, because a failed lookup under an
// unconfirmed name does not show that the law lacks the article.
bool name_checked(const LawNameResolution& r) {
    return std::holds_alternative<law_source::NameExact>(r) || std::holds_alternative<law_source::NameResolved>(r);
}

// The count only enriches a note, so a failure is logged and returned as "unknown" rather than
// failing the call.
std::optional<std::int64_t> count_articles(LawSource& source, std::string_view law_name) {
    auto count = law_source::article_count(source, law_name);
    if (!count) {
        log_name_check_degraded("article_count", count.error());
        return std::nullopt;
    }
    return *count;
}

// The library's article check: true when the law holds no such article.
bool article_absent(LawSource& source, std::string_view law_name, std::string_view article) {
    // Sends a batch of one. Absence needs a successful answer with an empty identity list; a
    // failed batch, a failed item or no item at all returns false, so a library error is never
    // reported as a missing article.
    auto answers = batch_article_identities(source, {{std::string(law_name), std::string(article)}});
    if (!answers) {
        log_name_check_degraded("article_identities", answers.error());
        return false;
    }
    if (answers->empty()) return false;
    if (!answers->front()) {
        log_name_check_degraded("article_identities", answers->front().error());
        return false;
    }
    return answers->front()->empty();
}

ToolResult<std::string> article_number_arg(const Json& args) {
    const Json* v = nullptr;
    if (args.is_object())
        if (auto it = args.find("article_number"); it != args.end()) v = &*it;
    if (v && v->is_string()) return std::string(core::trim_unicode_whitespace(v->get_ref<const std::string&>()));
    // A JSON number is accepted through its text form, so 82 becomes "82"; a missing value or
    // another type is an error.
    if (v && v->is_number()) return core::to_json_text(*v);
    return std::unexpected(HostToolError::invalid_arguments("article_number 必填（例：第八十二条 / 82）"));
}

// Used when the law name was not taken, in which case no article query is made.
Json empty_lookup_json() { return Json{{"found", false}, {"article", nullptr}, {"other_versions", Json::array()}}; }

Json fallback_or_skip(const LawDbToolEnv& env, const ToolCallContext& context, Json& object, std::string_view law,
                      std::string_view article, bool strict, const std::optional<std::string>& as_of,
                      std::uint32_t& credits) {
    // With a date, the fallback is not called and costs nothing; the entry records that it was
    // skipped and why.
    if (as_of) {
        credits = 0;
        return Json{{"status", "skipped"}, {"in_library", false}, {"reason", kAsOfSkipReason}};
    }
    auto outcome = yuandian_article_fallback(env.fallback, context, law, article, strict);
    // The confirmation state is read before the entry is moved out on return. The flag goes on the
    // enclosing object, while the entry itself is returned for the caller to place.
    mark_yuandian_fallback_pending(object, is_needs_confirmation(outcome.entry));
    credits = outcome.credits;
    return std::move(outcome.entry);
}

}  // namespace

ToolResult<LawSource> open_law_source_for_tool_call() {
    // A choice that cannot be read counts as none.
    auto loaded = law_source::load_law_source_choice();
    const law_source::LawSourceChoice choice = loaded ? std::move(*loaded) : law_source::NotConfiguredChoice{};
    // Switched off and never configured get separate texts, so that the user can tell a choice
    // from a missing setup.
    if (std::holds_alternative<law_source::OffChoice>(choice))
        return std::unexpected(local_unavailable_tool_error("已选不用法条库"));
    if (std::holds_alternative<law_source::NotConfiguredChoice>(choice))
        return std::unexpected(local_unavailable_tool_error("未配置法条库"));
    auto opened = law_source::open_law_source_for_tool(choice);
    if (opened) return std::move(*opened);
    // Only an invalid-arguments error keeps its kind; other opening failures are reported as
    // internal, with their text unchanged.
    if (opened.error().kind == law_source::LawDbToolError::Kind::InvalidArguments)
        return std::unexpected(HostToolError::invalid_arguments(opened.error().text));
    return std::unexpected(HostToolError::internal(opened.error().text));
}

// ---------------------------------------------------------------- law_db_get_article

ToolResult<ToolOutput> law_db_get_article(const LawDbToolEnv& env, const Json& args, const ToolCallContext& context) {
    // Scope and arguments are settled before the source is opened, so a rejected call does not
    // touch the library.
    QM_TRY(ensure_law_db_tool_scope(context));
    const std::string law = QM_TRY(required_text_arg(args, "law_name", 200));
    const std::string article = QM_TRY(article_number_arg(args));
    const bool include_history = QM_TRY(include_history_arg(args));
    const auto as_of = QM_TRY(as_of_date_arg(args));

    OpenSource source(QM_TRY(env.open()));
    // Label and version are copied now because the envelope is built after the source has been
    // released.
    const std::string label(source_label(source.get()));
    const LibraryVersion version = library_version(source.get());
    auto resolution = resolve(source.get(), alias_table_of(env), law);
    if (!resolution) return std::unexpected(law_source_tool_error(resolution.error()));
    std::uint32_t credits = 0;

    // No usable name means no library query. If the law is not in the library, the suggested or
    // written name goes to the fallback; if the name is ambiguous, the candidates are returned and
    // no fallback runs.
    if (!is_taken(*resolution)) {
        source.release();
        Json object = empty_lookup_json();
        if (auto fallback = name_status_fields(object, label, *resolution)) {
            // The strict flag is set when the fallback name is not the same law name as the one
            // the user wrote.
            object["yuandian"] = fallback_or_skip(env, context, object, fallback->name, article,
                                                  fallback->differs_from_written, as_of, credits);
        }
        if (as_of) object["as_of_date"] = *as_of;
        return finish_law_db_output(law_db_envelope(label, version, object), credits);
    }

    const std::string name = lookup_name_of(*resolution);
    // A date takes precedence over include_history, which is not passed on in that case.
    auto lookup = as_of ? get_article_as_of(source.get(), name, article, *as_of)
                        : get_article(source.get(), name, article, include_history);
    if (!lookup) return std::unexpected(law_source_tool_error(lookup.error()));
    // A hit counts only if it carries an article of the requested law. Otherwise it is reset to
    // "not found", which also lets the absence check below run on it.
    if (lookup->found && (!lookup->article || !law_source::same_law_name(lookup->article->law_name, name)))
        *lookup = law_db::ArticleLookup{};
    bool not_in_law = false;
    std::optional<std::int64_t> count;
    // The conditions go from cheap to costly: the extra library query is made only for a miss
    // under a confirmed name. Both this query and the count need the open source, so they come
    // before the release.
    if (!lookup->found && name_checked(*resolution) && article_absent(source.get(), name, article)) {
        not_in_law = true;
        count = count_articles(source.get(), name);
    }
    // From here on only copied data is used, and the library is not held open while the fallback
    // runs.
    source.release();

    Json object = law_db::article_lookup_json(*lookup);
    if (auto* r = std::get_if<law_source::NameResolved>(&*resolution)) {
        object["name_status"] = "resolved_as";
        object["resolved_as"] = resolved_as_entry(r->official, r->written);
    }
    // A miss under an unconfirmed name is marked, so that it is not read as proof that the article
    // is missing.
    if (std::holds_alternative<law_source::NameLibraryFallback>(*resolution) && !lookup->found)
        object["name_check"] = "unavailable";
    // Runs after the resolved_as block on purpose: it overwrites name_status, while the
    // resolved_as entry stays and still shows how the name was mapped.
    if (not_in_law) {
        object["name_status"] = "article_not_in_law";
        object["law_name"] = name;
        if (count) {
            object["law_article_count"] = *count;
            object["note"] = article_missing_note(label, name, *count, article_label(article));
        } else {
            // The count could not be read, so the note leaves out the number of articles and keeps
            // the coverage warning.
            object["note"] = "《" + name + "》在" + label + "内，" + article_label(article) + "未取到。" +
                             std::string(kCoverageNote);
        }
        // Strict is passed as true because the law name has been confirmed at this point.
        object["yuandian"] = fallback_or_skip(env, context, object, name, article, true, as_of, credits);
    }
    // The notice about older versions would make no sense for an answer bound to a date, so as_of
    // is tested first.
    if (as_of) {
        object["as_of_date"] = *as_of;
    } else if (include_history) {
        object["version_notice"] =
            "首选为现行版本；同一条号在旧版本里可能是不同内容，旧版本见 other_versions；要按日期取版本请传 as_of_date。";
    }
    Json result = law_db_envelope(label, version, object);
    // The receipt is recorded from the enveloped result, so that it includes the source label and
    // version. The earlier return for a name that was not taken records none.
    if (env.receipts) citation_receipts::record_citation_detail_receipt(*env.receipts, "law_db_get_article", result);
    return finish_law_db_output(result, credits);
}

// ---------------------------------------------------------------- law_db_get_articles

namespace {

ToolResult<std::string> article_reference(const Json& v, std::string_view key) {
    if (v.is_string()) {
        const std::string_view t = core::trim_unicode_whitespace(v.get_ref<const std::string&>());
        // Blank text falls through to the shared error at the end.
        if (!t.empty()) return std::string(t);
    } else if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        return std::to_string(v.get<std::uint64_t>());
    }
    return std::unexpected(HostToolError::invalid_arguments(std::string(key) + " 应为条号（例：第八十二条 / 82）"));
}

const Json* present(const Json& args, std::string_view key) {
    // An explicit null counts as not given, so optional arguments can be sent as null.
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() || it->is_null() ? nullptr : &*it;
}

// Holds one of two forms: with `range` set, `from` and `to` are filled and `list` is empty;
// otherwise it is the other way round.
struct Selection {
    bool range = false;
    std::vector<std::string> list;
    std::string from, to;
};

ToolResult<Selection> selection_arg(const Json& args) {
    const Json* articles = present(args, "articles");
    const Json* from = present(args, "from");
    const Json* to = present(args, "to");
    Selection out;
    if (articles) {
        // A single bound beside the list is already a conflict; neither form silently wins.
        if (from || to) return std::unexpected(HostToolError::invalid_arguments("from + to（条号区间）与 articles（条号清单）只能二选一"));
        if (!articles->is_array() || articles->empty())
            return std::unexpected(HostToolError::invalid_arguments("articles 应为非空的条号数组（最多 30 条）"));
        // 30 items pass and 31 are refused. The list is not cut short, since dropped articles
        // could be taken for missing ones.
        if (articles->size() >= 31) {
            return std::unexpected(HostToolError::invalid_arguments(
                "articles 共 " + std::to_string(articles->size()) + " 条，超过单次 30 条的上限；请分段取"));
        }
        for (const Json& item : *articles) out.list.push_back(QM_TRY(article_reference(item, "articles 的每一项")));
        return out;
    }
    // Both bounds are needed; giving just one ends in the error below.
    if (from && to) {
        out.range = true;
        out.from = QM_TRY(article_reference(*from, "from"));
        out.to = QM_TRY(article_reference(*to, "to"));
        return out;
    }
    return std::unexpected(HostToolError::invalid_arguments("须给 from + to（条号区间，两个都要）或 articles（条号清单）"));
}

// The articles of a range spelled for the fallback: at most the first 30.
std::vector<std::string> range_article_texts(const Selection& s) {
    std::vector<std::string> out;
    auto a = law_db::parse_article_ref(s.from), b = law_db::parse_article_ref(s.to);
    // Bounds that cannot be parsed or that run backwards give an empty list. From 82 to 84 gives
    // 第82条, 第83条 and 第84条.
    if (!a || !b || b->number < a->number) return out;
    for (auto n = a->number; n <= b->number && out.size() < 30; ++n) out.push_back("第" + std::to_string(n) + "条");
    return out;
}

}  // namespace

ToolResult<ToolOutput> law_db_get_articles(const LawDbToolEnv& env, const Json& args, const ToolCallContext& context) {
    QM_TRY(ensure_law_db_tool_scope(context));
    const std::string law = QM_TRY(required_text_arg(args, "law_name", 200));
    const Selection selection = QM_TRY(selection_arg(args));
    const auto as_of = QM_TRY(as_of_date_arg(args));

    OpenSource source(QM_TRY(env.open()));
    const std::string label(source_label(source.get()));
    const LibraryVersion version = library_version(source.get());
    auto resolution = resolve(source.get(), alias_table_of(env), law);
    if (!resolution) return std::unexpected(law_source_tool_error(resolution.error()));
    std::uint32_t credits = 0;

    if (!is_taken(*resolution)) {
        // Nothing more is read from the library, so it is closed before the fallback makes its
        // lookups.
        source.release();
        Json payload{{"law_name", nullptr}, {"count", 0}, {"articles", Json::array()}};
        if (auto fallback = name_status_fields(payload, label, *resolution)) {
            // A range has to be spelled out as single articles for the fallback, whereas a list is
            // passed as the caller wrote it.
            credits = yuandian_articles_fallback(payload, env.fallback, context, fallback->name,
                                                 selection.range ? range_article_texts(selection) : selection.list,
                                                 as_of, fallback->differs_from_written);
        }
        if (as_of) payload["as_of_date"] = *as_of;
        return finish_law_db_output(law_db_envelope(label, version, payload), credits);
    }

    const std::string name = lookup_name_of(*resolution);
    auto batch = selection.range ? get_articles_range(source.get(), name, selection.from, selection.to, as_of)
                                 : get_articles_list(source.get(), name, selection.list, as_of);
    if (!batch) return std::unexpected(law_source_tool_error(batch.error()));
    // The batch answered for another law, so its content is dropped. A list keeps its entries with
    // blank lookups, so each requested article still gets a row; a range has no such requests to
    // preserve. The missing numbers go too, as they describe the wrong law.
    if (batch->law_name && !law_source::same_law_name(*batch->law_name, name)) {
        if (selection.range) batch->articles.clear();
        for (auto& entry : batch->articles) entry.lookup = law_db::ArticleLookup{};
        batch->missing_numbers.clear();
        batch->law_name.reset();
    }
    std::vector<std::string> absent;
    std::optional<std::int64_t> count;
    // Absence is checked for lists under a confirmed name. Ranges report their gaps through
    // missing_numbers instead.
    if (!selection.range && !std::holds_alternative<law_source::NameLibraryFallback>(*resolution)) {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const auto& entry : batch->articles)
            if (!entry.lookup.found && entry.requested_article && pairs.size() < 30) pairs.emplace_back(name, *entry.requested_article);
        if (!pairs.empty()) {
            auto answers = batch_article_identities(source.get(), pairs);
            if (!answers) {
                log_name_check_degraded("batch_article_identities", answers.error());
            } else {
                // Answers are matched to pairs by position, and the double bound guards against an
                // answer list of a different length. A failed item is logged and not counted as
                // absent.
                for (std::size_t i = 0; i < answers->size() && i < pairs.size(); ++i) {
                    const auto& answer = (*answers)[i];
                    if (!answer) log_name_check_degraded("batch_article_identities_item", answer.error());
                    else if (answer->empty()) absent.push_back(pairs[i].second);
                }
            }
            // All the pairs concern the same law, so one count serves the whole note.
            if (!absent.empty()) count = count_articles(source.get(), name);
        }
    }
    source.release();

    Json articles = Json::array();
    std::int64_t found = 0;
    for (const auto& entry : batch->articles) {
        Json element = law_db::article_lookup_json(entry.lookup);
        if (entry.requested_article) element["requested_article"] = *entry.requested_article;
        if (entry.lookup.found) ++found;
        // Source and version are added just for the receipt, which is recorded per article. They
        // are erased again afterwards because the envelope already states them once for the whole
        // result.
        element["source"] = label;
        element["data_version"] = version.data_version ? Json(*version.data_version) : Json(nullptr);
        if (env.receipts) citation_receipts::record_citation_detail_receipt(*env.receipts, "law_db_get_articles", element);
        element.erase("source");
        element.erase("data_version");
        articles.push_back(std::move(element));
    }
    Json payload = Json::object();
    payload["law_name"] = batch->law_name ? Json(*batch->law_name) : Json(nullptr);
    // Counts the articles found, not the rows: three requested articles with one miss give a count
    // of 2 and three rows.
    payload["count"] = found;
    payload["articles"] = std::move(articles);
    if (!batch->missing_numbers.empty()) payload["missing_numbers"] = batch->missing_numbers;
    if (batch->note) payload["note"] = *batch->note;
    if (auto* r = std::get_if<law_source::NameResolved>(&*resolution)) {
        payload["name_status"] = "resolved_as";
        payload["resolved_as"] = resolved_as_entry(r->official, r->written);
    }
    if (std::holds_alternative<law_source::NameLibraryFallback>(*resolution) && found == 0)
        payload["name_check"] = "unavailable";
    // Comes after the resolved_as block and replaces its name_status. It also sets law_name, which
    // may still be null if the batch gave none or was discarded above.
    if (!absent.empty()) {
        payload["name_status"] = "article_not_in_law";
        payload["law_name"] = name;
        Json labels = Json::array();
        std::string joined;
        for (const auto& a : absent) {
            labels.push_back(article_label(a));
            if (!joined.empty()) joined += "、";
            joined += article_label(a);
        }
        payload["articles_not_in_law"] = std::move(labels);
        // The note quotes the article count, so it is written only when the count is known; the
        // list of absent labels is there either way.
        if (count) {
            payload["law_article_count"] = *count;
            payload["not_in_law_note"] = article_missing_note(label, name, *count, joined);
        }
        // Only the articles confirmed as absent go to the fallback, not every miss. The date is
        // handed on, so the batch fallback handles it itself.
        credits = yuandian_articles_fallback(payload, env.fallback, context, name, absent, as_of, true);
    }
    if (as_of) payload["as_of_date"] = *as_of;
    return finish_law_db_output(law_db_envelope(label, version, payload), credits);
}

// ---------------------------------------------------------------- law_db_search

std::vector<GlossaryExpansion> expand_query_with_glossary(const legal_research::JargonTable& table,
                                                          std::string_view query, std::size_t most) {
    std::vector<GlossaryExpansion> out;
    // Starting with the query itself prevents a phrasing equal to the query from being searched
    // again.
    std::vector<std::string> seen{std::string(query)};
    std::size_t added = 0;
    for (const auto& entry : legal_research::matching_jargon_entries(query, table)) {
        // The limit covers added phrasings over all entries together, so the first matching
        // entries can use it up.
        if (added >= most) break;
        GlossaryExpansion expansion{entry.key, {}};
        for (const auto& phrasing : entry.phrasings) {
            if (added >= most) break;
            // Phrasings under three characters and ones already taken are passed over without
            // using up the limit.
            if (core::count_scalars(phrasing) < 3 || std::find(seen.begin(), seen.end(), phrasing) != seen.end()) continue;
            seen.push_back(phrasing);
            expansion.to.push_back(phrasing);
            ++added;
        }
        // An entry that contributed no new phrasing is left out, so the note shows only expansions
        // that were searched.
        if (!expansion.to.empty()) out.push_back(std::move(expansion));
    }
    return out;
}

namespace {

using HitId = std::tuple<std::string, std::string, std::string, std::string>;
// Identifies a hit by law, article, suffix and effective date, so two versions of one article
// count as separate hits unless their dates agree or are both missing.
HitId hit_id(const law_db::SearchHit& h) {
    return {h.law_name, h.article_number, h.article_suffix, h.effective_date.value_or("")};
}

}  // namespace

// Merges by rank, prefers hits found by more than one search, and reserves part of the result for
// the main query. With limit 2, main [A] and two added lists [B, C], the order after voting is B,
// C, A. The quota is 1, so A replaces C and the result is B, A.
std::vector<law_db::SearchHit> merge_search_hit_lists(const std::vector<law_db::SearchHit>& main,
                                                      const std::vector<std::vector<law_db::SearchHit>>& added,
                                                      std::size_t limit) {
    // Without extra hits the main list is returned unchanged, with its own order and length.
    if (std::all_of(added.begin(), added.end(), [](const auto& l) { return l.empty(); })) return main;
    std::vector<const std::vector<law_db::SearchHit>*> lists{&main};
    for (const auto& l : added) lists.push_back(&l);
    std::map<HitId, int> votes;
    std::size_t longest = 0;
    for (const auto* l : lists) {
        // The set ensures that a list votes at most once for a hit, even if it contains the hit
        // twice.
        std::set<HitId> in_list;
        for (const auto& h : *l) in_list.insert(hit_id(h));
        for (const auto& id : in_list) ++votes[id];
        longest = std::max(longest, l->size());
    }
    std::vector<const law_db::SearchHit*> merged;
    std::set<HitId> taken;
    // Takes rank 1 from every list, then rank 2, and so on, with the main list first at each rank.
    // `taken` keeps the first appearance. The pointers refer into `main` and `added`, which
    // outlive them here.
    for (std::size_t p = 0; p < longest; ++p)
        for (const auto* l : lists)
            if (p < l->size() && taken.insert(hit_id((*l)[p])).second) merged.push_back(&(*l)[p]);
    // Votes are capped at 2, so a hit in four lists ranks no higher than a hit in two. The stable
    // sort preserves the interleaved order among equals.
    std::stable_sort(merged.begin(), merged.end(), [&](const auto* a, const auto* b) {
        return std::min(votes[hit_id(*a)], 2) > std::min(votes[hit_id(*b)], 2);
    });
    std::set<HitId> main_ids;
    for (const auto& h : main) main_ids.insert(hit_id(h));
    std::vector<bool> selected(merged.size(), false);
    for (std::size_t i = 0; i < merged.size() && i < limit; ++i) selected[i] = true;
    // The larger half of the limit, or the whole main list if it is shorter: limit 10 reserves up
    // to 5 places and limit 3 up to 2.
    const std::size_t quota = std::min(main.size(), limit - limit / 2);
    auto is_main = [&](std::size_t i) { return main_ids.contains(hit_id(*merged[i])); };
    // Each pass swaps the best unselected main hit for the worst selected hit that is not from the
    // main list. The main count thus rises by one while the total stays the same, so the loop ends
    // at the quota or when no swap is left.
    for (;;) {
        std::size_t selected_main = 0;
        for (std::size_t i = 0; i < merged.size(); ++i) selected_main += selected[i] && is_main(i);
        if (selected_main >= quota) break;
        std::optional<std::size_t> first, last;
        for (std::size_t i = 0; i < merged.size() && !first; ++i)
            if (is_main(i) && !selected[i]) first = i;
        for (std::size_t i = merged.size(); i-- > 0 && !last;)
            if (selected[i] && !is_main(i)) last = i;
        if (!first || !last) break;
        selected[*first] = true;
        selected[*last] = false;
    }
    std::vector<law_db::SearchHit> out;
    // Output follows the merged order, so a main hit that was swapped in keeps its rank and is not
    // appended at the end.
    for (std::size_t i = 0; i < merged.size(); ++i)
        if (selected[i]) out.push_back(*merged[i]);
    return out;
}

ToolResult<ToolOutput> law_db_search(const LawDbToolEnv& env, const Json& args, const ToolCallContext& context) {
    QM_TRY(ensure_law_db_tool_scope(context));
    const std::string query = QM_TRY(required_text_arg(args, "query", 200));
    std::uint64_t limit = 10;
    if (const Json* l = present(args, "limit")) {
        // The type and sign tests come before the unsigned read, because -1 read as unsigned would
        // become a huge number. 20 passes; 0, 21 and 2.5 are refused.
        const bool ok = (l->is_number_unsigned() || (l->is_number_integer() && l->get<std::int64_t>() >= 0)) &&
                        l->get<std::uint64_t>() >= 1 && l->get<std::uint64_t>() <= 20;
        if (!ok) return std::unexpected(HostToolError::invalid_arguments("limit 应为 1–20 的整数"));
        limit = l->get<std::uint64_t>();
    }
    std::optional<std::string> law_name;
    // Null means no law filter, but blank text is an error.
    if (present(args, "law_name")) law_name = QM_TRY(required_text_arg(args, "law_name", 200));
    const bool include_history = QM_TRY(include_history_arg(args));

    // The glossary is read before the source is opened. With at most 4 added phrasings, one call
    // makes at most 5 searches.
    const auto expansions = expand_query_with_glossary(legal_research::load_jargon_synonyms(env.kb_root), query, 4);

    OpenSource source(QM_TRY(env.open()));
    const std::string label(source_label(source.get()));
    const LibraryVersion version = library_version(source.get());
    law_db::LawSearchOptions options;
    // The same options serve the added searches too, so the law filter and limit hold for them as
    // well.
    options.law_name = law_name;
    options.limit = limit;
    options.include_history = include_history;
    options.only_current = true;
    options.count_hidden = false;
    auto main = law_source::search(source.get(), query, options);
    std::vector<std::vector<law_db::SearchHit>> added;
    std::optional<std::string> glossary_level;
    Json skipped = Json::array();
    // If the main search failed there is nothing to enrich, so the added searches are skipped and
    // the error is returned after the release.
    if (main) {
        for (const auto& e : expansions) {
            for (const auto& phrasing : e.to) {
                auto found = law_source::search(source.get(), phrasing, options);
                // A failed expansion does not fail the call; the phrasing is listed in
                // glossary_skipped so that the reader knows it was not covered.
                if (!found) {
                    base::append_diagnostic_log_line("[law-db] glossary expansion search skipped: " +
                                                     law_error_class_name(found.error()));
                    skipped.push_back(phrasing);
                    continue;
                }
                // Keeps the match level of the first expansion that found something, separate from
                // the level of the main query.
                if (!found->hits.empty() && !glossary_level) glossary_level = found->level;
                added.push_back(std::move(found->hits));
            }
        }
    }
    source.release();
    if (!main) return std::unexpected(law_source_tool_error(main.error()));

    const auto hits = merge_search_hit_lists(main->hits, added, limit);
    Json list = Json::array();
    for (const auto& h : hits) list.push_back(law_db::search_hit_json(h));
    Json payload = Json::object();
    payload["query"] = query;
    payload["count"] = hits.size();
    payload["match_level"] = main->level;
    payload["hits"] = std::move(list);
    // An empty result has to say that "no hit" is not "no rule"; a result with hits warns about
    // versions that are not in force.
    payload["note"] = hits.empty() ? "本机法条库没有命中；这不代表法律上没有规定，可换同义词或改用元典 / 本地知识库。" +
                                         std::string(kCoverageNote)
                                   : "每条同一条文只给最优版本；status 不是 effective 的不得当现行依据；要全文用 law_db_get_article。";
    if (!expansions.empty()) {
        Json ex = Json::array();
        for (const auto& e : expansions) ex.push_back(Json{{"from", e.from}, {"to", e.to}});
        payload["glossary_expansions"] = std::move(ex);
        payload["glossary_note"] = glossary_expansion_note(expansions);
        if (glossary_level) payload["glossary_match_level"] = *glossary_level;
        if (!skipped.empty()) payload["glossary_skipped"] = std::move(skipped);
    }
    return finish_law_db_output(law_db_envelope(label, version, payload), 0);
}

// ---------------------------------------------------------------- law_db_verify

namespace {

// One law reference found in a citation; a citation may give several. `raw` is verified with the
// user's whole text, `resolved` with a query rebuilt from the official name, and `unresolved` is
// not sent to the library at all. `resolution` is empty only for `raw`.
struct Reference {
    std::string citation;
    std::string written;
    std::string label;
    enum { raw, resolved, unresolved } state = raw;
    std::string official;
    std::optional<LawNameResolution> resolution;
};

// Builds a negative row by hand, with the version fields set to null, for references that have no
// usable row from the library.
Json not_found_entry(const std::string& citation, const std::string& law, const std::string& label, std::string note) {
    Json e = Json::object();
    e["source_citation"] = citation;
    e["law_name"] = law;
    e["article_number"] = label;
    e["verdict"] = "not_found";
    e["verdict_label"] = "不存在";
    e["usable_as_current_authority"] = false;
    for (auto k : {"status", "effective_date", "repeal_date", "repeal_reason", "replaced_by"}) e[k] = nullptr;
    e["has_multiple_versions"] = false;
    e["actual_content"] = nullptr;
    e["note"] = std::move(note);
    return e;
}

}  // namespace

ToolResult<ToolOutput> law_db_verify(const LawDbToolEnv& env, const Json& args, const ToolCallContext& context) {
    QM_TRY(ensure_law_db_tool_scope(context));
    // contains() must come first: on a const object, operator[] with a missing key is not allowed.
    const Json* list = args.is_object() && args.contains("citations") ? &args["citations"] : nullptr;
    if (!list || !list->is_array() || list->empty() || list->size() > 30)
        return std::unexpected(HostToolError::invalid_arguments("citations 必填，应为 1–30 条引文的数组"));
    std::vector<std::string> citations;
    for (const Json& item : *list) {
        if (!item.is_string()) return std::unexpected(HostToolError::invalid_arguments("citations 的每一项都应是文本"));
        citations.push_back(item.get<std::string>());
    }

    OpenSource source(QM_TRY(env.open()));
    const std::string label(source_label(source.get()));
    const LibraryVersion version = library_version(source.get());
    const auto table = alias_table_of(env);
    // Caches outcomes by normalized name, so a law cited in ten references is resolved once.
    // Failed resolutions are not cached, because they end the call.
    std::map<std::string, LawNameResolution> resolutions;
    std::vector<Reference> refs;
    for (const auto& citation : citations) {
        for (const auto& hit : law_db::extract_law_citations(citation)) {
            Reference ref{citation, hit.law_name, hit.article_label};
            // Without a law name or a positive article number there is nothing to resolve, so the
            // reference stays raw.
            if (core::is_blank(hit.law_name) || hit.number <= 0) {
                refs.push_back(std::move(ref));
                continue;
            }
            const std::string key = law_source::normalize_law_name(hit.law_name);
            auto it = resolutions.find(key);
            if (it == resolutions.end()) {
                auto r = resolve(source.get(), table, hit.law_name);
                // Unlike the later absence checks, a failed name lookup ends the whole
                // verification; the source is closed by the destructor.
                if (!r) return std::unexpected(law_source_tool_error(r.error()));
                it = resolutions.emplace(key, std::move(*r)).first;
            }
            ref.resolution = it->second;
            if (is_taken(it->second)) {
                ref.state = Reference::resolved;
                ref.official = lookup_name_of(it->second);
            } else {
                ref.state = Reference::unresolved;
            }
            refs.push_back(std::move(ref));
        }
    }
    // Queries follow the order of refs, one for each raw or resolved reference. The loop that
    // builds the rows relies on this order when it advances `next`.
    std::vector<std::string> queries;
    for (const auto& r : refs) {
        if (r.state == Reference::raw) queries.push_back(r.citation);
        else if (r.state == Reference::resolved) queries.push_back("《" + r.official + "》" + r.label);
    }
    std::vector<law_db::CitationVerdict> results;
    // Sends at most 30 queries at a time: 70 queries go out as 30, 30 and 10. Rows are appended in
    // order, so positions carry over between chunks.
    for (std::size_t at = 0; at < queries.size(); at += 30) {
        std::vector<std::string> chunk(queries.begin() + at, queries.begin() + std::min(queries.size(), at + 30));
        auto report = law_source::verify(source.get(), chunk);
        if (!report) return std::unexpected(law_source_tool_error(report.error()));
        for (auto& row : report->results) results.push_back(std::move(row));
    }
    // Rows are matched to references purely by position, so a different total makes every pairing
    // doubtful. The collected rows are then dropped and the citations are verified again as the
    // user wrote them, without name fields or fallback.
    if (results.size() != queries.size()) {
        base::append_diagnostic_log_line("[law-db] verify results misaligned; falling back to plain verification");
        auto plain = law_source::verify(source.get(), citations);
        source.release();
        if (!plain) return std::unexpected(law_source_tool_error(plain.error()));
        return finish_law_db_output(law_db_envelope(label, version, law_db::verify_report_json(*plain)), 0);
    }

    struct Planned {
        std::string law, label;
        bool strict = false;
    };
    // entries, fallbacks and refs run in parallel: each pass of the loop below adds exactly one
    // entry and one fallback slot. Breaking this would attach later findings to the wrong
    // citation.
    std::vector<Json> entries;
    std::vector<std::optional<Planned>> fallbacks;
    std::vector<std::size_t> checks;  // entry positions
    std::size_t next = 0;
    const Json verdict_keys = Json::object();
    for (const auto& r : refs) {
        if (r.state == Reference::raw) {
            // Wrapping a single row in a report reuses the library's own JSON form for it; the
            // report's counts are not used.
            entries.push_back(law_db::verify_report_json(law_db::VerifyReport{{results[next++]}, 1, 0, 0})["results"][0]);
            fallbacks.emplace_back();
            continue;
        }
        if (r.state == Reference::resolved) {
            auto row = results[next++];
            // The library saw the rebuilt query, so the user's original text is put back for
            // display.
            row.source_citation = r.citation;
            Json e = law_db::verify_report_json(law_db::VerifyReport{{row}, 1, 0, 0})["results"][0];
            // A row about another law must not confirm this citation, so it is replaced by a
            // negative one. Rows already marked parse_failed or not_found make no such claim and
            // are kept.
            if (row.verdict != "parse_failed" && row.verdict != "not_found" &&
                !law_source::same_law_name(row.law_name, r.official))
                e = not_found_entry(r.citation, r.official, r.label, "库内未找到该法条（不能据此断定条文不存在）");
            if (auto* res = std::get_if<law_source::NameResolved>(&*r.resolution)) {
                e["name_status"] = "resolved_as";
                e["resolved_as"] = resolved_as_entry(res->official, res->written);
            }
            if (e["verdict"] == "not_found") {
                // An unconfirmed name cannot support a finding that the article is missing, so the
                // row is marked and left out of the checks.
                if (std::holds_alternative<law_source::NameLibraryFallback>(*r.resolution)) e["name_check"] = "unavailable";
                else checks.push_back(entries.size());
            }
            entries.push_back(std::move(e));
            fallbacks.emplace_back();
            continue;
        }
        // The name fields are collected in a separate object first, because the note has to go in
        // through not_found_entry while the other keys are copied on top of the finished row.
        Json names = Json::object();
        auto fallback = name_status_fields(names, label, *r.resolution);
        std::string note = names.contains("note") ? names["note"].get<std::string>() : std::string();
        names.erase("note");
        Json e = not_found_entry(r.citation, r.written, r.label, std::move(note));
        for (auto it = names.begin(); it != names.end(); ++it) e[it.key()] = it.value();
        entries.push_back(std::move(e));
        // A fallback is planned only for a law that is not in the library; an ambiguous name gets
        // an empty slot to keep the vectors aligned.
        if (fallback) fallbacks.emplace_back(Planned{fallback->name, r.label, fallback->differs_from_written});
        else fallbacks.emplace_back();
    }
    // An unknown count is stored as well, so a law whose count failed is not asked for again.
    std::map<std::string, std::optional<std::int64_t>> counts;
    // Checks go out in groups of at most 50, so 120 checks make groups of 50, 50 and 20. A failed
    // group is logged and skipped, leaving its rows as plain not_found.
    for (std::size_t at = 0; at < checks.size(); at += 50) {
        std::vector<std::pair<std::string, std::string>> pairs;
        std::vector<std::size_t> positions;
        for (std::size_t k = at; k < std::min(checks.size(), at + 50); ++k) {
            const Json& e = entries[checks[k]];
            positions.push_back(checks[k]);
            // A position in entries is also valid in refs, so the official name and label can be
            // read from there.
            pairs.emplace_back(refs[checks[k]].official, refs[checks[k]].label);
            (void)e;
        }
        auto answers = batch_article_identities(source.get(), pairs);
        if (!answers) {
            log_name_check_degraded("batch_article_identities", answers.error());
            continue;
        }
        for (std::size_t i = 0; i < answers->size() && i < pairs.size(); ++i) {
            const auto& answer = (*answers)[i];
            if (!answer) {
                log_name_check_degraded("batch_article_identities_item", answer.error());
                continue;
            }
            // Any identity found means that the library does hold the article, so the row is not
            // declared absent.
            if (!answer->empty()) continue;
            const std::string& law = pairs[i].first;
            if (!counts.contains(law)) counts[law] = count_articles(source.get(), law);
            Json& e = entries[positions[i]];
            e["name_status"] = "article_not_in_law";
            // Without a count the row keeps the note it already has.
            if (const auto& c = counts[law]) {
                e["law_article_count"] = *c;
                e["note"] = article_missing_note(label, law, *c, article_label(pairs[i].second));
            }
            e["law_name"] = law;
            // Fills the slot that was left empty when the row was built, with strict set because
            // the law name is confirmed.
            fallbacks[positions[i]] = Planned{law, pairs[i].second, true};
        }
    }
    // The last library query is done; the fallback lookups below run with the source closed.
    source.release();

    std::uint32_t credits = 0;
    bool pending = false;
    std::uint64_t exists = 0, problems = 0;
    Json rows = Json::array();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Json& e = entries[i];
        if (const auto& plan = fallbacks[i]) {
            auto outcome = yuandian_article_fallback(env.fallback, context, plan->law, plan->label, plan->strict);
            credits = add_credits(credits, outcome.credits);
            // Read before the entry is moved into the row. One entry that needs confirmation is
            // enough to mark the whole result.
            pending = pending || is_needs_confirmation(outcome.entry);
            e["yuandian"] = std::move(outcome.entry);
        }
        (e["verdict"] == "exists" ? exists : problems) += 1;
        rows.push_back(std::move(e));
    }
    // Braced initializers are evaluated left to right, so the size is read before `rows` is moved;
    // "total" has to stay ahead of "results".
    Json payload{{"total", rows.size()}, {"exists_count", exists}, {"problem_count", problems}, {"results", std::move(rows)}};
    mark_yuandian_fallback_pending(payload, pending);
    return finish_law_db_output(law_db_envelope(label, version, payload), credits);
}

// ---------------------------------------------------------------- the tool list

host_tools::ToolSet build_law_db_tools(const LawDbToolEnv& env) {
    // Works on a copy, so the caller's environment keeps its own fallback state while the tools
    // built here get one made for a new turn.
    auto turn = env;
    turn.fallback = env.fallback.for_new_turn();
    // The four callbacks share this one constant environment and keep it alive, so they do not
    // depend on the lifetime of the `env` argument.
    auto shared = std::make_shared<const LawDbToolEnv>(std::move(turn));
    auto bind = [shared](auto fn) {
        return [shared, fn](const Json& args, const ToolCallContext& context) { return fn(*shared, args, context); };
    };
    law_tools::LawDbToolCalls calls;
    calls.get_article = bind(law_db_get_article);
    calls.search = bind(law_db_search);
    calls.verify = bind(law_db_verify);
    calls.get_articles = bind(law_db_get_articles);
    return law_tools::build_law_db_tools(env.kind, env.info, std::move(calls));
}

}  // namespace qm::law_db_tools
