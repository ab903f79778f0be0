// The local bankruptcy workbench's snapshot against its six queries run bare
// and written as JSON, in one run. The workbench holds 300 projects with 20
// tasks each (6,000), 10 management items each (3,000) and 20,000 progress
// entries spread over the tasks. Our side is the snapshot as the command
// answers it, JSON text included; the baseline opens a plain SQLite
// connection to the same file and runs the same six reads (the due-soon
// setting, projects, tasks, items, the latest progress entry of each task,
// the team-Base badges) in one read transaction, writing every row as a JSON
// object into one text. The two sides run in turns, the order swapped every
// round; the ratio is the median of the rounds' own ratios.
// Goal: the snapshot at most 2× the baseline.
// Usage: qm_bankruptcy_snapshot_ratio [rounds]   (default 11)
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "projects/bankruptcy/core/local.h"
#include "bare_sqlite.h"
#include "bench_home.h"
#include "bench_support.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

using bench::die;
using bench::median;
using bench::ms_since;
using Clock = std::chrono::steady_clock;

constexpr int kProjects = 300, kTasksPerProject = 20, kItemsPerProject = 10, kProgress = 20000;
const std::string kInstallation = "bench-installation";

struct Seeded : bench::BenchHome {};

// Fills a fresh home with the workload and returns it. Parent ids are made before the rows that
// refer to them, and the project and task pairs are kept so that progress entries can name both.
Seeded seed() {
    Seeded s;
    bench::open_bench_home(s, "bankruptcy");
    auto conn = s.database->acquire();
    if (!conn) die("no connection");
    auto& c = conn->get();
    // Runs one statement and ends the benchmark if it fails, so a partly filled workbench is never
    // measured. Values are pasted into the SQL as they are, so seeded text must not contain a
    // single quote.
    const auto run = [&](const std::string& sql) {
        if (auto done = c.exec(sql); !done) die("cannot seed: " + done.error().text());
    };
    // One transaction holds all 29,301 inserts; without it each would commit on its own and
    // seeding would be far slower.
    run("BEGIN");
    std::vector<std::pair<std::string, std::string>> tasks;  // project, task
    // A ready-quoted SQL literal. Every row gets the same creation time, so the reads ordered by
    // created_at, id are in effect ordered by the random id.
    const std::string t = "'2026-01-01T00:00:00+00:00'";
    for (int p = 0; p < kProjects; ++p) {
        const std::string pid = core::new_uuid_v4();
        run("INSERT INTO bankruptcy_local_projects (id, installation_id, name, project_type, owners_json, "
            "key_dates_json, revision, created_at, updated_at) VALUES ('" + pid + "', '" + kInstallation +
            "', '项目" + std::to_string(p) + "', '破产清算', '[\"张三\"]', "
            "'[{\"label\":\"债权申报截止日\",\"value\":\"2026-06-30\"}]', 1, " + t + ", " + t + ")");
        for (int k = 0; k < kTasksPerProject; ++k) {
            const std::string tid = core::new_uuid_v4();
            tasks.emplace_back(pid, tid);
            // With k from 0 to 19, every third task from 0 gets the first status, seven per
            // project. The month is 1 + k % 9: k = 8 gives 2026-09-15 and k = 9 returns to
            // 2026-01-15. It stays a single digit, which the fixed "2026-0" before it needs.
            run("INSERT INTO bankruptcy_local_tasks (id, installation_id, project_id, name, category, owners_json, "
                "status, planned_completion_date, revision, created_at, updated_at) VALUES ('" + tid + "', '" +
                kInstallation + "', '" + pid + "', '任务" + std::to_string(k) + "', '债权申报审核', '[\"李四\"]', '" +
                (k % 3 == 0 ? "办理中" : "未开始") + "', '2026-0" + std::to_string(1 + k % 9) + "-15', 1, " + t +
                ", " + t + ")");
        }
        for (int k = 0; k < kItemsPerProject; ++k)
            run("INSERT INTO bankruptcy_local_management_items (id, installation_id, project_id, title, item_type, "
                "owners_json, revision, created_at, updated_at) VALUES ('" + core::new_uuid_v4() + "', '" +
                kInstallation + "', '" + pid + "', '事项" + std::to_string(k) + "', '协调', '[]', 1, " + t + ", " +
                t + ")");
    }
    for (int i = 0; i < kProgress; ++i) {
        // Deals the entries out in turn. 20,000 over 6,000 tasks gives the first 2,000 tasks four
        // entries and the others three. The first task gets i = 0, 6000, 12000 and 18000, and the
        // last inserted is the one the latest-entry query picks by its highest rowid.
        const auto& [pid, tid] = tasks[static_cast<std::size_t>(i) % tasks.size()];
        run("INSERT INTO bankruptcy_task_progress (id, installation_id, source, account_fingerprint, base_url, "
            "project_id, task_id, case_id, note, created_at) VALUES ('" + core::new_uuid_v4() + "', '" +
            kInstallation + "', 'local', '', '', '" + pid + "', '" + tid + "', 'c', '第" + std::to_string(i) +
            "次进展', " + t + ")");
    }
    run("INSERT INTO bankruptcy_settings (installation_id, due_soon_days, updated_at) VALUES ('" + kInstallation +
        "', 7, " + t + ")");
    // The bare side reads through a connection of its own and sees these rows only once they are
    // committed.
    run("COMMIT");
    return s;
}

// Returns the length of the finished text, so writing the JSON is part of the work being timed.
std::size_t snapshot_side(Seeded& s) {
    auto snap = bankruptcy::read_local_snapshot_text(*s.database, kInstallation);
    if (!snap) die(snap.error());
    return snap->size();
}

// Runs the six reads with the plain SQLite interface and returns the length of their JSON text.
// Each query takes the installation id as its only parameter, ?1, which lets one loop bind and
// read them all.
std::size_t bare_side(sqlite3* db) {
    static const char* queries[] = {
        "SELECT due_soon_days FROM bankruptcy_settings WHERE installation_id = ?1",
        "SELECT id, name, project_type, phase, owners_json, key_dates_json, note, case_id, remote_base_url, "
        "remote_project_id, revision, created_at, updated_at FROM bankruptcy_local_projects WHERE installation_id = "
        "?1 AND deleted_at IS NULL ORDER BY created_at, id",
        "SELECT id, project_id, name, category, owners_json, status, requirements, deadline_notes, start_date, "
        "planned_completion_date, actual_completion_date, progress_notes, reported_at, revision, created_at, "
        "updated_at FROM bankruptcy_local_tasks WHERE installation_id = ?1 AND deleted_at IS NULL ORDER BY "
        "created_at, id",
        "SELECT id, project_id, task_id, title, item_type, status, owners_json, note, next_step, followup_at, "
        "blocked, blocked_reason, revision, created_at, updated_at FROM bankruptcy_local_management_items WHERE "
        "installation_id = ?1 AND deleted_at IS NULL ORDER BY created_at, id",
        "SELECT project_id,task_id,note,created_at,reported_at FROM bankruptcy_task_progress WHERE rowid IN (SELECT "
        "MAX(rowid) FROM bankruptcy_task_progress WHERE installation_id=?1 AND source='local' AND "
        "account_fingerprint='' AND base_url='' AND projects_table_id='' GROUP BY project_id,task_id)",
        "SELECT l.entity,l.local_id FROM bankruptcy_sync_links l JOIN bankruptcy_sync_targets s ON "
        "s.installation_id=l.installation_id AND s.base_token=l.base_token WHERE l.installation_id=?1 AND l.entity "
        "IN ('project','task')",
    };
    // Keeps the six reads on one state of the database. It also has to be paired with the COMMIT
    // below, since SQLite refuses a BEGIN inside an open transaction and the next round would stop
    // here.
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) die("bare begin failed");
    core::Json out = core::Json::array();
    for (const char* sql : queries) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
        // SQLITE_STATIC tells SQLite not to copy the text. That holds because kInstallation is a
        // constant that outlives the statement.
        sqlite3_bind_text(st, 1, kInstallation.c_str(), -1, SQLITE_STATIC);
        const int columns = sqlite3_column_count(st);
        while (sqlite3_step(st) == SQLITE_ROW) {
            core::Json row = core::Json::object();
            for (int i = 0; i < columns; ++i) {
                const char* name = sqlite3_column_name(st, i);
                // NULL needs its own case: sqlite3_column_text gives a null pointer for it, which
                // cannot be turned into a JSON string. Anything that is neither NULL nor an
                // integer is written as text.
                switch (sqlite3_column_type(st, i)) {
                    case SQLITE_NULL: row[name] = nullptr; break;
                    case SQLITE_INTEGER: row[name] = sqlite3_column_int64(st, i); break;
                    // The pointer is good only until the next step of the statement; the
                    // assignment copies the text into the row.
                    default: row[name] = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
                }
            }
            // Rows of all six queries go into one flat array, so the text differs in shape from
            // the snapshot's and the two byte counts need not match.
            out.push_back(std::move(row));
        }
        sqlite3_finalize(st);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    // The text is built here, inside the function, so the baseline also pays for writing its JSON.
    return out.dump().size();
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    using namespace qm;
    const int rounds = bench::rounds_argument(argc, argv, 11);
    Seeded s = seed();
    // Opened after seeding, when the file exists and its rows are committed. Read-only is enough,
    // as this side only selects.
    sqlite3* bare = bench::open_bare_connection(s.paths.database_path.string(), SQLITE_OPEN_READONLY);
    // Each side runs once untimed. This gives the byte counts for the report and lets both sides
    // read the data before the first timed round.
    const std::size_t bytes = snapshot_side(s);
    const std::size_t bare_bytes = bare_side(bare);
    if (bare_bytes == 0) die("nothing read");
    const auto timed = [](auto&& side) {
        const auto t = Clock::now();
        side();
        return ms_since(t);
    };
    const auto samples = bench::alternate(
        rounds, [&] { return timed([&] { snapshot_side(s); }); }, [&] { return timed([&] { bare_side(bare); }); });
    // Each round's two times are divided before the median is taken, so a slow spell that covers a
    // whole round largely cancels out. Rounds of 30/20, 66/40 and 28/20 ms give 1.5, 1.65 and 1.4,
    // and so a ratio of 1.5.
    std::vector<double> ratios;
    for (std::size_t r = 0; r < samples.ours.size(); ++r)
        ratios.push_back(samples.bare[r] > 0 ? samples.ours[r] / samples.bare[r] : 0);
    const double ratio = median(ratios);
    // The printed ratio need not equal snapshotMs / bareMs, because those two are medians taken
    // separately.
    std::printf("{\"benchmark\":\"bankruptcy_local_snapshot\",\"projects\":%d,\"tasks\":%d,\"items\":%d,"
                "\"progress\":%d,\"snapshotBytes\":%zu,\"bareBytes\":%zu,\"snapshotMs\":%.2f,\"bareMs\":%.2f,\"ratio\":%.2f,"
                "\"goal\":2}\n",
                kProjects, kProjects * kTasksPerProject, kProjects * kItemsPerProject, kProgress, bytes, bare_bytes,
                median(samples.ours), median(samples.bare), ratio);
    // The bare connection and then the pool are closed before the folder holding their database
    // file is deleted. An error in the deletion is ignored, as the result has already been
    // printed.
    sqlite3_close(bare);
    std::error_code ec;
    s.database.reset();
    fs::remove_all(s.home, ec);
    return 0;
}
