/*
 * Reads a research query into search terms, notes for the lawyer and, when it cites one article
 * that the law source finds, that article's identity. interpret_research_query parses the raw text
 * first, opens the law source only if a citation or an article list came out of it, and closes it
 * on both ways out. A law source that fails or cannot be opened costs the article and its notes
 * but not the search terms. interpretation_to_json turns the finished result into JSON.
 */
#include "legal_research/interpretation.h"

#include <fmt/format.h>

#include "base/diagnostic_log.h"
#include "core/utf8.h"
#include "law_db/parsers.h"
#include "law_source/article_finder.h"
#include "legal_research/glossary.h"

namespace qm::legal_research {
namespace {

using core::Json;
using law_source::LawSource;
using law_source::LawSourceReader;

// The original query takes one of these places, so glossary phrasings get at most three.
constexpr std::size_t kMaxTerms = 4;

// Works in passes until one removes nothing, because one mark can hide another: "《 民法典 》" loses
// its brackets in the first pass, the spaces they enclosed in the second, and the third changes
// nothing. Marks inside the name stay.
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

// Expects the original query to be in `out.terms` already, so that a phrasing equal to it is
// skipped as a duplicate. With the original in place, a first entry adding two phrasings leaves
// one place: a second entry with three new ones adds one and gets the singular note.
void add_jargon_terms(std::string_view query, ResearchQueryInterpretation& out, const JargonTable& table) {
    for (auto& entry : matching_jargon_entries(query, table)) {
        std::size_t added = 0;
        for (auto& phrasing : entry.phrasings) {
            // This leaves only the inner loop. Later entries are still visited but add nothing,
            // and with `added` at 0 they get no note.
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

}  // namespace

// Takes its argument by value so that the strings can be moved out. "terms" and "notes" are
// written even when empty, while "direct", "kb_article" and a term's "from" are left out when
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
        // Unlike the optional keys left out elsewhere here, a missing date is written as null.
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
    // A query in which neither parser finds anything never opens the source. If opening gives
    // anything but SourceReady, `source` stays empty and both article steps below are skipped.
    if ((citation || list) && inputs.open_law_source) {
        auto opened = inputs.open_law_source();
        if (auto* ready = std::get_if<law_source::SourceReady>(&opened)) source = std::move(ready->source);
    }
    const auto aliases = load_law_alias_table(inputs.kb_root);

    ResearchQueryInterpretation out;
    const std::string trimmed(core::trim_unicode_whitespace(query));
    if (trimmed.empty()) {
        out.notes.push_back("请输入要查的内容。");
        // The source may already be open here, so this early return has to close it too.
        if (source) law_source::close_law_source(std::move(*source));
        return out;
    }
    out.terms.push_back({trimmed, "original", std::nullopt});

    // This step adds only a note with the number of articles. A truncated list gets none, since
    // its count would not be the full one.
    if (list && !list->truncated && source) {
        LawSourceReader reader(*source);
        bool go_on = true;
        // A repealed law known to be absent from the library ends this step. A failed check counts
        // as present, so the name lookup still goes ahead.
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

    if (citation && source) {
        {
            LawSourceReader reader(*source);
            auto candidates = reader.law_name_candidates(citation->law_name);
            if (!candidates) {
                base::append_diagnostic_log_line("[research-quick] 识别法名条号失败：" + candidates.error().message());
            } else if (!candidates->empty()) {
                if (auto full = full_name_of_repealed_civil_law(citation->law_name)) repealed_law_in_library(reader, *full);
            }
        }
        // Cuts the suffix off the end of the label by its length in bytes: a label of 9 bytes with
        // a suffix of 6 leaves the first 3.
        const std::string number =
            citation->article_label.substr(0, citation->article_label.size() - citation->article_suffix.size());
        law_db::LawArticleIdentityInput request{citation->law_name, number, citation->article_suffix, std::nullopt};
        auto found = law_source::find_law_article(*source, aliases, request);
        if (!found) {
            base::append_diagnostic_log_line("[research-quick] 找法条失败 class=" +
                                             law_source::law_error_class(found.error()));
        } else if (auto* hit = std::get_if<law_source::ArticleFound>(&*found)) {
            // The name the library holds is preferred to the one in the query. The number and
            // suffix below still come from the query.
            const std::string law_name = hit->view.article ? hit->view.article->law_name : citation->law_name;
            out.direct = law_db::LawArticleIdentityInput{law_name, number, citation->article_suffix, std::nullopt};
            if (hit->written_name) out.notes.push_back(found_under_name_note(law_name, *hit->written_name));
            else out.notes.push_back("认出法名与条号，直接打开该条。");
        }
    }

    // Only the whole article is opened, so a cited clause is pointed out in a note, and only once
    // the article was found.
    if (out.direct && citation && !citation->clause.empty())
        out.notes.push_back(fmt::format("已打开整条，「{}」在条文内。", citation->clause));

    // Runs whatever became of the article lookup, and after the original query has taken the first
    // place.
    add_jargon_terms(trimmed, out, jargon);
    if (source) law_source::close_law_source(std::move(*source));
    return out;
}

}  // namespace qm::legal_research
