// The opposing-side parties of a case that the lawyer may have looked up:
// read from the case's trusted overview projection, our own side and
// non-parties left out, the lawyer's identity decisions applied, and the
// JSON answer of `list_candidates` with the rules the agent must keep.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/db/database.h"
#include "enforcement/enforcement_lookup/subjects.h"

namespace qm::enforcement_lookup {

struct LookupCandidateList {
    std::vector<LookupCandidate> candidates;
    std::vector<std::string> unknown_identity_names;  // at most 5, distinct
    std::uint64_t unknown_identity_count = 0;
    std::uint64_t withheld_count = 0;
    std::optional<std::string> note;
    // No trusted overview yet, or one being rebuilt: the note says so and
    // stands alone.
    bool overview_unavailable = false;
};

// Identity decisions keyed by `case_party_name_key` of the trimmed name:
// "natural_person", "enterprise" or "skip".
using IdentityDecisions = std::map<std::string, std::string>;

// Payloads of the "party_contacts" rows, in row order.
LookupCandidateList classify_party_contacts(const std::vector<Json>& payloads, const IdentityDecisions& decisions,
                                            bool side_is_debtor);

// The note when rows were withheld for the representation side.
std::string withheld_for_side_note(std::uint64_t withheld);

// The `list_candidates` answer object.
Json lookup_candidate_list_json(const LookupCandidateList& list, const std::optional<std::string>& note);

// The due-diligence addition to the note; a note of a missing or updating
// overview is kept as it is.
std::string append_diligence_lookup_note(const std::optional<std::string>& note, bool overview_unavailable = false);

// Whose side the lawyer represents in the enforcement; read by the caller's
// composition (the representation reader sits above this module).
enum class LookupRepresentationSide { applicant, debtor, unconfirmed };
struct CandidateSources {
    // Fails with a text; absent → every case counts as unconfirmed.
    std::function<std::expected<LookupRepresentationSide, std::string>(std::string_view data_space_id,
                                                                       std::string_view case_file_id)>
        representation_side;
};

// The case's candidate list; never fails (read failures become notes).
LookupCandidateList list_lookup_candidates(const db::V5Database& database, std::string_view data_space_id,
                                           std::string_view case_file_id, const CandidateSources& sources);

}  // namespace qm::enforcement_lookup
