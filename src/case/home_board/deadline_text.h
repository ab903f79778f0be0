// Free Chinese text of hearings and preservation measures, as the calendar,
// the reminder feed and the hearing backfill read it: whether a timeline item
// is a hearing or a preservation, when a measure started and expires, and how
// a hearing place splits into court, courtroom and venue. Pure functions over
// texts and dates; the phrase readers below them (dates, 自/起 and 至/止,
// clock times, terms, property words) are the timeline promotion's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::home_board {

struct HearingPlace {
    std::optional<std::string> courtroom, court, venue;
    bool operator==(const HearingPlace&) const = default;
};

// Asset kind codes: 0 bank account, 1 vehicle, 2 real estate, 3 other property.
using PreservationAssetCode = int;
std::optional<PreservationAssetCode> preservation_asset_code(std::string_view text);
std::string_view preservation_asset_kind_name(PreservationAssetCode code);

// Bytes of the leading run of numeral characters (digits, full-width digits
// and Chinese numerals).
size_t numeral_prefix_len(std::string_view text);

// The address written after "地址:" / "地址：" (not 住所地址, 送达地址 …), up to
// the end of the line or clause, 1 to 60 characters.
std::optional<std::string> address_after_label(std::optional<std::string_view> text);
// The place text once a summons' appearance time and address clauses are cut.
std::optional<std::string> extract_appearance_time(std::optional<std::string_view> text);
// That place text when it names a courtroom (holds "庭").
std::optional<std::string> courtroom_from_text(std::optional<std::string_view> text);
// The labelled address, else the cleaned place text.
std::optional<std::string> venue_from_text(std::optional<std::string_view> text);

HearingPlace split_hearing_place(std::optional<std::string_view> court, std::optional<std::string_view> venue,
                                 std::optional<std::string_view> courtroom);

// The base title with " · court", " · venue" and " · courtroom" appended,
// each only when present and not already in the title.
std::string hearing_reminder_title(std::string_view base_title, std::optional<std::string_view> court,
                                   std::optional<std::string_view> venue, std::optional<std::string_view> courtroom);

// ---- timeline items ---------------------------------------------------------

bool is_hearing_timeline_item(std::string_view event, std::optional<std::string_view> date,
                              std::optional<std::string_view> note);
bool mentions_preservation(std::string_view event, std::optional<std::string_view> note);
std::optional<std::string> preservation_start_date(std::string_view event, std::optional<std::string_view> date,
                                                   std::optional<std::string_view> note);
std::optional<PreservationAssetCode> infer_preservation_asset_kind(std::string_view event,
                                                                   std::optional<std::string_view> note,
                                                                   std::optional<std::string_view> date,
                                                                   std::optional<std::string_view> expiry);
std::optional<std::string> derive_preservation_expiry(std::string_view event, std::optional<std::string_view> date,
                                                      std::optional<std::string_view> note,
                                                      std::optional<std::string_view> expiry);

struct PreservationMeasureRef {
    std::string label;  // the case id
    std::optional<uint32_t> term_years;
    std::optional<std::string> due_day, start_day;  // date keys
};
bool same_preservation_measure(const PreservationMeasureRef& a, const PreservationMeasureRef& b);
// The term an asset kind implies: 1, 2, 3, 3 years.
std::optional<uint32_t> preservation_term_of(std::optional<PreservationAssetCode> code);

}  // namespace qm::home_board
