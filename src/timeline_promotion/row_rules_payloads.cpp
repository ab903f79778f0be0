// Names of the kinds and the JSON form of the candidate payloads.
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "timeline_promotion/timeline_promotion.h"

namespace qm::timeline_promotion {

// The other case breaks out to the return after the switch, so a value outside the enumerators
// also yields "other".
std::string_view to_string(TimelineRowKind kind) {
    switch (kind) {
        case TimelineRowKind::hearing: return "hearing";
        case TimelineRowKind::preservation: return "preservation";
        case TimelineRowKind::other: break;
    }
    return "other";
}

std::string_view to_string(PreservationAssetKind kind) {
    switch (kind) {
        case PreservationAssetKind::bank_account: return "bank_account";
        case PreservationAssetKind::vehicle: return "vehicle";
        case PreservationAssetKind::real_estate: return "real_estate";
        case PreservationAssetKind::other_property: break;
    }
    return "other_property";
}

std::string_view to_string(PreservationMeasureKind kind) {
    switch (kind) {
        case PreservationMeasureKind::freeze: return "freeze";
        case PreservationMeasureKind::seal: return "seal";
        case PreservationMeasureKind::seize: return "seize";
        case PreservationMeasureKind::other: break;
    }
    return "other";
}

// Here the fallback name is "released", so an out-of-range status would be written as released.
std::string_view to_string(PreservationRenewalStatus status) {
    switch (status) {
        case PreservationRenewalStatus::not_renewed: return "not_renewed";
        case PreservationRenewalStatus::renewed: return "renewed";
        case PreservationRenewalStatus::released: break;
    }
    return "released";
}

// Compares the name with the to_string form of each listed kind, so the spellings live in one
// place. "vehicle" fails against bank_account and matches next; "Vehicle" matches nothing and
// gives nullopt.
std::optional<PreservationAssetKind> parse_asset_kind(std::string_view name) {
    for (auto k : {PreservationAssetKind::bank_account, PreservationAssetKind::vehicle,
                   PreservationAssetKind::real_estate, PreservationAssetKind::other_property})
        if (to_string(k) == name) return k;
    return std::nullopt;
}

// "other" is a real name here and parses to other, while an unknown word such as "lock" gives
// nullopt rather than falling back to other.
std::optional<PreservationMeasureKind> parse_measure_kind(std::string_view name) {
    for (auto k : {PreservationMeasureKind::freeze, PreservationMeasureKind::seal, PreservationMeasureKind::seize,
                   PreservationMeasureKind::other})
        if (to_string(k) == name) return k;
    return std::nullopt;
}

std::optional<PreservationRenewalStatus> parse_renewal_status(std::string_view name) {
    // A new status has to be added to this list as well as to to_string, or its name would not
    // parse.
    for (auto s : {PreservationRenewalStatus::not_renewed, PreservationRenewalStatus::renewed,
                   PreservationRenewalStatus::released})
        if (to_string(s) == name) return s;
    return std::nullopt;
}

namespace {

// The precision decides which keys appear: a date_only value carries localDate and timezone but no
// startsAtUtc, and an unknown one carries just the original text beside its precision. A precision
// outside the three cases would leave an empty object.
core::Json temporal_value(const ScheduleTemporal& t) {
    core::Json j = core::Json::object();
    switch (t.precision) {
        case TemporalPrecision::date_time:
            j["temporalPrecision"] = "date_time";
            j["startsAtUtc"] = t.starts_at_utc;
            j["timezone"] = t.timezone;
            break;
        case TemporalPrecision::date_only:
            j["temporalPrecision"] = "date_only";
            j["localDate"] = t.local_date;
            j["timezone"] = t.timezone;
            break;
        case TemporalPrecision::unknown:
            j["temporalPrecision"] = "unknown";
            j["originalTimeText"] = t.original_time_text;
            break;
    }
    return j;
}

// Absence becomes null so the key stays in the payload; a present but empty text stays "".
core::Json optional_text(const std::optional<std::string>& v) { return v ? core::Json(*v) : core::Json(nullptr); }

}  // namespace

std::string schedule_temporal_json(const ScheduleTemporal& temporal) {
    return core::to_json_text(temporal_value(temporal));
}

std::string schedule_event_payload_json(const ScheduleEventPayload& p) {
    core::Json j = core::Json::object();
    j["eventKind"] = "hearing";
    j["title"] = p.title;
    j["procedureId"] = p.procedure_id;
    // Nested as an object; the text from schedule_temporal_json would end up here as an escaped
    // string.
    j["temporal"] = temporal_value(p.temporal);
    j["venue"] = optional_text(p.venue);
    j["courtroom"] = optional_text(p.courtroom);
    // Written whatever the precision; for an unknown one the temporal object holds its own
    // originalTimeText as well.
    j["originalTimeText"] = p.original_time_text;
    return core::to_json_text(j);
}

std::string preservation_payload_json(const PreservationMeasurePayload& p) {
    core::Json j = core::Json::object();
    // The kinds and the status are stored under their to_string names, which the parse functions
    // above read back.
    j["assetKind"] = to_string(p.asset_kind);
    j["measureKind"] = to_string(p.measure_kind);
    j["assetLabel"] = p.asset_label;
    j["startedOn"] = p.started_on;
    j["renewalStatus"] = to_string(p.renewal_status);
    j["originalTimeText"] = p.original_time_text;
    return core::to_json_text(j);
}

}  // namespace qm::timeline_promotion
