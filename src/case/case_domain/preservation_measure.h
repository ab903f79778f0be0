// One preservation measure (保全措施: a freeze, seal or seizure of an asset
// for a fixed term) as candidates, review actions and stored versions
// describe it: `PreservationMeasurePayload`, read strictly from JSON, and
// `validate_preservation_measure`, which checks it and derives its legal
// term (duration, rule version, expiry).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"

namespace qm::case_domain {

enum class PreservationAssetKind { bank_account, vehicle, real_estate, other_property };
enum class PreservationMeasureKind { freeze, seal, seize, other };
enum class PreservationRenewalStatus { not_renewed, renewed, released };

// The names used in JSON and in the database.
std::string_view to_string(PreservationAssetKind kind);
std::string_view to_string(PreservationMeasureKind kind);
std::string_view to_string(PreservationRenewalStatus status);
// Exact names only (case-sensitive, no trimming).
std::optional<PreservationAssetKind> parse_asset_kind(std::string_view name);
std::optional<PreservationMeasureKind> parse_measure_kind(std::string_view name);
std::optional<PreservationRenewalStatus> parse_renewal_status(std::string_view name);

struct PreservationMeasurePayload {
    PreservationAssetKind asset_kind = PreservationAssetKind::other_property;
    PreservationMeasureKind measure_kind = PreservationMeasureKind::other;
    std::string asset_label;
    std::string started_on;  // "%Y-%m-%d"
    PreservationRenewalStatus renewal_status = PreservationRenewalStatus::not_renewed;
    std::string original_time_text;
    bool operator==(const PreservationMeasurePayload&) const = default;
};

// Strict reading: an object of exactly the six keys, none repeated, the
// enumerations by their exact names. The error is the JSON reader's text.
std::expected<PreservationMeasurePayload, std::string> read_preservation_payload(std::string_view json_text);
std::expected<PreservationMeasurePayload, std::string> preservation_payload_from_json(const core::Json& value);
// Keys in declaration order.
core::Json preservation_payload_to_json(const PreservationMeasurePayload& payload);
std::string preservation_payload_json(const PreservationMeasurePayload& payload);

// ---- the statutory term -----------------------------------------------------

inline constexpr std::string_view kPreservationDurationRuleId = "prc_cpl_preservation_duration_v1";

struct PreservationTerm {
    int duration_years = 0;
    std::string expires_on;  // "YYYY-MM-DD"
    std::string rule_version;
};
// Bank account 1 year, vehicle 2, real estate and other property 3; the end
// is the start plus 12 months per year (the day kept, lowered to the last
// day of a shorter month), one day earlier. None when `started_on` does not
// read as "%Y-%m-%d" or the end falls outside years 0..9999.
std::optional<PreservationTerm> preservation_term(PreservationAssetKind asset_kind, std::string_view started_on);

struct ValidatedPreservationMeasure {
    std::string asset_label;
    std::string original_time_text;
    std::string rule_version;
    std::string started_on;  // "YYYY-MM-DD"
    std::string expires_on;  // "YYYY-MM-DD"
    uint32_t duration_years = 0;
    PreservationRenewalStatus renewal_status = PreservationRenewalStatus::not_renewed;
    PreservationAssetKind asset_kind = PreservationAssetKind::other_property;
    PreservationMeasureKind measure_kind = PreservationMeasureKind::other;
};

// In the order of checking.
enum class PreservationMeasureError { AssetLabelInvalid, OriginalTimeTextInvalid, StartedOnInvalid, TermOutOfRange };

// Labels and texts must be non-empty and carry no surrounding white space
// (they are refused, not trimmed); the start must be a real date.
std::expected<ValidatedPreservationMeasure, PreservationMeasureError> validate_preservation_measure(
    const PreservationMeasurePayload& payload);

}  // namespace qm::case_domain

// The payload as a member of a record decoded by the codec (a review action).
template <>
struct qm::core::JsonCodec<qm::case_domain::PreservationMeasurePayload> {
    static JsonDecodeResult decode(const JsonDecoder& d, const Json& v, qm::case_domain::PreservationMeasurePayload& out);
    static void encode(const qm::case_domain::PreservationMeasurePayload& v, Json& out);
};
