// The home case board and an unchanged read of the reminder feed on a
// generated data space of 500 litigation cases (each with a confirmed
// procedure, an upcoming hearing, a preservation measure due for renewal and
// an analysis job of 200 coverage items) and 2,000 dated work items, each
// against its own statements run directly through the SQLite C API on a
// connection of its own to the same file: the same texts, the data space
// bound, every column read, no cards, no reconciliation, no JSON. The two
// sides alternate which goes first in every round; each figure is the median
// of the rounds after one warm-up round each.
// Goals: the board at most 1.5x, the unchanged feed read at most 2x.
// Usage: qm_home_board_ratio [rounds]   (default 15)
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bare_sqlite.h"
#include "bench_home.h"
#include "bench_support.h"
#include "foundation/base/paths.h"
#include "foundation/base/variant.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "case/home_board/home_board_statements.h"
#include "case/home_board/home_projection.h"
#include "desks/reminders/reminder_feed.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

using bench::die;
using bench::make_temp_dir;
using bench::median;
using bench::ms_since;
using Clock = std::chrono::steady_clock;

// Seeded rows are tied together by number alone: case-7 owns proc-7, ev-7, pm-7 and job-7. A
// change here resizes the per-case tables together, and with 200 items per job it gives 500 * 200
// = 100,000 coverage rows.
constexpr int kCases = 500;
constexpr int kCoveragePerJob = 200;
// Spread over the cases in turn, so 2,000 items over 500 cases leave four on each.
constexpr int kWorkItems = 2'000;

struct Seeded : bench::BenchHome {
    std::string space;
};

// Hands die the database's error with the first 160 characters of the SQL, enough to tell which of
// the long seeding statements failed.
void run(db::Connection& c, const std::string& sql) {
    if (auto r = c.exec(sql); !r) die(r.error().text() + " in: " + sql.substr(0, 160));
}

// The rows as their owners leave them, put in with the tables' guards set
// aside for the load (their checks are not what is measured).
void load_rows(db::Connection& c, const std::string& space, const std::string& principal) {
    // Set before the load starts, because SQLite drops a connection's existing temporary tables
    // whenever this setting changes.
    run(c, "PRAGMA temp_store = MEMORY");
    bench::load_without_guards(c, [&] {
        // The ids and the timestamp are spliced into the SQL as quoted literals, since run takes
        // finished text and binds nothing. That works because both ids are generated UUIDs, which
        // hold no quote character.
        const std::string sp = "'" + space + "'", pr = "'" + principal + "'";
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        auto series = [](int count) {
            // A recursive query that yields n = 1 up to count, so one INSERT ... SELECT fills a
            // table without a loop in C++. The first row is not tested against count, so a count
            // of 0 would still give one row.
            return "WITH RECURSIVE seq(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM seq WHERE n < " + std::to_string(count) +
                   ") ";
        };
        // The procedures below name this type. OR IGNORE keeps a row that already holds the id
        // instead of failing the seed.
        run(c, "INSERT OR IGNORE INTO procedure_type_registry (id, domain, display_name, created_at) VALUES "
               "('trial_first', 'civil', '一审', " + t + ")");
        run(c, series(kCases) +
                   "INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
                   "created_by_principal_id, created_at, updated_at) SELECT 'case-' || n, " + sp +
                   ", '第' || n || '号买卖合同纠纷', 'litigation', 'litigation', 'civil_commercial', " + pr + ", " + t +
                   ", " + t + " FROM seq");
        run(c, series(kCases) +
                   "INSERT INTO procedures (id, data_space_id, case_file_id, procedure_type_id, domain, sequence, filed_at, "
                   "legacy_is_current, lifecycle_state, work_attribution, assertion_status, origin, user_locked, "
                   "created_operation_id, created_at, updated_at) SELECT 'proc-' || n, " + sp + ", 'case-' || n, "
                   "'trial_first', 'civil', 1, '2025-01-05', 1, 'in_progress', 'firm_handled', 'confirmed', 'user', 0, "
                   "'op', " + t + ", " + t + " FROM seq");
        run(c, series(kCases) +
                   "INSERT INTO case_focus_events (id, data_space_id, case_file_id, procedure_id, operation_id, "
                   "result_revision, created_at) SELECT 'focus-' || n, " + sp + ", 'case-' || n, 'proc-' || n, 'op', 1, " +
                   t + " FROM seq");
        run(c, series(kCases) +
                   "INSERT INTO domain_object_status_events (id, data_space_id, case_file_id, object_type, object_id, "
                   "state, operation_id, result_revision, created_at) SELECT 'st-' || n, " + sp + ", 'case-' || n, "
                   "'procedure', 'proc-' || n, 'active', 'op', 1, " + t + " FROM seq");
        // A hearing 1 to 60 days ahead, a bank freeze renewing 5 to 34 days ahead.
        run(c, series(kCases) +
                   "INSERT INTO case_schedule_events (id, data_space_id, case_file_id, procedure_id, event_kind, "
                   "created_at) SELECT 'ev-' || n, " + sp + ", 'case-' || n, 'proc-' || n, 'hearing', " + t + " FROM seq");
        // Dates are relative to SQLite's current date, so the hearings lie ahead on whatever day
        // the benchmark runs. n % 60 + 1 gives case-60 a hearing tomorrow and case-59 one in 60
        // days. With date_only precision the day goes in local_date and starts_at_utc stays NULL.
        run(c, series(kCases) +
                   "INSERT INTO case_schedule_event_versions (id, data_space_id, case_file_id, event_id, version, status, "
                   "temporal_precision, starts_at_utc, local_date, timezone, title, original_time_text, "
                   "source_fact_assertion_id, source_revision, operation_id, reviewed_by_principal_id, "
                   "business_sort_millis, created_at) SELECT 'ev-' || n || '-v1', " + sp + ", 'case-' || n, 'ev-' || n, 1, "
                   "'confirmed', 'date_only', NULL, date('now', '+' || (n % 60 + 1) || ' days'), 'Asia/Shanghai', "
                   "'一审开庭', '开庭', 'fa', 1, 'op', " + pr + ", n, " + t + " FROM seq");
        // The start and the expiry must agree with the one-year duration. For n = 30 the freeze
        // began a year ago plus 6 days and expires 5 days from now, the day before its
        // anniversary; n = 29 gives 35 and 34 days. Changing one offset without the other breaks
        // that match, leap days aside.
        run(c, series(kCases) +
                   "INSERT INTO case_preservation_measure_versions (id, data_space_id, case_file_id, measure_id, version, "
                   "status, asset_kind, measure_kind, asset_label, started_on, duration_years, rule_version, expires_on, "
                   "renewal_status, original_time_text, source_fact_assertion_id, source_revision, operation_id, "
                   "reviewed_by_principal_id, created_at) SELECT 'pm-' || n || '-v1', " + sp + ", 'case-' || n, "
                   "'pm-' || n, 1, 'confirmed', 'bank_account', 'freeze', '银行账户' || n, "
                   "date('now', '-1 year', '+' || (n % 30 + 6) || ' days'), 1, 'prc_cpl_preservation_duration_v1', "
                   "date('now', '+' || (n % 30 + 5) || ' days'), 'not_renewed', '冻结', 'fa', 1, 'op', " + pr + ", " + t +
                   " FROM seq");
        // Coverage rows carry a job id and no case id, so owner_id here is what links them to a
        // case.
        run(c, series(kCases) +
                   "INSERT INTO analysis_jobs (id, data_space_id, agent_task_id, owner_kind, owner_id, material_root_id, "
                   "scan_generation, goal, skill_set_snapshot_id, skill_revisions_json, state, created_at, updated_at, "
                   "terminal_at) SELECT 'job-' || n, " + sp + ", 'task-' || n, 'case_file', 'case-' || n, 'root-' || n, 1, "
                   "'initial_case_analysis', 'skills', '{}', 'succeeded', " + t + ", " + t + ", " + t + " FROM seq");
        // Integer division deals the rows out in blocks: n = 1 to 200 go to job-1, n = 201 starts
        // job-2 and n = 100,000 ends job-500. Every seventh row is pending, which leaves both
        // states in each job, 28 pending in job-1.
        run(c, series(kCases * kCoveragePerJob) +
                   "INSERT INTO coverage_items (id, data_space_id, analysis_job_id, unit_ref, coverage_kind, state, "
                   "required, updated_at) SELECT 'ci-' || n, " + sp + ", 'job-' || ((n - 1) / " +
                   std::to_string(kCoveragePerJob) + " + 1), 'u' || n, 'source_view', "
                   "CASE WHEN n % 7 = 0 THEN 'pending' ELSE 'completed' END, 1, " + t + " FROM seq");
        // The remainder deals items round the cases: n = 500 lands on case-500 and n = 501 on
        // case-1 again. Due dates run from today (n = 90) to 89 days ahead (n = 89).
        run(c, series(kWorkItems) +
                   "INSERT INTO work_items (id, data_space_id, case_file_id, title, status, source_revision, created_at, "
                   "updated_at, due_at_raw) SELECT 'wi-' || n, " + sp + ", 'case-' || ((n - 1) % " +
                   std::to_string(kCases) + " + 1), '待办' || n, 'open', 1, " + t + ", " + t +
                   ", date('now', '+' || (n % 90) || ' days') FROM seq");
    });
    // The connection is borrowed from the pool, so its setting is put back before other code can
    // receive it.
    run(c, "PRAGMA temp_store = DEFAULT");
    // Run after the load so the planner's statistics describe the full tables. They are stored in
    // the database file, where the bare connection, opened later, finds them too.
    run(c, "ANALYZE");
}

// Builds the home and its database first, then the data space and principal whose ids the loaded
// rows carry, and last the bulk rows.
Seeded seed() {
    Seeded s;
    bench::open_bench_home(s);
    s.space = core::new_uuid_v4();
    const std::string principal = core::new_uuid_v4();
    auto conn = s.database->acquire();
    if (!conn) die(conn.error().text());
    run(conn->get(), "INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + s.space +
                         "', 'personal', '2026-01-01T00:00:00+00:00'); INSERT INTO execution_principals (id, "
                         "data_space_id, kind, installation_id, created_at) VALUES ('" + principal + "', '" + s.space +
                         "', 'local_user', '" + core::new_uuid_v4() + "', '2026-01-01T00:00:00+00:00')");
    load_rows(conn->get(), s.space, principal);
    // Moves the load out of the write-ahead log into the database file and empties the log, so the
    // timed reads need not search it for pages.
    run(conn->get(), "PRAGMA wal_checkpoint(TRUNCATE)");
    return s;
}

// The statements with the data space bound to every parameter, every column read.
double bare_once(sqlite3* bare, const std::vector<std::string_view>& statements, const std::string& space,
                 size_t& rows) {
    // Reset on each call, so the caller sees the rows of one pass and not a sum over the rounds.
    rows = 0;
    const auto t = Clock::now();
    for (const auto sql : statements) {
        sqlite3_stmt* st = nullptr;
        // The length is passed because a string_view need not end in a null byte. Preparing falls
        // inside the timed span, as does finalizing.
        if (sqlite3_prepare_v2(bare, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK)
            die(sqlite3_errmsg(bare));
        // SQLite numbers parameters from 1. Every one receives the data space, so this fits only
        // statements that take no other argument. SQLITE_STATIC makes SQLite keep the pointer
        // without copying, so space must outlive the statement.
        for (int i = 1; i <= sqlite3_bind_parameter_count(st); ++i)
            sqlite3_bind_text(st, i, space.c_str(), -1, SQLITE_STATIC);
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            // Asking for text makes SQLite decode each column and convert numbers, so the baseline
            // pays for reading values and not just for stepping.
            for (int col = 0; col < sqlite3_column_count(st); ++col) (void)sqlite3_column_text(st, col);
            ++rows;
        }
        // The loop ends on any code other than a row. Without this check a read cut short by an
        // error would count as a fast round.
        if (rc != SQLITE_DONE) die(sqlite3_errmsg(bare));
        sqlite3_finalize(st);
    }
    return ms_since(t);
}

double board_once(Seeded& s, size_t& cards) {
    const auto t = Clock::now();
    auto board = home_board::load_home_case_projections(s.database->pool(), s.space,
                                                           core::system_clock_instance().now(), false);
    // Taken before the result is checked, so neither the check nor the release of the board is
    // timed.
    const double ms = ms_since(t);
    if (!board) die("the board failed: " + board.error().text());
    cards = board->list.cases.size();
    return ms;
}

// Times one feed read, clock lookup included, and reports the item count through items.
double feed_once(Seeded& s, size_t& items) {
    const auto t = Clock::now();
    auto feed = reminders::load_reminder_feed(*s.database, s.space, core::system_clock_instance().now());
    const double ms = ms_since(t);
    if (!feed) die("the feed failed: " + feed.error().text());
    items = feed->items.size();
    return ms;
}

// Passes count to ours and rows to the bare side on each run, so afterwards they hold the values
// of the last run. The medians come back with ours first.
template <class Ours>
std::pair<double, double> compare(int rounds, Ours&& ours, sqlite3* bare, const std::vector<std::string_view>& sql,
                                  const std::string& space, size_t& count, size_t& rows) {
    const auto samples = bench::alternate(
        rounds, [&] { return ours(count); }, [&] { return bare_once(bare, sql, space, rows); });
    return {median(samples.ours), median(samples.bare)};
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    using namespace qm;
    const int rounds = bench::rounds_argument(argc, argv, 15);
    const auto started = Clock::now();
    Seeded s = seed();
    std::printf("seeded %d cases (%d coverage items each), %d work items in %.0f ms\n", kCases, kCoveragePerJob,
                kWorkItems, ms_since(started));
    // Opened after seeding, since a read-only open cannot create the file.
    sqlite3* bare = bench::open_bare_connection(s.paths.database_path.string(), SQLITE_OPEN_READONLY);

    // Both comparisons write to rows, so the board's figures must be printed before the feed's
    // comparison starts.
    size_t cards = 0, rows = 0;
    const auto board_sql = home_board::home_case_board_statements();
    const auto [board, board_bare] = compare(
        rounds, [&](size_t& n) { return board_once(s, n); }, bare, board_sql, s.space, cards, rows);
    std::printf("list_home_case_projections (%zu cards): %.2f ms (median of %d)\n", cards, board, rounds);
    std::printf("its four statements directly in SQLite: %.2f ms, %zu rows\n", board_bare, rows);
    std::printf("board ratio %.2f (goal <= 1.5)\n", board / board_bare);

    // The first read fills the table; every read after it finds nothing changed.
    size_t items = 0;
    feed_once(s, items);
    // A copy of the board's list, extended so that the feed is measured against both sets of
    // statements.
    auto feed_sql = board_sql;
    for (const auto sql : reminders::reminder_feed_statements()) feed_sql.push_back(sql);
    const auto [feed, feed_bare] = compare(
        rounds, [&](size_t& n) { return feed_once(s, n); }, bare, feed_sql, s.space, items, rows);
    std::printf("load_reminder_feed, unchanged (%zu items): %.2f ms (median of %d)\n", items, feed, rounds);
    std::printf("the board's and the feed's statements directly in SQLite: %.2f ms, %zu rows\n", feed_bare, rows);
    std::printf("feed ratio %.2f (goal <= 2)\n", feed / feed_bare);

    // Both sides let go of the database before its directory is removed. The error code keeps a
    // failed removal from throwing after the results are printed.
    sqlite3_close(bare);
    s.database.reset();
    std::error_code ec;
    fs::remove_all(s.home, ec);
    return 0;
}
