// Promotion of a case's dated timeline rows (hearings, preservation
// measures) into review candidates.
//
// The row rules are pure functions over the short Chinese texts of a
// timeline row (event line, date cell, note, end date): they read written
// dates and clock times, tell hearings from preservation measures, build
// the comparable candidate and its key, and write the candidate payloads.
// The promotion itself (one write transaction per case) builds on them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "case/case_domain/preservation_measure.h"
#include "case/case_domain/schedule_event.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"

namespace qm::timeline_promotion {

// ===========================================================================
// Row rules
// ===========================================================================

// One row of a case's timeline, as the overview projection wrote it (with the
// lawyer's value overrides applied where the caller has them).
struct TimelinePromotionRow {
    std::string row_id;
    std::optional<std::string> event;       // what happened
    std::optional<std::string> date;        // the date as written
    std::optional<std::string> note;        // free remarks (summons wording, court room, asset)
    std::optional<std::string> expires_at;  // end of a time limit
};

enum class TimelineRowKind { hearing, preservation, other };

// The payload types and the preservation term are the case domain's.
using case_domain::PreservationAssetKind;
using case_domain::PreservationMeasureKind;
using case_domain::PreservationMeasurePayload;
using case_domain::PreservationRenewalStatus;
using case_domain::ScheduleDateOnly;
using case_domain::ScheduleDateTime;
using case_domain::ScheduleEventPayload;
using case_domain::ScheduleTemporal;
using case_domain::ScheduleUnknown;
using case_domain::parse_asset_kind;
using case_domain::parse_measure_kind;
using case_domain::parse_renewal_status;
using case_domain::preservation_payload_json;
using case_domain::schedule_event_payload_json;
using case_domain::schedule_temporal_json;
using case_domain::to_string;

// The snake_case name of a row kind.
std::string_view to_string(TimelineRowKind kind);

// A hearing's slot: its local date ("%Y-%m-%d") and optional local time
// ("%H:%M"). It is also the comparable core of a hearing row.
struct HearingSlot {
    std::string local_date;
    std::optional<std::string> local_time;
    bool operator==(const HearingSlot&) const = default;
};
using HearingCandidate = HearingSlot;

struct PreservationCandidate {
    std::string started_on;  // "%Y-%m-%d"
    PreservationMeasureKind measure_kind = PreservationMeasureKind::other;
    PreservationAssetKind asset_kind = PreservationAssetKind::other_property;
    bool operator==(const PreservationCandidate&) const = default;
};

using TimelineCandidate = std::variant<HearingCandidate, PreservationCandidate>;

// The hearing date of a row: the local date and the time text as read (the
// date, a space and "%H:%M" when a time is known; otherwise the date text).
struct HearingTime {
    std::string local_date;
    std::string original_time_text;
    bool operator==(const HearingTime&) const = default;
};

// ---- the row operations the promotion calls ------------------------------
// `event` is the row's event already trimmed by the caller.

// Hearing, preservation or other; a blank event is other.
TimelineRowKind classify_timeline_row(std::string_view event, const TimelinePromotionRow& row);
// The hearing's local date and original time text; none when no hearing date
// can be read.
std::optional<HearingTime> parse_hearing_time(std::string_view event, const TimelinePromotionRow& row);
// The measure's start date "%Y-%m-%d": for a notice-like event the date
// written between 自 and 起 in the note, else the row's date; or none.
std::optional<std::string> preservation_start_date(std::string_view event, const TimelinePromotionRow& row);
// The measure's end date "%Y-%m-%d" from `expires_at`, else from the note;
// or none.
std::optional<std::string> preservation_end_date(const TimelinePromotionRow& row);
// The comparable core of a hearing row (time from the original time text,
// else a clock time found in the note).
HearingCandidate build_timeline_candidate(const HearingTime& time, const TimelinePromotionRow& row);
// The comparable core of a preservation row.
PreservationCandidate build_timeline_candidate(std::string_view event, std::string_view started_on,
                                               const TimelinePromotionRow& row);
// "timeline:hearing:" or "timeline:preservation:" and the SHA-256 of the
// candidate's canonical text.
std::string timeline_candidate_key(const TimelineCandidate& candidate);
// Equal dates, and equal times unless one of the two has none; false when
// either is not a hearing.
bool same_hearing_slot(const HearingSlot& a, const HearingSlot& b);
bool same_hearing_slot(const TimelineCandidate& a, const TimelineCandidate& b);
// Rebuilds the hearing candidate of a row from its own texts; none when the
// event is blank or no date can be read.
std::optional<HearingCandidate> hearing_candidate_from_row(const TimelinePromotionRow& row);
// The slot of a stored schedule-event candidate's payload JSON; none for an
// "unknown" temporal or a payload that cannot be read.
std::optional<HearingSlot> hearing_slot_from_payload(std::string_view payload_json);
// The slot of a confirmed schedule-event version's columns (NULL columns as
// nullopt); a date_time without a zone is read in Asia/Shanghai.
std::optional<HearingSlot> hearing_slot_from_version(std::optional<std::string_view> temporal_precision,
                                                     std::optional<std::string_view> starts_at_utc,
                                                     std::optional<std::string_view> local_date,
                                                     std::optional<std::string_view> timezone);
// The time text with a clock time from the note appended when it has none.
std::string complete_original_time_text(std::string_view original_time_text,
                                        std::optional<std::string_view> note);
// "date_time" in Asia/Shanghai when the text reads as "%Y-%m-%d %H:%M[:%S]"
// (and that local time exists), else "date_only"; the error text when no date
// can be read or the zone is unavailable.
std::expected<ScheduleTemporal, std::string> build_schedule_temporal(std::string_view time_text);
std::string hearing_title(std::string_view event, std::optional<std::string_view> note);
std::optional<std::string> hearing_courtroom(std::optional<std::string_view> note);
std::optional<std::string> hearing_venue(std::optional<std::string_view> note);
// The preservation payload, or none when it does not pass
// `validate_preservation_measure`.
std::optional<PreservationMeasurePayload> build_preservation_payload(std::string_view event,
                                                                     std::string_view started_on,
                                                                     std::optional<std::string_view> note,
                                                                     std::optional<std::string_view> end_date);
// The diagnostic line for a skipped row that looks like a hearing; none for
// other rows.
std::optional<std::string> unpromoted_hearing_row_line(std::string_view case_id, std::string_view row_id,
                                                       const TimelinePromotionRow& row,
                                                       std::string_view reason);
// Writes that line to the diagnostic log (nothing for other rows).
void log_unpromoted_hearing_row(std::string_view case_id, std::string_view row_id,
                                const TimelinePromotionRow& row, std::string_view reason);

// ---- date and time phrases -----------------------------------------------
// Texts are scanned by character; only ASCII digits count as digits.

struct CalendarDate {
    int year = 0;
    unsigned month = 0;
    unsigned day = 0;
    std::string text() const;  // "%Y-%m-%d"
    bool operator==(const CalendarDate&) const = default;
};
struct DateAndTime {
    CalendarDate date;
    std::optional<std::string> time;  // "%H:%M"
    bool operator==(const DateAndTime&) const = default;
};

// A written date (2024年3月5日, 2024年03月05, 2024-03-05) at the first
// non-white character of the text; none otherwise.
std::optional<CalendarDate> parse_written_date(std::string_view text);
// The first clock time of a free text ("%H:%M"), 下午 and the like applied.
std::optional<std::string> extract_clock_time(std::optional<std::string_view> text);
// The clock time after 应到时间, 到庭时间, 开庭时间 or 庭审时间 when no date
// is written there.
std::optional<std::string> labelled_time(std::optional<std::string_view> text);
// The date (and time) written after 应到时间.
std::optional<DateAndTime> appearance_date_time(std::optional<std::string_view> detail);
// The first date written between the two markers (自…起, 至…止).
std::optional<CalendarDate> find_date_between(std::string_view text, std::string_view open, std::string_view close);
// "%Y-%m-%d %H:%M:%S", then "%Y-%m-%d %H:%M" over the whole text.
struct StrictDateTime {
    CalendarDate date;
    unsigned hour = 0, minute = 0, second = 0;
};
std::optional<StrictDateTime> parse_date_time_text(std::string_view text);
// "%Y-%m-%d" over the whole text, else the date of `parse_date_time_text`.
std::optional<CalendarDate> parse_date_lenient(std::string_view text);
// The trimmed text reads by `parse_date_time_text` with a time other than
// 00:00:00.
bool has_clock_time(std::optional<std::string_view> text);

std::string strip_address_clauses(std::string_view text);
std::string clean_event_text(std::string_view text);
std::string collapse_whitespace(std::string_view text);
std::string join_title_detail(std::string_view title, std::optional<std::string_view> detail);
std::optional<std::string> extract_venue_text(std::optional<std::string_view> text);
std::optional<std::string> extract_venue(std::optional<std::string_view> text);
std::optional<std::string> extract_courtroom(std::optional<std::string_view> text);
std::string compose_event_title(std::string_view base_title, std::optional<std::string_view> detail);
// unknown when the text holds no date; a local time in Asia/Shanghai becomes
// an instant (the earlier of an ambiguous time; a skipped time gives
// date_only).
ScheduleTemporal temporal_from_time_text(std::string_view time_text);
std::string append_clock_time(std::string_view date_text, std::optional<std::string_view> detail);
// Local date and time of an RFC 3339 instant in an IANA zone.
std::optional<HearingSlot> utc_to_local_date_time(std::string_view rfc3339, std::string_view zone);
std::optional<HearingSlot> temporal_local_date_time(std::optional<std::string_view> precision,
                                                    std::optional<std::string_view> starts_at_utc,
                                                    std::optional<std::string_view> local_date,
                                                    std::optional<std::string_view> timezone);
std::optional<HearingSlot> temporal_json_local_date_time(std::string_view temporal_json);

// ---- hearing and preservation word rules ---------------------------------

bool is_hearing_row(std::optional<std::string_view> title, std::optional<std::string_view> date_text,
                    std::optional<std::string_view> detail);
bool hearing_title_with_clock_time(std::string_view title, std::optional<std::string_view> date_text);
bool hearing_title_with_labelled_time(std::string_view title, std::optional<std::string_view> date_text,
                                      std::optional<std::string_view> detail);
bool is_notice_title(std::string_view title);
bool is_preservation_item(std::string_view title, std::optional<std::string_view> detail,
                          std::optional<std::string_view> end_date_text);
std::optional<int> preservation_term_years(std::string_view text);
PreservationMeasureKind measure_kind_from_words(std::string_view title, std::optional<std::string_view> detail);
std::optional<PreservationAssetKind> asset_kind_from_words(std::string_view title,
                                                           std::optional<std::string_view> detail);
struct InferredAssetKind {
    PreservationAssetKind kind = PreservationAssetKind::other_property;
    bool guessed = false;
};
InferredAssetKind infer_asset_kind(std::string_view title, std::optional<std::string_view> detail,
                                   std::string_view start_date_text, std::optional<std::string_view> end_date_text,
                                   PreservationMeasureKind measure_kind);

// ===========================================================================
// Promotion
// ===========================================================================

struct ExecutionPrincipal {
    std::string id;  // a UUID, lower-case hyphenated
    std::string data_space_id, kind, installation_id, created_at;
};

// Why a row produced no candidate: one of the named reasons, or a text
// ("event_missing", "event_not_hearing:<event>", "preservation_payload_invalid").
struct TimelinePromotionSkipReason {
    enum class Kind { duplicate, previously_dismissed, procedure_unavailable, invalid_date, text };
    Kind kind = Kind::duplicate;
    std::string detail;  // Kind::text

    static TimelinePromotionSkipReason duplicate() { return {Kind::duplicate, {}}; }
    static TimelinePromotionSkipReason previously_dismissed() { return {Kind::previously_dismissed, {}}; }
    static TimelinePromotionSkipReason procedure_unavailable() { return {Kind::procedure_unavailable, {}}; }
    static TimelinePromotionSkipReason invalid_date() { return {Kind::invalid_date, {}}; }
    static TimelinePromotionSkipReason of_text(std::string text) { return {Kind::text, std::move(text)}; }
    // "duplicate", "previously_dismissed", ... or the text itself.
    std::string text() const;
    bool operator==(const TimelinePromotionSkipReason&) const = default;
};

struct TimelinePromotionSkip {
    std::string row_id;
    TimelinePromotionSkipReason reason;
    bool operator==(const TimelinePromotionSkip&) const = default;
};

struct TimelinePromotionOutcome {
    std::vector<std::string> promoted_row_ids;  // hearings first, then preservation, each in input order
    std::vector<TimelinePromotionSkip> skipped;  // in the order decided
};

// Decision about one candidate against the case's existing data.
struct PromotionDecision {
    enum class Kind { insert, supersede, skip };
    Kind kind = Kind::insert;
    std::string superseded_candidate_id;  // supersede: the pending hearing candidate that gives way
    TimelinePromotionSkipReason reason;   // skip: duplicate or previously_dismissed
};

// The error that ends a promotion; the transaction is rolled back with it.
struct TimelinePromotionError {
    enum class Kind { database, invalid_principal_id, invalid_time_text, invalid_timezone, invalid_utf8, projection };
    Kind kind = Kind::database;
    std::string detail;
    // "database error: …", "invalid principal id: …", "invalid time text: …",
    // "invalid timezone: …", "invalid utf8 in payload: …", or the case
    // projection's own text.
    std::string text() const;
};

// Judges a candidate against the case's candidates, confirmed versions and
// facts. For a hearing, a supersede is reported as insert. Runs inside the
// caller's write transaction.
db::DbResult<PromotionDecision> decide_timeline_promotion(db::Connection& conn, std::string_view data_space_id,
                                                          std::string_view case_file_id,
                                                          const TimelineCandidate& candidate);
// The full decision for a hearing. When a confirmed or timed pending
// candidate blocks the slot while a time-less pending one would give way,
// that one is dismissed here.
db::DbResult<PromotionDecision> decide_hearing_promotion(db::Connection& conn, std::string_view data_space_id,
                                                         std::string_view case_file_id,
                                                         const HearingCandidate& candidate);

// The procedure hearings are filed under; none with the reason when it could
// not be created (the promotion then skips its hearing rows).
struct HearingProcedure {
    std::optional<std::string> procedure_id;
    std::string unavailable_reason;
};
db::DbResult<std::optional<std::string>> find_hearing_procedure(db::Connection& conn, std::string_view case_file_id,
                                                                std::string_view data_space_id);
db::DbResult<void> ensure_procedure_active_and_focused(db::Connection& conn, std::string_view data_space_id,
                                                       std::string_view case_file_id, std::string_view procedure_id,
                                                       std::string_view operation_id, int64_t result_revision,
                                                       std::string_view created_at);
// A failure to read the in-progress procedure, or to mark an existing one
// active, is the error; a failure to create the default one is reported in
// the result.
db::DbResult<HearingProcedure> ensure_hearing_procedure(db::Connection& conn, std::string_view data_space_id,
                                                        std::string_view case_file_id, std::string_view operation_id,
                                                        int64_t result_revision, std::string_view now);

// The placeholder job a promotion's staging records name: created running
// with an open fence, closed as succeeded before the promotion commits.
db::DbResult<std::string> create_promotion_job(db::Connection& conn, std::string_view data_space_id,
                                               std::string_view case_file_id, std::string_view now);
db::DbResult<void> close_promotion_job(db::Connection& conn, std::string_view job_id, std::string_view now);

// Turns the case's hearing and preservation rows into pending review
// candidates in one write transaction. An empty list opens none; a call that
// inserts nothing writes no job, operation or revision.
std::expected<TimelinePromotionOutcome, TimelinePromotionError> promote_timeline_candidates(
    db::V5Database& database, const ExecutionPrincipal& principal, std::string_view data_space_id,
    std::string_view case_file_id, const std::vector<TimelinePromotionRow>& rows,
    const core::Clock& clock = core::system_clock_instance());


}  // namespace qm::timeline_promotion
