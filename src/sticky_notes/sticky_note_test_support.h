// Shared by the sticky-note tests: a notes folder of its own per test and
// one in-memory business database (the real schema, one data space) per
// test executable, with cases and workspaces added by the tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/fs.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "fs_test_support.h"

namespace qm::sticky_notes::testing {

// Returns the pool that the helpers below share. Rows added by one test stay there for later tests
// in the same process, so a listing can include them.
inline db::Pool& shared_note_database() {
    // Initialized once, on the first call; the pool is never deleted, so it lasts until the
    // process ends.
    static db::Pool* pool = [] {
        db::ConnectOptions connect;
        connect.path = ":memory:";
        db::PoolOptions options;
        options.max_connections = 1;  // an in-memory database lives on its one connection
        auto opened = db::Pool::open(connect, options);
        if (!opened) {
            // Without a pool there is no reference to return, so the reason is recorded and the
            // process aborts, here and in the two setup steps below.
            ADD_FAILURE() << opened.error().text();
            std::abort();
        }
        auto* p = new db::Pool(std::move(*opened));
        auto migrated = db::run_v5_migrations(*p);
        if (!migrated) {
            ADD_FAILURE() << migrated.error().text();
            std::abort();
        }
        auto conn = p->acquire();
        // add_case and add_workspace point at ds1, and add_case names p1 as creator, so these rows
        // have to be in place first.
        auto r = conn->get().exec(
            "INSERT INTO data_spaces (id, kind, created_at) VALUES ('ds1', 'personal', '2025-01-01T00:00:00Z');"
            "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES "
            "('p1', 'ds1', 'local_user', 'i', '2025-01-01T00:00:00Z');");
        if (!r) {
            ADD_FAILURE() << r.error().text();
            std::abort();
        }
        return p;
    }();
    return *pool;
}

// ASSERT macros return from this function only: after a failed statement the calling test is
// marked failed but carries on.
inline void exec_sql(const std::string& sql) {
    auto conn = shared_note_database().acquire();
    ASSERT_TRUE(conn.has_value());
    auto r = conn->get().exec(sql);
    ASSERT_TRUE(r.has_value()) << r.error().text() << "\n" << sql;
}

// An archived case gets a fixed archived_at one month after its creation time; otherwise the
// column is NULL.
inline void add_case(const std::string& id, const std::string& title, bool archived = false) {
    exec_sql("INSERT INTO case_files (id, data_space_id, title, primary_classification, created_by_principal_id, "
             "archived_at, created_at, updated_at, matter_kind, scenario) VALUES ('" + id + "', 'ds1', '" + title +
             "', 'civil_commercial', 'p1', " + (archived ? "'2025-02-01T00:00:00Z'" : "NULL") +
             ", '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z', 'litigation', 'litigation')");
}

inline void add_workspace(const std::string& id, const std::string& title, bool archived = false) {
    exec_sql("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, title, archived_at, created_at, "
             "updated_at) VALUES ('" + id + "', 'ds1', 'standalone', '" + title + "', " +
             (archived ? "'2025-02-01T00:00:00Z'" : "NULL") + ", '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')");
}

// A failed read becomes "<missing>", so a test can compare the result directly, also when it
// expects no file.
inline std::string read_text(const std::filesystem::path& p) {
    auto r = core::read_file(p);
    return r ? *r : std::string("<missing>");
}

inline void write_text(const std::filesystem::path& p, std::string_view text) {
    // The parent folder is created first, so a note can go into a folder that does not exist yet.
    std::filesystem::create_directories(p.parent_path());
    ASSERT_TRUE(core::atomic_replace_file(p, text).has_value());
}

}  // namespace qm::sticky_notes::testing
