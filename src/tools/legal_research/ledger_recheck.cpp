/*
 * Looks up cited law articles again in the configured law library and reports whether their text
 * still hashes to what the receipt recorded. Each citation passes cheap checks first (id prefix,
 * recorded library kind, law name and article number), and the library is opened when the first
 * one survives them. The versions returned for an article are matched by rebuilding the target id,
 * then compared by content hash. The merge step afterwards folds the per-citation statuses into
 * one state per target id, relying on both lists having the same order.
 */
#include "tools/legal_research/ledger_recheck.h"

#include "foundation/base/diagnostic_log.h"
#include "law/citation_law_identity/law_identity.h"
#include "law/citation_receipts/citation_receipts.h"
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "law/law_source/operations.h"
#include "tools/legal_research/ledger_scope.h"

namespace qm::legal_research {

namespace {

CitationRecheckStatus not_checkable(std::string why) {
    return {CitationRecheckKind::NotCheckable, false, std::move(why)};
}

}  // namespace

std::vector<CitationRecheckStatus> recheck_law_db_detail_citations(
    const law_source::LawSourceChoice& choice, const std::vector<LedgerReceipt>& citations,
    const std::function<law_source::LawSourceOpen()>& open) {
    // Sized up front so that out[i] belongs to citations[i] whichever branch below fills it.
    std::vector<CitationRecheckStatus> out(citations.size(), not_checkable(""));
    if (citations.empty()) return out;
    // Stays empty when the choice is neither local nor NAS; each law-database citation with a
    // readable kind is then reported as not checkable.
    std::optional<LawSourceKind> configured;
    if (std::holds_alternative<law_source::LocalChoice>(choice)) configured = LawSourceKind::Local;
    else if (std::holds_alternative<law_source::NasChoice>(choice)) configured = LawSourceKind::Nas;
    const auto library = [](LawSourceKind k) { return std::string(law_library_name(k == LawSourceKind::Nas)); };

    std::optional<law_source::LawSource> source;
    std::string unavailable;
    // Kept apart from `source` so that a failed opening is remembered too: with five citations and
    // an unreachable library there is one attempt and one log line, not five.
    bool tried = false;
    const auto ensure = [&]() -> bool {
        if (tried) return source.has_value();
        tried = true;
        auto opened = open ? open() : law_source::open_law_source(choice);
        if (auto* ready = std::get_if<law_source::SourceReady>(&opened)) {
            source.emplace(std::move(ready->source));
            return true;
        }
        if (auto* f = std::get_if<law_source::SourceLocalFailure>(&opened)) unavailable = f->message;
        else if (auto* n = std::get_if<law_source::SourceNasUnavailable>(&opened)) unavailable = n->message;
        else unavailable = "法条库没有配置或已关闭";
        base::append_diagnostic_log_line("[citation-preview] law_db unavailable: " + unavailable);
        return false;
    };

    for (std::size_t i = 0; i < citations.size(); ++i) {
        const LedgerReceipt& c = citations[i];
        if (!c.target_id.starts_with("lawdb:")) {
            out[i] = not_checkable("这条引用不是法条库签发的，不能回查");
            continue;
        }
        // A missing or blank tag reads as Local, so an empty result means a tag that was present
        // but not recognised.
        const auto kind = read_law_source_kind(c.law_source);
        if (!kind) {
            out[i] = not_checkable("引用记下的法条库类型认不出，没能回查库里现在的原文");
            continue;
        }
        if (!configured) {
            out[i] = not_checkable("现在没有配置法条库，没能回查库里现在的原文");
            continue;
        }
        // The same article in the other library would not show whether the text that was read has
        // changed, so the kinds must agree before any lookup.
        if (*kind != *configured) {
            out[i] = {CitationRecheckKind::OtherSource, false,
                      "当时取自" + library(*kind) + "，现在配置的是" + library(*configured) + "，没有回查"};
            continue;
        }
        // Zero stands for a missing or unparsable article number and is turned away below.
        uint32_t article = 0;
        if (c.article)
            if (auto n = citation_law_identity::parse_article_number_value(*c.article)) article = *n;
        if (!c.law_name || core::is_blank(*c.law_name) || article == 0) {
            out[i] = not_checkable("引用缺少法规名称或条号，没能回查库里现在的原文");
            continue;
        }
        // Placed after the checks that need no library, so a list with nothing to look up never
        // opens one.
        if (!ensure()) {
            out[i] = not_checkable(library(*configured) + "暂时打不开，没能回查库里现在的原文");
            continue;
        }
        const std::string law(core::trim_unicode_whitespace(*c.law_name));
        law_db::LawArticleIdentityInput asked{law, std::to_string(article), "", std::nullopt};
        auto view = law_source::get_article_view(*source, asked);
        if (!view) {
            base::append_diagnostic_log_line("[citation-preview] law_db lookup failed: " + view.error().message());
            out[i] = not_checkable(library(*configured) + "回查失败，没能确认库里现在的原文");
            continue;
        }
        // These pointers reach into `view`, so they are valid for this pass of the loop only; the
        // matched text is copied into the status before it ends.
        std::vector<const law_db::ArticleRecord*> versions;
        if (view->article) versions.push_back(&*view->article);
        for (const auto& v : view->other_versions) versions.push_back(&v);
        const law_db::ArticleRecord* match = nullptr;
        for (const auto* v : versions) {
            // The id below is rebuilt with an empty suffix, so a suffixed article must not be
            // taken for the plain one.
            if (!v->article_suffix.empty()) continue;
            const std::string effective(v->effective_date ? core::trim_unicode_whitespace(*v->effective_date) : "");
            // The id is built from law name, article number and effective date, not from the text.
            // An article reworded under the same date is therefore still found, and the hash then
            // reports the change.
            if (citation_receipts::law_db_target_id(core::trim_unicode_whitespace(v->law_name), article, "", effective) ==
                c.target_id) {
                match = v;
                break;
            }
        }
        if (!view->found || !match) {
            out[i] = {CitationRecheckKind::NotFound, false, ""};
            continue;
        }
        // Trimming applies to the hash alone; the returned text keeps the library's own
        // whitespace.
        const bool same = core::sha256_hex(core::trim_unicode_whitespace(match->content)) == c.content_hash;
        out[i] = {CitationRecheckKind::Found, same, match->content};
    }
    if (source) law_source::close_law_source(std::move(*source));
    return out;
}

LibraryRecheck merge_library_recheck(const std::vector<LedgerReceipt>& citations,
                                     const std::vector<CitationRecheckStatus>& statuses) {
    LibraryRecheck r;
    for (std::size_t i = 0; i < citations.size() && i < statuses.size(); ++i) {
        const auto& s = statuses[i];
        // 0 is unchanged, 1 is missing or changed, 2 is not confirmed, which also covers a
        // citation from the other library.
        int state = 2;
        if (s.kind == CitationRecheckKind::Found) state = s.same_text ? 0 : 1;
        else if (s.kind == CitationRecheckKind::NotFound) state = 1;
        const std::string& key = citations[i].target_id;
        auto [it, fresh] = r.states.emplace(key, state);
        // The numbers are not a ranking: 1 beats 2, and 2 beats 0. Statuses 0, 2, 1, 0 for one
        // target move its state through 0, 2, 1 and leave it at 1.
        if (!fresh) {
            if (it->second == 1 || state == 1) it->second = 1;
            else if (it->second == 2 || state == 2) it->second = 2;
            else it->second = 0;
        }
        // For state 2 the text is a reason. For a found article it is the law text itself, which
        // must not end up among the notes.
        if (state == 2 && !s.text.empty()) r.notes.emplace(key, s.text);
    }
    return r;
}

}  // namespace qm::legal_research
