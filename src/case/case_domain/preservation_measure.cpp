/*
 * Moves a preservation measure between enumerations, JSON and a validated form with a computed
 * expiry date. Text goes through the JSON parser, then a strict object reader that sorts the
 * members into slots by key before it converts them, so the caller gets a complete payload or the
 * first error. Validation takes a payload, reads the start date, derives the term from the asset
 * kind and returns a separate record. The codec at the end wraps the same reader and writer for
 * payloads nested in larger records.
 */
#include "case/case_domain/preservation_measure.h"

#include <date/date.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "case/case_domain/vocabulary.h"
#include "foundation/core/error.h"
#include "foundation/core/json_codec.h"

namespace qm::case_domain {

// The last enumerator breaks out to the final return, so a value outside the enumeration also
// yields `other_property` instead of running off the end.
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

std::string_view to_string(PreservationRenewalStatus status) {
    switch (status) {
        case PreservationRenewalStatus::not_renewed: return "not_renewed";
        case PreservationRenewalStatus::renewed: return "renewed";
        case PreservationRenewalStatus::released: break;
    }
    return "released";
}

// Compares against the to_string names, so both directions share one spelling. A new enumerator
// must be added to this list too, or its name would be written but not read back.
std::optional<PreservationAssetKind> parse_asset_kind(std::string_view name) {
    for (auto k : {PreservationAssetKind::bank_account, PreservationAssetKind::vehicle,
                   PreservationAssetKind::real_estate, PreservationAssetKind::other_property})
        if (to_string(k) == name) return k;
    return std::nullopt;
}

std::optional<PreservationMeasureKind> parse_measure_kind(std::string_view name) {
    for (auto k : {PreservationMeasureKind::freeze, PreservationMeasureKind::seal, PreservationMeasureKind::seize,
                   PreservationMeasureKind::other})
        if (to_string(k) == name) return k;
    return std::nullopt;
}

std::optional<PreservationRenewalStatus> parse_renewal_status(std::string_view name) {
    for (auto s : {PreservationRenewalStatus::not_renewed, PreservationRenewalStatus::renewed,
                   PreservationRenewalStatus::released})
        if (to_string(s) == name) return s;
    return std::nullopt;
}

// ---- JSON --------------------------------------------------------------------

namespace {

using core::Json;

// The position of a key here is its slot index in preservation_payload_from_json, where m[3] is
// `startedOn`. Reordering this array without changing the m[...] uses there would feed values to
// the wrong members.
constexpr std::array<std::string_view, 6> kKeys = {"assetKind",     "measureKind",  "assetLabel",
                                                  "startedOn",     "renewalStatus", "originalTimeText"};

// A null pointer stands for an absent key. A JSON null is present but not a string, so it gets the
// type error rather than the missing-field one.
std::expected<std::string, std::string> text_member(const Json* v, std::string_view key) {
    if (!v) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!v->is_string())
        return std::unexpected(
            fmt::format("invalid type: {}, expected a string for `{}`", core::describe_json_value(*v), key));
    return v->get<std::string>();
}

// Reads the text first, so absence and wrong type are reported before an unknown name. `names`
// serves only the error message and must be kept in step with what `parse` accepts.
template <class E>
std::expected<E, std::string> enum_member(const Json* v, std::string_view key, std::optional<E> (*parse)(std::string_view),
                                          std::string_view names) {
    const auto text = QM_TRY(text_member(v, key));
    const auto parsed = parse(text);
    if (!parsed) return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", text, names));
    return *parsed;
}

}  // namespace

std::expected<PreservationMeasurePayload, std::string> preservation_payload_from_json(const Json& v) {
    if (!v.is_object())
        return std::unexpected(
            fmt::format("invalid type: {}, expected struct PreservationMeasurePayload", core::describe_json_value(v)));
    std::array<const Json*, 6> m{};
    // Unknown and repeated keys are refused in this pass, before a value is converted, so they
    // take precedence over missing fields and wrong types.
    for (const auto& [key, value] : core::json_object_members(v)) {
        const auto it = std::find(kKeys.begin(), kKeys.end(), key);
        if (it == kKeys.end())
            return std::unexpected(fmt::format(
                "unknown field `{}`, expected one of `assetKind`, `measureKind`, `assetLabel`, `startedOn`, "
                "`renewalStatus`, `originalTimeText` in PreservationMeasurePayload",
                key));
        auto& slot = m[static_cast<std::size_t>(it - kKeys.begin())];
        // A filled slot means the key came before: a second `assetKind` finds m[0] set and is
        // refused instead of replacing the first.
        if (slot) return std::unexpected(fmt::format("duplicate field `{}`", key));
        slot = &value;
    }
    PreservationMeasurePayload p;
    p.asset_kind = QM_TRY(enum_member<PreservationAssetKind>(
        m[0], "assetKind", parse_asset_kind, "`bank_account`, `vehicle`, `real_estate`, `other_property`"));
    p.measure_kind = QM_TRY(
        enum_member<PreservationMeasureKind>(m[1], "measureKind", parse_measure_kind, "`freeze`, `seal`, `seize`, `other`"));
    p.asset_label = QM_TRY(text_member(m[2], "assetLabel"));
    p.started_on = QM_TRY(text_member(m[3], "startedOn"));
    p.renewal_status = QM_TRY(enum_member<PreservationRenewalStatus>(m[4], "renewalStatus", parse_renewal_status,
                                                                     "`not_renewed`, `renewed`, `released`"));
    p.original_time_text = QM_TRY(text_member(m[5], "originalTimeText"));
    return p;
}

std::expected<PreservationMeasurePayload, std::string> read_preservation_payload(std::string_view json_text) {
    auto parsed = core::parse_json_for_decoding(json_text);
    if (!parsed) return std::unexpected(parsed.error().text());
    return preservation_payload_from_json(parsed->value);
}

Json preservation_payload_to_json(const PreservationMeasurePayload& p) {
    Json j = Json::object();
    j["assetKind"] = std::string(to_string(p.asset_kind));
    j["measureKind"] = std::string(to_string(p.measure_kind));
    j["assetLabel"] = p.asset_label;
    j["startedOn"] = p.started_on;
    j["renewalStatus"] = std::string(to_string(p.renewal_status));
    j["originalTimeText"] = p.original_time_text;
    return j;
}

std::string preservation_payload_json(const PreservationMeasurePayload& p) {
    return core::to_json_text(preservation_payload_to_json(p));
}

// ---- the term ---------------------------------------------------------------

namespace {

// "%Y-%m-%d": four or more year digits, one or two for month and day, the
// whole text, a real date.
std::optional<date::year_month_day> parse_ymd(std::string_view text) {
    // Reads up to `max` digits from `i` into `out`, leaves `i` on the first character not taken,
    // and succeeds when at least `min` were read. The cap keeps `123` from being a month: `12` is
    // taken and the `3` then fails the dash test.
    auto digits = [&](std::size_t& i, std::size_t min, std::size_t max, long long& out) {
        const std::size_t start = i;
        out = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && i - start < max) {
            out = out * 10 + (text[i] - '0');
            ++i;
        }
        return i - start >= min;
    };
    std::size_t i = 0;
    long long y = 0, m = 0, d = 0;
    // The bounds test must come before text[i++], which also steps over the dash.
    if (!digits(i, 4, 6, y) || i >= text.size() || text[i++] != '-') return std::nullopt;
    if (!digits(i, 1, 2, m) || i >= text.size() || text[i++] != '-') return std::nullopt;
    if (!digits(i, 1, 2, d) || i != text.size()) return std::nullopt;
    const date::year_month_day ymd{date::year{static_cast<int>(y)}, date::month{static_cast<unsigned>(m)},
                                   date::day{static_cast<unsigned>(d)}};
    // Digits alone do not make a date: 2023-02-29 and month 13 get this far and are refused here.
    if (!ymd.ok()) return std::nullopt;
    return ymd;
}

int years_of(PreservationAssetKind kind) {
    switch (kind) {
        case PreservationAssetKind::bank_account: return 1;
        case PreservationAssetKind::vehicle: return 2;
        case PreservationAssetKind::real_estate:
        case PreservationAssetKind::other_property: break;
    }
    return 3;
}

std::string ymd_text(const date::year_month_day& d) {
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                       static_cast<unsigned>(d.day()));
}

}  // namespace

std::optional<PreservationTerm> preservation_term(PreservationAssetKind asset_kind, std::string_view started_on) {
    const auto start = parse_ymd(started_on);
    if (!start) return std::nullopt;
    const int years = years_of(asset_kind);
    const date::year target_year = start->year() + date::years{years};
    const date::year_month_day_last last{target_year / start->month() / date::last};
    // The month is unchanged, so only 29 February can be lowered: 2024-02-29 plus one year becomes
    // 2025-02-28.
    const date::day day = std::min(start->day(), last.day());
    // Going through sys_days lets the subtraction cross month and year borders. A real-estate
    // start of 2024-01-01 gives 2027-01-01 and ends on 2026-12-31; a bank account from 2024-02-29
    // ends on 2025-02-27.
    const date::year_month_day end{date::sys_days{target_year / start->month() / day} - date::days{1}};
    const int y = static_cast<int>(end.year());
    // A start of 9999-06-01 with one year ends on 10000-05-31, which no longer fits four year
    // digits, so there is no term.
    if (!end.ok() || y < 0 || y > 9999) return std::nullopt;
    return PreservationTerm{years, ymd_text(end), std::string(kPreservationDurationRuleId)};
}

std::expected<ValidatedPreservationMeasure, PreservationMeasureError> validate_preservation_measure(
    const PreservationMeasurePayload& p) {
    if (!is_trimmed_non_empty(p.asset_label)) return std::unexpected(PreservationMeasureError::AssetLabelInvalid);
    if (!is_trimmed_non_empty(p.original_time_text))
        return std::unexpected(PreservationMeasureError::OriginalTimeTextInvalid);
    // preservation_term parses the date again but returns nullopt both for a bad date and for an
    // end out of range; parsing here first tells the two errors apart.
    const auto start = parse_ymd(p.started_on);
    if (!start) return std::unexpected(PreservationMeasureError::StartedOnInvalid);
    const auto term = preservation_term(p.asset_kind, p.started_on);
    if (!term) return std::unexpected(PreservationMeasureError::TermOutOfRange);
    ValidatedPreservationMeasure v;
    v.asset_label = p.asset_label;
    v.original_time_text = p.original_time_text;
    v.rule_version = term->rule_version;
    // The parsed date is written back padded, not the input text: for a bank account `2024-1-5` is
    // kept as `2024-01-05` and expires on `2025-01-04`.
    v.started_on = ymd_text(*start);
    v.expires_on = term->expires_on;
    v.duration_years = static_cast<uint32_t>(term->duration_years);
    v.renewal_status = p.renewal_status;
    v.asset_kind = p.asset_kind;
    v.measure_kind = p.measure_kind;
    return v;
}

}  // namespace qm::case_domain

namespace qm::core {

JsonDecodeResult JsonCodec<case_domain::PreservationMeasurePayload>::decode(const JsonDecoder& d, const Json& v,
                                                        case_domain::PreservationMeasurePayload& out) {
    // `out` is assigned only after a full read, so a failed decode leaves it as it was.
    auto p = case_domain::preservation_payload_from_json(v);
    if (!p) return std::unexpected(d.error(v, JsonAnchor::End, std::move(p.error())));
    out = std::move(*p);
    return {};
}

void JsonCodec<case_domain::PreservationMeasurePayload>::encode(const case_domain::PreservationMeasurePayload& v, Json& out) {
    out = case_domain::preservation_payload_to_json(v);
}

}  // namespace qm::core
