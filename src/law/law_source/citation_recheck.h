// The re-check of the articles a contract review cites: the chosen law
// source opened once, each distinct citation asked of the article finder,
// every answer turned into what the review shows beside a basis (in force,
// not yet in force, no longer in force, missing, name to confirm, not
// looked up), and the short excerpt shown with it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "law/law_source/config.h"
#include "law/law_source/name_forms.h"
#include "law/law_source/source.h"

namespace qm::law_source {

struct CheckCurrent {
    std::string law_name, excerpt, data_cutoff;
    std::optional<std::string> cited_name;
};
struct CheckNotYetInForce {
    std::string law_name, excerpt;
    std::optional<std::string> cited_name;
};
struct CheckNotCurrent {
    std::string law_name, excerpt;
    std::optional<std::string> cited_name;
};
struct CheckArticleMissing {};
struct CheckLawMissing {};
struct CheckNameToConfirm {
    std::vector<std::string> candidates;
    std::uint8_t reason = 0;  // multiple, ordinal_missing, not_current, year_or_doc_number, trial_suffix
};
struct CheckNotRetrieved {};
struct CheckSourceUnavailable {};
using CitedArticleCheck = std::variant<CheckCurrent, CheckNotYetInForce, CheckNotCurrent, CheckArticleMissing,
                                       CheckLawMissing, CheckNameToConfirm, CheckNotRetrieved, CheckSourceUnavailable>;

using CitedArticleKey = std::pair<std::string, std::uint32_t>;  // law name as cited, article number
struct RecheckLookedUp {
    std::map<CitedArticleKey, CitedArticleCheck> checks;
};
struct RecheckNotLookedUp {
    std::string label;  // "未回查：…"
};
using CitedArticleRecheck = std::variant<RecheckLookedUp, RecheckNotLookedUp>;

// Opens `choice` once; an article number 0 is skipped. Never fails.
CitedArticleRecheck recheck_cited_articles(std::vector<CitedArticleKey> citations, const LawSourceChoice& choice,
                                           const LawAliasTable& aliases);
// "节选：" and the text with its white space collapsed, cut at 60 characters with "……".
std::string basis_excerpt(std::string_view text);
// "第八十二条".
std::string article_label(std::uint32_t number);

}  // namespace qm::law_source
