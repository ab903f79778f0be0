/*
 * Resolves a written law name in stages, from the most certain evidence to the least: the
 * abbreviation table, the library's answer for the name, further spellings if that answer is
 * empty, an equal normal form, and last a comparison of variants. Queries use the name as written,
 * while comparisons use its normal form. The first stage that can decide returns, so the order of
 * the stages is part of the behaviour. A failed query ends the resolution with a fallback, and
 * other errors go back to the caller.
 */
#include "law/law_source/name_resolution.h"

#include "foundation/base/diagnostic_log.h"
#include "law/law_db/law_names.h"

namespace qm::law_source {
namespace {

constexpr std::size_t kMaxCandidates = 5;
// Written with half-width brackets because it is compared with normal forms.
constexpr std::string_view kTrialSuffix = "(试行)";

std::vector<LawNameCandidate> first_five(std::vector<LawNameCandidate> list) {
    if (list.size() > kMaxCandidates) list.resize(kMaxCandidates);
    return list;
}

// The same failure can arrive as its own kind or as a coded error, and both must lead to the
// fallback. Other errors, such as a timeout, are not matched here.
bool is_query_failed(const LawDbError& error) {
    return error.kind == LawDbError::Kind::QueryFailed ||
           (error.kind == LawDbError::Kind::Coded && error.code == "query_failed");
}

// The key must already be in normal form, since only the candidate side is normalized here. The
// first match in list order wins, whatever its status.
std::optional<LawNameCandidate> first_with_key(const std::vector<LawNameCandidate>& list, std::string_view key) {
    for (auto& candidate : list)
        if (normalize_law_name(candidate.law_name) == key) return candidate;
    return std::nullopt;
}

// What the resolution needs of one candidate query: the list, the end of
// the resolution on a query failure, or the error.
using Asked = std::expected<std::optional<std::vector<LawNameCandidate>>, LawDbError>;

}  // namespace

std::string_view name_choice_code(NameChoiceReason reason) {
    switch (reason) {
        case NameChoiceReason::multiple: return "multiple";
        case NameChoiceReason::ordinal_missing: return "ordinal_missing";
        case NameChoiceReason::not_current: return "not_current";
        case NameChoiceReason::year_or_doc_number: return "year_or_doc_number";
        case NameChoiceReason::trial_suffix: return "trial_suffix";
    }
    // Reached only for a value outside the enumeration, as the switch returns for each named
    // reason.
    return "multiple";
}

std::string_view name_choice_sentence(NameChoiceReason reason) {
    switch (reason) {
        case NameChoiceReason::multiple: return "库内对得上的不止一部，未自动取条；请按候选里的全称再取。";
        case NameChoiceReason::ordinal_missing:
            return "写法不带序号，库内同名文件带序号，未自动取条；请写明是（一）还是（二）等再取。";
        case NameChoiceReason::not_current:
            return "库内对得上的那一部不是现行，未自动换名取条；确要看请按候选里的全称再取。";
        case NameChoiceReason::year_or_doc_number:
            return "写法带年份或文号，库内法名不带这些记号、无法核对，未自动取条；请确认版本后按候选里的全称再取（按日期取版本用 "
                   "as_of_date）。";
        case NameChoiceReason::trial_suffix:
            return "库内同名文件带「（试行）」，写法不带，未自动取条；请确认后按候选里的全称再取。";
    }
    return {};
}

core::Json candidate_json(const LawNameCandidate& c) {
    auto opt = [](const auto& v) { return v ? core::Json(*v) : core::Json(); };
    core::Json out = core::Json::object();
    out["law_name"] = c.law_name;
    out["law_type"] = opt(c.law_type);
    out["effective_date"] = opt(c.effective_date);
    out["status"] = c.status;
    out["status_label"] = c.status_label;
    return out;
}

// Callers must check two levels before using the list: the outer error, then whether the optional
// holds a value. An empty list is a real answer meaning no match, while an empty optional means
// the query failed.
Asked law_name_candidates_or_fallback(law_db::LawReaderSource& source, std::string_view name) {
    auto list = source.law_name_candidates(name);
    if (list) return std::optional(std::move(*list));
    if (is_query_failed(list.error())) {
        base::append_diagnostic_log_line("[law-name] candidates query failed; falling back to library matching");
        return std::optional<std::vector<LawNameCandidate>>();
    }
    return std::unexpected(list.error());
}

std::expected<LawNameResolution, LawDbError> resolve_law_name(law_db::LawReaderSource& source,
                                                              const LawAliasTable& table, std::string_view written) {
    // The name without its outer marks goes into queries and results; the key serves comparisons
    // and table lookups.
    const std::string name = strip_book_title_marks(written);
    const std::string key = normalize_law_name(name);
    // A blank name ends before the first query, so the library is not asked for an empty string.
    if (key.empty()) return NameNotInLibrary{name, name, {}};
    const LawNameResolution fallback = NameLibraryFallback{name};

    // A known abbreviation ends here, whatever the library says.
    if (auto full = lookup_law_alias(table, key)) {
        auto asked = law_name_candidates_or_fallback(source, *full);
        if (!asked) return std::unexpected(asked.error());
        // This tests whether the query was answered, not whether the list has entries.
        if (!*asked) return fallback;
        auto found = first_with_key(**asked, normalize_law_name(*full));
        // The suggestion is the full name from the table, which tells the user more than the
        // abbreviation did.
        if (!found) return NameNotInLibrary{name, *full, {}};
        // If the short and full names share a normal form, no name was exchanged, so the answer is
        // exact and the status is not examined.
        if (key == normalize_law_name(*full)) return NameExact{found->law_name};
        // An abbreviation must not silently lead to a law that is out of force, so the user has to
        // confirm it by its full name.
        if (found->status != "effective") return NameNeedsChoice{name, {*found}, NameChoiceReason::not_current};
        return NameResolved{found->law_name, name};
    }

    auto asked = law_name_candidates_or_fallback(source, name);
    if (!asked) return std::unexpected(asked.error());
    if (!*asked) return fallback;
    auto candidates = std::move(**asked);
    if (candidates.empty()) {
        // Further spellings are tried only after the written name found nothing, and their answers
        // are pooled. One failed query gives up the whole pool rather than deciding on part of it.
        for (auto& variant : law_name_query_variants(name)) {
            auto more = law_name_candidates_or_fallback(source, variant);
            if (!more) return std::unexpected(more.error());
            if (!*more) return fallback;
            for (auto& c : **more) {
                bool seen = false;
                // Two spellings can return the same law, and counting it twice would turn a single
                // match into a choice. Comparing law_name keeps the entry that came first.
                for (auto& have : candidates) seen = seen || have.law_name == c.law_name;
                if (!seen) candidates.push_back(std::move(c));
            }
        }
    }

    // Comes before the year check so that a library name which itself contains a year can still
    // match. The status is not examined, so a superseded law asked for by its own name is exact.
    if (auto exact = first_with_key(candidates, key)) return NameExact{exact->law_name};

    if (law_name_has_issuance_marker(name)) {
        const std::string base = law_base_title(name);
        const std::string base_key = normalize_law_name(base);
        // If nothing is left after cutting, or the cut changed nothing, there is no new name to
        // ask for.
        if (base_key.empty() || base_key == key) return NameNotInLibrary{name, name, first_five(candidates)};
        // The abbreviation may carry the year: 丙解释2020年 is cut to 丙解释, which the table knows. If
        // the library lacks that full name, the search goes on with the base title.
        if (auto full = lookup_law_alias(table, base_key)) {
            auto by_full = law_name_candidates_or_fallback(source, *full);
            if (!by_full) return std::unexpected(by_full.error());
            if (!*by_full) return fallback;
            if (auto found = first_with_key(**by_full, normalize_law_name(*full)))
                return NameNeedsChoice{name, {*found}, NameChoiceReason::year_or_doc_number};
        }
        auto by_base = law_name_candidates_or_fallback(source, base);
        if (!by_base) return std::unexpected(by_base.error());
        if (!*by_base) return fallback;
        std::vector<LawNameCandidate> kept;
        for (auto& c : **by_base) {
            auto c_key = normalize_law_name(c.law_name);
            if (c_key == base_key || law_name_variant_match(base_key, c_key) != NameVariantMatch::unrelated)
                kept.push_back(c);
        }
        // Even a single match stays a choice, because its name cannot confirm the year or number
        // the user wrote.
        if (!kept.empty()) return NameNeedsChoice{name, first_five(std::move(kept)), NameChoiceReason::year_or_doc_number};
        return NameNotInLibrary{name, name, first_five(candidates)};
    }

    std::vector<LawNameCandidate> equivalent, decorated, unrelated;
    for (auto& c : candidates) {
        switch (law_name_variant_match(key, normalize_law_name(c.law_name))) {
            case NameVariantMatch::equivalent: equivalent.push_back(c); break;
            case NameVariantMatch::decorated: decorated.push_back(c); break;
            case NameVariantMatch::unrelated: unrelated.push_back(c); break;
        }
    }
    // The one case that exchanges the name unasked: a single equivalent and no decorated rival.
    // With 甲解释 and 甲解释（一） both present, the user must choose.
    if (equivalent.size() == 1 && decorated.empty()) {
        auto& only = equivalent.front();
        if (only.status != "effective") return NameNeedsChoice{name, {only}, NameChoiceReason::not_current};
        return NameResolved{only.law_name, name};
    }
    if (equivalent.empty() && decorated.empty()) {
        std::string suggestion = name;
        // The built-in abbreviations supply only a suggestion here, as 行政诉讼法 for 行诉法. An expansion
        // with the same normal form is ignored, since it would suggest what was already written.
        if (auto expanded = law_db::expand_law_name_abbreviation(name)) {
            auto text = strip_book_title_marks(*expanded);
            if (normalize_law_name(text) != key) suggestion = text;
        }
        return NameNotInLibrary{name, suggestion, first_five(std::move(unrelated))};
    }
    NameChoiceReason reason = NameChoiceReason::multiple;
    if (equivalent.empty()) {
        reason = NameChoiceReason::ordinal_missing;
        auto own = trailing_law_ordinal(key);
        for (auto& d : decorated) {
            auto d_key = normalize_law_name(d.law_name);
            auto ordinal = trailing_law_ordinal(d_key);
            // The trial suffix is the reason only when the ordinals agree: 某某办法 against 某某办法（试行）
            // has none on either side. With 某解释（一）（试行） the ordinal is missing too, so that
            // candidate leaves the reason at ordinal_missing.
            if (d_key.ends_with(kTrialSuffix) && ordinal.ok == own.ok && (!own.ok || ordinal.value == own.value))
                reason = NameChoiceReason::trial_suffix;
        }
    }
    // Equivalent names go first, so the cut to five drops decorated ones before them.
    auto choice = std::move(equivalent);
    for (auto& d : decorated) choice.push_back(std::move(d));
    return NameNeedsChoice{name, first_five(std::move(choice)), reason};
}

}  // namespace qm::law_source
