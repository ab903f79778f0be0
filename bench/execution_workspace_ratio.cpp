// The execution workspace of one enforcement case with 500 repayments (each
// with one evidence row and one allocation), 1,000 progress events (each due
// ahead) and 300 work records, against the same ledger rows read directly
// through the SQLite C API in one read transaction plus one reminder upsert
// per progress deadline in one immediate transaction. The two sides
// alternate which goes first; each figure is the median of the rounds after
// one warm-up each.
// Goal: the workspace at most 2x.
// Usage: qm_execution_workspace_ratio [rounds]   (default 5)
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app/execution_workspace_wiring.h"
#include "foundation/base/paths.h"
#include "foundation/base/variant.h"
#include "bare_sqlite.h"
#include "bench_home.h"
#include "bench_support.h"
#include "foundation/core/ids.h"
#include "foundation/db/database.h"
#include "enforcement/execution_workspace/workspace_view.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

using bench::die;
using bench::median;
using bench::ms_since;
using Clock = std::chrono::steady_clock;

constexpr int kRepayments = 500, kProgress = 1'000, kWorkRecords = 300;

struct Seeded : bench::BenchHome {
    std::string space;
};

void run(db::Connection& c, const std::string& sql) {
    if (auto r = c.exec(sql); !r) die(r.error().text() + " in: " + sql.substr(0, 160));
}

// The case and its ledgers as their writers leave them, loaded with the
// tables' guards set aside (their checks are not what is measured).
Seeded seed() {
    Seeded s;
    bench::open_bench_home(s);
    s.space = core::new_uuid_v4();
    auto conn = s.database->acquire();
    if (!conn) die(conn.error().text());
    auto& c = conn->get();
    bench::load_without_guards(c, [&] {
        const std::string sp = "'" + s.space + "'", t = "'2026-01-01T00:00:00+00:00'";
        const auto series = [](int n) {
            return "WITH RECURSIVE seq(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM seq WHERE n < " + std::to_string(n) + ") ";
        };
        run(c, "INSERT INTO data_spaces (id, kind, created_at) VALUES (" + sp + ", 'personal', " + t + ")");
        run(c, "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('p', " + sp +
                   ", 'local_user', '" + core::new_uuid_v4() + "', " + t + ")");
        run(c, "INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
               "created_by_principal_id, created_at, updated_at) VALUES ('case-1', " + sp + ", '张三申请执行李四', "
               "'litigation', 'enforcement', 'enforcement', 'p', " + t + ", " + t + ")");
        run(c, "INSERT INTO case_domain_revisions (case_file_id, data_space_id, current_revision, updated_at) VALUES "
               "('case-1', " + sp + ", 1, " + t + ")");
        run(c, series(kRepayments) +
                   "INSERT INTO execution_repayments (id, data_space_id, case_file_id, paid_on, amount_minor, "
                   "created_by_principal_id, revision, created_at, updated_at, confirmation_state) SELECT 'rp-' || n, " + sp +
                   ", 'case-1', date('2025-01-01', '+' || (n % 365) || ' days'), 1000 + n, 'p', 1, " + t + ", " + t +
                   ", 'confirmed' FROM seq");
        run(c, series(kRepayments) +
                   "INSERT INTO execution_repayment_evidence (id, data_space_id, case_file_id, repayment_id, "
                   "document_link_id, source_view_id, source_view_revision, created_by_principal_id, created_at) SELECT "
                   "'ev-' || n, " + sp + ", 'case-1', 'rp-' || n, 'dl', 'sv', 1, 'p', " + t + " FROM seq");
        run(c, series(kRepayments) +
                   "INSERT INTO execution_repayment_allocations (id, data_space_id, case_file_id, repayment_id, "
                   "bucket_kind, amount_minor, created_by_principal_id, created_at) SELECT 'al-' || n, " + sp +
                   ", 'case-1', 'rp-' || n, 'other', 1000 + n, 'p', " + t + " FROM seq");
        run(c, series(kProgress) +
                   "INSERT INTO execution_progress_events (id, data_space_id, case_file_id, occurred_on, label, summary, "
                   "due_on, source_kind, created_at) SELECT 'pe-' || n, " + sp + ", 'case-1', '2025-06-01', "
                   "'续冻银行账户' || n, '冻结期限届满前申请续冻', date('now', '+' || (n % 300 + 1) || ' days'), 'manual', " +
                   t + " FROM seq");
        run(c, series(kWorkRecords) +
                   "INSERT INTO execution_work_records (id, data_space_id, case_file_id, occurred_at, content, "
                   "created_by_principal_id, created_at) SELECT 'wr-' || n, " + sp + ", 'case-1', '2025-06-01', "
                   "'与执行法官沟通财产调查进展' || n, 'p', " + t + " FROM seq");
    });
    run(c, "ANALYZE");
    run(c, "PRAGMA wal_checkpoint(TRUNCATE)");
    return s;
}

void bare_exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) die(error ? error : "bare statement failed");
}

// Every row of a statement with the data space and case bound, every column
// read.
size_t bare_rows(sqlite3* db, const char* sql, const std::string& space) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    sqlite3_bind_text(st, 1, space.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, "case-1", -1, SQLITE_STATIC);
    size_t rows = 0;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        for (int col = 0; col < sqlite3_column_count(st); ++col) (void)sqlite3_column_text(st, col);
        ++rows;
    }
    if (rc != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_finalize(st);
    return rows;
}

// The ledgers read in one read transaction, then one reminder upsert per
// progress deadline in one immediate transaction.
double bare_once(sqlite3* db, const std::string& space, size_t& rows) {
    const auto t = Clock::now();
    bare_exec(db, "BEGIN");
    rows = bare_rows(db,
                     "SELECT r.*, e.*, a.* FROM execution_repayments r "
                     "LEFT JOIN execution_repayment_evidence e ON e.repayment_id = r.id AND e.data_space_id = r.data_space_id "
                     "LEFT JOIN execution_repayment_allocations a ON a.repayment_id = r.id AND a.data_space_id = r.data_space_id "
                     "WHERE r.data_space_id = ?1 AND r.case_file_id = ?2 AND r.deleted_at IS NULL "
                     "ORDER BY r.paid_on, r.created_at, r.id",
                     space);
    rows += bare_rows(db,
                      "SELECT * FROM execution_work_records WHERE data_space_id = ?1 AND case_file_id = ?2 "
                      "ORDER BY occurred_at DESC, created_at DESC, id DESC",
                      space);
    rows += bare_rows(db,
                      "SELECT * FROM execution_progress_events WHERE data_space_id = ?1 AND case_file_id = ?2 "
                      "ORDER BY occurred_on DESC, created_at DESC, id DESC",
                      space);
    bare_exec(db, "COMMIT");
    bare_exec(db, "BEGIN IMMEDIATE");
    sqlite3_stmt* up = nullptr;
    if (sqlite3_prepare_v2(db,
                           "INSERT INTO reminder_feed (id, data_space_id, source_kind, source_ref, kind, case_file_id, "
                           "case_title, title, due_local_date, timezone, temporal_precision, status, created_at, "
                           "updated_at) SELECT lower(hex(randomblob(16))), ?1, 'execution_progress', id, "
                           "'execution_deadline', ?2, '张三申请执行李四', '执行到期 · ' || label, due_on, 'Asia/Shanghai', "
                           "'date_only', 'active', strftime('%Y-%m-%dT%H:%M:%fZ'), strftime('%Y-%m-%dT%H:%M:%fZ') "
                           "FROM execution_progress_events WHERE data_space_id = ?1 AND case_file_id = ?2 "
                           "AND due_on IS NOT NULL AND true "
                           "ON CONFLICT (data_space_id, source_kind, source_ref) DO UPDATE SET "
                           "title = excluded.title, due_local_date = excluded.due_local_date, "
                           "updated_at = excluded.updated_at",
                           -1, &up, nullptr) != SQLITE_OK)
        die(sqlite3_errmsg(db));
    sqlite3_bind_text(up, 1, space.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(up, 2, "case-1", -1, SQLITE_STATIC);
    if (sqlite3_step(up) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_finalize(up);
    bare_exec(db, "COMMIT");
    return ms_since(t);
}

double ours_once(Seeded& s, const execution_workspace::ExecutionLedgerReads& ledgers, size_t& rows) {
    const auto t = Clock::now();
    auto view = execution_workspace::build_execution_workspace(*s.database, s.space, "case-1", ledgers);
    const double ms = ms_since(t);
    if (!view) die("the workspace failed: " + execution_workspace::execution_workspace_error_text(view.error()));
    rows = (*view)["repayments"].size() + (*view)["workRecords"].size() + (*view)["progressEvents"].size();
    return ms;
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    using namespace qm;
    const int rounds = bench::rounds_argument(argc, argv, 5);
    const auto started = Clock::now();
    Seeded s = seed();
    std::printf("seeded %d repayments, %d progress events, %d work records in %.0f ms\n", kRepayments, kProgress,
                kWorkRecords, ms_since(started));
    sqlite3* bare = bench::open_bare_connection(s.paths.database_path.string(), SQLITE_OPEN_READWRITE);
    sqlite3_busy_timeout(bare, 30'000);
    const auto ledgers = app::execution_ledger_reads();
    size_t ours_rows = 0, bare_count = 0;
    const auto samples = bench::alternate(
        rounds, [&] { return ours_once(s, ledgers, ours_rows); }, [&] { return bare_once(bare, s.space, bare_count); });
    const double ours = median(samples.ours), base = median(samples.bare);
    std::printf("build_execution_workspace (%zu ledger rows shown): %.2f ms (median of %d)\n", ours_rows, ours, rounds);
    std::printf("the ledger rows and the reminder upserts directly in SQLite: %.2f ms, %zu rows\n", base, bare_count);
    if (ours_rows == 0)
        std::printf("NOTE: the workspace shows no ledger rows: the ledgers are not wired into the program yet, so "
                    "this ratio does not measure the goal\n");
    std::printf("ratio %.2f (goal <= 2)\n", ours / base);
    sqlite3_close(bare);
    s.database.reset();
    std::error_code ec;
    fs::remove_all(s.home, ec);
    return 0;
}
