// The bid radar's records: its settings, the drafts the sources build, what
// a detail page yields, a source's outcome, the progress of a run, the list
// filter of the front end and the error value with its Chinese sentences.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/core/json.h"

namespace qm::bid_radar {

using core::Json;

struct BidRadarSettings {
    bool enabled = false;
    std::vector<std::string> regions;
    std::vector<std::string> cities;
    std::optional<std::int64_t> min_budget_cents;
    std::vector<std::string> exclude_keywords;
    std::optional<std::string> last_run_at;
    std::optional<std::string> last_run_result;
    bool operator==(const BidRadarSettings&) const = default;
};

struct BidNoticeDraft {
    std::string id;
    std::string source_id;
    std::string source_url;
    std::string title;
    std::string published_at;
    std::string raw_hash;
    std::vector<std::string> matched_keywords;
    std::string first_seen_at;
    std::string last_seen_at;
    std::optional<std::string> project_no;
    std::optional<std::string> purchaser_name;
    std::optional<std::string> agency_name;
    std::optional<std::string> platform_name;
    std::optional<std::string> region;
    std::optional<std::string> category_code;
    std::optional<std::string> category_raw;
    std::optional<std::string> notice_type;
    std::optional<std::int64_t> budget_amount_cents;
    std::optional<std::string> bid_deadline;
    std::optional<std::string> open_time;
    std::optional<std::string> doc_get_deadline;
    std::optional<std::string> contact_name;
    std::optional<std::string> contact_phone;
    std::optional<std::string> legal_service_tag;
};

struct BidAwardDraft {
    std::string id;
    std::string source_id;
    std::string source_url;
    std::string title;
    std::string package_no;
    std::string first_seen_at;
    std::string last_seen_at;
    std::optional<std::string> project_no;
    std::optional<std::string> purchaser_name;
    std::optional<std::string> region;
    std::optional<std::string> platform_name;
    std::optional<std::string> winner_name;
    std::optional<std::string> winner_credit_code;
    std::optional<std::int64_t> award_amount_cents;
    std::optional<std::string> award_date;
    std::optional<std::string> notice_id;
    std::optional<std::string> raw_summary;
};

// The award fields of one award page or table.
struct AwardPart {
    std::optional<std::int64_t> award_amount_cents;
    std::string package_no;
    std::optional<std::string> winner_name;
    std::optional<std::string> winner_credit_code;
};

// What one detail page yields; every field may be missing.
struct BidNoticeDetail {
    std::optional<std::int64_t> budget_amount_cents;
    std::optional<std::string> title;
    std::optional<std::string> project_no;
    std::optional<std::string> purchaser_name;
    std::optional<std::string> agency_name;
    std::optional<std::string> region;
    std::optional<std::string> category_raw;
    std::optional<std::string> category_code;
    std::optional<std::string> bid_deadline;
    std::optional<std::string> open_time;
    std::optional<std::string> doc_get_deadline;
    std::optional<std::string> contact_name;
    std::optional<std::string> contact_phone;
    std::optional<std::string> published_at;
};

struct SourceOutcome {
    std::string source_id;
    std::uint64_t scanned = 0;
    std::uint64_t region_matched = 0;
    std::uint64_t keyword_matched = 0;
    std::uint64_t inserted = 0;
    std::uint64_t updated = 0;
    std::uint64_t skipped_already_seen = 0;
    std::vector<std::string> failures;
    bool rate_limited = false;
    std::uint64_t awards_inserted = 0;
    std::uint64_t awards_scanned = 0;
    std::vector<std::string> notes;
    // Pages answered during the run, for the run's summary only (not part
    // of the outcome's JSON).
    std::uint64_t list_pages_fetched = 0;
    std::uint64_t detail_pages_fetched = 0;
};

struct BidRadarProgress {
    std::string run_id;
    std::string source_id;
    std::string source_name;
    std::int64_t index = 0;
    std::int64_t total = 0;
    std::string stage;
    std::optional<std::int64_t> scanned;
    std::optional<std::int64_t> keyword_matched;
    std::optional<std::int64_t> inserted;
    std::optional<std::int64_t> updated;
    std::optional<std::string> failure;
    std::optional<std::int64_t> elapsed_ms;
};

struct BidRadarRunSummary {
    std::string started_at;
    std::string finished_at;
    std::uint64_t list_pages_fetched = 0;
    std::uint64_t detail_pages_fetched = 0;
    std::uint64_t candidates = 0;
    std::uint64_t skipped_already_seen = 0;
    std::uint64_t inserted = 0;
    std::uint64_t updated = 0;
    bool rate_limited = false;
    std::uint64_t scanned = 0;
    std::uint64_t region_matched = 0;
    std::uint64_t keyword_matched = 0;
    std::uint64_t awards_inserted = 0;
    std::vector<SourceOutcome> sources;
    std::string message;
};

enum class DeadlineState { All, Open, Expired };
enum class BidRadarSort { DeadlineAsc, PublishedDesc, BudgetDesc, BudgetAsc };

// The front end's filter over the stored notices.
struct BidNoticeQuery {
    bool include_ignored = false;
    bool starred_only = false;
    bool known_region_only = false;
    std::optional<std::string> search;
    std::vector<std::string> regions;
    std::vector<std::string> cities;
    std::vector<std::string> notice_types;
    std::vector<std::string> source_ids;
    std::optional<std::int64_t> min_budget_cents;
    std::optional<std::int64_t> max_budget_cents;
    std::optional<std::string> published_from;
    std::optional<std::string> published_to;
    DeadlineState deadline_state = DeadlineState::All;
    BidRadarSort sort = BidRadarSort::DeadlineAsc;
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;
};

// The radar's section of the diagnostics bundle.
struct BidRadarDiagnostic {
    std::optional<BidRadarSettings> settings;
    std::optional<std::int64_t> notices_total;
    std::optional<std::int64_t> notices_open;
    std::optional<std::int64_t> notices_ignored;
    std::optional<std::int64_t> awards_total;
    std::vector<std::string> errors;
};

// The one error value of the radar; text() is the sentence the user reads.
struct BidRadarError {
    enum class Kind { Database, Fetch, RateLimited, Parse, AlreadyRunning };
    Kind kind = Kind::Database;
    std::string source_name;  // empty for Database and AlreadyRunning
    std::string message;      // the message, or the address for RateLimited
    // A Fetch that made no connection (no name, no route, no answer to the
    // connect): the site is out of reach for now.
    bool unreachable = false;
    // A Fetch answered with a failing HTTP status: that status.
    std::optional<int> http_status = std::nullopt;

    static BidRadarError database(std::string message);
    static BidRadarError fetch(std::string source_name, std::string message);
    static BidRadarError rate_limited(std::string source_name, std::string address);
    static BidRadarError parse(std::string source_name, std::string message);
    static BidRadarError already_running();
    std::string text() const;
};

Json settings_to_json(const BidRadarSettings& settings);
Json outcome_to_json(const SourceOutcome& outcome);
Json progress_to_json(const BidRadarProgress& progress);
Json run_summary_to_json(const BidRadarRunSummary& summary);
Json diagnostic_to_json(const BidRadarDiagnostic& diagnostic);

}  // namespace qm::bid_radar
