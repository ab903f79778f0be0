// The records the web re-check passes between its steps and to the page:
// the plan's items with what a re-check of each needs (its target and
// baseline), the month's usage, the item and batch states, the fetch kept
// for an apply and the outcome of one item.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "law/citation_receipts/citation_receipts.h"
#include "foundation/core/json.h"
#include "tools/web_recheck/compare.h"

namespace qm::web_recheck {

using core::Json;

enum class RecheckItemKind { law, case_ };
enum class RecheckSource { local_file, cache, external, law_db };
enum class RecheckEligibility { reviewable, already_online, historical, no_cache_file, no_local_file, unsupported };
enum class RecheckItemStatus {
    pending, running, unchanged, changed, revised, invalid, not_found, failed, over_limit, cancelled
};
enum class RecheckApplyMode { none, cache, file };
enum class RecheckBatchState { starting, running, finished, cancelled, stopped, failed };

std::string_view kind_name(RecheckItemKind v);
std::string_view source_name(RecheckSource v);
std::string_view eligibility_name(RecheckEligibility v);
std::string_view item_status_name(RecheckItemStatus v);
std::optional<RecheckItemStatus> parse_item_status(std::string_view text);
std::string_view apply_mode_name(RecheckApplyMode v);
std::string_view batch_state_name(RecheckBatchState v);
std::optional<RecheckBatchState> parse_batch_state(std::string_view text);

// A legal-data cache entry the citation's text was served from.
struct CachedBaseline {
    std::string cache_key, source_id, content, fetched_date;
    std::optional<std::string> fgid;
    std::optional<Json> request_args;
};
// A knowledge-base file the lawyer placed, and the cited article in it.
struct LocalBaseline {
    std::string local_path, excerpt;
};
using RecheckBaseline = std::variant<CachedBaseline, LocalBaseline>;

// The law and article a law item is looked up by again.
struct LawCallTarget {
    std::string law_name, article_text;  // 第五百八十五条
};

// What a reviewable item carries to the runner (never shown to the page).
struct RecheckTarget {
    std::string label;
    citation_receipts::DetailCitation receipt;
    RecheckBaseline baseline;
    std::optional<LawCallTarget> law;
    RecheckItemKind kind = RecheckItemKind::law;
    RecheckSource source = RecheckSource::cache;
};
const std::string& baseline_text(const RecheckTarget& target);

struct RecheckPlanItem {
    std::string item_key;
    RecheckItemKind kind = RecheckItemKind::law;
    std::string label;
    RecheckSource source = RecheckSource::external;
    RecheckEligibility status = RecheckEligibility::unsupported;
    std::optional<std::string> status_text, fetched_at;
    std::uint32_t estimated_credits = 0;
    bool applied = false;
    std::optional<std::string> last_checked_at;
    std::optional<RecheckItemStatus> last_status;
    std::optional<RecheckTarget> target;  // reviewable items only
};
Json plan_item_json(const RecheckPlanItem& item);

struct RecheckUsage {
    std::uint64_t used = 0;
    std::optional<std::uint32_t> limit;
};
Json usage_json(const RecheckUsage& usage);

// The answer of a fresh call kept with a changed or revised item, so an
// apply needs no second call.
struct RecheckFetch {
    std::string tool;
    Json arguments, response;
    std::optional<std::string> fgid, fgmc;
};

enum class RecheckStopSignal { continue_, monthly_cap, unavailable };

struct RecheckOutcome {
    RecheckItemStatus status = RecheckItemStatus::failed;
    std::vector<DiffSegment> diff;
    std::optional<std::string> validity_text, implement_date, new_text, error;
    std::optional<RecheckFetch> fetch;
    std::optional<std::uint32_t> update_credits;
    std::uint32_t credits_used = 0;
    RecheckApplyMode apply = RecheckApplyMode::none;
    RecheckStopSignal stop = RecheckStopSignal::continue_;
};

inline constexpr std::size_t kMaxRecheckItems = 60;
inline constexpr std::string_view kMonthlyCapStop = "本月元典积分已到上限，复核已停止；剩余条目未查询、未扣积分。";
inline constexpr std::string_view kUnavailableStop = "元典暂时不可用（积分用完或多次没有回音），复核已停止；剩余条目未查询。";
inline constexpr std::string_view kAbortedStop = "复核异常中止";
inline constexpr std::string_view kAbortedItem = "复核异常中止，这一条未能完成";

std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b);

}  // namespace qm::web_recheck
