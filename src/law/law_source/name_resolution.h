// Turning a law name as written into the official name of exactly one law
// of the library, or the reason it cannot be: several fit, the one that
// fits is not in force, an ordinal or （试行） is missing, a year or document
// number cannot be checked, or no such law. It never guesses.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/core/json.h"
#include "law/law_db/reader.h"
#include "law/law_source/name_forms.h"

namespace qm::law_source {

using law_db::LawDbError;
using law_db::LawNameCandidate;

enum class NameChoiceReason { multiple, ordinal_missing, not_current, year_or_doc_number, trial_suffix };
std::string_view name_choice_code(NameChoiceReason reason);
// The sentence shown with the reason.
std::string_view name_choice_sentence(NameChoiceReason reason);

struct NameExact {
    std::string official;
};
struct NameResolved {
    std::string official;
    std::string written;
};
struct NameNeedsChoice {
    std::string written;
    std::vector<LawNameCandidate> candidates;  // at most 5
    NameChoiceReason reason = NameChoiceReason::multiple;
};
struct NameNotInLibrary {
    std::string written;
    std::string suggestion;
    std::vector<LawNameCandidate> similar;  // at most 5
};
struct NameLibraryFallback {
    std::string written;
};
using LawNameResolution = std::variant<NameExact, NameResolved, NameNeedsChoice, NameNotInLibrary, NameLibraryFallback>;

// law_name, law_type, effective_date, status, status_label; absent ones null.
core::Json candidate_json(const LawNameCandidate& candidate);

// The candidates, no answer when the query failed (one log line), or any
// other failure.
std::expected<std::optional<std::vector<LawNameCandidate>>, LawDbError> law_name_candidates_or_fallback(
    law_db::LawReaderSource& source, std::string_view name);

std::expected<LawNameResolution, LawDbError> resolve_law_name(law_db::LawReaderSource& source,
                                                              const LawAliasTable& table, std::string_view written);

}  // namespace qm::law_source
