// A bootstrapped business database for each test: a fresh bootstrap of the
// full schema takes seconds, so the first process of a build bootstraps a
// template file once (under a lock, keyed by the executable and the compiled
// migrations) and every test starts from a copy of it; opening the copy still
// runs the whole start-up check on it. The fixtures and helpers of one test
// share its database; the next test, in the same process or not, gets a new
// one, so rows, triggers and settings one test leaves behind never reach
// another.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/core/hash.h"
#include "foundation/db/db_test_support.h"
#include "foundation/db/migrate.h"
#include "test_scope.h"

namespace qm::db::testing {

namespace detail {

// The program's own waits: a test under a loaded machine meets the same
// patience as the lawyer's program, not a shorter one.
inline OpenLimits shared_db_limits() { return OpenLimits{}; }

[[noreturn]] inline void shared_db_abort(const std::string& why) {
    ADD_FAILURE() << why;
    std::abort();
}

// The template's name: what built it and which schema it holds.
inline std::string template_key() {
    std::string material;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    struct stat st {};
    if (!ec && ::stat(exe.c_str(), &st) == 0) {
        material += exe.string();
        material += '|' + std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec);
    }
    for (const Migration& m : compiled_migrations()) {
        material += '|' + std::to_string(m.version) + ':';
        material.append(reinterpret_cast<const char*>(m.checksum.data()), m.checksum.size());
    }
    return core::sha256_hex(material).substr(0, 32);
}

// The path of a ready template, bootstrapping it first when no process has.
inline std::filesystem::path business_template() {
    const char* tmp = std::getenv("TMPDIR");
    const std::filesystem::path dir =
        std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / ("quillmark-test-db-" + std::to_string(::getuid()));
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const auto file = dir / (template_key() + ".db");

    const int lock = ::open((dir / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) shared_db_abort("cannot lock the test database template folder");
    const auto now = std::filesystem::file_time_type::clock::now();
    if (std::filesystem::exists(file, ec)) {
        // Marked as in use, so that no other process drops it while this
        // one copies it.
        std::filesystem::last_write_time(file, now, ec);
    } else {
        // Every test program of a build has a template of its own (seven
        // megabytes each); those no process has used for two hours belong
        // to builds that are gone, and are dropped.
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
            std::error_code entry_ec;
            if (entry.path().extension() == ".db" && now - entry.last_write_time(entry_ec) > std::chrono::hours(2))
                std::filesystem::remove(entry.path(), entry_ec);
        }
        TempDir build;
        const base::V5Paths paths = fresh_layout(build);
        {
            auto opened = open_v5_pool(paths, shared_db_limits());
            if (!opened) shared_db_abort(opened.error().text());
        }  // the last connection closes here and folds the WAL back in
        const auto partial = dir / (template_key() + ".partial");
        std::filesystem::copy_file(paths.database_path, partial, std::filesystem::copy_options::overwrite_existing, ec);
        if (!ec) std::filesystem::rename(partial, file, ec);
        if (ec) shared_db_abort("cannot write the test database template: " + ec.message());
    }
    ::close(lock);
    return file;
}

}  // namespace detail

// A business database of its own at `paths`, copied from the template; for
// tests that look at every row of a table.
inline std::expected<V5Database, V5BootstrapError> copy_business_database(const base::V5Paths& paths) {
    std::error_code ec;
    std::filesystem::create_directories(paths.database_path.parent_path(), ec);
    std::filesystem::copy_file(detail::business_template(), paths.database_path, ec);
    if (ec) detail::shared_db_abort("cannot copy the test database template: " + ec.message());
    return open_v5_pool(paths, detail::shared_db_limits());
}

// The running test's business database, made on its first use in the test.
// Safe to call from the threads a test starts.
inline V5Database& shared_business_database() {
    struct Owned {
        std::uint64_t serial = 0;
        TempDir dir;
        std::optional<V5Database> db;  // dropped before its folder
    };
    static std::mutex* mu = new std::mutex();
    static std::unique_ptr<Owned>* slot = new std::unique_ptr<Owned>();  // outlives every test
    const std::uint64_t serial = qm::testing::test_serial();
    std::lock_guard lock(*mu);
    if (!*slot || (*slot)->serial != serial) {
        // The last test's pool closes here unless something of it still holds a copy.
        slot->reset();
        auto owned = std::make_unique<Owned>();
        owned->serial = serial;
        auto opened = copy_business_database(fresh_layout(owned->dir));
        if (!opened) detail::shared_db_abort(opened.error().text());
        owned->db.emplace(std::move(*opened));
        *slot = std::move(owned);
    }
    return *(*slot)->db;
}

// Runs `sql` with the triggers of `table` (none when it is empty) and the
// foreign-key checks set aside (and the CHECK constraints too when asked),
// for rows that other subsystems would have written through their own
// guarded paths.
inline void exec_unguarded(V5Database& database, const std::string& table, const std::string& sql,
                           bool lift_checks = false) {
    auto conn = database.acquire();
    ASSERT_TRUE(conn);
    std::vector<std::pair<std::string, std::string>> triggers;
    if (!table.empty()) {
        auto t = conn->get().prepare_uncached(
            "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = ?1");
        ASSERT_TRUE(t);
        ASSERT_TRUE(t->bind(1, table));
        while (*t->step()) triggers.emplace_back(t->column_text(0), t->column_text(1));
    }
    for (const auto& tr : triggers) ASSERT_TRUE(conn->get().exec("DROP TRIGGER " + tr.first));
    ASSERT_TRUE(conn->get().exec("PRAGMA foreign_keys = OFF"));
    if (lift_checks) {
        ASSERT_TRUE(conn->get().exec("PRAGMA ignore_check_constraints = ON"));
    }
    auto done = conn->get().exec(sql);
    if (lift_checks) {
        ASSERT_TRUE(conn->get().exec("PRAGMA ignore_check_constraints = OFF"));
    }
    ASSERT_TRUE(conn->get().exec("PRAGMA foreign_keys = ON"));
    for (const auto& tr : triggers) ASSERT_TRUE(conn->get().exec(tr.second));
    ASSERT_TRUE(done) << done.error().text();
}

}  // namespace qm::db::testing
