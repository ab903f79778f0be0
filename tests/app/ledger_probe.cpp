// Prints the migration ledger and the local identity of a business database:
// "<highest version> <ledger rows> <data spaces> <principals>".
#include <sqlite3.h>

#include <cstdio>

// Reads four figures from a SQLite database in one query and prints them on one line, exiting with
// 0 on success, 1 when the database cannot be opened or read, and 2 on wrong usage.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ledger_probe <database>\n");
        return 2;
    }
    sqlite3* db = nullptr;
    // Read-only, so a missing file is an error instead of a new empty database.
    if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "cannot open %s: %s\n", argv[1], sqlite3_errmsg(db));
        return 1;
    }
    sqlite3_stmt* st = nullptr;
    // Without a FROM of its own the outer SELECT yields one row; a ledger with no successful rows
    // gives a NULL maximum, printed as 0.
    int rc = sqlite3_prepare_v2(db,
                                "SELECT (SELECT max(version) FROM _schema_migrations WHERE success = 1), "
                                "(SELECT count(*) FROM _schema_migrations WHERE success = 1), "
                                "(SELECT count(*) FROM data_spaces), (SELECT count(*) FROM execution_principals)",
                                -1, &st, nullptr);
    if (rc != SQLITE_OK || sqlite3_step(st) != SQLITE_ROW) {
        std::fprintf(stderr, "cannot read the ledger: %s\n", sqlite3_errmsg(db));
        return 1;
    }
    std::printf("%lld %lld %lld %lld\n", static_cast<long long>(sqlite3_column_int64(st, 0)),
                static_cast<long long>(sqlite3_column_int64(st, 1)), static_cast<long long>(sqlite3_column_int64(st, 2)),
                static_cast<long long>(sqlite3_column_int64(st, 3)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return 0;
}
