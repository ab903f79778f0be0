// The construction radar's store, refresh and briefing: construction tender
// notices from 江苏公共资源交易网's full-text search, scored against the
// user's settings (region, keywords, budget, deadline, completeness) and
// shown as a ranked list with a short Markdown briefing. Only a summary and
// the link of each notice are kept.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/commands/command_table.h"
#include "enforcement/construction_intel/construction_opportunity_commands.h"
#include "foundation/core/cancel.h"
#include "foundation/db/database.h"

namespace qm::construction_intel {

struct ConstructionOpportunity {
    std::string id, source_id, source_url, title;
    std::optional<std::string> project_no, purchaser_name, agency_name, platform_name, region, notice_type, category_raw;
    std::optional<std::int64_t> budget_amount_cents;
    std::optional<std::string> bid_deadline;
    std::string published_at;
    std::vector<std::string> matched_keywords;
    std::optional<std::string> opportunity_tag;
    std::int32_t score = 0;
    std::vector<std::string> score_reasons;
    std::string raw_hash;
    bool ignored = false, starred = false;
    std::string first_seen_at, last_seen_at;
};
Json opportunity_to_json(const ConstructionOpportunity& o);

struct OpportunityListFilter {
    bool include_ignored = false;
    bool open_only = false;
    std::optional<std::string> now_rfc3339;
};
// The `filter` argument: a missing one lists passed deadlines too, `{}`
// does not.
OpportunityListFilter opportunity_filter_from_json(const Json* filter);

ConstructionIntelSettings default_construction_intel_settings();
std::vector<std::string> parse_string_list_json(std::string_view text);
std::string string_list_json(const std::vector<std::string>& items);

std::expected<ConstructionIntelSettings, std::string> load_construction_intel_settings(const db::V5Database& database);
std::expected<void, std::string> record_construction_run(const db::V5Database& database, std::string_view run_at,
                                                         std::string_view result);
std::expected<void, std::string> upsert_construction_opportunity(const db::V5Database& database,
                                                                 const ConstructionOpportunity& o);
// The 500 best by score and date, then the filter (open rows: no deadline,
// or one not before `comparison_time`).
std::expected<std::vector<ConstructionOpportunity>, std::string> list_construction_opportunities(
    const db::V5Database& database, const OpportunityListFilter& filter, std::string_view comparison_time);

// One hit of the site's full-text search.
struct JsRecord {
    std::optional<std::string> title, titlenew, categoryname, categorynum, zhuanzainew, fieldvalue, infodatepx, linkurl;
};
std::vector<std::string> construction_search_words(const ConstructionIntelSettings& settings);
Json jsggzy_search_body(std::string_view word, std::int64_t offset);
std::expected<std::vector<JsRecord>, std::string> parse_jsggzy_search_response(std::string_view text);
std::pair<std::optional<std::string>, std::optional<std::string>> split_jiangsu_region(std::string_view text);
std::string opportunity_raw_hash(std::string_view title, std::string_view published, std::string_view source_url);
std::string opportunity_id(std::string_view source_id, const std::optional<std::string>& project_no,
                           std::string_view source_url, std::string_view raw_hash);

struct ScoreInput {
    std::optional<std::int64_t> budget_cents;
    std::optional<std::int64_t> min_budget_cents;
    std::string title, source_url, published;
    std::vector<std::string> regions, cities, include_keywords, exclude_keywords;
    std::string now;
    std::optional<std::string> region, category_name, category_code, deadline, detail_text;
};
struct OpportunityScore {
    std::vector<std::string> reasons;
    std::vector<std::string> matched_keywords;
    std::int32_t score = 0;
    bool deadline_passed = false;
};
OpportunityScore score_opportunity(const ScoreInput& in);

// Nothing for a hit that is no tender notice, has no link, or is excluded.
std::optional<ConstructionOpportunity> jsggzy_record_to_opportunity(const JsRecord& record,
                                                                    const ConstructionIntelSettings& settings,
                                                                    std::string_view run_time,
                                                                    std::string_view site_origin);

struct ConstructionIntelDigest {
    std::string markdown;
    std::vector<std::string> top_followups, watch_items, actions, source_failures;
};
Json digest_to_json(const ConstructionIntelDigest& d);
ConstructionIntelDigest build_construction_digest(const std::vector<ConstructionOpportunity>& items,
                                                  const std::vector<std::string>& failures, std::string_view time);
std::vector<std::string> last_run_failure_lines(const std::optional<std::string>& last_run_result);

// The site request, passed in by the application: the HTTP side (size
// bound, status, rate-limit page) is the bid radar's.
struct JsggzySearchAnswer {
    enum class Kind { ok, rate_limited, failed };
    Kind kind = Kind::ok;
    std::string text;  // the page, or the failure's text
};
struct ConstructionIntelFetcher {
    std::string site_origin = "http://jsggzy.jszwfw.gov.cn";
    // The configured host at the time of a refresh, over `site_origin`;
    // empty: not configured.
    std::function<std::string()> configured_origin;
    using Post = std::function<JsggzySearchAnswer(const std::string& url, const std::string& referer,
                                                  const Json& body, const core::CancelToken& cancel)>;
    // Once per refresh, before its first request: the request function on a
    // fresh client, or the failure text when no client can be made (the
    // refresh then sends nothing).
    std::function<std::expected<Post, std::string>()> open;
    std::chrono::milliseconds pause{3000};
};

// True while a refresh runs.
struct ConstructionIntelRunLock {
    std::atomic<bool> running{false};
};

// construction_intel_refresh (state runLock, database and the fetcher) and
// construction_intel_list (state database).
void register_construction_radar_commands(commands::CommandTable& table);

}  // namespace qm::construction_intel
