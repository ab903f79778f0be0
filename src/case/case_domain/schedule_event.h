// One hearing as the schedule describes it: `ScheduleEventPayload` with its
// `ScheduleTemporal`, read strictly from JSON and written in one fixed form,
// and the time resolution that turns it into a sort instant.
//
// Candidates written by the timeline promotion, review actions and stored
// versions all go through these types.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/time.h"

namespace qm::case_domain {

using Timestamp = core::SystemTime;

// "hearing" is the only kind of schedule event.
enum class ScheduleEventKind { hearing };

struct ScheduleDateTime {
    std::string starts_at_utc;  // RFC 3339
    std::string timezone;       // IANA zone in which it is shown
    bool operator==(const ScheduleDateTime&) const = default;
};
struct ScheduleDateOnly {
    std::string local_date;  // "%Y-%m-%d"
    std::string timezone;
    bool operator==(const ScheduleDateOnly&) const = default;
};
struct ScheduleUnknown {
    std::string original_time_text;
    bool operator==(const ScheduleUnknown&) const = default;
};
// Tagged in JSON by `temporalPrecision`: "date_time", "date_only", "unknown".
using ScheduleTemporal = std::variant<ScheduleDateTime, ScheduleDateOnly, ScheduleUnknown>;

struct ScheduleEventPayload {
    ScheduleEventKind event_kind = ScheduleEventKind::hearing;
    std::string title;
    std::string procedure_id;
    ScheduleTemporal temporal;
    std::optional<std::string> venue;
    std::optional<std::string> courtroom;
    std::string original_time_text;
    bool operator==(const ScheduleEventPayload&) const = default;
};

// "date_time", "date_only" or "unknown".
std::string_view temporal_precision_name(const ScheduleTemporal& temporal);

// Strict reading: every key of the payload and of its temporal is known,
// none is repeated, the required ones are there with the right types; the
// payload may also be an array of its seven values. The error is the JSON
// reader's text, which callers replace with their own message.
std::expected<ScheduleEventPayload, std::string> read_schedule_event_payload(std::string_view json_text);
std::expected<ScheduleEventPayload, std::string> schedule_event_payload_from_json(const core::Json& value);
std::expected<ScheduleTemporal, std::string> schedule_temporal_from_json(const core::Json& value);

// Written as an object, keys in declaration order (venue and courtroom null
// when absent; the temporal's tag first).
core::Json schedule_event_payload_to_json(const ScheduleEventPayload& payload);
core::Json schedule_temporal_to_json(const ScheduleTemporal& temporal);
// Compact text of the above.
std::string schedule_event_payload_json(const ScheduleEventPayload& payload);
std::string schedule_temporal_json(const ScheduleTemporal& temporal);

// ---- time resolution ------------------------------------------------------

struct ResolvedScheduleTime {
    bool resolved = false;
    std::string unresolved_text;           // unresolved only
    int64_t business_sort_millis = 0;      // resolved only
    std::optional<Timestamp> instant;      // a date-time
    int offset_seconds = 0;                // the offset the instant was written in
    std::optional<std::string> local_date; // a date only
    std::string timezone;
};

enum class ScheduleTimeError : uint8_t {
    BlankTitle = 0,
    BlankProcedure = 1,
    BlankOriginalText = 2,
    InvalidTimeZone = 3,
    InvalidInstant = 4,
    InvalidLocalDate = 5,
    MissingLocalMidnight = 6,
};

// The sort instant of a hearing: the instant of a date-time, local midnight
// of a date in its zone (the earlier instant when midnight occurs twice);
// unresolved for free text. Refuses blank texts, an inexact zone name, a
// start that is not RFC 3339 with "T", an unreadable date and a midnight
// that does not exist.
std::expected<ResolvedScheduleTime, ScheduleTimeError> resolve_schedule_event_time(const ScheduleEventPayload& p);
// The zone's name when `name` names one exactly as written.
std::expected<std::string, ScheduleTimeError> parse_schedule_time_zone(std::string_view name);
int64_t zoned_unix_millis(Timestamp t);

}  // namespace qm::case_domain

// The payload as a member of a record decoded by the codec (a review action).
template <>
struct qm::core::JsonCodec<qm::case_domain::ScheduleEventPayload> {
    static JsonDecodeResult decode(const JsonDecoder& d, const Json& v, qm::case_domain::ScheduleEventPayload& out);
    static void encode(const qm::case_domain::ScheduleEventPayload& v, Json& out);
};
