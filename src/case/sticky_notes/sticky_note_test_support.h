// Shared by the sticky-note tests: a notes folder of its own per test and an
// in-memory business database (the real schema, one data space) of its own
// per test, with cases and workspaces added by the tests.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/core/fs.h"
#include "foundation/db/migrate.h"
#include "foundation/db/pool.h"
#include "fs_test_support.h"
#include "test_scope.h"

namespace qm::sticky_notes::testing {

namespace detail {

[[noreturn]] inline void note_db_abort(const std::string& why) {
    ADD_FAILURE() << why;
    std::abort();
}

// A one-connection in-memory database (it lives on that connection).
inline std::unique_ptr<db::Pool> open_memory_pool() {
    db::ConnectOptions connect;
    connect.path = ":memory:";
    db::PoolOptions options;
    options.max_connections = 1;
    auto opened = db::Pool::open(connect, options);
    if (!opened) note_db_abort(opened.error().text());
    return std::make_unique<db::Pool>(std::move(*opened));
}

// The migrated schema with its one data space and principal, built once per
// process: the migrations take a while, a copy of their result does not.
inline db::Pool& note_template() {
    static db::Pool* pool = [] {
        auto p = open_memory_pool();
        auto migrated = db::run_v5_migrations(*p);
        if (!migrated) note_db_abort(migrated.error().text());
        auto conn = p->acquire();
        if (!conn) note_db_abort(conn.error().text());
        auto r = conn->get().exec(
            "INSERT INTO data_spaces (id, kind, created_at) VALUES ('ds1', 'personal', '2025-01-01T00:00:00Z');"
            "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES "
            "('p1', 'ds1', 'local_user', 'i', '2025-01-01T00:00:00Z');");
        if (!r) note_db_abort(r.error().text());
        return p.release();
    }();
    return *pool;
}

}  // namespace detail

// The running test's business database, a fresh copy of the template made on
// its first use in the test; the next test gets a new one.
inline db::Pool& shared_note_database() {
    static std::uint64_t made_for = 0;
    static std::unique_ptr<db::Pool>* slot = new std::unique_ptr<db::Pool>();  // outlives every test
    static std::mutex* mu = new std::mutex();
    std::lock_guard lock(*mu);
    const std::uint64_t serial = qm::testing::test_serial();
    if (!*slot || made_for != serial) {
        slot->reset();
        auto fresh = detail::open_memory_pool();
        {
            auto from = detail::note_template().acquire();
            auto to = fresh->acquire();
            if (!from || !to) detail::note_db_abort("cannot open the sticky-note test databases");
            sqlite3_backup* copy = sqlite3_backup_init(to->get().handle(), "main", from->get().handle(), "main");
            if (copy == nullptr) detail::note_db_abort(sqlite3_errmsg(to->get().handle()));
            const int stepped = sqlite3_backup_step(copy, -1);
            sqlite3_backup_finish(copy);
            if (stepped != SQLITE_DONE) detail::note_db_abort("cannot copy the sticky-note test database");
        }
        *slot = std::move(fresh);
        made_for = serial;
    }
    return **slot;
}

inline void exec_sql(const std::string& sql) {
    auto conn = shared_note_database().acquire();
    ASSERT_TRUE(conn.has_value());
    auto r = conn->get().exec(sql);
    ASSERT_TRUE(r.has_value()) << r.error().text() << "\n" << sql;
}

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

inline std::string read_text(const std::filesystem::path& p) {
    auto r = core::read_file(p);
    return r ? *r : std::string("<missing>");
}

inline void write_text(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    ASSERT_TRUE(core::atomic_replace_file(p, text).has_value());
}

}  // namespace qm::sticky_notes::testing
