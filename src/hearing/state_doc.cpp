/*
 * Reads and updates the JSON text kept in one hearing_state row per data space and session. The
 * whole-document read works on the caller's connection, and the single-key read takes a pool
 * connection and goes through it. The key write reads text and revision together, changes the
 * parsed document in memory and stores it only if the revision is still the one it read. Database
 * and parse failures are turned into hearing errors that carry the operation's name.
 */
#include "hearing/state_doc.h"

#include "core/json_text.h"
#include "core/time.h"
#include "hearing/values.h"

namespace qm::hearing {

HearingResult<std::optional<core::Json>> read_state_json_in_tx(db::Connection& txn, std::string_view space,
                                                               std::string_view session_id) {
    const auto fail = [](const db::DbError& e) { return hearing_persistence_failure("read_state_json_in_tx", e); };
    auto stmt = txn.query("SELECT state_json FROM hearing_state WHERE data_space_id = ?1 AND session_id = ?2", space,
                          session_id);
    if (!stmt) return std::unexpected(fail(stmt.error()));
    auto has = stmt->step();
    if (!has) return std::unexpected(fail(has.error()));
    // A session without a row gives an empty optional. A row whose text is the JSON value null
    // gives a filled optional holding null, so callers can tell the two apart.
    if (!*has) return std::optional<core::Json>();
    auto text = stmt->get<std::string>(0);
    if (!text) return std::unexpected(fail(text.error()));
    auto parsed = core::parse_json(*text);
    if (!parsed) return std::unexpected(hearing_persistence_failure("read_state_json_in_tx", parsed.error().text()));
    return std::optional<core::Json>(std::move(*parsed));
}

HearingResult<void> write_state_key_in_tx(db::Connection& txn, std::string_view space, std::string_view session_id,
                                          std::string_view key, const core::Json& value) {
    constexpr std::string_view op = "write_state_key_in_tx";
    // If the row was read at revision 5 but stands at 6 by the UPDATE, no row matches. The second
    // pass then reads 6, applies the key to that newer document and stores revision 7. A second
    // miss ends in stale_state.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string text;
        std::int64_t revision = 0;
        {
            // The inner scope ends the SELECT statement before the UPDATE runs on the same
            // connection.
            auto stmt = txn.query(
                "SELECT state_json, revision FROM hearing_state WHERE data_space_id = ?1 AND session_id = ?2", space,
                session_id);
            if (!stmt) return std::unexpected(hearing_persistence_failure(op, stmt.error()));
            auto has = stmt->step();
            if (!has) return std::unexpected(hearing_persistence_failure(op, has.error()));
            if (!*has) return std::unexpected(hearing_error(HearingErrorKind::not_found));
            auto t = stmt->get<std::string>(0);
            if (!t) return std::unexpected(hearing_persistence_failure(op, t.error()));
            text = std::move(*t);
            revision = stmt->column_int64(1);
        }
        auto parsed = core::parse_json(text);
        if (!parsed) return std::unexpected(hearing_persistence_failure(op, parsed.error().text()));
        // A member can only be set in an object, so an array or scalar document is refused and
        // stays as it is.
        if (!parsed->is_object()) return std::unexpected(hearing_error(HearingErrorKind::persistence_failed));
        (*parsed)[std::string(key)] = value;
        const std::string written = core::to_json_text(canonical_json_value(*parsed));
        auto changed = txn.execute(
            "UPDATE hearing_state SET state_json = ?1, revision = revision + 1, updated_at = ?2 WHERE data_space_id = "
            "?3 AND session_id = ?4 AND revision = ?5",
            written, core::now_rfc3339(), space, session_id, revision);
        if (!changed) return std::unexpected(hearing_persistence_failure(op, changed.error()));
        // Zero changed rows means that the revision moved or the row vanished since the SELECT. In
        // the latter case the next pass returns not_found.
        if (*changed == 1) return {};
        if (attempt == 0) log_hearing_operation_failure(op, std::string_view("stale revision, retrying"));
    }
    return std::unexpected(hearing_error(HearingErrorKind::stale_state));
}

HearingResult<std::optional<core::Json>> read_state_key_core(db::Pool& pool, std::string_view space,
                                                             std::string_view session_id, std::string_view key) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(hearing_persistence_failure("read_state_key_core", conn.error()));
    auto doc = QM_TRY(read_state_json_in_tx(conn->get(), space, session_id));
    // A missing row, a document that is not an object and an absent key all give the same empty
    // result. A key that holds null still returns a filled optional.
    if (!doc || !doc->is_object()) return std::optional<core::Json>();
    const auto it = doc->find(std::string(key));
    if (it == doc->end()) return std::optional<core::Json>();
    return std::optional<core::Json>(*it);
}

}  // namespace qm::hearing
