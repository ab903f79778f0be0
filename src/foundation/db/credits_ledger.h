// The Yuandian credits account: month-by-month totals of the connector's
// metered cost records, the monthly ledger that the credits guard counts up
// after each legal-data call, and the guard's check against the monthly limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/time.h"
#include "foundation/db/connection.h"
#include "foundation/db/database.h"

namespace qm::db {

// "YYYY-MM" of the local calendar month of `t`.
std::string year_month_of(core::SystemTime t);
// The month key of the local clock now.
std::string current_year_month(const core::Clock& clock = core::system_clock_instance());

struct YuandianCreditsMonth {
    std::string year_month;
    int64_t credits_used = 0;
    int64_t api_calls = 0;
    int64_t kb_hits = 0;
    std::string updated_at;  // latest record of the month; "" when it has none
};

struct YuandianCreditsOverview {
    YuandianCreditsMonth current;
    std::optional<YuandianCreditsMonth> prev_month;  // latest earlier month with records
    int64_t total_credits = 0;
    int64_t total_api_calls = 0;
    int64_t total_kb_hits = 0;
    bool ledger_has_records = false;
};

// Sums the settled discrete-credit records of the builtin.yuandian connector
// for the runs of `data_space_id`, per month of their recorded_at, with
// `month` as the current month. Writes nothing.
DbResult<YuandianCreditsOverview> load_yuandian_credits_overview(const V5Database& db,
                                                                 std::string_view data_space_id,
                                                                 std::string_view month);

// One row of the monthly ledger; nothing when the month has no row.
DbResult<std::optional<YuandianCreditsMonth>> read_credits_month(const V5Database& db, std::string_view month);
// The same on a connection, for a reader inside a write transaction.
DbResult<std::optional<YuandianCreditsMonth>> read_credits_month(Connection& conn, std::string_view month);

// Ledger upserts, one statement each, so concurrent increments are kept.
DbResult<void> record_kb_hit(const V5Database& db, std::string_view month, std::string_view now_rfc3339);
DbResult<void> record_paid_call(const V5Database& db, std::string_view month, int64_t credits,
                                std::string_view now_rfc3339);
// The same on a connection, so a settlement counts its credits in its own
// transaction.
DbResult<void> record_paid_call(Connection& conn, std::string_view month, int64_t credits,
                                std::string_view now_rfc3339);

// The guard never refuses this tool, whatever it costs.
inline constexpr std::string_view kCreditsGuardExemptTool = "get_law_article";

// The guard's decision before a tool call: nothing lets the call run, a text
// refuses it. `cost` is the tool's highest possible cost (0 for a tool that
// is not a paid legal-data tool), `used` the month's recorded use.
std::optional<std::string> credits_guard_decision(std::string_view tool_name, uint64_t cost,
                                                  std::optional<uint32_t> monthly_limit, int64_t used);

// The guard before a tool call: reads the month's use from the ledger (a
// failed read counts as no use) and decides. The ledger is read only when a
// limit applies to a paid tool.
std::optional<std::string> credits_guard_before_tool_call(const V5Database& db, std::string_view month,
                                                          std::string_view tool_name, uint64_t cost,
                                                          std::optional<uint32_t> monthly_limit);

// The guard after a tool call: a successful call adds its knowledge-base hit
// or its credits to the month's row. A failed write is dropped; the tool
// result does not depend on it.
void credits_guard_after_tool_call(const V5Database& db, std::string_view month, bool succeeded,
                                   uint64_t credits_used, bool kb_hit,
                                   const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::db
