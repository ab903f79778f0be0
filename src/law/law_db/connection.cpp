/*
 * Opens the law corpus as a read-only SQLite database, checks that it has the expected shape and
 * runs queries on it. Opening goes in stages: connect on a separate thread under a time limit,
 * check tables and schema version, gather corpus facts, then decide whether the full-text index
 * can be used. Queries on a handle take its mutex and copy their rows out. A deadline shared with
 * SQLite's progress callback can interrupt a running statement, and a separate slot admits one
 * full scan at a time.
 */
#include "law/law_db/connection.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <charconv>
#include <set>
#include <thread>

#include "foundation/core/utf8.h"
#include "foundation/core/worker_pool.h"

namespace qm::law_db {

namespace {

// SQLite calls this at intervals while a statement runs; a nonzero return makes it abort the
// statement with an interrupt error.
int progress_handler(void* state) {
    return law_query_deadline_reached(*static_cast<LawQueryDeadline*>(state)) ? 1 : 0;
}

// Prepares, binds and steps one statement to the end, returning either all rows or an error. Rows
// read before a failure are discarded.
std::expected<LawRows, LawDbError> run_statement(db::Connection& connection, std::string_view sql,
                                                 const QueryParams& params) {
    auto stmt = connection.prepare(sql);
    if (!stmt) return std::unexpected(law_query_error(stmt.error()));
    for (size_t i = 0; i < params.size(); ++i) {
        // SQLite numbers its parameters from 1, so params[0] goes to index 1.
        const int index = static_cast<int>(i + 1);
        auto bound = std::holds_alternative<std::string>(params[i])
                         ? stmt->bind_text(index, std::get<std::string>(params[i]))
                         : stmt->bind_int64(index, std::get<std::int64_t>(params[i]));
        if (!bound) return std::unexpected(law_query_error(bound.error()));
    }
    // The column names are held once and shared by all rows of the result, so a row stays readable
    // after the statement is gone.
    auto names = std::make_shared<std::vector<std::string>>();
    for (int c = 0; c < stmt->column_count(); ++c) names->emplace_back(stmt->column_name(c));
    LawRows rows;
    while (true) {
        auto more = stmt->step();
        if (!more) return std::unexpected(law_query_error(more.error()));
        if (!*more) break;
        LawRow row;
        row.names = names;
        row.values.reserve(names->size());
        for (int c = 0; c < static_cast<int>(names->size()); ++c) {
            // SQLite types belong to each value and not to the column, so the type is asked again
            // for every row. Blobs are read as text, and NULL becomes monostate.
            switch (stmt->column_type(c)) {
                case SQLITE_INTEGER: row.values.emplace_back(stmt->column_int64(c)); break;
                case SQLITE_FLOAT: row.values.emplace_back(stmt->column_double(c)); break;
                case SQLITE_TEXT:
                case SQLITE_BLOB: row.values.emplace_back(stmt->column_text(c)); break;
                default: row.values.emplace_back(std::monostate{}); break;
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// The key must match exactly, while the value is trimmed and a blank one counts as absent. With
// duplicate keys the first row decides, even if its value is blank.
std::optional<std::string> corpus_meta_value(const LawRows& rows, std::string_view key) {
    for (const auto& row : rows) {
        auto k = row_raw_text(row, "key");
        if (!k) continue;
        if (*k == key) return row_text(row, "value");
    }
    return std::nullopt;
}

// Accepts 3 as an integer in text form: "3", "+3" and "003" pass, while "-3", "3.0" and an empty
// string do not. The sign is removed by hand because from_chars takes no leading plus.
bool parses_as_three(std::string_view value) {
    std::string_view digits = value;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
    int64_t n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // A digit string too long for int64 ends here with an out-of-range error instead of a wrapped
    // number.
    if (ec != std::errc() || p != digits.data() + digits.size()) return false;
    return !negative && n == 3;
}

struct IdRange {
    int64_t n = 0;
    std::optional<int64_t> lo, hi;
};

// The table name is joined into the SQL, since SQLite cannot bind identifiers, so pass only fixed
// names. For an empty table n is 0 and lo and hi stay empty, because MIN and MAX give NULL.
std::optional<IdRange> count_id_range(LawDb& db, std::string_view table) {
    auto rows = db.run("SELECT COUNT(*) AS n, MIN(id) AS lo, MAX(id) AS hi FROM " + std::string(table), {});
    if (!rows || rows->empty()) return std::nullopt;
    auto n = row_int(rows->front(), "n");
    if (!n) return std::nullopt;
    return IdRange{*n, row_int(rows->front(), "lo"), row_int(rows->front(), "hi")};
}

}  // namespace

// ---------------------------------------------------------------- rows

const LawValue* LawRow::find(std::string_view column) const {
    // A row built without names has no columns to find. If two columns share a name, the first one
    // is returned.
    if (!names) return nullptr;
    for (size_t i = 0; i < names->size() && i < values.size(); ++i) {
        if ((*names)[i] == column) return &values[i];
    }
    return nullptr;
}

std::optional<std::string> row_raw_text(const LawRow& row, std::string_view column) {
    const LawValue* v = row.find(column);
    if (!v || !std::holds_alternative<std::string>(*v)) return std::nullopt;
    return std::get<std::string>(*v);
}

// Trims the text and treats blank as missing; use row_raw_text where blanks matter.
std::optional<std::string> row_text(const LawRow& row, std::string_view column) {
    auto raw = row_raw_text(row, column);
    if (!raw) return std::nullopt;
    const std::string_view t = core::trim_unicode_whitespace(*raw);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Strict about the stored type: a float or a number kept as text gives nullopt. row_number also
// accepts floats.
std::optional<std::int64_t> row_int(const LawRow& row, std::string_view column) {
    const LawValue* v = row.find(column);
    if (!v || !std::holds_alternative<std::int64_t>(*v)) return std::nullopt;
    return std::get<std::int64_t>(*v);
}

std::optional<double> row_number(const LawRow& row, std::string_view column) {
    const LawValue* v = row.find(column);
    if (!v) return std::nullopt;
    if (std::holds_alternative<double>(*v)) return std::get<double>(*v);
    if (std::holds_alternative<std::int64_t>(*v)) return static_cast<double>(std::get<std::int64_t>(*v));
    return std::nullopt;
}

// ---------------------------------------------------------------- the handle

LawDb::LawDb(db::Connection connection, LawDbOptions options)
    : connection_(std::move(connection)),
      deadline_(std::make_shared<LawQueryDeadline>()),
      scan_slot_(std::make_shared<FullScanSlot>()),
      options_(options) {}

std::expected<LawRows, LawDbError> LawDb::run(std::string_view sql, const QueryParams& params) {
    // Held until all rows are fetched, so a slow query makes other callers on the same handle
    // wait.
    std::lock_guard lock(mutex_);
    return run_statement(connection_, sql, params);
}

std::expected<LawRows, LawDbError> run_law_query(LawDb& db, std::string_view sql, const QueryParams& params) {
    return db.run(sql, params);
}

// The SQL must name its count column "n". No row, or an "n" that is not an integer, yields 0,
// while a failed query is still an error.
std::expected<std::int64_t, LawDbError> query_count(LawDb& db, std::string_view sql, const QueryParams& params) {
    auto rows = db.run(sql, params);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return 0;
    return row_int(rows->front(), "n").value_or(0);
}

// Returns true once the body has finished and false when the limit passes first. A late body is
// not stopped: it goes on in a detached thread, so it must own or share everything it uses, and
// the caller must not read its results after false.
bool run_within(std::chrono::milliseconds limit, std::function<void()> body) {
    auto shared = std::make_shared<std::function<void()>>(std::move(body));
    auto thread = core::spawn_named_thread("law-read", [shared] { (*shared)(); });
    // Without a thread the body runs on the caller's own, where the limit does not apply.
    if (!thread) {
        (*shared)();
        return true;
    }
    if (thread->join(core::CancelToken::never(), std::chrono::steady_clock::now() + limit)) return true;
    thread->detach();
    return false;
}

// Pass fts_decision when the answer about the index is already known; the check is then skipped.
// Each failure returns its own kind of error, and the handle is handed out only after the tables
// and schema have passed.
std::expected<LawDbHandle, LawDbError> open_law_db(std::string_view path, std::optional<bool> fts_decision,
                                                   const LawDbOptions& options) {
    if (!path.starts_with('/')) return std::unexpected(LawDbError::path_not_absolute());
    struct stat st {};
    const std::string p(path);
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(LawDbError::file_missing());
    // The connection with its settings, on a thread of its own: a file on a
    // stalled mount must not hold the open past its limit.
    auto connected = std::make_shared<std::optional<std::expected<LawDbHandle, LawDbError>>>();
    // Captures copies and a shared result slot, because this may still be running after
    // open_law_db has returned on a timeout. Each way out fills the slot, which the caller relies
    // on when it reads it.
    auto connect = [connected, p, options]() -> void {
        auto connection =
            db::Connection::open(p, db::OpenMode{.read_only = true, .create = false}, 64);
        if (!connection) {
            connected->emplace(std::unexpected(LawDbError::open_read_only(connection.error().text())));
            return;
        }
        auto handle = std::make_shared<LawDb>(std::move(*connection), options);
        // Stores the error for a failed setting and returns false, so that the lambda stops at the
        // first one.
        auto settle = [&](const db::DbResult<void>& r) {
            if (r) return true;
            connected->emplace(std::unexpected(LawDbError::open_read_only(r.error().text())));
            return false;
        };
        if (!settle(handle->connection_.set_busy_timeout(std::chrono::seconds(3)))) return;
        if (!settle(handle->connection_.exec("PRAGMA foreign_keys = OFF"))) return;
        if (!settle(handle->connection_.exec("PRAGMA query_only = ON"))) return;
        ::sqlite3_progress_handler(handle->connection_.handle(), 2000, &progress_handler, handle->deadline_.get());
        // The first read of the file belongs to the connect: SQLite reads
        // nothing until then, and a mount that does not answer shows here.
        auto names = handle->run("SELECT name FROM sqlite_master WHERE type IN ('table', 'view')", {});
        if (!names) {
            connected->emplace(std::unexpected(LawDbError::open_read_only(names.error().text)));
            return;
        }
        handle->table_names_ = std::move(*names);
        connected->emplace(std::move(handle));
    };
    // On a timeout the shared result is left alone, as the other thread may still be writing it.
    if (!run_within(options.connect_limit, connect)) return std::unexpected(LawDbError::query_timeout());
    if (!**connected) return std::unexpected((**connected).error());
    LawDbHandle handle = std::move(***connected);

    // The names were read during the connect and are moved out here, so the handle does not keep
    // them once the tables are checked.
    const LawRows names = std::move(handle->table_names_);
    std::set<std::string> tables;
    for (const auto& row : names) {
        if (auto n = row_raw_text(row, "name")) tables.insert(*n);
    }
    for (const char* required : {"corpus_meta", "law_articles", "law_articles_fts", "law_versions"}) {
        if (!tables.contains(required)) return std::unexpected(LawDbError::missing_table(required));
    }
    auto meta = handle->run(
        "SELECT key, value FROM corpus_meta WHERE key IN ('schema_version', 'corpus_version', 'data_cutoff', "
        "'snapshot_date')",
        {});
    if (!meta) return std::unexpected(meta.error());
    auto schema = corpus_meta_value(*meta, "schema_version");
    // A missing version fails like a wrong one, and the error carries whatever value was found.
    if (!schema || !parses_as_three(*schema)) return std::unexpected(LawDbError::schema_mismatch(schema));
    handle->info.schema_version = 3;
    handle->info.corpus_version = corpus_meta_value(*meta, "corpus_version");
    handle->info.data_cutoff = corpus_meta_value(*meta, "data_cutoff");
    handle->info.snapshot_date = corpus_meta_value(*meta, "snapshot_date");
    // Coverage is optional information: if the query fails or gives nothing, it stays unset and
    // the open goes on. Several versions of one law count once through DISTINCT norm_name, and
    // blank labels are gathered under '未标类型'.
    if (auto coverage = handle->run(
            "SELECT COALESCE(NULLIF(TRIM(law_type_label), ''), '未标类型') AS law_type, COUNT(DISTINCT norm_name) AS n "
            "FROM law_versions WHERE status != 'superseded' GROUP BY 1",
            {})) {
        std::vector<CoverageEntry> entries;
        for (const auto& row : *coverage) {
            auto type = row_text(row, "law_type");
            auto n = row_int(row, "n");
            if (type && n && *n > 0) entries.push_back({*type, *n});
        }
        if (!entries.empty()) handle->info.coverage = std::move(entries);
    }
    if (fts_decision) {
        handle->fts_usable = *fts_decision;
    } else {
        if (options.before_fts_check) options.before_fts_check();
        // Armed before the check starts, so that its SQL can also be interrupted from inside and
        // not just abandoned by run_within.
        auto guard = arm_law_query_deadline(handle->deadline_, std::chrono::steady_clock::now() + options.fts_check_deadline);
        auto usable = std::make_shared<std::atomic<bool>>(false);
        // The lambda holds its own reference to the handle, which keeps the connection alive if
        // the check outlasts the limit.
        const bool in_time =
            run_within(options.fts_check_deadline, [usable, keep = handle] { usable->store(check_fts_index(*keep)); });
        // Out of time, the guard is dropped armed: the check still running is
        // cut at its next progress call.
        handle->fts_usable = in_time && usable->load();
        if (in_time) guard.disarm();
    }
    return handle;
}

// Gives up one reference; the connection closes only when the last owner lets go, which may be a
// check still running.
void close_law_db(LawDbHandle db) { db.reset(); }

std::expected<LawDbInfo, LawDbError> probe_law_db(std::string_view path) {
    // Passing false skips the full-text check, which a probe does not need because it returns only
    // the corpus facts.
    auto db = open_law_db(path, false);
    if (!db) return std::unexpected(db.error());
    LawDbInfo info = (*db)->info;
    close_law_db(std::move(*db));
    return info;
}

// ---------------------------------------------------------------- the full-text check

std::vector<std::string> fts5_column_names(std::string_view sql) {
    std::vector<std::string> out;
    // Scanning starts just after the opening parenthesis, so depth 0 means the top level of the
    // fts5 argument list. For fts5(content, "Article", tokenize='trigram') the result is content
    // and article.
    const size_t at = sql.find("fts5(");
    if (at == std::string_view::npos) return out;
    size_t i = at + 5;
    int depth = 0;
    char quote = 0;
    std::vector<std::string> pieces;
    std::string current;
    bool closed = false;
    for (; i < sql.size(); ++i) {
        const char c = sql[i];
        // Inside quotes, commas and parentheses are plain text; only the same quote character ends
        // the run.
        if (quote) {
            current += c;
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            current += c;
        } else if (c == '(') {
            ++depth;
            current += c;
        } else if (c == ')') {
            // At depth 0 this parenthesis closes the argument list itself. If the text ends
            // without it, no columns are returned.
            if (depth == 0) {
                closed = true;
                break;
            }
            --depth;
            current += c;
        } else if (c == ',' && depth == 0) {
            pieces.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    if (!closed) return out;
    pieces.push_back(std::move(current));
    for (auto& piece : pieces) {
        std::string_view t = core::trim_unicode_whitespace(piece);
        // Pieces with an equals sign are options such as tokenize, not columns.
        if (t.empty() || t.find('=') != std::string_view::npos) continue;
        auto strip = [](char c) { return c == '"' || c == '\'' || c == '`' || c == '[' || c == ']'; };
        while (!t.empty() && strip(t.front())) t.remove_prefix(1);
        while (!t.empty() && strip(t.back())) t.remove_suffix(1);
        if (t.empty()) continue;
        out.push_back(core::ascii_lower(t));
    }
    return out;
}

// Returns true only if the index uses the trigram tokenizer with accepted options, has the needed
// columns, and matches the article table in count and id range. A query that fails or finds
// nothing counts as unusable.
bool check_fts_index(LawDb& db) {
    auto def = db.run("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'law_articles_fts'", {});
    if (!def || def->empty()) return false;
    auto sql = row_raw_text(def->front(), "sql");
    if (!sql) return false;
    std::string norm;
    for (size_t pos = 0; pos < sql->size();) {
        const auto step = core::decode_utf8_at(*sql, pos);
        // A decoded length of 0 still advances by one byte, or the loop would never end.
        const size_t len = step.length == 0 ? 1 : step.length;
        if (!core::is_unicode_whitespace(step.scalar)) norm += sql->substr(pos, len);
        pos += len;
    }
    norm = core::ascii_lower(norm);
    const size_t tok = norm.find("tokenize=");
    if (tok == std::string::npos) return false;
    // Skips the 9 characters of "tokenize=". With blanks removed and letters lowered, tokenize =
    // 'trigram case_sensitive 0' leaves the argument trigramcase_sensitive0, which passes, while
    // case_sensitive 1 is refused below.
    std::string_view rest = std::string_view(norm).substr(tok + 9);
    if (rest.empty()) return false;
    std::string_view argument;
    if (rest.front() == '\'' || rest.front() == '"') {
        const size_t close = rest.find(rest.front(), 1);
        if (close == std::string_view::npos) return false;
        argument = rest.substr(1, close - 1);
    } else {
        // An unquoted argument ends at the next comma or closing parenthesis.
        argument = rest.substr(0, rest.find_first_of(",)"));
    }
    if (argument.size() <= 6 || !argument.starts_with("trigram")) return false;
    for (const char* refused : {"case_sensitive1", "case_sensitive=1", "remove_diacritics"}) {
        if (norm.find(refused) != std::string::npos) return false;
    }
    const auto columns = fts5_column_names(*sql);
    auto has = [&](std::string_view name) { return std::find(columns.begin(), columns.end(), name) != columns.end(); };
    if (!has("content") || !has("article")) return false;
    // FTS5 keeps one row per indexed document in this shadow table, so counting it shows how much
    // is indexed without reading the index. It does not exist when the table was created with
    // columnsize=0.
    auto docsize = db.run("SELECT 1 AS present FROM sqlite_master WHERE type = 'table' AND name = ?",
                          {std::string("law_articles_fts_docsize")});
    if (!docsize || docsize->empty()) return false;
    auto index = count_id_range(db, "law_articles_fts_docsize");
    auto articles = count_id_range(db, "law_articles");
    if (!index || !articles) return false;
    // Articles 1 to 1000 against index rows 1 to 999 differ in n and hi, so the index is refused.
    // Two empty tables compare equal, since empty optionals match.
    return index->n == articles->n && index->lo == articles->lo && index->hi == articles->hi;
}

// ---------------------------------------------------------------- the full-scan slot

void ScanSlotHolder::release() {
    // A second release does nothing, so a holder cannot free a slot that someone else has taken
    // since.
    if (!slot_) return;
    slot_->busy.store(0);
    slot_.reset();
}

std::expected<void, LawDbError> acquire_full_scan_slot(ScanSlotHolder& holder, const std::shared_ptr<FullScanSlot>& slot,
                                                       LawQueryDeadline& deadline, std::chrono::milliseconds wait) {
    // With no slot there is nothing to wait for, and a holder that already has this one may ask
    // again without blocking on itself.
    if (!slot || holder.slot_ == slot) return {};
    auto try_take = [&] {
        // Must be set to 0 for each attempt: a failed exchange writes the current value, 1, into
        // it.
        int expected = 0;
        return slot->busy.compare_exchange_strong(expected, 1);
    };
    if (law_query_deadline_reached(deadline)) return std::unexpected(LawDbError::query_timeout());
    if (try_take()) {
        holder.slot_ = slot;
        return {};
    }
    // Two limits apply while polling every millisecond: the query deadline ends the wait with
    // query_timeout, and the wait itself with full_scan_busy. A wait of 0 leaves just the attempt
    // above.
    const auto limit = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (law_query_deadline_reached(deadline)) return std::unexpected(LawDbError::query_timeout());
        if (try_take()) {
            holder.slot_ = slot;
            return {};
        }
    }
    return std::unexpected(LawDbError::full_scan_busy());
}

}  // namespace qm::law_db
