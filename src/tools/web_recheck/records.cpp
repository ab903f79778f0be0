/*
 * Gives the re-check enums their wire names and turns plan items and usage into JSON for the page.
 * Names are kept in arrays indexed by the enum value, and item statuses and batch states are also
 * parsed back through the same arrays when a receipt is read. It also holds the credit addition
 * that stops at the 32-bit limit.
 */
#include "tools/web_recheck/records.h"

#include <array>
#include <limits>

namespace qm::web_recheck {

namespace {

// The enum value is the index, so each array must list its names in the order of the enumerators.
// For example, RecheckItemStatus::changed has value 3 and gives kStatuses[3], "changed".
template <class E, std::size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, E v) {
    return names[static_cast<std::size_t>(v)];
}
// Matches the whole text exactly, including case; an unknown name gives nullopt, which makes
// parse_receipt refuse the file.
template <class E, std::size_t N>
std::optional<E> parse_of(const std::array<std::string_view, N>& names, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

constexpr std::array<std::string_view, 2> kKinds{"law", "case"};
constexpr std::array<std::string_view, 4> kSources{"local_file", "cache", "external", "law_db"};
constexpr std::array<std::string_view, 6> kEligibility{"reviewable",    "already_online", "historical",
                                                       "no_cache_file", "no_local_file",  "unsupported"};
constexpr std::array<std::string_view, 10> kStatuses{"pending",   "running", "unchanged", "changed",    "revised",
                                                     "invalid",   "not_found", "failed",  "over_limit", "cancelled"};
constexpr std::array<std::string_view, 3> kApply{"none", "cache", "file"};
constexpr std::array<std::string_view, 6> kBatchStates{"starting", "running", "finished", "cancelled", "stopped", "failed"};

}  // namespace

std::string_view kind_name(RecheckItemKind v) { return name_of(kKinds, v); }
std::string_view source_name(RecheckSource v) { return name_of(kSources, v); }
std::string_view eligibility_name(RecheckEligibility v) { return name_of(kEligibility, v); }
std::string_view item_status_name(RecheckItemStatus v) { return name_of(kStatuses, v); }
std::optional<RecheckItemStatus> parse_item_status(std::string_view t) { return parse_of<RecheckItemStatus>(kStatuses, t); }
std::string_view apply_mode_name(RecheckApplyMode v) { return name_of(kApply, v); }
std::string_view batch_state_name(RecheckBatchState v) { return name_of(kBatchStates, v); }
std::optional<RecheckBatchState> parse_batch_state(std::string_view t) { return parse_of<RecheckBatchState>(kBatchStates, t); }

// Returns a reference into the target, so the target must outlive its use.
const std::string& baseline_text(const RecheckTarget& target) {
    if (const auto* c = std::get_if<CachedBaseline>(&target.baseline)) return c->content;
    return std::get<LocalBaseline>(target.baseline).excerpt;
}

// The target stays out of the JSON, and unset values are omitted.
Json plan_item_json(const RecheckPlanItem& item) {
    Json j = Json::object();
    j["itemKey"] = item.item_key;
    j["kind"] = kind_name(item.kind);
    j["label"] = item.label;
    j["source"] = source_name(item.source);
    j["status"] = eligibility_name(item.status);
    if (item.status_text) j["statusText"] = *item.status_text;
    if (item.fetched_at) j["fetchedAt"] = *item.fetched_at;
    j["estimatedCredits"] = item.estimated_credits;
    j["applied"] = item.applied;
    if (item.last_checked_at) j["lastCheckedAt"] = *item.last_checked_at;
    if (item.last_status) j["lastStatus"] = item_status_name(*item.last_status);
    return j;
}

Json usage_json(const RecheckUsage& usage) {
    Json j = Json::object();
    j["used"] = usage.used;
    // An absent limit is written as an explicit null, so the member is always there.
    j["limit"] = usage.limit ? Json(*usage.limit) : Json(nullptr);
    return j;
}

// Clamping b first keeps the 64-bit sum from wrapping. 4294967290 plus 10 gives 4294967295, not 4.
std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
    const std::uint64_t sum = static_cast<std::uint64_t>(a) + std::min<std::uint64_t>(b, std::numeric_limits<std::uint32_t>::max());
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace qm::web_recheck
