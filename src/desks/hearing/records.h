// The hearing records: the enumerations and their codes, the rows read from
// the hearing tables, the JSON forms the pages receive, the mappers from
// rows to those forms and the shared loaders. Every reader of sessions,
// turns and opposing points goes through them, so a stored value that does
// not fit is caught in one place (`hearing_persistence_failed`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"
#include "foundation/db/connection.h"
#include "foundation/db/pool.h"
#include "desks/hearing/errors.h"

namespace qm::hearing {

// The numeric values index kSides in records.cpp. A new enumerator needs an entry at the same
// position there and a JsonEnum variant below.
enum class OurSide : std::uint8_t { plaintiff, defendant };
// Rows hold the code and not the number, so inserting a stage in the middle leaves stored data
// readable as long as kStages shifts in the same way.
enum class HearingStage : std::uint8_t { pleading, issues, evidence, inquiry, debate, closing };
// The last value, stage, is a speaker code of its own and has no link to the HearingStage type.
enum class HearingSpeaker : std::uint8_t { judge, opposing, ours, witness, clerk, other, stage };
// This enum has no parse function; opposing_point_from_row does the check itself and must learn
// any new status.
enum class OpposingPointStatus : std::uint8_t { pending, answered };
enum class HearingSlowJobKind : std::uint8_t { prep_pack, evidence_qa, rebuttal, debate_card };

// The code functions give the text that is written to the tables. Changing a code makes rows that
// hold the old one fail in the matching parser.
std::string_view our_side_code(OurSide side);
std::string_view hearing_stage_code(HearingStage stage);
std::string_view hearing_speaker_code(HearingSpeaker speaker);
std::string_view point_status_code(OpposingPointStatus status);
std::string_view slow_job_kind_code(HearingSlowJobKind kind);

// Stored codes, compared exactly; anything else is a persistence failure.
HearingResult<OurSide> parse_our_side(std::string_view text);
HearingResult<HearingStage> parse_hearing_stage(std::string_view text);
HearingResult<HearingSpeaker> parse_hearing_speaker(std::string_view text);
// Differs from the three parsers above: an unknown kind comes back empty and no error is built.
std::optional<HearingSlowJobKind> parse_slow_job_kind(std::string_view text);

// ---- rows

struct HearingSessionRow {
    // The row structs keep codes and JSON as raw text. That separates two kinds of failure:
    // reading a column gives a database error, while the mapper judges whether the content fits.
    std::string id, case_id;
    std::int64_t seq = 0;
    // our_side is the stored code. update_hearing_session_meta puts a new code here and maps the
    // row again instead of rereading it.
    std::string title, our_side;
    std::optional<std::string> current_stage, mediation_note, assistant_conversation_id;
    std::optional<std::int64_t> prep_pack_version;
    std::string started_at;
    // Empty while the session is open; set_hearing_session_ended fills it, or empties it again to
    // reopen the session.
    std::optional<std::string> ended_at;
    std::string created_at, updated_at;
    // Set once the session is in the recycle bin. load_session still returns such a row,
    // load_live_session refuses it.
    std::optional<std::string> deleted_at;
    // delete_hearing_session compares this with the revision its caller expects and raises it by
    // one. Expected values of 0 or less are refused there.
    std::int64_t revision = 1;
};

struct HearingTurnRow {
    std::string id, session_id;
    std::int64_t seq = 0;
    std::string speaker, text;
    // Source of two view fields: the parsed JSON and the hint that is read from the same text.
    std::optional<std::string> fast_result_json;
    std::string created_at;
};

// Besides the loader, set_hearing_point_status uses this row: it changes status and updated_at in
// memory after its write and then maps the row.
struct OpposingPointRow {
    std::string id, session_id, point_key, text;
    std::optional<std::string> issue_label;
    std::optional<std::int64_t> source_turn_seq;
    std::string status;
    std::optional<std::string> rebuttal_json;
    std::string created_at, updated_at;
};

struct HearingStateRow {
    std::string session_id, state_json;
    // Matches the revision 0 that create_hearing_session writes for a new state row.
    std::int64_t revision = 0;
    std::string updated_at;
};

// ---- JSON forms (camelCase keys in declaration order; optional values as null)

struct HearingSessionView {
    std::string session_id, case_id;
    std::int64_t seq = 0;
    std::string title;
    // Only a starting value: session_from_row replaces it with the stored side or fails, so a
    // mapped view never shows it by accident.
    OurSide our_side = OurSide::plaintiff;
    std::optional<HearingStage> current_stage;
    std::optional<std::string> mediation_note, assistant_conversation_id;
    std::optional<std::int64_t> prep_pack_version;
    std::string started_at;
    std::optional<std::string> ended_at;
    std::string created_at, updated_at;
    // Not a column of the session. It comes from counting the session's rows in hearing_turns, or
    // from the size of the loaded turn list.
    std::int64_t turn_count = 0;
    bool ended = false;
};

// The defaults give proceduralMove, kind and difficulty a text even when a hint fills only some of
// its fields, while risk, hint and stageSuggestion start as null.
struct HearingFastHint {
    std::optional<std::string> risk;
    std::string procedural_move = "none";
    std::optional<std::string> hint;
    std::vector<std::string> keywords, sources;
    std::string kind = "other", difficulty = "direct";
    // Kept as plain text and not as HearingStage, so the type does not restrict it to the known
    // stage codes.
    std::optional<std::string> stage_suggestion;
};

struct HearingTurnView {
    std::string turn_id, session_id;
    std::int64_t seq = 0;
    // Replaced by the mapper; an unknown stored speaker is an error and is not turned into other.
    HearingSpeaker speaker = HearingSpeaker::other;
    std::string text;
    // Holds the whole stored result as JSON, while fast_hint below is the typed extract. Both are
    // empty when the row has no result.
    std::optional<core::Json> fast_result;
    std::optional<HearingFastHint> fast_hint;
    std::string created_at;
};

struct OpposingPointView {
    std::string point_id, session_id, point_key, text;
    std::optional<std::string> issue_label;
    std::optional<std::int64_t> source_turn_seq;
    OpposingPointStatus status = OpposingPointStatus::pending;
    // Filled from its own column, independent of status: the mapper accepts an answered point
    // without a rebuttal and a pending point with one.
    std::optional<core::Json> rebuttal;
    std::string created_at, updated_at;
};

struct HearingStateView {
    std::string session_id;
    // Held as parsed JSON, so it is nested in the reply as a value and not as a string of escaped
    // text.
    core::Json state;
    std::int64_t revision = 0;
    std::string updated_at;
};

// Assembled by load_session_detail, which takes session.turn_count from the size of turns, so the
// two agree.
struct HearingSessionDetail {
    HearingSessionView session;
    std::vector<HearingTurnView> turns;
    std::vector<OpposingPointView> opposing_points;
    // Empty when the session has no row in hearing_state. That is a valid result and not a failed
    // load.
    std::optional<HearingStateView> state;
};

struct HearingAssistantConversation {
    std::string conversation_id, session_id;
};

// A default-built status has the state "none" and null under every other key, so a reader should
// look at state before the rest.
struct HearingPrepPackStatus {
    std::string state = "none";
    std::optional<std::int64_t> version;
    std::optional<std::string> created_at, error_message, origin;
};

// Carries the full text of one version; HearingPrepPackListItem is the lighter form without
// content_md.
struct HearingPrepPackView {
    std::int64_t version = 0;
    std::string content_md, created_at, origin;
    std::optional<std::string> instructions;
    std::vector<std::string> referenced_session_ids;
    std::optional<std::int64_t> based_on_version;
    std::optional<std::string> edit_disposition_md, edit_diff_md;
};

// Leaves out the content and the two edit texts, and has a preview in place of the full
// instructions, so a list of versions stays small. The session titles appear only in this form.
struct HearingPrepPackListItem {
    std::int64_t version = 0;
    std::string created_at, origin;
    std::optional<std::string> instructions_preview;
    std::vector<std::string> referenced_session_ids, referenced_session_titles;
    std::optional<std::int64_t> based_on_version;
};

// A default-built note is empty text with revision 0 and a null updatedAt.
struct HearingPrepNoteView {
    std::string content_md;
    std::int64_t revision = 0;
    std::optional<std::string> updated_at;
};

struct HearingSlowJobView {
    HearingSlowJobKind kind = HearingSlowJobKind::prep_pack;
    // Plain text, so no codec table limits its values. In hearing_slow_jobs,
    // delete_hearing_session looks for 'queued' and 'running' and writes 'failed'.
    std::string state;
    std::optional<std::string> error_message;
    std::optional<std::int64_t> turn_seq;
    std::string updated_at;
};

// ---- mappers

HearingResult<HearingSessionView> session_from_row(const HearingSessionRow& row, std::int64_t turn_count);
// The mappers touch no database, so they can also be run on a row that was changed in memory after
// a write.
HearingResult<HearingTurnView> turn_from_row(const HearingTurnRow& row, std::optional<HearingStage> current_stage);
HearingResult<OpposingPointView> opposing_point_from_row(const OpposingPointRow& row);
HearingResult<HearingStateView> state_from_row(const HearingStateRow& row);

// ---- loaders (blocking; data space and session bound in every query)

// The 15 columns every single-session read selects.
inline constexpr std::string_view kSessionColumns =
    "id, case_id, seq, title, our_side, current_stage, mediation_note, assistant_conversation_id, "
    "prep_pack_version, started_at, ended_at, created_at, updated_at, deleted_at, revision";
// A row of those columns, from column `first` on.
db::DbResult<HearingSessionRow> read_session_row(const db::Statement& stmt, int first = 0);

// Also a session in the recycle bin or ended; a malformed id runs no query.
HearingResult<HearingSessionRow> load_session(db::Connection& conn, std::string_view space, std::string_view session_id);
// Takes a connection of its own for the one query. Code that already holds a connection should
// call the overload above, or it needs two at once.
HearingResult<HearingSessionRow> load_session(db::Pool& pool, std::string_view space, std::string_view session_id);
// As load_session; a session in the recycle bin is `hearing_session_deleted`.
HearingResult<HearingSessionRow> load_live_session(db::Pool& pool, std::string_view space,
                                                   std::string_view session_id);
// Neither this loader nor the next looks at the session row, so deletion has to be checked before
// the call.
HearingResult<std::vector<HearingTurnView>> load_turns(db::Connection& conn, std::string_view space,
                                                       std::string_view session_id,
                                                       std::optional<HearingStage> current_stage);
HearingResult<std::vector<OpposingPointView>> load_opposing_points(db::Connection& conn, std::string_view space,
                                                                   std::string_view session_id);

}  // namespace qm::hearing

// ---- codecs

template <>
struct qm::core::JsonEnum<qm::hearing::OurSide> {
    // The codecs stand outside qm::hearing because a specialisation must be declared in a
    // namespace that encloses its primary template. The pairs name each enumerator, so their order
    // is free, unlike in the index-based tables of records.cpp. The code text itself is repeated
    // and must be kept equal by hand.
    static constexpr JsonVariant variants[] = {{qm::hearing::OurSide::plaintiff, "plaintiff"},
                                               {qm::hearing::OurSide::defendant, "defendant"}};
};
template <>
struct qm::core::JsonEnum<qm::hearing::HearingStage> {
    using S = qm::hearing::HearingStage;
    static constexpr JsonVariant variants[] = {{S::pleading, "pleading"}, {S::issues, "issues"},
                                               {S::evidence, "evidence"}, {S::inquiry, "inquiry"},
                                               {S::debate, "debate"},     {S::closing, "closing"}};
};
template <>
struct qm::core::JsonEnum<qm::hearing::HearingSpeaker> {
    using S = qm::hearing::HearingSpeaker;
    static constexpr JsonVariant variants[] = {{S::judge, "judge"}, {S::opposing, "opposing"}, {S::ours, "ours"},
                                               {S::witness, "witness"}, {S::clerk, "clerk"}, {S::other, "other"},
                                               {S::stage, "stage"}};
};
// These two codes appear in three places: here, in kStatuses and in opposing_point_from_row.
template <>
struct qm::core::JsonEnum<qm::hearing::OpposingPointStatus> {
    static constexpr JsonVariant variants[] = {{qm::hearing::OpposingPointStatus::pending, "pending"},
                                               {qm::hearing::OpposingPointStatus::answered, "answered"}};
};
template <>
struct qm::core::JsonEnum<qm::hearing::HearingSlowJobKind> {
    using K = qm::hearing::HearingSlowJobKind;
    static constexpr JsonVariant variants[] = {{K::prep_pack, "prep_pack"}, {K::evidence_qa, "evidence_qa"},
                                               {K::rebuttal, "rebuttal"}, {K::debate_card, "debate_card"}};
};

// Ties each member to its key by member pointer, so renaming a member breaks the build but leaves
// the page's key alone. A new member needs its own entry here. An open session gives "endedAt":
// null together with "ended": false.
template <>
struct qm::core::JsonRecord<qm::hearing::HearingSessionView> {
    using T = qm::hearing::HearingSessionView;
    static constexpr std::string_view name = "HearingSessionView";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::session_id>("sessionId"),
        json_field<&T::case_id>("caseId"),
        json_field<&T::seq>("seq"),
        json_field<&T::title>("title"),
        json_field<&T::our_side>("ourSide"),
        json_field<&T::current_stage>("currentStage"),
        json_field<&T::mediation_note>("mediationNote"),
        json_field<&T::assistant_conversation_id>("assistantConversationId"),
        json_field<&T::prep_pack_version>("prepPackVersion"),
        json_field<&T::started_at>("startedAt"),
        json_field<&T::ended_at>("endedAt"),
        json_field<&T::created_at>("createdAt"),
        json_field<&T::updated_at>("updatedAt"),
        json_field<&T::turn_count>("turnCount"),
        json_field<&T::ended>("ended"),
    };
};
template <>
struct qm::core::JsonRecord<qm::hearing::HearingFastHint> {
    using T = qm::hearing::HearingFastHint;
    static constexpr std::string_view name = "HearingFastHint";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::risk>("risk"),
        json_field<&T::procedural_move>("proceduralMove"),
        json_field<&T::hint>("hint"),
        json_field<&T::keywords>("keywords"),
        json_field<&T::sources>("sources"),
        json_field<&T::kind>("kind"),
        json_field<&T::difficulty>("difficulty"),
        json_field<&T::stage_suggestion>("stageSuggestion"),
    };
};
// speaker goes through its JsonEnum and fastHint through the record above, so one turn nests a
// typed hint beside the free-form fastResult.
template <>
struct qm::core::JsonRecord<qm::hearing::HearingTurnView> {
    using T = qm::hearing::HearingTurnView;
    static constexpr std::string_view name = "HearingTurnView";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::turn_id>("turnId"),
        json_field<&T::session_id>("sessionId"),
        json_field<&T::seq>("seq"),
        json_field<&T::speaker>("speaker"),
        json_field<&T::text>("text"),
        json_field<&T::fast_result>("fastResult"),
        json_field<&T::fast_hint>("fastHint"),
        json_field<&T::created_at>("createdAt"),
    };
};
template <>
struct qm::core::JsonRecord<qm::hearing::OpposingPointView> {
    using T = qm::hearing::OpposingPointView;
    static constexpr std::string_view name = "OpposingPointView";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::point_id>("pointId"),
        json_field<&T::session_id>("sessionId"),
        json_field<&T::point_key>("pointKey"),
        json_field<&T::text>("text"),
        json_field<&T::issue_label>("issueLabel"),
        json_field<&T::source_turn_seq>("sourceTurnSeq"),
        json_field<&T::status>("status"),
        json_field<&T::rebuttal>("rebuttal"),
        json_field<&T::created_at>("createdAt"),
        json_field<&T::updated_at>("updatedAt"),
    };
};
template <>
struct qm::core::JsonRecord<qm::hearing::HearingStateView> {
    using T = qm::hearing::HearingStateView;
    static constexpr std::string_view name = "HearingStateView";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::session_id>("sessionId"),
        json_field<&T::state>("state"),
        json_field<&T::revision>("revision"),
        json_field<&T::updated_at>("updatedAt"),
    };
};
// Stands after the codecs of its members, since a specialisation must be declared before the first
// use that would instantiate it. Keep that order when adding nested views.
template <>
struct qm::core::JsonRecord<qm::hearing::HearingSessionDetail> {
    using T = qm::hearing::HearingSessionDetail;
    static constexpr std::string_view name = "HearingSessionDetail";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::session>("session"),
        json_field<&T::turns>("turns"),
        json_field<&T::opposing_points>("opposingPoints"),
        json_field<&T::state>("state"),
    };
};
template <>
struct qm::core::JsonRecord<qm::hearing::HearingAssistantConversation> {
    using T = qm::hearing::HearingAssistantConversation;
    static constexpr std::string_view name = "HearingAssistantConversation";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::conversation_id>("conversationId"),
        json_field<&T::session_id>("sessionId"),
    };
};
template <>
struct qm::core::JsonRecord<qm::hearing::HearingPrepPackStatus> {
    using T = qm::hearing::HearingPrepPackStatus;
    static constexpr std::string_view name = "HearingPrepPackStatus";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::state>("state"),
        json_field<&T::version>("version"),
        json_field<&T::created_at>("createdAt"),
        json_field<&T::error_message>("errorMessage"),
        json_field<&T::origin>("origin"),
    };
};
// editDispositionMd and editDiffMd are separate optionals, so a reader must handle either one
// being null without the other.
template <>
struct qm::core::JsonRecord<qm::hearing::HearingPrepPackView> {
    using T = qm::hearing::HearingPrepPackView;
    static constexpr std::string_view name = "HearingPrepPackView";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::version>("version"),
        json_field<&T::content_md>("contentMd"),
        json_field<&T::created_at>("createdAt"),
        json_field<&T::origin>("origin"),
        json_field<&T::instructions>("instructions"),
        json_field<&T::referenced_session_ids>("referencedSessionIds"),
        json_field<&T::based_on_version>("basedOnVersion"),
        json_field<&T::edit_disposition_md>("editDispositionMd"),
        json_field<&T::edit_diff_md>("editDiffMd"),
    };
};
template <>
struct qm::core::JsonRecord<qm::hearing::HearingPrepPackListItem> {
    using T = qm::hearing::HearingPrepPackListItem;
    static constexpr std::string_view name = "HearingPrepPackListItem";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::version>("version"),
        json_field<&T::created_at>("createdAt"),
        json_field<&T::origin>("origin"),
        json_field<&T::instructions_preview>("instructionsPreview"),
        json_field<&T::referenced_session_ids>("referencedSessionIds"),
        json_field<&T::referenced_session_titles>("referencedSessionTitles"),
        json_field<&T::based_on_version>("basedOnVersion"),
    };
};
template <>
struct qm::core::JsonRecord<qm::hearing::HearingPrepNoteView> {
    using T = qm::hearing::HearingPrepNoteView;
    static constexpr std::string_view name = "HearingPrepNoteView";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::content_md>("contentMd"),
        json_field<&T::revision>("revision"),
        json_field<&T::updated_at>("updatedAt"),
    };
};
// kind is checked against its JsonEnum, whereas state is passed through as text.
template <>
struct qm::core::JsonRecord<qm::hearing::HearingSlowJobView> {
    using T = qm::hearing::HearingSlowJobView;
    static constexpr std::string_view name = "HearingSlowJobView";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::kind>("kind"),
        json_field<&T::state>("state"),
        json_field<&T::error_message>("errorMessage"),
        json_field<&T::turn_seq>("turnSeq"),
        json_field<&T::updated_at>("updatedAt"),
    };
};
