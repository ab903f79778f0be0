// A bare SQLite connection for the baselines that do a program's necessary
// durable writes without the program: the same file (so the same schema,
// indexes and triggers) opened with the business database's pragmas (WAL,
// foreign keys on, synchronous FULL), statements prepared once, text bound.
#pragma once

#include <sqlite3.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.h"

namespace qm::bench {

// A plain connection to the same file for a baseline that reads it
// (`flags` as sqlite3_open_v2 takes them); ends the program when it cannot.
inline sqlite3* open_bare_connection(const std::string& path, int flags) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) die("cannot open the bare connection");
    return db;
}

class BareSqlite {
public:
    explicit BareSqlite(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            die("bare SQLite: cannot open " + path);
        sqlite3_busy_timeout(db_, 5000);
        exec("PRAGMA journal_mode = WAL");
        exec("PRAGMA foreign_keys = ON");
        exec("PRAGMA synchronous = FULL");
    }
    BareSqlite(const BareSqlite&) = delete;
    BareSqlite& operator=(const BareSqlite&) = delete;
    ~BareSqlite() {
        for (auto& [sql, stmt] : stmts_) sqlite3_finalize(stmt);
        sqlite3_close(db_);
    }

    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string text = error ? error : "?";
            sqlite3_free(error);
            die("bare SQLite: " + text + " in " + sql);
        }
    }

    // Runs one statement with its parameters bound as text (an empty view
    // of nullptr data binds NULL); returns the rows it changed.
    int run(const std::string& sql, const std::vector<std::string_view>& params) {
        sqlite3_stmt*& stmt = stmts_[sql];
        if (!stmt && sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
            die(std::string("bare SQLite: ") + sqlite3_errmsg(db_) + " in " + sql);
        for (std::size_t i = 0; i < params.size(); ++i) {
            const auto& p = params[i];
            const int at = static_cast<int>(i + 1);
            if (p.data() == nullptr) sqlite3_bind_null(stmt, at);
            else sqlite3_bind_text(stmt, at, p.data(), static_cast<int>(p.size()), SQLITE_STATIC);
        }
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        }
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        if (rc != SQLITE_DONE) die(std::string("bare SQLite: ") + sqlite3_errmsg(db_) + " in " + sql);
        return sqlite3_changes(db_);
    }

    // The first column of the first row, as text ("" when there is none).
    std::string text(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            die(std::string("bare SQLite: ") + sqlite3_errmsg(db_) + " in " + sql);
        std::string out;
        if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0))
            out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
        return out;
    }

    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
    std::map<std::string, sqlite3_stmt*> stmts_;
};

}  // namespace qm::bench
