/*
 * Stores and reads the sessions of the independent agent in SQLite and prepares them for display
 * as JSON. Loading and listing select the same columns and pass each row through one decoder, so
 * both accept and reject the same rows. Lookups of sessions and cases are bound to a data space,
 * and each takes its own connection for the length of the call. Failures travel back as text in
 * std::expected; only the lookup of a linked case's title is logged and passed over, so that a
 * session can still be shown without it.
 */
#include "casework/independent_pi/store.h"

#include <sqlite3.h>

#include "foundation/base/diagnostic_log.h"
#include "case/case_reads/case_material_root.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"

namespace qm::independent_pi {

namespace {

// The order is free because the decoder goes by name, but all ten names have to be here: leaving
// one out makes every decode fail with a missing column.
constexpr std::string_view kSessionColumns =
    "id, data_space_id, title, cwd_path, session_file, pinned, archived, case_id, created_at, updated_at";

// Works for any error type with a text() method. The returned std::unexpected converts to any
// std::expected that has a string as its error, so functions with different results can share it.
template <class T>
std::unexpected<std::string> with_detail(std::string_view prefix, const T& error) {
    return std::unexpected(std::string(prefix) + error.text());
}

}  // namespace

// Flattens the stored session and the facts added for display into one object. Each key is present
// in every result; an absent case id or title becomes null instead of being left out.
core::Json session_view_json(const IndependentPiSessionView& view) {
    const IndependentPiSession& s = view.session;
    core::Json out = core::Json::object();
    out["id"] = s.id;
    out["dataSpaceId"] = s.data_space_id;
    out["title"] = s.title;
    out["cwdPath"] = s.cwd_path;
    out["sessionFile"] = s.session_file;
    out["pinned"] = s.pinned;
    out["archived"] = s.archived;
    // Both branches are wrapped in core::Json because the conditional operator needs a common type
    // for the string and the null.
    out["caseId"] = s.case_id ? core::Json(*s.case_id) : core::Json(nullptr);
    out["createdAt"] = s.created_at;
    out["updatedAt"] = s.updated_at;
    out["running"] = view.running;
    out["caseTitle"] = view.case_title ? core::Json(*view.case_title) : core::Json(nullptr);
    out["caseAvailable"] = view.case_available;
    return out;
}

std::expected<std::string, std::string> resolve_personal_data_space(const db::V5Database& database) {
    return case_reads::resolve_personal_data_space(database);
}

// Finds each column by its name, so the order in the SELECT does not matter and further columns
// are ignored. A wrong type or a missing column gives an error that names it, never a session with
// a silent default.
std::expected<IndependentPiSession, std::string> decode_independent_pi_session_row(const db::Statement& row) {
    IndependentPiSession s;
    bool seen[10] = {};
    const auto text = [&](int i, std::string& into, std::string_view name) -> std::expected<void, std::string> {
        // SQLite would convert a number to text without complaint, so the stored type is checked
        // before reading. NULL is a type of its own and is therefore refused here too.
        if (row.column_type(i) != SQLITE_TEXT) return std::unexpected("列 " + std::string(name) + " 不是文本");
        into = row.column_text(i);
        return {};
    };
    const auto flag = [&](int i, bool& into, std::string_view name) -> std::expected<void, std::string> {
        if (row.column_type(i) != SQLITE_INTEGER) return std::unexpected("列 " + std::string(name) + " 不是整数");
        // Any integer other than 0 counts as true, so a stored 2 reads as set.
        into = row.column_int64(i) != 0;
        return {};
    };
    // The position of a name is also its case number in the switch and its index in seen: title is
    // at 2 and is handled by case 2. The three have to change together, along with the count of
    // ten.
    static constexpr std::string_view names[10] = {"id",      "data_space_id", "title",   "cwd_path",   "session_file",
                                                   "pinned",  "archived",      "case_id", "created_at", "updated_at"};
    for (int i = 0; i < row.column_count(); ++i) {
        const std::string_view name = row.column_name(i);
        std::expected<void, std::string> done;
        size_t k = 0;
        while (k < 10 && names[k] != name) ++k;
        // No name matched, so the column is not part of a session and is skipped.
        if (k == 10) continue;
        seen[k] = true;
        switch (k) {
            case 0: done = text(i, s.id, name); break;
            case 1: done = text(i, s.data_space_id, name); break;
            case 2: done = text(i, s.title, name); break;
            case 3: done = text(i, s.cwd_path, name); break;
            case 4: done = text(i, s.session_file, name); break;
            case 5: done = flag(i, s.pinned, name); break;
            case 6: done = flag(i, s.archived, name); break;
            case 7:
                // The one column that may be NULL, for a session without a linked case.
                if (row.column_is_null(i)) {
                    s.case_id.reset();
                } else {
                    std::string v;
                    done = text(i, v, name);
                    // After a type error v is still empty, but the check behind the switch returns
                    // the error before the session is handed out.
                    s.case_id = std::move(v);
                }
                break;
            case 8: done = text(i, s.created_at, name); break;
            case 9: done = text(i, s.updated_at, name); break;
        }
        if (!done) return std::unexpected(done.error());
    }
    // A column the query did not select is found only here; the first one missing, in the order of
    // names, is reported.
    for (size_t k = 0; k < 10; ++k)
        if (!seen[k]) return std::unexpected("缺少列 " + std::string(names[k]));
    return s;
}

// Database and decoding errors carry the prefix, while a session that does not exist gets a plain
// message of its own. An id that belongs to another data space counts as not found.
std::expected<IndependentPiSession, std::string> load_independent_pi_session(const db::V5Database& database,
                                                                             std::string_view data_space_id,
                                                                             std::string_view session_id) {
    constexpr std::string_view prefix = "读取独立 Pi 会话失败：";
    auto conn = database.acquire();
    if (!conn) return with_detail(prefix, conn.error());
    auto st = (*conn)->query("SELECT " + std::string(kSessionColumns) +
                                 " FROM independent_pi_sessions WHERE data_space_id = ?1 AND id = ?2",
                             data_space_id, session_id);
    if (!st) return with_detail(prefix, st.error());
    // Two layers: the outer one tells whether the step worked, the inner one whether there was a
    // row.
    auto row = st->step();
    if (!row) return with_detail(prefix, row.error());
    if (!*row) return std::unexpected(std::string("找不到这个独立 Pi 会话"));
    auto s = decode_independent_pi_session_row(*st);
    if (!s) return std::unexpected(std::string(prefix) + s.error());
    return s;
}

// Fills the session first, writes exactly these values and returns them without reading the row
// back. pinned and archived are not part of the INSERT, so the table's own defaults apply to them.
std::expected<IndependentPiSession, std::string> insert_independent_pi_session(
    const db::V5Database& database, std::string_view data_space_id, std::string_view title,
    std::string_view cwd_path, std::string_view session_file, const std::optional<std::string>& case_id) {
    constexpr std::string_view prefix = "写入独立 Pi 会话目录失败：";
    IndependentPiSession s;
    s.id = core::new_uuid_v4();
    s.data_space_id = data_space_id;
    s.title = title;
    s.cwd_path = cwd_path;
    s.session_file = session_file;
    s.created_at = core::now_rfc3339();
    // Copied instead of asking the clock again, so both times of a new session are equal.
    s.updated_at = s.created_at;
    s.case_id = case_id;
    auto conn = database.acquire();
    if (!conn) return with_detail(prefix, conn.error());
    auto done = (*conn)->execute(
        "INSERT INTO independent_pi_sessions (id, data_space_id, title, cwd_path, session_file, case_id, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        s.id, s.data_space_id, s.title, s.cwd_path, s.session_file, s.case_id, s.created_at, s.updated_at);
    if (!done) return with_detail(prefix, done.error());
    return s;
}

// Lists the sessions of a data space, either the archived or the active ones. Those tied to a
// bankruptcy task or a diligence agent are left out. Errors come back without a prefix, unlike in
// the single load.
std::expected<std::vector<IndependentPiSession>, std::string> list_session_rows(const db::V5Database& database,
                                                                                std::string_view data_space_id,
                                                                                bool archived) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    // The alias s ties each subquery to the session row being tested. Pinned sessions come first,
    // then the latest updated; the id settles equal times, so the order stays the same from call
    // to call.
    auto st = (*conn)->query(
        "SELECT " + std::string(kSessionColumns) +
            " FROM independent_pi_sessions s WHERE data_space_id = ?1 AND archived = ?2"
            " AND NOT EXISTS (SELECT 1 FROM bankruptcy_task_sessions b WHERE b.session_id = s.id)"
            " AND NOT EXISTS (SELECT 1 FROM diligence_agent_sessions d WHERE d.session_id = s.id)"
            " ORDER BY pinned DESC, updated_at DESC, id DESC",
        data_space_id, archived);
    if (!st) return std::unexpected(st.error().text());
    std::vector<IndependentPiSession> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error().text());
        if (!*row) break;
        auto s = decode_independent_pi_session_row(*st);
        // One row that cannot be decoded fails the whole list instead of being dropped from it
        // unnoticed.
        if (!s) return std::unexpected(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

// Three outcomes: an error if the database fails, an empty optional if the data space has no such
// case, and otherwise the title with its availability.
std::expected<std::optional<LinkedCaseTitle>, std::string> load_case_title(const db::V5Database& database,
                                                                           std::string_view data_space_id,
                                                                           std::string_view case_id) {
    constexpr std::string_view prefix = "读取关联案件失败：";
    auto conn = database.acquire();
    if (!conn) return with_detail(prefix, conn.error());
    auto st = (*conn)->query("SELECT title, archived_at FROM case_files WHERE id = ?1 AND data_space_id = ?2", case_id,
                             data_space_id);
    if (!st) return with_detail(prefix, st.error());
    auto row = st->step();
    if (!row) return with_detail(prefix, row.error());
    if (!*row) return std::optional<LinkedCaseTitle>();
    // The indexes follow the SELECT: 0 is the title and 1 is archived_at. A case counts as
    // available while archived_at is NULL.
    return std::optional<LinkedCaseTitle>(LinkedCaseTitle{st->column_text(0), st->column_is_null(1)});
}

// Has no error result, so a failed lookup cannot keep a session from being shown. An archived case
// keeps its title but is marked unavailable; a case that was not found has neither.
IndependentPiSessionView attach_linked_case_summary(const db::V5Database& database,
                                                    const IndependentPiSession& session, bool running) {
    // Starts as if no case could be reached, so the early returns below need to set nothing more.
    IndependentPiSessionView view{session, running, std::nullopt, false};
    if (!session.case_id) return view;
    auto found = load_case_title(database, session.data_space_id, *session.case_id);
    if (!found) {
        base::append_diagnostic_log_line("[independent-pi] " + found.error());
        return view;
    }
    if (*found) {
        view.case_title = (*found)->title;
        view.case_available = (*found)->available;
    }
    return view;
}

}  // namespace qm::independent_pi
