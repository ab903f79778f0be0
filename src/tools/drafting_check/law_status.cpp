// The status of each cited article: the law source's answer, the
// knowledge base for the ones it could not confirm, and the report's
// final law-source note.
#include <set>

#include "foundation/base/diagnostic_log.h"
#include "tools/drafting_check/drafting_check_internal.h"

namespace qm::drafting_check {

namespace {

using LKind = LawLookupOutcome::Kind;
using KKind = KnowledgeCheckOutcome::Kind;

// Settles one status and an optional note for each citation from two sources.
// check_citations_in_knowledge_base takes the finished law-source result and asks, in one call,
// only about entries that result left open; decide_law_citation_status then merges both outcomes
// for one entry, and finish_law_source_note sums up how the law source did as a whole. Entries,
// law-source outcomes and knowledge outcomes are matched by index, so none of them may be
// reordered or filtered between the steps. An entry that already carries a note skips both sources
// and ends as unverified.
constexpr std::string_view kKbNonCurrent = "知识库与元典缓存这一条标为非现行 / 已失效";
constexpr std::string_view kKbNoVersion = "知识库与元典缓存无法确认版本";
constexpr std::string_view kNoSource = "未配置法条来源，未核对";

bool kb_non_current(const KnowledgeCheckOutcome& k) { return k.kind == KKind::Found && k.answer.non_current; }
// An answer that is neither confirming, non-current nor absent falls through to the note that the
// version cannot be confirmed.
bool kb_confirms(const KnowledgeCheckOutcome& k) {
    return k.kind == KKind::Found && !k.answer.non_current && k.answer.status == "applicable";
}
// Found means the knowledge base replied, not that it holds the article; the reply itself can be
// not_found.
bool kb_absent(const KnowledgeCheckOutcome& k) { return k.kind == KKind::Found && k.answer.status == "not_found"; }

// With the source opened, Found and AmbiguousLaw are final: decide_law_citation_status does not
// read the knowledge outcome for them, so asking would be wasted.
bool needs_knowledge_check(const LawCitationEntry& entry, SourceState state, const LawLookupOutcome& outcome) {
    if (entry.note) return false;
    if (state != SourceState::opened) return true;
    return outcome.kind != LKind::Found && outcome.kind != LKind::AmbiguousLaw;
}

// The shape is checked first so that std::stoi sees digits only; the calendar check then rejects
// dates such as 2026-02-30.
bool is_calendar_date(const std::string& d) {
    if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (d[i] < '0' || d[i] > '9') return false;
    const int y = std::stoi(d.substr(0, 4)), m = std::stoi(d.substr(5, 2)), day = std::stoi(d.substr(8, 2));
    return std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                       std::chrono::day{static_cast<unsigned>(day)}}
        .ok();
}

std::string date_note(const LawLookupOutcome& o, std::string_view today) {
    // One missing or malformed date ends the method here, which makes the dereference and the text
    // comparison below valid.
    for (const auto& d : o.version_dates)
        if (!d || !is_calendar_date(*d)) return "法条库缺这一条的施行日期，未核对";
    // Dates in YYYY-MM-DD form sort as text. With today 2026-06-01, a lone 2026-07-01 counts as
    // not yet in force, but adding 2025-01-01 leads to the general note, as does an empty list.
    bool all_later = !o.version_dates.empty();
    for (const auto& d : o.version_dates)
        if (!(*d > today)) all_later = false;
    if (all_later) return "这一条尚未施行，未核对";
    return "按今天取不到这一条的现行版本，未核对";
}

using Decision = std::pair<CitationStatus, std::optional<std::string>>;
Decision st(CitationStatus s, std::optional<std::string_view> note = std::nullopt) {
    return {s, note ? std::optional<std::string>(std::string(*note)) : std::nullopt};
}

}  // namespace

std::string_view citation_status_name(CitationStatus status) {
    switch (status) {
        case CitationStatus::present: return "present";
        case CitationStatus::non_current: return "non_current";
        case CitationStatus::not_found: return "not_found";
        case CitationStatus::unverified: return "unverified";
    }
    // Reached only for a value outside the cases above, which is then reported as unverified.
    return "unverified";
}

// Returns one outcome per entry. The lookup must also hold one outcome per entry, even when no
// source was opened, because it is indexed before the state is tested.
std::vector<KnowledgeCheckOutcome> check_citations_in_knowledge_base(const std::vector<LawCitationEntry>& entries,
                                                                     const LawLookupResult& lookup,
                                                                     const DraftingCheckInputs& inputs) {
    std::vector<KnowledgeCheckOutcome> out(entries.size());
    // Maps positions in the request back to entries: if entries 0 and 2 are asked, the second
    // answer belongs to entry 2.
    std::vector<std::size_t> asking;
    std::vector<citation_law_identity::LawArticleIdentity> pairs;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!needs_knowledge_check(entries[i], lookup.state, lookup.outcomes[i])) continue;
        // Set before it is known whether the base can be asked, so it remains when no root is
        // configured. The not_found wording later depends on telling this apart from Error.
        out[i].kind = KKind::Unavailable;
        if (!entries[i].title) continue;  // an entry without a note always has an identity
        asking.push_back(i);
        pairs.push_back({*entries[i].title, std::nullopt, entries[i].article});
    }
    if (!inputs.kb_root || asking.empty()) return out;
    std::expected<std::vector<KnowledgeArticleAnswer>, std::string> answer = std::unexpected(std::string());
    // A configured root without a usable check counts as an error, not as unavailable.
    if (!inputs.knowledge) {
        base::append_diagnostic_log_line("[drafting-check] 批量核验失败（不含正文）：知识库核验没有就绪");
        for (auto i : asking) out[i].kind = KKind::Error;
        return out;
    }
    // An exception from the check becomes an Error outcome for the asked entries, so the remaining
    // report can still be built.
    try {
        answer = inputs.knowledge(*inputs.kb_root, pairs, inputs.today);
    } catch (const std::exception& e) {
        base::append_diagnostic_log_line(std::string("[drafting-check] 批量核验失败（不含正文）：") + e.what());
        for (auto i : asking) out[i].kind = KKind::Error;
        return out;
    }
    if (!answer) {
        base::append_diagnostic_log_line("[drafting-check] 批量核验法条失败（不含正文）：" + answer.error());
        for (auto i : asking) out[i].kind = KKind::Error;
        return out;
    }
    for (std::size_t k = 0; k < asking.size(); ++k) {
        // A reply shorter than the request leaves the unanswered entries as Error; surplus answers
        // are ignored.
        if (k < answer->size()) out[asking[k]] = {KKind::Found, (*answer)[k]};
        else out[asking[k]].kind = KKind::Error;
    }
    return out;
}

// The entry's own note wins, then the source state, then the lookup kind. The knowledge outcome
// can replace a weak law-source result but not a Found or AmbiguousLaw one.
Decision decide_law_citation_status(const LawCitationEntry& entry, SourceState state,
                                    const std::optional<std::string>& law_source_note, const LawLookupOutcome& lookup,
                                    const KnowledgeCheckOutcome& kb, std::string_view today) {
    using S = CitationStatus;
    if (entry.note) return {S::unverified, entry.note};
    const std::string source_note = law_source_note.value_or(std::string(kNoSource));
    if (state == SourceState::off) {
        if (kb.kind == KKind::Found) {
            if (kb_non_current(kb)) return st(S::non_current, kKbNonCurrent);
            if (kb_absent(kb))
                return st(S::unverified, law_source_note == "已选不用法条库，只查知识库与元典缓存"
                                             ? "已选不用法条库，知识库与元典缓存没有这一条，未核对"
                                             : "未配置法条来源，知识库与元典缓存没有这一条，未核对");
            if (kb_confirms(kb)) return st(S::present);
            return st(S::unverified, kKbNoVersion);
        }
        if (kb.kind == KKind::Error) return st(S::unverified, "未核验（法条核验出错）");
        return {S::unverified, source_note};
    }
    // Only a confirming knowledge answer counts here; any other leaves the entry unverified with
    // the source's own note.
    if (state == SourceState::open_failed) {
        if (kb_confirms(kb)) return st(S::present);
        return {S::unverified, source_note};
    }
    // For kinds where the source gave no verdict on the article: the knowledge base decides if it
    // clearly confirms or rejects, otherwise the given result stands.
    auto kb_or = [&](Decision otherwise) -> Decision {
        if (kb_confirms(kb)) return st(S::present);
        if (kb_non_current(kb)) return st(S::non_current, kKbNonCurrent);
        return otherwise;
    };
    switch (lookup.kind) {
        case LKind::Found:
            if (lookup.in_force) return st(S::present);
            // Tested before the non-current result, so an article that is still pending is not
            // reported as expired.
            if (lookup.validity_status == "pending") return st(S::unverified, "这一条尚未施行，未核对");
            return st(S::non_current, "这一条标为非现行 / 已失效");
        case LKind::AmbiguousLaw: return st(S::unverified, "法名对应多部法规，未核验");
        case LKind::NameUnconfirmed:
            if (kb_confirms(kb)) return st(S::present);
            return st(S::unverified, "法名未能核对");
        case LKind::OtherLawReturned: return kb_or(st(S::unverified, "法条库没取到这一条，未核对"));
        case LKind::NotInForceToday: return kb_or({S::unverified, date_note(lookup, today)});
        case LKind::NotLookedUp: return kb_or(st(S::unverified, "法条来源暂不可用，未核对"));
        case LKind::Failed: return kb_or({S::unverified, lookup.note});
        case LKind::ArticleMissing:
        case LKind::LawNotInLibrary: {
            // Both kinds share the branches below; the prefix tells a missing law from a missing
            // article. Only here can not_found result, and a knowledge error gives unverified
            // instead, since absence was not established.
            const bool law_missing = lookup.kind == LKind::LawNotInLibrary;
            const std::string p = law_missing ? "法条库未收录这部法规，" : "";
            switch (kb.kind) {
                case KKind::Unavailable:
                case KKind::NotConsulted: return {S::not_found, p + "本机知识库未查，元典未查"};
                case KKind::Found:
                    if (kb_non_current(kb)) return st(S::non_current, kKbNonCurrent);
                    if (kb_confirms(kb)) return st(S::present);
                    if (kb_absent(kb)) return {S::not_found, p + "本机知识库也没有，元典未查"};
                    return st(S::unverified, kKbNoVersion);
                case KKind::Error:
                    return st(S::unverified, law_missing ? "法条库未收录这部法规，本机知识库没查成，元典未查"
                                                         : "法条库里没有这一条，本机知识库没查成，元典未查");
            }
        }
    }
    return {S::unverified, source_note};
}

// The flag in the result says whether the law-source check was incomplete. A source that is off
// does not count as incomplete, and one that failed to open does only if some entry needed it.
std::pair<std::optional<std::string>, bool> finish_law_source_note(const std::vector<LawCitationEntry>& entries,
                                                                   const LawLookupResult& lookup) {
    if (lookup.state == SourceState::off) return {lookup.note, false};
    if (lookup.state == SourceState::open_failed) {
        bool needed = false;
        for (const auto& e : entries)
            if (!e.note) needed = true;
        return {lookup.note, needed};
    }
    // Holds distinct messages: if 60 entries fail with the same note, that note is returned as it
    // is. One answered entry or a second message switches to the general partial note.
    std::set<std::string> failure_notes;
    std::size_t failed = 0, answered = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].note) continue;
        const auto& o = lookup.outcomes[i];
        if (o.kind == LKind::Failed) {
            ++failed;
            failure_notes.insert(o.note);
        } else if (o.kind != LKind::NotLookedUp) {
            ++answered;
        }
    }
    if (failed == 0) return {std::nullopt, false};
    if (answered > 0 || failure_notes.size() > 1) return {std::string("部分条文法条来源没答上"), true};
    return {*failure_notes.begin(), true};
}

}  // namespace qm::drafting_check
