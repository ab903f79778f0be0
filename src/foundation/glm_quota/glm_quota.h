// GLM (Zhipu) account figures: one balance snapshot per data space and
// local day, from which today's use is derived, and the pair of account
// queries (account report and usage quota) that run side by side.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "foundation/core/cancel.h"
#include "foundation/core/time.h"
#include "foundation/db/connection.h"

namespace qm::core {
class HttpClient;
}

namespace qm::glm_quota {

// The provider's addresses; the caller picks and may replace them.
inline constexpr std::string_view kAccountReportUrl = "https://bigmodel.cn/api/biz/account/query-customer-account-report";
inline constexpr std::string_view kQuotaUrlMainland = "https://open.bigmodel.cn/api/monitor/usage/quota/limit";
inline constexpr std::string_view kQuotaUrlInternational = "https://api.z.ai/api/monitor/usage/quota/limit";

struct GlmBalanceSnapshot {
    std::string date;
    double total_balance = 0;
    double granted_balance = 0;
    double topped_up_balance = 0;
    std::string fetched_at;
    double day_start_balance = 0;
    bool is_today = false;
    std::optional<double> today_used;  // only for today's row
};

// The latest row of the data space; none when it has no row.
std::expected<std::optional<GlmBalanceSnapshot>, db::DbError> read_glm_balance_snapshot(
    db::Connection& conn, std::string_view data_space_id, const core::Clock& clock = core::system_clock_instance());

// The day's row: the first write of a day fixes day_start_balance, later
// ones change only the balances and the fetch time.
std::expected<void, db::DbError> write_glm_balance_snapshot(db::Connection& conn, std::string_view data_space_id,
                                                            std::string_view date, double total_balance,
                                                            double granted_balance, double topped_up_balance,
                                                            std::string_view fetched_at);

// One query's outcome.
struct GlmQueryOk {
    std::string body;
};
struct GlmQueryStatus {
    int status = 0;
    std::string body;
};
struct GlmQueryTransport {
    std::string error;
};
using GlmQueryResult = std::variant<GlmQueryOk, GlmQueryStatus, GlmQueryTransport>;

struct GlmAccountAndQuota {
    GlmQueryResult account;
    GlmQueryResult quota;
};

// Both queries at once; both always run to their end.
GlmAccountAndQuota fetch_glm_account_and_quota(const core::HttpClient& client, std::string_view api_key,
                                               std::string_view quota_url,
                                               std::string_view account_report_url = kAccountReportUrl,
                                               const core::CancelToken& cancel = core::CancelToken::never());

}  // namespace qm::glm_quota
