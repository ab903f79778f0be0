// A business database of the test's own with one data space, its local
// principal and one enforcement case, and a way to seed rows of other
// subsystems with only the columns a test cares about (the other required
// columns get placeholders; guards and checks set aside, as those writers
// keep them themselves).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/db/business_db_test_support.h"
#include "foundation/db/host_scope.h"
#include "enforcement/execution_ledgers/repayments.h"

namespace qm::execution_ledgers::testing {

// A value for a seeded column: text, integer or NULL.
struct Val {
    // A finished SQL literal, quotes included, which seed pastes into the statement as it is.
    std::string sql;
    // The constructors are implicit so that one brace list can mix text, numbers and nullptr as
    // column values.
    Val(const char* s) : sql(quote(s)) {}
    Val(const std::string& s) : sql(quote(s)) {}
    Val(int64_t v) : sql(std::to_string(v)) {}
    Val(int v) : sql(std::to_string(v)) {}
    // nullptr matches this overload exactly, so it becomes NULL and does not reach the const char*
    // one, which would read through it.
    Val(std::nullptr_t) : sql("NULL") {}
    // Doubles each single quote, as SQL requires inside a text literal: it's becomes 'it''s'.
    static std::string quote(std::string_view s) {
        std::string out = "'";
        for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
    }
};
using Cols = std::vector<std::pair<std::string, Val>>;

// `dir` must stay declared before `db`: members are initialised in declaration order and open()
// reads the directory. Destruction runs the other way, so the database goes before its directory.
struct LedgerDb {
    std::unique_ptr<qm::testing::TempDir> dir = std::make_unique<qm::testing::TempDir>();
    db::V5Database db = open();
    std::string space;
    std::string case_id = "case-1";

    // Static, so a test can also open a database in a directory other than the fixture's own.
    static db::V5Database open_at(const qm::testing::TempDir& d) {
        auto opened = db::testing::copy_business_database(db::testing::fresh_layout(d));
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().text());
        return std::move(*opened);
    }
    db::V5Database open() { return open_at(*dir); }

    // The order matters. The data space row must exist before the host's space is resolved, and
    // `space` must be set before the first seed, which writes it into the rows. The resolved id is
    // used from here on, not the literal in the insert.
    LedgerDb() {
        exec("data_spaces", "INSERT OR IGNORE INTO data_spaces (id, kind, created_at) VALUES ('space-1', 'personal', 'a')");
        auto resolved = db::resolve_host_data_space(db.pool());
        EXPECT_TRUE(resolved) << resolved.error();
        space = resolved.value_or("");
        seed("execution_principals", {{"id", "p"}, {"data_space_id", space}, {"kind", "local_user"}});
        add_case(case_id, "enforcement");
    }

    // The principal "p" is the local_user row seeded by the constructor, so writes made with this
    // scope pass the principal check.
    LedgerScope scope() const { return LedgerScope{space, "p"}; }

    // For setting up rows only. A test of what the schema itself refuses has to go through run,
    // which leaves the triggers on.
    void exec(const std::string& table, const std::string& sql) { db::testing::exec_unguarded(db, table, sql, true); }

    // Columns that are NOT NULL, have no default and are not part of the primary key. The key is
    // left out, so a seed has to name its id itself.
    std::vector<std::string> required_columns(const std::string& table) {
        std::vector<std::string> out;
        auto conn = db.acquire();
        EXPECT_TRUE(conn);
        // NOTNULL is an SQLite keyword, hence the quotes around that column name.
        auto st = conn->get().prepare_uncached("SELECT name, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)");
        EXPECT_TRUE(st);
        EXPECT_TRUE(st->bind(1, table));
        while (*st->step())
            if (st->column_int64(1) == 1 && st->column_is_null(2) && st->column_int64(3) == 0)
                out.push_back(st->column_text(0));
        return out;
    }

    // Counts up across all tables and is never reset, giving 'x1', 'x2' and so on. The placeholder
    // is text whatever the column's type, so a test that reads a required number back must seed it
    // by name.
    int placeholders = 0;
    // One row; required columns not named get a placeholder text of their own
    // (so unique keys never meet).
    void seed(const std::string& table, const Cols& cols) {
        // Filled in three layers, each overwriting the one before: placeholders, then the
        // fixture's space, then the caller's columns. A caller can therefore name another
        // data_space_id and have it win.
        std::map<std::string, std::string> values;
        for (const auto& c : required_columns(table)) values[c] = "'x" + std::to_string(++placeholders) + "'";
        if (values.contains("data_space_id")) values["data_space_id"] = Val::quote(space);
        for (const auto& [k, v] : cols) values[k] = v.sql;
        // Both lists come from one pass over the same map, so names and values stay paired: {id:
        // 'p', kind: 'x1'} gives (id, kind) VALUES ('p', 'x1').
        std::string names, vals;
        for (const auto& [k, v] : values) {
            names += (names.empty() ? "" : ", ") + k;
            vals += (vals.empty() ? "" : ", ") + v;
        }
        exec(table, "INSERT INTO " + table + " (" + names + ") VALUES (" + vals + ")");
    }

    // An absent classification is stored as NULL. The "z" in archived_at is only a non-null mark,
    // not a time.
    void add_case(const std::string& id, std::optional<std::string> classification, bool archived = false) {
        seed("case_files", {{"id", id},
                            {"title", "张三申请执行李四"},
                            {"primary_classification", classification ? Val(*classification) : Val(nullptr)},
                            {"archived_at", archived ? Val("z") : Val(nullptr)}});
    }

    // An enforcement procedure (or another domain) with its status history.
    void add_procedure(const std::string& id, std::string_view domain = "enforcement",
                       std::string_view lifecycle = "active", std::vector<std::string> states = {"active"},
                       std::optional<std::string> of_case = std::nullopt) {
        // A default argument cannot refer to a member such as case_id, so the fixture's own case
        // is filled in here.
        const std::string c = of_case.value_or(case_id);
        seed("procedures", {{"id", id},
                            {"case_file_id", c},
                            {"domain", std::string(domain)},
                            {"assertion_status", "confirmed"},
                            {"lifecycle_state", std::string(lifecycle)}});
        // The states are given oldest first. {"active", "closed"} writes revision 1 active and
        // revision 2 closed, and readers that take the highest revision see closed. The date is
        // built from a single digit, so it is well formed for up to nine states.
        for (size_t i = 0; i < states.size(); ++i)
            seed("domain_object_status_events", {{"id", id + "-s" + std::to_string(i)},
                                                 {"case_file_id", c},
                                                 {"object_type", "procedure"},
                                                 {"object_id", id},
                                                 {"state", states[i]},
                                                 {"result_revision", static_cast<int64_t>(i + 1)},
                                                 {"created_at", "2026-01-0" + std::to_string(i + 1)}});
    }
    // The row id comes from the revision, so each call in a test needs a revision of its own. The
    // highest one decides which procedure is in focus.
    void focus(const std::string& procedure_id, int64_t revision = 1) {
        seed("case_focus_events", {{"id", "focus-" + std::to_string(revision)},
                                   {"case_file_id", case_id},
                                   {"procedure_id", procedure_id},
                                   {"result_revision", revision},
                                   {"created_at", "2026-01-01"}});
    }
    // The current enforcement procedure "proc-1" of the case.
    void current_procedure(const std::string& id = "proc-1") {
        // The defaults meet what append_execution_progress asks of a named procedure: enforcement
        // domain, confirmed, latest state active, and in focus. The focus is written at revision
        // 1, so a later switch needs focus with a higher revision.
        add_procedure(id);
        focus(id);
    }
    void add_party(const std::string& id, std::optional<std::string> of_case = std::nullopt) {
        seed("party_entities", {{"id", id}, {"case_file_id", of_case.value_or(case_id)}, {"display_name", id}});
    }
    // An unlinked document keeps its row and only gets unlinked_at, which is what makes the
    // progress ledger's source check pass it over.
    void add_document_link(const std::string& id, bool unlinked = false,
                           std::optional<std::string> of_case = std::nullopt) {
        seed("document_links",
             {{"id", id}, {"case_file_id", of_case.value_or(case_id)}, {"unlinked_at", unlinked ? Val("z") : Val(nullptr)}});
    }
    void add_source_view(const std::string& id, const std::string& link, int64_t revision = 1,
                         std::string_view state = "active", std::string_view quality = "verified") {
        seed("source_views", {{"id", id},
                              {"document_link_id", link},
                              {"revision", revision},
                              {"state", std::string(state)},
                              {"quality_state", std::string(quality)}});
    }
    void add_obligation(const std::string& id, const std::string& procedure_id, std::string_view review = "confirmed") {
        seed("enforcement_obligations", {{"id", id},
                                         {"case_file_id", case_id},
                                         {"procedure_id", procedure_id},
                                         {"review_state", std::string(review)}});
    }

    // Reads the first column of the first row, so the query must return a row, as SELECT COUNT(*)
    // does even when nothing matches.
    int64_t count(const std::string& sql) {
        auto conn = db.acquire();
        EXPECT_TRUE(conn);
        auto st = conn->get().prepare_uncached(sql);
        EXPECT_TRUE(st) << (st ? "" : st.error().text());
        EXPECT_TRUE(*st->step());
        return st->column_int64(0);
    }
    // A statement run as any other code path would (triggers in force).
    db::DbResult<void> run(const std::string& sql) {
        // Errors are returned and not asserted, so a test can expect a statement to be refused.
        auto conn = db.acquire();
        if (!conn) return std::unexpected(conn.error());
        return conn->get().exec(sql);
    }
};

// Runs `write` in a child process on a pool of its own over the database
// at `paths`, for a write whose hook kills the process (SIGKILL) after its
// statements and before the commit; whether the child died so.
inline ::testing::AssertionResult dies_killed_inside(const base::V5Paths& paths,
                                                     const std::function<void(const db::V5Database&)>& write) {
    // SQLite connections must not be carried across a fork, so the child opens a pool of its own.
    // It leaves through _exit, which skips the parent's exit handlers and the rest of the test
    // run.
    const pid_t child = ::fork();
    if (child < 0) return ::testing::AssertionFailure() << "fork failed";
    if (child == 0) {
        auto own = db::open_v5_pool(paths);
        if (!own) ::_exit(3);
        write(*own);
        ::_exit(4);
    }
    // The child's exit code tells what went wrong: 3 if its pool did not open, 4 if `write` came
    // back alive. The message prints the raw status, where on Linux the code sits in the second
    // byte, so 4 shows as 1024.
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return ::testing::AssertionFailure() << "waitpid failed";
    // Death by another signal, such as an abort in the child, counts as a failure, since it would
    // not prove that the hook was reached.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "child status " << status;
}

}  // namespace qm::execution_ledgers::testing
