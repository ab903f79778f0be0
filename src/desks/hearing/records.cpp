/*
 * Translates between the text kept in the hearing tables and the typed views handed to callers. A
 * loader binds the data space and an id, steps the statement, copies columns by position into a
 * row struct and hands turns and opposing points to a mapper, which checks codes and parses JSON.
 * The session loaders stop at the row, so their callers decide about deletion and supply the turn
 * count that the session mapper needs. Errors travel as return values, and one stored value that
 * does not fit ends the whole load.
 */
#include "desks/hearing/records.h"

#include <array>

#include "foundation/core/json.h"
#include "desks/hearing/fast_result.h"
#include "desks/hearing/values.h"

namespace qm::hearing {

namespace {

// Uses the enumerator's number as the index, so a table must hold one code per enumerator in
// declaration order. HearingStage::evidence is 2 and gives kStages[2], "evidence". The index is
// not range-checked, so the value must be a declared enumerator.
template <class E, std::size_t N>
std::string_view code_of(E value, const std::array<std::string_view, N>& codes) {
    return codes[static_cast<std::size_t>(value)];
}

// The inverse of code_of: a linear search whose matching position becomes the enumerator, so
// "debate" at index 4 gives HearingStage::debate. An unknown or differently cased code gives
// nullopt, which leaves the caller to decide whether that is an error.
template <class E, std::size_t N>
std::optional<E> find_code(std::string_view text, const std::array<std::string_view, N>& codes) {
    for (std::size_t i = 0; i < N; ++i)
        if (codes[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

constexpr std::array<std::string_view, 2> kSides{"plaintiff", "defendant"};
// Swapping two entries would still compile, but stored rows would then be read as the wrong stage.
constexpr std::array<std::string_view, 6> kStages{"pleading", "issues", "evidence", "inquiry", "debate", "closing"};
constexpr std::array<std::string_view, 7> kSpeakers{"judge", "opposing", "ours", "witness", "clerk", "other", "stage"};
// opposing_point_from_row compares against these two words directly, so a change here has to be
// made there as well.
constexpr std::array<std::string_view, 2> kStatuses{"pending", "answered"};
constexpr std::array<std::string_view, 4> kJobKinds{"prep_pack", "evidence_qa", "rebuttal", "debate_card"};

// The plain error for a code that is in none of the tables; unlike hearing_persistence_failure it
// takes no operation name or cause.
HearingError persistence() { return hearing_error(HearingErrorKind::persistence_failed); }

// Turns a parser error into a persistence failure that carries the caller's operation name, so
// broken stored text is reported as a storage problem and not as bad input.
HearingResult<core::Json> parse_stored_json(std::string_view operation, const std::string& text) {
    auto parsed = core::parse_json(text);
    if (!parsed) return std::unexpected(hearing_persistence_failure(operation, parsed.error().text()));
    return std::move(*parsed);
}

}  // namespace

// The returned view points at a string literal in the tables, so it stays valid without an owner.
// The same holds for the four functions below.
std::string_view our_side_code(OurSide side) { return code_of(side, kSides); }
std::string_view hearing_stage_code(HearingStage stage) { return code_of(stage, kStages); }
std::string_view hearing_speaker_code(HearingSpeaker speaker) { return code_of(speaker, kSpeakers); }
std::string_view point_status_code(OpposingPointStatus status) { return code_of(status, kStatuses); }
std::string_view slow_job_kind_code(HearingSlowJobKind kind) { return code_of(kind, kJobKinds); }

HearingResult<OurSide> parse_our_side(std::string_view text) {
    if (auto v = find_code<OurSide>(text, kSides)) return *v;
    return std::unexpected(persistence());
}
HearingResult<HearingStage> parse_hearing_stage(std::string_view text) {
    if (auto v = find_code<HearingStage>(text, kStages)) return *v;
    return std::unexpected(persistence());
}
HearingResult<HearingSpeaker> parse_hearing_speaker(std::string_view text) {
    if (auto v = find_code<HearingSpeaker>(text, kSpeakers)) return *v;
    return std::unexpected(persistence());
}
// Passes the search result on unchanged, so an unknown kind is an empty optional here.
std::optional<HearingSlowJobKind> parse_slow_job_kind(std::string_view text) {
    return find_code<HearingSlowJobKind>(text, kJobKinds);
}

// Checks the two coded columns and copies the rest. The turn count is not part of the row, so each
// caller counts in its own way. The row's deleted_at and revision are not carried over; code that
// needs them must keep the row.
HearingResult<HearingSessionView> session_from_row(const HearingSessionRow& row, std::int64_t turn_count) {
    HearingSessionView v;
    v.our_side = QM_TRY(parse_our_side(row.our_side));
    // A session without a stage is valid; only a stage that is present has to match a code.
    if (row.current_stage) v.current_stage = QM_TRY(parse_hearing_stage(*row.current_stage));
    v.session_id = row.id;
    v.case_id = row.case_id;
    v.seq = row.seq;
    v.title = row.title;
    v.mediation_note = row.mediation_note;
    v.assistant_conversation_id = row.assistant_conversation_id;
    v.prep_pack_version = row.prep_pack_version;
    v.started_at = row.started_at;
    v.ended_at = row.ended_at;
    v.created_at = row.created_at;
    v.updated_at = row.updated_at;
    v.turn_count = turn_count;
    // Derived from the presence of ended_at, not from its content, so the flag and the timestamp
    // cannot disagree.
    v.ended = row.ended_at.has_value();
    return v;
}

// current_stage is the stage of the session, not of the turn, and is used only for reading the
// hint. A turn without a stored fast result leaves both fast fields empty.
HearingResult<HearingTurnView> turn_from_row(const HearingTurnRow& row, std::optional<HearingStage> current_stage) {
    HearingTurnView v;
    v.speaker = QM_TRY(parse_hearing_speaker(row.speaker));
    v.turn_id = row.id;
    v.session_id = row.session_id;
    v.seq = row.seq;
    v.text = row.text;
    v.created_at = row.created_at;
    if (row.fast_result_json) {
        // Parsing comes first, so malformed text fails the mapping before the hint is read from
        // the same string.
        v.fast_result = QM_TRY(parse_stored_json("turn_from_row", *row.fast_result_json));
        v.fast_hint = read_fast_hint(*row.fast_result_json, current_stage);
    }
    return v;
}

HearingResult<OpposingPointView> opposing_point_from_row(const OpposingPointRow& row) {
    OpposingPointView v;
    if (row.status == "pending") {
        v.status = OpposingPointStatus::pending;
    } else if (row.status == "answered") {
        v.status = OpposingPointStatus::answered;
    } else {
        // An unknown status is refused; falling through would show it as pending, the view's
        // default.
        return std::unexpected(persistence());
    }
    if (row.rebuttal_json) v.rebuttal = QM_TRY(parse_stored_json("opposing_point_from_row", *row.rebuttal_json));
    v.point_id = row.id;
    v.session_id = row.session_id;
    v.point_key = row.point_key;
    v.text = row.text;
    v.issue_label = row.issue_label;
    v.source_turn_seq = row.source_turn_seq;
    v.created_at = row.created_at;
    v.updated_at = row.updated_at;
    return v;
}

// Unlike the rebuttal and the fast result, the state text is not optional, so it is parsed every
// time. A new session's '{}' becomes an empty object.
HearingResult<HearingStateView> state_from_row(const HearingStateRow& row) {
    HearingStateView v;
    v.state = QM_TRY(parse_stored_json("state_from_row", row.state_json));
    v.session_id = row.session_id;
    v.revision = row.revision;
    v.updated_at = row.updated_at;
    return v;
}

// Reads by position from column c, so the order must match kSessionColumns. With c = 0 the
// revision is column 14 and the first free column is 15, where list_hearing_sessions puts its turn
// count. The statement must already stand on a row.
db::DbResult<HearingSessionRow> read_session_row(const db::Statement& s, int c) {
    HearingSessionRow r;
    r.id = QM_TRY(s.get<std::string>(c + 0));
    r.case_id = QM_TRY(s.get<std::string>(c + 1));
    r.seq = QM_TRY(s.get<std::int64_t>(c + 2));
    r.title = QM_TRY(s.get<std::string>(c + 3));
    r.our_side = QM_TRY(s.get<std::string>(c + 4));
    r.current_stage = QM_TRY(s.get<std::optional<std::string>>(c + 5));
    r.mediation_note = QM_TRY(s.get<std::optional<std::string>>(c + 6));
    r.assistant_conversation_id = QM_TRY(s.get<std::optional<std::string>>(c + 7));
    r.prep_pack_version = QM_TRY(s.get<std::optional<std::int64_t>>(c + 8));
    r.started_at = QM_TRY(s.get<std::string>(c + 9));
    r.ended_at = QM_TRY(s.get<std::optional<std::string>>(c + 10));
    r.created_at = QM_TRY(s.get<std::string>(c + 11));
    r.updated_at = QM_TRY(s.get<std::string>(c + 12));
    r.deleted_at = QM_TRY(s.get<std::optional<std::string>>(c + 13));
    r.revision = QM_TRY(s.get<std::int64_t>(c + 14));
    return r;
}

// A malformed id is invalid_input, and a session that exists only in another data space is
// not_found, because both values are bound. A deleted session is returned with deleted_at set.
HearingResult<HearingSessionRow> load_session(db::Connection& conn, std::string_view space,
                                              std::string_view session_id) {
    if (!is_uuid_text(session_id)) return std::unexpected(hearing_error(HearingErrorKind::invalid_input));
    const auto fail = [](const db::DbError& e) { return hearing_persistence_failure("load_session", e); };
    auto stmt = conn.query("SELECT " + std::string(kSessionColumns) +
                               " FROM hearing_sessions WHERE data_space_id = ?1 AND id = ?2",
                           space, session_id);
    if (!stmt) return std::unexpected(fail(stmt.error()));
    // The result has two levels: a missing value is a database error, while a value of false means
    // that no row matched.
    auto has = stmt->step();
    if (!has) return std::unexpected(fail(has.error()));
    if (!*has) return std::unexpected(hearing_error(HearingErrorKind::not_found));
    auto row = read_session_row(*stmt);
    if (!row) return std::unexpected(fail(row.error()));
    return std::move(*row);
}

HearingResult<HearingSessionRow> load_session(db::Pool& pool, std::string_view space, std::string_view session_id) {
    // Checked here too, so that a malformed id does not take a connection from the pool.
    if (!is_uuid_text(session_id)) return std::unexpected(hearing_error(HearingErrorKind::invalid_input));
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(hearing_persistence_failure("load_session", conn.error()));
    return load_session(conn->get(), space, session_id);
}

// Keeps deleted apart from missing. The answer holds only for the moment of the read, which is why
// the writers in sessions.cpp repeat the deleted_at test in their UPDATE statements.
HearingResult<HearingSessionRow> load_live_session(db::Pool& pool, std::string_view space,
                                                   std::string_view session_id) {
    auto row = QM_TRY(load_session(pool, space, session_id));
    if (row.deleted_at) return std::unexpected(hearing_error(HearingErrorKind::session_deleted));
    return row;
}

// Does not check that the session exists: an unknown id gives an empty vector, so callers load the
// session first.
HearingResult<std::vector<HearingTurnView>> load_turns(db::Connection& conn, std::string_view space,
                                                       std::string_view session_id,
                                                       std::optional<HearingStage> current_stage) {
    const auto fail = [](const db::DbError& e) { return hearing_persistence_failure("load_turns", e); };
    auto stmt = conn.query(
        "SELECT id, session_id, seq, speaker, text, fast_result_json, created_at FROM hearing_turns "
        "WHERE data_space_id = ?1 AND session_id = ?2 ORDER BY seq",
        space, session_id);
    if (!stmt) return std::unexpected(fail(stmt.error()));
    std::vector<HearingTurnView> out;
    while (true) {
        auto has = stmt->step();
        if (!has) return std::unexpected(fail(has.error()));
        if (!*has) break;
        // QM_TRY returns from the enclosing function, so the lambda confines the raw database
        // errors and lets them be wrapped once below. The column numbers follow the SELECT list
        // above.
        auto read = [&]() -> db::DbResult<HearingTurnRow> {
            HearingTurnRow r;
            r.id = QM_TRY(stmt->get<std::string>(0));
            r.session_id = QM_TRY(stmt->get<std::string>(1));
            r.seq = QM_TRY(stmt->get<std::int64_t>(2));
            r.speaker = QM_TRY(stmt->get<std::string>(3));
            r.text = QM_TRY(stmt->get<std::string>(4));
            r.fast_result_json = QM_TRY(stmt->get<std::optional<std::string>>(5));
            r.created_at = QM_TRY(stmt->get<std::string>(6));
            return r;
        }();
        if (!read) return std::unexpected(fail(read.error()));
        // The mapper already returns a HearingResult, so its error is passed on without being
        // wrapped again.
        out.push_back(QM_TRY(turn_from_row(*read, current_stage)));
    }
    return out;
}

HearingResult<std::vector<OpposingPointView>> load_opposing_points(db::Connection& conn, std::string_view space,
                                                                   std::string_view session_id) {
    const auto fail = [](const db::DbError& e) { return hearing_persistence_failure("load_opposing_points", e); };
    // point_key settles the order of points that share a created_at, so two points stored with the
    // same timestamp still come back in a fixed order.
    auto stmt = conn.query(
        "SELECT id, session_id, point_key, text, issue_label, source_turn_seq, status, rebuttal_json, created_at, "
        "updated_at FROM hearing_opposing_points WHERE data_space_id = ?1 AND session_id = ?2 "
        "ORDER BY created_at, point_key",
        space, session_id);
    if (!stmt) return std::unexpected(fail(stmt.error()));
    std::vector<OpposingPointView> out;
    while (true) {
        auto has = stmt->step();
        if (!has) return std::unexpected(fail(has.error()));
        if (!*has) break;
        auto read = [&]() -> db::DbResult<OpposingPointRow> {
            OpposingPointRow r;
            r.id = QM_TRY(stmt->get<std::string>(0));
            r.session_id = QM_TRY(stmt->get<std::string>(1));
            r.point_key = QM_TRY(stmt->get<std::string>(2));
            r.text = QM_TRY(stmt->get<std::string>(3));
            r.issue_label = QM_TRY(stmt->get<std::optional<std::string>>(4));
            r.source_turn_seq = QM_TRY(stmt->get<std::optional<std::int64_t>>(5));
            r.status = QM_TRY(stmt->get<std::string>(6));
            r.rebuttal_json = QM_TRY(stmt->get<std::optional<std::string>>(7));
            r.created_at = QM_TRY(stmt->get<std::string>(8));
            r.updated_at = QM_TRY(stmt->get<std::string>(9));
            return r;
        }();
        if (!read) return std::unexpected(fail(read.error()));
        out.push_back(QM_TRY(opposing_point_from_row(*read)));
    }
    return out;
}

}  // namespace qm::hearing
