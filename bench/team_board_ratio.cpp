// The team board of a member in 20 team projects, with 20,000 team events
// and 500 tasks between them, against the same SQL statements run bare:
// every statement the board ran (recorded with its values on a first,
// untimed board read) prepared and stepped to its last row on a plain
// connection to the same file, each column read as text. The plan step of
// every project is in the oldest of the events the board lists, so the board
// walks all of them. One run each; the goal is a ratio of at most 1.5.
//
//   qm_team_board_ratio
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "bare_sqlite.h"
#include "channels/team/team_artifact_test_support.h"
#include "channels/team/team_board.h"
#include "channels/team/team_events.h"
#include "channels/team/team_projects.h"
#include "channels/team/team_task_commands.h"
#include "foundation/core/json.h"

namespace team = qm::collaboration::team;
namespace art = qm::collaboration::team::testing::artifacts;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kProjects = 20;
constexpr int kTasksPerProject = 25;
constexpr int kEvents = 20000;

// Every statement run on a connection opened after install(), expanded
// with its values, while recording is on. Trigger bodies ("--" lines) are
// left out.
struct StatementLog {
    // Guards statements while on_trace appends, because connections on different threads may trace
    // at once. The flag below is atomic so that the callback can test it without taking this lock.
    std::mutex mu;
    std::atomic<bool> on{false};
    std::vector<std::string> statements;
};
// The trace callback is registered with no context pointer, so it reaches the log through this
// function; the local static is built on first use and shared with main.
StatementLog& statement_log() {
    static StatementLog log;
    return log;
}

// For a statement event, p is the prepared statement and x its text or, for a trigger, a "--"
// line. Only the flag is read before the early returns, so tracing outside the recorded read costs
// little.
int on_trace(unsigned type, void*, void* p, void* x) {
    StatementLog& log = statement_log();
    if (type != SQLITE_TRACE_STMT || !log.on.load()) return 0;
    const char* text = static_cast<const char*>(x);
    if (text && text[0] == '-' && text[1] == '-') return 0;
    // SQLite allocates the expanded text and returns null when it cannot build it, in which case
    // the statement is not logged. The log keeps its own copy, so the buffer goes back through
    // sqlite3_free.
    char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p));
    if (!expanded) return 0;
    {
        std::lock_guard lock(log.mu);
        log.statements.emplace_back(expanded);
    }
    sqlite3_free(expanded);
    return 0;
}

// Has the signature of an extension entry point, which SQLite calls for each new connection.
// Returning SQLITE_OK lets the open go through; an error code would make it fail.
int on_open(sqlite3* db, char**, const void*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, on_trace, nullptr);
    return SQLITE_OK;
}

std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Minute `n` after 2026-03-01 08:00 UTC.
std::string minute_at(int n) {
    // Day, hour and minute are split off by division: n = 1500 gives day 2, hour 1, minute 0, so
    // "2026-03-02T01:00:00+00:00". Padding keeps text order equal to time order. The month is
    // fixed, so n has to stay below 44640, the minutes in 31 days.
    const int day = 1 + n / (24 * 60), hour = (n / 60) % 24, minute = n % 60;
    return "2026-03-" + two(day) + "T" + two(hour) + ":" + two(minute) + ":00+00:00";
}

double bare_run(const std::string& file, const std::vector<std::string>& statements) {
    // Opened before the clock starts, and read-only, so a recorded statement that writes would end
    // the run. The recorded text already holds its values, so nothing is bound below.
    sqlite3* db = qm::bench::open_bare_connection(file, SQLITE_OPEN_READONLY);
    std::size_t bytes = 0;
    const auto start = Clock::now();
    for (const auto& sql : statements) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            qm::bench::die(std::string("bare prepare: ") + sqlite3_errmsg(db) + " in " + sql);
        const int columns = sqlite3_column_count(st);
        int rc;
        // rc outlives the loop so that the check after it can tell a finished statement from one
        // that stopped on an error.
        while ((rc = sqlite3_step(st)) == SQLITE_ROW)
            for (int i = 0; i < columns; ++i) {
                // The text call comes first because it converts the value; the byte count then
                // measures that text. A NULL column adds 0.
                sqlite3_column_text(st, i);
                bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, i));
            }
        if (rc != SQLITE_DONE) qm::bench::die(std::string("bare step: ") + sqlite3_errmsg(db) + " in " + sql);
        sqlite3_finalize(st);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sqlite3_close(db);
    // The byte total proves that the statements returned data, so an empty or useless recording
    // cannot pass as a very quick bare run.
    if (bytes == 0) qm::bench::die("the bare statements read nothing");
    return seconds;
}

}  // namespace

int main() {
    // Has to run before the Publisher below opens its database, since SQLite applies the hook only
    // to connections opened afterwards.
    sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(on_open));

    art::Publisher p;
    art::Author m1{"member-M1", "device-M1"};
    art::Author m2{"member-M2", "device-M2"};
    p.store_roster({&p.me, &m1, &m2});
    // Nothing here advances this clock, so both board reads get the same time and their texts can
    // be compared.
    qm::core::ManualClock clock(std::chrono::sys_days{std::chrono::year{2026} / 2 / 1});

    std::vector<std::string> projects;
    for (int i = 0; i < kProjects; ++i) {
        const std::string local_case = "case-" + std::to_string(i);
        auto shared = team::share_team_project(p.pool(), local_case, "尽调项目 " + std::to_string(i));
        if (!shared) qm::bench::die("cannot share a project: " + shared.error());
        projects.push_back(shared->team_project_id);
        // Only even projects gain member-M1, which is why the tasks below name that member only
        // when i is even.
        if (i % 2 == 0)
            p.in.exec("INSERT INTO premium_team_project_members (team_id, team_project_id, member_id, role, "
                      "added_by_member_id, added_at) VALUES ('" + std::string(art::kTeam) + "', '" +
                      shared->team_project_id + "', 'member-M1', 'member', 'member-L', 't')");
        for (int t = 0; t < kTasksPerProject; ++t) {
            // In an even project the 25 tasks split into 9 for member-L, 8 for member-M1 and 8 for
            // nobody; in an odd one, 9 and 16.
            const char* who = t % 3 == 0 ? "member-L" : t % 3 == 1 && i % 2 == 0 ? "member-M1" : nullptr;
            auto task = team::create_team_task(
                p.in.db(),
                {local_case, "任务 " + std::to_string(t), who ? std::optional<std::string>(who) : std::nullopt,
                 t % 2 == 0 ? std::optional<std::string>("2026-02-0" + std::to_string(1 + t % 9)) : std::nullopt,
                 std::nullopt, std::nullopt},
                clock);
            if (!task) qm::bench::die("cannot create a task: " + task.error());
        }
    }

    // The teammates' events, spread over the projects, up to 20,000 events
    // in all with the tasks' own.
    const std::string held_before = p.q("SELECT count(*) FROM premium_team_events");
    // Sharing projects and creating tasks may already have stored events, so only the difference
    // is seeded. With 500 held, 19500 remain, or 975 for each project.
    const int seeded = kEvents - std::stoi(held_before);
    {
        auto txn = qm::db::begin_immediate_transaction(p.pool());
        if (!txn) qm::bench::die("cannot open the seeding transaction");
        // A remainder would push the project index past the end: 19510 / 20 is 975, so i = 19500
        // would ask for project 20 of 0 to 19.
        if (seeded % kProjects != 0) qm::bench::die("the events do not spread evenly");
        const int per_project = seeded / kProjects;
        for (int i = 0; i < seeded; ++i) {
            const int project = i / per_project, n = i % per_project;
            const art::Author& who = i % 2 == 0 ? m1 : m2;
            // True once per project, at the first of its last kTeamEventListLimit events. With 975
            // events and a limit of 50 that is n = 925, leaving 49 newer ones after it.
            const bool oldest = n == per_project - static_cast<int>(team::kTeamEventListLimit);
            const std::string type = oldest ? "interview_recorded" : "material_uploaded";
            const std::string kind = oldest ? "interview" : "material";
            const std::string at = minute_at(n);
            // The sequence number i + 1 keeps rising across projects, so m1 takes the odd numbers
            // and m2 the even ones, and neither device repeats one.
            if (!txn->conn().execute(
                    "INSERT INTO premium_team_events (team_id, team_project_id, member_id, device_id, device_seq, "
                    "event_type, object_kind, object_key, summary, occurred_at, received_at, origin, aligned, "
                    "prev_project_seq) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10, 'remote', 1, ?11)",
                    std::string(art::kTeam), projects[static_cast<std::size_t>(project)], who.member_id,
                    who.device_id, static_cast<std::int64_t>(i + 1), type, kind, "object-" + std::to_string(i),
                    "上传了材料：工商登记资料第 " + std::to_string(n) + " 份", at, static_cast<std::int64_t>(i)))
                qm::bench::die("cannot seed an event");
        }
        if (!txn->commit()) qm::bench::die("cannot commit the seeded events");
    }
    if (p.q("SELECT count(*) FROM premium_team_events") != std::to_string(kEvents))
        qm::bench::die("the seeding stored " + p.q("SELECT count(*) FROM premium_team_events") + " events");

    // The first read records the statements (and warms both sides' cache).
    statement_log().on = true;
    auto first = team::team_board_overview(p.in.db(), clock);
    statement_log().on = false;
    if (!first) qm::bench::die("board failed: " + first.error());
    auto board = qm::core::parse_json(*first);
    if (!board || (*board)["projects"].size() != static_cast<std::size_t>(kProjects))
        qm::bench::die("the board does not list every project");
    // Only the interview event seeded at the edge of the list leads to this title, so a match
    // shows that the board read that far back in the first project.
    if ((*board)["projects"][0]["currentNodeTitle"] != "访谈")
        qm::bench::die("the board did not reach the listed events' plan step");
    const std::vector<std::string> statements = statement_log().statements;

    const auto start = Clock::now();
    auto timed = team::team_board_overview(p.in.db(), clock);
    const double ours = std::chrono::duration<double>(Clock::now() - start).count();
    // Equal text ties the timed read to the one whose statements were recorded; a different result
    // would make the bare run a poor yardstick.
    if (!timed || *timed != *first) qm::bench::die("the timed board differs from the first");

    const double bare = bare_run(p.file, statements);
    std::printf("team board of %d projects, %d events, %d tasks: %.4f s; its %zu statements bare: %.4f s; "
                "ratio %.2f (goal <= 1.5)\n",
                kProjects, kEvents, kProjects * kTasksPerProject, ours, statements.size(), bare, ours / bare);
    return 0;
}
