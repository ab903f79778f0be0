/*
 * Turns a hearing between JSON and its payload, and works out the instant by which it sorts.
 * Reading is strict about shape: unknown, repeated, missing or wrongly typed keys are refused with
 * a text. Meaning is judged separately by the time resolution, so a payload with a blank title or
 * a bad zone still decodes and is refused only when it is resolved. Writing uses one fixed key
 * order, and the codec at the end wraps the same two conversions for records that contain a
 * payload. No state is kept between calls.
 */
#include "case/case_domain/schedule_event.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "case/case_domain/vocabulary.h"
#include "foundation/core/error.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/trim.h"

namespace qm::case_domain {

// These names double as the JSON tags, so they must match the ones that
// schedule_temporal_from_json compares against. The last return covers whatever is neither of the
// first two, so a new alternative would be named unknown until it gets its own line.
std::string_view temporal_precision_name(const ScheduleTemporal& temporal) {
    if (std::holds_alternative<ScheduleDateTime>(temporal)) return "date_time";
    if (std::holds_alternative<ScheduleDateOnly>(temporal)) return "date_only";
    return "unknown";
}


namespace {

using STE = ScheduleTimeError;

// locate_zone throws for a name it does not know, and the catch turns that into null. The zone
// belongs to the library's database and must not be freed.
const date::time_zone* find_zone(std::string_view name) {
    try {
        return date::locate_zone(std::string(name));
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

// Returns an owned copy, so the result stays valid after the viewed text is gone.
std::expected<std::string, ScheduleTimeError> parse_schedule_time_zone(std::string_view name) {
    if (!is_trimmed_non_empty(name)) return std::unexpected(STE::InvalidTimeZone);
    // The zone database matches names exactly: "asia/shanghai" is not a zone.
    if (!find_zone(name)) return std::unexpected(STE::InvalidTimeZone);
    return std::string(name);
}

// Floor rounds towards the past on both sides of 1970: half a millisecond before the epoch gives
// -1, where a plain cast would give 0. This keeps earlier times from sorting after later ones.
int64_t zoned_unix_millis(Timestamp t) {
    return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The first failure wins, and the three payload texts are checked before the temporal. A blank
// title together with a bad zone therefore reports BlankTitle. The procedure id is checked only
// for being blank, not looked up.
std::expected<ResolvedScheduleTime, ScheduleTimeError> resolve_schedule_event_time(const ScheduleEventPayload& p) {
    if (core::trim_copy(p.title).empty()) return std::unexpected(STE::BlankTitle);
    if (core::trim_copy(p.procedure_id).empty()) return std::unexpected(STE::BlankProcedure);
    if (core::trim_copy(p.original_time_text).empty()) return std::unexpected(STE::BlankOriginalText);
    ResolvedScheduleTime out;
    if (const auto* dt = std::get_if<ScheduleDateTime>(&p.temporal)) {
        // The zone is validated and kept for display, but it does not move the instant, which
        // follows from the offset in the text. 09:00+08:00 sorts as 01:00 UTC whatever valid zone
        // stands beside it.
        out.timezone = QM_TRY(parse_schedule_time_zone(dt->timezone));
        const auto& s = dt->starts_at_utc;
        // Index 10 is the character right after a date such as 2025-03-01. The size test comes
        // first so that a short text is not read past its end.
        if (s.size() <= 10 || (s[10] != 'T' && s[10] != 't')) return std::unexpected(STE::InvalidInstant);
        auto parsed = core::parse_rfc3339_detailed(s);
        if (!parsed) return std::unexpected(STE::InvalidInstant);
        out.resolved = true;
        out.instant = parsed->utc;
        out.offset_seconds = parsed->offset_seconds;
        out.business_sort_millis = zoned_unix_millis(parsed->utc);
        return out;
    }
    if (const auto* d = std::get_if<ScheduleDateOnly>(&p.temporal)) {
        out.timezone = QM_TRY(parse_schedule_time_zone(d->timezone));
        // The same name was found a moment ago by parse_schedule_time_zone, so this lookup is not
        // expected to give null.
        const auto* zone = find_zone(out.timezone);
        const auto& text = d->local_date;
        // "%Y-%m-%d": a four-digit year, then month and day of one or two digits.
        int y = 0;
        unsigned m = 0, day = 0;
        char tail = 0;
        // Eight characters is the shortest form, as in 2025-3-1, and the size test also makes the
        // first five characters readable. The digits are checked by hand because %4d would accept
        // leading spaces or a sign.
        const bool four_digit_year = text.size() >= 8 && std::all_of(text.begin(), text.begin() + 4, [](char c) {
            return c >= '0' && c <= '9';
        });
        // The final %c catches trailing text. 2025-03-01 fills three values, 2025-03-01x fills
        // four and 2025-03 only two, so exactly three is the complete date.
        if (!four_digit_year || text[4] != '-' ||
            std::sscanf(text.c_str(), "%4d-%2u-%2u%c", &y, &m, &day, &tail) != 3)
            return std::unexpected(STE::InvalidLocalDate);
        // Construction accepts any numbers, and ok() then applies the calendar: 2024-02-29 passes,
        // while 2025-02-29 and month 13 are refused.
        const date::year_month_day ymd{date::year{y}, date::month{m}, date::day{day}};
        if (!ymd.ok()) return std::unexpected(STE::InvalidLocalDate);
        // This is still wall-clock time without a zone, so it must not be used as an instant
        // before the offset is taken off.
        const date::local_seconds midnight{date::local_days{ymd}.time_since_epoch()};
        // get_info reports a missing or doubled midnight as a result, so both cases can be handled
        // here without an exception.
        const auto info = zone->get_info(midnight);
        // UTC is local time minus the offset. For Shanghai, 00:00 minus eight hours is 16:00 the
        // day before; for an offset of -04:00, subtracting it gives 04:00 the same day.
        date::sys_seconds instant;
        if (info.result == date::local_info::nonexistent) return std::unexpected(STE::MissingLocalMidnight);
        // Ambiguous: the earlier instant is the one with the first (larger) offset.
        instant = date::sys_seconds{midnight.time_since_epoch() - info.first.offset};
        out.resolved = true;
        // The date is kept as written, so 2025-3-1 is not padded. The instant stays unset, which
        // lets a caller tell a date from a date-time even though both have a sort value.
        out.local_date = text;
        out.business_sort_millis = zoned_unix_millis(Timestamp(instant));
        return out;
    }
    // The other two alternatives have returned by now, so this get cannot throw.
    const auto& u = std::get<ScheduleUnknown>(p.temporal);
    // This is the temporal's own text, separate from the payload's original text checked above.
    // Both report the same code when blank.
    if (core::trim_copy(u.original_time_text).empty()) return std::unexpected(STE::BlankOriginalText);
    // The sort value stays 0 and the zone empty, so callers must look at resolved before they use
    // either.
    out.resolved = false;
    out.unresolved_text = u.original_time_text;
    return out;
}


// ---- JSON --------------------------------------------------------------------

namespace {

using core::Json;

// The members of `object` checked against `allowed` (in `allowed` order):
// unknown and repeated keys are refused; the found values are returned in
// the order of `allowed`, null pointers for absent ones.
template <std::size_t N>
std::expected<std::array<const Json*, N>, std::string> members(const Json& object,
                                                              const std::array<std::string_view, N>& allowed,
                                                              std::string_view type) {
    // A null slot means the key has not been seen yet, which is how a repeat is noticed. The
    // pointers are borrowed from the object, so they are valid only while it lives.
    std::array<const Json*, N> found{};
    for (const auto& [key, value] : core::json_object_members(object)) {
        const auto it = std::find(allowed.begin(), allowed.end(), key);
        if (it == allowed.end()) {
            std::string expected;
            // Builds the list of allowed keys for the message, with a comma before every name but
            // the first.
            for (std::size_t i = 0; i < N; ++i) expected += fmt::format("{}`{}`", i ? ", " : "", allowed[i]);
            return std::unexpected(fmt::format("unknown field `{}`, expected one of {} in {}", key, expected, type));
        }
        auto& slot = found[static_cast<std::size_t>(it - allowed.begin())];
        if (slot) return std::unexpected(fmt::format("duplicate field `{}`", key));
        slot = &value;
    }
    return found;
}

// A null pointer means the key was absent. A JSON null is present but not a string, so it gets the
// type error and not the missing-field one.
std::expected<std::string, std::string> required_text(const Json* v, std::string_view key) {
    if (!v) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!v->is_string())
        return std::unexpected(fmt::format("invalid type: {}, expected a string for `{}`", core::describe_json_value(*v), key));
    return v->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_text(const Json* v, std::string_view key) {
    // An absent key and an explicit null both give an empty optional, while an empty string stays
    // a value.
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string())
        return std::unexpected(fmt::format("invalid type: {}, expected a string for `{}`", core::describe_json_value(*v), key));
    return std::optional<std::string>{v->get<std::string>()};
}

// Writing null instead of dropping the key keeps the set of keys the same for every payload.
Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::expected<ScheduleTemporal, std::string> schedule_temporal_from_json(const Json& v) {
    if (!v.is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected internally tagged enum ScheduleTemporal",
                                           core::describe_json_value(v)));
    // The tag is searched for in a pass of its own, because the allowed keys depend on it and it
    // may stand anywhere in the object. Going through all members, without stopping at the first
    // match, is what reveals a repeated tag.
    const Json* tag = nullptr;
    for (const auto& [key, value] : core::json_object_members(v)) {
        if (key != "temporalPrecision") continue;
        if (tag) return std::unexpected(std::string("duplicate field `temporalPrecision`"));
        tag = &value;
    }
    if (!tag) return std::unexpected(std::string("missing field `temporalPrecision`"));
    if (!tag->is_string()) return std::unexpected(std::string("invalid type: expected variant identifier"));
    const auto& name = tag->get_ref<const std::string&>();
    if (name == "date_time") {
        // Positions in this list are the indexes used on m below, so the two must change together.
        // The tag is listed although it has been read, since members would otherwise refuse it as
        // unknown.
        static constexpr std::array<std::string_view, 3> kKeys = {"temporalPrecision", "startsAtUtc", "timezone"};
        const auto m = QM_TRY(members(v, kKeys, "ScheduleTemporal"));
        // Both read before the record is made: an early return from inside its
        // braces would not destroy a member already built.
        auto starts = QM_TRY(required_text(m[1], "startsAtUtc"));
        auto zone = QM_TRY(required_text(m[2], "timezone"));
        return ScheduleDateTime{std::move(starts), std::move(zone)};
    }
    if (name == "date_only") {
        static constexpr std::array<std::string_view, 3> kKeys = {"temporalPrecision", "localDate", "timezone"};
        const auto m = QM_TRY(members(v, kKeys, "ScheduleTemporal"));
        auto day = QM_TRY(required_text(m[1], "localDate"));
        auto zone = QM_TRY(required_text(m[2], "timezone"));
        return ScheduleDateOnly{std::move(day), std::move(zone)};
    }
    if (name == "unknown") {
        static constexpr std::array<std::string_view, 2> kKeys = {"temporalPrecision", "originalTimeText"};
        const auto m = QM_TRY(members(v, kKeys, "ScheduleTemporal"));
        // With a single member nothing has been built yet when the read fails, so it can stay
        // inside the braces.
        return ScheduleUnknown{QM_TRY(required_text(m[1], "originalTimeText"))};
    }
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected one of `date_time`, `date_only`, `unknown`", name));
}

std::expected<ScheduleEventPayload, std::string> schedule_event_payload_from_json(const Json& v) {
    static constexpr std::array<std::string_view, 7> kKeys = {"eventKind", "title",     "procedureId",     "temporal",
                                                             "venue",     "courtroom", "originalTimeText"};
    // Both input forms fill this array in the order of kKeys, so the reading below does not need
    // to know which one was given.
    std::array<const Json*, 7> m{};
    // In the array form position stands for the key, so the title is element 1 and the temporal
    // element 3. All seven must be there; an absent venue is written as null, not left out.
    if (v.is_array()) {
        if (v.size() != kKeys.size())
            return std::unexpected(
                fmt::format("invalid length {}, expected struct ScheduleEventPayload with 7 elements", v.size()));
        for (std::size_t i = 0; i < kKeys.size(); ++i) m[i] = &v[i];
    } else if (v.is_object()) {
        m = QM_TRY(members(v, kKeys, "ScheduleEventPayload"));
    } else {
        return std::unexpected(
            fmt::format("invalid type: {}, expected struct ScheduleEventPayload", core::describe_json_value(v)));
    }
    // Fields are read in key order, and the first bad one ends the reading with its text.
    ScheduleEventPayload p;
    const auto kind = QM_TRY(required_text(m[0], "eventKind"));
    // The kind is checked but not stored, since the payload already starts as a hearing.
    if (kind != "hearing") return std::unexpected(fmt::format("unknown variant `{}`, expected `hearing`", kind));
    p.title = QM_TRY(required_text(m[1], "title"));
    p.procedure_id = QM_TRY(required_text(m[2], "procedureId"));
    if (!m[3]) return std::unexpected(std::string("missing field `temporal`"));
    p.temporal = QM_TRY(schedule_temporal_from_json(*m[3]));
    p.venue = QM_TRY(optional_text(m[4], "venue"));
    p.courtroom = QM_TRY(optional_text(m[5], "courtroom"));
    p.original_time_text = QM_TRY(required_text(m[6], "originalTimeText"));
    return p;
}

// Broken JSON and JSON of the wrong shape both come back as plain text in the error, so callers
// have one path for the two.
std::expected<ScheduleEventPayload, std::string> read_schedule_event_payload(std::string_view json_text) {
    auto parsed = core::parse_json_for_decoding(json_text);
    if (!parsed) return std::unexpected(parsed.error().text());
    return schedule_event_payload_from_json(parsed->value);
}

Json schedule_temporal_to_json(const ScheduleTemporal& temporal) {
    Json t = Json::object();
    // The tag goes in first and comes from the same names the reader accepts, so a written
    // temporal is read back as the same alternative.
    t["temporalPrecision"] = std::string(temporal_precision_name(temporal));
    if (const auto* dt = std::get_if<ScheduleDateTime>(&temporal)) {
        t["startsAtUtc"] = dt->starts_at_utc;
        t["timezone"] = dt->timezone;
    } else if (const auto* d = std::get_if<ScheduleDateOnly>(&temporal)) {
        t["localDate"] = d->local_date;
        t["timezone"] = d->timezone;
    } else {
        t["originalTimeText"] = std::get<ScheduleUnknown>(temporal).original_time_text;
    }
    return t;
}

// The order of these assignments is the key order of the output, so moving one changes the written
// text.
Json schedule_event_payload_to_json(const ScheduleEventPayload& p) {
    Json j = Json::object();
    j["eventKind"] = "hearing";
    j["title"] = p.title;
    j["procedureId"] = p.procedure_id;
    j["temporal"] = schedule_temporal_to_json(p.temporal);
    j["venue"] = text_or_null(p.venue);
    j["courtroom"] = text_or_null(p.courtroom);
    j["originalTimeText"] = p.original_time_text;
    return j;
}

std::string schedule_event_payload_json(const ScheduleEventPayload& p) {
    return core::to_json_text(schedule_event_payload_to_json(p));
}

std::string schedule_temporal_json(const ScheduleTemporal& temporal) {
    return core::to_json_text(schedule_temporal_to_json(temporal));
}

}  // namespace qm::case_domain

namespace qm::core {

// The output is assigned only after a full success, so a failed decode leaves it as it was. The
// text from the reader is passed to the decoder, which attaches it to the end of this value.
JsonDecodeResult JsonCodec<case_domain::ScheduleEventPayload>::decode(const JsonDecoder& d, const Json& v,
                                                        case_domain::ScheduleEventPayload& out) {
    auto p = case_domain::schedule_event_payload_from_json(v);
    if (!p) return std::unexpected(d.error(v, JsonAnchor::End, std::move(p.error())));
    out = std::move(*p);
    return {};
}

// Replaces whatever the target held, and writes the same form as schedule_event_payload_json, so a
// payload inside a larger record looks the same as one stored alone.
void JsonCodec<case_domain::ScheduleEventPayload>::encode(const case_domain::ScheduleEventPayload& v, Json& out) {
    out = case_domain::schedule_event_payload_to_json(v);
}

}  // namespace qm::core
