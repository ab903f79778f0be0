/*
 * Keeps account of yuandian credits by month and decides whether a tool call fits the monthly
 * limit. Two sources are involved: the overview adds up connector cost records for one data space,
 * while the guard reads and writes the table yuandian_credits_monthly, which has one row per
 * month. Around a tool call, the before step compares the month's used credits with the limit and
 * the after step records the outcome, which the next check then sees. Months are "YYYY-MM" text
 * throughout, so equality and order are plain string comparisons.
 */
#include "foundation/db/credits_ledger.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace qm::db {

namespace {

// The ledger row with its columns taken by name.
DbResult<YuandianCreditsMonth> read_ledger_row(const Statement& stmt) {
    YuandianCreditsMonth m;
    // Pairs a column name with the member it fills, so that the three integer columns share one
    // lookup and one error path.
    struct Field {
        std::string_view name;
        int64_t* target;
    };
    for (const Field f : {Field{"credits_used", &m.credits_used}, Field{"api_calls", &m.api_calls},
                          Field{"kb_hits", &m.kb_hits}}) {
        // -1 stands for a missing column, as real positions start at 0. The result is a Decode
        // error naming the column, not a field silently left at its initial value.
        const int i = stmt.column_index(f.name).value_or(-1);
        if (i < 0) return std::unexpected(DbError{DbError::Kind::Decode, 0, "no column named " + std::string(f.name)});
        auto v = stmt.get<int64_t>(i);
        if (!v) return std::unexpected(std::move(v).error());
        *f.target = *v;
    }
    // The text columns need a loop of their own because the target type differs; the checks are
    // the same as above.
    for (const auto& [name, target] : {std::pair<std::string_view, std::string*>{"year_month", &m.year_month},
                                       std::pair<std::string_view, std::string*>{"updated_at", &m.updated_at}}) {
        const int i = stmt.column_index(name).value_or(-1);
        if (i < 0) return std::unexpected(DbError{DbError::Kind::Decode, 0, "no column named " + std::string(name)});
        auto v = stmt.get<std::string>(i);
        if (!v) return std::unexpected(std::move(v).error());
        *target = std::move(*v);
    }
    return m;
}

// The records that count: settled or not, the discrete-credit records with
// units of builtin.yuandian invocations of the data space's runs. The sums
// take only succeeded invocations.
constexpr std::string_view kMonthlyTotals =
    "SELECT substr(r.recorded_at, 1, 7) AS year_month, "
    "COALESCE(SUM(CASE WHEN i.state = 'succeeded' AND r.actual_units > 0 THEN r.actual_units ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN i.state = 'succeeded' AND r.actual_units > 0 THEN 1 ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN i.state = 'succeeded' AND r.actual_units = 0 THEN 1 ELSE 0 END), 0), "
    "MAX(r.recorded_at) "
    "FROM connector_cost_records r "
    "JOIN connector_invocations i ON i.id = r.connector_invocation_id "
    "JOIN agent_runs ar ON ar.id = i.run_id "
    "JOIN agent_sessions s ON s.id = ar.session_id "
    "WHERE s.data_space_id = ? AND i.connector_id = 'builtin.yuandian' "
    "AND r.metering_kind = 'discrete_credit' AND r.actual_units IS NOT NULL "
    "GROUP BY substr(r.recorded_at, 1, 7) ORDER BY year_month ASC";

// Looser than the totals query: it ignores metering kind, units and invocation state. It can
// therefore be true while the totals yield no month, for example when the only record has no
// actual units.
constexpr std::string_view kHasRecords =
    "SELECT EXISTS (SELECT 1 FROM connector_cost_records r "
    "JOIN connector_invocations i ON i.id = r.connector_invocation_id "
    "JOIN agent_runs ar ON ar.id = i.run_id "
    "JOIN agent_sessions s ON s.id = ar.session_id "
    "WHERE s.data_space_id = ? AND i.connector_id = 'builtin.yuandian')";

}  // namespace

// Uses local time, so the month changes at local midnight: 2025-01-31 23:30 UTC is already
// "2025-02" at UTC+8. The zero padding matters for comparisons, since "2025-9" would sort after
// "2025-10".
std::string year_month_of(core::SystemTime t) {
    const core::CivilDateTime local = core::to_local(t);
    return fmt::format("{:04}-{:02}", local.year, local.month);
}

std::string current_year_month(const core::Clock& clock) { return year_month_of(clock.now()); }

// Builds its figures from the cost records alone and does not read yuandian_credits_monthly. An
// error at any step returns no partial overview.
DbResult<YuandianCreditsOverview> load_yuandian_credits_overview(const V5Database& db,
                                                                 std::string_view data_space_id,
                                                                 std::string_view month) {
    auto conn = db.acquire();
    if (!conn) return std::unexpected(std::move(conn).error());

    std::vector<YuandianCreditsMonth> months;
    {
        // Three succeeded records with units 5, 0 and 2 in one month give 7 credits, 2 paid calls
        // and 1 hit. The invocation state is tested inside the sums and not in the WHERE clause,
        // so a month with only failed invocations still yields a row, with zeros.
        auto stmt = (*conn)->prepare(kMonthlyTotals);
        if (!stmt) return std::unexpected(std::move(stmt).error());
        if (auto b = stmt->bind(1, data_space_id); !b) return std::unexpected(std::move(b).error());
        for (;;) {
            auto more = stmt->step();
            if (!more) return std::unexpected(std::move(more).error());
            if (!*more) break;
            YuandianCreditsMonth m;
            // Columns are read by position here, so these indexes must follow the order of the
            // SELECT list in kMonthlyTotals.
            m.year_month = stmt->column_text(0);
            m.credits_used = stmt->column_int64(1);
            m.api_calls = stmt->column_int64(2);
            m.kb_hits = stmt->column_int64(3);
            m.updated_at = stmt->column_text(4);
            months.push_back(std::move(m));
        }
    }

    YuandianCreditsOverview out;
    // Set in advance so that a month without records still appears under its own name.
    out.current.year_month = std::string(month);
    for (const YuandianCreditsMonth& m : months) {
        // The totals cover all months found, including any later than the requested one.
        out.total_credits += m.credits_used;
        out.total_api_calls += m.api_calls;
        out.total_kb_hits += m.kb_hits;
        // With rows for 2025-01 and 2025-03 and a request for 2025-05, `current` keeps its preset
        // month and prev_month ends as 2025-03: the latest earlier month with records, not
        // necessarily the preceding calendar month.
        if (m.year_month == month) {
            out.current = m;
        } else if (m.year_month < month) {
            // Months come in ascending order: the last one before M wins.
            out.prev_month = m;
        }
    }

    auto stmt = (*conn)->prepare(kHasRecords);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    if (auto b = stmt->bind(1, data_space_id); !b) return std::unexpected(std::move(b).error());
    if (auto s = stmt->step_row(); !s) return std::unexpected(std::move(s).error());
    out.ledger_has_records = stmt->column_int64(0) != 0;
    return out;
}

DbResult<std::optional<YuandianCreditsMonth>> read_credits_month(const V5Database& db, std::string_view month) {
    auto conn = db.acquire();
    if (!conn) return std::unexpected(std::move(conn).error());
    return read_credits_month((*conn).get(), month);
}

// Has three outcomes: an error, an empty optional when the month has no row, or the row. It uses
// step() and not step_row() because a missing month is an ordinary answer here and not a
// RowNotFound error.
DbResult<std::optional<YuandianCreditsMonth>> read_credits_month(Connection& conn, std::string_view month) {
    auto stmt = conn.prepare("SELECT * FROM yuandian_credits_monthly WHERE year_month = ?");
    if (!stmt) return std::unexpected(std::move(stmt).error());
    if (auto b = stmt->bind(1, month); !b) return std::unexpected(std::move(b).error());
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) return std::optional<YuandianCreditsMonth>();
    auto row = read_ledger_row(*stmt);
    if (!row) return std::unexpected(std::move(row).error());
    return std::optional<YuandianCreditsMonth>(std::move(*row));
}

DbResult<void> record_kb_hit(const V5Database& db, std::string_view month, std::string_view now_rfc3339) {
    auto conn = db.acquire();
    if (!conn) return std::unexpected(std::move(conn).error());
    // The first hit of a month inserts a row with 0 credits, 0 calls and 1 hit; later ones add 1
    // to kb_hits and replace updated_at. Doing this in one statement avoids a gap between reading
    // and writing in which another increment could be lost. The conflict clause relies on
    // year_month being unique.
    auto done = (*conn)->execute(
        "INSERT INTO yuandian_credits_monthly (year_month, credits_used, api_calls, kb_hits, updated_at) "
        "VALUES (?, 0, 0, 1, ?) ON CONFLICT(year_month) DO UPDATE SET kb_hits    = kb_hits + 1, "
        "updated_at = excluded.updated_at",
        month, now_rfc3339);
    if (!done) return std::unexpected(std::move(done).error());
    return {};
}

DbResult<void> record_paid_call(const V5Database& db, std::string_view month, int64_t credits,
                                std::string_view now_rfc3339) {
    auto conn = db.acquire();
    if (!conn) return std::unexpected(std::move(conn).error());
    return record_paid_call((*conn).get(), month, credits, now_rfc3339);
}

// Counts one call and adds its credits: a row with 10 credits and 2 calls becomes 15 and 3 after a
// call costing 5. `excluded` names the values the insert tried to store. This overload runs on a
// connection the caller already holds.
DbResult<void> record_paid_call(Connection& conn, std::string_view month, int64_t credits,
                                std::string_view now_rfc3339) {
    auto done = conn.execute(
        "INSERT INTO yuandian_credits_monthly (year_month, credits_used, api_calls, kb_hits, updated_at) "
        "VALUES (?, ?, 1, 0, ?) ON CONFLICT(year_month) DO UPDATE SET credits_used = credits_used + "
        "excluded.credits_used, api_calls    = api_calls + 1, updated_at   = excluded.updated_at",
        month, credits, now_rfc3339);
    if (!done) return std::unexpected(std::move(done).error());
    return {};
}

// Returns nullopt when the call may proceed and otherwise the refusal text. Free calls, the exempt
// tool and an unset limit pass without arithmetic. A limit of 0 is still a limit and refuses any
// other call with a cost.
std::optional<std::string> credits_guard_decision(std::string_view tool_name, uint64_t cost,
                                                  std::optional<uint32_t> monthly_limit, int64_t used) {
    if (cost == 0) return std::nullopt;
    if (tool_name == kCreditsGuardExemptTool) return std::nullopt;
    if (!monthly_limit) return std::nullopt;
    // Widened to signed 64 bits so that overspending gives a negative number and does not wrap.
    // With a limit of 100 and 95 used, 5 remain: a cost of 5 passes and 6 is refused. The sign is
    // tested before the cast back to unsigned, where -20 would turn into a huge allowance.
    const int64_t remaining = static_cast<int64_t>(*monthly_limit) - used;
    // An estimate beyond the signed range can never fit a 32-bit limit.
    if (remaining >= 0 && cost <= static_cast<uint64_t>(remaining)) return std::nullopt;
    // The placeholders take the remaining credits, the estimated cost and the limit, in that
    // order. An overspent month is shown as 0 remaining, not as a negative figure.
    return fmt::format(
        "本月元典积分余额不足以执行本工具(剩余 {},预计最多 {} 分,月度上限 {})。请先用本地 KB 工具(search_local_kb / "
        "read_kb_file)；如需调整月度上限，到「设置 → 外部服务 → 元典积分」改。",
        std::max<int64_t>(remaining, 0), cost, *monthly_limit);
}

std::optional<std::string> credits_guard_before_tool_call(const V5Database& db, std::string_view month,
                                                          std::string_view tool_name, uint64_t cost,
                                                          std::optional<uint32_t> monthly_limit) {
    // The checks that need no ledger come first, so a free tool costs no read.
    if (cost == 0 || tool_name == kCreditsGuardExemptTool || !monthly_limit) return std::nullopt;
    // Stays 0 when the month has no row yet or the read returns an error; the decision is then
    // made against the full limit.
    int64_t used = 0;
    if (auto row = read_credits_month(db, month); row && *row) used = (*row)->credits_used;
    return credits_guard_decision(tool_name, cost, monthly_limit, used);
}

// Records at most one entry per call. A hit takes precedence: with kb_hit set, credits_used is not
// looked at. A success with neither a hit nor credits writes nothing. The caller's `month` selects
// the row, while the clock supplies only updated_at.
void credits_guard_after_tool_call(const V5Database& db, std::string_view month, bool succeeded,
                                   uint64_t credits_used, bool kb_hit, const core::Clock& clock) {
    if (!succeeded) return;
    const std::string now = core::format_rfc3339_local(clock.now());
    if (kb_hit) {
        (void)record_kb_hit(db, month, now);
    } else if (credits_used > 0) {
        // Capped before the conversion, because a value above the signed 64-bit maximum would
        // otherwise become negative and lower the month's total.
        const auto credits = static_cast<int64_t>(
            std::min<uint64_t>(credits_used, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
        (void)record_paid_call(db, month, credits, now);
    }
}

}  // namespace qm::db
