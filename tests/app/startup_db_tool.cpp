// A second process on a business database, for the start-up tests:
//   startup_db_tool exec <database> <sql>   runs the statements and exits
//   startup_db_tool hold <database>         holds the write lock, prints
//                                           "locked", and keeps it until
//                                           standard input is closed
//   startup_db_tool query <database> <sql>  prints the first column of each
//                                           row, one a line (read-only open)
#include <sqlite3.h>

#include <cstdio>
#include <cstring>

namespace {

int fail(sqlite3* db, const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const bool exec = argc == 4 && std::strcmp(argv[1], "exec") == 0;
    const bool hold = argc == 3 && std::strcmp(argv[1], "hold") == 0;
    const bool query = argc == 4 && std::strcmp(argv[1], "query") == 0;
    if (!exec && !hold && !query) {
        std::fprintf(stderr, "usage: startup_db_tool exec <database> <sql> | hold <database> | query <database> <sql>\n");
        return 2;
    }
    sqlite3* db = nullptr;
    if (query) {
        if (sqlite3_open_v2(argv[2], &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return fail(db, "open");
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, argv[3], -1, &st, nullptr) != SQLITE_OK) return fail(db, "prepare");
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(st, 0);
            std::printf("%s\n", text ? reinterpret_cast<const char*>(text) : "");
        }
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) return fail(db, "step");
        sqlite3_close(db);
        return 0;
    }
    if (sqlite3_open_v2(argv[2], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return fail(db, "open");
    sqlite3_busy_timeout(db, 5000);
    if (exec) {
        if (sqlite3_exec(db, argv[3], nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db, "exec");
        sqlite3_close(db);
        return 0;
    }
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db, "begin");
    std::printf("locked\n");
    std::fflush(stdout);
    char buf[256];
    while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
    }
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return 0;
}
