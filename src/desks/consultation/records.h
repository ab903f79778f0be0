// Client consultation (接谈): the records, views and errors of a
// consultation, the text rules its commands share, and the reading of one
// consultation with its profile, state, rounds and turns.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/db/connection.h"
#include "foundation/db/database.h"

namespace qm::consultation {

using Json = nlohmann::ordered_json;

// The one failure type of the consultation commands. `code()` is the stable
// snake_case code; `message()` the Chinese text (with its detail, for the
// three kinds that carry one).
struct ConsultationError {
    enum class Kind {
        InvalidInput,
        NotFound,
        StaleRevision,
        FastLineUnavailable,
        FastLineProtocolFailed,
        GuidanceInvalid,
        PersistenceFailed,
        EngagementNotConfirmed,
        InvalidTargetRoot,
        InvalidClassification,
        MaterialCopyFailed,
        TargetNotEmpty,
    };
    Kind kind = Kind::PersistenceFailed;
    std::string detail;
    std::string_view code() const;
    std::string message() const;
    // "consultation_" + code: what most commands answer.
    std::string code_text() const { return "consultation_" + std::string(code()); }
};
template <class T>
using ConsultationResult = std::expected<T, ConsultationError>;
std::unexpected<ConsultationError> consultation_failure(ConsultationError::Kind kind, std::string detail = {});

// Trimmed (Unicode white space, U+3000 included); refused when empty or
// holding a character below U+0020 or in U+007F..U+009F.
ConsultationResult<std::string> clean_consultation_text(std::string_view text);
// Absent stays absent; a present text follows the rule above.
ConsultationResult<std::optional<std::string>> clean_optional_consultation_text(const std::optional<std::string>& text);
// Non-blank after trimming and free of NUL; given back unchanged.
ConsultationResult<std::string> validate_turn_text(std::string_view text);
// Compact, with the members of every object in ascending key order.
std::string stored_json_text(const Json& value);

// Which state fields the lawyer set by hand, so that automatic writers
// leave them alone.
struct ConsultationManualEditFlags {
    bool clarified_facts = false, checklist_state = false, provisional_legal_relationship = false,
         verified_cause_of_action = false, statutes = false, client_name = false, opposing_party = false,
         cause_of_action = false, legal_relationship = false, claim_amount = false, background = false;
};
Json manual_edit_flags_value(const ConsultationManualEditFlags& flags);
std::string manual_edit_flags_json(const ConsultationManualEditFlags& flags);
std::optional<ConsultationManualEditFlags> parse_manual_edit_flags(std::string_view text);

enum class ConsultationSpeaker { client, lawyer, opposing, judge, clerk, witness, other };
std::string_view speaker_text(ConsultationSpeaker s);
std::optional<ConsultationSpeaker> parse_speaker(std::string_view text);

struct ConsultationSummary {
    std::string consultation_id, title, workspace_id;
    std::int64_t revision = 0, workspace_revision = 0;
    std::optional<std::string> archived_at;
    std::string created_at, updated_at;
};
struct ConsultationProfile {
    std::string client_name;
    std::optional<std::string> opposing_party, cause_of_action, legal_relationship, claim_amount, background,
        engagement_confirmed_at;
    std::string session_kind;
    std::optional<std::string> converted_case_id, converted_at;
    std::int64_t revision = 0;
    std::string created_at, updated_at;
};
struct ConsultationState {
    std::vector<std::string> clarified_facts;
    Json checklist_state;
    std::optional<std::string> provisional_legal_relationship, verified_cause_of_action;
    Json statutes;
    std::string client_name;
    std::optional<std::string> opposing_party, cause_of_action, legal_relationship, claim_amount, background;
    ConsultationManualEditFlags manual_edit_flags;
    std::int64_t revision = 0;
    std::string created_at, updated_at;
};
struct ConsultationSession {
    std::string session_id, session_kind;
    std::int64_t round_seq = 0;
    std::string title, started_at;
    std::optional<std::string> ended_at, summary_artifact_id;
};
struct ConsultationTurn {
    std::string turn_id;
    std::optional<std::string> session_id;
    std::int64_t turn_seq = 0;
    std::string speaker;
    std::optional<std::string> speaker_label;
    std::string statement;
    std::optional<std::string> digest, interrupts_turn_id;
    Json prompt_snapshot;
    std::string created_at;
};
struct ConsultationDetail {
    ConsultationSummary summary;
    ConsultationProfile profile;
    ConsultationState state;
    std::vector<ConsultationSession> sessions;
    std::vector<ConsultationTurn> turns;
};

Json to_json(const ConsultationSummary& v);
Json to_json(const ConsultationProfile& v);
Json to_json(const ConsultationState& v);
Json to_json(const ConsultationSession& v);
Json to_json(const ConsultationTurn& v);
Json to_json(const ConsultationDetail& v);

// The summary rows of a data space (the list's order), optionally without
// archived consultations.
ConsultationResult<std::vector<ConsultationSummary>> list_consultation_summaries(db::Pool& pool,
                                                                                 std::string_view data_space_id,
                                                                                 bool include_archived);
// One consultation whole (archived ones too); `invalid_input` for an id
// that is not UUID text, `not_found` when it is not a consultation here.
ConsultationResult<ConsultationDetail> load_consultation_detail(db::Pool& pool, std::string_view data_space_id,
                                                                std::string_view consultation_id);
ConsultationResult<ConsultationState> load_consultation_state(db::Pool& pool, std::string_view data_space_id,
                                                              std::string_view consultation_id);
ConsultationResult<ConsultationTurn> load_consultation_turn(db::Pool& pool, std::string_view data_space_id,
                                                            std::string_view consultation_id,
                                                            std::string_view turn_id);

}  // namespace qm::consultation
