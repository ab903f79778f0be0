/*
 * Turns a typed query into search terms, an article to open directly and notes for the user. The
 * query is parsed as a citation of one article and as a list of articles; only if one of these
 * succeeds is the law source opened. A single citation is looked up there first, and a plan for
 * the knowledge base is made when the source answers without the article or no source is open.
 * Jargon phrasings are added last, and the source is closed on both return paths. The result can
 * then be moved into JSON.
 */
#include "tools/legal_research/interpretation.h"

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "law/law_db/parsers.h"
#include "law/law_source/article_finder.h"
#include "tools/legal_research/glossary.h"
#include "law/local_kb/kb_law_articles.h"

namespace qm::legal_research {
namespace {

using core::Json;
using law_source::LawSource;
using law_source::LawSourceReader;

// Counts the original query too, which is pushed first, so at most three jargon phrasings are
// added.
constexpr std::size_t kMaxTerms = 4;

// Strips spaces and title marks from the ends only, repeating until nothing changes, so that the
// note can put its own 《》 around the name without doubling them.
std::string trimmed_title(std::string_view name) {
    std::string t(core::trim_unicode_whitespace(name));
    for (bool changed = true; changed;) {
        changed = false;
        for (std::string_view mark : {" ", "\u3000", "《", "》"}) {
            if (t.starts_with(mark)) t.erase(0, mark.size()), changed = true;
            if (t.ends_with(mark)) t.resize(t.size() - mark.size()), changed = true;
        }
    }
    return t;
}

// Whether the old law is in the library, logged on failure; none on failure.
std::optional<bool> repealed_law_in_library(LawSourceReader& reader, const std::string& full_name) {
    auto exists = reader.law_exists(full_name);
    if (exists) return *exists;
    base::append_diagnostic_log_line("[research-quick] 查废止法是否在库失败 class=" +
                                     law_source::law_error_class(exists.error()));
    return std::nullopt;
}

// Expects the original query to be in out.terms already, so that a phrasing equal to it is skipped
// as seen. Entries come longest key first, so the more specific jargon takes the free places. Once
// the limit is reached, later entries add nothing and, with added at zero, leave no note.
void add_jargon_terms(std::string_view query, ResearchQueryInterpretation& out, const JargonTable& table) {
    for (auto& entry : matching_jargon_entries(query, table)) {
        std::size_t added = 0;
        for (auto& phrasing : entry.phrasings) {
            if (out.terms.size() >= kMaxTerms) break;
            bool seen = false;
            for (auto& term : out.terms) seen = seen || term.text == phrasing;
            if (seen) continue;
            out.terms.push_back({phrasing, "glossary", entry.key});
            ++added;
        }
        if (added == 1) out.notes.push_back(fmt::format("行话「{}」→ 已加一条规范说法", entry.key));
        else if (added > 1) out.notes.push_back(fmt::format("行话「{}」→ 已加 {} 条规范说法", entry.key, added));
    }
}

// The knowledge-base lookup after the law source lacked the article: the
// names to look for, the sources already asked, and whether the law is known.
struct KbLookupPlan {
    std::vector<std::string> names;
    std::vector<std::string> sources;
    bool law_known = false;
};

void add_kb_article(const KbLookupPlan& plan, const law_db::LawCitationQuery& citation,
                    const std::filesystem::path& kb_root, bool source_off, ResearchQueryInterpretation& out) {
    // More than one source in the plan means that the law source was really asked, so the note can
    // say it lacks the article. With the knowledge base alone, the note says instead why no law
    // source was used.
    const std::string lead = plan.sources.size() > 1 ? plan.sources.front() + "没有这一条"
                             : source_off            ? std::string("已选不用法条库")
                                                     : std::string("没有配置法条库");
    auto handle = local_kb::shared_kb_handle(kb_root);
    auto answer = local_kb::find_article_in_kb_laws(plan.names, citation.article_label, *handle);
    if (auto* record = std::get_if<local_kb::KbArticleRecord>(&answer)) {
        const std::string label = local_kb::kb_text_kind_label(record->kind);
        // Takes the suffix off the end of the label by byte length, which relies on the label
        // ending with exactly that suffix. The full label is still what the search above uses.
        const std::string number =
            citation.article_label.substr(0, citation.article_label.size() - citation.article_suffix.size());
        // The name in the record is preferred. The fallback to the first planned name needs
        // plan.names to be non-empty, which the caller ensures.
        out.kb_article = KbArticleText{record->law_name.empty() ? plan.names.front() : record->law_name, number,
                                       record->content, record->relative_path, label, record->validity};
        out.notes.push_back(fmt::format("{}，{}里有原文。", lead, label));
    } else if (auto* several = std::get_if<local_kb::KbArticleSeveral>(&answer)) {
        // Differing texts are not chosen between: the user gets the count, and kb_article stays
        // unset.
        out.notes.push_back(fmt::format("{}；本机知识库里有 {} 份内容不同的原文，没有采用。", lead, several->count));
    } else if (std::holds_alternative<local_kb::KbArticleMissing>(answer)) {
        // Saying that the article is absent makes sense only for a law that is known, either from
        // the law source or because the knowledge-base index holds it. Otherwise no note is added,
        // as the name may not be a law at all.
        auto index = local_kb::shared_kb_law_index(*handle);
        if (plan.law_known || (index && local_kb::kb_law_index_holds_law(*index, plan.names)))
            out.notes.push_back(sources_without_article(plan.sources) + "这一条；即查不联网，元典未查。");
    }
}

}  // namespace

// Takes its argument by value so that the strings can be moved into the JSON. The keys terms and
// notes are present even when empty, while direct, kb_article, from and validity are left out when
// unset.
Json interpretation_to_json(ResearchQueryInterpretation in) {
    Json terms = Json::array();
    for (auto& t : in.terms) {
        Json term = Json::object();
        term["text"] = std::move(t.text);
        term["origin"] = std::move(t.origin);
        if (t.from) term["from"] = std::move(*t.from);
        terms.push_back(std::move(term));
    }
    Json out = Json::object();
    out["terms"] = std::move(terms);
    if (in.direct) {
        Json direct = Json::object();
        direct["law_name"] = std::move(in.direct->law_name);
        direct["article_number"] = std::move(in.direct->article_number);
        direct["article_suffix"] = std::move(in.direct->article_suffix);
        // Unlike the other optional values, a missing date is written as null, so the key is there
        // whenever direct is.
        direct["effective_date"] = in.direct->effective_date ? Json(*in.direct->effective_date) : Json();
        out["direct"] = std::move(direct);
    }
    Json notes = Json::array();
    for (auto& n : in.notes) notes.push_back(std::move(n));
    out["notes"] = std::move(notes);
    if (in.kb_article) {
        Json kb = Json::object();
        kb["law_name"] = std::move(in.kb_article->law_name);
        kb["article_number"] = std::move(in.kb_article->article_number);
        kb["content"] = std::move(in.kb_article->content);
        kb["relative_path"] = std::move(in.kb_article->relative_path);
        kb["source"] = std::move(in.kb_article->source);
        if (in.kb_article->validity) kb["validity"] = std::move(*in.kb_article->validity);
        out["kb_article"] = std::move(kb);
    }
    return out;
}

ResearchQueryInterpretation interpret_research_query(std::string_view query, const InterpretationInputs& inputs) {
    const auto jargon = load_jargon_synonyms(inputs.kb_root);
    const auto citation = law_db::parse_law_citation_query(query);
    const auto list = law_db::parse_law_article_query(query);

    std::optional<LawSource> source;
    bool source_off = false;
    // Opening the source is left out for plain text queries, where no article could be looked up.
    // The callback itself may also be empty, and then the query runs without a source.
    if ((citation || list) && inputs.open_law_source) {
        auto opened = inputs.open_law_source();
        if (auto* ready = std::get_if<law_source::SourceReady>(&opened)) source = std::move(ready->source);
        source_off = std::holds_alternative<law_source::SourceOff>(opened);
    }
    const auto aliases = load_law_alias_table(inputs.kb_root);

    ResearchQueryInterpretation out;
    const std::string trimmed(core::trim_unicode_whitespace(query));
    if (trimmed.empty()) {
        out.notes.push_back("请输入要查的内容。");
        if (source) law_source::close_law_source(std::move(*source));
        return out;
    }
    // The original query must be the first term: it takes one of the kMaxTerms places and is what
    // jargon phrasings are compared with.
    out.terms.push_back({trimmed, "original", std::nullopt});

    // A list of articles only yields a note with their number; no article is opened from it. A
    // truncated list is skipped, since its count would be too low.
    if (list && !list->truncated && source) {
        LawSourceReader reader(*source);
        bool go_on = true;
        // For a law replaced by the Civil Code, the note is given only if the old law itself is in
        // the library. If that check fails, value_or(true) carries on as though it were there.
        if (auto full = full_name_of_repealed_civil_law(list->law_name))
            go_on = repealed_law_in_library(reader, *full).value_or(true);
        if (go_on) {
            auto candidates = reader.law_name_candidates(list->law_name);
            if (!candidates)
                base::append_diagnostic_log_line("[research-quick] 识别多条条号失败：" + candidates.error().message());
            else if (!candidates->empty())
                out.notes.push_back(
                    fmt::format("认出《{}》{} 个条号。", trimmed_title(list->law_name), list->articles.size()));
        }
    }

    std::optional<KbLookupPlan> kb_plan;
    if (citation && source) {
        {
            // The reader lives only in this block and is gone before find_law_article uses the
            // same source. A failure here is logged and does not stop that lookup.
            LawSourceReader reader(*source);
            auto candidates = reader.law_name_candidates(citation->law_name);
            if (!candidates) {
                base::append_diagnostic_log_line("[research-quick] 识别法名条号失败：" + candidates.error().message());
            } else if (!candidates->empty()) {
                if (auto full = full_name_of_repealed_civil_law(citation->law_name)) repealed_law_in_library(reader, *full);
            }
        }
        const std::string number =
            citation->article_label.substr(0, citation->article_label.size() - citation->article_suffix.size());
        law_db::LawArticleIdentityInput request{citation->law_name, number, citation->article_suffix, std::nullopt};
        auto found = law_source::find_law_article(*source, aliases, request);
        if (!found) {
            base::append_diagnostic_log_line("[research-quick] 找法条失败 class=" +
                                             law_source::law_error_class(found.error()));
        } else if (auto* hit = std::get_if<law_source::ArticleFound>(&*found)) {
            // The name on the article that was found takes precedence over the cited one, so an
            // abbreviation or old name is replaced by the title the source uses.
            const std::string law_name = hit->view.article ? hit->view.article->law_name : citation->law_name;
            out.direct = law_db::LawArticleIdentityInput{law_name, number, citation->article_suffix, std::nullopt};
            if (hit->written_name) out.notes.push_back(found_under_name_note(law_name, *hit->written_name));
            else out.notes.push_back("认出法名与条号，直接打开该条。");
        } else {
            KbLookupPlan plan;
            plan.names = law_source::kb_fallback_law_names(found, citation->law_name);
            plan.sources = {source->is_local() ? "本机法条库" : "NAS 法条库", "本机知识库"};
            // If the library lacks the law but suggests a different name, the law counts as known;
            // a suggestion that is the same name as the written one proves nothing. In the other
            // branch, a law that was found without the article is known too.
            if (auto* missing = std::get_if<law_source::ArticleLawNotInLibrary>(&*found))
                plan.law_known = !law_source::same_law_name(missing->suggestion, missing->written);
            else
                plan.law_known = std::holds_alternative<law_source::ArticleNotInLaw>(*found) ||
                                 std::holds_alternative<law_source::ArticleNotFound>(*found);
            if (!plan.names.empty()) kb_plan = std::move(plan);
        }
    } else if (citation) {
        // No source was opened, so nothing vouches for the law: law_known stays false, and the
        // name must pass is_probable_law_title below.
        kb_plan = KbLookupPlan{{law_source::strip_book_title_marks(citation->law_name)}, {"本机知识库"}, false};
    }

    // A plan is made only inside the citation branches, so citation is set whenever kb_plan is.
    // The title check keeps ordinary phrases that parse like a citation from starting a
    // knowledge-base search.
    if (kb_plan && inputs.kb_root && (kb_plan->law_known || is_probable_law_title(citation->law_name)))
        add_kb_article(*kb_plan, *citation, *inputs.kb_root, source_off, out);

    // Only the whole article can be opened, so a cited clause is named in a note for the reader to
    // find in the text.
    if (out.direct && citation && !citation->clause.empty())
        out.notes.push_back(fmt::format("已打开整条，「{}」在条文内。", citation->clause));

    add_jargon_terms(trimmed, out, jargon);
    if (source) law_source::close_law_source(std::move(*source));
    return out;
}

}  // namespace qm::legal_research
