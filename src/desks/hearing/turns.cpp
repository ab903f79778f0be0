/*
 * Appends numbered turns to a hearing session and moves the session between stages, where a stage
 * change also writes a turn. Both operations load the session for early refusals, then write in an
 * immediate transaction whose SQL checks again that the session is open. When that guard matches
 * nothing, the transaction ends without a commit and the session is reloaded to say why. Events
 * and the debate card request come after the commit, so they concern stored data.
 */
#include "desks/hearing/turns.h"

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "desks/hearing/values.h"

namespace qm::hearing {

namespace {

// After a guarded write found the session closed: deleted or ended.
HearingError closed_session(const HearingContext& ctx, std::string_view session_id) {
    auto row = load_session(*ctx.pool, ctx.space, session_id);
    if (!row) return row.error();
    return hearing_error(row->deleted_at ? HearingErrorKind::session_deleted : HearingErrorKind::session_ended);
}

// Inserts the next turn of the session while it is open; false when it is not.
db::DbResult<bool> insert_next_turn(db::Connection& conn, const HearingContext& ctx, std::string_view id,
                                    std::string_view session_id, std::string_view speaker, std::string_view text,
                                    std::string_view now, std::int64_t& seq) {
    // The first turn gets COALESCE(0) + 1 = 1; after turns 1 to 4 the next is 5. Reading the
    // maximum and inserting are two statements, so callers must hold the write lock over both,
    // which the immediate transaction gives them.
    auto next = QM_TRY(conn.query(
        "SELECT COALESCE(MAX(seq), 0) + 1 FROM hearing_turns WHERE data_space_id = ?1 AND session_id = ?2", ctx.space,
        session_id));
    QM_TRY(next.step_row());
    seq = next.column_int64(0);
    // Ends the read before the same connection writes.
    next.reset();
    // The EXISTS test sits in the insert itself, so a closed session yields zero rows rather than
    // an error. seq is already set by then and means something only when the result is true.
    const auto inserted = QM_TRY(conn.execute(
        "INSERT INTO hearing_turns (id, data_space_id, session_id, seq, speaker, text, created_at) "
        "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7 WHERE EXISTS (SELECT 1 FROM hearing_sessions WHERE id = ?3 AND "
        "data_space_id = ?2 AND ended_at IS NULL AND deleted_at IS NULL)",
        id, ctx.space, session_id, seq, speaker, text, now));
    return inserted == 1;
}

}  // namespace

HearingResult<HearingTurnView> append_hearing_turn(const HearingContext& ctx, const AppendHearingTurnInput& input) {
    // Stage marks come solely from set_hearing_stage, which writes them together with the stage
    // they record.
    if (input.speaker == HearingSpeaker::stage) return std::unexpected(hearing_error(HearingErrorKind::invalid_input));
    QM_TRY(check_turn_text(input.text));
    const HearingSessionRow row = QM_TRY(load_session(*ctx.pool, ctx.space, input.session_id));
    // Only deletion is tested early; an ended session is caught by the guarded insert and reported
    // through closed_session.
    if (row.deleted_at) return std::unexpected(hearing_error(HearingErrorKind::session_deleted));
    QM_TRY(ensure_litigation_case(*ctx.pool, ctx.space, row.case_id));
    const std::string id = core::new_uuid_v4();
    const std::string now = core::now_rfc3339();
    const auto fail = [](const db::DbError& e) { return hearing_persistence_failure("append_hearing_turn_core", e); };
    std::int64_t seq = 0;
    bool closed = false;
    {
        auto txn = db::begin_immediate_transaction(*ctx.pool);
        if (!txn) return std::unexpected(fail(txn.error()));
        auto inserted = insert_next_turn(txn->conn(), ctx, id, row.id, hearing_speaker_code(input.speaker), input.text,
                                         now, seq);
        if (!inserted) return std::unexpected(fail(inserted.error()));
        closed = !*inserted;
        if (!closed) {
            if (auto c = txn->commit(); !c) return std::unexpected(fail(c.error()));
        }
    }
    if (closed) return std::unexpected(closed_session(ctx, row.id));
    emit_case_artifacts_event(ctx, row.case_id);
    // Built from the values just inserted, so id, number and time match the row without another
    // read.
    HearingTurnView view;
    view.turn_id = id;
    view.session_id = row.id;
    view.seq = seq;
    view.speaker = input.speaker;
    view.text = input.text;
    view.created_at = now;
    return view;
}

HearingResult<HearingSessionDetail> set_hearing_stage(const HearingContext& ctx, const SetHearingStageInput& input,
                                                      DebateCardRequest request_debate_card) {
    const HearingSessionRow row = QM_TRY(load_session(*ctx.pool, ctx.space, input.session_id));
    if (row.deleted_at) return std::unexpected(hearing_error(HearingErrorKind::session_deleted));
    QM_TRY(ensure_litigation_case(*ctx.pool, ctx.space, row.case_id));
    // Needed besides the guard in the update, because a request for the current stage skips that
    // update and would otherwise succeed on an ended session.
    if (row.ended_at) return std::unexpected(hearing_error(HearingErrorKind::session_ended));
    const std::string_view code = hearing_stage_code(input.stage);
    // Asking for the stage already set writes no mark and requests no card, but still returns the
    // detail and emits the event.
    if (row.current_stage != code) {
        const std::string now = core::now_rfc3339();
        const auto fail = [](const db::DbError& e) { return hearing_persistence_failure("set_hearing_stage_core", e); };
        bool closed = false;
        {
            auto txn = db::begin_immediate_transaction(*ctx.pool);
            if (!txn) return std::unexpected(fail(txn.error()));
            // Repeats the open check under the write lock, since the session may have been ended
            // or deleted after it was loaded above.
            auto updated = txn->conn().execute(
                "UPDATE hearing_sessions SET current_stage = ?1, updated_at = ?2 WHERE data_space_id = ?3 AND id = ?4 "
                "AND ended_at IS NULL AND deleted_at IS NULL",
                code, now, ctx.space, row.id);
            if (!updated) return std::unexpected(fail(updated.error()));
            closed = *updated != 1;
            if (!closed) {
                std::int64_t seq = 0;
                // The mark's text is the stage code. The returned flag needs no test: the update
                // in this same transaction has just matched the session under the same open
                // conditions.
                auto inserted =
                    insert_next_turn(txn->conn(), ctx, core::new_uuid_v4(), row.id, "stage", code, now, seq);
                if (!inserted) return std::unexpected(fail(inserted.error()));
                if (auto c = txn->commit(); !c) return std::unexpected(fail(c.error()));
            }
        }
        if (closed) return std::unexpected(closed_session(ctx, row.id));
        if (input.stage == HearingStage::debate && request_debate_card != nullptr) {
            // The stage is already committed here, so a failed request is logged and does not turn
            // the call into an error.
            if (auto asked = request_debate_card(ctx, row.id); !asked)
                base::append_diagnostic_log_line("[hearing] enqueue_debate_card_after_stage failed: " +
                                                 std::string(asked.error().code()));
        }
    }
    auto detail = QM_TRY(load_session_detail(*ctx.pool, ctx.space, row.id));
    emit_case_artifacts_event(ctx, row.case_id);
    return detail;
}

}  // namespace qm::hearing
