// The round trip of one write: BEGIN IMMEDIATE, one INSERT, COMMIT, on a
// file database with the production pragmas (WAL, synchronous FULL).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

#include "foundation/db/database.h"

namespace {

void BM_WriteTransactionRoundTrip(benchmark::State& state) {
    namespace fs = std::filesystem;
    // mkdtemp overwrites the trailing XXXXXX in place, so the pattern sits in a mutable string and
    // tmpl afterwards holds the real folder name.
    std::string tmpl = (fs::temp_directory_path() / "qm-db-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        state.SkipWithError("cannot make a temporary folder");
        return;
    }
    const fs::path dir = tmpl;
    {
        // The pool lives in this inner block, so it is destroyed before the folder holding its
        // database is removed below.
        auto db = qm::db::open_business_pool(qm::db::business_connect_options(dir / "bench.db"));
        if (!db) {
            state.SkipWithError(db.error().text().c_str());
            return;
        }
        if (!db->acquire().value()->exec("CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT NOT NULL)")) {
            state.SkipWithError("cannot create the table");
            return;
        }
        for (auto _ : state) {
            auto txn = qm::db::begin_immediate_transaction(*db);
            // The || chain stops at the first failure, so the insert needs an open transaction and
            // the commit needs a successful insert.
            if (!txn || !txn->conn().execute("INSERT INTO t(body) VALUES (?1)", "卷宗台") || !txn->commit()) {
                state.SkipWithError("write transaction failed");
                break;
            }
        }
        // One row per iteration makes the items rate equal transactions per second.
        state.SetItemsProcessed(state.iterations());
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_WriteTransactionRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
