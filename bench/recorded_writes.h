// The write transactions a program commits, recorded as they run and played
// again on a bare connection, for a baseline that makes the same database
// writes without the program: the same statements with the same values, in
// the order they were committed, each transaction committed as the program
// committed it (flushed, or under synchronous NORMAL when the program set
// that for it). Reads are not played again: a baseline that writes the same
// rows needs none of the program's checks.
//
// Every connection opened in the process after install() traces its
// statements; only those run between start() and stop() are kept. Trigger
// bodies are not kept (the replay runs the same triggers), nor savepoints
// that nothing rolled back to. A statement is
// played from its own text, prepared once, with the values it was bound
// with; statements with named parameters are played from their expanded
// text.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.h"

namespace qm::bench {

struct RecordedValue {
    enum class Kind { Null, Integer, Real, Text, Blob } kind = Kind::Null;
    std::int64_t integer = 0;
    double real = 0;
    std::string bytes;
};

struct RecordedStatement {
    std::string sql;                     // the statement's own text, or the expanded text
    std::vector<int> index;              // parameter number of each value
    std::vector<RecordedValue> values;   // empty when sql is the expanded text
};

struct RecordedTransaction {
    std::vector<RecordedStatement> statements;
    bool unsynced = false;
    std::chrono::steady_clock::time_point committed;
};

namespace recorded_detail {

inline std::string_view first_word(std::string_view sql) {
    std::size_t i = 0;
    for (;;) {
        while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
        if (sql.substr(i, 2) == "--") {
            while (i < sql.size() && sql[i] != '\n') ++i;
            continue;
        }
        break;
    }
    std::size_t j = i;
    while (j < sql.size() && std::isalpha(static_cast<unsigned char>(sql[j]))) ++j;
    return sql.substr(i, j - i);
}

inline bool same_word(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
}

inline std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Reads the literal SQLite wrote for a bound value at `expanded[j]`.
inline bool read_literal(std::string_view e, std::size_t& j, RecordedValue& v) {
    if (e.substr(j, 4) == "NULL") {
        v.kind = RecordedValue::Kind::Null;
        j += 4;
        return true;
    }
    if (e[j] == '\'') {
        v.kind = RecordedValue::Kind::Text;
        ++j;
        for (;;) {
            if (j >= e.size()) return false;
            if (e[j] == '\'') {
                if (j + 1 < e.size() && e[j + 1] == '\'') {
                    v.bytes.push_back('\'');
                    j += 2;
                    continue;
                }
                ++j;
                return true;
            }
            v.bytes.push_back(e[j++]);
        }
    }
    if ((e[j] == 'x' || e[j] == 'X') && j + 1 < e.size() && e[j + 1] == '\'') {
        v.kind = RecordedValue::Kind::Blob;
        j += 2;
        auto hex = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10); };
        while (j + 1 < e.size() && e[j] != '\'') {
            v.bytes.push_back(static_cast<char>(hex(e[j]) * 16 + hex(e[j + 1])));
            j += 2;
        }
        if (j >= e.size()) return false;
        ++j;
        return true;
    }
    std::size_t k = j;
    bool real = false;
    if (k < e.size() && (e[k] == '-' || e[k] == '+')) ++k;
    while (k < e.size() && (std::isalnum(static_cast<unsigned char>(e[k])) || e[k] == '.' || e[k] == '+' ||
                            e[k] == '-')) {
        if (e[k] == '.' || e[k] == 'e' || e[k] == 'E' || e[k] == 'I' || e[k] == 'N') real = true;
        if ((e[k] == '+' || e[k] == '-') && !(e[k - 1] == 'e' || e[k - 1] == 'E')) break;
        ++k;
    }
    if (k == j) return false;
    const std::string number(e.substr(j, k - j));
    if (real) {
        v.kind = RecordedValue::Kind::Real;
        v.real = std::stod(number);
    } else {
        v.kind = RecordedValue::Kind::Integer;
        v.integer = std::stoll(number);
    }
    j = k;
    return true;
}

// The values of `expanded`, by walking it beside the statement's own text.
// False when the text holds a named parameter or the two cannot be matched.
inline bool split_values(std::string_view sql, std::string_view expanded, RecordedStatement& out) {
    std::size_t i = 0, j = 0;
    int highest = 0;
    while (i < sql.size()) {
        const char c = sql[i];
        if (c == '\'' || c == '"' || c == '`' || c == '[') {
            const char close = c == '[' ? ']' : c;
            std::size_t end = sql.find(close, i + 1);
            if (end == std::string_view::npos) return false;
            const std::size_t n = end + 1 - i;
            if (expanded.substr(j, n) != sql.substr(i, n)) return false;
            i += n;
            j += n;
            continue;
        }
        if (c == ':' || c == '@' || c == '$') {
            if (i + 1 < sql.size() && (std::isalpha(static_cast<unsigned char>(sql[i + 1])) || sql[i + 1] == '_'))
                return false;
        }
        if (c == '?') {
            ++i;
            int number = 0;
            while (i < sql.size() && std::isdigit(static_cast<unsigned char>(sql[i]))) number = number * 10 + (sql[i++] - '0');
            if (number == 0) number = highest + 1;
            highest = std::max(highest, number);
            RecordedValue v;
            if (j >= expanded.size() || !read_literal(expanded, j, v)) return false;
            out.index.push_back(number);
            out.values.push_back(std::move(v));
            continue;
        }
        if (j >= expanded.size() || expanded[j] != c) return false;
        ++i;
        ++j;
    }
    return j == expanded.size();
}

struct Open {
    std::vector<RecordedStatement> statements;
    bool in_transaction = false;
    bool writes = false;
    bool unsynced = false;
    std::string outer_savepoint;  // a transaction opened by a savepoint
};

struct State {
    std::mutex mutex;
    std::atomic<bool> recording{false};
    std::string file;  // only this database's connections are kept
    std::map<sqlite3*, Open> open;
    std::vector<RecordedTransaction> done;
};

inline State& state() {
    static State s;
    return s;
}

// Savepoints that nothing rolled back to change no row: they are how the
// program structures its code, not work a baseline must repeat.
inline void drop_idle_savepoints(std::vector<RecordedStatement>& statements) {
    for (const auto& s : statements)
        if (same_word(first_word(s.sql), "ROLLBACK")) return;
    std::erase_if(statements, [](const RecordedStatement& s) {
        const std::string_view w = first_word(s.sql);
        return same_word(w, "SAVEPOINT") || same_word(w, "RELEASE");
    });
}

inline void keep(Open& o) {
    drop_idle_savepoints(o.statements);
    if (o.writes) state().done.push_back({std::move(o.statements), o.unsynced, std::chrono::steady_clock::now()});
    o.statements.clear();
    o.writes = false;
}

inline int on_trace(unsigned type, void*, void* p, void* x) {
    State& s = state();
    if (type == SQLITE_TRACE_CLOSE) {
        std::lock_guard lock(s.mutex);
        s.open.erase(static_cast<sqlite3*>(p));
        return 0;
    }
    if (!s.recording.load(std::memory_order_acquire)) return 0;
    const char* text = static_cast<const char*>(x);
    if (!text || (text[0] == '-' && text[1] == '-')) return 0;  // a trigger's body
    auto* stmt = static_cast<sqlite3_stmt*>(p);
    const char* file = sqlite3_db_filename(sqlite3_db_handle(stmt), "main");
    if (!file || s.file != file) return 0;
    const std::string_view sql = sqlite3_sql(stmt);
    const std::string word = upper(first_word(sql));
    std::lock_guard lock(s.mutex);
    Open& o = s.open[sqlite3_db_handle(stmt)];
    if (word == "SAVEPOINT" && !o.in_transaction) {
        o.in_transaction = true;
        const std::string_view w = first_word(sql);
        std::string_view name = sql.substr(static_cast<std::size_t>(w.data() + w.size() - sql.data()));
        while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.remove_prefix(1);
        while (!name.empty() && (std::isspace(static_cast<unsigned char>(name.back())) || name.back() == ';'))
            name.remove_suffix(1);
        o.outer_savepoint = upper(name);
        o.statements.clear();
        o.writes = false;
        return 0;
    }
    if (word == "RELEASE" && !o.outer_savepoint.empty() &&
        upper(sql).find(o.outer_savepoint) != std::string::npos) {
        keep(o);
        o.in_transaction = false;
        o.outer_savepoint.clear();
        return 0;
    }
    if (word == "BEGIN") {
        o.in_transaction = true;
        o.statements.clear();
        o.writes = false;
        return 0;
    }
    if (word == "COMMIT" || word == "END") {
        keep(o);
        o.in_transaction = false;
        o.outer_savepoint.clear();
        return 0;
    }
    if (word == "ROLLBACK" && upper(sql).find(" TO ") == std::string::npos) {
        o.statements.clear();
        o.writes = false;
        o.in_transaction = false;
        o.outer_savepoint.clear();
        return 0;
    }
    if (word == "PRAGMA") {
        const std::string u = upper(sql);
        if (u.find("SYNCHRONOUS") != std::string::npos && u.find('=') != std::string::npos)
            o.unsynced = u.find("FULL") == std::string::npos && u.find("EXTRA") == std::string::npos;
        return 0;
    }
    const bool dml = word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE" ||
                     (word == "WITH" && (upper(sql).find("INSERT") != std::string::npos ||
                                         upper(sql).find("UPDATE") != std::string::npos ||
                                         upper(sql).find("DELETE") != std::string::npos));
    const bool other = word == "CREATE" || word == "DROP" || word == "ALTER" || word == "SAVEPOINT" ||
                       word == "RELEASE" || word == "ROLLBACK";
    if (!dml && !other) return 0;
    RecordedStatement r;
    r.sql = std::string(sql);
    if (char* expanded = sqlite3_expanded_sql(stmt)) {
        if (!split_values(sql, expanded, r)) {
            r = RecordedStatement{};
            r.sql = expanded;
        }
        sqlite3_free(expanded);
    }
    o.statements.push_back(std::move(r));
    if (dml) o.writes = true;
    if (!o.in_transaction) keep(o);  // a statement in its own transaction
    return 0;
}

inline int on_open(sqlite3* db, const char**, const struct sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT | SQLITE_TRACE_CLOSE, on_trace, nullptr);
    return SQLITE_OK;
}

}  // namespace recorded_detail

// Once, before any connection that is to be recorded is opened.
inline void install_write_recorder() {
    sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(recorded_detail::on_open));
}

// `file`: the database whose writes are kept, as SQLite names its main file.
inline void start_recording_writes(const std::string& file) {
    auto& s = recorded_detail::state();
    std::lock_guard lock(s.mutex);
    s.file = file;
    s.done.clear();
    for (auto& [db, o] : s.open) {
        o.statements.clear();
        o.writes = false;
    }
    s.recording = true;
}

inline std::vector<RecordedTransaction> stop_recording_writes() {
    auto& s = recorded_detail::state();
    s.recording = false;
    std::lock_guard lock(s.mutex);
    return std::move(s.done);
}

// Plays recorded transactions on one connection, statements prepared once.
class WriteReplay {
public:
    explicit WriteReplay(sqlite3* db) : db_(db) {}
    WriteReplay(const WriteReplay&) = delete;
    WriteReplay& operator=(const WriteReplay&) = delete;
    ~WriteReplay() {
        for (auto& [sql, stmt] : stmts_) sqlite3_finalize(stmt);
    }

    void play(const RecordedTransaction& t) {
        if (t.unsynced) exec("PRAGMA synchronous = NORMAL");
        exec("BEGIN IMMEDIATE");
        for (const auto& s : t.statements) run(s);
        exec("COMMIT");
        if (t.unsynced) exec("PRAGMA synchronous = FULL");
    }
    // Statements the replay could not run (the program may have had some
    // fail and handled it); counted, not fatal.
    int failures() const { return failures_; }

private:
    void exec(const char* sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string text = error ? error : "?";
            sqlite3_free(error);
            die("replay: " + text + " in " + sql);
        }
    }
    void run(const RecordedStatement& s) {
        if (s.values.empty() && s.index.empty()) {
            if (sqlite3_exec(db_, s.sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) ++failures_;
            return;
        }
        sqlite3_stmt*& stmt = stmts_[s.sql];
        if (!stmt && sqlite3_prepare_v3(db_, s.sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
            ++failures_;
            return;
        }
        for (std::size_t i = 0; i < s.values.size(); ++i) {
            const auto& v = s.values[i];
            const int at = s.index[i];
            switch (v.kind) {
                case RecordedValue::Kind::Null: sqlite3_bind_null(stmt, at); break;
                case RecordedValue::Kind::Integer: sqlite3_bind_int64(stmt, at, v.integer); break;
                case RecordedValue::Kind::Real: sqlite3_bind_double(stmt, at, v.real); break;
                case RecordedValue::Kind::Text:
                    sqlite3_bind_text(stmt, at, v.bytes.data(), static_cast<int>(v.bytes.size()), SQLITE_STATIC);
                    break;
                case RecordedValue::Kind::Blob:
                    sqlite3_bind_blob(stmt, at, v.bytes.data(), static_cast<int>(v.bytes.size()), SQLITE_STATIC);
                    break;
            }
        }
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) ++failures_;
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }

    sqlite3* db_;
    std::map<std::string, sqlite3_stmt*> stmts_;
    int failures_ = 0;
};

}  // namespace qm::bench
