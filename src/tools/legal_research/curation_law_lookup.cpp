/*
 * Checks statute citations against the law source and, where that leaves one open, against the
 * knowledge base or a caller's fallback. The source is opened once, then each citation either gets
 * its row straight from the source's answer or becomes an Unsettled record holding a note, the
 * names to search under and whether the fallback may be asked. That record goes to the fallback or
 * to kb_row, which turns it into the final row. A NAS failure is kept in a variable shared by the
 * whole loop, so later citations skip the source.
 */
#include "tools/legal_research/curation_law_lookup.h"

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "law/law_source/article_finder.h"
#include "tools/legal_research/glossary.h"
#include "law/local_kb/kb_law_articles.h"

namespace qm::legal_research {

namespace {

using law_source::LawDbError;

// What the law source said of one citation when it did not settle the row.
struct Unsettled {
    // The opening part of the row's note; kb_row and the fallback build on it.
    std::string note;
    // The name as written comes first, followed by the law source's name when that is different.
    // The last entry is therefore the one the fallback asks under.
    std::vector<std::string> names;
    // Stays false after a failed lookup or an unavailable service: those say nothing about whether
    // the article exists, so only the knowledge base is tried.
    bool fallback_allowed = false;
    bool name_differs = false;
};

// Appends only a new name and keeps the order. Adding 中华人民共和国民法典 to a list holding 民法典 gives two
// entries; adding 民法典 again changes nothing.
void add_name(std::vector<std::string>& names, const std::string& name) {
    for (const auto& n : names)
        if (n == name) return;
    names.push_back(name);
}

// Reduces an error to a short word for the diagnostic log. Coded errors are handled by an earlier
// branch of the caller, and kinds not named here count as "local".
std::string lookup_failure_class(const LawDbError& error) {
    if (error.kind == LawDbError::Kind::QueryTimeout) return "timeout";
    if (error.kind == LawDbError::Kind::InvalidInput) return "invalid_input";
    return "local";
}

// Searches the knowledge base under all collected names and builds the row. The identity stays the
// citation as written, even when the text is found; the name found goes into returned_law_name.
KbLawLookupRow kb_row(const law_db::LawArticleIdentityInput& citation, const Unsettled& unsettled,
                      const std::string& article_key, local_kb::KbHandle& handle) {
    KbLawLookupRow row{citation, std::nullopt, std::nullopt, std::nullopt, false, std::nullopt};
    auto answer = local_kb::find_article_in_kb_laws(unsettled.names, article_key, handle);
    if (auto* record = std::get_if<local_kb::KbArticleRecord>(&answer)) {
        const std::string label = local_kb::kb_text_kind_label(record->kind);
        row.source_label = label;
        row.returned_law_name = record->law_name;
        // Only a full text or a Yuandian cache text confirms the citation. Other kinds still fill
        // in the label and the returned name, but the row stays unconfirmed with a note that it
        // awaits checking.
        if (record->kind == local_kb::KbTextKind::FullText || record->kind == local_kb::KbTextKind::YuandianCache) {
            row.confirmed = true;
            row.layer = KbLawLookupLayer::LocalKb;
        } else {
            row.note = fmt::format("{}；{}里有这一条，待核；元典未查", unsettled.note, label);
        }
    } else if (auto* several = std::get_if<local_kb::KbArticleSeveral>(&answer)) {
        // Several differing texts confirm nothing, as there is no ground for picking one; the note
        // gives their count.
        row.note = fmt::format("{}；{}里有 {} 份内容不同的原文，未采用；元典未查", unsettled.note, "本机知识库",
                               several->count);
    } else {
        row.note = fmt::format("{}；{}没有；元典未查", unsettled.note, "本机知识库");
    }
    return row;
}

}  // namespace

std::vector<KbLawLookupRow> kb_law_lookup(const std::string& kb_root,
                                          const std::vector<law_db::LawArticleIdentityInput>& citations,
                                          const std::function<law_source::LawSourceOpen()>& open_source,
                                          const KbLawFallback& fallback) {
    std::optional<law_source::LawSource> source;
    bool off = false;
    std::optional<std::string> standing;
    // With an empty open_source function nothing is opened either, and the citations are then
    // treated as having no law source configured.
    if (!citations.empty() && open_source) {
        auto opened = open_source();
        if (auto* ready = std::get_if<law_source::SourceReady>(&opened)) {
            source = std::move(ready->source);
        } else if (std::holds_alternative<law_source::SourceOff>(opened)) {
            off = true;
        } else if (std::holds_alternative<law_source::SourceLocalFailure>(opened)) {
            // After the log line this case runs on like an unconfigured source: no source, and off
            // still false.
            base::append_diagnostic_log_line("[kb_curate] law_db_open_failed");
        } else if (auto* nas = std::get_if<law_source::SourceNasUnavailable>(&opened)) {
            // Set before the loop, so even the first citation carries the message.
            standing = nas->message;
        }
    }

    // A root made of blanks counts as no knowledge base, not as a folder with a blank name.
    const std::string root(core::trim_unicode_whitespace(kb_root));
    const std::optional<std::filesystem::path> kb_folder =
        root.empty() ? std::nullopt : std::optional<std::filesystem::path>(root);
    const auto aliases = load_law_alias_table(kb_folder);
    const std::string label = !source ? std::string() : source->is_local() ? "本机法条库" : "NAS 法条库";
    // One handle serves all rows of the call.
    local_kb::KbHandle handle(kb_folder);

    std::vector<KbLawLookupRow> rows;
    rows.reserve(citations.size());
    for (const auto& citation : citations) {
        const std::string article_key = citation.article_number + citation.article_suffix;
        Unsettled unsettled;
        unsettled.names.push_back(citation.law_name);
        // Tested before the source itself, because a service that fails midway leaves the source
        // open yet must not be asked again.
        if (standing) {
            unsettled.note = fmt::format("NAS 法条服务不可用，未核对：{}", *standing);
        } else if (!source) {
            unsettled.note = off ? "已选不用法条库" : "法条库未配置";
            unsettled.fallback_allowed = true;
        } else {
            auto found = law_source::find_law_article(*source, aliases, citation);
            if (!found && found.error().kind == LawDbError::Kind::Coded) {
                // The service failed: its message stands for this and every later citation.
                standing = found.error().message();
                unsettled.note = fmt::format("NAS 法条服务不可用，未核对：{}", *standing);
            } else if (!found) {
                // The log gets the failure class only, not the law name. The loop goes on asking
                // the source for later citations, unlike after a coded failure.
                base::append_diagnostic_log_line("[kb_curate] law_lookup_failed class=" +
                                                 lookup_failure_class(found.error()));
                unsettled.note = fmt::format("{}里这一条这次没取到，未核对", label);
            } else if (auto* hit = std::get_if<law_source::ArticleFound>(&*found)) {
                KbLawLookupRow row{citation, std::nullopt, label, std::nullopt, true, KbLawLookupLayer::LawSource};
                // The identity is replaced by the library's own name, number and date when the
                // answer includes the article; otherwise the citation stands as written.
                if (hit->view.article) {
                    const auto& a = *hit->view.article;
                    std::optional<std::string> date;
                    if (a.effective_date && !core::is_blank(*a.effective_date)) date = *a.effective_date;
                    row.identity = {a.law_name, a.article_number, a.article_suffix, date};
                }
                rows.push_back(std::move(row));
                continue;
            } else if (auto* choice = std::get_if<law_source::ArticleNeedsChoice>(&*found)) {
                // An unclear name ends the citation here. Neither the knowledge base nor the
                // fallback is asked, since they could answer for the wrong law.
                rows.push_back({citation,
                                fmt::format("法名待确认：{}", law_source::name_choice_sentence(choice->reason)),
                                std::nullopt, std::nullopt, false, std::nullopt});
                continue;
            } else if (auto* missing = std::get_if<law_source::ArticleLawNotInLibrary>(&*found)) {
                unsettled.note = label + "没有";
                add_name(unsettled.names, missing->suggestion);
                unsettled.fallback_allowed = true;
                // Compared through same_law_name, not as plain strings, so the law source's own
                // rule decides whether the two names mean one law.
                unsettled.name_differs = !law_source::same_law_name(missing->suggestion, missing->written);
            } else if (auto* absent = std::get_if<law_source::ArticleNotInLaw>(&*found)) {
                unsettled.note = label + "没有";
                add_name(unsettled.names, absent->name);
                unsettled.fallback_allowed = true;
                // The law is in the library under this name, but not the article:
                // whatever the legal-data service answers is checked against it.
                unsettled.name_differs = true;
            } else {
                unsettled.note = fmt::format("{}里这一条这次没取到，未核对", label);
                add_name(unsettled.names, std::get<law_source::ArticleNotFound>(*found).name);
                unsettled.name_differs = true;
            }
        }
        // A blank date does not count as pinned. A real date keeps the citation from the fallback
        // and sends it to the knowledge base.
        const bool pinned = citation.effective_date && !core::is_blank(*citation.effective_date);
        if (fallback && unsettled.fallback_allowed && !pinned) {
            // The ask holds a reference to the citation, valid here because the vector outlives
            // the call; a fallback that keeps the ask must copy it. The label is empty when no
            // source is open, hence the general name in its place.
            rows.push_back(fallback(KbLawFallbackAsk{citation, unsettled.note, unsettled.names.back(),
                                                     label.empty() ? std::string("法条库") : label,
                                                     unsettled.name_differs}));
            continue;
        }
        rows.push_back(kb_row(citation, unsettled, article_key, handle));
    }
    // Each branch of the loop ends in a row or a continue, so normal flow reaches this close after
    // the last citation.
    if (source) law_source::close_law_source(std::move(*source));
    return rows;
}

}  // namespace qm::legal_research
