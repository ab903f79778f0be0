// The material list of a due-diligence project page: one page of 50 cards
// of a generated project of 5,000 materials, filtered by material type and
// "not reviewed", through `list_diligence_index_cards_v5` of the command
// table, against the same work done directly through the SQLite C API on a
// connection of its own to the same file: the duplicate reconcile's read of
// the content fingerprints, the count and the page statement, the same
// statement texts with the same parameters, every column read; no JSON, no
// project lookup, no plan of the marks. The project is created as the
// program creates it; its 5,000 materials (each a document link with its
// content version, an active source view with its binding, a covered item
// of the latest round and a rule-based card; one in 50 a copy of the one
// before) are put in with the tables' guards set aside for the load. The two
// sides alternate which goes first in every round; each figure is the
// median of the rounds after one warm-up round each.
// Goal: at most 1.5x.
// Usage: qm_diligence_card_list_ratio [rounds]   (default 15)
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bare_sqlite.h"
#include "bench_support.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/json.h"
#include "foundation/db/sql_functions.h"
#include "case/diligence/diligence.h"
#include "diligence_project_seed.h"
#include "workspace/diligence_projects/diligence_projects.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

using bench::die;
using bench::median;
using bench::ms_since;
using Clock = std::chrono::steady_clock;

constexpr int kMaterials = 5'000;
constexpr int kPageSize = 50;
constexpr const char* kType = "material_contracts";

using Seeded = bench::DiligenceBenchProject;
using bench::run_sql;

std::string one_text(db::Connection& c, const std::string& sql) {
    auto st = c.prepare_uncached(sql);
    if (!st || !st->step().value_or(false)) die("no row for: " + sql);
    return st->column_text(0);
}

// The materials as the index round leaves them, put in with the tables'
// guards set aside for the load (their checks are not what is measured).
void load_materials(db::Connection& c, const std::string& space, const std::string& project) {
    const std::string root = one_text(c, "SELECT id FROM material_roots WHERE owner_id = '" + project + "'");
    const std::string job =
        one_text(c, "SELECT id FROM analysis_jobs WHERE owner_id = '" + project + "' ORDER BY created_at DESC LIMIT 1");
    bench::load_without_guards(c, [&] {
        const std::string sp = "'" + space + "'", pj = "'" + project + "'", t = "'2026-01-01T00:00:00+00:00'";
        const std::string series = "WITH RECURSIVE seq(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM seq WHERE n < " +
                                   std::to_string(kMaterials) + ") ";
        // One in 50 has the bytes of the material before it.
        const std::string sha = "printf('%064d', CASE WHEN n % 50 = 0 THEN n - 1 ELSE n END)";
        const std::string path = "printf('%02d/材料%05d.pdf', n % 40, n)";
        run_sql(c, series + "INSERT INTO documents (id, data_space_id, source_sha256, extracted_text_sha256, created_at) "
                            "SELECT 'doc-' || n, " + sp + ", " + sha + ", printf('%064d', n), " + t + " FROM seq");
        run_sql(c, series + "INSERT INTO document_links (id, data_space_id, document_id, case_file_id, source_path, "
                            "canonical_path, file_identity, linked_at) SELECT 'link-' || n, " + sp + ", 'doc-' || n, " + pj +
                            ", '/dataroom/' || " + path + ", '/dataroom/' || " + path + ", 'linux:1:' || n, " + t + " FROM seq");
        run_sql(c, series + "INSERT INTO document_content_versions (id, data_space_id, document_id, document_link_id, "
                            "source_sha256, byte_size, stable_read_at, verification_state, created_at) SELECT 'ver-' || n, " +
                            sp + ", 'doc-' || n, 'link-' || n, " + sha + ", 4096, " + t + ", 'verified', " + t + " FROM seq");
        run_sql(c, series + "INSERT INTO source_views (id, data_space_id, document_link_id, content_version_id, state, "
                            "markdown_ref, quality_state, revision, row_revision, created_at, activated_at) SELECT 'view-' || "
                            "n, " + sp + ", 'link-' || n, 'ver-' || n, 'active', 'views/' || n || '.md', 'verified', 1, 1, " +
                            t + ", " + t + " FROM seq");
        run_sql(c, series + "INSERT INTO source_view_source_bindings (source_view_id, data_space_id, material_root_id, "
                            "material_observation_id, source_ref, relative_path, created_at) SELECT 'view-' || n, " + sp +
                            ", '" + root + "', 'obs-' || n, 'material_observation:obs-' || n, " + path + ", " + t +
                            " FROM seq");
        run_sql(c, series + "INSERT INTO coverage_items (id, data_space_id, analysis_job_id, source_view_id, unit_ref, "
                            "coverage_kind, state, required, updated_at) SELECT 'cov-' || n, " + sp + ", '" + job +
                            "', 'view-' || n, 'source_view:view-' || n, 'source_view', 'completed', 1, " + t + " FROM seq");
        // Types in turn; a third reviewed; one in 40 could not be described.
        run_sql(c, series + "INSERT INTO diligence_material_index (id, data_space_id, case_id, document_link_id, "
                            "source_view_id, source_view_revision, summary, status, error, created_at, updated_at, subject, "
                            "material_type, page_count, importance, model_version, user_locked, reviewed_at) SELECT "
                            "'card-' || n, " + sp + ", " + pj + ", 'link-' || n, 'view-' || n, 1, CASE WHEN n % 40 = 0 THEN "
                            "NULL ELSE " + path + " || '：甲公司与乙公司签订的第' || n || '份合同，约定价款与交付。' END, "
                            "CASE WHEN n % 40 = 0 THEN 'failed' ELSE 'ok' END, CASE WHEN n % 40 = 0 THEN '受管材料正文为空' "
                            "END, " + t + ", " + t + ", '甲公司', CASE n % 4 WHEN 0 THEN 'corp_basic' WHEN 1 THEN '" + kType +
                            "' WHEN 2 THEN 'finance_tax' ELSE 'litigation' END, 3, 'medium', "
                            "'deterministic-material-index-v1', 0, CASE WHEN n % 3 = 0 THEN " + t + " END FROM seq");
    });
    run_sql(c, "ANALYZE");
}

Seeded seed() {
    Seeded s;
    bench::open_diligence_bench_project(s, "diligence-cards");
    auto conn = s.database->acquire();
    if (!conn) die(conn.error().text());
    load_materials(conn->get(), s.space, s.project);
    run_sql(conn->get(), "PRAGMA wal_checkpoint(TRUNCATE)");
    return s;
}

double ours_once(const commands::CommandTable& table, const commands::ManagedState& state, const std::string& project,
                 std::int64_t& total) {
    const core::Json input{{"projectId", project}, {"page", 1},           {"pageSize", kPageSize},
                           {"materialType", kType}, {"unreviewedOnly", true}};
    const auto t = Clock::now();
    auto answer = commands::call_command(
        table, state,
        commands::CommandRequest{"list_diligence_index_cards_v5",
                                 commands::CommandPayload::json(core::Json{{"input", input}}), {}});
    const double ms = ms_since(t);
    if (!answer.json()) die("the list failed: " + (answer.error() ? answer.error()->text() : std::string("?")));
    if ((*answer.json())["items"].size() != static_cast<std::size_t>(kPageSize)) die("a short page: " + answer.body());
    total = (*answer.json())["total"].get<std::int64_t>();
    return ms;
}

// The program's own SQL function, as every connection of the program has it.
void prelink_relative_path(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    if (!text) return sqlite3_result_null(ctx);
    auto path = db::prelink_relative_path(text);
    if (!path) return sqlite3_result_null(ctx);
    sqlite3_result_text(ctx, path->c_str(), static_cast<int>(path->size()), SQLITE_TRANSIENT);
}

struct Bare {
    sqlite3* db = nullptr;
    sqlite3_stmt *candidates = nullptr, *count = nullptr, *page = nullptr;
};

sqlite3_stmt* prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
        die(sqlite3_errmsg(db));
    return st;
}

Bare open_bare(const Seeded& s) {
    Bare b;
    b.db = bench::open_bare_connection(s.paths.database_path.string(), SQLITE_OPEN_READONLY);
    if (sqlite3_create_function_v2(b.db, "quillmark_prelink_relative_path", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                   nullptr, prelink_relative_path, nullptr, nullptr, nullptr) != SQLITE_OK)
        die("cannot register the path function");
    b.candidates = prepare(b.db, diligence::duplicate_candidates_sql());
    b.count = prepare(b.db, diligence_projects::index_card_count_sql());
    b.page = prepare(b.db, diligence_projects::index_card_page_sql());
    return b;
}

// The filter parameters as the program binds them.
void bind_filter(sqlite3_stmt* st, const Seeded& s) {
    sqlite3_bind_text(st, 1, s.space.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, s.project.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_null(st, 3);
    sqlite3_bind_null(st, 4);
    sqlite3_bind_int(st, 5, 0);
    sqlite3_bind_text(st, 6, kType, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 7, kType, -1, SQLITE_STATIC);
    sqlite3_bind_int(st, 8, 1);
    for (int i = 9; i <= 12; ++i) sqlite3_bind_int(st, i, 0);
}

std::size_t drain(sqlite3_stmt* st, sqlite3* db) {
    std::size_t rows = 0;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        for (int col = 0; col < sqlite3_column_count(st); ++col) (void)sqlite3_column_text(st, col);
        ++rows;
    }
    if (rc != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(st);
    return rows;
}

double bare_once(Bare& b, const Seeded& s, std::int64_t& total, std::size_t& candidates) {
    const auto t = Clock::now();
    sqlite3_bind_text(b.candidates, 1, s.space.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(b.candidates, 2, s.project.c_str(), -1, SQLITE_STATIC);
    candidates = drain(b.candidates, b.db);
    bind_filter(b.count, s);
    if (sqlite3_step(b.count) != SQLITE_ROW) die(sqlite3_errmsg(b.db));
    total = sqlite3_column_int64(b.count, 0);
    sqlite3_reset(b.count);
    bind_filter(b.page, s);
    sqlite3_bind_int(b.page, 13, kPageSize);
    sqlite3_bind_int(b.page, 14, 0);
    if (drain(b.page, b.db) != static_cast<std::size_t>(kPageSize)) die("a short bare page");
    return ms_since(t);
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    using namespace qm;
    const int rounds = bench::rounds_argument(argc, argv, 15);
    const auto started = Clock::now();
    Seeded s = seed();
    std::printf("seeded a project of %d materials in %.0f ms\n", kMaterials, ms_since(started));

    commands::CommandTable table;
    diligence_projects::register_diligence_project_commands(table);
    commands::ManagedState state;
    state.manage(s.database);
    Bare bare = open_bare(s);

    std::int64_t total = 0, bare_total = 0;
    std::size_t candidates = 0;
    const auto samples = bench::alternate(
        rounds, [&] { return ours_once(table, state, s.project, total); },
        [&] { return bare_once(bare, s, bare_total, candidates); });
    if (total != bare_total) die("the two sides count differently");
    const double ours = median(samples.ours), base = median(samples.bare);
    std::printf("list_diligence_index_cards_v5 (%d of %lld cards, type and not reviewed): %.2f ms (median of %d)\n",
                kPageSize, static_cast<long long>(total), ours, rounds);
    std::printf("the reconcile read (%zu rows), the count and the page directly in SQLite: %.2f ms\n", candidates, base);
    std::printf("ratio %.2f (goal <= 1.5)\n", ours / base);

    for (sqlite3_stmt* st : {bare.candidates, bare.count, bare.page}) sqlite3_finalize(st);
    sqlite3_close(bare.db);
    s.database.reset();
    std::error_code ec;
    fs::remove_all(s.home, ec);
    return 0;
}
