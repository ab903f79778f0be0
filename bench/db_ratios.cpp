// The database's costs against bare SQLite doing the same work, in one run,
// each figure the median of interleaved pairs (program, baseline, program, ...):
//   first start   open_v5_pool on a new data folder, against one transaction
//                 that creates the final schema and seed rows on a bare
//                 connection with the same pragmas
//   write         BEGIN IMMEDIATE, one INSERT, COMMIT through the pool, against
//                 the same three statements on a bare connection
//   second start  open_v5_pool on an up-to-date database in a new process
//                 (the integrity check runs once per file and process), against
//                 its bare open, and against the bare open plus the same
//                 integrity check (PRAGMA quick_check), the work a second start
//                 cannot leave out
// Usage: qm_db_ratios [pairs [write|second]]  (default 15; the writes always
//        2,000 pairs; "write" or "second" runs only that figure)
// The files go to $TMPDIR (default /tmp): on a tmpfs the write figure shows
// the program's own cost without the disk's flush.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "bench_support.h"
#include "foundation/base/paths.h"
#include "foundation/base/variant.h"
#include "foundation/db/database.h"
#include "foundation/db/schema_snapshot.h"

namespace fs = std::filesystem;
namespace base = qm::base;
namespace db = qm::db;
using Clock = std::chrono::steady_clock;

namespace {

using qm::bench::median;
using qm::bench::ms_since;
using qm::bench::die;
using qm::bench::make_temp_dir;

base::V5Paths layout_in(const fs::path& dir) {
    const auto root = dir / std::string(base::app_variant_data_folder_name(base::AppVariant::Stable)) / "data";
    return base::build_v5_paths(root, base::AppVariant::Stable);
}

sqlite3* bare_open(const fs::path& file) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        die("bare open failed");
    }
    sqlite3_busy_timeout(db, 30'000);
    for (const char* p : {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON", "PRAGMA synchronous = FULL"}) {
        if (sqlite3_exec(db, p, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    }
    return db;
}

void bare_exec(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) die(err ? err : "bare exec failed");
}

struct Pair {
    std::vector<double> program, baseline, ratio;
    void add(double p, double b) {
        program.push_back(p);
        baseline.push_back(b);
        ratio.push_back(p / b);
    }
    void print(const char* name, const char* unit) const {
        std::printf("%-13s program %9.3f %s   baseline %9.3f %s   ratio (median of pairs) %.3f×\n", name,
                    median(program), unit, median(baseline), unit, median(ratio));
    }
};

// --- first start ------------------------------------------------------------------

double program_first_start() {
    const fs::path dir = make_temp_dir("first");
    const auto start = Clock::now();
    {
        auto db = db::open_v5_pool(layout_in(dir));
        if (!db) die(db.error().text());
    }
    const double ms = ms_since(start);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return ms;
}

double bare_first_start(const std::string& schema) {
    const fs::path dir = make_temp_dir("bare");
    const auto start = Clock::now();
    sqlite3* db = bare_open(dir / "bare.db");
    bare_exec(db, "BEGIN IMMEDIATE");
    bare_exec(db, schema);
    bare_exec(db, "COMMIT");
    sqlite3_close(db);
    const double ms = ms_since(start);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return ms;
}

double program_chain() {
    const fs::path dir = make_temp_dir("chain");
    const auto start = Clock::now();
    {
        auto db = db::open_business_pool(db::business_connect_options(dir / "chain.db"));
        if (!db) die(db.error().text());
        if (auto ran = db::run_schema_chain(db->pool()); !ran) die(ran.error().text());
    }
    const double ms = ms_since(start);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return ms;
}

// --- write transaction --------------------------------------------------------------

// One transaction per sample, so that a slow fsync falls on one sample of
// one side only.
constexpr int kWritesPerSample = 1;
constexpr int kWritePairs = 2000;

double program_writes(db::V5Database& db) {
    const auto start = Clock::now();
    for (int i = 0; i < kWritesPerSample; ++i) {
        auto txn = db::begin_immediate_transaction(db);
        if (!txn || !txn->conn().execute("INSERT INTO t(body) VALUES (?1)", "卷宗台") || !txn->commit()) {
            die("write transaction failed");
        }
    }
    return ms_since(start) * 1000.0 / kWritesPerSample;
}

double bare_writes(sqlite3* db, sqlite3_stmt* begin, sqlite3_stmt* insert, sqlite3_stmt* commit) {
    const auto start = Clock::now();
    for (int i = 0; i < kWritesPerSample; ++i) {
        sqlite3_step(begin);
        sqlite3_reset(begin);
        sqlite3_bind_text(insert, 1, "卷宗台", -1, SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE) die(sqlite3_errmsg(db));
        sqlite3_reset(insert);
        if (sqlite3_step(commit) != SQLITE_DONE) die(sqlite3_errmsg(db));
        sqlite3_reset(commit);
    }
    return ms_since(start) * 1000.0 / kWritesPerSample;
}

// --- second start (child processes) -----------------------------------------------------

double child_ms(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) die("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv("/proc/self/exe", argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    char buf[64] = {};
    const ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (n <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("second-start child failed");
    return std::strtod(buf, nullptr);
}

int child_second_start(const fs::path& dir) {
    const auto start = Clock::now();
    {
        auto db = db::open_v5_pool(layout_in(dir));
        if (!db) die(db.error().text());
    }
    std::printf("%f\n", ms_since(start));
    return 0;
}

int child_bare_open(const fs::path& dir, bool quick_check) {
    const auto start = Clock::now();
    sqlite3* db = bare_open(layout_in(dir).database_path);
    bare_exec(db, "SELECT count(*) FROM sqlite_master");
    if (quick_check) bare_exec(db, "PRAGMA quick_check");
    sqlite3_close(db);
    std::printf("%f\n", ms_since(start));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--second-start") return child_second_start(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "--bare-open") return child_bare_open(argv[2], false);
    if (argc == 3 && std::string(argv[1]) == "--bare-check") return child_bare_open(argv[2], true);
    const bool only_writes = argc > 2 && std::string(argv[2]) == "write";
    const bool only_second = argc > 2 && std::string(argv[2]) == "second";
    const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const std::string schema(db::embedded_schema_snapshot());
    if (schema.empty()) die("no schema snapshot is embedded");

    if (!only_writes && !only_second) {
        Pair first;
        program_first_start();  // warm the page cache and the allocator
        bare_first_start(schema);
        for (int i = 0; i < pairs; ++i) first.add(program_first_start(), bare_first_start(schema));
        first.print("first start", "ms");

        std::vector<double> chain;
        for (int i = 0; i < 3; ++i) chain.push_back(program_chain());
        std::printf("%-13s the migration chain and repairs alone (median of 3): %.1f ms, %.1f× the bare schema\n",
                    "", median(chain), median(chain) / median(first.baseline));
    }

    if (!only_second) {
        const fs::path dir = make_temp_dir("write");
        auto db = db::open_business_pool(db::business_connect_options(dir / "program.db"));
        if (!db) die(db.error().text());
        if (!db->acquire().value()->exec("CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT NOT NULL)")) die("table");
        sqlite3* bare = bare_open(dir / "bare.db");
        bare_exec(bare, "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT NOT NULL)");
        sqlite3_stmt *begin = nullptr, *insert = nullptr, *commit = nullptr;
        sqlite3_prepare_v2(bare, "BEGIN IMMEDIATE", -1, &begin, nullptr);
        sqlite3_prepare_v2(bare, "INSERT INTO t(body) VALUES (?1)", -1, &insert, nullptr);
        sqlite3_prepare_v2(bare, "COMMIT", -1, &commit, nullptr);
        Pair write;
        for (int i = 0; i < 100; ++i) {  // warm-up
            program_writes(*db);
            bare_writes(bare, begin, insert, commit);
        }
        for (int i = 0; i < kWritePairs; ++i) {
            write.add(program_writes(*db), bare_writes(bare, begin, insert, commit));
        }
        write.print("write txn", "µs");
        sqlite3_finalize(begin);
        sqlite3_finalize(insert);
        sqlite3_finalize(commit);
        sqlite3_close(bare);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    if (!only_writes) {
        const fs::path dir = make_temp_dir("second");
        {
            auto db = db::open_v5_pool(layout_in(dir));
            if (!db) die(db.error().text());
        }
        Pair second, checked;
        for (int i = 0; i < pairs; ++i) {
            const double program = child_ms({argv[0], "--second-start", dir.string()});
            second.add(program, child_ms({argv[0], "--bare-open", dir.string()}));
            checked.add(program, child_ms({argv[0], "--bare-check", dir.string()}));
        }
        second.print("second start", "ms");
        checked.print("  with check", "ms");
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    return 0;
}
