// How the radar's records are read from and written to JSON.
#pragma once

#include <string_view>

#include "enforcement/bid_radar/records.h"
#include "foundation/core/json_codec.h"

// Each entry ties a member, named by its pointer, to the key used in JSON. Renaming a member
// breaks the build here, while changing a key string compiles and silently changes the format.
// Among the three lists only cities is marked use_default; regions and excludeKeywords are not, so
// the lists are not declared alike.
template <>
struct qm::core::JsonRecord<qm::bid_radar::BidRadarSettings> {
    using S = qm::bid_radar::BidRadarSettings;
    static constexpr std::string_view name = "BidRadarSettings";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&S::enabled>("enabled"),
        json_field<&S::regions>("regions"),
        json_field<&S::cities>("cities", {.use_default = true}),
        json_field<&S::min_budget_cents>("minBudgetCents"),
        json_field<&S::exclude_keywords>("excludeKeywords"),
        json_field<&S::last_run_at>("lastRunAt"),
        json_field<&S::last_run_result>("lastRunResult"),
    };
};

// The values are lower-case words, while record keys are in camel case. An enumerator added to
// DeadlineState has no JSON spelling until it gets a pair here.
template <>
struct qm::core::JsonEnum<qm::bid_radar::DeadlineState> {
    using E = qm::bid_radar::DeadlineState;
    static constexpr JsonVariant variants[] = {{E::All, "all"}, {E::Open, "open"}, {E::Expired, "expired"}};
};

// The spellings join words with underscores, as in "budget_desc", unlike the camel-case keys of
// the records. They are part of the format shared with the reader of the JSON, so the enumerators
// can be renamed freely but the strings cannot.
template <>
struct qm::core::JsonEnum<qm::bid_radar::BidRadarSort> {
    using E = qm::bid_radar::BidRadarSort;
    static constexpr JsonVariant variants[] = {{E::DeadlineAsc, "deadline_asc"},
                                               {E::PublishedDesc, "published_desc"},
                                               {E::BudgetDesc, "budget_desc"},
                                               {E::BudgetAsc, "budget_asc"}};
};

// The marker use_default stands on exactly the members that are not optional: the flags, the lists
// and the two enums, whose initial values in the struct are All and DeadlineAsc. The optional
// members, such as search, the budget bounds and limit, carry no marker, since unset is already a
// value for them. Keep this split when adding a filter.
template <>
struct qm::core::JsonRecord<qm::bid_radar::BidNoticeQuery> {
    using Q = qm::bid_radar::BidNoticeQuery;
    static constexpr std::string_view name = "BidNoticeQuery";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&Q::include_ignored>("includeIgnored", {.use_default = true}),
        json_field<&Q::starred_only>("starredOnly", {.use_default = true}),
        json_field<&Q::known_region_only>("knownRegionOnly", {.use_default = true}),
        json_field<&Q::search>("search"),
        json_field<&Q::regions>("regions", {.use_default = true}),
        json_field<&Q::cities>("cities", {.use_default = true}),
        json_field<&Q::notice_types>("noticeTypes", {.use_default = true}),
        json_field<&Q::source_ids>("sourceIds", {.use_default = true}),
        json_field<&Q::min_budget_cents>("minBudgetCents"),
        json_field<&Q::max_budget_cents>("maxBudgetCents"),
        json_field<&Q::published_from>("publishedFrom"),
        json_field<&Q::published_to>("publishedTo"),
        json_field<&Q::deadline_state>("deadlineState", {.use_default = true}),
        json_field<&Q::sort>("sort", {.use_default = true}),
        json_field<&Q::limit>("limit"),
        json_field<&Q::offset>("offset"),
    };
};

// A member missing from this table stays out of the JSON, as the two page counters do. The run
// summary nests its sources through this same record, so page counts appear there only as totals
// and not per source.
template <>
struct qm::core::JsonRecord<qm::bid_radar::SourceOutcome> {
    using O = qm::bid_radar::SourceOutcome;
    static constexpr std::string_view name = "SourceOutcome";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&O::source_id>("sourceId"),
        json_field<&O::scanned>("scanned"),
        json_field<&O::region_matched>("regionMatched"),
        json_field<&O::keyword_matched>("keywordMatched"),
        json_field<&O::inserted>("inserted"),
        json_field<&O::updated>("updated"),
        json_field<&O::skipped_already_seen>("skippedAlreadySeen"),
        json_field<&O::failures>("failures"),
        json_field<&O::rate_limited>("rateLimited"),
        json_field<&O::awards_inserted>("awardsInserted"),
        json_field<&O::awards_scanned>("awardsScanned"),
        json_field<&O::notes>("notes"),
    };
};

// The six optional members carry skip_if_none and the six others, from runId to stage, do not. An
// event about a source that has just started can therefore be told from one with results: an unset
// count is different from a count of zero.
template <>
struct qm::core::JsonRecord<qm::bid_radar::BidRadarProgress> {
    using P = qm::bid_radar::BidRadarProgress;
    static constexpr std::string_view name = "BidRadarProgress";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&P::run_id>("runId"),
        json_field<&P::source_id>("sourceId"),
        json_field<&P::source_name>("sourceName"),
        json_field<&P::index>("index"),
        json_field<&P::total>("total"),
        json_field<&P::stage>("stage"),
        json_field<&P::scanned>("scanned", {.skip_if_none = true}),
        json_field<&P::keyword_matched>("keywordMatched", {.skip_if_none = true}),
        json_field<&P::inserted>("inserted", {.skip_if_none = true}),
        json_field<&P::updated>("updated", {.skip_if_none = true}),
        json_field<&P::failure>("failure", {.skip_if_none = true}),
        json_field<&P::elapsed_ms>("elapsedMs", {.skip_if_none = true}),
    };
};

// The entries for candidates and keywordMatched are separate keys, though summarize_run fills both
// from the same counter. The nested sources are encoded by the SourceOutcome table above, so a
// change there also changes this record.
template <>
struct qm::core::JsonRecord<qm::bid_radar::BidRadarRunSummary> {
    using R = qm::bid_radar::BidRadarRunSummary;
    static constexpr std::string_view name = "BidRadarRunSummary";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::started_at>("startedAt"),
        json_field<&R::finished_at>("finishedAt"),
        json_field<&R::list_pages_fetched>("listPagesFetched"),
        json_field<&R::detail_pages_fetched>("detailPagesFetched"),
        json_field<&R::candidates>("candidates"),
        json_field<&R::skipped_already_seen>("skippedAlreadySeen"),
        json_field<&R::inserted>("inserted"),
        json_field<&R::updated>("updated"),
        json_field<&R::rate_limited>("rateLimited"),
        json_field<&R::scanned>("scanned"),
        json_field<&R::region_matched>("regionMatched"),
        json_field<&R::keyword_matched>("keywordMatched"),
        json_field<&R::awards_inserted>("awardsInserted"),
        json_field<&R::sources>("sources"),
        json_field<&R::message>("message"),
    };
};

// The settings are nested through their own table above. Each total is optional, so a figure that
// was not obtained stays distinct from zero; errors is the only plain member and the only one
// marked use_default.
template <>
struct qm::core::JsonRecord<qm::bid_radar::BidRadarDiagnostic> {
    using D = qm::bid_radar::BidRadarDiagnostic;
    static constexpr std::string_view name = "BidRadarDiagnostic";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&D::settings>("settings"),
        json_field<&D::notices_total>("noticesTotal"),
        json_field<&D::notices_open>("noticesOpen"),
        json_field<&D::notices_ignored>("noticesIgnored"),
        json_field<&D::awards_total>("awardsTotal"),
        json_field<&D::errors>("errors", {.use_default = true}),
    };
};
