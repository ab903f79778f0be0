/*
 * Creates, lists, updates, ends and deletes hearing sessions, and sets the status of opposing
 * points. Each of these confirms that the case is a litigation matter in the caller's data space.
 * A change to existing data first loads the session, then writes under a WHERE clause that tests
 * deletion again, because the session can change between the two. Callers get a view mapped from
 * the row as edited in memory, and the event goes out only after the write succeeded. Connections
 * sit in inner blocks so that they are gone before a helper acquires its own.
 */
#include "desks/hearing/sessions.h"

#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "desks/hearing/values.h"
#include "models/promptvault/scenario_contract.h"
#include "foundation/workbench_events/change_events.h"

namespace qm::hearing {

namespace {

HearingError err(HearingErrorKind kind) { return hearing_error(kind); }

// A conditional write that changed nothing: deleted meanwhile, or changed.
HearingError classify_missed_update(db::Pool& pool, std::string_view space, std::string_view session_id) {
    // Uses load_session and not load_live_session because the deletion is the answer being looked
    // for. If the reload itself fails, or the row is gone, that error is returned instead.
    auto row = load_session(pool, space, session_id);
    if (!row) return row.error();
    if (row->deleted_at) return err(HearingErrorKind::session_deleted);
    // The row exists and is not deleted, yet the write matched nothing, so the caller's picture of
    // it is treated as outdated.
    return err(HearingErrorKind::stale_state);
}

// Keeps three outcomes apart: an error, a success holding an empty optional when there is no row,
// and a success holding the mapped state. The id is not checked here, since the caller has already
// loaded the session with it.
HearingResult<std::optional<HearingStateView>> load_state(db::Connection& conn, std::string_view space,
                                                          std::string_view session_id) {
    const auto fail = [](const db::DbError& e) { return hearing_persistence_failure("load_state", e); };
    auto stmt = conn.query(
        "SELECT session_id, state_json, revision, updated_at FROM hearing_state WHERE data_space_id = ?1 AND "
        "session_id = ?2",
        space, session_id);
    if (!stmt) return std::unexpected(fail(stmt.error()));
    auto has = stmt->step();
    if (!has) return std::unexpected(fail(has.error()));
    if (!*has) return std::optional<HearingStateView>();
    auto read = [&]() -> db::DbResult<HearingStateRow> {
        HearingStateRow r;
        r.session_id = QM_TRY(stmt->get<std::string>(0));
        r.state_json = QM_TRY(stmt->get<std::string>(1));
        r.revision = QM_TRY(stmt->get<std::int64_t>(2));
        r.updated_at = QM_TRY(stmt->get<std::string>(3));
        return r;
    }();
    if (!read) return std::unexpected(fail(read.error()));
    return std::optional<HearingStateView>(QM_TRY(state_from_row(*read)));
}

}  // namespace

// Success carries no value; callers use this as a gate before they read or write anything for the
// case.
HearingResult<void> ensure_litigation_case(db::Pool& pool, std::string_view space, std::string_view case_id) {
    if (!is_uuid_text(case_id)) return std::unexpected(err(HearingErrorKind::invalid_input));
    auto scenario = promptvault::load_case_matter_scenario(pool, space, case_id);
    if (!scenario) {
        // Only a rejected scope counts as not found. Any other scenario error is reported as a
        // persistence failure with its text.
        if (scenario.error().kind == promptvault::ScenarioError::Kind::ScopeRejected)
            return std::unexpected(err(HearingErrorKind::not_found));
        return std::unexpected(hearing_persistence_failure("ensure_litigation_case", scenario.error().text()));
    }
    if (*scenario != promptvault::WorkbenchScenario::litigation)
        return std::unexpected(err(HearingErrorKind::case_not_litigation));
    return {};
}

// Acquires its own connection, so callers let theirs go first; otherwise one request would hold
// two. Deletion is not considered, which lets delete_hearing_session use it after its commit.
HearingResult<std::int64_t> load_turn_count(db::Pool& pool, std::string_view space, std::string_view session_id) {
    const auto fail = [](const db::DbError& e) { return hearing_persistence_failure("load_turn_count", e); };
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(fail(conn.error()));
    auto stmt = conn->get().query("SELECT COUNT(*) FROM hearing_turns WHERE data_space_id = ?1 AND session_id = ?2",
                                  space, session_id);
    if (!stmt) return std::unexpected(fail(stmt.error()));
    // An aggregate without GROUP BY gives exactly one row, 0 for a session without turns, so there
    // is no empty case to handle.
    if (auto r = stmt->step_row(); !r) return std::unexpected(fail(r.error()));
    return stmt->column_int64(0);
}

HearingResult<HearingSessionDetail> load_session_detail(db::Pool& pool, std::string_view space,
                                                        std::string_view session_id) {
    const HearingSessionRow row = QM_TRY(load_live_session(pool, space, session_id));
    // The case id is known only from the loaded row, so this check cannot come before the session
    // is read.
    QM_TRY(ensure_litigation_case(pool, space, row.case_id));
    std::optional<HearingStage> stage;
    // Needed before the turns are loaded, because the hint of each turn is read against the
    // session's stage.
    if (row.current_stage) stage = QM_TRY(parse_hearing_stage(*row.current_stage));
    // Taken only after the two checks, which use the pool themselves. This one connection then
    // serves the three reads below.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(hearing_persistence_failure("load_turns", conn.error()));
    HearingSessionDetail detail;
    detail.turns = QM_TRY(load_turns(conn->get(), space, session_id, stage));
    detail.opposing_points = QM_TRY(load_opposing_points(conn->get(), space, session_id));
    detail.state = QM_TRY(load_state(conn->get(), space, session_id));
    // The size of the loaded list saves a separate count and matches what is returned: 12 loaded
    // turns give a turn_count of 12.
    detail.session = QM_TRY(session_from_row(row, static_cast<std::int64_t>(detail.turns.size())));
    return detail;
}

// For callers that already know the case. Without an app there is nobody to notify, and the call
// does nothing.
void emit_case_artifacts_event(const HearingContext& ctx, std::string_view case_id) {
    if (ctx.app == nullptr) return;
    workbench_events::emit_workbench_event(ctx.app, std::string(case_id), std::nullopt, "artifacts");
}

// Looks the case id up for callers that have only the session. The query does not filter on
// deleted_at, so it still finds a session that was just deleted.
void emit_session_artifacts_event(const HearingContext& ctx, std::string_view session_id) {
    if (ctx.app == nullptr) return;
    std::optional<std::string> case_id;
    if (auto conn = ctx.pool->acquire()) {
        if (auto stmt = conn->get().query("SELECT case_id FROM hearing_sessions WHERE data_space_id = ?1 AND id = ?2",
                                          ctx.space, session_id)) {
            // Every failure on the way, from acquiring to stepping, just leaves case_id empty; the
            // event is sent all the same, without a case.
            if (auto has = stmt->step(); has && *has) case_id = stmt->column_optional_text(0);
        }
    }
    workbench_events::emit_workbench_event(ctx.app, std::move(case_id), std::nullopt, "artifacts");
}

HearingResult<HearingSessionDetail> create_hearing_session(const HearingContext& ctx,
                                                           const CreateHearingSessionInput& input) {
    QM_TRY(ensure_litigation_case(*ctx.pool, ctx.space, input.case_id));
    std::optional<std::string> title;
    if (input.title) {
        title = clean_single_line_text(*input.title);
        // A title that was given but cannot be used is an error. Only an absent title leads to the
        // numbered default further down.
        if (!title) return std::unexpected(hearing_error(HearingErrorKind::invalid_input));
    }
    // One timestamp serves both inserts, so started_at, created_at and updated_at of a new session
    // are equal.
    const std::string now = core::now_rfc3339();
    const std::string id = core::new_uuid_v4();
    const auto fail = [](const db::DbError& e) { return hearing_persistence_failure("create_hearing_session_core", e); };
    {
        // The immediate mode takes the write lock before the highest seq is read. With a lock
        // taken only at the first insert, two creations for one case could read the same maximum
        // and choose the same number.
        auto txn = db::begin_immediate_transaction(*ctx.pool);
        if (!txn) return std::unexpected(fail(txn.error()));
        // MAX over no rows is NULL, which COALESCE turns into 0, so the first session gets 1.
        // Deleted sessions are counted too: with 1, 2 and a deleted 3, the next is 4 and no number
        // is used twice.
        auto next = txn->conn().query(
            "SELECT COALESCE(MAX(seq), 0) + 1 FROM hearing_sessions WHERE data_space_id = ?1 AND case_id = ?2",
            ctx.space, input.case_id);
        if (!next) return std::unexpected(fail(next.error()));
        if (auto r = next->step_row(); !r) return std::unexpected(fail(r.error()));
        const std::int64_t seq = next->column_int64(0);
        // Ends the read before the inserts and the commit run. The number has to be copied out
        // first, as the line above does.
        next->reset();
        // Without a title, the third session of a case is called "第3次开庭".
        const std::string final_title = title ? *title : "第" + std::to_string(seq) + "次开庭";
        auto inserted = txn->conn().execute(
            "INSERT INTO hearing_sessions (id, data_space_id, case_id, seq, title, our_side, started_at, created_at, "
            "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7, ?7)",
            id, ctx.space, input.case_id, seq, final_title, our_side_code(input.our_side), now);
        if (!inserted) return std::unexpected(fail(inserted.error()));
        // Written in the same transaction, so a session is not committed without its state row.
        // The early returns above leave both uncommitted.
        auto state = txn->conn().execute(
            "INSERT INTO hearing_state(session_id, data_space_id, state_json, revision, updated_at) "
            "VALUES(?1, ?2, '{}', 0, ?3)",
            id, ctx.space, now);
        if (!state) return std::unexpected(fail(state.error()));
        if (auto c = txn->commit(); !c) return std::unexpected(fail(c.error()));
    }
    // Runs after the block, when the transaction is gone, and reads back what was stored,
    // including columns the insert did not name.
    auto detail = QM_TRY(load_session_detail(*ctx.pool, ctx.space, id));
    emit_case_artifacts_event(ctx, input.case_id);
    return detail;
}

HearingResult<std::vector<HearingSessionView>> list_hearing_sessions(const HearingContext& ctx,
                                                                     std::string_view case_id) {
    QM_TRY(ensure_litigation_case(*ctx.pool, ctx.space, case_id));
    const auto fail = [](const db::DbError& e) { return hearing_persistence_failure("list_hearing_sessions_core", e); };
    auto conn = ctx.pool->acquire();
    if (!conn) return std::unexpected(fail(conn.error()));
    // The subquery counts the turns of each session within the one statement, so no further query
    // per session is needed. The highest seq, the newest session, comes first, and deleted
    // sessions are left out.
    auto stmt = conn->get().query(
        "SELECT " + std::string(kSessionColumns) +
            ", (SELECT COUNT(*) FROM hearing_turns turn WHERE turn.data_space_id = session.data_space_id AND "
            "turn.session_id = session.id) AS turn_count FROM hearing_sessions session WHERE session.data_space_id = "
            "?1 AND session.case_id = ?2 AND session.deleted_at IS NULL ORDER BY session.seq DESC",
        ctx.space, case_id);
    if (!stmt) return std::unexpected(fail(stmt.error()));
    std::vector<HearingSessionView> out;
    while (true) {
        auto has = stmt->step();
        if (!has) return std::unexpected(fail(has.error()));
        if (!*has) break;
        auto row = read_session_row(*stmt);
        if (!row) return std::unexpected(fail(row.error()));
        // kSessionColumns fills columns 0 to 14, so the count is column 15. Adding a session
        // column moves this index.
        out.push_back(QM_TRY(session_from_row(*row, stmt->column_int64(15))));
    }
    return out;
}

// Fields absent from the input keep the loaded value, because the UPDATE writes title, side and
// note every time. The input is therefore merged into the row first.
HearingResult<HearingSessionView> update_hearing_session_meta(const HearingContext& ctx,
                                                              const UpdateHearingSessionMetaInput& input) {
    HearingSessionRow row = QM_TRY(load_live_session(*ctx.pool, ctx.space, input.session_id));
    QM_TRY(ensure_litigation_case(*ctx.pool, ctx.space, row.case_id));
    if (input.title) {
        auto title = clean_single_line_text(*input.title);
        if (!title) return std::unexpected(hearing_error(HearingErrorKind::invalid_input));
        row.title = std::move(*title);
    }
    if (input.our_side) row.our_side = std::string(our_side_code(*input.our_side));
    if (input.mediation_note) {
        // Has to come before the cleaning: a blank note means "remove it" and is stored as NULL,
        // while a note that the cleaning rejects is invalid input. A title has no such way to be
        // cleared.
        if (core::is_blank(*input.mediation_note)) {
            row.mediation_note.reset();
        } else {
            row.mediation_note = clean_single_line_text(*input.mediation_note);
            if (!row.mediation_note) return std::unexpected(hearing_error(HearingErrorKind::invalid_input));
        }
    }
    const std::string now = core::now_rfc3339();
    // Declared outside the block so that the connection can be released before a missed write is
    // classified, which needs a connection of its own.
    int64_t changed = 0;
    {
        auto conn = ctx.pool->acquire();
        if (!conn) return std::unexpected(hearing_persistence_failure("update_hearing_session_meta_core", conn.error()));
        auto r = conn->get().execute(
            "UPDATE hearing_sessions SET title = ?1, our_side = ?2, mediation_note = ?3, updated_at = ?4 "
            "WHERE data_space_id = ?5 AND id = ?6 AND deleted_at IS NULL",
            row.title, row.our_side, row.mediation_note, now, ctx.space, row.id);
        if (!r) return std::unexpected(hearing_persistence_failure("update_hearing_session_meta_core", r.error()));
        changed = *r;
    }
    if (changed != 1) return std::unexpected(classify_missed_update(*ctx.pool, ctx.space, row.id));
    // title, side and note were already changed in the row; with the timestamp it matches what was
    // written and can be mapped without a reread.
    row.updated_at = now;
    const std::int64_t turns = QM_TRY(load_turn_count(*ctx.pool, ctx.space, row.id));
    auto view = QM_TRY(session_from_row(row, turns));
    emit_case_artifacts_event(ctx, row.case_id);
    return view;
}

// One function for both directions: true stamps the current time, false clears ended_at and
// reopens the session. The current state is not compared, so ending an ended session moves
// ended_at to the new time.
HearingResult<HearingSessionView> set_hearing_session_ended(const HearingContext& ctx, std::string_view session_id,
                                                            bool ended) {
    HearingSessionRow row = QM_TRY(load_live_session(*ctx.pool, ctx.space, session_id));
    QM_TRY(ensure_litigation_case(*ctx.pool, ctx.space, row.case_id));
    const std::string now = core::now_rfc3339();
    const std::optional<std::string> ended_at = ended ? std::optional<std::string>(now) : std::nullopt;
    int64_t changed = 0;
    {
        auto conn = ctx.pool->acquire();
        if (!conn) return std::unexpected(hearing_persistence_failure("set_hearing_session_ended_core", conn.error()));
        auto r = conn->get().execute(
            "UPDATE hearing_sessions SET ended_at = ?1, updated_at = ?2 WHERE data_space_id = ?3 AND id = ?4 AND "
            "deleted_at IS NULL",
            ended_at, now, ctx.space, row.id);
        if (!r) return std::unexpected(hearing_persistence_failure("set_hearing_session_ended_core", r.error()));
        changed = *r;
    }
    if (changed != 1) return std::unexpected(classify_missed_update(*ctx.pool, ctx.space, row.id));
    row.ended_at = ended_at;
    row.updated_at = now;
    const std::int64_t turns = QM_TRY(load_turn_count(*ctx.pool, ctx.space, row.id));
    auto view = QM_TRY(session_from_row(row, turns));
    emit_case_artifacts_event(ctx, row.case_id);
    return view;
}

HearingResult<OpposingPointView> set_hearing_point_status(const HearingContext& ctx,
                                                          const SetHearingPointStatusInput& input) {
    if (!is_uuid_text(input.point_id)) return std::unexpected(err(HearingErrorKind::invalid_input));
    // The caller names only the point; its session is learned from the stored row and is needed
    // after the connection is released.
    std::string session_id;
    OpposingPointRow point;
    {
        auto conn = ctx.pool->acquire();
        if (!conn) return std::unexpected(hearing_persistence_failure("load_point_session", conn.error()));
        // session_id is column 0 and id column 1 here, the reverse of load_opposing_points, so the
        // column numbers cannot be shared between the two.
        auto stmt = conn->get().query(
            "SELECT session_id, id, point_key, text, issue_label, source_turn_seq, status, rebuttal_json, created_at, "
            "updated_at FROM hearing_opposing_points WHERE data_space_id = ?1 AND id = ?2",
            ctx.space, input.point_id);
        if (!stmt) return std::unexpected(hearing_persistence_failure("load_point_session", stmt.error()));
        auto has = stmt->step();
        if (!has) return std::unexpected(hearing_persistence_failure("load_point_session", has.error()));
        if (!*has) return std::unexpected(err(HearingErrorKind::not_found));
        auto read = [&]() -> db::DbResult<void> {
            session_id = QM_TRY(stmt->get<std::string>(0));
            point.session_id = session_id;
            point.id = QM_TRY(stmt->get<std::string>(1));
            point.point_key = QM_TRY(stmt->get<std::string>(2));
            point.text = QM_TRY(stmt->get<std::string>(3));
            point.issue_label = QM_TRY(stmt->get<std::optional<std::string>>(4));
            point.source_turn_seq = QM_TRY(stmt->get<std::optional<std::int64_t>>(5));
            point.status = QM_TRY(stmt->get<std::string>(6));
            point.rebuttal_json = QM_TRY(stmt->get<std::optional<std::string>>(7));
            point.created_at = QM_TRY(stmt->get<std::string>(8));
            point.updated_at = QM_TRY(stmt->get<std::string>(9));
            return {};
        }();
        if (!read) return std::unexpected(hearing_persistence_failure("set_hearing_point_status_core", read.error()));
    }
    // This refuses a deleted session but lets an ended one pass; the ended test is part of the
    // UPDATE below.
    const HearingSessionRow session = QM_TRY(load_live_session(*ctx.pool, ctx.space, session_id));
    QM_TRY(ensure_litigation_case(*ctx.pool, ctx.space, session.case_id));
    const std::string now = core::now_rfc3339();
    int64_t changed = 0;
    {
        auto conn = ctx.pool->acquire();
        if (!conn) return std::unexpected(hearing_persistence_failure("set_hearing_point_status_core", conn.error()));
        // EXISTS makes the session's condition part of the write, so a session ended or deleted
        // after the load above blocks the change.
        auto r = conn->get().execute(
            "UPDATE hearing_opposing_points SET status = ?1, updated_at = ?2 WHERE data_space_id = ?3 AND id = ?4 "
            "AND EXISTS (SELECT 1 FROM hearing_sessions s WHERE s.id = hearing_opposing_points.session_id AND "
            "s.data_space_id = ?5 AND s.ended_at IS NULL AND s.deleted_at IS NULL)",
            point_status_code(input.status), now, ctx.space, input.point_id, ctx.space);
        if (!r) return std::unexpected(hearing_persistence_failure("set_hearing_point_status_core", r.error()));
        changed = *r;
    }
    if (changed != 1) {
        // Loaded again without the live check, so that a deletion can be told from an ending. A
        // miss on a session that is not deleted is reported as ended.
        const HearingSessionRow again = QM_TRY(load_session(*ctx.pool, ctx.space, session_id));
        if (again.deleted_at) return std::unexpected(err(HearingErrorKind::session_deleted));
        return std::unexpected(err(HearingErrorKind::session_ended));
    }
    point.status = std::string(point_status_code(input.status));
    point.updated_at = now;
    auto view = QM_TRY(opposing_point_from_row(point));
    emit_case_artifacts_event(ctx, session.case_id);
    return view;
}

// Marks the session and keeps its row and turns. It starts from load_session, so the litigation
// check is made before an already deleted session is reported.
HearingResult<HearingSessionView> delete_hearing_session(const HearingContext& ctx, std::string_view session_id,
                                                         std::optional<std::int64_t> expected_revision) {
    HearingSessionRow row = QM_TRY(load_session(*ctx.pool, ctx.space, session_id));
    QM_TRY(ensure_litigation_case(*ctx.pool, ctx.space, row.case_id));
    if (row.deleted_at) return std::unexpected(err(HearingErrorKind::session_deleted));
    // Without an expected revision the check is skipped. With a stored revision of 4, only 4
    // passes; 3, 5 and 0 are stale.
    if (expected_revision && (*expected_revision <= 0 || *expected_revision != row.revision))
        return std::unexpected(err(HearingErrorKind::stale_state));
    const std::string now = core::now_rfc3339();
    const auto fail = [](const db::DbError& e) { return hearing_persistence_failure("delete_hearing_session_core", e); };
    {
        // Joins closing the jobs and marking the session: if the mark fails, the jobs stay as they
        // were.
        auto txn = db::begin_immediate_transaction(*ctx.pool);
        if (!txn) return std::unexpected(fail(txn.error()));
        // slot_key holds the session id for the jobs of this session. Jobs in other states keep
        // their result, and the number of changed rows is not checked because a session may have
        // no open job.
        auto closed = txn->conn().execute(
            "UPDATE hearing_slow_jobs SET state = 'failed', error_code = 'session_deleted', queued_payload_json = NULL, "
            "queued_input_signature = NULL, active_worker_id = NULL, finished_at = ?1, updated_at = ?1 "
            "WHERE data_space_id = ?2 AND case_id = ?3 AND slot_key = ?4 AND state IN ('queued', 'running')",
            now, ctx.space, row.case_id, row.id);
        if (!closed) {
            log_hearing_operation_failure("discard_hearing_slow_jobs_for_session", closed.error());
            log_hearing_operation_failure("hearing_slow_job", std::string_view("庭审慢线任务持久化失败"));
            return std::unexpected(err(HearingErrorKind::persistence_failed));
        }
        // Repeats the revision test, since the row was read before the transaction began. A NULL
        // ?4 switches the test off. Each successful delete raises the revision, for example from 4
        // to 5.
        auto marked = txn->conn().execute(
            "UPDATE hearing_sessions SET deleted_at = ?1, updated_at = ?1, revision = revision + 1 "
            "WHERE data_space_id = ?2 AND id = ?3 AND deleted_at IS NULL AND (?4 IS NULL OR revision = ?4)",
            now, ctx.space, row.id, expected_revision);
        if (!marked) return std::unexpected(fail(marked.error()));
        // Returns before the commit, so the job changes made just above are not kept either.
        if (*marked != 1) return std::unexpected(err(HearingErrorKind::stale_state));
        if (auto c = txn->commit(); !c) return std::unexpected(fail(c.error()));
    }
    const std::int64_t turns = QM_TRY(load_turn_count(*ctx.pool, ctx.space, row.id));
    // The view shows updated_at but neither deleted_at nor revision, so this is the only field to
    // bring up to date.
    row.updated_at = now;
    auto view = QM_TRY(session_from_row(row, turns));
    emit_session_artifacts_event(ctx, row.id);
    return view;
}

}  // namespace qm::hearing
