/*
 * Reads and rewrites a session's JSON document, kept as text in one row of hearing_state, and
 * edits lists of evidence answers held in memory. A key write loads text and revision together,
 * parses, sets one member, puts the document in canonical form and saves it under the condition
 * that the revision is still the one it read. The list functions touch no database: they take JSON
 * values and return new ones, so a caller has to store their result itself.
 */
#include "desks/hearing/state_doc.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "foundation/core/json_number.h"
#include "foundation/core/json_text.h"
#include "foundation/core/time.h"
#include "desks/hearing/values.h"

namespace qm::hearing {

HearingResult<std::optional<core::Json>> read_state_json_in_tx(db::Connection& txn, std::string_view space,
                                                               std::string_view session_id) {
    const auto fail = [](const db::DbError& e) { return hearing_persistence_failure("read_state_json_in_tx", e); };
    auto stmt = txn.query("SELECT state_json FROM hearing_state WHERE data_space_id = ?1 AND session_id = ?2", space,
                          session_id);
    if (!stmt) return std::unexpected(fail(stmt.error()));
    auto has = stmt->step();
    if (!has) return std::unexpected(fail(has.error()));
    // No row is a normal outcome here, kept apart from the error path; a row whose text does not
    // parse is a persistence failure.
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
    // Two attempts at most. With revision 7 read, the update matches while the row still says 7
    // and leaves 8; if another writer got to 8 first, no row matches and the loop rereads text and
    // revision, so that writer's members are kept.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string text;
        std::int64_t revision = 0;
        {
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
        // Setting a member needs an object, so any other JSON type is refused with the stored text
        // left as it was.
        if (!parsed->is_object()) return std::unexpected(hearing_error(HearingErrorKind::persistence_failed));
        (*parsed)[std::string(key)] = value;
        const std::string written = core::to_json_text(canonical_json_value(*parsed));
        auto changed = txn.execute(
            "UPDATE hearing_state SET state_json = ?1, revision = revision + 1, updated_at = ?2 WHERE data_space_id = "
            "?3 AND session_id = ?4 AND revision = ?5",
            written, core::now_rfc3339(), space, session_id, revision);
        if (!changed) return std::unexpected(hearing_persistence_failure(op, changed.error()));
        if (*changed == 1) return {};
        if (attempt == 0) log_hearing_operation_failure(op, std::string_view("stale revision, retrying"));
    }
    return std::unexpected(hearing_error(HearingErrorKind::stale_state));
}

// Takes a pooled connection of its own. A missing row, a document that is not an object and an
// absent key all give none, whereas a member stored as JSON null comes back as a present value.
HearingResult<std::optional<core::Json>> read_state_key_core(db::Pool& pool, std::string_view space,
                                                             std::string_view session_id, std::string_view key) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(hearing_persistence_failure("read_state_key_core", conn.error()));
    auto doc = QM_TRY(read_state_json_in_tx(conn->get(), space, session_id));
    if (!doc || !doc->is_object()) return std::optional<core::Json>();
    const auto it = doc->find(std::string(key));
    if (it == doc->end()) return std::optional<core::Json>();
    return std::optional<core::Json>(*it);
}

namespace {

// An integer that fits a signed 64-bit value, as stored.
std::optional<std::int64_t> fitting_integer(const core::Json& v) { return core::json_int64(v); }

// Keeps "no usable turn" distinct from turn 0, which the drop below depends on.
std::optional<std::int64_t> entry_turn(const core::Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    const auto it = entry.find("turnSeq");
    if (it == entry.end()) return std::nullopt;
    return fitting_integer(*it);
}

}  // namespace

// The fallback 0 cannot be mistaken for a stored turn, since insert_next_turn numbers from 1.
std::int64_t payload_turn_seq(const core::Json& payload, std::string_view member) {
    if (!payload.is_object()) return 0;
    const auto it = payload.find(std::string(member));
    if (it == payload.end()) return 0;
    return fitting_integer(*it).value_or(0);
}

core::Json drop_evidence_answers_of_turn(const core::Json& entries, std::int64_t turn_seq) {
    core::Json out = core::Json::array();
    if (!entries.is_array()) return out;
    for (const auto& e : entries)
        if (entry_turn(e) != turn_seq) out.push_back(e);
    return out;
}

std::int64_t evidence_answer_turn_seq(const core::Json& entry) { return entry_turn(entry).value_or(0); }

// Removes the old answer by the turn_seq argument, but sorts the new one by the turnSeq inside
// entry, so the two should agree.
core::Json with_evidence_answer(const core::Json& current, const core::Json& entry, std::int64_t turn_seq) {
    constexpr std::size_t kKept = 20;
    core::Json list = drop_evidence_answers_of_turn(current, turn_seq);
    list.push_back(entry);
    std::vector<core::Json> sorted(list.begin(), list.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const core::Json& a, const core::Json& b) {
        return evidence_answer_turn_seq(a) < evidence_answer_turn_seq(b);
    });
    // Cuts from the front, where the lowest turns are: 21 entries give from = 1 and lose one, 20
    // or fewer give 0. Entries without a turn sort as 0 and go first.
    const std::size_t from = sorted.size() > kKept ? sorted.size() - kKept : 0;
    core::Json out = core::Json::array();
    for (std::size_t i = from; i < sorted.size(); ++i) out.push_back(std::move(sorted[i]));
    return out;
}

}  // namespace qm::hearing
