// The opposing lawyer's "power" card: the public judgments the legal-data
// service lists for one lawyer (one page, then yearly top-ups under a
// budget of 40 credits), and the light-hearted six-axis profile made from
// them, with its tier and nickname. The search talks only to the search
// call it is handed; the scoring is pure computation (today is passed in).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/core/json.h"
#include "enforcement/judge_appeals/judge_appeals.h"

namespace qm::opposing_lawyer {

using core::Json;
using CivilDate = std::chrono::year_month_day;

// One lawyer to search and score.
struct LawyerIdentity {
    std::string name;                 // never empty
    std::optional<std::string> firm;
    std::vector<std::string> notes;   // gathered before the search, in order
    std::optional<std::string> source;  // the user's: "settings" or "case_materials"
};

// ---------------------------------------------------------------- the search

// The small record kept of one listed judgment.
struct LawyerCaseRecord {
    std::string key;  // the document id, else its case number
    std::string spcx;
    std::vector<std::string> ay;
    std::string jbdw, xzqh_c, jafs;
    std::optional<CivilDate> cprq;
    bool operator==(const LawyerCaseRecord&) const = default;
};

// "%Y-%m-%d" or "%Y/%m/%d" of the first 10 characters, else "%Y年%m月%d日"
// of the whole trimmed text.
std::optional<CivilDate> parse_record_date(const Json& value);
// None for an element that is not an object or has neither `id` nor `ah`.
std::optional<LawyerCaseRecord> parse_lawyer_case_record(const Json& element);

struct ResponseRecords {
    std::vector<LawyerCaseRecord> records;
    std::uint32_t total = 0;
};
ResponseRecords lawyer_records_from_response(const Json& response);
// The first record of every key, in order.
std::vector<LawyerCaseRecord> dedupe_lawyer_records(std::vector<LawyerCaseRecord> records);

// The list search's arguments; a year asks for that calendar year only.
Json lawyer_search_request(const LawyerIdentity& identity, std::optional<int> year);

// What one legal-data call answered: the response and the credits it
// reported (0 when it was served from memory).
using CapabilityReply = judge_appeals::CapabilityAnswer;
// One list search; the failure is the text to show.
using LawyerSearchCall = std::function<std::expected<CapabilityReply, std::string>(const Json& arguments)>;

inline constexpr std::uint32_t kLawyerSearchBudget = 40;
inline constexpr std::uint32_t kLawyerSearchPrice = 5;

struct LawyerCaseSearch {
    std::vector<LawyerCaseRecord> records;  // distinct, in the order first found
    std::vector<std::string> notes;
    std::uint32_t total = 0;                // what the first response reported
    std::uint32_t credits_used = 0;
};
// One page, then one request a year (newest first, at most 16 years) while
// fewer distinct records than the reported total are held and the budget
// allows; the failure is the first request's text.
std::expected<LawyerCaseSearch, std::string> search_lawyer_cases(const LawyerSearchCall& search,
                                                                 const LawyerIdentity& identity, CivilDate today);

// ---------------------------------------------------------------- the scoring

// What the case itself says (either may be unknown).
struct ScoutCaseContext {
    std::optional<std::string> cause, court;
};

struct PowerAxis {
    std::string key, label;
    std::uint32_t score = 0;  // 0..100
    std::string basis;
};

struct LawyerPowerProfile {
    std::vector<PowerAxis> axes;  // volume, focus, home, depth, tenure, grit
    std::string title;
    std::optional<std::string> top_cause;
    std::string home_region;
    std::string tier;
    std::optional<std::pair<int, int>> years;
    std::uint32_t litigation_estimate = 0;
    std::uint32_t sample = 0;
    std::uint32_t overall = 0;
    bool estimated = false;
};

// A first-instance, appeal or retrial record (enforcement and special
// procedures do not count).
bool is_litigation_record(const LawyerCaseRecord& record);
std::optional<std::string> last_cause_of_record(const LawyerCaseRecord& record);
// The first labelled piece of a court text that names a court.
std::optional<std::string> court_key_from_text(std::string_view text);
// The first 120 characters, "…" appended when the note was longer.
std::string truncate_note(std::string_view note);

// None when no record is a litigation record.
std::optional<LawyerPowerProfile> score_lawyer_power(const std::vector<LawyerCaseRecord>& records,
                                                     std::uint32_t fetched, std::uint32_t total,
                                                     const ScoutCaseContext& context, CivilDate today);
// The card object of one lawyer (at most four notes).
Json lawyer_power_json(const LawyerIdentity& identity, const LawyerPowerProfile& profile,
                       const std::vector<std::string>& notes);

}  // namespace qm::opposing_lawyer
