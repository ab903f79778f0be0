// Global search over the whole board (scope "all") on a generated data
// space of 2,000 cases, 200,000 material observations, 20,000 workbench
// outputs and 5,000 background tasks, against its six queries run directly
// through the SQLite C API on a connection of its own to the same file:
// the same texts, the same bound values, no pool, no hits built, no JSON.
// The two sides alternate which goes first in every round; each figure is
// the median of the rounds after one warm-up round each.
// Goal: the search at most 1.3x the bare queries.
// Usage: qm_global_search_ratio [rounds]   (default 15)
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
#include "foundation/db/database.h"
#include "case/global_search/global_search.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

using bench::die;
using bench::make_temp_dir;
using bench::median;
using bench::ms_since;
using Clock = std::chrono::steady_clock;

// One temporary home is seeded through the program's own database, then read by two sides: the
// search through the pool, and a read-only SQLite connection running the texts from
// bare_statements. Rows are made in SQL from a counter n, and their ids are built from n, so that
// joins between tables meet without any lookup. Seeding has to finish before the bare connection
// opens, and the database is let go before the home is removed. Both sides report how many results
// they got beside their times.
constexpr int kCases = 2'000;
// This equals kCases times 50 documents times 2 scans. The observation insert derives the root
// from n in steps of 100, so raising this number alone would point rows at roots that do not
// exist.
constexpr int kObservations = 200'000;
constexpr int kOutputs = 20'000;  // half documents, half artifacts
constexpr int kTasks = 5'000;
// The generated titles and file names contain this word at fixed intervals, so the number of
// matches follows from the row counts. It holds no %, _ or backslash, which lets bare_once put it
// into a LIKE pattern without escaping.
const std::string kQuery = "借款";

struct Seeded : bench::BenchHome {
    std::string space;
};

// Any SQL error ends the program, since timings over a half-filled database would mean nothing.
// Just the first 120 bytes of the statement are printed, because the inserts are long.
void run(db::Connection& c, const std::string& sql) {
    if (auto r = c.exec(sql); !r) die(r.error().text() + " in: " + sql.substr(0, 120));
}

// The rows as their owners leave them, put in with the tables' guards set
// aside for the load (their checks cost minutes at this size and are not
// what is measured).
void load_rows(db::Connection& c, const std::string& space, const std::string& principal) {
    // The load's temporary files stay in memory: spilled to a file, the
    // 200,000-row insert failed here with "database or disk is full".
    run(c, "PRAGMA temp_store = MEMORY");
    bench::load_without_guards(c, [&] {
        const std::string sp = "'" + space + "'";
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        // An SQL expression, evaluated per row: n = 90 gives 2026-01-01T01:30:00+00:00. Within a
        // table that uses it the times all differ, so ORDER BY updated_at DESC has a definite
        // order, highest n first.
        const std::string up = "strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-01-01', '+' || n || ' minutes')";
        // Gives the opening of an INSERT whose SELECT reads from seq: a recursive query that
        // yields n = 1 up to count, so series(3) gives 1, 2 and 3. The count must be at least 1,
        // as the first row comes without a test.
        auto series = [](int count) {
            return "WITH RECURSIVE seq(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM seq WHERE n < " + std::to_string(count) +
                   ") ";
        };
        // One case in ten is a loan dispute; one in fifty a consultation.
        run(c, series(kCases) +
                   "INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
                   "created_by_principal_id, created_at, updated_at) SELECT 'case-' || n, " + sp +
                   ", '第' || n || '号' || CASE WHEN n % 10 = 0 THEN '借款合同纠纷' ELSE '买卖合同纠纷' END, "
                   "CASE WHEN n % 50 = 0 THEN 'consultation' ELSE 'litigation' END, "
                   "CASE WHEN n % 50 = 0 THEN 'consultation' ELSE 'litigation' END, "
                   "CASE WHEN n % 50 = 0 THEN NULL ELSE 'civil_commercial' END, '" + principal + "', " + t + ", " + up +
                   " FROM seq");
        // Root n belongs to case n, which the observations below rely on. Observation 202, for
        // example, gets root 201 / 100 + 1 = 3, link 201 / 2 + 1 = 101 and scan 201 % 2 + 1 = 2;
        // observation 201 is the first scan of the same link.
        run(c, series(kCases) +
                   "INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
                   "file_identity, confirmed_at, updated_at) SELECT 'root-' || n, " + sp +
                   ", 'case', 'case-' || n, '/材料/' || n, '/材料/' || n, 'fid-' || n, " + t + ", " + t + " FROM seq");
        // Two scans of 50 documents per case; one document in forty is a loan paper.
        run(c, series(kObservations) +
                   "INSERT INTO material_observations (id, data_space_id, material_root_id, document_link_id, "
                   "scan_generation, relative_path, file_name, file_identity, byte_size, access_state, observed_at) "
                   "SELECT 'obs-' || n, " + sp + ", 'root-' || ((n - 1) / 100 + 1), 'link-' || ((n - 1) / 2 + 1), "
                   "(n - 1) % 2 + 1, '证据/第' || ((n - 1) / 2 % 50) || '组/' || "
                   "CASE WHEN ((n - 1) / 2) % 40 = 0 THEN '借款凭证' ELSE '往来函件' END || ((n - 1) / 2) || '.pdf', "
                   "CASE WHEN ((n - 1) / 2) % 40 = 0 THEN '借款凭证' ELSE '往来函件' END || ((n - 1) / 2) || '.pdf', "
                   "'fid-o' || n, 1024, 'accessible', " + t + " FROM seq");
        // Workspace n belongs to case n, and the loan titles fall on the same multiples of ten as
        // the loan cases. The outputs below find their workspace by this numbering.
        run(c, series(kCases) +
                   "INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, created_at, "
                   "updated_at) SELECT 'ws-' || n, " + sp + ", 'case', 'case-' || n, "
                   "CASE WHEN n % 10 = 0 THEN '借款案工作台' ELSE '案件工作台' END || n, " + t + ", " + up + " FROM seq");
        // The separate id prefix keeps these from colliding with ws-1 to ws-200 above.
        // workspace_purpose is left to the column's default, and the bare queries show a
        // standalone workspace only where it is 'user'.
        run(c, series(200) +
                   "INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, title, created_at, updated_at) "
                   "SELECT 'ws-own-' || n, " + sp + ", 'standalone', CASE WHEN n % 10 = 0 THEN '借款研究' ELSE '研究' END "
                   "|| n, " + t + ", " + up + " FROM seq");
        // The modulo deals 10,000 documents over 2,000 workspaces, five to each: documents 1 and
        // 2001 both land in ws-1. Every twentieth title matches the query, 500 in all.
        run(c, series(kOutputs / 2) +
                   "INSERT INTO workbench_documents (id, data_space_id, workspace_id, title, created_at, updated_at) "
                   "SELECT 'doc-' || n, " + sp + ", 'ws-' || ((n - 1) % " + std::to_string(kCases) + " + 1), "
                   "CASE WHEN n % 20 = 0 THEN '借款起诉状' ELSE '代理词' END || n, " + t + ", " + up + " FROM seq");
        // Artifacts are spread and titled at the same intervals as the documents, so the two
        // output queries meet equally many matches.
        run(c, series(kOutputs / 2) +
                   "INSERT INTO workbench_artifacts (id, data_space_id, workspace_id, kind, title, created_at, updated_at) "
                   "SELECT 'art-' || n, " + sp + ", 'ws-' || ((n - 1) % " + std::to_string(kCases) + " + 1), 'note', "
                   "CASE WHEN n % 20 = 0 THEN '借款时间线' ELSE '证据目录' END || n, " + t + ", " + up + " FROM seq");
        // Matching titles sit on multiples of ten, and the job insert below skips multiples of
        // five. The matching tasks therefore have no job and pass the task query through its "j.id
        // IS NULL" branch.
        run(c, series(kTasks) +
                   "INSERT INTO agent_tasks (id, data_space_id, title, state, created_at, updated_at) SELECT 'task-' || n, " +
                   sp + ", CASE WHEN n % 10 = 0 THEN '借款案分析' ELSE '案件分析' END || n, 'completed', " + t + ", " + up +
                   " FROM seq");
        // Four tasks in five run a job of a case.
        run(c, series(kTasks) +
                   "INSERT INTO analysis_jobs (id, data_space_id, agent_task_id, owner_kind, owner_id, material_root_id, "
                   "scan_generation, goal, skill_set_snapshot_id, skill_revisions_json, state, revision, created_at, "
                   "updated_at, terminal_at, publication_fence_state) SELECT 'job-' || n, " + sp + ", 'task-' || n, "
                   "'case_file', 'case-' || ((n - 1) % " + std::to_string(kCases) + " + 1), 'root-' || ((n - 1) % " +
                   std::to_string(kCases) + " + 1), 1, 'initial_case_analysis', 'skills-1', '{}', 'succeeded', 1, " + t +
                   ", " + t + ", " + t + ", 'open' FROM seq WHERE n % 5 <> 0");
    });
    // The setting belongs to the connection, which came from the pool and may serve the search
    // later, so it must not stay changed.
    run(c, "PRAGMA temp_store = DEFAULT");
    // Statistics are gathered once the rows are in, or the planner would work from figures for
    // empty tables. They are stored in the file, so the bare connection opened afterwards plans
    // with them too.
    run(c, "ANALYZE");
}

// The space and the principal go in first, outside the guarded-off load, because the generated
// rows name their ids. The result keeps the database open; its owner must release it before
// deleting the home.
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
    // Moves the loaded pages from the write-ahead log into the database file and empties the log,
    // so that neither side has to read through the load's log while it is timed.
    run(conn->get(), "PRAGMA wal_checkpoint(TRUNCATE)");
    return s;
}

// The six queries of the whole-board search, as the search sends them.
const char* const kLive = "matter_kind IN ('litigation', 'consultation')";
// Every text takes its parameters in the same order: the space, the pattern once or twice, then
// the row limit. The number beside a text tells bare_once how often to bind the pattern; a wrong
// one would shift the limit onto another placeholder.
std::vector<std::pair<std::string, int>> bare_statements() {
    // A condition on the alias w, so a query that splices it in must name its workspace table w.
    // The case and series branches also compare the data space, and drop workspaces whose case or
    // series is archived.
    const std::string visible =
        "((w.scope_kind = 'standalone' AND w.workspace_purpose = 'user') "
        "OR (w.scope_kind = 'case' AND EXISTS (SELECT 1 FROM case_files vc WHERE vc.id = w.case_id "
        "AND vc.data_space_id = w.data_space_id AND vc.archived_at IS NULL "
        "AND vc.matter_kind IN ('litigation', 'consultation'))) "
        "OR (w.scope_kind = 'case_series' AND EXISTS (SELECT 1 FROM case_series vs WHERE vs.id = w.case_series_id "
        "AND vs.data_space_id = w.data_space_id AND vs.archived_at IS NULL)))";
    // Gives NULL for a workspace without a case, so standalone and series workspaces keep their
    // row where an inner join would lose it.
    const std::string matter =
        "(SELECT mc.matter_kind FROM case_files mc WHERE mc.id = w.case_id AND mc.data_space_id = w.data_space_id)";
    // Documents and artifacts differ only in the table and the column holding their revision.
    // Names cannot be bound as parameters, so both are spliced into the text.
    auto output = [&](const std::string& table, const std::string& revision) {
        return "SELECT d.id, d.title, d." + revision + ", w.id, w.title, w.scope_kind, w.case_id, w.case_series_id, " +
               matter + " FROM " + table +
               " d JOIN workbench_workspaces w ON w.id = d.workspace_id AND w.data_space_id = d.data_space_id "
               "AND w.archived_at IS NULL WHERE d.data_space_id = ? AND d.archived_at IS NULL AND " + visible +
               " AND d.title LIKE ? ESCAPE '\\' ORDER BY d.updated_at DESC LIMIT ?";
    };
    // (text, how many times the pattern is bound)
    return {
        {"SELECT c.id, c.title, c.matter_kind FROM case_files c WHERE c.data_space_id = ? AND c.archived_at IS NULL "
         "AND c." + std::string(kLive) + " AND c.title LIKE ? ESCAPE '\\' ORDER BY c.updated_at DESC LIMIT ?",
         1},
        {"SELECT o.document_link_id, o.relative_path, o.file_name, r.owner_id, c.title, c.matter_kind "
         "FROM material_observations o JOIN material_roots r ON r.id = o.material_root_id AND "
         "r.data_space_id = o.data_space_id AND r.owner_kind = 'case' JOIN case_files c ON c.id = r.owner_id AND "
         "c.data_space_id = o.data_space_id WHERE o.data_space_id = ? AND c.archived_at IS NULL AND c." +
             std::string(kLive) +
             " AND (o.relative_path LIKE ? ESCAPE '\\' OR o.file_name LIKE ? ESCAPE '\\') GROUP BY "
             "o.document_link_id ORDER BY max(o.scan_generation) DESC LIMIT ?",
         2},
        {output("workbench_documents", "revision"), 1},
        {output("workbench_artifacts", "current_version"), 1},
        {"SELECT w.id, w.title, w.scope_kind, w.case_id, w.case_series_id, " + matter +
             " FROM workbench_workspaces w WHERE w.data_space_id = ? AND w.archived_at IS NULL AND w.title LIKE ? "
             "ESCAPE '\\' AND " + visible + " ORDER BY w.updated_at DESC LIMIT ?",
         1},
        {"SELECT t.id, t.title, j.owner_id, c.title, c.matter_kind FROM agent_tasks t LEFT JOIN analysis_jobs j ON "
         "j.agent_task_id = t.id AND j.data_space_id = t.data_space_id AND j.owner_kind = 'case_file' LEFT JOIN "
         "case_files c ON c.id = j.owner_id AND c.data_space_id = t.data_space_id WHERE t.data_space_id = ? AND "
         "t.title LIKE ? ESCAPE '\\' AND (j.id IS NULL OR (c.archived_at IS NULL AND c." + std::string(kLive) +
             ")) ORDER BY t.updated_at DESC LIMIT ?",
         1},
    };
}

// The clock stops before the result is checked, and a failed search ends the program, so a failure
// never counts as a fast round. hits is overwritten each time and ends up with the last round's
// count.
double search_once(Seeded& s, size_t& hits) {
    const auto t = Clock::now();
    auto found = global_search::run_global_search(s.database->pool(), s.space, kQuery,
                                                  global_search::GlobalSearchScopeInput{});
    const double ms = ms_since(t);
    if (!found) die("the search failed: " + found.error());
    hits = found->size();
    return ms;
}

double bare_once(sqlite3* bare, const std::string& space, size_t& rows) {
    // Built on the first call, before the clock starts, so assembling the texts stays out of the
    // figures. Preparing them does not: each call compiles all the statements anew inside the
    // timed part.
    static const auto statements = bare_statements();
    const std::string pattern = "%" + kQuery + "%";
    rows = 0;
    const auto t = Clock::now();
    for (const auto& [sql, patterns] : statements) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(bare, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(bare));
        int i = 1;
        // SQLITE_STATIC makes SQLite keep the pointer without copying. That holds because space
        // and pattern both outlive the statement, which is finalized within the loop.
        sqlite3_bind_text(st, i++, space.c_str(), -1, SQLITE_STATIC);
        for (int p = 0; p < patterns; ++p) sqlite3_bind_text(st, i++, pattern.c_str(), -1, SQLITE_STATIC);
        // i now stands at the last placeholder: 3 after one pattern, 4 after two. With at most 50
        // rows from each query, rows can reach 300.
        sqlite3_bind_int64(st, i, 50);
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            // Fetching every column as text makes SQLite hand over the values, turning numbers
            // into text, though nothing is kept.
            for (int col = 0; col < sqlite3_column_count(st); ++col) (void)sqlite3_column_text(st, col);
            ++rows;
        }
        // The loop also ends on an error, so anything but SQLITE_DONE stops the run before a
        // cut-off result is timed.
        if (rc != SQLITE_DONE) die(sqlite3_errmsg(bare));
        sqlite3_finalize(st);
    }
    return ms_since(t);
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    using namespace qm;
    const int rounds = bench::rounds_argument(argc, argv, 15);
    const auto started = Clock::now();
    Seeded s = seed();
    std::printf("seeded %d cases, %d observations, %d outputs, %d tasks in %.0f ms\n", kCases, kObservations, kOutputs,
                kTasks, ms_since(started));
    // Opened after seeding, since a read-only connection cannot create the file.
    sqlite3* bare = bench::open_bare_connection(s.paths.database_path.string(), SQLITE_OPEN_READONLY);
    size_t hits = 0, rows = 0;
    // Both lambdas write their counts through references, leaving those of the last call for the
    // printout.
    const auto samples =
        bench::alternate(rounds, [&] { return search_once(s, hits); }, [&] { return bare_once(bare, s.space, rows); });
    sqlite3_close(bare);
    // The ratio below divides one median by the other; it is not the median of the rounds' own
    // ratios.
    const double g = median(samples.ours), b = median(samples.bare);
    std::printf("global_search_v5 (scope all, \"%s\"): %.2f ms, %zu hits (median of %d)\n", kQuery.c_str(), g, hits,
                rounds);
    std::printf("its six queries directly in SQLite: %.2f ms, %zu rows (median of %d)\n", b, rows, rounds);
    std::printf("ratio %.2f (goal <= 1.3)\n", g / b);
    // The database is closed before its files are deleted. With the error code, a failed removal
    // does not throw, and the program still ends with 0 after printing its figures.
    s.database.reset();
    std::error_code ec;
    fs::remove_all(s.home, ec);
    return 0;
}
