/*
 * Brings four outdated SQLite tables to their current shape without losing rows. A repair first
 * inspects the schema on a pooled connection, and if the shape is old it hands a rebuild to
 * open_repair_connection, which runs it with foreign keys off. The rebuild opens an
 * ImmediateTransaction, fills a scratch table from the old one, drops the old one, renames the
 * scratch table and looks for dangling foreign keys before it commits. An error on the way returns
 * early, and the transaction's destructor then rolls the work back. The agent_runs repair has a
 * second step in a transaction of its own, which reinstalls a guard trigger and moves run states.
 */
#include "foundation/db/repairs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <utility>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/error.h"
#include "foundation/db/sql_functions.h"

namespace qm::db {

namespace detail {
// The quick check as the integrity check runs it (tests replace it with
// ScopedQuickCheckRunner); defined with the integrity check.
DbResult<std::string> bootstrap_quick_check(Pool& pool);
}  // namespace detail

namespace {

using Kind = V5BootstrapError::Kind;

// Used when the database answered but its schema or rows are not as required. Errors raised by
// SQLite itself go through db_failure, so callers can tell the two apart by kind.
V5BootstrapError damage(std::string text) { return {Kind::SchemaDamage, std::move(text)}; }
// Passed by name to QM_TRY_MAP, which needs it because the helpers fail with DbError while the
// repairs return V5BootstrapError.
V5BootstrapError db_failure(const DbError& e) { return V5BootstrapError::database(e); }

// A single value; a missing row is RowNotFound.
template <typename... Args>
DbResult<int64_t> query_int(Connection& c, std::string_view sql, const Args&... args) {
    auto st = QM_TRY(c.prepare(sql));
    QM_TRY(st.bind_all(args...));
    QM_TRY(st.step_row());
    return st.column_int64(0);
}

// Text counterpart of query_int, with the same rule that no row is an error. The shape checks
// depend on it: a table without a sqlite_master entry makes the lookup fail, rather than yield an
// empty text that would pass for an old shape.
template <typename... Args>
DbResult<std::string> query_text(Connection& c, std::string_view sql, const Args&... args) {
    auto st = QM_TRY(c.prepare(sql));
    QM_TRY(st.bind_all(args...));
    QM_TRY(st.step_row());
    return st.column_text(0);
}

// Zero or one row; a NULL value reads as absent too.
template <typename... Args>
DbResult<std::optional<std::string>> query_optional_text(Connection& c, std::string_view sql, const Args&... args) {
    auto st = QM_TRY(c.prepare(sql));
    QM_TRY(st.bind_all(args...));
    // No row is a success with an empty optional, distinct from a failed step.
    // complete_durable_paused_runs uses this to treat a missing trigger as one to create.
    if (!QM_TRY(st.step())) return std::optional<std::string>{};
    return st.column_optional_text(0);
}

// Table names are unique within the schema, so the answer is 0 or 1, and callers compare it with 1
// to report a missing table as damage.
DbResult<int64_t> count_tables_named(Connection& c, std::string_view table) {
    return query_int(c, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1", table);
}

DbResult<bool> foreign_keys_enabled(Connection& c) {
    return QM_TRY(query_int(c, "PRAGMA foreign_keys")) == 1;
}

// The key columns of each unique index of `table`, in key order.
DbResult<std::vector<std::vector<std::string>>> unique_index_keys(Connection& c, std::string_view table) {
    std::vector<std::string> names;
    {
        // SQLite backs UNIQUE constraints and a TEXT PRIMARY KEY with automatic indexes, and these
        // are listed here too. For the rebuilt remote_transport_conversations the result holds the
        // key id and the four-column key starting with binding_id.
        auto st = QM_TRY(c.prepare("SELECT name FROM pragma_index_list(?1) WHERE \"unique\" = 1"));
        QM_TRY(st.bind(1, table));
        while (QM_TRY(st.step())) names.push_back(st.column_text(0));
    }
    std::vector<std::vector<std::string>> keys;
    for (const auto& name : names) {
        // The order by seqno matters because has_key compares the columns position by position.
        auto st = QM_TRY(c.prepare("SELECT name FROM pragma_index_info(?) ORDER BY seqno"));
        QM_TRY(st.bind(1, name));
        std::vector<std::string> columns;
        while (QM_TRY(st.step())) columns.push_back(st.column_text(0));
        keys.push_back(std::move(columns));
    }
    return keys;
}

// A match needs the same columns in the same order and nothing more. The key (group_id, peer_id)
// therefore does not satisfy a search for (peer_id, group_id), although both enforce the same
// uniqueness.
bool has_key(const std::vector<std::vector<std::string>>& keys, std::initializer_list<std::string_view> wanted) {
    for (const auto& key : keys) {
        // The size test must come first: std::equal gets no end for the wanted list, so a longer
        // key would make it read past that list.
        if (key.size() != wanted.size()) continue;
        if (std::equal(key.begin(), key.end(), wanted.begin())) return true;
    }
    return false;
}

// A DROP TRIGGER statement cannot take its name as a bound parameter, so the name is pasted
// between square brackets. Limiting it to ASCII letters, digits and underscores keeps out a
// closing bracket, which would end the identifier early: guard_2 passes, a]b and an empty name do
// not.
bool valid_trigger_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char ch : name) {
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
        if (!ok) return false;
    }
    return true;
}

// Holds the CREATE TRIGGER text as sqlite_master stores it. It has to be read before the drop,
// because dropping the trigger removes that row.
struct SavedTrigger {
    std::string name;
    std::string sql;
};

// Reads the triggers that `select_sql` finds (name, sql, ordered by name),
// checks each name and drops it; the caller restores them after the rebuild.
std::expected<std::vector<SavedTrigger>, V5BootstrapError> take_dependent_triggers(Connection& c,
                                                                                   std::string_view select_sql,
                                                                                   std::string_view invalid_name_text) {
    // The list is read to its end, and the statement closed, before the first DROP, since the
    // drops change the same sqlite_master table that the query walks.
    std::vector<SavedTrigger> saved;
    {
        auto st = QM_TRY_MAP(c.prepare(select_sql), db_failure);
        while (QM_TRY_MAP(st.step(), db_failure)) saved.push_back({st.column_text(0), st.column_text(1)});
    }
    for (const auto& trigger : saved) {
        // A bad name can turn up after earlier triggers have been dropped. The function does not
        // put them back itself; it must run inside the caller's transaction, whose rollback
        // restores them.
        if (!valid_trigger_name(trigger.name)) return std::unexpected(damage(std::string(invalid_name_text)));
        QM_TRY_MAP(c.exec(fmt::format("DROP TRIGGER [{}]", trigger.name)), db_failure);
    }
    return saved;
}

// Call this after the scratch table has taken over the real name, so that the saved texts again
// refer to an existing table. The texts are replayed unchanged, in the order in which they were
// saved.
RepairResult restore_triggers(Connection& c, const std::vector<SavedTrigger>& saved) {
    for (const auto& trigger : saved) QM_TRY_MAP(c.exec(trigger.sql), db_failure);
    return {};
}

// Runs the statements one by one, each as its own text.
RepairResult exec_each(Connection& c, std::initializer_list<std::string_view> statements) {
    // List order is execution order, and the first failure stops the run. Statements already done
    // stay in effect until the surrounding transaction rolls back.
    for (std::string_view sql : statements) QM_TRY_MAP(c.exec(sql), db_failure);
    return {};
}

// Doubles an embedded quote as SQL requires, so a column called a"b becomes "a""b". Unlike
// valid_trigger_name it accepts whatever name it gets, because column names must be carried over
// as they are.
std::string quote_identifier(std::string_view name) {
    std::string out = "\"";
    for (char ch : name) {
        if (ch == '"') out += '"';
        out += ch;
    }
    out += '"';
    return out;
}

}  // namespace

// --- ImmediateTransaction ------------------------------------------------------------

DbResult<ImmediateTransaction> ImmediateTransaction::begin(Connection& conn) {
    // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
    // not halfway through a rebuild. From then on no other connection can write, which keeps the
    // row counts and comparisons of the rebuilds stable.
    QM_TRY(conn.exec("BEGIN IMMEDIATE"));
    if (!conn.in_transaction()) return std::unexpected(DbError::other("BEGIN IMMEDIATE did not open a transaction"));
    return ImmediateTransaction(conn);
}

// The source is left with a null pointer, so its destructor does nothing. Otherwise destroying the
// moved-from object would roll back the transaction that the new object now owns.
ImmediateTransaction::ImmediateTransaction(ImmediateTransaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)) {}

// This is what makes the early returns in the rebuilds undo their work. After a successful commit
// the pointer is null and nothing happens.
ImmediateTransaction::~ImmediateTransaction() { rollback(); }

DbResult<void> ImmediateTransaction::commit() {
    if (conn_ == nullptr) return std::unexpected(DbError::other("the transaction has already ended"));
    // The pointer is cleared only after COMMIT has succeeded. If COMMIT fails, for instance
    // because the database is busy, the object still owns the transaction and its destructor rolls
    // it back.
    QM_TRY(conn_->exec("COMMIT"));
    conn_ = nullptr;
    return {};
}

void ImmediateTransaction::rollback() {
    // Taking the pointer first makes a second call do nothing. The in_transaction test is needed
    // because SQLite ends a transaction by itself after some errors, such as a full disk, and a
    // ROLLBACK would then fail.
    Connection* conn = std::exchange(conn_, nullptr);
    if (conn == nullptr || !conn->in_transaction()) return;
    // The destructor runs this too and has no way to return an error, so a failed rollback is
    // written to the diagnostic log.
    if (auto rolled = conn->exec("ROLLBACK"); !rolled) {
        base::append_diagnostic_log_line(fmt::format("[db] 写事务回滚失败：{}", rolled.error().text()));
    }
}

// --- foreign-key check ---------------------------------------------------------------------

DbResult<std::vector<ForeignKeyViolation>> foreign_key_violations(Connection& conn,
                                                                   std::optional<std::string_view> table) {
    // Without a table the whole database is checked; with one, just the rows of that child table.
    // The check works whether or not enforcement is on, so rebuilds can use it while foreign keys
    // are off. Two orphan rows with the same parent table give two equal entries.
    std::vector<ForeignKeyViolation> rows;
    auto st = QM_TRY(table ? conn.prepare("SELECT \"table\", parent FROM pragma_foreign_key_check(?1)")
                           : conn.prepare("SELECT \"table\", parent FROM pragma_foreign_key_check"));
    if (table) QM_TRY(st.bind(1, *table));
    while (QM_TRY(st.step())) rows.push_back({st.column_text(0), st.column_text(1)});
    return rows;
}

// Joins the pairs in the order given: (a, b) and (c, d) become "a->b, c->d". Repeated pairs are
// kept, so the list has as many entries as the count printed beside it.
std::string render_foreign_key_violations(std::span<const ForeignKeyViolation> rows) {
    std::string out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) out += ", ";
        out += rows[i].table;
        out += "->";
        out += rows[i].parent;
    }
    return out;
}

V5BootstrapError dangling_foreign_key_error(std::string_view label, std::span<const ForeignKeyViolation> rows) {
    return damage(fmt::format("{}发现 {} 处外键悬空，数据库未进入业务 bootstrap：{}", label, rows.size(),
                              render_foreign_key_violations(rows)));
}

// --- repair connection ------------------------------------------------------------------------

RepairResult open_repair_connection(Pool& pool, const RepairConnectionOptions& options, const RepairBody& body) {
    std::string file;
    {
        // The inner scope ends this loan before the in-memory route below acquires again. With a
        // pool of one connection, holding on to it could leave nothing to acquire.
        auto conn = QM_TRY_MAP(pool.acquire(), db_failure);
        file = QM_TRY_MAP(query_text(*conn, "SELECT file FROM pragma_database_list WHERE name = 'main'"), db_failure);
    }

    // SQLite reports no file name for an in-memory main database, so a path here means that a
    // second connection can open the same data.
    if (!file.empty()) {
        // Outside the pool, so the pool's connections keep foreign keys on.
        auto conn = QM_TRY_MAP(Connection::open(file, OpenMode{.read_only = false, .create = false}, 16), db_failure);
        // This connection competes with the pool's connections for the write lock, so it takes
        // over their waiting time.
        QM_TRY_MAP(conn.set_busy_timeout(pool.connect_options().busy_timeout), db_failure);
        QM_TRY_MAP(conn.exec("PRAGMA foreign_keys = OFF"), db_failure);
        // SQL functions belong to a single connection, so a newly opened one lacks the
        // application's own until they are registered. The case_files and agent_runs rebuilds ask
        // for them.
        if (options.register_functions) QM_TRY_MAP(register_sqlite_functions(conn), db_failure);
        return body(conn);  // the connection closes here, whatever the outcome
    }

    // An in-memory database exists only on its own connection.
    auto pooled = QM_TRY_MAP(pool.acquire(), db_failure);
    QM_TRY_MAP(pooled->exec("PRAGMA foreign_keys = OFF"), db_failure);
    // The result is held rather than returned at once, so that enforcement is switched on again
    // after a failed body as well.
    RepairResult result = body(*pooled);

    // Never handed back to the pool with enforcement off; only some callers
    // report a connection that stayed off.
    bool restored = false;
    std::optional<V5BootstrapError> restore_error;
    if (auto on = pooled->exec("PRAGMA foreign_keys = ON"); !on) {
        restore_error = db_failure(on.error());
    } else if (auto enabled = foreign_keys_enabled(*pooled); !enabled) {
        restore_error = db_failure(enabled.error());
    } else if (!*enabled) {
        // Without a text from the caller the connection still leaves the pool, but the body's
        // result stands as it is.
        if (options.restore_failure_text) restore_error = damage(*options.restore_failure_text);
    } else {
        restored = true;
    }
    if (!restored) (void)std::move(pooled).detach();  // closed as it goes out of scope
    // The body's own error wins over a restore error, since it came first and says more. If the
    // body succeeded, a restore error is still returned, so a rebuild can be committed and yet be
    // reported as failed.
    if (!result) return result;
    if (restore_error) return std::unexpected(std::move(*restore_error));
    return result;
}

// --- case_files ---------------------------------------------------------------------------

namespace {

// The CREATE, INSERT, count and RENAME statements spell this name out again, so a change here has
// to be made in those texts too.
constexpr std::string_view kCaseFilesScratch = "case_files_diligence_upgrade_new";

// The ten columns of the target shape, in order.
constexpr std::string_view kCaseFilesColumns[] = {
    "id",
    "data_space_id",
    "title",
    "matter_kind",
    "scenario",
    "primary_classification",
    "created_by_principal_id",
    "archived_at",
    "created_at",
    "updated_at",
};

// The texts that detection looks for are part of the shape: keep the
// scenario list, its quotes and its spacing exactly as written here.
constexpr std::string_view kCreateCaseFilesScratch = R"sql(CREATE TABLE case_files_diligence_upgrade_new (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    title TEXT NOT NULL CHECK (length(trim(title)) > 0),
    matter_kind TEXT NOT NULL CHECK (matter_kind IN ('litigation', 'diligence', 'consultation')),
    scenario TEXT NOT NULL CHECK (scenario IN ('litigation', 'criminal', 'enforcement', 'diligence', 'consultation')),
    primary_classification TEXT CHECK (primary_classification IS NULL OR primary_classification IN ('civil_commercial', 'criminal', 'administrative', 'enforcement')),
    created_by_principal_id TEXT NOT NULL REFERENCES execution_principals(id),
    archived_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    CHECK (coalesce(
        (matter_kind = 'litigation' AND scenario = 'enforcement' AND primary_classification = 'enforcement')
        OR (matter_kind = 'litigation' AND scenario = 'criminal' AND primary_classification = 'criminal')
        OR (matter_kind = 'litigation' AND scenario = 'litigation' AND primary_classification IN ('civil_commercial', 'administrative'))
        OR (matter_kind = 'diligence' AND scenario = 'diligence' AND primary_classification IS NULL)
        OR (matter_kind = 'consultation' AND scenario = 'consultation' AND primary_classification IS NULL),
        0))
))sql";

// Index names are unique across the database. This runs after the old table is dropped, because
// the drop takes that table's indexes along and frees the name.
constexpr std::string_view kCreateCaseFilesIndex =
    "CREATE INDEX idx_case_files_data_space_active ON case_files(data_space_id, archived_at)";

// Principal and data space must match in one row: a principal of space A cannot create a case in
// space B. Covering INSERT is enough, as case_files_identity_no_update blocks later changes to
// both columns. The trigger is created after the copy, so copied rows do not pass through it.
constexpr std::string_view kCreateCaseFilesPrincipalGuard = R"sql(CREATE TRIGGER case_files_principal_space_guard
BEFORE INSERT ON case_files
WHEN NOT EXISTS (
    SELECT 1 FROM execution_principals
    WHERE id = NEW.created_by_principal_id AND data_space_id = NEW.data_space_id
)
BEGIN
    SELECT RAISE(ABORT, 'case principal crosses data space');
END)sql";

// UPDATE OF fires when a listed column is named in SET, even if its value would stay the same.
// Updates have to leave these columns out of the statement altogether.
constexpr std::string_view kCreateCaseFilesIdentityGuard = R"sql(CREATE TRIGGER case_files_identity_no_update
BEFORE UPDATE OF id, data_space_id, created_by_principal_id, created_at ON case_files
BEGIN
    SELECT RAISE(ABORT, 'case file identity is immutable');
END)sql";

// One template for both matrix guards; a NULL anywhere counts as outside the
// matrix.
std::string case_files_matrix_trigger(std::string_view name, std::string_view event) {
    // The coalesce turns an unknown result into 0. For litigation, litigation and a NULL
    // classification, the IN test gives NULL and the other branches give 0, so the OR is NULL,
    // coalesce makes it 0, and NOT 0 raises the abort. Without it WHEN would be NULL and the row
    // would pass. Detection searches the stored text for consultation and for the criminal
    // comparison, so both must keep their exact spelling.
    return fmt::format(R"sql(CREATE TRIGGER {}
BEFORE {} ON case_files
WHEN NOT coalesce(
    (NEW.matter_kind = 'litigation' AND NEW.scenario = 'enforcement' AND NEW.primary_classification = 'enforcement')
    OR (NEW.matter_kind = 'litigation' AND NEW.scenario = 'criminal' AND NEW.primary_classification = 'criminal')
    OR (NEW.matter_kind = 'litigation' AND NEW.scenario = 'litigation' AND NEW.primary_classification IN ('civil_commercial', 'administrative'))
    OR (NEW.matter_kind = 'diligence' AND NEW.scenario = 'diligence' AND NEW.primary_classification IS NULL)
    OR (NEW.matter_kind = 'consultation' AND NEW.scenario = 'consultation' AND NEW.primary_classification IS NULL),
    0)
BEGIN
    SELECT RAISE(ABORT, 'invalid case matter/scenario/classification matrix');
END)sql",
                       name, event);
}

// Picks triggers on other tables whose text mentions case_files. They have to go first, because
// renaming a table makes SQLite parse the schema again, and a trigger that names the dropped table
// would by default fail the rename. The match is a plain substring, so a trigger naming a longer
// identifier is taken as well, and comes back unchanged.
constexpr std::string_view kCaseFilesDependentTriggers =
    "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name <> 'case_files' "
    "AND sql IS NOT NULL AND instr(sql, 'case_files') > 0 ORDER BY name";

// There are three outcomes: true for the current shape, false for an old one that should be
// rebuilt, and an error if a required column does not exist. If the whole table is missing, the
// column list is empty and the error names primary_classification, the first one looked up.
std::expected<bool, V5BootstrapError> case_files_in_target_shape(Connection& c) {
    // The transparent std::less<> lets find take a string_view without building a string.
    std::map<std::string, int64_t, std::less<>> not_null;
    {
        auto st = QM_TRY_MAP(c.prepare("SELECT name, \"notnull\" FROM pragma_table_info('case_files')"), db_failure);
        while (QM_TRY_MAP(st.step(), db_failure)) not_null[st.column_text(0)] = st.column_int64(1);
    }
    int64_t flags[3] = {0, 0, 0};
    // The positions pair up with flags: the current shape has 0, 1, 1, meaning a nullable
    // classification and two NOT NULL columns.
    const std::string_view required[3] = {"primary_classification", "matter_kind", "scenario"};
    for (int i = 0; i < 3; ++i) {
        auto it = not_null.find(required[i]);
        if (it == not_null.end()) return std::unexpected(damage(fmt::format("case_files.{} 缺失", required[i])));
        flags[i] = it->second;
    }

    constexpr std::string_view kMatrixTriggers =
        "type = 'trigger' AND name IN ('case_files_matter_scenario_insert_guard', "
        "'case_files_matter_scenario_update_guard')";
    const int64_t triggers =
        QM_TRY_MAP(query_int(c, fmt::format("SELECT count(*) FROM sqlite_master WHERE {}", kMatrixTriggers)), db_failure);
    const std::string table_sql = QM_TRY_MAP(
        query_text(c, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'case_files'"), db_failure);
    const int64_t with_consultation = QM_TRY_MAP(
        query_int(c, fmt::format("SELECT count(*) FROM sqlite_master WHERE {} AND instr(sql, 'consultation') > 0",
                                 kMatrixTriggers)),
        db_failure);
    // The searched text contains single quotes, so it is bound as a parameter instead of being
    // written into the SQL literal.
    const int64_t with_criminal = QM_TRY_MAP(
        query_int(c, fmt::format("SELECT count(*) FROM sqlite_master WHERE {} AND instr(sql, ?1) > 0", kMatrixTriggers),
                  std::string_view("NEW.scenario = 'criminal'")),
        db_failure);

    // Any single mismatch asks for a rebuild. If one of the two guards lacks the criminal
    // comparison, with_criminal is 1 and the result is false. The last text occurs in the scenario
    // list but not in the matter_kind list, where diligence follows litigation, so it tells
    // whether the scenario CHECK is current. Renaming the scratch table keeps its CHECK texts, so
    // a rebuilt table passes.
    return flags[0] == 0 && flags[1] == 1 && flags[2] == 1 && triggers == 2 && with_consultation == 2 &&
           with_criminal == 2 && table_sql.find("'consultation'") != std::string::npos &&
           table_sql.find("'litigation', 'criminal', 'enforcement'") != std::string::npos;
}

// Columns that later versions added to `case_files` ride along with the
// rebuild (declared type, NOT NULL and default), so no value is lost.
std::expected<std::vector<std::string>, V5BootstrapError> carry_extra_case_files_columns(Connection& c) {
    // default_value is the SQL text of the default, not a value. has_default is kept apart because
    // a NULL dflt_value means that the column has no default at all.
    struct Extra {
        std::string name, type, default_value;
        bool not_null = false, has_default = false;
    };
    std::vector<Extra> extras;
    {
        auto st = QM_TRY_MAP(
            c.prepare("SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info('case_files') ORDER BY cid"),
            db_failure);
        while (QM_TRY_MAP(st.step(), db_failure)) {
            std::string name = st.column_text(0);
            // The ten known columns are already in the scratch table, and adding one again would
            // fail as a duplicate.
            if (std::find(std::begin(kCaseFilesColumns), std::end(kCaseFilesColumns), name) != std::end(kCaseFilesColumns)) {
                continue;
            }
            extras.push_back({std::move(name), st.column_text(1), st.column_text(3), st.column_int64(2) != 0,
                              !st.column_is_null(3)});
        }
    }
    std::vector<std::string> names;
    for (const auto& e : extras) {
        // Builds the definition piece by piece: an INTEGER column priority that is NOT NULL with
        // default 0 becomes "priority" INTEGER NOT NULL DEFAULT 0. A column declared without a
        // type keeps having none.
        std::string def = quote_identifier(e.name);
        if (!e.type.empty()) def += " " + e.type;
        if (e.not_null) def += " NOT NULL";
        if (e.has_default) def += " DEFAULT " + e.default_value;
        // The columns are added while the scratch table is still empty, so the copy that follows
        // supplies their values from the old table.
        QM_TRY_MAP(c.exec(fmt::format("ALTER TABLE {} ADD COLUMN {}", kCaseFilesScratch, def)), db_failure);
        // Returned already quoted, ready to be pasted into the column lists of the copy.
        names.push_back(quote_identifier(e.name));
    }
    return names;
}

}  // namespace

// Expects a connection with foreign keys off, as open_repair_connection provides, and no open
// transaction. The old table stays in place until the copy has passed its count, identity and
// content checks, and a failure at any point leaves the database as it was.
RepairResult rebuild_case_files(Connection& c) {
    auto txn = QM_TRY_MAP(ImmediateTransaction::begin(c), db_failure);
    const auto dependents =
        QM_TRY(take_dependent_triggers(c, kCaseFilesDependentTriggers, "case_files dependent trigger name is invalid"));

    QM_TRY_MAP(c.exec(kCreateCaseFilesScratch), db_failure);
    const auto extras = QM_TRY(carry_extra_case_files_columns(c));
    std::string extra_list;
    // Each name brings its own leading comma, so the list can follow updated_at directly and is
    // empty when there are no extra columns. The same text goes into the INSERT and the SELECT,
    // which keeps values and columns lined up.
    for (const auto& name : extras) extra_list += ", " + name;

    const int64_t before = QM_TRY_MAP(query_int(c, "SELECT count(*) FROM case_files"), db_failure);
    // The old scenario is not read but derived. A NULL matter_kind counts as litigation; with
    // classification criminal the row becomes litigation/criminal, with administrative it becomes
    // litigation/litigation. The classification is copied unchanged, so a litigation row without
    // one fails the new table's CHECK and the whole rebuild is rolled back.
    QM_TRY_MAP(c.exec(fmt::format(
                   R"sql(INSERT INTO case_files_diligence_upgrade_new (id, data_space_id, title, matter_kind, scenario,
    primary_classification, created_by_principal_id, archived_at, created_at, updated_at{0})
SELECT id, data_space_id, title, coalesce(matter_kind, 'litigation'),
    CASE
        WHEN coalesce(matter_kind, 'litigation') = 'diligence' THEN 'diligence'
        WHEN coalesce(matter_kind, 'litigation') = 'consultation' THEN 'consultation'
        WHEN primary_classification = 'enforcement' THEN 'enforcement'
        WHEN primary_classification = 'criminal' THEN 'criminal'
        ELSE 'litigation'
    END,
    primary_classification, created_by_principal_id, archived_at, created_at, updated_at{0}
FROM case_files)sql",
                   extra_list)),
               db_failure);
    const int64_t after = QM_TRY_MAP(query_int(c, "SELECT count(*) FROM case_files_diligence_upgrade_new"), db_failure);
    if (after != before) {
        return std::unexpected(damage(fmt::format("case_files 重建行数漂移：before={}, after={}", before, after)));
    }

    // Equal counts do not prove equal rows. With old ids 1 and 2 and new ids 1 and 3 both counts
    // are 2, yet missing is 1 and added is 1. Comparing in both directions finds that.
    const int64_t missing = QM_TRY_MAP(query_int(c, R"sql(SELECT count(*) FROM case_files AS old
WHERE NOT EXISTS (SELECT 1 FROM case_files_diligence_upgrade_new AS new
                  WHERE new.id = old.id AND new.data_space_id = old.data_space_id))sql"),
                                       db_failure);
    const int64_t added = QM_TRY_MAP(query_int(c, R"sql(SELECT count(*) FROM case_files_diligence_upgrade_new AS new
WHERE NOT EXISTS (SELECT 1 FROM case_files AS old
                  WHERE old.id = new.id AND old.data_space_id = new.data_space_id))sql"),
                                     db_failure);
    if (missing != 0 || added != 0) {
        return std::unexpected(
            damage(fmt::format("case_files 重建 ID 双向对账失败：missing={}, added={}", missing, added)));
    }

    // IS NOT treats two NULLs as equal and NULL against a value as different, which a plain <>
    // would miss; archived_at may be NULL. matter_kind and scenario are left out because the copy
    // is meant to change them.
    const int64_t drifted = QM_TRY_MAP(query_int(c, R"sql(SELECT count(*) FROM case_files AS old
JOIN case_files_diligence_upgrade_new AS new ON new.id = old.id AND new.data_space_id = old.data_space_id
WHERE new.created_by_principal_id IS NOT old.created_by_principal_id
   OR new.created_at IS NOT old.created_at
   OR new.updated_at IS NOT old.updated_at
   OR new.title IS NOT old.title
   OR new.archived_at IS NOT old.archived_at)sql"),
                                       db_failure);
    if (drifted != 0) return std::unexpected(damage(fmt::format("case_files 重建发现 {} 行身份或时间字段漂移", drifted)));

    // The old table goes first and the new one then takes its name. Foreign keys in other tables
    // refer to case_files by name, so they attach to the new table. Renaming the old table away
    // first would make SQLite rewrite those references to follow it.
    QM_TRY(exec_each(c, {"DROP TABLE case_files", "ALTER TABLE case_files_diligence_upgrade_new RENAME TO case_files",
                         kCreateCaseFilesIndex, kCreateCaseFilesPrincipalGuard, kCreateCaseFilesIdentityGuard}));
    QM_TRY_MAP(c.exec(case_files_matrix_trigger("case_files_matter_scenario_insert_guard", "INSERT")), db_failure);
    QM_TRY_MAP(c.exec(case_files_matrix_trigger("case_files_matter_scenario_update_guard", "UPDATE")), db_failure);
    QM_TRY(restore_triggers(c, dependents));

    // Checks the whole database, since enforcement was off and tables that refer to case_files
    // could have lost their parent rows. It has to come before the commit, while a rollback is
    // still possible.
    const auto violations = QM_TRY_MAP(foreign_key_violations(c), db_failure);
    if (!violations.empty()) return std::unexpected(dangling_foreign_key_error("case_files 重建提交前", violations));
    QM_TRY_MAP(txn.commit(), db_failure);
    return {};
}

// Does nothing if the table is already current, so it can be called repeatedly. The checks after
// the rebuild run once it is committed: a failure there is reported to the caller but does not
// bring the old table back.
RepairResult repair_case_files_schema(Pool& pool) {
    {
        auto conn = QM_TRY_MAP(pool.acquire(), db_failure);
        if (QM_TRY(case_files_in_target_shape(*conn))) return {};
    }
    QM_TRY(open_repair_connection(pool, {.register_functions = true, .restore_failure_text = std::nullopt},
                                  rebuild_case_files));

    // Checked on the pool's own connections, which never switch enforcement off.
    {
        auto conn = QM_TRY_MAP(pool.acquire(), db_failure);
        if (!QM_TRY_MAP(foreign_keys_enabled(*conn), db_failure)) {
            return std::unexpected(damage("case_files 重建后业务池 foreign_keys 未开启"));
        }
        const auto violations = QM_TRY_MAP(foreign_key_violations(*conn), db_failure);
        if (!violations.empty()) {
            return std::unexpected(dangling_foreign_key_error("case_files 重建提交后 FK-on 复查", violations));
        }
    }
    const std::string quick = QM_TRY_MAP(detail::bootstrap_quick_check(pool), db_failure);
    // The check's own text is passed on as the error message, under the Integrity kind rather than
    // SchemaDamage.
    if (quick != "ok") return std::unexpected(V5BootstrapError{Kind::Integrity, quick});
    return {};
}

// --- remote_transport_conversations ------------------------------------------------------------

namespace {

// The revision is part of the unique key, so the same binding, transport and transport
// conversation may have one row under revision 1 and another under revision 2.
constexpr std::string_view kCreateRemoteMappingScratch =
    R"sql(CREATE TABLE remote_transport_conversations_revision_scope_new (
    id TEXT PRIMARY KEY,
    binding_id TEXT NOT NULL REFERENCES remote_channel_bindings(id),
    binding_revision INTEGER NOT NULL CHECK (binding_revision >= 1),
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    transport TEXT NOT NULL,
    transport_conversation_id TEXT NOT NULL,
    workspace_id TEXT NOT NULL,
    workbench_conversation_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (binding_id, binding_revision, transport, transport_conversation_id),
    FOREIGN KEY (workspace_id, data_space_id) REFERENCES workbench_workspaces(id, data_space_id),
    FOREIGN KEY (workbench_conversation_id, data_space_id, workspace_id)
        REFERENCES workbench_conversations(id, data_space_id, workspace_id)
))sql";

// Both column lists are written out, so the copy does not depend on the column order of the old
// table. Rows that were unique on three of the key columns are also unique once the revision is
// added, so that change cannot cause a conflict.
constexpr std::string_view kCopyRemoteMapping = R"sql(INSERT INTO remote_transport_conversations_revision_scope_new
    (id, binding_id, binding_revision, data_space_id, transport, transport_conversation_id, workspace_id,
     workbench_conversation_id, created_at, updated_at)
SELECT id, binding_id, binding_revision, data_space_id, transport, transport_conversation_id, workspace_id,
     workbench_conversation_id, created_at, updated_at
FROM remote_transport_conversations)sql";

std::expected<bool, V5BootstrapError> remote_mapping_revision_scoped(Connection& c) {
    if (QM_TRY_MAP(count_tables_named(c, "remote_transport_conversations"), db_failure) != 1) {
        return std::unexpected(damage("remote_transport_conversations table is missing"));
    }
    const auto keys = QM_TRY_MAP(unique_index_keys(c, "remote_transport_conversations"), db_failure);
    // Both halves are needed. The wider key has to exist and the narrower one has to be gone,
    // because a remaining narrow key would still refuse the same conversation under a second
    // revision.
    return has_key(keys, {"binding_id", "binding_revision", "transport", "transport_conversation_id"}) &&
           !has_key(keys, {"binding_id", "transport", "transport_conversation_id"});
}

// The first placeholder receives the number of rows and the second the rendered list, so the texts
// must name them in that order. fmt::runtime is needed because the format is not known at compile
// time, which also means that a malformed text shows up only when it is used.
std::string violations_with_count(std::string_view format_text, std::span<const ForeignKeyViolation> rows) {
    return fmt::format(fmt::runtime(format_text), rows.size(), render_foreign_key_violations(rows));
}

}  // namespace

std::expected<bool, V5BootstrapError> remote_transport_conversations_revision_scoped(Pool& pool) {
    auto conn = QM_TRY_MAP(pool.acquire(), db_failure);
    return remote_mapping_revision_scoped(*conn);
}

RepairResult rebuild_remote_transport_conversations(Connection& c) {
    auto txn = QM_TRY_MAP(ImmediateTransaction::begin(c), db_failure);
    // A scratch table left under this name would make the CREATE fail, so it is dropped first. Its
    // rows are not needed, as the copy reads from the real table.
    QM_TRY(exec_each(c, {"DROP TABLE IF EXISTS remote_transport_conversations_revision_scope_new",
                         kCreateRemoteMappingScratch, kCopyRemoteMapping}));
    const int64_t old_rows = QM_TRY_MAP(query_int(c, "SELECT count(*) FROM remote_transport_conversations"), db_failure);
    const int64_t new_rows =
        QM_TRY_MAP(query_int(c, "SELECT count(*) FROM remote_transport_conversations_revision_scope_new"), db_failure);
    if (old_rows != new_rows) return std::unexpected(damage("remote mapping repair row count mismatch"));
    QM_TRY(exec_each(c, {"DROP TABLE remote_transport_conversations",
                         "ALTER TABLE remote_transport_conversations_revision_scope_new RENAME TO "
                         "remote_transport_conversations"}));
    const auto violations = QM_TRY_MAP(foreign_key_violations(c), db_failure);
    if (!violations.empty()) {
        // The message can say that the database is unchanged because returning here destroys the
        // transaction before its commit.
        return std::unexpected(damage(violations_with_count(
            "remote mapping repair found {} dangling foreign key(s), database unchanged: {}", violations)));
    }
    QM_TRY_MAP(txn.commit(), db_failure);
    return {};
}

RepairResult repair_remote_transport_conversations(Pool& pool) {
    if (QM_TRY(remote_transport_conversations_revision_scoped(pool))) return {};
    QM_TRY(open_repair_connection(
        pool, {.register_functions = false, .restore_failure_text = "remote mapping repair could not restore foreign keys"},
        rebuild_remote_transport_conversations));

    auto conn = QM_TRY_MAP(pool.acquire(), db_failure);
    if (!QM_TRY_MAP(foreign_keys_enabled(*conn), db_failure)) {
        return std::unexpected(damage("remote mapping repair left business pool foreign keys disabled"));
    }
    const auto violations = QM_TRY_MAP(foreign_key_violations(*conn), db_failure);
    if (!violations.empty()) {
        return std::unexpected(
            damage(violations_with_count("remote mapping repair left {} dangling foreign key(s): {}", violations)));
    }
    // Applies the same test that decided on the repair. Without it, a rebuild that missed the
    // target would count as done and be repeated on the next call.
    if (!QM_TRY(remote_mapping_revision_scoped(*conn))) {
        return std::unexpected(damage("remote mapping repair did not reach revision-scoped uniqueness"));
    }
    return {};
}

// --- premium_device_peers ------------------------------------------------------------------------

namespace {

// The primary key lets the same peer_id appear in several groups but once in each. The second
// unique key has the columns in the other order, and peers_group_scoped looks for it in exactly
// that order. The fingerprint has to be 64 characters of lower-case hex, and STRICT makes SQLite
// refuse values of the wrong type.
constexpr std::string_view kCreatePeersScratch = R"sql(CREATE TABLE premium_device_peers_group_scope_new (
    peer_id TEXT NOT NULL CHECK (length(trim(peer_id)) BETWEEN 1 AND 128),
    group_id TEXT NOT NULL REFERENCES premium_device_groups(group_id),
    display_name TEXT NOT NULL CHECK (length(trim(display_name)) BETWEEN 1 AND 128),
    public_identity_fingerprint TEXT NOT NULL CHECK (length(public_identity_fingerprint) = 64 AND public_identity_fingerprint NOT GLOB '*[^0-9a-f]*'),
    lifecycle_state TEXT NOT NULL CHECK (lifecycle_state IN ('active', 'retired')),
    retired_at TEXT,
    last_seen_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (group_id, peer_id),
    UNIQUE (peer_id, group_id),
    UNIQUE (group_id, public_identity_fingerprint),
    CHECK ((lifecycle_state = 'active' AND retired_at IS NULL) OR (lifecycle_state = 'retired' AND retired_at IS NOT NULL))
) STRICT)sql";

constexpr std::string_view kCopyPeers = R"sql(INSERT INTO premium_device_peers_group_scope_new
    (peer_id, group_id, display_name, public_identity_fingerprint, lifecycle_state, retired_at, last_seen_at,
     created_at, updated_at)
SELECT peer_id, group_id, display_name, public_identity_fingerprint, lifecycle_state, retired_at, last_seen_at,
     created_at, updated_at
FROM premium_device_peers)sql";

constexpr std::string_view kCreatePeersIndex =
    "CREATE INDEX idx_premium_device_peers_group ON premium_device_peers(group_id, lifecycle_state, last_seen_at DESC)";

// An active peer cannot be deleted directly; it has to be set to retired, with retired_at filled
// in, beforehand. Dropping the whole table does not fire the trigger, so the rebuild is not
// stopped by it.
constexpr std::string_view kCreatePeersDeleteGuard = R"sql(CREATE TRIGGER premium_device_peers_delete_guard
BEFORE DELETE ON premium_device_peers
WHEN OLD.lifecycle_state <> 'retired' OR OLD.retired_at IS NULL
BEGIN
    SELECT RAISE(ABORT, 'premium device peer must be retired before deletion');
END)sql";

struct ColumnShape {
    std::string_view name;
    int64_t not_null;
    int64_t pk;
};

// Compared by position, so the order must follow kCreatePeersScratch. The pk values 2 for peer_id
// and 1 for group_id stand for PRIMARY KEY (group_id, peer_id). Changing the CREATE text without
// this list would make the final check of the repair fail.
constexpr ColumnShape kPeerColumns[] = {
    {"peer_id", 1, 2},
    {"group_id", 1, 1},
    {"display_name", 1, 0},
    {"public_identity_fingerprint", 1, 0},
    {"lifecycle_state", 1, 0},
    {"retired_at", 0, 0},
    {"last_seen_at", 0, 0},
    {"created_at", 1, 0},
    {"updated_at", 1, 0},
};

std::expected<bool, V5BootstrapError> peers_group_scoped(Connection& c) {
    if (QM_TRY_MAP(count_tables_named(c, "premium_device_peers"), db_failure) != 1) {
        return std::unexpected(damage("premium_device_peers table is missing"));
    }
    bool columns_match = true;
    {
        auto st = QM_TRY_MAP(c.prepare("SELECT name, \"notnull\", pk FROM pragma_table_info('premium_device_peers')"),
                             db_failure);
        std::size_t i = 0;
        while (QM_TRY_MAP(st.step(), db_failure)) {
            // The bounds test comes first so that a table with more columns than expected does not
            // read past the array: with ten columns, i is 9 on the last one and the test stops
            // there. The loop goes on after a mismatch, so i ends as the full column count.
            if (i >= std::size(kPeerColumns) || st.column_text(0) != kPeerColumns[i].name ||
                st.column_int64(1) != kPeerColumns[i].not_null || st.column_int64(2) != kPeerColumns[i].pk) {
                columns_match = false;
            }
            ++i;
        }
        // Catches a table with too few columns, which the loop cannot see: eight matching columns
        // leave i at 8 instead of 9.
        if (i != std::size(kPeerColumns)) columns_match = false;
    }
    // Looks for the index and the guard by type and name, not by their text. A change to their
    // definitions alone would not trigger a rebuild.
    const int64_t objects = QM_TRY_MAP(query_int(c, R"sql(SELECT count(*) FROM sqlite_master
WHERE (type = 'index' AND name = 'idx_premium_device_peers_group')
   OR (type = 'trigger' AND name = 'premium_device_peers_delete_guard'))sql"),
                                       db_failure);
    // The parent column has to be written out in the foreign key. If it is left implicit, SQLite
    // reports "to" as NULL and the row is not counted.
    const int64_t group_keys = QM_TRY_MAP(query_int(c, R"sql(SELECT count(*) FROM pragma_foreign_key_list('premium_device_peers')
WHERE "from" = 'group_id' AND "table" = 'premium_device_groups' AND "to" = 'group_id')sql"),
                                          db_failure);
    const auto keys = QM_TRY_MAP(unique_index_keys(c, "premium_device_peers"), db_failure);
    return columns_match && objects == 2 && group_keys == 1 && has_key(keys, {"peer_id", "group_id"}) &&
           has_key(keys, {"group_id", "public_identity_fingerprint"});
}

}  // namespace

std::expected<bool, V5BootstrapError> premium_device_peers_group_scoped(Pool& pool) {
    auto conn = QM_TRY_MAP(pool.acquire(), db_failure);
    return peers_group_scoped(*conn);
}

RepairResult rebuild_premium_device_peers(Connection& c) {
    auto txn = QM_TRY_MAP(ImmediateTransaction::begin(c), db_failure);
    // The guard and the index are dropped by name before their replacements are created, as both
    // names must be free. They are created after the rename because they refer to the final table
    // name. The copy compares no counts: a row that breaks the new constraints fails the INSERT
    // and ends the rebuild.
    QM_TRY(exec_each(c, {
                            "DROP TRIGGER IF EXISTS premium_device_peers_delete_guard",
                            "DROP INDEX IF EXISTS idx_premium_device_peers_group",
                            "DROP TABLE IF EXISTS premium_device_peers_group_scope_new",
                            kCreatePeersScratch,
                            kCopyPeers,
                            "DROP TABLE premium_device_peers",
                            "ALTER TABLE premium_device_peers_group_scope_new RENAME TO premium_device_peers",
                            kCreatePeersIndex,
                            kCreatePeersDeleteGuard,
                        }));
    const auto violations = QM_TRY_MAP(foreign_key_violations(c), db_failure);
    if (!violations.empty()) {
        return std::unexpected(damage(violations_with_count(
            "device-sync peer repair found {} dangling foreign key(s), database unchanged: {}", violations)));
    }
    QM_TRY_MAP(txn.commit(), db_failure);
    return {};
}

RepairResult repair_premium_device_peers(Pool& pool) {
    if (QM_TRY(premium_device_peers_group_scoped(pool))) return {};
    QM_TRY(open_repair_connection(
        pool,
        {.register_functions = false, .restore_failure_text = "device-sync peer repair could not restore foreign keys"},
        rebuild_premium_device_peers));

    auto conn = QM_TRY_MAP(pool.acquire(), db_failure);
    if (!QM_TRY_MAP(foreign_keys_enabled(*conn), db_failure)) {
        return std::unexpected(damage("device-sync peer repair left business pool foreign keys disabled"));
    }
    // Uses the same test as the detection, on a pooled connection, so success means that the next
    // call will find nothing to do.
    if (!QM_TRY(peers_group_scoped(*conn))) {
        return std::unexpected(damage("device-sync peer repair did not reach the final schema"));
    }
    return {};
}

// --- agent_runs ----------------------------------------------------------------------------------

namespace {

// The state list includes paused, and repair_agent_runs_paused_state looks for that quoted word in
// the stored text to recognise the current shape. The composite foreign keys tie a run to a
// session and a capability snapshot of its own data space.
constexpr std::string_view kCreateAgentRunsScratch = R"sql(CREATE TABLE agent_runs_pause_upgrade_new (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    principal_id TEXT NOT NULL REFERENCES execution_principals(id),
    session_id TEXT NOT NULL,
    capability_snapshot_id TEXT NOT NULL,
    envelope_json TEXT NOT NULL,
    state TEXT NOT NULL DEFAULT 'accepted' CHECK (state IN ('accepted', 'running', 'paused', 'completed', 'failed', 'cancelled')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    FOREIGN KEY (session_id, data_space_id) REFERENCES agent_sessions(id, data_space_id),
    FOREIGN KEY (capability_snapshot_id, data_space_id) REFERENCES capability_snapshots(id, data_space_id)
))sql";

// States are copied as they are. Turning runs into paused ones is left to
// complete_durable_paused_runs, once the new CHECK allows that value.
constexpr std::string_view kCopyAgentRuns = R"sql(INSERT INTO agent_runs_pause_upgrade_new
    (id, data_space_id, principal_id, session_id, capability_snapshot_id, envelope_json, state, created_at, updated_at)
SELECT id, data_space_id, principal_id, session_id, capability_snapshot_id, envelope_json, state, created_at, updated_at
FROM agent_runs)sql";

constexpr std::string_view kCreateAgentRunsPrincipalGuard = R"sql(CREATE TRIGGER agent_runs_principal_space_guard
BEFORE INSERT ON agent_runs
WHEN NOT EXISTS (
    SELECT 1 FROM execution_principals
    WHERE id = NEW.principal_id AND data_space_id = NEW.data_space_id
)
BEGIN
    SELECT RAISE(ABORT, 'run principal crosses data space');
END)sql";

// state and updated_at are not in the list, so runs can still change state, and
// kMoveDurablePausedRuns sets just those two columns.
constexpr std::string_view kCreateAgentRunsIdentityGuard = R"sql(CREATE TRIGGER agent_runs_identity_no_update
BEFORE UPDATE OF id, data_space_id, principal_id, session_id, capability_snapshot_id, envelope_json, created_at ON agent_runs
BEGIN
    SELECT RAISE(ABORT, 'agent run identity and envelope are immutable');
END)sql";

// The first two excluded triggers are created anew by the rebuild, so restoring them as well would
// clash on the name. The third is dropped separately and must not come back in its old wording.
// Other triggers on agent_runs itself are included, as they would otherwise vanish with the table.
constexpr std::string_view kAgentRunsDependentTriggers = R"sql(SELECT name, sql FROM sqlite_master
WHERE type = 'trigger' AND sql IS NOT NULL AND instr(sql, 'agent_runs') > 0
  AND name NOT IN ('agent_runs_principal_space_guard', 'agent_runs_identity_no_update',
                   'workbench_control_operations_run_binding_guard')
ORDER BY name)sql";

// The stored text must keep "run.state = 'paused'": that is what marks the
// guard as current.
constexpr std::string_view kCreateRunBindingGuard = R"sql(CREATE TRIGGER workbench_control_operations_run_binding_guard
BEFORE INSERT ON workbench_control_operations
WHEN NOT EXISTS (
    SELECT 1
    FROM agent_run_epochs AS epoch
    JOIN agent_runs AS run ON run.id = epoch.run_id AND run.session_id = epoch.session_id
    WHERE run.data_space_id = NEW.data_space_id
      AND run.principal_id = NEW.principal_id
      AND run.capability_snapshot_id = NEW.capability_snapshot_id
      AND epoch.run_id = NEW.run_id
      AND epoch.session_id = NEW.session_id
      AND epoch.run_epoch = NEW.run_epoch
      AND epoch.capability_snapshot_id = NEW.capability_snapshot_id
      AND epoch.run_epoch = (SELECT max(latest.run_epoch) FROM agent_run_epochs AS latest
                             WHERE latest.session_id = NEW.session_id)
      AND ((NEW.action IN ('pause', 'cancel', 'steer') AND run.state = 'running')
           OR (NEW.action = 'follow-up' AND run.state = 'completed')
           OR (NEW.action = 'resume' AND run.state = 'paused'))
)
BEGIN
    SELECT RAISE(ABORT, 'control operation crosses current run binding');
END)sql";

// Moves a run only if its session is paused, the run holds the session's latest epoch, and the
// head checkpoint was made for that epoch and the session's present revision. If a session has
// epochs 1 and 2, the run of epoch 1 stays as it is. Runs already paused do not match the state
// filter, so repeating the statement changes nothing and leaves their updated_at alone.
constexpr std::string_view kMoveDurablePausedRuns = R"sql(UPDATE agent_runs AS run SET state = 'paused', updated_at = ?1
WHERE run.state IN ('running', 'cancelled')
  AND EXISTS (
    SELECT 1
    FROM agent_sessions AS session
    JOIN agent_run_epochs AS epoch ON epoch.session_id = session.id AND epoch.run_id = run.id
    JOIN legal_context_checkpoint_heads AS head ON head.session_id = session.id
    JOIN legal_context_checkpoints AS checkpoint
      ON checkpoint.session_id = session.id AND checkpoint.checkpoint_revision = head.checkpoint_revision
    WHERE session.id = run.session_id
      AND session.state = 'paused'
      AND epoch.run_epoch = (SELECT max(latest.run_epoch) FROM agent_run_epochs AS latest
                             WHERE latest.session_id = session.id)
      AND checkpoint.run_epoch = epoch.run_epoch
      AND checkpoint.session_revision = session.revision
  ))sql";

}  // namespace

// Leaves the database without the control operation guard, which refers to agent_runs and would
// get in the way of the rename. complete_durable_paused_runs notices that it is missing and
// creates it, so that step has to follow this one.
RepairResult rebuild_agent_runs(Connection& c) {
    auto txn = QM_TRY_MAP(ImmediateTransaction::begin(c), db_failure);
    const auto dependents =
        QM_TRY(take_dependent_triggers(c, kAgentRunsDependentTriggers, "agent_runs dependent trigger name is invalid"));
    QM_TRY(exec_each(c, {
                            "DROP TRIGGER IF EXISTS workbench_control_operations_run_binding_guard",
                            kCreateAgentRunsScratch,
                            kCopyAgentRuns,
                            "DROP TABLE agent_runs",
                            "ALTER TABLE agent_runs_pause_upgrade_new RENAME TO agent_runs",
                            kCreateAgentRunsPrincipalGuard,
                            kCreateAgentRunsIdentityGuard,
                        }));
    QM_TRY(restore_triggers(c, dependents));
    const auto violations = QM_TRY_MAP(foreign_key_violations(c), db_failure);
    if (!violations.empty()) {
        return std::unexpected(
            damage(violations_with_count("agent_runs 重建后发现 {} 处外键悬空，已回滚未提交：{}", violations)));
    }
    QM_TRY_MAP(txn.commit(), db_failure);
    return {};
}

// Installs the guard and moves the runs in one write transaction, so both take effect or neither
// does. The table must already accept the paused state, or the update would fail its CHECK.
RepairResult complete_durable_paused_runs(Pool& pool, const core::Clock& clock) {
    auto txn = QM_TRY_MAP(begin_immediate_transaction(pool), db_failure);
    Connection& c = txn.conn();
    const auto guard = QM_TRY_MAP(
        query_optional_text(
            c, "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = 'workbench_control_operations_run_binding_guard'"),
        db_failure);
    // Replaces the guard if it is missing or if its text does not yet allow resuming a paused run.
    // A current guard is left untouched, which avoids a schema change on each call.
    if (!guard || guard->find("run.state = 'paused'") == std::string::npos) {
        QM_TRY(exec_each(c, {"DROP TRIGGER IF EXISTS workbench_control_operations_run_binding_guard", kCreateRunBindingGuard}));
    }
    const int64_t moved = QM_TRY_MAP(c.execute(kMoveDurablePausedRuns, core::now_rfc3339(clock)), db_failure);
    // The update touches agent_runs alone and no keys, so checking that one child table is enough.
    const auto violations = QM_TRY_MAP(foreign_key_violations(c, std::string_view("agent_runs")), db_failure);
    if (!violations.empty()) {
        return std::unexpected(damage(violations_with_count(
            "paused state repair left {} dangling agent_runs foreign key(s), database unchanged: {}", violations)));
    }
    QM_TRY_MAP(txn.commit(), db_failure);
    // Logged after the commit, so the line does not report a change that was rolled back.
    if (moved > 0) base::append_diagnostic_log_line(fmt::format("[v5-db] repaired {} durable paused run(s)", moved));
    return {};
}

RepairResult repair_agent_runs_paused_state(Pool& pool, const core::Clock& clock) {
    std::string table_sql;
    {
        auto conn = QM_TRY_MAP(pool.acquire(), db_failure);
        table_sql = QM_TRY_MAP(
            query_text(*conn, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'agent_runs'"), db_failure);
    }
    // The quotes belong to the search text, so it matches the SQL literal in the state list and
    // not a column or table whose name contains the word.
    if (table_sql.find("'paused'") == std::string::npos) {
        QM_TRY(open_repair_connection(pool, {.register_functions = true, .restore_failure_text = std::nullopt},
                                      rebuild_agent_runs));
    }
    // Runs even if the table was already current. An earlier attempt may have committed the
    // rebuild and then failed before the guard and the run states were done, and this call
    // completes it.
    return complete_durable_paused_runs(pool, clock);
}

}  // namespace qm::db
