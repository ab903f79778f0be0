// The feedback diagnostic bundle of a large data space against the same
// counting queries and the same folder walk run bare, in one run. The data
// space holds 200 litigation cases of 100 materials each (20,000 in all),
// every material read into an active source view, and every case's
// materials sealed into a complete inventory scan. Our side is the whole
// collection as the command runs it (every step, the JSON included); the
// bare side runs, on a plain SQLite connection to the same file, the counts
// of cases and materials, the case classes, the suffixes, the quality and
// coverage counts, the inventory case list and each case's latest scan with
// its items, the job reads, and then stats every material file, all one
// after the other on a connection opened beforehand (the collection runs its
// steps side by side). One warm-up of each side, then one timed run of each.
// Goal: the collection at most 1.5x the bare work.
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bare_sqlite.h"
#include "bench_home.h"
#include "bench_support.h"
#include "case_material_seed.h"
#include "foundation/core/fs.h"
#include "foundation/core/ids.h"
#include "foundation/db/database.h"
#include "app/diagnostics/commands.h"
#include "case/materials/inventory_scan.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

using bench::die;
using bench::ms_since;
using Clock = std::chrono::steady_clock;

// Seeding, both checks in main and the printed totals all use these two, so 200 x 100 gives the
// 20,000 expected everywhere. A change here needs no other edit.
constexpr int kCases = 200, kPerCase = 100;
// The single quotes are part of the value, so it goes into SQL text as it stands and must not pass
// through q() again.
const std::string kT = "'2026-01-01T00:00:00+00:00'";

// Adds the quotes and escapes nothing, so the value must hold no single quote itself. The callers
// pass fresh UUIDs and folder paths.
std::string q(const std::string& s) { return "'" + s + "'"; }

// Borrows a pool connection for this one call and runs the whole text on it, which may hold
// several statements split by semicolons. A failure ends the run with the first 160 bytes of the
// SQL, since the seeding statements are long.
void exec(db::V5Database& database, const std::string& sql) {
    auto conn = database.acquire();
    if (!conn) die("no connection");
    if (auto done = conn->get().exec(sql); !done) die("cannot seed: " + done.error().text() + ": " + sql.substr(0, 160));
}

// The bench home plus what the bare side needs: the data space id it binds, and the path of each
// file written, so that bare_once stats a ready list and does not search folders.
struct Seeded : bench::BenchHome {
    std::string space;
    std::vector<fs::path> files;
};

// Builds the data case by case: the case's rows first, then its files and materials, then the seal
// over its scan. The scan can only be sealed once the inner loop has handed it to the seeding
// helper for all 100 materials.
Seeded seed() {
    Seeded s;
    bench::open_bench_home(s);
    s.space = core::new_uuid_v4();
    const std::string principal = core::new_uuid_v4();
    exec(*s.database, "INSERT INTO data_spaces (id, kind, created_at) VALUES (" + q(s.space) + ", 'personal', " + kT +
                          "); INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) "
                          "VALUES (" + q(principal) + ", " + q(s.space) + ", 'local_user', " + q(core::new_uuid_v4()) +
                          ", " + kT + ")");
    // Classes and scenarios are paired by index through c % 4, so the two arrays must keep the
    // same length and order. Case 3 (c = 2) is 'administrative' with scenario 'litigation'. With
    // 200 cases each class gets 50.
    static const char* kClasses[] = {"civil_commercial", "criminal", "administrative", "enforcement"};
    static const char* kScenarios[] = {"litigation", "criminal", "litigation", "enforcement"};
    static const char* kSuffixes[] = {".txt", ".md", ".csv", ".log"};
    for (int c = 0; c < kCases; ++c) {
        const std::string case_id = core::new_uuid_v4(), root_id = core::new_uuid_v4();
        const fs::path folder = s.home / "案件" / ("案件" + std::to_string(c + 1));
        // The case row goes in before the rows that carry its id. matter_kind is 'litigation' for
        // each case whatever its class, because the counting queries filter on it. The root's
        // owner_kind, owner_id and canonical_path are what the last query of bare_once joins on
        // and reads.
        exec(*s.database,
             "INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
             "created_by_principal_id, created_at, updated_at) VALUES (" + q(case_id) + ", " + q(s.space) + ", '案件" +
                 std::to_string(c + 1) + "', 'litigation', '" + kScenarios[c % 4] + "', '" + kClasses[c % 4] + "', " + q(principal) +
                 ", " + kT + ", " + kT + "); INSERT INTO case_domain_revisions (case_file_id, data_space_id, "
                 "current_revision, updated_at) VALUES (" + q(case_id) + ", " + q(s.space) + ", 1, " + kT +
                 "); INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
                 "file_identity, confirmed_at, updated_at) VALUES (" + q(root_id) + ", " + q(s.space) + ", 'case', " +
                 q(case_id) + ", " + q(folder.string()) + ", " + q(folder.string()) + ", 'linux:root:" + root_id +
                 "', " + kT + ", " + kT + ")");
        // One scan per case, always generation 1, so the latest scan of a case is this one.
        materials::InventoryRevisionInput scan;
        scan.revision_id = core::new_uuid_v4();
        scan.data_space_id = s.space;
        scan.case_file_id = case_id;
        scan.material_root_id = root_id;
        scan.scan_generation = 1;
        scan.completeness = materials::InventoryCompleteness::complete;
        // Suffixes cycle by four and folders by five. For n = 7 the file is 卷3/材料8.log, from 7 % 4
        // = 3 and 7 % 5 + 1 = 3. Each case ends with 25 files per suffix and 20 per folder.
        for (int n = 0; n < kPerCase; ++n) {
            const std::string name = "材料" + std::to_string(n + 1) + kSuffixes[n % 4];
            const std::string relative = "卷" + std::to_string(n % 5 + 1) + "/" + name;
            const fs::path original = folder / relative;
            fs::create_directories(original.parent_path());
            // The case and material numbers in the sentence make the content of every file
            // different.
            const std::string text = "案件" + std::to_string(c + 1) + "第" + std::to_string(n + 1) +
                                     "号材料：原告诉称，被告借款十万元至今未还。\n";
            // The file is on disk before the helper is given its path.
            if (!core::atomic_replace_file(original, text)) die("cannot write " + original.string());
            bench::seed_case_material(
                *s.database, {s.space, case_id, root_id, s.paths.source_views_dir, original, relative, name, text, text, kT},
                scan);
            s.files.push_back(original);
        }
        // An immediate transaction takes SQLite's write lock at its start, not at the first write.
        // It is committed before the next case begins to write.
        auto txn = db::begin_immediate_transaction(s.database->pool());
        if (!txn) die("cannot open a transaction");
        if (auto sealed = materials::seal_inventory_revision(txn->conn(), scan); !sealed)
            die("cannot seal the inventory: " + sealed.error().text());
        if (!txn->commit()) die("cannot commit the inventory");
    }
    return s;
}

// The collection; its time in ms.
double ours_once(const Seeded& s, core::Json& info) {
    // The options hold a plain pointer to the database, which stays owned by the seeded home and
    // must outlive the call.
    diagnostics::DiagnosticCollectionOptions options;
    options.database = s.database.get();
    options.log = [](std::string) {};
    const auto start = Clock::now();
    // Replaces whatever info held, so after the timed run main sees that run's bundle and no
    // longer the warm-up's.
    info = diagnostics::collect_diagnostic_info(&s.paths, core::Json::array(), nullptr, options);
    // Serialising belongs to the measured work; the emptiness check waits until the time is taken.
    const std::string text = info.dump();
    const double ms = ms_since(start);
    if (text.empty()) die("empty bundle");
    return ms;
}

// Volatile, so the compiler cannot drop the column reads whose sizes are added here.
volatile std::size_t g_sink = 0;

// Steps through every row of `sql` with `params` bound as text; the rows.
long long rows(sqlite3* db, const char* sql, const std::vector<std::string>& params) {
    // Prepared and finalized on every call, so each query of the bare side also pays for its
    // parsing and planning.
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) die(std::string("bare: ") + sqlite3_errmsg(db));
    // SQLite numbers parameters from 1, so params[0] goes to ?1. SQLITE_STATIC makes no copy: the
    // strings must stay alive and unchanged until the statement is finalized below.
    for (std::size_t i = 0; i < params.size(); ++i)
        sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].data(), static_cast<int>(params[i].size()), SQLITE_STATIC);
    long long n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        ++n;
        // Every column read, as the program reads it.
        for (int c = 0; c < sqlite3_column_count(st); ++c) g_sink = g_sink + static_cast<std::size_t>(sqlite3_column_bytes(st, c));
    }
    sqlite3_finalize(st);
    return n;
}

// The same counting queries and folder walk, bare; its time in ms.
double bare_once(const Seeded& s, sqlite3* db) {
    const auto start = Clock::now();
    // The one bound value shared by the queries that filter on the data space alone.
    const std::vector<std::string> sp = {s.space};
    rows(db, "SELECT COUNT(*) FROM case_files WHERE data_space_id = ? AND matter_kind = 'litigation'", sp);
    // The join is needed because matter_kind is a column of the case, not of the link.
    rows(db,
         "SELECT COUNT(*) FROM document_links l JOIN case_files f ON f.id = l.case_file_id AND f.data_space_id = "
         "l.data_space_id WHERE l.data_space_id = ? AND l.unlinked_at IS NULL AND f.matter_kind = 'litigation'",
         sp);
    // EXISTS asks only whether an active view is there, so a link with several active views still
    // counts once.
    rows(db,
         "SELECT COUNT(DISTINCT l.id) FROM document_links l JOIN case_files f ON f.id = l.case_file_id AND "
         "f.data_space_id = l.data_space_id WHERE l.data_space_id = ? AND l.unlinked_at IS NULL AND f.matter_kind = "
         "'litigation' AND EXISTS (SELECT 1 FROM source_views v WHERE v.data_space_id = l.data_space_id AND "
         "v.document_link_id = l.id AND v.state = 'active')",
         sp);
    // Equal counts fall back to the class name. With 50 cases in each class the order is
    // administrative, civil_commercial, criminal, enforcement.
    rows(db,
         "SELECT primary_classification, COUNT(*) AS n FROM case_files WHERE data_space_id = ? AND matter_kind = "
         "'litigation' GROUP BY primary_classification ORDER BY n DESC, primary_classification",
         sp);
    // Fetches one path per binding of an active view; the suffixes are not cut off or tallied on
    // this side.
    rows(db,
         "SELECT b.relative_path FROM source_views v JOIN source_view_source_bindings b ON b.source_view_id = v.id "
         "AND b.data_space_id = v.data_space_id WHERE v.data_space_id = ? AND v.state = 'active'",
         sp);
    rows(db,
         "SELECT quality_state, COUNT(*) AS n FROM source_views WHERE data_space_id = ? AND state = 'active' GROUP BY "
         "quality_state ORDER BY n DESC",
         sp);
    // Rows without a reason code are grouped together as '(none)', and only the 24 largest groups
    // come back.
    rows(db,
         "SELECT COALESCE(reason_code, '(none)') AS reason, COUNT(*) AS n FROM coverage_items WHERE data_space_id = ? "
         "AND coverage_kind = 'source_view' AND state IN ('partial', 'failed') GROUP BY reason ORDER BY n DESC LIMIT 24",
         sp);
    // Stepped by hand because rows() returns only a count and the ids are needed below. Each id is
    // copied into a string at once, since SQLite's text pointer is valid only until the next step.
    std::vector<std::string> cases;
    {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT DISTINCT case_file_id FROM material_inventory_scans WHERE data_space_id = ? AND "
                           "state IN ('complete', 'partial', 'failed', 'legacy_bootstrap')",
                           -1, &st, nullptr);
        sqlite3_bind_text(st, 1, s.space.data(), static_cast<int>(s.space.size()), SQLITE_STATIC);
        while (sqlite3_step(st) == SQLITE_ROW) cases.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
    }
    // Two queries per case, 400 in all for 200 cases, so the cost of this part grows with the
    // number of cases as well as of items.
    for (const auto& c : cases) {
        rows(db,
             "SELECT id FROM material_inventory_scans WHERE data_space_id = ?1 AND case_file_id = ?2 AND state IN "
             "('complete', 'partial', 'failed', 'legacy_bootstrap') ORDER BY scan_generation DESC, id DESC LIMIT 1",
             {s.space, c});
        // ?1 appears twice but is bound once, so two parameters are enough. The inner query picks
        // the highest generation, with the id breaking a tie.
        rows(db,
             "SELECT i.id, i.source_ref, i.native_path_codec, i.native_relative_path, i.display_relative_path, "
             "i.display_file_name, i.file_identity, i.source_sha256, i.byte_size, i.modified_at, i.access_state, "
             "i.handling_state, i.reason_code, i.observed_at FROM material_inventory_items i WHERE i.data_space_id = ?1 "
             "AND i.scan_id = (SELECT id FROM material_inventory_scans WHERE data_space_id = ?1 AND case_file_id = ?2 "
             "ORDER BY scan_generation DESC, id DESC LIMIT 1) ORDER BY i.native_path_codec, i.native_relative_path, i.id",
             {s.space, c});
    }
    rows(db, "SELECT state, COUNT(*) FROM analysis_jobs GROUP BY state ORDER BY COUNT(*) DESC", {});
    // Takes no parameter: the data space is chosen in SQL as the oldest one, by created_at and
    // then id. The paths read here are not used for the walk, which goes by the seeded list.
    rows(db,
         "SELECT root.canonical_path, binding.relative_path FROM source_views v JOIN document_links l ON l.id = "
         "v.document_link_id AND l.data_space_id = v.data_space_id AND l.unlinked_at IS NULL JOIN case_files f ON "
         "f.id = l.case_file_id AND f.data_space_id = v.data_space_id AND f.archived_at IS NULL JOIN material_roots "
         "root ON root.owner_kind = 'case' AND root.owner_id = f.id AND root.data_space_id = v.data_space_id JOIN "
         "source_view_source_bindings binding ON binding.source_view_id = v.id AND binding.data_space_id = "
         "v.data_space_id AND binding.material_root_id = root.id WHERE v.state = 'active' AND v.data_space_id = "
         "(SELECT id FROM data_spaces ORDER BY created_at, id LIMIT 1)",
         {});
    long long bytes = 0;
    for (const auto& f : s.files) {
        // The word struct is required, because stat names both a type and a function.
        struct stat st {};
        if (::stat(f.c_str(), &st) == 0) bytes += st.st_size;
    }
    const double ms = ms_since(start);
    // Checked after the clock has stopped. It also gives the summed sizes a use, and a total of
    // zero means that no file was reached.
    if (bytes == 0) die("the walk found nothing");
    return ms;
}

}  // namespace
}  // namespace qm

// Seeds, points the environment at the bench home, warms both sides, checks the warm-up bundle,
// and only then takes the two times. The environment must be set before the first collection, and
// cleanup comes after both connections are finished with.
int main() {
    using namespace qm;
    const auto seed_start = Clock::now();
    auto seeded = seed();
    const double seed_ms = ms_since(seed_start);
    // The collection reads the settings of this home only.
    ::setenv("HOME", seeded.home.c_str(), 1);
    // By the XDG convention these variables take precedence over the default folders under HOME,
    // so a value left from the user's session would lead away from the bench home.
    for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) ::unsetenv(v);
    // The bare connection is opened once, as the program's pool already is.
    sqlite3* bare_db = bench::open_bare_connection(seeded.paths.database_path.string(), SQLITE_OPEN_READONLY);
    core::Json info;
    // Both warm-up times are dropped. The two sides read the same database file and stat the same
    // materials, so the timed runs find the system's file caches filled.
    ours_once(seeded, info);
    bare_once(seeded, bare_db);
    // These refer into info, which the timed run below assigns anew, so they must not be used
    // after it.
    const auto& m = info["material_diagnostics"];
    const auto& stats = info["stats"];
    // A collection that missed part of the data would do less work than the bare side and make the
    // ratio meaningless.
    if (stats["documents_total"] != kCases * kPerCase || m["inventoryCases"] != kCases)
        die("the bundle does not see the seeded data: " + stats.dump() + " " + m.dump());
    // A step that timed out or was skipped would make our side look faster than it is. The match
    // is on the start of the line, so these prefixes must stay equal to the logged wording.
    for (const auto& line : info["stderr_tail"]) {
        const auto text = line.get<std::string>();
        if (text.starts_with("[反馈诊断] 诊断项收集超时") || text.starts_with("[反馈诊断] 诊断项收集跳过"))
            die("a step did not finish: " + text);
    }
    const double ours = ours_once(seeded, info);
    const double bare = bare_once(seeded, bare_db);
    sqlite3_close(bare_db);
    long long walked = 0;
    // Reads the timed run's bundle. The bucket counts must add up to 20,000, which shows that the
    // folder walk was complete in the run being reported.
    for (const auto& b : info["material_size_pages"]["sizeBuckets"]) walked += b["count"].get<long long>();
    if (walked != kCases * kPerCase) die("the walk did not see every file: " + std::to_string(walked));
    std::printf("%d cases, %d materials (seeded in %.0f ms)\n", kCases, kCases * kPerCase, seed_ms);
    std::printf("collect_feedback_diagnostic: %.1f ms\n", ours);
    std::printf("the same counting queries and folder walk, bare: %.1f ms\n", bare);
    // The goal is only printed: a ratio above 1.5 still exits with 0.
    std::printf("ratio %.2f (goal <= 1.5), one run\n", ours / bare);
    std::error_code ec;
    // The database is let go before its folder is deleted. The error_code overload keeps a failed
    // removal from throwing after the results are out.
    seeded.database.reset();
    fs::remove_all(seeded.home, ec);
    return 0;
}
