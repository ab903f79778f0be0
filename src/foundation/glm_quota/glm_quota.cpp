/*
 * Stores and reads balance rows in the database, and sends two authorised GET requests in
 * parallel. The write is an upsert keyed by data space and date, and the read takes the newest row
 * and compares its date with the clock's. The request half never touches the database: it hands
 * back raw bodies, statuses or error texts, so parsing them and storing a balance is left to the
 * caller.
 */
#include "foundation/glm_quota/glm_quota.h"

#include <thread>

#include "foundation/core/http.h"

namespace qm::glm_quota {

std::expected<std::optional<GlmBalanceSnapshot>, db::DbError> read_glm_balance_snapshot(
    db::Connection& conn, std::string_view data_space_id, const core::Clock& clock) {
    // Dates are compared as text further down, so a row counts as today's only if its writer
    // stored the same local-date format.
    const std::string today = core::format_local_date(clock.now());
    // The newest row may be days old or even dated after the clock's day; either way it is
    // returned, just without a figure for today.
    auto stmt = QM_TRY(conn.prepare(
        "SELECT date, total_balance, granted_balance, topped_up_balance, fetched_at, day_start_balance "
        "FROM glm_balance_snapshots WHERE data_space_id = ?1 ORDER BY date DESC LIMIT 1"));
    QM_TRY(stmt.bind_text(1, data_space_id));
    const bool row = QM_TRY(stmt.step());
    if (!row) return std::optional<GlmBalanceSnapshot>();
    GlmBalanceSnapshot s;
    s.date = stmt.column_text(0);
    s.total_balance = stmt.column_double(1);
    s.granted_balance = stmt.column_double(2);
    s.topped_up_balance = stmt.column_double(3);
    s.fetched_at = stmt.column_text(4);
    s.day_start_balance = stmt.column_double(5);
    // Starting the day at 100 and standing at 90 gives 10 used; standing at 120 gives -20, which
    // is clamped to 0.
    s.is_today = s.date == today;
    // A top-up during the day would make the difference negative.
    if (s.is_today) s.today_used = std::max(s.day_start_balance - s.total_balance, 0.0);
    return std::optional<GlmBalanceSnapshot>(std::move(s));
}

std::expected<void, db::DbError> write_glm_balance_snapshot(db::Connection& conn, std::string_view data_space_id,
                                                            std::string_view date, double total_balance,
                                                            double granted_balance, double topped_up_balance,
                                                            std::string_view fetched_at) {
    // ?3 fills both total_balance and day_start_balance on insert, while the conflict branch
    // leaves day_start_balance out. Writing 100 and then 90 for one date therefore keeps a start
    // of 100 beside a total of 90.
    auto stmt = QM_TRY(conn.prepare(
        "INSERT INTO glm_balance_snapshots (data_space_id, date, total_balance, granted_balance, "
        "topped_up_balance, day_start_balance, fetched_at) VALUES (?1, ?2, ?3, ?4, ?5, ?3, ?6) "
        "ON CONFLICT (data_space_id, date) DO UPDATE SET total_balance = excluded.total_balance, "
        "granted_balance = excluded.granted_balance, topped_up_balance = excluded.topped_up_balance, "
        "fetched_at = excluded.fetched_at"));
    QM_TRY(stmt.bind_text(1, data_space_id));
    QM_TRY(stmt.bind_text(2, date));
    QM_TRY(stmt.bind_double(3, total_balance));
    QM_TRY(stmt.bind_double(4, granted_balance));
    QM_TRY(stmt.bind_double(5, topped_up_balance));
    QM_TRY(stmt.bind_text(6, fetched_at));
    QM_TRY(stmt.run());
    return {};
}

namespace {

// Sorts an answer into three outcomes: 200 to 299 is Ok, any other status keeps its number and
// body, and a failed send carries only its error text.
GlmQueryResult run_query(const core::HttpClient& client, std::string_view url, std::string_view key,
                         const core::CancelToken& cancel) {
    auto request = core::HttpRequest::get(std::string(url));
    request.header("Authorization", "Bearer " + std::string(key))
        .header("Accept", "application/json")
        .header("Cache-Control", "no-cache");
    auto response = client.send(request, cancel);
    if (!response) return GlmQueryTransport{response.error().text()};
    if (response->status >= 200 && response->status <= 299) return GlmQueryOk{std::move(response->body)};
    return GlmQueryStatus{response->status, std::move(response->body)};
}

}  // namespace

GlmAccountAndQuota fetch_glm_account_and_quota(const core::HttpClient& client, std::string_view api_key,
                                               std::string_view quota_url, std::string_view account_report_url,
                                               const core::CancelToken& cancel) {
    // The quota query runs on its own thread while this one asks for the
    // account report; neither failure cancels the other.
    GlmQueryResult quota = GlmQueryTransport{};
    // The lambda writes quota by reference, and this thread leaves quota alone until the join.
    // Exceptions become a transport result inside the lambda, because one escaping a thread
    // function ends the process.
    std::thread quota_thread([&] {
        try {
            quota = run_query(client, quota_url, api_key, cancel);
        } catch (const std::exception& e) {
            quota = GlmQueryTransport{e.what()};
        }
    });
    GlmQueryResult account = GlmQueryTransport{};
    // Caught here so that the join below is still reached; destroying a joinable std::thread calls
    // std::terminate.
    try {
        account = run_query(client, account_report_url, api_key, cancel);
    } catch (const std::exception& e) {
        account = GlmQueryTransport{e.what()};
    }
    // Must come before quota is moved out, since the thread may still be writing it. The whole
    // call takes as long as the slower query.
    quota_thread.join();
    return GlmAccountAndQuota{std::move(account), std::move(quota)};
}

}  // namespace qm::glm_quota
