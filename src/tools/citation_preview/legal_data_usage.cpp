/*
 * Works out the month's legal-data credits from the local connector ledger and hands out the
 * process-wide call lock. One pooled connection runs two sums with the same month key, one over
 * settled and one over open calls, and their total is returned beside the caller's limit, which is
 * not enforced here. Reading the usage does not take the lock.
 */
#include "tools/citation_preview/legal_data_usage.h"

#include <limits>

namespace qm::citation_preview {

namespace {

constexpr const char* kLedgerBroken = "内部错误:元典 Connector 本机账本损坏";
constexpr const char* kLedgerUnreadable = "内部错误:读取元典 Connector 本机账本失败";

// Runs a query of one row and one column with the month as ?1. COALESCE turns an empty month into
// 0, so a missing row is a failed read and not a zero. Database details are dropped for the fixed
// text.
std::expected<std::int64_t, std::string> sum_of(db::Connection& conn, const char* sql, const std::string& month) {
    auto st = conn.query(sql, month);
    if (!st) return std::unexpected(std::string(kLedgerUnreadable));
    auto row = st->step();
    if (!row || !*row) return std::unexpected(std::string(kLedgerUnreadable));
    return st->column_int64(0);
}

}  // namespace

std::expected<LegalDataMonthUsage, std::string> legal_data_month_usage(const db::V5Database& database,
                                                                       std::optional<std::uint32_t> limit,
                                                                       const core::Clock& clock) {
    // The month key is the leading "YYYY-MM" of the cost records' UTC stamps.
    const std::string month = core::format_rfc3339(clock.now()).substr(0, 7);
    auto pooled = database.acquire();
    if (!pooled) return std::unexpected(std::string(kLedgerUnreadable));
    db::Connection& conn = pooled->get();
    auto settled = sum_of(conn,
                          "SELECT COALESCE(SUM(cost.actual_units), 0) FROM connector_cost_records cost "
                          "JOIN connector_invocations invocation ON invocation.id = cost.connector_invocation_id "
                          "WHERE invocation.connector_id = 'builtin.yuandian' AND invocation.state = 'succeeded' "
                          "AND cost.metering_kind = 'discrete_credit' AND cost.actual_units IS NOT NULL "
                          "AND substr(cost.recorded_at, 1, 7) = ?1",
                          month);
    if (!settled) return std::unexpected(settled.error());
    // A record needs empty `actual_units` here and filled ones above, so none is counted in both
    // sums; a failed call is in neither.
    auto reserved = sum_of(conn,
                           "SELECT COALESCE(SUM(cost.reserved_units), 0) FROM connector_cost_records cost "
                           "JOIN connector_invocations invocation ON invocation.id = cost.connector_invocation_id "
                           "WHERE invocation.connector_id = 'builtin.yuandian' "
                           "AND invocation.state IN ('authorized', 'running', 'unknown') "
                           "AND cost.metering_kind = 'discrete_credit' AND cost.actual_units IS NULL "
                           "AND substr(cost.recorded_at, 1, 7) = ?1",
                           month);
    if (!reserved) return std::unexpected(reserved.error());
    // Must come before the casts: -5 would turn into a huge unsigned number.
    if (*settled < 0 || *reserved < 0) return std::unexpected(std::string(kLedgerBroken));
    const auto a = static_cast<std::uint64_t>(*settled), b = static_cast<std::uint64_t>(*reserved);
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    // Comparing with `top - b` finds an overflow without causing one; the sum then stays at the
    // maximum.
    return LegalDataMonthUsage{limit, a > top - b ? top : a + b};
}

core::FifoMutex& legal_data_call_lock() {
    // Never destroyed: calls may still hold it while the process exits.
    static core::FifoMutex* lock = new core::FifoMutex();
    return *lock;
}

}  // namespace qm::citation_preview
